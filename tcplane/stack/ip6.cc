/*
 * Receives, routes and sends IPv6 packets. Input checks the fixed header, notes the addresses in
 * ip_current, picks the accepting interface and walks the extension headers up to the payload for
 * ICMPv6 or TCP; a reassembled datagram is walked again from its first header. The walk steps the
 * packet past each header, so it is stepped back to the IPv6 header before an error quotes it.
 * Output runs from ip6_output, which routes, through ip6_output_netif, which may choose a source,
 * to ip6_output_netif_src, which writes the header and sends or fragments.
 */
#include "tcplane/stack/ip6.h"

#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"

namespace {

bool is_loopback(const vesk_addr_t &a)
{
    static const uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(a.addr, lo, 16) == 0;
}
bool is_v4_mapped(const vesk_addr_t &a)
{
    static const uint8_t pre[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.addr, pre, 12) == 0;
}
bool is_solicited_node(const vesk_addr_t &a)
{
    static const uint8_t pre[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff};
    return memcmp(a.addr, pre, 13) == 0;
}
bool is_all_nodes(const vesk_addr_t &a)
{
    static const uint8_t tail[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.addr[0] == 0xff && (a.addr[1] == 0x01 || a.addr[1] == 0x02) && memcmp(a.addr + 2, tail, 14) == 0;
}

bool has_valid_addr(const netif *n, const vesk_addr_t &a)
{
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        if ((n->ip6_state[i] & VESK_IP6_VALID) && vesk_addr6_eq_zoned(n->ip6_addr[i], a)) return true;
    }
    return false;
}


// Fills in only a missing zone, and only for addresses that mean something on one link alone. A
// zone on any other address would tie ip6_route to that interface.
void assign_zone(vesk_addr_t &a, const netif *n)
{
    if (a.zone == 0 && n != nullptr && ip6_addr_needs_zone(&a)) a.zone = netif_index(n);
}

// Walks one Hop-by-Hop or Destination Options header (in the first buffer, at offset `at` from
// the fixed header). Returns 0 to go on, 1 to drop silently, 2 after a Parameter Problem.
int walk_options(pktbuf *p, uint16_t at, uint16_t hlen, bool dest_opts)
{
    const uint8_t *o = p->payload;
    uint16_t i = 2;
    while (i < hlen) {
        const uint8_t type = o[i];
        if (type == 0) { // Pad1
            ++i;
            continue;
        }
        // The first test makes sure the length byte lies inside the header before the second one
        // reads it and checks the option's data.
        if (i + 2 > hlen || i + 2 + o[i + 1] > hlen) return 1;
        const bool known = type == 1 || type == 5 || type == 0xc2 || (dest_opts && type == 0xc9);
        if (!known) {
            // The top two bits of an unknown type choose the action: 0 skips the option, 1 drops
            // the packet, 2 reports it, 3 reports it unless the destination is multicast.
            switch (type >> 6) {
            case 0: break;
            case 1: return 1;
            case 3:
                if (ip6_addr_is_multicast(ip_current.dst)) return 1;
                [[fallthrough]];
            case 2:
                (void)pktbuf_add_header_force(p, at);
                icmp6_param_problem(p, ICMP6_PP_OPTION, uint32_t(at) + i);
                return 2;
            }
        }
        i = uint16_t(i + 2 + o[i + 1]);
    }
    return 0;
}

} // namespace

// Puts unicast addresses on the scale of the multicast scope nibble, so both kinds can be
// compared: link-local 2, fec0::/10 5, fc00::/7 8, the rest 14.
uint8_t ip6_addr_scope(const vesk_addr_t *a)
{
    if (ip6_addr_is_multicast(*a)) return a->addr[1] & 0x0f;
    if (ip6_addr_is_link_local(*a) || is_loopback(*a)) return 2;
    if ((a->addr[0] & 0xfe) == 0xfc) return 8;
    if (a->addr[0] == 0xfe && (a->addr[1] & 0xc0) == 0xc0) return 5;
    return 14;
}

bool ip6_addr_needs_zone(const vesk_addr_t *a)
{
    if (ip6_addr_is_link_local(*a)) return true;
    return ip6_addr_is_multicast(*a) && ((a->addr[1] & 0x0f) == 1 || (a->addr[1] & 0x0f) == 2);
}

int ip6_netif_accepts(const netif *nif, const uint8_t *ip6hdr, const vesk_addr_t *dst)
{
    if (nif == nullptr || !netif_is_up(nif)) return 0;
    const uint8_t nh = ip6hdr[6];
    // Looks at the fixed header's next-header byte alone, so TCP behind an extension header is
    // accepted only for one of the interface's own valid addresses.
    if ((nif->flags & VESK_IF_ACCEPT_ANY) && (nh == IP_PROTO_TCP || nh == IP_PROTO_UDP)) return 1;
    return has_valid_addr(nif, *dst) ? 1 : 0;
}

int ip6_input(pktbuf *p, netif *inp)
{
    if (p->len < IP6_HLEN || (p->payload[0] >> 4) != 6 ||
        vesk_get16(p->payload + 4) > p->total_len - IP6_HLEN) {
        pktbuf_free(p);
        return 0;
    }
    pktbuf_truncate(p, uint16_t(IP6_HLEN + vesk_get16(p->payload + 4)));
    const uint8_t *h = p->payload;
    ip_current_clear();
    ip_current.src = vesk_addr6_from(h + 8);
    ip_current.dst = vesk_addr6_from(h + 24);
    ip_current.ip6_hdr = h;
    // References, not copies: the zones set below land in ip_current, where icmp6_input and the
    // error senders read them. Clearing the record also clears these.
    vesk_addr_t &src = ip_current.src;
    vesk_addr_t &dst = ip_current.dst;
    auto done = [&]() {
        pktbuf_free(p);
        ip_current_clear();
        return 0;
    };
    if (is_v4_mapped(src) || is_v4_mapped(dst) || ip6_addr_is_multicast(src)) return done();
    assign_zone(dst, inp);
    if (ip6_addr_is_link_local(src)) assign_zone(src, inp);

    netif *acc = nullptr;
    if (ip6_addr_is_multicast(dst)) {
        if (is_all_nodes(dst)) {
            acc = inp;
        } else if (is_solicited_node(dst) && inp != nullptr) {
            // Any state but invalid will do here, while unicast acceptance asks for the VALID bit.
            // A solicited-node address holds just the last 3 bytes of the address it stands for.
            for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
                if ((inp->ip6_state[i] != VESK_IP6_INVALID) &&
                    memcmp(inp->ip6_addr[i].addr + 13, dst.addr + 13, 3) == 0) {
                    acc = inp;
                    break;
                }
            }
        }
    } else if (ip6_netif_accepts(inp, h, &dst)) {
        // Link-local and loopback addresses have meaning only on the arriving interface, so no
        // other interface is tried for them.
        acc = inp;
    } else if (!ip6_addr_is_link_local(dst) && !is_loopback(dst) && !ip6_addr_is_link_local(src) && !is_loopback(src)) {
        for (netif *n = netif_list; n != nullptr; n = n->next) {
            if (n != inp && ip6_netif_accepts(n, h, &dst)) {
                acc = n;
                break;
            }
        }
    }
    // A sender without an address yet, as in duplicate address detection, may write only to a
    // solicited-node address.
    if ((vesk_addr_is_zero(src) && !is_solicited_node(dst)) || acc == nullptr) return done();
    ip_current.accept_if = acc;
    ip_current.input_if = inp;

restart:
    h = p->payload;
    ip_current.ip6_hdr = h;
    uint8_t nh = h[6];
    uint16_t hdr_len = IP6_HLEN;
    uint16_t nh_at = 6; // offset of the byte naming the header being processed
    (void)pktbuf_remove_header(p, IP6_HLEN);
    for (bool more = true; more;) {
        switch (nh) {
        case IP6_NH_HOPBYHOP:
        case IP6_NH_DSTOPTS:
        case IP6_NH_ROUTING: {
            if (p->len < 8) return done();
            // The length byte counts 8-byte units beyond the first 8: a value of 1 gives 16 bytes.
            // The whole header must lie in the first buffer.
            const uint16_t ext = uint16_t(8 * (1 + p->payload[1]));
            if (p->len < ext) return done();
            if (nh == IP6_NH_ROUTING) {
                const uint8_t *rh = p->payload;
                // With segments left, an odd length byte is reported at offset 1 and a type other
                // than 2 or 3 at offset 2; otherwise ptr stays 0 and the header is stepped over.
                if (rh[3] != 0) {
                    uint32_t ptr = 0;
                    if (rh[1] & 1) {
                        ptr = uint32_t(hdr_len) + 1;
                    } else if (rh[2] != 2 && rh[2] != 3) {
                        ptr = uint32_t(hdr_len) + 2;
                    }
                    if (ptr != 0) {
                        (void)pktbuf_add_header_force(p, hdr_len);
                        icmp6_param_problem(p, ICMP6_PP_FIELD, ptr);
                        return done();
                    }
                }
            } else {
                const int r = walk_options(p, hdr_len, ext, nh == IP6_NH_DSTOPTS);
                if (r != 0) return done();
            }
            const uint8_t next = p->payload[0];
            // The first byte of this header names the next one. After an 8-byte options header at
            // 40, nh_at is 40 and hdr_len 48.
            nh_at = hdr_len;
            hdr_len = uint16_t(hdr_len + ext);
            (void)pktbuf_remove_header(p, ext);
            nh = next;
            break;
        }
        case IP6_NH_FRAGMENT: {
            if (p->len < IP6_FRAG_HLEN) return done();
            const uint8_t *fh = p->payload;
            const uint16_t off_m = vesk_get16(fh + 2);
            const uint16_t plen = vesk_get16(ip_current.ip6_hdr + 4);
            // Every fragment but the last must carry a multiple of 8 bytes. Testing the full
            // payload length works because extension headers are multiples of 8 themselves; the
            // pointer 4 is that length field's offset.
            if ((off_m & 1) && (plen & 7) != 0) {
                (void)pktbuf_add_header_force(p, hdr_len);
                icmp6_param_problem(p, ICMP6_PP_FIELD, 4);
                return done();
            }
            if ((off_m & 0xfff9) == 0) { // atomic fragment: offset 0, M clear
                const uint8_t next = fh[0];
                nh_at = hdr_len;
                hdr_len = uint16_t(hdr_len + IP6_FRAG_HLEN);
                (void)pktbuf_remove_header(p, IP6_FRAG_HLEN);
                nh = next;
                break;
            }
            // Set before the call because p now starts at its fragment header, hdr_len bytes past
            // the IPv6 header.
            ip_current.hdr_len = hdr_len;
            p = ip6_reassemble(p);
            if (p == nullptr) {
                ip_current_clear();
                return 0;
            }
            goto restart;
        }
        default: more = false; break;
        }
        // Hop-by-Hop options may stand only directly after the fixed header, where nh starts out;
        // reaching one here means another header came before it.
        if (more && nh == IP6_NH_HOPBYHOP) {
            (void)pktbuf_add_header_force(p, hdr_len);
            icmp6_param_problem(p, ICMP6_PP_NEXT_HEADER, nh_at);
            return done();
        }
    }
    ip_current.hdr_len = hdr_len;
    switch (nh) {
    case IP_PROTO_ICMP6: icmp6_input(p, inp); break;
    case IP_PROTO_TCP: ip_deliver_tcp(p, inp); break;
    case IP6_NH_NONE: pktbuf_free(p); break;
    default:
        (void)pktbuf_add_header_force(p, hdr_len);
        if (!ip6_addr_is_multicast(dst) && ip_current.ip6_hdr[6] != IP_PROTO_ICMP6) {
            icmp6_param_problem(p, ICMP6_PP_NEXT_HEADER, nh_at);
        }
        pktbuf_free(p);
        break;
    }
    ip_current_clear();
    return 0;
}

// A destination zone decides alone. Without one, a link-scoped destination follows the source;
// others try an on-link /64, nd_route_via, the interface holding the source, then the default.
netif *ip6_route(const vesk_addr_t *src, const vesk_addr_t *dst)
{
    if (netif_list != nullptr && netif_list->next == nullptr) {
        netif *n = netif_list;
        if (netif_is_usable(n) && (dst->zone == 0 || dst->zone == netif_index(n))) return n;
        return nullptr;
    }
    if (dst->zone != 0) {
        netif *n = netif_by_index(dst->zone);
        return (n != nullptr && netif_is_usable(n)) ? n : nullptr;
    }
    if (ip6_addr_needs_zone(dst)) {
        if (src != nullptr && src->zone != 0) return netif_by_index(src->zone);
        for (netif *n = netif_list; src != nullptr && n != nullptr; n = n->next) {
            if (netif_is_usable(n) && has_valid_addr(n, *src)) return n;
        }
        return nullptr;
    }
    if (src == nullptr || (!ip6_addr_is_link_local(*src) && !is_loopback(*src))) {
        for (netif *n = netif_list; n != nullptr; n = n->next) {
            if (!netif_is_usable(n)) continue;
            for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
                // Addresses with a zone are left out: the same link-local prefix exists on every
                // link and says nothing about the way.
                if ((n->ip6_state[i] & VESK_IP6_VALID) && n->ip6_addr[i].zone == 0 &&
                    ip6_addr_same_prefix64(n->ip6_addr[i], *dst)) {
                    return n;
                }
            }
        }
    }
    if (netif *n = nd_route_via(dst)) return n;
    if (src != nullptr && !vesk_addr_is_zero(*src)) {
        for (netif *n = netif_list; n != nullptr; n = n->next) {
            if (netif_is_usable(n) && has_valid_addr(n, *src)) return n;
        }
    }
    if (netif_default != nullptr && netif_is_usable(netif_default)) return netif_default;
    return nullptr;
}

const vesk_addr_t *ip6_pick_source(const netif *nif, const vesk_addr_t *dst)
{
    if (nif == nullptr || dst == nullptr) return nullptr;
    const uint8_t dscope = ip6_addr_scope(dst);
    int best = -1;
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        if (!(nif->ip6_state[i] & VESK_IP6_VALID)) continue;
        const vesk_addr_t &c = nif->ip6_addr[i];
        if (vesk_addr_bytes_eq(c, *dst)) return &c;
        if (best < 0) {
            best = i;
            continue;
        }
        const vesk_addr_t &b = nif->ip6_addr[best];
        const uint8_t cs = ip6_addr_scope(&c), bs = ip6_addr_scope(&b);
        bool take = false;
        // Prefers the smallest scope that still covers the destination. For a destination of scope
        // 14, a candidate of 14 replaces a best of 2; for scope 2 the link-local one replaces the
        // global one.
        if (cs < bs && cs >= dscope) {
            take = true;
        } else if (bs < cs && bs < dscope) {
            take = true;
        } else if (cs == bs) {
            // Between equal scopes a preferred address beats one merely valid; only then does a
            // shared /64 with the destination decide.
            const bool cp = nif->ip6_state[i] == VESK_IP6_PREFERRED;
            const bool bp = nif->ip6_state[best] == VESK_IP6_PREFERRED;
            if (cp && !bp) {
                take = true;
            } else if (cp == bp && ip6_addr_same_prefix64(c, *dst) && !ip6_addr_same_prefix64(b, *dst)) {
                take = true;
            }
        }
        if (take) best = i;
    }
    return best >= 0 ? &nif->ip6_addr[best] : nullptr;
}

int ip6_output(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t hop_limit, uint8_t tc, uint8_t nh)
{
    // A missing source stays all zero, which ip6_route treats as no source when it looks for the
    // interface holding it.
    vesk_addr_t s{}, d{};
    if (dst != nullptr) {
        d = *dst;
        if (src != nullptr) s = *src;
    } else {
        if (p == nullptr || p->len < IP6_HLEN) return VESK_ERR_BUF;
        s = vesk_addr6_from(p->payload + 8);
        d = vesk_addr6_from(p->payload + 24);
    }
    netif *n = ip6_route(&s, &d);
    if (n == nullptr) return VESK_ERR_ROUTE;
    return ip6_output_netif(p, src, dst, hop_limit, tc, nh, n);
}

int ip6_output_netif(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t hop_limit, uint8_t tc,
                     uint8_t nh, netif *nif)
{
    // An all-zero source is replaced by a chosen one, while a NULL source is passed on and goes
    // out as all zeros.
    if (dst != nullptr && src != nullptr && vesk_addr_is_zero(*src)) {
        src = ip6_pick_source(nif, dst);
        if (src == nullptr || vesk_addr_is_zero(*src)) return VESK_ERR_ROUTE;
    }
    return ip6_output_netif_src(p, src, dst, hop_limit, tc, nh, nif);
}

int ip6_output_netif_src(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t hop_limit, uint8_t tc,
                         uint8_t nh, netif *nif)
{
    if (p == nullptr || nif == nullptr) return VESK_ERR_BADARG;
    vesk_addr_t d;
    if (dst != nullptr) {
        d = *dst;
        assign_zone(d, nif);
        if (pktbuf_add_header(p, IP6_HLEN) != 0) return VESK_ERR_BUF;
        uint8_t *h = p->payload;
        // The traffic class straddles two bytes: 0xb8 gives 0x6b and 0x80. The flow label is
        // always 0.
        h[0] = uint8_t(0x60 | (tc >> 4));
        h[1] = uint8_t(tc << 4);
        h[2] = h[3] = 0;
        vesk_put16(h + 4, uint16_t(p->total_len - IP6_HLEN));
        h[6] = nh;
        h[7] = hop_limit;
        if (src != nullptr) {
            memcpy(h + 8, src->addr, 16);
        } else {
            memset(h + 8, 0, 16);
        }
        memcpy(h + 24, d.addr, 16);
    } else {
        if (p->len < IP6_HLEN) return VESK_ERR_BUF;
        d = vesk_addr6_from(p->payload + 24);
        assign_zone(d, nif);
    }
    int rc;
    // IPv6 links carry at least 1280 bytes (RFC 8200 section 5): never cut below that.
    uint16_t mtu = nd_destination_mtu(&d, nif);
    if (mtu < IP6_MIN_MTU) mtu = IP6_MIN_MTU;
    // An mtu6 of 0 switches fragmentation off whatever the destination's MTU.
    if (nif->mtu6 != 0 && p->total_len > mtu) {
        rc = ip6_fragment(p, nif, &d);
    } else {
        rc = nif->output_ip6(nif, p, &d);
    }
    if (dst != nullptr) (void)pktbuf_remove_header(p, IP6_HLEN);
    return rc;
}
