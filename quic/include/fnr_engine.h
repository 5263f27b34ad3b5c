// The QUIC engine: one per endpoint (a client engine or a server engine), owning every connection
// of that endpoint. The application creates it, feeds it every received UDP datagram
// (fnr_engine_packet_process), runs its main logic whenever the one timer it was asked for fires
// (fnr_engine_main_logic), and is reached back only through the callback tables declared here:
//
//   fnr_engine_callbacks_t     timer, log writers, connection-ID generation, clock (per engine);
//   fnr_transport_callbacks_t  socket writes, accept/refuse, path and connection notices, saved
//                              client state, certificate handling (copied into every connection
//                              when it is created, so later changes reach only new connections);
//   fnr_app_proto_callbacks_t  connection, stream and datagram notices of an application protocol,
//                              registered per ALPN and copied into a connection once its ALPN is
//                              chosen.
//
// Threading: an engine and all its connections belong to one thread; nothing is locked. Every
// callback runs synchronously on that thread and may call back into the engine; a call of the
// main logic from inside one of the engine's own callbacks returns at once and the work is done by
// the running pass or by the next timer. Pointers handed to a callback are valid only during the
// call unless its comment says otherwise.
//
// Addresses are socket addresses (struct sockaddr_in / sockaddr_in6) passed with their length;
// the stack keeps at most 28 bytes of one.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"

struct fnr_engine_t;
struct fnr_conn_t;
struct fnr_stream_t;
struct fnr_engine_config_t;
struct fnr_engine_ssl_config_t;
struct sockaddr;

// ---- TLS settings ------------------------------------------------------------------------------

#define FNR_TLS_DEFAULT_CIPHERS "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"
#define FNR_TLS_DEFAULT_GROUPS "P-256:X25519:P-384:P-521"
#define FNR_TLS_DEFAULT_SESSION_TIMEOUT 604800u  // seconds, 7 days

// fnr_tls_cipher_list_check: FNR_OK when `list` is a colon-separated list of TLS 1.3 suite names
// (those of FNR_TLS_DEFAULT_CIPHERS, any case), FNR_EPARAM otherwise. An engine refuses to start
// with any other list, and a handshake that settles on a suite outside its list fails.
[[nodiscard]] int fnr_tls_cipher_list_check(const char *list);

// The engine's TLS settings, given by the application at engine creation and copied.
struct fnr_engine_ssl_config_t {
    char *private_key_file;         // PEM; a server needs it
    char *cert_file;                // PEM chain, leaf first; a server needs it
    char *ciphers;                  // NULL or empty: FNR_TLS_DEFAULT_CIPHERS
    char *groups;                   // NULL or empty: FNR_TLS_DEFAULT_GROUPS
    uint32_t session_timeout;       // seconds; 0 means 604800
    char *session_ticket_key_data;  // server ticket key, session_ticket_key_len bytes
    size_t session_ticket_key_len;  // 0 (BoringSSL's own rotating keys), 48 or 80
};

// ---- engine callbacks ------------------------------------------------------------------------

// set_event_timer: the application arms (or re-arms) its single engine timer so that it calls
// fnr_engine_main_logic after `wake_after` microseconds (at least 1). Called at the end of every
// main-logic and single-connection run with the time until the earliest pending connection timer
// (not called when no connection waits), with 1 when connections are left to run, and with 1 by
// a request to run at once. Must be set; a call is skipped when it is empty.
using fnr_set_event_timer_pt = void (*)(uint64_t wake_after, void *engine_user_data);

// log_write_error / log_write_stats: one formatted log line (not NUL-terminated) of `size` bytes
// at `level` (fnr_log_level_t). log_write_error gets fatal, error, warn, info and debug lines,
// and report and stats lines when log_write_stats is empty; log_write_stats gets report and stats
// lines. Empty: the lines are dropped. Must not call back into the engine.
using fnr_log_write_err_pt = void (*)(uint32_t level, const void *buf, size_t size, void *engine_user_data);

// log_write_qlog: an event-log line with its importance class. Only the event log writes here.
using fnr_log_write_event_pt = void (*)(uint32_t importance, const void *buf, size_t size,
                                        void *engine_user_data);

// cid_generate: the application may choose the leading bytes of a new local connection ID.
// `ref_cid` is the connection's current SCID when further IDs are issued, the client's chosen
// destination ID for a new server connection or a Retry, and NULL for a new client connection.
// Writes up to `cid_len` bytes into `out` and returns how many it wrote (0..cid_len); the stack
// fills the rest with random bytes. A negative result fails the generation (-632). Empty: all
// bytes are random.
using fnr_cid_generate_pt = ssize_t (*)(const fnr_cid_t *ref_cid, uint8_t *out, size_t cid_len,
                                        void *engine_user_data);

// alt_clock: stored into the process-wide second clock when set; never called.
// clock: microseconds; when set it becomes the process-wide time source of the whole stack (every
// engine of the process shares the clock installed last). Empty: wall-clock microseconds.
using fnr_clock_pt = uint64_t (*)();

// The engine callbacks, 8 slots in this order.
struct fnr_engine_callbacks_t {
    fnr_set_event_timer_pt set_event_timer;   // 0
    fnr_log_write_err_pt log_write_error;     // 1
    fnr_log_write_err_pt log_write_stats;     // 2
    fnr_log_write_event_pt log_write_qlog;   // 3
    fnr_cid_generate_pt cid_generate;         // 4
    void *reserved;                           // 5, never read
    fnr_clock_pt alt_clock;                   // 6
    fnr_clock_pt clock;                       // 7
};

// ---- transport callbacks ---------------------------------------------------------------------
// `conn_user_data` is the connection's user data (fnr_conn_set_user_data), and for a server
// connection not yet accepted the packet user data that came with its first datagram.
// Socket writes return the bytes (or datagrams) written, or one of the fnr_write_result_t codes.

// What a socket write callback returns when it did not write everything.
enum fnr_write_result_t : int {
    // The path can never send again (its interface or address is gone, its socket is broken):
    // the path ends, closed when multipath has another path that can carry the connection, else
    // the connection moves to CLOSED. The packets go back to the connection's lists (-615).
    FNR_WRITE_FAILED = -1,
    // The socket would block: nothing is lost, the packets wait on their path and are sent again
    // in a later step (-610).
    FNR_WRITE_BLOCKED = -2,
    // The local stack refused the datagram (a firewall rule, a full device queue, a route that
    // refuses it): a transient failure of that datagram only. It counts as sent and is lost on
    // its path, so loss recovery answers for it as for a datagram lost on the way; the path and
    // the connection live on. For a batch: every datagram of the batch was refused.
    FNR_WRITE_REFUSED = -3,
};

// server_accept: a server's new connection passed the token check and its TLS is set up. 0
// accepts; nonzero closes the connection with CONNECTION_REFUSED. Empty: accepted, but the
// connection keeps sending through conn_send_packet_before_accept.
using fnr_server_accept_pt = int (*)(fnr_engine_t *engine, fnr_conn_t *conn, const fnr_cid_t *scid,
                                     void *conn_user_data);

// server_refuse: an accepted server connection is destroyed before the application protocol
// created its connection object. The application's last notice for that connection.
using fnr_server_refuse_pt = void (*)(fnr_engine_t *engine, fnr_conn_t *conn, const fnr_cid_t *scid,
                                      void *conn_user_data);

// stateless_reset: sends a stateless reset packet the engine built for an unknown connection
// ID. A negative result is returned to the caller of fnr_engine_packet_process; anything else
// counts as sent. Empty: nothing is sent.
using fnr_stateless_reset_pt = ssize_t (*)(const uint8_t *buf, size_t size, const struct sockaddr *peer_addr,
                                           uint32_t peer_addrlen, const struct sockaddr *local_addr,
                                           uint32_t local_addrlen, void *packet_user_data);

// write_socket: sends one datagram of a connection that has no write_socket_ex. Must return
// `size`, or FNR_WRITE_BLOCKED, FNR_WRITE_REFUSED or FNR_WRITE_FAILED (the connection moves to
// CLOSED); anything else fails the send with -615 and the packet is sent again later.
using fnr_write_socket_pt = ssize_t (*)(const uint8_t *buf, size_t size, const struct sockaddr *peer_addr,
                                        uint32_t peer_addrlen, void *conn_user_data);

// write_mmsg: batch send of `count` datagrams when write_mmsg_ex is empty; returns the number of
// datagrams it took (sent, or refused and so lost; the rest are offered again), or one of the
// fnr_write_result_t codes as for write_socket.
using fnr_write_mmsg_pt = ssize_t (*)(const struct iovec *msgs, unsigned int count,
                                      const struct sockaddr *peer_addr, uint32_t peer_addrlen,
                                      void *conn_user_data);

// write_socket_ex: preferred single send, on the path `path_id` to that path's peer address;
// results as write_socket, except that FNR_WRITE_FAILED marks the path failed (closed when
// multipath has another path that can carry the connection, else the connection moves to CLOSED). Required for multipath clients and
// for servers that follow NAT rebinding (the only way a PATH_CHALLENGE is sent there).
using fnr_write_socket_ex_pt = ssize_t (*)(uint64_t path_id, const uint8_t *buf, size_t size,
                                           const struct sockaddr *peer_addr, uint32_t peer_addrlen,
                                           void *conn_user_data);

// write_mmsg_ex: preferred batch send, per path; results as write_mmsg.
using fnr_write_mmsg_ex_pt = ssize_t (*)(uint64_t path_id, const struct iovec *msgs, unsigned int count,
                                         const struct sockaddr *peer_addr, uint32_t peer_addrlen,
                                         void *conn_user_data);

// scid_update_notify: the connection started using another of its own connection IDs.
using fnr_conn_update_cid_notify_pt = void (*)(fnr_conn_t *conn, const fnr_cid_t *retire_cid,
                                               const fnr_cid_t *new_cid, void *conn_user_data);

// save_token: client, for every NEW_TOKEN frame received; hand it back at the next connect.
using fnr_save_token_pt = void (*)(const uint8_t *token, uint32_t token_len, void *conn_user_data);

// save_session: client, for every session ticket that allows early data, as PEM text.
// save_transport_params: client, the peer's transport parameters as remembered-parameter text
// (at most 8192 bytes). Both are handed back at the next connect for 0-RTT.
using fnr_save_string_pt = void (*)(const char *data, size_t data_len, void *conn_user_data);

// cert_verify: client, the TLS library's verification of the server chain failed with an error
// the application may overrule. `certs[i]` holds `cert_len[i]` DER bytes. 0 accepts the chain,
// nonzero keeps the rejection. Empty: the rejection stands.
using fnr_cert_verify_pt = int (*)(const unsigned char *certs[], const size_t cert_len[], size_t certs_len,
                                   void *conn_user_data);

// ready_to_create_path_notify: multipath, once per connection when a path ID with unused
// connection IDs on both sides first becomes available.
using fnr_conn_ready_to_create_path_notify_pt = void (*)(const fnr_cid_t *scid, void *conn_user_data);

// path_created_notify: server, a new path of the peer was set up from its first packet. Nonzero
// fails that packet's processing.
using fnr_path_created_notify_pt = int (*)(fnr_conn_t *conn, const fnr_cid_t *scid, uint64_t path_id,
                                           void *conn_user_data);

// path_removed_notify: a path reached its end.
using fnr_path_removed_notify_pt = void (*)(const fnr_cid_t *scid, uint64_t path_id, void *conn_user_data);

// conn_closing_notify: once per connection, at the start of its next processing run after it
// began to close; `err_code` is the connection's error code. Result ignored.
using fnr_conn_closing_notify_pt = int (*)(fnr_conn_t *conn, const fnr_cid_t *scid, uint64_t err_code,
                                           void *conn_user_data);

// peer_addr_changed_notify: a PATH_RESPONSE confirmed a new peer address of the first path.
using fnr_conn_peer_addr_changed_notify_pt = void (*)(fnr_conn_t *conn, void *conn_user_data);

// path_peer_addr_changed_notify: the same for another path when multipath is on.
using fnr_path_peer_addr_changed_notify_pt = void (*)(fnr_conn_t *conn, uint64_t path_id, void *conn_user_data);

// cert_select: server, per handshake with a server name. Set *chain, *crt and *key to the TLS
// library's objects (STACK_OF(X509), X509, EVP_PKEY; they stay the application's) and return 0
// to select them; any other outcome keeps the TLS context's own certificate. Empty: the
// context's certificate is used.
using fnr_cert_select_pt = int (*)(const char *sni, void **chain, void **crt, void **key, void *conn_user_data);

// hello_notify: kind 0 for a ClientHello the endpoint received, 1 for a ServerHello it sent,
// with the handshake message bytes.
using fnr_hello_notify_pt = void (*)(uint32_t kind, const uint8_t *msg, size_t msg_len, void *conn_user_data);

// retry_decide: server, the first Initial carries no valid token and no Retry was sent yet.
// 1 sends a Retry; any other value lets the handshake go on. For a QUIC version 1 Initial the
// engine asks before it makes the connection: conn is NULL, scid the Initial's destination ID and
// conn_user_data the datagram's user data; a Retry then leaves without any connection.
using fnr_retry_decide_pt = int (*)(fnr_engine_t *engine, fnr_conn_t *conn, const fnr_cid_t *scid,
                                    void *conn_user_data);

// conn_send_packet_before_accept: server, sends a Retry and every datagram of a connection not
// yet accepted; must return `size`, FNR_WRITE_REFUSED counts as sent (lost), anything else fails
// the send with -615. Empty: such sends fail with -615.
using fnr_send_before_accept_pt = fnr_write_socket_pt;

// first_initial_admit: server, an Initial for no connection is about to make one (it carries a
// valid token, or no Retry was asked for it): 0 makes the connection; any other value drops the
// datagram, with no connection made and nothing sent. peer is the datagram's source and
// conn_user_data the datagram's user data. Lets a server turn away sources it holds enough
// connections of before any connection state is made for them. Empty: every such Initial opens.
using fnr_first_initial_admit_pt = int (*)(fnr_engine_t *engine, const struct sockaddr *peer, uint32_t peer_len,
                                           void *conn_user_data);

// The transport callbacks, 23 slots in this order.
struct fnr_transport_callbacks_t {
    fnr_server_accept_pt server_accept;                                    // 0
    fnr_server_refuse_pt server_refuse;                                    // 1
    fnr_stateless_reset_pt stateless_reset;                                // 2
    fnr_write_socket_pt write_socket;                                      // 3
    fnr_write_mmsg_pt write_mmsg;                                          // 4
    fnr_write_socket_ex_pt write_socket_ex;                                // 5
    fnr_write_mmsg_ex_pt write_mmsg_ex;                                    // 6
    fnr_conn_update_cid_notify_pt scid_update_notify;                      // 7
    fnr_save_token_pt save_token;                                          // 8
    fnr_save_string_pt save_session;                                       // 9
    fnr_save_string_pt save_transport_params;                              // 10
    fnr_cert_verify_pt cert_verify;                                        // 11
    fnr_conn_ready_to_create_path_notify_pt ready_to_create_path_notify;   // 12
    fnr_path_created_notify_pt path_created_notify;                        // 13
    fnr_path_removed_notify_pt path_removed_notify;                        // 14
    fnr_conn_closing_notify_pt conn_closing_notify;                        // 15
    fnr_conn_peer_addr_changed_notify_pt peer_addr_changed_notify;         // 16
    fnr_path_peer_addr_changed_notify_pt path_peer_addr_changed_notify;    // 17
    fnr_cert_select_pt cert_select;                                        // 18
    fnr_hello_notify_pt hello_notify;                                      // 19
    fnr_retry_decide_pt retry_decide;                                      // 20
    fnr_send_before_accept_pt conn_send_packet_before_accept;              // 21
    fnr_first_initial_admit_pt first_initial_admit;                        // 22
};

// ---- application-protocol callbacks ----------------------------------------------------------
// `user_data` is the connection's user data, `proto_data` the application protocol's
// per-connection object (set through fnr_conn_set_alp_user_data).

// conn_create_notify: the connection's ALPN was chosen; the protocol creates its connection
// object. Nonzero destroys the connection.
using fnr_conn_notify_pt = int (*)(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data, void *proto_data);
// conn_handshake_finished: the handshake completed.
using fnr_handshake_finished_pt = void (*)(fnr_conn_t *conn, void *user_data, void *proto_data);
// conn_ping_acked: an application PING was acknowledged, once per PING; `ping_user_data` is what
// the application passed when it sent the PING.
using fnr_conn_ping_ack_notify_pt = void (*)(fnr_conn_t *conn, const fnr_cid_t *cid, void *ping_user_data,
                                             void *user_data, void *proto_data);

// Connection notices, 4 slots in this order.
struct fnr_conn_callbacks_t {
    fnr_conn_notify_pt conn_create_notify;
    fnr_conn_notify_pt conn_close_notify;        // the connection ends (its last notice); result ignored
    fnr_handshake_finished_pt conn_handshake_finished;
    fnr_conn_ping_ack_notify_pt conn_ping_acked;
};

// Stream notices get the stream and the stream's user data. read/write: a negative result raises
// INTERNAL_ERROR on the connection. create: nonzero suppresses the stream's close notice. close:
// the stream is destroyed; result ignored.
using fnr_stream_notify_pt = int (*)(fnr_stream_t *stream, void *strm_user_data);
// stream_closing_notify: a RESET_STREAM arrived for the stream with this application error code.
using fnr_stream_closing_notify_pt = void (*)(fnr_stream_t *stream, uint64_t err_code, void *strm_user_data);

// Stream notices, 5 slots in this order.
struct fnr_stream_callbacks_t {
    fnr_stream_notify_pt stream_read_notify;
    fnr_stream_notify_pt stream_write_notify;
    fnr_stream_notify_pt stream_create_notify;
    fnr_stream_notify_pt stream_close_notify;
    fnr_stream_closing_notify_pt stream_closing_notify;
};

// Datagram notices get the connection and the datagram user data `dgram_data`.
// datagram_read_notify: one received DATAGRAM frame; `recv_delay` is microseconds since its packet
// arrived.
using fnr_datagram_read_notify_pt = void (*)(fnr_conn_t *conn, void *dgram_data, const void *data, size_t data_len,
                                             uint64_t recv_delay);
// datagram_write_notify: sending may succeed again after -610.
using fnr_datagram_write_notify_pt = void (*)(fnr_conn_t *conn, void *dgram_data);
// datagram_acked_notify: the datagram with this id (or a copy of its packet) was acknowledged.
using fnr_datagram_acked_notify_pt = void (*)(fnr_conn_t *conn, uint64_t dgram_id, void *dgram_data);
// datagram_lost_notify: the packet carrying this datagram was declared lost; 1 asks the stack to
// send the datagram again, any other value lets it go.
using fnr_datagram_lost_notify_pt = int (*)(fnr_conn_t *conn, uint64_t dgram_id, void *dgram_data);
// datagram_mss_updated_notify: the largest datagram that fits one packet changed (0 = none).
using fnr_datagram_mss_updated_notify_pt = void (*)(fnr_conn_t *conn, size_t mss, void *dgram_data);

// Datagram notices, 5 slots in this order.
struct fnr_datagram_callbacks_t {
    fnr_datagram_read_notify_pt datagram_read_notify;
    fnr_datagram_write_notify_pt datagram_write_notify;
    fnr_datagram_acked_notify_pt datagram_acked_notify;
    fnr_datagram_lost_notify_pt datagram_lost_notify;
    fnr_datagram_mss_updated_notify_pt datagram_mss_updated_notify;
};

// The per-ALPN record an application protocol registers: 14 slots, stored and returned whole.
struct fnr_app_proto_callbacks_t {
    fnr_conn_callbacks_t conn_cbs;
    fnr_stream_callbacks_t stream_cbs;
    fnr_datagram_callbacks_t dgram_cbs;
};

// ---- engine ----------------------------------------------------------------------------------

// Engine flag bits (fnr_engine_t.eng_flags).
#define FNR_ENG_FLAG_RUNNING 0x1u      // the main logic or the single-connection logic is running
#define FNR_ENG_FLAG_NO_DESTROY 0x2u   // finished connections are parked until the next main logic

// fnr_engine_create: makes an engine of `type` (FNR_ENGINE_SERVER or FNR_ENGINE_CLIENT).
// `config` may be NULL (the built-in default of the type); it is copied. `ssl_config` is
// required. Both callback tables are copied; a set `clock`/`alt_clock` slot replaces the
// process-wide clocks. When the configuration has no stateless-reset key, the engine draws a
// random 32-byte key. Returns the engine, or NULL on: batch sending switched on without
// write_mmsg or write_mmsg_ex; a configuration that fails its check; no TLS configuration; a
// TLS context that cannot be made; no memory. Nothing is left allocated on failure.
fnr_engine_t *fnr_engine_create(fnr_engine_type_t type, const fnr_engine_config_t *config,
                                const fnr_engine_ssl_config_t *ssl_config, const fnr_engine_callbacks_t *engine_cbs,
                                const fnr_transport_callbacks_t *transport_cbs, void *user_data);

// fnr_engine_destroy: destroys every connection still queued, the ALPN registry (with each
// entry's context) and the engine. NULL is accepted.
void fnr_engine_destroy(fnr_engine_t *engine);

// fnr_engine_set_callback: replaces both callback copies of the engine and, where the new table
// sets them, the process-wide clocks. Existing connections keep their transport callbacks.
void fnr_engine_set_callback(fnr_engine_t *engine, const fnr_engine_callbacks_t *engine_cbs,
                             const fnr_transport_callbacks_t *transport_cbs);

// fnr_engine_set_config: applies `config` to a live engine with the copy rules of the engine
// configuration. The whole record is checked first, so a failed call changes nothing. Sizes and
// log settings read only at creation, and the connection-ID length (short headers of existing
// connections are parsed with it), keep their creation values. A server engine derives its token
// keys again. Returns 0, or -1 for a NULL argument or a record that fails the check.
[[nodiscard]] int fnr_engine_set_config(fnr_engine_t *engine, const fnr_engine_config_t *config);

// fnr_engine_set_log_level: sets the level of the engine log (existing connection logs keep
// theirs).
void fnr_engine_set_log_level(fnr_engine_t *engine, uint32_t log_level);

// fnr_engine_config_get_cid_len: the engine's connection-ID length.
uint8_t fnr_engine_config_get_cid_len(const fnr_engine_t *engine);

// fnr_engine_check_batch_send_config: false when batch sending is switched on in `config` while
// both batch callbacks are empty; true otherwise (also for a NULL config).
bool fnr_engine_check_batch_send_config(const fnr_engine_config_t *config, const fnr_transport_callbacks_t *cbs);

// fnr_engine_batch_send_usable: whether the send step uses the batch callbacks for this
// connection: batch sending on, a batch callback set, the connection's batch_send_off clear and,
// on a server engine, the connection accepted.
bool fnr_engine_batch_send_usable(const fnr_engine_t *engine, const fnr_conn_t *conn);

// fnr_engine_get_private_ptr / fnr_engine_set_private_ptr: one application pointer. Setting
// succeeds once (0); later calls return -612 and keep the first pointer.
void *fnr_engine_get_private_ptr(const fnr_engine_t *engine);
[[nodiscard]] int fnr_engine_set_private_ptr(fnr_engine_t *engine, void *priv);

// fnr_engine_set_early_data_context: what the application protocol adds to a server's early-data
// context: the settings its 0-RTT data relies on (HTTP/3 gives its SETTINGS). The context also
// holds the transport parameters 0-RTT relies on; a session ticket issued under another context
// has its 0-RTT rejected and the handshake goes on in 1-RTT. Connections created later use it.
// Returns 0; -611 for a NULL engine, data NULL with a nonzero length, or more than
// FNR_EARLY_DATA_APP_MAX bytes.
#define FNR_EARLY_DATA_APP_MAX 256
[[nodiscard]] int fnr_engine_set_early_data_context(fnr_engine_t *engine, const uint8_t *data, size_t len);

// fnr_engine_set_active_migration: whether connections created from now on let the peer migrate
// actively while multipath is off (nonzero: disable_active_migration is left out of their
// transport parameters; 0, the default: it is announced). With multipath on it is never
// announced. Returns 0; -611 for a NULL engine.
[[nodiscard]] int fnr_engine_set_active_migration(fnr_engine_t *engine, uint8_t allow);

// fnr_engine_set_offered_version: client; connections created from now on name `version` (a
// wire value; 0 goes back to their own) in the version field of their Initials while keeping
// their own version's keys, so that a server lacking it answers with Version Negotiation (RFC
// 9000 6), which ends the attempt (the close code is VERSION_NEGOTIATION_ERROR, 0x53); the
// application then connects again with a version from the server's list. For tests of a
// server's Version Negotiation. Returns 0; -611 for a NULL or server engine.
[[nodiscard]] int fnr_engine_set_offered_version(fnr_engine_t *engine, uint32_t version);

// ---- ALPN registry (names compared byte for byte with their lengths) --------------------------

// fnr_engine_register_alpn: registers an application protocol under `alpn` (1..255 bytes).
// A name registered already gets the new callbacks and context (the TLS context is untouched).
// Returns 0; -611 for a NULL name or bad length; -603 no memory; errors of the TLS context's
// ALPN list.
[[nodiscard]] int fnr_engine_register_alpn(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                           const fnr_app_proto_callbacks_t *ap_cbs, void *alp_ctx);

// fnr_engine_unregister_alpn: removes the entry (its context stays the caller's) and the name
// from the TLS context's list. Returns that removal's result; -640 when not registered.
[[nodiscard]] int fnr_engine_unregister_alpn(fnr_engine_t *engine, const char *alpn, size_t alpn_len);

// fnr_engine_get_alpn_ctx: the context registered with the name, or NULL.
void *fnr_engine_get_alpn_ctx(fnr_engine_t *engine, const char *alpn, size_t alpn_len);

// fnr_engine_get_alpn_callbacks: copies the callbacks registered with the name into *out.
// Returns 0; -611 for a NULL name, zero length or NULL out; -639 when not registered.
[[nodiscard]] int fnr_engine_get_alpn_callbacks(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                                fnr_app_proto_callbacks_t *out);

// fnr_clock_now: the stack's current time in microseconds: the clock an engine installed (its
// callback table's clock slot), else wall-clock time. The recv_time of fnr_engine_packet_process
// is read from it.
uint64_t fnr_clock_now();

// ---- driving the engine (defined with the packet intake and main logic) ----------------------

// Receive time meaning "now": fnr_engine_packet_process stamps such a datagram with the stack's
// clock at the call (the engine callback table's clock, else wall-clock microseconds).
#define FNR_RECV_TIME_NOW 0u

// fnr_engine_packet_process: one received UDP datagram, received at recv_time (microseconds on
// the engine's clock; FNR_RECV_TIME_NOW, 0, stands for the time of the call). Returns 0; -604
// unparsable connection IDs; -606 a new server connection could not be created; -608 no
// connection; -616 the connection could not be queued; or the connection's processing error.
[[nodiscard]] int fnr_engine_packet_process(fnr_engine_t *engine, const unsigned char *packet_in_buf,
                                            size_t packet_in_size, const struct sockaddr *local_addr,
                                            uint32_t local_addrlen, const struct sockaddr *peer_addr,
                                            uint32_t peer_addrlen, uint64_t recv_time, void *user_data);

// fnr_engine_main_logic: one run of the engine (timers, processing, sending, destruction of
// finished connections); call it whenever the timer asked for by set_event_timer fires.
void fnr_engine_main_logic(fnr_engine_t *engine);
