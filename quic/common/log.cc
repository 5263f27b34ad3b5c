/*
 * Turns a type code, a function name and printf-style arguments into one line of text and passes
 * it to an application callback. Level lines enter through fnr_log_write and fnr_log_vwrite, event
 * lines through fnr_log_write_event. Both paths test the process-wide switch and the log's own
 * settings first, so a filtered line costs no formatting, then share build_line and pick a writer
 * slot. One table, indexed by type code, supplies the names, importance classes and event levels.
 */
#include "quic/common/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

// Set once by fnr_log_disable; every log of the process is silent afterwards.
uint8_t g_log_off = 0;

struct type_info {
    const char *name;
    uint8_t importance; // event log class, 1 (core) to 4 (QPACK)
    uint8_t level;      // fnr_log_level_t an event is logged at without qlog routing
};

constexpr uint8_t I = FNR_LOG_INFO;
constexpr uint8_t D = FNR_LOG_DEBUG;

// The position of a row is its type code, so rows must stay in code order: code 14 finds
// packet_sent, code 47 report. Inserting an event means moving the level codes in the header as
// well.
constexpr type_info kTypes[FNR_LOG_TYPE_COUNT] = {
    {"server_listening", 3, I},
    {"connection_started", 2, I},
    {"connection_closed", 2, I},
    {"connection_id_updated", 2, I},
    {"spin_bin_updated", 2, I},
    {"connection_state_updated", 2, I},
    {"path_assigned", 2, I},
    {"mtu_updated", 3, I},
    {"key_updated", 2, I},
    {"key_retired", 2, I},
    {"version_information", 1, I},
    {"alpn_information", 1, I},
    {"tra_parameters_set", 1, I},
    {"tra_parameters_restored", 2, I},
    {"packet_sent", 1, D},
    {"packet_received", 1, D},
    {"packet_dropped", 2, D},
    {"packet_buffered", 2, D},
    {"packets_acked", 3, D},
    {"datagrams_sent", 3, D},
    {"datagrams_received", 3, D},
    {"datagram_dropped", 3, D},
    {"stream_state_updated", 2, I},
    {"frames_processed", 3, D},
    {"stream_data_moved", 2, D},
    {"datagram_data_moved", 2, D},
    {"stateless_reset", 3, I},
    {"rec_parameters_set", 2, I},
    {"rec_metrics_updated", 3, I},
    {"congestion_state_updated", 2, I},
    {"loss_timer_updated", 3, D},
    {"packet_lost", 1, D},
    {"marked_for_retransmit", 3, D},
    {"http_parameters_set", 2, I},
    {"http_parameters_restored", 2, I},
    {"http_stream_type_set", 2, I},
    {"http_priority_updated", 2, I},
    {"http_frame_created", 1, D},
    {"http_frame_parsed", 1, D},
    {"push_resolved", 3, I},
    {"qpack_state_updated", 4, I},
    {"qpack_stream_state_updated", 4, I},
    {"dynamic_table_updated", 4, I},
    {"headers_encoded", 4, I},
    {"headers_decoded", 4, I},
    {"instruction_created", 4, I},
    {"instruction_parsed", 4, I},
    {"report", 3, FNR_LOG_REPORT},
    {"fatal", 3, FNR_LOG_FATAL},
    {"error", 3, FNR_LOG_ERROR},
    {"warn", 3, FNR_LOG_WARN},
    {"stats", 3, FNR_LOG_STATS},
    {"info", 3, FNR_LOG_INFO},
    {"debug", 3, FNR_LOG_DEBUG},
};
// Catches a row added or removed among the events, which would shift the level rows away from
// their codes.
static_assert(kTypes[FNR_LOG_TYPE_LEVEL_BASE].level == FNR_LOG_REPORT);

// One line: the buffer holds FNR_LOG_LINE_MAX bytes of text plus a terminating NUL.
struct line {
    uint8_t buf[FNR_LOG_LINE_MAX + 1];
    size_t len;
};

// Formats the prefix ("[time] ", "[name] ", "|scid:<hex>|func" or "|func") and the message.
void build_line(line &out, const fnr_log_t *log, const char *name, const char *func, const char *fmt,
                va_list args)
{
    memset(out.buf, 0, sizeof(out.buf));
    uint8_t *p = out.buf;
    // The end stops one byte short of the array, which keeps room for the NUL stored below even
    // when the text fills all FNR_LOG_LINE_MAX bytes.
    uint8_t *end = out.buf + FNR_LOG_LINE_MAX;
    if (log->log_timestamp != 0) {
        char time_str[64];
        fnr_log_time_str(time_str, sizeof(time_str));
        p = fnr_snprintf(p, end, "[%s] ", static_cast<const char *>(time_str));
    }
    if (log->log_level_name != 0) {
        p = fnr_snprintf(p, end, "[%s] ", name);
    }
    if (log->scid != nullptr) {
        p = fnr_snprintf(p, end, "|scid:%s|%s", log->scid, func);
    } else {
        p = fnr_snprintf(p, end, "|%s", func);
    }
    // Each formatter call continues where the previous one stopped. Once the prefix has reached
    // the end, the message adds nothing and the line is simply cut.
    p = fnr_vsnprintf(p, end, fmt, args);
    *p = '\0';
    out.len = static_cast<size_t>(p - out.buf);
}

} // namespace

uint32_t fnr_log_level_to_type(uint32_t level)
{
    // Warn, level 3, becomes code 50; an out-of-range level such as 9 becomes 53.
    return level <= FNR_LOG_DEBUG ? FNR_LOG_TYPE_LEVEL_BASE + level : FNR_LOG_TYPE_LEVEL_BASE + FNR_LOG_DEBUG;
}

uint32_t fnr_log_type_to_level(uint32_t type)
{
    return type >= FNR_LOG_TYPE_LEVEL_BASE && type < FNR_LOG_TYPE_COUNT ? type - FNR_LOG_TYPE_LEVEL_BASE
                                                                          : FNR_LOG_DEBUG;
}

const char *fnr_log_type_to_str(uint32_t type)
{
    return type < FNR_LOG_TYPE_COUNT ? kTypes[type].name : "unknown";
}

void fnr_log_set_level(fnr_log_t *log, uint32_t level)
{
    log->log_level = level;
}

void fnr_log_disable()
{
    g_log_off = 1;
}

// Reads the wall clock, so successive lines can show time going backwards when the system clock is
// set. The struct tm fields need adjusting: tm_year counts from 1900 and tm_mon from 0, so a
// tm_mon of 2 prints as 03.
int fnr_log_time_str(char *buf, size_t size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t sec = tv.tv_sec;
    localtime_r(&sec, &tm);
    return snprintf(buf, size, "%4d/%02d/%02d %02d:%02d:%02d %06lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(tv.tv_usec));
}

// The caller keeps ownership of args and must call va_end itself, as fnr_log_write does. After a
// call that formats the line, args is used up and must not be read again.
void fnr_log_vwrite(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, va_list args)
{
    if (g_log_off != 0 || log == nullptr) {
        return;
    }
    uint32_t level = fnr_log_type_to_level(type);
    // Lower numbers are more severe. A log at level 2 passes code 49 (level 2) and drops code 50
    // (level 3); code 47 gives level 0, which passes at any setting.
    if (log->log_level < level) {
        return;
    }

    line out;
    build_line(out, log, fnr_log_type_to_str(type), func, fmt, args);

    if (log->log_cbs == nullptr) {
        return;
    }
    // Starting from the error writer makes it the fallback for report and stats lines when the
    // stats slot is empty.
    fnr_log_write_pt writer = log->log_cbs->log_write_error;
    if ((level == FNR_LOG_REPORT || level == FNR_LOG_STATS) && log->log_cbs->log_write_stats != nullptr) {
        writer = log->log_cbs->log_write_stats;
    }
    if (writer != nullptr) {
        writer(level, out.buf, out.len, log->user_data);
    }
}

void fnr_log_write(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fnr_log_vwrite(log, type, func, fmt, args);
    va_end(args);
}

uint32_t fnr_qlog_event_importance(uint32_t type)
{
    return type < FNR_LOG_TYPE_COUNT ? kTypes[type].importance : 3;
}

// Differs from fnr_log_type_to_level for event codes: connection_started, code 1, gives info here
// but debug there, so the same code can pass in fnr_log_write_event and be dropped in
// fnr_log_vwrite.
uint32_t fnr_qlog_event_level(uint32_t type)
{
    return type < FNR_LOG_TYPE_COUNT ? kTypes[type].level : uint32_t{FNR_LOG_DEBUG};
}

void fnr_log_write_event(fnr_log_t *log, uint32_t type, const char *func, const char *fmt, ...)
{
    if (g_log_off != 0 || log == nullptr || log->log_event == 0) {
        return;
    }
    uint32_t level = fnr_qlog_event_level(type);
    bool to_qlog = log->log_event_to_qlog != 0;
    // The level filters only lines bound for the error writer; qlog lines skip this test whatever
    // the log's level.
    if (!to_qlog && log->log_level < level) {
        return;
    }

    line out;
    va_list args;
    va_start(args, fmt);
    build_line(out, log, fnr_log_type_to_str(type), func, fmt, args);
    va_end(args);

    if (log->log_cbs == nullptr) {
        return;
    }
    // The first writer argument changes meaning with the route: importance class for qlog, log
    // level for the error writer. An empty qlog slot drops the line and does not fall back to the
    // error writer.
    if (to_qlog) {
        if (log->log_cbs->log_write_qlog != nullptr) {
            log->log_cbs->log_write_qlog(fnr_qlog_event_importance(type), out.buf, out.len, log->user_data);
        }
    } else if (log->log_cbs->log_write_error != nullptr) {
        log->log_cbs->log_write_error(level, out.buf, out.len, log->user_data);
    }
}
