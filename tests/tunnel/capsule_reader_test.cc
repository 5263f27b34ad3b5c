/*
 * Checks that a byte stream cut at arbitrary points comes out as whole capsules, that a callback
 * can stop the reader, and that buffering is bounded. The tests encode capsules, feed them in
 * pieces and collect what the reader passes to record. Bytes that do not yet form a capsule stay
 * in the reader, and its len tells how many.
 */
#include "tunnel/capsule_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/include/fnr_masque.h"

namespace {

std::vector<uint8_t> capsule(uint64_t type, size_t len, uint8_t fill)
{
    std::vector<uint8_t> value(len, fill);
    // Type and length are varints of at most 8 bytes each, so 16 spare bytes are enough.
    std::vector<uint8_t> out(len + 16);
    size_t n = 0;
    EXPECT_EQ(fnr_masque_capsule_encode(out.data(), out.size(), &n, type, value.data(), value.size()), 0);
    out.resize(n);
    return out;
}

struct Seen {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> caps;
    size_t stop_after = SIZE_MAX;
};

// Returning false asks the reader to stop; the capsule just recorded still counts as consumed.
bool record(void *u, uint64_t type, const uint8_t *v, size_t len)
{
    auto *s = static_cast<Seen *>(u);
    s->caps.emplace_back(type, std::vector<uint8_t>(v, v + len));
    return s->caps.size() < s->stop_after;
}

TEST(CapsuleReader, SplitAtEveryByteGivesTheSameCapsules)
{
    std::vector<uint8_t> stream;
    for (auto c : {capsule(0x01, 7, 0xaa), capsule(0x03, 0, 0), capsule(0x48585050, 300, 0x5c), capsule(0x2a, 70, 1)})
        stream.insert(stream.end(), c.begin(), c.end());
    stream.push_back(0x01); // the start of a capsule that never completes
    for (size_t piece = 1; piece <= stream.size(); piece++) {
        capsule_reader_t r{};
        Seen s;
        for (size_t off = 0; off < stream.size(); off += piece)
            ASSERT_EQ(capsule_reader_feed(&r, stream.data() + off, std::min(piece, stream.size() - off), record, &s), 0);
        ASSERT_EQ(s.caps.size(), 4u) << "pieces of " << piece;
        EXPECT_EQ(s.caps[2].first, 0x48585050u);
        EXPECT_EQ(s.caps[2].second, std::vector<uint8_t>(300, 0x5c));
        EXPECT_EQ(r.len, 1u);
        capsule_reader_free(&r);
    }
}

TEST(CapsuleReader, StopKeepsTheRestAndTheBoundFails)
{
    std::vector<uint8_t> two = capsule(0x01, 4, 1);
    std::vector<uint8_t> b = capsule(0x01, 5, 2);
    two.insert(two.end(), b.begin(), b.end());
    // The reader is used again after capsule_reader_free, which must therefore leave it empty and
    // ready.
    capsule_reader_t r{};
    Seen s;
    s.stop_after = 1;
    EXPECT_EQ(capsule_reader_feed(&r, two.data(), two.size(), record, &s), 1);
    EXPECT_EQ(r.len, b.size());
    capsule_reader_free(&r);

    // A capsule claiming more than the bound can never complete: the reader fails once the
    // buffered bytes would pass 65536.
    std::vector<uint8_t> head = {0x01, 0x80, 0x02, 0x00, 0x00}; // type 1, length 131072
    std::vector<uint8_t> chunk(4096, 0);
    Seen none;
    ASSERT_EQ(capsule_reader_feed(&r, head.data(), head.size(), record, &none), 0);
    int ret = 0;
    size_t fed = head.size();
    while (ret == 0 && fed < 200000) {
        ret = capsule_reader_feed(&r, chunk.data(), chunk.size(), record, &none);
        if (ret == 0)
            fed += chunk.size();
    }
    EXPECT_EQ(ret, -1);
    // fed counts accepted bytes alone: 5 + 15 * 4096 = 61445 fit, and one more chunk would make
    // 65541, over 65536.
    EXPECT_LE(fed, (size_t)HALYX_CAPSULE_BUF_MAX);
    EXPECT_GT(fed + chunk.size(), (size_t)HALYX_CAPSULE_BUF_MAX);
    EXPECT_TRUE(none.caps.empty());
    capsule_reader_free(&r);
}

} // namespace
