/*
 * Answers echo requests and builds ICMP errors. A request that passes the checks becomes its own
 * reply, edited in the received buffer when there is headroom and otherwise in a heap copy. Input
 * relies on ip_current for the addresses and header length and frees its packet on every path,
 * whereas the error senders copy a quote into a new message and leave the packet to the caller.
 */
#include <cstring>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"

namespace {

constexpr uint8_t kTtl = 255;

bool is_multicast4(const vesk_addr_t &a) { return (a.addr[0] & 0xf0) == 0xe0; }

void send_error(pktbuf *p, uint8_t type, uint8_t code)
{
    if (p == nullptr || p->total_len < 1) return;
    // 28 is an option-less 20-byte IPv4 header plus 8 bytes of its payload; a shorter packet is
    // quoted whole.
    const uint16_t quote = p->total_len < 28 ? p->total_len : 28;
    if (p->len < IP4_HLEN) return;
    const vesk_addr_t src = vesk_addr4_from(p->payload + 12);
    pktbuf *m = pktbuf_alloc(PKTBUF_ROOM_IP, uint16_t(8 + quote), PKTBUF_HEAP);
    if (m == nullptr) return;
    uint8_t *b = m->payload;
    b[0] = type;
    b[1] = code;
    memset(b + 2, 0, 6);
    pktbuf_copy_out(p, b + 8, quote, 0);
    netif *n = ip4_route(&src);
    if (n != nullptr) {
        const uint16_t ck = cksum_buf(b, 8u + quote);
        memcpy(b + 2, &ck, 2);
        (void)ip4_output_netif(m, nullptr, &src, kTtl, 0, IP_PROTO_ICMP, n);
    }
    pktbuf_free(m);
}

} // namespace

void icmp4_input(pktbuf *p, netif *inp)
{
    const uint16_t hlen = ip_current.hdr_len;
    if (hlen < IP4_HLEN || p->len < 4 || p->payload[0] != ICMP_ECHO) {
        pktbuf_free(p);
        return;
    }
    if (is_multicast4(ip_current.dst) || ip4_is_broadcast_for(&ip_current.dst, ip_current.accept_if) ||
        p->total_len < 8 || cksum_chain(p) != 0) {
        pktbuf_free(p);
        return;
    }
    pktbuf *r;
    // This only probes for headroom: the header is removed again and just hlen re-added, leaving
    // the link part free for output.
    if (pktbuf_add_header(p, uint16_t(hlen + PKTBUF_ROOM_LINK)) == 0) {
        // Room in front for the IP header and a link header: answer in place.
        (void)pktbuf_remove_header(p, uint16_t(hlen + PKTBUF_ROOM_LINK));
        r = p;
        p = nullptr;
        (void)pktbuf_add_header(r, hlen);
    } else {
        const uint32_t whole = uint32_t(hlen) + p->total_len;
        // The sum is kept in 32 bits so that an oversized total is refused instead of wrapping in
        // the 16-bit length.
        r = whole <= 0xffff ? pktbuf_alloc(PKTBUF_ROOM_LINK, uint16_t(whole), PKTBUF_HEAP) : nullptr;
        if (r == nullptr || r->len < hlen + 8) {
            pktbuf_free(r);
            pktbuf_free(p);
            return;
        }
        memcpy(r->payload, ip_current.ip4_hdr, hlen);
        pktbuf_copy_out(p, r->payload + hlen, p->total_len, 0);
        pktbuf_free(p);
        p = nullptr;
    }
    uint8_t *ih = r->payload;
    uint8_t *icmp = ih + hlen;
    memcpy(ih + 12, ip_current.dst.addr, 4);
    memcpy(ih + 16, ip_current.src.addr, 4);
    icmp[0] = ICMP_ECHO_REPLY;
    // RFC 1624 incremental update for the type change 8 -> 0: the stored checksum grows by 0x0800
    // in ones'-complement arithmetic (written here in network order).
    uint32_t ck = vesk_get16(icmp + 2);
    ck += 0x0800;
    // One fold is enough: 0xFA00 + 0x0800 = 0x10200 folds to 0x0201, and even 0xFFFF yields just
    // 0x0800.
    ck = (ck & 0xffff) + (ck >> 16);
    vesk_put16(icmp + 2, uint16_t(ck));
    ih[8] = kTtl;
    ih[10] = ih[11] = 0;
    // The checksum field must be zero while summing; the result is already in memory order, so it
    // is copied without swapping.
    const uint16_t hck = cksum_buf(ih, hlen);
    memcpy(ih + 10, &hck, 2);
    (void)ip4_output_netif(r, nullptr, nullptr, kTtl, 0, IP_PROTO_ICMP, inp);
    pktbuf_free(r);
}

void icmp4_dest_unreach(pktbuf *p, uint8_t code) { send_error(p, ICMP_DEST_UNREACH, code); }

void icmp4_time_exceeded(pktbuf *p, uint8_t code) { send_error(p, ICMP_TIME_EXCEEDED, code); }
