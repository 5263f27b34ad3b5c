// BBRv2's per-path model under a bulk transfer spread over two paths of different rate and delay
// (real engines over tests/support/two_link_sim.h, the wrr scheduler): once start-up is over,
// each path's bandwidth estimate must stay near its own link's rate, whether the links are plain
// queues or token buckets with a burst of a few packets and almost no delay (tbf on veth: a
// BDP below the minimum window, and a burst that passes at once).
#include <string>

#include "quic/congestion_control/bbr2.h"
#include "quic/include/fnr_ops.h"
#include "quic/recovery/send_ctl.h"
#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

class Bbr2TwoLink : public TwoLinkSimTest {};

struct LinkCase {
    const char *name;
    uint32_t options;        // bbr2_option_flags
    uint64_t delay_us[2];    // one way
    uint64_t burst;          // 0: a plain tail-drop queue of 100 kB
};

uint64_t bw_estimate_bps(fnr_conn_t *c, uint64_t path_id)
{
    fnr_path_t *p = fnr_conn_find_path_by_path_id(c, path_id);
    if (p == nullptr || p->send_ctl == nullptr) return 0;
    const fnr_send_ctl_t *ctl = p->send_ctl;
    return static_cast<uint64_t>(ctl->ctl_cong->get_bandwidth_estimate(ctl->ctl_cong_state)) * 8;
}

TEST_F(Bbr2TwoLink, EachPathEstimatesItsOwnLinkRate)
{
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    const uint64_t rate[2] = {40000000, 20000000};
    const LinkCase cases[] = {
        {"queues", 0, {5000, 15000}, 0},
        {"queues, all options", FNR_BBR2_OPT_RTT_PLUS | FNR_BBR2_OPT_PROBE_PLUS, {5000, 15000}, 0},
        {"token buckets", 0, {100, 100}, 4000},
        {"token buckets, all options", FNR_BBR2_OPT_RTT_PLUS | FNR_BBR2_OPT_PROBE_PLUS, {100, 100}, 4000},
    };
    for (const LinkCase &lc : cases) {
        SCOPED_TRACE(lc.name);
        TearDown();
        sim_ = Sim{};
        g_now = 1000000;
        for (int l = 0; l < 2; l++) {
            for (Pipe &p : sim_.pipes[l]) {
                p.rate_bps = rate[l];
                p.delay_us = lc.delay_us[l];
                p.burst = lc.burst;
                // tbf's limit: 50 ms at the rate, plus the burst.
                p.queue_bytes = lc.burst != 0 ? rate[l] / 8 / 20 + lc.burst : 100000;
            }
        }
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.enable_multipath = 1;
        s.multipath_version = 10;
        s.scheduler_callback = *fnr_scheduler_find("wrr");
        s.cong_ctrl_callback = fnr_cc_bbr2_ops;
        s.cc_params.bbr2_option_flags = lc.options;
        fnr_conn_t *c = start(s, FNR_APP_PATH_STATUS_AVAILABLE, 40ull << 20);
        ASSERT_NE(nullptr, c);
        // Start-up and DRAIN are over well within 2 s; from then on every look must find each
        // estimate within 20 % of its link's rate.
        const uint64_t t0 = g_now;
        ASSERT_FALSE(run(t0 + 2000000, [&] { return sim_.server.fin_recv; })) << "the transfer ended too early";
        std::string off;
        for (int look = 0; look < 10; look++) {
            ASSERT_FALSE(run(g_now + 250000, [&] { return sim_.server.fin_recv; })) << "the transfer ended too early";
            for (uint64_t id = 0; id < 2; id++) {
                const uint64_t bw = bw_estimate_bps(c, id);
                if (bw * 10 < rate[id] * 8 || bw * 10 > rate[id] * 12) {
                    off += " path " + std::to_string(id) + " " + std::to_string(bw / 100000 / 10.0).substr(0, 6) +
                           " Mbit/s at " + std::to_string((g_now - t0) / 1000) + " ms;";
                }
            }
        }
        EXPECT_EQ("", off) << "estimates off their links' 40 and 20 Mbit/s";
        EXPECT_EQ(0u, sim_.server.mismatch);
    }
}

}  // namespace
