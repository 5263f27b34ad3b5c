/*
 * Carves static storage into fixed-size elements and hands them out through one singly linked free
 * list per pool. The link lives in the first word of each free element, so the lists need no
 * memory beyond their heads. Calls by pool id look up a descriptor and go through the same two
 * descriptor functions. The lists must be built before the first allocation, and they have no
 * locking, so callers must serialise access.
 */
#include "tcplane/stack/vesk_mem.h"

#include <cstdlib>

#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"

namespace {

constexpr size_t kPktbufPoolElem = sizeof(pktbuf) + VESK_PKTBUF_POOL_PAYLOAD;
constexpr size_t kFragRefElem = sizeof(pktbuf_custom);
constexpr size_t kNdQueueElem = 2 * sizeof(void *);
// Room for either reassembly record (each module checks its own record fits).
constexpr size_t kReassElem = 128;

// Rounds up to a multiple of 8, so 9 becomes 16 and 16 stays 16. Used for storage and descriptor
// sizes alike, which must agree or the last elements would overrun the array.
constexpr size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Storage of each pool, 8 spare bytes so the start can be aligned up.
template <size_t Size, size_t Count>
struct pool_storage {
    alignas(8) uint8_t bytes[align8(Size) * Count + 8];
};

pool_storage<VESK_TCP_PCB_ELEM_SIZE, 8192> g_tcp_pcb;
pool_storage<VESK_TCP_LISTEN_PCB_ELEM_SIZE, 8> g_tcp_listen;
pool_storage<VESK_TCP_SEGMENT_ELEM_SIZE, 8192> g_tcp_seg;
pool_storage<kReassElem, 5> g_ip4_reass;
pool_storage<kFragRefElem, 15> g_frag_ref;
pool_storage<kNdQueueElem, 20> g_nd_queue;
pool_storage<kReassElem, 5> g_ip6_reass;
pool_storage<sizeof(pktbuf), 16> g_pbuf_hdr;
pool_storage<kPktbufPoolElem, 64> g_pbuf;

void *g_heads[VESK_POOL_COUNT];

// Indexed by vesk_pool_id, so the entries must keep the order of that enum. Each count repeats the
// one in the pool's storage declaration and has to change together with it.
vesk_pool_desc_t g_pools[VESK_POOL_COUNT] = {
    {uint16_t(align8(VESK_TCP_PCB_ELEM_SIZE)), 8192, g_tcp_pcb.bytes, &g_heads[0]},
    {uint16_t(align8(VESK_TCP_LISTEN_PCB_ELEM_SIZE)), 8, g_tcp_listen.bytes, &g_heads[1]},
    {uint16_t(align8(VESK_TCP_SEGMENT_ELEM_SIZE)), 8192, g_tcp_seg.bytes, &g_heads[2]},
    {uint16_t(align8(kReassElem)), 5, g_ip4_reass.bytes, &g_heads[3]},
    {uint16_t(align8(kFragRefElem)), 15, g_frag_ref.bytes, &g_heads[4]},
    {uint16_t(align8(kNdQueueElem)), 20, g_nd_queue.bytes, &g_heads[5]},
    {uint16_t(align8(kReassElem)), 5, g_ip6_reass.bytes, &g_heads[6]},
    {uint16_t(align8(sizeof(pktbuf))), 16, g_pbuf_hdr.bytes, &g_heads[7]},
    {uint16_t(align8(kPktbufPoolElem)), 64, g_pbuf.bytes, &g_heads[8]},
};

} // namespace

void vesk_init()
{
    vesk_mem_init();
    vesk_pools_init();
    // Comes last, so that the pools are ready before the interface layer starts.
    netif_layer_init();
    // The TCP layer keeps its own state; nothing to initialise here.
}

void vesk_mem_init() {}

void *vesk_mem_malloc(size_t size) { return malloc(size); }
void vesk_mem_free(void *block) { free(block); }
void *vesk_mem_calloc(size_t count, size_t size) { return calloc(count, size); }
void *vesk_mem_trim(void *block, size_t) { return block; }

void vesk_pool_init(vesk_pool_desc_t *desc)
{
    auto start = reinterpret_cast<uintptr_t>(desc->storage);
    uint8_t *base = reinterpret_cast<uint8_t *>((start + 7) & ~uintptr_t(7));
    void *prev = nullptr;
    for (unsigned i = 0; i < desc->elem_count; ++i) {
        uint8_t *elem = base + size_t(i) * desc->elem_size;
        // Each element links to the one before it. With three elements the list runs 2, 1, 0, and
        // element 0 holds the null that ends it.
        memcpy(elem, &prev, sizeof(prev));
        prev = elem;
    }
    *desc->free_head = prev;
}

void vesk_pools_init()
{
    for (auto &p : g_pools) vesk_pool_init(&p);
}

void *vesk_pool_alloc_desc(vesk_pool_desc_t *desc)
{
    if (desc == nullptr) return nullptr;
    void *elem = *desc->free_head;
    // Pops the head by copying its stored link into the head word. An empty pool returns null and
    // stays empty.
    if (elem != nullptr) memcpy(desc->free_head, elem, sizeof(void *));
    return elem;
}

void vesk_pool_free_desc(vesk_pool_desc_t *desc, void *elem)
{
    if (desc == nullptr || elem == nullptr) return;
    // The link overwrites the element's first bytes, so its contents are lost. Freeing an element
    // twice would make the list loop.
    memcpy(elem, desc->free_head, sizeof(void *));
    *desc->free_head = elem;
}

void *vesk_pool_alloc(unsigned id) { return id < VESK_POOL_COUNT ? vesk_pool_alloc_desc(&g_pools[id]) : nullptr; }

void vesk_pool_free(unsigned id, void *elem)
{
    if (id < VESK_POOL_COUNT) vesk_pool_free_desc(&g_pools[id], elem);
}

const vesk_pool_desc_t *vesk_pool_desc(unsigned id) { return id < VESK_POOL_COUNT ? &g_pools[id] : nullptr; }

unsigned vesk_pool_available(unsigned id)
{
    if (id >= VESK_POOL_COUNT) return 0;
    unsigned n = 0;
    void *e = *g_pools[id].free_head;
    while (e != nullptr) {
        ++n;
        memcpy(&e, e, sizeof(void *));
    }
    return n;
}
