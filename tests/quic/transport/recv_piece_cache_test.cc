/*
 * Checks a free-list cache for receive buffers and stream frame records: how requests round up to
 * size classes, that returned memory is handed out again, and that the idle amount has a ceiling.
 * A buffer must go back with the capacity it was issued with, since that selects its class. The
 * cache outlives a single test, so the fixture empties it around each one.
 */
#include "quic/transport/recv_piece_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/transport/stream.h"

namespace {

class PieceCache : public ::testing::Test {
protected:
    // Trimming first matters as much as trimming afterwards: the exact free counts and pointer
    // comparisons below hold only if no earlier buffers are left in the cache.
    void SetUp() override { fnr_piece_cache_trim(); }
    void TearDown() override { fnr_piece_cache_trim(); }
};

TEST_F(PieceCache, BufferSizeClasses)
{
    struct Case {
        uint32_t need;
        uint32_t cap;
    };
    const Case cases[] = {
        {1, 2048}, {1200, 2048}, {2048, 2048}, {2049, 4096}, {5000, 8192},
        {16384, 16384}, {40000, 65536}, {65536, 65536}, {65537, 65537},   // above the classes: exact
    };
    for (const Case &c : cases) {
        uint32_t cap = 0;
        uint8_t *b = fnr_piece_buf_get(c.need, &cap);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(cap, c.cap) << c.need;
        std::memset(b, 0x5a, cap);   // the whole capacity is usable (ASan checks)
        fnr_piece_buf_put(b, cap);
    }
}

TEST_F(PieceCache, GivenBackBuffersAndRecordsAreReusedMostRecentFirst)
{
    uint32_t cap_a = 0, cap_b = 0;
    uint8_t *a = fnr_piece_buf_get(1000, &cap_a);
    uint8_t *b = fnr_piece_buf_get(1000, &cap_b);
    fnr_piece_buf_put(a, cap_a);
    fnr_piece_buf_put(b, cap_b);
    uint32_t cap = 0;
    // 1000, 1500 and 2000 all fall in the 2048 class, so these requests can take a and b; b comes
    // first because it was returned last.
    EXPECT_EQ(fnr_piece_buf_get(1500, &cap), b);
    EXPECT_EQ(fnr_piece_buf_get(2000, &cap), a);
    uint8_t *c = fnr_piece_buf_get(2000, &cap);   // the class is empty now: a new one
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    // Another class does not take them.
    fnr_piece_buf_put(a, cap_a);
    uint8_t *big = fnr_piece_buf_get(3000, &cap);
    EXPECT_NE(big, a);
    fnr_piece_buf_put(big, cap);
    fnr_piece_buf_put(b, cap_b);
    // cap now holds the capacity of big, so c goes back with cap_a, the same 2048 class.
    fnr_piece_buf_put(c, cap_a);

    fnr_stream_frame_t *r = fnr_piece_record_get();
    ASSERT_NE(r, nullptr);
    r->offset = 77;
    r->data_length = 5;
    fnr_piece_record_put(r);
    fnr_stream_frame_t *again = fnr_piece_record_get();
    EXPECT_EQ(again, r);
    EXPECT_EQ(again->offset, 0u);   // handed out cleared
    EXPECT_EQ(again->data_length, 0u);
    EXPECT_EQ(again->data, nullptr);
    fnr_piece_record_put(again);
}

// However many pieces were live at the peak, the cache keeps a bounded amount afterwards.
TEST_F(PieceCache, WhatIsKeptIsBounded)
{
    // Everything is taken before anything is returned; returning inside the loop would recycle one
    // buffer and never build up a surplus.
    std::vector<std::pair<uint8_t *, uint32_t>> bufs;
    std::vector<fnr_stream_frame_t *> recs;
    for (int i = 0; i < 200; i++) {
        for (uint32_t need : {1200u, 65536u}) {
            uint32_t cap = 0;
            // emplace_back takes cap by reference and reads it only after fnr_piece_buf_get has
            // filled it in.
            bufs.emplace_back(fnr_piece_buf_get(need, &cap), cap);
        }
    }
    for (int i = 0; i < 3000; i++) {
        recs.push_back(fnr_piece_record_get());
    }
    for (auto [b, cap] : bufs) {
        fnr_piece_buf_put(b, cap);
    }
    for (fnr_stream_frame_t *r : recs) {
        fnr_piece_record_put(r);
    }
    fnr_piece_cache_stats_t st{};
    fnr_piece_cache_stats(&st);
    EXPECT_EQ(st.free_bufs[0], 200u);                                   // 400 KiB: all kept
    EXPECT_EQ(st.free_bufs[5], FNR_PIECE_CACHE_CLASS_BYTES / 65536u);   // 8 of 200 kept
    EXPECT_EQ(st.free_bytes, 200u * 2048u + FNR_PIECE_CACHE_CLASS_BYTES);
    EXPECT_EQ(st.free_records, FNR_PIECE_CACHE_RECORDS);
    fnr_piece_cache_trim();
    fnr_piece_cache_stats(&st);
    EXPECT_EQ(st.free_bytes, 0u);
    EXPECT_EQ(st.free_records, 0u);
}

}  // namespace
