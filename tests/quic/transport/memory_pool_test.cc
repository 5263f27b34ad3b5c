// The per-connection memory pool: size limits, alignment, block growth, large allocations and
// release of everything with the pool (LeakSanitizer checks the last part).
#include "quic/transport/memory_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

bool aligned16(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

size_t block_count(const fnr_memory_pool_t *pool)
{
    size_t n = 0;
    for (const fnr_memory_pool_t *b = pool; b != nullptr; b = b->next) n++;
    return n;
}

size_t large_count(const fnr_memory_pool_t *pool)
{
    size_t n = 0;
    for (const fnr_pool_large_t *l = pool->large; l != nullptr; l = l->next) n++;
    return n;
}

TEST(MemoryPool, SizeDecidesCreationAndSmallLimit)
{
    struct Case {
        size_t size;
        bool created;
        size_t max;
    } cases[] = {
        {0, false, 0}, {56, false, 0}, {57, true, 1}, {1080, true, 1024}, {4152, true, 4096}, {65536, true, 4096},
    };
    for (const Case &c : cases) {
        fnr_memory_pool_t *p = fnr_create_pool(c.size);
        EXPECT_EQ(p != nullptr, c.created) << c.size;
        if (p != nullptr) {
            EXPECT_EQ(p->max, c.max) << c.size;
            EXPECT_EQ(p->current, p);
            EXPECT_EQ(p->last, reinterpret_cast<uint8_t *>(p) + FNR_MEMORY_POOL_HEADER_SIZE);
        }
        fnr_destroy_pool(p);
    }
}

TEST(MemoryPool, SmallRequestsAreAlignedAndGrowNewBlocks)
{
    fnr_memory_pool_t *p = fnr_create_pool(1024);
    ASSERT_NE(p, nullptr);
    void *a = fnr_palloc(p, 1);
    void *b = fnr_palloc(p, 3);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(aligned16(a));
    EXPECT_TRUE(aligned16(b));
    EXPECT_EQ(static_cast<uint8_t *>(b) - static_cast<uint8_t *>(a), 16);   // a's byte rounded up
    EXPECT_EQ(block_count(p), 1u);

    // Fill the first block: the next request needs a second block of the same size.
    void *big = fnr_palloc(p, 900);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(block_count(p), 1u);
    void *c = fnr_palloc(p, 200);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(aligned16(c));
    EXPECT_EQ(block_count(p), 2u);
    EXPECT_EQ(p->next->end - reinterpret_cast<uint8_t *>(p->next), 1024);
    EXPECT_TRUE(p->next == c || reinterpret_cast<uint8_t *>(c) > reinterpret_cast<uint8_t *>(p->next));
    memset(c, 0xab, 200);   // writable in full
    EXPECT_EQ(large_count(p), 0u);
    fnr_destroy_pool(p);
}

TEST(MemoryPool, FullBlocksStopBeingSearchedAfterFourFailures)
{
    fnr_memory_pool_t *p = fnr_create_pool(256);   // max 200
    ASSERT_NE(p, nullptr);
    // Every 150-byte request fits only a fresh block; the walk to the end of the list passes the
    // first block (one failure each) once it has a successor, until its fifth failure skips it.
    for (int i = 0; i < 6; i++) ASSERT_NE(fnr_palloc(p, 150), nullptr);
    EXPECT_EQ(block_count(p), 6u);
    EXPECT_EQ(p->failed, 4u);
    EXPECT_EQ(p->current, p);
    ASSERT_NE(fnr_palloc(p, 150), nullptr);
    EXPECT_EQ(p->failed, 5u);
    EXPECT_EQ(p->current, p->next);
    fnr_destroy_pool(p);
}

TEST(MemoryPool, LargeRequestsAreSeparateAlignedAllocations)
{
    fnr_memory_pool_t *p = fnr_create_pool(4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->max, 4040u);
    void *at_limit = fnr_palloc(p, 4040);   // the limit itself is large
    void *huge = fnr_pcalloc(p, 100000);
    ASSERT_NE(at_limit, nullptr);
    ASSERT_NE(huge, nullptr);
    EXPECT_TRUE(aligned16(at_limit));
    EXPECT_TRUE(aligned16(huge));
    EXPECT_EQ(large_count(p), 2u);
    EXPECT_EQ(p->large->size, 100000u);
    EXPECT_EQ(static_cast<uint8_t *>(huge)[99999], 0);
    // Large allocations leave the blocks alone.
    EXPECT_EQ(block_count(p), 1u);
    EXPECT_EQ(p->last, reinterpret_cast<uint8_t *>(p) + FNR_MEMORY_POOL_HEADER_SIZE);
    fnr_destroy_pool(p);
}

TEST(MemoryPool, NullPoolIsHarmless)
{
    EXPECT_EQ(fnr_palloc(nullptr, 8), nullptr);
    EXPECT_EQ(fnr_pcalloc(nullptr, 8), nullptr);
    fnr_destroy_pool(nullptr);
}

} // namespace
