// Pluggable algorithm tables of the QUIC stack: congestion controllers, multipath schedulers and
// reinjection controllers, with the parameter records the connection settings carry for them.
//
// Every table opens with a state-size slot: the owner (a path's send control for a congestion
// controller, the connection for a scheduler or a reinjection controller) allocates that many
// zero-filled bytes and hands them to every other slot as `state`. A NULL slot means "not
// provided"; callers test optional slots before calling them. The tables are held by value in
// fnr_conn_settings_t, so an application picks an algorithm by copying its table there.
#pragma once

#include <cstddef>
#include <cstdint>

struct fnr_conn_t;
struct fnr_path_t;
struct fnr_packet_out_t;
struct fnr_send_ctl_t;
struct fnr_sample_t;
struct fnr_log_t;

// ---- congestion control ----------------------------------------------------------------------

// Controller parameters from the connection settings, read only when a controller is initialised.
// Windows are counted in packets of 1436 bytes.
struct fnr_cc_params_t {
    uint32_t customize_on;              // 0: Cubic and BBR ignore every other field
    uint32_t init_cwnd;                 // initial window, packets
    uint32_t min_cwnd;                  // minimum window, packets
    uint32_t bbr_bw_threshold;          // BBR: bytes/s at which start-up ends at once (0 = off)
    uint32_t bbr_bw_cap;                // BBR: cap on every bandwidth sample, bytes/s (0 = off)
    uint8_t bbr_lt_bw_on;               // BBR: long-term (policer) bandwidth sampling
    uint8_t bbr_app_limited_samples_on; // BBR: application-limited samples update the filter
    uint32_t bbr2_option_flags;         // BBRv2 option bits 0x1 and 0x2, read regardless of customize_on
    // BBRv2: the share of the packets in flight whose loss marks the flight as too high (the
    // upper bound and the loss exit of start-up); 0 or a value outside (0, 1) is the default 2 %.
    // Read regardless of customize_on.
    float bbr2_loss_thresh;
    // BBRv2: the fewest lost packets of one sample that can mark its flight too high; 0 is 1 (any
    // loss over the threshold's share). Read regardless of customize_on.
    uint32_t bbr2_loss_min_pkts;
};

// Statistics getters of the BBR family, in slot order.
struct fnr_cc_info_ops_t {
    uint8_t (*get_mode)(void *state);
    uint64_t (*get_min_rtt)(void *state);            // microseconds
    uint8_t (*get_idle_restart)(void *state);
    uint8_t (*get_full_bw_reached)(void *state);
    uint8_t (*get_recovery_mode)(void *state);
    uint64_t (*get_recovery_start_time)(void *state); // microseconds
    uint8_t (*get_packet_conservation)(void *state);
    uint8_t (*get_round_start)(void *state);
    float (*get_pacing_gain)(void *state);
    float (*get_cwnd_gain)(void *state);
};

// Congestion-controller table, 15 slots in this order. A table with neither `init` nor
// `init_with_sampler` means Cubic. Slots never allocate, never read the clock; times come in as
// arguments (microseconds), sizes are bytes.
struct fnr_cc_ops_t {
    // size: bytes of per-path state to allocate (zero-filled). Required.
    size_t (*size)();
    // init: prepares the state; called at send-control creation when init_with_sampler is empty.
    void (*init)(void *state, fnr_send_ctl_t *send_ctl, const fnr_cc_params_t *params);
    // on_lost: once per loss detection that declared losses, with the send time of the lost
    // packet with the highest number and the time of the detection.
    void (*on_lost)(void *state, uint64_t lost_sent_time, uint64_t now);
    // on_ack: once per newly acknowledged in-flight packet.
    void (*on_ack)(void *state, fnr_packet_out_t *po, uint64_t now);
    // get_cwnd: the congestion window in bytes. Required (called without a test).
    uint64_t (*get_cwnd)(void *state);
    // reset_cwnd: persistent congestion and path migration, at time now.
    void (*reset_cwnd)(void *state, uint64_t now);
    // in_slow_start / in_recovery: phase tests for pacing and statistics.
    bool (*in_slow_start)(void *state);
    bool (*in_recovery)(void *state);
    // restart_from_idle: sending into an empty pipe; `value` is the send control's delivered
    // bytes for a controller with init_with_sampler, else the send time of the last in-flight
    // packet; now is the send time of the packet that restarts.
    void (*restart_from_idle)(void *state, uint64_t value, uint64_t now);
    // on_ack_with_sample: once per ACK that produced a valid rate sample; its presence also
    // switches the path's pacer on.
    void (*on_ack_with_sample)(void *state, fnr_sample_t *sample);
    // init_with_sampler: send-control creation for the BBR family (its presence marks it), at
    // time now.
    void (*init_with_sampler)(void *state, fnr_sample_t *sample, const fnr_cc_params_t *params, uint64_t now);
    // get_pacing_rate / get_bandwidth_estimate: bytes per second.
    uint32_t (*get_pacing_rate)(void *state);
    uint32_t (*get_bandwidth_estimate)(void *state);
    // info_ops: statistics getters of the BBR family, or NULL.
    const fnr_cc_info_ops_t *info_ops;
    // on_spurious_loss: every packet declared lost from the detection that called on_lost with
    // this lost_sent_time on, up to now, was acknowledged after all (the network reordered it):
    // the controller takes back its reaction to that detection, when it made one and has not
    // reacted to a later one since. Optional.
    void (*on_spurious_loss)(void *state, uint64_t lost_sent_time, uint64_t now);
};

// ---- multipath scheduling --------------------------------------------------------------------

// Scheduler and path-performance thresholds. A zero member takes the library default.
struct fnr_scheduler_params_t {
    uint64_t good_srtt_limit;           // microseconds, default 2,000,000
    uint64_t degraded_srtt_cap;         // microseconds, default 500,000
    uint64_t min_bandwidth;             // bytes per second, default 375,000
    double bad_loss_rate;               // percent, default 30.0
    double degraded_loss_rate;          // percent, default 10.0
    uint32_t max_pto_count;             // default 2
};

#define FNR_SCHED_DEFAULT_GOOD_SRTT_LIMIT 2000000ULL
#define FNR_SCHED_DEFAULT_DEGRADED_SRTT_CAP 500000ULL
#define FNR_SCHED_DEFAULT_MIN_BANDWIDTH 375000ULL
#define FNR_SCHED_DEFAULT_BAD_LOSS_RATE 30.0
#define FNR_SCHED_DEFAULT_DEGRADED_LOSS_RATE 10.0
#define FNR_SCHED_DEFAULT_MAX_PTO_COUNT 2u

// Multipath scheduler table, 5 slots in this order. A table without `init` means minrtt.
struct fnr_scheduler_ops_t {
    // size: bytes of per-connection state (0 allowed).
    size_t (*size)();
    // init: prepares the zero-filled state.
    void (*init)(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params);
    // get_path: the path for one packet, or NULL when none can take it now. check_cwnd 1 asks
    // for a path whose congestion window accepts the packet; reinject 1 marks a reinjected copy;
    // cc_blocked (may be NULL) is set to 1 when some path was refused only by its window.
    fnr_path_t *(*get_path)(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                            int32_t reinject, uint8_t *cc_blocked);
    // handle_path_event / handle_conn_event: optional notices. Connection events: 0 before a
    // scheduling pass, 1 after it, FNR_SCHED_CONN_EVENT_FLOW_ARRIVED (arg: a
    // fnr_sched_flow_arrival_t) when a received datagram names the path of its flow's answers.
    void (*handle_path_event)(void *state, fnr_path_t *path, int32_t event, void *arg);
    void (*handle_conn_event)(void *state, fnr_conn_t *conn, int32_t event, void *arg);
};

#define FNR_SCHED_CONN_EVENT_FLOW_ARRIVED 2
struct fnr_sched_flow_arrival_t {
    uint32_t flow_hash;   // the answers' flow hash (never 0 or 0xffffffff)
    fnr_path_t *path;     // the path the datagram arrived on
};

// ---- reinjection -----------------------------------------------------------------------------

// Reinjection mode bits (fnr_conn_settings_t.reinj_ctl_mode); a single bit is also the mode
// argument of can_reinject.
enum fnr_reinj_mode_t : uint32_t {
    FNR_REINJ_MODE_IDLE = 0x1,      // end of each scheduling pass
    FNR_REINJ_MODE_DEADLINE = 0x2,  // before the send list is scheduled; PTO probes and losses
    FNR_REINJ_MODE_TICK = 0x4,      // each engine step
};

// Reinjection-controller table, 5 slots in this order. No controller when `init` is empty.
struct fnr_reinj_ctl_ops_t {
    // size: bytes of per-connection state.
    size_t (*size)();
    // init: prepares the zero-filled state for this connection.
    void (*init)(void *state, fnr_conn_t *conn);
    // two reserved slots: never set, never called.
    void *reserved0;
    void *reserved1;
    // can_reinject: whether the packet should get a copy on another path in this mode.
    bool (*can_reinject)(void *state, const fnr_packet_out_t *po, uint32_t mode);
};

// ---- the stack's own tables ------------------------------------------------------------------
// Copied by value into fnr_conn_settings_t (cong_ctrl_callback, scheduler_callback,
// reinj_ctl_callback) to choose an algorithm.

// BBR's table: size, on_lost, get_cwnd, reset_cwnd, in_slow_start, in_recovery,
// restart_from_idle, on_ack_with_sample, init_with_sampler, get_pacing_rate,
// get_bandwidth_estimate, the statistics getters and on_spurious_loss; no init and no
// per-packet on_ack.
extern const fnr_cc_ops_t fnr_cc_bbr_ops;
// Cubic's table: size, init, on_lost, on_ack, get_cwnd, reset_cwnd, in_slow_start,
// in_recovery (always false), restart_from_idle (does nothing), on_spurious_loss; the sampler
// slots are empty.
extern const fnr_cc_ops_t fnr_cc_cubic_ops;
// BBRv2's table: size, on_lost, get_cwnd, reset_cwnd, in_slow_start, in_recovery,
// restart_from_idle, on_ack_with_sample, init_with_sampler, get_pacing_rate,
// get_bandwidth_estimate, the statistics getters and on_spurious_loss; no init and no
// per-packet on_ack.
extern const fnr_cc_ops_t fnr_cc_bbr2_ops;

// Schedulers: minrtt (the default), backup, rap, wlb, wrtt, wrr, redundant and dscp.
extern const fnr_scheduler_ops_t fnr_minrtt_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_backup_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_rap_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_wlb_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_wrtt_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_wrr_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_redundant_scheduler_cb;
extern const fnr_scheduler_ops_t fnr_dscp_scheduler_cb;

// Reinjection controllers, chosen together with the fnr_reinj_mode_t bits 0x1, 0x6 and 0x4.
extern const fnr_reinj_ctl_ops_t fnr_reinj_ctl_default_cb;
extern const fnr_reinj_ctl_ops_t fnr_reinj_ctl_deadline_cb;
extern const fnr_reinj_ctl_ops_t fnr_reinj_ctl_datagram_cb;
