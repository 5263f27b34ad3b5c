// The HTTP/3 bytestream extension: creation, sending with one pending buffer, message collection
// per DATA frame, delivery and destruction.
#include "quic/http3/ext/h3_bytestream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"

namespace {

// Negative like the other error codes, so that a caller of send can tell them from a byte count.
enum : int {
    ESEND_AFTER_FIN = -831,
    EBUF_EXISTS = -832,
};

// Accepts a null or detached bytestream, so log calls need no checks of their own; the result is
// then null.
fnr_log_t *log_of(const fnr_h3_ext_bytestream_t *bs)
{
    return bs != nullptr && bs->h3_stream != nullptr ? bs->h3_stream->log : nullptr;
}

// UINT64_MAX stands for "no stream", since 0 is a valid QUIC stream ID.
uint64_t sid_of(const fnr_h3_ext_bytestream_t *bs)
{
    return bs != nullptr && bs->h3_stream != nullptr ? bs->h3_stream->stream_id : UINT64_MAX;
}

// Records only the first occurrence: 0 means "not yet", and a later call leaves the time alone.
void stamp(uint64_t *t)
{
    if (*t == 0) {
        *t = fnr_clock_now();
    }
}

// Delay for the closing report. An event that did not happen (0) or lies before the base gives 0
// instead of a wrapped difference: since(1500, 1000) is 500, since(0, 1000) is 0.
uint64_t since(uint64_t t, uint64_t base)
{
    return t == 0 || t < base ? 0 : t - base;
}

// Reports a failure that leaves the stream unusable as an error of the whole HTTP/3 connection.
// Does nothing when the bytestream is detached from it.
void raise_internal(fnr_h3_ext_bytestream_t *bs, int ret)
{
    if (bs->h3_stream != nullptr && bs->h3_stream->h3c != nullptr) {
        fnr_h3_conn_raise_error(bs->h3_stream->h3c, H3_INTERNAL_ERROR, ret);
    }
}

// The message must already be unlinked from the queue, as its next pointer goes with it.
void msg_free(fnr_h3_ext_bs_msg_t *m)
{
    fnr_buf_list_free(&m->bufs);
    free(m);
}

// The message a DATA payload piece belongs to: frames arrive one after the other, so an
// incomplete last message is the current frame's; otherwise the frame starts a new one.
fnr_h3_ext_bs_msg_t *current_msg(fnr_h3_ext_bytestream_t *bs, uint64_t frame_len)
{
    // frame_len is not compared here; fnr_h3_ext_bytestream_on_data rejects a piece whose frame
    // length differs from the one the message was started with.
    if (bs->msg_tail != nullptr && !bs->msg_tail->complete) {
        return bs->msg_tail;
    }
    auto *m = static_cast<fnr_h3_ext_bs_msg_t *>(calloc(1, sizeof(fnr_h3_ext_bs_msg_t)));
    if (m == nullptr) {
        return nullptr;
    }
    fnr_buf_list_init(&m->bufs);
    m->expected = frame_len;
    // A null tail means an empty queue, so head and tail must become null together; notify_read
    // takes care of that when it removes the last message.
    if (bs->msg_tail != nullptr) {
        bs->msg_tail->next = m;
    } else {
        bs->msg_head = m;
    }
    bs->msg_tail = m;
    ++bs->msg_count;
    return m;
}

// Writes what the pending buffer holds; 0 when it emptied, -610 when the stream took only part.
int64_t flush_pending(fnr_h3_ext_bytestream_t *bs)
{
    // The caller must have checked that a pending buffer exists.
    fnr_byte_buf_t *b = bs->msg_buf;
    size_t left = static_cast<size_t>(b->len - b->consumed);
    int64_t ret = fnr_h3_stream_send_data(bs->h3_stream, b->buf + b->consumed, left, b->fin);
    // Covers a blocked stream as well: nothing was taken, and the buffer stays as it is for the
    // next attempt.
    if (ret < 0) {
        return ret;
    }
    // With 1000 bytes pending and 600 taken, consumed becomes 600 and the next call offers the
    // remaining 400 from that offset.
    b->consumed += static_cast<uint64_t>(ret);
    bs->stats.bytes_sent += static_cast<size_t>(ret);
    if (b->consumed < b->len) {
        return FNR_EAGAIN;
    }
    // The FIN counts as sent only once the last byte has been taken. A buffer that holds nothing
    // but a FIN has len 0 and comes straight here.
    if (b->fin) {
        bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_SENT;
        stamp(&bs->stats.fin_sent_time);
    }
    fnr_byte_buf_free(b);
    // Opens the way for fnr_h3_ext_bytestream_send, which refuses data as long as msg_buf is set.
    bs->msg_buf = nullptr;
    return 0;
}

}  // namespace

// ---- creation --------------------------------------------------------------------------------

fnr_h3_ext_bytestream_t *fnr_h3_ext_bytestream_create_inner(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s, void *user_data)
{
    if (h3c == nullptr || h3s == nullptr) {
        return nullptr;
    }
    // Zero-filling is the initial state: no flags, an empty message queue, no pending buffer and
    // every time "not yet".
    auto *bs = static_cast<fnr_h3_ext_bytestream_t *>(calloc(1, sizeof(fnr_h3_ext_bytestream_t)));
    if (bs == nullptr) {
        return nullptr;
    }
    bs->h3_stream = h3s;
    bs->user_data = user_data;
    // Points into the connection rather than copying the table, so the connection must outlive the
    // bytestream, and callbacks changed there take effect here.
    bs->bs_callbacks = &h3c->h3_ext_bs_callbacks;
    bs->stats.create_time = fnr_clock_now();
    // Links the two records both ways; fnr_h3_ext_bytestream_destroy takes this back link down
    // again.
    h3s->h3_ext_bs = bs;
    h3s->type = FNR_H3_STREAM_TYPE_BYTESTREAM;
    return bs;
}

fnr_h3_ext_bytestream_t *fnr_h3_ext_bytestream_create_passive(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s, void *user_data)
{
    // Wraps an HTTP/3 stream that already exists, whereas fnr_h3_ext_bytestream_create opens the
    // transport stream itself.
    fnr_h3_ext_bytestream_t *bs = fnr_h3_ext_bytestream_create_inner(h3c, h3s, user_data);
    if (bs == nullptr) {
        return nullptr;
    }
    if (bs->bs_callbacks->h3_ext_bytestream_create_notify != nullptr) {
        // An error from the application is only logged; the bytestream stays and is returned all
        // the same.
        int ret = bs->bs_callbacks->h3_ext_bytestream_create_notify(bs, bs->user_data);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log_of(bs), "|app create notify error|%d|", ret);
        }
    }
    // From here on the write and close callbacks may run. It is set after the create callback, so
    // that the application hears of the bytestream first, and also when there is no such callback.
    bs->flags |= FNR_H3_EXT_BS_FLAG_APP_KNOWN;
    return bs;
}

fnr_h3_ext_bytestream_t *fnr_h3_ext_bytestream_create(fnr_engine_t *engine, const fnr_cid_t *cid, void *user_data)
{
    fnr_log_t *elog = engine != nullptr ? engine->log : nullptr;
    // The stream comes first because the connection is reached through it. Each later failure
    // therefore has to destroy the stream again.
    fnr_stream_t *stream = fnr_stream_create(engine, cid, nullptr, nullptr);
    if (stream == nullptr) {
        fnr_log(FNR_LOG_ERROR, elog, "|fnr_stream_create error|");
        return nullptr;
    }
    fnr_conn_t *conn = stream->conn;
    fnr_log_t *log = conn != nullptr ? conn->log : elog;
    auto *h3c = static_cast<fnr_h3_conn_t *>(conn != nullptr ? conn->proto_data : nullptr);
    // proto_data is taken to be an HTTP/3 connection, so cid must name a connection that runs
    // HTTP/3.
    if (h3c == nullptr || !(h3c->flags & FNR_H3_CONN_FLAG_EXT_ENABLED)) {
        fnr_log(FNR_LOG_ERROR, log, "|try to create bytestream while it is disabled on the connection|");
        fnr_destroy_stream(stream);
        return nullptr;
    }
    fnr_h3_stream_t *h3s = fnr_h3_stream_create(h3c, stream, FNR_H3_STREAM_TYPE_BYTESTREAM, user_data);
    if (h3s == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|fnr_h3_stream_create error|");
        fnr_destroy_stream(stream);
        return nullptr;
    }
    fnr_h3_ext_bytestream_t *bs = fnr_h3_ext_bytestream_create_inner(h3c, h3s, user_data);
    if (bs == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|fnr_h3_ext_bytestream_create_inner error|");
        fnr_destroy_stream(stream);   // its close notice destroys the HTTP/3 stream
        return nullptr;
    }
    // Written before the application gets the bytestream, so the type frame goes ahead of its
    // data. If this fails, FNR_H3_EXT_BS_FLAG_APP_KNOWN is not yet set, and destruction does not
    // report the close of a bytestream the application was never told about.
    if (fnr_h3_stream_write_bidi_stream_type_to_buffer(h3s, FNR_H3_BIDI_STREAM_TYPE_BYTESTREAM, 0) != 0) {
        fnr_log(FNR_LOG_ERROR, log, "|send bidi_stream_type frame error|");
        fnr_destroy_stream(stream);   // destroys the HTTP/3 stream and the bytestream with it
        return nullptr;
    }
    if (bs->bs_callbacks->h3_ext_bytestream_create_notify != nullptr) {
        // The result is ignored here; the passive variant at least logs it.
        bs->bs_callbacks->h3_ext_bytestream_create_notify(bs, bs->user_data);
    }
    bs->flags |= FNR_H3_EXT_BS_FLAG_APP_KNOWN;
    return bs;
}

// ---- sending ---------------------------------------------------------------------------------

int64_t fnr_h3_ext_bytestream_send(fnr_h3_ext_bytestream_t *bs, const uint8_t *data, size_t size, uint8_t fin)
{
    // Null data is accepted with size 0, which is how fnr_h3_ext_bytestream_finish sends a bare
    // FIN.
    if (bs == nullptr || bs->h3_stream == nullptr || (data == nullptr && size > 0)) {
        return FNR_H3_EPARAM;
    }
    fnr_log_t *log = log_of(bs);
    uint64_t sid = sid_of(bs);
    if (bs->flags & FNR_H3_EXT_BS_FLAG_FIN_SENT) {
        fnr_log(FNR_LOG_ERROR, log, "|send data after FIN sent|stream_id:%ui|", sid);
        return ESEND_AFTER_FIN;
    }
    // Nothing may overtake the bytes already waiting. None of this call's data is taken, so the
    // caller has to offer it again after the write callback.
    if (bs->msg_buf != nullptr) {
        fnr_log(FNR_LOG_DEBUG, log, "|msg_buf_has_blocked_data|stream_id:%ui|data_size:%uz|fin:%ud|", sid, size,
                static_cast<unsigned>(fin));
        return FNR_EAGAIN;
    }
    int64_t ret = fnr_h3_stream_send_data(bs->h3_stream, data, size, fin);
    // A hard error ends the call with nothing buffered; a blocked stream goes on below as 0 bytes
    // sent.
    if (ret < 0 && ret != FNR_EAGAIN) {
        return ret;
    }
    size_t sent = ret > 0 ? static_cast<size_t>(ret) : 0;
    bs->stats.bytes_sent += sent;
    if (sent > 0) {
        stamp(&bs->stats.first_byte_sent_time);
    }
    // Testing ret as well as the size matters for a bare FIN: when the stream is blocked, sent and
    // size are both 0, yet the FIN still has to be kept.
    if (ret >= 0 && sent == size) {
        if (fin) {
            bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_SENT;
            stamp(&bs->stats.fin_sent_time);
        }
        return static_cast<int64_t>(size);
    }
    // The rest waits in the pending buffer; the caller counts it as sent.
    if (bs->msg_buf != nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|msg_buf_already_exist|stream_id:%ui|data_size:%uz|fin:%ud|sent:%z|", sid, size,
                static_cast<unsigned>(fin), static_cast<int64_t>(sent));
        // msg_buf was null on entry, so it can only have been set during the stream call.
        // Replacing it would lose those bytes, hence the connection error.
        raise_internal(bs, EBUF_EXISTS);
        return EBUF_EXISTS;
    }
    size_t rest = size - sent;
    // A bare FIN leaves a rest of 0; one byte is still requested so that a buffer exists to carry
    // the flag.
    fnr_byte_buf_t *b = fnr_byte_buf_create(std::max<size_t>(rest, 1));
    if (b == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|malloc_msg_buffer_failed|stream_id:%ui|data_size:%uz|fin:%ud|buf_sz:%z|", sid,
                size, static_cast<unsigned>(fin), static_cast<int64_t>(rest));
        // Part of the data may already be on the stream and the error code cannot say how much, so
        // the caller could not resume correctly.
        raise_internal(bs, FNR_H3_ENOMEM);
        return FNR_H3_ENOMEM;
    }
    if (rest > 0) {
        // If 400 of 1000 bytes were taken, the last 600 are copied and 1000 is returned. The
        // caller must not send them again and may reuse its memory at once.
        memcpy(b->buf, data + sent, rest);
    }
    b->len = rest;
    // FNR_H3_EXT_BS_FLAG_FIN_SENT is left for flush_pending to set. Until then another send gets
    // FNR_EAGAIN, not ESEND_AFTER_FIN.
    b->fin = fin;
    bs->msg_buf = b;
    return static_cast<int64_t>(size);
}

int64_t fnr_h3_ext_bytestream_finish(fnr_h3_ext_bytestream_t *bs)
{
    if (bs == nullptr) {
        return FNR_H3_EPARAM;
    }
    // Makes a repeated finish harmless. While a pending buffer waits, the send below returns
    // FNR_EAGAIN and the FIN has to be tried again, unless that buffer already carries it.
    if (bs->flags & FNR_H3_EXT_BS_FLAG_FIN_SENT) {
        return 0;
    }
    return fnr_h3_ext_bytestream_send(bs, nullptr, 0, 1);
}

int fnr_h3_ext_bytestream_close(fnr_h3_ext_bytestream_t *bs)
{
    if (bs == nullptr || bs->h3_stream == nullptr) {
        return FNR_H3_EPARAM;
    }
    // Both values are read before the close, so that the log line after it does not need the
    // bytestream any more.
    fnr_log_t *log = log_of(bs);
    uint64_t sid = sid_of(bs);
    int ret = fnr_h3_stream_close(bs->h3_stream);
    fnr_log(ret == 0 ? FNR_LOG_DEBUG : FNR_LOG_ERROR, log, "|close bytestream|stream_id:%ui|ret:%d|", sid, ret);
    return ret;
}

// ---- accessors -------------------------------------------------------------------------------

void fnr_h3_ext_bytestream_set_user_data(fnr_h3_ext_bytestream_t *bs, void *user_data)
{
    if (bs != nullptr) bs->user_data = user_data;
}

void *fnr_h3_ext_bytestream_get_user_data(const fnr_h3_ext_bytestream_t *bs)
{
    return bs != nullptr ? bs->user_data : nullptr;
}

fnr_h3_ext_bytestream_stats_t fnr_h3_ext_bytestream_get_stats(const fnr_h3_ext_bytestream_t *bs)
{
    // Returned by value, a snapshot that later events do not change; null gives all zeros.
    return bs != nullptr ? bs->stats : fnr_h3_ext_bytestream_stats_t{};
}

fnr_h3_conn_t *fnr_h3_ext_bytestream_get_h3_conn(const fnr_h3_ext_bytestream_t *bs)
{
    return bs != nullptr && bs->h3_stream != nullptr ? bs->h3_stream->h3c : nullptr;
}

fnr_h3_stream_t *fnr_h3_ext_bytestream_get_h3_stream(const fnr_h3_ext_bytestream_t *bs)
{
    return bs != nullptr ? bs->h3_stream : nullptr;
}

uint64_t fnr_h3_ext_bytestream_get_stream_id(const fnr_h3_ext_bytestream_t *bs)
{
    return sid_of(bs);
}

// ---- receiving -------------------------------------------------------------------------------

uint64_t fnr_h3_ext_bytestream_max_msg(const fnr_h3_ext_bytestream_t *bs)
{
    // The constant is a floor: a stream with a larger receive window raises the limit to that
    // window, a smaller one does not lower it.
    uint64_t limit = FNR_H3_EXT_BS_MAX_MSG;
    if (bs != nullptr && bs->h3_stream != nullptr && bs->h3_stream->stream != nullptr) {
        limit = std::max(limit, bs->h3_stream->stream->recv_window);
    }
    return limit;
}

int fnr_h3_ext_bytestream_on_data(fnr_h3_ext_bytestream_t *bs, const uint8_t *data, size_t len, uint64_t frame_len,
                                  uint64_t frame_consumed)
{
    if (bs == nullptr || (data == nullptr && len > 0)) {
        return FNR_H3_EPARAM;
    }
    // The first test keeps the subtraction in the second from wrapping. For a 1000-byte frame with
    // 400 consumed, a piece may hold at most 600 bytes.
    if (frame_consumed > frame_len || len > frame_len - frame_consumed) {
        return FNR_H3_EFRAME;
    }
    const uint64_t max_msg = fnr_h3_ext_bytestream_max_msg(bs);
    if (frame_len > max_msg) {
        // The message would be held whole before delivery: never more than flow control could
        // ever let the peer have outstanding on the stream.
        fnr_log(FNR_LOG_ERROR, log_of(bs), "|bytestream message too large|stream_id:%ui|frame_len:%ui|limit:%ui|",
                sid_of(bs), frame_len, max_msg);
        if (bs->h3_stream != nullptr && bs->h3_stream->h3c != nullptr) {
            // The oversized length alone triggers this, before anything is allocated for the
            // message.
            fnr_h3_conn_raise_error(bs->h3_stream->h3c, H3_EXCESSIVE_LOAD, FNR_H3_EFRAME);
        }
        return FNR_H3_EFRAME;
    }
    fnr_h3_ext_bs_msg_t *m = current_msg(bs, frame_len);
    if (m == nullptr) {
        return FNR_ENOMEM;
    }
    // The message and the frame parser count the same bytes separately and must agree. After 400
    // bytes of a 1000-byte frame, the next piece must arrive with frame_consumed 400.
    if (m->expected != frame_len || m->held != frame_consumed || m->held + len > m->expected) {
        return FNR_H3_EFRAME;
    }
    // Outside the length check, so an empty frame gets its time too.
    stamp(&m->first_byte_time);
    stamp(&bs->stats.first_byte_rcvd_time);
    if (len > 0) {
        // The payload is copied because it has to outlast this call, until the message is complete
        // and has been read.
        fnr_byte_buf_t *b = fnr_byte_buf_create(len);
        if (b == nullptr) {
            return FNR_ENOMEM;
        }
        memcpy(b->buf, data, len);
        b->len = len;
        if (fnr_buf_list_append(&m->bufs, b) != 0) {
            // The buffer did not get into the list, so freeing the list later would not reach it.
            fnr_byte_buf_free(b);
            return FNR_ENOMEM;
        }
        m->held += len;
    }
    // An empty frame has expected 0 and held 0, so it completes at once and is delivered as an
    // empty message.
    if (m->held == m->expected) {
        m->complete = 1;
        m->last_byte_time = fnr_clock_now();
    }
    return 0;
}

// The unnamed last argument has no effect here; the end of the stream is recorded by
// fnr_h3_ext_bytestream_on_fin_recv.
int64_t fnr_h3_ext_bytestream_process_in(fnr_h3_ext_bytestream_t *bs, const uint8_t *data, size_t len, uint8_t)
{
    if (bs == nullptr || bs->h3_stream == nullptr || (data == nullptr && len > 0)) {
        return FNR_H3_EPARAM;
    }
    // The parser state lives in the stream, so a frame header or payload may be split over calls
    // at any byte.
    fnr_h3_frame_parser_t *fp = &bs->h3_stream->frame_parser;
    size_t pos = 0;
    // The second condition serves an empty DATA frame whose header ends the chunk: no bytes are
    // left, but its message still has to be created now.
    while (pos < len || (fp->state == FNR_H3_FRM_STATE_PAYLOAD && fp->frame_type == FNR_H3_FRAME_DATA &&
                         fp->frame_len == 0)) {
        if (fp->state != FNR_H3_FRM_STATE_PAYLOAD || fp->frame_type != FNR_H3_FRAME_DATA) {
            int64_t n = fnr_h3_frame_parse(data + pos, len - pos, fp);
            if (n < 0) {
                // Drops the half-parsed frame so that its state does not linger in the stream.
                fnr_h3_frame_parse_reset(fp);
                return FNR_H3_EFRAME;
            }
            pos += static_cast<size_t>(n);
            if (fp->state == FNR_H3_FRM_STATE_FINISHED) {
                // Frames other than DATA are not the application's business here.
                fnr_h3_frame_parse_reset(fp);
                continue;
            }
            if (fp->state != FNR_H3_FRM_STATE_PAYLOAD || fp->frame_type != FNR_H3_FRAME_DATA) {
                if (n == 0 && pos < len) {
                    return FNR_H3_EFRAME;   // the parser made no progress
                }
                continue;
            }
        }
        // DATA payload: this frame's share of the chunk.
        uint64_t owed = fp->frame_len - fp->consumed;
        // With 1000 bytes owed and 697 left in the chunk, 697 are taken; the next call starts in
        // the payload state and takes the other 303.
        size_t take = static_cast<size_t>(std::min<uint64_t>(owed, len - pos));
        int ret = fnr_h3_ext_bytestream_on_data(bs, data + pos, take, fp->frame_len, fp->consumed);
        if (ret < 0) {
            return ret;
        }
        pos += take;
        // Raised only after on_data, which needs the count from before this piece as
        // frame_consumed.
        fp->consumed += take;
        if (fp->consumed == fp->frame_len) {
            // Also ends the loop for an empty frame, whose payload state would otherwise keep the
            // loop condition true.
            fnr_h3_frame_parse_reset(fp);
        }
    }
    // Reached only when the whole chunk has been used, so a successful result equals len.
    return static_cast<int64_t>(pos);
}

bool fnr_h3_ext_bytestream_should_notify_read(const fnr_h3_ext_bytestream_t *bs)
{
    if (bs == nullptr) {
        return false;
    }
    // Only the head counts, since messages are delivered in order.
    if (bs->msg_head != nullptr && bs->msg_head->complete) {
        return true;
    }
    // A FIN alone is worth a notice once the queue is empty and it has not been handed over. An
    // incomplete message at the head holds it back.
    return (bs->flags & FNR_H3_EXT_BS_FLAG_FIN_RCVD) && !(bs->flags & FNR_H3_EXT_BS_FLAG_FIN_READ) &&
           bs->msg_head == nullptr;
}

int fnr_h3_ext_bytestream_notify_read(fnr_h3_ext_bytestream_t *bs)
{
    if (bs == nullptr) {
        return FNR_H3_EPARAM;
    }
    fnr_log_t *log = log_of(bs);
    auto *read_cb = bs->bs_callbacks != nullptr ? bs->bs_callbacks->h3_ext_bytestream_read_notify : nullptr;
    // Delivers complete messages in order of arrival and stops at the first incomplete one. The
    // callback must not free the bytestream, which is used again after it returns.
    while (bs->msg_head != nullptr && bs->msg_head->complete) {
        fnr_h3_ext_bs_msg_t *m = bs->msg_head;
        const uint8_t *payload = nullptr;
        uint8_t *joined = nullptr;
        // The list is circular and m->bufs is its sentinel, so a first node that leads back to it
        // is the only one. Its bytes are handed over without a copy.
        if (!fnr_buf_list_empty(&m->bufs) && m->bufs.next->next == &m->bufs) {
            payload = m->bufs.next->buf->buf;
        } else if (m->expected > 0) {
            joined = static_cast<uint8_t *>(malloc(m->expected));
            if (joined == nullptr) {
                fnr_log(FNR_LOG_ERROR, log, "|merge_data_buf_error|");
                // The message has not been unlinked yet, so it stays at the head for a later call.
                return FNR_ENOMEM;
            }
            size_t off = 0;
            for (fnr_buf_list_node_t *n = m->bufs.next; n != &m->bufs; n = n->next) {
                memcpy(joined + off, n->buf->buf, n->buf->len);
                off += n->buf->len;
            }
            payload = joined;
        }
        // The last queued message carries the FIN when it has arrived.
        uint8_t fin = (m->next == nullptr && (bs->flags & FNR_H3_EXT_BS_FLAG_FIN_RCVD)) ? 1 : 0;
        // Marked as read before the callback runs, so the bare-FIN branch after the loop does not
        // deliver a second FIN.
        if (fin) {
            bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_READ;
            stamp(&bs->stats.fin_read_time);
        }
        size_t size = static_cast<size_t>(m->expected);
        uint64_t span = m->last_byte_time >= m->first_byte_time ? m->last_byte_time - m->first_byte_time : 0;
        bs->stats.bytes_rcvd += size;
        // Unlinked before the callback, so a nested call to this function cannot deliver the same
        // message twice.
        bs->msg_head = m->next;
        if (bs->msg_head == nullptr) {
            bs->msg_tail = nullptr;
        }
        --bs->msg_count;
        int ret = 0;
        if (read_cb != nullptr) {
            ret = read_cb(bs, payload, size, fin, bs->user_data, span);
        }
        // The payload is valid only during the callback; an application that needs it longer has
        // to copy it.
        free(joined);
        msg_free(m);
        // The failing message is already gone and counted in the statistics; those behind it stay
        // queued.
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log, "|bs_read_notify_err|stream_id:%ui|ret:%d|data_sz:%z|fin:%d|", sid_of(bs), ret,
                    static_cast<int64_t>(size), static_cast<int>(fin));
            return ret;
        }
    }
    // The FIN came with no message left to carry it, so it is delivered alone, as a null payload
    // of size 0.
    if (bs->msg_head == nullptr && (bs->flags & FNR_H3_EXT_BS_FLAG_FIN_RCVD) &&
        !(bs->flags & FNR_H3_EXT_BS_FLAG_FIN_READ)) {
        // Set whether or not the callback exists or succeeds, so a bare FIN is not offered twice.
        bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_READ;
        stamp(&bs->stats.fin_read_time);
        uint64_t now = fnr_clock_now();
        uint64_t wait = bs->stats.fin_rcvd_time != 0 && now >= bs->stats.fin_rcvd_time ? now - bs->stats.fin_rcvd_time : 0;
        fnr_log(FNR_LOG_DEBUG, log, "|pure_fin_read_notify|stream_id:%ui|fin_rcv:%ui|fin_read:%ui|", sid_of(bs),
                bs->stats.fin_rcvd_time, bs->stats.fin_read_time);
        if (read_cb != nullptr) {
            // The last argument here is the time the FIN waited to be read; for a message it is
            // the time from its first to its last byte.
            int ret = read_cb(bs, nullptr, 0, 1, bs->user_data, wait);
            if (ret < 0) {
                fnr_log(FNR_LOG_ERROR, log, "|bs_read_notify_app_err|stream_id:%ui|ret:%d|data_sz:0|fin:1|",
                        sid_of(bs), ret);
                return ret;
            }
        }
    }
    return 0;
}

int fnr_h3_ext_bytestream_notify_write(fnr_h3_ext_bytestream_t *bs)
{
    if (bs == nullptr) {
        return FNR_H3_EPARAM;
    }
    // Bytes already accepted from the application go first, before it is asked for more.
    if (bs->msg_buf != nullptr) {
        size_t msg_sz = static_cast<size_t>(bs->msg_buf->len - bs->msg_buf->consumed);
        uint8_t fin = bs->msg_buf->fin;
        int64_t ret = flush_pending(bs);
        // Still blocked, which is no error. The application is not called, because any send it
        // made would be refused.
        if (ret == FNR_EAGAIN) {
            return 0;
        }
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log_of(bs), "|send_msg_buf_err|stream_id:%ui|msg_sz:%z|fin_flag:%d|ret:%z|",
                    sid_of(bs), static_cast<int64_t>(msg_sz), static_cast<int>(fin), ret);
            return static_cast<int>(ret);
        }
    }
    if ((bs->flags & FNR_H3_EXT_BS_FLAG_APP_KNOWN) && bs->bs_callbacks != nullptr &&
        bs->bs_callbacks->h3_ext_bytestream_write_notify != nullptr) {
        int ret = bs->bs_callbacks->h3_ext_bytestream_write_notify(bs, bs->user_data);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

void fnr_h3_ext_bytestream_on_fin_recv(fnr_h3_ext_bytestream_t *bs)
{
    if (bs != nullptr) {
        // Only records the arrival; fnr_h3_ext_bytestream_notify_read passes the FIN on once the
        // messages before it are delivered.
        bs->flags |= FNR_H3_EXT_BS_FLAG_FIN_RCVD;
        stamp(&bs->stats.fin_rcvd_time);
    }
}

void fnr_h3_ext_bytestream_on_stream_closed(fnr_h3_ext_bytestream_t *bs, const fnr_stream_t *stream)
{
    if (bs == nullptr || stream == nullptr) {
        return;
    }
    // Has to run before destruction for the report to show these values. Only the pointer is kept,
    // so the text must stay valid until then.
    bs->stats.stream_close_msg = stream->close_msg;
    bs->stats.stream_err = static_cast<int>(stream->err_code);
    if (stream->first_fin_ack_time != 0) {
        bs->stats.fin_acked_time = stream->first_fin_ack_time;
    }
}

void fnr_h3_ext_bytestream_destroy(fnr_h3_ext_bytestream_t *bs)
{
    if (bs == nullptr) {
        return;
    }
    const fnr_h3_ext_bytestream_stats_t &s = bs->stats;
    uint64_t c = s.create_time;
    // Logged before the close callback and before anything is freed. Apart from create_time the
    // times are printed as delays from creation, and 0 can mean the event did not happen.
    fnr_log(FNR_LOG_REPORT, log_of(bs),
            "|stream_id:%ui|close_msg:%s|err:%d|bytes_sent:%uz|bytes_rcvd:%uz|create_time:%ui|fb_sent_delay:%ui"
            "|fb_rcvd_delay:%ui|fin_sent_delay:%ui|fin_acked_delay:%ui|fin_rcvd_delay:%ui|",
            sid_of(bs), s.stream_close_msg != nullptr ? s.stream_close_msg : "", s.stream_err, s.bytes_sent,
            s.bytes_rcvd, c, since(s.first_byte_sent_time, c), since(s.first_byte_rcvd_time, c),
            since(s.fin_sent_time, c), since(s.fin_acked_time, c), since(s.fin_rcvd_time, c));
    if ((bs->flags & FNR_H3_EXT_BS_FLAG_APP_KNOWN) && bs->bs_callbacks != nullptr &&
        bs->bs_callbacks->h3_ext_bytestream_close_notify != nullptr) {
        // The queue, the pending buffer and the stream link are still in place, so the application
        // can query the stream ID and statistics from this callback.
        bs->bs_callbacks->h3_ext_bytestream_close_notify(bs, bs->user_data);
    }
    // Frees messages that were not delivered, complete or not; the application does not get to see
    // them.
    while (bs->msg_head != nullptr) {
        fnr_h3_ext_bs_msg_t *m = bs->msg_head;
        bs->msg_head = m->next;
        msg_free(m);
    }
    fnr_byte_buf_free(bs->msg_buf);
    // Cleared only if the stream still points to this bytestream, so a link to another one is left
    // alone.
    if (bs->h3_stream != nullptr && bs->h3_stream->h3_ext_bs == bs) {
        bs->h3_stream->h3_ext_bs = nullptr;
    }
    free(bs);
}
