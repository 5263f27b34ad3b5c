// Connection statistics, diagnostic texts and the small per-connection setters.
//
// fnr_conn_get_stats returns a snapshot of one connection by value; its paths_info array is
// allocated for the caller, who releases it with free() (fnr_conn_stats_free does that). The
// per-datagram hints (flow hash, DSCP) stay in force until set again; every DATAGRAM frame
// written copies both into its packet, where the schedulers read them. The stack sets no IP
// header field from the DSCP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/multipath/path_stats.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"

#define FNR_CONN_STATS_ACK_INFO_LEN 50
#define FNR_CONN_STATS_INFO_LEN 400
#define FNR_CONN_STATS_ALPN_LEN 256
#define FNR_CONN_STATS_COMMON_LEN 128

struct fnr_conn_stats_t {
    uint32_t send_count;
    uint32_t lost_count;
    uint32_t tlp_count;
    uint32_t spurious_loss_count;
    uint32_t lost_dgram_count;
    uint64_t srtt;                    // µs, initial path; 0 without an RTT sample
    uint64_t min_rtt;
    uint64_t inflight_bytes;
    uint32_t early_data_flag;         // 0 none; 1 accepted; 2 rejected
    uint32_t recv_count;
    uint32_t adaptive_reordering_on;
    uint32_t conn_err;
    char ack_info[FNR_CONN_STATS_ACK_INFO_LEN];
    uint32_t enable_multipath;
    uint32_t mp_state;
    uint32_t total_rebind_count;
    uint32_t total_rebind_valid;
    fnr_path_metrics_t *paths_info;   // free() it; NULL when none
    uint32_t paths_info_count;
    char conn_info[FNR_CONN_STATS_INFO_LEN];
    char alpn[FNR_CONN_STATS_ALPN_LEN];
    char common[FNR_CONN_STATS_COMMON_LEN];
    uint32_t fec_send_cnt;            // always 0
    uint8_t enable_fec;
    uint32_t fec_recover_cnt;         // always 0
    uint64_t total_app_bytes;
    uint64_t standby_app_bytes;
    uint32_t max_acked_po_size;
};

struct fnr_conn_qos_stats_t {
    uint64_t srtt;
    uint64_t min_rtt;
    uint64_t inflight_bytes;
};

// fnr_conn_get_stats: the snapshot of the connection with source connection ID `cid`; the
// zeroed record (its alpn empty) with "|can not find connection|cid:%s" when there is none.
fnr_conn_stats_t fnr_conn_get_stats(fnr_engine_t *engine, const fnr_cid_t *cid);
// fnr_conn_get_stats_internal: fills *out (zeroed first) for a known connection.
void fnr_conn_get_stats_internal(fnr_conn_t *conn, fnr_conn_stats_t *out);
// fnr_conn_stats_free: frees the record's paths_info (NULL-safe) and clears the pointer.
void fnr_conn_stats_free(fnr_conn_stats_t *stats);

// fnr_conn_get_qos_stats: srtt and min RTT of the initial path, bytes in flight of all paths;
// zero when the connection is not found.
fnr_conn_qos_stats_t fnr_conn_get_qos_stats(fnr_engine_t *engine, const fnr_cid_t *cid);
// fnr_conn_get_lastest_rtt: the latest RTT of the initial path; 0 when the connection or its
// initial path is not found (logged).
uint64_t fnr_conn_get_lastest_rtt(fnr_engine_t *engine, const fnr_cid_t *cid);

// fnr_conn_write_stats_text: fills stats->conn_info: counters, the recent received and sent
// packets, one group per path; cut at 399 characters, never ending in a comma.
void fnr_conn_write_stats_text(fnr_conn_t *conn, fnr_conn_stats_t *stats);
// fnr_conn_write_common_info: the stream summary "finished,avg,avg,last,count" (ms) into buf;
// returns its length.
size_t fnr_conn_write_common_info(fnr_conn_t *conn, char *buf, size_t len);
// fnr_conn_write_common_json: stats->common = {"common": "<common info>",}.
void fnr_conn_write_common_json(fnr_conn_t *conn, fnr_conn_stats_t *stats);
// fnr_conn_paths_info_str: "(id,cwnd KiB,inflight KiB,scheduled KiB,bw/1024,pacing/1024,srtt ms)"
// per active path, comma-separated; stops when buf is full; buf[len - 1] is always NUL.
void fnr_conn_paths_info_str(fnr_conn_t *conn, char *buf, size_t len);

// Per-datagram hints: the flow hash (0 no flow, 0xffffffff never pinned) and the DSCP (value &
// 0x3f) of the DATAGRAM frames written from now on.
void fnr_conn_set_pkt_flow_hash(fnr_conn_t *conn, uint32_t hash);
void fnr_conn_set_pkt_dscp(fnr_conn_t *conn, uint8_t value);
// fnr_conn_set_user_data: the transport user data handed to every transport callback.
void fnr_conn_set_user_data(fnr_conn_t *conn, void *user_data);
// fnr_conn_set_proto_data: the application-protocol data handed to its callbacks.
void fnr_conn_set_proto_data(fnr_conn_t *conn, void *proto_data);

// fnr_conn_get_peer_addr / fnr_conn_get_local_addr: copy the connection's address into buf.
// Returns 0 with *len set; -600 when cap is smaller than the address (nothing written); -611 a
// NULL argument.
[[nodiscard]] int fnr_conn_get_peer_addr(const fnr_conn_t *conn, void *buf, size_t cap, uint32_t *len);
[[nodiscard]] int fnr_conn_get_local_addr(const fnr_conn_t *conn, void *buf, size_t cap, uint32_t *len);
