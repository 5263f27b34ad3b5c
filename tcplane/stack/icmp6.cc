/*
 * Answers ICMPv6 echo requests, passes neighbor discovery messages on to nd_input, and sends
 * ICMPv6 errors about received packets. Errors raised during IPv6 input take their addresses from
 * ip_current, while icmp6_time_exceeded_addrs is given both addresses and finds the interface by
 * routing. Both ways end in one builder that quotes the packet and leaves it to the caller to
 * free.
 */
#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"

namespace {

constexpr uint8_t kHopLimit = 255;

// Builds an error quoting p from its IPv6 header on and sends it from src to dst on nif.
void send_error6(pktbuf *p, uint8_t type, uint8_t code, uint32_t field, const vesk_addr_t *src,
                 const vesk_addr_t *dst, netif *nif)
{
    const uint16_t quote = p->total_len < ICMP6_MAX_QUOTE ? p->total_len : ICMP6_MAX_QUOTE;
    pktbuf *m = pktbuf_alloc(PKTBUF_ROOM_IP, uint16_t(8 + quote), PKTBUF_HEAP);
    if (m == nullptr) return;
    uint8_t *b = m->payload;
    b[0] = type;
    b[1] = code;
    b[2] = b[3] = 0;
    vesk_put32(b + 4, field);
    pktbuf_copy_out(p, b + 8, quote, 0);
    const uint16_t ck = cksum_pseudo_ip6(m, IP_PROTO_ICMP6, m->total_len, src, dst);
    memcpy(b + 2, &ck, 2);
    (void)ip6_output_netif(m, src, dst, kHopLimit, 0, IP_PROTO_ICMP6, nif);
    pktbuf_free(m);
}

void error_from_current(pktbuf *p, uint8_t type, uint8_t code, uint32_t field)
{
    netif *acc = ip_current.accept_if;
    if (p == nullptr || acc == nullptr) return;
    const vesk_addr_t *src = ip6_pick_source(acc, &ip_current.src);
    // An interface that accepts any destination may have no valid address of its own; then there
    // is no source to send from and the error is silently left out.
    if (src == nullptr) return;
    const vesk_addr_t s = *src, d = ip_current.src;
    send_error6(p, type, code, field, &s, &d, acc);
}

} // namespace

void icmp6_input(pktbuf *p, netif *inp)
{
    // Summing over a message with its checksum in place gives 0 when it is intact. The length test
    // comes first because the 8 header bytes must lie in the first buffer.
    if (p->len < 8 || cksum_pseudo_ip6(p, IP_PROTO_ICMP6, p->total_len, &ip_current.src, &ip_current.dst) != 0) {
        pktbuf_free(p);
        return;
    }
    switch (p->payload[0]) {
    case ICMP6_PACKET_TOO_BIG:
    case ICMP6_ROUTER_ADV:
    case ICMP6_NEIGHBOR_SOL:
    case ICMP6_NEIGHBOR_ADV:
    case ICMP6_REDIRECT: nd_input(p, inp); return;
    case ICMP6_ECHO_REQUEST: break;
    default: pktbuf_free(p); return;
    }
    // Multicast echo requests get no reply. The test stands after the switch because neighbor
    // discovery messages may rightly arrive on multicast addresses.
    if (ip_current.dst.addr[0] == 0xff) {
        pktbuf_free(p);
        return;
    }
    pktbuf *r = pktbuf_alloc(PKTBUF_ROOM_IP, p->total_len, PKTBUF_HEAP);
    if (r == nullptr || pktbuf_copy(r, p) != VESK_OK) {
        pktbuf_free(r);
        pktbuf_free(p);
        return;
    }
    r->payload[0] = ICMP6_ECHO_REPLY;
    r->payload[2] = r->payload[3] = 0;
    const vesk_addr_t src = ip_current.dst, dst = ip_current.src;
    const uint16_t ck = cksum_pseudo_ip6(r, IP_PROTO_ICMP6, r->total_len, &src, &dst);
    memcpy(r->payload + 2, &ck, 2);
    (void)ip6_output_netif(r, &src, &dst, kHopLimit, 0, IP_PROTO_ICMP6, inp);
    pktbuf_free(r);
    pktbuf_free(p);
}

void icmp6_dest_unreach(pktbuf *p, uint8_t code) { error_from_current(p, ICMP6_DEST_UNREACH, code, 0); }

void icmp6_packet_too_big(pktbuf *p, uint32_t mtu) { error_from_current(p, ICMP6_PACKET_TOO_BIG, 0, mtu); }

void icmp6_time_exceeded(pktbuf *p, uint8_t code) { error_from_current(p, ICMP6_TIME_EXCEEDED, code, 0); }

void icmp6_param_problem(pktbuf *p, uint8_t code, uint32_t pointer)
{
    error_from_current(p, ICMP6_PARAM_PROBLEM, code, pointer);
}

void icmp6_time_exceeded_addrs(pktbuf *p, uint8_t code, const vesk_addr_t *src, const vesk_addr_t *dst)
{
    if (p == nullptr || src == nullptr || dst == nullptr) return;
    // The error travels from the packet's destination back to its source, so the two swap roles
    // for routing too.
    netif *n = ip6_route(dst, src);
    if (n == nullptr) return;
    const vesk_addr_t from = *dst, to = *src;
    send_error6(p, ICMP6_TIME_EXCEEDED, code, 0, &from, &to, n);
}
