// Shared pieces of the fuzz targets that drive whole engines: throwaway certificates made once
// per process, a fixed clock the harness advances by hand (so a run does not depend on the wall
// clock), connection IDs drawn from a per-engine counter (so a server's IDs are the same in every
// run and an input can name them), in-memory "sockets" that queue or discard what an engine
// writes, and an application protocol that reads every stream and datagram it is offered.
//
// Everything here is process-global and single-threaded, as libFuzzer runs one input at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/stream.h"
#include "tests/support/test_certs.h"
#include "tests/fuzz/harness_coverage.h"

HALYX_HARNESS_CODE_BEGIN
namespace fuzz_harness {

// ---- time ------------------------------------------------------------------------------------

inline constexpr uint64_t kStartTime = 1700000000ull * 1000000ull;
inline uint64_t g_now = kStartTime;
inline uint64_t clock_now() { return g_now; }
inline void advance(uint64_t us) { g_now += us; }

// ---- certificates ----------------------------------------------------------------------------

// The process's certificates, made at the first call; aborts when they cannot be made (a fuzz
// run without a server certificate would test nothing).
inline const halyx::test::TestCerts &certs()
{
    static const halyx::test::TestCerts c;
    static const bool once = [] {
        if (!c.ok()) {
            fprintf(stderr, "fuzz harness: certificates: %s\n", c.error().c_str());
            abort();
        }
        // A verifying client context loads the default verify locations: the system bundle of
        // some hundred certificates costs more than a handshake. The test CA alone is enough.
        setenv("SSL_CERT_FILE", c.ca_cert().c_str(), 1);
        setenv("SSL_CERT_DIR", c.ca_dir().c_str(), 1);
        return true;
    }();
    (void)once;
    return c;
}

// ---- connection IDs --------------------------------------------------------------------------

// Per-engine counter behind cid_generate; the engine's user data points at one.
struct CidSource {
    uint8_t tag = 0;       // first byte of every ID of this engine
    uint32_t next = 0;     // counter in the following bytes
};

inline ssize_t cid_generate(const fnr_cid_t *, uint8_t *out, size_t cid_len, void *ud)
{
    auto *src = static_cast<CidSource *>(ud);
    if (src == nullptr || cid_len == 0) {
        return 0;
    }
    uint32_t n = src->next++;
    memset(out, 0, cid_len);
    out[0] = src->tag;
    for (size_t i = 1; i < cid_len && i < 5; ++i) {
        out[i] = static_cast<uint8_t>(n >> (8 * (i - 1)));
    }
    return static_cast<ssize_t>(cid_len);
}

// The n-th ID (0-based) an engine with this tag hands out, for building inputs and seeds.
inline fnr_cid_t nth_cid(uint8_t tag, uint32_t n, uint8_t len = 8)
{
    CidSource src{tag, n};
    fnr_cid_t c{};
    c.cid_len = len;
    (void)cid_generate(nullptr, c.cid_buf, len, &src);
    return c;
}

// ---- in-memory wire --------------------------------------------------------------------------

// Where an engine's datagrams go. keep=false discards them (but counts).
struct Wire {
    std::deque<std::vector<uint8_t>> queue;
    bool keep = true;
    size_t max_queued = 256;   // bound on what one input can make an engine send
    uint64_t written = 0;
    void put(const uint8_t *buf, size_t size)
    {
        ++written;
        if (keep && queue.size() < max_queued) {
            queue.emplace_back(buf, buf + size);
        }
    }
};

// One endpoint's callback context: engine user data, connection user data and packet user
// data all point at it, so every callback finds its wire and ID source.
struct Endpoint {
    CidSource cids;
    Wire wire;
    fnr_engine_t *engine = nullptr;
    fnr_conn_t *conn = nullptr;        // the last connection created (app-protocol notice)
    bool handshake_done = false;
    bool conn_closed = false;
    uint64_t timer_wake = 0;           // last set_event_timer request (microseconds)
    fnr_conn_settings_t settings{};    // connection settings (a server's defaults, a client's connect)
    bool retry = false;                // server: answer a first Initial without a token with a Retry
    std::string session;               // client: the last session ticket that allows early data
    std::string tparams;               // client: the server's remembered transport parameters
};

inline Endpoint *endpoint_of(void *ud) { return static_cast<Endpoint *>(ud); }

inline void set_event_timer(uint64_t wake_after, void *ud)
{
    if (Endpoint *e = endpoint_of(ud)) e->timer_wake = wake_after;
}
// When set, every log line of every engine is also kept here (for tests that read the logs).
inline std::vector<std::string> *g_log_lines = nullptr;

inline void log_discard(uint32_t, const void *buf, size_t size, void *)
{
    // Touch the line so a formatter that wrote past what it reported is caught by ASan.
    if (size > 0) {
        volatile uint8_t sink = static_cast<const uint8_t *>(buf)[size - 1];
        (void)sink;
    }
    if (g_log_lines != nullptr) {
        g_log_lines->emplace_back(static_cast<const char *>(buf), size);
    }
    if (getenv("HALYX_FUZZ_LOG") != nullptr) {
        fprintf(stderr, "%.*s\n", static_cast<int>(size), static_cast<const char *>(buf));
    }
}

inline ssize_t write_socket(const uint8_t *buf, size_t size, const sockaddr *, uint32_t, void *ud)
{
    if (Endpoint *e = endpoint_of(ud)) e->wire.put(buf, size);
    return static_cast<ssize_t>(size);
}
inline ssize_t write_socket_ex(uint64_t, const uint8_t *buf, size_t size, const sockaddr *p, uint32_t pl, void *ud)
{
    return write_socket(buf, size, p, pl, ud);
}
inline ssize_t write_mmsg(const struct iovec *msgs, unsigned int count, const sockaddr *p, uint32_t pl, void *ud)
{
    for (unsigned i = 0; i < count; ++i) {
        (void)write_socket(static_cast<const uint8_t *>(msgs[i].iov_base), msgs[i].iov_len, p, pl, ud);
    }
    return static_cast<ssize_t>(count);
}
inline ssize_t write_mmsg_ex(uint64_t, const struct iovec *msgs, unsigned int count, const sockaddr *p, uint32_t pl,
                             void *ud)
{
    return write_mmsg(msgs, count, p, pl, ud);
}
inline ssize_t stateless_reset(const uint8_t *buf, size_t size, const sockaddr *p, uint32_t pl, const sockaddr *,
                               uint32_t, void *ud)
{
    return write_socket(buf, size, p, pl, ud);
}
inline int server_accept(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; }
inline int retry_decide(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *ud)
{
    Endpoint *e = endpoint_of(ud);
    return e != nullptr && e->retry ? 1 : 0;
}
inline void save_session(const char *data, size_t len, void *ud)
{
    if (Endpoint *e = endpoint_of(ud)) e->session.assign(data, len);
}
inline void save_tparams(const char *data, size_t len, void *ud)
{
    if (Endpoint *e = endpoint_of(ud)) e->tparams.assign(data, len);
}

// ---- application protocol --------------------------------------------------------------------

inline int conn_create(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *)
{
    if (Endpoint *e = endpoint_of(ud)) e->conn = conn;
    return 0;
}
inline int conn_close(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *)
{
    Endpoint *e = endpoint_of(ud);
    if (e != nullptr && e->conn == conn) {
        e->conn = nullptr;
        e->conn_closed = true;
    }
    return 0;
}
inline void handshake_finished(fnr_conn_t *conn, void *ud, void *)
{
    if (Endpoint *e = endpoint_of(ud)) {
        e->conn = conn;
        e->handshake_done = true;
    }
}
inline void ping_acked(fnr_conn_t *, const fnr_cid_t *, void *, void *, void *) {}

inline int stream_read(fnr_stream_t *stream, void *)
{
    uint8_t buf[4096];
    for (int i = 0; i < 64; ++i) {
        int fin = 0;
        int64_t r = fnr_stream_recv(stream, buf, sizeof(buf), &fin);
        if (r <= 0 || fin) break;
    }
    return 0;
}
inline int stream_write(fnr_stream_t *, void *) { return 0; }
inline int stream_create(fnr_stream_t *, void *) { return 0; }
inline int stream_close(fnr_stream_t *, void *) { return 0; }
inline void stream_closing(fnr_stream_t *, uint64_t, void *) {}
inline void dgram_read(fnr_conn_t *, void *, const void *data, size_t len, uint64_t)
{
    if (len > 0) {
        volatile uint8_t sink = static_cast<const uint8_t *>(data)[len - 1];
        (void)sink;
    }
}
inline void dgram_write(fnr_conn_t *, void *) {}
inline void dgram_acked(fnr_conn_t *, uint64_t, void *) {}
inline int dgram_lost(fnr_conn_t *, uint64_t, void *) { return 0; }
inline void dgram_mss(fnr_conn_t *, size_t, void *) {}

inline constexpr const char *kAlpn = "fz";

// The log level for one input of a target: HALYX_FUZZ_LOG_LEVEL when set; otherwise debug for
// a fixed quarter of the inputs (chosen by a hash of the input, so an input always gets the
// same level and replays alike) and warn for the rest. Debug lines put every value the stack
// formats from hostile input through the formatter, but cost more than the rest of a typical
// input; a quarter keeps the formatter fuzzed while most inputs run at full speed.
inline uint32_t input_log_level(const uint8_t *data, size_t size)
{
    const char *lv = getenv("HALYX_FUZZ_LOG_LEVEL");
    if (lv != nullptr && *lv >= '0' && *lv <= '6') {
        return static_cast<uint32_t>(*lv - '0');
    }
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 16777619u;
    }
    return (h & 3u) == 0 ? FNR_LOG_DEBUG : FNR_LOG_WARN;
}

// ---- engines ---------------------------------------------------------------------------------

inline sockaddr_in addr_v4(uint32_t host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    return a;
}

// The key-exchange groups of the engines made from here on; NULL keeps the engines' default list.
// A target that makes many handshakes but fuzzes none of them may pick the cheapest group: the
// default list puts P-256 first, whose key exchange costs several times what X25519's does in
// this build (both engines must agree, or every handshake takes a retry).
inline const char *g_tls_groups = nullptr;

// make_engine: an engine of `type` for endpoint `ep` (IDs tagged `tag`), with the fixed clock,
// the in-memory writes, the reading application protocol under kAlpn and, on a server, the
// test certificate. `tweak` may adjust the configuration and the server connection settings.
// NULL when the engine cannot be made.
template <class Tweak>
fnr_engine_t *make_engine(fnr_engine_type_t type, Endpoint *ep, uint8_t tag, Tweak &&tweak)
{
    ep->cids = CidSource{tag, 0};
    fnr_engine_config_t cfg{};
    if (fnr_engine_get_default_config(&cfg, type) != 0) {
        return nullptr;
    }
    // Debug lines cost more than half of a handshake; engines start at warn and the targets
    // set the level where hostile input is met (input_log_level).
    cfg.log_level = FNR_LOG_WARN;
    // A line's time stamp is the wall clock's, nothing an input reaches; it costs a localtime_r
    // and a formatting per line.
    cfg.log_timestamp_on = 0;
    // A server's default three tables of a million buckets each cost more to clear than a
    // whole handshake; a fuzz run holds a handful of connections.
    cfg.conns_hash_buckets = 64;
    // Likewise each connection's two stream tables (1024 buckets each by default).
    cfg.stream_hash_buckets = 16;
    fnr_conn_settings_t settings = fnr_conn_get_settings_template(0);
    settings.max_datagram_frame_size = 1400;
    tweak(cfg, settings);
    ep->settings = settings;

    fnr_engine_ssl_config_t ssl{};
    ssl.groups = const_cast<char *>(g_tls_groups);
    static std::string cert, key;
    if (type == FNR_ENGINE_SERVER) {
        cert = certs().server_cert();
        key = certs().server_key();
        ssl.cert_file = cert.data();
        ssl.private_key_file = key.data();
    }
    fnr_engine_callbacks_t ecb{};
    ecb.set_event_timer = set_event_timer;
    ecb.log_write_error = log_discard;
    ecb.log_write_stats = log_discard;
    ecb.cid_generate = cid_generate;
    ecb.clock = clock_now;

    fnr_transport_callbacks_t tcb{};
    tcb.server_accept = server_accept;
    tcb.stateless_reset = stateless_reset;
    tcb.write_socket = write_socket;
    tcb.write_mmsg = write_mmsg;
    tcb.write_socket_ex = write_socket_ex;
    tcb.write_mmsg_ex = write_mmsg_ex;
    tcb.conn_send_packet_before_accept = write_socket;
    tcb.retry_decide = retry_decide;
    tcb.save_session = save_session;
    tcb.save_transport_params = save_tparams;

    fnr_engine_t *engine = fnr_engine_create(type, &cfg, &ssl, &ecb, &tcb, ep);
    if (engine == nullptr) {
        return nullptr;
    }
    fnr_app_proto_callbacks_t ap{};
    ap.conn_cbs = {conn_create, conn_close, handshake_finished, ping_acked};
    ap.stream_cbs = {stream_read, stream_write, stream_create, stream_close, stream_closing};
    ap.dgram_cbs = {dgram_read, dgram_write, dgram_acked, dgram_lost, dgram_mss};
    if (fnr_engine_register_alpn(engine, kAlpn, strlen(kAlpn), &ap, nullptr) != 0) {
        fnr_engine_destroy(engine);
        return nullptr;
    }
    if (type == FNR_ENGINE_SERVER) {
        fnr_server_set_conn_settings(engine, &settings);
    }
    ep->engine = engine;
    return engine;
}

// ---- a client and a server joined in memory -----------------------------------------------------

inline const sockaddr_in kClientAddr = addr_v4(0x7f000001, 50000);
inline const sockaddr_in kServerAddr = addr_v4(0x7f000001, 4433);

struct Pair {
    Endpoint client;
    Endpoint server;
    fnr_conn_t *client_conn = nullptr;
};

// deliver: hands everything `from` queued to `to`'s engine, received now.
inline void deliver(Endpoint &to, Wire &from, const sockaddr_in &local, const sockaddr_in &peer)
{
    while (!from.queue.empty()) {
        std::vector<uint8_t> d = std::move(from.queue.front());
        from.queue.pop_front();
        (void)fnr_engine_packet_process(to.engine, d.data(), d.size(), reinterpret_cast<const sockaddr *>(&local),
                                        sizeof(local), reinterpret_cast<const sockaddr *>(&peer), sizeof(peer),
                                        clock_now(), &to);
    }
}

// shuttle: one round: what the client sent reaches the server, what the server sent reaches the
// client, each engine running once after its delivery.
inline void shuttle(Pair &p)
{
    deliver(p.server, p.client.wire, kServerAddr, kClientAddr);
    fnr_engine_main_logic(p.server.engine);
    deliver(p.client, p.server.wire, kClientAddr, kServerAddr);
    fnr_engine_main_logic(p.client.engine);
}

inline void destroy_pair(Pair &p)
{
    if (p.client.engine != nullptr) fnr_engine_destroy(p.client.engine);
    if (p.server.engine != nullptr) fnr_engine_destroy(p.server.engine);
    p.client.engine = p.server.engine = nullptr;
    p.client_conn = nullptr;
}

// connect_pair: the client's connection attempt on the pair's engines, its first flight queued
// (`ssl` NULL: a full handshake without verifying the server). False when it cannot be made.
inline bool connect_pair(Pair &p, const fnr_conn_ssl_config_t *ssl = nullptr)
{
    fnr_conn_ssl_config_t none{};
    p.client_conn = fnr_client_connect(p.client.engine, &p.client.settings, nullptr, 0, "localhost", 0,
                                       ssl != nullptr ? ssl : &none, kAlpn,
                                       reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr),
                                       &p.client);
    return p.client_conn != nullptr;
}

// start_pair: both engines (client IDs tagged 0xc1, server 0x5e; `tweak` as for make_engine,
// applied to both) and the client's connection attempt, its first flight queued. The clock
// starts at kStartTime. False (nothing left behind) when something cannot be made.
template <class Tweak>
bool start_pair(Pair &p, Tweak &&tweak)
{
    g_now = kStartTime;
    p.client_conn = nullptr;
    if (make_engine(FNR_ENGINE_CLIENT, &p.client, 0xc1, tweak) == nullptr ||
        make_engine(FNR_ENGINE_SERVER, &p.server, 0x5e, tweak) == nullptr || !connect_pair(p)) {
        destroy_pair(p);
        return false;
    }
    return true;
}

// settle_pair: rounds (1 ms apart, at most 16) until the handshake is confirmed on both sides
// and nothing is in flight; false when that does not happen.
template <class P>
bool settle_pair(P &p)
{
    for (int i = 0; i < 16; ++i) {
        shuttle(p);
        advance(1000);
        if (p.client.handshake_done && p.server.handshake_done &&
            (p.client_conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0 && p.client.wire.queue.empty() &&
            p.server.wire.queue.empty()) {
            return true;
        }
    }
    return false;
}

// build_pair: start_pair, then rounds (1 ms apart) until the handshake is confirmed on both
// sides and nothing is in flight. False (nothing left behind) otherwise.
template <class Tweak>
bool build_pair(Pair &p, Tweak &&tweak)
{
    if (!start_pair(p, tweak)) {
        return false;
    }
    if (settle_pair(p)) {
        return true;
    }
    destroy_pair(p);
    return false;
}

} // namespace fuzz_harness
HALYX_HARNESS_CODE_END
