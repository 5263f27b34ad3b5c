// The engine record (internal). One engine per endpoint owns its configuration, the three
// connection lookup tables (own CIDs, peer CIDs, stateless-reset tokens), the two connection
// queues (active: connections to process in this run, keyed by last_ticked_time; wake-up: idle
// connections keyed by next_tick_time), the TLS context, its log, its random source, the
// stateless-reset rate-limit counters, the ALPN registry, the default settings of new server
// connections and copies of the application's engine and transport callbacks.
//
// Every live connection sits in exactly one of the two queues (FNR_CONN_FLAG_WAIT_WAKEUP or
// FNR_CONN_FLAG_TICKING says which), or is being processed by a running main logic. Destroying
// the engine destroys exactly the connections found in the two queues.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"

struct fnr_str_hash_table_t;
struct fnr_pq_t;
struct fnr_tls_ctx_t;
struct fnr_random_generator_t;
struct fnr_engine_config_t;
struct fnr_tls_callbacks_t;

// Minimal circular doubly linked list head, used for lists the engine and connection own.
struct fnr_list_head_t {
    fnr_list_head_t *prev;
    fnr_list_head_t *next;
};

inline void fnr_list_init(fnr_list_head_t *head) { head->prev = head->next = head; }
inline bool fnr_list_empty(const fnr_list_head_t *head) { return head->next == head; }
inline void fnr_list_add_tail(fnr_list_head_t *node, fnr_list_head_t *head)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}
inline void fnr_list_del(fnr_list_head_t *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->prev = node->next = node;
}

// One registered application protocol. `link` comes first, so a list node is the entry.
struct fnr_alpn_entry_t {
    fnr_list_head_t link;
    char *alpn;                        // heap copy with a terminating NUL
    uint64_t alpn_len;                 // 1 to 255
    fnr_app_proto_callbacks_t app_cbs;
    void *alpn_ctx;                    // the protocol's per-ALPN context
};

#define FNR_RESET_CNT_SLOTS 16384      // stateless-reset rate-limit counters
#define FNR_ALPN_MAX_LEN 255
#define FNR_TOKEN_KEY_LEN 16
#define FNR_DEFAULT_RESET_KEY_LEN 32   // random reset key drawn when none is configured

// Scratch texts of the log helpers; each function overwrites its buffer and returns it.
#define FNR_CID_STR_BUF_LEN 41         // hex of a 20-byte ID plus NUL
#define FNR_SR_TOKEN_STR_BUF_LEN 33    // hex of a 16-byte token plus NUL
#define FNR_CONN_FLAG_STR_BUF_LEN 1024
#define FNR_FRAME_TYPE_STR_BUF_LEN 128
#define FNR_ADDR_STR_BUF_LEN 46

struct fnr_engine_t {
    fnr_engine_type_t eng_type;
    fnr_engine_callbacks_t eng_callbacks;     // copy of the application's table
    uint32_t eng_flags;                       // FNR_ENG_FLAG_RUNNING, FNR_ENG_FLAG_NO_DESTROY
    fnr_engine_config_t *config;              // owned

    fnr_str_hash_table_t *conns_hash;         // own CIDs (and a server's original DCID) -> connection
    fnr_str_hash_table_t *conns_hash_dcid;    // peer CIDs -> connection
    fnr_str_hash_table_t *conns_hash_sr_token;// peer's 16-byte reset tokens -> connection
    fnr_pq_t *conns_active_pq;                // key last_ticked_time
    fnr_pq_t *conns_wakeup_pq;                // key next_tick_time
    uint64_t last_turn_key;                   // the last last_ticked_time handed out (see engine_process.cc)

    uint8_t reset_sent_cnt[FNR_RESET_CNT_SLOTS];
    uint64_t reset_sent_cnt_cleared;          // microseconds, when the counters were last zeroed

    fnr_tls_ctx_t *tls_ctx;
    fnr_log_t *log;
    fnr_random_generator_t *rand_generator;
    void *user_data;                          // passed to set_event_timer, cid_generate, log writers

    fnr_transport_callbacks_t transport_cbs;  // copied again into every new connection
    fnr_list_head_t alpn_reg_list;            // fnr_alpn_entry_t, in registration order
    fnr_conn_settings_t default_conn_settings;// settings of new server connections

    char scid_buf[FNR_CID_STR_BUF_LEN];
    char dcid_buf[FNR_CID_STR_BUF_LEN];
    char sr_token_buf[FNR_SR_TOKEN_STR_BUF_LEN];
    char conn_flag_str_buf[FNR_CONN_FLAG_STR_BUF_LEN];
    char frame_type_str_buf[FNR_FRAME_TYPE_STR_BUF_LEN];
    char local_addr_str[FNR_ADDR_STR_BUF_LEN];
    char peer_addr_str[FNR_ADDR_STR_BUF_LEN];

    void *priv_ctx;                           // settable once

    uint8_t token_keys[4][FNR_TOKEN_KEY_LEN]; // address-validation token keys (server)
    uint8_t token_key_index;                  // key of new tokens, 0 to 3

    fnr_log_callbacks_t log_cbs;              // the three writer slots the engine and connection logs use

    // The application protocol's part of a server's early-data context (the settings its 0-RTT
    // data relies on), set with fnr_engine_set_early_data_context.
    uint8_t early_data_app[FNR_EARLY_DATA_APP_MAX];
    size_t early_data_app_len;

    // Server: connections announce disable_active_migration only with multipath off and this
    // clear (fnr_engine_set_active_migration).
    uint8_t allow_active_migration;

    // Client: the wire version new connections name in their Initials (0: their own), to draw a
    // Version Negotiation (fnr_engine_set_offered_version).
    uint32_t client_offered_version;

    // Receive memory of all connections against the configured budgets: bytes held out of order
    // (buffers and records of the pieces behind a gap), packets refused for it, and the credit
    // outstanding on streams with a budget of their own.
    uint64_t recv_ooo_held;
    uint64_t recv_ooo_refused;
    uint64_t own_window_held;
};

// fnr_engine_get_alpn_entry: the registry entry of the name, or NULL.
fnr_alpn_entry_t *fnr_engine_get_alpn_entry(fnr_engine_t *engine, const char *alpn, size_t alpn_len);

// fnr_engine_add_alpn: adds a name not registered yet: first to the TLS context's ALPN list
// (its error is returned), then as an entry at the end of the registry. Returns 0, or -603 when
// the entry or its name copy cannot be allocated (the name stays in the TLS context's list).
[[nodiscard]] int fnr_engine_add_alpn(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                      const fnr_app_proto_callbacks_t *ap_cbs, void *alp_ctx);

// fnr_engine_free_alpn_list: frees every entry with its name copy and its context (free()).
void fnr_engine_free_alpn_list(fnr_engine_t *engine);

// fnr_engine_derive_token_keys: a server engine's token keys: index = configured index AND 3,
// each key the MD5 digest of its configured key string.
void fnr_engine_derive_token_keys(fnr_engine_t *engine);

// fnr_engine_conn_tls_callbacks: the TLS callback table a new engine gives its TLS context (the
// connection's handlers, fnr_conn_tls_callbacks).
const fnr_tls_callbacks_t *fnr_engine_conn_tls_callbacks();
