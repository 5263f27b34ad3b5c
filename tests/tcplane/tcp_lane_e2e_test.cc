// The hybrid TCP lane between two real halyx processes, a client and a server each in a network
// namespace of its own, joined by two veth links: a Linux TCP client in the client namespace
// sends and receives a few MiB at once to and from a Linux TCP server in a destination namespace
// behind the server's (192.0.2.1; the server refuses its own addresses), the bytes equal on both ends by SHA-256 and the client's counters
// showing that the flow rode the lane; UDP and ping to the same address take the datagram road.
// With Tcp = stream on one path, and with Tcp = auto once both paths are active; over IPv6
// (2001:db8::1); and a slow application that half-closes first still gets the whole reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/control_api.h"
#include "tests/support/test_certs.h"
#include "tests/support/text_files.h"
#include "tests/tunnel/tunnel_netns.h"

namespace halyx::test {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TestCerts> g_lane_certs;

// The lines of a daemon log that tell about the lane: warnings, errors and the lane's own.
std::string lane_lines(const std::string &log)
{
    std::istringstream in(log);
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.find("[fenra]") != std::string::npos) continue;
        for (const char *k : {"[WRN]", "[ERR]", "connect-tcp", "hybrid", "vesk", "lane", "ESTABLISHED"}) {
            if (line.find(k) != std::string::npos) {
                out += line + "\n";
                break;
            }
        }
    }
    return out;
}

// The client's lane counters as `--status` prints them.
struct LaneCounters {
    bool ok = false;
    unsigned long tcp = 0, dgram = 0, raw = 0, dropped = 0, active = 0, total = 0, rejected = 0, markers = 0;
};

LaneCounters parse_counters(const std::string &text)
{
    LaneCounters c;
    const size_t pos = text.find("lanes tcp/dgram/raw=");
    if (pos == std::string::npos) return c;
    c.ok = sscanf(text.c_str() + pos,
                  "lanes tcp/dgram/raw=%lu/%lu/%lu (tcp_dropped=%lu) flows act/tot/rej=%lu/%lu/%lu raw_markers=%lu",
                  &c.tcp, &c.dgram, &c.raw, &c.dropped, &c.active, &c.total, &c.rejected, &c.markers) == 8;
    return c;
}

constexpr uint64_t kBytes = 4ull << 20;

// A socket address for an IPv4 or IPv6 literal and a port.
sockaddr_storage sock_addr(const char *ip, uint16_t port, socklen_t *len)
{
    sockaddr_storage ss{};
    if (strchr(ip, ':') != nullptr) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        *len = sizeof(sockaddr_in6);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
        *len = sizeof(sockaddr_in);
    }
    return ss;
}

class TcpLaneE2e : public NetnsTest {
protected:
    explicit TcpLaneE2e(std::string prefix = "hxtl") : NetnsTest(std::move(prefix)) {}

    static void SetUpTestSuite()
    {
        g_lane_certs = std::make_unique<TestCerts>();
        ASSERT_TRUE(g_lane_certs->ok()) << g_lane_certs->error();
    }
    static void TearDownTestSuite() { g_lane_certs.reset(); }

    void SetUp() override
    {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        char tmpl[] = "/tmp/halyx-tl-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        c_ = ns("c");
        s_ = ns("s");
        l1c_ = dev("htla");
        l1s_ = dev("htlb");
        l2c_ = dev("htlc");
        l2s_ = dev("htld");
        for (const std::string &n : {c_, s_}) ASSERT_TRUE(run(n, "sysctl -qw net.ipv6.conf.default.accept_dad=0"));
        ASSERT_EQ(0, sh("ip link add " + l1c_ + " netns " + c_ + " type veth peer name " + l1s_ + " netns " + s_));
        ASSERT_EQ(0, sh("ip link add " + l2c_ + " netns " + c_ + " type veth peer name " + l2s_ + " netns " + s_));
        ASSERT_TRUE(run(c_, "ip addr add 10.232.1.2/24 dev " + l1c_));
        ASSERT_TRUE(run(s_, "ip addr add 10.232.1.1/24 dev " + l1s_));
        ASSERT_TRUE(run(c_, "ip addr add 10.232.2.2/24 dev " + l2c_));
        ASSERT_TRUE(run(s_, "ip addr add 10.232.2.1/24 dev " + l2s_));
        for (const std::string &d : {l1c_, l2c_}) ASSERT_TRUE(run(c_, "ip link set " + d + " up"));
        for (const std::string &d : {l1s_, l2s_}) ASSERT_TRUE(run(s_, "ip link set " + d + " up"));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.1.1 dev " + l1c_));
        ASSERT_TRUE(run(c_, "ip route add default via 10.232.2.1 dev " + l2c_ + " metric 200"));
        // The destination, in a namespace of its own behind the server (the server's egress check
        // refuses every address of the server host): outside the tunnel pool and the private
        // ranges that check refuses. The server routes the datagram road's packets to it.
        d_ = ns("d");
        l3s_ = dev("htle");
        l3d_ = dev("htlf");
        ASSERT_TRUE(run(d_, "sysctl -qw net.ipv6.conf.default.accept_dad=0"));
        ASSERT_EQ(0, sh("ip link add " + l3s_ + " netns " + s_ + " type veth peer name " + l3d_ + " netns " + d_));
        ASSERT_TRUE(run(s_, "ip addr add 192.0.2.254/24 dev " + l3s_));
        ASSERT_TRUE(run(s_, "ip -6 addr add 2001:db8::fe/64 dev " + l3s_ + " nodad"));
        ASSERT_TRUE(run(d_, "ip addr add 192.0.2.1/24 dev " + l3d_));
        ASSERT_TRUE(run(d_, "ip -6 addr add 2001:db8::1/64 dev " + l3d_ + " nodad"));
        ASSERT_TRUE(run(s_, "ip link set " + l3s_ + " up"));
        ASSERT_TRUE(run(d_, "ip link set " + l3d_ + " up"));
        ASSERT_TRUE(run(d_, "ip route add 10.77.0.0/24 via 192.0.2.254"));
        ASSERT_TRUE(run(d_, "ip -6 route add fd00:77::/112 via 2001:db8::fe"));
        ASSERT_TRUE(run(s_, "sysctl -qw net.ipv4.ip_forward=1"));
        ASSERT_TRUE(run(s_, "sysctl -qw net.ipv6.conf.all.forwarding=1"));
        key_ = "lane-key-0123456789abcdef";
        cport_ = 30000 + getpid() % 20000;
    }

    void TearDown() override
    {
        for (Daemon *d : {&cli_, &srv_}) {
            if (d->pid > 0) {
                kill(d->pid, SIGKILL);
                waitpid(d->pid, nullptr, 0);
                d->pid = -1;
            }
        }
        if (!dir_.empty()) sh("rm -rf " + dir_);
        NetnsTest::TearDown();
    }

    struct Daemon {
        pid_t pid = -1;
        std::string log;
        std::string text() const { return read_file(log); }
    };

    void start(Daemon *d, const std::string &n, const std::string &args, const std::string &name)
    {
        d->log = dir_ + "/" + name + ".log";
        const std::string cmd = std::string("exec ") + HALYX_BIN + " " + args;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open(d->log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("SSL_CERT_DIR", g_lane_certs->ca_dir().c_str(), 1);
            execlp("ip", "ip", "netns", "exec", n.c_str(), "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        d->pid = pid;
    }

    ::testing::AssertionResult wait_log(const Daemon &d, const std::string &needle, size_t count = 1,
                                        uint64_t timeout_ms = 20000)
    {
        const auto t0 = Clock::now();
        while (ms_since(t0) < timeout_ms) {
            if (count_of(d.text(), needle) >= count) return ::testing::AssertionSuccess();
            usleep(50000);
        }
        return ::testing::AssertionFailure() << "no " << count << "x '" << needle << "' in " << d.log << ":\n"
                                             << d.text();
    }

    // Both daemons with the lane on; the client in `tcp_mode`, on one path or both.
    void start_pair(const std::string &tcp_mode, bool two_paths, const std::string &client_hybrid = "")
    {
        std::ofstream(dir_ + "/server.ini") << "[Hybrid]\nEnabled = on\nEgressAllow = 192.0.2.0/24\nEgressAllow = 2001:db8::/32\n";
        std::ofstream(dir_ + "/client.ini") << "[Hybrid]\nEnabled = on\nTcp = " << tcp_mode << "\n"
                                            << client_hybrid << "[Control]\nPort = "
                                            << cport_ << "\n";
        start(&srv_, s_,
              "--config " + dir_ + "/server.ini --mode server --listen 0.0.0.0:4433 --subnet 10.77.0.0/24 --subnet6 fd00:77::/112 --tun-name " +
                  dev("htls") + " --cert " + g_lane_certs->server_cert() + " --key " + g_lane_certs->server_key() +
                  " --auth-key " + key_,
              "server");
        ASSERT_TRUE(wait_log(srv_, "halyx server ready"));
        std::string paths = " --path " + l1c_;
        if (two_paths) paths += " --path " + l2c_;
        start(&cli_, c_,
              "--config " + dir_ + "/client.ini --mode client --server 10.232.1.1:4433 --tls-server-name test.halyx"
              " --auth-key " + key_ + paths + " --tun-name " + dev("htlt"),
              "client");
        ASSERT_TRUE(wait_log(cli_, "\xe2\x86\x92 ESTABLISHED"));
        if (two_paths) {
            ASSERT_TRUE(wait_log(cli_, "-> active", 2));
        }
    }

    LaneCounters counters()
    {
        const std::string out =
            sh_out(in(c_, std::string(HALYX_BIN) + " --status --control-port " + std::to_string(cport_) + " 2>&1"));
        LaneCounters c = parse_counters(out);
        EXPECT_TRUE(c.ok) << out;
        return c;
    }

    // The client's count of bytes it handed to its TUN (get_stats "bytes_rx"), asked on its
    // control socket; 0 when it does not answer.
    uint64_t client_bytes_rx()
    {
        const std::string path = std::string(CONTROL_SOCKET_DIR) + "/control-" + std::to_string(cport_) + ".sock";
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            const char req[] = "{\"cmd\":\"get_stats\"}\n";
            (void)!send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        const nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false);
        EXPECT_TRUE(doc.is_object() && doc.contains("bytes_rx")) << reply;
        return doc.is_object() && doc.contains("bytes_rx") ? doc["bytes_rx"].get<uint64_t>() : 0;
    }

    // One TCP connection from the client namespace to dst:port, `bytes` each way at once.
    void tcp_both_ways(uint16_t port, const char *dst = "192.0.2.1", uint64_t bytes = kBytes)
    {
        TcpEnd listener, acc, con;
        socklen_t alen = 0;
        const sockaddr_storage addr = sock_addr(dst, port, &alen);
        {
            NetnsScope in(d_);
            ASSERT_TRUE(in.ok());
            listener.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_EQ(0, bind(listener.fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
            ASSERT_EQ(0, listen(listener.fd, 1));
        }
        {
            NetnsScope in(c_);
            ASSERT_TRUE(in.ok());
            con.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)connect(con.fd, reinterpret_cast<const sockaddr *>(&addr), alen);
        }
        con.total = acc.total = bytes;
        con.seed = 11;
        acc.seed = 23;
        const auto t0 = Clock::now();
        while (!(con.eof && acc.eof && con.shut && acc.shut) && ms_since(t0) < 60000) {
            if (acc.fd < 0) acc.fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            con.pump();
            if (acc.fd >= 0) acc.pump();
            // A reset is the error a send or receive reports (once; later reads see an end).
            for (const TcpEnd *e : {&con, &acc}) {
                ASSERT_EQ(0, e->err) << (e == &con ? "application" : "destination") << " connection: "
                                     << strerror(e->err) << " after upload " << acc.recv << " download "
                                     << con.recv << "\nclient:\n" << lane_lines(cli_.text()) << "server:\n"
                                     << lane_lines(srv_.text());
            }
            pollfd p[2] = {{con.fd, POLLIN | POLLOUT, 0}, {acc.fd >= 0 ? acc.fd : listener.fd, POLLIN | POLLOUT, 0}};
            (void)poll(p, 2, 10);
        }
        ASSERT_TRUE(con.eof && acc.eof) << "upload " << acc.recv << " download " << con.recv << "\nclient:\n"
                                        << lane_lines(cli_.text()) << "server:\n" << lane_lines(srv_.text());
        EXPECT_EQ(TcpEnd::hex(&con.tx), TcpEnd::hex(&acc.rx));
        EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&con.rx));
        EXPECT_EQ(bytes, acc.recv);
        EXPECT_EQ(bytes, con.recv);
    }

    // A request-reply exchange with a slow application: the client sends a few bytes and its FIN
    // at once, the server answers kBytes and closes, and the client reads 64 KiB every 10 ms,
    // so the lane is still backed up when the server's last bytes and FIN arrive.
    void slow_reader_after_fin(uint16_t port)
    {
        TcpEnd listener, acc;
        int con = -1;
        {
            NetnsScope in(d_);
            ASSERT_TRUE(in.ok());
            listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in la{};
            la.sin_family = AF_INET;
            la.sin_port = htons(port);
            inet_pton(AF_INET, "192.0.2.1", &la.sin_addr);
            ASSERT_EQ(0, bind(listener.fd, reinterpret_cast<sockaddr *>(&la), sizeof la)) << strerror(errno);
            ASSERT_EQ(0, listen(listener.fd, 1));
        }
        {
            NetnsScope in(c_);
            ASSERT_TRUE(in.ok());
            con = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 32768; // the application's own buffer takes little of the reply
            ASSERT_EQ(0, setsockopt(con, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
            sockaddr_in ra{};
            ra.sin_family = AF_INET;
            ra.sin_port = htons(port);
            inet_pton(AF_INET, "192.0.2.1", &ra.sin_addr);
            ASSERT_EQ(0, connect(con, reinterpret_cast<sockaddr *>(&ra), sizeof ra)) << strerror(errno);
        }
        ASSERT_EQ(5, send(con, "hello", 5, MSG_NOSIGNAL));
        ASSERT_EQ(0, shutdown(con, SHUT_WR));
        acc.total = kBytes;
        acc.seed = 5;
        SHA256_CTX rx;
        SHA256_Init(&rx);
        uint64_t got = 0;
        bool eof = false, reset = false;
        std::vector<uint8_t> buf(65536);
        const auto t0 = Clock::now();
        while (!(eof && acc.eof && acc.shut) && !reset && ms_since(t0) < 60000) {
            if (acc.fd < 0) acc.fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (acc.fd >= 0) acc.pump();
            if (!eof) {
                const ssize_t n = recv(con, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    SHA256_Update(&rx, buf.data(), static_cast<size_t>(n));
                    got += static_cast<uint64_t>(n);
                } else if (n == 0) {
                    eof = true;
                } else if (errno != EAGAIN) {
                    reset = true;
                }
            }
            usleep(10000);
        }
        close(con);
        ASSERT_FALSE(reset) << strerror(errno) << " after " << got << " bytes\nclient:\n" << lane_lines(cli_.text());
        ASSERT_TRUE(eof && acc.eof) << "download " << got << "\nclient:\n" << lane_lines(cli_.text());
        EXPECT_EQ(5u, acc.recv);
        EXPECT_EQ(kBytes, got);
        EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&rx));
    }

    // UDP and ping to the same destination: the datagram road.
    void udp_and_ping()
    {
        int sink;
        {
            NetnsScope in(d_);
            sockaddr_in a{};
            sink = udp_socket("192.0.2.1", 7001, &a);
        }
        ASSERT_GE(sink, 0);
        {
            NetnsScope in(c_);
            sockaddr_in local{}, to{};
            const int src = udp_socket("0.0.0.0", 0, &local);
            ASSERT_GE(src, 0);
            to.sin_family = AF_INET;
            to.sin_port = htons(7001);
            inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
            for (int i = 0; i < 5; ++i) {
                (void)sendto(src, "hi", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
            close(src);
        }
        int got = 0;
        for (int i = 0; i < 100 && got == 0; ++i) {
            char buf[64];
            while (recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
            usleep(20000);
        }
        close(sink);
        EXPECT_GT(got, 0);
        EXPECT_EQ(0, sh(in(c_, "ping -c 2 -i 0.2 -W 3 192.0.2.1")));
    }

    std::string dir_, c_, s_, d_, l1c_, l1s_, l2c_, l2s_, l3s_, l3d_, key_;
    int cport_ = 0;
    Daemon srv_, cli_;
};

TEST_F(TcpLaneE2e, StreamModeCarriesTcpOverTheLaneAndLeavesUdpAndPingAsDatagrams)
{
    start_pair("stream", false);
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    const uint64_t rx_before = client_bytes_rx();
    tcp_both_ways(5001);
    if (HasFatalFailure()) return;
    const LaneCounters mid = counters();
    EXPECT_GE(client_bytes_rx() - rx_before, kBytes) << "what the lane brought counts as received";
    EXPECT_GE(mid.total - before.total, 1u) << "the connection was a lane flow";
    EXPECT_GT(mid.tcp - before.tcp, 100u) << "its packets went into the lane";
    EXPECT_EQ(0u, mid.rejected);
    EXPECT_EQ(0u, mid.dropped);
    udp_and_ping();
    const LaneCounters after = counters();
    EXPECT_GE(after.dgram - mid.dgram, 5u) << "UDP on the datagram road";
    EXPECT_GE(after.raw - mid.raw, 2u) << "ping on the datagram road";
    EXPECT_EQ(mid.total, after.total);
}

TEST_F(TcpLaneE2e, Ipv6ConnectionRidesTheLane)
{
    start_pair("stream", false);
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    tcp_both_ways(5004, "2001:db8::1", 1ull << 20);
    if (HasFatalFailure()) return;
    const LaneCounters after = counters();
    EXPECT_GE(after.total - before.total, 1u);
    EXPECT_GT(after.tcp - before.tcp, 50u);
}

TEST_F(TcpLaneE2e, SlowReaderGetsTheWholeReplyAfterItsOwnFin)
{
    start_pair("stream", false);
    if (HasFatalFailure()) return;
    slow_reader_after_fin(5003);
}

// With room for two lane flows, a third concurrent connection is refused by the lane at its SYN
// and carried as datagrams instead: all three transfers complete.
TEST_F(TcpLaneE2e, ConnectionBeyondTheLaneLimitTakesTheDatagramRoad)
{
    start_pair("stream", false, "TcpMaxFlows = 2\n");
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    constexpr int kConns = 3;
    TcpEnd listener, acc[kConns], con[kConns];
    socklen_t alen = 0;
    const sockaddr_storage addr = sock_addr("192.0.2.1", 5005, &alen);
    {
        NetnsScope in(d_);
        listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, bind(listener.fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
        ASSERT_EQ(0, listen(listener.fd, kConns));
    }
    for (int i = 0; i < kConns; ++i) {
        NetnsScope in(c_);
        con[i].fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(con[i].fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
        ASSERT_EQ(0, fcntl(con[i].fd, F_SETFL, O_NONBLOCK));
        con[i].total = acc[i].total = 256 * 1024;
        con[i].seed = 100 + i;
        acc[i].seed = 200 + i;
    }
    // The server side cannot tell which accepted socket is which connection: each reply is
    // compared by content, so every server end sends the same bytes.
    for (TcpEnd &a : acc) a.seed = 7;
    int accepted = 0;
    uint16_t peer_port[kConns] = {};
    auto done = [&] {
        for (int i = 0; i < kConns; ++i) {
            if (!con[i].eof || acc[i].fd < 0 || !acc[i].eof) return false;
        }
        return true;
    };
    const auto t0 = Clock::now();
    while (!done() && ms_since(t0) < 30000) {
        if (accepted < kConns) {
            sockaddr_in pa{};
            socklen_t pl = sizeof pa;
            const int fd = accept4(listener.fd, reinterpret_cast<sockaddr *>(&pa), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                peer_port[accepted] = ntohs(pa.sin_port);
                acc[accepted++].fd = fd;
            }
        }
        for (int i = 0; i < kConns; ++i) {
            con[i].pump();
            if (acc[i].fd >= 0) acc[i].pump();
        }
        usleep(2000);
    }
    ASSERT_TRUE(done()) << "accepted " << accepted << "\nclient:\n" << lane_lines(cli_.text());
    std::multiset<std::string> sent, got;
    for (int i = 0; i < kConns; ++i) {
        sent.insert(TcpEnd::hex(&con[i].tx));
        got.insert(TcpEnd::hex(&acc[i].rx));
        EXPECT_EQ(TcpEnd::hex(&acc[i].tx), TcpEnd::hex(&con[i].rx)) << i;
    }
    EXPECT_EQ(sent, got) << [&] {
        std::string r;
        for (int i = 0; i < kConns; ++i) {
            sockaddr_in la{};
            socklen_t l1 = sizeof la;
            getsockname(con[i].fd, reinterpret_cast<sockaddr *>(&la), &l1);
            r += "con " + std::to_string(i) + " port " + std::to_string(ntohs(la.sin_port)) + " sent " +
                 std::to_string(con[i].sent) + " got " + std::to_string(con[i].recv) + "; acc peer port " +
                 std::to_string(peer_port[i]) +
                 "; acc " + std::to_string(i) + " sent " + std::to_string(acc[i].sent) + " got " +
                 std::to_string(acc[i].recv) + "\n";
        }
        return r;
    }();
    const LaneCounters after = counters();
    EXPECT_EQ(2u, after.total - before.total) << "two lane flows";
    EXPECT_EQ(1u, after.rejected - before.rejected) << "the third refused at its SYN";
    EXPECT_GT(after.raw - before.raw, 50u) << "and carried as datagrams";
}

// Applications that give up on their connection before the handshake completes (the SYN goes
// out, the socket is closed, the kernel answers the lane's SYN|ACK with a RST) leave no lane
// slot behind, even with no idle timeout: with every slot taken that way, a new connection still
// rides the lane.
TEST_F(TcpLaneE2e, AbandonedHandshakesFreeTheirLaneSlots)
{
    constexpr int kSlots = 8;
    start_pair("stream", false, "TcpMaxFlows = 8\nTcpIdleTimeoutSec = 0\n");
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    socklen_t alen = 0;
    const sockaddr_storage addr = sock_addr("192.0.2.1", 5006, &alen); // nothing listens there
    {
        NetnsScope in(c_);
        ASSERT_TRUE(in.ok());
        for (int i = 0; i < kSlots; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(-1, connect(fd, reinterpret_cast<const sockaddr *>(&addr), alen));
            ASSERT_EQ(EINPROGRESS, errno);
            close(fd);
        }
    }
    // The lane's periodic work runs once a second: give it generous time on a busy machine.
    LaneCounters mid = counters();
    const auto t0 = Clock::now();
    while (ms_since(t0) < 20000 && (mid.total - before.total < unsigned(kSlots) || mid.active != 0)) {
        usleep(200000);
        mid = counters();
    }
    EXPECT_EQ(unsigned(kSlots), mid.total - before.total) << "each SYN took a lane slot";
    EXPECT_EQ(0u, mid.active) << "every abandoned handshake let go of its slot\nclient:\n" << lane_lines(cli_.text());
    tcp_both_ways(5007, "192.0.2.1", 256 * 1024);
    if (HasFatalFailure()) return;
    const LaneCounters after = counters();
    EXPECT_EQ(1u, after.total - mid.total) << "the new connection was a lane flow";
    EXPECT_EQ(before.rejected, after.rejected);
}

// Ten applications stop reading their downloads (2 MiB each, a small receive buffer): each lane
// connection's queue toward its application fills. They must not take the embedded stack's
// segment records from the others: a new connection still opens and carries its bytes both ways.
TEST_F(TcpLaneE2e, StalledDownloadsLeaveRoomForANewConnection)
{
    constexpr int kStalled = 10;
    constexpr uint64_t kEach = 2ull << 20;
    start_pair("stream", false);
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    socklen_t alen = 0;
    const sockaddr_storage addr = sock_addr("192.0.2.1", 5008, &alen);
    TcpEnd listener, acc[kStalled], con[kStalled]; // the applications: connected, never reading
    {
        NetnsScope in(d_);
        ASSERT_TRUE(in.ok());
        listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, bind(listener.fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
        ASSERT_EQ(0, listen(listener.fd, kStalled));
    }
    {
        NetnsScope in(c_);
        ASSERT_TRUE(in.ok());
        for (TcpEnd &c : con) {
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 16384;
            ASSERT_EQ(0, setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
            ASSERT_EQ(0, connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
        }
    }
    // Every server end sends its 2 MiB; the lane takes them into its connections' queues (and
    // the streams hold the rest), while the applications read nothing.
    int accepted = 0;
    auto all_sent = [&] {
        for (const TcpEnd &a : acc) {
            if (a.fd < 0 || a.sent < kEach) return false;
        }
        return true;
    };
    const auto t0 = Clock::now();
    while (!all_sent() && ms_since(t0) < 30000) {
        if (accepted < kStalled) {
            const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                // A small send buffer: what the server end sent has reached the relay.
                const int small = 65536;
                ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
                acc[accepted].fd = fd;
                acc[accepted].total = kEach;
                acc[accepted++].seed = 40;
            }
        }
        for (TcpEnd &a : acc) {
            if (a.fd >= 0) a.pump();
        }
        usleep(2000);
    }
    ASSERT_EQ(kStalled, accepted);
    ASSERT_TRUE(all_sent()) << "client:\n" << lane_lines(cli_.text());
    sleep(2); // the last bytes cross the tunnel into the lane's connections
    const LaneCounters mid = counters();
    EXPECT_EQ(unsigned(kStalled), mid.total - before.total) << "every stalled download is a lane flow";
    tcp_both_ways(5009, "192.0.2.1", 100000);
    if (HasFatalFailure()) return;
    const LaneCounters after = counters();
    EXPECT_EQ(1u, after.total - mid.total) << "the new connection was a lane flow";
    EXPECT_EQ(before.rejected, after.rejected);
}

// Lane flows whose far end stops reading hold what their streams were granted; they must not
// hold the whole tunnel connection's credit. Stalled flows up to one below the lane's flow limit
// are each offered 16 MiB while the stalled end reads nothing (for downloads together more than
// the connection's window); a new connection beside them still carries 100,000 bytes each way
// within a few seconds (about a second is expected; the bound is generous for a busy machine).
// Uploads: the server's lane streams have windows of their own, within its lane budget, so the
// destinations that stopped reading hold little of anything.
struct StalledCase {
    const char *name;
    bool downloads;   // else the destinations stop reading the uploads
    int stalled;
};

class TcpLaneStalledE2e : public TcpLaneE2e, public ::testing::WithParamInterface<StalledCase> {
protected:
    TcpLaneStalledE2e() : TcpLaneE2e("hwlw") {}
};

TEST_P(TcpLaneStalledE2e, StalledFlowsLeaveTheConnectionWindowToANewFlow)
{
    const bool downloads = GetParam().downloads;
    const int stalled = GetParam().stalled;
    constexpr uint64_t kEach = 16ull << 20;
    start_pair("stream", false, "TcpMaxFlows = " + std::to_string(stalled + 1) + "\nTcpIdleTimeoutSec = 0\n");
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    socklen_t alen = 0;
    const sockaddr_storage addr = sock_addr("192.0.2.1", 5010, &alen);
    const int small = 16384;
    TcpEnd listener;
    std::vector<TcpEnd> acc(static_cast<size_t>(stalled)), con(static_cast<size_t>(stalled));
    {
        NetnsScope in(d_);
        ASSERT_TRUE(in.ok());
        listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Accepted sockets take the listener's small receive buffer: a stalled destination
        // holds little itself, the rest waits in the tunnel.
        if (!downloads) {
            ASSERT_EQ(0, setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
        }
        ASSERT_EQ(0, bind(listener.fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
        ASSERT_EQ(0, listen(listener.fd, stalled));
    }
    {
        NetnsScope in(c_);
        ASSERT_TRUE(in.ok());
        for (TcpEnd &c : con) {
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(0, setsockopt(c.fd, SOL_SOCKET, downloads ? SO_RCVBUF : SO_SNDBUF, &small, sizeof small));
            ASSERT_EQ(0, connect(c.fd, reinterpret_cast<const sockaddr *>(&addr), alen)) << strerror(errno);
            ASSERT_EQ(0, fcntl(c.fd, F_SETFL, O_NONBLOCK));
            if (!downloads) c.total = kEach;
        }
    }
    // The sending ends write until nothing more goes for two seconds (or all is written); the
    // stalled ends never read.
    int accepted = 0;
    uint64_t offered = 0;
    auto t_moved = Clock::now();
    const auto t0 = Clock::now();
    while (ms_since(t0) < 60000 && (accepted < stalled || ms_since(t_moved) < 2000)) {
        if (accepted < stalled) {
            const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                acc[static_cast<size_t>(accepted)].fd = fd;
                if (downloads) {
                    ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
                    acc[static_cast<size_t>(accepted)].total = kEach;
                }
                ++accepted;
                t_moved = Clock::now();
            }
        }
        uint64_t now_offered = 0;
        for (size_t i = 0; i < static_cast<size_t>(stalled); ++i) {
            TcpEnd &sender = downloads ? acc[i] : con[i];
            // Send only: neither end of a stalled flow reads.
            uint8_t buf[16384] = {};
            while (sender.fd >= 0 && sender.sent < sender.total) {
                const ssize_t w = send(sender.fd, buf, std::min<uint64_t>(sizeof buf, sender.total - sender.sent),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w <= 0) break;
                sender.sent += uint64_t(w);
            }
            now_offered += sender.sent;
        }
        if (now_offered != offered) {
            offered = now_offered;
            t_moved = Clock::now();
        }
        usleep(2000);
    }
    ASSERT_EQ(stalled, accepted) << "client:\n" << lane_lines(cli_.text());
    if (downloads) {
        EXPECT_GT(offered, 34ull << 20) << "the stalled flows took more than the connection's window";
    } else {
        // Each upload stopped where its destination stopped reading, its window and buffers full.
        for (size_t i = 0; i < static_cast<size_t>(stalled); ++i) {
            EXPECT_LT(con[i].sent, kEach) << "upload " << i << " is not stalled";
        }
    }
    const LaneCounters mid = counters();
    EXPECT_EQ(unsigned(stalled), mid.total - before.total) << "every stalled flow is a lane flow";
    const auto t1 = Clock::now();
    tcp_both_ways(5011, "192.0.2.1", 100000);
    const uint64_t took = ms_since(t1);
    if (HasFatalFailure()) return;
    printf("%d stalled %s: %.1f MiB offered, the new flow took %llu ms\n", stalled,
           downloads ? "downloads" : "uploads", double(offered) / (1 << 20), static_cast<unsigned long long>(took));
    EXPECT_LT(took, 15000u) << "the new flow waited for the stalled ones";
    const LaneCounters after = counters();
    EXPECT_EQ(1u, after.total - mid.total) << "the new connection was a lane flow";
}

INSTANTIATE_TEST_SUITE_P(BothDirections, TcpLaneStalledE2e,
                         ::testing::Values(StalledCase{"Downloads", true, 3}, StalledCase{"Uploads", false, 3},
                                           StalledCase{"ManyUploads", false, 63}),
                         [](const ::testing::TestParamInfo<StalledCase> &i) { return std::string(i.param.name); });

TEST_F(TcpLaneE2e, AutoModeTakesTheLaneWithTwoActivePaths)
{
    start_pair("auto", true);
    if (HasFatalFailure()) return;
    const LaneCounters before = counters();
    tcp_both_ways(5002);
    if (HasFatalFailure()) return;
    const LaneCounters after = counters();
    EXPECT_GE(after.total - before.total, 1u);
    EXPECT_GT(after.tcp - before.tcp, 100u);
    EXPECT_EQ(before.markers, after.markers) << "not remembered as a bypass flow";
}

// The transfers above tell a reset by the error a send or receive reports, not by the socket's
// TCP state: an end that sent its FIN first and then got the peer's last bytes and FIN is in
// TIME_WAIT, which reads as CLOSE while those bytes are still unread.
TEST(TcpEndOnLoopback, NormalCloseWithBytesUnreadIsNoResetButAResetIs)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t ll = sizeof la;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&la), sizeof la));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&la), &ll));
    ASSERT_EQ(0, listen(listener, 2));
    auto connect_pair = [&](TcpEnd *con, TcpEnd *acc) {
        con->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(con->fd, reinterpret_cast<sockaddr *>(&la), sizeof la)) << strerror(errno);
        ASSERT_EQ(0, fcntl(con->fd, F_SETFL, O_NONBLOCK));
        acc->fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ASSERT_GE(acc->fd, 0);
    };
    auto tcp_state = [](int fd) {
        tcp_info ti{};
        socklen_t tl = sizeof ti;
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 ? int(ti.tcpi_state) : -1;
    };
    {
        TcpEnd con, acc;
        connect_pair(&con, &acc);
        if (HasFatalFailure()) return;
        acc.total = 32768;
        con.pump(); // nothing to send: its FIN goes first
        const auto t0 = Clock::now();
        while (!(acc.shut && acc.eof) && ms_since(t0) < 5000) {
            acc.pump();
            usleep(1000);
        }
        while (tcp_state(con.fd) != TCP_CLOSE && ms_since(t0) < 5000) usleep(1000);
        ASSERT_EQ(TCP_CLOSE, tcp_state(con.fd));
        EXPECT_EQ(0u, con.recv) << "the bytes are still unread";
        con.pump();
        EXPECT_EQ(0, con.err) << strerror(con.err);
        EXPECT_TRUE(con.eof);
        EXPECT_EQ(acc.total, con.recv);
        EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&con.rx));
    }
    {
        TcpEnd con, acc;
        connect_pair(&con, &acc);
        if (HasFatalFailure()) return;
        con.total = 16;
        con.pump();
        const linger abort_now{1, 0};
        ASSERT_EQ(0, setsockopt(acc.fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now));
        close(acc.fd); // a zero linger time makes the close a reset
        acc.fd = -1;
        const auto t0 = Clock::now();
        while (con.err == 0 && ms_since(t0) < 5000) {
            con.pump();
            usleep(1000);
        }
        EXPECT_EQ(ECONNRESET, con.err) << strerror(con.err);
    }
    close(listener);
}

} // namespace
} // namespace halyx::test
