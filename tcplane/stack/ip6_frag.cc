// IPv6 fragmentation and reassembly (RFC 8200 section 4.5).
//
// Held fragments are kept positioned at their fixed header. The per-fragment bookkeeping (link,
// start, end, bytes in front of the data) overwrites the first 16 bytes of that fixed header; the
// record keeps a copy of the first fragment's overwritten bytes, its addresses and the
// identification, so the reassembled packet and any ICMPv6 quote see the original bytes. Fragment
// data are never touched.
#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/frag_list.h"
#include "tcplane/stack/frag_ref.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

constexpr size_t kNoteBytes = kFragNoteBytes;

struct ip6_reass_dgram {
    ip6_reass_dgram *next;
    pktbuf *frags;
    pktbuf *hdr_buf;             // the fragment whose header is the datagram's (offset 0 when held)
    uint8_t saved[kNoteBytes];   // that fragment's bytes under the bookkeeping
    vesk_addr_t src;
    vesk_addr_t dst;
    uint32_t ident;
    uint16_t dgram_len;
    uint8_t next_header;
    uint8_t timer;
    uint8_t last_seen;
};
static_assert(sizeof(ip6_reass_dgram) <= 128, "reassembly record must fit its pool element");

ip6_reass_dgram *g_reass = nullptr;
uint16_t g_held = 0;
uint32_t g_ident = 0;

void unlink(ip6_reass_dgram *r) { reass_unlink(&g_reass, r); }

uint16_t free_dgram(ip6_reass_dgram *r)
{
    uint16_t released = 0;
    pktbuf *f = r->frags;
    if (f != nullptr && frag_note_of(f).start == 0) {
        pktbuf *next = frag_note_of(f).next;
        memcpy(f->payload, r->saved, kNoteBytes);
        icmp6_time_exceeded_addrs(f, ICMP6_TE_FRAG, &r->src, &r->dst);
        released = uint16_t(released + pktbuf_free(f));
        f = next;
    }
    released = uint16_t(released + frag_free_from(f));
    g_held = uint16_t(g_held > released ? g_held - released : 0);
    unlink(r);
    vesk_pool_free(VESK_POOL_IP6_REASSEMBLY, r);
    return released;
}

// Abandons a datagram silently (no ICMPv6 error): every fragment held for it is freed.
void discard_dgram(ip6_reass_dgram *r)
{
    const uint16_t released = frag_free_from(r->frags);
    g_held = uint16_t(g_held > released ? g_held - released : 0);
    unlink(r);
    vesk_pool_free(VESK_POOL_IP6_REASSEMBLY, r);
}

bool holds_exact(pktbuf *head, uint32_t start, uint32_t end)
{
    for (pktbuf *q = head; q != nullptr; q = frag_note_of(q).next) {
        if (frag_note_of(q).start == start && frag_note_of(q).end == end) return true;
    }
    return false;
}

// Frees the oldest record other than `keep`; false when there is none.
bool free_oldest(const ip6_reass_dgram *keep)
{
    ip6_reass_dgram *oldest = nullptr;
    for (ip6_reass_dgram *r = g_reass; r != nullptr; r = r->next) {
        if (r == keep) continue;
        if (oldest == nullptr || r->timer <= oldest->timer) oldest = r;
    }
    if (oldest == nullptr) return false;
    free_dgram(oldest);
    return true;
}

} // namespace

unsigned ip6_reass_datagrams() { return reass_count(g_reass); }

unsigned ip6_reass_buffers() { return g_held; }

pktbuf *ip6_reassemble(pktbuf *p)
{
    const uint16_t front = ip_current.hdr_len; // fixed header and extension headers before this one
    const uint8_t *fh = p->payload;
    const uint8_t *ih = ip_current.ip6_hdr;
    const int32_t data_len = int32_t(vesk_get16(ih + 4)) - int32_t(front - IP6_HLEN) - IP6_FRAG_HLEN;
    const uint32_t start = vesk_get16(fh + 2) & 0xfff8;
    const bool last = (fh[3] & 1) == 0;
    const uint32_t ident = vesk_get32(fh + 4);
    if (data_len < 0 || start + uint32_t(data_len) > 0xffff || front + start + uint32_t(data_len) > 0xffff ||
        p->len < IP6_FRAG_HLEN) {
        pktbuf_free(p);
        return nullptr;
    }
    const uint32_t end = start + uint32_t(data_len);
    const uint8_t inner_nh = fh[0];
    // Keep the fragment positioned at its fixed header from here on.
    (void)pktbuf_add_header_force(p, front);
    const uint16_t c = pktbuf_chain_count(p);

    ip6_reass_dgram *r = g_reass;
    while (r != nullptr && !(r->ident == ident && vesk_addr6_eq_zoned(r->src, ip_current.src) &&
                             vesk_addr6_eq_zoned(r->dst, ip_current.dst))) {
        r = r->next;
    }
    bool fresh = false;
    if (r == nullptr) {
        r = static_cast<ip6_reass_dgram *>(vesk_pool_alloc(VESK_POOL_IP6_REASSEMBLY));
        if (r == nullptr) {
            while (g_held + c > IP6_REASS_MAX_BUFFERS || g_reass != nullptr) {
                if (!free_oldest(nullptr)) break;
                if (g_held + c <= IP6_REASS_MAX_BUFFERS) break;
            }
            r = static_cast<ip6_reass_dgram *>(vesk_pool_alloc(VESK_POOL_IP6_REASSEMBLY));
            if (r == nullptr) {
                pktbuf_free(p);
                return nullptr;
            }
        }
        r->frags = nullptr;
        r->hdr_buf = p;
        memcpy(r->saved, p->payload, kNoteBytes);
        r->src = ip_current.src;
        r->dst = ip_current.dst;
        r->ident = ident;
        r->dgram_len = 0;
        r->next_header = inner_nh;
        r->timer = IP6_REASS_TICKS;
        r->last_seen = 0;
        r->next = g_reass;
        g_reass = r;
        fresh = true;
    }
    auto drop = [&]() -> pktbuf * {
        pktbuf_free(p);
        if (fresh && r->frags == nullptr) {
            unlink(r);
            vesk_pool_free(VESK_POOL_IP6_REASSEMBLY, r);
        }
        return nullptr;
    };
    while (g_held + c > IP6_REASS_MAX_BUFFERS) {
        if (!free_oldest(r)) return drop();
    }
    if (last && r->last_seen && end != r->dgram_len) return drop();
    if (r->last_seen && end > r->dgram_len) return drop();

    pktbuf *prev = nullptr;
    pktbuf *q = nullptr;
    if (!frag_find_slot(r->frags, start, end, &prev, &q)) {
        // RFC 8200 4.5: a fragment overlapping another abandons the whole datagram. An exact
        // duplicate (the network may repeat a fragment) is dropped alone.
        if (holds_exact(r->frags, start, end)) return drop();
        pktbuf_free(p);
        discard_dgram(r);
        return nullptr;
    }
    if (start == 0) {
        r->hdr_buf = p;
        memcpy(r->saved, p->payload, kNoteBytes);
        r->next_header = inner_nh;
    }
    frag_link(&r->frags, prev, p, frag_note{q, uint16_t(start), uint16_t(end), uint16_t(front + IP6_FRAG_HLEN)});
    g_held = uint16_t(g_held + c);
    if (last) {
        r->dgram_len = uint16_t(end);
        r->last_seen = 1;
    }

    if (!r->last_seen || !frag_complete(r->frags, r->dgram_len)) return nullptr;

    pktbuf *first = r->frags;
    const frag_note fn = frag_note_of(first);
    const uint16_t unfrag = uint16_t(fn.skip - IP6_FRAG_HLEN); // fixed header + extension headers
    if (uint32_t(unfrag) + r->dgram_len > 0xffff) {
        free_dgram(r); // cannot be carried in one packet
        return nullptr;
    }
    uint16_t bufs = pktbuf_chain_count(first);
    pktbuf *f = fn.next;
    memcpy(first->payload, r->saved, kNoteBytes);
    // Close the gap of the Fragment header: move the headers in front of it forward by 8.
    memmove(first->payload + IP6_FRAG_HLEN, first->payload, unfrag);
    (void)pktbuf_remove_header(first, IP6_FRAG_HLEN);
    while (f != nullptr) {
        const frag_note n = frag_note_of(f);
        (void)pktbuf_remove_header(f, n.skip);
        bufs = uint16_t(bufs + pktbuf_chain_count(f));
        pktbuf_append(first, f);
        f = n.next;
    }
    uint8_t *h = first->payload;
    vesk_put16(h + 4, uint16_t(r->dgram_len + unfrag - IP6_HLEN));
    // The next-header byte that named the Fragment header: the fixed header's, or that of the
    // last extension header in front of it.
    uint16_t nh_at = 6;
    for (uint16_t off = IP6_HLEN; off < unfrag;) {
        nh_at = off;
        off = uint16_t(off + 8 * (1 + h[off + 1]));
    }
    h[nh_at] = r->next_header;
    g_held = uint16_t(g_held > bufs ? g_held - bufs : 0);
    unlink(r);
    vesk_pool_free(VESK_POOL_IP6_REASSEMBLY, r);
    return first;
}

void ip6_reass_timer_tick()
{
    reass_tick(g_reass, [](ip6_reass_dgram *r) { free_dgram(r); });
}

void ip_reass_timer_tick()
{
    ip4_reass_timer_tick();
    ip6_reass_timer_tick();
}

int ip6_fragment(pktbuf *p, netif *nif, const vesk_addr_t *dst)
{
    if (p->len < IP6_HLEN) return VESK_ERR_BUF;
    uint16_t mtu = nd_destination_mtu(dst, nif);
    if (mtu < IP6_MIN_MTU) mtu = IP6_MIN_MTU;
    const uint16_t piece = uint16_t((mtu - IP6_HLEN - IP6_FRAG_HLEN) & ~7u);
    const uint32_t ident = ++g_ident;
    const uint8_t *oh = p->payload;
    uint16_t left = uint16_t(p->total_len - IP6_HLEN);
    uint16_t pos = IP6_HLEN;
    uint16_t offset = 0;
    int rc = VESK_OK;
    while (left > 0) {
        const uint16_t n = left < piece ? left : piece;
        pktbuf *hb = pktbuf_alloc(PKTBUF_ROOM_LINK, IP6_HLEN + IP6_FRAG_HLEN, PKTBUF_HEAP);
        if (hb == nullptr) return VESK_ERR_NOMEM;
        uint8_t *h = hb->payload;
        memcpy(h, oh, IP6_HLEN);
        h[6] = IP6_NH_FRAGMENT;
        vesk_put16(h + 4, uint16_t(n + IP6_FRAG_HLEN));
        uint8_t *fh = h + IP6_HLEN;
        fh[0] = oh[6];
        fh[1] = 0;
        vesk_put16(fh + 2, uint16_t(offset | (left > n ? 1 : 0)));
        vesk_put32(fh + 4, ident);
        pktbuf *data = frag_ref_range(p, pos, n);
        if (data == nullptr) {
            pktbuf_free(hb);
            return VESK_ERR_NOMEM;
        }
        pktbuf_append(hb, data);
        const int r = nif->output_ip6(nif, hb, dst);
        if (r != VESK_OK) rc = r;
        pktbuf_free(hb);
        left = uint16_t(left - n);
        pos = uint16_t(pos + n);
        offset = uint16_t(offset + n);
    }
    return rc;
}
