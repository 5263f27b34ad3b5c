// Per-path statistics: the records the connection statistics and the diagnostic texts report
// per path, and the per-stream, per-path counters (the stream's path table, fnr_stream_t
// path_metrics). Every figure comes from the path and its send control.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_path.h"
#include "quic/multipath/path.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/stream.h"

// One path of the connection information text (fnr_path_get_stats), zeroed before it is filled.
struct fnr_path_stats_t {
    uint64_t path_id;
    uint8_t path_state;
    uint8_t path_app_status;
    uint64_t path_bytes_send;
    uint64_t path_bytes_recv;
    uint64_t path_create_time;             // ms after the connection's creation
    uint64_t path_destroy_time;            // left 0
    uint64_t path_srtt;                    // µs
    uint32_t path_lost_count;
    uint32_t path_tlp_count;
    uint32_t path_pkt_send_count;
    uint32_t path_pkt_recv_count;
    uint32_t path_dgram_send_count;
    uint32_t path_dgram_recv_count;
    uint32_t path_reinj_dgram_send_count;
    uint32_t path_dgram_recv_flag_count;
    uint32_t path_standby_probe_count;
    uint32_t path_status_change_count;
};

// What fnr_conn_path_metrics_print fills (a part of fnr_conn_stats_t).
struct fnr_conn_path_metrics_out_t {
    uint32_t enable_multipath;
    uint32_t mp_state;                     // 0 at most one path created; 1 two or more validated; 2 fewer
    fnr_path_metrics_t *paths_info;        // calloc'ed for the caller (free()); NULL when none
    uint32_t paths_info_count;
    uint64_t total_app_bytes;              // sent + received over the reported paths
    uint64_t standby_app_bytes;            // the same over the reported standby paths
};

// A request's spread over the paths (HTTP/3 request statistics).
#define FNR_STREAM_MP_INFO_PATHS FNR_STREAM_MAX_PATH_METRICS
struct fnr_stream_mp_info_t {
    uint32_t mp_state;                     // 0 single path; 1 standby and other paths; 2 standby only; 3 others only
    uint64_t standby_send_bytes, other_send_bytes;
    uint64_t standby_recv_bytes, other_recv_bytes;
    float standby_send_share, other_send_share;   // 0 and 1.0 when nothing was carried
    float standby_recv_share, other_recv_share;
    uint32_t path_count;                   // entries below, in the stream table's order
    struct {
        uint64_t path_id;
        uint64_t srtt;
        uint32_t app_status;
    } paths[FNR_STREAM_MP_INFO_PATHS];
};

// fnr_path_get_stats: zeroes *out and fills it from the path (NULL path: stays zero).
void fnr_path_get_stats(const fnr_path_t *path, fnr_path_stats_t *out);

// fnr_path_get_metrics: zeroes *out and fills one path's fnr_path_metrics_t.
void fnr_path_get_metrics(const fnr_path_t *path, fnr_path_metrics_t *out);

// fnr_conn_path_metrics_print: zeroes *out; the multipath flag and state; one record per path in
// a state above validating that has a send control, in path-list order, with the byte totals.
// An allocation failure logs "|paths_info calloc failed|n=%zu|" and reports no records.
void fnr_conn_path_metrics_print(fnr_conn_t *conn, fnr_conn_path_metrics_out_t *out);

// fnr_path_record_stream_bytes_sent: for each STREAM frame of a sent packet whose stream still
// exists, one packet and the frame's length on the stream's entry for the packet's path (no new
// entry once the table is full); a reinjected copy's length also counts as reinjected. Returns
// the STREAM bytes of the packet (the caller adds them to the connection totals).
uint64_t fnr_path_record_stream_bytes_sent(fnr_conn_t *conn, const fnr_packet_out_t *po);

// fnr_path_stream_entry: the stream's path-table entry for `path_id`, added (zeroed) when there
// is none yet; NULL when the table is full.
[[nodiscard]] fnr_stream_path_metrics_t *fnr_path_stream_entry(fnr_stream_t *stream, uint64_t path_id);

// fnr_path_get_stream_mp_info: the stream's spread over standby and other paths (*out zeroed
// first). Multipath off or fewer than two active paths: state 0.
void fnr_path_get_stream_mp_info(fnr_conn_t *conn, const fnr_stream_t *stream, fnr_stream_mp_info_t *out);

// fnr_path_stream_metrics_print: the stream's per-path text into buf (size bytes, always
// NUL-terminated when size > 0): "mp is not supported in connection scid:%s" without multipath,
// else one "#..." entry per path other than init with a table entry. Entries are written within
// the room left and stop when fewer than 100 bytes would remain or an entry does not fit (it is
// then not written). Returns the text length.
size_t fnr_path_stream_metrics_print(fnr_conn_t *conn, const fnr_stream_t *stream, char *buf, size_t size);
