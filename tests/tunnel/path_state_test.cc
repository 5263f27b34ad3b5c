/*
 * Feeds hand-built path slots to the state machine and checks the slot fields, log lines, path
 * marks and public-state reports that come out. Most cases are rows of one table: a starting slot
 * is built, a single event goes in, and the "after" columns are compared. The tests that follow
 * cover what one event can't show: event sequences, time limits, direct transitions and the name
 * tables. Time goes in as a plain number, through the event context or an argument, so nothing
 * sleeps or reads a clock. The last test picks the next path index from flag arrays and needs no
 * slot.
 */
#include "tunnel/path_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/include/halyx.h"

namespace {

// Times are unsigned microseconds. The largest age subtracted below is 1000 s, which gives exactly
// 0; an older one would wrap to a huge value, so raise this before adding longer ages.
constexpr uint64_t kNow = 1000000000ull; // 1000 s
constexpr uint64_t kSec = 1000000ull;
// All ones can't be mistaken for 0, which means "cleared" in the same column, nor for a real
// delay.
constexpr uint64_t KEEP = ~0ull; // the row leaves the retry time as it was

// Records the machine's side effects.
struct Recorder {
    std::vector<std::pair<int, std::string>> lines;
    std::vector<int> marks;
    std::vector<uint32_t> reports; // public state at each report

    // The hooks are plain function pointers, so these are static and get their Recorder back from
    // the user pointer. The machine must therefore be given &rec next to &rec.hooks.
    static void log(void *u, int level, const char *line) { static_cast<Recorder *>(u)->lines.emplace_back(level, line); }
    static void mark(void *u, path_slot_t *, int kind) { static_cast<Recorder *>(u)->marks.push_back(kind); }
    // Copies the state at the moment of the call, so a report sent before the slot was updated
    // shows up as a wrong value.
    static void report(void *u, path_slot_t *s) { static_cast<Recorder *>(u)->reports.push_back(s->public_state); }
    // Filled by position: the order must match the fields of path_hooks_t.
    path_hooks_t hooks{log, mark, report};

    // Matches a substring of one line, so a row may quote just the part it cares about. The log
    // level is recorded but not compared.
    bool has(const std::string &text) const
    {
        for (const auto &l : lines)
            if (l.second.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// A slot in `state` as the machine would have left it (entered before kNow).
path_slot_t slot_in(uint32_t state, bool attached, int fd, bool live_path, uint64_t path_id = 0, int retries = 0)
{
    path_slot_t s;
    // Fields that aren't assigned below keep the values given here.
    path_slot_init(&s);
    s.handle = 7;
    snprintf(s.iface, sizeof s.iface, "eth1");
    s.state = state;
    // Derived with the machine's own mapping, so the slot starts with its internal and public
    // states in agreement.
    s.public_state = path_public_state(state);
    s.attached = attached;
    s.fd = fd;
    s.has_quic_path = live_path;
    s.quic_path_id = path_id;
    s.retries = retries;
    // Ten seconds back, so that a state change, which stamps kNow, can be told from an event that
    // left the state alone.
    s.entered_at_us = kNow - 10 * kSec;
    s.retry_at_us = 0;
    return s;
}

// RBAD stands for a result outside the three named ones. The rows that use it expect no change of
// state, retry count or retry time, and no report.
enum : uint32_t { ROK = PATH_RESULT_OK, RTR = PATH_RESULT_TRANSIENT, RPERM = PATH_RESULT_PERMANENT, RBAD = 7 };

// Rows are filled by position, so a field added or moved here means editing every row of the
// table.
struct Row {
    // Also becomes the test's name, with spaces and punctuation turned into underscores, so names
    // must stay distinct after that.
    const char *name;
    // before
    uint32_t state;
    bool attached;
    int fd;
    bool live;
    uint64_t path_id;
    int retries;
    // event
    uint32_t event;
    // Rows whose event doesn't carry an outcome, such as a drop or a closed socket, pass ROK as
    // filler.
    uint32_t result;
    // Set by the validation rows, where it picks ACTIVE or STANDBY as the state to enter; 0
    // elsewhere.
    uint32_t target;
    // after
    uint32_t want_state;
    bool want_live;
    uint64_t want_path_id;
    bool want_attached;
    // A transient failure adds one even when it ends the retries: 5 becomes 6 and the slot goes to
    // CLOSED_RECOVERABLE. A failed manual reactivation leaves the count alone, and a connection
    // reset brings it to 0.
    int want_retries;
    uint64_t want_retry_in; // retry_at_us - kNow; 0: retry_at_us == 0; KEEP: unchanged
    int want_fd;
    // True means exactly one report, false means none.
    bool want_report;
    const char *want_line; // a log line that must appear, or nullptr
};

constexpr uint32_t ACT = PATH_EV_ACTIVATE_REQUESTED, RT = PATH_EV_RETRY_TIMER, VOK = PATH_EV_VALIDATION_OK,
                   FR = PATH_EV_FENRA_REMOVED, MR = PATH_EV_MANUAL_REACTIVATE, PD = PATH_EV_PLATFORM_DROP,
                   RM = PATH_EV_REMOVE_API, ADD = PATH_EV_ADD_FD, CR = PATH_EV_CONN_RESET, FC = PATH_EV_FD_CLOSED;
constexpr uint32_t PEND = PATH_PENDING, CW = PATH_CREATE_WAIT, VAL = PATH_VALIDATING, ACTV = PATH_ACTIVE,
                   SBY = PATH_STANDBY, DEG = PATH_DEGRADED, CREC = PATH_CLOSED_RECOVERABLE,
                   CDROP = PATH_CLOSED_DROPPED, CFREE = PATH_CLOSED_FREE;

// Every row of the machine, including the rows that change fields without a change of state.
const Row kRows[] = {
    // name                          state att fd live id ret  event res  target  | state live id  att ret retry   fd rep line
    {"activate ok",                  PEND, 1, 5, 0, 0, 0,   ACT, ROK, 0,        VAL,  1, 3,  1, 0, 0,       5, 1, "PENDING -> VALIDATING reason=ACTIVATE_OK"},
    {"activate transient",           PEND, 1, 5, 0, 0, 0,   ACT, RTR, 0,        CW,   0, 0,  1, 1, 5 * kSec, 5, 1, "reason=ACTIVATE_FAILED retries=1"},
    {"activate transient, spent",    PEND, 1, 5, 0, 0, 5,   ACT, RTR, 0,        CREC, 0, 0,  1, 6, 0,       5, 1, "PENDING -> CLOSED_RECOVERABLE"},
    {"activate permanent",           PEND, 1, 5, 0, 0, 0,   ACT, RPERM, 0,      CREC, 0, 0,  1, 0, 0,       5, 1, "reason=ACTIVATE_FAILED"},
    {"activate bad result",          PEND, 1, 5, 0, 0, 0,   ACT, RBAD, 0,       PEND, 0, 0,  1, 0, 0,       5, 0, nullptr},
    {"activate in ACTIVE",           ACTV, 1, 5, 1, 2, 0,   ACT, ROK, 0,        ACTV, 1, 2,  1, 0, 0,       5, 0, "path[eth1] ACTIVATE_REQUESTED in unexpected state ACTIVE"},
    {"retry ok from CREATE_WAIT",    CW,   1, 5, 0, 0, 2,   RT,  ROK, 0,        VAL,  1, 3,  1, 2, 0,       5, 1, "CREATE_WAIT -> VALIDATING"},
    {"retry ok from DEGRADED",       DEG,  1, 5, 0, 0, 1,   RT,  ROK, 0,        VAL,  1, 3,  1, 1, 0,       5, 1, "DEGRADED -> VALIDATING"},
    {"retry transient stays",        CW,   1, 5, 0, 0, 2,   RT,  RTR, 0,        CW,   0, 0,  1, 3, 20 * kSec, 5, 0, nullptr},
    {"retry transient degraded",     DEG,  1, 5, 0, 0, 4,   RT,  RTR, 0,        DEG,  0, 0,  1, 5, 60 * kSec, 5, 0, nullptr},
    {"retry transient, spent",       CW,   1, 5, 0, 0, 5,   RT,  RTR, 0,        CREC, 0, 0,  1, 6, 0,       5, 1, "CREATE_WAIT -> CLOSED_RECOVERABLE"},
    {"retry permanent",              DEG,  1, 5, 0, 0, 1,   RT,  RPERM, 0,      CREC, 0, 0,  1, 1, 0,       5, 1, nullptr},
    {"retry bad result",             CW,   1, 5, 0, 0, 1,   RT,  RBAD, 0,       CW,   0, 0,  1, 1, KEEP,       5, 0, nullptr},
    {"retry in PENDING",             PEND, 1, 5, 0, 0, 0,   RT,  ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 0, "path[eth1] RETRY_TIMER in unexpected state PENDING"},
    {"validation to ACTIVE",         VAL,  1, 5, 1, 3, 0,   VOK, ROK, ACTV,     ACTV, 1, 3,  1, 0, 0,       5, 1, "VALIDATING -> ACTIVE"},
    {"validation to STANDBY",        VAL,  1, 5, 1, 3, 0,   VOK, ROK, SBY,      SBY,  1, 3,  1, 0, 0,       5, 1, "VALIDATING -> STANDBY"},
    {"validation late",              ACTV, 1, 5, 1, 3, 0,   VOK, ROK, ACTV,     ACTV, 1, 3,  1, 0, 0,       5, 0, "path[eth1] VALIDATION_OK (late) in state ACTIVE, ignoring"},
    {"removed from ACTIVE",          ACTV, 1, 5, 1, 3, 0,   FR,  ROK, 0,        DEG,  0, 0,  1, 1, 5 * kSec, 5, 1, "ACTIVE -> DEGRADED reason=FENRA_REMOVED"},
    {"removed from STANDBY",         SBY,  1, 5, 1, 3, 2,   FR,  ROK, 0,        DEG,  0, 0,  1, 3, 20 * kSec, 5, 1, nullptr},
    {"removed from ACTIVE, spent",   ACTV, 1, 5, 1, 3, 5,   FR,  ROK, 0,        CREC, 0, 0,  1, 6, 0,       5, 1, nullptr},
    {"removed while validating",     VAL,  1, 5, 1, 3, 0,   FR,  ROK, 0,        CW,   0, 0,  1, 1, 5 * kSec, 5, 1, "VALIDATING -> CREATE_WAIT"},
    {"removed validating, spent",    VAL,  1, 5, 1, 3, 5,   FR,  ROK, 0,        CREC, 0, 0,  1, 6, 0,       5, 1, nullptr},
    {"removed after drop, fd open",  CDROP, 0, 5, 1, 3, 0,  FR,  ROK, 0,        CDROP, 0, 0, 0, 0, 0,       5, 0, nullptr},
    {"removed after drop, fd gone",  CDROP, 0, -1, 1, 3, 0, FR,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 1, "CLOSED_DROPPED -> CLOSED_FREE reason=FENRA_REMOVED"},
    {"removed in PENDING",           PEND, 1, 5, 0, 0, 0,   FR,  ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 0, "path[eth1] FENRA_REMOVED in unexpected state PENDING"},
    {"removed in CREATE_WAIT",       CW,   1, 5, 0, 0, 1,   FR,  ROK, 0,        CW,   0, 0,  1, 1, KEEP,       5, 0, "FENRA_REMOVED in unexpected state CREATE_WAIT"},
    {"removed in DEGRADED",          DEG,  1, 5, 0, 0, 1,   FR,  ROK, 0,        DEG,  0, 0,  1, 1, KEEP,       5, 0, "FENRA_REMOVED in unexpected state DEGRADED"},
    {"removed in CLOSED_RECOVERABLE", CREC, 1, 5, 0, 0, 6,  FR,  ROK, 0,        CREC, 0, 0,  1, 6, 0,       5, 0, "FENRA_REMOVED in unexpected state CLOSED_RECOVERABLE"},
    {"removed in CLOSED_FREE",       CFREE, 0, -1, 0, 0, 0, FR,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 0, "FENRA_REMOVED in unexpected state CLOSED_FREE"},
    {"reactivate CREATE_WAIT",       CW,   1, 5, 0, 0, 3,   MR,  ROK, 0,        VAL,  1, 3,  1, 3, 0,       5, 1, "CREATE_WAIT -> VALIDATING reason=REACTIVATE"},
    {"reactivate DEGRADED",          DEG,  1, 5, 0, 0, 1,   MR,  ROK, 0,        VAL,  1, 3,  1, 1, 0,       5, 1, nullptr},
    {"reactivate CLOSED_RECOVERABLE", CREC, 1, 5, 0, 0, 6,  MR,  ROK, 0,        VAL,  1, 3,  1, 6, 0,       5, 1, nullptr},
    {"reactivate transient",         CREC, 1, 5, 0, 0, 6,   MR,  RTR, 0,        CREC, 0, 0,  1, 6, 0,       5, 0, "path[eth1] MANUAL_REACTIVATE fail (TRANSIENT) from CLOSED_RECOVERABLE, no state change"},
    {"reactivate permanent",         CW,   1, 5, 0, 0, 1,   MR,  RPERM, 0,      CW,   0, 0,  1, 1, KEEP,       5, 0, "MANUAL_REACTIVATE fail (PERMANENT) from CREATE_WAIT"},
    {"reactivate bad result",        CW,   1, 5, 0, 0, 1,   MR,  RBAD, 0,       CW,   0, 0,  1, 1, KEEP,       5, 0, nullptr},
    {"reactivate in ACTIVE",         ACTV, 1, 5, 1, 3, 0,   MR,  ROK, 0,        ACTV, 1, 3,  1, 0, 0,       5, 0, "MANUAL_REACTIVATE in unexpected state ACTIVE (API gate bug"},
    {"drop ACTIVE",                  ACTV, 1, 5, 1, 3, 2,   PD,  ROK, 0,        CDROP, 1, 3, 0, 2, 0,       5, 1, "ACTIVE -> CLOSED_DROPPED reason=PLATFORM_DROPPED"},
    {"drop PENDING",                 PEND, 1, 5, 0, 0, 0,   PD,  ROK, 0,        CDROP, 0, 0, 0, 0, 0,       5, 1, nullptr},
    {"drop CLOSED_RECOVERABLE",      CREC, 1, 5, 0, 0, 6,   PD,  ROK, 0,        CDROP, 0, 0, 0, 6, 0,       5, 1, nullptr},
    {"drop twice",                   CDROP, 0, 5, 1, 3, 0,  PD,  ROK, 0,        CDROP, 1, 3, 0, 0, 0,       5, 0, nullptr},
    {"drop CLOSED_FREE",             CFREE, 0, -1, 0, 0, 0, PD,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 0, nullptr},
    {"remove STANDBY",               SBY,  1, 5, 1, 4, 0,   RM,  ROK, 0,        CDROP, 1, 4, 0, 0, 0,       5, 1, "STANDBY -> CLOSED_DROPPED reason=REMOVE_API"},
    {"remove DEGRADED",              DEG,  1, 5, 0, 0, 1,   RM,  ROK, 0,        CDROP, 0, 0, 0, 1, 0,       5, 1, nullptr},
    {"remove dropped",               CDROP, 0, 5, 0, 0, 0,  RM,  ROK, 0,        CDROP, 0, 0, 0, 0, 0,       5, 0, nullptr},
    {"remove CLOSED_FREE",           CFREE, 0, -1, 0, 0, 0, RM,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 0, nullptr},
    {"add to CLOSED_FREE",           CFREE, 0, 5, 0, 0, 0,  ADD, ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 0, "CLOSED_FREE -> PENDING reason=ADD_FD"},
    {"add to PENDING",               PEND, 1, 5, 0, 0, 0,   ADD, ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 0, "path[eth1] ADD_FD in unexpected state PENDING (expected CLOSED_FREE)"},
    {"reset ACTIVE",                 ACTV, 1, 5, 1, 3, 4,   CR,  ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 1, "ACTIVE -> PENDING reason=CONN_RESET"},
    {"reset CLOSED_RECOVERABLE",     CREC, 1, 5, 0, 0, 6,   CR,  ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 1, nullptr},
    {"reset PENDING",                PEND, 1, 5, 0, 0, 0,   CR,  ROK, 0,        PEND, 0, 0,  1, 0, 0,       5, 0, nullptr},
    {"reset dropped, fd gone",       CDROP, 0, -1, 1, 3, 0, CR,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 1, "CLOSED_DROPPED -> CLOSED_FREE reason=CONN_RESET"},
    {"reset dropped, fd open",       CDROP, 0, 5, 1, 3, 2,  CR,  ROK, 0,        CDROP, 0, 0, 0, 0, 0,       5, 0, nullptr},
    {"reset CLOSED_FREE",            CFREE, 0, -1, 0, 0, 0, CR,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 0, nullptr},
    {"fd closed, path gone",         CDROP, 0, 5, 0, 0, 0,  FC,  ROK, 0,        CFREE, 0, 0, 0, 0, 0,      -1, 1, "CLOSED_DROPPED -> CLOSED_FREE reason=FD_CLOSED"},
    {"fd closed, path live",         CDROP, 0, 5, 1, 3, 0,  FC,  ROK, 0,        CDROP, 1, 3, 0, 0, 0,      -1, 0, nullptr},
    {"fd closed, id kept",           CDROP, 0, 5, 0, 3, 0,  FC,  ROK, 0,        CDROP, 0, 3, 0, 0, 0,      -1, 0, nullptr},
    {"fd closed late",               ACTV, 1, 5, 1, 3, 0,   FC,  ROK, 0,        ACTV, 1, 3,  1, 0, 0,       5, 0, "path[eth1] FD_CLOSED (late) in state ACTIVE, ignoring"},
};

// Without this gtest would print a failing row as raw bytes. It is found by argument-dependent
// lookup, so it has to stay in the namespace of Row.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class PathMachineRows : public ::testing::TestWithParam<Row> {};

TEST_P(PathMachineRows, AppliesTheRow)
{
    const Row &r = GetParam();
    Recorder rec;
    path_slot_t s = slot_in(r.state, r.attached, r.fd, r.live, r.path_id, r.retries);
    // The waiting states start with a nonzero retry time that differs from any newly computed one.
    // This lets a row tell "left alone" (kNow - 1) from "cleared" (0) and from "set again" (kNow
    // plus a delay).
    s.retry_at_us = r.state == CW || r.state == DEG ? kNow - 1 : 0;
    // Five seconds back, so the restart of the stable period on validation can be seen as a change
    // to kNow.
    s.stable_since_us = r.state == ACTV || r.state == SBY ? kNow - 5 * kSec : 0;
    // 3 is the path id handed over by a successful activation. The row "activate in ACTIVE" starts
    // with id 2, so an event that should be ignored but took the new id would be noticed.
    path_event_ctx_t ctx{r.result, 3, r.target, kNow};
    path_machine_event(&rec.hooks, &rec, &s, r.event, &ctx);

    // Compares names rather than numbers so that a failure reads as, say, PENDING against
    // VALIDATING.
    EXPECT_STREQ(path_state_name(s.state), path_state_name(r.want_state));
    EXPECT_EQ(s.public_state, path_public_state(r.want_state));
    EXPECT_EQ(s.has_quic_path != 0, r.want_live);
    EXPECT_EQ(s.quic_path_id, r.want_path_id);
    EXPECT_EQ(s.attached != 0, r.want_attached);
    EXPECT_EQ(s.retries, r.want_retries);
    EXPECT_EQ(s.fd, r.want_fd);
    // Turns the column into an absolute time. "retry transient stays" goes from 2 to 3 retries and
    // has 20 s in the column, so it expects 1000 s + 20 s = 1020 s; KEEP expects the preset kNow -
    // 1.
    uint64_t want_retry = r.want_retry_in == KEEP ? kNow - 1 : r.want_retry_in != 0 ? kNow + r.want_retry_in : 0;
    EXPECT_EQ(s.retry_at_us, want_retry);
    // Checked just for a validation that is accepted; the late one in ACTIVE makes no claim about
    // the stable period.
    if (r.event == VOK && r.state == VAL) {
        EXPECT_EQ(s.stable_since_us, kNow);
    }
    EXPECT_EQ(rec.reports.size(), r.want_report ? 1u : 0u);
    if (r.want_report) {
        // The value was taken inside the hook, so this also demands that the slot is updated
        // before the report goes out.
        EXPECT_EQ(rec.reports[0], path_public_state(r.want_state));
    }
    if (r.want_line != nullptr) {
        EXPECT_TRUE(rec.has(r.want_line)) << r.want_line;
    }
    // Depends on the state alone, not on the report: "add to CLOSED_FREE" changes state without a
    // report and still has to restamp the entry time.
    if (s.state != r.state) {
        EXPECT_EQ(s.entered_at_us, kNow);
        EXPECT_EQ(s.watchdog_at_us, 0u);
    } else {
        EXPECT_EQ(s.entered_at_us, kNow - 10 * kSec); // a move to the same state does nothing
    }
}

INSTANTIATE_TEST_SUITE_P(All, PathMachineRows, ::testing::ValuesIn(kRows), [](const auto &info) {
    std::string n = info.param.name;
    // gtest accepts only letters, digits and underscores here: "activate transient, spent" becomes
    // "activate_transient__spent".
    for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

TEST(PathMachine, NullContextAndUnknownEventDoNothing)
{
    Recorder rec;
    // PENDING with an activation is a pair that would normally move the slot, so staying put is
    // due to the missing context.
    path_slot_t s = slot_in(PEND, 1, 5, 0);
    path_machine_event(&rec.hooks, &rec, &s, ACT, nullptr);
    EXPECT_TRUE(rec.has("path[eth1] path_on_event: NULL ctx for event=ACTIVATE_REQUESTED"));
    path_event_ctx_t ctx{ROK, 3, 0, kNow};
    // 10 has no event name; path_event_name gives "?" for it.
    path_machine_event(&rec.hooks, &rec, &s, 10, &ctx);
    EXPECT_EQ(s.state, PEND);
    // The single line is the one about the null context: the unknown event is dropped without
    // logging.
    EXPECT_EQ(rec.lines.size(), 1u);
    EXPECT_TRUE(rec.reports.empty());
}

// Five transient failures back off 5, 10, 20, 40, 60 s; the sixth spends the budget.
TEST(PathMachine, RetryBudgetAndBackoff)
{
    Recorder rec;
    path_slot_t s = slot_in(PEND, 1, 5, 0);
    // The same context, with the same time, serves every call. The timer event is acted on
    // although the retry time still lies ahead, so deciding when a retry is due is left to the
    // caller.
    path_event_ctx_t ctx{RTR, 0, 0, kNow};
    path_machine_event(&rec.hooks, &rec, &s, ACT, &ctx);
    // The delay doubles from 5 s. The fifth would be 80 s and is capped at 60.
    const uint64_t want[] = {5, 10, 20, 40, 60};
    EXPECT_EQ(s.retry_at_us - kNow, want[0] * kSec);
    // The first failure came from PENDING and already counts as retry 1, so the loop covers
    // failures 2 to 5. Delays are measured from the event's time, not added to the previous retry
    // time.
    for (int i = 1; i < 5; i++) {
        path_machine_event(&rec.hooks, &rec, &s, RT, &ctx);
        EXPECT_EQ(s.state, CW);
        EXPECT_EQ(s.retry_at_us - kNow, want[i] * kSec) << "retry " << i + 1;
    }
    path_machine_event(&rec.hooks, &rec, &s, RT, &ctx);
    EXPECT_EQ(s.state, CREC);
    EXPECT_EQ(s.retry_at_us, 0u);
    // The failed attempt is counted before the budget is checked, and the count stays at 6 in the
    // closed state.
    EXPECT_EQ(s.retries, 6);
    // Goes past the cap to show that it holds: 4 gives 5 << 3 = 40 s, while 5 to 8 all give 60 s.
    for (int r = 1; r <= 8; r++)
        EXPECT_EQ(path_retry_backoff_us(r), (r >= 5 ? 60 : 5ull << (r - 1)) * kSec) << r;
}

// The QUIC path status follows ACTIVE <-> STANDBY; a path the engine removed is not frozen.
TEST(PathMachine, QuicPathMarking)
{
    struct Case {
        uint32_t from, to;
        // Whether the slot still has a QUIC path when the transition runs. It alone separates the
        // two ACTIVE to DEGRADED cases: FROZEN with a path, no mark without.
        bool live;
        int want;
    } cases[] = {
        {ACTV, SBY, true, PATH_MARK_STANDBY},   {SBY, ACTV, true, PATH_MARK_AVAILABLE},
        {ACTV, DEG, true, PATH_MARK_FROZEN},    {SBY, DEG, true, PATH_MARK_FROZEN},
        {ACTV, DEG, false, PATH_MARK_NONE},     {VAL, ACTV, true, PATH_MARK_NONE},
        {ACTV, CDROP, true, PATH_MARK_NONE},
    };
    for (const Case &c : cases) {
        Recorder rec;
        path_slot_t s = slot_in(c.from, 1, 5, c.live, 3);
        // Calls the transition directly, past the event checks. The reason is the same for all
        // cases, so the difference in marks has to come from the two states and the live flag.
        path_machine_transition(&rec.hooks, &rec, &s, c.to, PATH_REASON_ACTIVATE_OK, kNow);
        // Holds one mark or none, so a second, unwanted mark fails too.
        std::vector<int> want;
        if (c.want != PATH_MARK_NONE)
            want.push_back(c.want);
        EXPECT_EQ(rec.marks, want) << c.from << "->" << c.to;
        EXPECT_TRUE(rec.reports.empty()); // the transition itself does not report
    }
    // Through the machine: the engine removing an ACTIVE path leaves it unfrozen.
    Recorder rec;
    path_slot_t s = slot_in(ACTV, 1, 5, true, 3);
    path_event_ctx_t ctx{ROK, 0, 0, kNow};
    // The event has to clear has_quic_path before it makes the transition. With the flag still
    // set, ACTIVE to DEGRADED would mark the path FROZEN, as in the table above.
    path_machine_event(&rec.hooks, &rec, &s, FR, &ctx);
    // Proves that the slot did move, so the empty list of marks isn't just the result of an
    // ignored event.
    EXPECT_EQ(s.public_state, HALYX_PATH_DEGRADED);
    EXPECT_TRUE(rec.marks.empty());
}

// Drop, socket closed and engine removal reach CLOSED_FREE in either order, and only then.
TEST(PathMachine, DroppedSlotFreesOnlyWhenSocketAndPathAreGone)
{
    // Both ways of dropping a path, each followed by the socket close and the engine's removal in
    // both orders.
    const uint32_t orders[][3] = {{PD, FC, FR}, {PD, FR, FC}, {RM, FC, FR}, {RM, FR, FC}};
    for (const auto &o : orders) {
        Recorder rec;
        path_slot_t s = slot_in(ACTV, 1, 5, true, 3);
        path_event_ctx_t ctx{ROK, 0, 0, kNow};
        path_machine_event(&rec.hooks, &rec, &s, o[0], &ctx);
        EXPECT_EQ(s.state, CDROP);
        path_machine_event(&rec.hooks, &rec, &s, o[1], &ctx);
        // One of the two is still outstanding here, so the slot must not be handed out for reuse
        // yet.
        EXPECT_EQ(s.state, CDROP) << "after " << path_event_name(o[1]);
        path_machine_event(&rec.hooks, &rec, &s, o[2], &ctx);
        EXPECT_EQ(s.state, CFREE) << "after " << path_event_name(o[2]);
        EXPECT_EQ(s.fd, -1);
        EXPECT_EQ(s.has_quic_path, 0);
        // Both closed states look the same from outside, so the value is reported twice: on the
        // drop and on the final release. The event in between changes fields but reports nothing.
        EXPECT_EQ(rec.reports, (std::vector<uint32_t>{HALYX_PATH_CLOSED, HALYX_PATH_CLOSED}));
    }
}

TEST(PathMachine, Watchdog)
{
    // PENDING and CREATE_WAIT are due between 29 and 31 s after entry, then again a similar time
    // after the last firing. DEGRADED counts from a missed retry time: 59 s late is too early and
    // 61 s is due, but not if the state was entered just 59 s ago, nor if no retry time is set. A
    // repeat there waits longer: 50 s is too soon, 61 s is enough. ACTIVE and CLOSED_RECOVERABLE
    // aren't watched.
    struct Case {
        uint32_t state;
        uint64_t entered_ago, watchdog_ago, retry_ago; // seconds before now; 0 = unset
        bool want;
    } cases[] = {
        {PEND, 31, 0, 0, true},   {PEND, 29, 0, 0, false}, {CW, 31, 0, 0, true},
        {PEND, 100, 20, 0, false}, {PEND, 100, 31, 0, true},
        {DEG, 90, 0, 61, true},   {DEG, 90, 0, 59, false}, {DEG, 59, 0, 61, false}, {DEG, 90, 0, 0, false},
        {DEG, 200, 50, 100, false}, {DEG, 200, 61, 100, true},
        {ACTV, 1000, 0, 0, false}, {CREC, 1000, 0, 0, false},
    };
    for (const Case &c : cases) {
        path_slot_t s = slot_in(c.state, 1, 5, false);
        s.entered_at_us = kNow - c.entered_ago * kSec;
        // Unset has to be a literal 0; kNow - 0 would mean that the watchdog fired just now.
        s.watchdog_at_us = c.watchdog_ago ? kNow - c.watchdog_ago * kSec : 0;
        s.retry_at_us = c.retry_ago ? kNow - c.retry_ago * kSec : 0;
        EXPECT_EQ(path_watchdog_due(&s, kNow), c.want)
            << path_state_name(c.state) << " entered " << c.entered_ago << " wd " << c.watchdog_ago;
    }
    path_slot_t s = slot_in(PEND, 1, 5, false);
    // An entry time of 0 counts as unknown. Taken as a real time it would make the slot 1000 s old
    // and overdue.
    s.entered_at_us = 0;
    EXPECT_FALSE(path_watchdog_due(&s, kNow));
}

TEST(PathMachine, StabilityResetsTheBudgetEvery30s)
{
    Recorder rec;
    path_slot_t s = slot_in(ACTV, 1, 5, true, 3, 4);
    s.stable_since_us = kNow;
    path_machine_stable_check(&rec.hooks, &rec, &s, kNow + 29 * kSec);
    EXPECT_EQ(s.retries, 4);
    // The limit is inclusive: 29 s keeps the count at 4, exactly 30 s clears it.
    path_machine_stable_check(&rec.hooks, &rec, &s, kNow + 30 * kSec);
    EXPECT_EQ(s.retries, 0);
    // The period starts over at the check, so the next reset needs another full 30 s.
    EXPECT_EQ(s.stable_since_us, kNow + 30 * kSec);
    EXPECT_TRUE(rec.has("path eth1: stable for 30s, resetting retry budget"));
    // Without a live path, or outside ACTIVE/STANDBY, nothing.
    for (auto [state, live] : {std::pair{ACTV, false}, std::pair{DEG, true}}) {
        path_slot_t t = slot_in(state, 1, 5, live, 3, 2);
        t.stable_since_us = kNow;
        // Twice the needed time, so the count can only have survived because of the missing path
        // or the wrong state.
        path_machine_stable_check(&rec.hooks, &rec, &t, kNow + 60 * kSec);
        EXPECT_EQ(t.retries, 2);
    }
}

TEST(PathMachine, Names)
{
    EXPECT_STREQ(path_state_name(PATH_CLOSED_RECOVERABLE), "CLOSED_RECOVERABLE");
    EXPECT_STREQ(path_state_name(9), "UNKNOWN");
    EXPECT_STREQ(path_event_name(PATH_EV_FD_CLOSED), "FD_CLOSED");
    // Unknown events give "?", whereas unknown states and reasons give "UNKNOWN".
    EXPECT_STREQ(path_event_name(10), "?");
    EXPECT_STREQ(path_reason_name(PATH_REASON_RETRY_RESET), "RETRY_RESET");
    EXPECT_STREQ(path_reason_name(10), "UNKNOWN");
    const char *pub[] = {"pending", "active", "degraded", "standby", "closed", "unknown"};
    const char *lab[] = {"PENDING", "ACTIVE", "DEGRADED", "STANDBY", "CLOSED", "UNKNOWN"};
    // Runs one past the five public states to reach the fallback text as well.
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_STREQ(halyx_path_state_name(i), pub[i]);
        EXPECT_STREQ(halyx_path_state_label(i), lab[i]);
    }
    // Indexed by internal state: nine of them fold into five public values, with three shown as
    // pending (0) and three as closed (4). The array is sized by PATH_STATE_COUNT, so a state
    // added to the enum gets 0 here and is expected to be pending until a value is given.
    const uint32_t want_pub[PATH_STATE_COUNT] = {0, 0, 0, 1, 3, 2, 4, 4, 4};
    for (uint32_t st = 0; st < PATH_STATE_COUNT; st++)
        EXPECT_EQ(path_public_state(st), want_pub[st]) << path_state_name(st);
}

// Rotation. U usable, B attached backup, D detached.
TEST(PathRotation, NextIndex)
{
    // A backup carries the unusable bit too, so a search for usable entries passes over it and the
    // backup bit matters only when no other usable entry is found.
    constexpr int32_t U = 0, B = PATH_ROT_UNUSABLE | PATH_ROT_BACKUP, D = PATH_ROT_UNUSABLE;
    // The search starts after the current index and wraps. From 2 over {B, U, U} it passes the
    // backup at 0 and takes 1. From 0 over {U, B} no other entry is usable, so the backup at 1 is
    // taken; from 1 the usable entry at 0 wins.
    struct Case {
        std::vector<int32_t> flags;
        int current, want;
    } cases[] = {
        {{B, U, U}, 1, 2},
        {{B, U, U}, 2, 1},
        {{U, U, U}, 2, 0},
        {{U, D, U}, 0, 2},
        {{U}, 0, 0},
        // Failover: a dead primary with one backup is not retried for ever; the rotation
        // alternates between the lone usable entry and the backup.
        {{U, B}, 0, 1},
        {{U, B}, 1, 0},
        // The lone usable entry is taken when the current one is detached.
        {{D, U, B}, 0, 1},
        // Only backups left: step to the next one.
        {{D, B, B}, 1, 2},
        {{D, B, B}, 2, 1},
        {{D, B}, 0, 1},
        // Nothing usable and no backup: stay.
        {{D, D}, 1, 1},
        {{U, D}, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(client_next_path_index(c.current, c.flags.data(), (int)c.flags.size()), c.want)
            << "from " << c.current << " over " << ::testing::PrintToString(c.flags);
    // Without flags the current index comes back unchanged, whatever the count says.
    EXPECT_EQ(client_next_path_index(3, nullptr, 4), 3);
}

} // namespace
