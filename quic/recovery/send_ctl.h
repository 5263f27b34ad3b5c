// Send control of one path: RTT, bytes in flight, anti-amplification, the congestion-control
// and pacing gates, and per-path send statistics.
//
// Design
// ------
// Every path owns one send control (fnr_send_ctl_t) and one packet-number control
// (fnr_pn_ctl_t). The send control is the path's RFC 9002 sender state: RTT estimators, bytes
// in flight in total and per number space, loss times, PTO count; it arms the path's
// LOSS_DETECTION timer, holds the path's congestion-controller instance, its pacer and its
// delivery-rate sampler, and answers the send loop's window and pacing questions. The
// packet-number control holds the numbering state (next, largest sent, the skipped range) and
// the receive-side records the ACK writers use.
//
// Split over four files:
//   send_ctl.cc        creation, reset, RTT, packet sent, in-flight accounting, gates, queries;
//   ack_processing.cc  ACK frames, the per-packet acknowledgement handler, packet release,
//                      packet-number skipping and the optimistic-ACK check;
//   loss_detection.cc  packet and time thresholds, PTO deadline, the LOSS_DETECTION timer;
//   pacing.cc          the pacer (applied only here, from the controller's rate).
//
// The unacknowledged lists belong to the connection's send queue and hold every path's packets,
// oldest first; walks start at the head, skip other paths' packets and stop at the first
// packet of their own path above the largest acknowledged number. A walk that releases packets
// repairs its saved next node with fnr_send_ctl_fix_next_packet_iterator (a released record
// loses FNR_POF_IN_UNACK_LIST, and the walk then restarts from the head).
//
// Families (origin + copies made for loss repair, PTO probes or reinjection): whichever member
// is acknowledged first finishes the family. po_acked is set on the acknowledged packet and on
// its origin; a copy met later is finished without counting it again; an origin is given back
// only when its last copy goes (and then it is taken out of flight first). Origins are always
// read through fnr_packet_out_origin(), which is NULL once the origin record was reused.
//
// What the send control needs from its path and connection, beyond the connection record's
// settings and flags, comes through fnr_send_ctl_hooks_t (paths, schedulers, streams, datagrams,
// connection errors). Every hook is optional; a missing one has the documented fallback, which
// is what a single-path connection without streams needs (the link simulator runs on that).
//
// Times are microseconds. Functions that take `now` use it; the few whose interface has no time
// argument read the engine clock (fnr_clock_now) once where they start. Single-threaded: only
// the connection's processing touches a send control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/congestion_control/sampler.h"
#include "quic/include/fnr_ops.h"
#include "quic/include/fnr_types.h"
#include "quic/recovery/pacing.h"
#include "quic/transport/frame.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/timer.h"

struct fnr_conn_t;
struct fnr_path_t;
struct fnr_send_queue_t;
struct fnr_packet_out_t;
struct fnr_send_ctl_t;

// "none yet" for the per-space largest acknowledged number.
#define FNR_SEND_CTL_NO_ACK UINT64_MAX
// ctl_minrtt before any sample (2^32 - 1, deliberately not all-ones).
#define FNR_SEND_CTL_MINRTT_UNSET 4294967295ULL
// Default packet-reordering threshold and time-threshold shift (9/8).
#define FNR_SEND_CTL_PKT_THRESH 3ULL
#define FNR_SEND_CTL_TIME_THRESH_SHIFT 3u
// Smallest loss delay and smallest PTO variance term.
#define FNR_SEND_CTL_GRANULARITY 2000ULL
// ACK delay cap before the handshake is confirmed.
#define FNR_SEND_CTL_PRE_CONFIRM_ACK_DELAY 25000ULL
// Largest PTO back-off multiplier.
#define FNR_SEND_CTL_MAX_PTO_MULTIPLIER 65536ULL
// A backed-off PTO period is at most the idle period divided by this (never below the period
// without back-off): a path with data outstanding keeps probing, at least about this many probe
// rounds inside any idle period, instead of letting one doubling outlast it.
#define FNR_SEND_CTL_PTO_ROUNDS_PER_IDLE 10ULL

// What a send control asks of its path and connection. ctx is handed back to every hook. A hook
// left NULL falls back as stated.
struct fnr_send_ctl_hooks_t {
    void *ctx;

    // Paths. find_send_ctl: the send control of path `path_id`, NULL when the path is gone.
    // NULL hook: only the calling send control's own path exists.
    fnr_send_ctl_t *(*find_send_ctl)(void *ctx, uint64_t path_id);
    // Whether the peer's address counts as validated on this path (anti-amplification): the
    // initial path by FNR_CONN_FLAG_ADDR_VALIDATED, another path when its state is above
    // validating. NULL hook: the connection flag.
    bool (*path_addr_validated)(void *ctx, const fnr_send_ctl_t *ctl);
    // The path's idle timeout in ms (fnr_path_get_idle_timeout). NULL hook: the connection
    // setting idle_time_out (0 leaves PATH_IDLE unarmed).
    uint64_t (*path_idle_timeout_ms)(void *ctx, const fnr_send_ctl_t *ctl);
    // The connection's idle period in microseconds (fnr_conn_idle_timeout_us), which bounds the
    // backed-off PTO period. NULL hook: the connection setting idle_time_out (0: no bound).
    uint64_t (*conn_idle_timeout_us)(void *ctx);
    // The peer's max_ack_delay transport parameter, ms. NULL hook: 25.
    uint64_t (*peer_max_ack_delay_ms)(void *ctx);
    // fnr_conn_get_max_pto: the largest srtt + max(4 x rttvar, 2 ms) + peer max_ack_delay over
    // the active paths. NULL hook: the value of the calling send control alone.
    uint64_t (*max_pto)(void *ctx);
    // Whether the connection has Handshake keys (PTO space with nothing in flight). NULL hook: no.
    bool (*has_handshake_keys)(void *ctx);
    // The connection's current maximum packet size. NULL hook: the send queue's packet size,
    // 1200 without a queue.
    uint64_t (*max_packet_size)(void *ctx);

    // Connection error (fnr_conn_raise_error). NULL hook: the error is recorded on the
    // connection record directly (code, "local error", ERROR and CLOSING_NOTIFY flags, log line).
    void (*raise_error)(void *ctx, uint64_t code);

    // Streams: the packet's streams count one more / one fewer unacknowledged packet
    // (fnr_conn_increase/decrease_unacked_stream_ref).
    void (*stream_ref)(void *ctx, fnr_packet_out_t *po, bool increase);
    // A sent packet that counts in flight: stream statistics, the path's per-stream bytes and the
    // connection's DATAGRAM QoS counters.
    void (*packet_sent)(void *ctx, fnr_send_ctl_t *ctl, fnr_packet_out_t *po);
    // An acknowledged in-flight packet with RESET_STREAM (RESET_SENT -> RESET_RECVD).
    void (*reset_stream_acked)(void *ctx, fnr_packet_out_t *po);
    // An acknowledged application PING (FNR_POF_NOTIFY) not reported yet: call the application's
    // conn_ping_acked. Return false when the application has no such callback (the PING record
    // then stays unreported). NULL hook: no callback.
    bool (*ping_acked)(void *ctx, fnr_packet_out_t *po);
    // An acknowledged path-MTU probe (the path lookup and MTU update are the path's).
    void (*pmtud_probe_acked)(void *ctx, fnr_packet_out_t *po);
    // An acknowledged NEW_CONNECTION_ID / MP_NEW_CONN_ID (fnr_cid_set_mark_acked).
    void (*cid_acked)(void *ctx, uint32_t cid_path_id, uint64_t cid_seq);
    // An acknowledged RETIRE_CONNECTION_ID / MP_RETIRE_CONN_ID (fnr_conn_drop_retired_peer_cid).
    void (*retire_cid_acked)(void *ctx, uint32_t cid_path_id, uint64_t cid_seq);
    // DATAGRAM notices (fnr_datagram_notify_ack / fnr_datagram_notify_loss). dgram_lost returns
    // 1 when the application asks for the datagram to be sent again. NULL: 0.
    void (*dgram_acked)(void *ctx, fnr_packet_out_t *po);
    int (*dgram_lost)(void *ctx, fnr_packet_out_t *po);
    // A lost PATH_CHALLENGE of a validating path (fnr_path_validation_on_retx).
    void (*path_challenge_lost)(void *ctx, uint64_t path_id);

    // Reinjection (fnr_conn_try_reinject_packet): 0 when a copy was scheduled on another path.
    // NULL: no reinjection on loss.
    int (*try_reinject)(void *ctx, fnr_packet_out_t *po);
    // Called once per loss detection that reinjected something. Copies made on loss wait on
    // their path's reinjection list until the connection's next reinjection pass appends them
    // to the path's send list; a connection that wants them to leave earlier can splice here.
    void (*reinjected_on_loss)(void *ctx);

    // Stale control frames (fnr_loss_replay_should_suppress): the latest PATH_STATUS sequence
    // number of a path (0, or -653 when the path is gone) and the connection's current maximum
    // path ID. NULL hooks: nothing is suppressed.
    int (*path_status_seq)(void *ctx, uint64_t path_id, uint64_t *latest);
    uint64_t (*current_max_path_id)(void *ctx);

    // PTO probes (from the LOSS_DETECTION timer handler): send one or two ack-eliciting
    // probes in space pns, or, with nothing in flight, the anti-deadlock PING.
    void (*send_pto_probes)(void *ctx, fnr_send_ctl_t *ctl, uint32_t pns, uint64_t now);
    // A PTO of this path went off: ctl_pto_count already raised (the path code judges from it
    // whether the path went dark), its probes not queued yet. NULL: nothing.
    void (*path_pto)(void *ctx, fnr_send_ctl_t *ctl, uint64_t now);
    // An ACK newly acknowledged packets of this path (after the PTO count was reset): the path
    // answers again. NULL: nothing.
    void (*path_acked)(void *ctx, fnr_send_ctl_t *ctl);

    // Handlers of the path timer slots, indexed by fnr_timer_type_t (FNR_TIMER_TYPE_N entries),
    // with the send control as user data. NULL: the built-in handlers for LOSS_DETECTION
    // (fnr_send_ctl_on_loss_detection_timeout) and PACING (fnr_pacing_on_timer_expire).
    const fnr_timer_handler_pt *timer_handlers;
};

// Slots of the per-space record of packets sent without an ack-eliciting frame.
#define FNR_SEND_CTL_PLAIN_SENT_SLOTS 8

struct fnr_send_ctl_sent_time_t {
    uint64_t pkt_num;
    uint64_t sent_time;   // 0 = empty slot
};

// Per-path send control. Field order follows the design record; the delivery-rate counters
// (delivered, app-limited mark, delivered/first-sent times, lost total, prior delivered and
// prior bytes in flight) live in the embedded sampler record ctl_delivery.
// A loss episode: it opens with a loss detection that declares packets lost while none is open
// (the one whose lost_sent_time the controller's on_lost got) and gathers every packet declared
// lost after it in that space. When every one of them was acknowledged after all (the network
// had only reordered them), the controller's on_spurious_loss takes its reaction back. It
// closes as real losses once a packet sent after it opened is acknowledged with some of its
// packets still missing: a reordered packet would have arrived by then.
struct fnr_send_ctl_loss_episode_t {
    uint8_t open;
    uint8_t pns;
    uint64_t first_pn;         // the packets declared lost in it lie in first_pn..last_pn
    uint64_t last_pn;
    uint64_t lost_sent_time;   // what the opening detection gave on_lost
    uint64_t open_time;
    uint32_t lost;             // packets declared lost in it
    uint32_t spurious;         // of those, acknowledged after all
};

struct fnr_send_ctl_t {
    fnr_conn_t *ctl_conn;
    fnr_path_t *ctl_path;                              // may be NULL (opaque here)
    uint64_t ctl_path_id;
    fnr_send_ctl_hooks_t ctl_hooks;

    uint64_t ctl_largest_acked[FNR_PNS_N];             // FNR_SEND_CTL_NO_ACK = none yet
    uint64_t ctl_largest_acked_sent_time[FNR_PNS_N];
    uint64_t ctl_loss_time[FNR_PNS_N];                 // 0 = none
    uint64_t ctl_last_inflight_sent_time;
    uint8_t ctl_in_burst;            // between fnr_send_ctl_begin_burst and fnr_send_ctl_end_burst
    uint8_t ctl_burst_timer_due;     // a packet of the burst asked for the loss-detection timer
    uint64_t ctl_time_of_last_sent_ack_eliciting_packet[FNR_PNS_N];
    uint64_t ctl_last_sent_ack_eliciting_pn[FNR_PNS_N];
    uint64_t ctl_srtt;
    uint64_t ctl_rttvar;
    uint64_t ctl_minrtt;
    uint64_t ctl_latest_rtt;
    uint64_t ctl_first_rtt_sample_time;                // 0 = no sample yet
    uint32_t ctl_rtt_sample_count;
    uint64_t ctl_rtt_sum_ms;
    uint64_t ctl_rtt_sqsum_ms;
    fnr_timer_manager_t ctl_timer_manager;             // path timer types 0-7
    uint32_t ctl_pto_count;
    uint32_t ctl_send_count;
    uint32_t ctl_lost_count;                           // sent with FNR_POF_RETRANS
    uint32_t ctl_tlp_count;                            // sent with FNR_POF_TLP
    uint32_t ctl_spurious_loss_count;
    uint32_t ctl_lost_dgram_count;
    uint64_t ctl_cwnd_limited_time[3];
    uint8_t ctl_cwnd_limited_idx;
    uint32_t ctl_recv_count;
    uint32_t ctl_dgram_send_count;
    uint32_t ctl_dgram_recv_count;
    uint32_t ctl_reinj_dgram_send_count;
    uint32_t ctl_dgram_recv_flag_count;
    uint64_t ctl_reinj_bytes;
    uint32_t ctl_max_inflight;
    uint8_t ctl_is_cwnd_limited;
    uint32_t ctl_bytes_in_flight;                      // ack-eliciting packets only
    uint32_t ctl_bytes_in_flight_pns[FNR_PNS_N];
    uint64_t ctl_bytes_sent;                           // protected bytes (anti-amplification)
    uint64_t ctl_bytes_recv;                           // UDP bytes received
    uint64_t ctl_app_bytes_sent;
    uint64_t ctl_app_bytes_recv;
    const fnr_cc_ops_t *ctl_cong;
    void *ctl_cong_state;
    fnr_pacing_t ctl_pacing;
    fnr_sampler_t ctl_delivery;                        // delivery-rate counters
    uint64_t ctl_reordering_packet_threshold;
    uint32_t ctl_reordering_time_threshold_shift;
    fnr_sample_t ctl_sampler;                          // rate sample of the current ACK
    uint64_t ctl_info_time;
    uint64_t ctl_rtt_log_time;
    uint64_t ctl_loss_log_time;
    uint64_t ctl_bw_log_time;
    uint64_t ctl_record_interval;                      // 100 ms
    uint64_t ctl_srtt_change_threshold;                // 50 ms
    uint64_t ctl_bw_change_percent;                    // 50
    uint64_t ctl_loss_log_lost;
    uint64_t ctl_loss_log_sent;
    uint32_t ctl_win_sent;
    uint32_t ctl_win_sent_prev;
    uint32_t ctl_win_lost;
    uint32_t ctl_win_lost_prev;
    uint64_t ctl_win_start;
    uint64_t ctl_ack_sent_count;
    // The latest packets sent that were not ack-eliciting (ACK-only), per space, newest at
    // ctl_plain_sent_next - 1: they never join the unacknowledged list, but an ACK whose Largest
    // Acknowledged is one of them still gives an RTT sample from its send time (RFC 9002 5.1).
    fnr_send_ctl_sent_time_t ctl_plain_sent[FNR_PNS_N][FNR_SEND_CTL_PLAIN_SENT_SLOTS];
    uint8_t ctl_plain_sent_next[FNR_PNS_N];
    // Since when the path has had application packets outstanding without any acknowledgment:
    // the send time of the first ack-eliciting packet after a quiet spell, moved to each
    // acknowledgment that leaves bytes in flight; 0 = nothing outstanding. A path whose PTOs are
    // pushed out by a steady trickle of new packets shows its silence here long before its PTO
    // count does (fnr_send_ctl_unanswered_for).
    uint64_t ctl_unanswered_since;
    // The current loss episode (fnr_send_ctl_loss_episode_t): the losses the controller's last
    // reaction answered, until they prove spurious or real.
    fnr_send_ctl_loss_episode_t ctl_loss_episode;
};

// Packet-number control of one path.
struct fnr_pn_ctl_t {
    uint64_t next_pn[FNR_PNS_N];
    uint64_t largest_ack_acked[FNR_PNS_N];   // highest Largest Acknowledged of our ACKs the peer saw
    uint64_t largest_sent[FNR_PNS_N];
    fnr_recv_record_t recv_record[FNR_PNS_N];
    fnr_ack_sent_record_t ack_sent_record[FNR_PNS_N];
    uint64_t skip_start;                     // last skipped range (application space)
    uint64_t skip_end;
    uint64_t next_skip_time;                 // earliest time of the next skip
};

// fnr_send_ctl_unanswered_for: how long the path has had packets outstanding without a single
// acknowledgment at now (0 when nothing is outstanding or it was acknowledged since).
uint64_t fnr_send_ctl_unanswered_for(const fnr_send_ctl_t *c, uint64_t now);

// ---- frame classes over a packet's frame-type bits ----------------------------------------------

// fnr_send_ctl_counts_in_flight: any frame other than ACK, ACK_MP and CONNECTION_CLOSE.
constexpr bool fnr_send_ctl_counts_in_flight(uint64_t frame_types)
{
    return (frame_types & ~(fnr_frame_type_mask(FNR_FRAME_TYPE_ACK) | fnr_frame_type_mask(FNR_FRAME_TYPE_ACK_MP) |
                            fnr_frame_type_mask(FNR_FRAME_TYPE_CONNECTION_CLOSE))) != 0;
}
// fnr_send_ctl_ack_eliciting: any frame other than PADDING, ACK, ACK_MP and CONNECTION_CLOSE.
constexpr bool fnr_send_ctl_ack_eliciting(uint64_t frame_types) { return fnr_frame_types_ack_eliciting(frame_types); }
// fnr_send_ctl_needs_repair: any frame other than PADDING, PING, ACK, ACK_MP, CONNECTION_CLOSE,
// DATAGRAM, FEC_SID, FEC_REPAIR and PATH_RESPONSE.
bool fnr_send_ctl_needs_repair(uint64_t frame_types);

// ---- life ---------------------------------------------------------------------------------------

// fnr_send_ctl_create: a send control for path `path_id` of conn (path may be NULL; hooks may
// be NULL): RTT from the setting initial_rtt, packet threshold from loss_detection_pkt_thresh,
// timer manager initialised with PATH_IDLE armed, the controller chosen from the settings
// (Cubic when the table has neither init slot) with its state allocated and initialised, the
// pacer from the setting pacing_on. NULL when memory is short (no controller is initialised
// without its state).
fnr_send_ctl_t *fnr_send_ctl_create(fnr_conn_t *conn, fnr_path_t *path, uint64_t path_id,
                                    const fnr_send_ctl_hooks_t *hooks);
// fnr_send_ctl_reset: a client received a Retry: RTT, PTO count, loss state, thresholds (the
// constant 3), timers and pacer as at creation; the controller state and counters are kept.
// Every packet of the three unacknowledged lists is taken out of flight and moved to the head
// of the send list, then the high-priority, lost and PTO-probe lists too.
void fnr_send_ctl_reset(fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_on_path_migration: a new peer address was validated: RTT estimators back to
// the initial values and, when the controller can, its window reset.
void fnr_send_ctl_on_path_migration(fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_destroy: clears the bytes in flight and frees the send control with its
// controller state (NULL does nothing).
void fnr_send_ctl_destroy(fnr_send_ctl_t *send_ctl);

// fnr_pn_ctl_create: a zeroed packet-number control with three empty receive records and three
// sent-ACK records. NULL when memory is short.
fnr_pn_ctl_t *fnr_pn_ctl_create(fnr_conn_t *conn);
// fnr_pn_ctl_destroy: destroys the records and frees the block (NULL does nothing).
void fnr_pn_ctl_destroy(fnr_pn_ctl_t *pn_ctl);

// ---- RTT ----------------------------------------------------------------------------------------

// fnr_send_ctl_update_rtt: one RTT sample (latest_rtt, and the peer's ACK delay) at the clock's
// now. The first sample sets srtt = min RTT = latest, rttvar = latest / 2 and ignores the delay.
// Later samples lower the min RTT, cap the delay (25 ms before handshake confirmation, the
// peer's max_ack_delay afterwards), subtract it when ack_delay < latest and latest + 1 ms >=
// min RTT + ack_delay, and smooth with 1/8 and 1/4 in integers.
void fnr_send_ctl_update_rtt(fnr_send_ctl_t *send_ctl, uint64_t *latest_rtt, uint64_t ack_delay);

// ---- sending ------------------------------------------------------------------------------------

// fnr_send_ctl_on_packet_sent: bookkeeping after a packet was written on the path (po_sent_time
// and pkt_num set): sampler stamp, largest sent, bytes sent, sent-ACK record, in flight, loss
// timer, counters, cwnd-limited mark, loss-rate windows. The caller links the packet into its
// unacknowledged list.
void fnr_send_ctl_on_packet_sent(fnr_send_ctl_t *send_ctl, fnr_pn_ctl_t *pn_ctl, fnr_packet_out_t *packet,
                                 uint64_t now);
// fnr_send_ctl_begin_burst / fnr_send_ctl_end_burst: around the fnr_send_ctl_on_packet_sent
// calls of packets that left together at one time `now`. The loss-detection timer those packets
// would each set (to the same deadline: one send time, one PTO) is set once, by end_burst.
void fnr_send_ctl_begin_burst(fnr_send_ctl_t *send_ctl);
void fnr_send_ctl_end_burst(fnr_send_ctl_t *send_ctl, uint64_t now);
// fnr_send_ctl_on_dgram_received: one UDP datagram of `bytes` arrived on the path; a server
// whose anti-amplification block is lifted by it re-arms its loss timer.
void fnr_send_ctl_on_dgram_received(fnr_send_ctl_t *send_ctl, uint64_t bytes);
// fnr_send_ctl_check_anti_amplification: 1 when a server that sent on this path while the
// peer's address is not validated would exceed anti_amplification_limit (3) x the bytes received
// by sending `bytes` more (the packet about to leave is counted); else 0.
int fnr_send_ctl_check_anti_amplification(const fnr_send_ctl_t *send_ctl, uint64_t bytes);

// fnr_send_ctl_of_packet: the send control of the packet's path (po_path_id): send_ctl itself
// when the ids match, else through the find_send_ctl hook. NULL (with the warn line "|can't find
// path by id|%ui|") when the path is gone.
fnr_send_ctl_t *fnr_send_ctl_of_packet(fnr_send_ctl_t *send_ctl, const fnr_packet_out_t *packet);
// fnr_send_ctl_increase_inflight / _decrease_inflight: adds / subtracts (not below 0) an
// ack-eliciting packet's po_sz to / from its own path's bytes in flight (found from any send
// control of the connection, fnr_send_ctl_of_packet) and sets / clears FNR_POF_IN_FLIGHT.
void fnr_send_ctl_increase_inflight(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet);
void fnr_send_ctl_decrease_inflight(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet);
// fnr_send_ctl_drop_packet: decrease, then FNR_POF_RELEASED on the packet and its origin.
void fnr_send_ctl_drop_packet(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet);

// ---- gates (packets that count in flight; any other packet passes) -------------------------------

// fnr_send_ctl_get_cwnd: the controller's window, capped by the setting max_cwnd when nonzero.
uint64_t fnr_send_ctl_get_cwnd(const fnr_send_ctl_t *send_ctl);
// fnr_send_packet_cwnd_allows: 1 when cwnd >= scheduled_bytes + po_sz + bytes in flight; on a
// refusal stamps po_cwnd_blocked_time (once) and answers 0.
int fnr_send_packet_cwnd_allows(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet, uint64_t scheduled_bytes,
                                uint64_t now);
// fnr_send_packet_cwnd_and_pacer_allows: the window test, then, with pacing on, the pacer for
// scheduled_bytes + po_sz (a refusal stamps po_pacing_blocked_time once).
int fnr_send_packet_cwnd_and_pacer_allows(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet,
                                          uint64_t scheduled_bytes, uint64_t now);
// fnr_send_packet_pacer_allows: the pacing test alone (1 with pacing off).
int fnr_send_packet_pacer_allows(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet, uint64_t scheduled_bytes,
                                 uint64_t now);
// fnr_send_ctl_can_send: the bare window test.
int fnr_send_ctl_can_send(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet, uint64_t scheduled_bytes);

// ---- queries ------------------------------------------------------------------------------------

uint64_t fnr_send_ctl_get_srtt(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_get_pacing_rate: fnr_pacing_rate_calc of the path's pacer.
uint64_t fnr_send_ctl_get_pacing_rate(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_get_bandwidth_estimate: the controller's estimate, else cwnd x 1e6 / srtt
// (initial RTT while srtt is 0; 0 when both are 0).
uint64_t fnr_send_ctl_get_bandwidth_estimate(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_get_retrans_rate: (lost + tlp) / sent; fnr_send_ctl_get_spurious_loss_rate:
// spurious / sent; 0 when nothing was sent.
float fnr_send_ctl_get_retrans_rate(const fnr_send_ctl_t *send_ctl);
float fnr_send_ctl_get_spurious_loss_rate(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_ack_received_in_pns: an acknowledgement arrived in that space on this path.
bool fnr_send_ctl_ack_received_in_pns(const fnr_send_ctl_t *send_ctl, uint32_t pns);
// fnr_send_ctl_peer_completed_addr_validation: a server, a confirmed handshake, or an ACK
// received in the Handshake space.
bool fnr_send_ctl_peer_completed_addr_validation(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_peer_max_ack_delay: the peer's max_ack_delay in microseconds.
uint64_t fnr_send_ctl_peer_max_ack_delay(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_is_cwnd_limited: in slow start cwnd < 2 x max in flight, else the last send's mark.
bool fnr_send_ctl_is_cwnd_limited(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_plain_sent_time: the send time of packet pkt_num of space pns when it is one of
// the latest packets sent without an ack-eliciting frame, else 0.
uint64_t fnr_send_ctl_plain_sent_time(const fnr_send_ctl_t *send_ctl, uint32_t pns, uint64_t pkt_num);
// fnr_send_ctl_is_stalled: PTO count >= 2 and the packet older than 3 PTOs.
bool fnr_send_ctl_is_stalled(const fnr_send_ctl_t *send_ctl, const fnr_packet_out_t *packet, uint64_t now);
bool fnr_send_ctl_is_app_limited(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_cc_on_lost / fnr_send_ctl_cc_on_ack: call the controller's slot when present.
void fnr_send_ctl_cc_on_lost(fnr_send_ctl_t *send_ctl, uint64_t lost_sent_time, uint64_t now);
void fnr_send_ctl_cc_on_ack(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet, uint64_t now);
// fnr_send_ctl_info_circle_record: the periodic statistics line of a server (stats level).
void fnr_send_ctl_info_circle_record(fnr_send_ctl_t *send_ctl, uint64_t now);
// fnr_send_ctl_raise_error: raises connection error `code` through the hook (or on the record).
void fnr_send_ctl_raise_error(fnr_send_ctl_t *send_ctl, uint64_t code);
// fnr_send_ctl_max_packet_size: the connection's current maximum packet size.
uint64_t fnr_send_ctl_max_packet_size(const fnr_send_ctl_t *send_ctl);
