// Multipath schedulers: the shared eligibility rules and the registry of scheduler tables.
//
// Every packet that leaves a connection is first given a path by the connection's scheduler
// (fnr_scheduler_ops_t, quic/include/fnr_ops.h). Each scheduler lives in its own file
// (sched_<name>.cc) that holds only its choosing rule and ends with its const table; what every
// scheduler needs is written once here:
//
// - Order and ties: paths are examined in creation order (the connection's path list), and a
//   best-so-far is replaced only on a strict improvement, so ties go to the earliest path.
// - Eligibility (fnr_sched_walk_t): a path filter (schedulable = active, not frozen, not dark;
//   usable = schedulable without a recorded socket-write failure; healthy = usable with a PTO
//   count of at most 2), optionally a DSCP mask bit, optionally "not the packet's own path"
//   (reinjection), and the congestion-window test (fnr_scheduler_check_path_can_send).
// - cc_blocked: 1 exactly when eligible paths were seen and none of them could send.
//
// Slots never allocate. get_path has no time argument; the two rules that need the time (wlb's
// flow table, backup's standby probing) take it from fnr_sched_now: one clock reading for all the
// packets of a scheduling pass, once per call outside one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_ops.h"
#include "quic/multipath/path.h"

// ---- path predicates --------------------------------------------------------------------------

// Inline: the schedulers ask these several times for every packet they place.

// Active, not frozen and not dark (fnr_path_is_dark).
inline bool fnr_path_is_schedulable(const fnr_path_t *path)
{
    return path->state == FNR_PATH_STATE_ACTIVE && fnr_path_send_status(path) != FNR_APP_PATH_STATUS_FROZEN &&
           !fnr_path_is_dark(path);
}
// Schedulable and no socket-write failure recorded (wlb's weight-table test).
inline bool fnr_path_is_usable(const fnr_path_t *path)
{
    return fnr_path_is_schedulable(path) && (path->status_flags & FNR_PATH_STATUS_WRITE_FAILED) == 0;
}
// Usable and a PTO count of at most 2 (a path without send control counts as healthy).
inline bool fnr_path_is_healthy(const fnr_path_t *path)
{
    return fnr_path_is_usable(path) && (path->send_ctl == nullptr || path->send_ctl->ctl_pto_count <= 2);
}

// fnr_scheduler_check_path_can_send: true when check_cwnd is 0; otherwise the send control's
// window gate for po with the path's scheduled bytes added ("|path:%ui|blocked by cwnd|").
bool fnr_scheduler_check_path_can_send(fnr_path_t *path, fnr_packet_out_t *po, int32_t check_cwnd);

// ---- the eligibility walk ---------------------------------------------------------------------

enum fnr_sched_filter_t : uint32_t {
    FNR_SCHED_FILTER_SCHEDULABLE = 0,
    FNR_SCHED_FILTER_USABLE = 1,
    FNR_SCHED_FILTER_HEALTHY = 2,
};

struct fnr_sched_walk_t {
    fnr_conn_t *conn;
    fnr_packet_out_t *po;
    int32_t check_cwnd;
    uint8_t exclude_own;          // skip the path po came from (po_path_id)
    uint32_t filter;              // fnr_sched_filter_t
    uint64_t required_mask;       // nonzero: the path's dscp_mask must share a bit
    fnr_list_head_t *pos;
    uint32_t seen;                // eligible paths met
    uint32_t sendable;            // of them, paths that could send
};

// One eligible path as the walk hands it out.
struct fnr_sched_candidate_t {
    fnr_path_t *path;
    bool can_send;
    bool own_path;                // po came from this path (only when exclude_own is 0)
};

void fnr_sched_walk_begin(fnr_sched_walk_t *w, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                          bool exclude_own, uint32_t filter, uint64_t required_mask);
// fnr_sched_walk_next: the next eligible path in creation order; false at the end.
bool fnr_sched_walk_next(fnr_sched_walk_t *w, fnr_sched_candidate_t *out);
// fnr_sched_walk_cc_blocked: 1 when eligible paths were seen and none could send.
uint8_t fnr_sched_walk_cc_blocked(const fnr_sched_walk_t *w);
// fnr_sched_set_cc_blocked: stores v when cc_blocked is given.
inline void fnr_sched_set_cc_blocked(uint8_t *cc_blocked, uint8_t v)
{
    if (cc_blocked != nullptr) {
        *cc_blocked = v;
    }
}

// fnr_sched_pick_minrtt: the sendable eligible path with the smallest smoothed RTT (ties: the
// earlier path), cc_blocked as above; NULL when none.
fnr_path_t *fnr_sched_pick_minrtt(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, bool exclude_own,
                                  uint32_t filter, uint64_t required_mask, uint8_t *cc_blocked);

// Per-class view of the schedulable paths (minrtt, backup, redundant): for each performance
// class, the sendable path with the smallest smoothed RTT and whether any eligible path of the
// class was seen.
struct fnr_sched_classes_t {
    fnr_path_t *best[FNR_PATH_CLASS_N];
    uint8_t seen[FNR_PATH_CLASS_N];
};
// fnr_sched_rank_by_class: fills `out` over the schedulable paths (with reinject, not the
// packet's own path); cc_blocked as above. Logs each examined path.
void fnr_sched_rank_by_class(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, int32_t reinject,
                             uint8_t *cc_blocked, fnr_sched_classes_t *out);
// fnr_sched_lowest_class: the candidate of the lowest non-empty class, or NULL.
fnr_path_t *fnr_sched_lowest_class(const fnr_sched_classes_t *c, uint32_t *cls);

// fnr_sched_now: the time of the scheduling pass under way (conn->sched_pass), read from the
// engine clock the first time it is asked for in the pass; outside a pass, the clock. The packets
// one pass gives paths leave in the same send step, so they share one instant.
uint64_t fnr_sched_now(fnr_conn_t *conn);

// fnr_sched_frame_types_str: the names of the packet's frame types, joined by ",", in buf.
const char *fnr_sched_frame_types_str(const fnr_packet_out_t *po, char *buf, size_t size);

// fnr_wlb_expected_delivery: wlb's weight of one path: the packets a window of cwnd bytes is
// expected to deliver over the horizon max(srtt, max_srtt / 2) at loss_percent (below 2 %
// counted as 0), times 1000, at least 1; 1 for srtt 0. Pure; exposed for tests and statistics.
uint64_t fnr_wlb_expected_delivery(uint64_t srtt, uint64_t cwnd, double loss_percent, uint64_t max_srtt);

// ---- tables and registry ----------------------------------------------------------------------

// The scheduler tables are declared in quic/include/fnr_ops.h.

struct fnr_scheduler_entry_t {
    const char *name;
    const fnr_scheduler_ops_t *ops;
};

// fnr_scheduler_registry: every scheduler, minrtt first; *count receives the number.
const fnr_scheduler_entry_t *fnr_scheduler_registry(size_t *count);
// fnr_scheduler_find: the table named `name` ("minrtt", "backup", "rap", "wlb", "wrtt", "wrr",
// "redundant", "dscp"), NULL when unknown.
const fnr_scheduler_ops_t *fnr_scheduler_find(const char *name);
// fnr_scheduler_choose: the table a connection uses for its settings' table: minrtt when the
// given one has no init slot.
const fnr_scheduler_ops_t *fnr_scheduler_choose(const fnr_scheduler_ops_t *settings_table);
