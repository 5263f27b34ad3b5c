// The QUIC stack's logger. One log per engine and one per connection; each line is formatted
// on the stack (never allocated) and handed to the application's writers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "quic/common/format.h"
#include "quic/include/fnr_types.h"

// Log type codes: 0 to 46 are the event types, 47 to 53 the seven levels in order.
#define FNR_LOG_TYPE_LEVEL_BASE 47
#define FNR_LOG_TYPE_COUNT 54

// Writer slots, the same signatures as the engine callback table's log writers.
using fnr_log_write_pt = void (*)(uint32_t level, const void *buf, size_t size, void *user_data);
using fnr_log_write_qlog_pt = void (*)(uint32_t importance, const void *buf, size_t size, void *user_data);

// The three writer slots, laid out as they sit in the engine callback table.
struct fnr_log_callbacks_t {
    fnr_log_write_pt log_write_error;
    fnr_log_write_pt log_write_stats;
    fnr_log_write_qlog_pt log_write_qlog;
};

struct fnr_engine_t;

struct fnr_log_t {
    uint32_t log_level;
    uint32_t log_event_to_qlog;
    uint64_t log_event;
    uint64_t log_timestamp;
    uint64_t log_level_name;
    const char *scid;           // hex SCID text of the connection, NULL for the engine log
    fnr_engine_t *engine;
    const fnr_log_callbacks_t *log_cbs;
    void *user_data;
};

// A line holds at most this many bytes; longer lines are cut.
#define FNR_LOG_LINE_MAX 2048

// fnr_log_write: writes one line of the given type code (fnr_log_level_to_type of a level, or an
// event code, which counts as debug) for function func: "[time] [level] |scid:<hex>|func" or
// "|func", then the message. Nothing happens when logging is off or the log's level is below
// the line's. Report and stats lines go to log_write_stats when it is set, every other line to
// log_write_error; a line whose writer slot is empty is dropped. The writer gets the text and
// its length (at most FNR_LOG_LINE_MAX); the text is NUL-terminated.
void fnr_log_write(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    ;
void fnr_log_vwrite(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, va_list args);

// fnr_log_level_to_type: 47 + level for levels 0 to 6, else 53 (debug).
uint32_t fnr_log_level_to_type(uint32_t level);
// fnr_log_type_to_level: type - 47 for the level codes 47 to 53, else 6 (debug).
uint32_t fnr_log_type_to_level(uint32_t type);
// fnr_log_type_to_str: the name of a type code ("packet_sent", ..., "error", "debug"); "unknown"
// beyond the table.
const char *fnr_log_type_to_str(uint32_t type);
void fnr_log_set_level(fnr_log_t *log, uint32_t level);
// fnr_log_disable: turns every log of the process off for good.
void fnr_log_disable();
// fnr_log_time_str: the local time as "YYYY/MM/DD hh:mm:ss uuuuuu"; returns snprintf's result.
int fnr_log_time_str(char *buf, size_t size);

// fnr_log_write_event: the event log. Writes only when the log's log_event is set. With
// log_event_to_qlog the line always goes to log_write_qlog with the event's importance class;
// otherwise it goes to log_write_error with the event's level when that level passes.
void fnr_log_write_event(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, ...);
// fnr_qlog_event_importance: 1 (core) to 4 (QPACK) for an event code, 3 for other codes.
uint32_t fnr_qlog_event_importance(uint32_t type);
// fnr_qlog_event_level: debug for per-packet and per-frame events, info for the others; a level
// code maps to its level.
uint32_t fnr_qlog_event_level(uint32_t type);

// fnr_log_write_checked: fnr_log_write with the format checked against the arguments at compile
// time (see quic/common/format.h); what the fnr_log macro calls.
template <typename... Args>
inline void fnr_log_write_checked(fnr_log_t *log, uint32_t type, const char *func, fnr_fmt_t<Args...> fmt,
                                  Args... args)
{
    fnr_log_write(log, type, func, fmt.str, args...);
}

// Log at a level: fnr_log(level, log, fmt, ...). The level is tested before any argument is
// evaluated; the format must be a literal whose conversions match the arguments.
#define fnr_log(lvl, log, ...)                                                                       \
    do {                                                                                             \
        fnr_log_t *fnr_log_l_ = (log);                                                               \
        if (fnr_log_l_ != nullptr && fnr_log_l_->log_level >= (lvl)) {                               \
            fnr_log_write_checked(fnr_log_l_, fnr_log_level_to_type(lvl), __func__, __VA_ARGS__);    \
        }                                                                                            \
    } while (0)
