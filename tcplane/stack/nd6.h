// IPv6 neighbour discovery (RFC 4861) with duplicate address detection for the interface's own
// addresses (RFC 4862) and path MTUs from Packet Too Big (RFC 8201).
//
// Tables are process-wide and fixed in size: 10 neighbours, 10 destinations, 5 on-link prefixes,
// 3 default routers, and at most 20 packets queued for resolution. nd_timer_tick ages them once a
// second when driven.
#pragma once

#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

enum : uint8_t {
    ND_STATE_NONE = 0,
    ND_STATE_INCOMPLETE = 1,
    ND_STATE_REACHABLE = 2,
    ND_STATE_STALE = 3,
    ND_STATE_DELAY = 4,
    ND_STATE_PROBE = 5,
};

inline constexpr int ND_NEIGHBORS = 10;
inline constexpr int ND_DESTINATIONS = 10;
inline constexpr int ND_PREFIXES = 5;
inline constexpr int ND_ROUTERS = 3;
inline constexpr int ND_MAX_QUEUED = 20;

// nd_input: a neighbour-discovery message (or Packet Too Big) positioned at its ICMPv6 header,
// ip_current filled; consumes it. Malformed messages are dropped without reply.
void nd_input(pktbuf *p, netif *inp);
// nd_destination_mtu: the cached path MTU of dst, else the interface's IPv6 MTU, else 1280.
uint16_t nd_destination_mtu(const vesk_addr_t *dst, const netif *nif);
// nd_route_via: an interface with an on-link prefix for dst, else a default router's; or NULL.
netif *nd_route_via(const vesk_addr_t *dst);
// nd_confirm_reachable: forward progress to addr (from TCP): its neighbour becomes reachable.
void nd_confirm_reachable(const vesk_addr_t *addr);
// nd_forget_netif: drops everything learnt on the interface and the whole destination cache.
void nd_forget_netif(netif *nif);
// nd_netif_restart_hook: run when an interface is added or comes up; router solicitation is not
// part of this stack, so it does nothing.
void nd_netif_restart_hook(netif *nif);
// nd_timer_tick: the one-second timer.
void nd_timer_tick();
// nd_next_hop_or_queue: resolution for a link-layer output path. 0 with the next hop's link-layer
// address in *lladdr (6 bytes), VESK_ERR_PENDING when the packet was queued, VESK_ERR_NOMEM when
// nothing could be queued, VESK_ERR_ROUTE without a next hop.
[[nodiscard]] int nd_next_hop_or_queue(netif *nif, pktbuf *p, const vesk_addr_t *dst, const uint8_t **lladdr);

// Diagnostics for tests: the cached neighbour state of addr (ND_STATE_NONE when absent), the
// number of packets queued, and a destination-cache entry (created on demand for tests).
uint8_t nd_neighbor_state(const vesk_addr_t *addr);
unsigned nd_queued_packets();
// nd_cache_destination: makes (or finds) the destination-cache entry of dst with next hop dst and
// path MTU `mtu`; false when the cache is full.
bool nd_cache_destination(const vesk_addr_t *dst, uint16_t mtu);
// nd_reset: empties every table (tests only; not used by the stack itself).
void nd_reset();
