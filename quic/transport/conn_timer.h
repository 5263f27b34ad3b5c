// Connection timers, idle timeout, path-MTU probing and the kick.
//
// A connection owns a timer manager with the connection timer types (CONN_IDLE ...
// CONN_QUEUE_FINISH) and a list of named general-purpose timers; every path's send control owns
// one for the path types. fnr_timer_expire fires them all in a fixed order (connection slots,
// connection general-purpose timers, then each path that is not closed); the earliest armed
// expiry (fnr_conn_next_wakeup_time) keys the connection in the engine's wake-up queue.
//
// The kick makes a connection send soon: with defer_send, while it is being ticked, it asks the
// application once per engine step for a 1-microsecond timer; otherwise it runs the engine's
// single-connection logic at once.
//
// Path-MTU discovery is a binary search between the current packet size and the probing upper
// bound: three unanswered probes of one size lower the bound; a gap of 9 bytes or less ends it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/transport/timer.h"

struct fnr_conn_t;
struct fnr_conn_settings_t;

// The size every QUIC path carries (RFC 9000 14): a black hole falls back to it.
#define FNR_PMTUD_BASE_SIZE 1200ULL
// PMTUD probing starts this long after the peer's parameters arrived (5 s with multipath).
#define FNR_PMTUD_START_DELAY 1ULL
#define FNR_PMTUD_START_DELAY_MP 5000000ULL
// Probes of one size before the upper bound is lowered.
#define FNR_PMTUD_MAX_PROBES 3u
// A gap between the bound and the current size of at most this many bytes ends probing.
#define FNR_PMTUD_MIN_GAP 9u
// A search that ended below the configured bound (a fall back, probes that were lost) tries
// again up to that bound this long after it ended: a path whose MTU shrank for a while, or was
// small where the connection started, is not held at the smaller size for good. Ten minutes,
// so that a path that really is smaller sees a few lost probes only that often.
#define FNR_PMTUD_RAISE_INTERVAL 600000000ULL
// 0-RTT packets a client may make at most (PMTUD probes in 0-RTT stop there).
#define FNR_CONN_MAX_0RTT_PACKETS 30u
// Bits of the enable_pmtud transport parameter.
#define FNR_PMTUD_CLIENT_BIT 0x1u
#define FNR_PMTUD_SERVER_BIT 0x2u
// Name of the datagram re-send timer.
#define FNR_DGRAM_PROBE_TIMER_NAME "dgram_probe"
// QoS level of a re-sent datagram (never copied again).
#define FNR_DGRAM_PROBE_QOS 7u
// The kick's engine timer while deferring sends.
#define FNR_KICK_DEFER_TIMER_US 1ULL

// fnr_conn_timer_handlers: the 17 handlers of the connection's timer manager (connection types
// set, path types empty), with the connection as user data.
const fnr_timer_handler_pt *fnr_conn_timer_handlers();

// The connection timer handlers (user data: the connection).
// CONN_IDLE: TIME_OUT and the close text "idle timeout" (unless one is set).
void fnr_timer_conn_idle_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// CONN_DRAINING: TIME_OUT.
void fnr_timer_conn_draining_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// STREAM_CLOSE: destroys the closing streams whose close time came; re-arms for the rest.
void fnr_timer_stream_close_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// PING: sets the PING flag; a client with ping_on re-arms it 15 s later.
void fnr_timer_ping_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// RETIRE_CID: moves retired own IDs whose time came to REMOVED; re-arms for the rest.
void fnr_timer_retire_cid_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// LINGER_CLOSE: clears LINGER_CLOSING and runs the immediate close.
void fnr_timer_linger_close_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// KEY_UPDATE: discards the previous key phase's 1-RTT keys.
void fnr_timer_key_update_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// PMTUD_PROBING: sets the PMTUD_PROBING flag (the next step runs a probing round).
void fnr_timer_pmtud_probing_timeout(fnr_timer_type_t type, uint64_t now, void *conn);
// CONN_QUEUE_FINISH: nothing.
void fnr_timer_queue_finish_timeout(fnr_timer_type_t type, uint64_t now, void *conn);

// fnr_path_timer_handlers: the 8 path timer handlers (ACK_INIT .. PATH_DRAINING; connection
// types empty) every path's send control installs, with the send control as user data.
const fnr_timer_handler_pt *fnr_path_timer_handlers();
// ACK_INIT / ACK_HSK / ACK_01RTT: the space of that type (0, 1, 2) needs an ACK now: the path's
// ACK-due flag and the connection's pending-ACK mark.
void fnr_timer_ack_timeout(fnr_timer_type_t type, uint64_t now, void *send_ctl);
// LOSS_DETECTION: loss detection or PTO probes (fnr_send_ctl_on_loss_detection_timeout).
void fnr_timer_loss_detection_timeout(fnr_timer_type_t type, uint64_t now, void *send_ctl);
// PACING: the pacer may release packets again.
void fnr_timer_pacing_timeout(fnr_timer_type_t type, uint64_t now, void *send_ctl);
// NAT_REBINDING: forgets the path's recorded rebinding address.
void fnr_timer_nat_rebinding_timeout(fnr_timer_type_t type, uint64_t now, void *send_ctl);
// PATH_IDLE: with multipath, closes an idle path unless it is the only active one.
void fnr_timer_path_idle_timeout(fnr_timer_type_t type, uint64_t now, void *send_ctl);
// PATH_DRAINING: a path that is not closed yet is finished.
void fnr_timer_path_draining_timeout(fnr_timer_type_t type, uint64_t now, void *send_ctl);

// fnr_timer_expire: fires every expired timer of the connection, then of each path that is not
// closed.
void fnr_timer_expire(fnr_conn_t *conn, uint64_t now);

// fnr_conn_next_wakeup_time: the earliest expiry among the connection's armed slots, its armed
// general-purpose timers and the armed slots of every path that is not closed; 0 when nothing
// is armed.
uint64_t fnr_conn_next_wakeup_time(fnr_conn_t *conn);

// fnr_conn_get_idle_timeout: the idle timeout in force, ms. Before the handshake completes a
// server uses init_idle_time_out (10000 when 0), a client its local max_idle_timeout (120000
// when 0); afterwards the smaller nonzero of the local and the peer's max_idle_timeout, 120000
// when both are 0.
uint64_t fnr_conn_get_idle_timeout(fnr_conn_t *conn);

// fnr_conn_idle_timeout_us: the idle period the CONN_IDLE timer runs for, microseconds: the idle
// timeout in force, but never less than three times the largest PTO of the active paths (RFC
// 9000 10.1), so a slow path is not given up before its probes had a chance.
uint64_t fnr_conn_idle_timeout_us(fnr_conn_t *conn);

// fnr_conn_restart_idle_timer: re-arms CONN_IDLE for fnr_conn_idle_timeout_us from now. Called
// when a packet was processed (which also marks idle_rearm_on_send) and when the first
// ack-eliciting packet after such a receipt is sent (RFC 9000 10.1).
void fnr_conn_restart_idle_timer(fnr_conn_t *conn, uint64_t now);

// fnr_conn_get_max_pto: over the active paths, the largest srtt + max(4 x rttvar, 2000 us) +
// the peer's max_ack_delay x 1000; 0 when no path is active.
uint64_t fnr_conn_get_max_pto(fnr_conn_t *conn);
// fnr_conn_get_max_pto_count: the largest PTO count of the active paths (only paths with the
// application status available when available_only).
uint32_t fnr_conn_get_max_pto_count(fnr_conn_t *conn, bool available_only);
// fnr_conn_get_min_srtt: the smallest srtt over the same paths; UINT64_MAX when there is none.
uint64_t fnr_conn_get_min_srtt(fnr_conn_t *conn, bool available_only);
// fnr_conn_get_max_srtt: the largest srtt of the active paths; 0 when none.
uint64_t fnr_conn_get_max_srtt(fnr_conn_t *conn);

// General-purpose timers of the connection (the manager functions of timer.h, logged).
// fnr_conn_register_gp_timer: a disarmed timer named `name` (cut at 1024 characters). Returns
// its id (>= 0); -611 for a NULL connection, name or callback; -1 when the ids are used up;
// -603 when out of memory.
[[nodiscard]] int32_t fnr_conn_register_gp_timer(fnr_conn_t *conn, const char *name, fnr_gp_timer_timeout_pt cb,
                                                 void *user_data);
// fnr_conn_unregister_gp_timer: frees the timer. 0; -611 (NULL connection, id never issued);
// -1 (not found).
[[nodiscard]] int fnr_conn_unregister_gp_timer(fnr_conn_t *conn, int32_t id);
// fnr_timer_gp_timer_set / _unset / _get_info on a connection: arm at `expire_time`, disarm,
// report. 0; -611 (NULL connection, id never issued); -1 (not found).
[[nodiscard]] int fnr_timer_gp_timer_set(fnr_conn_t *conn, int32_t id, uint64_t expire_time);
[[nodiscard]] int fnr_timer_gp_timer_unset(fnr_conn_t *conn, int32_t id);
[[nodiscard]] int fnr_timer_gp_timer_get_info(fnr_conn_t *conn, int32_t id, uint8_t *armed, uint64_t *expire_time);

// fnr_conn_dgram_probe_timeout: the "dgram_probe" callback (user data: the connection): sends
// the copy of the last datagram again with QoS 7 when there is one.
void fnr_conn_dgram_probe_timeout(int32_t id, uint64_t now, void *conn);

// fnr_conn_kick: the connection has queued data. With defer_send while TICKING: the first kick
// of the engine step asks the application for a 1-microsecond engine timer, later ones do
// nothing. Otherwise the engine's single-connection logic runs at once.
void fnr_conn_kick(fnr_conn_t *conn);
// fnr_conn_kick_guard_reset: clears the kick guard; the engine calls it at the end of every
// step of the connection.
void fnr_conn_kick_guard_reset(fnr_conn_t *conn);

// fnr_conn_pmtud_init: once the peer's transport parameters are known: probing is on when both
// sides' enable_pmtud carry the bit of this connection's role; then PMTUD_PROBING is armed at
// now + 1 us (now + 5 s with multipath).
void fnr_conn_pmtud_init(fnr_conn_t *conn);
// fnr_conn_pmtud_enabled: whether the connection probes (fnr_conn_pmtud_init decided so).
bool fnr_conn_pmtud_enabled(const fnr_conn_t *conn);
// fnr_conn_ptmud_probing: one PMTUD round (the engine's step while PMTUD_PROBING is set):
// probes of the next size on every active path, re-armed at now + 2^count x
// pmtud_probing_interval; clears PMTUD_PROBING unless no packet type can carry a probe yet.
// When the search has ended below the configured bound, the timer waits for the raise
// (FNR_PMTUD_RAISE_INTERVAL after the end), and the round it wakes searches up to the bound again.
void fnr_conn_ptmud_probing(fnr_conn_t *conn);

// Settings accessors (public API; no caller in the stack).
void fnr_settings_set_init_idle_time_out(fnr_conn_settings_t *settings, uint64_t ms);
uint64_t fnr_settings_get_queue_finish_timeout(const fnr_conn_settings_t *settings);
