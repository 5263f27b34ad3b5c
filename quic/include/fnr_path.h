// Paths of a multipath QUIC connection: the application's path calls and the per-path record of
// the connection statistics (fnr_conn_get_stats, fnr_conn.h).
//
// The application (the tunnel) manages the paths of a connection by the connection's source
// connection ID: create a path, close it, set its application status (standby, available,
// frozen), its scheduling weight and its DSCP mask. Every call finds the connection in the
// engine's SCID table (-608 when it is not there) and refuses a connection whose state is above
// ESTABED with -607 before any other test. Multipath is on only when both sides negotiated it
// (same version, 10 or 62, non-empty connection IDs); version 62 cannot express the frozen
// status, so freezing is refused there (-654). Status calls only queue a PATH_STATUS frame; it
// leaves with the connection's next send. The transport callbacks ready_to_create_path_notify,
// path_created_notify and path_removed_notify (fnr_engine.h) tell the application about paths.
#pragma once

#include <cstdint>

#include "quic/include/fnr_types.h"

struct fnr_engine_t;

// One path of the connection statistics (fnr_conn_stats_t paths_info), zeroed before it is
// filled.
struct fnr_path_metrics_t {
    uint64_t path_id;
    uint64_t path_pkt_recv_count;          // UDP datagrams received
    uint64_t path_pkt_send_count;          // packets sent
    uint64_t path_send_bytes;              // application bytes sent
    uint64_t path_send_reinject_bytes;     // bytes sent in reinjected copies
    uint64_t path_recv_bytes;              // application bytes received
    uint64_t path_recv_reinject_bytes;     // left 0
    uint64_t path_recv_effective_bytes;    // left 0
    uint64_t path_recv_effective_reinject_bytes;   // left 0
    uint64_t path_srtt;                    // µs
    uint8_t path_app_status;               // fnr_app_path_status_t
    uint64_t path_min_rtt;                 // µs
    uint64_t path_cwnd;                    // 0 when the controller has no get_cwnd
    uint64_t path_bytes_in_flight;
    uint64_t path_bw_est;                  // bytes per second
    uint64_t path_pacing_rate;             // bytes per second
    uint32_t path_lost_count;              // lost packets sent again
    uint8_t path_state;                    // fnr_path_state_t
    uint8_t path_dark;                     // 1 while marked dark: PTOs without an answer
    uint8_t path_send_status;              // fnr_app_path_status_t this side sends by: standby or
                                           // frozen when either side set it so
};

// ---- the application's path calls --------------------------------------------------------------

// fnr_conn_create_path: a new path on a free path ID (an unused local CID the peer acknowledged
// and an unused peer CID); initial_status 1 makes it standby, any other value available. The
// path sends PATH_CHALLENGE (with PATH_STATUS when standby); the connection is queued to run at
// once. *path_id receives the new ID. Returns 0; -608 unknown CID; -607 closing; -650 multipath
// off; -651 no free path ID (FNR_CONN_FLAG_MP_WAIT_MP_READY set, so ready_to_create_path_notify
// follows once there is one; on version 62 PATHS_BLOCKED is sent at most once per largest PTO);
// -658 no path ID left for the connection's life (every ID up to 255 has had its path or was
// abandoned, or 256 paths were made: only a new connection opens paths again; nothing is sent
// and no readiness follows); -652 path creation failed; -611 a NULL argument.
[[nodiscard]] int fnr_conn_create_path(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t *path_id,
                                       uint32_t initial_status);

// fnr_conn_close_path: closes the path (PATH_ABANDON with code 0, its packets handed back,
// draining) and runs the connection at once so the frame leaves before the call returns; a path
// already closing or closed is left alone. Returns 0; -608; -607; -650; -653 no such path; -656
// the path is the connection's only active path.
[[nodiscard]] int fnr_conn_close_path(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id);

// fnr_conn_mark_path_standby / _available / _frozen: the path's application status. Validating
// (or init) paths record it for validation (0). Active paths apply it now with a PATH_STATUS
// frame (frozen also hands the path's packets back to the connection). Returns 0 or the frame
// writer's code; -608; -607; -650; -653; -654 the path is closing or closed, or frozen on
// multipath version 62; -656 freezing the only active path (its pending status stays).
[[nodiscard]] int fnr_conn_mark_path_standby(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id);
[[nodiscard]] int fnr_conn_mark_path_available(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id);
[[nodiscard]] int fnr_conn_mark_path_frozen(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id);

// fnr_conn_set_path_weight: the weight the weighted schedulers (wrtt, wrr) read; any path
// state, with or without multipath; nothing is sent. Returns 0; -608; -607; -653.
[[nodiscard]] int fnr_conn_set_path_weight(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id,
                                           uint32_t weight);
// fnr_conn_set_path_dscp_mask: the DSCP values (bit n = DSCP n) the dscp scheduler puts on the
// path; otherwise as fnr_conn_set_path_weight.
[[nodiscard]] int fnr_conn_set_path_dscp_mask(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id,
                                              uint64_t dscp_mask);

// ---- the live paths ------------------------------------------------------------------------------

// One path of fnr_conn_get_live_paths: its record as the statistics give it, and the peer's
// address on it (socket-address storage, peer_addr_len 0 when not known yet).
struct fnr_path_live_t {
    fnr_path_metrics_t metrics;
    uint8_t peer_addr[28];
    uint32_t peer_addr_len;
};

// fnr_conn_get_live_paths: the paths of the connection that are neither closing nor closed, in
// creation order, from the moment they are made: a path whose PATH_CHALLENGE is not answered yet
// reads FNR_PATH_STATE_VALIDATING. (The statistics' paths_info of fnr_conn_get_stats lists only
// paths that were validated, those that closed since included.) At most `cap` go into `out`;
// *count receives how many there are. Returns 0; -608 unknown CID; -611 a NULL engine, cid or
// count, or a NULL out with cap above 0. Works in every connection state.
[[nodiscard]] int fnr_conn_get_live_paths(fnr_engine_t *engine, const fnr_cid_t *cid, fnr_path_live_t *out,
                                          uint32_t cap, uint32_t *count);
