// Route setup and teardown as argument vectors (the `ip` runs are scripted): discovery answers of
// every shape, the pin with and without gateway, the catch-all halves, IPv6, the failure undo
// paths and an exact teardown.
#include "host/platform/routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "host/client_run_ctx.h"
#include "tests/host/platform/fake_runner.h"
#include "tests/host/platform/platform_fixture.h"

namespace {

using namespace halyx::test;

// Counts the waits between discovery attempts. The hook given to route_set_sleep is a lambda
// without captures, so its count has to live outside the fixture.
int g_sleeps = 0;

// Each test scripts the answers of `ip` in run_, calls route_setup or route_teardown on ctx_, and
// compares the commands that run_ recorded, in order, with the expected list.
class RoutesTest : public ::testing::Test {
protected:
    // The table tests also call this at the start of each case to get a fresh context. It leaves
    // run_ alone, so those loops clear the scripted rules and recorded calls themselves.
    void SetUp() override
    {
        g_sleeps = 0;
        route_set_sleep([](unsigned) { g_sleeps++; });
        // The zeroing has to come first: the path manager, the server address and the names set
        // below would be wiped by it.
        std::memset(&ctx_, 0, sizeof ctx_);
        path_mgr_init(&ctx_.paths);
        server("192.0.2.10");
        std::strcpy(ctx_.tun.name, "hx0");
        std::strcpy(ctx_.peer_text, "10.8.0.1");
    }
    // Takes the counting hook out again, since it is set process-wide and would otherwise stay for
    // later tests.
    void TearDown() override { route_set_sleep(nullptr); }

    // Sets the address that gets pinned. Tests call it again in mid-run to move to another server
    // or to an IPv6 one.
    void server(const char *ip)
    {
        uint32_t len = 0;
        ASSERT_EQ(0, dns_resolve_host(ip, &ctx_.server_addr, &len));
        ctx_.server_addr_len = static_cast<int32_t>(len);
    }
    // Configures one path on the given interface, which discovery can use to choose among nexthops
    // or as its last resort.
    void first_path(const char *iface)
    {
        ctx_.paths.count = 1;
        std::strcpy(ctx_.paths.slots[0].iface, iface);
    }
    // The commands after the discovery queries (what was installed or removed).
    std::vector<std::string> changes() const
    {
        std::vector<std::string> out;
        // The fibmatch queries contain " route get " as well, so both kinds of discovery query
        // drop out, while additions and deletions stay in the order they were run.
        for (const std::string &c : run_.calls)
            if (c.find(" route get ") == std::string::npos && c.find(" flush ") == std::string::npos) out.push_back(c);
        return out;
    }

    FakeRunner run_;
    client_run_ctx_t ctx_{};
};

TEST_F(RoutesTest, DiscoveryAnswers)
{
    const struct Case {
        const char *name;
        const char *get_out;     // nullptr: `ip route get` fails
        const char *fib_out;     // nullptr: fibmatch fails
        const char *first_path;  // nullptr: no path configured
        const char *gw, *dev;
    } cases[] = {
        {"gateway", "192.0.2.10 via 10.1.0.1 dev eth0 src 10.1.0.2 uid 0\n    cache\n", nullptr, nullptr, "10.1.0.1",
         "eth0"},
        {"on-link", "192.0.2.10 dev ppp0 src 10.1.0.2 uid 0\n    cache\n", nullptr, nullptr, "", "ppp0"},
        {"long device name cut to 15", "192.0.2.10 via 10.1.0.1 dev abcdefghijklmnopqrst src 10.1.0.2\n", nullptr,
         nullptr, "10.1.0.1", "abcdefghijklmno"},
        {"multipath picks the first path", "192.0.2.10 nexthop via 10.1.0.1 dev eth0\n",
         "default proto static metric 1024\n\tnexthop via 10.1.0.1 dev eth0 weight 1\n\tnexthop via 10.2.0.1 dev wlan0 "
         "weight 1\n",
         "wlan0", "10.2.0.1", "wlan0"},
        {"multipath without path: first nexthop", nullptr,
         "default proto static\n\tnexthop via 10.1.0.1 dev eth0 weight 1\n\tnexthop via 10.2.0.1 dev wlan0 weight 1\n",
         nullptr, "10.1.0.1", "eth0"},
        {"get without dev", "192.0.2.10 unreachable\n", "default via 10.3.0.1 dev eth3 proto static\n", nullptr,
         "10.3.0.1", "eth3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Without this the answers scripted for one case would still be there for the next.
        run_.rules.clear();
        run_.calls.clear();
        if (c.first_path != nullptr) first_path(c.first_path);
        if (c.get_out != nullptr) {
            run_.on("ip -4 route get 192.0.2.10", 0, c.get_out);
        } else {
            run_.on("ip -4 route get 192.0.2.10", 2, "");
        }
        // The word fibmatch stands before the address, so this rule and the plain query's rule
        // above do not match each other's commands.
        run_.on("ip -4 route get fibmatch", c.fib_out != nullptr ? 0 : 2, c.fib_out != nullptr ? c.fib_out : "");
        ASSERT_EQ(0, route_setup(&ctx_)) << run_.all();
        EXPECT_STREQ(c.gw, ctx_.server_gw);
        EXPECT_STREQ(c.dev, ctx_.server_dev);
        // An answer found through fibmatch counts within the same attempt, so even the cases where
        // the plain query is of no use finish without a wait.
        EXPECT_EQ(0, g_sleeps);
        const std::string pin = std::string("ip route add 192.0.2.10/32 ") +
                                (c.gw[0] != '\0' ? std::string("via ") + c.gw + " " : "") + "dev " + c.dev + " proto 161";
        // The two /1 routes together cover all IPv4 addresses and are more specific than a default
        // route, so they win over it without replacing it. The /32 pin is more specific still and
        // keeps traffic to the server out of the TUN.
        const std::vector<std::string> want = {pin, "ip route add 0.0.0.0/1 dev hx0 proto 161",
                                               "ip route add 128.0.0.0/1 dev hx0 proto 161"};
        EXPECT_EQ(want, changes()) << run_.all();
        // Discovery comes first; nothing is flushed (a route of our protocol may be another
        // running client's).
        ASSERT_FALSE(run_.calls.empty());
        EXPECT_EQ("ip -4 route get 192.0.2.10", run_.calls[0]);
        EXPECT_TRUE(run_.matching("ip -4 route flush").empty()) << run_.all();
        EXPECT_TRUE(run_.matching("ip -6 route flush").empty()) << run_.all();
        route_teardown(&ctx_);
    }
}

TEST_F(RoutesTest, SixFailedAttempts)
{
    // This prefix also covers the fibmatch form, so both queries fail in every attempt.
    run_.on("ip -4 route get", 2, "");
    EXPECT_EQ(-1, route_setup(&ctx_)) << "no path interface to fall back to";
    // Waits fall between attempts: six attempts make five, with none after the last.
    EXPECT_EQ(5, g_sleeps);
    EXPECT_TRUE(changes().empty()) << run_.all();
    EXPECT_EQ(0u, ctx_.routes_active);

    // The failing rule stays in place; only the configured path differs from the first half of the
    // test.
    run_.calls.clear();
    g_sleeps = 0;
    first_path("wwan0");
    ASSERT_EQ(0, route_setup(&ctx_));
    // The path's interface is the fallback after the last attempt, not a shortcut: all five waits
    // still happen.
    EXPECT_EQ(5, g_sleeps);
    EXPECT_STREQ("", ctx_.server_gw);
    EXPECT_STREQ("wwan0", ctx_.server_dev);
    EXPECT_EQ("ip route add 192.0.2.10/32 dev wwan0 proto 161", changes().at(0));
}

TEST_F(RoutesTest, TeardownRemovesExactlyWhatWasAdded)
{
    run_.on("ip -4 route get 192.0.2.10", 0, "192.0.2.10 via 10.1.0.1 dev eth0 src 10.1.0.2\n");
    ctx_.tunnel_has_ipv6 = 1;
    // Makes the IPv4 halves go via peer_text, 10.8.0.1. The IPv6 halves name only the device
    // either way.
    ctx_.route_via_server = 1;
    ASSERT_EQ(0, route_setup(&ctx_));
    const std::vector<std::string> setup = {
        "ip route add 192.0.2.10/32 via 10.1.0.1 dev eth0 proto 161",
        "ip route add 0.0.0.0/1 via 10.8.0.1 dev hx0 proto 161",
        "ip route add 128.0.0.0/1 via 10.8.0.1 dev hx0 proto 161",
        "ip route add ::/1 dev hx0 proto 161",
        "ip route add 8000::/1 dev hx0 proto 161",
    };
    EXPECT_EQ(setup, changes());
    EXPECT_TRUE(run_.matching("ip route replace").empty()) << "nothing of the host's may be overwritten";
    EXPECT_TRUE(run_.matching("ip route add default").empty()) << "the host's default route stays the only one";
    EXPECT_EQ(1u, ctx_.routes_active);
    EXPECT_EQ(1u, ctx_.routes6_active);

    // The TUN and server address may change before the teardown: it removes what was added.
    run_.calls.clear();
    std::strcpy(ctx_.tun.name, "other");
    server("198.51.100.1");
    route_teardown(&ctx_);
    // The pin goes last. Were it deleted while the halves still stood, traffic to the server would
    // match a half and enter the TUN. The halves are deleted by prefix and device, without the
    // gateway they were added with.
    const std::vector<std::string> down = {
        "ip route del ::/1 dev hx0 proto 161",
        "ip route del 8000::/1 dev hx0 proto 161",
        "ip route del 0.0.0.0/1 dev hx0 proto 161",
        "ip route del 128.0.0.0/1 dev hx0 proto 161",
        "ip route del 192.0.2.10/32 via 10.1.0.1 dev eth0 proto 161",
    };
    // Compares the raw calls, not changes(), so a stray query during the teardown would fail the
    // test too.
    EXPECT_EQ(down, run_.calls);
    run_.calls.clear();
    route_teardown(&ctx_);
    EXPECT_TRUE(run_.calls.empty()) << "a second teardown runs nothing";

    // A reconnect destroys the TUN, and the kernel takes the halves through it along: the
    // teardown before the next setup removes only the pin, whose device is still there.
    run_.on("ip -4 route get 198.51.100.1", 0, "198.51.100.1 via 10.1.0.1 dev eth0 src 10.1.0.2\n");
    ASSERT_EQ(0, route_setup(&ctx_));
    run_.calls.clear();
    // Has to come before the teardown, which would otherwise also try to delete the halves that
    // went away with the device.
    route_tun_gone(&ctx_);
    route_teardown(&ctx_);
    EXPECT_EQ(std::vector<std::string>{"ip route del 198.51.100.1/32 via 10.1.0.1 dev eth0 proto 161"}, run_.calls);
    EXPECT_EQ(0u, ctx_.routes_active);
    EXPECT_EQ(0u, ctx_.routes6_active);
}

// The client sets its routes up from its loop thread, which waits for every child: under load
// each took 0.1-0.4 s, and the seven of a tunnel coming up held the loop for 1.5 s.
TEST_F(RoutesTest, SetupAndTeardownEachMakeTheirChangesInOneChild)
{
    run_.on("ip -4 route get 192.0.2.10", 0, "192.0.2.10 via 10.1.0.1 dev eth0 src 10.1.0.2\n");
    ctx_.tunnel_has_ipv6 = 1;
    ASSERT_EQ(0, route_setup(&ctx_));
    EXPECT_EQ(5u, changes().size()) << run_.all();
    EXPECT_EQ(2, run_.children) << "the discovery, then the pin and the four halves together\n" << run_.all();
    // Reset so that the check below counts the teardown alone.
    run_.children = 0;
    route_teardown(&ctx_);
    EXPECT_EQ(1, run_.children) << run_.all();
}

TEST_F(RoutesTest, FailuresUndoWhatWasAdded)
{
    const struct Case {
        const char *name;
        const char *fail;                 // the command prefix that fails
        const char *fib_out;              // fibmatch answer after a failed pin
        int result;
        std::vector<std::string> changes;
    } cases[] = {
        {"pin refused", "ip route add 192.0.2.10/32", "default via 10.1.0.1 dev eth0\n", -1,
         {"ip route add 192.0.2.10/32 via 10.1.0.1 dev eth0 proto 161"}},
        {"host route already there: kept, not ours", "ip route add 192.0.2.10/32",
         "192.0.2.10 via 10.1.0.9 dev eth0 proto static\n", 0,
         {"ip route add 192.0.2.10/32 via 10.1.0.1 dev eth0 proto 161", "ip route add 0.0.0.0/1 dev hx0 proto 161",
          "ip route add 128.0.0.0/1 dev hx0 proto 161"}},
        {"second half refused", "ip route add 128.0.0.0/1", "", -1,
         {"ip route add 192.0.2.10/32 via 10.1.0.1 dev eth0 proto 161", "ip route add 0.0.0.0/1 dev hx0 proto 161",
          "ip route add 128.0.0.0/1 dev hx0 proto 161", "ip route del 0.0.0.0/1 dev hx0 proto 161",
          "ip route del 128.0.0.0/1 dev hx0 proto 161", "ip route del 192.0.2.10/32 via 10.1.0.1 dev eth0 proto 161"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run_.rules.clear();
        run_.calls.clear();
        run_.on(c.fail, 2);
        run_.on("ip -4 route get 192.0.2.10", 0, "192.0.2.10 via 10.1.0.1 dev eth0 src 10.1.0.2\n");
        run_.on("ip -4 route get fibmatch", 0, c.fib_out);
        EXPECT_EQ(c.result, route_setup(&ctx_));
        EXPECT_EQ(c.changes, changes()) << run_.all();
        run_.calls.clear();
        route_teardown(&ctx_);
        // After a success only the halves may be deleted, since the pin's place was taken by the
        // host's own route. After a failure setup has already undone its work, so the teardown has
        // nothing to run.
        if (c.result == 0) {
            EXPECT_TRUE(run_.matching("ip route del 192.0.2.10").empty()) << "a host route not ours is never deleted";
        } else {
            EXPECT_TRUE(run_.calls.empty());
        }
    }
}

TEST_F(RoutesTest, Ipv6ServerAndIpv6HalvesFailing)
{
    server("2001:db8::5");
    // Here "from ::" stands between the destination and "via", so the gateway has to be found by
    // its keyword and not by its position. The gateway is link-local and means something only
    // together with its device.
    run_.on("ip -6 route get 2001:db8::5", 0, "2001:db8::5 from :: via fe80::1 dev eth0 proto ra src 2001:db8::2\n");
    // Refuses the second IPv6 half, after ::/1 has already been added.
    run_.on("ip route add 8000::/1", 2);
    ctx_.tunnel_has_ipv6 = 1;
    StderrCapture log;
    ASSERT_EQ(0, route_setup(&ctx_));
    log.restore();
    EXPECT_EQ(1u, log.count("failed to set IPv6 catch-all routes (continuing IPv4-only)"));
    // The lone ::/1 is taken back, or half of the IPv6 addresses would go through the TUN and the
    // rest past it. The pin and the IPv4 halves stay, and setup still succeeds.
    const std::vector<std::string> want = {
        "ip route add 2001:db8::5/128 via fe80::1 dev eth0 proto 161",
        "ip route add 0.0.0.0/1 dev hx0 proto 161",
        "ip route add 128.0.0.0/1 dev hx0 proto 161",
        "ip route add ::/1 dev hx0 proto 161",
        "ip route add 8000::/1 dev hx0 proto 161",
        "ip route del ::/1 dev hx0 proto 161",
    };
    EXPECT_EQ(want, changes());
    EXPECT_EQ(0u, ctx_.routes6_active);
}

}  // namespace
