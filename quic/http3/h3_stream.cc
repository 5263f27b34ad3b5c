// HTTP/3 stream object, lifecycle and sending.
#include "quic/http3/h3_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/http3/ext/h3_bytestream.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/stream_flow_ctl.h"

namespace {

// Control, QPACK encoder and QPACK decoder streams must stay open as long as the connection does.
// fnr_h3_stream_close_notify asks this to decide whether the end of a stream is an error of the
// whole connection.
bool is_critical(fnr_h3_stream_type_t type)
{
    return type == FNR_H3_STREAM_TYPE_CONTROL || type == FNR_H3_STREAM_TYPE_QPACK_ENCODER ||
           type == FNR_H3_STREAM_TYPE_QPACK_DECODER;
}

// The current DATA frame still owes header or payload bytes.
bool data_frame_open(const fnr_h3_stream_t *h3s)
{
    // Both pairs are zero in a new stream, so no frame is open until start_data_frame has run.
    return h3s->data_frame_hdr_sent < h3s->data_frame_hdr_len || h3s->data_frame_sent < h3s->data_frame_len;
}

// Only records the frame and builds its header; the caller sends the bytes. It resets both sent
// counters, so it may run only when data_frame_open is false, or the bytes still owed by the old
// frame would be forgotten and the peer would read payload as frame headers. With a payload of
// 1000 and a two-byte length varint, the header is the three bytes 00 43 E8.
void start_data_frame(fnr_h3_stream_t *h3s, uint64_t payload_len)
{
    uint8_t *p = h3s->data_frame_hdr;
    *p++ = 0x00; // DATA
    p = fnr_varint_write(p, payload_len);
    h3s->data_frame_hdr_len = static_cast<uint8_t>(p - h3s->data_frame_hdr);
    h3s->data_frame_hdr_sent = 0;
    h3s->data_frame_len = payload_len;
    h3s->data_frame_sent = 0;
}

// Copies the QUIC stream's per-path records into the usage table (capacity 4, doubled as needed,
// at most 256 entries; a path that does not fit is left out).
void take_path_usage(fnr_h3_stream_t *h3s, const fnr_stream_t *stream)
{
    // The count is clamped to the array's size, so the loop stays inside path_metrics whatever the
    // counter says.
    const uint32_t n = std::min<uint32_t>(stream->path_metrics_count, FNR_STREAM_MAX_PATH_METRICS);
    for (uint32_t i = 0; i < n; i++) {
        const fnr_stream_path_metrics_t &m = stream->path_metrics[i];
        fnr_h3_stream_path_usage_t *slot = nullptr;
        // Paths are matched by ID, and a path already in the table has its record replaced, not
        // added up.
        for (uint32_t j = 0; j < h3s->path_usage_count; j++) {
            if (h3s->path_usage[j].path_id == m.path_id) {
                slot = &h3s->path_usage[j];
                break;
            }
        }
        if (slot == nullptr) {
            if (h3s->path_usage_count == h3s->path_usage_cap) {
                if (h3s->path_usage_cap >= FNR_H3_PATH_USAGE_MAX) {
                    // Skips this record only: a later one may belong to a path that already has a
                    // slot and can still be updated.
                    continue;
                }
                // Capacity goes 0, 4, 8, 16 and so on up to the limit.
                uint32_t cap = h3s->path_usage_cap == 0 ? 4 : h3s->path_usage_cap * 2;
                cap = std::min<uint32_t>(cap, FNR_H3_PATH_USAGE_MAX);
                auto *grown = static_cast<fnr_h3_stream_path_usage_t *>(
                    realloc(h3s->path_usage, sizeof(fnr_h3_stream_path_usage_t) * cap));
                // When realloc fails the old table is still valid and owned by the stream, so
                // path_usage and path_usage_cap change only after success.
                if (grown == nullptr) {
                    continue;
                }
                h3s->path_usage = grown;
                h3s->path_usage_cap = cap;
            }
            slot = &h3s->path_usage[h3s->path_usage_count++];
        }
        *slot = m;
    }
}

} // namespace

// ---- object ----------------------------------------------------------------------------------

fnr_h3_stream_t *fnr_h3_stream_create(fnr_h3_conn_t *h3c, fnr_stream_t *stream, fnr_h3_stream_type_t type,
                                      void *user_data)
{
    // The zeroed memory matters: flags, depth, the DATA frame counters and the pointers all start
    // at 0, which later checks read as "not closed", "no read running", "no frame open" and "no
    // request yet", and realloc of a NULL path table acts as malloc.
    auto *h3s = static_cast<fnr_h3_stream_t *>(calloc(1, sizeof(fnr_h3_stream_t)));
    if (h3s == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3c != nullptr ? h3c->log : nullptr, "|fnr_calloc error|");
        return nullptr;
    }
    h3s->stream = stream;
    h3s->stream_id = stream != nullptr ? stream->stream_id : 0;
    h3s->user_data = user_data;
    h3s->h3c = h3c;
    h3s->type = type;
    h3s->qpack = h3c != nullptr ? h3c->qpack : nullptr;
    h3s->log = h3c != nullptr ? h3c->log : nullptr;
    fnr_varint_reader_init(&h3s->vint_reader);
    uint64_t max_headers_len = 0;
    // UINT64_MAX >> 2 is 2^62 - 1, the largest value a QUIC varint can carry. A setting at or
    // above it leaves the length at 0, and the bound also keeps the addition from wrapping. A
    // setting of 65536 gives 65600.
    if (h3c != nullptr && h3c->local_h3_conn_settings.max_field_section_size < (UINT64_MAX >> 2)) {
        // An encoded section is never longer than its decoded size plus its prefix.
        max_headers_len = h3c->local_h3_conn_settings.max_field_section_size + 64;
    }
    fnr_h3_frame_parser_init(&h3s->frame_parser, max_headers_len);
    fnr_buf_list_init(&h3s->send_buf);
    fnr_buf_list_init(&h3s->blocked_buf);
    // The transport's creation time wins when it has one, so the times count from the QUIC
    // stream's start and not from its first HTTP/3 processing.
    h3s->create_time = stream != nullptr && stream->create_time != 0 ? stream->create_time : fnr_clock_now();
    if (stream != nullptr) {
        // This is the link by which the transport notices below get their user_data;
        // fnr_h3_stream_destroy takes it back.
        fnr_stream_set_user_data(stream, h3s);
    }
    return h3s;
}

// Frees the stream with all it owns, request or bytestream included. The order matters: the
// connection's blocked entry goes first, then the owners of callbacks while the stream's fields
// are still readable, then the buffers, and the object last. It does not close the QUIC stream,
// only unlinks itself from it. The caller must make sure that no read or replay of this stream is
// still running.
void fnr_h3_stream_destroy(fnr_h3_stream_t *h3s)
{
    if (h3s == nullptr) {
        return;
    }
    fnr_h3_conn_t *h3c = h3s->h3c;
    if (h3s->blocked_stream != nullptr && h3c != nullptr) {
        fnr_h3_conn_remove_blocked_stream(h3c, h3s->blocked_stream);
        h3s->blocked_stream = nullptr;
    }
    if (h3s->h3r != nullptr) {
        fnr_h3_request_t *h3r = h3s->h3r;
        // The pointer is cleared first, so code reached from the request's last callback no longer
        // finds the request through its stream.
        h3s->h3r = nullptr;
        // The request reads the stream's statistics through its stream pointer.
        fnr_h3_request_destroy(h3r);
    }
    if (h3s->h3_ext_bs != nullptr) {
        // Its report line and close notice still see this stream.
        fnr_h3_ext_bytestream_destroy(h3s->h3_ext_bs);
        h3s->h3_ext_bs = nullptr;
    }
    fnr_h3_frame_parse_reset(&h3s->frame_parser);
    fnr_qpack_destroy_req_ctx(h3s->qpack_ctx);
    h3s->qpack_ctx = nullptr;
    fnr_buf_list_free(&h3s->send_buf);
    if (h3c != nullptr) {
        // Gives this stream's share of blocked data back to the connection's total. The
        // subtraction is capped at the total because the counter is unsigned: taking 12 from 10
        // gives 0 here and not a huge number.
        h3c->blocked_bytes -= std::min(h3c->blocked_bytes, h3s->blocked_bytes);
    }
    fnr_buf_list_free(&h3s->blocked_buf);
    h3s->blocked_bytes = 0;
    // Clears the link only while it still points here, so a value someone else has set on the QUIC
    // stream survives.
    if (h3s->stream != nullptr && h3s->stream->user_data == h3s) {
        fnr_stream_set_user_data(h3s->stream, nullptr);
    }
    fnr_log(FNR_LOG_DEBUG, h3s->log, "|stream_id:%ui|h3_stream_type:%d|", h3s->stream_id, static_cast<int>(h3s->type));
    free(h3s->path_usage);
    free(h3s);
}

// Tells the peer's QPACK encoder that sections of this stream will not be decoded, so that it can
// stop counting their references to the dynamic table. It acts once per stream and skips
// unidirectional streams and bytestreams. With abandoned set, the instruction goes out even if the
// FIN has arrived, for a caller that drops sections without processing them.
void fnr_h3_stream_cancel_sections(fnr_h3_stream_t *h3s, bool abandoned)
{
    if (h3s == nullptr || fnr_stream_id_is_uni(h3s->stream_id) || (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_CANCELLED) ||
        h3s->type == FNR_H3_STREAM_TYPE_BYTESTREAM) {
        return;
    }
    if (!abandoned && (h3s->flags & FNR_H3_STREAM_FLAG_FIN_RECVD) && !(h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED)) {
        return; // every section of the stream was processed
    }
    // Set before the checks below, so a call that ends there also counts as done and is not tried
    // again later.
    h3s->flags |= FNR_H3_STREAM_FLAG_QPACK_CANCELLED;
    fnr_h3_conn_t *h3c = h3s->h3c;
    // With a table capacity of 0 no section can have referred to a dynamic entry, so the encoder
    // has nothing to release; on a closing connection the instruction would serve no purpose.
    if (h3c == nullptr || h3c->local_h3_conn_settings.qpack_dec_max_table_capacity == 0 || fnr_h3_conn_is_closing(h3c)) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, h3s->log, "|stream cancellation|stream_id:%ui|", h3s->stream_id);
    (void)fnr_qpack_stream_cancel(h3s->qpack, h3s->stream_id);
}

// Closes from the application's side, by one of two ways. While the QUIC stream exists it is
// closed as cancelled, and its close notice destroys this object later. Once the transport has
// closed, no further notice will come, so the object is destroyed here. The caller must therefore
// treat h3s as gone after the call.
int fnr_h3_stream_close(fnr_h3_stream_t *h3s)
{
    if (h3s == nullptr) {
        return FNR_EPARAM;
    }
    // This also tells fnr_h3_stream_close_notify not to keep the object waiting for blocked QPACK
    // sections, as nobody wants them any more.
    h3s->flags |= FNR_H3_STREAM_FLAG_ACTIVELY_CLOSED;
    if (!(h3s->flags & FNR_H3_STREAM_FLAG_TP_CLOSED)) {
        fnr_h3_stream_cancel_sections(h3s, false);
    }
    fnr_log(FNR_LOG_DEBUG, h3s->log, "|h3s close|stream_id:%ui|", h3s->stream_id);
    if (h3s->flags & FNR_H3_STREAM_FLAG_TP_CLOSED) {
        // With a read or replay on the call stack, as when the application closes from a read
        // notice, freeing here would pull the object away from under it; that caller destroys the
        // stream when it returns.
        if (h3s->depth == 0 && !(h3s->flags & FNR_H3_STREAM_FLAG_READ_PROCESSING)) {
            fnr_h3_stream_destroy(h3s);
        }
        return 0;
    }
    if (h3s->stream == nullptr) {
        return FNR_H3_ENO_TRANSPORT_STREAM;
    }
    return fnr_stream_close_with_error_h3_cancelled(h3s->stream);
}

// ---- transport notices -----------------------------------------------------------------------

int fnr_h3_stream_write_notify(fnr_stream_t *stream, void *user_data)
{
    // Queued frames are flushed before the application hears anything, so new body bytes cannot
    // overtake a HEADERS frame that is still waiting. The application is told only when the queue
    // is empty, or when an open DATA frame needs its bytes, and only if WRITE_NOTIFY says it is
    // waiting.
    auto *h3s = static_cast<fnr_h3_stream_t *>(user_data);
    if (h3s == nullptr) {
        fnr_log(FNR_LOG_DEBUG, stream != nullptr && stream->conn != nullptr ? stream->conn->log : nullptr,
                "|user_data empty|");
        return 0;
    }
    // fnr_h3_stream_send_data sets stream_in_send while it kicks the connection. Without this
    // check the application could be called back to write from inside its own send call.
    if (h3s->h3c != nullptr && h3s->h3c->stream_in_send == h3s) {
        return 0;   // inside this stream's own data send: it stays on the write list
    }
    if (h3s->flags & FNR_H3_STREAM_FLAG_HEADERS_ENCODING) {
        // Inside this stream's own header send (the engine ran while QPACK instructions went
        // out): the HEADERS frame is not queued yet, so the application is told only once it is.
        if (h3s->flags & FNR_H3_STREAM_FLAG_WRITE_NOTIFY) {
            h3s->flags |= FNR_H3_STREAM_FLAG_WRITE_HELD;
        }
        return 0;
    }
    // While a DATA frame owes bytes the queued frames wait behind it; only the application can
    // finish it, so it is told at once.
    if (!data_frame_open(h3s)) {
        int ret = fnr_h3_stream_send_buffer(h3s);
        // Neither is a failure of the connection. After FNR_EAGAIN the rest stays queued for the
        // next write notice, and after a reset there is nothing to tell a writer.
        if (ret == FNR_ESTREAM_RESET || ret == FNR_EAGAIN) {
            fnr_log(FNR_LOG_DEBUG, h3s->log, "|stream not available|stream_id:%ui|ret:%d|", h3s->stream_id, ret);
            return 0;
        }
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|send buf error|%z|stream_id:%ui|", static_cast<int64_t>(ret),
                    h3s->stream_id);
            return ret;
        }
    }
    // The flag is not cleared by giving the notice; fnr_h3_stream_send_data clears it once all
    // offered bytes are out, so a blocked writer keeps being told.
    if (!(h3s->flags & FNR_H3_STREAM_FLAG_WRITE_NOTIFY)) {
        return 0;
    }
    if (h3s->type == FNR_H3_STREAM_TYPE_REQUEST && h3s->h3r != nullptr) {
        int ret = fnr_h3_request_on_writable(h3s->h3r);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|h3_request_write_notify error|%d|", ret);
            return ret;
        }
    } else if (h3s->type == FNR_H3_STREAM_TYPE_BYTESTREAM && h3s->h3_ext_bs != nullptr) {
        int ret = fnr_h3_ext_bytestream_notify_write(h3s->h3_ext_bs);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|h3_ext_bytestream_notify_write error|%d|stream_id:%ui|", ret,
                    h3s->stream_id);
            return ret;
        }
    }
    return 0;
}

int fnr_h3_stream_create_notify(fnr_stream_t *stream, void *)
{
    if (stream == nullptr || stream->conn == nullptr) {
        return 0;
    }
    // This notice only checks that the stream is allowed; it creates no HTTP/3 object.
    if (stream->conn->conn_type == FNR_CONN_TYPE_CLIENT && stream->stream_type == FNR_STREAM_SERVER_BIDI) {
        // RFC 9114 6.1: a server opens no bidirectional stream in HTTP/3 without an extension.
        fnr_log(FNR_LOG_ERROR, stream->conn->log, "|ignore server initiated bidi-streams at client|");
        auto *h3c = static_cast<fnr_h3_conn_t *>(stream->conn->proto_data);
        if (h3c != nullptr) {
            fnr_h3_conn_raise_error(h3c, H3_STREAM_CREATION_ERROR, -625);
        }
        return -625;
    }
    return 0;
}

int fnr_h3_stream_close_notify(fnr_stream_t *stream, void *user_data)
{
    auto *h3s = static_cast<fnr_h3_stream_t *>(user_data);
    if (h3s == nullptr) {
        fnr_log(FNR_LOG_DEBUG, stream != nullptr && stream->conn != nullptr ? stream->conn->log : nullptr,
                "|has no h3 stream|stream_id:%ui", stream != nullptr ? stream->stream_id : 0);
        return 0;
    }
    // Set before anything else, so that fnr_h3_stream_close, if reached from here on, no longer
    // turns to the QUIC stream.
    h3s->flags |= FNR_H3_STREAM_FLAG_TP_CLOSED;
    fnr_h3_conn_t *h3c = h3s->h3c;
    // RFC 9114 makes the closing of a critical stream a connection error. While the connection
    // itself is closing, its streams end as a matter of course, so nothing is raised then.
    if (is_critical(h3s->type) && h3c != nullptr && !fnr_h3_conn_is_closing(h3c)) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|peer closed critical stream|type:%ui|stream_id:%ui|h3s:%p",
                static_cast<uint64_t>(h3s->type), h3s->stream_id, static_cast<void *>(h3s));
        fnr_h3_conn_raise_error(h3c, H3_CLOSED_CRITICAL_STREAM, FNR_H3_EUNI_STREAM);
    }
    // Everything worth keeping is copied now, because the QUIC stream cannot be used after this
    // notice. The request and bytestream take their figures in the same step, before h3s->stream
    // is cleared.
    if (stream != nullptr) {
        h3s->stream_err = stream->err_code;
        take_path_usage(h3s, stream);
        memcpy(h3s->send_path_info, stream->send_path_info, sizeof(h3s->send_path_info));
        memcpy(h3s->close_path_info, stream->close_path_info, sizeof(h3s->close_path_info));
        // The copies are raw bytes of the whole arrays, so the last byte is forced to NUL to keep
        // them usable as strings.
        h3s->send_path_info[sizeof(h3s->send_path_info) - 1] = '\0';
        h3s->close_path_info[sizeof(h3s->close_path_info) - 1] = '\0';
        if (h3s->h3r != nullptr) {
            fnr_h3_request_on_stream_closed(h3s->h3r, stream);
        }
        if (h3s->h3_ext_bs != nullptr) {
            fnr_h3_ext_bytestream_on_stream_closed(h3s->h3_ext_bs, stream);
        }
    }
    if (h3c != nullptr) {
        // The connection holds direct pointers to these three outgoing streams; they must go
        // before the object is destroyed, or later control or QPACK output would use freed memory.
        if (h3c->control_stream_out == h3s) h3c->control_stream_out = nullptr;
        if (h3c->qenc_stream == h3s) h3c->qenc_stream = nullptr;
        if (h3c->qdec_stream == h3s) h3c->qdec_stream = nullptr;
    }
    // From here on fnr_h3_stream_send_buffer and fnr_h3_stream_send_data answer
    // FNR_H3_ENO_TRANSPORT_STREAM.
    h3s->stream = nullptr;

    // The peer has sent its complete message, but a section still waits for QPACK table entries
    // from the encoder stream. The object outlives its QUIC stream so that the message can be
    // delivered once those arrive. Without the FIN, or after the application has closed, there is
    // nothing to wait for.
    if ((h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) && (h3s->flags & FNR_H3_STREAM_FLAG_FIN_RECVD) &&
        !(h3s->flags & FNR_H3_STREAM_FLAG_ACTIVELY_CLOSED)) {
        fnr_log(FNR_LOG_INFO, h3s->log,
                "|transport stream close while blocked and fin, will delay until unblocked|stream_id:%ui|h3s:%p|stream:%p",
                h3s->stream_id, static_cast<void *>(h3s), static_cast<void *>(stream));
        return 0;
    }
    if (h3s->depth > 0 || (h3s->flags & FNR_H3_STREAM_FLAG_READ_PROCESSING)) {
        // The running read or replay destroys it on its way out.
        return 0;
    }
    fnr_log(FNR_LOG_DEBUG, h3s->log, "|destroy h3 stream success|h3_stream_type:%d|stream_id:%ui|blocked:%d",
            static_cast<int>(h3s->type), h3s->stream_id, (h3s->flags & FNR_H3_STREAM_FLAG_QPACK_BLOCKED) ? 1 : 0);
    fnr_h3_stream_destroy(h3s);
    return 0;
}

void fnr_h3_stream_closing_notify(fnr_stream_t *stream, uint64_t err_code, void *user_data)
{
    auto *h3s = static_cast<fnr_h3_stream_t *>(user_data);
    // The peer reset the stream: what it still held of its sections will never come.
    fnr_h3_stream_cancel_sections(h3s, false);
    // With no HTTP/3 object to carry the flags, the checks on table capacity and closing
    // connection are repeated here, and the instruction is sent with the QUIC stream's own ID.
    if (h3s == nullptr && stream != nullptr && stream->conn != nullptr && !fnr_stream_id_is_uni(stream->stream_id)) {
        // Reset before a byte of it was read: none of its sections was processed either.
        auto *h3c = static_cast<fnr_h3_conn_t *>(stream->conn->proto_data);
        if (h3c != nullptr && h3c->local_h3_conn_settings.qpack_dec_max_table_capacity != 0 &&
            !fnr_h3_conn_is_closing(h3c)) {
            (void)fnr_qpack_stream_cancel(h3c->qpack, stream->stream_id);
        }
    }
    if (h3s != nullptr && h3s->type == FNR_H3_STREAM_TYPE_REQUEST && h3s->h3r != nullptr) {
        fnr_h3_request_on_closing(h3s->h3r, err_code);
    }
}

// ---- sending ---------------------------------------------------------------------------------

fnr_byte_buf_t *fnr_h3_stream_tail_buf(fnr_buf_list_t *list)
{
    // The list is circular, so prev of an empty list is the list head itself and not a buffer;
    // this check must come first.
    if (fnr_buf_list_empty(list)) {
        return nullptr;
    }
    fnr_byte_buf_t *last = list->prev->buf;
    // A tail buffer takes more bytes only with free room and no FIN, since anything appended
    // behind a FIN would lie beyond the end of the stream.
    return last != nullptr && last->buf != nullptr && last->len < last->capacity && !last->fin ? last : nullptr;
}

// Returns a buffer that has room for at least one byte, not for capacity bytes: capacity counts
// only when a new buffer is created. A caller with more to store must fill what it gets and ask
// again. The list keeps ownership of the buffer.
fnr_byte_buf_t *fnr_h3_stream_get_buf(fnr_buf_list_t *list, uint64_t capacity)
{
    if (list == nullptr) {
        return nullptr;
    }
    if (fnr_byte_buf_t *last = fnr_h3_stream_tail_buf(list); last != nullptr) {
        return last;
    }
    fnr_byte_buf_t *buf = fnr_byte_buf_create(capacity);
    if (buf == nullptr) {
        return nullptr;
    }
    if (fnr_buf_list_append(list, buf) != 0) {
        fnr_byte_buf_free(buf);
        return nullptr;
    }
    return buf;
}

// Sends queued frames in order. It returns 0 when the queue is empty, FNR_EAGAIN when something
// has to wait, or another negative code. What was not sent stays in the queue, with consumed
// marking the position, so calling again continues at the right byte.
int fnr_h3_stream_send_buffer(fnr_h3_stream_t *h3s)
{
    if (h3s->stream == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|transport stream was NULL|stream_id:%ui|", h3s->stream_id);
        return FNR_H3_ENO_TRANSPORT_STREAM;
    }
    if (fnr_buf_list_empty(&h3s->send_buf)) {
        return 0;
    }
    // Frames queued behind an unfinished DATA frame wait until it is complete.
    if (data_frame_open(h3s)) {
        return FNR_EAGAIN;
    }
    // Takes the head anew each time: every pass either frees that node or returns, so the loop
    // ends.
    while (!fnr_buf_list_empty(&h3s->send_buf)) {
        fnr_buf_list_node_t *node = h3s->send_buf.next;
        fnr_byte_buf_t *buf = node->buf;
        // Nothing can follow the FIN on a QUIC stream, so later buffers are dropped one by one
        // until the queue is empty.
        if (h3s->flags & FNR_H3_STREAM_FLAG_FIN_SENT) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|send data after fin sent|stream_id:%ui", h3s->stream_id);
            fnr_buf_list_node_free(node);
            continue;
        }
        if (buf == nullptr || buf->buf == nullptr) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|send_buf is NULL|");
            fnr_buf_list_node_free(node);
            continue;
        }
        const bool has_bytes = buf->consumed < buf->len;
        if (!has_bytes && buf->len != 0 && !buf->fin) {
            fnr_log(FNR_LOG_WARN, h3s->log, "|send_buf is empty|buf->consumed_len:%uz|buf->data_len:%uz",
                    static_cast<uint64_t>(buf->consumed), static_cast<uint64_t>(buf->len));
            fnr_buf_list_node_free(node);
            continue;
        }
        // An empty buffer survives to the send only if it carries the FIN; then zero bytes go out
        // with the FIN set.
        if (!has_bytes && !buf->fin) {
            fnr_buf_list_node_free(node);
            continue;
        }
        const size_t n = static_cast<size_t>(buf->len - buf->consumed);
        int64_t ret = fnr_stream_send(h3s->stream, has_bytes ? buf->buf + buf->consumed : nullptr, n, buf->fin);
        if (ret < 0) {
            if (ret != FNR_EAGAIN && ret != FNR_ESTREAM_RESET) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_stream_send error|ret:%z|", ret);
            }
            return static_cast<int>(ret);
        }
        // If the stream takes 200 of 500 bytes, consumed becomes 200 and the buffer stays at the
        // head; the next call offers the other 300 from there. FIN_SENT is set only after the
        // whole buffer was taken.
        buf->consumed += static_cast<uint64_t>(ret);
        if (buf->consumed < buf->len) {
            return FNR_EAGAIN;
        }
        if (buf->fin) {
            h3s->flags |= FNR_H3_STREAM_FLAG_FIN_SENT;
        }
        fnr_buf_list_node_free(node);
    }
    return 0;
}

// The type varint has to be the first thing on a unidirectional stream, so this must run before
// any frame is queued. Eight bytes hold the longest QUIC varint.
int fnr_h3_stream_send_uni_stream_hdr(fnr_h3_stream_t *h3s)
{
    uint8_t hdr[8];
    uint8_t *end = fnr_varint_write(hdr, static_cast<uint64_t>(h3s->type));
    fnr_byte_buf_t *buf = fnr_byte_buf_create(sizeof(hdr));
    if (buf == nullptr) {
        return FNR_ENOMEM;
    }
    if (end == nullptr || fnr_byte_buf_append(buf, hdr, static_cast<uint64_t>(end - hdr)) != 0) {
        fnr_byte_buf_free(buf);
        return FNR_ENOMEM;
    }
    if (fnr_buf_list_append(&h3s->send_buf, buf) != 0) {
        fnr_byte_buf_free(buf);
        return FNR_ENOMEM;
    }
    int ret = fnr_h3_stream_send_buffer(h3s);
    // Blocking counts as success because the header stays queued and leaves with a later write
    // notice.
    return ret == FNR_EAGAIN ? 0 : ret;
}

namespace {

// Shared ending of the frame writers below. The writer runs first, as an argument of the call, so
// its frame is already queued when this starts and writer_ret says whether that worked. FNR_EAGAIN
// becomes 0 since the queue keeps the frame. With run_logic the connection engine runs at once
// after a flush without error.
int flush_queued(fnr_h3_stream_t *h3s, int writer_ret, bool run_logic)
{
    if (writer_ret != 0) {
        return writer_ret;
    }
    int ret = fnr_h3_stream_send_buffer(h3s);
    if (ret == FNR_EAGAIN) {
        ret = 0;
    }
    if (ret == 0 && run_logic) {
        fnr_h3_conn_logic(h3s->h3c);
    }
    return ret;
}

} // namespace

int fnr_h3_stream_write_setting_to_buffer(fnr_h3_stream_t *h3s, const fnr_h3_conn_settings_t *settings, uint8_t fin)
{
    return flush_queued(h3s, fnr_h3_frame_write_settings(&h3s->send_buf, settings, fin), false);
}

int fnr_h3_stream_write_goaway_to_buffer(fnr_h3_stream_t *h3s, uint64_t stream_id, uint8_t fin)
{
    return flush_queued(h3s, fnr_h3_frame_write_goaway(&h3s->send_buf, stream_id, fin), true);
}

int fnr_h3_stream_write_bidi_stream_type_to_buffer(fnr_h3_stream_t *h3s, uint64_t kind, uint8_t fin)
{
    return flush_queued(h3s, fnr_h3_frame_write_bidi_stream_type(&h3s->send_buf, kind, fin), true);
}

// Splits the data into DATA frames of at most FNR_H3_DATA_FRAME_MAX_PAYLOAD bytes and returns the
// number of bytes queued, which may not have left yet. For two and a half times that size, a
// stream that blocks on the second frame gives a result of two full frames, and the caller goes on
// from there. A result below len also means that the FIN was not queued.
int64_t fnr_h3_stream_write_data_to_buffer(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    if (data == nullptr && len != 0) {
        return FNR_EPARAM;
    }
    size_t pos = 0;
    // The loop body runs at least once, so len 0 still produces one empty frame, which can carry
    // the FIN.
    do {
        const size_t n = std::min<size_t>(len - pos, FNR_H3_DATA_FRAME_MAX_PAYLOAD);
        const uint8_t last = (pos + n == len) ? fin : 0;
        int ret = fnr_h3_frame_write_data(&h3s->send_buf, data != nullptr ? data + pos : nullptr, n, last);
        if (ret != 0) {
            // Frames queued earlier in this call cannot be taken back, so their bytes are reported
            // and the error is left for the next call to meet.
            return pos > 0 ? static_cast<int64_t>(pos) : ret;
        }
        pos += n;
        ret = fnr_h3_stream_send_buffer(h3s);
        if (ret == FNR_EAGAIN) {
            break;
        }
        if (ret < 0) {
            return ret;
        }
    } while (pos < len);
    return static_cast<int64_t>(pos);
}

// Encodes one header section, queues it as a HEADERS frame and flushes. It returns the compressed
// size, also when the frame is still waiting in the queue, or a negative code. An empty list sends
// nothing and returns 0, even with fin set.
int64_t fnr_h3_stream_send_headers(fnr_h3_stream_t *h3s, fnr_http_headers_t *headers, uint8_t fin)
{
    if (headers == nullptr || headers->count == 0) {
        return 0;
    }
    fnr_h3_conn_t *h3c = h3s->h3c;
    // HTTP/3 measures a section as its name and value bytes plus 32 for each field: 10 fields of
    // 400 bytes together count as 720.
    const uint64_t fields_size = headers->total + 32 * static_cast<uint64_t>(headers->count);
    const uint64_t peer_max = h3c->peer_h3_conn_settings.max_field_section_size;
    // Checked before encoding, so a refused section leaves the QPACK state untouched and raises no
    // connection error.
    if (fields_size > peer_max) {
        fnr_log(FNR_LOG_ERROR, h3s->log,
                "|large nv|conn:%p|fields_size:%ui|exceed|SETTINGS_MAX_FIELD_SECTION_SIZE:%ui|",
                static_cast<void *>(h3c->conn), fields_size, peer_max);
        return FNR_H3_ESECTION;
    }

    // Encoding hands QPACK instructions to the encoder stream, and sending them runs the engine,
    // which may find this stream writable or readable and call the application. Until the HEADERS
    // frame is queued nothing of the body may go ahead of it: sends are refused and notices held.
    const uint64_t waiting_before = h3s->flags & FNR_H3_STREAM_FLAG_WRITE_NOTIFY;
    h3s->flags |= FNR_H3_STREAM_FLAG_HEADERS_ENCODING;
    int64_t ret = 0;
    uint64_t encoded = 0;
    fnr_byte_buf_t *buf = fnr_byte_buf_create(std::max<uint64_t>(256, headers->total));
    if (buf == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|malloc error|stream_id:%ui|fin:%d|", h3s->stream_id, static_cast<int>(fin));
        ret = FNR_ENOMEM;
    } else if ((ret = fnr_qpack_enc_headers(h3s->qpack, h3s->stream_id, headers, buf)) != 0) {
        fnr_byte_buf_free(buf);
    } else {
        // Read before the frame is written, because after that the buffer belongs to the send
        // queue, which frees it once it is sent.
        encoded = buf->len;
        ret = fnr_h3_frame_write_headers(&h3s->send_buf, buf, fin);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|write HEADERS frame error|stream_id:%ui|fin:%d|", h3s->stream_id,
                    static_cast<int>(fin));
            fnr_byte_buf_free(buf);
        } else {
            // The frame is queued: from here on a write notice flushes it before the application
            // hears of it, and a body send queues behind it.
            h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_HEADERS_ENCODING);
            h3s->flags |= FNR_H3_STREAM_FLAG_WRITE_NOTIFY;
            int fr = fnr_h3_stream_send_buffer(h3s);
            if (fr == FNR_EAGAIN) {
                fnr_log(FNR_LOG_DEBUG, h3s->log, "|send HEADERS frame eagain|stream_id:%ui|fin:%ud|", h3s->stream_id,
                        static_cast<uint32_t>(fin));
            } else if (fr < 0) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|send HEADERS frame error|%d|stream_id:%ui|fin:%ud|", fr,
                        h3s->stream_id, static_cast<uint32_t>(fin));
                ret = fr;
            }
        }
    }
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_h3_stream_write_headers error|ret:%z||stream_id:%ui", ret,
                h3s->stream_id);
        // Only codes of -800 and below, the HTTP/3 layer's own range, end the connection. A
        // transport code such as -612, for a stream whose QUIC stream is gone, is just returned.
        if (ret < -799) {
            fnr_h3_conn_raise_error(h3c, H3_INTERNAL_ERROR, ret);
        }
    }
    // Cleared again for the paths on which the frame was never queued; a flag left set would
    // refuse every later body send.
    h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_HEADERS_ENCODING);
    if (h3s->h3r != nullptr) {
        fnr_h3_request_on_headers_sent(h3s->h3r, headers->total, ret < 0 ? 0 : encoded);
    }
    const bool held = (h3s->flags & FNR_H3_STREAM_FLAG_WRITE_HELD) != 0;
    h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_WRITE_HELD);
    // The flag was raised for the flush alone, so it goes back unless someone waits. A HEADERS
    // frame still in the queue is not stranded by that, since fnr_h3_stream_write_notify flushes
    // before it looks at this flag.
    if (!held && !waiting_before) {
        h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_WRITE_NOTIFY);
    } else {
        // The application asked (before or meanwhile) to hear when it can send: keep that, and
        // give it the notice that was held back.
        h3s->flags |= FNR_H3_STREAM_FLAG_WRITE_NOTIFY;
    }
    if (held && h3s->type == FNR_H3_STREAM_TYPE_REQUEST && h3s->h3r != nullptr) {
        int wr = fnr_h3_request_on_writable(h3s->h3r);
        // The first error wins: a failing notice does not replace the reason why the headers could
        // not be sent.
        if (wr < 0 && ret >= 0) {
            ret = wr;
        }
    }
    fnr_h3_conn_logic(h3c);
    return ret < 0 ? ret : static_cast<int64_t>(encoded);
}

namespace {

// FIN with no data: an empty DATA frame carrying the FIN (its header may go out in pieces).
int64_t send_data_fin_only(fnr_h3_stream_t *h3s)
{
    if (h3s->flags & FNR_H3_STREAM_FLAG_FIN_SENT) {
        return FNR_EAGAIN;
    }
    if (data_frame_open(h3s)) {
        // Only the rest of an empty FIN frame may be continued: a frame that still owes payload
        // is never cut short.
        if (h3s->data_frame_len != 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|fin refused while DATA frame owes payload|stream_id:%ui|owed:%ui|",
                    h3s->stream_id, h3s->data_frame_len - h3s->data_frame_sent);
            return FNR_EPARAM;
        }
    } else {
        // An empty frame is the two bytes 00 00, type and length.
        start_data_frame(h3s, 0);
    }
    const size_t rest = static_cast<size_t>(h3s->data_frame_hdr_len - h3s->data_frame_hdr_sent);
    int64_t ret = fnr_stream_send(h3s->stream, h3s->data_frame_hdr + h3s->data_frame_hdr_sent, rest, 1);
    if (ret < 0) {
        return ret;
    }
    // If only one of the two header bytes was taken, the frame stays open and the next call sends
    // the second byte with the FIN. FIN_SENT therefore waits until the header is complete.
    h3s->data_frame_hdr_sent = static_cast<uint8_t>(h3s->data_frame_hdr_sent + ret);
    if (h3s->data_frame_hdr_sent < h3s->data_frame_hdr_len) {
        return FNR_EAGAIN;
    }
    h3s->flags |= FNR_H3_STREAM_FLAG_FIN_SENT;
    return 0;
}

} // namespace

// Writes body bytes straight to the QUIC stream without queueing them and returns how many it
// took. A frame announces its full length in advance, so what was not taken is still owed and must
// be offered again. With len 1000 and room for 300 the result is 300; the next call brings the
// other 700, which continue the same frame without a new header.
int64_t fnr_h3_stream_send_data(fnr_h3_stream_t *h3s, const uint8_t *data, size_t len, uint8_t fin)
{
    if (data == nullptr && len != 0) {
        return FNR_EPARAM;
    }
    if (h3s->flags & FNR_H3_STREAM_FLAG_HEADERS_ENCODING) {
        // Called from a notice inside this stream's own header send: the frame is not queued yet.
        h3s->flags |= FNR_H3_STREAM_FLAG_WRITE_NOTIFY | FNR_H3_STREAM_FLAG_WRITE_HELD;
        return FNR_EAGAIN;
    }
    if (h3s->stream == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|transport stream was NULL|stream_id:%ui|", h3s->stream_id);
        return FNR_H3_ENO_TRANSPORT_STREAM;
    }
    fnr_h3_conn_t *h3c = h3s->h3c;
    // Set up front, so each early return below leaves the application registered for a write
    // notice. Only a complete send clears it.
    h3s->flags |= FNR_H3_STREAM_FLAG_WRITE_NOTIFY;
    if (!data_frame_open(h3s)) {
        int ret = fnr_h3_stream_send_buffer(h3s);
        if (ret != 0) {
            return ret;
        }
    }

    int64_t ret = 0;
    size_t pos = 0;
    if (len == 0 && fin) {
        ret = send_data_fin_only(h3s);
    } else {
        while (pos < len) {
            if (h3s->flags & FNR_H3_STREAM_FLAG_FIN_SENT) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|send data after fin sent|stream_id:%ui", h3s->stream_id);
                break;
            }
            if (!data_frame_open(h3s)) {
                // Frames queued behind the finished frame go before a new one.
                if (!fnr_buf_list_empty(&h3s->send_buf)) {
                    int fr = fnr_h3_stream_send_buffer(h3s);
                    if (fr != 0) {
                        ret = fr;
                        break;
                    }
                }
                // Commits the stream to all the remaining bytes of this call; until they are
                // delivered no other frame can go out.
                start_data_frame(h3s, len - pos);
            }
            // Header bytes are not counted in pos, so the result covers body bytes only. A partly
            // sent header resumes at data_frame_hdr_sent in the next call.
            if (h3s->data_frame_hdr_sent < h3s->data_frame_hdr_len) {
                int64_t r = fnr_stream_send(h3s->stream, h3s->data_frame_hdr + h3s->data_frame_hdr_sent,
                                            h3s->data_frame_hdr_len - h3s->data_frame_hdr_sent, 0);
                if (r < 0) {
                    ret = r;
                    break;
                }
                h3s->data_frame_hdr_sent = static_cast<uint8_t>(h3s->data_frame_hdr_sent + r);
                if (h3s->data_frame_hdr_sent < h3s->data_frame_hdr_len) {
                    ret = FNR_EAGAIN;
                    break;
                }
            }
            const uint64_t owed = h3s->data_frame_len - h3s->data_frame_sent;
            // A call may bring more or less than the open frame owes. With 700 owed and 1000
            // offered, the first 700 finish the frame and the next pass opens a new one for 300.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(len - pos, owed));
            // The FIN goes only with a byte that ends both the call's data and the frame. With 700
            // owed and 500 offered with fin, the 500 go out without it, as the stream would
            // otherwise end inside a frame.
            const int piece_fin = (fin && pos + n == len && n == owed) ? 1 : 0;
            int64_t r = fnr_stream_send(h3s->stream, data + pos, n, piece_fin);
            if (r < 0) {
                ret = r;
                break;
            }
            h3s->data_frame_sent += static_cast<uint64_t>(r);
            pos += static_cast<size_t>(r);
            if (h3s->data_frame_sent > h3s->data_frame_len) {
                fnr_log(FNR_LOG_ERROR, h3s->log, "|data_sent exceed data_len|");
                fnr_h3_conn_raise_error(h3c, H3_INTERNAL_ERROR, FNR_H3_EDATA_STATE);
                return FNR_H3_EDATA_STATE;
            }
            // A short count means that the stream has no more room, so another try now would gain
            // nothing.
            if (static_cast<size_t>(r) < n) {
                ret = FNR_EAGAIN;
                break;
            }
            if (piece_fin) {
                h3s->flags |= FNR_H3_STREAM_FLAG_FIN_SENT;
            }
        }
        // Progress wins over blocking: once any body byte was taken the count is returned, and
        // FNR_EAGAIN only when none was. Other errors pass through even after some bytes went out.
        if (ret == 0 || ret == FNR_EAGAIN) {
            ret = pos > 0 ? static_cast<int64_t>(pos) : (len == 0 ? 0 : FNR_EAGAIN);
        }
    }

    // The writer is finished only if all bytes were taken and no frame is open. A call that
    // offered less than the frame owed keeps WRITE_NOTIFY, because the rest must still come.
    if (ret >= 0 && (len == 0 || pos == len) && !data_frame_open(h3s)) {
        h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_WRITE_NOTIFY);
        // Frames queued while this one was open may leave now.
        if (!fnr_buf_list_empty(&h3s->send_buf)) {
            (void)fnr_h3_stream_send_buffer(h3s);
        }
    }
    if (ret != FNR_EAGAIN) {
        if (ret >= 0) {
            fnr_log(FNR_LOG_DEBUG, h3s->log, "|stream_id:%ui|data_size:%uz|write:%z|fin:%ud|conn:%p|", h3s->stream_id,
                    static_cast<uint64_t>(len), ret, static_cast<uint32_t>(fin), static_cast<void *>(h3c->conn));
            // The previous value is saved and put back because the kick may call the application,
            // which may send on another stream and come through here again.
            fnr_h3_stream_t *outer = h3c->stream_in_send;
            h3c->stream_in_send = h3s;
            fnr_h3_conn_kick(h3c);
            h3c->stream_in_send = outer;
        } else {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|send data frame error|%z|", ret);
        }
    }
    return ret;
}

// Ends the stream without adding a DATA frame: the FIN travels on the last queued buffer, or on an
// empty one when the queue is empty.
int fnr_h3_stream_send_finish(fnr_h3_stream_t *h3s)
{
    if (h3s->flags & FNR_H3_STREAM_FLAG_HEADERS_ENCODING) {
        // The FIN would go ahead of the HEADERS frame being encoded.
        h3s->flags |= FNR_H3_STREAM_FLAG_WRITE_NOTIFY | FNR_H3_STREAM_FLAG_WRITE_HELD;
        return FNR_EAGAIN;
    }
    if (data_frame_open(h3s) && h3s->data_frame_len != 0) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fin refused while DATA frame owes payload|stream_id:%ui|owed:%ui|",
                h3s->stream_id, h3s->data_frame_len - h3s->data_frame_sent);
        return FNR_EPARAM;
    }
    // The new buffer has room for one byte but holds none; fnr_h3_stream_send_buffer keeps it for
    // its FIN and sends zero bytes.
    if (fnr_buf_list_empty(&h3s->send_buf)) {
        fnr_byte_buf_t *buf = fnr_byte_buf_create(1);
        if (buf == nullptr) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|create buffer error|");
            return FNR_ENOMEM;
        }
        buf->fin = 1;
        if (fnr_buf_list_append(&h3s->send_buf, buf) != 0) {
            fnr_log(FNR_LOG_ERROR, h3s->log, "|add buffer to the end of send buf list error|");
            fnr_byte_buf_free(buf);
            return FNR_ENOMEM;
        }
    } else {
        // Marking the tail makes the FIN leave with the last queued byte. Calling again while the
        // queue is blocked only marks the same buffer once more.
        h3s->send_buf.prev->buf->fin = 1;
    }
    int ret = fnr_h3_stream_send_buffer(h3s);
    if (ret == 0) {
        fnr_h3_conn_logic(h3s->h3c);
        return 0;
    }
    // FNR_EAGAIN is passed to the caller, but the FIN is already queued then and leaves when the
    // queue is next flushed.
    if (ret != FNR_EAGAIN) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|h3 stream send buffer error|ret:%d|", ret);
    }
    return ret;
}
