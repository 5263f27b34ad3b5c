// Bulk goodput through the impairment relay on a 20 ms path (each way) with a 12 Mbit/s
// bottleneck, one row per impairment: jitter, reordering, duplication, random loss. Each row's
// transfer runs right after a transfer over the plain path with the same controller, and its
// goodput must reach a floor relative to that one: the load of the machine meets both runs
// alike, and the bottleneck (not the processor) sets the plain path's goodput, so the ratio is
// what the stack makes of the impairment. Reordering must not be taken for loss: a sender that
// cuts its window for every reordered packet (no adaptive reordering thresholds, no undo of the
// reaction) moved 0.16-0.47 of the plain path's goodput under jitter and reordering here.
//
// The sender is the client, with the settings the tools and the tunnel use for it (adaptive
// reordering thresholds on). Fixed relay seeds (HALYX_E2E_SEED changes them);
// HALYX_E2E_TABLE_BYTES sets the transfer (default 4,000,000 bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "quic/include/fnr_ops.h"
#include "tests/quic/e2e/relayed_fixture.h"

namespace halyx::test {
namespace {

constexpr uint64_t kDelayUs = 20000;
// The bottleneck of each direction, below what both ends move under the sanitizers on a loaded
// machine, so that the link, not the processor, sets the plain path's goodput; its queue holds
// more than the path's BDP (60 KB).
constexpr uint64_t kRateBps = 12000000;
constexpr uint64_t kQueueBytes = 96 * 1024;

struct Row {
    const char *name;
    uint64_t jitter_us;
    double reorder;
    double dup;
    double loss;
    // Lowest goodput against the plain path's. Random loss is congestion to a loss-based
    // controller (and to the ngtcp2 pair, which takes 5 to 6 times as long on 1 % loss as on
    // the plain path); the other rows lose nothing.
    double floor;
};

const Row kRows[] = {
    {"jitter 1 ms", 1000, 0, 0, 0, 0.5},
    {"jitter 3 ms", 3000, 0, 0, 0, 0.5},
    {"reorder 5 %", 0, 0.05, 0, 0, 0.5},
    {"duplication 5 %", 0, 0, 0.05, 0, 0.5},
    {"loss 1 %", 0, 0, 0, 0.01, 0.1},
};

enum class Cc { cubic, bbr2 };

class RelayTableE2eTest : public RelayedE2eTest, public ::testing::WithParamInterface<Cc> {
protected:
    fnr_conn_settings_t sender_settings() const {
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.max_datagram_frame_size = 1400;
        s.adaptive_reordering_on = 1;
        if (GetParam() == Cc::bbr2) {
            s.cong_ctrl_callback = fnr_cc_bbr2_ops;
            s.cc_params.bbr2_option_flags = 3;
        } else {
            s.cong_ctrl_callback = fnr_cc_cubic_ops;
        }
        return s;
    }

    static ImpairDirConfig link(const Row *row) {
        ImpairDirConfig d;
        d.delay_us = kDelayUs;
        d.rate_bps = kRateBps;
        d.queue_bytes = kQueueBytes;
        if (row != nullptr) {
            d.jitter_us = row->jitter_us;
            d.reorder = row->reorder;
            d.reorder_extra_us = 5000;
            d.dup = row->dup;
            d.loss = row->loss;
        }
        return d;
    }

    // One connection through the relay set to `row` (NULL: the plain path) that sends `bytes`
    // on one stream; the goodput in bytes per second, 0 when it did not finish in time.
    double transfer(const Row *row, uint64_t bytes) {
        const ImpairDirConfig d = link(row);
        EXPECT_EQ(relay_.set_direction(ImpairDir::up, d), 0);
        EXPECT_EQ(relay_.set_direction(ImpairDir::down, d), 0);
        const fnr_conn_settings_t s = sender_settings();
        fnr_conn_t *conn = handshake(relay_.listen_address(), &s);
        if (conn == nullptr) return 0;
        const uint64_t fins = server_.counters().streams_fin_recv;
        const uint64_t t0 = mono_us();
        EXPECT_NE(client_.open_stream(conn, bytes), nullptr);
        const bool done =
            loop_.run_until([&] { return server_.counters().streams_fin_recv > fins; }, 120000);
        const uint64_t took = mono_us() - t0;
        const uint64_t closed = client_.counters().conns_closed;
        EXPECT_EQ(client_.close(conn), 0);
        EXPECT_TRUE(loop_.run_until([&] { return client_.counters().conns_closed > closed; }, 15000));
        EXPECT_TRUE(done) << (row != nullptr ? row->name : "plain path") << ": not done in 120 s";
        return done && took > 0 ? static_cast<double>(bytes) * 1e6 / static_cast<double>(took) : 0;
    }
};

TEST_P(RelayTableE2eTest, GoodputHoldsAgainstThePlainPath) {
    const uint64_t bytes = env_u64("HALYX_E2E_TABLE_BYTES", 4000000);
    start();
    ImpairRelayConfig rc;
    rc.seed = env_u64("HALYX_E2E_SEED", 42);
    rc.up = rc.down = link(nullptr);
    ASSERT_EQ(relay_.start(rc, "127.0.0.1:0", server_.local_address()), 0);
    const char *cc = GetParam() == Cc::bbr2 ? "bbr2" : "cubic";
    for (const Row &row : kRows) {
        const double plain = transfer(nullptr, bytes);
        const ImpairCounters up0 = relay_.counters(ImpairDir::up);
        const double impaired = transfer(&row, bytes);
        const ImpairCounters up = relay_.counters(ImpairDir::up);
        const double ratio = plain > 0 ? impaired / plain : 0;
        fprintf(stderr, "[relay table %s] %-16s plain %6.1f Mbit/s, impaired %6.1f Mbit/s, ratio %.2f (floor %.2f)\n",
                cc, row.name, plain * 8 / 1e6, impaired * 8 / 1e6, ratio, row.floor);
        // The relay did what the row says to the data.
        if (row.reorder > 0) {
            EXPECT_GT(up.reordered, up0.reordered) << row.name;
        }
        if (row.dup > 0) {
            EXPECT_GT(up.duplicated, up0.duplicated) << row.name;
        }
        if (row.loss > 0) {
            EXPECT_GT(up.dropped_loss, up0.dropped_loss) << row.name;
        }
        EXPECT_GT(plain, 0) << row.name;
        EXPECT_GE(ratio, row.floor) << row.name << " with " << cc;
    }
    EXPECT_EQ(client_.counters().stream_errors + server_.counters().stream_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Controllers, RelayTableE2eTest, ::testing::Values(Cc::cubic, Cc::bbr2),
                         [](const ::testing::TestParamInfo<Cc> &i) {
                             return std::string(i.param == Cc::bbr2 ? "Bbr2" : "Cubic");
                         });

}  // namespace
}  // namespace halyx::test
