// The TUN device in a network namespace of its own: made, addressed (IPv4 with its peer, IPv6),
// brought up, a ping to its peer read back from the device and answered through it, destroyed;
// then the edge cases of naming, netmasks, refused addresses and IPv6 switches; and the kernel's
// own TCP, IPv4 and IPv6, across two TUNs bridged by this test, with the offloads on one or both.
#include "host/platform/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/host/platform/platform_fixture.h"

namespace {

using namespace halyx::test;

uint16_t csum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

pid_t spawn(const std::vector<std::string> &args)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads packets from the TUN until one satisfies want or 5 s pass; the packet, or empty.
template <class F>
std::vector<uint8_t> read_until(tun_device_t *tun, F want)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{tun->fd, POLLIN, 0};
        if (!tun_read_pending(tun) && poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = tun_read(tun, buf, sizeof buf);
        if (n > 0 && want(buf, static_cast<size_t>(n))) return {buf, buf + n};
    }
    return {};
}

class TunTest : public PlatformNetnsTest {
protected:
    TunTest() : PlatformNetnsTest("hptu") {}
    void SetUp() override
    {
        PlatformNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        ns_ = ns("a");
        ASSERT_TRUE(enter(ns_));
        std::memset(&tun_, 0, sizeof tun_);
        tun_.fd = -1;
    }
    void TearDown() override
    {
        tun_destroy(&tun_);
        PlatformNetnsTest::TearDown();
    }
    std::string addrs(const std::string &dev) { return sh_out(in(ns_, "ip -o addr show dev " + dev)); }

    std::string ns_;
    tun_device_t tun_{};
};

TEST_F(TunTest, MadeAddressedUpPingedAndDestroyed)
{
    const std::string name = dev("hpt");
    ASSERT_EQ(0, tun_open(&tun_, name.c_str()));
    EXPECT_EQ(name, tun_.name);
    EXPECT_EQ(1, tun_.offload) << "the kernel here offers checksum and TSO offloads on TUN";
    EXPECT_EQ(FD_CLOEXEC, fcntl(tun_.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(0, fcntl(tun_.fd, F_GETFL) & O_NONBLOCK);
    {
        // Nothing waits yet (the kernel's own IPv6 chatter starts once the device is up): 0, no log.
        StderrCapture log;
        uint8_t buf[2048];
        EXPECT_EQ(0, tun_read(&tun_, buf, sizeof buf));
        log.restore();
        EXPECT_EQ("", log.text());
    }
    ASSERT_EQ(0, tun_set_addr(&tun_, "10.77.0.1", "10.77.0.2", 32));
    ASSERT_EQ(0, tun_set_mtu(&tun_, 1400));
    ASSERT_EQ(0, tun_set_up(&tun_));
    ASSERT_EQ(0, tun_set_addr6(&tun_, "fd77::1", 64));
    EXPECT_EQ(1, tun_.has_ipv6);
    EXPECT_EQ(1400, tun_.mtu);

    const std::string a = addrs(name);
    EXPECT_NE(std::string::npos, a.find("inet 10.77.0.1 peer 10.77.0.2/32")) << a;
    EXPECT_NE(std::string::npos, a.find("inet6 fd77::1/64")) << a;
    const std::string link = sh_out(in(ns_, "ip -o link show dev " + name));
    EXPECT_NE(std::string::npos, link.find("mtu 1400")) << link;
    EXPECT_NE(std::string::npos, link.find(",UP")) << link;

    // IPv4: the echo request to the peer comes out of the TUN; the reply written back ends ping.
    const pid_t ping4 = spawn({"ping", "-n", "-c", "1", "-W", "5", "10.77.0.2"});
    std::vector<uint8_t> req = read_until(&tun_, [](const uint8_t *p, size_t n) {
        return n >= 28 && (p[0] >> 4) == 4 && p[9] == IPPROTO_ICMP && p[20] == ICMP_ECHO &&
               std::memcmp(p + 16, "\x0a\x4d\x00\x02", 4) == 0;
    });
    ASSERT_FALSE(req.empty()) << "no echo request to 10.77.0.2 read from the TUN";
    EXPECT_EQ(0, std::memcmp(req.data() + 12, "\x0a\x4d\x00\x01", 4));
    std::vector<uint8_t> rep = req;
    std::memcpy(rep.data() + 12, req.data() + 16, 4);
    std::memcpy(rep.data() + 16, req.data() + 12, 4);
    rep[10] = rep[11] = 0;
    const uint16_t ipc = csum(rep.data(), 20);
    rep[10] = static_cast<uint8_t>(ipc >> 8);
    rep[11] = static_cast<uint8_t>(ipc);
    rep[20] = ICMP_ECHOREPLY;
    rep[22] = rep[23] = 0;
    const uint16_t ic = csum(rep.data() + 20, rep.size() - 20);
    rep[22] = static_cast<uint8_t>(ic >> 8);
    rep[23] = static_cast<uint8_t>(ic);
    EXPECT_EQ(static_cast<ssize_t>(rep.size()), tun_write(&tun_, rep.data(), rep.size()));
    // Nothing was queued and an echo reply merges with nothing: it went out at once, no flush.
    EXPECT_FALSE(tun_write_queued(&tun_));
    EXPECT_EQ(1u, tun_writes(&tun_));
    EXPECT_EQ(0, wait_exit(ping4)) << "ping did not get the reply written into the TUN";
    EXPECT_EQ(0, tun_flush(&tun_));

    // IPv6: the echo request to fd77::2 leaves through the TUN too.
    const pid_t ping6 = spawn({"ping", "-6", "-n", "-c", "1", "-W", "2", "fd77::2"});
    std::vector<uint8_t> req6 = read_until(&tun_, [](const uint8_t *p, size_t n) {
        return n >= 48 && (p[0] >> 4) == 6 && p[6] == IPPROTO_ICMPV6 && p[40] == ICMP6_ECHO_REQUEST;
    });
    EXPECT_FALSE(req6.empty()) << "no ICMPv6 echo request read from the TUN";
    kill(ping6, SIGTERM);
    wait_exit(ping6);

    tun_destroy(&tun_);
    EXPECT_EQ(-1, tun_.fd);
    EXPECT_EQ(0u, if_nametoindex(name.c_str())) << "the interface outlived tun_destroy";
    StderrCapture log;
    tun_destroy(&tun_);   // closed: nothing, no log line
    EXPECT_EQ("", log.text());
}

TEST_F(TunTest, HoldsABurstSentWhileItIsNotRead)
{
    // A run loop kept off its core reads nothing for a while; what the host sent meanwhile waits
    // in the device's queue, and what does not fit is dropped (tx_dropped). 1500 datagrams are
    // some 70 ms of a 200 Mbit/s flow of 1200-byte packets; the kernel's default queue of 500
    // lost two thirds of them.
    const std::string name = dev("hpq");
    ASSERT_EQ(0, tun_open(&tun_, name.c_str()));
    ASSERT_EQ(0, tun_set_addr(&tun_, "10.77.0.1", "10.77.0.2", 32));
    ASSERT_EQ(0, tun_set_up(&tun_));
    const std::string link = sh_out(in(ns_, "ip -o link show dev " + name));
    EXPECT_NE(std::string::npos, link.find("qlen " + std::to_string(kTunTxQueueLen))) << link;

    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
    constexpr int kBurst = 1500;
    uint8_t payload[64] = {0x5a};
    int sent = 0;
    for (int i = 0; i < kBurst; i++) {
        sent += sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                        static_cast<ssize_t>(sizeof payload)
                    ? 1
                    : 0;
    }
    close(s);
    EXPECT_EQ(kBurst, sent);

    int got = 0;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = tun_read(&tun_, buf, sizeof buf);
        if (n <= 0) break;
        got += n == 20 + 8 + static_cast<ssize_t>(sizeof payload) && buf[9] == IPPROTO_UDP ? 1 : 0;
    }
    EXPECT_EQ(kBurst, got) << "the device's queue dropped part of the burst";
}

TEST_F(TunTest, Names)
{
    struct Case {
        std::string requested;
        std::string expect;   // empty: a kernel-chosen name
    } cases[] = {
        {"hpn" + std::to_string(getpid() % 100000) + "abcdefghijklmnop", ""},
        {"", ""},
    };
    cases[0].expect = cases[0].requested.substr(0, 15);
    for (const Case &c : cases) {
        SCOPED_TRACE("requested '" + c.requested + "'");
        ASSERT_EQ(0, tun_open(&tun_, c.requested.c_str()));
        if (!c.expect.empty()) {
            EXPECT_EQ(c.expect, tun_.name);
        } else {
            EXPECT_GT(std::strlen(tun_.name), 0u);
        }
        EXPECT_NE(0u, if_nametoindex(tun_.name)) << "commands use this name: it must be the kernel's";
        tun_destroy(&tun_);
    }
}

TEST_F(TunTest, NetmaskFollowsPrefix)
{
    const struct {
        int prefix;
        const char *mask;
    } cases[] = {{32, "255.255.255.255"}, {0, "0.0.0.0"}, {24, "255.255.255.0"}};
    ASSERT_EQ(0, tun_open(&tun_, dev("hpm").c_str()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        ASSERT_EQ(0, tun_set_addr(&tun_, "10.78.0.1", "10.78.0.2", c.prefix));
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, tun_.name);
        ASSERT_EQ(0, ioctl(s, SIOCGIFNETMASK, &ifr));
        close(s);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ifr.ifr_netmask)->sin_addr, text, sizeof text);
        EXPECT_STREQ(c.mask, text);
    }
}

TEST_F(TunTest, BadAndRefusedAddresses)
{
    const std::string name = dev("hpb");
    ASSERT_EQ(0, tun_open(&tun_, name.c_str()));
    const struct {
        const char *addr, *peer;
        const char *log;           // the one error line
        bool addr_applied;         // the address reached the interface before the failure
    } cases[] = {
        {"10.79.0.300", "10.79.0.2", "invalid address: 10.79.0.300", false},
        {"10.79.0.1", "nope", "invalid peer address: nope", true},
        {"0.1.2.3", "10.79.0.2", "refusing tunnel address 0.1.2.3", false},
        {"127.0.0.5", "10.79.0.2", "refusing tunnel address 127.0.0.5", false},
        {"224.0.0.9", "10.79.0.2", "refusing tunnel address 224.0.0.9", false},
        {"255.255.255.255", "10.79.0.2", "refusing tunnel address 255.255.255.255", false},
        {"10.79.0.1", "127.0.0.1", "peer 127.0.0.1: not a unicast", false},
        {"10.79.0.1", "239.1.1.1", "peer 239.1.1.1: not a unicast", false},
        {"10.79.0.1", "0.0.0.0", "peer 0.0.0.0: not a unicast", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " peer " + c.peer);
        sh(in(ns_, "ip addr flush dev " + name));
        StderrCapture log;
        EXPECT_EQ(-1, tun_set_addr(&tun_, c.addr, c.peer, 32));
        log.restore();
        EXPECT_EQ(1u, log.count("[ERR]")) << log.text();
        EXPECT_EQ(1u, log.count(c.log)) << log.text();
        const std::string a = addrs(name);
        EXPECT_EQ(c.addr_applied, a.find("inet ") != std::string::npos) << a;
    }

    const struct {
        const char *addr;
        const char *log;
    } cases6[] = {
        {"fd79::zz", "invalid IPv6 address: fd79::zz"},
        {"::1", "refusing tunnel IPv6 address ::1"},
        {"::", "refusing tunnel IPv6 address ::"},
        {"ff02::1", "refusing tunnel IPv6 address ff02::1"},
    };
    for (const auto &c : cases6) {
        SCOPED_TRACE(c.addr);
        StderrCapture log;
        EXPECT_EQ(-1, tun_set_addr6(&tun_, c.addr, 64));
        log.restore();
        EXPECT_EQ(1u, log.count(c.log)) << log.text();
        EXPECT_EQ(0, tun_.has_ipv6);
    }
}

// IPv6 is switched on for the TUN alone: the namespace-wide "all" and "default" switches keep
// their values (they would outlive the run and change every later interface).
TEST_F(TunTest, Ipv6EnabledOnItsOwnEntryOnly)
{
    auto read_sysctl = [](const std::string &k) {
        std::ifstream f("/proc/sys/net/ipv6/conf/" + k + "/disable_ipv6");
        std::string v;
        f >> v;
        return v;
    };
    ASSERT_TRUE(run(ns_, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1"));
    ASSERT_TRUE(run(ns_, "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"));
    ASSERT_EQ(0, tun_open(&tun_, dev("hp6").c_str()));
    ASSERT_EQ("1", read_sysctl(tun_.name)) << "a new interface starts with the default";
    ASSERT_EQ(0, tun_set_up(&tun_));
    ASSERT_EQ(0, tun_set_addr6(&tun_, "fd7a::1", 64));
    EXPECT_EQ("0", read_sysctl(tun_.name));
    EXPECT_EQ("1", read_sysctl("all"));
    EXPECT_EQ("1", read_sysctl("default"));
    EXPECT_NE(std::string::npos, addrs(tun_.name).find("inet6 fd7a::1/64"));
}


// Two namespaces, a TUN in each, and this thread copying packets between the two devices the
// way a run loop does (a bounded batch per device and wake-up, then a flush). A TCP transfer
// between the namespaces then goes through the kernel's segmentation on one side and its
// merged receive on the other, both ways (data one way, ACKs the other).
class TunBridgeTest : public TunTest {
protected:
    struct Side {
        std::vector<uint8_t> digest;
        uint64_t bytes = 0;
        std::string error;
    };

    static void set_timeouts(int fd)
    {
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // Sends `size` bytes from a socket made in the calling thread's namespace to `dst`, received
    // by `listener`; both ends' SHA-256, while the bridge runs.
    void transfer(int listener, const sockaddr_storage &dst, socklen_t dst_len, uint64_t size, tun_device_t *a,
                  tun_device_t *b, Side *tx, Side *rx)
    {
        const int out = socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(out, 0);
        set_timeouts(out);
        set_timeouts(listener);   // accept gives up too
        std::atomic<int> done{0};
        std::thread receiver([&] {
            const int in_fd = accept(listener, nullptr, nullptr);
            if (in_fd < 0) {
                rx->error = "accept failed";
            } else {
                set_timeouts(in_fd);
                SHA256_CTX h;
                SHA256_Init(&h);
                std::vector<uint8_t> buf(1 << 16);
                for (;;) {
                    const ssize_t n = recv(in_fd, buf.data(), buf.size(), 0);
                    if (n <= 0) {
                        if (n < 0) rx->error = std::string("recv: ") + strerror(errno);
                        break;
                    }
                    SHA256_Update(&h, buf.data(), static_cast<size_t>(n));
                    rx->bytes += static_cast<uint64_t>(n);
                }
                rx->digest.resize(SHA256_DIGEST_LENGTH);
                SHA256_Final(rx->digest.data(), &h);
                close(in_fd);
            }
            done++;
        });
        std::thread sender([&] {
            if (connect(out, reinterpret_cast<const sockaddr *>(&dst), dst_len) != 0) {
                tx->error = std::string("connect: ") + strerror(errno);
            } else {
                SHA256_CTX h;
                SHA256_Init(&h);
                std::vector<uint8_t> buf(1 << 17);
                uint32_t x = 0x9e3779b9u;
                while (tx->bytes < size) {
                    const size_t n = std::min<uint64_t>(buf.size(), size - tx->bytes);
                    for (size_t i = 0; i < n; i++) {
                        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                        buf[i] = static_cast<uint8_t>(x);
                    }
                    SHA256_Update(&h, buf.data(), n);
                    size_t off = 0;
                    while (off < n) {
                        const ssize_t w = send(out, buf.data() + off, n - off, MSG_NOSIGNAL);
                        if (w <= 0) {
                            tx->error = std::string("send: ") + strerror(errno);
                            break;
                        }
                        off += static_cast<size_t>(w);
                    }
                    if (!tx->error.empty()) break;
                    tx->bytes += n;
                }
                tx->digest.resize(SHA256_DIGEST_LENGTH);
                SHA256_Final(tx->digest.data(), &h);
            }
            shutdown(out, SHUT_WR);
            done++;
        });
        bridge(a, b, [&] { return done.load() == 2; });
        sender.join();
        receiver.join();
        close(out);
    }

    // Passes packets both ways until stop() or 30 s; checks that nothing read exceeds the MTU.
    template <class F>
    void bridge(tun_device_t *a, tun_device_t *b, F stop)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        uint8_t buf[65536];
        while (!stop() && std::chrono::steady_clock::now() < end) {
            pollfd p[2] = {{a->fd, POLLIN, 0}, {b->fd, POLLIN, 0}};
            if (!tun_read_pending(a) && !tun_read_pending(b) && poll(p, 2, 50) <= 0) continue;
            for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
                for (int i = 0; i < 64; i++) {
                    // As the daemons read: segments handed where they were cut.
                    const uint8_t *pkt = buf;
                    const ssize_t n = tun_read_ref(from, buf, sizeof buf, &pkt);
                    if (n <= 0) break;
                    EXPECT_LE(n, from->mtu);
                    (void)tun_write(to, pkt, static_cast<size_t>(n));
                }
            }
            EXPECT_EQ(0, tun_flush(a));
            EXPECT_EQ(0, tun_flush(b));
        }
    }
};

TEST_F(TunBridgeTest, KernelTcpAcrossOffloadedTunsArrivesIntact)
{
    const std::string nb = ns("b");
    for (const bool b_offload : {true, false}) {
        SCOPED_TRACE(b_offload ? "both with offloads" : "the far side plain");
        tun_device_t b{};
        b.fd = -1;
        ASSERT_TRUE(enter(nb));
        ASSERT_EQ(0, tun_open_offload(&b, dev("hpb").c_str(), b_offload));
        ASSERT_EQ(b_offload ? 1 : 0, b.offload);
        ASSERT_EQ(0, tun_set_addr(&b, "10.78.0.2", "10.78.0.1", 32));
        ASSERT_EQ(0, tun_set_mtu(&b, 1400));
        ASSERT_EQ(0, tun_set_up(&b));
        ASSERT_EQ(0, tun_set_addr6(&b, "fd78::2", 64));
        const int l4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int l6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(l4, 0);
        ASSERT_GE(l6, 0);
        const int one = 1;
        setsockopt(l6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // The first round's connections may still linger on these ports.
        setsockopt(l4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(l6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(5201);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(5202);
        ASSERT_EQ(0, bind(l4, reinterpret_cast<sockaddr *>(&a4), sizeof a4));
        ASSERT_EQ(0, bind(l6, reinterpret_cast<sockaddr *>(&a6), sizeof a6));
        ASSERT_EQ(0, listen(l4, 1));
        ASSERT_EQ(0, listen(l6, 1));
        const int u_in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in au{};
        au.sin_family = AF_INET;
        au.sin_port = htons(5300);
        ASSERT_EQ(0, bind(u_in, reinterpret_cast<sockaddr *>(&au), sizeof au));

        ASSERT_TRUE(enter(ns_));
        ASSERT_EQ(0, tun_open(&tun_, dev("hpa").c_str()));
        ASSERT_EQ(1, tun_.offload);
        ASSERT_EQ(0, tun_set_addr(&tun_, "10.78.0.1", "10.78.0.2", 32));
        ASSERT_EQ(0, tun_set_mtu(&tun_, 1400));
        ASSERT_EQ(0, tun_set_up(&tun_));
        ASSERT_EQ(0, tun_set_addr6(&tun_, "fd78::1", 64));

        sockaddr_storage d4{}, d6{};
        auto *p4 = reinterpret_cast<sockaddr_in *>(&d4);
        p4->sin_family = AF_INET;
        p4->sin_port = htons(5201);
        inet_pton(AF_INET, "10.78.0.2", &p4->sin_addr);
        auto *p6 = reinterpret_cast<sockaddr_in6 *>(&d6);
        p6->sin6_family = AF_INET6;
        p6->sin6_port = htons(5202);
        inet_pton(AF_INET6, "fd78::2", &p6->sin6_addr);
        // Wait until the IPv6 addresses on both ends are no longer tentative.
        for (int i = 0; i < 50 && (addrs(tun_.name).find("tentative") != std::string::npos ||
                                   sh_out(in(nb, "ip -o addr show dev " + std::string(b.name))).find("tentative") !=
                                       std::string::npos);
             i++)
            usleep(100000);

        struct {
            const char *name;
            int listener;
            const sockaddr_storage *dst;
            socklen_t len;
            uint64_t size;
        } runs[] = {{"IPv4", l4, &d4, sizeof(sockaddr_in), 24u << 20}, {"IPv6", l6, &d6, sizeof(sockaddr_in6), 8u << 20}};
        for (const auto &r : runs) {
            SCOPED_TRACE(r.name);
            Side tx, rx;
            transfer(r.listener, *r.dst, r.len, r.size, &tun_, &b, &tx, &rx);
            EXPECT_EQ("", tx.error);
            EXPECT_EQ("", rx.error);
            EXPECT_EQ(r.size, rx.bytes);
            EXPECT_EQ(tx.digest, rx.digest);
        }
        // UDP from the kernel comes with its checksum left to us; the far kernel checks it.
        {
            const int u_out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in du{};
            du.sin_family = AF_INET;
            du.sin_port = htons(5300);
            inet_pton(AF_INET, "10.78.0.2", &du.sin_addr);
            const size_t sizes[] = {1, 2, 99, 1000, 1372};
            for (const size_t n : sizes) {
                const std::vector<uint8_t> d(n, static_cast<uint8_t>(n));
                EXPECT_EQ(static_cast<ssize_t>(n), sendto(u_out, d.data(), n, 0, reinterpret_cast<sockaddr *>(&du), sizeof du));
            }
            std::vector<size_t> got;
            const auto t_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bridge(&tun_, &b, [&] {
                uint8_t d[2048];
                ssize_t n;
                while ((n = recv(u_in, d, sizeof d, 0)) > 0) got.push_back(static_cast<size_t>(n));
                return got.size() == std::size(sizes) || std::chrono::steady_clock::now() > t_end;
            });
            EXPECT_EQ(std::vector<size_t>(std::begin(sizes), std::end(sizes)), got);
            close(u_out);
        }
        close(u_in);
        tun_offload_counts_t ka{}, kb{};
        tun_offload_counts(&tun_, &ka);
        tun_offload_counts(&b, &kb);
        std::printf("a: cut %lu into %lu, merged %lu into %lu; b: cut %lu into %lu, merged %lu into %lu\n",
                    ka.cut_packets, ka.cut_segments, ka.merged_segments, ka.merged_writes, kb.cut_packets,
                    kb.cut_segments, kb.merged_segments, kb.merged_writes);
        // The sender's kernel handed large packets to us to cut...
        EXPECT_GT(ka.cut_packets, 0u);
        EXPECT_GT(ka.cut_segments, ka.cut_packets);
        EXPECT_EQ(0u, ka.refused);
        // ...and the receiver's kernel took runs of them merged again.
        if (b_offload) {
            EXPECT_GT(kb.merged_writes, 0u);
            EXPECT_GT(kb.merged_segments, kb.merged_writes);
        }
        close(l4);
        close(l6);
        tun_destroy(&tun_);
        tun_destroy(&b);
    }
}

}  // namespace
