// The contract every congestion-controller table keeps, run over the same simulated links:
// a bulk sender drives the table the way a path's send control does (the sampler, per-packet
// on_ack, on_lost once per detection, on_ack_with_sample per valid sample, pacing from
// get_pacing_rate when the table has it) through one bottleneck with a queue limit, random loss
// and a fixed base RTT, on a fake clock. Add a table to kTables to hold it to the contract.
#include "quic/congestion_control/cc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/congestion_control/bbr.h"
#include "quic/congestion_control/bbr2.h"
#include "quic/congestion_control/cubic.h"
#include "quic/congestion_control/sampler.h"
#include "quic/transport/packet_out.h"

namespace {

// The counts are in packets and the result in bytes: 4 gives 4 * 1436 = 5744. A count outside the
// range is not pulled to the nearest bound but yields dflt unchanged, so the odd value 9 shows
// that the fallback was taken.
TEST(CcWindow, FromPacketsClamps)
{
    struct Case {
        uint64_t packets, lo, hi, dflt, want;
    };
    const Case cases[] = {
        {4, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 5744},
        {100, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 143600},
        {3, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 9},
        {101, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 9},
        {0, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 9},
        {2990929, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 9},  // would wrap to 6748 in 32 bits
        {UINT64_MAX, FNR_CC_MIN_CWND, FNR_CC_MAX_INIT_CWND, 9, 9},
        {16, FNR_CC_MIN_CWND, FNR_CUBIC_MAX_MIN_CWND, 5744, 22976},
        {17, FNR_CC_MIN_CWND, FNR_CUBIC_MAX_MIN_CWND, 5744, 5744},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fnr_cc_window_from_packets(c.packets, c.lo, c.hi, c.dflt), c.want) << c.packets;
    }
}

// Simulated time in microseconds. Only simulate() moves it, and it keeps its last value between
// tests.
uint64_t g_now;
uint64_t sim_clock()
{
    return g_now;
}

struct Profile {
    const char *name;
    uint64_t rate;        // bottleneck, bytes per second
    uint64_t rtt;         // base RTT, microseconds
    uint64_t queue;       // bottleneck queue limit, bytes
    double loss;          // random loss probability
    double min_util;      // utilisation required over the second half of the run
};

// Except for shallow_buffer, each queue holds one bandwidth-delay product: wired has 1,250,000 B/s
// * 0.02 s = 25000 bytes. The shallow queue, 7180 bytes, is under a third of that.
const Profile kProfiles[] = {
    {"wired", 1'250'000, 20000, 25000, 0.0, 0.85},
    {"long_fat", 6'250'000, 100000, 625000, 0.0, 0.80},
    {"shallow_buffer", 1'250'000, 20000, 5 * 1436, 0.0, 0.60},
    {"lossy", 1'250'000, 40000, 50000, 0.01, 0.25},
};

struct Table {
    const char *name;
    const fnr_cc_ops_t *ops;
};

// gtest finds this overload through the argument's namespace and uses it to print the parameter by
// name in failures.
void PrintTo(const Table &t, std::ostream *os)
{
    *os << t.name;
}
void PrintTo(const Profile &p, std::ostream *os)
{
    *os << p.name;
}

const Table kTables[] = {
    {"cubic", &fnr_cc_cubic_ops},
    {"bbr", &fnr_cc_bbr_ops},
    {"bbr2", &fnr_cc_bbr2_ops},
};

struct Result {
    double util;
    uint64_t min_cwnd_seen;
    uint64_t losses;
};

constexpr uint64_t kMss = 1436;
// Starting far above zero keeps send times distinct from the 0 that the sampler leaves in
// delivered_time once a packet has been sampled.
constexpr uint64_t kStart = 1'000'000'000;

// Runs an event loop that jumps the clock to the next send or ACK arrival, whichever is earlier,
// so a run depends only on its arguments.
Result simulate(const fnr_cc_ops_t *ops, const Profile &pf, uint64_t duration, uint32_t seed)
{
    g_now = kStart;
    fnr_clock_set(sim_clock);

    std::vector<uint8_t> state(ops->size(), 0);
    fnr_sampler_t sampler{};
    fnr_sample_t sample{};
    sample.sampler = &sampler;
    fnr_cc_params_t params{};
    if (ops->init_with_sampler != nullptr) {
        ops->init_with_sampler(state.data(), &sample, &params, g_now);
    } else {
        ops->init(state.data(), nullptr, &params);
    }

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    // Nothing is ever removed, so a packet's index is its number, and growing the deque leaves
    // references to older packets valid.
    std::deque<fnr_packet_out_t> pkts;          // by packet number
    // A dropped packet also stays 1, and stays counted in inflight, until declare_lost finds it.
    std::vector<uint8_t> outstanding;           // 1 while in flight
    struct Ack {
        uint64_t pn, at;
    };
    // Time order needs no sorting: last_depart never decreases and every ACK adds the same base
    // RTT.
    std::deque<Ack> acks;                       // arrivals, in time order
    std::deque<uint64_t> queue_departs;         // departures of packets in the bottleneck
    uint64_t last_depart = 0, inflight = 0, lost_below = 0;
    uint64_t min_rtt = 4294967295ULL, srtt = 0, next_send = kStart;
    uint64_t delivered_half = 0, losses = 0, min_cwnd_seen = UINT64_MAX;
    const uint64_t end = kStart + duration, half = kStart + duration / 2;

    // Takes an exclusive upper bound and resumes at lost_below, so no packet is declared twice.
    // However many packets are lost, the table hears of them in one on_lost call, with the send
    // time of the newest. That time matters: Cubic ignores a loss sent no later than its last
    // reaction.
    auto declare_lost = [&](uint64_t below) {
        uint64_t last_lost_sent = 0;
        bool any = false;
        for (uint64_t pn = lost_below; pn < below; ++pn) {
            if (outstanding[pn]) {
                outstanding[pn] = 0;
                inflight -= pkts[pn].po_sz;
                ++sampler.ctl_lost_total;
                ++sample.loss;
                last_lost_sent = pkts[pn].po_sent_time;
                any = true;
                ++losses;
            }
        }
        lost_below = std::max(lost_below, below);
        if (any) {
            ops->on_lost(state.data(), last_lost_sent, g_now);
        }
    };

    while (g_now < end) {
        uint64_t cwnd = ops->get_cwnd(state.data());
        min_cwnd_seen = std::min(min_cwnd_seen, cwnd);
        bool can_send = inflight + kMss <= cwnd;
        // UINT64_MAX means the event cannot happen now. With a full window only an ACK can move
        // the clock.
        uint64_t t_send = can_send ? std::max(next_send, g_now) : UINT64_MAX;
        uint64_t t_ack = acks.empty() ? UINT64_MAX : acks.front().at;
        if (t_send == UINT64_MAX && t_ack == UINT64_MAX) {
            // Everything in flight was dropped: the probe timeout declares it lost.
            g_now += 3 * std::max<uint64_t>(srtt, pf.rtt);
            declare_lost(pkts.size());
            ops->reset_cwnd(state.data(), g_now);
            continue;
        }
        if (t_send <= t_ack) {
            g_now = t_send;
            pkts.push_back(fnr_packet_out_t{});
            fnr_packet_out_t &po = pkts.back();
            po.pkt_num = pkts.size() - 1;
            po.po_sz = kMss;
            po.po_sent_time = g_now;
            // Must run before inflight grows: the sampler expects the bytes in flight without this
            // packet, and restarts its intervals when they are 0.
            fnr_sample_on_packet_sent(&sampler, &po, inflight, g_now);
            inflight += kMss;
            // Checked with this packet included. Without the flag Cubic takes the ACK as
            // application-limited and does not grow its window.
            if (fnr_cc_window_in_use(inflight, cwnd)) {
                po.po_flag |= FNR_POF_CWND_LIMITED;   // as the send control marks it
            }
            outstanding.push_back(1);
            while (!queue_departs.empty() && queue_departs.front() <= g_now) {
                queue_departs.pop_front();
            }
            // The packet must fit whole. With the 7180-byte limit, a fifth packet fits exactly (4
            // * 1436 + 1436) and a sixth is dropped.
            bool dropped = queue_departs.size() * kMss + kMss > pf.queue || uni(rng) < pf.loss;
            if (!dropped) {
                // Transmission starts once the link is free, and its time is rounded up so the
                // link never beats its rate: 1436 bytes at 1,250,000 B/s take 1149 us, not 1148.8.
                last_depart = std::max(last_depart, g_now) + (kMss * 1000000 + pf.rate - 1) / pf.rate;
                queue_departs.push_back(last_depart);
                acks.push_back({po.pkt_num, last_depart + pf.rtt});
            }
            next_send = g_now;
            if (ops->get_pacing_rate != nullptr) {
                // The floor of 1 avoids dividing by zero below.
                uint64_t rate = std::max<uint64_t>(ops->get_pacing_rate(state.data()), 1);
                next_send = g_now + kMss * 1000000 / rate;
            }
            continue;
        }

        // One ACK for one delivered packet.
        g_now = t_ack;
        uint64_t pn = acks.front().pn;
        acks.pop_front();
        if (!outstanding[pn]) {
            continue;  // already declared lost
        }
        fnr_packet_out_t &po = pkts[pn];
        fnr_sample_reset(&sample);
        // Both prior values must be taken before fnr_update_sample raises the delivered total and
        // before inflight drops.
        sampler.ctl_prior_delivered = sampler.ctl_delivered;
        sampler.ctl_prior_bytes_in_flight = static_cast<uint32_t>(inflight);
        fnr_update_sample(&sample, &sampler, &po, true, g_now, nullptr);
        outstanding[pn] = 0;
        inflight -= po.po_sz;
        // Only the second half counts, so start-up does not lower the utilisation.
        if (g_now >= half) {
            delivered_half += po.po_sz;
        }
        if (ops->on_ack != nullptr) {
            ops->on_ack(state.data(), &po, g_now);
        }
        uint64_t rtt = g_now - po.po_sent_time;
        min_rtt = std::min(min_rtt, rtt);
        srtt = srtt == 0 ? rtt : (7 * srtt + rtt) / 8;
        // An ACK for packet 10 declares 7 and older lost, while 8 and 9 may still arrive. The
        // guard keeps pn - 2 from wrapping for the first packets.
        if (pn >= 3) {
            declare_lost(pn - 2);  // packet threshold 3
        }
        fnr_sampler_end_app_limited(&sampler);
        // Runs after loss detection, so the inflight passed in excludes packets just declared
        // lost.
        int r = fnr_generate_sample(&sample, &sampler, inflight, rtt, srtt, min_rtt, g_now, nullptr);
        if (r == FNR_SAMPLE_VALID && ops->on_ack_with_sample != nullptr) {
            ops->on_ack_with_sample(state.data(), &sample);
        }
    }
    fnr_clock_set(nullptr);
    // The capacity is that of half the run: 1,250,000 B/s over 10 s is 12.5 MB, so 0.85 asks for
    // about 10.6 MB.
    double util = static_cast<double>(delivered_half) / (static_cast<double>(pf.rate) * (duration / 2) / 1e6);
    return Result{util, min_cwnd_seen, losses};
}

class CcContract : public ::testing::TestWithParam<std::tuple<Table, Profile>> {};

TEST_P(CcContract, UsesTheLinkAndKeepsTheWindowFloor)
{
    const auto &[table, profile] = GetParam();
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        Result r = simulate(table.ops, profile, 20'000'000, seed);
        EXPECT_GE(r.util, profile.min_util);
        // The small excess allows for whole packets falling at the edges of the measured half.
        EXPECT_LE(r.util, 1.001);
        EXPECT_GE(r.min_cwnd_seen, FNR_CC_MIN_CWND);
        // Proves that the run really put the table through losses where the profile must cause
        // them.
        if (profile.loss > 0 || profile.queue < 10 * kMss) {
            EXPECT_GT(r.losses, 0u);
        }
    }
}

TEST_P(CcContract, StartsInSlowStartWithItsInitialWindow)
{
    const auto &[table, profile] = GetParam();
    (void)profile;
    const fnr_cc_ops_t *ops = table.ops;
    ASSERT_NE(ops->size, nullptr);
    ASSERT_NE(ops->get_cwnd, nullptr);
    ASSERT_TRUE(ops->init != nullptr || ops->init_with_sampler != nullptr);
    // A table with an init slot must be chosen as itself, not replaced by the Cubic default.
    EXPECT_EQ(fnr_cc_choose(ops), ops);
    std::vector<uint8_t> state(ops->size(), 0);
    fnr_sample_t sample{};
    fnr_cc_params_t params{};
    // The expected initial window follows from which init slot is filled, so a new table starting
    // with another window needs its own case here.
    if (ops->init_with_sampler != nullptr) {
        ops->init_with_sampler(state.data(), &sample, &params, g_now);
        EXPECT_EQ(ops->get_cwnd(state.data()), FNR_BBR_INIT_CWND);
    } else {
        ops->init(state.data(), nullptr, &params);
        EXPECT_EQ(ops->get_cwnd(state.data()), FNR_CUBIC_INIT_CWND);
    }
    if (ops->in_slow_start != nullptr) {
        EXPECT_TRUE(ops->in_slow_start(state.data()));
    }
}

INSTANTIATE_TEST_SUITE_P(AllTables, CcContract,
                         ::testing::Combine(::testing::ValuesIn(kTables), ::testing::ValuesIn(kProfiles)),
                         [](const ::testing::TestParamInfo<CcContract::ParamType> &info) {
                             // gtest accepts only letters, digits and underscores here, and names
                             // must be unique, as in bbr2_long_fat. New table and profile names
                             // have to keep to that.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
