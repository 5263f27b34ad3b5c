// The client's view of the hybrid TCP lane: the embedded TCP/IP stack context and the lane's flow
// table, which terminate TCP flows locally and carry each over its own connect-tcp request.
//
// The lane is not part of this build: kClientTcpLane is false, so every call below sits behind
// `if constexpr (kClientTcpLane)` in the client and is never reached (nor linked). A hybrid
// configuration therefore runs as if its TCP mode were raw: every packet takes the datagram
// road. When the lane lands, its own headers replace these declarations and the switch turns on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/flow_key.h"
#include "tunnel/include/halyx.h"

inline constexpr bool kClientTcpLane = false;

struct vesk_ctx_t;
struct tcp_lane_t;
struct tcp_lane_flow_t;
struct fnr_h3_request_t;

// Classifier verdicts.
enum : int {
    LANE_DGRAM = 0,
    LANE_RAW = 1,
    LANE_TCP = 2,
};

struct tcp_lane_stats_t {
    uint64_t flows_active;
    uint64_t flows_total;
    uint64_t raw_markers_active;
};

using lane_now_fn = uint64_t (*)(void *user);
using lane_output_fn = int (*)(void *user, const uint8_t *pkt, size_t len);

// Embedded stack context.
vesk_ctx_t *vesk_ctx_create(lane_now_fn now, void *now_user, lane_output_fn out, void *out_user, uint32_t mtu);
void vesk_ctx_free(vesk_ctx_t *ctx);
void vesk_ctx_set_accept(vesk_ctx_t *ctx, int (*accept)(void *lane, void *pcb), void *lane);
int vesk_ctx_input(vesk_ctx_t *ctx, const uint8_t *pkt, size_t len);
void vesk_ctx_timers(vesk_ctx_t *ctx);
int64_t vesk_ctx_next_timeout_ms(vesk_ctx_t *ctx);

// Lane flow table.
uint32_t tcp_lane_pcb_pool_bound();
tcp_lane_t *tcp_lane_create(const halyx_hybrid_config_t *hybrid, uint64_t seed, void *client, lane_now_fn now,
                            void *now_user);
void tcp_lane_free(tcp_lane_t *lane);
int tcp_lane_on_pcb_accept(void *lane, void *pcb);
uint32_t tcp_lane_get_max_flows(const tcp_lane_t *lane);
void tcp_lane_tick(tcp_lane_t *lane, uint64_t now_us);
void tcp_lane_get_stats(const tcp_lane_t *lane, tcp_lane_stats_t *out);
int tcp_lane_classify(const uint8_t *pkt, size_t len, const halyx_hybrid_config_t *hybrid, flow_key_t *key);
void tcp_lane_flow_query(tcp_lane_t *lane, const flow_key_t *key, int *found, int *bypass, int *closed);
uint32_t tcp_lane_bypass_isn(tcp_lane_t *lane, const flow_key_t *key);
int tcp_lane_flow_insert(tcp_lane_t *lane, const flow_key_t *key, int as_lane, uint32_t isn);
void tcp_lane_flow_bind_stream(tcp_lane_flow_t *flow, fnr_h3_request_t *req, void *record);
int tcp_lane_flow_fail_open(tcp_lane_flow_t *flow);
void tcp_lane_on_stream_established(void *record);
void tcp_lane_on_stream_failed(void *record);
void tcp_lane_on_stream_readable(void *record);
void tcp_lane_on_stream_writable(void *record);
void tcp_lane_on_stream_closed(void *record);
