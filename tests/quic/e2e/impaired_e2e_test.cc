// Streams and datagrams through the impairment relay (2 % loss, 1 % duplication, 1 % reordering
// in each direction): streams still arrive whole (equal SHA-256), every datagram still gets
// exactly one verdict and none is delivered twice.
//
// HALYX_E2E_SEED seeds the relay (default 42; printed on failure); HALYX_E2E_IMPAIRED_BYTES sets
// the stream total (default 100,000,000), HALYX_E2E_DGRAM_COUNT the datagram count (default
// 100000). A case fails when its transfer stops moving for HALYX_E2E_STALL_S (default 60 s), or
// at HALYX_E2E_TIMEOUT_S (default 900 s): how long the bytes take is the machine's (the
// sanitizers, a full suite beside), a stall is the stack's. Three copies at once at a load of 44
// on 8 cores took 294-312 s for the first two cases and moved 1.3-4.3 MB in the 10 s the burst
// case had, where alone they take a fraction of that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "quic/include/fnr_engine_config.h"
#include "quic/transport/engine.h"
#include "quic/transport/stream.h"
#include "tests/quic/e2e/relayed_fixture.h"

namespace halyx::test {
namespace {

class ImpairedE2eTest : public RelayedE2eTest {
protected:
    void start_relayed() {
        start();
        start_lossy_relay(0.01);
    }
    // run_moving: runs until done() holds, progress() has not grown for the stall bound, or the
    // deadline passed. Returns done().
    bool run_moving(const std::function<bool()> &done, const std::function<uint64_t()> &progress)
    {
        const uint64_t stall_us = env_u64("HALYX_E2E_STALL_S", 60) * 1000000;
        uint64_t seen = progress(), moved_at = mono_us();
        loop_.run_until(
            [&] {
                if (done()) return true;
                const uint64_t p = progress(), now = mono_us();
                if (p != seen) {
                    seen = p;
                    moved_at = now;
                }
                return now - moved_at > stall_us;
            },
            env_u64("HALYX_E2E_TIMEOUT_S", 900) * 1000);
        return done();
    }
    // The relay did impair both ways.
    void expect_impaired() {
        for (ImpairDir d : {ImpairDir::up, ImpairDir::down}) {
            ImpairCounters c = relay_.counters(d);
            EXPECT_GT(c.dropped_loss, 0u);
            EXPECT_GT(c.duplicated, 0u);
            EXPECT_GT(c.reordered, 0u);
        }
    }
};

TEST_F(ImpairedE2eTest, StreamsArriveWhole) {
    constexpr uint64_t kStreams = 32;
    const uint64_t per_stream = env_u64("HALYX_E2E_IMPAIRED_BYTES", 100000000) / kStreams;
    start_relayed();
    fnr_conn_t *conn = handshake(relay_.listen_address());
    ASSERT_NE(conn, nullptr);
    std::vector<uint64_t> ids;
    uint64_t t0 = mono_us();
    for (uint64_t i = 0; i < kStreams; ++i) {
        fnr_stream_t *s = client_.open_stream(conn, per_stream);
        ASSERT_NE(s, nullptr);
        ids.push_back(fnr_stream_get_stream_id(s));
    }
    bool done = run_moving([&] { return server_.counters().streams_fin_recv == kStreams; },
                           [&] { return server_.counters().stream_bytes_recv; });
    fprintf(stderr, "[impaired streams] %llu of %llu bytes in %.2f s, seed %llu\n",
            static_cast<unsigned long long>(server_.counters().stream_bytes_recv),
            static_cast<unsigned long long>(per_stream * kStreams), static_cast<double>(mono_us() - t0) / 1e6,
            static_cast<unsigned long long>(relay_.seed()));
    ASSERT_TRUE(done) << server_.counters().streams_fin_recv << " FINs";
    EXPECT_TRUE(check_streams_whole(client_, server_, ids, per_stream));
    EXPECT_EQ(client_.counters().stream_errors + server_.counters().stream_errors, 0u);
    expect_impaired();
}

TEST_F(ImpairedE2eTest, DatagramsGetOneVerdictEach) {
    const uint64_t count = env_u64("HALYX_E2E_DGRAM_COUNT", 100000);
    start_relayed();
    fnr_conn_t *conn = handshake(relay_.listen_address());
    ASSERT_NE(conn, nullptr);
    ConnState *cs = client_.conn_state(conn);
    ASSERT_NE(cs, nullptr);
    uint64_t t0 = mono_us();
    client_.send_datagrams(conn, count, 600);
    auto verdicts = [&] { return client_.counters().dgram_acked + client_.counters().dgram_lost; };
    bool done = run_moving([&] { return verdicts() >= count; }, verdicts);
    fprintf(stderr, "[impaired datagrams] %llu sent, %llu acked, %llu lost, %llu received in %.2f s, seed %llu\n",
            static_cast<unsigned long long>(cs->dgram_next),
            static_cast<unsigned long long>(client_.counters().dgram_acked),
            static_cast<unsigned long long>(client_.counters().dgram_lost),
            static_cast<unsigned long long>(server_.counters().dgram_recv), static_cast<double>(mono_us() - t0) / 1e6,
            static_cast<unsigned long long>(relay_.seed()));
    ASSERT_TRUE(done) << "sent " << cs->dgram_next << " (last error " << cs->dgram_last_error << ")";
    loop_.run_for(500);
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    EXPECT_TRUE(check_datagram_verdicts(*cs, *scs, count));
    EXPECT_GT(client_.counters().dgram_lost, 0u) << "2 % loss and no datagram lost";
    expect_impaired();
}

// A sender that keeps a full 16 MiB stream window in flight through a relay with 10 ms of delay
// and no configured loss (the relay's own socket drops some of each burst): the receiver must
// keep the connection and deliver the stream in order, 20 MB of it (more than a window). It had
// 10 s for them, which a loaded machine does not give.
TEST_F(ImpairedE2eTest, FullWindowBurstsKeepTheConnection) {
    start();
    ImpairRelayConfig rc;
    rc.seed = env_u64("HALYX_E2E_SEED", 42);
    rc.up.delay_us = rc.down.delay_us = 10000;
    ASSERT_EQ(relay_.start(rc, "127.0.0.1:0", server_.local_address()), 0);
    fnr_conn_t *conn = handshake(relay_.listen_address());
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(client_.open_stream(conn, 1ull << 40), nullptr);
    run_moving([&] { return server_.counters().stream_bytes_recv >= 20000000 || server_.counters().closing_notify > 0; },
               [&] { return server_.counters().stream_bytes_recv; });
    const auto &out = client_.tap().counts(WireTap::kOut);
    const auto &in = server_.tap().counts(WireTap::kIn);
    fprintf(stderr, "[bursts] client sent STREAM frames behind %llu / after a hole %llu; server got behind %llu / after a hole %llu\n",
            static_cast<unsigned long long>(out.stream_frames_behind), static_cast<unsigned long long>(out.stream_frames_gap),
            static_cast<unsigned long long>(in.stream_frames_behind), static_cast<unsigned long long>(in.stream_frames_gap));
    EXPECT_EQ(server_.counters().closing_notify, 0u)
        << "server closed with 0x" << std::hex << server_.counters().last_closing_err;
    EXPECT_GE(server_.counters().stream_bytes_recv, 20000000u);
}

// A receiver whose out-of-order budget is full takes data behind a gap only up to the floor of
// its connection (16 KiB here, a few packets) and refuses the packets beyond it unacknowledged:
// the sender's loss recovery sends them again, and the stream still arrives whole through 2 %
// loss while the receiver never holds more than the floor behind its gaps.
TEST_F(ImpairedE2eTest, OutOfOrderDataPastTheBudgetIsRefusedAndSentAgain) {
    const uint64_t bytes = env_u64("HALYX_E2E_IMPAIRED_BYTES", 100000000) / 5;
    start_relayed();
    // A budget of one byte: every connection lives on its floor alone.
    constexpr uint64_t kFloor = 16384;
    server_.engine()->config->recv_ooo_budget = 1;
    server_.engine()->config->recv_ooo_floor = kFloor;
    fnr_conn_t *conn = handshake(relay_.listen_address());
    ASSERT_NE(conn, nullptr);
    fnr_stream_t *s = client_.open_stream(conn, bytes);
    ASSERT_NE(s, nullptr);
    const std::vector<uint64_t> ids{fnr_stream_get_stream_id(s)};
    uint64_t peak = 0;
    bool done = run_moving(
        [&] {
            peak = std::max(peak, server_.engine()->recv_ooo_held);
            return server_.counters().streams_fin_recv == 1 || server_.counters().closing_notify > 0;
        },
        [&] { return server_.counters().stream_bytes_recv; });
    fprintf(stderr, "[ooo budget] %llu bytes, %llu packets refused, peak held %llu, seed %llu\n",
            static_cast<unsigned long long>(server_.counters().stream_bytes_recv),
            static_cast<unsigned long long>(server_.engine()->recv_ooo_refused),
            static_cast<unsigned long long>(peak), static_cast<unsigned long long>(relay_.seed()));
    ASSERT_TRUE(done);
    EXPECT_EQ(server_.counters().closing_notify, 0u)
        << "server closed with 0x" << std::hex << server_.counters().last_closing_err;
    EXPECT_TRUE(check_streams_whole(client_, server_, ids, bytes));
    EXPECT_GT(server_.engine()->recv_ooo_refused, 0u);
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, kFloor);
}

}  // namespace
}  // namespace halyx::test
