// The process logger: threshold, line format and the level clamp.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tunnel/include/halyx.h"

namespace {

// Drives the logger and judges it by what reaches stderr: log_line captures one message, and an
// empty string means the threshold dropped it. The threshold is process-wide, so the fixture puts
// it back to info after each test, and the threshold test relies on that for its first check.
std::string log_line(int32_t level, const char *text)
{
    testing::internal::CaptureStderr();
    halyx_log(level, "%s %d", text, 7);
    return testing::internal::GetCapturedStderr();
}

class Log : public testing::Test {
protected:
    void TearDown() override { halyx_log_set_level(HALYX_LOG_INFO); }
};

TEST_F(Log, LineFormatAndTags)
{
    // Without this the first pass, at debug level, would yield an empty line and fail the pattern.
    halyx_log_set_level(HALYX_LOG_DEBUG);
    const std::regex shape(R"(^\d\d:\d\d:\d\d\.\d\d\d \[(DBG|INF|WRN|ERR)\] hello 7\n$)");
    const char *tags[] = {"[DBG]", "[INF]", "[WRN]", "[ERR]"};
    for (int32_t level = 0; level <= 3; level++) {
        std::string line = log_line(level, "hello");
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        EXPECT_NE(line.find(tags[level]), std::string::npos) << line;
    }
}

TEST_F(Log, ThresholdDropsLowerLevels)
{
    EXPECT_EQ(log_line(HALYX_LOG_DEBUG, "x"), "") << "the default threshold is info";
    EXPECT_NE(log_line(HALYX_LOG_INFO, "x"), "");
    halyx_log_set_level(HALYX_LOG_WARN);
    EXPECT_EQ(log_line(HALYX_LOG_INFO, "x"), "");
    EXPECT_NE(log_line(HALYX_LOG_WARN, "x"), "");
}

// The tag table has four entries; a level outside 0..3 must not index past it.
TEST_F(Log, LevelsOutsideTheTableAreClamped)
{
    // With the threshold at debug, messages clamped to the lowest level still print, so their tag
    // can be checked.
    halyx_log_set_level(HALYX_LOG_DEBUG);
    EXPECT_NE(log_line(4, "high").find("[ERR] high 7"), std::string::npos);
    EXPECT_NE(log_line(INT32_MAX, "high").find("[ERR] high 7"), std::string::npos);
    EXPECT_NE(log_line(-1, "low").find("[DBG] low 7"), std::string::npos);
    EXPECT_NE(log_line(INT32_MIN, "low").find("[DBG] low 7"), std::string::npos);
    halyx_log_set_level(HALYX_LOG_INFO);
    EXPECT_EQ(log_line(-5, "low"), "") << "a clamped low level is debug and below info";
}

}  // namespace
