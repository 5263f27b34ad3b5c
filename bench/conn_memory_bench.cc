// The heap an idle QUIC connection holds, on each side.
//
// The server engine runs in a forked child and the client engine in this process, so that each
// side's heap is measured on its own (mallinfo2: bytes in use in the arenas plus mmapped
// blocks). Both sides are UdpPeer drivers on loopback UDP. The client first opens one warm-up
// connection (the first one also pays for what an engine sets up once, e.g. the TLS session
// state and trust store), lets it go idle and both sides take their heap; then it opens M more,
// waits for every handshake, lets them go idle (the exchange after the handshake —
// HANDSHAKE_DONE, new connection IDs, tokens, acknowledgements — settles) and both sides take
// the growth of their heap since the warm-up, divided by M. The warm-up's own growth (since the
// engine was created) is printed too.
//
// The figure includes the test driver's own per-connection record (ConnState in its hash map),
// printed alongside so that it can be taken off. The datagrams the client sent and its heap
// growth over the last 500 ms idle are printed too: both should be near zero. Run by hand:
//   build/release/bench/conn_memory_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/test_certs.h"
#include "tests/support/udp_peer.h"

namespace {

using halyx::test::EventLoop;
using halyx::test::PeerOptions;
using halyx::test::UdpPeer;

uint64_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

// What the server child reports.
struct ServerReport {
    int ok = 0;
    uint16_t port = 0;
    uint64_t heap_growth = 0;   // bytes since its engine was created
    uint64_t conns = 0;         // connections it holds
    uint64_t handshakes = 0;
};

bool write_all(int fd, const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// The server side: reports its port, then (on each 'm' from the parent) its heap growth; ends
// when the parent closes the pipe.
[[noreturn]] void server_child(int to_parent, int from_parent, const std::string &cert, const std::string &key) {
    ServerReport rep;
    {
        UdpPeer server;
        PeerOptions o;
        o.type = FNR_ENGINE_SERVER;
        o.bind = "127.0.0.1:0";
        o.cert_file = cert;
        o.key_file = key;
        o.keylog_to_tap = false;
        if (server.start(o) != 0) {
            fprintf(stderr, "server: %s\n", server.error().c_str());
            (void)write_all(to_parent, &rep, sizeof(rep));
            _exit(1);
        }
        const uint64_t heap0 = heap_in_use();
        rep.ok = 1;
        rep.port = ntohs(reinterpret_cast<const sockaddr_in &>(server.local_addr()).sin_port);
        (void)write_all(to_parent, &rep, sizeof(rep));
        EventLoop loop;
        loop.add(&server);
        for (;;) {
            loop.run_until([&] { return readable(from_parent, 0); }, 1000);
            if (!readable(from_parent, 0)) continue;
            char c = 0;
            if (read(from_parent, &c, 1) != 1) break;
            rep.heap_growth = heap_in_use() - heap0;
            rep.conns = server.conns().size();
            rep.handshakes = server.counters().handshakes;
            if (!write_all(to_parent, &rep, sizeof(rep))) break;
        }
        loop.remove(&server);
        server.stop();
    }
    _exit(0);
}

void BM_IdleConnMemory(benchmark::State &state) {
    const uint64_t m = static_cast<uint64_t>(state.range(0));
    halyx::test::TestCerts certs;
    if (!certs.ok()) {
        state.SkipWithError(("certificates: " + certs.error()).c_str());
        return;
    }
    for (auto _ : state) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            server_child(up[1], down[0], certs.server_cert(), certs.server_key());
        }
        close(up[1]);
        close(down[0]);
        auto finish = [&] {
            close(down[1]);
            close(up[0]);
            int st = 0;
            waitpid(pid, &st, 0);
        };
        ServerReport srv;
        if (pid < 0 || !readable(up[0], 10000) || !read_all(up[0], &srv, sizeof(srv)) || !srv.ok) {
            if (pid > 0) finish();
            state.SkipWithError("server did not start");
            return;
        }

        UdpPeer client;
        PeerOptions o;
        o.type = FNR_ENGINE_CLIENT;
        o.bind = "127.0.0.1:0";
        o.keylog_to_tap = false;
        if (client.start(o) != 0) {
            finish();
            state.SkipWithError(("client: " + client.error()).c_str());
            return;
        }
        const uint64_t heap0 = heap_in_use();
        EventLoop loop;
        loop.add(&client);
        const std::string addr = "127.0.0.1:" + std::to_string(srv.port);
        // The client keeps answering while the server measures.
        auto server_report = [&](ServerReport *r) {
            return write_all(down[1], "m", 1) && loop.run_until([&] { return readable(up[0], 0); }, 10000) &&
                   read_all(up[0], r, sizeof(*r));
        };
        bool warm = client.connect(addr, "test", nullptr, "localhost", 0) != nullptr &&
                    loop.run_until([&] { return client.counters().handshakes >= 1; }, 10000);
        loop.run_for(300);
        const uint64_t client_first = heap_in_use() - heap0;
        ServerReport srv_first;
        warm = warm && server_report(&srv_first);
        const uint64_t heap1 = heap_in_use();
        for (uint64_t i = 0; i < m; ++i) {
            if (client.connect(addr, "test", nullptr, "localhost", 0) == nullptr) break;
            // Keep the handshakes flowing while the rest are opened.
            if (i % 32 == 31) loop.run_for(1);
        }
        bool all = warm && loop.run_until([&] { return client.counters().handshakes >= m + 1; }, 120000);
        // Idle: the exchange after the handshake settles.
        const uint64_t busy_heap = heap_in_use();
        const uint64_t busy_out = client.counters().dgrams_written;
        loop.run_for(500);
        const uint64_t client_growth = heap_in_use() - heap1;
        // An idle connection sends nothing and grows no heap over these 500 ms.
        const uint64_t idle_out = client.counters().dgrams_written - busy_out;
        const uint64_t idle_heap = heap_in_use() - busy_heap;
        const uint64_t client_conns = client.conns().size();
        const uint64_t client_hs = client.counters().handshakes;
        bool got = all && server_report(&srv);
        loop.remove(&client);
        client.stop();
        finish();
        if (!all || !got) {
            state.SkipWithError("not every handshake finished or the server did not report");
            return;
        }
        const double per_client = static_cast<double>(client_growth) / static_cast<double>(m);
        const double per_server =
            static_cast<double>(srv.heap_growth - srv_first.heap_growth) / static_cast<double>(m);
        const size_t driver = sizeof(std::pair<fnr_conn_t *const, halyx::test::ConnState>) + 2 * sizeof(void *);
        printf("idle connections=%llu+1 (client holds %llu, server %llu; handshakes %llu/%llu): heap bytes per "
               "connection client=%.0f server=%.0f (each includes about %zu bytes of the test driver's record); "
               "first connection with one-time setup client=%llu server=%llu\n",
               static_cast<unsigned long long>(m), static_cast<unsigned long long>(client_conns),
               static_cast<unsigned long long>(srv.conns), static_cast<unsigned long long>(client_hs),
               static_cast<unsigned long long>(srv.handshakes), per_client, per_server, driver,
               static_cast<unsigned long long>(client_first), static_cast<unsigned long long>(srv_first.heap_growth));
        printf("  while idle for 500 ms the client sent %llu datagrams and its heap grew by %llu bytes\n",
               static_cast<unsigned long long>(idle_out), static_cast<unsigned long long>(idle_heap));
        fflush(stdout);
        state.counters["client_B_per_conn"] = per_client;
        state.counters["server_B_per_conn"] = per_server;
    }
}
BENCHMARK(BM_IdleConnMemory)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
