// IPv6 of the embedded stack (RFC 8200, addressing after RFC 4291): input with extension headers,
// routing, a reduced RFC 6724 source selection, output, fragmentation and reassembly.
//
// As for IPv4, an interface with VESK_IF_ACCEPT_ANY accepts TCP and UDP for any destination.
// Output never takes or changes the packet: fragments reference its payload.
//
// Reassembly holds at most 5 datagrams and 10 packet buffers in all; a datagram lives 60 to 61
// ticks of ip6_reass_timer_tick (one per second, the 60 seconds of RFC 8200 section 4.5).
#pragma once

#include <cstdint>
#include <cstring>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

inline constexpr uint16_t IP6_HLEN = 40;
inline constexpr uint16_t IP6_FRAG_HLEN = 8;
inline constexpr uint16_t IP6_MIN_MTU = 1280;
inline constexpr uint8_t IP6_REASS_MAX_BUFFERS = 10;
inline constexpr uint8_t IP6_REASS_TICKS = 60;

enum : uint8_t {
    IP6_NH_HOPBYHOP = 0,
    IP6_NH_ROUTING = 43,
    IP6_NH_FRAGMENT = 44,
    IP6_NH_NONE = 59,
    IP6_NH_DSTOPTS = 60,
};

inline bool ip6_addr_is_multicast(const vesk_addr_t &a) { return a.addr[0] == 0xff; }
inline bool ip6_addr_is_link_local(const vesk_addr_t &a) { return a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80; }
inline bool ip6_addr_same_prefix64(const vesk_addr_t &a, const vesk_addr_t &b)
{
    return memcmp(a.addr, b.addr, 8) == 0;
}

// Scope of an address (2 link-local, 5 site, 8 unique-local, 14 global; multicast: its own).
uint8_t ip6_addr_scope(const vesk_addr_t *a);
// Whether the address gets the zone of its interface (link-local unicast, interface- or
// link-local multicast).
bool ip6_addr_needs_zone(const vesk_addr_t *a);

// ip6_input: handles one received IPv6 packet; always consumes it and returns 0.
int ip6_input(pktbuf *p, netif *inp);
// ip6_netif_accepts: whether a unicast packet with this fixed header is for the interface.
int ip6_netif_accepts(const netif *nif, const uint8_t *ip6hdr, const vesk_addr_t *dst);
netif *ip6_route(const vesk_addr_t *src, const vesk_addr_t *dst);
// ip6_pick_source: one of the interface's usable addresses for dst, or NULL.
const vesk_addr_t *ip6_pick_source(const netif *nif, const vesk_addr_t *dst);
[[nodiscard]] int ip6_output(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t hop_limit, uint8_t tc,
                             uint8_t nh);
// ip6_output_netif: with a destination and a source of ::, picks a source (VESK_ERR_ROUTE when
// none); a NULL source is sent as ::. Then ip6_output_netif_src.
[[nodiscard]] int ip6_output_netif(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t hop_limit,
                                   uint8_t tc, uint8_t nh, netif *nif);
// ip6_output_netif_src: with a destination prepends the fixed header (VESK_ERR_BUF without room);
// with NULL the packet carries it. Fragments above the destination's MTU, else calls the output
// hook and returns its status. The packet is returned to the caller as it came.
[[nodiscard]] int ip6_output_netif_src(pktbuf *p, const vesk_addr_t *src, const vesk_addr_t *dst, uint8_t hop_limit,
                                       uint8_t tc, uint8_t nh, netif *nif);
// ip6_fragment: sends the packet (positioned at its fixed header) as fragments; 0 or
// VESK_ERR_NOMEM (or a failing hook's status). The packet is neither released nor changed, so a
// caller may send the same buffer again.
[[nodiscard]] int ip6_fragment(pktbuf *p, netif *nif, const vesk_addr_t *dst);
// ip6_reassemble: takes a fragment positioned at its Fragment header (ip_current.hdr_len = the
// bytes in front of it); the complete datagram positioned at its fixed header, or NULL.
pktbuf *ip6_reassemble(pktbuf *p);
// ip6_reass_timer_tick: ages the datagrams under reassembly; call once a second.
void ip6_reass_timer_tick();
// ip_reass_timer_tick: both reassembly timers, once a second.
void ip_reass_timer_tick();

unsigned ip6_reass_datagrams();
unsigned ip6_reass_buffers();
