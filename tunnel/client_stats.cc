// The client's two log writers (its own "[conn:N] " lines and the bridge for the QUIC stack's
// lines) and the getters behind the host's status line and control API.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "tunnel/client.h"
#include "tunnel/path_status.h"
#include "tunnel/reorder.h"

// Formats client and QUIC stack log lines for the host's log callback and copies client state into
// structs the host supplies. Both writers drop a line when the client or its callback is null or
// when its level is below the client's threshold. Here the prefix takes at most 18 characters, so
// the space left in the 512-byte buffer cannot underflow, and a longer message is cut. The getters
// check their pointers, then read live client, tunnel and engine state. Those that take engine
// statistics must free the snapshot after reading it.
void client_log(const halyx_client_t *c, int level, const char *fmt, ...)
{
    if (c == nullptr || c->cbs.log == nullptr || level < c->log_level)
        return;
    char line[512];
    int n = snprintf(line, sizeof line, "[conn:%u] ", c->conn_seq);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    va_end(ap);
    c->cbs.log(level, line, c->user);
}

namespace {

// Shared tail of both QUIC callbacks. The level test comes before the formatting, so a filtered
// line costs no conversion. The text arrives as a pointer and a length, and client_quic_log_line
// turns it into a line of at most 600 bytes.
void quic_line(halyx_client_t *c, int lib, const void *buf, size_t size)
{
    if (c == nullptr || c->cbs.log == nullptr || lib < c->log_level)
        return;
    char line[600];
    client_quic_log_line(static_cast<const char *>(buf), size, line, sizeof line);
    c->cbs.log(lib, line, c->user);
}

}  // namespace

void cb_log_write(uint32_t level, const void *buf, size_t size, void *engine_user_data)
{
    quic_line(static_cast<halyx_client_t *>(engine_user_data), client_quic_level(level), buf, size);
}

void cb_log_stats(uint32_t, const void *buf, size_t size, void *engine_user_data)
{
    // The level argument is ignored: statistics lines are always logged as debug, so a threshold
    // above debug hides them.
    quic_line(static_cast<halyx_client_t *>(engine_user_data), HALYX_LOG_DEBUG, buf, size);
}

int halyx_client_get_stats(halyx_client_t *c, halyx_stats_t *out)
{
    if (c == nullptr || out == nullptr)
        return HALYX_ERR_INVALID_ARG;
    // Zeroing first gives the lane and engine fields below a defined value when their source is
    // absent. The counters kept on the client itself are copied even without a tunnel.
    memset(out, 0, sizeof *out);
    out->struct_size = sizeof *out;
    out->bytes_tx = c->bytes_tx;
    out->bytes_rx = c->bytes_rx;
    out->dgram_sent = c->dgram_sent;
    out->dgram_recv = c->dgram_recv;
    out->dgram_lost = c->dgram_lost;
    out->dgram_acked = c->dgram_acked;
    out->pkts_lane_tcp = c->pkts_lane_tcp;
    out->pkts_lane_dgram = c->pkts_lane_dgram;
    out->pkts_lane_raw = c->pkts_lane_raw;
    out->tcp_flows_rejected = c->tcp_flows_rejected;
    out->pkts_lane_tcp_dropped = c->pkts_lane_tcp_dropped;
    out->udp_tx_sends = c->udp_tx_sends;
    out->udp_tx_datagrams = c->udp_tx_datagrams;
    out->dgram_dropped = c->dgram_dropped;
    out->dgram_sojourn_dropped = c->dgram_sojourn_dropped;
    out->dgram_misaddressed = c->dgram_misaddressed;
    if constexpr (kClientTcpLane) {
        if (c->tunnel != nullptr && c->tunnel->lane != nullptr) {
            tcp_lane_stats_t ls{};
            tcp_lane_get_stats(c->tunnel->lane, &ls);
            out->tcp_flows_active = ls.flows_active;
            out->tcp_flows_total = ls.flows_total;
            out->raw_markers_active = ls.raw_markers_active;
        }
    }
    if (c->engine != nullptr && c->tunnel != nullptr) {
        fnr_conn_stats_t st = fnr_conn_get_stats(c->engine, &c->tunnel->cid);
        // Integer division drops the remainder, so an srtt of 25400 is reported as 25 and anything
        // under 1000 as 0.
        out->srtt_ms = st.srtt / 1000;
        fnr_conn_stats_free(&st);
    }
    return HALYX_OK;
}

int halyx_client_get_reorder_stats(halyx_client_t *c, halyx_reorder_stats_t *out)
{
    if (c == nullptr || out == nullptr)
        return HALYX_ERR_INVALID_ARG;
    memset(out, 0, sizeof *out);
    // Without a tunnel or a receive reorderer the call still succeeds, and the caller reads all
    // zeros.
    if (c->tunnel != nullptr && c->tunnel->reorder_rx != nullptr)
        reorder_rx_get_stats(c->tunnel->reorder_rx, out);
    return HALYX_OK;
}

uint64_t halyx_client_uptime_sec(const halyx_client_t *c)
{
    if (c == nullptr)
        return 0;
    uint64_t now = client_now_us(c);
    // The comparison guards the unsigned subtraction: a clock that reads earlier than the creation
    // time gives 0, not a huge number. With creation at 5000000 and now at 8900000 the result is
    // 3.
    return c->created_us < now ? (now - c->created_us) / 1000000u : 0;
}

const char *halyx_client_scheduler_name(const halyx_client_t *c)
{
    // Indexed directly by the configured scheduler value, so the order must follow the scheduler
    // constants. A new scheduler needs its name added at the matching position, otherwise it shows
    // as "unknown".
    static const char *const names[] = {"minrtt", "wlb",         "backup", "backup_fec", "rap",
                                        "wlb_udp_pin", "wrtt",   "wrr",    "redundant",  "dscp"};
    if (c == nullptr || c->cfg.scheduler >= sizeof names / sizeof names[0])
        return "unknown";
    return names[c->cfg.scheduler];
}

int halyx_client_get_status(halyx_client_t *c, halyx_client_status_t *out)
{
    if (c == nullptr || out == nullptr)
        return HALYX_ERR_INVALID_ARG;
    memset(out, 0, sizeof *out);
    // Three outcomes: an error for null arguments, 0 with a zeroed struct (struct_size included)
    // while not connected, and 1 once everything below is filled.
    if (c->state != HALYX_STATE_ESTABLISHED || c->tunnel == nullptr)
        return 0;
    out->struct_size = sizeof *out;
    snprintf(out->user, sizeof out->user, "%s", c->cfg.auth_username[0] != 0 ? c->cfg.auth_username : "(self)");
    char text[INET6_ADDRSTRLEN];
    sockaddr_storage ss{};
    // Copies at most the size of the local storage, which also gives the casts below suitably
    // aligned memory. The length tests then make sure a whole address of that family was present.
    memcpy(&ss, c->server_addr, c->server_addr_len < sizeof ss ? c->server_addr_len : sizeof ss);
    if (c->server_addr_len >= sizeof(sockaddr_in) && ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        snprintf(out->endpoint, sizeof out->endpoint, "%s:%u", text, ntohs(a->sin_port));
    } else if (c->server_addr_len >= sizeof(sockaddr_in6) && ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        // An IPv4-mapped IPv6 address holds the IPv4 address in its last four bytes, so it is
        // printed in dotted form.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        snprintf(out->endpoint, sizeof out->endpoint, "%s:%u", text, ntohs(a->sin6_port));
    } else {
        snprintf(out->endpoint, sizeof out->endpoint, "%.40s:%d", c->cfg.server_host, c->cfg.server_port);
    }
    out->connected_us = c->established_us;
    status_fill_paths(c->engine, &c->tunnel->cid, out);
    return 1;
}

int halyx_client_get_path_reinject(halyx_client_t *c, halyx_path_reinject_list_t *out)
{
    if (c == nullptr || out == nullptr)
        return HALYX_ERR_INVALID_ARG;
    out->count = 0;
    if (c->state != HALYX_STATE_ESTABLISHED || c->tunnel == nullptr || c->engine == nullptr)
        return 0;
    fnr_conn_stats_t st = fnr_conn_get_stats(c->engine, &c->tunnel->cid);
    // The engine may report more paths than the list can hold; the extra ones are left out.
    // Entries from count onwards are not written, so callers must stop at count.
    uint32_t n = st.paths_info_count < HALYX_STATUS_MAX_PATHS ? st.paths_info_count : HALYX_STATUS_MAX_PATHS;
    for (uint32_t i = 0; i < n; i++) {
        out->entries[i].path_id = st.paths_info[i].path_id;
        out->entries[i].reinject_tx_bytes = st.paths_info[i].path_send_reinject_bytes;
    }
    out->count = (int32_t)n;
    fnr_conn_stats_free(&st);
    return 1;
}

int halyx_client_get_fec_stats(halyx_client_t *c, halyx_fec_stats_t *out)
{
    if (out != nullptr)
        memset(out, 0, sizeof *out);
    (void)c;
    return -1;
}
