// Schedulers: one contract suite over every registered table, then each scheduler's choosing
// rule as a table over synthetic path sets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quic/transport/conn_send.h"
#include "tests/quic/multipath/mp_test_fixture.h"

using namespace mptest;

namespace {

// Short names that keep the rows of the rule table readable.
constexpr uint32_t STANDBY = FNR_APP_PATH_STATUS_STANDBY;
constexpr uint32_t FROZEN = FNR_APP_PATH_STATUS_FROZEN;

// ---- contract suite ---------------------------------------------------------------------------

class SchedulerContract : public ::testing::TestWithParam<fnr_scheduler_entry_t> {
protected:
    // The table under test; the registry entry also gives the name printed with failures.
    const fnr_scheduler_ops_t *ops() const { return GetParam().ops; }
};

// Besides the slots, this checks that a name leads back to the same table and that
// fnr_scheduler_choose keeps a table that has an init.
TEST_P(SchedulerContract, TableHasRequiredSlots)
{
    EXPECT_NE(nullptr, ops()->size);
    EXPECT_NE(nullptr, ops()->init);
    EXPECT_NE(nullptr, ops()->get_path);
    EXPECT_EQ(ops(), fnr_scheduler_find(GetParam().name));
    EXPECT_EQ(ops(), fnr_scheduler_choose(ops()));
}

TEST_P(SchedulerContract, TiesGoToTheEarliestPath)
{
    // Hash 0 means no flow hash, and 77 takes the route for hashed flows in the schedulers that
    // have one. Each value gets a fresh connection and state, so choices remembered from the first
    // cannot decide the second.
    for (uint32_t hash : {0u, 77u}) {
        MpConn m;
        m.add(0);
        m.add(1);
        m.add(2);
        SchedState s(ops());
        uint8_t cc = 9;
        EXPECT_EQ(0, id_of(s.get(m.conn, m.packet(0, hash), 1, 0, &cc))) << GetParam().name << " hash " << hash;
    }
}

// The two unusable paths have an RTT of 1 ms against 90 ms, so a scheduler that forgets the state
// check would pick one of them.
TEST_P(SchedulerContract, FrozenAndClosingPathsAreNeverChosen)
{
    MpConn m;
    PathSpec frozen;
    frozen.srtt = 1000;
    frozen.status = FROZEN;
    PathSpec closing;
    closing.srtt = 1000;
    closing.state = FNR_PATH_STATE_CLOSING;
    PathSpec slow;
    slow.srtt = 90000;
    m.add(0, frozen);
    m.add(1, closing);
    m.add(2, slow);
    SchedState s(ops());
    // The values cover no flow hash, a small one and the largest 32-bit one. All three calls share
    // one state, so remembered choices must respect the check as well.
    for (uint32_t hash : {0u, 5u, 0xffffffffu}) {
        EXPECT_EQ(2, id_of(s.get(m.conn, m.packet(2, hash, 46), 1, 0, nullptr))) << GetParam().name;
    }
    // Only the frozen path is active: nothing, and nothing was refused by a window.
    MpConn only;
    only.add(0, frozen);
    SchedState s2(ops());
    uint8_t cc = 7;
    EXPECT_EQ(nullptr, s2.get(only.conn, only.packet(), 1, 0, &cc));
    // The output starts at 7 and must come back as 0. A scheduler has to write it even when it
    // finds no path, and may report 1 only if a congestion window was the obstacle.
    EXPECT_EQ(0, cc);
}

TEST_P(SchedulerContract, AllWindowsFullGivesNullWithCcBlocked)
{
    for (uint32_t hash : {0u, 9u}) {
        MpConn m;
        PathSpec b;
        b.blocked = true;
        m.add(0, b);
        m.add(1, b);
        SchedState s(ops());
        uint8_t cc = 0;
        EXPECT_EQ(nullptr, s.get(m.conn, m.packet(0, hash), 1, 0, &cc)) << GetParam().name;
        // Both paths are usable apart from their windows, so this is the case in which the caller
        // must learn that waiting for window space can help.
        EXPECT_EQ(1, cc) << GetParam().name;
        // The window is ignored without check_cwnd.
        EXPECT_NE(nullptr, s.get(m.conn, m.packet(0, hash), 0, 0, &cc)) << GetParam().name;
    }
}

TEST_P(SchedulerContract, ReinjectionAvoidsThePacketsOwnPath)
{
    MpConn m;
    PathSpec fast;
    fast.srtt = 5000;
    PathSpec slow;
    slow.srtt = 80000;
    m.add(0, fast);
    m.add(1, slow);
    SchedState s(ops());
    // The last two numbers are check_cwnd and reinject. The packet belongs to path 0, so the copy
    // must take path 1 although its RTT is 80 ms against 5 ms. The next line swaps the roles, and
    // the non-zero hash brings in schedulers that remember flows.
    EXPECT_EQ(1, id_of(s.get(m.conn, m.packet(0, 3), 1, 1, nullptr))) << GetParam().name;
    EXPECT_EQ(0, id_of(s.get(m.conn, m.packet(1, 3), 1, 1, nullptr))) << GetParam().name;
}

// Random path sets: whatever a scheduler returns is schedulable, can send when asked to, and is
// not the packet's own path on reinjection (rap may fall back to it unless the packet forbids).
TEST_P(SchedulerContract, RandomPathSetsKeepTheContract)
{
    // A fixed seed makes the same build draw the same path sets on each run, so a failure can be
    // repeated.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 150; round++) {
        MpConn m;
        // One to five paths; a single path makes reinjection without any alternative a regular
        // case.
        int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; i++) {
            PathSpec sp;
            sp.srtt = 1000 * (1 + rng() % 300);
            sp.loss = static_cast<double>(rng() % 40);
            // PTO counts run from 0 to 3, on both sides of the limit at which wrtt, dscp and wlb
            // stop treating a path as healthy.
            sp.pto = rng() % 4;
            sp.blocked = rng() % 3 == 0;
            sp.status = 1 + rng() % 3;
            sp.weight = rng() % 4;
            sp.dscp_mask = rng() % 2 ? (1ULL << 46) : 0;
            sp.write_failed = rng() % 7 == 0;
            sp.state = rng() % 6 == 0 ? FNR_PATH_STATE_CLOSING : FNR_PATH_STATE_ACTIVE;
            m.add(static_cast<uint64_t>(i), sp);
        }
        // One state serves all six packets of a round, so schedulers with a memory are also tested
        // on their later choices.
        SchedState s(ops());
        for (int k = 0; k < 6; k++) {
            // The packet's own path is one of the paths that exist, from 0 to n - 1, but it may be
            // closing, frozen or blocked.
            uint64_t own = rng() % static_cast<uint32_t>(n);
            int reinject = static_cast<int>(rng() % 2);
            int check = static_cast<int>(rng() % 2);
            fnr_packet_out_t *po = m.packet(own, rng() % 3 == 0 ? 0 : 1 + rng() % 50, rng() % 2 ? 46 : 0);
            if (rng() % 2) {
                po->po_flag |= FNR_POF_DIFF_PATH_ONLY;
            }
            // 5 is not a valid answer, so the check on a null result fails if the scheduler left
            // the output untouched.
            uint8_t cc = 5;
            fnr_path_t *p = s.get(m.conn, po, check, reinject, &cc);
            if (p == nullptr) {
                EXPECT_LE(cc, 1);
                continue;
            }
            EXPECT_TRUE(fnr_path_is_schedulable(p)) << GetParam().name;
            if (check) {
                // Asks the shared check again with the same packet. It applies only when check is
                // set, since otherwise a path with a full window is a correct answer.
                EXPECT_TRUE(fnr_scheduler_check_path_can_send(p, po, 1)) << GetParam().name;
            }
            bool rap_fallback = ops() == &fnr_rap_scheduler_cb && (po->po_flag & FNR_POF_DIFF_PATH_ONLY) == 0;
            if (reinject && !rap_fallback) {
                EXPECT_NE(own, p->path_id) << GetParam().name;
            }
        }
        m.check_invariants();
    }
}

// Copies the registry so that each scheduler in it, including one added later, runs through the
// whole contract suite.
std::vector<fnr_scheduler_entry_t> all_schedulers()
{
    size_t n = 0;
    const fnr_scheduler_entry_t *r = fnr_scheduler_registry(&n);
    return std::vector<fnr_scheduler_entry_t>(r, r + n);
}

INSTANTIATE_TEST_SUITE_P(All, SchedulerContract, ::testing::ValuesIn(all_schedulers()),
                         [](const ::testing::TestParamInfo<fnr_scheduler_entry_t> &i) { return std::string(i.param.name); });

// ---- choosing rules ---------------------------------------------------------------------------

PathSpec P(uint64_t srtt_ms, uint32_t status = FNR_APP_PATH_STATUS_AVAILABLE)
{
    PathSpec s;
    // The rows give RTTs in milliseconds while PathSpec holds microseconds, so 20 becomes 20000.
    s.srtt = srtt_ms * 1000;
    s.status = status;
    return s;
}
// This helper and those below take the spec by value and return the changed copy, so they can be
// nested in a row: blocked(weight(P(50), 5)) is a path of 50 ms and weight 5 with a full window.
PathSpec blocked(PathSpec s)
{
    s.blocked = true;
    return s;
}
// Loss is in percent. In the rows below, 15 and 25 move a path from the high to the mid group
// without making it low.
PathSpec lossy(PathSpec s, double loss)
{
    s.loss = loss;
    return s;
}
// The limits differ by scheduler: a count of 2 already makes a path low for minrtt, while wrtt
// still treats it as healthy and drops it at 3.
PathSpec pto(PathSpec s, uint32_t n)
{
    s.pto = n;
    return s;
}
PathSpec weight(PathSpec s, uint32_t w)
{
    s.weight = w;
    return s;
}
PathSpec mask(PathSpec s, uint64_t m)
{
    s.dscp_mask = m;
    return s;
}
PathSpec failed(PathSpec s)
{
    s.write_failed = true;
    return s;
}

// One row is a path set, one packet and the expected choice. Each row runs on a new connection
// with new scheduler state, so rows can be added, removed or reordered freely.
struct Case {
    const char *name;
    const char *sched;
    std::vector<PathSpec> paths;   // path IDs 0, 1, ...
    uint64_t own;
    uint32_t hash;
    uint8_t dscp;
    bool diff_only;
    int check_cwnd;
    int reinject;
    // Signed, so that -1 for no path can stand beside the path IDs.
    int64_t want;                  // path ID or -1
    int want_cc;                   // -1: not checked
};

// Where two rules compete, the losing path is better by the other measure. In "backup blocked
// class 0 makes standby wait", path 2 is blocked but still counts as an available path of a better
// class, so standby path 1 is held back and lossy path 0 wins. In "dscp above 63 uses low bits",
// 110 modulo 64 is 46, which matches the mask of path 1. A row expecting -1 usually also fixes cc,
// to tell a full window from a lack of eligible paths.
const Case kCases[] = {
    // minrtt: class first, then RTT.
    {"minrtt equal rtt", "minrtt", {P(20), P(20)}, 0, 0, 0, false, 1, 0, 0, -1},
    {"minrtt smaller rtt", "minrtt", {P(30), P(20)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"minrtt standby high before available mid", "minrtt", {lossy(P(20), 15), P(25, STANDBY)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"minrtt 25% loss is mid not low", "minrtt", {lossy(P(20), 25), P(20, STANDBY)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"minrtt pto at max is low", "minrtt", {pto(P(10), 2), lossy(P(20), 15)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"minrtt blocked class 0 -> standby", "minrtt", {blocked(P(20)), P(20, STANDBY)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"minrtt reinject skips own", "minrtt", {P(10), P(90)}, 0, 0, 0, false, 1, 1, 1, -1},
    {"minrtt reinject single path", "minrtt", {P(10)}, 0, 0, 0, false, 1, 1, -1, 0},
    {"minrtt blocked ignored w/o check", "minrtt", {blocked(P(10)), P(20)}, 0, 0, 0, false, 0, 0, 0, -1},
    // backup: standby only while no available path of the same or a better class exists.
    {"backup standby high before available mid", "backup", {lossy(P(20), 15), P(25, STANDBY)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"backup blocked class 0 makes standby wait", "backup", {lossy(P(20), 15), P(25, STANDBY), blocked(P(20))}, 0, 0, 0,
     false, 1, 0, 0, -1},
    // The shared rule: a sendable eligible path (the standby one) clears cc_blocked.
    {"backup blocked available, sendable standby", "backup", {blocked(P(20)), P(20, STANDBY)}, 0, 0, 0, false, 1, 0, -1, 0},
    {"backup standby only", "backup", {P(20, STANDBY), P(30, STANDBY)}, 0, 0, 0, false, 1, 0, 0, -1},
    {"backup available before standby", "backup", {P(20, STANDBY), P(30)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"backup reinject takes best class", "backup", {P(20), P(20, STANDBY)}, 0, 0, 0, false, 1, 1, 1, -1},
    // rap: RTT only; reinjection prefers another path and may fall back to its own.
    {"rap equal rtt", "rap", {P(20), P(20)}, 0, 0, 0, false, 1, 0, 0, -1},
    {"rap ignores classes", "rap", {lossy(P(10), 35), P(20)}, 0, 0, 0, false, 1, 0, 0, -1},
    {"rap reinject other path", "rap", {P(10), P(90)}, 0, 0, 0, false, 1, 1, 1, -1},
    {"rap reinject falls back to own", "rap", {P(10), blocked(P(5))}, 0, 0, 0, false, 1, 1, 0, -1},
    {"rap reinject own forbidden", "rap", {P(10)}, 0, 0, 0, true, 1, 1, -1, 0},
    {"rap reinject single path own", "rap", {P(10)}, 0, 0, 0, false, 1, 1, 0, -1},
    // wrtt: heaviest healthy path.
    {"wrtt weight 5 beats 0", "wrtt", {P(10), weight(P(50), 5)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"wrtt equal weights -> rtt", "wrtt", {weight(P(50), 2), weight(P(10), 2)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"wrtt heaviest blocked", "wrtt", {P(10), blocked(weight(P(50), 5))}, 0, 0, 0, false, 1, 0, 0, -1},
    {"wrtt pto 3 not healthy", "wrtt", {P(10), pto(weight(P(50), 5), 3)}, 0, 0, 0, false, 1, 0, 0, -1},
    {"wrtt pto 2 still healthy", "wrtt", {P(10), pto(weight(P(50), 5), 2)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"wrtt write failure", "wrtt", {P(10), failed(weight(P(50), 5))}, 0, 0, 0, false, 1, 0, 0, -1},
    {"wrtt unhealthy only -> no cc", "wrtt", {pto(P(10), 3)}, 0, 0, 0, false, 1, 0, -1, 0},
    // wrr without a flow hash: smallest RTT among healthy paths.
    {"wrr no hash min rtt", "wrr", {weight(P(30), 9), P(10)}, 0, 0, 0, false, 1, 0, 1, -1},
    // dscp.
    {"dscp 46 to masked path", "dscp", {P(10), mask(P(50), 1ULL << 46), mask(P(40), 1ULL << 46)}, 0, 0, 46, false, 1, 0, 2, -1},
    {"dscp no masked path falls back", "dscp", {P(30), mask(P(10), 1ULL << 10)}, 0, 0, 46, false, 1, 0, 1, -1},
    {"dscp above 63 uses low bits", "dscp", {P(10), mask(P(50), 1ULL << 46)}, 0, 0, 110, false, 1, 0, 1, -1},
    {"dscp 0 ignores masks", "dscp", {mask(P(50), ~0ULL), P(10)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"dscp masked path blocked falls back", "dscp", {P(30), blocked(mask(P(10), 1ULL << 46))}, 0, 0, 46, false, 1, 0, 0, -1},
    {"dscp masked unhealthy", "dscp", {P(30), pto(mask(P(10), 1ULL << 46), 3)}, 0, 0, 46, false, 1, 0, 0, -1},
    // wlb without a flow hash: smallest RTT among healthy paths; weights do not matter.
    {"wlb no hash min rtt", "wlb", {weight(P(30), 9), P(10)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"wlb no hash skips pto 3", "wlb", {pto(P(5), 3), P(10)}, 0, 0, 0, false, 1, 0, 1, -1},
    // wlb holds a standby path in reserve: nothing while a path that is not standby is healthy.
    {"wlb standby held in reserve", "wlb", {P(5, STANDBY), P(30)}, 0, 0, 0, false, 1, 0, 1, -1},
    {"wlb reinject skips standby in reserve", "wlb", {P(30), P(5, STANDBY), P(40)}, 0, 0, 0, false, 1, 1, 2, -1},
    {"wlb standby takes over from a failed path", "wlb", {P(5, STANDBY), pto(P(30), 3)}, 0, 0, 0, false, 1, 0, 0, -1},
    {"wlb blocked available with standby in reserve", "wlb", {P(5, STANDBY), blocked(P(30))}, 0, 0, 0, false, 1, 0, -1, 1},
    // redundant's primary is minrtt's choice.
    {"redundant primary", "redundant", {P(30), P(10)}, 0, 0, 0, false, 1, 0, 1, -1},
};

class SchedulerRule : public ::testing::TestWithParam<Case> {};

TEST_P(SchedulerRule, ChoosesThePath)
{
    const Case &c = GetParam();
    MpConn m;
    for (size_t i = 0; i < c.paths.size(); i++) {
        // The index becomes the path ID, so the order within a row also decides ties.
        m.add(i, c.paths[i]);
    }
    SchedState s(fnr_scheduler_find(c.sched));
    fnr_packet_out_t *po = m.packet(c.own, c.hash, c.dscp);
    if (c.diff_only) {
        po->po_flag |= FNR_POF_DIFF_PATH_ONLY;
    }
    // Starts at a value no row expects, so a scheduler that never writes the output fails the rows
    // that check it.
    uint8_t cc = 9;
    EXPECT_EQ(c.want, id_of(s.get(m.conn, po, c.check_cwnd, c.reinject, &cc)));
    if (c.want_cc >= 0) {
        EXPECT_EQ(c.want_cc, cc);
    }
}

// Row names contain spaces and signs that GoogleTest does not accept, so each such character
// becomes an underscore. Two names that differ only in those characters would collide. The cast
// matters because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Table, SchedulerRule, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case> &i) {
    std::string n = i.param.name;
    for (char &ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return n;
});

// ---- behaviour over many packets ----------------------------------------------------------------

TEST(Wrr, HashedFlowsFollowTheWeights)
{
    MpConn m;
    m.add(0, weight(P(10), 1));
    m.add(1, weight(P(50), 3));
    SchedState s(&fnr_wrr_scheduler_cb);
    int count[2] = {0, 0};
    std::vector<int64_t> first;
    for (int i = 0; i < 4000; i++) {
        // The hash runs from 1 to 17 and never becomes 0, which would switch wrr to its smallest
        // RTT rule.
        fnr_packet_out_t *po = m.packet(0, 1 + i % 17);
        int64_t id = id_of(s.get(m.conn, po, 1, 0, nullptr));
        // Has to stop the test here, because -1 would index outside count.
        ASSERT_GE(id, 0);
        count[id]++;
        if (i < 8) {
            first.push_back(id);
        }
        // Gives the record back after each choice, so 4000 packets do not pile up on the send
        // list.
        fnr_send_queue_remove_packet(po);
        fnr_send_queue_insert_free(po, m.conn->conn_send_queue);
    }
    // Weights 1 and 3 share 4000 packets as 1000 and 3000. The count is exact because every fourth
    // packet brings both current weights back to 0.
    EXPECT_EQ(1000, count[0]);
    EXPECT_EQ(3000, count[1]);
    // Smooth: interleaved, never four in a row on the heavy path.
    EXPECT_EQ((std::vector<int64_t>{1, 0, 1, 1, 1, 0, 1, 1}), first);
}

TEST(Wrr, APathLeavingTheHealthySetLosesItsEntry)
{
    MpConn m;
    fnr_path_t *a = m.add(0, weight(P(10), 1));
    m.add(1, weight(P(20), 2));
    m.add(2, weight(P(30), 3));
    SchedState s(&fnr_wrr_scheduler_cb);
    // Lays a local view over the scheduler's private state. Field order and types must match wrr's
    // own entry, with the entries at the very start of the state; a change there has to be made
    // here too.
    struct Entry {
        uint64_t path_id;
        int64_t current_weight;
        uint8_t seen;
    };
    auto *entries = static_cast<Entry *>(s.state());
    // First packet: weights 1, 2, 3 -> path 2 chosen, its current weight 3 - 6 = -3.
    EXPECT_EQ(2, id_of(s.get(m.conn, m.packet(0, 5), 1, 0, nullptr)));
    EXPECT_EQ(-3, entries[2].current_weight);
    // Path 1 was not chosen, so it keeps the 2 it gained and carries it into the next round.
    EXPECT_EQ(2, entries[1].current_weight);
    // Path 0 fails: its entry goes; path 1 (2 + 2 = 4) beats path 2 (-3 + 3 = 0) and drops by 5.
    a->send_ctl->ctl_pto_count = 3;
    EXPECT_EQ(1, id_of(s.get(m.conn, m.packet(0, 5), 1, 0, nullptr)));
    // The table closes the gap left by path 0, so paths 1 and 2 move down to indexes 0 and 1.
    EXPECT_EQ(1u, entries[0].path_id);
    EXPECT_EQ(-1, entries[0].current_weight);
    EXPECT_EQ(2u, entries[1].path_id);
    EXPECT_EQ(0, entries[1].current_weight);
    // Back to healthy: path 0 starts again from 0 at the end of the table.
    a->send_ctl->ctl_pto_count = 0;
    (void)s.get(m.conn, m.packet(0, 5), 1, 0, nullptr);
    // The returning path is appended behind paths 1 and 2 and does not get its old first place
    // back. The entries are in order of arrival, not of path ID.
    EXPECT_EQ(0u, entries[2].path_id);
}

TEST(Redundant, ReplicaOnEveryOtherSendablePath)
{
    MpConn m;
    m.add(0, P(10));
    m.add(1, P(20));
    m.add(2, P(30));
    // This path has the smallest RTT but a full window, so it may become neither the primary nor
    // the target of a replica.
    m.add(3, blocked(P(5)));
    SchedState s(&fnr_redundant_scheduler_cb);
    fnr_packet_out_t *po = m.packet();
    po->po_frame_types |= 1ULL << FNR_FRAME_TYPE_ACK;
    // The ACK starts at byte 500 of a 1000-byte packet. A replica drops the ACK, so it is expected
    // to end at 500 bytes with the ACK bit cleared.
    po->po_ack_start = 500;
    fnr_path_t *primary = s.get(m.conn, po, 1, 0, nullptr);
    ASSERT_EQ(0, id_of(primary));
    // One reference for each replica, on paths 1 and 2; the primary carries the packet itself.
    EXPECT_EQ(2u, po->po_origin_refs);
    for (uint64_t id : {1, 2}) {
        fnr_path_t *p = fnr_conn_find_path_by_path_id(m.conn, id);
        ASSERT_FALSE(fnr_list_empty(&p->schedule_lists[FNR_PATH_LIST_SEND]));
        fnr_packet_out_t *r = fnr_packet_out_from_link(p->schedule_lists[FNR_PATH_LIST_SEND].next);
        EXPECT_EQ(po, fnr_packet_out_origin(r));
        // The replicas carry the same path flag as reinjected copies, and their origin is the
        // packet just scheduled.
        EXPECT_NE(0, r->po_path_flags & FNR_PO_PATH_REINJECTED);
        EXPECT_EQ(0u, r->po_frame_types & (1ULL << FNR_FRAME_TYPE_ACK));
        EXPECT_EQ(500u, r->po_sz);
        // The path must be charged with the shortened size of the replica, not the 1000 bytes of
        // the original.
        EXPECT_EQ(500u, p->scheduled_bytes);
    }
    EXPECT_TRUE(fnr_list_empty(&fnr_conn_find_path_by_path_id(m.conn, 3)->schedule_lists[FNR_PATH_LIST_SEND]));
    // Scheduled again (handed back by the send path): no second set of replicas.
    EXPECT_EQ(0, id_of(s.get(m.conn, po, 1, 0, nullptr)));
    // The count stays at 2: a packet that already has replicas only gets its primary path again.
    EXPECT_EQ(2u, po->po_origin_refs);
    // Reinjection takes the primary rule only.
    fnr_packet_out_t *other = m.packet(0);
    // With reinject set, path 0 is left out as the packet's own and path 1 is the next best. No
    // replicas are made, so a copy does not multiply further.
    EXPECT_EQ(1, id_of(s.get(m.conn, other, 1, 1, nullptr)));
    EXPECT_EQ(0u, other->po_origin_refs);
    m.check_invariants();
}

TEST(Redundant, MissingRecordSkipsOnlyThatReplica)
{
    MpConn m;
    m.add(0, P(10));
    m.add(1, P(20));
    m.add(2, P(30));
    fnr_packet_out_t *po = m.packet();
    // No record for the replicas (no queue to take them from): the packet still gets its primary.
    fnr_send_queue_t *q = m.conn->conn_send_queue;
    // The packet was built while the queue was still there; from here on, no record for a replica
    // can be had. Failing to copy must not cost the packet its primary path.
    m.conn->conn_send_queue = nullptr;
    SchedState s(&fnr_redundant_scheduler_cb);
    EXPECT_EQ(0, id_of(s.get(m.conn, po, 1, 0, nullptr)));
    EXPECT_EQ(0u, po->po_origin_refs);
    // Puts the queue back before m is destroyed, so the connection is complete again by then.
    m.conn->conn_send_queue = q;
}

// The hook is a plain function pointer without a user argument, so the count has to live in a
// global.
int g_probes = 0;
int count_probe(fnr_conn_t *, fnr_path_t *)
{
    g_probes++;
    return 0;
}

TEST(Backup, StandbyProbesFollowTheTimeout)
{
    fnr_path_conn_hooks_t hooks{};
    hooks.send_ping_to_probe = count_probe;
    // The hooks are set without naming a connection, so they outlast this test unless the last
    // line takes them away again.
    fnr_path_set_conn_hooks(&hooks);
    MpConn m;
    m.add(0, P(10));
    fnr_path_t *sb = m.add(1, P(10, STANDBY));
    // The standby path last sent something ack-eliciting 600 ms ago; this silence is what the
    // timeout is compared with. The clock is in microseconds and the timeout setting in
    // milliseconds.
    sb->send_ctl->ctl_time_of_last_sent_ack_eliciting_packet[FNR_PNS_APP_DATA] = g_now - 600000;
    g_probes = 0;
    SchedState s(&fnr_backup_scheduler_cb);
    fnr_backup_scheduler_cb.handle_conn_event(s.state(), m.conn, 0, nullptr);
    EXPECT_EQ(0, g_probes);   // timeout 0: off
    m.conn->conn_settings.standby_path_probe_timeout = 1000;
    fnr_backup_scheduler_cb.handle_conn_event(s.state(), m.conn, 0, nullptr);
    EXPECT_EQ(0, g_probes);   // 600 ms quiet < 1000 ms
    fnr_backup_scheduler_cb.handle_conn_event(s.state(), m.conn, 1, nullptr);
    // Now 600 ms of silence exceeds the timeout, so the only thing that still prevents a probe is
    // the event number.
    m.conn->conn_settings.standby_path_probe_timeout = 500;
    fnr_backup_scheduler_cb.handle_conn_event(s.state(), m.conn, 1, nullptr);
    EXPECT_EQ(0, g_probes);   // event 1 does nothing
    fnr_backup_scheduler_cb.handle_conn_event(s.state(), m.conn, 0, nullptr);
    // One probe for two paths: only the standby path is probed, and its own counter goes up with
    // the call.
    EXPECT_EQ(1, g_probes);
    EXPECT_EQ(1u, sb->standby_probe_count);
    fnr_path_set_conn_hooks(nullptr);
}

// A scheduling pass is one instant: wlb's flow table takes one clock reading for every packet
// the pass gives a path, even while the clock moves on; the next pass reads it afresh, and a
// call outside a pass reads the clock itself.
uint32_t g_clock_reads = 0;
// Each reading moves the time on by 10 us, so a second reading within a pass would show both in
// the count and in the value.
uint64_t advancing_clock()
{
    g_clock_reads++;
    return g_now += 10;
}

TEST(SchedulingPass, TakesTheTimeOnceForAllItsPackets)
{
    MpConn m;
    m.add(0, P(10));
    m.add(1, P(20));
    SchedState s(&fnr_wlb_scheduler_cb);
    m.conn->scheduler = &fnr_wlb_scheduler_cb;
    m.conn->scheduler_state = s.state();
    // The clock is global as well and is set back at the end. The checks in between are EXPECTs,
    // which do not leave the test early, so that line is reached even after a failure.
    fnr_clock_set(advancing_clock);
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < 8; i++) {
            // Eight different non-zero hashes, so each packet is a flow of its own and needs the
            // time for its entry in the flow table.
            m.packet(0, 100 + i);
        }
        // Reset after the packets are built, so that only readings made by the pass are counted.
        g_clock_reads = 0;
        fnr_conn_schedule_packets(m.conn, &m.conn->conn_send_queue->send_list, 0, FNR_PATH_LIST_SEND);
        EXPECT_TRUE(fnr_list_empty(&m.conn->conn_send_queue->send_list));
        EXPECT_EQ(1u, g_clock_reads) << "pass " << pass;
        // The mark of a running pass must be cleared at the end; if it stayed set, later calls
        // would keep getting the old time.
        EXPECT_EQ(0u, m.conn->sched_pass);
    }
    const uint64_t before = g_now;
    // Outside a pass nothing is remembered: two calls in a row read the clock twice and get 10 and
    // 20 us past the start.
    EXPECT_EQ(before + 10, fnr_sched_now(m.conn));
    EXPECT_EQ(before + 20, fnr_sched_now(m.conn));
    m.check_invariants();
    fnr_clock_set(test_clock);
}

// An all-zero table counts as no choice and yields the minrtt default. Looking up an unknown name
// is different: it gives null, so the caller can tell that the name does not exist.
TEST(SchedulerRegistry, TableWithoutInitMeansMinrtt)
{
    fnr_scheduler_ops_t none{};
    EXPECT_EQ(&fnr_minrtt_scheduler_cb, fnr_scheduler_choose(&none));
    EXPECT_EQ(nullptr, fnr_scheduler_find("backup_fec"));
}

}  // namespace
