// The paths of one connection as the status records show them (halyx_client_status_t, for the
// control API's get_status), shared by the client and the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_engine.h"
#include "tunnel/include/halyx.h"

// status_fill_paths: the traffic totals of the connection `cid` over every path it had (bytes_tx,
// bytes_rx), and each of its live paths once (up to HALYX_STATUS_MAX_PATHS, n_paths), from the
// moment the path is made: one still being validated is listed as validating, one that closed
// is not listed any more.
void status_fill_paths(fnr_engine_t *engine, const fnr_cid_t *cid, halyx_client_status_t *out);

// status_path_peer_text: the peer's address on path `path_id` of `cid` as "a.b.c.d:port" or
// "[v6]:port" into out (NUL-terminated); 1 when known, else 0 (out empty).
int status_path_peer_text(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, char *out, size_t size);
