// QUIC DATAGRAM service of a connection (RFC 9221).
//
// Design
// ------
// Every IP packet of the tunnel rides in one DATAGRAM frame, so this is the data road of the
// whole system. The application (the HTTP/3 datagram layer) sends through fnr_datagram_send,
// fnr_datagram_send_on_path and fnr_datagram_send_multiple; each datagram goes into a packet of
// its own (the DATAGRAM writer of the frame writers), gets the connection's next datagram id and
// carries the connection's current flow-hash and DSCP hints into its packet record. The
// application hears back through the connection's fnr_datagram_callbacks_t: write (retry after
// -610), acked, lost (1 asks for a resend) and MSS updates.
//
// MSS. The largest datagram that fits one packet:
//   min(P - (H + 3 + R), max(M - (H + 35 + R), 0), F - 3)
// with P the connection's current packet size, H the header of the packets the datagram rides in
// (short header with the current DCID once 1-RTT keys exist, a client's 0-RTT long header before),
// R the 12 tail bytes forward error correction would keep, M the peer's max_udp_payload_size and
// F its max_datagram_frame_size (0: the peer takes no datagrams). The application is told when
// the MSS grows, and once when it drops to 0 after 1-RTT keys exist. A smaller non-zero MSS is not
// announced; a datagram above it is refused with -681.
//
// Exactly-once verdicts. A datagram may ride in several packet records: PTO probes, reinjected
// copies on another path, the resend the application asked for after a loss. The connection keeps
// a ledger by datagram id: an id is open from the write until its verdict. The first
// acknowledgement of any packet carrying the id reports "acked" and closes it; a loss reports
// "lost" and closes it, unless the datagram is sent again (the application returned 1, or the
// setting dgram_loss_policy), which starts a new attempt of the same id: packets of the earlier
// attempt (sent before the loss verdict) no longer produce a loss verdict, while an
// acknowledgement of any of them still proves delivery and closes the id. So the application
// hears of each datagram once, and once more per resend it asked for. Datagrams whose packets
// are dropped without acknowledgement or loss (connection close) get no verdict. The ledger is a
// ring indexed by id (ids are sequential), bounded at FNR_DGRAM_LEDGER_MAX open ids; beyond that
// the oldest open id is forgotten (logged).
//
// Seams. Connection parts built elsewhere (the kick, the application-limited check, early-data
// readiness, connection errors, the kept 0-RTT copies) are reached through
// fnr_datagram_conn_hooks_t, installed once for the process; each hook has a stated fallback.
// The per-datagram report ledger hangs off the connection (fnr_conn_t::dgram_ledger); the
// connection's destroy releases it with fnr_datagram_conn_release.
//
// Single-threaded per connection: every call runs on the connection's engine thread; callbacks
// are called synchronously and may call back into these functions.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"

// Largest number of datagram ids waiting for a verdict that a connection remembers.
#define FNR_DGRAM_LEDGER_MAX 262144u
// Largest number of 0-RTT packets a client makes.
#define FNR_DGRAM_MAX_0RTT_PACKETS 30u
// QoS levels up to this one keep a copy for the probe re-send.
#define FNR_DGRAM_PROBE_MAX_QOS 4u

// A kept copy of a datagram sent in 0-RTT (in conn->zero_rtt_dgram_list, oldest first), resent
// in 1-RTT under its id when the server rejects early data.
struct fnr_datagram_0rtt_buff_t {
    fnr_list_head_t link;
    uint8_t *data;        // heap copy
    size_t data_len;
    uint64_t dgram_id;
    uint32_t qos;
};

// What the datagram code needs of connection parts built elsewhere. Every hook is optional.
struct fnr_datagram_conn_hooks_t {
    // Connection error (first one wins). NULL: recorded on the record (conn_err, "local error",
    // ERROR and CLOSING_NOTIFY flags, "|conn:%p|err:0x%xi|%s|").
    void (*raise_error)(fnr_conn_t *conn, uint64_t code);
    // fnr_conn_kick: send at once, or at the engine tick when sends are deferred. NULL: nothing
    // (the connection already sits in the engine's active queue).
    void (*kick)(fnr_conn_t *conn);
    // fnr_conn_check_paths_app_limited: the application queued data. NULL: nothing.
    void (*check_paths_app_limited)(fnr_conn_t *conn);
    // fnr_conn_is_ready_to_send_early_data. NULL: the TLS instance's own check (a resumed
    // client with 0-RTT send keys).
    bool (*ready_to_send_early_data)(fnr_conn_t *conn);
    // fnr_conn_buff_0rtt_datagram: keep a copy of a 0-RTT datagram; 0 or -603. NULL:
    // fnr_datagram_buff_0rtt.
    int (*buff_0rtt_datagram)(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t dgram_id, uint32_t qos);
};

// fnr_datagram_set_conn_hooks: installs the hooks for every connection of the process (copied);
// NULL restores the fallbacks.
void fnr_datagram_set_conn_hooks(const fnr_datagram_conn_hooks_t *hooks);

// ---- MSS and user data -----------------------------------------------------------------------

// fnr_datagram_get_mss: the largest datagram that can be sent now (0: none).
[[nodiscard]] size_t fnr_datagram_get_mss(const fnr_conn_t *conn);

// fnr_datagram_record_mss: recomputes the MSS from its inputs (call it whenever one changes: 1-RTT
// keys, the peer's transport parameters, the current DCID, the connection's packet size) and
// raises or delivers the MSS notice. A server before 1-RTT keys has MSS 0 and raises nothing.
void fnr_datagram_record_mss(fnr_conn_t *conn);

// fnr_datagram_set_user_data: stores the datagram user data handed to the datagram callbacks,
// then recomputes the MSS as fnr_datagram_record_mss (a notice held back for want of user data is
// delivered now, from inside this call).
void fnr_datagram_set_user_data(fnr_conn_t *conn, void *ud);
[[nodiscard]] void *fnr_datagram_get_user_data(const fnr_conn_t *conn);

// fnr_datagram_get_path_mss: the MSS on one path: 0 when the path is missing, closing or closed;
// the connection's MSS before 1-RTT keys; else min(connection MSS, path MTU - (short header + 3 +
// R)), 0 when the path MTU is smaller than that.
[[nodiscard]] size_t fnr_datagram_get_path_mss(fnr_conn_t *conn, uint64_t path_id);

// ---- sending ---------------------------------------------------------------------------------
// Every send returns 0 or:
//   -611 bad argument (no connection, no data or length 0);
//   -607 the connection is closing;
//   -680 the peer takes no DATAGRAM frames (after 1-RTT keys exist);
//   -681 larger than the MSS;
//   -610 cannot send now (queue full, peer's limit not known yet, no 1-RTT or 0-RTT keys, 30 0-RTT
//        packets made): datagram_write_notify tells when to try again;
//   the frame writer's code (no packet, no memory), which also raises connection error 0x01.
// A sent datagram's id goes to *dgram_id (when given); the connection then moves to the engine's
// active queue and is kicked.

// A datagram of QoS level FNR_DGRAM_QOS_EXPEDITE (fnr_conn.h) leaves ahead of those waiting.
// fnr_datagram_send: one datagram on whichever path the scheduler picks; 0-RTT for a client that
// can send early data before 1-RTT keys exist (a copy is kept for a resend after a reject).
[[nodiscard]] int fnr_datagram_send(fnr_conn_t *conn, const void *data, size_t data_len, uint64_t *dgram_id,
                                    uint32_t qos);

// fnr_datagram_send_iov: one datagram as fnr_datagram_send, its bytes gathered from count pieces
// (a framing header and the payload behind it, say). A 1-RTT datagram is copied once, straight
// into its packet; in the other cases (0-RTT, a probe copy kept) the pieces are joined first.
[[nodiscard]] int fnr_datagram_send_iov(fnr_conn_t *conn, const struct iovec *parts, size_t count, uint64_t *dgram_id,
                                        uint32_t qos);

// fnr_datagram_send_on_path: one datagram bound to path_id (1-RTT only). Also -653 when the path
// does not exist and -654 when it is closing or closed (checked before the peer's support);
// the size limit is the path's MSS.
[[nodiscard]] int fnr_datagram_send_on_path(fnr_conn_t *conn, const void *data, size_t data_len, uint64_t *dgram_id,
                                            uint32_t qos, uint64_t path_id);

// fnr_datagram_send_multiple: count datagrams in array order; stops at the first that cannot go.
// *sent_count and *sent_bytes (both required) tell how many and how many bytes went; dgram_ids
// (optional) receives each sent datagram's id. The result is that of the datagram that stopped
// the batch (0 when all went). The connection is kicked whenever at least one datagram went,
// also when a later one was refused (-681, -611, -610); a writer failure does not kick.
[[nodiscard]] int fnr_datagram_send_multiple(fnr_conn_t *conn, const struct iovec *iov, uint64_t *dgram_ids,
                                             size_t count, size_t *sent_count, size_t *sent_bytes, uint32_t qos);
// fnr_datagram_send_multiple_internal: the same; with use_supplied_ids each datagram is sent under
// dgram_ids[i] (then required, -611 otherwise) instead of the connection's next id (the 0-RTT
// resend after a reject).
[[nodiscard]] int fnr_datagram_send_multiple_internal(fnr_conn_t *conn, const struct iovec *iov, uint64_t *dgram_ids,
                                                      size_t count, size_t *sent_count, size_t *sent_bytes,
                                                      uint32_t qos, bool use_supplied_ids);

// ---- notices ---------------------------------------------------------------------------------

// fnr_datagram_notify_write: datagram_write_notify, when the peer takes datagrams, the
// application connection exists and the slot is set.
void fnr_datagram_notify_write(fnr_conn_t *conn);

// fnr_datagram_notify_ack: a packet carrying a DATAGRAM frame (or a copy of one) was
// acknowledged. The first acknowledgement of the datagram id reports datagram_acked_notify
// (while the application connection exists); any later one logs "|datagram already notified|".
// ACK processing calls it for every newly acknowledged packet with a DATAGRAM frame.
void fnr_datagram_notify_ack(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_datagram_notify_loss: a packet carrying a DATAGRAM frame was declared lost or was taken
// back from a closing path. When the id still waits for its verdict and the packet belongs to
// the current attempt, calls datagram_lost_notify and returns its result (1: send it again);
// otherwise, and when the slot or the application connection is missing, 0. When the datagram is
// sent again (result 1, or the setting dgram_loss_policy) the id stays open for the resend's own
// verdict; else it is closed.
[[nodiscard]] int fnr_datagram_notify_loss(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_datagram_on_sent: a packet went out at now. For the first send of a packet carrying a
// datagram (not a copy), records how long the datagram waited since its write (or the resend
// the application asked for) in dgram_sojourn_last / dgram_sojourn_max, the datagrams written
// so far in dgram_sojourn_mark, and since when every datagram sent was held by the paths longer
// than the setting dgram_sojourn_limit (its held wait, the advance of dgram_held_clock since
// its write; dgram_sojourn_above_since; cleared by a shorter held wait and by a
// send that leaves no written datagram waiting): the signal of that setting, which holds once
// the long waits lasted dgram_sojourn_interval and while any datagram of the mark still waits.
void fnr_datagram_on_sent(fnr_conn_t *conn, const fnr_packet_out_t *po, uint64_t now);

// The queue's held clock (dgram_held_clock): the waits the sojourn bound judges are those the
// paths imposed. fnr_datagram_send_pass_begin: a send pass of the connection begins at now (the
// hold before it ends, counted up to the pacer's due time or the first packet received since,
// whichever came first; a hold with neither stays open while datagrams wait, until an ACK taken
// in or the send of the last of them ends it). fnr_datagram_send_pass_end: the pass ended at now;
// when datagrams written to wait their turn are still unsent, the paths hold them from now.
// fnr_datagram_queue_waits: datagrams written to wait their turn are still unsent (the pass's
// end needs a time only then). fnr_datagram_on_ack_received: an ACK frame received at
// recv_time reported ack_delay (us).
bool fnr_datagram_queue_waits(const fnr_conn_t *conn);
void fnr_datagram_send_pass_begin(fnr_conn_t *conn, uint64_t now);
void fnr_datagram_send_pass_end(fnr_conn_t *conn, uint64_t now);
void fnr_datagram_on_ack_received(fnr_conn_t *conn, uint64_t recv_time, uint64_t ack_delay);

// Adapters with the send-control hook signatures (ctx = the connection): dgram_acked and
// dgram_lost of fnr_send_ctl_hooks_t, dgram_lost of fnr_path_conn_hooks_t.
void fnr_datagram_send_ctl_acked(void *conn, fnr_packet_out_t *po);
[[nodiscard]] int fnr_datagram_send_ctl_lost(void *conn, fnr_packet_out_t *po);
[[nodiscard]] int fnr_datagram_path_lost(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_datagram_open_count: datagram ids of the connection still waiting for a verdict.
[[nodiscard]] size_t fnr_datagram_open_count(const fnr_conn_t *conn);

// fnr_datagram_conn_release: forgets the connection's ledger (the connection's destroy calls
// it; a NULL or unknown connection does nothing).
void fnr_datagram_conn_release(const fnr_conn_t *conn);

// ---- kept 0-RTT datagrams --------------------------------------------------------------------

// fnr_datagram_buff_0rtt: appends a copy of a 0-RTT datagram to conn->zero_rtt_dgram_list
// (initialised here when it was never initialised). 0, or -603 when memory is short.
[[nodiscard]] int fnr_datagram_buff_0rtt(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t dgram_id,
                                         uint32_t qos);
// fnr_datagram_free_0rtt_list: frees every kept copy.
void fnr_datagram_free_0rtt_list(fnr_conn_t *conn);
