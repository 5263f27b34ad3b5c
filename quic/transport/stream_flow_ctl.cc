// Stream flow control, stream-count credit, resets, closing and destruction. See
// stream_flow_ctl.h for the rules.
#include "quic/transport/stream_flow_ctl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/engine.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/transport_params.h"

namespace {

// Steps back from a list link embedded in a stream to the stream itself. The member named must be
// the one the walked list uses, and the link must not be the list head, which belongs to the
// connection.
#define STREAM_OF(link, member) \
    reinterpret_cast<fnr_stream_t *>(reinterpret_cast<char *>(link) - offsetof(fnr_stream_t, member))

// Four stream IDs share each number, one per type, so 2^60 numbers use up the 2^62 IDs a QUIC
// variable-length integer can hold.
constexpr uint64_t MAX_STREAMS_VALUE = 1ULL << 60;

bool conn_closing(const fnr_conn_t *conn) { return conn->conn_state > FNR_CONN_STATE_ESTABED; }

// The base that retired streams are added to when new credit is worked out, so it has to match the
// limit granted when the connection's stream layer was set up. The same fallback to conn_settings
// applies there.
uint64_t local_initial_max_streams(const fnr_conn_t *conn, bool bidi)
{
    if (conn->local_settings != nullptr) {
        return bidi ? conn->local_settings->initial_max_streams_bidi : conn->local_settings->initial_max_streams_uni;
    }
    return bidi ? conn->conn_settings.init_max_streams_bidi : conn->conn_settings.init_max_streams_uni;
}

// The stream type the peer opens of a kind.
uint32_t peer_type(const fnr_conn_t *conn, bool bidi)
{
    // Bit 0 of a stream ID names the opener and bit 1 the direction. On a server the peer's types
    // are 0 and 2, on a client 1 and 3.
    uint32_t t = conn->conn_type == FNR_CONN_TYPE_SERVER ? FNR_STREAM_CLIENT_BIDI : FNR_STREAM_SERVER_BIDI;
    return bidi ? t : t | 0x2;
}

uint64_t init_recv_window(const fnr_conn_t *conn)
{
    return conn->conn_settings.init_recv_window != 0 ? conn->conn_settings.init_recv_window
                                                     : FNR_CONN_DEFAULT_INIT_RECV_WINDOW;
}

// The credit a stream has outstanding: what the peer may still send beyond what was read.
uint64_t credit_outstanding(const fnr_stream_t *s)
{
    // After a reset the peer sends no more stream data, so nothing is outstanding whatever limit
    // was advertised.
    if (s->recv_state >= FNR_RECV_STREAM_ST_RESET_RECVD) {
        return 0;
    }
    // A known final size caps the credit. With a limit of 65536, a final size of 10000 and 4000
    // bytes read, 6000 remain outstanding, not 61536.
    const uint64_t limit = s->fin_recvd ? std::min(s->recv_max_data, s->final_size) : s->recv_max_data;
    return limit > s->next_read_offset ? limit - s->next_read_offset : 0;
}

// 0 stands for no budget, also when the connection has no engine or the engine no configuration;
// fnr_stream_window_allowed then leaves windows alone.
uint64_t own_window_budget(const fnr_conn_t *conn)
{
    const fnr_engine_t *eng = conn->engine;
    return eng != nullptr && eng->config != nullptr ? eng->config->own_window_budget : 0;
}

}  // namespace

// Replaces the stream's share in the engine-wide sum with its present credit. It must run after
// each change to the read offset, the receive limit, the receive state or the budget flag, or the
// sum drifts and other streams get wrong windows.
void fnr_stream_own_window_count(fnr_stream_t *stream)
{
    const bool counted = (stream->stream_flag & FNR_STREAM_FLAG_OWN_BUDGET) != 0 &&
                         (stream->stream_flag & FNR_STREAM_FLAG_DESTROYED) == 0;
    const uint64_t now = counted ? credit_outstanding(stream) : 0;
    fnr_engine_t *eng = stream->conn->engine;
    if (eng != nullptr) {
        // With 500000 held in the engine, an old share of 65536 and a new one of 131072, the sum
        // becomes 565536. The min keeps the unsigned subtraction from wrapping.
        eng->own_window_held = eng->own_window_held - std::min(eng->own_window_held, stream->own_window_held) + now;
    }
    stream->own_window_held = now;
}

// Trims a wished window to what the engine's budget has left, but not below the stream's initial
// receive limit, so a full budget still lets a stream move. With a budget of 1000000, 900000 held
// by others and an initial limit of 65536, a wish of 200000 gives 100000; with 1000000 held by
// others it gives 65536.
uint64_t fnr_stream_window_allowed(const fnr_stream_t *stream, uint64_t win)
{
    const uint64_t budget = own_window_budget(stream->conn);
    if (!(stream->stream_flag & FNR_STREAM_FLAG_OWN_BUDGET) || budget == 0) {
        return win;
    }
    const fnr_engine_t *eng = stream->conn->engine;
    // The stream's own share is left out because the new window replaces it rather than adding to
    // it.
    const uint64_t others = eng->own_window_held - std::min(eng->own_window_held, stream->own_window_held);
    const uint64_t room = budget > others ? budget - others : 0;
    return std::min(win, std::max(room, fnr_stream_get_init_recv_limit(stream)));
}

namespace {

// Sizes a window as one round trip of data at the given rate: 10000000 bytes per second at an RTT
// of 100000 µs gives 1000000 bytes. The result is then held between floor and the largest stream
// window.
uint64_t rate_window(fnr_conn_t *conn, uint64_t rate, uint64_t floor)
{
    uint64_t srtt = fnr_stream_conn_max_srtt(conn);
    // The division tests beforehand whether rate * srtt would overflow 64 bits; such a product is
    // far beyond the maximum, so the maximum is taken directly. The test for 0 avoids dividing by
    // zero.
    uint64_t win = srtt != 0 && rate > UINT64_MAX / srtt ? FNR_STREAM_MAX_FC_WINDOW : rate * srtt / 1000000;
    return std::clamp<uint64_t>(win, floor, FNR_STREAM_MAX_FC_WINDOW);
}

// A reset counts as finished once it reached RESET_RECVD; in RESET_SENT the send side is still
// open for closing purposes.
bool send_terminal(const fnr_stream_t *s)
{
    return s->send_state == FNR_SEND_STREAM_ST_DATA_RECVD || s->send_state == FNR_SEND_STREAM_ST_RESET_RECVD;
}

bool recv_terminal(const fnr_stream_t *s)
{
    return s->recv_state == FNR_RECV_STREAM_ST_DATA_READ || s->recv_state == FNR_RECV_STREAM_ST_RESET_READ;
}

// The peer's initial limit on what this side sends on the stream.
uint64_t peer_initial_send_limit(const fnr_stream_t *s)
{
    const fnr_trans_settings_t *remote = s->conn->remote_settings;
    // Without the peer's settings the limit is 0 and the stream has no send credit until
    // fnr_stream_apply_peer_max_stream_data sets it again.
    if (remote == nullptr) {
        return 0;
    }
    if (fnr_stream_id_is_uni(s->stream_id)) {
        return remote->initial_max_stream_data_uni;
    }
    // The peer names its limits from its own point of view: a stream opened here is remote to the
    // peer, so its bidi_remote value applies, and the other way round.
    return fnr_stream_is_local(s->conn, s->stream_id) ? remote->initial_max_stream_data_bidi_remote
                                                      : remote->initial_max_stream_data_bidi_local;
}

// The frame writer works on a copy of the stream's fields, which is copied back even when writing
// failed. The final size announced is send_offset, the bytes already written into STREAM frames.
int write_reset(fnr_stream_t *s, uint64_t err_code)
{
    fnr_frame_writer_stream_t view;
    fnr_stream_writer_view(s, &view);
    int ret = fnr_write_reset_stream_to_packet(s->conn, &view, err_code, s->send_offset);
    fnr_stream_writer_back(s, &view);
    return ret;
}

int write_stop_sending(fnr_stream_t *s, uint64_t err_code)
{
    fnr_frame_writer_stream_t view;
    fnr_stream_writer_view(s, &view);
    int ret = fnr_write_stop_sending_to_packet(s->conn, &view, err_code);
    fnr_stream_writer_back(s, &view);
    return ret;
}

// Takes out the stream's queued STREAM packets before a reset is written, so data the reset
// abandons uses no more bandwidth.
void drop_queued(fnr_stream_t *s)
{
    if (s->conn->conn_send_queue != nullptr) {
        (void)fnr_send_queue_drop_stream_frame_packets(s->conn->conn_send_queue, s->stream_id);
    }
}

void arm_close_timer(fnr_conn_t *conn, uint64_t now, uint64_t at)
{
    fnr_timer_manager_t *tm = conn->conn_timer_manager;
    if (tm == nullptr) {
        return;
    }
    // One timer serves every closing stream of the connection, so it may move to an earlier time
    // but not to a later one: set for 500, a request for 800 leaves it and one for 300 moves it.
    // fnr_stream_close_timeout sets it again for the streams that remain.
    if (!fnr_timer_is_set(tm, FNR_TIMER_STREAM_CLOSE) || fnr_timer_get_expire_time(tm, FNR_TIMER_STREAM_CLOSE) > at) {
        fnr_timer_set_at(tm, FNR_TIMER_STREAM_CLOSE, now, at);
    }
}

// Starts the closing delay: the stream stays in memory and in the ID table for three PTOs, so late
// or repeated frames still find it, and fnr_stream_close_timeout destroys it afterwards.
void close_now(fnr_stream_t *s)
{
    fnr_conn_t *conn = s->conn;
    const uint64_t now = fnr_clock_now();
    s->stream_flag |= FNR_STREAM_FLAG_CLOSING;
    if (s->closing_time == 0) {
        s->closing_time = now;
    }
    s->close_time = now + 3 * fnr_stream_conn_max_pto(conn);
    arm_close_timer(conn, now, s->close_time);
    // Unlinked first, so a stream already on the closing list is moved rather than linked twice.
    fnr_list_del(&s->closing_link);
    // newest first
    fnr_list_head_t *head = &conn->conn_closing_streams;
    s->closing_link.next = head->next;
    s->closing_link.prev = head;
    head->next->prev = &s->closing_link;
    head->next = &s->closing_link;
    // A closing stream gets no further read or write callbacks from the walks.
    fnr_stream_unmark_readable(s);
    fnr_stream_unmark_writable(s);
}

// An event that did not happen has time 0 and gives a delay of 0 instead of a huge wrapped number.
uint64_t delay(uint64_t t, uint64_t create) { return t > create ? t - create : 0; }

}  // namespace

// ---- stream-count limits ---------------------------------------------------------------------

int fnr_stream_do_create_flow_ctl(fnr_conn_t *conn, int64_t stream_id, uint32_t type)
{
    const bool bidi = (type & 0x2) == 0;
    // A negative ID asks for a local stream, judged by the peer's limit; other IDs are the peer's
    // and judged by the limit granted here.
    if (stream_id < 0) {
        uint64_t next = bidi ? conn->cur_stream_id_bidi_local : conn->cur_stream_id_uni_local;
        uint64_t limit = bidi ? conn->fc_remote_max_streams_bidi : conn->fc_remote_max_streams_uni;
        // next is a number counted from 0 and limit is a count, so a limit of 100 allows the
        // numbers 0 to 99.
        if (next >= limit) {
            if (bidi) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|exceed max_streams_bidi_can_send:%ui|", limit);
            } else {
                fnr_log(FNR_LOG_ERROR, conn->log, "|exceed max_streams_uni_can_send:%ui|", limit);
            }
            // Tells the peer which limit stopped this side. A failure here is just logged, since
            // the creation is refused either way.
            if (fnr_write_streams_blocked_to_packet(conn, limit, bidi) != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_streams_blocked_to_packet error|");
            }
            return FNR_EPROTO;
        }
        return FNR_OK;
    }
    // The stream number is the ID without its two type bits. ID 400 is number 100, the 101st
    // stream of its type, and is refused under a limit of 100.
    uint64_t n = static_cast<uint64_t>(stream_id) / 4;
    uint64_t limit = bidi ? conn->fc_local_max_streams_bidi : conn->fc_local_max_streams_uni;
    if (n >= limit) {
        if (bidi) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|exceed max_streams_bidi_can_recv:%ui|", limit);
        } else {
            fnr_log(FNR_LOG_ERROR, conn->log, "|exceed max_streams_uni_can_recv:%ui|", limit);
        }
        // Unlike running out of local credit, which just refuses the call, a peer passing its
        // granted limit breaks the protocol and fails the connection.
        fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_STREAM_LIMIT);
        return FNR_EPROTO;
    }
    return FNR_OK;
}

// Each destroyed peer stream frees one slot, so the total the peer may have opened is the initial
// limit plus the streams retired. With 100 initially and 30 retired it is 130, which keeps at most
// 100 alive at once.
uint64_t fnr_stream_peer_streams_entitled(const fnr_conn_t *conn, bool bidi)
{
    uint64_t retired = conn->streams_hash != nullptr ? conn->streams_hash->retired[peer_type(conn, bidi)] : 0;
    return std::min(local_initial_max_streams(conn, bidi) + retired, MAX_STREAMS_VALUE);
}

namespace {

// The local limit is raised before the frame is written, so streams the peer opens on receiving it
// are already accepted.
int grant_streams(fnr_conn_t *conn, bool bidi, uint64_t value)
{
    (bidi ? conn->fc_local_max_streams_bidi : conn->fc_local_max_streams_uni) = value;
    int ret = fnr_write_max_streams_to_packet(conn, value, bidi);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_streams_to_packet error|");
    }
    return ret;
}

}  // namespace

// Hands slots back in batches of half the initial limit, so not every finished stream costs a
// MAX_STREAMS frame. With an initial limit of 100, the peer gets 150 once 50 streams have retired.
void fnr_stream_on_peer_stream_freed(fnr_conn_t *conn, uint32_t type)
{
    if (conn_closing(conn)) {
        return;
    }
    const bool bidi = (type & 0x2) == 0;
    uint64_t granted = bidi ? conn->fc_local_max_streams_bidi : conn->fc_local_max_streams_uni;
    uint64_t entitled = fnr_stream_peer_streams_entitled(conn, bidi);
    // The lower bound of 1 matters for initial limits of 0 and 1, where half is 0 and the test
    // below would pass with nothing new to grant.
    uint64_t step = std::max<uint64_t>(1, local_initial_max_streams(conn, bidi) / 2);
    if (entitled >= granted + step) {
        (void)grant_streams(conn, bidi, entitled);
    }
}

// A blocked peer does not wait for a full batch: with 100 granted and 30 retired it gets 130 at
// once. When nothing has retired beyond the grant, the frame is just logged.
int fnr_stream_on_streams_blocked(fnr_conn_t *conn, uint64_t limit, bool bidi)
{
    uint64_t granted = bidi ? conn->fc_local_max_streams_bidi : conn->fc_local_max_streams_uni;
    uint64_t entitled = fnr_stream_peer_streams_entitled(conn, bidi);
    if (entitled <= granted) {
        fnr_log(FNR_LOG_INFO, conn->log, "|streams_blocked|limit:%ui|granted:%ui|bidirectional:%d|", limit, granted,
                bidi ? 1 : 0);
        return FNR_OK;
    }
    return grant_streams(conn, bidi, entitled);
}

// ---- send and receive credit -----------------------------------------------------------------

int fnr_stream_do_send_flow_ctl(fnr_stream_t *stream, uint64_t *credit)
{
    // Works out how many bytes the stream may write now, the smaller of the connection's and the
    // stream's credit, and reports to the peer whichever limit is used up. *credit is set on each
    // return, also next to an error code.
    fnr_conn_t *conn = stream->conn;
    // Before 1-RTT can be sent no blocked frame is written and no flag is set, so a later call
    // that is still blocked can report it.
    const bool can_write_blocked = (conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) != 0;
    // Both credits are compared before subtracting: a limit below what was sent gives 0 rather
    // than wrapping to a huge credit.
    uint64_t conn_credit = conn->fc_send_window > conn->fc_data_sent ? conn->fc_send_window - conn->fc_data_sent : 0;
    uint64_t stream_credit = stream->send_max_data > stream->send_offset ? stream->send_max_data - stream->send_offset : 0;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|conn_flow_ctl|window:%ui|", conn_credit);
    *credit = std::min(conn_credit, stream_credit);
    int ret = FNR_OK;
    if (conn_credit == 0) {
        fnr_log(FNR_LOG_INFO, conn->log, "|fnr_stream_send|exceed max_data:%ui|", conn->fc_send_window);
        // The flag limits this to one DATA_BLOCKED frame per blockage; it also makes
        // fnr_process_write_streams skip streams while the connection is blocked.
        if (can_write_blocked && !(conn->conn_flag & FNR_CONN_FLAG_DATA_BLOCKED)) {
            conn->conn_flag |= FNR_CONN_FLAG_DATA_BLOCKED;
            if (fnr_write_data_blocked_to_packet(conn, conn->fc_send_window) != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_data_blocked_to_packet error|");
            }
        }
        ret = FNR_ECONN_FLOW;
    }
    if (stream_credit == 0) {
        fnr_log(FNR_LOG_INFO, conn->log, "|fnr_stream_send|exceed max_stream_data:%ui|", stream->send_max_data);
        if (can_write_blocked && !(stream->stream_flag & FNR_STREAM_FLAG_DATA_BLOCKED)) {
            stream->stream_flag |= FNR_STREAM_FLAG_DATA_BLOCKED;
            if (fnr_write_stream_data_blocked_to_packet(conn, stream->stream_id, stream->send_max_data) != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_stream_data_blocked_to_packet error|");
            }
        }
        // When both limits are used up, both are reported but the caller gets the stream's code.
        return FNR_ESTREAM_FLOW;
    }
    return ret;
}

// Run after the read offset moved. It raises the stream's limit once less than half the window is
// left, tuning the window size on the way, and then does the same for the connection.
void fnr_stream_do_recv_flow_ctl(fnr_stream_t *stream)
{
    fnr_conn_t *conn = stream->conn;
    // Reading has lowered the outstanding credit, so the share is counted again before a new
    // window is measured against the budget.
    fnr_stream_own_window_count(stream);
    // Once the final size is known the peer needs no more stream credit.
    if (!stream->fin_recvd && fnr_stream_has_recv_side(stream)) {
        uint64_t left = stream->recv_max_data - std::min(stream->recv_max_data, stream->next_read_offset);
        // Waiting for half the window saves frames: with a window of 1000 and a limit of 1000,
        // reading 400 bytes leaves 600 and sends nothing, while 600 bytes read leaves 400 and
        // moves the limit.
        if (left < stream->recv_window / 2) {
            // The clock is read only when the window moves, not on every read.
            const uint64_t now = fnr_clock_now();
            uint64_t win = stream->recv_window;
            if (stream->recv_rate != 0) {
                win = rate_window(conn, stream->recv_rate, init_recv_window(conn));
                fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_level|fc_win_update|old_fc_win:%ui|fc_win:%ui|",
                        stream->recv_window, win);
            } else if (stream->recv_window_update_time != 0 &&
                       now - stream->recv_window_update_time < 2 * fnr_stream_conn_max_srtt(conn)) {
                // Two updates less than two round trips apart mean the window is holding the
                // sender back, so it doubles, up to 16 MiB. The first update has no earlier time
                // to compare with and keeps the size.
                win = std::min<uint64_t>(win * 2, FNR_STREAM_MAX_FC_WINDOW);
            }
            win = fnr_stream_window_allowed(stream, win);
            stream->recv_window = win;
            stream->recv_window_update_time = now;
            // The new window can be smaller than the credit left, after a lower rate or a tight
            // budget. The limit then stays, as an advertised limit may not be withdrawn.
            if (left < win) {
                stream->recv_max_data = stream->next_read_offset + win;
                fnr_log(FNR_LOG_DEBUG, conn->log,
                        "|fnr_write_max_stream_data_to_packet|new_max_data:%ui|stream_max_recv_offset:%ui|"
                        "next_read_offset:%ui|window_size:%ui|",
                        stream->recv_max_data, stream->recv_max_offset, stream->next_read_offset, win);
                if (fnr_write_max_stream_data_to_packet(conn, stream->stream_id, stream->recv_max_data,
                                                        FNR_PTYPE_SHORT_HEADER) != FNR_OK) {
                    fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_stream_data_to_packet error|");
                }
                // Counted a second time because the raised limit enlarged the outstanding credit.
                fnr_stream_own_window_count(stream);
            }
        }
    }
    // Runs even when the stream itself needed no update, since the bytes read also count towards
    // the connection's window.
    fnr_conn_do_recv_flow_ctl(conn, stream);
}

// The connection's counterpart of the stream update, measured by fc_data_read over all streams.
// stream may be NULL; it serves just to size the window.
void fnr_conn_do_recv_flow_ctl(fnr_conn_t *conn, const fnr_stream_t *stream)
{
    uint64_t left = conn->fc_recv_window - std::min(conn->fc_recv_window, conn->fc_data_read);
    if (left >= conn->fc_recv_window_size / 2) {
        return;
    }
    const uint64_t now = fnr_clock_now();
    uint64_t win = conn->fc_recv_window_size;
    // The time of the last update lives in the stream table. Without that table the window does
    // not double.
    uint64_t *update_time = conn->streams_hash != nullptr ? &conn->streams_hash->conn_fc_update_time : nullptr;
    if (conn->conn_settings.recv_rate_limit != 0) {
        win = rate_window(conn, conn->conn_settings.recv_rate_limit, FNR_STREAM_CONN_MIN_RATE_WINDOW);
        fnr_log(FNR_LOG_DEBUG, conn->log, "|conn_level|fc_win_update|old_fc_win:%ui|fc_win:%ui|",
                conn->fc_recv_window_size, win);
    } else {
        if (update_time != nullptr && *update_time != 0 && now - *update_time < 2 * fnr_stream_conn_max_srtt(conn)) {
            win = std::min<uint64_t>(win * 2, FNR_CONN_MAX_FC_WINDOW);
        }
        // Keeps the connection window at one and a half times the stream's, so one fast stream
        // does not take all of it: a stream window of 4 MiB asks for 6 MiB here, up to the 32 MiB
        // cap.
        uint64_t floor = stream != nullptr ? stream->recv_window + stream->recv_window / 2 : 0;
        win = std::min<uint64_t>(std::max(win, floor), FNR_CONN_MAX_FC_WINDOW);
    }
    conn->fc_recv_window_size = win;
    if (update_time != nullptr) {
        *update_time = now;
    }
    // Same rule as for streams: the advertised limit moves forward or stays.
    if (left < win) {
        conn->fc_recv_window = conn->fc_data_read + win;
        fnr_log(FNR_LOG_DEBUG, conn->log,
                "|fnr_write_max_data_to_packet|new_max_data:%ui|fc_data_recved:%ui|fc_data_read:%ui|window_size:%ui|",
                conn->fc_recv_window, conn->fc_data_recved, conn->fc_data_read, win);
        if (fnr_write_max_data_to_packet(conn, conn->fc_recv_window) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_data_to_packet error|");
        }
    }
}

// The window starts as large as the first limit, so the first update falls due once more than half
// of it has been read.
void fnr_stream_set_init_flow_ctl(fnr_stream_t *stream)
{
    stream->send_max_data = peer_initial_send_limit(stream);
    stream->recv_max_data = fnr_stream_get_init_recv_limit(stream);
    stream->recv_window = stream->recv_max_data;
}

void fnr_stream_apply_peer_max_stream_data(fnr_stream_t *stream) { stream->send_max_data = peer_initial_send_limit(stream); }

// Needed for streams created before the peer's limits were known, or under remembered 0-RTT
// limits: each takes the value for its own type. It overwrites the limit instead of just raising
// it.
void fnr_conn_apply_peer_max_stream_data(fnr_conn_t *conn)
{
    for (fnr_list_head_t *l = conn->conn_all_streams.next; l != &conn->conn_all_streams; l = l->next) {
        fnr_stream_apply_peer_max_stream_data(STREAM_OF(l, all_link));
    }
}

void fnr_stream_credit_conn_to(fnr_stream_t *stream, uint64_t offset)
{
    // The credited offset moves forward only, so bytes are not credited twice. From 3000 to 5000
    // adds 2000 to fc_data_read; a later call with 5000 or less adds nothing.
    if (offset > stream->conn_credit_offset) {
        stream->conn->fc_data_read += offset - stream->conn_credit_offset;
        stream->conn_credit_offset = offset;
    }
}

// Can be switched on in the middle of a stream: the bytes that already arrived in order but were
// not read get their connection credit back at once, and the connection window is checked, as this
// may free enough to raise it.
void fnr_stream_set_own_budget(fnr_stream_t *stream)
{
    stream->stream_flag |= FNR_STREAM_FLAG_OWN_BUDGET;
    fnr_stream_own_window_count(stream);
    if (stream->recv_contiguous > stream->conn_credit_offset) {
        fnr_stream_credit_conn_to(stream, stream->recv_contiguous);
        fnr_conn_do_recv_flow_ctl(stream->conn, stream);
    }
}

// Changes a stream's rate while it runs. Refused unless the connection has stream_rate_fc_on set
// and the new rate is not 0, so a rate cannot be removed this way.
int fnr_stream_update_settings(fnr_stream_t *stream, const fnr_stream_settings_t *settings)
{
    if (stream == nullptr || settings == nullptr || settings->recv_rate == 0 ||
        !stream->conn->conn_settings.stream_rate_fc_on) {
        return FNR_EPARAM;
    }
    fnr_conn_t *conn = stream->conn;
    stream->recv_rate = settings->recv_rate;
    uint64_t win = rate_window(conn, stream->recv_rate, init_recv_window(conn));
    fnr_log(FNR_LOG_DEBUG, conn->log, "|fc_win_update|old_fc_win:%ui|fc_win:%ui|", stream->recv_window, win);
    stream->recv_window = win;
    // The window takes the new size at once, but the limit moves only if that raises it, so a
    // lower rate takes hold as the application reads on.
    if (stream->next_read_offset + win > stream->recv_max_data) {
        stream->recv_max_data = stream->next_read_offset + win;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|new_max_data:%ui|stream_max_recv_offset:%ui|next_read_offset:%ui|window_size:%ui|",
                stream->recv_max_data, stream->recv_max_offset, stream->next_read_offset, win);
        if (fnr_write_max_stream_data_to_packet(conn, stream->stream_id, stream->recv_max_data, FNR_PTYPE_BY_STATE) !=
            FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_max_stream_data_to_packet error|");
        }
    }
    return FNR_OK;
}

// ---- peer frames (stream side) ---------------------------------------------------------------

int fnr_stream_on_reset_recvd(fnr_stream_t *stream, uint64_t err_code, uint64_t final_size, uint64_t *wire_err)
{
    // The checks come first and change nothing on failure; after them the application is told,
    // this side's sending is reset, and the receive side is closed and its buffer freed.
    fnr_conn_t *conn = stream->conn;
    *wire_err = 0;
    if (!fnr_stream_has_recv_side(stream)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|RESET_STREAM on a send-only stream|stream_id:%ui|", stream->stream_id);
        *wire_err = FNR_STREAM_ERR_STREAM_STATE;
        return FNR_EPROTO;
    }
    // The final size may not cut off bytes already received nor differ from one fixed earlier by a
    // FIN. This check also keeps the subtraction below from wrapping.
    if (final_size < stream->recv_max_offset || (stream->fin_recvd && final_size != stream->final_size)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|reset final size error|stream_id:%ui|final_size:%ui|recv_max_offset:%ui|",
                stream->stream_id, final_size, stream->recv_max_offset);
        *wire_err = FNR_STREAM_ERR_FINAL_SIZE;
        return FNR_EPROTO;
    }
    const uint64_t new_bytes = final_size - stream->recv_max_offset;
    // A reset uses flow control as if every byte up to the final size had been sent, so it is held
    // to the stream's and the connection's limits like data.
    if (final_size > stream->recv_max_data || conn->fc_data_recved + new_bytes > conn->fc_recv_window) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|reset exceeds flow control|stream_id:%ui|final_size:%ui|max_data:%ui|",
                stream->stream_id, final_size, stream->recv_max_data);
        *wire_err = FNR_STREAM_ERR_FLOW_CONTROL;
        return FNR_EPROTO;
    }
    if (stream->recv_state >= FNR_RECV_STREAM_ST_RESET_RECVD) {
        // A repeat (a retransmission, or a peer changing its mind): the first reset stands,
        // its error code and its one closing notice.
        fnr_log(FNR_LOG_DEBUG, conn->log, "|repeated RESET_STREAM ignored|stream_id:%ui|err_code:%ui|",
                stream->stream_id, err_code);
        return FNR_OK;
    }
    stream->err_code = err_code;
    if (stream->close_msg == nullptr) {
        stream->close_msg = "remote reset";
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_id:%ui|stream_state_recv:%d|stream_state_send:%d|", stream->stream_id,
            static_cast<int>(stream->recv_state), static_cast<int>(stream->send_state));
    fnr_stream_closing_notify(stream, err_code);

    // The peer's reset ends the other direction too: this side resets its own sending with the
    // same code, unless its data was all acknowledged or a reset already went out.
    if (fnr_stream_has_send_side(stream) && stream->send_state < FNR_SEND_STREAM_ST_DATA_RECVD) {
        drop_queued(stream);
        if (write_reset(stream, err_code) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_reset_stream_to_packet error|");
        }
    }
    // Resets were dealt with above, so this is DATA_READ: the application has the whole stream,
    // its bytes are already counted and the state must not go back.
    if (stream->recv_state >= FNR_RECV_STREAM_ST_DATA_READ) {
        return FNR_OK;
    }
    stream->recv_state = FNR_RECV_STREAM_ST_RESET_RECVD;
    if (stream->rst_recv_time == 0) {
        stream->rst_recv_time = fnr_clock_now();
    }
    // Both counters move as if the missing bytes had arrived and been read. With 4000 received,
    // 1000 credited and a final size of 10000, the received count grows by 6000 and the read count
    // by 9000, so the stream holds none of the connection's window.
    conn->fc_data_recved += new_bytes;
    stream->recv_max_offset = final_size;
    fnr_stream_credit_conn_to(stream, final_size);
    stream->final_size = final_size;
    stream->fin_recvd = 1;
    fnr_stream_free_recv_frames(&stream->recv_frames);
    fnr_stream_release_ooo(stream);
    // recv_pieces counts the pieces of all streams on the connection, so this stream's share must
    // leave it before its own count is cleared.
    conn->recv_pieces -= std::min(conn->recv_pieces, stream->recv_frames_count);
    stream->recv_frames_count = 0;
    fnr_stream_own_window_count(stream);
    // Puts the stream on the read list although no data is left, so that the application's next
    // read reports the reset.
    fnr_stream_ready_to_read(stream);
    return FNR_OK;
}

int fnr_stream_on_stop_sending(fnr_stream_t *stream, uint64_t *wire_err)
{
    *wire_err = 0;
    if (!fnr_stream_has_send_side(stream)) {
        fnr_log(FNR_LOG_ERROR, stream->conn->log, "|STOP_SENDING on a receive-only stream|stream_id:%ui|",
                stream->stream_id);
        *wire_err = FNR_STREAM_ERR_STREAM_STATE;
        return FNR_EPROTO;
    }
    // The peer no longer wants the data, so the send side is reset. Once all data was acknowledged
    // or a reset was sent there is nothing to stop, and the frame is accepted without effect.
    if (stream->send_state < FNR_SEND_STREAM_ST_DATA_RECVD) {
        return write_reset(stream, FNR_STREAM_H3_REQUEST_CANCELLED);
    }
    return FNR_OK;
}

int fnr_stream_on_max_stream_data(fnr_stream_t *stream, uint64_t value, uint64_t *wire_err)
{
    *wire_err = 0;
    if (!fnr_stream_has_send_side(stream)) {
        *wire_err = FNR_STREAM_ERR_STREAM_STATE;
        return FNR_EPROTO;
    }
    // Frames can arrive out of order, so a value at or below the current limit is an old one and
    // is ignored; it is no error.
    if (value > stream->send_max_data) {
        fnr_log(FNR_LOG_DEBUG, stream->conn->log, "|max_stream_data=%ui|max_stream_data_old=%ui|", value,
                stream->send_max_data);
        stream->send_max_data = value;
        stream->stream_flag &= ~FNR_STREAM_FLAG_DATA_BLOCKED;
        // A stream not on the write list has nothing waiting, so waking the connection for it
        // would be pointless.
        if (stream->stream_flag & FNR_STREAM_FLAG_WRITE_LIST) {
            fnr_stream_conn_wakeup(stream->conn);
        }
    } else {
        fnr_log(FNR_LOG_INFO, stream->conn->log, "|max_stream_data too small|max_stream_data=%ui|max_stream_data_old=%ui|",
                value, stream->send_max_data);
    }
    return FNR_OK;
}

// ---- closing ---------------------------------------------------------------------------------

int fnr_stream_close_with_error(fnr_stream_t *stream, uint64_t err_code)
{
    // Gives up both directions of a stream: RESET_STREAM for what is sent, STOP_SENDING for what
    // is received. The stream is not destroyed here; that follows once its states are terminal and
    // the closing delay has passed.
    fnr_conn_t *conn = stream->conn;
    fnr_log(FNR_LOG_DEBUG, conn->log,
            "|stream_id:%ui|stream_state_send:%d|stream_state_recv:%d|conn:%p|conn_state:%s|err_code:%ui|",
            stream->stream_id, static_cast<int>(stream->send_state), static_cast<int>(stream->recv_state),
            static_cast<void *>(conn), fnr_conn_state_to_str(conn->conn_state), err_code);
    // The first cause is kept, so a local close after the peer's reset still logs "remote reset".
    if (stream->close_msg == nullptr) {
        stream->close_msg = "local reset";
    }
    const bool has_send = fnr_stream_has_send_side(stream);
    if (conn_closing(conn) || (has_send && stream->send_state >= FNR_SEND_STREAM_ST_RESET_SENT)) {
        return FNR_OK;
    }
    // A send side that finished (all data acknowledged) has nothing to abandon.
    if (has_send && stream->send_state < FNR_SEND_STREAM_ST_DATA_RECVD) {
        drop_queued(stream);
        int ret = write_reset(stream, err_code);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_reset_stream_to_packet error|%d|", ret);
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
        }
    }
    // In SIZE_KNOWN the peer may still be resending lost data, so asking it to stop is still of
    // use; from DATA_RECVD on everything has arrived.
    if (fnr_stream_has_recv_side(stream) && stream->recv_state <= FNR_RECV_STREAM_ST_SIZE_KNOWN) {
        int ret = write_stop_sending(stream, err_code);
        if (ret != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_stop_sending_to_packet error|%d|", ret);
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
        }
    }
    fnr_stream_update_max_pto_count(stream);
    fnr_stream_conn_wakeup(conn);
    fnr_stream_unmark_writable(stream);
    // Comes last, after the final use of the stream, because the connection's logic can run
    // callbacks that destroy it.
    fnr_stream_conn_logic(conn);
    return FNR_OK;
}

int fnr_stream_close_with_error_h3_cancelled(fnr_stream_t *stream)
{
    return fnr_stream_close_with_error(stream, FNR_STREAM_H3_REQUEST_CANCELLED);
}

// A unidirectional stream has one side here and is judged by that side alone; a bidirectional one
// needs both. Resets count as an end, unlike in fnr_stream_is_finished.
bool fnr_stream_is_terminal(const fnr_stream_t *stream)
{
    if (!fnr_stream_has_recv_side(stream)) {
        return send_terminal(stream);
    }
    if (!fnr_stream_has_send_side(stream)) {
        return recv_terminal(stream);
    }
    return send_terminal(stream) && recv_terminal(stream);
}

void fnr_stream_maybe_need_close(fnr_stream_t *stream)
{
    // Without this check, later events on a closing stream would push its close time back by
    // another three PTOs each.
    if (stream->stream_flag & FNR_STREAM_FLAG_CLOSING) {
        return;
    }
    fnr_stream_maybe_need_close_nocheck(stream);
}

void fnr_stream_maybe_need_close_nocheck(fnr_stream_t *stream)
{
    // Records when the last data was acknowledged. The test for 0 keeps the first time, as this
    // runs again when the receive side ends later.
    if (stream->send_state == FNR_SEND_STREAM_ST_DATA_RECVD && stream->all_acked_time == 0) {
        stream->all_acked_time = fnr_clock_now();
    }
    if (send_terminal(stream)) {
        fnr_stream_fill_path_info(stream, stream->close_path_info);
    }
    fnr_stream_update_max_pto_count(stream);
    if (!fnr_stream_is_terminal(stream)) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, stream->conn->log, "|stream_id:%ui|stream_type:%d|", stream->stream_id,
            static_cast<int>(stream->stream_type));
    close_now(stream);
}

// Closes a stream the application refused, whatever its states are: nobody will read it, so
// waiting for DATA_READ would keep it forever.
void fnr_stream_close_discarded_stream(fnr_stream_t *stream)
{
    if (stream->stream_flag & FNR_STREAM_FLAG_CLOSING) {
        return;
    }
    fnr_log(FNR_LOG_DEBUG, stream->conn->log, "|stream_id:%ui|stream_type:%d|", stream->stream_id,
            static_cast<int>(stream->stream_type));
    close_now(stream);
}

void fnr_stream_close_timeout(fnr_conn_t *conn, uint64_t now)
{
    // Moved aside: a close notice may destroy other streams.
    fnr_list_head_t pending;
    fnr_list_init(&pending);
    while (!fnr_list_empty(&conn->conn_closing_streams)) {
        fnr_list_head_t *n = conn->conn_closing_streams.next;
        fnr_list_del(n);
        fnr_list_add_tail(n, &pending);
    }
    while (!fnr_list_empty(&pending)) {
        fnr_list_head_t *n = pending.next;
        fnr_stream_t *s = STREAM_OF(n, closing_link);
        // Each stream goes back on the connection's list before its time is checked, so that list
        // holds the survivors when the loop ends. If a close notice destroys a stream still in
        // pending, that stream unlinks itself and the loop does not meet it.
        fnr_list_del(n);
        fnr_list_add_tail(n, &conn->conn_closing_streams);
        if (s->close_time <= now) {
            fnr_destroy_stream(s);
        }
    }
    uint64_t earliest = 0;
    for (fnr_list_head_t *n = conn->conn_closing_streams.next; n != &conn->conn_closing_streams; n = n->next) {
        uint64_t t = STREAM_OF(n, closing_link)->close_time;
        // 0 means no stream seen yet. Taken as a time in the min, it would win each time and the
        // timer would not be set again.
        earliest = earliest == 0 ? t : std::min(earliest, t);
    }
    if (earliest != 0 && conn->conn_timer_manager != nullptr) {
        fnr_timer_set_at(conn->conn_timer_manager, FNR_TIMER_STREAM_CLOSE, now, earliest);
    }
}

// The timer must be registered with the connection as its user_data.
void fnr_stream_close_timer_handler(fnr_timer_type_t type, uint64_t now, void *user_data)
{
    (void)type;
    fnr_stream_close_timeout(static_cast<fnr_conn_t *>(user_data), now);
}

void fnr_stream_closing_notify(fnr_stream_t *stream, uint64_t err_code)
{
    if (stream->stream_cbs != nullptr && stream->stream_cbs->stream_closing_notify != nullptr) {
        stream->stream_cbs->stream_closing_notify(stream, err_code, stream->user_data);
    }
}

// ---- destruction -----------------------------------------------------------------------------

void fnr_destroy_stream(fnr_stream_t *stream)
{
    // Order matters here: the close notice runs while the stream is still whole, then the stream
    // leaves its lists, counters and tables, the statistics line is logged, and the memory is
    // freed last.
    fnr_conn_t *conn = stream->conn;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|send_state:%d|recv_state:%d|stream_id:%ui|stream_type:%d|",
            static_cast<int>(stream->send_state), static_cast<int>(stream->recv_state), stream->stream_id,
            static_cast<int>(stream->stream_type));
    if (fnr_stream_is_finished(stream)) {
        conn->finished_streams++;
    }
    fnr_stream_fill_path_info(stream, stream->close_path_info);
    // An application that refused the stream in its create notice has no state for it, so it gets
    // no close notice.
    if (!(stream->stream_flag & FNR_STREAM_FLAG_DISCARDED) && stream->stream_cbs != nullptr &&
        stream->stream_cbs->stream_close_notify != nullptr) {
        (void)stream->stream_cbs->stream_close_notify(stream, stream->user_data);
    }
    fnr_list_del(&stream->all_link);
    fnr_list_del(&stream->closing_link);
    fnr_stream_unmark_writable(stream);
    fnr_stream_unmark_readable(stream);
    fnr_stream_free_recv_frames(&stream->recv_frames);
    fnr_stream_release_ooo(stream);
    conn->recv_pieces -= std::min(conn->recv_pieces, stream->recv_frames_count);
    stream->recv_frames_count = 0;
    // With the flag cleared the stream counts as 0, so this call takes its whole share out of the
    // engine's own-window sum.
    stream->stream_flag &= ~FNR_STREAM_FLAG_OWN_BUDGET;
    fnr_stream_own_window_count(stream);
    fnr_stream_free_buffed_data(&stream->buffered_0rtt);
    // Also adds the stream to the table's retired count, on which the credit granted at the end of
    // this function depends.
    int ret = fnr_id_hash_delete(conn->streams_hash, stream->stream_id, stream);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|delete stream error|conn:%p|stream_id:%ui|ret:%d|", static_cast<void *>(conn),
                stream->stream_id, ret);
    }
    (void)fnr_id_hash_delete(conn->passive_streams_hash, stream->stream_id, nullptr);
    stream->stream_flag |= FNR_STREAM_FLAG_DESTROYED;

    const uint64_t c = stream->create_time;
    fnr_log(FNR_LOG_STATS, conn->log,
            "|err:0x%xi|close_msg:%s|enable_multipath:%d|send_state:%d|recv_state:%d|stream_id:%ui|stream_type:%d|"
            "send_bytes:%ui|read_bytes:%ui|recv_bytes:%ui|stream_len:%ui|create_time:%ui|wrt_delay:%ui|snd_delay:%ui|"
            "finwrt_delay:%ui|finsnd_delay:%ui|finrcv_delay:%ui|finread_delay:%ui|all_acked_delay:%ui|"
            "firstfinack_dely:%ui|close_delay:%ui|apprst_delay:%ui|rstsnd_delay:%ui|rstrcv_delay:%ui|%s|path_info:%s|"
            "fec_recv_delay:%ui|fec_send_rpr_cnt:%d|retrans:%d|",
            stream->err_code, stream->close_msg != nullptr ? stream->close_msg : "",
            static_cast<int>(conn->enable_multipath), static_cast<int>(stream->send_state),
            static_cast<int>(stream->recv_state), stream->stream_id, static_cast<int>(stream->stream_type),
            stream->send_offset, stream->next_read_offset, stream->recv_contiguous, stream->final_size, c,
            delay(stream->first_write_time, c), delay(stream->first_send_time, c), delay(stream->fin_write_time, c),
            delay(stream->last_fin_send_time, c), delay(stream->fin_recv_time, c), delay(stream->fin_read_time, c),
            delay(stream->all_acked_time, c), delay(stream->first_fin_ack_time, c), delay(stream->closing_time, c),
            delay(stream->rst_write_time, c), delay(stream->rst_send_time, c), delay(stream->rst_recv_time, c),
            conn->addr_str_len != 0 ? conn->addr_str : "", stream->close_path_info, uint64_t{0}, 0,
            static_cast<int>(stream->retrans_count));

    // Connection teardown gives no credit back.
    const bool conn_teardown = stream->close_msg != nullptr && std::strcmp(stream->close_msg, "conn closed") == 0;
    const bool peer = !fnr_stream_is_local(conn, stream->stream_id) && !conn_teardown;
    // Copied out because the stream is freed before its type is needed.
    const uint32_t type = stream->stream_type;
    std::free(stream);
    // New stream credit is due only for a peer stream that really left the table; had the removal
    // failed, retired would not have grown.
    if (peer && ret == FNR_OK) {
        fnr_stream_on_peer_stream_freed(conn, type);
    }
}
