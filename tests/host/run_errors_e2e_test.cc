// Local faults under real halyx processes: a server and a client, each in a network namespace of
// its own, joined by one veth link. A firewall rule in our own OUTPUT chain refuses some or all of
// the tunnel's datagrams (the sender sees EPERM): the connection lives on and traffic passes once
// the rule goes. A TUN deleted under a running daemon: the client drops the tunnel and comes back
// with a new TUN, the server stops with an error; neither spins on the dead device. A server whose
// TUN cannot be made does not start.
//
// The client runs in a private mount namespace with a tmpfs /run (its resolver lock stays
// there); it changes no resolver (no --dns). HALYX_E2E_BIN runs another halyx executable (an
// older build, to see a fault these tests catch).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

#include "tests/host/platform/platform_fixture.h"
#include "tests/support/test_certs.h"
#include "tests/support/text_files.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TestCerts> g_certs;

std::string halyx_bin()
{
    const char *e = getenv("HALYX_E2E_BIN");
    return e != nullptr && e[0] != '\0' ? e : HALYX_BIN;
}

// One halyx process started through `ip netns exec`.
struct Daemon {
    pid_t pid = -1;
    std::string log;
    int status = -1;   // exit status once reaped; -2 killed by a signal

    std::string text() const { return read_file(log); }
    // exited: reaps the process when it ended (status set).
    bool exited()
    {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        pid = -1;
        return true;
    }
};

class RunErrorsE2e : public PlatformNetnsTest {
protected:
    RunErrorsE2e() : PlatformNetnsTest("hexe") {}

    static void SetUpTestSuite()
    {
        g_certs = std::make_unique<TestCerts>();
        ASSERT_TRUE(g_certs->ok()) << g_certs->error();
    }
    static void TearDownTestSuite() { g_certs.reset(); }

    void SetUp() override
    {
        PlatformNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/halyx-he-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        c_ = ns("c");
        s_ = ns("s");
        link_c_ = dev("hea");
        link_s_ = dev("heb");
        tun_c_ = dev("hec");
        tun_s_ = dev("hes");
        ASSERT_EQ(0, sh("ip link add " + link_c_ + " netns " + c_ + " type veth peer name " + link_s_ + " netns " + s_));
        ASSERT_TRUE(run(c_, "ip addr add 10.241.1.2/24 dev " + link_c_));
        ASSERT_TRUE(run(s_, "ip addr add 10.241.1.1/24 dev " + link_s_));
        ASSERT_TRUE(run(c_, "ip link set " + link_c_ + " up"));
        ASSERT_TRUE(run(s_, "ip link set " + link_s_ + " up"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.241.1.1 dev " + link_c_));
        key_ = sh_out(halyx_bin() + " --genkey");
        while (!key_.empty() && (key_.back() == '\n' || key_.back() == '\r')) key_.pop_back();
        ASSERT_FALSE(key_.empty());
    }

    void TearDown() override
    {
        for (Daemon &d : daemons_) {
            if (d.pid > 0) {
                kill(d.pid, SIGKILL);
                waitpid(d.pid, nullptr, 0);
                d.pid = -1;
            }
        }
        daemons_.clear();
        if (!dir_.empty()) sh("rm -rf " + dir_);
        PlatformNetnsTest::TearDown();
    }

    std::string server_args() const
    {
        return "--mode server --listen 0.0.0.0:4433 --subnet 10.78.0.0/24 --tun-name " + tun_s_ + " --cert " +
               g_certs->server_cert() + " --key " + g_certs->server_key() + " --auth-key " + key_;
    }
    std::string client_args() const
    {
        return "--mode client --server 10.241.1.1:4433 --tls-server-name test.halyx --auth-key " + key_ + " --path " +
               link_c_ + " --tun-name " + tun_c_;
    }

    Daemon &start(const std::string &n, const std::string &args, bool client, const std::string &name)
    {
        Daemon &d = daemons_.emplace_back();
        d.log = dir_ + "/" + name + ".log";
        std::string cmd = "exec " + halyx_bin() + " " + args;
        if (client) cmd = "mount -t tmpfs tmpfs /run && " + cmd;
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(d.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("SSL_CERT_DIR", g_certs->ca_dir().c_str(), 1);
            if (client) {
                execlp("ip", "ip", "netns", "exec", n.c_str(), "unshare", "-m", "--propagation", "private", "sh", "-c",
                       cmd.c_str(), static_cast<char *>(nullptr));
            } else {
                execlp("ip", "ip", "netns", "exec", n.c_str(), "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            }
            _exit(127);
        }
        d.pid = pid;
        return d;
    }

    // stop: sends sig and waits up to timeout_ms for the exit; the exit status (-2 after a
    // signal, -3 when it had to be killed).
    int stop(Daemon &d, int sig, uint64_t timeout_ms = 15000)
    {
        if (d.pid <= 0) return d.status;
        kill(d.pid, sig);
        if (wait_exit(d, timeout_ms)) return d.status;
        kill(d.pid, SIGKILL);
        waitpid(d.pid, nullptr, 0);
        d.pid = -1;
        d.status = -3;
        return d.status;
    }

    bool wait_exit(Daemon &d, uint64_t timeout_ms)
    {
        const auto t0 = Clock::now();
        while (!d.exited()) {
            if (ms_since(t0) > timeout_ms) return false;
            usleep(20000);
        }
        return true;
    }

    ::testing::AssertionResult wait_log(const Daemon &d, const std::string &needle, size_t count = 1,
                                        uint64_t timeout_ms = 30000)
    {
        const auto t0 = Clock::now();
        while (ms_since(t0) < timeout_ms) {
            if (count_of(d.text(), needle) >= count) return ::testing::AssertionSuccess();
            usleep(50000);
        }
        return ::testing::AssertionFailure() << "no " << count << "x '" << needle << "' in " << d.log << ":\n"
                                             << d.text();
    }

    // A pair up and the tunnel carrying a ping. Fatal on failure.
    void start_pair(Daemon **srv, Daemon **cli)
    {
        *srv = &start(s_, server_args(), false, "server");
        ASSERT_TRUE(wait_log(**srv, "halyx server ready"));
        *cli = &start(c_, client_args(), true, "client");
        ASSERT_TRUE(wait_log(**cli, "\xe2\x86\x92 ESTABLISHED"));
        ASSERT_TRUE(ping_through(10));
    }

    // ping_through: a ping from the client through the tunnel to the server's TUN address is
    // answered within `seconds` (one probe a second).
    ::testing::AssertionResult ping_through(int seconds)
    {
        for (int i = 0; i < seconds; i++) {
            if (sh(in(c_, "ping -c 1 -W 1 10.78.0.1")) == 0) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no ping answer through the tunnel in " << seconds << " s";
    }

    // The packets a namespace's OUTPUT rules with target DROP have seen.
    long dropped(const std::string &n) const
    {
        std::istringstream out(sh_out(in(n, "iptables -L OUTPUT -v -x -n")));
        std::string line;
        long total = 0;
        while (std::getline(out, line)) {
            long pkts = 0, bytes = 0;
            char target[32] = {};
            if (sscanf(line.c_str(), " %ld %ld %31s", &pkts, &bytes, target) == 3 && std::string(target) == "DROP")
                total += pkts;
        }
        return total;
    }

    std::string dir_, c_, s_, link_c_, link_s_, tun_c_, tun_s_, key_;
    std::deque<Daemon> daemons_;
};

// DROP rules in both daemons' OUTPUT chains for the tunnel's UDP: one datagram in twenty while
// pings flood the tunnel, then everything for five seconds. No reconnect, no connection closed,
// the refusals logged a few times at most, and the tunnel carries traffic once the rules go.
TEST_F(RunErrorsE2e, RefusedSendsInOutputKeepTheConnection)
{
    Daemon *srv = nullptr, *cli = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_pair(&srv, &cli));
    const std::string c_rule = "OUTPUT -p udp --dport 4433", s_rule = "OUTPUT -p udp --sport 4433";
    const std::string random = " -m statistic --mode random --probability 0.05 -j DROP";
    ASSERT_TRUE(run(c_, "iptables -A " + c_rule + random));
    ASSERT_TRUE(run(s_, "iptables -A " + s_rule + random));
    // About 2000 echo requests and replies each way in four seconds.
    (void)sh(in(c_, "ping -q -f -w 4 -s 1000 10.78.0.1"));
    const long c_random = dropped(c_), s_random = dropped(s_);
    EXPECT_GT(c_random, 3) << "the client's rule dropped nothing";
    EXPECT_GT(s_random, 3) << "the server's rule dropped nothing";
    ASSERT_TRUE(run(c_, "iptables -D " + c_rule + random));
    ASSERT_TRUE(run(s_, "iptables -D " + s_rule + random));

    ASSERT_TRUE(run(c_, "iptables -A " + c_rule + " -j DROP"));
    ASSERT_TRUE(run(s_, "iptables -A " + s_rule + " -j DROP"));
    // Longer than the client's bound on a silent server (3 s): the refusals are our own, and
    // the server is not taken for gone.
    EXPECT_NE(0, sh(in(c_, "ping -c 10 -i 0.5 -W 1 10.78.0.1")));
    ASSERT_TRUE(run(c_, "iptables -D " + c_rule + " -j DROP"));
    ASSERT_TRUE(run(s_, "iptables -D " + s_rule + " -j DROP"));
    EXPECT_TRUE(ping_through(20));

    const std::string c_log = cli->text(), s_log = srv->text();
    EXPECT_EQ(0u, count_of(c_log, "RECONNECTING")) << c_log;
    EXPECT_EQ(0u, count_of(c_log, "connection closed")) << c_log;
    EXPECT_EQ(1u, count_of(c_log, "\xe2\x86\x92 ESTABLISHED")) << c_log;
    EXPECT_EQ(0u, count_of(s_log, "connection closed")) << s_log;
    EXPECT_EQ(0u, count_of(s_log, "socket exception")) << s_log;
    // Reported, and only a few times (once per ten seconds and side, each with its count).
    const size_t c_lines = count_of(c_log, "send failed (Operation not permitted)");
    const size_t s_lines = count_of(s_log, "send failed (Operation not permitted)");
    EXPECT_GE(c_lines, 1u) << c_log;
    EXPECT_LE(c_lines, 3u) << c_log;
    EXPECT_GE(s_lines, 1u) << s_log;
    EXPECT_LE(s_lines, 3u) << s_log;
    EXPECT_EQ(0, stop(*cli, SIGTERM));
    EXPECT_EQ(0, stop(*srv, SIGTERM));
}

// The client's TUN deleted under it: one error line, not a line per read; the tunnel is dropped
// and the client comes back with a new TUN that carries traffic.
TEST_F(RunErrorsE2e, ClientTunDeletedReconnectsWithANewTun)
{
    Daemon *srv = nullptr, *cli = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_pair(&srv, &cli));
    ASSERT_TRUE(run(c_, "ip link del " + tun_c_));
    ASSERT_TRUE(wait_log(*cli, "\xe2\x86\x92 ESTABLISHED", 2, 40000));
    EXPECT_TRUE(ping_through(20));
    // A second look after a while: still one failure, and no spinning since.
    sleep(1);
    const std::string log = cli->text();
    EXPECT_LE(count_of(log, "tun read: "), 1u) << log;
    EXPECT_EQ(1u, count_of(log, "TUN " + tun_c_ + " failed")) << log;
    EXPECT_LT(log.size(), 200000u);
    EXPECT_NE(std::string::npos, sh_out(in(c_, "ip -o link show")).find(tun_c_));
    EXPECT_EQ(0, stop(*cli, SIGTERM));
    EXPECT_EQ(0, stop(*srv, SIGTERM));
}

// The server's TUN deleted under it: it stops with an error, at once, after one error line.
TEST_F(RunErrorsE2e, ServerTunDeletedTheServerExitsWithAnError)
{
    Daemon *srv = nullptr, *cli = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_pair(&srv, &cli));
    ASSERT_TRUE(run(s_, "ip link del " + tun_s_));
    ASSERT_TRUE(wait_exit(*srv, 15000)) << srv->text();
    EXPECT_NE(0, srv->status) << srv->text();
    EXPECT_NE(-2, srv->status) << "killed by a signal:\n" << srv->text();
    const std::string log = srv->text();
    EXPECT_LE(count_of(log, "tun read: "), 1u) << log;
    EXPECT_EQ(1u, count_of(log, "TUN " + tun_s_ + " failed")) << log;
    EXPECT_LT(log.size(), 200000u);
    EXPECT_EQ(0, stop(*cli, SIGTERM));
}

// A server whose TUN cannot be made (its name belongs to another kind of device) does not say it
// is ready and ends with an error.
TEST_F(RunErrorsE2e, ServerWithoutItsTunDoesNotStart)
{
    ASSERT_TRUE(run(s_, "ip link add " + tun_s_ + " type veth peer name " + tun_s_ + "p"));
    Daemon &srv = start(s_, server_args(), false, "server");
    ASSERT_TRUE(wait_exit(srv, 15000)) << srv.text();
    EXPECT_EQ(1, srv.status) << srv.text();
    const std::string log = srv.text();
    EXPECT_NE(std::string::npos, log.find("TUN create failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("halyx server ready")) << log;
}

}  // namespace
}  // namespace halyx::test
