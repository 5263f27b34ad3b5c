/*
 * Feeds hand-built IPv4 packets into the input path and sends buffers through the output path,
 * then checks what came out. The fixture records segments handed to TCP in `tcp` once
 * capture_tcp() has run, and packets leaving the interface in `sent`. A test has to attach() an
 * interface before it feeds or sends anything. Buffers made for output stay with the test, which
 * frees them after the last send.
 */
#include "tcplane/stack/ip4.h"

#include <gtest/gtest.h>

#include "tcplane/stack/icmp.h"
#include "tests/tcplane/stack/ip_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::be16;
using vesk_test::bytes;
using vesk_test::ip4_packet;
using vesk_test::pattern;

using namespace vesk_test::ip4_addrs;

class Ip4Input : public vesk_test::StackTest {};

TEST_F(Ip4Input, AcceptAndDropRules)
{
    const bytes tcp_seg = pattern(24, 1);
    const bytes echo = vesk_test::icmp4_echo(1, 1, pattern(8));
    struct Case {
        const char *name;
        uint8_t flags;
        bytes pkt;
        size_t to_tcp;   // segments handed to TCP
        size_t replies;  // packets sent back
    };
    bytes trailing = ip4_packet(kPeer, a4(203, 0, 113, 5), 6, tcp_seg);
    // The header still gives a total length of 20 + 24 = 44 bytes while the buffer holds 47, so
    // comparing the segment with tcp_seg later shows whether the three extra bytes were cut.
    trailing.insert(trailing.end(), {0xde, 0xad, 0xbe});
    bytes bad_sum = ip4_packet(kPeer, a4(203, 0, 113, 5), 6, tcp_seg);
    bad_sum[10] ^= 1;
    bytes version5 = ip4_packet(kPeer, kOwn, 6, tcp_seg);
    version5[0] = 0x55;
    bytes ihl4 = ip4_packet(kPeer, kOwn, 6, tcp_seg);
    // Four words make a header of 16 bytes. The checksum is recomputed after the edit so that a
    // stale sum is not what gets the packet dropped.
    ihl4[0] = 0x44;
    vesk_test::fix_ip4_checksum(ihl4);
    bytes long_total = ip4_packet(kPeer, kOwn, 6, tcp_seg);
    long_total[3] += 1;
    vesk_test::fix_ip4_checksum(long_total);
    const Case cases[] = {
        {"tcp to any address on accept-any", VESK_IF_ACCEPT_ANY, ip4_packet(kPeer, a4(203, 0, 113, 5), 6, tcp_seg), 1,
         0},
        {"tcp to any address without the flag", 0, ip4_packet(kPeer, a4(203, 0, 113, 5), 6, tcp_seg), 0, 0},
        {"tcp to the own address without the flag", 0, ip4_packet(kPeer, kOwn, 6, tcp_seg), 1, 0},
        {"trailing bytes are trimmed", VESK_IF_ACCEPT_ANY, trailing, 1, 0},
        {"bad header checksum", VESK_IF_ACCEPT_ANY, bad_sum, 0, 0},
        {"version 5", VESK_IF_ACCEPT_ANY, version5, 0, 0},
        {"header length below 20", VESK_IF_ACCEPT_ANY, ihl4, 0, 0},
        {"total length past the data", VESK_IF_ACCEPT_ANY, long_total, 0, 0},
        {"from the limited broadcast", VESK_IF_ACCEPT_ANY, ip4_packet(a4(255, 255, 255, 255), kOwn, 6, tcp_seg), 0, 0},
        {"from a multicast source", VESK_IF_ACCEPT_ANY, ip4_packet(a4(224, 0, 0, 9), kOwn, 6, tcp_seg), 0, 0},
        {"echo to any address", VESK_IF_ACCEPT_ANY, ip4_packet(kPeer, a4(203, 0, 113, 5), 1, echo), 0, 0},
        {"echo to the own address", VESK_IF_ACCEPT_ANY, ip4_packet(kPeer, kOwn, 1, echo), 0, 1},
        {"udp to any address: protocol unreachable", VESK_IF_ACCEPT_ANY,
         ip4_packet(kPeer, a4(203, 0, 113, 5), 17, pattern(30)), 0, 1},
        {"udp to the limited broadcast: no answer", VESK_IF_ACCEPT_ANY,
         ip4_packet(kPeer, a4(255, 255, 255, 255), 17, pattern(30)), 0, 0},
        {"udp to multicast: no answer", VESK_IF_ACCEPT_ANY, ip4_packet(kPeer, a4(224, 0, 0, 1), 17, pattern(30)), 0, 0},
        {"unknown protocol to the own address", 0, ip4_packet(kPeer, kOwn, 99, pattern(3)), 0, 1},
        {"tcp to loopback", VESK_IF_ACCEPT_ANY, ip4_packet(kPeer, a4(127, 0, 0, 1), 6, tcp_seg), 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        attach(kOwn, kHost32, c.flags);
        capture_tcp();
        feed(c.pkt);
        EXPECT_EQ(c.to_tcp, tcp.size());
        EXPECT_EQ(c.replies, sent.size());
        if (c.to_tcp == 1) {
            // cur is read after feed() has returned, when ip_current is already cleared, so it has
            // to be the state recorded at the moment of hand-over.
            EXPECT_EQ(tcp_seg, tcp[0].segment);
            EXPECT_EQ(20, tcp[0].cur.hdr_len);
            EXPECT_EQ(&nif, tcp[0].cur.accept_if);
            EXPECT_EQ(vesk_addr4_u32(kPeer), vesk_addr4_u32(tcp[0].cur.src));
        }
        EXPECT_EQ(nullptr, ip_current.ip4_hdr); // cleared after input
        // Each case needs an interface with its own flags, hence the teardown by hand. GoogleTest
        // calls TearDown() once more when the test ends, so it must bear a second run. The next
        // count also needs `sent` to be empty, which is left to TearDown() or attach().
        TearDown();
        tcp.clear();
        attached = false;
    }
}

TEST_F(Ip4Input, ProtocolUnreachableQuotesHeaderAndEightBytes)
{
    attach(kOwn, kHost32, VESK_IF_ACCEPT_ANY);
    for (size_t payload : {0u, 1480u}) {
        const bytes udp = ip4_packet(kPeer, a4(198, 51, 100, 1), 17, pattern(payload, 5));
        feed(udp);
        ASSERT_EQ(1u, sent.size());
        const bytes &r = sent[0].data;
        // Without payload the datagram is 20 bytes and is quoted whole, giving a reply of 20 + 8 +
        // 20 = 48 bytes; with 1480 bytes of payload the quote is cut to 28, giving 56.
        const size_t quoted = std::min<size_t>(udp.size(), 28);
        ASSERT_EQ(20 + 8 + quoted, r.size());
        EXPECT_EQ(0, cksum_buf(r.data(), 20));
        EXPECT_EQ(1, r[9]);
        EXPECT_EQ(255, r[8]);
        EXPECT_EQ(vesk_addr4_u32(kOwn), vesk_test::be32(r, 12));
        EXPECT_EQ(vesk_addr4_u32(kPeer), vesk_test::be32(r, 16));
        EXPECT_EQ(3, r[20]);
        EXPECT_EQ(ICMP_DU_PROTO, r[21]);
        EXPECT_EQ(0, cksum_buf(r.data() + 20, r.size() - 20));
        EXPECT_EQ(bytes(udp.begin(), udp.begin() + long(quoted)), bytes(r.begin() + 28, r.end()));
        sent.clear();
    }
}

TEST_F(Ip4Input, OptionsAreAcceptedAndHeaderLengthKept)
{
    attach(kOwn, kHost32, VESK_IF_ACCEPT_ANY);
    capture_tcp();
    const bytes seg = pattern(20, 9);
    feed(ip4_packet(kPeer, kOwn, 6, seg, 7, 0, {0x94, 0x04, 0x00, 0x00})); // router alert
    ASSERT_EQ(1u, tcp.size());
    EXPECT_EQ(seg, tcp[0].segment);
    EXPECT_EQ(24, tcp[0].cur.hdr_len);
    // A header that does not fit its first buffer is dropped.
    feed_split(ip4_packet(kPeer, kOwn, 6, seg), {12});
    EXPECT_EQ(1u, tcp.size());
    // A packet whose payload is chained behind the header is fine.
    feed_split(ip4_packet(kPeer, kOwn, 6, seg), {20, 25});
    ASSERT_EQ(2u, tcp.size());
    EXPECT_EQ(seg, tcp[1].segment);
}

TEST_F(Ip4Input, UnattachedTcpIsDroppedAndCounted)
{
    attach(kOwn, kHost32, VESK_IF_ACCEPT_ANY);
    // Without capture_tcp() there is no receiver for the segment. The counter may already be above
    // zero, so only its change is compared.
    const uint64_t before = vesk_tcp_unattached_drops();
    feed(ip4_packet(kPeer, a4(8, 8, 8, 8), 6, pattern(20)));
    EXPECT_EQ(before + 1, vesk_tcp_unattached_drops());
}

class Ip4Output : public vesk_test::StackTest {};

TEST_F(Ip4Output, HeaderBuiltAndPacketReturnedAsItCame)
{
    attach(kOwn, kHost32, VESK_IF_ACCEPT_ANY);
    pktbuf *p = vesk_test::heap_packet(pattern(100), PKTBUF_ROOM_IP);
    uint8_t *before = p->payload;
    const vesk_addr_t dst = a4(192, 0, 2, 9);
    ASSERT_EQ(VESK_OK, ip4_output_netif(p, nullptr, &dst, 33, 0x10, 6, &nif));
    // Sends the same buffer a second time. Each send puts 20 header bytes in front and has to take
    // them off again; left in place, they would make total_len 120 or more instead of 100.
    ASSERT_EQ(VESK_OK, ip4_output_netif(p, nullptr, &dst, 33, 0x10, 6, &nif));
    EXPECT_EQ(before, p->payload);
    EXPECT_EQ(100, p->total_len);
    ASSERT_EQ(2u, sent.size());
    const bytes &h = sent[0].data;
    ASSERT_EQ(120u, h.size());
    EXPECT_EQ(0x45, h[0]);
    EXPECT_EQ(0x10, h[1]);
    EXPECT_EQ(120, be16(h, 2));
    EXPECT_EQ(0, be16(h, 6)); // never DF
    EXPECT_EQ(33, h[8]);
    EXPECT_EQ(6, h[9]);
    EXPECT_EQ(0, cksum_buf(h.data(), 20));
    EXPECT_EQ(vesk_addr4_u32(kOwn), vesk_test::be32(h, 12));
    EXPECT_EQ(vesk_addr4_u32(dst), vesk_addr4_u32(sent[0].next_hop));
    // The cast lets the comparison hold when the 16-bit identification wraps from 65535 to 0.
    EXPECT_EQ(uint16_t(be16(h, 4) + 1), be16(sent[1].data, 4)); // identification counts up
    EXPECT_EQ(pattern(100), bytes(h.begin() + 20, h.end()));
    pktbuf_free(p);
}

TEST_F(Ip4Output, Errors)
{
    attach(kOwn, kHost32, VESK_IF_ACCEPT_ANY);
    const vesk_addr_t dst = a4(192, 0, 2, 9);
    pktbuf *no_room = vesk_test::heap_packet(pattern(10));
    EXPECT_EQ(VESK_ERR_BUF, ip4_output_netif(no_room, nullptr, &dst, 64, 0, 6, &nif));
    EXPECT_EQ(VESK_ERR_BUF, ip4_output_netif(no_room, nullptr, nullptr, 64, 0, 6, &nif)); // below 20 bytes
    pktbuf_free(no_room);
    const vesk_addr_t lo = a4(127, 0, 0, 1);
    pktbuf *p = vesk_test::heap_packet(pattern(10), PKTBUF_ROOM_IP);
    // ip4_output() picks the interface itself and finds none for loopback. A failed send leaves
    // the buffer with the caller, so p serves all three calls and is freed once.
    EXPECT_EQ(VESK_ERR_ROUTE, ip4_output(p, nullptr, &lo, 64, 0, 6));
    EXPECT_EQ(VESK_OK, ip4_output(p, nullptr, &dst, 64, 0, 6));
    netif_set_down(&nif);
    EXPECT_EQ(VESK_ERR_ROUTE, ip4_output(p, nullptr, &dst, 64, 0, 6));
    pktbuf_free(p);
}

TEST_F(Ip4Output, RoutingAndBroadcast)
{
    attach(a4(10, 1, 0, 1), a4(255, 255, 0, 0), VESK_IF_BROADCAST);
    const vesk_addr_t in = a4(10, 1, 9, 9), out = a4(8, 8, 8, 8), lo = a4(127, 1, 1, 1);
    EXPECT_EQ(&nif, ip4_route(&in));
    EXPECT_EQ(&nif, ip4_route(&out)); // the default
    EXPECT_EQ(nullptr, ip4_route(&lo));
    netif_set_default(nullptr);
    EXPECT_EQ(nullptr, ip4_route(&out));
    const struct {
        vesk_addr_t a;
        int want;
    } cases[] = {
        {a4(10, 1, 255, 255), 1}, {a4(0, 0, 0, 0), 1},  {a4(255, 255, 255, 255), 1},
        {a4(10, 1, 0, 1), 0},     {a4(10, 2, 255, 255), 0}, {a4(10, 1, 255, 254), 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, ip4_is_broadcast_for(&c.a, &nif)) << vesk_addr4_u32(c.a);
    // Without the flag, even the subnet's all-ones host address is an ordinary address.
    nif.flags &= uint8_t(~VESK_IF_BROADCAST);
    const vesk_addr_t b = a4(10, 1, 255, 255);
    EXPECT_EQ(0, ip4_is_broadcast_for(&b, &nif));
}

} // namespace
