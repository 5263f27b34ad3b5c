// The client's log writers and getters: levels and prefixes of its own and the QUIC stack's
// lines, the scheduler names, uptime, and the record sizes the client fills in.
#include <gtest/gtest.h>

#include <memory>

#include "tests/tunnel/client_fixture.h"
#include "tunnel/include/halyx.h"

namespace halyx::test {
namespace {

using ClientStats = MiniServerClientTest;

// The connection is driven all the way to a ready tunnel, so the threshold is tested over a whole
// handshake and not just at start-up. Each captured line must then pass both the level and the
// prefix check.
TEST_F(ClientStats, WarnLevelDropsInfoLinesOfBothWriters)
{
    ASSERT_EQ(halyx_config_set_log_level(cfg, HALYX_LOG_WARN), 0);
    host = std::make_unique<HostSide>();
    ASSERT_TRUE(host->start(cfg, srv->local, srv->local_len));
    ASSERT_EQ(halyx_client_connect(host->client), 0);
    ASSERT_TRUE(pump(srv.get(), *host, [&] { return halyx_client_get_state(host->client) == HALYX_STATE_TUNNEL_READY; },
                     5000));
    // Without this, a client that logged nothing would pass the loop below with no line checked.
    ASSERT_FALSE(host->logs.empty());
    for (size_t i = 0; i < host->logs.size(); i++) {
        EXPECT_GE(host->log_levels[i], HALYX_LOG_WARN) << host->logs[i];
        bool own = host->logs[i].rfind("[conn:", 0) == 0;
        bool quic = host->logs[i].rfind("[fenra] ", 0) == 0;
        EXPECT_TRUE(own || quic) << host->logs[i];
    }
    // The warning without a key comes before the first connect, as connection 0.
    EXPECT_TRUE(host->has_log("[conn:0] auth: no psk configured"));
    // The next test sees this text at INFO level after the same connect call, so its absence here
    // comes from the threshold.
    EXPECT_FALSE(host->has_log("connecting to"));
}

TEST_F(ClientStats, RecordsAndNames)
{
    ASSERT_EQ(halyx_config_set_log_level(cfg, HALYX_LOG_INFO), 0);
    host = std::make_unique<HostSide>();
    ASSERT_TRUE(host->start(cfg, srv->local, srv->local_len));
    EXPECT_TRUE(host->has_log("[conn:0] "));
    ASSERT_EQ(halyx_client_connect(host->client), 0);
    EXPECT_TRUE(host->has_log("[conn:1] connecting to localhost:"));
    ASSERT_TRUE(pump(srv.get(), *host, [&] { return halyx_client_get_state(host->client) == HALYX_STATE_TUNNEL_READY; },
                     5000));
    ASSERT_EQ(halyx_client_set_tun_active(host->client, 1, -1), 0);
    halyx_interest_t in{};
    ASSERT_EQ(halyx_client_get_interest(host->client, &in), 0);
    // The record starts zeroed, so the size must come from the call. A literal instead of sizeof
    // makes a changed layout fail here, as with the other sizes below.
    EXPECT_EQ(in.struct_size, 16u);
    EXPECT_GE(in.timeout_ms, 1);
    EXPECT_EQ(in.want_tun_read, 1);
    EXPECT_EQ(in.idle, 0);
    halyx_stats_t st{};
    ASSERT_EQ(halyx_client_get_stats(host->client, &st), 0);
    EXPECT_EQ(st.struct_size, 168u);
    halyx_client_status_t cs{};
    // Success is 1 here, not 0 as for the stats and interest getters.
    ASSERT_EQ(halyx_client_get_status(host->client, &cs), 1);
    EXPECT_EQ(cs.struct_size, 936u);
    EXPECT_STREQ(cs.user, "(self)");
    EXPECT_EQ(std::string(cs.endpoint).rfind("127.0.0.1:", 0), 0u) << cs.endpoint;
    ASSERT_GE(cs.n_paths, 1);
    EXPECT_EQ(cs.paths[0].struct_size, 96u);
    // Sent and received each add up their own direction over the paths.
    uint64_t tx = 0, rx = 0;
    for (int32_t i = 0; i < cs.n_paths; i++) {
        tx += cs.paths[i].bytes_tx;
        rx += cs.paths[i].bytes_rx;
    }
    // Rules out totals that match only because nothing was counted.
    EXPECT_GT(rx, 0u);
    EXPECT_EQ(cs.bytes_tx, tx);
    EXPECT_EQ(cs.bytes_rx, rx);
    halyx_path_reinject_list_t rl{};
    EXPECT_EQ(halyx_client_get_path_reinject(host->client, &rl), 1);
    EXPECT_GE(rl.count, 1);
    halyx_path_info_t pi[1];
    int32_t n = 0;
    ASSERT_EQ(halyx_client_get_paths(host->client, pi, 1, &n), 0);
    EXPECT_EQ(pi[0].struct_size, 64u);
    ASSERT_EQ(host->configs.size(), 1u);
    EXPECT_EQ(host->configs[0].struct_size, 44u);

    uint64_t up = halyx_client_uptime_sec(host->client);
    // The skew is in microseconds: 7000000 moves the client's clock 7 seconds ahead without
    // sleeping.
    g_skew_us += 7000000;
    EXPECT_EQ(halyx_client_uptime_sec(host->client), up + 7);

    // The position in this list is the scheduler number given to the config, so 0 must read back
    // as minrtt and 9 as dscp. The order matters, and the loop bound must match the length.
    const char *names[] = {"minrtt", "wlb", "backup", "backup_fec", "rap", "wlb_udp_pin", "wrtt", "wrr", "redundant",
                           "dscp"};
    for (uint32_t i = 0; i < 10; i++) {
        halyx_config_t *c2 = halyx_config_new();
        ASSERT_EQ(halyx_config_set_scheduler(c2, i), 0);
        HostSide h2;
        ASSERT_TRUE(h2.start(c2, srv->local, srv->local_len));
        EXPECT_STREQ(halyx_client_scheduler_name(h2.client), names[i]);
        // The config goes while h2's client still exists until the end of the iteration, so the
        // client must not need it after start.
        halyx_config_free(c2);
    }
}

} // namespace
} // namespace halyx::test
