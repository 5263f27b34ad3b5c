// datagram controller: on each engine step (tick mode), every reinjectable packet carrying a
// DATAGRAM or CONNECTION_CLOSE frame.
#include "quic/multipath/reinjection.h"
#include "quic/transport/frame.h"

namespace {

bool datagram_can_reinject(void *state, const fnr_packet_out_t *po, uint32_t mode)
{
    (void)state;
    constexpr uint64_t kMask = fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM) |
                               fnr_frame_type_mask(FNR_FRAME_TYPE_CONNECTION_CLOSE);
    return mode == FNR_REINJ_MODE_TICK && (po->po_frame_types & kMask) != 0 && fnr_reinj_is_reinjectable(po);
}

}  // namespace

const fnr_reinj_ctl_ops_t fnr_reinj_ctl_datagram_cb = {
    fnr_reinj_ctl_state_size, fnr_reinj_ctl_init_state, nullptr, nullptr, datagram_can_reinject,
};
