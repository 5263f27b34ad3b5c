// Requests without a network: a request on an HTTP/3 stream that has no QUIC stream, fed the way
// the stream layer feeds it (decoded sections, DATA pieces, FIN) and sending into the stream's
// send list, whose HEADERS frame is decoded again to see what would go on the wire. Then the live
// exchange between two endpoints over UDP: extended CONNECT, bodies both ways with partial
// accepts, FIN.
#include "quic/http3/h3_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quic/include/fnr_h3.h"
#include "quic/include/fnr_result.h"
#include "quic/common/varint.h"
#include "tests/quic/http3/h3_loopback.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds a field the way the QPACK decoder does: the list owns malloc'ed copies.
void add_field(fnr_http_headers_t *list, const std::string &name, const std::string &value)
{
    if (list->count == list->capacity) {
        // Capacity goes 0, 8, 16 and so on. A failed assertion returns from this helper only: the
        // field is left out, the test is marked failed and the caller carries on.
        ASSERT_EQ(fnr_http_headers_grow(list, list->capacity == 0 ? 8 : list->capacity * 2), 0);
    }
    // Taken after the growth above, which may move the array and would leave an earlier reference
    // dangling.
    fnr_http_header_t &h = list->headers[list->count++];
    h = fnr_http_header_t{};
    // One byte more than the name for its terminator, which name_len and the list's total leave
    // out.
    char *n = static_cast<char *>(malloc(name.size() + 1));
    char *v = static_cast<char *>(malloc(value.size() + 1));
    memcpy(n, name.c_str(), name.size() + 1);
    memcpy(v, value.c_str(), value.size() + 1);
    h.name = n;
    h.name_len = name.size();
    h.value = v;
    h.value_len = value.size();
    list->total += name.size() + value.size();
}

// A caller's header list.
struct OutList {
    std::vector<std::string> names, values;
    std::vector<fnr_http_header_t> entries;
    fnr_http_headers_t list{};
    explicit OutList(const Fields &fields)
    {
        for (const auto &[n, v] : fields) {
            names.push_back(n);
            values.push_back(v);
        }
        // Runs after every string is stored, since growing the vectors could move the strings and
        // leave these pointers dangling. `list` borrows from this object and is valid only as long
        // as it lives.
        for (size_t i = 0; i < fields.size(); ++i) {
            fnr_http_header_t h{};
            h.name = names[i].data();
            h.name_len = names[i].size();
            h.value = values[i].data();
            h.value_len = values[i].size();
            entries.push_back(h);
            list.total += h.name_len + h.value_len;
        }
        list.headers = entries.data();
        list.count = entries.size();
        list.capacity = entries.size();
    }
};

// The QPACK context's instruction sink. `on_write` runs whenever instructions are handed over,
// as the connection would run its engine then.
struct QpackSink {
    fnr_byte_buf_t *buf = fnr_byte_buf_create(256);
    std::function<void()> on_write;
    ~QpackSink() { fnr_byte_buf_free(buf); }
    // Every QPACK instruction stream shares the one buffer; the stream argument is ignored.
    static fnr_byte_buf_t *get_buf(int, void *ud) { return static_cast<QpackSink *>(ud)->buf; }
    static int write_ins(int, fnr_byte_buf_t *b, void *ud)
    {
        // The length is taken before the reset, because the result reports how many bytes were
        // accepted. The instructions themselves are dropped and do not reach the test's `decoder`,
        // so sent_section() suits only sections encoded without the dynamic table.
        int n = static_cast<int>(b->len);
        b->len = 0;
        auto *sink = static_cast<QpackSink *>(ud);
        // Called with the buffer already emptied, so anything the hook sets off in the QPACK
        // context does not find the same instructions again.
        if (sink->on_write) sink->on_write();
        return n;
    }
};

// Holds a request on a hand-built connection record. Tests push input through deliver_section()
// and the fnr_h3_request_on_recv_* calls, and on_read() logs each notice and, unless told
// otherwise, reads everything as an application would. Output stays in the stream's send list,
// where sent_section() decodes it. `closes` must be exactly 1 by the end of TearDown.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const fnr_qpack_ins_cb_t cbs = {&QpackSink::get_buf, &QpackSink::write_ins};
        // A zeroed record with just the fields the request code needs here. Callbacks not assigned
        // below stay null, among them the write notice, which the tests that need it install
        // themselves.
        h3c = static_cast<fnr_h3_conn_t *>(calloc(1, sizeof(fnr_h3_conn_t)));
        // The default local settings supply the 32768-byte limit that UnacceptableReceivedSections
        // measures received sections against.
        h3c->local_h3_conn_settings = fnr_h3_default_settings;
        fnr_h3_settings_init_peer(&h3c->peer_h3_conn_settings);
        h3c->h3_request_callbacks.h3_request_create_notify = &on_create;
        h3c->h3_request_callbacks.h3_request_close_notify = &on_close;
        h3c->h3_request_callbacks.h3_request_read_notify = &on_read;
        h3c->qpack = fnr_qpack_create(16384, 16384, nullptr, &cbs, &sink);
        ASSERT_NE(h3c->qpack, nullptr);
        // A second context that plays the peer's decoder, so that reading a sent section back does
        // not disturb the state of the connection's own context.
        decoder = fnr_qpack_create(16384, 16384, nullptr, &cbs, &sink);
        h3s = fnr_h3_stream_create(h3c, nullptr, FNR_H3_STREAM_TYPE_REQUEST, nullptr);
        ASSERT_NE(h3s, nullptr);
        // The fixture is the request's user data; the three static callbacks cast it back to reach
        // the counters.
        h3r = fnr_h3_request_create_inner(h3c, h3s, this);
        ASSERT_NE(h3r, nullptr);
    }
    void TearDown() override
    {
        // Destroying the stream takes the request with it and runs the close notice. It has to
        // come before the QPACK context and the connection record go, as the stream refers to the
        // connection.
        fnr_h3_stream_destroy(h3s);
        EXPECT_EQ(closes, 1);
        fnr_qpack_destroy(h3c->qpack);
        fnr_qpack_destroy(decoder);
        free(h3c);
    }

    static int on_create(fnr_h3_request_t *, void *ud)
    {
        ++static_cast<RequestTest *>(ud)->creates;
        return 0;
    }
    static int on_close(fnr_h3_request_t *, void *ud)
    {
        ++static_cast<RequestTest *>(ud)->closes;
        return 0;
    }
    static int on_read(fnr_h3_request_t *r, uint32_t flags, void *ud)
    {
        auto *t = static_cast<RequestTest *>(ud);
        // Logged before any reading, so `notices` holds the flags in the order they were reported
        // even if the reads change the request's state.
        t->notices.push_back(flags);
        if (t->read_in_notice) t->drain(r);
        return t->read_result;
    }

    // What the application does in its read notice: headers first, then the body.
    void drain(fnr_h3_request_t *r)
    {
        uint8_t fin = 0;
        // Reads until there is no section left; a notice may cover a header section and a trailer
        // together. Each section's field count and fin value are kept side by side in the two
        // vectors.
        while (fnr_http_headers_t *list = fnr_h3_request_recv_headers(r, &fin)) {
            sections.push_back(list->count);
            header_fins.push_back(fin);
        }
        for (;;) {
            // Small on purpose of exercising partial reads: the 11 bytes of "hello world" come out
            // as 7 and then 4, with the fin only on the second read.
            uint8_t buf[7];
            int64_t n = fnr_h3_request_recv_body(r, buf, sizeof(buf), &fin);
            // A negative result, FNR_EAGAIN when the body is used up for now, ends the loop
            // without a fin. A result of 0 is still looked at, because it can carry the fin.
            if (n < 0) break;
            body.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
            if (fin) {
                body_fin = true;
                break;
            }
        }
    }

    // A decoded HEADERS frame, handed over as the stream layer does.
    int deliver_section(const Fields &fields, bool fin_with_it = false)
    {
        fnr_http_headers_t *list = fnr_h3_request_get_writing_headers(h3r);
        // The request has no list to offer once it has taken both its header section and its
        // trailer.
        if (list == nullptr) return FNR_H3_ESECTION;
        for (const auto &[n, v] : fields) add_field(list, n, v);
        // Marked ahead of the section so that the read notice, which runs inside the next call,
        // already sees the stream as ended.
        if (fin_with_it) fnr_h3_request_on_recv_fin(h3r);
        // The 10 stands in for the encoded size of the section and turns up again in the
        // recv_hdr_compressed statistic.
        return fnr_h3_request_on_recv_header(h3r, 10);
    }

    // The send list's bytes: one HEADERS frame, decoded back into fields.
    Fields sent_section()
    {
        std::vector<uint8_t> wire;
        // The list is circular with `send_buf` as its head, so the walk ends on coming back to it.
        // Bytes before `consumed` are left out, as they have been handed on already.
        for (fnr_buf_list_node_t *n = h3s->send_buf.next; n != &h3s->send_buf; n = n->next) {
            wire.insert(wire.end(), n->buf->buf + n->buf->consumed, n->buf->buf + n->buf->len);
        }
        Fields out;
        uint64_t type = 0, len = 0;
        const uint8_t *p = wire.data();
        const uint8_t *end = p + wire.size();
        int a = fnr_varint_read(p, end, &type);
        if (a <= 0) return out;
        p += a;
        int b = fnr_varint_read(p, end, &len);
        // Type 0x01 is HEADERS in HTTP/3. The length must cover exactly the bytes that remain, so
        // a truncated frame or a second frame behind it gives an empty result, which then fails
        // the caller's comparison.
        if (b <= 0 || type != 0x01 || static_cast<uint64_t>(end - p - b) != len) return out;
        p += b;
        fnr_efs_ctx_t *ctx = fnr_qpack_create_req_ctx(0);
        fnr_http_headers_t list{};
        bool blocked = false;
        int64_t r = fnr_qpack_dec_headers(decoder, ctx, p, static_cast<size_t>(len), &list, true, &blocked);
        // Fields count only if the decoder used the whole section and did not have to wait for
        // dynamic table entries.
        if (r == static_cast<int64_t>(len) && !blocked) {
            for (size_t i = 0; i < list.count; ++i) {
                out.emplace_back(std::string(list.headers[i].name, list.headers[i].name_len),
                                 std::string(list.headers[i].value, list.headers[i].value_len));
            }
        }
        // The decoder fills the list with its own allocations; `out` has copies by now.
        fnr_http_headers_free(&list);
        fnr_qpack_destroy_req_ctx(ctx);
        return out;
    }

    QpackSink sink;
    fnr_h3_conn_t *h3c = nullptr;
    fnr_qpack_t *decoder = nullptr;
    fnr_h3_stream_t *h3s = nullptr;
    fnr_h3_request_t *h3r = nullptr;
    int creates = 0, closes = 0;
    int read_result = 0;
    // Set to false to play an application that leaves data waiting, so that a test can make the
    // receive calls itself and see pending flags build up.
    bool read_in_notice = true;
    std::vector<uint32_t> notices;
    std::vector<size_t> sections;
    std::vector<uint8_t> header_fins;
    std::string body;
    bool body_fin = false;
};

// ---- creation --------------------------------------------------------------------------------

TEST_F(RequestTest, CreateNoticeRunsAndCloseNoticeComesLast)
{
    EXPECT_EQ(creates, 1);
    EXPECT_EQ(h3s->h3r, h3r);
    EXPECT_EQ(h3s->type, FNR_H3_STREAM_TYPE_REQUEST);
    EXPECT_NE(fnr_h3_request_get_stats(h3r).create_time, 0u);
    // The QUIC stream is already gone: closing destroys the request at once, notice included.
    h3s->flags |= FNR_H3_STREAM_FLAG_TP_CLOSED;
    EXPECT_EQ(fnr_h3_request_close(h3r), 0);
    EXPECT_EQ(closes, 1);
    // Cleared so that TearDown does not destroy the same stream again.
    h3s = nullptr;   // destroyed with the request
    closes = 1;
}

// ---- sending header sections ---------------------------------------------------------------

TEST_F(RequestTest, PseudoHeadersGoFirstAndNamesAreLowerCased)
{
    // Mixes everything the send path has to sort out: pseudo-headers behind ordinary fields, a
    // name with capitals and a field with an empty name.
    OutList out({{":authority", "vpn.example"}, {"x-user", "alice"}, {":method", "CONNECT"},
                 {"Capsule-Protocol", "?1"}, {"", "dropped"}, {":protocol", "connect-ip"}});
    int64_t ret = fnr_h3_request_send_headers(h3r, &out.list, 0);
    // Without a QUIC stream the frame stays queued; the flush reports the missing stream.
    EXPECT_TRUE(ret > 0 || ret == FNR_EDUP) << ret;
    // Each group keeps its own order: the pseudo-headers come in the order given, then the
    // ordinary fields. The empty name and its value are gone and not counted, so the size checked
    // below is 21 + 14 + 19 + 11 + 18 = 83 bytes.
    Fields expect = {{":authority", "vpn.example"}, {":method", "CONNECT"}, {":protocol", "connect-ip"},
                     {"x-user", "alice"}, {"capsule-protocol", "?1"}};
    EXPECT_EQ(sent_section(), expect);
    // The caller's bytes stay as they were.
    EXPECT_EQ(out.names[3], "Capsule-Protocol");
    // Also looks through the list's pointers: unchanged strings in `out.names` alone would not
    // show that an entry had been redirected to a lower-cased copy.
    EXPECT_EQ(std::string(out.list.headers[3].name, out.list.headers[3].name_len), "Capsule-Protocol");
    // The section sizes reach the statistics (names plus values of what was sent).
    EXPECT_EQ(fnr_h3_request_get_stats(h3r).send_header_size,
              std::string(":authorityvpn.example:methodCONNECT:protocolconnect-ipx-useralicecapsule-protocol?1").size());
}

// All the cases share one request, so this also shows that a refused section leaves the request
// able to judge the next one on its own merits.
TEST_F(RequestTest, RefusedSectionsSendNothing)
{
    struct Case {
        const char *what;
        Fields fields;
        bool upper;
        int64_t result;
    };
    // A section with nothing but empty names counts as nothing to send and gives 0, not an error.
    // The second case shows that forbidden names are recognised whatever their case.
    std::vector<Case> cases = {
        {"forbidden transfer-encoding", {{":status", "200"}, {"transfer-encoding", "chunked"}}, false, FNR_H3_ESECTION},
        {"forbidden after lower-casing", {{"Keep-Alive", "1"}}, false, FNR_H3_ESECTION},
        {"te other than trailers", {{"te", "gzip"}}, false, FNR_H3_ESECTION},
        {"only empty names", {{"", "x"}}, false, 0},
        // 200 upper-case names of 25 characters need 200 x 26 bytes of scratch space.
        {"lower-case scratch overflow", {}, true, FNR_ELIMIT},
    };
    for (auto &c : cases) {
        if (c.upper) {
            for (int i = 0; i < 200; ++i) {
                char n[26];
                // The prefix has 18 characters and the number 7, so each name is 25 long and fills
                // the 26-byte array with its terminator.
                snprintf(n, sizeof(n), "X-UPPER-CASE-NAME-%07d", i);
                c.fields.emplace_back(n, "v");
            }
        }
        OutList out(c.fields);
        EXPECT_EQ(fnr_h3_request_send_headers(h3r, &out.list, 0), c.result) << c.what;
        EXPECT_TRUE(fnr_buf_list_empty(&h3s->send_buf)) << c.what;
    }
    fnr_http_headers_t empty{};
    // An empty list is a successful send of nothing, while a null list is a bad parameter, as is a
    // null body with a nonzero length.
    EXPECT_EQ(fnr_h3_request_send_headers(h3r, &empty, 0), 0);
    EXPECT_EQ(fnr_h3_request_send_headers(h3r, nullptr, 0), FNR_H3_EPARAM);
    EXPECT_EQ(fnr_h3_request_send_body(h3r, nullptr, 5, 0), FNR_H3_EPARAM);
}

// The counterpart of the scratch overflow case: the same 200 names of 25 characters, differing
// only in case. Success here shows that names already in lower case are not copied into the
// scratch space.
TEST_F(RequestTest, LowerCaseNamesNeedNoScratchSpace)
{
    Fields fields;
    for (int i = 0; i < 200; ++i) {
        char n[26];
        snprintf(n, sizeof(n), "x-lower-case-name-%07d", i);
        fields.emplace_back(n, "v");
    }
    OutList out(fields);
    int64_t ret = fnr_h3_request_send_headers(h3r, &out.list, 0);
    EXPECT_TRUE(ret > 0 || ret == FNR_EDUP) << ret;
    // Empty would mean the frame did not decode, so this checks the framing as well as the number
    // of fields.
    EXPECT_EQ(sent_section().size(), 200u);
}

// Nests a write notice and a body send inside the header send, through the sink's hook. The body
// must be refused while the frame is unfinished, and the application must then be told once that
// it can write.
TEST_F(RequestTest, WriteNoticeDuringHeaderSendWaitsForTheFrame)
{
    // With a dynamic table the encoder hands over instructions while it encodes; sending them
    // runs the engine, which may find the stream writable (the transport's write notice) and let
    // the application try its body.
    ASSERT_EQ(fnr_qpack_set_max_dtable_cap(h3c->qpack, 16384), 0);
    ASSERT_EQ(fnr_qpack_set_dtable_cap(h3c->qpack, 16384), 0);
    ASSERT_EQ(fnr_qpack_set_max_blocked_stream(h3c->qpack, 64), 0);
    struct Seen {
        int notices = 0;
        bool frame_queued = false;
        // Starts at a value that is not the expected result, so the check below also proves that
        // the hook ran and the nested send was tried.
        int64_t nested_send = 1;
    } seen;
    // The callback is a plain function pointer, so its lambda cannot capture `seen` and reaches it
    // through this static instead.
    static Seen *cur;
    cur = &seen;
    h3c->h3_request_callbacks.h3_request_write_notify = [](fnr_h3_request_t *r, void *) {
        ++cur->notices;
        // Sampled inside the notice: a later look at the send list could not tell whether the
        // frame was there before the notice or came after it.
        cur->frame_queued = !fnr_buf_list_empty(&r->h3_stream->send_buf);
        return 0;
    };
    sink.on_write = [this, &seen] {
        // The notice comes first and the refused body send second. It is the refusal that marks
        // the application as waiting and so earns it the notice after the frame is queued.
        EXPECT_EQ(fnr_h3_stream_write_notify(nullptr, h3s), 0);
        seen.nested_send = fnr_h3_request_send_body(h3r, reinterpret_cast<const uint8_t *>("early"), 5, 0);
    };
    OutList out({{":method", "GET"}, {"x-custom-name", "a value for the dynamic table"}});
    int64_t ret = fnr_h3_request_send_headers(h3r, &out.list, 0);
    // The hook captures a local by reference, so it must be gone before the test body ends; the
    // QPACK context that uses the sink lives on into TearDown.
    sink.on_write = nullptr;
    EXPECT_TRUE(ret > 0 || ret == FNR_EDUP) << ret;
    EXPECT_EQ(seen.nested_send, FNR_EAGAIN);   // no body byte ahead of the HEADERS frame
    EXPECT_EQ(seen.notices, 1);                // the held notice, once the frame was queued
    EXPECT_TRUE(seen.frame_queued);
    // The five refused bytes are not counted as sent.
    EXPECT_EQ(fnr_h3_request_get_stats(h3r).send_body_size, 0u);
}

// Covers both sides of the rule: a notice that arrives during encoding is dropped if no send was
// refused, and one notice follows the frame if a send was, here a FIN.
TEST_F(RequestTest, HeaderSendHoldsNoticesOnlyForAWaitingApplication)
{
    ASSERT_EQ(fnr_qpack_set_max_dtable_cap(h3c->qpack, 16384), 0);
    ASSERT_EQ(fnr_qpack_set_dtable_cap(h3c->qpack, 16384), 0);
    ASSERT_EQ(fnr_qpack_set_max_blocked_stream(h3c->qpack, 64), 0);
    static int notices;
    // The static keeps its value between runs in one process, so it is reset here.
    notices = 0;
    h3c->h3_request_callbacks.h3_request_write_notify = [](fnr_h3_request_t *, void *) {
        ++notices;
        return 0;
    };
    // A write notice while the section is encoded, with nobody waiting: not passed on.
    sink.on_write = [this] { EXPECT_EQ(fnr_h3_stream_write_notify(nullptr, h3s), 0); };
    OutList first({{":method", "GET"}, {"x-first-name", "a value for the dynamic table"}});
    int64_t ret = fnr_h3_request_send_headers(h3r, &first.list, 0);
    EXPECT_TRUE(ret > 0 || ret == FNR_EDUP) << ret;
    EXPECT_EQ(notices, 0);
    // No notice is left pending either, so a later send does not bring out a stale one.
    EXPECT_FALSE(h3s->flags & FNR_H3_STREAM_FLAG_WRITE_NOTIFY);

    // A FIN tried from inside the second section's send would go ahead of its frame.
    int finish = 1;
    // Only the FIN is tried this time, with no write notice from the transport. The refusal by
    // itself is enough for the application to be notified after the frame.
    sink.on_write = [this, &finish] { finish = fnr_h3_request_finish(h3r); };
    OutList trailer(Fields{{"x-trailer-name", "another value for the dynamic table"}});
    ret = fnr_h3_request_send_headers(h3r, &trailer.list, 0);
    sink.on_write = nullptr;
    EXPECT_TRUE(ret > 0 || ret == FNR_EDUP) << ret;
    EXPECT_EQ(finish, FNR_EAGAIN);
    // Zero after the first section, so this single notice belongs to the refused finish.
    EXPECT_EQ(notices, 1);
    // Nothing queued carries a FIN.
    for (fnr_buf_list_node_t *n = h3s->send_buf.next; n != &h3s->send_buf; n = n->next) {
        EXPECT_EQ(n->buf->fin, 0);
    }
}

// ---- receiving -------------------------------------------------------------------------------

TEST_F(RequestTest, HeadersWithFinAndNoBody)
{
    ASSERT_EQ(deliver_section({{":status", "200"}}, true), 0);
    // One notice only. The FIN is reported through the header read, so no separate
    // FNR_H3_READ_EMPTY_FIN follows.
    ASSERT_EQ(notices, std::vector<uint32_t>{FNR_H3_READ_HEADER});
    EXPECT_EQ(header_fins, std::vector<uint8_t>{1});
    // FIN delivery time is recorded with the fin reported.
    EXPECT_NE(fnr_h3_request_get_stats(h3r).h3r_begin_time, 0u);
}

// Follows the calls the stream layer makes for one chunk: on_recv_data stores pieces without
// telling anyone, and the on_recv_body step at the end gives a single notice for both of them.
TEST_F(RequestTest, HeadersDataFinInOneChunk)
{
    // The header notice comes while the DATA frame and its FIN are still unparsed.
    ASSERT_EQ(deliver_section({{":status", "200"}, {"content-length", "11"}}), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>("hello "), 6), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>("world"), 5), 0);
    fnr_h3_request_on_recv_fin(h3r);
    ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
    EXPECT_EQ(notices, (std::vector<uint32_t>{FNR_H3_READ_HEADER, FNR_H3_READ_BODY}));
    // The headers were read inside their notice, before the FIN was marked, so their fin is 0 and
    // the body's last read carries it.
    EXPECT_EQ(header_fins, std::vector<uint8_t>{0});
    EXPECT_EQ(body, "hello world");
    EXPECT_TRUE(body_fin);
    fnr_h3_request_stats_t st = fnr_h3_request_get_stats(h3r);
    EXPECT_EQ(st.recv_body_size, 11u);
    // Names and values as decoded, 10 + 16 = 26 bytes, counted apart from the encoded size given
    // to deliver_section().
    EXPECT_EQ(st.recv_header_size, std::string(":status200content-length11").size());
    EXPECT_EQ(st.recv_hdr_compressed, 10u);
    // A FIN arriving again alone only logs.
    EXPECT_EQ(fnr_h3_request_on_recv_empty_fin(h3r), 0);
    EXPECT_EQ(notices.size(), 2u);
}

TEST_F(RequestTest, BodyOverManyBlocksComesOutWholeWhileBlocksAreReused)
{
    // Arrivals and reads of sizes that straddle the blocks: drained blocks are kept for later
    // bytes, and none may bring back old bytes or lose new ones.
    read_in_notice = false;
    ASSERT_EQ(deliver_section({{":status", "200"}}), 0);
    std::string sent;
    std::string got;
    uint8_t buf[5000];
    uint8_t fin = 0;
    for (int round = 0; round < 40; ++round) {
        // Sizes run from 1000 to at most 5499 bytes. The remainder is taken before the addition:
        // round 0 gives 1000, round 13 gives 5381 and round 14 wraps to 1218.
        std::string piece(static_cast<size_t>(1000 + round * 337 % 4500), '\0');
        // The letter depends on the offset in the whole body, not in the piece, so a run that is
        // lost, repeated or taken from an old block shows up unless its shift is a multiple of 23.
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (sent.size() + i) % 23);
        ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>(piece.data()), piece.size()), 0);
        sent += piece;
        ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
        // Reads are either the full 5000 bytes or 700 to 3699, so they fall out of step with the
        // arrivals and leave a changing remainder. Round 1 asks for 791 bytes and round 2 for 882.
        // None exceeds `buf`.
        const size_t want = static_cast<size_t>(round % 3 == 0 ? 5000 : 700 + round * 91 % 3000);
        int64_t n = fnr_h3_request_recv_body(h3r, buf, want, &fin);
        // At least 1000 bytes arrived in this round, so the read must give something.
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
        // Bounds the reuse: beyond the unread bytes, the request may hold at most two blocks'
        // worth of memory, so drained blocks cannot pile up over the rounds.
        EXPECT_LE(h3r->body_held, h3r->body_unread + 2 * FNR_H3_BODY_BLOCK_SIZE);
    }
    // Fetches what the smaller reads left behind. No FIN was delivered, so the loop ends on a
    // negative result once the body is empty.
    for (int64_t n; (n = fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin)) > 0;) {
        got.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got.size(), sent.size());
    // Compared as a plain condition, which keeps a failure from printing two very long strings.
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(h3r->body_unread, 0u);
}

TEST_F(RequestTest, LoneFinAfterEverythingWasRead)
{
    ASSERT_EQ(deliver_section({{":status", "200"}}), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
    EXPECT_EQ(body, "abc");
    // The body was read to its end, but nothing had marked the end of the stream yet.
    EXPECT_FALSE(body_fin);
    ASSERT_EQ(fnr_h3_request_on_recv_empty_fin(h3r), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_empty_fin(h3r), 0);   // duplicated: logged only
    EXPECT_EQ(notices, (std::vector<uint32_t>{FNR_H3_READ_HEADER, FNR_H3_READ_BODY, FNR_H3_READ_EMPTY_FIN}));
}

// The application is slow here: nothing is read in the notices, so the pending flags decide what
// it is told and when it sees the FIN.
TEST_F(RequestTest, FinWhileBodyIsUnreadComesWithTheLastRead)
{
    read_in_notice = false;
    ASSERT_EQ(deliver_section({{":status", "200"}}), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>("0123456789"), 10), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_empty_fin(h3r), 0);
    // Flags were pending: no EMPTY_FIN notice; the FIN comes out of the receive calls.
    EXPECT_EQ(notices, (std::vector<uint32_t>{FNR_H3_READ_HEADER, FNR_H3_READ_HEADER | FNR_H3_READ_BODY}));
    // A value no call would report, so the check shows that the receive call writes the flag even
    // when there is no fin.
    uint8_t fin = 9;
    EXPECT_NE(fnr_h3_request_recv_headers(h3r, &fin), nullptr);
    EXPECT_EQ(fin, 0);   // body still to read
    EXPECT_EQ(fnr_h3_request_recv_headers(h3r, &fin), nullptr);
    uint8_t buf[4];
    // Ten bytes through a 4-byte buffer come out as 4, 4 and 2. The fin has long been known to the
    // request but is held back until the read that empties the body.
    EXPECT_EQ(fnr_h3_request_recv_body(h3r, buf, 4, &fin), 4);
    EXPECT_EQ(fin, 0);
    EXPECT_EQ(fnr_h3_request_recv_body(h3r, buf, 4, &fin), 4);
    EXPECT_EQ(fnr_h3_request_recv_body(h3r, buf, 4, &fin), 2);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(fnr_h3_request_recv_body(h3r, buf, 4, &fin), 0);   // 0 with fin again
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(fnr_h3_request_get_stats(h3r).recv_body_size, 10u);
}

TEST_F(RequestTest, FinThatCameWithoutAMessageIsToldAlone)
{
    ASSERT_EQ(deliver_section({{":status", "200"}}), 0);
    // The last chunk held only an unknown frame and the FIN: the stream marks the FIN and then
    // runs its body step, which has no body to tell.
    fnr_h3_request_on_recv_fin(h3r);
    ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
    // The second body step must add nothing, since the FIN has already been told.
    ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
    EXPECT_EQ(notices, (std::vector<uint32_t>{FNR_H3_READ_HEADER, FNR_H3_READ_EMPTY_FIN}));
}

// Compare with LoneFinAfterEverythingWasRead: there the body had been announced and read, here it
// is stored but not yet announced. Telling the FIN alone would put it ahead of bytes the
// application does not know about.
TEST_F(RequestTest, EmptyFinBehindUnnotifiedBodyWaitsForTheBody)
{
    read_in_notice = true;
    ASSERT_EQ(deliver_section({{":status", "200"}}), 0);
    // One read: a DATA chunk, then an empty chunk with the FIN, then the body step.
    ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>("tail"), 4), 0);
    // Only notes the FIN. The notice comes from the body step that follows, and its read returns
    // all four bytes together with the fin.
    ASSERT_EQ(fnr_h3_request_on_recv_empty_fin(h3r), 0);
    ASSERT_EQ(fnr_h3_request_on_recv_body(h3r), 0);
    EXPECT_EQ(notices, (std::vector<uint32_t>{FNR_H3_READ_HEADER, FNR_H3_READ_BODY}));
    EXPECT_EQ(body, "tail");
    EXPECT_TRUE(body_fin);
}

TEST_F(RequestTest, NothingToReadWouldBlock)
{
    uint8_t buf[4];
    // Another preset that must be overwritten: the answer for an empty request clears the flag as
    // well as returning FNR_EAGAIN.
    uint8_t fin = 7;
    EXPECT_EQ(fnr_h3_request_recv_body(h3r, buf, sizeof(buf), &fin), FNR_EAGAIN);
    EXPECT_EQ(fin, 0);
    EXPECT_EQ(fnr_h3_request_recv_headers(h3r, &fin), nullptr);
}

TEST_F(RequestTest, TrailerAfterWaitingBodyNotifiesBodyFirst)
{
    read_in_notice = false;
    ASSERT_EQ(deliver_section({{":status", "200"}}), 0);
    uint8_t fin = 0;
    // Reading the headers clears their pending flag, so FNR_H3_READ_HEADER does not show up again
    // in the later notices.
    ASSERT_NE(fnr_h3_request_recv_headers(h3r, &fin), nullptr);
    ASSERT_EQ(fnr_h3_request_on_recv_data(h3r, reinterpret_cast<const uint8_t *>("xy"), 2), 0);
    // No body step has run for "xy", so delivering the trailer has to announce the body first. The
    // body is still unread when the trailer is announced, hence both flags in the last notice.
    ASSERT_EQ(deliver_section({{"grpc-status", "0"}}, true), 0);
    EXPECT_EQ(notices, (std::vector<uint32_t>{FNR_H3_READ_HEADER, FNR_H3_READ_BODY,
                                              FNR_H3_READ_BODY | FNR_H3_READ_TRAILER}));
    // The trailer can be fetched ahead of the two body bytes still waiting.
    fnr_http_headers_t *trailer = fnr_h3_request_recv_headers(h3r, &fin);
    ASSERT_NE(trailer, nullptr);
    EXPECT_EQ(std::string(trailer->headers[0].name, trailer->headers[0].name_len), "grpc-status");
    EXPECT_EQ(fin, 1);   // the trailer answer carries the FIN state
    // A third section is refused.
    EXPECT_EQ(fnr_h3_request_get_writing_headers(h3r), nullptr);
    EXPECT_EQ(fnr_h3_request_on_recv_header(h3r, 3), FNR_H3_ESECTION);
}

TEST_F(RequestTest, UnacceptableReceivedSections)
{
    struct Case {
        const char *what;
        Fields fields;
    };
    // HTTP/3 counts a field as name + value + 32 bytes. The value here has 32733 bytes, so the
    // section comes to 4 + 32733 + 32 = 32769 against a limit of 32768.
    std::string big(32768 - 32 - 4 + 1, 'v');   // name "name" + value + 32 is one byte too many
    const std::vector<Case> cases = {
        {"above max_field_section_size", {{"name", big}}},
        {"forbidden field", {{":status", "200"}, {"transfer-encoding", "chunked"}}},
        {"connection-specific proxy-connection", {{"proxy-connection", "x"}}},
    };
    for (const Case &c : cases) {
        // A refused section does not use up its place, so each case gets a list to write into
        // again, even though a request takes just two sections.
        fnr_http_headers_t *list = fnr_h3_request_get_writing_headers(h3r);
        ASSERT_NE(list, nullptr);
        for (const auto &[n, v] : c.fields) add_field(list, n, v);
        EXPECT_EQ(fnr_h3_request_on_recv_header(h3r, 5), FNR_H3_ESECTION) << c.what;
        // The refused fields are still in the list; without this they would be leaked or mixed
        // into the next case.
        fnr_http_headers_free_values(list);
    }
    EXPECT_TRUE(notices.empty());
    // At exactly the limit the section is taken.
    std::string fits(32768 - 32 - 4, 'v');
    EXPECT_EQ(deliver_section({{"name", fits}}), 0);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(RequestTest, ReadNoticeFailureIsPassedBack)
{
    // An arbitrary failure that must come back unchanged through the section's delivery, so that
    // the stream layer can act on what the application answered.
    read_result = -5;
    EXPECT_EQ(deliver_section({{":status", "200"}}), -5);
}

// ---- priority ------------------------------------------------------------------------------

TEST(H3Priority, TextForms)
{
    fnr_h3_priority_t p{};
    p.urgency = 3;
    p.incremental = 1;
    p.schedule = 1;
    p.reinject = 0;
    p.fastpath = 1500;
    p.has_p = 1;
    char buf[32];
    // The text has 31 characters and needs 32 bytes with its terminator, so `buf` fits exactly and
    // the 31-byte `small` below is refused. The result counts characters without the terminator.
    ASSERT_EQ(fnr_h3_priority_to_str(&p, buf, sizeof(buf)), 31);
    EXPECT_STREQ(buf, "u=3, i, s=1, r=0, f=00001500, p");
    char small[31];
    EXPECT_EQ(fnr_h3_priority_to_str(&p, small, sizeof(small)), FNR_H3_EBUF_SMALL);

    struct Case {
        const char *text;
        int result;
        uint8_t u, i, s, r;
        uint32_t f;
        uint8_t has_p;
    };
    // An absent urgency reads as 3 and the other values as 0. Unknown keys such as x are skipped.
    // The flag i stands alone or as i=?1, the structured-field form of true, and i=1 is an error.
    const Case cases[] = {
        {"u=3, i, s=1, r=0, f=00001500, p", 0, 3, 1, 1, 0, 1500, 1},
        {"u=5,i=?1", 0, 5, 1, 0, 0, 0, 0},
        {"u=1, i=1", FNR_H3_EPRIORITY, 1, 0, 0, 0, 0, 0},
        {"x=9, r=2", 0, 3, 0, 0, 2, 0, 0},
        {"s=2, f=12", 0, 3, 0, 2, 0, 2048, 0},   // fewer than 10 characters from the f: 2048
        {"", 0, 3, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Starts zeroed, so an urgency of 3 for a text that names none must have been put there by
        // the parser.
        fnr_h3_priority_t q{};
        EXPECT_EQ(fnr_h3_priority_from_str(c.text, strlen(c.text), &q), c.result) << c.text;
        // After an error the output is not defined by this test, so the expected values in that
        // row are only fillers.
        if (c.result != 0) continue;
        EXPECT_EQ(q.urgency, c.u) << c.text;
        EXPECT_EQ(q.incremental, c.i) << c.text;
        EXPECT_EQ(q.schedule, c.s) << c.text;
        EXPECT_EQ(q.reinject, c.r) << c.text;
        EXPECT_EQ(q.fastpath, c.f) << c.text;
        EXPECT_EQ(q.has_p, c.has_p) << c.text;
    }
    // The last two checks pin a boundary: 20480 is still in class 3, and one more moves to class
    // 4.
    EXPECT_EQ(fnr_h3_priority_fastpath_class(0), 0u);
    EXPECT_EQ(fnr_h3_priority_fastpath_class(2048), 1u);
    EXPECT_EQ(fnr_h3_priority_fastpath_class(4096), 2u);
    EXPECT_EQ(fnr_h3_priority_fastpath_class(20480), 3u);
    EXPECT_EQ(fnr_h3_priority_fastpath_class(20481), 4u);
}

// Each step leaves one reason for the result: urgency 8 is just past the highest value, 7 is
// allowed so the second refusal is due to the incremental value of 2, and the third passes both
// checks and fails only for want of a stream.
TEST_F(RequestTest, PriorityRangeChecked)
{
    fnr_h3_priority_t p{};
    fnr_h3_priority_init(&p);
    p.urgency = 8;
    EXPECT_EQ(fnr_h3_request_set_priority(h3r, &p), FNR_H3_EPRIORITY);
    p.urgency = 7;
    p.incremental = 2;
    EXPECT_EQ(fnr_h3_request_set_priority(h3r, &p), FNR_H3_EPRIORITY);
    p.incremental = 1;
    EXPECT_EQ(fnr_h3_request_set_priority(h3r, &p), FNR_EDUP);   // no QUIC stream to apply it to
}

// ---- over UDP --------------------------------------------------------------------------------

// One side's body: sends a deterministic pattern, offering the unaccepted rest again after the
// write notice; counts and checks what it receives.
struct BodyPump {
    uint64_t to_send = 0;
    uint64_t sent = 0;
    bool fin_sent = false;
    uint64_t received = 0;
    bool bad = false;
    bool fin = false;
    // The product repeats every 256 bytes; the shifted part changes the pattern every 512, so that
    // at(0) is 0 while at(512) is 1. Data misplaced by a whole number of such blocks is therefore
    // usually noticed.
    static uint8_t at(uint64_t off) { return static_cast<uint8_t>((off * 131) ^ (off >> 9)); }
    void pump(fnr_h3_request_t *r)
    {
        uint8_t buf[20000];
        while (!fin_sent) {
            // At most one buffer is offered at a time: 1 MiB goes as 52 offers of 20000 bytes and
            // one of 8576, if each is accepted whole.
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), to_send - sent));
            for (size_t i = 0; i < n; ++i) buf[i] = at(sent + i);
            // Set only on an offer that reaches the end of the body.
            uint8_t last = sent + n == to_send ? 1 : 0;
            int64_t ret = fnr_h3_request_send_body(r, buf, n, last);
            if (ret == FNR_EAGAIN) return;
            ASSERT_GE(ret, 0);
            // Advances by what was accepted, not what was offered. The next call rebuilds the rest
            // from the new offset, so no unsent bytes need to be kept.
            sent += static_cast<uint64_t>(ret);
            if (static_cast<size_t>(ret) < n) return;   // the write notice brings us back
            // Reached only when the whole offer was taken. After a partial accept the fin is
            // offered again with the remaining bytes.
            if (last) fin_sent = true;
        }
    }
    void drain(fnr_h3_request_t *r)
    {
        uint8_t buf[5000];
        for (;;) {
            uint8_t f = 0;
            int64_t n = fnr_h3_request_recv_body(r, buf, sizeof(buf), &f);
            if (n < 0) return;
            for (int64_t i = 0; i < n; ++i) {
                // The expected byte comes from the offset in the whole body, so `received` may
                // only move on after the loop.
                if (buf[i] != at(received + static_cast<uint64_t>(i))) bad = true;
            }
            received += static_cast<uint64_t>(n);
            if (f) {
                fin = true;
                return;
            }
            // Nothing read and no fin: stop here and wait for another notice.
            if (n == 0) return;
        }
    }
};

// Plays both applications through the hooks: the server answers the CONNECT in its read notice,
// then each side sends its body while receiving the other's. The sizes are large enough to need
// many offers, so the write notice has to carry the sending on.
TEST(RequestLoopback, ExtendedConnectThenBodiesBothWays)
{
    halyx::test::H3Loopback lb;
    constexpr uint64_t kUp = 1 << 20;
    constexpr uint64_t kDown = 3 << 20;
    BodyPump client, server;
    client.to_send = kUp;
    server.to_send = kDown;
    std::vector<std::string> names;
    std::string status, protocol, path;
    int server_closes = 0, client_closes = 0;
    lb.on_read = [&](fnr_h3_request_t *r, uint32_t flags, bool is_server) {
        BodyPump &p = is_server ? server : client;
        if (flags & FNR_H3_READ_HEADER) {
            uint8_t fin = 0;
            fnr_http_headers_t *h = fnr_h3_request_recv_headers(r, &fin);
            EXPECT_EQ(fin, 0);
            if (is_server) {
                // Recorded in order of arrival, to check below that the pseudo-headers were moved
                // to the front on the wire.
                for (size_t i = 0; i < h->count; ++i) names.emplace_back(h->headers[i].name, h->headers[i].name_len);
                protocol = halyx::test::field(h, ":protocol");
                path = halyx::test::field(h, ":path");
                halyx::test::HeaderList ok({{":status", "200"}, {"Capsule-Protocol", "?1"}});
                EXPECT_GT(fnr_h3_request_send_headers(r, &ok.list, 0), 0);
                // The server may start its body only behind its response headers, so the pump is
                // first run here and later by write notices.
                p.pump(r);
            } else {
                status = halyx::test::field(h, ":status");
                EXPECT_EQ(halyx::test::field(h, "capsule-protocol"), "?1");
            }
        }
        if (flags & (FNR_H3_READ_BODY | FNR_H3_READ_EMPTY_FIN)) p.drain(r);
        // This notice means the end by itself, so the flag is set whatever the drain above got out
        // of the request.
        if (flags & FNR_H3_READ_EMPTY_FIN) p.fin = true;
        return 0;
    };
    lb.on_write = [&](fnr_h3_request_t *r, bool is_server) {
        (is_server ? server : client).pump(r);
        return 0;
    };
    lb.on_request_close = [&](fnr_h3_request_t *, bool is_server) { ++(is_server ? server_closes : client_closes); };
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;

    fnr_h3_request_t *r = fnr_h3_request_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    halyx::test::HeaderList connect({{":authority", "localhost:443"}, {"x-user", "alice"}, {":method", "CONNECT"},
                                     {":protocol", "connect-ip"}, {":scheme", "https"},
                                     {":path", "/.well-known/masque/ip/*/*/"}});
    // With a real QUIC stream under the request the send must succeed outright; the fixture tests
    // above also have to accept FNR_EDUP.
    ASSERT_GT(fnr_h3_request_send_headers(r, &connect.list, 0), 0);
    // Starts the upload at once, without waiting for the server's 200, so the two directions
    // overlap.
    client.pump(r);
    ASSERT_TRUE(lb.run([&] { return client.fin && server.fin; }, 20000))
        << client.received << " " << server.received << "\n" << lb.logs();
    // The caller gave x-user second; it arrives last, behind the five pseudo-headers in their
    // original order.
    EXPECT_EQ(names, (std::vector<std::string>{":authority", ":method", ":protocol", ":scheme", ":path", "x-user"}));
    EXPECT_EQ(protocol, "connect-ip");
    EXPECT_EQ(status, "200");
    EXPECT_EQ(server.received, kUp);
    EXPECT_EQ(client.received, kDown);
    EXPECT_FALSE(server.bad);
    EXPECT_FALSE(client.bad);
    // Read before the wait below, since `r` is gone once the client's close notice has run.
    fnr_h3_request_stats_t st = fnr_h3_request_get_stats(r);
    EXPECT_EQ(st.send_body_size, kUp);
    EXPECT_EQ(st.recv_body_size, kDown);
    // Both streams finished: the requests go with their QUIC streams, close notice last.
    ASSERT_TRUE(lb.run([&] { return client_closes == 1 && server_closes == 1; }, 5000)) << lb.logs();
    // Finishing the request must leave its connection open.
    EXPECT_FALSE(lb.client_closed);
}

// The live counterpart of the first fixture test: there the QUIC stream was gone and closing
// destroyed the request at once, while here the stream still exists and the request has to wait
// for it.
TEST(RequestLoopback, CloseCancelsTheStreamAndTheNoticeComesLater)
{
    halyx::test::H3Loopback lb;
    int client_closes = 0, server_closes = 0;
    uint64_t closing_err = 0;
    fnr_h3_request_t *server_req = nullptr;
    lb.on_read = [&](fnr_h3_request_t *r, uint32_t flags, bool is_server) {
        // Only notes the request and reads nothing, so the server side neither answers nor
        // finishes the stream by itself.
        if (is_server && (flags & FNR_H3_READ_HEADER)) server_req = r;
        return 0;
    };
    lb.on_request_close = [&](fnr_h3_request_t *, bool is_server) { ++(is_server ? server_closes : client_closes); };
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    fnr_h3_request_t *r = fnr_h3_request_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    halyx::test::HeaderList get({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/"}});
    ASSERT_GT(fnr_h3_request_send_headers(r, &get.list, 0), 0);
    // Makes sure the request exists on the server before it is cancelled; otherwise there might be
    // no close notice to count there.
    ASSERT_TRUE(lb.run([&] { return server_req != nullptr; }, 3000)) << lb.logs();
    (void)closing_err;
    EXPECT_EQ(fnr_h3_request_close(r), 0);
    EXPECT_EQ(client_closes, 0);   // the request lives until the transport's close notice
    // The server has called nothing to end its request, so its notice shows that the client's
    // cancel travelled across.
    ASSERT_TRUE(lb.run([&] { return client_closes == 1 && server_closes == 1; }, 5000)) << lb.logs();
    EXPECT_FALSE(lb.client_closed);
}

}  // namespace
