/*
 * Tests the binary heap that orders elements by a 64-bit key and tells each element's owner where
 * it sits. The queue calls record_index when an element is placed or moved, which stores the
 * position in the Owner; tests later use that position to remove or re-key the element. After
 * changes, invariants_hold asks the queue's own checker to compare heap order and recorded
 * positions. Fixed cases cover refusals, growth, removal and a failing allocator, and a random
 * test compares the queue with a multimap model.
 */
#include "quic/common/pq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"

namespace {

// Stand-in for a connection: it records where its queue element sits.
struct Owner {
    // Starts at a value that is no valid position, so an index that was never recorded stands out.
    uint64_t pq_index = UINT64_MAX;
    bool queued = false;
    uint64_t key = 0;
};

// The engine queues' element: the key, then the connection.
struct Elem {
    // The queue is told the element's size but not where the key lies, so the key has to stay the
    // first field.
    uint64_t key;
    Owner *conn;
};
// CreateRefusals passes 16 as a literal element size and relies on this.
static_assert(sizeof(Elem) == 16);

// True when a belongs below b. That makes the smallest key the top: with 9 and 8 queued, 8 comes
// out first.
bool key_greater(uint64_t a, uint64_t b)
{
    return b < a;
}

// Without this callback an owner would keep the position from before a move, and a later remove or
// update would hit another element.
int record_index(fnr_pq_t *pq, void *element)
{
    auto *e = static_cast<Elem *>(element);
    if (e->conn != nullptr) {
        e->conn->pq_index = fnr_pq_element_index(pq, element);
    }
    return 0;
}

#ifndef NDEBUG
// Returning false tells the checker that this element has no recorded position to compare.
bool recorded_index(const fnr_pq_t *, const void *element, uint64_t *index)
{
    auto *e = static_cast<const Elem *>(element);
    if (e->conn == nullptr) {
        return false;
    }
    *index = e->conn->pq_index;
    return true;
}

testing::AssertionResult invariants_hold(const fnr_pq_t *pq)
{
    uint64_t bad = 0;
    if (fnr_pq_check_invariants(pq, recorded_index, &bad) == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "queue invariant broken at position " << bad;
}
#else
// With NDEBUG the checker is not called and this reports success, so such builds rely on the
// tests' direct assertions.
testing::AssertionResult invariants_hold(const fnr_pq_t *)
{
    return testing::AssertionSuccess();
}
#endif

struct PqFree {
    void operator()(fnr_pq_t *pq) const { fnr_pq_destroy(pq); }
};
using PqPtr = std::unique_ptr<fnr_pq_t, PqFree>;

PqPtr make_queue(uint64_t capacity, const fnr_allocator_t *allocator = nullptr)
{
    return PqPtr(fnr_pq_create(capacity, sizeof(Elem), key_greater, record_index, allocator));
}

// The element is a local, so the queue has to copy it during the push. The owner's flag and key
// change only on success; its pq_index is written by record_index, not here.
int push(fnr_pq_t *pq, Owner *o, uint64_t key, fnr_log_t *log = nullptr)
{
    Elem e{key, o};
    int rc = fnr_pq_push(pq, &e, log);
    if (rc == 0 && o != nullptr) {
        o->queued = true;
        o->key = key;
    }
    return rc;
}

// The pointer leads into the queue's own storage, so read what you need from it before popping.
const Elem *top(const fnr_pq_t *pq)
{
    return static_cast<const Elem *>(fnr_pq_top(pq));
}

TEST(Pq, CreateRefusals)
{
    EXPECT_EQ(fnr_pq_create(0, 16, key_greater, record_index, nullptr), nullptr);
    // Four bytes cannot hold the 64-bit key.
    EXPECT_EQ(fnr_pq_create(4, 4, key_greater, record_index, nullptr), nullptr);
    EXPECT_EQ(fnr_pq_create(4, 16, nullptr, record_index, nullptr), nullptr);
    // The capacity times 16 does not fit in 64 bits, so the array size would wrap to a wrong
    // value.
    EXPECT_EQ(fnr_pq_create(UINT64_MAX / 8, 16, key_greater, record_index, nullptr), nullptr);
    PqPtr pq = make_queue(1);
    ASSERT_NE(pq, nullptr);
    EXPECT_EQ(fnr_pq_top(pq.get()), nullptr);
    fnr_pq_pop(pq.get()); // empty: nothing
    EXPECT_EQ(fnr_pq_remove(pq.get(), 0), FNR_EPARAM);
    EXPECT_EQ(fnr_pq_update_key(pq.get(), 0, 1), FNR_EPARAM);
    EXPECT_EQ(fnr_pq_element(pq.get(), 0), nullptr);
    fnr_pq_destroy(nullptr);
}

// 1000 random keys pushed onto a queue of capacity 128: it doubles on the way, every owner's
// index stays right, and pops come out in non-decreasing order.
TEST(Pq, DoublesAndPopsInOrder)
{
    PqPtr pq = make_queue(128);
    std::vector<Owner> owners(1000);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < owners.size(); i++) {
        ASSERT_EQ(push(pq.get(), &owners[i], rng() % 5000), 0);
        // Push number 128 fills the queue without growing it; number 129 doubles it. Further
        // doublings at 257 and 513 give the final 1024.
        if (i == 127) {
            EXPECT_EQ(pq->capacity, 128u);
        }
        if (i == 128) {
            EXPECT_EQ(pq->capacity, 256u);
        }
    }
    EXPECT_EQ(pq->capacity, 1024u);
    ASSERT_TRUE(invariants_hold(pq.get()));
    uint64_t last = 0;
    for (size_t i = 0; i < owners.size(); i++) {
        const Elem *t = top(pq.get());
        ASSERT_NE(t, nullptr);
        EXPECT_GE(t->key, last);
        last = t->key;
        fnr_pq_pop(pq.get());
        ASSERT_TRUE(invariants_hold(pq.get()));
    }
    EXPECT_EQ(fnr_pq_top(pq.get()), nullptr);
}

TEST(Pq, RemoveFromMiddleKeepsOtherIndexes)
{
    PqPtr pq = make_queue(4);
    std::vector<Owner> owners(9);
    const uint64_t keys[] = {50, 10, 40, 20, 90, 30, 70, 60, 80};
    for (size_t i = 0; i < owners.size(); i++) {
        ASSERT_EQ(push(pq.get(), &owners[i], keys[i]), 0);
    }
    // Remove 40 (somewhere inside), then the element in the last slot, then the top.
    ASSERT_EQ(fnr_pq_remove(pq.get(), owners[2].pq_index), 0);
    ASSERT_TRUE(invariants_hold(pq.get()));
    // Removing the last slot is a case of its own, because no other element has to fill the gap.
    auto *last = static_cast<Elem *>(fnr_pq_element(pq.get(), pq->count - 1));
    ASSERT_EQ(fnr_pq_remove(pq.get(), last->conn->pq_index), 0);
    ASSERT_TRUE(invariants_hold(pq.get()));
    ASSERT_EQ(fnr_pq_remove(pq.get(), 0), 0);
    ASSERT_TRUE(invariants_hold(pq.get()));
    for (size_t i = 0; i < pq->count; i++) {
        auto *e = static_cast<Elem *>(fnr_pq_element(pq.get(), i));
        EXPECT_EQ(e->conn->pq_index, i);
        EXPECT_EQ(e->key, e->conn->key);
    }
    EXPECT_EQ(pq->count, 6u);
    // Six elements are left at positions 0 to 5, so 6 is the first position out of range.
    EXPECT_EQ(fnr_pq_remove(pq.get(), 6), FNR_EPARAM);
}

// Removing from the middle where the last element is smaller than the removed one's parent: the
// moved element must rise, not only sink.
TEST(Pq, RemoveMovesLastElementUp)
{
    PqPtr pq = make_queue(8);
    std::vector<Owner> owners(7);
    // heap:        1
    //          10      2
    //        11  12   3  4
    const uint64_t keys[] = {1, 10, 2, 11, 12, 3, 4};
    // The keys are pushed in an order that already forms a heap, so nothing moves and owner i sits
    // at position i. The children of position i are at 2i+1 and 2i+2.
    for (size_t i = 0; i < owners.size(); i++) {
        ASSERT_EQ(push(pq.get(), &owners[i], keys[i]), 0);
    }
    ASSERT_EQ(owners[3].pq_index, 3u);
    ASSERT_EQ(fnr_pq_remove(pq.get(), 3), 0); // 4 moves to where 11 was, below 10: it must rise
    ASSERT_TRUE(invariants_hold(pq.get()));
    // 4 lands at position 3, is smaller than its parent 10 at position 1 and changes places with
    // it; the top, 1, is smaller still, so it stops there.
    EXPECT_EQ(owners[6].pq_index, 1u);
}

TEST(Pq, EqualKeysAllComeOutAndElementsWithoutOwner)
{
    PqPtr pq = make_queue(2);
    Owner a, b;
    ASSERT_EQ(push(pq.get(), &a, 5), 0);
    ASSERT_EQ(push(pq.get(), nullptr, 5), 0); // no connection: the index callback skips it
    ASSERT_EQ(push(pq.get(), &b, 5), 0);
    ASSERT_TRUE(invariants_hold(pq.get()));
    std::vector<Owner *> out;
    while (fnr_pq_top(pq.get()) != nullptr) {
        out.push_back(top(pq.get())->conn);
        fnr_pq_pop(pq.get());
    }
    // The order among equal keys is not fixed, so only the presence of each element is counted.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::count(out.begin(), out.end(), &a), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), &b), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), nullptr), 1);
}

// Allocator for the tests that counts live blocks and can be told to fail. The object itself is
// passed as the opaque pointer, so it must outlive any queue that uses it.
struct CountingAllocator {
    int live = 0;
    int fail_after = -1; // allocations left before failing; -1 never

    static void *alloc(void *opaque, size_t size)
    {
        auto *self = static_cast<CountingAllocator *>(opaque);
        if (self->fail_after == 0) {
            return nullptr;
        }
        if (self->fail_after > 0) {
            self->fail_after--;
        }
        self->live++;
        return std::malloc(size);
    }
    static void release(void *opaque, void *ptr)
    {
        // Releasing null is allowed but must not lower the count, as no allocation was counted for
        // it.
        if (ptr != nullptr) {
            static_cast<CountingAllocator *>(opaque)->live--;
        }
        std::free(ptr);
    }
};

// Collects log lines; the log's user_data has to point to an instance, because write is static.
struct Captured {
    std::vector<std::string> lines;
    static void write(uint32_t, const void *buf, size_t size, void *user_data)
    {
        static_cast<Captured *>(user_data)->lines.emplace_back(static_cast<const char *>(buf), size);
    }
};

TEST(Pq, FailedGrowthLogsAndLeavesQueueUnchanged)
{
    CountingAllocator counting;
    const fnr_allocator_t alloc{CountingAllocator::alloc, CountingAllocator::release, &counting};
    Captured captured;
    const fnr_log_callbacks_t cbs{Captured::write, nullptr, nullptr};
    fnr_log_t log{};
    log.log_level = FNR_LOG_DEBUG;
    log.log_cbs = &cbs;
    log.user_data = &captured;
    {
        // The inner scope destroys the queue before the final count of live blocks is taken.
        PqPtr pq = make_queue(2, &alloc);
        ASSERT_NE(pq, nullptr);
        // Creating a queue makes two allocations, and both are still held here.
        EXPECT_EQ(counting.live, 2);
        Owner o[3];
        ASSERT_EQ(push(pq.get(), &o[0], 9), 0);
        ASSERT_EQ(push(pq.get(), &o[1], 8), 0);
        // The queue is full at 2, so the next push has to allocate, and that allocation fails.
        counting.fail_after = 0;
        EXPECT_EQ(push(pq.get(), &o[2], 1, &log), FNR_ENOMEM);
        EXPECT_EQ(pq->count, 2u);
        EXPECT_EQ(pq->capacity, 2u);
        // Key 1 would be the new top, so 8 still being there shows that the refused element was
        // not stored.
        EXPECT_EQ(top(pq.get())->key, 8u);
        ASSERT_TRUE(invariants_hold(pq.get()));
        ASSERT_EQ(captured.lines.size(), 1u);
        EXPECT_NE(captured.lines[0].find("|fnr_pq_push error|count:2|capacity:2|"), std::string::npos)
            << captured.lines[0];
        counting.fail_after = -1;
        ASSERT_EQ(push(pq.get(), &o[2], 1, &log), 0);
        EXPECT_EQ(pq->capacity, 4u);
        EXPECT_EQ(top(pq.get())->conn, &o[2]);
    }
    EXPECT_EQ(counting.live, 0); // destroy freed through the allocator
}

// Base 0 lets the variable hold a decimal number or a hexadecimal one with 0x. Without the
// variable the clock gives a different seed on each run.
uint64_t test_seed()
{
    if (const char *env = std::getenv("HALYX_TEST_SEED")) {
        return std::strtoull(env, nullptr, 0);
    }
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Random interleavings of push, re-key, remove and pop, checked against a model after every step.
// A failure prints the seed; HALYX_TEST_SEED=<seed> replays it.
TEST(Pq, RandomOperationsKeepHeapAndIndexes)
{
    const uint64_t seeds[] = {1, 2, 3, test_seed()};
    for (uint64_t seed : seeds) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay with HALYX_TEST_SEED=" << seed << ")");
        std::mt19937_64 rng(seed);
        // A starting capacity of 1 to 4 makes the queue grow several times during the run.
        PqPtr pq = make_queue(1 + rng() % 4);
        std::vector<Owner> owners(300);
        std::multimap<uint64_t, Owner *> model;
        // The model must not be empty, as the size is used as a divisor; the choice of operation
        // below sees to that.
        auto pick_queued = [&]() -> Owner * {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            return it->second;
        };
        // Looks the owner up under o->key, so it has to run before that key is changed. Several
        // owners can share a key, hence the comparison by pointer. The loop must stop after the
        // erase, which invalidates the iterator.
        auto forget = [&](Owner *o) {
            auto range = model.equal_range(o->key);
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == o) {
                    model.erase(it);
                    break;
                }
            }
            o->queued = false;
        };
        // Small key range, so that equal keys are common.
        const uint64_t key_range = 1 + rng() % 64;
        for (int step = 0; step < 4000; step++) {
            const unsigned op = static_cast<unsigned>(rng() % 10);
            // Of ten values, 0 to 3 push, 4 and 5 re-key, 6 and 7 remove, and 8 and 9 pop. An
            // empty model forces a push.
            if (op < 4 || model.empty()) {
                Owner *o = &owners[rng() % owners.size()];
                if (o->queued) {
                    continue;
                }
                ASSERT_EQ(push(pq.get(), o, rng() % key_range), 0) << "step " << step;
                model.emplace(o->key, o);
            } else if (op < 6) {
                Owner *o = pick_queued();
                const uint64_t key = rng() % key_range;
                ASSERT_EQ(fnr_pq_update_key(pq.get(), o->pq_index, key), 0) << "step " << step;
                // forget also clears queued, so the flag is set again below; the owner never left
                // the queue.
                forget(o);
                o->key = key;
                o->queued = true;
                model.emplace(key, o);
            } else if (op < 8) {
                Owner *o = pick_queued();
                ASSERT_EQ(fnr_pq_remove(pq.get(), o->pq_index), 0) << "step " << step;
                forget(o);
            } else {
                const Elem *t = top(pq.get());
                ASSERT_NE(t, nullptr) << "step " << step;
                // Only the key is compared, since with equal keys the queue may have another owner
                // on top than the model.
                ASSERT_EQ(t->key, model.begin()->first) << "step " << step;
                // Taken before the pop, after which t may no longer point at this element. The
                // model then drops the owner the queue actually chose.
                Owner *o = t->conn;
                fnr_pq_pop(pq.get());
                forget(o);
            }
            ASSERT_TRUE(invariants_hold(pq.get())) << "step " << step;
            ASSERT_EQ(fnr_pq_size(pq.get()), model.size()) << "step " << step;
            // Follows the recorded position of every queued owner back to its element, so a move
            // that was not reported is found at the step that caused it.
            for (const auto &[key, o] : model) {
                auto *e = static_cast<const Elem *>(fnr_pq_element(pq.get(), o->pq_index));
                ASSERT_NE(e, nullptr) << "step " << step;
                ASSERT_EQ(e->conn, o) << "step " << step;
                ASSERT_EQ(e->key, key) << "step " << step;
            }
        }
    }
}

} // namespace
