#include "quic/common/str_hash_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"

namespace {

// SipHash-2-4 reference outputs: key 00..0f, message 00..len-1.
TEST(SipHash, ReferenceVectors)
{
    // SipHash takes its input in 8-byte words, so the lengths sit on both sides of word ends: 7
    // and 8, 15 and 16, plus the empty message.
    struct Case {
        size_t len;
        uint64_t want;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
    };
    uint8_t key[16];
    uint8_t msg[64];
    for (int i = 0; i < 16; i++) {
        key[i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 64; i++) {
        msg[i] = static_cast<uint8_t>(i);
    }
    fnr_siphash_ctx_t ctx;
    // One context serves all the cases, so hashing must leave it unchanged.
    fnr_siphash_init(&ctx, key);
    EXPECT_EQ(ctx.hash_size, 8u);
    EXPECT_EQ(ctx.crounds, 2u);
    EXPECT_EQ(ctx.drounds, 4u);
    for (const auto &c : cases) {
        EXPECT_EQ(fnr_siphash(&ctx, msg, c.len), c.want) << "length " << c.len;
    }
}

// Keeps log lines in memory. The log's user_data must point to an object of this type, because
// write casts it back.
struct Captured {
    std::vector<std::string> lines;
    static void write(uint32_t, const void *buf, size_t size, void *user_data)
    {
        static_cast<Captured *>(user_data)->lines.emplace_back(static_cast<const char *>(buf), size);
    }
    // Counts lines that contain the text, so a line holding it twice still adds 1.
    size_t count(const std::string &needle) const
    {
        size_t n = 0;
        for (const auto &l : lines) {
            n += l.find(needle) != std::string::npos;
        }
        return n;
    }
};

struct TableFree {
    void operator()(fnr_str_hash_table_t *t) const { fnr_str_hash_table_destroy(t); }
};
using TablePtr = std::unique_ptr<fnr_str_hash_table_t, TableFree>;

// A fixed key puts the same strings in the same buckets on every run.
const uint8_t kKey[16] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Members are destroyed in reverse order, so the table goes first, while the log and the captured
// lines it was created with still exist. Keep table declared last.
class StrHash : public testing::Test {
protected:
    Captured captured;
    fnr_log_callbacks_t cbs{Captured::write, nullptr, nullptr};
    fnr_log_t log{};
    TablePtr table;

    void SetUp() override
    {
        log.log_level = FNR_LOG_DEBUG;
        log.log_cbs = &cbs;
        log.user_data = &captured;
        // A conflict limit of 0 selects the default limit.
        table.reset(fnr_str_hash_table_create(64, kKey, sizeof kKey, 0, &log, nullptr));
        ASSERT_NE(table, nullptr);
    }

    int add(const std::string &k, void *v)
    {
        return fnr_str_hash_add(table.get(), reinterpret_cast<const uint8_t *>(k.data()), k.size(), v);
    }
    void *find(const std::string &k)
    {
        return fnr_str_hash_find(table.get(), reinterpret_cast<const uint8_t *>(k.data()), k.size());
    }
    // Takes the value as well as the key, because one key may hold several elements.
    int del(const std::string &k, void *v)
    {
        return fnr_str_hash_delete(table.get(), reinterpret_cast<const uint8_t *>(k.data()), k.size(), v, &log);
    }
    // Repeats the table's own choice of bucket, the keyed hash modulo the bucket count. If the two
    // drifted apart, the counter checks would look at the wrong bucket.
    uint64_t bucket_of(const std::string &k)
    {
        return fnr_siphash(&table->siphash_ctx, reinterpret_cast<const uint8_t *>(k.data()), k.size()) % table->count;
    }
};

TEST(StrHashCreate, Refusals)
{
    fnr_log_t log{};
    // Each of these four calls breaks one requirement: at least one bucket, a 16-byte key, a key
    // that is not null, and a log.
    EXPECT_EQ(fnr_str_hash_table_create(0, kKey, 16, 0, &log, nullptr), nullptr);
    EXPECT_EQ(fnr_str_hash_table_create(8, kKey, 15, 0, &log, nullptr), nullptr);
    EXPECT_EQ(fnr_str_hash_table_create(8, nullptr, 16, 0, &log, nullptr), nullptr);
    EXPECT_EQ(fnr_str_hash_table_create(8, kKey, 16, 0, nullptr, nullptr), nullptr);
    TablePtr t(fnr_str_hash_table_create(1000, kKey, 16, 7, &log, nullptr)); // any count, not rounded
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 1000u);
    EXPECT_EQ(t->conflict_thres, 7u);
    EXPECT_EQ(t->last_log_time, 0u);
    for (uint64_t i = 0; i < t->count; i++) {
        ASSERT_EQ(t->list[i], nullptr);
        ASSERT_EQ(t->conflict_count[i], 0);
    }
    // Destroying null must do nothing.
    fnr_str_hash_table_destroy(nullptr);
}

TEST_F(StrHash, KeysDifferingInAnyByteOrLengthStayApart)
{
    int a, b, c, d;
    ASSERT_EQ(add("\x01\x02\x03\x04", &a), 0);
    ASSERT_EQ(add("\x01\x02\x03\x05", &b), 0);
    ASSERT_EQ(add("\x01\x02\x03", &c), 0);
    // An empty key is a key like any other and can be stored and found.
    ASSERT_EQ(add("", &d), 0);
    EXPECT_EQ(find("\x01\x02\x03\x04"), &a);
    EXPECT_EQ(find("\x01\x02\x03\x05"), &b);
    EXPECT_EQ(find("\x01\x02\x03"), &c);
    EXPECT_EQ(find(""), &d);
    // The explicit length keeps the trailing zero byte, which a plain literal would lose. The
    // stored 4-byte key must not match this 5-byte one.
    EXPECT_EQ(find(std::string("\x01\x02\x03\x04\x00", 5)), nullptr);
    EXPECT_EQ(table->conflict_thres, uint32_t{FNR_STR_HASH_DEFAULT_CONFLICT_THRES});
}

TEST_F(StrHash, RemovingAKeyTwiceGivesNotFound)
{
    int conn;
    ASSERT_EQ(add("cid-1", &conn), 0);
    const uint64_t bucket = bucket_of("cid-1");
    EXPECT_EQ(table->conflict_count[bucket], 1);
    EXPECT_EQ(del("cid-1", &conn), 0);
    EXPECT_EQ(table->conflict_count[bucket], 0);
    EXPECT_EQ(find("cid-1"), nullptr);
    EXPECT_EQ(captured.count("|fnr_str_hash_delete error|"), 0u);
    // The second delete finds nothing, logs one line and leaves the bucket counter at 0 instead of
    // taking it below.
    EXPECT_EQ(del("cid-1", &conn), FNR_ENOCONN);
    EXPECT_EQ(captured.count("|fnr_str_hash_delete error|"), 1u);
    EXPECT_EQ(table->conflict_count[bucket], 0);
}

// Two connections under one peer-chosen key: removing one, in either order, removes that
// connection's element and never the other's, so nothing is left pointing at a freed connection.
TEST_F(StrHash, DuplicateKeyRemovalTakesTheNamedValue)
{
    int conn_a, conn_b;
    // Both passes use the same table, so each must leave it empty for the next.
    for (bool newest_first : {true, false}) {
        SCOPED_TRACE(newest_first ? "remove the newer first" : "remove the older first");
        ASSERT_EQ(add("same", &conn_a), 0);
        ASSERT_EQ(add("same", &conn_b), 0);
        EXPECT_EQ(find("same"), &conn_b); // the newer is found first
        int *first = newest_first ? &conn_b : &conn_a;
        int *second = newest_first ? &conn_a : &conn_b;
        ASSERT_EQ(del("same", first), 0);
        EXPECT_EQ(find("same"), second);
        // Looks for the pair of key and value. A plain find would still succeed through the other
        // element.
        EXPECT_FALSE(fnr_str_hash_find_value(table.get(), reinterpret_cast<const uint8_t *>("same"), 4, first));
        EXPECT_TRUE(fnr_str_hash_find_value(table.get(), reinterpret_cast<const uint8_t *>("same"), 4, second));
        // The key is still present, so a delete that fell back to matching the key alone would
        // remove the wrong element here.
        EXPECT_EQ(del("same", first), FNR_ENOCONN); // its element is gone, the other stays
        EXPECT_EQ(find("same"), second);
        ASSERT_EQ(del("same", second), 0);
        EXPECT_EQ(find("same"), nullptr);
        EXPECT_EQ(table->conflict_count[bucket_of("same")], 0);
    }
}

// Lookups in a run for one key skip the chain; an add or a delete in between is always seen:
// the newer element of the key is found, and a removed one is never answered from memory.
TEST_F(StrHash, RepeatedLookupsSeeEveryChange)
{
    int conn_a, conn_b, other;
    ASSERT_EQ(add("same", &conn_a), 0);
    ASSERT_EQ(add("else", &other), 0);
    EXPECT_EQ(find("same"), &conn_a);
    // The repeated lookup gives the table an answer to remember, which the add that follows must
    // make stale.
    EXPECT_EQ(find("same"), &conn_a);
    ASSERT_EQ(add("same", &conn_b), 0);
    EXPECT_EQ(find("same"), &conn_b);
    EXPECT_EQ(find("else"), &other);
    EXPECT_EQ(find("same"), &conn_b);
    ASSERT_EQ(del("same", &conn_b), 0);
    EXPECT_EQ(find("same"), &conn_a);
    ASSERT_EQ(del("same", &conn_a), 0);
    // The last lookup returned conn_a, so a remembered answer that outlived the delete would show
    // up here.
    EXPECT_EQ(find("same"), nullptr);
    // A prefix of the key just used, so any shortcut for repeated keys has to compare lengths too.
    EXPECT_EQ(find("sam"), nullptr);
    EXPECT_EQ(find("else"), &other);
}

// Keys that land in one bucket: the 51st element (default limit 50) warns once; further inserts
// within the next 9 seconds do not; once more than 9 seconds have passed, the next insert warns.
TEST_F(StrHash, ConflictWarningIsRateLimited)
{
    // With four buckets about one key in four lands in the target bucket, so the loop below soon
    // finds its 60.
    table.reset(fnr_str_hash_table_create(4, kKey, sizeof kKey, 0, &log, nullptr));
    ASSERT_NE(table, nullptr);
    std::vector<std::string> keys;
    const uint64_t target = bucket_of("k0");
    for (int i = 0; keys.size() < 60; i++) {
        std::string k = std::string("k").append(std::to_string(i));
        if (bucket_of(k) == target) {
            keys.push_back(k);
        }
    }
    int conn;
    const std::string warn = "|fnr conn hash conflict exceed|index:" + std::to_string(target);
    for (size_t i = 0; i < 50; i++) {
        ASSERT_EQ(add(keys[i], &conn), 0);
    }
    EXPECT_EQ(captured.count(warn), 0u);
    // The 51st element is the first to exceed the limit of 50, since reaching 50 does not warn.
    ASSERT_EQ(add(keys[50], &conn), 0);
    ASSERT_EQ(captured.count(warn), 1u);
    EXPECT_EQ(captured.count(warn + ", number of elements:51|"), 1u);
    EXPECT_EQ(captured.count("fnr_str_hash_add"), 1u); // logged under the adding function's name
    EXPECT_NE(table->last_log_time, 0u);
    ASSERT_EQ(add(keys[51], &conn), 0);
    EXPECT_EQ(captured.count(warn), 1u);

    const auto now = static_cast<uint64_t>(std::time(nullptr));
    // Eight seconds leave room for the clock to tick once before the add: 9 is still not more than
    // 9.
    table->last_log_time = now - 8; // still within the window
    ASSERT_EQ(add(keys[52], &conn), 0);
    EXPECT_EQ(captured.count(warn), 1u);
    table->last_log_time = now - 11;
    // This is the 54th element. The 52nd and 53rd were counted although they gave no warning.
    ASSERT_EQ(add(keys[53], &conn), 0);
    EXPECT_EQ(captured.count(warn), 2u);
    EXPECT_EQ(captured.count(", number of elements:54|"), 1u);

    // The warning time is recorded even when the log level hides the line.
    log.log_level = FNR_LOG_ERROR;
    table->last_log_time = now - 11;
    ASSERT_EQ(add(keys[54], &conn), 0);
    EXPECT_EQ(captured.count(warn), 2u);
    // Not an exact match, because the clock may have moved on since now was read.
    EXPECT_GE(table->last_log_time, now);
    // All 55 keys share one bucket, so this walks a long chain and shows that crowding loses no
    // element.
    for (size_t i = 0; i <= 54; i++) {
        EXPECT_EQ(find(keys[i]), &conn);
    }
    EXPECT_EQ(find(keys[55]), nullptr);
}

// Counts blocks in use and can be told to run out. A fail_after of n lets n allocations through
// and then refuses all others until it is set again, and a negative value never refuses. With 2,
// two calls succeed and bring it down to 0, and the third gets null.
struct FailingAllocator {
    int fail_after = -1;
    int live = 0;
    static void *alloc(void *opaque, size_t size)
    {
        auto *self = static_cast<FailingAllocator *>(opaque);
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
        // Freeing null is allowed and must not lower the count, as no block was handed out for it.
        if (ptr != nullptr) {
            static_cast<FailingAllocator *>(opaque)->live--;
        }
        std::free(ptr);
    }
};

TEST(StrHashAlloc, FailuresLeaveTheTableUnchangedAndNothingLeaks)
{
    FailingAllocator fa;
    const fnr_allocator_t alloc{FailingAllocator::alloc, FailingAllocator::release, &fa};
    fnr_log_t log{};
    for (int fail_at = 0; fail_at < 3; fail_at++) { // table, bucket array, counter array
        fa.fail_after = fail_at;
        EXPECT_EQ(fnr_str_hash_table_create(16, kKey, 16, 0, &log, &alloc), nullptr);
        // Blocks obtained before the failure must be given back: with fail_at 2, two had already
        // been allocated.
        EXPECT_EQ(fa.live, 0);
    }
    fa.fail_after = -1;
    fnr_str_hash_table_t *t = fnr_str_hash_table_create(16, kKey, 16, 0, &log, &alloc);
    ASSERT_NE(t, nullptr);
    int conn;
    const auto *k = reinterpret_cast<const uint8_t *>("abcdefgh");
    for (int fail_at = 0; fail_at < 2; fail_at++) { // element, key copy
        fa.fail_after = fail_at;
        EXPECT_EQ(fnr_str_hash_add(t, k, 8, &conn), FNR_ENOMEM);
        // The three blocks are those of the table itself. An add that fails on the key copy must
        // release the element it had already allocated.
        EXPECT_EQ(fa.live, 3);
        EXPECT_EQ(fnr_str_hash_find(t, k, 8), nullptr);
    }
    fa.fail_after = -1;
    ASSERT_EQ(fnr_str_hash_add(t, k, 8, &conn), 0);
    // The same key and value may be added twice, so destroy has two elements and two key copies to
    // free.
    ASSERT_EQ(fnr_str_hash_add(t, k, 8, &conn), 0);
    fnr_str_hash_table_destroy(t);
    EXPECT_EQ(fa.live, 0);
}

} // namespace
