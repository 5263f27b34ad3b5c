// Connection creation.
//
// A server connection is created by the engine's packet intake for the first Initial of an
// unknown connection ID (fnr_conn_server_create); a client connection by the client connect,
// which calls fnr_conn_create and then adds its TLS instance, first crypto data and remembered
// parameters. Both build the connection's memory pool and the whole record: sanitised settings,
// local and peer transport settings, flow control, CID sets with path 0, log, send queue,
// timers (CONN_IDLE armed; PING on a client with ping_on), the "dgram_probe" timer, stream
// tables, the engine's SCID-table entry, scheduler and reinjection states and the initial path.
// No application callback runs during creation. Every failure destroys the half-built
// connection (fnr_conn_destroy), which leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_conn_t;

// Size of the encryption output buffer each connection allocates.
#define FNR_CONN_ENC_PKT_BUF_LEN 1452

// fnr_conn_create: a new connection of `type` (0 client, 1 server) with the peer's ID `dcid` and
// the own ID `scid`, a sanitised copy of `settings` and the application's `user_data`. The
// connection is in the engine's SCID table under scid and in no queue. NULL when the engine's
// conn_pool_size is 56 or less, on any allocation failure, when a CID cannot be inserted or
// the initial path cannot be created (the failure is logged; nothing is left behind).
fnr_conn_t *fnr_conn_create(fnr_engine_t *engine, const fnr_cid_t *dcid, const fnr_cid_t *scid,
                            const fnr_conn_settings_t *settings, void *user_data, fnr_conn_type_t type);

// fnr_conn_server_create: the server connection for a client's first Initial. `peer_cid` is
// the client's source ID (the new connection's DCID), `odcid` the destination ID of that Initial.
// The own SCID is odcid when it has the engine's cid_len and always_new_scid is off, else a
// fresh ID (fnr_generate_cid); a fresh SCID also puts odcid into the SCID table so that
// retransmitted Initials find the connection. Addresses of at most 28 bytes are stored (a zero
// length stores nothing) and given to path 0. NULL, with nothing left behind, when the ID
// cannot be generated, creation fails, an address is longer than 28 bytes or a table insert or
// the path's addresses fail.
fnr_conn_t *fnr_conn_server_create(fnr_engine_t *engine, const void *local_addr, uint32_t local_addrlen,
                                   const void *peer_addr, uint32_t peer_addrlen, const fnr_cid_t *peer_cid,
                                   const fnr_cid_t *odcid, const fnr_conn_settings_t *settings, void *user_data);

// fnr_default_malloc_conn / fnr_default_free_conn: the allocator pair of the stream ID tables
// (plain heap; the opaque argument is ignored).
void *fnr_default_malloc_conn(void *opaque, size_t size);
void fnr_default_free_conn(void *opaque, void *ptr);
