// A debug-level log whose lines are kept for inspection.
//
//   halyx::test::CaptureLog cap;
//   fnr_timer_manager_init(&timers, &cap.log, owner, handlers);   // &cap.log to the code
//   EXPECT_TRUE(cap.has("|generate cid failed [ret=-5]|")) << cap.all();
//
// cap.log points back at cap, so a CaptureLog is neither copied nor moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quic/common/log.h"

namespace halyx::test {

struct CaptureLog {
    static void write(uint32_t, const void *buf, size_t size, void *user_data)
    {
        static_cast<CaptureLog *>(user_data)->lines.emplace_back(static_cast<const char *>(buf), size);
    }
    CaptureLog()
    {
        log.log_level = FNR_LOG_DEBUG;
        log.log_cbs = &cbs;
        log.user_data = this;
    }
    CaptureLog(const CaptureLog &) = delete;
    CaptureLog &operator=(const CaptureLog &) = delete;

    // Whether some kept line contains text.
    bool has(const std::string &text) const
    {
        for (const std::string &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Every kept line, each followed by a newline (for failure messages).
    std::string all() const
    {
        std::string s;
        for (const std::string &l : lines) {
            s += l + "\n";
        }
        return s;
    }

    fnr_log_callbacks_t cbs{write, nullptr, nullptr};
    fnr_log_t log{};
    std::vector<std::string> lines;
};

}  // namespace halyx::test
