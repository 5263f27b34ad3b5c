// Two engines (client and server) joined by two simulated links on a fake clock, without
// sockets, so every queue overflow and the order of every timer are the same in every run. Each
// link direction has a rate, a one-way delay and a queue that drops at its tail, or a token
// bucket in front of its queue; a link can go dark (what arrives from then on is dropped at the
// receiving side, so every send still succeeds), and a sender's socket can fail its writes with a
// chosen result. The client sends one patterned stream that the server checks. Path 1 runs on
// link 1, every other path on link 0.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/multipath/path.h"
#include "quic/multipath/path_api.h"
#include "quic/multipath/scheduler.h"
#include "quic/transport/conn.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/stream.h"
#include "tests/support/peer_engine.h"
#include "tests/support/test_certs.h"

namespace halyx::test::two_link {



inline uint64_t g_now = 0;
inline uint64_t sim_clock() { return g_now; }

inline sockaddr_in addr(int link, bool server)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((10u << 24) | (static_cast<uint32_t>(link) << 8) | (server ? 1u : 2u));
    a.sin_port = htons(server ? 4433 : static_cast<uint16_t>(5000 + link));
    return a;
}

// One direction of one link.
struct Pipe {
    uint64_t rate_bps = 20000000;
    uint64_t delay_us = 10000;
    uint64_t queue_bytes = 60000;
    uint64_t busy_until = 0;   // the last queued datagram has left the queue by then
    uint64_t dark_from = 0;    // nonzero: what arrives from then on is dropped at the receiver
    uint64_t sent = 0, dropped = 0;
    // Nonzero: a token bucket of this many bytes shapes the link instead (as tbf does): a
    // datagram leaves once the bucket holds its size, at once while the bucket is full, and
    // queue_bytes bounds what waits for tokens.
    uint64_t burst = 0;
    uint64_t tat = 0;          // token bucket: when the bucket would be full again
    // A sender's socket that fails: nonzero `fault` (FNR_WRITE_REFUSED, FNR_WRITE_FAILED, ...)
    // answers every `fault_every`-th write call (1: every one) instead of putting its datagrams
    // on the link. `writes` counts the write calls, `faults` those answered with the fault.
    ssize_t fault = 0;
    uint64_t fault_every = 0;
    uint64_t writes = 0, faults = 0;
    // Nonzero: the receiver's loop is this far behind its socket: it reads each datagram this
    // long after its arrival and stamps it with the arrival, as the host does for a datagram that
    // waited in its socket.
    uint64_t read_late_us = 0;
};

struct Sim;

struct Peer {
    Sim *sim = nullptr;
    bool server = false;
    fnr_engine_t *engine = nullptr;
    fnr_conn_t *conn = nullptr;
    uint64_t wake = 0;   // absolute; 0: none
    bool handshake = false;
    bool ready = false;
    // client: the stream it sends; server: what arrived in order
    fnr_stream_t *stream = nullptr;
    uint64_t total = 0, sent = 0, recv = 0;
    bool fin_sent = false, fin_recv = false;
    uint64_t mismatch = 0;
};

inline uint8_t pattern(uint64_t off) { return static_cast<uint8_t>((off * 2654435761u) >> 13); }

struct Sim {
    Peer client, server;
    Pipe pipes[2][2];   // [link][0: client to server, 1: server to client]
    struct Dgram {
        int link;
        bool to_server;
        std::vector<uint8_t> bytes;
        uint64_t stamp = 0;   // the receive time handed to the engine; 0: when it is read
    };
    std::multimap<uint64_t, Dgram> wire;   // by arrival time, equal times in send order

    // The fault of the pipe `from` writes path `path_id` into, for this write call; 0: none.
    ssize_t fault(Peer *from, uint64_t path_id);

    void put(Peer *from, uint64_t path_id, const uint8_t *buf, size_t size)
    {
        const int link = path_id == 1 ? 1 : 0;
        Pipe &p = pipes[link][from->server ? 1 : 0];
        if (p.burst != 0) {
            const uint64_t tau = p.burst * 8000000 / p.rate_bps;
            const uint64_t leave = std::max(g_now, p.tat > tau ? p.tat - tau : 0);
            p.sent++;
            if ((leave - g_now) * p.rate_bps / 8000000 + size > p.queue_bytes) {
                p.dropped++;
                return;
            }
            p.tat = std::max(p.tat, leave) + size * 8000000 / p.rate_bps;
            arrive(p, leave + p.delay_us, Dgram{link, !from->server, std::vector<uint8_t>(buf, buf + size)});
            return;
        }
        const uint64_t start = std::max(g_now, p.busy_until);
        const uint64_t backlog = (start - g_now) * p.rate_bps / 8000000;
        p.sent++;
        if (backlog + size > p.queue_bytes) {
            p.dropped++;
            return;
        }
        p.busy_until = start + size * 8000000 / p.rate_bps;
        const uint64_t at = p.busy_until + p.delay_us;
        if (p.dark_from != 0 && at >= p.dark_from) {
            p.dropped++;
            return;
        }
        arrive(p, at, Dgram{link, !from->server, std::vector<uint8_t>(buf, buf + size)});
    }

    // The datagram reaches the receiving socket at `at`; the receiver reads it then, or
    // read_late_us later with `at` as its stamp.
    void arrive(const Pipe &p, uint64_t at, Dgram &&d)
    {
        if (p.read_late_us != 0) d.stamp = at;
        wire.emplace(at + p.read_late_us, std::move(d));
    }
};

inline ssize_t Sim::fault(Peer *from, uint64_t path_id)
{
    Pipe &p = pipes[path_id == 1 ? 1 : 0][from->server ? 1 : 0];
    p.writes++;
    if (p.fault == 0 || p.fault_every == 0 || p.writes % p.fault_every != 0) return 0;
    p.faults++;
    return p.fault;
}

inline Peer *peer_of(void *ud) { return static_cast<Peer *>(ud); }
inline Peer *conn_peer(fnr_conn_t *c, void *ud)
{
    void *u = c != nullptr ? fnr_conn_get_user_data(c) : nullptr;
    return peer_of(u != nullptr ? u : ud);
}
inline Peer *stream_peer(fnr_stream_t *s, void *ud)
{
    void *u = fnr_stream_get_conn_user_data(s);
    return peer_of(u != nullptr ? u : ud);
}

inline void pump(Peer *p)
{
    static std::vector<uint8_t> buf(16384);
    while (p->stream != nullptr && !p->fin_sent) {
        const uint64_t len = std::min<uint64_t>(buf.size(), p->total - p->sent);
        for (uint64_t i = 0; i < len; i++) buf[i] = pattern(p->sent + i);
        const bool fin = p->sent + len == p->total;
        const int64_t r = fnr_stream_send(p->stream, buf.data(), len, fin ? 1 : 0);
        if (r < 0) return;
        p->sent += static_cast<uint64_t>(r);
        if (fin && static_cast<uint64_t>(r) == len) p->fin_sent = true;
        if (static_cast<uint64_t>(r) < len || r == 0) return;
    }
}

struct Callbacks {
    static void set_event_timer(uint64_t after, void *ud) { peer_of(ud)->wake = g_now + std::max<uint64_t>(after, 1); }
    static void log_write(uint32_t, const void *buf, size_t size, void *)
    {
        if (getenv("HALYX_SIM_LOG") != nullptr) fprintf(stderr, "%.*s\n", static_cast<int>(size), static_cast<const char *>(buf));
    }
    static int server_accept(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 0; }
    static ssize_t stateless_reset(const uint8_t *, size_t size, const sockaddr *, uint32_t, const sockaddr *, uint32_t,
                                   void *)
    {
        return static_cast<ssize_t>(size);
    }
    static ssize_t write_socket_ex(uint64_t path_id, const uint8_t *buf, size_t size, const sockaddr *, uint32_t, void *ud)
    {
        Peer *p = peer_of(ud);
        if (const ssize_t f = p->sim->fault(p, path_id); f != 0) return f;
        p->sim->put(p, path_id, buf, size);
        return static_cast<ssize_t>(size);
    }
    static ssize_t write_socket(const uint8_t *buf, size_t size, const sockaddr *a, uint32_t l, void *ud)
    {
        return write_socket_ex(0, buf, size, a, l, ud);
    }
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *m, unsigned n, const sockaddr *, uint32_t,
                                 void *ud)
    {
        Peer *p = peer_of(ud);
        if (const ssize_t f = p->sim->fault(p, path_id); f != 0) return f;
        for (unsigned i = 0; i < n; i++) {
            p->sim->put(p, path_id, static_cast<const uint8_t *>(m[i].iov_base), m[i].iov_len);
        }
        return static_cast<ssize_t>(n);
    }
    static ssize_t write_mmsg(const struct iovec *m, unsigned n, const sockaddr *a, uint32_t l, void *ud)
    {
        return write_mmsg_ex(0, m, n, a, l, ud);
    }
    static int conn_closing(fnr_conn_t *, const fnr_cid_t *, uint64_t, void *) { return 0; }
    static void ready_to_create_path(const fnr_cid_t *, void *ud) { peer_of(ud)->ready = true; }
    static int path_created(fnr_conn_t *, const fnr_cid_t *, uint64_t, void *) { return 0; }
    static void path_removed(const fnr_cid_t *, uint64_t, void *) {}
    static int conn_create(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *)
    {
        Peer *p = conn_peer(conn, ud);
        p->conn = conn;
        fnr_conn_set_user_data(conn, p);
        return 0;
    }
    static int conn_close(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *)
    {
        Peer *p = conn_peer(conn, ud);
        if (p->conn == conn) p->conn = nullptr;
        return 0;
    }
    static void handshake_finished(fnr_conn_t *conn, void *ud, void *) { conn_peer(conn, ud)->handshake = true; }
    static int stream_create(fnr_stream_t *, void *) { return 0; }
    static int stream_read(fnr_stream_t *s, void *ud)
    {
        Peer *p = stream_peer(s, ud);
        uint8_t buf[16384];
        for (;;) {
            int fin = 0;
            const int64_t r = fnr_stream_recv(s, buf, sizeof(buf), &fin);
            if (r < 0) return 0;
            for (int64_t i = 0; i < r; i++) p->mismatch += buf[i] != pattern(p->recv + static_cast<uint64_t>(i));
            p->recv += static_cast<uint64_t>(r);
            if (fin) p->fin_recv = true;
            if (fin || r == 0) return 0;
        }
    }
    static int stream_write(fnr_stream_t *s, void *ud)
    {
        pump(stream_peer(s, ud));
        return 0;
    }
    static int stream_close(fnr_stream_t *s, void *ud)
    {
        Peer *p = stream_peer(s, ud);
        if (p->stream == s) p->stream = nullptr;
        return 0;
    }
    static void dgram_read(fnr_conn_t *, void *, const void *, size_t, uint64_t) {}
    static void dgram_write(fnr_conn_t *, void *) {}
    static void dgram_acked(fnr_conn_t *, uint64_t, void *) {}
    static int dgram_lost(fnr_conn_t *, uint64_t, void *) { return 0; }
};

class TwoLinkSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCerts(); }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }
    void TearDown() override
    {
        for (Peer *p : {&sim_.client, &sim_.server}) {
            if (p->engine != nullptr) fnr_engine_destroy(p->engine);
            p->engine = nullptr;
        }
    }

    bool make(Peer *p, fnr_engine_type_t type, const fnr_conn_settings_t &s)
    {
        return make_with<Callbacks>(p, type, s, false);
    }

    // As make, with the callbacks of CB (a test's own write callbacks) and batch sending when
    // `batch` is set.
    template <class CB>
    bool make_with(Peer *p, fnr_engine_type_t type, const fnr_conn_settings_t &s, bool batch)
    {
        p->sim = &sim_;
        p->server = type == FNR_ENGINE_SERVER;
        fnr_engine_config_t cfg{};
        if (peer_engine_config(type, 2, batch, &cfg) != 0) return false;
        std::string cert = certs_->server_cert(), key = certs_->server_key();
        fnr_engine_ssl_config_t ssl = peer_engine_ssl(type, cert, key);
        fnr_engine_callbacks_t ecb{};
        fnr_transport_callbacks_t tcb{};
        fnr_app_proto_callbacks_t ap{};
        fill_peer_callbacks<CB>(&ecb, &tcb, &ap);
        ecb.clock = sim_clock;
        p->engine = fnr_engine_create(type, &cfg, &ssl, &ecb, &tcb, p);
        if (p->engine == nullptr || fnr_engine_register_alpn(p->engine, "sim", 3, &ap, nullptr) != 0) return false;
        if (p->server) fnr_server_set_conn_settings(p->engine, &s);
        return true;
    }

    // Runs the simulation to `until` or until done() holds.
    template <class Done>
    bool run(uint64_t until, Done done)
    {
        while (!done()) {
            uint64_t next = until;
            if (!sim_.wire.empty()) next = std::min(next, sim_.wire.begin()->first);
            for (Peer *p : {&sim_.client, &sim_.server}) {
                if (p->wake != 0) next = std::min(next, p->wake);
            }
            if (next >= until) return false;
            g_now = std::max(g_now, next);
            bool touched[2] = {false, false};
            while (!sim_.wire.empty() && sim_.wire.begin()->first <= g_now) {
                auto node = sim_.wire.extract(sim_.wire.begin());
                Sim::Dgram &d = node.mapped();
                Peer *to = d.to_server ? &sim_.server : &sim_.client;
                const sockaddr_in local = addr(d.link, d.to_server), peer = addr(d.link, !d.to_server);
                (void)fnr_engine_packet_process(to->engine, d.bytes.data(), d.bytes.size(),
                                                reinterpret_cast<const sockaddr *>(&local), sizeof(local),
                                                reinterpret_cast<const sockaddr *>(&peer), sizeof(peer),
                                                d.stamp != 0 ? d.stamp : g_now, to);
                touched[d.to_server ? 1 : 0] = true;
            }
            for (int i = 0; i < 2; i++) {
                Peer *p = i == 0 ? &sim_.client : &sim_.server;
                if (touched[i] || (p->wake != 0 && p->wake <= g_now)) {
                    p->wake = 0;
                    fnr_engine_main_logic(p->engine);
                }
            }
        }
        return true;
    }

    // Both engines with settings s, the handshake over link 0 and path 1 (with this status) on
    // link 1, until both ends see it active; then the client's stream of `total` bytes starts.
    // Without `second_path` the connection keeps its one path on link 0.
    // Returns the client's connection, NULL on a failure (reported through gtest).
    fnr_conn_t *start(const fnr_conn_settings_t &s, fnr_app_path_status_t status, uint64_t total,
                      bool second_path = true)
    {
        if (!make(&sim_.server, FNR_ENGINE_SERVER, s) || !make(&sim_.client, FNR_ENGINE_CLIENT, s)) {
            ADD_FAILURE() << "engine set-up failed";
            return nullptr;
        }
        fnr_conn_settings_t cs = s;
        const sockaddr_in srv = addr(0, true);
        fnr_conn_ssl_config_t ssl{};
        fnr_conn_t *c = fnr_client_connect(sim_.client.engine, &cs, nullptr, 0, "localhost", 0, &ssl, "sim",
                                           reinterpret_cast<const sockaddr *>(&srv), sizeof(srv), &sim_.client);
        if (c == nullptr || !run(g_now + 2000000, [&] { return sim_.client.handshake && (sim_.client.ready || !second_path); })) {
            ADD_FAILURE() << "no handshake";
            return nullptr;
        }
        fnr_cid_t id = c->scid_set->user_cid;
        uint64_t pid = UINT64_MAX;
        if (!second_path) {
            // The stream starts on the first path.
        } else if (fnr_conn_create_path(sim_.client.engine, &id, &pid, status) != 0 || pid != 1) {
            ADD_FAILURE() << "path 1 not created (" << pid << ")";
            return nullptr;
        }
        if (second_path && !run(g_now + 2000000, [&] {
                fnr_path_t *p = fnr_conn_find_path_by_path_id(c, pid);
                fnr_path_t *sp =
                    sim_.server.conn != nullptr ? fnr_conn_find_path_by_path_id(sim_.server.conn, pid) : nullptr;
                return p != nullptr && p->state == FNR_PATH_STATE_ACTIVE && sp != nullptr &&
                       sp->state == FNR_PATH_STATE_ACTIVE;
            })) {
            ADD_FAILURE() << "path 1 never became active";
            return nullptr;
        }
        sim_.client.total = total;
        sim_.client.stream = fnr_stream_create(sim_.client.engine, &id, nullptr, &sim_.client);
        if (sim_.client.stream == nullptr) {
            ADD_FAILURE() << "no stream";
            return nullptr;
        }
        pump(&sim_.client);
        fnr_conn_continue_send_by_conn(c);
        return c;
    }

    inline static TestCerts *certs_ = nullptr;
    Sim sim_;
};

}  // namespace halyx::test::two_link
