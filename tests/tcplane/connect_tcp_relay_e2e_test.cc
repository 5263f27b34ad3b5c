// The connect-tcp relay end to end: the library server over real UDP on loopback, a client on
// the HTTP/3 API issuing "halyx-tcp" CONNECTs, and real Linux TCP listeners as destinations.
//
// Destinations on the server host are refused by the relay, so every test runs in a private
// network namespace of this process (the server host, 198.51.100.254, 10.9.0.254 and
// 2001:db8:1::fe on a veth link) whose other end is a second private namespace (the destinations
// 198.51.100.1, 10.9.0.1 and 2001:db8:1::1, and 198.51.100.2, whose SYNs a firewall rule drops:
// a connect there never completes). The destinations' listening sockets are made inside it.
#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tcplane/relay_harness.h"
#include "tests/tunnel/suite_certs.h"

namespace halyx::test {
namespace {

constexpr char kKey[] = "relay-key-0123456789abcdef";

int run(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), f) != nullptr) out += buf;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string sha256(const std::vector<uint8_t> &v)
{
    uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(v.data(), v.size(), d);
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string path(const std::string &host, uint16_t port)
{
    return "/.well-known/halyx/tcp/" + host + "/" + std::to_string(port) + "/";
}

// The egress sockets the host was asked to poll, for checking later that they are closed.
std::vector<int> egress_fds(const RelayHost &h)
{
    std::vector<int> fds;
    for (const auto &[fd, reg] : h.regs) fds.push_back(fd);
    return fds;
}

bool all_closed(const std::vector<int> &fds)
{
    for (int fd : fds) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
    }
    return true;
}

class ConnectTcpRelay : public CertsSuiteTest {
protected:
    static void SetUpTestSuite()
    {
        CertsSuiteTest::SetUpTestSuite();
        private_ns = unshare(CLONE_NEWNET) == 0 && (host_ns = open("/proc/self/ns/net", O_RDONLY)) >= 0 &&
                     run("ip link set lo up") == 0 && run("ip link add d0 type veth peer name d1") == 0 &&
                     run("ip addr add 198.51.100.254/24 dev d0") == 0 && run("ip addr add 10.9.0.254/24 dev d0") == 0 &&
                     run("ip addr add 2001:db8:1::fe/64 dev d0 nodad") == 0 && run("ip link set d0 up") == 0 &&
                     run("ip addr add 10.9.7.7/32 dev lo") == 0 && run("ip addr add 2001:db8:7::7/128 dev lo") == 0 &&
                     unshare(CLONE_NEWNET) == 0 && (dest_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) >= 0 &&
                     run("nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(host_ns) +
                         " ip link set d1 netns " + std::to_string(getpid())) == 0 &&
                     run("ip link set lo up") == 0 && run("ip addr add 198.51.100.1/24 dev d1") == 0 &&
                     run("ip addr add 198.51.100.2/24 dev d1") == 0 && run("ip addr add 10.9.0.1/24 dev d1") == 0 &&
                     run("ip addr add 2001:db8:1::1/64 dev d1 nodad") == 0 && run("ip link set d1 up") == 0 &&
                     run("iptables -A INPUT -d 198.51.100.2 -p tcp --syn -j DROP") == 0 &&
                     setns(host_ns, CLONE_NEWNET) == 0;
    }
    // Runs f inside the destinations' namespace.
    template <typename F>
    static auto in_dest_ns(F f)
    {
        EXPECT_EQ(0, setns(dest_ns, CLONE_NEWNET));
        auto r = f();
        EXPECT_EQ(0, setns(host_ns, CLONE_NEWNET));
        return r;
    }
    void SetUp() override
    {
        ASSERT_TRUE(private_ns) << "needs root (CAP_SYS_ADMIN) for a private network namespace, `ip` and `iptables`";
        cfg_ = halyx_config_new();
        ASSERT_NE(cfg_, nullptr);
        ASSERT_EQ(0, halyx_config_set_tls_cert(cfg_, certs().server_cert().c_str(), certs().server_key().c_str()));
        ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/24"));
        ASSERT_EQ(0, halyx_config_set_udp_gso(cfg_, 0));
        ASSERT_EQ(0, halyx_config_set_log_level(cfg_, HALYX_LOG_DEBUG));
        ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, kKey));
        ASSERT_EQ(0, halyx_config_set_hybrid_enabled(cfg_, 1));
        const char *allow[] = {"10.9.0.0/16"};
        const char *deny[] = {"10.9.0.0/16", "203.0.113.0/24"};
        ASSERT_EQ(0, halyx_config_set_hybrid_egress(cfg_, allow, 1, deny, 2));
    }
    void TearDown() override
    {
        client_.reset();
        host_.reset();
        halyx_config_free(cfg_);
    }

    void Start(bool with_egress = true)
    {
        host_ = std::make_unique<RelayHost>();
        ASSERT_TRUE(host_->create(cfg_, with_egress));
        client_ = std::make_unique<TcpClient>();
        ASSERT_TRUE(client_->start(host_->addr));
        loop_.server = host_.get();
        loop_.clients = {client_.get()};
        ASSERT_TRUE(loop_.run([this] { return client_->handshake; }, 5000));
    }
    Dest *AddDest(const char *ip, int family = AF_INET, int rcvbuf = 0)
    {
        dests_.push_back(std::make_unique<Dest>());
        Dest *d = dests_.back().get();
        d->rcvbuf = rcvbuf;
        EXPECT_TRUE(in_dest_ns([&] { return d->listen_on(ip, family); }));
        loop_.dests.push_back(d);
        return d;
    }
    bool Answered(TcpReq *q, uint64_t ms = 5000)
    {
        return loop_.run([q] { return q->status != 0; }, ms);
    }

    static bool private_ns;
    inline static int host_ns = -1;   // this process's namespace: the server host
    inline static int dest_ns = -1;   // the destinations'
    halyx_config_t *cfg_ = nullptr;
    std::unique_ptr<RelayHost> host_;
    std::unique_ptr<TcpClient> client_;
    std::vector<std::unique_ptr<Dest>> dests_;
    RelayLoop loop_;
};
bool ConnectTcpRelay::private_ns = false;

// Megabytes both ways on one flow, and a smaller one over IPv6 beside it, each direction ending
// with its FIN; the destination ends its side while the client is still sending.
TEST_F(ConnectTcpRelay, CarriesBytesBothWaysWithFinEachWay)
{
    Start();
    Dest *d4 = AddDest("198.51.100.1");
    Dest *d6 = AddDest("2001:db8:1::1", AF_INET6);
    const auto down4 = random_bytes(3 << 20, 1);
    const auto up4 = random_bytes(4 << 20, 2);
    const auto down6 = random_bytes(300000, 3);
    const auto up6 = random_bytes(200000, 4);
    d4->make = [&](DestConn &c) { c.tx = down4; };
    d6->make = [&](DestConn &c) { c.tx = down6; };
    TcpReq *q4 = client_->open(path("198.51.100.1", d4->port), kKey, up4);
    TcpReq *q6 = client_->open(path("2001:db8:1::1", d6->port), kKey, up6);
    ASSERT_NE(q4, nullptr);
    ASSERT_NE(q6, nullptr);
    ASSERT_TRUE(loop_.run(
        [&] {
            return q4->fin && q6->fin && d4->conns.size() == 1 && d4->conns[0]->eof && d6->conns.size() == 1 &&
                   d6->conns[0]->eof;
        },
        60000))
        << "down4 " << q4->rx.size() << " up4 " << (d4->conns.empty() ? 0 : d4->conns[0]->rx.size());
    EXPECT_EQ(200, q4->status);
    EXPECT_FALSE(q4->reply_fin);
    EXPECT_EQ(sha256(down4), sha256(q4->rx));
    EXPECT_EQ(sha256(up4), sha256(d4->conns[0]->rx));
    EXPECT_EQ(sha256(down6), sha256(q6->rx));
    EXPECT_EQ(sha256(up6), sha256(d6->conns[0]->rx));
    EXPECT_FALSE(d4->conns[0]->reset);

    // Both directions are done: the streams close and the flows go with them.
    ASSERT_TRUE(loop_.run([&] { return q4->closed && q6->closed && host_->stats().tcp_flows_active == 0; }, 10000));
    EXPECT_FALSE(q4->reset);
    const halyx_stats_t st = host_->stats();
    EXPECT_EQ(2u, st.tcp_flows_total);
    EXPECT_EQ(0u, st.tcp_flows_rejected);
    EXPECT_TRUE(host_->regs.empty());
}

// The destination has sent everything and its FIN, and does not read for a while; the client's
// last bytes and FIN reach the server meanwhile, so the request stream finishes before those
// bytes are on the socket. They must still reach the destination, followed by the FIN.
TEST_F(ConnectTcpRelay, ClientBytesOutliveAStreamThatFinishedFirst)
{
    // Small socket buffers (in this namespace only) keep most of the client's bytes in the relay.
    const std::string wmem = sh_out("sysctl -n net.ipv4.tcp_wmem");
    ASSERT_EQ(0, run("sysctl -w net.ipv4.tcp_wmem='4096 16384 16384'"));
    struct Restore {
        std::string v;
        ~Restore() { (void)run("sysctl -w net.ipv4.tcp_wmem='" + v + "'"); }
    } restore{wmem};
    Start();
    Dest *d = AddDest("198.51.100.1", AF_INET, 4096);
    const auto up = random_bytes(64 * 1024, 5);
    d->make = [](DestConn &c) {
        c.tx = {'o', 'k'};
        c.read_from_us = mono_us() + 1500000;
    };
    TcpReq *q = client_->open(path("198.51.100.1", d->port), kKey, up);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(loop_.run([&] { return q->closed; }, 10000));
    EXPECT_FALSE(q->reset);
    EXPECT_EQ((std::vector<uint8_t>{'o', 'k'}), q->rx);
    ASSERT_TRUE(loop_.run([&] { return d->conns.size() == 1 && (d->conns[0]->eof || d->conns[0]->reset); }, 10000));
    EXPECT_FALSE(d->conns[0]->reset);
    EXPECT_EQ(sha256(up), sha256(d->conns[0]->rx)) << d->conns[0]->rx.size() << " of " << up.size();
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0; }, 5000));
    EXPECT_TRUE(host_->regs.empty());
}

// A flow that outlives its finished stream still holds its socket and the client's bytes: it
// keeps its place in the client's flow limit until it has written them, so a client cannot pile
// up such flows beyond its limit by finishing streams early.
TEST_F(ConnectTcpRelay, AFlowOutlivingItsStreamStillCountsAgainstTheSessionLimit)
{
    const std::string wmem = sh_out("sysctl -n net.ipv4.tcp_wmem");
    ASSERT_EQ(0, run("sysctl -w net.ipv4.tcp_wmem='4096 16384 16384'"));
    struct Restore {
        std::string v;
        ~Restore() { (void)run("sysctl -w net.ipv4.tcp_wmem='" + v + "'"); }
    } restore{wmem};
    ASSERT_EQ(0, halyx_config_set_hybrid_tcp_flows(cfg_, 1, 300));
    Start();
    Dest *d = AddDest("198.51.100.1", AF_INET, 4096);
    const auto up = random_bytes(64 * 1024, 8);
    d->make = [](DestConn &c) {
        c.tx = {'o', 'k'};
        c.read_from_us = mono_us() + 3000000;
    };
    TcpReq *q = client_->open(path("198.51.100.1", d->port), kKey, up);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(loop_.run([&] { return host_->has_log("connect-tcp: stream closed with"); }, 10000))
        << "the request must end while the client's bytes are still on their way";
    ASSERT_EQ(1u, host_->stats().tcp_flows_active) << "the flow still writes the client's bytes";

    TcpReq *more = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
    ASSERT_TRUE(Answered(more));
    EXPECT_EQ(503, more->status);
    EXPECT_EQ(1u, host_->stats().tcp_flows_rejected);

    // Once the bytes are written the flow ends and its place is free again.
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0 && d->conns[0]->eof; }, 10000));
    EXPECT_EQ(sha256(up), sha256(d->conns[0]->rx));
    TcpReq *again = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
    ASSERT_TRUE(Answered(again));
    EXPECT_EQ(200, again->status);

    // Such a flow outlives its client's connection too, and still delivers the bytes.
    client_->reset(again);
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0; }, 5000));
    host_->logs.clear();
    TcpReq *last = client_->open(path("198.51.100.1", d->port), kKey, up);
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(loop_.run([&] { return host_->has_log("connect-tcp: stream closed with"); }, 10000));
    client_->close_conn();
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0 && d->conns.size() == 3 && d->conns[2]->eof; },
                          10000));
    EXPECT_EQ(sha256(up), sha256(d->conns[2]->rx));
    EXPECT_FALSE(d->conns[2]->reset);
}

struct RefusalCase {
    const char *name;
    std::string path;
    int status;
};

TEST_F(ConnectTcpRelay, RefusalsCarryTheirCodeAndEndTheStream)
{
    ASSERT_EQ(0, halyx_config_set_hybrid_tcp_connect_timeout(cfg_, 1));
    Start();
    Dest *open10 = AddDest("10.9.0.1");
    open10->make = [](DestConn &c) { c.shut_after_tx = false; };
    // A port with no listener: the destination's RST.
    Dest closed;
    ASSERT_TRUE(in_dest_ns([&] { return closed.listen_on("198.51.100.1"); }));
    const uint16_t refused_port = closed.port;
    close(closed.fd);
    closed.fd = -1;

    const std::vector<RefusalCase> cases = {
        {"connection refused", path("198.51.100.1", refused_port), 502},
        {"port 0", path("198.51.100.1", 0), 400},
        {"port 65536", "/.well-known/halyx/tcp/198.51.100.1/65536/", 400},
        {"port with a leading zero", "/.well-known/halyx/tcp/198.51.100.1/0080/", 400},
        {"no final slash", "/.well-known/halyx/tcp/198.51.100.1/80", 400},
        {"empty host", "/.well-known/halyx/tcp//80/", 400},
        {"host name", path("example.com", 80), 403},
        {"private range", path("192.168.1.1", 80), 403},
        {"loopback", path("127.0.0.1", 80), 403},
        {"tunnel pool", path("10.77.0.2", 80), 403},
        {"deny list", path("203.0.113.9", 80), 403},
        {"link-local IPv6", path("fe80::1", 80), 403},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        TcpReq *q = client_->open(c.path, kKey);
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(Answered(q));
        EXPECT_EQ(c.status, q->status);
        EXPECT_TRUE(q->reply_fin);
    }
    EXPECT_TRUE(host_->has_log("connect-tcp: connect failed (errno=111)"));

    // An EgressAllow entry wins over the EgressDeny entry that covers the same range.
    TcpReq *ok = client_->open(path("10.9.0.1", open10->port), kKey, {}, false);
    ASSERT_TRUE(Answered(ok));
    EXPECT_EQ(200, ok->status);
    EXPECT_FALSE(ok->reply_fin);

    // A destination that never answers: 504 at the connect deadline (1 s here).
    const uint64_t t0 = mono_us();
    TcpReq *slow = client_->open(path("198.51.100.2", 80), kKey);
    ASSERT_TRUE(Answered(slow, 5000));
    EXPECT_EQ(504, slow->status);
    EXPECT_TRUE(slow->reply_fin);
    EXPECT_GE(slow->answered_us - t0, 900000u);
    EXPECT_LT(slow->answered_us - t0, 3000000u);
    EXPECT_TRUE(host_->has_log("connect-tcp: connect timed out after 1 s"));

    // Only the allowed flow is still open; refusals are not counted as rejected flows.
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 1; }, 3000));
    EXPECT_EQ(0u, host_->stats().tcp_flows_rejected);
    EXPECT_EQ(1u, host_->regs.size());
    EXPECT_FALSE(client_->conn_closed);
}

// The server host's own addresses, on its interface and on its loopback, reach its services as
// 127.0.0.1 would: each is refused, an address an EgressAllow entry covers too, and the service
// listening there never sees a connection.
TEST_F(ConnectTcpRelay, AddressesOfTheServerHostAreRefused)
{
    Start();
    struct Case {
        const char *addr;
        int family;
    };
    const std::vector<Case> cases = {
        {"198.51.100.254", AF_INET},   // the interface's address
        {"10.9.7.7", AF_INET},         // on lo, inside EgressAllow 10.9.0.0/16
        {"2001:db8:1::fe", AF_INET6},
        {"2001:db8:7::7", AF_INET6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        dests_.push_back(std::make_unique<Dest>());
        Dest *d = dests_.back().get();
        ASSERT_TRUE(d->listen_on(c.addr, c.family));   // a service of the server host
        loop_.dests.push_back(d);
        TcpReq *q = client_->open(path(c.addr, d->port), kKey);
        ASSERT_NE(q, nullptr);
        ASSERT_TRUE(Answered(q));
        EXPECT_EQ(403, q->status);
        EXPECT_TRUE(q->reply_fin);
        loop_.run([] { return false; }, 100);
        EXPECT_TRUE(d->conns.empty()) << "the host's own service was reached";
    }
    EXPECT_TRUE(host_->has_log("is an address of this host, refused"));
    EXPECT_FALSE(client_->conn_closed);
}

// The refusal reaches the client also when it comes in one read with the close that follows it:
// the client is held unread while the server answers and closes, then reads both at once.
TEST_F(ConnectTcpRelay, AWrongKeyIs403AndEndsTheConnection)
{
    struct Case {
        const char *name;
        bool hold_client;
    };
    const Case cases[] = {{"read as it comes", false}, {"403 and close in one read", true}};
    Dest *d = AddDest("198.51.100.1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        if (c.hold_client) {
            loop_.run([] { return false; }, 200);   // what the server sent after its handshake is read
        }
        TcpReq *q = client_->open(path("198.51.100.1", d->port), "not-the-key");
        ASSERT_NE(q, nullptr);
        if (c.hold_client) {
            loop_.clients.clear();
            ASSERT_TRUE(loop_.run([&] { return host_->has_log("authentication failed"); }, 5000));
            // The close follows the refusal a few 1 ms ticks later; both wait in the client's socket.
            loop_.run([] { return false; }, 300);
            pollfd p{client_->fd(), POLLIN, 0};
            ASSERT_EQ(1, poll(&p, 1, 0));
            loop_.clients = {client_.get()};
        }
        ASSERT_TRUE(Answered(q)) << "no answer to the request, connection closed: " << client_->conn_closed;
        EXPECT_EQ(403, q->status);
        EXPECT_TRUE(q->reply_fin);
        EXPECT_TRUE(loop_.run([&] { return client_->conn_closed; }, 5000));
        EXPECT_TRUE(host_->has_log("authentication failed: invalid or missing PSK"));
        EXPECT_TRUE(d->conns.empty());
    }
}

TEST_F(ConnectTcpRelay, FlowLimitsAnswer503AndCountRejections)
{
    struct LimitCase {
        const char *name;
        uint32_t per_session;
        uint32_t global;
    };
    const LimitCase cases[] = {{"per session", 2, 4096}, {"server-wide", 256, 2}};
    Dest *d = AddDest("198.51.100.1");
    d->make = [](DestConn &c) { c.shut_after_tx = false; };
    for (const LimitCase &lc : cases) {
        SCOPED_TRACE(lc.name);
        ASSERT_EQ(0, halyx_config_set_hybrid_tcp_flows(cfg_, lc.per_session, 300));
        ASSERT_EQ(0, halyx_config_set_hybrid_tcp_max_global_flows(cfg_, lc.global));
        Start();
        TcpReq *a = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
        TcpReq *b = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
        ASSERT_TRUE(loop_.run([&] { return a->status != 0 && b->status != 0; }, 5000));
        EXPECT_EQ(200, a->status);
        EXPECT_EQ(200, b->status);
        TcpReq *c = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
        ASSERT_TRUE(Answered(c));
        EXPECT_EQ(503, c->status);
        EXPECT_TRUE(c->reply_fin);
        EXPECT_EQ(1u, host_->stats().tcp_flows_rejected);
        EXPECT_EQ(2u, host_->stats().tcp_flows_active);

        // A flow that ends makes room again.
        client_->reset(a);
        ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 1; }, 5000));
        TcpReq *again = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
        ASSERT_TRUE(Answered(again));
        EXPECT_EQ(200, again->status);
        EXPECT_EQ(3u, host_->stats().tcp_flows_total);
    }
}

TEST_F(ConnectTcpRelay, AHostWithoutTheRegisterCallbackGets503)
{
    Start(false);
    Dest *d = AddDest("198.51.100.1");
    TcpReq *q = client_->open(path("198.51.100.1", d->port), kKey);
    ASSERT_TRUE(Answered(q));
    EXPECT_EQ(503, q->status);
    EXPECT_TRUE(q->reply_fin);
}

// A reset on either side reaches the other as one: the client's reset becomes a RST to the
// destination, the destination's RST a reset of the stream.
TEST_F(ConnectTcpRelay, ResetsCrossTheRelayBothWays)
{
    Start();
    Dest *d = AddDest("198.51.100.1");
    d->make = [](DestConn &c) { c.shut_after_tx = false; };
    TcpReq *q = client_->open(path("198.51.100.1", d->port), kKey, random_bytes(1000, 6), false);
    ASSERT_TRUE(loop_.run([&] { return d->conns.size() == 1 && d->conns[0]->rx.size() == 1000; }, 5000));
    client_->reset(q);
    ASSERT_TRUE(loop_.run([&] { return d->conns[0]->reset || d->conns[0]->eof; }, 5000));
    EXPECT_TRUE(d->conns[0]->reset) << "a cut-off stream must not look like a clean end";

    TcpReq *q2 = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
    ASSERT_TRUE(loop_.run([&] { return d->conns.size() == 2 && q2->status == 200; }, 5000));
    linger lg{1, 0};
    setsockopt(d->conns[1]->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(d->conns[1]->fd);
    d->conns[1]->fd = -1;
    d->conns[1]->reset = true;
    ASSERT_TRUE(loop_.run([&] { return q2->reset || q2->closed; }, 5000));
    EXPECT_TRUE(q2->reset);
    EXPECT_FALSE(q2->fin);
    EXPECT_TRUE(host_->has_log("connect-tcp: relay I/O error (errno=104)"));
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0; }, 5000));
    EXPECT_TRUE(host_->regs.empty());
}

TEST_F(ConnectTcpRelay, AnIdleFlowIsClosedAtTheIdleTimeout)
{
    ASSERT_EQ(0, halyx_config_set_hybrid_tcp_flows(cfg_, 16, 1));
    Start();
    Dest *d = AddDest("198.51.100.1");
    d->make = [](DestConn &c) { c.shut_after_tx = false; };
    TcpReq *q = client_->open(path("198.51.100.1", d->port), kKey, {}, false);
    ASSERT_TRUE(Answered(q));
    ASSERT_EQ(200, q->status);
    ASSERT_TRUE(loop_.run([&] { return q->reset || q->closed; }, 5000));
    EXPECT_TRUE(q->reset);
    EXPECT_TRUE(host_->has_log("idle for over 1 s — closing stream"));
    ASSERT_TRUE(loop_.run([&] { return d->conns.size() == 1 && (d->conns[0]->reset || d->conns[0]->eof); }, 5000));
    EXPECT_TRUE(d->conns[0]->reset);
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0; }, 5000));
}

// The client's connection going, or the server going, ends every flow: no socket stays open
// and none stays registered with the host.
TEST_F(ConnectTcpRelay, TeardownClosesEverySocket)
{
    Start();
    Dest *d = AddDest("198.51.100.1");
    d->make = [](DestConn &c) { c.shut_after_tx = false; };
    std::vector<TcpReq *> qs;
    for (int i = 0; i < 3; ++i) qs.push_back(client_->open(path("198.51.100.1", d->port), kKey, random_bytes(5000, 7), false));
    TcpReq *pending = client_->open(path("198.51.100.2", 80), kKey);
    ASSERT_TRUE(loop_.run([&] { return d->conns.size() == 3 && qs[0]->status && qs[1]->status && qs[2]->status; }, 5000));
    ASSERT_EQ(4u, host_->stats().tcp_flows_active);
    ASSERT_EQ(4u, host_->regs.size());
    EXPECT_EQ(0, pending->status);
    const std::vector<int> first = egress_fds(*host_);

    client_->close_conn();
    ASSERT_TRUE(loop_.run([&] { return host_->stats().tcp_flows_active == 0; }, 5000));
    EXPECT_TRUE(host_->regs.empty());
    EXPECT_TRUE(all_closed(first));
    ASSERT_TRUE(loop_.run([&] {
        for (auto &c : d->conns) {
            if (!c->reset && !c->eof) return false;
        }
        return true;
    }, 5000));
    for (auto &c : d->conns) EXPECT_TRUE(c->reset);

    // Again with the server destroyed while its flows are open.
    TcpClient second;
    ASSERT_TRUE(second.start(host_->addr));
    loop_.clients = {&second};
    ASSERT_TRUE(loop_.run([&] { return second.handshake; }, 5000));
    std::vector<TcpReq *> more;
    for (int i = 0; i < 3; ++i) more.push_back(second.open(path("198.51.100.1", d->port), kKey, {}, false));
    second.open(path("198.51.100.2", 80), kKey);
    ASSERT_TRUE(loop_.run([&] { return more[0]->status && more[1]->status && more[2]->status; }, 5000));
    ASSERT_EQ(4u, host_->stats().tcp_flows_active);
    const std::vector<int> open = egress_fds(*host_);
    ASSERT_EQ(4u, open.size());
    const uint64_t unreg_before = host_->unregisters;
    host_->destroy();
    loop_.server = nullptr;
    EXPECT_TRUE(host_->regs.empty());
    EXPECT_EQ(4u, host_->unregisters - unreg_before);
    EXPECT_TRUE(all_closed(open));
    // The destinations see the cut as a RST.
    loop_.clients.clear();
    ASSERT_TRUE(loop_.run([&] {
        for (size_t i = 3; i < d->conns.size(); ++i) {
            if (!d->conns[i]->reset && !d->conns[i]->eof) return false;
        }
        return d->conns.size() == 6;
    }, 5000));
    for (size_t i = 3; i < d->conns.size(); ++i) EXPECT_TRUE(d->conns[i]->reset);
}

}  // namespace
}  // namespace halyx::test
