// Closing: errors (first one wins), the immediate close and its three CONNECTION_CLOSE packets,
// stateless-reset recognition, the one-time closing notice and destruction rules.
#include "quic/transport/conn_close.h"

#include <gtest/gtest.h>

#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/timer.h"
#include "tests/quic/transport/conn_lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

// Calls the closing functions on a client connection directly and checks the state, flags,
// counters, timers and log lines they leave. SetUp builds an engine and a connection for each
// test, and the tests write conn_state and conn_flag by hand instead of running a handshake, so
// each function meets the state it branches on. Events that reach the application are counted in
// rec_ of the base fixture. TearDown destroys conn_ before the engine, so a test that destroys the
// connection itself must put another in its place.
class ConnClose : public LifecycleFixture {
protected:
    void SetUp() override
    {
        LifecycleFixture::SetUp();
        engine_ = Client();
        ASSERT_NE(engine_, nullptr);
        conn_ = ClientConn(engine_.get());
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override
    {
        // While this flag is set, fnr_conn_destroy only marks the connection closed, so it must go
        // before the next call can free anything. The cast widens the constant before the
        // complement; complementing a 32-bit unsigned value would also clear the upper half of
        // conn_flag.
        conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_TICKING);
        fnr_conn_destroy(conn_);
        engine_.reset();
        LifecycleFixture::TearDown();
    }
    EnginePtr engine_;
    fnr_conn_t *conn_ = nullptr;
};

TEST_F(ConnClose, FirstErrorWins)
{
    // Each call returns the result that fits its own code, 0x0a giving FNR_EPROTO and 603 giving
    // FNR_ENOMEM, although only the first code is stored.
    EXPECT_EQ(fnr_conn_raise_error(conn_, 0x0a), FNR_EPROTO);
    EXPECT_EQ(fnr_conn_raise_error(conn_, 603), FNR_ENOMEM);
    EXPECT_EQ(conn_->conn_err, 0x0au);
    EXPECT_STREQ(conn_->conn_close_msg, "local error");
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_ERROR);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY);
    EXPECT_TRUE(Logged("|err:0xa|"));
    EXPECT_EQ(fnr_conn_raise_error(nullptr, 1), FNR_EPARAM);
}

TEST_F(ConnClose, ImmediateCloseWritesAtMostThreeConnectionCloses)
{
    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    // Five calls against a limit of three: the last two still return 0 but leave the count at 3.
    for (int i = 0; i < 5; i++) EXPECT_EQ(fnr_conn_immediate_close(conn_), 0);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSING);
    EXPECT_EQ(conn_->conn_close_count, 3u);
    EXPECT_TRUE(fnr_timer_is_set(conn_->conn_timer_manager, FNR_TIMER_CONN_DRAINING));
    EXPECT_TRUE(Logged("|state to closing|state:ESTABED|"));
    // From DRAINING on nothing happens.
    conn_->conn_state = FNR_CONN_STATE_DRAINING;
    // Cleared so that a send would show. Left at 3, the limit alone would keep the count unchanged
    // and the check would prove nothing.
    conn_->conn_close_count = 0;
    EXPECT_EQ(fnr_conn_immediate_close(conn_), 0);
    EXPECT_EQ(conn_->conn_close_count, 0u);
}

TEST_F(ConnClose, ServerWithoutInitialGoesStraightToClosed)
{
    // Only the type and state are changed on the client connection; that is enough to reach the
    // server branch. The type is put back at the end, so TearDown destroys the connection as the
    // client it was created as.
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->conn_state = FNR_CONN_STATE_S_INIT;
    EXPECT_EQ(fnr_conn_immediate_close(conn_), 0);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_EQ(conn_->conn_close_count, 0u);
    EXPECT_TRUE(Logged("server cannot send CONNECTION_CLOSE before initial pkt received"));
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
}

TEST_F(ConnClose, ApplicationCloseByScid)
{
    const fnr_cid_t unknown = cid_of(0x77);
    EXPECT_EQ(fnr_conn_close(engine_.get(), &unknown), FNR_ENOCONN);
    EXPECT_TRUE(Logged("|can not find connection|cid:7777777777777777"));

    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    // Emptied so that the request checked below can only come from this close.
    rec_.timer_requests.clear();
    EXPECT_EQ(fnr_conn_close(engine_.get(), &conn_->scid_set->user_cid), 0);
    EXPECT_STREQ(conn_->conn_close_msg, "local close");
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSING);   // empty send queue: no linger
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_TICKING);   // moved to the active queue
    ASSERT_FALSE(rec_.timer_requests.empty());
    EXPECT_EQ(rec_.timer_requests.back(), 1u);
    // A later close keeps the first text.
    conn_->conn_close_msg = "remote close";
    EXPECT_EQ(fnr_conn_close(engine_.get(), &conn_->scid_set->user_cid), 0);
    EXPECT_STREQ(conn_->conn_close_msg, "remote close");
    // TearDown clears the ticking flag by hand, which does not take the connection out of the
    // active queue, so it is removed here first.
    fnr_engine_remove_active_queue(engine_.get(), conn_);
}

TEST_F(ConnClose, StatelessResetRecognition)
{
    fnr_cid_set_t *d = conn_->dcid_set;
    fnr_cid_node_t *first = d->inner_set_head->cid_head;
    // No handshake has delivered a token, so it is written straight into the node of the ID in
    // use. Each ID gets its own fill byte, so a token matches one entry at most.
    memset(first->cid.sr_token, 0xa1, FNR_RESET_TOKEN_LEN);
    // A second peer ID that was retired.
    fnr_cid_t retired = cid_of(0xd2);
    retired.cid_seq_num = 1;
    memset(retired.sr_token, 0xb2, FNR_RESET_TOKEN_LEN);
    ASSERT_EQ(fnr_cid_set_insert_cid(d, &retired, FNR_CID_RETIRED, 8, 0), 0);
    // And one the peer issued that was never used.
    fnr_cid_t unused = cid_of(0xd3);
    unused.cid_seq_num = 2;
    memset(unused.sr_token, 0xc3, FNR_RESET_TOKEN_LEN);
    ASSERT_EQ(fnr_cid_set_insert_cid(d, &unused, FNR_CID_UNUSED, 8, 0), 0);
    uint8_t of_unused[FNR_RESET_TOKEN_LEN];
    memset(of_unused, 0xc3, sizeof(of_unused));

    uint8_t same[FNR_RESET_TOKEN_LEN], other[FNR_RESET_TOKEN_LEN], of_retired[FNR_RESET_TOKEN_LEN];
    memset(same, 0xa1, sizeof(same));
    memcpy(other, same, sizeof(other));
    other[15] ^= 1;   // differs only in the last byte
    memset(of_retired, 0xb2, sizeof(of_retired));

    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    // A result of 1 means that the token belongs to none of the peer's IDs; 0 means that it was
    // taken as a reset, whether or not it closes anything.
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, other), 1);
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, of_retired), 0);   // consumed, no close
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, of_unused), 0);    // likewise
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_ESTABED);
    EXPECT_EQ(conn_->conn_err, 0u);

    // Only the token of the ID in use ends the connection. It goes to DRAINING and not to CLOSING,
    // because a peer that sent a stateless reset has lost its state and a CONNECTION_CLOSE would
    // be of no use to it.
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, same), 0);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_DRAINING);
    EXPECT_EQ(conn_->conn_err, (uint64_t)FNR_CONN_ERR_STATELESS_RESET);
    // Pins the number as well as the name, so renumbering the constant fails here.
    EXPECT_EQ(conn_->conn_err, 641u);
    EXPECT_STREQ(conn_->conn_close_msg, "stateless reset");
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY);
    EXPECT_TRUE(fnr_timer_is_set(conn_->conn_timer_manager, FNR_TIMER_CONN_DRAINING));
    EXPECT_EQ(conn_->conn_close_count, 0u);   // nothing is sent
    EXPECT_TRUE(Logged("|====>|receive stateless reset|"));

    // Draining already: ignored, even for an unknown token.
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, other), 0);
    EXPECT_EQ(fnr_conn_handle_stateless_reset(nullptr, same), FNR_EPARAM);
    // The connection is draining by now, yet a null token still gives FNR_EPARAM: arguments are
    // checked before the state.
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, nullptr), FNR_EPARAM);
}

TEST_F(ConnClose, ResetOfAPathBeingClosedIsConsumed)
{
    memset(conn_->dcid_set->inner_set_head->cid_head->cid.sr_token, 0xc3, FNR_RESET_TOKEN_LEN);
    // The ID stays in use and its token matches; only the path state differs from the case that
    // ends in DRAINING above.
    fnr_cid_set_set_path_state(conn_->dcid_set, 0, FNR_CID_SET_PATH_CLOSING);
    uint8_t token[FNR_RESET_TOKEN_LEN];
    memset(token, 0xc3, sizeof(token));
    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    EXPECT_EQ(fnr_conn_handle_stateless_reset(conn_, token), 0);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_ESTABED);
}

// Two flags work together: FNR_CONN_FLAG_CLOSING_NOTIFY marks a notice as due, and
// FNR_CONN_FLAG_CLOSING_NOTIFIED records that it was given. Once the second is set, a further
// request leads to no second call and leaves nothing pending.
TEST_F(ConnClose, ClosingNoticeIsGivenOnce)
{
    (void)fnr_conn_raise_error(conn_, 0x0a);
    fnr_conn_set_closing_notify(conn_);   // a second reason in the same step
    fnr_conn_notify_closing(conn_);
    fnr_conn_set_closing_notify(conn_);   // and one in a later step
    fnr_conn_notify_closing(conn_);
    EXPECT_EQ(rec_.closing_notices, 1);
    EXPECT_EQ(rec_.closing_err, 0x0au);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFIED);

    // Without the callback nothing changes.
    conn_->transport_cbs.conn_closing_notify = nullptr;
    // Forgets the notice already given, so that the request below counts as a new one. With no
    // callback to run, it then stays pending.
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CLOSING_NOTIFIED);
    fnr_conn_set_closing_notify(conn_);
    fnr_conn_notify_closing(conn_);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY);
}

TEST_F(ConnClose, DestroyWhileTickingOnlyMarksClosed)
{
    // Set by hand, as if the engine were in the middle of processing this connection. Reading
    // conn_ after the destroy call is valid only because the flag keeps the record alive.
    conn_->conn_flag |= FNR_CONN_FLAG_TICKING;
    fnr_conn_destroy(conn_);
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSED);
    EXPECT_TRUE(Logged("|in FNR_CONN_FLAG_TICKING|"));
    EXPECT_TRUE(InScidTable(engine_.get(), conn_->scid_set->user_cid));
    // TearDown clears the flag and destroys it for real.
}

TEST_F(ConnClose, DestroyLeavesTheQueuesAndTellsTheApplicationOnce)
{
    ASSERT_EQ(fnr_engine_add_wakeup_queue(engine_.get(), conn_), 0);
    // The IDs are the client's, swapped: its SCID becomes the server's DCID and its DCID the
    // server's SCID. The two connections can then share one engine under different SCIDs.
    fnr_conn_t *server = fnr_conn_create(engine_.get(), &conn_->scid_set->user_cid, &conn_->dcid_set->user_cid,
                                         fnr_conn_default_settings(), nullptr, FNR_CONN_TYPE_SERVER);
    ASSERT_NE(server, nullptr);
    // Marks the server connection as accepted without a real accept, which makes its destruction
    // report through the refuse callback.
    server->conn_flag |= FNR_CONN_FLAG_SERVER_ACCEPT;
    fnr_conn_destroy(server);
    EXPECT_EQ(rec_.refuses, 1);
    EXPECT_TRUE(Logged("|conn close notified by refuse|"));

    // Copied out, because the connection that holds it is gone by the time of the lookup.
    const fnr_cid_t scid = conn_->scid_set->user_cid;
    fnr_conn_destroy(conn_);
    conn_ = nullptr;
    EXPECT_FALSE(InScidTable(engine_.get(), scid));
    EXPECT_TRUE(Logged("|close_msg:|"));
    // The engine no longer holds it: destroying the engine must not touch it again.
    conn_ = ClientConn(engine_.get());   // for TearDown
    ASSERT_NE(conn_, nullptr);
}

} // namespace
} // namespace lifecycle_test
