// Per-datagram scheduling hints of an inner IP packet, set on the connection right before the
// datagram is handed to HTTP/3: the flow hash (the wlb schedulers keep one flow on one path) and
// the DSCP value (the dscp scheduler matches it against the paths' DSCP masks).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kFlowHashNone = 0;             // not an IP packet: no flow
inline constexpr uint32_t kFlowHashUnpinned = 0xffffffff;   // IP, but must not be pinned to a path

// flow_hash: 32-bit FNV-1a over the packet's addresses, protocol and ports (packet order, not
// sorted, so the two directions of a flow differ). TCP is always hashed, UDP only with pin_udp
// (the wlb_udp_pin scheduler); anything else is kFlowHashUnpinned. An IPv4 fragment hashes its
// identification instead of ports, so all fragments of a datagram go together. Extension
// headers of IPv6 are not followed. Returns kFlowHashNone for a NULL packet, a length of 0 or
// less, a version other than 4 and 6 or a packet shorter than its fixed header; a real hash
// never takes either reserved value (0xffffffff becomes 0xfffffffe, 0 becomes 1).
[[nodiscard]] uint32_t flow_hash(const uint8_t *pkt, long len, int pin_udp);

// tunnel_dgram_send: an HTTP datagram of the tunnel (QoS 2) handed to the connection: the
// result of fnr_h3_ext_datagram_send, the datagram's ID into *id when given. On FNR_EAGAIN
// *sojourn is set to whether the write was refused at the datagram queue's sojourn bound (the
// packet is dropped like at a full router queue, the next may go in) rather than for a full
// queue; it is false for any other result.
[[nodiscard]] int tunnel_dgram_send(struct fnr_h3_conn_t *h3c, const uint8_t *frame, size_t len, uint64_t *id,
                                    bool *sojourn);
// tunnel_dgram_send_iov: the same for an HTTP datagram gathered from count pieces (its IDs, then
// the payload where it lies), copied once, into the packet.
[[nodiscard]] int tunnel_dgram_send_iov(struct fnr_h3_conn_t *h3c, const struct iovec *parts, size_t count,
                                        uint64_t *id, bool *sojourn);

// ip_dscp: the DSCP (0..63) of an IPv4 (at least 20 bytes) or IPv6 (at least 40 bytes) packet;
// 0 for anything else.
[[nodiscard]] uint8_t ip_dscp(const uint8_t *pkt, long len);
