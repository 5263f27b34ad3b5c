// HTTP/3 streams: DATA-frame sending under partial acceptance, FIN handling, queued frames,
// critical-stream closes, request close, request-stream receiving, and QPACK blocking with its
// replay, deferred destruction and bounded blocked data.
#include <gtest/gtest.h>

#include <sys/uio.h>

#include <string>
#include <vector>

#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_request.h"
#include "quic/http3/h3_stream.h"
#include "quic/http3/qpack/prefixed_int.h"
#include "quic/transport/stream_flow_ctl.h"
#include "tests/quic/http3/h3_pair_fixture.h"
#include "tests/support/heap_usage.h"

namespace {

using namespace h3_fixture;
using Bytes = std::vector<uint8_t>;

class H3StreamTest : public H3PairTest {
protected:
    void SetUp() override
    {
        H3PairTest::SetUp();
        p_ = std::make_unique<Pair>();
        p_->start();
        p_->pump();
        ASSERT_TRUE(p_->cli.h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED);
        ASSERT_TRUE(p_->srv.h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED);
    }
    void TearDown() override
    {
        p_.reset();
        H3PairTest::TearDown();
    }
    // A client request whose QUIC stream may send `credit` more bytes. With `headers`, its header
    // section (:method POST) has been sent and delivered, so what follows is its body.
    fnr_h3_stream_t *request(uint64_t credit = UINT64_MAX, bool headers = true)
    {
        fnr_h3_request_t *h3r = p_->open_request();
        EXPECT_NE(h3r, nullptr);
        fnr_h3_stream_t *h3s = h3r->h3_stream;
        if (headers) {
            std::vector<fnr_http_header_t> fields = {hdr(":method", "POST")};
            fnr_http_headers_t list = header_list(fields);
            EXPECT_GT(fnr_h3_stream_send_headers(h3s, &list, 0), 0);
            Pair::feed(p_->srv, p_->cli.ep->drain());
        }
        if (credit != UINT64_MAX) h3s->stream->send_max_data = h3s->stream->send_offset + credit;
        return h3s;
    }
    static void grant(fnr_h3_stream_t *h3s, uint64_t more)
    {
        h3s->stream->send_max_data += more;
        h3s->stream->stream_flag &= ~FNR_STREAM_FLAG_DATA_BLOCKED;
    }
    fnr_h3_stream_t *server_stream(uint64_t id)
    {
        fnr_stream_t *s = p_->srv.ep->find(id);
        return s != nullptr ? static_cast<fnr_h3_stream_t *>(s->user_data) : nullptr;
    }
    std::unique_ptr<Pair> p_;
};

Bytes pattern_bytes(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// 10000 bytes of which 6000 are taken; the rest continues the same frame; 500 new bytes start a
// second frame; the server parses it all back into the same body.
TEST_F(H3StreamTest, PartialBodySendContinuesTheSameDataFrame)
{
    fnr_h3_stream_t *h3s = request(3 + 6000); // the frame header (00 67 10) and 6000 payload bytes
    const Bytes body = pattern_bytes(10500, 1);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data(), 10000, 0), 6000);
    EXPECT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_WRITE_NOTIFY);
    std::vector<Frame> out = p_->cli.ep->drain();
    Bytes wire = stream_bytes(out, 0);
    ASSERT_EQ(wire.size(), 6003u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{0x00, 0x67, 0x10}));
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data() + 6000, 4000, 0), FNR_EAGAIN); // no credit

    grant(h3s, 10000);
    fnr_process_write_streams(p_->cli.conn()); // the application hears it can go on
    EXPECT_EQ(p_->cli.rec.writable, 1);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data() + 6000, 4500, 1), 4500);
    EXPECT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_FIN_SENT);
    EXPECT_FALSE(h3s->flags & FNR_H3_STREAM_FLAG_WRITE_NOTIFY);
    std::vector<Frame> more = p_->cli.ep->drain();
    wire = stream_bytes(more, 0);
    ASSERT_EQ(wire.size(), 4000u + 3 + 500);
    EXPECT_EQ(Bytes(wire.begin() + 4000, wire.begin() + 4003), (Bytes{0x00, 0x41, 0xf4}));
    out.insert(out.end(), more.begin(), more.end());

    Pair::feed(p_->srv, out);
    EXPECT_EQ(p_->srv.rec.body, std::string(body.begin(), body.end()));
    EXPECT_EQ(p_->srv.rec.body_fin, 1);
    EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
}

TEST_F(H3StreamTest, FinAfterCompleteFrameIsAnEmptyDataFrame)
{
    fnr_h3_stream_t *h3s = request();
    const Bytes body = {'a', 'b'};
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data(), body.size(), 0), 2);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, nullptr, 0, 1), 0);
    std::vector<Frame> out = p_->cli.ep->drain();
    EXPECT_EQ(stream_bytes(out, 0), (Bytes{0x00, 0x02, 'a', 'b', 0x00, 0x00}));
    bool fin = false;
    for (const Frame &f : out) fin |= f.f.bit == FNR_FRAME_TYPE_STREAM && f.f.stream.fin;
    EXPECT_TRUE(fin);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, nullptr, 0, 1), FNR_EAGAIN); // the FIN went already
}

// A FIN-only call while the current DATA frame still owes payload is refused: the frame is
// never cut short.
TEST_F(H3StreamTest, FinOnlyNeverTruncatesAnOpenDataFrame)
{
    fnr_h3_stream_t *h3s = request(3 + 100);
    const uint64_t header_bytes = h3s->stream->send_offset;
    const Bytes body = pattern_bytes(1000, 3);
    ASSERT_EQ(fnr_h3_stream_send_data(h3s, body.data(), body.size(), 0), 100);
    grant(h3s, 5000);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, nullptr, 0, 1), FNR_EPARAM);
    EXPECT_EQ(fnr_h3_stream_send_finish(h3s), FNR_EPARAM);
    EXPECT_FALSE(h3s->flags & FNR_H3_STREAM_FLAG_FIN_SENT);
    EXPECT_EQ(h3s->stream->send_offset, header_bytes + 103u);
    // Handing the rest finishes the frame; then the FIN goes as an empty DATA frame.
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data() + 100, 900, 0), 900);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, nullptr, 0, 1), 0);
    Pair::feed(p_->srv, p_->cli.ep->drain());
    EXPECT_EQ(p_->srv.rec.body.size(), 1000u);
    EXPECT_EQ(p_->srv.rec.body_fin, 1);
    EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
}

TEST_F(H3StreamTest, BodyWaitsWhileHeadersAreQueued)
{
    fnr_h3_stream_t *h3s = request(2, false); // less than the HEADERS frame
    std::vector<fnr_http_header_t> fields = {hdr(":method", "GET"), hdr(":path", "/"), hdr("x-user", "alice")};
    fnr_http_headers_t list = header_list(fields);
    EXPECT_GT(fnr_h3_stream_send_headers(h3s, &list, 0), 0); // queued: success
    const uint64_t sent = h3s->stream->send_offset;
    const Bytes body = {'x'};
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data(), 1, 0), FNR_EAGAIN);
    EXPECT_EQ(h3s->stream->send_offset, sent);
    grant(h3s, 1000);
    EXPECT_EQ(fnr_h3_stream_send_data(h3s, body.data(), 1, 1), 1);
    p_->pump();
    ASSERT_EQ(p_->srv.rec.requests.size(), 1u);
    EXPECT_EQ(p_->srv.rec.headers, (std::vector<std::string>{":method: GET", ":path: /", "x-user: alice"}));
    EXPECT_EQ(p_->srv.rec.body, "x");
}

TEST_F(H3StreamTest, HeaderSectionAbovePeerLimitIsRefusedLocally)
{
    fnr_h3_stream_t *h3s = request(UINT64_MAX, false);
    p_->cli.h3c->peer_h3_conn_settings.max_field_section_size = 100;
    std::vector<fnr_http_header_t> fields = {hdr("x-long", std::string(80, 'v').c_str())};
    const std::string v(80, 'v');
    fields[0].value = v.c_str();
    fnr_http_headers_t list = header_list(fields);
    EXPECT_EQ(fnr_h3_stream_send_headers(h3s, &list, 0), FNR_H3_ESECTION);
    EXPECT_EQ(h3s->stream->send_offset, 0u);
    EXPECT_EQ(p_->cli.conn()->conn_err, 0u);
}

// Closing a peer's critical stream is a connection error only while the connection is up.
TEST_F(H3StreamTest, CriticalStreamCloseRaisesOnlyBeforeClosing)
{
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing);
        Pair p;
        p.start();
        p.pump();
        if (closing) p.srv.conn()->conn_state = FNR_CONN_STATE_CLOSING;
        fnr_stream_t *enc = p.srv.ep->find(6); // the client's QPACK encoder stream
        ASSERT_NE(enc, nullptr);
        fnr_destroy_stream(enc);
        EXPECT_EQ(p.srv.conn()->conn_err, closing ? uint64_t{0} : uint64_t{H3_CLOSED_CRITICAL_STREAM});
    }
}

TEST_F(H3StreamTest, CloseResetsOpenRequestAndNotifiesAtTransportClose)
{
    fnr_h3_stream_t *h3s = request();
    fnr_stream_t *s = h3s->stream;
    EXPECT_EQ(fnr_h3_stream_close(h3s), 0);
    std::vector<Frame> out = p_->cli.ep->drain();
    int resets = 0, stops = 0;
    for (const Frame &f : out) {
        if (f.f.bit == FNR_FRAME_TYPE_RESET_STREAM && f.f.reset_stream.app_error_code == H3_REQUEST_CANCELLED) resets++;
        if (f.f.bit == FNR_FRAME_TYPE_STOP_SENDING && f.f.stop_sending.app_error_code == H3_REQUEST_CANCELLED) stops++;
    }
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(p_->cli.rec.requests_closed, 0);
    fnr_destroy_stream(s); // the transport frees the QUIC stream
    EXPECT_EQ(p_->cli.rec.requests_closed, 1);
}

TEST_F(H3StreamTest, HeadersWithFinAndBodyInOneChunk)
{
    fnr_h3_stream_t *h3s = request(UINT64_MAX, false);
    std::vector<fnr_http_header_t> fields = {hdr(":status", "200")};
    fnr_http_headers_t list = header_list(fields);
    ASSERT_GT(fnr_h3_stream_send_headers(h3s, &list, 0), 0);
    const Bytes body = {'o', 'k'};
    ASSERT_EQ(fnr_h3_stream_send_data(h3s, body.data(), 2, 1), 2);
    p_->pump();
    EXPECT_EQ(p_->srv.rec.headers, (std::vector<std::string>{":status: 200"}));
    EXPECT_EQ(p_->srv.rec.body, "ok");
    EXPECT_EQ(p_->srv.rec.body_fin, 1);
    ASSERT_GE(p_->srv.rec.read_flags.size(), 2u);
    EXPECT_EQ(p_->srv.rec.read_flags[0], static_cast<uint32_t>(FNR_H3_READ_HEADER));
}

// Raw request-stream bytes from the client, and what the server makes of them.
struct RequestCase {
    const char *name;
    Bytes bytes;
    uint64_t want_conn_err;
    bool want_message_reset;
};

TEST_F(H3StreamTest, RequestStreamFrameRules)
{
    // HEADERS with an empty static-only section: prefix 00 00.
    const Bytes empty_headers = {0x01, 0x02, 0x00, 0x00};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
        return out;
    };
    // A HEADERS frame longer than the local limit allows is refused from its header.
    Bytes big = {0x01, 0x80, 0x01, 0x00, 0x00};
    // A :path of 33,000 characters, Huffman-coded: the frame fits the limit, the decoded section
    // does not.
    Bytes huffman_big;
    {
        fnr_byte_buf_t *b = fnr_byte_buf_create(64);
        const std::string path(33000, 'a');
        const uint8_t lead[] = {0x00, 0x00, 0x51}; // prefix, literal with the static name :path
        EXPECT_EQ(fnr_byte_buf_append(b, lead, sizeof(lead)), 0);
        EXPECT_EQ(fnr_prefixed_str_write(b, reinterpret_cast<const uint8_t *>(path.data()), path.size(), 7), 0);
        EXPECT_TRUE(b->buf[3] & 0x80) << "the value is Huffman-coded";
        uint8_t hdr[9] = {0x01};
        uint8_t *e = fnr_varint_write(hdr + 1, b->len);
        huffman_big.assign(hdr, e);
        huffman_big.insert(huffman_big.end(), b->buf, b->buf + b->len);
        fnr_byte_buf_free(b);
    }
    const RequestCase cases[] = {
        {"Huffman-coded section above the limit resets the stream only", huffman_big, 0, true},
        {"third HEADERS", cat({empty_headers, empty_headers, empty_headers}), H3_FRAME_UNEXPECTED, false},
        {"DATA before HEADERS", {0x00, 0x02, 'h', 'i'}, H3_FRAME_UNEXPECTED, false},
        {"DATA after the trailers", cat({empty_headers, {0x00, 0x01, 'x'}, empty_headers, {0x00, 0x01, 'y'}}),
         H3_FRAME_UNEXPECTED, false},
        {"unknown frame after the trailers", cat({empty_headers, empty_headers, {0x21, 0x01, 0x00}}), 0, false},
        {"SETTINGS on a request", cat({empty_headers, {0x04, 0x00}}), H3_FRAME_UNEXPECTED, false},
        {"GOAWAY on a request", {0x07, 0x01, 0x00}, H3_FRAME_UNEXPECTED, false},
        {"PUSH_PROMISE at a server", {0x05, 0x03, 0x00, 0x00, 0x00}, H3_FRAME_UNEXPECTED, false},
        {"unknown frame skipped", cat({{0x21, 0x01, 0x00}, empty_headers}), 0, false},
        {"oversized HEADERS resets the stream only", big, 0, true},
        {"malformed field section", {0x01, 0x02, 0xff, 0xff}, QPACK_DECOMPRESSION_FAILED, false},
        {"reference to a dynamic entry that does not exist", {0x01, 0x03, 0x00, 0x00, 0x80},
         QPACK_DECOMPRESSION_FAILED, false},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.start();
        p.pump();
        Pair::feed(p.srv, {stream_frame(0, 0, c.bytes, false)});
        EXPECT_EQ(p.srv.conn()->conn_err, c.want_conn_err);
        bool reset = false;
        for (const Frame &f : p.srv.ep->drain()) {
            reset |= f.f.bit == FNR_FRAME_TYPE_RESET_STREAM && f.f.reset_stream.app_error_code == H3_MESSAGE_ERROR;
        }
        EXPECT_EQ(reset, c.want_message_reset);
    }
}

// A request the server's application refuses in its create notice is reset and stopped with
// H3_REQUEST_REJECTED; nothing of it is read and the connection stays up.
TEST_F(H3StreamTest, RefusedPeerRequestIsRejectedOnItsStream)
{
    p_->srv.rec.refuse_requests = 1;
    Pair::feed(p_->srv, {stream_frame(0, 0, {0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 'h', 'i'}, false)});
    EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
    bool reset = false, stop = false;
    for (const Frame &f : p_->srv.ep->drain()) {
        reset |= f.f.bit == FNR_FRAME_TYPE_RESET_STREAM && f.f.reset_stream.app_error_code == H3_REQUEST_REJECTED;
        stop |= f.f.bit == FNR_FRAME_TYPE_STOP_SENDING && f.f.stop_sending.app_error_code == H3_REQUEST_REJECTED;
    }
    EXPECT_TRUE(reset);
    EXPECT_TRUE(stop);
    EXPECT_EQ(p_->srv.rec.requests.size(), 1u);
    EXPECT_TRUE(p_->srv.rec.read_flags.empty());
    // Later bytes of the stream are dropped.
    Pair::feed(p_->srv, {stream_frame(0, 8, {0x00, 0x01, 'x'}, true)});
    EXPECT_TRUE(p_->srv.rec.read_flags.empty());
    EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
}

// Malformed messages (RFC 9114 4.1.2) are stream errors: the receiver resets and stops that
// stream with H3_MESSAGE_ERROR and the connection stays up. Interim responses may precede the
// final one; responses that never have content may carry any Content-Length.
TEST_F(H3StreamTest, MalformedMessagesAreStreamErrors)
{
    using Section = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *name;
        bool response;                  // the client receives it (else the server)
        const char *method;             // of the request a response answers
        std::vector<Section> sections;  // header sections before the body (interim responses first)
        std::string body;
        Section trailer;
        bool want_reset;
    };
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"well-formed request", false, "", {{{":method", "POST"}, {"content-length", "5"}}}, "hello", {}, false},
        {"upper-case name", false, "", {{{":method", "GET"}, {"X-User", "a"}}}, "", {}, true},
        {"CR in a value", false, "", {{{":method", "GET"}, {"x-user", "a\rb"}}}, "", {}, true},
        {"LF in a value", false, "", {{{":method", "GET"}, {"x-user", "a\nb"}}}, "", {}, true},
        {"NUL in a value", false, "", {{{":method", "GET"}, {"x-user", nul}}}, "", {}, true},
        {"pseudo-header after a regular field", false, "", {{{"x-user", "a"}, {":method", "GET"}}}, "", {}, true},
        {"repeated pseudo-header", false, "", {{{":method", "GET"}, {":method", "GET"}}}, "", {}, true},
        {"pseudo-header in the trailers", false, "", {{{":method", "POST"}}}, "x", {{":path", "/"}}, true},
        {"content-length above the DATA", false, "", {{{":method", "POST"}, {"content-length", "10"}}}, "hello", {},
         true},
        {"content-length below the DATA", false, "", {{{":method", "POST"}, {"content-length", "3"}}}, "hello", {},
         true},
        {"content-length not a number", false, "", {{{":method", "POST"}, {"content-length", "5x"}}}, "hello", {},
         true},
        {"two different content-lengths", false, "",
         {{{":method", "POST"}, {"content-length", "5"}, {"content-length", "6"}}}, "hello", {}, true},
        {"interim responses before the final one", true, "GET",
         {{{":status", "103"}, {"link", "</s>"}}, {{":status", "100"}}, {{":status", "200"}}}, "ok", {}, false},
        {"content-length on a response to HEAD", true, "HEAD", {{{":status", "200"}, {"content-length", "1000"}}}, "",
         {}, false},
        {"content-length on a 204", true, "GET", {{{":status", "204"}, {"content-length", "7"}}}, "", {}, false},
        {"content-length short on a 200", true, "GET", {{{":status", "200"}, {"content-length", "7"}}}, "ok", {},
         true},
        {"upper-case name in a response", true, "GET", {{{":status", "200"}, {"Server", "x"}}}, "", {}, true},
    };
    auto send_section = [](fnr_h3_stream_t *h3s, const Section &sec, uint8_t fin) {
        std::vector<fnr_http_header_t> fields;
        for (const auto &[n, v] : sec) {
            fnr_http_header_t h{};
            h.name = n.data();
            h.name_len = n.size();
            h.value = v.data();
            h.value_len = v.size();
            fields.push_back(h);
        }
        fnr_http_headers_t list = header_list(fields);
        EXPECT_GT(fnr_h3_stream_send_headers(h3s, &list, fin), 0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fnr_h3_stream_t *sender = nullptr;
        if (c.response) {
            fnr_h3_request_t *req = p_->open_request();
            ASSERT_NE(req, nullptr);
            std::vector<fnr_http_header_t> fields = {hdr(":method", c.method), hdr(":path", "/")};
            fnr_http_headers_t list = header_list(fields);
            ASSERT_GT(fnr_h3_request_send_headers(req, &list, 1), 0);
            p_->pump();
            sender = server_stream(0);
        } else {
            sender = request(UINT64_MAX, false);
        }
        ASSERT_NE(sender, nullptr);
        for (const Section &sec : c.sections) send_section(sender, sec, 0);
        if (!c.body.empty()) {
            ASSERT_EQ(fnr_h3_stream_send_data(sender, reinterpret_cast<const uint8_t *>(c.body.data()), c.body.size(),
                                              c.trailer.empty() ? 1 : 0),
                      static_cast<int64_t>(c.body.size()));
        }
        if (!c.trailer.empty()) {
            send_section(sender, c.trailer, 1);
        } else if (c.body.empty()) {
            ASSERT_EQ(fnr_h3_stream_send_data(sender, nullptr, 0, 1), 0);
        }
        const size_t logged = (c.response ? p_->to_srv_log : p_->to_cli_log).size();
        p_->pump();
        const std::vector<Frame> &out = c.response ? p_->to_srv_log : p_->to_cli_log;
        bool reset = false, stop = false;
        for (size_t i = logged; i < out.size(); i++) {
            const Frame &f = out[i];
            reset |= f.f.bit == FNR_FRAME_TYPE_RESET_STREAM && f.f.reset_stream.stream_id == 0 &&
                     f.f.reset_stream.app_error_code == H3_MESSAGE_ERROR;
            stop |= f.f.bit == FNR_FRAME_TYPE_STOP_SENDING && f.f.stop_sending.stream_id == 0 &&
                    f.f.stop_sending.app_error_code == H3_MESSAGE_ERROR;
        }
        EXPECT_EQ(reset || stop, c.want_reset);
        EXPECT_EQ(p_->cli.conn()->conn_err, 0u);
        EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
        const AppRecord &rec = c.response ? p_->cli.rec : p_->srv.rec;
        if (!c.want_reset) {
            EXPECT_EQ(rec.body, c.body);
        }
        if (c.response && !c.want_reset) {
            // Only the final response reaches the application.
            EXPECT_EQ(rec.headers.front(), ":status: " + c.sections.back().front().second);
        }
    }
}

// RFC 9114 6.1: a server opens no bidirectional streams; one at a client closes the connection.
TEST_F(H3StreamTest, ServerBidiStreamAtClientIsACreationError)
{
    Pair::feed(p_->cli, {stream_frame(1, 0, {0x01, 0x02, 0x00, 0x00}, false)});
    EXPECT_EQ(p_->cli.conn()->conn_err, H3_STREAM_CREATION_ERROR);
}

TEST_F(H3StreamTest, ClientSkipsPushPromiseOnItsRequest)
{
    request();
    // PUSH_PROMISE, then the response: HEADERS (an empty section) and DATA.
    Pair::feed(p_->cli, {stream_frame(0, 0, {0x05, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 'h', 'i'},
                                      false)});
    EXPECT_EQ(p_->cli.conn()->conn_err, 0u);
    EXPECT_EQ(p_->cli.rec.body, "hi");
}

// ---- QPACK blocking --------------------------------------------------------------------------

class H3BlockedTest : public H3StreamTest {
protected:
    // Sends a request whose header section refers to a new dynamic-table entry, with `body` and
    // FIN; the server gets the request stream now and the encoder stream when release() runs.
    void send_blocking_request(const Bytes &body)
    {
        fnr_h3_stream_t *h3s = request(UINT64_MAX, false);
        std::vector<fnr_http_header_t> fields = {hdr(":method", "CONNECT"), hdr("x-tunnel-user", "alice-1234")};
        fnr_http_headers_t list = header_list(fields);
        ASSERT_GT(fnr_h3_stream_send_headers(h3s, &list, 0), 0);
        ASSERT_EQ(fnr_h3_stream_send_data(h3s, body.data(), body.size(), 1), static_cast<int64_t>(body.size()));
        std::vector<Frame> out = p_->cli.ep->drain();
        for (Frame &f : out) {
            (f.f.bit == FNR_FRAME_TYPE_STREAM && f.f.stream.stream_id == 6 ? held_ : now_).push_back(f);
        }
        ASSERT_FALSE(held_.empty()) << "the encoder did not use the dynamic table";
        Pair::feed(p_->srv, now_);
    }
    void release() { Pair::feed(p_->srv, held_); }
    std::vector<Frame> held_, now_;
};

TEST_F(H3BlockedTest, BlockedSectionHoldsLaterBytesAndReplaysThem)
{
    const Bytes body = pattern_bytes(3000, 9);
    send_blocking_request(body);
    fnr_h3_stream_t *h3s = server_stream(0);
    ASSERT_NE(h3s, nullptr);
    EXPECT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED);
    EXPECT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_FIN_RECVD);
    EXPECT_GE(h3s->blocked_bytes, body.size());
    EXPECT_EQ(p_->srv.h3c->blocked_bytes, h3s->blocked_bytes);
    EXPECT_EQ(p_->srv.h3c->block_stream_count, 1u);
    EXPECT_TRUE(p_->srv.rec.read_flags.empty());

    release();
    EXPECT_FALSE(h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED);
    EXPECT_EQ(p_->srv.h3c->block_stream_count, 0u);
    EXPECT_EQ(p_->srv.h3c->blocked_bytes, 0u);
    EXPECT_EQ(p_->srv.rec.headers, (std::vector<std::string>{":method: CONNECT", "x-tunnel-user: alice-1234"}));
    EXPECT_EQ(p_->srv.rec.body, std::string(body.begin(), body.end()));
    EXPECT_EQ(p_->srv.rec.body_fin, 1);
    EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
    // The section is acknowledged on the server's decoder stream (11) once decoded.
    p_->pump();
    EXPECT_FALSE(stream_bytes(p_->to_cli_log, 11).size() <= 1);
}

TEST_F(H3BlockedTest, TransportCloseWhileBlockedWithFinWaitsForTheReplay)
{
    const Bytes body = {'b', 'y', 'e'};
    send_blocking_request(body);
    fnr_h3_stream_t *h3s = server_stream(0);
    ASSERT_NE(h3s, nullptr);
    ASSERT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_FIN_RECVD);
    fnr_destroy_stream(h3s->stream); // the QUIC stream goes first
    EXPECT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_TP_CLOSED);
    EXPECT_EQ(p_->srv.h3c->block_stream_count, 1u); // still alive, still blocked
    EXPECT_EQ(p_->srv.rec.requests_closed, 0);

    release();
    EXPECT_EQ(p_->srv.rec.body, "bye");
    EXPECT_EQ(p_->srv.rec.body_fin, 1);
    EXPECT_EQ(p_->srv.rec.requests_closed, 1); // destroyed after its replay
    EXPECT_EQ(p_->srv.h3c->block_stream_count, 0u);
}

// Blocked data is bounded: at the bound the stream is not read further (its flow-control window
// holds the peer back); nothing is lost and no connection error is raised.
// Blocked data stops at its bounds: the stream is not read further (its flow-control window
// holds the peer) and the connection stays up, also when the chunk in which the stream blocked
// already crosses a bound (that chunk is kept whole); the replay delivers everything.
TEST_F(H3BlockedTest, BlockedDataPausesAtItsBoundsAndResumes)
{
    struct Case {
        const char *name;
        uint64_t stream_bound, conn_bound;
        size_t body;
    };
    const Case cases[] = {
        {"stream bound", 5000, 0, 20000},
        {"connection bound", 0, 4500, 9000},
        {"stream bound crossed in the blocking chunk", 1000, 0, 20000},
        {"connection bound crossed in the blocking chunk", 0, 1000, 9000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.stream_bound) p_->srv.h3c->max_stream_blocked_bytes = c.stream_bound;
        if (c.conn_bound) p_->srv.h3c->max_conn_blocked_bytes = c.conn_bound;
        const uint64_t bound = c.stream_bound ? c.stream_bound : c.conn_bound;
        const Bytes body = pattern_bytes(c.body, 4);
        send_blocking_request(body);
        fnr_h3_stream_t *h3s = server_stream(0);
        ASSERT_NE(h3s, nullptr);
        ASSERT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED);
        EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
        EXPECT_LE(h3s->blocked_bytes, bound + FNR_H3_STREAM_READ_CHUNK);
        EXPECT_TRUE(h3s->flags & FNR_H3_STREAM_FLAG_READ_PAUSED);
        EXPECT_GT(fnr_stream_recv_buffered_bytes(h3s->stream), 0u);
        // More readable-stream walks read nothing more.
        const uint64_t held = h3s->blocked_bytes;
        fnr_process_read_streams(p_->srv.conn());
        EXPECT_EQ(h3s->blocked_bytes, held);

        release();
        p_->pump();
        EXPECT_EQ(p_->srv.rec.body, std::string(body.begin(), body.end()));
        EXPECT_EQ(p_->srv.rec.body_fin, 1);
        EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
        held_.clear();
        now_.clear();
    }
}

// A peer's request stream reset before a byte of it was read is cancelled too.
TEST_F(H3StreamTest, RequestResetBeforeAnyByteIsCancelled)
{
    Frame rst{};
    rst.f.bit = FNR_FRAME_TYPE_RESET_STREAM;
    rst.f.reset_stream.stream_id = 4;
    rst.f.reset_stream.app_error_code = H3_REQUEST_CANCELLED;
    rst.f.reset_stream.final_size = 30;
    Pair::feed(p_->srv, {rst});
    EXPECT_EQ(stream_bytes(p_->srv.ep->drain(), 11), (Bytes{0x44})); // Stream Cancellation of stream 4
    EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
}

// A request stream whose reading ends before its sections were processed tells the peer's
// encoder with a Stream Cancellation (RFC 9204 4.4.2), once; a stream read to its end does not.
TEST_F(H3BlockedTest, AbandonedRequestStreamsAreCancelledToThePeerEncoder)
{
    enum Event { kPeerReset, kAppClose, kRefused, kReadToTheEnd };
    struct Case {
        const char *name;
        Event event;
        bool want_cancel;
    };
    const Case cases[] = {
        {"peer resets a blocked request", kPeerReset, true},
        {"application closes a blocked request", kAppClose, true},
        {"application refuses the request", kRefused, true},
        {"request read to its end, then reset", kReadToTheEnd, false},
    };
    const uint64_t server_decoder_stream = 11;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.event == kRefused) p_->srv.rec.refuse_requests = 1;
        send_blocking_request(pattern_bytes(100, 2));
        if (c.event == kReadToTheEnd) {
            release();
            p_->pump();
            ASSERT_EQ(p_->srv.rec.body.size(), 100u);
        }
        // What the server sent so far: the refusal's cancellation, nothing for the others.
        Bytes cancels = stream_bytes(p_->srv.ep->drain(), server_decoder_stream);
        fnr_h3_stream_t *h3s = server_stream(0);
        ASSERT_NE(h3s, nullptr);
        if (c.event == kPeerReset || c.event == kReadToTheEnd) {
            Frame rst{};
            rst.f.bit = FNR_FRAME_TYPE_RESET_STREAM;
            rst.f.reset_stream.stream_id = 0;
            rst.f.reset_stream.app_error_code = H3_REQUEST_CANCELLED;
            rst.f.reset_stream.final_size = p_->cli.ep->find(0)->send_offset;
            Pair::feed(p_->srv, {rst});
        } else if (c.event == kAppClose) {
            ASSERT_EQ(fnr_h3_stream_close(h3s), 0);
        }
        const Bytes later = stream_bytes(p_->srv.ep->drain(), server_decoder_stream);
        cancels.insert(cancels.end(), later.begin(), later.end());
        EXPECT_EQ(cancels, c.want_cancel ? Bytes{0x40} : Bytes{}); // Stream Cancellation of stream 0
        EXPECT_EQ(p_->srv.conn()->conn_err, 0u);
        held_.clear();
        now_.clear();
    }
}

// ---- memory a peer controls ------------------------------------------------------------------

// The peer side of a flood: writes `wire` on one stream of `to` in STREAM frames of at most 4000
// bytes, never past the stream credit `to` granted (its MAX_STREAM_DATA frames are read back).
// Starts at `off`; returns the offset the receiver let the peer reach.
uint64_t flood(Side &to, uint64_t stream_id, const Bytes &wire, uint64_t credit, uint64_t off = 0)
{
    while (off < wire.size() && off < credit) {
        const uint64_t n = std::min<uint64_t>({4000, wire.size() - off, credit - off});
        Bytes piece(wire.begin() + static_cast<long>(off), wire.begin() + static_cast<long>(off + n));
        Pair::feed(to, {stream_frame(stream_id, off, piece, false)});
        EXPECT_EQ(to.conn()->conn_err, 0u);
        off += n;
        for (const Frame &f : to.ep->drain()) {
            if (f.f.bit == FNR_FRAME_TYPE_MAX_STREAM_DATA && f.f.stream_value.stream_id == stream_id) {
                credit = std::max(credit, f.f.stream_value.value);
            }
        }
    }
    return off;
}

// Body bytes an application has not read are bounded: they are kept in full blocks whatever the
// DATA frames' sizes, and above the bound the stream is not read, so its flow-control window
// (1 MiB here) holds the peer back. Once the application reads, the stream is read again.
TEST_F(H3StreamTest, UnreadBodyIsBoundedAndFlowControlPushesBack)
{
    struct Case {
        const char *name;
        size_t frame_payload;  // payload bytes per DATA frame
        size_t body;           // body bytes the peer tries to send
    };
    const Case cases[] = {
        {"one-byte DATA frames", 1, 512 * 1024},
        {"16 KiB DATA frames", 16384, 3 * 1024 * 1024},
    };
    const uint64_t window = 1 << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.start();
        p.pump();
        p.srv.rec.read_nothing = true;
        Bytes wire = {0x01, 0x02, 0x00, 0x00}; // HEADERS, empty section
        for (size_t sent = 0; sent < c.body; sent += c.frame_payload) {
            const size_t n = std::min(c.frame_payload, c.body - sent);
            uint8_t hdr[9];
            uint8_t *e = fnr_varint_write(hdr, n);
            wire.push_back(0x00);
            wire.insert(wire.end(), hdr, e);
            wire.insert(wire.end(), n, static_cast<uint8_t>(sent));
        }
        const size_t before = test_support::heap_in_use();
        const uint64_t let_in = flood(p.srv, 0, wire, window);
        const size_t grown = test_support::heap_in_use() - std::min(before, test_support::heap_in_use());
        printf("%s: %zu wire bytes offered, %llu let in, heap %zu -> +%zu bytes\n", c.name, wire.size(),
               static_cast<unsigned long long>(let_in), before, grown);
        // The peer got no credit past the window and the body bound; memory stays near that.
        EXPECT_LE(let_in, window + FNR_H3_REQUEST_UNREAD_MAX * 3 + FNR_H3_STREAM_READ_CHUNK);
        EXPECT_LT(grown, 2u << 20);
        ASSERT_EQ(p.srv.rec.requests.size(), 1u);
        fnr_h3_request_t *h3r = p.srv.rec.requests[0];
        EXPECT_LE(h3r->body_unread, FNR_H3_REQUEST_UNREAD_MAX + FNR_H3_STREAM_READ_CHUNK);
        EXPECT_LE(h3r->body_held, 2 * h3r->body_unread + FNR_H3_BODY_BLOCK_SIZE);

        // The application reads everything: the stream is read again and the rest of the body
        // gets through.
        p.srv.rec.read_nothing = false;
        uint8_t sink[4096];
        uint8_t fin = 0;
        uint64_t got = 0;
        int64_t n;
        while ((n = fnr_h3_request_recv_body(h3r, sink, sizeof(sink), &fin)) > 0) got += static_cast<uint64_t>(n);
        // Each engine step reads up to the bound again; the peer gets credit once enough was read.
        uint64_t credit = window;
        for (int step = 0; step < 64 && credit <= let_in; step++) {
            fnr_process_read_streams(p.srv.conn());
            for (const Frame &f : p.srv.ep->drain()) {
                if (f.f.bit == FNR_FRAME_TYPE_MAX_STREAM_DATA && f.f.stream_value.stream_id == 0) {
                    credit = std::max(credit, f.f.stream_value.value);
                }
            }
        }
        EXPECT_GT(credit, let_in);
        EXPECT_EQ(flood(p.srv, 0, wire, credit, let_in), wire.size());
        EXPECT_EQ(got + p.srv.rec.body.size(), c.body);
    }
}

// A body arrives in STREAM frames of one size, as DATA frames of another, and is read with every
// reading call in turn: spans looked at and consumed in part, copies, and spans held while more
// bytes arrive (they must not move). Pieces that are all payload are kept as they came, others
// copied; whatever the mix, the bytes come out whole and in order, the FIN with the last of them,
// and what the request holds stays within twice its unread bytes.
TEST_F(H3StreamTest, BodyComesOutWholeThroughPeekConsumeAndCopies)
{
    struct Case {
        const char *name;
        size_t stream_frame;  // bytes per STREAM frame
        size_t data_frame;    // payload bytes per DATA frame
    };
    const Case cases[] = {
        {"pieces all payload", 1400, 1 << 20},
        {"frame boundaries inside pieces", 1000, 2500},
        {"small pieces", 300, 1 << 20},
    };
    const size_t body_len = 120000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.start();
        p.pump();
        p.srv.rec.read_nothing = true;
        const Bytes body = pattern_bytes(body_len, 3);
        Bytes wire = {0x01, 0x02, 0x00, 0x00}; // HEADERS, empty section
        for (size_t sent = 0; sent < body_len; sent += c.data_frame) {
            const size_t n = std::min(c.data_frame, body_len - sent);
            uint8_t hdr[9];
            uint8_t *e = fnr_varint_write(hdr, n);
            wire.push_back(0x00);
            wire.insert(wire.end(), hdr, e);
            wire.insert(wire.end(), body.begin() + static_cast<long>(sent), body.begin() + static_cast<long>(sent + n));
        }
        size_t got = 0;         // body bytes read so far
        iovec held{};           // a span looked at in the last step and left unread
        size_t held_at = 0;     // its body offset
        uint8_t fin = 0;
        int step = 0;
        auto spans_match = [&](const iovec *iov, int n, size_t at) {
            for (int i = 0; i < n; ++i) {
                if (at + iov[i].iov_len > body_len || memcmp(iov[i].iov_base, body.data() + at, iov[i].iov_len) != 0) {
                    return false;
                }
                at += iov[i].iov_len;
            }
            return true;
        };
        for (size_t off = 0; off < wire.size() || !fin; ++step) {
            if (off < wire.size()) {
                const size_t n = std::min(c.stream_frame, wire.size() - off);
                Bytes piece(wire.begin() + static_cast<long>(off), wire.begin() + static_cast<long>(off + n));
                Pair::feed(p.srv, {stream_frame(0, off, piece, off + n == wire.size())});
                ASSERT_EQ(p.srv.conn()->conn_err, 0u);
                off += n;
            } else {
                fnr_process_read_streams(p.srv.conn());
            }
            ASSERT_EQ(p.srv.rec.requests.size(), 1u);
            fnr_h3_request_t *h3r = p.srv.rec.requests[0];
            if (held.iov_base != nullptr) {
                ASSERT_TRUE(spans_match(&held, 1, held_at)) << "a held span moved at step " << step;
                held = {};
            }
            iovec iov[64];
            uint8_t last = 0;
            const int n = fnr_h3_request_peek_body(h3r, iov, 64, &last);
            ASSERT_GE(n, 0);
            ASSERT_TRUE(spans_match(iov, n, got)) << "step " << step;
            size_t spanned = 0;
            for (int i = 0; i < n; ++i) spanned += iov[i].iov_len;
            EXPECT_LE(h3r->body_held, 2 * h3r->body_unread + FNR_H3_BODY_BLOCK_SIZE);
            const bool draining = off >= wire.size();
            if (step % 3 == 2 && !draining && n > 0) {
                held = iov[0];   // left unread while the next frame arrives
                held_at = got;
                continue;
            }
            if (step % 3 == 1 && !draining) {
                uint8_t buf[3000];
                const int64_t r = fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin);
                if (r > 0) {
                    ASSERT_EQ(memcmp(buf, body.data() + got, static_cast<size_t>(r)), 0) << "step " << step;
                    got += static_cast<size_t>(r);
                }
                continue;
            }
            // Everything looked at, less a little (a span read in part) until the end.
            const size_t take = draining ? spanned : spanned - std::min<size_t>(spanned, 100);
            const int64_t r = fnr_h3_request_consume_body(h3r, take, &fin);
            if (take > 0) {
                ASSERT_EQ(r, static_cast<int64_t>(take));
            }
            got += take;
            if (draining && last) {
                EXPECT_EQ(fin, 1);
            }
            ASSERT_LT(step, 100000);
        }
        EXPECT_EQ(got, body_len);
        EXPECT_EQ(fin, 1);
    }
}

} // namespace
