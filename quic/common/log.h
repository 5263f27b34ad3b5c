// The QUIC stack's logger. One log per engine and one per connection; each line is formatted
// on the stack (never allocated) and handed to the application's writers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum fnr_log_level_t : uint32_t {
    FNR_LOG_REPORT = 0,
    FNR_LOG_FATAL = 1,
    FNR_LOG_ERROR = 2,
    FNR_LOG_WARN = 3,
    FNR_LOG_STATS = 4,
    FNR_LOG_INFO = 5,
    FNR_LOG_DEBUG = 6,
};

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

#define FNR_LOG_LINE_MAX 2048

// fnr_log_write: writes one line of the given type code for function func.
void fnr_log_write(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    ;
void fnr_log_vwrite(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, va_list args);

uint32_t fnr_log_level_to_type(uint32_t level);
uint32_t fnr_log_type_to_level(uint32_t type);
const char *fnr_log_type_to_str(uint32_t type);
void fnr_log_set_level(fnr_log_t *log, uint32_t level);
void fnr_log_disable();
int fnr_log_time_str(char *buf, size_t size);

void fnr_log_write_event(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, ...);
uint32_t fnr_qlog_event_importance(uint32_t type);
uint32_t fnr_qlog_event_level(uint32_t type);

// Log at a level: the level is tested before any argument is evaluated.
#define fnr_log(lvl, log, ...)                                                                       \
    do {                                                                                             \
        fnr_log_t *fnr_log_l_ = (log);                                                               \
        if (fnr_log_l_ != nullptr && fnr_log_l_->log_level >= (lvl)) {                               \
            fnr_log_write(fnr_log_l_, fnr_log_level_to_type(lvl), __func__, __VA_ARGS__);             \
        }                                                                                            \
    } while (0)
