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
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

class RunErrorsE2e : public DaemonNetnsTest {
protected:
    RunErrorsE2e() : DaemonNetnsTest("hexe", "he", "HALYX_E2E_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        link_c_ = dev("hea");
        link_s_ = dev("heb");
        tun_c_ = dev("hec");
        tun_s_ = dev("hes");
        ASSERT_NO_FATAL_FAILURE(link(link_c_, link_s_, "10.241.1"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.241.1.1 dev " + link_c_));
        ASSERT_NO_FATAL_FAILURE(make_key());
    }

    std::string server_args() const
    {
        return "--mode server --listen 0.0.0.0:4433 --subnet 10.78.0.0/24 --tun-name " + tun_s_ + " --cert " +
               certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " + key_;
    }
    std::string client_args() const
    {
        return "--mode client --server 10.241.1.1:4433 --tls-server-name test.halyx --auth-key " + key_ + " --path " +
               link_c_ + " --tun-name " + tun_c_;
    }

    // A pair up and the tunnel carrying a ping. Fatal on failure.
    void start_pair(Daemon **srv, Daemon **cli)
    {
        *srv = &start(s_, server_args(), Mounts::shared, "server");
        ASSERT_TRUE(wait_log(**srv, "halyx server ready"));
        *cli = &start(c_, client_args(), Mounts::run, "client");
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

    std::string link_c_, link_s_, tun_c_, tun_s_;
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
    Daemon &srv = start(s_, server_args(), Mounts::shared, "server");
    ASSERT_TRUE(wait_exit(srv, 15000)) << srv.text();
    EXPECT_EQ(1, srv.status) << srv.text();
    const std::string log = srv.text();
    EXPECT_NE(std::string::npos, log.find("TUN create failed")) << log;
    EXPECT_EQ(std::string::npos, log.find("halyx server ready")) << log;
}

}  // namespace
}  // namespace halyx::test
