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
// flow_hash_reply: the flow_hash of the packets going the other way in the packet's flow (its
// addresses and ports swapped), with the same reserved values for the same packets; an IPv4
// fragment has none (kFlowHashUnpinned).
[[nodiscard]] uint32_t flow_hash_reply(const uint8_t *pkt, long len, int pin_udp);

// tunnel_pin_reply_flow: called with an inner packet received from the peer, inside the
// connection's datagram notice: the packet's reply direction is pinned to the path the datagram
// came by, when the connection's scheduler pins flows and has no pin for it yet. The two ends
// place a flow's two directions each on its own, and a TCP handshake whose directions crossed
// two paths of different delay measures an RTT that neither path has (the inner congestion
// control keeps it as the flow's smallest RTT and sizes its window by it). Nothing for packets
// that are not pinned (see flow_hash).
void tunnel_pin_reply_flow(struct fnr_h3_conn_t *h3c, const uint8_t *pkt, size_t len, int pin_udp);

// tunnel_dgram_send: an HTTP datagram of the tunnel handed to the connection: the result of
// fnr_h3_ext_datagram_send, the datagram's ID into *id when given. QoS 2, or the expedited level
// (FNR_DGRAM_QOS_EXPEDITE: it leaves ahead of the datagrams waiting) with `expedite`. On
// FNR_EAGAIN *sojourn is set to whether the write was refused at the datagram queue's sojourn
// bound (the packet is dropped like at a full router queue, the next may go in) rather than for
// a full queue; it is false for any other result.
[[nodiscard]] int tunnel_dgram_send(struct fnr_h3_conn_t *h3c, const uint8_t *frame, size_t len, uint64_t *id,
                                    bool *sojourn, bool expedite = false);
// tunnel_dgram_send_iov: the same for an HTTP datagram gathered from count pieces (its IDs, then
// the payload where it lies), copied once, into the packet.
[[nodiscard]] int tunnel_dgram_send_iov(struct fnr_h3_conn_t *h3c, const struct iovec *parts, size_t count,
                                        uint64_t *id, bool *sojourn, bool expedite = false);

// pkt_expedite: whether an inner packet is one that should not wait behind bulk datagrams: ICMP
// and ICMPv6, and TCP segments without payload that are neither FIN nor RST (acknowledgements,
// window updates, SYNs), of at most kExpediteMaxLen bytes. They are few and small beside the
// bulk, which they overtake; a FIN or RST must not overtake the data before it, and a TCP
// segment with data none of its own flow. IPv6 extension headers are not followed (such a
// packet is not expedited).
inline constexpr size_t kExpediteMaxLen = 256;
[[nodiscard]] bool pkt_expedite(const uint8_t *pkt, size_t len);

// ip_dscp: the DSCP (0..63) of an IPv4 (at least 20 bytes) or IPv6 (at least 40 bytes) packet;
// 0 for anything else.
[[nodiscard]] uint8_t ip_dscp(const uint8_t *pkt, long len);
