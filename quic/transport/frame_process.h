// The frame loop of one opened packet and the multipath frame handlers.
//
// Design note
// - fnr_process_frames reads each frame type, applies the closing and draining gates and the
//   packet-type rules, and calls one handler per frame. The standard, stream, crypto and
//   flow-control handlers are in frame_process_std.h; the multipath handlers are declared here.
// - Packet-type rules (RFC 9000 section 12.4, table 3) for a packet that was opened: Initial and
//   Handshake packets carry only PADDING, PING, ACK (and ACK_EXT), CRYPTO and the transport
//   CONNECTION_CLOSE (0x1c); 0-RTT packets carry neither ACK, CRYPTO, HANDSHAKE_DONE, NEW_TOKEN,
//   PATH_RESPONSE nor RETIRE_CONNECTION_ID; multipath frames travel in 1-RTT packets only. Any
//   other frame raises PROTOCOL_VIOLATION (0x0a). Role rules stay with the handlers
//   (HANDSHAKE_DONE and NEW_TOKEN at a server, DATAGRAM without support).
// - Multipath frame codes go through fnr_mp_frame_table, keyed by (code, multipath version); a
//   code of the other version finds no row (-657).
// - The peer's MAX_PATH_ID is granted only up to a local cap: the local maximum never rises
//   above the local init_max_path_id setting nor above the lifetime limit of 256 paths
//   (path ids 0 to 255), and connection-ID sets are made only up to that cap.
#pragma once

#include <cstdint>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_in.h"

struct fnr_conn_t;

// Wire error codes of frame processing (this system's numbering).
#define FNR_TRANS_ERR_FLOW_CONTROL_ERROR 0x03
#define FNR_TRANS_ERR_FINAL_SIZE_ERROR 0x06
#define FNR_TRANS_ERR_FRAME_ENCODING_ERROR 0x07
#define FNR_TRANS_ERR_CONNECTION_ID_LIMIT_ERROR 0x09
#define FNR_TRANS_ERR_PROTOCOL_VIOLATION 0x0a
#define FNR_TRANS_ERR_CRYPTO_BUFFER_EXCEEDED 0x0d
#define FNR_TRANS_ERR_AEAD_LIMIT_REACHED 0x1e

// Highest path id a connection ever uses: 256 paths over its lifetime.
#define FNR_MP_MAX_PATH_ID_CAP ((uint64_t)255)

// fnr_process_frames: the frame loop over [pos, last) of an opened packet. Returns 0 (also when
// a closing or draining gate skipped the rest of the packet, and when an empty packet raised
// PROTOCOL_VIOLATION);
// -601 a frame type that cannot be read;
// -636 an unknown frame type (FRAME_ENCODING_ERROR raised, RFC 9000 12.4), a multipath frame
//      outside a 1-RTT packet, or another frame not allowed in the packet's type
//      (PROTOCOL_VIOLATION raised);
// -609 a handler consumed nothing;
// -657 a multipath code of the other version;
// a handler's result.
[[nodiscard]] int fnr_process_frames(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

// fnr_frame_allowed_in_pkt_type: whether a frame code may travel in a packet of pkt_type
// (RFC 9000 table 3, multipath frames in 1-RTT only). Unknown codes are allowed here (the loop
// rejects them itself).
[[nodiscard]] bool fnr_frame_allowed_in_pkt_type(uint64_t frame_type, uint32_t pkt_type);

// ---- multipath frames ---------------------------------------------------------------------------

using fnr_mp_frame_handler_pt = int (*)(fnr_conn_t *conn, fnr_packet_in_t *packet_in);

struct fnr_mp_frame_entry_t {
    uint64_t frame_type;
    uint64_t mp_version;
    fnr_mp_frame_handler_pt handler;
};

#define FNR_MP_FRAME_TABLE_ROWS 18
extern const fnr_mp_frame_entry_t fnr_mp_frame_table[FNR_MP_FRAME_TABLE_ROWS];

// fnr_dispatch_mp_frame: calls the handler of the first table row matching (frame_type, the
// connection's multipath version). The frame is still unread at packet_in->pos. Returns the
// handler's result; -657 ("|mp_version error|...") when no row matches (no wire error raised).
[[nodiscard]] int fnr_dispatch_mp_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in, uint64_t frame_type);

// fnr_mp_recv_path_id_gate: 0 go on; 1 ignore the frame (its path id is abandoned); 2 the path
// id is above the local maximum path id: PROTOCOL_VIOLATION raised (the handler returns -636).
[[nodiscard]] int fnr_mp_recv_path_id_gate(fnr_conn_t *conn, uint64_t path_id, const char *label);

// Handlers: each parses its frame at packet_in->pos, advances pos past it and returns 0 or a
// negative result.

// The codec's ACK_MP parsers (frame_mp.h) have this form.
using fnr_ack_mp_parse_pt = int (*)(const uint8_t *p, const uint8_t *end, uint32_t pns,
                                    uint32_t peer_ack_delay_exponent, fnr_frame_ack_t *ack);

// fnr_process_ack_common: parse, gate, apply to the named path's send control (from any path).
// 0 (also for an unknown or abandoned path); the parser's code; -636 (gate); the send control's.
[[nodiscard]] int fnr_process_ack_common(fnr_conn_t *conn, fnr_packet_in_t *packet_in, fnr_ack_mp_parse_pt parser,
                                         const char *label);
// ACK_MP (0x15228c00, 0x3e) and its ECN form (0x15228c01, 0x3f).
[[nodiscard]] int fnr_process_ack_mp_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
[[nodiscard]] int fnr_process_path_ack_ecn_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// PATH_ABANDON: 0; the parser's code; -636 path id above the local maximum (PROTOCOL_VIOLATION).
// Abandoning the only active path closes the connection at once.
[[nodiscard]] int fnr_process_path_abandon_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// PATH_STATUS (standby, available, frozen 0x15228cff): 0; the parser's code; -636 (gate).
[[nodiscard]] int fnr_process_path_status_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// MP_NEW_CONN_ID: 0; -614 bad frame (FRAME_ENCODING_ERROR) or over the CID limit
// (CONNECTION_ID_LIMIT_ERROR); -636 (gate); -635 no CID set for the path; a table or writer error.
[[nodiscard]] int fnr_process_mp_new_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// MP_RETIRE_CONN_ID: 0; -614 unknown sequence number or the packet's own DCID
// (PROTOCOL_VIOLATION); -636 (gate); the parser's or the retire step's code.
[[nodiscard]] int fnr_process_mp_retire_conn_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// MAX_PATH_ID: 0; -636 above 2^32-1 or below the peer's initial maximum (PROTOCOL_VIOLATION);
// -603 CID sets could not be added; the parser's code.
[[nodiscard]] int fnr_process_max_path_id_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// PATHS_BLOCKED (version 62): 0; -636 its value above the local maximum (PROTOCOL_VIOLATION).
[[nodiscard]] int fnr_process_paths_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
// PATH_CIDS_BLOCKED (version 62): 0; -636 gate or Next Sequence Number beyond what was issued.
[[nodiscard]] int fnr_process_path_cids_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in);
