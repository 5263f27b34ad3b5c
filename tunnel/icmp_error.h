// ICMPv4 and ICMPv6 error synthesis: the tunnel answers a packet it refuses or cannot forward
// (too big for a datagram, hop limit used up, no client for the destination) with an ICMP error
// written back towards the packet's sender, into a TUN device or as a datagram to a client.
//
// The error's source address is the caller's choice, and it must not be an address local to the
// host that receives the error: Linux drops an incoming IPv4 packet whose source is one of its
// own addresses (a martian), so an error "from" the TUN's own address is lost and no path MTU is
// ever learned. The client uses its tunnel peer address; the server an address of its pool that
// is not assigned on the server. An error whose source equals its destination (the offending
// packet's source) is refused here, as it can only be such a loss.
//
// RFC 1122 3.2.2 and RFC 4443 2.4(e): no error is ever sent about an ICMP error (or an ICMPv6
// redirect), a packet to a multicast or broadcast address (ICMPv6: except Packet Too Big and
// Parameter Problem code 2), a fragment other than the first, or a packet whose source does not
// name a single host (unspecified, loopback, multicast or broadcast). The builders check this
// once, for every caller.
//
// Neither builder allocates, keeps state or logs; the error packet lives on the stack during the
// write callback only. Choosing type and code and rate limiting are the callers' part.
#pragma once

#include <cstddef>
#include <cstdint>

// icmp_write_fn: receives the error packet (an IPv4 or IPv6 packet), valid during the call only.
using icmp_write_fn = void (*)(const uint8_t *pkt, size_t len, void *user);

enum : int {
    ICMP_ERROR_WRITTEN = 0,
    ICMP_ERROR_BAD_ARG = -1,   // NULL callback, source or packet, or a packet that is not IP of the version
    ICMP_ERROR_REFUSED = -2,   // the packet must never be answered with an error (see above)
};

inline constexpr size_t kIcmp4ErrorMax = 96;    // 28 + a 60-byte header + 8 bytes
inline constexpr size_t kIcmp6ErrorMax = 1280;  // the IPv6 minimum MTU
inline constexpr size_t kIcmp6QuoteMax = kIcmp6ErrorMax - 48;

// icmp4_error: builds an ICMPv4 error of `type` / `code` from `src` (4 bytes) to the source of
// `pkt` (len bytes), quoting its header and the first 8 bytes after it; `mtu` goes into the
// next-hop MTU field (meaningful for type 3 code 4). Calls `write` once and returns
// ICMP_ERROR_WRITTEN; ICMP_ERROR_BAD_ARG for a NULL argument or a packet that is not IPv4
// (shorter than 20 bytes or than its header length, header length below 20); ICMP_ERROR_REFUSED
// when the packet must not be answered or the source equals the destination.
[[nodiscard]] int icmp4_error(icmp_write_fn write, void *user, const uint8_t src[4], uint8_t type, uint8_t code,
                              uint16_t mtu, const uint8_t *pkt, size_t len);

// icmp6_error: the same for ICMPv6: from `src` (16 bytes), with the 32-bit `mtu_or_pointer`
// (MTU for Packet Too Big, pointer for Parameter Problem, else 0), quoting the packet up to 1232
// bytes. ICMP_ERROR_BAD_ARG for a NULL argument or a packet that is not IPv6 (shorter than 40
// bytes); ICMP_ERROR_REFUSED as above.
[[nodiscard]] int icmp6_error(icmp_write_fn write, void *user, const uint8_t src[16], uint8_t type, uint8_t code,
                              uint32_t mtu_or_pointer, const uint8_t *pkt, size_t len);
