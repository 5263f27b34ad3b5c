// The reorder engine: per-flow order for UDP traffic inside the tunnel.
//
// Multipath scheduling spreads one inner UDP flow over paths of different delay, so its packets
// arrive out of order. The send engine stamps selected UDP packets with an 8-byte header that
// carries a per-flow 48-bit sequence number; the receive engine buffers stamped packets that
// arrive ahead of a gap, delivers them in sequence, and gives up on a gap after a hold time.
// Flows that carry only small packets (acknowledgement-like traffic) are switched to immediate
// delivery after a classification window. Both tunnel directions use the same code; each tunnel
// (client connection, server session) owns one engine of each kind.
//
// Reorder header (before the inner packet in the datagram payload):
//   type 0x01 (1) | flags (1; bit 0 flow start) | sequence (6, big-endian)
// A payload whose first byte is 0x01 is stamped; an IP packet starts with 0x4_ or 0x6_.
//
// Memory. Everything the receive engine holds for the peer counts against the settings'
// global_max_bytes: the buffered packet copies, the flows' slot arrays and the flow records
// themselves. A new flow that does not fit evicts the least recently active flows; a packet whose
// copy (with the slot array growth it needs) does not fit first makes its flow give up its
// oldest gap, and is dropped (pool_drop_count) when it still does not fit. A flow that buffers
// nothing gives up the gap instead and the packet is delivered (gap_overflow_count), so that
// a shortage of memory never stalls a flow behind a lost packet. So a peer that opens
// many flows or sends far-ahead sequence numbers cannot grow the engine past the bound, however
// many flows it uses. Buffered bytes per flow are bounded by max_bytes_per_flow as well.
// Engines may also share a budget (reorder_budget_t: the server's bound over all its sessions);
// an engine then keeps within both, and a packet whose flow finds no room at all for its state
// passes unordered (counted in the totals' gap_overflow_count), so that other engines' use of
// the budget never costs a tunnel its packets.
//
// Late and far packets are never lost to the ordering: a packet whose sequence the flow gave up
// on is delivered at once, out of order (too_late_drop_count counts them), and one a window or
// more ahead moves the window up to it (too_far_ahead_drop_count counts them); the counters
// keep their names, which the control API shows.
//
// Time is the caller's: every call takes "now" in microseconds, and the engines read no clock.
// Single-threaded; the deliver callback runs synchronously inside reorder_rx_input and
// reorder_rx_tick and must not call back into the engine that called it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tunnel/flow_key.h"
#include "tunnel/include/halyx.h"

inline constexpr size_t kReorderHeaderLen = 8;
inline constexpr uint8_t kReorderType = 0x01;
inline constexpr uint8_t kReorderFlagFlowStart = 0x01;

// ---- send side -------------------------------------------------------------------------------

struct reorder_tx_t;
struct reorder_tx_flow_t;

enum : int {
    REORDER_STAMPED = 0,       // send the header, then the packet
    REORDER_NOT_STAMPED = 1,   // send the bare packet
    REORDER_TOO_BIG = 2,       // stamped, but header + packet exceed the datagram room
};

// One stamping decision, handed from reorder_tx_stamp to reorder_tx_commit.
struct reorder_stamp_t {
    int result;
    uint8_t header[kReorderHeaderLen];
    reorder_tx_flow_t *flow;
};

struct reorder_tx_counters_t {
    uint64_t flows_created;
    uint64_t flows_evicted;
    uint64_t flows_refused;   // packets sent unstamped because the flow table was full
};

// reorder_tx_create: a send engine with its own copy of `settings`; `seed` spreads its hash
// table. NULL for NULL settings or when memory runs out.
[[nodiscard]] reorder_tx_t *reorder_tx_create(const halyx_reorder_config_t *settings, uint64_t seed);
// reorder_tx_free: frees every flow and the engine; NULL is accepted.
void reorder_tx_free(reorder_tx_t *tx);

// reorder_tx_stamp: decides how `pkt` (len bytes) leaves; `max_payload` is the room of one
// datagram. Fills `out` (header and flow for REORDER_STAMPED and REORDER_TOO_BIG). The flow only
// advances at reorder_tx_commit, so a packet that was not sent uses no sequence number.
[[nodiscard]] int reorder_tx_stamp(reorder_tx_t *tx, const uint8_t *pkt, size_t len, uint64_t now_us,
                                   size_t max_payload, reorder_stamp_t *out);
// reorder_tx_commit: after a stamped packet was accepted by the datagram send: sequence + 1,
// one flow-start mark used, last use = now. Nothing unless out->result is REORDER_STAMPED. No
// other stamp of the same engine may come between the stamp and its commit.
void reorder_tx_commit(reorder_tx_t *tx, const reorder_stamp_t *stamp, uint64_t now_us);

[[nodiscard]] reorder_tx_counters_t reorder_tx_counters(const reorder_tx_t *tx);
[[nodiscard]] uint32_t reorder_tx_flow_marks_left(const reorder_tx_flow_t *flow);

// ---- receive side ----------------------------------------------------------------------------

struct reorder_rx_t;

// reorder_deliver_fn: an in-order inner packet (valid during the call only).
using reorder_deliver_fn = void (*)(const uint8_t *pkt, size_t len, void *user);

// reorder_rx_create: a receive engine with its own copy of `settings` (the rules' effective wait
// and window resolved). NULL when settings or deliver is NULL, ingress_idle_sec is not below
// egress_idle_sec, cap_packets is 0 or not a power of two, or memory runs out.
[[nodiscard]] reorder_rx_t *reorder_rx_create(const halyx_reorder_config_t *settings, uint64_t seed,
                                              reorder_deliver_fn deliver, void *user);
// reorder_rx_free: frees every buffered packet (undelivered), flow and the engine; NULL is accepted.
void reorder_rx_free(reorder_rx_t *rx);

// reorder_rx_input: one datagram payload that starts with the reorder header: delivers, buffers
// or drops it. Malformed input (shorter than 9 bytes, longer than 65535 + 8, another type byte,
// an inner packet that is not UDP or TCP over IP) is dropped silently; every other drop is
// counted in the statistics.
void reorder_rx_input(reorder_rx_t *rx, const uint8_t *data, size_t len, uint64_t now_us);
// reorder_rx_tick: gives up on gaps whose hold time has passed and removes idle flows. Visits
// only the flows that are due.
void reorder_rx_tick(reorder_rx_t *rx, uint64_t now_us);
// reorder_rx_next_due: the earliest time (µs) at which reorder_rx_tick has something to do (a
// gap's hold deadline, an idle flow's removal); UINT64_MAX when nothing waits. The caller's
// wake-up interest must include it, or a gap near the end of a burst waits for the next packet.
[[nodiscard]] uint64_t reorder_rx_next_due(const reorder_rx_t *rx);
// reorder_rx_get_stats: the totals of removed flows plus every live flow's statistics.
void reorder_rx_get_stats(const reorder_rx_t *rx, halyx_reorder_stats_t *out);

// reorder_rx_memory: bytes the engine holds against global_max_bytes (packet copies, slot arrays,
// flow records); reorder_rx_flow_count: live flows.
[[nodiscard]] uint64_t reorder_rx_memory(const reorder_rx_t *rx);
[[nodiscard]] uint32_t reorder_rx_flow_count(const reorder_rx_t *rx);

// A memory budget shared by several receive engines: `used` is what they hold together, each
// keeps it at or below `limit`. It must outlive the engines that use it.
struct reorder_budget_t {
    uint64_t limit;
    uint64_t used;
};

// reorder_rx_set_budget: the engine counts its memory against `budget` too (NULL: none), from
// what it holds now on.
void reorder_rx_set_budget(reorder_rx_t *rx, reorder_budget_t *budget);

// ---- statistics ------------------------------------------------------------------------------

// reorder_stats_add: adds every counter and bucket of `from` into `into`; keeps the larger maximum.
void reorder_stats_add(halyx_reorder_stats_t *into, const halyx_reorder_stats_t *from);
// reorder_stats_latency_ms: the q-quantile of the added delay of all deliveries, in ms (the upper
// bound of the bucket it falls in; the largest delay seen for the last bucket). 0 without any.
[[nodiscard]] double reorder_stats_latency_ms(const halyx_reorder_stats_t *stats, double q);
// reorder_stats_buffered_latency_ms: the same over the deliveries that waited in the buffer.
[[nodiscard]] double reorder_stats_buffered_latency_ms(const halyx_reorder_stats_t *stats, double q);
// reorder_stats_bucket: the latency bucket of a delivery delay.
[[nodiscard]] int reorder_stats_bucket(uint64_t delay_us);

// reorder_set_ack_demote_disabled: switches small-packet classification off (1) or on (0).
void reorder_set_ack_demote_disabled(halyx_reorder_config_t *settings, int disabled);
