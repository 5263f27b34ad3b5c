// Sends of a connection outside its regular send step: PTO probes, keep-alive and application
// PINGs, a server's Version Negotiation and Retry packets and its version check, the closing
// timers, and the connection-level packet-size update after path-MTU discovery.
//
// Probes and PINGs only queue packets (PTO probe list, send queue lists); they leave in the
// connection's next send step. Only the Retry is written at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_out.h"

struct fnr_path_t;

// Probe packets one PTO sends at most.
#define FNR_PTO_PROBES_MAX 2

// ---- PTO probes -------------------------------------------------------------------------------

// fnr_path_send_one_or_two_ack_elicit_pkts: the path's loss-detection timer fired for space pns:
// queues two probes on the path's PTO probe list. A server that sent HANDSHAKE_DONE without seeing
// it acknowledged puts the packet carrying it first. Candidates are unacknowledged packets of pns
// that may use this path and carry data (or a user PING, or DATAGRAM with dgram_loss_policy); when
// fewer than two are found the last one is sent again, and with none two PINGs bound to the path
// are queued.
void fnr_path_send_one_or_two_ack_elicit_pkts(fnr_path_t *path, uint32_t pns);

// fnr_conn_send_probe_pkt: one probe made from `packet`: a reinjection on another path when the
// connection's controller accepts it (returns true then), and in every case the packet leaves
// bytes in flight, a copy goes to the PTO probe list bound to `path` and the packet gets
// FNR_POF_TLP.
bool fnr_conn_send_probe_pkt(fnr_conn_t *conn, fnr_path_t *path, fnr_packet_out_t *packet);

// fnr_path_send_ping_to_probe: a new packet of pns's type with a PING, bound to the path with the
// path-binding flags added, on the PTO probe list. Returns 0, or -624 when no packet or PING could
// be made.
[[nodiscard]] int fnr_path_send_ping_to_probe(fnr_path_t *path, uint32_t pns, uint16_t binding_flags);

// fnr_conn_gen_ping: the same PING packet without binding, left on the send list; failures are
// only logged.
void fnr_conn_gen_ping(fnr_conn_t *conn, uint32_t pns);

// ---- PING -------------------------------------------------------------------------------------

// fnr_conn_send_ping_internal: nothing (0) beyond ESTABED. Otherwise a ping record heads the
// connection's ping list and a PING packet is queued: with multipath and mp_ping_on one bound to
// each active path, else one unbound. With `notify` the packets report their acknowledgement
// (FNR_POF_NOTIFY). Returns 0 or the writer's code (-624); on failure the record is freed.
[[nodiscard]] int fnr_conn_send_ping_internal(fnr_conn_t *conn, void *ping_user_data, bool notify);

// fnr_conn_send_ping: the application's PING on the connection of `scid`, then its engine step.
// Returns 0, -608 (no connection with that SCID) or the write failure.
[[nodiscard]] int fnr_conn_send_ping(fnr_engine_t *engine, const fnr_cid_t *scid, void *ping_user_data);

// ---- server: version negotiation and Retry ----------------------------------------------------

// fnr_packet_write_version_negotiation: the bytes of a Version Negotiation packet into out
// (capacity cap): 0x80, version 0, the DCID (the client's SCID) and the SCID (the client's DCID),
// each with its length byte, then every version of `versions` in network order, stopping before
// one that would not fit. Needs no connection. Returns the length, or -600 when cap cannot hold
// the header, -611 for a CID longer than 20 bytes.
[[nodiscard]] int fnr_packet_write_version_negotiation(uint8_t *out, size_t cap, const fnr_cid_t *dcid,
                                                       const fnr_cid_t *scid, const uint32_t *versions,
                                                       size_t version_count);
// fnr_packet_write_version_negotiation_ids: the same from connection IDs given as bytes, each up
// to 255 bytes long (a long header of a version this end does not know may carry such IDs,
// and they are echoed as they came). -611 for an ID longer than 255 bytes.
[[nodiscard]] int fnr_packet_write_version_negotiation_ids(uint8_t *out, size_t cap, const uint8_t *dcid,
                                                           size_t dcid_len, const uint8_t *scid, size_t scid_len,
                                                           const uint32_t *versions, size_t version_count);

// fnr_conn_send_version_negotiation: a Version Negotiation packet (fnr_packet_write_version_negotiation
// with the connection's DCID, its original DCID and the engine's versions) queued on the send
// list; the connection joins the active queue and loses FNR_CONN_FLAG_VERSION_NEGOTIATION.
// Returns 0, or -624 when no packet could be had.
[[nodiscard]] int fnr_conn_send_version_negotiation(fnr_conn_t *conn);

// fnr_conn_server_check_version: a server connection without version takes `version` (wire value)
// when the engine's list has it: 1 -> QUIC v1, 0xff00001d -> draft-29. Returns 0; -614 for a
// listed or unlisted value the stack does not speak. A client or a set version: 0, no check.
[[nodiscard]] int fnr_conn_server_check_version(fnr_conn_t *conn, uint32_t version);

// fnr_conn_send_retry: writes a Retry at once through conn_send_packet_before_accept: new SCID,
// Retry packet for the connection's DCID with the original DCID's integrity tag and the token,
// FNR_CONN_FLAG_RETRY_PACKET_SENT. The new SCID is not entered in the engine's table: the intake
// destroys the connection and the client's next Initial opens a new one. Returns 0, or -1 when
// the callback is missing, the ID or the packet fails, or the write is short.
[[nodiscard]] int fnr_conn_send_retry(fnr_conn_t *conn, const uint8_t *token, size_t token_len);

// ---- closing and packet size ------------------------------------------------------------------

// fnr_conn_set_closing_timers: CONN_DRAINING (unless armed) at now + 3 x the largest PTO of the
// active paths; every queued packet freed; the ACK and LOSS_DETECTION timers of every path unset.
void fnr_conn_set_closing_timers(fnr_conn_t *conn);

// fnr_conn_update_pmtud_size: the smallest packet size over the paths in state init, validating or
// active (first path wins ties); when it exceeds the connection's current packet size, the
// connection takes the new size (send queue and datagram maximum size follow) and probing goes on
// between it and the connection's upper bound (fnr_conn_pmtud_aim), at once.
void fnr_conn_update_pmtud_size(fnr_conn_t *conn);
