// The connection's send path: scheduling queued packets onto paths, numbering and sealing them,
// writing them through the application's socket callbacks and handing them to the path's send
// control.
//
// Design
// ------
// The frame writers leave packets on the send queue's lists (send, high_pri, lost, pto_probe).
// One send step first gives every queued packet a path (fnr_conn_schedule_all_packets: the
// scheduler's get_path, or the packet's own bound path), which moves it onto that path's schedule
// list of the same kind (0 send, 1 high_pri, 2 lost, 3 pto_probe). Then the drivers walk each
// path's schedule lists in path creation order and write what the gates allow:
//
// - plain mode: one datagram per socket callback, sealed into the connection's encode buffer
//   (conn->pkt_crypto.enc_pkt);
// - batch mode: bursts of at most 44 datagrams of at most 1500 bytes, sealed into stack slots and
//   written with one write_mmsg(_ex) call.
//
// A packet is numbered when it is sealed, so a packet that could not be written keeps its place
// on its path list and is sealed again with a new number in a later step. Socket results: -2
// (would block) gives -610 and leaves the packets where they are; -1 (socket error) closes the
// path when another path can carry the connection, else moves the connection to CLOSED, and gives
// -615; a short single write gives -615. After any failure other than -610 the packets still on
// the path list go back to the connection's lists.
//
// Anti-amplification: before the peer's address is validated a server sends on a path no more
// than anti_amplification_limit (3) times the bytes it received there, counting the packet about
// to leave (and, in a burst, the burst bytes before it).
//
// No allocation happens per packet (PTO-probe and reinjection copies are the send queue's).
// Single-threaded; the engine's running flag keeps the step from being entered again from one of
// the callbacks it calls.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_out.h"

struct fnr_path_t;
struct ssl_st;

// Datagrams of one burst, and the size of each burst slot. 44 datagrams of the largest payload a
// 1500-byte link carries (1472 bytes) are 64,768 bytes: a full burst still fits one segmented UDP
// send (at most 64 KiB), so a bulk sender makes one send call per burst and as few as it can.
#define FNR_SEND_BURST_MAX 44
#define FNR_SEND_BURST_SLOT_LEN 1500

// ---- scheduling -------------------------------------------------------------------------------

// fnr_conn_schedule_all_packets: gives a path to every queued packet: scheduler connection event
// 0 (multipath), the PTO probe list (no window check, index 3), the lost list (check, 2), the
// high-priority list (no check, 1), the deadline reinjection pass (mode bit 0x2), the send list
// (check, 0), then, with multipath, the scheduler's path event for every active path with window
// room and connection event 1, and the idle reinjection pass (mode bit 0x1).
void fnr_conn_schedule_all_packets(fnr_conn_t *conn);

// fnr_conn_schedule_packets: walks `list` from its head: a packet bound to a usable path joins that
// path's schedule list `schedule_index`, one bound to a frozen path stays, one bound to a gone path
// is dropped to the free list; any other packet goes where the scheduler's get_path(check_cwnd)
// sends it. The walk stops at the first packet the scheduler finds no path for; when the scheduler
// reported a window refusal, the scheduler-refusal count rises and the packet's first
// scheduler-refusal time is stamped.
void fnr_conn_schedule_packets(fnr_conn_t *conn, fnr_list_head_t *list, int32_t check_cwnd, uint32_t schedule_index);

// ---- plain mode -------------------------------------------------------------------------------

// fnr_path_send_packets: writes the packets of path's schedule list `schedule_index` one by one
// until the list ends, the anti-amplification limit or (with `congest`) the window or the pacer
// refuses, or a write fails. Released packets (acknowledged or dropped family) are skipped to the
// free list. A sent packet goes to the unacknowledged list of its space when ack-eliciting, else
// to the free list. After a failure other than -610 the packets left on the path list are handed
// back to `return_list` (tail, in order) or, when it is NULL, to the connection's list of their
// kind. Returns 0 or the last negative result (-610, -615, -621, -642).
int fnr_path_send_packets(fnr_conn_t *conn, fnr_path_t *path, fnr_list_head_t *return_list, int congest,
                          uint32_t schedule_index);

// The three plain drivers run fnr_path_send_packets over every path in creation order:
// probe list (PTO probe list as return list, no check, index 3); lost list (lost list, check, 2);
// normal lists: high-priority (high_pri list, no check, 1) for all paths, then send (send list,
// check, 0) for all paths. A CLOSED connection sends nothing.
void fnr_conn_send_probe_list(fnr_conn_t *conn);
void fnr_conn_send_lost_list(fnr_conn_t *conn);
void fnr_conn_send_normal_lists(fnr_conn_t *conn);

// ---- batch mode -------------------------------------------------------------------------------

// fnr_path_send_burst_packets: builds one burst of at most 32 packets from the head of path's
// schedule list `schedule_index` (gates as in plain mode, with the burst bytes added), seals them
// into 1500-byte stack slots and writes them with one fnr_send_burst call; the first that-many
// written packets are recorded (fnr_on_packets_send_burst). Returns the datagrams written (32 for
// a full burst, 0 for an empty one), or -610, -615, -621 (sealing failed, nothing written), -642.
int fnr_path_send_burst_packets(fnr_conn_t *conn, fnr_path_t *path, int congest, uint32_t schedule_index);

// fnr_on_packets_send_burst: records the first `count` packets of path's schedule list
// `schedule_index` as sent at `now`: last-three ring, pacer, send control, then the
// unacknowledged list of their space or the free list.
void fnr_on_packets_send_burst(fnr_conn_t *conn, fnr_path_t *path, int count, uint64_t now, uint32_t schedule_index);

// The batch drivers: for every path whose list is not empty, bursts while a burst comes back full
// (32); after a failure other than -610 the rest of the path list goes back to the served list.
// Probe list (index 3, no check); lost list (2, check); normal lists: high-priority of every path
// (1, no check), then send of every path (0, check).
void fnr_conn_send_probe_list_batch(fnr_conn_t *conn);
void fnr_conn_send_lost_list_batch(fnr_conn_t *conn);
void fnr_conn_send_normal_lists_batch(fnr_conn_t *conn);

// ---- one packet -------------------------------------------------------------------------------

// fnr_process_packet_with_pn: seals one packet (fnr_enc_packet_with_pn), stamps its send time,
// writes it (fnr_send) and, when the whole datagram was written, records it in the last-three
// ring and the path's send control. Retry and Version Negotiation packets go to
// fnr_process_packet_without_pn. Returns the bytes written, -621 (sealing failed) or fnr_send's
// negative result.
[[nodiscard]] ssize_t fnr_process_packet_with_pn(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet);

// fnr_process_packet_without_pn: writes a Retry or Version Negotiation packet as it is (po_sz
// bytes). Returns fnr_send's result.
[[nodiscard]] ssize_t fnr_process_packet_without_pn(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet);

// fnr_enc_packet_with_pn: seals one packet into the connection's encode buffer
// (conn->pkt_crypto.enc_pkt, length in enc_pkt_len): path DCID into a short header, padding
// (client Initial, ack-eliciting Initial, PATH_CHALLENGE / PATH_RESPONSE / PMTUD probe), 0-RTT to
// 1-RTT when 1-RTT may be sent, a new 4-byte packet number from the path, Length, key phase and
// reinjection mark, then packet protection. Returns 0, or -621 (the connection is then CLOSED).
[[nodiscard]] int fnr_enc_packet_with_pn(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet);

// fnr_conn_enc_packet: the same into `out` (capacity out_capacity, sealed length in *out_len) with
// the send time `now` stamped. Returns 0, or -621 (the connection is then CLOSED).
[[nodiscard]] int fnr_conn_enc_packet(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet, uint8_t *out,
                                      size_t out_capacity, size_t *out_len, uint64_t now);

// fnr_convert_pkt_0rtt_2_1rtt: rewrites a queued 0-RTT packet in place as a 1-RTT packet (short
// header with the current DCID, 4-byte number, current key phase; frames moved down; used size
// and ACK offset corrected). Returns 0; -611 when the packet is not 0-RTT or cannot be converted
// (new header longer than the old one, or an ACK offset inside the removed bytes: "|fatal|...|"
// logged and INTERNAL_ERROR raised).
[[nodiscard]] int fnr_convert_pkt_0rtt_2_1rtt(fnr_conn_t *conn, fnr_packet_out_t *packet);

// ---- socket writes ----------------------------------------------------------------------------

// fnr_send: one datagram through the packet filter (when set), conn_send_packet_before_accept (a
// server connection not yet accepted) or write_socket_ex / write_socket. Returns len when the
// whole datagram was written; -610 would block (-2); -615 socket error (-1: the path is closed
// when another path can carry the connection, else the connection is CLOSED), a short write or a
// missing or failing before-accept callback; -642 the filter refused.
[[nodiscard]] ssize_t fnr_send(fnr_conn_t *conn, fnr_path_t *path, const uint8_t *buf, size_t len);

// fnr_send_burst: `count` datagrams through the filter (each in order) or write_mmsg_ex /
// write_mmsg. Returns the datagrams written (may be fewer than count); -610 would block before any
// was written; -615 socket error (handled as in fnr_send) or any other failure; -642 the filter
// refused.
[[nodiscard]] int fnr_send_burst(fnr_conn_t *conn, fnr_path_t *path, struct iovec *iovecs, int count);

// ---- public calls -----------------------------------------------------------------------------


// Flags HSK_DONE and HSK_CONFIRMED as 0 or 1 (0 for NULL).
int fnr_conn_is_handshake_completed(const fnr_conn_t *conn);
int fnr_conn_is_handshake_confirmed(const fnr_conn_t *conn);
// fnr_conn_get_error_code: the connection's error code, cut to 32 bits.
uint32_t fnr_conn_get_error_code(const fnr_conn_t *conn);
// fnr_conn_get_close_type: 0 no CONNECTION_CLOSE received, 1 a transport one (0x1c), 2 an
// application one (0x1d).
uint32_t fnr_conn_get_close_type(const fnr_conn_t *conn);
// fnr_conn_get_ssl: the TLS library's session object of the connection, NULL without one.
struct ssl_st *fnr_conn_get_ssl(const fnr_conn_t *conn);
// fnr_conn_get_mp_info: "%d/%d/%d/%d/%d": multipath enabled, local and peer enable_multipath,
// local and peer multipath versions, into buf when size is at least 30 (else nothing written).
void fnr_conn_get_mp_info(const fnr_conn_t *conn, char *buf, size_t size);

// ---- frame classes ----------------------------------------------------------------------------

// fnr_send_is_ack_eliciting: any frame bit other than PADDING, ACK, CONNECTION_CLOSE and ACK_MP
// (a sent packet without one goes straight back to the free list).
bool fnr_send_is_ack_eliciting(uint64_t frame_types);

// fnr_conn_quiet_ack_interval: how long a path's application space must have sent no ACK before
// an ACK not yet due rides with the next packet of application data leaving on it: the larger
// of the path's smoothed RTT and the connection's max_ack_delay, in microseconds.
uint64_t fnr_conn_quiet_ack_interval(const fnr_conn_t *conn, const struct fnr_send_ctl_t *ctl);
