/*
 * Checks how log lines are built, filtered and routed to the error, stats and qlog writers. The
 * three callbacks all pass their data to one recorder, which appends to a global list that the
 * tests read afterwards; the fixture empties it before each test. Tests change the fixture's log
 * and callback table in place between calls to switch options or remove a writer. The test that
 * disables logging runs in a child process, because that switch would silence the other tests as
 * well.
 */
#include "quic/common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// One call of a writer, kept so that it can be examined after the log function has returned.
struct written {
    int writer; // 0 error, 1 stats, 2 qlog
    uint32_t level;
    std::string text;
    size_t size;
    bool terminated;
};

std::vector<written> g_lines;

// Copies the bytes, since buf belongs to the caller. It also reads p[size], one byte past the
// reported length, so the logger must hand over a buffer in which that byte exists; the tests
// expect a NUL there.
void record(int writer, uint32_t level, const void *buf, size_t size)
{
    const char *p = static_cast<const char *>(buf);
    g_lines.push_back({writer, level, std::string(p, size), size, p[size] == '\0'});
}
void write_error(uint32_t level, const void *buf, size_t size, void *) { record(0, level, buf, size); }
void write_stats(uint32_t level, const void *buf, size_t size, void *) { record(1, level, buf, size); }
void write_qlog(uint32_t imp, const void *buf, size_t size, void *) { record(2, imp, buf, size); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { g_lines.clear(); }

    fnr_log_callbacks_t cbs_{write_error, write_stats, write_qlog};
    // The log points at cbs_ and does not hold a copy, so a writer replaced in cbs_ takes effect
    // on the next line.
    fnr_log_t log_{FNR_LOG_DEBUG, 0, 0, 0, 0, nullptr, nullptr, &cbs_, nullptr};
};

// Options are switched on one after another and stay on, so each line shows one more part of the
// prefix than the one before.
TEST_F(LogTest, LineLayout)
{
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_ERROR), "myfunc", "|x:%ui|", static_cast<uint64_t>(5));
    log_.log_level_name = 1;
    log_.scid = "0a1b";
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_WARN), "myfunc", "|y:%s|", "z");
    log_.log_timestamp = 1;
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_INFO), "f", "|m|");

    ASSERT_EQ(g_lines.size(), 3u);
    // The function name and the message share a bar: "|myfunc" followed by "|x:5|".
    EXPECT_EQ(g_lines[0].text, "|myfunc|x:5|");
    EXPECT_EQ(g_lines[0].level, FNR_LOG_ERROR);
    EXPECT_TRUE(g_lines[0].terminated);
    EXPECT_EQ(g_lines[1].text, "[warn] |scid:0a1b|myfunc|y:z|");
    // The time differs on each run, so the pattern fixes only its shape: date, time and six
    // further digits.
    EXPECT_TRUE(std::regex_match(g_lines[2].text,
                                 std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{6}\] \[info\] \|scid:0a1b\|f\|m\|)")))
        << g_lines[2].text;
}

int g_evaluated = 0;
uint64_t count_evaluation()
{
    g_evaluated++;
    return 1;
}

TEST_F(LogTest, MacroTestsLevelBeforeEvaluatingArguments)
{
    log_.log_level = FNR_LOG_WARN;
    // The counter staying at 0 shows that the level test comes first, so a filtered call does not
    // pay for its arguments.
    fnr_log(FNR_LOG_INFO, &log_, "|n:%ui|", count_evaluation());
    EXPECT_EQ(g_evaluated, 0);
    EXPECT_TRUE(g_lines.empty());

    fnr_log(FNR_LOG_WARN, &log_, "|n:%ui|", count_evaluation());
    EXPECT_EQ(g_evaluated, 1);
    ASSERT_EQ(g_lines.size(), 1u);
    // The macro supplies the name of the calling function itself, which is why the expected text
    // is built from __func__ here.
    EXPECT_EQ(g_lines[0].text, std::string("|") + __func__ + "|n:1|");

    // A null log must be dropped by the macro even at the report level.
    fnr_log_t *none = nullptr;
    fnr_log(FNR_LOG_REPORT, none, "|never|");
    EXPECT_EQ(g_lines.size(), 1u);
}

// Report and stats lines prefer the stats writer; nothing else ever reaches it.
TEST_F(LogTest, WriterChoice)
{
    struct row {
        uint32_t level;
        bool stats_set;
        int writer; // -1: dropped
    };
    const row rows[] = {
        {FNR_LOG_REPORT, true, 1}, {FNR_LOG_REPORT, false, 0}, {FNR_LOG_STATS, true, 1},
        {FNR_LOG_STATS, false, 0}, {FNR_LOG_FATAL, true, 0},   {FNR_LOG_ERROR, true, 0},
        {FNR_LOG_WARN, true, 0},   {FNR_LOG_INFO, true, 0},    {FNR_LOG_DEBUG, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "level " << r.level << " stats " << r.stats_set);
        g_lines.clear();
        cbs_.log_write_stats = r.stats_set ? write_stats : nullptr;
        fnr_log_write(&log_, fnr_log_level_to_type(r.level), "f", "|m|");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].writer, r.writer);
        EXPECT_EQ(g_lines[0].level, r.level);
    }

    // An empty error slot drops the line even when the stats slot is set.
    g_lines.clear();
    cbs_.log_write_error = nullptr;
    cbs_.log_write_stats = write_stats;
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_ERROR), "f", "|m|");
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogTest, LevelGateAndEventCodesCountAsDebug)
{
    log_.log_level = FNR_LOG_INFO;
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_DEBUG), "f", "|dropped|");
    // An event code passed to the plain log function counts as debug, so the info limit drops it.
    fnr_log_write(&log_, 14 /* packet_sent */, "f", "|dropped|");
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_INFO), "f", "|kept|");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "|f|kept|");

    // Log types 47 to 53 follow the event codes, which end at 46. A level beyond the last one is
    // held at 53, so 7 gives the debug type. In the other direction an event code such as 10 gives
    // level 6, the same as 53.
    EXPECT_EQ(fnr_log_level_to_type(FNR_LOG_REPORT), 47u);
    EXPECT_EQ(fnr_log_level_to_type(7), 53u);
    EXPECT_EQ(fnr_log_type_to_level(53), 6u);
    EXPECT_EQ(fnr_log_type_to_level(10), 6u);
    EXPECT_STREQ(fnr_log_type_to_str(0), "server_listening");
    EXPECT_STREQ(fnr_log_type_to_str(46), "instruction_parsed");
    EXPECT_STREQ(fnr_log_type_to_str(47), "report");
    EXPECT_STREQ(fnr_log_type_to_str(53), "debug");
}

// A line is cut at 2048 bytes; the writer gets the length of what fit.
TEST_F(LogTest, LongLineIsCut)
{
    log_.scid = "abcd";
    std::string big(3000, 'a');
    fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_ERROR), "f", "|%s|", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // The size excludes the terminator, so the logger's buffer needs one byte more than
    // FNR_LOG_LINE_MAX.
    EXPECT_EQ(g_lines[0].size, static_cast<size_t>(FNR_LOG_LINE_MAX));
    EXPECT_TRUE(g_lines[0].terminated);
    std::string prefix = "|scid:abcd|f|";
    // The prefix takes 13 bytes, so with a limit of 2048 there is room for 2035 of the 3000
    // letters, and the closing bar is lost.
    EXPECT_EQ(g_lines[0].text, prefix + big.substr(0, FNR_LOG_LINE_MAX - prefix.size()));
}

TEST_F(LogTest, EventLog)
{
    fnr_log_write_event(&log_, 14, "f", "|pn:%ui|", static_cast<uint64_t>(3));
    EXPECT_TRUE(g_lines.empty()) << "event log off";

    log_.log_event = 1;
    log_.log_level_name = 1;
    log_.log_level = FNR_LOG_INFO;
    fnr_log_write_event(&log_, 14, "f", "|pn:%ui|", static_cast<uint64_t>(3));   // debug event
    fnr_log_write_event(&log_, 1, "f", "|started|");                              // info event
    // Only the info event passes the limit. The event's name takes the place of the level name in
    // the brackets.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].writer, 0);
    EXPECT_EQ(g_lines[0].level, FNR_LOG_INFO);
    EXPECT_EQ(g_lines[0].text, "[connection_started] |f|started|");

    g_lines.clear();
    log_.log_event_to_qlog = 1;
    // The strictest level is set on purpose: once events go to the qlog writer, this limit must
    // not hold them back, and the writer receives the importance in place of a level.
    log_.log_level = FNR_LOG_REPORT;
    fnr_log_write_event(&log_, 14, "f", "|pn:%ui|", static_cast<uint64_t>(3));
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].writer, 2);
    EXPECT_EQ(g_lines[0].level, 1u) << "packet_sent is importance 1";
    EXPECT_EQ(g_lines[0].text, "[packet_sent] |f|pn:3|");

    EXPECT_EQ(fnr_qlog_event_importance(2), 2u);
    EXPECT_EQ(fnr_qlog_event_importance(44), 4u);
    EXPECT_EQ(fnr_qlog_event_importance(0), 3u);
    // 50 is a log type and not an event code, and it gets the same importance, 3, as event 0.
    EXPECT_EQ(fnr_qlog_event_importance(50), 3u);
    EXPECT_EQ(fnr_qlog_event_level(31), uint32_t{FNR_LOG_DEBUG});
    EXPECT_EQ(fnr_qlog_event_level(7), uint32_t{FNR_LOG_INFO});
    EXPECT_EQ(fnr_qlog_event_level(49), uint32_t{FNR_LOG_ERROR});
}

// The off switch is process-wide and final, so it is exercised in a child process.
TEST_F(LogTest, OffSwitchSilencesEveryLog)
{
    // The child's g_lines cannot be seen from the parent, so the exit code carries the result: 0
    // when neither the report line nor the event reached a writer.
    EXPECT_EXIT(
        {
            fnr_log_disable();
            fnr_log_write(&log_, fnr_log_level_to_type(FNR_LOG_REPORT), "f", "|m|");
            log_.log_event = 1;
            log_.log_event_to_qlog = 1;
            fnr_log_write_event(&log_, 1, "f", "|m|");
            exit(g_lines.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
