// IPv4 of the embedded stack (RFC 791, RFC 1122 as a host): input, routing, output,
// fragmentation and reassembly.
//
// An interface with VESK_IF_ACCEPT_ANY accepts TCP and UDP for any destination address, so one
// wildcard listener can terminate flows addressed to arbitrary hosts. The stack never forwards.
// Output never takes the packet; fragments share its payload by reference.
//
// Reassembly holds at most 5 datagrams and 10 packet buffers in all; a datagram lives 15 to 16
// ticks of ip4_reass_timer_tick (one per second), after which ICMP time exceeded is sent when its
// first fragment was held.
#pragma once

#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

inline constexpr uint16_t IP4_HLEN = 20;
inline constexpr uint8_t IP4_REASS_MAX_BUFFERS = 10;
inline constexpr uint8_t IP4_REASS_TICKS = 15;
inline constexpr uint32_t IP4_REASS_MAX_PAYLOAD = 65515; // 65535 minus a 20-byte header

enum : uint8_t {
    IP_PROTO_ICMP = 1,
    IP_PROTO_TCP = 6,
    IP_PROTO_UDP = 17,
    IP_PROTO_ICMP6 = 58,
};

// ip4_input: handles one received IPv4 packet; always consumes it and returns 0.
int ip4_input(pktbuf *p, netif *inp);
// ip4_route: the interface toward dst, or NULL.
netif *ip4_route(const vesk_addr_t *dst);
// ip4_output: routes and sends; VESK_ERR_ROUTE without a route, else as ip4_output_netif.
[[nodiscard]] int ip4_output(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl, uint8_t tos,
                             uint8_t proto);
// ip4_output_netif: with a destination and a NULL or 0.0.0.0 source, the interface's address is
// the source; then ip4_output_netif_src.
[[nodiscard]] int ip4_output_netif(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl, uint8_t tos,
                                   uint8_t proto, netif *nif);
// ip4_output_netif_src: with a destination, prepends a 20-byte header (VESK_ERR_BUF without room);
// with a NULL destination the packet carries its header (VESK_ERR_BUF when the first buffer holds
// less than 20 bytes). Fragments when the interface MTU is exceeded, else calls the output hook
// and returns its status. The packet stays the caller's and is returned as it came (a header
// prepended here is removed again), so it can be sent again.
[[nodiscard]] int ip4_output_netif_src(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t ttl,
                                       uint8_t tos, uint8_t proto, netif *nif);
// ip4_is_broadcast_for: 1 when addr is a broadcast address for the interface.
int ip4_is_broadcast_for(const vesk_addr_t *addr, const netif *nif);
// ip4_fragment: sends the packet (header in its first buffer, exactly 20 bytes, else
// VESK_ERR_BADVAL) as fragments for the interface MTU. VESK_ERR_NOMEM when a fragment cannot be
// built; otherwise the last output hook status that failed, or 0. The packet is not released or
// changed.
[[nodiscard]] int ip4_fragment(pktbuf *p, netif *nif, const vesk_addr_t *dst);
// ip4_reassemble: takes a fragment positioned at its IPv4 header; the complete datagram
// (positioned at its header) or NULL when the fragment is held or dropped.
pktbuf *ip4_reassemble(pktbuf *p);
// ip4_reass_timer_tick: ages the datagrams under reassembly; call once a second. A host loop
// calls ip_reass_timer_tick (ip6.h), which ages the IPv4 and the IPv6 datagrams.
void ip4_reass_timer_tick();

// Diagnostics: datagrams and packet buffers held by reassembly.
unsigned ip4_reass_datagrams();
unsigned ip4_reass_buffers();
