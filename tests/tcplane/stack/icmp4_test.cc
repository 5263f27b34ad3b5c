/*
 * Drives ICMPv4 handling by giving whole IPv4 packets to the stack and reading what it sends from
 * the fixture's sent list. Echo requests must come back as matching replies, whether they arrive
 * in one buffer, in a chain or as fragments, while damaged messages, group destinations and other
 * message types must leave the list empty. The error senders are called directly on a packet that
 * the test still owns and frees. The list keeps growing, so loops clear it before the next case.
 */
#include <gtest/gtest.h>

#include "tcplane/stack/icmp.h"
#include "tests/tcplane/stack/ip_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::be16;
using vesk_test::bytes;
using vesk_test::icmp4_echo;
using vesk_test::ip4_packet;
using vesk_test::pattern;

using namespace vesk_test::ip4_addrs;

// Holds the reply check shared by the echo tests. It compares whole packets, so a reply that left
// in fragments has to be joined into one before it is passed in.
class Icmp4 : public vesk_test::Ip4StackTest {
protected:

    // The reply is a correct echo reply to `req` (an IPv4 packet with an echo request).
    void expect_reply_to(const bytes &req, const bytes &r)
    {
        const size_t hl = (req[0] & 0x0f) * 4u;
        // The sizes must agree before the ranges below are compared; a failed ASSERT leaves this
        // helper but not the calling test.
        ASSERT_EQ(req.size(), r.size());
        // A sum over bytes that include their own correct checksum comes out as 0, here and for
        // the ICMP message below.
        EXPECT_EQ(0, cksum_buf(r.data(), hl));
        EXPECT_EQ(255, r[8]);
        EXPECT_EQ(1, r[9]);
        EXPECT_EQ(bytes(req.begin() + 16, req.begin() + 20), bytes(r.begin() + 12, r.begin() + 16));
        EXPECT_EQ(bytes(req.begin() + 12, req.begin() + 16), bytes(r.begin() + 16, r.begin() + 20));
        EXPECT_EQ(bytes(req.begin() + 20, req.begin() + long(hl)), bytes(r.begin() + 20, r.begin() + long(hl)));
        EXPECT_EQ(ICMP_ECHO_REPLY, r[hl]);
        EXPECT_EQ(req[hl + 1], r[hl + 1]);
        EXPECT_EQ(0, cksum_buf(r.data() + hl, r.size() - hl));
        // Skips type, code and checksum, which are checked above; identifier, sequence number and
        // data must return as they came.
        EXPECT_EQ(bytes(req.begin() + long(hl) + 4, req.end()), bytes(r.begin() + long(hl) + 4, r.end()));
    }
};

TEST_F(Icmp4, EchoAnswered)
{
    // 56 data bytes as ping sends them; a request with IP options (echoed unchanged); an odd
    // length; and a request whose checksum needs the end-around carry of the type change.
    bytes carry = icmp4_echo(0xffff, 0xffff, bytes(2, 0xff));
    const bytes reqs[] = {
        ip4_packet(kPeer, kOwn, 1, icmp4_echo(0x1234, 1, pattern(56))),
        ip4_packet(kPeer, kOwn, 1, icmp4_echo(7, 2, pattern(33)), 9, 0, {0x01, 0x01, 0x01, 0x00}),
        ip4_packet(kPeer, kOwn, 1, icmp4_echo(0, 0, {})),
        ip4_packet(kPeer, kOwn, 1, carry),
    };
    for (const auto &req : reqs) {
        feed(req);
        ASSERT_EQ(1u, sent.size());
        expect_reply_to(req, sent[0].data);
        EXPECT_EQ(vesk_addr4_u32(kPeer), vesk_addr4_u32(sent[0].next_hop));
        sent.clear();
    }
}

TEST_F(Icmp4, EchoBuiltInPlaceWhenThereIsRoom)
{
    const bytes req = ip4_packet(kPeer, kOwn, 1, icmp4_echo(5, 6, pattern(100)));
    ASSERT_EQ(0, ip_input(vesk_test::heap_packet(req, PKTBUF_ROOM_LINK), &nif));
    ASSERT_EQ(1u, sent.size());
    expect_reply_to(req, sent[0].data);
}

TEST_F(Icmp4, EchoOfAChainedRequest)
{
    const bytes req = ip4_packet(kPeer, kOwn, 1, icmp4_echo(5, 6, pattern(301)));
    // The first cut, at byte 24, lies 4 bytes into the ICMP header that follows the 20-byte IP
    // header, so the ICMP header itself spans buffers.
    feed_split(req, {24, 25, 150});
    ASSERT_EQ(1u, sent.size());
    expect_reply_to(req, sent[0].data);
}

TEST_F(Icmp4, NotAnswered)
{
    bytes bad = icmp4_echo(1, 1, pattern(10));
    bad[9] ^= 1;
    // In the short message 0x0800 + 0xf7ff = 0xffff, so its checksum is right and the length alone
    // is at fault.
    const struct {
        const char *name;
        bytes pkt;
    } cases[] = {
        {"bad checksum", ip4_packet(kPeer, kOwn, 1, bad)},
        {"shorter than 8 bytes", ip4_packet(kPeer, kOwn, 1, {8, 0, 0xf7, 0xff, 0, 0})},
        {"to the limited broadcast", ip4_packet(kPeer, a4(255, 255, 255, 255), 1, icmp4_echo(1, 1, {}))},
        {"to a multicast group", ip4_packet(kPeer, a4(224, 0, 0, 1), 1, icmp4_echo(1, 1, {}))},
        {"an echo reply", ip4_packet(kPeer, kOwn, 1, icmp4_echo(1, 1, {}, ICMP_ECHO_REPLY))},
        {"a timestamp request", ip4_packet(kPeer, kOwn, 1, icmp4_echo(1, 1, pattern(12), 13))},
        {"a destination unreachable", ip4_packet(kPeer, kOwn, 1, icmp4_echo(0, 0, pattern(28), 3))},
    };
    for (const auto &c : cases) {
        feed(c.pkt);
        EXPECT_TRUE(sent.empty()) << c.name;
        sent.clear();
    }
}

TEST_F(Icmp4, ErrorsQuoteAtMost28Bytes)
{
    // These make packets of 20, 28 and 1500 bytes: the first is quoted whole, as it is below the
    // limit, and the other two give 28 bytes.
    for (size_t data : {0u, 8u, 1480u}) {
        const bytes pkt = ip4_packet(kPeer, kOwn, 17, pattern(data));
        pktbuf *p = vesk_test::heap_packet(pkt);
        icmp4_time_exceeded(p, ICMP_TE_FRAG);
        icmp4_dest_unreach(p, 3);
        pktbuf_free(p);
        ASSERT_EQ(2u, sent.size());
        const size_t quoted = std::min<size_t>(pkt.size(), 28);
        const uint8_t types[] = {ICMP_TIME_EXCEEDED, ICMP_DEST_UNREACH}, codes[] = {ICMP_TE_FRAG, 3};
        for (int i = 0; i < 2; ++i) {
            const bytes &m = sent[size_t(i)].data;
            ASSERT_EQ(28 + quoted, m.size());
            EXPECT_EQ(types[i], m[20]);
            EXPECT_EQ(codes[i], m[21]);
            EXPECT_EQ(0u, vesk_test::be32(m, 24));
            EXPECT_EQ(0, cksum_buf(m.data() + 20, m.size() - 20));
            EXPECT_EQ(bytes(pkt.begin(), pkt.begin() + long(quoted)), bytes(m.begin() + 28, m.end()));
        }
        sent.clear();
    }
    // No route back to the source: nothing is sent.
    const bytes lo = ip4_packet(a4(127, 0, 0, 1), kOwn, 17, pattern(4));
    pktbuf *p = vesk_test::heap_packet(lo);
    icmp4_dest_unreach(p, 2);
    pktbuf_free(p);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Icmp4, FragmentedEchoIsReassembledAnsweredAndFragmented)
{
    // What `ping -s 4000` sends: a 4008-byte ICMP message in three fragments.
    const bytes msg = icmp4_echo(0x99, 3, pattern(4000, 1));
    const bytes whole = ip4_packet(kPeer, kOwn, 1, msg, 0x4242);
    // Offsets count in units of 8 bytes, so the step must be a multiple of 8: 1480 gives offsets
    // 0, 185 and 370, with 0x2000 set while more follows. The pieces carry 1480, 1480 and 1048
    // bytes.
    for (size_t from = 0; from < msg.size(); from += 1480) {
        const size_t to = std::min(msg.size(), from + 1480);
        feed(ip4_packet(kPeer, kOwn, 1, bytes(msg.begin() + long(from), msg.begin() + long(to)), 0x4242,
                        uint16_t((from / 8) | (to < msg.size() ? 0x2000 : 0))));
    }
    ASSERT_EQ(3u, sent.size());
    bytes joined;
    for (const auto &s : sent) {
        EXPECT_LE(s.data.size(), 1500u);
        EXPECT_EQ(0, cksum_buf(s.data.data(), 20));
        joined.insert(joined.end(), s.data.begin() + 20, s.data.end());
    }
    bytes reply = sent[0].data;
    reply.resize(20);
    reply.insert(reply.end(), joined.begin(), joined.end());
    // The first fragment's header becomes that of the whole packet: length 20 + 4008 = 4028, or
    // 0x0fbc, and no fragment bits. The header checksum comes last because it covers both fields.
    reply[2] = uint8_t(reply.size() >> 8);
    reply[3] = uint8_t(reply.size());
    reply[6] = reply[7] = 0;
    vesk_test::fix_ip4_checksum(reply);
    expect_reply_to(whole, reply);
}

} // namespace
