// HTTP/3 over the QUIC engine: the public API of the HTTP/3 layer (requests, HTTP/3 datagrams,
// settings and the application's callbacks).
//
// Which headers are public: an application of the stack (the tunnel library, the test tools)
// includes only headers under quic/include/: fnr_engine.h, fnr_engine_config.h, fnr_conn.h,
// fnr_path.h, fnr_ops.h, fnr_types.h, fnr_result.h, this header and fnr_masque.h (the capsule,
// HTTP datagram and CONNECT-IP codec). Everything they declare is a contract: each call says
// what it does and the codes it returns, each callback when it fires and what its result does.
// The headers under quic/transport, quic/multipath, quic/http3 and the other folders are the
// stack's own: they include these public headers and add the records and calls the layers use
// among themselves; an application must not include them, and they may change at any time. The
// HTTP/3 connection and request records are opaque here; they are reached only through the calls
// below.
//
// Model: fnr_h3_ctx_init registers the ALPNs "h3" and "h3-29" with an engine, each with a copy
// of the application's fnr_h3_callbacks_t and default local settings. Every QUIC connection that
// negotiates one of these ALPNs gets an fnr_h3_conn_t (built inside fnr_h3_connect at a client,
// when the handshake selects the ALPN at a server), which opens the control and QPACK streams and
// sends SETTINGS. Requests (fnr_h3_request_t) are HTTP message exchanges on bidirectional
// streams: a client opens them with fnr_h3_request_create, a server's come into being when the
// peer's stream delivers its first bytes. HTTP/3 datagrams (RFC 9297) go through
// fnr_h3_ext_datagram_send and arrive at dgram_read_notify.
//
// Threading: everything runs on the engine's thread; every callback is called synchronously from
// inside an engine call (packet processing, the main logic, or a call of this API). A callback may
// call this API (send on a request, close it, open a request), but must not destroy the engine or
// the HTTP/3 connection (it closes the QUIC connection instead). Pointers a callback receives are
// valid only during the call unless its comment says otherwise.
//
// Results: negative ints, 0 success (the -600 codes are the engine's, fnr_result.h). A failing
// call changes nothing unless its comment says otherwise.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"

struct fnr_h3_conn_t;            // opaque: one per HTTP/3 QUIC connection
struct fnr_h3_request_t;         // opaque: one per request stream
struct fnr_h3_ext_bytestream_t;  // opaque: bytestream extension (never on in this program)
struct fnr_stream_settings_t;
struct fnr_conn_ssl_config_t;
struct sockaddr;

// ---- result codes --------------------------------------------------------------------------

enum : int {
    FNR_H3_ESECOND_SETTINGS = -261,    // a second SETTINGS frame on the control stream
    FNR_H3_ESETTINGS_PARSE = -265,     // a SETTINGS payload could not be applied

    FNR_H3_ENOMEM = -800,              // no memory (request layer, header lists, blocked data)
    FNR_H3_ESTREAM_CREATE = -801,      // an HTTP/3 stream cannot be created for a peer stream
    FNR_H3_EREQUEST_CREATE = -802,     // a request object cannot be created
    FNR_H3_ECONN_CREATE = -804,        // the HTTP/3 connection cannot be created
    FNR_H3_EUNI_STREAM = -808,         // a unidirectional stream's data cannot be processed
    FNR_H3_EREQUEST_STREAM = -809,     // a request stream's data cannot be processed, or blocked data over its limit
    FNR_H3_EPARAM = -811,              // bad argument (request layer, header lists)
    FNR_H3_EBUF_SMALL = -812,          // output buffer too small (priority text)
    FNR_H3_EFRAME = -813,              // malformed frame or frame sequence
    FNR_H3_EUNI_TYPE = -814,           // a peer unidirectional stream is not acceptable
    FNR_H3_EDATA_STATE = -816,         // more DATA payload sent than the frame's length
    FNR_H3_ESECTION = -823,            // a header section is not acceptable (too large, forbidden field, a third section)
    FNR_H3_ESETTINGS_VALUE = -824,     // invalid SETTINGS value
    FNR_H3_EBLOCKED_STREAMS = -825,    // too many streams blocked on QPACK
    FNR_H3_ESTREAM_READ = -826,        // the QUIC stream cannot be read
    FNR_H3_EPRIORITY = -827,           // invalid priority
    FNR_H3_EBIDI_TYPE = -828,          // unexpected BIDI_STREAM_TYPE value
    FNR_H3_EBYTESTREAM_CREATE = -829,  // a bytestream object cannot be created
    FNR_H3_EBYTESTREAM = -830,         // a bytestream's data cannot be processed
    FNR_H3_EREQUEST_ONLY_FRAME = -833, // a request-only frame on the control stream
    FNR_H3_EMISSING_SETTINGS = -834,   // the control stream did not start with SETTINGS
    FNR_H3_ECONTROL_ONLY_FRAME = -835, // a control-only frame, or a misplaced PUSH_PROMISE, on a request stream
    FNR_H3_EMAX_PUSH_ID = -836,        // a misplaced or decreasing MAX_PUSH_ID
    FNR_H3_ESTREAM_ERROR = -837,       // a stream error: only that stream is reset, with the code it records
};

// HTTP/3 application error codes on the wire (RFC 9114 section 8.1, RFC 9204 section 6, RFC 9297
// section 2.1): what a connection or stream error carries to the peer, what
// fnr_h3_conn_get_error and h3_request_closing_notify report.
enum fnr_h3_err_code_t : uint64_t {
    H3_DATAGRAM_ERROR = 0x33,          // HTTP datagram rules broken (RFC 9297)

    H3_NO_ERROR = 0x100,
    H3_GENERAL_PROTOCOL_ERROR = 0x101,
    H3_INTERNAL_ERROR = 0x102,
    H3_STREAM_CREATION_ERROR = 0x103,
    H3_CLOSED_CRITICAL_STREAM = 0x104,
    H3_FRAME_UNEXPECTED = 0x105,
    H3_FRAME_ERROR = 0x106,
    H3_EXCESSIVE_LOAD = 0x107,
    H3_ID_ERROR = 0x108,
    H3_SETTINGS_ERROR = 0x109,
    H3_MISSING_SETTINGS = 0x10a,
    H3_REQUEST_REJECTED = 0x10b,
    H3_REQUEST_CANCELLED = 0x10c,
    H3_REQUEST_INCOMPLETE = 0x10d,
    H3_MESSAGE_ERROR = 0x10e,
    H3_CONNECT_ERROR = 0x10f,
    H3_VERSION_FALLBACK = 0x110,

    QPACK_DECOMPRESSION_FAILED = 0x200,
    QPACK_ENCODER_STREAM_ERROR = 0x201,
    QPACK_DECODER_STREAM_ERROR = 0x202,
};

// ---- settings ------------------------------------------------------------------------------

// The HTTP/3 settings of one side. The local record is sent in SETTINGS; the peer's record holds
// all ones in the first five fields and 0 in the last two until the peer's SETTINGS arrive.
struct fnr_h3_conn_settings_t {
    uint64_t max_field_section_size;       // sent as SETTINGS_MAX_FIELD_SECTION_SIZE
    uint64_t max_pushes;                   // never sent
    uint64_t qpack_enc_max_table_capacity; // never sent; caps the local encoder's table
    uint64_t qpack_dec_max_table_capacity; // sent as SETTINGS_QPACK_MAX_TABLE_CAPACITY
    uint64_t qpack_blocked_streams;        // sent as SETTINGS_QPACK_BLOCKED_STREAMS
    uint64_t enable_connect_protocol;      // non-zero: SETTINGS_ENABLE_CONNECT_PROTOCOL 1 is sent
    uint64_t h3_datagram;                  // non-zero: SETTINGS_H3_DATAGRAM 1 is sent
};

// ---- header fields ---------------------------------------------------------------------------
//
// A list the stack returns (a received header or trailer section) is the request's: the caller
// reads it until the request goes and never frees it. A list the application passes in stays
// the application's; the stack only reads it during the call. Names and values are bytes with a
// length, not NUL-terminated.

// Header field flags, read by the QPACK encoder and set by the decoder.
enum : uint8_t {
    FNR_HTTP_HEADER_FLAG_NEVER_INDEX = 0x1,       // literal with a literal name, no table look-up
    FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE = 0x2, // the value stays out of tables; the name may be referenced
};

// Kinds of reference the QPACK encoder reports.
enum : uint8_t {
    FNR_HTTP_HEADER_REF_LITERAL = 0,
    FNR_HTTP_HEADER_REF_NAME = 1,
    FNR_HTTP_HEADER_REF_FULL = 2,
};

struct fnr_http_header_t {
    const char *name;
    size_t name_len;
    const char *value;
    size_t value_len;
    uint8_t flags;      // FNR_HTTP_HEADER_FLAG_*
    uint8_t report_ref; // non-zero: the encoder writes the reference kind it used into *origin
    uint8_t ref_kind;   // FNR_HTTP_HEADER_REF_*, reported by the encoder
    // The caller's own entry, set in the copies the request layer makes before encoding; callers
    // leave it NULL.
    fnr_http_header_t *origin;
};

struct fnr_http_headers_t {
    fnr_http_header_t *headers; // array of capacity entries
    size_t count;               // entries in use
    size_t capacity;            // entries allocated
    size_t total;               // sum of the name and value lengths of the entries in use
};

// Read flags, passed to h3_request_read_notify and kept until the application read what they
// announce.
enum : uint32_t {
    FNR_H3_READ_HEADER = 0x1,    // the header section can be read (fnr_h3_request_recv_headers)
    FNR_H3_READ_BODY = 0x2,      // body bytes can be read (fnr_h3_request_recv_body)
    FNR_H3_READ_TRAILER = 0x4,   // the trailer section can be read (fnr_h3_request_recv_headers)
    FNR_H3_READ_EMPTY_FIN = 0x8, // the stream ended with nothing left to read (always alone)
};

// ---- the application's callbacks -------------------------------------------------------------
//
// Any slot may be NULL (skipped). Each slot gets user data last: the HTTP/3 connection's
// (fnr_h3_conn_set_user_data; the QUIC connection's user data at first) for the connection group,
// the request's (given at creation or fnr_h3_request_set_user_data) for the request group, the
// datagram user data (fnr_h3_ext_datagram_set_user_data) for the datagram group.

// Connection group (slots 0 to 4).
struct fnr_h3_conn_callbacks_t {
    // h3_conn_create_notify: the HTTP/3 connection of a new QUIC connection has been built (its
    // streams are opened right after). `cid` is the connection's source CID, valid until the
    // close notice. Non-zero refuses the connection (it is destroyed, no close notice follows).
    int (*h3_conn_create_notify)(fnr_h3_conn_t *h3c, const fnr_cid_t *cid, void *h3c_user_data);
    // h3_conn_close_notify: the HTTP/3 connection is destroyed; its last notice, only after slot 0
    // was set and returned 0. Nothing may be called on h3c or its requests afterwards. Result
    // ignored.
    int (*h3_conn_close_notify)(fnr_h3_conn_t *h3c, const fnr_cid_t *cid, void *h3c_user_data);
    // h3_conn_handshake_finished: the QUIC handshake completed.
    void (*h3_conn_handshake_finished)(fnr_h3_conn_t *h3c, void *h3c_user_data);
    // h3_conn_ping_acked: a PING sent with fnr_h3_conn_send_ping and user data was acknowledged.
    void (*h3_conn_ping_acked)(fnr_h3_conn_t *h3c, const fnr_cid_t *cid, void *ping_user_data, void *h3c_user_data);
    // h3_conn_init_settings: during creation, before the local settings are used; the settings
    // may be changed in place.
    void (*h3_conn_init_settings)(fnr_h3_conn_t *h3c, fnr_h3_conn_settings_t *settings, void *h3c_user_data);
};

// Request group (slots 5 to 9).
struct fnr_h3_request_callbacks_t {
    // h3_request_create_notify: inside fnr_h3_request_create for a local request, at the first
    // bytes of the peer's stream otherwise (the user data is then NULL; set it here). Non-zero
    // refuses a peer's request: its stream is reset and stopped with H3_REQUEST_REJECTED and the
    // request is destroyed (h3_request_close_notify follows); for a local request it makes
    // fnr_h3_request_create fail and return NULL (its stream goes, and h3_request_close_notify
    // follows too).
    int (*h3_request_create_notify)(fnr_h3_request_t *h3r, void *h3r_user_data);
    // h3_request_close_notify: the request is destroyed; its last notice, nothing may be called on
    // it afterwards. Result ignored.
    int (*h3_request_close_notify)(fnr_h3_request_t *h3r, void *h3r_user_data);
    // h3_request_read_notify: received data can be read; `flags` holds every pending
    // FNR_H3_READ_* bit. The request may be closed from inside. A negative result is a failure of
    // the stream's processing: the connection closes (H3_INTERNAL_ERROR unless an error was
    // raised before).
    int (*h3_request_read_notify)(fnr_h3_request_t *h3r, uint32_t flags, void *h3r_user_data);
    // h3_request_write_notify: the stream can take data again after a send that was not taken in
    // full; offer the rest again. A negative result is handled as for the read notice.
    int (*h3_request_write_notify)(fnr_h3_request_t *h3r, void *h3r_user_data);
    // h3_request_closing_notify: the transport starts closing the stream; `err` is the
    // application error code the peer reset it with (or the local one).
    void (*h3_request_closing_notify)(fnr_h3_request_t *h3r, uint64_t err, void *h3r_user_data);
};

// Datagram group (slots 10 to 14).
struct fnr_h3_dgram_callbacks_t {
    // dgram_read_notify: one received HTTP datagram payload (quarter stream ID first, see
    // fnr_masque.h); `recv_delay` is microseconds since its packet arrived. The bytes lie in the
    // packet's decryption buffer, which nothing reads again after the frame: during the call the
    // receiver may change them in place (the tunnel lowers an inner packet's hop limit there).
    void (*dgram_read_notify)(fnr_h3_conn_t *h3c, const void *data, size_t data_len, void *user_data,
                              uint64_t recv_delay);
    // dgram_write_notify: a send that returned -610 may succeed now.
    void (*dgram_write_notify)(fnr_h3_conn_t *h3c, void *user_data);
    // dgram_acked_notify: the datagram with this ID was acknowledged.
    void (*dgram_acked_notify)(fnr_h3_conn_t *h3c, uint64_t dgram_id, void *user_data);
    // dgram_lost_notify: the packet carrying the datagram was declared lost; 1 asks the transport
    // to send it again, anything else lets it go.
    int (*dgram_lost_notify)(fnr_h3_conn_t *h3c, uint64_t dgram_id, void *user_data);
    // dgram_mss_updated_notify: the largest datagram that fits one packet changed (0 = none).
    void (*dgram_mss_updated_notify)(fnr_h3_conn_t *h3c, size_t mss, void *user_data);
};
// Bytestream group (slots 15 to 18): only while the engine configuration's HTTP/3 extension
// switch is on (this program never turns it on).
struct fnr_h3_bytestream_callbacks_t {
    int (*h3_ext_bytestream_create_notify)(fnr_h3_ext_bytestream_t *h3_ext_bs, void *bs_user_data);
    int (*h3_ext_bytestream_close_notify)(fnr_h3_ext_bytestream_t *h3_ext_bs, void *bs_user_data);
    int (*h3_ext_bytestream_read_notify)(fnr_h3_ext_bytestream_t *h3_ext_bs, const void *data, size_t len,
                                         uint8_t fin, void *bs_user_data, uint64_t recv_time);
    int (*h3_ext_bytestream_write_notify)(fnr_h3_ext_bytestream_t *h3_ext_bs, void *bs_user_data);
};

// Peer group (slots 19 and 20): what the peer announced on its control stream. Both get the
// HTTP/3 connection's user data and are called only once the application's create notice
// accepted the connection.
struct fnr_h3_peer_callbacks_t {
    // h3_conn_settings_notify: the peer's SETTINGS arrived and were applied (once per
    // connection); `peer` is the peer's record (fnr_h3_conn_get_peer_settings), valid until the
    // close notice. A client waits for it before it sends an extended CONNECT: only now are the
    // peer's enable_connect_protocol and h3_datagram known.
    void (*h3_conn_settings_notify)(fnr_h3_conn_t *h3c, const fnr_h3_conn_settings_t *peer, void *h3c_user_data);
    // h3_conn_goaway_notify: a GOAWAY arrived; `id` is the stream ID (at a client) or push ID (at
    // a server) it carries, never larger than an earlier one. Requests this side opened at or
    // above the ID are not processed by the peer (they are stopped with H3_REQUEST_CANCELLED);
    // new requests should go on a new connection.
    void (*h3_conn_goaway_notify)(fnr_h3_conn_t *h3c, uint64_t id, void *h3c_user_data);
};

// The application's callbacks in slot order. A NULL slot 0 accepts every connection and slot 1
// is then never called.
struct fnr_h3_callbacks_t {
    fnr_h3_conn_callbacks_t h3c_cbs;
    fnr_h3_request_callbacks_t h3r_cbs;
    fnr_h3_dgram_callbacks_t h3_ext_dgram_cbs;
    fnr_h3_bytestream_callbacks_t h3_ext_bs_cbs;
    fnr_h3_peer_callbacks_t h3_peer_cbs;
};

// ---- registration ----------------------------------------------------------------------------

// fnr_h3_ctx_init: registers "h3" and "h3-29" (and "h3-ext" when the engine configuration's
// h3_ext_on is set), each with a context holding a copy of the callbacks and the default
// settings 32768, 0, 16384, 16384, 64, 0, 1. Returns 0; -611 (FNR_EPARAM) for a NULL engine or
// callbacks; -603 (FNR_ENOMEM) when a context cannot be allocated; -616 when a registration
// fails. On failure everything registered so far is undone. A second call replaces the
// contexts (callbacks, and settings back to the defaults) for connections created later; the
// first call's contexts are freed.
[[nodiscard]] int fnr_h3_ctx_init(fnr_engine_t *engine, const fnr_h3_callbacks_t *h3_cbs);

// fnr_h3_ctx_destroy: frees the contexts of "h3-29", "h3" and "h3-ext" that exist and
// unregisters those ALPNs (one not registered is skipped). Returns 0. Connections already built
// keep their copies of the callbacks.
int fnr_h3_ctx_destroy(fnr_engine_t *engine);

// Default local settings of every registered context, for connections created later.
// fnr_h3_engine_set_local_settings copies a whole record; the others set one field
// (fnr_h3_engine_set_qpack_max_table_capacity sets both capacities).
void fnr_h3_engine_set_local_settings(fnr_engine_t *engine, const fnr_h3_conn_settings_t *settings);
void fnr_h3_engine_set_max_field_section_size(fnr_engine_t *engine, uint64_t size);
void fnr_h3_engine_set_qpack_enc_max_table_capacity(fnr_engine_t *engine, uint64_t value);
void fnr_h3_engine_set_qpack_dec_max_table_capacity(fnr_engine_t *engine, uint64_t value);
void fnr_h3_engine_set_qpack_max_table_capacity(fnr_engine_t *engine, uint64_t value);
void fnr_h3_engine_set_qpack_blocked_streams(fnr_engine_t *engine, uint64_t value);

// ---- connections -----------------------------------------------------------------------------

// fnr_h3_connect: starts a client connection through fnr_client_connect with the ALPN of the
// settings' protocol version (1 "h3", 2 "h3-29", any other value "h3": the connection takes such
// a value as version 1). The HTTP/3 connection is built inside this call (h3_conn_create_notify
// runs before it returns). `no_crypto_flag` is handed to the transport unchanged (0). Returns the
// new connection's source CID (owned by the connection, valid until its close notice), or NULL
// after "|fnr_client_connect error|".
[[nodiscard]] const fnr_cid_t *fnr_h3_connect(fnr_engine_t *engine, const fnr_conn_settings_t *conn_settings,
                                              const unsigned char *token, unsigned token_len,
                                              const char *server_host, int no_crypto_flag,
                                              const fnr_conn_ssl_config_t *conn_ssl_config,
                                              const struct sockaddr *peer_addr, uint32_t peer_addrlen,
                                              void *user_data);

// fnr_h3_conn_close: fnr_conn_close; the HTTP/3 connection goes with the transport's close notice.
// Returns 0; -608 for an unknown connection; -611 for NULL arguments.
[[nodiscard]] int fnr_h3_conn_close(fnr_engine_t *engine, const fnr_cid_t *cid);

// fnr_h3_conn_get_transport_conn: the QUIC connection; NULL for NULL.
[[nodiscard]] fnr_conn_t *fnr_h3_conn_get_transport_conn(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_get_error: the QUIC connection's error code, or H3_NO_ERROR (0x100) when none.
[[nodiscard]] uint64_t fnr_h3_conn_get_error(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_set_user_data: sets the HTTP/3 and the QUIC connection's user data.
void fnr_h3_conn_set_user_data(fnr_h3_conn_t *h3c, void *user_data);
// fnr_h3_conn_get_peer_settings: the peer's settings (all ones in the first five fields and 0 in
// the others until its SETTINGS arrive, see fnr_h3_conn_peer_settings_received); NULL for NULL.
[[nodiscard]] const fnr_h3_conn_settings_t *fnr_h3_conn_get_peer_settings(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_peer_settings_received: the peer's SETTINGS arrived.
[[nodiscard]] bool fnr_h3_conn_peer_settings_received(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_get_user_data: the HTTP/3 connection's user data; NULL for NULL.
[[nodiscard]] void *fnr_h3_conn_get_user_data(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_get_peer_addr / _local_addr: copies the socket address into addr (addr_cap bytes)
// and its length into *addr_len. Returns 0; -600 (FNR_ENOBUF) when the buffer is too small;
// -611 for NULL arguments.
[[nodiscard]] int fnr_h3_conn_get_peer_addr(fnr_h3_conn_t *h3c, struct sockaddr *addr, uint32_t addr_cap,
                                            uint32_t *addr_len);
[[nodiscard]] int fnr_h3_conn_get_local_addr(fnr_h3_conn_t *h3c, struct sockaddr *addr, uint32_t addr_cap,
                                             uint32_t *addr_len);
// fnr_h3_conn_send_ping: fnr_conn_send_ping; h3_conn_ping_acked reports its acknowledgement. 0;
// -608 for an unknown connection.
[[nodiscard]] int fnr_h3_conn_send_ping(fnr_engine_t *engine, const fnr_cid_t *cid, void *ping_user_data);
// fnr_h3_conn_is_ready_to_send_early_data: the TLS layer has a 0-RTT write key.
[[nodiscard]] bool fnr_h3_conn_is_ready_to_send_early_data(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_get_tls_object: the connection's SSL object, or NULL.
[[nodiscard]] void *fnr_h3_conn_get_tls_object(const fnr_h3_conn_t *h3c);
// fnr_h3_conn_set_qpack_dtable_cap: sets the QPACK encoder's dynamic-table capacity (at most the
// peer's SETTINGS_QPACK_MAX_TABLE_CAPACITY). 0; -611 for NULL; the QPACK context's refusal.
[[nodiscard]] int fnr_h3_conn_set_qpack_dtable_cap(fnr_h3_conn_t *h3c, uint64_t capacity);

// ---- requests --------------------------------------------------------------------------------
//
// A request is owned by its stream and freed with it, after the QUIC stream's close notice (or
// at once by fnr_h3_request_close when the QUIC stream is already gone); h3_request_close_notify
// is always its last callback. The request layer puts pseudo-header fields first on sending and
// otherwise leaves them to the application (extended CONNECT, RFC 9220, is the application's).

// fnr_h3_request_create: opens a bidirectional QUIC stream on the connection with source CID
// `cid` (settings may be NULL) and its request; h3_request_create_notify runs inside. Returns
// the request, or NULL after "|fnr_stream_create error|", "|fnr_h3_stream_create error|" or
// "|fnr_h3_request_create_inner error|" (a stream already opened is reset again).
[[nodiscard]] fnr_h3_request_t *fnr_h3_request_create(fnr_engine_t *engine, const fnr_cid_t *cid,
                                                      const fnr_stream_settings_t *settings, void *user_data);

// fnr_h3_request_set_user_data: the user data the request callbacks get from now on.
void fnr_h3_request_set_user_data(fnr_h3_request_t *h3r, void *user_data);
// fnr_h3_request_get_conn_user_data: the HTTP/3 connection's user data; NULL when unknown.
[[nodiscard]] void *fnr_h3_request_get_conn_user_data(const fnr_h3_request_t *h3r);
// fnr_h3_request_get_stream_id: the QUIC stream ID.
[[nodiscard]] uint64_t fnr_h3_request_get_stream_id(const fnr_h3_request_t *h3r);
// fnr_h3_request_get_h3_conn: the HTTP/3 connection the request lives on.
[[nodiscard]] fnr_h3_conn_t *fnr_h3_request_get_h3_conn(const fnr_h3_request_t *h3r);
// fnr_h3_request_set_own_budget: what the request's stream holds unread is bounded by the
// stream's own window and no longer by the connection's: the connection's credit for its bytes
// comes back as they arrive in order. For a stream whose reader may stop for good (a relayed
// TCP connection) beside others that must go on. 0; -611 without a QUIC stream.
[[nodiscard]] int fnr_h3_request_set_own_budget(fnr_h3_request_t *h3r);

// fnr_h3_request_send_headers: sends one header section (a second call sends the trailer
// section); fin ends the stream after it. Pseudo-header fields go first, both groups in the
// caller's order; empty names are left out; names with upper-case letters go out lower-cased
// (the caller's bytes are not changed). No body byte can overtake the HEADERS frame. Returns the
// encoded section length (positive); 0 for a list without fields (nothing sent); -811 for a NULL
// list; -603 no scratch buffer; -800 no memory for the copies; -613 when the lower-cased names do
// not fit the 4096-byte scratch buffer; -823 for a forbidden field or a section above the peer's
// max_field_section_size; the QPACK encoder's or the stream's error.
[[nodiscard]] int64_t fnr_h3_request_send_headers(fnr_h3_request_t *h3r, fnr_http_headers_t *headers, uint8_t fin);

// fnr_h3_request_send_body: body bytes as DATA frames, sent from the caller's buffer without a
// copy. Returns the count accepted (0 to len; the application offers the rest again after
// h3_request_write_notify, and they continue the same frame); -610 when none could be taken now;
// -811 for NULL data with a length; another negative code. len 0 with fin ends the stream (an
// empty DATA frame after a complete one).
[[nodiscard]] int64_t fnr_h3_request_send_body(fnr_h3_request_t *h3r, const uint8_t *data, size_t len, uint8_t fin);

// fnr_h3_request_finish: ends the stream with no further data. 0; -610 (the FIN leaves later, or
// a DATA frame still owes payload); another negative code.
[[nodiscard]] int fnr_h3_request_finish(fnr_h3_request_t *h3r);

// fnr_h3_request_recv_headers: the header section while FNR_H3_READ_HEADER is pending, else the
// trailer section while FNR_H3_READ_TRAILER is, else NULL; the answered flag is cleared. *fin:
// the FIN-received state when answering the trailer, or the header section with no other flag
// pending; else 0. The list stays the request's (valid until the request goes).
[[nodiscard]] fnr_http_headers_t *fnr_h3_request_recv_headers(fnr_h3_request_t *h3r, uint8_t *fin);

// fnr_h3_request_recv_body: copies up to size body bytes in arrival order. Once every received
// byte has been read, *fin is the FIN-received state. A request holds at most 64 KiB (and one
// read's worth) of body the application has not read: above that its stream is not read, so
// flow control holds the peer back, until the application reads again. Returns the bytes copied (possibly 0 with
// *fin 1); -610 when nothing was copied and no FIN is due; -811 for NULL arguments.
[[nodiscard]] int64_t fnr_h3_request_recv_body(fnr_h3_request_t *h3r, uint8_t *buf, size_t size, uint8_t *fin);

// fnr_h3_request_peek_body: the body bytes the request holds, without a copy: up to count spans
// in arrival order, where the request keeps them (a writev can take them as they are). They stay
// valid until fnr_h3_request_consume_body passes them or the request goes (later bytes do not
// move them). *fin is 1 when the FIN has come and the spans hold every body byte left, else 0.
// Returns the spans filled (0: nothing held); -811 for NULL iov with a count, a NULL fin or a
// negative count.
[[nodiscard]] int fnr_h3_request_peek_body(fnr_h3_request_t *h3r, struct iovec *iov, int count, uint8_t *fin);

// fnr_h3_request_consume_body: marks the first len held body bytes read (at most what is held),
// as if fnr_h3_request_recv_body had copied them: the same bound, flag and *fin. Returns the
// bytes marked (possibly 0 with *fin 1); -610 when none were marked and no FIN is due; -811 for
// NULL arguments.
[[nodiscard]] int64_t fnr_h3_request_consume_body(fnr_h3_request_t *h3r, size_t len, uint8_t *fin);

// fnr_h3_request_close: reset and STOP_SENDING with H3_REQUEST_CANCELLED unless the QUIC stream
// has closed already. The request goes with the transport's close notice (or at once when the
// QUIC stream is gone); h3_request_close_notify comes last. Returns 0 or the reset's result.
[[nodiscard]] int fnr_h3_request_close(fnr_h3_request_t *h3r);

// ---- HTTP/3 datagrams (RFC 9297) ---------------------------------------------------------------
//
// The payload (quarter stream ID, context ID, then the data) is built and read with
// fnr_masque.h. The datagram notices reach the application only once its create notice accepted
// the HTTP/3 connection; earlier ones are dropped. A received datagram reaches dgram_read_notify
// only when its quarter stream ID names a request stream the connection has open; others are
// dropped and counted (fnr_h3_ext_datagram_get_dropped). One without a whole quarter stream ID,
// or with one above 2^60 - 1, closes the connection with H3_DATAGRAM_ERROR.

// fnr_h3_ext_datagram_get_mss: the largest datagram payload that fits one packet now; 0 for NULL.
[[nodiscard]] size_t fnr_h3_ext_datagram_get_mss(const fnr_h3_conn_t *h3c);

// fnr_h3_ext_datagram_set_user_data / _get_user_data: the user data the datagram callbacks get
// (setting it also recomputes the maximum payload size, whose notice may run inside the call).
void fnr_h3_ext_datagram_set_user_data(fnr_h3_conn_t *h3c, void *user_data);
[[nodiscard]] void *fnr_h3_ext_datagram_get_user_data(const fnr_h3_conn_t *h3c);

// fnr_h3_ext_datagram_get_dropped: received datagrams dropped because they named no open
// request stream; 0 for NULL.
[[nodiscard]] uint64_t fnr_h3_ext_datagram_get_dropped(const fnr_h3_conn_t *h3c);

// The sends. Each returns 0, -680 (FNR_EDGRAM_OFF) when HTTP/3 datagrams are off locally or the
// peer's SETTINGS turned them off, -610 (FNR_EAGAIN) before the peer's SETTINGS arrived (RFC 9297
// 2.1.1: wait for h3_conn_settings_notify), -611 for a NULL connection, or the transport's result
// unchanged: -681 larger than the maximum payload, -610 cannot send now (queue full, the peer's
// limits not known yet), -607 the connection is closing, and so on.

// fnr_h3_ext_datagram_send: one datagram; its ID into *dgram_id when given.
[[nodiscard]] int fnr_h3_ext_datagram_send(fnr_h3_conn_t *h3c, const void *data, size_t data_len,
                                           uint64_t *dgram_id, uint32_t qos);

// fnr_h3_ext_datagram_send_iov: the same, the datagram's bytes gathered in order from count
// pieces (say the quarter stream ID and context ID, then the payload where it already lies), so
// that they are copied once, into the packet.
[[nodiscard]] int fnr_h3_ext_datagram_send_iov(fnr_h3_conn_t *h3c, const struct iovec *parts, size_t count,
                                               uint64_t *dgram_id, uint32_t qos);

// fnr_h3_ext_datagram_send_multiple: count datagrams in order, stopping at the first that cannot
// go; *sent_count and *sent_bytes tell how many went (both 0 when the gate refuses).
[[nodiscard]] int fnr_h3_ext_datagram_send_multiple(fnr_h3_conn_t *h3c, const struct iovec *iov,
                                                    uint64_t *dgram_ids, size_t count, size_t *sent_count,
                                                    size_t *sent_bytes, uint32_t qos);

// fnr_h3_ext_datagram_send_on_path: one datagram on one path (also -653 no such path, -654 path
// closing or closed).
[[nodiscard]] int fnr_h3_ext_datagram_send_on_path(fnr_h3_conn_t *h3c, const void *data, size_t data_len,
                                                   uint64_t *dgram_id, uint32_t qos, uint64_t path_id);
