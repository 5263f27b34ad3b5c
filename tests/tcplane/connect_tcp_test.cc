// The connect-tcp path form (parse and format) and the egress access check.
#include "tcplane/connect_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of the parser table. host and port are compared only when rc is 0, so refused rows fill
// them with nullptr and 0.
struct PathCase {
    const char *path;
    int rc;
    const char *host;
    uint16_t port;
};

TEST(ConnectTcpPath, ParsesOnlyTheExactForm)
{
    // These two lengths sit on either side of the host limit. 45 characters is the longest text an
    // IPv6 address can have, so h45 must pass and h46 must fail. A run of 'a' is enough because
    // the path parser does not check that the host is an address.
    const std::string h45(45, 'a');
    const std::string h46(46, 'a');
    // The table rows keep raw c_str() pointers into these strings, so they must be declared before
    // cases and stay unchanged while it is in use.
    const std::string p45 = std::string(kConnectTcpPathPrefix) + h45 + "/1/";
    const std::string p46 = std::string(kConnectTcpPathPrefix) + h46 + "/1/";
    // Ports are tested at both ends of the range: 1 and 65535 pass, 0 and 65536 fail. The other
    // refused rows each break one part of the form, such as a missing final slash, trailing bytes,
    // an empty host or an empty port.
    const std::vector<PathCase> cases = {
        {"/.well-known/halyx/tcp/198.51.100.7/443/", 0, "198.51.100.7", 443},
        {"/.well-known/halyx/tcp/2001:db8::1/22/", 0, "2001:db8::1", 22},
        {"/.well-known/halyx/tcp/example.com/80/", 0, "example.com", 80},   // checked later, as an address
        {"/.well-known/halyx/tcp/1.2.3.4/1/", 0, "1.2.3.4", 1},
        {"/.well-known/halyx/tcp/1.2.3.4/65535/", 0, "1.2.3.4", 65535},
        {"/.well-known/halyx/tcp/1.2.3.4/00080/", -1, nullptr, 0},   // leading zeros: not the port's one spelling
        {"/.well-known/halyx/tcp/1.2.3.4/08/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/00/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/10/", 0, "1.2.3.4", 10},
        {p45.c_str(), 0, h45.c_str(), 1},
        {p46.c_str(), -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/0/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/65536/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/000001/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/80", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/80/x", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/80//", -1, nullptr, 0},
        {"/.well-known/halyx/tcp//80/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4//", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/8a/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4/+80/", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/1.2.3.4", -1, nullptr, 0},
        {"/.well-known/halyx/tcp/", -1, nullptr, 0},
        {"/.well-known/halyx/udp/1.2.3.4/80/", -1, nullptr, 0},
        {"/.well-known/masque/ip/*/*/", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        char host[kConnectTcpHostMax];
        uint16_t port = 0;
        // ASSERT ends the whole test at the first wrong return code, so the host buffer, which
        // starts uninitialised, is read only after an expected success.
        ASSERT_EQ(c.rc, connect_tcp_parse_path(c.path, strlen(c.path), host, sizeof(host), &port));
        if (c.rc == 0) {
            EXPECT_STREQ(c.host, host);
            EXPECT_EQ(c.port, port);
        }
    }
}

TEST(ConnectTcpPath, ReadsOnlyTheGivenLengthAndRefusesEmbeddedNul)
{
    // The value is not NUL-terminated by the HTTP/3 layer: a length that cuts the final "/"
    // off is a malformed path even though the bytes after it would complete it.
    const char path[] = "/.well-known/halyx/tcp/1.2.3.4/80/";
    char host[kConnectTcpHostMax];
    uint16_t port = 0;
    // sizeof(path) also counts the terminating NUL. Subtracting 1 therefore gives the full path,
    // and subtracting 2 drops the last slash.
    EXPECT_EQ(-1, connect_tcp_parse_path(path, sizeof(path) - 2, host, sizeof(host), &port));
    // The escape ends at the dot, so the array holds one NUL in the middle of the host. The length
    // comes from sizeof because strlen would stop after "1.2" and test a different, merely
    // truncated path.
    const char nul[] = "/.well-known/halyx/tcp/1.2\0.3.4/80/";
    EXPECT_EQ(-1, connect_tcp_parse_path(nul, sizeof(nul) - 1, host, sizeof(host), &port));
    // A host buffer too small for the host is a refusal, not a cut.
    char small[4];
    EXPECT_EQ(-1, connect_tcp_parse_path(path, sizeof(path) - 1, small, sizeof(small), &port));
}

TEST(ConnectTcpPath, HostTextMustBeAnAddressLiteral)
{
    struct HostCase {
        const char *text;
        int rc;
        uint8_t version;
    };
    // "example.com" passes the path parser above but must fail here, which shows that the address
    // check is a second step callers have to make. An IPv4-mapped address stays version 6 and is
    // not folded to version 4.
    const std::vector<HostCase> cases = {
        {"198.51.100.7", 0, 4}, {"2001:db8::1", 0, 6},   {"::ffff:1.2.3.4", 0, 6}, {"example.com", -1, 0},
        {"1.2.3", -1, 0},       {"01.2.3.4", -1, 0},     {"0x7f.0.0.1", -1, 0},    {"fe80::1%eth0", -1, 0},
        {"1.2.3.4:80", -1, 0},  {"[2001:db8::1]", -1, 0},
    };
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t ver = 0;
        uint8_t addr[16];
        ASSERT_EQ(c.rc, connect_tcp_parse_host(c.text, &ver, addr));
        if (c.rc == 0) {
            EXPECT_EQ(c.version, ver);
        }
    }
}

TEST(ConnectTcpPath, FormatRoundTripsThroughTheParser)
{
    // A null path means the exact spelling is not compared; the row still has to survive the round
    // trip.
    struct Dest {
        const char *text;
        uint16_t port;
        const char *path;
    };
    // The formatted text may differ from the input: "2001:db8:0:0:0:0:0:1" comes out as
    // "2001:db8::1". That is why the round trip below compares address bytes and not the host
    // text.
    const std::vector<Dest> cases = {
        {"198.51.100.7", 443, "/.well-known/halyx/tcp/198.51.100.7/443/"},
        {"0.0.0.0", 1, "/.well-known/halyx/tcp/0.0.0.0/1/"},
        {"2001:db8:0:0:0:0:0:1", 65535, "/.well-known/halyx/tcp/2001:db8::1/65535/"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 9, nullptr},   // the longest text
    };
    for (const Dest &d : cases) {
        SCOPED_TRACE(d.text);
        uint8_t ver = 0;
        uint8_t addr[16];
        ASSERT_EQ(0, connect_tcp_parse_host(d.text, &ver, addr));
        char path[kConnectTcpPathMax];
        const int n = connect_tcp_format_path(path, sizeof(path), ver, addr, d.port);
        ASSERT_GT(n, 0);
        // The return value is the length without the NUL, and so it can be passed straight to the
        // parser as the path length.
        ASSERT_EQ(strlen(path), static_cast<size_t>(n));
        if (d.path != nullptr) {
            EXPECT_STREQ(d.path, path);
        }
        char host[kConnectTcpHostMax];
        uint16_t port = 0;
        ASSERT_EQ(0, connect_tcp_parse_path(path, static_cast<size_t>(n), host, sizeof(host), &port));
        uint8_t ver2 = 0;
        uint8_t addr2[16];
        ASSERT_EQ(0, connect_tcp_parse_host(host, &ver2, addr2));
        EXPECT_EQ(ver, ver2);
        // All 16 bytes are compared for IPv4 too. Both buffers start uninitialised, so this also
        // expects the host parser to fill the 12 bytes after an IPv4 address the same way each
        // time.
        EXPECT_EQ(0, memcmp(addr, addr2, 16));
        EXPECT_EQ(d.port, port);
    }
    uint8_t any[16] = {};
    char path[kConnectTcpPathMax];
    EXPECT_EQ(-1, connect_tcp_format_path(path, sizeof(path), 4, any, 0));
    EXPECT_EQ(-1, connect_tcp_format_path(path, sizeof(path), 5, any, 80));
    EXPECT_EQ(-1, connect_tcp_format_path(path, 20, 4, any, 80));
}

egress_rule_t rule(const char *cidr)
{
    egress_rule_t r{};
    std::string s(cidr);
    const size_t slash = s.find('/');
    const std::string a = s.substr(0, slash);
    r.prefix_len = static_cast<uint8_t>(std::stoi(s.substr(slash + 1)));
    // A colon appears in every IPv6 text and in no IPv4 text, so it decides the family. For IPv4
    // only the first 4 bytes of addr are written and the rest stay zero from r{}.
    if (a.find(':') != std::string::npos) {
        r.ip_version = 6;
        EXPECT_EQ(1, inet_pton(AF_INET6, a.c_str(), r.addr));
    } else {
        r.ip_version = 4;
        EXPECT_EQ(1, inet_pton(AF_INET, a.c_str(), r.addr));
    }
    return r;
}

// One destination and the expected verdict. dest must be an address literal, because check()
// asserts that it parses before asking about access.
struct AclCase {
    const char *dest;
    bool allowed;
};

// Runs the check for every case against one configuration.
void check(const connect_tcp_acl_t &acl, const std::vector<AclCase> &cases)
{
    // An ASSERT inside this helper returns from the helper alone, so a literal that does not parse
    // skips the remaining rows here but not the rest of the calling test.
    for (const AclCase &c : cases) {
        SCOPED_TRACE(c.dest);
        uint8_t ver = 0;
        uint8_t addr[16];
        ASSERT_EQ(0, connect_tcp_parse_host(c.dest, &ver, addr));
        EXPECT_EQ(c.allowed, connect_tcp_egress_allowed(&acl, ver, addr));
    }
}

TEST(ConnectTcpAcl, BuiltInRangesAndThePoolAreRefusedByDefault)
{
    // The zeroed configuration has empty allow and deny lists, which leaves the built-in ranges
    // and the two pool rules as the sources of refusal. Slot 0 holds the IPv4 pool and slot 1 the
    // IPv6 pool.
    connect_tcp_acl_t acl{};
    acl.pool[0] = rule("10.77.0.0/24");
    acl.pool[1] = rule("fd77::/120");
    check(acl, {
                   {"198.51.100.7", true},   {"8.8.8.8", true},          {"2001:db8::1", true},
                   {"0.1.2.3", false},       {"127.0.0.1", false},       {"127.255.255.254", false},
                   {"10.1.2.3", false},      {"172.16.0.1", false},      {"172.31.255.255", false},
                   {"172.32.0.1", true},     {"192.168.1.1", false},     {"169.254.1.1", false},
                   {"100.64.0.1", false},    {"100.127.255.255", false}, {"100.128.0.1", true},
                   {"224.0.0.1", false},     {"239.1.1.1", false},       {"240.0.0.1", false},
                   {"255.255.255.255", false}, {"::1", false},           {"::", false},
                   {"fe80::1", false},       {"febf::1", false},         {"fec0::1", false},
                   {"feff::1", false},       {"ff00::1", false},         {"2002:808:808::1", false},
                   {"64:ff9b::808:808", false}, {"64:ff9b:1::808:808", false}, {"64:ff9b:2::1", true},
                   {"2003::1", true},
                   {"fc00::1", false},       {"fd12::1", false},         {"ff02::1", false},
                   {"::ffff:8.8.8.8", false}, {"10.77.0.2", false},      {"fd77::2", false},
               });
}

TEST(ConnectTcpAcl, AllowComesBeforeTheBuiltInsAndTheDenyList)
{
    const egress_rule_t allow[] = {rule("192.168.0.0/16"), rule("10.77.0.0/24"), rule("fd00::/8")};
    const egress_rule_t deny[] = {rule("192.168.5.0/24"), rule("203.0.113.0/24"), rule("2001:db8:bad::/48")};
    // The counts must match the array lengths. The empty second pool slot has version 0 and
    // therefore matches no address.
    connect_tcp_acl_t acl{allow, 3, deny, 3, {rule("10.77.0.0/24"), {}}};
    check(acl, {
                   // an EgressAllow entry wins over the built-ins and over an EgressDeny entry
                   {"192.168.5.9", true},
                   {"192.168.1.1", true},
                   {"fd12::1", true},
                   // and admits the pool it covers: client-to-client through the lane
                   {"10.77.0.9", true},
                   // EgressDeny refuses what is not allowed
                   {"203.0.113.5", false},
                   {"2001:db8:bad::1", false},
                   {"2001:db8:bae::1", true},
                   {"203.0.114.5", true},
                   // still refused: other built-ins, and no IPv6 pool rule means none is checked
                   {"10.1.2.3", false},
                   {"fe80::1", false},
               });
}

TEST(ConnectTcpAcl, TheServerHostItselfCannotBeOpenedByAnAllowEntry)
{
    // These two entries cover every address of both versions, so a refusal in this table must be
    // decided ahead of the allow list.
    const egress_rule_t allow[] = {rule("0.0.0.0/0"), rule("::/0")};
    connect_tcp_acl_t acl{allow, 2, nullptr, 0, {}};
    check(acl, {
                   {"127.0.0.1", false},
                   {"0.0.0.0", false},
                   {"0.1.2.3", false},
                   {"::1", false},
                   {"::", false},
                   {"::ffff:127.0.0.1", false},
                   {"::ffff:8.8.8.8", false},
                   // IPv4-compatible, and 6to4 or NAT64 carrying a loopback or unspecified address
                   {"::2", false},
                   {"::127.0.0.1", false},
                   {"2002:7f00:1::1", false},
                   {"2002:0:1::1", false},
                   {"64:ff9b::127.0.0.1", false},
                   {"64:ff9b:1::7f00:1", false},
                   // but an allow entry admits the translated ranges otherwise
                   {"2002:808:808::1", true},
                   {"64:ff9b::8.8.8.8", true},
                   {"10.1.2.3", true},
                   {"fe80::1", true},
                   {"::1:0:0:2", true},
               });
}

TEST(ConnectTcpAcl, RuleMatchNeedsItsVersionAndAValidPrefix)
{
    uint8_t v4[16] = {198, 51, 100, 7};
    uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    struct RuleCase {
        egress_rule_t r;
        uint8_t ver;
        const uint8_t *addr;
        bool match;
    };
    // Prefix length 0 matches every address of the rule's version, as all4 shows, so a zeroed rule
    // is kept from matching everything only by its version 0.
    egress_rule_t zero{};
    egress_rule_t long4 = rule("198.51.100.7/32");
    // The length is set by hand to one more than an IPv4 address has bits. The rule's address
    // equals v4, so the length alone must cause the mismatch; long6 does the same with 129.
    long4.prefix_len = 33;
    egress_rule_t long6 = rule("2001:db8::/32");
    long6.prefix_len = 129;
    egress_rule_t all4 = rule("0.0.0.0/0");
    const std::vector<RuleCase> cases = {
        {rule("198.51.100.0/24"), 4, v4, true},  {rule("198.51.100.0/25"), 4, v4, true},
        {rule("198.51.100.128/25"), 4, v4, false}, {rule("198.51.100.6/31"), 4, v4, true},
        {rule("198.51.100.6/32"), 4, v4, false}, {all4, 4, v4, true},
        {all4, 6, v6, false},                    {rule("2001:db8::/32"), 6, v6, true},
        {rule("2001:db8::/32"), 4, v4, false},   {zero, 4, v4, false},
        {long4, 4, v4, false},                   {long6, 6, v6, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].match, connect_tcp_rule_match(&cases[i].r, cases[i].ver, cases[i].addr));
    }
}

TEST(ConnectTcpAcl, TimeoutMapsTo504AndEveryOtherFailureTo502)
{
    EXPECT_EQ(504, connect_tcp_status_from_errno(ETIMEDOUT));
    // The 0 stands for a failure that left no errno; it must still produce an error status.
    for (int e : {ECONNREFUSED, EHOSTUNREACH, ENETUNREACH, ECONNRESET, EACCES, 0}) {
        EXPECT_EQ(502, connect_tcp_status_from_errno(e)) << e;
    }
}

}  // namespace
