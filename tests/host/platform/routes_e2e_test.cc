// Routes with the real `ip` in a namespace of its own, over three uplink shapes (gateway,
// point-to-point without gateway, multipath default): while up, the server is reached through
// the uplink and everything else through the TUN, the host's default route untouched; after
// teardown `ip route` and `ip -6 route` are as before. A killed run's pin is swept, a live run's
// is not.
#include "host/platform/routes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host/client_run_ctx.h"
#include "host/platform/run_state.h"
#include "host/platform/tun.h"
#include "tests/host/platform/platform_fixture.h"

namespace {

using namespace halyx::test;

class RoutesE2e : public PlatformNetnsTest {
protected:
    RoutesE2e() : PlatformNetnsTest("hpro") {}
    void SetUp() override
    {
        PlatformNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        ns_ = ns("c");
        for (const char *cmd : {"ip link add c0 type veth peer name c0p", "ip link add c1 type veth peer name c1p",
                                "ip link set c0 up", "ip link set c0p up", "ip link set c1 up", "ip link set c1p up",
                                "ip addr add 10.61.0.2/24 dev c0", "ip addr add 10.63.0.2/24 dev c1",
                                "ip -6 addr add fd61::2/64 dev c0 nodad", "ip -6 route add default via fd61::1 dev c0"}) {
            ASSERT_TRUE(run(ns_, cmd));
        }
        ASSERT_TRUE(enter(ns_));
        std::memset(&ctx_, 0, sizeof ctx_);
        path_mgr_init(&ctx_.paths);
        uint32_t len = 0;
        ASSERT_EQ(0, dns_resolve_host("10.62.0.1", &ctx_.server_addr, &len));
        ctx_.server_addr_len = static_cast<int32_t>(len);
        ASSERT_EQ(0, tun_open(&ctx_.tun, dev("hpr").c_str()));
        ASSERT_EQ(0, tun_set_addr(&ctx_.tun, "10.77.0.2", "10.77.0.1", 32));
        ASSERT_EQ(0, tun_set_up(&ctx_.tun));
        ASSERT_EQ(0, tun_set_addr6(&ctx_.tun, "fd77::2", 64));
        std::strcpy(ctx_.peer_text, "10.77.0.1");
        ctx_.tunnel_has_ipv6 = 1;
    }
    void TearDown() override
    {
        tun_destroy(&ctx_.tun);
        PlatformNetnsTest::TearDown();
    }
    std::string q(const std::string &cmd) { return sh_out(in(ns_, cmd)); }
    std::string snapshot() { return q("ip route") + "--\n" + q("ip -6 route"); }
    // The interface `ip route get` names for a destination.
    std::string dev_for(const std::string &dst)
    {
        const std::string out = q("ip route get " + dst);
        const size_t p = out.find(" dev ");
        if (p == std::string::npos) return "(" + out + ")";
        return out.substr(p + 5, out.find(' ', p + 5) - p - 5);
    }

    std::string ns_;
    client_run_ctx_t ctx_{};
};

TEST_F(RoutesE2e, UplinkShapes)
{
    const struct Case {
        const char *name;
        const char *default_route;
        const char *first_path;   // "" for none
        const char *pin;          // expected line in `ip route`
        const char *uplink;
    } cases[] = {
        {"gateway", "ip route add default via 10.61.0.1 dev c0", "", "10.62.0.1 via 10.61.0.1 dev c0 proto 161", "c0"},
        {"point-to-point, no gateway", "ip route add default dev c0", "", "10.62.0.1 dev c0 proto 161", "c0"},
        {"multipath, first path c1",
         "ip route add default nexthop via 10.61.0.1 dev c0 nexthop via 10.63.0.1 dev c1", "c1",
         "10.62.0.1 via 10.63.0.1 dev c1 proto 161", "c1"},
        {"multipath, first path c0",
         "ip route add default nexthop via 10.61.0.1 dev c0 nexthop via 10.63.0.1 dev c1", "c0",
         "10.62.0.1 via 10.61.0.1 dev c0 proto 161", "c0"},
    };
    const std::string T = ctx_.tun.name;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sh(in(ns_, "ip route del default"));
        ASSERT_TRUE(run(ns_, c.default_route));
        ctx_.paths.count = c.first_path[0] != '\0' ? 1 : 0;
        std::strcpy(ctx_.paths.slots[0].iface, c.first_path);
        const std::string before = snapshot();
        const std::string default_before = q("ip route show default");

        ASSERT_EQ(0, route_setup(&ctx_)) << q("ip route");
        const std::string up = q("ip route");
        EXPECT_NE(std::string::npos, up.find(c.pin)) << up;
        EXPECT_EQ(c.uplink, dev_for("10.62.0.1")) << "our UDP to the server must not loop into the TUN";
        EXPECT_EQ(T, dev_for("203.0.113.9"));
        EXPECT_EQ(T, dev_for("10.200.1.1"));
        EXPECT_EQ(default_before, q("ip route show default")) << "the host's default route stays as it was";
        const std::string get6 = q("ip -6 route get 2001:db8:99::1");
        EXPECT_NE(std::string::npos, get6.find("dev " + T)) << get6;

        route_teardown(&ctx_);
        EXPECT_EQ(before, snapshot());
    }
}

// A pin recorded by a run that is gone is swept; one recorded by a run still alive (another
// client beside us) stays until that run is gone too.
TEST_F(RoutesE2e, KilledRunsPinIsSweptALiveRunsPinStays)
{
    char dir[] = "/tmp/halyx-runstate-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    run_state_set_dir(dir);
    ASSERT_TRUE(run(ns_, "ip route add default via 10.61.0.1 dev c0"));
    const std::string before = snapshot();
    // A run records its pin and then dies (or lives on until told to go).
    auto record = [&](const char *pin, bool live) {
        int ready[2], done[2];
        EXPECT_EQ(0, pipe(ready));
        EXPECT_EQ(0, pipe(done));
        const pid_t pid = fork();
        if (pid == 0) {
            client_run_ctx_t other{};
            if (run_state_open(&other.run_state) != 0) _exit(1);
            std::strcpy(other.route_pin, pin);
            std::strcpy(other.route_pin_family, "-4");
            std::strcpy(other.route_pin_gw, "10.61.0.1");
            std::strcpy(other.route_pin_dev, "c0");
            run_state_note(&other);
            (void)!write(ready[1], "x", 1);
            char c;
            if (live) (void)!read(done[0], &c, 1);
            _exit(0);   // no run_state_close: what a killed run leaves
        }
        char c;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        EXPECT_TRUE(run(ns_, std::string("ip route add ") + pin + " via 10.61.0.1 dev c0 proto 161"));
        if (!live) waitpid(pid, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
        close(done[0]);
        return std::pair<pid_t, int>{pid, done[1]};
    };
    record("10.62.0.9/32", false);
    const auto [live_pid, live_done] = record("10.62.0.8/32", true);

    ASSERT_EQ(0, route_setup(&ctx_));
    const std::string up = q("ip route");
    EXPECT_EQ(std::string::npos, up.find("10.62.0.9")) << up;
    EXPECT_NE(std::string::npos, up.find("10.62.0.8 via 10.61.0.1 dev c0 proto 161")) << up;
    route_teardown(&ctx_);
    EXPECT_NE(std::string::npos, q("ip route").find("10.62.0.8"));

    (void)!write(live_done, "x", 1);
    close(live_done);
    waitpid(live_pid, nullptr, 0);
    route_sweep_stale(&ctx_);
    EXPECT_EQ(before, snapshot());
    run_state_set_dir(nullptr);
    sh(std::string("rm -rf ") + dir);
}

}  // namespace
