// The HTTP/3 stream: one per QUIC stream of an HTTP/3 connection (the local control and QPACK
// streams, the peer's unidirectional streams, every request stream). It is the QUIC stream's user
// data and gets the transport's five stream notices.
//
// Sending. Frames are queued as byte buffers on the send list, each with its own FIN flag and
// consumed position, and flushed into the QUIC stream; what the QUIC stream does not take stays
// queued. Request bodies go to the QUIC stream straight from the caller's buffer: only the DATA
// frame header (at most 9 bytes) lives here. A partly accepted body send continues the same DATA
// frame when the caller hands the rest again.
//
// Receiving (h3_stream_recv.cc). Reads go in chunks of up to 4096 bytes; a peer stream's kind is
// fixed by its first bytes (the type varint of a unidirectional stream; a bidirectional one is a
// request). A request whose header section waits for QPACK insertions is blocked: every later
// byte is kept on its blocked-data list (bounded per stream and per connection; at the bound the
// stream simply stops being read) and replayed in order once the decoder catches up.
//
// Lifetime. The h3 stream lives until the transport's close notice, except that a QPACK-blocked
// stream whose FIN already arrived outlives its QUIC stream until its replay, and destruction is
// deferred while blocked data is being replayed (depth counter).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/buf_list.h"
#include "quic/common/log.h"
#include "quic/common/varint.h"
#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_frame.h"
#include "quic/http3/h3_headers.h"
#include "quic/http3/qpack/qpack.h"
#include "quic/transport/stream.h"

struct fnr_h3_request_t;
struct fnr_h3_ext_bytestream_t;
struct fnr_h3_priority_t;

// Kinds: the unidirectional types as on the wire, and this layer's own values.
enum fnr_h3_stream_type_t : int32_t {
    FNR_H3_STREAM_TYPE_UNKNOWN = -1,
    FNR_H3_STREAM_TYPE_CONTROL = 0x00,
    FNR_H3_STREAM_TYPE_PUSH = 0x01,
    FNR_H3_STREAM_TYPE_QPACK_ENCODER = 0x02,
    FNR_H3_STREAM_TYPE_QPACK_DECODER = 0x03,
    FNR_H3_STREAM_TYPE_REQUEST = 0x10,
    FNR_H3_STREAM_TYPE_BYTESTREAM = 0x20,
};

// fnr_h3_stream_t.flags.
enum : uint64_t {
    FNR_H3_STREAM_FLAG_TYPE_READ = 0x1,         // the unidirectional type has been read
    FNR_H3_STREAM_FLAG_QPACK_BLOCKED = 0x10,    // waiting for QPACK insertions
    FNR_H3_STREAM_FLAG_FIN_RECVD = 0x20,
    FNR_H3_STREAM_FLAG_TP_CLOSED = 0x40,        // the QUIC stream is gone
    FNR_H3_STREAM_FLAG_PRIORITY_SET = 0x100,
    FNR_H3_STREAM_FLAG_WRITE_NOTIFY = 0x400,    // the application waits to hear the stream is writable
    FNR_H3_STREAM_FLAG_READ_PROCESSING = 0x800, // inside the read notice
    FNR_H3_STREAM_FLAG_ACTIVELY_CLOSED = 0x1000,// closed by the application
    FNR_H3_STREAM_FLAG_FIN_SENT = 0x2000,
    FNR_H3_STREAM_FLAG_READ_PAUSED = 0x4000,    // blocked data at its bound: reading waits for the replay
    FNR_H3_STREAM_FLAG_RECV_DISCARD = 0x8000,   // reset for a bad message: later bytes are dropped
    FNR_H3_STREAM_FLAG_GOAWAY_STOPPED = 0x10000,// STOP_SENDING sent after GOAWAY: later bytes are dropped
    // A header section is being encoded: its HEADERS frame is not queued yet, so body sends and
    // FINs are refused (-610) and the application is not told the stream is writable.
    FNR_H3_STREAM_FLAG_HEADERS_ENCODING = 0x20000,
    FNR_H3_STREAM_FLAG_WRITE_HELD = 0x40000,    // a send or write notice was held back meanwhile
    FNR_H3_STREAM_FLAG_BODY_PAUSED = 0x80000,   // unread body at its bound: reading waits for the application
    FNR_H3_STREAM_FLAG_QPACK_CANCELLED = 0x100000, // the peer's encoder was told the stream is abandoned
};

// The HTTP/3 stream has no QUIC stream any more.
#define FNR_H3_ENO_TRANSPORT_STREAM (-612)

#define FNR_H3_STREAM_READ_CHUNK 4096        // bytes per QUIC stream read
#define FNR_H3_DATA_FRAME_MAX_PAYLOAD 4096   // fnr_h3_stream_write_data_to_buffer's frames
#define FNR_H3_INS_BUF_SIZE 256              // QPACK instruction buffers
#define FNR_H3_BLOCKED_BUF_SIZE 4096         // blocked-data buffers
#define FNR_H3_PATH_USAGE_MAX 256            // path-usage entries kept per stream
#define FNR_H3_PATH_INFO_LEN FNR_STREAM_PATH_INFO_LEN

// One path that carried the stream, copied from the QUIC stream's per-path records.
using fnr_h3_stream_path_usage_t = fnr_stream_path_metrics_t;

struct fnr_h3_stream_t {
    fnr_stream_t *stream;                 // NULL once the transport closed it
    uint64_t stream_id;
    uint64_t stream_err;                  // the QUIC stream's application error, copied at close
    uint64_t reset_code;                  // wire code of a stream error found here (FNR_H3_ESTREAM_ERROR)
    void *user_data;
    fnr_h3_conn_t *h3c;
    fnr_h3_request_t *h3r;                // request streams
    fnr_h3_ext_bytestream_t *h3_ext_bs;   // bytestreams
    fnr_h3_stream_type_t type;
    fnr_qpack_t *qpack;
    uint64_t flags;                       // FNR_H3_STREAM_FLAG_*

    fnr_varint_reader_t vint_reader;      // the unidirectional type
    fnr_h3_frame_parser_t frame_parser;
    // The QUIC stream's piece being parsed when it is all DATA payload: offered to the request,
    // which may keep it as body instead of copying it (then this is cleared); NULL otherwise.
    fnr_stream_frame_t *body_piece;

    fnr_buf_list_t send_buf;              // bytes not yet taken by the QUIC stream

    // DATA frame being sent
    uint64_t data_frame_len;              // payload length
    uint64_t data_frame_sent;             // payload bytes sent
    uint8_t data_frame_hdr_len;
    uint8_t data_frame_hdr_sent;
    uint8_t data_frame_hdr[9];

    fnr_buf_list_t blocked_buf;           // bytes read while blocked, each buffer with its FIN flag
    uint64_t blocked_bytes;
    fnr_h3_blocked_stream_t *blocked_stream;
    fnr_efs_ctx_t *qpack_ctx;             // field-section parse context (request streams)

    fnr_log_t *log;
    uint32_t depth;                       // non-zero while blocked data is replayed

    // statistics taken over from the QUIC stream
    uint64_t create_time;
    char send_path_info[FNR_H3_PATH_INFO_LEN];
    char close_path_info[FNR_H3_PATH_INFO_LEN];
    fnr_h3_stream_path_usage_t *path_usage;
    uint32_t path_usage_count;
    uint32_t path_usage_cap;
};

// fnr_h3_stream_cancel_sections: reading of the request stream ends before all its header
// sections were processed (reset by the peer, closed, refused or reset here): tells the peer's
// encoder once with a Stream Cancellation that nothing on the stream refers to its table any
// more (RFC 9204 4.4.2). `abandoned`: this side stops reading bytes it has not processed (a
// refusal, a stream error). Otherwise nothing is sent when the stream's FIN was read with no
// section pending. Nothing either when the local decoder has no table.
void fnr_h3_stream_cancel_sections(fnr_h3_stream_t *h3s, bool abandoned);

// ---- transport stream notices (fnr_stream_callbacks_t, in slot order) ---------------------------

// fnr_h3_stream_read_notify: the stream has bytes or a FIN to read (h3_stream_recv.cc). 0 or a
// negative code; a negative code makes the transport close the connection.
int fnr_h3_stream_read_notify(fnr_stream_t *stream, void *user_data);
// fnr_h3_stream_write_notify: the stream can take more; flushes and tells a waiting request.
// 0 or the flush's or the application's negative result.
int fnr_h3_stream_write_notify(fnr_stream_t *stream, void *user_data);
// fnr_h3_stream_create_notify: the transport made a stream. A client refuses a server's
// bidirectional stream with -625 ("|ignore server initiated bidi-streams at client|"); 0 otherwise.
int fnr_h3_stream_create_notify(fnr_stream_t *stream, void *user_data);
// fnr_h3_stream_close_notify: the QUIC stream is about to be freed. 0.
int fnr_h3_stream_close_notify(fnr_stream_t *stream, void *user_data);
// fnr_h3_stream_closing_notify: the peer reset the stream; a request hears
// h3_request_closing_notify.
void fnr_h3_stream_closing_notify(fnr_stream_t *stream, uint64_t err_code, void *user_data);

// ---- object ----------------------------------------------------------------------------------

// fnr_h3_stream_create: the h3 stream of `stream` (may be NULL for a test), linked as its user
// data. NULL when out of memory ("|fnr_calloc error|").
[[nodiscard]] fnr_h3_stream_t *fnr_h3_stream_create(fnr_h3_conn_t *h3c, fnr_stream_t *stream,
                                                    fnr_h3_stream_type_t type, void *user_data);
// fnr_h3_stream_destroy: leaves the blocked list, destroys the request (its close notice) or
// bytestream, frees buffers and contexts, gives the blocked bytes back to the connection and
// unlinks from the QUIC stream. NULL accepted.
void fnr_h3_stream_destroy(fnr_h3_stream_t *h3s);
// fnr_h3_stream_close: the application closes the stream: reset and STOP_SENDING with
// H3_REQUEST_CANCELLED while the QUIC stream lives (the h3 stream goes with its close notice),
// else destroyed now (unless a replay is running). 0 or the reset's result.
[[nodiscard]] int fnr_h3_stream_close(fnr_h3_stream_t *h3s);

// ---- sending ---------------------------------------------------------------------------------

// fnr_h3_stream_send_buffer: flushes the send list into the QUIC stream. 0 when the list is
// empty afterwards; -610 when the QUIC stream took only part; -612 without a QUIC stream; -626
// after a reset; other transport errors.
[[nodiscard]] int fnr_h3_stream_send_buffer(fnr_h3_stream_t *h3s);
// fnr_h3_stream_tail_buf: the last buffer of the list while it has room (allocated, not full, no
// FIN), else NULL.
[[nodiscard]] fnr_byte_buf_t *fnr_h3_stream_tail_buf(fnr_buf_list_t *list);
// fnr_h3_stream_get_buf: the last buffer of the list while it has room, else a new buffer of
// `capacity` appended. NULL when out of memory.
[[nodiscard]] fnr_byte_buf_t *fnr_h3_stream_get_buf(fnr_buf_list_t *list, uint64_t capacity);
// fnr_h3_stream_send_uni_stream_hdr: queues the stream's type as one varint and flushes.
// 0 (also when the bytes wait for credit); -603; flush errors.
[[nodiscard]] int fnr_h3_stream_send_uni_stream_hdr(fnr_h3_stream_t *h3s);
// Queue one frame and flush; -610 from the flush counts as success (0). The GOAWAY and
// BIDI_STREAM_TYPE forms then run the connection's engine step. Writer errors, -612 and other
// flush errors are returned.
[[nodiscard]] int fnr_h3_stream_write_setting_to_buffer(fnr_h3_stream_t *h3s, const fnr_h3_conn_settings_t *settings,
                                                        uint8_t fin);
[[nodiscard]] int fnr_h3_stream_write_goaway_to_buffer(fnr_h3_stream_t *h3s, uint64_t stream_id, uint8_t fin);
[[nodiscard]] int fnr_h3_stream_write_bidi_stream_type_to_buffer(fnr_h3_stream_t *h3s, uint64_t kind, uint8_t fin);
// fnr_h3_stream_write_data_to_buffer: copies data into DATA frames of at most 4096 payload bytes,
// queued and flushed one by one; stops at the first -610. The bytes queued, or a negative code.
[[nodiscard]] int64_t fnr_h3_stream_write_data_to_buffer(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len,
                                                         uint8_t fin);

// fnr_h3_stream_send_headers: one header section as a HEADERS frame. The encoded length; 0 for an
// empty list; -823 above the peer's max_field_section_size (nothing sent, nothing raised); the
// encoder's or the stream's error (below -799 raises H3_INTERNAL_ERROR); -603. -610 from the
// flush counts as success. The engine may run while the section is encoded (QPACK instructions
// are flushed then): until the frame is queued, body sends and FINs on this stream get -610 and
// write notices are not passed on; the application then hears h3_request_write_notify once the
// frame is queued, before this returns.
[[nodiscard]] int64_t fnr_h3_stream_send_headers(fnr_h3_stream_t *h3s, fnr_http_headers_t *headers, uint8_t fin);
// fnr_h3_stream_send_data: body bytes as DATA frames, straight from data. The caller's bytes
// accepted (a partial count leaves the stream waiting to tell the application; the caller hands
// the rest again, continuing the same frame); -610 when none was taken (also while queued frames
// are not out, or while this stream's header section is being encoded); -816 (FNR_H3_EDATA_STATE) for an inconsistent frame state (H3_INTERNAL_ERROR);
// -611 (FNR_EPARAM) for a FIN-only call while the current DATA frame still owes payload (the
// frame is never cut short); -610 for a FIN-only call after the FIN went; other transport errors.
[[nodiscard]] int64_t fnr_h3_stream_send_data(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin);
// fnr_h3_stream_send_finish: FIN on the last queued buffer (or an empty one) and flush. 0 (the
// engine step runs); -610 (the FIN leaves later; also while this stream's header section is
// being encoded); -603; other errors. Refused with -611 while a DATA frame
// still owes payload.
[[nodiscard]] int fnr_h3_stream_send_finish(fnr_h3_stream_t *h3s);

// fnr_h3_stream_set_priority: applies a request priority once (defined with the requests).
[[nodiscard]] int fnr_h3_stream_set_priority(fnr_h3_stream_t *h3s, const fnr_h3_priority_t *prio);

// ---- receiving (h3_stream_recv.cc) ---------------------------------------------------------

// fnr_h3_stream_process_blocked_stream: resumes a stream the QPACK decoder unblocked: replays its
// blocked data in order; 0 (also when it blocked again) or the first error.
[[nodiscard]] int fnr_h3_stream_process_blocked_stream(fnr_h3_stream_t *h3s);
// fnr_h3_stream_process_data: reads the QUIC stream in 4096-byte chunks and processes them. 0;
// -826 (FNR_H3_ESTREAM_READ) when the QUIC stream cannot be read; processing errors.
[[nodiscard]] int fnr_h3_stream_process_data(fnr_h3_stream_t *h3s);
// fnr_h3_stream_process_in: one chunk. 0; -808 (unidirectional), -809 (request), -830
// (bytestream), -1 (bytes left while not blocked), or a limit violation (-809).
[[nodiscard]] int64_t fnr_h3_stream_process_in(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin);
// The steps; each returns the bytes consumed or a negative code.
[[nodiscard]] int64_t fnr_h3_stream_process_uni(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin);
[[nodiscard]] int64_t fnr_h3_stream_process_control(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len);
[[nodiscard]] int64_t fnr_h3_stream_process_push(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len);
[[nodiscard]] int64_t fnr_h3_stream_process_request(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len,
                                                    uint8_t fin);
[[nodiscard]] int64_t fnr_h3_stream_process_bidi_type_unknown(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len,
                                                              uint8_t fin);
// fnr_h3_stream_process_blocked_data: while blocked, moves what the QUIC stream holds into the
// blocked-data list, up to the bounds. 0; -826.
[[nodiscard]] int fnr_h3_stream_process_blocked_data(fnr_h3_stream_t *h3s);
// Give a peer's bidirectional stream its object. 0; -802 / -829.
[[nodiscard]] int fnr_h3_stream_create_inner_request_stream(fnr_h3_stream_t *h3s);
[[nodiscard]] int fnr_h3_stream_create_inner_bytestream(fnr_h3_stream_t *h3s);
// fnr_h3_stream_buffer_blocked: keeps len bytes (with the chunk's FIN) on the blocked-data list.
// 0; -809 (FNR_H3_EREQUEST_STREAM) over a bound (H3_EXCESSIVE_LOAD raised); -800 no memory.
[[nodiscard]] int fnr_h3_stream_buffer_blocked(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin);

// ---- the request layer, as the stream layer calls it (defined with the requests) ---------------
//
// The request record belongs to the requests; the stream layer reaches it only through these.

// Allocates the request of h3s (h3s->h3r set, kind REQUEST), with the connection's request
// callbacks; calls h3_request_create_notify, whose non-zero result marks the request refused
// (h3r->refused; the caller resets the stream). NULL on failure.
[[nodiscard]] fnr_h3_request_t *fnr_h3_request_create_inner(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s,
                                                            void *user_data);
// Takes the last statistics from h3s, calls h3_request_close_notify, frees the request.
void fnr_h3_request_destroy(fnr_h3_request_t *h3r);
// The list a HEADERS frame is decoded into: the header section first, the trailer section
// second, NULL after two.
[[nodiscard]] fnr_http_headers_t *fnr_h3_request_get_writing_headers(fnr_h3_request_t *h3r);
// The list from fnr_h3_request_get_writing_headers is complete; frame_len is the HEADERS
// payload length. 0, or the negative result (-823 for an unacceptable section).
[[nodiscard]] int fnr_h3_request_on_recv_header(fnr_h3_request_t *h3r, uint64_t frame_len);
// A piece of DATA payload: copied into the request's body list. 0 or -800.
[[nodiscard]] int fnr_h3_request_on_recv_data(fnr_h3_request_t *h3r, const uint8_t *data, size_t len);
// Body bytes wait: tell the application when any. 0 or its negative result.
[[nodiscard]] int fnr_h3_request_on_recv_body(fnr_h3_request_t *h3r);
// A chunk with no bytes and the FIN. 0 or the application's negative result.
[[nodiscard]] int fnr_h3_request_on_recv_empty_fin(fnr_h3_request_t *h3r);
// The stream's FIN has been processed (FIN received).
void fnr_h3_request_on_recv_fin(fnr_h3_request_t *h3r);
// The QUIC stream reported the FIN: the time of its arrival and the QUIC stream's statistics.
void fnr_h3_request_on_fin_read(fnr_h3_request_t *h3r, const fnr_stream_t *stream);
// The header section blocked (true) or unblocked (false): the time stamps.
void fnr_h3_request_on_blocked(fnr_h3_request_t *h3r, bool blocked);
// A header section went out: total name and value bytes; encoded length (0 when it failed).
void fnr_h3_request_on_headers_sent(fnr_h3_request_t *h3r, uint64_t total, uint64_t encoded_len);
// The QUIC stream is about to go: its close message and statistics.
void fnr_h3_request_on_stream_closed(fnr_h3_request_t *h3r, const fnr_stream_t *stream);
// The stream can take data again: h3_request_write_notify. 0 or its negative result.
[[nodiscard]] int fnr_h3_request_on_writable(fnr_h3_request_t *h3r);
// The peer reset the stream: h3_request_closing_notify.
void fnr_h3_request_on_closing(fnr_h3_request_t *h3r, uint64_t err_code);
