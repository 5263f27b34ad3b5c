// Bulk TCP through the embedded stack against the same transfer between two Linux namespaces, run
// by hand as root: build/release/bench/tcp_stack_bench
//
//   stack   the kernel of a namespace sends HALYX_TCP_BENCH_BYTES (default 1 GiB) over a TUN to
//           the embedded stack's wildcard listener, which consumes the bytes (the TUN read, one
//           copy into the stack, TCP input and ACKs written back to the TUN);
//   linux   the kernel of one namespace sends the same bytes over a veth pair to a socket in a
//           second namespace (kernel TCP at both ends).
// Each reports bytes per second of wall time and the CPU seconds per GiB of the receiving side's
// thread (the stack's loop, or the Linux reader), then the ratio stack / linux of throughput and
// of CPU per byte from the same run. The figures are what the TCP lane will pay before its
// relay is added. Namespaces are named with the pid and removed afterwards.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tcplane/stack/ip.h"
#include "tcplane/stack/netif.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/tcp.h"
#include "tcplane/stack/vesk_mem.h"

namespace {

uint64_t bench_bytes()
{
    const char *e = getenv("HALYX_TCP_BENCH_BYTES");
    return e != nullptr ? strtoull(e, nullptr, 10) : (1ull << 30);
}

int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

double thread_cpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Enters a named namespace for the calling thread; restores the old one on destruction.
struct InNs {
    int self = -1;
    explicit InNs(const std::string &name)
    {
        self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int t = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (t < 0 || setns(t, CLONE_NEWNET) != 0) abort();
        close(t);
    }
    ~InNs()
    {
        if (setns(self, CLONE_NEWNET) != 0) abort();
        close(self);
    }
};

// Sends `n` bytes to addr:port from the current namespace; returns when all are written.
void linux_send(const char *addr, uint16_t port, uint64_t n)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) abort();
    static char buf[1 << 16];
    for (uint64_t off = 0; off < n;) {
        const ssize_t k = send(fd, buf, size_t(std::min<uint64_t>(sizeof buf, n - off)), 0);
        if (k <= 0) abort();
        off += uint64_t(k);
    }
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    close(fd);
}

struct Result {
    double secs = 0, cpu = 0;
};
Result g_stack, g_linux;

int g_tun = -1;
std::atomic<uint64_t> g_rx{0};
std::atomic<bool> g_fin{false};

int out4(netif *, pktbuf *p, const vesk_addr_t *)
{
    uint8_t b[9500];
    const uint16_t n = pktbuf_copy_out(p, b, p->total_len, 0);
    (void)!write(g_tun, b, n);
    return 0;
}
int nif_init(netif *n)
{
    n->output_ip4 = out4;
    n->mtu = 1500;
    n->flags |= VESK_IF_ACCEPT_ANY;
    return 0;
}
int on_recv(void *, tcp_pcb *pcb, pktbuf *p, int)
{
    if (p == nullptr) {
        g_fin = true;
        tcp_close(pcb);
        return VESK_OK;
    }
    g_rx += p->total_len;
    tcp_rx_consumed(pcb, p->total_len);
    pktbuf_free(p);
    return VESK_OK;
}
int on_accept(void *, tcp_pcb *pcb, int)
{
    if (pcb != nullptr) tcp_set_recv_cb(pcb, on_recv);
    return VESK_OK;
}

void BM_StackReceives(benchmark::State &state)
{
    const uint64_t n = bench_bytes();
    const std::string ns = "vskb" + std::to_string(getpid());
    sh("ip netns del " + ns);
    if (sh("ip netns add " + ns) != 0) {
        state.SkipWithError("needs root and ip netns");
        return;
    }
    {
        InNs in(ns);
        g_tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, "vsb0", IFNAMSIZ - 1);
        if (g_tun < 0 || ioctl(g_tun, TUNSETIFF, &ifr) != 0) abort();
    }
    const std::string x = "ip netns exec " + ns + " ";
    sh(x + "ip link set lo up");
    sh(x + "ip link set vsb0 mtu 1500 up");
    sh(x + "ip addr add 10.97.0.1/24 dev vsb0");
    static netif nif;
    vesk_init();
    tcp_init();
    const vesk_addr_t ip = vesk_addr4(10, 97, 0, 2), mask = vesk_addr4(255, 255, 255, 0), gw = vesk_addr4(0, 0, 0, 0);
    netif_add(&nif, &ip, &mask, &gw, nullptr, nif_init, ip_input);
    netif_set_up(&nif);
    netif_set_link_up(&nif);
    netif_set_default(&nif);
    tcp_pcb *pcb = tcp_new_ip_type(VESK_ADDR_ANY);
    tcp_bind_interface(pcb, &nif);
    (void)tcp_bind(pcb, nullptr, 0);
    tcp_listen_pcb *l = tcp_listen(pcb, 1);
    tcp_set_accept_cb(l, on_accept);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        double cpu = 0;
        std::thread loop([&] {
            const double c0 = thread_cpu();
            auto last = std::chrono::steady_clock::now();
            static uint8_t buf[65536];
            while (!stop) {
                pollfd pfd{g_tun, POLLIN, 0};
                if (poll(&pfd, 1, 5) > 0) {
                    for (int k = 0; k < 64; ++k) {
                        const ssize_t r = read(g_tun, buf, sizeof buf);
                        if (r <= 0) break;
                        pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_NONE, uint16_t(r), PKTBUF_HEAP);
                        if (p != nullptr && pktbuf_copy_in(p, buf, uint16_t(r)) == VESK_OK) {
                            nif.input(p, &nif);
                        } else {
                            pktbuf_free(p);
                        }
                        pollfd again{g_tun, POLLIN, 0};
                        if (poll(&again, 1, 0) <= 0) break;
                    }
                }
                const auto now = std::chrono::steady_clock::now();
                if (now - last >= std::chrono::milliseconds(250)) {
                    last = now;
                    tcp_timer_tick();
                }
            }
            cpu = thread_cpu() - c0;
        });
        const auto t0 = std::chrono::steady_clock::now();
        {
            InNs in(ns);
            linux_send("10.97.0.2", 9000, n);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stop = true;
        loop.join();
        g_stack = {secs, cpu};
        state.SetIterationTime(secs);
    }
    state.counters["MB_per_s"] = double(n) / g_stack.secs / 1e6;
    state.counters["cpu_s_per_GiB"] = g_stack.cpu / (double(n) / double(1ull << 30));
    state.counters["bytes_ok"] = double(g_rx.load() == n);
    close(g_tun);
    sh("ip netns del " + ns);
}

void BM_LinuxToLinux(benchmark::State &state)
{
    const uint64_t n = bench_bytes();
    const std::string a = "vskA" + std::to_string(getpid()), b = "vskB" + std::to_string(getpid());
    sh("ip netns del " + a);
    sh("ip netns del " + b);
    if (sh("ip netns add " + a) != 0 || sh("ip netns add " + b) != 0) {
        state.SkipWithError("needs root and ip netns");
        return;
    }
    sh("ip netns exec " + a + " ip link add vba type veth peer name vbb netns " + b);
    sh("ip netns exec " + a + " ip link set lo up");
    sh("ip netns exec " + b + " ip link set lo up");
    sh("ip netns exec " + a + " ip link set vba mtu 1500 up");
    sh("ip netns exec " + b + " ip link set vbb mtu 1500 up");
    sh("ip netns exec " + a + " ip addr add 10.96.0.1/24 dev vba");
    sh("ip netns exec " + b + " ip addr add 10.96.0.2/24 dev vbb");
    for (auto _ : state) {
        int lfd = -1;
        {
            InNs in(b);
            lfd = socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(9000);
            inet_pton(AF_INET, "10.96.0.2", &sa.sin_addr);
            if (bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0) abort();
        }
        double cpu = 0;
        std::thread reader([&] {
            const int fd = accept(lfd, nullptr, nullptr);
            const double c0 = thread_cpu();
            static char buf[1 << 16];
            while (recv(fd, buf, sizeof buf, 0) > 0) {
            }
            cpu = thread_cpu() - c0;
            close(fd);
        });
        const auto t0 = std::chrono::steady_clock::now();
        {
            InNs in(a);
            linux_send("10.96.0.2", 9000, n);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        reader.join();
        close(lfd);
        g_linux = {secs, cpu};
        state.SetIterationTime(secs);
    }
    state.counters["MB_per_s"] = double(n) / g_linux.secs / 1e6;
    state.counters["cpu_s_per_GiB"] = g_linux.cpu / (double(n) / double(1ull << 30));
    if (g_stack.secs > 0 && g_linux.secs > 0) {
        state.counters["throughput_stack_vs_linux"] = g_linux.secs / g_stack.secs;
        state.counters["cpu_stack_vs_linux"] = g_linux.cpu > 0 ? g_stack.cpu / g_linux.cpu : 0;
    }
    sh("ip netns del " + a);
    sh("ip netns del " + b);
}

BENCHMARK(BM_StackReceives)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinuxToLinux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
