/*
 * Checks the stack's error code values, its element pools and the trimming of a heap block. The
 * pool tests draw on shared pools, which the fixture sets up before each test and expects to be
 * full again afterwards. A test must therefore give back every element it takes, or its teardown
 * reports a failure.
 */
#include "tcplane/stack/vesk_mem.h"

#include <gtest/gtest.h>

#include <vector>

#include "tcplane/stack/vesk_types.h"
#include "tests/tcplane/stack/stack_fixture.h"

namespace {

TEST(VeskErr, CodesHaveTheirValues)
{
    const std::pair<int, int> codes[] = {
        {VESK_OK, 0},           {VESK_ERR_NOMEM, -1},   {VESK_ERR_BUF, -2},      {VESK_ERR_ROUTE, -4},
        {VESK_ERR_PENDING, -5}, {VESK_ERR_BADVAL, -6},  {VESK_ERR_INUSE, -8},    {VESK_ERR_CONNECTED, -10},
        {VESK_ERR_NOTCONN, -11}, {VESK_ERR_NETIF, -12}, {VESK_ERR_ABORTED, -13}, {VESK_ERR_RESET, -14},
        {VESK_ERR_CLOSED, -15}, {VESK_ERR_BADARG, -16},
    };
    for (auto [code, value] : codes) EXPECT_EQ(code, value);
}

class Pools : public ::testing::Test {
protected:
    void SetUp() override { vesk_test::init_once(); }
    void TearDown() override { vesk_test::expect_pools_full(); }
};

TEST_F(Pools, CountsAndLastFreedFirstReused)
{
    // Indexed by pool identifier, so the order here must follow the identifiers.
    const unsigned counts[VESK_POOL_COUNT] = {8192, 8, 8192, 5, 15, 20, 5, 16, 64};
    for (unsigned id = 0; id < VESK_POOL_COUNT; ++id) {
        EXPECT_EQ(counts[id], vesk_pool_desc(id)->elem_count);
        EXPECT_EQ(counts[id], vesk_pool_available(id));
    }

    std::vector<void *> got;
    for (int i = 0; i < 8; ++i) {
        void *e = vesk_pool_alloc(VESK_POOL_TCP_LISTEN_PCB);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(e) % 8);
        got.push_back(e);
    }
    // All eight elements are out, so a ninth request gets null.
    EXPECT_EQ(nullptr, vesk_pool_alloc(VESK_POOL_TCP_LISTEN_PCB));
    // A fresh pool hands out its highest element first, then downwards.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i], got[i - 1]);
    vesk_pool_free(VESK_POOL_TCP_LISTEN_PCB, got[3]);
    EXPECT_EQ(got[3], vesk_pool_alloc(VESK_POOL_TCP_LISTEN_PCB));

    // Freed elements come back in reverse: got[0] then got[1] go in, got[1] then got[0] come out.
    // All eight are then held again, so the last loop frees each once.
    vesk_pool_free(VESK_POOL_TCP_LISTEN_PCB, got[0]);
    vesk_pool_free(VESK_POOL_TCP_LISTEN_PCB, got[1]);
    EXPECT_EQ(got[1], vesk_pool_alloc(VESK_POOL_TCP_LISTEN_PCB));
    EXPECT_EQ(got[0], vesk_pool_alloc(VESK_POOL_TCP_LISTEN_PCB));
    for (void *e : got) vesk_pool_free(VESK_POOL_TCP_LISTEN_PCB, e);
}

TEST_F(Pools, UnknownIdentifierAndNullElement)
{
    EXPECT_EQ(nullptr, vesk_pool_alloc(9));
    void *e = vesk_pool_alloc(VESK_POOL_ND_QUEUE);
    vesk_pool_free(9, e); // changes nothing
    vesk_pool_free(VESK_POOL_ND_QUEUE, nullptr);
    // One of the 20 elements is still held; neither the unknown identifier nor the null element
    // moved the count.
    EXPECT_EQ(19u, vesk_pool_available(VESK_POOL_ND_QUEUE));
    vesk_pool_free(VESK_POOL_ND_QUEUE, e);
    EXPECT_EQ(nullptr, vesk_pool_alloc_desc(nullptr));
    EXPECT_EQ(nullptr, vesk_pool_desc(9));
}

TEST_F(Pools, TrimKeepsTheBlock)
{
    void *b = vesk_mem_malloc(100);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, vesk_mem_trim(b, 10));
    vesk_mem_free(b);
}

} // namespace
