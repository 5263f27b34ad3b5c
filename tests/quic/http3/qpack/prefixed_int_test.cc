/*
 * Tests the two QPACK primitives built on a length prefix: integers that start in the low bits of
 * a byte, and string literals that add a Huffman flag, the H bit, above such an integer. One table
 * of cases per primitive serves both directions: the writer must produce the wire bytes, and the
 * reader must get the value back from them. Readers keep their state between calls, so inputs go
 * through feedings, which lists the ways to cut them up, and each cut must end in the same result.
 * Other tests cover the size bounds, the errors and reuse of a reader.
 */
#include "quic/http3/qpack/prefixed_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/http3/qpack/huffman.h"
#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;
using halyx::test::hex;

// The ways a reader can be fed one input: whole, one byte per call, and every split in two.
std::vector<std::vector<size_t>> feedings(size_t len)
{
    std::vector<std::vector<size_t>> out;
    out.push_back({len});
    out.push_back(std::vector<size_t>(len, 1));
    // Neither half is ever empty. A length of 3 gives {3}, {1,1,1}, {1,2} and {2,1}; a length of 1
    // gives {1} twice and no split.
    for (size_t cut = 1; cut < len; cut++) {
        out.push_back({cut, len - cut});
    }
    return out;
}

// ---- prefixed integers --------------------------------------------------------------------

struct int_case {
    // Number of low bits of the first byte that belong to the integer, 1 to 8 in these cases.
    uint8_t prefix;
    uint8_t pattern; // bits above the prefix, which the writer keeps
    uint64_t value;
    bytes wire;
};

// A value below 2^N - 1 fits in the prefix. Otherwise the prefix is all ones and the remainder
// follows in groups of 7 bits, lowest first, with the top bit set on all but the last. For 1337
// with N=5, 1337 - 31 = 1306 = 10 x 128 + 26, which gives 0x1f, 0x80 + 26 = 0x9a and 0x0a. A value
// of exactly 31 still needs a following 0x00, because a full prefix announces more bytes.
const int_case kIntCases[] = {
    // RFC 7541 C.1
    {5, 0x00, 10, {0x0a}},
    {5, 0x00, 1337, {0x1f, 0x9a, 0x0a}},
    {8, 0x00, 42, {0x2a}},
    // the 5-bit boundaries
    {5, 0xa0, 30, {0xbe}},
    {5, 0xa0, 31, {0xbf, 0x00}},
    {5, 0x00, 31 + 127, {0x1f, 0x7f}},
    {5, 0x00, 31 + 128, {0x1f, 0x80, 0x01}},
    {1, 0xfe, 0, {0xfe}},
    {1, 0xfe, 1, {0xff, 0x00}},
    {7, 0x80, 126, {0xfe}},
    {7, 0x80, 127, {0xff, 0x00}},
    {8, 0x00, 255, {0xff, 0x00}},
    // the largest value, 2^62 - 1
    {8, 0x00, FNR_PREFIXED_INT_MAX, {0xff, 0x80, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f}},
    {5, 0xe0, FNR_PREFIXED_INT_MAX, {0xff, 0xe0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f}},
    {1, 0x00, FNR_PREFIXED_INT_MAX, {0x01, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f}},
};

TEST(PrefixedInt, WritesTheRfcAndBoundaryForms)
{
    for (const int_case &c : kIntCases) {
        SCOPED_TRACE("N=" + std::to_string(c.prefix) + " value=" + std::to_string(c.value));
        EXPECT_EQ(fnr_prefixed_int_len(c.value, c.prefix), c.wire.size());
        // The spare byte at the end is a guard: it must still hold 0xee afterwards, or the writer
        // went past the length it reported.
        bytes out(c.wire.size() + 1, 0xee);
        // The caller sets the pattern first and the writer fills in the bits below it: 0xa0 with
        // the value 30 becomes 0xbe.
        out[0] = c.pattern;
        uint8_t *end = fnr_prefixed_int_put(out.data(), c.value, c.prefix);
        ASSERT_EQ(end, out.data() + c.wire.size());
        EXPECT_EQ(hex(bytes(out.begin(), out.end() - 1)), hex(c.wire));
        EXPECT_EQ(out.back(), 0xee);
    }
}

TEST(PrefixedInt, ReadsAtEverySplitPoint)
{
    for (const int_case &c : kIntCases) {
        for (const auto &pieces : feedings(c.wire.size())) {
            SCOPED_TRACE("N=" + std::to_string(c.prefix) + " value=" + std::to_string(c.value) +
                         " pieces=" + std::to_string(pieces.size()));
            fnr_prefixed_int_t st;
            fnr_prefixed_int_init(&st, c.prefix);
            size_t pos = 0;
            bool finished = false;
            for (size_t i = 0; i < pieces.size(); i++) {
                // Ending before the last piece would mean that the reader took a partial integer
                // for a whole one.
                ASSERT_FALSE(finished);
                const int64_t r = fnr_prefixed_int_read(&st, c.wire.data() + pos, c.wire.data() + pos + pieces[i],
                                                        &finished);
                // While the integer is incomplete the reader takes all it is given, so nothing has
                // to be offered twice.
                ASSERT_EQ(r, static_cast<int64_t>(pieces[i]));
                pos += pieces[i];
                if (!finished) {
                    // an empty call in the middle changes nothing
                    ASSERT_EQ(fnr_prefixed_int_read(&st, c.wire.data() + pos, c.wire.data() + pos, &finished), 0);
                    ASSERT_FALSE(finished);
                }
            }
            ASSERT_TRUE(finished);
            EXPECT_EQ(st.value, c.value);
        }
    }
}

TEST(PrefixedInt, StopsAtTheEndOfTheIntegerAndIgnoresPatternBits)
{
    // With N=5 the top three bits of 0xff are pattern. The prefix gives 31, 0x80 adds 0 and 0x01
    // adds 1 x 128, which makes 159 after three bytes; 0x42 must stay unread.
    const uint8_t in[] = {0xff, 0x80, 0x01, 0x42}; // N=5: 159, then an unrelated byte
    fnr_prefixed_int_t st;
    fnr_prefixed_int_init(&st, 5);
    bool finished = false;
    EXPECT_EQ(fnr_prefixed_int_read(&st, in, in + sizeof(in), &finished), 3);
    EXPECT_TRUE(finished);
    EXPECT_EQ(st.value, 159u);

    fnr_prefixed_int_init(&st, 0); // a prefix of 0 reads as 8
    EXPECT_EQ(fnr_prefixed_int_read(&st, in + 3, in + 4, &finished), 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(st.value, 0x42u);
}

TEST(PrefixedInt, RefusesValuesBeyondTheBound)
{
    // The first case is one more than the largest allowed value. In the second, 0x40 shifted by 56
    // is already 2^62. The third would come to just 31, but its tenth group would need a shift of
    // 63, so the length of the encoding is bounded as well as the value.
    const std::vector<std::pair<const char *, bytes>> cases = {
        // 2^62 with N=8
        {"2^62", {0xff, 0x81, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f}},
        // a last group too large for its shift
        {"group above 2^62 at shift 56", {0xff, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}},
        // continuation past 63 bits, with zero groups
        {"shift 63", {0x1f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        // 2^64 - 1 with N=5
        {"2^64-1", {0x1f, 0xe0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto &[what, wire] : cases) {
        for (const auto &pieces : feedings(wire.size())) {
            SCOPED_TRACE(std::string(what) + " pieces=" + std::to_string(pieces.size()));
            fnr_prefixed_int_t st;
            // The first byte tells the cases apart: those starting with 0xff use an 8-bit prefix,
            // those with 0x1f a 5-bit one.
            fnr_prefixed_int_init(&st, wire[0] == 0xff ? 8 : 5);
            size_t pos = 0;
            int64_t r = 0;
            bool finished = false;
            for (size_t p : pieces) {
                r = fnr_prefixed_int_read(&st, wire.data() + pos, wire.data() + pos + p, &finished);
                // The error may come before the last piece, as soon as the bytes seen are enough
                // to refuse the value; nothing more is fed after it.
                if (r < 0) {
                    break;
                }
                ASSERT_FALSE(finished);
                pos += p;
            }
            EXPECT_EQ(r, FNR_QPACK_EINT_OVERFLOW);
        }
    }
}

// ---- string literals ----------------------------------------------------------------------

struct str_case {
    const char *what;
    // Number of length bits. The H bit sits directly above them, at 1 << prefix, and the pattern
    // takes the bits above that.
    uint8_t prefix;
    uint8_t pattern;
    std::string text;
    bytes wire;
};

// In the long plain case the 3-bit prefix holds 7 and the next byte 20 - 7 = 13, so the literal
// starts 0x37, 0x0d. In the last case 0x66 is the pattern 0x40, the H bit 0x20 and the length 6.
const str_case kStrCases[] = {
    // RFC 7541 C.4.1 and C.4.3: Huffman forms, 7-bit length prefix
    {"www.example.com", 7, 0x00, "www.example.com",
     {0x8c, 0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff}},
    {"custom-key", 7, 0x00, "custom-key", {0x88, 0x25, 0xa8, 0x49, 0xe9, 0x5b, 0xa9, 0x7d, 0x7f}},
    // empty: the single length byte, the pattern kept
    {"empty", 7, 0x00, "", {0x00}},
    {"empty, 3-bit prefix", 3, 0x30, "", {0x30}},
    // "a" has a 5-bit code: its Huffman form is one byte too, a tie, so it is written plain
    {"tie", 7, 0x00, "a", {0x01, 'a'}},
    // bytes with long codes stay plain; the length continues past a 3-bit prefix, the pattern 0x30
    // above the H bit is kept
    {"plain, long length", 3, 0x30, std::string(20, '\0'),
     {0x37, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // Huffman with a 5-bit prefix: H is 0x20, pattern 0x40 above it
    {"huffman, 5-bit prefix", 5, 0x40, "no-cache", {0x66, 0xa8, 0xeb, 0x10, 0x64, 0x9c, 0xbf}},
};

TEST(PrefixedStr, WritesHuffmanOnlyWhenStrictlyShorter)
{
    for (const str_case &c : kStrCases) {
        SCOPED_TRACE(c.what);
        // A stale H bit in the caller's byte must be cleared for a plain string.
        fnr_byte_buf_t *buf = fnr_byte_buf_create(1);
        ASSERT_NE(buf, nullptr);
        // A byte already in the buffer shows that the writer appends at len and leaves earlier
        // content alone.
        const uint8_t lead[] = {0xaa};
        ASSERT_EQ(fnr_byte_buf_append(buf, lead, 1), FNR_OK);
        // The pattern is stored at buf[len], outside the counted content, so room for it must be
        // reserved first.
        ASSERT_EQ(fnr_byte_buf_reserve(buf, 1), FNR_OK);
        // Starts the H bit at the opposite of what the wire form needs, so the writer has to clear
        // it for plain strings and set it for Huffman ones. "tie" starts as 0x80 and must end up
        // as 0x01.
        buf->buf[buf->len] = static_cast<uint8_t>(c.pattern | (c.wire[0] & (1u << c.prefix) ? 0 : 1u << c.prefix));
        ASSERT_EQ(fnr_prefixed_str_write(buf, reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(), c.prefix),
                  FNR_OK);
        EXPECT_EQ(hex(bytes(buf->buf, buf->buf + buf->len)), hex(bytes{0xaa}) + hex(c.wire));
        fnr_byte_buf_free(buf);
    }
}

TEST(PrefixedStr, WriterKeepsThePatternByteWhenTheBufferGrows)
{
    // The caller's pattern byte sits past len in a full block; growing must carry it over.
    fnr_byte_buf_t *buf = fnr_byte_buf_create(1);
    ASSERT_NE(buf, nullptr);
    // Stored without raising len, so code that copied just the first len bytes on growth would
    // lose it.
    buf->buf[0] = 0x40;
    const std::string text = "no-cache";
    ASSERT_EQ(fnr_prefixed_str_write(buf, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 5), FNR_OK);
    EXPECT_EQ(hex(bytes(buf->buf, buf->buf + buf->len)), "66a8eb10649cbf");
    // A prefix of 8 leaves no bit in the byte for H, so the writer refuses it.
    EXPECT_EQ(fnr_prefixed_str_write(buf, nullptr, 0, 8), FNR_EPARAM);
    fnr_byte_buf_free(buf);
}

// Reads wire fed in the given pieces; returns the last result and the decoded text.
int64_t read_in_pieces(fnr_prefixed_str_t *str, const bytes &wire, const std::vector<size_t> &pieces, bool *finished)
{
    size_t pos = 0;
    *finished = false;
    for (size_t p : pieces) {
        // Pieces are left although the literal has ended, so the reader finished too early.
        if (*finished) {
            return -1;
        }
        const int64_t r = fnr_prefixed_str_read(str, wire.data() + pos, p, finished);
        if (r < 0) {
            return r;
        }
        // The pieces add up to one literal, so a short count means that the reader stopped inside
        // a piece.
        if (r != static_cast<int64_t>(p)) {
            return -2;
        }
        pos += p;
    }
    return static_cast<int64_t>(pos);
}

TEST(PrefixedStr, ReadsAtEverySplitPoint)
{
    for (const str_case &c : kStrCases) {
        for (const auto &pieces : feedings(c.wire.size())) {
            SCOPED_TRACE(std::string(c.what) + " pieces=" + std::to_string(pieces.size()));
            fnr_prefixed_str_t *str = fnr_prefixed_str_create(4, 64);
            ASSERT_NE(str, nullptr);
            fnr_prefixed_str_init(str, c.prefix);
            bool finished = false;
            ASSERT_EQ(read_in_pieces(str, c.wire, pieces, &finished), static_cast<int64_t>(c.wire.size()));
            ASSERT_TRUE(finished);
            // Built from pointer and length, because one of the texts consists of zero bytes.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(str->buffer->buf), str->buffer->len), c.text);
            // The reader puts a zero after the text without counting it in len; the string
            // comparisons in the next test rely on it.
            EXPECT_EQ(str->buffer->buf[str->buffer->len], 0);
            fnr_prefixed_str_free(str);
        }
    }
}

TEST(PrefixedStr, StopsAtTheEndOfTheLiteralAndCanBeReused)
{
    fnr_prefixed_str_t *str = fnr_prefixed_str_create(256, 32768);
    ASSERT_NE(str, nullptr);
    // 'f' is 100101 and 'o' is 00111; with five 1 bits of padding they make 0x94 0xff.
    const bytes two = {0x03, 'a', 'b', 'c', 0x82, 0x94, 0xff}; // "abc" plain, then "fo" Huffman
    // The second round begins with a plain literal right after a Huffman one, so leftover decoder
    // state would show.
    for (int round = 0; round < 2; round++) {
        fnr_prefixed_str_init(str, 7);
        bool finished = false;
        ASSERT_EQ(fnr_prefixed_str_read(str, two.data(), two.size(), &finished), 4);
        ASSERT_TRUE(finished);
        EXPECT_STREQ(reinterpret_cast<char *>(str->buffer->buf), "abc");
        // Each literal needs its own init, which also starts the text afresh: the buffer must then
        // hold "fo", not "abcfo".
        fnr_prefixed_str_init(str, 7);
        ASSERT_EQ(fnr_prefixed_str_read(str, two.data() + 4, 3, &finished), 3);
        ASSERT_TRUE(finished);
        EXPECT_STREQ(reinterpret_cast<char *>(str->buffer->buf), "fo");
    }
    fnr_prefixed_str_free(str);
}

TEST(PrefixedStr, EnforcesMaxLen)
{
    constexpr uint64_t kMax = 8;
    struct limit_case {
        const char *what;
        bytes wire;
        int64_t result;      // of the last call
        size_t feed;         // bytes given
    };
    // "aaaaaaaaa" (9 x 5 bits) Huffman-coded in 6 bytes
    bytes nine_a_huff = {0x86};
    {
        const std::string s(9, 'a');
        bytes enc(fnr_huffman_enc_len(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
        fnr_huffman_enc(enc.data(), reinterpret_cast<const uint8_t *>(s.data()), s.size());
        ASSERT_EQ(enc.size(), 6u);
        // 9 x 5 = 45 bits round up to 6 bytes, which matches the lead byte 0x86: H bit plus length
        // 6.
        nine_a_huff.insert(nine_a_huff.end(), enc.begin(), enc.end());
    }
    // 8 x 5 = 40 bits fill 5 bytes exactly, without padding, so this literal decodes to just the
    // limit.
    bytes eight_a_huff = {0x85};
    {
        const std::string s(8, 'a');
        bytes enc(fnr_huffman_enc_len(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
        fnr_huffman_enc(enc.data(), reinterpret_cast<const uint8_t *>(s.data()), s.size());
        eight_a_huff.insert(eight_a_huff.end(), enc.begin(), enc.end());
    }
    // Huffman strings meet two limits. The encoded length is held to 2 x 8 = 16, so 0x91, meaning
    // 17, fails at once. Six encoded bytes pass that test but hold nine characters, so the limit
    // must be applied again while decoding.
    const limit_case cases[] = {
        // max_len + 1 plain fails on the length alone, before any string byte
        {"plain max_len + 1", {0x09}, FNR_QPACK_ESTR_TOO_LONG, 1},
        {"plain max_len", {0x08, '1', '2', '3', '4', '5', '6', '7', '8'}, 9, 9},
        // an encoded length above 2 x max_len fails on the length alone
        {"huffman encoded 2 x max_len + 1", {0x91}, FNR_QPACK_ESTR_TOO_LONG, 1},
        {"huffman decoding past max_len", nine_a_huff, FNR_QPACK_ESTR_TOO_LONG, 7},
        {"huffman decoding to max_len", eight_a_huff, 6, 6},
    };
    for (const limit_case &c : cases) {
        for (bool one_by_one : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (one_by_one ? " byte by byte" : " whole"));
            fnr_prefixed_str_t *str = fnr_prefixed_str_create(256, kMax);
            ASSERT_NE(str, nullptr);
            fnr_prefixed_str_init(str, 7);
            bool finished = false;
            // The round brackets make c.feed pieces of one byte each, the braces a single piece of
            // c.feed bytes.
            std::vector<size_t> pieces = one_by_one ? std::vector<size_t>(c.feed, 1) : std::vector<size_t>{c.feed};
            const int64_t r = read_in_pieces(str, c.wire, pieces, &finished);
            EXPECT_EQ(r, c.result);
            // Positive results are the bytes read from a complete literal; on an error the reader
            // must not report that it finished.
            EXPECT_EQ(finished, c.result > 0);
            fnr_prefixed_str_free(str);
        }
    }
}

TEST(PrefixedStr, PassesHuffmanFailuresThrough)
{
    // The codes of the Huffman decoder must come out of the string reader unchanged. The first
    // case succeeds with 2, the length byte plus one encoded byte. In the last, 5 encoded bytes
    // hold 40 bits: 5 for 'a' and 35 ones, enough for a whole EOS.
    const std::vector<std::pair<bytes, int64_t>> cases = {
        {{0x81, 0x1f}, 1 + 1},                               // "a" + three 1 bits of padding
        {{0x82, 0x1f, 0xff}, FNR_QPACK_EHUFFMAN_END},        // eleven 1 bits of padding
        {{0x81, 0x18}, FNR_QPACK_EHUFFMAN_END},              // padding with 0 bits
        {{0x85, 0x1f, 0xff, 0xff, 0xff, 0xff}, FNR_QPACK_EHUFFMAN}, // "a" then the 30-bit EOS
    };
    for (const auto &[wire, result] : cases) {
        for (const auto &pieces : feedings(wire.size())) {
            SCOPED_TRACE(hex(wire) + " pieces=" + std::to_string(pieces.size()));
            fnr_prefixed_str_t *str = fnr_prefixed_str_create(256, 32768);
            ASSERT_NE(str, nullptr);
            fnr_prefixed_str_init(str, 7);
            bool finished = false;
            EXPECT_EQ(read_in_pieces(str, wire, pieces, &finished), result);
            fnr_prefixed_str_free(str);
        }
    }
}

TEST(PrefixedStr, RefusesAnUnknownState)
{
    fnr_prefixed_str_t *str = fnr_prefixed_str_create(16, 16);
    ASSERT_NE(str, nullptr);
    fnr_prefixed_str_init(str, 7);
    // Set by hand to a value the reader does not know; it must answer with an error instead of
    // reading on.
    str->state = 7;
    const uint8_t in[] = {0x00};
    bool finished = false;
    EXPECT_EQ(fnr_prefixed_str_read(str, in, 1, &finished), FNR_QPACK_ESTATE);
    fnr_prefixed_str_free(str);
    // Freeing null has to be harmless.
    fnr_prefixed_str_free(nullptr);
}

} // namespace
