// The connection record (internal), its states and its 64-bit flag word.
//
// A connection is owned by its engine and owns everything it points at; connection destruction
// releases it all. Parts that are built by other modules (connection-ID sets, timers, transport
// settings, TLS instance, send queue, paths, streams) are held through pointers to their own
// records, so this header depends only on their names. The record is a trivial type: it is
// allocated and cleared as raw memory, never constructed.
//
// Queue bookkeeping for the engine: last_ticked_time (key in the active queue), next_tick_time
// (key in the wake-up queue, 0 when no timer is armed), pq_index (position in whichever queue
// holds it, kept current by the queue) and the flags FNR_CONN_FLAG_TICKING and
// FNR_CONN_FLAG_WAIT_WAKEUP (at most one of them is set).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_crypto.h"

struct fnr_cid_set_t;
struct fnr_trans_settings_t;
struct fnr_memory_pool_t;
struct fnr_tls_t;
struct fnr_send_queue_t;
struct fnr_timer_manager_t;
struct fnr_path_t;
struct fnr_stream_t;
struct fnr_id_hash_table_t;
struct fnr_byte_buf_t;
struct fnr_crypto_streams_t;

// ---- states ----------------------------------------------------------------------------------

// Handshake and close states. A server starts in S_INIT, a client in C_INIT. A state above
// ESTABED means the connection is closing; from DRAINING on nothing more is sent.
enum fnr_conn_state_t : uint32_t {
    FNR_CONN_STATE_S_INIT = 0,
    FNR_CONN_STATE_S_INITIAL_RECVD = 1,
    FNR_CONN_STATE_S_INITIAL_SENT = 2,
    FNR_CONN_STATE_S_HANDSHAKE_SENT = 3,
    FNR_CONN_STATE_S_HANDSHAKE_RECVD = 4,
    FNR_CONN_STATE_C_INIT = 5,
    FNR_CONN_STATE_C_INITIAL_SENT = 6,
    FNR_CONN_STATE_C_INITIAL_RECVD = 7,
    FNR_CONN_STATE_C_HANDSHAKE_RECVD = 8,
    FNR_CONN_STATE_C_HANDSHAKE_SENT = 9,
    FNR_CONN_STATE_ESTABED = 10,
    FNR_CONN_STATE_CLOSING = 11,
    FNR_CONN_STATE_DRAINING = 12,
    FNR_CONN_STATE_CLOSED = 13,
    FNR_CONN_STATE_N = 14,
};

// ---- flags -----------------------------------------------------------------------------------

// Bit numbers of the connection flag word; FNR_CONN_FLAG_<name> is the mask of bit n.
enum fnr_conn_flag_shift_t : uint32_t {
    FNR_CONN_FLAG_WAIT_WAKEUP_SHIFT = 0,     // sits in the engine's wake-up queue
    FNR_CONN_FLAG_HSK_DONE_SHIFT,            // handshake completed
    FNR_CONN_FLAG_CAN_SEND_1RTT_SHIFT,       // 1-RTT packets may be sent
    FNR_CONN_FLAG_TICKING_SHIFT,             // sits in the engine's active queue
    FNR_CONN_FLAG_HAS_GAP_SHIFT,
    FNR_CONN_FLAG_TIME_OUT_SHIFT,            // idle or draining timer fired: next step closes
    FNR_CONN_FLAG_ERROR_SHIFT,               // an error is recorded: next step closes at once
    FNR_CONN_FLAG_DATA_BLOCKED_SHIFT,
    FNR_CONN_FLAG_DCID_OK_SHIFT,
    FNR_CONN_FLAG_TOKEN_OK_SHIFT,
    FNR_CONN_FLAG_HAS_0RTT_SHIFT,            // 10
    FNR_CONN_FLAG_0RTT_OK_SHIFT,
    FNR_CONN_FLAG_0RTT_REJECT_SHIFT,
    FNR_CONN_FLAG_UPPER_CONN_EXIST_SHIFT,    // the application protocol created its connection object
    FNR_CONN_FLAG_INIT_RECVD_SHIFT,
    FNR_CONN_FLAG_NEED_RUN_SHIFT,
    FNR_CONN_FLAG_PING_SHIFT,
    FNR_CONN_FLAG_HSK_ACKED_SHIFT,
    FNR_CONN_FLAG_RESERVE_SHIFT,
    FNR_CONN_FLAG_HSK_DONE_RECVD_SHIFT,
    FNR_CONN_FLAG_UPDATE_NEW_TOKEN_SHIFT,    // 20
    FNR_CONN_FLAG_VERSION_NEGOTIATION_SHIFT,
    FNR_CONN_FLAG_HSK_CONFIRMED_SHIFT,
    FNR_CONN_FLAG_HSK_DONE_ACKED_SHIFT,
    FNR_CONN_FLAG_ADDR_VALIDATED_SHIFT,
    FNR_CONN_FLAG_LINGER_CLOSING_SHIFT,
    FNR_CONN_FLAG_RETRY_RECVD_SHIFT,
    FNR_CONN_FLAG_TLS_READ_ABOVE_INIT_SHIFT, // 27, no name in logs: TLS read level passed Initial
    FNR_CONN_FLAG_TLS_HSK_CMPTD_SHIFT,
    FNR_CONN_FLAG_RECV_NEW_PATH_SHIFT,
    FNR_CONN_FLAG_VALIDATE_REBINDING_SHIFT,  // 30
    FNR_CONN_FLAG_CLOSING_NOTIFY_SHIFT,      // conn_closing_notify is due
    FNR_CONN_FLAG_CLOSING_NOTIFIED_SHIFT,    // conn_closing_notify was called
    FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT_SHIFT,
    FNR_CONN_FLAG_LOCAL_TP_UPDATED_SHIFT,
    FNR_CONN_FLAG_PMTUD_PROBING_SHIFT,
    FNR_CONN_FLAG_NO_DGRAM_NOTIFIED_SHIFT,
    FNR_CONN_FLAG_DGRAM_MSS_NOTIFY_SHIFT,
    FNR_CONN_FLAG_MP_WAIT_MP_READY_SHIFT,
    FNR_CONN_FLAG_MP_READY_NOTIFY_SHIFT,
    FNR_CONN_FLAG_HANDSHAKE_DONE_SENT_SHIFT, // 40
    FNR_CONN_FLAG_SERVER_ACCEPT_SHIFT,       // the application accepted this server connection
    FNR_CONN_FLAG_RETRY_PACKET_SENT_SHIFT,
    FNR_CONN_FLAG_REFUSED_SHIFT,             // the application refused this server connection at its first Initial
    FNR_CONN_FLAG_SHIFT_NUM,                 // 44
};

// The 64-bit flag word's masks.
enum fnr_conn_flag_t : uint64_t {
#define FNR_CONN_FLAG_BIT_(name) FNR_CONN_FLAG_##name = 1ULL << FNR_CONN_FLAG_##name##_SHIFT
    FNR_CONN_FLAG_BIT_(WAIT_WAKEUP),
    FNR_CONN_FLAG_BIT_(HSK_DONE),
    FNR_CONN_FLAG_BIT_(CAN_SEND_1RTT),
    FNR_CONN_FLAG_BIT_(TICKING),
    FNR_CONN_FLAG_BIT_(HAS_GAP),
    FNR_CONN_FLAG_BIT_(TIME_OUT),
    FNR_CONN_FLAG_BIT_(ERROR),
    FNR_CONN_FLAG_BIT_(DATA_BLOCKED),
    FNR_CONN_FLAG_BIT_(DCID_OK),
    FNR_CONN_FLAG_BIT_(TOKEN_OK),
    FNR_CONN_FLAG_BIT_(HAS_0RTT),
    FNR_CONN_FLAG_BIT_(0RTT_OK),
    FNR_CONN_FLAG_BIT_(0RTT_REJECT),
    FNR_CONN_FLAG_BIT_(UPPER_CONN_EXIST),
    FNR_CONN_FLAG_BIT_(INIT_RECVD),
    FNR_CONN_FLAG_BIT_(NEED_RUN),
    FNR_CONN_FLAG_BIT_(PING),
    FNR_CONN_FLAG_BIT_(HSK_ACKED),
    FNR_CONN_FLAG_BIT_(RESERVE),
    FNR_CONN_FLAG_BIT_(HSK_DONE_RECVD),
    FNR_CONN_FLAG_BIT_(UPDATE_NEW_TOKEN),
    FNR_CONN_FLAG_BIT_(VERSION_NEGOTIATION),
    FNR_CONN_FLAG_BIT_(HSK_CONFIRMED),
    FNR_CONN_FLAG_BIT_(HSK_DONE_ACKED),
    FNR_CONN_FLAG_BIT_(ADDR_VALIDATED),
    FNR_CONN_FLAG_BIT_(LINGER_CLOSING),
    FNR_CONN_FLAG_BIT_(RETRY_RECVD),
    FNR_CONN_FLAG_BIT_(TLS_READ_ABOVE_INIT),
    FNR_CONN_FLAG_BIT_(TLS_HSK_CMPTD),
    FNR_CONN_FLAG_BIT_(RECV_NEW_PATH),
    FNR_CONN_FLAG_BIT_(VALIDATE_REBINDING),
    FNR_CONN_FLAG_BIT_(CLOSING_NOTIFY),
    FNR_CONN_FLAG_BIT_(CLOSING_NOTIFIED),
    FNR_CONN_FLAG_BIT_(DGRAM_WAIT_FOR_1RTT),
    FNR_CONN_FLAG_BIT_(LOCAL_TP_UPDATED),
    FNR_CONN_FLAG_BIT_(PMTUD_PROBING),
    FNR_CONN_FLAG_BIT_(NO_DGRAM_NOTIFIED),
    FNR_CONN_FLAG_BIT_(DGRAM_MSS_NOTIFY),
    FNR_CONN_FLAG_BIT_(MP_WAIT_MP_READY),
    FNR_CONN_FLAG_BIT_(MP_READY_NOTIFY),
    FNR_CONN_FLAG_BIT_(HANDSHAKE_DONE_SENT),
    FNR_CONN_FLAG_BIT_(SERVER_ACCEPT),
    FNR_CONN_FLAG_BIT_(RETRY_PACKET_SENT),
    FNR_CONN_FLAG_BIT_(REFUSED),
#undef FNR_CONN_FLAG_BIT_
};

// ---- sizes -----------------------------------------------------------------------------------

#define FNR_CONN_ADDR_MAX 28              // bytes of a stored socket address (IPv6 fits)
#define FNR_CONN_ADDR_STR_LEN 144
#define FNR_CONN_TOKEN_MAX 256
#define FNR_ENC_PKT_BUF_LEN 1452
#define FNR_CONN_DGRAM_BUF_LEN 1420
#define FNR_CONN_MAX_PATHS_ACK 8          // pending-ACK marks kept per path
#define FNR_ABANDONED_PATH_BITMAP_WORDS 4 // 256 path IDs
#define FNR_CONN_RECENT_PKT_NUM 3

// Built-in setting values and clamp bounds.
#define FNR_CONN_DEFAULT_INIT_IDLE_TIMEOUT_MS 10000ULL
#define FNR_CONN_DEFAULT_IDLE_TIMEOUT_MS 120000ULL
#define FNR_CONN_DEFAULT_ANTI_AMP_LIMIT 3u
#define FNR_CONN_DEFAULT_MAX_PKT_OUT_SIZE 1200ULL
#define FNR_CONN_MAX_PKT_OUT_SIZE 1420ULL
#define FNR_CONN_DEFAULT_PROBING_PKT_OUT_SIZE 1420ULL
#define FNR_CONN_DEFAULT_INIT_MAX_PATH_ID 8ULL
#define FNR_CONN_DEFAULT_MAX_ACK_DELAY 25u
#define FNR_CONN_DEFAULT_ACK_FREQUENCY 2u
// Packets of the window-bound send lists a connection sends in one turn of the engine's run before
// the connections queued behind it get theirs: a pacer that refilled over a stall holds up to
// 2 ms of the path's rate, which one connection would otherwise send in one go while every
// other waits.
#define FNR_CONN_TURN_BUDGET 64u
#define FNR_CONN_DEFAULT_LOSS_PKT_THRESH 3ULL
#define FNR_CONN_DEFAULT_PTO_BACKOFF 2.0
#define FNR_CONN_DEFAULT_PMTUD_INTERVAL 500000ULL
#define FNR_CONN_DEFAULT_MAX_UDP_PAYLOAD 1500ULL
#define FNR_CONN_DEFAULT_INIT_RECV_WINDOW 63000u
#define FNR_CONN_MIN_RECV_WINDOW 1420u
#define FNR_CONN_DEFAULT_INITIAL_RTT 250000ULL
#define FNR_CONN_MIN_DGRAM_PROBE_INTERVAL 30000ULL
#define FNR_CONN_MIN_STANDBY_PROBE_TIMEOUT 500ULL
#define FNR_CONN_DEFAULT_MAX_STREAMS 1024ULL
#define FNR_CONN_DEFAULT_REINJ_SRTT_FACTOR 1.1
#define FNR_CONN_DEFAULT_REINJ_DEADLINE_MAX 500000ULL
#define FNR_CONN_DEFAULT_REINJ_DEADLINE_MIN 20000ULL
#define FNR_CONN_DEFAULT_SPARE_LIMIT_A 1048576ULL
#define FNR_CONN_DEFAULT_SPARE_LIMIT_B 8388608ULL

// ---- the record ------------------------------------------------------------------------------

// A path's fall-back state of the adaptive ACK frequency (ack_decision.h).
struct fnr_adaptive_ack_t {
    uint8_t backoff;   // fall-backs in a row: each doubles the ACK frames needed before it applies
    uint8_t held;      // delayed-ACK timer expiries in a row that held the sender
};

struct fnr_conn_t {
    fnr_conn_settings_t conn_settings;        // the connection's own, sanitised copy
    fnr_engine_t *engine;
    uint32_t version;                          // 0 unknown, 1 QUIC v1, 2 draft-29
    uint32_t offered_version;                  // client: wire version its Initials name instead; 0 none

    fnr_cid_t orig_dcid;                       // first DCID the client used
    fnr_cid_t initial_scid;
    fnr_cid_t retry_scid;
    fnr_cid_set_t *dcid_set;                   // peer's IDs, with the current one and its hex text
    fnr_cid_set_t *scid_set;                   // own IDs, with the current one and its hex text

    uint8_t peer_addr[FNR_CONN_ADDR_MAX];
    uint32_t peer_addrlen;
    uint8_t local_addr[FNR_CONN_ADDR_MAX];
    uint32_t local_addrlen;
    char addr_str[FNR_CONN_ADDR_STR_LEN];
    uint32_t addr_str_len;
    // The source of the datagram being processed, set by the engine's intake while it runs
    // (NULL otherwise): frame handlers tell a datagram from a new address by it.
    const struct sockaddr *dgram_peer_addr;
    uint32_t dgram_peer_addrlen;
    // The clock reading the intake took as that datagram's receive time (the caller gave
    // FNR_RECV_TIME_NOW), 0 otherwise: what its frame handlers take as "now" instead of reading
    // the clock again for the same instant.
    uint64_t dgram_in_now;
    // The path ID of the packet whose DATAGRAM frame is being delivered to the application, while
    // its notice runs (dgram_in_notice 1); fnr_conn_pin_flow_to_arrival_path reads it.
    uint64_t dgram_in_path_id;
    uint8_t dgram_in_notice;

    uint8_t conn_token[FNR_CONN_TOKEN_MAX];    // address-validation token
    uint8_t *enc_pkt;                          // packet-protection output (heap)
    uint64_t enc_pkt_cap;
    uint64_t enc_pkt_len;
    uint32_t conn_token_len;

    uint32_t zero_rtt_count;                   // 0-RTT packets made (sending stops at 30)
    uint32_t conn_close_count;                 // CONNECTION_CLOSE packets written
    uint32_t packets_since_tick;               // datagrams received since the last processing run
    fnr_conn_state_t conn_state;

    fnr_memory_pool_t *conn_pool;
    fnr_tls_t *tls;

    // streams
    fnr_id_hash_table_t *streams_hash;
    fnr_id_hash_table_t *passive_streams_hash;
    fnr_list_head_t conn_write_streams;
    // The stream whose fnr_stream_send runs the connection's logic right now: the write walk
    // gives it no notice then (the application is still inside its own send call).
    fnr_stream_t *stream_in_send;
    fnr_list_head_t conn_read_streams;
    fnr_list_head_t conn_closing_streams;
    fnr_list_head_t conn_all_streams;
    fnr_stream_t *crypto_stream[FNR_ENC_LEV_MAX];
    uint64_t cur_stream_id_bidi_local;         // bidirectional streams opened locally
    uint64_t cur_stream_id_uni_local;
    int64_t cur_stream_id_bidi_remote;         // largest opened by the peer, -1 initially
    int64_t cur_stream_id_uni_remote;

    fnr_trans_settings_t *local_settings;
    fnr_trans_settings_t *remote_settings;

    // pending-ACK marks: bit (path index * FNR_PNS_N + space) of ack_flag
    uint64_t ack_flag;

    uint64_t conn_flag;                        // fnr_conn_flag_t bits
    fnr_conn_type_t conn_type;

    fnr_transport_callbacks_t transport_cbs;   // copy of the engine's, made at creation
    void *user_data;                           // passed to every transport callback
    char *alpn;                                // heap copy of the chosen ALPN
    size_t alpn_len;

    fnr_app_proto_callbacks_t app_proto_cbs;   // of the chosen ALPN
    void *proto_data;                          // the application protocol's connection object
    void *dgram_data;                          // datagram user data

    fnr_list_head_t undecrypt_packet_in[FNR_ENC_LEV_MAX];
    uint32_t undecrypt_count[FNR_ENC_LEV_MAX];

    fnr_log_t *log;                            // engine log settings with this connection's SCID text
    fnr_send_queue_t *conn_send_queue;
    fnr_timer_manager_t *conn_timer_manager;

    uint64_t last_ticked_time;                 // key in the active queue
    uint64_t next_tick_time;                   // key in the wake-up queue, 0 when no timer
    // One turn of the engine's send step (engine_process.cc): the window-bound lists (send,
    // lost) send at most turn_limit packets (0: no limit, outside a turn); turn_sent counts them.
    // turn_spent: the limit stopped a packet that could have gone, so the connection queues
    // again behind the others for the rest.
    uint32_t turn_limit;
    uint32_t turn_sent;
    uint8_t turn_spent;

    // time stamps (microseconds, 0 until the event)
    uint64_t conn_create_time;
    uint64_t handshake_complete_time;
    uint64_t first_data_send_time;
    uint64_t conn_close_recv_time;
    uint64_t conn_close_send_time;
    uint64_t conn_last_send_time;
    uint64_t conn_last_recv_time;
    uint64_t conn_hsk_recv_time;

    // connection-level flow control
    uint64_t fc_recv_window;
    uint64_t fc_recv_window_size;
    uint64_t fc_data_recved;
    uint64_t fc_data_read;
    uint64_t recv_pieces;                      // out-of-order pieces buffered over all streams
    uint64_t recv_ooo_held;                    // memory of its streams' pieces held behind a gap
    uint8_t idle_rearm_on_send;                // a packet was processed since the last ack-eliciting send
    uint8_t retry_declined;                    // server: retry_decide said no before the connection was made
    uint64_t fc_send_window;
    uint64_t fc_data_sent;
    uint64_t fc_local_max_streams_bidi;
    uint64_t fc_local_max_streams_uni;
    uint64_t fc_remote_max_streams_bidi;
    uint64_t fc_remote_max_streams_uni;
    uint32_t pq_index;                         // position in whichever queue holds the connection

    uint64_t conn_err;
    uint32_t conn_close_recv_kind;             // 0 none, 1 transport, 2 application
    uint32_t close_reads_handed;               // stream data read before the peer's close was handed over
    uint32_t close_event_told;                 // the application was told of the end (fnr_conn_end_for_application)
    uint32_t ends_with_close;                  // closed with nothing established: ends once its CONNECTION_CLOSE left
    const char *conn_close_msg;                // static close text

    // multipath
    uint32_t enable_multipath;                 // set once after the handshake
    fnr_path_t *conn_initial_path;
    fnr_list_head_t conn_paths_list;
    uint8_t path_challenge_data[8];
    uint32_t create_path_count;
    uint32_t validated_path_count;
    uint32_t active_path_count;
    uint64_t curr_max_path_id;
    uint64_t local_max_path_id;
    uint64_t remote_max_path_id;
    uint64_t abandoned_path_ids[FNR_ABANDONED_PATH_BITMAP_WORDS];
    uint64_t last_max_path_id_raise_time;
    uint64_t last_paths_blocked_time;

    uint32_t probing_cnt;                      // PMTUD probing rounds
    uint64_t decrypt_failed_count;

    const fnr_scheduler_ops_t *scheduler;
    void *scheduler_state;
    const fnr_reinj_ctl_ops_t *reinj_ctl;
    void *reinj_ctl_state;
    fnr_list_head_t initial_crypto_data_list;
    fnr_list_head_t hsk_crypto_data_list;
    fnr_list_head_t application_crypto_data_list;
    uint64_t crypto_data_total_len;

    // key update
    uint32_t key_phase_send;
    uint32_t key_phase_recv;
    uint32_t key_update_cnt;
    uint64_t key_phase_first_pn;
    uint64_t key_phase_lowest_recv_pn;
    uint64_t key_phase_pkts_protected;
    uint64_t next_key_update_time;

    fnr_write_socket_pt pkt_filter_cb;
    void *pkt_filter_cb_user_data;
    uint64_t next_dgram_id;
    uint32_t dgram_flow_hash;
    uint8_t dgram_dscp;
    uint8_t kick_guard;
    fnr_list_head_t zero_rtt_dgram_list;
    uint16_t dgram_mss;
    uint64_t dgram_sent_count;
    uint64_t dgram_recv_count;
    uint64_t dgram_lost_count;
    uint64_t dgram_acked_count;
    // Queue wait of datagrams: write to first send, of the last one sent and the largest seen (us);
    // the highest datagram id sent so far plus one; writes refused for the sojourn bound; the
    // datagrams written (next_dgram_id) when the last one sent left; when the datagrams sent
    // began to wait longer than the bound, every one since (0: the last one did not, or the
    // queue drained).
    uint64_t dgram_sojourn_last;
    uint64_t dgram_sojourn_max;
    uint64_t dgram_sent_id_end;
    uint64_t dgram_sojourn_refused;
    uint64_t dgram_sojourn_mark;
    uint64_t dgram_sojourn_above_since;
    // next_dgram_id after the last datagram written to wait its turn (not expedited): the end of
    // what the sojourn bound judges, which expedited datagrams pass.
    uint64_t dgram_queued_id_end;
    // The queue's held clock (us): how long datagrams have waited because the paths held them
    // (a send pass ended with the queue not empty), not counting a loop that woke late (past
    // the pacer's due time, or past the first packet received since). A datagram's held wait is
    // the clock's advance between its write and its send; the sojourn bound judges that wait.
    // held_from: when the current hold began (0: none); held_due: the earliest pacing timer of
    // the paths then (0: none); held_release: the receive time of the first packet since.
    uint64_t dgram_held_clock;
    uint64_t dgram_held_from;
    uint64_t dgram_held_due;
    uint64_t dgram_held_release;
    int32_t dgram_probe_timer;                 // general-purpose timer id, -1 when none
    fnr_byte_buf_t *last_dgram;                // copy of the last datagram sent

    // PMTUD
    uint64_t pmtud_pkt_size;
    uint64_t pmtud_upper_bound;
    uint64_t pmtud_probe_size;
    uint32_t pmtud_probe_count;
    uint64_t max_acked_pkt_size;
    fnr_list_head_t ping_records;

    // counters reported at destruction and in the statistics
    uint64_t sched_pkt_count;
    // Scheduling pass under way (fnr_conn_schedule_packets), 0 outside one: the paths' performance
    // classes are worked out once per pass (fnr_sched_rank_by_class), and the clock is read at most
    // once per pass (fnr_sched_now: sched_now is cleared as a pass begins and holds the first reading).
    uint32_t sched_pass;
    uint32_t sched_pass_seq;
    uint64_t sched_now;
    uint64_t burst_count;
    uint32_t detected_loss_count;
    uint16_t max_pto_count;
    uint32_t finished_streams;
    uint32_t cli_bidi_streams;
    uint32_t svr_bidi_streams;
    void *fec_state;                           // unused in this system
    uint32_t fec_neg_fail_count;
    uint64_t recent_pkts[FNR_CONN_RECENT_PKT_NUM];
    uint32_t recent_pkt_index;
    uint32_t recent_pkt_count;
    uint64_t stream_close_time_avg;
    void *dgram_ledger;                        // per-datagram report ledger (datagram.cc), owned

    // packet protection of every level (keys from the TLS instance, key update state)
    fnr_packet_crypto_ctx_t pkt_crypto;
    fnr_crypto_streams_t *crypto_streams;      // the handshake byte streams, owned

    // ---- creation, close, timers (conn_create.cc, conn_close.cc, conn_timer.cc) ----
    uint8_t pmtud_on;                          // path-MTU probing agreed by both sides
    // path-MTU black-hole detection (conn_pmtud.cc)
    uint64_t pmtud_base_size;                  // size fallen back to: FNR_PMTUD_BASE_SIZE at most
    uint64_t pmtud_round_time;                 // when the latest probing round sent its probes
    uint64_t pmtud_large_acked_time;           // send time of the newest acknowledged packet above it
    uint32_t pmtud_large_lost;                 // packets above it lost since, sent after that one
    uint64_t pmtud_large_lost_time;            // when the first of them was declared lost (0 none)
    uint32_t pmtud_fallback_count;             // falls back to the base size
    uint64_t pmtud_fallback_time;              // the last one (0 never)
    uint64_t pmtud_raise_time;                 // when an ended search tries above its bound (0: none due)
    uint64_t pmtud_small_acked_time;           // send time of the newest acknowledged packet at the base or below
    uint64_t pmtud_confirm_time;               // when probes of the packet size began to test a suspected
                                               // black hole (0: none under way)
    uint32_t pmtud_confirm_failed;             // of those probes lost in a row, each with a smaller packet
                                               // sent after it acknowledged
    uint32_t pmtud_confirm_rounds;             // probe pairs sent in this test
    uint64_t pmtud_confirm_sent_time;          // when the latest pair went out
    uint8_t pmtud_confirm_due;                 // a pair is to go out at the next send step
    uint8_t conn_err_is_crypto;                // conn_err is a TLS alert (0x100 + alert): a transport code
    // ---- receive processing (conn_recv.cc) ----
    struct fnr_conn_recent_pkt_t {             // one entry of the recent-packet ring
        uint64_t pkt_num;                      // (recent_pkts[] mirrors the numbers)
        uint32_t pkt_type;
        int32_t result;                        // the driver's result
        uint64_t frame_types;
        uint64_t payload_len;
        uint64_t dgram_size;
        uint64_t recv_time_ms;                 // since creation, 0 when no receive time was given
    } recent_pkt_info[FNR_CONN_RECENT_PKT_NUM];
    uint8_t recv_dgram_authed;                 // last datagram held a processed, authenticated packet
    uint8_t recv_initial_dropped;              // Initial space discarded on the first Handshake packet
    struct fnr_conn_path_recv_t {              // receive-side ACK state of one path (fnr_conn_ack_writer_path)
        uint64_t path_id;
        uint8_t in_use;
        uint32_t ack_eliciting_pkt[FNR_PNS_N]; // ack-eliciting packets since the last ACK
        uint64_t largest_recv_time[FNR_PNS_N]; // receive time of each space's largest number
        uint64_t largest_ack_eliciting_pn[FNR_PNS_N];   // all ones: none yet
        uint64_t largest_ack_eliciting_time[FNR_PNS_N];
        uint64_t ack_frames_sent;              // since the last fall-back of the adaptive ACK frequency
        fnr_adaptive_ack_t adaptive_ack;       // fall-back state of the adaptive ACK frequency
    } recv_path_state[16];
    // ---- received-packet driver and frame processing (packet_in.cc, frame_process*.cc) ----
    uint64_t dcid_retire_prior_to[256];        // per path ID: the largest Retire Prior To the peer sent
    uint64_t peer_opened_path_id;              // path ID of the latest path the peer opened (PATH_CHALLENGE)
    // ---- handshake, transport parameters, connect (conn_tls.cc, conn_trans_params.cc, conn_connect.cc) ----
    struct fnr_packet_out_t *crypto_po;        // packet a crypto stream is writing a CRYPTO frame into
    // ---- send path and probes (conn_send.cc, conn_probe.cc) ----
    uint32_t sched_cc_blocked;                 // scheduler found no path because of the window
    uint32_t send_cc_blocked;                  // send loops stopped on the window or the pacer
    struct fnr_sent_pkt_record_t {
        uint64_t frame_types;
        uint32_t size;
        uint64_t sent_ms;                      // ms since creation (0 when the clock read 0)
        uint32_t pkt_type;
        uint64_t pkt_num;
    } last_sent_pkts[3];                       // the last three packets sent (a ring)
    uint8_t last_sent_pkt_index;               // next entry of the ring, modulo 3
    uint32_t sent_pkt_total;                   // packets sent
    uint32_t probe_in_flight_count;            // PTO probes made from packets still in flight
    uint32_t write_refused_count;              // datagrams the socket callbacks reported refused
    // ---- engine steps and connection operations (engine_process.cc, conn_ops.cc) ----
};

// ---- settings sanitising ---------------------------------------------------------------------

// The built-in default settings record (the engine's starting default).
const fnr_conn_settings_t *fnr_conn_default_settings();

// fnr_conn_settings_sanitize: the per-field fill-ins and clamps a new connection applies to its
// settings copy: zero fields that take the engine default (from `eng_default`), fixed fallbacks
// (idle timeouts, anti-amplification limit, initial RTT, max_ack_delay, stream counts, receive
// window, max path ID), bounds (packet size, max_ack_delay, datagram probe interval, standby
// probe timeout, multipath version), the version choice of a client (type 0) and the
// reinjection mode bit rule. Datagram redundancy is stored as at most 2; swapping the tables it
// names is fnr_conn_settings_apply_redundancy.
void fnr_conn_settings_sanitize(const fnr_conn_settings_t *eng_default, fnr_conn_settings_t *s, fnr_conn_type_t type);

// The tables datagram redundancy switches to.
struct fnr_conn_redundancy_tables_t {
    const fnr_scheduler_ops_t *rap;        // mode 1
    const fnr_scheduler_ops_t *minrtt;     // mode 2
    const fnr_reinj_ctl_ops_t *dgram;      // both modes
};

// fnr_conn_settings_apply_redundancy: datagram_redundancy 1 replaces the scheduler table by rap,
// 2 by minrtt; both replace the reinjection table by the datagram controller and add
// FNR_REINJ_MODE_TICK. 0 changes nothing. A NULL table in `tables` leaves that field as it is.
void fnr_conn_settings_apply_redundancy(fnr_conn_settings_t *s, const fnr_conn_redundancy_tables_t *tables);

// fnr_conn_parse_option_tags: scans a comma-separated list of 4-character tags (letters and
// digits; at most FNR_CONN_OPTION_STR_LEN characters) into `tags` (first character in the top
// byte), at most FNR_CONN_MAX_OPTION_TAGS of them. Scanning stops, without storing the tag under
// way, at a character that is neither a letter nor a digit inside a tag, at a fifth tag
// character, or at the end of the field. Returns the number of tags stored.
uint8_t fnr_conn_parse_option_tags(const char str[FNR_CONN_OPTION_STR_LEN], uint32_t tags[FNR_CONN_MAX_OPTION_TAGS]);

// ---- names for logs --------------------------------------------------------------------------

// fnr_conn_flags_to_str: names of the set flags (bits 0..42), each followed by a blank, in the
// engine's flag scratch buffer (valid until the next call); cut at 1023 characters. A NULL
// connection or a connection without engine gives "".
const char *fnr_conn_flags_to_str(fnr_conn_t *conn, uint64_t flags);

// fnr_conn_flag_name: the log name of flag bit n, "" for bit 27 and out-of-range bits.
const char *fnr_conn_flag_name(uint32_t bit);

// fnr_conn_state_to_str: the state's name, "" for values above 13.
const char *fnr_conn_state_to_str(uint32_t state);

// ---- destruction -----------------------------------------------------------------------------

// fnr_conn_end_for_application: the application's part of a connection's end, done once (later
// calls do nothing): every stream destroyed ("conn closed", each with its close notice), then
// the end told (connection close callback, or server_refuse for an accepted server connection).
// From then on the transport hands the application nothing more of this connection (no stream,
// datagram or path notice) and sends nothing more on it. The engine runs it at the end of the
// turn in which the peer ended the connection (DRAINING), once the one CONNECTION_CLOSE that may
// answer has left: the connection itself stays until its draining period is over.
// fnr_conn_destroy runs it for every other end.
void fnr_conn_end_for_application(fnr_conn_t *conn);

// fnr_conn_destroy: releases a connection. NULL does nothing. A connection carrying
// FNR_CONN_FLAG_TICKING (held by a running engine pass or waiting in the active queue) is only
// marked CLOSED; the engine destroys it when the pass ends. Otherwise: the final report line,
// out of the wake-up queue, the application's part of the end (fnr_conn_end_for_application,
// unless it ran already), then the stream tables, timers, paths, send queue, queued packets,
// crypto streams, ping records, the engine's table entries and CID sets, TLS instance, buffers,
// log and the memory pool with the record. Accepts a half-built connection (every creation
// failure ends here). A record without a pool (test fixtures) is freed with free().
void fnr_conn_destroy(fnr_conn_t *conn);
