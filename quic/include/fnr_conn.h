// QUIC connection: public settings record and the connection calls of the stack's application.
//
// fnr_conn_settings_t is a plain record, copied by value into every connection; the connection
// then fills zero fields from the engine's default settings and clamps the rest (the "creation"
// notes below). A server engine gives every new connection its default record, which the
// application replaces with fnr_server_set_conn_settings; a client passes its own record to the
// connect call. Times are microseconds unless a field says milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_ops.h"
#include "quic/include/fnr_path.h"
#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_conn_t;

#define FNR_CONN_OPTION_STR_LEN 80
#define FNR_CONN_MAX_OPTION_TAGS 16
#define FNR_FEC_PARAM_WORDS 20

// Forward-error-correction block. This system never enables it; only fec_on is read (0 here).
struct fnr_fec_params_t {
    uint32_t fec_on;                           // scheme value; nonzero would reserve 12 bytes per packet
    uint64_t fec_param[FNR_FEC_PARAM_WORDS];   // carried only
};

// Per-connection settings, in field order. "Creation" says what a new connection does to its
// copy; "engine default" is the engine's default settings record.
struct fnr_conn_settings_t {
    uint32_t pacing_on;                 // pace sending
    uint32_t ping_on;                   // keep-alive PING every 15 s (clients arm it at creation)
    fnr_cc_ops_t cong_ctrl_callback;    // congestion controller; all empty means Cubic
    fnr_cc_params_t cc_params;          // handed to the controller's init
    uint32_t max_cwnd;                  // nonzero: cap on the window used by the send test, bytes
    uint64_t send_queue_max_packets;    // packets the send queue keeps in use; 0 means 18000
    uint32_t linger_on;                 // closing lingers while data is queued
    uint64_t linger_timeout;            // 0 means 3 x the largest PTO of the active paths
    uint32_t proto_version;             // client: 1 QUIC v1, 2 draft-29 (other values become 1)
    uint64_t init_idle_time_out;        // ms, server idle timeout before the handshake; 0 -> 10000
    uint64_t idle_time_out;             // ms, idle timeout and local max_idle_timeout; 0 -> 120000
    uint64_t queue_finish_timeout;      // ms, carried only
    uint32_t adaptive_reordering_on;    // a spurious loss widens reordering thresholds
    uint32_t anti_amplification_limit;  // unvalidated server sends at most this x received; 0 -> 3
    uint64_t keyupdate_pkt_threshold;   // nonzero: 1-RTT key update after this many packets
    uint64_t max_pkt_out_size;          // bytes per built packet; 0 -> engine default, at most 1420
    uint64_t probing_pkt_out_size;      // path-MTU probing upper bound; 0 -> engine default
    uint16_t max_datagram_frame_size;   // local transport parameter; 0 = no DATAGRAM frames
    uint64_t enable_multipath;          // offer multipath (0 also announces disable_active_migration)
    uint32_t multipath_version;         // fnr_multipath_version_t, 10 or 62; others become 62
    uint64_t init_max_path_id;          // local initial max path ID; 0 -> 8
    uint32_t reinj_ctl_mode;            // fnr_reinj_mode_t bits; 0x2 adds 0x4
    double reinj_deadline_srtt_factor;  // deadline controller: factor on min srtt; 0 -> engine default
    uint64_t reinj_deadline_max;        // deadline controller: hard deadline; 0 -> engine default
    uint64_t reinj_deadline_min;        // deadline controller: lower bound
    uint8_t path_binding_relaxed;       // a packet bound only by its ACK_MP may leave on any path
    uint8_t mp_ping_on;                 // PING on every path, not only the initial one
    fnr_scheduler_ops_t scheduler_callback;    // multipath scheduler; no init slot means minrtt
    fnr_scheduler_params_t scheduler_params;   // zero members take the engine default
    fnr_reinj_ctl_ops_t reinj_ctl_callback;    // reinjection controller; none without init slot
    uint64_t standby_path_probe_timeout;       // ms; nonzero values below 500 become 500
    uint32_t max_ack_delay;             // ms, local max_ack_delay; 0 -> 25, at most 25
    uint32_t ack_frequency;             // ack-eliciting packets before an immediate ACK; 0 -> engine default
    uint8_t adaptive_ack_frequency;     // after 99 ACK frames, acknowledge every 10th packet
    uint64_t loss_detection_pkt_thresh; // packet reordering threshold; 0 -> engine default
    double pto_backoff_factor;          // PTO back-off base; 0 -> engine default
    uint8_t datagram_redundancy;        // 0, 1 (rap + datagram reinjection) or 2 (minrtt + it); above 2 -> 2
    uint8_t dgram_loss_policy;          // lost DATAGRAM packets are always retransmitted
    uint64_t dgram_probe_interval;      // nonzero: re-send the last datagram after this; at least 30000
    uint8_t enable_pmtud;               // bit 1 client probes, bit 2 server probes (both ends must set)
    uint64_t pmtud_probing_interval;    // interval between probes after the first ten; 0 -> engine default
    uint8_t reinj_header_mark;          // reinjected copies carry the reserved-bit mark
    uint64_t recv_rate_limit;           // bytes/s; nonzero: windows follow this rate
    uint8_t stream_rate_fc_on;          // stream windows start at init_recv_window and follow the rate
    uint32_t init_recv_window;          // bytes; 0 -> 63000, nonzero below 1420 -> 1420
    uint8_t constrained_fc_on;          // 1 MiB connection window and 128 streams of each kind
    char conn_option_str[FNR_CONN_OPTION_STR_LEN];   // comma-separated 4-character option tags
    uint64_t initial_rtt;               // RTT before the first sample; 0 -> 250000
    uint64_t initial_pto_duration;      // nonzero: PTO base before any RTT sample
    fnr_fec_params_t fec_params;        // forward error correction, unused
    uint32_t local_tp_ext_value;        // 1 announces close_dgram_redundancy
    uint8_t batch_send_off;             // never use the batch write callbacks for this connection
    uint8_t simple_pto;                 // PTO base srtt + srtt/4
    uint64_t max_udp_payload_size;      // announced max_udp_payload_size; 0 -> engine default
    uint64_t ack_timestamp_flags;       // bit 1: announce receive timestamps (mode 2)
    uint64_t ack_timestamp_max_count;   // most receive timestamps per ACK_EXT
    uint64_t ack_timestamp_exponent;    // right shift of receive-timestamp values
    uint8_t disable_pn_skip;            // no packet-number skipping, no optimistic-ACK check
    uint8_t fixed_scid_on;              // a client's first SCID comes from fixed_scid
    uint8_t fixed_scid[FNR_MAX_CID_LEN];
    uint8_t fixed_dcid_on;              // a client's first DCID comes from fixed_dcid
    uint8_t fixed_dcid[FNR_MAX_CID_LEN];
    uint64_t init_max_streams_bidi;     // local initial_max_streams_bidi; 0 -> 1024
    uint64_t init_max_streams_uni;      // local initial_max_streams_uni; 0 -> 1024
    uint8_t ack_ecn_on;                 // ACK frames as type 0x03 with zero ECN counts
    uint64_t max_path_id_limit;         // ceiling for automatic max-path-ID raises; 0 = never
    uint64_t spare_limit_a;             // carried only
    uint64_t spare_limit_b;             // carried only
    uint8_t defer_send;                 // kicks ask for a 1-microsecond timer while ticking
    uint64_t dgram_sojourn_limit;       // us; nonzero: a datagram write is refused (-610) while the
                                        // datagrams sent have waited longer than this in the queue
                                        // for dgram_sojourn_interval and the queue has not drained
                                        // (the wait the paths' windows and pacers imposed; a loop
                                        // that woke late, or a peer that answered late, adds none)
    uint64_t dgram_sojourn_interval;    // us; how long every datagram sent must have waited past
                                        // dgram_sojourn_limit before writes are refused; 0 -> 20 x
                                        // dgram_sojourn_limit
    uint64_t peer_stream_window;        // bytes; the window bidirectional streams the peer opens start
                                        // with (initial_max_stream_data_bidi_remote); 0 -> 16 MiB
};

// fnr_conn_get_settings_template: the built-in default settings; variant 1 changes
// ack_frequency to 1, loss_detection_pkt_thresh to 2 and pto_backoff_factor to 1.5. Any other
// variant returns the defaults.
fnr_conn_settings_t fnr_conn_get_settings_template(uint32_t variant);

// fnr_conn_settings_fill_unset: each zero member of settings->scheduler_params takes the value of
// default_settings->scheduler_params.
void fnr_conn_settings_fill_unset(const fnr_conn_settings_t *default_settings, fnr_conn_settings_t *settings);

// fnr_server_set_conn_settings: stores `settings` as the engine's default for new server
// connections, field by field (some fields only when nonzero or valid, some clamped, some never
// taken: conn_option_str, simple_pto, disable_pn_skip, the fixed IDs and the FEC block).
void fnr_server_set_conn_settings(fnr_engine_t *engine, const fnr_conn_settings_t *settings);

// fnr_conn_get_type: 0 for a client connection, 1 for a server connection.
fnr_conn_type_t fnr_conn_get_type(const fnr_conn_t *conn);

// fnr_conn_get_user_data: the connection's user data; NULL for a NULL connection.
void *fnr_conn_get_user_data(const fnr_conn_t *conn);

// ---- the application's connection calls ----------------------------------------------------

// fnr_conn_close: the application's close of the connection whose SCID is `cid`: close text
// "local close" (unless one is set); below DRAINING either the immediate close or, with
// linger_on and queued data, the linger; then the connection moves to the active queue and the
// engine asks for an immediate wake-up. Returns 0 (also when it was draining already), -608 when
// no connection has that SCID, -611 for a NULL argument.
[[nodiscard]] int fnr_conn_close(fnr_engine_t *engine, const fnr_cid_t *cid);

// Per-datagram hints: the flow hash (0 no flow, 0xffffffff never pinned) and the DSCP (value &
// 0x3f) of the DATAGRAM frames written from now on.
void fnr_conn_set_pkt_flow_hash(fnr_conn_t *conn, uint32_t hash);
void fnr_conn_set_pkt_dscp(fnr_conn_t *conn, uint8_t value);
// fnr_conn_pin_flow_to_arrival_path: inside a dgram_read_notify only: the scheduler is told that
// the flow `hash` (the flow hash of the answers to the datagram being delivered) belongs on the
// path that datagram's packet arrived on; a flow-pinning scheduler pins it there unless it has a
// pin for it already. Nothing outside the notice, without multipath, for a NULL connection or a
// hash of 0 or 0xffffffff.
void fnr_conn_pin_flow_to_arrival_path(fnr_conn_t *conn, uint32_t hash);
// fnr_conn_get_dgram_sojourn: datagram writes refused so far for the setting
// dgram_sojourn_limit (a -610 that rose it is that refusal, not a full queue: the datagram is
// dropped and the next one may go) and the longest wait of a datagram between its write and its
// first send (us). Either pointer may be NULL; a NULL connection gives zeros.
void fnr_conn_get_dgram_sojourn(const fnr_conn_t *conn, uint64_t *refused, uint64_t *max_us);
// QoS level of a datagram that leaves ahead of those already waiting: its 1-RTT packet goes to
// the front of the send list (and of its path's list once scheduled), still under the path's
// congestion window and pacing, and the sojourn bound, which judges the wait of the queue it
// passes, neither refuses it nor takes its send as a sample. For small datagrams of
// latency-sensitive traffic (an echo, a pure acknowledgement), whose rate stays small beside the
// bulk they overtake; the queue's packet limit applies as to any other.
#define FNR_DGRAM_QOS_EXPEDITE 1u
// fnr_conn_set_user_data: the transport user data handed to every transport callback.
void fnr_conn_set_user_data(fnr_conn_t *conn, void *user_data);

// fnr_conn_get_peer_addr / fnr_conn_get_local_addr: copy the connection's address into buf.
// Returns 0 with *len set; -600 when cap is smaller than the address (nothing written); -611 a
// NULL argument.
[[nodiscard]] int fnr_conn_get_peer_addr(const fnr_conn_t *conn, void *buf, size_t cap, uint32_t *len);
[[nodiscard]] int fnr_conn_get_local_addr(const fnr_conn_t *conn, void *buf, size_t cap, uint32_t *len);

// The socket of a connection could not take a datagram (a write callback returned -2): once it
// is writable again, the application resumes the connection's sending.
// fnr_conn_continue_send: the connection of `scid` leaves the wake-up queue, joins the active
// queue and runs its engine step at once. Returns 0, or -608 when no connection has that SCID.
[[nodiscard]] int fnr_conn_continue_send(fnr_engine_t *engine, const fnr_cid_t *scid);
// fnr_conn_continue_send_by_conn: the same for a connection in hand; NULL does nothing.
void fnr_conn_continue_send_by_conn(fnr_conn_t *conn);

// ---- client connect input ----------------------------------------------------------------------

// The per-connection TLS input of a client connect. Nothing is kept after the call.
struct fnr_conn_ssl_config_t {
    char *session_ticket_data;         // PEM session to resume (from save_session), or NULL
    uint64_t session_ticket_len;
    char *transport_parameter_data;    // remembered parameter text (from save_transport_params), not NUL-terminated
    uint64_t transport_parameter_data_len;
    uint8_t cert_verify_flag;          // bit 0 verify the server name, bit 1 the application decides on self-signed
    uint32_t tls_groups_pref;          // 1..4 a fixed group list; other values keep the context's
};

// ---- connection statistics ---------------------------------------------------------------------
//
// fnr_conn_get_stats returns a snapshot of one connection by value; its paths_info array is
// allocated for the caller, who releases it with fnr_conn_stats_free (or free()).

#define FNR_CONN_STATS_ACK_INFO_LEN 50
#define FNR_CONN_STATS_INFO_LEN 400
#define FNR_CONN_STATS_ALPN_LEN 256
#define FNR_CONN_STATS_COMMON_LEN 128

struct fnr_conn_stats_t {
    uint32_t send_count;
    uint32_t lost_count;
    uint32_t tlp_count;
    uint32_t spurious_loss_count;
    uint32_t lost_dgram_count;
    uint64_t srtt;                    // µs, initial path; 0 without an RTT sample
    uint64_t min_rtt;
    uint64_t inflight_bytes;
    uint32_t early_data_flag;         // 0 none; 1 accepted; 2 rejected
    uint32_t recv_count;
    uint32_t adaptive_reordering_on;
    uint32_t conn_err;
    char ack_info[FNR_CONN_STATS_ACK_INFO_LEN];
    uint32_t enable_multipath;
    uint32_t mp_state;
    uint32_t total_rebind_count;
    uint32_t total_rebind_valid;
    fnr_path_metrics_t *paths_info;   // free() it; NULL when none
    uint32_t paths_info_count;
    char conn_info[FNR_CONN_STATS_INFO_LEN];
    char alpn[FNR_CONN_STATS_ALPN_LEN];
    char common[FNR_CONN_STATS_COMMON_LEN];
    uint32_t fec_send_cnt;            // always 0
    uint8_t enable_fec;
    uint32_t fec_recover_cnt;         // always 0
    uint64_t total_app_bytes;
    uint64_t standby_app_bytes;
    uint32_t max_acked_po_size;
    uint32_t write_refused_count;     // datagrams the local stack refused (counted as sent, lost)
};

// fnr_conn_get_stats: the snapshot of the connection with source connection ID `cid`; the
// zeroed record (its alpn empty) with "|can not find connection|cid:%s" when there is none.
fnr_conn_stats_t fnr_conn_get_stats(fnr_engine_t *engine, const fnr_cid_t *cid);
// fnr_conn_stats_free: frees the record's paths_info (NULL-safe) and clears the pointer.
void fnr_conn_stats_free(fnr_conn_stats_t *stats);
