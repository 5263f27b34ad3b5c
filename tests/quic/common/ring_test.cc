/*
 * Exercises two rings whose capacity is a power of two: one holds fixed-size elements addressed by
 * position from the front, the other holds bytes addressed by absolute offsets that keep growing
 * while a mask picks the storage index. The tests fill a ring, drop some of its front so that
 * later data wraps, and then compare both the logical contents and the raw fields. Byte ranges are
 * checked against the current start and end, so the outcome of a dequeue or an undo depends on the
 * calls made before it. Smart pointers free the rings when a test ends.
 */
#include "quic/common/ring_array.h"
#include "quic/common/ring_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"

namespace {

struct RingArrayFree {
    void operator()(fnr_ring_array_t *r) const { fnr_ring_array_free(r); }
};
using RingArrayPtr = std::unique_ptr<fnr_ring_array_t, RingArrayFree>;

struct RingMemFree {
    void operator()(fnr_ring_mem_t *r) const { fnr_ring_mem_free(r); }
};
using RingMemPtr = std::unique_ptr<fnr_ring_mem_t, RingMemFree>;

// The ring returns the address of the new slot instead of taking a value, so the caller must fill
// it. Copying with memcpy avoids relying on the alignment of the slot.
void push_back(fnr_ring_array_t *r, uint32_t v)
{
    void *slot = fnr_ring_array_push_back(r);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot, &v, sizeof v);
}

// The new slot becomes position 0, which moves the elements already held up by one position.
void push_front(fnr_ring_array_t *r, uint32_t v)
{
    void *slot = fnr_ring_array_push_front(r);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot, &v, sizeof v);
}

// Reads by position from the front and not by storage index, so the result does not depend on
// where the ring wraps.
std::vector<uint32_t> elements(const fnr_ring_array_t *r)
{
    std::vector<uint32_t> out;
    for (uint64_t i = 0; i < fnr_ring_array_size(r); i++) {
        uint32_t v;
        std::memcpy(&v, fnr_ring_array_get(r, i), sizeof v);
        out.push_back(v);
    }
    return out;
}

TEST(RingArray, CreateRoundsToPowerOfTwo)
{
    struct Case {
        uint64_t capacity, want;
    } cases[] = {{0, 1}, {1, 1}, {3, 4}, {4, 4}, {5, 8}};
    for (const auto &c : cases) {
        RingArrayPtr r(fnr_ring_array_create(c.capacity, 4));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->capacity, c.want);
        // A power-of-two capacity lets a mask of capacity - 1 replace the modulo: with capacity 8
        // the mask is 7, and index 9 lands in slot 1.
        EXPECT_EQ(r->mask, c.want - 1);
    }
    // Above 2^63 there is no larger power of two that fits in 64 bits, so rounding up must fail.
    EXPECT_EQ(fnr_ring_array_create((1ULL << 63) + 1, 1), nullptr);
    // 2^62 * 16 is 2^66, which wraps to 0 in 64 bits, so an unchecked product would ask for an
    // empty block.
    EXPECT_EQ(fnr_ring_array_create(1ULL << 62, 16), nullptr); // block does not fit in memory

    // With zero-sized elements the ring gets no capacity, so it counts as full from the start and
    // both pushes are refused.
    RingArrayPtr zero(fnr_ring_array_create(8, 0));
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->capacity, 0u);
    EXPECT_TRUE(fnr_ring_array_full(zero.get()));
    EXPECT_EQ(fnr_ring_array_push_back(zero.get()), nullptr);
    EXPECT_EQ(fnr_ring_array_push_front(zero.get()), nullptr);
    EXPECT_EQ(fnr_ring_array_resize(zero.get(), 4), FNR_EPARAM);
}

TEST(RingArray, WrapAroundThenResizeKeepsOrder)
{
    RingArrayPtr r(fnr_ring_array_create(4, sizeof(uint32_t)));
    for (uint32_t v : {1, 2, 3}) {
        push_back(r.get(), v);
    }
    // Two pops move start to slot 2, where 3 sits. The next pushes put 4 in slot 3 and then wrap.
    ASSERT_EQ(fnr_ring_array_pop_front(r.get()), 0);
    ASSERT_EQ(fnr_ring_array_pop_front(r.get()), 0);
    for (uint32_t v : {4, 5, 6}) {
        push_back(r.get(), v);
    }
    EXPECT_TRUE(fnr_ring_array_full(r.get()));
    EXPECT_EQ(fnr_ring_array_push_back(r.get()), nullptr);
    EXPECT_EQ(fnr_ring_array_push_front(r.get()), nullptr);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{3, 4, 5, 6}));
    EXPECT_EQ(r->start, 2u); // 5 and 6 wrapped into slots 0 and 1
    uint32_t last;
    std::memcpy(&last, fnr_ring_array_get(r.get(), 3), sizeof last);
    EXPECT_EQ(last, 6u);
    EXPECT_EQ(fnr_ring_array_get(r.get(), 4), nullptr);

    // Three slots cannot hold the four elements, so the request is refused instead of dropping
    // any.
    EXPECT_EQ(fnr_ring_array_resize(r.get(), 3), FNR_EPARAM);
    ASSERT_EQ(fnr_ring_array_resize(r.get(), 4), 0); // already that large
    EXPECT_EQ(r->capacity, 4u);
    EXPECT_EQ(fnr_ring_array_resize(r.get(), (1ULL << 63) + 1), FNR_ENOMEM);
    // 5 rounds up to 8, and the wrapped elements are laid out again from slot 0, which is why
    // start returns to 0. Copying the old block as it stood would leave 5 and 6 ahead of 3 and 4.
    ASSERT_EQ(fnr_ring_array_resize(r.get(), 5), 0);
    EXPECT_EQ(r->capacity, 8u);
    EXPECT_EQ(r->mask, 7u);
    EXPECT_EQ(r->start, 0u);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{3, 4, 5, 6}));
    push_back(r.get(), 7);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{3, 4, 5, 6, 7}));
}

// A full ring whose front sits in the last slot (push_front wraps start backwards).
TEST(RingArray, PushFrontWrapsAndFullRingResizes)
{
    RingArrayPtr r(fnr_ring_array_create(4, sizeof(uint32_t)));
    push_back(r.get(), 2);
    push_back(r.get(), 3);
    push_back(r.get(), 4);
    // Start is 0, so stepping back gives (0 - 1) & 3 = 3, the one free slot.
    push_front(r.get(), 1);
    EXPECT_EQ(r->start, 3u);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    uint32_t front;
    std::memcpy(&front, fnr_ring_array_front(r.get()), sizeof front);
    EXPECT_EQ(front, 1u);
    // The front element sits alone in slot 3 and the rest in slots 0 to 2, so growing has to join
    // two pieces in the right order.
    ASSERT_EQ(fnr_ring_array_resize(r.get(), 16), 0);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{1, 2, 3, 4}));
    push_front(r.get(), 0);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(RingArray, PopEraseAndClear)
{
    RingArrayPtr r(fnr_ring_array_create(4, sizeof(uint32_t)));
    EXPECT_EQ(fnr_ring_array_pop_front(r.get()), -1);
    EXPECT_EQ(fnr_ring_array_pop_back(r.get()), -1);
    EXPECT_EQ(fnr_ring_array_front(r.get()), nullptr);
    for (uint32_t v : {1, 2, 3, 4}) {
        push_back(r.get(), v);
    }
    ASSERT_EQ(fnr_ring_array_pop_back(r.get()), 0);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{1, 2, 3}));
    // Three elements occupy positions 0 to 2, so position 3 is already one past the last and is
    // refused.
    EXPECT_EQ(fnr_ring_array_erase_from(r.get(), 3), -1);
    // Drops position 1 and everything behind it, leaving one element.
    ASSERT_EQ(fnr_ring_array_erase_from(r.get(), 1), 0);
    EXPECT_EQ(elements(r.get()), (std::vector<uint32_t>{1}));
    fnr_ring_array_clear(r.get());
    EXPECT_EQ(fnr_ring_array_size(r.get()), 0u);
    EXPECT_EQ(r->start, 0u);
    // The loop covers the whole block, 4 * 4 = 16 bytes, because clear must also wipe slots whose
    // elements were popped or erased earlier.
    for (uint64_t i = 0; i < r->capacity * r->elem_size; i++) {
        EXPECT_EQ(r->buf[i], 0);
    }
}

const uint8_t *bytes(const char *s)
{
    return reinterpret_cast<const uint8_t *>(s);
}

// Copies out len bytes from an absolute offset. A refused copy is recorded as a failure, but the
// test goes on with whatever the string then holds.
std::string held(const fnr_ring_mem_t *r, uint64_t offset, uint64_t len)
{
    std::string out(len, '\0');
    EXPECT_EQ(fnr_ring_mem_copy(r, offset, len, reinterpret_cast<uint8_t *>(out.data()), out.size()), 0);
    return out;
}

TEST(RingMem, WrapCopyCompareAndLimit)
{
    RingMemPtr r(fnr_ring_mem_create(8));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, 8u);
    // Starts at a value other than the expected 0, so the check below proves that enqueue wrote
    // the offset.
    uint64_t off = 99;
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("abcdef"), 6, &off), 0);
    EXPECT_EQ(off, 0u);
    ASSERT_EQ(fnr_ring_mem_dequeue(r.get(), 0, 4), 0);
    // These bytes take offsets 6 to 10. With mask 7, G and H go to indexes 6 and 7, and I, J and K
    // to 8 & 7 = 0, then 1 and 2.
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("GHIJK"), 5, &off), 0);
    EXPECT_EQ(off, 6u);
    EXPECT_EQ(fnr_ring_mem_used_size(r.get()), 7u);
    EXPECT_EQ(r->start, 4u);
    EXPECT_EQ(r->end, 11u);
    EXPECT_EQ(std::memcmp(r->buf, "IJK", 3), 0); // the last three wrapped to the block's start

    EXPECT_EQ(held(r.get(), 4, 7), "efGHIJK");
    EXPECT_EQ(held(r.get(), 6, 5), "GHIJK");
    EXPECT_EQ(fnr_ring_mem_cmp(r.get(), 6, bytes("GHIJK"), 5), 0);
    EXPECT_EQ(fnr_ring_mem_cmp(r.get(), 5, bytes("fGHIJK"), 6), 0);
    EXPECT_EQ(fnr_ring_mem_cmp(r.get(), 6, bytes("GHIJX"), 5), 1); // differs after the wrap
    EXPECT_EQ(fnr_ring_mem_cmp(r.get(), 6, bytes("XHIJK"), 5), 1); // differs before it

    uint64_t unused;
    // Seven of eight bytes are used, so two more do not fit. The enqueue takes all or nothing,
    // which is why end stays at 11.
    EXPECT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("zz"), 2, &unused), FNR_ELIMIT);
    EXPECT_EQ(r->end, 11u);
    // Offset 11 maps to index 3, the last free one, and fills the ring exactly.
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("L"), 1, &off), 0);
    EXPECT_EQ(off, 11u);
    EXPECT_EQ(held(r.get(), 4, 8), "efGHIJKL");
}

TEST(RingMem, RangeChecks)
{
    RingMemPtr r(fnr_ring_mem_create(8));
    uint64_t off;
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("abcdef"), 6, &off), 0);
    ASSERT_EQ(fnr_ring_mem_dequeue(r.get(), 0, 2), 0);
    uint8_t dst[8];
    // The range 2 to 5 is held in full, so the 3-byte destination is what gets this copy refused.
    EXPECT_EQ(fnr_ring_mem_copy(r.get(), 2, 4, dst, 3), FNR_ENOBUF);
    EXPECT_EQ(fnr_ring_mem_copy(r.get(), 1, 2, dst, sizeof dst), FNR_EPARAM); // before start
    EXPECT_EQ(fnr_ring_mem_copy(r.get(), 4, 3, dst, sizeof dst), FNR_EPARAM); // past end
    // Offset plus length wraps round to 1, which is below end, so a check on the sum alone would
    // let this range through.
    EXPECT_EQ(fnr_ring_mem_copy(r.get(), UINT64_MAX, 2, dst, sizeof dst), FNR_EPARAM);
    // A comparison of zero bytes is an error and does not count as equal.
    EXPECT_EQ(fnr_ring_mem_cmp(r.get(), 2, bytes("c"), 0), FNR_EPARAM);
    EXPECT_EQ(fnr_ring_mem_cmp(r.get(), 5, bytes("fg"), 2), FNR_EPARAM);
    EXPECT_EQ(fnr_ring_mem_dequeue(r.get(), 3, 1), FNR_EPARAM); // not the front
    EXPECT_EQ(fnr_ring_mem_dequeue(r.get(), 2, 5), FNR_EPARAM); // more than held
    // The refused dequeues must not have moved start.
    EXPECT_EQ(r->start, 2u);
}

// One undo call serves both ends. A range that finishes at start takes back a dequeue, and a range
// that finishes at end takes back an enqueue.
TEST(RingMem, UndoEitherEnd)
{
    RingMemPtr r(fnr_ring_mem_create(8));
    uint64_t off;
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("abcdef"), 6, &off), 0);
    ASSERT_EQ(fnr_ring_mem_dequeue(r.get(), 0, 4), 0);
    // 1 + 4 = 5 and, below, 0 + 3 = 3 both miss start, which is 4. Only 0 + 4 matches.
    EXPECT_EQ(fnr_ring_mem_undo(r.get(), 1, 4), FNR_EPARAM); // wrong offset
    EXPECT_EQ(fnr_ring_mem_undo(r.get(), 0, 3), FNR_EPARAM); // wrong length
    ASSERT_EQ(fnr_ring_mem_undo(r.get(), 0, 4), 0);
    EXPECT_EQ(r->start, 0u);
    EXPECT_EQ(fnr_ring_mem_used_size(r.get()), 6u);
    EXPECT_EQ(held(r.get(), 0, 6), "abcdef");

    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("gh"), 2, &off), 0);
    // End is 8 here. 7 + 2 = 9 misses it, while 6 + 2 = 8 is the enqueue just made.
    EXPECT_EQ(fnr_ring_mem_undo(r.get(), 7, 2), FNR_EPARAM);
    ASSERT_EQ(fnr_ring_mem_undo(r.get(), 6, 2), 0);
    EXPECT_EQ(r->end, 6u);
    EXPECT_EQ(fnr_ring_mem_used_size(r.get()), 6u);

    // Once an enqueue has reused the indexes of dropped bytes, their dequeue cannot be undone.
    ASSERT_EQ(fnr_ring_mem_dequeue(r.get(), 0, 4), 0);
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("ghijkl"), 6, &off), 0); // offsets 6..11 reuse 0..3
    // End is now 12, so moving start back to 0 would claim 12 bytes in a ring of 8.
    EXPECT_EQ(fnr_ring_mem_undo(r.get(), 0, 4), FNR_EPARAM);
    EXPECT_EQ(r->start, 4u);
}

TEST(RingMem, ResizeKeepsAbsoluteOffsets)
{
    RingMemPtr empty(fnr_ring_mem_create(0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->capacity, 0u);
    // The mask is capacity - 1, which wraps to the largest value when the capacity is 0. Enqueue
    // must therefore refuse on size before it uses the mask.
    EXPECT_EQ(empty->mask, UINT64_MAX);
    uint64_t off;
    EXPECT_EQ(fnr_ring_mem_enqueue(empty.get(), bytes("a"), 1, &off), FNR_ELIMIT);
    ASSERT_EQ(fnr_ring_mem_resize(empty.get(), 3), 0);
    EXPECT_EQ(empty->capacity, 4u);
    EXPECT_EQ(fnr_ring_mem_create((1ULL << 63) + 1), nullptr);

    RingMemPtr r(fnr_ring_mem_create(8));
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("abcdef"), 6, &off), 0);
    ASSERT_EQ(fnr_ring_mem_dequeue(r.get(), 0, 4), 0);
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("GHIJK"), 5, &off), 0); // wraps: offsets 4..10
    EXPECT_EQ(fnr_ring_mem_resize(r.get(), 8), 0);                          // already that large
    EXPECT_EQ(r->capacity, 8u);
    ASSERT_EQ(fnr_ring_mem_resize(r.get(), 9), 0);
    EXPECT_EQ(r->capacity, 16u);
    EXPECT_EQ(r->mask, 15u);
    EXPECT_EQ(r->start, 4u);
    EXPECT_EQ(r->end, 11u);
    EXPECT_EQ(held(r.get(), 4, 7), "efGHIJK");
    EXPECT_EQ(std::memcmp(r->buf + 4, "efGHIJK", 7), 0); // each byte at its offset under the new mask

    // Into a larger block the held bytes may wrap differently: offsets 13..19 under mask 15.
    RingMemPtr w(fnr_ring_mem_create(16));
    std::string fill(13, '.');
    ASSERT_EQ(fnr_ring_mem_enqueue(w.get(), bytes(fill.c_str()), 13, &off), 0);
    ASSERT_EQ(fnr_ring_mem_dequeue(w.get(), 0, 13), 0);
    // Under mask 15 the first three bytes sit at indexes 13 to 15 and the other four at 0 to 3.
    // Under mask 31 all seven lie in one run from index 13.
    ASSERT_EQ(fnr_ring_mem_enqueue(w.get(), bytes("0123456"), 7, &off), 0);
    ASSERT_EQ(fnr_ring_mem_resize(w.get(), 32), 0);
    EXPECT_EQ(held(w.get(), 13, 7), "0123456");
    // Offset 16 is the first byte that was wrapped before the resize, so this shows that it moved.
    EXPECT_EQ(fnr_ring_mem_cmp(w.get(), 16, bytes("3456"), 4), 0);
    ASSERT_EQ(fnr_ring_mem_enqueue(w.get(), bytes("789"), 3, &off), 0);
    EXPECT_EQ(held(w.get(), 13, 10), "0123456789");
}

TEST(RingMem, ResizeRefusals)
{
    RingMemPtr r(fnr_ring_mem_create(4));
    uint64_t off;
    ASSERT_EQ(fnr_ring_mem_enqueue(r.get(), bytes("abcd"), 4, &off), 0);
    // Too large a size is a parameter error here, whereas the element ring answers FNR_ENOMEM.
    EXPECT_EQ(fnr_ring_mem_resize(r.get(), (1ULL << 63) + 1), FNR_EPARAM);
    // Asking for less than is held succeeds and changes nothing, unlike the element ring, which
    // refuses it.
    EXPECT_EQ(fnr_ring_mem_resize(r.get(), 2), 0); // already larger than that
    EXPECT_EQ(r->capacity, 4u);
}

} // namespace
