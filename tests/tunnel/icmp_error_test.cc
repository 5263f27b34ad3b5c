// The ICMP error builders: the layout and length of each error, checksums that verify, and the
// table of packets that must never be answered (and of near neighbours that must be).
#include "tunnel/icmp_error.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/tunnel/ip_packets.h"

namespace {

using halyx::test::Ip4;
using halyx::test::Ip6;

// The packet most recently handed to capture(); err4 and err6 empty it before each call.
std::vector<uint8_t> g_out;
// Counts writer calls, and its address doubles as the user pointer that the builders have to pass
// through.
int g_calls = 0;

// Copies the packet, so the tests can inspect it after the builder has returned.
void capture(const uint8_t *pkt, size_t len, void *user)
{
    EXPECT_EQ(&g_calls, user);
    g_out.assign(pkt, pkt + len);
    ++g_calls;
}

// Gives the four bytes in network order, as they stand in a packet. The text has to be a valid
// address, or the result stays zero.
std::vector<uint8_t> addr4(const char *text)
{
    std::vector<uint8_t> a(4);
    inet_pton(AF_INET, text, a.data());
    return a;
}

std::vector<uint8_t> addr6(const char *text)
{
    std::vector<uint8_t> a(16);
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// Ones' complement sum over data (plus `acc`), folded: 0xffff when a checksum inside verifies.
uint16_t ones_sum(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    // Reads big-endian 16-bit words. The starting value lets a caller add the IPv6 pseudo-header
    // first.
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    // Data summed together with its own checksum gives all ones: a word 0x1234 has the checksum
    // 0xedcb, and the two add up to 0xffff.
    return static_cast<uint16_t>(acc);
}

// Clears the capture first, so a refused packet leaves zero calls and no stale bytes. The defaults
// make a "fragmentation needed" error with an MTU of 1280.
int err4(const std::vector<uint8_t> &pkt, const char *src = "10.9.0.2", uint8_t type = 3, uint8_t code = 4)
{
    g_calls = 0;
    g_out.clear();
    return icmp4_error(capture, &g_calls, addr4(src).data(), type, code, 1280, pkt.data(), pkt.size());
}

// The IPv6 counterpart; its defaults make a "packet too big" error with the same MTU.
int err6(const std::vector<uint8_t> &pkt, const char *src = "fd00:9::2", uint8_t type = 2, uint8_t code = 0)
{
    g_calls = 0;
    g_out.clear();
    return icmp6_error(capture, &g_calls, addr6(src).data(), type, code, 1280, pkt.data(), pkt.size());
}

// The packet is 20 + 8 + 1472 = 1500 bytes. The error takes 56: a 20-byte IPv4 header, 8 bytes of
// ICMP header, and a quote of the original header plus 8 bytes.
TEST(Icmp4Error, LayoutAndChecksums)
{
    Ip4 big{.src = "10.0.0.1", .dst = "192.0.2.9", .proto = 17, .payload = 1472};
    const auto pkt = big.build();
    ASSERT_EQ(1500u, pkt.size());
    ASSERT_EQ(ICMP_ERROR_WRITTEN, err4(pkt));
    ASSERT_EQ(1, g_calls);
    ASSERT_EQ(56u, g_out.size());
    EXPECT_EQ(0x45, g_out[0]);
    EXPECT_EQ(0xc0, g_out[1]);
    EXPECT_EQ(56, g_out[2] << 8 | g_out[3]);
    EXPECT_EQ(0, g_out[6] | g_out[7]) << "DF not set";
    EXPECT_EQ(64, g_out[8]);
    EXPECT_EQ(1, g_out[9]);
    // The source is the address given by the caller, while the destination is the sender of the
    // offending packet.
    EXPECT_EQ(addr4("10.9.0.2"), std::vector<uint8_t>(g_out.begin() + 12, g_out.begin() + 16));
    EXPECT_EQ(addr4("10.0.0.1"), std::vector<uint8_t>(g_out.begin() + 16, g_out.begin() + 20));
    EXPECT_EQ(0xffff, ones_sum(g_out.data(), 20)) << "IPv4 header checksum";
    EXPECT_EQ(3, g_out[20]);
    EXPECT_EQ(4, g_out[21]);
    // These two bytes are unused in this message and must be zero; the next-hop MTU follows in
    // bytes 26 and 27.
    EXPECT_EQ(0, g_out[24] | g_out[25]);
    EXPECT_EQ(1280, g_out[26] << 8 | g_out[27]);
    // The ICMP checksum covers everything after the IPv4 header, 56 - 20 = 36 bytes, including the
    // quote.
    EXPECT_EQ(0xffff, ones_sum(g_out.data() + 20, 36)) << "ICMP checksum";
    EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 28), std::vector<uint8_t>(g_out.begin() + 28, g_out.end()));
}

TEST(Icmp4Error, QuotesHeaderWithOptionsAndEightBytes)
{
    // The quote is the shorter of the packet and its header plus 8 bytes. In the third row the
    // header is 24 bytes, so 32 would be quoted, but the packet ends at 27: 20 + 8 + 27 = 55.
    struct Case {
        size_t options, payload, truncate;
        size_t want_len;
    };
    // 24 bytes in all (20 + UDP header minus 4): quoted whole, 52 bytes. A 60-byte header: 96.
    // An odd-length quote still gets a verifying checksum.
    for (const Case &c : std::vector<Case>{{0, 0, 24, 52}, {40, 100, 0, 96}, {4, 0, 27, 55}}) {
        Ip4 p{.options = c.options};
        p.payload = c.payload;
        p.truncate = c.truncate;
        ASSERT_EQ(ICMP_ERROR_WRITTEN, err4(p.build()));
        EXPECT_EQ(c.want_len, g_out.size());
        EXPECT_EQ(0xffff, ones_sum(g_out.data() + 20, g_out.size() - 20));
    }
}

// Unlike the IPv4 error, this one quotes as much as fits in 1280 bytes, the IPv6 minimum MTU. The
// 1500-byte packet is cut to 1280 - 48 = 1232 quoted bytes, while the 100-byte packet is quoted
// whole, giving 148.
TEST(Icmp6Error, LayoutAndChecksum)
{
    struct Case {
        size_t payload;
        size_t want_len;
    };
    for (const Case &c : std::vector<Case>{{1452, 1280}, {52, 148}}) {   // 1500- and 100-byte packets
        Ip6 p{.src = "fd00::1", .dst = "2001:db8::9", .next = 17, .payload = c.payload};
        const auto pkt = p.build();
        ASSERT_EQ(ICMP_ERROR_WRITTEN, err6(pkt));
        ASSERT_EQ(c.want_len, g_out.size());
        EXPECT_EQ(0x60, g_out[0]);
        // The IPv6 payload length leaves out the fixed 40-byte header.
        EXPECT_EQ(c.want_len - 40, static_cast<size_t>(g_out[4] << 8 | g_out[5]));
        EXPECT_EQ(58, g_out[6]);
        EXPECT_EQ(64, g_out[7]);
        EXPECT_EQ(addr6("fd00:9::2"), std::vector<uint8_t>(g_out.begin() + 8, g_out.begin() + 24));
        EXPECT_EQ(addr6("fd00::1"), std::vector<uint8_t>(g_out.begin() + 24, g_out.begin() + 40));
        EXPECT_EQ(2, g_out[40]);
        // The MTU is a 32-bit field here, not the 16-bit one of ICMPv4.
        EXPECT_EQ(1280u, static_cast<uint32_t>(g_out[44] << 24 | g_out[45] << 16 | g_out[46] << 8 | g_out[47]));
        const size_t quoted = c.want_len - 48;
        EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + quoted), std::vector<uint8_t>(g_out.begin() + 48, g_out.end()));
        // The ICMPv6 checksum also covers a pseudo-header: both addresses (32 bytes from offset
        // 8), the message length and next header 58. Leaving it out would make a correct packet
        // fail.
        const uint32_t pseudo = ones_sum(g_out.data() + 8, 32) + static_cast<uint32_t>(c.want_len - 40) + 58;
        EXPECT_EQ(0xffff, ones_sum(g_out.data() + 40, c.want_len - 40, pseudo));
    }
}

// Packets that must never be answered with an error, each beside one that must.
TEST(Icmp4Error, NeverAnswered)
{
    struct Case {
        const char *what;
        Ip4 pkt;
        const char *src;   // the error's source
        int want;
    };
    const std::vector<Case> cases = {
        {"ICMP echo request", {.proto = 1, .icmp_type = 8}, "10.9.0.2", ICMP_ERROR_WRITTEN},
        {"ICMP destination unreachable", {.proto = 1, .icmp_type = 3}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"ICMP time exceeded", {.proto = 1, .icmp_type = 11}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"ICMP parameter problem", {.proto = 1, .icmp_type = 12}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"ICMP redirect", {.proto = 1, .icmp_type = 5}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"ICMP of unknown type", {.proto = 1, .icmp_type = 200}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"ICMP without its type byte", {.proto = 1, .truncate = 20}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"to a multicast group", {.dst = "224.0.0.251"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"to 239.255.255.250", {.dst = "239.255.255.250"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"to the limited broadcast", {.dst = "255.255.255.255"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"to a unicast address", {.dst = "223.255.255.254"}, "10.9.0.2", ICMP_ERROR_WRITTEN},
        {"a later fragment", {.frag = 185}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"a later fragment with more to come", {.frag = 0x2000 | 185}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"the first fragment", {.frag = 0x2000}, "10.9.0.2", ICMP_ERROR_WRITTEN},
        {"DF set", {.frag = 0x4000}, "10.9.0.2", ICMP_ERROR_WRITTEN},
        {"from 0.0.0.0", {.src = "0.0.0.0"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"from loopback", {.src = "127.0.0.1"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"from a multicast address", {.src = "224.0.0.1"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"from the broadcast address", {.src = "255.255.255.255"}, "10.9.0.2", ICMP_ERROR_REFUSED},
        {"error source equal to its destination", {.src = "10.9.0.5"}, "10.9.0.5", ICMP_ERROR_REFUSED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, err4(c.pkt.build(), c.src)) << c.what;
        // The writer has to stay uncalled on a refusal; the return value alone would not show a
        // packet that was sent anyway.
        EXPECT_EQ(c.want == ICMP_ERROR_WRITTEN ? 1 : 0, g_calls) << c.what;
    }
}

TEST(Icmp6Error, NeverAnswered)
{
    struct Case {
        const char *what;
        Ip6 pkt;
        // Type and code of the error to send, not of the packet: whether a multicast destination
        // may be answered depends on them.
        uint8_t type, code;
        int want;
    };
    // Multicast destinations are refused except for packet too big (type 2) and an unrecognised
    // option (type 4, code 2). Extension headers have to be walked to find an ICMPv6 error or a
    // fragment header behind them. When the chain is cut, as at 49 bytes, one byte into the second
    // extension, the contents cannot be known and the packet is refused.
    const std::vector<Case> cases = {
        {"echo request", {.next = 58, .icmp_type = 128}, 1, 0, ICMP_ERROR_WRITTEN},
        {"destination unreachable", {.next = 58, .icmp_type = 1}, 1, 0, ICMP_ERROR_REFUSED},
        {"packet too big", {.next = 58, .icmp_type = 2}, 2, 0, ICMP_ERROR_REFUSED},
        {"an error behind a hop-by-hop header", {.next = 58, .ext_types = {0}, .icmp_type = 3}, 1, 0, ICMP_ERROR_REFUSED},
        {"redirect", {.next = 58, .icmp_type = 137}, 1, 0, ICMP_ERROR_REFUSED},
        {"ICMPv6 without its type byte", {.next = 58, .truncate = 40}, 1, 0, ICMP_ERROR_REFUSED},
        {"to a multicast group", {.dst = "ff02::fb"}, 1, 0, ICMP_ERROR_REFUSED},
        {"to a multicast group, packet too big", {.dst = "ff02::fb"}, 2, 0, ICMP_ERROR_WRITTEN},
        {"to a multicast group, unknown option", {.dst = "ff02::fb"}, 4, 2, ICMP_ERROR_WRITTEN},
        {"to a multicast group, other parameter problem", {.dst = "ff02::fb"}, 4, 0, ICMP_ERROR_REFUSED},
        {"a later fragment", {.ext_types = {44}, .frag_offset = 185}, 1, 0, ICMP_ERROR_REFUSED},
        {"a later fragment behind options", {.ext_types = {60, 44}, .frag_offset = 1}, 1, 0, ICMP_ERROR_REFUSED},
        {"the first fragment", {.ext_types = {44}}, 1, 0, ICMP_ERROR_WRITTEN},
        {"an extension chain cut short", {.ext_types = {0, 43}, .truncate = 49}, 1, 0, ICMP_ERROR_REFUSED},
        {"from ::", {.src = "::"}, 1, 0, ICMP_ERROR_REFUSED},
        {"from ::1", {.src = "::1"}, 1, 0, ICMP_ERROR_REFUSED},
        {"from a multicast address", {.src = "ff02::1"}, 1, 0, ICMP_ERROR_REFUSED},
        {"error source equal to its destination", {.src = "fd00:9::2"}, 1, 0, ICMP_ERROR_REFUSED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, err6(c.pkt.build(), "fd00:9::2", c.type, c.code)) << c.what;
        EXPECT_EQ(c.want == ICMP_ERROR_WRITTEN ? 1 : 0, g_calls) << c.what;
    }
}

// Malformed calls return their own code, distinct from the refusal of a well-formed packet that
// must not be answered.
TEST(IcmpError, BadArguments)
{
    const auto p4 = Ip4{}.build();
    const auto p6 = Ip6{}.build();
    const auto s4 = addr4("10.9.0.2");
    const auto s6 = addr6("fd00:9::2");
    // The length is passed separately from the bytes, so a test can claim a wrong one; an empty
    // vector stands for a null packet.
    auto v4 = [&](icmp_write_fn w, const uint8_t *src, const std::vector<uint8_t> &p, size_t len) {
        return icmp4_error(w, &g_calls, src, 3, 4, 0, p.empty() ? nullptr : p.data(), len);
    };
    auto hl16 = p4;
    // Version 4 with a header length of 4 words, or 16 bytes, below the 20-byte minimum.
    hl16[0] = 0x44;
    auto hl60 = p4;
    // Header length 15 words, or 60 bytes, the largest the field can express.
    hl60[0] = 0x4f;
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(nullptr, s4.data(), p4, p4.size()));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(capture, nullptr, p4, p4.size()));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(capture, s4.data(), {}, 28));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(capture, s4.data(), p4, 19));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(capture, s4.data(), hl16, hl16.size()));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(capture, s4.data(), hl60, hl60.size())) << "shorter than its header";
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, v4(capture, s4.data(), p6, p6.size())) << "an IPv6 packet";
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, icmp6_error(nullptr, nullptr, s6.data(), 1, 0, 0, p6.data(), p6.size()));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, icmp6_error(capture, &g_calls, nullptr, 1, 0, 0, p6.data(), p6.size()));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, icmp6_error(capture, &g_calls, s6.data(), 1, 0, 0, nullptr, 40));
    // One byte short of the fixed 40-byte IPv6 header.
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, icmp6_error(capture, &g_calls, s6.data(), 1, 0, 0, p6.data(), 39));
    EXPECT_EQ(ICMP_ERROR_BAD_ARG, icmp6_error(capture, &g_calls, s6.data(), 1, 0, 0, p4.data(), p4.size()));
}

}  // namespace
