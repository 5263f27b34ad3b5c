// The application's path calls and multipath negotiation.
//
// The application (the tunnel) manages the paths of a multipath connection by the connection's
// source connection ID: create a path, close it, set its application status (standby,
// available, frozen), its scheduling weight and its DSCP mask. Every call finds the connection
// in the engine's SCID table ("|can not find connection|" in the engine's log and -608 when it
// is not there) and refuses a connection whose state is above ESTABED with -607 before any
// other test.
//
// Multipath is decided once per connection, when the peer's transport parameters arrive: it is
// on only when both sides sent enable_multipath = 1, both use non-empty connection IDs and both
// name the same supported multipath version (10 or 62). The version selects the frame codes and
// the transport-parameter codepoints; version 62 cannot express the frozen status, so freezing
// is refused there (-654).
//
// Status calls only queue a PATH_STATUS frame; it leaves with the connection's next send. A path
// still validating keeps the request and sends it when its PATH_RESPONSE arrives. A path that is
// closing or closed takes no status (-654): its ID is abandoned and the peer ignores frames
// naming it.
#pragma once

#include <cstdint>

#include "quic/include/fnr_path.h"
#include "quic/include/fnr_types.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"

// ---- negotiation (once both sides' transport parameters are known) -----------------------------

// fnr_conn_enable_multipath: 1 when both sides' enable_multipath are 1 and both CIDs are
// non-empty; then local max path ID := local max_path_id, remote := the peer's, usable := the
// smaller. A zero-length CID with multipath raises PROTOCOL_VIOLATION (0). Otherwise 0.
[[nodiscard]] int fnr_conn_enable_multipath(fnr_conn_t *conn);

// fnr_conn_multipath_version_negotiation: the peer's multipath version when it is 10 or 62 and
// equals the local one, else 0.
[[nodiscard]] uint32_t fnr_conn_multipath_version_negotiation(fnr_conn_t *conn);

// fnr_conn_try_to_enable_multipath: the whole decision: enable_multipath, the version stored in
// the connection's settings copy (a mismatch turns multipath off, logged), then the path ID
// in the 1-RTT nonce (pkt_crypto.multipath), FNR_CONN_FLAG_MP_WAIT_MP_READY and CID sets for path IDs 1..min(usable max, 255). Returns 0
// or the CID sets' code (-603).
[[nodiscard]] int fnr_conn_try_to_enable_multipath(fnr_conn_t *conn);

// fnr_conn_check_multipath_version: 0 for 10 and 62, else -657.
[[nodiscard]] int fnr_conn_check_multipath_version(uint32_t version);

// ---- maximum path IDs (multipath frame handlers) ------------------------------------------------

// fnr_conn_check_local_path_id: 0, or -10 when path_id is above the local max path ID.
[[nodiscard]] int fnr_conn_check_local_path_id(const fnr_conn_t *conn, uint64_t path_id);

// fnr_conn_check_max_path_id_frame: a received MAX_PATH_ID value, tested in this order: 2 above
// 2^32 - 1; 3 below the peer's transport-parameter max_path_id; 1 stale (not above the current
// remote max path ID); 0 acceptable.
[[nodiscard]] int fnr_conn_check_max_path_id_frame(const fnr_conn_t *conn, uint64_t value);

// fnr_conn_auto_raise_max_path_id: PATHS_BLOCKED's automatic grant: local max path ID + 8
// within max_path_id_limit (and the 255 lifetime cap), at most once per PTO of the initial path
// (srtt + max(4 x rttvar, 2 ms) + the peer's max_ack_delay). CID sets are added for the path
// IDs that become usable (up to the remote max path ID), so the peer's CIDs for them are taken.
// The new local maximum, or 0 when nothing was raised (also when the CID sets cannot be made).
[[nodiscard]] uint64_t fnr_conn_auto_raise_max_path_id(fnr_conn_t *conn);

// fnr_conn_replace_path_id: path_id will never be used again (its path is closing, or the peer
// abandoned it without this side having a path for it). The local max path ID rises to the
// initial one plus the number of IDs gone (within the lifetime cap) and MAX_PATH_ID announces
// it, so the peer can open as many paths as before; the newly usable IDs (up to the remote max
// path ID) get their CID sets, and the connection's CID step issues their CIDs. Nothing
// without multipath or on a closing connection, nor when the limit is already there.
void fnr_conn_replace_path_id(fnr_conn_t *conn, uint64_t path_id);

// fnr_conn_check_both_multipath: 0 when both flags are nonzero, else -10.
[[nodiscard]] int fnr_conn_check_both_multipath(uint64_t a, uint64_t b);
