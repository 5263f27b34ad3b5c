// HTTP/3 stream receiving and QPACK blocking.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/http3/ext/h3_bytestream.h"
#include "quic/http3/h3_request.h"
#include "quic/http3/h3_stream.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/stream_flow_ctl.h"

namespace {

// These three types are refused on the control stream by fnr_h3_stream_process_control.
// PUSH_PROMISE is among them because RFC 9114 allows it only on request streams.
bool is_request_only(uint64_t type)
{
    return type == FNR_H3_FRAME_DATA || type == FNR_H3_FRAME_HEADERS || type == FNR_H3_FRAME_PUSH_PROMISE;
}

// The counterpart check for request streams. fnr_h3_stream_process_request asks it after DATA and
// HEADERS have been dealt with, and a match there is a connection error, not a frame to skip.
bool is_control_only(uint64_t type)
{
    return type == FNR_H3_FRAME_CANCEL_PUSH || type == FNR_H3_FRAME_SETTINGS || type == FNR_H3_FRAME_GOAWAY ||
           type == FNR_H3_FRAME_MAX_PUSH_ID;
}

// The frame header is complete (the payload is being read or the frame is done).
bool header_done(const fnr_h3_frame_parser_t &p)
{
    // This relies on the order of the state enumerators: PAYLOAD and FINISHED must compare at or
    // above PAYLOAD, and the states that still read the type or length must compare below it.
    return p.state >= FNR_H3_FRM_STATE_PAYLOAD;
}

// Destroys an h3 stream whose QUIC stream went while it was busy, once nothing holds it any more.
void destroy_if_orphaned(fnr_h3_stream_t *h3s)
{
    // All three must hold before the stream can go: the transport stream is closed, no replay is
    // on the stack (depth), and no read notice is running. Destroying it earlier would leave those
    // callers with a dangling h3s.
    if (!(h3s->flags & FNR_H3_STREAM_FLAG_TP_CLOSED) || h3s->depth != 0 ||
        (h3s->flags & FNR_H3_STREAM_FLAG_READ_PROCESSING)) {
        return;
    }
    // A blocked stream whose FIN has arrived holds a whole message in blocked_buf, so it outlives
    // its QUIC stream until the missing QPACK inserts come. fnr_h3_stream_process_blocked_stream
    // then destroys it. A stream closed actively from this side has nobody left to deliver to and
    // goes now.
    if ((h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) && (h3s->flags & FNR_H3_STREAM_FLAG_FIN_RECVD) &&
        !(h3s->flags & FNR_H3_STREAM_FLAG_ACTIVELY_CLOSED)) {
        return; // waits for its replay
    }
    fnr_h3_stream_destroy(h3s);
}

// STOP_SENDING H3_REQUEST_CANCELLED on a request this side opened at or above a received GOAWAY.
int stop_after_goaway(fnr_h3_stream_t *h3s)
{
    fnr_stream_t *stream = h3s->stream;
    // The flag makes the frame go out once per stream, though this runs at each read notice. It is
    // set only after the write succeeds, so a failed write is tried again at the next notice.
    if (!(h3s->flags & FNR_H3_STREAM_FLAG_GOAWAY_STOPPED)) {
        fnr_frame_writer_stream_t view{};
        fnr_stream_writer_view(stream, &view);
        int ret = fnr_write_stop_sending_to_packet(stream->conn, &view, H3_REQUEST_CANCELLED);
        // The view is handed back before ret is looked at, so the stream gets its writer state
        // back on the failure path as well.
        fnr_stream_writer_back(stream, &view);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_write_stop_sending_to_packet error|%d|", ret);
            return ret;
        }
        h3s->flags |= FNR_H3_STREAM_FLAG_GOAWAY_STOPPED;
        fnr_h3_stream_cancel_sections(h3s, true);
    }
    // What the peer sent before it saw STOP_SENDING is dropped, so the stream does not stay
    // readable (and answered again) on every engine step.
    uint8_t sink[FNR_H3_STREAM_READ_CHUNK];
    int fin = 0;
    // Reading ends at the FIN or at the first result that is not positive, so an empty stream, a
    // finished one and a read error all end the loop without being reported.
    while (fnr_stream_recv(stream, sink, sizeof(sink), &fin) > 0 && !fin) {
    }
    return 0;
}

// Reads and throws away what the QUIC stream holds, for a stream already marked RECV_DISCARD.
// Nothing is parsed, so the frame parser and the request stay as they were when the stream failed.
void drop_readable(fnr_stream_t *stream)
{
    uint8_t sink[FNR_H3_STREAM_READ_CHUNK];
    int fin = 0;
    while (fnr_stream_recv(stream, sink, sizeof(sink), &fin) > 0 && !fin) {
    }
}

// One chunk of a bidirectional stream that is not waiting on QPACK. Returns the bytes consumed
// (fewer than len only when the stream blocked), or the stream's mapped failure.
int64_t process_bidi(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    // Claiming the whole chunk matters in a replay too: fnr_h3_stream_process_blocked_stream then
    // frees the kept buffers and lowers the blocked byte counts as if the data had been parsed.
    if (h3s->flags & FNR_H3_STREAM_FLAG_RECV_DISCARD) {
        return static_cast<int64_t>(len);
    }
    int64_t ret = 0;
    size_t pos = 0;
    if (h3s->type == FNR_H3_STREAM_TYPE_UNKNOWN) {
        // Without the extension a bidirectional stream can only be a request, so it becomes one
        // before a byte is parsed and pos stays 0. With it, the first frame decides the kind, and
        // pos skips what that parse consumed.
        if (h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED) {
            ret = fnr_h3_stream_process_bidi_type_unknown(h3s, data, len, fin);
            if (ret < 0) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_process_bidi_type_unknown error|%z|", ret);
            } else {
                pos = static_cast<size_t>(ret);
                ret = 0;
            }
        } else {
            ret = fnr_h3_stream_create_inner_request_stream(h3s);
        }
    }
    if (ret >= 0 && h3s->type == FNR_H3_STREAM_TYPE_REQUEST) {
        // A FIN with no bytes left must still reach the request, because process_request runs its
        // end-of-message check on an empty final chunk. An empty chunk without a FIN is not passed
        // on.
        if (pos < len || (fin && pos == len)) {
            ret = fnr_h3_stream_process_request(h3s, data + pos, len - pos, fin);
            if (ret >= 0) {
                pos += static_cast<size_t>(ret);
            }
        }
    } else if (ret >= 0 && h3s->type == FNR_H3_STREAM_TYPE_BYTESTREAM) {
        // A FIN without bytes is not passed to the bytestream here. fnr_h3_stream_process_data
        // reports it through fnr_h3_ext_bytestream_on_fin_recv after this chunk.
        if (pos < len) {
            ret = fnr_h3_ext_bytestream_process_in(h3s->h3_ext_bs, data + pos, len - pos, fin);
            if (ret >= 0) {
                pos += static_cast<size_t>(ret);
            }
        }
    } else if (ret >= 0 && h3s->type == FNR_H3_STREAM_TYPE_UNKNOWN) {
        return static_cast<int64_t>(len); // the kind is still being read
    }
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_process_bidi|%z|", ret);
        // The conn_err test keeps this mild path for a healthy connection. Once a connection error
        // is recorded, the failure falls through to the connection-level handling below.
        if ((ret == FNR_H3_ESECTION || ret == FNR_H3_ESTREAM_ERROR) && h3c->conn->conn_err == 0) {
            // A stream error (an unacceptable message, a refused request): only this stream
            // goes, reset and stopped with its code.
            const uint64_t code = ret == FNR_H3_ESECTION ? H3_MESSAGE_ERROR : h3s->reset_code;
            // The order matters here: the sections are cancelled and the discard flag is set
            // before the close, so anything read from now on is dropped. Returning len tells the
            // callers that the chunk is done, and the connection carries on.
            fnr_h3_stream_cancel_sections(h3s, true);
            h3s->flags |= FNR_H3_STREAM_FLAG_RECV_DISCARD;
            if (h3s->stream != nullptr) {
                (void)fnr_stream_close_with_error(h3s->stream, code);
            }
            return static_cast<int64_t>(len);
        }
        // Whatever code came from below, the caller sees one of two codes, chosen by the stream
        // kind. The precise value survives only in the log line above.
        const int code = h3s->type == FNR_H3_STREAM_TYPE_BYTESTREAM ? FNR_H3_EBYTESTREAM : FNR_H3_EREQUEST_STREAM;
        fnr_h3_conn_raise_error(h3c, H3_FRAME_ERROR, code);
        return code;
    }
    return static_cast<int64_t>(pos);
}

} // namespace

// ---- read notice -----------------------------------------------------------------------------

int fnr_h3_stream_read_notify(fnr_stream_t *stream, void *user_data)
{
    auto *h3s = static_cast<fnr_h3_stream_t *>(user_data);
    // No h3 stream is attached yet, so this is the first notice for a stream the peer opened. Its
    // kind starts as UNKNOWN and is settled by the first bytes, in process_uni or process_bidi.
    if (h3s == nullptr) {
        auto *h3c = static_cast<fnr_h3_conn_t *>(stream->conn != nullptr ? stream->conn->proto_data : nullptr);
        if (h3c == nullptr) {
            fnr_log(FNR_LOG_ERROR, stream->conn != nullptr ? stream->conn->log : nullptr,
                    "|fnr_h3_stream_create error|");
            return FNR_H3_ESTREAM_CREATE;
        }
        h3s = fnr_h3_stream_create(h3c, stream, FNR_H3_STREAM_TYPE_UNKNOWN, nullptr);
        if (h3s == nullptr) {
            fnr_log(FNR_LOG_ERROR, h3c->log, "|fnr_h3_stream_create error|");
            return FNR_H3_ESTREAM_CREATE;
        }
        fnr_log(FNR_LOG_DEBUG, h3s->log, "|create h3stream|stream_id:%ui", h3s->stream_id);
    }
    // Application callbacks run inside the read below and may cause another notice for the same
    // stream. The nested call returns at once, because a second pass would use the same frame
    // parser in the middle of a chunk.
    if (h3s->flags & FNR_H3_STREAM_FLAG_READ_PROCESSING) {
        fnr_log(FNR_LOG_DEBUG, h3s->log, "|read again|stream_id:%ui|", h3s->stream_id);
        return 0;
    }
    h3s->flags |= FNR_H3_STREAM_FLAG_READ_PROCESSING;
    fnr_h3_conn_t *h3c = h3s->h3c;
    int ret = 0;

    // The bound is inclusive. With goaway_stream_id 8, local requests 8 and 12 are stopped while
    // request 4 is still read to its end.
    if ((h3c->flags & FNR_H3_CONN_FLAG_GOAWAY_RECVD) && !fnr_stream_id_is_uni(h3s->stream_id) &&
        fnr_stream_is_local(h3c->conn, h3s->stream_id) && h3s->stream_id >= h3c->goaway_stream_id) {
        // GOAWAY concerns only requests this side opened; the peer's control and QPACK streams
        // are critical and keep being read.
        ret = stop_after_goaway(h3s);
    } else if (h3s->flags & FNR_H3_STREAM_FLAG_RECV_DISCARD) {
        drop_readable(stream);
    } else if (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) {
        // While blocked, new bytes are only collected behind the section that waits. Parsing them
        // now would deliver body or trailers ahead of the header section.
        ret = fnr_h3_stream_process_blocked_data(h3s);
        if (ret == FNR_H3_ESTREAM_READ) {
            ret = 0;
        }
    } else {
        bool again;
        do {
            again = false;
            ret = fnr_h3_stream_process_data(h3s);
            // A failed read of the QUIC stream is not reported as an error of this notice, and the
            // same holds in the blocked branch above. Other negative results are logged and
            // returned.
            if (ret == FNR_H3_ESTREAM_READ) {
                ret = 0;
            } else if (ret < 0) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_process_data error|%d|", ret);
            } else if (h3s->type == FNR_H3_STREAM_TYPE_REQUEST && h3s->h3r != nullptr &&
                       !(h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED)) {
                // The pause flag is sampled before the notice and compared after it, since it can
                // be lifted only by the application reading inside fnr_h3_request_on_recv_body.
                // Without this, a pause lifted there would go unnoticed.
                const bool paused = (h3s->flags & FNR_H3_STREAM_FLAG_BODY_PAUSED) != 0;
                ret = fnr_h3_request_on_recv_body(h3s->h3r);
                // The application read its body in the notice and so lifted the pause: the
                // stream is read again now, as no later step may come while the peer waits
                // for credit.
                again = ret == 0 && paused && !(h3s->flags & FNR_H3_STREAM_FLAG_BODY_PAUSED) &&
                        h3s->stream != nullptr && !(h3s->flags & FNR_H3_STREAM_FLAG_RECV_DISCARD);
            }
        } while (again);
    }
    // The flag has to be cleared before destroy_if_orphaned, which refuses to act while it is set.
    // After that call h3s may be gone, so only the local ret is used.
    h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_READ_PROCESSING);
    destroy_if_orphaned(h3s);
    return ret;
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

// The bytes of a DATA frame's payload still to come on a request stream that is not blocked,
// else 0.
uint64_t body_room(const fnr_h3_stream_t *h3s)
{
    // For example, a DATA frame of 5000 bytes with 1200 consumed gives 3800. Between frames the
    // parser is not in the PAYLOAD state and the result is 0, which sends the caller to the
    // copying read.
    const fnr_h3_frame_parser_t &p = h3s->frame_parser;
    if (fnr_stream_id_is_uni(h3s->stream_id) || h3s->h3r == nullptr || h3s->h3_ext_bs != nullptr ||
        (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) || p.frame_type != FNR_H3_FRAME_DATA ||
        p.state != FNR_H3_FRM_STATE_PAYLOAD) {
        return 0;
    }
    return p.frame_len - p.consumed;
}

}  // namespace

// Reads the QUIC stream until it runs dry, ends, blocks on QPACK or must pause for the
// application, passing each piece through fnr_h3_stream_process_in. Returns 0 when it stopped
// normally, FNR_H3_ESTREAM_READ when the transport read failed, or the error of the parsing.
int fnr_h3_stream_process_data(fnr_h3_stream_t *h3s)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    // Remembered so that the end of the function can tell whether this read added entries to the
    // QPACK dynamic table, as it does when the stream is the peer's encoder stream.
    const uint64_t insert_count = fnr_qpack_get_dec_insert_count(h3c->qpack);
    uint8_t buf[FNR_H3_STREAM_READ_CHUNK];
    bool fin_seen = false;
    // The pointer is tested on every pass because callbacks run while a chunk is handled and the
    // QUIC stream can be detached by then.
    while (h3s->stream != nullptr) {
        if (fnr_h3_request_body_full(h3s->h3r)) {
            // The application has not read what it holds: the stream is not read, so its
            // flow-control window holds the peer back until the application reads.
            h3s->flags |= FNR_H3_STREAM_FLAG_BODY_PAUSED;
            fnr_stream_unmark_readable(h3s->stream);
            break;
        }
        // A piece of the stream that is all DATA payload is parsed where the stream holds it and
        // usually kept by the request as it is (no copy); anything else is read through buf, a chunk
        // at a time, so a chunk kept whole (blocked data) stays within one chunk.
        int fin = 0;
        const uint8_t *data = nullptr;
        fnr_stream_frame_t *piece = nullptr;
        const uint64_t room = body_room(h3s);
        // FNR_ELIMIT doubles as the signal to read through buf: it is set here when there is no
        // DATA payload to take, and the same fallback serves when fnr_stream_recv_take returns it.
        // The room limit keeps a taken piece from running past the end of the DATA frame.
        int64_t n = room != 0 ? fnr_stream_recv_take(h3s->stream, room, &data, &piece, &fin)
                               : int64_t{FNR_ELIMIT};
        if (n == FNR_ELIMIT) {
            n = fnr_stream_recv(h3s->stream, buf, sizeof(buf), &fin);
            data = buf;
        }
        if (n == FNR_EAGAIN) {
            break;
        }
        if (n < 0) {
            fnr_log(FNR_LOG_DEBUG, h3s->log, "|fnr_stream_recv error|%z|", n);
            return FNR_H3_ESTREAM_READ;
        }
        if (fin) {
            fin_seen = true;
            // The flag and the request's FIN note are set before the chunk is parsed, so code
            // called during parsing already sees that the peer has finished sending.
            h3s->flags |= FNR_H3_STREAM_FLAG_FIN_RECVD;
            if (h3s->h3r != nullptr) {
                fnr_h3_request_on_fin_read(h3s->h3r, h3s->stream);
            }
        }
        if (piece != nullptr) {
            // The piece is this layer's now: its unread part starts at data, and the request may
            // keep it whole as body.
            piece->consumed = static_cast<uint64_t>(data - piece->data);
            h3s->body_piece = piece;
        }
        int64_t ret = fnr_h3_stream_process_in(h3s, data, static_cast<size_t>(n), fin ? 1 : 0);
        // Whatever is still in body_piece after parsing is given back here, on success and on
        // failure alike. A request that keeps the piece must therefore have taken it out of
        // body_piece by now.
        fnr_stream_piece_release(h3s->body_piece);
        h3s->body_piece = nullptr;
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_process_in error|%d|", static_cast<int>(ret));
            // Only codes below -799 are raised as an internal connection error here. Codes from
            // -799 upwards are just returned to the caller.
            if (ret < -799) {
                fnr_h3_conn_raise_error(h3c, H3_INTERNAL_ERROR, ret);
            }
            return static_cast<int>(ret);
        }
        if (h3s->h3_ext_bs != nullptr) {
            // A bytestream (it may have been recognised in this very chunk) hears its FIN with
            // the chunk that brought it, and its complete messages are delivered chunk by chunk,
            // so what it holds stays within one incomplete message and one chunk's worth.
            if (fin) {
                fnr_h3_ext_bytestream_on_fin_recv(h3s->h3_ext_bs);
            }
            if (fnr_h3_ext_bytestream_should_notify_read(h3s->h3_ext_bs)) {
                int r = fnr_h3_ext_bytestream_notify_read(h3s->h3_ext_bs);
                if (r < 0) {
                    return r;
                }
            }
        }
        // Parsing this chunk blocked the stream and its unparsed rest is already in blocked_buf.
        // The reading goes on in the collecting routine, so the bytes behind it stay in order.
        if (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) {
            return fnr_h3_stream_process_blocked_data(h3s);
        }
        if (fin) {
            break;
        }
    }
    // The FIN is reported only after all pieces have been parsed, and not on the blocked path,
    // which left above. There the replay reports it.
    if (fin_seen && h3s->h3r != nullptr) {
        fnr_h3_request_on_recv_fin(h3s->h3r);
    }
    // New table entries may complete field sections that other streams wait for, so those are
    // retried now. No later event on the waiting streams is certain to do it, as the peer may have
    // sent all their data already.
    if (fnr_qpack_get_dec_insert_count(h3c->qpack) > insert_count) {
        int ret = fnr_h3_conn_process_blocked_stream(h3c);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_conn_process_blocked_stream error|ret:%d|stream_id:%ui", ret,
                    h3s->stream_id);
            return ret;
        }
    }
    return 0;
}

// Takes one chunk and must account for all of it: each byte is either parsed or stored in
// blocked_buf. Returns 0 on success, never a byte count, and a negative code on failure.
int64_t fnr_h3_stream_process_in(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    if (len == 0 && !fin) {
        return 0;
    }
    fnr_h3_conn_t *h3c = h3s->h3c;
    if (fnr_stream_id_is_uni(h3s->stream_id)) {
        int64_t r = fnr_h3_stream_process_uni(h3s, data, len, fin);
        // Unlike a bidirectional stream, a unidirectional one has no way to keep a remainder, so a
        // short count is as fatal as a negative code. The caller gets FNR_H3_EUNI_STREAM in either
        // case.
        if (r != static_cast<int64_t>(len)) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_process_uni error|processed:%z|size:%uz|stream_id:%ui|", r,
                    static_cast<uint64_t>(len), h3s->stream_id);
            fnr_h3_conn_raise_error(h3c, H3_FRAME_ERROR, FNR_H3_EUNI_STREAM);
            return FNR_H3_EUNI_STREAM;
        }
        return 0;
    }
    if (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) {
        return fnr_h3_stream_buffer_blocked(h3s, data, len, fin);
    }
    int64_t r = process_bidi(h3s, data, len, fin);
    if (r < 0) {
        return r;
    }
    // A short count is legal only if the stream blocked in this chunk. If 300 of 1000 bytes were
    // consumed, the other 700 are stored together with the FIN mark, which belongs after them.
    if (static_cast<size_t>(r) < len) {
        if (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) {
            return fnr_h3_stream_buffer_blocked(h3s, data + r, len - static_cast<size_t>(r), fin);
        }
        fnr_log(FNR_LOG_ERROR, h3s->log, "|h3_stream is not blocked|processed:%ui|data_len:%ui",
                static_cast<uint64_t>(r), static_cast<uint64_t>(len));
        return -1;
    }
    return 0;
}

// ---- unidirectional streams ------------------------------------------------------------------

int64_t fnr_h3_stream_process_uni(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t)
{
    size_t pos = 0;
    // The type is a variable-length integer that may be split over chunks. vint_reader keeps the
    // part read so far, and the bytes taken are reported as consumed until the flag can be set.
    if (!(h3s->flags & FNR_H3_STREAM_FLAG_TYPE_READ)) {
        bool done = false;
        pos = fnr_varint_reader_read(data, len, &h3s->vint_reader, &done);
        if (!done) {
            return static_cast<int64_t>(pos);
        }
        const uint64_t type = h3s->vint_reader.value;
        h3s->flags |= FNR_H3_STREAM_FLAG_TYPE_READ;
        // Unassigned types keep the undecided kind: their bytes are discarded.
        h3s->type = type <= FNR_H3_STREAM_TYPE_QPACK_DECODER ? static_cast<fnr_h3_stream_type_t>(type)
                                                               : FNR_H3_STREAM_TYPE_UNKNOWN;
        // The connection gets the raw type and not the enum value, in which unassigned types would
        // all look alike. A nonzero answer ends the processing before any payload is touched.
        if (fnr_h3_conn_on_uni_stream_created(h3s->h3c, type) != 0) {
            return FNR_H3_EUNI_TYPE;
        }
    }
    const size_t rest = len - pos;
    if (rest == 0) {
        return static_cast<int64_t>(len);
    }
    int64_t r = 0;
    switch (h3s->type) {
    case FNR_H3_STREAM_TYPE_CONTROL: r = fnr_h3_stream_process_control(h3s, data + pos, rest); break;
    case FNR_H3_STREAM_TYPE_PUSH: r = fnr_h3_stream_process_push(h3s, data + pos, rest); break;
    case FNR_H3_STREAM_TYPE_QPACK_ENCODER:
        r = fnr_qpack_process_encoder(h3s->qpack, data + pos, rest);
        // Running out of memory is a local failure, so it is not blamed on the peer with a QPACK
        // stream error. It still fails the stream through the check after the switch.
        if (r < 0 && r != FNR_ENOMEM) {
            fnr_h3_conn_raise_error(h3s->h3c, QPACK_ENCODER_STREAM_ERROR, r); // RFC 9204 6
        }
        break;
    case FNR_H3_STREAM_TYPE_QPACK_DECODER:
        r = fnr_qpack_process_decoder(h3s->qpack, data + pos, rest);
        if (r < 0 && r != FNR_ENOMEM) {
            fnr_h3_conn_raise_error(h3s->h3c, QPACK_DECODER_STREAM_ERROR, r);
        }
        break;
    // Bytes of unassigned stream types are counted as processed without being looked at, which
    // lets the stream run on without an error.
    default: r = static_cast<int64_t>(rest); break;
    }
    // The sign is tested first because a negative r cast to size_t would be huge and would pass
    // for a full count.
    if (r < 0 || static_cast<size_t>(r) < rest) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|error processing uni-stream payload|type:%d|sz:%uz|processed:%z|",
                static_cast<int>(h3s->type), static_cast<uint64_t>(rest), r);
        return FNR_H3_EFRAME;
    }
    return static_cast<int64_t>(len);
}

// Runs the frame parser over the control stream and acts on each frame once it is complete. The
// parser lives in h3s, so a frame may span any number of chunks. Order rules, such as SETTINGS
// first, are kept with flags on the connection.
int64_t fnr_h3_stream_process_control(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    fnr_h3_frame_parser_t &p = h3s->frame_parser;
    size_t pos = 0;
    while (pos < len) {
        int64_t r = fnr_h3_frame_parse(data + pos, len - pos, &p);
        if (r < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|parse frame error|ret:%z|state:%d|frame_type:%xL|", r,
                    static_cast<int>(p.state), p.frame_type);
            return FNR_H3_EFRAME;
        }
        pos += static_cast<size_t>(r);
        if (p.state == FNR_H3_FRM_STATE_TYPE) {
            break; // the type is cut at the end of the chunk
        }
        // The type alone is enough to refuse the frame, but the error is raised only when the
        // length has been read too. Until then the loop ends and the next chunk decides.
        if (is_request_only(p.frame_type)) {
            if (!header_done(p)) {
                break;
            }
            fnr_log(FNR_LOG_ERROR, h3s->log, "|request-only frame on control stream|type:%xL|", p.frame_type);
            fnr_h3_conn_raise_error(h3c, H3_FRAME_UNEXPECTED, FNR_H3_EREQUEST_ONLY_FRAME);
            return FNR_H3_EREQUEST_ONLY_FRAME;
        }
        // This is tested as soon as the type is known, so a wrong first frame fails before its
        // payload arrives. Unknown frame types are caught as well, since SETTINGS must be the very
        // first frame.
        if (!(h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED) && p.frame_type != FNR_H3_FRAME_SETTINGS) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|first control frame is not SETTINGS|type:%xL|", p.frame_type);
            fnr_h3_conn_raise_error(h3c, H3_MISSING_SETTINGS, FNR_H3_EMISSING_SETTINGS);
            return FNR_H3_EMISSING_SETTINGS;
        }
        // An unfinished frame is normal only when the chunk is used up. If bytes are left over,
        // the parser stopped without finishing, and looping again would not help.
        if (p.state != FNR_H3_FRM_STATE_FINISHED) {
            if (pos < len) {
                fnr_log(FNR_LOG_ERROR, h3s->log,
                        "|parse frame state error|state:%d|data_len:%uz|processed:%uz|type:%xL|len:%uz|consumed:%uz",
                        static_cast<int>(p.state), static_cast<uint64_t>(len), static_cast<uint64_t>(pos),
                        p.frame_type, p.frame_len, p.consumed);
                return FNR_H3_EFRAME;
            }
            break;
        }
        switch (p.frame_type) {
        case FNR_H3_FRAME_SETTINGS: {
            if (h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED) {
                // RFC 9114 7.2.4: a frame of a known type where it may not appear.
                fnr_log(FNR_LOG_ERROR, h3s->log, "|second SETTINGS frame|");
                fnr_h3_conn_raise_error(h3c, H3_FRAME_UNEXPECTED, FNR_H3_ESECOND_SETTINGS);
                return FNR_H3_ESECOND_SETTINGS;
            }
            // The flag is set before the payload is parsed. The settings callback further down
            // runs only after the parse has succeeded, so the application does not see half-read
            // settings.
            h3c->flags |= FNR_H3_CONN_FLAG_SETTINGS_RECVED;
            fnr_h3_settings_receiver_t rx{};
            fnr_h3_conn_settings_receiver(h3c, &rx);
            if (fnr_h3_settings_parse(p.payload.settings, &rx) != 0) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|parse settings error|");
                return FNR_H3_ESETTINGS_PARSE;
            }
            if ((h3c->flags & FNR_H3_CONN_FLAG_UPPER_CONN_EXIST) &&
                h3c->h3_peer_callbacks.h3_conn_settings_notify != nullptr) {
                h3c->h3_peer_callbacks.h3_conn_settings_notify(h3c, &h3c->peer_h3_conn_settings, h3c->user_data);
            }
            break;
        }
        case FNR_H3_FRAME_GOAWAY: {
            const uint64_t id = p.payload.vint.value;
            // RFC 9114 5.2: at a client the ID is a client-initiated bidirectional stream ID (at
            // a server a push ID, any value); it never increases.
            if (h3c->conn->conn_type == FNR_CONN_TYPE_CLIENT && (id & 0x3) != 0) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|GOAWAY names no client request stream|id:%ui|", id);
                fnr_h3_conn_raise_error(h3c, H3_ID_ERROR, FNR_H3_EFRAME);
                return FNR_H3_EFRAME;
            }
            // An equal ID is accepted, so the peer may repeat itself. After 8, another 8 or a 4 is
            // fine, but 12 is an error. The first GOAWAY has nothing to be compared with, hence
            // the flag test.
            if ((h3c->flags & FNR_H3_CONN_FLAG_GOAWAY_RECVD) && id > h3c->goaway_stream_id) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|GOAWAY ID increased|old:%ui|new:%ui|", h3c->goaway_stream_id, id);
                fnr_h3_conn_raise_error(h3c, H3_ID_ERROR, FNR_H3_EFRAME);
                return FNR_H3_EFRAME;
            }
            h3c->flags |= FNR_H3_CONN_FLAG_GOAWAY_RECVD;
            // fnr_h3_stream_read_notify compares local request IDs with this value. It is stored
            // before the callback, so the application finds the new limit in force.
            h3c->goaway_stream_id = id;
            fnr_log(FNR_LOG_DEBUG, h3s->log, "|H3_GOAWAY|stream_id:%ui|", id);
            if ((h3c->flags & FNR_H3_CONN_FLAG_UPPER_CONN_EXIST) &&
                h3c->h3_peer_callbacks.h3_conn_goaway_notify != nullptr) {
                h3c->h3_peer_callbacks.h3_conn_goaway_notify(h3c, id, h3c->user_data);
            }
            break;
        }
        case FNR_H3_FRAME_MAX_PUSH_ID: {
            const uint64_t id = p.payload.vint.value;
            if (h3c->conn->conn_type == FNR_CONN_TYPE_CLIENT) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|client received MAX_PUSH_ID from server|");
                fnr_h3_conn_raise_error(h3c, H3_FRAME_UNEXPECTED, FNR_H3_EMAX_PUSH_ID);
                return FNR_H3_EMAX_PUSH_ID;
            }
            // The limit may stay the same or grow but never shrink, because push IDs already
            // allowed cannot be taken back.
            if (id < h3c->max_push_id) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|MAX_PUSH_ID decreased|old:%ui|new:%ui|", h3c->max_push_id, id);
                fnr_h3_conn_raise_error(h3c, H3_ID_ERROR, FNR_H3_EMAX_PUSH_ID);
                return FNR_H3_EMAX_PUSH_ID;
            }
            h3c->max_push_id = id;
            break;
        }
        case FNR_H3_FRAME_CANCEL_PUSH:
            // This end never promises a push (server) and never allows one (client: no MAX_PUSH_ID
            // is sent), so every push ID named here is one never promised or above the limit
            // (RFC 9114 7.2.3).
            fnr_log(FNR_LOG_ERROR, h3s->log, "|CANCEL_PUSH for a push never promised|push_id:%ui|",
                    p.payload.vint.value);
            fnr_h3_conn_raise_error(h3c, H3_ID_ERROR, FNR_H3_EFRAME);
            return FNR_H3_EFRAME;
        default:
            fnr_log(FNR_LOG_INFO, h3s->log, "|ignore unknown frame|type:%xL|", p.frame_type);
            break;
        }
        // The reset makes the parser start on a new frame type in the next pass. It must come
        // after the switch, which reads the values in p.payload.
        fnr_h3_frame_parse_reset(&p);
    }
    return static_cast<int64_t>(pos);
}

// Steps over the frames of a push stream without delivering anything. DATA and HEADERS payloads
// are skipped by counting, and other frames are run through the parser and dropped.
int64_t fnr_h3_stream_process_push(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len)
{
    fnr_h3_frame_parser_t &p = h3s->frame_parser;
    size_t pos = 0;
    while (pos < len) {
        // The parser stops at the payload of DATA and HEADERS and leaves those bytes to its
        // caller. When a chunk starts inside such a payload, the parser must not be called at all.
        const bool caller_payload = (p.frame_type == FNR_H3_FRAME_DATA || p.frame_type == FNR_H3_FRAME_HEADERS) &&
                                    p.state == FNR_H3_FRM_STATE_PAYLOAD;
        if (!caller_payload) {
            int64_t r = fnr_h3_frame_parse(data + pos, len - pos, &p);
            if (r < 0) {
                return FNR_H3_EFRAME;
            }
            pos += static_cast<size_t>(r);
        }
        if (p.state < FNR_H3_FRM_STATE_PAYLOAD) {
            break;
        }
        if (p.frame_type == FNR_H3_FRAME_DATA || p.frame_type == FNR_H3_FRAME_HEADERS) {
            // With frame_len 500, 100 already consumed and 250 bytes left in the chunk, n is 250
            // and consumed becomes 350. The next chunk then skips the last 150 and the parser is
            // reset. An empty frame gives n = 0 and is reset at once.
            const uint64_t n = std::min<uint64_t>(p.frame_len - p.consumed, len - pos);
            p.consumed += n;
            pos += static_cast<size_t>(n);
            if (p.consumed == p.frame_len) {
                fnr_h3_frame_parse_reset(&p);
            }
            continue;
        }
        if (p.state != FNR_H3_FRM_STATE_FINISHED) {
            if (pos < len) {
                return FNR_H3_EFRAME;
            }
            break;
        }
        fnr_log(FNR_LOG_INFO, h3s->log, "|ignore unknown frame|frame type:%xL|", p.frame_type);
        fnr_h3_frame_parse_reset(&p);
    }
    return static_cast<int64_t>(pos);
}

// ---- request streams -------------------------------------------------------------------------

int fnr_h3_stream_create_inner_request_stream(fnr_h3_stream_t *h3s)
{
    // One stream carries at most one request. Creating a second would overwrite h3r and lose the
    // first.
    if (h3s->h3r != nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_request already exist in an h3 stream with unknown type|stream_id:%ui|",
                h3s->stream_id);
        return FNR_H3_EREQUEST_CREATE;
    }
    fnr_h3_request_t *h3r = fnr_h3_request_create_inner(h3s->h3c, h3s, h3s->user_data);
    if (h3r == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_request_create_inner error|");
        return FNR_H3_EREQUEST_CREATE;
    }
    // The request is attached and the kind is set before refusal is checked, so the refused
    // request still belongs to the stream.
    h3s->h3r = h3r;
    h3s->type = FNR_H3_STREAM_TYPE_REQUEST;
    // process_bidi reads reset_code when it sees FNR_H3_ESTREAM_ERROR, so the code has to be in
    // place before the return. Only this stream is reset; the connection stays up.
    if (h3r->refused) {
        // RFC 9114 4.1.1: a request the server will not process is rejected on its stream.
        h3s->reset_code = H3_REQUEST_REJECTED;
        return FNR_H3_ESTREAM_ERROR;
    }
    return 0;
}

int fnr_h3_stream_create_inner_bytestream(fnr_h3_stream_t *h3s)
{
    if (h3s->h3_ext_bs != nullptr || h3s->h3r != nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log,
                "|fnr_h3_ext_bytestream already exist in an h3 stream with unknown type|stream_id:%ui|",
                h3s->stream_id);
        return FNR_H3_EBYTESTREAM_CREATE;
    }
    // Neither h3_ext_bs nor the stream type is set here, yet process_bidi picks its branch by the
    // type and uses h3_ext_bs. Both must be in place when this call returns.
    if (fnr_h3_ext_bytestream_create_passive(h3s->h3c, h3s, h3s->user_data) == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_ext_bytestream_create_passive error|stream_id:%ui|",
                h3s->stream_id);
        return FNR_H3_EBYTESTREAM_CREATE;
    }
    return 0;
}

int64_t fnr_h3_stream_process_bidi_type_unknown(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    fnr_h3_frame_parser_t &p = h3s->frame_parser;
    size_t pos = 0;
    while (true) {
        // At most one frame is parsed here, as each path below returns. The bytes after it are
        // handled by process_bidi, which continues from the returned count.
        int64_t r = fnr_h3_frame_parse(data + pos, len - pos, &p);
        if (r < 0) {
            return r;
        }
        pos += static_cast<size_t>(r);
        if (p.state == FNR_H3_FRM_STATE_TYPE) {
            if (fin) {
                // Ended before its first frame type: a request stream.
                int ret = fnr_h3_stream_create_inner_request_stream(h3s);
                return ret < 0 ? ret : static_cast<int64_t>(pos);
            }
            return static_cast<int64_t>(pos);
        }
        // A server must not receive PUSH_PROMISE, so the frame is refused before a request is
        // created for it. At a client it counts as an ordinary first frame and opens a request
        // stream.
        if (p.frame_type == FNR_H3_FRAME_PUSH_PROMISE && h3s->h3c->conn->conn_type == FNR_CONN_TYPE_SERVER) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|client PUSH_PROMISE on unknown bidi stream|");
            fnr_h3_conn_raise_error(h3s->h3c, H3_FRAME_UNEXPECTED, FNR_H3_ECONTROL_ONLY_FRAME);
            return FNR_H3_ECONTROL_ONLY_FRAME;
        }
        if (p.frame_type != FNR_H3_FRAME_BIDI_STREAM_TYPE) {
            // Any other first frame: a request stream, which goes on from the parser's state.
            int ret = fnr_h3_stream_create_inner_request_stream(h3s);
            return ret < 0 ? ret : static_cast<int64_t>(pos);
        }
        // The kind frame is cut at the end of the chunk. The type stays UNKNOWN, and the next
        // chunk comes back here with the parser where it stopped.
        if (p.state != FNR_H3_FRM_STATE_FINISHED) {
            return static_cast<int64_t>(pos);
        }
        // The value is copied out before the reset, as it lives in the parser. The reset has to
        // happen before the stream changes hands, so that the request begins with a fresh frame.
        const uint64_t kind = p.payload.vint.value;
        fnr_h3_frame_parse_reset(&p);
        int ret;
        if (kind == FNR_H3_BIDI_STREAM_TYPE_REQUEST) {
            ret = fnr_h3_stream_create_inner_request_stream(h3s);
        } else if (kind == FNR_H3_BIDI_STREAM_TYPE_BYTESTREAM) {
            ret = fnr_h3_stream_create_inner_bytestream(h3s);
        } else {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|unexpected bidi stream type|bidi_stream_type:%ui|", kind);
            ret = FNR_H3_EBIDI_TYPE;
        }
        return ret < 0 ? ret : static_cast<int64_t>(pos);
    }
}

// Parses the frames of a message and returns how many bytes were consumed. That is less than len
// when a header section blocks on QPACK, and the caller must then keep the rest. The same code
// serves live chunks and replayed ones, with frame_parser and qpack_ctx carrying the state between
// calls.
int64_t fnr_h3_stream_process_request(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    if (h3s->h3r == nullptr) {
        int ret = fnr_h3_stream_create_inner_request_stream(h3s);
        if (ret < 0) {
            return ret;
        }
    }
    if (data == nullptr && len != 0) {
        return FNR_H3_EPARAM;
    }
    fnr_h3_request_t *h3r = h3s->h3r;
    // An empty chunk has meaning only as a bare FIN. The message check comes first, and the empty
    // FIN is passed on only if that check returned 0.
    if (len == 0) {
        if (!fin) {
            return 0;
        }
        int ret = fnr_h3_request_on_message_end(h3r);
        if (ret == 0) {
            ret = fnr_h3_request_on_recv_empty_fin(h3r);
        }
        return ret < 0 ? ret : 0;
    }

    fnr_h3_frame_parser_t &p = h3s->frame_parser;
    size_t pos = 0;
    while (pos < len) {
        // As on push streams, DATA and HEADERS payloads are read by this function and not by the
        // parser. This is also how a replay resumes in the middle of a HEADERS payload.
        const bool caller_payload = (p.frame_type == FNR_H3_FRAME_DATA || p.frame_type == FNR_H3_FRAME_HEADERS) &&
                                    p.state == FNR_H3_FRM_STATE_PAYLOAD;
        if (!caller_payload) {
            int64_t r = fnr_h3_frame_parse(data + pos, len - pos, &p);
            if (r < 0) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|parse frame error|ret:%z|state:%d|frame_type:%xL|", r,
                        static_cast<int>(p.state), p.frame_type);
                return r;
            }
            pos += static_cast<size_t>(r);
        }
        if (!header_done(p)) {
            if (pos < len) {
                return FNR_H3_EFRAME;
            }
            break;
        }
        const uint64_t type = p.frame_type;
        // current_header has to be 1 for DATA to pass: at 0 the header section is missing, and at
        // 2 the trailers have been received. HEADERS pass at 0 and 1, as header section and as
        // trailers.
        if ((type == FNR_H3_FRAME_DATA && h3r->current_header != 1) ||
            (type == FNR_H3_FRAME_HEADERS && h3r->current_header >= 2)) {
            // RFC 9114 4.1: DATA only between the header section and the trailers, nothing of
            // a message after the trailers.
            fnr_log(FNR_LOG_ERROR, h3s->log, "|frame out of order on request stream|type:%xL|sections:%ud|", type,
                    static_cast<uint32_t>(h3r->current_header));
            fnr_h3_conn_raise_error(h3c, H3_FRAME_UNEXPECTED, FNR_H3_EFRAME);
            return FNR_H3_EFRAME;
        }
        if (type == FNR_H3_FRAME_DATA) {
            // A DATA payload may reach over several chunks. With 10000 bytes declared, 4000
            // consumed and 4096 at hand, n is 4096. The next round asks for at most the remaining
            // 1904.
            const uint64_t n = std::min<uint64_t>(p.frame_len - p.consumed, len - pos);
            if (n > 0) {
                int ret = fnr_h3_request_on_recv_data(h3r, data + pos, static_cast<size_t>(n));
                if (ret < 0) {
                    return ret;
                }
                // The counts move only after the request has accepted the bytes, so a failure
                // leaves them at the start of the refused part.
                p.consumed += n;
                pos += static_cast<size_t>(n);
            }
            // An empty DATA frame skips the delivery above but is completed here. Without the
            // reset the parser would stay in its payload state.
            if (p.consumed == p.frame_len) {
                fnr_h3_frame_parse_reset(&p);
                if (fin && pos == len) {
                    fnr_h3_request_on_recv_fin(h3r);
                }
            }
            continue;
        }
        if (type == FNR_H3_FRAME_HEADERS) {
            fnr_http_headers_t *headers = fnr_h3_request_get_writing_headers(h3r);
            if (headers == nullptr) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|get writing header error|");
                fnr_h3_conn_raise_error(h3c, H3_INTERNAL_ERROR, FNR_H3_ESECTION);
                return FNR_H3_ESECTION;
            }
            // The decoding context is made at the first HEADERS frame and kept for the life of the
            // stream. It is cleared after each section, so the trailers use it again.
            if (h3s->qpack_ctx == nullptr && (h3s->qpack_ctx = fnr_qpack_create_req_ctx(h3s->stream_id)) == nullptr) {
                return FNR_H3_ENOMEM;
            }
            // The decoder must know whether it sees the end of the section. With 300 bytes owed
            // and 120 in the chunk, n == owed is false; when the other 180 arrive, it is true.
            const uint64_t owed = p.frame_len - p.consumed;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(owed, len - pos));
            bool blocked = false;
            int64_t r = fnr_qpack_dec_headers(h3s->qpack, h3s->qpack_ctx, data + pos, n, headers, n == owed, &blocked);
            if (r == FNR_H3_ESECTION && fnr_qpack_get_req_ctx_ric(h3s->qpack_ctx) != 0) {
                h3s->flags |= FNR_H3_STREAM_FLAG_QPACK_CANCELLED; // the decoder has cancelled it
            }
            // A short count is fine only with blocked set. If the decoder stopped early without
            // blocking, the section is malformed, and that is treated like an error code.
            if (r < 0 || (!blocked && static_cast<size_t>(r) < n)) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_process_request error|error frame type:%xL|", type);
                // This code goes back unchanged, since process_bidi turns it into a reset of this
                // stream alone. The other failures make the connection's shared table state
                // unreliable or are local, and come back as -907.
                if (r == FNR_H3_ESECTION) {
                    return FNR_H3_ESECTION;
                }
                if (r != FNR_ENOMEM && r != -907) {
                    // RFC 9204 6: a field section that cannot be decoded.
                    fnr_h3_conn_raise_error(h3c, QPACK_DECOMPRESSION_FAILED, r);
                }
                return -907;
            }
            // What the decoder took before blocking is counted as well. The replay then hands it
            // the bytes that follow, not the beginning of the section.
            p.consumed += static_cast<uint64_t>(r);
            pos += static_cast<size_t>(r);
            if (blocked) {
                // Once a stream is unblocked, its flag and entry are cleared as soon as decoding
                // goes on. If either is still set here, the section blocked again although the
                // inserts it asked for had arrived.
                if ((h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) || h3s->blocked_stream != nullptr) {
                    fnr_log(FNR_LOG_ERROR, h3s->log,
                            "|stream blocked twice, peer's qpack encoder violates protocol|stream_id:%ui|ric:%ui|ic:%ui|",
                            h3s->stream_id, fnr_qpack_get_req_ctx_ric(h3s->qpack_ctx),
                            fnr_qpack_get_dec_insert_count(h3s->qpack));
                    fnr_h3_conn_raise_error(h3c, H3_GENERAL_PROTOCOL_ERROR, FNR_H3_EFRAME);
                    return FNR_H3_EFRAME;
                }
                fnr_log(FNR_LOG_DEBUG, h3s->log, "|request stream blocked|stream_id:%ui|", h3s->stream_id);
                h3s->flags |= FNR_H3_STREAM_FLAG_QPACK_BLOCKED;
                // The stream is registered with the insert count its section requires, the point
                // from which the section can be decoded.
                h3s->blocked_stream = fnr_h3_conn_add_blocked_stream(h3c, h3s, fnr_qpack_get_req_ctx_ric(h3s->qpack_ctx));
                if (h3s->blocked_stream == nullptr) {
                    // RFC 9204 2.1.2: more streams blocked than this side's setting allows.
                    fnr_h3_conn_raise_error(h3c, QPACK_DECOMPRESSION_FAILED, FNR_H3_EBLOCKED_STREAMS);
                    return FNR_H3_EBLOCKED_STREAMS;
                }
                fnr_h3_request_on_blocked(h3r, true);
                // The count returned here is what lets process_in find the unparsed rest of the
                // chunk and store it.
                return static_cast<int64_t>(pos);
            }
            // Reached in a replay when the decoder no longer blocks. The stream has to leave the
            // blocked state before the loop goes on, or trailers that block later would be taken
            // for a second block of this section.
            if (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) {
                h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_QPACK_BLOCKED);
                fnr_h3_conn_remove_blocked_stream(h3c, h3s->blocked_stream);
                h3s->blocked_stream = nullptr;
                fnr_h3_request_on_blocked(h3r, false);
            }
            if (p.consumed == p.frame_len) {
                // The length is saved because the reset wipes the parser. Parser and QPACK context
                // are made ready for the next frame before the request is told, so its callbacks
                // find the stream between frames.
                const uint64_t frame_len = p.frame_len;
                fnr_h3_frame_parse_reset(&p);
                fnr_qpack_clear_req_ctx(h3s->qpack_ctx);
                // If the section ends the stream, the FIN is noted before the section is handed
                // over, so the request already knows that no body follows.
                if (fin && pos == len) {
                    fnr_h3_request_on_recv_fin(h3r);
                }
                int ret = fnr_h3_request_on_recv_header(h3r, frame_len);
                if (ret != 0) {
                    fnr_log(FNR_LOG_ERROR, h3s->log, "|recv header error|%d|", ret);
                    return ret;
                }
            }
            continue;
        }
        if (is_control_only(type)) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|control-only frame on request stream|type:%xL|", type);
            fnr_h3_conn_raise_error(h3c, H3_FRAME_UNEXPECTED, FNR_H3_ECONTROL_ONLY_FRAME);
            return FNR_H3_ECONTROL_ONLY_FRAME;
        }
        if (type == FNR_H3_FRAME_PUSH_PROMISE && h3c->conn->conn_type == FNR_CONN_TYPE_SERVER) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|client PUSH_PROMISE on request stream|");
            fnr_h3_conn_raise_error(h3c, H3_FRAME_UNEXPECTED, FNR_H3_ECONTROL_ONLY_FRAME);
            return FNR_H3_ECONTROL_ONLY_FRAME;
        }
        if (p.state != FNR_H3_FRM_STATE_FINISHED) {
            if (pos < len) {
                return FNR_H3_EFRAME;
            }
            break;
        }
        // At a client PUSH_PROMISE gets this far and is dropped without the log line. Frames of
        // unknown type are logged and dropped, as HTTP/3 requires them to be ignored.
        if (type != FNR_H3_FRAME_PUSH_PROMISE) {
            fnr_log(FNR_LOG_INFO, h3s->log, "|ignore unknown frame|frame type:%xL|", type);
        }
        fnr_h3_frame_parse_reset(&p);
    }
    // The message is checked for completeness only when all bytes are parsed and nothing is
    // blocked. A FIN that arrives with a blocked section is stored with the buffer and gets this
    // check in the replay.
    if (fin && pos == len && !(h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED)) {
        int ret = fnr_h3_request_on_message_end(h3r);
        if (ret < 0) {
            return ret;
        }
    }
    return static_cast<int64_t>(pos);
}

// ---- QPACK blocking --------------------------------------------------------------------------

int fnr_h3_stream_buffer_blocked(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    // The rest of the chunk in which the stream blocked has been read from the QUIC stream
    // already and is kept whole; past a bound the stream is simply not read any further (its
    // flow-control window holds the peer), as when the bound is reached while blocked.
    if ((h3c->max_stream_blocked_bytes != 0 && h3s->blocked_bytes + len > h3c->max_stream_blocked_bytes) ||
        (h3c->max_conn_blocked_bytes != 0 && h3c->blocked_bytes + len > h3c->max_conn_blocked_bytes)) {
        fnr_log(FNR_LOG_WARN, h3s->log,
                "|blocked buffer size limit reached|stream_id:%ui|current:%uz|adding:%uz|total:%uz|", h3s->stream_id,
                h3s->blocked_bytes, static_cast<uint64_t>(len), h3c->blocked_bytes);
        // Passing the bound does not drop the bytes. With a limit of 16384, 16000 held and 1000 to
        // add, all 1000 are stored, the stream stands at 17000 and reading pauses. A limit of 0
        // means no bound.
        h3s->flags |= FNR_H3_STREAM_FLAG_READ_PAUSED;
        if (h3s->stream != nullptr) {
            fnr_stream_unmark_readable(h3s->stream);
        }
    }
    // The bytes must be copied, because data can point into the caller's stack buffer. The
    // capacity is raised to len when the chunk is larger than the usual block size, so one buffer
    // always holds it all.
    fnr_byte_buf_t *buf = fnr_byte_buf_create(std::max<uint64_t>(FNR_H3_BLOCKED_BUF_SIZE, len));
    if (buf == nullptr) {
        return FNR_H3_ENOMEM;
    }
    // Once it is on the list, the buffer belongs to blocked_buf. On either failure it is not on
    // the list and is freed here, with the byte counts still untouched.
    if (fnr_byte_buf_append(buf, data, len) != 0 || fnr_buf_list_append(&h3s->blocked_buf, buf) != 0) {
        fnr_byte_buf_free(buf);
        return FNR_H3_ENOMEM;
    }
    buf->fin = fin;
    // Both counts grow together, for the stream and for the whole connection. The replay takes the
    // same bytes off again, and the limits work only while the two stay in step.
    h3s->blocked_bytes += len;
    h3c->blocked_bytes += len;
    return 0;
}

// Collects bytes behind a blocked section without parsing them, until the stream runs dry, ends or
// reaches a limit. Hitting a limit is not an error: it returns 0 and leaves the rest in the QUIC
// stream.
int fnr_h3_stream_process_blocked_data(fnr_h3_stream_t *h3s)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    while (h3s->stream != nullptr) {
        uint64_t room = UINT64_MAX;
        if (h3c->max_stream_blocked_bytes != 0) {
            // The inner min prevents unsigned wrap-around, since fnr_h3_stream_buffer_blocked can
            // push the count past the limit. With a limit of 16384 and 17000 held, room is 0 and
            // not a huge number.
            room = h3c->max_stream_blocked_bytes - std::min(h3c->max_stream_blocked_bytes, h3s->blocked_bytes);
            if (room == 0) {
                fnr_log(FNR_LOG_WARN, h3s->log, "|blocked buffer size limit reached|stream_id:%ui|size:%uz|limit:%uz|",
                        h3s->stream_id, h3s->blocked_bytes, h3c->max_stream_blocked_bytes);
            }
        }
        if (room != 0 && h3c->max_conn_blocked_bytes != 0) {
            // The tighter of the two limits wins. If the stream could take 8000 more bytes but the
            // connection only 3000, room becomes 3000.
            room = std::min(room, h3c->max_conn_blocked_bytes - std::min(h3c->max_conn_blocked_bytes, h3c->blocked_bytes));
            if (room == 0) {
                fnr_log(FNR_LOG_WARN, h3s->log, "|connection blocked buffer size limit reached|total:%uz|limit:%uz|",
                        h3c->blocked_bytes, h3c->max_conn_blocked_bytes);
            }
        }
        if (room == 0) {
            // At the bound the stream is simply not read: its flow-control window holds the peer.
            h3s->flags |= FNR_H3_STREAM_FLAG_READ_PAUSED;
            // The stream is taken off the readable set so that it is not offered again at each
            // step. READ_PAUSED records this, and fnr_h3_stream_process_blocked_stream puts it
            // back after the replay.
            fnr_stream_unmark_readable(h3s->stream);
            return 0;
        }
        fnr_byte_buf_t *buf = fnr_h3_stream_get_buf(&h3s->blocked_buf, FNR_H3_BLOCKED_BUF_SIZE);
        if (buf == nullptr) {
            return FNR_H3_ENOMEM;
        }
        // The read is cut to the smaller of the free space in the buffer and the room under the
        // limits, so this loop by itself never exceeds a limit.
        const uint64_t n = std::min(buf->capacity - buf->len, room);
        int fin = 0;
        int64_t r = fnr_stream_recv(h3s->stream, buf->buf + buf->len, static_cast<size_t>(n), &fin);
        // A buffer fetched just before may stay on the list without any bytes. The replay frees
        // such empty buffers.
        if (r == FNR_EAGAIN) {
            return 0;
        }
        if (r < 0) {
            fnr_log(FNR_LOG_DEBUG, h3s->log, "|fnr_stream_recv error|%z|", r);
            return FNR_H3_ESTREAM_READ;
        }
        buf->len += static_cast<uint64_t>(r);
        h3s->blocked_bytes += static_cast<uint64_t>(r);
        h3c->blocked_bytes += static_cast<uint64_t>(r);
        if (fin) {
            // The mark sits on the buffer that holds the last bytes, so the replay sees the FIN at
            // its place in the stream.
            buf->fin = 1;
            h3s->flags |= FNR_H3_STREAM_FLAG_FIN_RECVD;
            if (h3s->h3r != nullptr) {
                fnr_h3_request_on_fin_read(h3s->h3r, h3s->stream);
            }
            return 0;
        }
        // A read shorter than requested means the stream is drained for now. A full one may have
        // stopped at the end of the buffer, so the loop goes round for another.
        if (static_cast<uint64_t>(r) < n) {
            return 0; // nothing more to read now
        }
    }
    return 0;
}

// Replays the stored bytes once the missing table entries have arrived. The first buffer continues
// the HEADERS payload where decoding stopped, and later ones follow in arrival order. A later
// section may block again, which leaves the rest stored for another call.
int fnr_h3_stream_process_blocked_stream(fnr_h3_stream_t *h3s)
{
    fnr_h3_conn_t *h3c = h3s->h3c;
    fnr_log(FNR_LOG_DEBUG, h3s->log, "|decode blocked header success|stream_id:%ui|", h3s->stream_id);
    // While depth is above 0, destroy_if_orphaned leaves the stream alone. Callbacks in the replay
    // can run other reads, and this keeps h3s valid until the end of the function.
    h3s->depth++;
    int ret = 0;
    bool fin_replayed = false;
    while (!fnr_buf_list_empty(&h3s->blocked_buf)) {
        fnr_buf_list_node_t *node = h3s->blocked_buf.next;
        fnr_byte_buf_t *buf = node->buf;
        const size_t avail = static_cast<size_t>(buf->len - buf->consumed);
        // An empty buffer is skipped unless it carries the FIN. That one must go through
        // process_bidi so that the end of the message is checked.
        if (avail == 0 && !buf->fin) {
            fnr_buf_list_node_free(node);
            continue;
        }
        int64_t r = process_bidi(h3s, buf->buf + buf->consumed, avail, buf->fin);
        if (r < 0) {
            ret = static_cast<int>(r);
            break;
        }
        buf->consumed += static_cast<uint64_t>(r);
        // The min keeps the unsigned counts from wrapping below 0. Lowering them as the bytes are
        // parsed makes room for other blocked streams on the connection.
        h3s->blocked_bytes -= std::min<uint64_t>(h3s->blocked_bytes, static_cast<uint64_t>(r));
        h3c->blocked_bytes -= std::min<uint64_t>(h3c->blocked_bytes, static_cast<uint64_t>(r));
        // The node stays at the head of the list, and consumed marks where the next replay begins.
        if (buf->consumed < buf->len) {
            break; // blocked again on a later section
        }
        // The mark is copied to a local because the node is freed on the next line.
        fin_replayed = fin_replayed || buf->fin;
        fnr_buf_list_node_free(node);
    }
    const bool blocked = (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) != 0;
    // The body notice is sent once, after the whole replay, and the FIN is reported before it, so
    // the application learns of the end together with the last data.
    if (ret == 0 && !blocked && h3s->h3r != nullptr) {
        if (fin_replayed) {
            fnr_h3_request_on_recv_fin(h3s->h3r);
        }
        int r = fnr_h3_request_on_recv_body(h3s->h3r);
        if (r < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|recv body error|%d|", r);
            ret = r;
        }
    }
    h3s->depth--;
    if (h3s->depth == 0 && !blocked) {
        // The QUIC stream closed while this one was waiting, and the replay was all that kept it
        // alive. After the destroy h3s must not be touched, so ret is returned directly. During a
        // read notice the destroy is left to that notice.
        if ((h3s->flags & FNR_H3_STREAM_FLAG_TP_CLOSED) && !(h3s->flags & FNR_H3_STREAM_FLAG_READ_PROCESSING)) {
            fnr_log(FNR_LOG_INFO, h3s->log,
                    "|h3 stream unblocked and destroyed while transport stream was closed|stream_id:%ui",
                    h3s->stream_id);
            fnr_h3_stream_destroy(h3s);
            return ret;
        }
        if ((h3s->flags & FNR_H3_STREAM_FLAG_READ_PAUSED) && h3s->stream != nullptr) {
            // What the QUIC stream still holds is read at the next step.
            h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_READ_PAUSED);
            fnr_stream_ready_to_read(h3s->stream);
        }
    }
    return ret;
}
