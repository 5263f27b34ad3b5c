// The tunnel's connection settings over a path with random loss (the impairment relay: 5 ms each
// way, a 20 Mbit/s bottleneck, 5 % of the datagrams of each direction dropped at random), two
// loads a tunnel carries:
//   - datagrams at a fixed rate of half the bottleneck, an inner UDP flow, after a bulk transfer
//     on the same connection: what does not arrive (lost on the path, or refused at the sender's
//     datagram queue, which the tunnel drops) may be at most a few points more than what the
//     relay dropped. A controller that took the random loss of the transfer for congestion holds
//     its flight below what the flow needs, the queue stands past its sojourn bound and the
//     tunnel adds its own drops to the link's (with BBRv2's own 2 % threshold: 12.7 % lost at
//     0.5 ms each way, 27-30 % at 5 ms);
//   - one bulk stream, whose goodput must reach a floor against the same settings' run over the
//     plain path. The link's loss costs what it carries and no more: a controller that caps its
//     flight at every lossy probe ends with a window of a few packets.
//
// Fixed relay seeds (HALYX_E2E_SEED changes them); HALYX_E2E_LOSS_BYTES sets the bulk transfer
// (default 3,000,000 bytes), HALYX_E2E_LOSS_SECONDS the datagram run (default 4).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "quic/transport/datagram.h"
#include "tests/quic/e2e/relayed_fixture.h"
#include "tunnel/conn_settings.h"

namespace halyx::test {
namespace {

constexpr uint64_t kDelayUs = 5000;
constexpr uint64_t kRateBps = 20000000;
constexpr uint64_t kQueueBytes = 96 * 1024;
constexpr double kLoss = 0.05;
constexpr size_t kDgramSize = 1200;

class RandomLossE2eTest : public RelayedE2eTest {
protected:
    static fnr_conn_settings_t tunnel_client_settings() {
        conn_settings_input_t in{};
        in.scheduler = HALYX_SCHED_WLB;
        in.cc = HALYX_CC_BBR2;
        fnr_conn_settings_t s;
        conn_settings_build(&in, &s);
        return s;
    }

    void set_link(double loss) {
        ImpairDirConfig d;
        d.delay_us = kDelayUs;
        d.rate_bps = kRateBps;
        d.queue_bytes = kQueueBytes;
        d.loss = loss;
        ASSERT_EQ(relay_.set_direction(ImpairDir::up, d), 0);
        ASSERT_EQ(relay_.set_direction(ImpairDir::down, d), 0);
    }

    void start_all() {
        start();
        ImpairRelayConfig rc;
        rc.seed = env_u64("HALYX_E2E_SEED", 42);
        ASSERT_EQ(relay_.start(rc, "127.0.0.1:0", server_.local_address()), 0);
    }

    fnr_conn_t *connect() {
        const fnr_conn_settings_t s = tunnel_client_settings();
        return handshake(relay_.listen_address(), &s);
    }

    void close(fnr_conn_t *conn) {
        const uint64_t closed = client_.counters().conns_closed;
        EXPECT_EQ(client_.close(conn), 0);
        EXPECT_TRUE(loop_.run_until([&] { return client_.counters().conns_closed > closed; }, 15000));
    }

    static uint64_t bulk_bytes() { return env_u64("HALYX_E2E_LOSS_BYTES", 3000000); }

    // One bulk stream of `bytes` over the link as it is set; goodput in bytes/s, 0 when not done.
    double bulk(uint64_t bytes) {
        fnr_conn_t *conn = connect();
        if (conn == nullptr) return 0;
        const uint64_t fins = server_.counters().streams_fin_recv;
        const uint64_t t0 = mono_us();
        EXPECT_NE(client_.open_stream(conn, bytes), nullptr);
        const bool done = loop_.run_until([&] { return server_.counters().streams_fin_recv > fins; }, 120000);
        const uint64_t took = mono_us() - t0;
        close(conn);
        EXPECT_TRUE(done) << "bulk transfer not done in 120 s";
        return done && took > 0 ? static_cast<double>(bytes) * 1e6 / static_cast<double>(took) : 0;
    }
};

// Datagrams offered at half the bottleneck's rate: the tunnel loses little more than the link.
TEST_F(RandomLossE2eTest, DatagramsAtAFixedRateLoseNoMoreThanTheLink) {
    const uint64_t seconds = env_u64("HALYX_E2E_LOSS_SECONDS", 4);
    start_all();
    set_link(kLoss);
    fnr_conn_t *conn = connect();
    ASSERT_NE(conn, nullptr);
    // First a bulk transfer over the lossy path, as a download before a call: what the
    // controller learns of the path from it must not leave the paths slower than the links.
    const uint64_t fins = server_.counters().streams_fin_recv;
    EXPECT_NE(client_.open_stream(conn, bulk_bytes()), nullptr);
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv > fins; }, 120000));
    const ImpairCounters up0 = relay_.counters(ImpairDir::up);
    const uint64_t recv0 = server_.counters().dgram_recv;

    // The tunnel's send road: a datagram the connection does not take is dropped, not retried.
    const uint64_t per_second = kRateBps / 2 / 8 / kDgramSize;
    const uint64_t total = per_second * seconds;
    uint64_t offered = 0, refused = 0, failed = 0;
    std::vector<uint8_t> buf(kDgramSize);
    const uint64_t t0 = mono_us();
    const bool sent = loop_.run_until(
        [&] {
            const uint64_t due = std::min(total, (mono_us() - t0) * per_second / 1000000);
            while (offered < due) {
                memcpy(buf.data(), &offered, 8);
                pattern_fill(offered | (uint64_t{1} << 63), 0, buf.data() + 8, buf.size() - 8);
                const int r = fnr_datagram_send(conn, buf.data(), buf.size(), nullptr, 0);
                ++offered;
                refused += r == -610 ? 1 : 0;
                failed += r != 0 && r != -610 ? 1 : 0;
            }
            return offered >= total;
        },
        seconds * 1000 + 30000);
    ASSERT_TRUE(sent);
    loop_.run_for(1000);   // what is still on the way arrives
    const ImpairCounters up = relay_.counters(ImpairDir::up);
    const uint64_t received = server_.counters().dgram_recv - recv0;
    const double link_loss = static_cast<double>(up.dropped_loss + up.dropped_queue - up0.dropped_loss -
                                                 up0.dropped_queue) /
                             static_cast<double>(up.received - up0.received);
    const double tunnel_loss = 1.0 - static_cast<double>(received) / static_cast<double>(offered);
    fprintf(stderr,
            "[random loss] datagrams: %llu offered, %llu refused at the queue, %llu received; "
            "loss %.2f %% against the link's %.2f %%\n",
            static_cast<unsigned long long>(offered), static_cast<unsigned long long>(refused),
            static_cast<unsigned long long>(received), tunnel_loss * 100, link_loss * 100);
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(up.dropped_loss, up0.dropped_loss);
    // The goal is one point over the link (the benchmark bench/random_loss.sh measures it); the
    // test leaves two more for a loaded machine, where the sender's stalls of 100 ms and more
    // make the sojourn bound refuse datagrams too (1.2 points at a load of 36 on 8 cores). The
    // fault this catches lost 27-30 %.
    EXPECT_LE(tunnel_loss, link_loss + 0.03);
    close(conn);
}

// A bulk stream keeps at least half of its plain-path goodput.
TEST_F(RandomLossE2eTest, BulkGoodputHoldsAgainstThePlainPath) {
    const uint64_t bytes = bulk_bytes();
    start_all();
    set_link(0);
    const double plain = bulk(bytes);
    set_link(kLoss);
    const ImpairCounters up0 = relay_.counters(ImpairDir::up);
    const double lossy = bulk(bytes);
    const ImpairCounters up = relay_.counters(ImpairDir::up);
    const double ratio = plain > 0 ? lossy / plain : 0;
    fprintf(stderr, "[random loss] bulk: plain %.1f Mbit/s, 5 %% loss %.1f Mbit/s, ratio %.2f\n", plain * 8 / 1e6,
            lossy * 8 / 1e6, ratio);
    EXPECT_GT(plain, 0);
    EXPECT_GT(up.dropped_loss, up0.dropped_loss);
    EXPECT_GE(ratio, 0.5);
    EXPECT_EQ(client_.counters().stream_errors + server_.counters().stream_errors, 0u);
}

}  // namespace
}  // namespace halyx::test
