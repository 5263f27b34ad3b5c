// Handlers of the stream, crypto and flow-control frames.
//
// These are glue: each parses its frame with the codec, finds (or, for the peer's streams,
// creates) the stream it names and hands the frame to the stream layer (stream.h,
// stream_flow_ctl.h) or the crypto streams (crypto_stream.h), which own the state rules: final
// sizes, flow-control limits checked before anything is stored, resets, stream-count credit.
// The stream layer answers a broken rule with -614 and the transport error; the handler raises
// that error on the connection and stops the packet.
#include <cinttypes>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path_stats.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/crypto_stream.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_process.h"
#include "quic/transport/frame_process_std.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_in.h"
#include "quic/transport/stream.h"
#include "quic/transport/stream_flow_ctl.h"

namespace {

// Largest stream count a MAX_STREAMS frame may carry.
constexpr uint64_t kMaxStreamsLimit = 1ULL << 60;

// Marks a frame type on the received packet by setting one bit, so several frames of one kind in a
// packet leave a single mark. The handlers call it once the frame has parsed; CRYPTO is the
// exception and is marked before its parse.
void set_frame_bit(fnr_packet_in_t *packet_in, fnr_frame_type_bit_t bit)
{
    packet_in->frame_types |= fnr_frame_type_mask(bit);
}

// The stream a frame names. 0 with *out set, or with *out NULL when the frame is to be dropped
// (a stream of this endpoint that is gone or was never opened; a peer stream the stream layer
// refuses). -614 when refusing the peer's stream raised a connection error (STREAM_LIMIT_ERROR,
// or INTERNAL_ERROR when creation failed): the packet stops there.
int find_stream(fnr_conn_t *conn, uint64_t stream_id, fnr_stream_t **out)
{
    *out = fnr_find_stream_by_id(stream_id, conn->streams_hash);
    if (*out != nullptr) {
        return FNR_OK;
    }
    // A stream with a local ID comes into being when this endpoint opens it, so a frame from the
    // peer must not create one here. The result is FNR_OK with *out still null, and callers have
    // to test both values before they touch the stream.
    if (fnr_stream_is_local(conn, stream_id)) {
        fnr_log(FNR_LOG_WARN, conn->log, "|cannot find stream|stream_id:%ui|", stream_id);
        return FNR_OK;
    }
    // The error flag is sampled before the creation because a null stream alone does not tell a
    // plain refusal from a connection error. Only a flag that goes from clear to set during the
    // call gives FNR_EPROTO; on a connection that already carried an error, a null stream counts
    // as a dropped frame.
    const bool had_error = (conn->conn_flag & FNR_CONN_FLAG_ERROR) != 0;
    *out = fnr_passive_create_stream(conn, stream_id, nullptr);
    if (*out == nullptr && !had_error && (conn->conn_flag & FNR_CONN_FLAG_ERROR) != 0) {
        return FNR_EPROTO;
    }
    return FNR_OK;
}

// The stream layer's verdict: -614 with a transport error becomes that connection error.
int apply_wire_error(fnr_conn_t *conn, int ret, uint64_t wire_err)
{
    // Both parts of the test matter: FNR_EPROTO with wire_err still 0 has no transport error to
    // raise and is passed on as it is. Other codes, such as FNR_ESTREAM_DONE, also come back
    // unchanged for the caller to interpret.
    if (ret == FNR_EPROTO && wire_err != 0) {
        (void)fnr_conn_raise_error(conn, wire_err);
        return FNR_EPROTO;
    }
    return ret;
}

// A path_id of UINT64_MAX is read as no path being set and becomes path 0, so the per-stream path
// metrics never get an entry under that marker value.
uint64_t packet_path_id(const fnr_packet_in_t *packet_in)
{
    return packet_in->path_id == UINT64_MAX ? 0 : packet_in->path_id;
}

}  // namespace

// ---- STREAM ------------------------------------------------------------------------------------

int fnr_process_stream_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    // QUIC allows STREAM frames in 0-RTT and 1-RTT packets only. The check runs before the parse,
    // so a rejected packet keeps its read position and no stream is looked up or created for it.
    if (packet_in->pkt_type == FNR_PTYPE_INIT || packet_in->pkt_type == FNR_PTYPE_HSK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|illegal STREAM frame in %s packet, close with PROTOCOL_VIOLATION|",
                fnr_pkt_type_to_str(packet_in->pkt_type));
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    fnr_frame_stream_t f{};
    int r = fnr_parse_stream_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_stream_frame error|ret:%d|stream_id:%ui|", r, f.stream_id);
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_FRAME_ENCODING_ERROR);
        return r;
    }
    // The read position moves past the whole frame before the stream is looked up. A frame that is
    // dropped further down, because its stream is gone, is therefore already consumed, and the
    // next frame in the packet starts at the right byte.
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_STREAM);
    const uint64_t path_id = packet_path_id(packet_in);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|offset:%ui|data_length:%ud|fin:%ud|stream_id:%ui|path:%ui|", f.offset,
            static_cast<uint32_t>(f.length), static_cast<uint32_t>(f.fin), f.stream_id, path_id);

    fnr_stream_t *stream = nullptr;
    r = find_stream(conn, f.stream_id, &stream);
    if (r != FNR_OK || stream == nullptr) {
        return r;
    }
    packet_in->stream_id = f.stream_id;
    // The arrival time of the packet is preferred over the current clock, so time spent queued
    // before processing does not shift the stream's timing. The clock is read only when recv_time
    // was left at 0.
    const uint64_t now = packet_in->recv_time != 0 ? packet_in->recv_time : fnr_clock_now();
    if (stream->first_frame_time == 0) {
        stream->first_frame_time = now;
    }
    // The path counters are raised before the insert, so they count what arrived on the path,
    // including duplicates and frames the stream layer then refuses. A null entry only skips the
    // statistics; the data is still handled.
    fnr_stream_path_metrics_t *m = fnr_path_stream_entry(stream, path_id);
    if (m != nullptr) {
        m->recv_frames++;
        m->recv_bytes += f.length;
    }

    r = fnr_insert_stream_frame(conn, stream, &f, now);
    if (r == FNR_ESTREAM_DONE) {
        return FNR_OK;  // nothing new in it
    }
    if (r == FNR_EPROTO || r == FNR_ERECV_REFUSED) {
        return r;       // the connection error is raised, or the packet is refused
    }
    // What is left here is a failure other than a protocol error or a refused packet. It is folded
    // into FNR_ELIMIT, so the caller does not see the stream layer's own code.
    if (r != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_insert_stream_frame error|stream_id:%ui|", f.stream_id);
        return FNR_ELIMIT;
    }
    return FNR_OK;
}

// Adapter between the parsed frame and the stream layer. wire_err starts at 0 so that a failure
// which names no transport error raises none. The stream layer's code comes back unchanged, and
// fnr_process_stream_frame sorts duplicates, refusals and errors by it.
int fnr_insert_stream_frame(fnr_conn_t *conn, fnr_stream_t *stream, const fnr_frame_stream_t *frame, uint64_t now)
{
    uint64_t wire_err = 0;
    int r = fnr_stream_recv_frame_at(stream, frame->offset, frame->data, static_cast<size_t>(frame->length),
                                     frame->fin != 0, now, &wire_err);
    return apply_wire_error(conn, r, wire_err);
}

// Pure range check that changes no state and raises no error: the frame must end no later than
// next_read_offset plus window. With next_read_offset 1000 and window 500, offset 1400 with length
// 100 ends at 1500 and passes; length 101 gives FNR_ELIMIT.
int fnr_stream_frame_within_window(const fnr_stream_t *stream, const fnr_frame_stream_t *frame, uint64_t window)
{
    const uint64_t end = frame->offset + frame->length;
    const uint64_t limit = stream->next_read_offset + window;
    // The first two comparisons catch unsigned wraparound, since a sum smaller than one of its
    // operands has wrapped. Without them an offset close to 2^64 would yield a small end and pass
    // the window test.
    if (end < frame->offset || limit < window || end > limit) {
        return FNR_ELIMIT;
    }
    return FNR_OK;
}

// ---- CRYPTO ------------------------------------------------------------------------------------

int fnr_process_crypto_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    if (packet_in->pkt_type == FNR_PTYPE_0RTT) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|reject CRYPTO frame in 0-RTT packet|RFC 9001 8.3|");
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_PROTOCOL_VIOLATION);
        return FNR_EPROTO;
    }
    set_frame_bit(packet_in, FNR_FRAME_TYPE_CRYPTO);
    // The flag is set only while the endpoint is still in its first state: the server in S_INIT,
    // the client in C_INITIAL_SENT. CRYPTO frames in later states leave it as it is.
    if ((conn->conn_type == FNR_CONN_TYPE_SERVER && conn->conn_state == FNR_CONN_STATE_S_INIT) ||
        (conn->conn_type == FNR_CONN_TYPE_CLIENT && conn->conn_state == FNR_CONN_STATE_C_INITIAL_SENT)) {
        conn->conn_flag |= FNR_CONN_FLAG_INIT_RECVD;
    }
    fnr_frame_crypto_t f{};
    int r = fnr_parse_crypto_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_crypto_frame error|");
        return r;
    }
    packet_in->pos += r;

    fnr_crypto_streams_t *set = conn->crypto_streams;
    if (set == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_create_crypto_stream error|");
        return FNR_ENOMEM;
    }
    // CRYPTO offsets start from 0 again at each encryption level, so the packet type selects the
    // stream. Data of two levels must not meet in one stream, where equal offsets would look like
    // duplicates.
    const fnr_encrypt_level_t level = fnr_pkt_type_to_encrypt_level(packet_in->pkt_type);
    fnr_crypto_stream_t *cs = set->stream[level];
    if (cs == nullptr) {
        cs = fnr_create_crypto_stream(set, level, conn);
        if (cs == nullptr) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_create_crypto_stream error|");
            return FNR_ENOMEM;
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|level:%d|", static_cast<int>(level));

    r = fnr_insert_crypto_frame(conn, cs, &f);
    if (r != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_insert_crypto_frame error|");
        // Running out of memory stays distinguishable for the caller; the other insert failures
        // are reported as FNR_ELIMIT.
        return r == FNR_ENOMEM ? r : FNR_ELIMIT;
    }
    // The read runs after each accepted frame, even one that leaves a gap open. A negative result
    // ends the handler before the stream is marked readable and before the server prepares the
    // next level.
    r = fnr_read_crypto_stream(cs);
    if (r < 0) {
        return r;
    }
    fnr_crypto_stream_mark_readable(cs);

    // A server prepares the crypto stream one level ahead: Initial data creates the Handshake
    // stream, Handshake data the 1-RTT one. FNR_ENC_LEV_MAX means there is no next level, and the
    // null test keeps further frames of a level from creating the stream twice.
    if (conn->conn_type == FNR_CONN_TYPE_SERVER) {
        fnr_encrypt_level_t next = FNR_ENC_LEV_MAX;
        if (level == FNR_ENC_LEV_INIT) {
            next = FNR_ENC_LEV_HSK;
        } else if (level == FNR_ENC_LEV_HSK) {
            next = FNR_ENC_LEV_1RTT;
        }
        if (next != FNR_ENC_LEV_MAX && set->stream[next] == nullptr) {
            if (next == FNR_ENC_LEV_HSK) {
                fnr_log(FNR_LOG_DEBUG, conn->log, "|server create hsk stream|");
            } else {
                fnr_log(FNR_LOG_DEBUG, conn->log, "|server create 1RTT stream|");
            }
            if (fnr_create_crypto_stream(set, next, conn) == nullptr) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_create_crypto_stream error|");
                return FNR_ENOMEM;
            }
        }
    }
    return FNR_OK;
}

int fnr_insert_crypto_frame(fnr_conn_t *conn, fnr_crypto_stream_t *crypto_stream, const fnr_frame_crypto_t *frame)
{
    const uint64_t end = frame->offset + frame->length;
    // A frame that ends at or below next_read_offset brings nothing new, so it skips the limits. A
    // late retransmission can then not close the connection with CRYPTO_BUFFER_EXCEEDED merely
    // because the buffer happens to be full.
    if (end > crypto_stream->next_read_offset) {
        // The limits in the order they are reported; the insert applies the same ones.
        const char *why = nullptr;
        // The enclosing test guarantees that end is larger, so the subtraction cannot wrap. The
        // distance is counted from the next unread byte: a frame ending exactly
        // FNR_CRYPTO_MAX_AHEAD beyond it is accepted, one byte more is not.
        if (end - crypto_stream->next_read_offset > FNR_CRYPTO_MAX_AHEAD) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|crypto frame data buffer exceed|");
            why = "ahead";
        } else if (crypto_stream->recv_frames_count >= FNR_CRYPTO_MAX_FRAMES) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|crypto frame buffered count exceed|count:%ui|limit:%d|",
                    static_cast<uint64_t>(crypto_stream->recv_frames_count), static_cast<int>(FNR_CRYPTO_MAX_FRAMES));
            why = "count";
        } else if (crypto_stream->recv_buffered_bytes + frame->length > FNR_CRYPTO_MAX_BUFFERED) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|crypto frame buffered bytes exceed|bytes:%ui|new:%ud|limit:%d|",
                    crypto_stream->recv_buffered_bytes, static_cast<uint32_t>(frame->length),
                    static_cast<int>(FNR_CRYPTO_MAX_BUFFERED));
            why = "bytes";
        }
        if (why != nullptr) {
            (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_CRYPTO_BUFFER_EXCEEDED);
            return FNR_ELIMIT;
        }
    }
    int r = fnr_crypto_stream_insert_frame(crypto_stream, frame->offset, frame->data,
                                           static_cast<size_t>(frame->length));
    // The insert can still report a limit by itself, and the same transport error is raised then,
    // so the peer sees one error whichever check fires. Other failures are returned without
    // raising anything here.
    if (r == FNR_ELIMIT) {
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_CRYPTO_BUFFER_EXCEEDED);
    }
    return r;
}

// ---- RESET_STREAM, STOP_SENDING ------------------------------------------------------------------

int fnr_process_reset_stream_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_reset_stream_t f{};
    int r = fnr_parse_reset_stream_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_reset_stream_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_RESET_STREAM);

    fnr_stream_t *stream = nullptr;
    // A reset may be the first frame to arrive for a peer's stream. The lookup then creates the
    // stream, so that there is state in which the final size can be checked and recorded.
    r = find_stream(conn, f.stream_id, &stream);
    if (r != FNR_OK || stream == nullptr) {
        return r;
    }
    // Final size below what arrived, changed, or beyond the windows: FINAL_SIZE_ERROR or
    // FLOW_CONTROL_ERROR, never a wrapped counter.
    uint64_t wire_err = 0;
    r = fnr_stream_on_reset_recvd(stream, f.app_error_code, f.final_size, &wire_err);
    return apply_wire_error(conn, r, wire_err);
}

int fnr_process_stop_sending_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_stop_sending_t f{};
    int r = fnr_parse_stop_sending_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_stop_sending_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_STOP_SENDING);

    fnr_stream_t *stream = nullptr;
    r = find_stream(conn, f.stream_id, &stream);
    if (r != FNR_OK || stream == nullptr) {
        return r;
    }
    uint64_t wire_err = 0;
    r = fnr_stream_on_stop_sending(stream, &wire_err);
    // Two kinds of failure part here. A broken rule with a transport error stops the packet; any
    // other failure is logged and the handler still reports success.
    if (r == FNR_EPROTO && wire_err != 0) {
        return apply_wire_error(conn, r, wire_err);
    }
    if (r != FNR_OK) {
        // The answering RESET_STREAM could not be written; the frame itself was fine.
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_reset_stream_to_packet error|%d|", r);
    }
    return FNR_OK;
}

// ---- limits ------------------------------------------------------------------------------------

int fnr_process_max_data_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    uint64_t max_data = 0;
    int r = fnr_parse_max_data_frame(packet_in->pos, packet_in->last, &max_data);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_max_data_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_MAX_DATA);
    // The send limit only grows. Frames can arrive out of order, so a smaller or equal value is
    // logged and ignored: with a window of 5000, a late MAX_DATA of 4000 changes nothing.
    if (max_data > conn->fc_send_window) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|max_data:%ui|max_data_old:%ui|", max_data, conn->fc_send_window);
        conn->fc_send_window = max_data;
        // The blocked mark is cleared only when the limit really rose. After an equal or smaller
        // value the sender has no more credit than before and stays blocked.
        conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_DATA_BLOCKED);
    } else {
        fnr_log(FNR_LOG_INFO, conn->log, "|max_data too small|max_data:%ui|max_data_old:%ui|", max_data,
                conn->fc_send_window);
    }
    return FNR_OK;
}

int fnr_process_max_stream_data_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_stream_value_t f{};
    int r = fnr_parse_max_stream_data_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_max_stream_data_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_MAX_STREAM_DATA);

    fnr_stream_t *stream = nullptr;
    r = find_stream(conn, f.stream_id, &stream);
    if (r != FNR_OK || stream == nullptr) {
        return r;
    }
    // The previous limit is saved before the stream layer gets a chance to raise it. Read
    // afterwards, it could equal the new value, and the log below would call a real increase too
    // small.
    const uint64_t old = stream->send_max_data;
    uint64_t wire_err = 0;
    r = fnr_stream_on_max_stream_data(stream, f.value, &wire_err);
    if (r != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|MAX_STREAM_DATA on a receive-only stream|stream_id:%ui|", f.stream_id);
        return apply_wire_error(conn, r, wire_err);
    }
    if (f.value > old) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|max_stream_data=%ui|max_stream_data_old=%ui|", f.value, old);
    } else {
        fnr_log(FNR_LOG_INFO, conn->log, "|max_stream_data too small|max_stream_data=%ui|max_stream_data_old=%ui|",
                f.value, old);
    }
    return FNR_OK;
}

int fnr_process_max_streams_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_streams_t f{};
    int r = fnr_parse_max_streams_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_max_streams_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_MAX_STREAMS);
    // A stream ID is a 62-bit number whose two low bits give the stream's type, so 2^60 streams of
    // one type are the most that can be numbered. Exactly 2^60 is accepted; a larger value returns
    // before either limit is touched.
    if (f.value > kMaxStreamsLimit) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_process_max_streams_frame error|receive max_streams:%ui|", f.value);
        return FNR_EPROTO;
    }
    // The reference selects the one counter the frame speaks about, so the comparison and the
    // update cannot mix the two directions. As with MAX_DATA, a smaller value arriving late leaves
    // the limit alone.
    uint64_t &limit = f.bidi ? conn->fc_remote_max_streams_bidi : conn->fc_remote_max_streams_uni;
    if (f.value > limit) {
        limit = f.value;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log,
            "|fc_max_streams_bidi_can_send:%ui|fc_max_streams_uni_can_send:%ui|bidirectional:%d|max_streams:%ui|",
            conn->fc_remote_max_streams_bidi, conn->fc_remote_max_streams_uni, static_cast<int>(f.bidi), f.value);
    return FNR_OK;
}

int fnr_process_data_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    uint64_t limit = 0;
    int r = fnr_parse_data_blocked_frame(packet_in->pos, packet_in->last, &limit);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_data_blocked_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_DATA_BLOCKED);

    // The target is one full window beyond what has been read. With 10000 bytes read and a window
    // size of 6000 it is 16000: a peer blocked at 12000 can be offered more, one blocked at 16000
    // has to wait until further data is read.
    const uint64_t target = conn->fc_data_read + conn->fc_recv_window_size;
    if (limit >= target) {
        fnr_log(FNR_LOG_INFO, conn->log, "|cannot increase data_limit now|fc_max_data_can_recv:%ui|data_limit:%ui|fc_data_read:%ui|",
                conn->fc_recv_window, limit, conn->fc_data_read);
        return FNR_OK;
    }
    // Credit once given cannot be taken back, so the window only moves up. When it already stands
    // at the target or above, no frame is written.
    if (conn->fc_recv_window < target) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|data_limit:%ui|new_limit:%ui|", limit, target);
        conn->fc_recv_window = target;
        r = fnr_write_max_data_to_packet(conn, target);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_data_to_packet error|");
            return r;
        }
    }
    return FNR_OK;
}

int fnr_process_stream_data_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_stream_value_t f{};
    int r = fnr_parse_stream_data_blocked_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_stream_data_blocked_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_STREAM_DATA_BLOCKED);

    fnr_stream_t *stream = nullptr;
    r = find_stream(conn, f.stream_id, &stream);
    if (r != FNR_OK || stream == nullptr) {
        return r;
    }
    if (!fnr_stream_has_recv_side(stream)) {
        // The peer cannot be blocked on a stream it does not send on.
        fnr_log(FNR_LOG_ERROR, conn->log, "|STREAM_DATA_BLOCKED on a send-only stream|stream_id:%ui|", f.stream_id);
        (void)fnr_conn_raise_error(conn, FNR_STREAM_ERR_STREAM_STATE);
        return FNR_EPROTO;
    }
    // The stream's target starts from what fnr_stream_window_allowed grants of recv_window, not
    // from recv_window itself, and is counted from the next unread byte. A peer blocked at or
    // beyond it gets no answer until the application reads on.
    const uint64_t target = fnr_stream_window_allowed(stream, stream->recv_window) + stream->next_read_offset;
    if (f.value >= target) {
        fnr_log(FNR_LOG_INFO, conn->log,
                "|cannot increase data_limit now|fc_max_stream_data_can_recv:%ui|stream_data_limit:%ui|next_read_offset:%ui|stream_max_recv_offset:%ui|",
                stream->recv_max_data, f.value, stream->next_read_offset, stream->recv_max_offset);
        return FNR_OK;
    }
    if (stream->recv_max_data < target) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_data_limit:%ui|new_limit:%ui|", f.value, target);
        stream->recv_max_data = target;
        fnr_stream_own_window_count(stream);
        // The packet type is left to the connection state here, whereas the connection-wide
        // MAX_DATA asks for a 1-RTT packet.
        r = fnr_write_max_stream_data_to_packet(conn, stream->stream_id, target, FNR_PTYPE_BY_STATE);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_stream_data_to_packet error|");
            return r;
        }
    }
    return FNR_OK;
}

int fnr_process_streams_blocked_frame(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    fnr_frame_streams_t f{};
    int r = fnr_parse_streams_blocked_frame(packet_in->pos, packet_in->last, &f);
    if (r < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_parse_streams_blocked_frame error|");
        return r;
    }
    packet_in->pos += r;
    set_frame_bit(packet_in, FNR_FRAME_TYPE_STREAMS_BLOCKED);
    // Credit follows closed and freed peer streams; a STREAMS_BLOCKED only re-announces what the
    // peer is already entitled to, so it can never lift the concurrency above the initial limit.
    r = fnr_stream_on_streams_blocked(conn, f.value, f.bidi != 0);
    // This handler raises no connection error of its own; a failure code goes straight back to the
    // caller.
    if (r != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_streams_to_packet error|");
        return r;
    }
    return FNR_OK;
}
