// The HTTP/3 bytestream extension: a bidirectional stream that starts with the frame
// BIDI_STREAM_TYPE (value 1) carries a plain byte stream between two applications instead of an
// HTTP message; its bytes travel in DATA frames and each DATA frame reaches the receiving
// application as one message.
//
// The extension is on only for connections of an engine whose configuration has the HTTP/3
// extension switch (h3_ext_on) set; the HTTP/3 connection then carries FNR_H3_CONN_FLAG_EXT_ENABLED
// and a copy of the application's bytestream callbacks. With the switch off every create fails.
//
// Sending: what the stream does not take at once is kept in one pending buffer (with the FIN) and
// the whole size is reported accepted; a further send fails with -610 until the write notice has
// flushed it. Receiving: a message is delivered once its whole DATA frame has arrived.
//
// Single-threaded, like the whole stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/buf_list.h"
#include "quic/common/byte_buf.h"
#include "quic/http3/h3_conn.h"
#include "quic/http3/h3_stream.h"

// fnr_h3_ext_bytestream_t.flags.
enum : uint32_t {
    FNR_H3_EXT_BS_FLAG_FIN_RCVD = 0x1,
    FNR_H3_EXT_BS_FLAG_FIN_SENT = 0x2,
    FNR_H3_EXT_BS_FLAG_FIN_READ = 0x4,     // the FIN was delivered to the application
    FNR_H3_EXT_BS_FLAG_APP_KNOWN = 0x8,    // create notice called
};

// One received message: the payload of one DATA frame.
struct fnr_h3_ext_bs_msg_t {
    fnr_h3_ext_bs_msg_t *next;
    fnr_buf_list_t bufs;        // copies of the payload pieces as they arrived
    uint64_t expected;          // the frame's payload length
    uint64_t held;              // bytes held so far
    uint64_t first_byte_time;
    uint64_t last_byte_time;    // set when complete
    uint8_t complete;
};

struct fnr_h3_ext_bytestream_stats_t {
    size_t bytes_sent;
    size_t bytes_rcvd;
    uint64_t create_time;
    uint64_t first_byte_sent_time;
    uint64_t first_byte_rcvd_time;
    uint64_t fin_sent_time;
    uint64_t fin_acked_time;
    uint64_t fin_rcvd_time;
    uint64_t fin_read_time;
    int stream_err;
    const char *stream_close_msg;
};

struct fnr_h3_ext_bytestream_t {
    fnr_h3_stream_t *h3_stream;
    void *user_data;
    fnr_h3_bytestream_callbacks_t *bs_callbacks; // the connection's copy
    uint32_t flags;                              // FNR_H3_EXT_BS_FLAG_*

    fnr_h3_ext_bs_msg_t *msg_head;               // oldest first
    fnr_h3_ext_bs_msg_t *msg_tail;
    uint64_t msg_count;

    fnr_byte_buf_t *msg_buf;                     // pending send bytes (fin in its fin field)

    fnr_h3_ext_bytestream_stats_t stats;
};

// ---- application side ------------------------------------------------------------------------

// fnr_h3_ext_bytestream_create: opens a QUIC stream on the connection with source CID cid, an
// HTTP/3 stream of kind bytestream and the bytestream, sends BIDI_STREAM_TYPE and calls the
// create notice. NULL on failure after "|fnr_stream_create error|", "|try to create bytestream
// while it is disabled on the connection|", "|fnr_h3_stream_create error|",
// "|fnr_h3_ext_bytestream_create_inner error|" or "|send bidi_stream_type frame error|"; a QUIC
// stream already opened is destroyed again.
[[nodiscard]] fnr_h3_ext_bytestream_t *fnr_h3_ext_bytestream_create(fnr_engine_t *engine, const fnr_cid_t *cid,
                                                                    void *user_data);

// fnr_h3_ext_bytestream_send: size bytes and the FIN flag. Returns size (what the stream did not
// take waits in the pending buffer); -811 for NULL data with a size; -831 after the FIN was sent;
// -610 while a pending buffer exists; -800 when the pending buffer cannot be made (the connection
// gets H3_INTERNAL_ERROR); another error of the stream.
[[nodiscard]] int64_t fnr_h3_ext_bytestream_send(fnr_h3_ext_bytestream_t *bs, const uint8_t *data, size_t size,
                                                 uint8_t fin);
// fnr_h3_ext_bytestream_finish: a FIN without data; 0 when one was sent already. The send's
// results otherwise (0 on success).
[[nodiscard]] int64_t fnr_h3_ext_bytestream_finish(fnr_h3_ext_bytestream_t *bs);
// fnr_h3_ext_bytestream_close: closes the HTTP/3 stream; its result.
[[nodiscard]] int fnr_h3_ext_bytestream_close(fnr_h3_ext_bytestream_t *bs);

void fnr_h3_ext_bytestream_set_user_data(fnr_h3_ext_bytestream_t *bs, void *user_data);
[[nodiscard]] void *fnr_h3_ext_bytestream_get_user_data(const fnr_h3_ext_bytestream_t *bs);
[[nodiscard]] fnr_h3_ext_bytestream_stats_t fnr_h3_ext_bytestream_get_stats(const fnr_h3_ext_bytestream_t *bs);
[[nodiscard]] fnr_h3_conn_t *fnr_h3_ext_bytestream_get_h3_conn(const fnr_h3_ext_bytestream_t *bs);
[[nodiscard]] fnr_h3_stream_t *fnr_h3_ext_bytestream_get_h3_stream(const fnr_h3_ext_bytestream_t *bs);
[[nodiscard]] uint64_t fnr_h3_ext_bytestream_get_stream_id(const fnr_h3_ext_bytestream_t *bs);

// ---- HTTP/3 stream side ------------------------------------------------------------------------

// fnr_h3_ext_bytestream_create_inner: the bytestream object of h3s (h3s->h3_ext_bs set, kind
// bytestream). NULL when out of memory. No notice.
[[nodiscard]] fnr_h3_ext_bytestream_t *fnr_h3_ext_bytestream_create_inner(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s,
                                                                          void *user_data);
// fnr_h3_ext_bytestream_create_passive: a peer's stream began with BIDI_STREAM_TYPE 1: the object
// and the create notice (its negative result is logged "|app create notify error|%d|" and
// ignored). NULL when out of memory.
[[nodiscard]] fnr_h3_ext_bytestream_t *fnr_h3_ext_bytestream_create_passive(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s,
                                                                            void *user_data);

// fnr_h3_ext_bytestream_process_in: one chunk of the stream after its BIDI_STREAM_TYPE frame:
// frames are parsed with the stream's parser; DATA payload is collected into messages, every
// other frame is skipped. Returns the bytes consumed (all of them); -813 (FNR_H3_EFRAME) for a
// malformed frame, more payload than a frame's length or a frame above the message bound; -603 when a message or a copy cannot be
// made.
[[nodiscard]] int64_t fnr_h3_ext_bytestream_process_in(fnr_h3_ext_bytestream_t *bs, const uint8_t *data, size_t len,
                                                       uint8_t fin);

// A message (one DATA frame) is held whole until its last byte arrives, so its length is bounded
// by the largest receive window a stream can have: the bytes held never exceed what flow control
// lets the peer have outstanding. fnr_h3_ext_bytestream_max_msg: that bound for bs (the stream's
// current window when it is larger).
#define FNR_H3_EXT_BS_MAX_MSG FNR_STREAM_MAX_FC_WINDOW
[[nodiscard]] uint64_t fnr_h3_ext_bytestream_max_msg(const fnr_h3_ext_bytestream_t *bs);

// fnr_h3_ext_bytestream_on_data: len payload bytes of a DATA frame of frame_len bytes, of which
// frame_consumed were received before these. 0; -813 when they run past the frame, or for a
// frame longer than fnr_h3_ext_bytestream_max_msg (H3_EXCESSIVE_LOAD raised, nothing kept); -603.
[[nodiscard]] int fnr_h3_ext_bytestream_on_data(fnr_h3_ext_bytestream_t *bs, const uint8_t *data, size_t len,
                                                uint64_t frame_len, uint64_t frame_consumed);

// fnr_h3_ext_bytestream_should_notify_read: complete messages are queued, or a FIN arrived and
// was not delivered yet.
[[nodiscard]] bool fnr_h3_ext_bytestream_should_notify_read(const fnr_h3_ext_bytestream_t *bs);
// fnr_h3_ext_bytestream_notify_read: delivers the complete messages in order, then a FIN alone
// when none is left. 0; -603 when pieces cannot be joined; the application's negative result.
[[nodiscard]] int fnr_h3_ext_bytestream_notify_read(fnr_h3_ext_bytestream_t *bs);
// fnr_h3_ext_bytestream_notify_write: the stream can take more: flushes the pending buffer
// (-610 ends the call with 0) and then tells the application. 0 or a negative code.
[[nodiscard]] int fnr_h3_ext_bytestream_notify_write(fnr_h3_ext_bytestream_t *bs);

// fnr_h3_ext_bytestream_on_fin_recv: the stream's FIN arrived (flag and time).
void fnr_h3_ext_bytestream_on_fin_recv(fnr_h3_ext_bytestream_t *bs);
// fnr_h3_ext_bytestream_on_stream_closed: the QUIC stream is going: its close message and the
// FIN-acknowledged time.
void fnr_h3_ext_bytestream_on_stream_closed(fnr_h3_ext_bytestream_t *bs, const fnr_stream_t *stream);
// fnr_h3_ext_bytestream_destroy: the report line, the close notice (when the application knows
// the bytestream), then the messages, the pending buffer and the object. NULL accepted.
void fnr_h3_ext_bytestream_destroy(fnr_h3_ext_bytestream_t *bs);
