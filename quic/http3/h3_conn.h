// The HTTP/3 connection: one per QUIC connection whose ALPN is "h3" or "h3-29" (or "h3-ext"),
// and the registration of those ALPNs with the engine.
//
// The application hands its callbacks to fnr_h3_ctx_init, which registers the ALPNs, each with a
// context (fnr_h3_ctx_t: the callbacks and the default local settings) and this layer's QUIC
// callback tables. When a QUIC connection with such an ALPN comes into being (inside the client's
// connect call, or when a server's handshake selects the ALPN), fnr_h3_conn_create_notify builds
// the fnr_h3_conn_t, opens the local control, QPACK encoder and QPACK decoder streams and sends
// SETTINGS. The HTTP/3 connection is the QUIC connection's application-protocol data and goes
// when the transport reports the connection closed (exactly once).
//
// Raising a connection error: when the QUIC connection has no error recorded yet, the HTTP/3
// wire code is recorded and FNR_CONN_FLAG_ERROR set; the transport then closes with that
// application error. An error already recorded stays, so the peer sees the first violation.
//
// Blocked streams (QPACK): request streams whose header section waits for dynamic-table entries
// are kept on a list in ascending order of required insert count (first come first served among
// equals) and resumed once the decoder's insert count reaches theirs. The bytes such a stream
// receives meanwhile are bounded per stream and per connection; past the bounds the stream stops
// being read (flow control then holds the peer back).
//
// Single-threaded, like the whole stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_h3.h"
#include "quic/http3/h3_frame.h"
#include "quic/http3/qpack/qpack.h"

struct fnr_conn_t;
struct fnr_conn_ssl_config_t;
struct fnr_h3_conn_t;
struct fnr_h3_stream_t;
struct fnr_h3_request_t;
struct fnr_h3_ext_bytestream_t;
struct sockaddr;

// One per registered ALPN, owned through the engine's registry entry.
struct fnr_h3_ctx_t {
    fnr_h3_callbacks_t h3_cbs;
    fnr_h3_conn_settings_t default_settings; // 32768, 0, 16384, 16384, 64, 0, 1 at first
};

// ---- the connection --------------------------------------------------------------------------

// fnr_h3_conn_t.flags.
enum : uint64_t {
    FNR_H3_CONN_FLAG_SETTINGS_RECVED = 0x1,       // the peer's SETTINGS arrived
    FNR_H3_CONN_FLAG_CONTROL_OPENED = 0x2,        // the peer's control stream arrived
    FNR_H3_CONN_FLAG_PUSH_OPENED = 0x4,           // reserved: push streams are refused
    FNR_H3_CONN_FLAG_QPACK_ENCODER_OPENED = 0x8,  // the peer's QPACK encoder stream arrived
    FNR_H3_CONN_FLAG_QPACK_DECODER_OPENED = 0x10, // the peer's QPACK decoder stream arrived
    FNR_H3_CONN_FLAG_GOAWAY_RECVD = 0x40,         // a GOAWAY arrived
    FNR_H3_CONN_FLAG_UPPER_CONN_EXIST = 0x80,     // h3_conn_create_notify accepted: close notice due
    FNR_H3_CONN_FLAG_EXT_ENABLED = 0x100,         // bytestream extension on
};

// One stream waiting for QPACK insertions.
struct fnr_h3_blocked_stream_t {
    fnr_h3_blocked_stream_t *prev;
    fnr_h3_blocked_stream_t *next;
    fnr_h3_stream_t *h3s;
    uint64_t ric; // required insert count of its header section
};

struct fnr_h3_conn_t {
    fnr_conn_t *conn;
    fnr_log_t *log;
    void *user_data;
    uint64_t flags;                              // FNR_H3_CONN_FLAG_*
    // The stream whose fnr_h3_stream_send_data runs the engine right now: its write notice waits
    // for the next step rather than re-entering the application inside its own send.
    fnr_h3_stream_t *stream_in_send;

    fnr_h3_conn_callbacks_t h3_conn_callbacks;
    fnr_h3_request_callbacks_t h3_request_callbacks;
    fnr_h3_bytestream_callbacks_t h3_ext_bs_callbacks; // copied only with FNR_H3_CONN_FLAG_EXT_ENABLED
    fnr_h3_dgram_callbacks_t h3_ext_dgram_callbacks;
    fnr_h3_peer_callbacks_t h3_peer_callbacks;

    uint64_t max_push_id;                        // largest MAX_PUSH_ID received (server)
    uint64_t goaway_stream_id;                   // stream ID of the GOAWAY received

    fnr_qpack_t *qpack;

    fnr_h3_stream_t *qdec_stream;                // local QPACK decoder stream
    fnr_h3_stream_t *qenc_stream;                // local QPACK encoder stream
    fnr_h3_stream_t *control_stream_out;         // local control stream

    fnr_h3_blocked_stream_t block_stream_head;   // list head (no stream)
    uint64_t block_stream_count;

    fnr_h3_conn_settings_t local_h3_conn_settings;
    fnr_h3_conn_settings_t peer_h3_conn_settings;

    uint64_t max_stream_blocked_bytes;           // per stream, 0 = no limit
    uint64_t max_conn_blocked_bytes;             // per connection, 0 = no limit
    uint64_t blocked_bytes;                      // held in the blocked-data lists of all streams
    uint64_t dgram_dropped;                      // received datagrams that named no open request stream
};

// ---- registration ----------------------------------------------------------------------------

// fnr_h3_ctx_create: a context with a copy of the callbacks and the default settings, not
// registered; NULL when out of memory or for NULL callbacks. Freed with free().
[[nodiscard]] fnr_h3_ctx_t *fnr_h3_ctx_create(const fnr_h3_callbacks_t *h3_cbs);

// fnr_h3_ctx_get_app_callbacks: the context registered with the ALPN into *ctx. Returns 0; -616
// when the ALPN has no context; -611 for NULL arguments.
[[nodiscard]] int fnr_h3_ctx_get_app_callbacks(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                               fnr_h3_ctx_t **ctx);

// fnr_h3_ctx_get_default_settings: the ALPN's default settings into *settings. Returns 0; -616
// when the ALPN has no context; -611 for NULL arguments.
[[nodiscard]] int fnr_h3_ctx_get_default_settings(fnr_engine_t *engine, const char *alpn, size_t alpn_len,
                                                  fnr_h3_conn_settings_t **settings);

// ---- transport connection callbacks ----------------------------------------------------------

// fnr_h3_conn_create_notify: builds the HTTP/3 connection, opens the local streams and sends
// SETTINGS. Returns 0; -804 (FNR_H3_ECONN_CREATE) when the object cannot be built or the
// application refused it; -1 when a local stream cannot be opened; the error of sending
// SETTINGS. On every failure the HTTP/3 connection is destroyed (the application's close notice
// runs when it had accepted it) and the QUIC connection holds no application data.
int fnr_h3_conn_create_notify(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data, void *proto_data);
// fnr_h3_conn_close_notify: destroys the HTTP/3 connection (proto_data). Returns 0.
int fnr_h3_conn_close_notify(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data, void *proto_data);
void fnr_h3_conn_handshake_finished(fnr_conn_t *conn, void *user_data, void *proto_data);
void fnr_h3_conn_ping_acked_notify(fnr_conn_t *conn, const fnr_cid_t *cid, void *ping_user_data, void *user_data,
                                   void *proto_data);

// fnr_h3_conn_create: the object alone (steps before the streams): QPACK context, callbacks,
// settings, the application's create notice; stored as the QUIC connection's proto data. NULL
// on failure (nothing left behind).
[[nodiscard]] fnr_h3_conn_t *fnr_h3_conn_create(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data);
// fnr_h3_conn_create_with_ctx: the same with the context given instead of looked up by ALPN.
[[nodiscard]] fnr_h3_conn_t *fnr_h3_conn_create_with_ctx(fnr_conn_t *conn, const fnr_cid_t *cid, void *user_data,
                                                         const fnr_h3_ctx_t *ctx);
// fnr_h3_conn_start: opens the control, QPACK encoder and decoder streams (in that order) and
// sends SETTINGS. 0; -1 when a stream cannot be opened; the error of sending SETTINGS.
[[nodiscard]] int fnr_h3_conn_start(fnr_h3_conn_t *h3c);
// fnr_h3_conn_destroy: the application's close notice when due, the streams still blocked, the
// QPACK context and the object; clears the QUIC connection's proto data when it points here.
void fnr_h3_conn_destroy(fnr_h3_conn_t *h3c);

// fnr_h3_conn_send_settings: SETTINGS with the local settings on the local control stream.
// Returns 0 (also when the QUIC stream takes it later); -612 without a control stream; the
// writer's or the flush's error.
[[nodiscard]] int fnr_h3_conn_send_settings(fnr_h3_conn_t *h3c);

// fnr_h3_conn_raise_error: records wire_code on the QUIC connection unless an error is recorded
// already (then nothing changes); logs "|conn:%p|err:0x%xi|ret:%i|%s|".
void fnr_h3_conn_raise_error(fnr_h3_conn_t *h3c, uint64_t wire_code, int64_t ret);

// fnr_h3_conn_is_closing: the QUIC connection is past ESTABED or its closing notice is due.
[[nodiscard]] bool fnr_h3_conn_is_closing(const fnr_h3_conn_t *h3c);

// fnr_h3_conn_kick / fnr_h3_conn_logic: ask the QUIC connection to send soon (fnr_conn_kick) /
// run its engine step now (fnr_engine_conn_logic). Nothing without an engine.
void fnr_h3_conn_kick(fnr_h3_conn_t *h3c);
void fnr_h3_conn_logic(fnr_h3_conn_t *h3c);

// ---- QPACK instruction sink --------------------------------------------------------------------

// fnr_h3_conn_get_ins_buf: the buffer for the next instruction bytes of the local decoder stream
// (type FNR_QPACK_INS_DECODER) or encoder stream: the last of its send list while it has room,
// else a new 256-byte buffer appended. NULL for a NULL connection, a missing stream, no memory.
[[nodiscard]] fnr_byte_buf_t *fnr_h3_conn_get_ins_buf(int type, void *h3c);
// fnr_h3_conn_send_ins: flushes that stream's send list. Returns the buffer's length (also when
// the QUIC stream keeps some bytes queued, -610); -611 for NULL; other flush errors after
// "|fnr_stream_send error|%d|" (a result below -799 raises H3_INTERNAL_ERROR).
[[nodiscard]] int fnr_h3_conn_send_ins(int type, fnr_byte_buf_t *buf, void *h3c);

// ---- peer unidirectional streams -----------------------------------------------------------

// fnr_h3_conn_on_uni_stream_created: the peer's unidirectional stream announced `type`. The
// first control, QPACK encoder and decoder stream are accepted (flag set), a second one raises
// H3_STREAM_CREATION_ERROR; a push stream raises H3_STREAM_CREATION_ERROR at a server and
// H3_ID_ERROR at a client; any other type (0x10 included) is accepted and its bytes are
// discarded. Returns 0, or -814 (FNR_H3_EUNI_TYPE) for a refusal.
[[nodiscard]] int fnr_h3_conn_on_uni_stream_created(fnr_h3_conn_t *h3c, uint64_t type);

// fnr_h3_conn_on_settings_entry_received: applies one received setting (the QPACK context takes
// the capacity and blocked-streams values). 0, or the failure (H3_SETTINGS_ERROR raised for a bad
// value).
[[nodiscard]] int fnr_h3_conn_on_settings_entry_received(uint64_t identifier, uint64_t value, void *h3c);
// fnr_h3_conn_settings_receiver: the receiver record for fnr_h3_settings_parse.
void fnr_h3_conn_settings_receiver(fnr_h3_conn_t *h3c, fnr_h3_settings_receiver_t *rx);

// ---- blocked streams ----------------------------------------------------------------------

// fnr_h3_conn_add_blocked_stream: inserts h3s with its required insert count in order; NULL when
// the list already holds qpack_blocked_streams (local setting) entries
// ("|exceed max blocked stream limit|limit:%ui") or memory runs out.
[[nodiscard]] fnr_h3_blocked_stream_t *fnr_h3_conn_add_blocked_stream(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s,
                                                                      uint64_t ric);
// fnr_h3_conn_remove_blocked_stream: unlinks and frees the entry.
void fnr_h3_conn_remove_blocked_stream(fnr_h3_conn_t *h3c, fnr_h3_blocked_stream_t *entry);
// fnr_h3_conn_process_blocked_stream: resumes, from the front, every stream whose required
// insert count the decoder has reached; stops at the first that needs more. 0 or the first
// negative result.
[[nodiscard]] int fnr_h3_conn_process_blocked_stream(fnr_h3_conn_t *h3c);

// ---- HTTP/3 datagram notices (defined with the HTTP/3 datagrams) ------------------------------
// Registered in the datagram table of every HTTP/3 ALPN.
void fnr_h3_ext_datagram_read_notify(fnr_conn_t *conn, void *user_data, const void *data, size_t data_len,
                                     uint64_t recv_delay);
void fnr_h3_ext_datagram_write_notify(fnr_conn_t *conn, void *user_data);
void fnr_h3_ext_datagram_acked_notify(fnr_conn_t *conn, uint64_t dgram_id, void *user_data);
int fnr_h3_ext_datagram_lost_notify(fnr_conn_t *conn, uint64_t dgram_id, void *user_data);
void fnr_h3_ext_datagram_mss_updated_notify(fnr_conn_t *conn, size_t mss, void *user_data);
