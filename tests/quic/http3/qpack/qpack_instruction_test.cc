/*
 * Checks the QPACK writers and parsers for field sections, the encoder stream and the decoder
 * stream against exact bytes and against each other. The round-trip tests write an item into a
 * byte buffer, compare it with the expected hex where the form is fixed, then parse it back in
 * pieces chosen by feedings(). The parsers are resumable: a context carries a half-read item from
 * one call to the next, and its state field tells the test when an item is complete and its fields
 * may be read. Field sections need the prefix parsed first and an explicit step past each finished
 * line, while the two instruction streams simply go on with the next call. Separate tests cover
 * bad input and a buffer that runs out of room.
 */
#include "quic/http3/qpack/qpack_instruction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;
using halyx::test::hex;
using halyx::test::unhex;

// The pointer borrows the string's storage, so the string must outlive the call that uses it.
const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Whole, one byte per call, and every split in two.
std::vector<std::vector<size_t>> feedings(size_t len)
{
    // Each inner vector lists piece sizes that add up to len. For len 3 the result is {3},
    // {1,1,1}, {1,2} and {2,1}, so a parser is stopped at each byte boundary at least once, and
    // also starved at all of them in a single run.
    std::vector<std::vector<size_t>> out;
    out.push_back({len});
    out.push_back(std::vector<size_t>(len, 1));
    for (size_t cut = 1; cut < len; cut++) {
        out.push_back({cut, len - cut});
    }
    return out;
}

// Owns one writer buffer for the length of a scope, so a failed ASSERT that returns early from a
// test still frees it. The 16 is only a starting size: some sections written below are longer, so
// the buffer has to grow.
struct Buf {
    fnr_byte_buf_t *b = fnr_byte_buf_create(16);
    ~Buf() { fnr_byte_buf_free(b); }
    bytes data() const { return bytes(b->buf, b->buf + b->len); }
};

// Builds the string from pointer and length, so a zero byte inside the value would not cut it
// short. Call it only once the parser has finished an item that carries this string.
std::string str_of(const fnr_prefixed_str_t *s)
{
    return std::string(reinterpret_cast<const char *>(s->buffer->buf), s->buffer->len);
}

// ---- field sections ----------------------------------------------------------------------------

struct Line {
    // The rows below fill this by position, so the field order matters. n receives the context's
    // never_index and t its is_static. Parts that a line type does not carry stay 0 or empty,
    // which lets the defaulted comparison cover the whole struct.
    uint8_t type;
    uint8_t n;
    uint8_t t;
    uint64_t index;
    std::string name;
    std::string value;
    bool operator==(const Line &) const = default;
};

struct Section {
    uint64_t ric = 0;
    uint64_t base = 0;
    std::vector<Line> lines;
    bool operator==(const Section &) const = default;
};

// Parses a whole field section delivered in the given pieces; each call's result must be a
// prefix-or-line step that never overruns the piece.
Section parse_section(const bytes &in, const std::vector<size_t> &pieces, uint64_t max_entries, uint64_t icnt)
{
    // Uses EXPECT with an explicit return because the ASSERT macros work only in functions
    // returning void. On failure the lines gathered so far are returned, and the caller's own
    // comparison then fails as well.
    Section out;
    fnr_efs_ctx_t *ctx = fnr_efs_ctx_create(4);
    size_t pos = 0;
    for (size_t piece : pieces) {
        size_t left = piece;
        while (left > 0) {
            int64_t r;
            // Relies on the prefix states being numbered below FNR_EFS_STATE_LINE. The check is
            // repeated for each call, so a piece that holds the end of the prefix and the start of
            // a line is handled by both parsers in turn.
            if (ctx->state < FNR_EFS_STATE_LINE) {
                r = fnr_efs_parse_prefix(ctx, max_entries, icnt, in.data() + pos, left);
            } else {
                r = fnr_efs_parse_field_line(ctx, in.data() + pos, left);
            }
            EXPECT_GE(r, 0);
            if (r < 0) {
                fnr_efs_ctx_free(ctx);
                return out;
            }
            EXPECT_LE(static_cast<size_t>(r), left);
            pos += static_cast<size_t>(r);
            left -= static_cast<size_t>(r);
            // Tested before the zero-progress check, so only a call that neither consumes a byte
            // nor completes a line counts as stuck.
            if (ctx->state == FNR_EFS_STATE_DONE) {
                const bool literal_name = ctx->type == FNR_EFS_LINE_LITERAL_NAME_VALUE;
                // Depends on the enum order: the types that carry a value must be numbered from
                // FNR_EFS_LINE_LITERAL_NAME_REF upwards, with both indexed types below it. A new
                // type inserted in the wrong place would make this read a value that was not
                // parsed.
                const bool has_value = ctx->type >= FNR_EFS_LINE_LITERAL_NAME_REF;
                out.lines.push_back({ctx->type, ctx->never_index, ctx->is_static,
                                     literal_name ? 0 : ctx->index.value, literal_name ? str_of(ctx->name) : "",
                                     has_value ? str_of(ctx->value) : ""});
                // Must come after the fields are copied out, and before the next parse call, which
                // refuses to run while the context still holds a finished line.
                fnr_efs_ctx_next_line(ctx);
            } else if (r == 0) {
                // Without this exit the inner loop would spin forever, since left would never
                // shrink.
                ADD_FAILURE() << "no progress";
                fnr_efs_ctx_free(ctx);
                return out;
            }
        }
    }
    // Being back at the line state shows that the input ended on a line boundary. A section cut
    // inside its prefix or inside a line would leave another state here.
    EXPECT_EQ(ctx->state, FNR_EFS_STATE_LINE);
    out.ric = fnr_efs_ctx_get_ric(ctx);
    out.base = ctx->base;
    fnr_efs_ctx_free(ctx);
    return out;
}

// One writer call with its expected bytes and the line the parser must return. With an empty wire
// only the round trip is checked, so the exact Huffman bytes are not pinned down.
struct EfsCase {
    const char *what;
    std::function<int(fnr_byte_buf_t *)> write; // appends one field line
    const char *wire;                              // the exact bytes, or "" when a Huffman form is expected
    Line line;
};

TEST(QpackFieldLine, EachFormReadsBackAtEverySplit)
{
    const std::string path = "/index.html";
    const std::string odd = "{|}"; // its Huffman form is longer: sent plain
    const std::string key = "custom-key";
    // Several rows sit at or past the limit of their integer prefix. Static index 98 fills the
    // 6-bit prefix with 63 and leaves 35, giving ff 23. Post-base index 20 fills 4 bits with 15
    // and leaves 5, giving 1f 05. Dynamic name index 15 fills its 4 bits exactly and still needs a
    // 00 byte, giving 6f 00. Post-base name index 9 has 3 bits, so it is 7 plus 2.
    const std::vector<EfsCase> cases = {
        {"indexed static", [](fnr_byte_buf_t *b) { return fnr_efs_write_indexed(b, true, 17); }, "d1",
         {FNR_EFS_LINE_INDEXED, 0, 1, 17, "", ""}},
        {"indexed static, long index", [](fnr_byte_buf_t *b) { return fnr_efs_write_indexed(b, true, 98); }, "ff23",
         {FNR_EFS_LINE_INDEXED, 0, 1, 98, "", ""}},
        {"indexed dynamic", [](fnr_byte_buf_t *b) { return fnr_efs_write_indexed(b, false, 1); }, "81",
         {FNR_EFS_LINE_INDEXED, 0, 0, 1, "", ""}},
        {"indexed post-base", [](fnr_byte_buf_t *b) { return fnr_efs_write_indexed_pb(b, 20); }, "1f05",
         {FNR_EFS_LINE_INDEXED_PB, 0, 0, 20, "", ""}},
        {"literal, static name",
         [&](fnr_byte_buf_t *b) { return fnr_efs_write_literal_with_name_ref(b, false, true, 1, u8(odd), odd.size()); },
         "5103 7b7c7d", {FNR_EFS_LINE_LITERAL_NAME_REF, 0, 1, 1, "", odd}},
        {"literal, dynamic name, never index",
         [&](fnr_byte_buf_t *b) { return fnr_efs_write_literal_with_name_ref(b, true, false, 15, u8(odd), odd.size()); },
         "6f00 03 7b7c7d", {FNR_EFS_LINE_LITERAL_NAME_REF, 1, 0, 15, "", odd}},
        {"literal, static name, Huffman value",
         [&](fnr_byte_buf_t *b) { return fnr_efs_write_literal_with_name_ref(b, false, true, 1, u8(path), path.size()); },
         "", {FNR_EFS_LINE_LITERAL_NAME_REF, 0, 1, 1, "", path}},
        {"literal, post-base name, never index",
         [&](fnr_byte_buf_t *b) { return fnr_efs_write_literal_with_pb_name_ref(b, true, 9, u8(odd), odd.size()); },
         "0f02 03 7b7c7d", {FNR_EFS_LINE_LITERAL_PB_NAME_REF, 1, 0, 9, "", odd}},
        {"literal, post-base name, empty value",
         [](fnr_byte_buf_t *b) { return fnr_efs_write_literal_with_pb_name_ref(b, false, 2, nullptr, 0); }, "0200",
         {FNR_EFS_LINE_LITERAL_PB_NAME_REF, 0, 0, 2, "", ""}},
        {"literal name and value",
         [&](fnr_byte_buf_t *b) {
             return fnr_efs_write_literal_name_value(b, false, u8(odd), odd.size(), u8(odd), odd.size());
         },
         "23 7b7c7d 03 7b7c7d", {FNR_EFS_LINE_LITERAL_NAME_VALUE, 0, 0, 0, odd, odd}},
        {"literal name and value, never index, Huffman",
         [&](fnr_byte_buf_t *b) {
             return fnr_efs_write_literal_name_value(b, true, u8(key), key.size(), u8(path), path.size());
         },
         "", {FNR_EFS_LINE_LITERAL_NAME_VALUE, 1, 0, 0, key, path}},
    };
    for (const EfsCase &c : cases) {
        SCOPED_TRACE(c.what);
        Buf line;
        // Written alone first, so that the bytes can be compared without a section prefix in
        // front.
        ASSERT_EQ(c.write(line.b), FNR_OK);
        if (*c.wire != 0) {
            EXPECT_EQ(hex(line.data()), hex(unhex(c.wire)));
        }
        // Two lines in one section, behind a prefix with Required Insert Count 0.
        Buf sec;
        ASSERT_EQ(fnr_efs_write_prefix(sec.b, 0, 0, 0), FNR_OK);
        ASSERT_EQ(c.write(sec.b), FNR_OK);
        ASSERT_EQ(c.write(sec.b), FNR_OK);
        const bytes all = sec.data();
        // Repeating the same line shows that nothing from the first one, such as its name, value
        // or flags, leaks into the second.
        for (const auto &pieces : feedings(all.size())) {
            const Section s = parse_section(all, pieces, 0, 0);
            // Has to be an ASSERT, because the two lines below index the vector.
            ASSERT_EQ(s.lines.size(), 2u);
            EXPECT_EQ(s.lines[0], c.line);
            EXPECT_EQ(s.lines[1], c.line);
        }
    }
}

TEST(QpackFieldLine, LiteralNameWithFullPrefixAndHuffman)
{
    // 0x2F: literal with literal name, N = 0, H = 1, name length at least 7.
    const std::string name = "custom-key";
    Buf b;
    ASSERT_EQ(fnr_efs_write_literal_name_value(b.b, false, u8(name), name.size(), nullptr, 0), FNR_OK);
    // Sent plain, the 10 bytes of the name would also fill the 3-bit length, but the H bit would
    // be clear and the byte would be 0x27. The check therefore proves that Huffman was chosen.
    EXPECT_EQ(b.b->buf[0], 0x2f);
}

TEST(QpackFieldLine, RfcSectionsParse)
{
    // RFC 9204 Appendix B.1, B.2 and B.4 field sections.
    struct Rfc {
        const char *wire;
        uint64_t icnt;
        Section want;
    };
    // In the second row the encoded count 3 means Required Insert Count 2, and 81 is the sign bit
    // with Delta Base 1, so Base is 2 - 1 - 1 = 0. Both lines then have to use post-base indexes.
    // In the third row 05 gives 4, and Delta Base 0 without the sign bit leaves Base at 4.
    const std::vector<Rfc> cases = {
        {"0000 510b 2f69 6e64 6578 2e68 746d 6c", 0,
         {0, 0, {{FNR_EFS_LINE_LITERAL_NAME_REF, 0, 1, 1, "", "/index.html"}}}},
        {"0381 10 11", 2, {2, 0, {{FNR_EFS_LINE_INDEXED_PB, 0, 0, 0, "", ""}, {FNR_EFS_LINE_INDEXED_PB, 0, 0, 1, "", ""}}}},
        {"0500 80 c1 81", 4,
         {4, 4,
          {{FNR_EFS_LINE_INDEXED, 0, 0, 0, "", ""},
           {FNR_EFS_LINE_INDEXED, 0, 1, 1, "", ""},
           {FNR_EFS_LINE_INDEXED, 0, 0, 1, "", ""}}}},
    };
    for (const Rfc &c : cases) {
        SCOPED_TRACE(c.wire);
        const bytes in = unhex(c.wire);
        for (const auto &pieces : feedings(in.size())) {
            // A capacity of 220 at 32 bytes per entry allows 6 entries. The insert count is
            // encoded modulo twice that, 12, so the wrong number here could decode to another
            // count.
            EXPECT_EQ(parse_section(in, pieces, 220 / 32, c.icnt), c.want);
        }
    }
}

TEST(QpackFieldSectionPrefix, RequiredInsertCountEncoding)
{
    struct Enc {
        uint64_t max_entries, ric, base;
        const char *wire;
    };
    // A non-zero count is sent as ric mod (2 * max_entries) + 1, so with 512 entries 1024 becomes
    // 1 and 1025 becomes 2, the same byte as for 1. A Base below ric sets the sign bit and sends
    // ric - base - 1. The last row sends 301 as 255 + 46, and 297 as 127 + 170.
    const std::vector<Enc> cases = {
        {512, 1, 1, "0200"},    {512, 1024, 1024, "0100"}, {512, 1025, 1025, "0200"},
        {512, 0, 0, "0000"},    {512, 0, 7, "0007"},       {512, 5, 4, "0680"},
        {512, 5, 9, "0604"},    {6, 2, 0, "0381"},         {6, 4, 4, "0500"},
        {512, 300, 2, "ff2e ffaa01"}, // both integers past their prefix
    };
    for (const Enc &c : cases) {
        SCOPED_TRACE(c.wire);
        Buf b;
        ASSERT_EQ(fnr_efs_write_prefix(b.b, c.max_entries, c.ric, c.base), FNR_OK);
        EXPECT_EQ(hex(b.data()), hex(unhex(c.wire)));
        // Read back by a decoder that has seen exactly ric insertions.
        const bytes in = b.data();
        for (const auto &pieces : feedings(in.size())) {
            const Section s = parse_section(in, pieces, c.max_entries, c.ric);
            EXPECT_EQ(s.ric, c.ric);
            EXPECT_EQ(s.base, c.base);
        }
    }
    // With no entries the modulus would be 0, so a non-zero count cannot be encoded and the writer
    // reports a parameter error.
    Buf none;
    EXPECT_EQ(fnr_efs_write_prefix(none.b, 0, 1, 1), FNR_EPARAM);
}

TEST(QpackFieldSectionPrefix, DecodingWrapsAndRejects)
{
    struct Dec {
        uint64_t max_entries, icnt;
        const char *wire;
        int64_t result; // bytes consumed, or the error
        uint64_t ric, base;
    };
    // The decoder picks the count that fits its own insert count. With 2 entries the range is 4
    // and the largest acceptable count is icnt + 2. For icnt 9 that is 11, which rounds down to a
    // multiple of 4 as 8, so encoded 1 gives 8 + 1 - 1 = 8. With 512 entries and icnt 1030,
    // encoded 2 gives 1024 + 2 - 1 = 1025.
    const std::vector<Dec> cases = {
        {512, 1030, "0200", 2, 1025, 1025}, // encoded 2 after a wrap
        {512, 0, "0000", 2, 0, 0},
        {512, 5, "0680", 2, 5, 4},           // S = 1, Delta Base 0
        {512, 5, "0685", FNR_QPACK_EDECOMPRESS, 0, 0}, // S = 1, Delta Base 5 = RIC: negative Base
        {512, 0, "0080", FNR_QPACK_EDECOMPRESS, 0, 0}, // S = 1 with RIC 0
        {512, 0, "ff8108 00", FNR_QPACK_EDECOMPRESS, 0, 0}, // encoded 1025 > 2 x 512
        {0, 0, "0200", FNR_QPACK_EDECOMPRESS, 0, 0},        // no dynamic table at all
        {2, 0, "0300", 2, 2, 2},                         // RIC 2 ahead of the inserts: valid, it blocks
        {2, 0, "0400", FNR_QPACK_EDECOMPRESS, 0, 0},        // RIC 3 > max value 2 and not above the full range
        {2, 9, "0101", 2, 8, 9},                            // encoded 1 near insert count 9 is 8
        {512, 0, "ffffffffffffffffffff", FNR_QPACK_EINT_OVERFLOW, 0, 0},
    };
    for (const Dec &c : cases) {
        SCOPED_TRACE(c.wire);
        const bytes in = unhex(c.wire);
        fnr_efs_ctx_t *ctx = fnr_efs_ctx_create(0);
        const int64_t r = fnr_efs_parse_prefix(ctx, c.max_entries, c.icnt, in.data(), in.size());
        EXPECT_EQ(r, c.result);
        // In failing rows the ric and base columns are mere filler and are not compared.
        if (r >= 0) {
            EXPECT_EQ(ctx->state, FNR_EFS_STATE_LINE);
            EXPECT_EQ(fnr_efs_ctx_get_ric(ctx), c.ric);
            EXPECT_EQ(ctx->base, c.base);
        }
        fnr_efs_ctx_free(ctx);
    }
}

TEST(QpackFieldLine, FailuresOfTheReader)
{
    // One context runs through the whole test, so the order of the calls matters: each expectation
    // depends on the state the previous call left behind.
    fnr_efs_ctx_t *ctx = fnr_efs_ctx_create(0);
    const bytes line = unhex("d1");
    // A line before the prefix is read.
    EXPECT_EQ(fnr_efs_parse_field_line(ctx, line.data(), line.size()), FNR_QPACK_EDECOMPRESS);
    const bytes prefix = unhex("0000");
    ASSERT_EQ(fnr_efs_parse_prefix(ctx, 0, 0, prefix.data(), prefix.size()), 2);
    // Empty input is no error between lines: it consumes nothing and leaves the context ready for
    // the line that follows.
    EXPECT_EQ(fnr_efs_parse_field_line(ctx, nullptr, 0), 0);
    ASSERT_EQ(fnr_efs_parse_field_line(ctx, line.data(), line.size()), 1);
    // A completed line must be moved past before the next.
    EXPECT_EQ(fnr_efs_parse_field_line(ctx, line.data(), line.size()), FNR_QPACK_EDECOMPRESS);
    struct Bad {
        const char *wire;
        int64_t code;
    };
    // The length 7f ff ff 01 is 127 + 127 + 127 * 128 + 16384 = 32894, just over the limit. No
    // value bytes follow it, so the parser has to refuse on the length alone instead of waiting
    // for data.
    const std::vector<Bad> bad = {
        {"ffffffffffffffffffffff", FNR_QPACK_EINT_OVERFLOW}, // index overflow
        {"51 7f ff ff 01", FNR_QPACK_ESTR_TOO_LONG},         // value longer than 32768
        {"51 81 ff", FNR_QPACK_EHUFFMAN_END},                // eight 1 bits of padding
        {"51 84 ff ff ff ff", FNR_QPACK_EHUFFMAN},           // EOS inside a value
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.wire);
        // Steps past the finished line on the first round and past a failed one afterwards. A row
        // gets its own error code only if this call clears what the previous row left behind.
        fnr_efs_ctx_next_line(ctx);
        const bytes in = unhex(b.wire);
        EXPECT_EQ(fnr_efs_parse_field_line(ctx, in.data(), in.size()), b.code);
    }
    fnr_efs_ctx_free(ctx);
}

// ---- encoder stream ----------------------------------------------------------------------------

struct EncIns {
    // Filled by position in the rows below. t is copied from is_static for all types, so rows
    // without a static name reference expect 0. Name and value stay empty where the instruction
    // has none.
    uint8_t type;
    uint8_t t;
    uint64_t index; // or capacity
    std::string name;
    std::string value;
    bool operator==(const EncIns &) const = default;
};

std::vector<EncIns> parse_encoder_stream(const bytes &in, const std::vector<size_t> &pieces)
{
    std::vector<EncIns> out;
    fnr_ins_enc_ctx_t *ctx = fnr_ins_enc_ctx_create();
    size_t pos = 0;
    for (size_t piece : pieces) {
        size_t left = piece;
        while (left > 0) {
            const int64_t r = fnr_ins_parse_encoder(in.data() + pos, left, ctx);
            // Stricter than the field line loop: while input remains, each call must consume at
            // least one byte, even when it finishes an instruction.
            EXPECT_GT(r, 0);
            if (r <= 0) {
                fnr_ins_enc_ctx_free(ctx);
                return out;
            }
            pos += static_cast<size_t>(r);
            left -= static_cast<size_t>(r);
            // The fields are copied at once, because the next call starts a new instruction in the
            // same context. No reset call is needed between instructions.
            if (ctx->state == FNR_INS_ENC_STATE_DONE) {
                EncIns e{ctx->type, ctx->is_static, 0, "", ""};
                // Capacity and index are separate integers in the context, so the type decides
                // which one holds the parsed number.
                e.index = ctx->type == FNR_INS_ENC_SET_CAP ? ctx->capacity.value : ctx->index.value;
                if (ctx->type == FNR_INS_ENC_INSERT_LITERAL) {
                    e.name = str_of(ctx->name);
                }
                if (ctx->type == FNR_INS_ENC_INSERT_LITERAL || ctx->type == FNR_INS_ENC_INSERT_NAME_REF) {
                    e.value = str_of(ctx->value);
                }
                out.push_back(e);
            } else {
                EXPECT_EQ(left, 0u) << "an unfinished instruction must consume its whole input";
            }
        }
    }
    // Catches a stream whose last instruction was left half-read, which would otherwise only show
    // up as a missing element.
    EXPECT_EQ(ctx->state, FNR_INS_ENC_STATE_DONE);
    fnr_ins_enc_ctx_free(ctx);
    return out;
}

TEST(QpackEncoderInstruction, RfcBytesAndWritersAtEverySplit)
{
    struct Case {
        const char *what;
        const char *rfc; // bytes from RFC 9204 Appendix B or the wire forms
        std::function<int(fnr_byte_buf_t *)> write;
        bool exact; // the writer gives the same bytes (no Huffman choice involved)
        EncIns want;
    };
    const std::string www = "www.example.com";
    const std::string sample = "/sample/path";
    const std::string ck = "custom-key";
    const std::string cv = "custom-value";
    const std::string cv2 = "custom-value2";
    // Capacity 220 fills the 5-bit prefix with 31 and leaves 189, sent as bd 01 (61 + 128). The
    // literal-name rows start with 4a, which is the 01 pattern, no Huffman bit and name length 10.
    const std::vector<Case> cases = {
        {"set capacity 220", "3fbd01", [](fnr_byte_buf_t *b) { return fnr_ins_write_set_dtable_cap(b, 220); }, true,
         {FNR_INS_ENC_SET_CAP, 0, 220, "", ""}},
        {"set capacity 0", "20", [](fnr_byte_buf_t *b) { return fnr_ins_write_set_dtable_cap(b, 0); }, true,
         {FNR_INS_ENC_SET_CAP, 0, 0, "", ""}},
        {"insert, static name 0", "c00f 7777 772e 6578 616d 706c 652e 636f 6d",
         [&](fnr_byte_buf_t *b) { return fnr_ins_write_insert_name_ref(b, true, 0, u8(www), www.size()); }, false,
         {FNR_INS_ENC_INSERT_NAME_REF, 1, 0, "", www}},
        {"insert, static name 1", "c10c 2f73 616d 706c 652f 7061 7468",
         [&](fnr_byte_buf_t *b) { return fnr_ins_write_insert_name_ref(b, true, 1, u8(sample), sample.size()); },
         false, {FNR_INS_ENC_INSERT_NAME_REF, 1, 1, "", sample}},
        {"insert, literal name", "4a63 7573 746f 6d2d 6b65 790c 6375 7374 6f6d 2d76 616c 7565",
         [&](fnr_byte_buf_t *b) { return fnr_ins_write_insert_literal_name(b, u8(ck), ck.size(), u8(cv), cv.size()); },
         false, {FNR_INS_ENC_INSERT_LITERAL, 0, 0, ck, cv}},
        {"insert, literal name, empty value", "4a63 7573 746f 6d2d 6b65 7900",
         [&](fnr_byte_buf_t *b) { return fnr_ins_write_insert_literal_name(b, u8(ck), ck.size(), nullptr, 0); },
         false, {FNR_INS_ENC_INSERT_LITERAL, 0, 0, ck, ""}},
        {"duplicate 2", "02", [](fnr_byte_buf_t *b) { return fnr_ins_write_duplicate(b, 2); }, true,
         {FNR_INS_ENC_DUPLICATE, 0, 2, "", ""}},
        {"duplicate 0", "00", [](fnr_byte_buf_t *b) { return fnr_ins_write_duplicate(b, 0); }, true,
         {FNR_INS_ENC_DUPLICATE, 0, 0, "", ""}},
        {"insert, dynamic name 1", "810d 6375 7374 6f6d 2d76 616c 7565 32",
         [&](fnr_byte_buf_t *b) { return fnr_ins_write_insert_name_ref(b, false, 1, u8(cv2), cv2.size()); }, false,
         {FNR_INS_ENC_INSERT_NAME_REF, 0, 1, "", cv2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes rfc = unhex(c.rfc);
        Buf mine;
        ASSERT_EQ(c.write(mine.b), FNR_OK);
        if (c.exact) {
            EXPECT_EQ(hex(mine.data()), hex(rfc));
        } else {
            EXPECT_LE(mine.b->len, rfc.size()); // Huffman only where strictly shorter
        }
        // The listed bytes carry plain strings, while the writer may choose Huffman. Parsing both
        // must give the same instruction, so the result does not depend on the string form.
        for (const bytes &one : {rfc, mine.data()}) {
            // Two instructions in one input: each call stops after one.
            bytes two = one;
            two.insert(two.end(), one.begin(), one.end());
            for (const auto &pieces : feedings(two.size())) {
                const auto got = parse_encoder_stream(two, pieces);
                ASSERT_EQ(got.size(), 2u);
                EXPECT_EQ(got[0], c.want);
                EXPECT_EQ(got[1], c.want);
            }
        }
    }
}

TEST(QpackEncoderInstruction, FailuresAreMalformedInstructions)
{
    // On this stream the parser folds all of these causes into one code, unlike the field line
    // reader, which reports each cause separately. The name length in the fourth row is 31 + 127 +
    // 127 * 128 + 16384 = 32798, over the 32768 limit.
    const std::vector<const char *> bad = {
        "3fffffffffffffffffffff", // capacity overflow
        "1fffffffffffffffffffff", // duplicate index overflow
        "c0 7f ff ff 01",         // value longer than 32768
        "5f ff ff 01",            // name longer than 32768
        "c0 81 ff",               // bad Huffman padding
    };
    for (const char *w : bad) {
        SCOPED_TRACE(w);
        fnr_ins_enc_ctx_t *ctx = fnr_ins_enc_ctx_create();
        const bytes in = unhex(w);
        EXPECT_EQ(fnr_ins_parse_encoder(in.data(), in.size(), ctx), FNR_QPACK_EENCODER_INS);
        fnr_ins_enc_ctx_free(ctx);
    }
}

// ---- decoder stream ----------------------------------------------------------------------------

TEST(QpackDecoderInstruction, FormsAtEverySplit)
{
    struct Case {
        const char *wire;
        std::function<int(fnr_byte_buf_t *)> write;
        uint8_t type;
        uint64_t value;
    };
    // Each form is tried with a small number, and the larger ones spill out of the prefix.
    // Acknowledging 255 is 127 + 128, sent as ff 80 01. Cancelling 320 is 63 + 1 + 2 * 128, sent
    // as 7f 81 02. An increment of 63 fills its 6 bits exactly, so a 00 byte must follow.
    const std::vector<Case> cases = {
        {"84", [](fnr_byte_buf_t *b) { return fnr_ins_write_section_ack(b, 4); }, FNR_INS_DEC_SECTION_ACK, 4},
        {"ff80 01", [](fnr_byte_buf_t *b) { return fnr_ins_write_section_ack(b, 255); }, FNR_INS_DEC_SECTION_ACK, 255},
        {"48", [](fnr_byte_buf_t *b) { return fnr_ins_write_stream_cancel(b, 8); }, FNR_INS_DEC_STREAM_CANCEL, 8},
        {"7f 81 02", [](fnr_byte_buf_t *b) { return fnr_ins_write_stream_cancel(b, 320); }, FNR_INS_DEC_STREAM_CANCEL,
         320},
        {"01", [](fnr_byte_buf_t *b) { return fnr_ins_write_icnt_increment(b, 1); }, FNR_INS_DEC_ICNT_INCREMENT, 1},
        {"3f 00", [](fnr_byte_buf_t *b) { return fnr_ins_write_icnt_increment(b, 63); }, FNR_INS_DEC_ICNT_INCREMENT,
         63},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wire);
        Buf b;
        ASSERT_EQ(c.write(b.b), FNR_OK);
        EXPECT_EQ(hex(b.data()), hex(unhex(c.wire)));
        bytes two = b.data();
        two.insert(two.end(), two.begin(), two.end());
        for (const auto &pieces : feedings(two.size())) {
            fnr_ins_dec_ctx_t *ctx = fnr_ins_dec_ctx_create();
            size_t pos = 0;
            int done = 0;
            for (size_t piece : pieces) {
                size_t left = piece;
                while (left > 0) {
                    const int64_t r = fnr_ins_parse_decoder(two.data() + pos, left, ctx);
                    ASSERT_GT(r, 0);
                    pos += static_cast<size_t>(r);
                    left -= static_cast<size_t>(r);
                    // An unfinished instruction simply falls through to the next piece. The count
                    // checked after the loops makes sure that both instructions were completed.
                    if (ctx->state == FNR_INS_DEC_STATE_DONE) {
                        done++;
                        EXPECT_EQ(ctx->type, c.type);
                        const uint64_t v =
                            c.type == FNR_INS_DEC_ICNT_INCREMENT ? ctx->increment.value : ctx->stream_id.value;
                        EXPECT_EQ(v, c.value);
                    }
                }
            }
            EXPECT_EQ(done, 2);
            // Empty input with a null pointer is accepted after a finished instruction and
            // consumes nothing.
            EXPECT_EQ(fnr_ins_parse_decoder(nullptr, 0, ctx), 0);
            fnr_ins_dec_ctx_free(ctx);
        }
    }
    fnr_ins_dec_ctx_t *ctx = fnr_ins_dec_ctx_create();
    // Unlike the encoder stream parser, this one passes the integer overflow code straight
    // through.
    const bytes over = unhex("ffffffffffffffffffffff");
    EXPECT_EQ(fnr_ins_parse_decoder(over.data(), over.size(), ctx), FNR_QPACK_EINT_OVERFLOW);
    fnr_ins_dec_ctx_free(ctx);
}

TEST(QpackWriters, FailedWriteLeavesTheBufferAlone)
{
    // Starts at 4 bytes and may not grow past 8, so a write can fail for lack of room without
    // exhausting real memory.
    fnr_byte_buf_t *b = fnr_byte_buf_create_with_limit(4, 8);
    // Even at 5 bits per character, the shortest Huffman code, 20 characters take 13 bytes, so
    // neither string form fits within the limit.
    const std::string v(20, 'x');
    ASSERT_EQ(fnr_efs_write_indexed(b, true, 1), FNR_OK);
    EXPECT_EQ(fnr_efs_write_literal_with_name_ref(b, false, true, 1, u8(v), v.size()), FNR_ENOMEM);
    EXPECT_EQ(fnr_ins_write_insert_literal_name(b, u8(v), v.size(), u8(v), v.size()), FNR_ENOMEM);
    // Only the first, one-byte line remains. The header bytes of the failed writes would have
    // fitted, so this shows that a writer leaves no partial output that would corrupt the stream.
    EXPECT_EQ(b->len, 1u);
    fnr_byte_buf_free(b);
}

} // namespace
