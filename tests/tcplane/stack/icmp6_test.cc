/*
 * Runs ICMPv6 echo and error messages through the stack and checks the bytes of the packets it
 * sends. Echo requests are fed in as packets, whole or in fragments, and the error senders are
 * called directly once the global ip_current has been filled in. ICMPv6 checksums cover the IPv6
 * addresses, so test messages are built for a given source and destination, and replies are
 * checked with that pair reversed.
 */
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
using vesk_test::frag_header;
using vesk_test::icmp6_echo;
using vesk_test::ip6_packet;
using vesk_test::pattern;

using namespace vesk_test::ip6_addrs;

class Icmp6 : public vesk_test::Ip6StackTest {
protected:
    // `r` is a correct echo reply from kOwn to kPeer for the request message `req`.
    void expect_reply(const bytes &req, const bytes &r)
    {
        ASSERT_EQ(40 + req.size(), r.size());
        EXPECT_EQ(58, r[6]);
        EXPECT_EQ(255, r[7]);
        EXPECT_EQ(bytes(kOwn.addr, kOwn.addr + 16), bytes(r.begin() + 8, r.begin() + 24));
        EXPECT_EQ(bytes(kPeer.addr, kPeer.addr + 16), bytes(r.begin() + 24, r.begin() + 40));
        EXPECT_EQ(ICMP6_ECHO_REPLY, r[40]);
        EXPECT_EQ(0, r[41]);
        EXPECT_EQ(bytes(req.begin() + 4, req.end()), bytes(r.begin() + 44, r.end()));
        // cksum_pseudo_ip6 takes a packet buffer, so the message is copied out without its IPv6
        // header. With the right addresses, the sum over a message that holds its own checksum is
        // 0.
        pktbuf *b = vesk_test::heap_packet(bytes(r.begin() + 40, r.end()));
        EXPECT_EQ(0, cksum_pseudo_ip6(b, 58, b->total_len, &kOwn, &kPeer));
        pktbuf_free(b);
    }
};

TEST_F(Icmp6, EchoAnswered)
{
    // No data, an even length, an odd length, and 1400 bytes, which with 48 bytes of headers still
    // fit one 1500-byte packet.
    for (size_t n : {0u, 56u, 57u, 1400u}) {
        const bytes req = icmp6_echo(0x77, uint16_t(n), pattern(n), kPeer, kOwn);
        feed(ip6_packet(kPeer, kOwn, 58, req));
        ASSERT_EQ(1u, sent.size()) << n;
        expect_reply(req, sent[0].data);
        sent.clear();
    }
}

TEST_F(Icmp6, NotAnswered)
{
    bytes bad = icmp6_echo(1, 1, pattern(10), kPeer, kOwn);
    bad[12] ^= 1;
    bytes rs = {133, 0, 0, 0, 0, 0, 0, 0};
    vesk_test::icmp6_fix(rs, kPeer, kOwn);
    bytes reply = icmp6_echo(1, 1, {}, kPeer, kOwn);
    reply[0] = 129;
    // The checksum covers the type byte just changed, so it is computed again; otherwise the
    // message could be dropped as damaged and the case would prove nothing about replies.
    vesk_test::icmp6_fix(reply, kPeer, kOwn);
    const struct {
        const char *name;
        bytes pkt;
    } cases[] = {
        {"bad checksum", ip6_packet(kPeer, kOwn, 58, bad)},
        {"shorter than 8 bytes", ip6_packet(kPeer, kOwn, 58, {128, 0, 0, 0})},
        {"echo to all nodes", ip6_packet(kPeer, kAllNodes, 58, icmp6_echo(1, 1, {}, kPeer, kAllNodes))},
        {"router solicitation", ip6_packet(kPeer, kOwn, 58, rs, 255)},
        {"echo reply", ip6_packet(kPeer, kOwn, 58, reply)},
        {"echo to another address", ip6_packet(kPeer, a6({0x2001, 0xdb8}, {3}), 58,
                                               icmp6_echo(1, 1, {}, kPeer, a6({0x2001, 0xdb8}, {3})))},
    };
    for (const auto &c : cases) {
        feed(c.pkt);
        EXPECT_TRUE(sent.empty()) << c.name;
        sent.clear();
    }
}

TEST_F(Icmp6, FragmentedEchoIsReassembledAnsweredAndFragmented)
{
    // What `ping -6 -s 4000` sends on a 1500-byte link: 4008 bytes of ICMPv6 in three fragments.
    const bytes req = icmp6_echo(0x55, 9, pattern(4000, 3), kPeer, kOwn);
    // 1500 - 40 - 8 leaves 1452 bytes, and 1448 is the largest multiple of 8 within that, as
    // fragment offsets need. The 4008 bytes split into 1448, 1448 and 1112.
    for (size_t from = 0; from < req.size(); from += 1448) {
        const size_t to = std::min(req.size(), from + 1448);
        feed(ip6_packet(kPeer, kOwn, 44,
                        cat({frag_header(58, uint16_t(from), to < req.size(), 0xabcd),
                             bytes(req.begin() + long(from), req.begin() + long(to))})));
    }
    ASSERT_EQ(3u, sent.size());
    bytes joined;
    for (const auto &s : sent) {
        EXPECT_LE(s.data.size(), 1500u);
        // Next header 44 announces a fragment header; its first byte, at 40, names the ICMPv6
        // message behind it, and the data start at 48.
        EXPECT_EQ(44, s.data[6]);
        EXPECT_EQ(58, s.data[40]);
        joined.insert(joined.end(), s.data.begin() + 48, s.data.end());
    }
    bytes reply(sent[0].data.begin(), sent[0].data.begin() + 40);
    reply[6] = 58;
    reply.insert(reply.end(), joined.begin(), joined.end());
    // The joined length is 4008, or 0x0fa8, and does not count the 40-byte header. IPv6 has no
    // header checksum to redo.
    reply[4] = uint8_t(joined.size() >> 8);
    reply[5] = uint8_t(joined.size());
    expect_reply(req, reply);
}

TEST_F(Icmp6, ErrorsQuoteTheOffendingPacket)
{
    const bytes pkt = ip6_packet(kPeer, kOwn, 17, pattern(2000));
    // The error functions read the addresses and interface of the packet being handled.
    ip_current.accept_if = &nif;
    ip_current.src = kPeer;
    ip_current.dst = kOwn;
    pktbuf *p = vesk_test::heap_packet(pkt);
    icmp6_dest_unreach(p, 4);
    icmp6_packet_too_big(p, 1280);
    icmp6_time_exceeded(p, 0);
    icmp6_param_problem(p, 1, 6);
    pktbuf_free(p);
    // ip_current is global and still points at this test's nif, so it is emptied before the test
    // ends.
    ip_current_clear();
    ASSERT_EQ(4u, sent.size());
    const uint8_t types[] = {1, 2, 3, 4}, codes[] = {4, 0, 0, 1};
    // The word after the checksum holds the MTU for a packet too big, the offset of the bad byte
    // for a parameter problem, and 0 for the other two.
    const uint32_t fields[] = {0, 1280, 0, 6};
    for (int i = 0; i < 4; ++i) {
        const bytes &m = sent[size_t(i)].data;
        ASSERT_EQ(1280u, m.size()); // never beyond the IPv6 minimum MTU
        EXPECT_EQ(types[i], m[40]);
        EXPECT_EQ(codes[i], m[41]);
        EXPECT_EQ(fields[i], be32(m, 44));
        // 1280 - 40 - 8 leaves room for the first 1232 of the packet's 2040 bytes.
        EXPECT_EQ(bytes(pkt.begin(), pkt.begin() + 1232), bytes(m.begin() + 48, m.end()));
        pktbuf *b = vesk_test::heap_packet(bytes(m.begin() + 40, m.end()));
        EXPECT_EQ(0, cksum_pseudo_ip6(b, 58, b->total_len, &kOwn, &kPeer));
        pktbuf_free(b);
    }
}

} // namespace
