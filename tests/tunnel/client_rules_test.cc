/*
 * Checks the rules behind the tunnel client's decisions by calling them directly with fixed
 * inputs, with no socket, engine or clock involved; where time matters, the test passes it in as a
 * number. The larger tests walk a local table of cases and print the case's name or input on
 * failure, so a new rule usually means a new row. Packet tests build an IPv4 header with ipv4(),
 * let the rule change it in place and then verify it with checksum_ok(). No state passes from one
 * test to another; the rate limit test alone depends on the order of its calls, since its bucket
 * remembers earlier grants.
 */
#include "tunnel/client_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/include/halyx.h"

namespace {

// All 49 pairs are compared, so refused moves are pinned as firmly as allowed ones. The diagonal
// is zero, which makes a move to the same state a refusal, and the CLOSED row is empty because
// nothing leads out of it. RECONNECTING leads back to CONNECTING or to CLOSED, not straight to a
// later stage.
TEST(ClientRules, AllowedMoves)
{
    // Row = from, column = to, in the order IDLE .. CLOSED.
    const char *table[7] = {
        "0100000", // IDLE
        "0010011", // CONNECTING
        "0001011", // AUTHENTICATING
        "0000101", // TUNNEL_READY
        "0000011", // ESTABLISHED
        "0100001", // RECONNECTING
        "0000000", // CLOSED
    };
    for (uint32_t from = 0; from < 7; from++)
        for (uint32_t to = 0; to < 7; to++)
            EXPECT_EQ(client_state_move_allowed(from, to), table[from][to] == '1') << from << " -> " << to;
    // 7 is one past CLOSED, the last valid state; a value out of range on either side has to be
    // refused.
    EXPECT_FALSE(client_state_move_allowed(7, 1));
    EXPECT_FALSE(client_state_move_allowed(0, 7));
}

// The delay starts at the interval, doubles with each attempt counted from 0, and stops at 60 s.
// An interval of 45 gives 45, then 60 in place of 90. Zero or a negative interval falls back to 5,
// and one above 60 is cut to 60 from the first attempt.
TEST(ClientRules, ReconnectBackoff)
{
    struct Case {
        int interval;
        std::vector<int> delays;
    } cases[] = {
        {5, {5, 10, 20, 40, 60, 60, 60}},
        {0, {5, 10, 20, 40, 60, 60}},
        {-3, {5, 10}},
        {45, {45, 60, 60}},
        {60, {60, 60}},
        {90, {60, 60}},
        {1, {1, 2, 4, 8, 16, 32, 60, 60}},
    };
    for (const Case &c : cases)
        for (size_t a = 0; a < c.delays.size(); a++)
            EXPECT_EQ(client_reconnect_delay_s(c.interval, (int)a), c.delays[a]) << c.interval << " attempt " << a;
}

// A status is exactly three digits. "-20" has the right length, so it is the digit check that
// rejects it, while "2000" and " 200" already fail on length.
TEST(ClientRules, StatusValues)
{
    struct Case {
        const char *v;
        int want;
    } cases[] = {
        {"200", 200}, {"403", 403}, {"100", 100}, {"999", 999}, {"2000", -1}, {"20", -1},
        {"2a0", -1},  {"", -1},     {" 200", -1}, {"-20", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(client_status_code(c.v, strlen(c.v)), c.want) << c.v;
    EXPECT_EQ(client_refused_code(401), HALYX_ERR_AUTH);
    EXPECT_EQ(client_refused_code(403), HALYX_ERR_AUTH);
    for (int s : {400, 404, 500, 503, 0})
        EXPECT_EQ(client_refused_code(s), HALYX_ERR_PROTOCOL) << s;
}

// The expected MTU starts from the second input, the room. Reordering takes 8 bytes at setup: 1340
// becomes 1332, and the 1280 used when the room is unknown or below 68 becomes 1272. IPv6 is
// usable only if the final value is still at least 1280, so 1285 less 8, 1277, loses it. A
// configured value below the room caps it, a larger one is only flagged, and an equal one sets
// neither flag.
TEST(ClientRules, TunnelMtu)
{
    struct Case {
        const char *name;
        client_mtu_in_t in;
        int32_t mtu;
        bool v6;
        bool capped, too_big;
    } cases[] = {
        {"mss unknown, v4", {0, 0, false, 0, false, true}, 1280, false, false, false},
        {"mss unknown, reorder", {0, 0, false, 0, true, true}, 1272, false, false, false},
        {"room", {1350, 1340, false, 0, false, true}, 1340, false, false, false},
        {"room below 68", {60, 50, false, 0, false, true}, 1280, false, false, false},
        {"config caps", {1350, 1340, false, 1300, false, true}, 1300, false, true, false},
        {"config too big", {1350, 1340, false, 1400, false, true}, 1340, false, false, true},
        {"config equal", {1350, 1340, false, 1340, false, true}, 1340, false, false, false},
        {"v6 with room", {1350, 1340, true, 0, false, true}, 1340, true, false, false},
        {"v6 with reorder, room", {1350, 1340, true, 0, true, true}, 1332, true, false, false},
        // An IPv6 tunnel below the IPv6 minimum is not forced up: IPv6 is unusable.
        {"v6 below 1280", {1250, 1240, true, 0, false, true}, 1240, false, false, false},
        {"v6 reorder pushes below", {1295, 1285, true, 0, true, true}, 1277, false, false, false},
        {"v6 mss unknown, reorder", {0, 0, true, 0, true, true}, 1272, false, false, false},
        // MSS updates: no reorder room, nothing for a room below 68.
        {"update", {1300, 1290, false, 0, true, false}, 1290, false, false, false},
        {"update tiny", {60, 50, true, 0, false, false}, -1, false, false, false},
        {"update v6 below", {1200, 1190, true, 0, false, false}, 1190, false, false, false},
    };
    for (const Case &c : cases) {
        client_mtu_out_t o = client_tunnel_mtu(c.in);
        EXPECT_EQ(o.mtu, c.mtu) << c.name;
        EXPECT_EQ(o.ipv6_usable, c.v6) << c.name;
        EXPECT_EQ(o.capped, c.capped) << c.name;
        EXPECT_EQ(o.config_too_big, c.too_big) << c.name;
    }
}

TEST(ClientRules, IcmpRateLimit)
{
    // The bucket grants 10 per window.
    client_icmp_bucket_t b{10, 0};
    int granted = 0;
    // The calls run from 5000 to 5240 ms; the ten up to 5090 use up the window and the other 15
    // are refused.
    for (int i = 0; i < 25; i++)
        granted += client_icmp_allow(&b, 5000 + i * 10); // 25 within 250 ms
    EXPECT_EQ(granted, 10);
    EXPECT_FALSE(client_icmp_allow(&b, 5999));
    EXPECT_TRUE(client_icmp_allow(&b, 6000)); // a new window
    // The grant at 6000 already counts against the new window, so the 20 calls below may add only
    // nine.
    granted = 1;
    for (int i = 0; i < 20; i++)
        granted += client_icmp_allow(&b, 6100);
    EXPECT_EQ(granted, 10);
}

// IPv4 header with a valid checksum.
std::vector<uint8_t> ipv4(uint8_t ttl, const uint8_t dst[4])
{
    // A 20-byte header without options plus 8 bytes of payload; the total length at bytes 2 and 3
    // must agree with this size.
    std::vector<uint8_t> p(28, 0);
    p[0] = 0x45;
    p[3] = 28;
    p[8] = ttl;
    p[9] = 17;
    const uint8_t src[4] = {10, 9, 0, 1};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    // Bytes 10 and 11 are still zero here, as the checksum must be computed with its own field
    // empty.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    // Folding repeats because adding the carry can carry again: 0x1ffff gives 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = (uint16_t)~sum;
    p[10] = (uint8_t)(c >> 8);
    p[11] = (uint8_t)c;
    return p;
}

// Summing the header with its stored checksum included gives 0xffff exactly when the two agree.
bool checksum_ok(const std::vector<uint8_t> &p)
{
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

// A return of 0 means deliver and 1 means expired; an expired packet keeps its TTL. A decrement
// must also update the checksum: for the other address, TTL 64 to 63 moves it from 0x5fb8 to
// 0x60b8.
TEST(ClientRules, DownlinkHopLimit)
{
    const uint8_t own[4] = {10, 9, 0, 2};
    const uint8_t other[4] = {10, 9, 7, 7};
    struct Case {
        const char *name;
        uint8_t ttl;
        const uint8_t *dst;
        int want_ret;
        uint8_t want_ttl;
    } cases[] = {
        // Addressed to the client: delivered unchanged, whatever the TTL.
        {"own, ttl 64", 64, own, 0, 64},
        {"own, ttl 1", 1, own, 0, 1},
        {"own, ttl 0", 0, own, 0, 0},
        // Passing through: decremented, expired below 2.
        {"other, ttl 64", 64, other, 0, 63},
        {"other, ttl 2", 2, other, 0, 1},
        {"other, ttl 1", 1, other, 1, 1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p = ipv4(c.ttl, c.dst);
        std::vector<uint8_t> before = p;
        EXPECT_EQ(client_downlink_fix(p.data(), p.size(), own, nullptr), c.want_ret) << c.name;
        EXPECT_EQ(p[8], c.want_ttl) << c.name;
        EXPECT_TRUE(checksum_ok(p)) << c.name;
        // This compares pointers, not address bytes; it works because the rows point at the same
        // own array.
        if (c.dst == own) {
            EXPECT_EQ(p, before) << c.name;
        }
    }
    // Checksum carry: a header whose checksum word is 0xff?? wraps.
    for (int ttl = 2; ttl < 256; ttl += 37) {
        std::vector<uint8_t> p = ipv4((uint8_t)ttl, other);
        p[12] = (uint8_t)ttl; // vary the sum
        // The new source byte made the checksum stale; it is cleared so that the old value does
        // not enter the sum.
        p[10] = p[11] = 0;
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (uint32_t)p[i] << 8 | p[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        p[10] = (uint8_t)(~sum >> 8);
        p[11] = (uint8_t)~sum;
        ASSERT_EQ(client_downlink_fix(p.data(), p.size(), own, nullptr), 0);
        EXPECT_TRUE(checksum_ok(p)) << ttl;
    }
    // IPv6: the hop limit at byte 7, the destination at 24.
    uint8_t own6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::vector<uint8_t> p6(48, 0);
    p6[0] = 0x60;
    p6[7] = 1;
    memcpy(&p6[24], own6, 16);
    EXPECT_EQ(client_downlink_fix(p6.data(), p6.size(), nullptr, own6), 0);
    EXPECT_EQ(p6[7], 1);
    // Byte 39 is the last of the destination, so the packet is now passing through and its hop
    // limit of 1 expires.
    p6[39] = 9; // another destination
    EXPECT_EQ(client_downlink_fix(p6.data(), p6.size(), nullptr, own6), 1);
    p6[7] = 64;
    EXPECT_EQ(client_downlink_fix(p6.data(), p6.size(), nullptr, own6), 0);
    EXPECT_EQ(p6[7], 63);
}

// The source keeps the own address's leading bytes and ends in 1, or in 2 when the own address
// itself ends in 1.
TEST(ClientRules, IcmpSourceIsThePeerNeverTheOwnAddress)
{
    const uint8_t own[4] = {10, 77, 0, 2}, own1[4] = {10, 77, 0, 1};
    uint8_t out[16];
    client_icmp_source(own, 4, out);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(memcmp(out, own, 3), 0);
    client_icmp_source(own1, 4, out);
    EXPECT_EQ(out[3], 2);
    uint8_t own6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    client_icmp_source(own6, 16, out);
    EXPECT_EQ(out[15], 2);
    EXPECT_EQ(memcmp(out, own6, 15), 0);
}

// A name is added only for a known code, decimal or hexadecimal, and only where "err:" is not the
// tail of a longer word such as "xerr:" or "a_err:".
TEST(ClientRules, QuicLogDecoration)
{
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"|close|err:0x10c|", "[fenra] |close|err:0x10c(H3_REQUEST_CANCELLED)|"},
        {"err:10 bad", "[fenra] err:10(PROTOCOL_VIOLATION) bad"},
        {"xerr:5", "[fenra] xerr:5"},
        {"a_err:5", "[fenra] a_err:5"},
        {"err: none", "[fenra] err: none"},
        {"err:0X3E", "[fenra] err:0X3E(MP_ABANDON_PATH)"},
        {"err:15991", "[fenra] err:15991(MP_NO_CID_AVAILABLE_FOR_PATH)"},
        {"err:99", "[fenra] err:99"},
        {"err:0x", "[fenra] err:0x"},
        {"(err:512)", "[fenra] (err:512(QPACK_DECOMPRESSION_FAILED))"},
    };
    char out[600];
    for (const Case &c : cases) {
        size_t n = client_quic_log_line(c.in, strlen(c.in), out, sizeof out);
        EXPECT_STREQ(out, c.want);
        EXPECT_EQ(n, strlen(c.want));
    }
    // At most 591 characters after the prefix; a name that does not fit is left out.
    std::string longtext(700, 'a');
    // The 8 is the length of the prefix with its space; the returned length counts it but not the
    // terminating NUL.
    EXPECT_EQ(client_quic_log_line(longtext.data(), longtext.size(), out, sizeof out), 8u + 591u);
    std::string edge(591 - 6, 'b');
    edge += "err:10";
    client_quic_log_line(edge.data(), edge.size(), out, sizeof out);
    EXPECT_EQ(std::string(out).substr(8), edge);
    // Levels.
    const int want[] = {3, 3, 3, 2, 1, 1, 0, 0};
    // The scale is reversed and squeezed from eight levels to four: 0 to 2 give 3, 3 gives 2, 4
    // and 5 give 1, 6 and 7 give 0.
    for (uint32_t l = 0; l < 8; l++)
        EXPECT_EQ(client_quic_level(l), want[l]) << l;
}

} // namespace
