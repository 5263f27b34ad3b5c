// HTTP/3 datagram rate between two of our endpoints, run by hand:
//
//   build/release/bench/h3_datagram_bench
//
// Environment: HALYX_BENCH_SECONDS (sending time, default 5), HALYX_BENCH_CPUS ("a,b": the cores
// of the sender and the receiver, default the last two the process may use), HALYX_BENCH_RUNS
// (interleaved runs of each kind, default 1; with more the medians are printed as well),
// HALYX_BENCH_NETNS=1 (also run between two network namespaces over a veth pair; needs root),
// HALYX_BENCH_DROP=<percent> (with the namespaces: an iptables rule in the receiver's namespace
// drops that share of the datagrams towards it at random, so that losses are reported too),
// HALYX_BENCH_CC=bbr|cubic (the sender's congestion controller instead of the tunnel's default BBRv2),
// HALYX_BENCH_SINGLE_SENDS=1 (one send call per datagram instead of batches of 64),
// HALYX_BENCH_ACK_FREQUENCY=<n> (the receiver acknowledges every n-th ack-eliciting packet
// instead of every second, to show what the ACK traffic costs both sides).
//
// A client engine (the sender) opens one CONNECT-IP request (RFC 9484) to a server engine (the
// receiver) over real UDP sockets, waits for the 2xx answer and then, for a fixed time, sends
// 1200-byte payloads as HTTP/3 datagrams on that request stream as fast as the stack takes them.
// Each side runs on its own thread pinned to one core. Both use the tunnel's connection settings
// and its I/O: the engine's batch writes go out through udp_send_batch (segmentation offload),
// reads come in through udp_recv_mmsg with receive offload.
//
// Accounting. Every payload carries its index. The sender counts the datagrams the stack took
// (sent), the sends it refused for now (-610; the payload is offered again later) and the acked
// and lost notices per datagram id; the receiver marks each index that arrived. After the
// sending time both sides run on until every sent datagram has its verdict. Then every sent
// datagram must be delivered or reported lost: sent = delivered + lost - (delivered although
// reported lost). A datagram neither delivered nor reported lost, or acknowledged without being
// delivered, fails the run.
//
// The comparison: raw UDP on the same two cores and the same socket calls (segmented sends of
// 1200-byte datagrams, reads with receive offload), as fast as the sender can write, for the same
// time. h3/udp is the ratio of delivered datagrams per second.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_masque.h"
#include "quic/include/fnr_result.h"
#include "tests/support/test_certs.h"
#include "tunnel/conn_settings.h"
#include "tunnel/udp_batch.h"

namespace {

using halyx::test::TestCerts;

constexpr size_t kPayload = 1200;   // the HTTP/3 datagram payload after quarter stream ID and context
constexpr unsigned kSendBatch = 64; // datagrams handed to the stack per call
constexpr unsigned kRecvMsgs = 32;
constexpr size_t kRecvBuf = 65536;
constexpr uint16_t kPort = 4455;   // the receiver's port inside the namespaces (loopback: any free one)

uint64_t mono_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t thread_cpu_us()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int env_int(const char *name, int fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != 0 ? atoi(v) : fallback;
}

// The two cores: HALYX_BENCH_CPUS, else the last two this process may run on.
void pick_cpus(int *tx, int *rx)
{
    *tx = *rx = -1;
    if (const char *v = getenv("HALYX_BENCH_CPUS"); v != nullptr && sscanf(v, "%d,%d", tx, rx) == 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (!CPU_ISSET(c, &set)) continue;
        if (*rx < 0) {
            *rx = c;
        } else {
            *tx = c;
            return;
        }
    }
}

// Pins the calling thread to one core and names it (perf report --comm tells the sides apart).
void pin(int cpu, const char *name)
{
    (void)pthread_setname_np(pthread_self(), name);
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

int sh(const std::string &cmd)
{
    int r = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Two namespaces joined by a veth pair (10.98.0.1 receiver, 10.98.0.2 sender), removed at the end.
struct Netns {
    std::string rx, tx;
    bool ok = false;
    Netns()
    {
        const std::string id = std::to_string(getpid());
        rx = "hdgr" + id;
        tx = "hdgt" + id;
        ok = sh("ip netns add " + rx) == 0 && sh("ip netns add " + tx) == 0 &&
             sh("ip link add hdv" + id + " netns " + rx + " type veth peer name hdw" + id + " netns " + tx) == 0 &&
             sh("ip -n " + rx + " addr add 10.98.0.1/24 dev hdv" + id) == 0 &&
             sh("ip -n " + tx + " addr add 10.98.0.2/24 dev hdw" + id) == 0 &&
             sh("ip -n " + rx + " link set hdv" + id + " up") == 0 && sh("ip -n " + tx + " link set hdw" + id + " up") == 0;
    }
    // drop_percent > 0: the receiver's namespace drops that share of incoming UDP to `port`.
    bool drop(double drop_percent, uint16_t port)
    {
        char p[32];
        snprintf(p, sizeof(p), "%.4f", drop_percent / 100.0);
        return sh("ip netns exec " + rx + " iptables -A INPUT -p udp --dport " + std::to_string(port) +
                  " -m statistic --mode random --probability " + p + " -j DROP") == 0;
    }
    ~Netns()
    {
        sh("ip netns del " + rx);
        sh("ip netns del " + tx);
    }
};

// Enters a network namespace for the calling thread (empty name: stays).
bool enter_netns(const std::string &name)
{
    if (name.empty()) return true;
    const std::string path = "/var/run/netns/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int r = setns(fd, CLONE_NEWNET);
    close(fd);
    return r == 0;
}

int udp_open(const char *ip, uint16_t port, sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int big = 16 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    (void)halyx_udp_enable_gro(fd);
    *bound = a;
    return fd;
}

fnr_http_header_t field(const char *name, const char *value)
{
    fnr_http_header_t f{};
    f.name = name;
    f.name_len = strlen(name);
    f.value = value;
    f.value_len = strlen(value);
    return f;
}

struct Where {
    std::string rx_ns, tx_ns;        // empty: loopback in this namespace
    const char *rx_ip = "127.0.0.1";
    const char *tx_ip = "127.0.0.1";
    uint16_t rx_port = 0;            // 0: a free port
};

// ---- one engine on one socket, driven by its own thread -------------------------------------

struct Side {
    fnr_engine_t *engine = nullptr;
    int fd = -1;
    sockaddr_in local{};
    uint64_t timer_at = 0;
    bool blocked = false;          // the socket refused a write; continue when it is writable
    int gso_failed = 0;
    std::vector<uint8_t> rbufs;
    uint64_t recv_time = 0;
    uint64_t syscalls_out = 0, dgrams_out = 0, bytes_out = 0;

    ~Side()
    {
        if (engine != nullptr) fnr_engine_destroy(engine);
        if (fd >= 0) close(fd);
    }

    static void on_timer(uint64_t after, void *u)
    {
        static_cast<Side *>(u)->timer_at = mono_us() + after;
    }
    static ssize_t write_one(uint64_t, const uint8_t *b, size_t n, const sockaddr *to, uint32_t tl, void *u)
    {
        auto *s = static_cast<Side *>(u);
        ssize_t r = sendto(s->fd, b, n, MSG_DONTWAIT, to, tl);
        if (r < 0) {
            s->blocked = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
            return s->blocked ? -2 : -1;
        }
        ++s->syscalls_out;
        ++s->dgrams_out;
        s->bytes_out += static_cast<uint64_t>(r);
        return r;
    }
    static ssize_t write_one_plain(const uint8_t *b, size_t n, const sockaddr *to, uint32_t tl, void *u)
    {
        return write_one(0, b, n, to, tl, u);
    }
    static ssize_t write_many(uint64_t, const iovec *msgs, unsigned count, const sockaddr *to, uint32_t tl, void *u)
    {
        auto *s = static_cast<Side *>(u);
        udp_send_stats_t st{};
        int n = udp_send_batch(s->fd, msgs, count, to, tl, 1, &s->gso_failed, &st);
        s->syscalls_out += st.sends;
        s->dgrams_out += st.datagrams;
        s->bytes_out += st.bytes;
        if (n == -3) {
            s->blocked = true;
            return -2;
        }
        if (n < 0) return -1;
        if (static_cast<unsigned>(n) < count) s->blocked = true;
        return n;
    }

    bool create(fnr_engine_type_t type, const TestCerts *certs, const fnr_h3_callbacks_t &h3)
    {
        fnr_engine_config_t cfg{};
        if (fnr_engine_get_default_config(&cfg, type) != 0) return false;
        cfg.log_level = FNR_LOG_ERROR;
        cfg.batch_send_on = 1;
        std::string cert, key;
        fnr_engine_ssl_config_t ssl{};
        if (certs != nullptr) {
            cert = certs->server_cert();
            key = certs->server_key();
            ssl.cert_file = cert.data();
            ssl.private_key_file = key.data();
        }
        fnr_engine_callbacks_t ecb{};
        ecb.set_event_timer = &Side::on_timer;
        fnr_transport_callbacks_t tcb{};
        tcb.server_accept = [](fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; };
        tcb.write_socket = &Side::write_one_plain;
        tcb.write_socket_ex = &Side::write_one;
        tcb.write_mmsg_ex = &Side::write_many;
        tcb.conn_send_packet_before_accept = &Side::write_one_plain;
        engine = fnr_engine_create(type, &cfg, &ssl, &ecb, &tcb, this);
        if (engine == nullptr || fnr_h3_ctx_init(engine, &h3) != 0) return false;
        const fnr_h3_conn_settings_t local = {32768, 0, 16384, 16384, 64, 1, 1};
        fnr_h3_engine_set_local_settings(engine, &local);
        return true;
    }

    // Reads what waits (bounded rounds), hands it to the engine, runs the engine when anything came
    // or its timer is due, and continues a blocked send once the socket is writable again.
    void service(int wait_ms, fnr_conn_t *conn)
    {
        if (wait_ms != 0) {
            const uint64_t now = mono_us();
            int ms = wait_ms;
            if (timer_at != 0) ms = timer_at <= now ? 0 : std::min<int>(ms, static_cast<int>((timer_at - now + 999) / 1000));
            pollfd p{fd, static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0};
            (void)poll(&p, 1, ms);
        }
        if (rbufs.empty()) rbufs.assign(kRecvMsgs * kRecvBuf, 0);
        bool any = false;
        for (int round = 0; round < 8; ++round) {
            recv_time = fnr_clock_now();
            int n = udp_recv_mmsg(
                fd, rbufs.data(), kRecvBuf, kRecvMsgs, 1,
                [](void *ctx, const uint8_t *data, size_t len, const sockaddr *from, socklen_t fl) {
                    auto *s = static_cast<Side *>(ctx);
                    (void)fnr_engine_packet_process(s->engine, data, len, reinterpret_cast<sockaddr *>(&s->local),
                                                    sizeof(s->local), from, fl, s->recv_time, s);
                },
                this, nullptr);
            if (n <= 0) break;
            any = true;
            if (static_cast<unsigned>(n) < kRecvMsgs) break;
        }
        if (blocked && conn != nullptr) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 0) == 1) {
                blocked = false;
                fnr_conn_continue_send_by_conn(conn);
            }
        }
        if (any || (timer_at != 0 && mono_us() >= timer_at)) {
            timer_at = 0;
            fnr_engine_main_logic(engine);
        }
    }
};

// ---- the receiver: a server engine answering CONNECT-IP and counting datagrams ---------------

struct Receiver {
    Side side;
    fnr_conn_t *conn = nullptr;
    fnr_h3_conn_t *h3c = nullptr;
    uint64_t stream_id = UINT64_MAX;
    std::vector<uint8_t> seen;     // per datagram index: times delivered
    uint64_t delivered = 0, duplicates = 0, bad = 0, beyond = 0;
    uint64_t dropped_no_stream = 0;

    static int on_conn(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *u)
    {
        auto *r = static_cast<Receiver *>(u);
        fnr_h3_conn_set_user_data(h3c, r);
        fnr_h3_ext_datagram_set_user_data(h3c, r);
        r->h3c = h3c;
        r->conn = fnr_h3_conn_get_transport_conn(h3c);
        return 0;
    }
    static int on_request(fnr_h3_request_t *h3r, void *)
    {
        fnr_h3_request_set_user_data(h3r, fnr_h3_request_get_conn_user_data(h3r));
        return 0;
    }
    static int on_read(fnr_h3_request_t *h3r, uint32_t flags, void *u)
    {
        auto *r = static_cast<Receiver *>(u);
        if (flags & FNR_H3_READ_HEADER) {
            uint8_t fin = 0;
            fnr_http_headers_t *h = fnr_h3_request_recv_headers(h3r, &fin);
            bool connect_ip = false;
            for (size_t i = 0; h != nullptr && i < h->count; ++i) {
                const fnr_http_header_t &f = h->headers[i];
                connect_ip |= std::string(static_cast<const char *>(f.name), f.name_len) == ":protocol" &&
                              std::string(static_cast<const char *>(f.value), f.value_len) == "connect-ip";
            }
            const char *status = connect_ip ? "200" : "400";
            fnr_http_header_t out[2] = {field(":status", status), field("capsule-protocol", "?1")};
            fnr_http_headers_t list{out, 2, 2, 0};
            if (fnr_h3_request_send_headers(h3r, &list, connect_ip ? 0 : 1) < 0) return -1;
            if (connect_ip) r->stream_id = fnr_h3_request_get_stream_id(h3r);
        }
        if (flags & FNR_H3_READ_BODY) {
            uint8_t buf[4096], fin = 0;
            while (fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin) > 0) {
            }
        }
        return 0;
    }
    static void on_dgram(fnr_h3_conn_t *, const void *data, size_t len, void *u, uint64_t)
    {
        auto *r = static_cast<Receiver *>(u);
        uint64_t qsid = 0, ctx = 0;
        const uint8_t *p = nullptr;
        size_t plen = 0;
        if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &p, &plen) != 0 ||
            qsid * 4 != r->stream_id || ctx != 0 || plen != kPayload) {
            ++r->bad;
            return;
        }
        uint64_t idx = 0;
        memcpy(&idx, p, sizeof(idx));
        if (idx >= r->seen.size()) {
            ++r->beyond;
            return;
        }
        if (r->seen[idx]++ != 0) {
            ++r->duplicates;
            return;
        }
        ++r->delivered;
    }

    bool start(const TestCerts &certs, const char *ip, uint16_t port, size_t max_index)
    {
        seen.assign(max_index, 0);
        side.fd = udp_open(ip, port, &side.local);
        if (side.fd < 0) return false;
        fnr_h3_callbacks_t h3{};
        h3.h3c_cbs.h3_conn_create_notify = &Receiver::on_conn;
        h3.h3r_cbs.h3_request_create_notify = &Receiver::on_request;
        h3.h3r_cbs.h3_request_read_notify = &Receiver::on_read;
        h3.h3_ext_dgram_cbs.dgram_read_notify = &Receiver::on_dgram;
        if (!side.create(FNR_ENGINE_SERVER, &certs, h3)) return false;
        conn_settings_input_t in{};
        in.is_server = 1;
        in.defer_send = 1;
        fnr_conn_settings_t cs{};
        conn_settings_build(&in, &cs);
        cs.ack_frequency = static_cast<uint32_t>(std::max(0, env_int("HALYX_BENCH_ACK_FREQUENCY", 0)));
        fnr_server_set_conn_settings(side.engine, &cs);
        return true;
    }
};

// ---- the sender: a client engine on one CONNECT-IP request ------------------------------------

struct Sender {
    Side side;
    fnr_h3_conn_t *h3c = nullptr;
    fnr_h3_request_t *request = nullptr;
    const fnr_cid_t *cid = nullptr;
    int status = 0;
    bool settings = false;
    bool writable = true;
    uint64_t next_index = 0;
    uint64_t sent = 0, refused = 0, send_errors = 0, acked = 0, lost = 0, late_verdicts = 0;
    std::vector<uint64_t> index_of_id;   // datagram id -> payload index
    std::vector<uint8_t> acked_v, lost_v;   // per payload index
    int last_error = 0;

    static int on_conn(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *u)
    {
        auto *s = static_cast<Sender *>(u);
        s->h3c = h3c;
        fnr_h3_ext_datagram_set_user_data(h3c, s);
        return 0;
    }
    static void on_settings(fnr_h3_conn_t *, const fnr_h3_conn_settings_t *, void *u)
    {
        static_cast<Sender *>(u)->settings = true;
    }
    static int on_read(fnr_h3_request_t *h3r, uint32_t flags, void *u)
    {
        auto *s = static_cast<Sender *>(u);
        if (flags & (FNR_H3_READ_HEADER)) {
            uint8_t fin = 0;
            fnr_http_headers_t *h = fnr_h3_request_recv_headers(h3r, &fin);
            for (size_t i = 0; h != nullptr && i < h->count; ++i) {
                const fnr_http_header_t &f = h->headers[i];
                if (std::string(static_cast<const char *>(f.name), f.name_len) == ":status") {
                    s->status = atoi(std::string(static_cast<const char *>(f.value), f.value_len).c_str());
                }
            }
        }
        if (flags & FNR_H3_READ_BODY) {
            uint8_t buf[4096], fin = 0;
            while (fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin) > 0) {
            }
        }
        return 0;
    }
    static void on_writable(fnr_h3_conn_t *, void *u) { static_cast<Sender *>(u)->writable = true; }
    uint64_t *verdict_index(uint64_t id)
    {
        return id < index_of_id.size() && index_of_id[id] != UINT64_MAX ? &index_of_id[id] : nullptr;
    }
    static void on_acked(fnr_h3_conn_t *, uint64_t id, void *u)
    {
        auto *s = static_cast<Sender *>(u);
        uint64_t *idx = s->verdict_index(id);
        if (idx == nullptr) return;
        ++s->acked;
        ++s->acked_v[*idx];
    }
    static int on_lost(fnr_h3_conn_t *, uint64_t id, void *u)
    {
        auto *s = static_cast<Sender *>(u);
        uint64_t *idx = s->verdict_index(id);
        if (idx == nullptr) return 0;
        ++s->lost;
        ++s->lost_v[*idx];
        return 0;
    }

    bool start(const sockaddr_in &server, const char *ip, size_t max_index)
    {
        acked_v.assign(max_index, 0);
        lost_v.assign(max_index, 0);
        side.fd = udp_open(ip, 0, &side.local);
        if (side.fd < 0) return false;
        fnr_h3_callbacks_t h3{};
        h3.h3c_cbs.h3_conn_create_notify = &Sender::on_conn;
        h3.h3r_cbs.h3_request_read_notify = &Sender::on_read;
        h3.h3_ext_dgram_cbs.dgram_write_notify = &Sender::on_writable;
        h3.h3_ext_dgram_cbs.dgram_acked_notify = &Sender::on_acked;
        h3.h3_ext_dgram_cbs.dgram_lost_notify = &Sender::on_lost;
        h3.h3_peer_cbs.h3_conn_settings_notify = &Sender::on_settings;
        if (!side.create(FNR_ENGINE_CLIENT, nullptr, h3)) return false;
        conn_settings_input_t in{};
        in.defer_send = 1;
        if (const char *cc = getenv("HALYX_BENCH_CC"); cc != nullptr) {
            in.cc = strcmp(cc, "bbr") == 0 ? HALYX_CC_BBR : strcmp(cc, "cubic") == 0 ? HALYX_CC_CUBIC : HALYX_CC_BBR2;
        }
        fnr_conn_settings_t cs{};
        conn_settings_build(&in, &cs);
        fnr_conn_ssl_config_t tls{};
        tls.cert_verify_flag = 2;
        cid = fnr_h3_connect(side.engine, &cs, nullptr, 0, "test.halyx", 0, &tls,
                             reinterpret_cast<const sockaddr *>(&server), sizeof(server), this);
        if (cid == nullptr) return false;
        fnr_engine_main_logic(side.engine);
        return true;
    }

    bool open_request()
    {
        request = fnr_h3_request_create(side.engine, cid, nullptr, this);
        if (request == nullptr) return false;
        fnr_http_header_t h[] = {field(":method", "CONNECT"),
                                 field(":protocol", "connect-ip"),
                                 field(":scheme", "https"),
                                 field(":authority", "test.halyx:443"),
                                 field(":path", "/.well-known/masque/ip/*/*/"),
                                 field("capsule-protocol", "?1")};
        fnr_http_headers_t list{h, 6, 6, 0};
        return fnr_h3_request_send_headers(request, &list, 0) > 0;
    }
};

// The framed datagrams of one send call: quarter stream ID, context 0, then the payload whose
// first 8 bytes hold the index.
struct Frames {
    std::vector<uint8_t> bytes;
    std::vector<iovec> iov;
    size_t len = 0;
    size_t index_at = 0;
    bool build(uint64_t stream_id)
    {
        std::vector<uint8_t> payload(kPayload, 0x5a);
        uint8_t one[kPayload + 16];
        if (fnr_masque_frame_datagram(one, sizeof(one), &len, stream_id, payload.data(), payload.size()) != 0) {
            return false;
        }
        index_at = len - kPayload;
        bytes.resize(len * kSendBatch);
        iov.resize(kSendBatch);
        for (unsigned i = 0; i < kSendBatch; ++i) {
            memcpy(&bytes[i * len], one, len);
            iov[i] = {&bytes[i * len], len};
        }
        return true;
    }
    void stamp(unsigned slot, uint64_t index) { memcpy(&bytes[slot * len + index_at], &index, sizeof(index)); }
};

struct Result {
    bool ok = false;
    std::string error;
    double seconds = 0;
    uint64_t sent = 0, refused = 0, delivered = 0, lost = 0, acked = 0;
    uint64_t spurious = 0;        // delivered although reported lost
    uint64_t unaccounted = 0;     // neither delivered nor reported lost
    uint64_t acked_undelivered = 0;
    uint64_t pending = 0;         // without any verdict when the run ended
    uint64_t duplicates = 0, bad = 0, dropped_no_stream = 0;
    double delivered_pps = 0;
    double tx_cpu = 0, rx_cpu = 0;   // share of one core over the sending time
    double tx_syscalls_per_dgram = 0;
    uint64_t tx_gso_failed = 0;
    uint64_t rx_packets_out = 0, rx_send_calls = 0, rx_bytes_out = 0;   // the receiver's packets (ACKs)
};

Result h3_run(const TestCerts &certs, const Where &w, int tx_cpu, int rx_cpu, int seconds)
{
    // Room for every index the sender could reach (well above 1.5 M datagrams a second).
    const size_t max_index = static_cast<size_t>(seconds) * 1500000u + 1000000u;
    Result res;
    auto rx = std::make_unique<Receiver>();
    auto tx = std::make_unique<Sender>();
    std::atomic<int> rx_state{0};        // 1 ready, -1 failed
    std::atomic<bool> sending_done{false}, stop{false};
    // The receiver's CPU time over the sending time: marked when the sender starts and ends.
    std::atomic<bool> sending{false};
    std::atomic<uint64_t> rx_cpu_us{0};

    std::thread rxt([&] {
        pin(rx_cpu, "h3-rx");
        if (!enter_netns(w.rx_ns) || !rx->start(certs, w.rx_ip, w.rx_port, max_index)) {
            rx_state = -1;
            return;
        }
        rx_state = 1;
        uint64_t cpu0 = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            rx->side.service(5, rx->conn);
            if (cpu0 == 0 && sending.load(std::memory_order_relaxed)) cpu0 = thread_cpu_us();
            if (cpu0 != 0 && rx_cpu_us.load() == 0 && sending_done.load(std::memory_order_relaxed)) {
                rx_cpu_us = thread_cpu_us() - cpu0 + 1;
            }
        }
        rx->dropped_no_stream = fnr_h3_ext_datagram_get_dropped(rx->h3c);
        res.rx_packets_out = rx->side.dgrams_out;
        res.rx_send_calls = rx->side.syscalls_out;
        res.rx_bytes_out = rx->side.bytes_out;
    });
    while (rx_state.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (rx_state.load() < 0) {
        rxt.join();
        res.error = "receiver set-up failed";
        return res;
    }

    uint64_t t_start = 0, t_end = 0, tx_cpu_used = 0;
    std::thread txt([&] {
        pin(tx_cpu, "h3-tx");
        Sender &s = *tx;
        sockaddr_in srv{};
        srv.sin_family = AF_INET;
        srv.sin_port = rx->side.local.sin_port;
        inet_pton(AF_INET, w.rx_ip, &srv.sin_addr);
        if (!enter_netns(w.tx_ns) || !s.start(srv, w.tx_ip, max_index)) {
            res.error = "sender set-up failed";
            return;
        }
        const uint64_t give_up = mono_us() + 10000000;
        while (!s.settings && mono_us() < give_up) s.side.service(5, nullptr);
        if (!s.settings || !s.open_request()) {
            res.error = "no HTTP/3 connection";
            return;
        }
        while (s.status == 0 && mono_us() < give_up) s.side.service(5, nullptr);
        if (s.status < 200 || s.status > 299) {
            res.error = "CONNECT-IP refused, status " + std::to_string(s.status);
            return;
        }
        fnr_conn_t *conn = fnr_h3_conn_get_transport_conn(s.h3c);
        Frames f;
        if (!f.build(fnr_h3_request_get_stream_id(s.request)) ||
            fnr_h3_ext_datagram_get_mss(s.h3c) < f.len) {
            res.error = "datagram does not fit";
            return;
        }
        uint64_t ids[kSendBatch];
        const bool single = env_int("HALYX_BENCH_SINGLE_SENDS", 0) != 0;
        sending = true;
        t_start = mono_us();
        const uint64_t cpu0 = thread_cpu_us();
        const uint64_t sys0 = s.side.syscalls_out, dg0 = s.side.dgrams_out;
        const uint64_t end = t_start + static_cast<uint64_t>(seconds) * 1000000u;
        uint64_t now = t_start;
        uint64_t refused_at = 0;
        while (now < end && s.next_index + kSendBatch < max_index) {
            if (s.writable) {
                for (unsigned i = 0; i < kSendBatch; ++i) f.stamp(i, s.next_index + i);
                size_t n = 0, bytes = 0;
                int rc = 0;
                if (single) {
                    // One call per datagram, as the tunnel sends the packets it reads.
                    while (n < kSendBatch &&
                           (rc = fnr_h3_ext_datagram_send(s.h3c, f.iov[n].iov_base, f.iov[n].iov_len, &ids[n], 0)) == 0) {
                        ++n;
                    }
                } else {
                    rc = fnr_h3_ext_datagram_send_multiple(s.h3c, f.iov.data(), ids, kSendBatch, &n, &bytes, 0);
                }
                for (size_t i = 0; i < n; ++i) {
                    if (ids[i] >= s.index_of_id.size()) s.index_of_id.resize(ids[i] + kSendBatch * 1024, UINT64_MAX);
                    s.index_of_id[ids[i]] = s.next_index + i;
                }
                s.next_index += n;
                s.sent += n;
                if (rc == FNR_EAGAIN) {
                    ++s.refused;
                    s.writable = false;
                    refused_at = now;
                } else if (rc != 0) {
                    ++s.send_errors;
                    s.last_error = rc;
                    s.writable = false;
                }
            }
            // Let ACKs in between batches; wait only when the stack refused more.
            s.side.service(s.writable ? 0 : 1, conn);
            // The write notice comes once the queue has room again; offer again after 10 ms anyway.
            if (!s.writable && s.last_error == 0 && now > refused_at + 10000) s.writable = true;
            now = mono_us();
        }
        t_end = now;
        tx_cpu_used = thread_cpu_us() - cpu0;
        const uint64_t dgs = s.side.dgrams_out - dg0;
        res.tx_syscalls_per_dgram = dgs != 0 ? static_cast<double>(s.side.syscalls_out - sys0) / static_cast<double>(dgs) : 0;
        res.tx_gso_failed = static_cast<uint64_t>(s.side.gso_failed);
        sending_done = true;
        // Every sent datagram gets its verdict within a few RTOs.
        const uint64_t drain = mono_us() + 5000000;
        while (s.acked + s.lost < s.sent && mono_us() < drain) s.side.service(2, conn);
        // Let the last deliveries land before the receiver stops.
        const uint64_t tail = mono_us() + 200000;
        while (mono_us() < tail) s.side.service(2, conn);
    });
    txt.join();
    sending_done = true;
    const uint64_t wait_cpu = mono_us() + 1000000;
    while (rx_cpu_us.load() == 0 && sending.load() && mono_us() < wait_cpu) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    rxt.join();
    if (!res.error.empty()) return res;

    const Sender &s = *tx;
    const Receiver &r = *rx;
    res.seconds = static_cast<double>(t_end - t_start) / 1e6;
    res.sent = s.sent;
    res.refused = s.refused;
    res.lost = s.lost;
    res.acked = s.acked;
    res.duplicates = r.duplicates;
    res.dropped_no_stream = r.dropped_no_stream;
    res.bad = r.bad + r.beyond;
    for (uint64_t i = 0; i < s.next_index; ++i) {
        const bool d = r.seen[i] != 0, l = s.lost_v[i] != 0, a = s.acked_v[i] != 0;
        res.delivered += d ? 1 : 0;
        res.spurious += d && l ? 1 : 0;
        res.unaccounted += !d && !l ? 1 : 0;
        res.acked_undelivered += a && !d ? 1 : 0;
        res.pending += !a && !l ? 1 : 0;
    }
    // Delivered over the sending time (the few in flight at its end arrive just after it).
    res.delivered_pps = res.seconds > 0 ? static_cast<double>(res.delivered) / res.seconds : 0;
    res.tx_cpu = res.seconds > 0 ? static_cast<double>(tx_cpu_used) / 1e6 / res.seconds : 0;
    res.rx_cpu = res.seconds > 0 ? static_cast<double>(rx_cpu_us.load()) / 1e6 / res.seconds : 0;
    res.ok = s.send_errors == 0 && res.unaccounted == 0 && res.acked_undelivered == 0 && res.bad == 0 &&
             res.delivered + res.lost - res.spurious == res.sent;
    if (!res.ok) {
        res.error = "accounting: send errors " + std::to_string(s.send_errors) + " (last " +
                    std::to_string(s.last_error) + "), unaccounted " + std::to_string(res.unaccounted) +
                    ", acked but not delivered " + std::to_string(res.acked_undelivered) + ", malformed " +
                    std::to_string(res.bad);
    }
    return res;
}

// ---- raw UDP on the same cores ---------------------------------------------------------------

struct UdpResult {
    double seconds = 0;
    double delivered_pps = 0;
    uint64_t sent = 0, delivered = 0;
    double tx_cpu = 0, rx_cpu = 0;
};

UdpResult udp_run(const Where &w, int tx_cpu, int rx_cpu, int seconds)
{
    UdpResult res;
    std::atomic<int> rx_state{0};
    std::atomic<bool> stop{false};
    sockaddr_in rx_addr{};
    uint64_t got = 0, rx_cpu_used = 0;
    std::thread rxt([&] {
        pin(rx_cpu, "udp-rx");
        int fd = enter_netns(w.rx_ns) ? udp_open(w.rx_ip, w.rx_port != 0 ? w.rx_port + 1 : 0, &rx_addr) : -1;
        if (fd < 0) {
            rx_state = -1;
            return;
        }
        std::vector<uint8_t> bufs(kRecvMsgs * kRecvBuf);
        rx_state = 1;
        const uint64_t cpu0 = thread_cpu_us();
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0) continue;
            while (udp_recv_mmsg(
                       fd, bufs.data(), kRecvBuf, kRecvMsgs, 1,
                       [](void *ctx, const uint8_t *, size_t len, const sockaddr *, socklen_t) {
                           if (len == kPayload) ++*static_cast<uint64_t *>(ctx);
                       },
                       &got, nullptr) > 0) {
            }
        }
        rx_cpu_used = thread_cpu_us() - cpu0;
        close(fd);
    });
    while (rx_state.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (rx_state.load() < 0) {
        rxt.join();
        return res;
    }
    uint64_t t0 = 0, t1 = 0, tx_cpu_used = 0;
    std::thread txt([&] {
        pin(tx_cpu, "udp-tx");
        sockaddr_in local{};
        int fd = enter_netns(w.tx_ns) ? udp_open(w.tx_ip, 0, &local) : -1;
        if (fd < 0) return;
        std::vector<uint8_t> data(kPayload * kSendBatch, 0x5a);
        std::vector<iovec> iov(kSendBatch);
        for (unsigned i = 0; i < kSendBatch; ++i) iov[i] = {&data[i * kPayload], kPayload};
        int gso_failed = 0;
        t0 = mono_us();
        const uint64_t cpu0 = thread_cpu_us();
        const uint64_t end = t0 + static_cast<uint64_t>(seconds) * 1000000u;
        uint64_t now = t0;
        while (now < end) {
            int n = udp_send_batch(fd, iov.data(), kSendBatch, reinterpret_cast<sockaddr *>(&rx_addr), sizeof(rx_addr),
                                   1, &gso_failed, nullptr);
            if (n > 0) {
                res.sent += static_cast<uint64_t>(n);
            } else {
                pollfd p{fd, POLLOUT, 0};
                (void)poll(&p, 1, 1);
            }
            now = mono_us();
        }
        t1 = now;
        tx_cpu_used = thread_cpu_us() - cpu0;
        close(fd);
    });
    txt.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    rxt.join();
    const double secs = static_cast<double>(t1 - t0) / 1e6;
    res.seconds = secs;
    res.delivered = got;
    res.delivered_pps = secs > 0 ? static_cast<double>(got) / secs : 0;
    res.tx_cpu = secs > 0 ? static_cast<double>(tx_cpu_used) / 1e6 / secs : 0;
    // The receiver's clock ran 200 ms longer, mostly idle.
    res.rx_cpu = secs > 0 ? static_cast<double>(rx_cpu_used) / 1e6 / secs : 0;
    return res;
}

void report(benchmark::State &state, const char *where, const Result &h3, const UdpResult &udp, int tx_cpu,
            int rx_cpu)
{
    printf("\n%s (cores %d -> %d), %.2f s of sending, %zu-byte payloads\n", where, tx_cpu, rx_cpu, h3.seconds,
           kPayload);
    // CPU microseconds per delivered datagram on each side: steadier than the rates on a busy machine.
    auto per_dgram = [](double cpu_share, double pps) { return pps > 0 ? cpu_share * 1e6 / pps : 0; };
    printf("  h3 datagrams: %.0f delivered/s   sender CPU %.0f %% (%.2f us/datagram), receiver CPU %.0f %% (%.2f "
           "us/datagram), %.3f send calls per datagram\n",
           h3.delivered_pps, h3.tx_cpu * 100, per_dgram(h3.tx_cpu, h3.delivered_pps), h3.rx_cpu * 100,
           per_dgram(h3.rx_cpu, h3.delivered_pps), h3.tx_syscalls_per_dgram);
    printf("  sent %lu = delivered %lu + lost %lu - delivered though reported lost %lu   (%s)\n",
           static_cast<unsigned long>(h3.sent), static_cast<unsigned long>(h3.delivered),
           static_cast<unsigned long>(h3.lost), static_cast<unsigned long>(h3.spurious),
           h3.delivered + h3.lost - h3.spurious == h3.sent ? "holds" : "DOES NOT HOLD");
    printf("  acked %lu, no verdict at the end %lu, refused sends (offered again) %lu, duplicates %lu, "
           "dropped for no request stream %lu\n",
           static_cast<unsigned long>(h3.acked), static_cast<unsigned long>(h3.pending),
           static_cast<unsigned long>(h3.refused), static_cast<unsigned long>(h3.duplicates),
           static_cast<unsigned long>(h3.dropped_no_stream));
    printf("  receiver sent %lu packets of %.0f bytes on average in %lu send calls (%.3f packets per datagram "
           "received)\n",
           static_cast<unsigned long>(h3.rx_packets_out),
           h3.rx_packets_out != 0 ? static_cast<double>(h3.rx_bytes_out) / static_cast<double>(h3.rx_packets_out) : 0,
           static_cast<unsigned long>(h3.rx_send_calls),
           h3.delivered != 0 ? static_cast<double>(h3.rx_packets_out) / static_cast<double>(h3.delivered) : 0);
    printf("  raw UDP with GSO: %.0f delivered/s (%lu of %lu sent in %.2f s)   sender CPU %.0f %% (%.2f us/datagram), "
           "receiver CPU %.0f %% (%.2f us/datagram)\n",
           udp.delivered_pps, static_cast<unsigned long>(udp.delivered), static_cast<unsigned long>(udp.sent),
           udp.seconds, udp.tx_cpu * 100,
           per_dgram(udp.tx_cpu, udp.seconds > 0 ? static_cast<double>(udp.sent) / udp.seconds : 0), udp.rx_cpu * 100,
           per_dgram(udp.rx_cpu, udp.delivered_pps));
    printf("  h3/udp: %.3f\n", udp.delivered_pps > 0 ? h3.delivered_pps / udp.delivered_pps : 0);
    fflush(stdout);
    const std::string p = where;
    state.counters[p + "_h3_pps"] = h3.delivered_pps;
    state.counters[p + "_udp_pps"] = udp.delivered_pps;
    state.counters[p + "_h3/udp"] = udp.delivered_pps > 0 ? h3.delivered_pps / udp.delivered_pps : 0;
    state.counters[p + "_lost"] = static_cast<double>(h3.lost);
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs both kinds `runs` times, interleaved, at `w`; false (with the state's error set) when a run
// failed its accounting.
bool run_place(benchmark::State &state, const TestCerts &certs, const char *name, const Where &w, int tx_cpu,
               int rx_cpu, int seconds, int runs)
{
    std::vector<double> h3_pps, udp_pps, ratio;
    for (int i = 0; i < runs; ++i) {
        Result h3 = h3_run(certs, w, tx_cpu, rx_cpu, seconds);
        if (!h3.error.empty() && h3.sent == 0) {
            state.SkipWithError(h3.error.c_str());
            return false;
        }
        UdpResult udp = udp_run(w, tx_cpu, rx_cpu, seconds);
        report(state, name, h3, udp, tx_cpu, rx_cpu);
        if (!h3.ok) {
            state.SkipWithError(h3.error.c_str());
            return false;
        }
        h3_pps.push_back(h3.delivered_pps);
        udp_pps.push_back(udp.delivered_pps);
        ratio.push_back(udp.delivered_pps > 0 ? h3.delivered_pps / udp.delivered_pps : 0);
    }
    if (runs > 1) {
        printf("%s, medians of %d runs: h3 %.0f delivered/s, raw UDP %.0f delivered/s, h3/udp %.3f\n", name, runs,
               median(h3_pps), median(udp_pps), median(ratio));
        const std::string p = name;
        state.counters[p + "_h3_pps"] = median(h3_pps);
        state.counters[p + "_udp_pps"] = median(udp_pps);
        state.counters[p + "_h3/udp"] = median(ratio);
    }
    return true;
}

void BM_H3Datagrams(benchmark::State &state)
{
    TestCerts certs;
    if (!certs.ok()) {
        state.SkipWithError("certificates");
        return;
    }
    int tx_cpu = -1, rx_cpu = -1;
    pick_cpus(&tx_cpu, &rx_cpu);
    const int seconds = std::max(1, env_int("HALYX_BENCH_SECONDS", 5));
    const int runs = std::max(1, env_int("HALYX_BENCH_RUNS", 1));
    const char *drop_env = getenv("HALYX_BENCH_DROP");
    const double drop = drop_env != nullptr ? atof(drop_env) : 0;
    const bool netns = env_int("HALYX_BENCH_NETNS", 0) != 0 || drop > 0;
    for (auto _ : state) {
        if (!run_place(state, certs, "loopback", Where{}, tx_cpu, rx_cpu, seconds, runs)) return;
        if (!netns) continue;
        if (geteuid() != 0) {
            state.SkipWithError("namespaces need root");
            return;
        }
        Netns ns;
        if (!ns.ok || (drop > 0 && !ns.drop(drop, kPort))) {
            state.SkipWithError("namespace set-up failed");
            return;
        }
        Where v;
        v.rx_ns = ns.rx;
        v.tx_ns = ns.tx;
        v.rx_ip = "10.98.0.1";
        v.tx_ip = "10.98.0.2";
        v.rx_port = kPort;
        if (!run_place(state, certs, drop > 0 ? "veth_with_drops" : "veth", v, tx_cpu, rx_cpu, seconds, runs)) return;
    }
}
BENCHMARK(BM_H3Datagrams)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
