// backup: like minrtt, but a standby path carries traffic only while no available path of the
// same or a better class exists (even a cwnd-blocked one: the packet then waits). Its
// connection event probes standby paths that have been quiet for the standby probe timeout.
#include "quic/common/clock.h"
#include "quic/multipath/scheduler.h"

namespace {

// Picks a path for each packet from a ranking of the connection's paths by class, and probes quiet
// standby paths on a connection event. The scheduler's own state is zero bytes, so both parts work
// from the connection and its paths as they are at the call. Selection returns null when no path
// may take the packet.
size_t backup_size() { return 0; }

void backup_init(void *state, fnr_log_t *log, const fnr_scheduler_params_t *params)
{
    (void)state;
    (void)log;
    (void)params;
}

fnr_path_t *backup_get_path(void *state, fnr_conn_t *conn, fnr_packet_out_t *po, int32_t check_cwnd,
                            int32_t reinject, uint8_t *cc_blocked)
{
    (void)state;
    fnr_sched_classes_t classes;
    fnr_sched_rank_by_class(conn, po, check_cwnd, reinject, cc_blocked, &classes);
    fnr_path_t *best = nullptr;
    uint32_t cls = 0;
    // A reinjected copy skips the standby rule and takes the lowest class that has a candidate, so
    // it may use a standby path while an available one exists.
    if (reinject != 0) {
        best = fnr_sched_lowest_class(&classes, &cls);
    } else {
        // Even classes hold available paths, odd ones standby. With seen[0] = 1, best[0] null and
        // best[1] set, class 1 is skipped and class 2 may still win; if no even class has a
        // candidate, the result is null. With seen[0] = 0, class 1 is taken before class 2 is
        // looked at.
        bool available_seen = false;
        for (cls = 0; cls < FNR_PATH_CLASS_N; cls++) {
            if (cls % 2 == 0) {
                available_seen = available_seen || classes.seen[cls] != 0;
                if (classes.best[cls] != nullptr) {
                    best = classes.best[cls];
                    break;
                }
            } else if (classes.best[cls] != nullptr) {
                if (!available_seen) {
                    best = classes.best[cls];
                    break;
                }
                fnr_log(FNR_LOG_DEBUG, conn->log, "|skip_standby_path|path_class:%d|path_id:%ui|", (int)cls,
                        classes.best[cls]->path_id);
            }
        }
    }
    if (best == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|No available paths to schedule|conn:%p|", (void *)conn);
        return nullptr;
    }
    char types[256];
    fnr_log(FNR_LOG_DEBUG, conn->log, "|best path:%ui|frame_type:%s|pn:%ui|size:%ud|reinj:%d|path_class:%d|",
            best->path_id, fnr_sched_frame_types_str(po, types, sizeof(types)), po->pkt_num, po->po_sz,
            (int)reinject, (int)cls);
    return best;
}

void backup_handle_conn_event(void *state, fnr_conn_t *conn, int32_t event, void *arg)
{
    (void)state;
    (void)arg;
    uint64_t timeout_ms = conn->conn_settings.standby_path_probe_timeout;
    // Only event 0 probes, and a timeout of zero turns probing off.
    if (event != 0 || timeout_ms == 0 || conn->enable_multipath == 0 || conn->conn_state != FNR_CONN_STATE_ESTABED) {
        return;
    }
    uint64_t now = fnr_clock_now();
    fnr_path_t *p;
    fnr_conn_for_each_path(conn, p)
    {
        if (p->state != FNR_PATH_STATE_ACTIVE || fnr_path_send_status(p) != FNR_APP_PATH_STATUS_STANDBY ||
            p->send_ctl == nullptr) {
            continue;
        }
        uint64_t last = p->send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[FNR_PNS_APP_DATA];
        // The setting is in milliseconds, the clock in microseconds: with 500 ms and a last send
        // at 2,000,000, the path is due from 2,500,000 on.
        uint64_t deadline = last + timeout_ms * 1000;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|standby_probe|path:%ui|deadline:%ui|now:%ui|now>=deadline:%d|last_send:%ui|",
                p->path_id, deadline, now, (int)(now >= deadline), last);
        if (now >= deadline) {
            (void)fnr_path_standby_probe(p);
        }
    }
}

}  // namespace

const fnr_scheduler_ops_t fnr_backup_scheduler_cb = {
    backup_size, backup_init, backup_get_path, nullptr, backup_handle_conn_event,
};
