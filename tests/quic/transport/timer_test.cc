/*
 * Exercises a timer manager with times passed in as plain numbers, so no test waits or reads a
 * clock. A test arms timers, runs an expiry pass at a chosen time, then looks at which callbacks
 * ran, in what order, and what stayed armed. Callbacks reach the test's state through the user
 * data pointer they were installed with, and some of them change the manager while the pass is
 * still running. The first tests cover the fixed slots indexed by timer type, the later ones the
 * list of timers that get an id on registration.
 */
#include "quic/transport/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quic/include/fnr_result.h"
#include "tests/support/capture_log.h"

namespace {

using halyx::test::CaptureLog;

// The owner of a manager under test: records every handler call; a handler may re-arm its slot.
struct Owner {
    // The handler re-arms through this member, so the user data must point at the whole Owner and
    // not just at the manager.
    fnr_timer_manager_t mgr;
    std::vector<std::pair<fnr_timer_type_t, uint64_t>> fired;
    // Per type: when nonzero, the handler re-arms its own slot for now + rearm[type] - 1
    // (1 means "re-arm at now").
    uint64_t rearm[FNR_TIMER_TYPE_N] = {};
};

// Notes the call before it touches the timer, so a re-arm cannot hide it. A rearm value of 2 at
// now 500 sets an interval of 1 and therefore an expiry of 501.
void record(fnr_timer_type_t type, uint64_t now, void *user_data)
{
    auto *o = static_cast<Owner *>(user_data);
    o->fired.emplace_back(type, now);
    if (o->rearm[type] != 0) {
        fnr_timer_set(&o->mgr, type, now, o->rearm[type] - 1);
    }
}

// Gives each test a freshly initialised manager with record as the handler of each slot and o_ as
// the user data. TearDown destroys the general-purpose list, so a test may leave registered timers
// behind.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto &h : handlers_) {
            h = record;
        }
        fnr_timer_manager_init(&o_.mgr, &log_.log, &o_, handlers_);
    }
    void TearDown() override { fnr_timer_destroy_gp_timer_list(&o_.mgr); }

    fnr_timer_handler_pt handlers_[FNR_TIMER_TYPE_N];
    CaptureLog log_;
    Owner o_;
};

// The four slots expire at 50, 100, 100 and 101. The pass at 99 takes the first, the pass at 100
// takes the two due exactly then, and 101 has to wait, so a timer is due once its expiry is at or
// below now. PING is armed before CONN_IDLE, which shows that type order and not arming order
// decides between equal expiries.
TEST_F(TimerTest, ExpiresDueTimersInTypeOrderOnceAndDisarmsThem)
{
    fnr_timer_manager_t *m = &o_.mgr;
    fnr_timer_set(m, FNR_TIMER_PING, 0, 100);
    fnr_timer_set(m, FNR_TIMER_CONN_IDLE, 40, 60);        // same expiry as PING, lower type
    fnr_timer_set(m, FNR_TIMER_ACK_INIT, 0, 50);
    fnr_timer_set(m, FNR_TIMER_RETIRE_CID, 0, 101);       // one microsecond too late
    EXPECT_EQ(fnr_timer_manager_next_expire(m, true), 50u);

    fnr_timer_manager_expire(m, 99);
    ASSERT_EQ(o_.fired.size(), 1u);
    EXPECT_EQ(o_.fired[0].first, FNR_TIMER_ACK_INIT);

    fnr_timer_manager_expire(m, 100);
    // The list is not cleared between passes, so ACK_INIT still comes first, stamped with the time
    // of its pass, 99, and not with its expiry, 50.
    std::vector<std::pair<fnr_timer_type_t, uint64_t>> want = {
        {FNR_TIMER_ACK_INIT, 99}, {FNR_TIMER_CONN_IDLE, 100}, {FNR_TIMER_PING, 100}};
    EXPECT_EQ(o_.fired, want);
    for (auto type : {FNR_TIMER_ACK_INIT, FNR_TIMER_CONN_IDLE, FNR_TIMER_PING}) {
        EXPECT_FALSE(fnr_timer_is_set(m, type)) << fnr_timer_type_to_str(type);
        EXPECT_EQ(fnr_timer_get_expire_time(m, type), 0u);
    }
    EXPECT_TRUE(fnr_timer_is_set(m, FNR_TIMER_RETIRE_CID));

    // A disarmed timer does not fire again, however late the pass.
    fnr_timer_manager_expire(m, 100);
    EXPECT_EQ(o_.fired.size(), 3u);
    fnr_timer_manager_expire(m, 1000);
    ASSERT_EQ(o_.fired.size(), 4u);
    EXPECT_EQ(o_.fired[3].first, FNR_TIMER_RETIRE_CID);
    // Zero is the answer when nothing is armed.
    EXPECT_EQ(fnr_timer_manager_next_expire(m, true), 0u);

    EXPECT_TRUE(log_.has("|timer expired|type:PING|expire_time:100|now:100|"));
    EXPECT_TRUE(log_.has("|timer expired|type:CONN_IDLE|expire_time:100|now:100|"));
    EXPECT_TRUE(log_.has("|conn:"));
    // The unset line carries the expiry held before clearing, 100 here, although the getter
    // reports 0 afterwards.
    EXPECT_TRUE(log_.has("|unset|type:PING|expire_time:100|now:100|"));
    EXPECT_TRUE(log_.has("|type:RETIRE_CID|expire:101|now:0|interv:101|"));
}

// Once the handler has run, the slot stays armed only if its expiry lies beyond the time of the
// pass. At now 500 a re-arm to 500 ends disarmed with expiry 0, while 501 survives. The handler
// runs once per pass in each case, so a re-arm at now cannot loop.
TEST_F(TimerTest, HandlerThatMovesItsTimerKeepsItOnlyWhenMovedIntoTheFuture)
{
    struct Case {
        const char *name;
        uint64_t rearm;     // see Owner::rearm
        bool armed_after;
        uint64_t expire_after;
    };
    const Case cases[] = {
        {"no re-arm", 0, false, 0},
        {"re-arm at now", 1, false, 0},
        {"re-arm one microsecond later", 2, true, 501},
        {"re-arm 15 s later", FNR_PING_TIMEOUT + 1, true, 500 + FNR_PING_TIMEOUT},
    };
    for (const Case &c : cases) {
        // Initialises the manager again so that each case starts with disarmed slots. This leaves
        // o_.rearm and o_.fired as they were, which is why the loop sets the one and clears the
        // other itself.
        SetUp();
        o_.rearm[FNR_TIMER_PING] = c.rearm;
        fnr_timer_set(&o_.mgr, FNR_TIMER_PING, 400, 100);
        fnr_timer_manager_expire(&o_.mgr, 500);
        EXPECT_EQ(o_.fired.size(), 1u) << c.name;
        EXPECT_EQ(fnr_timer_is_set(&o_.mgr, FNR_TIMER_PING), c.armed_after) << c.name;
        EXPECT_EQ(fnr_timer_get_expire_time(&o_.mgr, FNR_TIMER_PING), c.expire_after) << c.name;
        o_.fired.clear();
    }
}

// On a disarmed slot an update acts as a set: 10 + 5 gives 15. On an armed slot the new expiry
// replaces the old one, 12 + 100 giving 112, so the pass at 15 finds nothing due.
TEST_F(TimerTest, UpdateMovesAnArmedTimerAndArmsADisarmedOne)
{
    fnr_timer_manager_t *m = &o_.mgr;
    fnr_timer_update(m, FNR_TIMER_CONN_IDLE, 10, 5);
    EXPECT_TRUE(fnr_timer_is_set(m, FNR_TIMER_CONN_IDLE));
    EXPECT_EQ(fnr_timer_get_expire_time(m, FNR_TIMER_CONN_IDLE), 15u);

    fnr_timer_update(m, FNR_TIMER_CONN_IDLE, 12, 100);    // idle timer pushed back by traffic
    EXPECT_EQ(fnr_timer_get_expire_time(m, FNR_TIMER_CONN_IDLE), 112u);
    fnr_timer_manager_expire(m, 15);
    EXPECT_TRUE(o_.fired.empty());

    fnr_timer_unset(m, FNR_TIMER_CONN_IDLE);
    EXPECT_FALSE(fnr_timer_is_set(m, FNR_TIMER_CONN_IDLE));
    // This is well past the 112 the slot last held, so the silence comes from the unset and not
    // from the time.
    fnr_timer_manager_expire(m, 1000);
    EXPECT_TRUE(o_.fired.empty());

    // An absolute time in the past arms for now.
    fnr_timer_set_at(m, FNR_TIMER_STREAM_CLOSE, 50, 20);
    EXPECT_EQ(fnr_timer_get_expire_time(m, FNR_TIMER_STREAM_CLOSE), 50u);
    fnr_timer_set_at(m, FNR_TIMER_STREAM_CLOSE, 50, 70);
    EXPECT_EQ(fnr_timer_get_expire_time(m, FNR_TIMER_STREAM_CLOSE), 70u);
}

// A null handler table and a null log are both accepted at init. The pass still disarms a due slot
// that has no handler; if it stayed armed, it would be due again on each later pass.
TEST_F(TimerTest, InitInstallsTheOwnersHandlersAndATimerWithoutHandlerOnlyDisarms)
{
    Owner other;
    fnr_timer_manager_init(&other.mgr, nullptr, &other, nullptr);
    fnr_timer_set(&other.mgr, FNR_TIMER_PACING, 0, 1);
    fnr_timer_manager_expire(&other.mgr, 1);
    EXPECT_FALSE(fnr_timer_is_set(&other.mgr, FNR_TIMER_PACING));
    EXPECT_TRUE(other.fired.empty());

    for (const fnr_timer_t &t : o_.mgr.timers) {
        EXPECT_EQ(t.user_data, &o_);
        EXPECT_EQ(t.handler, &record);
    }
}

TEST(TimerTypeTest, Names)
{
    EXPECT_STREQ(fnr_timer_type_to_str(FNR_TIMER_ACK_INIT), "ACK_INIT");
    EXPECT_STREQ(fnr_timer_type_to_str(FNR_TIMER_PATH_DRAINING), "PATH_DRAINING");
    EXPECT_STREQ(fnr_timer_type_to_str(FNR_TIMER_CONN_IDLE), "CONN_IDLE");
    EXPECT_STREQ(fnr_timer_type_to_str(FNR_TIMER_RETIRE_CID), "RETIRE_CID");
    EXPECT_STREQ(fnr_timer_type_to_str(FNR_TIMER_CONN_QUEUE_FINISH), "CONN_QUEUE_FINISH");
    // FNR_TIMER_TYPE_N sizes the slot arrays, so it lies one past the last valid type and gets the
    // fallback name.
    EXPECT_STREQ(fnr_timer_type_to_str(FNR_TIMER_TYPE_N), "UNKNOWN");
}

// General-purpose timers ---------------------------------------------------------------------

struct GpLog {
    // A callback receives only its id, the time and the user data, so it needs this pointer to
    // call back into the manager.
    fnr_timer_manager_t *mgr;
    std::vector<int32_t> fired;
    int32_t rearm_id = -1;          // this one re-arms itself for now + 10
    int32_t unregister_id = -1;     // this one unregisters itself and the next older timer
};

// Runs inside an expiry pass and may change the list that pass is walking. Ids rise with each
// registration and new timers go to the front, so id - 1 is the timer the pass would visit next,
// as long as nothing in between was unregistered.
void gp_record(int32_t id, uint64_t now, void *user_data)
{
    auto *g = static_cast<GpLog *>(user_data);
    g->fired.push_back(id);
    if (id == g->rearm_id) {
        EXPECT_EQ(fnr_timer_gp_timer_set(g->mgr, id, now + 10), 0);
    }
    if (id == g->unregister_id) {
        EXPECT_EQ(fnr_timer_unregister_gp_timer(g->mgr, id), 0);
        EXPECT_EQ(fnr_timer_unregister_gp_timer(g->mgr, id - 1), 0);
    }
}

TEST_F(TimerTest, GpTimersRegisterWithIncreasingIdsAndCutLongNames)
{
    fnr_timer_manager_t *m = &o_.mgr;
    GpLog g{m, {}};
    EXPECT_EQ(fnr_timer_register_gp_timer(m, "dgram_probe", gp_record, &g), 0);
    std::string long_name(2000, 'n');
    int32_t id = fnr_timer_register_gp_timer(m, long_name.c_str(), gp_record, &g);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(std::string(m->gp_timers->name), long_name.substr(0, 1024));
    EXPECT_EQ(m->next_gp_id, 2);

    // Both outputs start at 1, so the zeros expected below must have been written by the call.
    uint8_t armed = 1;
    uint64_t expire = 1;
    EXPECT_EQ(fnr_timer_gp_timer_get_info(m, id, &armed, &expire), 0);
    EXPECT_EQ(armed, 0);
    EXPECT_EQ(expire, 0u);

    EXPECT_EQ(fnr_timer_register_gp_timer(nullptr, "x", gp_record, &g), FNR_EPARAM);
    EXPECT_EQ(fnr_timer_register_gp_timer(m, nullptr, gp_record, &g), FNR_EPARAM);
    EXPECT_EQ(fnr_timer_register_gp_timer(m, "x", nullptr, &g), FNR_EPARAM);

    m->next_gp_id = INT32_MAX;      // id space used up
    EXPECT_EQ(fnr_timer_register_gp_timer(m, "x", gp_record, &g), -1);
}

// Id 0 was issued and then unregistered, which gives -1. Id 1 is the next one to be handed out and
// -1 is negative, so neither was ever issued and both give FNR_EPARAM.
TEST_F(TimerTest, GpTimerCallsTellNeverIssuedFromUnregistered)
{
    fnr_timer_manager_t *m = &o_.mgr;
    GpLog g{m, {}};
    int32_t id = fnr_timer_register_gp_timer(m, "t", gp_record, &g);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(fnr_timer_unregister_gp_timer(m, id), 0);

    struct Case {
        int32_t id;
        int want;
    };
    for (Case c : {Case{id, -1}, Case{1, FNR_EPARAM}, Case{-1, FNR_EPARAM}}) {
        EXPECT_EQ(fnr_timer_gp_timer_set(m, c.id, 5), c.want) << c.id;
        EXPECT_EQ(fnr_timer_gp_timer_unset(m, c.id), c.want) << c.id;
        EXPECT_EQ(fnr_timer_gp_timer_get_info(m, c.id, nullptr, nullptr), c.want) << c.id;
        EXPECT_EQ(fnr_timer_unregister_gp_timer(m, c.id), c.want) << c.id;
    }
    EXPECT_EQ(fnr_timer_unregister_gp_timer(nullptr, 0), FNR_EPARAM);
}

TEST_F(TimerTest, GpTimersExpireAfterTheSlotsInListOrder)
{
    fnr_timer_manager_t *m = &o_.mgr;
    GpLog g{m, {}};
    int32_t a = fnr_timer_register_gp_timer(m, "a", gp_record, &g);
    int32_t b = fnr_timer_register_gp_timer(m, "b", gp_record, &g);
    int32_t c = fnr_timer_register_gp_timer(m, "c", gp_record, &g);
    g.rearm_id = b;
    ASSERT_EQ(fnr_timer_gp_timer_set(m, a, 100), 0);
    ASSERT_EQ(fnr_timer_gp_timer_set(m, b, 100), 0);
    ASSERT_EQ(fnr_timer_gp_timer_set(m, c, 101), 0);
    // With true the general-purpose timers count and the earliest of them is reported. With false
    // only the slots count, and none is armed here.
    EXPECT_EQ(fnr_timer_manager_next_expire(m, true), 100u);
    EXPECT_EQ(fnr_timer_manager_next_expire(m, false), 0u);

    fnr_timer_manager_expire(m, 100);
    EXPECT_EQ(g.fired, (std::vector<int32_t>{b, a}));   // newest first
    uint8_t armed = 0;
    uint64_t expire = 0;
    ASSERT_EQ(fnr_timer_gp_timer_get_info(m, b, &armed, &expire), 0);
    EXPECT_EQ(armed, 1);            // re-armed into the future by its callback
    EXPECT_EQ(expire, 110u);
    ASSERT_EQ(fnr_timer_gp_timer_get_info(m, a, &armed, &expire), 0);
    EXPECT_EQ(armed, 0);
    EXPECT_EQ(expire, 0u);

    g.fired.clear();
    // By now c is overdue since 101 and b is due exactly at its new expiry of 110. The newer c
    // still goes first.
    fnr_timer_manager_expire(m, 110);
    EXPECT_EQ(g.fired, (std::vector<int32_t>{c, b}));
    EXPECT_TRUE(log_.has("|gp_timer_expire|id:1|name:b|expire_time:100|now:100|"));
    EXPECT_TRUE(log_.has("|gp_timer_unset|id:0|name:a|expire_time:0|"));
    EXPECT_TRUE(log_.has("|gp_timer_get_info|id:1|name:b|is_set:1|expire_time:110|"));
}

TEST_F(TimerTest, GpTimerCallbackMayUnregisterItselfAndTheNextTimer)
{
    fnr_timer_manager_t *m = &o_.mgr;
    GpLog g{m, {}};
    int32_t a = fnr_timer_register_gp_timer(m, "a", gp_record, &g);
    int32_t b = fnr_timer_register_gp_timer(m, "b", gp_record, &g);
    int32_t c = fnr_timer_register_gp_timer(m, "c", gp_record, &g);
    for (int32_t id : {a, b, c}) {
        ASSERT_EQ(fnr_timer_gp_timer_set(m, id, 5), 0);
    }
    g.unregister_id = b;            // b frees itself and a, which comes after it in the list
    // All three are due, but a must not fire, because b's callback has freed it by then. A pass
    // that saved the next pointer before calling b would step onto freed memory.
    fnr_timer_manager_expire(m, 5);
    EXPECT_EQ(g.fired, (std::vector<int32_t>{c, b}));
    EXPECT_EQ(m->gp_timers->id, c);
    EXPECT_EQ(m->gp_timers->next, nullptr);
}

} // namespace
