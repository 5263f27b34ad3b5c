// A scriptable congestion controller for recovery tests: the test sets its window, phase and
// rate through the state the send control allocated, and reads what the send control told it.
#pragma once

#include <cstdint>

#include "quic/include/fnr_ops.h"
#include "quic/recovery/send_ctl.h"

struct FakeCc {
    uint64_t cwnd;
    bool slow_start;
    uint32_t pacing_rate;
    uint32_t on_lost_calls;
    uint64_t last_lost_sent_time;
    uint32_t on_ack_calls;
    uint32_t reset_calls;
    uint32_t restart_calls;
    uint64_t restart_value;
    uint32_t spurious_calls;
    uint64_t spurious_lost_sent_time;
};

inline FakeCc *fake_cc(fnr_send_ctl_t *ctl) { return static_cast<FakeCc *>(ctl->ctl_cong_state); }

namespace fake_cc_ops {
inline size_t size() { return sizeof(FakeCc); }
inline void init(void *s, fnr_send_ctl_t *, const fnr_cc_params_t *) { static_cast<FakeCc *>(s)->cwnd = 100000; }
inline void on_lost(void *s, uint64_t t, uint64_t)
{
    static_cast<FakeCc *>(s)->on_lost_calls++;
    static_cast<FakeCc *>(s)->last_lost_sent_time = t;
}
inline void on_ack(void *s, fnr_packet_out_t *, uint64_t) { static_cast<FakeCc *>(s)->on_ack_calls++; }
inline uint64_t get_cwnd(void *s) { return static_cast<FakeCc *>(s)->cwnd; }
inline void reset_cwnd(void *s, uint64_t) { static_cast<FakeCc *>(s)->reset_calls++; }
inline bool in_slow_start(void *s) { return static_cast<FakeCc *>(s)->slow_start; }
inline void restart(void *s, uint64_t v, uint64_t)
{
    static_cast<FakeCc *>(s)->restart_calls++;
    static_cast<FakeCc *>(s)->restart_value = v;
}
inline uint32_t pacing_rate(void *s) { return static_cast<FakeCc *>(s)->pacing_rate; }
inline void on_spurious_loss(void *s, uint64_t t, uint64_t)
{
    static_cast<FakeCc *>(s)->spurious_calls++;
    static_cast<FakeCc *>(s)->spurious_lost_sent_time = t;
}
}  // namespace fake_cc_ops

// Window-based (no pacing rate of its own).
inline const fnr_cc_ops_t kFakeCc = {
    fake_cc_ops::size, fake_cc_ops::init, fake_cc_ops::on_lost, fake_cc_ops::on_ack, fake_cc_ops::get_cwnd,
    fake_cc_ops::reset_cwnd, fake_cc_ops::in_slow_start, nullptr, fake_cc_ops::restart, nullptr, nullptr,
    nullptr, nullptr, nullptr, fake_cc_ops::on_spurious_loss,
};

// The same with a pacing rate slot.
inline const fnr_cc_ops_t kFakeRateCc = {
    fake_cc_ops::size, fake_cc_ops::init, fake_cc_ops::on_lost, fake_cc_ops::on_ack, fake_cc_ops::get_cwnd,
    fake_cc_ops::reset_cwnd, fake_cc_ops::in_slow_start, nullptr, fake_cc_ops::restart, nullptr, nullptr,
    fake_cc_ops::pacing_rate, nullptr, nullptr, fake_cc_ops::on_spurious_loss,
};
