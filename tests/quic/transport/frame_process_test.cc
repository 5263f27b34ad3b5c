// The frame loop: packet-type rules, the closing and draining gates, unknown and empty frames.
#include "quic/transport/frame_process.h"

#include <vector>

#include "quic/common/varint.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/frame_mp.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/conn_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// RFC 9000 table 3 over the codes of this stack: I = Initial, H = Handshake, 0 = 0-RTT, 1 = 1-RTT.
struct Allowance {
    uint64_t code;
    const char *types;
};
const Allowance kAllowance[] = {
    {0x00, "IH01"}, {0x01, "IH01"}, {0x02, "IH_1"}, {0x03, "IH_1"}, {0x04, "__01"}, {0x05, "__01"},
    {0x06, "IH_1"}, {0x07, "___1"}, {0x08, "__01"}, {0x0f, "__01"}, {0x10, "__01"}, {0x11, "__01"},
    {0x12, "__01"}, {0x13, "__01"}, {0x14, "__01"}, {0x15, "__01"}, {0x16, "__01"}, {0x17, "__01"},
    {0x18, "__01"}, {0x19, "___1"}, {0x1a, "__01"}, {0x1b, "___1"}, {0x1c, "IH01"}, {0x1d, "__01"},
    {0x1e, "___1"}, {0x30, "__01"}, {0x31, "__01"}, {0xb1, "IH_1"},
    {FNR_FRAME_CODE_ACK_MP_V62, "___1"}, {FNR_FRAME_CODE_PATH_ABANDON_V62, "___1"},
    {FNR_FRAME_CODE_ACK_MP_V10, "___1"}, {FNR_FRAME_CODE_PATH_FROZEN_V10, "___1"},
    {FNR_FRAME_CODE_PATH_CIDS_BLOCKED_V62, "___1"},
};

TEST(FrameAllowance, Rfc9000Table3)
{
    const uint32_t types[4] = {FNR_PTYPE_INIT, FNR_PTYPE_HSK, FNR_PTYPE_0RTT, FNR_PTYPE_SHORT_HEADER};
    for (const Allowance &a : kAllowance) {
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(fnr_frame_allowed_in_pkt_type(a.code, types[i]), a.types[i] != '_')
                << std::hex << a.code << " in type " << types[i];
        }
    }
}

class FrameLoopTest : public ConnFixture {
protected:
    void SetUp() override
    {
        SetUpConn();
        conn_->local_settings = &local_;
        conn_->remote_settings = &remote_;
        local_.max_datagram_frame_size = 0;
        fnr_list_init(&conn_->conn_paths_list);
    }
    void TearDown() override { TearDownConn(); }

    int run(const bytes &payload, uint32_t pkt_type)
    {
        buf_ = payload;
        fnr_packet_in_reset(&pi_);
        pi_.pkt_type = pkt_type;
        pi_.pns = fnr_pkt_type_to_pns(pkt_type);
        pi_.path_id = 0;
        pi_.flags = FNR_PACKET_IN_FLAG_DECRYPTED;
        pi_.pos = buf_.data();
        pi_.last = buf_.data() + buf_.size();
        return fnr_process_frames(conn_, &pi_);
    }

    fnr_trans_settings_t local_{};
    fnr_trans_settings_t remote_{};
    bytes buf_;
    fnr_packet_in_t pi_{};
};

// A frame not allowed in an authenticated packet of its type closes with PROTOCOL_VIOLATION,
// before its handler runs.
TEST_F(FrameLoopTest, FramesNotAllowedInThePacketTypeAreProtocolViolations)
{
    struct Case {
        bytes payload;
        uint32_t pkt_type;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {{0x08, 0x00, 0x61}, FNR_PTYPE_INIT, FNR_EPROTO, "|illegal STREAM frame in INIT packet"},
        {{0x0a, 0x00, 0x01, 0x61}, FNR_PTYPE_HSK, FNR_EPROTO, "|illegal STREAM frame in HSK packet"},
        {{0x06, 0x00, 0x01, 0x61}, FNR_PTYPE_0RTT, FNR_EPROTO, "|reject CRYPTO frame in 0-RTT packet|"},
        {{0x02, 0x00, 0x00, 0x00, 0x00}, FNR_PTYPE_0RTT, FNR_EFRAME, "|frame not allowed in packet type|"},
        {{0x1e}, FNR_PTYPE_0RTT, FNR_EFRAME, "|frame not allowed in packet type|"},
        {{0x10, 0x40, 0x00}, FNR_PTYPE_INIT, FNR_EFRAME, "|frame not allowed in packet type|"},
        {{0x1d, 0x00, 0x00}, FNR_PTYPE_HSK, FNR_EFRAME, "|frame not allowed in packet type|"},
        {{0x19, 0x00}, FNR_PTYPE_0RTT, FNR_EFRAME, "|frame not allowed in packet type|"},
        {{0x3e, 0x00, 0x00, 0x00, 0x00, 0x00}, FNR_PTYPE_HSK, FNR_EFRAME, "|MP frame in non-1RTT pkt|"},
    };
    for (const Case &c : cases) {
        conn_->conn_err = 0;
        conn_->conn_flag &= ~FNR_CONN_FLAG_ERROR;
        lines_.clear();
        EXPECT_EQ(run(c.payload, c.pkt_type), c.result) << c.line;
        EXPECT_EQ(conn_->conn_err, 0x0au) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
}

TEST_F(FrameLoopTest, PaddingOnlyIsAcceptedAndAnEmptyPacketIsAViolation)
{
    EXPECT_EQ(run({0x00, 0x00, 0x00}, FNR_PTYPE_SHORT_HEADER), 0);
    EXPECT_EQ(pi_.frame_types, fnr_frame_type_mask(FNR_FRAME_TYPE_PADDING));
    EXPECT_EQ(conn_->conn_err, 0u);

    EXPECT_EQ(run({}, FNR_PTYPE_SHORT_HEADER), 0);
    EXPECT_EQ(conn_->conn_err, 0x0au);
    EXPECT_TRUE(logged("|receive packet with no frame, closewith PROTOCOL_VIOLATION|"));
}

// RFC 9000 12.4: a frame type the endpoint does not know closes with FRAME_ENCODING_ERROR; the
// frames before it have taken effect, the rest of the packet does not run.
TEST_F(FrameLoopTest, UnknownFrameTypeIsAFrameEncodingError)
{
    struct Case {
        uint64_t code;
        uint32_t pkt_type;
    };
    const Case cases[] = {
        {0x21, FNR_PTYPE_SHORT_HEADER},
        {0x15228c02, FNR_PTYPE_SHORT_HEADER},
        {0x15228c0b, FNR_PTYPE_SHORT_HEADER},
        {0x3f00, FNR_PTYPE_SHORT_HEADER},
        {0x21, FNR_PTYPE_HSK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << " in " << fnr_pkt_type_to_str(c.pkt_type));
        conn_->conn_err = 0;
        conn_->conn_flag &= ~FNR_CONN_FLAG_ERROR;
        bytes b(16);
        b[0] = 0x01;  // a PING first: it takes effect
        uint8_t *e = fnr_varint_write(b.data() + 1, c.code);
        *e++ = 0x01;  // a PING after it: never reached
        b.resize((size_t)(e - b.data()));
        EXPECT_EQ(run(b, c.pkt_type), FNR_EFRAME);
        EXPECT_EQ(conn_->conn_err, 0x07u);
        EXPECT_NE(pi_.frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_PING), 0u);
        EXPECT_EQ(pi_.pos, buf_.data() + 1) << "stopped at the unknown frame";
        EXPECT_TRUE(logged("|unknown frame type|"));
    }
}

// A frame of an authenticated packet is never skipped silently: a code the datagram loop would
// take as "drop the datagram, no error" (ACK_EXT's empty timestamp range gives -631) closes the
// connection as a malformed frame instead, so the frames before it cannot take effect in a
// packet that is then neither acknowledged nor refused.
TEST_F(FrameLoopTest, AnEmptyAckExtTimestampRangeIsMalformed)
{
    // PING; ACK_EXT: largest 0, delay 0, no ranges, first range 0, timestamps follow, one range
    // of gap 0 with no timestamps; PING (never reached).
    const bytes b = {0x01, 0x40, 0xb1, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x01};
    const int r = run(b, FNR_PTYPE_SHORT_HEADER);
    EXPECT_EQ(r, FNR_EMALFORMED);
    EXPECT_FALSE(fnr_conn_is_ignorable_error(r));
    EXPECT_EQ(pi_.pos, buf_.data() + 1) << "stopped at the ACK_EXT";
}

TEST_F(FrameLoopTest, TruncatedFrameTypeIsMalformed)
{
    EXPECT_EQ(run({0x40}, FNR_PTYPE_SHORT_HEADER), FNR_EMALFORMED);
}

TEST_F(FrameLoopTest, DrainingSkipsThePacket)
{
    conn_->conn_state = FNR_CONN_STATE_DRAINING;
    EXPECT_EQ(run({0x08, 0x00, 0x61}, FNR_PTYPE_INIT), 0);
    EXPECT_EQ(pi_.pos, pi_.last);
    EXPECT_EQ(conn_->conn_err, 0u);
    EXPECT_TRUE(logged("|draining state, skip|"));
}

TEST_F(FrameLoopTest, ClosingReentersImmediateCloseForAnAck)
{
    conn_->conn_state = FNR_CONN_STATE_CLOSING;
    EXPECT_EQ(run({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, FNR_PTYPE_SHORT_HEADER), 0);
    EXPECT_EQ(pi_.pos, pi_.last);
    EXPECT_EQ(pi_.frame_types, 0u);
    EXPECT_TRUE(logged("|closing state|frame_type:2|"));
}

}  // namespace
