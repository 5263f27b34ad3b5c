/*
 * Exercises a QPACK encoder and decoder through the fnr_qpack C interface, first against the byte
 * sequences of RFC 9204 Appendix B, then for table policy, limits and errors, and finally with
 * random header lists. Endpoint owns one context and collects the instructions it writes; a test
 * moves them by hand with take and then feed_encoder or feed_decoder, so it decides what arrives,
 * in what order and in what pieces. Received holds the decoding state of one field section and
 * List the input of one encode call. The capacity instruction has to reach a decoder before any
 * insert, and a section whose inserts have not arrived blocks until they do.
 */
#include "quic/http3/qpack/qpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/include/fnr_h3.h"
#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"
#include "tests/support/heap_usage.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;
using halyx::test::hex;
using halyx::test::unhex;

// Equality covers flags as well as name and value, so an expected list has to carry the right
// flags or be compared with one whose flags were zeroed.
struct Field {
    std::string name;
    std::string value;
    uint8_t flags = 0;
    bool operator==(const Field &) const = default;
};

// gtest prints failed comparisons through this. The value is cut at 40 characters because the
// random test makes values of up to 3299.
std::ostream &operator<<(std::ostream &os, const Field &f)
{
    return os << f.name << ": " << f.value.substr(0, 40) << " (" << int(f.flags) << ")";
}

// A header list as an application passes one in (the entries point into its own copy).
struct List {
    std::vector<Field> fields;
    std::vector<fnr_http_header_t> entries;
    fnr_http_headers_t list{};
    // The entries hold raw pointers into the strings of fields, so fields has to be filled first
    // and must not change while list is in use. With report set, the encoder is asked to write
    // back in ref_kind how it referred to each entry.
    explicit List(const std::vector<Field> &in, bool report = false) : fields(in)
    {
        for (const Field &f : fields) {
            fnr_http_header_t h{};
            h.name = f.name.data();
            h.name_len = f.name.size();
            h.value = f.value.data();
            h.value_len = f.value.size();
            h.flags = f.flags;
            h.report_ref = report ? 1 : 0;
            h.ref_kind = 9;
            entries.push_back(h);
        }
        list.headers = entries.data();
        list.count = entries.size();
        list.capacity = entries.size();
        for (const Field &f : fields) {
            // total counts name and value bytes alone, without the 32 bytes per entry that the
            // table size adds.
            list.total += f.name.size() + f.value.size();
        }
    }
};

// Copies a decoded list out so it can be compared after the decoder's storage is freed. Flags come
// out as 0 unless asked for, which lets plain {name, value} lists be compared directly.
std::vector<Field> fields_of(const fnr_http_headers_t &l, bool with_flags = false)
{
    std::vector<Field> out;
    for (size_t i = 0; i < l.count; i++) {
        const fnr_http_header_t &h = l.headers[i];
        // The decoder ends names and values with a zero byte beyond their length. The strings are
        // still built from the lengths, since a random value may itself contain zero bytes.
        EXPECT_EQ(h.name[h.name_len], 0);
        EXPECT_EQ(h.value[h.value_len], 0);
        out.push_back({std::string(h.name, h.name_len), std::string(h.value, h.value_len),
                       static_cast<uint8_t>(with_flags ? h.flags : 0)});
    }
    return out;
}

// One side's QPACK context with instruction sinks that collect what it sends.
struct Endpoint {
    // Tests read q->enc and q->dec directly to check counters that the public calls do not report.
    fnr_qpack_t *q = nullptr;
    // Indexed by instruction type, like sent. These exist before the constructor body runs, so
    // get_buf can already answer when the context is created.
    fnr_byte_buf_t *bufs[2] = {fnr_byte_buf_create(256), fnr_byte_buf_create(256)};
    bytes sent[2]; // what write_ins handed over, per stream type, not yet taken
    int fail_write = 0;

    // enc_max bounds the table this side encodes with and dec_max the one it decodes with. The
    // context keeps this as its callback argument, so an Endpoint has to stay at the address where
    // it was built.
    explicit Endpoint(uint64_t enc_max = 16384, uint64_t dec_max = 16384)
    {
        static const fnr_qpack_ins_cb_t cbs = {&Endpoint::get_buf, &Endpoint::write_ins};
        q = fnr_qpack_create(enc_max, dec_max, nullptr, &cbs, this);
    }
    // The context goes first because it obtains its instruction buffers from bufs through get_buf.
    ~Endpoint()
    {
        fnr_qpack_destroy(q);
        fnr_byte_buf_free(bufs[0]);
        fnr_byte_buf_free(bufs[1]);
    }
    static fnr_byte_buf_t *get_buf(int type, void *ud) { return static_cast<Endpoint *>(ud)->bufs[type]; }
    // Takes the whole buffer at once: the bytes are appended to sent, the length is saved before
    // the clear, and that length is returned as the amount written. With fail_write set it returns
    // -1 and leaves the buffer as it was.
    static int write_ins(int type, fnr_byte_buf_t *b, void *ud)
    {
        auto *e = static_cast<Endpoint *>(ud);
        if (e->fail_write) {
            return -1;
        }
        e->sent[type].insert(e->sent[type].end(), b->buf, b->buf + b->len);
        const int n = static_cast<int>(b->len);
        fnr_byte_buf_clear(b);
        return n;
    }
    // Empties the queue as it hands the bytes over, so each instruction is delivered once and a
    // second call returns nothing new. Calling it and ignoring the result drops the instructions.
    bytes take(int type)
    {
        bytes out;
        out.swap(sent[type]);
        return out;
    }
    // The peer's SETTINGS as the connection applies them.
    void peer_settings(uint64_t max_cap, uint64_t blocked)
    {
        ASSERT_EQ(fnr_qpack_set_max_dtable_cap(q, max_cap), FNR_OK);
        ASSERT_EQ(fnr_qpack_set_dtable_cap(q, max_cap), FNR_OK);
        ASSERT_EQ(fnr_qpack_set_max_blocked_stream(q, blocked), FNR_OK);
    }
    // Encodes one section and returns its bytes; inserts made on the way end up in sent instead.
    // Without rc_out a failure is reported here, so a test that expects an error passes rc_out and
    // checks the code itself.
    bytes encode(uint64_t stream_id, const std::vector<Field> &fields, int *rc_out = nullptr)
    {
        List l(fields);
        fnr_byte_buf_t *out = fnr_byte_buf_create(256);
        const int rc = fnr_qpack_enc_headers(q, stream_id, &l.list, out);
        if (rc_out != nullptr) {
            *rc_out = rc;
        } else {
            EXPECT_EQ(rc, FNR_OK);
        }
        bytes b(out->buf, out->buf + out->len);
        fnr_byte_buf_free(out);
        return b;
    }
    int64_t feed_encoder(const bytes &b) { return fnr_qpack_process_encoder(q, b.data(), b.size()); }
    int64_t feed_decoder(const bytes &b) { return fnr_qpack_process_decoder(q, b.data(), b.size()); }
    fnr_dtable_t *dec_table() const { return q->dec->dtable; }
    fnr_dtable_t *enc_table() const { return q->enc->dtable; }
};

// One received field section.
struct Received {
    fnr_efs_ctx_t *ctx;
    fnr_http_headers_t list{};
    explicit Received(uint64_t sid) : ctx(fnr_qpack_create_req_ctx(sid)) {}
    ~Received()
    {
        fnr_http_headers_free(&list);
        fnr_qpack_destroy_req_ctx(ctx);
    }
    // Returns the number of bytes consumed or a negative code. When blocked becomes true the count
    // can be smaller than the input, and the caller has to offer the remaining bytes again later.
    int64_t feed(Endpoint &e, const bytes &b, bool last, bool *blocked)
    {
        return fnr_qpack_dec_headers(e.q, ctx, b.data(), b.size(), &list, last, blocked);
    }
};

// For a section that must decode in one call: any table entries it needs have to be in e already.
// Where the section has a nonzero Required Insert Count, this also leaves a Section Acknowledgment
// in e's decoder queue.
std::vector<Field> decode_all(Endpoint &e, uint64_t sid, const bytes &section, bool with_flags = false)
{
    Received r(sid);
    bool blocked = false;
    EXPECT_EQ(r.feed(e, section, true, &blocked), static_cast<int64_t>(section.size()));
    EXPECT_FALSE(blocked);
    return fields_of(r.list, with_flags);
}

// Lists the live entries from oldest to newest. Absolute indices run from first_index up to but
// not including insert_count, so after 5 inserts and 1 eviction the loop visits 1, 2, 3 and 4.
std::vector<Field> table_of(fnr_dtable_t *t)
{
    std::vector<Field> out;
    for (uint64_t i = t->first_index; i < t->insert_count; i++) {
        fnr_byte_buf_t *n = fnr_byte_buf_create(16);
        fnr_byte_buf_t *v = fnr_byte_buf_create(16);
        EXPECT_EQ(fnr_dtable_get_nv(t, i, n, v), FNR_OK);
        out.push_back({std::string(reinterpret_cast<char *>(n->buf), n->len),
                       std::string(reinterpret_cast<char *>(v->buf), v->len)});
        fnr_byte_buf_free(n);
        fnr_byte_buf_free(v);
    }
    return out;
}

// Feeds b whole, or one byte per call.
int64_t feed_encoder_in(Endpoint &e, const bytes &b, bool bytewise)
{
    if (!bytewise) {
        return e.feed_encoder(b);
    }
    int64_t total = 0;
    for (uint8_t c : b) {
        // One byte per call checks that the parser keeps its state in the middle of an
        // instruction. The first error ends the loop, and its code replaces the running total.
        const int64_t r = fnr_qpack_process_encoder(e.q, &c, 1);
        if (r < 0) {
            return r;
        }
        total += r;
    }
    return total;
}

// ---- RFC 9204 Appendix B -------------------------------------------------------------------------

TEST(QpackAppendixB, DecoderFollowsTheExampleExchange)
{
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "one byte per call" : "whole");
        Endpoint d(16384, 220);
        fnr_dtable_t *t = d.dec_table();

        // B.1: a literal with a static name reference, no dynamic table.
        EXPECT_EQ(decode_all(d, 0, unhex("0000 510b 2f69 6e64 6578 2e68 746d 6c")),
                  (std::vector<Field>{{":path", "/index.html"}}));
        EXPECT_TRUE(d.take(FNR_QPACK_INS_DECODER).empty());

        // B.2: capacity, two inserts with static name references, a section of two post-base lines.
        const bytes b2 = unhex("3fbd01 c00f 7777 772e 6578 616d 706c 652e 636f 6d c10c 2f73 616d 706c 652f 7061 7468");
        EXPECT_EQ(feed_encoder_in(d, b2, bytewise), static_cast<int64_t>(b2.size()));
        EXPECT_EQ(t->capacity, 220u);
        // An entry costs name + value + 32 bytes: 10 + 15 + 32 = 57 for :authority and 5 + 12 + 32
        // = 49 for :path, together 106.
        EXPECT_EQ(t->size, 106u);
        EXPECT_EQ(table_of(t), (std::vector<Field>{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
        const bytes ici = d.take(FNR_QPACK_INS_DECODER);
        EXPECT_EQ(hex(ici), bytewise ? "0101" : "02"); // Insert Count Increment of what each call added
        EXPECT_EQ(decode_all(d, 4, unhex("0381 10 11")),
                  (std::vector<Field>{{":authority", "www.example.com"}, {":path", "/sample/path"}}));
        EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "84"); // Section Acknowledgment (stream 4)

        // B.3: speculative insert with a literal name.
        const bytes b3 = unhex("4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565");
        EXPECT_EQ(feed_encoder_in(d, b3, bytewise), static_cast<int64_t>(b3.size()));
        // The new entry adds 10 + 12 + 32 = 54 bytes to the 106.
        EXPECT_EQ(t->size, 160u);
        EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "01");

        // B.4: duplicate of entry 0, then a section with dynamic and static indexed lines.
        EXPECT_EQ(feed_encoder_in(d, unhex("02"), bytewise), 1);
        EXPECT_EQ(t->size, 217u);
        EXPECT_EQ(table_of(t), (std::vector<Field>{{":authority", "www.example.com"},
                                                   {":path", "/sample/path"},
                                                   {"custom-key", "custom-value"},
                                                   {":authority", "www.example.com"}}));
        EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "01");
        // The Required Insert Count and Base are both 4 here. 80 is relative 0, absolute 3, the
        // duplicate; c1 is static entry 1; 81 is relative 1, absolute 2, custom-key.
        EXPECT_EQ(decode_all(d, 8, unhex("0500 80 c1 81")),
                  (std::vector<Field>{{":authority", "www.example.com"}, {":path", "/"}, {"custom-key", "custom-value"}}));
        // The example's decoder cancels stream 8 before the section arrives; this one has it and
        // acknowledges it.
        EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "88");

        // B.5: insert with a dynamic name reference, evicting the oldest entry.
        const bytes b5 = unhex("810d 6375 7374 6f6d 2d76 616c 7565 32");
        EXPECT_EQ(feed_encoder_in(d, b5, bytewise), static_cast<int64_t>(b5.size()));
        EXPECT_EQ(t->size, 215u);
        // Eviction moves first_index up and leaves the absolute indices of the remaining entries
        // unchanged.
        EXPECT_EQ(t->first_index, 1u);
        EXPECT_EQ(table_of(t), (std::vector<Field>{{":path", "/sample/path"},
                                                   {"custom-key", "custom-value"},
                                                   {":authority", "www.example.com"},
                                                   {"custom-key", "custom-value2"}}));
        EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "01");
    }
}

TEST(QpackAppendixB, EncoderProducesTheExampleSections)
{
    Endpoint e(16384, 16384);
    // B.1, before the peer's SETTINGS: nothing refers to the dynamic table.
    const bytes s0 = e.encode(0, {{":path", "/index.html"}});
    // Three bytes are compared: the two prefix bytes and the line's opening byte with static name
    // 1. The value that follows may be coded differently from the plain text in the example.
    EXPECT_EQ(hex(bytes(s0.begin(), s0.begin() + 3)), "000051");
    EXPECT_TRUE(e.take(FNR_QPACK_INS_ENCODER).empty());

    e.peer_settings(220, 100);
    EXPECT_EQ(hex(e.take(FNR_QPACK_INS_ENCODER)), "3fbd01");

    // B.2: the same two inserts (the values Huffman-coded) and the same section bytes.
    EXPECT_EQ(hex(e.encode(4, {{":authority", "www.example.com"}, {":path", "/sample/path"}})), "03811011");
    const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
    Endpoint d(16384, 220);
    // The encoder's own capacity instruction was already taken for the comparison above, so the
    // decoder gets the same bytes by hand before the inserts.
    ASSERT_EQ(d.feed_encoder(unhex("3fbd01")), 3);
    ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
    EXPECT_EQ(table_of(d.dec_table()), table_of(e.enc_table()));
    EXPECT_EQ(e.enc_table()->size, 106u);
    // Stream 4 counts as blocked because its section depends on inserts that the peer has not
    // confirmed yet.
    EXPECT_EQ(e.q->enc->blocked_count, 1u);

    // The decoder's Section Acknowledgment (stream 4) acknowledges both insertions.
    EXPECT_EQ(e.feed_decoder(unhex("84")), 1);
    // Acknowledging a section proves that the peer holds the inserts it required, so the Known
    // Received Count rises to 2 without an Insert Count Increment.
    EXPECT_EQ(e.q->enc->krc, 2u);
    EXPECT_EQ(e.q->enc->unack_head, nullptr);
    EXPECT_EQ(e.q->enc->blocked_count, 0u);

    // B.4's section on stream 8 refers to unacknowledged entries; its Stream Cancellation (48)
    // releases them, and B.3's Insert Count Increment (01) acknowledges the first new entry.
    e.encode(8, {{":authority", "www.example.com"}, {":path", "/"}, {"custom-key", "custom-value"}});
    // custom-key is the one new insert: :authority is still in the table and ":path: /" is a
    // static entry.
    EXPECT_EQ(e.enc_table()->insert_count, 3u);
    ASSERT_NE(e.q->enc->unack_head, nullptr);
    EXPECT_EQ(e.q->enc->blocked_count, 1u);
    // A cancellation drops the stream's references but says nothing about received inserts, so the
    // Known Received Count stays at 2 until the increment below.
    EXPECT_EQ(e.feed_decoder(unhex("48")), 1);
    EXPECT_EQ(e.q->enc->unack_head, nullptr);
    EXPECT_EQ(e.q->enc->blocked_count, 0u);
    EXPECT_EQ(e.feed_decoder(unhex("01")), 1);
    EXPECT_EQ(e.q->enc->krc, 3u);
    EXPECT_EQ(e.feed_decoder(unhex("01")), FNR_QPACK_EDECODER_STREAM); // beyond the insert count
}

// ---- encoder policy ------------------------------------------------------------------------------

TEST(QpackEncoder, BeforeSettingsOnlyStaticAndLiterals)
{
    Endpoint e;
    const bytes s = e.encode(0, {{":method", "CONNECT"}, {"x-user", "alice"}});
    EXPECT_EQ(hex(bytes(s.begin(), s.begin() + 3)), "0000cf"); // RIC 0, Base 0, indexed static 15
    EXPECT_EQ(s[3] & 0xe0, 0x20);                              // literal with literal name
    EXPECT_TRUE(e.take(FNR_QPACK_INS_ENCODER).empty());
    EXPECT_EQ(e.q->enc->unack_head, nullptr);
    Endpoint d;
    // The decoder has been given no encoder stream at all, so the section can decode only if it is
    // complete in itself.
    EXPECT_EQ(decode_all(d, 0, s), (std::vector<Field>{{":method", "CONNECT"}, {"x-user", "alice"}}));
    EXPECT_TRUE(d.take(FNR_QPACK_INS_DECODER).empty()); // no acknowledgment for RIC 0
}

TEST(QpackEncoder, NewHeaderIsInsertedAndSentPostBase)
{
    Endpoint e;
    e.peer_settings(16384, 64);
    // Drops the capacity instruction so that the next take holds the insert alone. The decoder
    // below gets an equivalent one by hand.
    e.take(FNR_QPACK_INS_ENCODER);
    // Both limits follow from the capacity: 1024 is a sixteenth of 16384 and 12288 is three
    // quarters of it.
    EXPECT_EQ(e.q->enc->name_limit, 1024u);
    EXPECT_EQ(e.q->enc->name_value_limit, 12288u);
    const std::string v(30, 'v');
    const bytes s = e.encode(0, {{"x-user", v}});
    EXPECT_EQ(hex(s), "028010"); // RIC 1, Base 0, indexed post-base 0
    const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
    ASSERT_FALSE(ins.empty());
    EXPECT_EQ(ins[0] & 0xc0, 0x40); // Insert with Literal Name
    EXPECT_EQ(e.q->enc->blocked_count, 1u);

    Endpoint d;
    ASSERT_EQ(d.feed_encoder(unhex("3fe17f")), 3); // Set Dynamic Table Capacity 16384
    ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
    EXPECT_EQ(decode_all(d, 0, s), (std::vector<Field>{{"x-user", v}}));
    const bytes back = d.take(FNR_QPACK_INS_DECODER);
    EXPECT_EQ(hex(back), "0180"); // Insert Count Increment 1, Section Acknowledgment 0
    EXPECT_EQ(e.feed_decoder(back), 2);
    EXPECT_EQ(e.q->enc->blocked_count, 0u);
    EXPECT_EQ(e.q->enc->unack_head, nullptr);

    // The same header again: a full dynamic match, relative to the new Base.
    EXPECT_EQ(hex(e.encode(4, {{"x-user", v}})), "020080");
    EXPECT_TRUE(e.take(FNR_QPACK_INS_ENCODER).empty());
}

TEST(QpackEncoder, SecretValuesStayOutOfTheTable)
{
    Endpoint e;
    e.peer_settings(16384, 64);
    e.take(FNR_QPACK_INS_ENCODER);
    const std::string bearer = "Bearer 0123456789abcdef0123456789abcdef";
    const std::string cookie19(19, 'c');
    const std::string cookie20(20, 'c');
    std::vector<Field> fields = {{"authorization", bearer}, {"authorization", ""}, {"cookie", cookie19},
                                 {"cookie", cookie20},      {"x-secret", "s3cret", FNR_HTTP_HEADER_FLAG_NEVER_INDEX}};
    // The fields cover a secret with a value, the same name with an empty value, a cookie on
    // either side of the 20-byte limit, and a field flagged by the caller. Reporting is on so that
    // ref_kind shows the choice made for each.
    List l(fields, true);
    fnr_byte_buf_t *out = fnr_byte_buf_create(256);
    ASSERT_EQ(fnr_qpack_enc_headers(e.q, 0, &l.list, out), FNR_OK);
    const bytes s(out->buf, out->buf + out->len);
    fnr_byte_buf_free(out);

    // Only the long cookie went into the table, with a reference to static name 5.
    EXPECT_EQ(table_of(e.enc_table()), (std::vector<Field>{{"cookie", cookie20}}));
    const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
    ASSERT_FALSE(ins.empty());
    EXPECT_EQ(ins[0], 0xc5);
    // A sensitive value still allows a reference to its name. The empty authorization equals a
    // static entry in full, so it is sent as an index and reveals nothing.
    EXPECT_EQ(l.entries[0].ref_kind, FNR_HTTP_HEADER_REF_NAME);
    EXPECT_EQ(l.entries[1].ref_kind, FNR_HTTP_HEADER_REF_FULL);
    EXPECT_EQ(l.entries[2].ref_kind, FNR_HTTP_HEADER_REF_NAME);
    EXPECT_EQ(l.entries[3].ref_kind, FNR_HTTP_HEADER_REF_FULL);
    EXPECT_EQ(l.entries[4].ref_kind, FNR_HTTP_HEADER_REF_LITERAL);

    // Wire: prefix (RIC 1), then authorization as a literal with static name 84 and N set, the
    // empty one indexed static 84, the short cookie a literal with static name 5 and N set.
    EXPECT_EQ(hex(bytes(s.begin(), s.begin() + 4)), "0280" "7f45");
    const bytes rest(s.begin() + 4, s.end());
    Endpoint d;
    ASSERT_EQ(d.feed_encoder(unhex("3fe17f")), 3);
    ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
    // The decoder reports the N bit as NEVER_INDEX_VALUE, so x-secret comes back with that flag
    // although it was passed in with NEVER_INDEX. Indexed lines have no N bit and return 0.
    const auto got = decode_all(d, 0, s, true);
    EXPECT_EQ(got, (std::vector<Field>{{"authorization", bearer, FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE},
                                       {"authorization", "", 0},
                                       {"cookie", cookie19, FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE},
                                       {"cookie", cookie20, 0},
                                       {"x-secret", "s3cret", FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE}}));
    // The bearer value is nowhere on the encoder stream.
    EXPECT_EQ(std::search(ins.begin(), ins.end(), bearer.begin(), bearer.end()), ins.end());
}

TEST(QpackEncoder, NeverIndexedValueIsNotConfirmedByAFullDynamicMatch)
{
    Endpoint e;
    e.peer_settings(16384, 64);
    // Another field plants a guess; the secret with the same value must not refer to it whole.
    e.encode(0, {{"x-token", "guess-1234"}});
    ASSERT_EQ(e.enc_table()->insert_count, 1u);
    List l({{"x-token", "guess-1234", FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE}}, true);
    fnr_byte_buf_t *out = fnr_byte_buf_create(64);
    ASSERT_EQ(fnr_qpack_enc_headers(e.q, 4, &l.list, out), FNR_OK);
    EXPECT_EQ(l.entries[0].ref_kind, FNR_HTTP_HEADER_REF_NAME);
    // Byte 2 is the first line after the two-byte prefix. The mask keeps the pattern 01, the N bit
    // and the static bit, so 0x60 means N is set and the name comes from the dynamic table.
    EXPECT_EQ(out->buf[2] & 0xf0, 0x60); // literal with dynamic name reference, N set
    fnr_byte_buf_free(out);
    EXPECT_EQ(e.enc_table()->insert_count, 1u);
}

TEST(QpackEncoder, BlockedStreamBudget)
{
    Endpoint e;
    e.peer_settings(16384, 1);
    Endpoint d;
    // A failed ASSERT inside a lambda returns from the lambda alone, so the test body would go on.
    auto pump_instructions = [&] {
        const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
        ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
    };
    // Delivers the capacity instruction; without it the decoder would refuse the first insert.
    pump_instructions();
    const bytes s0 = e.encode(0, {{"x-a", "1"}});
    pump_instructions();
    decode_all(d, 0, s0);
    ASSERT_EQ(e.feed_decoder(d.take(FNR_QPACK_INS_DECODER)), 2); // ICI + ack: x-a acknowledged
    e.encode(4, {{"x-b", "2"}});                                 // blocks: the one allowed
    EXPECT_EQ(e.q->enc->blocked_count, 1u);
    const uint64_t icnt = e.enc_table()->insert_count;
    // The x-b insert is thrown away on purpose. The decoder never learns of it, so stream 8 can
    // decode below only if its section avoids that entry.
    e.take(FNR_QPACK_INS_ENCODER);
    // Stream 8 may not block: the acknowledged x-a is used, x-b (unacknowledged) and x-c are
    // literals, nothing is inserted.
    const bytes s8 = e.encode(8, {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}});
    EXPECT_EQ(e.enc_table()->insert_count, icnt);
    EXPECT_TRUE(e.take(FNR_QPACK_INS_ENCODER).empty());
    EXPECT_EQ(s8[0], 0x02); // RIC 1: only x-a
    EXPECT_EQ(decode_all(d, 8, s8), (std::vector<Field>{{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}}));

    // With no budget at all nothing is ever inserted.
    Endpoint z;
    // The capacity is ample here, so the zero blocked-streams limit alone has to keep the encoder
    // from inserting.
    z.peer_settings(16384, 0);
    z.encode(0, {{"x-a", "1"}, {"user-agent", "halyx"}});
    EXPECT_EQ(z.enc_table()->insert_count, 0u);
}

// A peer that announces a huge blocked-streams limit and never acknowledges anything: the
// encoder blocks at most FNR_QPACK_ENC_MAX_BLOCKED_STREAMS streams, keeps at most
// FNR_QPACK_ENC_MAX_UNACK_SECTIONS outstanding sections and then goes on with static references
// and literals, so its memory stays flat; every section still decodes.
TEST(QpackEncoder, PeerThatNeverAcknowledgesCostsBoundedMemory)
{
    struct Case {
        const char *name;
        uint64_t announced;
        int sections;
        bool inserts_acknowledged; // Insert Count Increments arrive, Section Acknowledgments never
    };
    const Case cases[] = {
        {"2^62 - 1 blocked streams", (1ull << 62) - 1, 20000, false},
        {"a million blocked streams", 1000000, 20000, false},
        {"within the local cap", 8, 2000, false},
        {"insertions acknowledged, sections never", (1ull << 62) - 1, 20000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint e;
        e.peer_settings(16384, c.announced);
        Endpoint d;
        fnr_encoder_t *enc = e.q->enc;
        // Measured after both endpoints exist and before the first section, so their initial
        // allocations do not count as growth.
        const size_t before = test_support::heap_in_use();
        for (int i = 0; i < c.sections; i++) {
            const std::vector<Field> fields = {{":status", "200"}, {"x-tunnel-user", "alice"},
                                               {"x-request-id", std::to_string(i)}};
            const bytes section = e.encode(4 * static_cast<uint64_t>(i), fields);
            const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
            ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
            // Decoding a sample, at i = 0, 997, 1994 and so on, keeps the test quick. The decoder
            // still receives the inserts in each round, so its table matches whichever section is
            // sampled.
            if (i % 997 == 0) {
                EXPECT_EQ(decode_all(d, 4 * static_cast<uint64_t>(i), section), fields);
            }
            (void)d.take(FNR_QPACK_INS_DECODER); // the decoder's own instructions never arrive
            const uint64_t icnt = e.enc_table()->insert_count;
            // The increment is applied straight to the encoder instead of being written as an
            // instruction. It is skipped when nothing new was inserted, because an increment of 0
            // is an error.
            if (c.inserts_acknowledged && icnt > enc->krc) {
                ASSERT_EQ(fnr_encoder_increase_known_rcvd_count(enc, icnt - enc->krc), FNR_OK);
            }
        }
        const size_t after = test_support::heap_in_use();
        // The sizes are unsigned, so a heap that shrank is counted as growth of 0 instead of
        // wrapping to a huge number.
        const size_t grown = after > before ? after - before : 0;
        printf("%s: %d sections, heap +%zu bytes, %llu blocked, %llu outstanding\n", c.name, c.sections, grown,
               static_cast<unsigned long long>(enc->blocked_count), static_cast<unsigned long long>(enc->unack_count));
        // The tighter of the two limits applies: the peer's own number when it announces 8,
        // otherwise the local cap if that is lower.
        EXPECT_LE(enc->blocked_count, std::min<uint64_t>(c.announced, FNR_QPACK_ENC_MAX_BLOCKED_STREAMS));
        EXPECT_LE(enc->unack_count, static_cast<uint64_t>(FNR_QPACK_ENC_MAX_UNACK_SECTIONS));
        EXPECT_LT(grown, 512u * 1024);
    }
}

TEST(QpackEncoder, AcknowledgmentsAndIncrements)
{
    Endpoint e;
    e.peer_settings(16384, 64);
    // Two sections on one stream, the first needing insert 1 and the second insert 2.
    // Acknowledgments carry just the stream id, so they have to be matched to a stream's sections
    // oldest first.
    e.encode(4, {{"x-a", "1"}});
    e.encode(4, {{"x-b", "2"}});
    fnr_encoder_t *enc = e.q->enc;
    EXPECT_EQ(enc->min_ref, 0u);
    EXPECT_EQ(fnr_encoder_section_ack(enc, 4), FNR_OK); // the older section
    EXPECT_EQ(enc->krc, 1u);
    // min_ref is the lowest entry that an outstanding section still uses. It moves from 0 to 1
    // once the first section is released, and to FNR_DTABLE_NO_REF when none is left.
    EXPECT_EQ(enc->min_ref, 1u);
    // The second section still needs insert 2 while the Known Received Count is 1, so the stream
    // stays blocked.
    EXPECT_EQ(enc->blocked_count, 1u);
    EXPECT_EQ(fnr_encoder_section_ack(enc, 4), FNR_OK); // the newer
    EXPECT_EQ(enc->krc, 2u);
    EXPECT_EQ(enc->min_ref, FNR_DTABLE_NO_REF);
    EXPECT_EQ(enc->blocked_count, 0u);
    // With no section outstanding an acknowledgment has nothing to match. The direct call returns
    // -1, and the same event on the decoder stream becomes FNR_QPACK_EDECODER_STREAM.
    EXPECT_EQ(fnr_encoder_section_ack(enc, 4), -1);
    EXPECT_EQ(e.feed_decoder(unhex("84")), FNR_QPACK_EDECODER_STREAM);

    EXPECT_EQ(fnr_encoder_increase_known_rcvd_count(enc, 0), FNR_QPACK_EICI);
    EXPECT_EQ(fnr_encoder_increase_known_rcvd_count(enc, 1), FNR_QPACK_EICI); // beyond 2 insertions
    EXPECT_EQ(e.feed_decoder(unhex("00")), FNR_QPACK_EDECODER_STREAM);
    EXPECT_EQ(fnr_encoder_set_max_dtable_cap(enc, 4096), FNR_QPACK_ESTATE); // only once
}

TEST(QpackEncoder, UnacknowledgedEntriesAreNeverEvicted)
{
    // A small table: after a cancellation nothing refers to the entries any more, but the peer has
    // not acknowledged them, so they stay; the insert count never runs more than the table's
    // entries ahead of the Known Received Count.
    Endpoint e;
    e.peer_settings(128, 64); // 4 entries at most
    fnr_encoder_t *enc = e.q->enc;
    for (int i = 0; i < 12; i++) {
        // Each name is new and an entry takes 37 or 38 bytes, so three of them use 111 of the 128.
        // After that an insert would need an eviction, which is not allowed while nothing is
        // acknowledged.
        e.encode(4 * i, {{"x-k" + std::to_string(i), "v"}});
        // Most rounds insert nothing, and cancelling a stream whose section used no dynamic entry
        // still has to succeed.
        ASSERT_EQ(fnr_encoder_cancel_stream(enc, 4 * i), FNR_OK);
        EXPECT_LE(e.enc_table()->insert_count - enc->krc, 128u / 32);
    }
    EXPECT_LE(e.enc_table()->insert_count, 128u / 32);
}

TEST(QpackEncoder, DrainingEntryIsDuplicated)
{
    Endpoint e;
    e.peer_settings(256, 64); // margin 32: an entry is draining once 224 bytes came after it
    Endpoint d(16384, 256);
    // One full round trip: the inserts go over first, then the section, then the acknowledgments.
    // Because it ends with everything acknowledged, old entries may be evicted later. The first
    // call also delivers the capacity instruction.
    auto exchange = [&](uint64_t sid, const std::vector<Field> &f) {
        const bytes s = e.encode(sid, f);
        const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
        ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
        EXPECT_EQ(decode_all(d, sid, s), f);
        const bytes back = d.take(FNR_QPACK_INS_DECODER);
        ASSERT_EQ(e.feed_decoder(back), static_cast<int64_t>(back.size()));
    };
    exchange(0, {{"x-a", std::string(40, 'a')}});  // 75 bytes
    exchange(4, {{"x-b", std::string(40, 'b')}});  // 150
    exchange(8, {{"x-c", std::string(60, 'c')}});  // 245: x-a is draining now
    const uint64_t before = e.enc_table()->insert_count;
    // The copy needs 75 bytes and 245 + 75 is over 256, so the original x-a is evicted by its own
    // duplicate. Both sides have to read the entry before they drop it.
    const bytes s = e.encode(12, {{"x-a", std::string(40, 'a')}});
    const bytes ins = e.take(FNR_QPACK_INS_ENCODER);
    EXPECT_EQ(e.enc_table()->insert_count, before + 1);
    ASSERT_EQ(ins.size(), 1u);
    // Relative 2 with three inserts is absolute 3 - 1 - 2 = 0. One byte replaces sending the
    // 40-byte value again, and the section can then use the fresh copy.
    EXPECT_EQ(ins[0], 0x02); // Duplicate, relative index 2
    ASSERT_EQ(d.feed_encoder(ins), 1);
    EXPECT_EQ(decode_all(d, 12, s), (std::vector<Field>{{"x-a", std::string(40, 'a')}}));
}

// ---- decoder ---------------------------------------------------------------------------------

TEST(QpackDecoder, BlockedSectionResumesAndIsAcknowledgedOnce)
{
    Endpoint e;
    e.peer_settings(16384, 64);
    Endpoint d;
    const bytes s0 = e.encode(0, {{"x-1", "a"}, {"x-2", "b"}});
    const bytes ins0 = e.take(FNR_QPACK_INS_ENCODER);
    // Encoded before anything is delivered, so the section depends on x-3 from its own inserts and
    // on x-1 from those of stream 0.
    const bytes s4 = e.encode(4, {{"x-3", "c"}, {"x-1", "a"}, {":method", "GET"}});
    const bytes ins4 = e.take(FNR_QPACK_INS_ENCODER);
    ASSERT_EQ(d.feed_encoder(ins0), static_cast<int64_t>(ins0.size())); // 2 entries
    d.take(FNR_QPACK_INS_DECODER);

    Received r(4);
    bool blocked = false;
    // Although all the bytes were offered, 2 are consumed. The caller keeps the rest and starts
    // again at offset 2 once the insert count has reached the section's required count.
    EXPECT_EQ(r.feed(d, s4, false, &blocked), 2); // only the prefix: RIC 3 > 2
    EXPECT_TRUE(blocked);
    EXPECT_EQ(fnr_qpack_get_req_ctx_ric(r.ctx), 3u);
    EXPECT_EQ(r.list.count, 0u);
    ASSERT_EQ(d.feed_encoder(ins4), static_cast<int64_t>(ins4.size()));
    EXPECT_EQ(fnr_qpack_get_dec_insert_count(d.q), 3u);
    EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "01");
    // The rest in pieces; the acknowledgment goes out with the last one only.
    const bytes rest(s4.begin() + 2, s4.end());
    for (size_t i = 0; i < rest.size(); i++) {
        const bool last = i + 1 == rest.size();
        // The same request context carries on after the prefix; a new one would read these line
        // bytes as a prefix.
        EXPECT_EQ(fnr_qpack_dec_headers(d.q, r.ctx, &rest[i], 1, &r.list, last, &blocked), 1);
        EXPECT_FALSE(blocked);
        EXPECT_EQ(d.take(FNR_QPACK_INS_DECODER).size(), last ? 1u : 0u);
    }
    EXPECT_EQ(fields_of(r.list), (std::vector<Field>{{"x-3", "c"}, {"x-1", "a"}, {":method", "GET"}}));
    // Name and value lengths for the three fields, 18 bytes in all, with no per-entry overhead.
    EXPECT_EQ(r.list.total, 3u + 1 + 3 + 1 + 7 + 3);
}

TEST(QpackDecoder, LargeEntryCannotInflateASection)
{
    Endpoint d;
    const std::string big(16000, 'x');
    const std::string name = "x-big";
    fnr_byte_buf_t *ib = fnr_byte_buf_create(16);
    // The instructions are built with the library's writers because the value is too long to spell
    // out in hex. The entry costs 5 + 16000 + 32 = 16037 bytes and just fits the capacity of
    // 16384.
    ASSERT_EQ(fnr_ins_write_set_dtable_cap(ib, 16384), FNR_OK);
    ASSERT_EQ(fnr_ins_write_insert_literal_name(ib, reinterpret_cast<const uint8_t *>(name.data()), name.size(),
                                                reinterpret_cast<const uint8_t *>(big.data()), big.size()),
              FNR_OK);
    const bytes ins(ib->buf, ib->buf + ib->len);
    fnr_byte_buf_free(ib);
    ASSERT_EQ(d.feed_encoder(ins), static_cast<int64_t>(ins.size()));
    d.take(FNR_QPACK_INS_DECODER);
    // One input byte per reference to the 16 KB entry (indexed, relative 0, Base 1).
    bytes bomb = unhex("0200");
    // These 102 bytes would expand to about 1.6 MB, so the limit has to count decoded size and not
    // input length.
    bomb.insert(bomb.end(), 100, 0x80);
    Received r(8);
    bool blocked = false;
    EXPECT_EQ(r.feed(d, bomb, true, &blocked), FNR_H3_ESECTION);
    EXPECT_EQ(r.list.count, 2u); // 2 x (5 + 16000 + 32) fits in 32768, the third does not
    // A section that was given up is reported as cancelled, which lets the peer's encoder release
    // its references to the large entry.
    EXPECT_EQ(hex(d.take(FNR_QPACK_INS_DECODER)), "48"); // Stream Cancellation (stream 8)

    // A tighter limit refuses the first reference before anything is copied.
    fnr_qpack_set_max_field_section_size(d.q, 1000);
    Received r2(12);
    EXPECT_EQ(r2.feed(d, unhex("0200 80"), true, &blocked), FNR_H3_ESECTION);
    EXPECT_EQ(r2.list.count, 0u);
    Received r3(16);
    // d1 is static entry 17, ":method: GET", which costs 7 + 3 + 32 = 42 bytes.
    EXPECT_EQ(r3.feed(d, unhex("0000 d1"), true, &blocked), 3); // small static lines still fit
}

TEST(QpackDecoder, BadIndicesAndMalformedSections)
{
    Endpoint d;
    // Two entries: a and b.
    ASSERT_EQ(d.feed_encoder(unhex("3fe17f 4161 0131 4162 0132")), 11);
    d.take(FNR_QPACK_INS_DECODER);
    struct Bad {
        const char *what;
        const char *wire;
    };
    // The first case fails although entry 1 exists, because a section may not use entries at or
    // beyond the count it declares. In the negative Base case 02 81 gives 1 - 1 - 1 = -1, and the
    // static line after it would be valid. The last prefix encodes 255 + 1 + 1024 = 1280, above 2
    // x 512 entries.
    const std::vector<Bad> bad = {
        {"post-base index at the Required Insert Count", "0200 10"}, // RIC 1, Base 1... abs 1 >= RIC
        {"relative index below the first entry", "0300 82"},         // RIC 2, Base 2, abs -1
        {"relative name index below Base 0", "0280 40 00"},              // RIC 1, Base 0
        {"negative Base", "0281 d1"},
        {"static index 99", "0000 ff24"},
        {"static name index 99", "0000 5f54 00"},
        {"truncated line", "0000 51 05 61"},
        {"truncated prefix", "02"},
        {"Encoded Required Insert Count above twice the entries", "ff8108 00"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        Received r(0);
        bool blocked = false;
        // Passing last as true turns the truncated inputs into errors; otherwise the decoder could
        // wait for more bytes.
        EXPECT_EQ(r.feed(d, unhex(b.wire), true, &blocked), FNR_QPACK_EDECOMPRESS);
    }
    // Entries that go away are gone: capacity 0 evicts both, then a reference fails.
    ASSERT_EQ(d.feed_encoder(unhex("20")), 1);
    Received r(0);
    bool blocked = false;
    EXPECT_EQ(r.feed(d, unhex("0300 80"), true, &blocked), FNR_QPACK_EDECOMPRESS);
}

TEST(QpackDecoder, EncoderStreamErrors)
{
    struct Bad {
        const char *what;
        const char *wire;
        int64_t code;
    };
    Endpoint probe;
    fnr_byte_buf_t *sdtc = fnr_byte_buf_create(8);
    // One more than the decoder's maximum of 16384.
    ASSERT_EQ(fnr_ins_write_set_dtable_cap(sdtc, 16385), FNR_OK);
    // Has to outlive the table below, which keeps the pointer from c_str.
    const std::string over = hex(bytes(sdtc->buf, sdtc->buf + sdtc->len));
    fnr_byte_buf_free(sdtc);
    // Cases that need a table set a capacity first. With one insert, relative name index 1 means 1
    // - 1 - 1 = -1. 3f01 sets a capacity of 31 + 1 = 32, while the smallest entry used here costs
    // 1 + 1 + 32 = 34.
    const std::vector<Bad> bad = {
        {"capacity above the maximum", over.c_str(), FNR_QPACK_ECAPACITY},
        {"duplicate in an empty table", "3fe17f 00", FNR_QPACK_EDECOMPRESS},
        {"dynamic name beyond the inserts", "3fe17f 4161 0131 8100", FNR_QPACK_EDECOMPRESS},
        {"static name 99", "3fe17f ff2400", FNR_QPACK_EDECOMPRESS},
        {"entry larger than the capacity", "3f01 4161 0131", FNR_QPACK_EDECOMPRESS}, // capacity 32
        {"integer overflow", "3fffffffffffffffffffff", FNR_QPACK_EENCODER_INS},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        Endpoint d;
        EXPECT_EQ(d.feed_encoder(unhex(b.wire)), b.code);
    }
    Endpoint d;
    // The insert itself is valid, so what fails is the write of the reply, and that failure has to
    // reach the caller.
    d.fail_write = 1;
    EXPECT_EQ(d.feed_encoder(unhex("3fe17f 4161 0131")), -1); // the Insert Count Increment cannot go
}

TEST(QpackContext, CreateNeedsBothCallbacksAndWritesFail)
{
    // Both callbacks are required: a missing one makes creation return null, just as a missing
    // table does.
    const fnr_qpack_ins_cb_t half = {&Endpoint::get_buf, nullptr};
    EXPECT_EQ(fnr_qpack_create(16384, 16384, nullptr, &half, nullptr), nullptr);
    EXPECT_EQ(fnr_qpack_create(16384, 16384, nullptr, nullptr, nullptr), nullptr);
    Endpoint e;
    e.peer_settings(16384, 64);
    // Set after peer_settings, whose capacity instruction still has to get through. The insert for
    // x-new is then the write that fails.
    e.fail_write = 1;
    int rc = 0;
    e.encode(0, {{"x-new", "1"}}, &rc);
    EXPECT_EQ(rc, FNR_QPACK_EWRITE_INS);
}

// ---- encoder and decoder over real instruction streams -----------------------------------------

struct Config {
    uint64_t capacity;
    uint64_t blocked;
    uint32_t seed;
};

// gtest finds this by argument-dependent lookup and uses it to describe the parameter of a failing
// case.
void PrintTo(const Config &c, std::ostream *os)
{
    *os << "capacity " << c.capacity << " blocked " << c.blocked << " seed " << c.seed;
}

// Mixes values so that both table hits and misses occur. Of 20 kinds, one gives a long run of 300
// to 3299 letters, eleven give one of eight short repeated values, and eight give 0 to 39 random
// bytes. A quarter of the names come from 40 custom ones, and about one field in 15 is marked as
// never indexed.
std::vector<Field> random_fields(std::mt19937 &rng)
{
    static const std::vector<std::string> names = {
        ":method", ":path", ":authority", ":scheme", "user-agent", "accept", "content-type", "cookie",
        "authorization", "x-user", "x-trace", "capsule-protocol", "x-forwarded-for", "via"};
    // A plain modulo on the generator is used because the standard fixes the output of mt19937 but
    // not that of its distributions.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<Field> out;
    const size_t count = 1 + pick(12);
    for (size_t i = 0; i < count; i++) {
        Field f;
        f.name = pick(4) == 0 ? "x-custom-" + std::to_string(pick(40)) : names[pick(names.size())];
        const size_t kind = pick(20);
        if (kind == 0) {
            f.value = std::string(300 + pick(3000), static_cast<char>('a' + pick(26)));
        } else if (kind < 12) {
            f.value = "v" + std::to_string(pick(8)); // repeated values
        } else {
            const size_t len = pick(40);
            for (size_t j = 0; j < len; j++) {
                f.value += static_cast<char>(pick(256));
            }
        }
        if (pick(15) == 0) {
            f.flags = pick(2) ? FNR_HTTP_HEADER_FLAG_NEVER_INDEX : FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE;
        }
        out.push_back(f);
    }
    return out;
}

class QpackExchange : public ::testing::TestWithParam<Config> {};

// Runs one sender and one receiver whose two instruction streams and sections advance
// independently in small random chunks. Nothing is lost or reordered within a stream, but a
// section can overtake the inserts it needs, as it can on separate QUIC streams.
TEST_P(QpackExchange, RandomListsOverDelayedStreams)
{
    const Config cfg = GetParam();
    SCOPED_TRACE("seed " + std::to_string(cfg.seed) + " capacity " + std::to_string(cfg.capacity));
    std::mt19937 rng(cfg.seed);
    Endpoint a(cfg.capacity, cfg.capacity); // sends
    Endpoint b(cfg.capacity, cfg.capacity); // receives
    a.peer_settings(cfg.capacity, cfg.blocked);
    // Twelve fields of up to 3299 value bytes come to about 40,000, more than the decoder's
    // default limit of 32768.
    fnr_qpack_set_max_field_section_size(b.q, 1 << 20);

    struct Req {
        uint64_t sid;
        bytes section;
        // Bytes the decoder has consumed so far, which can be fewer than were offered when the
        // section blocks.
        size_t pos = 0;
        std::vector<Field> want;
        // Held by pointer because Received frees its state in the destructor, while a Req is moved
        // whenever the vector grows.
        std::unique_ptr<Received> rx;
        bool blocked = false;
        bool done = false;
    };
    std::vector<Req> reqs;
    bytes enc_stream;
    size_t enc_pos = 0;
    bytes dec_stream;
    size_t dec_pos = 0;
    // A second parser reads the same decoder-stream bytes just to count instruction types. It
    // keeps its own state, so an instruction split across two chunks is counted once, when it
    // completes.
    fnr_ins_dec_ctx_t *counter = fnr_ins_dec_ctx_create();
    std::map<int, int> seen; // decoder-stream instruction types reaching the encoder
    int blocked_events = 0;
    int inserts = 0;
    const int kSections = 150;

    // Between 1 and 48 bytes, cut to what is left, so the result is 0 when nothing is waiting. The
    // deliver lambdas treat 0 as nothing to do, since the position could then be the end of the
    // vector.
    auto chunk = [&](size_t left) { return std::min<size_t>(left, 1 + rng() % 48); };
    auto deliver_encoder = [&](size_t n) {
        if (n == 0) {
            return;
        }
        ASSERT_EQ(fnr_qpack_process_encoder(b.q, &enc_stream[enc_pos], n), static_cast<int64_t>(n));
        enc_pos += n;
    };
    auto deliver_decoder = [&](size_t n) {
        if (n == 0) {
            return;
        }
        ASSERT_EQ(fnr_qpack_process_decoder(a.q, &dec_stream[dec_pos], n), static_cast<int64_t>(n));
        for (size_t i = 0; i < n;) {
            const int64_t r = fnr_ins_parse_decoder(&dec_stream[dec_pos + i], n - i, counter);
            // Besides reporting errors, this stops the loop from running forever if the parser
            // made no progress.
            ASSERT_GT(r, 0);
            i += static_cast<size_t>(r);
            if (counter->state == FNR_INS_DEC_STATE_DONE) {
                seen[counter->type]++;
            }
        }
        dec_pos += n;
    };
    auto deliver_section = [&](Req &r, size_t n) {
        if (r.done || n == 0) {
            return;
        }
        if (r.blocked) {
            // A blocked section is offered again only when the decoder has the inserts it waits
            // for. Trying earlier would break the contract the blocking result sets up.
            if (fnr_qpack_get_dec_insert_count(b.q) < fnr_qpack_get_req_ctx_ric(r.rx->ctx)) {
                return;
            }
            r.blocked = false;
        }
        // Worked out before the call, when it is not yet known whether the section will block. If
        // it does, fewer bytes are consumed, pos advances by that amount, and the remainder is
        // offered later with last worked out again.
        const bool last = r.pos + n == r.section.size();
        bool blk = false;
        const int64_t got = r.rx->feed(b, bytes(r.section.begin() + r.pos, r.section.begin() + r.pos + n), last, &blk);
        ASSERT_GE(got, 0);
        r.pos += static_cast<size_t>(got);
        if (blk) {
            r.blocked = true;
            blocked_events++;
            size_t now_blocked = 0;
            for (const Req &o : reqs) {
                // The flag alone may be out of date, because it is cleared on the next delivery
                // and not when the inserts arrive. Comparing the counts leaves just the sections
                // that are still waiting.
                now_blocked += o.blocked && fnr_qpack_get_dec_insert_count(b.q) < fnr_qpack_get_req_ctx_ric(o.rx->ctx);
            }
            EXPECT_LE(now_blocked, cfg.blocked); // the encoder kept to the peer's limit
            return;
        }
        ASSERT_EQ(static_cast<size_t>(got), n);
        if (last) {
            r.done = true;
            EXPECT_EQ(fields_of(r.rx->list), r.want) << "stream " << r.sid;
        }
    };
    // Moves fresh instructions into the two simulated streams. Positions are kept as indices and
    // not pointers because the appends can reallocate.
    auto collect = [&] {
        const bytes e = a.take(FNR_QPACK_INS_ENCODER);
        enc_stream.insert(enc_stream.end(), e.begin(), e.end());
        const bytes d = b.take(FNR_QPACK_INS_DECODER);
        dec_stream.insert(dec_stream.end(), d.begin(), d.end());
    };

    // Takes at least 900 steps, and goes on beyond that if fewer than 150 sections have been
    // created by then.
    for (int step = 0; step < kSections * 6 || reqs.size() < static_cast<size_t>(kSections); step++) {
        if (reqs.size() < static_cast<size_t>(kSections) && rng() % 3 == 0) {
            Req r;
            r.sid = 4 * reqs.size();
            r.want = random_fields(rng);
            const uint64_t before = a.enc_table()->insert_count;
            r.section = a.encode(r.sid, r.want);
            inserts += static_cast<int>(a.enc_table()->insert_count - before);
            r.rx = std::make_unique<Received>(r.sid);
            // The flags matter for encoding alone. fields_of returns 0 for them, so they are
            // cleared once the section has been encoded.
            for (Field &f : r.want) {
                f.flags = 0;
            }
            reqs.push_back(std::move(r));
        }
        collect();
        // Sections move in about half the steps, the decoder stream in a quarter and the encoder
        // stream in an eighth. This imbalance is what makes sections block.
        switch (rng() % 4) {
        case 0: // the encoder stream lags behind the sections
            if (rng() % 2 == 0) {
                deliver_encoder(chunk(enc_stream.size() - enc_pos));
            }
            break;
        case 1:
            deliver_decoder(chunk(dec_stream.size() - dec_pos));
            break;
        default:
            if (!reqs.empty()) {
                Req &r = reqs[rng() % reqs.size()];
                deliver_section(r, chunk(r.section.size() - r.pos));
            }
            break;
        }
        // An ASSERT that fails in one of the lambdas only leaves the lambda, so the loop has to
        // stop itself.
        if (HasFatalFailure()) {
            break;
        }
    }
    // Drain everything.
    for (int round = 0; round < 1000; round++) {
        collect();
        // Inserts go first so that no section is still waiting for them, then the sections, then
        // the acknowledgments those produced. The limit on rounds makes a stuck exchange fail
        // below instead of hanging.
        deliver_encoder(enc_stream.size() - enc_pos);
        for (Req &r : reqs) {
            deliver_section(r, r.section.size() - r.pos);
        }
        collect();
        deliver_decoder(dec_stream.size() - dec_pos);
        // Finished means that both streams are read to the end, nothing is queued at either sender
        // and each section is decoded. Index 0 is the encoder queue and index 1 the decoder queue.
        bool all = enc_pos == enc_stream.size() && dec_pos == dec_stream.size() && a.sent[0].empty() &&
                   b.sent[1].empty();
        for (const Req &r : reqs) {
            all = all && r.done;
        }
        if (all || HasFatalFailure()) {
            break;
        }
    }
    for (const Req &r : reqs) {
        EXPECT_TRUE(r.done) << "stream " << r.sid;
    }
    fnr_ins_dec_ctx_free(counter);
    // After the drain the encoder holds no references, and the peer has confirmed each insert,
    // whether through an increment or a section acknowledgment.
    EXPECT_EQ(a.q->enc->unack_head, nullptr);
    EXPECT_EQ(a.q->enc->blocked_count, 0u);
    EXPECT_EQ(a.q->enc->krc, a.enc_table()->insert_count);
    // The two tables are never exchanged directly, so equal contents show that both sides inserted
    // and evicted in the same order.
    EXPECT_EQ(table_of(a.enc_table()), table_of(b.dec_table()));
    // Guards against a run that passes without testing much: inserts, both kinds of reply and real
    // blocking must have occurred. With a limit of 0 the encoder must not insert at all.
    if (cfg.blocked > 0) {
        EXPECT_GT(inserts, 0);
        EXPECT_GT(seen[FNR_INS_DEC_SECTION_ACK], 0);
        EXPECT_GT(seen[FNR_INS_DEC_ICNT_INCREMENT], 0);
        EXPECT_GT(blocked_events, 0);
    } else {
        EXPECT_EQ(inserts, 0);
    }
}

// The values are capacity, blocked-streams limit and seed. The 512 and 1024 byte tables hold at
// most 16 and 32 entries and force evictions, limits of 1 and 2 press on the blocking budget, and
// the limit of 0 takes the branch without inserts.
INSTANTIATE_TEST_SUITE_P(Seeds, QpackExchange,
                         ::testing::Values(Config{16384, 64, 1}, Config{16384, 64, 2}, Config{16384, 2, 3},
                                           Config{1024, 8, 4}, Config{512, 4, 5}, Config{512, 0, 6},
                                           Config{4096, 1, 7}));

} // namespace
