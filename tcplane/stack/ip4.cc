/*
 * Receives, routes and sends IPv4 packets for a host with several interfaces. Input checks and
 * trims the packet, picks the interface that accepts it, reassembles fragments, then fills
 * ip_current and hands the payload to ICMP or TCP; the record is cleared again on the way out. The
 * output calls narrow step by step: ip4_output finds the interface, ip4_output_netif fills in the
 * source, and ip4_output_netif_src writes the header and either fragments or calls the interface's
 * output hook.
 */
#include "tcplane/stack/ip4.h"

#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"

namespace {

uint16_t g_ident = 0;

bool is_multicast(const vesk_addr_t &a) { return (a.addr[0] & 0xf0) == 0xe0; }

bool has_addr(const netif *n) { return !vesk_addr_is_zero(n->ip4_addr); }

// Whether interface n takes a packet for dst (n up with an address assumed).
bool accepts(const netif *n, const vesk_addr_t &dst, uint8_t proto)
{
    if (vesk_addr_bytes_eq(dst, n->ip4_addr)) return true;
    if (ip4_is_broadcast_for(&dst, n)) return true;
    return (n->flags & VESK_IF_ACCEPT_ANY) && (proto == IP_PROTO_TCP || proto == IP_PROTO_UDP);
}

} // namespace

int ip4_is_broadcast_for(const vesk_addr_t *addr, const netif *nif)
{
    const uint32_t a = vesk_addr4_u32(*addr);
    if (a == 0 || a == 0xffffffffu) return 1;
    if (nif == nullptr || !(nif->flags & VESK_IF_BROADCAST)) return 0;
    // Must come before the mask test: with a /32 mask there are no host bits, so the interface's
    // own address would pass as its broadcast address.
    if (vesk_addr_bytes_eq(*addr, nif->ip4_addr)) return 0;
    const uint32_t mask = vesk_addr4_u32(nif->ip4_mask);
    const uint32_t own = vesk_addr4_u32(nif->ip4_addr);
    return ((a & mask) == (own & mask) && (a & ~mask) == ~mask) ? 1 : 0;
}

int ip4_input(pktbuf *p, netif *inp)
{
    const uint8_t *h = p->payload;
    if (p->len < 1 || (h[0] >> 4) != 4) {
        pktbuf_free(p);
        return 0;
    }
    const uint16_t hlen = uint16_t((h[0] & 0x0f) * 4);
    const uint16_t total = p->len >= 4 ? vesk_get16(h + 2) : 0;
    // Cuts off link padding: a 40-byte packet in a 46-byte frame payload shrinks to 40. A length
    // field smaller than the header leaves too few bytes and fails the next test.
    if (p->total_len > total) pktbuf_truncate(p, total);
    if (p->len < hlen || p->total_len < total || hlen < IP4_HLEN || cksum_buf(h, hlen) != 0) {
        pktbuf_free(p);
        return 0;
    }
    const uint8_t proto = h[9];
    ip_current_clear();
    ip_current.src = vesk_addr4_from(h + 12);
    ip_current.dst = vesk_addr4_from(h + 16);
    ip_current.ip4_hdr = h;
    const vesk_addr_t src = ip_current.src, dst = ip_current.dst;

    netif *acc = nullptr;
    const bool inp_ok = inp != nullptr && netif_is_up(inp) && has_addr(inp);
    if (is_multicast(dst)) {
        if (inp_ok) acc = inp;
    } else {
        if (inp_ok && accepts(inp, dst, proto)) acc = inp;
        if (acc == nullptr && dst.addr[0] != 127) {
            for (netif *n = netif_list; n != nullptr; n = n->next) {
                if (n == inp || !netif_is_up(n) || !has_addr(n)) continue;
                if (accepts(n, dst, proto)) {
                    acc = n;
                    break;
                }
            }
        }
    }
    if (ip4_is_broadcast_for(&src, inp) || is_multicast(src) || acc == nullptr) {
        pktbuf_free(p);
        ip_current_clear();
        return 0;
    }
    // Keeps the more-fragments bit and the 13-bit offset and ignores don't-fragment: 0x4000 passes
    // as whole, 0x2000 goes to reassembly.
    if ((vesk_get16(h + 6) & 0x3fff) != 0) {
        p = ip4_reassemble(p);
        if (p == nullptr) {
            ip_current_clear();
            return 0;
        }
        // The datagram may come back in another buffer than the one passed in, so the header
        // pointer is taken again.
        h = p->payload;
    }
    ip_current.accept_if = acc;
    ip_current.input_if = inp;
    ip_current.ip4_hdr = h;
    ip_current.hdr_len = uint16_t((h[0] & 0x0f) * 4);
    (void)pktbuf_remove_header(p, ip_current.hdr_len);
    switch (proto) {
    case IP_PROTO_ICMP: icmp4_input(p, inp); break;
    case IP_PROTO_TCP: ip_deliver_tcp(p, inp); break;
    default:
        // No error for a broadcast or multicast destination. Otherwise the header is put back,
        // since the error quotes the packet from there on.
        if (!ip4_is_broadcast_for(&dst, acc) && !is_multicast(dst)) {
            (void)pktbuf_add_header_force(p, ip_current.hdr_len);
            icmp4_dest_unreach(p, ICMP_DU_PROTO);
        }
        pktbuf_free(p);
        break;
    }
    ip_current_clear();
    return 0;
}

netif *ip4_route(const vesk_addr_t *dst)
{
    const uint32_t d = vesk_addr4_u32(*dst);
    for (netif *n = netif_list; n != nullptr; n = n->next) {
        if (!netif_is_usable(n) || !has_addr(n)) continue;
        const uint32_t a = vesk_addr4_u32(n->ip4_addr), m = vesk_addr4_u32(n->ip4_mask);
        if (((d ^ a) & m) == 0) return n;
        // On a link without broadcast, the peer named as gateway is reachable even outside the
        // subnet.
        if (!(n->flags & VESK_IF_BROADCAST) && vesk_addr_bytes_eq(n->ip4_gw, *dst)) return n;
    }
    netif *def = netif_default;
    if (def != nullptr && netif_is_usable(def) && has_addr(def) && dst->addr[0] != 127) return def;
    return nullptr;
}

int ip4_output(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl, uint8_t tos, uint8_t proto)
{
    vesk_addr_t d;
    if (dst != nullptr) {
        d = *dst;
    } else {
        if (p == nullptr || p->len < IP4_HLEN) return VESK_ERR_BUF;
        d = vesk_addr4_from(p->payload + 16);
    }
    netif *n = ip4_route(&d);
    if (n == nullptr) return VESK_ERR_ROUTE;
    return ip4_output_netif(p, src, dst, ttl, tos, proto, n);
}

int ip4_output_netif(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl, uint8_t tos,
                     uint8_t proto, netif *nif)
{
    if (dst != nullptr && (src == nullptr || vesk_addr_is_zero(*src))) src = &nif->ip4_addr;
    return ip4_output_netif_src(p, src, dst, ttl, tos, proto, nif);
}

int ip4_output_netif_src(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl, uint8_t tos,
                         uint8_t proto, netif *nif)
{
    if (p == nullptr || nif == nullptr) return VESK_ERR_BADARG;
    vesk_addr_t d;
    if (dst != nullptr) {
        if (pktbuf_add_header(p, IP4_HLEN) != 0) return VESK_ERR_BUF;
        uint8_t *h = p->payload;
        h[0] = 0x45;
        h[1] = tos;
        vesk_put16(h + 2, p->total_len);
        vesk_put16(h + 4, g_ident++);
        vesk_put16(h + 6, 0);
        h[8] = ttl;
        h[9] = proto;
        // Zeroed because the sum below runs over this field too.
        h[10] = h[11] = 0;
        if (src != nullptr) {
            memcpy(h + 12, src->addr, 4);
        } else {
            memset(h + 12, 0, 4);
        }
        memcpy(h + 16, dst->addr, 4);
        const uint16_t c = cksum_buf(h, IP4_HLEN);
        memcpy(h + 10, &c, 2);
        d = *dst;
    } else {
        if (p->len < IP4_HLEN) return VESK_ERR_BUF;
        d = vesk_addr4_from(p->payload + 16);
    }
    int rc;
    // An mtu of 0 turns fragmentation off.
    if (nif->mtu != 0 && p->total_len > nif->mtu) {
        rc = ip4_fragment(p, nif, &d);
    } else {
        rc = nif->output_ip4(nif, p, &d);
    }
    if (dst != nullptr) (void)pktbuf_remove_header(p, IP4_HLEN); // the packet goes back as it came
    return rc;
}
