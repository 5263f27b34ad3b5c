// UDP batch I/O on loopback, run by hand: build/release/bench/udp_batch_bench
//
// One iteration moves one batch of datagrams (32 x 1200 bytes, or 31 x 1200 and one of 800 as
// the engine's bursts end) from a sending socket to a receiving socket in this thread: the send
// calls and the receive calls that take every datagram back out. Reported per method:
// datagrams per second of CPU (items_per_second) and CPU microseconds per datagram
// (cpu_per_dgram, in seconds). The methods:
//   tunnel         udp_send_batch with segmentation offload, halyx_udp_recv with receive
//                  offload (the tunnel's hot path);
//   plain          one sendmsg and one recvmsg per datagram;
//   mmsg           one sendmmsg and recvmmsg of 32 (the QUIC test drivers' batch path without
//                  offload, and the tunnel's path on a socket that refuses segmentation);
//   mmsg_gso       one sendmmsg carrying the segmented runs and recvmmsg with receive offload
//                  (the QUIC test drivers' former offloaded path).
// Then, for each method, the ratio of the tunnel's datagrams per second to it, measured in the
// same run. The tunnel path must not be below 1 against mmsg and mmsg_gso.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tunnel/udp_batch.h"

namespace {

constexpr unsigned kBatch = 32;

struct Pair {
    int tx = -1, rx = -1;
    sockaddr_in to{};

    explicit Pair(bool gro)
    {
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 16 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(to);
        bind(rx, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        getsockname(rx, reinterpret_cast<sockaddr *>(&to), &len);
        if (gro) (void)halyx_udp_enable_gro(rx);
    }
    ~Pair()
    {
        close(tx);
        close(rx);
    }
};

struct Batch {
    std::vector<std::vector<uint8_t>> data;
    std::vector<iovec> iov;
    explicit Batch(bool short_last)
    {
        for (unsigned i = 0; i < kBatch; ++i) data.emplace_back(short_last && i == kBatch - 1 ? 800 : 1200, uint8_t(i));
        for (auto &d : data) iov.push_back({d.data(), d.size()});
    }
};

// ---- receive methods: each takes `want` datagrams out of the socket ----------------------------

void recv_tunnel(int fd, unsigned want, std::vector<uint8_t> &buf)
{
    unsigned got = 0;
    while (got < want) {
        uint32_t seg = 0;
        int n = halyx_udp_recv(fd, buf.data(), buf.size(), nullptr, nullptr, &seg);
        if (n < 0) continue;
        for (size_t off = 0, l; (l = halyx_udp_gro_segment_len(static_cast<size_t>(n), seg, off)) != 0; off += l) ++got;
    }
}

void recv_plain(int fd, unsigned want, std::vector<uint8_t> &buf)
{
    for (unsigned got = 0; got < want;) {
        iovec iov{buf.data(), 2048};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        if (recvmsg(fd, &h, MSG_DONTWAIT) >= 0) ++got;
    }
}

// recvmmsg into 32 buffers; with GRO each buffer may hold several datagrams.
void recv_mmsg(int fd, unsigned want, std::vector<uint8_t> &buf, bool gro)
{
    const size_t slot = gro ? 65536 : 2048;
    if (buf.size() < kBatch * slot) buf.resize(kBatch * slot);
    unsigned got = 0;
    while (got < want) {
        mmsghdr hdrs[kBatch] = {};
        iovec iov[kBatch];
        alignas(cmsghdr) uint8_t ctrl[kBatch][CMSG_SPACE(sizeof(int))];
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {buf.data() + i * slot, slot};
            hdrs[i].msg_hdr.msg_iov = &iov[i];
            hdrs[i].msg_hdr.msg_iovlen = 1;
            if (gro) {
                hdrs[i].msg_hdr.msg_control = ctrl[i];
                hdrs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
            }
        }
        int n = recvmmsg(fd, hdrs, kBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i) {
            size_t seg = hdrs[i].msg_len;
            for (cmsghdr *cm = gro ? CMSG_FIRSTHDR(&hdrs[i].msg_hdr) : nullptr; cm != nullptr;
                 cm = CMSG_NXTHDR(&hdrs[i].msg_hdr, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int v;
                    memcpy(&v, CMSG_DATA(cm), sizeof(v));
                    seg = static_cast<size_t>(v);
                }
            }
            got += static_cast<unsigned>((hdrs[i].msg_len + seg - 1) / seg);
        }
    }
}

// ---- send methods --------------------------------------------------------------------------

void send_plain(const Pair &p, const Batch &b)
{
    for (const iovec &v : b.iov) {
        msghdr h{};
        h.msg_name = const_cast<sockaddr_in *>(&p.to);
        h.msg_namelen = sizeof(p.to);
        h.msg_iov = const_cast<iovec *>(&v);
        h.msg_iovlen = 1;
        sendmsg(p.tx, &h, MSG_DONTWAIT);
    }
}

// The former driver path: segmented runs (equal sizes, a shorter one ends a run), all of them
// in one sendmmsg.
void send_mmsg_gso(const Pair &p, Batch &b)
{
    mmsghdr hdrs[kBatch] = {};
    alignas(cmsghdr) uint8_t ctrl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
    unsigned runs = 0;
    for (unsigned i = 0; i < kBatch;) {
        const size_t seg = b.iov[i].iov_len;
        unsigned k = 1;
        while (i + k < kBatch && b.iov[i + k].iov_len <= seg) {
            ++k;
            if (b.iov[i + k - 1].iov_len < seg) break;
        }
        msghdr &h = hdrs[runs].msg_hdr;
        h.msg_name = const_cast<sockaddr_in *>(&p.to);
        h.msg_namelen = sizeof(p.to);
        h.msg_iov = &b.iov[i];
        h.msg_iovlen = k;
        if (k > 1) {
            h.msg_control = ctrl[runs];
            h.msg_controllen = sizeof(ctrl[runs]);
            cmsghdr *cm = CMSG_FIRSTHDR(&h);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t s = static_cast<uint16_t>(seg);
            memcpy(CMSG_DATA(cm), &s, sizeof(s));
        }
        ++runs;
        i += k;
    }
    sendmmsg(p.tx, hdrs, runs, MSG_DONTWAIT);
}

enum Method { kTunnel, kPlain, kMmsg, kMmsgGso };

void BM_Move(benchmark::State &state)
{
    const auto method = static_cast<Method>(state.range(0));
    const bool short_last = state.range(1) != 0;
    const bool gro = method == kTunnel || method == kMmsgGso;
    Pair p(gro);
    Batch b(short_last);
    std::vector<uint8_t> buf(65536);
    int gso_failed = 0;
    for (auto _ : state) {
        switch (method) {
        case kTunnel:
            if (udp_send_batch(p.tx, b.iov.data(), kBatch, reinterpret_cast<sockaddr *>(&p.to), sizeof(p.to), 1,
                               &gso_failed, nullptr) != static_cast<int>(kBatch)) {
                state.SkipWithError("short batch");
            }
            recv_tunnel(p.rx, kBatch, buf);
            break;
        case kPlain:
            send_plain(p, b);
            recv_plain(p.rx, kBatch, buf);
            break;
        case kMmsg:
            (void)udp_send_mmsg(p.tx, b.iov.data(), kBatch, reinterpret_cast<sockaddr *>(&p.to), sizeof(p.to), nullptr);
            recv_mmsg(p.rx, kBatch, buf, false);
            break;
        case kMmsgGso:
            send_mmsg_gso(p, b);
            recv_mmsg(p.rx, kBatch, buf, true);
            break;
        }
    }
    if (gso_failed != 0) state.SkipWithError("segmentation refused on loopback");
    const double dgrams = static_cast<double>(state.iterations()) * kBatch;
    state.SetItemsProcessed(static_cast<int64_t>(dgrams));
    state.counters["cpu_per_dgram"] =
        benchmark::Counter(dgrams, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const char *kNames[] = {"tunnel", "plain", "mmsg", "mmsg_gso"};

void args(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"method", "short_last"});
    for (int shape : {0, 1}) {
        for (int m = kTunnel; m <= kMmsgGso; ++m) b->Args({m, shape});
    }
}
BENCHMARK(BM_Move)->Apply(args)->MinTime(0.5);

// Collects every run's datagrams per second for the ratio lines.
class Ratios : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
            auto cpu = r.counters.find("cpu_per_dgram");
            if (cpu != r.counters.end()) cpu_[r.benchmark_name()] = cpu->second.value;
        }
    }
    void print() const
    {
        for (int shape : {0, 1}) {
            const std::string suffix = "/short_last:" + std::to_string(shape) + "/min_time:0.500";
            auto tunnel = rate_.find("BM_Move/method:0" + suffix);
            if (tunnel == rate_.end()) continue;
            printf("\n%s batch (datagrams/s, CPU ns per datagram, tunnel's rate over the method's):\n",
                   shape ? "31 x 1200 + 800" : "32 x 1200");
            for (int m = kTunnel; m <= kMmsgGso; ++m) {
                const std::string name = "BM_Move/method:" + std::to_string(m) + suffix;
                auto peer = rate_.find(name);
                if (peer == rate_.end()) continue;
                printf("  %-9s %11.0f  %7.1f ns  %5.2f\n", kNames[m], peer->second, cpu_.at(name) * 1e9,
                       tunnel->second / peer->second);
            }
        }
    }

private:
    std::map<std::string, double> rate_, cpu_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    Ratios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print();
    benchmark::Shutdown();
    return 0;
}
