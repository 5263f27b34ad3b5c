// The address pool: every IPv4 prefix from /16 to /30 and IPv6 from /96 to /126, first and last
// address, exhaustion, release and reuse, pinned offsets, and bases with host bits set.
#include "tunnel/addr_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "tunnel/include/halyx.h"

namespace {

// The four bytes are in network order, as the pool writes them, and the buffer fits the longest
// dotted quad with its terminator.
std::string v4(const uint8_t a[4])
{
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, buf, sizeof(buf));
    return buf;
}

std::string v6(const uint8_t a[16])
{
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, buf, sizeof(buf));
    return buf;
}

// Returns the address in host byte order, so that tests can compare addresses by size, add offsets
// or shift out the host part. A malformed string records a failure but does not stop the test.
uint32_t num(const std::string &dotted)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
    return ntohl(a.s_addr);
}

// Runs f with standard error captured; returns what was written.
template <typename F>
std::string quiet(F f)
{
    // Googletest allows one stderr capture at a time, so calls to quiet must not nest: f must not
    // use init, alloc or release, which capture by themselves. An ASSERT inside f leaves f alone,
    // not the test.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The tests read the pool's log lines, so the level is lowered to debug for them. It is set
// without any pool handle and would outlast the test, hence the reset to info in TearDown.
class AddrPool : public testing::Test {
protected:
    void SetUp() override { halyx_log_set_level(HALYX_LOG_DEBUG); }
    void TearDown() override { halyx_log_set_level(HALYX_LOG_INFO); }

    // May be called repeatedly in one test: the same pool object is initialised again with no
    // teardown between. A given log string is replaced, not appended to, so it holds the last
    // call's output alone.
    int init(const char *cidr, std::string *log = nullptr)
    {
        int rc = 0;
        std::string out = quiet([&] { rc = addr_pool_init(&pool, cidr); });
        if (log != nullptr) {
            *log = out;
        }
        return rc;
    }
    // Returns the address as text, or an empty string when the pool refuses. Tests that expect a
    // refusal pass -1 as want; any other mismatch is recorded here and the test goes on.
    std::string alloc(int want = 0)
    {
        uint8_t a[4] = {};
        int rc = 0;
        quiet([&] { rc = addr_pool_alloc(&pool, a); });
        EXPECT_EQ(rc, want);
        return rc == 0 ? v4(a) : "";
    }
    // The ASSERT returns from this helper alone, so a malformed address skips the release while
    // the calling test continues.
    void release(const std::string &dotted)
    {
        uint8_t a[4];
        ASSERT_EQ(inet_pton(AF_INET, dotted.c_str(), a), 1);
        quiet([&] { addr_pool_release(&pool, a); });
    }

    // Googletest builds a new fixture for each test, so a test starts with a zeroed pool, without
    // offsets in use or a hold.
    addr_pool_t pool{};
};

// Every prefix length: offsets stay inside the prefix, the last one is below the broadcast
// address, and exactly count - 1 clients fit before the pool reports exhaustion.
TEST_F(AddrPool, EveryIpv4PrefixFromSixteenToThirty)
{
    for (int prefix = 16; prefix <= 30; prefix++) {
        SCOPED_TRACE(prefix);
        std::string cidr = "10.20.0.0/" + std::to_string(prefix);
        std::string log;
        ASSERT_EQ(init(cidr.c_str(), &log), 0);
        // Network and broadcast address are taken off: a /30 leaves 4 - 2 = 2, a /24 leaves 254. A
        // /16 would leave 65534, but the pool stops at 254 offsets whatever the prefix.
        uint32_t span = (1u << (32 - prefix)) - 2;
        uint32_t expect_count = span < 254 ? span : 254;
        EXPECT_EQ(pool.count, expect_count);
        // The count includes offset 1, which the server keeps, so one fewer is open to clients: a
        // /30 has 1 and a /29 has 5.
        EXPECT_NE(log.find(cidr + ", " + std::to_string(expect_count - 1) + " addresses available"), std::string::npos)
            << log;
        uint8_t server[4];
        addr_pool_server_addr(&pool, server);
        EXPECT_EQ(v4(server), "10.20.0.1");
        EXPECT_EQ(alloc(), "10.20.0.2");
        std::string last;
        // Offset 2 went out just above, so the loop starts at 3. For a /30 the count is 2, the
        // loop does not run and last stays empty, which is why the checks below need a count above
        // 2.
        for (uint32_t i = 3; i <= expect_count; i++) {
            last = alloc();
        }
        if (expect_count > 2) {
            // For a /29 this is the base plus 7, while the last client gets the base plus 6.
            uint32_t broadcast = num("10.20.0.0") + (1u << (32 - prefix)) - 1;
            EXPECT_LT(num(last), broadcast);
            EXPECT_EQ(num(last), num("10.20.0.0") + expect_count);
        }
        uint8_t a[4];
        std::string out = quiet([&] { EXPECT_EQ(addr_pool_alloc(&pool, a), -1); });
        EXPECT_NE(out.find("addr_pool: exhausted"), std::string::npos);
    }
}

TEST_F(AddrPool, InitRefusals)
{
    // Lengths such as 31 and 15 are reported as out of range, but 33 and -1 as invalid, so the
    // messages tell two checks apart. The row padded with blanks must fail as a whole CIDR, unlike
    // "24x", which fails on its length.
    struct {
        const char *cidr;
        const char *message;
    } cases[] = {
        {"10.0.0.0/31", "addr_pool: prefix length 31 out of range [16,30]"},
        {"10.0.0.0/15", "addr_pool: prefix length 15 out of range [16,30]"},
        {"10.0.0.0", "addr_pool: invalid CIDR: 10.0.0.0"},
        {"10.0.0.0/24x", "addr_pool: invalid prefix length in CIDR: 10.0.0.0/24x"},
        {"10.0.0.0/", "addr_pool: invalid prefix length in CIDR: 10.0.0.0/"},
        {"10.0.0.0/33", "addr_pool: invalid prefix length in CIDR: 10.0.0.0/33"},
        {"10.0.0.0/-1", "addr_pool: invalid prefix length in CIDR: 10.0.0.0/-1"},
        {"10.0.0.256/24", "addr_pool: invalid address: 10.0.0.256"},
        {"10.0.0.0/24                          ", "addr_pool: invalid CIDR"},
    };
    for (const auto &tc : cases) {
        std::string log;
        EXPECT_EQ(init(tc.cidr, &log), -1) << tc.cidr;
        EXPECT_NE(log.find(tc.message), std::string::npos) << log;
        EXPECT_NE(log.find("[ERR]"), std::string::npos) << log;
        // A refused init has to leave the count at zero; the allocation after the loop relies on
        // it to find an exhausted pool.
        EXPECT_EQ(pool.count, 0u);
    }
    EXPECT_EQ(alloc(-1), "") << "an uninitialised pool is exhausted";
}

TEST_F(AddrPool, RoundRobinReusesReleasedOffsetsOnlyWhenTheCursorComesRound)
{
    ASSERT_EQ(init("10.0.0.0/29"), 0);   // offsets 2..6
    EXPECT_EQ(alloc(), "10.0.0.2");
    EXPECT_EQ(alloc(), "10.0.0.3");
    EXPECT_EQ(alloc(), "10.0.0.4");
    release("10.0.0.3");
    EXPECT_EQ(alloc(), "10.0.0.5") << "the cursor goes on";
    EXPECT_EQ(alloc(), "10.0.0.6");
    EXPECT_EQ(alloc(), "10.0.0.3") << "after the last offset it wraps to the freed one";
    EXPECT_EQ(alloc(-1), "");
    // All other offsets are in use, so the search has to find 2 wherever the cursor stands.
    release("10.0.0.2");
    EXPECT_EQ(alloc(), "10.0.0.2");
}

// The pool takes its clock as a plain function without a user argument, so the time has to live in
// a global. It outlasts a test, so a test that uses it sets its own start value.
int64_t g_pool_now_ms = 0;
int64_t pool_clock() { return g_pool_now_ms; }

// A released address is held back from the round robin for the hold time, even when the cursor
// comes round to it or it is the only free one; only an allocation of exactly that offset (the
// same user coming back) takes it during the hold, and its hold ends with it.
TEST_F(AddrPool, ReleasedAddressIsHeldBackFromOthersForTheHold)
{
    ASSERT_EQ(init("10.0.0.0/29"), 0);   // offsets 2..6
    g_pool_now_ms = 50000;
    // Without this call a released offset is free at once, as the round robin test shows. The hold
    // is in milliseconds, while the log gives it in seconds.
    addr_pool_set_hold(&pool, 120000, pool_clock);
    EXPECT_EQ(alloc(), "10.0.0.2");
    EXPECT_EQ(alloc(), "10.0.0.3");
    std::string out = quiet([&] {
        uint8_t a[4] = {10, 0, 0, 2};
        addr_pool_release(&pool, a);
    });
    EXPECT_NE(out.find("addr_pool: released 10.0.0.2 (held back from other clients for 120 s)"), std::string::npos)
        << out;
    EXPECT_EQ(addr_pool_held_ms(&pool, 2), 120000u);
    EXPECT_EQ(alloc(), "10.0.0.4");
    EXPECT_EQ(alloc(), "10.0.0.5");
    EXPECT_EQ(alloc(), "10.0.0.6");
    // The cursor wraps to offset 2, which is free but held: the pool is exhausted, and says why.
    uint8_t a[4];
    out = quiet([&] { EXPECT_EQ(addr_pool_alloc(&pool, a), -1); });
    EXPECT_NE(out.find("addr_pool: exhausted (1 released addresses held back for up to 120 s)"), std::string::npos)
        << out;
    // The release was at 50000 and the hold ends at 170000; the clock now reads 169999, which
    // leaves 1 ms.
    g_pool_now_ms += 119999;
    EXPECT_EQ(addr_pool_held_ms(&pool, 2), 1u);
    EXPECT_EQ(alloc(-1), "") << "one millisecond of the hold is left";
    g_pool_now_ms += 1;
    EXPECT_EQ(addr_pool_held_ms(&pool, 2), 0u);
    EXPECT_EQ(alloc(), "10.0.0.2") << "the hold is over";

    // The same offset asked for by name during its hold: given, and the hold is over for good.
    release("10.0.0.4");
    EXPECT_GT(addr_pool_held_ms(&pool, 4), 0u);
    quiet([&] { EXPECT_EQ(addr_pool_alloc_pinned(&pool, 4, a), 0); });
    EXPECT_EQ(v4(a), "10.0.0.4");
    EXPECT_EQ(addr_pool_held_ms(&pool, 4), 0u) << "an offset in use is not held";
    release("10.0.0.4");
    EXPECT_EQ(addr_pool_held_ms(&pool, 4), 120000u) << "each release starts a new hold";

    // Releasing an offset nobody held starts no hold; neither does a pool without one.
    release("10.0.0.4");
    g_pool_now_ms += 60000;
    release("10.0.0.4");
    EXPECT_EQ(addr_pool_held_ms(&pool, 4), 60000u) << "a second release did not restart the hold";
    // Setting the hold to 0 affects later releases. Offset 4 still has 60 s of its old hold left,
    // so the round robin, which last gave 2, passes 3 (in use) and 4 (held) and gives 5, released
    // without a hold.
    addr_pool_set_hold(&pool, 0, pool_clock);
    release("10.0.0.5");
    EXPECT_EQ(addr_pool_held_ms(&pool, 5), 0u);
    EXPECT_EQ(alloc(), "10.0.0.5");
    // Offset 1 is the server's and 200 lies past the six offsets of a /29; both read as not held.
    EXPECT_EQ(addr_pool_held_ms(&pool, 1), 0u);
    EXPECT_EQ(addr_pool_held_ms(&pool, 200), 0u);
}

TEST_F(AddrPool, PinnedOffsets)
{
    // A /30 has offset 2 as its one client address: 0 is the network, 1 the server and 3 the
    // broadcast address, so these three pins must fail.
    ASSERT_EQ(init("10.0.0.0/30"), 0);
    uint8_t a[4];
    std::string out = quiet([&] {
        EXPECT_EQ(addr_pool_alloc_pinned(&pool, 0, a), -1);
        EXPECT_EQ(addr_pool_alloc_pinned(&pool, 1, a), -1);
        EXPECT_EQ(addr_pool_alloc_pinned(&pool, 3, a), -1);
    });
    EXPECT_EQ(out, "") << "refused pins log nothing";
    ASSERT_EQ(init("10.0.0.0/24"), 0);
    quiet([&] { ASSERT_EQ(addr_pool_alloc_pinned(&pool, 5, a), 0); });
    EXPECT_EQ(v4(a), "10.0.0.5");
    // The second pin of 5 fails because the offset is in use. After it, 254 is the last client
    // offset of a /24 and 255 its broadcast address.
    quiet([&] { EXPECT_EQ(addr_pool_alloc_pinned(&pool, 5, a), -1); });
    quiet([&] { EXPECT_EQ(addr_pool_alloc_pinned(&pool, 254, a), 0); });
    quiet([&] { EXPECT_EQ(addr_pool_alloc_pinned(&pool, 255, a), -1); });
    EXPECT_EQ(alloc(), "10.0.0.2") << "a pin does not move the cursor";
    EXPECT_EQ(alloc(), "10.0.0.3");
    EXPECT_EQ(alloc(), "10.0.0.4");
    EXPECT_EQ(alloc(), "10.0.0.6") << "the pinned offset is skipped";
}

TEST_F(AddrPool, ReleaseOutsideThePool)
{
    ASSERT_EQ(init("10.0.1.0/24"), 0);
    EXPECT_EQ(alloc(), "10.0.1.2");
    uint8_t below[4] = {10, 0, 0, 9};
    std::string out = quiet([&] { addr_pool_release(&pool, below); });
    EXPECT_NE(out.find("addr_pool: release underflow: addr outside pool range"), std::string::npos);
    uint8_t above[4] = {10, 0, 2, 2};
    out = quiet([&] { addr_pool_release(&pool, above); });
    EXPECT_EQ(out, "");
    uint8_t base[4] = {10, 0, 1, 0};
    out = quiet([&] { addr_pool_release(&pool, base); });
    EXPECT_EQ(out, "");
    // That this release is still logged shows that the three before it left offset 2 in use.
    uint8_t mine[4] = {10, 0, 1, 2};
    out = quiet([&] { addr_pool_release(&pool, mine); });
    EXPECT_NE(out.find("addr_pool: released 10.0.1.2"), std::string::npos);
}

// A base written with host bits set is taken as its network, so no address runs past the prefix
// into the next subnet (10.0.0.5/24 would otherwise hand out 10.0.1.0 to 10.0.1.3).
TEST_F(AddrPool, BaseWithHostBitsIsTakenAsItsNetwork)
{
    std::string log;
    ASSERT_EQ(init("10.0.0.5/24", &log), 0);
    EXPECT_NE(log.find("[WRN] addr_pool: 10.0.0.5 is not a network address; using 10.0.0.0/24"), std::string::npos)
        << log;
    uint8_t server[4];
    addr_pool_server_addr(&pool, server);
    EXPECT_EQ(v4(server), "10.0.0.1");
    std::string last;
    // 253 is the pool's 254 offsets less the server's. The shift by 8 drops the host byte, so the
    // check stops at the first address outside the /24.
    for (int i = 0; i < 253; i++) {
        last = alloc();
        ASSERT_EQ(num(last) >> 8, num("10.0.0.0") >> 8) << last << " left 10.0.0.0/24";
    }
    EXPECT_EQ(last, "10.0.0.254");
    EXPECT_EQ(alloc(-1), "");

    ASSERT_EQ(init("10.0.0.0/24", &log), 0);
    EXPECT_EQ(log.find("[WRN]"), std::string::npos) << "a network address gets no warning";
    ASSERT_EQ(init("192.168.7.7/30", &log), 0);
    EXPECT_EQ(alloc(), "192.168.7.6");
    EXPECT_EQ(alloc(-1), "");
}

TEST_F(AddrPool, EveryIpv6PrefixFromNinetySixTo126)
{
    for (int prefix = 96; prefix <= 126; prefix++) {
        SCOPED_TRACE(prefix);
        ASSERT_EQ(init("10.0.0.0/24"), 0);
        std::string cidr = "fd00:1::/" + std::to_string(prefix);
        std::string log;
        int rc = 0;
        log = quiet([&] { rc = addr_pool6_init(&pool, cidr.c_str()); });
        ASSERT_EQ(rc, 0) << log;
        EXPECT_NE(log.find("addr_pool6: fd00:1::/" + std::to_string(prefix) + " (sharing IPv4 offsets)"),
                  std::string::npos)
            << log;
        uint8_t a[16];
        addr_pool6_server_addr(&pool, a);
        EXPECT_EQ(v6(a), "fd00:1::1");
        // A /96 leaves 32 host bits, and shifting a 32-bit value by 32 is undefined, hence the
        // special case. Otherwise a /126 gives 3 and a /120 gives 255.
        uint32_t capacity = 128 - prefix >= 32 ? UINT32_MAX : (1u << (128 - prefix)) - 1;
        // The warning is due when the prefix cannot hold the 254 offsets of the IPv4 pool: a /120
        // holds 255 and stays quiet, a /121 holds 127 and warns.
        EXPECT_EQ(log.find("[WRN]") != std::string::npos, capacity < 254) << log;
        for (uint32_t offset = 2; offset <= 254; offset++) {
            int crc = addr_pool6_client_addr(&pool, offset, a);
            if (offset > capacity) {
                EXPECT_EQ(crc, -1) << offset;
                continue;
            }
            ASSERT_EQ(crc, 0);
            EXPECT_EQ(addr_pool6_offset(&pool, a), offset);
            // The offset goes into the last four bytes, so the first twelve, the /96, must match
            // the base.
            EXPECT_EQ(memcmp(a, pool.base6, 12), 0);
        }
    }
}

TEST_F(AddrPool, Ipv6Offsets)
{
    ASSERT_EQ(init("10.0.0.0/24"), 0);
    uint8_t a[16];
    EXPECT_EQ(addr_pool6_client_addr(&pool, 2, a), -1) << "no IPv6 pool yet";
    int rc = 0;
    quiet([&] { rc = addr_pool6_init(&pool, "fd00::/120"); });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(addr_pool6_client_addr(&pool, 2, a), 0);
    EXPECT_EQ(v6(a), "fd00::2");
    addr_pool6_server_addr(&pool, a);
    EXPECT_EQ(v6(a), "fd00::1");

    // 0 stands for an address outside the pool, and also for the base itself. Offset 255 is
    // reported although IPv4 ends at 254, as a /120 has room for it. In fd00::1:2 the last 32 bits
    // are 0x00010002, more than the 8 host bits allow.
    struct {
        const char *addr;
        uint32_t offset;
    } cases[] = {
        {"fd00::2", 2}, {"fd00::fe", 254}, {"fd00::ff", 255}, {"fd00::", 0},
        {"fd01::2", 0},   // another /96
        {"fd00::1:2", 0}, // same /96, outside the /120
    };
    for (const auto &tc : cases) {
        uint8_t x[16];
        ASSERT_EQ(inet_pton(AF_INET6, tc.addr, x), 1);
        EXPECT_EQ(addr_pool6_offset(&pool, x), tc.offset) << tc.addr;
    }

    // Host bits in the IPv6 base are cleared with a warning; the /126 keeps offsets 2 and 3.
    std::string log = quiet([&] { rc = addr_pool6_init(&pool, "fd00::1:7/126"); });
    ASSERT_EQ(rc, 0);
    EXPECT_NE(log.find("addr_pool6: fd00::1:7 is not a network address; using fd00::1:4/126"), std::string::npos)
        << log;
    EXPECT_NE(log.find("holds client offsets up to 3 only"), std::string::npos) << log;
    // The base is fd00::1:4, so offset 3 is fd00::1:7, the last address of the /126. IPv6 has no
    // broadcast address, so it can go to a client.
    ASSERT_EQ(addr_pool6_client_addr(&pool, 3, a), 0);
    EXPECT_EQ(v6(a), "fd00::1:7");
    EXPECT_EQ(addr_pool6_client_addr(&pool, 4, a), -1) << "fd00::1:8 is outside fd00::1:4/126";
}

TEST_F(AddrPool, Ipv6InitRefusals)
{
    ASSERT_EQ(init("10.0.0.0/24"), 0);
    // Unlike the IPv4 parser, this one reports trailing text and a missing length as out of range.
    // No row succeeds, so has_ipv6 must still be 0 after each.
    struct {
        const char *cidr;
        const char *message;
    } cases[] = {
        {"fd00::", "addr_pool6: invalid CIDR: fd00::"},
        {"fd00::/95", "addr_pool6: prefix length 95 out of range [96,126]"},
        {"fd00::/127", "addr_pool6: prefix length 127 out of range [96,126]"},
        {"fd00::/120x", "out of range [96,126]"},
        {"fd00::/", "out of range [96,126]"},
        {"fd00:::1/120", "addr_pool6: invalid address: fd00:::1"},
        {"10.0.0.0/120", "addr_pool6: invalid address: 10.0.0.0"},
    };
    for (const auto &tc : cases) {
        int rc = 0;
        std::string log = quiet([&] { rc = addr_pool6_init(&pool, tc.cidr); });
        EXPECT_EQ(rc, -1) << tc.cidr;
        EXPECT_NE(log.find(tc.message), std::string::npos) << log;
        EXPECT_EQ(pool.has_ipv6, 0u);
    }
}

}  // namespace
