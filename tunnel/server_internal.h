// The tunnel server's records and the services its three units share: the core (server.cc:
// object, QUIC and HTTP/3 callbacks, datagram and TUN I/O, ICMP answers, tick), the CONNECT-IP
// request handling (server_request.cc) and the administration calls (server_admin.cc).
//
// Sessions: one per QUIC connection, from accept to connection close. A session whose CONNECT-IP
// was accepted holds a pool address and sits in `sessions[offset]`; the table never holds a
// session that is not the current holder of that offset, and client_count is exactly the number
// of non-empty slots (server_table_put / server_table_take are the only writers).
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_h3.h"
#include "tunnel/addr_pool.h"
#include "tunnel/capsule_reader.h"
#include "tunnel/client_rules.h"
#include "tunnel/config.h"
#include "tunnel/deadline_heap.h"
#include "tunnel/reorder.h"
#include "tunnel/include/halyx.h"
#include "tunnel/pending_sources.h"
#include "tunnel/udp_batch.h"
#include "tunnel/udp_stage.h"

inline constexpr uint32_t kServerSessionMagic = 0xc0de0001u;
inline constexpr uint32_t kServerSlots = 255;
// The memory all sessions' receive reorder engines hold together, at least one engine's own
// bound ([Reorder] GlobalMaxBytes): without it every session could hold that bound.
inline constexpr uint64_t kServerReorderBudget = 256ull << 20;
inline constexpr uint32_t kServerLeases = 64;
inline constexpr uint32_t kServerPins = 64;
inline constexpr uint32_t kServerPathLabels = 8;
inline constexpr const char *kServerGlobalIdentity = "(global)";
// Receive memory the server's connections share (the QUIC engine's budgets). Stream data held
// behind a gap: 256 MiB over all connections, beyond which a connection keeps its own 256 KiB
// and further packets behind a gap go unacknowledged until the peer sends them again. Lane
// streams (a stream per relayed TCP connection) read only as fast as their destination takes
// the bytes, so each has a window of its own instead of a share of the connection's: they start
// at 64 KiB and grow (up to 16 MiB each) while the server's 256 MiB for all of them lasts, so
// however many destinations stop reading, the uploads hold at most 256 MiB plus 64 KiB a flow.
inline constexpr uint64_t kServerRecvOooBudget = 256ull << 20;
inline constexpr uint64_t kServerLaneWindowBudget = 256ull << 20;
inline constexpr uint64_t kServerPeerStreamWindow = 64ull << 10;

// A limiter for warning lines a peer can provoke at will (refused keys, spoofed sources): at most
// `max` lines per window of `window_ms`; the lines held back are counted and reported with the
// first line of the next window.
struct server_warn_limiter_t {
    int64_t window_ms;     // start of the current window (monotonic ms); -1 before the first line
    uint32_t lines;        // lines let through in this window
    uint64_t suppressed;   // lines held back since the last line let through
};

// A lease names the last user of an offset (whoever takes the offset after them voids it), so
// that user can have the address back, even while it is held after its release, when the name
// was proven: by a key of that user's own, not by an "x-user" hint beside the global key.
struct server_lease_t {
    char user[HALYX_CFG_NAME_LEN];
    uint32_t offset;   // 0 = free
    uint32_t proven;   // saved by a session whose user authenticated with a key of their own
};

struct server_pin_t {
    char user[HALYX_CFG_NAME_LEN];
    uint32_t offset;
    uint8_t addr[4];
};

struct server_path_label_t {
    char iface[16];
    uint64_t path_id;
    uint32_t weight;
    uint64_t dscp_mask;
    uint32_t bound;
    uint32_t has_weight;
    uint32_t has_dscp;
    uint32_t weight_pinned;
    uint32_t dscp_pinned;
};

struct halyx_server_t;
struct reorder_tx_t;
struct reorder_rx_t;

struct server_session_t {
    uint32_t magic;
    halyx_server_t *server;
    fnr_h3_conn_t *h3c;
    fnr_cid_t cid;
    uint8_t peer_addr[128];
    uint32_t peer_addr_len;
    char user[HALYX_CFG_NAME_LEN];
    uint64_t stream_id;
    fnr_h3_request_t *tunnel_request;
    uint8_t ipv4[4];          // all zero = none
    uint8_t ipv6[16];
    uint32_t has_ipv6;
    uint32_t tunnel_up;
    uint64_t dgram_mss;
    uint64_t dgram_lost;
    uint64_t dgram_acked;
    uint64_t connected_us;
    int gso_error;
    reorder_tx_t *reorder_tx;
    reorder_rx_t *reorder_rx;
    deadline_node_t reorder_due;   // queued at the time reorder_rx next has work
    uint32_t stamping;        // the client asked for "halyx-reorder" "v1"
    server_path_label_t labels[kServerPathLabels];
    uint32_t label_count;
    // Kept by this server beyond the session record's fields:
    uint32_t close_pending;   // a refusal went out: close the connection once the reply has left
    uint64_t close_after;     // engine runs the tick must complete before the close
    server_session_t *close_prev, *close_next;   // while close_pending: the server's close list
    uint64_t drops_backpressure;   // downlink packets dropped: this client's datagram queue was full
    uint64_t drops_sojourn;        // of those, refused at the queue's sojourn bound
    uint64_t drops_spoofed;        // uplink packets dropped: source not the client's address
    server_warn_limiter_t spoof_warn;
    server_session_t *prev, *next;   // every live session of the server
    uint32_t user_proven;     // `user` is the owner of the key that authenticated the session
    uint32_t flow_count;      // connect-tcp flows of this session's requests
    uint32_t handshake_done;  // the handshake completed (a server's is then confirmed)
    void *held;               // requests that came before it, waiting (server_request.cc)
    uint32_t key_refused;     // a key was refused here: every later request is refused unchecked
    server_warn_limiter_t capsule_log;   // the lines its capsules provoke
    client_icmp_bucket_t icmp;  // the ICMP errors its traffic draws: 10 a second, its own
    int64_t accepted_ms;      // monotonic ms of the accept
    uint32_t pending;         // counted in pending_count: no authenticated request yet
    pending_node_t pending_src;   // while pending: its place among its source's (pending_sources.h)
    uint32_t deadline_closed; // closed for missing its authentication deadline
    uint32_t authed;          // presented an accepted key (or the server needs none)
};

struct connect_tcp_flow_t;

struct halyx_server_t {
    halyx_config_t cfg;
    halyx_server_callbacks_t cbs;
    void *user;
    fnr_engine_t *engine;
    int fd;
    int gso_usable;
    int gso_configured;
    uint64_t udp_tx_sends;
    uint64_t udp_tx_datagrams;
    uint8_t local_addr[128];
    uint32_t local_addr_len;
    addr_pool_t pool;
    server_session_t *sessions[kServerSlots];
    uint32_t client_count;
    uint32_t max_clients;
    server_lease_t leases[kServerLeases];
    server_pin_t pins[kServerPins];
    uint32_t pin_count;
    uint32_t tun_paused;
    uint64_t engine_wake_us;
    uint32_t tun_mtu;
    client_icmp_bucket_t icmp;  // ICMP errors no client's traffic drew (sources outside the pool)
    uint64_t bytes_tx;          // UDP bytes sent
    uint64_t tun_bytes;         // TUN bytes written
    uint64_t dgram_sent;
    uint64_t tun_packets;       // TUN packets written
    uint64_t dgram_lost;
    uint64_t dgram_acked;
    uint64_t created_us;
    uint32_t tcp_global_limit;
    uint32_t log_level;
    uint32_t running;
    uint32_t tcp_active;
    uint64_t tcp_created;
    uint64_t tcp_rejected;
    connect_tcp_flow_t *tcp_flows;  // the connect-tcp relay's flow list (tcplane/connect_tcp_relay.cc)
    uint64_t tcp_scan_us;           // when the relay last looked for expired deadlines
    // Kept by this server beyond the object's fields:
    server_session_t *all;          // every live session (accept to close)
    uint64_t ticks;                 // completed engine runs of the tick
    uint32_t close_pending;         // sessions waiting for their refusal's close
    server_session_t *close_list;   // those sessions
    uint64_t auth_failures;         // refused keys
    uint64_t drops_backpressure;    // sum over sessions, ended ones included
    uint64_t drops_sojourn;
    uint64_t dgram_misaddressed;    // uplink datagrams of another context or request stream
    uint64_t drops_spoofed;
    server_warn_limiter_t auth_warn;
    server_warn_limiter_t tcp_warn;   // connect-tcp warnings a client can provoke per request
    server_warn_limiter_t request_warn;   // request warnings any peer can provoke
    // Datagrams the engine wrote while a received one was processed, sent at the next tick
    // (udp_stage.h); NULL when it could not be allocated (every write then leaves at once).
    udp_stage_t *stage;
    uint32_t in_packet;             // inside halyx_server_udp_packet_in_aged
    // Connections that have not presented an authenticated request (server.cc, "pending").
    uint32_t pending_count;
    pending_sources_t *pending_by_source;   // those connections by source; NULL: not made (scans)
    uint32_t session_count;         // every live session
    // The sessions whose receive reorder engine waits for a time (a gap's hold, an idle flow),
    // by that time, so that a tick visits only those due; and the memory all those engines
    // share (reorder.h). Made with the first engine.
    deadline_heap_t *reorder_due;
    reorder_budget_t reorder_budget;
    uint32_t session_peak;          // the most since memory was last given back
    int64_t guard_scan_ms;          // when the authentication deadlines were last looked at
    int64_t trim_ms;                // when memory was last given back
    server_warn_limiter_t guard_warn;   // retried handshakes
    server_warn_limiter_t source_warn;  // handshakes refused for their source
    server_warn_limiter_t deadline_log;   // connections closed at their deadline
    server_warn_limiter_t engine_log;     // the QUIC stack's lines below debug level
    server_warn_limiter_t conn_log;       // lines of connections that have not authenticated
    server_warn_limiter_t handshake_log;  // their handshake's end (handshake finished, datagram MSS)
    server_warn_limiter_t evict_log;      // connections closed to make room
    uint32_t attempts;              // connections accepted or refused since memory was given back
    int64_t trim_due_ms;            // give memory back again then (0: not due)
    udp_refusal_log_t send_refusals;   // datagrams the local stack refused (server.cc)
};

// ---- core services (server.cc) ----

void server_log(halyx_server_t *s, uint32_t level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
uint64_t server_now_us();
// server_reorder_schedule: queues the session at the time its receive reorder engine next has
// work (or takes it out of the queue when there is none); after every input and tick of it.
void server_reorder_schedule(halyx_server_t *s, server_session_t *ss);
int64_t server_mono_ms();
void server_peer_addr_text(const server_session_t *ss, char *buf, size_t size);
// server_shared_key: whether two of the configured keys (the global key and the users' own) are
// equal, with the two holders named ("the global key", "user 'x'").
bool server_shared_key(const halyx_config_t *cfg, char *first, size_t first_size, char *second, size_t second_size);
void server_log_conn_stats(halyx_server_t *s, const char *label, const char *user, const fnr_cid_t *cid);
void server_kick_engine(halyx_server_t *s);

// server_warn_allow: whether a limited warning may be logged now (at most 10 per 10 s); when
// it may, *held_back is the number held back since the last one.
bool server_warn_allow(server_warn_limiter_t *l, int64_t now_ms, uint64_t *held_back);
// server_log_limited: a log line a peer can provoke at will, through the limiter `l`; the first
// line let through after some were held back says how many.
void server_log_limited(halyx_server_t *s, server_warn_limiter_t *l, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// server_vlog_limited: the same with the arguments in `ap`.
void server_vlog_limited(halyx_server_t *s, server_warn_limiter_t *l, uint32_t level, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// server_table_put: enters `ss` at `offset` (2..254) and counts it. The slot must be empty.
void server_table_put(halyx_server_t *s, uint32_t offset, server_session_t *ss);
// server_table_take: empties the slot of `offset` when it holds `ss`, uncounts it and reports the
// removal (log line and session_removed). Returns whether it did.
bool server_table_take(halyx_server_t *s, uint32_t offset, server_session_t *ss);
// server_addr_offset: the pool offset of an IPv4 address (network order); 0 outside 1..254.
uint32_t server_addr_offset(const halyx_server_t *s, const uint8_t addr[4]);
// server_pin_index: the pinned entry of `user`, or -1; server_pin_of_offset likewise by offset.
int server_pin_index(const halyx_server_t *s, const char *user);
int server_pin_of_offset(const halyx_server_t *s, uint32_t offset);
// server_release_offset: frees `offset` in the pool unless a session of the table holds it.
void server_release_offset(halyx_server_t *s, uint32_t offset);
// server_pending_leave: the session no longer counts against the bounds of unauthenticated
// connections (it authenticated, makes room at the cap, or went). Nothing when it did not count.
void server_pending_leave(halyx_server_t *s, server_session_t *ss);
// server_session_authenticated: the session presented an accepted key (or the server needs
// none): it no longer counts against the bounds of unauthenticated connections.
void server_session_authenticated(server_session_t *ss);
// server_save_lease: records that `ss`'s user was the last to hold `offset` (voiding every
// other lease of it); warns when the table is full.
void server_save_lease(halyx_server_t *s, const server_session_t *ss, uint32_t offset);
// server_void_leases: forgets every lease of `offset`: someone else now holds it.
void server_void_leases(halyx_server_t *s, uint32_t offset);
// server_request_close: marks a session's connection to be closed once the reply now queued
// has gone out (after the next complete engine run of the tick).
void server_request_close(halyx_server_t *s, server_session_t *ss);
// server_session_release_address: takes the session out of the table and gives its address
// back (a lease saved for its user, a pinned address kept); the session then holds none.
void server_session_release_address(halyx_server_t *s, server_session_t *ss);
// server_end_tunnel: the session's tunnel request stream ended (`how`: its FIN or a reset, for
// the log; NULL for its close, which also comes when the whole connection goes): the tunnel is
// down, the slot and the address are released and the connection closes (after the next
// complete engine run). Nothing when the session has no tunnel request.
void server_end_tunnel(halyx_server_t *s, server_session_t *ss, const char *how);
// server_apply_label: applies a label's weight and mask to its QUIC path. 0, or -3 when a call
// failed.
int server_apply_label(halyx_server_t *s, server_session_t *ss, const server_path_label_t *lb);

// ---- services for the connect-tcp relay ----

// server_get_egress_acl: the configuration's egress lists and the pool prefixes as two rules:
// {4, prefix, network} and, with an IPv6 pool, {6, prefix, network} (else a zeroed rule).
void server_get_egress_acl(const halyx_server_t *s, const egress_rule_t **allow, uint32_t *allow_count,
                           const egress_rule_t **deny, uint32_t *deny_count, egress_rule_t pool_rules[2]);
// server_egress_fd_register: 0, or -1 when the host gave no register slot.
int server_egress_fd_register(halyx_server_t *s, int fd, int want_read, int want_write, void *flow);
bool server_has_egress_fd_register(const halyx_server_t *s);
void server_egress_fd_unregister(halyx_server_t *s, int fd);
// server_request_flow_slot / server_session_flow_count: the request's connect-tcp flow pointer
// and its session's flow count; NULL for NULL or a request without a session.
void **server_request_flow_slot(void *request_ctx);
uint32_t *server_session_flow_count(void *request_ctx);
// server_request_key_ok: the key check of a request (the record's), shared by CONNECT-IP and
// connect-tcp: true with the identity ("(global)" for the global key, or when the server needs
// no key), or false after counting the refusal and logging its (rate-limited) warning. key is
// NULL when the request presented none.
bool server_request_key_ok(void *request_ctx, const uint8_t *key, size_t len, char *identity, size_t size);
// server_request_close_connection: closes the record's QUIC connection once the reply now
// queued has gone out (after a refused key).
void server_request_close_connection(void *request_ctx);
// server_reply_status: a header section holding only ":status" with `code` as three digits;
// fin ends the stream. The send's result.
int64_t server_reply_status(fnr_h3_request_t *h3r, int code, bool fin);

// ---- request handling (server_request.cc) ----

int server_cb_h3_request_create(fnr_h3_request_t *h3r, void *user);
int server_cb_h3_request_close(fnr_h3_request_t *h3r, void *user);
int server_cb_h3_request_read(fnr_h3_request_t *h3r, uint32_t flags, void *user);
int server_cb_h3_request_write(fnr_h3_request_t *h3r, void *user);
void server_cb_h3_request_closing(fnr_h3_request_t *h3r, uint64_t err, void *user);
int server_auth_required(const halyx_server_t *s);
int server_auth_check_psk(const halyx_server_t *s, const uint8_t *key, size_t len, char *identity, size_t size);
// server_user_hint_ok: whether an "x-user" hint may name a session authenticated with the global
// key: a valid user name (at most 63 bytes, no control character, quote or backslash) that no
// configured user with a key of their own carries.
bool server_user_hint_ok(const halyx_server_t *s, const char *hint, size_t len);
void server_push_path_label(halyx_server_t *s, server_session_t *ss, const server_path_label_t *lb);
// server_session_handshake_done: the session's handshake completed; the requests held until then
// (those that came in 0-RTT) are handled now.
void server_session_handshake_done(server_session_t *ss);
