#include "tcplane/stack/cksum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/tcplane/stack/stack_fixture.h"

namespace {

using vesk_test::bytes;

// Reference: RFC 1071 sum over a flat byte string as big-endian words, complemented, returned as
// the two stored bytes.
std::pair<uint8_t, uint8_t> reference(const bytes &b, uint32_t extra = 0)
{
    uint64_t acc = extra;
    for (size_t i = 0; i < b.size(); i += 2) acc += uint32_t(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    const uint16_t c = uint16_t(~acc);
    return {uint8_t(c >> 8), uint8_t(c)};
}

std::pair<uint8_t, uint8_t> stored(uint16_t c)
{
    uint8_t b[2];
    memcpy(b, &c, 2);
    return {b[0], b[1]};
}

class Cksum : public ::testing::Test {
protected:
    void SetUp() override { vesk_test::init_once(); }
    void TearDown() override { vesk_test::expect_pools_full(); }
};

TEST_F(Cksum, KnownVectors)
{
    const bytes hdr = vesk_test::unhex_bytes("45 00 00 1c 00 00 00 00 40 01 00 00 c0 a8 00 01 c0 a8 00 c7");
    EXPECT_EQ(std::make_pair(uint8_t(0xf8), uint8_t(0xc8)), stored(cksum_buf(hdr.data(), hdr.size())));
    bytes with = hdr;
    with[10] = 0xf8;
    with[11] = 0xc8;
    EXPECT_EQ(0, cksum_buf(with.data(), with.size()));
    // RFC 1071 section 3 example: the sum of 00 01 f2 03 f4 f5 f6 f7 is dd f2.
    const bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(std::make_pair(uint8_t(0xdd), uint8_t(0xf2)), stored(cksum_sum(rfc.data(), rfc.size())));
    EXPECT_EQ(0xffff, cksum_buf(rfc.data(), 0));
    EXPECT_EQ(0xffff, vesk_swap16(0xffff));
    EXPECT_EQ(0x3412, vesk_swap16(0x1234));
    EXPECT_EQ(0x78563412u, vesk_swap32(0x12345678u));
}

TEST_F(Cksum, AnyLengthAnyStart)
{
    // Lengths around the 64-byte vector step and the 32-, 8-, 4- and 2-byte scalar steps (the
    // vector path starts at 128 bytes), up to a whole IP packet and far past it, every start
    // alignment, including carries (0xff runs).
    constexpr size_t kLongest = 600001;
    std::vector<uint8_t> store(kLongest + 8);
    std::vector<uint8_t> copy(kLongest + 8);
    for (size_t len : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 127u, 128u, 129u,
                       191u, 192u, 199u, 255u, 257u, 1403u, 65535u, 262143u, 262144u, 262145u, 600001u}) {
        for (int fill = 0; fill < 2; ++fill) {
            bytes data = fill == 0 ? vesk_test::pattern(len, uint8_t(len)) : bytes(len, 0xff);
            const auto want = reference(data);
            for (size_t start = 0; start < 8; ++start) {
                SCOPED_TRACE(testing::Message() << "len " << len << " start " << start << " fill " << fill);
                std::copy(data.begin(), data.end(), store.begin() + long(start));
                EXPECT_EQ(want, stored(cksum_buf(store.data() + start, len)));
                EXPECT_EQ(cksum_sum(data.data(), len), cksum_copy(copy.data() + start, data.data(), len));
                EXPECT_TRUE(std::equal(data.begin(), data.end(), copy.begin() + long(start)));
            }
        }
    }
}

TEST_F(Cksum, ChainSplitAtEveryByte)
{
    const bytes data = vesk_test::pattern(41, 3);
    const auto want = reference(data);
    for (size_t a = 0; a <= data.size(); ++a) {
        for (size_t b = a; b <= data.size(); ++b) {
            SCOPED_TRACE(testing::Message() << "split at " << a << " and " << b);
            pktbuf *p = vesk_test::heap_packet(bytes(data.begin(), data.begin() + long(a)));
            pktbuf_append(p, vesk_test::heap_packet(bytes(data.begin() + long(a), data.begin() + long(b))));
            pktbuf_append(p, vesk_test::heap_packet(bytes(data.begin() + long(b), data.end())));
            EXPECT_EQ(want, stored(cksum_chain(p)));
            pktbuf_free(p);
        }
    }
    // Buffers of 1, 2 and 3 bytes equal one buffer of those 6 bytes.
    pktbuf *p = vesk_test::heap_packet({1});
    pktbuf_append(p, vesk_test::heap_packet({2, 3}));
    pktbuf_append(p, vesk_test::heap_packet({4, 5, 6}));
    const bytes six = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(cksum_buf(six.data(), 6), cksum_chain(p));
    pktbuf_free(p);
}

TEST_F(Cksum, PseudoHeaders)
{
    const bytes seg = vesk_test::pattern(27, 11);
    const vesk_addr_t s4 = vesk_test::a4(192, 0, 2, 1), d4 = vesk_test::a4(198, 51, 100, 7);
    // IPv4 pseudo-header: source, destination, zero, protocol, length.
    bytes ph4 = {192, 0, 2, 1, 198, 51, 100, 7, 0, 6, 0, 27};
    bytes all4 = ph4;
    all4.insert(all4.end(), seg.begin(), seg.end());
    pktbuf *p = vesk_test::heap_packet(bytes(seg.begin(), seg.begin() + 9));
    pktbuf_append(p, vesk_test::heap_packet(bytes(seg.begin() + 9, seg.end())));
    EXPECT_EQ(reference(all4), stored(cksum_pseudo_ip4(p, 6, 27, &s4, &d4)));
    EXPECT_EQ(reference(all4), stored(cksum_pseudo(p, 6, 27, &s4, &d4)));

    // IPv6 pseudo-header: source, destination, 32-bit length, three zero bytes, next header.
    const vesk_addr_t s6 = vesk_test::a6({0x2001, 0xdb8}, {1}), d6 = vesk_test::a6({0xfe80}, {0xabcd, 0x2});
    bytes all6(s6.addr, s6.addr + 16);
    all6.insert(all6.end(), d6.addr, d6.addr + 16);
    const bytes tail6 = {0, 0, 0, 27, 0, 0, 0, 58};
    all6.insert(all6.end(), tail6.begin(), tail6.end());
    all6.insert(all6.end(), seg.begin(), seg.end());
    EXPECT_EQ(reference(all6), stored(cksum_pseudo_ip6(p, 58, 27, &s6, &d6)));
    EXPECT_EQ(reference(all6), stored(cksum_pseudo(p, 58, 27, &s6, &d6)));

    // Partial: the header bytes summed, the rest added by the caller, the full length carried.
    const uint16_t partial = cksum_pseudo_ip4_partial(p, 6, 27, 9, &s4, &d4);
    bytes front4 = ph4;
    front4.insert(front4.end(), seg.begin(), seg.begin() + 9);
    EXPECT_EQ(reference(front4), stored(partial));
    EXPECT_EQ(stored(cksum_pseudo_ip6_partial(p, 58, 27, 9, &s6, &d6)),
              stored(cksum_pseudo_partial(p, 58, 27, 9, &s6, &d6)));
    pktbuf_free(p);
}

} // namespace
