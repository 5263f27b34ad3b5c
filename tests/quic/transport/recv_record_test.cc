/*
 * Tests the bookkeeping behind acknowledgements: the set of received packet numbers kept as
 * descending ranges, the record of ACKs sent, and the ring of receive timestamps. The range tests
 * feed numbers in and compare result codes and ranges, with ranges_of flattening the list and
 * check_invariants verifying its shape. Two limits shape the expected results: a cap on the number
 * of ranges, and the bound del_from, below which numbers count as forgotten. A randomized run
 * compares the record with a plain set.
 */
#include "quic/transport/recv_record.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

std::vector<fnr_pktno_range_t> ranges_of(const fnr_recv_record_t &rr)
{
    std::vector<fnr_pktno_range_t> out;
    for (auto *n = fnr_recv_record_first(&rr); n != nullptr; n = fnr_recv_record_next(&rr, n)) {
        out.push_back(n->range);
    }
    return out;
}

// Ranges are highest first, disjoint, not touching, and the count matches.
void check_invariants(const fnr_recv_record_t &rr)
{
    auto r = ranges_of(rr);
    ASSERT_EQ(r.size(), size_t(rr.count));
    ASSERT_LE(rr.count, FNR_RECV_RECORD_MAX_RANGES);
    for (size_t i = 0; i < r.size(); i++) {
        ASSERT_LE(r[i].low, r[i].high);
        ASSERT_GE(r[i].low, rr.del_from);
        if (i + 1 < r.size()) {
            // The strict comparison also rejects neighbours that should have merged: {7,7}
            // followed by {5,5} passes as 6 < 7, while {6,6} followed by {5,5} fails as 6 < 6.
            ASSERT_LT(r[i + 1].high + 1, r[i].low);
        }
    }
}

struct RecvRecord : ::testing::Test {
    fnr_recv_record_t rr;
    void SetUp() override { fnr_recv_record_init(&rr); }
    void TearDown() override { fnr_recv_record_destroy(&rr); }
};

TEST_F(RecvRecord, MergesAndReportsDuplicates)
{
    EXPECT_EQ(fnr_recv_record_add(&rr, 5), FNR_RECV_RECORD_NEW);
    EXPECT_EQ(fnr_recv_record_add(&rr, 7), FNR_RECV_RECORD_NEW);
    EXPECT_EQ(rr.count, 2);
    // 6 touches both {5,5} and {7,7}, so the two ranges must collapse into {5,7} and the count
    // falls from 2 to 1.
    EXPECT_EQ(fnr_recv_record_add(&rr, 6), FNR_RECV_RECORD_NEW);
    ASSERT_EQ(ranges_of(rr).size(), 1u);
    EXPECT_EQ(ranges_of(rr)[0].low, 5u);
    EXPECT_EQ(ranges_of(rr)[0].high, 7u);
    EXPECT_EQ(fnr_recv_record_add(&rr, 6), FNR_RECV_RECORD_DUP);
    EXPECT_EQ(fnr_recv_record_add(&rr, 4), FNR_RECV_RECORD_NEW); // extends the lowest range down
    EXPECT_EQ(fnr_recv_record_add(&rr, 8), FNR_RECV_RECORD_NEW); // extends the highest range up
    EXPECT_EQ(fnr_recv_record_largest(&rr), 8u);
    EXPECT_EQ(rr.count, 1);
    check_invariants(rr);
}

TEST_F(RecvRecord, FullRecordDropsLowestAndForgetsIt)
{
    // A step of 4 leaves three missing numbers between neighbours, so nothing merges and the 64
    // numbers 10 to 262 fill all 64 ranges. 100 later falls between 98 and 102 without touching
    // either, which forces a new range.
    for (uint64_t i = 0; i < 64; i++) {
        ASSERT_EQ(fnr_recv_record_add(&rr, 10 + 4 * i), FNR_RECV_RECORD_NEW);
    }
    ASSERT_EQ(rr.count, 64);
    // between two ranges: inserted, the lowest range {10,10} goes
    EXPECT_EQ(fnr_recv_record_add(&rr, 100), FNR_RECV_RECORD_NEW);
    EXPECT_EQ(rr.count, 64);
    EXPECT_EQ(ranges_of(rr).back().low, 14u);
    // the dropped number is reported as forgotten, not as new
    EXPECT_EQ(fnr_recv_record_add(&rr, 10), FNR_RECV_RECORD_FORGOTTEN);
    // below every range and not adjacent while full: not recorded, and said so
    EXPECT_EQ(fnr_recv_record_add(&rr, 11), FNR_RECV_RECORD_FORGOTTEN);
    // adjacent to the lowest range: extends it even when full
    EXPECT_EQ(fnr_recv_record_add(&rr, 13), FNR_RECV_RECORD_NEW);
    check_invariants(rr);
}

// fnr_recv_record_seen answers, without changing the record, whether a number is not new: the
// duplicate check before a packet's frames run relies on it agreeing with fnr_recv_record_add.
TEST_F(RecvRecord, SeenAgreesWithAddAlsoWhenFull)
{
    struct Case {
        const char *name;
        uint64_t pn;
        bool seen;
    };
    // 64 ranges {10}, {14}, ..., {262} after forgetting below 5.
    const Case cases[] = {
        {"forgotten below the bound", 4, true},
        {"below every range of a full record", 7, true},
        {"adjacent to the lowest range", 9, false},
        {"the lowest range", 10, true},
        {"in a gap", 12, false},
        {"a middle range", 138, true},
        {"above every range", 300, false},
    };
    for (uint64_t i = 0; i < 64; i++) {
        ASSERT_EQ(fnr_recv_record_add(&rr, 10 + 4 * i), FNR_RECV_RECORD_NEW);
    }
    // No range is removed, as the lowest is 10, but the bound rises to 5. That puts 7 above the
    // bound, so it is refused only because the record is full and 7 does not touch 10.
    fnr_recv_record_del(&rr, 5);
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(fnr_recv_record_seen(&rr, tc.pn), tc.seen);
        // fnr_recv_record_add changes the record, so each case runs on its own copy and rr stays
        // full for the next one.
        fnr_recv_record_t copy;
        fnr_recv_record_init(&copy);
        for (auto *n = fnr_recv_record_first(&rr); n != nullptr; n = fnr_recv_record_next(&rr, n)) {
            for (uint64_t v = n->range.low; v <= n->range.high; v++) ASSERT_EQ(fnr_recv_record_add(&copy, v), 0);
        }
        // Re-adding the numbers restores the ranges but not the bound, which has to be carried
        // over separately for the copy to give the same answers.
        copy.del_from = rr.del_from;
        EXPECT_EQ(fnr_recv_record_add(&copy, tc.pn) != FNR_RECV_RECORD_NEW, tc.seen);
        // Holds for both outcomes: 12 is now recorded in its gap, and 7 was refused but still
        // counts as not new.
        EXPECT_TRUE(fnr_recv_record_seen(&copy, tc.pn)) << "seen once added or refused";
        fnr_recv_record_destroy(&copy);
    }
    // Half-empty record: a low number is still new.
    fnr_recv_record_t few;
    fnr_recv_record_init(&few);
    // With a single range there is room for another, so 7 is new here although it lies below every
    // range, unlike in the full record above.
    ASSERT_EQ(fnr_recv_record_add(&few, 50), FNR_RECV_RECORD_NEW);
    EXPECT_FALSE(fnr_recv_record_seen(&few, 7));
    fnr_recv_record_destroy(&few);
}

TEST_F(RecvRecord, DeleteBelowBound)
{
    for (uint64_t pn : {3, 4, 5, 8, 9, 10, 11, 12}) {
        ASSERT_EQ(fnr_recv_record_add(&rr, pn), FNR_RECV_RECORD_NEW);
    }
    // The bound itself is kept: {3,5} goes entirely and {8,12} is cut to {10,12}.
    fnr_recv_record_del(&rr, 10);
    auto r = ranges_of(rr);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].low, 10u);
    EXPECT_EQ(r[0].high, 12u);
    EXPECT_EQ(fnr_recv_record_add(&rr, 4), FNR_RECV_RECORD_FORGOTTEN);
    fnr_recv_record_del(&rr, 2); // a lower bound changes nothing
    EXPECT_EQ(rr.del_from, 10u);
    check_invariants(rr);
}

TEST_F(RecvRecord, RandomSequencesMatchAModel)
{
    // The seed differs on each run and is added to failure messages, so a failing sequence can be
    // replayed by fixing it.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    std::set<uint64_t> seen;
    for (int step = 0; step < 4000; step++) {
        // 300 possible numbers can form up to 150 separate ranges, more than the record holds, so
        // eviction can occur as well as merging.
        uint64_t pn = rng() % 300;
        int res = fnr_recv_record_add(&rr, pn);
        // A refusal is legitimate only below the bound or when the record is full. The number
        // stays out of the model, because the record does not hold it.
        if (res == FNR_RECV_RECORD_FORGOTTEN) {
            ASSERT_TRUE(pn < rr.del_from || rr.count == FNR_RECV_RECORD_MAX_RANGES);
            continue;
        }
        ASSERT_EQ(res, seen.count(pn) ? FNR_RECV_RECORD_DUP : FNR_RECV_RECORD_NEW) << pn;
        seen.insert(pn);
        if (step % 500 == 499) {
            uint64_t bound = rng() % 300;
            fnr_recv_record_del(&rr, bound);
        }
        // drop from the model whatever the record forgot
        for (auto it = seen.begin(); it != seen.end() && *it < rr.del_from;) {
            it = seen.erase(it);
        }
        check_invariants(rr);
        // Checks one direction only, that the record holds nothing the model lacks. A number lost
        // by the record shows up when it is drawn again, as NEW where the model expects DUP.
        for (auto &r : ranges_of(rr)) {
            for (uint64_t v = r.low; v <= r.high; v++) {
                ASSERT_TRUE(seen.count(v)) << v;
            }
        }
    }
}

TEST(RecvRecordMove, MovesRangesAndEmptiesSource)
{
    fnr_recv_record_t a, b;
    fnr_recv_record_init(&a);
    fnr_recv_record_init(&b);
    ASSERT_EQ(fnr_recv_record_add(&a, 1), 0);
    ASSERT_EQ(fnr_recv_record_add(&a, 5), 0);
    ASSERT_EQ(fnr_recv_record_add(&b, 9), 0);
    // The destination's earlier content is replaced, not merged: 9 is gone, so the largest becomes
    // 5. Both records are still destroyed at the end.
    fnr_recv_record_move(&b, &a);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(fnr_recv_record_first(&a), nullptr);
    EXPECT_EQ(b.count, 2);
    EXPECT_EQ(fnr_recv_record_largest(&b), 5u);
    char buf[128];
    fnr_recv_record_print(&b, buf, sizeof buf);
    EXPECT_STREQ(buf, "#5-5#1-1#0-0#v0429");
    fnr_recv_record_destroy(&a);
    fnr_recv_record_destroy(&b);
}

TEST(AckSentRecord, OneEntryPerRttAndForgetOnAck)
{
    fnr_ack_sent_record_t rec;
    ASSERT_EQ(fnr_ack_sent_record_init(&rec), 0);
    const uint64_t srtt = 1000;
    ASSERT_EQ(fnr_ack_sent_record_add(&rec, 10, 100, srtt, 5000), 0);
    ASSERT_EQ(fnr_ack_sent_record_add(&rec, 11, 101, srtt, 5500), 0); // within one RTT: ignored
    EXPECT_EQ(fnr_ring_array_size(rec.ack_sent), 1u);
    // These entries are exactly one srtt apart, which is enough for each to be accepted. With the
    // first entry that makes eleven for eight places.
    for (uint64_t i = 0; i < 10; i++) {
        ASSERT_EQ(fnr_ack_sent_record_add(&rec, 20 + i, 200 + i, srtt, 7000 + i * srtt), 0);
    }
    EXPECT_EQ(fnr_ring_array_size(rec.ack_sent), 8u); // never grows
    // the peer acknowledges packets 24..26: the newest entry within is 26 -> largest 206
    const fnr_pktno_range_t ack[] = {{24, 26}};
    // Acknowledging 26 also discards the older entries before it, leaving only those sent later.
    // The result is the largest number reported by packet 26, 200 + 6.
    EXPECT_EQ(fnr_ack_sent_record_on_ack(&rec, ack, 1), 206u);
    EXPECT_EQ(fnr_ring_array_size(rec.ack_sent), 3u); // 27, 28, 29 remain
    const fnr_pktno_range_t none[] = {{100, 200}};
    // 0 means that no remembered ACK lies in the acknowledged ranges.
    EXPECT_EQ(fnr_ack_sent_record_on_ack(&rec, none, 1), 0u);
    fnr_ack_sent_record_destroy(&rec);
}

TEST(RecvTimestamps, KeepsTheNewest63InOrder)
{
    fnr_recv_timestamps_t *ring = fnr_recv_timestamps_create();
    ASSERT_NE(ring, nullptr);
    // 70 entries go into 63 places, so packets 0 to 6 are overwritten and index 0 is packet 7 with
    // time 1007.
    for (uint64_t pn = 0; pn < 70; pn++) {
        fnr_recv_timestamps_add(ring, pn, 1000 + pn);
    }
    ASSERT_EQ(fnr_recv_timestamps_count(ring), 63);
    for (int i = 0; i < 63; i++) {
        uint64_t pn, t;
        ASSERT_EQ(fnr_recv_timestamps_get(ring, i, &pn, &t), 1);
        EXPECT_EQ(pn, uint64_t(7 + i));
        EXPECT_EQ(t, 1007u + i);
    }
    uint64_t pn, t;
    // Valid indices are 0 to 62; one past the end returns 0.
    EXPECT_EQ(fnr_recv_timestamps_get(ring, 63, &pn, &t), 0);
    fnr_recv_timestamps_add(ring, 50, 1); // below next_pn: ignored
    EXPECT_EQ(fnr_recv_timestamps_count(ring), 63);
    fnr_recv_timestamps_clear(ring);
    EXPECT_EQ(fnr_recv_timestamps_size_estimate(ring), 1);
    fnr_recv_timestamps_add(ring, 72, 5); // a gap after 69
    EXPECT_EQ(fnr_recv_timestamps_size_estimate(ring), 1 + 2 + 6);
    fnr_recv_timestamps_destroy(ring);
}

} // namespace
