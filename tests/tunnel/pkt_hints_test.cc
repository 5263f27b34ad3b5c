// Flow hashes and DSCP values of inner packets: which packets belong to a flow, which must not
// be pinned, which are not IP at all, and where the hashed bytes are taken from.
#include "tunnel/pkt_hints.h"

#include <gtest/gtest.h>

#include <utility>

#include "tests/tunnel/ip_packets.h"

namespace {

using halyx::test::Ip4;
using halyx::test::Ip6;

// The length parameter is signed, hence the cast. Without a pin argument UDP packets stay
// unpinned.
uint32_t hash(const std::vector<uint8_t> &p, int pin = 0) { return flow_hash(p.data(), static_cast<long>(p.size()), pin); }

// The common starting packet: tests copy it and change what they are about. KnownValue depends on
// these exact addresses and ports.
Ip4 tcp4() { return Ip4{.src = "10.0.0.1", .dst = "10.0.0.2", .proto = 6, .sport = 12345, .dport = 80}; }

// A fixed number catches a change in the order or byte order of the hashed fields, which the equal
// and not-equal checks further down would let through.
TEST(FlowHash, KnownValue)
{
    // FNV-1a over 10.0.0.1, 10.0.0.2, protocol 6 and ports 12345 -> 80.
    EXPECT_EQ(0x44025f85u, hash(tcp4().build()));
}

TEST(FlowHash, ClassesOfPackets)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        int pin;
        // Cases marked as real only have to differ from both special values; the hash itself isn't
        // pinned down here.
        uint32_t want;   // kFlowHashNone, kFlowHashUnpinned, or 2 for "a real hash"
    };
    // Takes the edit as a lambda, so a case shows just the field in which it differs from the TCP
    // packet.
    auto v4 = [](auto f) { Ip4 p = tcp4(); f(p); return p.build(); };
    auto v6 = [](auto f) { Ip6 p{.next = 6}; f(p); return p.build(); };
    // Selects a branch below and is not compared with a hash. It must differ from both special
    // values, or their cases would take the wrong branch.
    constexpr uint32_t kReal = 2;
    // Ports need 4 bytes after the header, so the limits are 20 + 4 = 24 for IPv4 and 40 + 4 = 44
    // for IPv6. A packet with a whole header but no room for ports is unpinned; one shorter than
    // its header isn't treated as IP. The first byte 0x44 claims 4 words, or 16 bytes, which is
    // below the minimum of 20. With 20 bytes of options the header is 40 long, so a cut at 30
    // falls inside it.
    const std::vector<Case> cases = {
        {"IPv4 TCP", v4([](Ip4 &) {}), 0, kReal},
        {"IPv4 UDP unpinned", v4([](Ip4 &p) { p.proto = 17; }), 0, kFlowHashUnpinned},
        {"IPv4 UDP with pin", v4([](Ip4 &p) { p.proto = 17; }), 1, kReal},
        {"IPv4 ICMP even with pin", v4([](Ip4 &p) { p.proto = 1; }), 1, kFlowHashUnpinned},
        {"IPv4 20 bytes, no room for ports", v4([](Ip4 &p) { p.truncate = 20; }), 0, kFlowHashUnpinned},
        {"IPv4 23 bytes", v4([](Ip4 &p) { p.truncate = 23; }), 0, kFlowHashUnpinned},
        {"IPv4 24 bytes", v4([](Ip4 &p) { p.truncate = 24; }), 0, kReal},
        {"IPv4 19 bytes", v4([](Ip4 &p) { p.truncate = 19; }), 0, kFlowHashNone},
        {"IPv4 header length 16", [] { auto p = tcp4().build(); p[0] = 0x44; return p; }(), 0, kFlowHashNone},
        {"IPv4 shorter than its header", v4([](Ip4 &p) { p.options = 20; p.truncate = 30; }), 0, kFlowHashNone},
        {"IPv6 TCP", v6([](Ip6 &) {}), 0, kReal},
        {"IPv6 UDP unpinned", v6([](Ip6 &p) { p.next = 17; }), 0, kFlowHashUnpinned},
        {"IPv6 UDP with pin", v6([](Ip6 &p) { p.next = 17; }), 1, kReal},
        {"IPv6 behind an extension header", v6([](Ip6 &p) { p.ext_types = {0}; }), 1, kFlowHashUnpinned},
        {"IPv6 43 bytes", v6([](Ip6 &p) { p.truncate = 43; }), 0, kFlowHashUnpinned},
        {"IPv6 44 bytes", v6([](Ip6 &p) { p.truncate = 44; }), 0, kReal},
        {"IPv6 39 bytes", v6([](Ip6 &p) { p.truncate = 39; }), 0, kFlowHashNone},
        {"not IP", std::vector<uint8_t>(60, 0x50), 1, kFlowHashNone},
        {"empty", {}, 1, kFlowHashNone},
    };
    for (const Case &c : cases) {
        const uint32_t h = hash(c.pkt, c.pin);
        if (c.want == kReal) {
            EXPECT_NE(kFlowHashNone, h) << c.what;
            EXPECT_NE(kFlowHashUnpinned, h) << c.what;
        } else {
            EXPECT_EQ(c.want, h) << c.what;
        }
    }
    // The length is plausible, so the null pointer alone has to be caught.
    EXPECT_EQ(kFlowHashNone, flow_hash(nullptr, 40, 1));
}

TEST(FlowHash, WhatTheHashDependsOn)
{
    Ip4 fwd = tcp4();
    Ip4 rev = fwd;
    std::swap(rev.src, rev.dst);
    std::swap(rev.sport, rev.dport);
    EXPECT_NE(hash(fwd.build()), hash(rev.build())) << "the two directions are separate flows";

    Ip4 opts = fwd;
    opts.options = 4;   // header length 24: ports at 24..27
    EXPECT_EQ(hash(fwd.build()), hash(opts.build())) << "options are skipped, the ports are found";
    // Equal hashes above could also mean that the ports were left out; a changed port behind the
    // options rules that out.
    Ip4 other_port = opts;
    other_port.dport = 81;
    EXPECT_NE(hash(opts.build()), hash(other_port.build()));

    Ip4 first = fwd, later = fwd;
    // This one has offset 0 and still holds the ports, while the later fragment doesn't. The hash
    // must therefore leave the ports out for both, or the datagram would be split over two flows.
    first.frag = 0x2000;   // more fragments
    // The field counts units of 8 bytes: 185 * 8 = 1480.
    later.frag = 185;      // offset 1480
    EXPECT_EQ(hash(first.build()), hash(later.build())) << "fragments of one datagram go together";
    EXPECT_NE(hash(fwd.build()), hash(first.build()));
    Ip4 other_id = first;
    other_id.id = 0x4321;
    EXPECT_NE(hash(first.build()), hash(other_id.build()));

    // Hashed with pin 1 below: without it both UDP packets would give the same unpinned value and
    // the comparison would mean nothing.
    Ip6 a{.next = 17}, b{.next = 17};
    b.sport = 1;
    EXPECT_NE(hash(a.build(), 1), hash(b.build(), 1));
}

// The reply hash of a packet is the hash of its flow's packets going the other way, so a receiver
// can pin its answers; packets that have no flow hash have no reply hash either.
TEST(FlowHash, ReplyHashIsTheHashOfTheOtherDirection)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt, reverse;
        int pin;
    };
    // The edit is applied before the copy is made, so both directions share the protocol, options
    // and truncation and differ just in the swapped addresses and ports.
    auto v4 = [](auto f) {
        Ip4 p = tcp4();
        f(p);
        Ip4 r = p;
        std::swap(r.src, r.dst);
        std::swap(r.sport, r.dport);
        return std::pair{p.build(), r.build()};
    };
    auto v6 = [](auto f) {
        Ip6 p{.next = 6};
        // Two different ports, so that swapping them changes the packet.
        p.sport = 443;
        p.dport = 50000;
        f(p);
        Ip6 r = p;
        std::swap(r.src, r.dst);
        std::swap(r.sport, r.dport);
        return std::pair{p.build(), r.build()};
    };
    std::vector<Case> cases;
    auto add = [&](const char *what, std::pair<std::vector<uint8_t>, std::vector<uint8_t>> pr, int pin) {
        cases.push_back({what, std::move(pr.first), std::move(pr.second), pin});
    };
    add("IPv4 TCP", v4([](Ip4 &) {}), 0);
    add("IPv4 TCP with options", v4([](Ip4 &p) { p.options = 8; }), 0);
    add("IPv4 UDP with pin", v4([](Ip4 &p) { p.proto = 17; }), 1);
    add("IPv4 UDP without pin", v4([](Ip4 &p) { p.proto = 17; }), 0);
    add("IPv4 ICMP", v4([](Ip4 &p) { p.proto = 1; }), 1);
    add("IPv4 too short for ports", v4([](Ip4 &p) { p.truncate = 23; }), 0);
    add("IPv4 too short", v4([](Ip4 &p) { p.truncate = 19; }), 0);
    add("IPv6 TCP", v6([](Ip6 &) {}), 0);
    add("IPv6 UDP with pin", v6([](Ip6 &p) { p.next = 17; }), 1);
    add("IPv6 too short for ports", v6([](Ip6 &p) { p.truncate = 43; }), 0);
    for (const Case &c : cases) {
        const uint32_t reply = flow_hash_reply(c.pkt.data(), static_cast<long>(c.pkt.size()), c.pin);
        // For packets without a flow hash both sides give the same special value, so the one
        // comparison covers them too.
        EXPECT_EQ(hash(c.reverse, c.pin), reply) << c.what;
    }
    const auto tcp = tcp4().build();
    // If both functions ignored direction, all the comparisons above would still pass; this one
    // would not.
    EXPECT_NE(hash(tcp), flow_hash_reply(tcp.data(), static_cast<long>(tcp.size()), 0));
    // A fragment's hash names its datagram (its identification), which nothing going the other way
    // carries: no reply hash, so receiving fragments fills no pins.
    Ip4 frag = tcp4();
    frag.frag = 0x2000;
    const auto f = frag.build();
    // Pinning is asked for and still refused, although flow_hash does give fragments a hash of
    // their own.
    EXPECT_EQ(kFlowHashUnpinned, flow_hash_reply(f.data(), static_cast<long>(f.size()), 1));
    EXPECT_EQ(kFlowHashNone, flow_hash_reply(nullptr, 40, 1));
    EXPECT_EQ(kFlowHashNone, flow_hash_reply(tcp.data(), 0, 1));
}

TEST(IpDscp, TypeOfServiceAndTrafficClass)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        uint8_t dscp;
    };
    // DSCP is the upper six bits of the byte, the lower two being ECN: 0xb8 >> 2 = 46, 0x23 >> 2 =
    // 8, 0xe3 >> 2 = 56. Packets that can't be read give 0, the same as ordinary traffic, so
    // callers can't tell the two apart.
    const std::vector<Case> cases = {
        {"IPv4 EF", Ip4{.tos = 0xb8}.build(), 46},
        {"IPv4 with ECN bits", Ip4{.tos = 0x23}.build(), 8},
        {"IPv6 EF", Ip6{.tclass = 0xb8}.build(), 46},
        {"IPv6 CS7 with ECN", Ip6{.tclass = 0xe3}.build(), 56},
        {"IPv4 too short", Ip4{.tos = 0xb8, .truncate = 19}.build(), 0},
        {"IPv6 too short", Ip6{.tclass = 0xb8, .truncate = 39}.build(), 0},
        {"not IP", std::vector<uint8_t>(40, 0xb8), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.dscp, ip_dscp(c.pkt.data(), static_cast<long>(c.pkt.size()))) << c.what;
    EXPECT_EQ(0, ip_dscp(nullptr, 40));
    EXPECT_EQ(0, ip_dscp(cases[0].pkt.data(), 0));
}

}  // namespace

namespace {

// A TCP segment with a real data offset (5 words) and the given flags.
std::vector<uint8_t> tcp_segment(std::vector<uint8_t> p, size_t l4, uint8_t flags)
{
    // l4 is the offset of the TCP header. The upper half of its byte 12 is the header length in
    // words, 5 * 4 = 20 bytes, and byte 13 holds the flags, so the packet must reach at least l4 +
    // 14 bytes.
    p[l4 + 12] = 0x50;
    p[l4 + 13] = flags;
    return p;
}

}  // namespace

TEST(PktExpedite, WhichPacketsOvertakeTheBulk)
{
    constexpr uint8_t kAck = 0x10, kSyn = 0x02, kFin = 0x01, kRst = 0x04, kPsh = 0x08;
    auto v4 = [](auto f) { Ip4 p = tcp4(); f(p); return p.build(); };
    // The TCP header starts at 20 because these packets have no IP options; the IPv6 helper uses
    // 40.
    auto tcp_v4 = [](uint8_t flags, size_t payload) {
        Ip4 p = tcp4();
        p.payload = payload;
        return tcp_segment(p.build(), 20, flags);
    };
    auto tcp_v6 = [](uint8_t flags, size_t payload) {
        Ip6 p{.next = 6};
        p.payload = payload;
        return tcp_segment(p.build(), 40, flags);
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
        bool want;
    };
    // Small ICMP echoes and TCP segments with SYN or a bare ACK go ahead; data, FIN, RST, UDP and
    // fragments don't. An echo is 20 + 8 + payload bytes, so 220 gives 248 and passes, while 229
    // gives 257 and is too big. In the bad-offset case byte 32 is 20 + 12, and 0x60 claims a
    // 24-byte TCP header: 20 + 24 = 44 in a packet of 40. Cut to 30 bytes, a packet ends before
    // its flags at byte 33.
    const std::vector<Case> cases = {
        {"IPv4 echo request", v4([](Ip4 &p) { p.proto = 1; p.payload = 56; }), true},
        {"IPv4 echo of 248 bytes", v4([](Ip4 &p) { p.proto = 1; p.payload = 220; }), true},
        {"IPv4 echo of 257 bytes", v4([](Ip4 &p) { p.proto = 1; p.payload = 229; }), false},
        {"IPv4 ICMP fragment", v4([](Ip4 &p) { p.proto = 1; p.frag = 0x2000; p.payload = 56; }), false},
        {"IPv4 pure ACK", tcp_v4(kAck, 0), true},
        {"IPv4 SYN", tcp_v4(kSyn, 0), true},
        {"IPv4 ACK with one byte", tcp_v4(kAck | kPsh, 1), false},
        {"IPv4 FIN without data", tcp_v4(kAck | kFin, 0), false},
        {"IPv4 RST", tcp_v4(kRst, 0), false},
        {"IPv4 TCP with a data offset past the packet", [&] { auto p = tcp_v4(kAck, 0); p[32] = 0x60; return p; }(), false},
        {"IPv4 TCP cut short", [&] { auto p = tcp_v4(kAck, 0); p.resize(30); return p; }(), false},
        {"IPv4 UDP", v4([](Ip4 &p) { p.proto = 17; p.payload = 20; }), false},
        {"IPv6 echo request", [] { Ip6 p{.next = 58}; p.payload = 56; return p.build(); }(), true},
        {"IPv6 pure ACK", tcp_v6(kAck, 0), true},
        {"IPv6 ACK with data", tcp_v6(kAck, 100), false},
        {"IPv6 ICMPv6 behind an extension header", [] { Ip6 p{.next = 58}; p.ext_types = {0}; return p.build(); }(), false},
        {"IPv6 UDP", [] { Ip6 p{.next = 17}; return p.build(); }(), false},
        {"not IP", std::vector<uint8_t>(60, 0x50), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, pkt_expedite(c.pkt.data(), c.pkt.size())) << c.what;
    }
    // As with the hashes, a null pointer is refused even when the length looks valid.
    EXPECT_FALSE(pkt_expedite(nullptr, 40));
}
