// QUIC datagrams over loopback UDP: 100,000 datagrams from the client, each reported to the
// sender exactly once as acknowledged or lost, none received twice or damaged, every
// acknowledged one received.
//
// HALYX_E2E_DGRAM_COUNT sets the count (default 100000), HALYX_E2E_TIMEOUT_S the deadline
// (default 300 s).
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

class DatagramsE2eTest : public E2eTest {};

TEST_F(DatagramsE2eTest, EveryDatagramGetsOneVerdict) {
    const uint64_t count = env_u64("HALYX_E2E_DGRAM_COUNT", 100000);
    const uint64_t timeout_s = env_u64("HALYX_E2E_TIMEOUT_S", 300);
    constexpr size_t kSize = 600;
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    ConnState *cs = client_.conn_state(conn);
    ASSERT_NE(cs, nullptr);
    EXPECT_GE(cs->dgram_mss, kSize) << "datagram MSS after the handshake";

    uint64_t t0 = mono_us();
    client_.send_datagrams(conn, count, kSize);
    bool done = loop_.run_until(
        [&] { return client_.counters().dgram_acked + client_.counters().dgram_lost >= count; }, timeout_s * 1000);
    double secs = static_cast<double>(mono_us() - t0) / 1e6;
    fprintf(stderr, "[datagrams] %llu sent, %llu acked, %llu lost, %llu received in %.2f s\n",
            static_cast<unsigned long long>(cs->dgram_next),
            static_cast<unsigned long long>(client_.counters().dgram_acked),
            static_cast<unsigned long long>(client_.counters().dgram_lost),
            static_cast<unsigned long long>(server_.counters().dgram_recv), secs);
    ASSERT_TRUE(done) << "sent " << cs->dgram_next << " (last error " << cs->dgram_last_error << "), write notices "
                      << cs->dgram_write_notify;
    // Late verdicts would show up now.
    loop_.run_for(300);
    ConnState *scs = server_.only_conn();
    ASSERT_NE(scs, nullptr);
    EXPECT_TRUE(check_datagram_verdicts(*cs, *scs, count));
    EXPECT_EQ(cs->dgram_last_error, 0);
    EXPECT_EQ(server_.counters().process_errors, 0u);

    close_and_wait(conn);
}

}  // namespace
}  // namespace halyx::test
