// The bytestream extension: message collection and delivery on an HTTP/3 stream without a QUIC
// stream, and the engine switch (off in this system) over UDP.
#include "quic/http3/ext/h3_bytestream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quic/common/varint.h"
#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/conn.h"
#include "quic/transport/stream.h"
#include "tests/quic/http3/h3_loopback.h"

namespace {

// One on_read call as the test saw it. Empty data with fin 1 can be a notice that brings only the
// FIN, while empty data with fin 0 is a real message of length zero.
struct Delivery {
    std::string data;
    uint8_t fin;
};

// Drives the receive side by hand: a test feeds wire bytes to process_in, which collects messages,
// and then calls notify_read, which hands them to on_read. The fixture itself is the user data, so
// the static callbacks reach its counters and the got list through ud.
class BytestreamRecv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed memory leaves every field not set below null or 0. That includes h3c->conn, which
        // only the flow control test fills in.
        h3c = static_cast<fnr_h3_conn_t *>(calloc(1, sizeof(fnr_h3_conn_t)));
        h3c->flags = FNR_H3_CONN_FLAG_EXT_ENABLED;
        h3c->local_h3_conn_settings = fnr_h3_default_settings;
        // The slots are filled by position, so create, close and read must stay in this order; the
        // last one is left null.
        h3c->h3_ext_bs_callbacks = {&on_create, &on_close, &on_read, nullptr};
        h3s = fnr_h3_stream_create(h3c, nullptr, FNR_H3_STREAM_TYPE_BYTESTREAM, nullptr);
        ASSERT_NE(h3s, nullptr);
        // Creation calls on_create before it returns, and the -1 it gets back does not make
        // creation fail: bs must still be non-null.
        bs = fnr_h3_ext_bytestream_create_passive(h3c, h3s, this);
        ASSERT_NE(bs, nullptr);
    }
    // Teardown goes from the inside out: the bytestream hangs on h3s, and h3s was created on h3c.
    // Destroying the bytestream must call on_close exactly once and clear the stream's pointer to
    // it, so a test that destroys one itself has to set closes back to 0.
    void TearDown() override
    {
        fnr_h3_ext_bytestream_destroy(bs);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(h3s->h3_ext_bs, nullptr);
        fnr_h3_stream_destroy(h3s);
        free(h3c);
    }
    static int on_create(fnr_h3_ext_bytestream_t *, void *ud)
    {
        ++static_cast<BytestreamRecv *>(ud)->creates;
        return -1;   // a failing create notice is only logged
    }
    static int on_close(fnr_h3_ext_bytestream_t *, void *ud)
    {
        ++static_cast<BytestreamRecv *>(ud)->closes;
        return 0;
    }
    // Copies the bytes out during the call, so the checks do not depend on how long the message
    // buffer lives. The return value comes from read_result, which lets a test play an application
    // that fails.
    static int on_read(fnr_h3_ext_bytestream_t *, const void *data, size_t len, uint8_t fin, void *ud, uint64_t)
    {
        auto *t = static_cast<BytestreamRecv *>(ud);
        // std::string must not be built from a null pointer, so a notice without data uses the
        // empty literal with length 0.
        t->got.push_back({std::string(static_cast<const char *>(data ? data : ""), len), fin});
        return t->read_result;
    }

    // Builds a DATA frame: type 0x00, the length as a QUIC varint, then the payload. Below 64 the
    // length is one byte; above that the two-byte form with top bits 01 is used, so 300 (0x012c)
    // becomes 0x41 0x2c. Payloads must stay under 16384 bytes, or the length would run into the
    // two prefix bits.
    static std::vector<uint8_t> data_frame(const std::string &payload)
    {
        std::vector<uint8_t> f = {0x00};
        if (payload.size() < 64) {
            f.push_back(static_cast<uint8_t>(payload.size()));
        } else {
            f.push_back(static_cast<uint8_t>(0x40 | (payload.size() >> 8)));
            f.push_back(static_cast<uint8_t>(payload.size() & 0xff));
        }
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }

    // The fixture owns all three objects. A test may put a new bytestream in bs, and TearDown then
    // destroys that one.
    fnr_h3_conn_t *h3c = nullptr;
    fnr_h3_stream_t *h3s = nullptr;
    fnr_h3_ext_bytestream_t *bs = nullptr;
    int creates = 0, closes = 0, read_result = 0;
    std::vector<Delivery> got;
};

// Cuts the same wire bytes in two at each possible place, so the parser must carry its state over
// a break inside a type, a length or a payload. One bytestream serves all rounds, so each round
// must also leave it ready for the next.
TEST_F(BytestreamRecv, OneMessagePerDataFrameWhateverTheSplit)
{
    EXPECT_EQ(creates, 1);
    // 300 bytes need a two-byte length, so one of the splits falls between the two length bytes.
    std::string big(300, 'b');
    std::vector<uint8_t> wire = data_frame("first");
    // A reserved frame type between the messages is skipped.
    for (uint8_t b : {0x21, 0x02, 0xaa, 0xbb}) wire.push_back(b);
    std::vector<uint8_t> second = data_frame(big);
    wire.insert(wire.end(), second.begin(), second.end());
    std::vector<uint8_t> empty = data_frame("");
    wire.insert(wire.end(), empty.begin(), empty.end());

    // Both ends are included: split 0 and split wire.size() make one of the two calls empty, and
    // that call must return 0 and not an error.
    for (size_t split = 0; split <= wire.size(); ++split) {
        got.clear();
        ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, wire.data(), split, 0), static_cast<int64_t>(split)) << split;
        ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, wire.data() + split, wire.size() - split, 0),
                  static_cast<int64_t>(wire.size() - split));
        ASSERT_TRUE(fnr_h3_ext_bytestream_should_notify_read(bs)) << split << " msgs " << bs->msg_count;
        ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
        // Three and not four, since the reserved frame yields nothing; three and not two, since a
        // DATA frame of length zero is a message too.
        ASSERT_EQ(got.size(), 3u) << split;
        EXPECT_EQ(got[0].data, "first");
        EXPECT_EQ(got[1].data, big);
        EXPECT_EQ(got[2].data, "");
        EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
    }
    // The wire is 7 + 4 + 303 + 2 = 316 bytes, so the loop ran 317 times and the count is 305 *
    // 317 = 96,685. Only DATA payload is counted, not the frame headers or the skipped frame.
    EXPECT_EQ(fnr_h3_ext_bytestream_get_stats(bs).bytes_rcvd, (5 + 300) * (wire.size() + 1));
}

TEST_F(BytestreamRecv, IncompleteMessageWaits)
{
    // The payload has 15 bytes and the frame 17. Leaving off the last 3 means that 12 payload
    // bytes are held and no message is complete.
    std::vector<uint8_t> wire = data_frame("partial message");
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, wire.data(), wire.size() - 3, 0),
              static_cast<int64_t>(wire.size() - 3));
    EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
    // Calling notify_read with nothing ready is allowed: it returns 0 and does not reach the
    // application.
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    EXPECT_TRUE(got.empty());
    // More payload than the frame holds is refused.
    EXPECT_EQ(fnr_h3_ext_bytestream_on_data(bs, wire.data(), 4, 15, 12), FNR_H3_EFRAME);
}

TEST_F(BytestreamRecv, FinRidesOnTheLastMessageOrComesAlone)
{
    std::vector<uint8_t> a = data_frame("a");
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, a.data(), a.size(), 0), static_cast<int64_t>(a.size()));
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fin, 0);
    // The FIN arrives after the last message was delivered: one notice without data.
    fnr_h3_ext_bytestream_on_fin_recv(bs);
    // No message is queued here, so the FIN that has not been reported is by itself a reason to
    // notify.
    ASSERT_TRUE(fnr_h3_ext_bytestream_should_notify_read(bs));
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, "");
    EXPECT_EQ(got[1].fin, 1);
    // The FIN is reported once. Another call succeeds but adds no delivery.
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(BytestreamRecv, FinWithQueuedMessagesMarksTheLast)
{
    std::vector<uint8_t> w = data_frame("x");
    std::vector<uint8_t> y = data_frame("y");
    w.insert(w.end(), y.begin(), y.end());
    // Both messages are queued before any delivery, so when the FIN comes there is still a last
    // message for it to ride on.
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, w.data(), w.size(), 1), static_cast<int64_t>(w.size()));
    fnr_h3_ext_bytestream_on_fin_recv(bs);
    ASSERT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fin, 0);
    EXPECT_EQ(got[1].fin, 1);
    // The FIN went out with "y", so no separate notice is due, unlike in the test above where the
    // queue was already empty.
    EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
}

TEST_F(BytestreamRecv, ApplicationFailureStopsDelivery)
{
    read_result = -3;
    std::vector<uint8_t> w = data_frame("1");
    std::vector<uint8_t> y = data_frame("2");
    w.insert(w.end(), y.begin(), y.end());
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, w.data(), w.size(), 0), static_cast<int64_t>(w.size()));
    // The application's result is passed back unchanged, and "2" stays in the queue.
    EXPECT_EQ(fnr_h3_ext_bytestream_notify_read(bs), -3);
    EXPECT_EQ(got.size(), 1u);
    read_result = 0;
    EXPECT_EQ(fnr_h3_ext_bytestream_notify_read(bs), 0);
    // Two deliveries in all: the second call went on with "2". The message whose callback failed
    // counts as delivered and is not offered again.
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(BytestreamRecv, SendRefusals)
{
    EXPECT_EQ(fnr_h3_ext_bytestream_send(bs, nullptr, 3, 0), FNR_H3_EPARAM);
    // Without a QUIC stream nothing can be written: the stream's failure is returned.
    EXPECT_LT(fnr_h3_ext_bytestream_send(bs, reinterpret_cast<const uint8_t *>("abc"), 3, 0), 0);
    // The flag is set by hand because no FIN can be sent without a QUIC stream. From then on a
    // send is refused, while finish returns 0 and may thus be repeated.
    bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_SENT;
    EXPECT_EQ(fnr_h3_ext_bytestream_send(bs, reinterpret_cast<const uint8_t *>("abc"), 3, 0), -831);
    EXPECT_EQ(fnr_h3_ext_bytestream_finish(bs), 0);   // FIN already sent
}

TEST_F(BytestreamRecv, MessageAboveTheFlowControlBoundIsRefusedBeforeAnythingIsKept)
{
    // A message is held whole until complete, so a DATA frame may not declare more than the
    // largest receive window a stream can have.
    auto *conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
    // The refusal leaves its error code on the connection, so unlike the other receive tests this
    // one needs an fnr_conn_t.
    h3c->conn = conn;
    const uint64_t bound = fnr_h3_ext_bytestream_max_msg(bs);
    ASSERT_EQ(bound, static_cast<uint64_t>(FNR_STREAM_MAX_FC_WINDOW));
    // Returns just the header of a DATA frame: the type byte and a varint length. Eight bytes are
    // reserved, the longest varint, and the end pointer from the writer tells how many to keep.
    auto data_header = [](uint64_t len) {
        std::vector<uint8_t> h = {0x00, 0, 0, 0, 0, 0, 0, 0, 0};
        uint8_t *end = fnr_varint_write(h.data() + 1, len);
        h.resize(static_cast<size_t>(end - h.data()));
        return h;
    };
    const std::vector<uint8_t> payload(100, 0x5a);

    // At the bound: the payload so far is kept (and only that), nothing is delivered yet.
    std::vector<uint8_t> at = data_header(bound);
    at.insert(at.end(), payload.begin(), payload.end());
    ASSERT_EQ(fnr_h3_ext_bytestream_process_in(bs, at.data(), at.size(), 0), static_cast<int64_t>(at.size()));
    // An unfinished message is already counted in msg_count, so the count alone does not say that
    // something can be delivered. Its held value follows the 100 bytes that arrived and not the
    // declared length.
    ASSERT_EQ(bs->msg_count, 1u);
    EXPECT_EQ(bs->msg_head->held, payload.size());
    EXPECT_FALSE(fnr_h3_ext_bytestream_should_notify_read(bs));
    EXPECT_EQ(conn->conn_err, 0u);

    // One byte above it, on a fresh bytestream: refused as soon as the frame header is read.
    fnr_h3_ext_bytestream_destroy(bs);
    h3s->h3_ext_bs = nullptr;
    // The first bytestream's close has been counted already, and TearDown expects exactly one for
    // the second.
    closes = 0;
    // The parser belongs to h3s and still stands inside the unfinished DATA frame. Without the
    // reset the next header would be taken as payload of that frame.
    fnr_h3_frame_parse_reset(&h3s->frame_parser);
    bs = fnr_h3_ext_bytestream_create_passive(h3c, h3s, this);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> above = data_header(bound + 1);
    above.insert(above.end(), payload.begin(), payload.end());
    EXPECT_EQ(fnr_h3_ext_bytestream_process_in(bs, above.data(), above.size(), 0), FNR_H3_EFRAME);
    EXPECT_EQ(bs->msg_count, 0u);
    EXPECT_EQ(bs->msg_head, nullptr);
    EXPECT_EQ(conn->conn_err, static_cast<uint64_t>(H3_EXCESSIVE_LOAD));
    // Detached before it is freed, because TearDown still destroys the bytestream and the stream
    // on h3c.
    h3c->conn = nullptr;
    free(conn);
}

// ---- the switch ------------------------------------------------------------------------------

TEST(BytestreamSwitch, OffInThisSystemSoCreateFailsAndTheStreamGoes)
{
    halyx::test::H3Loopback lb;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_FALSE(lb.client_h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED);
    EXPECT_EQ(fnr_h3_ext_bytestream_create(lb.client.engine(), lb.client_cid, nullptr), nullptr);
    // The connection goes on: a request opens on the next stream and is answered.
    std::string status;
    // One hook serves both ends: the server answers the request's headers with a 204, and the
    // client keeps the status it reads, which ends the wait below.
    lb.on_read = [&](fnr_h3_request_t *r, uint32_t flags, bool server) {
        if (!(flags & FNR_H3_READ_HEADER)) return 0;
        uint8_t fin = 0;
        fnr_http_headers_t *h = fnr_h3_request_recv_headers(r, &fin);
        if (server) {
            halyx::test::HeaderList ok(std::vector<std::pair<std::string, std::string>>{{":status", "204"}});
            EXPECT_GT(fnr_h3_request_send_headers(r, &ok.list, 1), 0);
        } else {
            status = halyx::test::field(h, ":status");
        }
        return 0;
    };
    fnr_h3_request_t *r = fnr_h3_request_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(fnr_h3_request_get_stream_id(r), 4u);   // stream 0 was opened and destroyed again
    halyx::test::HeaderList get({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}});
    ASSERT_GT(fnr_h3_request_send_headers(r, &get.list, 1), 0);
    ASSERT_TRUE(lb.run([&] { return !status.empty(); }, 3000)) << lb.logs();
    EXPECT_EQ(status, "204");
    EXPECT_FALSE(lb.client_closed);
}

}  // namespace

namespace {

using halyx::test::H3Loopback;

// The same bytes on a client bidirectional stream: BIDI_STREAM_TYPE carrying "bytestream", then
// one DATA frame "abc", then FIN.
const std::vector<uint8_t> kBytestreamOpening = {0x20, 0x01, 0x01, 0x00, 0x03, 'a', 'b', 'c'};

// What the server made of one raw stream, seen both as a bytestream and as a request, so a test
// can check that one side filled up and the other stayed empty.
struct RawStreamSeen {
    int bs_created = 0;
    std::vector<std::string> bs_msgs;
    // A count and not a flag, so a FIN reported twice shows.
    int bs_fin = 0;
    int requests = 0;
    std::string body;
    bool body_fin = false;
};

// Opens a raw QUIC stream on the client and writes `bytes` with FIN.
void send_raw(H3Loopback &lb, const std::vector<uint8_t> &bytes)
{
    // Opened at the QUIC level, past the client's HTTP/3 layer, so any bytes can be put at the
    // start of the stream.
    fnr_stream_t *s = fnr_stream_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(fnr_stream_send(s, bytes.data(), bytes.size(), 1), static_cast<int64_t>(bytes.size()));
}

// Installs hooks that record only server-side events into `seen`, which they hold by reference.
// Call it before anything is sent; a test may replace single hooks afterwards.
void watch_server(H3Loopback &lb, RawStreamSeen &seen)
{
    lb.on_bs_create = [&](fnr_h3_ext_bytestream_t *, bool server) {
        if (server) ++seen.bs_created;
    };
    lb.on_bs_read = [&](fnr_h3_ext_bytestream_t *, const uint8_t *d, size_t n, uint8_t fin, bool server) {
        if (server) {
            // A notice with only the FIN is not a message, but an empty message without FIN is
            // recorded.
            if (n > 0 || !fin) seen.bs_msgs.emplace_back(reinterpret_cast<const char *>(d), n);
            seen.bs_fin += fin;
        }
        return 0;
    };
    lb.on_request_create = [&](fnr_h3_request_t *, bool server) {
        if (server) ++seen.requests;
    };
    lb.on_read = [&](fnr_h3_request_t *r, uint32_t flags, bool server) {
        if (server && (flags & FNR_H3_READ_BODY)) {
            uint8_t buf[64];
            uint8_t fin = 0;
            int64_t n;
            // Reads until nothing more is available, as a body may be longer than the 64-byte
            // buffer.
            while ((n = fnr_h3_request_recv_body(r, buf, sizeof(buf), &fin)) > 0) {
                seen.body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
            }
            // Kept once set, since a later read notice starts again with fin 0.
            seen.body_fin = seen.body_fin || fin;
        }
        return 0;
    };
}

TEST(BytestreamSwitch, OffAPeerBytestreamOpeningIsAnOrdinaryRequestStream)
{
    H3Loopback lb;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_EQ(fnr_engine_get_alpn_ctx(lb.server.engine(), "h3-ext", 6), nullptr);
    ASSERT_TRUE(lb.settings_exchanged()) << lb.logs();
    ASSERT_FALSE(lb.server_h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED);
    RawStreamSeen seen;
    watch_server(lb, seen);
    // The opening followed by a request's frames: BIDI_STREAM_TYPE is an unknown frame to a
    // request stream and skipped; the HEADERS frame starts the message and the DATA frame is body.
    std::vector<uint8_t> opening(kBytestreamOpening.begin(), kBytestreamOpening.begin() + 3);
    // A HEADERS frame of length 2 holding only the QPACK section prefix, so an empty field list,
    // and then a DATA frame of length 3.
    const std::vector<uint8_t> message = {0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
    opening.insert(opening.end(), message.begin(), message.end());
    send_raw(lb, opening);
    ASSERT_TRUE(lb.run([&] { return seen.body_fin; }, 3000)) << lb.logs();
    EXPECT_EQ(seen.requests, 1);
    EXPECT_EQ(seen.body, "abc");
    EXPECT_EQ(seen.bs_created, 0);
    EXPECT_FALSE(lb.server_closed);
}

TEST(BytestreamSwitch, OnAPeerBytestreamOpeningMakesABytestream)
{
    H3Loopback lb;
    // Set before start(). Afterwards the server has an ALPN context for "h3-ext", which was null
    // in the test above.
    lb.h3_ext = true;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_NE(fnr_engine_get_alpn_ctx(lb.server.engine(), "h3-ext", 6), nullptr);
    ASSERT_TRUE(lb.settings_exchanged()) << lb.logs();
    ASSERT_TRUE(lb.server_h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED);
    RawStreamSeen seen;
    watch_server(lb, seen);
    send_raw(lb, kBytestreamOpening);
    ASSERT_TRUE(lb.run([&] { return seen.bs_fin > 0; }, 3000)) << lb.logs();
    EXPECT_EQ(seen.bs_created, 1);
    EXPECT_EQ(seen.bs_msgs, std::vector<std::string>{"abc"});   // the FIN rides on the last message
    EXPECT_EQ(seen.bs_fin, 1);
    // The stream belongs to the bytestream alone and is not shown to the application as a request
    // as well.
    EXPECT_EQ(seen.requests, 0);
    EXPECT_FALSE(lb.server_closed);
}

TEST(BytestreamSwitch, OnAMessageAboveTheBoundClosesTheConnection)
{
    H3Loopback lb;
    lb.h3_ext = true;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(lb.settings_exchanged()) << lb.logs();
    RawStreamSeen seen;
    watch_server(lb, seen);
    uint64_t server_err = 0;
    lb.on_bs_create = [&](fnr_h3_ext_bytestream_t *bs, bool server) {
        if (server) {
            ++seen.bs_created;
            (void)bs;
        }
    };
    // Four fixed bytes, the stream type frame and the DATA type, and then eight bytes of room for
    // the length varint, cut to size below.
    std::vector<uint8_t> bytes = {0x20, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t *end = fnr_varint_write(bytes.data() + 4, FNR_H3_EXT_BS_MAX_MSG + 1);
    bytes.resize(static_cast<size_t>(end - bytes.data()));
    // Only 1000 bytes follow, so the refusal must rest on the declared length and not on data
    // received.
    bytes.insert(bytes.end(), 1000, 'x');
    send_raw(lb, bytes);
    ASSERT_TRUE(lb.run(
        [&] {
            // Sampled on each pass while the server's connection object exists, so the last code
            // seen is kept for the check after the close.
            if (lb.server_h3c != nullptr) server_err = fnr_h3_conn_get_error(lb.server_h3c);
            return lb.client_closed;
        },
        5000))
        << lb.logs();
    // The opening was valid, so the bytestream exists before its first message is refused.
    EXPECT_EQ(seen.bs_created, 1);
    EXPECT_TRUE(seen.bs_msgs.empty());
    EXPECT_EQ(server_err, static_cast<uint64_t>(H3_EXCESSIVE_LOAD));
}

// Both applications over UDP with the switch on: the client opens a bytestream and sends a short
// message and two long ones (together more than the stream's 16 MiB of credit, so the last one
// waits in part for a write notice) and its FIN; the server sees each DATA frame as one message
// and answers each with its size, the last answer with FIN.
TEST(BytestreamRoundTrip, MessagesBothWaysWithPartialSendsAndFin)
{
    H3Loopback lb;
    lb.h3_ext = true;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(lb.settings_exchanged()) << lb.logs();
    ASSERT_TRUE(lb.client_h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED);

    std::string big(9 << 20, '\0');
    // The repeating alphabet makes lost or misplaced bytes show in the comparison. The single '#'
    // in big2 tells the two long messages apart, so a swap or a repeat shows too.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::string big2 = big;
    big2[12345] = '#';
    const std::vector<std::string> out = {"hello", big, big2};
    size_t next = 0;
    int client_writes = 0;
    bool pending_seen = false;
    // Sends from `next` on until the bytestream refuses. The test calls it once, and each write
    // notice on the client calls it again.
    auto pump = [&](fnr_h3_ext_bytestream_t *bs) {
        while (next < out.size()) {
            int64_t r = fnr_h3_ext_bytestream_send(bs, reinterpret_cast<const uint8_t *>(out[next].data()),
                                                   out[next].size(), next + 1 == out.size() ? 1 : 0);
            // Nothing of this message was taken, so `next` stays and the same message is tried
            // again at the next write notice.
            if (r == FNR_EAGAIN) return;   // the rest of an earlier one is still pending
            // An accepted message returns its full size even when part of it could not leave yet;
            // that part waits in bs->msg_buf, which pending_seen records.
            ASSERT_EQ(r, static_cast<int64_t>(out[next].size()));
            pending_seen = pending_seen || bs->msg_buf != nullptr;
            ++next;
        }
    };

    std::vector<std::string> srv_msgs, cli_msgs;
    int srv_fin = 0, cli_fin = 0, closes = 0, srv_created = 0;
    lb.on_bs_create = [&](fnr_h3_ext_bytestream_t *, bool server) {
        if (server) ++srv_created;
    };
    lb.on_bs_read = [&](fnr_h3_ext_bytestream_t *bs, const uint8_t *d, size_t n, uint8_t fin, bool server) {
        std::string m = n > 0 ? std::string(reinterpret_cast<const char *>(d), n) : std::string();
        if (server) {
            srv_fin += fin;
            // A FIN without a message leaves nothing to answer, so the server ends its own side
            // with finish.
            if (n == 0 && fin) {
                EXPECT_EQ(fnr_h3_ext_bytestream_finish(bs), 0);
                return 0;
            }
            srv_msgs.push_back(m);
            std::string reply = "got:" + std::to_string(n);
            // Passing fin on puts the server's FIN on the answer to the last message.
            EXPECT_EQ(fnr_h3_ext_bytestream_send(bs, reinterpret_cast<const uint8_t *>(reply.data()), reply.size(), fin),
                      static_cast<int64_t>(reply.size()));
        } else {
            if (n > 0) cli_msgs.push_back(m);
            cli_fin += fin;
        }
        return 0;
    };
    lb.on_bs_write = [&](fnr_h3_ext_bytestream_t *bs, bool server) {
        if (!server) {
            ++client_writes;
            pump(bs);
        }
        return 0;
    };
    lb.on_bs_close = [&](fnr_h3_ext_bytestream_t *, bool) { ++closes; };

    fnr_h3_ext_bytestream_t *bs = fnr_h3_ext_bytestream_create(lb.client.engine(), lb.client_cid, nullptr);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(fnr_h3_ext_bytestream_get_stream_id(bs), 0u);
    pump(bs);
    // Two closes are awaited because the hook counts both ends.
    ASSERT_TRUE(lb.run([&] { return cli_fin > 0 && closes == 2; }, 30000)) << lb.logs();

    EXPECT_EQ(srv_created, 1);
    ASSERT_EQ(srv_msgs.size(), 3u);
    EXPECT_EQ(srv_msgs[0], "hello");
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 9 MiB strings.
    EXPECT_TRUE(srv_msgs[1] == big);
    EXPECT_TRUE(srv_msgs[2] == big2);
    EXPECT_EQ(srv_fin, 1);
    const std::string n = "got:" + std::to_string(big.size());
    EXPECT_EQ(cli_msgs, (std::vector<std::string>{"got:5", n, n}));
    EXPECT_EQ(cli_fin, 1);
    EXPECT_TRUE(pending_seen);
    EXPECT_GT(client_writes, 0);
    EXPECT_FALSE(lb.client_closed);
    EXPECT_FALSE(lb.server_closed);
}

}  // namespace
