// Flow keys of inner packets: which packets give a key, where the ports are found, and that the
// hash depends on the table's seed.
#include "tunnel/flow_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/tunnel/ip_packets.h"

namespace {

using halyx::test::Ip4;
using halyx::test::Ip6;

// Only unfragmented TCP and UDP packets with a complete transport header give a key. The cut rows
// stop one byte short: 27 is 20 + 8 - 1 for UDP, 39 is 20 + 20 - 1 for TCP.
TEST(FlowKey, WhichPacketsGiveAKey)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        bool usable;
        // Expected header offset. For IPv4 it includes options (20 + 8 = 28), but for IPv6 it
        // stays at 40 even when extension headers follow, so it is not the position of the ports
        // there.
        size_t l3;
    };
    // Fragments are refused even when they are the first one and carry ports: later fragments have
    // none, so one datagram would otherwise split between keyed and unkeyed packets. The IPv6
    // header walk is bounded, with 15 extension headers accepted and 16 refused.
    const std::vector<Case> cases = {
        {"IPv4 UDP", Ip4{.proto = 17}.build(), true, 20},
        {"IPv4 TCP", Ip4{.proto = 6}.build(), true, 20},
        {"IPv4 with options", Ip4{.proto = 17, .options = 8}.build(), true, 28},
        {"IPv4 ICMP", Ip4{.proto = 1}.build(), false, 0},
        {"IPv4 first fragment", Ip4{.proto = 17, .frag = 0x2000}.build(), false, 0},
        {"IPv4 later fragment", Ip4{.proto = 17, .frag = 100}.build(), false, 0},
        {"IPv4 UDP header cut", Ip4{.proto = 17, .truncate = 27}.build(), false, 0},
        {"IPv4 TCP header cut", Ip4{.proto = 6, .truncate = 39}.build(), false, 0},
        {"IPv4 header length beyond the packet", Ip4{.proto = 17, .options = 40, .truncate = 50}.build(), false, 0},
        {"IPv6 UDP", Ip6{.next = 17}.build(), true, 40},
        {"IPv6 behind hop-by-hop, routing, options", Ip6{.next = 6, .ext_types = {0, 43, 60}}.build(), true, 40},
        {"IPv6 behind 15 headers", Ip6{.next = 17, .ext_types = std::vector<uint8_t>(15, 60)}.build(), true, 40},
        {"IPv6 behind 16 headers", Ip6{.next = 17, .ext_types = std::vector<uint8_t>(16, 60)}.build(), false, 0},
        {"IPv6 fragment header", Ip6{.next = 17, .ext_types = {44}}.build(), false, 0},
        {"IPv6 extension cut", Ip6{.next = 17, .ext_types = {0}, .truncate = 47}.build(), false, 0},
        {"IPv6 ICMPv6", Ip6{.next = 58}.build(), false, 0},
        {"IPv6 39 bytes", Ip6{.next = 17, .truncate = 39}.build(), false, 0},
        {"not IP", std::vector<uint8_t>(40, 0x11), false, 0},
    };
    for (const Case &c : cases) {
        flow_key_t k;
        // Filled with a nonzero pattern so that a parser which fails without touching the key is
        // caught.
        memset(&k, 0xee, sizeof(k));
        size_t l3 = 0;
        EXPECT_EQ(c.usable ? 0 : -1, flow_key_parse(c.pkt.data(), c.pkt.size(), &k, &l3)) << c.what;
        if (c.usable) {
            EXPECT_EQ(c.l3, l3) << c.what;
        } else {
            // A failed parse must leave an all-zero key, never a half-filled one.
            flow_key_t zero{};
            EXPECT_TRUE(flow_key_equal(zero, k)) << c.what;
        }
    }
}

TEST(FlowKey, Fields)
{
    flow_key_t k;
    // Four option bytes move the ports from byte 20 to byte 24, so a parser assuming a 20-byte
    // header would read the wrong ones. The offset output is optional and is passed as null.
    ASSERT_EQ(0, flow_key_parse(Ip4{.src = "192.0.2.1", .dst = "198.51.100.2", .proto = 17, .sport = 443, .dport = 51000,
                                    .options = 4}
                                    .build()
                                    .data(),
                                36, &k, nullptr));
    EXPECT_EQ(4, k.ip_version);
    EXPECT_EQ(17, k.proto);
    EXPECT_EQ(443, k.sport);
    EXPECT_EQ(51000, k.dport);
    // IPv4 addresses fill the first four of 16 bytes. Comparing all 16 checks that the rest is
    // zero, which keys need in order to compare equal.
    uint8_t src[16] = {192, 0, 2, 1}, dst[16] = {198, 51, 100, 2};
    EXPECT_EQ(0, memcmp(src, k.src, 16));
    EXPECT_EQ(0, memcmp(dst, k.dst, 16));

    auto p6 = Ip6{.src = "2001:db8::1", .dst = "2001:db8::2", .next = 6, .sport = 1, .dport = 2, .ext_types = {0}}.build();
    // Reuses the key that held the IPv4 flow, so each field checked below has to be overwritten.
    ASSERT_EQ(0, flow_key_parse(p6.data(), p6.size(), &k, nullptr));
    EXPECT_EQ(6, k.ip_version);
    EXPECT_EQ(6, k.proto);
    EXPECT_EQ(1, k.sport);
    EXPECT_EQ(2, k.dport);
    uint8_t a6[16];
    inet_pton(AF_INET6, "2001:db8::2", a6);
    EXPECT_EQ(0, memcmp(a6, k.dst, 16));
}

// The two packets differ only in source port. The same key and seed must repeat their hash; the
// inequalities hold for these fixed inputs and are no promise that hashes never collide.
TEST(FlowKey, HashDependsOnKeyAndSeed)
{
    flow_key_t a, b;
    auto pa = Ip4{.proto = 17, .sport = 1}.build();
    auto pb = Ip4{.proto = 17, .sport = 2}.build();
    ASSERT_EQ(0, flow_key_parse(pa.data(), pa.size(), &a, nullptr));
    ASSERT_EQ(0, flow_key_parse(pb.data(), pb.size(), &b, nullptr));
    EXPECT_EQ(flow_key_hash(a, 1), flow_key_hash(a, 1));
    EXPECT_NE(flow_key_hash(a, 1), flow_key_hash(b, 1));
    EXPECT_NE(flow_key_hash(a, 1), flow_key_hash(a, 2));
}

}  // namespace
