/*
 * Allocates, links, trims and copies packet buffers, kept as chains in which total_len counts a
 * buffer plus the rest of its packet. A new buffer starts with one reference, and a chain link
 * owns one reference on the buffer after it, so pktbuf_free walks down until it meets a buffer
 * that someone else still holds. Heap, pool, borrowed-memory and custom buffers share one header,
 * whose kind and flags choose how release_one gives them back. Header moves touch the first buffer
 * only, while the copy and search functions cross from buffer to buffer.
 */
#include "tcplane/stack/pktbuf.h"

#include <cstdlib>
#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/vesk_mem.h"

// Set to 1 when a chain allocation finds the pool empty; pktbuf_relieve_pool clears it.
uint8_t vesk_pool_empty_marker = 0;

namespace {

// Rounds up to a multiple of 8: 54 becomes 56, and 56 stays.
constexpr uint32_t align8(uint32_t n) { return (n + 7) & ~uint32_t(7); }
constexpr size_t kHeaderSize = (sizeof(pktbuf) + 7) & ~size_t(7);

void init_header(pktbuf *p, uint8_t kind, uint16_t len, uint16_t total)
{
    p->next = nullptr;
    p->payload = nullptr;
    p->total_len = total;
    p->len = len;
    p->kind = kind;
    p->flags = 0;
    p->ref = 1;
    p->if_idx = 0;
}

// Inside a packet total_len exceeds len while data follows. Equal values with a next buffer mean
// that the packet ends here and another one is queued behind it.
bool is_queue_link(const pktbuf *q) { return q->next != nullptr && q->len == q->total_len; }

bool any_queue_link(const pktbuf *p)
{
    for (; p != nullptr; p = p->next) {
        if (is_queue_link(p)) return true;
    }
    return false;
}

void release_one(pktbuf *p)
{
    // The flag is tested before the kind, because custom memory belongs to its owner's callback.
    // The cast needs pb to sit at the very start of pktbuf_custom.
    if (p->flags & PKTBUF_FLAG_CUSTOM) {
        reinterpret_cast<pktbuf_custom *>(p)->release(p);
        return;
    }
    switch (p->kind & PKTBUF_KIND_RELEASE_MASK) {
    case 2: vesk_pool_free(VESK_POOL_PKTBUF, p); break;
    case 1: vesk_pool_free(VESK_POOL_PKTBUF_HEADER, p); break;
    default: vesk_mem_free(p); break;
    }
}

// Moves payload back by n bytes to uncover room in front. Only this buffer's lengths grow, so p
// must be the head of its chain. Returns 1 with nothing changed on failure, including a total
// above 65535.
int add_header_impl(pktbuf *p, uint16_t n, bool force)
{
    if (p == nullptr) return 1;
    if (n == 0) return 0;
    if (uint32_t(p->total_len) + n > 0xffff) return 1;
    uint8_t *np = p->payload - n;
    if (p->kind & PKTBUF_KIND_ONE_BLOCK) {
        // Cannot move in front of the end of the header stored in the same block.
        if (reinterpret_cast<uintptr_t>(p->payload) - reinterpret_cast<uintptr_t>(p) < sizeof(pktbuf) + n) return 1;
    } else if (!force) {
        // For memory outside the header's block the room in front cannot be checked here, so only
        // the forced variant goes on, and its caller must know that the bytes exist.
        return 1;
    }
    p->payload = np;
    p->len = uint16_t(p->len + n);
    p->total_len = uint16_t(p->total_len + n);
    return 0;
}

} // namespace

pktbuf *pktbuf_alloc(uint16_t layer, uint16_t length, uint16_t kind)
{
    switch (kind) {
    case PKTBUF_HEAP: {
        // Header, reserved space and data share one block. A layer of 54 and a length of 100 take
        // 56 and 104 bytes after the header, and payload starts past the 56.
        size_t size = kHeaderSize + align8(layer) + align8(length);
        auto *block = static_cast<uint8_t *>(vesk_mem_malloc(size));
        if (block == nullptr) return nullptr;
        auto *p = reinterpret_cast<pktbuf *>(block);
        init_header(p, uint8_t(kind), length, length);
        p->payload = block + kHeaderSize + align8(layer);
        return p;
    }
    case PKTBUF_POOL: {
        pktbuf *head = nullptr, *last = nullptr;
        uint32_t left = length;
        uint32_t room = align8(layer);
        if (room > VESK_PKTBUF_POOL_PAYLOAD) return nullptr;
        // Runs at least once, so length 0 still gives one empty buffer. Only the first buffer
        // reserves room. If the pool payload were 1000, layer 20 and length 2500 would give
        // lengths 976, 1000 and 524 with totals 2500, 1524 and 524.
        do {
            auto *q = static_cast<pktbuf *>(vesk_pool_alloc(VESK_POOL_PKTBUF));
            if (q == nullptr) {
                vesk_pool_empty_marker = 1;
                pktbuf_free(head);
                return nullptr;
            }
            uint32_t cap = VESK_PKTBUF_POOL_PAYLOAD - room;
            uint32_t take = left < cap ? left : cap;
            init_header(q, uint8_t(kind), uint16_t(take), uint16_t(left));
            q->payload = reinterpret_cast<uint8_t *>(q) + kHeaderSize + room;
            if (last == nullptr) {
                head = q;
            } else {
                last->next = q;
            }
            last = q;
            left -= take;
            room = 0;
        } while (left > 0);
        return head;
    }
    case PKTBUF_REF_STABLE:
    case PKTBUF_REF_VOLATILE: {
        auto *p = static_cast<pktbuf *>(vesk_pool_alloc(VESK_POOL_PKTBUF_HEADER));
        if (p == nullptr) return nullptr;
        // payload stays null here; pktbuf_wrap_memory or the caller has to point it at the data.
        init_header(p, uint8_t(kind), length, length);
        return p;
    }
    default: return nullptr;
    }
}

// The memory is pointed to, not copied, so it must stay valid for as long as the buffer is in use.
pktbuf *pktbuf_wrap_memory(void *payload, uint16_t length, uint16_t kind)
{
    if (kind != PKTBUF_REF_STABLE && kind != PKTBUF_REF_VOLATILE) return nullptr;
    pktbuf *p = pktbuf_alloc(0, length, kind);
    if (p != nullptr) p->payload = static_cast<uint8_t *>(payload);
    return p;
}

pktbuf *pktbuf_init_custom(uint16_t layer, uint16_t length, uint16_t kind, pktbuf_custom *header, void *memory,
                           uint16_t mem_size)
{
    // The reserve counts at its rounded size: layer 14 and length 100 need 116 bytes. With null
    // memory the payload stays null for the caller to set, and the release callback must be set
    // before the last reference goes.
    if (header == nullptr || align8(layer) + uint32_t(length) > mem_size) return nullptr;
    pktbuf *p = &header->pb;
    init_header(p, uint8_t(kind), length, length);
    p->flags = PKTBUF_FLAG_CUSTOM;
    p->payload = memory != nullptr ? static_cast<uint8_t *>(memory) + align8(layer) : nullptr;
    return p;
}

// Drops one reference and returns how many buffers were released. For a chain with counts 1, 2, 1
// the first is released, the second falls to 1 and stops the walk, and the third is untouched.
uint8_t pktbuf_free(pktbuf *p)
{
    uint8_t released = 0;
    while (p != nullptr) {
        if (p->ref == 0) abort(); // released twice: memory is already corrupt
        if (--p->ref > 0) break;
        // Read before the release, after which p may no longer be touched.
        pktbuf *next = p->next;
        release_one(p);
        ++released;
        p = next;
    }
    return released;
}

void pktbuf_ref(pktbuf *p)
{
    if (p == nullptr) return;
    if (p->ref == 0xff) abort();
    ++p->ref;
}

uint16_t pktbuf_chain_count(const pktbuf *p)
{
    uint16_t n = 0;
    for (; p != nullptr; p = p->next) ++n;
    return n;
}

int pktbuf_add_header(pktbuf *p, uint16_t n) { return add_header_impl(p, n, false); }
int pktbuf_add_header_force(pktbuf *p, uint16_t n) { return add_header_impl(p, n, true); }

// Works within the first buffer only: n above its len fails even if the chain holds more.
// pktbuf_drop_front is the one that crosses buffers.
int pktbuf_remove_header(pktbuf *p, uint32_t n)
{
    if (p == nullptr || n > 0xffff || n > p->len) return 1;
    p->payload += n;
    p->len = uint16_t(p->len - n);
    p->total_len = uint16_t(p->total_len - n);
    return 0;
}

int pktbuf_header_adjust(pktbuf *p, int32_t n)
{
    if (n < 0) return pktbuf_remove_header(p, uint32_t(-n));
    if (n > 0xffff) return 1;
    return pktbuf_add_header(p, uint16_t(n));
}

int pktbuf_header_adjust_force(pktbuf *p, int32_t n)
{
    if (n < 0) return pktbuf_remove_header(p, uint32_t(-n));
    if (n > 0xffff) return 1;
    return pktbuf_add_header_force(p, uint16_t(n));
}

void pktbuf_truncate(pktbuf *p, uint16_t new_total)
{
    if (p == nullptr || new_total >= p->total_len) return;
    const uint16_t cut = uint16_t(p->total_len - new_total);
    uint16_t left = new_total;
    pktbuf *q = p;
    // Stops at the buffer where the new end falls, even exactly on its last byte. Cutting lengths
    // 100, 100, 50 to 120 leaves 100 and 20 and frees the third; cutting to 0 keeps the first
    // buffer, empty.
    while (left > q->len) {
        left = uint16_t(left - q->len);
        q->total_len = uint16_t(q->total_len - cut);
        q = q->next;
    }
    // Only a plain heap block can be shrunk. q is used again afterwards, so the trim must leave
    // the block where it is.
    if ((q->kind & PKTBUF_KIND_ONE_BLOCK) && (q->kind & PKTBUF_KIND_RELEASE_MASK) == 0 &&
        !(q->flags & PKTBUF_FLAG_CUSTOM)) {
        (void)vesk_mem_trim(q, size_t(q->payload - reinterpret_cast<uint8_t *>(q)) + left);
    }
    q->len = left;
    q->total_len = left;
    if (q->next != nullptr) pktbuf_free(q->next);
    q->next = nullptr;
}

// Takes over the caller's reference on tail; pktbuf_append_ref adds one so that the caller keeps
// its own. Every total in head grows by tail's, modulo 65536.
void pktbuf_append(pktbuf *head, pktbuf *tail)
{
    if (head == nullptr || tail == nullptr) return;
    pktbuf *q = head;
    for (; q->next != nullptr; q = q->next) q->total_len = uint16_t(q->total_len + tail->total_len);
    q->total_len = uint16_t(q->total_len + tail->total_len);
    q->next = tail;
}

void pktbuf_append_ref(pktbuf *head, pktbuf *tail)
{
    if (head == nullptr || tail == nullptr) return;
    pktbuf_append(head, tail);
    pktbuf_ref(tail);
}

pktbuf *pktbuf_split_rest(pktbuf *p)
{
    if (p == nullptr || p->next == nullptr) return nullptr;
    pktbuf *rest = p->next;
    rest->total_len = uint16_t(p->total_len - p->len);
    p->next = nullptr;
    p->total_len = p->len;
    // Decided before the free, since rest may not be read once p's reference was the last one. The
    // caller gets a pointer only if another holder keeps the rest alive.
    bool survives = rest->ref > 1;
    pktbuf_free(rest);
    return survives ? rest : nullptr;
}

pktbuf *pktbuf_drop_front(pktbuf *p, uint16_t n)
{
    while (p != nullptr && n > 0) {
        if (n >= p->len) {
            n = uint16_t(n - p->len);
            pktbuf *next = p->next;
            // Unlinked first, or pktbuf_free would run on into the buffers that are to be kept.
            p->next = nullptr;
            pktbuf_free(p);
            p = next;
        } else {
            p->payload += n;
            p->len = uint16_t(p->len - n);
            p->total_len = uint16_t(p->total_len - n);
            n = 0;
        }
    }
    return p;
}

// Cuts a chain whose real length passed 65535 at a buffer border, so that p fits in 16 bits again.
// The rest may still be too long and need another call.
void pktbuf_split_oversize(pktbuf *p, pktbuf **rest)
{
    *rest = nullptr;
    if (p == nullptr) return;
    uint32_t sum = p->len;
    pktbuf *last = p;
    pktbuf *r = p->next;
    while (r != nullptr && sum + r->len <= 0xffff) {
        sum += r->len;
        last = r;
        r = r->next;
    }
    if (r == nullptr) return;
    last->next = nullptr;
    uint16_t cut = r->total_len;
    // Modulo 65536 this also repairs totals that wrapped. Lengths 40000, 20000 and 30000 store
    // 24464 in the first buffer; taking off the cut of 30000 gives 60000, the true sum of the two
    // kept.
    for (pktbuf *q = p; q != nullptr; q = q->next) q->total_len = uint16_t(q->total_len - cut);
    if (p->flags & PKTBUF_FLAG_FIN_OWED) r->flags |= PKTBUF_FLAG_FIN_OWED;
    *rest = r;
}

int pktbuf_copy_into(pktbuf *dst, const pktbuf *src, uint16_t length, uint16_t dst_offset)
{
    if (dst == nullptr || src == nullptr) return VESK_ERR_BADARG;
    if (src->total_len < length || uint32_t(dst->total_len) < uint32_t(dst_offset) + length) return VESK_ERR_BADARG;
    // Queues of packets are refused, as the copy would run across packet borders.
    if (any_queue_link(dst) || any_queue_link(src)) return VESK_ERR_BADVAL;
    uint16_t inner = 0;
    pktbuf *d = pktbuf_locate(dst, dst_offset, &inner);
    const pktbuf *s = src;
    uint16_t s_off = 0;
    uint16_t left = length;
    while (left > 0) {
        // Each step copies the smallest of what is left in the target buffer, in the source buffer
        // and overall, so the two chains may be divided differently.
        uint16_t n = uint16_t(d->len - inner);
        if (uint16_t(s->len - s_off) < n) n = uint16_t(s->len - s_off);
        if (left < n) n = left;
        memcpy(d->payload + inner, s->payload + s_off, n);
        inner = uint16_t(inner + n);
        s_off = uint16_t(s_off + n);
        left = uint16_t(left - n);
        if (inner == d->len) {
            d = d->next;
            inner = 0;
        }
        if (s_off == s->len) {
            s = s->next;
            s_off = 0;
        }
    }
    return VESK_OK;
}

int pktbuf_copy(pktbuf *dst, const pktbuf *src)
{
    if (src == nullptr) return VESK_ERR_BADARG;
    return pktbuf_copy_into(dst, src, src->total_len, 0);
}

// Returns the number of bytes copied, which is less than length when the chain ends first and 0
// when offset lies past the end.
uint16_t pktbuf_copy_out(const pktbuf *p, void *out, uint16_t length, uint16_t offset)
{
    if (p == nullptr || out == nullptr || length == 0) return 0;
    auto *o = static_cast<uint8_t *>(out);
    uint16_t copied = 0;
    for (; p != nullptr && copied < length; p = p->next) {
        if (offset >= p->len) {
            offset = uint16_t(offset - p->len);
            continue;
        }
        uint16_t n = uint16_t(p->len - offset);
        if (n > length - copied) n = uint16_t(length - copied);
        memcpy(o + copied, p->payload + offset, n);
        copied = uint16_t(copied + n);
        offset = 0;
    }
    return copied;
}

int pktbuf_copy_in_at(pktbuf *p, const void *data, uint16_t length, uint16_t offset)
{
    if (p == nullptr || data == nullptr) return VESK_ERR_BADARG;
    // Checked before anything is written, so a failed call leaves the packet unchanged.
    if (uint32_t(offset) + length > p->total_len) return VESK_ERR_NOMEM;
    auto *d = static_cast<const uint8_t *>(data);
    uint16_t done = 0;
    for (pktbuf *q = p; q != nullptr && done < length; q = q->next) {
        if (offset >= q->len) {
            offset = uint16_t(offset - q->len);
            continue;
        }
        uint16_t n = uint16_t(q->len - offset);
        if (n > length - done) n = uint16_t(length - done);
        memcpy(q->payload + offset, d + done, n);
        done = uint16_t(done + n);
        offset = 0;
    }
    return VESK_OK;
}

int pktbuf_copy_in(pktbuf *p, const void *data, uint16_t length) { return pktbuf_copy_in_at(p, data, length, 0); }

pktbuf *pktbuf_locate(pktbuf *p, uint16_t offset, uint16_t *inner)
{
    for (; p != nullptr; p = p->next) {
        // An offset equal to len belongs to the next buffer. At the end of the chain the result is
        // null and *inner is not written.
        if (offset < p->len) {
            if (inner != nullptr) *inner = offset;
            return p;
        }
        offset = uint16_t(offset - p->len);
    }
    return nullptr;
}

void *pktbuf_contiguous_at(pktbuf *p, void *scratch, uint16_t scratch_size, uint16_t length, uint16_t offset)
{
    uint16_t inner = 0;
    pktbuf *q = pktbuf_locate(p, offset, &inner);
    if (q == nullptr) return nullptr;
    // Bytes that lie together are returned in place, others as a copy in scratch: 20 bytes from
    // position 90 of a 100-byte buffer need the copy. Treat the result as read-only, since writes
    // to scratch never reach the packet.
    if (uint32_t(inner) + length <= q->len) return q->payload + inner;
    if (scratch == nullptr || scratch_size < length) return nullptr;
    if (pktbuf_copy_out(q, scratch, length, inner) != length) return nullptr;
    return scratch;
}

pktbuf *pktbuf_clone(uint16_t layer, uint16_t kind, const pktbuf *p)
{
    if (p == nullptr) return nullptr;
    pktbuf *q = pktbuf_alloc(layer, p->total_len, kind);
    if (q == nullptr) return nullptr;
    if (pktbuf_copy(q, p) != VESK_OK) {
        pktbuf_free(q);
        return nullptr;
    }
    return q;
}

// On success p's reference is gone and only the result may be used. If the copy fails p itself
// comes back, still a chain, so callers must check next.
pktbuf *pktbuf_flatten(pktbuf *p, uint16_t layer)
{
    if (p == nullptr || p->next == nullptr) return p;
    pktbuf *q = pktbuf_clone(layer, PKTBUF_HEAP, p);
    if (q == nullptr) return p;
    pktbuf_free(p);
    return q;
}

int pktbuf_copy_in_checksum(pktbuf *p, uint16_t offset, const void *data, uint16_t length, uint16_t *sum)
{
    if (p == nullptr || data == nullptr || sum == nullptr || uint32_t(offset) + length > p->len) return VESK_ERR_BADARG;
    uint16_t s = cksum_copy(p->payload + offset, data, length);
    // Data at an odd offset has its bytes in the opposite halves of the 16-bit words, so its sum
    // is swapped before it is added.
    if (offset & 1) s = vesk_swap16(s);
    uint32_t acc = uint32_t(*sum) + s;
    // Folds the carry back in: 0xfff0 + 0x0020 = 0x10010 becomes 0x0011. One fold is enough for
    // two 16-bit values.
    acc = (acc & 0xffff) + (acc >> 16);
    *sum = uint16_t(acc);
    return VESK_OK;
}

// Returns 0 past the end, which looks like a real zero byte; pktbuf_try_byte_at returns -1 there.
uint8_t pktbuf_byte_at(const pktbuf *p, uint16_t offset)
{
    int b = pktbuf_try_byte_at(p, offset);
    return b < 0 ? 0 : uint8_t(b);
}

int pktbuf_try_byte_at(const pktbuf *p, uint16_t offset)
{
    for (; p != nullptr; p = p->next) {
        if (offset < p->len) return p->payload[offset];
        offset = uint16_t(offset - p->len);
    }
    return -1;
}

void pktbuf_put_byte_at(pktbuf *p, uint16_t offset, uint8_t value)
{
    uint16_t inner = 0;
    pktbuf *q = pktbuf_locate(p, offset, &inner);
    if (q != nullptr) q->payload[inner] = value;
}

// Returns 0 when equal, else the position of the first difference plus one, or 0xffff when the
// range does not fit in the packet.
uint16_t pktbuf_compare_at(const pktbuf *p, uint16_t offset, const void *data, uint16_t n)
{
    if (p == nullptr || uint32_t(offset) + n > p->total_len) return 0xffff;
    auto *d = static_cast<const uint8_t *>(data);
    for (uint16_t i = 0; i < n; ++i) {
        if (pktbuf_byte_at(p, uint16_t(offset + i)) != d[i]) return uint16_t(i + 1);
    }
    return 0;
}

uint16_t pktbuf_find(const pktbuf *p, const void *data, uint16_t n, uint16_t start)
{
    if (p == nullptr || p->total_len < n) return 0xffff;
    uint16_t last = uint16_t(p->total_len - n);
    // The counter is 32 bits wide because last can be 0xffff, which a 16-bit one could never pass.
    // For 4 bytes in a 10-byte packet the last start tried is 6.
    for (uint32_t i = start; i <= last; ++i) {
        if (pktbuf_compare_at(p, uint16_t(i), data, n) == 0) return uint16_t(i);
    }
    return 0xffff;
}

uint16_t pktbuf_find_string(const pktbuf *p, const char *text)
{
    if (text == nullptr) return 0xffff;
    size_t n = strlen(text);
    if (n == 0 || n > 0xfffe) return 0xffff;
    return pktbuf_find(p, text, uint16_t(n), 0);
}

void pktbuf_relieve_pool()
{
    // Cleared before the call, so an allocation that fails during it sets the marker again.
    vesk_pool_empty_marker = 0;
    ip_notify_tcp_relieve_pool();
}
