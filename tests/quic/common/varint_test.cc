#include "quic/common/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct VarintCase {
    uint64_t value;
    std::vector<uint8_t> wire; // empty: not encodable
};

TEST(Varint, WriteBoundaries)
{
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
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fnr_varint_reader_read(wire + i, 1, &st, &done), 1u);
        EXPECT_EQ(done, i == 3);
    }
    EXPECT_EQ(st.value, 256u);
    EXPECT_EQ(fnr_varint_reader_read(wire, 0, &st, &done), 0u);
    EXPECT_FALSE(done);
}

TEST(Varint, IncrementalReaderStopsAtIntegerEnd)
{
    const uint8_t wire[] = {0x25, 0x7b, 0xbd};
    fnr_varint_reader_t st;
    fnr_varint_reader_init(&st);
    bool done = false;
    EXPECT_EQ(fnr_varint_reader_read(wire, sizeof wire, &st, &done), 1u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 37u);
    fnr_varint_reader_init(&st);
    EXPECT_EQ(fnr_varint_reader_read(wire + 1, 2, &st, &done), 2u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 15293u);
}

TEST(Varint, FixedReader)
{
    const uint8_t wire[] = {0x12, 0x34, 0x56};
    fnr_varint_reader_t st;
    fnr_varint_reader_init(&st);
    bool done = false;
    EXPECT_EQ(fnr_fixed_int_reader_read(wire, 2, 3, &st, &done), 2u);
    EXPECT_FALSE(done);
    EXPECT_EQ(fnr_fixed_int_reader_read(wire + 2, 1, 3, &st, &done), 1u);
    EXPECT_TRUE(done);
    EXPECT_EQ(st.value, 0x123456u);
}

TEST(Varint, WeightedAverage)
{
    EXPECT_EQ(fnr_weighted_average(10, 10, 7), 10u);
    EXPECT_EQ(fnr_weighted_average(80, 0, 7), 10u);
    EXPECT_EQ(fnr_weighted_average(0, 80, 7), 70u);
}

} // namespace
