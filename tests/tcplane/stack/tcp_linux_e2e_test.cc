// The stack's TCP on a real TUN inside a network namespace, against the Linux TCP of that
// namespace's kernel: handshakes both ways (the stack's wildcard listener accepting connections
// to any address and port, and the stack connecting), bulk transfers each way compared by
// SHA-256 (also over IPv6), half-close both ways, resets, a thousand short connections, MSS and window-scale
// negotiation, a slow reader closing the window (the stack probes), TIME_WAIT reuse, transfers
// under random drops (iptables statistic) and reordering (the harness holds back packets at the
// TUN boundary), and injected segments (RFC 5961: challenge ACKs, rate-limited; out-of-window
// segments dropped; the Linux connection survives).
//
// Needs root, `ip netns` and iptables; skipped without root. The namespace carries the pid in its
// name and is removed in TearDown (and by the next run when a run was killed).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "tcplane/stack/ip6.h"
#include "tcplane/stack/tcp.h"
#include "tests/support/mp_udp_peer.h"
#include "tests/tcplane/stack/stack_fixture.h"
#include "tests/tcplane/stack/tcp_segment_builder.h"

namespace {

using vesk_test::a4;
using Clock = std::chrono::steady_clock;

constexpr const char *kPrefix = "vskl";
constexpr const char *kDev = "vsl0";

// Transfer sizes: large enough to run many windows and the 2^16 and scaled-window paths, small
// enough for a sanitizer build. The by-hand benchmark moves 1 GiB.
// HALYX_TCP_E2E_BYTES overrides the bulk size for a run by hand (e.g. 1073741824 for 1 GiB).
const uint64_t kBulk = getenv("HALYX_TCP_E2E_BYTES") != nullptr ? strtoull(getenv("HALYX_TCP_E2E_BYTES"), nullptr, 10)
                                                                 : 64ull << 20;
constexpr uint64_t kImpaired = 4ull << 20;

int sh(const std::string &cmd)
{
    const std::string quiet = cmd + " >/dev/null 2>&1";
    const int r = system(quiet.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

void sweep_stale()
{
    DIR *d = opendir("/var/run/netns");
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(kPrefix, 0) != 0) continue;
        const long pid = strtol(n.c_str() + strlen(kPrefix), nullptr, 10);
        if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0) sh("ip netns del " + n);
    }
    closedir(d);
}

// The deterministic byte stream both ends hash.
void fill_pattern(uint8_t *out, uint64_t off, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = off + i;
        out[i] = uint8_t((k * 131u) ^ (k >> 11));
    }
}

std::string pattern_digest(uint64_t n)
{
    SHA256_CTX c;
    SHA256_Init(&c);
    uint8_t buf[65536];
    for (uint64_t off = 0; off < n;) {
        const size_t k = size_t(std::min<uint64_t>(sizeof buf, n - off));
        fill_pattern(buf, off, k);
        SHA256_Update(&c, buf, k);
        off += k;
    }
    uint8_t d[32];
    SHA256_Final(d, &c);
    return std::string(reinterpret_cast<char *>(d), 32);
}

// Roles of the stack's application, chosen by the destination port of an accepted connection
// (the wildcard listener takes every port).
enum : uint16_t {
    kSink = 5001,        // hashes what arrives; on the peer's FIN answers the 32-byte digest, closes
    kSource = 5002,      // reads an 8-byte count, sends that many pattern bytes, closes
    kResetOnData = 5005, // aborts on the first data
    kCloseFirst = 5007,  // sends "hi" and closes at once (the stack's side goes to TIME_WAIT)
};

struct App;

struct Conn {
    App *app = nullptr;
    tcp_pcb *pcb = nullptr;
    uint16_t role = 0;
    SHA256_CTX rx;
    uint64_t rx_bytes = 0;
    uint64_t tx_total = 0, tx_off = 0;
    bool tx_fin_after = false; // shut the send side when everything was written
    bool tx_done = false;
    bool closed = false;
    std::string reply; // bytes still to write before tx data
    uint8_t count_buf[8];
    unsigned count_have = 0;
    std::string got_digest; // connector role: what the peer answered
    int err = 0;
};

struct App {
    std::map<tcp_pcb *, Conn *> conns;
    std::atomic<unsigned> accepted{0}, resets{0}, aborted_errs{0}, closed_ok{0};
    std::atomic<unsigned> persist_seen{0};
    std::atomic<uint16_t> last_mss{0};
    std::atomic<int> last_snd_scale{-1};
    std::atomic<bool> last_wscale_agreed{false};
    std::atomic<bool> connector_done{false};
    std::atomic<int> connector_err{0};
    std::string connector_digest;
    std::mutex mu;
};

void conn_free(Conn *c)
{
    c->app->conns.erase(c->pcb);
    delete c;
}

void pump(Conn *c)
{
    if (c->closed || c->pcb == nullptr) return;
    tcp_pcb *pcb = c->pcb;
    while (!c->reply.empty() && tcp_sndbuf(pcb) > 0) {
        const uint16_t n = uint16_t(std::min<size_t>({c->reply.size(), tcp_sndbuf(pcb), 65535}));
        if (tcp_write(pcb, c->reply.data(), n, TCP_WRITE_FLAG_COPY) != VESK_OK) break;
        c->reply.erase(0, n);
    }
    uint8_t buf[16384];
    while (c->reply.empty() && c->tx_off < c->tx_total && tcp_sndbuf(pcb) >= 1) {
        const size_t n = size_t(std::min<uint64_t>({sizeof buf, c->tx_total - c->tx_off, tcp_sndbuf(pcb)}));
        fill_pattern(buf, c->tx_off, n);
        if (tcp_write(pcb, buf, uint16_t(n), TCP_WRITE_FLAG_COPY) != VESK_OK) break;
        c->tx_off += n;
    }
    if (c->reply.empty() && c->tx_off == c->tx_total && c->tx_fin_after && !c->tx_done) {
        c->tx_done = true;
        if (c->role == 0) {
            (void)tcp_shutdown(pcb, false, true);
        } else {
            c->closed = true;
            (void)tcp_close(pcb);
            tcp_set_arg(pcb, nullptr);
            conn_free(c);
            return;
        }
    }
    tcp_output(pcb);
}

int on_sent(void *arg, tcp_pcb *, uint16_t)
{
    if (arg != nullptr) pump(static_cast<Conn *>(arg));
    return VESK_OK;
}

void on_err(void *arg, int err)
{
    if (arg == nullptr) return;
    auto *c = static_cast<Conn *>(arg);
    if (err == VESK_ERR_RESET) ++c->app->resets;
    if (err == VESK_ERR_ABORTED) ++c->app->aborted_errs;
    if (c->role == 0) {
        c->app->connector_err = err;
        c->app->connector_done = true;
    }
    conn_free(c);
}

int on_recv(void *arg, tcp_pcb *pcb, pktbuf *p, int)
{
    auto *c = static_cast<Conn *>(arg);
    if (c == nullptr) return tcp_recv_default(nullptr, pcb, p, VESK_OK);
    if (p == nullptr) {
        // The peer's FIN.
        if (c->role == kSink) {
            uint8_t d[32];
            SHA256_Final(d, &c->rx);
            c->reply.assign(reinterpret_cast<char *>(d), 32);
            c->tx_fin_after = true;
            pump(c);
            return VESK_OK;
        }
        if (c->role == 0) {
            std::lock_guard<std::mutex> g(c->app->mu);
            c->app->connector_digest = c->got_digest;
            c->app->connector_done = true;
        }
        ++c->app->closed_ok;
        c->closed = true;
        tcp_set_arg(pcb, nullptr);
        conn_free(c);
        (void)tcp_close(pcb);
        return VESK_OK;
    }
    if (c->role == kResetOnData) {
        pktbuf_free(p);
        tcp_set_arg(pcb, nullptr);
        conn_free(c);
        tcp_abort(pcb);
        return VESK_ERR_ABORTED;
    }
    const uint16_t total = p->total_len;
    for (pktbuf *q = p; q != nullptr; q = q->next) {
        if (c->role == kSink) SHA256_Update(&c->rx, q->payload, q->len);
        if (c->role == kSource) {
            for (uint16_t i = 0; i < q->len && c->count_have < 8; ++i) c->count_buf[c->count_have++] = q->payload[i];
        }
        if (c->role == 0) c->got_digest.append(reinterpret_cast<char *>(q->payload), q->len);
    }
    c->rx_bytes += total;
    pktbuf_free(p);
    tcp_rx_consumed(pcb, total);
    if (c->role == kSource && c->count_have == 8 && c->tx_total == 0) {
        uint64_t n = 0;
        for (unsigned char b : c->count_buf) n = (n << 8) | b;
        c->tx_total = n;
        c->tx_fin_after = true;
        pump(c);
    }
    return VESK_OK;
}

int on_accept(void *arg, tcp_pcb *pcb, int err)
{
    auto *app = static_cast<App *>(arg);
    if (pcb == nullptr || err != VESK_OK) return VESK_OK;
    ++app->accepted;
    app->last_snd_scale = pcb->snd_scale;
    app->last_wscale_agreed = (pcb->flags & TF_WND_SCALE) != 0;
    app->last_mss = pcb->mss;   // last: a test waits for it, then reads the two above
    auto *c = new Conn;
    c->app = app;
    c->pcb = pcb;
    c->role = pcb->local_port;
    SHA256_Init(&c->rx);
    app->conns[pcb] = c;
    tcp_set_arg(pcb, c);
    tcp_set_recv_cb(pcb, on_recv);
    tcp_set_sent_cb(pcb, on_sent);
    tcp_set_err_cb(pcb, on_err);
    if (c->role == kCloseFirst) {
        c->reply = "hi";
        c->tx_fin_after = true;
        pump(c);
    }
    return VESK_OK;
}

int on_connected(void *arg, tcp_pcb *, int)
{
    pump(static_cast<Conn *>(arg));
    return VESK_OK;
}

class TcpLinux : public ::testing::Test {
protected:
    static inline int tun_fd = -1;
    static inline TcpLinux *self = nullptr;
    // Reordering at the TUN boundary: every `reorder_every`-th packet is held and released after
    // the next one (both directions).
    std::atomic<unsigned> reorder_every{0};
    std::deque<std::vector<uint8_t>> held_in, held_out;
    unsigned in_count = 0, out_count = 0;
    // Packets the stack sent, captured while `capture` is set (the stack thread only).
    std::atomic<bool> capture{false};
    std::vector<vesk_test::tcp_seen4> captured;

    static int write_out(pktbuf *p)
    {
        const vesk_test::bytes b = vesk_test::flat(p);
        TcpLinux *t = self;
        if (t->capture) {
            vesk_test::tcp_seen4 s = vesk_test::parse_tcp4(b.data(), b.size());
            if (s.ok) t->captured.push_back(s);
        }
        const unsigned every = t->reorder_every;
        if (every != 0 && ++t->out_count % every == 0) {
            t->held_out.push_back(b);
            return 0;
        }
        (void)!write(tun_fd, b.data(), b.size());
        while (!t->held_out.empty()) {
            (void)!write(tun_fd, t->held_out.front().data(), t->held_out.front().size());
            t->held_out.pop_front();
        }
        return 0;
    }
    static int out4(netif *, pktbuf *p, const vesk_addr_t *) { return write_out(p); }
    static int out6(netif *, pktbuf *p, const vesk_addr_t *) { return write_out(p); }
    static int init(netif *n)
    {
        n->name[0] = 'p';
        n->name[1] = 'r';
        n->output_ip4 = out4;
        n->output_ip6 = out6;
        n->mtu = 1500;
        n->flags |= VESK_IF_ACCEPT_ANY;
        return 0;
    }

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN)";
        ASSERT_EQ(0, sh("ip netns list")) << "`ip netns` is not available";
        vesk_test::init_once();
        tcp_init();
        self = this;
        sweep_stale();
        ns_ = kPrefix + std::to_string(getpid());
        sh("ip netns del " + ns_);
        ASSERT_EQ(0, sh("ip netns add " + ns_));
        made_ = true;
        {
            halyx::test::NetnsScope scope(ns_);
            ASSERT_TRUE(scope.ok());
            tun_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ASSERT_GE(tun_fd, 0) << strerror(errno);
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            strncpy(ifr.ifr_name, kDev, IFNAMSIZ - 1);
            ASSERT_EQ(0, ioctl(tun_fd, TUNSETIFF, &ifr)) << strerror(errno);
        }
        const std::string in = "ip netns exec " + ns_ + " ";
        ASSERT_EQ(0, sh(in + "ip link set lo up"));
        ASSERT_EQ(0, sh(in + "ip link set " + kDev + " mtu 1500 up"));
        ASSERT_EQ(0, sh(in + "ip addr add 10.98.0.1/24 dev " + kDev));
        // Addresses the stack does not own reach it too: the wildcard listener takes them.
        ASSERT_EQ(0, sh(in + "ip route add 203.0.113.0/24 dev " + kDev));
        ASSERT_EQ(0, sh(in + "ip -6 addr add fd98::1/64 dev " + kDev + " nodad"));

        const vesk_addr_t ip = a4(10, 98, 0, 2), mask = a4(255, 255, 255, 0), gw = a4(0, 0, 0, 0);
        ASSERT_EQ(&nif_, netif_add(&nif_, &ip, &mask, &gw, nullptr, init, ip_input));
        netif_set_up(&nif_);
        netif_set_link_up(&nif_);
        netif_set_default(&nif_);
        const vesk_addr_t ip6 = vesk_test::a6({0xfd98}, {2});
        uint8_t slot = 0;
        ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&nif_, &ip6, &slot));
        netif_ip6_slot_set_state(&nif_, slot, VESK_IP6_PREFERRED);
        attached_ = true;
        tcp_pcb *pcb = tcp_new_ip_type(VESK_ADDR_ANY);
        ASSERT_NE(nullptr, pcb);
        tcp_bind_interface(pcb, &nif_);
        ASSERT_EQ(VESK_OK, tcp_bind(pcb, nullptr, 0));
        listener_ = tcp_listen(pcb, 255);
        ASSERT_NE(nullptr, listener_);
        tcp_set_listen_arg(listener_, &app_);
        tcp_set_accept_cb(listener_, on_accept);

        stop_ = false;
        loop_ = std::thread([this] { serve(); });
    }

    void TearDown() override
    {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (attached_) {
            std::map<tcp_pcb *, Conn *> left;
            left.swap(app_.conns);
            for (auto &[pcb, c] : left) {
                tcp_set_arg(pcb, nullptr);
                tcp_abort(pcb);
                delete c;
            }
            tcp_netif_removed(&nif_);
            // The stack's own connections are tied to no interface; their TIME_WAIT ends here.
            while (tcp_tw_pcbs != nullptr) tcp_discard(tcp_tw_pcbs, false);
            netif_remove(&nif_);
            EXPECT_EQ(nullptr, tcp_active_pcbs) << (tcp_active_pcbs ? tcp_state_name(tcp_active_pcbs->state) : "");
            EXPECT_EQ(nullptr, tcp_tw_pcbs);
            EXPECT_EQ(nullptr, tcp_listen_pcbs);
            vesk_test::expect_pools_full();
        }
        if (tun_fd >= 0) close(tun_fd);
        tun_fd = -1;
        if (made_) sh("ip netns del " + ns_);
    }

    // Runs fn on the stack's thread and waits for it.
    void on_stack(std::function<void()> fn)
    {
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> g(cmd_mu_);
            cmds_.push_back([&] {
                fn();
                done = true;
            });
        }
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void deliver(const uint8_t *b, size_t n)
    {
        pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_NONE, uint16_t(n), PKTBUF_HEAP);
        if (p != nullptr && pktbuf_copy_in(p, b, uint16_t(n)) == VESK_OK) {
            nif_.input(p, &nif_);
        } else {
            pktbuf_free(p);
        }
    }

    void serve()
    {
        auto last_tick = Clock::now();
        uint8_t buf[65536];
        while (!stop_) {
            pollfd pfd{tun_fd, POLLIN, 0};
            if (poll(&pfd, 1, 2) > 0 && (pfd.revents & POLLIN)) {
                for (int k = 0; k < 64; ++k) {
                    const ssize_t n = read(tun_fd, buf, sizeof buf);
                    if (n <= 0 || n > 65535) break;
                    const unsigned every = reorder_every;
                    if (every != 0 && ++in_count % every == 0) {
                        held_in.emplace_back(buf, buf + n);
                    } else {
                        deliver(buf, size_t(n));
                        while (!held_in.empty()) {
                            deliver(held_in.front().data(), held_in.front().size());
                            held_in.pop_front();
                        }
                    }
                    pollfd again{tun_fd, POLLIN, 0};
                    if (poll(&again, 1, 0) <= 0) break;
                }
            }
            std::deque<std::function<void()>> todo;
            {
                std::lock_guard<std::mutex> g(cmd_mu_);
                todo.swap(cmds_);
            }
            for (auto &f : todo) f();
            for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
                if (p->persist_backoff > 0) ++app_.persist_seen;
            }
            const auto now = Clock::now();
            if (now - last_tick >= std::chrono::milliseconds(250)) {
                last_tick = now;
                tcp_timer_tick();
                // A held packet never waits longer than one tick.
                while (!held_in.empty()) {
                    deliver(held_in.front().data(), held_in.front().size());
                    held_in.pop_front();
                }
                while (!held_out.empty()) {
                    (void)!write(tun_fd, held_out.front().data(), held_out.front().size());
                    held_out.pop_front();
                }
            }
        }
    }

    // A Linux TCP socket in the namespace connected to addr:port (optionally from a fixed port).
    int linux_connect(const char *addr, uint16_t port, uint16_t from_port = 0, int rcvbuf = 0)
    {
        halyx::test::NetnsScope scope(ns_);
        if (!scope.ok()) return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (from_port != 0) {
            sockaddr_in me{};
            me.sin_family = AF_INET;
            me.sin_port = htons(from_port);
            inet_pton(AF_INET, "10.98.0.1", &me.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
                close(fd);
                return -1;
            }
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The same over IPv6.
    int linux_connect6(const char *addr, uint16_t port)
    {
        halyx::test::NetnsScope scope(ns_);
        if (!scope.ok()) return -1;
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &sa.sin6_addr);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static bool send_all(int fd, const void *data, size_t n)
    {
        const auto *p = static_cast<const uint8_t *>(data);
        while (n > 0) {
            const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }

    static bool send_pattern(int fd, uint64_t total)
    {
        uint8_t buf[65536];
        for (uint64_t off = 0; off < total;) {
            const size_t k = size_t(std::min<uint64_t>(sizeof buf, total - off));
            fill_pattern(buf, off, k);
            if (!send_all(fd, buf, k)) return false;
            off += k;
        }
        return true;
    }

    // Reads to EOF; the bytes' digest and count. `slow` sleeps between small reads first.
    static std::string read_digest(int fd, uint64_t *count, int slow_ms = 0)
    {
        SHA256_CTX c;
        SHA256_Init(&c);
        uint8_t buf[65536];
        *count = 0;
        if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        for (;;) {
            const ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k <= 0) break;
            SHA256_Update(&c, buf, size_t(k));
            *count += uint64_t(k);
        }
        uint8_t d[32];
        SHA256_Final(d, &c);
        return std::string(reinterpret_cast<char *>(d), 32);
    }

    static std::string read_all(int fd, int *last_errno = nullptr)
    {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t k = recv(fd, buf, sizeof buf, 0);
            if (k < 0 && last_errno != nullptr) *last_errno = errno;
            if (k <= 0) break;
            out.append(buf, size_t(k));
        }
        return out;
    }

    // Linux sends `n` pattern bytes to the stack's sink, half-closes, and reads the digest back.
    void sink_roundtrip(const char *addr, uint64_t n)
    {
        const int fd = linux_connect(addr, kSink);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(send_pattern(fd, n));
        ASSERT_EQ(0, shutdown(fd, SHUT_WR));
        const std::string got = read_all(fd);
        close(fd);
        EXPECT_EQ(pattern_digest(n), got) << "the stack's digest of " << n << " bytes";
    }

    // The stack sends `n` pattern bytes; Linux compares the digest.
    void source_roundtrip(uint64_t n, int rcvbuf = 0, int slow_ms = 0)
    {
        const int fd = linux_connect("10.98.0.2", kSource, 0, rcvbuf);
        ASSERT_GE(fd, 0) << strerror(errno);
        uint8_t count[8];
        for (int i = 0; i < 8; ++i) count[i] = uint8_t(n >> (56 - 8 * i));
        ASSERT_TRUE(send_all(fd, count, 8));
        uint64_t got_n = 0;
        const std::string got = read_digest(fd, &got_n, slow_ms);
        close(fd);
        EXPECT_EQ(n, got_n);
        EXPECT_EQ(pattern_digest(n), got);
    }

    std::string ns_;
    bool made_ = false;
    bool attached_ = false;
    netif nif_{};
    tcp_listen_pcb *listener_ = nullptr;
    App app_;
    std::mutex cmd_mu_;
    std::deque<std::function<void()>> cmds_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

TEST_F(TcpLinux, WildcardListenerBulkToStackWithLinuxHalfClose)
{
    // Any destination address and port on the interface ends at the wildcard listener, and the
    // accepted pcb carries that destination.
    sink_roundtrip("203.0.113.9", 0);
    sink_roundtrip("10.98.0.2", kBulk);
    EXPECT_EQ(2u, app_.accepted.load());
}

TEST_F(TcpLinux, BulkFromStack) { source_roundtrip(kBulk); }

TEST_F(TcpLinux, Ipv6TransferToTheWildcardListener)
{
    const uint64_t n = 4ull << 20;
    const int fd = linux_connect6("fd98::2", kSink);
    ASSERT_GE(fd, 0) << strerror(errno);
    int mss = 0;
    socklen_t len = sizeof mss;
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len));
    EXPECT_EQ(1440, mss); // the interface MTU minus the 60 bytes of IPv6 and TCP headers
    ASSERT_TRUE(send_pattern(fd, n));
    ASSERT_EQ(0, shutdown(fd, SHUT_WR));
    const std::string got = read_all(fd);
    close(fd);
    EXPECT_EQ(pattern_digest(n), got);
}

TEST_F(TcpLinux, StackConnectsSendsAndHalfCloses)
{
    int lfd = -1;
    {
        halyx::test::NetnsScope scope(ns_);
        ASSERT_TRUE(scope.ok());
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(6000);
        inet_pton(AF_INET, "10.98.0.1", &sa.sin_addr);
        ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        ASSERT_EQ(0, listen(lfd, 4));
    }
    const uint64_t n = 16ull << 20;
    int connect_result = 1;
    on_stack([&] {
        tcp_pcb *pcb = tcp_new_ip_type(VESK_ADDR_ANY);
        auto *c = new Conn;
        c->app = &app_;
        c->pcb = pcb;
        c->tx_total = n;
        c->tx_fin_after = true;
        app_.conns[pcb] = c;
        tcp_set_arg(pcb, c);
        tcp_set_recv_cb(pcb, on_recv);
        tcp_set_sent_cb(pcb, on_sent);
        tcp_set_err_cb(pcb, on_err);
        const vesk_addr_t dst = a4(10, 98, 0, 1);
        connect_result = tcp_connect(pcb, &dst, 6000, on_connected);
    });
    ASSERT_EQ(VESK_OK, connect_result);
    const int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint64_t got_n = 0;
    const std::string digest = read_digest(fd, &got_n); // ends at the stack's FIN (half-close)
    EXPECT_EQ(n, got_n);
    EXPECT_EQ(pattern_digest(n), digest);
    // The stack's receive side is still open: the digest goes back, then Linux closes.
    ASSERT_TRUE(send_all(fd, digest.data(), digest.size()));
    close(fd);
    close(lfd);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!app_.connector_done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(app_.connector_done.load());
    std::lock_guard<std::mutex> g(app_.mu);
    EXPECT_EQ(digest, app_.connector_digest);
    EXPECT_EQ(0, app_.connector_err.load());
}

TEST_F(TcpLinux, ThousandConnectionsOpenedAndClosed)
{
    for (int i = 0; i < 1000; ++i) {
        const int fd = linux_connect("10.98.0.2", kSink);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        const char b = char(i);
        ASSERT_TRUE(send_all(fd, &b, 1));
        ASSERT_EQ(0, shutdown(fd, SHUT_WR));
        const std::string got = read_all(fd);
        close(fd);
        ASSERT_EQ(32u, got.size()) << "connection " << i;
    }
    EXPECT_EQ(1000u, app_.accepted.load());
    // The stack closed second each time: nothing is left once the last FIN was acknowledged.
    const auto until = Clock::now() + std::chrono::seconds(10);
    bool empty = false;
    while (!empty && Clock::now() < until) {
        on_stack([&] { empty = tcp_active_pcbs == nullptr; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(empty);
}

TEST_F(TcpLinux, ResetsBothWays)
{
    // The stack aborts: Linux sees the reset.
    int fd = linux_connect("10.98.0.2", kResetOnData);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "x", 1));
    int e = 0;
    read_all(fd, &e);
    EXPECT_EQ(ECONNRESET, e);
    close(fd);
    // Linux aborts (linger 0): the stack's error callback gets the reset.
    fd = linux_connect("10.98.0.2", kSink);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "abc", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (app_.resets == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1u, app_.resets.load());
}

TEST_F(TcpLinux, MssAndWindowScaleNegotiated)
{
    const int fd = linux_connect("10.98.0.2", kSink);
    ASSERT_GE(fd, 0);
    int mss = 0;
    socklen_t len = sizeof mss;
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len));
    EXPECT_EQ(1460, mss); // the stack announced its interface MTU minus 40
    tcp_info ti{};
    len = sizeof ti;
    ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len));
    EXPECT_EQ(3u, ti.tcpi_snd_wscale); // the stack's shift
    // connect() returns once Linux has sent its ACK; the stack's accept runs when that ACK
    // arrives on its own thread, so wait for it (bounded) before reading what it recorded.
    const auto accepted_by = Clock::now() + std::chrono::seconds(5);
    while (app_.last_mss.load() == 0 && Clock::now() < accepted_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(1460, app_.last_mss.load());
    EXPECT_TRUE(app_.last_wscale_agreed.load());
    EXPECT_EQ(int(ti.tcpi_rcv_wscale), app_.last_snd_scale.load());
    ASSERT_EQ(0, shutdown(fd, SHUT_WR));
    EXPECT_EQ(32u, read_all(fd).size());
    close(fd);
}

TEST_F(TcpLinux, SlowReaderClosesWindowAndStackProbes)
{
    // A small receive buffer and a reader that waits: Linux's window goes to zero, the stack's
    // persist timer probes until it opens, and every byte arrives.
    source_roundtrip(2ull << 20, 4096, 3000);
    EXPECT_GT(app_.persist_seen.load(), 0u);
}

TEST_F(TcpLinux, TimeWaitReusedByANewConnectionFromTheSamePort)
{
    for (int round = 0; round < 2; ++round) {
        const int fd = linux_connect("10.98.0.2", kCloseFirst, 41001);
        ASSERT_GE(fd, 0) << "round " << round << ": " << strerror(errno);
        EXPECT_EQ("hi", read_all(fd));
        close(fd);
        // The stack closed first; its side now waits in TIME_WAIT for this four-tuple.
        const auto until = Clock::now() + std::chrono::seconds(5);
        bool in_tw = false;
        while (!in_tw && Clock::now() < until) {
            on_stack([&] { in_tw = tcp_tw_pcbs != nullptr; });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(in_tw);
    }
}

TEST_F(TcpLinux, TransfersCompleteUnderDropsAndReordering)
{
    const std::string in = "ip netns exec " + ns_ + " ";
    ASSERT_EQ(0, sh(in + "iptables -A INPUT -i " + kDev + " -m statistic --mode random --probability 0.01 -j DROP"))
        << "iptables with the statistic match is needed";
    ASSERT_EQ(0, sh(in + "iptables -A OUTPUT -o " + kDev + " -m statistic --mode random --probability 0.01 -j DROP"));
    reorder_every = 7;
    sink_roundtrip("10.98.0.2", kImpaired);
    source_roundtrip(kImpaired);
}

TEST_F(TcpLinux, InjectedSegmentsGetChallengeAcksOrAreDropped)
{
    const int fd = linux_connect("10.98.0.2", kSink);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_pattern(fd, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint16_t lport = 0;
    {
        sockaddr_in me{};
        socklen_t l = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &l);
        lport = ntohs(me.sin_port);
    }
    struct Case {
        const char *name;
        uint8_t flags;
        int32_t seq_off; // from the stack's rcv_nxt
        bool with_data;
        uint32_t ack_off; // from the stack's snd_nxt
        bool challenge; // a challenge ACK (seq = snd_nxt, ack = rcv_nxt) is expected
    };
    const Case cases[] = {
        {"RST in window, not exact", TCP_RST, 100, false, 0, true},
        {"RST out of window", TCP_RST, 0x40000000, false, 0, false},
        {"RST before the window", TCP_RST, -5000, false, 0, false},
        {"SYN in window", TCP_SYN, 10, false, 0, true},
        {"SYN out of window", TCP_SYN, 0x40000000, false, 0, true},
        {"data out of window", TCP_ACK | TCP_PSH, 0x40000000, true, 0, true},
        {"data before the window (old duplicate)", TCP_ACK | TCP_PSH, -70000, true, 0, true},
        {"ACK of data never sent", TCP_ACK, 0, false, 100000, true},
    };
    const vesk_addr_t linux_ip = a4(10, 98, 0, 1), stack_ip = a4(10, 98, 0, 2);
    for (const Case &c : cases) {
        uint32_t rcv_nxt = 0, snd_nxt = 0;
        bool sent = false;
        on_stack([&] {
            for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
                if (p->remote_port != lport) continue;
                rcv_nxt = p->rcv_nxt;
                snd_nxt = p->snd_nxt;
                vesk_test::tcp_fields f;
                f.sport = lport;
                f.dport = kSink;
                f.seq = rcv_nxt + uint32_t(c.seq_off);
                f.ack = snd_nxt + c.ack_off;
                f.flags = c.flags;
                if (c.with_data) f.data.assign(100, 'Z');
                const vesk_test::bytes pkt = vesk_test::tcp4_segment(linux_ip, stack_ip, f);
                captured.clear();
                capture = true;
                deliver(pkt.data(), pkt.size());
                capture = false;
                sent = true;
            }
        });
        ASSERT_TRUE(sent) << c.name;
        bool got_challenge = false;
        on_stack([&] {
            for (const auto &s : captured) {
                if (s.f.dport == lport && s.f.flags == TCP_ACK && s.f.seq == snd_nxt && s.f.ack == rcv_nxt &&
                    s.f.data.empty())
                    got_challenge = true;
                EXPECT_FALSE(s.f.flags & TCP_RST) << c.name << ": the stack answered with a reset";
            }
        });
        EXPECT_EQ(c.challenge, got_challenge) << c.name;
    }
    // A flood of in-window RSTs draws at most the per-second budget of challenge ACKs.
    unsigned acks = 0;
    on_stack([&] {
        for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
            if (p->remote_port != lport) continue;
            captured.clear();
            capture = true;
            for (int i = 0; i < 1000; ++i) {
                vesk_test::tcp_fields f;
                f.sport = lport;
                f.dport = kSink;
                f.seq = p->rcv_nxt + 1 + uint32_t(i);
                f.flags = TCP_RST;
                const vesk_test::bytes pkt = vesk_test::tcp4_segment(linux_ip, stack_ip, f);
                deliver(pkt.data(), pkt.size());
            }
            capture = false;
            acks = unsigned(captured.size());
        }
    });
    EXPECT_GT(acks, 0u);
    EXPECT_LE(acks, unsigned(TCP_CHALLENGE_ACKS_PER_SECOND));
    // The Linux connection survived all of it: the rest of the stream and the digest match.
    ASSERT_TRUE(send_all(fd, "tail", 4));
    ASSERT_EQ(0, shutdown(fd, SHUT_WR));
    const std::string got = read_all(fd);
    close(fd);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    uint8_t buf[1000];
    fill_pattern(buf, 0, 1000);
    SHA256_Update(&ctx, buf, 1000);
    SHA256_Update(&ctx, "tail", 4);
    uint8_t d[32];
    SHA256_Final(d, &ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d), 32), got);
    EXPECT_EQ(0u, app_.resets.load());
}

TEST_F(TcpLinux, HostileSegmentsChangeNothingOnEitherSide)
{
    // One table of crafted segments, each injected into a live connection twice: once into the
    // stack (as if from Linux) and once into Linux (written to the TUN as if from the stack), the
    // Linux TCP being the reference. Around the injection Linux sends pattern bytes to the
    // stack's sink; afterwards it half-closes and the sink answers the digest. On both sides the
    // injected segment must change nothing: its data are never taken (the digest covers exactly
    // Linux's bytes, Linux reads exactly the 32-byte digest), a window it carries never freezes
    // the sender (the digest still arrives), and no one resets.
    struct Case {
        const char *name;
        uint8_t flags;
        int32_t seq_off; // from the receiver's next expected sequence number
        int32_t ack_off; // from the receiver's next sequence number to send
        uint16_t wnd;
        const char *data;
    };
    const Case cases[] = {
        // (its ACK one below the next to send: a later ACK of the peer never matches SND.WL2)
        {"ACK past the window offering window 0", TCP_ACK, 0x20000000, -1, 0, ""},
        {"ACK before the window offering window 0", TCP_ACK, -0x20000000, 0, 0, ""},
        {"data without the ACK bit", TCP_PSH, 0, 0, 0xffff, "NOACKBIT"},
        {"data acknowledging bytes never sent", TCP_ACK | TCP_PSH, 0, 100000, 0xffff, "NOACKFUTURE"},
        {"data with an ACK older than any window", TCP_ACK | TCP_PSH, 0, -0x20000000, 0xffff, "OLDACK"},
        {"data far past the window", TCP_ACK | TCP_PSH, 0x20000000, 0, 0xffff, "FARDATA"},
    };
    constexpr uint64_t kBefore = 1000, kTotal = 256 * 1024;
    const vesk_addr_t linux_ip = a4(10, 98, 0, 1), stack_ip = a4(10, 98, 0, 2);
    for (const Case &c : cases) {
        for (const bool into_linux : {false, true}) {
            const std::string what = std::string(c.name) + (into_linux ? " (into Linux)" : " (into the stack)");
            const unsigned resets_before = app_.resets.load();
            const int fd = linux_connect("10.98.0.2", kSink);
            ASSERT_GE(fd, 0) << what << ": " << strerror(errno);
            uint8_t buf[65536];
            fill_pattern(buf, 0, kBefore);
            ASSERT_TRUE(send_all(fd, buf, kBefore)) << what;
            uint16_t lport = 0;
            {
                sockaddr_in me{};
                socklen_t l = sizeof me;
                getsockname(fd, reinterpret_cast<sockaddr *>(&me), &l);
                lport = ntohs(me.sin_port);
            }
            // Wait until the stack holds every byte sent so far: the numbers below are then
            // both sides' own.
            const auto until = Clock::now() + std::chrono::seconds(10);
            bool settled = false;
            while (!settled && Clock::now() < until) {
                on_stack([&] {
                    for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
                        if (p->remote_port == lport && p->state == ESTABLISHED && p->lastack == p->snd_nxt &&
                            app_.conns.count(p) && app_.conns[p]->rx_bytes == kBefore)
                            settled = true;
                    }
                });
                if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(settled) << what;
            bool sent = false;
            on_stack([&] {
                for (tcp_pcb *p = tcp_active_pcbs; p; p = p->next) {
                    if (p->remote_port != lport) continue;
                    vesk_test::tcp_fields f;
                    f.flags = c.flags;
                    f.wnd = c.wnd;
                    f.data.assign(c.data, c.data + strlen(c.data));
                    if (into_linux) {
                        f.sport = kSink;
                        f.dport = lport;
                        f.seq = p->snd_nxt + uint32_t(c.seq_off);
                        f.ack = p->rcv_nxt + uint32_t(c.ack_off);
                        const vesk_test::bytes pkt = vesk_test::tcp4_segment(stack_ip, linux_ip, f);
                        sent = write(tun_fd, pkt.data(), pkt.size()) == ssize_t(pkt.size());
                    } else {
                        f.sport = lport;
                        f.dport = kSink;
                        f.seq = p->rcv_nxt + uint32_t(c.seq_off);
                        f.ack = p->snd_nxt + uint32_t(c.ack_off);
                        const vesk_test::bytes pkt = vesk_test::tcp4_segment(linux_ip, stack_ip, f);
                        deliver(pkt.data(), pkt.size());
                        sent = true;
                    }
                }
            });
            ASSERT_TRUE(sent) << what;
            for (uint64_t off = kBefore; off < kTotal;) {
                const size_t k = size_t(std::min<uint64_t>(sizeof buf, kTotal - off));
                fill_pattern(buf, off, k);
                ASSERT_TRUE(send_all(fd, buf, k)) << what << ": Linux could not send on";
                off += k;
            }
            ASSERT_EQ(0, shutdown(fd, SHUT_WR)) << what;
            int e = 0;
            const std::string got = read_all(fd, &e);
            close(fd);
            EXPECT_EQ(pattern_digest(kTotal), got) << what << " (errno " << e << ")";
            EXPECT_EQ(resets_before, app_.resets.load()) << what;
        }
    }
}

} // namespace
