// What the client daemon does to its host, judged from outside with real halyx processes: a
// server and clients in network namespaces of their own joined by a veth link, each client in a
// private mount namespace whose /etc is an overlay (its resolver file and hosts) and whose /run is
// a directory of the test's that lives on across the client's restarts (as a host's /run does).
//
// The kill switch is measured on the link: counting rules in the server's namespace (raw table,
// before anything else sees the packet) count every IP packet from the client's link other than
// the tunnel's UDP to the server, while probes (ping every 10 ms, to the server's address and to
// an address behind it) run in the client's namespace. ARP is not IP and is not counted.
//
// A resolver of the test's own (a small UDP responder in the server's namespace) answers the
// server's host name, or stays silent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kServerIp = "10.232.1.1";
constexpr const char *kServerName = "hk-server.test";
constexpr const char *kOrigResolv = "nameserver 10.232.1.1\n";

// A process of the test (daemon or probe).
using Proc = Daemon;

// A DNS responder on UDP port 53: A queries for kServerName get kServerIp; everything else an
// empty answer. When silent it reads queries and answers none.
class Resolver {
public:
    ~Resolver() { stop(); }
    bool start(int fd)
    {
        fd_ = fd;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    std::atomic<bool> silent{false};
    std::atomic<int> queries{0};

private:
    void loop()
    {
        uint8_t q[512];
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 12) continue;
            queries++;
            if (silent) continue;
            // The question: labels up to the zero byte, then type and class.
            size_t off = 12;
            std::string name;
            while (off < static_cast<size_t>(n) && q[off] != 0) {
                const size_t l = q[off];
                if (off + 1 + l > static_cast<size_t>(n)) break;
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char *>(q + off + 1), l);
                off += 1 + l;
            }
            if (off + 5 > static_cast<size_t>(n)) continue;
            const uint16_t qtype = static_cast<uint16_t>(q[off + 1] << 8 | q[off + 2]);
            const size_t qend = off + 5;
            std::vector<uint8_t> r(q, q + qend);
            r[2] = 0x81;
            r[3] = 0x80;
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            if (name == kServerName && qtype == 1) {
                r[7] = 1;
                const uint8_t ans[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 10, 232, 1, 1};
                r.insert(r.end(), ans, ans + sizeof ans);
            } else if (name != kServerName) {
                r[3] = 0x83;   // NXDOMAIN
            }
            sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    }
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class HostStateE2e : public DaemonNetnsTest {
protected:
    // HALYX_TEST_BIN names another build of the daemon (a release build, for the figures
    // printed by hand).
    HostStateE2e() : DaemonNetnsTest("hk", "hk", "HALYX_TEST_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        l_c_ = dev("hka");
        l_s_ = dev("hkb");
        for (const std::string &n : {c_, s_}) ASSERT_TRUE(run(n, "sysctl -qw net.ipv6.conf.default.accept_dad=0"));
        ASSERT_NO_FATAL_FAILURE(link(l_c_, l_s_, "10.232.1"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.1.1 dev " + l_c_));
        ASSERT_NO_FATAL_FAILURE(make_key());
        // The client's /run, kept across its restarts.
        ASSERT_EQ(0, mkdir((dir_ + "/run").c_str(), 0755));
        std::ofstream(dir_ + "/upper/resolv.conf") << kOrigResolv;
        std::ofstream(dir_ + "/upper/hosts") << "127.0.0.1 localhost\n";
        // Every IP packet the client's link delivers, the tunnel's UDP to the server set apart.
        for (const char *tool : {"iptables", "ip6tables"}) {
            if (std::string(tool) == "iptables") {
                ASSERT_TRUE(run(s_, std::string(tool) + " -t raw -A PREROUTING -i " + l_s_ + " -p udp -d " + kServerIp +
                                        " --dport 4433 -j ACCEPT -m comment --comment hk-tunnel"));
            }
            ASSERT_TRUE(run(s_, std::string(tool) + " -t raw -A PREROUTING -i " + l_s_ +
                                    " -j ACCEPT -m comment --comment hk-leak"));
        }
    }

    void TearDown() override
    {
        kill_all();
        resolver_.stop();
        DaemonNetnsTest::TearDown();
    }

    std::string server_args() const
    {
        return "--mode server --listen 0.0.0.0:4433 --subnet 10.77.0.0/24 --subnet6 fd00:77::/112 --tun-name hks0"
               " --cert " + certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " + key_;
    }
    std::string client_args(const std::string &server = std::string(kServerIp), const std::string &tun = "hkc0") const
    {
        return "--mode client --server " + server + ":4433 --tls-server-name test.halyx --auth-key " + key_ +
               " --tun-name " + tun;
    }

    void start_server(Proc *p, const std::string &name = "server")
    {
        start(*p, s_, server_args(), Mounts::shared, name);
        ASSERT_TRUE(wait_log(*p, "halyx server ready"));
    }

    // A client in the client namespace with its private /etc overlay and the test's /run; with
    // beside, in the mount namespace of that running client instead.
    void start_client(Proc *p, const std::string &args, const std::string &name, const Proc *beside = nullptr)
    {
        const std::string cmd = "exec " + bin_ + " " + args;
        if (beside != nullptr) {
            spawn(*p, {"ip", "netns", "exec", c_, "nsenter", "-m", "-t", std::to_string(beside->pid), "sh", "-c", cmd},
                  name);
            return;
        }
        const std::string mounts = etc_overlay() + " && mount --bind " + dir_ + "/run /run && ";
        spawn(*p, {"ip", "netns", "exec", c_, "unshare", "-m", "--propagation", "private", "sh", "-c", mounts + cmd}, name);
    }

    // A probe: ping every 10 ms to addr from the client namespace, until the test ends.
    void start_probe(const std::string &addr)
    {
        Proc &p = make();
        spawn(p, {"ip", "netns", "exec", c_, "ping", "-q", "-i", "0.01", "-W", "1", addr}, "ping-" + addr);
    }

    // wait_for: until the output of cmd in the client namespace contains (or, with absent, no
    // longer contains) needle.
    ::testing::AssertionResult wait_for(const std::string &cmd, const std::string &needle, bool absent = false,
                                        uint64_t timeout_ms = 15000)
    {
        const auto t0 = Clock::now();
        std::string out;
        while (ms_since(t0) < timeout_ms) {
            out = sh_out(in(c_, cmd));
            if ((out.find(needle) == std::string::npos) == absent) return ::testing::AssertionSuccess();
            usleep(50000);
        }
        return ::testing::AssertionFailure() << "'" << cmd << "' " << (absent ? "still shows" : "never showed") << " '"
                                             << needle << "':\n" << out;
    }

    // The packets one of the counting rules saw since the last reset.
    uint64_t counted(const char *tool, const std::string &tag) const
    {
        std::istringstream lines(sh_out(in(s_, std::string(tool) + " -t raw -nvxL PREROUTING")));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(tag) != std::string::npos) return strtoull(line.c_str(), nullptr, 10);
        }
        return ~0ull;
    }
    uint64_t leaked() const { return counted("iptables", "hk-leak") + counted("ip6tables", "hk-leak"); }
    void reset_counts() const
    {
        sh(in(s_, "iptables -t raw -Z PREROUTING"));
        sh(in(s_, "ip6tables -t raw -Z PREROUTING"));
    }
    std::string counts() const
    {
        return sh_out(in(s_, "iptables -t raw -nvxL PREROUTING")) + sh_out(in(s_, "ip6tables -t raw -nvxL PREROUTING"));
    }

    // The client namespace as the host sees it: links, addresses, routes and firewall rules, and
    // the client's resolver file.
    std::string snapshot() const
    {
        std::string out;
        for (const char *cmd : {"ip -o link show", "ip -o addr show", "ip route show table all", "ip -6 route show table all",
                                "iptables -S", "ip6tables -S"}) {
            out += std::string("$ ") + cmd + "\n" + sh_out(in(c_, cmd));
        }
        return out + "$ resolv.conf\n" + read_file(dir_ + "/upper/resolv.conf");
    }
    std::string client_resolv(const Proc &cli) const
    {
        return read_file("/proc/" + std::to_string(cli.pid) + "/root/etc/resolv.conf");
    }

    // The test's resolver on kServerIp:53 in the server namespace.
    void start_resolver()
    {
        ASSERT_TRUE(enter(s_));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        leave();
        ASSERT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, kServerIp, &sa.sin_addr);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa)) << strerror(errno);
        resolver_.start(fd);
    }

    // One request to a control socket; the reply line ("" after 15 s without one).
    static std::string control(const std::string &path, const std::string &request)
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        std::string out;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            const auto t0 = Clock::now();
            char buf[4096];
            while (out.find('\n') == std::string::npos && ms_since(t0) < 15000) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) continue;
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
            }
        }
        if (fd >= 0) close(fd);
        return out;
    }

    static double longest_stall_ms(const std::string &log)
    {
        const std::string key = "loop: longest stall ";
        const size_t pos = log.rfind(key);
        return pos == std::string::npos ? -1.0 : strtod(log.c_str() + pos + key.size(), nullptr);
    }

    std::string l_c_, l_s_;
    Resolver resolver_;
};

// With the server down nothing but the tunnel's UDP leaves: from the first second of the run,
// and across a SIGKILL and a restart.
TEST_F(HostStateE2e, KillSwitchHoldsWithTheServerDownFromTheStartAndAcrossARestart)
{
    start_probe(kServerIp);
    start_probe("10.232.9.9");
    Proc &cli = make();
    start_client(&cli, client_args() + " --kill-switch", "client");
    sleep(1);
    reset_counts();
    sleep(4);
    EXPECT_EQ(0u, leaked()) << counts() << cli.text();
    EXPECT_GT(counted("iptables", "hk-tunnel"), 0u) << "the client tried the server\n" << counts() << cli.text();
    EXPECT_EQ(-2, stop(cli, SIGKILL));
    Proc &again = make();
    start_client(&again, client_args() + " --kill-switch", "client2");
    ASSERT_TRUE(wait_log(again, "kill switch: removing iptables rules left by halyx process"));
    sleep(3);
    EXPECT_EQ(0u, leaked()) << counts() << again.text();
    EXPECT_EQ(0, stop(again, SIGTERM)) << again.text();
}

// With the server up: established, SIGKILLed, restarted to established; nothing leaks at any
// moment of it, and the restarted run's SIGTERM leaves the namespace as it was.
TEST_F(HostStateE2e, KillSwitchHoldsAcrossASigkillAndRestartWithTheServerUp)
{
    const std::string before = snapshot();
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args() + " --kill-switch", "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    start_probe(kServerIp);
    start_probe("10.232.9.9");
    sleep(1);
    reset_counts();
    Proc *now = &cli;
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(-2, stop(*now, SIGKILL));
        Proc &next = make();
        start_client(&next, client_args() + " --kill-switch", "client-r" + std::to_string(round));
        ASSERT_TRUE(wait_log(next, "\xe2\x86\x92 ESTABLISHED"));
        EXPECT_EQ(0u, leaked()) << "round " << round << "\n" << counts() << next.text();
        now = &next;
    }
    sleep(1);
    EXPECT_EQ(0u, leaked()) << counts();
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.77.0.1")) << "the tunnel carries traffic";
    for (Proc &p : daemons_) {
        if (p.pid > 0 && p.log.find("/ping") != std::string::npos) stop(p, SIGKILL);
    }
    EXPECT_EQ(0, stop(*now, SIGTERM)) << now->text();
    EXPECT_EQ(before, snapshot());
}

// A kill-switch run that dies leaves its DROP chain, its pinned route and its resolver file; a
// run without the kill switch takes them away, and its own stop leaves the namespace as before.
TEST_F(HostStateE2e, SigkilledKillSwitchRunThenAPlainRunLeavesTheNamespaceAsBefore)
{
    const std::string before = snapshot();
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args() + " --kill-switch --dns 10.77.0.53", "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_NE(std::string::npos, client_resolv(cli).find("nameserver 10.77.0.53"));
    EXPECT_EQ(-2, stop(cli, SIGKILL));
    Proc &plain = make();
    start_client(&plain, client_args(), "plain");
    ASSERT_TRUE(wait_log(plain, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_EQ(std::string::npos, sh_out(in(c_, "iptables -S")).find("halyx-ks")) << sh_out(in(c_, "iptables -S"));
    EXPECT_EQ(std::string::npos, sh_out(in(c_, "ip6tables -S")).find("halyx-ks"));
    EXPECT_EQ(kOrigResolv, client_resolv(plain));
    // The uplink is open again outside the tunnel (the server's address is pinned to it).
    EXPECT_TRUE(run(c_, std::string("ping -c 2 -i 0.2 -W 2 ") + kServerIp));
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.77.0.1"));
    EXPECT_EQ(0, stop(plain, SIGTERM)) << plain.text();
    EXPECT_EQ(before, snapshot());
}

// The server given by host name: after a crash with the kill switch and a DNS override, the next
// run still finds it (the dead run's DROP chain and resolver file are gone before the lookup).
TEST_F(HostStateE2e, HostNameServerRestartsAfterACrash)
{
    const std::string before = snapshot();
    start_resolver();
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    const std::string args = client_args(kServerName) + " --kill-switch --dns 10.77.0.53";
    start_client(&cli, args, "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_EQ(-2, stop(cli, SIGKILL));
    for (int round = 0; round < 2; round++) {
        Proc &next = make();
        start_client(&next, args, "client-r" + std::to_string(round));
        ASSERT_TRUE(wait_log(next, "\xe2\x86\x92 ESTABLISHED")) << "round " << round;
        EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.77.0.1"));
        // The resolver was let through for the lookup only.
        EXPECT_EQ(std::string::npos, sh_out(in(c_, "iptables -S")).find("--dport 53"));
        EXPECT_EQ(-2, stop(next, SIGKILL));
    }
    Proc &last = make();
    start_client(&last, args, "client-last");
    ASSERT_TRUE(wait_log(last, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_EQ(0, stop(last, SIGTERM)) << last.text();
    EXPECT_EQ(before, snapshot());
    EXPECT_GT(resolver_.queries.load(), 0);
}

// A second client in the same namespace (and mount namespace) neither deletes the first one's
// routes at its start nor undoes its resolver override; the first stays in its tunnel.
TEST_F(HostStateE2e, TwoClientsInOneNamespaceKeepEachOthersRoutesAndDns)
{
    const std::string before = snapshot();
    Proc &srv = make(), &a = make(), &b = make();
    start_server(&srv);
    start_client(&a, client_args() + " --dns 10.77.0.53", "client-a");
    ASSERT_TRUE(wait_log(a, "\xe2\x86\x92 ESTABLISHED"));
    const std::string routes = sh_out(in(c_, "ip route show proto 161"));
    ASSERT_NE(std::string::npos, routes.find("0.0.0.0/1 dev hkc0")) << routes;
    start_client(&b, client_args(kServerIp, "hkc1") + " --dns 10.77.0.54", "client-b", &a);
    // B gets as far as its own tunnel set-up (where the catch-all routes are A's) or further.
    ASSERT_TRUE(wait_log(b, "TUN hkc1 configured"));
    sleep(1);
    EXPECT_EQ(routes, sh_out(in(c_, "ip route show proto 161"))) << b.text();
    EXPECT_NE(std::string::npos, client_resolv(a).find("nameserver 10.77.0.53")) << client_resolv(a) << b.text();
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.77.0.1")) << "A's tunnel still carries the traffic";
    // B cannot have its catch-all routes (A's are there): it ends with an error, touching nothing of A's.
    EXPECT_TRUE(wait_log(b, "tunnel setup failed"));
    EXPECT_EQ(1, stop(b, SIGTERM)) << b.text();
    EXPECT_EQ(routes, sh_out(in(c_, "ip route show proto 161")));
    EXPECT_NE(std::string::npos, client_resolv(a).find("nameserver 10.77.0.53")) << client_resolv(a);
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.77.0.1"));
    EXPECT_EQ(0, stop(a, SIGTERM)) << a.text();
    EXPECT_EQ(before, snapshot());
}

// The TUN's link taken down and up again: the catch-all routes (both families) come back and the
// tunnel carries traffic again.
TEST_F(HostStateE2e, TunLinkDownAndUpPutsTheRoutesBack)
{
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args(), "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    const std::string v4 = sh_out(in(c_, "ip route show proto 161"));
    const std::string v6 = sh_out(in(c_, "ip -6 route show proto 161"));
    ASSERT_NE(std::string::npos, v4.find("0.0.0.0/1 dev hkc0")) << v4;
    ASSERT_NE(std::string::npos, v6.find("::/1 dev hkc0")) << v6;
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(run(c_, "ip link set hkc0 down"));
        ASSERT_TRUE(wait_for("ip route show proto 161", "0.0.0.0/1 dev hkc0", true));
        ASSERT_TRUE(run(c_, "ip link set hkc0 up"));
        EXPECT_TRUE(wait_for("ip route show proto 161", "128.0.0.0/1 dev hkc0")) << cli.text();
        EXPECT_TRUE(wait_for("ip -6 route show proto 161", "8000::/1 dev hkc0")) << cli.text();
        EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.77.0.1")) << "round " << round << "\n" << cli.text();
        EXPECT_TRUE(run(c_, "ping -6 -c 3 -i 0.2 -W 2 fd00:77::1")) << "round " << round << "\n" << cli.text();
    }
    EXPECT_EQ(v4, sh_out(in(c_, "ip route show proto 161")));
    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
}

// A re-resolution of the server's name against a resolver that does not answer: the loop goes
// on (the control API answers meanwhile) and the client reconnects to the address it had.
TEST_F(HostStateE2e, ReResolutionAgainstASilentResolverDoesNotHoldTheLoop)
{
    start_resolver();
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args(kServerName) + " --control-port 19731", "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    resolver_.silent = true;
    const int asked = resolver_.queries.load();
    // A restarted server resets the old connection, and the client reconnects.
    EXPECT_EQ(0, stop(srv, SIGTERM));
    Proc &srv2 = make();
    start_server(&srv2, "server2");
    ASSERT_TRUE(wait_log(cli, "reconnect scheduled in"));
    const auto t0 = Clock::now();
    while (resolver_.queries.load() == asked && ms_since(t0) < 10000) usleep(20000);
    EXPECT_GT(resolver_.queries.load(), asked) << cli.text();
    // The lookup is out and unanswered; the control API answers meanwhile, and the tunnel comes
    // back with the address the client had.
    const auto t1 = Clock::now();
    const std::string reply = control(dir_ + "/run/halyx/control-19731.sock", "{\"cmd\":\"list_paths\"}\n");
    const uint64_t reply_ms = ms_since(t1);
    EXPECT_NE(std::string::npos, reply.find("\"ok\":true")) << reply << "\n" << cli.text();
    EXPECT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED", 2, 60000));
    EXPECT_TRUE(wait_log(cli, "could not re-resolve 'hk-server.test', keeping previous server address", 1, 60000));
    EXPECT_EQ(0, stop(cli, SIGTERM));
    const double stall = longest_stall_ms(cli.text());
    std::printf("control request answered in %lu ms during the lookup; longest loop stall %.1f ms\n", reply_ms, stall);
    RecordProperty("stall_ms", static_cast<int>(stall));
    EXPECT_GE(stall, 0.0);
    // Generous: the silent resolver held the loop for ten seconds before.
    EXPECT_LT(stall, 4000.0) << cli.text();
    EXPECT_EQ(0, stop(srv2, SIGTERM));
}


// What the host forwards (a container behind the client) is covered by the kill switch too.
TEST_F(HostStateE2e, KillSwitchCoversForwardedTraffic)
{
    const std::string k = ns("k");
    const std::string kc = dev("hkk"), kk = dev("hkl");
    ASSERT_EQ(0, sh("ip link add " + kc + " netns " + c_ + " type veth peer name " + kk + " netns " + k));
    ASSERT_TRUE(run(c_, "ip addr add 10.233.1.1/24 dev " + kc));
    ASSERT_TRUE(run(k, "ip addr add 10.233.1.2/24 dev " + kk));
    ASSERT_TRUE(run(c_, "ip link set " + kc + " up"));
    ASSERT_TRUE(run(k, "ip link set " + kk + " up"));
    ASSERT_TRUE(run(k, "ip route add default via 10.233.1.1"));
    ASSERT_TRUE(run(c_, "sysctl -qw net.ipv4.ip_forward=1"));
    ASSERT_TRUE(run(s_, "ip route add 10.233.1.0/24 via 10.232.1.2"));
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args() + " --kill-switch", "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    reset_counts();
    // To the server's address (pinned to the uplink) and to one behind it.
    EXPECT_FALSE(run(k, std::string("ping -c 5 -i 0.05 -W 1 ") + kServerIp));
    EXPECT_FALSE(run(k, "ping -c 5 -i 0.05 -W 1 10.232.9.9"));
    EXPECT_EQ(0u, leaked()) << counts();
    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
    EXPECT_TRUE(run(k, std::string("ping -c 2 -i 0.2 -W 2 ") + kServerIp)) << "open again after the stop";
}

// A tunnel the host cannot set up (its catch-all routes are taken) ends the run with an error
// instead of idling with the kill switch lifted; the namespace is as before.
TEST_F(HostStateE2e, TunnelThatCannotBeSetUpEndsTheRunWithAnError)
{
    ASSERT_TRUE(run(c_, "ip route add 0.0.0.0/1 via 10.232.1.1 dev " + l_c_));
    const std::string before = snapshot();
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args() + " --kill-switch", "client");
    ASSERT_TRUE(wait_log(cli, "tunnel setup failed"));
    const auto t0 = Clock::now();
    int st = 0;
    pid_t r = 0;
    while ((r = waitpid(cli.pid, &st, WNOHANG)) == 0 && ms_since(t0) < 15000) usleep(20000);
    ASSERT_EQ(cli.pid, r) << "the run goes on:\n" << cli.text();
    cli.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << cli.text();
    EXPECT_EQ(before, snapshot());
}

// A host without a resolver file at the start has none after the stop, also when the run that
// wrote one was killed.
TEST_F(HostStateE2e, NoResolverFileBeforeMeansNoneAfter)
{
    // A whiteout in the overlay hides the host's file from the client.
    const std::string upper = dir_ + "/upper/resolv.conf";
    ASSERT_EQ(0, unlink(upper.c_str()));
    ASSERT_EQ(0, mknod(upper.c_str(), S_IFCHR | 0600, makedev(0, 0)));
    auto hidden = [&] {
        struct stat sb{};
        return lstat(upper.c_str(), &sb) == 0 && S_ISCHR(sb.st_mode);
    };
    Proc &srv = make(), &cli = make();
    start_server(&srv);
    start_client(&cli, client_args() + " --dns 10.77.0.53", "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_NE(std::string::npos, client_resolv(cli).find("nameserver 10.77.0.53"));
    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
    EXPECT_TRUE(hidden()) << read_file(upper);

    Proc &killed = make();
    start_client(&killed, client_args() + " --dns 10.77.0.53", "killed");
    ASSERT_TRUE(wait_log(killed, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_EQ(-2, stop(killed, SIGKILL));
    Proc &plain = make();
    start_client(&plain, client_args(), "plain");
    ASSERT_TRUE(wait_log(plain, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_TRUE(hidden()) << read_file(upper);
    EXPECT_EQ(0, stop(plain, SIGTERM)) << plain.text();
}

// The control API's add_path refuses an interface that does not exist, and start-up refuses a
// backup path on one as it refuses such a path.
TEST_F(HostStateE2e, ControlAddPathRefusesAnInterfaceThatDoesNotExist)
{
    Proc &srv = make(), &refused = make(), &cli = make();
    start_server(&srv);
    start_client(&refused, client_args() + " --backup-path hknosuch1", "refused");
    const auto t0 = Clock::now();
    int st = 0;
    pid_t r = 0;
    while ((r = waitpid(refused.pid, &st, WNOHANG)) == 0 && ms_since(t0) < 15000) usleep(20000);
    ASSERT_EQ(refused.pid, r) << "the run goes on:\n" << refused.text();
    refused.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << refused.text();
    EXPECT_NE(std::string::npos, refused.text().find("iface pin failed for 'hknosuch1'")) << refused.text();
    start_client(&cli, client_args() + " --control-port 19732", "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    const std::string sock = dir_ + "/run/halyx/control-19732.sock";
    const std::string bad = control(sock, "{\"cmd\":\"add_path\",\"iface\":\"hknosuch0\"}\n");
    EXPECT_NE(std::string::npos, bad.find("\"ok\":false")) << bad;
    const std::string listed = control(sock, "{\"cmd\":\"list_paths\"}\n");
    EXPECT_EQ(std::string::npos, listed.find("hknosuch")) << listed;
    const std::string good = control(sock, "{\"cmd\":\"add_path\",\"iface\":\"" + l_c_ + "\"}\n");
    EXPECT_NE(std::string::npos, good.find("\"ok\":true")) << good;
    EXPECT_EQ(0, stop(cli, SIGTERM)) << cli.text();
}

}  // namespace
}  // namespace halyx::test
