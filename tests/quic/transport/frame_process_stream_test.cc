// Stream, crypto and flow-control frame handlers, driven with hand-built 1-RTT packet records on
// a bare server connection (stream_fixture's Endpoint: client streams 0, 4, 8 ... are the peer's).
#include "quic/transport/frame_process_std.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_process.h"
#include "quic/transport/packet_in.h"
#include "stream_fixture.h"

namespace {

using namespace stream_fixture;

// The three limits are sized so that each can be hit alone. Two full streams use 2000 of the 2500
// connection bytes, so a third stream crosses the connection limit at byte 501 while still well
// inside its own window of 1000.
constexpr uint64_t kWindow = 1000;      // stream receive window
constexpr uint64_t kConnWindow = 2500;  // connection receive window
// Four client bidirectional streams means ids 0, 4, 8 and 12. Id 16, written as 4 * kMaxStreams in
// the tests, is the first one refused.
constexpr uint64_t kMaxStreams = 4;

using Gen = std::function<int(uint8_t *, const uint8_t *)>;
using Handler = int (*)(fnr_conn_t *, fnr_packet_in_t *);

// The record's pos and last point into bytes, so both members must live together. A copied Packet
// would still point into the buffer of the one it was copied from.
struct Packet {
    std::vector<uint8_t> bytes;
    fnr_packet_in_t pi{};
};

// A packet record holding one frame, as the frame loop hands it over.
void build(Packet &pkt, const Gen &gen, uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER)
{
    // The buffer is scratch space for the generator and has to exceed the largest frame built
    // here, a CRYPTO frame with 16384 payload bytes plus its header.
    pkt.bytes.assign(20000, 0);
    int n = gen(pkt.bytes.data(), pkt.bytes.data() + pkt.bytes.size());
    ASSERT_GT(n, 0);
    // Cut to the encoded length before pos and last are taken. Left at 20000 bytes, the zero
    // padding would count as part of the packet, and the check in run() that the whole frame was
    // consumed would fail.
    pkt.bytes.resize(static_cast<size_t>(n));
    fnr_packet_in_reset(&pkt.pi);
    pkt.pi.pkt_type = pkt_type;
    // The packet number space follows from the packet type, so the same generator can be replayed
    // as Initial, Handshake, 0-RTT or 1-RTT by changing one argument.
    pkt.pi.pns = fnr_pkt_type_to_pns(pkt_type);
    pkt.pi.pos = pkt.bytes.data();
    pkt.pi.last = pkt.bytes.data() + pkt.bytes.size();
    pkt.pi.path_id = 0;
    pkt.pi.recv_time = g_now;
}

// Builds a one-frame packet, passes it to the handler and returns the handler's result. The read
// position is checked only on success, since a handler that refuses a frame may stop anywhere in
// it. The packet bytes are freed on return, so nothing a test looks at later may still point into
// them; tests that need the record afterwards call build() themselves.
int run(fnr_conn_t *conn, Handler h, const Gen &gen, uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER)
{
    Packet pkt;
    build(pkt, gen, pkt_type);
    int r = h(conn, &pkt.pi);
    if (r == 0) {
        EXPECT_EQ(pkt.pi.pos, pkt.pi.last) << "handler did not consume its frame";
    }
    return r;
}

// The arguments are captured by value because the generator runs later, inside build(). The check
// on written catches a generator that fitted less payload than asked, in which case the offsets in
// the test would no longer describe the frame.
Gen stream(uint64_t id, uint64_t off, size_t len, bool fin, uint8_t fill = 0x61)
{
    return [=](uint8_t *p, const uint8_t *end) {
        std::vector<uint8_t> data(len, fill);
        size_t written = 0;
        int n = fnr_gen_stream_frame(p, end, id, off, fin, data.data(), len, &written, nullptr);
        EXPECT_EQ(written, len);
        return n;
    };
}

int recv_stream(fnr_conn_t *c, uint64_t id, uint64_t off, size_t len, bool fin)
{
    return run(c, fnr_process_stream_frame, stream(id, off, len, fin));
}

// The server endpoint is the side under test. The client endpoint only serves as the argument to
// learn() and never receives a frame. Tests that expect a connection error in several cases build
// a new Endpoint per case, because conn_err and the error flag stay on the connection.
class FrameProcessStream : public StreamFixture {
protected:
    Endpoint ep{FNR_CONN_TYPE_SERVER, kWindow, kConnWindow, kMaxStreams};
    Endpoint peer{FNR_CONN_TYPE_CLIENT, kWindow, kConnWindow, kMaxStreams};
    // Taken from ep, so it must be declared after it: members are initialised in declaration
    // order.
    fnr_conn_t *c = ep.conn;
    void SetUp() override
    {
        StreamFixture::SetUp();
        ep.learn(peer);
    }
};

// ---- STREAM: effects and errors as a table ----------------------------------------------------

struct StreamCase {
    const char *name;
    std::vector<std::function<int(fnr_conn_t *)>> before;  // earlier frames, each must give 0
    std::function<int(fnr_conn_t *)> frame;
    int result;
    // Expected conn_err, the QUIC transport error code. 0 means that no error was recorded, and
    // the table loop then also expects the error flag to be clear.
    uint64_t wire_err;
};

TEST_F(FrameProcessStream, StreamFrameTable)
{
    auto S = [](uint64_t id, uint64_t off, size_t len, bool fin) {
        return [=](fnr_conn_t *conn) { return recv_stream(conn, id, off, len, fin); };
    };
    // Window rows, traced: offset 990 plus 11 bytes ends at 1001 and breaks the stream limit of
    // 1000, while 990 plus 10 ends exactly on it and passes. For the connection, 1000 + 1000 + 501
    // = 2501 exceeds 2500. The codes are FLOW_CONTROL_ERROR (0x03), STREAM_LIMIT_ERROR (0x04),
    // STREAM_STATE_ERROR (0x05) and FINAL_SIZE_ERROR (0x06).
    const std::vector<StreamCase> cases = {
        {"in order", {}, S(0, 0, 100, false), 0, 0},
        {"repeat of merged bytes is dropped", {S(0, 0, 100, false)}, S(0, 10, 50, false), 0, 0},
        {"out of order then the gap", {S(0, 100, 100, false)}, S(0, 0, 100, false), 0, 0},
        {"FIN repeated with the same end", {S(0, 0, 100, true)}, S(0, 0, 100, true), 0, 0},
        {"FIN-only at the merged end", {S(0, 0, 100, false)}, S(0, 100, 0, true), 0, 0},
        {"data past the final size", {S(0, 0, 100, true)}, S(0, 100, 10, false), FNR_EPROTO, 0x06},
        {"FIN that moves the final size", {S(0, 0, 100, true)}, S(0, 0, 120, true), FNR_EPROTO, 0x06},
        {"FIN below data already received", {S(0, 0, 100, false)}, S(0, 0, 50, true), FNR_EPROTO, 0x06},
        {"past the stream window", {}, S(0, kWindow - 10, 11, false), FNR_EPROTO, 0x03},
        {"stream window reached exactly", {}, S(0, kWindow - 10, 10, false), 0, 0},
        {"past the connection window",
         {S(0, 0, kWindow, false), S(4, 0, kWindow, false)},
         S(8, 0, kConnWindow - 2 * kWindow + 1, false),
         FNR_EPROTO,
         0x03},
        {"peer stream beyond the granted count", {}, S(4 * kMaxStreams, 0, 1, false), FNR_EPROTO, 0x04},
        {"own stream never opened is dropped", {}, S(1, 0, 10, false), 0, 0},
        {"on a send-only stream of this side",
         {[](fnr_conn_t *conn) { return fnr_stream_create_local(conn, true, nullptr) != nullptr ? 0 : -1; }},
         S(3, 0, 10, false),
         FNR_EPROTO,
         0x05},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new connection per row keeps an error or a used-up window in one row from deciding the
        // next.
        Endpoint e{FNR_CONN_TYPE_SERVER, kWindow, kConnWindow, kMaxStreams};
        e.learn(peer);
        for (const auto &b : tc.before) {
            ASSERT_EQ(b(e.conn), 0);
        }
        // The preparing frames must leave no error behind; otherwise the checks below could pass
        // on an error that the frame under test did not cause.
        ASSERT_EQ(e.conn->conn_err, 0u);
        EXPECT_EQ(tc.frame(e.conn), tc.result);
        EXPECT_EQ(e.conn->conn_err, tc.wire_err);
        // The flag and the code have to agree: the flag is set exactly when a wire error is
        // expected.
        EXPECT_EQ((e.conn->conn_flag & FNR_CONN_FLAG_ERROR) != 0, tc.wire_err != 0);
    }
}

TEST_F(FrameProcessStream, StreamDataIsDeliveredInOrderAcrossGapsAndOverlaps)
{
    // All pieces are cut from this one buffer, so the bytes read back can be compared with it. A
    // piece carries FIN when it ends at byte 900, which only {800, 100} does.
    std::vector<uint8_t> data = pattern(900, 7);
    auto piece = [&](uint64_t off, size_t len) {
        return [&data, off, len](uint8_t *p, const uint8_t *end) {
            size_t written = 0;
            return fnr_gen_stream_frame(p, end, 0, off, off + len == data.size(), data.data() + off, len, &written,
                                        nullptr);
        };
    };
    // Out of order, overlapping, repeated; the FIN piece first.
    for (auto [off, len] : std::vector<std::pair<uint64_t, size_t>>{
             {800, 100}, {300, 200}, {250, 300}, {0, 100}, {50, 300}, {300, 200}, {540, 300}}) {
        // The pieces total 1500 bytes but cover 900. The first three leave 250-550 and 800-900
        // waiting, {0, 100} starts the contiguous part, {50, 300} joins it up to 550, {300, 200}
        // adds nothing, and {540, 300} reaches 840 and so closes the gap to the FIN piece.
        ASSERT_EQ(run(c, fnr_process_stream_frame, piece(off, len)), 0) << off;
    }
    fnr_stream_t *s = ep.find(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_DATA_RECVD);
    EXPECT_EQ(s->recv_contiguous, 900u);
    EXPECT_EQ(c->fc_data_recved, 900u);  // overlaps are counted once
    // Larger than the stream, so a result of 900 shows where the data ended and not where the
    // buffer did.
    std::vector<uint8_t> out(2000);
    int fin = 0;
    ASSERT_EQ(fnr_stream_recv(s, out.data(), out.size(), &fin), 900);
    EXPECT_EQ(fin, 1);
    out.resize(900);
    EXPECT_EQ(out, data);
    EXPECT_GT(s->first_frame_time, 0u);
    ASSERT_EQ(s->path_metrics_count, 1u);
    // Frames are counted as they arrive, so the wholly repeated {300, 200} piece counts too,
    // unlike in the flow-control total above.
    EXPECT_EQ(s->path_metrics[0].recv_frames, 7u);
}

TEST_F(FrameProcessStream, StreamFrameInInitialOrHandshakePacketIsProtocolViolation)
{
    // The packet type is checked before any stream is looked up or created: besides
    // PROTOCOL_VIOLATION (0x0a), stream 0 must not exist afterwards.
    for (uint32_t type : {FNR_PTYPE_INIT, FNR_PTYPE_HSK}) {
        Endpoint e{FNR_CONN_TYPE_SERVER, kWindow, kConnWindow, kMaxStreams};
        EXPECT_EQ(run(e.conn, fnr_process_stream_frame, stream(0, 0, 10, false), type), FNR_EPROTO);
        EXPECT_EQ(e.conn->conn_err, 0x0au);
        EXPECT_EQ(e.find(0), nullptr);
    }
    // 0-RTT carries STREAM.
    EXPECT_EQ(run(c, fnr_process_stream_frame, stream(0, 0, 10, false), FNR_PTYPE_0RTT), 0);
}

TEST_F(FrameProcessStream, MalformedStreamFrameIsFrameEncodingError)
{
    Packet pkt;
    build(pkt, stream(0, 0, 100, false));
    // The frame still declares 100 bytes of data, but only 90 remain before the end. The handler
    // is called directly because run() would build an intact packet. The result is FNR_EFRAME
    // here, not the FNR_EPROTO given for well-formed frames that break a rule.
    pkt.pi.last -= 10;  // Length runs past the packet
    EXPECT_EQ(fnr_process_stream_frame(c, &pkt.pi), FNR_EFRAME);
    EXPECT_EQ(c->conn_err, 0x07u);
}

TEST_F(FrameProcessStream, TooManyBufferedPiecesGivesLimitWithoutWireError)
{
    // Windows of 1 MiB keep flow control out of the way, so that the number of buffered pieces is
    // the limit reached first.
    Endpoint e{FNR_CONN_TYPE_SERVER, 1u << 20, 1u << 20, kMaxStreams};
    e.learn(peer);
    // 1-byte pieces with a gap before each: none can merge.
    for (uint64_t i = 0; i < FNR_STREAM_MAX_RECV_FRAMES; i++) {
        // Offsets 1, 3, 5 and so on. Byte 0 never arrives, so nothing becomes contiguous and each
        // piece keeps its own slot until the buffer is full.
        ASSERT_EQ(recv_stream(e.conn, 0, 2 * i + 1, 1, false), 0) << i;
    }
    // One piece too many is refused with FNR_ELIMIT but leaves conn_err at 0, in contrast to the
    // CRYPTO limits further down, which record an error code with the same result.
    EXPECT_EQ(recv_stream(e.conn, 0, 2 * FNR_STREAM_MAX_RECV_FRAMES + 1, 1, false), FNR_ELIMIT);
    EXPECT_EQ(e.conn->conn_err, 0u);
}

TEST_F(FrameProcessStream, DataForAClosedAndFreedOwnStreamIsDropped)
{
    Endpoint cli{FNR_CONN_TYPE_CLIENT, kWindow, kConnWindow, kMaxStreams};
    cli.learn(ep);
    fnr_stream_t *s = fnr_stream_create_local(cli.conn, false, nullptr);
    ASSERT_NE(s, nullptr);
    // Saved first, because s must not be touched once the stream is destroyed.
    const uint64_t id = s->stream_id;
    fnr_destroy_stream(s);
    EXPECT_EQ(run(cli.conn, fnr_process_stream_frame, stream(id, 0, 10, true)), 0);
    EXPECT_EQ(cli.conn->conn_err, 0u);
    // The late frame must not bring the stream back. It is consumed in full, which run() checks,
    // and then has no effect.
    EXPECT_EQ(cli.find(id), nullptr);
}

// ---- RESET_STREAM, STOP_SENDING --------------------------------------------------------------

Gen reset(uint64_t id, uint64_t code, uint64_t final_size)
{
    return [=](uint8_t *p, const uint8_t *end) { return fnr_gen_reset_stream_frame(p, end, id, code, final_size); };
}

TEST_F(FrameProcessStream, ResetStreamFinalSizeIsChecked)
{
    struct Case {
        const char *name;
        uint64_t received;   // bytes of stream 0 received first (no FIN)
        uint64_t final_size;
        int result;
        uint64_t wire_err;
    };
    // The final size is held against both ends. With 300 bytes received, 299 would take back data
    // that has already arrived (0x06); 1001 exceeds the window of 1000 (0x03). 2^62 - 1 is the
    // largest value a QUIC variable-length integer can carry, so it is the hardest test for sums
    // that might overflow.
    const Case cases[] = {
        {"final size 0 on an untouched stream", 0, 0, 0, 0},
        {"final size at the received end", 300, 300, 0, 0},
        {"final size inside the window", 300, 800, 0, 0},
        {"final size below what arrived", 300, 299, FNR_EPROTO, 0x06},
        {"final size 0 after data", 300, 0, FNR_EPROTO, 0x06},
        {"final size beyond the stream window", 0, kWindow + 1, FNR_EPROTO, 0x03},
        {"final size 2^62 - 1", 300, (1ULL << 62) - 1, FNR_EPROTO, 0x03},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Endpoint e{FNR_CONN_TYPE_SERVER, kWindow, kConnWindow, kMaxStreams};
        e.learn(peer);
        // With received at 0 the RESET_STREAM is the first frame for the stream, and the lookup
        // below shows that it creates the stream, even when its final size is then refused.
        if (tc.received > 0) {
            ASSERT_EQ(recv_stream(e.conn, 0, 0, tc.received, false), 0);
        }
        const uint64_t recved = e.conn->fc_data_recved;
        EXPECT_EQ(run(e.conn, fnr_process_reset_stream_frame, reset(0, 77, tc.final_size)), tc.result);
        EXPECT_EQ(e.conn->conn_err, tc.wire_err);
        fnr_stream_t *s = e.find(0);
        ASSERT_NE(s, nullptr);
        if (tc.result == 0) {
            EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_RESET_RECVD);
            // A reset charges the connection for the whole final size, including bytes that never
            // came. In the 300/800 row the counter goes from 300 to 800, so both sides agree on
            // the credit used.
            EXPECT_EQ(e.conn->fc_data_recved, tc.final_size);
            EXPECT_EQ(s->err_code, 77u);
            EXPECT_STREQ(s->close_msg, "remote reset");
        } else {
            EXPECT_EQ(e.conn->fc_data_recved, recved);  // no counter moved, none wrapped
            EXPECT_NE(s->recv_state, FNR_RECV_STREAM_ST_RESET_RECVD);
        }
    }
}

// Global because the callback is a plain function pointer, so its lambda cannot capture anything.
// Each case sets it back to 0 before its first frame.
int g_closing_notices = 0;

// A second RESET_STREAM changes nothing: one closing notice, the first error code, the counters
// moved once; only a different final size is an error (FINAL_SIZE_ERROR).
TEST_F(FrameProcessStream, RepeatedResetStreamIsIdempotent)
{
    struct Case {
        const char *name;
        uint64_t code, final_size;
        int result;
        uint64_t wire_err;
    };
    // The first reset uses code 77 and final size 500. The same size is accepted again whatever
    // the code, but the stored code stays 77; 600 contradicts the size already fixed.
    const Case cases[] = {
        {"the same reset again", 77, 500, 0, 0},
        {"another error code", 78, 500, 0, 0},
        {"another final size", 77, 600, FNR_EPROTO, 0x06},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Endpoint e{FNR_CONN_TYPE_SERVER, kWindow, kConnWindow, kMaxStreams};
        e.learn(peer);
        e.conn->app_proto_cbs.stream_cbs.stream_closing_notify = [](fnr_stream_t *, uint64_t, void *) {
            g_closing_notices++;
        };
        g_closing_notices = 0;
        ASSERT_EQ(recv_stream(e.conn, 0, 0, 300, false), 0);
        ASSERT_EQ(run(e.conn, fnr_process_reset_stream_frame, reset(0, 77, 500)), 0);
        fnr_stream_t *s = e.find(0);
        ASSERT_NE(s, nullptr);
        const uint64_t recved = e.conn->fc_data_recved;
        const uint64_t read = e.conn->fc_data_read;
        (void)e.drain();
        EXPECT_EQ(run(e.conn, fnr_process_reset_stream_frame, reset(0, tc.code, tc.final_size)), tc.result);
        EXPECT_EQ(e.conn->conn_err, tc.wire_err);
        EXPECT_EQ(g_closing_notices, 1);
        EXPECT_EQ(s->err_code, 77u);
        EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_RESET_RECVD);
        EXPECT_EQ(e.conn->fc_data_recved, recved);
        EXPECT_EQ(e.conn->fc_data_read, read);
        // The answer to the first reset was drained before the second one arrived, so anything
        // found here would come from the repeat. This also holds for the row that ends in an
        // error.
        EXPECT_TRUE(e.drain().empty()) << "no second answering RESET_STREAM";
    }
}

TEST_F(FrameProcessStream, ResetAndStopSendingAnswerWithResetStream)
{
    // RESET_STREAM on a bidirectional stream whose send side is open: answered with the peer's
    // code; STOP_SENDING: answered with 0x10c.
    ASSERT_EQ(recv_stream(c, 0, 0, 10, false), 0);
    ASSERT_EQ(recv_stream(c, 4, 0, 10, false), 0);
    (void)ep.drain();
    ASSERT_EQ(run(c, fnr_process_reset_stream_frame, reset(0, 0x33, 10)), 0);
    ASSERT_EQ(run(c, fnr_process_stop_sending_frame,
                  [](uint8_t *p, const uint8_t *end) { return fnr_gen_stop_sending_frame(p, end, 4, 0x44); }),
              0);
    std::vector<Frame> out = ep.drain();
    std::vector<std::pair<uint64_t, uint64_t>> resets;
    // Other frame types may be queued as well, so just the RESET_STREAM frames are picked out, in
    // the order they were sent.
    for (const Frame &f : out) {
        if (f.f.bit == FNR_FRAME_TYPE_RESET_STREAM) {
            resets.emplace_back(f.f.reset_stream.stream_id, f.f.reset_stream.app_error_code);
        }
    }
    // The order matters: stream 0 was handled first. Its answer repeats the peer's 0x33, while the
    // 0x44 from STOP_SENDING is not passed back.
    EXPECT_EQ(resets, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0x33}, {4, 0x10c}}));
}

TEST_F(FrameProcessStream, DirectionRulesGiveStreamStateError)
{
    struct Case {
        const char *name;
        Handler h;
        Gen gen;
    };
    // Stream 2: the client's unidirectional stream, receive-only here. Stream 3: this server's
    // unidirectional stream, send-only.
    const Case cases[] = {
        {"STOP_SENDING on a receive-only stream", fnr_process_stop_sending_frame,
         [](uint8_t *p, const uint8_t *end) { return fnr_gen_stop_sending_frame(p, end, 2, 1); }},
        {"MAX_STREAM_DATA on a receive-only stream", fnr_process_max_stream_data_frame,
         [](uint8_t *p, const uint8_t *end) { return fnr_gen_max_stream_data_frame(p, end, 2, 5000); }},
        {"RESET_STREAM on a send-only stream", fnr_process_reset_stream_frame, reset(3, 1, 0)},
        {"STREAM_DATA_BLOCKED on a send-only stream", fnr_process_stream_data_blocked_frame,
         [](uint8_t *p, const uint8_t *end) { return fnr_gen_stream_data_blocked_frame(p, end, 3, 0); }},
    };
    // No frame has arrived for stream 2 when its two rows run, so its direction has to be known
    // from the id alone.
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Endpoint e{FNR_CONN_TYPE_SERVER, kWindow, kConnWindow, kMaxStreams};
        e.learn(peer);
        // The first unidirectional stream a server opens has id 3. It must exist, so that the two
        // rows for it test the direction and not an unopened stream.
        ASSERT_NE(fnr_stream_create_local(e.conn, true, nullptr), nullptr);  // stream 3
        EXPECT_EQ(run(e.conn, tc.h, tc.gen), FNR_EPROTO);
        EXPECT_EQ(e.conn->conn_err, 0x05u);
    }
}

// ---- limits ------------------------------------------------------------------------------------

TEST_F(FrameProcessStream, MaxDataAndMaxStreamData)
{
    // The blocked flag is set by hand to show when it is cleared: a limit that does not grow
    // leaves it alone, a higher one removes it.
    c->conn_flag |= FNR_CONN_FLAG_DATA_BLOCKED;
    const uint64_t old = c->fc_send_window;
    auto max_data = [](uint64_t v) {
        return [v](uint8_t *p, const uint8_t *end) { return fnr_gen_max_data_frame(p, end, v); };
    };
    // A lower limit is ignored and is no error, since packets can be reordered and an older
    // MAX_DATA may arrive late. Accepting it would take back credit already granted.
    ASSERT_EQ(run(c, fnr_process_max_data_frame, max_data(old - 1)), 0);
    EXPECT_EQ(c->fc_send_window, old);
    EXPECT_NE(c->conn_flag & FNR_CONN_FLAG_DATA_BLOCKED, 0u);
    ASSERT_EQ(run(c, fnr_process_max_data_frame, max_data(old + 5000)), 0);
    EXPECT_EQ(c->fc_send_window, old + 5000);
    EXPECT_EQ(c->conn_flag & FNR_CONN_FLAG_DATA_BLOCKED, 0u);

    // One byte from the peer is enough to create stream 0, whose send side is then used for the
    // same two checks at stream level.
    ASSERT_EQ(recv_stream(c, 0, 0, 1, false), 0);
    fnr_stream_t *s = ep.find(0);
    s->stream_flag |= FNR_STREAM_FLAG_DATA_BLOCKED;
    const uint64_t sold = s->send_max_data;
    auto msd = [](uint64_t v) {
        return [v](uint8_t *p, const uint8_t *end) { return fnr_gen_max_stream_data_frame(p, end, 0, v); };
    };
    ASSERT_EQ(run(c, fnr_process_max_stream_data_frame, msd(sold / 2)), 0);
    EXPECT_EQ(s->send_max_data, sold);
    // Any increase counts: a single extra byte of credit raises the limit and clears the flag.
    ASSERT_EQ(run(c, fnr_process_max_stream_data_frame, msd(sold + 1)), 0);
    EXPECT_EQ(s->send_max_data, sold + 1);
    EXPECT_EQ(s->stream_flag & FNR_STREAM_FLAG_DATA_BLOCKED, 0u);
}

TEST_F(FrameProcessStream, MaxStreams)
{
    auto ms = [](uint64_t v, bool bidi) {
        return [=](uint8_t *p, const uint8_t *end) { return fnr_gen_max_streams_frame(p, end, v, bidi); };
    };
    // The bidirectional and unidirectional limits are separate, so 7 for one kind leaves 50 for
    // the other untouched, and the later 20 does not lower the 50.
    ASSERT_EQ(run(c, fnr_process_max_streams_frame, ms(50, true)), 0);
    ASSERT_EQ(run(c, fnr_process_max_streams_frame, ms(7, false)), 0);
    ASSERT_EQ(run(c, fnr_process_max_streams_frame, ms(20, true)), 0);  // lower: kept
    EXPECT_EQ(c->fc_remote_max_streams_bidi, 50u);
    EXPECT_EQ(c->fc_remote_max_streams_uni, 7u);
    // 2^60 is the highest valid count: ids of one kind are 4 apart, and 4 * 2^60 = 2^62 is the end
    // of the id range.
    ASSERT_EQ(run(c, fnr_process_max_streams_frame, ms(1ULL << 60, true)), 0);
    EXPECT_EQ(c->fc_remote_max_streams_bidi, 1ULL << 60);
    // Above 2^60: refused without a wire error of its own (the engine records FRAME_ENCODING_ERROR).
    EXPECT_EQ(run(c, fnr_process_max_streams_frame, ms((1ULL << 60) + 1, false)), FNR_EPROTO);
    EXPECT_EQ(c->conn_err, 0u);
    EXPECT_EQ(c->fc_remote_max_streams_uni, 7u);
}

TEST_F(FrameProcessStream, DataBlockedAndStreamDataBlockedRaiseTheAdvertisedLimits)
{
    // Nothing read yet: the limits already equal read + window.
    auto db = [](uint64_t v) { return [v](uint8_t *p, const uint8_t *end) { return fnr_gen_data_blocked_frame(p, end, v); }; };
    auto sdb = [](uint64_t v) {
        return [v](uint8_t *p, const uint8_t *end) { return fnr_gen_stream_data_blocked_frame(p, end, 0, v); };
    };
    ASSERT_EQ(recv_stream(c, 0, 0, kWindow, false), 0);
    (void)ep.drain();
    // The target is bytes read plus the window, here 0 + 2500. The limit already stands there, so
    // being blocked earns the peer no credit until the application reads.
    ASSERT_EQ(run(c, fnr_process_data_blocked_frame, db(kConnWindow)), 0);
    ASSERT_EQ(run(c, fnr_process_stream_data_blocked_frame, sdb(kWindow)), 0);
    EXPECT_EQ(count_bit(ep.drain(), FNR_FRAME_TYPE_MAX_DATA), 0u);

    // Read a part without the read-side updates: the blocked frames lift the limits.
    fnr_stream_t *s = ep.find(0);
    // The stream limit is worked out from next_read_offset and the connection limit from
    // fc_data_read, so both have to be moved: 600 + 1000 = 1600 for the stream and 600 + 2500 =
    // 3100 for the connection.
    s->next_read_offset = 600;
    c->fc_data_read = 600;
    ASSERT_EQ(run(c, fnr_process_data_blocked_frame, db(kConnWindow)), 0);
    ASSERT_EQ(run(c, fnr_process_stream_data_blocked_frame, sdb(kWindow)), 0);
    EXPECT_EQ(c->fc_recv_window, 600 + kConnWindow);
    EXPECT_EQ(s->recv_max_data, 600 + kWindow);
    std::vector<Frame> out = ep.drain();
    ASSERT_EQ(count_bit(out, FNR_FRAME_TYPE_MAX_DATA), 1u);
    ASSERT_EQ(count_bit(out, FNR_FRAME_TYPE_MAX_STREAM_DATA), 1u);
    // The frames sent must carry the same values as the stored limits; otherwise the peer would
    // work with a limit this side does not enforce.
    for (const Frame &f : out) {
        if (f.f.bit == FNR_FRAME_TYPE_MAX_DATA) {
            EXPECT_EQ(f.f.value, 600 + kConnWindow);
        } else if (f.f.bit == FNR_FRAME_TYPE_MAX_STREAM_DATA) {
            EXPECT_EQ(f.f.stream_value.value, 600 + kWindow);
        }
    }
    // A peer that claims a limit at or above the target gets nothing more.
    ASSERT_EQ(run(c, fnr_process_data_blocked_frame, db(600 + kConnWindow)), 0);
    EXPECT_EQ(count_bit(ep.drain(), FNR_FRAME_TYPE_MAX_DATA), 0u);
}

TEST_F(FrameProcessStream, StreamsBlockedNeverLiftsConcurrencyAboveTheInitialLimit)
{
    auto sb = [](uint64_t v) {
        return [v](uint8_t *p, const uint8_t *end) { return fnr_gen_streams_blocked_frame(p, end, v, true); };
    };
    // Opens streams 0, 4, 8 and 12 and leaves them open, which uses up the whole grant.
    for (uint64_t i = 0; i < kMaxStreams; i++) {
        ASSERT_EQ(recv_stream(c, 4 * i, 0, 1, false), 0);
    }
    (void)ep.drain();
    // The peer holds all it may; repeated STREAMS_BLOCKED grant nothing.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(run(c, fnr_process_streams_blocked_frame, sb(kMaxStreams)), 0);
    }
    EXPECT_EQ(count_bit(ep.drain(), FNR_FRAME_TYPE_MAX_STREAMS), 0u);
    EXPECT_EQ(c->fc_local_max_streams_bidi, kMaxStreams);
    // Enforcement must match what was announced: after five STREAMS_BLOCKED frames, the fifth
    // stream, id 16, is still refused with STREAM_LIMIT_ERROR.
    EXPECT_EQ(recv_stream(c, 4 * kMaxStreams, 0, 1, false), FNR_EPROTO);
    EXPECT_EQ(c->conn_err, 0x04u);
}

TEST_F(FrameProcessStream, StreamsBlockedAfterStreamsWereFreedAnnouncesTheCredit)
{
    auto sb = [](uint64_t v) {
        return [v](uint8_t *p, const uint8_t *end) { return fnr_gen_streams_blocked_frame(p, end, v, true); };
    };
    ASSERT_EQ(recv_stream(c, 0, 0, 1, false), 0);
    // Freeing a stream is what earns credit. The limit counts streams over the life of the
    // connection, so one freed stream plus four that may be open at once gives 5. Whatever the
    // release itself queued is drained before the blocked frame, so the MAX_STREAMS counted below
    // was queued afterwards.
    fnr_destroy_stream(ep.find(0));
    (void)ep.drain();
    ASSERT_EQ(run(c, fnr_process_streams_blocked_frame, sb(kMaxStreams)), 0);
    EXPECT_EQ(c->fc_local_max_streams_bidi, kMaxStreams + 1);
    std::vector<Frame> out = ep.drain();
    ASSERT_EQ(count_bit(out, FNR_FRAME_TYPE_MAX_STREAMS), 1u);
}

// ---- CRYPTO ------------------------------------------------------------------------------------

int noop_new_packet(void *, uint32_t, uint8_t **, uint8_t **) { return FNR_ENOPACKET; }
void noop_commit(void *, uint32_t, size_t, uint64_t, size_t) {}
void noop_recycle(void *, uint32_t) {}
int noop_check(void *) { return 0; }
void noop_wakeup(void *) {}
void noop_raise(void *, uint64_t) {}
// Callbacks that do nothing, listed by position, so their order must follow the members of the ops
// struct. The first refuses every request for a packet, so the crypto streams cannot send and the
// tests see just the receiving side.
const fnr_crypto_conn_ops_t kCryptoOps = {noop_new_packet, noop_commit, noop_recycle, noop_check, noop_wakeup, noop_raise};

// Attaches a set of crypto streams to a bare connection. The connection points at set, and set
// points at lists and at fields of the connection, so a CryptoSet must not be copied or moved.
// Declare it after its Endpoint: it is then destroyed first, while the connection it refers to
// still exists.
struct CryptoSet {
    fnr_crypto_streams_t set{};
    fnr_list_head_t lists[FNR_ENC_LEV_MAX];
    explicit CryptoSet(fnr_conn_t *conn)
    {
        set.conn = conn;
        set.ops = &kCryptoOps;
        set.log = conn->log;
        set.is_server = conn->conn_type == FNR_CONN_TYPE_SERVER;
        set.conn_state = &conn->conn_state;
        set.conn_flag = &conn->conn_flag;
        for (uint32_t i = 0; i < FNR_ENC_LEV_MAX; i++) {
            fnr_list_init(&lists[i]);
            // 0-RTT gets no send list, as CRYPTO frames are not allowed at that level.
            set.send_lists[i] = i == FNR_ENC_LEV_0RTT ? nullptr : &lists[i];
        }
        conn->crypto_streams = &set;
    }
    ~CryptoSet() { fnr_destroy_crypto_streams(&set); }
};

Gen crypto(uint64_t off, size_t len)
{
    return [=](uint8_t *p, const uint8_t *end) {
        std::vector<uint8_t> data(len, 0x16);
        size_t written = 0;
        int n = fnr_gen_crypto_frame(p, end, off, data.data(), len, &written);
        EXPECT_EQ(written, len);
        return n;
    };
}

TEST_F(FrameProcessStream, CryptoOutOfOrderIsBufferedAndServerPreparesTheNextLevel)
{
    CryptoSet cs(c);
    c->conn_state = FNR_CONN_STATE_S_INIT;
    Packet pkt;
    // Bytes 0-99 are missing, so the frame has to wait in the buffer. build() is used directly
    // because the test reads frame_types from the record after the call.
    build(pkt, crypto(100, 50), FNR_PTYPE_INIT);
    ASSERT_EQ(fnr_process_crypto_frame(c, &pkt.pi), 0);
    EXPECT_NE(pkt.pi.frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_CRYPTO), 0u);
    EXPECT_NE(c->conn_flag & FNR_CONN_FLAG_INIT_RECVD, 0u);
    ASSERT_NE(cs.set.stream[FNR_ENC_LEV_INIT], nullptr);
    EXPECT_EQ(cs.set.stream[FNR_ENC_LEV_INIT]->recv_frames_count, 1u);
    // Handling Initial data prepares the Handshake stream and no further level; Handshake data
    // then prepares 1-RTT. Neither step waits for contiguous data, as both frames leave a gap at
    // the start.
    EXPECT_NE(cs.set.stream[FNR_ENC_LEV_HSK], nullptr);
    EXPECT_EQ(cs.set.stream[FNR_ENC_LEV_1RTT], nullptr);
    ASSERT_EQ(run(c, fnr_process_crypto_frame, crypto(10, 5), FNR_PTYPE_HSK), 0);
    EXPECT_NE(cs.set.stream[FNR_ENC_LEV_1RTT], nullptr);
}

TEST_F(FrameProcessStream, CryptoBufferLimitsRaiseCryptoBufferExceeded)
{
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, size_t>> before;
        std::pair<uint64_t, size_t> frame;
    };
    // 64 * 16384 bytes is exactly 1 MiB. The first piece starts at offset 1, so byte 0 is missing
    // and everything stays buffered.
    std::vector<std::pair<uint64_t, size_t>> one_mib;
    for (uint64_t i = 0; i < 64; i++) {
        one_mib.emplace_back(1 + i * 16384, 16384);
    }
    std::vector<std::pair<uint64_t, size_t>> many;
    for (uint64_t i = 0; i < FNR_CRYPTO_MAX_FRAMES; i++) {
        many.emplace_back(2 * i + 1, 1);
    }
    // Each row reaches one limit while staying clear of the others: the first holds just 64
    // frames, the second one byte per frame, and the third has nothing buffered and a single byte
    // placed too far ahead.
    const Case cases[] = {
        {"1 MiB buffered plus one byte", one_mib, {1 + 64 * 16384, 1}},
        {"1025th buffered frame", many, {2 * FNR_CRYPTO_MAX_FRAMES + 1, 1}},
        {"more than 10 MiB ahead", {}, {FNR_CRYPTO_MAX_AHEAD, 1}},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        Endpoint e{FNR_CONN_TYPE_CLIENT, kWindow, kConnWindow, kMaxStreams};
        CryptoSet cs(e.conn);
        for (auto [off, len] : tc.before) {
            ASSERT_EQ(run(e.conn, fnr_process_crypto_frame, crypto(off, len), FNR_PTYPE_HSK), 0);
        }
        EXPECT_EQ(run(e.conn, fnr_process_crypto_frame, crypto(tc.frame.first, tc.frame.second), FNR_PTYPE_HSK),
                  FNR_ELIMIT);
        // CRYPTO_BUFFER_EXCEEDED, which has to be recorded here: handshake data that was dropped
        // would leave the handshake stuck.
        EXPECT_EQ(e.conn->conn_err, 0x0du);
    }
}

TEST_F(FrameProcessStream, CryptoInZeroRttIsProtocolViolation)
{
    CryptoSet cs(c);
    EXPECT_EQ(run(c, fnr_process_crypto_frame, crypto(0, 10), FNR_PTYPE_0RTT), FNR_EPROTO);
    EXPECT_EQ(c->conn_err, 0x0au);
    // The frame is refused before a crypto stream is created for the 0-RTT level.
    EXPECT_EQ(cs.set.stream[FNR_ENC_LEV_0RTT], nullptr);
}

// Needs no connection: the read offset, the frame's offset and length, and the window size are all
// that is set. The frame ends at 150 + 50 = 200, and reading at 100 with a window of 100 allows
// exactly 200, while a window of 99 allows just 199.
TEST(FrameProcessStreamWindow, WithinWindow)
{
    fnr_stream_t s{};
    s.next_read_offset = 100;
    fnr_frame_stream_t f{};
    f.offset = 150;
    f.length = 50;
    EXPECT_EQ(fnr_stream_frame_within_window(&s, &f, 100), 0);
    EXPECT_EQ(fnr_stream_frame_within_window(&s, &f, 99), FNR_ELIMIT);
    // Adding the length of 50 in 64 bits gives 39, which would look well below the limit of 200,
    // so the overflow has to be detected before the comparison.
    f.offset = UINT64_MAX - 10;
    EXPECT_EQ(fnr_stream_frame_within_window(&s, &f, 100), FNR_ELIMIT);  // end wraps
}

}  // namespace
