// Two real halyx processes, a server and a client, each in a network namespace of its own and
// joined by two veth links: traffic through the real TUNs, both links in use, a link lost in the
// middle of a transfer, a server restart, a wrong key, and what a SIGTERM leaves behind.
//
// The client runs in a private mount namespace whose /etc is an overlay and whose /run is a
// tmpfs, so its resolver override and lock never reach the machine's own files; the test reads
// the client's view of them through /proc/<pid>/root. HALYX_E2E_BIN runs another halyx executable
// (an older build, to see a fault these tests catch).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/daemon_netns.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinkMbit = 60;

class RunLoopsE2e : public DaemonNetnsTest {
protected:
    RunLoopsE2e() : DaemonNetnsTest("hxrl", "rl", "HALYX_E2E_BIN", 20000) {}

    void SetUp() override
    {
        DaemonNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        a_c_ = dev("hra");
        a_s_ = dev("hrb");
        b_c_ = dev("hrc");
        b_s_ = dev("hrd");
        // The links' addresses settle at once (no duplicate address detection), so that the
        // namespace snapshots do not catch them half-way.
        for (const std::string &n : {c_, s_}) {
            ASSERT_TRUE(run(n, "sysctl -qw net.ipv6.conf.default.accept_dad=0"));
        }
        ASSERT_NO_FATAL_FAILURE(link(a_c_, a_s_, "10.231.1"));
        ASSERT_NO_FATAL_FAILURE(link(b_c_, b_s_, "10.231.2"));
        // Each link alone carries less than one transfer wants, so a scheduler that spreads load
        // has to use both.
        for (const auto &[n, d] : {std::pair{c_, a_c_}, {c_, b_c_}, {s_, a_s_}, {s_, b_s_}}) {
            ASSERT_TRUE(run(n, "tc qdisc add dev " + d + " root tbf rate " + std::to_string(kLinkMbit) +
                                   "mbit burst 64kb latency 50ms"));
        }
        // Each path socket is pinned to its link; the second link's default route is the one a
        // socket bound to it finds.
        ASSERT_TRUE(run(c_, "ip route add default via 10.231.1.1 dev " + a_c_));

        ASSERT_TRUE(run(c_, "ip route add default via 10.231.2.1 dev " + b_c_ + " metric 200"));
        ASSERT_NO_FATAL_FAILURE(make_key());
        // The client's resolver file as it starts, inside its private /etc.
        std::ofstream(dir_ + "/upper/resolv.conf") << "nameserver 192.0.2.53\n";
    }

    std::string server_args(const std::string &key = "") const
    {
        return "--mode server --listen 0.0.0.0:4433 --subnet 10.77.0.0/24 --subnet6 fd00:77::/112 --tun-name " +
               dev("hru") + " --cert " + certs_->server_cert() + " --key " + certs_->server_key() + " --auth-key " +
               (key.empty() ? key_ : key);
    }
    std::string client_args(const std::string &key) const
    {
        return "--mode client --server 10.231.1.1:4433 --tls-server-name test.halyx --auth-key " + key + " --path " +
               a_c_ + " --path " + b_c_ + " --tun-name " + dev("hrt");
    }

    void start_pair(Daemon *srv, Daemon *cli, const std::string &extra = "", const std::string &server_extra = "")
    {
        start(*srv, s_, server_args() + " " + server_extra, Mounts::shared, "server" + pair_tag_);
        ASSERT_TRUE(wait_log(*srv, "halyx server ready"));
        start(*cli, c_, client_args(key_) + " " + extra, Mounts::etc_and_run, "client" + pair_tag_);
        ASSERT_TRUE(wait_log(*cli, "\xe2\x86\x92 ESTABLISHED"));
    }

    // Goes after the log names of the pair start_pair starts: a second pair in one test must not
    // write into the first one's logs, whose lines (ESTABLISHED, "server shutting down") would
    // answer for it.
    std::string pair_tag_;

    uint64_t tx_bytes(const std::string &n, const std::string &d) const { return link_count(n, d, "tx_bytes"); }
    uint64_t rx_bytes(const std::string &n, const std::string &d) const { return link_count(n, d, "rx_bytes"); }
    uint64_t link_count(const std::string &n, const std::string &d, const std::string &what) const
    {
        return strtoull(sh_out(in(n, "cat /sys/class/net/" + d + "/statistics/" + what)).c_str(), nullptr, 10);
    }

    // The client namespace as the host sees it: links, addresses, routes and firewall rules.
    std::string snapshot() const
    {
        std::string out;
        for (const char *cmd : {"ip -o link show", "ip -o addr show", "ip route show table all", "ip -6 route show table all",
                                "iptables -S", "ip6tables -S"}) {
            out += std::string("$ ") + cmd + "\n" + sh_out(in(c_, cmd));
        }
        return out;
    }

    // The offload counts a TUN logged when it went: packets cut, merged writes (-1 when none).
    static std::pair<long, long> offload_counts(const std::string &log)
    {
        const size_t pos = log.rfind("offloads cut ");
        long cut = -1, seg = 0, merged = 0, writes = -1;
        if (pos != std::string::npos)
            std::sscanf(log.c_str() + pos, "offloads cut %ld packets into %ld segments, merged %ld segments into %ld writes",
                        &cut, &seg, &merged, &writes);
        return {cut, writes};
    }

    // The longest handler of a finished run, from its last log line.
    static double longest_stall_ms(const std::string &log)
    {
        const std::string key = "loop: longest stall ";
        const size_t pos = log.rfind(key);
        return pos == std::string::npos ? -1.0 : strtod(log.c_str() + pos + key.size(), nullptr);
    }

    std::string client_resolv(const Daemon &cli) const
    {
        return read_file("/proc/" + std::to_string(cli.pid) + "/root/etc/resolv.conf");
    }

    std::string a_c_, a_s_, b_c_, b_s_;
};

TEST_F(RunLoopsE2e, PingAndTcpBothWaysOverBothLinksThenSigtermLeavesTheNamespaceAsBefore)
{
    const std::string before = snapshot();
    Daemon &srv = make(), &cli = make();
    // Weighted round robin on both sides: each link gets its share whatever its RTT history.
    start_pair(&srv, &cli, "--kill-switch --dns 10.77.0.53 --scheduler wrr", "--scheduler wrr");
    if (HasFatalFailure()) return;

    // The host side of the tunnel is in place: TUN, catch-all halves, kill switch, resolver.
    EXPECT_NE(std::string::npos, sh_out(in(c_, "ip route show")).find("0.0.0.0/1 dev " + dev("hrt")));
    EXPECT_NE(std::string::npos, sh_out(in(c_, "iptables -S OUTPUT")).find("halyx-ks"));
    EXPECT_NE(std::string::npos, client_resolv(cli).find("nameserver 10.77.0.53")) << client_resolv(cli);

    EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.77.0.1"));
    EXPECT_TRUE(run(c_, "ping -6 -c 3 -i 0.2 -W 2 fd00:77::1"));

    const uint64_t a0 = tx_bytes(c_, a_c_), b0 = tx_bytes(c_, b_c_);
    const uint64_t sa0 = tx_bytes(s_, a_s_), sb0 = tx_bytes(s_, b_s_);
    const uint64_t size = 8u << 20;
    const Transfer up = transfer(c_, s_, "10.77.0.1", size);
    EXPECT_TRUE(up.ok) << up.error;
    EXPECT_EQ(up.sent_sha, up.recv_sha);
    const Transfer down = transfer(s_, c_, "10.77.0.2", size);
    EXPECT_TRUE(down.ok) << down.error;
    EXPECT_EQ(down.sent_sha, down.recv_sha);
    // Both links carried a good share of each direction (with the links' rate limits neither
    // alone could carry the transfer at the rate the two give).
    const uint64_t a = tx_bytes(c_, a_c_) - a0, b = tx_bytes(c_, b_c_) - b0;
    const uint64_t sa = tx_bytes(s_, a_s_) - sa0, sb = tx_bytes(s_, b_s_) - sb0;
    std::printf("uplink %.1f MB/s: link A %lu bytes, link B %lu bytes; downlink %.1f MB/s: A %lu, B %lu\n",
                static_cast<double>(size) / 1048.576 / static_cast<double>(up.ms + 1), a, b,
                static_cast<double>(size) / 1048.576 / static_cast<double>(down.ms + 1), sa, sb);
    EXPECT_GT(a, size / 10);
    EXPECT_GT(b, size / 10);
    EXPECT_GT(sa, size / 10);
    EXPECT_GT(sb, size / 10);

    EXPECT_EQ(0, stop(cli, SIGTERM));
    const std::string log = cli.text();
    EXPECT_NE(std::string::npos, log.find("state: ESTABLISHED \xe2\x86\x92 CLOSED")) << log;
    const double stall = longest_stall_ms(log);
    EXPECT_GE(stall, 0.0);
    EXPECT_LT(stall, 1000.0) << log;
    // Both TUNs ran with the kernel's offloads: each side cut the large TCP packets its kernel
    // sent (uplink at the client, downlink at the server); the server handed the uplink's
    // segments to its kernel merged (the client sends each cut packet's segments in one batch).
    // The downlink's segments leave the server paced and cross 60 Mbit/s links one by one, so
    // whether two of them reach the client in one read is timing: its merges are not asserted
    // here (the TUN's own end-to-end test covers merging with a real kernel).
    EXPECT_NE(std::string::npos, log.find("checksum and TCP segmentation offloads on")) << log;
    const auto [c_cut, c_merged] = offload_counts(log);
    EXPECT_GT(c_cut, 0) << log;
    EXPECT_GE(c_merged, 0) << log;
    EXPECT_EQ(before, snapshot());
    // The resolver file was put back (the overlay keeps what the client last wrote).
    EXPECT_EQ("nameserver 192.0.2.53\n", read_file(dir_ + "/upper/resolv.conf"));
    EXPECT_EQ(0, stop(srv, SIGTERM));
    const auto [s_cut, s_merged] = offload_counts(srv.text());
    EXPECT_GT(s_cut, 0) << srv.text();
    EXPECT_GT(s_merged, 0) << srv.text();
}

// SIGINT and SIGHUP end the run with the same clean teardown as SIGTERM.
TEST_F(RunLoopsE2e, SigintAndSighupTearDownLikeSigterm)
{
    const std::string before = snapshot();
    for (int sig : {SIGINT, SIGHUP}) {
        pair_tag_ = "-" + std::to_string(sig);
        Daemon &srv = make(), &cli = make();
        start_pair(&srv, &cli, "--kill-switch");
        if (HasFatalFailure()) return;
        EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.77.0.1")) << strsignal(sig);
        EXPECT_EQ(0, stop(cli, sig)) << strsignal(sig);
        EXPECT_EQ(before, snapshot()) << strsignal(sig);
        EXPECT_EQ(0, stop(srv, sig)) << strsignal(sig);
        EXPECT_NE(std::string::npos, srv.text().find("server shutting down")) << strsignal(sig);
    }
}

// When the first datagram reached fd (kernel stamp, ns); 0 when none came within wait_ms.
uint64_t first_arrival_ns(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1) return 0;
    uint8_t buf[256];
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    if (recvmsg(fd, &m, MSG_DONTWAIT) < 0) return 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts{};
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
        }
    }
    return 0;
}

// The server's socket gives it the clients' datagrams in arrival order, and one receive with GRO
// is up to 64 datagrams of one sender; a server that cannot keep up must still serve each sender
// in turn, not whoever has the most waiting first. With the server stopped, sender A queues 120
// short datagrams (too short to be answered) and then one that its stateless reset answers;
// sender B queues one such datagram after all of them. Woken, the server serves B after one turn
// of A, so B's answer comes before A's; served in arrival order, after A's last.
TEST_F(RunLoopsE2e, ASenderWithManyDatagramsWaitingDoesNotHoldUpTheNext)
{
    Daemon &srv = start(s_, server_args(), Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    ASSERT_TRUE(enter(c_));
    const int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    leave();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int one = 1;
    for (int fd : {a, b}) ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4433);
    inet_pton(AF_INET, "10.231.1.1", &to.sin_addr);
    const auto *dst = reinterpret_cast<const sockaddr *>(&to);
    // Short-header packets for no connection of the server's: 20 bytes are below what a reset
    // answers, 100 bytes get one.
    const int seg = 20;
    const std::vector<uint8_t> burst(40 * seg, 0x5a), answered(100, 0x5a);
    ASSERT_EQ(0, kill(srv.pid, SIGSTOP));
    ASSERT_EQ(0, setsockopt(a, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg)) << strerror(errno);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(static_cast<ssize_t>(burst.size()), sendto(a, burst.data(), burst.size(), 0, dst, sizeof to))
            << strerror(errno);
    }
    const int no_seg = 0;
    ASSERT_EQ(0, setsockopt(a, IPPROTO_UDP, UDP_SEGMENT, &no_seg, sizeof no_seg)) << strerror(errno);
    EXPECT_EQ(100, sendto(a, answered.data(), answered.size(), 0, dst, sizeof to)) << strerror(errno);
    EXPECT_EQ(100, sendto(b, answered.data(), answered.size(), 0, dst, sizeof to)) << strerror(errno);
    usleep(200000);
    ASSERT_EQ(0, kill(srv.pid, SIGCONT));
    const uint64_t at_a = first_arrival_ns(a, 3000), at_b = first_arrival_ns(b, 3000);
    close(a);
    close(b);
    EXPECT_EQ(0, stop(srv, SIGTERM));
    ASSERT_NE(0u, at_a) << "no answer to sender A\n" << srv.text();
    ASSERT_NE(0u, at_b) << "no answer to sender B\n" << srv.text();
    EXPECT_LT(at_b, at_a) << "sender B was served after all of sender A's datagrams";
}

TEST_F(RunLoopsE2e, LinkBlackholedMidTransferTheTransferFinishes)
{
    Daemon &srv = make(), &cli = make();
    // Both links carry the transfer until one of them silently drops everything.
    start_pair(&srv, &cli, "--scheduler wrr", "--scheduler wrr");
    if (HasFatalFailure()) return;
    const uint64_t size = 16u << 20;
    const std::string a = a_c_;
    const Transfer down = transfer(s_, c_, "10.77.0.2", size, [&] {
        EXPECT_TRUE(run(c_, "iptables -I INPUT -i " + a + " -j DROP"));
        EXPECT_TRUE(run(c_, "iptables -I OUTPUT -o " + a + " -j DROP"));
    });
    EXPECT_TRUE(down.ok) << down.error << "\n" << cli.text();
    std::printf("transfer over the surviving link: %lu ms, longest stall %lu ms\n", down.ms, down.longest_gap_ms);
    RecordProperty("stall_ms", static_cast<int>(down.longest_gap_ms));
    // Generous: the judgement of the failover time belongs to the benchmarks; here the
    // transfer must go on by itself, well before any idle timeout.
    EXPECT_LT(down.longest_gap_ms, 15000u);
    EXPECT_EQ(0, stop(cli, SIGTERM));
    EXPECT_EQ(0, stop(srv, SIGTERM));
}

// Links that drop, come back and go silent under a running download through the hybrid TCP lane,
// twenty times over: the server lives through every event, the download finishes whole, and
// afterwards both links carry the tunnel again.
TEST_F(RunLoopsE2e, LinkChurnUnderAHybridDownloadServerLivesAndBothLinksComeBack)
{
    // The web server sits in a namespace behind the server, outside the tunnel network, so the
    // client's TCP goes through the lane (the server's own addresses are never a lane
    // destination).
    const std::string w = ns("w"), w_s = dev("hre"), w_w = dev("hrf");
    ASSERT_EQ(0, sh("ip link add " + w_s + " netns " + s_ + " type veth peer name " + w_w + " netns " + w));
    ASSERT_TRUE(run(s_, "ip addr add 192.0.2.254/24 dev " + w_s));
    ASSERT_TRUE(run(s_, "ip link set " + w_s + " up"));
    ASSERT_TRUE(run(w, "ip addr add 192.0.2.1/24 dev " + w_w));
    ASSERT_TRUE(run(w, "ip link set " + w_w + " up"));
    // With one path left a new TCP connection takes the datagram road ([Hybrid] Tcp = auto): the
    // server forwards it, so the later downloads get through whichever road they take.
    ASSERT_TRUE(run(w, "ip route add 10.77.0.0/24 via 192.0.2.254"));
    ASSERT_TRUE(run(s_, "sysctl -qw net.ipv4.ip_forward=1"));
    {
        std::ofstream ini(dir_ + "/hybrid.ini");
        ini << "[Hybrid]\nEnabled = on\n";
    }
    const std::string file = dir_ + "/www/blob";
    // sh() sends the command's own output to /dev/null: the redirections here are inside a group.
    ASSERT_EQ(0, sh("{ mkdir -p " + dir_ + "/www && head -c 110000000 /dev/urandom >" + file + "; }"));
    const std::string want = sh_out("sha256sum " + file + " | cut -d' ' -f1");
    Daemon &srv = make(), &cli = make(), &web = make();
    launch(web, w, "exec python3 -m http.server 8080 --bind 192.0.2.1 --directory " + dir_ + "/www", Mounts::shared, "web");
    start_pair(&srv, &cli, "--config " + dir_ + "/hybrid.ini", "--config " + dir_ + "/hybrid.ini");
    if (HasFatalFailure()) return;
    bool web_up = false;
    for (int i = 0; i < 100 && !web_up; i++) {
        web_up = sh(in(c_, "curl -s -o /dev/null http://192.0.2.1:8080/")) == 0;
        if (!web_up) usleep(100000);
    }
    ASSERT_TRUE(web_up) << cli.text();

    // The download is held to about 1 MB/s so that it spans every event.
    std::atomic<int> curl_rc{-1};
    std::thread download([&] {
        curl_rc = sh("{ " + in(c_, "curl -sS -f --max-time 400 --limit-rate 1M -o " + dir_ + "/got http://192.0.2.1:8080/blob") +
                     " 2>" + dir_ + "/curl.err; }");
    });
    // The churn begins once the download runs on the lane (both paths up when it started).
    for (int i = 0; i < 300 && read_file(dir_ + "/got").size() < 1000000; i++) usleep(100000);
    EXPECT_GE(read_file(dir_ + "/got").size(), 1000000u) << "the download did not start";
    const std::string a = a_c_;
    auto alive = [&](Daemon &d) { return d.pid > 0 && waitpid(d.pid, nullptr, WNOHANG) == 0; };
    for (int round = 1; round <= 20 && alive(srv); round++) {
        EXPECT_TRUE(run(c_, "ip link set " + a + " down")) << round;
        usleep(600000);
        EXPECT_TRUE(run(c_, "ip link set " + a + " up")) << round;
        usleep(1500000);
        EXPECT_TRUE(run(c_, "iptables -I INPUT -i " + a + " -j DROP")) << round;
        EXPECT_TRUE(run(c_, "iptables -I OUTPUT -o " + a + " -j DROP")) << round;
        usleep(1500000);
        EXPECT_TRUE(run(c_, "iptables -D INPUT -i " + a + " -j DROP")) << round;
        EXPECT_TRUE(run(c_, "iptables -D OUTPUT -o " + a + " -j DROP")) << round;
        usleep(1000000);
    }
    ASSERT_TRUE(alive(srv)) << srv.text();
    download.join();
    EXPECT_EQ(0, curl_rc.load()) << read_file(dir_ + "/curl.err") << cli.text();
    EXPECT_EQ(110000000u, read_file(dir_ + "/got").size());
    EXPECT_EQ(want, sh_out("sha256sum " + dir_ + "/got | cut -d' ' -f1"));
    EXPECT_TRUE(alive(srv)) << srv.text();

    // Both links carry the tunnel again: four downloads at once, each link's counters grow.
    // Either link alone carries less than the four want.
    const uint64_t a0 = rx_bytes(c_, a_c_), b0 = rx_bytes(c_, b_c_);
    ASSERT_EQ(0, sh("{ head -c 8000000 /dev/urandom >" + dir_ + "/www/small; }"));
    std::string curls;
    for (int i = 0; i < 4; i++) {
        curls += in(c_, "curl -sS -f --max-time 120 -o /dev/null -w '%{size_download}\\n' http://192.0.2.1:8080/small") +
                 " >>" + dir_ + "/small.out 2>&1 & ";
    }
    sh("{ " + curls + "wait; }");
    EXPECT_EQ("8000000\n8000000\n8000000\n8000000\n", read_file(dir_ + "/small.out")) << web.text();
    const uint64_t a1 = rx_bytes(c_, a_c_) - a0, b1 = rx_bytes(c_, b_c_) - b0;
    std::printf("after 20 rounds of churn: link A %lu bytes, link B %lu bytes\n", a1, b1);
    EXPECT_GT(a1, 2000000u) << cli.text();
    EXPECT_GT(b1, 2000000u) << cli.text();
    EXPECT_EQ(0, stop(cli, SIGTERM));
    EXPECT_EQ(0, stop(srv, SIGTERM));
}

TEST_F(RunLoopsE2e, ServerRestartClientReconnectsWithRoutesKillSwitchAndDnsBack)
{
    const std::string before = snapshot();
    Daemon &srv = make(), &cli = make();
    start_pair(&srv, &cli, "--kill-switch --dns 10.77.0.53");
    if (HasFatalFailure()) return;
    EXPECT_EQ(0, stop(srv, SIGTERM));
    // The client notices the restart (the restarted server resets the old connection) and
    // reconnects by itself. The first restarted server knows another key, so the client stays
    // away from the tunnel for a while: meanwhile the kill switch and the server's pinned route
    // stay in place.
    std::string other = key_;
    other[0] = other[0] == 'A' ? 'B' : 'A';
    Daemon &srv2 = make();
    start(srv2, s_, server_args(other), Mounts::shared, "server2");
    ASSERT_TRUE(wait_log(srv2, "halyx server ready"));
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 RECONNECTING", 1, 60000));
    ASSERT_TRUE(wait_log(cli, "tunnel closed: authentication failure", 1, 60000));
    EXPECT_NE(std::string::npos, sh_out(in(c_, "iptables -S OUTPUT")).find("halyx-ks"));
    EXPECT_NE(std::string::npos, sh_out(in(c_, "ip route show proto 161")).find("10.231.1.1 dev " + a_c_));
    EXPECT_EQ(1u, count_of(cli.text(), "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_EQ(0, stop(srv2, SIGTERM));
    Daemon &srv3 = make();
    start(srv3, s_, server_args(), Mounts::shared, "server3");
    ASSERT_TRUE(wait_log(srv3, "halyx server ready"));
    ASSERT_TRUE(wait_log(cli, "\xe2\x86\x92 ESTABLISHED", 2, 60000));
    EXPECT_TRUE(run(c_, "ping -c 3 -i 0.2 -W 2 10.77.0.1"));
    EXPECT_NE(std::string::npos, sh_out(in(c_, "ip route show")).find("0.0.0.0/1 dev " + dev("hrt")));
    EXPECT_NE(std::string::npos, sh_out(in(c_, "iptables -S")).find("-A halyx-ks-"));
    EXPECT_NE(std::string::npos, client_resolv(cli).find("nameserver 10.77.0.53")) << client_resolv(cli);
    EXPECT_EQ(0, stop(cli, SIGTERM));
    const double stall = longest_stall_ms(cli.text());
    EXPECT_GE(stall, 0.0);
    EXPECT_LT(stall, 1000.0) << cli.text();
    std::printf("longest loop stall over start-up, restart and reconnection: %.1f ms\n", stall);
    EXPECT_EQ(before, snapshot());
    EXPECT_EQ(0, stop(srv3, SIGTERM));
}

TEST_F(RunLoopsE2e, WrongKeyIsRefusedAndBacksOffWithoutSpinning)
{
    Daemon &srv = make(), &cli = make();
    start(srv, s_, server_args(), Mounts::shared, "server");
    ASSERT_TRUE(wait_log(srv, "halyx server ready"));
    std::string wrong = key_;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    start(cli, c_, client_args(wrong), Mounts::etc_and_run, "client");
    ASSERT_TRUE(wait_log(cli, "reconnect scheduled in"));
    // Six seconds of refusals: few attempts, little CPU.
    const auto cpu = [&] {
        std::istringstream st(read_file("/proc/" + std::to_string(cli.pid) + "/stat"));
        std::string f;
        uint64_t ticks = 0;
        for (int i = 1; i <= 15 && st >> f; i++) {
            if (i == 14 || i == 15) ticks += strtoull(f.c_str(), nullptr, 10);
        }
        return ticks;
    };
    const uint64_t c0 = cpu();
    const size_t attempts0 = count_of(cli.text(), "reconnect scheduled in");
    sleep(6);
    const uint64_t cpu_ms = (cpu() - c0) * 1000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    const size_t attempts = count_of(cli.text(), "reconnect scheduled in") - attempts0;
    EXPECT_LT(cpu_ms, 1500u);
    EXPECT_LE(attempts, 6u) << cli.text();
    EXPECT_EQ(0u, count_of(cli.text(), "\xe2\x86\x92 ESTABLISHED"));
    EXPECT_NE(std::string::npos, cli.text().find("tunnel closed: authentication failure")) << cli.text();
    EXPECT_EQ(std::string::npos, cli.text().find("TUN device")) << cli.text();
    EXPECT_EQ(0, stop(cli, SIGTERM, 5000)) << cli.text();
    EXPECT_EQ(0, stop(srv, SIGTERM));
}

}  // namespace
}  // namespace halyx::test
