// Multipath frame handlers and their dispatch, on a bare multipath connection (version 62 unless a
// case says otherwise) with path 0 and CID sets for path 0.
#include "quic/transport/frame_process.h"

#include <cstring>
#include <memory>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/frame_mp.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/conn_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fixture for handler tests. A test builds one frame with the generator helpers below, passes it
// to run(), and then reads what the frame loop changed in conn_, the paths, the CID sets, the hash
// tables and the captured log. Connection state carries over from one run() to the next within a
// test, so a test that expects several errors clears conn_err itself.
class MpFrameTest : public ConnFixture {
protected:
    // The limits differ so that a test can tell which one decided: the peer's initial maximum is
    // 2, both current maxima are 4, and the configured local maximum is 8. Path ID 5 is therefore
    // the first one above the local limit.
    void SetUp() override
    {
        SetUpConn();
        conn_->enable_multipath = 1;
        conn_->local_settings = &local_;
        conn_->remote_settings = &remote_;
        local_.active_connection_id_limit = 4;
        remote_.active_connection_id_limit = 4;
        remote_.ack_delay_exponent = 3;
        remote_.init_max_path_id = 2;
        conn_->conn_settings.init_max_path_id = 8;
        conn_->local_max_path_id = 4;
        conn_->remote_max_path_id = 4;
        // Starts at 0 so that a test can see the handlers raise it when they create CID sets for
        // further path IDs.
        conn_->curr_max_path_id = 0;
        // The list head must be initialised before add_path() links anything to it.
        fnr_list_init(&conn_->conn_paths_list);
        uint8_t hkey[FNR_CONNS_HASH_KEY_LEN] = {9};
        // The connection ID tests look up both tables: one finds the connection by a peer CID, the
        // other by that CID's stateless reset token.
        engine_->conns_hash_dcid = fnr_engine_conns_hash_create(&cfg_, hkey, sizeof(hkey), &log_);
        engine_->conns_hash_sr_token = fnr_engine_conns_hash_create(&cfg_, hkey, sizeof(hkey), &log_);
    }
    // This fixture created the two tables, so it destroys them itself, while engine_ is still
    // there to reach them through.
    void TearDown() override
    {
        fnr_engine_conns_hash_destroy(engine_->conns_hash_dcid);
        fnr_engine_conns_hash_destroy(engine_->conns_hash_sr_token);
        TearDownConn();
    }

    // Changes the connection's version only. The frame builders take their own version argument,
    // so a test can send a frame of one version to a connection of the other.
    void set_version(uint32_t v) { conn_->conn_settings.multipath_version = v; }

    // Runs the frame loop over one 1-RTT packet holding `frame`.
    int run(const bytes &frame, uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER)
    {
        // The bytes are kept in a member because pi_ points into them, and a test may still
        // compare pi_.pos with pi_.last after the call.
        buf_ = frame;
        // pi_ is reused by each run, so the reset comes first and the fields of this packet are
        // filled in after it.
        fnr_packet_in_reset(&pi_);
        pi_.pkt_type = pkt_type;
        pi_.pns = FNR_PNS_APP_DATA;
        pi_.path_id = 0;
        // The packet counts as sent to the connection's own first CID. The handler for retired
        // CIDs compares against this, see MpRetireConnIdCases.
        pi_.dcid = scids_.user_cid;
        pi_.pos = buf_.data();
        pi_.last = buf_.data() + buf_.size();
        return fnr_process_frames(conn_, &pi_);
    }

    // A fake path linked into the connection (no send control).
    fnr_path_t *add_path(uint64_t id, fnr_path_state_t state)
    {
        // The braces zero the whole struct, so status_seq_recv and status_flags start at 0. The
        // vector holds pointers, so its growth never moves a path and the list links inside the
        // paths stay valid.
        paths_.emplace_back(new fnr_path_t{});
        fnr_path_t *p = paths_.back().get();
        p->path_id = id;
        p->state = state;
        p->conn = conn_;
        p->app_status = FNR_APP_PATH_STATUS_AVAILABLE;
        p->peer_status = FNR_APP_PATH_STATUS_AVAILABLE;
        // The list does not own the path; paths_ does, and it is destroyed with the fixture, after
        // TearDown(). active_path_count is not touched here, so a test that depends on it sets it
        // by hand.
        fnr_list_add_tail(&p->link, &conn_->conn_paths_list);
        return p;
    }

    // conn_ holds pointers to both settings structs, so a test can change a limit here and the
    // next frame sees it.
    fnr_trans_settings_t local_{};
    fnr_trans_settings_t remote_{};
    bytes buf_;
    fnr_packet_in_t pi_{};
    std::vector<std::unique_ptr<fnr_path_t>> paths_;
};

// Keeps the first n bytes of b (the caller writes b first, then calls this).
bytes frame_of(int n, const bytes &b)
{
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value. If a
    // generator fails with a negative n, the check is recorded and an empty frame is returned,
    // without an iterator before the start of b.
    EXPECT_GT(n, 0);
    return bytes(b.begin(), b.begin() + (n > 0 ? n : 0));
}

bytes max_path_id(uint32_t v, uint64_t value)
{
    // The type and the value are QUIC variable-length integers of at most 8 bytes each, so 16
    // bytes would do.
    bytes b(32);
    int n = fnr_gen_max_path_id_frame(b.data(), b.data() + b.size(), v, value);
    return frame_of(n, b);
}

bytes path_abandon(uint32_t v, uint64_t path_id)
{
    bytes b(32);
    int n = fnr_gen_path_abandon_frame(b.data(), b.data() + b.size(), v, path_id, 0);
    return frame_of(n, b);
}

bytes path_status(uint32_t v, uint64_t path_id, uint64_t seq, uint32_t status)
{
    bytes b(32);
    int n = fnr_gen_path_status_frame(b.data(), b.data() + b.size(), v, path_id, seq, status);
    return frame_of(n, b);
}

bytes mp_retire(uint32_t v, uint64_t path_id, uint64_t seq)
{
    bytes b(32);
    // The generator takes the sequence number before the path ID, the reverse of this helper. Both
    // are uint64_t, so the compiler would not notice a swap.
    int n = fnr_gen_mp_retire_conn_id_frame(b.data(), b.data() + b.size(), v, seq, path_id);
    return frame_of(n, b);
}

bytes mp_new_cid(uint32_t v, uint64_t path_id, uint64_t seq, uint64_t rpt, uint8_t fill)
{
    // The CID depends on fill and seq alone, and the token is fill repeated. A test can thus
    // rebuild both for a table lookup, and two calls with equal arguments give the same frame,
    // which serves as a repeat.
    fnr_cid_t cid = make_cid(fill, seq);
    memset(cid.sr_token, fill, sizeof(cid.sr_token));
    bytes b(64);
    int n = fnr_gen_mp_new_conn_id_frame(b.data(), b.data() + b.size(), v, &cid, rpt, nullptr, path_id);
    return frame_of(n, b);
}

// ---- dispatch ----------------------------------------------------------------------------------

TEST_F(MpFrameTest, CodeOfTheOtherVersionFindsNoRow)
{
    set_version(FNR_MULTIPATH_10);
    // A code that belongs to the other version is refused with its own result, but no connection
    // error is set. The second half checks the same in the other direction.
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 1)), FNR_EMP_VERSION);
    EXPECT_TRUE(logged("|mp_version error|"));
    EXPECT_EQ(conn_->conn_err, 0u);

    set_version(FNR_MULTIPATH_62);
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_10, 1)), FNR_EMP_VERSION);
    EXPECT_EQ(conn_->conn_err, 0u);
}

TEST_F(MpFrameTest, MultipathFramesNeedMultipathOn)
{
    conn_->enable_multipath = 0;
    // The value 6 would raise the maximum from 4 to 6 if multipath were on, so the unchanged 4
    // shows that the handler did not act.
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 6)), FNR_EMP_VERSION);
    EXPECT_EQ(conn_->remote_max_path_id, 4u);
}

TEST_F(MpFrameTest, TableRowsMatchTheirVersion)
{
    for (const auto &row : fnr_mp_frame_table) {
        // The version derived from a frame code and the version stored in its row are two separate
        // statements of one fact. A new row must agree with both, and the hex code in the message
        // names the row that does not.
        EXPECT_EQ(fnr_frame_code_mp_version(row.frame_type), row.mp_version) << std::hex << row.frame_type;
        EXPECT_NE(row.handler, nullptr);
    }
}

TEST_F(MpFrameTest, MultipathFrameOutsideOneRttIsAViolation)
{
    for (uint32_t type : {FNR_PTYPE_INIT, FNR_PTYPE_0RTT, FNR_PTYPE_HSK}) {
        // The error and the flag left by the previous packet type are cleared, so each type has to
        // raise the error by itself.
        conn_->conn_err = 0;
        conn_->conn_flag &= ~FNR_CONN_FLAG_ERROR;
        EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 6), type), FNR_EFRAME) << type;
        // 0x0a is PROTOCOL_VIOLATION in RFC 9000.
        EXPECT_EQ(conn_->conn_err, 0x0au);
    }
    EXPECT_TRUE(logged("|MP frame in non-1RTT pkt|"));
    EXPECT_EQ(conn_->remote_max_path_id, 4u);
}

// ---- the path-id gate, for every per-path handler ----------------------------------------------

TEST_F(MpFrameTest, PathIdAboveLocalMaximumIsAViolationWithTheFramesLabel)
{
    struct Case {
        bytes frame;
        const char *label;
    };
    bytes ack(64);
    fnr_ack_range_t r{0, 0};
    // Path ID 5 is one above the local maximum of 4. The ACK and PATH_CIDS_BLOCKED frames have no
    // helper above, so they are built here in their own buffers.
    int n = fnr_gen_ack_mp_frame(ack.data(), ack.data() + ack.size(), FNR_MULTIPATH_62, 5, FNR_PNS_APP_DATA, &r, 1,
                                 0, nullptr, nullptr, nullptr);
    bytes cids(32);
    int m = fnr_gen_path_cids_blocked_frame(cids.data(), cids.data() + cids.size(), 5, 0);
    const Case cases[] = {
        {frame_of(n, ack), "|ACK_MP|path_id exceeds limit|path_id:5|limit:4|"},
        {path_status(FNR_MULTIPATH_62, 5, 1, 1), "|PATH_STATUS|path_id exceeds limit|"},
        {mp_new_cid(FNR_MULTIPATH_62, 5, 1, 0, 0x71), "|PATH_NEW_CID|path_id exceeds limit|"},
        {mp_retire(FNR_MULTIPATH_62, 5, 0), "|PATH_RETIRE_CID|path_id exceeds limit|"},
        {frame_of(m, cids), "|PATH_CIDS_BLOCKED|path_id exceeds limit|"},
    };
    for (const Case &c : cases) {
        conn_->conn_err = 0;
        // Old log lines are dropped so that a label can only be matched by the frame of its own
        // case.
        lines_.clear();
        EXPECT_EQ(run(c.frame), FNR_EFRAME) << c.label;
        EXPECT_EQ(conn_->conn_err, 0x0au) << c.label;
        EXPECT_TRUE(logged(c.label)) << c.label;
    }
}

TEST_F(MpFrameTest, FramesForAbandonedPathIdsAreIgnored)
{
    // Path ID 3 is within the limit of 4, so the frames pass the limit check and the abandoned
    // mark decides. Retiring sequence 0 then returns 0, whereas an unknown sequence number on the
    // live path 0 ends in FNR_EPROTO.
    fnr_conn_mark_path_abandoned(conn_, 3);
    EXPECT_EQ(run(path_status(FNR_MULTIPATH_62, 3, 1, 1)), 0);
    EXPECT_EQ(run(mp_retire(FNR_MULTIPATH_62, 3, 0)), 0);
    EXPECT_TRUE(logged("|ignore PATH_STATUS for abandoned path|path_id:3|"));
    EXPECT_EQ(conn_->conn_err, 0u);
}

// ---- ACK_MP ------------------------------------------------------------------------------------

TEST_F(MpFrameTest, AckMpForAnUnknownPathIsIgnoredAndBothFormsAreConsumed)
{
    fnr_ack_range_t r{3, 7};
    fnr_ack_ecn_t ecn{1, 2, 3};
    // The two forms are the frame without ECN counts and the frame with them.
    const fnr_ack_ecn_t *forms[] = {nullptr, &ecn};
    for (const fnr_ack_ecn_t *e : forms) {
        bytes b(64);
        int n = fnr_gen_ack_mp_frame(b.data(), b.data() + b.size(), FNR_MULTIPATH_10, 2, FNR_PNS_APP_DATA, &r, 1, 0,
                                     e, nullptr, nullptr);
        set_version(FNR_MULTIPATH_10);
        EXPECT_EQ(run(frame_of(n, b)), 0);
        // An ignored frame must still be read to its end. Stopping early would make the loop take
        // the remaining bytes, such as the ECN counts, for the next frame.
        EXPECT_EQ(pi_.pos, pi_.last);
        // The frame type is recorded for the packet even though the path is unknown.
        EXPECT_NE(pi_.frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_ACK_MP), 0u);
    }
    EXPECT_TRUE(logged("|ignore unknown path|path:2|"));
}

// ---- PATH_ABANDON ------------------------------------------------------------------------------

TEST_F(MpFrameTest, PathAbandonRules)
{
    // Path ID 9 is above the local maximum of 4, so the frame is refused before any path is looked
    // up or marked.
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 9)), FNR_EFRAME);
    EXPECT_EQ(conn_->conn_err, 0x0au);
    conn_->conn_err = 0;

    // A path id never seen: marked abandoned, its CID sets closed; a repeat does nothing.
    local_.init_max_path_id = 4;
    // Only the CID sets exist for path ID 2, with no path object. That leads to the "no context"
    // branch, which still has to close both sets.
    ASSERT_EQ(fnr_cid_set_add_path(&dcids_, 2), 0);
    ASSERT_EQ(fnr_cid_set_add_path(&scids_, 2), 0);
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 2)), 0);
    EXPECT_TRUE(fnr_conn_is_path_abandoned(conn_, 2));
    EXPECT_EQ(fnr_cid_set_get_inner_set(&dcids_, 2)->set_state, 2u);
    EXPECT_EQ(fnr_cid_set_get_inner_set(&scids_, 2)->set_state, 2u);
    EXPECT_TRUE(logged("|no context for abandoned path|path_id:2|"));
    // The ID is gone: the peer gets another in its place (MAX_PATH_ID 5), and the IDs both
    // sides now allow (up to the peer's 4) have their CID sets.
    EXPECT_EQ(conn_->local_max_path_id, 5u);
    EXPECT_TRUE(logged("|MAX_PATH_ID replaces closed path|path_id:2|new_local_max:5|"));
    EXPECT_EQ(count_logged("|set max_path_id:5|"), 1u);
    // The lower of the two maxima counts: 5 on this side and 4 on the peer's give 4, although a
    // fifth ID was just granted.
    EXPECT_EQ(conn_->curr_max_path_id, 4u);
    EXPECT_NE(fnr_cid_set_get_inner_set(&scids_, 4), nullptr);
    // The log is emptied so that the checks below speak of the repeated frame alone.
    lines_.clear();
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 2)), 0);
    EXPECT_FALSE(logged("|no context for abandoned path|"));
    EXPECT_EQ(conn_->local_max_path_id, 5u) << "one replacement per ID";
    EXPECT_FALSE(logged("|set max_path_id:"));
    EXPECT_EQ(conn_->conn_err, 0u);
}

// The peer replaces the ID too, and its MAX_PATH_ID may come before its PATH_ABANDON: the
// reciprocal grant then already gave the replacement, and the abandon adds none (otherwise
// each flap would take two IDs off the lifetime supply).
TEST_F(MpFrameTest, PeerGrantBeforeItsAbandonReplacesTheIdOnce)
{
    local_.init_max_path_id = 4;
    ASSERT_EQ(fnr_cid_set_add_path(&dcids_, 2), 0);
    ASSERT_EQ(fnr_cid_set_add_path(&scids_, 2), 0);
    // The peer's 5 raises the local maximum from 4 to 5 by the reciprocal grant. With an initial
    // maximum of 4, the expected values are 4 plus the number of IDs gone: 5 after path 2 and 6
    // after path 3.
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 5)), 0);
    EXPECT_EQ(conn_->local_max_path_id, 5u);
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 2)), 0);
    EXPECT_EQ(conn_->local_max_path_id, 5u);
    EXPECT_FALSE(logged("|MAX_PATH_ID replaces closed path|"));
    // The next ID gone raises it again.
    ASSERT_EQ(fnr_cid_set_add_path(&scids_, 3), 0);
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 3)), 0);
    EXPECT_EQ(conn_->local_max_path_id, 6u);
    EXPECT_EQ(conn_->conn_err, 0u);
}

TEST_F(MpFrameTest, PathAbandonOfTheOnlyActivePathClosesTheConnection)
{
    fnr_path_t *p = add_path(1, FNR_PATH_STATE_ACTIVE);
    // add_path() does not count the path, so the counter is set here to make path 1 the last
    // active one.
    conn_->active_path_count = 1;
    EXPECT_EQ(run(path_abandon(FNR_MULTIPATH_62, 1)), 0);
    EXPECT_TRUE(logged("|abandon the only active path, close connection|"));
    EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_CLOSING);
    // The frame itself succeeds and the path keeps its state: the whole connection goes to closing
    // instead of the path being abandoned.
    EXPECT_EQ(p->state, FNR_PATH_STATE_ACTIVE);
}

// ---- PATH_STATUS -------------------------------------------------------------------------------

TEST_F(MpFrameTest, PathStatusBySequenceNumber)
{
    // On a path still being validated the peer's wish is parked in peer_pending_status with a
    // flag. On an active path, as in the next test, it reaches peer_status at once.
    fnr_path_t *p = add_path(1, FNR_PATH_STATE_VALIDATING);
    EXPECT_EQ(run(path_status(FNR_MULTIPATH_62, 1, 7, FNR_APP_PATH_STATUS_STANDBY)), 0);
    EXPECT_EQ(p->status_seq_recv, 7u);
    EXPECT_EQ(p->peer_pending_status, (uint32_t)FNR_APP_PATH_STATUS_STANDBY);
    EXPECT_NE(p->status_flags & FNR_PATH_STATUS_PEER_PENDING, 0u);
    EXPECT_EQ(p->app_status, FNR_APP_PATH_STATUS_AVAILABLE);   // applied at validation

    // An older sequence number is ignored.
    EXPECT_EQ(run(path_status(FNR_MULTIPATH_62, 1, 5, FNR_APP_PATH_STATUS_AVAILABLE)), 0);
    EXPECT_EQ(p->status_seq_recv, 7u);
    EXPECT_EQ(p->peer_pending_status, (uint32_t)FNR_APP_PATH_STATUS_STANDBY);

    // Unknown path: ignored.
    EXPECT_EQ(run(path_status(FNR_MULTIPATH_62, 3, 9, FNR_APP_PATH_STATUS_STANDBY)), 0);
    EXPECT_TRUE(logged("|invalid path|path_id:3|"));
}

// The peer's first PATH_STATUS counts whatever its sequence number (0 included); what the peer
// asks is kept apart from the status this side set, and sending follows the stricter one.
TEST_F(MpFrameTest, PeerPathStatusFirstFrameAndKeptApart)
{
    struct Case {
        const char *name;
        uint32_t local;            // this side's status of the path
        uint64_t seq;              // the peer's first frame
        uint32_t peer;
        uint32_t sending;          // fnr_path_send_status afterwards
    } cases[] = {
        {"first frame with number 0", FNR_APP_PATH_STATUS_AVAILABLE, 0, FNR_APP_PATH_STATUS_STANDBY,
         FNR_APP_PATH_STATUS_STANDBY},
        {"peer available does not undo our standby", FNR_APP_PATH_STATUS_STANDBY, 1, FNR_APP_PATH_STATUS_AVAILABLE,
         FNR_APP_PATH_STATUS_STANDBY},
        {"peer standby, ours available", FNR_APP_PATH_STATUS_AVAILABLE, 3, FNR_APP_PATH_STATUS_STANDBY,
         FNR_APP_PATH_STATUS_STANDBY},
    };
    // Each case gets a new path, because only a path without an earlier PATH_STATUS can show the
    // first-frame rule. The three cases use IDs 1 to 3, below the limit of 4.
    uint64_t id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_path_t *p = add_path(id, FNR_PATH_STATE_ACTIVE);
        p->app_status = static_cast<fnr_app_path_status_t>(c.local);
        EXPECT_EQ(run(path_status(FNR_MULTIPATH_62, id, c.seq, c.peer)), 0);
        EXPECT_EQ(c.seq, p->status_seq_recv);
        EXPECT_EQ(c.peer, (uint32_t)p->peer_status);
        EXPECT_EQ(c.local, (uint32_t)p->app_status) << "our own status was overwritten";
        EXPECT_EQ(c.sending, (uint32_t)fnr_path_send_status(p));
        // The same number again is a repeat.
        const uint32_t other = c.peer == FNR_APP_PATH_STATUS_STANDBY ? FNR_APP_PATH_STATUS_AVAILABLE
                                                                    : FNR_APP_PATH_STATUS_STANDBY;
        // The repeat carries the opposite status, so applying it would show. In the first case
        // both frames have number 0 and status_seq_recv also starts at 0, yet the first is taken
        // and the second is not: the stored number alone cannot tell them apart.
        EXPECT_EQ(run(path_status(FNR_MULTIPATH_62, id, c.seq, other)), 0);
        EXPECT_EQ(c.peer, (uint32_t)p->peer_status);
        id++;
    }
}

TEST_F(MpFrameTest, PathFrozenOnlyOnVersion10)
{
    add_path(1, FNR_PATH_STATE_VALIDATING);
    set_version(FNR_MULTIPATH_10);
    EXPECT_EQ(run(path_status(FNR_MULTIPATH_10, 1, 2, FNR_APP_PATH_STATUS_FROZEN)), 0);
    EXPECT_EQ(paths_[0]->peer_pending_status, (uint32_t)FNR_APP_PATH_STATUS_FROZEN);

    // The version-10 code on a version-62 connection is parsed and dropped.
    set_version(FNR_MULTIPATH_62);
    // Number 3 is newer than the 2 stored above, so the frame is not dropped for its age. Unlike
    // PATH_ABANDON of the other version, this code gives 0 and not FNR_EMP_VERSION.
    bytes frozen = path_status(FNR_MULTIPATH_10, 1, 3, FNR_APP_PATH_STATUS_FROZEN);
    EXPECT_EQ(run(frozen), 0);
    EXPECT_EQ(paths_[0]->status_seq_recv, 2u);
    EXPECT_TRUE(logged("|MP_FROZEN ignored on draft-21 conn|"));
}

// ---- MP_NEW_CONN_ID / MP_RETIRE_CONN_ID --------------------------------------------------------

TEST_F(MpFrameTest, MpNewConnIdCases)
{
    // The path ID needs a set for peer CIDs first; without one the frame ends in FNR_ENOTFOUND, as
    // a later test shows.
    ASSERT_EQ(fnr_cid_set_add_path(&dcids_, 1), 0);
    // Retire Prior To above Sequence Number: FRAME_ENCODING_ERROR.
    EXPECT_EQ(run(mp_new_cid(FNR_MULTIPATH_62, 1, 1, 2, 0x71)), FNR_EPROTO);
    EXPECT_EQ(conn_->conn_err, 0x07u);
    conn_->conn_err = 0;

    // New IDs enter the path's set as UNUSED; a repeat is accepted without effect.
    EXPECT_EQ(run(mp_new_cid(FNR_MULTIPATH_62, 1, 0, 0, 0x71)), 0);
    EXPECT_EQ(run(mp_new_cid(FNR_MULTIPATH_62, 1, 0, 0, 0x71)), 0);
    // Two identical frames leave one unused ID, so the repeat was not counted twice.
    EXPECT_EQ(fnr_cid_set_get_unused_cnt(&dcids_, 1), 1);
    fnr_cid_t c = make_cid(0x71, 0);
    // An accepted ID is entered in both tables, under the CID bytes and under the reset token.
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, c.cid_buf, c.cid_len), conn_);
    uint8_t token[FNR_RESET_TOKEN_LEN];
    memset(token, 0x71, sizeof(token));
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_sr_token, token, sizeof(token)), conn_);

    // Over the local active_connection_id_limit: CONNECTION_ID_LIMIT_ERROR.
    for (uint8_t i = 1; i < 4; i++) {
        // Sequence 0 is already held, so 1, 2 and 3 bring the set to exactly 4, the limit.
        // Sequence 4 below is the fifth and is refused.
        ASSERT_EQ(run(mp_new_cid(FNR_MULTIPATH_62, 1, i, 0, (uint8_t)(0x71 + i))), 0);
    }
    EXPECT_EQ(run(mp_new_cid(FNR_MULTIPATH_62, 1, 4, 0, 0x79)), FNR_EPROTO);
    EXPECT_EQ(conn_->conn_err, 0x09u);
    // The refused ID leaves no table entry (it would outlive the connection).
    fnr_cid_t refused = make_cid(0x79, 4);
    memset(token, 0x79, sizeof(token));
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, refused.cid_buf, refused.cid_len), nullptr);
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_sr_token, token, sizeof(token)), nullptr);
}

// Retire Prior To frees its IDs before the new one is counted, as NEW_CONNECTION_ID does: a
// peer rotating a path's IDs one by one never meets the limit (4 here), and the ID a path is
// using is replaced by the new one.
TEST_F(MpFrameTest, MpNewConnIdRetirePriorToRotatesUnderTheLimit)
{
    struct Case {
        const char *name;
        uint32_t version;
        bool path_in_use;   // a path sends on the path ID's first ID
    };
    const Case cases[] = {
        {"v62, the path's only ID in use", FNR_MULTIPATH_62, true},
        {"v10, the path's only ID in use", FNR_MULTIPATH_10, true},
        {"v62, IDs not used yet", FNR_MULTIPATH_62, false},
    };
    // Each case has its own path ID and with it fresh CID sets and fill bytes 16 apart: 0x90, 0xa0
    // and 0xb0. The highest sequence number is 13, so the bytes of one case never run into the
    // next.
    uint64_t path_id = 1;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        set_version(tc.version);
        ASSERT_EQ(fnr_cid_set_add_path(&dcids_, path_id), 0);
        fnr_path_t *p = nullptr;
        if (tc.path_in_use) {
            fnr_cid_t first = make_cid(static_cast<uint8_t>(0x80 + 16 * path_id), 0);
            ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &first, FNR_CID_USED, 4, path_id), 0);
            p = add_path(path_id, FNR_PATH_STATE_ACTIVE);
            // The path starts on sequence 0, so the loop below can check that it moves off that ID
            // when it is retired.
            fnr_cid_copy(&p->dcid, &first);
        } else {
            for (uint8_t i = 0; i < 4; i++) {
                // Sequences 0 to 3 fill the set to the limit of 4. The next frame fits only if its
                // Retire Prior To is applied before the count.
                ASSERT_EQ(run(mp_new_cid(tc.version, path_id, i, 0, static_cast<uint8_t>(0x80 + 16 * path_id + i))), 0);
            }
        }
        const uint64_t first_new = tc.path_in_use ? 1 : 4;
        // Ten rotations are well over the limit of 4, so retired IDs that still counted would end
        // the loop with an error.
        for (uint64_t seq = first_new; seq < first_new + 10; seq++) {
            SCOPED_TRACE("sequence " + std::to_string(seq));
            const uint8_t fill = static_cast<uint8_t>(0x80 + 16 * path_id + seq);
            // Retire Prior To equals the new sequence number, so everything older goes. In the
            // last case sequence 4 retires 0 to 3 at once and leaves one usable ID.
            ASSERT_EQ(run(mp_new_cid(tc.version, path_id, seq, seq, fill)), 0);
            ASSERT_EQ(conn_->conn_err, 0u);
            // The retired ID can still be found in the set; only its state has changed.
            EXPECT_EQ(fnr_cid_set_search_seq_in_path(&dcids_, seq - 1, path_id)->state, FNR_CID_RETIRED);
            if (p != nullptr) {
                EXPECT_EQ(p->dcid.cid_seq_num, seq) << "the path moved to the new ID";
                EXPECT_EQ(p->dcid.cid_buf[0], fill);
            }
        }
        // The mark is kept per path ID and ends at the last sequence sent: 10 where the loop began
        // at 1, 13 where it began at 4.
        EXPECT_EQ(conn_->dcid_retire_prior_to[path_id], first_new + 9);
        path_id++;
    }
}

TEST_F(MpFrameTest, MpNewConnIdForAPathWithoutCidSets)
{
    // Path ID 3 passes the limit check, but no CID set was added for it, so the result differs
    // from the FNR_EFRAME of an ID above the limit.
    EXPECT_EQ(run(mp_new_cid(FNR_MULTIPATH_62, 3, 0, 0, 0x71)), FNR_ENOTFOUND);
}

TEST_F(MpFrameTest, MpRetireConnIdCases)
{
    // Path 0 holds SCID seq 0 (the one this packet was sent to); issue seq 1.
    fnr_cid_t s1 = make_cid(0x5d, 1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &s1, FNR_CID_USED, 8, 0), 0);

    EXPECT_EQ(run(mp_retire(FNR_MULTIPATH_62, 0, 5)), FNR_EPROTO);
    EXPECT_TRUE(logged("|no match seq_num|seq:5|path:0|"));
    EXPECT_EQ(conn_->conn_err, 0x0au);
    conn_->conn_err = 0;

    // run() names the CID with sequence 0 as the packet's destination. A peer may not retire the
    // very ID it used to send the frame, so this is a violation although the number is known.
    EXPECT_EQ(run(mp_retire(FNR_MULTIPATH_62, 0, 0)), FNR_EPROTO);
    EXPECT_TRUE(logged("|seq_num refer to pkt_dcid|"));
    EXPECT_EQ(conn_->conn_err, 0x0au);
}

// ---- MAX_PATH_ID -------------------------------------------------------------------------------

TEST_F(MpFrameTest, MaxPathIdClassification)
{
    struct Case {
        uint64_t value;
        int result;
        uint64_t err;
        uint64_t remote_after;
    };
    // The order matters because the maximum carries over from case to case: 6 comes last, as it
    // raises the 4 that the earlier rows rely on. Both 1 and 3 are below 4, but 3 may be a late
    // frame, while 1 is less than the peer's initial 2 and could never have been sent correctly.
    const Case cases[] = {
        {1ULL << 32, FNR_EFRAME, 0x0a, 4},     // above 2^32 - 1
        {1, FNR_EFRAME, 0x0a, 4},              // below the peer's initial maximum (2)
        {4, 0, 0, 4},                          // stale
        {3, 0, 0, 4},                          // stale
        {6, 0, 0, 6},                          // accepted
    };
    for (const Case &c : cases) {
        conn_->conn_err = 0;
        EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, c.value)), c.result) << c.value;
        EXPECT_EQ(conn_->conn_err, c.err) << c.value;
        EXPECT_EQ(conn_->remote_max_path_id, c.remote_after) << c.value;
    }
}

TEST_F(MpFrameTest, MaxPathIdReciprocalGrantAndCidSets)
{
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 6)), 0);
    EXPECT_EQ(conn_->remote_max_path_id, 6u);
    EXPECT_EQ(conn_->local_max_path_id, 6u);
    EXPECT_TRUE(logged("|MAX_PATH_ID reciprocal grant|new_local_max:6|"));
    // Both sides now allow 6, so sets are created up to path ID 6 and no further.
    EXPECT_EQ(conn_->curr_max_path_id, 6u);
    EXPECT_NE(fnr_cid_set_get_inner_set(&dcids_, 6), nullptr);
    EXPECT_NE(fnr_cid_set_get_inner_set(&scids_, 6), nullptr);
    EXPECT_EQ(fnr_cid_set_get_inner_set(&dcids_, 7), nullptr);
}

TEST_F(MpFrameTest, HugeMaxPathIdIsGrantedOnlyUpToTheLocalCap)
{
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 0xffffffffULL)), 0);
    EXPECT_EQ(conn_->remote_max_path_id, 0xffffffffULL);
    // The peer's value is stored in full, but the grant stops at 8. The CID sets follow the lower
    // number, otherwise one small frame would ask for billions of them.
    EXPECT_EQ(conn_->local_max_path_id, 8u);    // init_max_path_id
    EXPECT_EQ(conn_->curr_max_path_id, 8u);
    EXPECT_EQ(fnr_cid_set_get_inner_set(&dcids_, 9), nullptr);

    // A configured maximum above the lifetime limit still stops at path id 255.
    conn_->conn_settings.init_max_path_id = 100000;
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 0xffffffffULL)), 0);   // stale now
    // The stored maximum is put back by hand, since nothing above 0xffffffff is accepted. The next
    // frame then counts as a raise, and the grant stops at 255 rather than 100000.
    conn_->remote_max_path_id = 8;
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 0xfffffffeULL)), 0);
    EXPECT_EQ(conn_->local_max_path_id, 255u);
    EXPECT_EQ(conn_->curr_max_path_id, 255u);
    EXPECT_EQ(fnr_cid_set_get_inner_set(&dcids_, 256), nullptr);
}

// The reciprocal grant follows the peer up to the ceiling of automatic grants when that is
// above the configured initial maximum.
TEST_F(MpFrameTest, ReciprocalGrantFollowsUpToTheGrantCeiling)
{
    // The ceiling of 16 is above the configured 8. A peer value of 12 is matched exactly, and 40
    // is cut to 16.
    conn_->conn_settings.max_path_id_limit = 16;
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 12)), 0);
    EXPECT_EQ(conn_->local_max_path_id, 12u);
    EXPECT_EQ(run(max_path_id(FNR_MULTIPATH_62, 40)), 0);
    EXPECT_EQ(conn_->local_max_path_id, 16u);
    EXPECT_EQ(conn_->curr_max_path_id, 16u);
    EXPECT_EQ(fnr_cid_set_get_inner_set(&dcids_, 17), nullptr);
}

// ---- PATHS_BLOCKED / PATH_CIDS_BLOCKED ---------------------------------------------------------

TEST_F(MpFrameTest, PathsBlockedAboveLocalMaximumIsAViolation)
{
    bytes b(16);
    // The peer claims to be blocked at 5, but it was granted no more than 4.
    int n = fnr_gen_paths_blocked_frame(b.data(), b.data() + b.size(), 5);
    EXPECT_EQ(run(frame_of(n, b)), FNR_EFRAME);
    EXPECT_EQ(conn_->conn_err, 0x0au);
}

TEST_F(MpFrameTest, PathsBlockedGrantsNothingWithoutALimit)
{
    bytes b(16);
    // Here the peer names exactly its grant of 4, so the frame is valid and is only logged.
    int n = fnr_gen_paths_blocked_frame(b.data(), b.data() + b.size(), 4);
    EXPECT_EQ(run(frame_of(n, b)), 0);
    EXPECT_TRUE(logged("|PATHS_BLOCKED received|peer_max:4|local_max:4|"));
    EXPECT_EQ(conn_->local_max_path_id, 4u);
}

// A PATHS_BLOCKED naming less than the peer was granted means our MAX_PATH_ID has not reached
// it: the grant is said again, nothing more is granted.
TEST_F(MpFrameTest, PathsBlockedBelowTheGrantRepeatsIt)
{
    // A ceiling of 16 leaves room to grant more, so the unchanged 4 below comes from the repeat
    // rule and not from a lack of room.
    conn_->conn_settings.max_path_id_limit = 16;
    bytes b(16);
    int n = fnr_gen_paths_blocked_frame(b.data(), b.data() + b.size(), 3);
    EXPECT_EQ(run(frame_of(n, b)), 0);
    EXPECT_EQ(count_logged("|set max_path_id:4|"), 1u);
    EXPECT_EQ(conn_->local_max_path_id, 4u);
    EXPECT_EQ(conn_->conn_err, 0u);
}

TEST_F(MpFrameTest, PathCidsBlockedNextSequenceCheck)
{
    fnr_cid_t s1 = make_cid(0x5d, 1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &s1, FNR_CID_USED, 8, 0), 0);
    // With 1 as the largest sequence issued on path 0, the next one is 2. The peer may name any
    // value up to that, here 0 and 2.
    ASSERT_EQ(fnr_cid_set_set_largest_seq(&scids_, 0, 1), 0);
    for (uint64_t next : {0ULL, 2ULL}) {
        bytes b(16);
        int n = fnr_gen_path_cids_blocked_frame(b.data(), b.data() + b.size(), 0, next);
        EXPECT_EQ(run(frame_of(n, b)), 0) << next;
    }
    EXPECT_EQ(conn_->conn_err, 0u);
    bytes b(16);
    // Naming 3 as the next sequence would mean the peer has seen 2, which was never issued.
    int n = fnr_gen_path_cids_blocked_frame(b.data(), b.data() + b.size(), 0, 3);
    EXPECT_EQ(run(frame_of(n, b)), FNR_EFRAME);
    EXPECT_EQ(conn_->conn_err, 0x0au);
}

}  // namespace
