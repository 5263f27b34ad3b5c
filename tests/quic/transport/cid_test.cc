/*
 * Exercises connection IDs from single values up to whole sets: comparing, printing and generating
 * them, then storing them per path, retiring them on a timer, issuing new ones and choosing a path
 * ID. Most set tests share one fixture that starts with an empty path 0, fill it through a helper
 * that returns the stored node, and compare a vector of per-state counters after each step. The
 * retirement tests add a timer manager whose handler drives the removal pass, so time moves only
 * by the values passed to the expire call. The issuing tests replace the frame writer with a
 * callback that inserts an ID into the same set, because the top-up logic decides from the set's
 * counts whether to go on. Several table-driven tests destroy and rebuild the set for each row,
 * which invalidates node pointers taken earlier.
 */
#include "quic/transport/cid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "quic/common/random.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/engine.h"
#include "tests/support/capture_log.h"

namespace {

using halyx::test::CaptureLog;

// Fills the ID with one repeated byte, so two IDs with the same tag and length compare equal
// whatever their sequence numbers. Path ID and reset token stay zero. The length must fit the ID's
// buffer; the tests go up to 20.
fnr_cid_t make_cid(uint8_t tag, uint8_t len = 8, uint64_t seq = 0)
{
    fnr_cid_t cid{};
    memset(cid.cid_buf, tag, len);
    cid.cid_len = len;
    cid.cid_seq_num = seq;
    return cid;
}

// Returns a std::string because the text is written into a local buffer that is gone after the
// return.
std::string hex(const fnr_cid_t &cid)
{
    char buf[FNR_CID_STR_LEN];
    return fnr_cid_str_write(&cid, buf, sizeof(buf));
}

// CID values ----------------------------------------------------------------------------------

TEST(CidValueTest, CompareCopyAssign)
{
    fnr_cid_t empty_a{}, empty_b{};
    empty_b.cid_seq_num = 9;                // only length and bytes take part
    fnr_cid_t a = make_cid(1), b = make_cid(1, 8, 5), c = make_cid(2), shorter = make_cid(1, 7);
    struct Case {
        const fnr_cid_t *x, *y;
        int want;
    };
    // The result tells equal from unequal and is not an ordering: a shorter second ID gives -1
    // just as a larger one does. A null on either side, or on both, also counts as unequal.
    for (Case k : {Case{&empty_a, &empty_b, 0}, Case{&a, &b, 0}, Case{&a, &c, -1}, Case{&a, &shorter, -1},
                   Case{&a, nullptr, -1}, Case{nullptr, &a, -1}, Case{nullptr, nullptr, -1}}) {
        EXPECT_EQ(fnr_cid_cmp(k.x, k.y), k.want);
    }

    fnr_cid_t src = make_cid(0xab, 20, 77);
    memset(src.sr_token, 0x5a, sizeof(src.sr_token));
    src.path_id = 3;
    fnr_cid_t dst;
    // Starts from 0xff bytes so that a field the copy leaves out shows up as a wrong value instead
    // of passing by chance.
    memset(&dst, 0xff, sizeof(dst));
    fnr_cid_copy(&dst, &src);
    EXPECT_EQ(fnr_cid_cmp(&dst, &src), 0);
    EXPECT_EQ(dst.cid_seq_num, 77u);
    EXPECT_EQ(dst.path_id, 3u);
    EXPECT_EQ(memcmp(dst.sr_token, src.sr_token, 16), 0);

    fnr_cid_init_zero(&dst);
    fnr_cid_t zero{};
    // Compares the whole struct, so a leftover such as path_id 3 or the token from the copy above
    // would fail here.
    EXPECT_EQ(memcmp(&dst, &zero, sizeof(zero)), 0);

    const uint8_t bytes[4] = {0xde, 0xad, 0xbe, 0xef};
    // Set beforehand so the check below can tell that assigning the bytes leaves the sequence
    // number alone.
    dst.cid_seq_num = 4;
    fnr_cid_assign(&dst, bytes, sizeof(bytes));
    EXPECT_EQ(hex(dst), "deadbeef");
    EXPECT_EQ(dst.cid_seq_num, 4u);         // assign touches length and bytes only
}

TEST(CidValueTest, HexTexts)
{
    fnr_cid_t cid = make_cid(0, 20);
    // Multiplying by 17 doubles the hex digit: 1 gives 11, 15 gives ff. From 16 on the product
    // exceeds a byte and is cut: 16 * 17 = 272 = 0x110 becomes 10, and 19 * 17 = 323 = 0x143
    // becomes 43.
    for (uint8_t i = 0; i < 20; i++) {
        cid.cid_buf[i] = static_cast<uint8_t>(i * 17);
    }
    EXPECT_EQ(hex(cid), "00112233445566778899aabbccddeeff10213243");
    EXPECT_EQ(hex(make_cid(0, 0)), "");
    // Five chars hold two whole bytes as four digits plus the terminator, so the text stops after
    // 0011.
    char small[5];
    EXPECT_STREQ(fnr_cid_str_write(&cid, small, sizeof(small)), "0011");   // cut, never overrun

    uint8_t token[16];
    memset(token, 0xc3, sizeof(token));
    // A token needs 32 digits and a terminator, so 40 chars take it uncut.
    char buf[40];
    std::string want;
    for (int i = 0; i < 16; i++) {
        want += "c3";
    }
    EXPECT_EQ(fnr_sr_token_str_write(token, buf, sizeof(buf)), want);
}

// Shared with gen_cb through its user_data pointer. The return value comes first so that GenCtx{4}
// sets it and leaves the other members at their defaults.
struct GenCtx {
    ssize_t ret;            // what the callback returns
    int calls = 0;
    const fnr_cid_t *seen_ori = nullptr;
};

// Writes at most len bytes but returns the configured value unchanged. With ret 12 and len 8 it
// fills 8 bytes and still claims 12, which lets a test present an overlong claim without
// overrunning the buffer. A negative ret writes nothing.
ssize_t gen_cb(const fnr_cid_t *ori, uint8_t *out, size_t len, void *user_data)
{
    auto *g = static_cast<GenCtx *>(user_data);
    g->calls++;
    g->seen_ori = ori;
    size_t n = g->ret < 0 ? 0 : std::min<size_t>(static_cast<size_t>(g->ret), len);
    memset(out, 0x11, n);
    return g->ret;
}

// Keeps the length of each request, so a test can check both how often random bytes were asked for
// and how many.
struct RandCtx {
    int ret = 0;
    std::vector<size_t> asked;
};

// Fills the output even when it is set to report failure, so the caller has to go by the return
// value and not by the bytes.
int fake_random(uint8_t *out, size_t len, void *ctx)
{
    auto *r = static_cast<RandCtx *>(ctx);
    r->asked.push_back(len);
    memset(out, 0xee, len);
    return r->ret;
}

// The callback's bytes come first and the random source is asked just for the remainder: 4 of 8
// from the callback leaves one request for 4. When nothing remains, or the callback fails, or the
// length is outside 1 to 20, the random source must not be asked at all, which the empty lists
// check.
TEST(CidGenerateTest, CallbackBytesThenRandomRest)
{
    struct Case {
        const char *name;
        bool with_cb;
        ssize_t cb_ret;
        int rand_ret;
        uint32_t len;
        int want;
        const char *want_hex;
        std::vector<size_t> rand_asked;
    };
    const Case cases[] = {
        {"callback writes 4 of 8", true, 4, 0, 8, 0, "11111111eeeeeeee", {4}},
        {"callback writes all", true, 8, 0, 8, 0, "1111111111111111", {}},
        {"callback claims more than offered", true, 12, 0, 8, 0, "1111111111111111", {}},
        {"callback writes none", true, 0, 0, 8, 0, "eeeeeeeeeeeeeeee", {8}},
        {"no callback", false, 0, 0, 20, 0, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", {20}},
        {"callback fails", true, -5, 0, 8, FNR_ECID_GEN, nullptr, {}},
        {"random fails", true, 2, -1, 8, FNR_ECID_GEN, nullptr, {6}},
        {"length 0", false, 0, 0, 0, FNR_ECID_GEN, nullptr, {}},
        {"length 21", false, 0, 0, 21, FNR_ECID_GEN, nullptr, {}},
    };
    fnr_cid_t ori = make_cid(9);
    CaptureLog log;
    for (const Case &c : cases) {
        GenCtx g{c.cb_ret};
        RandCtx r;
        r.ret = c.rand_ret;
        fnr_cid_t out;
        // Junk in the output makes the path_id check below meaningful: generation has to set it to
        // 0 itself.
        memset(&out, 0x77, sizeof(out));
        int ret = fnr_cid_generate(c.len, c.with_cb ? gen_cb : nullptr, &g, fake_random, &r, &log.log, &ori, &out, 42);
        EXPECT_EQ(ret, c.want) << c.name;
        EXPECT_EQ(r.asked, c.rand_asked) << c.name;
        if (c.with_cb && c.len >= 1 && c.len <= 20) {
            EXPECT_EQ(g.calls, 1) << c.name;
            EXPECT_EQ(g.seen_ori, &ori) << c.name;
        }
        // Failing rows carry a null want_hex, which must not reach the string comparison.
        if (c.want == 0) {
            EXPECT_EQ(hex(out), c.want_hex) << c.name;
            EXPECT_EQ(out.cid_seq_num, 42u) << c.name;
            EXPECT_EQ(out.path_id, 0u) << c.name;
        }
    }
    // One log serves all rows; this text comes from the row whose callback returns -5.
    EXPECT_TRUE(log.has("|generate cid failed [ret=-5]|"));
}

// Covers the engine-level wrapper with a file in place of the random device. Length 8 comes from
// the config, 4 bytes from the callback and the other 4 from the file, which gives 11111111
// followed by 5c5c5c5c.
TEST(CidGenerateTest, EngineUsesConfiguredLengthCallbackAndRandomSource)
{
    // A writable array, because mkstemp replaces the X characters in place and the resulting name
    // is used again for the device and the unlink.
    char path[] = "/tmp/cid_test_random_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A single repeated byte makes the expected text independent of where in the file the
    // generator reads.
    std::vector<uint8_t> pattern(2 * FNR_RANDOM_CACHE_SIZE, 0x5c);
    ASSERT_EQ(write(fd, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
    close(fd);
    fnr_random_set_device(path);

    auto engine = std::make_unique<fnr_engine_t>();
    auto config = std::make_unique<fnr_engine_config_t>();
    memset(engine.get(), 0, sizeof(fnr_engine_t));
    memset(config.get(), 0, sizeof(fnr_engine_config_t));
    config->cid_len = 8;
    engine->config = config.get();
    GenCtx g{4};
    engine->eng_callbacks.cid_generate = gen_cb;
    engine->user_data = &g;
    engine->rand_generator = fnr_random_generator_create(nullptr);
    ASSERT_NE(engine->rand_generator, nullptr);

    fnr_cid_t out;
    EXPECT_EQ(fnr_generate_cid(engine.get(), nullptr, &out, 3), 0);
    EXPECT_EQ(hex(out), "111111115c5c5c5c");
    EXPECT_EQ(out.cid_seq_num, 3u);
    EXPECT_EQ(g.seen_ori, nullptr);

    // The two scratch texts are separate, so one log line can show both.
    fnr_cid_t other = make_cid(0xab, 2);
    const char *s = fnr_scid_str(engine.get(), &out);
    const char *d = fnr_dcid_str(engine.get(), &other);
    EXPECT_STREQ(s, "111111115c5c5c5c");
    EXPECT_STREQ(d, "abab");
    uint8_t token[16] = {0x01};
    EXPECT_STREQ(fnr_sr_token_str(engine.get(), token), "01000000000000000000000000000000");

    fnr_random_generator_free(engine->rand_generator);
    fnr_random_set_device(nullptr);
    unlink(path);
}

// Sets ----------------------------------------------------------------------------------------

class CidSetTest : public ::testing::Test {
protected:
    // Path 0 has to exist before any insert, since inserting on an unknown path returns
    // FNR_ENOTFOUND. Table-driven tests also call this by hand after TearDown to begin a row with
    // an empty set.
    void SetUp() override
    {
        fnr_cid_set_init(&set_);
        ASSERT_EQ(fnr_cid_set_add_path(&set_, 0), 0);
    }
    void TearDown() override { fnr_cid_set_destroy(&set_); }

    // The tag doubles as the sequence number, so later lookups and marks by sequence can use the
    // tag. Returns the node held by the set, found again by its bytes; it must not be used after
    // the ID is deleted or the set destroyed. The high default limit keeps the limit out of tests
    // that are not about it.
    fnr_cid_node_t *insert(uint8_t tag, fnr_cid_state_t state, uint64_t path = 0, uint64_t limit = 100)
    {
        fnr_cid_t cid = make_cid(tag, 8, tag);
        EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &cid, state, limit, path), 0);
        return fnr_cid_set_search_cid_in_path(&set_, &cid, path);
    }
    // unused, used, retired, exempt, acked-unused of a path
    std::vector<uint64_t> counts(uint64_t path = 0)
    {
        // The inner set is dereferenced without a check, so the path must have been added.
        fnr_cid_inner_set_t *in = fnr_cid_set_get_inner_set(&set_, path);
        return {in->unused_cnt, in->used_cnt, in->retired_cnt, in->exempt_cnt, in->acked_unused_cnt};
    }

    fnr_cid_set_t set_;
};

// Walks a table of state pairs: staying in place or moving forward succeeds, also when states are
// skipped, and moving back returns FNR_ECID_STATE. Each row starts from a fresh set.
TEST_F(CidSetTest, StatesMoveOnlyForwardAndCountsFollow)
{
    struct Case {
        fnr_cid_state_t from, to;
        int want;
    };
    const Case cases[] = {
        {FNR_CID_UNUSED, FNR_CID_UNUSED, 0},  {FNR_CID_UNUSED, FNR_CID_USED, 0},
        {FNR_CID_UNUSED, FNR_CID_RETIRED, 0}, {FNR_CID_UNUSED, FNR_CID_REMOVED, 0},
        {FNR_CID_USED, FNR_CID_UNUSED, FNR_ECID_STATE}, {FNR_CID_USED, FNR_CID_USED, 0},
        {FNR_CID_USED, FNR_CID_RETIRED, 0},   {FNR_CID_USED, FNR_CID_REMOVED, 0},
        {FNR_CID_RETIRED, FNR_CID_UNUSED, FNR_ECID_STATE}, {FNR_CID_RETIRED, FNR_CID_USED, FNR_ECID_STATE},
        {FNR_CID_RETIRED, FNR_CID_RETIRED, 0}, {FNR_CID_RETIRED, FNR_CID_REMOVED, 0},
        {FNR_CID_REMOVED, FNR_CID_USED, FNR_ECID_STATE}, {FNR_CID_REMOVED, FNR_CID_REMOVED, 0},
    };
    // Uses the state as an index, which relies on UNUSED, USED and RETIRED being 0, 1 and 2 in the
    // order counts() lists them. REMOVED has no counter and reads as 0.
    auto count_of = [](const std::vector<uint64_t> &c, fnr_cid_state_t s) { return s < 3 ? c[s] : 0; };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        TearDown();
        SetUp();
        insert(7, FNR_CID_USED);            // a bystander whose count must not move
        fnr_cid_node_t *node = insert(1, c.from);
        std::vector<uint64_t> before = counts();
        EXPECT_EQ(fnr_cid_switch_to_next_state(&set_, node, c.to, 0), c.want);
        std::vector<uint64_t> after = counts();
        // A refused move and a move to the same state must both leave the counters and the node
        // untouched.
        if (c.want != 0 || c.from == c.to) {
            EXPECT_EQ(after, before);
            EXPECT_EQ(node->state, c.from);
            continue;
        }
        EXPECT_EQ(node->state, c.to);
        for (fnr_cid_state_t s : {FNR_CID_UNUSED, FNR_CID_USED, FNR_CID_RETIRED}) {
            // The state left loses one and the state entered gains one. For USED to RETIRED, used
            // goes from 2 (node and bystander) to 1 and retired from 0 to 1. For a move to REMOVED
            // only the loss shows.
            uint64_t want = count_of(before, s) - (s == c.from) + (s == c.to);
            EXPECT_EQ(count_of(after, s), want) << "state " << s;
        }
    }
}

// The path argument must name the path that holds the node. Here the node lives on path 1, so path
// 0, which exists, and path 5, which does not, both give FNR_ENOTFOUND, and the ID is still unused
// afterwards.
TEST_F(CidSetTest, SwitchRejectsNodesOfAnotherPathOrUnknownPaths)
{
    ASSERT_EQ(fnr_cid_set_add_path(&set_, 1), 0);
    fnr_cid_node_t *node = insert(1, FNR_CID_UNUSED, 1);
    EXPECT_EQ(fnr_cid_switch_to_next_state(&set_, node, FNR_CID_USED, 0), FNR_ENOTFOUND);
    EXPECT_EQ(fnr_cid_switch_to_next_state(&set_, node, FNR_CID_USED, 5), FNR_ENOTFOUND);
    EXPECT_EQ(fnr_cid_switch_to_next_state(&set_, nullptr, FNR_CID_USED, 1), FNR_ENOTFOUND);
    EXPECT_EQ(fnr_cid_set_get_unused_cnt(&set_, 1), 1);
}

TEST_F(CidSetTest, LimitCountsUnusedAndUsedButNotRetiredOrRemoved)
{
    fnr_cid_node_t *first = insert(1, FNR_CID_USED, 0, 2);
    insert(2, FNR_CID_UNUSED, 0, 2);
    fnr_cid_t third = make_cid(3);
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &third, FNR_CID_UNUSED, 2, 0), FNR_ECID_LIMIT);
    // A refused ID must not be left behind in the set.
    EXPECT_EQ(fnr_cid_set_search_cid(&set_, &third), nullptr);

    // Retiring the first ID brings the active ones from 2 down to 1, which makes room for exactly
    // one more under the limit of 2.
    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, first, FNR_CID_RETIRED, 0), 0);
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &third, FNR_CID_UNUSED, 2, 0), 0);
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &third, FNR_CID_UNUSED, 2, 0), FNR_ECID_LIMIT);

    // The limit of 8 is far from reached, so the error can only be about the missing path 9.
    fnr_cid_t on_unknown = make_cid(4);
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &on_unknown, FNR_CID_UNUSED, 8, 9), FNR_ENOTFOUND);
}

// With a limit of 8, eight unused IDs fit beside the exempt one: 8 unused + 1 used - 1 exempt = 8.
// After retirement the sum is 8 + 0 - 0, still 8, so retiring the exempt ID frees no place.
TEST_F(CidSetTest, ClientFirstDcidIsExemptUntilRetired)
{
    // The client's first DCID, in use, does not count against the local limit of 8.
    fnr_cid_t first = make_cid(0xf0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&set_, &first, FNR_CID_USED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_set_exempt(&set_, &first, 0), 0);
    ASSERT_EQ(fnr_cid_set_set_exempt(&set_, &first, 0), 0);     // marking twice counts once
    for (uint8_t i = 1; i <= 8; i++) {
        fnr_cid_t cid = make_cid(i, 8, i);
        EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &cid, FNR_CID_UNUSED, 8, 0), 0) << int(i);
    }
    fnr_cid_t ninth = make_cid(9);
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &ninth, FNR_CID_UNUSED, 8, 0), FNR_ECID_LIMIT);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{8, 1, 0, 1, 0}));

    // Retiring it ends the exemption; it is counted RETIRED and the limit is still full.
    fnr_cid_node_t *node = fnr_cid_set_search_cid_in_path(&set_, &first, 0);
    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, node, FNR_CID_RETIRED, 0), 0);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{8, 0, 1, 0, 0}));
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &ninth, FNR_CID_UNUSED, 8, 0), FNR_ECID_LIMIT);

    // The ninth ID was refused above and is not in the set, so it cannot be marked.
    EXPECT_EQ(fnr_cid_set_set_exempt(&set_, &ninth, 0), FNR_ENOTFOUND);
}

// Skipping RETIRED must end the exemption too. If it stayed at 1 with nothing unused or used, an
// unsigned unused + used - exempt would wrap to a huge number and every later insert would hit the
// limit.
TEST_F(CidSetTest, ExemptIdRemovedWithoutRetiringDoesNotWedgeTheLimit)
{
    fnr_cid_t first = make_cid(0xf0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&set_, &first, FNR_CID_USED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_set_exempt(&set_, &first, 0), 0);
    fnr_cid_node_t *node = fnr_cid_set_search_cid_in_path(&set_, &first, 0);
    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, node, FNR_CID_REMOVED, 0), 0);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(fnr_cid_inner_set_active_cnt(fnr_cid_set_get_inner_set(&set_, 0)), 0u);
    fnr_cid_t next = make_cid(1);
    EXPECT_EQ(fnr_cid_set_insert_cid(&set_, &next, FNR_CID_UNUSED, 2, 0), 0);
}

TEST_F(CidSetTest, PathsCountSeparatelyAndKeepPathStateCounters)
{
    EXPECT_EQ(fnr_cid_set_add_path(&set_, 0), 0);               // existing: nothing added
    ASSERT_EQ(fnr_cid_set_add_path(&set_, 1), 0);
    ASSERT_EQ(fnr_cid_set_add_path(&set_, 2), 0);
    // Index 0 counts the paths in the unused state, where a newly added path starts.
    EXPECT_EQ(set_.set_cnt[0], 3u);

    insert(1, FNR_CID_UNUSED, 0);
    insert(2, FNR_CID_USED, 0);
    insert(3, FNR_CID_UNUSED, 1);
    insert(4, FNR_CID_UNUSED, 1);
    fnr_cid_node_t *retired = insert(5, FNR_CID_UNUSED, 1);
    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, retired, FNR_CID_RETIRED, 1), 0);

    struct Case {
        uint64_t path;
        int64_t unused, used, retired;
    };
    // Path 2 exists but is empty and reports 0, while the unknown path 7 reports -1. Neither has
    // an unused ID.
    for (Case c : {Case{0, 1, 1, 0}, Case{1, 2, 0, 1}, Case{2, 0, 0, 0}, Case{7, -1, -1, -1}}) {
        EXPECT_EQ(fnr_cid_set_get_unused_cnt(&set_, c.path), c.unused) << c.path;
        EXPECT_EQ(fnr_cid_set_get_used_cnt(&set_, c.path), c.used) << c.path;
        EXPECT_EQ(fnr_cid_set_get_retired_cnt(&set_, c.path), c.retired) << c.path;
        EXPECT_EQ(fnr_cid_set_has_unused_cid(&set_, c.path), c.unused > 0) << c.path;
    }

    // Search over all paths reports where the ID lives.
    fnr_cid_t probe = make_cid(4);
    // The search also writes to its argument: the probe goes in with path 0 and sequence 0 and
    // comes back with those of the stored ID, 1 and 4.
    fnr_cid_node_t *found = fnr_cid_set_search_cid(&set_, &probe);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(probe.path_id, 1u);
    EXPECT_EQ(probe.cid_seq_num, 4u);
    EXPECT_EQ(fnr_cid_set_search_cid_in_path(&set_, &probe, 0), nullptr);
    EXPECT_EQ(fnr_cid_set_search_seq_in_path(&set_, 4, 1), found);
    EXPECT_EQ(fnr_cid_set_search_seq_in_path(&set_, 4, 0), nullptr);

    // Path states: counters move with the inner set; unknown paths and indexes change nothing.
    fnr_cid_set_set_path_state(&set_, 0, FNR_CID_SET_PATH_USED);
    // Path 1 goes through USED to CLOSING, so it must leave the used counter again. Of the three
    // paths one each ends up unused, used and closing; path 9 and state 4 are ignored.
    fnr_cid_set_set_path_state(&set_, 1, FNR_CID_SET_PATH_USED);
    fnr_cid_set_set_path_state(&set_, 1, FNR_CID_SET_PATH_CLOSING);
    fnr_cid_set_set_path_state(&set_, 9, FNR_CID_SET_PATH_USED);
    fnr_cid_set_set_path_state(&set_, 2, 4);
    EXPECT_EQ(set_.set_cnt[0], 1u);
    EXPECT_EQ(set_.set_cnt[1], 1u);
    EXPECT_EQ(set_.set_cnt[2], 1u);
    ASSERT_NE(fnr_cid_set_find_unused_path(&set_), nullptr);
    EXPECT_EQ(fnr_cid_set_find_unused_path(&set_)->path_id, 2u);

    // A known path starts at 0, so -1 is left to mean that the path does not exist.
    EXPECT_EQ(fnr_cid_set_get_largest_seq(&set_, 1), 0);
    EXPECT_EQ(fnr_cid_set_set_largest_seq(&set_, 1, 12), 0);
    EXPECT_EQ(fnr_cid_set_get_largest_seq(&set_, 1), 12);
    EXPECT_EQ(fnr_cid_set_set_largest_seq(&set_, 8, 1), -1);
    EXPECT_EQ(fnr_cid_set_get_largest_seq(&set_, 8), -1);
}

// Taking an ID also moves it to USED, which is why the second call returns the next one and the
// used count ends at 3. An unknown path gives the same error as a path with none left.
TEST_F(CidSetTest, UnusedIdsAreHandedOutOldestFirst)
{
    insert(1, FNR_CID_USED);
    insert(2, FNR_CID_UNUSED);
    insert(3, FNR_CID_UNUSED);
    fnr_cid_t out;
    ASSERT_EQ(fnr_cid_set_get_unused_cid(&set_, &out, 0), 0);
    EXPECT_EQ(out.cid_buf[0], 2);
    ASSERT_EQ(fnr_cid_set_get_unused_cid(&set_, &out, 0), 0);
    EXPECT_EQ(out.cid_buf[0], 3);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 3, 0, 0, 0}));
    EXPECT_EQ(fnr_cid_set_get_unused_cid(&set_, &out, 0), FNR_ENO_UNUSED_CID);
    EXPECT_EQ(fnr_cid_set_get_unused_cid(&set_, &out, 4), FNR_ENO_UNUSED_CID);
}

// The counter covers IDs that are both acknowledged and still UNUSED, so it must drop when such an
// ID is used or deleted: 2 after the marks, 1 after the switch, 0 after the delete. Marks for an
// unknown sequence number or path do nothing.
TEST_F(CidSetTest, AcknowledgedUnusedCountFollowsMarksMovesAndDeletes)
{
    fnr_cid_node_t *a = insert(1, FNR_CID_UNUSED);
    insert(2, FNR_CID_UNUSED);
    insert(3, FNR_CID_USED);
    fnr_cid_set_mark_acked(&set_, 0, 1);
    fnr_cid_set_mark_acked(&set_, 0, 1);        // twice counts once
    fnr_cid_set_mark_acked(&set_, 0, 2);
    fnr_cid_set_mark_acked(&set_, 0, 3);        // USED: marked, not counted
    fnr_cid_set_mark_acked(&set_, 0, 99);
    fnr_cid_set_mark_acked(&set_, 5, 1);
    EXPECT_EQ(counts()[4], 2u);

    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, a, FNR_CID_USED, 0), 0);
    EXPECT_EQ(counts()[4], 1u);
    fnr_cid_t two = make_cid(2);
    EXPECT_EQ(fnr_cid_set_delete_cid(&set_, &two, 0), 0);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 2, 0, 0, 0}));
    EXPECT_EQ(fnr_cid_set_delete_cid(&set_, &two, 0), -1);
    EXPECT_EQ(fnr_cid_set_delete_cid(&set_, &two, 3), -1);
}

// Deletes the head and then the tail of a list of three, so the middle node has to become both. If
// the tail were not moved back, the append at the end would go to a freed node.
TEST_F(CidSetTest, DeleteKeepsListOrderAndExemptCount)
{
    fnr_cid_t first = make_cid(1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&set_, &first, FNR_CID_USED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_set_exempt(&set_, &first, 0), 0);
    insert(2, FNR_CID_UNUSED);
    insert(3, FNR_CID_UNUSED);
    EXPECT_EQ(fnr_cid_set_delete_cid(&set_, &first, 0), 0);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{2, 0, 0, 0, 0}));
    fnr_cid_t three = make_cid(3);
    EXPECT_EQ(fnr_cid_set_delete_cid(&set_, &three, 0), 0);
    fnr_cid_inner_set_t *in = fnr_cid_set_get_inner_set(&set_, 0);
    ASSERT_EQ(in->cid_head, in->cid_tail);
    EXPECT_EQ(in->cid_head->cid.cid_buf[0], 2);
    insert(4, FNR_CID_UNUSED);                 // appended after the survivor
    EXPECT_EQ(in->cid_tail->cid.cid_buf[0], 4);
    EXPECT_EQ(in->cid_head->next, in->cid_tail);
}

// Retirement and the RETIRE_CID timer ---------------------------------------------------------

struct RetireFixture {
    // The set and the log belong to the test object; this struct only points at them.
    fnr_cid_set_t *set;
    fnr_log_t *log;
    fnr_timer_manager_t timers;
    std::vector<uint64_t> removed;   // sequence numbers handed to the remover
};

// Handler for the RETIRE_CID timer: runs one removal pass for the given time. The remover callback
// stores the sequence number and not the pointer, because the ID is freed after it returns.
void retire_cid_timeout(fnr_timer_type_t, uint64_t now, void *user_data)
{
    auto *f = static_cast<RetireFixture *>(user_data);
    fnr_cid_set_remove_retired(
        f->set, now, &f->timers, f->log,
        [](void *ctx, const fnr_cid_t *cid) { static_cast<RetireFixture *>(ctx)->removed.push_back(cid->cid_seq_num); },
        f);
}

class CidRetireTest : public CidSetTest {
protected:
    // The base fixture comes first so that path 0 exists, and the handler is entered in the table
    // before the timer manager is given it. The manager passes f_ back as user_data, which is what
    // retire_cid_timeout casts to.
    void SetUp() override
    {
        CidSetTest::SetUp();
        handlers_[FNR_TIMER_RETIRE_CID] = retire_cid_timeout;
        f_.set = &set_;
        f_.log = &log_.log;
        fnr_timer_manager_init(&f_.timers, &log_.log, &f_, handlers_);
    }
    fnr_timer_handler_pt handlers_[FNR_TIMER_TYPE_N] = {};
    CaptureLog log_;
    RetireFixture f_;
};

// The retire time is now plus three times the given interval: 1000 + 3 * 100 = 1300 for a and 1200
// + 3 * 100 = 1500 for b. The timer follows the earliest one, so retiring b does not move it, and
// the pass at 1300 removes a and arms it again for 1500.
TEST_F(CidRetireTest, RetiredIdIsRemovedWhenItsTimeIsReachedExactly)
{
    fnr_cid_node_t *a = insert(1, FNR_CID_USED);
    fnr_cid_node_t *b = insert(2, FNR_CID_USED);
    ASSERT_EQ(fnr_cid_set_retire_node(&set_, a, 1000, 100, &f_.timers, &log_.log), 0);   // 1300
    EXPECT_TRUE(log_.has("|retired|cid:0101010101010101|seq:1|len:8|"));
    EXPECT_EQ(a->retired_ts, 1300u);
    EXPECT_TRUE(fnr_timer_is_set(&f_.timers, FNR_TIMER_RETIRE_CID));
    EXPECT_EQ(fnr_timer_get_expire_time(&f_.timers, FNR_TIMER_RETIRE_CID), 1300u);
    ASSERT_EQ(fnr_cid_set_retire_node(&set_, b, 1200, 100, &f_.timers, nullptr), 0);   // 1500
    EXPECT_EQ(fnr_timer_get_expire_time(&f_.timers, FNR_TIMER_RETIRE_CID), 1300u);     // armed: kept
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 0, 2, 0, 0}));

    // One tick early: the ID must still be there.
    fnr_timer_manager_expire(&f_.timers, 1299);
    EXPECT_EQ(a->state, FNR_CID_RETIRED);

    fnr_timer_manager_expire(&f_.timers, 1300);     // exactly the retire time
    EXPECT_EQ(f_.removed, std::vector<uint64_t>{1});   // handed over, then freed
    fnr_cid_t one = make_cid(1);
    EXPECT_EQ(fnr_cid_set_search_cid(&set_, &one), nullptr);
    EXPECT_EQ(b->state, FNR_CID_RETIRED);
    EXPECT_TRUE(fnr_timer_is_set(&f_.timers, FNR_TIMER_RETIRE_CID));   // re-armed for b
    EXPECT_EQ(fnr_timer_get_expire_time(&f_.timers, FNR_TIMER_RETIRE_CID), 1500u);
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 0, 1, 0, 0}));

    fnr_timer_manager_expire(&f_.timers, 1500);
    EXPECT_EQ(f_.removed, (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(fnr_timer_is_set(&f_.timers, FNR_TIMER_RETIRE_CID));
    EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 0, 0, 0, 0}));
    // Removed IDs leave the set: it does not grow with every rotation.
    EXPECT_EQ(fnr_cid_set_count_nodes(&set_), 0u);
    EXPECT_TRUE(log_.has("|retired->removed|cid:0202020202020202|seq:2|len:8|"));
}

// With an interval of 0 the retire time is 500 + 3 * 0 = 500, so a pass at the same time already
// removes the ID and leaves the timer off.
TEST_F(CidRetireTest, WithoutPathsTheIdRetiresAtNowAndGoesInTheSamePass)
{
    fnr_cid_node_t *a = insert(1, FNR_CID_USED);
    ASSERT_EQ(fnr_cid_set_retire_node(&set_, a, 500, 0, &f_.timers, nullptr), 0);
    EXPECT_EQ(fnr_timer_get_expire_time(&f_.timers, FNR_TIMER_RETIRE_CID), 500u);
    fnr_timer_manager_expire(&f_.timers, 500);
    EXPECT_EQ(f_.removed, std::vector<uint64_t>{1});
    EXPECT_EQ(fnr_cid_set_count_nodes(&set_), 0u);
    EXPECT_FALSE(fnr_timer_is_set(&f_.timers, FNR_TIMER_RETIRE_CID));
}

TEST_F(CidRetireTest, RetiringTwiceOrBackwardsFails)
{
    fnr_cid_node_t *a = insert(1, FNR_CID_USED);
    ASSERT_EQ(fnr_cid_set_retire_node(&set_, a, 0, 10, &f_.timers, nullptr), 0);
    // The switch changes the state but does not free the node, so it can still be passed to the
    // retire call below.
    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, a, FNR_CID_REMOVED, 0), 0);
    EXPECT_EQ(fnr_cid_set_retire_node(&set_, a, 0, 10, &f_.timers, &log_.log), FNR_ECID_STATE);
    EXPECT_TRUE(log_.has("|set cid retired error|"));
    EXPECT_EQ(fnr_cid_set_retire_node(&set_, nullptr, 0, 10, &f_.timers, nullptr), FNR_ENOTFOUND);
}

// Switching the state directly skips retire_node, so the ID has no retire time and no timer is
// armed; the test arms it by hand. The pass must then keep the ID and leave the timer off, since
// there is no time to wait for.
TEST_F(CidRetireTest, RetiredIdWithoutRetireTimeDoesNotRearm)
{
    fnr_cid_node_t *a = insert(1, FNR_CID_USED);
    ASSERT_EQ(fnr_cid_switch_to_next_state(&set_, a, FNR_CID_RETIRED, 0), 0);   // no time set
    fnr_timer_set(&f_.timers, FNR_TIMER_RETIRE_CID, 0, 10);
    fnr_timer_manager_expire(&f_.timers, 10);
    EXPECT_EQ(a->state, FNR_CID_RETIRED);
    EXPECT_FALSE(fnr_timer_is_set(&f_.timers, FNR_TIMER_RETIRE_CID));
    EXPECT_TRUE(log_.has("|next_time is not assigned a value|"));
}

// Path 0 offers only the current ID and an UNUSED one, so the search goes on to path 1 and takes
// ID 3, which was inserted before ID 4.
TEST_F(CidSetTest, UpdateUserCidTakesFirstOtherUsedIdInPathAndIssueOrder)
{
    ASSERT_EQ(fnr_cid_set_add_path(&set_, 1), 0);
    fnr_cid_node_t *current = insert(1, FNR_CID_USED, 0);
    insert(2, FNR_CID_UNUSED, 0);
    insert(3, FNR_CID_USED, 1);
    insert(4, FNR_CID_USED, 1);
    fnr_cid_copy(&set_.user_cid, &current->cid);

    struct Seen {
        int calls = 0;
        std::string old_hex, new_hex;
    } seen;
    // Captures nothing and gets its state through ctx, so it can serve as a plain function
    // pointer. It stores texts, not the ID pointers, which need not outlive the call.
    auto notify = [](void *ctx, const fnr_cid_t *o, const fnr_cid_t *n) {
        auto *s = static_cast<Seen *>(ctx);
        s->calls++;
        s->old_hex = hex(*o);
        s->new_hex = hex(*n);
    };
    ASSERT_EQ(fnr_cid_set_update_user_cid(&set_, notify, &seen), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.old_hex, hex(make_cid(1)));
    EXPECT_EQ(seen.new_hex, hex(make_cid(3)));
    // The cached text has to change together with the ID, or the two would disagree.
    EXPECT_EQ(std::string(set_.user_cid_str), hex(make_cid(3)));
    EXPECT_EQ(set_.user_cid.path_id, 1u);

    // Only the current one is USED: nothing to switch to.
    TearDown();
    SetUp();
    // The earlier node went away with the old set, so the pointer must be taken anew.
    current = insert(1, FNR_CID_USED, 0);
    insert(2, FNR_CID_UNUSED, 0);
    fnr_cid_copy(&set_.user_cid, &current->cid);
    EXPECT_EQ(fnr_cid_set_update_user_cid(&set_, nullptr, nullptr), FNR_ENO_UNUSED_CID);
}

// Issuing -------------------------------------------------------------------------------------

// Stands in for the NEW_CONNECTION_ID writers: registers one UNUSED ID per call and records it.
struct Issuer {
    fnr_cid_set_t *set;
    // Starts at 100 to stay clear of the small tags the tests insert themselves.
    uint8_t next_tag = 100;
    std::vector<std::pair<uint64_t, int>> written;     // (path, mp)
    // Compared with the number of IDs already written, so 1 makes the second call fail and -1
    // never matches.
    int fail_on_call = -1;
    bool register_nothing = false;
};

// The failure check comes before the record, so a failed call does not appear in written. The
// insert's own limit of 100 is kept out of the way: stopping at the peer's limit is the caller's
// job.
int issue_one(void *ctx, uint64_t path_id, uint64_t, int mp)
{
    auto *is = static_cast<Issuer *>(ctx);
    if (static_cast<int>(is->written.size()) == is->fail_on_call) {
        return FNR_ENOBUF;
    }
    is->written.emplace_back(path_id, mp);
    if (is->register_nothing) {
        return 0;
    }
    fnr_cid_t cid = make_cid(is->next_tag++);
    return fnr_cid_set_insert_cid(is->set, &cid, FNR_CID_UNUSED, 100, path_id);
}

class CidIssueTest : public CidSetTest {
protected:
    // Also points the issuer at the set, so it must be called again after issuer_ is replaced by a
    // fresh one.
    fnr_cid_issue_params_t params(uint64_t peer_limit)
    {
        fnr_cid_issue_params_t p{};
        p.peer_cid_limit = peer_limit;
        p.write_new_cid = issue_one;
        p.ctx = &issuer_;
        issuer_.set = &set_;
        return p;
    }
    Issuer issuer_;
};

// One ID is in use, so a peer limit of 2 leaves room for 1, a limit of 3 for 2, and a limit of 1
// for none. A limit of 8 would leave room for 7, but issuing stops once two are unused.
TEST_F(CidIssueTest, TopUpStopsAtPeerLimitOrTwoUnused)
{
    struct Case {
        uint64_t peer_limit;
        size_t want_written;
    };
    for (Case c : {Case{2, 1}, Case{3, 2}, Case{8, 2}, Case{1, 0}}) {
        TearDown();
        SetUp();
        issuer_ = Issuer{};
        insert(1, FNR_CID_USED);                // the first SCID, in use
        fnr_cid_issue_params_t p = params(c.peer_limit);
        EXPECT_EQ(fnr_cid_try_add_new_conn_ids(&set_, &p), 0);
        EXPECT_EQ(issuer_.written.size(), c.want_written) << c.peer_limit;
        for (auto &w : issuer_.written) {
            EXPECT_EQ(w, (std::pair<uint64_t, int>{0, 0}));
        }
        // A second pass adds nothing more.
        EXPECT_EQ(fnr_cid_try_add_new_conn_ids(&set_, &p), 0);
        EXPECT_EQ(issuer_.written.size(), c.want_written) << c.peer_limit;
    }
}

// A writer that reports success without registering anything never raises the unused count, so the
// top-up must stop after one such call or it would loop forever. A writer error ends it too and is
// returned, with the ID written before it kept.
TEST_F(CidIssueTest, TopUpEndsWhenTheWriterRegistersNothingOrFails)
{
    insert(1, FNR_CID_USED);
    fnr_cid_issue_params_t p = params(8);
    issuer_.register_nothing = true;
    EXPECT_EQ(fnr_cid_try_add_new_conn_ids(&set_, &p), 0);
    EXPECT_EQ(issuer_.written.size(), 1u);

    issuer_ = Issuer{};
    p = params(8);
    issuer_.fail_on_call = 1;
    EXPECT_EQ(fnr_cid_try_add_new_conn_ids(&set_, &p), FNR_ENOBUF);
    EXPECT_EQ(issuer_.written.size(), 1u);
}

TEST_F(CidIssueTest, MultipathTopsUpFirstUnusedThenUsedThenOtherUnusedUpToMaxPathId)
{
    for (uint64_t id = 1; id <= 4; id++) {
        ASSERT_EQ(fnr_cid_set_add_path(&set_, id), 0);
    }
    insert(1, FNR_CID_USED, 0);
    fnr_cid_set_set_path_state(&set_, 0, FNR_CID_SET_PATH_USED);
    fnr_cid_set_set_path_state(&set_, 1, FNR_CID_SET_PATH_CLOSING);     // skipped
    // With a limit of 2, path 0 has room for one ID beside the one in use, while the empty paths
    // take two.
    fnr_cid_issue_params_t p = params(2);
    p.multipath_on = 1;
    p.multipath_version = FNR_MULTIPATH_62;
    p.max_path_id = 3;
    EXPECT_EQ(fnr_cid_try_add_new_conn_ids(&set_, &p), 0);
    // path 2 (first unused) gets two, path 0 (in use) one, path 3 two, path 4 is above max.
    std::vector<std::pair<uint64_t, int>> want = {{2, 1}, {2, 1}, {0, 1}, {3, 1}, {3, 1}};
    EXPECT_EQ(issuer_.written, want);

    // Multipath version below 10 behaves as without multipath: path 0 only, NEW_CONNECTION_ID.
    issuer_.written.clear();
    p.multipath_version = 9;
    // Path 0 now holds one used and one unused ID, so a limit of 3 leaves room for exactly one
    // more.
    p.peer_cid_limit = 3;
    EXPECT_EQ(fnr_cid_try_add_new_conn_ids(&set_, &p), 0);
    EXPECT_EQ(issuer_.written, (std::vector<std::pair<uint64_t, int>>{{0, 0}}));
}

// Each row builds fresh sets with paths 0 to 2. Only path 1 receives IDs, so when its condition
// fails, path 2 cannot stand in for it and the search has to report FNR_ENO_PATH_ID.
TEST(CidPathIdTest, AvailablePathIdNeedsPeerUnusedIdAndAnAcknowledgedOwnId)
{
    struct Case {
        const char *name;
        uint32_t mp_on, mp_version;
        bool peer_has_unused, own_acked;
        int want;
    };
    const Case cases[] = {
        {"all conditions", 1, FNR_MULTIPATH_62, true, true, 0},
        {"version 10", 1, FNR_MULTIPATH_10, true, true, 0},
        {"multipath off", 0, FNR_MULTIPATH_62, true, true, FNR_ENO_PATH_ID},
        {"version below 10", 1, 9, true, true, FNR_ENO_PATH_ID},
        {"peer has no unused ID", 1, FNR_MULTIPATH_62, false, true, FNR_ENO_PATH_ID},
        {"own ID not acknowledged", 1, FNR_MULTIPATH_62, true, false, FNR_ENO_PATH_ID},
    };
    for (const Case &c : cases) {
        fnr_cid_set_t scid, dcid;
        fnr_cid_set_init(&scid);
        fnr_cid_set_init(&dcid);
        ASSERT_EQ(fnr_cid_sets_add_paths(&scid, &dcid, 0, 2), 0);
        // Path 0 is taken out of the unused paths, so the expected answer is 1.
        fnr_cid_set_set_path_state(&scid, 0, FNR_CID_SET_PATH_USED);
        fnr_cid_t own = make_cid(1, 8, 1), peer = make_cid(2, 8, 1);
        ASSERT_EQ(fnr_cid_set_insert_cid(&scid, &own, FNR_CID_UNUSED, 8, 1), 0);
        if (c.own_acked) {
            fnr_cid_set_mark_acked(&scid, 1, 1);
        }
        ASSERT_EQ(fnr_cid_set_insert_cid(&dcid, &peer, c.peer_has_unused ? FNR_CID_UNUSED : FNR_CID_USED, 8, 1), 0);
        // A value no row expects, so a result of 1 shows that the call wrote it.
        uint64_t path_id = 99;
        EXPECT_EQ(fnr_cid_find_available_path_id(&scid, &dcid, c.mp_on, c.mp_version, &path_id), c.want) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(path_id, 1u) << c.name;
        }
        fnr_cid_set_destroy(&scid);
        fnr_cid_set_destroy(&dcid);
    }
}

// The first set already has path 0 and the second does not, which shows that the range goes to
// each set as given and that neither gains a path outside it. Ranges 1 to 3 and 2 to 4 overlap,
// and paths 2 and 3 must appear once, in ascending order.
TEST(CidPathIdTest, AddPathsAppendsTheRangeToBothSets)
{
    fnr_cid_set_t scid, dcid;
    fnr_cid_set_init(&scid);
    fnr_cid_set_init(&dcid);
    ASSERT_EQ(fnr_cid_set_add_path(&scid, 0), 0);
    ASSERT_EQ(fnr_cid_sets_add_paths(&scid, &dcid, 1, 3), 0);
    ASSERT_EQ(fnr_cid_sets_add_paths(&scid, &dcid, 2, 4), 0);     // overlap adds only 4
    std::vector<uint64_t> s_ids, d_ids;
    for (auto *in = scid.inner_set_head; in != nullptr; in = in->next) {
        s_ids.push_back(in->path_id);
    }
    for (auto *in = dcid.inner_set_head; in != nullptr; in = in->next) {
        d_ids.push_back(in->path_id);
    }
    EXPECT_EQ(s_ids, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(d_ids, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(scid.set_cnt[0], 5u);
    fnr_cid_set_destroy(&scid);
    fnr_cid_set_destroy(&dcid);
    // Destroying also resets the list head and the counters, not just the memory behind them.
    EXPECT_EQ(scid.inner_set_head, nullptr);
    EXPECT_EQ(scid.set_cnt[0], 0u);
}

} // namespace
