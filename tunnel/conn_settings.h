// The QUIC connection settings of the tunnel, built from its configuration.
//
// The client builds them for each new connection and the server once at create (as the default
// for every accepted connection). Every field not named in conn_settings_build stays 0, which the
// connection's creation replaces by its own default (multipath version 62, initial maximum path
// ID 8, ...).
#pragma once

#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "tunnel/include/halyx.h"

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
