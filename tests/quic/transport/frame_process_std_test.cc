// Connection-level frame handlers, driven with hand-built packet records: CID frames, close,
// HANDSHAKE_DONE, NEW_TOKEN and DATAGRAM on a bare client connection (conn_fixture.h); ACK and
// path validation on a connection with real paths (the multipath fixture).
#include "quic/transport/frame_process_std.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../multipath/mp_test_fixture.h"
#include "conn_fixture.h"
#include "quic/include/fnr_result.h"
#include "quic/recovery/ack_processing.h"
#include "quic/transport/conn_cid.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/frame_process.h"
#include "quic/transport/packet_in.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"
#include "tests/support/capture_log.h"

namespace {

using Gen = std::function<int(uint8_t *, const uint8_t *)>;
using Handler = int (*)(fnr_conn_t *, fnr_packet_in_t *);

struct Packet {
    std::vector<uint8_t> bytes;
    fnr_packet_in_t pi{};
};

void build(Packet &pkt, const Gen &gen, uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER, uint64_t datagram_size = 1200)
{
    pkt.bytes.assign(2000, 0);
    int n = gen(pkt.bytes.data(), pkt.bytes.data() + pkt.bytes.size());
    ASSERT_GT(n, 0);
    pkt.bytes.resize(static_cast<size_t>(n));
    fnr_packet_in_reset(&pkt.pi);
    pkt.pi.pkt_type = pkt_type;
    pkt.pi.pns = fnr_pkt_type_to_pns(pkt_type);
    pkt.pi.pos = pkt.bytes.data();
    pkt.pi.last = pkt.bytes.data() + pkt.bytes.size();
    pkt.pi.size = datagram_size;
    pkt.pi.path_id = 0;
}

Gen raw(std::vector<uint8_t> bytes)
{
    return [bytes](uint8_t *p, const uint8_t *) {
        memcpy(p, bytes.data(), bytes.size());
        return static_cast<int>(bytes.size());
    };
}

// Frames queued on the send queue (high_pri and send lists), parsed.
std::vector<fnr_frame_t> queued(fnr_send_queue_t *q)
{
    std::vector<fnr_frame_t> out;
    for (fnr_list_head_t *list : {&q->high_pri_list, &q->send_list}) {
        for (fnr_list_head_t *l = list->prev; l != list; l = l->prev) {
            fnr_packet_out_t *po = fnr_packet_out_from_link(l);
            fnr_frame_parse_ctx_t ctx{};
            ctx.pns = po->pns;
            ctx.peer_ack_delay_exponent = 3;
            ctx.max_datagram_frame_size = UINT64_MAX;
            ctx.mp_version = FNR_MULTIPATH_62;
            const uint8_t *p = po->po_payload;
            const uint8_t *end = po->po_buf + po->po_sz;
            while (p != nullptr && p < end) {
                fnr_frame_t f{};
                int r = fnr_frame_any_parse(p, end, &ctx, &f);
                if (r <= 0) {
                    break;
                }
                out.push_back(f);
                p += r;
            }
        }
        fnr_send_queue_recycle_list(q, list);
    }
    return out;
}

std::vector<uint64_t> retired_seqs(fnr_send_queue_t *q)
{
    std::vector<uint64_t> seqs;
    for (const fnr_frame_t &f : queued(q)) {
        if (f.bit == FNR_FRAME_TYPE_RETIRE_CONNECTION_ID) {
            seqs.push_back(f.value);
        }
    }
    return seqs;
}

// ---- a bare client connection ----------------------------------------------------------------

class FrameProcessStd : public ConnFixture {
public:
    void SetUp() override
    {
        SetUpConn();
        uint8_t hkey[FNR_CONNS_HASH_KEY_LEN] = {9};
        engine_->conns_hash_dcid = fnr_engine_conns_hash_create(&cfg_, hkey, sizeof(hkey), &log_);
        engine_->conns_hash_sr_token = fnr_engine_conns_hash_create(&cfg_, hkey, sizeof(hkey), &log_);
        fnr_trans_settings_init_default(&local_);
        local_.active_connection_id_limit = 2;
        local_.max_datagram_frame_size = 1200;
        conn_->local_settings = &local_;
        fnr_timer_manager_init(&timers_, &log_, conn_, nullptr);
        conn_->conn_timer_manager = &timers_;
        fnr_list_init(&conn_->conn_paths_list);
        conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    }
    void TearDown() override
    {
        fnr_conn_remove_from_conns_hash_entries();
        fnr_engine_conns_hash_destroy(engine_->conns_hash_dcid);
        fnr_engine_conns_hash_destroy(engine_->conns_hash_sr_token);
        TearDownConn();
    }
    // The DCID and token entries the connection owns, removed by walking its DCID set (the way the
    // connection's teardown does): afterwards no entry of this connection may remain.
    void fnr_conn_remove_from_conns_hash_entries()
    {
        for (fnr_cid_inner_set_t *in = dcids_.inner_set_head; in != nullptr; in = in->next) {
            for (fnr_cid_node_t *n = in->cid_head; n != nullptr; n = n->next) {
                (void)fnr_remove_conns_hash(engine_->conns_hash_dcid, conn_, n->cid.cid_buf, n->cid.cid_len);
                (void)fnr_remove_conns_hash(engine_->conns_hash_sr_token, conn_, n->cid.sr_token, 16);
            }
        }
        for (const fnr_cid_t &c : offered_) {
            EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, c.cid_buf, c.cid_len), nullptr);
            EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_sr_token, c.sr_token, 16), nullptr);
        }
    }

    int run(Handler h, const Gen &gen, uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER, uint64_t size = 1200)
    {
        Packet pkt;
        build(pkt, gen, pkt_type, size);
        fnr_cid_copy(&pkt.pi.dcid, &pkt_dcid_);
        int r = h(conn_, &pkt.pi);
        if (r == 0) {
            EXPECT_EQ(pkt.pi.pos, pkt.pi.last) << "handler did not consume its frame";
        }
        return r;
    }

    int new_cid(uint8_t fill, uint64_t seq, uint64_t rpt)
    {
        fnr_cid_t c = make_cid(fill, seq);
        memset(c.sr_token, fill ^ 0xa5, sizeof(c.sr_token));
        offered_.push_back(c);
        return run(fnr_process_new_conn_id_frame,
                   [c, rpt](uint8_t *p, const uint8_t *end) { return fnr_gen_new_conn_id_frame(p, end, &c, rpt, nullptr); });
    }

    fnr_cid_node_t *dcid_node(uint64_t seq) { return fnr_cid_set_search_seq_in_path(&dcids_, seq, 0); }

    fnr_trans_settings_t local_{};
    fnr_timer_manager_t timers_{};
    fnr_cid_t pkt_dcid_ = make_cid(0x5c, 0);
    std::vector<fnr_cid_t> offered_;
};

TEST_F(FrameProcessStd, NewConnectionIdIsStoredOnceInSetAndTables)
{
    ASSERT_EQ(new_cid(0x11, 1, 0), 0);
    fnr_cid_node_t *n = dcid_node(1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, FNR_CID_UNUSED);
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, n->cid.cid_buf, n->cid.cid_len), conn_);
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_sr_token, n->cid.sr_token, 16), conn_);
    // A repeat changes nothing.
    ASSERT_EQ(new_cid(0x11, 1, 0), 0);
    EXPECT_EQ(fnr_cid_set_get_unused_cnt(&dcids_, 0), 1);
    EXPECT_EQ(conn_->conn_err, 0u);
    // The reset token is never logged.
    char token_hex[33];
    fnr_sr_token_str_write(n->cid.sr_token, token_hex, sizeof(token_hex));
    for (const std::string &l : lines_) {
        EXPECT_EQ(l.find(token_hex), std::string::npos) << l;
    }
}

TEST_F(FrameProcessStd, NewConnectionIdErrors)
{
    struct Case {
        const char *name;
        std::function<int(FrameProcessStd *)> frame;
        int result;
        uint64_t wire_err;
    };
    const Case cases[] = {
        {"Retire Prior To above the sequence number", [](FrameProcessStd *t) { return t->new_cid(0x11, 1, 2); },
         FNR_EPROTO, 0x07},
        {"over the active-ID limit",
         [](FrameProcessStd *t) {
             EXPECT_EQ(t->new_cid(0x11, 1, 0), 0);
             return t->new_cid(0x22, 2, 0);
         },
         FNR_EPROTO, 0x09},
        {"CID length 0",
         [](FrameProcessStd *t) {
             std::vector<uint8_t> b = {0x18, 0x01, 0x00, 0x00};
             b.resize(b.size() + 16, 0x77);
             return t->run(fnr_process_new_conn_id_frame, raw(b));
         },
         FNR_EPROTO, 0x07},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        TearDown();
        lines_.clear();
        offered_.clear();
        SetUp();
        EXPECT_EQ(tc.frame(this), tc.result);
        EXPECT_EQ(conn_->conn_err, tc.wire_err);
    }
}

TEST_F(FrameProcessStd, RefusedConnectionIdLeavesNoTableEntry)
{
    ASSERT_EQ(new_cid(0x11, 1, 0), 0);
    ASSERT_EQ(new_cid(0x22, 2, 0), FNR_EPROTO);
    const fnr_cid_t &refused = offered_.back();
    EXPECT_EQ(dcid_node(2), nullptr);
    // An entry here would outlive the connection: its teardown only walks the set.
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, refused.cid_buf, refused.cid_len), nullptr);
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_sr_token, refused.sr_token, 16), nullptr);
}

TEST_F(FrameProcessStd, RetirePriorToRotatesTheOnlyIdInUse)
{
    // Sequence 1 retiring 0, the one in use: the new ID takes over, 0 is retired and announced.
    ASSERT_EQ(new_cid(0x11, 1, 1), 0);
    EXPECT_EQ(conn_->conn_err, 0u);
    EXPECT_EQ(dcid_node(0)->state, FNR_CID_RETIRED);
    EXPECT_EQ(dcid_node(1)->state, FNR_CID_USED);
    EXPECT_EQ(dcids_.user_cid.cid_seq_num, 1u);
    EXPECT_EQ(dcids_.user_cid.cid_buf[0], 0x11);
    EXPECT_EQ(retired_seqs(q_), std::vector<uint64_t>{0});
    EXPECT_EQ(conn_->dcid_retire_prior_to[0], 1u);

    // Under a limit of 2, sequence 3 retiring 0..2 is accepted: retired IDs no longer count.
    ASSERT_EQ(new_cid(0x22, 2, 1), 0);
    ASSERT_EQ(new_cid(0x33, 3, 3), 0);
    EXPECT_EQ(conn_->conn_err, 0u);
    EXPECT_EQ(dcids_.user_cid.cid_seq_num, 3u);
    EXPECT_EQ(retired_seqs(q_), (std::vector<uint64_t>{1, 2}));

    // An ID below the watermark whose sequence number is being retired already: nothing more
    // (RFC 9000 5.1.2, "unless it has already done so").
    ASSERT_EQ(new_cid(0x44, 2, 0), 0);
    EXPECT_TRUE(retired_seqs(q_).empty());
    // Once the retirements are acknowledged their records go, with their table entries ...
    const fnr_cid_t first_two[] = {offered_[0], offered_[1]};
    for (uint64_t seq : {0u, 1u, 2u}) {
        fnr_conn_drop_retired_peer_cid(conn_, 0, seq);
        EXPECT_EQ(dcid_node(seq), nullptr) << seq;
    }
    for (const fnr_cid_t &c : first_two) {
        EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, c.cid_buf, c.cid_len), nullptr);
        EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_sr_token, c.sr_token, 16), nullptr);
    }
    fnr_conn_drop_retired_peer_cid(conn_, 0, 3);   // the one in use is not retired: kept
    EXPECT_NE(dcid_node(3), nullptr);
    // ... and an ID below the watermark is retired at once again, kept only as a RETIRED record
    // in no table.
    ASSERT_EQ(new_cid(0x55, 1, 0), 0);
    EXPECT_EQ(retired_seqs(q_), std::vector<uint64_t>{1});
    const fnr_cid_t late = offered_.back();
    ASSERT_NE(dcid_node(1), nullptr);
    EXPECT_EQ(dcid_node(1)->state, FNR_CID_RETIRED);
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, late.cid_buf, late.cid_len), nullptr);
}

// A peer that keeps raising Retire Prior To: with our RETIRE_CONNECTION_ID frames acknowledged
// the retired IDs go (set and tables stay flat over 10,000 rotations); never acknowledged, the
// retirements waiting stop at twice the local limit and the connection closes with
// CONNECTION_ID_LIMIT_ERROR (RFC 9000 5.1.2) instead of growing.
TEST_F(FrameProcessStd, RisingRetirePriorToKeepsTheSetBounded)
{
    struct Case {
        const char *what;
        bool acked;
        uint64_t frames;
    };
    const Case cases[] = {{"retirements acknowledged", true, 10000}, {"retirements never acknowledged", false, 10000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const uint64_t limit = local_.active_connection_id_limit;
        uint64_t max_nodes = 0;
        uint64_t closed_at = 0;
        fnr_cid_t prev{};
        for (uint64_t seq = 1; seq <= c.frames; seq++) {
            fnr_cid_t cid{};
            cid.cid_len = 8;
            cid.cid_seq_num = seq;
            memcpy(cid.cid_buf, &seq, sizeof(seq));
            memset(cid.sr_token, 0x3c, sizeof(cid.sr_token));
            memcpy(cid.sr_token, &seq, sizeof(seq));
            offered_.push_back(cid);
            const int r = run(fnr_process_new_conn_id_frame, [cid, seq](uint8_t *p, const uint8_t *end) {
                return fnr_gen_new_conn_id_frame(p, end, &cid, seq, nullptr);
            });
            if (r != 0) {
                EXPECT_EQ(r, FNR_ECID_LIMIT);
                closed_at = seq;
                break;
            }
            const std::vector<uint64_t> retired = retired_seqs(q_);
            EXPECT_EQ(retired, std::vector<uint64_t>{seq - 1});
            if (c.acked) {
                for (uint64_t s : retired) {
                    fnr_conn_drop_retired_peer_cid(conn_, 0, s);
                }
                if (prev.cid_len != 0) {   // the retired ID left the engine's tables
                    ASSERT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, prev.cid_buf, prev.cid_len), nullptr);
                }
            }
            max_nodes = std::max(max_nodes, fnr_cid_set_count_nodes(&dcids_));
            prev = cid;
        }
        if (c.acked) {
            EXPECT_EQ(closed_at, 0u);
            EXPECT_EQ(conn_->conn_err, 0u);
            EXPECT_LE(max_nodes, 2u);   // the one in use and, for a moment, the one retired
            EXPECT_EQ(dcids_.user_cid.cid_seq_num, c.frames);
        } else {
            EXPECT_EQ(closed_at, 2 * limit + 1);
            EXPECT_EQ(conn_->conn_err, static_cast<uint64_t>(FNR_TRANS_ERR_CONNECTION_ID_LIMIT_ERROR));
            EXPECT_LE(max_nodes, 2 * limit + 1);
        }
    }
}

TEST_F(FrameProcessStd, RetireConnectionId)
{
    // Own IDs: 0 (current, USED) and 1 (USED); the packet arrives on ID 1.
    fnr_cid_t s1 = make_cid(0x5d, 1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &s1, FNR_CID_USED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_set_largest_seq(&scids_, 0, 1), 0);
    pkt_dcid_ = s1;
    auto retire = [](uint64_t seq) {
        return [seq](uint8_t *p, const uint8_t *end) { return fnr_gen_retire_conn_id_frame(p, end, seq); };
    };
    struct Case {
        const char *name;
        uint64_t seq;
        int result;
        uint64_t wire_err;
    };
    // Applied in order on one connection.
    const Case cases[] = {
        {"never issued", 2, FNR_EPROTO, 0x0a},
        {"the ID this packet was sent to", 1, FNR_EPROTO, 0x0a},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        conn_->conn_err = 0;
        conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_ERROR);
        EXPECT_EQ(run(fnr_process_retire_conn_id_frame, retire(tc.seq)), tc.result);
        EXPECT_EQ(conn_->conn_err, tc.wire_err);
    }
    conn_->conn_err = 0;
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_ERROR);
    // Retiring the current ID switches to the other one in use and arms the retire timer.
    ASSERT_EQ(run(fnr_process_retire_conn_id_frame, retire(0)), 0);
    EXPECT_EQ(fnr_cid_set_search_seq_in_path(&scids_, 0, 0)->state, FNR_CID_RETIRED);
    EXPECT_EQ(scids_.user_cid.cid_seq_num, 1u);
    EXPECT_TRUE(fnr_timer_is_set(&timers_, FNR_TIMER_RETIRE_CID));
    // Again: nothing more happens.
    EXPECT_EQ(run(fnr_process_retire_conn_id_frame, retire(0)), 0);
    EXPECT_EQ(conn_->conn_err, 0u);
}

Gen conn_close(uint64_t code, bool app)
{
    return [=](uint8_t *p, const uint8_t *end) { return fnr_gen_conn_close_frame(p, end, code, app, 0, nullptr, 0); };
}

TEST_F(FrameProcessStd, ConnectionCloseFromThePeerDrains)
{
    struct Case {
        const char *name;
        uint64_t code;
        bool app;
        fnr_conn_state_t state;
        const char *msg;
        uint32_t close_sent;  // CONNECTION_CLOSE written in answer
    };
    const Case cases[] = {
        {"transport error while open", 0x0a, false, FNR_CONN_STATE_ESTABED, "remote error", 1},
        {"application close without error", 0, true, FNR_CONN_STATE_ESTABED, "remote close", 1},
        {"application error while closing", 0x10c, true, FNR_CONN_STATE_CLOSING, "remote error", 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        TearDown();
        SetUp();
        conn_->conn_state = tc.state;
        ASSERT_EQ(run(fnr_process_conn_close_frame, conn_close(tc.code, tc.app)), 0);
        EXPECT_EQ(conn_->conn_state, FNR_CONN_STATE_DRAINING);
        EXPECT_STREQ(conn_->conn_close_msg, tc.msg);
        EXPECT_EQ(conn_->conn_err, tc.code);
        EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_ERROR) != 0, tc.code != 0);
        EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY, 0u);
        EXPECT_EQ(conn_->conn_close_recv_kind, tc.app ? 2u : 1u);
        EXPECT_EQ(conn_->conn_close_recv_time, g_now);
        EXPECT_EQ(conn_->conn_close_count, tc.close_sent);
        if (tc.state == FNR_CONN_STATE_ESTABED) {
            EXPECT_TRUE(fnr_timer_is_set(&timers_, FNR_TIMER_CONN_DRAINING));
        }
    }
}

TEST_F(FrameProcessStd, SecondConnectionCloseKeepsTheFirstCode)
{
    ASSERT_EQ(run(fnr_process_conn_close_frame, conn_close(0x0a, false)), 0);
    const uint64_t first_time = conn_->conn_close_recv_time;
    g_now += 1000;
    ASSERT_EQ(run(fnr_process_conn_close_frame, conn_close(0x03, false)), 0);
    EXPECT_EQ(conn_->conn_err, 0x0au);
    EXPECT_EQ(conn_->conn_close_recv_time, first_time);
    EXPECT_EQ(conn_->conn_close_count, 1u);
}

// Frames only one role may receive (RFC 9000 19.7, 19.20): the wrong one closes with
// PROTOCOL_VIOLATION and leaves nothing behind.
TEST_F(FrameProcessStd, HandshakeDoneAndNewTokenByRole)
{
    Gen hd = [](uint8_t *p, const uint8_t *end) { return fnr_gen_handshake_done_frame(p, end); };
    static std::vector<uint8_t> saved;
    conn_->transport_cbs.save_token = [](const uint8_t *t, uint32_t len, void *) { saved.assign(t, t + len); };
    const std::vector<uint8_t> token(200, 0x3c);
    auto nt = [](const std::vector<uint8_t> &t) -> Gen {
        return [t](uint8_t *p, const uint8_t *end) { return fnr_gen_new_token_frame(p, end, t.data(), t.size()); };
    };
    struct Case {
        const char *name;
        fnr_conn_type_t role;
        Handler handler;
        Gen frame;
        int want_ret;
        uint64_t want_err;
        bool token_saved;
    };
    const Case cases[] = {
        {"HANDSHAKE_DONE at a client", FNR_CONN_TYPE_CLIENT, fnr_process_handshake_done_frame, hd, 0, 0, false},
        {"NEW_TOKEN at a client", FNR_CONN_TYPE_CLIENT, fnr_process_new_token_frame, nt(token), 0, 0, true},
        {"NEW_TOKEN too long to keep", FNR_CONN_TYPE_CLIENT, fnr_process_new_token_frame,
         nt(std::vector<uint8_t>(300, 1)), FNR_ENOBUF, 0, false},
        {"NEW_TOKEN at a server", FNR_CONN_TYPE_SERVER, fnr_process_new_token_frame, nt(token), FNR_EPROTO, 0x0a,
         false},
        {"HANDSHAKE_DONE at a server", FNR_CONN_TYPE_SERVER, fnr_process_handshake_done_frame, hd, FNR_EPROTO, 0x0a,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conn_->conn_type = c.role;
        conn_->conn_err = 0;
        conn_->conn_flag &= ~(FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_HSK_DONE_RECVD);
        conn_->conn_token_len = 0;
        saved.clear();
        EXPECT_EQ(run(c.handler, c.frame), c.want_ret);
        EXPECT_EQ(conn_->conn_err, c.want_err);
        EXPECT_EQ(!saved.empty(), c.token_saved);
        if (c.token_saved) {
            EXPECT_EQ(saved, token);
            EXPECT_EQ(conn_->conn_token_len, 200u);
            EXPECT_EQ(memcmp(conn_->conn_token, token.data(), 200), 0);
        } else {
            EXPECT_EQ(conn_->conn_token_len, 0u);
        }
    }
}

struct DgramSeen {
    std::vector<uint8_t> data;
    uint64_t delay = 0;
    int calls = 0;
};
DgramSeen g_dgram;

TEST_F(FrameProcessStd, DatagramFrames)
{
    conn_->app_proto_cbs.dgram_cbs.datagram_read_notify = [](fnr_conn_t *, void *, const void *d, size_t len,
                                                             uint64_t delay) {
        g_dgram.calls++;
        g_dgram.data.assign(static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + len);
        g_dgram.delay = delay;
    };
    auto dg = [](size_t len) {
        return [len](uint8_t *p, const uint8_t *end) {
            std::vector<uint8_t> d(len, 0xd7);
            return fnr_gen_datagram_frame(p, end, d.data(), d.size());
        };
    };
    struct Case {
        const char *name;
        uint16_t local_max;
        bool upper_conn;
        size_t len;
        int result;
        uint64_t wire_err;
        int calls;
    };
    const Case cases[] = {
        {"delivered", 1200, true, 100, 0, 0, 1},
        {"largest that fits the local maximum", 103, true, 100, 0, 0, 1},
        {"before the application knows the connection", 1200, false, 100, 0, 0, 0},
        {"one byte over the local maximum", 102, true, 100, FNR_EPROTO, 0x0a, 0},
        {"datagrams not supported", 0, true, 100, FNR_EPROTO, 0x0a, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        conn_->conn_err = 0;
        conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_UPPER_CONN_EXIST);
        if (tc.upper_conn) {
            conn_->conn_flag |= FNR_CONN_FLAG_UPPER_CONN_EXIST;
        }
        local_.max_datagram_frame_size = tc.local_max;
        g_dgram = DgramSeen{};
        Packet pkt;
        build(pkt, dg(tc.len));
        pkt.pi.recv_time = g_now - 250;
        EXPECT_EQ(fnr_process_datagram_frame(conn_, &pkt.pi), tc.result);
        EXPECT_EQ(conn_->conn_err, tc.wire_err);
        EXPECT_EQ(g_dgram.calls, tc.calls);
        if (tc.calls == 1) {
            EXPECT_EQ(g_dgram.data, std::vector<uint8_t>(tc.len, 0xd7));
            EXPECT_EQ(g_dgram.delay, 250u);
            EXPECT_NE(pkt.pi.frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM), 0u);
        }
    }

    // Stamped by the intake itself (received "now"): that reading is the handler's now as well,
    // whatever the clock says by then.
    conn_->conn_err = 0;
    conn_->conn_flag |= FNR_CONN_FLAG_UPPER_CONN_EXIST;
    local_.max_datagram_frame_size = 1200;
    g_dgram = DgramSeen{};
    Packet pkt;
    build(pkt, dg(10));
    pkt.pi.recv_time = g_now - 40;
    conn_->dgram_in_now = pkt.pi.recv_time;
    EXPECT_EQ(fnr_process_datagram_frame(conn_, &pkt.pi), 0);
    conn_->dgram_in_now = 0;
    EXPECT_EQ(g_dgram.calls, 1);
    EXPECT_EQ(g_dgram.delay, 0u);
}

TEST_F(FrameProcessStd, PaddingAndPing)
{
    Packet pkt;
    build(pkt, raw({0x00, 0x00, 0x00, 0x01}));
    ASSERT_EQ(fnr_process_padding_frame(conn_, &pkt.pi), 0);
    EXPECT_EQ(pkt.pi.pos, pkt.bytes.data() + 3);
    ASSERT_EQ(fnr_process_ping_frame(conn_, &pkt.pi), 0);
    EXPECT_EQ(pkt.pi.pos, pkt.pi.last);
    EXPECT_TRUE(fnr_frame_types_ack_eliciting(pkt.pi.frame_types));
}

// ---- paths: ACK and path validation ------------------------------------------------------------

class FrameProcessPath : public ::testing::Test {
protected:
    mptest::MpConn mp;
    fnr_conn_t *c = mp.conn;
    fnr_log_callbacks_t cbs{};
    fnr_log_t log{};

    void SetUp() override
    {
        log.log_level = FNR_LOG_ERROR;
        log.log_cbs = &cbs;
        c->log = &log;
        c->conn_initial_path = mp.add(0);
        ASSERT_NE(c->conn_initial_path, nullptr);
    }

    int run(Handler h, const Gen &gen, uint64_t path_id = 0, uint64_t size = 1200)
    {
        Packet pkt;
        build(pkt, gen, FNR_PTYPE_SHORT_HEADER, size);
        pkt.pi.path_id = path_id;
        // Arrived on the first of the IDs this side issued for the path (mp_test_fixture's).
        const uint8_t scid[8] = {0x5c, static_cast<uint8_t>(path_id), 0, 1, 2, 3, 4, 5};
        fnr_cid_assign(&pkt.pi.dcid, scid, sizeof(scid));
        pkt.pi.recv_time = mptest::g_now;
        int r = h(c, &pkt.pi);
        if (r == 0) {
            EXPECT_EQ(pkt.pi.pos, pkt.pi.last);
        }
        return r;
    }
};

Gen ack(uint64_t low, uint64_t high)
{
    return [=](uint8_t *p, const uint8_t *end) {
        fnr_ack_range_t r{low, high};
        uint8_t has_gap = 0;
        uint64_t largest = 0;
        return fnr_gen_ack_frame(p, end, &r, 1, 0, nullptr, &has_gap, &largest);
    };
}

TEST_F(FrameProcessPath, AckAcknowledgesPacketsOfTheInitialPath)
{
    fnr_path_t *p0 = c->conn_initial_path;
    for (uint64_t pn = 0; pn < 3; pn++) {
        mp.send(mp.packet(), p0, pn);
    }
    p0->pn_ctl->largest_sent[FNR_PNS_APP_DATA] = 2;
    const uint64_t inflight = p0->send_ctl->ctl_bytes_in_flight;
    ASSERT_GT(inflight, 0u);
    mptest::g_now += 20000;
    ASSERT_EQ(run(fnr_process_ack_frame, ack(0, 1)), 0);
    EXPECT_LT(p0->send_ctl->ctl_bytes_in_flight, inflight);
    EXPECT_EQ(c->conn_err, 0u);
    // Acknowledging a number never sent is a PROTOCOL_VIOLATION (RFC 9000 13.1).
    EXPECT_LT(run(fnr_process_ack_frame, ack(5, 9)), 0);
    EXPECT_EQ(c->conn_err, 0x0au);
}

Gen challenge(const uint8_t d[8])
{
    return [d](uint8_t *p, const uint8_t *end) { return fnr_gen_path_challenge_frame(p, end, d); };
}
Gen response(const uint8_t d[8])
{
    return [d](uint8_t *p, const uint8_t *end) { return fnr_gen_path_response_frame(p, end, d); };
}

// A challenge is answered whatever the size of its datagram: a peer held to three times what
// it received from an address cannot pad it to 1200 bytes (RFC 9000 8.2.1), and it validates the
// path's MTU later. A server's answer on a path whose address is not validated is padded to no
// more than the datagram that asked; every other answer is padded in full when sealed.
TEST_F(FrameProcessPath, PathChallengeInASmallDatagramIsAnswered)
{
    static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *name;
        fnr_conn_type_t role;
        fnr_path_state_t state;
        uint64_t size;
        bool answered;
        bool pad_limited;   // the answer is padded to at most the asking datagram
    };
    const Case cases[] = {
        {"1200 bytes on a validating path", FNR_CONN_TYPE_CLIENT, FNR_PATH_STATE_VALIDATING, 1200, true, false},
        {"1199 bytes on a validating path at a client", FNR_CONN_TYPE_CLIENT, FNR_PATH_STATE_VALIDATING, 1199, true,
         false},
        {"300 bytes on a new path at a client", FNR_CONN_TYPE_CLIENT, FNR_PATH_STATE_INIT, 300, true, false},
        {"300 bytes on a validating path at a server", FNR_CONN_TYPE_SERVER, FNR_PATH_STATE_VALIDATING, 300, true,
         true},
        {"60 bytes on a new path at a server", FNR_CONN_TYPE_SERVER, FNR_PATH_STATE_INIT, 60, true, true},
        // A server's rebinding probe, held to three times what it received (RFC 9000 8.2.1).
        {"1199 bytes on an active path", FNR_CONN_TYPE_CLIENT, FNR_PATH_STATE_ACTIVE, 1199, true, false},
        {"1199 bytes on a closing path", FNR_CONN_TYPE_CLIENT, FNR_PATH_STATE_CLOSING, 1199, false, false},
    };
    uint64_t id = 1;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        c->conn_type = tc.role;
        mptest::PathSpec spec;
        spec.state = tc.state;
        fnr_path_t *p = mp.add(id, spec);
        ASSERT_NE(p, nullptr);
        (void)queued(c->conn_send_queue);
        ASSERT_EQ(run(fnr_process_path_challenge_frame, challenge(data), id, tc.size), 0);
        if (tc.answered) {
            ASSERT_NE(p->response_po, nullptr);
            EXPECT_EQ((p->response_po->po_flag & FNR_POF_PAD_LIMITED) != 0, tc.pad_limited);
            if (tc.pad_limited) {
                EXPECT_LE(p->response_po->po_buf_size + 16 + 4, tc.size);
            }
        }
        size_t responses = 0;
        size_t abandons = 0;
        for (const fnr_frame_t &f : queued(c->conn_send_queue)) {
            if (f.bit == FNR_FRAME_TYPE_PATH_RESPONSE) {
                responses++;
                EXPECT_EQ(memcmp(f.path_data.data, data, 8), 0);
            }
            abandons += f.bit == FNR_FRAME_TYPE_PATH_ABANDON;
        }
        EXPECT_EQ(responses, tc.answered ? 1u : 0u);
        EXPECT_EQ(p->state, tc.state);
        EXPECT_EQ(abandons, 0u);
        EXPECT_EQ(c->conn_err, 0u);
        id++;
    }
}

// However many challenges arrive before the next send run (in one packet or many), each path has
// one PATH_RESPONSE waiting, carrying the newest challenge: a peer cannot make the connection queue
// a packet per frame. Once that response is sealed, the next challenge gets a new one.
TEST_F(FrameProcessPath, ChallengesBetweenSendRunsGetOneResponsePerPath)
{
    struct Case {
        const char *name;
        std::vector<uint64_t> paths;   // the path of each challenge, in order
        size_t responses;
    };
    std::vector<uint64_t> flood(6500, 0);
    std::vector<uint64_t> two;
    for (int i = 0; i < 200; i++) two.push_back(i % 2);
    const Case cases[] = {
        {"one challenge", {0}, 1},
        {"6,500 challenges on one path", flood, 1},
        {"challenges on two paths", two, 2},
    };
    mptest::PathSpec spec;
    spec.state = FNR_PATH_STATE_ACTIVE;
    ASSERT_NE(mp.add(1, spec), nullptr);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        (void)queued(c->conn_send_queue);
        const uint64_t records_before = c->conn_send_queue->sndq_packets_total;
        std::map<uint64_t, uint64_t> newest;   // path -> data of its last challenge
        for (size_t i = 0; i < tc.paths.size(); i++) {
            uint8_t data[8];
            const uint64_t v = 0x1000 + i;
            memcpy(data, &v, 8);
            ASSERT_EQ(run(fnr_process_path_challenge_frame, challenge(data), tc.paths[i]), 0);
            newest[tc.paths[i]] = v;
        }
        EXPECT_LE(c->conn_send_queue->sndq_packets_total, records_before + tc.responses);
        size_t responses = 0;
        for (const fnr_frame_t &f : queued(c->conn_send_queue)) {
            if (f.bit != FNR_FRAME_TYPE_PATH_RESPONSE) continue;
            responses++;
            uint64_t v = 0;
            memcpy(&v, f.path_data.data, 8);
            bool matches_a_newest = false;
            for (const auto &[path, last] : newest) matches_a_newest |= v == last;
            EXPECT_TRUE(matches_a_newest) << "a response to an older challenge";
        }
        EXPECT_EQ(responses, tc.responses);
    }

    // A response already sealed is not changed: the next challenge gets its own.
    static const uint8_t first[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    static const uint8_t second[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    ASSERT_EQ(run(fnr_process_path_challenge_frame, challenge(first), 0), 0);
    ASSERT_NE(c->conn_initial_path->response_po, nullptr);
    c->conn_initial_path->response_po->po_sent_time = mptest::g_now;
    ASSERT_EQ(run(fnr_process_path_challenge_frame, challenge(second), 0), 0);
    std::vector<std::vector<uint8_t>> seen;
    for (const fnr_frame_t &f : queued(c->conn_send_queue)) {
        if (f.bit == FNR_FRAME_TYPE_PATH_RESPONSE) seen.emplace_back(f.path_data.data, f.path_data.data + 8);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], seen[1]);
}

TEST_F(FrameProcessPath, PathChallengeForAnUnknownPath)
{
    static const uint8_t data[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    struct Case {
        const char *name;
        fnr_conn_type_t role;
        bool peer_cid;   // the peer's IDs for the path have arrived
        bool opened;
    };
    const Case cases[] = {
        {"a client has nothing to answer with", FNR_CONN_TYPE_CLIENT, true, false},
        {"a server opens the path the peer probes", FNR_CONN_TYPE_SERVER, true, true},
        {"a server without the peer's IDs for it yet waits", FNR_CONN_TYPE_SERVER, false, false},
    };
    uint64_t id = 5;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        c->conn_type = tc.role;
        c->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_RECV_NEW_PATH);
        fnr_cid_t taken{};
        while (!tc.peer_cid && fnr_cid_set_get_unused_cid(c->dcid_set, &taken, id) == 0) {
        }
        (void)queued(c->conn_send_queue);
        ASSERT_EQ(run(fnr_process_path_challenge_frame, challenge(data), id), 0);
        EXPECT_EQ(fnr_conn_find_path_by_path_id(c, id) != nullptr, tc.opened);
        EXPECT_EQ((c->conn_flag & FNR_CONN_FLAG_RECV_NEW_PATH) != 0, tc.opened);
        size_t responses = 0;
        for (const fnr_frame_t &f : queued(c->conn_send_queue)) responses += f.bit == FNR_FRAME_TYPE_PATH_RESPONSE;
        EXPECT_EQ(responses, tc.opened ? 1u : 0u);
        if (tc.opened) {
            EXPECT_EQ(c->peer_opened_path_id, id);
        }
        EXPECT_EQ(c->conn_err, 0u);
        id++;
    }
}

// A server that cannot open the path a client's challenge opens never closes the connection:
// without a connection ID of the peer for that path yet it stays silent until the challenge is
// repeated; past the path cap it abandons the path on another one.
TEST_F(FrameProcessPath, PathChallengeForAPathTheServerCannotOpen)
{
    static const uint8_t data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    c->conn_type = FNR_CONN_TYPE_SERVER;
    c->local_max_path_id = 31;
    // Path 20: this side's connection ID is there (the challenge arrived on it), the peer's not.
    auto add_cid = [](fnr_cid_set_t *set, uint8_t tag, uint64_t id) {
        fnr_cid_t x{};
        uint8_t b[8] = {tag, static_cast<uint8_t>(id), 0, 1, 2, 3, 4, 5};
        fnr_cid_assign(&x, b, 8);
        ASSERT_EQ(0, fnr_cid_set_add_path(set, id));
        ASSERT_EQ(0, fnr_cid_set_insert_cid(set, &x, FNR_CID_UNUSED, 100, id));
    };
    add_cid(c->scid_set, 0x5c, 20);
    struct Case {
        const char *name;
        uint64_t path_id;
        bool give_peer_cid;       // the peer's connection ID for the path arrives first
        bool at_cap;              // 256 paths created already
        bool created, abandoned;
    } cases[] = {
        {"no connection ID of the peer yet: the answer waits", 20, false, false, false, false},
        {"the path cap reached: that path is abandoned", 7, false, true, false, true},
        {"the connection ID arrived: the repeated challenge opens the path", 20, true, false, true, false},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.give_peer_cid) {
            add_cid(c->dcid_set, 0xdc, tc.path_id);
        }
        const uint32_t created_before = c->create_path_count;
        if (tc.at_cap) {
            c->create_path_count = FNR_MAX_PATHS_CREATED;
        }
        (void)queued(c->conn_send_queue);
        EXPECT_EQ(0, run(fnr_process_path_challenge_frame, challenge(data), tc.path_id));
        if (tc.at_cap) {
            c->create_path_count = created_before;
        }
        EXPECT_EQ(tc.created, fnr_conn_find_path_by_path_id(c, tc.path_id) != nullptr);
        size_t abandons = 0, responses = 0;
        for (const fnr_frame_t &f : queued(c->conn_send_queue)) {
            if (f.bit == FNR_FRAME_TYPE_PATH_ABANDON) {
                abandons++;
                EXPECT_EQ(tc.path_id, f.path_abandon.path_id);
                EXPECT_EQ(0x3e75u, f.path_abandon.error_code);
            }
            responses += f.bit == FNR_FRAME_TYPE_PATH_RESPONSE;
        }
        EXPECT_EQ(tc.abandoned ? 1u : 0u, abandons);
        EXPECT_EQ(tc.created ? 1u : 0u, responses);
        EXPECT_EQ(0u, c->conn_err);
        EXPECT_EQ(0u, c->conn_flag & FNR_CONN_FLAG_ERROR);
    }
}

int g_rebind_notices = 0;

TEST_F(FrameProcessPath, PathResponseValidatesAndAppliesANatRebinding)
{
    c->conn_type = FNR_CONN_TYPE_SERVER;
    c->transport_cbs.peer_addr_changed_notify = [](fnr_conn_t *, void *) { g_rebind_notices++; };
    fnr_path_t *p0 = c->conn_initial_path;
    mptest::PathSpec spec;
    spec.state = FNR_PATH_STATE_VALIDATING;
    fnr_path_t *p1 = mp.add(1, spec);
    ASSERT_NE(p1, nullptr);
    static const uint8_t good[8] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x1, 0x2};
    static const uint8_t bad[8] = {0};
    memcpy(p1->challenge_data, good, 8);

    ASSERT_EQ(run(fnr_process_path_response_frame, response(bad), 1), 0);
    EXPECT_EQ(p1->state, FNR_PATH_STATE_VALIDATING);
    ASSERT_EQ(run(fnr_process_path_response_frame, response(good), 1), 0);
    EXPECT_EQ(p1->state, FNR_PATH_STATE_ACTIVE);

    // Path 0 had 10.0.0.1:4433; the rebinding candidate 10.0.0.1:5555 answered (port only).
    auto addr = [](uint8_t last, uint16_t port, uint8_t *out) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(0x0a000000u | last);
        memcpy(out, &a, sizeof(a));
        return static_cast<uint32_t>(sizeof(a));
    };
    p0->peer_addrlen = addr(1, 4433, p0->peer_addr);
    p0->rebinding_addrlen = addr(1, 5555, p0->rebinding_addr);
    // An idle client: its response is the first datagram after the one that drew the challenge,
    // so nothing else came from the new address yet. The response alone moves the path.
    p0->rebinding_pending = 0;
    p0->rebinding_challenged = 1;
    memcpy(p0->challenge_data, good, 8);
    g_rebind_notices = 0;
    halyx::test::CaptureLog cap;
    c->log = &cap.log;
    ASSERT_EQ(run(fnr_process_path_response_frame, response(good), 0), 0);
    c->log = &log;
    // The port-only change keeps the path's state; the line names the RFC section that allows it.
    EXPECT_TRUE(cap.has("|REBINDING|port_only_retain|rfc9000_9.4|")) << cap.all();
    EXPECT_EQ(memcmp(p0->peer_addr, p0->rebinding_addr, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(c->peer_addr, p0->peer_addr, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(p0->rebinding_addrlen, 0u);
    EXPECT_EQ(p0->rebinding_pending, 0u);
    EXPECT_EQ(p0->rebinding_count, 1u);
    EXPECT_EQ(g_rebind_notices, 1);
    // A repeated response finds no candidate: nothing more.
    ASSERT_EQ(run(fnr_process_path_response_frame, response(good), 0), 0);
    EXPECT_EQ(g_rebind_notices, 1);
    EXPECT_EQ(p0->rebinding_count, 1u);
}

// A rebinding challenge the amplification limit held below 1200 bytes proves the new address
// reachable, not that it carries QUIC's minimum: once it is answered, a second challenge (padded
// like every challenge) goes there (RFC 9000 8.2.1). A full-size first challenge
// needs no second. (This fixture has no keys to seal with; the send itself is the one every
// rebinding challenge takes.)
TEST_F(FrameProcessPath, SmallRebindingChallengeIsFollowedByAPaddedOne)
{
    c->conn_type = FNR_CONN_TYPE_SERVER;
    c->transport_cbs.peer_addr_changed_notify = [](fnr_conn_t *, void *) {};
    fnr_path_t *p0 = c->conn_initial_path;
    static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (bool small : {true, false}) {
        SCOPED_TRACE(small ? "small first challenge" : "full-size first challenge");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(small ? 6001 : 6002);
        a.sin_addr.s_addr = htonl(0x0a000001u);
        memcpy(p0->rebinding_addr, &a, sizeof(a));
        p0->rebinding_addrlen = sizeof(a);
        p0->rebinding_challenged = 1;
        p0->rebinding_small_challenge = small ? 1 : 0;
        memcpy(p0->challenge_data, data, 8);
        halyx::test::CaptureLog cap;
        c->log = &cap.log;
        ASSERT_EQ(run(fnr_process_path_response_frame, response(data), 0), 0);
        c->log = &log;
        EXPECT_EQ(p0->rebinding_addrlen, 0u);
        EXPECT_EQ(p0->rebinding_small_challenge, 0u);
        if (small) {
            EXPECT_TRUE(cap.has("|REBINDING|path:0|padded PATH_CHALLENGE|")) << cap.all();
        } else {
            EXPECT_FALSE(cap.has("padded PATH_CHALLENGE")) << cap.all();
        }
    }
}

}  // namespace
