// A real halyx client and server in two network namespaces joined by one veth link, and what
// the client does when the server goes: killed (no close, its port unreachable), stopped with
// SIGTERM and started again; and the real server when a client (the small CONNECT-IP peer of the
// tunnel tests, which ends its stream on demand) ends the tunnel's request stream.
//
// The client runs in a private mount namespace whose /etc is an overlay and whose /run is a tmpfs,
// so nothing it writes reaches the machine's own files. By hand, HALYX_E2E_BIN names another halyx
// build to run as both daemons (an older one, side by side with this one's under load).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "tests/host/daemon_netns.h"
#include "tests/tunnel/server_harness.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_between(Clock::time_point a, Clock::time_point b)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

class ServerLossE2e : public DaemonNetnsTest {
protected:
    ServerLossE2e() : DaemonNetnsTest("hd", "hd", "HALYX_E2E_BIN") {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string a = dev("hdc"), b = dev("hds");
        c_if_ = a;
        ASSERT_NO_FATAL_FAILURE(link(a, b, "10.232.1"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.1.1 dev " + a));
        // The client's control endpoint listens on loopback.
        ASSERT_TRUE(run(c_, "ip link set lo up"));
        ASSERT_NO_FATAL_FAILURE(make_key());
        // By hand, one test at a time: HALYX_TEST_PCAP names a file for a capture of the client's link.
        if (const char *pcap = getenv("HALYX_TEST_PCAP"); pcap != nullptr && pcap[0] != '\0') {
            Daemon &cap = make();
            spawn(cap, {"ip", "netns", "exec", c_, "dumpcap", "-q", "-i", a, "-w", pcap}, "dumpcap");
            usleep(500000);
        }
    }

    std::string server_args() const
    {
        return "--mode server --listen 0.0.0.0:4433 --subnet 10.78.0.0/24 --tun-name hds0 --cert " +
               certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " + key_;
    }
    std::string client_args(uint16_t port = 4433) const
    {
        return "--mode client --server 10.232.1.1:" + std::to_string(port) +
               " --tls-server-name test.halyx --auth-key " + key_ + " --path " + c_if_ +
               " --tun-name hdc0 --control-port " + std::to_string(kControlPort);
    }

    // --status of the client, asked from inside its namespaces (its control socket is in its /run).
    std::string status(const Daemon &cli) const
    {
        return sh_out("nsenter -t " + std::to_string(cli.pid) + " -m -n " + HALYX_BIN + " --status --control-port " +
                      std::to_string(kControlPort) + " 2>&1");
    }

    static constexpr int kControlPort = 7471;
    std::string c_if_;
};

// Killed with no restart: the client, sending, declares the server gone within the silence bound
// (3 s at this link's round trip) and reconnects, its status no longer counting a connected tunnel.
// It had stayed ESTABLISHED, "active", losing every packet, for the 120 s idle timeout.
TEST_F(ServerLossE2e, KilledServerIsDeclaredGoneAndTheClientReconnects)
{
    Daemon &srv = start(s_, server_args(), Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    Daemon &cli = start(c_, client_args(), Mounts::etc_and_run, "client");
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.78.0.1"));
    EXPECT_NE(std::string::npos, status(cli).find("halyx client  tunnel: established")) << status(cli);

    // Traffic into the tunnel while the server is gone (bounded: 30 s at most).
    Daemon &pinger = make();
    pinger.pid = fork();
    if (pinger.pid == 0) {
        execlp("ip", "ip", "netns", "exec", c_.c_str(), "ping", "-q", "-i", "0.2", "-w", "30", "10.78.0.1",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(300000);
    stop(srv, SIGKILL);
    const auto t0 = Clock::now();
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 RECONNECTING", 1, 30000));
    const uint64_t ms = ms_between(t0, Clock::now());
    std::printf("server declared gone %llu ms after SIGKILL\n", static_cast<unsigned long long>(ms));
    RecordProperty("declared_gone_ms", static_cast<int>(ms));
    EXPECT_NE(std::string::npos, cli.text().find("server not answering")) << cli.text();
    // Generous against a loaded machine; the bound itself is 3 s of silence after 0.5 s quiet.
    EXPECT_LT(ms, 15000u) << cli.text();
    EXPECT_NE(std::string::npos, status(cli).find("(not connected)")) << status(cli);
    ASSERT_TRUE(wait_log(cli, "attempting reconnection", 1, 30000));
    stop(pinger, SIGKILL);
    stop(cli, SIGTERM);
}

// SIGTERM: the server closes the client's connection before it exits; the client notices at once
// (not at a stateless reset from the next server) and is back within about a second of the new
// server being ready, whether that server is ready at once or takes seconds to start (a loaded
// machine's takes 3 to 5 s): by then the client's attempt made at once has sent its last Initial,
// and the back-off had made it wait 10 s more for the next.
TEST_F(ServerLossE2e, StoppedServerClosesAndTheClientJoinsTheNextAtOnce)
{
    for (const unsigned next_after_ms : {0u, 4000u}) {
        SCOPED_TRACE(next_after_ms);
        const std::string run_tag = "-" + std::to_string(next_after_ms);
        Daemon &srv = start(s_, server_args(), Mounts::shared, "server" + run_tag);
        ASSERT_TRUE(wait_log(srv, "halyx server ready"));
        Daemon &cli = start(c_, client_args(), Mounts::etc_and_run, "client" + run_tag);
        ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED"));
        // The close takes the reconnect at once only for a tunnel that has been up a while.
        sleep(3);
        stop(srv, SIGTERM);
        EXPECT_NE(std::string::npos, srv.text().find("server stopping: closed 1 connection(s)")) << srv.text();
        ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 RECONNECTING", 1, 5000));
        EXPECT_NE(std::string::npos, cli.text().find("reconnect scheduled in 0 seconds")) << cli.text();

        usleep(next_after_ms * 1000);
        Daemon &srv2 = start(s_, server_args(), Mounts::shared, "server2" + run_tag);
        ASSERT_TRUE(wait_log(srv2, "halyx server ready", 1, 30000));
        const auto ready = Clock::now();
        ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED", 2, 30000));
        const uint64_t ms = ms_between(ready, Clock::now());
        std::printf("next server started %u ms after the close: client back %llu ms after it was ready\n",
                    next_after_ms, static_cast<unsigned long long>(ms));
        RecordProperty("back_after_ms_" + std::to_string(next_after_ms), static_cast<int>(ms));
        // About a second when the machine is quiet (the handshake's first retransmission, or the
        // next attempt); generous here against a loaded one.
        EXPECT_LT(ms, 5000u) << cli.text();
        EXPECT_TRUE(run(c_, "ping -c 2 -i 0.2 -W 2 10.78.0.1"));
        stop(cli, SIGTERM);
        stop(srv2, SIGTERM);
    }
}

// The real server with a client that ends its tunnel's stream: the server releases the address and
// the slot and closes the connection.
TEST_F(ServerLossE2e, ClientEndingTheTunnelStreamMakesTheServerRelease)
{
    Daemon &srv = start(s_, server_args(), Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4433);
    inet_pton(AF_INET, "10.232.1.1", &to.sin_addr);
    TunnelPeer peer;
    peer.headers = TunnelPeer::connect_ip(key_);
    ASSERT_TRUE(enter(c_));
    const bool started = peer.start(to, "10.232.1.2");
    leave();
    ASSERT_TRUE(started);
    Loop loop;
    loop.peers.push_back(&peer);
    ASSERT_TRUE(loop.run([&] { return peer.has_addr; }, 10000)) << srv.text();
    ASSERT_TRUE(wait_log(srv, "MASQUE tunnel established"));
    ASSERT_EQ(0, fnr_h3_request_finish(peer.request()));
    ASSERT_TRUE(loop.run([&] { return peer.conn_closed; }, 10000)) << srv.text();
    EXPECT_TRUE(wait_log(srv, "tunnel stream ended (FIN from the client)", 1, 5000));
    EXPECT_TRUE(wait_log(srv, "session removed: 10.78.0.2", 1, 5000));
    stop(srv, SIGTERM);
}

} // namespace
} // namespace halyx::test
