// Per-path statistics.
#include "quic/multipath/path_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/common/log.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/cid.h"

namespace {

// Entries stop when fewer than this many bytes of the buffer would remain.
constexpr size_t kStreamPrintReserve = 100;

// Asks the congestion controller through its callback table. A missing table, callback or
// controller state gives 0, so the metrics record and the stream text can both call this without
// tests of their own.
uint64_t cwnd_of(const fnr_send_ctl_t *ctl)
{
    if (ctl->ctl_cong == nullptr || ctl->ctl_cong->get_cwnd == nullptr || ctl->ctl_cong_state == nullptr) {
        return 0;
    }
    return ctl->ctl_cong->get_cwnd(ctl->ctl_cong_state);
}

// Shared by the counting and the filling walk of fnr_conn_path_metrics_print. Both must apply the
// same test, because the count sizes the array; the send control test also lets the filling walk
// dereference path->send_ctl.
bool reported(const fnr_path_t *path)
{
    return path->state > FNR_PATH_STATE_VALIDATING && path->send_ctl != nullptr;
}


// A zero total returns `none` instead of dividing 0 by 0. Callers pass 0 for standby and 1 for the
// other paths, so a pair of shares still adds up to 1 when nothing was carried.
float share(uint64_t part, uint64_t total, float none) { return total == 0 ? none : (float)part / (float)total; }

}  // namespace

void fnr_path_get_stats(const fnr_path_t *path, fnr_path_stats_t *out)
{
    *out = fnr_path_stats_t{};
    if (path == nullptr) {
        return;
    }
    out->path_id = path->path_id;
    out->path_state = static_cast<uint8_t>(path->state);
    out->path_app_status = static_cast<uint8_t>(path->app_status);
    const uint64_t conn_created = path->conn != nullptr ? path->conn->conn_create_time : 0;
    // Both times are in µs and unsigned, so the comparison keeps a path no younger than its
    // connection at 0 instead of wrapping. A path made at 5250000 on a connection made at 5000000
    // gives 250 ms. Without a connection the base is 0, and the result is the path's own creation
    // time in ms.
    out->path_create_time = path->create_time > conn_created ? (path->create_time - conn_created) / 1000 : 0;
    out->path_standby_probe_count = path->standby_probe_count;
    out->path_status_change_count = path->status_change_count;
    const fnr_send_ctl_t *ctl = path->send_ctl;
    // Without a send control the identity and status fields above stay filled and the traffic
    // counters stay 0.
    if (ctl == nullptr) {
        return;
    }
    out->path_bytes_send = ctl->ctl_bytes_sent;
    out->path_bytes_recv = ctl->ctl_bytes_recv;
    out->path_srtt = ctl->ctl_srtt;
    out->path_lost_count = ctl->ctl_lost_count;
    out->path_tlp_count = ctl->ctl_tlp_count;
    out->path_pkt_send_count = ctl->ctl_send_count;
    out->path_pkt_recv_count = ctl->ctl_recv_count;
    out->path_dgram_send_count = ctl->ctl_dgram_send_count;
    out->path_dgram_recv_count = ctl->ctl_dgram_recv_count;
    out->path_reinj_dgram_send_count = ctl->ctl_reinj_dgram_send_count;
    out->path_dgram_recv_flag_count = ctl->ctl_dgram_recv_flag_count;
}

void fnr_path_get_metrics(const fnr_path_t *path, fnr_path_metrics_t *out)
{
    *out = fnr_path_metrics_t{};
    if (path == nullptr) {
        return;
    }
    out->path_id = path->path_id;
    out->path_app_status = static_cast<uint8_t>(path->app_status);
    out->path_state = static_cast<uint8_t>(path->state);
    out->path_dark = (path->status_flags & FNR_PATH_STATUS_DARK) != 0 ? 1 : 0;
    out->path_send_status = static_cast<uint8_t>(fnr_path_send_status(path));
    const fnr_send_ctl_t *ctl = path->send_ctl;
    if (ctl == nullptr) {
        return;
    }
    out->path_pkt_recv_count = ctl->ctl_recv_count;
    out->path_pkt_send_count = ctl->ctl_send_count;
    // Application bytes, unlike path_bytes_send in fnr_path_get_stats, which is taken from
    // ctl_bytes_sent; the two records' byte figures are not interchangeable.
    out->path_send_bytes = ctl->ctl_app_bytes_sent;
    out->path_send_reinject_bytes = ctl->ctl_reinj_bytes;
    out->path_recv_bytes = ctl->ctl_app_bytes_recv;
    out->path_srtt = ctl->ctl_srtt;
    out->path_min_rtt = ctl->ctl_minrtt;
    out->path_cwnd = cwnd_of(ctl);
    out->path_bytes_in_flight = ctl->ctl_bytes_in_flight;
    out->path_bw_est = fnr_send_ctl_get_bandwidth_estimate(ctl);
    out->path_pacing_rate = fnr_send_ctl_get_pacing_rate(ctl);
    out->path_lost_count = ctl->ctl_lost_count;
}

void fnr_conn_path_metrics_print(fnr_conn_t *conn, fnr_conn_path_metrics_out_t *out)
{
    *out = fnr_conn_path_metrics_out_t{};
    out->enable_multipath = conn->enable_multipath;
    // With one path created or none the state stays 0. Three created and one validated gives 2;
    // once a second is validated it becomes 1.
    if (conn->create_path_count > 1) {
        out->mp_state = conn->validated_path_count < 2 ? 2 : 1;
    }
    size_t n = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        n += reported(path) ? 1 : 0;
    }
    if (n == 0) {
        return;
    }
    // Sized by the count above, and handed to the caller only after the filling walk. On failure
    // the multipath flag and state are already set, while the record pointer, count and byte
    // totals stay zero.
    auto *records = static_cast<fnr_path_metrics_t *>(calloc(n, sizeof(fnr_path_metrics_t)));
    if (records == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|paths_info calloc failed|n=%uz|", n);
        return;
    }
    size_t i = 0;
    fnr_conn_for_each_path(conn, path)
    {
        // The i >= n test keeps the writes inside the array whatever the second walk meets.
        if (!reported(path) || i >= n) {
            continue;
        }
        fnr_path_get_metrics(path, &records[i++]);
        const uint64_t bytes = path->send_ctl->ctl_app_bytes_sent + path->send_ctl->ctl_app_bytes_recv;
        out->total_app_bytes += bytes;
        // Standby bytes are a subset of the total, not a separate sum: 700 bytes on an available
        // path and 300 on a standby one give 1000 and 300.
        if (path->app_status == FNR_APP_PATH_STATUS_STANDBY) {
            out->standby_app_bytes += bytes;
        }
    }
    out->paths_info = records;
    out->paths_info_count = static_cast<uint32_t>(i);
}

fnr_stream_path_metrics_t *fnr_path_stream_entry(fnr_stream_t *stream, uint64_t path_id)
{
    for (uint32_t i = 0; i < stream->path_metrics_count && i < FNR_STREAM_MAX_PATH_METRICS; i++) {
        if (stream->path_metrics[i].path_id == path_id) {
            return &stream->path_metrics[i];
        }
    }
    // Tested only after the search, so a full table still returns the entries it already holds;
    // only a new path ID is turned away. Callers must handle the null.
    if (stream->path_metrics_count >= FNR_STREAM_MAX_PATH_METRICS) {
        return nullptr;
    }
    fnr_stream_path_metrics_t *m = &stream->path_metrics[stream->path_metrics_count++];
    *m = fnr_stream_path_metrics_t{};
    m->path_id = path_id;
    return m;
}

uint64_t fnr_path_record_stream_bytes_sent(fnr_conn_t *conn, const fnr_packet_out_t *po)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < po->po_stream_frames_count && i < FNR_PO_STREAM_FRAMES_MAX; i++) {
        const fnr_po_stream_frame_t &f = po->po_stream_frames[i];
        // A reset record adds nothing, neither to the returned total nor to the stream's entry.
        if (f.ps_is_reset) {
            continue;
        }
        // Added before the stream is looked up, so the returned total also covers frames whose
        // stream is gone or whose table is full. The sum over stream entries can therefore be
        // smaller than the connection's total.
        total += f.ps_length;
        fnr_stream_t *stream = conn->streams_hash != nullptr ? fnr_find_stream_by_id(f.ps_stream_id, conn->streams_hash)
                                                             : nullptr;
        if (stream == nullptr) {
            continue;
        }
        fnr_stream_path_metrics_t *m = fnr_path_stream_entry(stream, po->po_path_id);
        if (m == nullptr) {
            continue;
        }
        // Counts frame records, not packets: two frames of one stream in the same packet raise
        // this by 2.
        m->send_frames++;
        m->send_bytes += f.ps_length;
    }
    return total;
}

void fnr_path_get_stream_mp_info(fnr_conn_t *conn, const fnr_stream_t *stream, fnr_stream_mp_info_t *out)
{
    *out = fnr_stream_mp_info_t{};
    bool standby_used = false;
    bool other_used = false;
    for (uint32_t i = 0; i < stream->path_metrics_count && i < FNR_STREAM_MAX_PATH_METRICS; i++) {
        const fnr_stream_path_metrics_t &m = stream->path_metrics[i];
        // An entry outlives its path. Once the path cannot be found, its bytes drop out of the
        // sums and shares below, so these can shrink during a stream's life.
        const fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, m.path_id);
        if (path == nullptr) {
            continue;
        }
        // No bound test is needed: the loop visits at most FNR_STREAM_MAX_PATH_METRICS entries,
        // and paths[] has that size.
        auto &e = out->paths[out->path_count++];
        e.path_id = m.path_id;
        e.srtt = fnr_path_srtt(path);
        e.app_status = path->app_status;
        // A path without bytes is still listed, but must not count as used, or it would turn
        // "standby only" into "standby and other".
        if (m.send_bytes == 0 && m.recv_bytes == 0) {
            continue;
        }
        if (path->app_status == FNR_APP_PATH_STATUS_STANDBY) {
            standby_used = true;
            out->standby_send_bytes += m.send_bytes;
            out->standby_recv_bytes += m.recv_bytes;
        } else {
            other_used = true;
            out->other_send_bytes += m.send_bytes;
            out->other_recv_bytes += m.recv_bytes;
        }
    }
    // The state follows the active paths now, while the byte sums keep what was carried earlier,
    // so state 0 can come with nonzero standby bytes. If multipath is active but no bytes were
    // carried, no branch matches and the zeroed state remains.
    if (!conn->enable_multipath || conn->active_path_count < 2) {
        out->mp_state = 0;
    } else if (standby_used && other_used) {
        out->mp_state = 1;
    } else if (standby_used) {
        out->mp_state = 2;
    } else if (other_used) {
        out->mp_state = 3;
    }
    const uint64_t send_total = out->standby_send_bytes + out->other_send_bytes;
    const uint64_t recv_total = out->standby_recv_bytes + out->other_recv_bytes;
    // For example, 300 standby and 900 other bytes sent give 0.25 and 0.75.
    out->standby_send_share = share(out->standby_send_bytes, send_total, 0.0f);
    out->other_send_share = share(out->other_send_bytes, send_total, 1.0f);
    out->standby_recv_share = share(out->standby_recv_bytes, recv_total, 0.0f);
    out->other_recv_share = share(out->other_recv_bytes, recv_total, 1.0f);
}

size_t fnr_path_stream_metrics_print(fnr_conn_t *conn, const fnr_stream_t *stream, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return 0;
    }
    buf[0] = '\0';
    if (!conn->enable_multipath) {
        const char *scid = conn->scid_set != nullptr ? conn->scid_set->user_cid_str : "";
        const int n = snprintf(buf, size, "mp is not supported in connection scid:%s", scid);
        // snprintf returns the length the full text needs, so a cut text is reported as size - 1:
        // a 60-character message in a 20-byte buffer returns 19.
        return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
    }
    size_t len = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        // Wider than reported(): a path still validating gets an entry here if the stream has used
        // it.
        if (path->state == FNR_PATH_STATE_INIT || path->send_ctl == nullptr) {
            continue;
        }
        const fnr_stream_path_metrics_t *m = nullptr;
        // Searched by hand because fnr_path_stream_entry would add a missing entry, and printing
        // must not change the stream.
        for (uint32_t i = 0; i < stream->path_metrics_count && i < FNR_STREAM_MAX_PATH_METRICS; i++) {
            if (stream->path_metrics[i].path_id == path->path_id) {
                m = &stream->path_metrics[i];
            }
        }
        if (m == nullptr) {
            continue;
        }
        // len stays below size because each entry added is shorter than the room left, so the
        // subtraction cannot wrap. A buffer under 100 bytes gets no entry at all.
        if (size - len < kStreamPrintReserve) {
            break;
        }
        const fnr_send_ctl_t *ctl = path->send_ctl;
        // Divisor of the two loss ratios; 1 stands in before the first packet is sent and avoids a
        // division by zero.
        const double sent = ctl->ctl_send_count != 0 ? (double)ctl->ctl_send_count : 1.0;
        // The estimate is read only from controllers that also provide init_with_sampler; the
        // others print 0.
        const uint64_t bw = ctl->ctl_cong != nullptr && ctl->ctl_cong->init_with_sampler != nullptr &&
                                    ctl->ctl_cong->get_bandwidth_estimate != nullptr
                                ? ctl->ctl_cong->get_bandwidth_estimate(ctl->ctl_cong_state)
                                : 0;
        // Written only into the room that is left; an entry that does not fit is dropped whole.
        const size_t room = size - len;
        // The last four fields are constant zeros that hold their positions; a reader that splits
        // on '-' depends on the field order and count.
        const int n = snprintf(buf + len, room, "#%lu-%d-%lu-%lu-%u-%lu-%.4f-%.4f-%lu-%lu-%lu-%lu-%lu-%lu-%lu-%lu",
                               (unsigned long)path->path_id, (int)path->state, (unsigned long)cwnd_of(ctl),
                               (unsigned long)bw, ctl->ctl_bytes_in_flight, (unsigned long)ctl->ctl_srtt,
                               ctl->ctl_lost_count / sent, ctl->ctl_spurious_loss_count / sent,
                               (unsigned long)m->send_bytes, (unsigned long)m->recv_bytes,
                               (unsigned long)m->send_frames, (unsigned long)m->recv_frames, 0ul, 0ul, 0ul, 0ul);
        // n excludes the terminator, so n equal to room already means a cut text. Restoring the
        // NUL at len removes the partial entry, and the break leaves out later paths even if a
        // shorter entry would fit.
        if (n < 0 || static_cast<size_t>(n) >= room) {
            buf[len] = '\0';
            break;
        }
        len += static_cast<size_t>(n);
    }
    return len;
}
