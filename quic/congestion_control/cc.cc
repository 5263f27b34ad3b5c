/*
 * Checks window and controller settings, substituting a default for unusable ones without
 * reporting an error.
 */
#include "quic/congestion_control/cc.h"

#include "quic/congestion_control/cubic.h"

uint64_t fnr_cc_window_from_packets(uint64_t packets, uint64_t lo, uint64_t hi, uint64_t dflt)
{
    // Bounded first so that the product cannot wrap.
    if (packets > hi / FNR_CC_MSS) {
        // With hi at 143600, 101 packets give dflt, not hi.
        return dflt;
    }
    uint64_t bytes = packets * FNR_CC_MSS;
    return bytes >= lo && bytes <= hi ? bytes : dflt;
}

const fnr_cc_ops_t *fnr_cc_choose(const fnr_cc_ops_t *settings)
{
    if (settings != nullptr && (settings->init != nullptr || settings->init_with_sampler != nullptr)) {
        // Returned uncopied, so the table must outlive its use.
        return settings;
    }
    return &fnr_cc_cubic_ops;
}
