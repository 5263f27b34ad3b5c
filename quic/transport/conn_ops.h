// Small connection-level operations used while sending and acknowledging packets: parking 1-RTT
// packets written before 1-RTT keys exist, an untracked PATH_CHALLENGE written at once, the
// optional packet filter that replaces the socket write, per-stream counts of packets in flight
// and send statistics, the application-limited check of the paths, and the description texts
// that name a connection or a path in log lines. A few accessors the stack itself does not call
// are kept for the application.
//
// Description texts: "l-<local addr>-<local port>-<scid hex> p-<peer addr>-<peer port>-<dcid
// hex>", cut to the cache (two IPv6 addresses and two 20-byte IDs do not fit in 141 characters;
// the text is truncated, never written past its buffer). Built once and cached in the
// connection (or path); "addr or cid not avail" while an address or an ID is missing (not
// cached).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_conn_t;
struct fnr_path_t;
struct fnr_packet_out_t;
struct fnr_send_ctl_t;
struct fnr_list_head_t;
struct fnr_ping_record_t;

// Longest description text (without the NUL).
#define FNR_CONN_DESC_MAX 141

// ---- buffered 1-RTT packets ------------------------------------------------------------------

// fnr_conn_buff_1rtt_packet: takes po out of whatever list holds it and links it at the head of
// the send queue's buffered 1-RTT list; without FNR_CONN_FLAG_DCID_OK it is marked
// FNR_POF_DCID_NOT_DONE (its header DCID is rewritten when it is released).
void fnr_conn_buff_1rtt_packet(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_conn_write_buffed_1rtt_packets: once FNR_CONN_FLAG_CAN_SEND_1RTT is set, moves every
// buffered 1-RTT packet to the tail of the send list in order (counted as used), writing the
// current DCID into the short header of each marked packet. Logs "|total:%ui|". Returns 0; -611
// for a NULL connection or one without a send queue; nothing moves before CAN_SEND_1RTT.
[[nodiscard]] int fnr_conn_write_buffed_1rtt_packets(fnr_conn_t *conn);

// fnr_conn_requeue_1rtt_packets: moves every short-header packet of the send list to the
// buffered 1-RTT list (marked FNR_POF_DCID_NOT_DONE without DCID_OK).
void fnr_conn_requeue_1rtt_packets(fnr_conn_t *conn);

// ---- PATH_CHALLENGE --------------------------------------------------------------------------

// fnr_conn_send_path_challenge: writes one short-header packet with a PATH_CHALLENGE carrying
// new challenge data of the path, seals it and writes it at once through write_socket_ex to
// the path's peer address. The packet is not tracked for loss: its record goes back to the free
// list in every case. Returns 0; -1 without write_socket_ex; the challenge-data error; -624 no
// packet record; the frame writer's error; -621 sealing failed; -615 the write was short or
// failed; -611 NULL arguments. max_datagram (0: none) caps the datagram, padding included, for an
// address not validated yet (three times what came from it, RFC 9000 8.2.1, 9.3); a cap the
// unpadded packet does not fit sends nothing and gives -613. *sent_len (when set) gets the
// datagram's size.
[[nodiscard]] int fnr_conn_send_path_challenge(fnr_conn_t *conn, fnr_path_t *path, size_t max_datagram = 0,
                                               size_t *sent_len = nullptr);

// fnr_conn_send_path_response: the same for a PATH_RESPONSE with `data`, answering a challenge
// that came from the path's rebinding address there (RFC 9000 8.2.2); same results and cap.
[[nodiscard]] int fnr_conn_send_path_response(fnr_conn_t *conn, fnr_path_t *path, const uint8_t data[8],
                                              size_t max_datagram = 0, size_t *sent_len = nullptr);

// ---- packet filter ---------------------------------------------------------------------------

// fnr_conn_set_pkt_filter_callback: every datagram of the connection goes to cb instead of the
// socket callbacks (same arguments as write_socket, with user_data). NULL conn does nothing.
void fnr_conn_set_pkt_filter_callback(fnr_conn_t *conn, fnr_write_socket_pt cb, void *user_data);

// fnr_conn_unset_pkt_filter_callback: removes the filter ("|conn unset pkt filter callback,
// willuse write_socket again" at info level). NULL does nothing.
void fnr_conn_unset_pkt_filter_callback(fnr_conn_t *conn);

// ---- streams in flight -----------------------------------------------------------------------

// fnr_conn_increase_unacked_stream_ref: a sent packet with STREAM frames that is not counted
// yet (FNR_POF_STREAM_REF) and is not a copy: every stream its records name gets one more
// unacknowledged packet (READY -> SEND; a FIN record moves SEND -> DATA_SENT); the packet is
// marked counted. Streams already gone are skipped.
void fnr_conn_increase_unacked_stream_ref(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_conn_decrease_unacked_stream_ref: an acknowledged or dropped counted packet that is
// neither shared by copies nor a copy of a shared packet: every named stream's count drops
// (never below 0: "|stream_unacked_pkt too small|"), a FIN record stamps the first
// FIN-acknowledged time once, and a stream in DATA_SENT whose count reaches 0 moves to
// DATA_RECVD ("|stream enter DATA RECVD|stream_id:%d") and is checked for closing. The counted
// mark is cleared, so a second call changes nothing.
void fnr_conn_decrease_unacked_stream_ref(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_conn_update_stream_stats_on_sent: send statistics of the streams of a sent packet with
// STREAM or RESET_STREAM frames (each stream once per packet): first send time, FIN and reset
// send times, blocked-wait sums, retransmitted-packet and sent-packet counts, largest PTO count.
void fnr_conn_update_stream_stats_on_sent(fnr_conn_t *conn, fnr_send_ctl_t *send_ctl, fnr_packet_out_t *po,
                                          uint64_t now);

// ---- paths -----------------------------------------------------------------------------------

// fnr_conn_check_paths_app_limited: tells the pacer of every active path whose delivery-rate
// sampler reports application-limited.
void fnr_conn_check_paths_app_limited(fnr_conn_t *conn);

// fnr_conn_stream_send_room: the bytes of stream data that may be built into packets now: the
// room left in the congestion windows of the paths that are not closing (window minus bytes in
// flight, summed) plus FNR_CONN_SEND_AHEAD_PACKETS packets, at most FNR_CONN_SEND_CHUNK_PACKETS
// packets, less the packets already built and not yet sent (one packet size each). 0 when
// those fill it.
// The chunk keeps what is built and not yet sealed small enough to stay in the cache: a window
// opened by several megabytes at once (one MAX_STREAM_DATA) is built, sealed and sent chunk by
// chunk in the same engine step (fnr_engine_send_conn), not built whole and then sealed from
// memory the building pushed out of the cache.
#define FNR_CONN_SEND_AHEAD_PACKETS 16
#define FNR_CONN_SEND_CHUNK_PACKETS 128
uint64_t fnr_conn_stream_send_room(fnr_conn_t *conn);

// fnr_conn_get_unscheduled_bytes: unsent packets in the send queue x (packet size + 16) minus
// the bytes scheduled on all paths; 0 (and an error line) when the scheduled bytes are larger.
uint64_t fnr_conn_get_unscheduled_bytes(fnr_conn_t *conn);

// fnr_conn_available_paths: the number of active paths of the connection with this SCID; 0 when
// none is found.
int fnr_conn_available_paths(fnr_engine_t *engine, const fnr_cid_t *scid);

// ---- description texts -----------------------------------------------------------------------

// fnr_local_addr_str / fnr_peer_addr_str: the address text (IPv4 dotted quad or IPv6 text) in
// the engine's local or peer scratch buffer (valid until the next call); "" for a NULL address,
// length 0, an unknown family or a failed conversion.
const char *fnr_local_addr_str(fnr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen);
const char *fnr_peer_addr_str(fnr_engine_t *engine, const struct sockaddr *addr, socklen_t addrlen);

// fnr_conn_addr_str: the connection's description (cached in conn->addr_str).
const char *fnr_conn_addr_str(fnr_conn_t *conn);

// fnr_path_addr_str: the path's description (cached in path->addr_str), from the path's
// addresses and its current CIDs. Also the path module's describe_addr hook
// (fnr_conn_describe_path_addr).
const char *fnr_path_addr_str(fnr_path_t *path);
void fnr_conn_describe_path_addr(fnr_conn_t *conn, fnr_path_t *path);

// fnr_conn_format_addr_str: the description text of the given addresses and IDs into out
// (out_len bytes, always NUL-terminated, cut when too long). Returns the length written; 0 and
// "addr or cid not avail" when an address length or an ID is empty (the caller then does not
// cache it).
size_t fnr_conn_format_addr_str(fnr_engine_t *engine, char *out, size_t out_len, const uint8_t *local_addr,
                                uint32_t local_addrlen, const fnr_cid_t *scid, const uint8_t *peer_addr,
                                uint32_t peer_addrlen, const fnr_cid_t *dcid);

// ---- accessors -------------------------------------------------------------------------------

// The local or peer max_datagram_frame_size transport parameter (0 without settings).
uint16_t fnr_conn_get_local_max_datagram_frame_size(fnr_conn_t *conn);
uint16_t fnr_conn_get_peer_max_datagram_frame_size(fnr_conn_t *conn);
// fnr_conn_set_local_max_datagram_frame_size: a value that differs goes into the settings copy
// and the local transport parameter and sets FNR_CONN_FLAG_LOCAL_TP_UPDATED. NULL does nothing.
void fnr_conn_set_local_max_datagram_frame_size(fnr_conn_t *conn, const uint16_t *value);
// fnr_conn_set_peer_max_datagram_frame_size: stores the peer's value. NULL does nothing.
void fnr_conn_set_peer_max_datagram_frame_size(fnr_conn_t *conn, const uint16_t *value);

// fnr_conn_add_ping_record: a zeroed ping record (calloc) at the head of the connection's ping
// list; NULL when out of memory.
fnr_ping_record_t *fnr_conn_add_ping_record(fnr_conn_t *conn);
// fnr_conn_free_ping_records: unlinks and frees every ping record of the connection (packets
// still pointing at one must have been released first: connection teardown only).
void fnr_conn_free_ping_records(fnr_conn_t *conn);

// fnr_list_free_nodes: unlinks and free()s every node of the list (nodes allocated with malloc,
// the link first in each). fnr_list_node_free: the same for one node.
void fnr_list_free_nodes(fnr_list_head_t *head);
void fnr_list_node_free(fnr_list_head_t *node);

// fnr_is_code_14: whether value is 14.
bool fnr_is_code_14(uint64_t value);
