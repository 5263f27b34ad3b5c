// Streams: records, ID tables, creation, send and receive buffers, reading and writing, 0-RTT
// copies and the engine step's walks. See stream.h for the contracts.
#include "quic/transport/stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/tls.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/recv_piece_cache.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/transport/transport_params.h"

// stream_alloc takes streams zeroed from calloc and runs no constructor on them, so the record has
// to stay trivial. A member with a constructor of its own stops the build here instead of being
// used uninitialised.
static_assert(std::is_trivial_v<fnr_stream_t>);

namespace {

// Steps back from a link embedded in a stream to the stream that holds it. The member named must
// be the one the link really is; naming read_link for a node of the write list would yield a
// pointer to the wrong address.
#define STREAM_OF(link, member) \
    reinterpret_cast<fnr_stream_t *>(reinterpret_cast<char *>(link) - offsetof(fnr_stream_t, member))

// A plain cast, with no offset to subtract as in STREAM_OF, so list has to stay the first member
// of the piece. The same holds for the 0-RTT copies in the next function.
fnr_stream_frame_t *frame_of(fnr_list_head_t *l) { return reinterpret_cast<fnr_stream_frame_t *>(l); }
fnr_stream_buffed_data_t *buffed_of(fnr_list_head_t *l) { return reinterpret_cast<fnr_stream_buffed_data_t *>(l); }

// One past the last byte: a piece at offset 100 with 50 bytes ends at 150, so a piece that starts
// at 150 touches it without overlapping.
uint64_t frame_end(const fnr_stream_frame_t *f) { return f->offset + f->data_length; }

// Links node right after head (or after any node).
void list_add_after(fnr_list_head_t *node, fnr_list_head_t *at)
{
    node->next = at->next;
    node->prev = at;
    at->next->prev = node;
    at->next = node;
}

// Moves every node of src to the end of dst.
void list_splice_tail(fnr_list_head_t *src, fnr_list_head_t *dst)
{
    // Takes nodes from the front and adds them at the back, which keeps their order and leaves src
    // empty but usable.
    while (!fnr_list_empty(src)) {
        fnr_list_head_t *n = src->next;
        fnr_list_del(n);
        fnr_list_add_tail(n, dst);
    }
}

// Moves every node of src, in order, to the front of dst.
void list_splice_head(fnr_list_head_t *src, fnr_list_head_t *dst)
{
    // Takes nodes from the back so that the order survives: with A B C in src and D in dst, C goes
    // in first, then B, then A, giving A B C D.
    while (!fnr_list_empty(src)) {
        fnr_list_head_t *n = src->prev;
        fnr_list_del(n);
        list_add_after(n, dst);
    }
}

// One set of hooks for the whole process, shared by its connections. Where a member is null, the
// wrappers in this layer use a default or do nothing, so the stream code also runs without a
// connection layer plugged in.
fnr_stream_conn_hooks_t g_hooks{};

// Stream bytes the congestion windows let the writer build into packets now (no limit without
// the hook).
uint64_t stream_send_room(fnr_conn_t *conn)
{
    return g_hooks.send_room != nullptr ? g_hooks.send_room(conn) : UINT64_MAX;
}

// Gives an empty string instead of null for codes it does not list, so the result can go straight
// into a %s of the log.
const char *err_name(uint64_t code)
{
    switch (code) {
    case 0x00: return "NO_ERROR";
    case 0x01: return "INTERNAL_ERROR";
    case 0x03: return "FLOW_CONTROL_ERROR";
    case 0x04: return "STREAM_LIMIT_ERROR";
    case 0x05: return "STREAM_STATE_ERROR";
    case 0x06: return "FINAL_SIZE_ERROR";
    case 0x07: return "FRAME_ENCODING_ERROR";
    case 0x0a: return "PROTOCOL_VIOLATION";
    default: return "";
    }
}

// Stands in for a measured round trip while the srtt hooks are not set. A configured value of 0
// means unset and selects the default.
uint64_t initial_rtt(const fnr_conn_t *conn)
{
    return conn->conn_settings.initial_rtt != 0 ? conn->conn_settings.initial_rtt : FNR_CONN_DEFAULT_INITIAL_RTT;
}

// Relies on the order of the state values: whatever sorts after ESTABED counts as closing, so a
// new state has to be placed with this comparison in mind.
bool conn_closing(const fnr_conn_t *conn) { return conn->conn_state > FNR_CONN_STATE_ESTABED; }

bool local_type(const fnr_conn_t *conn, uint32_t type)
{
    // Bit 0 of a stream type names the initiator, 0 for the client and 1 for the server. On a
    // server types 1 and 3 are local, on a client types 0 and 2.
    return (type & 0x1) == (conn->conn_type == FNR_CONN_TYPE_SERVER ? 1u : 0u);
}

void cid_hex(const fnr_cid_t *cid, char *out, size_t cap)
{
    // Limits the bytes so that two digits for each and the terminator fit: a buffer of 41 takes at
    // most 20 bytes. cap must be at least 1, or the subtraction wraps.
    size_t n = std::min<size_t>(cid->cid_len, (cap - 1) / 2);
    fnr_hex_dump(out, cid->cid_buf, n);
    out[2 * n] = '\0';
}

// Whether the application can read something now (data, or the FIN not yet delivered).
bool has_readable(const fnr_stream_t *s)
{
    // A reset the application has not seen yet counts as readable, so that it gets told; once it
    // has been read there is nothing left. The comparison depends on the reset states sorting
    // after the data states.
    if (s->recv_state >= FNR_RECV_STREAM_ST_RESET_RECVD) {
        return s->recv_state == FNR_RECV_STREAM_ST_RESET_RECVD;
    }
    if (s->next_read_offset < s->recv_contiguous) {
        return true;
    }
    // Covers a FIN with no unread data before it, including a stream that ends at offset 0.
    // finish_read moves the state to DATA_READ when it delivers the FIN, and from then on this is
    // false.
    return s->fin_recvd && s->next_read_offset == s->final_size && s->recv_state != FNR_RECV_STREAM_ST_DATA_READ;
}

fnr_stream_frame_t *frame_create(uint64_t offset, const uint8_t *data, uint32_t len)
{
    // The result owns a copy of the bytes and is not linked to a stream yet. data_cap keeps the
    // buffer's real size, which later appends and the memory accounting go by; when no buffer can
    // be had, the record goes back so that nothing leaks.
    fnr_stream_frame_t *f = fnr_piece_record_get();
    if (f == nullptr) {
        return nullptr;
    }
    f->data = fnr_piece_buf_get(len, &f->data_cap);
    if (f->data == nullptr) {
        fnr_piece_record_put(f);
        return nullptr;
    }
    std::memcpy(f->data, data, len);
    f->data_length = len;
    f->offset = offset;
    fnr_list_init(&f->list);
    return f;
}

// Appends len bytes to f (which ends where they start): into the room its buffer has, else
// into a buffer of the next size that fits (the bytes move over once). false when memory is
// short.
// The size of the buffer a piece wants for `need` bytes when it has `cap` (doubling up to the
// largest piece); UINT64_MAX when no buffer could hold it.
uint64_t append_want(uint64_t need, uint32_t cap)
{
    // Doubling keeps the copying low when many small frames join one piece. With a capacity of
    // 1024 and a need of 1500 the wish is 2048, provided the merge limit is no smaller; a need of
    // 5000 exceeds the doubled size and is taken as it is.
    uint64_t want = std::max<uint64_t>(need, std::min<uint64_t>(uint64_t{cap} * 2, FNR_STREAM_FRAME_MERGE_MAX));
    return want > UINT32_MAX ? UINT64_MAX : want;
}

bool frame_append(fnr_stream_frame_t *f, const uint8_t *data, uint32_t len)
{
    uint64_t need = uint64_t{f->data_length} + len;
    if (need > f->data_cap) {
        uint64_t want = append_want(need, f->data_cap);
        if (want == UINT64_MAX) {
            return false;
        }
        // The new buffer is obtained and filled before the old one is given back, so a failed
        // allocation leaves the piece with its data and capacity intact.
        uint32_t cap = 0;
        uint8_t *p = fnr_piece_buf_get(static_cast<uint32_t>(want), &cap);
        if (p == nullptr) {
            return false;
        }
        std::memcpy(p, f->data, f->data_length);
        fnr_piece_buf_put(f->data, f->data_cap);
        f->data = p;
        f->data_cap = cap;
    }
    std::memcpy(f->data + f->data_length, data, len);
    f->data_length += len;
    return true;
}

// A run of bytes that no stored piece holds, with end exclusive. after can be the list head
// itself, which puts the new piece first.
struct gap_t {
    uint64_t start;
    uint64_t end;
    fnr_list_head_t *after;   // the node the piece goes after
};

// The gaps one arrival fills: nearly always one, kept inline; more than four spill to the heap.
class gap_list_t {
public:
    // n_ counts over both stores, and operator[] relies on that: the fifth gap has index 4 and is
    // found in more_[0].
    void push_back(const gap_t &g)
    {
        if (n_ < kInline) {
            inline_[n_] = g;
        } else {
            more_.push_back(g);
        }
        n_++;
    }
    size_t size() const { return n_; }
    const gap_t &operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

private:
    static constexpr size_t kInline = 4;
    gap_t inline_[kInline];
    std::vector<gap_t> more_;
    size_t n_ = 0;
};

// A stream gave back n buffered pieces.
void uncount_piece(fnr_conn_t *conn, uint64_t n) { conn->recv_pieces -= std::min(conn->recv_pieces, n); }

// What a piece held behind a gap costs: its buffer and its record.
uint64_t ooo_cost(uint32_t cap) { return uint64_t{cap} + sizeof(fnr_stream_frame_t); }

// Out-of-order memory of the stream changes by +add / -sub, on the stream, its connection and
// the engine alike.
void ooo_account(fnr_stream_t *s, uint64_t add, uint64_t sub)
{
    fnr_conn_t *conn = s->conn;
    fnr_engine_t *eng = conn->engine;
    // The amount taken off is capped first by what the stream holds and then by each wider total,
    // so the unsigned counters cannot wrap. With 100 held, a call with add 0 and sub 150 takes off
    // 100.
    sub = std::min(sub, s->recv_ooo_held);
    s->recv_ooo_held = s->recv_ooo_held + add - sub;
    conn->recv_ooo_held = conn->recv_ooo_held + add - std::min(sub, conn->recv_ooo_held);
    if (eng != nullptr) {
        eng->recv_ooo_held = eng->recv_ooo_held + add - std::min(sub, eng->recv_ooo_held);
    }
}

// Whether the engine's out-of-order budget takes `cost` more bytes for this connection: always
// without a budget, within the budget, or while the connection holds no more than its floor.
bool ooo_budget_takes(const fnr_conn_t *conn, uint64_t cost)
{
    // A missing engine or configuration reads as a budget of 0, which means no limit. Past the
    // next test the budget is non-zero, so eng and its config are known to exist.
    const fnr_engine_t *eng = conn->engine;
    const uint64_t budget = eng != nullptr && eng->config != nullptr ? eng->config->recv_ooo_budget : 0;
    if (budget == 0 || eng->recv_ooo_held + cost <= budget) {
        return true;
    }
    // The floor lets a connection that holds little go on receiving after others have used up the
    // shared budget. With a floor of 64 KiB and 60 KiB held, a piece costing 3 KiB is still taken
    // and one costing 5 KiB is not.
    const uint64_t floor = eng->config->recv_ooo_floor != 0 ? eng->config->recv_ooo_floor : FNR_CONN_RECV_OOO_FLOOR;
    return conn->recv_ooo_held + cost <= floor;
}

// Stores the bytes of [start, end) not held yet (data holds the frame from data_off). *stored
// gets the number of new bytes. 0, -613 or -603.
int store_bytes(fnr_stream_t *s, uint64_t start, uint64_t end, uint64_t data_off, const uint8_t *data,
                uint64_t *stored)
{
    *stored = 0;
    // The list is sorted by offset and its pieces do not overlap. The two searches and the gap
    // walk rely on this, and new pieces are linked where it stays true.
    fnr_list_head_t *head = &s->recv_frames;
    // Most data arrives in order: search from the highest offset down.
    fnr_list_head_t *pos = head->prev;
    // Ends on the last piece that begins before end, or on the head when there is none.
    while (pos != head && frame_of(pos)->offset >= end) {
        pos = pos->prev;
    }
    fnr_list_head_t *first = pos;
    // Goes on back over the pieces that reach past start and stops at the last one that ends at or
    // before it. As the list is sorted, no earlier piece can overlap the range either.
    while (first != head && frame_end(frame_of(first)) > start) {
        first = first->prev;
    }
    // Pieces in (first, pos] overlap [start, end); the gaps between them are new.
    gap_list_t gaps;
    // cur is the first byte not yet known to be held or listed as a gap. With [0,100) and
    // [200,300) stored, data for [100,400) yields the gaps [100,200) after the first piece and
    // [300,400) after the second.
    uint64_t cur = start;
    fnr_list_head_t *stop = pos->next;
    for (fnr_list_head_t *n = first->next; n != stop; n = n->next) {
        const fnr_stream_frame_t *f = frame_of(n);
        if (f->offset > cur) {
            gaps.push_back({cur, std::min(f->offset, end), n->prev});
        }
        cur = std::max(cur, frame_end(f));
    }
    if (cur < end) {
        gaps.push_back({cur, end, stop->prev});
    }
    // Every byte of the range is already held, so the caller can treat the data as a duplicate.
    if (gaps.size() == 0) {
        return FNR_ESTREAM_DONE;
    }
    // Data that starts beyond the in-order part is held behind a gap: what it costs (new
    // pieces, and the growth of the pieces it joins) must fit the engine's budget for that.
    const bool behind_gap = start > s->recv_contiguous;
    // This pass plans without changing anything, so that all limits are checked before the first
    // byte is stored. Its merge test must stay the same as the one in the storing loop below, or
    // the counts and the cost would no longer describe what is stored.
    uint64_t new_pieces = 0;
    uint64_t cost = 0;
    for (size_t i = 0; i < gaps.size(); i++) {
        const gap_t &g = gaps[i];
        const fnr_stream_frame_t *p = g.after != head ? frame_of(g.after) : nullptr;
        // A gap joins the piece before it when the two touch and the sum stays within the merge
        // limit. It is not joined to the piece after it, so neighbours that touch can remain
        // separate pieces.
        bool merge = p != nullptr && frame_end(p) == g.start && p->data_length + (g.end - g.start) <= FNR_STREAM_FRAME_MERGE_MAX;
        new_pieces += merge ? 0 : 1;
        if (!behind_gap) {
            continue;
        }
        if (!merge) {
            cost += ooo_cost(fnr_piece_buf_cap(static_cast<uint32_t>(g.end - g.start)));
        } else if (p->data_length + (g.end - g.start) > p->data_cap) {
            // Charges the growth alone, since the old buffer is given back: going from 4096 to
            // 8192 bytes of capacity costs 4096. New bytes that fit into spare room cost nothing.
            const uint64_t want = append_want(p->data_length + (g.end - g.start), p->data_cap);
            if (want != UINT64_MAX) {
                cost += fnr_piece_buf_cap(static_cast<uint32_t>(want)) - p->data_cap;
            }
        }
    }
    if (behind_gap && !ooo_budget_takes(s->conn, cost)) {
        // eng cannot be null here: ooo_budget_takes refuses only when it found a non-zero budget
        // on an engine.
        fnr_engine_t *eng = s->conn->engine;
        eng->recv_ooo_refused++;
        fnr_log(FNR_LOG_DEBUG, s->conn->log,
                "|out-of-order budget full, packet refused|stream_id:%ui|offset:%ui|cost:%ui|conn_held:%ui|held:%ui|",
                s->stream_id, start, cost, s->conn->recv_ooo_held, eng->recv_ooo_held);
        return FNR_ERECV_REFUSED;
    }
    // Small frames with holes between them would otherwise cost a record and a buffer apiece
    // without end. The count is limited for the stream first and then for the whole connection,
    // and it applies to in-order data as well.
    if (s->recv_frames_count + new_pieces > FNR_STREAM_MAX_RECV_FRAMES) {
        fnr_log(FNR_LOG_WARN, s->conn->log, "|stream frame buffered count exceed|stream_id:%ui|count:%ui|limit:%d|",
                s->stream_id, s->recv_frames_count, static_cast<int>(FNR_STREAM_MAX_RECV_FRAMES));
        return FNR_ELIMIT;
    }
    if (s->conn->recv_pieces + new_pieces > FNR_CONN_MAX_RECV_FRAMES) {
        fnr_log(FNR_LOG_WARN, s->conn->log, "|conn frame buffered count exceed|count:%ui|limit:%d|",
                s->conn->recv_pieces, static_cast<int>(FNR_CONN_MAX_RECV_FRAMES));
        return FNR_ELIMIT;
    }
    for (size_t i = 0; i < gaps.size(); i++) {
        const gap_t &g = gaps[i];
        // data begins at data_off, which may lie below start: a gap at 100 in a frame that began
        // at offset 50 is read from data + 50.
        const uint8_t *src = data + (g.start - data_off);
        auto len = static_cast<uint32_t>(g.end - g.start);
        fnr_stream_frame_t *p = g.after != head ? frame_of(g.after) : nullptr;
        if (p != nullptr && frame_end(p) == g.start && p->data_length + len <= FNR_STREAM_FRAME_MERGE_MAX) {
            const uint32_t cap_before = p->data_cap;
            if (!frame_append(p, src, len)) {
                return FNR_ENOMEM;
            }
            // Charges the change in capacity, not len, to match what is given back when the piece
            // comes in order: that later call subtracts the piece's full capacity and its record.
            if (p->ooo != 0) {
                ooo_account(s, p->data_cap - cap_before, 0);
            }
        } else {
            fnr_stream_frame_t *f = frame_create(g.start, src, len);
            if (f == nullptr) {
                return FNR_ENOMEM;
            }
            list_add_after(&f->list, g.after);
            s->recv_frames_count++;
            s->conn->recv_pieces++;
            // A frame that starts at the contiguous end becomes readable as a whole in the walk
            // below, so its pieces are left uncharged.
            if (behind_gap) {
                f->ooo = 1;
                ooo_account(s, ooo_cost(f->data_cap), 0);
            }
        }
        *stored += len;
    }
    // Data at the contiguous end extends it over every piece it now reaches.
    if (start == s->recv_contiguous) {
        // first ends at or before start, so beginning there skips no piece that could extend the
        // contiguous part. Without such a piece the walk begins at the front of the list.
        fnr_list_head_t *n = first != head ? first : head->next;
        for (; n != head; n = n->next) {
            fnr_stream_frame_t *f = frame_of(n);
            // The first hole ends the walk. With 100 contiguous and pieces at [200,300) and
            // [350,400) waiting, storing [100,200) moves the contiguous end to 300 and leaves the
            // piece at 350 waiting.
            if (f->offset > s->recv_contiguous) {
                break;
            }
            s->recv_contiguous = std::max(s->recv_contiguous, frame_end(f));
            if (f->ooo != 0) {
                // In order now: the application can read it, and it costs the budget nothing.
                f->ooo = 0;
                ooo_account(s, 0, ooo_cost(f->data_cap));
            }
        }
    }
    return FNR_OK;
}

void default_raise_error(fnr_conn_t *conn, uint64_t code)
{
    // The first error wins: a later one changes neither the code nor the message the peer will be
    // told.
    if (conn->conn_err != 0) {
        return;
    }
    conn->conn_err = code;
    // A message set earlier by more specific code is kept.
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "local error";
    }
    conn->conn_flag |= FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_CLOSING_NOTIFY;
    fnr_log(FNR_LOG_ERROR, conn->log, "|conn:%p|err:0x%xi|%s|", static_cast<void *>(conn), code, err_name(code));
}

// Writes one STREAM frame through the writers' view. *written = data bytes taken.
int write_frame(fnr_stream_t *s, uint32_t pkt_type, bool fin, const uint8_t *data, size_t len, size_t *written)
{
    // The writers work on a copy of the stream's fields. The copy is taken back on failure too, so
    // whatever the writer changed in it before failing still reaches the stream.
    fnr_frame_writer_stream_t view;
    fnr_stream_writer_view(s, &view);
    int ret = fnr_write_stream_frame_to_packet(s->conn, &view, pkt_type, fin, data, len, written);
    fnr_stream_writer_back(s, &view);
    return ret;
}

bool send_queue_room(fnr_conn_t *conn)
{
    // A connection without a send queue counts as full, so senders report FNR_EAGAIN instead of
    // touching a null queue.
    fnr_send_queue_t *q = conn->conn_send_queue;
    if (q == nullptr) {
        return false;
    }
    if (!fnr_send_queue_can_write(q)) {
        q->sndq_full = 1;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|too many packets used|sndq_packets_used:%ui|", q->sndq_packets_used);
        return false;
    }
    return true;
}

fnr_stream_t *stream_alloc(fnr_conn_t *conn)
{
    // The result is zeroed and its lists are initialised, but it is on no list and in no ID table
    // yet. fnr_create_stream_with_conn does that, and sets the ID and type.
    auto *s = static_cast<fnr_stream_t *>(std::calloc(1, sizeof(fnr_stream_t)));
    if (s == nullptr) {
        return nullptr;
    }
    s->conn = conn;
    fnr_list_init(&s->buffered_0rtt);
    fnr_list_init(&s->write_link);
    fnr_list_init(&s->read_link);
    fnr_list_init(&s->closing_link);
    fnr_list_init(&s->all_link);
    fnr_list_init(&s->recv_frames);
    // A pointer into the connection, not a copy: changing the connection's callbacks changes them
    // for its existing streams, and the connection must outlive them.
    s->stream_cbs = &conn->app_proto_cbs.stream_cbs;
    s->encrypt_level = FNR_ENC_LEV_1RTT;
    s->send_state = FNR_SEND_STREAM_ST_READY;
    s->recv_state = FNR_RECV_STREAM_ST_RECV;
    s->create_time = fnr_clock_now();
    return s;
}

}  // namespace

// ---- hooks -----------------------------------------------------------------------------------

void fnr_stream_set_conn_hooks(const fnr_stream_conn_hooks_t *hooks) { g_hooks = hooks != nullptr ? *hooks : fnr_stream_conn_hooks_t{}; }

void fnr_stream_conn_raise_error(fnr_conn_t *conn, uint64_t code)
{
    if (g_hooks.raise_error != nullptr) {
        g_hooks.raise_error(conn, code);
    } else {
        default_raise_error(conn, code);
    }
}

void fnr_stream_conn_wakeup(fnr_conn_t *conn)
{
    if (g_hooks.wakeup != nullptr) {
        g_hooks.wakeup(conn);
        return;
    }
    fnr_engine_t *engine = conn->engine;
    // While TICKING is set the engine's queues are left alone. Otherwise the connection moves from
    // the wakeup queue to the active one, which gets it processed without waiting for its timer.
    if (engine == nullptr || engine->conns_active_pq == nullptr || (conn->conn_flag & FNR_CONN_FLAG_TICKING)) {
        return;
    }
    (void)fnr_engine_remove_wakeup_queue(engine, conn);
    (void)fnr_engine_add_active_queue(engine, conn);
}

void fnr_stream_conn_logic(fnr_conn_t *conn)
{
    if (g_hooks.conn_logic != nullptr) {
        g_hooks.conn_logic(conn);
    }
}

uint64_t fnr_stream_conn_min_srtt(fnr_conn_t *conn)
{
    return g_hooks.min_srtt != nullptr ? g_hooks.min_srtt(conn) : initial_rtt(conn);
}

uint64_t fnr_stream_conn_max_srtt(fnr_conn_t *conn)
{
    return g_hooks.max_srtt != nullptr ? g_hooks.max_srtt(conn) : initial_rtt(conn);
}

uint64_t fnr_stream_conn_max_pto(fnr_conn_t *conn)
{
    if (g_hooks.max_pto != nullptr) {
        return g_hooks.max_pto(conn);
    }
    uint64_t ack_delay = conn->conn_settings.max_ack_delay != 0 ? conn->conn_settings.max_ack_delay : FNR_CONN_DEFAULT_MAX_ACK_DELAY;
    // Three round trips plus the acknowledgement delay, whose unit is a thousand times that of the
    // round trip: a round trip of 100000 and a delay of 25 give 325000.
    return 3 * initial_rtt(conn) + ack_delay * 1000;
}

void fnr_stream_update_max_pto_count(fnr_stream_t *stream)
{
    if (g_hooks.max_pto_count != nullptr) {
        // Keeps the highest count seen over the stream's life; a lower count later does not bring
        // it down.
        stream->max_pto_count = std::max(stream->max_pto_count, g_hooks.max_pto_count(stream->conn));
    }
}

// ---- ID tables -------------------------------------------------------------------------------

fnr_id_hash_table_t *fnr_id_hash_create(uint64_t buckets)
{
    // Rounds up to a power of two, at least 16, so that a slot can be found by masking instead of
    // dividing: a wish for 100 buckets gives 128 and a mask of 127. The upper bound makes sure the
    // shifting ends for huge requests.
    uint64_t n = 16;
    while (n < buckets && n < (1ULL << 40)) {
        n <<= 1;
    }
    auto *t = static_cast<fnr_id_hash_table_t *>(std::calloc(1, sizeof(fnr_id_hash_table_t)));
    if (t == nullptr) {
        return nullptr;
    }
    t->buckets = static_cast<fnr_id_hash_node_t **>(std::calloc(n, sizeof(fnr_id_hash_node_t *)));
    if (t->buckets == nullptr) {
        std::free(t);
        return nullptr;
    }
    t->mask = n - 1;
    return t;
}

void fnr_id_hash_destroy(fnr_id_hash_table_t *table)
{
    if (table == nullptr) {
        return;
    }
    // Frees the nodes but not the values they point to, which belong to whoever added them. next
    // is saved first because n is gone after the free.
    for (uint64_t i = 0; i <= table->mask; i++) {
        for (fnr_id_hash_node_t *n = table->buckets[i]; n != nullptr;) {
            fnr_id_hash_node_t *next = n->next;
            std::free(n);
            n = next;
        }
    }
    std::free(table->buckets);
    std::free(table);
}

namespace {

// Doubles the bucket array; on failure the table keeps its size.
void id_hash_grow(fnr_id_hash_table_t *t)
{
    // Relinks the existing nodes into the larger array, so the array is the one thing that has to
    // be allocated. Pointers to nodes and their values stay valid across the growth.
    uint64_t n = (t->mask + 1) * 2;
    auto *b = static_cast<fnr_id_hash_node_t **>(std::calloc(n, sizeof(fnr_id_hash_node_t *)));
    if (b == nullptr) {
        return;
    }
    for (uint64_t i = 0; i <= t->mask; i++) {
        for (fnr_id_hash_node_t *node = t->buckets[i]; node != nullptr;) {
            fnr_id_hash_node_t *next = node->next;
            // The wider mask splits the chains: with 16 buckets IDs 5 and 21 share slot 5, with 32
            // buckets ID 21 moves to slot 21.
            fnr_id_hash_node_t **slot = &b[node->id & (n - 1)];
            node->next = *slot;
            *slot = node;
            node = next;
        }
    }
    std::free(t->buckets);
    t->buckets = b;
    t->mask = n - 1;
}

}  // namespace

int fnr_id_hash_add(fnr_id_hash_table_t *table, uint64_t id, void *value)
{
    if (fnr_id_hash_find(table, id) != nullptr) {
        return FNR_EDUP;
    }
    auto *node = static_cast<fnr_id_hash_node_t *>(std::malloc(sizeof(fnr_id_hash_node_t)));
    if (node == nullptr) {
        return FNR_ENOMEM;
    }
    // Grows at an average of two nodes per bucket, so 16 buckets take 32 IDs and the next one
    // doubles the array. If that fails the ID is still added and the chains just get longer. The
    // slot has to be computed after this step, as the mask may have changed.
    if (table->count >= 2 * (table->mask + 1)) {
        id_hash_grow(table);
    }
    fnr_id_hash_node_t **slot = &table->buckets[id & table->mask];
    node->id = id;
    node->value = value;
    node->next = *slot;
    *slot = node;
    table->count++;
    return FNR_OK;
}

void *fnr_id_hash_find(const fnr_id_hash_table_t *table, uint64_t id)
{
    // A null table finds nothing, which is what lookups see after fnr_conn_streams_destroy has
    // cleared the pointers. A stored null value would look the same as a missing ID, so values
    // should be non-null.
    if (table == nullptr) {
        return nullptr;
    }
    for (const fnr_id_hash_node_t *n = table->buckets[id & table->mask]; n != nullptr; n = n->next) {
        if (n->id == id) {
            return n->value;
        }
    }
    return nullptr;
}

int fnr_id_hash_delete(fnr_id_hash_table_t *table, uint64_t id, const void *value)
{
    if (table == nullptr) {
        return FNR_ENOTFOUND;
    }
    // Walks the links instead of the nodes, so the first node of a chain needs no special case. A
    // non-null value must match as well, which keeps a caller from removing an ID that now belongs
    // to another object; null removes whatever is there.
    for (fnr_id_hash_node_t **p = &table->buckets[id & table->mask]; *p != nullptr; p = &(*p)->next) {
        fnr_id_hash_node_t *n = *p;
        if (n->id == id && (value == nullptr || n->value == value)) {
            *p = n->next;
            std::free(n);
            table->count--;
            // Removals are counted by the low two bits of the ID, which for stream IDs are the
            // stream type.
            table->retired[id & 0x3]++;
            return FNR_OK;
        }
    }
    return FNR_ENOTFOUND;
}

fnr_stream_t *fnr_find_stream_by_id(uint64_t stream_id, const fnr_id_hash_table_t *table)
{
    return static_cast<fnr_stream_t *>(fnr_id_hash_find(table, stream_id));
}

// ---- the connection's stream layer -----------------------------------------------------------

int fnr_conn_streams_init(fnr_conn_t *conn)
{
    fnr_list_init(&conn->conn_write_streams);
    fnr_list_init(&conn->conn_read_streams);
    fnr_list_init(&conn->conn_closing_streams);
    fnr_list_init(&conn->conn_all_streams);
    conn->streams_hash = fnr_id_hash_create(64);
    conn->passive_streams_hash = fnr_id_hash_create(64);
    if (conn->streams_hash == nullptr || conn->passive_streams_hash == nullptr) {
        // Destroying a null table does nothing, so it does not matter which of the two allocations
        // failed.
        fnr_id_hash_destroy(conn->streams_hash);
        fnr_id_hash_destroy(conn->passive_streams_hash);
        conn->streams_hash = conn->passive_streams_hash = nullptr;
        return FNR_ENOMEM;
    }
    // The local counters hold the next number to hand out, the remote ones the highest number seen
    // so far. They start at -1 so that the peer's stream number 0 counts as new.
    conn->cur_stream_id_bidi_local = 0;
    conn->cur_stream_id_uni_local = 0;
    conn->cur_stream_id_bidi_remote = -1;
    conn->cur_stream_id_uni_remote = -1;
    const fnr_trans_settings_t *local = conn->local_settings;
    // Without local transport parameters the window is 0, and fnr_stream_recv_frame_at then
    // refuses new stream bytes until something raises it.
    conn->fc_recv_window = local != nullptr ? local->initial_max_data : 0;
    conn->fc_recv_window_size = conn->fc_recv_window;
    conn->fc_local_max_streams_bidi =
        local != nullptr ? local->initial_max_streams_bidi : conn->conn_settings.init_max_streams_bidi;
    conn->fc_local_max_streams_uni =
        local != nullptr ? local->initial_max_streams_uni : conn->conn_settings.init_max_streams_uni;
    return FNR_OK;
}

void fnr_conn_streams_close_all(fnr_conn_t *conn)
{
    // A null link means the lists were never set up on this connection, so there is nothing to
    // walk.
    if (conn->conn_all_streams.next == nullptr) {
        return;
    }
    while (!fnr_list_empty(&conn->conn_all_streams)) {
        // Takes the head anew on every round, because destroying one stream may change the list.
        // The loop ends because each destroyed stream has to leave all_link; without that it would
        // spin on a freed stream.
        fnr_stream_t *s = STREAM_OF(conn->conn_all_streams.next, all_link);
        s->close_msg = "conn closed";
        fnr_destroy_stream(s);
    }
}

void fnr_conn_streams_destroy(fnr_conn_t *conn)
{
    // Streams go first, while the ID tables still exist. Nulling the pointers afterwards turns
    // later lookups into misses.
    fnr_conn_streams_close_all(conn);
    fnr_id_hash_destroy(conn->streams_hash);
    fnr_id_hash_destroy(conn->passive_streams_hash);
    conn->streams_hash = conn->passive_streams_hash = nullptr;
}

// ---- creation --------------------------------------------------------------------------------

fnr_stream_t *fnr_create_stream_with_conn(fnr_conn_t *conn, int64_t stream_id, uint32_t type,
                                          const fnr_stream_settings_t *settings, void *user_data)
{
    if (conn_closing(conn)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|conn closing, cannot create stream|type:%d|state:%d|flag:%s|",
                static_cast<int>(type), static_cast<int>(conn->conn_state), fnr_conn_flags_to_str(conn, conn->conn_flag));
        return nullptr;
    }
    // A given ID decides the type and overrides the argument. A negative ID asks for the next
    // number of the type passed in.
    if (stream_id >= 0) {
        type = static_cast<uint32_t>(stream_id) & 0x3;
    }
    type &= 0x3;
    // Asked before a number is taken or memory allocated, so a stream refused here leaves no hole
    // in the local numbering.
    if (fnr_stream_do_create_flow_ctl(conn, stream_id, type) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_stream_do_create_flow_ctl error|");
        return nullptr;
    }
    fnr_stream_t *s = stream_alloc(conn);
    if (s == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_calloc error|");
        return nullptr;
    }
    fnr_list_add_tail(&s->all_link, &conn->conn_all_streams);
    s->user_data = user_data;
    s->stream_type = type;
    if (stream_id < 0) {
        // Bidirectional and unidirectional streams are numbered apart. The third client
        // bidirectional stream has n = 2 and ID 2 * 4 + 0 = 8, the third server unidirectional one
        // 2 * 4 + 3 = 11.
        uint64_t n = type < FNR_STREAM_CLIENT_UNI ? conn->cur_stream_id_bidi_local++ : conn->cur_stream_id_uni_local++;
        s->stream_id = n * 4 + type;
    } else {
        s->stream_id = static_cast<uint64_t>(stream_id);
    }
    // Has to follow the ID assignment, since limits such as that of fnr_stream_get_init_recv_limit
    // are chosen by the ID's type bits.
    fnr_stream_set_init_flow_ctl(s);
    if (fnr_id_hash_add(conn->streams_hash, s->stream_id, s) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_id_hash_add error|");
        s->stream_flag |= FNR_STREAM_FLAG_DISCARDED;   // never announced: no close notice
        fnr_destroy_stream(s);
        return nullptr;
    }
    // A stream opened locally goes on the write list at once, so the next write walk offers the
    // application its first send. One created for a given ID is not put there by this step.
    if (stream_id < 0) {
        fnr_stream_mark_writable(s);
    }
    if (settings != nullptr && conn->conn_settings.stream_rate_fc_on && type == FNR_STREAM_CLIENT_BIDI) {
        s->recv_rate = settings->recv_rate;
    }
    // The callback sees a stream that is already numbered and in the table. A refusal does not
    // undo it: the stream is still returned, marked DISCARDED, and data arriving for it is then
    // counted as read without being kept.
    if (s->stream_cbs->stream_create_notify != nullptr && s->stream_cbs->stream_create_notify(s, s->user_data) != 0) {
        fnr_log(FNR_LOG_WARN, conn->log, "|stream create notify error||stream_id:%ui", s->stream_id);
        s->stream_flag |= FNR_STREAM_FLAG_DISCARDED;
    }
    return s;
}

fnr_stream_t *fnr_stream_create(fnr_engine_t *engine, const fnr_cid_t *scid, const fnr_stream_settings_t *settings,
                                void *user_data)
{
    fnr_conn_t *conn = engine != nullptr && scid != nullptr ? fnr_engine_find_conn_by_scid(engine, scid) : nullptr;
    if (conn == nullptr) {
        char hex[2 * FNR_MAX_CID_LEN + 1] = "";
        if (scid != nullptr) {
            cid_hex(scid, hex, sizeof(hex));
        }
        fnr_log(FNR_LOG_ERROR, engine != nullptr ? engine->log : nullptr, "|can not find connection|cid:%s", hex);
        return nullptr;
    }
    // A server's own bidirectional streams carry its type; a client's are client streams.
    uint32_t type = conn->conn_type == FNR_CONN_TYPE_SERVER ? FNR_STREAM_SERVER_BIDI : FNR_STREAM_CLIENT_BIDI;
    fnr_stream_t *s = fnr_create_stream_with_conn(conn, -1, type, settings, user_data);
    // The bidirectional counters are raised here and not in fnr_create_stream_with_conn, because
    // fnr_passive_create_stream goes through that function too and does its own counting.
    if (s != nullptr) {
        if (type == FNR_STREAM_CLIENT_BIDI) {
            conn->cli_bidi_streams++;
        } else {
            conn->svr_bidi_streams++;
        }
    }
    return s;
}

fnr_stream_t *fnr_stream_create_local(fnr_conn_t *conn, bool uni, void *user_data)
{
    // Joins the initiator bit and the direction bit: a server's unidirectional stream gets 1 | 2 =
    // 3, a client's bidirectional one 0.
    uint32_t type = (conn->conn_type == FNR_CONN_TYPE_SERVER ? 1u : 0u) | (uni ? 2u : 0u);
    return fnr_create_stream_with_conn(conn, -1, type, nullptr, user_data);
}

void fnr_insert_passive_stream_hash(fnr_conn_t *conn, int64_t highest, uint64_t stream_id)
{
    uint64_t type = stream_id & 0x3;
    bool raised = false;
    // In QUIC, using a stream number opens the lower ones of the same type too. With highest at 1,
    // stream ID 16 (number 4) adds IDs 8, 12 and 16; with highest at -1 the loop begins at number
    // 0.
    for (uint64_t m = static_cast<uint64_t>(highest + 1); m <= stream_id / 4; m++) {
        uint64_t id = m * 4 + type;
        // The connection pointer is just a non-null marker; what counts later is whether the ID is
        // in the table.
        if (fnr_id_hash_add(conn->passive_streams_hash, id, conn) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_id_hash_add error|stream_id:%ui|", id);
            // The loop goes on after a failure so that the remaining IDs still get in, but the
            // connection error is raised once.
            if (!raised) {
                fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
                raised = true;
            }
        }
    }
}

fnr_stream_t *fnr_passive_create_stream(fnr_conn_t *conn, uint64_t stream_id, void *user_data)
{
    uint32_t type = static_cast<uint32_t>(stream_id & 0x3);
    // Runs before the passive table is touched, so an ID refused by this check adds no entries and
    // does not move the highest number.
    if (fnr_stream_do_create_flow_ctl(conn, static_cast<int64_t>(stream_id), type) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_stream_do_create_flow_ctl error|stream_id:%ui|", stream_id);
        return nullptr;
    }
    const bool bidi = !fnr_stream_id_is_uni(stream_id);
    // A reference, so that the assignment below updates the connection's own counter for this
    // direction.
    int64_t &highest = bidi ? conn->cur_stream_id_bidi_remote : conn->cur_stream_id_uni_remote;
    const auto n = static_cast<int64_t>(stream_id / 4);
    // A number above the highest is new. One at or below it was opened implicitly and is still in
    // the passive table, or it has been closed; in that case a late frame must not bring the
    // stream back, and the caller gets null without a connection error.
    if (n > highest) {
        fnr_insert_passive_stream_hash(conn, highest, stream_id);
        highest = n;
    } else if (fnr_id_hash_find(conn->passive_streams_hash, stream_id) == nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stream already closed|stream_id:%ui|", stream_id);
        return nullptr;
    }
    fnr_stream_t *s = fnr_create_stream_with_conn(conn, static_cast<int64_t>(stream_id), type, nullptr, user_data);
    if (s == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_create_stream_with_conn error|stream_id:%ui|", stream_id);
        fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
        return nullptr;
    }
    if (type == FNR_STREAM_CLIENT_BIDI) {
        conn->cli_bidi_streams++;
    } else if (type == FNR_STREAM_SERVER_BIDI) {
        conn->svr_bidi_streams++;
    }
    return s;
}

// ---- accessors -------------------------------------------------------------------------------

void fnr_stream_set_high_priority(fnr_stream_t *stream, uint32_t value) { stream->high_priority = value; }

void fnr_stream_set_priority(fnr_stream_t *stream, uint8_t urgency, uint8_t incremental)
{
    stream->priority_urgency = urgency;
    stream->priority_incremental = incremental;
}

uint64_t fnr_stream_get_stream_id(const fnr_stream_t *stream) { return stream->stream_id; }
void fnr_stream_set_send_state(fnr_stream_t *stream, uint32_t state) { stream->send_state = state; }
void fnr_stream_set_recv_state(fnr_stream_t *stream, uint32_t state) { stream->recv_state = state; }
void fnr_stream_set_user_data(fnr_stream_t *stream, void *user_data) { stream->user_data = user_data; }
void *fnr_stream_get_conn_user_data(const fnr_stream_t *stream) { return stream->conn->user_data; }
void *fnr_stream_get_conn_proto_data(const fnr_stream_t *stream) { return stream->conn->proto_data; }

bool fnr_stream_is_local(const fnr_conn_t *conn, uint64_t stream_id)
{
    return local_type(conn, static_cast<uint32_t>(stream_id & 0x3));
}

bool fnr_stream_has_send_side(const fnr_stream_t *stream)
{
    // The peer's unidirectional streams are the one kind without a send side: on a client that is
    // ID 3, on a server ID 2.
    return !fnr_stream_id_is_uni(stream->stream_id) || fnr_stream_is_local(stream->conn, stream->stream_id);
}

bool fnr_stream_has_recv_side(const fnr_stream_t *stream)
{
    // The mirror case: a unidirectional stream opened by this endpoint has no receive side, such
    // as ID 2 on a client.
    return !fnr_stream_id_is_uni(stream->stream_id) || !fnr_stream_is_local(stream->conn, stream->stream_id);
}

uint64_t fnr_stream_get_init_recv_limit(const fnr_stream_t *stream)
{
    const fnr_trans_settings_t *local = stream->conn->local_settings;
    if (local == nullptr) {
        return 0;
    }
    if (fnr_stream_id_is_uni(stream->stream_id)) {
        return local->initial_max_stream_data_uni;
    }
    // Local and remote are meant from this endpoint's view: the first limit is for bidirectional
    // streams it opened, the second for those the peer opened.
    return fnr_stream_is_local(stream->conn, stream->stream_id) ? local->initial_max_stream_data_bidi_local
                                                                : local->initial_max_stream_data_bidi_remote;
}

bool fnr_stream_is_finished(const fnr_stream_t *stream)
{
    // A one-way stream is judged by the side it has, a bidirectional one by both. On the receive
    // side it is enough that all data has arrived, read or not, and a stream that was reset does
    // not count as finished.
    bool send_done = stream->send_state == FNR_SEND_STREAM_ST_DATA_RECVD;
    bool recv_done = stream->recv_state == FNR_RECV_STREAM_ST_DATA_READ || stream->recv_state == FNR_RECV_STREAM_ST_DATA_RECVD;
    if (!fnr_stream_has_send_side(stream)) {
        return recv_done;
    }
    if (!fnr_stream_has_recv_side(stream)) {
        return send_done;
    }
    return send_done && recv_done;
}

void fnr_stream_update_close_time_avg(fnr_stream_t *stream, uint64_t now)
{
    fnr_conn_t *conn = stream->conn;
    // Signed values are needed because a stream shorter-lived than the average gives a negative
    // step. With an average of 100, a life of 40 and 3 finished streams the result is 100 + (40 -
    // 100) / 3 = 80. It is a true mean when finished_streams already counts this stream; 0 is
    // taken as 1 to keep the division valid.
    auto life = static_cast<int64_t>(now > stream->create_time ? now - stream->create_time : 0);
    auto n = static_cast<int64_t>(conn->finished_streams != 0 ? conn->finished_streams : 1);
    auto avg = static_cast<int64_t>(conn->stream_close_time_avg);
    conn->stream_close_time_avg = static_cast<uint64_t>(avg + (life - avg) / n);
}

void fnr_stream_fill_path_info(fnr_stream_t *stream, char *buf)
{
    // Filled once: text that is already there stays. The buffer must have room for
    // FNR_STREAM_PATH_INFO_LEN bytes, since the last of them is written as terminator whatever the
    // hook did.
    if (buf[0] != '\0') {
        return;
    }
    if (g_hooks.paths_info != nullptr) {
        g_hooks.paths_info(stream->conn, buf, FNR_STREAM_PATH_INFO_LEN);
        buf[FNR_STREAM_PATH_INFO_LEN - 1] = '\0';
    }
}

void fnr_stream_unacked_pkt_inc(fnr_stream_t *stream) { stream->unacked_pkt++; }
void fnr_stream_unacked_pkt_dec(fnr_stream_t *stream)
{
    // A decrement without a matching increment stays at 0 instead of wrapping to a huge count.
    if (stream->unacked_pkt > 0) {
        stream->unacked_pkt--;
    }
}

// ---- frame-writer view -----------------------------------------------------------------------

void fnr_stream_writer_view(const fnr_stream_t *s, fnr_frame_writer_stream_t *v)
{
    *v = fnr_frame_writer_stream_t{};
    v->stream_id = s->stream_id;
    v->stream_type = s->stream_type;
    v->high_pri = s->high_priority != 0 ? 1 : 0;
    v->fin_written = (s->stream_flag & FNR_STREAM_FLAG_FIN_WRITE) ? 1 : 0;
    v->zero_rtt = (s->stream_flag & FNR_STREAM_FLAG_HAS_0RTT) ? 1 : 0;
    v->send_state = s->send_state;
    v->recv_state = s->recv_state;
    v->send_offset = s->send_offset;
    v->err_code = s->err_code;
    v->first_write_time = s->first_write_time;
    v->fin_write_time = s->fin_write_time;
    v->first_reset_time = s->rst_write_time;
    v->recv_rate = s->recv_rate;
    v->recv_window = s->recv_window;
    v->recv_max_data = s->recv_max_data;
    v->next_read_offset = s->next_read_offset;
    // An input for the writers, looked up fresh for each view. It has no field on the stream, and
    // fnr_stream_writer_back does not take it back.
    v->max_srtt = fnr_stream_conn_max_srtt(s->conn);
}

void fnr_stream_writer_back(fnr_stream_t *s, const fnr_frame_writer_stream_t *v)
{
    // The two flags can be set through the view but not cleared: a view with fin_written at 0
    // leaves FIN_WRITE as it was.
    if (v->fin_written) {
        s->stream_flag |= FNR_STREAM_FLAG_FIN_WRITE;
    }
    if (v->zero_rtt) {
        s->stream_flag |= FNR_STREAM_FLAG_HAS_0RTT;
    }
    // Just the fields from here down are taken back. A writer's change to the ID, type, priority,
    // recv_state, recv_rate or next_read_offset in the view would be lost.
    s->send_state = v->send_state;
    s->send_offset = v->send_offset;
    s->err_code = v->err_code;
    s->first_write_time = v->first_write_time;
    s->fin_write_time = v->fin_write_time;
    s->rst_write_time = v->first_reset_time;
    s->recv_window = v->recv_window;
    s->recv_max_data = v->recv_max_data;
}

// ---- sending ---------------------------------------------------------------------------------

int64_t fnr_stream_send(fnr_stream_t *stream, const uint8_t *data, size_t len, int fin)
{
    fnr_conn_t *conn = stream->conn;
    // This and the next two checks are conditions more sending cannot cure, so they also take the
    // stream off the write list; otherwise the write walk would go on notifying it in vain.
    if (conn_closing(conn)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|%s |conn closing, cannot send|stream_id:%ui|", "fnr_stream_send", stream->stream_id);
        fnr_stream_unmark_writable(stream);
        return FNR_ECLOSING;
    }
    if (stream->send_state >= FNR_SEND_STREAM_ST_RESET_SENT) {
        fnr_log(FNR_LOG_INFO, conn->log, "|%s |stream reset sent, cannot send|stream_id:%ui|", "fnr_stream_send",
                stream->stream_id);
        fnr_stream_unmark_writable(stream);
        return FNR_ESTREAM_RESET;
    }
    if (stream->stream_flag & FNR_STREAM_FLAG_FIN_WRITE) {
        fnr_log(FNR_LOG_WARN, conn->log, "|%s |fin write, cannot send|stream_id:%ui|", "fnr_stream_send", stream->stream_id);
        fnr_stream_unmark_writable(stream);
        return 0;
    }
    // Marked before the early returns below, so a send that ends in FNR_EAGAIN stays on the write
    // list and the application is notified again. The mark comes off further down once all the
    // data and the FIN are taken.
    fnr_stream_mark_writable(stream);

    uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER;
    bool zero_rtt = false;
    if (!(conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT)) {
        // Before 1-RTT is available only a client with TLS ready for early data can send, in 0-RTT
        // packets. Otherwise the data has to wait for the handshake.
        if (conn->conn_type == FNR_CONN_TYPE_SERVER || conn->tls == nullptr ||
            !fnr_tls_is_ready_to_send_early_data(conn->tls)) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|blocked by no 0RTT support|");
            return FNR_EAGAIN;
        }
        conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
        stream->stream_flag |= FNR_STREAM_FLAG_HAS_0RTT;
        pkt_type = FNR_PTYPE_0RTT;
        zero_rtt = true;
    } else if ((conn->conn_flag & FNR_CONN_FLAG_0RTT_REJECT) && !fnr_list_empty(&stream->buffered_0rtt)) {
        // What went out in a rejected 0-RTT goes again first.
        int r = fnr_stream_write_buffed_data_to_packets(stream);
        // New data must not overtake the old: frames are written at the stream's running
        // send_offset, so fresh bytes sent first would take the offsets of the rejected ones.
        if (r != FNR_OK) {
            return r;
        }
    }

    size_t sent = 0;
    bool fin_done = false;
    // Data the writer held back last time is no sign of an application that ran dry: its paths
    // are not application-limited (which would mark their rate samples so and hand their pacers
    // a fresh burst on every send).
    bool app_limited_checked = (stream->stream_flag & FNR_STREAM_FLAG_HELD) != 0;
    bool held = false;
    int ret = FNR_OK;
    // Paced by the congestion windows: records are built when they can be sent, not for the whole
    // flow-control window ahead.
    const uint64_t room = stream_send_room(conn);
    // A FIN without data also enters the loop: with len 0 the chunk stays 0, no flow control
    // credit is asked for, and the frame carries just the FIN.
    while (sent < len || (fin && !fin_done)) {
        if (zero_rtt && conn->zero_rtt_count >= FNR_STREAM_MAX_0RTT_PACKETS) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|too many 0rtt packets|zero_rtt_count:%ud|", conn->zero_rtt_count);
            ret = FNR_EAGAIN;
            break;
        }
        size_t chunk = 0;
        if (sent < len) {
            uint64_t credit = 0;
            if (fnr_stream_do_send_flow_ctl(stream, &credit) != FNR_OK || credit == 0) {
                ret = FNR_EAGAIN;
                break;
            }
            // Each frame fills its packet: the last one may go past the room by less than a
            // packet, where a chunk cut to the room would send packets part empty.
            if (sent >= room) {
                held = true;
                ret = FNR_EAGAIN;
                break;
            }
            // With 5000 bytes to send, 2000 of them taken and a credit of 1200, the writer is
            // offered 1200. It may take fewer, so the loop advances by w and not by chunk.
            chunk = static_cast<size_t>(std::min<uint64_t>(len - sent, credit));
        }
        if (!send_queue_room(conn)) {
            ret = FNR_EAGAIN;
            break;
        }
        // Asked once per send, just before the first frame, when it is known that there is data or
        // a FIN to write and a queue slot to put it in.
        if (!app_limited_checked) {
            if (g_hooks.check_paths_app_limited != nullptr) {
                g_hooks.check_paths_app_limited(conn);
            }
            app_limited_checked = true;
        }
        // The FIN is offered with the chunk that reaches the end of the data. Whether it really
        // went out is read from FIN_WRITE afterwards, because a frame that took just part of the
        // chunk cannot carry it.
        const bool chunk_fin = fin && sent + chunk == len;
        size_t w = 0;
        int r = write_frame(stream, pkt_type, chunk_fin, data + sent, chunk, &w);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_stream_frame_to_packet error|");
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
            return r;
        }
        sent += w;
        if (chunk_fin && (stream->stream_flag & FNR_STREAM_FLAG_FIN_WRITE)) {
            fin_done = true;
        }
        if (w == 0 && !fin_done) {
            ret = FNR_EAGAIN;   // the writer found no room; try again in the next step
            break;
        }
    }
    // Tells the next send why this one stopped. HELD stands for the congestion windows alone; a
    // stop for flow control, a full queue or the 0-RTT limit clears it.
    if (held) {
        stream->stream_flag |= FNR_STREAM_FLAG_HELD;
    } else {
        stream->stream_flag &= ~FNR_STREAM_FLAG_HELD;
    }
    if (sent == len && (!fin || fin_done)) {
        fnr_stream_unmark_writable(stream);
    }
    // Keeps a copy in case the server rejects 0-RTT. It has to follow the writing loop, because
    // fnr_stream_buff_data works out the copy's offset from the advanced send_offset.
    if (zero_rtt && (sent > 0 || fin_done)) {
        if (fnr_stream_buff_data(stream, data, sent, fin_done ? 1 : 0) < 0) {
            ret = FNR_ENOMEM;
        }
    }

    const uint64_t now = fnr_clock_now();
    if (conn->first_data_send_time == 0 && !fnr_stream_id_is_uni(stream->stream_id) && sent > 0) {
        conn->first_data_send_time = now;
    }
    fnr_log(FNR_LOG_INFO, conn->log,
            "|ret:%d|stream_id:%ui|stream_send_offset:%ui|pkt_type:%s|buff_1rtt:%d|send_data_size:%uz|offset:%uz|fin:%d|"
            "stream_flag:%d|conn:%p|conn_state:%s|flag:%s|",
            ret, stream->stream_id, stream->send_offset, zero_rtt ? "0RTT" : "SHORT_HEADER", zero_rtt ? 1 : 0, len, sent,
            fin, static_cast<int>(stream->stream_flag), static_cast<void *>(conn),
            fnr_conn_state_to_str(conn->conn_state), fnr_conn_flags_to_str(conn, conn->conn_flag));
    fnr_stream_conn_wakeup(conn);
    fnr_stream_fill_path_info(stream, stream->send_path_info);
    fnr_stream_update_max_pto_count(stream);
    // A send cut short (flow control, the congestion windows) leaves the stream on the write
    // list; its write notice waits for the next step instead of re-entering the application.
    fnr_stream_t *outer = conn->stream_in_send;
    // fnr_process_write_streams skips the stream named here. The earlier value is saved and
    // restored, not cleared, so that a send nested inside another stream's send leaves the outer
    // mark in place.
    conn->stream_in_send = stream;
    // The rest of the function uses locals and the connection but nothing of the stream, which
    // matters if this call leads to the stream being destroyed.
    fnr_stream_conn_logic(conn);
    conn->stream_in_send = outer;

    // Bytes taken are reported even when the loop stopped early with FNR_EAGAIN, and the caller
    // must offer the rest again. A FIN on its own and an empty send without FIN both return 0.
    if (sent > 0) {
        return static_cast<int64_t>(sent);
    }
    if (fin_done) {
        return 0;
    }
    if (len == 0 && !fin) {
        return 0;
    }
    return ret != FNR_OK ? ret : FNR_EAGAIN;
}

int64_t fnr_stream_buff_data(fnr_stream_t *stream, const uint8_t *data, size_t len, int fin)
{
    auto *node = static_cast<fnr_stream_buffed_data_t *>(std::calloc(1, sizeof(fnr_stream_buffed_data_t)));
    if (node == nullptr) {
        fnr_log(FNR_LOG_ERROR, stream->conn->log, "|fnr_calloc error|");
        return FNR_ENOMEM;
    }
    // A bare FIN is kept as a node without data, so that it too can be sent again.
    if (len > 0) {
        node->data = static_cast<uint8_t *>(std::malloc(len));
        if (node->data == nullptr) {
            std::free(node);
            fnr_log(FNR_LOG_ERROR, stream->conn->log, "|fnr_calloc sw_data error|");
            return FNR_ENOMEM;
        }
        std::memcpy(node->data, data, len);
    }
    node->length = static_cast<uint32_t>(len);
    // send_offset already points past these bytes: after writing 100 bytes up to offset 300, the
    // copy starts at 200.
    node->offset = stream->send_offset - len;
    node->fin = fin ? 1 : 0;
    fnr_list_add_tail(&node->list, &stream->buffered_0rtt);
    stream->buffered_0rtt_bytes += len;
    return static_cast<int64_t>(len);
}

namespace {

void buffed_free(fnr_stream_buffed_data_t *node)
{
    fnr_list_del(&node->list);
    std::free(node->data);
    std::free(node);
}

}  // namespace

void fnr_stream_free_buffed_data(fnr_list_head_t *list)
{
    while (!fnr_list_empty(list)) {
        buffed_free(buffed_of(list->next));
    }
}

int fnr_stream_write_buffed_data_to_packets(fnr_stream_t *stream)
{
    fnr_conn_t *conn = stream->conn;
    // Can stop at any node and resume later: on FNR_EAGAIN the unsent rest stays at the front of
    // the list, and the caller tries again in a later step.
    while (!fnr_list_empty(&stream->buffered_0rtt)) {
        fnr_stream_buffed_data_t *node = buffed_of(stream->buffered_0rtt.next);
        bool fin_written = false;
        do {
            uint64_t credit = 0;
            // A node that holds just a FIN needs no credit and must not be blocked by a used-up
            // window.
            if (node->length > 0 &&
                (fnr_stream_do_send_flow_ctl(stream, &credit) != FNR_OK || credit == 0)) {
                return FNR_EAGAIN;
            }
            if (!send_queue_room(conn)) {
                return FNR_EAGAIN;
            }
            auto chunk = static_cast<size_t>(std::min<uint64_t>(node->length, credit));
            bool chunk_fin = node->fin && chunk == node->length;
            size_t w = 0;
            int r = write_frame(stream, FNR_PTYPE_SHORT_HEADER, chunk_fin, node->data, chunk, &w);
            if (r != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_stream_frame_to_packet error|");
                return r;
            }
            fnr_log(FNR_LOG_DEBUG, conn->log, "|resend 1RTT stream packets|stream_id:%ui|offset:%uz|fin:%d|",
                    stream->stream_id, static_cast<size_t>(node->offset), chunk_fin ? 1 : 0);
            // Moves the rest to the front of the buffer, so data stays the pointer to free and a
            // retry starts at its first byte. With 1000 bytes held and 400 taken, 600 remain and
            // the offset rises by 400.
            if (w > 0) {
                std::memmove(node->data, node->data + w, node->length - w);
                node->length -= static_cast<uint32_t>(w);
                node->offset += w;
            }
            fin_written = chunk_fin && (stream->stream_flag & FNR_STREAM_FLAG_FIN_WRITE);
            // Neither bytes nor FIN went out, so the writer had no room; looping on would not end.
            if (w == 0 && !fin_written) {
                return FNR_EAGAIN;
            }
        } while (node->length > 0);
        (void)fin_written;
        buffed_free(node);
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|write 1RTT packets|");
    return FNR_OK;
}

// ---- receiving -------------------------------------------------------------------------------

int fnr_stream_recv_frame(fnr_stream_t *stream, uint64_t offset, const uint8_t *data, size_t len, bool fin,
                          uint64_t *wire_err)
{
    return fnr_stream_recv_frame_at(stream, offset, data, len, fin, fnr_clock_now(), wire_err);
}

int fnr_stream_recv_frame_at(fnr_stream_t *stream, uint64_t offset, const uint8_t *data, size_t len, bool fin,
                             uint64_t now, uint64_t *wire_err)
{
    fnr_conn_t *conn = stream->conn;
    *wire_err = 0;
    // Frames sent before the peer's reset can still arrive after it. They are dropped without an
    // error and without touching flow control.
    if (stream->recv_state >= FNR_RECV_STREAM_ST_RESET_RECVD) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|RESET_RECVD return|stream_id:%ui|", stream->stream_id);
        return FNR_OK;
    }
    // The peer cannot send on a unidirectional stream this endpoint opened, so this is the peer's
    // protocol error, and *wire_err gives the caller the code to close with.
    if (!fnr_stream_has_recv_side(stream)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|stream data on a send-only stream|stream_id:%ui|", stream->stream_id);
        *wire_err = FNR_STREAM_ERR_STREAM_STATE;
        return FNR_EPROTO;
    }
    stream->last_data_time = now;
    const uint64_t end = offset + len;

    // The final size: fixed once, never passed, never below what arrived.
    if (stream->fin_recvd && end > stream->final_size) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|exceed final size|stream_id:%ui|", stream->stream_id);
        *wire_err = FNR_STREAM_ERR_FINAL_SIZE;
        return FNR_EPROTO;
    }
    // Refuses a second FIN at another offset, and a first FIN at 400 when bytes up to 500 have
    // already been seen.
    if (fin && ((stream->fin_recvd && end != stream->final_size) || end < stream->recv_max_offset)) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|final size changed|stream_id:%ui|", stream->stream_id);
        *wire_err = FNR_STREAM_ERR_FINAL_SIZE;
        return FNR_EPROTO;
    }
    // Flow control before anything is stored.
    if (end > stream->recv_max_data) {
        fnr_log(FNR_LOG_ERROR, conn->log,
                "|exceed stream flow control|stream_max_recv_offset:%ui|fc_max_stream_data_can_recv:%ui|", end,
                stream->recv_max_data);
        *wire_err = FNR_STREAM_ERR_FLOW_CONTROL;
        return FNR_EPROTO;
    }
    // Flow control charges the highest offset reached, holes included, not the bytes stored. With
    // 1000 as the highest so far, a frame for [900,1200) costs 200 and one for [1500,1600) costs
    // 600.
    const uint64_t new_bytes = end > stream->recv_max_offset ? end - stream->recv_max_offset : 0;
    if (conn->fc_data_recved + new_bytes > conn->fc_recv_window) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|exceed conn flow control|fc_data_recved:%ui|fc_max_data_can_recv:%ui|",
                conn->fc_data_recved + new_bytes, conn->fc_recv_window);
        *wire_err = FNR_STREAM_ERR_FLOW_CONTROL;
        return FNR_EPROTO;
    }

    // Remembers that the frame brought the final size, so a FIN on bytes already held is processed
    // and not dismissed as a duplicate.
    bool changed = false;
    if (fin && !stream->fin_recvd) {
        if (stream->fin_recv_time == 0) {
            stream->fin_recv_time = now;
        }
        stream->final_size = end;
        stream->fin_recvd = 1;
        if (stream->recv_state == FNR_RECV_STREAM_ST_RECV) {
            stream->recv_state = FNR_RECV_STREAM_ST_SIZE_KNOWN;
        }
        changed = true;
    }

    if (stream->stream_flag & FNR_STREAM_FLAG_DISCARDED) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stream[%ui] data discarded|offset:%ui|len:%ui", stream->stream_id, offset,
                static_cast<uint64_t>(len));
        // Nobody reads it: count it read as well, so the connection's credit keeps moving.
        stream->recv_max_offset += new_bytes;
        conn->fc_data_recved += new_bytes;
        conn->fc_data_read += new_bytes;
        fnr_conn_do_recv_flow_ctl(conn, stream);
        // With the final size known there is nothing more to wait for on a stream nobody reads.
        if (fin) {
            fnr_stream_close_discarded_stream(stream);
        }
        return FNR_OK;
    }

    uint64_t stored = 0;
    if (len > 0) {
        // Cuts off the part already in order: a frame at offset 50 with 100 bytes contiguous is
        // stored from 100. If it ends at or below 100, the list need not be searched.
        const uint64_t start = std::max(offset, stream->recv_contiguous);
        int r = start < end ? store_bytes(stream, start, end, offset, data, &stored) : FNR_ESTREAM_DONE;
        if (r == FNR_ESTREAM_DONE) {
            if (!changed) {
                fnr_log(FNR_LOG_DEBUG, conn->log, "|already recvd|data_offset:%ui|data_length:%ud|merged_offset_end:%ui|",
                        offset, static_cast<uint32_t>(len), stream->recv_contiguous);
                // No credit is lost by leaving here: when all the bytes are held already, the
                // frame cannot reach past recv_max_offset.
                return FNR_ESTREAM_DONE;
            }
        } else if (r != FNR_OK) {
            // Bytes stored before a memory failure are valid and stay.
            if (stored == 0) {
                return r;
            }
        }
    } else if (!changed) {
        return FNR_ESTREAM_DONE;
    }

    // Charged after storing, so a frame that store_bytes refused for budget or piece count uses no
    // connection credit and can be counted when it is sent again.
    if (new_bytes > 0) {
        conn->fc_data_recved += new_bytes;
        stream->recv_max_offset = end;
    }
    // For a stream with this flag the connection's credit follows what arrived in order, not what
    // was read. An application slow to read it then does not hold up the connection's other
    // streams.
    if ((stream->stream_flag & FNR_STREAM_FLAG_OWN_BUDGET) && stream->recv_contiguous > stream->conn_credit_offset) {
        fnr_stream_credit_conn_to(stream, stream->recv_contiguous);
        fnr_conn_do_recv_flow_ctl(conn, stream);
    }
    // No hole is left below the final size. The stream is put on the read list even when no data
    // is unread, because an empty stream or a FIN that came last still has to be delivered.
    if (stream->fin_recvd && stream->recv_contiguous == stream->final_size) {
        if (!fnr_list_empty(&stream->recv_frames)) {
            // The list is sorted, so its last piece is the one that ends at the final size.
            frame_of(stream->recv_frames.prev)->fin = 1;
        }
        if (stream->recv_state == FNR_RECV_STREAM_ST_SIZE_KNOWN) {
            stream->recv_state = FNR_RECV_STREAM_ST_DATA_RECVD;
            stream->all_recv_time = now;
            fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_stream_ready_to_read all recvd|");
        }
        fnr_stream_ready_to_read(stream);
    } else if (stream->next_read_offset < stream->recv_contiguous) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|fnr_stream_ready_to_read part recvd|");
        fnr_stream_ready_to_read(stream);
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_length:%ui|merged_offset_end:%ui|stream_id:%ui|", stream->final_size,
            stream->recv_contiguous, stream->stream_id);
    return FNR_OK;
}

namespace {

// A piece leaves the stream's read list (already unlinked) and the connection's count.
void uncount_read_piece(fnr_stream_t *stream)
{
    stream->recv_frames_count--;
    uncount_piece(stream->conn, 1);
}

// A read of a stream reset by the peer: RESET_READ, off the read list, closed when due.
bool read_reset(fnr_stream_t *stream)
{
    // The first read after the reset moves the state on, and later reads find RESET_READ, so the
    // application gets FNR_ESTREAM_RESET each time it tries.
    if (stream->recv_state != FNR_RECV_STREAM_ST_RESET_RECVD && stream->recv_state != FNR_RECV_STREAM_ST_RESET_READ) {
        return false;
    }
    stream->recv_state = FNR_RECV_STREAM_ST_RESET_READ;
    fnr_stream_unmark_readable(stream);
    // A stream already on its way to closing is not considered for closing again.
    if (!(stream->stream_flag & FNR_STREAM_FLAG_CLOSING)) {
        fnr_stream_maybe_need_close_nocheck(stream);
    }
    return true;
}

// The end of a read of `read` bytes: the FIN, the states, the read list and the credit.
int64_t finish_read(fnr_stream_t *stream, size_t read, int *fin)
{
    // Can be true on several reads, as a read at the end of the stream reports the FIN again. The
    // time is recorded once, and the state moves from DATA_RECVD to DATA_READ once.
    if (stream->fin_recvd && stream->next_read_offset == stream->final_size) {
        *fin = 1;
        if (stream->fin_read_time == 0) {
            stream->fin_read_time = fnr_clock_now();
        }
        if (stream->recv_state == FNR_RECV_STREAM_ST_DATA_RECVD) {
            stream->recv_state = FNR_RECV_STREAM_ST_DATA_READ;
            if (!(stream->stream_flag & FNR_STREAM_FLAG_CLOSING)) {
                fnr_stream_maybe_need_close_nocheck(stream);
            }
        }
    }
    // Gives the bytes read back to the connection's window; the stream's own window is looked at
    // last, once the read position and states are settled.
    fnr_stream_credit_conn_to(stream, stream->next_read_offset);
    // Has to come after the state change above, or a FIN just delivered would still look readable
    // and keep the stream on the read list.
    if (!has_readable(stream)) {
        fnr_stream_unmark_readable(stream);
    }
    fnr_stream_do_recv_flow_ctl(stream);
    if (read > 0) {
        return static_cast<int64_t>(read);
    }
    // Keeps the two empty results apart: 0 is the end of the stream, FNR_EAGAIN means nothing is
    // readable yet.
    return *fin ? 0 : FNR_EAGAIN;
}

// The first piece when it holds the next bytes to read, pieces read through already given back;
// NULL when nothing is readable.
fnr_stream_frame_t *next_readable_piece(fnr_stream_t *stream)
{
    fnr_list_head_t *head = &stream->recv_frames;
    while (!fnr_list_empty(head)) {
        fnr_stream_frame_t *f = frame_of(head->next);
        // The first piece lies behind a hole: it starts at or past the contiguous end, or past the
        // next byte to read. Later pieces start higher still, so none needs a look.
        if (f->offset >= stream->recv_contiguous || f->offset > stream->next_read_offset) {
            return nullptr;
        }
        if (frame_end(f) > stream->next_read_offset) {
            return f;
        }
        // The piece lies wholly below the read position, so it is dropped and the next one tried.
        fnr_stream_frame_free(f);
        uncount_read_piece(stream);
    }
    return nullptr;
}

}  // namespace

int64_t fnr_stream_recv(fnr_stream_t *stream, uint8_t *buf, size_t size, int *fin)
{
    *fin = 0;
    if (read_reset(stream)) {
        return FNR_ESTREAM_RESET;
    }
    size_t read = 0;
    fnr_stream_frame_t *f;
    while (read < size && (f = next_readable_piece(stream)) != nullptr) {
        // Where to resume inside the piece: with the piece at offset 1000 and 1300 as the next
        // byte to read, copying starts at byte 300 of its data.
        uint64_t from = std::max(f->consumed, stream->next_read_offset - f->offset);
        uint64_t avail = f->data_length - from;
        uint64_t take = std::min<uint64_t>(avail, size - read);
        std::memcpy(buf + read, f->data + from, take);
        read += take;
        stream->next_read_offset += take;
        f->consumed = from + take;
        // A piece read to its end is given back at once. A partly read one stays at the front of
        // the list, and consumed marks where the next read goes on.
        if (take == avail) {
            fnr_stream_frame_free(f);
            uncount_read_piece(stream);
        }
    }
    return finish_read(stream, read, fin);
}

int64_t fnr_stream_recv_take(fnr_stream_t *stream, uint64_t max, const uint8_t **data, fnr_stream_frame_t **piece,
                             int *fin)
{
    *fin = 0;
    *data = nullptr;
    *piece = nullptr;
    if (read_reset(stream)) {
        return FNR_ESTREAM_RESET;
    }
    size_t read = 0;
    if (fnr_stream_frame_t *f = next_readable_piece(stream); f != nullptr) {
        const uint64_t from = std::max(f->consumed, stream->next_read_offset - f->offset);
        // A piece is handed over whole or not at all: with 1200 unread bytes and max at 1000 the
        // read position stays put, and the caller can use fnr_stream_recv to copy part of it.
        if (f->data_length - from > max) {
            return FNR_ELIMIT;
        }
        read = static_cast<size_t>(f->data_length - from);
        *data = f->data + from;
        *piece = f;
        stream->next_read_offset += read;
        f->consumed = f->data_length;
        // Ownership passes to the caller here. The piece leaves the stream's list and counts, and
        // *data points into its buffer until the caller hands it to fnr_stream_piece_release.
        fnr_list_del(&f->list);
        uncount_read_piece(stream);
    }
    return finish_read(stream, read, fin);
}

void fnr_stream_piece_release(fnr_stream_frame_t *piece)
{
    fnr_stream_frame_free(piece);
}

void fnr_stream_frame_free(fnr_stream_frame_t *frame)
{
    if (frame == nullptr) {
        return;
    }
    // For a piece from fnr_stream_recv_take this is the second unlinking of the same node, so
    // fnr_list_del has to leave a node it can be called on again.
    fnr_list_del(&frame->list);
    fnr_piece_buf_put(frame->data, frame->data_cap);
    fnr_piece_record_put(frame);
}

// Returns all the out-of-order memory still charged to the stream, on the stream, the connection
// and the engine. Freeing the pieces does not touch these counters, so dropping a stream's pieces
// in bulk needs this call as well.
void fnr_stream_release_ooo(fnr_stream_t *stream) { ooo_account(stream, 0, stream->recv_ooo_held); }

void fnr_stream_free_recv_frames(fnr_list_head_t *list)
{
    while (!fnr_list_empty(list)) {
        fnr_stream_frame_free(frame_of(list->next));
    }
}

uint64_t fnr_stream_recv_buffered_bytes(const fnr_stream_t *stream)
{
    uint64_t n = 0;
    for (const fnr_list_head_t *l = stream->recv_frames.next; l != &stream->recv_frames; l = l->next) {
        const auto *f = reinterpret_cast<const fnr_stream_frame_t *>(l);
        // Counts unread bytes, those behind a gap included: a piece of 1000 bytes with 300
        // consumed adds 700.
        n += f->data_length - std::min<uint64_t>(f->consumed, f->data_length);
    }
    return n;
}

// ---- lists and walks -------------------------------------------------------------------------

void fnr_stream_ready_to_read(fnr_stream_t *stream)
{
    if (stream->encrypt_level != FNR_ENC_LEV_1RTT) {
        return;
    }
    // The flag mirrors membership of the read list, and the two must change together: adding a
    // linked node again would corrupt the list.
    if (!(stream->stream_flag & FNR_STREAM_FLAG_READ_LIST)) {
        stream->stream_flag |= FNR_STREAM_FLAG_READ_LIST;
        fnr_list_add_tail(&stream->read_link, &stream->conn->conn_read_streams);
    }
    fnr_stream_conn_wakeup(stream->conn);
}

void fnr_stream_mark_writable(fnr_stream_t *stream)
{
    if (stream->encrypt_level != FNR_ENC_LEV_1RTT) {
        return;
    }
    if (!(stream->stream_flag & FNR_STREAM_FLAG_WRITE_LIST)) {
        stream->stream_flag |= FNR_STREAM_FLAG_WRITE_LIST;
        fnr_list_add_tail(&stream->write_link, &stream->conn->conn_write_streams);
    }
    // Runs even when the stream was on the list already, since the connection may have gone idle
    // in the meantime.
    fnr_stream_conn_wakeup(stream->conn);
}

void fnr_stream_unmark_writable(fnr_stream_t *stream)
{
    // Guarded by the flag, so it may be called repeatedly and on streams that were never marked.
    if (stream->stream_flag & FNR_STREAM_FLAG_WRITE_LIST) {
        stream->stream_flag &= ~FNR_STREAM_FLAG_WRITE_LIST;
        fnr_list_del(&stream->write_link);
    }
}

void fnr_stream_unmark_readable(fnr_stream_t *stream)
{
    if (stream->stream_flag & FNR_STREAM_FLAG_READ_LIST) {
        stream->stream_flag &= ~FNR_STREAM_FLAG_READ_LIST;
        fnr_list_del(&stream->read_link);
    }
}

void fnr_process_write_streams(fnr_conn_t *conn)
{
    // The list is moved aside so that callbacks may add, remove or destroy any stream.
    fnr_list_head_t pending;
    fnr_list_init(&pending);
    list_splice_tail(&conn->conn_write_streams, &pending);
    int cnt = 0;
    while (!fnr_list_empty(&pending)) {
        fnr_list_head_t *link = pending.next;
        fnr_stream_t *s = STREAM_OF(link, write_link);
        // The stream goes back to the real list before its callback runs. A send in the callback
        // that takes everything can then unmark it as usual, and one that does nothing leaves it
        // listed for the next step. As the walk drains pending, a stream that stays listed is not
        // visited twice.
        fnr_list_del(link);
        fnr_list_add_tail(link, &conn->conn_write_streams);
        if (s == conn->stream_in_send) {
            continue;
        }
        // With the windows full a notice would only cost the application a send that takes
        // nothing: this stream and the ones after it keep their places at the head of the list
        // and are told first when acknowledgements open the windows again.
        if (stream_send_room(conn) == 0) {
            // Undoes the move just made and puts the waiting streams ahead of those already told:
            // with A notified and B and C still waiting, the list becomes B C A.
            fnr_list_del(link);
            list_add_after(link, &pending);
            list_splice_head(&pending, &conn->conn_write_streams);
            return;
        }
        // Skipped but still listed, so the stream is looked at again in a later step, when the
        // block may be gone.
        if ((s->stream_flag & FNR_STREAM_FLAG_DATA_BLOCKED) || (conn->conn_flag & FNR_CONN_FLAG_DATA_BLOCKED)) {
            fnr_log(FNR_LOG_DEBUG, conn->log, "|DATA_BLOCKED|stream_id:%ui|conn:%p|", s->stream_id, static_cast<void *>(conn));
            continue;
        }
        if ((conn->conn_flag & FNR_CONN_FLAG_0RTT_REJECT) && !fnr_list_empty(&s->buffered_0rtt)) {
            int r = fnr_stream_write_buffed_data_to_packets(s);
            // FNR_EAGAIN is no failure here: the rest of the rejected 0-RTT data waits, and until
            // it is out the application is not asked for new data.
            if (r != FNR_OK && r != FNR_EAGAIN) {
                fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
            }
            if (!fnr_list_empty(&s->buffered_0rtt)) {
                continue;
            }
        }
        fnr_stream_notify_pt cb = s->stream_cbs->stream_write_notify;
        if (cb == nullptr) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|stream_write_notify is NULL|flag:%d|stream_id:%ui|conn:%p|",
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
            // The streams not visited yet must go back before returning, because pending lives on
            // this stack frame and their links would point into it.
            list_splice_tail(&pending, &conn->conn_write_streams);
            return;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_write_notify|flag:%d|stream_id:%ui|conn:%p|cnt:%d|",
                static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn), ++cnt);
        // A negative return raises an internal error on the connection, but the walk goes on with
        // the remaining streams.
        int ret = cb(s, s->user_data);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|stream_write_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", ret,
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
        }
    }
}

void fnr_process_read_streams(fnr_conn_t *conn)
{
    fnr_list_head_t pending;
    fnr_list_init(&pending);
    // The same scheme as in the write walk, without the checks for send room and blocking: the
    // streams are moved aside and go back one by one before their callbacks.
    list_splice_tail(&conn->conn_read_streams, &pending);
    while (!fnr_list_empty(&pending)) {
        fnr_list_head_t *link = pending.next;
        fnr_stream_t *s = STREAM_OF(link, read_link);
        fnr_list_del(link);
        // A stream whose callback leaves something unread stays listed and is told again in the
        // next step. finish_read takes it off once nothing is readable.
        fnr_list_add_tail(link, &conn->conn_read_streams);
        fnr_stream_notify_pt cb = s->stream_cbs->stream_read_notify;
        if (cb == nullptr) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|stream_read_notify is NULL|flag:%d|stream_id:%ui|conn:%p|",
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
            // As in the write walk, the unvisited streams cannot stay linked to a list head on the
            // stack.
            list_splice_tail(&pending, &conn->conn_read_streams);
            return;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stream_read_notify|flag:%d|stream_id:%ui|conn:%p|",
                static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
        int ret = cb(s, s->user_data);
        if (ret < 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|stream_read_notify err:%d|flag:%d|stream_id:%ui|conn:%p|", ret,
                    static_cast<int>(s->stream_flag), s->stream_id, static_cast<void *>(conn));
            fnr_stream_conn_raise_error(conn, FNR_STREAM_ERR_INTERNAL);
        }
    }
}
