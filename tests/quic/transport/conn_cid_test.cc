#include "quic/transport/conn_cid.h"

#include <gtest/gtest.h>

#include "tests/quic/transport/conn_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/random.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"
#include "tests/fuzz/engine_harness.h"

namespace {

struct Notice {
    fnr_conn_t *conn;
    fnr_cid_t old_scid;
    fnr_cid_t new_scid;
    void *user_data;
};
std::vector<Notice> g_notices;

void record_notice(fnr_conn_t *conn, const fnr_cid_t *old_scid, const fnr_cid_t *new_scid, void *ud)
{
    g_notices.push_back({conn, *old_scid, *new_scid, ud});
}

// A client connection after its handshake with real CID sets (the first SCID and DCID in use on
// path 0), a send queue, a timer manager and the engine tables the frame writers register in.
class ConnCidTest : public ConnFixture {
protected:
    void SetUp() override
    {
        g_notices.clear();
        SetUpConn();
        if (HasFatalFailure()) {
            return;
        }
        conn_->user_data = &user_data_;
        fnr_list_init(&conn_->conn_paths_list);
        fnr_cid_set_set_path_state(&scids_, 0, FNR_CID_SET_PATH_USED);
        fnr_cid_set_set_path_state(&dcids_, 0, FNR_CID_SET_PATH_USED);

        fnr_trans_settings_init_default(&remote_);
        conn_->remote_settings = &remote_;

        fnr_timer_manager_init(&timers_, &log_, conn_, nullptr);
        conn_->conn_timer_manager = &timers_;

    }

    void TearDown() override
    {
        free(send_ctl_);
        free(path_);
        TearDownConn();
    }

    // An active path whose PTO is srtt + max(4 x rttvar, 2 ms) + the default 25 ms max_ack_delay.
    void add_active_path(uint64_t srtt, uint64_t rttvar)
    {
        send_ctl_ = static_cast<fnr_send_ctl_t *>(calloc(1, sizeof(fnr_send_ctl_t)));
        send_ctl_->ctl_srtt = srtt;
        send_ctl_->ctl_rttvar = rttvar;
        path_ = static_cast<fnr_path_t *>(calloc(1, sizeof(fnr_path_t)));
        path_->state = FNR_PATH_STATE_ACTIVE;
        path_->send_ctl = send_ctl_;
        path_->conn = conn_;
        fnr_list_add_tail(&path_->link, &conn_->conn_paths_list);
    }

    // Number of (MP_)NEW_CONNECTION_ID frames queued, counted by the IDs they registered.
    int64_t unused(uint64_t path_id) { return fnr_cid_set_get_unused_cnt(&scids_, path_id); }

    fnr_trans_settings_t remote_{};
    fnr_timer_manager_t timers_;
    fnr_send_ctl_t *send_ctl_ = nullptr;
    fnr_path_t *path_ = nullptr;
    int user_data_ = 0;
};

// ---- issuing -------------------------------------------------------------------------------------

TEST_F(ConnCidTest, IssuingWaitsForConfirmationAndKeepsTwoUnusedWithinThePeerLimit)
{
    struct Case {
        uint64_t peer_limit;
        bool peer_params_known;
        int64_t issued;
    };
    // The first SCID is in use, so a limit of 2 leaves room for one; 8 stops at two UNUSED.
    const Case cases[] = {{2, true, 1}, {2, false, 1}, {3, true, 2}, {8, true, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer_limit);
        TearDown();
        SetUp();
        remote_.active_connection_id_limit = c.peer_limit;
        if (!c.peer_params_known) {
            conn_->remote_settings = nullptr;
        }
        ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
        EXPECT_EQ(unused(0), 0);
        EXPECT_TRUE(fnr_send_queue_is_empty(q_));

        conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
        ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
        EXPECT_EQ(unused(0), c.issued);
        EXPECT_FALSE(fnr_send_queue_is_empty(q_));
        // a second step adds nothing
        ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
        EXPECT_EQ(unused(0), c.issued);
    }
}

TEST_F(ConnCidTest, UsingAnIssuedIdIsReplacedUpToThePeerLimit)
{
    remote_.active_connection_id_limit = 4;
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
    ASSERT_EQ(unused(0), 2);
    fnr_cid_t got;
    ASSERT_EQ(fnr_cid_set_get_unused_cid(&scids_, &got, 0), 0);
    ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
    EXPECT_EQ(unused(0), 2);  // 2 USED + 2 UNUSED = the limit of 4
    ASSERT_EQ(fnr_cid_set_get_unused_cid(&scids_, &got, 0), 0);
    ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
    EXPECT_EQ(unused(0), 1);  // 3 USED: room for one only
    EXPECT_EQ(fnr_cid_set_get_largest_seq(&scids_, 0), 3);
}

TEST_F(ConnCidTest, IssuingFailureIsReturnedAndLogged)
{
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    cfg_.cid_len = 0;  // no CID can be generated
    EXPECT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), FNR_ECID_GEN);
    EXPECT_TRUE(logged("|fnr_write_new_conn_id_frame_to_packet error|"));
    EXPECT_EQ(unused(0), 0);
}

TEST_F(ConnCidTest, MultipathTopsUpPathsUpToTheUsableMaxPathId)
{
    remote_.active_connection_id_limit = 8;
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    // without multipath no sets are added
    ASSERT_EQ(fnr_conn_add_path_cid_sets(conn_, 1, 3), 0);
    EXPECT_EQ(fnr_cid_set_get_inner_set(&scids_, 1), nullptr);

    conn_->enable_multipath = 1;
    conn_->curr_max_path_id = 2;
    ASSERT_EQ(fnr_conn_add_path_cid_sets(conn_, 1, 3), 0);
    for (uint64_t id = 1; id <= 3; id++) {
        EXPECT_NE(fnr_cid_set_get_inner_set(&scids_, id), nullptr);
        EXPECT_NE(fnr_cid_set_get_inner_set(&dcids_, id), nullptr);
    }
    ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
    EXPECT_EQ(unused(0), 2);
    EXPECT_EQ(unused(1), 2);
    EXPECT_EQ(unused(2), 2);
    EXPECT_EQ(unused(3), 0);  // above the usable max path ID
}

// ---- retiring and replacing own IDs -----------------------------------------------------------

TEST_F(ConnCidTest, RetiringSetsRetireTimeFromLargestPtoAndArmsTheTimerOnce)
{
    add_active_path(100000, 10000);  // PTO 100000 + 40000 + 25000
    fnr_cid_t a = make_cid(0xa1, 1);
    fnr_cid_t b = make_cid(0xb1, 2);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &a, FNR_CID_USED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &b, FNR_CID_USED, 8, 0), 0);
    fnr_cid_node_t *na = fnr_cid_set_search_seq_in_path(&scids_, 1, 0);
    fnr_cid_node_t *nb = fnr_cid_set_search_seq_in_path(&scids_, 2, 0);

    ASSERT_EQ(fnr_conn_set_cid_retired_ts(conn_, na), 0);
    EXPECT_EQ(na->state, FNR_CID_RETIRED);
    EXPECT_EQ(na->retired_ts, g_now + 3 * 165000);
    EXPECT_TRUE(fnr_timer_is_set(&timers_, FNR_TIMER_RETIRE_CID));
    EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_RETIRE_CID), g_now + 3 * 165000);
    EXPECT_TRUE(logged("|retired|cid:a1a1a1a1a1a1a1a1|seq:1|len:8|"));

    // a later retirement keeps the armed time
    g_now += 1000;
    ASSERT_EQ(fnr_conn_set_cid_retired_ts(conn_, nb), 0);
    EXPECT_EQ(nb->retired_ts, g_now + 3 * 165000);
    EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_RETIRE_CID), g_now - 1000 + 3 * 165000);
    EXPECT_EQ(fnr_cid_set_get_retired_cnt(&scids_, 0), 2);

    // a removed ID does not come back
    ASSERT_EQ(fnr_cid_switch_to_next_state(&scids_, na, FNR_CID_REMOVED, 0), 0);
    EXPECT_EQ(fnr_conn_set_cid_retired_ts(conn_, na), FNR_ECID_STATE);
    EXPECT_TRUE(logged("|set cid retired error|"));
    EXPECT_EQ(na->state, FNR_CID_REMOVED);
}

TEST_F(ConnCidTest, RetiringWithoutPathsUsesNow)
{
    fnr_cid_node_t *n = fnr_cid_set_search_seq_in_path(&scids_, 0, 0);
    ASSERT_EQ(fnr_conn_set_cid_retired_ts(conn_, n), 0);
    EXPECT_EQ(n->retired_ts, g_now);
    EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_RETIRE_CID), g_now);
}

TEST_F(ConnCidTest, UpdateUserScidSwitchesToNextUsedIdAndNotifies)
{
    conn_->transport_cbs.scid_update_notify = record_notice;
    fnr_cid_t s0 = scids_.user_cid;
    fnr_cid_t s1 = make_cid(0x11, 1);
    fnr_cid_t s2 = make_cid(0x22, 2);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &s1, FNR_CID_UNUSED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &s2, FNR_CID_USED, 8, 0), 0);

    // the peer retires the current SCID: the next USED one (not the UNUSED one) takes over
    fnr_cid_node_t *n0 = fnr_cid_set_search_seq_in_path(&scids_, 0, 0);
    ASSERT_EQ(fnr_conn_set_cid_retired_ts(conn_, n0), 0);
    conn_->dgram_mss = 7777;
    ASSERT_EQ(fnr_conn_update_user_scid(conn_), 0);
    EXPECT_EQ(fnr_cid_cmp(&scids_.user_cid, &s2), 0);
    EXPECT_EQ(scids_.user_cid.cid_seq_num, 2u);
    EXPECT_STREQ(scids_.user_cid_str, "2222222222222222");
    EXPECT_NE(conn_->dgram_mss, 7777);  // the datagram size limit was recomputed
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].conn, conn_);
    EXPECT_EQ(fnr_cid_cmp(&g_notices[0].old_scid, &s0), 0);
    EXPECT_EQ(fnr_cid_cmp(&g_notices[0].new_scid, &s2), 0);
    EXPECT_EQ(g_notices[0].user_data, &user_data_);

    // no other USED ID: -634, nothing changes, no notice
    conn_->dgram_mss = 7777;
    EXPECT_EQ(fnr_conn_update_user_scid(conn_), FNR_ENO_UNUSED_CID);
    EXPECT_EQ(fnr_cid_cmp(&scids_.user_cid, &s2), 0);
    EXPECT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(conn_->dgram_mss, 7777);

    // without the callback the switch still happens
    conn_->transport_cbs.scid_update_notify = nullptr;
    fnr_cid_t got;
    ASSERT_EQ(fnr_cid_set_get_unused_cid(&scids_, &got, 0), 0);  // s1 becomes USED
    ASSERT_EQ(fnr_conn_update_user_scid(conn_), 0);
    EXPECT_EQ(fnr_cid_cmp(&scids_.user_cid, &s1), 0);
    EXPECT_EQ(g_notices.size(), 1u);
}

// ---- path IDs ------------------------------------------------------------------------------------

TEST_F(ConnCidTest, AvailablePathIdNeedsMultipathAPeerIdAndAnAcknowledgedOwnId)
{
    conn_->enable_multipath = 1;
    ASSERT_EQ(fnr_conn_add_path_cid_sets(conn_, 1, 2), 0);
    fnr_cid_t own = make_cid(0x01, 0);
    fnr_cid_t peer = make_cid(0x02, 0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &own, FNR_CID_UNUSED, 8, 1), 0);
    uint64_t id = 99;
    EXPECT_EQ(fnr_conn_find_available_path_id(conn_, &id), FNR_ENO_PATH_ID);  // peer gave none
    ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &peer, FNR_CID_UNUSED, 8, 1), 0);
    EXPECT_EQ(fnr_conn_find_available_path_id(conn_, &id), FNR_ENO_PATH_ID);  // not acknowledged
    fnr_cid_set_mark_acked(&scids_, 1, 0);
    ASSERT_EQ(fnr_conn_find_available_path_id(conn_, &id), 0);
    EXPECT_EQ(id, 1u);

    conn_->conn_settings.multipath_version = 0;  // below version 10
    EXPECT_EQ(fnr_conn_find_available_path_id(conn_, &id), FNR_ENO_PATH_ID);
    conn_->conn_settings.multipath_version = FNR_MULTIPATH_10;
    conn_->enable_multipath = 0;
    EXPECT_EQ(fnr_conn_find_available_path_id(conn_, &id), FNR_ENO_PATH_ID);
}

}  // namespace

namespace {

// ---- rotation ------------------------------------------------------------------------------------

// A peer that rotates through our IDs 10,000 times (it starts using the newest one and retires the
// one it used): every retired ID is freed with its table entry once its retire time passes, so the
// set a short-header lookup walks stays at a handful of nodes and the engine's table holds only
// live IDs. Before, every rotation left a node (and a table entry) behind for good.
TEST_F(ConnCidTest, TenThousandRotationsKeepTheSetAndTheTableFlat)
{
    remote_.active_connection_id_limit = 2;
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
    uint64_t max_nodes = 0;
    std::vector<fnr_cid_t> gone;
    for (int i = 0; i < 10000; i++) {
        fnr_cid_node_t *fresh = nullptr;
        for (fnr_cid_node_t *n = scids_.inner_set_head->cid_head; n != nullptr; n = n->next) {
            if (n->state == FNR_CID_UNUSED) fresh = n;
        }
        ASSERT_NE(fresh, nullptr) << "rotation " << i;
        fnr_cid_t used = fresh->cid;
        ASSERT_EQ(fnr_conn_check_dcid(conn_, &used), 0);
        fnr_cid_t old = scids_.user_cid;
        fnr_cid_node_t *old_node = fnr_cid_set_search_cid(&scids_, &old);
        ASSERT_NE(old_node, nullptr);
        ASSERT_EQ(fnr_conn_set_cid_retired_ts(conn_, old_node), 0);   // no path: retire time is now
        ASSERT_EQ(fnr_conn_update_user_scid(conn_), 0);
        gone.push_back(old);
        if (i % 4 == 3) {   // the retire timer runs now and then: a few retired IDs wait for it
            g_now += 1000;
            fnr_timer_retire_cid_timeout(FNR_TIMER_RETIRE_CID, g_now, conn_);
            for (const fnr_cid_t &c : gone) {
                ASSERT_EQ(fnr_find_conns_hash(engine_->conns_hash, c.cid_buf, c.cid_len), nullptr) << "rotation " << i;
            }
            gone.clear();
        }
        ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
        fnr_send_queue_drop_packets(q_);
        max_nodes = std::max(max_nodes, fnr_cid_set_count_nodes(&scids_));
    }
    // In use, one ready, and the few retired ones waiting for the timer.
    EXPECT_LE(max_nodes, 6u);
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash, scids_.user_cid.cid_buf, scids_.user_cid.cid_len), conn_);
}

// However fast the peer retires, no more than FNR_CID_ISSUE_MAX retired IDs wait for removal:
// issuing stops until the retire timer frees some.
TEST_F(ConnCidTest, IssuingPausesWhileManyRetiredIdsWait)
{
    remote_.active_connection_id_limit = 1000;
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
        fnr_send_queue_drop_packets(q_);
        for (fnr_cid_node_t *n = scids_.inner_set_head->cid_head; n != nullptr; n = n->next) {
            if (n->state == FNR_CID_UNUSED && fnr_cid_cmp(&n->cid, &scids_.user_cid) != 0) {
                ASSERT_EQ(fnr_conn_set_cid_retired_ts(conn_, n), 0);
            }
        }
    }
    EXPECT_LE(fnr_cid_set_count_nodes(&scids_), 1u + FNR_CID_ISSUE_MAX + 2);
    g_now += 1000;
    fnr_timer_retire_cid_timeout(FNR_TIMER_RETIRE_CID, g_now, conn_);
    EXPECT_EQ(fnr_cid_set_count_nodes(&scids_), 1u);
    ASSERT_EQ(fnr_conn_try_add_new_conn_id(conn_, 0), 0);
    EXPECT_EQ(unused(0), 2);
}

}  // namespace
// ---- reset tokens stay out of the logs ------------------------------------------------------------

namespace token_logs {

using namespace fuzz_harness;

// Every reset token a connection knows: of the IDs it issued and of the peer's IDs it holds
// (the server's transport parameter among them), in both hex cases.
void add_tokens(fnr_conn_t *c, std::vector<std::string> *out)
{
    for (fnr_cid_set_t *set : {c->scid_set, c->dcid_set}) {
        for (fnr_cid_inner_set_t *in = set != nullptr ? set->inner_set_head : nullptr; in != nullptr; in = in->next) {
            for (fnr_cid_node_t *n = in->cid_head; n != nullptr; n = n->next) {
                static const uint8_t zero[FNR_RESET_TOKEN_LEN] = {};
                if (memcmp(n->cid.sr_token, zero, sizeof(zero)) == 0) continue;
                std::string lower, upper;
                for (uint8_t b : n->cid.sr_token) {
                    char h[3];
                    snprintf(h, sizeof(h), "%02x", b);
                    lower += h;
                    snprintf(h, sizeof(h), "%02X", b);
                    upper += h;
                }
                out->push_back(lower);
                out->push_back(upper);
            }
        }
    }
}

// A whole connection at debug level, handshake, connection IDs of both sides, and a stateless
// reset the client takes at the end: no log line of either engine carries a live token (whoever
// reads it could end the connection with a forged reset).
TEST(ResetTokenLogs, NoDebugLineCarriesALiveToken)
{
    for (const uint32_t mp : {0u, 10u, 62u}) {
        SCOPED_TRACE("multipath version " + std::to_string(mp));
        std::vector<std::string> lines;
        g_log_lines = &lines;
        Pair p;
        ASSERT_TRUE(build_pair(p, [mp](fnr_engine_config_t &cfg, fnr_conn_settings_t &s) {
            cfg.log_level = FNR_LOG_DEBUG;
            s.enable_multipath = mp != 0;
            s.multipath_version = mp;
        }));
        fnr_conn_t *client = p.client_conn;
        fnr_conn_t *server = p.server.conn;
        ASSERT_NE(server, nullptr);
        for (int i = 0; i < 8; ++i) {
            shuttle(p);
            advance(10000);
        }
        ASSERT_EQ(client->enable_multipath, mp != 0 ? 1u : 0u);
        std::vector<std::string> all;
        add_tokens(client, &all);
        add_tokens(server, &all);
        const std::set<std::string> tokens(all.begin(), all.end());
        ASSERT_GE(tokens.size(), 8u) << "both sides issued and learnt IDs";

        // The server's reset for the client's current ID: its token ends the datagram.
        const fnr_cid_t &dcid = client->dcid_set->user_cid;
        std::vector<uint8_t> reset(48, 0x3c);
        reset[0] = 0x5a;
        memcpy(reset.data() + reset.size() - FNR_RESET_TOKEN_LEN, dcid.sr_token, FNR_RESET_TOKEN_LEN);
        (void)fnr_engine_packet_process(p.client.engine, reset.data(), reset.size(),
                                        reinterpret_cast<const sockaddr *>(&kClientAddr), sizeof(kClientAddr),
                                        reinterpret_cast<const sockaddr *>(&kServerAddr), sizeof(kServerAddr),
                                        clock_now(), &p.client);
        EXPECT_EQ(client->conn_state, FNR_CONN_STATE_DRAINING) << "the reset was taken";
        fnr_engine_main_logic(p.client.engine);
        destroy_pair(p);
        g_log_lines = nullptr;

        EXPECT_GT(lines.size(), 200u);
        size_t leaks = 0;
        for (const std::string &l : lines) {
            for (const std::string &t : tokens) {
                if (l.find(t) != std::string::npos && leaks++ < 10) {
                    ADD_FAILURE() << "token " << t << " in: " << l;
                }
            }
        }
        EXPECT_EQ(leaks, 0u);
    }
    fnr_clock_set(nullptr);
}

}  // namespace token_logs
