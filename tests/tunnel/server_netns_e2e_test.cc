// The tunnel server carrying IP between real TUN devices in three network namespaces: the
// server's namespace S and two client namespaces A and B, each joined to S by a veth pair. Every
// side has a real TUN driven by the test's one poll loop: the library server in S, and in A and B
// small CONNECT-IP clients on the public HTTP/3 API that copy packets between their TUN and the
// tunnel's datagrams. What the kernels do with the packets (answers to pings, TCP, ICMP errors,
// path MTU) is read from the kernels themselves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "tests/support/mp_udp_peer.h"
#include "tests/support/test_certs.h"
#include "tests/tunnel/ip_packets.h"
#include "tests/tunnel/netns_fixture.h"
#include "tests/tunnel/server_harness.h"

namespace halyx::test {
namespace {

constexpr uint16_t kPort = 4433;

int open_tun(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A child process running a shell command; finished() polls it.
struct Child {
    pid_t pid = -1;
    int status = -1;
    explicit Child(const std::string &cmd)
    {
        pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null 2>&1").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    bool finished()
    {
        if (pid < 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid = -1;
        }
        return pid < 0;
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ICMP input counters of the calling thread's namespace ("Icmp.InDestUnreachs", ...).
std::map<std::string, long> icmp_counters()
{
    std::map<std::string, long> out;
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        std::istringstream n(names), v(values);
        std::string group, name, dummy;
        n >> group;
        v >> dummy;
        if (group != "Icmp:") continue;
        long value;
        while (n >> name && v >> value) out["Icmp." + name] = value;
    }
    return out;
}

// A TCP byte stream in both directions at once, each end sending `total` pseudo-random bytes and
// hashing what it sends and what it receives.
struct TcpEnd {
    int fd = -1;
    uint64_t total = 0, sent = 0, recv = 0;
    uint32_t seed = 1;
    bool shut = false, eof = false;
    SHA256_CTX tx{}, rx{};
    TcpEnd() { SHA256_Init(&tx), SHA256_Init(&rx); }
    ~TcpEnd()
    {
        if (fd >= 0) close(fd);
    }
    void pump()
    {
        uint8_t buf[16384];
        while (sent < total) {
            size_t n = std::min<uint64_t>(sizeof(buf), total - sent);
            for (size_t i = 0; i < n; ++i) {
                seed = seed * 1103515245u + 12345u;
                buf[i] = static_cast<uint8_t>(seed >> 16);
            }
            ssize_t w = send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w <= 0) {
                // Give back the bytes generated but not taken.
                for (size_t i = 0; i < n; ++i) seed = (seed - 12345u) * 4005161829u;
                break;
            }
            for (size_t i = static_cast<size_t>(w); i < n; ++i) seed = (seed - 12345u) * 4005161829u;
            SHA256_Update(&tx, buf, static_cast<size_t>(w));
            sent += static_cast<uint64_t>(w);
        }
        if (sent == total && !shut) {
            shutdown(fd, SHUT_WR);
            shut = true;
        }
        for (;;) {
            ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (r > 0) {
                SHA256_Update(&rx, buf, static_cast<size_t>(r));
                recv += static_cast<uint64_t>(r);
                continue;
            }
            if (r == 0) eof = true;
            break;
        }
    }
    static std::string hex(SHA256_CTX *c)
    {
        uint8_t d[32];
        SHA256_CTX copy = *c;
        SHA256_Final(d, &copy);
        char out[65];
        for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
        return out;
    }
};

std::unique_ptr<TestCerts> g_certs;

// The tunnel library's own client in a namespace, with its UDP socket and its TUN, driven by the
// test's loop: the socket and the TUN are watched, the tick runs every round, and the TUN is
// addressed from tunnel_config_ready the way the host does it.
struct LibClient {
    halyx_client_t *client = nullptr;
    int fd = -1, tun_fd = -1;
    int64_t handle = -1;
    std::string ns, tun;
    std::vector<halyx_tunnel_config_t> configs;
    std::vector<std::string> logs;
    bool tun_up = false;

    ~LibClient()
    {
        halyx_client_destroy(client);
        if (fd >= 0) close(fd);
        if (tun_fd >= 0) close(tun_fd);
    }

    bool start(const std::string &n, const std::string &tun_name, const char *bind_ip, const char *server_ip,
               const char *key, const char *user, bool reorder)
    {
        ns = n;
        tun = tun_name;
        halyx_config_t *cfg = halyx_config_new();
        bool ok = halyx_config_set_server(cfg, server_ip, 4433) == 0 && halyx_config_set_insecure(cfg, 1) == 0 &&
                  halyx_config_set_auth_key(cfg, key) == 0 && halyx_config_set_auth_username(cfg, user) == 0 &&
                  halyx_config_set_reorder_enabled(cfg, reorder ? 1 : 0) == 0;
        halyx_client_callbacks_t cbs{};
        cbs.abi_version = HALYX_ABI_VERSION;
        cbs.struct_size = sizeof(cbs);
        cbs.tun_output = [](const uint8_t *p, size_t len, void *u) {
            return static_cast<int>(write(static_cast<LibClient *>(u)->tun_fd, p, len));
        };
        cbs.tunnel_config_ready = [](const halyx_tunnel_config_t *t, void *u) {
            static_cast<LibClient *>(u)->configs.push_back(*t);
            return 0;
        };
        cbs.log = [](int32_t, const char *line, void *u) { static_cast<LibClient *>(u)->logs.emplace_back(line); };
        if (ok) client = halyx_client_create(cfg, &cbs, this);
        halyx_config_free(cfg);
        if (client == nullptr) return false;
        NetnsScope in(n);
        sockaddr_in local{};
        fd = udp_socket(bind_ip, 0, &local);
        tun_fd = open_tun(tun);
        if (fd < 0 || tun_fd < 0) return false;
        halyx_path_desc_t d{};
        d.struct_size = sizeof(d);
        d.fd = fd;
        snprintf(d.iface, sizeof(d.iface), "eth0");
        memcpy(d.local_addr, &local, sizeof(local));
        d.local_addr_len = sizeof(local);
        handle = halyx_client_add_path(client, fd, &d);
        sockaddr_in srv{};
        srv.sin_family = AF_INET;
        srv.sin_port = htons(4433);
        inet_pton(AF_INET, server_ip, &srv.sin_addr);
        return handle > 0 &&
               halyx_client_set_server_addr(client, reinterpret_cast<sockaddr *>(&srv), sizeof(srv)) == 0 &&
               halyx_client_connect(client) == 0;
    }

    void attach(Loop &loop)
    {
        loop.extra.emplace_back(fd, [this] {
            uint8_t buf[65536];
            for (int i = 0; i < 512; ++i) {
                sockaddr_storage from{};
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0) break;
                (void)halyx_client_udp_packet_in(client, handle, buf, static_cast<size_t>(n),
                                                 reinterpret_cast<sockaddr *>(&from), fl);
            }
        });
        loop.extra.emplace_back(tun_fd, [this] {
            uint8_t buf[65536];
            for (int i = 0; i < 256; ++i) {
                halyx_interest_t in{};
                (void)halyx_client_get_interest(client, &in);
                if (!in.want_tun_read) break;
                ssize_t n = read(tun_fd, buf, sizeof(buf));
                if (n <= 0) break;
                (void)halyx_client_tun_packet_in(client, buf, static_cast<size_t>(n));
            }
        });
        loop.tickers.emplace_back([this] { (void)halyx_client_tick(client); });
    }

    // The host's part of tunnel_config_ready: address, MTU and the pool's route on the TUN.
    bool bring_up()
    {
        if (configs.empty()) return false;
        const halyx_tunnel_config_t &t = configs[0];
        char a[INET_ADDRSTRLEN], p[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, t.addr, a, sizeof(a));
        inet_ntop(AF_INET, t.peer, p, sizeof(p));
        addr = a;
        auto run = [this](const std::string &cmd) { return sh("ip netns exec " + ns + " " + cmd) == 0; };
        const bool ok = run("sysctl -w net.ipv6.conf." + tun + ".disable_ipv6=1") &&
                        run("ip addr add " + addr + " peer " + p + " dev " + tun) &&
                        run("ip link set " + tun + " mtu " + std::to_string(t.mtu) + " up") &&
                        run("ip route add 10.77.0.0/24 dev " + tun);
        tun_up = ok && halyx_client_set_tun_active(client, 1, tun_fd) == 0;
        return tun_up;
    }
    std::string addr;
};

class ServerNetns : public NetnsTest {
protected:
    ServerNetns() : NetnsTest("hsrv") {}

    static void SetUpTestSuite()
    {
        g_certs = std::make_unique<TestCerts>();
        ASSERT_TRUE(g_certs->ok()) << g_certs->error();
    }
    static void TearDownTestSuite() { g_certs.reset(); }

    void SetUp() override
    {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        s_ = ns("s");
        a_ = ns("a");
        b_ = ns("b");
        const std::string va = dev("hva"), vb = dev("hvb");
        ASSERT_TRUE(run(s_, "ip link add " + va + " type veth peer name " + va + "p netns " + a_));
        ASSERT_TRUE(run(s_, "ip link add " + vb + " type veth peer name " + vb + "p netns " + b_));
        ASSERT_TRUE(run(s_, "ip addr add 10.98.1.1/24 dev " + va));
        ASSERT_TRUE(run(s_, "ip addr add 10.98.2.1/24 dev " + vb));
        ASSERT_TRUE(run(s_, "ip link set " + va + " up"));
        ASSERT_TRUE(run(s_, "ip link set " + vb + " up"));
        ASSERT_TRUE(run(a_, "ip addr add 10.98.1.2/24 dev " + va + "p"));
        ASSERT_TRUE(run(a_, "ip link set " + va + "p up"));
        ASSERT_TRUE(run(b_, "ip addr add 10.98.2.2/24 dev " + vb + "p"));
        ASSERT_TRUE(run(b_, "ip link set " + vb + "p up"));
        // Client to client goes through the server's kernel: it forwards between TUN and TUN.
        ASSERT_TRUE(run(s_, "sysctl -w net.ipv4.ip_forward=1"));

        cfg_ = halyx_config_new();
        ASSERT_NE(cfg_, nullptr);
        ASSERT_EQ(0, halyx_config_set_tls_cert(cfg_, g_certs->server_cert().c_str(), g_certs->server_key().c_str()));
        ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/24"));
        ASSERT_EQ(0, halyx_config_set_auth_key(cfg_, "global-key-0123456789"));
        // Larger than one datagram carries, so the kernel's packets meet the too-big answer.
        ASSERT_EQ(0, halyx_config_set_tun_mtu(cfg_, 1500));
        ASSERT_EQ(0, halyx_config_set_log_level(cfg_, HALYX_LOG_DEBUG));
    }

    void TearDown() override
    {
        peers_.clear();
        host_.reset();
        for (int fd : tuns_) close(fd);
        halyx_config_free(cfg_);
        NetnsTest::TearDown();
    }

    // The server in S: its socket on 0.0.0.0:4433 and its TUN, addressed from what
    // tunnel_config_ready handed over.
    void StartServer()
    {
        host_ = std::make_unique<ServerHost>();
        {
            NetnsScope in(s_);
            ASSERT_TRUE(in.ok());
            ASSERT_TRUE(CreateIn(host_.get()));
            host_->tun_fd = open_tun(dev("hts"));
            ASSERT_GE(host_->tun_fd, 0) << strerror(errno);
            tuns_.push_back(host_->tun_fd);
        }
        ASSERT_EQ(0, halyx_server_start(host_->srv));
        char own[INET_ADDRSTRLEN], peer[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, host_->own.addr, own, sizeof(own));
        inet_ntop(AF_INET, host_->own.peer, peer, sizeof(peer));
        const std::string t = dev("hts");
        ASSERT_TRUE(run(s_, "sysctl -w net.ipv6.conf." + t + ".disable_ipv6=1"));
        ASSERT_TRUE(run(s_, std::string("ip addr add ") + own + " peer " + peer + "/" +
                                std::to_string(host_->own.prefix) + " dev " + t));
        ASSERT_TRUE(run(s_, "ip link set " + t + " mtu " + std::to_string(host_->own.mtu) + " up"));
        loop_.server = host_.get();
    }

    bool CreateIn(ServerHost *h)
    {
        if (!h->create(cfg_, "0.0.0.0")) return false;
        // Rebind on the fixed port: the clients dial it.
        close(h->fd);
        h->fd = udp_socket("0.0.0.0", kPort, &h->addr);
        return h->fd >= 0 && halyx_server_set_socket(h->srv, h->fd, reinterpret_cast<sockaddr *>(&h->addr),
                                                     sizeof(h->addr)) == 0;
    }

    // A client in namespace `n` (server at `server_ip`), with a TUN once its tunnel is up.
    TunnelPeer *Client(const std::string &n, const char *server_ip, const TunnelPeer::Headers &h, bool with_tun = true)
    {
        peers_.push_back(std::make_unique<TunnelPeer>());
        TunnelPeer *p = peers_.back().get();
        p->headers = h;
        sockaddr_in srv{};
        srv.sin_family = AF_INET;
        srv.sin_port = htons(kPort);
        inet_pton(AF_INET, server_ip, &srv.sin_addr);
        const std::string tun = dev(n == a_ ? "hta" : (n == b_ ? "htb" : "htx"));
        {
            NetnsScope in(n);
            EXPECT_TRUE(in.ok());
            EXPECT_TRUE(p->start(srv, "0.0.0.0"));
            if (with_tun) {
                p->tun_fd = open_tun(tun);
                EXPECT_GE(p->tun_fd, 0);
                tuns_.push_back(p->tun_fd);
            }
        }
        loop_.peers.push_back(p);
        if (!with_tun) return p;
        if (!loop_.run([p] { return p->has_addr || p->status >= 300 || p->conn_closed; }, 10000) || !p->has_addr) {
            return p;
        }
        EXPECT_TRUE(run(n, "sysctl -w net.ipv6.conf." + tun + ".disable_ipv6=1"));
        EXPECT_TRUE(run(n, "ip addr add " + p->addr_text() + " peer 10.77.0.1 dev " + tun));
        // The TUN takes what one datagram carries both ways: the server's value for this client
        // and this side's own room.
        size_t mtu = p->room();
        for (size_t i = 0; i < host_->ups.size(); ++i) {
            if (memcmp(host_->ups[i].addr, p->addr4, 4) == 0) mtu = std::min<size_t>(mtu, host_->ups[i].mtu);
        }
        EXPECT_TRUE(run(n, "ip link set " + tun + " mtu " + std::to_string(mtu) + " up"));
        EXPECT_TRUE(run(n, "ip route add 10.77.0.0/24 dev " + tun));
        return p;
    }

    // Runs the loop until the command (inside namespace n) ends; its exit status.
    int RunWhile(const std::string &n, const std::string &cmd, uint64_t ms = 20000)
    {
        Child c(in(n, cmd));
        loop_.run([&] { return c.finished(); }, ms);
        return c.finished() ? c.status : -1;
    }

    // A UDP socket in namespace n bound to ip:port.
    int UdpIn(const std::string &n, const char *ip, uint16_t port)
    {
        NetnsScope in(n);
        sockaddr_in a{};
        int fd = udp_socket(ip, port, &a);
        if (fd >= 0) tuns_.push_back(fd);
        return fd;
    }

    static long RxPackets(const std::string &n, const std::string &devname)
    {
        return atol(sh_out(in(n, "cat /sys/class/net/" + devname + "/statistics/rx_packets")).c_str());
    }

    halyx_config_t *cfg_ = nullptr;
    std::string s_, a_, b_;
    std::unique_ptr<ServerHost> host_;
    std::vector<std::unique_ptr<TunnelPeer>> peers_;
    std::vector<int> tuns_;
    Loop loop_;
};

TEST_F(ServerNetns, TwoClientsPingTcpAndSpoofing)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    TunnelPeer *b = Client(b_, "10.98.2.1", TunnelPeer::connect_ip("global-key-0123456789", "bob"));
    ASSERT_TRUE(a->has_addr && b->has_addr);
    EXPECT_EQ("10.77.0.2", a->addr_text());
    EXPECT_EQ("10.77.0.3", b->addr_text());

    // Pings: server to client, client to server, client to client.
    EXPECT_EQ(0, RunWhile(s_, "ping -c 3 -i 0.2 -W 3 10.77.0.2"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.1"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.3"));
    EXPECT_EQ(0, RunWhile(b_, "ping -c 3 -i 0.2 -W 3 10.77.0.2"));

    // TCP between the two clients, both directions at once, 1 MiB each way.
    TcpEnd listen_end, acc, con;
    {
        NetnsScope in(b_);
        listen_end.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_end.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_port = htons(5001);
        inet_pton(AF_INET, "10.77.0.3", &la.sin_addr);
        ASSERT_EQ(0, bind(listen_end.fd, reinterpret_cast<sockaddr *>(&la), sizeof(la))) << strerror(errno);
        ASSERT_EQ(0, listen(listen_end.fd, 1));
    }
    {
        NetnsScope in(a_);
        con.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in ra{};
        ra.sin_family = AF_INET;
        ra.sin_port = htons(5001);
        inet_pton(AF_INET, "10.77.0.3", &ra.sin_addr);
        (void)connect(con.fd, reinterpret_cast<sockaddr *>(&ra), sizeof(ra));
    }
    con.total = acc.total = 1 << 20;
    con.seed = 7;
    acc.seed = 99;
    loop_.extra = {{listen_end.fd, [&] {
                        if (acc.fd < 0) acc.fd = accept4(listen_end.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    }}};
    ASSERT_TRUE(loop_.run(
        [&] {
            con.pump();
            if (acc.fd >= 0) acc.pump();
            return con.eof && acc.eof && con.shut && acc.shut;
        },
        60000))
        << "a->b " << acc.recv << " b->a " << con.recv << "\n"
        << sh_out(in(a_, "ss -tani")) << sh_out(in(b_, "ss -tani")) << sh_out(in(s_, "ip -s link"));
    loop_.extra.clear();
    EXPECT_EQ(TcpEnd::hex(&con.tx), TcpEnd::hex(&acc.rx));
    EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&con.rx));
    EXPECT_EQ(uint64_t{1} << 20, acc.recv);
    EXPECT_EQ(uint64_t{1} << 20, con.recv);

    // A spoofing B's address: dropped and counted; A's own address passes.
    const int sink = UdpIn(s_, "10.77.0.1", 6001);
    ASSERT_GE(sink, 0);
    halyx_client_drops_t before{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &before));
    Ip4 spoof{.src = "10.77.0.3", .dst = "10.77.0.1", .sport = 1, .dport = 6001, .payload = 32};
    Ip4 honest{.src = "10.77.0.2", .dst = "10.77.0.1", .sport = 1, .dport = 6001, .payload = 32};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, a->send_ip(udp4_packet(spoof.build())));
    ASSERT_EQ(0, a->send_ip(udp4_packet(honest.build())));
    int got = 0;
    loop_.extra = {{sink, [&] {
                        uint8_t buf[256];
                        while (recv(sink, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got;
                    }}};
    ASSERT_TRUE(loop_.run([&] { return got >= 1; }, 5000));
    loop_.run([] { return false; }, 200);
    loop_.extra.clear();
    EXPECT_EQ(1, got);
    halyx_client_drops_t after{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &after));
    EXPECT_EQ(5u, after.spoofed - before.spoofed);
}

TEST_F(ServerNetns, LibraryClientsPingTcpAndUdp)
{
    ASSERT_EQ(0, halyx_config_set_reorder_enabled(cfg_, 1));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    LibClient a, b;
    ASSERT_TRUE(a.start(a_, dev("hla"), "10.98.1.2", "10.98.1.1", "global-key-0123456789", "alice", true));
    ASSERT_TRUE(b.start(b_, dev("hlb"), "10.98.2.2", "10.98.2.1", "global-key-0123456789", "bob", true));
    a.attach(loop_);
    b.attach(loop_);
    ASSERT_TRUE(loop_.run([&] { return !a.configs.empty() && !b.configs.empty(); }, 15000));
    ASSERT_TRUE(a.bring_up());
    ASSERT_TRUE(b.bring_up());
    EXPECT_EQ("10.77.0.2", a.addr);
    EXPECT_EQ("10.77.0.3", b.addr);
    EXPECT_TRUE(host_->has_log("client advertised halyx-reorder"));
    bool stamping = false;
    for (const auto &l : a.logs) stamping |= l.find("peer advertised halyx-reorder; TX stamping enabled") != std::string::npos;
    EXPECT_TRUE(stamping);

    EXPECT_EQ(0, RunWhile(s_, "ping -c 3 -i 0.2 -W 3 10.77.0.2"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.1"));
    EXPECT_EQ(0, RunWhile(a_, "ping -c 3 -i 0.2 -W 3 10.77.0.3"));

    // TCP both ways at once between the two clients.
    TcpEnd listen_end, acc, con;
    {
        NetnsScope in(b_);
        listen_end.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in la{};
        la.sin_family = AF_INET;
        la.sin_port = htons(5002);
        inet_pton(AF_INET, "10.77.0.3", &la.sin_addr);
        ASSERT_EQ(0, bind(listen_end.fd, reinterpret_cast<sockaddr *>(&la), sizeof(la))) << strerror(errno);
        ASSERT_EQ(0, listen(listen_end.fd, 1));
    }
    {
        NetnsScope in(a_);
        con.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in ra{};
        ra.sin_family = AF_INET;
        ra.sin_port = htons(5002);
        inet_pton(AF_INET, "10.77.0.3", &ra.sin_addr);
        (void)connect(con.fd, reinterpret_cast<sockaddr *>(&ra), sizeof(ra));
    }
    con.total = acc.total = 1 << 20;
    con.seed = 3;
    acc.seed = 5;
    loop_.extra.emplace_back(listen_end.fd, [&] {
        if (acc.fd < 0) acc.fd = accept4(listen_end.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    });
    ASSERT_TRUE(loop_.run(
        [&] {
            con.pump();
            if (acc.fd >= 0) acc.pump();
            return con.eof && acc.eof && con.shut && acc.shut;
        },
        60000))
        << "a->b " << acc.recv << " b->a " << con.recv;
    loop_.extra.pop_back();
    EXPECT_EQ(TcpEnd::hex(&con.tx), TcpEnd::hex(&acc.rx));
    EXPECT_EQ(TcpEnd::hex(&acc.tx), TcpEnd::hex(&con.rx));

    // UDP from A to B, stamped by both libraries on the way.
    const int rx = UdpIn(b_, "10.77.0.3", 5003);
    const int tx = UdpIn(a_, "10.77.0.2", 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5003);
    inet_pton(AF_INET, "10.77.0.3", &to.sin_addr);
    int got = 0;
    loop_.extra.emplace_back(rx, [&] {
        uint8_t buf[2048];
        while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got;
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(100, sendto(tx, std::string(100, 'u').data(), 100, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    }
    EXPECT_TRUE(loop_.run([&] { return got == 50; }, 10000)) << got;
    loop_.extra.pop_back();
    halyx_reorder_stats_t rs{};
    ASSERT_EQ(0, halyx_server_get_reorder_stats(host_->srv, &rs));
    EXPECT_GE(rs.delivered_count, 50u);
    EXPECT_EQ(2u, halyx_server_client_count(host_->srv));

    // Destination Unreachable for a pool address without a client, made by the server into its
    // own TUN, forwarded by the server's kernel and taken by A's kernel from A's TUN.
    std::map<std::string, long> before, after;
    {
        NetnsScope in(a_);
        before = icmp_counters();
    }
    EXPECT_NE(0, RunWhile(a_, "ping -c 1 -W 2 10.77.0.50"));
    {
        NetnsScope in(a_);
        after = icmp_counters();
    }
    EXPECT_EQ(1, after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"]);

    // Fragmentation Needed from the client library into A's TUN: with the TUN's MTU above what a
    // datagram carries, a full-sized DF packet is answered from the tunnel peer and A's route
    // learns the tunnel's MTU.
    ASSERT_TRUE(run(a_, "ip link set " + dev("hla") + " mtu 1500"));
    {
        NetnsScope in(a_);
        before = icmp_counters();
        int big = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tuns_.push_back(big);
        int pmtu = IP_PMTUDISC_DO;
        setsockopt(big, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        ASSERT_EQ(0, connect(big, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        std::vector<uint8_t> payload(1500 - 28, 0x55);
        ASSERT_EQ(static_cast<ssize_t>(payload.size()), send(big, payload.data(), payload.size(), 0));
    }
    loop_.run([&] {
        NetnsScope in(a_);
        after = icmp_counters();
        return after["Icmp.InDestUnreachs"] > before["Icmp.InDestUnreachs"];
    }, 5000);
    EXPECT_EQ(1, after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"]);
    const std::string route = sh_out(in(a_, "ip route get 10.77.0.3"));
    const size_t at = route.find("mtu ");
    ASSERT_NE(std::string::npos, at) << route;
    EXPECT_EQ(static_cast<long>(a.configs[0].mtu), atol(route.c_str() + at + 4)) << route;
}

TEST_F(ServerNetns, IcmpErrorsReachTheKernelsAndTeachThePathMtu)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    ASSERT_TRUE(a->has_addr);

    // Destination Unreachable: S sends to a pool address without a client.
    std::map<std::string, long> before, after;
    int probe = -1;
    {
        NetnsScope in(s_);
        before = icmp_counters();
        probe = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        tuns_.push_back(probe);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.77.0.50", &to.sin_addr);
        ASSERT_EQ(0, connect(probe, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        ASSERT_EQ(4, send(probe, "ping", 4, 0));
    }
    // The kernel counts the error as received (a host-unreachable error is not reported to a
    // UDP socket without IP_RECVERR).
    loop_.run(
        [&] {
            NetnsScope in(s_);
            after = icmp_counters();
            return after["Icmp.InDestUnreachs"] > before["Icmp.InDestUnreachs"];
        },
        5000);
    EXPECT_GE(after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"], 1);
    EXPECT_EQ(0, after["Icmp.InErrors"] - before["Icmp.InErrors"]);

    // Fragmentation Needed: S's TUN takes 1500 bytes, a datagram to A carries fewer. A
    // full-sized datagram with DF is answered from the TUN's peer and the route learns the MTU.
    {
        NetnsScope in(s_);
        before = icmp_counters();
        int big = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tuns_.push_back(big);
        int pmtu = IP_PMTUDISC_DO;
        setsockopt(big, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
        ASSERT_EQ(0, connect(big, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        std::vector<uint8_t> payload(1500 - 28, 0x55);
        ASSERT_EQ(static_cast<ssize_t>(payload.size()), send(big, payload.data(), payload.size(), 0));
    }
    loop_.run([] { return false; }, 500);
    {
        NetnsScope in(s_);
        after = icmp_counters();
    }
    EXPECT_GE(after["Icmp.InDestUnreachs"] - before["Icmp.InDestUnreachs"], 1);
    const std::string route = sh_out(in(s_, "ip route get 10.77.0.2"));
    const size_t at = route.find("mtu ");
    ASSERT_NE(std::string::npos, at) << route;
    const long learned = atol(route.c_str() + at + 4);
    EXPECT_LT(learned, 1500);
    EXPECT_TRUE(host_->has_log("sent ICMP Fragmentation Needed (mtu=" + std::to_string(learned) + ")")) << route;

    // Time Exceeded into the client's TUN: A sends with TTL 1 through the server.
    {
        NetnsScope in(a_);
        before = icmp_counters();
    }
    EXPECT_NE(0, RunWhile(a_, "ping -c 1 -t 1 -W 2 10.77.0.60"));
    {
        NetnsScope in(a_);
        after = icmp_counters();
    }
    EXPECT_EQ(1, after["Icmp.InTimeExcds"] - before["Icmp.InTimeExcds"]);
}

TEST_F(ServerNetns, BlackholedClientDoesNotStopTheOther)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    TunnelPeer *b = Client(b_, "10.98.2.1", TunnelPeer::connect_ip("global-key-0123456789", "bob"));
    ASSERT_TRUE(a->has_addr && b->has_addr);
    // A stops receiving anything from the server.
    ASSERT_TRUE(run(a_, "iptables -A INPUT -p udp -j DROP"));

    const int sink_b = UdpIn(b_, "10.77.0.3", 7001);
    const int src = UdpIn(s_, "10.77.0.1", 0);
    ASSERT_GE(sink_b, 0);
    ASSERT_GE(src, 0);
    sockaddr_in to_a{}, to_b{};
    to_a.sin_family = to_b.sin_family = AF_INET;
    to_a.sin_port = htons(7001);
    to_b.sin_port = htons(7001);
    inet_pton(AF_INET, "10.77.0.2", &to_a.sin_addr);
    inet_pton(AF_INET, "10.77.0.3", &to_b.sin_addr);
    int got_b = 0, sent_b = 0;
    loop_.extra = {{sink_b, [&] {
                        uint8_t buf[256];
                        while (recv(sink_b, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got_b;
                    }}};
    // For 3 s: 1000-byte packets towards A as fast as the loop goes, 200 per second towards B.
    const uint64_t start = mono_us();
    uint64_t next_b = start;
    std::vector<uint8_t> flood(1000, 0xab);
    loop_.run(
        [&] {
            const uint64_t now = mono_us();
            for (int i = 0; i < 64; ++i) {
                (void)sendto(src, flood.data(), flood.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to_a),
                             sizeof(to_a));
            }
            while (next_b <= now && sent_b < 600) {
                (void)sendto(src, "b", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to_b), sizeof(to_b));
                ++sent_b;
                next_b += 5000;
            }
            return now - start > 3000000;
        },
        10000);
    loop_.run([&] { return got_b >= sent_b; }, 2000);
    loop_.extra.clear();
    halyx_client_drops_t da{}, db{};
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 2, &da));
    ASSERT_EQ(0, halyx_server_get_client_drops(host_->srv, 3, &db));
    EXPECT_GT(da.backpressure, 0u) << "the flood never filled A's queue";
    EXPECT_EQ(0u, db.backpressure);
    EXPECT_GE(got_b, sent_b * 95 / 100) << "B got " << got_b << " of " << sent_b;
    halyx_interest_t in{};
    ASSERT_EQ(0, halyx_server_get_interest(host_->srv, &in));
    EXPECT_EQ(1, in.want_tun_read);
}

TEST_F(ServerNetns, RefusalsOverTheVeth)
{
    ASSERT_EQ(0, halyx_config_set_subnet(cfg_, "10.77.0.0/30"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    TunnelPeer *bad = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("wrong-key-0123456789", "x"), false);
    ASSERT_TRUE(loop_.run([bad] { return bad->conn_closed; }, 10000));
    EXPECT_EQ(403, bad->status);
    TunnelPeer *a = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("global-key-0123456789", "alice"));
    ASSERT_TRUE(a->has_addr);
    TunnelPeer *b = Client(b_, "10.98.2.1", TunnelPeer::connect_ip("global-key-0123456789", "bob"), false);
    ASSERT_TRUE(loop_.run([b] { return b->status != 0; }, 10000));
    EXPECT_EQ(503, b->status);
    EXPECT_FALSE(b->has_addr);
    EXPECT_EQ(0, RunWhile(s_, "ping -c 2 -i 0.2 -W 3 10.77.0.2"));
}

TEST_F(ServerNetns, AdministrationAndStatisticsAgainstTheKernelsCounters)
{
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    halyx_server_t *s = host_->srv;
    ASSERT_EQ(0, halyx_server_add_user(s, "carol", "carol-key-0123456789"));
    ASSERT_EQ(0, halyx_server_set_user_fixed_ip(s, "carol", "10.77.0.40"));
    TunnelPeer *c = Client(a_, "10.98.1.1", TunnelPeer::connect_ip("carol-key-0123456789"));
    ASSERT_TRUE(c->has_addr);
    EXPECT_EQ("10.77.0.40", c->addr_text());

    // Exactly 20 packets up and 30 down, counted by the server and by both TUNs.
    const int sink_s = UdpIn(s_, "10.77.0.1", 8001);
    const int sink_a = UdpIn(a_, "10.77.0.40", 8001);
    ASSERT_GE(sink_s, 0);
    ASSERT_GE(sink_a, 0);
    loop_.run([] { return false; }, 300);
    halyx_stats_t st0{};
    ASSERT_EQ(0, halyx_server_get_stats(s, &st0));
    const long s_rx0 = RxPackets(s_, dev("hts"));
    const long a_rx0 = RxPackets(a_, dev("hta"));
    int got_s = 0, got_a = 0;
    loop_.extra = {{sink_s, [&] {
                        uint8_t b[256];
                        while (recv(sink_s, b, sizeof(b), MSG_DONTWAIT) > 0) ++got_s;
                    }},
                   {sink_a, [&] {
                        uint8_t b[256];
                        while (recv(sink_a, b, sizeof(b), MSG_DONTWAIT) > 0) ++got_a;
                    }}};
    sockaddr_in to_s{}, to_a{};
    to_s.sin_family = to_a.sin_family = AF_INET;
    to_s.sin_port = to_a.sin_port = htons(8001);
    inet_pton(AF_INET, "10.77.0.1", &to_s.sin_addr);
    inet_pton(AF_INET, "10.77.0.40", &to_a.sin_addr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(3, sendto(sink_a, "abc", 3, 0, reinterpret_cast<sockaddr *>(&to_s), sizeof(to_s)));
    }
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(3, sendto(sink_s, "abc", 3, 0, reinterpret_cast<sockaddr *>(&to_a), sizeof(to_a)));
    }
    ASSERT_TRUE(loop_.run([&] { return got_s == 20 && got_a == 30; }, 10000)) << got_s << " " << got_a;
    loop_.run([] { return false; }, 300);
    loop_.extra.clear();
    halyx_stats_t st1{};
    ASSERT_EQ(0, halyx_server_get_stats(s, &st1));
    EXPECT_EQ(20u, st1.dgram_recv - st0.dgram_recv);
    EXPECT_EQ(20u * 31u, st1.bytes_rx - st0.bytes_rx);
    EXPECT_EQ(30u, st1.dgram_sent - st0.dgram_sent);
    EXPECT_EQ(20, RxPackets(s_, dev("hts")) - s_rx0);
    EXPECT_EQ(30, RxPackets(a_, dev("hta")) - a_rx0);

    // Removing the user closes the session.
    ASSERT_EQ(0, halyx_server_remove_user(s, "carol"));
    host_->next_tick_us = 0;   // a host reads the interest again after every call
    ASSERT_TRUE(loop_.run([c] { return c->conn_closed; }, 10000));
    ASSERT_TRUE(loop_.run([s] { return halyx_server_client_count(s) == 0; }, 10000));
    EXPECT_EQ(1u, host_->removed.size());
}

}  // namespace
}  // namespace halyx::test
