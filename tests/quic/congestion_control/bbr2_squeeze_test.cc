// BBRv2 on one path whose rate falls to a sixteenth for a while (the share of one of sixteen
// flows through a bottleneck with a deep queue, as a busy server's socket buffer is) and comes
// back: the same connection must get its speed back within a second, not keep the model of the
// squeezed period (bandwidth maximum, upper bounds, minimum RTT).
#include <string>

#include "quic/congestion_control/bbr2.h"
#include "quic/include/fnr_ops.h"
#include "quic/recovery/send_ctl.h"
#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

class Bbr2Squeeze : public TwoLinkSimTest {};

TEST_F(Bbr2Squeeze, TheSameConnectionRecoversItsRateAfterASqueeze)
{
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    const uint64_t full = 400000000;
    struct Case {
        const char *name;
        uint32_t options;
    } cases[] = {{"plain", 0}, {"all options", FNR_BBR2_OPT_RTT_PLUS | FNR_BBR2_OPT_PROBE_PLUS}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        sim_ = Sim{};
        g_now = 1000000;
        for (Pipe &p : sim_.pipes[0]) {
            p.rate_bps = full;
            p.delay_us = 50;       // a veth's sub-millisecond RTT
            p.queue_bytes = 1 << 20;
        }
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.enable_multipath = 1;
        s.multipath_version = 10;
        s.cong_ctrl_callback = fnr_cc_bbr2_ops;
        s.cc_params.bbr2_option_flags = k.options;
        s.adaptive_ack_frequency = 1;   // as the tunnel has them
        s.adaptive_reordering_on = 1;
        fnr_conn_t *c = start(s, FNR_APP_PATH_STATUS_AVAILABLE, 1ull << 40, false);
        ASSERT_NE(nullptr, c);
        // 1 s at the full rate, 2 s at a sixteenth, then the full rate again; goodput per 250 ms.
        const uint64_t t0 = g_now;
        uint64_t last = sim_.server.recv;
        uint64_t before = 0, after_min = UINT64_MAX;
        std::string trace;
        for (int look = 0; look < 18; look++) {
            const bool squeezed = look >= 4 && look < 12;
            sim_.pipes[0][0].rate_bps = squeezed ? full / 16 : full;
            (void)run(t0 + (look + 1) * 250000ull, [] { return false; });
            const uint64_t bps = (sim_.server.recv - last) * 8 * 4;
            last = sim_.server.recv;
            trace += " " + std::to_string(bps / 1000000);
            if (look == 3) before = bps;
            if (look >= 14) after_min = std::min(after_min, bps);   // from 500 ms after the squeeze
        }
        EXPECT_GT(before, full * 8 / 10) << "Mbit/s per 250 ms:" << trace;
        EXPECT_GE(after_min * 10, before * 9) << "Mbit/s per 250 ms:" << trace;
        EXPECT_EQ(0u, sim_.server.mismatch);
    }
}

}  // namespace
