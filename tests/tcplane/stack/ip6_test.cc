/*
 * Checks which IPv6 packets reach TCP, which draw an ICMPv6 error, and how outgoing packets get
 * their header, source address and interface. Input tests run on an interface the fixture has
 * already set up: they feed a packet, then read the segments in `tcp` and the replies in `sent`.
 * Output tests attach their own interface and start without an IPv6 address, because the choice of
 * source and route depends on which addresses are added and in what state.
 */
#include "tcplane/stack/ip6.h"

#include <gtest/gtest.h>

#include "tcplane/stack/icmp.h"
#include "tests/tcplane/stack/ip_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;
using vesk_test::be16;
using vesk_test::be32;
using vesk_test::bytes;
using vesk_test::cat;
using vesk_test::ext_header;
using vesk_test::frag_header;
using vesk_test::ip6_packet;
using vesk_test::opts_header;
using vesk_test::pattern;

using namespace vesk_test::ip6_addrs;
const vesk_addr_t kFar = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x99});

class Ip6Input : public vesk_test::Ip6StackTest {
protected:
    void SetUp() override
    {
        Ip6StackTest::SetUp();
        capture_tcp();
    }
};

TEST_F(Ip6Input, AcceptExtensionHeadersAndParameterProblems)
{
    const bytes seg = pattern(20, 3);
    struct Case {
        const char *name;
        bytes pkt;
        int to_tcp;          // 1: TCP got `seg`
        int pp_code;         // -1: nothing sent; else a Parameter Problem with this code
        // Offset of the faulty field from the start of the IPv6 header. An option that comes first
        // in the first extension header gives 40 + 2 = 42, as two bytes for next header and length
        // precede it.
        uint32_t pp_pointer;
        uint16_t hdr_len;    // header length TCP saw
    };
    bytes long_plen = ip6_packet(kPeer, kOwn, 6, seg);
    long_plen[5] += 1;
    bytes trailing = ip6_packet(kPeer, kOwn, 6, seg);
    trailing.insert(trailing.end(), 7, 0xee);
    // The top two bits of an option type rule how a node treats an option it does not know: 00
    // skips it, 01 drops the packet, 10 drops and answers, 11 does so unless the destination is
    // multicast.
    const bytes opt_skip = {0x1e, 2, 0, 0};   // action 00
    const bytes opt_silent = {0x5e, 2, 0, 0}; // action 01
    const bytes opt_pp = {0x80, 2, 0, 0};     // action 10
    const bytes opt_pp_uc = {0xc0, 2, 0, 0};  // action 11
    // Type 0xc2 starts with bits 11, so it would draw an error if it were not recognised. These 11
    // bytes and the two leading header bytes make 13, padded to 16, hence the header length of 40
    // + 16 = 56.
    const bytes known = {0x05, 2, 0, 0, 0xc2, 4, 0, 0, 0, 0, 0}; // router alert, jumbo
    // Among the pointers, 6 is the fixed header's next header field, 4 its payload length, 40 the
    // next header field of the first extension header, 41 that header's length, and 42 a routing
    // type or first option. Two one-byte pads move the option to 44. Home address (0xc9) is
    // accepted in destination options but not in hop-by-hop; its 2 + 2 + 16 bytes pad to 24 and
    // give 64. TCP behind a hop-by-hop header to a foreign address is neither delivered nor
    // answered.
    const Case cases[] = {
        {"tcp to any address on accept-any", ip6_packet(kPeer, kFar, 6, seg), 1, -1, 0, 40},
        {"tcp behind hop-by-hop to any address", ip6_packet(kPeer, kFar, 0, cat({opts_header(6, {}), seg})), 0, -1, 0,
         0},
        {"tcp behind hop-by-hop to the own address", ip6_packet(kPeer, kOwn, 0, cat({opts_header(6, known), seg})), 1,
         -1, 0, 56},
        {"to an IPv4-mapped address", ip6_packet(kPeer, a6({}, {0, 0xffff, 0xc000, 0x0201}), 6, seg), 0, -1, 0, 0},
        {"from a multicast source", ip6_packet(kAllNodes, kOwn, 6, seg), 0, -1, 0, 0},
        {"from :: to unicast", ip6_packet(a6({}), kOwn, 6, seg), 0, -1, 0, 0},
        {"payload length past the data", long_plen, 0, -1, 0, 0},
        {"trailing bytes trimmed", trailing, 1, -1, 0, 40},
        {"udp by the flag: unrecognised next header", ip6_packet(kPeer, kFar, 17, pattern(12)), 0, 1, 6, 0},
        {"unknown next header after destination options",
         ip6_packet(kPeer, kOwn, 60, cat({opts_header(253, {}), pattern(8)})), 0, 1, 40, 0},
        {"destination option 00 skipped", ip6_packet(kPeer, kOwn, 60, cat({opts_header(6, opt_skip), seg})), 1, -1, 0,
         48},
        {"destination option 01 dropped silently", ip6_packet(kPeer, kOwn, 60, cat({opts_header(6, opt_silent), seg})),
         0, -1, 0, 0},
        {"destination option 10 answered", ip6_packet(kPeer, kOwn, 60, cat({opts_header(6, opt_pp), seg})), 0, 2, 42,
         0},
        {"destination option 11 answered to unicast",
         ip6_packet(kPeer, kOwn, 60, cat({opts_header(6, cat({{0, 0}, opt_pp_uc})), seg})), 0, 2, 44, 0},
        {"home address skipped in destination options",
         ip6_packet(kPeer, kOwn, 60, cat({opts_header(6, cat({{0xc9, 16}, bytes(16, 0)})), seg})), 1, -1, 0, 64},
        {"home address unknown in hop-by-hop",
         ip6_packet(kPeer, kOwn, 0, cat({opts_header(6, cat({{0xc9, 16}, bytes(16, 0)})), seg})), 0, 2, 42, 0},
        {"routing, segments left 0, type 0: skipped", ip6_packet(kPeer, kOwn, 43, cat({ext_header(6, {0, 0}), seg})), 1,
         -1, 0, 48},
        {"routing, segments left 1, type 0", ip6_packet(kPeer, kOwn, 43, cat({ext_header(6, {0, 1}), seg})), 0, 0, 42,
         0},
        {"routing, segments left 1, odd length",
         ip6_packet(kPeer, kOwn, 43, cat({ext_header(6, cat({{2, 1}, bytes(10, 0)})), seg})), 0, 0, 41, 0},
        {"routing type 2 with segments left: skipped",
         ip6_packet(kPeer, kOwn, 43, cat({ext_header(6, cat({{2, 1}, bytes(18, 0)})), seg})), 1, -1, 0, 64},
        {"hop-by-hop after destination options",
         ip6_packet(kPeer, kOwn, 60, cat({opts_header(0, {}), opts_header(6, {}), seg})), 0, 1, 40, 0},
        {"no next header", ip6_packet(kPeer, kOwn, 59, pattern(8)), 0, -1, 0, 0},
        {"atomic fragment", ip6_packet(kPeer, kOwn, 44, cat({frag_header(6, 0, false, 77), seg})), 1, -1, 0, 48},
        {"fragment of a length not a multiple of 8",
         ip6_packet(kPeer, kOwn, 44, cat({frag_header(6, 0, true, 78), pattern(13)})), 0, 0, 4, 0},
        {"truncated options header", ip6_packet(kPeer, kOwn, 60, bytes{6, 1, 0, 0, 0, 0, 0, 0}), 0, -1, 0, 0},
        {"option running past its header", ip6_packet(kPeer, kOwn, 60, cat({bytes{6, 0, 1, 9, 0, 0, 0, 0}, seg})), 0,
         -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.pkt);
        ASSERT_EQ(size_t(c.to_tcp), tcp.size());
        if (c.to_tcp == 1) {
            EXPECT_EQ(seg, tcp[0].segment);
            EXPECT_EQ(c.hdr_len, tcp[0].cur.hdr_len);
            EXPECT_NE(nullptr, tcp[0].cur.ip6_hdr);
            EXPECT_EQ(nullptr, tcp[0].cur.ip4_hdr);
        }
        if (c.pp_code < 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(1u, sent.size());
            const bytes &m = sent[0].data;
            // Forty bytes of IPv6 header and eight of ICMPv6 header come before the quote; the
            // pointer fills the last four of them, at 44.
            ASSERT_GE(m.size(), 48u);
            EXPECT_EQ(6, m[0] >> 4);
            EXPECT_EQ(58, m[6]);
            EXPECT_EQ(255, m[7]);
            EXPECT_EQ(bytes(kOwn.addr, kOwn.addr + 16), bytes(m.begin() + 8, m.begin() + 24));
            EXPECT_EQ(bytes(kPeer.addr, kPeer.addr + 16), bytes(m.begin() + 24, m.begin() + 40));
            EXPECT_EQ(ICMP6_PARAM_PROBLEM, m[40]);
            EXPECT_EQ(c.pp_code, m[41]);
            EXPECT_EQ(c.pp_pointer, be32(m, 44));
            // The quote is the offending packet from its fixed header on.
            EXPECT_EQ(c.pkt, bytes(m.begin() + 48, m.end()));
            // The checksum also covers both addresses, the length and protocol 58, so the ICMPv6
            // part is copied out and summed with the pseudo-header; zero means it is right.
            pktbuf *b = vesk_test::heap_packet(bytes(m.begin() + 40, m.end()));
            EXPECT_EQ(0, cksum_pseudo_ip6(b, 58, b->total_len, &kOwn, &kPeer));
            pktbuf_free(b);
        }
        tcp.clear();
        sent.clear();
    }
}

TEST_F(Ip6Input, ErrorsNeedAnOwnAddress)
{
    // Invalidating slot 1 leaves no address to send from, so a packet that would otherwise draw a
    // Parameter Problem gets no reply.
    netif_ip6_slot_set_state(&nif, 1, VESK_IP6_INVALID);
    feed(ip6_packet(kPeer, kFar, 17, pattern(12)));
    EXPECT_TRUE(sent.empty());
}

TEST_F(Ip6Input, ErrorQuoteIsBoundedBy1232Bytes)
{
    feed(ip6_packet(kPeer, kFar, 17, pattern(1400)));
    ASSERT_EQ(1u, sent.size());
    // The offending packet is 1440 bytes long, but 40 + 8 + 1232 = 1280, the minimum IPv6 MTU.
    EXPECT_EQ(1280u, sent[0].data.size());
}

TEST_F(Ip6Input, MulticastAcceptance)
{
    // All-nodes and a matching solicited-node group reach ICMPv6; other groups are dropped.
    bytes echo = vesk_test::icmp6_echo(1, 1, {}, kPeer, kAllNodes);
    feed(ip6_packet(kPeer, kAllNodes, 58, echo));
    EXPECT_TRUE(sent.empty()); // echo to multicast is not answered, but also not a parameter problem
    feed(ip6_packet(kPeer, a6({0xff02}, {0x42}), 17, pattern(8)));
    // ff02::1:ff00:2 is the solicited-node group for addresses whose low 24 bits are 0x000002.
    feed(ip6_packet(kPeer, a6({0xff02}, {1, 0xff00, 0x0002}), 17, pattern(8)));
    EXPECT_TRUE(sent.empty()); // accepted for the solicited node, but multicast gets no error
    // Accept-any does not reach multicast: TCP to ff05::2 is not handed up.
    feed(ip6_packet(kPeer, a6({0xff05}, {2}), 6, pattern(20)));
    EXPECT_TRUE(tcp.empty());
}

class Ip6Output : public vesk_test::StackTest {};

TEST_F(Ip6Output, HeaderZonesAndSourceChoice)
{
    attach(a4(169, 254, 0, 1), a4(255, 255, 255, 255), VESK_IF_ACCEPT_ANY, 1500);
    pktbuf *p = vesk_test::heap_packet(pattern(60), PKTBUF_ROOM_IP);
    uint8_t *before = p->payload;
    // No address: a source of :: cannot be chosen, a NULL source goes out as ::.
    const vesk_addr_t zero = a6({});
    EXPECT_EQ(VESK_ERR_ROUTE, ip6_output_netif(p, &zero, &kPeer, 64, 0, 6, &nif));
    ASSERT_EQ(VESK_OK, ip6_output_netif(p, nullptr, &kPeer, 64, 0xb8, 6, &nif));
    ASSERT_EQ(1u, sent.size());
    const bytes &h = sent[0].data;
    // Traffic class 0xb8 straddles two bytes: its high half b follows version 6 in the first, and
    // its low half 8 opens the second.
    EXPECT_EQ(0x6b, h[0]);
    EXPECT_EQ(0x80, h[1]);
    EXPECT_EQ(60, be16(h, 4));
    EXPECT_EQ(6, h[6]);
    EXPECT_EQ(64, h[7]);
    EXPECT_EQ(bytes(16, 0), bytes(h.begin() + 8, h.begin() + 24));
    EXPECT_EQ(before, p->payload);

    // A link-local destination gets the interface's zone.
    const vesk_addr_t ll = a6({0xfe80}, {5});
    ASSERT_EQ(VESK_OK, ip6_output_netif(p, &kOwn, &ll, 1, 0, 58, &nif));
    EXPECT_EQ(netif_index(&nif), sent[1].next_hop.zone);

    // Source choice: the same /64 and preferred state win among equal scopes; scope matters first.
    const vesk_addr_t g_other = a6({0x2001, 0xdb9}, {7}), g_same = a6({0x2001, 0xdb8}, {7});
    const vesk_addr_t lla = a6({0xfe80}, {7});
    // g_other goes in first and takes slot 1, g_same slot 2, so g_same does not win by coming
    // first.
    add_ip6(g_other);
    add_ip6(g_same);
    EXPECT_TRUE(vesk_addr_bytes_eq(g_same, *ip6_pick_source(&nif, &kPeer)));
    EXPECT_TRUE(vesk_addr_bytes_eq(g_same, *ip6_pick_source(&nif, &g_same))); // the destination itself
    // With g_same out of the preferred state, g_other wins although it lies in another /64 than
    // the peer.
    netif_ip6_slot_set_state(&nif, 2, VESK_IP6_VALID); // valid, no longer preferred
    EXPECT_TRUE(vesk_addr_bytes_eq(g_other, *ip6_pick_source(&nif, &kPeer)));
    // With a link-local address on slot 0, link-local destinations take it.
    add_ip6(lla);
    const vesk_addr_t ll_dst = a6({0xfe80}, {9});
    EXPECT_TRUE(vesk_addr_bytes_eq(lla, *ip6_pick_source(&nif, &ll_dst)));
    EXPECT_FALSE(vesk_addr_bytes_eq(lla, *ip6_pick_source(&nif, &kPeer)));
    pktbuf_free(p);
}

TEST_F(Ip6Output, RoutingWithOneAndTwoInterfaces)
{
    attach(a4(169, 254, 0, 1), a4(255, 255, 255, 255), VESK_IF_ACCEPT_ANY);
    EXPECT_EQ(&nif, ip6_route(&kOwn, &kPeer));
    vesk_addr_t zoned = a6({0xfe80}, {1});
    // One past the interface's own index, so the zone names a different interface and even the
    // only one attached does not qualify.
    zoned.zone = uint8_t(netif_index(&nif) + 1);
    EXPECT_EQ(nullptr, ip6_route(&kOwn, &zoned));
    netif_set_link_down(&nif);
    EXPECT_EQ(nullptr, ip6_route(&kOwn, &kPeer));
    netif_set_link_up(&nif);

    // The stack refers to this local object once it is added, so it has to be removed before the
    // function returns.
    netif second{};
    ASSERT_EQ(&second, netif_add(&second, nullptr, nullptr, nullptr, nullptr, init, ip_input));
    netif_set_up(&second);
    netif_set_link_up(&second);
    uint8_t slot;
    const vesk_addr_t on_second = a6({0x2001, 0xdb8, 0, 5}, {1});
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&second, &on_second, &slot));
    netif_ip6_slot_set_state(&second, slot, VESK_IP6_PREFERRED);
    const vesk_addr_t dst5 = a6({0x2001, 0xdb8, 0, 5}, {9});
    EXPECT_EQ(&second, ip6_route(nullptr, &dst5)); // shares the /64
    // 2001:db8::99 differs from the second interface's prefix in the fourth group, so no /64
    // matches.
    EXPECT_EQ(&nif, ip6_route(nullptr, &kFar));     // the default
    // The zone now names the second interface, which outranks the default.
    zoned.zone = netif_index(&second);
    EXPECT_EQ(&second, ip6_route(nullptr, &zoned));
    netif_remove(&second);
}

} // namespace
