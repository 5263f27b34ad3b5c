#include "quic/common/dual_key_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"

namespace {

// A header-table entry: key is a hash of the name, key2 a hash of the value.
struct Field {
    std::string name;
    std::string value;
};

int cmp_field(void *entry_data, void *data, void *)
{
    return entry_data == data ? 0 : 1;
}

struct MatchLog {
    std::vector<int> modes;
};

int match_field(void *entry_data, const uint8_t *a, size_t a_len, const uint8_t *b, size_t b_len, int mode,
                void *user_data)
{
    static_cast<MatchLog *>(user_data)->modes.push_back(mode);
    auto *f = static_cast<Field *>(entry_data);
    if (f->name != std::string(reinterpret_cast<const char *>(a), a_len)) {
        return FNR_DKH_NO_MATCH;
    }
    if (mode == FNR_DKH_MODE_FULL && f->value == std::string(reinterpret_cast<const char *>(b), b_len)) {
        return FNR_DKH_FULL_MATCH;
    }
    return FNR_DKH_PARTIAL_MATCH;
}

struct TableFree {
    void operator()(fnr_dual_key_hash_t *t) const { fnr_dual_key_hash_free(t); }
};
using TablePtr = std::unique_ptr<fnr_dual_key_hash_t, TableFree>;

class DualKeyHash : public testing::Test {
protected:
    MatchLog log;
    TablePtr table{fnr_dual_key_hash_create(4, cmp_field, match_field, &log)};

    int find(uint64_t key, const std::string &name, uint64_t key2, const std::string &value, void **out)
    {
        return fnr_dual_key_hash_find(table.get(), key, reinterpret_cast<const uint8_t *>(name.data()), name.size(),
                                      key2, reinterpret_cast<const uint8_t *>(value.data()), value.size(), out);
    }
};

TEST(DualKeyHashCreate, BucketCounts)
{
    MatchLog log;
    struct Case {
        uint64_t asked, want;
    } cases[] = {{0, 1}, {1, 1}, {3, 4}, {64, 64}, {65, 128}};
    for (const auto &c : cases) {
        TablePtr t(fnr_dual_key_hash_create(c.asked, cmp_field, match_field, &log));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, c.want);
        EXPECT_EQ(t->mask, c.want - 1);
    }
    EXPECT_EQ(fnr_dual_key_hash_create((1ULL << 63) + 1, cmp_field, match_field, &log), nullptr);
    EXPECT_EQ(fnr_dual_key_hash_create(4, nullptr, match_field, &log), nullptr);
}

// One entry matches fully and another partially: the full one wins whichever comes first in the
// bucket (entries are added at the front, so the second added is walked first).
TEST_F(DualKeyHash, FullMatchBeatsPartialInEitherOrder)
{
    Field partial{"content-type", "text/html"};
    Field full{"content-type", "application/json"};
    for (bool full_first : {false, true}) {
        SCOPED_TRACE(full_first ? "full entry walked first" : "partial entry walked first");
        table.reset(fnr_dual_key_hash_create(4, cmp_field, match_field, &log));
        Field *walked_first = full_first ? &full : &partial;
        Field *walked_second = full_first ? &partial : &full;
        auto key2_of = [&](Field *f) { return f == &full ? 200 : 100; };
        // entries go to the front of the bucket: add the one walked second first
        ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 7, key2_of(walked_second), walked_second), 0);
        ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 7, key2_of(walked_first), walked_first), 0);
        void *out = nullptr;
        EXPECT_EQ(find(7, "content-type", 200, "application/json", &out), FNR_DKH_FULL_MATCH);
        EXPECT_EQ(out, &full);
    }
}

TEST_F(DualKeyHash, PartialMatchFirstWinsAndNoMatch)
{
    Field a{"accept", "a"};
    Field b{"accept", "b"};
    Field other{"cookie", "x"};
    ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 3, 10, &a), 0);
    ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 3, 11, &b), 0);     // walked before a
    ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 7, 10, &other), 0); // same bucket, other key
    void *out = nullptr;
    log.modes.clear();
    EXPECT_EQ(find(3, "accept", 99, "c", &out), FNR_DKH_PARTIAL_MATCH);
    EXPECT_EQ(out, &b);
    EXPECT_EQ(log.modes, (std::vector<int>{FNR_DKH_MODE_PARTIAL})); // key 7 skipped, a not asked

    // Same key2 but the callback rejects the bytes: the full-mode call may still give partial.
    EXPECT_EQ(find(3, "accept", 10, "zz", &out), FNR_DKH_PARTIAL_MATCH);
    EXPECT_EQ(out, &b);

    out = &a;
    EXPECT_EQ(find(3, "host", 10, "a", &out), FNR_DKH_NO_MATCH);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(find(5, "accept", 10, "a", &out), FNR_DKH_NO_MATCH);
    EXPECT_EQ(out, nullptr);
}

TEST_F(DualKeyHash, AddSkipsEqualDataAndRemoveNeedsBothKeys)
{
    Field f{"server", "halyx"};
    ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 1, 2, &f), 0);
    ASSERT_EQ(fnr_dual_key_hash_add(table.get(), 5, 9, &f), 0); // same bucket, data already held
    fnr_dual_key_hash_link_t *head = &table->buckets[1];
    ASSERT_EQ(head->next->next, head);

    void *out = nullptr;
    EXPECT_EQ(fnr_dual_key_hash_remove(table.get(), 1, 3, &f), 0); // wrong key2: kept
    EXPECT_EQ(find(1, "server", 2, "halyx", &out), FNR_DKH_FULL_MATCH);
    EXPECT_EQ(fnr_dual_key_hash_remove(table.get(), 1, 2, &f), 0);
    EXPECT_EQ(find(1, "server", 2, "halyx", &out), FNR_DKH_NO_MATCH);
    EXPECT_EQ(fnr_dual_key_hash_remove(table.get(), 1, 2, &f), 0); // nothing left: still 0
}

} // namespace
