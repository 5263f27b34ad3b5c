// Connection-level connection-ID work: issuing new IDs to the peer, retiring IDs the peer gave
// back, replacing the connection's current SCID and choosing CID sets for new paths.
//
// These are the connection's forms of the set operations of cid.h: they read what they need from
// the connection record (its two sets, flags, the peer's transport parameters, the timer manager,
// the largest PTO of its paths, the transport callbacks) and hand it to the set-level functions.
#pragma once

#include <cstdint>

#include "quic/transport/cid.h"
#include "quic/transport/conn.h"

// The peer's active_connection_id_limit until its transport parameters are known.
#define FNR_CONN_DEFAULT_PEER_CID_LIMIT 2ULL

// fnr_conn_peer_cid_limit: the peer's active_connection_id_limit (remote_settings), 2 while the
// connection has none.
uint64_t fnr_conn_peer_cid_limit(const fnr_conn_t *conn);

// fnr_conn_try_add_new_conn_id: once the handshake is confirmed (HSK_CONFIRMED), tops up the
// connection's own IDs so that every path holds at most two UNUSED ones and never more than the
// peer's limit: path 0 with NEW_CONNECTION_ID without multipath or below multipath version 10;
// with multipath the first unused path ID, every path in use and every other unused path ID up to
// curr_max_path_id with MP_NEW_CONNECTION_ID. retire_prior_to goes into every frame. Before
// confirmation nothing is written and 0 is returned. Returns 0 or the frame writer's error
// (-632 no CID could be made, -638 the peer's limit, -603 no memory, a packet writer's code).
[[nodiscard]] int fnr_conn_try_add_new_conn_id(fnr_conn_t *conn, uint64_t retire_prior_to);

// fnr_conn_set_cid_retired_ts: the peer retired `node` of scid_set: it becomes RETIRED with a
// retire time of now + 3 x the largest PTO of the connection's active paths (now when there is
// none) and the RETIRE_CID timer is armed at that time unless it is armed already. Returns 0, or
// the state switch's error (-635 node or path unknown, -637 the node is already REMOVED).
[[nodiscard]] int fnr_conn_set_cid_retired_ts(fnr_conn_t *conn, fnr_cid_node_t *node);

// fnr_conn_drop_retired_peer_cid: our RETIRE_CONNECTION_ID (or MP_RETIRE_CONNECTION_ID) for the
// peer's ID `seq` of path_id was acknowledged: a RETIRED node of dcid_set with that sequence
// number is freed, and its DCID and reset-token entries leave the engine's tables unless another
// node of the set holds the same bytes. Anything else (unknown, not retired) is left alone.
void fnr_conn_drop_retired_peer_cid(fnr_conn_t *conn, uint64_t path_id, uint64_t seq);

// fnr_conn_update_user_scid: the first USED ID of scid_set (path and issue order) that differs
// from the current SCID becomes the current SCID; the transport callback scid_update_notify, when
// set, is called first with the old and the new SCID, then the datagram size limit is recomputed.
// Returns 0, or -634 when there is no such ID (nothing changes).
[[nodiscard]] int fnr_conn_update_user_scid(fnr_conn_t *conn);

// fnr_conn_find_available_path_id: with multipath on and a multipath version of at least 10, the
// first path ID of scid_set not in use yet, provided the peer gave an UNUSED ID for it and
// acknowledged at least one of the UNUSED IDs issued for it. Returns 0 with *path_id set, or -651.
[[nodiscard]] int fnr_conn_find_available_path_id(fnr_conn_t *conn, uint64_t *path_id);

// fnr_conn_add_path_cid_sets: with multipath on, adds inner sets for path IDs first..last to
// scid_set, then to dcid_set (existing ones are kept); without multipath does nothing. Returns 0
// or -603.
[[nodiscard]] int fnr_conn_add_path_cid_sets(fnr_conn_t *conn, uint64_t first, uint64_t last);
