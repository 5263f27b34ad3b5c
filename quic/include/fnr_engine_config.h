// Engine configuration: the plain record of engine-wide settings (log switches, table and queue
// sizes, accepted QUIC versions, connection-ID length, stateless-reset key, batch sending, the
// HTTP/3 extension switch, the hash conflict limit and the four address-validation token keys).
//
// Every engine owns one copy. It starts from the built-in defaults of its engine type and is then
// overlaid with the application's record by fnr_engine_copy_config, whose rules are:
//   - table sizes, queue capacities and the hash conflict limit are taken when nonzero;
//   - version_count 1..64 takes that many versions, 0 keeps the list, above 64 fails;
//   - cid_len 1..20 is taken, 0 keeps it, above 20 fails;
//   - reset_token_key_len up to 256 is taken with its bytes; a larger length is ignored;
//   - each token key of length 1..255 is taken; any other length puts the built-in default key
//     (15 printable characters, drawn once per process from the random source) into the slot;
//   - token_key_index above 3 fails;
//   - the log switches, always_new_scid, batch_send_on, h3_ext_on and the receive budgets are
//     taken as they are, zero included; h3_write_no_kick is never taken.
// A failing copy changes nothing in the destination.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_types.h"

#define FNR_MAX_VERSION_COUNT 64
#define FNR_RESET_TOKEN_KEY_MAX 256
#define FNR_TOKEN_KEY_COUNT 4
#define FNR_TOKEN_KEY_STR_MAX 256        // bytes of one key-string slot; usable lengths 1 to 255
#define FNR_DEFAULT_TOKEN_KEY_LEN 15
#define FNR_MAX_ENGINE_CID_LEN 20
#define FNR_MD5_LEN 16

struct fnr_engine_config_t {
    uint32_t log_level;                 // fnr_log_level_t of the engine log and every connection log
    uint64_t log_event_on;              // the event log writes only when nonzero
    uint32_t log_event_to_qlog;         // nonzero: event lines go to log_write_qlog
    uint64_t log_timestamp_on;          // lines start with the local time stamp
    uint64_t log_level_name_on;         // lines carry the level name
    uint64_t conn_pool_size;            // first block of each connection's memory pool; must exceed 56
    uint64_t stream_hash_buckets;       // buckets of each connection's two stream tables
    uint64_t conns_hash_buckets;        // buckets of each of the engine's three connection tables
    uint64_t active_queue_capacity;     // initial capacity of the active queue
    uint64_t wakeup_queue_capacity;     // initial capacity of the wake-up queue
    uint32_t versions[FNR_MAX_VERSION_COUNT];   // accepted QUIC versions, wire values
    uint32_t version_count;             // entries of versions in use, 1 to 64
    uint8_t cid_len;                    // length of the engine's own connection IDs, 1 to 20
    uint8_t always_new_scid;            // a server connection always generates its own SCID
    uint8_t reset_token_key[FNR_RESET_TOKEN_KEY_MAX];   // HMAC key of stateless-reset tokens
    uint64_t reset_token_key_len;       // bytes of reset_token_key in use, 0 to 256
    uint32_t batch_send_on;             // send through the batch callbacks (needs write_mmsg[_ex])
    uint8_t h3_ext_on;                  // the HTTP/3 layer also registers "h3-ext"
    uint8_t h3_write_no_kick;           // read by HTTP/3; never taken from an application record
    uint32_t hash_conflict_limit;       // per-bucket count above which the connection tables warn
    uint8_t token_key_strs[FNR_TOKEN_KEY_COUNT][FNR_TOKEN_KEY_STR_MAX];   // token key strings
    uint16_t token_key_lens[FNR_TOKEN_KEY_COUNT];   // 0 or above 255 selects the default key
    uint8_t token_key_index;            // which key new tokens use, 0 to 3
    // Receive memory shared by every connection of the engine, in bytes; 0 = no engine-wide
    // bound (each connection keeps its own limits). recv_ooo_budget bounds the stream data held
    // out of order (behind a gap): a connection that would pass it while holding more than
    // recv_ooo_floor (0: 256 KiB) has the packet refused unacknowledged, so the peer sends it
    // again (data that extends the in-order part is always taken). own_window_budget bounds the
    // credit outstanding on streams with a budget of their own (fnr_stream_set_own_budget):
    // beyond it such a stream's window grows no further than FNR_STREAM_OWN_BUDGET_FLOOR.
    uint64_t recv_ooo_budget;
    uint64_t recv_ooo_floor;
    uint64_t own_window_budget;
};

// fnr_engine_get_default_config: fills config with the built-in defaults, the server record for
// engine type 0 and the client record for any other type, with the default token key in all four
// key slots. Returns 0, or -1 when config is NULL.
[[nodiscard]] int fnr_engine_get_default_config(fnr_engine_config_t *config, fnr_engine_type_t type);

// fnr_engine_config_create: a heap record filled with the defaults of type 0 (server) or 1
// (client); any other type leaves it zeroed. NULL when out of memory.
fnr_engine_config_t *fnr_engine_config_create(fnr_engine_type_t type);

// fnr_engine_config_free: frees a record from fnr_engine_config_create (NULL is ignored).
void fnr_engine_config_free(fnr_engine_config_t *config);

// fnr_engine_config_check: tells whether src can be copied. Returns 0, or -1 for a version
// count above 64, a connection-ID length above 20 or a token key index above 3 (exactly the
// failures of fnr_engine_copy_config). Nothing is logged.
[[nodiscard]] int fnr_engine_config_check(const fnr_engine_config_t *src);

// fnr_engine_copy_config: overlays src on dst under the rules at the top of this file. Returns 0,
// or -1 (dst unchanged) when fnr_engine_config_check fails or either pointer is NULL.
[[nodiscard]] int fnr_engine_copy_config(fnr_engine_config_t *dst, const fnr_engine_config_t *src);

// fnr_engine_default_token_key: the built-in default token key of this process
// (FNR_DEFAULT_TOKEN_KEY_LEN printable characters, no terminator), drawn from the random source
// on first use and the same for every engine of the process afterwards.
const uint8_t *fnr_engine_default_token_key();

// fnr_md5: the MD5 digest (RFC 1321) of len bytes at data into out (16 bytes); used to derive the
// address-validation token keys from their key strings.
void fnr_md5(const void *data, size_t len, uint8_t out[FNR_MD5_LEN]);
