// Real TUN devices in network namespaces around the tunnel server: the server's namespace S and
// two client namespaces A and B, each joined to S by a veth pair, every side driven by the test's
// one poll loop. The library server runs in S with its TUN; a client is either a small CONNECT-IP
// peer on the public HTTP/3 API (TunnelPeer) or the tunnel library's own client (LibClient), each
// copying packets between its TUN and the tunnel. Shared by the end-to-end tests of the server
// and of the client against it.
#pragma once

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
#include "tests/tunnel/netns_fixture.h"
#include "tests/tunnel/server_harness.h"

namespace halyx::test {

inline constexpr uint16_t kPort = 4433;

inline int open_tun(const std::string &name)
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
inline std::map<std::string, long> icmp_counters()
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
    // The first hard error of a send or receive (ECONNRESET after a reset), 0 while none. The
    // socket's TCP state does not tell a reset: a connection that closed normally (TIME_WAIT)
    // is in CLOSE as well, with its last bytes and FIN possibly still unread.
    int err = 0;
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
                note_error(w);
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
            note_error(r);
            break;
        }
    }
    void note_error(ssize_t r)
    {
        if (r < 0 && err == 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) err = errno;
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

inline std::unique_ptr<TestCerts> g_certs;

// The tunnel library's own client in a namespace, with its UDP sockets (one per path) and its
// TUN, driven by the test's loop: the sockets and the TUN are watched, the tick runs every round,
// and the TUN is addressed from tunnel_config_ready the way the host does it. Every host callback
// is recorded.
struct LibClient {
    struct Path {
        int fd = -1;
        int64_t handle = -1;
    };
    halyx_client_t *client = nullptr;
    int fd = -1, tun_fd = -1;   // the first path's socket, the TUN
    int64_t handle = -1;        // the first path's handle
    std::vector<Path> paths;
    std::string ns, tun;
    std::vector<halyx_tunnel_config_t> configs;
    std::vector<std::string> logs;
    std::vector<int32_t> closed_codes, reconnects;
    std::vector<std::pair<int32_t, int32_t>> states;        // (old, new)
    std::vector<std::pair<int64_t, int32_t>> path_states;   // (handle, state)
    int tun_resumes = 0;
    bool tun_up = false;
    Loop *loop = nullptr;

    ~LibClient()
    {
        halyx_client_destroy(client);
        for (const Path &p : paths) close(p.fd);
        if (tun_fd >= 0) close(tun_fd);
    }

    // start: the client with its first path (a socket bound to bind_ip in namespace n), connecting
    // to server_ip. `tune` may change the configuration before the client is made.
    bool start(const std::string &n, const std::string &tun_name, const char *bind_ip, const char *server_ip,
               const char *key, const char *user, bool reorder,
               const std::function<bool(halyx_config_t *)> &tune = nullptr)
    {
        ns = n;
        tun = tun_name;
        halyx_config_t *cfg = halyx_config_new();
        bool ok = halyx_config_set_server(cfg, server_ip, 4433) == 0 && halyx_config_set_insecure(cfg, 1) == 0 &&
                  halyx_config_set_auth_key(cfg, key) == 0 && halyx_config_set_auth_username(cfg, user) == 0 &&
                  halyx_config_set_reorder_enabled(cfg, reorder ? 1 : 0) == 0 && (!tune || tune(cfg));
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
        cbs.tunnel_closed = [](int32_t code, void *u) { static_cast<LibClient *>(u)->closed_codes.push_back(code); };
        cbs.reconnect_scheduled = [](int32_t s, void *u) { static_cast<LibClient *>(u)->reconnects.push_back(s); };
        cbs.tun_read_resume = [](void *u) { ++static_cast<LibClient *>(u)->tun_resumes; };
        cbs.state_changed = [](int32_t o, int32_t s, void *u) { static_cast<LibClient *>(u)->states.emplace_back(o, s); };
        cbs.path_state_changed = [](int64_t h, int32_t s, void *u) {
            static_cast<LibClient *>(u)->path_states.emplace_back(h, s);
        };
        if (ok) client = halyx_client_create(cfg, &cbs, this);
        halyx_config_free(cfg);
        if (client == nullptr) return false;
        {
            NetnsScope in(n);
            tun_fd = open_tun(tun);
        }
        handle = add_path(bind_ip, "eth0");
        fd = paths.empty() ? -1 : paths[0].fd;
        sockaddr_in srv{};
        srv.sin_family = AF_INET;
        srv.sin_port = htons(4433);
        inet_pton(AF_INET, server_ip, &srv.sin_addr);
        return tun_fd >= 0 && handle > 0 &&
               halyx_client_set_server_addr(client, reinterpret_cast<sockaddr *>(&srv), sizeof(srv)) == 0 &&
               halyx_client_connect(client) == 0;
    }

    // add_path: a further path on a socket bound to bind_ip (tied to `iface` when it names a
    // device of the namespace); its handle, or -1. Watched by the loop once attached.
    int64_t add_path(const char *bind_ip, const char *iface, bool backup = false)
    {
        NetnsScope in(ns);
        sockaddr_in local{};
        const int s = udp_socket(bind_ip, 0, &local);
        if (s < 0) return -1;
        if (strcmp(iface, "eth0") != 0) {
            (void)setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, iface, static_cast<socklen_t>(strlen(iface) + 1));
        }
        halyx_path_desc_t d{};
        d.struct_size = sizeof(d);
        d.fd = s;
        snprintf(d.iface, sizeof(d.iface), "%s", iface);
        memcpy(d.local_addr, &local, sizeof(local));
        d.local_addr_len = sizeof(local);
        d.is_backup = backup ? 1 : 0;
        const int64_t h = halyx_client_add_path(client, s, &d);
        if (h <= 0) {
            close(s);
            return -1;
        }
        paths.push_back({s, h});
        if (loop != nullptr) watch(paths.back());
        return h;
    }

    void attach(Loop &l)
    {
        loop = &l;
        for (const Path &p : paths) watch(p);
        loop->extra.emplace_back(tun_fd, [this] {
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
        loop->tickers.emplace_back([this] { (void)halyx_client_tick(client); });
    }

    // The host's part of tunnel_config_ready, for the latest configuration: address, MTU and the
    // pool's route on the TUN (replacing what an earlier connection set), then the TUN active.
    bool bring_up()
    {
        if (configs.empty()) return false;
        const halyx_tunnel_config_t &t = configs.back();
        char a[INET_ADDRSTRLEN], p[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, t.addr, a, sizeof(a));
        inet_ntop(AF_INET, t.peer, p, sizeof(p));
        auto run = [this](const std::string &cmd) { return sh("ip netns exec " + ns + " " + cmd) == 0; };
        bool ok = run("sysctl -w net.ipv6.conf." + tun + ".disable_ipv6=1");
        if (!addr.empty() && addr != a) ok = ok && run("ip addr flush dev " + tun);
        addr = a;
        ok = ok && run("ip addr replace " + addr + " peer " + p + " dev " + tun) &&
             run("ip link set " + tun + " mtu " + std::to_string(t.mtu) + " up") &&
             run("ip route replace 10.77.0.0/24 dev " + tun);
        tun_up = ok && halyx_client_set_tun_active(client, 1, tun_fd) == 0;
        return tun_up;
    }
    std::string addr;

    bool has_log(const std::string &needle) const
    {
        for (const auto &l : logs) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    // The last 80 log lines, for a failure's message.
    std::string all_logs() const
    {
        std::string out;
        for (size_t i = logs.size() > 80 ? logs.size() - 80 : 0; i < logs.size(); ++i) out += logs[i] + "\n";
        return out;
    }
    halyx_path_info_t path(int64_t h) const
    {
        halyx_path_info_t info[8];
        int32_t n = 0;
        (void)halyx_client_get_paths(client, info, 8, &n);
        for (int i = 0; i < n; ++i) {
            if (static_cast<int64_t>(info[i].handle) == h) return info[i];
        }
        return halyx_path_info_t{};
    }
    bool reported(int64_t h, int32_t st) const
    {
        for (auto [hh, ss] : path_states) {
            if (hh == h && ss == st) return true;
        }
        return false;
    }

private:
    void watch(const Path &p)
    {
        loop->extra.emplace_back(p.fd, [this, p] {
            uint8_t buf[65536];
            for (int i = 0; i < 512; ++i) {
                sockaddr_storage from{};
                socklen_t fl = sizeof(from);
                ssize_t n = recvfrom(p.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0) break;
                (void)halyx_client_udp_packet_in(client, p.handle, buf, static_cast<size_t>(n),
                                                 reinterpret_cast<sockaddr *>(&from), fl);
            }
        });
    }
};

class TunnelNetns : public NetnsTest {
protected:
    explicit TunnelNetns(std::string prefix) : NetnsTest(std::move(prefix)) {}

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

    // RestartServer: the server destroyed and made again on the same address and TUN, as a
    // restarted daemon would be. `while_down` runs between the two.
    void RestartServer(const std::function<void()> &while_down = nullptr)
    {
        const int tun = host_->tun_fd;
        loop_.server = nullptr;
        host_.reset();
        if (while_down) while_down();
        host_ = std::make_unique<ServerHost>();
        {
            NetnsScope in(s_);
            ASSERT_TRUE(in.ok());
            ASSERT_TRUE(CreateIn(host_.get()));
        }
        host_->tun_fd = tun;
        ASSERT_EQ(0, halyx_server_start(host_->srv));
        loop_.server = host_.get();
    }

    bool CreateIn(ServerHost *h)
    {
        if (!h->create(cfg_, server_ip_.c_str())) return false;
        // Rebind on the fixed port: the clients dial it.
        close(h->fd);
        h->fd = udp_socket(server_ip_.c_str(), kPort, &h->addr);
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
    std::string server_ip_ = "0.0.0.0";   // where the server's socket is bound in S
    std::string s_, a_, b_;
    std::unique_ptr<ServerHost> host_;
    std::vector<std::unique_ptr<TunnelPeer>> peers_;
    std::vector<int> tuns_;
    Loop loop_;
};
}  // namespace halyx::test
