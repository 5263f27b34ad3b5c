// The embedded stack attached to a real TUN device inside a network namespace, answering the
// namespace kernel's ping over IPv4 and IPv6, with small and 4000-byte echoes (fragmented both
// ways: the kernel fragments the request, the stack reassembles it, answers, and fragments the
// reply, which the kernel reassembles). Needs root, `ip netns` and ping; skipped without root.
//
// The namespace is named with the test's pid, removed in TearDown and, when a run was killed, by
// the next run (its pid is gone). Traffic never leaves the namespace.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tcplane/stack/ip6.h"
#include "tests/support/mp_udp_peer.h"
#include "tests/tcplane/stack/stack_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;

constexpr const char *kPrefix = "vskt";
constexpr const char *kDev = "vsk0";

// Returns the command's exit code, or -1 if it did not exit normally, for example when a signal
// killed it, so callers treat only 0 as success. All output is discarded.
int sh(const std::string &cmd)
{
    const std::string quiet = cmd + " >/dev/null 2>&1";
    const int r = system(quiet.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Runs cmd and returns its standard output (and its exit status through *status).
std::string run(const std::string &cmd, int *status)
{
    std::string out;
    // stderr is folded into the pipe so that a failed expectation can print ping's own error text.
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        *status = -1;
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
    const int r = pclose(f);
    *status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    return out;
}

// Picks out leftovers by the pid in the name: "vskt4242" parses to 4242, and signal 0 tests
// whether that process exists without disturbing it. This process's own pid is skipped here; SetUp
// deletes that name itself before adding it.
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

class TunPing : public ::testing::Test {
protected:
    // Static because the netif callbacks are plain functions with no fixture pointer. The counters
    // are atomic since the loop thread bumps them while the test thread reads them, and they carry
    // over from one test to the next.
    static inline int tun_fd = -1;
    static inline std::atomic<unsigned> rx_frags{0}, tx_frags{0}, tx_packets{0};

    static bool is_fragment(const uint8_t *p, size_t n)
    {
        // The mask keeps the more-fragments bit and the 13-bit offset but drops don't-fragment. A
        // first fragment holds 0x2000 and one at byte 2960 holds 0x0172 (2960 / 8), so both count;
        // a whole packet with only 0x4000 set gives 0.
        if (n >= 20 && (p[0] >> 4) == 4) return (((p[6] << 8) | p[7]) & 0x3fff) != 0;
        // Sees a fragment header only when it directly follows the fixed 40-byte IPv6 header.
        return n >= 40 && (p[0] >> 4) == 6 && p[6] == IP6_NH_FRAGMENT;
    }

    // A TUN device takes one whole packet per write, so the buffer chain is flattened first, and a
    // short write counts as an error. This function does not free p.
    static int write_out(pktbuf *p)
    {
        const vesk_test::bytes b = vesk_test::flat(p);
        ++tx_packets;
        if (is_fragment(b.data(), b.size())) ++tx_frags;
        return write(tun_fd, b.data(), b.size()) == ssize_t(b.size()) ? 0 : VESK_ERR_NETIF;
    }
    static int out4(netif *, pktbuf *p, const vesk_addr_t *) { return write_out(p); }
    static int out6(netif *, pktbuf *p, const vesk_addr_t *) { return write_out(p); }
    static int init(netif *n)
    {
        n->name[0] = 'p';
        n->name[1] = 'r';
        n->output_ip4 = out4;
        n->output_ip6 = out6;
        // Same MTU as the kernel's side of the device, so both directions split a 4000-byte echo
        // into three fragments.
        n->mtu = 1500;
        return 0;
    }

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN)";
        ASSERT_EQ(0, sh("ip netns list")) << "`ip netns` is not available";
        ASSERT_EQ(0, sh("command -v ping")) << "ping is not installed (iputils-ping)";
        vesk_test::init_once();
        sweep_stale();
        ns_ = kPrefix + std::to_string(getpid());
        sh("ip netns del " + ns_);
        ASSERT_EQ(0, sh("ip netns add " + ns_));
        made_ = true;
        {
            // The TUN device belongs to the namespace the thread is in when /dev/net/tun is
            // opened, so the open must happen inside this scope. The descriptor keeps working
            // after the block ends.
            halyx::test::NetnsScope scope(ns_);
            ASSERT_TRUE(scope.ok());
            tun_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
            ASSERT_GE(tun_fd, 0) << strerror(errno);
            ifreq ifr{};
            // IFF_NO_PI drops the 4-byte prefix, so each read and write starts at the IP header,
            // as is_fragment expects.
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            strncpy(ifr.ifr_name, kDev, IFNAMSIZ - 1);
            ASSERT_EQ(0, ioctl(tun_fd, TUNSETIFF, &ifr)) << strerror(errno);
        }
        const std::string in = "ip netns exec " + ns_ + " ";
        ASSERT_EQ(0, sh(in + "ip link set lo up"));
        ASSERT_EQ(0, sh(in + "ip link set " + kDev + " mtu 1500 up"));
        ASSERT_EQ(0, sh(in + "ip addr add 10.99.0.1/24 dev " + kDev));
        // nodad makes the address usable at once; otherwise it stays tentative during duplicate
        // address detection and an early ping could fail.
        ASSERT_EQ(0, sh(in + "ip -6 addr add fd99::1/64 dev " + kDev + " nodad"));

        const vesk_addr_t ip = a4(10, 99, 0, 2), mask = a4(255, 255, 255, 0), gw = a4(0, 0, 0, 0);
        ASSERT_EQ(&nif_, netif_add(&nif_, &ip, &mask, &gw, nullptr, init, ip_input));
        netif_set_up(&nif_);
        netif_set_link_up(&nif_);
        netif_set_default(&nif_);
        const vesk_addr_t ip6 = a6({0xfd99}, {2});
        uint8_t slot = 0;
        ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&nif_, &ip6, &slot));
        netif_ip6_slot_set_state(&nif_, slot, VESK_IP6_PREFERRED);
        attached_ = true;

        stop_ = false;
        // Started last, once the interface is fully configured, because from here on the loop
        // thread drives the stack.
        loop_ = std::thread([this] { serve(); });
    }

    // Also runs after a skipped or failed SetUp, hence the flags and the joinable check. The loop
    // is joined first so that nothing else is using the stack or the descriptor during cleanup.
    void TearDown() override
    {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (attached_) {
            // Seventy ticks equal seventy seconds at the loop's pace, giving unfinished
            // reassemblies time to expire before the pools are checked for leaks.
            for (int i = 0; i < 70; ++i) ip_reass_timer_tick();
            netif_remove(&nif_);
            vesk_test::expect_pools_full();
        }
        if (tun_fd >= 0) close(tun_fd);
        tun_fd = -1;
        if (made_) sh("ip netns del " + ns_);
    }

    // The stack's loop: TUN packets in, reassembly timer once a second.
    void serve()
    {
        auto last_tick = std::chrono::steady_clock::now();
        uint8_t buf[65536];
        while (!stop_) {
            pollfd pfd{tun_fd, POLLIN, 0};
            // The 50 ms timeout keeps the loop noticing stop_ and the timer even when no packets
            // arrive.
            if (poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN)) {
                const ssize_t n = read(tun_fd, buf, sizeof buf);
                // The length is passed on as uint16_t, so 65535 is the largest size that survives
                // the cast.
                if (n > 0 && n <= 65535) {
                    if (is_fragment(buf, size_t(n))) ++rx_frags;
                    pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_NONE, uint16_t(n), PKTBUF_HEAP);
                    if (p != nullptr && pktbuf_copy_in(p, buf, uint16_t(n)) == VESK_OK) {
                        // Replies are written from inside this call, on this thread. Once handed
                        // over, p is not touched here again.
                        nif_.input(p, &nif_);
                    } else {
                        pktbuf_free(p);
                    }
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - last_tick >= std::chrono::seconds(1)) {
                last_tick = now;
                ip_reass_timer_tick();
            }
        }
    }

    // ping from the namespace's kernel; true when every echo was answered.
    void ping(const std::string &args, const std::string &target)
    {
        int status = 0;
        const std::string out =
            run("ip netns exec " + ns_ + " ping -n -c 3 -i 0.2 -W 3 -w 20 " + args + " " + target, &status);
        EXPECT_EQ(0, status) << out;
        // Requires all three replies, so a single lost echo fails the test.
        EXPECT_NE(std::string::npos, out.find("3 packets transmitted, 3 received")) << out;
    }

    std::string ns_;
    bool made_ = false;
    bool attached_ = false;
    netif nif_{};
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

TEST_F(TunPing, Ipv4SmallAndFragmented)
{
    ping("", "10.99.0.2");
    // Default echoes are far below the 1500-byte MTU, so none may arrive fragmented.
    EXPECT_EQ(0u, rx_frags.load());
    ping("-s 4000", "10.99.0.2");
    // 4000 data bytes plus the 8-byte ICMP header make 4008, carried as 1480 + 1480 + 1048.
    EXPECT_GE(rx_frags.load(), 9u); // three requests of three fragments each
    EXPECT_GE(tx_frags.load(), 9u);
}

TEST_F(TunPing, Ipv6SmallAndFragmented)
{
    // The counters are never reset, so this test measures growth from a baseline. Over IPv6, 4008
    // bytes travel as 1448 + 1448 + 1112, again three fragments per echo.
    const unsigned rx0 = rx_frags, tx0 = tx_frags;
    ping("-6", "fd99::2");
    ping("-6 -s 4000", "fd99::2");
    EXPECT_GE(rx_frags - rx0, 9u);
    EXPECT_GE(tx_frags - tx0, 9u);
}

} // namespace
