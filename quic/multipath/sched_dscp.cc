// dscp: a packet marked with DSCP value d goes to the lowest-RTT healthy path whose DSCP mask
// has bit d & 63, else to the lowest-RTT healthy path; unmarked packets ignore the masks.
#include "quic/multipath/scheduler.h"

namespace {

// Picks the lowest-RTT healthy path, first among those whose mask matches the packet's mark, then
// without the mask. One packet costs one or two calls of the same picker, for which a required
// mask of 0 means no restriction, and nothing is kept between packets.
size_t dscp_size() { return 0; }

void dscp_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)state;
    (void)log;
    (void)params;
}

fnr_path_t *dscp_pick_minrtt(fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd, int32_t reinject,
                             uint64_t required_mask, uint8_t *cc_blocked)
{
    // This walk only logs. It does not test whether a path can send, so a candidate listed here
    // may still not be the one returned.
    if (required_mask != 0) {
        fnr_path_t *p;
        fnr_conn_for_each_path(conn, p)
        {
            if (fnr_path_is_healthy(p) && (p->dscp_mask & required_mask) != 0) {
                fnr_log(FNR_LOG_DEBUG, conn->log, "|dscp|candidate|path_id:%ui|rtt:%ui|required_mask:%ui|",
                        p->path_id, fnr_path_srtt(p), required_mask);
            }
        }
    }
    return fnr_sched_pick_minrtt(conn, po, check_cwnd, reinject != 0, FNR_SCHED_FILTER_HEALTHY, required_mask,
                                 cc_blocked);
}

fnr_path_t *dscp_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                          int32_t reinject, uint8_t *cc_blocked)
{
    (void)state;
    uint8_t d = po->po_dscp;
    if (d == 0) {
        fnr_path_t *p = dscp_pick_minrtt(conn, po, check_cwnd, reinject, 0, cc_blocked);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|dscp|select|untagged|path_id:%i|",
                p != nullptr ? (int64_t)p->path_id : (int64_t)-1);
        return p;
    }
    // Only the low six bits count: a mark of 46 asks for bit 46, and 70 for bit 6. The shifted
    // value is never 0, which would lift the restriction.
    fnr_path_t *p = dscp_pick_minrtt(conn, po, check_cwnd, reinject, 1ULL << (d & 63), cc_blocked);
    if (p != nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|dscp|select|dscp:%ud|path_id:%ui|dedicated|", (uint32_t)d, p->path_id);
        return p;
    }
    // A null from the first pick leads here whatever its cause, so the mark is a preference and
    // not a requirement.
    p = dscp_pick_minrtt(conn, po, check_cwnd, reinject, 0, cc_blocked);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|dscp|select|dscp:%ud|path_id:%i|fallback_minrtt|", (uint32_t)d,
            p != nullptr ? (int64_t)p->path_id : (int64_t)-1);
    return p;
}

}  // namespace

const fnr_scheduler_ops_t fnr_dscp_scheduler_cb = {
    dscp_size, dscp_init, dscp_get_path, nullptr, nullptr,
};
