// HTTP/3 requests: creation, header and body sending, the receive side the stream layer feeds,
// closing, priorities and statistics.
#include "quic/http3/h3_request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/multipath/path.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/engine.h"
#include "quic/transport/recv_piece_cache.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"

namespace {

// Accepts a null or detached request, as do the three helpers after it, so log lines and getters
// can call them before arguments are checked.
fnr_h3_conn_t *conn_of(const fnr_h3_request_t *h3r)
{
    return h3r != nullptr && h3r->h3_stream != nullptr ? h3r->h3_stream->h3c : nullptr;
}

fnr_log_t *log_of(const fnr_h3_request_t *h3r)
{
    return h3r != nullptr && h3r->h3_stream != nullptr ? h3r->h3_stream->log : nullptr;
}

fnr_conn_t *quic_conn_of(const fnr_h3_request_t *h3r)
{
    fnr_h3_conn_t *h3c = conn_of(h3r);
    return h3c != nullptr ? h3c->conn : nullptr;
}

// UINT64_MAX stands for "no stream"; it cannot clash with a real ID, since QUIC stream IDs stay
// below 2^62.
uint64_t stream_id_of(const fnr_h3_request_t *h3r)
{
    return h3r != nullptr && h3r->h3_stream != nullptr ? h3r->h3_stream->stream_id : UINT64_MAX;
}

// Keeps the time of the first event: 0 means "not yet", and later calls change nothing. The time
// fields must therefore start at 0, which the calloc in fnr_h3_request_create_inner provides.
void stamp(uint64_t *field)
{
    if (*field == 0) {
        *field = fnr_clock_now();
    }
}

// Offset of t from base, or 0 when the event did not happen or came before base, so the unsigned
// subtraction cannot wrap. With base 5000, t 7000 gives 2000, while t 0 and t 4000 both give 0.
uint64_t since(uint64_t t, uint64_t base)
{
    return t == 0 || t < base ? 0 : t - base;
}

const char *state_text(const char *s)
{
    return s != nullptr ? s : "";
}

// The callback gets the flags as they stand now; receive calls made inside it clear them in the
// request, not in its argument. A missing callback counts as success. Positive results are passed
// on as they are, and the callers turn them into 0. The request is used again after the callback
// when it fails, so it must still exist then.
int call_read_notify(fnr_h3_request_t *h3r)
{
    if (h3r->request_callbacks == nullptr || h3r->request_callbacks->h3_request_read_notify == nullptr) {
        return 0;
    }
    int ret = h3r->request_callbacks->h3_request_read_notify(h3r, h3r->read_flag, h3r->user_data);
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, log_of(h3r), "|h3_request_read_notify error|%d|stream_id:%ui|conn:%p|", ret,
                stream_id_of(h3r), static_cast<void *>(quic_conn_of(h3r)));
    }
    return ret;
}

// The QUIC stream's counters, at its FIN, its close notice and at destruction.
void take_stream_stats(fnr_h3_request_t *h3r, const fnr_stream_t *stream)
{
    if (stream == nullptr) {
        return;
    }
    h3r->stream_fin_send_time = stream->last_fin_send_time;
    h3r->stream_fst_fin_snd_time = stream->first_fin_send_time;
    h3r->stream_fin_ack_time = stream->first_fin_ack_time;
    // The QUIC stream keeps no last-send time; its latest known send is the FIN's or the first.
    h3r->stream_last_send_time =
        std::max({h3r->stream_last_send_time, stream->first_send_time, stream->last_fin_send_time});
    // Snapshots are taken several times in a request's life; the maximum keeps a later one from
    // moving the time backwards.
    h3r->stream_last_recv_time = std::max(h3r->stream_last_recv_time, stream->last_data_time);
    h3r->sched_blk_cnt = stream->sched_blocked_cnt;
    h3r->sched_blk_time = stream->sched_blocked_sum;
    h3r->cwnd_blk_cnt = stream->cwnd_blocked_cnt;
    h3r->cwnd_blk_time = stream->cwnd_blocked_sum;
    h3r->pacing_blk_cnt = stream->pacing_blocked_cnt;
    h3r->pacing_blk_time = stream->pacing_blocked_sum;
    h3r->retrans_cnt = stream->retrans_count;
    h3r->stream_err_code = stream->err_code;
    // A stream without a message leaves an earlier one in place.
    if (stream->close_msg != nullptr) {
        h3r->stream_close_msg = stream->close_msg;
    }
    if (stream->stream_flag & FNR_STREAM_FLAG_HAS_0RTT) {
        h3r->stream_has_0rtt = 1;
    }
    // Send state and receive state as numbers, the same form as begin_state, so the two can be
    // compared in the log.
    snprintf(h3r->end_state, sizeof(h3r->end_state), "%u/%u", stream->send_state, stream->recv_state);
}

// The multipath state (0 one path, 1 standby and available, 2 standby only, 3 available only)
// and the path-information text of the stream: "(mp summary,bytes...)#" then one entry per path.
void take_path_info(fnr_h3_request_t *h3r, const fnr_stream_t *stream)
{
    fnr_conn_t *conn = stream != nullptr ? stream->conn : nullptr;
    if (conn == nullptr) {
        return;
    }
    bool standby = false;
    bool available = false;
    uint32_t used = 0;
    uint64_t send_total = 0;
    uint64_t recv_total = 0;
    for (uint32_t i = 0; i < stream->path_metrics_count && i < FNR_STREAM_MAX_PATH_METRICS; ++i) {
        const fnr_stream_path_metrics_t &m = stream->path_metrics[i];
        // A path that carried no bytes for this stream counts neither for the state nor for the
        // text.
        if (m.send_bytes == 0 && m.recv_bytes == 0) {
            continue;
        }
        ++used;
        send_total += m.send_bytes;
        recv_total += m.recv_bytes;
        // A path the connection no longer knows is counted as available, because only an explicit
        // standby status marks it otherwise.
        const fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, m.path_id);
        if (path != nullptr && path->app_status == FNR_APP_PATH_STATUS_STANDBY) {
            standby = true;
        } else {
            available = true;
        }
    }
    // With one path or none in use the state is 0 whatever the path's status. Two used paths, one
    // standby and one available, give 1; two standby paths give 2; two available ones give 3.
    h3r->mp_state = used <= 1 ? 0 : (standby && available ? 1 : (standby ? 2 : 3));

    char mp[32] = {0};
    fnr_conn_get_mp_info(conn, mp, sizeof(mp));
    char *p = h3r->stream_info;
    char *end = h3r->stream_info + sizeof(h3r->stream_info);
    int n = snprintf(p, static_cast<size_t>(end - p), "(%d,%lu,%s,%lu,%lu,%lu,%u,%lu)#", h3r->mp_state,
                     static_cast<unsigned long>(stream->stream_id), mp, static_cast<unsigned long>(send_total),
                     static_cast<unsigned long>(recv_total), static_cast<unsigned long>(stream->send_offset),
                     stream->retrans_count, static_cast<unsigned long>(stream->next_read_offset));
    // snprintf returns the length it wanted to write, so a result that reaches the space left
    // means the text was cut. No path entries are tried after a cut summary.
    if (n < 0 || n >= end - p) {
        h3r->stream_info[sizeof(h3r->stream_info) - 1] = '\0';
        return;
    }
    p += n;
    for (uint32_t i = 0; i < stream->path_metrics_count && i < FNR_STREAM_MAX_PATH_METRICS; ++i) {
        const fnr_stream_path_metrics_t &m = stream->path_metrics[i];
        if (m.send_bytes == 0 && m.recv_bytes == 0) {
            continue;
        }
        n = snprintf(p, static_cast<size_t>(end - p), "%lu-%lu-%lu-%lu-%lu-%lu-%d#",
                     static_cast<unsigned long>(m.path_id), static_cast<unsigned long>(m.send_bytes),
                     static_cast<unsigned long>(m.recv_bytes), static_cast<unsigned long>(m.send_frames),
                     static_cast<unsigned long>(m.recv_frames), 0ul, 0);
        // An entry that does not fit is removed completely by ending the text where it began, so
        // readers find whole entries only.
        if (n < 0 || n >= end - p) {
            *p = '\0';
            break;
        }
        p += n;
    }
    // Each part ends with '#', which serves as a separator, so the last one is taken off:
    // "(...)#a#b#" becomes "(...)#a#b".
    size_t len = strlen(h3r->stream_info);
    if (len > 0 && h3r->stream_info[len - 1] == '#') {
        h3r->stream_info[len - 1] = '\0';
    }
}

// The FIN alone: one notice with FNR_H3_READ_EMPTY_FIN, which delivers it (nothing stays
// pending). The stream layer defers destruction while it reads, so the request outlives a close
// the application makes inside the notice.
int notify_empty_fin(fnr_h3_request_t *h3r)
{
    // fin_delivered is set before the notice, so the other path that reports a lone FIN,
    // fnr_h3_request_on_recv_body, will not report it twice. The flag word can be assigned instead
    // of merged because both callers come here with read_flag 0. The bit is taken away again after
    // the notice, as no receive call clears it.
    stamp(&h3r->h3r_begin_time);
    h3r->fin_delivered = 1;
    h3r->body_recvd_final_size = h3r->body_recvd;
    h3r->read_flag = FNR_H3_READ_EMPTY_FIN;
    int ret = call_read_notify(h3r);
    h3r->read_flag &= ~FNR_H3_READ_EMPTY_FIN;
    return ret < 0 ? ret : 0;
}

// The length is tested first, so an empty name is not dereferenced.
bool is_pseudo(const fnr_http_header_t &h)
{
    return h.name_len > 0 && h.name[0] == ':';
}

// These three bytes could split or cut a field if it were later written out as HTTP/1 text or
// handled as a C string.
bool has_ctl(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') {
            return true;
        }
    }
    return false;
}

bool name_eq(const fnr_http_header_t &h, std::string_view s)
{
    return h.name_len == s.size() && memcmp(h.name, s.data(), s.size()) == 0;
}

// A decimal number of at most 18 digits into *out; false for anything else.
bool parse_decimal(const char *s, size_t n, uint64_t *out)
{
    // 18 digits stay below 10^18, which fits in 64 bits, so the sum below needs no overflow check.
    // "123" runs through 1, 12 and 123; an empty value, a sign or a space is refused.
    if (n == 0 || n > 18) {
        return false;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    *out = v;
    return true;
}

// Declared ahead because section_well_formed uses it before its definition.
bool has_upper(const char *s, size_t n);

// RFC 9114 4.1.2, 4.2 and 4.3: a received section is malformed when a name holds an upper-case
// letter, a name or value a CR, LF or NUL, a pseudo-header field follows a regular field or
// repeats, or a trailer section holds one. A header section's Content-Length must be decimal
// digits, every copy the same; it goes into *content_length, and :status into *status.
bool section_well_formed(const fnr_http_headers_t *list, bool trailer, uint64_t *content_length, uint32_t *status,
                         fnr_log_t *log)
{
    // Set by the first regular field; any pseudo-header after that makes the section malformed.
    bool regular_seen = false;
    for (size_t i = 0; i < list->count; ++i) {
        const fnr_http_header_t &h = list->headers[i];
        const char *why = nullptr;
        if (has_upper(h.name, h.name_len) || has_ctl(h.name, h.name_len)) {
            why = "invalid character in name";
        } else if (has_ctl(h.value, h.value_len)) {
            why = "CR, LF or NUL in value";
        } else if (is_pseudo(h)) {
            if (trailer) {
                why = "pseudo-header in trailer";
            } else if (regular_seen) {
                why = "pseudo-header after a regular field";
            } else {
                // Getting here means no regular field has been seen, so every earlier entry is a
                // pseudo-header and the scan stays within that leading group.
                for (size_t j = 0; j < i && why == nullptr; ++j) {
                    const fnr_http_header_t &o = list->headers[j];
                    if (o.name_len == h.name_len && memcmp(o.name, h.name, h.name_len) == 0) {
                        why = "repeated pseudo-header";
                    }
                }
            }
            // Reached for trailers and repeats too; the test of why keeps such a field from
            // overwriting the status already taken. The value must be three digits, so "200" gives
            // 200 and "20" is refused.
            uint64_t code = 0;
            if (why == nullptr && name_eq(h, ":status")) {
                if (h.value_len != 3 || !parse_decimal(h.value, h.value_len, &code)) {
                    why = "bad :status";
                } else {
                    *status = static_cast<uint32_t>(code);
                }
            }
        } else {
            regular_seen = true;
            if (!trailer && name_eq(h, "content-length")) {
                // UINT64_MAX in *content_length means none seen yet. Two fields "10" and "10"
                // pass, "10" and "11" do not. In a trailer section the field is not looked at.
                uint64_t v = 0;
                if (!parse_decimal(h.value, h.value_len, &v) ||
                    (*content_length != UINT64_MAX && *content_length != v)) {
                    why = "bad content-length";
                } else {
                    *content_length = v;
                }
            }
        }
        // The first bad field ends the check. The outputs may hold values from earlier fields by
        // then, so the caller must use them only after a true result.
        if (why != nullptr) {
            fnr_log(FNR_LOG_ERROR, log, "|malformed message|%s|field:%ui|", why, static_cast<uint64_t>(i));
            return false;
        }
    }
    return true;
}

bool has_upper(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (s[i] >= 'A' && s[i] <= 'Z') {
            return true;
        }
    }
    return false;
}

// The casts between list links and pieces, here and below, need the link to be the first member of
// fnr_stream_frame_t.
fnr_stream_frame_t *body_front(fnr_h3_request_t *h3r)
{
    return fnr_list_empty(&h3r->body_buf) ? nullptr : reinterpret_cast<fnr_stream_frame_t *>(h3r->body_buf.next);
}

// body_held adds up buffer capacity, the memory tied up, while body_unread counts payload bytes
// and is updated by the callers. Both this and drop_body_piece must go through data_cap, or the
// total drifts.
void link_body_piece(fnr_h3_request_t *h3r, fnr_stream_frame_t *f)
{
    fnr_list_add_tail(&f->list, &h3r->body_buf);
    ++h3r->body_buf_count;
    h3r->body_held += f->data_cap;
}

// The capacity is read before the piece is given back. Nothing here unlinks the piece: the loops
// in free_body and advance_body count on fnr_stream_frame_free to take it off the list, or they
// would meet it again.
void drop_body_piece(fnr_h3_request_t *h3r, fnr_stream_frame_t *f)
{
    --h3r->body_buf_count;
    h3r->body_held -= f->data_cap;
    fnr_stream_frame_free(f);
}

void free_body(fnr_h3_request_t *h3r)
{
    while (fnr_stream_frame_t *f = body_front(h3r)) {
        drop_body_piece(h3r, f);
    }
}

// The piece the next copied body bytes go into: the last one while its buffer has room, else a
// new block, appended. NULL when memory is short.
fnr_stream_frame_t *body_tail(fnr_h3_request_t *h3r)
{
    // The last piece may be one taken over from the stream instead of a block made here; its spare
    // room is used all the same. Bytes are added behind data_length, so a reader partway through
    // the piece is not disturbed.
    if (!fnr_list_empty(&h3r->body_buf)) {
        auto *last = reinterpret_cast<fnr_stream_frame_t *>(h3r->body_buf.prev);
        if (last->data_length < last->data_cap) {
            return last;
        }
    }
    fnr_stream_frame_t *f = fnr_piece_record_get();
    if (f == nullptr) {
        return nullptr;
    }
    // The cache reports the real size in cap, and that is what the room and memory counts use, not
    // the size asked for.
    uint32_t cap = 0;
    f->data = fnr_piece_buf_get(FNR_H3_BODY_BLOCK_SIZE, &cap);
    // A record without a buffer goes back to the cache before it was ever linked, so the list and
    // its counters stay as they were.
    if (f->data == nullptr) {
        fnr_piece_record_put(f);
        return nullptr;
    }
    fnr_list_init(&f->list);
    f->data_cap = cap;
    link_body_piece(h3r, f);
    return f;
}

// Marks up to n held body bytes read, in order, giving back the pieces read through. Returns the
// bytes marked.
size_t advance_body(fnr_h3_request_t *h3r, size_t n)
{
    // With two pieces of 1000 unread bytes and n 1500, the first piece is dropped, the second is
    // marked 500 bytes further and 1500 is returned. Asking for more than is held empties the list
    // and returns what there was.
    size_t done = 0;
    while (done < n) {
        fnr_stream_frame_t *f = body_front(h3r);
        if (f == nullptr) {
            break;
        }
        const size_t take = std::min<size_t>(n - done, static_cast<size_t>(f->data_length - f->consumed));
        f->consumed += take;
        done += take;
        // A piece goes as soon as its last byte is read, so an empty list means that nothing is
        // left to read. The FIN logic in finish_body_read depends on this.
        if (f->consumed >= f->data_length) {
            drop_body_piece(h3r, f);
        }
    }
    return done;
}

// After the application read n body bytes: the counters, the lifted pause, the read flag and the
// FIN (*fin) once nothing is held. Returns n, or -610 when nothing was read and no FIN is due.
int64_t finish_body_read(fnr_h3_request_t *h3r, size_t n, uint8_t *fin)
{
    h3r->body_recvd += n;
    // Capped at the current count so that it cannot wrap below zero.
    h3r->body_unread -= std::min<uint64_t>(h3r->body_unread, n);
    // Reading resumes only below half of FNR_H3_REQUEST_UNREAD_MAX, while fnr_h3_request_body_full
    // reports full at the whole of it. The gap keeps a slow reader from pausing and waking the
    // stream on every small read.
    fnr_h3_stream_t *h3s = h3r->h3_stream;
    // (A request being destroyed is detached from its stream already: its close notice may still
    // read the body, which then wakes nothing.)
    if (h3s != nullptr && h3s->h3r == h3r && (h3s->flags & FNR_H3_STREAM_FLAG_BODY_PAUSED) &&
        h3r->body_unread < FNR_H3_REQUEST_UNREAD_MAX / 2) {
        // Room again: what the QUIC stream holds is read at the next step.
        h3s->flags &= ~static_cast<uint64_t>(FNR_H3_STREAM_FLAG_BODY_PAUSED);
        if (h3s->stream != nullptr) {
            fnr_stream_ready_to_read(h3s->stream);
        }
    }
    *fin = 0;
    // The FIN is held back while any piece remains, so the application does not take the body as
    // complete too early. Once it is due, further calls on the empty body return 0 with *fin set
    // again.
    if (fnr_list_empty(&h3r->body_buf)) {
        h3r->read_flag &= ~FNR_H3_READ_BODY;
        *fin = h3r->fin_flag;
        if (*fin) {
            h3r->fin_delivered = 1;
            h3r->body_recvd_final_size = h3r->body_recvd;
            stamp(&h3r->h3r_begin_time);
        }
    }
    // Tells "nothing yet" from "ended": no bytes without a FIN is FNR_EAGAIN, no bytes with a FIN
    // is 0.
    if (n == 0 && !*fin) {
        return FNR_EAGAIN;
    }
    return static_cast<int64_t>(n);
}

}  // namespace

// ---- creation and identity -------------------------------------------------------------------

fnr_h3_request_t *fnr_h3_request_create(fnr_engine_t *engine, const fnr_cid_t *cid,
                                        const fnr_stream_settings_t *settings, void *user_data)
{
    fnr_log_t *elog = engine != nullptr ? engine->log : nullptr;
    // Builds from the bottom up: QUIC stream, HTTP/3 stream, then request. Each failure after this
    // point is undone by destroying the QUIC stream, so no path may free the upper layers on its
    // own.
    fnr_stream_t *stream = fnr_stream_create(engine, cid, settings, nullptr);
    if (stream == nullptr) {
        fnr_log(FNR_LOG_ERROR, elog, "|fnr_stream_create error|");
        return nullptr;
    }
    fnr_conn_t *conn = stream->conn;
    // The HTTP/3 connection hangs off the QUIC connection; without one there is nothing to attach
    // the request to, and the stream is given up below.
    auto *h3c = static_cast<fnr_h3_conn_t *>(conn != nullptr ? conn->proto_data : nullptr);
    fnr_h3_stream_t *h3s = h3c != nullptr ? fnr_h3_stream_create(h3c, stream, FNR_H3_STREAM_TYPE_REQUEST, user_data)
                                          : nullptr;
    if (h3s == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn != nullptr ? conn->log : elog, "|fnr_h3_stream_create error|");
        fnr_destroy_stream(stream);
        return nullptr;
    }
    fnr_h3_request_t *h3r = fnr_h3_request_create_inner(h3c, h3s, user_data);
    // A request the application refused in its create callback still exists as an object, so both
    // cases take the same way out.
    if (h3r == nullptr || h3r->refused) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_h3_request_create_inner error|");
        // The QUIC stream's close notice destroys the HTTP/3 stream.
        fnr_destroy_stream(stream);
        return nullptr;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|success|stream_id:%ui|conn:%p|conn_state:%s|flag:%s|", h3s->stream_id,
            static_cast<void *>(conn), fnr_conn_state_to_str(conn->conn_state),
            fnr_conn_flags_to_str(conn, conn->conn_flag));
    return h3r;
}

// Returns a request even when the application refuses it; callers must look at refused as well as
// at null. Null means a missing argument or no memory, and then nothing has been linked.
fnr_h3_request_t *fnr_h3_request_create_inner(fnr_h3_conn_t *h3c, fnr_h3_stream_t *h3s, void *user_data)
{
    if (h3c == nullptr || h3s == nullptr) {
        return nullptr;
    }
    // The zeroed memory matters: 0 is "not yet" for every time stamp, no read flag is pending, and
    // current_header 0 selects the header section as the first to be received.
    auto *h3r = static_cast<fnr_h3_request_t *>(calloc(1, sizeof(fnr_h3_request_t)));
    if (h3r == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|fnr_calloc error|");
        return nullptr;
    }
    h3r->h3_stream = h3s;
    // Linked in both directions before the create callback runs, so the callback can already use
    // the request, for example to send headers.
    h3s->h3r = h3r;
    h3s->type = FNR_H3_STREAM_TYPE_REQUEST;
    h3r->user_data = user_data;
    fnr_http_headers_clear(&h3r->h3_header[0]);
    fnr_http_headers_clear(&h3r->h3_header[1]);
    fnr_list_init(&h3r->body_buf);
    // UINT64_MAX means that no Content-Length was announced, which switches off both length checks
    // on the body.
    h3r->content_length = UINT64_MAX;
    // Points into the connection's own table instead of copying it, so the connection must outlive
    // the request.
    h3r->request_callbacks = &h3c->h3_request_callbacks;
    if (h3s->stream != nullptr) {
        snprintf(h3r->begin_state, sizeof(h3r->begin_state), "%u/%u", h3s->stream->send_state,
                 h3s->stream->recv_state);
    }
    if (h3r->request_callbacks->h3_request_create_notify != nullptr &&
        h3r->request_callbacks->h3_request_create_notify(h3r, h3r->user_data) != 0) {
        fnr_log(FNR_LOG_INFO, h3s->log, "|request refused by the application|stream_id:%ui|", h3s->stream_id);
        h3r->refused = 1;
    }
    // Stamped after the callback, so anything sent inside it carries an earlier time and appears
    // as offset 0 in the statistics.
    stamp(&h3r->create_time);
    return h3r;
}

// Runs in a fixed order: the last counters are taken from the QUIC stream, the report is logged,
// the application gets its close notice, and only then are the sections, the body and the request
// freed. The notice may still read headers, body and statistics, so nothing may be released before
// it.
void fnr_h3_request_destroy(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr) {
        return;
    }
    fnr_h3_stream_t *h3s = h3r->h3_stream;
    // If the QUIC stream is already gone, the values saved by fnr_h3_request_on_stream_closed are
    // what gets reported.
    if (h3s != nullptr && h3s->stream != nullptr) {
        take_stream_stats(h3r, h3s->stream);
        take_path_info(h3r, h3s->stream);
    }
    fnr_h3_request_stats_t st = fnr_h3_request_get_stats(h3r);
    // Base of the offsets in the report. An event that did not happen prints as 0.
    uint64_t c = st.create_time;
    fnr_log(FNR_LOG_REPORT, log_of(h3r),
            "|stream_id:%ui|close_msg:%s|err:%d|rcvd_bdy_sz:%uz|snd_bdy_sz:%uz|rcvd_hdr_sz:%uz|snd_hdr_sz:%uz"
            "|create:%ui|blkd:%ui|nblkd:%ui|hdr_b:%ui|hdr_e:%ui|bdy_b:%ui|fin:%ui|recv_end:%ui|hrd_send:%ui"
            "|bdy_send:%ui|fin_send:%ui|fin_ack:%ui|last_send:%ui|last_recv:%ui|mp_state:%d|path_info:%s"
            "|comp_hdr_s:%uz|comp_hdr_r:%uz|fst_fin_snd:%ui|sched_blk:%ud|sched_blk_time:%ui|cwnd_blk:%ud"
            "|cwnd_blk_time:%ui|pacing_blk:%ud|pacing_blk_time:%ui|begin_state:%s|end_state:%s"
            "|is_fec_protected:%ud|fec_reco_pkt_cnt:%ud|fec_block_size_mode:%ud|fst_rpr_ts:%ui|last_rpr_ts:%ui"
            "|fec_fin_delay:%ui|external_stream_info:%s|fastpath:%ud|",
            stream_id_of(h3r), state_text(st.stream_close_msg), st.stream_err, st.recv_body_size, st.send_body_size,
            st.recv_header_size, st.send_header_size, c, since(st.blocked_time, c), since(st.unblocked_time, c),
            since(st.stream_header_recv_time, c), since(st.h3r_header_recv_time, c),
            since(st.stream_data_recv_time, c), since(st.stream_fin_time, c), since(st.h3r_begin_time, c),
            since(st.h3r_header_send_time, c), since(st.h3r_body_send_time, c), since(st.stream_fin_send_time, c),
            since(st.stream_fin_ack_time, c), since(st.last_send_time, c), since(st.last_recv_time, c), st.mp_state,
            st.stream_info, st.send_hdr_compressed, st.recv_hdr_compressed, since(st.stream_fst_fin_snd_time, c),
            st.sched_blk_cnt, st.sched_blk_time, st.cwnd_blk_cnt, st.cwnd_blk_time, st.pacing_blk_cnt,
            st.pacing_blk_time, st.begin_state, st.end_state, st.is_fec_protected, st.fec_reco_pkt_cnt,
            st.fec_block_size_mode, st.fst_rpr_ts, st.last_rpr_ts, st.fec_fin_delay, "{}", st.fastpath);

    if (h3r->request_callbacks != nullptr && h3r->request_callbacks->h3_request_close_notify != nullptr) {
        h3r->request_callbacks->h3_request_close_notify(h3r, h3r->user_data);
    }
    fnr_http_headers_free(&h3r->h3_header[0]);
    fnr_http_headers_free(&h3r->h3_header[1]);
    free_body(h3r);
    // The stream may have been detached from this request already; its pointer is cleared only if
    // it still leads here.
    if (h3s != nullptr && h3s->h3r == h3r) {
        h3s->h3r = nullptr;
    }
    free(h3r);
}

void fnr_h3_request_set_user_data(fnr_h3_request_t *h3r, void *user_data)
{
    if (h3r != nullptr) {
        h3r->user_data = user_data;
    }
}

void *fnr_h3_request_get_conn_user_data(const fnr_h3_request_t *h3r)
{
    fnr_h3_conn_t *h3c = conn_of(h3r);
    return h3c != nullptr ? h3c->user_data : nullptr;
}

uint64_t fnr_h3_request_get_stream_id(const fnr_h3_request_t *h3r)
{
    return stream_id_of(h3r);
}

fnr_h3_conn_t *fnr_h3_request_get_h3_conn(const fnr_h3_request_t *h3r)
{
    return conn_of(h3r);
}

int fnr_h3_request_set_own_budget(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr || h3r->h3_stream == nullptr || h3r->h3_stream->stream == nullptr) {
        return FNR_EPARAM;
    }
    fnr_stream_set_own_budget(h3r->h3_stream->stream);
    return 0;
}

// Any failure of the transport is reported as FNR_EPARAM; its own code is not passed on.
int fnr_h3_request_update_settings(fnr_h3_request_t *h3r, const fnr_stream_settings_t *settings)
{
    if (h3r == nullptr || settings == nullptr || h3r->h3_stream == nullptr || h3r->h3_stream->stream == nullptr) {
        return FNR_EPARAM;
    }
    return fnr_stream_update_settings(h3r->h3_stream->stream, settings) == 0 ? 0 : FNR_EPARAM;
}

// ---- sending ---------------------------------------------------------------------------------

int64_t fnr_h3_request_send_headers(fnr_h3_request_t *h3r, fnr_http_headers_t *headers, uint8_t fin)
{
    // Taken before the null check, which log_of allows.
    fnr_log_t *log = log_of(h3r);
    if (h3r == nullptr || h3r->h3_stream == nullptr) {
        return FNR_H3_EPARAM;
    }
    if (headers == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|headers MUST NOT be NULL|");
        return FNR_H3_EPARAM;
    }
    // An empty list sends nothing and returns 0, and a fin passed along with it is not sent
    // either.
    if (headers->count == 0) {
        return 0;
    }

    // One buffer takes all lower-cased names of this call. It and the entry copies are released on
    // every return, so fnr_h3_stream_send_headers has to be done with both by the time it returns.
    std::unique_ptr<char, decltype(&free)> lower(static_cast<char *>(malloc(FNR_H3_REQUEST_LOWERCASE_BUF)), &free);
    if (lower == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|malloc buf for lowercase error|");
        return FNR_ENOMEM;
    }
    // Reordering and lower-casing happen in this copy, which leaves the caller's order and names
    // untouched. Values and names already in lower case are not duplicated; the copies point at
    // the caller's bytes.
    std::unique_ptr<fnr_http_header_t, decltype(&free)> copies(
        static_cast<fnr_http_header_t *>(calloc(headers->count, sizeof(fnr_http_header_t))), &free);
    if (copies == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|malloc error|");
        return FNR_H3_ENOMEM;
    }

    fnr_http_headers_t out{};
    out.headers = copies.get();
    out.capacity = headers->count;
    size_t lower_used = 0;
    // Pseudo-header fields first, then the rest, each group in the caller's order.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < headers->count; ++i) {
            fnr_http_header_t *src = &headers->headers[i];
            // Entries without a name are dropped silently, so out.count can end up below
            // headers->count.
            if (src->name_len == 0 || src->name == nullptr) {
                continue;
            }
            bool pseudo = src->name[0] == ':';
            // Pass 0 takes the names starting with ':' and pass 1 the others. "Accept", ":path",
            // "Cookie", ":method" thus goes out as ":path", ":method", "accept", "cookie", the
            // order HTTP/3 demands.
            if (pseudo != (pass == 0)) {
                continue;
            }
            fnr_http_header_t *dst = &out.headers[out.count];
            dst->name = src->name;
            dst->name_len = src->name_len;
            if (has_upper(src->name, src->name_len)) {
                // Compared with the room left, including the closing NUL. Since lower_used never
                // passes the buffer size, the subtraction cannot wrap. Only names holding an
                // upper-case letter use up this room.
                if (src->name_len + 1 > FNR_H3_REQUEST_LOWERCASE_BUF - lower_used) {
                    fnr_log(FNR_LOG_ERROR, log, "|copy header error|ret:%d|", FNR_ELIMIT);
                    return FNR_ELIMIT;
                }
                char *p = lower.get() + lower_used;
                for (size_t k = 0; k < src->name_len; ++k) {
                    char ch = src->name[k];
                    p[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
                }
                p[src->name_len] = '\0';
                lower_used += src->name_len + 1;
                dst->name = p;
            }
            dst->value = src->value;
            dst->value_len = src->value_len;
            dst->flags = src->flags;
            dst->report_ref = src->report_ref;
            // Leads from the reordered copy back to the caller's entry, whose index may be
            // different.
            dst->origin = src;
            out.total += dst->name_len + dst->value_len;
            ++out.count;
        }
    }

    // Must come after lower-casing, because the check compares byte for byte: "Transfer-Encoding"
    // is caught only as "transfer-encoding". One forbidden field refuses the whole section before
    // anything is sent.
    for (size_t i = 0; i < out.count; ++i) {
        const fnr_http_header_t &h = out.headers[i];
        if (fnr_h3_header_is_forbidden(h.name, h.name_len, h.value, h.value_len)) {
            fnr_log(FNR_LOG_ERROR, log, "|forbidden header in h3 send|name:%*s|", h.name_len, h.name);
            return FNR_H3_ESECTION;
        }
    }

    // Happens when every entry lacked a name.
    if (out.count == 0) {
        return 0;
    }
    // Body sends and write notices that come while the section is encoded wait for its HEADERS
    // frame in the stream layer.
    int64_t ret = fnr_h3_stream_send_headers(h3r->h3_stream, &out, fin);
    if (ret >= 0) {
        stamp(&h3r->h3r_header_send_time);
        // What the response may carry depends on the method (RFC 9110 6.4.1).
        for (size_t i = 0; i < out.count; ++i) {
            // Looks at the copies, whose names are in lower case. The two marks are used by
            // fnr_h3_request_on_message_end when the response arrives.
            const fnr_http_header_t &h = out.headers[i];
            if (name_eq(h, ":method")) {
                const std::string_view m(h.value, h.value_len);
                h3r->sent_head = m == "HEAD";
                h3r->sent_connect = m == "CONNECT";
            }
        }
    }
    return ret;
}

int64_t fnr_h3_request_send_body(fnr_h3_request_t *h3r, const uint8_t *data, size_t len, uint8_t fin)
{
    if (h3r == nullptr || h3r->h3_stream == nullptr || (data == nullptr && len > 0)) {
        return FNR_H3_EPARAM;
    }
    fnr_log_t *log = log_of(h3r);
    uint64_t sid = stream_id_of(h3r);
    int64_t ret = fnr_h3_stream_send_data(h3r->h3_stream, data, len, fin);
    // Kept apart from the errors below because a full send path is normal: it is logged at debug
    // level and no counter or time changes.
    if (ret == FNR_EAGAIN) {
        fnr_log(FNR_LOG_DEBUG, log, "|fnr_h3_stream_send_data eagain|stream_id:%ui|data_size:%uz|fin:%ud|", sid, len,
                static_cast<unsigned>(fin));
        return ret;
    }
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, log, "|fnr_h3_stream_send_data error|stream_id:%ui|ret:%z|data_size:%z|fin:%d|", sid,
                ret, static_cast<int64_t>(len), static_cast<int>(fin));
        return ret;
    }
    h3r->body_sent += static_cast<uint64_t>(ret);
    // The stream layer may take less than it was given, and then the body is not complete. With
    // 1000 bytes and fin, an accepted 600 leaves the final size unset; sending the other 400 with
    // fin sets it to 1000.
    if (fin && static_cast<size_t>(ret) == len) {
        h3r->body_sent_final_size = h3r->body_sent;
    }
    stamp(&h3r->h3r_body_send_time);
    return ret;
}

int fnr_h3_request_finish(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr || h3r->h3_stream == nullptr) {
        return FNR_H3_EPARAM;
    }
    int ret = fnr_h3_stream_send_finish(h3r->h3_stream);
    // Ends the body without more data, so what has been accepted so far is the final size.
    if (ret == 0) {
        h3r->body_sent_final_size = h3r->body_sent;
    }
    return ret;
}

// ---- receiving -------------------------------------------------------------------------------

fnr_http_headers_t *fnr_h3_request_recv_headers(fnr_h3_request_t *h3r, uint8_t *fin)
{
    if (h3r == nullptr || fin == nullptr) {
        return nullptr;
    }
    *fin = 0;
    fnr_http_headers_t *list = nullptr;
    // Hands out one section per call, the header section before the trailers. With neither
    // waiting, the result is null and *fin stays 0.
    if (h3r->read_flag & FNR_H3_READ_HEADER) {
        h3r->read_flag &= ~FNR_H3_READ_HEADER;
        list = &h3r->h3_header[0];
        // The FIN goes with the header section only if nothing else is waiting to be read. If body
        // data is flagged too, *fin stays 0 here and the body read reports it.
        if (h3r->read_flag == 0) {
            *fin = h3r->fin_flag;
        }
    } else if (h3r->read_flag & FNR_H3_READ_TRAILER) {
        h3r->read_flag &= ~FNR_H3_READ_TRAILER;
        list = &h3r->h3_header[1];
        *fin = h3r->fin_flag;
    }
    if (*fin) {
        h3r->fin_delivered = 1;
        stamp(&h3r->h3r_begin_time);
    }
    // The list still belongs to the request and is freed with it, so the caller must not free it
    // or keep it beyond the close notice.
    return list;
}

int64_t fnr_h3_request_recv_body(fnr_h3_request_t *h3r, uint8_t *buf, size_t size, uint8_t *fin)
{
    if (h3r == nullptr || fin == nullptr || (buf == nullptr && size > 0)) {
        return FNR_H3_EPARAM;
    }
    size_t copied = 0;
    // This loop only copies. The pieces are marked and dropped afterwards by advance_body, so the
    // walk never steps through a piece already given back.
    for (fnr_list_head_t *l = h3r->body_buf.next; l != &h3r->body_buf && copied < size; l = l->next) {
        const auto *f = reinterpret_cast<const fnr_stream_frame_t *>(l);
        // The smaller of what the piece has left and what the buffer has left. With pieces of 300
        // and 500 bytes and a 600-byte buffer, 300 and then 300 are copied, and 200 stay for the
        // next call.
        const size_t n = std::min<size_t>(static_cast<size_t>(f->data_length - f->consumed), size - copied);
        memcpy(buf + copied, f->data + f->consumed, n);
        copied += n;
    }
    // The pieces must be advanced first, since finish_body_read decides on the FIN by whether the
    // list is empty.
    return finish_body_read(h3r, advance_body(h3r, copied), fin);
}

int fnr_h3_request_peek_body(fnr_h3_request_t *h3r, struct iovec *iov, int count, uint8_t *fin)
{
    if (h3r == nullptr || (iov == nullptr && count > 0) || count < 0 || fin == nullptr) {
        return FNR_H3_EPARAM;
    }
    // Hands out pointers into the held pieces without marking anything read. They stay good until
    // a consume or receive call gives the piece back; body data arriving meanwhile is added behind
    // them and does not move them.
    int n = 0;
    fnr_list_head_t *l = h3r->body_buf.next;
    // Leaves l at the first piece that was not shown, or at the list head when all were. With
    // three pieces and count 2 it stops at the third, and *fin below is 0 even if the FIN has
    // arrived.
    for (; l != &h3r->body_buf && n < count; l = l->next) {
        auto *f = reinterpret_cast<fnr_stream_frame_t *>(l);
        if (f->consumed < f->data_length) {
            iov[n].iov_base = f->data + f->consumed;
            iov[n].iov_len = static_cast<size_t>(f->data_length - f->consumed);
            ++n;
        }
    }
    *fin = l == &h3r->body_buf ? h3r->fin_flag : 0;
    return n;
}

int64_t fnr_h3_request_consume_body(fnr_h3_request_t *h3r, size_t len, uint8_t *fin)
{
    if (h3r == nullptr || fin == nullptr) {
        return FNR_H3_EPARAM;
    }
    // len may exceed what is held; the result is the number of bytes really marked. After a peek
    // that showed the FIN, this call is what records it as delivered.
    return finish_body_read(h3r, advance_body(h3r, len), fin);
}

// ---- the stream layer's side -----------------------------------------------------------------

fnr_http_headers_t *fnr_h3_request_get_writing_headers(fnr_h3_request_t *h3r)
{
    // Index 0 is the header section and index 1 the trailers; after both there is no place for
    // another section. An interim response does not advance the index, so the next section is
    // decoded into the same list.
    if (h3r == nullptr || h3r->current_header >= 2) {
        return nullptr;
    }
    stamp(&h3r->h3r_header_begin_time);
    return &h3r->h3_header[h3r->current_header];
}

// Called once a section has been decoded into the list from fnr_h3_request_get_writing_headers.
// All checks run before the request's state is changed for the application, and a failed check
// returns before any notice for this section.
int fnr_h3_request_on_recv_header(fnr_h3_request_t *h3r, uint64_t frame_len)
{
    if (h3r == nullptr) {
        return FNR_H3_EPARAM;
    }
    fnr_log_t *log = log_of(h3r);
    fnr_h3_conn_t *h3c = conn_of(h3r);
    // Counts encoded frame bytes, those of interim and refused sections included; it is reported
    // as recv_hdr_compressed.
    h3r->header_frame_pt += frame_len;
    // Trailers have come while body bytes are still held: the application is told of the body
    // first, so it hears of the parts in message order.
    if (h3r->current_header == 1 && !fnr_list_empty(&h3r->body_buf)) {
        int ret = fnr_h3_request_on_recv_body(h3r);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, log, "|recv body error|%d|", ret);
            return ret;
        }
    }
    if (h3r->current_header >= 2) {
        fnr_log(FNR_LOG_WARN, log, "|headers count exceed 2|stream_id:%ui|", stream_id_of(h3r));
        return FNR_H3_ESECTION;
    }
    stamp(&h3r->h3r_header_end_time);

    fnr_http_headers_t *list = &h3r->h3_header[h3r->current_header];
    uint64_t limit = h3c != nullptr ? h3c->local_h3_conn_settings.max_field_section_size
                                    : fnr_h3_default_settings.max_field_section_size;
    // The size as HTTP/3 defines it for this setting: names plus values plus 32 bytes for each
    // field. Ten fields with 400 bytes of text count as 720.
    uint64_t fields_size = list->total + 32 * static_cast<uint64_t>(list->count);
    if (fields_size > limit) {
        fnr_log(FNR_LOG_ERROR, log, "|large nv|conn:%p|fields_size:%ui|exceed|SETTINGS_MAX_FIELD_SECTION_SIZE:%ui|",
                static_cast<void *>(quic_conn_of(h3r)), fields_size, limit);
        return FNR_H3_ESECTION;
    }
    // Names are compared as received. One with upper-case letters slips past this loop but is
    // refused by section_well_formed just below.
    for (size_t i = 0; i < list->count; ++i) {
        const fnr_http_header_t &h = list->headers[i];
        if (fnr_h3_header_is_forbidden(h.name, h.name_len, h.value, h.value_len)) {
            fnr_log(FNR_LOG_ERROR, log, "|forbidden header in h3|conn:%p|stream_id:%ui|name:%*s|",
                    static_cast<void *>(quic_conn_of(h3r)), stream_id_of(h3r), h.name_len, h.name);
            return FNR_H3_ESECTION;
        }
    }
    const bool trailer = h3r->current_header == 1;
    // Worked on as a copy, so the length in a refused section or an interim response does not
    // reach the request.
    uint64_t content_length = h3r->content_length;
    uint32_t status = 0;
    if (!section_well_formed(list, trailer, &content_length, &status, log)) {
        return FNR_H3_ESECTION;
    }
    fnr_conn_t *qc = quic_conn_of(h3r);
    if (!trailer && qc != nullptr && qc->conn_type == FNR_CONN_TYPE_CLIENT && status >= 100 && status <= 199) {
        // An interim response (RFC 9114 4.1): any number may come before the final one. They are
        // checked and dropped; the application hears of the final response.
        fnr_log(FNR_LOG_DEBUG, log, "|interim response|status:%ui|stream_id:%ui|", static_cast<uint64_t>(status),
                stream_id_of(h3r));
        ++h3r->interim_count;
        // Frees the fields but keeps the array. As current_header and read_flag are untouched, the
        // final response lands in the same list and is still announced as the header section.
        fnr_http_headers_free_values(list);
        return 0;
    }
    if (!trailer) {
        h3r->content_length = content_length;
        h3r->status = status;
    }
    h3r->header_recvd += list->total;
    // Flag and index are both updated before the notice: the callback can fetch this section at
    // once, and whatever is decoded next goes into the next list.
    h3r->read_flag |= h3r->current_header == 0 ? FNR_H3_READ_HEADER : FNR_H3_READ_TRAILER;
    ++h3r->current_header;
    int ret = call_read_notify(h3r);
    return ret < 0 ? ret : 0;
}

int fnr_h3_request_on_recv_data(fnr_h3_request_t *h3r, const uint8_t *data, size_t len)
{
    if (h3r == nullptr || (data == nullptr && len > 0)) {
        return FNR_H3_EPARAM;
    }
    // Stamped for empty data as well, so the time marks the first DATA and not the first byte.
    stamp(&h3r->h3r_body_begin_time);
    if (len == 0) {
        return 0;
    }
    // Counts bytes as they arrive, while body_recvd counts those the application has read. The
    // length checks need the arrival count.
    h3r->data_recvd += len;
    // Too much data is refused as soon as it shows; too little can be found only at the end, in
    // fnr_h3_request_on_message_end.
    if (h3r->content_length != UINT64_MAX && h3r->data_recvd > h3r->content_length) {
        fnr_log(FNR_LOG_ERROR, log_of(h3r), "|malformed message|more DATA than content-length|%ui|",
                h3r->content_length);
        return FNR_H3_ESECTION;
    }
    fnr_h3_stream_t *h3s = h3r->h3_stream;
    fnr_stream_frame_t *piece = h3s != nullptr ? h3s->body_piece : nullptr;
    // Taking the buffer over saves a copy, but only if data is exactly the unread part of the
    // piece and fills at least half of it. With a capacity of 4096, 2048 bytes are kept in place
    // and 2047 are copied, so small frames do not each tie up a large buffer.
    if (piece != nullptr && data == piece->data + piece->consumed && len == piece->data_length - piece->consumed &&
        2 * static_cast<uint64_t>(len) >= piece->data_cap) {
        // The stream's piece is these bytes alone and mostly full: it is kept as it is.
        h3s->body_piece = nullptr;
        // The request owns the piece from here on; the stream's pointer has just been cleared so
        // that the two do not both release it.
        link_body_piece(h3r, piece);
        h3r->body_unread += len;
        return 0;
    }
    while (len > 0) {
        // The last piece while its buffer has room, else a new block: DATA frames of any size
        // fill blocks.
        fnr_stream_frame_t *f = body_tail(h3r);
        // Bytes copied in earlier rounds stay linked and counted, so the body remains consistent,
        // though the frame is incomplete and the error must not be ignored.
        if (f == nullptr) {
            return FNR_H3_ENOMEM;
        }
        const size_t n = std::min<size_t>(len, static_cast<size_t>(f->data_cap - f->data_length));
        memcpy(f->data + f->data_length, data, n);
        f->data_length += static_cast<uint32_t>(n);
        data += n;
        len -= n;
        h3r->body_unread += n;
    }
    return 0;
}

bool fnr_h3_request_body_full(const fnr_h3_request_t *h3r)
{
    // Measures unread payload, not buffer memory. Reading on is allowed again by finish_body_read
    // once the count is below half of this limit.
    return h3r != nullptr && h3r->body_unread >= FNR_H3_REQUEST_UNREAD_MAX;
}

int fnr_h3_request_on_recv_body(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr) {
        return 0;
    }
    if (fnr_list_empty(&h3r->body_buf)) {
        // A FIN that came with bytes that were no message (an unknown frame, an empty DATA frame)
        // reached no notice and no receive call: tell it as a FIN alone.
        if (h3r->fin_flag && !h3r->fin_delivered && h3r->read_flag == 0) {
            return notify_empty_fin(h3r);
        }
        return 0;
    }
    // The bit stays set until finish_body_read finds the list empty, so a callback that reads only
    // part of the body is told of the rest by the next notice.
    h3r->read_flag |= FNR_H3_READ_BODY;
    int ret = call_read_notify(h3r);
    return ret < 0 ? ret : 0;
}

int fnr_h3_request_on_recv_empty_fin(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr) {
        return FNR_H3_EPARAM;
    }
    fnr_log_t *log = log_of(h3r);
    // A second FIN must not cause a second notice.
    if (h3r->fin_flag) {
        fnr_log(FNR_LOG_WARN, log, "|duplicated fin|");
        return 0;
    }
    h3r->fin_flag = 1;
    int ret = 0;
    // If a section or body bytes are still unread, no notice is given here: the receive call that
    // takes the last of them reports the FIN from fin_flag.
    if (h3r->read_flag == 0 && fnr_list_empty(&h3r->body_buf)) {
        ret = notify_empty_fin(h3r);
    }
    fnr_log(FNR_LOG_DEBUG, log, "|stream_id:%ui|recv_fin|conn:%p|", stream_id_of(h3r),
            static_cast<void *>(quic_conn_of(h3r)));
    return ret < 0 ? ret : 0;
}

int fnr_h3_request_on_message_end(fnr_h3_request_t *h3r)
{
    // Passes when no length was announced or when the DATA bytes match it exactly.
    if (h3r == nullptr || h3r->content_length == UINT64_MAX || h3r->data_recvd == h3r->content_length) {
        return 0;
    }
    const uint32_t st = h3r->status;
    // Such responses may announce a length without carrying the content: a 304 with Content-Length
    // 5000 and no DATA is fine, a 200 answering GET with 3000 of 5000 bytes is not. For a received
    // request without :status, st is 0 and none of the status cases apply.
    if (h3r->sent_head || st == 204 || st == 304 || (st >= 100 && st <= 199) || (h3r->sent_connect && st / 100 == 2)) {
        return 0; // a response that never has content
    }
    fnr_log(FNR_LOG_ERROR, log_of(h3r), "|malformed message|DATA %ui short of content-length %ui|", h3r->data_recvd,
            h3r->content_length);
    return FNR_H3_ESECTION;
}

void fnr_h3_request_on_recv_fin(fnr_h3_request_t *h3r)
{
    if (h3r != nullptr) {
        // Records the FIN and gives no notice; the next receive call or
        // fnr_h3_request_on_recv_body brings it to the application.
        h3r->fin_flag = 1;
    }
}

void fnr_h3_request_on_fin_read(fnr_h3_request_t *h3r, const fnr_stream_t *stream)
{
    if (h3r == nullptr) {
        return;
    }
    stamp(&h3r->stream_fin_time);
    take_stream_stats(h3r, stream);
}

void fnr_h3_request_on_blocked(fnr_h3_request_t *h3r, bool blocked)
{
    if (h3r != nullptr) {
        // Each side keeps its first time, so a request blocked more than once shows the start of
        // the first block and the end of the first block.
        stamp(blocked ? &h3r->blocked_time : &h3r->unblocked_time);
    }
}

void fnr_h3_request_on_headers_sent(fnr_h3_request_t *h3r, uint64_t total, uint64_t encoded_len)
{
    if (h3r != nullptr) {
        // Adds up over header and trailer sections: plain size on one side, encoded size on the
        // other.
        h3r->header_sent += total;
        h3r->compressed_header_sent += encoded_len;
    }
}

void fnr_h3_request_on_stream_closed(fnr_h3_request_t *h3r, const fnr_stream_t *stream)
{
    if (h3r == nullptr) {
        return;
    }
    // Saves what the final report needs while the QUIC stream still exists; fnr_h3_request_destroy
    // may run after it is gone.
    take_stream_stats(h3r, stream);
    take_path_info(h3r, stream);
}

int fnr_h3_request_on_writable(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr || h3r->request_callbacks == nullptr ||
        h3r->request_callbacks->h3_request_write_notify == nullptr) {
        return 0;
    }
    int ret = h3r->request_callbacks->h3_request_write_notify(h3r, h3r->user_data);
    if (ret < 0) {
        fnr_log(FNR_LOG_ERROR, log_of(h3r), "|h3_request_write_notify error|%d|", ret);
    }
    // Positive results of the callback count as success.
    return ret < 0 ? ret : 0;
}

void fnr_h3_request_on_closing(fnr_h3_request_t *h3r, uint64_t err_code)
{
    if (h3r != nullptr && h3r->request_callbacks != nullptr &&
        h3r->request_callbacks->h3_request_closing_notify != nullptr) {
        h3r->request_callbacks->h3_request_closing_notify(h3r, err_code, h3r->user_data);
    }
}

// ---- closing ---------------------------------------------------------------------------------

int fnr_h3_request_close(fnr_h3_request_t *h3r)
{
    if (h3r == nullptr || h3r->h3_stream == nullptr) {
        return FNR_H3_EPARAM;
    }
    // The request may be freed inside the close: keep what the log line needs.
    fnr_log_t *log = log_of(h3r);
    uint64_t sid = stream_id_of(h3r);
    fnr_conn_t *conn = quic_conn_of(h3r);
    int ret = fnr_h3_stream_close(h3r->h3_stream);
    // From here on h3r must not be touched, as the close may have freed it; only the values saved
    // above are used.
    const char *state = conn != nullptr ? fnr_conn_state_to_str(conn->conn_state) : "";
    const char *flags = conn != nullptr ? fnr_conn_flags_to_str(conn, conn->conn_flag) : "";
    if (ret == 0) {
        fnr_log(FNR_LOG_DEBUG, log, "|success|stream_id:%ui|conn:%p|conn_state:%s|flag:%s|", sid,
                static_cast<void *>(conn), state, flags);
    } else {
        fnr_log(FNR_LOG_ERROR, log, "|fail|ret:%d|stream_id:%ui|conn:%p|conn_state:%s|flag:%s|", ret, sid,
                static_cast<void *>(conn), state, flags);
    }
    return ret;
}

// ---- priority --------------------------------------------------------------------------------

void fnr_h3_priority_init(fnr_h3_priority_t *prio)
{
    if (prio != nullptr) {
        *prio = fnr_h3_priority_t{};
        // 3 is the default urgency of HTTP's priority scheme, where 0 is the most urgent and 7 the
        // least; all other members start at 0.
        prio->urgency = 3;
    }
}

// Sorts the value into five classes with inclusive upper bounds: 2048 is class 1, 2049 class 2,
// 20480 class 3 and 20481 class 4.
uint32_t fnr_h3_priority_fastpath_class(uint32_t fastpath)
{
    if (fastpath == 0) return 0;
    if (fastpath <= 2048) return 1;
    if (fastpath <= 4096) return 2;
    if (fastpath <= 20480) return 3;
    return 4;
}

int fnr_h3_request_set_priority(fnr_h3_request_t *h3r, const fnr_h3_priority_t *prio)
{
    if (h3r == nullptr || prio == nullptr || h3r->h3_stream == nullptr) {
        return FNR_H3_EPARAM;
    }
    // The range check belongs here because fnr_h3_priority_from_str stores what it reads: "u=9"
    // parses without an error and is refused at this point.
    if (prio->urgency > 7 || prio->incremental > 1) {
        fnr_log(FNR_LOG_ERROR, log_of(h3r), "|fnr_h3_request_check_priority error|%d|stream_id:%ui|conn:%p|",
                FNR_H3_EPRIORITY, stream_id_of(h3r), static_cast<void *>(quic_conn_of(h3r)));
        return FNR_H3_EPRIORITY;
    }
    return fnr_h3_stream_set_priority(h3r->h3_stream, prio);
}

int fnr_h3_stream_set_priority(fnr_h3_stream_t *h3s, const fnr_h3_priority_t *prio)
{
    if (h3s == nullptr || prio == nullptr) {
        return FNR_H3_EPARAM;
    }
    // The first priority stays. Later calls report success without changing anything.
    if (h3s->flags & FNR_H3_STREAM_FLAG_PRIORITY_SET) {
        return 0;
    }
    if (h3s->stream == nullptr) {
        fnr_log(FNR_LOG_ERROR, h3s->log, "|transport stream was NULL|stream_id:%ui|", h3s->stream_id);
        return FNR_EDUP;
    }
    fnr_stream_set_priority(h3s->stream, prio->schedule, prio->reinject);
    // The QUIC stream has no field for the "p" mark; only the fastpath class is kept.
    if (h3s->h3r != nullptr) {
        h3s->h3r->fastpath_class = fnr_h3_priority_fastpath_class(prio->fastpath);
    }
    // Set last, so a call that failed for lack of a QUIC stream can be repeated.
    h3s->flags |= FNR_H3_STREAM_FLAG_PRIORITY_SET;
    return 0;
}

int fnr_h3_priority_to_str(const fnr_h3_priority_t *prio, char *buf, size_t size)
{
    if (prio == nullptr || buf == nullptr) {
        return FNR_H3_EPARAM;
    }
    // The longest text (one-digit members, 8-digit fastpath, both flags) is 31 characters.
    if (size < 32) {
        return FNR_H3_EBUF_SMALL;
    }
    // The fastpath value is padded to eight digits because the reader below wants at least that
    // many characters after "f=". Urgency 3 with fastpath 2048 and the rest 0 gives "u=3, s=0,
    // r=0, f=00002048".
    int n = snprintf(buf, size, "u=%u%s, s=%u, r=%u, f=%08u%s", static_cast<unsigned>(prio->urgency),
                     prio->incremental ? ", i" : "", static_cast<unsigned>(prio->schedule),
                     static_cast<unsigned>(prio->reinject), static_cast<unsigned>(prio->fastpath),
                     prio->has_p ? ", p" : "");
    // Members with more digits than usual can outgrow even a 32-byte buffer; the caller then gets
    // an empty string instead of a cut one.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return FNR_H3_EBUF_SMALL;
    }
    return n;
}

int fnr_h3_priority_from_str(const char *str, size_t len, fnr_h3_priority_t *prio)
{
    if (str == nullptr || prio == nullptr) {
        return FNR_H3_EPARAM;
    }
    // Defaults come first, so a member missing from the text keeps its default. The result is
    // written even if the text is refused further on.
    fnr_h3_priority_init(prio);
    size_t i = 0;
    auto skip_spaces = [&] {
        while (i < len && str[i] == ' ') ++i;
    };
    auto read_num = [&]() -> uint64_t {
        uint64_t v = 0;
        while (i < len && str[i] >= '0' && str[i] <= '9') {
            // Held at UINT32_MAX in each round, so the product fits in 64 bits however many digits
            // follow. Without any digit the result is 0.
            v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(str[i] - '0'), UINT32_MAX);
            ++i;
        }
        return v;
    };
    while (i < len) {
        skip_spaces();
        if (i >= len) break;
        // Members are told apart by one letter. Unknown ones are skipped up to the next comma and
        // do not make the call fail.
        char key = str[i];
        bool has_eq = i + 1 < len && str[i + 1] == '=';
        if (key == 'u' && has_eq) {
            i += 2;
            // Capped before narrowing: 259 would otherwise wrap to a valid-looking 3, whereas 255
            // is still recognised as out of range.
            prio->urgency = static_cast<uint8_t>(std::min<uint64_t>(read_num(), 255));
        } else if (key == 'i') {
            if (has_eq) {
                i += 2;
                // The flag is written as a structured-field boolean: "i" and "i=?1" turn it on,
                // "i=?0" turns it off, and "i=1" is refused.
                if (i < len && str[i] == '?') {
                    ++i;
                    prio->incremental = static_cast<uint8_t>(std::min<uint64_t>(read_num(), 255));
                } else {
                    return FNR_H3_EPRIORITY;
                }
            } else {
                ++i;
                prio->incremental = 1;
            }
        } else if (key == 's' && has_eq) {
            i += 2;
            prio->schedule = static_cast<uint8_t>(std::min<uint64_t>(read_num(), 255));
        } else if (key == 'r' && has_eq) {
            i += 2;
            prio->reinject = static_cast<uint8_t>(std::min<uint64_t>(read_num(), 255));
        } else if (key == 'f' && has_eq) {
            // Measures the rest of the whole string, "f=" included. With fewer than eight
            // characters after the '=', the value is not read but set to 2048, and parsing ends
            // there: "f=1024" gives 2048, "f=00001024" gives 1024, and in "f=64, p" the "p" is not
            // seen.
            if (len - i < 10) {
                prio->fastpath = 2048;
                return 0;
            }
            i += 2;
            prio->fastpath = static_cast<uint32_t>(read_num());
        } else if (key == 'p' && (i + 1 >= len || str[i + 1] == ',' || str[i + 1] == ' ')) {
            ++i;
            prio->has_p = 1;
        }
        // Skip to the next member.
        while (i < len && str[i] != ',') ++i;
        if (i < len) ++i;
    }
    return 0;
}

// ---- statistics ------------------------------------------------------------------------------

fnr_h3_request_stats_t fnr_h3_request_get_stats(const fnr_h3_request_t *h3r)
{
    fnr_h3_request_stats_t st{};
    if (h3r == nullptr) {
        return st;
    }
    // The body size received is what the application has read, so bytes still held are not in it.
    st.recv_body_size = h3r->body_recvd;
    st.send_body_size = h3r->body_sent;
    st.recv_header_size = h3r->header_recvd;
    st.send_header_size = h3r->header_sent;
    st.send_hdr_compressed = h3r->compressed_header_sent;
    st.recv_hdr_compressed = h3r->header_frame_pt;
    fnr_conn_t *conn = quic_conn_of(h3r);
    // The connection's error takes precedence, then the QUIC stream's, then the one the HTTP/3
    // stream recorded, so a failed connection is not reported as a mere stream error.
    uint64_t err = conn != nullptr && conn->conn_err != 0 ? conn->conn_err : h3r->stream_err_code;
    if (err == 0 && h3r->h3_stream != nullptr) {
        err = h3r->h3_stream->stream_err;
    }
    st.stream_err = static_cast<int>(err);
    st.stream_close_msg = h3r->stream_close_msg;
    st.create_time = h3r->create_time;
    st.blocked_time = h3r->blocked_time;
    st.unblocked_time = h3r->unblocked_time;
    st.stream_header_recv_time = h3r->h3r_header_begin_time;
    st.h3r_header_recv_time = h3r->h3r_header_end_time;
    st.stream_data_recv_time = h3r->h3r_body_begin_time;
    st.stream_fin_time = h3r->stream_fin_time;
    st.h3r_begin_time = h3r->h3r_begin_time;
    st.h3r_header_send_time = h3r->h3r_header_send_time;
    st.h3r_body_send_time = h3r->h3r_body_send_time;
    st.stream_fin_send_time = h3r->stream_fin_send_time;
    st.stream_fin_ack_time = h3r->stream_fin_ack_time;
    st.last_send_time = h3r->stream_last_send_time;
    st.last_recv_time = h3r->stream_last_recv_time;
    st.stream_fst_fin_snd_time = h3r->stream_fst_fin_snd_time;
    st.mp_state = h3r->mp_state;
    // Copies as many bytes as the destination holds, so the two arrays must keep the same size;
    // the same goes for the state texts below.
    memcpy(st.stream_info, h3r->stream_info, sizeof(st.stream_info));
    st.sched_blk_cnt = h3r->sched_blk_cnt;
    st.sched_blk_time = h3r->sched_blk_time;
    st.cwnd_blk_cnt = h3r->cwnd_blk_cnt;
    st.cwnd_blk_time = h3r->cwnd_blk_time;
    st.pacing_blk_cnt = h3r->pacing_blk_cnt;
    st.pacing_blk_time = h3r->pacing_blk_time;
    st.retrans_cnt = h3r->retrans_cnt;
    memcpy(st.begin_state, h3r->begin_state, sizeof(st.begin_state));
    memcpy(st.end_state, h3r->end_state, sizeof(st.end_state));
    st.fastpath = h3r->fastpath_class;
    // Stays 0 when the stream carried no 0-RTT data; otherwise 1 if the connection has
    // FNR_CONN_FLAG_0RTT_OK set and 2 if not.
    if (h3r->stream_has_0rtt) {
        st.early_data_state = conn != nullptr && (conn->conn_flag & FNR_CONN_FLAG_0RTT_OK) ? 1 : 2;
    }
    return st;
}

int fnr_h3_request_stats_print(const fnr_h3_request_t *h3r, char *buf, size_t size)
{
    if (h3r == nullptr || buf == nullptr || size == 0) {
        return FNR_H3_EPARAM;
    }
    fnr_h3_request_stats_t st = fnr_h3_request_get_stats(h3r);
    uint64_t c = st.create_time;
    // Offset from the request's creation divided by 1000, with 0 for an event that did not happen.
    auto ms = [c](uint64_t t) { return static_cast<unsigned long>(since(t, c) / 1000); };

    // Per-path values: each path's bytes sent, in kB, dash-separated, at most 32 characters.
    char rtt[33] = {0};
    size_t used = 0;
    const fnr_h3_stream_t *h3s = h3r->h3_stream;
    for (uint32_t i = 0; h3s != nullptr && h3s->path_usage != nullptr && i < h3s->path_usage_count; ++i) {
        char one[24];
        int n = snprintf(one, sizeof(one), "%s%lu", used > 0 ? "-" : "",
                         static_cast<unsigned long>(h3s->path_usage[i].send_bytes / 1000));
        // A value that would pass 32 characters is left out with all that follow, so no number is
        // cut in half. Paths with 1500000 and 20000 bytes sent give "1500-20".
        if (n < 0 || used + static_cast<size_t>(n) > 32) {
            break;
        }
        memcpy(rtt + used, one, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
        rtt[used] = '\0';
    }
    int n = snprintf(buf, size, "%lu,%lu,%lu,%lu,%lu,%lu,%lu,%lu,%lu,%lu,cc:%lu,rtx:%u,rtt:%s",
                     static_cast<unsigned long>(stream_id_of(h3r)), ms(st.h3r_header_send_time),
                     ms(st.h3r_body_send_time), ms(st.stream_fin_send_time), ms(st.stream_fin_ack_time),
                     ms(st.stream_header_recv_time), ms(st.h3r_header_recv_time), ms(st.stream_data_recv_time),
                     ms(st.stream_fin_time), ms(st.h3r_begin_time), static_cast<unsigned long>(st.cwnd_blk_cnt),
                     st.retrans_cnt, rtt);
    if (n < 0) {
        buf[0] = '\0';
        return FNR_H3_EPARAM;
    }
    // snprintf returns the length the full text would need; the caller gets the length really
    // stored. If 60 characters are wanted and size is 16, the result is 15.
    return std::min(n, static_cast<int>(size - 1));
}
