// The tunnel client's object and the records and steps its files share (client.cc: object,
// states and reconnection; client_proto.cc: the CONNECT-IP protocol and the packet paths;
// client_path.cc: path slots and the write callbacks; client_stats.cc: log writers and getters).
//
// One halyx_client_t per process, driven on the one event-loop thread. It owns a client QUIC
// engine with the HTTP/3 ALPNs registered, up to eight path slots, and one client_tunnel_t per
// connection attempt (NULL between attempts). Every callback of the engine and of HTTP/3 runs
// synchronously inside a library call and reaches the host only through its callback table.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_h3.h"
#include "tunnel/capsule_reader.h"
#include "tunnel/client_lane.h"
#include "tunnel/client_rules.h"
#include "tunnel/config.h"
#include "tunnel/include/halyx.h"
#include "tunnel/path_slot.h"
#include "tunnel/path_state.h"
#include "tunnel/udp_batch.h"
#include "tunnel/udp_stage.h"

struct reorder_tx_t;
struct reorder_rx_t;
struct client_tunnel_t;

#define HALYX_CLIENT_HANDSHAKE_STALL_US 5000000ull
// A tunnel request that has not produced an IPv4 ADDRESS_ASSIGN this long after the handshake
// (no reply, or a 200 without an address) is given up: the connection closes and reconnects.
#define HALYX_CLIENT_SETUP_TIMEOUT_US 10000000ull
#define HALYX_CLIENT_DGRAM_BUF 65552
// A reconnect woken by a path coming back starts no sooner than this after the previous attempt.
#define HALYX_CLIENT_WAKE_GAP_US 1000000ull

enum : int32_t {
    CLIENT_REQ_TUNNEL = 0,
    CLIENT_REQ_LANE = 1,
};

// One HTTP/3 request the client opened, as the request's user data.
struct client_request_t {
    client_tunnel_t *tunnel;
    fnr_h3_request_t *req;
    int32_t kind;
    capsule_reader_t caps;   // capsule buffer (tunnel request only)
    int32_t fin;             // the server's side of the stream has ended
};

struct client_addr4_t {
    int32_t set;
    uint8_t addr[4];
    uint8_t prefix;
};
struct client_addr6_t {
    int32_t set;
    uint8_t addr[16];
    uint8_t prefix;
};

// One connection attempt.
struct client_tunnel_t {
    halyx_client_t *client;
    fnr_h3_conn_t *h3c;
    fnr_cid_t cid;
    uint64_t dgram_mss;
    fnr_h3_request_t *request;
    uint64_t connect_stream_id;
    int32_t got_200;
    int32_t closed_reported;
    client_addr4_t v4;
    client_addr6_t v6;
    uint64_t dgram_lost;
    uint64_t dgram_acked;
    reorder_tx_t *reorder_tx;
    reorder_rx_t *reorder_rx;
    int32_t tx_stamping;
    vesk_ctx_t *vesk;
    tcp_lane_t *lane;
    // Below: additions of this implementation.
    client_request_t *request_rec;   // the tunnel request's record while it is open
    uint64_t setup_deadline_us;      // AUTHENTICATING gives up at this time (0: not armed)
    int32_t ipv6_unusable;           // the datagram room is below the IPv6 minimum
    int32_t connected_at_least_once; // tunnel ready was reached on this attempt
    uint64_t up_since_us;            // when the tunnel became ready (0: not yet)
    const char *stream_end;          // how the tunnel stream ended after its 200, for the tick (NULL: it lives)
    int32_t local_close;             // this client asked for the connection's close
    // The connection has no path ID left and never will (client_path_ids_used_up): the tick
    // closes it and the next attempt starts at once, so the paths it could not take come back.
    int32_t renew;
    // Liveness of the server (client_liveness.cc): datagrams received on any path, the count
    // and the time the last check saw, and since when every path waits unanswered (0: not).
    uint64_t rx_count;
    uint64_t rx_seen;
    uint64_t rx_seen_us;
    uint64_t silent_since_us;
    uint64_t silence_bound_us;       // the silence that ends the connection, set with silent_since_us
    uint32_t refused_seen;           // the sends our own stack refused, as the last check saw them
};

struct halyx_client_t {
    halyx_config_t cfg;
    halyx_client_callbacks_t cbs;
    void *user;
    uint32_t state;
    uint64_t created_us;
    uint64_t established_us;
    fnr_engine_t *engine;
    client_tunnel_t *tunnel;
    uint8_t server_addr[128];
    uint32_t server_addr_len;
    int32_t tun_active;
    int32_t tun_read_paused;
    uint32_t tun_mtu;
    uint64_t bytes_tx;
    uint64_t bytes_rx;
    uint64_t dgram_sent;
    uint64_t dgram_recv;
    uint64_t dgram_lost;
    uint64_t dgram_acked;
    uint64_t pkts_lane_tcp;
    uint64_t pkts_lane_dgram;
    uint64_t pkts_lane_raw;
    uint64_t tcp_flows_rejected;
    uint64_t pkts_lane_tcp_dropped;
    uint64_t udp_tx_sends;
    uint64_t udp_tx_datagrams;
    int32_t gso_usable;
    int32_t gso_configured;
    // Datagrams the engine wrote while a received one was processed, sent at the next tick
    // (udp_stage.h); NULL when it could not be allocated (every write then leaves at once).
    udp_stage_t *stage;
    uint32_t in_packet;   // inside halyx_client_udp_packet_in_aged
    path_slot_t paths[HALYX_MAX_PATHS];
    int32_t path_count;
    int64_t next_handle;
    int32_t ready_for_paths;
    int32_t primary;
    int32_t reconnect_attempts;
    uint64_t reconnect_at_us;
    uint64_t backoff_from_us;          // while an attempt made at once runs: the tunnel's end, whence the back-off
    int32_t shutting_down;
    uint32_t conn_seq;
    int32_t log_level;
    uint64_t engine_wake_us;
    uint64_t handshake_start_us;
    int32_t icmp_tokens;
    int64_t icmp_window_ms;
    // Below: additions of this implementation.
    uint64_t dgram_dropped;            // uplink packets dropped for back-pressure
    uint64_t dgram_sojourn_dropped;    // of those, refused for the datagram queue's sojourn bound
    uint64_t dgram_misaddressed;       // downlink datagrams of another context or request stream
    udp_refusal_log_t send_refusals[HALYX_MAX_PATHS];   // per slot: refused sends (client_path.cc)
    int32_t tun_lost;                  // the host's TUN failed: the next attempt starts at once
    uint64_t last_attempt_us;          // when the latest connection attempt began; 0 before the first
    uint8_t prev_addr4[4];             // the IPv4 address of the latest tunnel, named when reconnecting
    int32_t has_prev_addr4;
};

// ---- shared steps ----------------------------------------------------------------------------

// The client clock in microseconds: the host clock when configured, else gettimeofday.
uint64_t client_now_us(const halyx_client_t *c);

// client_log: one "[conn:%u] " line to the host's log callback at `level` (dropped below the
// client's log level or without a callback), cut to 511 characters.
void client_log(const halyx_client_t *c, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// cb_log_write: the engine's log writer (slot 1).
void cb_log_write(uint32_t level, const void *buf, size_t size, void *engine_user_data);
// cb_log_stats: the engine's statistics writer (slot 2): the reports a request or connection
// writes when it ends, and periodic statistics, all at debug level: they are no alarm.
void cb_log_stats(uint32_t level, const void *buf, size_t size, void *engine_user_data);

// client_set_state: the state bookkeeping and state_changed; a move to the current state does
// nothing.
void client_set_state(halyx_client_t *c, uint32_t state);

// client_connect: one connection attempt (the record, settings, TLS options, fnr_h3_connect).
// 0, or -1 when the attempt could not start.
int client_connect(halyx_client_t *c);

// client_tunnel_free: releases the attempt's record (and clears the back-pressure pause, which
// belongs to the attempt).
void client_tunnel_free(halyx_client_t *c);

// client_close_connection: asks the engine to close the attempt's QUIC connection; the close
// notice then reconnects or ends in CLOSED.
void client_close_connection(halyx_client_t *c);

// client_renew_if_asked: the tick's step for a connection that ran out of path IDs (renew):
// it is closed, and its close notice starts the next attempt at once.
void client_renew_if_asked(halyx_client_t *c);

// client_report_tunnel_closed: tunnel_closed(code) unless this attempt already reported one.
void client_report_tunnel_closed(client_tunnel_t *t, int code);

// Path machine glue (client_path.cc).
void path_on_event(halyx_client_t *c, path_slot_t *slot, uint32_t event, const path_event_ctx_t *ctx);
void path_transition(halyx_client_t *c, path_slot_t *slot, uint32_t to, uint32_t reason);
void client_activate_paths(halyx_client_t *c);
void client_path_maintenance(halyx_client_t *c, uint64_t now);
// client_stage_flush: sends the datagrams the stage holds (the tick starts with it).
void client_stage_flush(halyx_client_t *c);
path_slot_t *client_slot_by_handle(halyx_client_t *c, int64_t handle);
void client_announce_path_label(halyx_client_t *c, uint64_t path_id, const char *iface, uint32_t weight,
                                uint64_t mask);

// Transport callbacks (client_path.cc).
ssize_t cb_write_socket(const uint8_t *buf, size_t size, const struct sockaddr *peer, uint32_t peer_len, void *user);
ssize_t cb_write_socket_ex(uint64_t path_id, const uint8_t *buf, size_t size, const struct sockaddr *peer,
                           uint32_t peer_len, void *user);
ssize_t cb_write_mmsg(uint64_t path_id, const struct iovec *msgs, unsigned count, const struct sockaddr *peer,
                      uint32_t peer_len, void *user);
void cb_ready_to_create_path(const fnr_cid_t *scid, void *user);
void cb_path_removed(const fnr_cid_t *scid, uint64_t path_id, void *user);

// Connect-tcp requests of the TCP lane (client_path.cc): open one for a lane flow (0 when the
// request was sent, else the result of tcp_lane_flow_fail_open); body send and receive (bytes,
// -1 would block / nothing yet, -2 error); close.
int client_open_connect_tcp(halyx_client_t *c, tcp_lane_flow_t *flow, const flow_key_t *key);
int64_t client_lane_stream_send(fnr_h3_request_t *req, const uint8_t *data, size_t size, int fin);
int64_t client_lane_stream_recv(fnr_h3_request_t *req, uint8_t *buf, size_t size, int *fin);
int client_lane_stream_close(fnr_h3_request_t *req);
int reactivate_slot_eligible(halyx_client_t *c, int64_t handle);

// HTTP/3 callbacks of the protocol (client_proto.cc).
int cb_h3_conn_create(fnr_h3_conn_t *h3c, const fnr_cid_t *cid, void *user);
void cb_h3_conn_handshake_finished(fnr_h3_conn_t *h3c, void *user);
int cb_h3_request_close(fnr_h3_request_t *h3r, void *user);
int cb_h3_request_read(fnr_h3_request_t *h3r, uint32_t flags, void *user);
int cb_h3_request_write(fnr_h3_request_t *h3r, void *user);
void cb_h3_request_closing(fnr_h3_request_t *h3r, uint64_t err, void *user);
void cb_dgram_read(fnr_h3_conn_t *h3c, const void *data, size_t len, void *user, uint64_t recv_delay);
void cb_dgram_write(fnr_h3_conn_t *h3c, void *user);
void cb_dgram_acked(fnr_h3_conn_t *h3c, uint64_t id, void *user);
int cb_dgram_lost(fnr_h3_conn_t *h3c, uint64_t id, void *user);
void cb_dgram_mss_updated(fnr_h3_conn_t *h3c, size_t mss, void *user);

// client_check_setup_timeout: the tick's check of a tunnel request that never became a tunnel.
void client_check_setup_timeout(halyx_client_t *c, uint64_t now);

// client_tunnel_stream_ended: the tunnel request's stream ended after its 200 (`how`, a static
// text: a FIN, a reset, its close): the uplink stops at once; the next tick's
// client_check_stream_end then reports tunnel_closed(-10) and closes the connection, so the
// client reconnects, unless the connection went in the meantime or the client is shutting down.
// Nothing before a 200 (refusals have their own handling).
void client_tunnel_stream_ended(client_tunnel_t *t, const char *how);
void client_check_stream_end(halyx_client_t *c);

// Server liveness (client_liveness.cc). A server that answers nothing on any path while every
// path waits for acknowledgements is gone: the check closes the connection once that silence
// has lasted client_silence_bound_us, so the client reconnects. An idle client has nothing in
// flight and is never judged: its keep-alive PING decides.
#define HALYX_CLIENT_SILENCE_MIN_US 3000000ull
#define HALYX_CLIENT_SILENCE_SRTTS 8u
// The quiet time after the last received datagram before the paths are looked at.
#define HALYX_CLIENT_SILENCE_PROBE_US 500000ull
void client_check_server_alive(halyx_client_t *c, uint64_t now);
// The microseconds of silence that end the connection for a largest path RTT of srtt_us.
uint64_t client_silence_bound_us(uint64_t srtt_us);
// The time of the next liveness verdict (0: none pending), for the interest.
uint64_t client_liveness_deadline_us(const halyx_client_t *c);

// client_reorder_deliver: the reorder receive engine's in-order delivery (user: the tunnel record).
void client_reorder_deliver(const uint8_t *pkt, size_t len, void *user);

// client_deliver_to_tun: one inner packet of the downlink into the TUN (copied first: the buffer
// stays the caller's).
void client_deliver_to_tun(halyx_client_t *c, const uint8_t *pkt, size_t len);
// client_deliver_in_place: the same, its hop limit lowered in the caller's buffer.
void client_deliver_in_place(halyx_client_t *c, uint8_t *pkt, size_t len);
