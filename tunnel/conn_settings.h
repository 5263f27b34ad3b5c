// The QUIC connection settings of the tunnel, built from its configuration.
//
// The client builds them for each new connection and the server once at create (as the default
// for every accepted connection). Every field not named in conn_settings_build stays 0, which the
// connection's creation replaces by its own default (multipath version 62, initial maximum path
// ID 8, ...).
#pragma once

#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "tunnel/include/halyx.h"

// The idle timeout of every tunnel connection, both roles (milliseconds): the server holds a
// session whose client went silent this long before it lets it go.
inline constexpr uint64_t kConnIdleTimeoutMs = 120000;

struct conn_settings_input_t {
    uint8_t is_server;                       // only bit 0 is tested
    uint8_t multipath;                       // client's multipath switch; ignored for a server
    uint32_t scheduler;                      // halyx_scheduler_t
    uint32_t cc;                             // halyx_cc_t
    uint64_t init_max_path_id;               // 0 = the connection's default
    uint64_t recv_rate_limit;                // bytes/s, 0 = none (always 0 for a server)
    uint32_t reinjection;                    // halyx_reinjection_t
    int32_t reinj_srtt_factor_pct;           // < 1: 110 %
    int32_t reinj_hard_deadline_ms;          // < 1: 500 ms
    int32_t reinj_deadline_lower_bound_ms;   // < 1: 20 ms
    uint8_t defer_send;                      // batch sending with segmentation offload configured
};

// conn_settings_input_from_config: the input record of a client (is_server 0) or a server
// (is_server 1) from a configuration: scheduler, cc, init_max_path_id and the reinjection settings
// from the configuration; a client also takes its multipath switch and receive-rate limit, a
// server always multipath 1 and no rate limit.
void conn_settings_input_from_config(const halyx_config_t *cfg, int is_server, int defer_send,
                                     conn_settings_input_t *in);

// conn_settings_build: fills `settings` from `in` (every field cleared first). Unknown enum
// values fall back: cc to BBRv2 with both option bits, scheduler to minrtt, reinjection to off.
void conn_settings_build(const conn_settings_input_t *in, fnr_conn_settings_t *settings);

// conn_settings_scheduler: the scheduler choice of conn_settings_build on its own.
void conn_settings_scheduler(fnr_conn_settings_t *settings, uint32_t scheduler);

// gso_setup: decides at create time whether datagrams leave in batches. With `udp_gso` 0 it
// returns 0 and changes nothing (every datagram goes through the single-datagram write
// callbacks). Otherwise it stores the kernel probe's verdict on segmentation offload in
// *gso_usable (the batch writer then starts with segmentation offload or with plain sendmmsg),
// puts `batch_write` into the transport callbacks' write_mmsg_ex slot, turns on the engine's
// batch sending and returns 1, whether or not the kernel offers segmentation offload.
[[nodiscard]] int gso_setup(int udp_gso, fnr_write_mmsg_ex_pt batch_write, fnr_transport_callbacks_t *tcb,
                            fnr_engine_config_t *engine_cfg, int *gso_usable);

// conn_hash_buckets: the bucket count of each of a server engine's connection tables for
// `max_clients` expected clients (below 1: 64): room for 64 connection IDs per client (paths
// times the IDs each keeps), as a power of two of at least 4096 and at most the engine's default
// 1048576. A table never refuses an entry; a full one only grows longer chains.
[[nodiscard]] uint64_t conn_hash_buckets(int32_t max_clients);

// A log sink of the client or the server (their own line prefixes and levels).
using conn_settings_log_fn = void (*)(void *user, int32_t level, const char *line);

// conn_settings_report: the log lines that go with a built connection setting, handed to `log`
// one by one: the FEC warning when `fec_enable` is set, and what reinjection mode `in` chose
// with the values `settings` took (for deadline mode also the warning when the hybrid TCP lane
// is off). Nothing for reinjection off.
void conn_settings_report(const conn_settings_input_t *in, const fnr_conn_settings_t *settings, int fec_enable,
                          int hybrid_enabled, conn_settings_log_fn log, void *user);

// gso_report_line: the line that goes with gso_setup's probe verdict.
const char *gso_report_line(int gso_usable);
