/*
 * Checks the QUIC variable-length integer code: writing, reading from a whole buffer and reading
 * piece by piece, along with a fixed-width reader and a weighted average. Boundary values are
 * written and read back against known bytes, and random values are cut at every point to compare
 * the piecewise reader with what was written. That reader keeps its partial value in a state
 * object between calls, so the state must be initialised before an integer begins.
 */
#include "quic/common/varint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

struct VarintCase {
    uint64_t value;
    std::vector<uint8_t> wire; // empty: not encodable
};

TEST(Varint, WriteBoundaries)
{
    // The top two bits of the first byte give the length: 00 is one byte, 01 two, 10 four and 11
    // eight. So 63 still fits in 0x3f, while 64 needs 0x40 0x40, the length mark followed by the
    // value.
    const VarintCase cases[] = {
        {0, {0x00}},
        {63, {0x3f}},
        {64, {0x40, 0x40}},
        {16383, {0x7f, 0xff}},
        {16384, {0x80, 0x00, 0x40, 0x00}},
        {(1ULL << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
        {1ULL << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
        {FNR_VARINT_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        // RFC 9000 appendix A.1 examples
        {151288809941952652ULL, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
        {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
        {15293, {0x7b, 0xbd}},
        {37, {0x25}},
        {1ULL << 62, {}},
        {UINT64_MAX, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t buf[8] = {};
        uint8_t *end = fnr_varint_write(buf, c.value);
        if (c.wire.empty()) {
            EXPECT_EQ(end, nullptr);
            // The length function still says 8 for a value that is too large, so a caller must
            // look at the writer's null result to notice the failure.
            EXPECT_EQ(fnr_varint_len(c.value), 8u);
            continue;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(buf, end), c.wire);
        EXPECT_EQ(fnr_varint_len(c.value), c.wire.size());
        uint64_t back = 0;
        EXPECT_EQ(fnr_varint_read(c.wire.data(), c.wire.data() + c.wire.size(), &back), int(c.wire.size()));
        EXPECT_EQ(back, c.value);
        // one byte short never reads
        EXPECT_EQ(fnr_varint_read(c.wire.data(), c.wire.data() + c.wire.size() - 1, &back), -1);
    }
}

TEST(Varint, ReadNonShortestAndTruncated)
{
    // This is 37 in two bytes although one would do. The reader accepts such longer forms.
    const uint8_t two[] = {0x40, 0x25};
    uint64_t v = 0;
    EXPECT_EQ(fnr_varint_read(two, two + 2, &v), 2);
    EXPECT_EQ(v, 37u);
    EXPECT_EQ(fnr_varint_read(two, two + 1, &v), -1);
    EXPECT_EQ(fnr_varint_read(two, two, &v), -1);
}

TEST(Varint, IncrementalReaderOneBytePerCall)
{
    const uint8_t wire[] = {0x80, 0x00, 0x01, 0x00};
    fnr_varint_reader_t st;
    fnr_varint_reader_init(&st);
    bool done = false;
    // 0x80 announces four bytes, so done must stay false until the last of them arrives.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fnr_varint_reader_read(wire + i, 1, &st, &done), 1u);
        EXPECT_EQ(done, i == 3);
    }
    EXPECT_EQ(st.value, 256u);
    // With no input nothing is consumed, and done is set back to false although the call before
    // had left it true.
    EXPECT_EQ(fnr_varint_reader_read(wire, 0, &st, &done), 0u);
    EXPECT_FALSE(done);
}

TEST(Varint, IncrementalReaderStopsAtIntegerEnd)
{
    const uint8_t wire[] = {0x25, 0x7b, 0xbd};
    fnr_varint_reader_t st;
    fnr_varint_reader_init(&st);
    bool done = false;
    // 0x25 is complete in one byte, so the other two stay unread. The returned count tells the
    // caller where the next integer starts.
    EXPECT_EQ(fnr_varint_reader_read(wire, sizeof wire, &st, &done), 1u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 37u);
    fnr_varint_reader_init(&st);
    EXPECT_EQ(fnr_varint_reader_read(wire + 1, 2, &st, &done), 2u);
    EXPECT_TRUE(done);
    // 0x7b without its two length bits is 0x3b, and 0x3bbd is 15293.
    EXPECT_EQ(st.value, 15293u);
}

TEST(Varint, FixedReader)
{
    const uint8_t wire[] = {0x12, 0x34, 0x56};
    fnr_varint_reader_t st;
    fnr_varint_reader_init(&st);
    bool done = false;
    // The width is passed on both calls, and the state remembers that two of the three bytes have
    // arrived. The first byte is the most significant.
    EXPECT_EQ(fnr_fixed_int_reader_read(wire, 2, 3, &st, &done), 2u);
    EXPECT_FALSE(done);
    EXPECT_EQ(fnr_fixed_int_reader_read(wire + 2, 1, 3, &st, &done), 1u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 0x123456u);
}

// Values of every length, split at every point, give the same integer through the incremental
// reader as through the whole-buffer reader, and the reader stops at the integer's end.
TEST(Varint, IncrementalReaderMatchesWholeReaderAtEverySplit)
{
    // The fixed seed makes a failure repeat with the same values.
    std::mt19937_64 rng(20240611);
    const uint64_t tops[] = {63, 16383, (1ULL << 30) - 1, FNR_VARINT_MAX};
    for (int iter = 0; iter < 200; iter++) {
        // Each top plus 1 is a power of two, so the modulo keeps the low bits of the random
        // number. Cycling through the tops gives 50 values for each range.
        const uint64_t v = rng() % (tops[iter % 4] + 1);
        uint8_t wire[9] = {};
        uint8_t *end = fnr_varint_write(wire, v);
        ASSERT_NE(end, nullptr);
        const size_t len = size_t(end - wire);
        wire[len] = 0xc0; // a following integer must not be touched
        for (size_t split = 1; split <= len; split++) {
            SCOPED_TRACE(testing::Message() << "value " << v << " split " << split);
            fnr_varint_reader_t st;
            fnr_varint_reader_init(&st);
            bool done = false;
            EXPECT_EQ(fnr_varint_reader_read(wire, split, &st, &done), split);
            EXPECT_EQ(done, split == len);
            if (!done) {
                // The input offered includes the extra byte at the end, so a result of len - split
                // shows that it was left alone.
                EXPECT_EQ(fnr_varint_reader_read(wire + split, len + 1 - split, &st, &done), len - split);
                EXPECT_TRUE(done);
            }
            EXPECT_EQ(st.value, v);
        }
    }
}

TEST(Varint, FixedReaderWidths)
{
    const uint8_t wire[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    fnr_varint_reader_t st;
    bool done = true;
    fnr_varint_reader_init(&st);
    // Nine bytes are offered for a width of eight, and the ninth must stay unread.
    EXPECT_EQ(fnr_fixed_int_reader_read(wire, sizeof wire, 8, &st, &done), 8u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 0x0102030405060708u);
    fnr_varint_reader_init(&st);
    EXPECT_EQ(fnr_fixed_int_reader_read(wire, sizeof wire, 1, &st, &done), 1u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 1u);
    // Widths outside 1 to 8 consume nothing and never report done.
    for (size_t bad : {size_t(0), size_t(9)}) {
        fnr_varint_reader_init(&st);
        EXPECT_EQ(fnr_fixed_int_reader_read(wire, sizeof wire, bad, &st, &done), 0u);
        EXPECT_FALSE(done);
    }
}

TEST(Varint, WeightedAverage)
{
    EXPECT_EQ(fnr_weighted_average(10, 10, 7), 10u);
    // The weight belongs to the second argument and the first counts once: (80 + 0 * 7) / 8 = 10,
    // and below it (0 + 80 * 7) / 8 = 70. With weight 0 the first argument comes back unchanged.
    EXPECT_EQ(fnr_weighted_average(80, 0, 7), 10u);
    EXPECT_EQ(fnr_weighted_average(0, 80, 7), 70u);
    EXPECT_EQ(fnr_weighted_average(5, 1000, 0), 5u);
    // Near 2^64 the double rounds up to 2^64, which must not be converted as is.
    EXPECT_EQ(fnr_weighted_average(UINT64_MAX, UINT64_MAX, 3), UINT64_MAX);
}

} // namespace
