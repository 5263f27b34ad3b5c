/*
 * Exercises a growable byte buffer and the circular list that chains such buffers. In a buffer the
 * unread bytes lie between `consumed` and `len`; appending and reserving grow the block to a power
 * of two, capped by `max_size`, and a refused call must leave the contents as they were. The tests
 * move `consumed` by hand, as a reader would, and then check what compacting, limiting or taking
 * the block does with it. The list tests follow the links in both directions around a head that
 * holds no buffer.
 */
#include "quic/common/byte_buf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quic/common/buf_list.h"
#include "quic/include/fnr_result.h"

namespace {

// Releases a buffer through the library's own free function, so a test that stops at a failed
// ASSERT still gives it back.
struct BufFree {
    void operator()(fnr_byte_buf_t *b) const { fnr_byte_buf_free(b); }
};
using BufPtr = std::unique_ptr<fnr_byte_buf_t, BufFree>;

// The unread bytes as a string. `consumed` must not exceed `len`, or the unsigned subtraction
// wraps.
std::string contents(const fnr_byte_buf_t *b)
{
    return std::string(reinterpret_cast<const char *>(b->buf) + b->consumed, b->len - b->consumed);
}

// Appends the characters without a terminating zero and passes the library's result code through.
int append_str(fnr_byte_buf_t *b, const std::string &s)
{
    return fnr_byte_buf_append(b, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(ByteBuf, CreateAndLimitSizes)
{
    // The block is never smaller than one byte and never larger than a non-zero limit: capacity 0
    // becomes 1, and 100 under a limit of 10 becomes 10.
    struct Case {
        uint64_t capacity;
        uint64_t limit; // UINT64_MAX: plain create
        uint64_t want_capacity;
        uint64_t want_max;
    } cases[] = {
        {0, UINT64_MAX, 1, FNR_BYTE_BUF_UNLIMITED},
        {100, UINT64_MAX, 100, FNR_BYTE_BUF_UNLIMITED},
        {100, 10, 10, 10},
        {8, 1000, 8, 1000},
        {100, 0, 1, FNR_BYTE_BUF_UNLIMITED}, // limit 0: unlimited, 1-byte block
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.limit);
        BufPtr b(c.limit == UINT64_MAX ? fnr_byte_buf_create(c.capacity)
                                       : fnr_byte_buf_create_with_limit(c.capacity, c.limit));
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->buf, nullptr);
        EXPECT_EQ(b->capacity, c.want_capacity);
        EXPECT_EQ(b->max_size, c.want_max);
        EXPECT_EQ(b->len, 0u);
        EXPECT_EQ(b->consumed, 0u);
        EXPECT_EQ(b->fin, 0);
    }
}

TEST(ByteBuf, AppendGrowsByPowersOfTwoUpToTheLimit)
{
    BufPtr b(fnr_byte_buf_create(1));
    // Five bytes do not fit in one, so the block goes to 8; four more make nine, which takes it to
    // 16.
    ASSERT_EQ(append_str(b.get(), "hello"), 0);
    EXPECT_EQ(b->capacity, 8u);
    ASSERT_EQ(append_str(b.get(), "1234"), 0);
    EXPECT_EQ(b->capacity, 16u);
    EXPECT_EQ(contents(b.get()), "hello1234");
    // A null pointer is accepted when the length is 0, and nothing changes.
    EXPECT_EQ(fnr_byte_buf_append(b.get(), nullptr, 0), 0);
    EXPECT_EQ(b->len, 9u);

    // With a limit of 10 the block grows to the limit, not to the power of two above it.
    BufPtr l(fnr_byte_buf_create_with_limit(1, 10));
    ASSERT_EQ(append_str(l.get(), "123456789"), 0);
    EXPECT_EQ(l->capacity, 10u);
    ASSERT_EQ(append_str(l.get(), "0"), 0);
    // Remembered to show that the refused append neither moves nor replaces the block.
    uint8_t *block = l->buf;
    EXPECT_EQ(append_str(l.get(), "x"), FNR_ENOMEM);
    EXPECT_EQ(l->buf, block);
    EXPECT_EQ(l->capacity, 10u);
    EXPECT_EQ(contents(l.get()), "1234567890");
}

TEST(ByteBuf, ReserveKeepsBytesAndRefusesOverflow)
{
    BufPtr b(fnr_byte_buf_create(4));
    ASSERT_EQ(append_str(b.get(), "abc"), 0);
    // The argument counts bytes beyond those held: 3 + 1 fits in 4, while 3 + 2 needs 5 and gives
    // 8.
    ASSERT_EQ(fnr_byte_buf_reserve(b.get(), 1), 0);
    EXPECT_EQ(b->capacity, 4u);
    ASSERT_EQ(fnr_byte_buf_reserve(b.get(), 2), 0);
    EXPECT_EQ(b->capacity, 8u);
    EXPECT_EQ(contents(b.get()), "abc");
    // Added to the 3 bytes held, this would wrap round to 2 in 64 bits and look as if it fitted,
    // so the sum has to be checked for overflow.
    EXPECT_EQ(fnr_byte_buf_reserve(b.get(), UINT64_MAX), FNR_ENOMEM);
    EXPECT_EQ(fnr_byte_buf_reserve(b.get(), (1ULL << 63)), FNR_ENOMEM); // beyond 2^63 in total
    EXPECT_EQ(contents(b.get()), "abc");

    // A 0 found in max_size reads as unlimited and is replaced.
    b->max_size = 0;
    // 3 + 100 is 103, rounded up to 128.
    ASSERT_EQ(fnr_byte_buf_reserve(b.get(), 100), 0);
    EXPECT_EQ(b->max_size, FNR_BYTE_BUF_UNLIMITED);
    EXPECT_EQ(b->capacity, 128u);
}

TEST(ByteBuf, CompactMovesUnconsumedBytes)
{
    BufPtr b(fnr_byte_buf_create(64));
    ASSERT_EQ(append_str(b.get(), "0123456789abc"), 0);
    // Ten of 13 bytes are read; the remaining three move to the front of a 4-byte block, and both
    // offsets are rebased.
    b->consumed = 10;
    ASSERT_EQ(fnr_byte_buf_compact(b.get()), 0);
    EXPECT_EQ(b->capacity, 4u);
    EXPECT_EQ(b->len, 3u);
    EXPECT_EQ(b->consumed, 0u);
    EXPECT_EQ(contents(b.get()), "abc");

    b->consumed = 3; // all read: a 1-byte block
    ASSERT_EQ(fnr_byte_buf_compact(b.get()), 0);
    EXPECT_EQ(b->capacity, 1u);
    EXPECT_EQ(b->len, 0u);

    // The buffer is empty now, so `consumed` lies past `len`; compacting refuses that state.
    b->consumed = 1;
    EXPECT_EQ(fnr_byte_buf_compact(b.get()), FNR_EPARAM);
}

// Nine unconsumed bytes under a limit of 10 fit, although the next power of two (16) does not.
TEST(ByteBuf, CompactSucceedsWhenBytesFitUnderTheLimit)
{
    BufPtr b(fnr_byte_buf_create_with_limit(10, 10));
    ASSERT_EQ(append_str(b.get(), "x123456789"), 0);
    b->consumed = 1;
    ASSERT_EQ(fnr_byte_buf_compact(b.get()), 0);
    EXPECT_EQ(b->capacity, 10u);
    EXPECT_EQ(contents(b.get()), "123456789");
    // Compacting gained exactly the one byte that had been read, so one append fits and the next
    // is refused.
    EXPECT_EQ(append_str(b.get(), "0"), 0);
    EXPECT_EQ(append_str(b.get(), "!"), FNR_ENOMEM);
}

TEST(ByteBuf, SetLimit)
{
    BufPtr b(fnr_byte_buf_create(64));
    ASSERT_EQ(append_str(b.get(), "abcdef"), 0);
    // Six bytes are held, so a limit of 5 is refused and neither the limit nor the block changes.
    EXPECT_EQ(fnr_byte_buf_set_limit(b.get(), 5), -1);
    EXPECT_EQ(b->max_size, FNR_BYTE_BUF_UNLIMITED);
    EXPECT_EQ(b->capacity, 64u);

    // A limit equal to the length is allowed, and shrinks the block from 64 to 6 bytes.
    ASSERT_EQ(fnr_byte_buf_set_limit(b.get(), 6), 0);
    EXPECT_EQ(b->capacity, 6u);
    EXPECT_EQ(b->max_size, 6u);
    EXPECT_EQ(contents(b.get()), "abcdef");
    EXPECT_EQ(append_str(b.get(), "g"), FNR_ENOMEM);

    ASSERT_EQ(fnr_byte_buf_set_limit(b.get(), 100), 0); // a larger limit keeps the block
    EXPECT_EQ(b->capacity, 6u);
    ASSERT_EQ(append_str(b.get(), "g"), 0);
    EXPECT_EQ(contents(b.get()), "abcdefg");

    // Limit 0 on an empty buffer: unlimited with a 1-byte block. With bytes held it is refused,
    // so nothing is ever cut away.
    EXPECT_EQ(fnr_byte_buf_set_limit(b.get(), 0), -1);
    fnr_byte_buf_clear(b.get());
    ASSERT_EQ(fnr_byte_buf_set_limit(b.get(), 0), 0);
    EXPECT_EQ(b->capacity, 1u);
    EXPECT_EQ(b->max_size, FNR_BYTE_BUF_UNLIMITED);
}

TEST(ByteBuf, TakeThenAppendAllocatesAFreshBlock)
{
    BufPtr b(fnr_byte_buf_create(32));
    ASSERT_EQ(append_str(b.get(), "data"), 0);
    // Taking the block ignores the read position: the pointer is the start of the block, with the
    // two consumed bytes still in front. It also resets `consumed` and `len`, so a caller that
    // needs them must read them first.
    b->consumed = 2;
    b->fin = 1;
    uint8_t *block = fnr_byte_buf_take(b.get());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "data", 4), 0);
    // The caller owns the taken block and releases it with plain free; the buffer object stays
    // usable.
    std::free(block);
    EXPECT_EQ(b->buf, nullptr);
    EXPECT_EQ(b->capacity, 0u);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->consumed, 0u);
    EXPECT_EQ(b->fin, 0);
    EXPECT_EQ(fnr_byte_buf_take(b.get()), nullptr);

    ASSERT_EQ(append_str(b.get(), "xyz"), 0);
    EXPECT_EQ(b->capacity, 4u);
    EXPECT_EQ(contents(b.get()), "xyz");

    // Clearing drops the bytes but keeps the block for reuse, unlike taking it.
    fnr_byte_buf_clear(b.get());
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->capacity, 4u);
    fnr_byte_buf_free(nullptr);
}

TEST(BufList, AppendFreeNodeAndFreeAll)
{
    // The head lives on the stack and serves as the end marker: walking stops on returning to it.
    fnr_buf_list_t head;
    fnr_buf_list_init(&head);
    EXPECT_TRUE(fnr_buf_list_empty(&head));
    for (const char *s : {"a", "bb", "ccc"}) {
        fnr_byte_buf_t *b = fnr_byte_buf_create(4);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(append_str(b, s), 0);
        // After a successful append the test no longer frees the buffer itself; it leaves that to
        // the list functions.
        ASSERT_EQ(fnr_buf_list_append(&head, b), 0);
    }
    std::string order;
    for (fnr_buf_list_node_t *n = head.next; n != &head; n = n->next) {
        order += contents(n->buf) + ",";
        // For the last node `next` is the head, so this also checks the head's back link.
        EXPECT_EQ(n->next->prev, n);
    }
    EXPECT_EQ(order, "a,bb,ccc,");

    // Freeing a node also unlinks it, so its neighbours must now point at each other.
    fnr_buf_list_node_free(head.next->next); // the middle one
    EXPECT_EQ(contents(head.next->buf), "a");
    EXPECT_EQ(contents(head.next->next->buf), "ccc");
    EXPECT_EQ(head.prev->prev, head.next);

    // Frees the nodes and resets the head to an empty ring, without freeing the head itself.
    fnr_buf_list_free(&head);
    EXPECT_TRUE(fnr_buf_list_empty(&head));
    EXPECT_EQ(head.prev, &head);

    // A new node is a ring of one. Its links are therefore valid, and it can be freed without
    // having been in a list.
    fnr_buf_list_node_t *lone = fnr_buf_list_node_create(fnr_byte_buf_create(1));
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(lone->next, lone);
    EXPECT_EQ(lone->prev, lone);
    fnr_buf_list_node_free(lone);
}

} // namespace
