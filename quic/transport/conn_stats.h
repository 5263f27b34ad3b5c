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

#include "quic/include/fnr_conn.h"
#include "quic/multipath/path_stats.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"

struct fnr_conn_qos_stats_t {
    uint64_t srtt;
    uint64_t min_rtt;
    uint64_t inflight_bytes;
};

// fnr_conn_get_stats_internal: fills *out (zeroed first) for a known connection.
void fnr_conn_get_stats_internal(fnr_conn_t *conn, fnr_conn_stats_t *out);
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

// fnr_conn_set_proto_data: the application-protocol data handed to its callbacks.
void fnr_conn_set_proto_data(fnr_conn_t *conn, void *proto_data);
