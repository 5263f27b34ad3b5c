// Path-MTU discovery over real UDP through the impairment relay (which drops datagrams above a
// size, as a link of that MTU would): with probing on at both ends the packets grow past 1200
// bytes as far as the path carries them, probes above that are lost and only narrow the search,
// and stream data arrives whole (equal SHA-256) at the size reached.
#include <gtest/gtest.h>

#include <cstdio>

#include "quic/transport/conn.h"
#include "tests/quic/e2e/relayed_fixture.h"

namespace halyx::test {
namespace {

class PmtudE2eTest : public RelayedE2eTest {
protected:
    static fnr_conn_settings_t probing_settings() {
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.max_datagram_frame_size = 1400;
        s.enable_pmtud = 3;
        s.pmtud_probing_interval = 100000;   // probe rounds 0.1, 0.2, 0.4 s apart
        return s;
    }
    void start_relayed(uint32_t max_size) {
        PeerOptions so = server_options();
        so.server_settings = probing_settings();
        so.have_server_settings = true;
        start(so, client_options());
        ImpairRelayConfig cfg;
        cfg.seed = env_u64("HALYX_E2E_SEED", 42);
        cfg.up.delay_us = cfg.down.delay_us = 2000;
        cfg.up.max_size = cfg.down.max_size = max_size;
        ASSERT_EQ(relay_.start(cfg, "127.0.0.1:0", server_.local_address()), 0);
    }
    // Sends one stream of `bytes` and runs until the server has it whole.
    ::testing::AssertionResult send_whole(fnr_conn_t *conn, uint64_t bytes, uint64_t timeout_ms, double *secs) {
        const uint64_t fins = server_.counters().streams_fin_recv;
        const uint64_t t0 = mono_us();
        fnr_stream_t *s = client_.open_stream(conn, bytes);
        if (s == nullptr) return ::testing::AssertionFailure() << "open_stream failed";
        const uint64_t id = fnr_stream_get_stream_id(s);
        const bool done = loop_.run_until([&] { return server_.counters().streams_fin_recv > fins; }, timeout_ms);
        *secs = static_cast<double>(mono_us() - t0) / 1e6;
        if (!done) return ::testing::AssertionFailure() << "stream of " << bytes << " bytes not whole in " << *secs << " s, packet size " << conn->pmtud_pkt_size
                                                    << ", largest acknowledged " << conn->max_acked_pkt_size;
        return check_streams_whole(client_, server_, {id}, bytes);
    }
};

// The path's largest datagram (0 = no limit) and the range the packet size must settle in.
struct SettleCase {
    uint32_t max_size;
    uint64_t lo, hi;
};
class PmtudSettleTest : public PmtudE2eTest, public ::testing::WithParamInterface<SettleCase> {};

// Probes above the path's size are lost; each lost round narrows the search towards the size
// already acknowledged, so the connection settles just under the limit, and data flows the
// whole time at the size that got through.
TEST_P(PmtudSettleTest, SettlesUnderWhatThePathCarries) {
    const SettleCase c = GetParam();
    start_relayed(c.max_size);
    fnr_conn_settings_t cs = probing_settings();
    fnr_conn_t *conn = handshake(relay_.listen_address(), &cs);
    ASSERT_NE(conn, nullptr);
    const uint64_t t0 = mono_us();
    ASSERT_TRUE(loop_.run_until([&] { return conn->pmtud_pkt_size >= c.lo; }, 20000))
        << "packet size stayed " << conn->pmtud_pkt_size;
    const double settle = static_cast<double>(mono_us() - t0) / 1e6;
    double secs = 0;
    ASSERT_TRUE(send_whole(conn, 4000000, 30000, &secs));
    fprintf(stderr, "[pmtud] path limit %u: packet size %llu after %.2f s, 4 MB in %.2f s, %llu dropped by size\n",
            c.max_size, static_cast<unsigned long long>(conn->pmtud_pkt_size), settle, secs,
            static_cast<unsigned long long>(relay_.counters(ImpairDir::up).dropped_size));
    EXPECT_GE(conn->pmtud_pkt_size, c.lo);
    EXPECT_LE(conn->pmtud_pkt_size, c.hi);
    if (c.max_size != 0) {
        EXPECT_GT(relay_.counters(ImpairDir::up).dropped_size, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PmtudSettleTest,
                         ::testing::Values(SettleCase{0, 1420, 1420}, SettleCase{1300, 1250, 1300}));

// The path shrinks under a connection that grew: the full-size packets in flight and their
// resends vanish until the connection notices the black hole, falls back to 1200 bytes,
// re-frames what it still has to send at that size and probes again up to what the path carries.
TEST_F(PmtudE2eTest, GrowsWhilePathAllowsAndFallsBackWhenItShrinks) {
    start_relayed(0);
    fnr_conn_settings_t cs = probing_settings();
    fnr_conn_t *conn = handshake(relay_.listen_address(), &cs);
    ASSERT_NE(conn, nullptr);

    double secs = 0;
    ASSERT_TRUE(loop_.run_until([&] { return conn->pmtud_pkt_size > 1200; }, 10000))
        << "packet size stayed " << conn->pmtud_pkt_size;
    ASSERT_TRUE(send_whole(conn, 4000000, 30000, &secs));
    const uint64_t grown = conn->pmtud_pkt_size;
    fprintf(stderr, "[pmtud] packet size grew to %llu; 4 MB in %.2f s\n", static_cast<unsigned long long>(grown), secs);
    EXPECT_GT(grown, 1200u);

    // The path shrinks below what the connection now sends: larger datagrams vanish.
    ImpairDirConfig narrow;
    narrow.delay_us = 2000;
    narrow.max_size = 1250;
    ASSERT_EQ(relay_.set_direction(ImpairDir::up, narrow), 0);
    ASSERT_EQ(relay_.set_direction(ImpairDir::down, narrow), 0);
    ASSERT_TRUE(send_whole(conn, 4000000, 30000, &secs));
    fprintf(stderr, "[pmtud] after the path shrank to 1250: 4 MB in %.2f s, packet size %llu, %llu dropped by size\n",
            secs, static_cast<unsigned long long>(conn->pmtud_pkt_size),
            static_cast<unsigned long long>(relay_.counters(ImpairDir::up).dropped_size));
    EXPECT_GT(relay_.counters(ImpairDir::up).dropped_size, 0u);
    EXPECT_LE(conn->pmtud_pkt_size, 1250u);
    EXPECT_GE(conn->pmtud_fallback_count, 1u);

    // Probing starts over and finds what the narrower path carries.
    ASSERT_TRUE(loop_.run_until([&] { return conn->pmtud_pkt_size > 1200; }, 20000))
        << "packet size stayed " << conn->pmtud_pkt_size << " after the fall back";
    EXPECT_LE(conn->pmtud_pkt_size, 1250u);
    ASSERT_TRUE(send_whole(conn, 4000000, 30000, &secs));
    fprintf(stderr, "[pmtud] probed again to %llu; 4 MB in %.2f s\n",
            static_cast<unsigned long long>(conn->pmtud_pkt_size), secs);
    EXPECT_LE(conn->pmtud_pkt_size, 1250u);
}

}  // namespace
}  // namespace halyx::test
