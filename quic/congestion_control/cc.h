// Helpers every congestion controller shares: the segment size and window constants, the
// clamp that turns a configured window in packets into bytes, and the choice of a path's
// controller from the connection settings.
//
// Controllers work in bytes, bytes per second and microseconds, with a fixed segment of 1436
// bytes for their window constants.
#pragma once

#include <cstdint>

#include "quic/include/fnr_ops.h"

#define FNR_CC_MSS 1436u
// 4 packets: the smallest window any controller allows.
#define FNR_CC_MIN_CWND (4u * FNR_CC_MSS)
// 100 packets: the largest configurable initial window (and BBR's largest minimum window).
#define FNR_CC_MAX_INIT_CWND (100u * FNR_CC_MSS)
// Cubic's initial window (10 packets) and largest configurable minimum window (16 packets).
#define FNR_CUBIC_INIT_CWND (10u * FNR_CC_MSS)
#define FNR_CUBIC_MAX_MIN_CWND (16u * FNR_CC_MSS)
// The BBR family's initial window, 32 packets.
#define FNR_BBR_INIT_CWND (32u * FNR_CC_MSS)

// fnr_cc_window_from_packets: packets x 1436 bytes when that lies in lo..hi (bytes, both
// included), else dflt. The product is taken in 64 bits, so a huge configured count falls back
// to dflt instead of wrapping into the range.
uint64_t fnr_cc_window_from_packets(uint64_t packets, uint64_t lo, uint64_t hi, uint64_t dflt);

// fnr_cc_choose: the table a path's send control uses: the settings' table when it has an init
// or an init_with_sampler slot, otherwise Cubic's. settings may be NULL (Cubic).
const fnr_cc_ops_t *fnr_cc_choose(const fnr_cc_ops_t *settings);

// fnr_cc_window_in_use: whether a packet sent with bytes_in_flight in flight (itself counted)
// used the window cwnd: at least half of it in flight (RFC 9002 7.8 with the pipeACK rule of
// RFC 7661 4.3, which a paced bulk sender always reaches). The send control marks such packets
// FNR_POF_CWND_LIMITED; a window grows only on their acknowledgements.
inline bool fnr_cc_window_in_use(uint64_t bytes_in_flight, uint64_t cwnd) { return 2 * bytes_in_flight >= cwnd; }

// fnr_cc_uses_sampler: whether the table belongs to the BBR family (it has init_with_sampler),
// whose restart-from-idle and statistics rules differ from Cubic's.
inline bool fnr_cc_uses_sampler(const fnr_cc_ops_t *ops)
{
    return ops != nullptr && ops->init_with_sampler != nullptr;
}
