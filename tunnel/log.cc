// The process logger: one line per call on standard error, "HH:MM:SS.mmm [TAG] message".
//
// The host daemon, the address pool and the TCP lane's stack glue all log through it. Its only
// state is the process-wide threshold; the line goes out through stdio without extra flushing.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "tunnel/include/halyx.h"

namespace {

int32_t g_threshold = HALYX_LOG_INFO;

constexpr const char *kTags[] = {"DBG", "INF", "WRN", "ERR"};

}  // namespace

void halyx_log_set_level(int32_t level)
{
    g_threshold = level;
}

void halyx_log(int32_t level, const char *fmt, ...)
{
    // The tag table has four entries; a level outside it is taken as the nearest valid one
    // rather than read past the table.
    if (level < static_cast<int32_t>(HALYX_LOG_DEBUG)) {
        level = HALYX_LOG_DEBUG;
    } else if (level > static_cast<int32_t>(HALYX_LOG_ERROR)) {
        level = HALYX_LOG_ERROR;
    }
    if (static_cast<uint32_t>(level) < static_cast<uint32_t>(g_threshold)) {
        return;
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    fprintf(stderr, "%02d:%02d:%02d.%03d [%s] ", local.tm_hour, local.tm_min, local.tm_sec,
            static_cast<int>(tv.tv_usec / 1000), kTags[level]);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}
