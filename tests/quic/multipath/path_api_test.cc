// The application's path calls and multipath negotiation: unit cases on a bare connection
// record, and live cases between two engines on loopback (the client with two sockets).
#include "quic/multipath/path_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/multipath/path.h"
#include "quic/multipath/scheduler.h"
#include "quic/tls/crypto.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/transport_params.h"
#include "quic/multipath/scheduler.h"
#include "tests/quic/multipath/mp_live_fixture.h"
#include "tests/quic/multipath/mp_test_fixture.h"

namespace {

using halyx::test::mp_settings;
using halyx::test::MpLiveTest;

// ---- negotiation on a bare record ----------------------------------------------------------------

struct NegotiationCase {
    const char *name;
    uint64_t local_enable, remote_enable;
    uint32_t local_version, remote_version;
    uint8_t scid_len, dcid_len;
    int want_enabled;
    uint32_t want_version;   // stored version when enabled
    uint64_t want_err;       // connection error afterwards
};

class NegotiationTest : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(NegotiationTest, DecidesOnceFromBothSides)
{
    const NegotiationCase &c = GetParam();
    mptest::MpConn m;
    fnr_trans_settings_t local{}, remote{};
    local.enable_multipath = c.local_enable;
    remote.enable_multipath = c.remote_enable;
    local.multipath_version = c.local_version;
    remote.multipath_version = c.remote_version;
    local.init_max_path_id = 6;
    remote.init_max_path_id = 4;
    m.conn->local_settings = &local;
    m.conn->remote_settings = &remote;
    m.conn->enable_multipath = 0;
    m.conn->conn_settings.multipath_version = c.local_version;
    m.conn->scid_set->user_cid.cid_len = c.scid_len;
    m.conn->dcid_set->user_cid.cid_len = c.dcid_len;
    EXPECT_EQ(0, fnr_conn_try_to_enable_multipath(m.conn));
    EXPECT_EQ(static_cast<uint32_t>(c.want_enabled), m.conn->enable_multipath);
    EXPECT_EQ(c.want_err, m.conn->conn_err);
    EXPECT_EQ(static_cast<uint8_t>(c.want_enabled), m.conn->pkt_crypto.multipath) << "path ID in the nonce";
    if (c.want_enabled) {
        EXPECT_EQ(c.want_version, m.conn->conn_settings.multipath_version);
        EXPECT_EQ(6u, m.conn->local_max_path_id);
        EXPECT_EQ(4u, m.conn->remote_max_path_id);
        EXPECT_EQ(4u, m.conn->curr_max_path_id);
        EXPECT_NE(0u, m.conn->conn_flag & FNR_CONN_FLAG_MP_WAIT_MP_READY);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(NegotiationCase{"v10", 1, 1, 10, 10, 8, 8, 1, 10, 0},
                      NegotiationCase{"v62", 1, 1, 62, 62, 8, 8, 1, 62, 0},
                      NegotiationCase{"peer62_local10", 1, 1, 10, 62, 8, 8, 0, 0, 0},
                      NegotiationCase{"unknown_version", 1, 1, 11, 11, 8, 8, 0, 0, 0},
                      NegotiationCase{"peer_off", 1, 0, 62, 62, 8, 8, 0, 0, 0},
                      NegotiationCase{"local_off", 0, 1, 62, 62, 8, 8, 0, 0, 0},
                      NegotiationCase{"zero_dcid", 1, 1, 62, 62, 8, 0, 0, 0, 0x0a},
                      NegotiationCase{"zero_scid", 1, 1, 62, 62, 0, 8, 0, 0, 0x0a},
                      // The peer's offer over a zero-length ID is refused even when this end
                      // does not want multipath.
                      NegotiationCase{"zero_dcid_local_off", 0, 1, 62, 62, 8, 0, 0, 0, 0x0a},
                      NegotiationCase{"zero_scid_local_off", 0, 1, 62, 62, 0, 8, 0, 0, 0x0a},
                      NegotiationCase{"zero_cid_without_mp", 1, 0, 62, 62, 0, 0, 0, 0, 0},
                      NegotiationCase{"zero_cid_neither_side", 0, 0, 62, 62, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<NegotiationCase> &i) { return std::string(i.param.name); });

TEST(MultipathVersion, OnlyTenAndSixtyTwo)
{
    EXPECT_EQ(0, fnr_conn_check_multipath_version(10));
    EXPECT_EQ(0, fnr_conn_check_multipath_version(62));
    for (uint32_t v : {0u, 1u, 9u, 11u, 61u, 63u, 0xffffffffu}) {
        EXPECT_EQ(-657, fnr_conn_check_multipath_version(v)) << v;
    }
}

// ---- maximum path IDs ------------------------------------------------------------------------------

TEST(MaxPathId, FrameClassificationOrder)
{
    mptest::MpConn m;
    fnr_trans_settings_t remote{};
    remote.init_max_path_id = 4;
    m.conn->remote_settings = &remote;
    m.conn->remote_max_path_id = 6;
    struct {
        uint64_t value;
        int want;
    } cases[] = {
        {1ULL << 32, 2}, {UINT64_MAX, 2}, {3, 3}, {0, 3}, {4, 1}, {6, 1}, {7, 0}, {0xffffffffULL, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.want, fnr_conn_check_max_path_id_frame(m.conn, c.value)) << c.value;
    }
    m.conn->local_max_path_id = 5;
    EXPECT_EQ(0, fnr_conn_check_local_path_id(m.conn, 5));
    EXPECT_EQ(-10, fnr_conn_check_local_path_id(m.conn, 6));
    EXPECT_EQ(0, fnr_conn_check_both_multipath(1, 2));
    EXPECT_EQ(-10, fnr_conn_check_both_multipath(1, 0));
}

TEST(MaxPathId, AutoRaiseByEightOncePerPto)
{
    mptest::MpConn m;
    fnr_trans_settings_t remote{};
    remote.max_ack_delay = 25;
    m.conn->remote_settings = &remote;
    fnr_path_t *p0 = m.add(0);
    m.conn->conn_initial_path = p0;
    m.conn->local_max_path_id = 2;

    m.conn->conn_settings.max_path_id_limit = 0;
    EXPECT_EQ(0u, fnr_conn_auto_raise_max_path_id(m.conn)) << "no limit: never raised";

    m.conn->conn_settings.max_path_id_limit = 14;
    EXPECT_EQ(10u, fnr_conn_auto_raise_max_path_id(m.conn));
    // PTO of path 0: 20 ms srtt + max(4 x 10 ms, 2 ms) + 25 ms = 85 ms.
    mptest::g_now += 84000;
    EXPECT_EQ(0u, fnr_conn_auto_raise_max_path_id(m.conn)) << "within one PTO";
    mptest::g_now += 1000;
    EXPECT_EQ(14u, fnr_conn_auto_raise_max_path_id(m.conn)) << "capped at the limit";
    mptest::g_now += 1000000;
    EXPECT_EQ(0u, fnr_conn_auto_raise_max_path_id(m.conn)) << "limit reached";

    m.conn->conn_settings.max_path_id_limit = 100000;
    m.conn->local_max_path_id = 250;
    EXPECT_EQ(255u, fnr_conn_auto_raise_max_path_id(m.conn)) << "never past the lifetime cap";
}

// ---- the path calls on a live connection ------------------------------------------------------------

class PathApiLive : public MpLiveTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_F(MpLiveTest, LookupAndMultipathOff)
{
    start(mp_settings(62, 0));
    fnr_conn_t *c = handshake(mp_settings(62, 1), false);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0u, c->enable_multipath) << "the server did not offer multipath";
    fnr_cid_t id = cid(c);
    fnr_cid_t unknown{};
    uint8_t b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    fnr_cid_assign(&unknown, b, 8);
    uint64_t pid = 77;
    EXPECT_EQ(-608, fnr_conn_create_path(client_.engine(), &unknown, &pid, 2));
    EXPECT_EQ(-608, fnr_conn_close_path(client_.engine(), &unknown, 1));
    EXPECT_EQ(-608, fnr_conn_set_path_weight(client_.engine(), &unknown, 0, 3));
    EXPECT_EQ(-650, fnr_conn_create_path(client_.engine(), &id, &pid, 2));
    EXPECT_EQ(77u, pid) << "no path ID on failure";
    EXPECT_EQ(-650, fnr_conn_close_path(client_.engine(), &id, 0));
    EXPECT_EQ(-650, fnr_conn_mark_path_standby(client_.engine(), &id, 0));
    EXPECT_EQ(-650, fnr_conn_mark_path_frozen(client_.engine(), &id, 0));
    // Weights and masks need no multipath and send nothing.
    EXPECT_EQ(0, fnr_conn_set_path_weight(client_.engine(), &id, 0, 5));
    EXPECT_EQ(0, fnr_conn_set_path_dscp_mask(client_.engine(), &id, 0, 1ULL << 46));
    EXPECT_EQ(5u, c->conn_initial_path->weight);
    EXPECT_EQ(1ULL << 46, c->conn_initial_path->dscp_mask);
    EXPECT_EQ(-653, fnr_conn_set_path_weight(client_.engine(), &id, 3, 5));
    EXPECT_EQ(-653, fnr_conn_set_path_dscp_mask(client_.engine(), &id, 3, 1));
}

TEST_P(PathApiLive, CreateMarkAndCloseOnTheWire)
{
    const uint32_t v = GetParam();
    start(mp_settings(v));
    fnr_conn_t *c = handshake(mp_settings(v));
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1u, c->enable_multipath);
    EXPECT_EQ(v, c->conn_settings.multipath_version);
    fnr_cid_t id = cid(c);

    EXPECT_EQ(-653, fnr_conn_mark_path_standby(client_.engine(), &id, 5));
    EXPECT_EQ(-656, fnr_conn_close_path(client_.engine(), &id, 0)) << "the only active path";
    EXPECT_EQ(v == 10 ? -656 : -654, fnr_conn_mark_path_frozen(client_.engine(), &id, 0));
    EXPECT_EQ(FNR_APP_PATH_STATUS_AVAILABLE, c->conn_initial_path->app_status);

    const uint64_t pid = new_path(c, 1);
    ASSERT_NE(UINT64_MAX, pid);
    EXPECT_EQ(2u, c->active_path_count);
    EXPECT_GT(client_.links()[1].dgrams_out, 0u) << "the new path leaves through the second socket";
    ASSERT_EQ(1u, server_.paths_created.size());
    EXPECT_EQ(pid, server_.paths_created[0]);

    // Status changes reach the server's view of the path.
    auto server_status_is = [&](uint32_t st) {
        return loop_.run_until([&] { return server_path(pid) != nullptr && server_path(pid)->peer_status == st; },
                               3000);
    };
    EXPECT_EQ(0, fnr_conn_mark_path_standby(client_.engine(), &id, pid));
    EXPECT_TRUE(server_status_is(FNR_APP_PATH_STATUS_STANDBY));
    EXPECT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, pid));
    EXPECT_TRUE(server_status_is(FNR_APP_PATH_STATUS_AVAILABLE));
    if (v == 10) {
        EXPECT_EQ(0, fnr_conn_mark_path_frozen(client_.engine(), &id, pid));
        EXPECT_TRUE(server_status_is(FNR_APP_PATH_STATUS_FROZEN));
        EXPECT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, pid));
        EXPECT_TRUE(server_status_is(FNR_APP_PATH_STATUS_AVAILABLE));
    } else {
        EXPECT_EQ(-654, fnr_conn_mark_path_frozen(client_.engine(), &id, pid)) << "version 62 has no frozen";
        EXPECT_EQ(FNR_APP_PATH_STATUS_AVAILABLE, fnr_conn_find_path_by_path_id(c, pid)->app_status);
    }
    // Freezing path 0 while path `pid` is active is allowed on version 10.
    if (v == 10) {
        EXPECT_EQ(0, fnr_conn_mark_path_frozen(client_.engine(), &id, 0));
        EXPECT_EQ(0, fnr_conn_mark_path_available(client_.engine(), &id, 0));
    }

    // Close: PATH_ABANDON leaves before the call returns; the server closes its side.
    const uint64_t out_before = client_.links()[0].dgrams_out + client_.links()[1].dgrams_out;
    EXPECT_EQ(0, fnr_conn_close_path(client_.engine(), &id, pid));
    EXPECT_GT(client_.links()[0].dgrams_out + client_.links()[1].dgrams_out, out_before);
    EXPECT_GE(fnr_conn_find_path_by_path_id(c, pid)->state, FNR_PATH_STATE_CLOSING);
    EXPECT_EQ(0, fnr_conn_close_path(client_.engine(), &id, pid)) << "a closing path is left alone";
    EXPECT_TRUE(loop_.run_until(
        [&] { return server_path(pid) != nullptr && server_path(pid)->state >= FNR_PATH_STATE_CLOSING; }, 3000));
    EXPECT_EQ(-654, fnr_conn_mark_path_standby(client_.engine(), &id, pid)) << "no status for an abandoned path";
    EXPECT_EQ(-656, fnr_conn_close_path(client_.engine(), &id, 0));
    // Weights and masks are still taken on a closed path.
    EXPECT_EQ(0, fnr_conn_set_path_weight(client_.engine(), &id, pid, 9));
    EXPECT_EQ(0u, c->conn_err);
}

// On a connection with nothing to send and no timer due soon, a status change still reaches
// the peer at once: the call asks for the send that carries its PATH_STATUS.
TEST_P(PathApiLive, StatusOnAQuietConnectionLeavesAtOnce)
{
    const uint32_t v = GetParam();
    start(mp_settings(v));
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(mp_settings(v), &pid);
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    // Quiet: the client's next wake-up is more than two seconds away.
    ASSERT_TRUE(loop_.run_until([&] { return c->next_tick_time > fnr_clock_now() + 2000000; }, 5000));
    for (uint32_t st : {FNR_APP_PATH_STATUS_STANDBY, FNR_APP_PATH_STATUS_AVAILABLE}) {
        ASSERT_EQ(0, st == FNR_APP_PATH_STATUS_STANDBY ? fnr_conn_mark_path_standby(client_.engine(), &id, pid)
                                                       : fnr_conn_mark_path_available(client_.engine(), &id, pid));
        EXPECT_TRUE(loop_.run_until([&] { return server_path(pid)->peer_status == st; }, 300))
            << "status " << st << " did not reach the server";
    }
}

// backup probes a standby path that carried nothing for the probe timeout with a PING on that
// very path (the probes run in the scheduling passes of the traffic on the available path), so
// the path's RTT stays fresh and its idle timer is fed by the acknowledgements.
TEST_P(PathApiLive, StandbyProbeLeavesOnTheStandbyPath)
{
    const uint32_t v = GetParam();
    fnr_conn_settings_t s = mp_settings(v);
    s.scheduler_callback = fnr_backup_scheduler_cb;
    s.standby_path_probe_timeout = 500;
    // Loopback RTTs are noise: with every path counted degraded, the status alone ranks them
    // and the traffic stays on the available path.
    s.scheduler_params.degraded_srtt_cap = 1;
    start(s);
    fnr_conn_t *c = handshake(s);
    ASSERT_NE(nullptr, c);
    const uint64_t pid = new_path(c, 1, FNR_APP_PATH_STATUS_STANDBY);
    ASSERT_NE(UINT64_MAX, pid);
    fnr_path_t *sb = fnr_conn_find_path_by_path_id(c, pid);
    ASSERT_TRUE(loop_.run_until([&] { return sb->app_status == FNR_APP_PATH_STATUS_STANDBY; }, 2000));
    loop_.run_for(100);
    const uint32_t probes = sb->standby_probe_count;
    const uint32_t sent = sb->send_ctl->ctl_send_count;
    const uint64_t recv = sb->send_ctl->ctl_recv_count;
    for (int i = 0; i < 300 && sb->standby_probe_count < probes + 2; ++i) {
        client_.send_datagrams(c, 1, 200);
        loop_.run_for(10);
    }
    ASSERT_GE(sb->standby_probe_count, probes + 2);
    loop_.run_for(100);
    EXPECT_GE(sb->send_ctl->ctl_send_count, sent + 2) << "the probes left on another path";
    EXPECT_GT(sb->send_ctl->ctl_recv_count, recv) << "no acknowledgement came back on the standby path";
    EXPECT_EQ(FNR_PATH_STATE_ACTIVE, sb->state);
}

TEST_P(PathApiLive, StatusBeforeValidationGoesOutAtValidation)
{
    const uint32_t v = GetParam();
    start(mp_settings(v));
    fnr_conn_t *c = handshake(mp_settings(v));
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    uint64_t pid = UINT64_MAX;
    ASSERT_EQ(0, fnr_conn_create_path(client_.engine(), &id, &pid, FNR_APP_PATH_STATUS_AVAILABLE));
    client_.map_path(pid, 1);
    fnr_path_t *p = fnr_conn_find_path_by_path_id(c, pid);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(FNR_PATH_STATE_VALIDATING, p->state);
    const uint32_t want = v == 10 ? FNR_APP_PATH_STATUS_FROZEN : FNR_APP_PATH_STATUS_STANDBY;
    int r = v == 10 ? fnr_conn_mark_path_frozen(client_.engine(), &id, pid)
                    : fnr_conn_mark_path_standby(client_.engine(), &id, pid);
    EXPECT_EQ(0, r);
    EXPECT_EQ(FNR_APP_PATH_STATUS_AVAILABLE, p->app_status) << "only recorded while validating";
    EXPECT_EQ(0u, p->status_seq_sent);
    EXPECT_TRUE(loop_.run_until([&] { return p->state == FNR_PATH_STATE_ACTIVE; }, 3000));
    EXPECT_EQ(want, p->app_status);
    EXPECT_EQ(1u, p->status_seq_sent) << "exactly one PATH_STATUS";
    EXPECT_TRUE(loop_.run_until([&] { return server_path(pid) != nullptr && server_path(pid)->peer_status == want; },
                                3000));
}

// The live-path list names a path from its creation (validating), then active, and not once it
// closed; the statistics' list keeps naming only validated paths.
TEST_P(PathApiLive, LivePathsListAPathFromItsCreationToItsClose)
{
    const uint32_t v = GetParam();
    start(mp_settings(v));
    fnr_conn_t *c = handshake(mp_settings(v));
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    auto live = [&] {
        fnr_path_live_t out[4];
        uint32_t n = 0;
        EXPECT_EQ(0, fnr_conn_get_live_paths(client_.engine(), &id, out, 4, &n));
        std::vector<std::pair<uint64_t, uint8_t>> got;
        for (uint32_t i = 0; i < n && i < 4; i++) {
            got.emplace_back(out[i].metrics.path_id, out[i].metrics.path_state);
            EXPECT_GT(out[i].peer_addr_len, 0u) << "the peer's address on path " << out[i].metrics.path_id;
        }
        return got;
    };
    using L = std::vector<std::pair<uint64_t, uint8_t>>;
    uint64_t pid = UINT64_MAX;
    ASSERT_EQ(0, fnr_conn_create_path(client_.engine(), &id, &pid, FNR_APP_PATH_STATUS_AVAILABLE));
    client_.map_path(pid, 1);
    EXPECT_EQ((L{{0, FNR_PATH_STATE_ACTIVE}, {pid, FNR_PATH_STATE_VALIDATING}}), live());
    fnr_conn_stats_t st = fnr_conn_get_stats(client_.engine(), &id);
    EXPECT_EQ(1u, st.paths_info_count) << "the statistics list validated paths only";
    fnr_conn_stats_free(&st);
    EXPECT_TRUE(loop_.run_until([&] { return live() == L{{0, FNR_PATH_STATE_ACTIVE}, {pid, FNR_PATH_STATE_ACTIVE}}; },
                                3000));
    ASSERT_EQ(0, fnr_conn_close_path(client_.engine(), &id, pid));
    EXPECT_EQ((L{{0, FNR_PATH_STATE_ACTIVE}}), live());
    uint32_t n = 9;
    fnr_cid_t unknown{};
    const uint8_t b[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    fnr_cid_assign(&unknown, b, 8);
    EXPECT_EQ(-608, fnr_conn_get_live_paths(client_.engine(), &unknown, nullptr, 0, &n));
    EXPECT_EQ(0u, n);
}

TEST_P(PathApiLive, NoFreePathIdBlocksOnceThenNotifiesReady)
{
    const uint32_t v = GetParam();
    fnr_conn_settings_t ss = mp_settings(v);
    ss.init_max_path_id = 1;   // the server grants path ID 1 only
    ss.max_path_id_limit = 16;
    start(ss, {}, 5);
    fnr_conn_settings_t cs = mp_settings(v);
    fnr_conn_t *c = handshake(cs);
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    ASSERT_NE(UINT64_MAX, new_path(c, 1));
    const uint64_t ready_before = client_.ready_notify;
    uint64_t pid = 0;
    EXPECT_EQ(-651, fnr_conn_create_path(client_.engine(), &id, &pid, 2));
    EXPECT_EQ(-651, fnr_conn_create_path(client_.engine(), &id, &pid, 2));
    EXPECT_NE(0u, c->conn_flag & FNR_CONN_FLAG_MP_WAIT_MP_READY);
    EXPECT_EQ(v == 62 ? 1u : 0u, client_.log_count("|PATHS_BLOCKED sent|")) << "at most one per PTO";
    if (v == 62) {
        // The server grants more path IDs on PATHS_BLOCKED; the client hears it is ready once.
        // The frame names the server's grant (1), not the client's own limit: a larger value is a
        // protocol violation at the server.
        EXPECT_EQ(1u, client_.log_count("|PATHS_BLOCKED sent|max_path_id:1|"));
        EXPECT_TRUE(loop_.run_until([&] { return client_.ready_notify > ready_before || client_.conns_closed > 0; },
                                    3000));
        ASSERT_EQ(0u, client_.conns_closed) << "PATHS_BLOCKED closed the connection";
        loop_.run_for(200);
        EXPECT_EQ(ready_before + 1, client_.ready_notify);
        EXPECT_EQ(0, fnr_conn_create_path(client_.engine(), &id, &pid, 2));
    }
    EXPECT_EQ(0u, c->conn_err);
}

// A link that goes away and comes back is a new path, with a new path ID, every time. Each
// side gives the peer a new ID for every path that closes (MAX_PATH_ID, then CIDs for the new
// ID), so paths keep opening long after the IDs of the initial limit (8 on both sides) are
// used up, and each one is acknowledged like the first (the receive state of the closed ones is
// reused). Settings as the tunnel builds them: the server grants more IDs on PATHS_BLOCKED
// (limit 128). With backup and path 0 on standby, each new path carries the data while it lives.
TEST_P(PathApiLive, ClosedPathIdsAreReplacedSoPathsKeepOpening)
{
    const uint32_t v = GetParam();
    // Loopback RTTs are noise: with every path counted degraded, the status alone ranks them.
    fnr_conn_settings_t cs = mp_settings(v);
    cs.scheduler_callback = fnr_backup_scheduler_cb;
    cs.scheduler_params.degraded_srtt_cap = 1;
    fnr_conn_settings_t ss = cs;
    ss.max_path_id_limit = 128;
    start(ss);
    fnr_conn_t *c = handshake(cs);
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    ASSERT_EQ(0, fnr_conn_mark_path_standby(client_.engine(), &id, 0));
    auto server_got = [&] {
        size_t n = 0;
        for (const halyx::test::MpDgram &d : server_.dgrams_recv()) n += d.seen > 0 ? 1 : 0;
        return n;
    };
    const uint64_t client_max_before = c->local_max_path_id;
    std::set<uint64_t> used;
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uint64_t free_id = 0;
        ASSERT_TRUE(loop_.run_until([&] { return fnr_conn_find_available_path_id(c, &free_id) == 0; }, 5000))
            << "no free path ID after " << round << " closed paths (client max " << c->local_max_path_id
            << ", granted " << c->remote_max_path_id << ")";
        const uint64_t pid = new_path(c, 1);
        ASSERT_NE(UINT64_MAX, pid);
        EXPECT_TRUE(used.insert(pid).second) << "path ID " << pid << " opened twice";
        fnr_path_t *cp = fnr_conn_find_path_by_path_id(c, pid);
        fnr_path_t *sp = server_path(pid);
        ASSERT_NE(nullptr, sp);
        const uint32_t recv_before = sp->send_ctl->ctl_recv_count;
        const uint64_t link1_before = client_.links()[1].dgrams_out;
        const size_t got_before = server_got();
        const uint32_t rtt_before = cp->send_ctl->ctl_rtt_sample_count;
        // One datagram a packet; most of them on the new path (the standby path may take what
        // the new path's first window cannot).
        client_.send_datagrams(c, 20, 1000);
        EXPECT_TRUE(loop_.run_until([&] { return server_got() >= got_before + 20; }, 5000))
            << "the datagrams did not arrive";
        EXPECT_GE(sp->send_ctl->ctl_recv_count, recv_before + 10) << "path " << pid << " did not carry them";
        EXPECT_GE(client_.links()[1].dgrams_out, link1_before + 10);
        EXPECT_TRUE(loop_.run_until([&] { return cp->send_ctl->ctl_rtt_sample_count > rtt_before; }, 5000))
            << "path " << pid << " was never acknowledged (datagrams acked " << client_.dgram_acked << ", lost "
            << client_.dgram_lost << ")";
        ASSERT_EQ(0, fnr_conn_close_path(client_.engine(), &id, pid));
        ASSERT_TRUE(loop_.run_until([&] { return sp->state >= FNR_PATH_STATE_CLOSING; }, 5000));
    }
    EXPECT_EQ(static_cast<size_t>(kRounds), used.size());
    EXPECT_GE(c->local_max_path_id, client_max_before + kRounds) << "one new ID for every closed path";
    EXPECT_EQ(0u, client_.log_count("don't have available cid"));
    EXPECT_EQ(0u, c->conn_err);
    ASSERT_NE(nullptr, server_.conn());
    EXPECT_EQ(0u, server_.conn()->conn_err);
    EXPECT_EQ(0u, client_.conns_closed);
}

// Opened and closed one after another, paths take every path ID up to the lifetime cap (255);
// then the connection has none left and never will, and creating a path says so with its own
// code (-658), not the "none yet" of a transient shortage (-651): no PATHS_BLOCKED, no wait for
// readiness, since nothing will ever free an ID. The connection itself goes on.
TEST_P(PathApiLive, PathIdsUsedUpForGoodHaveTheirOwnResult)
{
    const uint32_t v = GetParam();
    fnr_conn_settings_t cs = mp_settings(v);
    fnr_conn_settings_t ss = cs;
    ss.max_path_id_limit = 128;
    start(ss, {}, FNR_LOG_WARN);
    fnr_conn_t *c = handshake(cs);
    ASSERT_NE(nullptr, c);
    fnr_cid_t id = cid(c);
    std::set<uint64_t> used;
    for (;;) {
        uint64_t free_id = 0;
        int r = 0;
        // A path ID is free, or creating a path gives something other than "none yet".
        ASSERT_TRUE(loop_.run_until(
            [&] {
                if (fnr_conn_find_available_path_id(c, &free_id) == 0) return true;
                uint64_t pid = 0;
                r = fnr_conn_create_path(client_.engine(), &id, &pid, FNR_APP_PATH_STATUS_AVAILABLE);
                return r != FNR_ENO_PATH_ID;
            },
            5000))
            << "no free path ID after " << used.size() << " paths (client max " << c->local_max_path_id
            << ", granted " << c->remote_max_path_id << ")";
        if (r != 0) {
            EXPECT_EQ(FNR_EPATH_ID_CAP, r) << fnr_result_str(r);
            break;
        }
        ASSERT_LT(used.size(), 300u) << "paths never ran out";
        const uint64_t pid = new_path(c, 1);
        ASSERT_NE(UINT64_MAX, pid) << "after " << used.size() << " paths";
        EXPECT_TRUE(used.insert(pid).second) << "path ID " << pid << " opened twice";
        fnr_path_t *sp = server_path(pid);
        ASSERT_NE(nullptr, sp);
        ASSERT_EQ(0, fnr_conn_close_path(client_.engine(), &id, pid));
        ASSERT_TRUE(loop_.run_until([&] { return sp->state >= FNR_PATH_STATE_CLOSING; }, 5000));
    }
    EXPECT_EQ(255u, used.size()) << "every ID from 1 to 255 had its path";
    EXPECT_EQ(255u, *used.rbegin());

    // Told again each time, and nothing is sent or awaited for it.
    // (A shortage would set the wait flag, and on version 62 send PATHS_BLOCKED now, as none
    // went out within a PTO.)
    c->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_MP_WAIT_MP_READY);
    c->last_paths_blocked_time = 0;
    uint64_t pid = 77;
    EXPECT_EQ(FNR_EPATH_ID_CAP, fnr_conn_create_path(client_.engine(), &id, &pid, FNR_APP_PATH_STATUS_AVAILABLE));
    EXPECT_EQ(77u, pid) << "no path ID on failure";
    EXPECT_EQ(0u, c->conn_flag & FNR_CONN_FLAG_MP_WAIT_MP_READY);
    EXPECT_EQ(0u, c->last_paths_blocked_time) << "PATHS_BLOCKED sent";
    EXPECT_GE(client_.log_count("|no path ID left, lifetime cap reached|"), 2u);

    // The initial path still carries the connection.
    const size_t got = server_.dgrams_recv().size();
    client_.send_datagrams(c, 5, 500);
    EXPECT_TRUE(loop_.run_until([&] { return server_.dgrams_recv().size() >= got + 5; }, 5000));
    EXPECT_EQ(0u, c->conn_err);
    ASSERT_NE(nullptr, server_.conn());
    EXPECT_EQ(0u, server_.conn()->conn_err);
    EXPECT_EQ(0u, client_.conns_closed);
}

// ---- the path ID in the 1-RTT nonce ------------------------------------------------------------------

// Stands in for the AEAD seal of the 1-RTT protection objects it watches and records the key and
// the nonce of every packet they seal. Objects it does not watch (or no longer watches, once a
// test stopped it) seal unrecorded.
struct SealRecorder {
    struct Seal {
        std::string key, nonce;
    };
    static inline std::vector<fnr_crypto_t *> watched;
    static inline std::vector<Seal> seals;
    static inline fnr_aead_crypt_pt orig = nullptr;

    static int seal(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *written, size_t cap, const uint8_t *nonce,
                    size_t nonce_len, const uint8_t *in, size_t in_len, const uint8_t *ad, size_t ad_len)
    {
        for (fnr_crypto_t *c : watched) {
            for (const fnr_crypto_key_t &k : c->tx_keys) {
                if (ctx != nullptr && k.aead_ctx == ctx) {
                    seals.push_back({std::string(reinterpret_cast<const char *>(k.key), k.key_len),
                                     std::string(reinterpret_cast<const char *>(nonce), nonce_len)});
                }
            }
        }
        return orig(ctx, out, written, cap, nonce, nonce_len, in, in_len, ad, ad_len);
    }
    static void watch(fnr_conn_t *conn)
    {
        fnr_crypto_t *c = conn != nullptr ? conn->pkt_crypto.crypto[FNR_ENC_LEV_1RTT] : nullptr;
        ASSERT_NE(nullptr, c) << "no 1-RTT keys yet";
        ASSERT_TRUE(orig == nullptr || orig == c->aead.seal || c->aead.seal == seal);
        if (c->aead.seal != seal) orig = c->aead.seal;
        c->aead.seal = seal;
        watched.push_back(c);
    }
    // stop: nothing more is recorded (the connections may be gone before the seal slot is).
    static void stop() { watched.clear(); }
    static size_t reused()
    {
        std::set<std::string> seen;
        size_t dup = 0;
        for (const Seal &s : seals) dup += !seen.insert(s.key + '/' + s.nonce).second;
        return dup;
    }
    SealRecorder() { seals.clear(); }
    ~SealRecorder() { stop(); }
};

// Packet number N sealed on path 0 and on a second path of a live connection: the nonces differ
// and differ by the path ID in the 4 bytes before the 8 of the packet number (both versions build
// the nonce alike: IV XOR path ID (32 bits), two zero bits, packet number (62 bits)).
TEST_P(PathApiLive, SamePacketNumberOnTwoPathsSealsUnderTwoNonces)
{
    const uint32_t v = GetParam();
    start(mp_settings(v));
    uint64_t pid = UINT64_MAX;
    fnr_conn_t *c = two_paths(mp_settings(v), &pid);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1u, c->pkt_crypto.multipath);
    SealRecorder rec;
    SealRecorder::watch(c);
    const uint64_t n = 0x1d2c;
    std::vector<std::string> nonces;
    for (uint64_t path : {uint64_t{0}, pid}) {
        uint8_t buf[96] = {};
        fnr_pkt_out_header_t po{};
        po.buf = buf;
        po.room = sizeof(buf);
        const int hdr = fnr_packet_gen_short_header(&po, c->dcid_set->user_cid.cid_buf, c->dcid_set->user_cid.cid_len, 3,
                                                    n, c->pkt_crypto.key_update.send_key_phase);
        ASSERT_GT(hdr, 0);
        po.payload[0] = 0x01;  // PING, then PADDING
        po.sz = static_cast<size_t>(hdr) + 24;
        uint8_t out[160];
        size_t len = 0;
        const size_t before = SealRecorder::seals.size();
        ASSERT_EQ(0, fnr_packet_encrypt_buf(&c->pkt_crypto, &po, n, path, out, sizeof(out), &len));
        ASSERT_EQ(before + 1, SealRecorder::seals.size());
        nonces.push_back(SealRecorder::seals.back().nonce);
    }
    SealRecorder::stop();
    ASSERT_EQ(2u, nonces.size());
    EXPECT_NE(nonces[0], nonces[1]) << "packet number " << n << " on paths 0 and " << pid << " share a nonce";
    ASSERT_EQ(12u, nonces[1].size());
    std::string want = nonces[0];  // path 0: the IV XOR the packet number
    for (int i = 0; i < 4; i++) want[i] ^= static_cast<char>(static_cast<uint32_t>(pid) >> (8 * (3 - i)));
    EXPECT_EQ(want, nonces[1]);
}

// A transfer over two paths (the redundant scheduler puts every packet on both, so the two
// packet-number spaces run side by side), with key updates on the way: no (key, nonce) pair is
// ever sealed twice, on either side.
TEST_P(PathApiLive, TwoPathTransferNeverReusesAKeyAndNonce)
{
    const uint32_t v = GetParam();
    fnr_conn_settings_t s = mp_settings(v);
    s.scheduler_callback = fnr_redundant_scheduler_cb;
    s.keyupdate_pkt_threshold = 100;
    start(s);
    fnr_conn_t *c = handshake(s);
    ASSERT_NE(nullptr, c);
    SealRecorder rec;
    SealRecorder::watch(c);
    SealRecorder::watch(server_.conn());
    const uint64_t pid = new_path(c, 1);
    ASSERT_NE(UINT64_MAX, pid);
    // 2 MiB, and more while the new path has numbered few packets: the copies on it wait for its
    // window to grow, which on a loaded machine can take most of a transfer (198 packets of 2 MiB
    // in one run).
    const auto new_path_sent = [&] {
        fnr_path_t *p = fnr_conn_find_path_by_path_id(c, pid);
        return p != nullptr ? p->pn_ctl->largest_sent[FNR_PNS_APP_DATA] : 0;
    };
    for (int round = 0; round < 4 && (round == 0 || new_path_sent() <= 300u); round++) {
        const uint64_t sid = client_.open_stream(c, 2 << 20);
        ASSERT_TRUE(loop_.run_until(
            [&] { return server_.streams().count(sid) != 0 && server_.streams()[sid].fin_recv; }, 15000))
            << "transfer not done";
        EXPECT_EQ(client_.streams()[sid].send_hex, server_.streams()[sid].recv_hex);
    }
    SealRecorder::stop();
    // Both sides numbered well past their first packets on both paths (the server sends fewer:
    // acknowledgements).
    for (fnr_conn_t *conn : {c, server_.conn()}) {
        for (uint64_t path : {uint64_t{0}, pid}) {
            fnr_path_t *p = fnr_conn_find_path_by_path_id(conn, path);
            ASSERT_NE(nullptr, p);
            EXPECT_GT(p->pn_ctl->largest_sent[FNR_PNS_APP_DATA], conn == c ? 300u : 10u) << "path " << path;
        }
    }
    EXPECT_GE(c->pkt_crypto.key_update.key_update_cnt, 1u);
    EXPECT_GT(SealRecorder::seals.size(), 1000u);
    EXPECT_EQ(0u, SealRecorder::reused()) << "(key, nonce) pairs sealed more than once";
    EXPECT_EQ(0u, c->conn_err);
}

INSTANTIATE_TEST_SUITE_P(Versions, PathApiLive, ::testing::Values(10u, 62u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) { return "v" + std::to_string(i.param); });

}  // namespace
