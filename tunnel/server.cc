// The tunnel server core: the object and its lifecycle, the QUIC and HTTP/3 callbacks it
// registers, datagram and TUN I/O, the ICMP answers, socket writes, the log bridge and the tick.
//
// Downlink back-pressure is per client: a client whose datagram queue is full (congested, or
// gone without a close) loses the packets addressed to it, counted on its session, while the
// shared TUN keeps being read for everybody else.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_masque.h"
#include "tcplane/connect_tcp.h"
#include "tunnel/conn_settings.h"
#include "tunnel/icmp_error.h"
#include "tunnel/keys.h"
#include "tunnel/pkt_hints.h"
#include "tunnel/reorder.h"
#include "tunnel/server_internal.h"
#include "tunnel/udp_batch.h"

namespace {

constexpr size_t kFrameBuf = 65552;
constexpr size_t kMaxPacket = 65536;
constexpr size_t kIcmpToClientBuf = 1400;

// Bounds of unauthenticated connections. A handshake costs the server some 200 KB until the
// connection goes, and needs no key: so a connection must present an authenticated CONNECT-IP
// or halyx-tcp request within the deadline, no source address (an IPv6 /64) may hold more than
// a few such connections, nor the server more than its cap (8 per client slot, 64 to 1024);
// above a quarter of the cap new handshakes must first prove their address (Retry).
constexpr int64_t kAuthDeadlineMs = 5000;
constexpr uint32_t kPendingPerSource = 16;
constexpr uint32_t kPendingPerSourceFloor = 4;
constexpr int64_t kGuardScanMs = 200;
constexpr int64_t kTrimEveryMs = 2000;
constexpr int64_t kTrimAgainMs = 5000;

uint32_t pending_cap(const halyx_server_t *s)
{
    const uint32_t cap = 8 * s->max_clients;
    return cap < 64 ? 64 : (cap > 1024 ? 1024 : cap);
}

bool is_session(void *user)
{
    return user != nullptr && *static_cast<const uint32_t *>(user) == kServerSessionMagic;
}

// The server of a write callback's user data (the server itself or one of its sessions).
halyx_server_t *server_of(void *user)
{
    if (user == nullptr) {
        return nullptr;
    }
    return is_session(user) ? static_cast<server_session_t *>(user)->server : static_cast<halyx_server_t *>(user);
}

bool has_ipv4(const server_session_t *ss)
{
    return ss->ipv4[0] != 0 || ss->ipv4[1] != 0 || ss->ipv4[2] != 0 || ss->ipv4[3] != 0;
}

// The part of a peer address that names its source: the IPv4 address, or an IPv6 /64 (one host
// may hold a whole /64). 0 for no address.
size_t source_key(const uint8_t *addr, uint32_t len, uint8_t out[8])
{
    sockaddr_storage sa{};
    memcpy(&sa, addr, len < sizeof(sa) ? len : sizeof(sa));
    if (sa.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        memcpy(out, &reinterpret_cast<const sockaddr_in *>(&sa)->sin_addr, 4);
        return 4;
    }
    if (sa.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const uint8_t *a = reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_addr.s6_addr;
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_addr);
        memcpy(out, mapped ? a + 12 : a, mapped ? 4 : 8);
        return mapped ? 4 : 8;
    }
    return 0;
}

// A new session has not authenticated: it counts against the bounds, in all and for its source.
void pending_enter(halyx_server_t *s, server_session_t *ss)
{
    ss->pending = 1;
    s->pending_count++;
    uint8_t key[8];
    const size_t n = source_key(ss->peer_addr, ss->peer_addr_len, key);
    if (s->pending_by_source != nullptr && n != 0) {
        (void)s->pending_by_source->add(&ss->pending_src, ss, key, n);
    }
}

// Takes a session out of the connections waiting for their close (nothing when it is not there).
void close_list_take(halyx_server_t *s, server_session_t *ss)
{
    if (ss->close_pending == 0) {
        return;
    }
    ss->close_pending = 0;
    s->close_pending--;
    (ss->close_prev != nullptr ? ss->close_prev->close_next : s->close_list) = ss->close_next;
    if (ss->close_next != nullptr) {
        ss->close_next->close_prev = ss->close_prev;
    }
    ss->close_prev = ss->close_next = nullptr;
}

void session_link(halyx_server_t *s, server_session_t *ss)
{
    s->session_count++;
    if (s->session_count > s->session_peak) {
        s->session_peak = s->session_count;
    }
    pending_enter(s, ss);
    ss->prev = nullptr;
    ss->next = s->all;
    if (s->all != nullptr) {
        s->all->prev = ss;
    }
    s->all = ss;
}

void session_unlink(halyx_server_t *s, server_session_t *ss)
{
    if (ss->prev != nullptr) {
        ss->prev->next = ss->next;
    } else if (s->all == ss) {
        s->all = ss->next;
    }
    if (ss->next != nullptr) {
        ss->next->prev = ss->prev;
    }
    ss->prev = ss->next = nullptr;
    s->session_count--;
    server_pending_leave(s, ss);
    close_list_take(s, ss);
}

void server_stage_flush(halyx_server_t *s);

void session_free(halyx_server_t *s, server_session_t *ss)
{
    // What the stage holds for this session leaves while its send context still exists.
    if (s->stage != nullptr && s->stage->owner == ss) {
        server_stage_flush(s);
    }
    connect_tcp_on_session_free(s, &ss->flow_count);
    session_unlink(s, ss);
    if (s->reorder_due != nullptr) {
        s->reorder_due->remove(&ss->reorder_due);
    }
    reorder_tx_free(ss->reorder_tx);
    reorder_rx_free(ss->reorder_rx);
    free(ss);
}

void deliver_to_tun(server_session_t *ss, const uint8_t *pkt, size_t len);
void deliver_in_place(server_session_t *ss, uint8_t *pkt, size_t len);

void server_reorder_deliver(const uint8_t *pkt, size_t len, void *user)
{
    deliver_to_tun(static_cast<server_session_t *>(user), pkt, len);
}

// Send errors (udp_send_error_kind): a full socket buffer is "would block" for the engine; a
// datagram the local stack refuses (a firewall rule in our own OUTPUT chain, a full device queue)
// counts as sent and lost, so one refused datagram costs that datagram and not the client's
// connection, and refusals are logged at most once per kUdpRefusalReportUs; only an error that
// says the route to the client is gone fails the send, which ends that path (or, on a client's
// last path, its connection).
void note_refused(halyx_server_t *s, int err, uint64_t n)
{
    uint64_t count = 0;
    if (udp_refusal_note(&s->send_refusals, server_now_us(), n, &count)) {
        server_log(s, HALYX_LOG_WARN, "send failed (%s); %llu datagram(s) refused since the last report count as lost",
                   strerror(err), static_cast<unsigned long long>(count));
    }
}

void sent_ok(halyx_server_t *s)
{
    if (udp_refusal_clear(&s->send_refusals)) {
        server_log(s, HALYX_LOG_INFO, "sending again");
    }
}

// A send that failed with `err`: the engine's answer (udp_engine_write_result).
ssize_t send_failed(halyx_server_t *s, int err, uint64_t datagrams)
{
    const ssize_t r = udp_engine_write_result(err);
    if (r == FNR_WRITE_REFUSED) {
        note_refused(s, err, datagrams);
    } else if (r == FNR_WRITE_FAILED) {
        server_log(s, HALYX_LOG_ERROR, "sendto: %s", strerror(err));
    }
    return r;
}

ssize_t server_sendto(halyx_server_t *s, const uint8_t *buf, size_t len, const sockaddr *peer, uint32_t peer_len)
{
    if (s->fd < 0) {
        return FNR_WRITE_FAILED;
    }
    for (;;) {
        ssize_t n = sendto(s->fd, buf, len, MSG_DONTWAIT, peer, peer_len);
        if (n >= 0) {
            s->bytes_tx += static_cast<uint64_t>(n);
            s->udp_tx_sends++;
            s->udp_tx_datagrams++;
            sent_ok(s);
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        return send_failed(s, errno, 1);
    }
}

// ---- engine callbacks ----

void cb_set_event_timer(uint64_t wake_after, void *user)
{
    static_cast<halyx_server_t *>(user)->engine_wake_us = wake_after;
}

void quic_line(halyx_server_t *s, int lv, const void *buf, size_t size)
{
    if (s->cbs.log == nullptr || static_cast<uint32_t>(lv) < s->log_level) {
        return;
    }
    // Below debug level the stack's lines (a report per connection that ends, its errors) are
    // provoked by whoever sends packets: limited like the server's own such lines.
    uint64_t held = 0;
    if (s->log_level != HALYX_LOG_DEBUG && !server_warn_allow(&s->engine_log, server_mono_ms(), &held)) {
        return;
    }
    char line[640];
    client_quic_log_line(static_cast<const char *>(buf), size, line, sizeof(line));
    if (held != 0) {
        char more[64];
        snprintf(more, sizeof(more), "%lu QUIC stack lines not logged", static_cast<unsigned long>(held));
        s->cbs.log(lv, more, s->user);
    }
    s->cbs.log(lv, line, s->user);
}

void cb_log_write(uint32_t level, const void *buf, size_t size, void *user)
{
    quic_line(static_cast<halyx_server_t *>(user), client_quic_level(level), buf, size);
}

// The reports a request or connection writes when it ends, and periodic statistics: debug lines,
// no alarm.
void cb_log_stats(uint32_t, const void *buf, size_t size, void *user)
{
    quic_line(static_cast<halyx_server_t *>(user), HALYX_LOG_DEBUG, buf, size);
}

// ---- transport callbacks ----

// At the server's cap a new connection takes the place of the oldest one of the source that
// holds the most unauthenticated connections: a client with a key authenticates a round trip
// after its handshake, and its source holds only that one connection meanwhile, so a flood from
// many sources cannot keep it out by filling the cap first, nor push it out by coming faster
// than a loaded server completes its handshake.
void evict_pending(halyx_server_t *s)
{
    server_session_t *victim = nullptr;
    if (s->pending_by_source != nullptr) {
        victim = static_cast<server_session_t *>(s->pending_by_source->oldest_of_largest());
    }
    for (server_session_t *o = s->all; victim == nullptr && o != nullptr; o = o->next) {
        if (o->pending != 0) victim = o;   // the table could not be made or holds none: any
    }
    if (victim == nullptr) {
        return;
    }
    server_log_limited(s, &s->evict_log, HALYX_LOG_WARN,
                       "%u connections have not authenticated: closing one of the source holding the most for a "
                       "new one",
                       s->pending_count);
    const bool closing = victim->deadline_closed != 0;
    victim->deadline_closed = 1;
    server_pending_leave(s, victim);   // no longer counted: it is closing
    if (!closing) {
        server_request_close(s, victim);   // from the tick: not inside another connection's packet
    }
}

// What one source may hold of unauthenticated connections: 16, and less when many sources hold
// some, so that together they stay within half the server's cap (4 each at least). A flood from
// many sources then mostly meets a full source, turned away before a connection is made for it,
// instead of a full cap, where each new handshake would be completed and another closed for it.
uint32_t per_source_limit(const halyx_server_t *s, bool known_source)
{
    if (s->pending_by_source == nullptr) {
        return kPendingPerSource;
    }
    const size_t sources = s->pending_by_source->sources() + (known_source ? 0 : 1);
    const size_t share = pending_cap(s) / (2 * sources);
    return static_cast<uint32_t>(std::clamp<size_t>(share, kPendingPerSourceFloor, kPendingPerSource));
}

// Whether a new connection from this peer address would be one unauthenticated connection too
// many for its source (and says so, limited).
bool source_full(halyx_server_t *s, const uint8_t *addr, uint32_t len)
{
    uint8_t mine[8];
    const size_t n = source_key(addr, len, mine);
    if (n == 0) {
        return false;
    }
    uint32_t same = 0;
    if (s->pending_by_source != nullptr) {
        same = s->pending_by_source->count(mine, n);
    } else {
        for (const server_session_t *o = s->all; o != nullptr; o = o->next) {
            uint8_t theirs[8];
            if (o->pending != 0 && source_key(o->peer_addr, o->peer_addr_len, theirs) == n &&
                memcmp(mine, theirs, n) == 0) {
                same++;
            }
        }
    }
    if (same < per_source_limit(s, same != 0)) {
        return false;
    }
    server_log_limited(s, &s->source_warn, HALYX_LOG_WARN,
                       "refusing a connection: its source already holds %u connections that have not authenticated",
                       same);
    return true;
}

// Whether a new connection from this peer address is refused for its source; at the server's cap
// one unauthenticated connection makes room for it.
bool over_pending_bounds(halyx_server_t *s, const uint8_t *addr, uint32_t len)
{
    if (source_full(s, addr, len)) {
        return true;
    }
    if (s->pending_count >= pending_cap(s)) {
        evict_pending(s);
    }
    return false;
}

// Before a connection is made for an Initial: a source that holds its share already is turned
// away with the datagram alone (its client sends the Initial again later, and gets in once the
// source's connections authenticate or go).
int cb_first_initial_admit(fnr_engine_t *, const sockaddr *peer, uint32_t peer_len, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s == nullptr || peer == nullptr) {
        return 0;
    }
    return source_full(s, reinterpret_cast<const uint8_t *>(peer), peer_len) ? 1 : 0;
}

int cb_accept(fnr_engine_t *, fnr_conn_t *conn, const fnr_cid_t *scid, void *user)
{
    halyx_server_t *s = server_of(user);
    uint8_t peer[128];
    uint32_t peer_len = 0;
    if (fnr_conn_get_peer_addr(conn, peer, sizeof(peer), &peer_len) != 0) {
        peer_len = 0;
    }
    s->attempts++;
    if (over_pending_bounds(s, peer, peer_len)) {
        return -1;
    }
    auto *ss = static_cast<server_session_t *>(calloc(1, sizeof(server_session_t)));
    if (ss == nullptr) {
        server_log(s, HALYX_LOG_ERROR, "accept: connection context alloc failed");
        return -1;
    }
    ss->magic = kServerSessionMagic;
    ss->server = s;
    if (scid != nullptr) {
        ss->cid = *scid;
    }
    ss->spoof_warn.window_ms = -1;
    ss->capsule_log.window_ms = -1;
    ss->accepted_ms = server_mono_ms();
    memcpy(ss->peer_addr, peer, peer_len);
    ss->peer_addr_len = peer_len;
    session_link(s, ss);
    fnr_conn_set_user_data(conn, ss);
    server_log_limited(s, &s->conn_log, HALYX_LOG_INFO, "connection accepted");
    return 0;
}

// Address validation (RFC 9000 8.1.2) while many handshakes are pending: a source that cannot
// receive at its address never gets past the Retry, and costs the server no connection.
int cb_retry_decide(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s == nullptr || s->pending_count < pending_cap(s) / 4) {
        return 0;
    }
    server_log_limited(s, &s->guard_warn, HALYX_LOG_INFO, "address validation (Retry): %u connections pending",
                       s->pending_count);
    return 1;
}

void cb_refuse(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *user)
{
    if (!is_session(user)) {
        return;
    }
    auto *ss = static_cast<server_session_t *>(user);
    session_free(ss->server, ss);
}

// RFC 9000 10.3.2: a restarted server must still produce the stateless-reset tokens its
// clients hold, or they notice the restart only at their idle timeout. The tokens' HMAC key is
// derived from the server's TLS private key, a secret that survives the restart; without a key
// file the engine keeps its random per-process key.
void derive_reset_key(const char *key_file, fnr_engine_config_t *ecfg)
{
    if (key_file == nullptr || key_file[0] == '\0') return;
    FILE *f = fopen(key_file, "re");
    if (f == nullptr) return;
    static uint8_t secret[65536];
    const size_t n = fread(secret, 1, sizeof secret, f);
    fclose(f);
    static const char label[] = "halyx stateless reset key";
    unsigned int out_len = 0;
    if (n > 0 && HMAC(EVP_sha256(), secret, n, reinterpret_cast<const uint8_t *>(label), sizeof label - 1,
                      ecfg->reset_token_key, &out_len) != nullptr) {
        ecfg->reset_token_key_len = out_len;
    }
    OPENSSL_cleanse(secret, n);
}

ssize_t cb_stateless_reset(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len,
                           const sockaddr *, uint32_t, void *user)
{
    halyx_server_t *s = server_of(user);
    return s == nullptr ? -1 : server_sendto(s, buf, size, peer, peer_len);
}

ssize_t cb_write_socket(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s == nullptr) {
        return -1;
    }
    server_stage_flush(s);   // no datagram overtakes those held before it
    return server_sendto(s, buf, size, peer, peer_len);
}

ssize_t cb_write_socket_ex(uint64_t, const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len,
                           void *user)
{
    return cb_write_socket(buf, size, peer, peer_len, user);
}

// send_batch: one batch of the engine's datagrams for `user` (a session, or the server before one
// exists) on the server socket; the write callback's result.
ssize_t send_batch(halyx_server_t *s, void *user, const struct iovec *msgs, unsigned int count, const sockaddr *peer,
                   uint32_t peer_len)
{
    server_session_t *ss = is_session(user) ? static_cast<server_session_t *>(user) : nullptr;
    int scratch = 0;
    int *gso_error = ss != nullptr ? &ss->gso_error : &scratch;
    const int before = *gso_error;
    udp_send_stats_t st{};
    int n = udp_send_batch(s->fd, msgs, count, peer, peer_len, s->gso_usable, gso_error, &st);
    const int err = errno;
    if (before == 0 && *gso_error != 0) {
        server_log(s, HALYX_LOG_WARN,
                   "udp-gso: runtime GSO failure (%s), sticky fallback to sendmmsg for this client (user=%s)",
                   strerror(*gso_error), ss != nullptr ? ss->user : "");
    }
    s->bytes_tx += st.bytes;
    s->udp_tx_sends += st.sends;
    s->udp_tx_datagrams += st.datagrams;
    if (st.refused > 0) {
        note_refused(s, st.refused_errno, st.refused);
    }
    if (st.datagrams > 0) {
        sent_ok(s);
    }
    if (n >= 0) {
        return n;
    }
    if (n == kUdpSendRefused) {
        return FNR_WRITE_REFUSED;
    }
    if (n == kUdpSendBlocked) {
        return FNR_WRITE_BLOCKED;
    }
    server_log(s, HALYX_LOG_ERROR, "batch send: %s (user=%s)", strerror(err), ss != nullptr ? ss->user : "");
    return FNR_WRITE_FAILED;
}

// The stage's send: the datagrams of the session (or before-accept context) that wrote them.
ssize_t stage_send(void *arg, const void *owner, uint64_t, const struct iovec *msgs, unsigned count,
                   const sockaddr *peer, uint32_t peer_len)
{
    return send_batch(static_cast<halyx_server_t *>(arg), const_cast<void *>(owner), msgs, count, peer, peer_len);
}

ssize_t cb_write_mmsg(uint64_t, const struct iovec *msgs, unsigned int count, const sockaddr *peer,
                      uint32_t peer_len, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s == nullptr) {
        return -1;
    }
    return udp_stage_write(s->stage, s->in_packet != 0, user, 0, msgs, count, peer, peer_len, stage_send, s);
}

// server_stage_flush: sends what the stage holds (see udp_stage_flush).
void server_stage_flush(halyx_server_t *s)
{
    if (s->stage != nullptr) {
        (void)udp_stage_flush(s->stage, stage_send, s);
    }
}

int cb_path_created(fnr_conn_t *, const fnr_cid_t *, uint64_t path_id, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s == nullptr) {
        return 0;
    }
    server_log(s, HALYX_LOG_INFO, "new path created: path_id=%lu", static_cast<unsigned long>(path_id));
    if (is_session(user)) {
        auto *ss = static_cast<server_session_t *>(user);
        for (uint32_t i = 0; i < ss->label_count; i++) {
            if (ss->labels[i].bound != 0 && ss->labels[i].path_id == path_id) {
                (void)server_apply_label(s, ss, &ss->labels[i]);
            }
        }
    }
    return 0;
}

void cb_path_removed(const fnr_cid_t *, uint64_t path_id, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s != nullptr) {
        server_log(s, HALYX_LOG_INFO, "path removed: path_id=%lu", static_cast<unsigned long>(path_id));
    }
}

// ---- HTTP/3 connection callbacks ----

int cb_h3_conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *cid, void *user)
{
    if (!is_session(user)) {
        return -1;
    }
    auto *ss = static_cast<server_session_t *>(user);
    ss->h3c = h3c;
    if (cid != nullptr) {
        ss->cid = *cid;
    }
    fnr_h3_conn_set_user_data(h3c, ss);
    fnr_h3_ext_datagram_set_user_data(h3c, ss);
    uint32_t len = 0;
    if (fnr_h3_conn_get_peer_addr(h3c, reinterpret_cast<sockaddr *>(ss->peer_addr), sizeof(ss->peer_addr), &len) ==
        0) {
        ss->peer_addr_len = len;
    }
    halyx_server_t *s = ss->server;
    if (s->cfg.reorder.enabled != 0) {
        const uint64_t seed = server_now_us();
        if (s->reorder_due == nullptr) {
            s->reorder_due = new (std::nothrow) deadline_heap_t;
            s->reorder_budget.limit = std::max(kServerReorderBudget, s->cfg.reorder.global_max_bytes);
        }
        const bool queue_room = s->reorder_due != nullptr && s->reorder_due->reserve(s->session_count + 1);
        ss->reorder_tx = reorder_tx_create(&s->cfg.reorder, seed);
        ss->reorder_rx = reorder_rx_create(&s->cfg.reorder, seed ^ 0x9e3779b9u, server_reorder_deliver, ss);
        ss->reorder_due.owner = ss;
        reorder_rx_set_budget(ss->reorder_rx, &s->reorder_budget);
        if (ss->reorder_tx == nullptr || ss->reorder_rx == nullptr || !queue_room) {
            server_log(s, HALYX_LOG_WARN, "reorder engine alloc failed; falling back to RAW");
            reorder_tx_free(ss->reorder_tx);
            reorder_rx_free(ss->reorder_rx);
            ss->reorder_tx = nullptr;
            ss->reorder_rx = nullptr;
        }
    }
    server_log_limited(s, &s->conn_log, HALYX_LOG_INFO, "H3 connection created");
    return 0;
}

void cb_h3_conn_handshake_finished(fnr_h3_conn_t *, void *user)
{
    if (is_session(user)) {
        auto *ss = static_cast<server_session_t *>(user);
        // Before any request: anybody can make many of these lines.
        server_log_limited(ss->server, &ss->server->handshake_log, HALYX_LOG_INFO, "H3 handshake finished");
        server_session_handshake_done(ss);
    }
}

int cb_h3_conn_close(fnr_h3_conn_t *, const fnr_cid_t *, void *user)
{
    if (!is_session(user)) {
        return 0;
    }
    auto *ss = static_cast<server_session_t *>(user);
    halyx_server_t *s = ss->server;
    // A connection that never authenticated ends in one limited line: anybody can make many.
    if (ss->authed == 0 && !has_ipv4(ss)) {
        server_log_limited(s, &s->conn_log, HALYX_LOG_INFO, "H3 connection closed (never authenticated)");
        session_free(s, ss);
        return 0;
    }
    server_log_conn_stats(s, "server conn stats", ss->user, &ss->cid);
    server_log(s, HALYX_LOG_INFO, "server dgram summary: acked=%lu lost=%lu (user=%s)",
               static_cast<unsigned long>(ss->dgram_acked), static_cast<unsigned long>(ss->dgram_lost), ss->user);
    if (ss->drops_backpressure != 0 || ss->drops_spoofed != 0) {
        server_log(s, HALYX_LOG_INFO, "session drops: backpressure=%lu (queue sojourn=%lu) spoofed=%lu (user=%s)",
                   static_cast<unsigned long>(ss->drops_backpressure), static_cast<unsigned long>(ss->drops_sojourn),
                   static_cast<unsigned long>(ss->drops_spoofed), ss->user);
    }
    server_session_release_address(s, ss);
    server_log(s, HALYX_LOG_INFO, "H3 connection closed (user=%s)", ss->user);
    session_free(s, ss);
    return 0;
}

// ---- datagram callbacks ----

void cb_dgram_mss_updated(fnr_h3_conn_t *, size_t mss, void *user)
{
    if (!is_session(user)) {
        return;
    }
    auto *ss = static_cast<server_session_t *>(user);
    ss->dgram_mss = mss;
    if (ss->authed != 0) {
        server_log(ss->server, HALYX_LOG_INFO, "datagram MSS updated: %zu (user=%s)", mss, ss->user);
    } else {
        // At the handshake's end, before any request: limited like that connection's other lines.
        server_log_limited(ss->server, &ss->server->handshake_log, HALYX_LOG_INFO,
                           "datagram MSS updated: %zu (user=%s)", mss, ss->user);
    }
}

void cb_dgram_acked(fnr_h3_conn_t *, uint64_t, void *user)
{
    if (is_session(user)) {
        auto *ss = static_cast<server_session_t *>(user);
        ss->dgram_acked++;
        ss->server->dgram_acked++;
    }
}

int cb_dgram_lost(fnr_h3_conn_t *, uint64_t id, void *user)
{
    if (!is_session(user)) {
        return 0;
    }
    auto *ss = static_cast<server_session_t *>(user);
    ss->dgram_lost++;
    ss->server->dgram_lost++;
    if (ss->dgram_lost % 256 == 0) {
        server_log(ss->server, HALYX_LOG_WARN, "datagram loss: lost=%lu acked=%lu (last_dgram_id=%lu user=%s)",
                   static_cast<unsigned long>(ss->dgram_lost), static_cast<unsigned long>(ss->dgram_acked),
                   static_cast<unsigned long>(id), ss->user);
        server_log_conn_stats(ss->server, "server loss checkpoint", ss->user, &ss->cid);
    }
    return 0;
}

void cb_dgram_write(fnr_h3_conn_t *, void *user)
{
    halyx_server_t *s = server_of(user);
    if (s != nullptr && s->tun_paused != 0) {
        s->tun_paused = 0;
        server_log(s, HALYX_LOG_DEBUG, "TUN read resumed (QUIC queue has space)");
    }
}

// ---- ICMP ----

// Each client has its own budget of ICMP errors (10 a second), so that no client's traffic
// uses up another's answers; errors no client's traffic drew share the server's.
bool icmp_allow(client_icmp_bucket_t *b)
{
    return client_icmp_allow(b, server_mono_ms());
}

// The budget of an error about pkt that no session's downlink drew: its source's, when that is a
// client's address, else the server's.
client_icmp_bucket_t *icmp_bucket_of_source(halyx_server_t *s, const uint8_t *pkt, size_t len)
{
    uint32_t off = 0;
    if ((pkt[0] >> 4) == 4 && len >= 20) {
        off = server_addr_offset(s, pkt + 12);
    } else if ((pkt[0] >> 4) == 6 && len >= 40 && s->pool.has_ipv6 != 0) {
        off = addr_pool6_offset(&s->pool, pkt + 8);
        off = off >= 1 && off <= 254 ? off : 0;
    }
    server_session_t *ss = off != 0 && off < kServerSlots ? s->sessions[off] : nullptr;
    return ss != nullptr ? &ss->icmp : &s->icmp;
}

struct tun_writer_t {
    halyx_server_t *s;
    bool written;
};

void write_to_tun(const uint8_t *pkt, size_t len, void *user)
{
    auto *w = static_cast<tun_writer_t *>(user);
    w->s->cbs.tun_output(pkt, len, w->s->user);
    w->written = true;
}

// The source of every ICMP error the server writes into its own TUN: the TUN's peer address
// (the pool's network address). The TUN's own address would be dropped by the kernel as a
// martian, and the error would never reach the sender.
void icmp_tun_src4(const halyx_server_t *s, uint8_t out[4])
{
    memcpy(out, s->pool.base, 4);
}

bool icmp4_into_tun(halyx_server_t *s, client_icmp_bucket_t *b, uint8_t type, uint8_t code, uint16_t mtu,
                    const uint8_t *pkt, size_t len)
{
    if (!icmp_allow(b)) {
        return false;
    }
    uint8_t src[4];
    icmp_tun_src4(s, src);
    tun_writer_t w{s, false};
    return icmp4_error(write_to_tun, &w, src, type, code, mtu, pkt, len) == ICMP_ERROR_WRITTEN;
}

bool icmp6_into_tun(halyx_server_t *s, client_icmp_bucket_t *b, uint8_t type, uint8_t code, uint32_t mtu,
                    const uint8_t *pkt, size_t len)
{
    if (s->pool.has_ipv6 == 0 || !icmp_allow(b)) {
        return false;
    }
    tun_writer_t w{s, false};
    return icmp6_error(write_to_tun, &w, s->pool.base6, type, code, mtu, pkt, len) == ICMP_ERROR_WRITTEN;
}

struct client_writer_t {
    server_session_t *ss;
};

void write_to_client(const uint8_t *pkt, size_t len, void *user)
{
    server_session_t *ss = static_cast<client_writer_t *>(user)->ss;
    uint8_t buf[kIcmpToClientBuf];
    size_t n = 0;
    if (fnr_masque_frame_datagram(buf, sizeof(buf), &n, ss->stream_id, pkt, len) != 0) {
        return;
    }
    if (fnr_h3_ext_datagram_send(ss->h3c, buf, n, nullptr, 5) == 0) {
        ss->server->dgram_sent++;
    }
}

bool icmp_to_client(server_session_t *ss, bool v6, uint8_t type, uint8_t code, const uint8_t *pkt, size_t len)
{
    halyx_server_t *s = ss->server;
    if (!icmp_allow(&ss->icmp)) {
        return false;
    }
    client_writer_t w{ss};
    if (v6) {
        uint8_t src[16];
        addr_pool6_server_addr(&s->pool, src);
        return icmp6_error(write_to_client, &w, src, type, code, 0, pkt, len) == ICMP_ERROR_WRITTEN;
    }
    uint8_t src[4];
    addr_pool_server_addr(&s->pool, src);
    return icmp4_error(write_to_client, &w, src, type, code, 0, pkt, len) == ICMP_ERROR_WRITTEN;
}

// ---- uplink ----

void spoofed(server_session_t *ss, bool v6)
{
    halyx_server_t *s = ss->server;
    ss->drops_spoofed++;
    s->drops_spoofed++;
    uint64_t held = 0;
    if (!server_warn_allow(&ss->spoof_warn, server_mono_ms(), &held)) {
        return;
    }
    if (held != 0) {
        server_log(s, HALYX_LOG_WARN, "%s: src IP mismatch (user=%s; %lu more not logged, %lu dropped in all)",
                   v6 ? "dropping IPv6 packet" : "dropping packet", ss->user, static_cast<unsigned long>(held),
                   static_cast<unsigned long>(ss->drops_spoofed));
    } else {
        server_log(s, HALYX_LOG_WARN, v6 ? "dropping IPv6 packet: src IP mismatch (user=%s)"
                                         : "dropping packet: src IP mismatch (user=%s)",
                   ss->user);
    }
}

// deliver_in_place: one inner packet from the client into the TUN, its hop limit lowered in the
// caller's buffer (which the caller gives up for it).
void deliver_in_place(server_session_t *ss, uint8_t *pkt, size_t len)
{
    halyx_server_t *s = ss->server;
    if (len < 1 || len > kMaxPacket) {
        return;
    }
    const int ver = pkt[0] >> 4;
    if (ver == 4) {
        if (len < 20) {
            return;
        }
        if (memcmp(pkt + 12, ss->ipv4, 4) != 0) {
            spoofed(ss, false);
            return;
        }
    } else if (ver == 6) {
        if (len < 40) {
            return;
        }
        if (ss->has_ipv6 == 0 || memcmp(pkt + 8, ss->ipv6, 16) != 0) {
            spoofed(ss, true);
            return;
        }
    } else {
        return;
    }
    if (ver == 6 && s->pool.has_ipv6 == 0 && pkt[7] < 2) {
        return;
    }
    // The fix changes nothing when it refuses the packet, so the ICMP error quotes it as it came.
    if (client_downlink_fix(pkt, len, nullptr, nullptr) != 0) {
        if (icmp_to_client(ss, ver == 6, ver == 6 ? 3 : 11, 0, pkt, len)) {
            server_log(s, HALYX_LOG_DEBUG, ver == 6 ? "sent ICMPv6 Time Exceeded to client (user=%s)"
                                                    : "sent ICMP Time Exceeded to client (user=%s)",
                       ss->user);
        }
        return;
    }
    s->tun_bytes += len;
    s->tun_packets++;
    s->cbs.tun_output(pkt, len, s->user);
}

// deliver_to_tun: the same for a packet in a buffer that stays the caller's.
void deliver_to_tun(server_session_t *ss, const uint8_t *pkt, size_t len)
{
    static uint8_t copy[kMaxPacket];
    if (len < 1 || len > kMaxPacket) {
        return;
    }
    memcpy(copy, pkt, len);
    deliver_in_place(ss, copy, len);
}

void cb_dgram_read(fnr_h3_conn_t *, const void *data, size_t len, void *user, uint64_t)
{
    if (!is_session(user)) {
        return;
    }
    auto *ss = static_cast<server_session_t *>(user);
    if (ss->tunnel_up == 0) {
        return;
    }
    uint64_t qsid = 0;
    uint64_t ctx = 0;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    if (fnr_masque_unframe_datagram(static_cast<const uint8_t *>(data), len, &qsid, &ctx, &payload, &plen) != 0) {
        return;
    }
    // Only context 0 (IP packets) is in use, and only on the session's own request stream
    // (RFC 9484 4.7, RFC 9297 2.1): anything else is not the tunnel's packet.
    if (qsid != ss->stream_id / 4 || ctx != 0) {
        ss->server->dgram_misaddressed++;
        server_log(ss->server, HALYX_LOG_DEBUG,
                   "dgram: not the tunnel's (quarter stream id %llu, context id %llu); dropping (user=%s)",
                   static_cast<unsigned long long>(qsid), static_cast<unsigned long long>(ctx), ss->user);
        return;
    }
    if (plen == 0) {
        return;
    }
    if ((payload[0] & 0xd0) == 0x40) {
        tunnel_pin_reply_flow(ss->h3c, payload, plen, ss->server->cfg.scheduler == HALYX_SCHED_WLB_UDP_PIN);
        // The payload lies in the packet's decryption buffer, which the stack hands over for the
        // call (fnr_h3.h): the hop limit is lowered there, not in a copy.
        deliver_in_place(ss, const_cast<uint8_t *>(payload), plen);
    } else if (payload[0] == kReorderType) {
        if (ss->reorder_rx != nullptr) {
            reorder_rx_input(ss->reorder_rx, payload, plen, server_now_us());
            server_reorder_schedule(ss->server, ss);
        } else {
            server_log(ss->server, HALYX_LOG_DEBUG, "dgram: reorder packet but rx engine off; dropping (user=%s)",
                       ss->user);
        }
    } else {
        server_log(ss->server, HALYX_LOG_DEBUG, "dgram: unknown reorder type 0x%02x; dropping (user=%s)", payload[0],
                   ss->user);
    }
}

// The start-up lines of the configured keys: each key's length only (a digest of a key lets a
// reader of the log test guesses offline), and a warning for a key not made like --genkey's.
void report_keys(halyx_server_t *s)
{
    const char *g = s->cfg.auth_key;
    if (g[0] != '\0') {
        server_log(s, HALYX_LOG_INFO, "auth: global psk loaded len=%zu", strlen(g));
        if (!key_is_generated(g)) {
            server_log(s, HALYX_LOG_WARN,
                       "auth: the global key is not a generated key (32 random bytes in base64, as --genkey prints); "
                       "a chosen key can be guessed");
        }
    } else {
        server_log(s, HALYX_LOG_INFO, "auth: no global psk configured");
    }
    for (int i = 0; i < s->cfg.user_count; i++) {
        const char *k = s->cfg.users.key[i];
        if (k[0] == '\0') {
            continue;
        }
        server_log(s, HALYX_LOG_INFO, "auth: user '%s' psk loaded len=%zu", s->cfg.users.name[i], strlen(k));
        if (!key_is_generated(k)) {
            server_log(s, HALYX_LOG_WARN,
                       "auth: the key of user '%s' is not a generated key (32 random bytes in base64, as --genkey "
                       "prints); a chosen key can be guessed",
                       s->cfg.users.name[i]);
        }
    }
}

// Whether memory should go back to the system: the sessions fell well below their peak, or many
// handshakes came and went (a refused one cost memory too, while its connection existed).
bool wants_trim(const halyx_server_t *s, int64_t now)
{
    return (s->session_peak >= 64 && s->session_count < s->session_peak / 2) || s->attempts >= 256 ||
           (s->trim_due_ms != 0 && now >= s->trim_due_ms);
}

// Closes the connections past their authentication deadline, and gives memory back to the
// system once the sessions fell well below their peak (the allocator keeps freed memory).
void guard_tick(halyx_server_t *s)
{
    const int64_t now = server_mono_ms();
    if (s->pending_count != 0 && now - s->guard_scan_ms >= kGuardScanMs) {
        s->guard_scan_ms = now;
        uint32_t closed = 0;
        for (server_session_t *ss = s->all; ss != nullptr; ss = ss->next) {
            if (ss->pending != 0 && ss->deadline_closed == 0 && now - ss->accepted_ms > kAuthDeadlineMs) {
                ss->deadline_closed = 1;
                closed++;
                (void)fnr_h3_conn_close(s->engine, &ss->cid);
            }
        }
        if (closed != 0) {
            server_log_limited(s, &s->deadline_log, HALYX_LOG_INFO,
                               "closed %u connections: no authenticated request within %d s", closed,
                               static_cast<int>(kAuthDeadlineMs / 1000));
            fnr_engine_main_logic(s->engine);
        }
    }
    if (wants_trim(s, now) && now - s->trim_ms >= kTrimEveryMs) {
        s->trim_ms = now;
        if (s->attempts >= 256) {
            // Handshakes still come fast: what went back now would be taken again at once, each
            // page faulted in and zeroed anew. Once they calm down (and the connections refused
            // or closed meanwhile have left their closing state).
            s->attempts = 0;
            s->trim_due_ms = now + kTrimAgainMs;
            return;
        }
        s->trim_due_ms = 0;
        s->session_peak = s->session_count;
        (void)malloc_trim(0);
    }
}

void log_bridge(void *user, int32_t level, const char *line)
{
    server_log(static_cast<halyx_server_t *>(user), static_cast<uint32_t>(level), "%s", line);
}

}  // namespace

// ---- shared services ----

void server_log(halyx_server_t *s, uint32_t level, const char *fmt, ...)
{
    if (s == nullptr || s->cbs.log == nullptr || level < s->log_level) {
        return;
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    s->cbs.log(static_cast<int32_t>(level), line, s->user);
}

void server_reorder_schedule(halyx_server_t *s, server_session_t *ss)
{
    if (s->reorder_due == nullptr) {
        return;
    }
    const uint64_t due = reorder_rx_next_due(ss->reorder_rx);
    if (due == UINT64_MAX) {
        s->reorder_due->remove(&ss->reorder_due);
    } else if (ss->reorder_due.pos == 0 || ss->reorder_due.at != due) {
        // Room for every session with an engine was reserved when its engine was made.
        (void)s->reorder_due->set(&ss->reorder_due, due);
    }
}

uint64_t server_now_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

int64_t server_mono_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool server_warn_allow(server_warn_limiter_t *l, int64_t now_ms, uint64_t *held_back)
{
    constexpr int64_t kWindowMs = 10000;
    constexpr uint32_t kLines = 10;
    if (l->window_ms < 0 || now_ms - l->window_ms >= kWindowMs || now_ms < l->window_ms) {
        l->window_ms = now_ms;
        l->lines = 0;
    }
    if (l->lines >= kLines) {
        l->suppressed++;
        return false;
    }
    l->lines++;
    *held_back = l->suppressed;
    l->suppressed = 0;
    return true;
}

void server_vlog_limited(halyx_server_t *s, server_warn_limiter_t *l, uint32_t level, const char *fmt, va_list ap)
{
    if (s == nullptr || s->cbs.log == nullptr || level < s->log_level) {
        return;
    }
    uint64_t held = 0;
    if (!server_warn_allow(l, server_mono_ms(), &held)) {
        return;
    }
    char line[512];
    vsnprintf(line, sizeof(line), fmt, ap);
    if (held != 0) {
        server_log(s, level, "%s (%lu similar lines not logged)", line, static_cast<unsigned long>(held));
    } else {
        server_log(s, level, "%s", line);
    }
}

void server_log_limited(halyx_server_t *s, server_warn_limiter_t *l, uint32_t level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    server_vlog_limited(s, l, level, fmt, ap);
    va_end(ap);
}

bool server_shared_key(const halyx_config_t *cfg, char *first, size_t first_size, char *second, size_t second_size)
{
    // Slot -1 is the global key; a user without a key of their own shares nothing.
    auto key_of = [cfg](int i) { return i < 0 ? cfg->auth_key : cfg->users.key[i]; };
    auto name_of = [cfg](int i, char *out, size_t size) {
        if (i < 0) {
            snprintf(out, size, "the global key");
        } else {
            snprintf(out, size, "user '%s'", cfg->users.name[i]);
        }
    };
    for (int i = -1; i < cfg->user_count; i++) {
        for (int j = i + 1; j < cfg->user_count; j++) {
            const char *a = key_of(i);
            const char *b = key_of(j);
            const size_t al = strnlen(a, HALYX_CFG_KEY_LEN);
            if (al > 0 && key_equal(reinterpret_cast<const uint8_t *>(a), al, reinterpret_cast<const uint8_t *>(b),
                                    strnlen(b, HALYX_CFG_KEY_LEN)) == 0) {
                name_of(i, first, first_size);
                name_of(j, second, second_size);
                return true;
            }
        }
    }
    return false;
}

void server_peer_addr_text(const server_session_t *ss, char *buf, size_t size)
{
    if (size == 0) {
        return;
    }
    buf[0] = '\0';
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    sockaddr_storage sa{};
    memcpy(&sa, ss->peer_addr, sizeof(sa) < sizeof(ss->peer_addr) ? sizeof(sa) : sizeof(ss->peer_addr));
    if (ss->peer_addr_len >= sizeof(sockaddr_in) && sa.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    } else if (ss->peer_addr_len >= sizeof(sockaddr_in6) && sa.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, host, sizeof(host));
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        }
        port = ntohs(in6->sin6_port);
    }
    snprintf(buf, size, "%s:%u", host, port);
}

void server_log_conn_stats(halyx_server_t *s, const char *label, const char *user, const fnr_cid_t *cid)
{
    if (s->engine == nullptr || s->cbs.log == nullptr || s->log_level > HALYX_LOG_INFO) {
        return;
    }
    fnr_conn_stats_t st = fnr_conn_get_stats(s->engine, cid);
    server_log(s, HALYX_LOG_INFO,
               "%s (user=%s): send=%u recv=%u lost=%u lost_dgram=%u srtt=%.2fms min_rtt=%.2fms inflight=%lu "
               "app_bytes=%lu standby_bytes=%lu mp_state=%d fec_enable=%u fec_send=%u fec_recover=%u",
               label, user, st.send_count, st.recv_count, st.lost_count, st.lost_dgram_count,
               static_cast<double>(st.srtt) / 1000.0, static_cast<double>(st.min_rtt) / 1000.0,
               static_cast<unsigned long>(st.inflight_bytes), static_cast<unsigned long>(st.total_app_bytes),
               static_cast<unsigned long>(st.standby_app_bytes), static_cast<int>(st.mp_state),
               static_cast<unsigned>(st.enable_fec), st.fec_send_cnt, st.fec_recover_cnt);
    fnr_conn_stats_free(&st);
}

void server_kick_engine(halyx_server_t *s)
{
    if (s->gso_configured != 0 && s->engine != nullptr) {
        fnr_engine_main_logic(s->engine);
    }
}

uint32_t server_addr_offset(const halyx_server_t *s, const uint8_t addr[4])
{
    uint32_t a = 0;
    uint32_t b = 0;
    memcpy(&a, addr, 4);
    memcpy(&b, s->pool.base, 4);
    const uint32_t off = ntohl(a) - ntohl(b);
    return (ntohl(a) > ntohl(b) && off <= 254) ? off : 0;
}

void server_pending_leave(halyx_server_t *s, server_session_t *ss)
{
    if (ss->pending == 0) {
        return;
    }
    ss->pending = 0;
    s->pending_count--;
    if (s->pending_by_source != nullptr) {
        s->pending_by_source->remove(&ss->pending_src);
    }
}

void server_session_authenticated(server_session_t *ss)
{
    ss->authed = 1;
    server_pending_leave(ss->server, ss);
}

void server_table_put(halyx_server_t *s, uint32_t offset, server_session_t *ss)
{
    if (offset == 0 || offset >= kServerSlots || s->sessions[offset] != nullptr) {
        return;
    }
    s->sessions[offset] = ss;
    s->client_count++;
}

bool server_table_take(halyx_server_t *s, uint32_t offset, server_session_t *ss)
{
    if (offset == 0 || offset >= kServerSlots || s->sessions[offset] != ss || ss == nullptr) {
        return false;
    }
    s->sessions[offset] = nullptr;
    s->client_count--;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, ss->ipv4, addr, sizeof(addr));
    server_log(s, HALYX_LOG_INFO, "session removed: %s (active=%d user=%s)", addr, static_cast<int>(s->client_count),
               ss->user);
    if (s->cbs.session_removed != nullptr) {
        s->cbs.session_removed(offset, HALYX_ERR_CLOSED, s->user);
    }
    return true;
}

int server_pin_index(const halyx_server_t *s, const char *user)
{
    for (uint32_t i = 0; i < s->pin_count; i++) {
        if (strncmp(s->pins[i].user, user, HALYX_CFG_NAME_LEN) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int server_pin_of_offset(const halyx_server_t *s, uint32_t offset)
{
    for (uint32_t i = 0; i < s->pin_count; i++) {
        if (s->pins[i].offset == offset) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void server_release_offset(halyx_server_t *s, uint32_t offset)
{
    if (offset == 0 || offset >= kServerSlots || s->sessions[offset] != nullptr) {
        return;
    }
    uint8_t addr[4];
    uint32_t b = 0;
    memcpy(&b, s->pool.base, 4);
    const uint32_t a = htonl(ntohl(b) + offset);
    memcpy(addr, &a, 4);
    addr_pool_release(&s->pool, addr);
}

void server_void_leases(halyx_server_t *s, uint32_t offset)
{
    for (server_lease_t &l : s->leases) {
        if (l.offset == offset) {
            l = server_lease_t{};
        }
    }
}

void server_save_lease(halyx_server_t *s, const server_session_t *ss, uint32_t offset)
{
    server_void_leases(s, offset);
    if (ss->user[0] == '\0') {
        return;
    }
    server_lease_t *slot = nullptr;
    for (auto &l : s->leases) {
        if (l.offset != 0 && strncmp(l.user, ss->user, sizeof(l.user)) == 0) {
            slot = &l;
            break;
        }
    }
    for (uint32_t i = 0; slot == nullptr && i < kServerLeases; i++) {
        if (s->leases[i].offset == 0) {
            slot = &s->leases[i];
        }
    }
    if (slot == nullptr) {
        server_log(s, HALYX_LOG_WARN, "lease table full, could not save lease for '%s'", ss->user);
        return;
    }
    memcpy(slot->user, ss->user, sizeof(slot->user));
    slot->offset = offset;
    slot->proven = ss->user_proven;
}

// The session's slot and address go back (its lease kept for its user, a pinned address kept
// for its pin), and the session forgets them, so that a later close does nothing twice.
void server_session_release_address(halyx_server_t *s, server_session_t *ss)
{
    if (has_ipv4(ss)) {
        const uint32_t off = server_addr_offset(s, ss->ipv4);
        // Only the holder of the slot gives the address back: a session that was replaced (or
        // never entered) must not free an address another client now uses.
        if (off != 0 && server_table_take(s, off, ss) && server_pin_of_offset(s, off) < 0) {
            server_save_lease(s, ss, off);
            addr_pool_release(&s->pool, ss->ipv4);
        }
    }
    memset(ss->ipv4, 0, sizeof(ss->ipv4));
    memset(ss->ipv6, 0, sizeof(ss->ipv6));
    ss->has_ipv6 = 0;
}

void server_end_tunnel(halyx_server_t *s, server_session_t *ss, const char *how)
{
    if (ss->tunnel_request == nullptr) {
        return;
    }
    if (how != nullptr) {
        server_log(s, HALYX_LOG_INFO, "tunnel stream ended (%s): tunnel down (user=%s)", how, ss->user);
    }
    ss->tunnel_up = 0;
    ss->tunnel_request = nullptr;
    server_session_release_address(s, ss);
    server_request_close(s, ss);
}

void server_request_close(halyx_server_t *s, server_session_t *ss)
{
    if (ss->close_pending == 0) {
        ss->close_pending = 1;
        s->close_pending++;
        ss->close_prev = nullptr;
        ss->close_next = s->close_list;
        if (s->close_list != nullptr) {
            s->close_list->close_prev = ss;
        }
        s->close_list = ss;
    }
    // The refusal leaves with the next engine run; the close comes after it.
    ss->close_after = s->ticks + 1;
}

int server_apply_label(halyx_server_t *s, server_session_t *ss, const server_path_label_t *lb)
{
    int rc = 0;
    if (lb->has_weight != 0 && fnr_conn_set_path_weight(s->engine, &ss->cid, lb->path_id, lb->weight) != 0) {
        rc = HALYX_ERR_ENGINE;
    }
    if (lb->has_dscp != 0 && fnr_conn_set_path_dscp_mask(s->engine, &ss->cid, lb->path_id, lb->dscp_mask) != 0) {
        rc = HALYX_ERR_ENGINE;
    }
    return rc;
}

void server_get_egress_acl(const halyx_server_t *s, const egress_rule_t **allow, uint32_t *allow_count,
                           const egress_rule_t **deny, uint32_t *deny_count, egress_rule_t pool_rules[2])
{
    *allow = s->cfg.hybrid.egress_allow;
    *allow_count = s->cfg.hybrid.egress_allow_count;
    *deny = s->cfg.hybrid.egress_deny;
    *deny_count = s->cfg.hybrid.egress_deny_count;
    memset(pool_rules, 0, 2 * sizeof(egress_rule_t));
    pool_rules[0].ip_version = 4;
    pool_rules[0].prefix_len = static_cast<uint8_t>(s->pool.prefix_len);
    memcpy(pool_rules[0].addr, s->pool.base, 4);   // the pool keeps its network address
    if (s->pool.has_ipv6 != 0) {
        pool_rules[1].ip_version = 6;
        pool_rules[1].prefix_len = static_cast<uint8_t>(s->pool.prefix6_len);
        for (unsigned bit = 0; bit < 128; bit++) {
            if (bit < s->pool.prefix6_len && (s->pool.base6[bit / 8] & (0x80u >> (bit % 8))) != 0) {
                pool_rules[1].addr[bit / 8] = static_cast<uint8_t>(pool_rules[1].addr[bit / 8] | (0x80u >> (bit % 8)));
            }
        }
    }
}

int server_egress_fd_register(halyx_server_t *s, int fd, int want_read, int want_write, void *flow)
{
    if (s->cbs.egress_fd_register == nullptr) {
        return -1;
    }
    (void)s->cbs.egress_fd_register(fd, want_read, want_write, flow, s->user);
    return 0;
}

bool server_has_egress_fd_register(const halyx_server_t *s)
{
    return s->cbs.egress_fd_register != nullptr;
}

void server_egress_fd_unregister(halyx_server_t *s, int fd)
{
    if (s->cbs.egress_fd_unregister != nullptr) {
        s->cbs.egress_fd_unregister(fd, s->user);
    }
}

// ---- public API ----

halyx_server_t *halyx_server_create(const halyx_config_t *cfg, const halyx_server_callbacks_t *cbs, void *user)
{
    if (cfg == nullptr || cbs == nullptr || cbs->abi_version != HALYX_ABI_VERSION || cbs->tun_output == nullptr ||
        cbs->tunnel_config_ready == nullptr) {
        return nullptr;
    }
    auto *s = static_cast<halyx_server_t *>(calloc(1, sizeof(halyx_server_t)));
    if (s == nullptr) {
        return nullptr;
    }
    memcpy(&s->cfg, cfg, sizeof(s->cfg));
    size_t n = cbs->struct_size >= 1 && cbs->struct_size < sizeof(halyx_server_callbacks_t)
                   ? cbs->struct_size
                   : sizeof(halyx_server_callbacks_t);
    memcpy(&s->cbs, cbs, n);
    s->user = user;
    s->log_level = s->cfg.log_level;
    s->fd = -1;
    s->max_clients = s->cfg.max_clients < 1 ? 64 : static_cast<uint32_t>(s->cfg.max_clients);
    s->icmp.tokens = 10;
    s->icmp.window_ms = 0;
    s->auth_warn.window_ms = -1;
    s->tcp_warn.window_ms = -1;
    s->request_warn.window_ms = -1;
    s->guard_warn.window_ms = -1;
    s->source_warn.window_ms = -1;
    s->deadline_log.window_ms = -1;
    s->engine_log.window_ms = -1;
    s->conn_log.window_ms = -1;
    s->handshake_log.window_ms = -1;
    s->evict_log.window_ms = -1;
    s->created_us = server_now_us();

    report_keys(s);

    halyx_hybrid_config_t &hy = s->cfg.hybrid;
    if (hy.tcp > 2) {
        hy.tcp = 2;
        server_log(s, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "Tcp");
    }
    if (hy.tcp_max_flows == 0) {
        hy.tcp_max_flows = 256;
        server_log(s, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "TcpMaxFlows");
    }
    if (hy.tcp_connect_timeout_sec == 0) {
        hy.tcp_connect_timeout_sec = 10;
        server_log(s, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "TcpConnectTimeoutSec");
    }
    if (hy.tcp_max_global_flows == 0) {
        hy.tcp_max_global_flows = 4096;
        server_log(s, HALYX_LOG_WARN, "invalid [Hybrid] %s; using default", "TcpMaxGlobalFlows");
    }
    s->tcp_global_limit = hy.tcp_max_global_flows;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        const uint64_t room = rl.rlim_cur > 64 ? rl.rlim_cur - 64 : 0;
        if (room < s->tcp_global_limit) {
            s->tcp_global_limit = static_cast<uint32_t>(room);
        }
    }

    if (s->cfg.subnet[0] == '\0') {
        server_log(s, HALYX_LOG_ERROR, "subnet not configured");
        free(s);
        return nullptr;
    }
    if (addr_pool_init(&s->pool, s->cfg.subnet) != 0) {
        server_log(s, HALYX_LOG_ERROR, "failed to init address pool: %s", s->cfg.subnet);
        free(s);
        return nullptr;
    }
    if (s->cfg.subnet6[0] != '\0' && addr_pool6_init(&s->pool, s->cfg.subnet6) != 0) {
        server_log(s, HALYX_LOG_ERROR, "failed to init IPv6 pool: %s", s->cfg.subnet6);
        free(s);
        return nullptr;
    }
    // A released address rests for one idle timeout before another client may have it: as long
    // as the server itself keeps a silent client's session (and so its address), so the flows
    // of the client who had it have had that long to end before they could reach anyone else.
    // The same user coming back within it gets the address again (its lease).
    addr_pool_set_hold(&s->pool, static_cast<uint32_t>(kConnIdleTimeoutMs), nullptr);
    s->stage = static_cast<udp_stage_t *>(calloc(1, sizeof(udp_stage_t)));

    for (int i = 0; i < s->cfg.user_count; i++) {
        const char *ip = s->cfg.users.fixed_ip[i];
        const char *name = s->cfg.users.name[i];
        if (ip[0] == '\0') {
            continue;
        }
        uint8_t a[4];
        if (inet_pton(AF_INET, ip, a) != 1) {
            server_log(s, HALYX_LOG_WARN, "invalid fixed IP '%s' for user '%s' — skipping", ip, name);
            continue;
        }
        const uint32_t off = server_addr_offset(s, a);
        if (off == 0 || off > s->pool.count) {
            server_log(s, HALYX_LOG_WARN, "fixed IP '%s' for user '%s' outside subnet — skipping", ip, name);
            continue;
        }
        uint8_t got[4];
        if (s->pin_count >= kServerPins || addr_pool_alloc_pinned(&s->pool, off, got) != 0) {
            server_log(s, HALYX_LOG_WARN, "fixed IP '%s' for user '%s' already in use — skipping", ip, name);
            continue;
        }
        server_pin_t &p = s->pins[s->pin_count++];
        snprintf(p.user, sizeof(p.user), "%s", name);
        p.offset = off;
        memcpy(p.addr, got, 4);
        server_log(s, HALYX_LOG_INFO, "pinned IP %s reserved for user '%s'", ip, name);
    }
    if (hy.enabled != 0 && s->pool.prefix_len <= 23) {
        server_log(s, HALYX_LOG_WARN,
                   "hybrid TCP-lane: pool subnet is wider than /24 (prefix_len=%u) — client-to-client TCP between "
                   "clients outside a shared /24 will be denied by the egress ACL; use a /24-or-narrower pool or add "
                   "an EgressAllow entry",
                   s->pool.prefix_len);
    }

    fnr_engine_ssl_config_t ssl{};
    ssl.private_key_file = s->cfg.tls_key[0] != '\0' ? s->cfg.tls_key : nullptr;
    ssl.cert_file = s->cfg.tls_cert[0] != '\0' ? s->cfg.tls_cert : nullptr;
    static char default_ciphers[] = HALYX_DEFAULT_TLS_CIPHERS;
    static char groups[] = "P-256:X25519:P-384:P-521";
    ssl.ciphers = s->cfg.tls_ciphers[0] != '\0' ? s->cfg.tls_ciphers : default_ciphers;
    ssl.groups = groups;

    fnr_engine_config_t ecfg{};
    if (fnr_engine_get_default_config(&ecfg, FNR_ENGINE_SERVER) != 0) {
        free(s->stage);
        free(s);
        return nullptr;
    }
    derive_reset_key(ssl.private_key_file, &ecfg);
    // Tables sized for the configured clients: the engine's default of a million buckets per table
    // costs a noticeable part of a second of CPU at every start.
    ecfg.conns_hash_buckets = conn_hash_buckets(s->cfg.max_clients);
    ecfg.recv_ooo_budget = kServerRecvOooBudget;
    ecfg.own_window_budget = kServerLaneWindowBudget;
    ecfg.log_level = s->log_level == HALYX_LOG_DEBUG ? FNR_LOG_DEBUG
                     : s->log_level == HALYX_LOG_ERROR ? FNR_LOG_ERROR
                                                       : FNR_LOG_WARN;
    fnr_engine_callbacks_t ecb{};
    ecb.set_event_timer = cb_set_event_timer;
    ecb.log_write_error = cb_log_write;
    ecb.log_write_stats = cb_log_stats;
    fnr_transport_callbacks_t tcb{};
    tcb.server_accept = cb_accept;
    tcb.server_refuse = cb_refuse;
    tcb.retry_decide = cb_retry_decide;
    tcb.first_initial_admit = cb_first_initial_admit;
    tcb.stateless_reset = cb_stateless_reset;
    tcb.write_socket = cb_write_socket;
    tcb.write_socket_ex = cb_write_socket_ex;
    tcb.path_created_notify = cb_path_created;
    tcb.path_removed_notify = cb_path_removed;
    tcb.conn_send_packet_before_accept = cb_write_socket;
    if (gso_setup(s->cfg.udp_gso, cb_write_mmsg, &tcb, &ecfg, &s->gso_usable) == 1) {
        s->gso_configured = 1;
        server_log(s, HALYX_LOG_INFO, "%s", gso_report_line(s->gso_usable));
    }
    s->engine = fnr_engine_create(FNR_ENGINE_SERVER, &ecfg, &ssl, &ecb, &tcb, s);
    if (s->engine == nullptr) {
        free(s->stage);
        free(s);
        return nullptr;
    }
    if (s->cfg.scheduler == HALYX_SCHED_BACKUP_FEC) {
        server_log(s, HALYX_LOG_WARN,
                   "backup_fec scheduler requested but library built without FEC support "
                   "(FNR_ENABLE_FEC/FNR_ENABLE_XOR); downgrading to minrtt");
    }
    conn_settings_input_t in{};
    conn_settings_input_from_config(&s->cfg, 1, s->gso_configured, &in);
    fnr_conn_settings_t settings{};
    conn_settings_build(&in, &settings);
    settings.peer_stream_window = kServerPeerStreamWindow;
    fnr_server_set_conn_settings(s->engine, &settings);
    conn_settings_report(&in, &settings, s->cfg.fec_enable, hy.enabled, log_bridge, s);

    fnr_h3_callbacks_t h3{};
    h3.h3c_cbs.h3_conn_create_notify = cb_h3_conn_create;
    h3.h3c_cbs.h3_conn_close_notify = cb_h3_conn_close;
    h3.h3c_cbs.h3_conn_handshake_finished = cb_h3_conn_handshake_finished;
    h3.h3r_cbs.h3_request_create_notify = server_cb_h3_request_create;
    h3.h3r_cbs.h3_request_close_notify = server_cb_h3_request_close;
    h3.h3r_cbs.h3_request_read_notify = server_cb_h3_request_read;
    h3.h3r_cbs.h3_request_write_notify = server_cb_h3_request_write;
    h3.h3r_cbs.h3_request_closing_notify = server_cb_h3_request_closing;
    h3.h3_ext_dgram_cbs.dgram_read_notify = cb_dgram_read;
    h3.h3_ext_dgram_cbs.dgram_write_notify = cb_dgram_write;
    h3.h3_ext_dgram_cbs.dgram_acked_notify = cb_dgram_acked;
    h3.h3_ext_dgram_cbs.dgram_lost_notify = cb_dgram_lost;
    h3.h3_ext_dgram_cbs.dgram_mss_updated_notify = cb_dgram_mss_updated;
    if (fnr_h3_ctx_init(s->engine, &h3) != 0) {
        fnr_engine_destroy(s->engine);
        free(s->stage);
        free(s);
        return nullptr;
    }
    const fnr_h3_conn_settings_t local = {32768, 0, 16384, 16384, 64, 1, 1};
    fnr_h3_engine_set_local_settings(s->engine, &local);
    uint64_t seed = 0;
    (void)RAND_bytes(reinterpret_cast<uint8_t *>(&seed), sizeof(seed));
    s->pending_by_source = new (std::nothrow) pending_sources_t(seed ^ server_now_us());
    return s;
}

namespace {

// A stopping server closes every connection it holds and sends the closes before the engine
// goes: its clients learn of the stop at once (and reconnect) instead of at their idle timeout.
void close_every_connection(halyx_server_t *s)
{
    if (s->engine == nullptr || s->all == nullptr) {
        return;
    }
    unsigned closed = 0;
    for (server_session_t *ss = s->all; ss != nullptr; ss = ss->next) {
        closed += fnr_h3_conn_close(s->engine, &ss->cid) == 0 ? 1u : 0u;
    }
    fnr_engine_main_logic(s->engine);
    server_stage_flush(s);
    server_log(s, HALYX_LOG_INFO, "server stopping: closed %u connection(s)", closed);
}

}  // namespace

void halyx_server_destroy(halyx_server_t *s)
{
    if (s == nullptr) {
        return;
    }
    server_stage_flush(s);
    server_kick_engine(s);
    close_every_connection(s);
    server_log(s, HALYX_LOG_INFO, "udp-tx: sends=%lu datagrams=%lu gso_config=%d",
               static_cast<unsigned long>(s->udp_tx_sends), static_cast<unsigned long>(s->udp_tx_datagrams),
               s->cfg.udp_gso);
    fnr_h3_ctx_destroy(s->engine);
    // Destroying the engine closes every connection, whose close notices free the sessions.
    fnr_engine_destroy(s->engine);
    s->engine = nullptr;
    connect_tcp_free_all(s);
    while (s->all != nullptr) {
        session_free(s, s->all);
    }
    free(s->stage);
    delete s->reorder_due;
    delete s->pending_by_source;
    free(s);
}

int halyx_server_set_socket(halyx_server_t *s, int fd, const struct sockaddr *local, uint32_t len)
{
    if (s == nullptr || fd < 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    s->fd = fd;
    s->local_addr_len = 0;
    if (local != nullptr && len > 0) {
        const uint32_t n = len < sizeof(s->local_addr) ? len : sizeof(s->local_addr);
        memcpy(s->local_addr, local, n);
        s->local_addr_len = n;
    }
    return HALYX_OK;
}

int halyx_server_start(halyx_server_t *s)
{
    if (s == nullptr || s->running != 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    if (s->cfg.auth_key[0] == '\0' && s->cfg.user_count == 0) {
        if (s->cfg.allow_open_server == 0) {
            server_log(s, HALYX_LOG_ERROR,
                       "refusing to start: no global key and no users configured, so any host could get an address; "
                       "configure a key or users, or set allow_open_server to run an open server");
            return HALYX_ERR_AUTH;
        }
        server_log(s, HALYX_LOG_WARN,
                   "open server: no global key and no users configured and allow_open_server is set; any host that "
                   "completes a handshake gets an address and an IP relay");
    }
    char first[HALYX_CFG_NAME_LEN + 16];
    char second[HALYX_CFG_NAME_LEN + 16];
    if (server_shared_key(&s->cfg, first, sizeof(first), second, sizeof(second))) {
        server_log(s, HALYX_LOG_ERROR,
                   "refusing to start: %s and %s have the same key, so neither could be told from the other; give "
                   "each user a key of their own",
                   first, second);
        return HALYX_ERR_AUTH;
    }
    s->running = 1;
    s->tun_mtu = s->cfg.tun_mtu < 1 ? 1382 : s->cfg.tun_mtu;
    halyx_tunnel_config_t tc{};
    tc.struct_size = sizeof(tc);
    addr_pool_server_addr(&s->pool, tc.addr);
    tc.prefix = static_cast<uint8_t>(s->pool.prefix_len);
    memcpy(tc.peer, s->pool.base, 4);
    tc.peer_prefix = static_cast<uint8_t>(s->pool.prefix_len);
    tc.mtu = s->tun_mtu;
    if (s->pool.has_ipv6 != 0) {
        addr_pool6_server_addr(&s->pool, tc.addr6);
        tc.prefix6 = static_cast<uint8_t>(s->pool.prefix6_len);
        tc.has_ipv6 = 1;
    }
    (void)s->cbs.tunnel_config_ready(&tc, s->user);
    server_log(s, HALYX_LOG_INFO, "server started (subnet=%s, max_clients=%d)", s->cfg.subnet,
               static_cast<int>(s->max_clients));
    return HALYX_OK;
}

int halyx_server_stop(halyx_server_t *s)
{
    if (s != nullptr) {
        s->running = 0;
    }
    return HALYX_OK;
}

int halyx_server_udp_packet_in(halyx_server_t *s, const uint8_t *data, size_t len, const struct sockaddr *peer,
                               uint32_t peer_len)
{
    return halyx_server_udp_packet_in_aged(s, data, len, peer, peer_len, 0);
}

int halyx_server_udp_packet_in_aged(halyx_server_t *s, const uint8_t *data, size_t len, const struct sockaddr *peer,
                                    uint32_t peer_len, uint64_t age_us)
{
    if (s == nullptr || data == nullptr || len < 1 || len > kMaxPacket) {
        return HALYX_ERR_INVALID_ARG;
    }
    if (s->engine == nullptr) {
        return HALYX_ERR_ENGINE;
    }
    // Without a stall to take off, the engine stamps the datagram itself: one clock reading, which
    // its processing then shares.
    static_assert(FNR_RECV_TIME_NOW == 0);
    const uint64_t recv_time = udp_rx_recv_time(age_us, server_now_us);
    // What the engine sends from here waits in the stage for the rest of the host's batch.
    s->in_packet++;
    int rc = fnr_engine_packet_process(s->engine, data, len, reinterpret_cast<const sockaddr *>(s->local_addr),
                                       s->local_addr_len, peer, peer_len, recv_time, s);
    s->in_packet--;
    if (rc != 0) {
        server_log(s, HALYX_LOG_DEBUG, "packet_process: %d", rc);
    }
    return HALYX_OK;
}

int halyx_server_tun_packet_in(halyx_server_t *s, const uint8_t *pkt, size_t len)
{
    if (s == nullptr || pkt == nullptr || len == 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    if (s->client_count == 0) {
        return HALYX_OK;
    }
    if (s->tun_paused != 0) {
        return HALYX_ERR_BACKPRESSURE;
    }
    const int ver = pkt[0] >> 4;
    uint32_t off = 0;
    if (ver == 4 && len >= 20) {
        off = server_addr_offset(s, pkt + 16);
        if (off == 0) {
            return HALYX_OK;
        }
    } else if (ver == 6 && len >= 40 && s->pool.has_ipv6 != 0) {
        off = addr_pool6_offset(&s->pool, pkt + 24);
        if (off < 1 || off > 254) {
            return HALYX_OK;
        }
    } else {
        return HALYX_OK;
    }
    server_session_t *ss = s->sessions[off];
    if (ss == nullptr || ss->tunnel_up == 0) {
        client_icmp_bucket_t *b = icmp_bucket_of_source(s, pkt, len);
        if (ver == 4 ? icmp4_into_tun(s, b, 3, 1, 0, pkt, len) : icmp6_into_tun(s, b, 1, 3, 0, pkt, len)) {
            server_log(s, HALYX_LOG_DEBUG, ver == 4 ? "sent ICMP Dest Unreachable to TUN"
                                                    : "sent ICMPv6 Dest Unreachable to TUN");
        }
        return HALYX_OK;
    }
    if (len > kMaxPacket) {
        return HALYX_ERR_INVALID_ARG;
    }
    const size_t room = ss->dgram_mss != 0 ? fnr_masque_datagram_payload_room(ss->dgram_mss, ss->stream_id) : 0;
    reorder_stamp_t stamp{};
    stamp.result = REORDER_NOT_STAMPED;
    bool too_big = false;
    size_t mtu = room;
    if (ss->reorder_tx != nullptr && ss->stamping != 0 && s->cfg.reorder.enabled != 0 && room != 0) {
        stamp.result = reorder_tx_stamp(ss->reorder_tx, pkt, len, server_now_us(), room, &stamp);
        if (stamp.result == REORDER_TOO_BIG) {
            too_big = true;
            mtu = room < kReorderHeaderLen ? 0 : room - kReorderHeaderLen;
        }
    }
    if (!too_big && stamp.result != REORDER_STAMPED && ss->dgram_mss != 0 && len > room) {
        too_big = true;
    }
    if (too_big) {
        const bool stamped = stamp.result == REORDER_TOO_BIG;
        bool sent = ver == 4 ? icmp4_into_tun(s, &ss->icmp, 3, 4, static_cast<uint16_t>(mtu > 65535 ? 65535 : mtu), pkt,
                                              len)
                             : icmp6_into_tun(s, &ss->icmp, 2, 0, static_cast<uint32_t>(mtu), pkt, len);
        if (sent) {
            if (ver == 4) {
                server_log(s, HALYX_LOG_DEBUG,
                           stamped ? "sent ICMP Frag Needed (reorder mtu=%zu) to TUN (user=%s)"
                                   : "sent ICMP Fragmentation Needed (mtu=%zu) to TUN (user=%s)",
                           mtu, ss->user);
            } else {
                server_log(s, HALYX_LOG_DEBUG,
                           stamped ? "sent ICMPv6 PTB (reorder mtu=%zu) to TUN (user=%s)"
                                   : "sent ICMPv6 Packet Too Big (mtu=%zu) to TUN (user=%s)",
                           mtu, ss->user);
            }
        }
        return HALYX_OK;
    }
    // The hop limit (and the IPv4 header checksum) lie in the first 40 bytes: only those are
    // copied to be lowered; the rest of the packet is gathered from where it lies.
    uint8_t ip_head[40];
    const size_t head_len = len < sizeof ip_head ? len : sizeof ip_head;
    memcpy(ip_head, pkt, head_len);
    if (client_downlink_fix(ip_head, head_len, nullptr, nullptr) != 0) {
        if (ver == 4 ? icmp4_into_tun(s, &ss->icmp, 11, 0, 0, pkt, len)
                     : icmp6_into_tun(s, &ss->icmp, 3, 0, 0, pkt, len)) {
            server_log(s, HALYX_LOG_DEBUG, ver == 4 ? "sent ICMP Time Exceeded via TUN (user=%s)"
                                                    : "sent ICMPv6 Time Exceeded via TUN (user=%s)",
                       ss->user);
        }
        return HALYX_OK;
    }
    // The datagram: its two IDs, the reorder header when stamped, the lowered IP header start, the
    // rest of the packet; gathered into the QUIC packet, copied once.
    uint8_t ids[16];
    size_t idlen = 0;
    const bool stamped = stamp.result == REORDER_STAMPED;
    if (fnr_masque_frame_datagram(ids, sizeof ids, &idlen, ss->stream_id, nullptr, 0) != 0 ||
        idlen + (stamped ? kReorderHeaderLen : 0) + len > kFrameBuf) {
        return HALYX_ERR_ENGINE;
    }
    struct iovec parts[4];
    size_t nparts = 0;
    parts[nparts++] = {ids, idlen};
    if (stamped) {
        parts[nparts++] = {stamp.header, kReorderHeaderLen};
    }
    parts[nparts++] = {ip_head, head_len};
    if (len > head_len) {
        parts[nparts++] = {const_cast<uint8_t *>(pkt + head_len), len - head_len};
    }
    // The hints read addresses, ports and the traffic class, which the fix leaves alone.
    fnr_conn_t *conn = fnr_h3_conn_get_transport_conn(ss->h3c);
    fnr_conn_set_pkt_flow_hash(conn, flow_hash(pkt, static_cast<long>(len), s->cfg.scheduler == HALYX_SCHED_WLB_UDP_PIN));
    fnr_conn_set_pkt_dscp(conn, ip_dscp(pkt, static_cast<long>(len)));
    bool sojourn = false;
    // A packet of a flow the reorder engine numbers keeps its place among that flow's packets.
    const int rc = tunnel_dgram_send_iov(ss->h3c, parts, nparts, nullptr, &sojourn, !stamped && pkt_expedite(pkt, len));
    if (rc == FNR_EAGAIN) {
        // Only this client's queue is full (or stood past its sojourn bound): its packet is
        // lost, the TUN keeps being read.
        ss->drops_backpressure++;
        s->drops_backpressure++;
        ss->drops_sojourn += sojourn ? 1 : 0;
        s->drops_sojourn += sojourn ? 1 : 0;
        if (ss->drops_backpressure == 1 || ss->drops_backpressure % 4096 == 0) {
            server_log(s, HALYX_LOG_DEBUG, "datagram queue full, dropping (dropped=%lu user=%s)",
                       static_cast<unsigned long>(ss->drops_backpressure), ss->user);
        }
        return HALYX_ERR_BACKPRESSURE;
    }
    if (rc == 0) {
        s->dgram_sent++;
        if (stamp.result == REORDER_STAMPED) {
            reorder_tx_commit(ss->reorder_tx, &stamp, server_now_us());
        }
    } else {
        server_log(s, HALYX_LOG_DEBUG, "datagram_send: %d (user=%s)", rc, ss->user);
    }
    return HALYX_OK;
}

void halyx_server_egress_fd_event(halyx_server_t *s, int fd, void *flow, int readable, int writable)
{
    if (s != nullptr) {
        connect_tcp_on_socket_event(s, fd, flow, readable, writable);
    }
}

uint32_t halyx_server_max_egress_fds(const halyx_server_t *s)
{
    return s == nullptr ? 0 : s->tcp_global_limit;
}

int halyx_server_tick(halyx_server_t *s)
{
    if (s == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    // The engine re-arms its timer at the end of the run only when a connection waits for one;
    // without that a stale short interval would have the host wake up for nothing.
    s->engine_wake_us = 1000000;
    server_stage_flush(s);
    if (s->tcp_flows != nullptr) {
        // Before the engine runs, so that the answers of expired connects leave in this tick.
        connect_tcp_tick(s, server_now_us());
    }
    fnr_engine_main_logic(s->engine);
    s->ticks++;
    if (s->reorder_due != nullptr) {
        // Only the sessions whose engine has something due: a gap's hold, an idle flow.
        const uint64_t now = server_now_us();
        for (deadline_node_t *n; (n = s->reorder_due->top()) != nullptr && n->at <= now;) {
            auto *ss = static_cast<server_session_t *>(n->owner);
            reorder_rx_tick(ss->reorder_rx, now);
            server_reorder_schedule(s, ss);
        }
    }
    guard_tick(s);
    if (s->close_pending != 0) {
        // Refused connections whose reply left in an engine run of an earlier tick.
        // Only those waiting: a flood's closes cost the tick no walk over every session.
        for (server_session_t *ss = s->close_list, *nx = nullptr; ss != nullptr; ss = nx) {
            nx = ss->close_next;
            if (s->ticks > ss->close_after) {
                close_list_take(s, ss);
                (void)fnr_h3_conn_close(s->engine, &ss->cid);
            }
        }
        fnr_engine_main_logic(s->engine);
    }
    return HALYX_OK;
}

int halyx_server_get_interest(const halyx_server_t *s, halyx_interest_t *out)
{
    if (s == nullptr || out == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    out->struct_size = sizeof(*out);
    int64_t ms = static_cast<int64_t>(s->engine_wake_us / 1000);
    if (ms <= 0) {
        ms = 1;
    }
    if (ms > 1000 && s->tcp_active > 0) {
        ms = 1000;
    }
    if (s->reorder_due != nullptr && s->reorder_due->top() != nullptr) {
        // A gap's hold deadline is a wake-up of its own: the packets behind it must not wait
        // for the next datagram.
        const int64_t due = deadline_ms_until(s->reorder_due->earliest(), server_now_us());
        if (due < ms) {
            ms = due;
        }
    }
    if (ms > kGuardScanMs && (s->pending_count != 0 || s->trim_due_ms != 0 || wants_trim(s, server_mono_ms()))) {
        ms = kGuardScanMs;   // the authentication deadlines, memory to give back
    }
    if (s->close_pending != 0) {
        ms = 1;
    }
    out->timeout_ms = static_cast<int32_t>(ms > 0x7fffffff ? 0x7fffffff : ms);
    out->want_tun_read = s->tun_paused == 0 ? 1 : 0;
    out->idle = s->client_count == 0 ? 1 : 0;
    return HALYX_OK;
}

int halyx_server_get_client_drops(const halyx_server_t *s, uint32_t offset, halyx_client_drops_t *out)
{
    if (s == nullptr || out == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    if (offset == 0) {
        out->backpressure = s->drops_backpressure;
        out->sojourn = s->drops_sojourn;
        out->spoofed = s->drops_spoofed;
        return HALYX_OK;
    }
    if (offset >= kServerSlots || s->sessions[offset] == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    out->backpressure = s->sessions[offset]->drops_backpressure;
    out->sojourn = s->sessions[offset]->drops_sojourn;
    out->spoofed = s->sessions[offset]->drops_spoofed;
    return HALYX_OK;
}
