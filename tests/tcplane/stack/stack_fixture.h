// Test fixture for the embedded stack: one-time init, an interface whose output hooks record
// every packet as flat bytes, and builders for IPv4 and IPv6 packets with correct checksums.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

namespace vesk_test {

using bytes = std::vector<uint8_t>;

inline bytes unhex_bytes(const char *h)
{
    bytes out;
    int hi = -1;
    for (; *h; ++h) {
        int v = -1;
        if (*h >= '0' && *h <= '9') {
            v = *h - '0';
        } else if (*h >= 'a' && *h <= 'f') {
            v = *h - 'a' + 10;
        }
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline void init_once()
{
    static bool done = false;
    if (!done) {
        vesk_init();
        done = true;
    }
}

// Every pool back at its full count: nothing leaked or still held.
inline void expect_pools_full()
{
    for (unsigned id = 0; id < VESK_POOL_COUNT; ++id) {
        EXPECT_EQ(vesk_pool_available(id), vesk_pool_desc(id)->elem_count) << "pool " << id;
    }
}

inline pktbuf *heap_packet(const bytes &b, uint16_t layer = PKTBUF_ROOM_NONE)
{
    pktbuf *p = pktbuf_alloc(layer, uint16_t(b.size()), PKTBUF_HEAP);
    if (p != nullptr && !b.empty()) {
        EXPECT_EQ(VESK_OK, pktbuf_copy_in(p, b.data(), uint16_t(b.size())));
    }
    return p;
}

inline bytes flat(const pktbuf *p)
{
    bytes b(p != nullptr ? p->total_len : 0);
    if (!b.empty()) pktbuf_copy_out(p, b.data(), uint16_t(b.size()), 0);
    return b;
}

inline uint16_t be16(const bytes &b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
inline uint32_t be32(const bytes &b, size_t at)
{
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

inline vesk_addr_t a4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return vesk_addr4(a, b, c, d); }

// a6("2001:db8::1") with a literal parser kept in the test to stay independent of the stack's.
inline vesk_addr_t a6(std::initializer_list<uint16_t> groups_front, std::initializer_list<uint16_t> groups_back = {})
{
    vesk_addr_t r{};
    r.type = VESK_ADDR_IP6;
    int i = 0;
    for (uint16_t g : groups_front) {
        r.addr[2 * i] = uint8_t(g >> 8);
        r.addr[2 * i + 1] = uint8_t(g);
        ++i;
    }
    int j = 8 - int(groups_back.size());
    for (uint16_t g : groups_back) {
        r.addr[2 * j] = uint8_t(g >> 8);
        r.addr[2 * j + 1] = uint8_t(g);
        ++j;
    }
    return r;
}

inline void fix_ip4_checksum(bytes &pkt)
{
    const size_t hl = (pkt[0] & 0x0f) * 4u;
    pkt[10] = pkt[11] = 0;
    const uint16_t c = cksum_buf(pkt.data(), hl);
    memcpy(&pkt[10], &c, 2);
}

// An IPv4 packet: header (with `options`, a multiple of 4 bytes) and payload.
inline bytes ip4_packet(const vesk_addr_t &src, const vesk_addr_t &dst, uint8_t proto, const bytes &payload,
                        uint16_t ident = 0x1234, uint16_t frag = 0, const bytes &options = {})
{
    const size_t hl = 20 + options.size();
    bytes p(hl + payload.size());
    p[0] = uint8_t(0x40 | (hl / 4));
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = uint8_t(ident >> 8);
    p[5] = uint8_t(ident);
    p[6] = uint8_t(frag >> 8);
    p[7] = uint8_t(frag);
    p[8] = 64;
    p[9] = proto;
    memcpy(&p[12], src.addr, 4);
    memcpy(&p[16], dst.addr, 4);
    std::copy(options.begin(), options.end(), p.begin() + 20);
    std::copy(payload.begin(), payload.end(), p.begin() + long(hl));
    fix_ip4_checksum(p);
    return p;
}

// An ICMP echo request message (type 8) with a correct checksum.
inline bytes icmp4_echo(uint16_t id, uint16_t seq, const bytes &data, uint8_t type = 8)
{
    bytes m(8 + data.size());
    m[0] = type;
    m[4] = uint8_t(id >> 8);
    m[5] = uint8_t(id);
    m[6] = uint8_t(seq >> 8);
    m[7] = uint8_t(seq);
    std::copy(data.begin(), data.end(), m.begin() + 8);
    const uint16_t c = cksum_buf(m.data(), m.size());
    memcpy(&m[2], &c, 2);
    return m;
}

inline bytes pattern(size_t n, uint8_t seed = 0)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// An IPv6 packet: fixed header, then `after` (extension headers and upper layer, already
// assembled) with the first next-header value `nh`.
inline bytes ip6_packet(const vesk_addr_t &src, const vesk_addr_t &dst, uint8_t nh, const bytes &after,
                        uint8_t hop_limit = 64)
{
    bytes p(40 + after.size());
    p[0] = 0x60;
    p[4] = uint8_t(after.size() >> 8);
    p[5] = uint8_t(after.size());
    p[6] = nh;
    p[7] = hop_limit;
    memcpy(&p[8], src.addr, 16);
    memcpy(&p[24], dst.addr, 16);
    std::copy(after.begin(), after.end(), p.begin() + 40);
    return p;
}

// ICMPv6 checksum of a message between src and dst, stored into it.
inline void icmp6_fix(bytes &m, const vesk_addr_t &src, const vesk_addr_t &dst)
{
    m[2] = m[3] = 0;
    pktbuf *b = heap_packet(m);
    const uint16_t c = cksum_pseudo_ip6(b, 58, uint16_t(m.size()), &src, &dst);
    pktbuf_free(b);
    memcpy(&m[2], &c, 2);
}

inline bytes icmp6_echo(uint16_t id, uint16_t seq, const bytes &data, const vesk_addr_t &src, const vesk_addr_t &dst)
{
    bytes m(8 + data.size());
    m[0] = 128;
    m[4] = uint8_t(id >> 8);
    m[5] = uint8_t(id);
    m[6] = uint8_t(seq >> 8);
    m[7] = uint8_t(seq);
    std::copy(data.begin(), data.end(), m.begin() + 8);
    icmp6_fix(m, src, dst);
    return m;
}

// An extension header (Hop-by-Hop, Destination Options or Routing): next header, then `body`
// (padded with zeros to a multiple of 8 with the two leading bytes).
inline bytes ext_header(uint8_t nh, const bytes &body)
{
    bytes h = {nh, 0};
    h.insert(h.end(), body.begin(), body.end());
    while (h.size() % 8 != 0) h.push_back(0);
    h[1] = uint8_t(h.size() / 8 - 1);
    return h;
}

// An options header whose options are `opts`, padded with one PadN.
inline bytes opts_header(uint8_t nh, const bytes &opts)
{
    bytes body = opts;
    const size_t total = 2 + body.size();
    const size_t pad = (8 - total % 8) % 8;
    if (pad == 1) {
        body.push_back(0);
    } else if (pad >= 2) {
        body.push_back(1);
        body.push_back(uint8_t(pad - 2));
        body.insert(body.end(), pad - 2, 0);
    }
    return ext_header(nh, body);
}

inline bytes frag_header(uint8_t nh, uint16_t offset_bytes, bool more, uint32_t ident)
{
    const uint16_t om = uint16_t(offset_bytes | (more ? 1 : 0));
    return {nh, 0, uint8_t(om >> 8), uint8_t(om), uint8_t(ident >> 24), uint8_t(ident >> 16), uint8_t(ident >> 8),
            uint8_t(ident)};
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (const auto &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

struct sent_packet {
    bytes data;
    vesk_addr_t next_hop;
    bool v6;
};

// One interface whose output hooks record the packets they are given.
class StackTest : public ::testing::Test {
protected:
    static inline std::vector<sent_packet> *sink = nullptr;
    static inline uint16_t init_mtu = 1500;
    static inline uint8_t init_flags = 0;

    static int out4(netif *, pktbuf *p, const vesk_addr_t *dst)
    {
        sink->push_back({flat(p), *dst, false});
        return 0;
    }
    static int out6(netif *, pktbuf *p, const vesk_addr_t *dst)
    {
        sink->push_back({flat(p), *dst, true});
        return 0;
    }
    static int init(netif *n)
    {
        n->name[0] = 't';
        n->name[1] = 'n';
        n->output_ip4 = out4;
        n->output_ip6 = out6;
        n->mtu = init_mtu;
        n->flags |= init_flags;
        return 0;
    }

    void SetUp() override
    {
        init_once();
        sink = &sent;
        memset(&nif, 0, sizeof nif);
    }

    void TearDown() override
    {
        // Drop whatever reassembly still holds, then check nothing leaked.
        for (int i = 0; i < 70; ++i) ip_reass_timer_tick();
        nd_reset();
        vesk_tcp_set_hooks(nullptr);
        if (attached) netif_remove(&nif);
        sent.clear();
        expect_pools_full();
    }

    // attach: the interface with the given IPv4 address and flags, up, link up and default.
    void attach(const vesk_addr_t &ip, const vesk_addr_t &mask, uint8_t flags, uint16_t mtu = 1500)
    {
        init_mtu = mtu;
        init_flags = flags;
        const vesk_addr_t gw = a4(0, 0, 0, 0);
        ASSERT_EQ(&nif, netif_add(&nif, &ip, &mask, &gw, nullptr, init, ip_input));
        netif_set_up(&nif);
        netif_set_link_up(&nif);
        netif_set_default(&nif);
        attached = true;
    }

    // add_ip6: a preferred IPv6 address on the interface.
    void add_ip6(const vesk_addr_t &a)
    {
        uint8_t slot = 255;
        ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&nif, &a, &slot));
        netif_ip6_slot_set_state(&nif, slot, VESK_IP6_PREFERRED);
    }

    void feed(const bytes &pkt) { ASSERT_EQ(0, ip_input(heap_packet(pkt), &nif)); }

    // feed_split: the packet as a chain of buffers cut at the given offsets.
    void feed_split(const bytes &pkt, std::initializer_list<size_t> cuts)
    {
        size_t from = 0;
        pktbuf *head = nullptr;
        auto piece = [&](size_t to) {
            pktbuf *q = heap_packet(bytes(pkt.begin() + long(from), pkt.begin() + long(to)));
            if (head == nullptr) {
                head = q;
            } else {
                pktbuf_append(head, q);
            }
            from = to;
        };
        for (size_t c : cuts) piece(c);
        piece(pkt.size());
        ASSERT_EQ(0, ip_input(head, &nif));
    }

    // Segments that reached the TCP layer: the bytes from the TCP header on, and ip_current then.
    struct tcp_seen {
        bytes segment;
        ip_current_t cur;
        bytes header; // the IP header (with extension headers) ip_current pointed at
    };
    static inline std::vector<tcp_seen> *tcp_sink = nullptr;
    static void tcp_record(pktbuf *p, netif *)
    {
        const uint8_t *h = ip_current.ip6_hdr != nullptr ? ip_current.ip6_hdr : ip_current.ip4_hdr;
        tcp_sink->push_back({flat(p), ip_current, bytes(h, h + ip_current.hdr_len)});
        pktbuf_free(p);
    }
    void capture_tcp()
    {
        tcp_sink = &tcp;
        static const vesk_tcp_hooks_t hooks{tcp_record, nullptr, nullptr};
        vesk_tcp_set_hooks(&hooks);
    }
    std::vector<tcp_seen> tcp;

    netif nif{};
    bool attached = false;
    std::vector<sent_packet> sent;
};

} // namespace vesk_test
