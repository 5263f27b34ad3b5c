// deadline controller: stream data that has waited the deadline (deadline mode), and stream
// data stranded on a path of the two lowest performance classes (tick mode).
#include "quic/common/clock.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"

namespace {

// The mode is compared for equality, so a call must pass a single mode, not a combination of bits.
// Both modes share the first test: stream frames, in flight, and not yet part of a reinjection.
bool deadline_can_reinject(void *state, const fnr_packet_out_t *po, uint32_t mode)
{
    auto *s = static_cast<fnr_reinj_ctl_state_t *>(state);
    if (s->conn == nullptr || !fnr_reinj_has_stream_frames(po) || !fnr_reinj_is_reinjectable(po)) {
        return false;
    }
    fnr_conn_t *conn = s->conn;
    if (mode == FNR_REINJ_MODE_DEADLINE) {
        uint64_t now = fnr_clock_now();
        uint64_t min_srtt = fnr_conn_min_srtt(conn);
        double deadline = fnr_reinj_deadline(conn, min_srtt);
        char frames[256];
        fnr_log(FNR_LOG_DEBUG, s->log,
                "|deadline:%f|factor:%.4f|min_srtt:%ui|flexible:%f|hard:%ui|lower_bound:%ui|now:%ui|sent_time:%ui|"
                "frame:%s|",
                deadline, conn->conn_settings.reinj_deadline_srtt_factor, min_srtt,
                min_srtt * conn->conn_settings.reinj_deadline_srtt_factor, conn->conn_settings.reinj_deadline_max,
                conn->conn_settings.reinj_deadline_min, now, po->po_sent_time,
                fnr_sched_frame_types_str(po, frames, sizeof(frames)));
        // The order test comes first because the times are unsigned: a send time later than now
        // would wrap to a huge wait and pass. With a deadline of 50000, a packet sent at 1000000
        // qualifies from 1050000 on.
        return now >= po->po_sent_time && deadline <= static_cast<double>(now - po->po_sent_time);
    }
    if (mode == FNR_REINJ_MODE_TICK) {
        fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, po->po_path_id);
        if (path == nullptr) {
            return false;
        }
        // Judges the path the packet was sent on, by its class at this moment; how long the packet
        // has waited plays no part in this mode.
        uint32_t cls = fnr_path_get_perf_class(path);
        return cls == FNR_PATH_CLASS_AVAILABLE_LOW || cls == FNR_PATH_CLASS_STANDBY_LOW;
    }
    return false;
}

}  // namespace

const fnr_reinj_ctl_ops_t fnr_reinj_ctl_deadline_cb = {
    fnr_reinj_ctl_state_size, fnr_reinj_ctl_init_state, nullptr, nullptr, deadline_can_reinject,
};
