// Connection statistics, diagnostic texts and the small per-connection setters.
#include "quic/transport/conn_stats.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/recv_record.h"

namespace {

// A bounded text: appends only while shorter than cap - 1, never past the buffer.
struct Text {
    char *buf;
    size_t cap;
    // Characters stored so far, without the terminator. For a nonzero cap it stays at or below cap
    // - 1, so buf[len] can take the NUL.
    size_t len = 0;

    // Written as a sum because cap - 1 would wrap around for a cap of 0. With cap 64 the text is
    // full at 63 characters.
    bool room() const { return len + 1 < cap; }

    // The implicit this counts as argument 1, so the format is argument 2 and the values start at
    // 3. The attribute lets the compiler check the callers' casts against their conversions.
    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
    {
        if (!room()) {
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf + len, cap - len, fmt, ap);
        va_end(ap);
        if (n < 0) {
            // A failed conversion may leave partial output behind; ending the text at the old len
            // discards it.
            buf[len] = '\0';
            return;
        }
        // vsnprintf returns the length the whole piece would have had, so a cut piece has to be
        // clamped. With cap 64, len 60 and n 10 the sum is 70, only three characters were stored,
        // and len becomes 63.
        len = len + static_cast<size_t>(n) < cap - 1 ? len + static_cast<size_t>(n) : cap - 1;
    }

    void drop_last_comma()
    {
        // A text that was cut can end in the middle of a field, so the last character is tested
        // before it is removed.
        if (len > 0 && buf[len - 1] == ',') {
            buf[--len] = '\0';
        }
    }
};

using ul = unsigned long;

// A what other than "conn" selects the message about the initial path. A null cid is logged as an
// empty ID.
void log_missing(fnr_engine_t *engine, const fnr_cid_t *cid, const char *what)
{
    if (engine == nullptr) {
        return;
    }
    const char *hex = cid != nullptr ? fnr_scid_str(engine, cid) : "";
    if (strcmp(what, "conn") == 0) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|can not find connection|cid:%s", hex);
    } else {
        fnr_log(FNR_LOG_ERROR, engine->log, "|can not find initial path|cid:%s", hex);
    }
}

// Null arguments fail silently; only a search that finds nothing is logged. Callers test for
// nullptr but need no log line of their own.
fnr_conn_t *lookup(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    if (engine == nullptr || cid == nullptr) {
        return nullptr;
    }
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, cid);
    if (conn == nullptr) {
        log_missing(engine, cid, "conn");
    }
    return conn;
}

// Gives nullptr both when there is no initial path and when that path has no send control, so
// callers need a single test.
const fnr_send_ctl_t *initial_ctl(const fnr_conn_t *conn)
{
    const fnr_path_t *p = conn->conn_initial_path;
    return p != nullptr ? p->send_ctl : nullptr;
}

// Until a first sample time is recorded, the RTT fields hold no measurement, and 0 is reported in
// their place.
uint64_t rtt_or_zero(const fnr_send_ctl_t *ctl, uint64_t v) { return ctl->ctl_first_rtt_sample_time != 0 ? v : 0; }

// On either error neither buf nor *len is written. A cap equal to addr_len is enough, since no
// terminator is added.
int copy_addr(const uint8_t *addr, uint32_t addr_len, void *buf, size_t cap, uint32_t *len)
{
    if (buf == nullptr || len == nullptr) {
        return FNR_EPARAM;
    }
    if (cap < addr_len) {
        return FNR_ENOBUF;
    }
    memcpy(buf, addr, addr_len);
    *len = addr_len;
    return FNR_OK;
}

}  // namespace

// Needs a non-null conn. Because *out is overwritten as a whole, a paths_info array left in it
// from an earlier call must be released first, or its pointer is lost.
void fnr_conn_get_stats_internal(fnr_conn_t *conn, fnr_conn_stats_t *out)
{
    *out = fnr_conn_stats_t{};
    const char *alpn = nullptr;
    size_t alpn_len = 0;
    if (conn->tls != nullptr) {
        fnr_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
    }
    if (alpn != nullptr && alpn_len > 0) {
        const size_t n = alpn_len < FNR_CONN_STATS_ALPN_LEN ? alpn_len : FNR_CONN_STATS_ALPN_LEN;
        memcpy(out->alpn, alpn, n);
        if (n < FNR_CONN_STATS_ALPN_LEN) {
            out->alpn[n] = '\0';
        }
    } else {
        // The three bytes include the terminator. "-1" marks a connection for which no ALPN has
        // been selected.
        memcpy(out->alpn, "-1", 3);
    }
    out->enable_fec = conn->conn_settings.fec_params.fec_on != 0 ? 1 : 0;
    if (conn->conn_flag & FNR_CONN_FLAG_HAS_0RTT) {
        // 1 means accepted and 2 rejected, with acceptance tested first. 0 covers both a
        // connection that sent no 0-RTT and one whose outcome is still open.
        out->early_data_flag = (conn->conn_flag & FNR_CONN_FLAG_0RTT_OK)       ? 1
                               : (conn->conn_flag & FNR_CONN_FLAG_0RTT_REJECT) ? 2
                                                                               : 0;
    }
    out->adaptive_reordering_on = conn->conn_settings.adaptive_reordering_on;
    out->conn_err = static_cast<uint32_t>(conn->conn_err);
    out->enable_multipath = conn->enable_multipath;
    out->max_acked_po_size = static_cast<uint32_t>(conn->max_acked_pkt_size);
    out->write_refused_count = conn->write_refused_count;

    const fnr_path_t *initial = conn->conn_initial_path;
    // The packet number control is needed only for ack_info, but it guards the whole block:
    // without it both RTT fields stay 0 too.
    if (initial != nullptr && initial->send_ctl != nullptr && initial->pn_ctl != nullptr) {
        out->srtt = rtt_or_zero(initial->send_ctl, initial->send_ctl->ctl_srtt);
        out->min_rtt = rtt_or_zero(initial->send_ctl, initial->send_ctl->ctl_minrtt);
        (void)fnr_recv_record_print(&initial->pn_ctl->recv_record[FNR_PNS_APP_DATA], out->ack_info,
                                    sizeof(out->ack_info));
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        const fnr_send_ctl_t *ctl = path->send_ctl;
        if (ctl == nullptr) {
            fnr_log(FNR_LOG_WARN, conn->log, "|path_send_ctl NULL|path%ui|", path->path_id);
            // A path without send control adds nothing to the sums, not even its rebinding count.
            continue;
        }
        out->send_count += ctl->ctl_send_count;
        out->lost_count += ctl->ctl_lost_count;
        out->tlp_count += ctl->ctl_tlp_count;
        out->spurious_loss_count += ctl->ctl_spurious_loss_count;
        out->lost_dgram_count += ctl->ctl_lost_dgram_count;
        out->recv_count += ctl->ctl_recv_count;
        out->inflight_bytes += ctl->ctl_bytes_in_flight;
        out->total_rebind_count += path->rebinding_count;
    }
    fnr_conn_path_metrics_out_t pm{};
    // Fills the multipath part, including the path array. Its enable_multipath replaces the one
    // taken from the connection above.
    fnr_conn_path_metrics_print(conn, &pm);
    out->enable_multipath = pm.enable_multipath;
    out->mp_state = pm.mp_state;
    // Only the pointer is copied, so the array now belongs to *out and pm must not release it.
    out->paths_info = pm.paths_info;
    out->paths_info_count = pm.paths_info_count;
    out->total_app_bytes = pm.total_app_bytes;
    out->standby_app_bytes = pm.standby_app_bytes;
    fnr_conn_write_stats_text(conn, out);
    fnr_conn_write_common_json(conn, out);
}

fnr_conn_stats_t fnr_conn_get_stats(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    fnr_conn_stats_t s{};
    fnr_conn_t *conn = lookup(engine, cid);
    if (conn != nullptr) {
        fnr_conn_get_stats_internal(conn, &s);
    }
    // For an unknown connection the record is all zero, so its alpn is empty and lacks even the
    // "-1" marker of a known connection without ALPN.
    return s;
}

void fnr_conn_stats_free(fnr_conn_stats_t *stats)
{
    if (stats == nullptr) {
        return;
    }
    // Clearing the pointer and the count makes a second call on the same record harmless. Copies
    // of a record share one array, so only one of them may be freed.
    free(stats->paths_info);
    stats->paths_info = nullptr;
    stats->paths_info_count = 0;
}

// A light variant of fnr_conn_get_stats: it builds no texts and hands over no array, so the caller
// has nothing to release.
fnr_conn_qos_stats_t fnr_conn_get_qos_stats(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    fnr_conn_qos_stats_t q{};
    fnr_conn_t *conn = lookup(engine, cid);
    if (conn == nullptr) {
        return q;
    }
    // A missing initial path leaves both RTT values at 0, while the bytes in flight are still
    // summed over the other paths.
    if (const fnr_send_ctl_t *ctl = initial_ctl(conn)) {
        q.srtt = rtt_or_zero(ctl, ctl->ctl_srtt);
        q.min_rtt = rtt_or_zero(ctl, ctl->ctl_minrtt);
    }
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->send_ctl != nullptr) {
            q.inflight_bytes += path->send_ctl->ctl_bytes_in_flight;
        }
    }
    return q;
}

uint64_t fnr_conn_get_lastest_rtt(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    fnr_conn_t *conn = lookup(engine, cid);
    if (conn == nullptr) {
        return 0;
    }
    const fnr_send_ctl_t *ctl = initial_ctl(conn);
    if (ctl == nullptr) {
        log_missing(engine, cid, "path");
        return 0;
    }
    // Returned as stored, without the first-sample test that the smoothed and minimum RTT go
    // through.
    return ctl->ctl_latest_rtt;
}

void fnr_conn_write_stats_text(fnr_conn_t *conn, fnr_conn_stats_t *stats)
{
    Text t{stats->conn_info, sizeof(stats->conn_info)};
    stats->conn_info[0] = '\0';
    char mp[32] = {0};
    fnr_conn_get_mp_info(conn, mp, sizeof(mp));

    // Counters the connection keeps per path are summed here.
    uint32_t dgram_sent = 0, dgram_reinj = 0, recv_dgrams = 0;
    uint64_t stream_sent = 0, stream_reinj = 0, stream_recv = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (const fnr_send_ctl_t *c = path->send_ctl) {
            dgram_sent += c->ctl_dgram_send_count;
            dgram_reinj += c->ctl_reinj_dgram_send_count;
            recv_dgrams += c->ctl_recv_count;
            stream_sent += c->ctl_app_bytes_sent;
            stream_reinj += c->ctl_reinj_bytes;
            stream_recv += c->ctl_app_bytes_recv;
        }
    }
    const fnr_cc_params_t &cc = conn->conn_settings.cc_params;
    // The columns are positional: the constant zeros and the repeated recv_dgrams hold their
    // places, so a reader finds later fields at fixed positions. The last one is the custom
    // initial window after an "i", or i0 when customizing is off.
    t.add("%s,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%lu,%lu,%lu,i%u,", mp, conn->create_path_count,
          conn->validated_path_count, conn->active_path_count, dgram_sent, 0u, dgram_reinj, 0u, 0u,
          conn->sched_cc_blocked, conn->send_cc_blocked, conn->sent_pkt_total, recv_dgrams, recv_dgrams,
          (ul)stream_sent, (ul)stream_reinj, (ul)stream_recv, cc.customize_on != 0 ? cc.init_cwnd : 0u);
    // These loops need no room() test, because add() does nothing once the text is full.
    for (const auto &r : conn->recent_pkt_info) {
        t.add("%u,%u,%u,%lx,%lu,%lu,%d,", r.pkt_type, (unsigned)r.payload_len, (unsigned)r.dgram_size,
              (ul)r.frame_types, (ul)r.pkt_num, (ul)r.recv_time_ms, (int)r.result);
    }
    for (const auto &s : conn->last_sent_pkts) {
        t.add("%u,%u,%lx,%lu,%lu,", s.pkt_type, s.size, (ul)s.frame_types, (ul)s.pkt_num, (ul)s.sent_ms);
    }
    fnr_conn_for_each_path(conn, path)
    {
        // Stops early to save collecting path statistics that could no longer be printed.
        if (!t.room()) {
            break;
        }
        fnr_path_stats_t ps;
        fnr_path_get_stats(path, &ps);
        const int id = static_cast<int>(ps.path_id);
        const int failed = (path->status_flags & FNR_PATH_STATUS_WRITE_FAILED) != 0 ? 1 : 0;
        // Each of the 18 values carries its path ID in front. Path 1 with state 3, application
        // status 0 and no failed write begins "1-3,1-0,1-0,". The smoothed RTT is cut to whole
        // milliseconds, so 25400 prints as 25.
        t.add("%d-%d,%d-%d,%d-%d,%d-%lu,%d-%lu,%d-%lu,%d-%lu,%d-%lu,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,%d-%u,"
              "%d-%u,%d-%u,%d-%u,",
              id, ps.path_state, id, ps.path_app_status, id, failed, id, (ul)ps.path_create_time, id,
              (ul)ps.path_destroy_time, id, (ul)(ps.path_srtt / 1000), id, (ul)ps.path_bytes_send, id,
              (ul)ps.path_bytes_recv, id, ps.path_pkt_send_count, id, ps.path_pkt_recv_count, id, ps.path_lost_count,
              id, ps.path_tlp_count, id, ps.path_dgram_send_count, id, ps.path_dgram_recv_count, id,
              ps.path_reinj_dgram_send_count, id, ps.path_dgram_recv_flag_count, id, path->rebinding_count, id, 0u);
    }
    t.drop_last_comma();
}

size_t fnr_conn_write_common_info(fnr_conn_t *conn, char *buf, size_t len)
{
    if (buf == nullptr || len == 0) {
        return 0;
    }
    // The text is limited to 63 characters even when the caller's buffer is larger.
    Text t{buf, len < 64 ? len : 64};
    buf[0] = '\0';
    const uint64_t avg = conn->stream_close_time_avg / 1000;
    // With 3 finished streams, an average close time of 12500 microseconds and 4 streams in total,
    // the result is "3,12,12,0,4".
    t.add("%d,%lu,%lu,%lu,%d,", (int)conn->finished_streams, (ul)avg, (ul)avg, 0ul,
          (int)(conn->cli_bidi_streams + conn->svr_bidi_streams));
    t.drop_last_comma();
    return t.len;
}

void fnr_conn_write_common_json(fnr_conn_t *conn, fnr_conn_stats_t *stats)
{
    char common[64];
    (void)fnr_conn_write_common_info(conn, common, sizeof(common));
    // The common text holds only digits, signs and commas, so it needs no escaping inside the
    // quotes.
    snprintf(stats->common, sizeof(stats->common), "{\"common\": \"%s\",}", common);
}

void fnr_conn_paths_info_str(fnr_conn_t *conn, char *buf, size_t len)
{
    if (buf == nullptr || len == 0) {
        return;
    }
    Text t{buf, len};
    buf[0] = '\0';
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->state != FNR_PATH_STATE_ACTIVE || path->send_ctl == nullptr) {
            continue;
        }
        if (!t.room()) {
            break;
        }
        const fnr_send_ctl_t *c = path->send_ctl;
        // A controller without a window callback or without state is reported with a window of 0.
        const uint64_t cwnd = c->ctl_cong != nullptr && c->ctl_cong->get_cwnd != nullptr && c->ctl_cong_state != nullptr
                                  ? c->ctl_cong->get_cwnd(c->ctl_cong_state)
                                  : 0;
        // The divisions round down: a window of 14600 bytes prints as 14.
        t.add("(%lu,%lu,%lu,%lu,%lu,%lu,%lu),", (ul)path->path_id, (ul)(cwnd / 1024), (ul)(c->ctl_bytes_in_flight / 1024),
              (ul)(path->scheduled_bytes / 1024), (ul)(fnr_send_ctl_get_bandwidth_estimate(c) / 1024),
              (ul)(fnr_send_ctl_get_pacing_rate(c) / 1024), (ul)(c->ctl_srtt / 1000));
    }
    t.drop_last_comma();
    // Writes the last byte of the buffer even when the text is short, so all len bytes must be
    // writable.
    buf[len - 1] = '\0';
}

void fnr_conn_set_pkt_flow_hash(fnr_conn_t *conn, uint32_t hash)
{
    if (conn != nullptr) {
        conn->dgram_flow_hash = hash;
    }
}

void fnr_conn_pin_flow_to_arrival_path(fnr_conn_t *conn, uint32_t hash)
{
    // The event is raised only while an incoming datagram is being reported, with multipath on and
    // a scheduler that takes events. The hashes 0 and 0xffffffff are never pinned.
    if (conn == nullptr || conn->dgram_in_notice == 0 || conn->enable_multipath == 0 || hash == 0 ||
        hash == 0xffffffffu || conn->scheduler == nullptr || conn->scheduler->handle_conn_event == nullptr) {
        return;
    }
    fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, conn->dgram_in_path_id);
    if (path == nullptr) {
        return;
    }
    // The record lives on this stack frame, so a scheduler must copy what it wants to keep after
    // the call.
    fnr_sched_flow_arrival_t arrival{hash, path};
    conn->scheduler->handle_conn_event(conn->scheduler_state, conn, FNR_SCHED_CONN_EVENT_FLOW_ARRIVED, &arrival);
}

// Either output may be null if it is not wanted; a null connection reports 0 in both.
void fnr_conn_get_dgram_sojourn(const fnr_conn_t *conn, uint64_t *refused, uint64_t *max_us)
{
    if (refused != nullptr) {
        *refused = conn != nullptr ? conn->dgram_sojourn_refused : 0;
    }
    if (max_us != nullptr) {
        *max_us = conn != nullptr ? conn->dgram_sojourn_max : 0;
    }
}

void fnr_conn_set_pkt_dscp(fnr_conn_t *conn, uint8_t value)
{
    if (conn != nullptr) {
        // A DSCP has six bits. Pass the code point itself, such as 46, and not the whole traffic
        // class byte: 0xb8 would be stored as 0x38, which is 56.
        conn->dgram_dscp = static_cast<uint8_t>(value & 0x3f);
    }
}

void fnr_conn_set_user_data(fnr_conn_t *conn, void *user_data)
{
    if (conn != nullptr) {
        // Only the pointer is stored; replacing it releases nothing, so the caller keeps care of
        // the old data.
        conn->user_data = user_data;
    }
}

void fnr_conn_set_proto_data(fnr_conn_t *conn, void *proto_data)
{
    if (conn != nullptr) {
        conn->proto_data = proto_data;
    }
}

int fnr_conn_get_peer_addr(const fnr_conn_t *conn, void *buf, size_t cap, uint32_t *len)
{
    if (conn == nullptr) {
        return FNR_EPARAM;
    }
    // An address length of 0 is no error: the call succeeds and reports length 0.
    return copy_addr(conn->peer_addr, conn->peer_addrlen, buf, cap, len);
}

int fnr_conn_get_local_addr(const fnr_conn_t *conn, void *buf, size_t cap, uint32_t *len)
{
    if (conn == nullptr) {
        return FNR_EPARAM;
    }
    return copy_addr(conn->local_addr, conn->local_addrlen, buf, cap, len);
}
