// The host is left exactly as it was. A small driver (a forked child of this test that runs the
// platform steps the way the client run loop does: TUN, routes, kill switch, DNS override) works
// in a client namespace of its own, with a private mount namespace whose /etc and /run are its
// own (an overlay over /etc with the test's resolv.conf, a tmpfs on /run). `ip route`,
// `ip -6 route`, `iptables -S`, `ip6tables -S` and resolv.conf are captured before start, while
// the tunnel is up, during a reconnect, after a clean stop, and after a SIGKILL followed by a fresh
// start and stop. Real UDP from the client namespace to a server namespace shows what the kill
// switch lets through, also while reconnecting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/client_run_ctx.h"
#include "host/platform/dns.h"
#include "host/platform/killswitch.h"
#include "host/platform/routes.h"
#include "host/platform/run_state.h"
#include "host/platform/tun.h"
#include "tests/host/platform/platform_fixture.h"

namespace {

using namespace halyx::test;

const char *const kOriginalResolv = "# the host's resolver\nnameserver 10.90.0.53\n";

// ---- the driver (runs in the forked child) ----------------------------------------------------

// One configuration of the client, read by the driver after the fork.
struct Config {
    const char *name;
    const char *server;      // the server's address
    bool tun_named;          // false: the kernel names the TUN
    bool tunnel_v6;          // the tunnel carries IPv6
    const char *alt_server;  // the address a re-resolution moves the server to
    bool rename_on_reconnect; // the reconnected TUN gets another kernel name
};

client_run_ctx_t g_ctx;
bool g_started = false;
Config g_cfg;
tun_device_t g_placeholder = {-1, {}, {}, {}, {}, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0};
bool g_alt = false;

bool driver_up(const std::string &tun_name)
{
    client_run_ctx_t *ctx = &g_ctx;
    if (!g_started) {
        std::memset(ctx, 0, sizeof *ctx);
        ctx->tun.fd = -1;
        ctx->netlink_fd = -1;
        dns_init(&ctx->dns);
        if (dns_add_server(&ctx->dns, "10.99.0.53") != 0) return false;
        uint32_t len = 0;
        if (dns_resolve_host(g_cfg.server, &ctx->server_addr, &len) != 0) return false;
        ctx->server_addr_len = static_cast<int32_t>(len);
        ctx->server_port = 4433;
        dns_sockaddr_set_port(&ctx->server_addr, 4433);
        ctx->killswitch_enabled = 1;
        ctx->manage_routes = 1;
        path_mgr_init(&ctx->paths);
        // Start-up: this run's record, then whatever a killed run left behind.
        (void)run_state_open(&ctx->run_state);
        killswitch_sweep_stale(ctx);
        route_sweep_stale(ctx);
        dns_sweep_stale(&ctx->dns);
        g_started = true;
    }
    // tunnel_config_ready
    if (tun_open(&ctx->tun, g_cfg.tun_named ? tun_name.c_str() : "") != 0) return false;
    if (tun_set_addr(&ctx->tun, "10.92.0.2", "10.92.0.1", 32) != 0 || tun_set_mtu(&ctx->tun, 1400) != 0 ||
        tun_set_up(&ctx->tun) != 0) {
        return false;
    }
    std::strcpy(ctx->peer_text, "10.92.0.1");
    ctx->tunnel_has_ipv6 = 0;
    if (g_cfg.tunnel_v6) {
        if (tun_set_addr6(&ctx->tun, "fd92::2", 64) != 0) return false;
        ctx->tunnel_has_ipv6 = 1;
    }
    dns_set_ifname(&ctx->dns, ctx->tun.name);
    if (route_setup(ctx) != 0) return false;
    if (killswitch_enable(ctx) != 0) return false;
    if (dns_apply(&ctx->dns) != 0) return false;
    ctx->tun_up = 1;
    return true;
}

void driver_reconnecting()
{
    // RECONNECTING: routes, DNS and TUN go; the kill switch stays.
    route_teardown(&g_ctx);
    dns_revert(&g_ctx.dns);
    tun_destroy(&g_ctx.tun);
    g_ctx.tun_up = 0;
}

// A re-resolution gave the server another address (reconnect_scheduled): the kill switch follows.
bool driver_move_server()
{
    g_alt = !g_alt;
    uint32_t len = 0;
    if (dns_resolve_host(g_alt ? g_cfg.alt_server : g_cfg.server, &g_ctx.server_addr, &len) != 0) return false;
    g_ctx.server_addr_len = static_cast<int32_t>(len);
    dns_sockaddr_set_port(&g_ctx.server_addr, 4433);
    return killswitch_update(&g_ctx) == 0;
}

void driver_stop()
{
    tun_destroy(&g_placeholder);
    killswitch_disable(&g_ctx);
    route_teardown(&g_ctx);
    dns_revert(&g_ctx.dns);
    tun_destroy(&g_ctx.tun);
    run_state_close(&g_ctx.run_state);
}

[[noreturn]] void driver_main(int cmd_fd, int ack_fd, const std::string &netns, pid_t mnt_holder, const std::string &tun)
{
    const int nfd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const int mfd = open(("/proc/" + std::to_string(mnt_holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (nfd < 0 || mfd < 0 || setns(nfd, CLONE_NEWNET) != 0 || setns(mfd, CLONE_NEWNS) != 0 || chdir("/") != 0) {
        _exit(90);
    }
    close(nfd);
    close(mfd);
    char c;
    while (read(cmd_fd, &c, 1) == 1) {
        char ack = 'K';
        if (c == 'U') {
            ack = driver_up(tun) ? 'K' : 'F';
        } else if (c == 'R') {
            driver_reconnecting();
        } else if (c == 'N') {
            ack = driver_move_server() ? 'K' : 'F';
        } else if (c == 'P') {
            // Holds the kernel's next TUN name, so that the next TUN is named differently.
            ack = tun_open(&g_placeholder, "") == 0 ? 'K' : 'F';
        } else if (c == 'S') {
            driver_stop();
            (void)!write(ack_fd, &ack, 1);
            _exit(0);
        }
        if (write(ack_fd, &ack, 1) != 1) _exit(91);
    }
    _exit(0);
}

// ---- the test -----------------------------------------------------------------------------------

class Driver {
public:
    Driver(const std::string &netns, pid_t holder, const std::string &tun)
    {
        int c[2], a[2];
        if (pipe2(c, O_CLOEXEC) != 0 || pipe2(a, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(c[1]);
            close(a[0]);
            driver_main(c[0], a[1], netns, holder, tun);
        }
        close(c[0]);
        close(a[1]);
        cmd_ = c[1];
        ack_ = a[0];
    }
    ~Driver()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (cmd_ >= 0) close(cmd_);
        if (ack_ >= 0) close(ack_);
    }
    // Sends one step and waits for its answer (route discovery may take a few seconds).
    ::testing::AssertionResult step(char c)
    {
        if (write(cmd_, &c, 1) != 1) return ::testing::AssertionFailure() << "driver gone";
        pollfd p{ack_, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) return ::testing::AssertionFailure() << "driver did not answer '" << c << "'";
        char ack = 0;
        if (read(ack_, &ack, 1) != 1 || ack != 'K') return ::testing::AssertionFailure() << "step '" << c << "' failed";
        return ::testing::AssertionSuccess();
    }
    int wait_exit()
    {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void sigkill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int cmd_ = -1, ack_ = -1;
};

class PlatformSnapshot : public PlatformNetnsTest {
protected:
    PlatformSnapshot() : PlatformNetnsTest("hpsn") {}

    void SetUp() override
    {
        PlatformNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        c_ = ns("c");
        s_ = ns("s");
        const std::string link = "ip link add c0 netns " + c_ + " type veth peer name s0 netns " + s_;
        ASSERT_EQ(0, sh(link)) << link;
        for (const char *cmd : {"ip link set c0 up", "ip addr add 10.90.0.2/24 dev c0",
                                "ip -6 addr add fd90::2/64 dev c0 nodad", "ip route add default via 10.90.0.1 dev c0",
                                "ip -6 route add default via fd90::1 dev c0"}) {
            ASSERT_TRUE(run(c_, cmd));
        }
        for (const char *cmd : {"ip link set s0 up", "ip addr add 10.90.0.1/24 dev s0",
                                "ip -6 addr add fd90::1/64 dev s0 nodad", "ip addr add 10.91.0.1/32 dev lo",
                                "ip addr add 10.91.0.2/32 dev lo", "ip -6 addr add fd91::1/128 dev lo", "ip -6 addr add fd91::2/128 dev lo",
                                "ip route add 10.92.0.0/24 via 10.90.0.2 dev s0"}) {
            ASSERT_TRUE(run(s_, cmd));
        }
        start_mount_holder();
        if (HasFatalFailure()) return;

        // Listeners in the server namespace, senders in the client namespace.
        ASSERT_TRUE(enter(s_));
        srv_ = udp(AF_INET, "10.91.0.1", 4433);
        other_port_ = udp(AF_INET, "0.0.0.0", 4434);
        srv_alt_ = udp(AF_INET, "10.91.0.2", 4433);
        srv6_ = udp(AF_INET6, "fd91::1", 4433);
        srv6_alt_ = udp(AF_INET6, "fd91::2", 4433);
        other_port6_ = udp(AF_INET6, "::", 4434);
        leave();
        ASSERT_TRUE(enter(c_));
        snd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        snd6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        leave();
        for (int fd : {srv_, srv_alt_, other_port_, srv6_, srv6_alt_, other_port6_, snd_, snd6_}) {
            ASSERT_GE(fd, 0);
        }
        tun_ = dev("hxs");
    }
    void TearDown() override
    {
        for (int fd : {srv_, srv_alt_, other_port_, srv6_, srv6_alt_, other_port6_, snd_, snd6_}) {
            if (fd >= 0) close(fd);
        }
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        if (!dir_.empty()) sh("rm -rf " + dir_);
        PlatformNetnsTest::TearDown();
    }

    // A process holding the private mount namespace, so that it outlives every driver (also a
    // killed one) and the next driver finds what the last one left in /etc and /run.
    void start_mount_holder()
    {
        char tmpl[] = "/tmp/halyx-snap-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        int p[2];
        ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
        holder_ = fork();
        if (holder_ == 0) {
            close(p[0]);
            const std::string opts = "lowerdir=/etc,upperdir=" + dir_ + "/upper,workdir=" + dir_ + "/work";
            char ok = 'F';
            // The overlay's upper layer lives on a tmpfs of this namespace, whatever /tmp is.
            if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tmpfs", dir_.c_str(), "tmpfs", 0, "mode=0700") == 0 &&
                mkdir((dir_ + "/upper").c_str(), 0700) == 0 && mkdir((dir_ + "/work").c_str(), 0700) == 0 &&
                mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0 &&
                mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0) {
                std::ofstream("/etc/resolv.conf") << kOriginalResolv;
                std::remove("/etc/resolv.conf.halyx.bak");
                ok = 'K';
            }
            (void)!write(p[1], &ok, 1);
            for (;;) pause();
        }
        close(p[1]);
        char ok = 0;
        pollfd pf{p[0], POLLIN, 0};
        poll(&pf, 1, 10000);
        ASSERT_EQ(1, read(p[0], &ok, 1));
        close(p[0]);
        ASSERT_EQ('K', ok) << "private mount namespace (overlay on /etc, tmpfs on /run) could not be made";
        root_ = "/proc/" + std::to_string(holder_) + "/root";
    }

    int udp(int family, const char *ip, int port)
    {
        const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, ip, &a->sin_addr);
            len = sizeof *a;
        } else {
            const int one = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, ip, &a->sin6_addr);
            len = sizeof *a;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Whether a datagram sent from the client namespace to dst:port reaches listener within
    // 500 ms. The kill switch's DROP shows as a failed send (EPERM) or as silence.
    bool reaches(const char *dst, int port, int listener)
    {
        char sink[256];
        while (recv(listener, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        const std::string payload = "probe-" + std::to_string(++probe_);
        sockaddr_storage ss{};
        socklen_t len;
        int fd = snd_;
        if (std::strchr(dst, ':') != nullptr) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, dst, &a->sin6_addr);
            len = sizeof *a;
            fd = snd6_;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, dst, &a->sin_addr);
            len = sizeof *a;
        }
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&ss), len) < 0) return false;
        pollfd p{listener, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t n = recv(listener, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == payload) return true;
        }
        return false;
    }

    // What the kill switch lets out: UDP to the server's port only; not another port, not another
    // address behind the uplink, not the other family (IPv6 also while the tunnel has none).
    void expect_kill_switch(const char *phase)
    {
        SCOPED_TRACE(phase);
        const bool v6 = std::strchr(g_cfg.server, ':') != nullptr;
        // The next hop is looked up afresh, as after its cache entry aged out on a long run: the
        // kill switch must let the lookup itself through.
        ASSERT_TRUE(run(c_, "ip neigh flush dev c0"));
        ASSERT_TRUE(run(c_, "ip -6 neigh flush dev c0"));
        EXPECT_TRUE(reaches(g_cfg.server, 4433, v6 ? srv6_ : srv_)) << "UDP to the server must pass";
        EXPECT_FALSE(reaches(g_cfg.server, 4434, v6 ? other_port6_ : other_port_)) << "another port of the server";
        EXPECT_FALSE(reaches("10.91.0.2", 4434, other_port_)) << "another address";
        EXPECT_FALSE(reaches("fd91::2", 4434, other_port6_)) << "another IPv6 address";
        if (v6) {
            EXPECT_FALSE(reaches("10.91.0.1", 4433, srv_)) << "the server's port over IPv4";
        } else {
            EXPECT_FALSE(reaches("fd91::1", 4433, srv6_)) << "the server's port over IPv6";
        }
    }

    std::string snapshot()
    {
        std::string s;
        for (const char *cmd : {"ip route", "ip -6 route", "iptables -S", "ip6tables -S"}) {
            s += std::string("## ") + cmd + "\n" + sh_out(in(c_, cmd));
        }
        return s + "## resolv.conf\n" + file(root_ + "/etc/resolv.conf");
    }
    static std::string file(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        if (!f) return "(missing)\n";
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> sorted_lines(const std::string &text)
    {
        std::vector<std::string> v;
        std::stringstream ss(text);
        for (std::string l; std::getline(ss, l);) v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    }
    bool backup_exists() const { return access((root_ + "/etc/resolv.conf.halyx.bak").c_str(), F_OK) == 0; }

    void run_config();

    std::string c_, s_, dir_, root_, tun_;
    pid_t holder_ = -1;
    int srv_ = -1, srv_alt_ = -1, other_port_ = -1, srv6_ = -1, srv6_alt_ = -1, other_port6_ = -1, snd_ = -1, snd6_ = -1;
    int probe_ = 0;
};

TEST_F(PlatformSnapshot, HostLeftExactlyAsItWas)
{
    const Config configs[] = {
        {"IPv4 server, named TUN, IPv4-only tunnel", "10.91.0.1", true, false, "10.91.0.2", false},
        {"IPv6 server, kernel-named TUN renamed on reconnect, tunnel with IPv6", "fd91::1", false, true, "fd91::2", true},
    };
    for (const Config &cfg : configs) {
        SCOPED_TRACE(cfg.name);
        g_cfg = cfg;
        run_config();
        if (HasFatalFailure()) return;
    }
}

void PlatformSnapshot::run_config()
{
    const bool v6 = std::strchr(g_cfg.server, ':') != nullptr;
    const std::string tun = g_cfg.tun_named ? tun_ : "tun";
    const std::string pin = v6 ? "fd91::1 via fd90::1 dev c0 proto 161" : "10.91.0.1 via 10.90.0.1 dev c0 proto 161";
    const std::string before = snapshot();
    const std::string routes_before = sh_out(in(c_, "ip route")) + sh_out(in(c_, "ip -6 route"));
    ASSERT_EQ(kOriginalResolv, file(root_ + "/etc/resolv.conf"));
    // Without the kill switch everything passes (the probes themselves work).
    EXPECT_TRUE(reaches("10.91.0.2", 4434, other_port_));
    EXPECT_TRUE(reaches("fd91::1", 4433, srv6_));

    {
        Driver d(c_, holder_, tun_);
        ASSERT_TRUE(d.step('U'));
        const std::string up = snapshot();
        EXPECT_NE(before, up);
        EXPECT_NE(std::string::npos, up.find("default via 10.90.0.1 dev c0")) << up;
        EXPECT_NE(std::string::npos, up.find("default via fd90::1 dev c0")) << up;
        EXPECT_NE(std::string::npos, up.find(pin)) << up;
        EXPECT_NE(std::string::npos, up.find("0.0.0.0/1 dev " + tun)) << up;
        EXPECT_EQ(g_cfg.tunnel_v6, up.find("8000::/1 dev " + tun) != std::string::npos) << up;
        EXPECT_NE(std::string::npos, up.find("nameserver 10.99.0.53")) << up;
        EXPECT_TRUE(backup_exists());
        expect_kill_switch("up");

        ASSERT_TRUE(d.step('R'));
        const std::string reconnecting = snapshot();
        EXPECT_EQ(routes_before, sh_out(in(c_, "ip route")) + sh_out(in(c_, "ip -6 route")));
        EXPECT_NE(std::string::npos, reconnecting.find("-N halyx-ks-")) << "the kill switch stays while reconnecting";
        EXPECT_EQ(std::string::npos, reconnecting.find("0.0.0.0/1")) << reconnecting;
        EXPECT_NE(std::string::npos, reconnecting.find(kOriginalResolv)) << reconnecting;
        expect_kill_switch("reconnecting");

        // The server's address changes while reconnecting: only the new one is let through.
        const int srv = v6 ? srv6_ : srv_, alt = v6 ? srv6_alt_ : srv_alt_;
        ASSERT_TRUE(d.step('N'));
        EXPECT_TRUE(reaches(g_cfg.alt_server, 4433, alt)) << "the new server address";
        EXPECT_FALSE(reaches(g_cfg.server, 4433, srv)) << "the old server address";
        ASSERT_TRUE(d.step('N'));
        EXPECT_TRUE(reaches(g_cfg.server, 4433, srv));
        EXPECT_FALSE(reaches(g_cfg.alt_server, 4433, alt));

        if (g_cfg.rename_on_reconnect) {
            ASSERT_TRUE(d.step('P'));
        }
        ASSERT_TRUE(d.step('U'));
        // The second tunnel_config_ready rebuilds the same state, on the new TUN name where there
        // is one. The accepts that moved went to the head of the kill switch's chain, so the lines
        // are compared as sets.
        std::string expected = up;
        if (g_cfg.rename_on_reconnect) {
            for (size_t p = 0; (p = expected.find("tun0", p)) != std::string::npos; p += 4) expected.replace(p, 4, "tun1");
        }
        EXPECT_EQ(sorted_lines(expected), sorted_lines(snapshot()));
        expect_kill_switch("up again");
        ASSERT_TRUE(d.step('S'));
        EXPECT_EQ(0, d.wait_exit());
    }
    EXPECT_EQ(before, snapshot()) << "after a clean stop";
    EXPECT_FALSE(backup_exists());

    {
        Driver killed(c_, holder_, tun_);
        ASSERT_TRUE(killed.step('U'));
        killed.sigkill();
    }
    const std::string left = snapshot();
    EXPECT_NE(std::string::npos, left.find("-N halyx-ks-")) << "a killed run leaves its kill switch";
    EXPECT_TRUE(backup_exists());
    {
        Driver fresh(c_, holder_, tun_);
        ASSERT_TRUE(fresh.step('U'));
        expect_kill_switch("fresh start after the kill");
        const std::string up = snapshot();
        EXPECT_EQ(1u, [&] {
            size_t n = 0;
            for (size_t p = 0; (p = up.find("-N halyx-ks-", p)) != std::string::npos; p++) n++;
            return n / 2;   // one chain per tool
        }()) << up;
        ASSERT_TRUE(fresh.step('S'));
        EXPECT_EQ(0, fresh.wait_exit());
    }
    EXPECT_EQ(before, snapshot()) << "after SIGKILL, a fresh start and stop";
    EXPECT_FALSE(backup_exists());
    EXPECT_TRUE(reaches("10.91.0.2", 4434, other_port_)) << "the host is no longer cut off";
}

}  // namespace
