/*
 * Exercises a QPACK dynamic table through its C interface: insertion, eviction, lookup,
 * duplication, capacity changes, reference protection, index conversion and state logging. The
 * fixture's helpers turn results into short strings, so one comparison checks both the outcome and
 * the entry found. Entries carry absolute indices that grow by one per insertion, and those held
 * run from first_index up to but not including insert_count. Sizes in the tests are chosen to the
 * byte, so changing a name or value usually shifts which entries are evicted. Apart from the fixed
 * scenarios, a seeded random run compares the table with a simple map after every step.
 */
#include "quic/http3/qpack/dynamic_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quic/http3/qpack/qpack_result.h"
#include "quic/include/fnr_result.h"

namespace {

// Borrows the string's bytes without copying. A temporary passed here lives until the end of the
// full expression, so the pointer is good for the call it is an argument of, but must not be
// stored.
const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Table size is counted as name plus value plus 32 bytes of overhead per entry, so "a" with "1"
// costs 34 and the smallest entry, a one-byte name without value, costs 33.
uint64_t entry_size(const std::string &name, const std::string &value)
{
    return name.size() + value.size() + 32;
}

// Gives each test a fresh table created with lookup support, plus two reusable output buffers.
// Tests set a capacity before their first insertion and read the table's counters directly to
// check what was evicted.
class DynamicTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        t = fnr_dtable_create(128, nullptr, true);
        ASSERT_NE(t, nullptr);
        // The buffers are requested with 16 bytes, while tests read back values of up to 70 bytes,
        // so reading an entry has to work beyond the requested size.
        name = fnr_byte_buf_create(16);
        value = fnr_byte_buf_create(16);
        ASSERT_NE(name, nullptr);
        ASSERT_NE(value, nullptr);
    }
    void TearDown() override
    {
        fnr_dtable_free(t);
        fnr_byte_buf_free(name);
        fnr_byte_buf_free(value);
    }

    // Inserts through a local index so that callers not interested in it can leave it out. The
    // index is copied out even when the insertion fails, so it means something only if the return
    // code is FNR_OK.
    int add(const std::string &n, const std::string &v, uint64_t *index = nullptr)
    {
        uint64_t i = 0;
        const int rc = fnr_dtable_add(t, u8(n), n.size(), u8(v), v.size(), &i);
        if (index != nullptr) {
            *index = i;
        }
        return rc;
    }

    // "name: value" of the entry at index, or the error code.
    std::string get(uint64_t index)
    {
        const int rc = fnr_dtable_get_nv(t, index, name, value);
        if (rc != FNR_OK) {
            return "error " + std::to_string(rc);
        }
        // Both buffers must hold a zero byte just past their length; the length itself does not
        // count it. The strings below are still built from explicit lengths.
        EXPECT_EQ(name->buf[name->len], 0);
        EXPECT_EQ(value->buf[value->len], 0);
        return std::string(reinterpret_cast<char *>(name->buf), name->len) + ": " +
               std::string(reinterpret_cast<char *>(value->buf), value->len);
    }

    // Lookup result and index as "kind@index".
    std::string lookup(const std::string &n, const std::string &v)
    {
        // Kind 2 is a match of name and value, 1 of the name only, 0 no match. The index is left
        // out for 0, because there is no entry for it to name.
        uint64_t index = 0;
        const int kind = fnr_dtable_lookup(t, u8(n), n.size(), u8(v), v.size(), &index);
        return kind == 0 ? "0" : std::to_string(kind) + "@" + std::to_string(index);
    }

    uint64_t count() const
    {
        // Indices are never reused, so the difference of the two counters is the number of entries
        // held, and equal counters mean an empty table.
        return t->insert_count - t->first_index;
    }

    fnr_dtable_t *t = nullptr;
    fnr_byte_buf_t *name = nullptr;
    fnr_byte_buf_t *value = nullptr;
};

TEST_F(DynamicTable, InsertsEvictsAndFindsAgain)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 200), FNR_OK);
    uint64_t i0, i1, i2;
    ASSERT_EQ(add("custom-key", "custom-value", &i0), FNR_OK); // 54 bytes
    ASSERT_EQ(add(":authority", "www.example.com", &i1), FNR_OK); // 57
    ASSERT_EQ(add("x-empty", "", &i2), FNR_OK); // 39
    EXPECT_EQ(i0, 0u);
    EXPECT_EQ(i2, 2u);
    EXPECT_EQ(t->size, 150u);
    EXPECT_EQ(get(1), ":authority: www.example.com");
    EXPECT_EQ(get(2), "x-empty: ");
    EXPECT_EQ(lookup("custom-key", "custom-value"), "2@0");
    EXPECT_EQ(lookup("x-empty", ""), "2@2");
    // With the name present but not the value, the result drops to a name match. A value match
    // under an unknown name, as on the next line, counts for nothing.
    EXPECT_EQ(lookup("x-empty", "y"), "1@2");
    EXPECT_EQ(lookup("other", "custom-value"), "0");

    // 51 more bytes do not fit in the 50 free: the oldest entry goes
    ASSERT_EQ(add("a", std::string(18, 'v')), FNR_OK);
    EXPECT_EQ(t->first_index, 1u);
    // Dropping the 54-byte entry leaves 96, and the new 51 make 147 of 200. Evicting one entry is
    // enough, so first_index moves by exactly one.
    EXPECT_EQ(t->size, 150u - 54 + 51);
    EXPECT_EQ(get(0), "error " + std::to_string(FNR_QPACK_ENO_ENTRY));
    EXPECT_EQ(lookup("custom-key", "custom-value"), "0");

    // the same field inserted again is found at its new index
    uint64_t again;
    // Needs 54 bytes with 53 free, so this insertion evicts entry 1 as well. The index is 4
    // because insertions are numbered on regardless of evictions.
    ASSERT_EQ(add("custom-key", "custom-value", &again), FNR_OK);
    EXPECT_EQ(again, 4u);
    EXPECT_EQ(lookup("custom-key", "custom-value"), "2@4");
    EXPECT_EQ(fnr_dtable_get_insert_cnt(t), 5u);
}

TEST_F(DynamicTable, EntryOfExactlyTheCapacity)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 100), FNR_OK);
    ASSERT_EQ(add("a", "1"), FNR_OK);
    ASSERT_EQ(add("b", "2"), FNR_OK);
    // Name "big" takes 3 bytes and the overhead 32, leaving 65 for the value, so the entry is
    // exactly 100 bytes.
    const std::string big(100 - 32 - 3, 'x');

    // one byte more than the capacity: refused, nothing evicted
    EXPECT_EQ(add("big", big + "y"), FNR_ELIMIT);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(t->size, 68u);
    EXPECT_EQ(t->insert_count, 2u);

    uint64_t index;
    // An entry may fill the whole table: both 34-byte entries have to go, since keeping even one
    // would leave only 66 bytes.
    ASSERT_EQ(add("big", big, &index), FNR_OK);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(t->size, 100u);
    EXPECT_EQ(get(2), "big: " + big);
}

// min_ref is the lowest index still referred to. Entries at or above it must stay, whatever an
// insertion or an explicit pop asks for.
TEST_F(DynamicTable, NeverEvictsReferredEntries)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 140), FNR_OK);
    ASSERT_EQ(add("a", "1"), FNR_OK); // 34 each
    ASSERT_EQ(add("b", "2"), FNR_OK);
    ASSERT_EQ(add("c", "3"), FNR_OK);
    ASSERT_EQ(add("d", "4"), FNR_OK); // 136 of 140

    // min_ref at the oldest: no insertion that needs eviction, nothing evicted
    ASSERT_EQ(fnr_dtable_set_min_ref(t, 0), FNR_OK);
    // Takes 34 bytes with 4 free, so it would need an eviction. The failure must leave all four
    // entries in place.
    EXPECT_EQ(add("e", "5"), FNR_QPACK_ENO_SPACE);
    EXPECT_EQ(fnr_dtable_pop_entry(t), FNR_QPACK_EENTRY_REFERRED);
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(t->first_index, 0u);

    // min_ref at 2: entries 0 and 1 (68 bytes) may go; 4 free + 68 = 72
    ASSERT_EQ(fnr_dtable_set_min_ref(t, 2), FNR_OK);
    EXPECT_EQ(add("e", std::string(40, 'v')), FNR_QPACK_ENO_SPACE); // 73 bytes
    // Entries 0 and 1 could have been evicted, but that would still be one byte short. Space has
    // to be judged before anything is removed, or a failed insertion would lose entries.
    EXPECT_EQ(count(), 4u);
    // Entries 2 and 3 keep 68 bytes, and 68 + 72 = 140 fills the capacity exactly.
    ASSERT_EQ(add("e", std::string(39, 'v')), FNR_OK); // 72 bytes
    EXPECT_EQ(t->first_index, 2u);
    EXPECT_EQ(get(2), "c: 3");

    // released: eviction goes on
    ASSERT_EQ(fnr_dtable_set_min_ref(t, FNR_DTABLE_NO_REF), FNR_OK);
    // The table is full, so evicting entry 2 frees 34 bytes, too few for 63, and entry 3 brings it
    // to 68. Eviction stops there.
    ASSERT_EQ(add("f", std::string(30, 'v')), FNR_OK); // 63 bytes: c and d go, e stays
    EXPECT_EQ(t->first_index, 4u);
}

TEST_F(DynamicTable, CapacityChangesRespectReferences)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 200), FNR_OK);
    for (const char *n : {"a", "b", "c", "d", "e"}) {
        ASSERT_EQ(add(n, "1"), FNR_OK); // 34 each, 170 in all
    }
    // entries 3 and 4 are referred: they need 68 bytes
    ASSERT_EQ(fnr_dtable_set_min_ref(t, 3), FNR_OK);
    // Entries 0 to 2 are evictable, yet a refused shrink must drop none of them and must keep the
    // old capacity.
    EXPECT_EQ(fnr_dtable_set_capacity(t, 67), FNR_QPACK_ENO_SPACE);
    EXPECT_EQ(t->capacity, 200u);
    EXPECT_EQ(count(), 5u);
    EXPECT_EQ(fnr_dtable_set_capacity(t, 0), FNR_QPACK_ENO_SPACE);
    EXPECT_EQ(count(), 5u);

    // Shrinking to exactly the referred bytes works: 170 - 3 * 34 = 68, so entries 0 to 2 go.
    ASSERT_EQ(fnr_dtable_set_capacity(t, 68), FNR_OK);
    EXPECT_EQ(t->first_index, 3u);
    EXPECT_EQ(t->size, 68u);
    EXPECT_EQ(get(3), "d: 1");
    EXPECT_EQ(lookup("e", "1"), "2@4");

    // unreferred, capacity 0 empties the table
    ASSERT_EQ(fnr_dtable_set_min_ref(t, FNR_DTABLE_NO_REF), FNR_OK);
    ASSERT_EQ(fnr_dtable_set_capacity(t, 0), FNR_OK);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(t->size, 0u);
    // Even the smallest entry, 33 bytes, exceeds a capacity of 0. This is reported as a limit, not
    // as missing space.
    EXPECT_EQ(add("a", ""), FNR_ELIMIT);
    EXPECT_EQ(lookup("e", "1"), "0");
}

TEST_F(DynamicTable, GrowingKeepsEntriesAndTheIndex)
{
    // Wrap both rings at a small capacity, then grow: records and bytes move, indices do not.
    ASSERT_EQ(fnr_dtable_set_capacity(t, 128), FNR_OK);
    // Entries take 44 or 45 bytes, so 128 bytes hold two at a time: after 13 insertions only 11
    // and 12 are left.
    for (int i = 0; i < 13; i++) {
        ASSERT_EQ(add("name" + std::to_string(i % 4), "value-" + std::to_string(i)), FNR_OK);
    }
    const uint64_t first = t->first_index;
    ASSERT_GT(first, 0u);
    ASSERT_EQ(fnr_dtable_set_capacity(t, 4096), FNR_OK);
    for (uint64_t i = first; i < 13; i++) {
        EXPECT_EQ(get(i), "name" + std::to_string(i % 4) + ": value-" + std::to_string(i));
        EXPECT_EQ(lookup("name" + std::to_string(i % 4), "value-" + std::to_string(i)), "2@" + std::to_string(i));
    }
    // Another 47 entries of 45 bytes bring the total to 49 * 45 = 2205, well under 4096, so
    // first_index must not move.
    for (int i = 13; i < 60; i++) {
        ASSERT_EQ(add("name" + std::to_string(i % 4), "value-" + std::to_string(i)), FNR_OK);
    }
    EXPECT_EQ(t->first_index, first);
    EXPECT_EQ(lookup("name1", "value-57"), "2@57");
    // An unknown value falls back to the newest entry with that name. 57 is the last index below
    // 60 with i % 4 equal to 1.
    EXPECT_EQ(lookup("name1", "value-x"), "1@57");
}

TEST_F(DynamicTable, LookupPrefersTheNewestAndFullMatches)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 1000), FNR_OK);
    ASSERT_EQ(add("cookie", "a=1"), FNR_OK);   // 0
    ASSERT_EQ(add("cookie", "b=1"), FNR_OK);   // 1: same last byte as 0
    ASSERT_EQ(add("cookie", "c=2"), FNR_OK);   // 2
    ASSERT_EQ(add("cookie", ""), FNR_OK);      // 3
    ASSERT_EQ(add("cookie", "a=1"), FNR_OK);   // 4: same as 0
    ASSERT_EQ(add("cookies", "a=1"), FNR_OK);  // 5: another name

    EXPECT_EQ(lookup("cookie", "a=1"), "2@4");
    EXPECT_EQ(lookup("cookie", "b=1"), "2@1");
    EXPECT_EQ(lookup("cookie", "c=2"), "2@2");
    EXPECT_EQ(lookup("cookie", ""), "2@3");
    // "z=1" also has the length of "a=1" and "b=1", so agreement in length and last byte must not
    // pass for a full match; the values have to be compared in full.
    EXPECT_EQ(lookup("cookie", "z=1"), "1@4"); // same last byte, other value
    EXPECT_EQ(lookup("cookie", "zz"), "1@4");
    EXPECT_EQ(lookup("cookies", ""), "1@5");
    // Names match as a whole: "cooki" is a prefix of stored names and finds nothing.
    EXPECT_EQ(lookup("cooki", "a=1"), "0");

    // the decoder's table has no index
    fnr_dtable_t *dec = fnr_dtable_create(128, nullptr, false);
    ASSERT_NE(dec, nullptr);
    uint64_t index;
    // Without the index a lookup returns -1, distinct from the 0 that means no match.
    EXPECT_EQ(fnr_dtable_lookup(dec, u8(std::string("a")), 1, nullptr, 0, &index), -1);
    fnr_dtable_free(dec);
}

TEST_F(DynamicTable, Duplicate)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 150), FNR_OK);
    ASSERT_EQ(add("oldest", "value-0"), FNR_OK); // 45
    ASSERT_EQ(add("middle", "value-1"), FNR_OK); // 45
    ASSERT_EQ(add("newest", "value-2"), FNR_OK); // 45

    // duplicating the oldest evicts it on the way; the copy keeps its bytes
    uint64_t copy;
    // 135 of 150 bytes are used, so the 45-byte copy needs an eviction, and the oldest entry is
    // the source itself. Its bytes must therefore survive its own removal.
    ASSERT_EQ(fnr_dtable_duplicate(t, 0, &copy), FNR_OK);
    EXPECT_EQ(copy, 3u);
    EXPECT_EQ(t->first_index, 1u);
    EXPECT_EQ(get(3), "oldest: value-0");
    EXPECT_EQ(lookup("oldest", "value-0"), "2@3");

    EXPECT_EQ(fnr_dtable_duplicate(t, 0, &copy), FNR_QPACK_ENO_ENTRY);
    // Index 4 equals insert_count, one past the newest entry. Evicted and not yet inserted indices
    // give the same error.
    EXPECT_EQ(fnr_dtable_duplicate(t, 4, &copy), FNR_QPACK_ENO_ENTRY);

    // no space: everything is referred
    ASSERT_EQ(fnr_dtable_set_min_ref(t, 1), FNR_OK);
    // Only 15 bytes are free and entry 1, the oldest, is protected. Here the failure is
    // FNR_ELIMIT, unlike the FNR_QPACK_ENO_SPACE that a plain insertion returned for lack of
    // evictable entries.
    EXPECT_EQ(fnr_dtable_duplicate(t, 2, &copy), FNR_ELIMIT);
    EXPECT_EQ(count(), 3u);
}

// Adds entries whose sizes sum to exactly n bytes (n of 33 or more).
void fill(fnr_dtable_t *t, uint64_t n)
{
    while (n > 0) {
        // Never leaves a remainder below the 33-byte minimum. From 266 on, taking 200 leaves at
        // least 66; up to 233 one entry takes everything; between them n - 33 leaves exactly one
        // minimal entry, so 250 becomes 217 and 33.
        uint64_t size = n >= 33 + 33 + 200 ? 200 : n <= 233 ? n : n - 33;
        std::string v(size - 33, 'f');
        uint64_t index;
        ASSERT_EQ(fnr_dtable_add(t, u8(std::string("f")), 1, u8(v), v.size(), &index), FNR_OK);
        n -= size;
    }
}

// An entry is draining once its own bytes plus those of all later entries exceed capacity minus
// margin. The margins below fit an eighth of the capacity, rounded down and limited to 512: 4104 /
// 8 is 513 but gives 512, and 1000 gives 125.
TEST_F(DynamicTable, DrainingMargin)
{
    const struct {
        uint64_t capacity;
        uint64_t margin;
    } cases[] = {{4096, 512}, {4104, 512}, {4103, 512}, {1000, 125}};
    for (const auto &c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        fnr_dtable_t *d = fnr_dtable_create(128, nullptr, true);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(fnr_dtable_set_capacity(d, c.capacity), FNR_OK);
        uint64_t a;
        ASSERT_EQ(fnr_dtable_add(d, u8(std::string("a")), 1, u8(std::string(67, 'v')), 67, &a), FNR_OK); // 100
        // 100 + later entries up to capacity - margin: not draining
        fill(d, c.capacity - c.margin - 100);
        bool draining = true;
        ASSERT_EQ(fnr_dtable_is_entry_draining(d, a, &draining), FNR_OK);
        EXPECT_FALSE(draining);
        // one entry more pushes it over
        fill(d, 33);
        ASSERT_EQ(fnr_dtable_is_entry_draining(d, a, &draining), FNR_OK);
        EXPECT_TRUE(draining);
        // insert_count is one past the newest entry, so there is nothing to judge.
        EXPECT_EQ(fnr_dtable_is_entry_draining(d, d->insert_count, &draining), FNR_EPARAM);
        fnr_dtable_free(d);
    }
}

// A reference must name an entry that is held, or be FNR_DTABLE_NO_REF. It may also move back to
// an older entry, as the last two calls show.
TEST_F(DynamicTable, MinRefChecks)
{
    EXPECT_EQ(fnr_dtable_set_min_ref(t, FNR_DTABLE_NO_REF), FNR_OK); // unchanged
    EXPECT_EQ(fnr_dtable_set_min_ref(t, 0), FNR_QPACK_ENO_ENTRY);    // empty table
    ASSERT_EQ(fnr_dtable_set_capacity(t, 100), FNR_OK);
    ASSERT_EQ(add("a", "1"), FNR_OK);
    ASSERT_EQ(add("b", "1"), FNR_OK);
    // Three entries need 102 bytes against 100, which leaves entries 1 and 2 held and makes 0 and
    // 3 the nearest refused indices on either side.
    ASSERT_EQ(add("c", "1"), FNR_OK); // evicts 0
    EXPECT_EQ(fnr_dtable_set_min_ref(t, 0), FNR_QPACK_ENO_ENTRY);
    EXPECT_EQ(fnr_dtable_set_min_ref(t, 3), FNR_QPACK_ENO_ENTRY);
    EXPECT_EQ(fnr_dtable_set_min_ref(t, 2), FNR_OK);
    EXPECT_EQ(fnr_dtable_set_min_ref(t, 1), FNR_OK);
}

TEST_F(DynamicTable, RefusesBadInput)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 100), FNR_OK);
    EXPECT_EQ(add("", "v"), FNR_EPARAM);
    EXPECT_EQ(fnr_dtable_add(t, nullptr, 0, nullptr, 0, nullptr), FNR_EPARAM);
    // Refused insertions must not use up an index.
    EXPECT_EQ(t->insert_count, 0u);
    ASSERT_EQ(add("a", "v"), FNR_OK);
    EXPECT_EQ(fnr_dtable_get_nv(t, 0, nullptr, value), FNR_EPARAM);
    EXPECT_EQ(fnr_dtable_get_nv(t, 1, name, value), FNR_QPACK_ENO_ENTRY);
    // Asks for one byte more than the capacity, which no amount of eviction can provide.
    EXPECT_EQ(fnr_dtable_make_space(t, 101), FNR_QPACK_ENO_SPACE);
    EXPECT_EQ(fnr_dtable_create(0, nullptr, true), nullptr);
}

// Converts wire indices to absolute ones. Relative gives base - rel - 1, post-base gives base +
// rel, and the encoder stream counts back from insert_count. The result must be held and, for the
// first two, also lie below ric.
TEST_F(DynamicTable, CheckedIndexConversions)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 3 * 34), FNR_OK);
    for (const char *n : {"a", "b", "c", "d", "e"}) {
        ASSERT_EQ(add(n, "1"), FNR_OK);
    }
    ASSERT_EQ(t->first_index, 2u); // held: 2, 3, 4
    const uint64_t kBad = UINT64_MAX;
    const struct {
        const char *what;
        int kind; // 0 relative, 1 post-base, 2 encoder stream
        uint64_t base, rel, ric;
        uint64_t expect; // kBad: refused
    } cases[] = {
        {"relative newest", 0, 5, 0, 5, 4},
        {"relative oldest held", 0, 5, 2, 5, 2},
        {"relative evicted", 0, 5, 3, 5, kBad},
        {"relative at or above ric", 0, 5, 0, 4, kBad},
        {"relative below 0", 0, 1, 1, 5, kBad},
        {"relative with base 0", 0, 0, 0, 5, kBad},
        {"relative above insert count", 0, 7, 0, 7, kBad},
        {"post-base", 1, 3, 1, 5, 4},
        {"post-base 0", 1, 3, 0, 5, 3},
        {"post-base at ric", 1, 3, 2, 5, kBad},
        {"post-base below first", 1, 0, 1, 5, kBad},
        {"post-base overflow", 1, 3, UINT64_MAX - 1, 5, kBad},
        {"encoder newest", 2, 0, 0, 0, 4},
        {"encoder oldest held", 2, 0, 2, 0, 2},
        {"encoder evicted", 2, 0, 3, 0, kBad},
        {"encoder beyond insert count", 2, 0, 5, 0, kBad},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A marker value that no case expects, which shows that a refused conversion leaves the
        // output untouched.
        uint64_t index = 12345;
        const int rc = c.kind == 0   ? fnr_dtable_abs_index_relative(t, c.base, c.rel, c.ric, &index)
                       : c.kind == 1 ? fnr_dtable_abs_index_post_base(t, c.base, c.rel, c.ric, &index)
                                     : fnr_dtable_abs_index_encoder(t, c.rel, &index);
        if (c.expect == kBad) {
            EXPECT_EQ(rc, FNR_QPACK_EDECOMPRESS);
            EXPECT_EQ(index, 12345u);
        } else {
            EXPECT_EQ(rc, FNR_OK);
            EXPECT_EQ(index, c.expect);
        }
    }
}

// Random inserts, duplicates, references and capacity changes against a model of what was
// inserted: every held entry reads back, no referred entry is evicted, the size adds up, and the
// index finds the newest full match, else the newest name match.
TEST_F(DynamicTable, RandomChurnAgainstAModel)
{
    // The seed is fixed and choices use plain remainders of the mt19937 output, so a failing step
    // can be reproduced.
    const uint32_t seed = 9204;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::vector<std::string> names = {"a", "cookie", "x-long-header-name", "b", "content-type"};
    const std::vector<std::string> values = {"", "1", "11", "value", "another value", std::string(70, 'z')};
    // Keeps every entry ever inserted, including evicted ones. The table's own first_index and
    // insert_count decide which part is compared.
    std::map<uint64_t, std::pair<std::string, std::string>> model;
    ASSERT_EQ(fnr_dtable_set_capacity(t, 300), FNR_OK);
    for (int step = 0; step < 3000; step++) {
        const uint64_t before_first = t->first_index;
        const int op = rng() % 20;
        if (op < 12) {
            const std::string &n = names[rng() % names.size()];
            const std::string &v = values[rng() % values.size()];
            uint64_t index;
            // Failure is allowed here, since the capacity may be too small or references may block
            // eviction. The model stays as it was, so a table that advanced insert_count anyway
            // would show up as a mismatch below.
            if (add(n, v, &index) == FNR_OK) {
                model[index] = {n, v};
            }
        } else if (op < 14 && count() > 0) {
            uint64_t copy;
            const uint64_t from = t->first_index + rng() % count();
            // Taken as a copy of the source's expected contents, which stay valid even if
            // duplicating evicts the source.
            const auto src = model[from];
            if (fnr_dtable_duplicate(t, from, &copy) == FNR_OK) {
                model[copy] = src;
            }
        } else if (op < 17 && count() > 0) {
            const uint64_t ref = rng() % 3 == 0 ? FNR_DTABLE_NO_REF : t->first_index + rng() % count();
            ASSERT_EQ(fnr_dtable_set_min_ref(t, ref), FNR_OK);
        } else if (op < 19) {
            (void)fnr_dtable_set_capacity(t, rng() % 400);
        } else if (count() > 0) {
            (void)fnr_dtable_pop_entry(t);
        }
        ASSERT_GE(t->first_index, before_first);
        if (t->min_ref != FNR_DTABLE_NO_REF) {
            // Equality is allowed, because the entry at min_ref is itself protected and may be the
            // oldest.
            ASSERT_LE(t->first_index, t->min_ref) << "a referred entry was evicted at step " << step;
        }
        uint64_t size = 0;
        for (uint64_t i = t->first_index; i < t->insert_count; i++) {
            const auto &[n, v] = model[i];
            size += entry_size(n, v);
            ASSERT_EQ(get(i), n + ": " + v) << "step " << step;
        }
        ASSERT_EQ(size, t->size);
        ASSERT_LE(t->size, t->capacity);

        const std::string &n = names[rng() % names.size()];
        const std::string &v = values[rng() % values.size()];
        std::string expect = "0";
        // Walks from the newest entry to the oldest. Comparing before decrementing keeps the
        // unsigned index from wrapping when first_index is 0 or the table is empty.
        for (uint64_t i = t->insert_count; i-- > t->first_index;) {
            if (model[i].first == n && model[i].second == v) {
                expect = "2@" + std::to_string(i);
                break;
            }
            // Remembers only the first name match met, which is the newest. The walk goes on,
            // since an older full match still takes precedence.
            if (model[i].first == n && expect == "0") {
                expect = "1@" + std::to_string(i);
            }
        }
        ASSERT_EQ(lookup(n, v), expect) << "step " << step;
    }
    EXPECT_GT(t->first_index, 100u); // evictions happened
}

// ---- state log ----------------------------------------------------------------------------

std::vector<std::string> g_lines;

// Copies the line by its given size, so it needs no terminating zero and the text outlives the
// logger's buffer.
void capture(uint32_t, const void *buf, size_t size, void *)
{
    g_lines.emplace_back(static_cast<const char *>(buf), size);
}

TEST_F(DynamicTable, LogsItsState)
{
    ASSERT_EQ(fnr_dtable_set_capacity(t, 200), FNR_OK);
    ASSERT_EQ(add("a", "1"), FNR_OK);
    fnr_log_callbacks_t cbs{};
    // Lines logged at debug level are collected through this callback, despite its name.
    cbs.log_write_error = capture;
    fnr_log_t log{};
    log.log_level = FNR_LOG_DEBUG;
    log.log_event = 1;
    log.log_level_name = 1;
    log.log_cbs = &cbs;
    g_lines.clear();
    fnr_qpack_log_state(&log, FNR_QPACK_SIDE_ENCODER, t, 1);
    fnr_qpack_log_state(&log, FNR_QPACK_SIDE_DECODER, t, 1);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("qpack_state_updated"), std::string::npos) << g_lines[0];
    // The encoder line carries know_received_count, taken from the last argument. The decoder line
    // goes straight from dtable_size to insert_count, although the same value is passed.
    EXPECT_NE(g_lines[0].find("|encoder|dtable_cap:200|dtable_size:34|know_received_count:1|insert_count:1|"),
              std::string::npos)
        << g_lines[0];
    EXPECT_NE(g_lines[1].find("|decoder|dtable_cap:200|dtable_size:34|insert_count:1|"), std::string::npos)
        << g_lines[1];
}

} // namespace
