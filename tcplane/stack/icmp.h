// ICMP (RFC 792) and ICMPv6 (RFC 4443) of the embedded stack: echo replies and the few errors IP
// asks for. Every message goes out with TTL / hop limit 255 and TOS / traffic class 0.
#pragma once

#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

enum : uint8_t {
    ICMP_ECHO_REPLY = 0,
    ICMP_DEST_UNREACH = 3,
    ICMP_ECHO = 8,
    ICMP_TIME_EXCEEDED = 11,
    ICMP_DU_PROTO = 2,
    ICMP_TE_FRAG = 1,

    ICMP6_DEST_UNREACH = 1,
    ICMP6_PACKET_TOO_BIG = 2,
    ICMP6_TIME_EXCEEDED = 3,
    ICMP6_PARAM_PROBLEM = 4,
    ICMP6_ECHO_REQUEST = 128,
    ICMP6_ECHO_REPLY = 129,
    ICMP6_ROUTER_SOL = 133,
    ICMP6_ROUTER_ADV = 134,
    ICMP6_NEIGHBOR_SOL = 135,
    ICMP6_NEIGHBOR_ADV = 136,
    ICMP6_REDIRECT = 137,
    ICMP6_TE_FRAG = 1,
    ICMP6_PP_FIELD = 0,
    ICMP6_PP_NEXT_HEADER = 1,
    ICMP6_PP_OPTION = 2,
};

// Largest quote of an ICMPv6 error, so that the error fits the IPv6 minimum MTU (1280 - 40 - 8).
inline constexpr uint16_t ICMP6_MAX_QUOTE = 1232;

// icmp4_input: a message positioned at its ICMP header, ip_current filled; consumes it. Only echo
// requests are answered.
void icmp4_input(pktbuf *p, netif *inp);
// icmp4_dest_unreach / icmp4_time_exceeded: an error about p (positioned at its IPv4 header),
// quoting its header and 8 bytes at most. The caller keeps p.
void icmp4_dest_unreach(pktbuf *p, uint8_t code);
void icmp4_time_exceeded(pktbuf *p, uint8_t code);

// icmp6_input: a message positioned at its ICMPv6 header, ip_current filled; consumes it.
void icmp6_input(pktbuf *p, netif *inp);
// Errors about the packet being handled (p positioned at its IPv6 header; addresses and interface
// from ip_current), quoting at most 1232 bytes. Sent only when the interface has a source address
// for the packet's source. The caller keeps p.
void icmp6_dest_unreach(pktbuf *p, uint8_t code);
void icmp6_packet_too_big(pktbuf *p, uint32_t mtu);
void icmp6_time_exceeded(pktbuf *p, uint8_t code);
void icmp6_param_problem(pktbuf *p, uint8_t code, uint32_t pointer);
// icmp6_time_exceeded_addrs: the same error sent from the packet's destination to its source,
// routed with ip6_route (used by reassembly, when no input is in progress).
void icmp6_time_exceeded_addrs(pktbuf *p, uint8_t code, const vesk_addr_t *src, const vesk_addr_t *dst);
