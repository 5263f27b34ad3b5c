// Frame writers: one function per frame the connection decides to send. Each finds a sent-packet
// record of the right packet type (and so encryption level), writes the frame into it with the
// codec's generator, sets the frame's bit in po_frame_types, grows po_sz, records what the
// frame needs afterwards (path binding, the ACK's largest number, a CID's sequence, stream
// offsets) and leaves the packet on the send-queue list where the send path takes it:
//
// - Control frames get a packet of their own, new at the head of the send list, and move to
//   high_pri. NEW_TOKEN shares the newest send-list packet with room.
// - STREAM data shares the newest packet of its list when it carries the same stream.
// - ACK frames that are due (once per connection step) ride in the oldest packet scheduled on
//   their path when that one qualifies, else in a new high_pri packet. An ACK not yet due rides
//   in the next 1-RTT packet with application data leaving on its path when that one has room.
//
// Failure rule, common to all: no packet -> "|fnr_write_new_packet error|" and -624. A generator
// failure is logged, the packet goes back to the free list when it carries no frame yet (a shared
// packet keeps its earlier frames; a writer never leaves an empty record in a list), and the
// generator's code is returned (-624 where a writer says so).
//
// Parts of the connection that live elsewhere reach the writers through narrow records:
// - fnr_ack_writer_path_t: what the ACK writer and the ACK decision need of one path (its
//   receive records, receive-timestamp ring, status flags, ACK timers and counters). A path fills
//   one pointing into its own packet-number control and send control.
// - fnr_frame_writer_stream_t: the stream fields the stream writers read and update.
// - fnr_frame_writer_path_t: a path's id, status sequence number, application status and
//   challenge data for the multipath and path-validation writers.
// Everything else comes from fnr_conn_t itself.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/recv_record.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"

// Packet type argument meaning "chosen by the connection state": Initial before the handshake
// flight, Handshake during it, short header from ESTABED on.
#define FNR_PTYPE_BY_STATE 6u

// Path status_flags bit of "an ACK is due in space pns".
constexpr uint32_t fnr_path_ack_due_flag(uint32_t pns) { return 1u << (3 + pns); }
// Bit of the connection's ack_flag word for (path index, space); 0 for a path index of 8 or more,
// which keeps no mark.
constexpr uint64_t fnr_conn_ack_flag_bit(uint32_t path_index, uint32_t pns)
{
    return path_index < FNR_CONN_MAX_PATHS_ACK && pns < FNR_PNS_N ? 1ULL << (path_index * FNR_PNS_N + pns) : 0;
}

// What the ACK writer and the ACK decision take from one path. Pointers lead into the path's
// packet-number control (records, receive times), its send control (counters, timers) and the
// path itself (status flags); none may be NULL except recv_ts, adaptive_ack and path_send_list.
struct fnr_ack_writer_path_t {
    uint64_t path_id;
    uint32_t path_index;                        // its pending-ACK marks in conn->ack_flag, below 8
    uint8_t can_send;                           // state validating, active or closing
    fnr_recv_record_t *recv_record[FNR_PNS_N];  // received packet numbers per space
    uint64_t *largest_recv_time;                // [FNR_PNS_N] receive time of each space's largest
    fnr_recv_timestamps_t *recv_ts;             // application-space timestamp ring, or NULL
    uint32_t *status_flags;                     // bits 3..5: ACK due per space
    fnr_timer_manager_t *timers;                // the send control's manager (ACK_INIT..ACK_01RTT)
    uint32_t *ack_eliciting_pkt;                // [FNR_PNS_N] ack-eliciting packets since the last ACK
    uint64_t *ack_frames_sent;                  // ACK frames written on this path (since a fall-back)
    fnr_adaptive_ack_t *adaptive_ack;           // adaptive ACK fall-back state, or NULL (none)
    fnr_list_head_t *path_send_list;            // its "path_send" schedule list, or NULL
};

// The stream fields the stream writers use; the stream record holds (or mirrors) them.
struct fnr_frame_writer_stream_t {
    uint64_t stream_id;
    uint32_t stream_type;         // 0 client bidi .. 3 server uni
    uint8_t high_pri;             // its packets go on high_pri
    uint8_t fin_written;          // FIN was written
    uint8_t zero_rtt;             // wrote 0-RTT data (the stream's 0-RTT mark)
    uint32_t send_state;          // 0 READY .. 4 RESET_SENT, 5 RESET_RECVD
    uint32_t recv_state;          // 0 RECV, 1 SIZE_KNOWN, 2 DATA_RECVD ..
    uint64_t send_offset;         // next byte to send
    uint64_t err_code;            // application error code of RESET_STREAM
    uint64_t first_write_time;    // 0 until set
    uint64_t fin_write_time;
    uint64_t first_reset_time;
    // receive window of a client bidirectional stream, tuned on its first write
    uint64_t recv_rate;           // bytes per second, 0 without a rate
    uint64_t recv_window;
    uint64_t recv_max_data;       // receive limit advertised
    uint64_t next_read_offset;
    uint64_t max_srtt;            // largest smoothed RTT of the active paths, microseconds
};

// What the path-validation and multipath writers take from a path.
struct fnr_frame_writer_path_t {
    uint64_t path_id;
    uint64_t status_seq;          // status sequence number, raised by PATH_STATUS writers
    uint32_t app_status;          // FNR_PATH_STATUS_FRAME_* the application set
    uint8_t challenge_data[8];    // PATH_CHALLENGE payload
};

// ---- packets ------------------------------------------------------------------------------

// fnr_write_packet_type_by_state: FNR_PTYPE_BY_STATE resolved by conn_state; any other type is
// returned as it is.
uint32_t fnr_write_packet_type_by_state(const fnr_conn_t *conn, uint32_t pkt_type);

// fnr_write_packet_header: writes the packet's header when po_sz is 0 (short header with the
// current DCID, key phase and packet number; long header with both CIDs, the token of an Initial
// and the connection's version), 4-byte packet numbers; po_sz grows by the header. Returns 0, or
// the header writer's code ("|gen header error|%z|").
[[nodiscard]] int fnr_write_packet_header(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_write_new_packet: a new packet at the head of the send list with its header (type 6 by
// state), po_path_id 0. NULL when none can be had or the header fails (logged).
fnr_packet_out_t *fnr_write_new_packet(fnr_conn_t *conn, uint32_t pkt_type);
fnr_packet_out_t *fnr_write_new_packet_short(fnr_conn_t *conn);

// fnr_write_packet: the newest send-list packet of the type with `need` bytes left, else a new
// one; po_path_id 0. NULL on failure.
fnr_packet_out_t *fnr_write_packet(fnr_conn_t *conn, uint32_t pkt_type, uint64_t need);

// fnr_write_packet_for_stream: the same through the send queue's stream search.
fnr_packet_out_t *fnr_write_packet_for_stream(fnr_conn_t *conn, uint32_t pkt_type, uint64_t need,
                                              const fnr_frame_writer_stream_t *stream);

// fnr_packet_out_chain_append: links po as the last of a first/last/count chain.
void fnr_packet_out_chain_append(fnr_packet_out_t *po, fnr_packet_out_t **first, fnr_packet_out_t **last,
                                 uint32_t *count);

// ---- control writers -------------------------------------------------------------------------
// Each returns 0 or a negative code: -624 when no packet could be made, else the generator's.

// fnr_write_ping_to_packet: PING in a new packet (type by state) on high_pri. path_id NULL: not
// bound; else FNR_PO_PATH_PING and po_path_id. With notify the packet gets FNR_POF_NOTIFY and a
// reference on ping_record. Clears FNR_CONN_FLAG_PING.
[[nodiscard]] int fnr_write_ping_to_packet(fnr_conn_t *conn, const uint64_t *path_id, uint64_t user_data, bool notify,
                                           fnr_ping_record_t *ping_record);

// fnr_write_pmtud_ping_to_packet: a path-MTU probe of probe_size bytes (padding is the send
// path's): -682 ("|invalid PMTUD probing size|") when the size is above the buffer or below the
// header; bound to the path (FNR_PO_PATH_PMTUD), FNR_POF_PMTUD_PROBING, po_probe_size =
// conn->pmtud_probe_size.
[[nodiscard]] int fnr_write_pmtud_ping_to_packet(fnr_conn_t *conn, uint64_t path_id, uint32_t probe_size,
                                                 uint32_t pkt_type);

// fnr_write_conn_close_to_packet: CONNECTION_CLOSE in a new packet: short header after the
// handshake is confirmed (or done and acknowledged), else Handshake when its send key exists,
// else Initial. is_application says where the code comes from (an application close, or a
// transport/stack error); the form follows fnr_conn_close_frame_form, so an application close
// before 1-RTT goes out as 0x1c APPLICATION_ERROR.
[[nodiscard]] int fnr_write_conn_close_to_packet(fnr_conn_t *conn, uint64_t err_code, bool is_application);

// fnr_write_reset_stream_to_packet: RESET_STREAM; the packet's stream record 0 names the stream
// with the reset mark; the stream keeps err_code, moves to RESET_SENT (from below it) and gets
// its first reset time. 1-RTT packet when 1-RTT may be sent, else a 0-RTT packet for a client
// that can send early data in C_INITIAL_SENT, else a 1-RTT packet parked on buffered_1rtt.
[[nodiscard]] int fnr_write_reset_stream_to_packet(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream,
                                                   uint64_t err_code, uint64_t final_size);

// fnr_write_stop_sending_to_packet: STOP_SENDING with the same packet rule; nothing (0) once the
// stream received all its data; a generator failure gives -624.
[[nodiscard]] int fnr_write_stop_sending_to_packet(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream,
                                                   uint64_t err_code);

[[nodiscard]] int fnr_write_data_blocked_to_packet(fnr_conn_t *conn, uint64_t limit);
[[nodiscard]] int fnr_write_stream_data_blocked_to_packet(fnr_conn_t *conn, uint64_t stream_id, uint64_t limit);
[[nodiscard]] int fnr_write_streams_blocked_to_packet(fnr_conn_t *conn, uint64_t limit, bool bidi);
[[nodiscard]] int fnr_write_max_data_to_packet(fnr_conn_t *conn, uint64_t max_data);
// pkt_type may be FNR_PTYPE_BY_STATE.
[[nodiscard]] int fnr_write_max_stream_data_to_packet(fnr_conn_t *conn, uint64_t stream_id, uint64_t max_data,
                                                      uint32_t pkt_type);
// fnr_write_max_streams_to_packet: -611 for a limit above 2^60, before any packet is taken.
[[nodiscard]] int fnr_write_max_streams_to_packet(fnr_conn_t *conn, uint64_t max_streams, bool bidi);

// fnr_write_gen_token_pt: writes an address-validation token for the connection into buf (cap
// bytes) and stores its length; 0 or a negative code.
using fnr_write_gen_token_pt = int (*)(fnr_conn_t *conn, uint8_t *buf, size_t cap, size_t *len);

// fnr_write_new_token_to_packet: NEW_TOKEN with a token from gen (into a 256-byte buffer;
// failure: "|gen token failed|", -624), in the newest short-header send-list packet with room.
[[nodiscard]] int fnr_write_new_token_to_packet(fnr_conn_t *conn, fnr_write_gen_token_pt gen);

[[nodiscard]] int fnr_write_handshake_done_frame_to_packet(fnr_conn_t *conn);

// ---- data writers ----------------------------------------------------------------------------

// fnr_write_stream_frame_to_packet: one STREAM frame of stream at its send offset, as much of
// data as fits (at least 50 bytes of room are asked for), in the newest packet of the stream's
// list when it carries this stream, else a new one (type 6 by state). *written = data bytes
// taken. The stream's send offset and conn->fc_data_sent advance; FIN sets fin_written and the
// FIN time when all data went. A client bidirectional stream that has sent nothing tunes its
// receive window first (setting stream_rate_fc_on) and may send MAX_STREAM_DATA.
[[nodiscard]] int fnr_write_stream_frame_to_packet(fnr_conn_t *conn, fnr_frame_writer_stream_t *stream,
                                                   uint32_t pkt_type, bool fin, const uint8_t *data, size_t len,
                                                   size_t *written);

// fnr_write_datagram_frame_to_packet: DATAGRAM in a new packet of pkt_type on the send list.
// po_dgram_id: *dgram_id with use_given_id, else the connection's next id (returned through
// dgram_id when not NULL). QoS class by qos; with on_path, bound to path_id.
[[nodiscard]] int fnr_write_datagram_frame_to_packet(fnr_conn_t *conn, uint32_t pkt_type, const uint8_t *data,
                                                     size_t len, uint64_t *dgram_id, bool use_given_id,
                                                     uint32_t qos, uint64_t path_id, bool on_path);
// fnr_write_datagram_frame_iov_to_packet: the same with the data gathered from count pieces,
// len bytes in all.
[[nodiscard]] int fnr_write_datagram_frame_iov_to_packet(fnr_conn_t *conn, uint32_t pkt_type, const struct iovec *parts,
                                                         size_t count, size_t len, uint64_t *dgram_id,
                                                         bool use_given_id, uint32_t qos, uint64_t path_id,
                                                         bool on_path);

// ---- connection IDs --------------------------------------------------------------------------

// fnr_write_new_conn_id_frame_to_packet: issues the next CID of path 0 (sequence largest + 1),
// registers it (scid_set under peer_cid_limit, the engine's SCID table) and announces it.
// -632 no set entry or no CID; the insert's code.
[[nodiscard]] int fnr_write_new_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t retire_prior_to,
                                                        uint64_t peer_cid_limit);
// fnr_write_mp_new_conn_id_frame_to_packet: the same for a path with MP_NEW_CONN_ID; the first CID
// of a new path (no CID in its set yet, path other than 0) keeps the current sequence number.
[[nodiscard]] int fnr_write_mp_new_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t retire_prior_to,
                                                           uint64_t path_id, uint64_t peer_cid_limit);

// Adapter for the CID issuing seam (fnr_cid_write_new_cid_pt): ctx points at this.
struct fnr_frame_writer_cid_ctx_t {
    fnr_conn_t *conn;
    uint64_t peer_cid_limit;
};
int fnr_frame_writer_write_new_cid(void *ctx, uint64_t path_id, uint64_t retire_prior_to, int mp);

// fnr_write_retire_conn_id_frame_to_packet: RETIRE_CONNECTION_ID for a peer CID. When it is the
// DCID path 0 uses (*path_dcid, NULL when the caller has none), that path switches to an UNUSED
// peer CID ("|conn have no available dcid|" and the set's code when none), and the connection's
// current DCID follows when it was that one.
[[nodiscard]] int fnr_write_retire_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t seq, fnr_cid_t *path_dcid);
// fnr_write_mp_retire_conn_id_frame_to_packet: the same for a path (path_dcid NULL when the path
// no longer exists: then only the connection's current DCID of that path is replaced).
[[nodiscard]] int fnr_write_mp_retire_conn_id_frame_to_packet(fnr_conn_t *conn, uint64_t seq, uint64_t path_id,
                                                              fnr_cid_t *path_dcid);

// ---- paths -----------------------------------------------------------------------------------

// fnr_write_path_challenge_frame_to_packet: PATH_CHALLENGE with the path's data, pinned to it
// (FNR_PO_PATH_VALIDATION); with attach_status also PATH_STATUS (its sequence raised first),
// whose failure only logs.
[[nodiscard]] int fnr_write_path_challenge_frame_to_packet(fnr_conn_t *conn, fnr_frame_writer_path_t *path,
                                                           bool attach_status);
// fnr_write_path_response_frame_to_packet: PATH_RESPONSE with the 8 bytes received, pinned to
// the path the challenge came on, in a packet of its own (returned in *out when out is set).
[[nodiscard]] int fnr_write_path_response_frame_to_packet(fnr_conn_t *conn, uint64_t path_id, const uint8_t data[8],
                                                          fnr_packet_out_t **out = nullptr);
// fnr_write_path_abandon_frame_to_packet: PATH_ABANDON; po_path_id = alt_path_id (another active
// path, or 0) without binding bits, so any active path may carry it.
[[nodiscard]] int fnr_write_path_abandon_frame_to_packet(fnr_conn_t *conn, uint64_t path_id, uint64_t err_code,
                                                         uint64_t alt_path_id);
// fnr_write_path_status_frame_to_packet: raises the path's status sequence, PATH_STATUS with it.
[[nodiscard]] int fnr_write_path_status_frame_to_packet(fnr_conn_t *conn, fnr_frame_writer_path_t *path);
// fnr_write_max_path_id_to_packet: MAX_PATH_ID with conn->local_max_path_id; failure -624.
[[nodiscard]] int fnr_write_max_path_id_to_packet(fnr_conn_t *conn);
// fnr_write_paths_blocked_frame_to_packet: PATHS_BLOCKED; failure -624.
[[nodiscard]] int fnr_write_paths_blocked_frame_to_packet(fnr_conn_t *conn, uint64_t max_path_id);

// ---- ACKs ------------------------------------------------------------------------------------

// The three ACK forms.
enum fnr_ack_form_t : uint32_t {
    FNR_ACK_FORM_ACK = 0,
    FNR_ACK_FORM_ACK_MP = 1,
    FNR_ACK_FORM_ACK_EXT = 2,
};

// fnr_write_ack_to_one_packet: writes the ACK of path's space pns (form) into po at now. An
// ACK_EXT refuses (-600) a packet that is not new while the ring's timestamps are pending. On
// success: po_largest_ack, po_path_id, FNR_PO_PATH_ACK, po_ack_start; the path's ack-eliciting
// count of the space is 0, its ACK-due flag and the pending-ACK mark are cleared, HAS_GAP
// follows the ranges, its ACK count rises. A failure gives an empty po back. Returns 0 or the
// generator's code (-600 no room; -602 empty record).
[[nodiscard]] int fnr_write_ack_to_one_packet(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns,
                                              fnr_packet_out_t *po, fnr_ack_form_t form, bool new_packet,
                                              uint64_t now);

// fnr_write_ack_or_mp_ack_or_ext_ack_to_packets: one pass over the paths (creation order): every
// space with its ACK due and a non-empty record gets its ACK (ACK_MP with multipath, ACK_EXT
// when timestamps are negotiated and any ring holds entries, else ACK), in the oldest packet
// scheduled on the path when it qualifies, else in a new high_pri packet. Returns 0, -624, or a
// write's code.
[[nodiscard]] int fnr_write_ack_or_mp_ack_or_ext_ack_to_packets(fnr_conn_t *conn,
                                                                fnr_ack_writer_path_t *const *paths,
                                                                size_t n_paths);

// fnr_write_pending_ack_to_packet: the application space's ACK of path (ACK_MP with multipath,
// ACK_EXT as above, else ACK) into po, a 1-RTT packet with STREAM or DATAGRAM frames about to
// leave on that path, while the path has ack-eliciting packets not yet acknowledged or an ACK due
// there (RFC 9000 13.2.1: an endpoint sending a packet anyway should include an ACK frame
// when there are new ack-eliciting packets to acknowledge). Only po's remaining room is used;
// po is left alone when it carries an ACK, ACK_MP or FEC repair already, ends in a STREAM frame
// without Length, probes the path (validation, PMTUD) or is padded to a limit. Written as by
// fnr_write_ack_to_one_packet, and the path's ACK_01RTT timer is disarmed. Returns 1 written,
// 0 not written (nothing pending, no room, po not suited), or a generator's negative code.
[[nodiscard]] int fnr_write_pending_ack_to_packet(fnr_conn_t *conn, const fnr_ack_writer_path_t *path,
                                                  fnr_packet_out_t *po, uint64_t now);
