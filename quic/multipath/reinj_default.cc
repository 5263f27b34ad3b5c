// default controller: at the end of a scheduling pass (idle mode) with nothing left on the
// connection's send list, every reinjectable packet with stream-class frames.
#include "quic/multipath/reinjection.h"

namespace {

bool default_can_reinject(void *state, const fnr_packet_out_t *po, uint32_t mode)
{
    auto *s = static_cast<fnr_reinj_ctl_state_t *>(state);
    if (mode != FNR_REINJ_MODE_IDLE || s->conn == nullptr || s->conn->conn_send_queue == nullptr) {
        return false;
    }
    return fnr_list_empty(&s->conn->conn_send_queue->send_list) && fnr_reinj_has_stream_frames(po) &&
           fnr_reinj_is_reinjectable(po);
}

}  // namespace

const fnr_reinj_ctl_ops_t fnr_reinj_ctl_default_cb = {
    fnr_reinj_ctl_state_size, fnr_reinj_ctl_init_state, nullptr, nullptr, default_can_reinject,
};
