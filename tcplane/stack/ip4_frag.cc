// IPv4 fragmentation and reassembly (RFC 791).
//
// Reassembly keeps per-fragment bookkeeping (link to the next fragment, start and end offsets)
// in the fragment's own IPv4 header bytes: the first fragment's header is saved in the record and
// copied back at completion or before it is quoted in ICMP; later fragments lose their header at
// completion anyway. Held fragments therefore cost nothing beyond the record.
#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/frag_list.h"
#include "tcplane/stack/frag_ref.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

struct ip4_reass_dgram {
    ip4_reass_dgram *next;
    pktbuf *frags;
    uint8_t hdr[IP4_HLEN];
    uint16_t dgram_len;
    uint8_t flags;
    uint8_t timer;
};
constexpr uint8_t kLastSeen = 0x01;
static_assert(sizeof(ip4_reass_dgram) <= 128, "reassembly record must fit its pool element");

static_assert(kFragNoteBytes <= IP4_HLEN, "bookkeeping must fit in the header it overwrites");

ip4_reass_dgram *g_reass = nullptr;
uint16_t g_held = 0;

// RFC 791: fragments belong together when source, destination, protocol and identification match.
bool same_dgram(const ip4_reass_dgram *r, const uint8_t *h)
{
    return memcmp(r->hdr + 12, h + 12, 8) == 0 && memcmp(r->hdr + 4, h + 4, 2) == 0 && r->hdr[9] == h[9];
}

uint16_t frag_offset_units(const uint8_t *h) { return vesk_get16(h + 6) & 0x1fff; }

void unlink(ip4_reass_dgram *r) { reass_unlink(&g_reass, r); }

// Frees a datagram: ICMP time exceeded when its first fragment is held, then every fragment.
// Returns the number of packet buffers released.
uint16_t free_dgram(ip4_reass_dgram *r)
{
    uint16_t released = 0;
    pktbuf *f = r->frags;
    if (f != nullptr && frag_note_of(f).start == 0) {
        pktbuf *next = frag_note_of(f).next;
        memcpy(f->payload, r->hdr, IP4_HLEN);
        icmp4_time_exceeded(f, ICMP_TE_FRAG);
        released = uint16_t(released + pktbuf_free(f));
        f = next;
    }
    released = uint16_t(released + frag_free_from(f));
    g_held = uint16_t(g_held > released ? g_held - released : 0);
    unlink(r);
    vesk_pool_free(VESK_POOL_IP4_REASSEMBLY, r);
    return released;
}

// Frees the oldest datagrams other than the one `h` belongs to until `want` buffers were freed or
// at most one such datagram was left before the last pass. Returns the buffers freed.
uint16_t evict(const uint8_t *h, uint16_t want)
{
    uint16_t freed = 0;
    for (;;) {
        ip4_reass_dgram *oldest = nullptr;
        unsigned others = 0;
        for (ip4_reass_dgram *r = g_reass; r != nullptr; r = r->next) {
            if (same_dgram(r, h)) continue;
            ++others;
            if (oldest == nullptr || r->timer <= oldest->timer) oldest = r;
        }
        if (oldest == nullptr) break;
        freed = uint16_t(freed + free_dgram(oldest));
        if (freed >= want || others <= 1) break;
    }
    return freed;
}

} // namespace

unsigned ip4_reass_datagrams() { return reass_count(g_reass); }

unsigned ip4_reass_buffers() { return g_held; }

pktbuf *ip4_reassemble(pktbuf *p)
{
    const uint8_t *h = p->payload;
    const uint16_t hlen = uint16_t((h[0] & 0x0f) * 4);
    const uint16_t total = vesk_get16(h + 2);
    if (hlen != IP4_HLEN || hlen > total) {
        pktbuf_free(p);
        return nullptr;
    }
    const uint16_t data_len = uint16_t(total - IP4_HLEN);
    const uint16_t c = pktbuf_chain_count(p);
    const uint32_t start = uint32_t(frag_offset_units(h)) * 8;
    const uint32_t end = start + data_len;
    const bool last = (h[6] & 0x20) == 0;
    // The end offset of every fragment must fit the largest datagram; with 16-bit offsets a larger
    // end would wrap below its start.
    if (end > IP4_REASS_MAX_PAYLOAD) {
        pktbuf_free(p);
        return nullptr;
    }

    if (g_held + c > IP4_REASS_MAX_BUFFERS) {
        if (evict(h, c) == 0 || g_held + c > IP4_REASS_MAX_BUFFERS) {
            pktbuf_free(p);
            return nullptr;
        }
    }

    ip4_reass_dgram *r = g_reass;
    while (r != nullptr && !same_dgram(r, h)) r = r->next;
    bool fresh = false;
    if (r == nullptr) {
        r = static_cast<ip4_reass_dgram *>(vesk_pool_alloc(VESK_POOL_IP4_REASSEMBLY));
        if (r == nullptr) {
            if (evict(h, c) < c) {
                pktbuf_free(p);
                return nullptr;
            }
            r = static_cast<ip4_reass_dgram *>(vesk_pool_alloc(VESK_POOL_IP4_REASSEMBLY));
            if (r == nullptr) {
                pktbuf_free(p);
                return nullptr;
            }
        }
        r->frags = nullptr;
        memcpy(r->hdr, h, IP4_HLEN);
        r->dgram_len = 0;
        r->flags = 0;
        r->timer = IP4_REASS_TICKS;
        r->next = g_reass;
        g_reass = r;
        fresh = true;
    }

    auto drop = [&]() -> pktbuf * {
        pktbuf_free(p);
        if (fresh && r->frags == nullptr) {
            unlink(r);
            vesk_pool_free(VESK_POOL_IP4_REASSEMBLY, r);
        }
        return nullptr;
    };

    // A repeated last fragment must agree with the length already known.
    if (last && (r->flags & kLastSeen) && end != r->dgram_len) return drop();
    if ((r->flags & kLastSeen) && end > r->dgram_len) return drop();

    // Insert by start offset; any overlap or repeated start drops the arriving fragment.
    pktbuf *prev = nullptr;
    pktbuf *q = nullptr;
    if (!frag_find_slot(r->frags, start, end, &prev, &q)) return drop();
    if (start == 0) memcpy(r->hdr, h, IP4_HLEN);
    frag_link(&r->frags, prev, p, frag_note{q, uint16_t(start), uint16_t(end), IP4_HLEN});
    g_held = uint16_t(g_held + c);
    if (last) {
        r->dgram_len = uint16_t(end);
        r->flags |= kLastSeen;
    }

    // Complete when the last fragment is known and the fragments run contiguously from 0 to it.
    if (!(r->flags & kLastSeen) || !frag_complete(r->frags, r->dgram_len)) return nullptr;

    pktbuf *first = r->frags;
    pktbuf *f = frag_note_of(first).next;
    memcpy(first->payload, r->hdr, IP4_HLEN);
    uint16_t bufs = pktbuf_chain_count(first);
    while (f != nullptr) {
        pktbuf *next = frag_note_of(f).next;
        (void)pktbuf_remove_header(f, IP4_HLEN);
        bufs = uint16_t(bufs + pktbuf_chain_count(f));
        pktbuf_append(first, f);
        f = next;
    }
    uint8_t *fh = first->payload;
    vesk_put16(fh + 2, uint16_t(r->dgram_len + IP4_HLEN));
    vesk_put16(fh + 6, 0);
    fh[10] = fh[11] = 0;
    const uint16_t ck = cksum_buf(fh, IP4_HLEN);
    memcpy(fh + 10, &ck, 2);
    g_held = uint16_t(g_held > bufs ? g_held - bufs : 0);
    unlink(r);
    vesk_pool_free(VESK_POOL_IP4_REASSEMBLY, r);
    return first;
}

void ip4_reass_timer_tick()
{
    reass_tick(g_reass, [](ip4_reass_dgram *r) { free_dgram(r); });
}

int ip4_fragment(pktbuf *p, netif *nif, const vesk_addr_t *dst)
{
    if (p->len < IP4_HLEN || (p->payload[0] & 0x0f) != 5) return VESK_ERR_BADVAL;
    const uint8_t *oh = p->payload;
    const uint16_t unit = uint16_t((nif->mtu - IP4_HLEN) / 8);
    if (unit == 0) return VESK_ERR_BADVAL;
    const uint16_t own = vesk_get16(oh + 6);
    const uint16_t own_off = own & 0x1fff;
    const bool own_mf = (own & 0x2000) != 0;
    uint16_t left = uint16_t(p->total_len - IP4_HLEN);
    uint16_t pos = IP4_HLEN;
    uint16_t sent_units = 0;
    int rc = VESK_OK;
    while (left > 0) {
        const uint16_t n = left < unit * 8 ? left : uint16_t(unit * 8);
        pktbuf *hb = pktbuf_alloc(PKTBUF_ROOM_LINK, IP4_HLEN, PKTBUF_HEAP);
        if (hb == nullptr) return VESK_ERR_NOMEM;
        memcpy(hb->payload, oh, IP4_HLEN);
        pktbuf *data = frag_ref_range(p, pos, n);
        if (data == nullptr) {
            pktbuf_free(hb);
            return VESK_ERR_NOMEM;
        }
        pktbuf_append(hb, data);
        uint8_t *h = hb->payload;
        // More fragments follow when data remain after this one (or the packet was itself a
        // non-last fragment).
        const bool mf = own_mf || left > n;
        vesk_put16(h + 6, uint16_t(((own_off + sent_units) & 0x1fff) | (mf ? 0x2000 : 0)));
        vesk_put16(h + 2, uint16_t(n + IP4_HLEN));
        h[10] = h[11] = 0;
        const uint16_t ck = cksum_buf(h, IP4_HLEN);
        memcpy(h + 10, &ck, 2);
        const int r = nif->output_ip4(nif, hb, dst);
        if (r != VESK_OK) rc = r;
        pktbuf_free(hb);
        left = uint16_t(left - n);
        pos = uint16_t(pos + n);
        sent_units = uint16_t(sent_units + n / 8);
    }
    return rc;
}
