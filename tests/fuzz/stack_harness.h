// Shared driver of the embedded-stack fuzz targets: one interface (IPv4 169.254.0.1/32 with
// accept-any, IPv6 2001:db8::2 and fe80::2), whose output hooks check every packet the stack
// sends; and the invariants checked after every input: reassembly within its bounds, and every
// pool back at its full count once the reassembly timers have run out (nothing leaked, nothing
// held for good).
//
// An input is a run of records: a flags byte, a 16-bit big-endian length and that many bytes.
// Flags: 0x01 the target completes the packet's lengths and checksums; 0x02 the packet is split
// into a chain at a position taken from the next byte; 0x04 the reassembly timers tick once
// afterwards. Several records let fragments of one datagram meet.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tcplane/stack/cksum.h"
#include "tcplane/stack/ip.h"
#include "tcplane/stack/ip4.h"
#include "tcplane/stack/ip6.h"
#include "tcplane/stack/nd6.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/vesk_mem.h"
#include "tests/fuzz/fuzz_check.h"

namespace stack_fuzz {

inline netif g_nif;
inline constexpr uint16_t kMtu = 1500;

inline int check_out(pktbuf *p, bool v6)
{
    CHECK(p != nullptr && p->total_len >= (v6 ? 40 : 20));
    std::vector<uint8_t> b(p->total_len);
    CHECK(pktbuf_copy_out(p, b.data(), p->total_len, 0) == p->total_len);
    // Nothing leaves above the link MTU, and every header is well formed.
    CHECK(b.size() <= kMtu);
    if (v6) {
        CHECK((b[0] >> 4) == 6);
        CHECK(size_t(((b[4] << 8) | b[5])) + 40 == b.size());
    } else {
        CHECK((b[0] >> 4) == 4);
        CHECK(size_t(((b[2] << 8) | b[3])) == b.size());
        CHECK(cksum_buf(b.data(), (b[0] & 0x0f) * 4u) == 0);
    }
    return 0;
}
inline int out4(netif *, pktbuf *p, const vesk_addr_t *) { return check_out(p, false); }
inline int out6(netif *, pktbuf *p, const vesk_addr_t *) { return check_out(p, true); }
inline int init(netif *n)
{
    n->name[0] = 'f';
    n->name[1] = 'z';
    n->output_ip4 = out4;
    n->output_ip6 = out6;
    n->mtu = kMtu;
    n->flags |= VESK_IF_ACCEPT_ANY;
    return 0;
}

inline void setup_once()
{
    static bool done = false;
    if (done) return;
    done = true;
    vesk_init();
    vesk_addr_t ip = vesk_addr4(169, 254, 0, 1), mask = vesk_addr4(255, 255, 255, 255), gw = vesk_addr4(0, 0, 0, 0);
    CHECK(netif_add(&g_nif, &ip, &mask, &gw, nullptr, init, ip_input) == &g_nif);
    netif_set_up(&g_nif);
    netif_set_link_up(&g_nif);
    netif_set_default(&g_nif);
    const uint8_t g[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (const uint8_t *a : {g, ll}) {
        const vesk_addr_t v = vesk_addr6_from(a);
        uint8_t slot = 0;
        CHECK(netif_ip6_slot_add(&g_nif, &v, &slot) == VESK_OK);
        netif_ip6_slot_set_state(&g_nif, slot, VESK_IP6_PREFERRED);
    }
}

inline void feed(const std::vector<uint8_t> &pkt, int split_at)
{
    if (pkt.empty() || pkt.size() > 65535) return;
    pktbuf *p;
    if (split_at > 0 && size_t(split_at) < pkt.size()) {
        p = pktbuf_alloc(0, uint16_t(split_at), PKTBUF_HEAP);
        pktbuf *q = pktbuf_alloc(0, uint16_t(pkt.size() - size_t(split_at)), PKTBUF_HEAP);
        CHECK(p != nullptr && q != nullptr);
        pktbuf_append(p, q);
    } else {
        p = pktbuf_alloc(0, uint16_t(pkt.size()), PKTBUF_HEAP);
        CHECK(p != nullptr);
    }
    CHECK(pktbuf_copy_in(p, pkt.data(), uint16_t(pkt.size())) == VESK_OK);
    CHECK(ip_input(p, &g_nif) == 0);
    CHECK(ip_current.accept_if == nullptr && ip_current.ip4_hdr == nullptr && ip_current.ip6_hdr == nullptr);
    CHECK(ip4_reass_buffers() <= IP4_REASS_MAX_BUFFERS && ip4_reass_datagrams() <= 5);
    CHECK(ip6_reass_buffers() <= IP6_REASS_MAX_BUFFERS && ip6_reass_datagrams() <= 5);
}

// Runs the records of one input through `complete` (which fixes lengths and checksums when
// asked) and the stack, then checks that everything drains.
template <typename Complete>
void run(const uint8_t *data, size_t size, Complete complete)
{
    setup_once();
    size_t i = 0;
    int records = 0;
    while (i + 3 <= size && records++ < 16) {
        const uint8_t flags = data[i];
        const size_t len = (size_t(data[i + 1]) << 8) | data[i + 2];
        i += 3;
        int split = -1;
        if ((flags & 0x02) && i < size) split = data[i++];
        if (len > size - i) break;
        std::vector<uint8_t> pkt(data + i, data + i + len);
        i += len;
        if (flags & 0x01) complete(pkt);
        feed(pkt, split);
        if (flags & 0x04) ip_reass_timer_tick();
    }
    for (int t = 0; t < 62; ++t) ip_reass_timer_tick();
    CHECK(ip4_reass_datagrams() == 0 && ip6_reass_datagrams() == 0);
    nd_reset();
    for (unsigned id = 0; id < VESK_POOL_COUNT; ++id) CHECK(vesk_pool_available(id) == vesk_pool_desc(id)->elem_count);
}

inline void complete_ip4(std::vector<uint8_t> &p)
{
    if (p.size() < 20) return;
    p[0] = uint8_t(0x40 | (p[0] & 0x0f));
    if ((p[0] & 0x0f) < 5) p[0] = 0x45;
    const size_t hl = (p[0] & 0x0f) * 4u;
    if (hl > p.size()) return;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[10] = p[11] = 0;
    const uint16_t c = cksum_buf(p.data(), hl);
    memcpy(&p[10], &c, 2);
}

inline void complete_ip6(std::vector<uint8_t> &p)
{
    if (p.size() < 40) return;
    p[0] = uint8_t(0x60 | (p[0] & 0x0f));
    const size_t plen = p.size() - 40;
    p[4] = uint8_t(plen >> 8);
    p[5] = uint8_t(plen);
}

} // namespace stack_fuzz
