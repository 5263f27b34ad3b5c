#include "quic/transport/datagram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/common/byte_buf.h"
#include "quic/common/clock.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/tls/tls.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

constexpr uint64_t INTERNAL_ERROR = 0x01;
// DATAGRAM type byte and two-byte Length.
constexpr size_t DGRAM_FRAME_OVERHEAD = 3;
// Packet protection and the rest of what the peer's UDP payload limit must also hold.
constexpr size_t DGRAM_UDP_OVERHEAD = 35;
constexpr size_t PN_LEN = 4;

fnr_datagram_conn_hooks_t g_hooks{};

// ---- the verdict ledger ----------------------------------------------------------------------

struct LedgerEntry {
    uint64_t attempt_start;   // when the current attempt of the id began (write or resend)
    uint64_t held_start;      // the queue's held clock then
    uint8_t open;             // waits for its verdict
};

// Open datagram ids in a ring indexed by id: ids [base, base + span) are held, the entry at
// base is always open (closed ones at the front are trimmed).
class Ledger {
public:
    explicit Ledger(uint64_t create_time) : create_time_(create_time) {}

    uint64_t create_time() const { return create_time_; }
    size_t open_count() const { return open_count_; }

    LedgerEntry *find(uint64_t id)
    {
        if (span_ == 0 || id < base_ || id - base_ >= span_) {
            return nullptr;
        }
        return &slot(id);
    }

    // Opens id (or starts a new attempt of an open one) at now. False when id lies too far below
    // the ids held to be remembered.
    bool open(uint64_t id, uint64_t now, uint64_t held, fnr_log_t *log)
    {
        LedgerEntry *e = find(id);
        if (e == nullptr) {
            if (span_ == 0) {
                base_ = id;
                reserve(1);
                span_ = 1;
                slot(id) = {};
            } else if (id < base_) {
                uint64_t need = base_ - id + span_;
                if (need > FNR_DGRAM_LEDGER_MAX) {
                    fnr_log(FNR_LOG_WARN, log, "|datagram ledger full|dgram_id:%ui|", id);
                    return false;
                }
                reserve(need);
                for (uint64_t i = id; i < base_; i++) {
                    slot(i) = {};
                }
                base_ = id;
                span_ = need;
            } else {
                while (span_ > 0 && id - base_ + 1 > FNR_DGRAM_LEDGER_MAX) {
                    fnr_log(FNR_LOG_WARN, log, "|datagram ledger full|forgotten dgram_id:%ui|", base_);
                    LedgerEntry &front = slot(base_);
                    if (front.open != 0) {
                        front.open = 0;
                        open_count_--;
                    }
                    trim();
                }
                if (span_ == 0) {
                    return open(id, now, held, log);
                }
                uint64_t need = id - base_ + 1;
                reserve(need);
                for (uint64_t i = base_ + span_; i <= id; i++) {
                    slot(i) = {};
                }
                span_ = need;
            }
            e = find(id);
        }
        if (e->open == 0) {
            e->open = 1;
            open_count_++;
        }
        e->attempt_start = now;
        e->held_start = held;
        return true;
    }

    void close(uint64_t id)
    {
        LedgerEntry *e = find(id);
        if (e == nullptr || e->open == 0) {
            return;
        }
        e->open = 0;
        open_count_--;
        trim();
    }

private:
    void trim()
    {
        while (span_ > 0 && slot(base_).open == 0) {
            base_++;
            span_--;
        }
    }

    // Room for `need` consecutive ids from base_ (a power-of-two ring).
    void reserve(uint64_t need)
    {
        if (ring_.size() >= need) {
            return;
        }
        size_t cap = std::max<size_t>(ring_.size(), 64);
        while (cap < need) {
            cap *= 2;
        }
        std::vector<LedgerEntry> grown(cap);
        for (uint64_t i = base_; i < base_ + span_; i++) {
            grown[i & (cap - 1)] = slot(i);
        }
        ring_.swap(grown);
        mask_ = cap - 1;
    }

    // The entry of id in the ring (its size a power of two, mask_ kept with it: the size of a
    // vector of 24-byte entries is a division, and every datagram looks ids up several times).
    LedgerEntry &slot(uint64_t id) { return ring_[id & mask_]; }

    std::vector<LedgerEntry> ring_;
    uint64_t mask_ = 0;
    uint64_t base_ = 0;
    uint64_t span_ = 0;
    size_t open_count_ = 0;
    uint64_t create_time_;
};

// The ledger hangs off its connection (fnr_conn_t::dgram_ledger) and goes with it.
Ledger *find_ledger(const fnr_conn_t *conn)
{
    auto *l = static_cast<Ledger *>(conn->dgram_ledger);
    if (l != nullptr && l->create_time() != conn->conn_create_time) {
        // A connection record reused without fnr_datagram_conn_release: start afresh.
        delete l;
        const_cast<fnr_conn_t *>(conn)->dgram_ledger = nullptr;
        return nullptr;
    }
    return l;
}

Ledger *ledger_of(const fnr_conn_t *conn)
{
    Ledger *l = find_ledger(conn);
    if (l == nullptr) {
        l = new Ledger(conn->conn_create_time);
        const_cast<fnr_conn_t *>(conn)->dgram_ledger = l;
    }
    return l;
}

// ---- connection seams ------------------------------------------------------------------------

void raise_error(fnr_conn_t *conn, uint64_t code)
{
    if (g_hooks.raise_error != nullptr) {
        g_hooks.raise_error(conn, code);
        return;
    }
    if (conn->conn_err != 0) {
        return;
    }
    conn->conn_err = code;
    if (conn->conn_close_msg == nullptr) {
        conn->conn_close_msg = "local error";
    }
    conn->conn_flag |= FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_CLOSING_NOTIFY;
    fnr_log(FNR_LOG_ERROR, conn->log, "|conn:%p|err:0x%xi|%s|", static_cast<void *>(conn), code,
            conn->conn_close_msg);
}

void check_paths_app_limited(fnr_conn_t *conn)
{
    if (g_hooks.check_paths_app_limited != nullptr) {
        g_hooks.check_paths_app_limited(conn);
    }
}

bool ready_to_send_early_data(fnr_conn_t *conn)
{
    if (g_hooks.ready_to_send_early_data != nullptr) {
        return g_hooks.ready_to_send_early_data(conn);
    }
    return conn->tls != nullptr && fnr_tls_is_ready_to_send_early_data(conn->tls);
}

int buff_0rtt(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t id, uint32_t qos)
{
    if (g_hooks.buff_0rtt_datagram != nullptr) {
        return g_hooks.buff_0rtt_datagram(conn, data, len, id, qos);
    }
    return fnr_datagram_buff_0rtt(conn, data, len, id, qos);
}

// ---- small helpers ---------------------------------------------------------------------------

bool has_flag(const fnr_conn_t *conn, uint64_t flag) { return (conn->conn_flag & flag) != 0; }
bool can_send_1rtt(const fnr_conn_t *conn) { return has_flag(conn, FNR_CONN_FLAG_CAN_SEND_1RTT); }
bool closing(const fnr_conn_t *conn) { return conn->conn_state > FNR_CONN_STATE_ESTABED; }

uint32_t peer_max_frame_size(const fnr_conn_t *conn)
{
    return conn->remote_settings != nullptr ? conn->remote_settings->max_datagram_frame_size : 0;
}

size_t cid_len(const fnr_cid_set_t *set) { return set != nullptr ? set->user_cid.cid_len : 0; }

size_t fec_reserve(const fnr_conn_t *conn)
{
    return conn->conn_settings.fec_params.fec_on != 0 ? FNR_PO_FEC_RESERVED : 0;
}

// A short header on the path: its own DCID goes in (the writer rebuilds the header for it), and
// the peer may give each path IDs of another length than the connection's first one.
size_t path_short_header_size(const fnr_conn_t *conn, const fnr_path_t *path)
{
    const size_t len = path->dcid.cid_len != 0 ? path->dcid.cid_len : cid_len(conn->dcid_set);
    return 1 + len + PN_LEN;
}

// The connection's MSS holds on every path it has: the longest of their short headers.
size_t short_header_size(const fnr_conn_t *conn)
{
    size_t longest = 1 + cid_len(conn->dcid_set) + PN_LEN;
    const fnr_list_head_t *head = &conn->conn_paths_list;
    if (head->next == nullptr) {
        return longest;
    }
    for (const fnr_list_head_t *n = head->next; n != head; n = n->next) {
        const auto *path = reinterpret_cast<const fnr_path_t *>(reinterpret_cast<const uint8_t *>(n) -
                                                                offsetof(fnr_path_t, link));
        if (path->state < FNR_PATH_STATE_CLOSING) {
            longest = std::max(longest, path_short_header_size(conn, path));
        }
    }
    return longest;
}

const fnr_datagram_callbacks_t &cbs(const fnr_conn_t *conn) { return conn->app_proto_cbs.dgram_cbs; }

bool upper_exists(const fnr_conn_t *conn) { return has_flag(conn, FNR_CONN_FLAG_UPPER_CONN_EXIST); }

uint32_t u32(size_t v) { return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX)); }

// A frame writer or 0-RTT copy failure: the connection ends with INTERNAL_ERROR.
int write_failed(fnr_conn_t *conn, int ret)
{
    raise_error(conn, INTERNAL_ERROR);
    return ret;
}

// The held clock at now: its value at the last send pass, plus the part of the current hold
// the paths are to blame for. That part ends at now, or earlier at the pacer's due time (a
// pacer that held the queue) or, without one, when the first ACK since would have come had
// the peer answered at once (its arrival less the ACK delay the peer reports, which holds the
// peer's own late loop): a loop that woke later than that was late itself (a busy core), and
// its lateness is no wait the paths imposed; nor is the peer's. Under a pacer the ACKs received
// meanwhile do not end the hold, so a loop busy with them does not hide the pacer's hold.
uint64_t held_clock_at(const fnr_conn_t *conn, uint64_t now)
{
    const uint64_t from = conn->dgram_held_from;
    if (from == 0) {
        return conn->dgram_held_clock;
    }
    uint64_t end = now;
    if (conn->dgram_held_due != 0) {
        end = std::min(end, conn->dgram_held_due);
    } else if (conn->dgram_held_release != 0) {
        end = std::min(end, conn->dgram_held_release);
    }
    return conn->dgram_held_clock + (end > from ? end - from : 0);
}

uint64_t sojourn_interval(const fnr_conn_t *conn)
{
    const fnr_conn_settings_t &s = conn->conn_settings;
    return s.dgram_sojourn_interval != 0 ? s.dgram_sojourn_interval : 20 * s.dgram_sojourn_limit;
}

// The sojourn bound: once every datagram sent for dgram_sojourn_interval had waited longer than
// dgram_sojourn_limit between its write and its first send, and datagrams written before the
// last of them left still wait behind it, the queue is one the paths cannot drain (their pacing
// and windows, not the application, set the pace) and a new datagram would only lengthen it.
// Refusing it is the tail drop of a router queue bounded in time: the inner flows see the loss
// and back off, and a ping behind a bulk transfer waits about the bound here. A queue that
// drained lets the next datagram in whatever the last sample said: so does one that drained of
// what was waiting when that sample was taken.
//
// One late sample, or a run of them shorter than the interval, is no standing queue. A sender
// that did not run for a few milliseconds (a busy core beside it) sends what it had written late
// and at once, and the first datagrams written after that may still wait behind the tail of it
// (the pacer spreads a backlog out); judged on the last sample alone that refused writes of a
// flow at a twentieth of the path's rate every time the core was busy. The judgement is the
// minimum wait over the interval, as a queue the paths drain shows a short wait again within it.
// And the wait judged is the one the paths imposed (the held clock): under a heavily loaded
// core the loop may be late for its pacer or its ACKs for most of the interval, and a queue
// that waited for the loop rather than for the paths is no queue the paths cannot drain.
bool over_sojourn_bound(const fnr_conn_t *conn)
{
    const uint64_t limit = conn->conn_settings.dgram_sojourn_limit;
    const uint64_t since = conn->dgram_sojourn_above_since;
    return limit != 0 && since != 0 && fnr_clock_now() >= since + sojourn_interval(conn) &&
           conn->dgram_sent_id_end < conn->dgram_sojourn_mark;
}

// An expedited datagram does not wait in the queue the bound judges: only the packet limit
// holds it back.
bool expedited(const fnr_conn_t *conn, uint32_t qos, bool on_path)
{
    return qos == FNR_DGRAM_QOS_EXPEDITE && !on_path && can_send_1rtt(conn);
}

bool queue_full(fnr_conn_t *conn, bool expedite = false)
{
    fnr_send_queue_t *q = conn->conn_send_queue;
    if (q != nullptr && fnr_send_queue_can_write(q) && (expedite || !over_sojourn_bound(conn))) {
        return false;
    }
    if (q != nullptr && fnr_send_queue_can_write(q)) {
        // sndq_full brings the write notice at the connection's next processing, when the
        // bound is looked at again.
        q->sndq_full = 1;
        conn->dgram_sojourn_refused++;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|datagram sojourn over bound|sojourn:%ui|limit:%ui|",
                conn->dgram_sojourn_last, conn->conn_settings.dgram_sojourn_limit);
        return true;
    }
    if (q != nullptr) {
        q->sndq_full = 1;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|too many packets used|ctl_packets_used:%ud|",
            q != nullptr ? u32(q->sndq_packets_used) : 0u);
    return true;
}

// The peer offered no DATAGRAM: -680 once its parameters are known (1-RTT), else wait.
int peer_offers_none(fnr_conn_t *conn, bool with_size, size_t len)
{
    if (can_send_1rtt(conn)) {
        if (with_size) {
            fnr_log(FNR_LOG_INFO, conn->log, "|%s |does not support datagram|size:%ud|", conn->addr_str, u32(len));
        } else {
            fnr_log(FNR_LOG_INFO, conn->log, "|%s |does not support datagram|", conn->addr_str);
        }
        return FNR_EDGRAM_OFF;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|waiting_for_max_datagram_frame_size_from_peer|");
    conn->conn_flag |= FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
    return FNR_EAGAIN;
}

bool may_send_0rtt(fnr_conn_t *conn)
{
    return conn->conn_type == FNR_CONN_TYPE_CLIENT && conn->conn_state == FNR_CONN_STATE_C_INITIAL_SENT &&
           ready_to_send_early_data(conn);
}

int refuse_0rtt(fnr_conn_t *conn)
{
    fnr_log(FNR_LOG_DEBUG, conn->log, "|does_not_support_0rtt_when_sending_datagram|");
    conn->conn_flag |= FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
    return FNR_EAGAIN;
}

bool too_many_0rtt(fnr_conn_t *conn)
{
    if (conn->zero_rtt_count < FNR_DGRAM_MAX_0RTT_PACKETS) {
        return false;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|too many 0rtt packets|zero_rtt_count:%ud|", conn->zero_rtt_count);
    conn->conn_flag |= FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
    return true;
}

// A datagram went into a packet: count it and open its id for a verdict. One that waits its turn
// moves the end of the queue the sojourn bound judges.
void on_written(fnr_conn_t *conn, uint64_t id, bool expedite)
{
    conn->dgram_sent_count++;
    if (!expedite) {
        conn->dgram_queued_id_end = std::max(conn->next_dgram_id, id + 1);
    }
    const uint64_t now = fnr_clock_now();
    (void)ledger_of(conn)->open(id, now, held_clock_at(conn, now), conn->log);
}

// One datagram into a packet of pkt_type; the id is reported through *id.
int write_one(fnr_conn_t *conn, uint32_t pkt_type, const uint8_t *data, size_t len, uint64_t *id, bool given,
              uint32_t qos, uint64_t path_id, bool on_path)
{
    int ret = fnr_write_datagram_frame_to_packet(conn, pkt_type, data, len, id, given, qos, path_id, on_path);
    if (ret != FNR_OK) {
        return ret;
    }
    on_written(conn, *id, pkt_type == FNR_PTYPE_SHORT_HEADER && expedited(conn, qos, on_path));
    return FNR_OK;
}

void arm_probe(fnr_conn_t *conn, const uint8_t *data, size_t len, uint32_t qos, const uint64_t *path_id)
{
    fnr_byte_buf_t *b = conn->last_dgram;
    if (conn->conn_settings.dgram_probe_interval == 0 || conn->dgram_probe_timer < 0 || qos > FNR_DGRAM_PROBE_MAX_QOS ||
        b == nullptr || b->capacity < len || conn->conn_timer_manager == nullptr) {
        return;
    }
    memcpy(b->buf, data, len);
    b->len = len;
    b->consumed = 0;
    if (path_id != nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|start_dgram_probe_timer|data_len:%z|path_id:%ui|", len, *path_id);
    } else {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|start_dgram_probe_timer|data_len:%z|", len);
    }
    int ret = fnr_timer_gp_timer_set(conn->conn_timer_manager, conn->dgram_probe_timer,
                                     fnr_clock_now() + conn->conn_settings.dgram_probe_interval);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|set dgram probe timer error|%d|", ret);
    }
}

// What every successful send ends with: the engine's active queue, the probe copy, the kick.
void success_tail(fnr_conn_t *conn, const uint8_t *data, size_t len, uint32_t qos, const uint64_t *path_id)
{
    fnr_engine_t *e = conn->engine;
    if (e != nullptr && e->conns_wakeup_pq != nullptr && e->conns_active_pq != nullptr) {
        fnr_engine_remove_wakeup_queue(e, conn);
        if (fnr_engine_add_active_queue(e, conn) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|add active queue error|");
        }
    }
    arm_probe(conn, data, len, qos, path_id);
    if (g_hooks.kick != nullptr) {
        g_hooks.kick(conn);
    }
}

size_t path_mss(fnr_conn_t *conn, const fnr_path_t *path)
{
    if (!can_send_1rtt(conn)) {
        return conn->dgram_mss;
    }
    size_t room = path_short_header_size(conn, path) + DGRAM_FRAME_OVERHEAD + fec_reserve(conn);
    if (path->path_mtu < room) {
        return 0;
    }
    return std::min<size_t>(conn->dgram_mss, path->path_mtu - room);
}

bool path_usable(const fnr_path_t *path)
{
    return path->state == FNR_PATH_STATE_INIT || path->state == FNR_PATH_STATE_VALIDATING ||
           path->state == FNR_PATH_STATE_ACTIVE;
}

bool carries_datagram(const fnr_packet_out_t *po)
{
    return po != nullptr && (po->po_frame_types & fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM)) != 0;
}

}  // namespace

void fnr_datagram_set_conn_hooks(const fnr_datagram_conn_hooks_t *hooks)
{
    g_hooks = hooks != nullptr ? *hooks : fnr_datagram_conn_hooks_t{};
}

// ---- MSS and user data -----------------------------------------------------------------------

size_t fnr_datagram_get_mss(const fnr_conn_t *conn) { return conn != nullptr ? conn->dgram_mss : 0; }

void fnr_datagram_record_mss(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return;
    }
    const bool one_rtt = can_send_1rtt(conn);
    const uint16_t old_mss = conn->dgram_mss;
    size_t header = 0;
    bool compute = true;
    if (one_rtt) {
        header = short_header_size(conn);
    } else if (conn->conn_type == FNR_CONN_TYPE_CLIENT) {
        // 0-RTT long header without token: type, version, two CIDs with lengths, Length, PN.
        header = 1 + 4 + 1 + cid_len(conn->dcid_set) + 1 + cid_len(conn->scid_set) + 2 + PN_LEN;
    } else {
        conn->dgram_mss = 0;
        compute = false;
    }

    if (compute) {
        const size_t reserve = fec_reserve(conn);
        const uint64_t p = conn->pmtud_pkt_size;
        const uint64_t m = conn->remote_settings != nullptr ? conn->remote_settings->max_udp_payload_size : 0;
        const uint32_t f = peer_max_frame_size(conn);
        uint64_t mss = 0;
        if (p >= header + DGRAM_FRAME_OVERHEAD + reserve && f > 2) {
            const uint64_t by_udp = m > header + DGRAM_UDP_OVERHEAD + reserve ? m - (header + DGRAM_UDP_OVERHEAD + reserve)
                                                                             : 0;
            mss = std::min({p - (header + DGRAM_FRAME_OVERHEAD + reserve), by_udp,
                            static_cast<uint64_t>(f - DGRAM_FRAME_OVERHEAD)});
        }
        conn->dgram_mss = static_cast<uint16_t>(std::min<uint64_t>(mss, UINT16_MAX));

        // A smaller MSS is news too (the path MTU fell back): an application that went on with
        // the old one would have every larger datagram refused.
        if (conn->dgram_mss > old_mss || (conn->dgram_mss != 0 && conn->dgram_mss < old_mss)) {
            conn->conn_flag |= FNR_CONN_FLAG_DGRAM_MSS_NOTIFY;
            conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_NO_DGRAM_NOTIFIED);
        } else if (one_rtt && conn->dgram_mss == 0 && !has_flag(conn, FNR_CONN_FLAG_NO_DGRAM_NOTIFIED)) {
            // "No datagrams" is announced once, not on every later recomputation.
            conn->conn_flag |= FNR_CONN_FLAG_NO_DGRAM_NOTIFIED | FNR_CONN_FLAG_DGRAM_MSS_NOTIFY;
        }
    }

    fnr_datagram_mss_updated_notify_pt notify = cbs(conn).datagram_mss_updated_notify;
    if (has_flag(conn, FNR_CONN_FLAG_DGRAM_MSS_NOTIFY) && notify != nullptr && upper_exists(conn) &&
        conn->dgram_data != nullptr) {
        conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_DGRAM_MSS_NOTIFY);
        notify(conn, conn->dgram_mss, conn->dgram_data);
    }
}

void fnr_datagram_set_user_data(fnr_conn_t *conn, void *ud)
{
    if (conn == nullptr) {
        return;
    }
    conn->dgram_data = ud;
    fnr_datagram_record_mss(conn);
}

void *fnr_datagram_get_user_data(const fnr_conn_t *conn) { return conn != nullptr ? conn->dgram_data : nullptr; }

size_t fnr_datagram_get_path_mss(fnr_conn_t *conn, uint64_t path_id)
{
    if (conn == nullptr) {
        return 0;
    }
    const fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr || !path_usable(path)) {
        return 0;
    }
    return path_mss(conn, path);
}

// ---- sending ---------------------------------------------------------------------------------

int fnr_datagram_send(fnr_conn_t *conn, const void *data, size_t data_len, uint64_t *dgram_id, uint32_t qos)
{
    if (conn == nullptr || data == nullptr || data_len == 0) {
        return FNR_EPARAM;
    }
    if (closing(conn)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|%s |conn closing, cannot send datagram|size:%ud|", conn->addr_str,
                u32(data_len));
        return FNR_ECLOSING;
    }
    if (peer_max_frame_size(conn) == 0) {
        return peer_offers_none(conn, true, data_len);
    }
    if (data_len > conn->dgram_mss) {
        fnr_log(FNR_LOG_INFO, conn->log, "|datagram_is_too_large|data_len:%ud|", u32(data_len));
        return FNR_EDGRAM_SIZE;
    }

    const auto *bytes = static_cast<const uint8_t *>(data);
    uint64_t id = 0;
    if (can_send_1rtt(conn)) {
        if (queue_full(conn, expedited(conn, qos, false))) {
            return FNR_EAGAIN;
        }
        check_paths_app_limited(conn);
        int ret = write_one(conn, FNR_PTYPE_SHORT_HEADER, bytes, data_len, &id, false, qos, 0, false);
        if (ret != FNR_OK) {
            write_failed(conn, ret);
            fnr_log(FNR_LOG_ERROR, conn->log, "|write_datagram_frame_to_packet_error|");
            return ret;
        }
    } else if (may_send_0rtt(conn)) {
        conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
        if (queue_full(conn)) {
            return FNR_EAGAIN;
        }
        if (too_many_0rtt(conn)) {
            return FNR_EAGAIN;
        }
        check_paths_app_limited(conn);
        int ret = write_one(conn, FNR_PTYPE_0RTT, bytes, data_len, &id, false, qos, 0, false);
        if (ret != FNR_OK) {
            write_failed(conn, ret);
            fnr_log(FNR_LOG_ERROR, conn->log, "|write_datagram_frame_to_packet_error|");
            return ret;
        }
        ret = buff_0rtt(conn, bytes, data_len, id, qos);
        if (ret != FNR_OK) {
            write_failed(conn, ret);
            fnr_log(FNR_LOG_ERROR, conn->log, "|unable_to_buffer_0rtt_datagram_data_error|");
            return ret;
        }
    } else {
        return refuse_0rtt(conn);
    }

    if (dgram_id != nullptr) {
        *dgram_id = id;
    }
    success_tail(conn, bytes, data_len, qos, nullptr);
    return FNR_OK;
}

int fnr_datagram_send_iov(fnr_conn_t *conn, const struct iovec *parts, size_t count, uint64_t *dgram_id, uint32_t qos)
{
    if (conn == nullptr || parts == nullptr || count == 0) {
        return FNR_EPARAM;
    }
    if (count == 1) {
        return fnr_datagram_send(conn, parts[0].iov_base, parts[0].iov_len, dgram_id, qos);
    }
    size_t len = 0;
    for (size_t i = 0; i < count; i++) {
        if (parts[i].iov_base == nullptr && parts[i].iov_len != 0) {
            return FNR_EPARAM;
        }
        len += parts[i].iov_len;
    }
    // The usual case: a 1-RTT packet and no probe copy to keep, so the pieces go straight into
    // the frame. The checks and their order are fnr_datagram_send's.
    if (len != 0 && !closing(conn) && peer_max_frame_size(conn) != 0 && len <= conn->dgram_mss &&
        can_send_1rtt(conn) && conn->conn_settings.dgram_probe_interval == 0) {
        const bool expedite = expedited(conn, qos, false);
        if (queue_full(conn, expedite)) {
            return FNR_EAGAIN;
        }
        check_paths_app_limited(conn);
        uint64_t id = 0;
        int ret = fnr_write_datagram_frame_iov_to_packet(conn, FNR_PTYPE_SHORT_HEADER, parts, count, len, &id, false,
                                                         qos, 0, false);
        if (ret != FNR_OK) {
            write_failed(conn, ret);
            fnr_log(FNR_LOG_ERROR, conn->log, "|write_datagram_frame_to_packet_error|");
            return ret;
        }
        on_written(conn, id, expedite);
        if (dgram_id != nullptr) {
            *dgram_id = id;
        }
        success_tail(conn, nullptr, len, qos, nullptr);
        return FNR_OK;
    }
    // Everything else (and every refusal) through the one-buffer road.
    std::vector<uint8_t> joined(len);
    size_t off = 0;
    for (size_t i = 0; i < count; i++) {
        if (parts[i].iov_len != 0) {
            memcpy(joined.data() + off, parts[i].iov_base, parts[i].iov_len);
            off += parts[i].iov_len;
        }
    }
    return fnr_datagram_send(conn, joined.data(), len, dgram_id, qos);
}

int fnr_datagram_send_on_path(fnr_conn_t *conn, const void *data, size_t data_len, uint64_t *dgram_id, uint32_t qos,
                              uint64_t path_id)
{
    if (conn == nullptr || data == nullptr || data_len == 0) {
        return FNR_EPARAM;
    }
    if (closing(conn)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|%s |conn closing, cannot send datagram|size:%ud|", conn->addr_str,
                u32(data_len));
        return FNR_ECLOSING;
    }
    const fnr_path_t *path = fnr_conn_find_path_by_path_id(conn, path_id);
    if (path == nullptr) {
        fnr_log(FNR_LOG_INFO, conn->log, "|path not found|path_id:%ui|", path_id);
        return FNR_ENO_PATH;
    }
    if (!path_usable(path)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|path closing|path_id:%ui|state:%d|", path_id, static_cast<int>(path->state));
        return FNR_EPATH_STATE;
    }
    if (peer_max_frame_size(conn) == 0) {
        return peer_offers_none(conn, true, data_len);
    }
    const size_t mss = path_mss(conn, path);
    if (!can_send_1rtt(conn) && data_len <= conn->dgram_mss) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|path_send_requires_1rtt|path_id:%ui|", path_id);
        conn->conn_flag |= FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT;
        return FNR_EAGAIN;
    }
    if (!can_send_1rtt(conn) || data_len > mss) {
        fnr_log(FNR_LOG_INFO, conn->log, "|datagram_is_too_large|data_len:%ud|path_mss:%ud|path_id:%ui|",
                u32(data_len), u32(mss), path_id);
        return FNR_EDGRAM_SIZE;
    }
    if (queue_full(conn)) {
        return FNR_EAGAIN;
    }
    check_paths_app_limited(conn);

    const auto *bytes = static_cast<const uint8_t *>(data);
    uint64_t id = 0;
    int ret = write_one(conn, FNR_PTYPE_SHORT_HEADER, bytes, data_len, &id, false, qos, path_id, true);
    if (ret != FNR_OK) {
        write_failed(conn, ret);
        fnr_log(FNR_LOG_ERROR, conn->log, "|write_datagram_frame_to_packet_error|path_id:%ui|", path_id);
        return ret;
    }
    if (dgram_id != nullptr) {
        *dgram_id = id;
    }
    success_tail(conn, bytes, data_len, qos, &path_id);
    return FNR_OK;
}

int fnr_datagram_send_multiple(fnr_conn_t *conn, const struct iovec *iov, uint64_t *dgram_ids, size_t count,
                               size_t *sent_count, size_t *sent_bytes, uint32_t qos)
{
    return fnr_datagram_send_multiple_internal(conn, iov, dgram_ids, count, sent_count, sent_bytes, qos, false);
}

int fnr_datagram_send_multiple_internal(fnr_conn_t *conn, const struct iovec *iov, uint64_t *dgram_ids, size_t count,
                                        size_t *sent_count, size_t *sent_bytes, uint32_t qos, bool use_supplied_ids)
{
    if (sent_count != nullptr) {
        *sent_count = 0;
    }
    if (sent_bytes == nullptr) {
        return FNR_EPARAM;
    }
    *sent_bytes = 0;
    if (conn == nullptr || iov == nullptr || sent_count == nullptr || count == 0 ||
        (use_supplied_ids && dgram_ids == nullptr)) {
        return FNR_EPARAM;
    }
    if (closing(conn)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|%s |conn closing, cannot send datagram|", conn->addr_str);
        return FNR_ECLOSING;
    }
    if (peer_max_frame_size(conn) == 0) {
        return peer_offers_none(conn, false, 0);
    }

    uint32_t pkt_type = FNR_PTYPE_SHORT_HEADER;
    const bool zero_rtt = !can_send_1rtt(conn);
    if (zero_rtt) {
        if (!may_send_0rtt(conn)) {
            return refuse_0rtt(conn);
        }
        conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
        pkt_type = FNR_PTYPE_0RTT;
    }

    int ret = FNR_OK;
    const uint8_t *last = nullptr;
    size_t last_len = 0;
    for (size_t i = 0; i < count; i++) {
        const auto *bytes = static_cast<const uint8_t *>(iov[i].iov_base);
        const size_t len = iov[i].iov_len;
        if (bytes == nullptr || len == 0) {
            ret = FNR_EPARAM;
            break;
        }
        if (len > conn->dgram_mss) {
            fnr_log(FNR_LOG_INFO, conn->log, "|datagram_is_too_large|data_len:%ud|", u32(len));
            ret = FNR_EDGRAM_SIZE;
            break;
        }
        if (queue_full(conn, !zero_rtt && expedited(conn, qos, false)) || (zero_rtt && too_many_0rtt(conn))) {
            ret = FNR_EAGAIN;
            break;
        }
        if (i == 0) {
            check_paths_app_limited(conn);
        }
        uint64_t id = use_supplied_ids ? dgram_ids[i] : 0;
        int w = write_one(conn, pkt_type, bytes, len, &id, use_supplied_ids, qos, 0, false);
        if (w != FNR_OK) {
            write_failed(conn, w);
            fnr_log(FNR_LOG_ERROR, conn->log, "|write_datagram_frame_to_packet_error|");
            return w;
        }
        if (zero_rtt) {
            w = buff_0rtt(conn, bytes, len, id, qos);
            if (w != FNR_OK) {
                write_failed(conn, w);
                fnr_log(FNR_LOG_ERROR, conn->log, "|unable_to_buffer_0rtt_datagram_data_error|");
                return w;
            }
        }
        if (dgram_ids != nullptr) {
            dgram_ids[i] = id;
        }
        *sent_bytes += len;
        *sent_count = i + 1;
        last = bytes;
        last_len = len;
    }
    // Datagrams already queued leave now even when a later one was refused: nothing else
    // would wake an otherwise idle connection to send them.
    if (*sent_count > 0) {
        success_tail(conn, last, last_len, qos, nullptr);
    }
    return ret;
}

// ---- notices ---------------------------------------------------------------------------------

void fnr_datagram_notify_write(fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return;
    }
    fnr_datagram_write_notify_pt notify = cbs(conn).datagram_write_notify;
    if (peer_max_frame_size(conn) != 0 && upper_exists(conn) && notify != nullptr) {
        notify(conn, conn->dgram_data);
    }
}

void fnr_datagram_notify_ack(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (conn == nullptr || !carries_datagram(po)) {
        return;
    }
    const uint64_t id = po->po_dgram_id;
    Ledger *l = find_ledger(conn);
    LedgerEntry *e = l != nullptr ? l->find(id) : nullptr;
    if (e == nullptr || e->open == 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|datagram already notified|dgram_id:%ui|", id);
        return;
    }
    l->close(id);
    conn->dgram_acked_count++;
    fnr_datagram_acked_notify_pt notify = cbs(conn).datagram_acked_notify;
    if (upper_exists(conn) && notify != nullptr) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|notify datagram acked to app|dgram_id:%ui|", id);
        notify(conn, id, conn->dgram_data);
    }
}

int fnr_datagram_notify_loss(fnr_conn_t *conn, fnr_packet_out_t *po)
{
    if (conn == nullptr || !carries_datagram(po)) {
        return 0;
    }
    const uint64_t id = po->po_dgram_id;
    if (po->po_sent_time == 0 && po->po_origin == nullptr && (po->po_flag & FNR_POF_EXPEDITED) == 0) {
        // Given up before it was ever sent (its path went away, the connection is closing): it
        // has left the queue all the same. Without this the sojourn bound would wait for it to
        // be sent and refuse every later datagram for good.
        conn->dgram_sent_id_end = std::max(conn->dgram_sent_id_end, id + 1);
    }
    Ledger *l = find_ledger(conn);
    LedgerEntry *e = l != nullptr ? l->find(id) : nullptr;
    if (e == nullptr || e->open == 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|datagram already notified|dgram_id:%ui|", id);
        return 0;
    }
    if (po->po_sent_time != 0 && po->po_sent_time < e->attempt_start) {
        // A copy from before the resend the application asked for: the resend has its own verdict.
        fnr_log(FNR_LOG_DEBUG, conn->log, "|datagram loss of an earlier attempt|dgram_id:%ui|", id);
        return 0;
    }
    int result = 0;
    fnr_datagram_lost_notify_pt notify = cbs(conn).datagram_lost_notify;
    if (upper_exists(conn) && notify != nullptr) {
        result = notify(conn, id, conn->dgram_data);
    }
    conn->dgram_lost_count++;
    // The callback may have sent datagrams (the ledger may have moved): look the id up again.
    e = l->find(id);
    if (e == nullptr) {
        return result;
    }
    if (result == 1 || conn->conn_settings.dgram_loss_policy != 0) {
        e->attempt_start = fnr_clock_now();
        e->held_start = held_clock_at(conn, e->attempt_start);
    } else {
        l->close(id);
    }
    return result;
}

void fnr_datagram_on_sent(fnr_conn_t *conn, const fnr_packet_out_t *po, uint64_t now)
{
    // An expedited datagram passed the queue: its short wait says nothing of the queue's.
    if (conn == nullptr || !carries_datagram(po) || po->po_origin != nullptr || (po->po_flag & FNR_POF_EXPEDITED) != 0) {
        return;
    }
    const uint64_t id = po->po_dgram_id;
    Ledger *l = find_ledger(conn);
    const LedgerEntry *e = l != nullptr ? l->find(id) : nullptr;
    if (e == nullptr || e->open == 0 || e->attempt_start > now) {
        return;
    }
    const uint64_t sojourn = now - e->attempt_start;
    const uint64_t clock = held_clock_at(conn, now);
    const uint64_t held = clock > e->held_start ? clock - e->held_start : 0;
    conn->dgram_sojourn_last = sojourn;
    conn->dgram_sojourn_max = std::max(conn->dgram_sojourn_max, sojourn);
    conn->dgram_sojourn_mark = conn->dgram_queued_id_end;
    conn->dgram_sent_id_end = std::max(conn->dgram_sent_id_end, id + 1);
    if (conn->dgram_held_from != 0 && conn->dgram_sent_id_end >= conn->dgram_queued_id_end) {
        // An open hold ends with the last datagram it held.
        conn->dgram_held_clock = clock;
        conn->dgram_held_from = 0;
        conn->dgram_held_due = 0;
        conn->dgram_held_release = 0;
    }
    // A short held wait, or a queue this send emptied, ends the run of long waits. The wait is
    // the held one: a datagram that waited because the loop did not run (a busy core beside
    // it) waited for no path, and a flow far below the paths' rate must not be cut for that.
    if (held <= conn->conn_settings.dgram_sojourn_limit || conn->dgram_sent_id_end >= conn->dgram_queued_id_end) {
        conn->dgram_sojourn_above_since = 0;
    } else if (conn->dgram_sojourn_above_since == 0) {
        conn->dgram_sojourn_above_since = now;
    }
}

void fnr_datagram_send_pass_begin(fnr_conn_t *conn, uint64_t now)
{
    if (conn == nullptr) {
        return;
    }
    if (conn->dgram_held_from != 0 && conn->dgram_held_due == 0 && conn->dgram_held_release == 0 &&
        fnr_datagram_queue_waits(conn)) {
        // A hold no pacer timed and no ACK has ended yet stays open: the loop runs again (a busy
        // core woke it late, for the TUN or a timer) before it read the ACKs that came meanwhile,
        // and the first of them, by its arrival stamp, tells when the paths let go. Ended here,
        // the whole of the loop's lateness would count as the paths' wait.
        return;
    }
    conn->dgram_held_clock = held_clock_at(conn, now);
    conn->dgram_held_from = 0;
    conn->dgram_held_due = 0;
    conn->dgram_held_release = 0;
}

bool fnr_datagram_queue_waits(const fnr_conn_t *conn)
{
    return conn != nullptr && conn->dgram_sent_id_end < conn->dgram_queued_id_end;
}

void fnr_datagram_send_pass_end(fnr_conn_t *conn, uint64_t now)
{
    // An open hold goes on until an ACK ends it.
    if (!fnr_datagram_queue_waits(conn) || conn->dgram_held_from != 0) {
        return;
    }
    conn->dgram_held_from = now;
    conn->dgram_held_release = 0;
    uint64_t due = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->send_ctl == nullptr) {
            continue;
        }
        const uint64_t t = fnr_timer_get_expire_time(&path->send_ctl->ctl_timer_manager, FNR_TIMER_PACING);
        if (t != 0 && (due == 0 || t < due)) {
            due = t;
        }
    }
    conn->dgram_held_due = due;
}

void fnr_datagram_on_ack_received(fnr_conn_t *conn, uint64_t recv_time, uint64_t ack_delay)
{
    if (conn == nullptr || conn->dgram_held_from == 0 || conn->dgram_held_release != 0) {
        return;
    }
    const uint64_t answered = recv_time > ack_delay ? recv_time - ack_delay : 0;
    conn->dgram_held_release = std::max(answered, conn->dgram_held_from);
}

void fnr_datagram_send_ctl_acked(void *conn, fnr_packet_out_t *po)
{
    fnr_datagram_notify_ack(static_cast<fnr_conn_t *>(conn), po);
}

int fnr_datagram_send_ctl_lost(void *conn, fnr_packet_out_t *po)
{
    return fnr_datagram_notify_loss(static_cast<fnr_conn_t *>(conn), po);
}

int fnr_datagram_path_lost(fnr_conn_t *conn, fnr_packet_out_t *po) { return fnr_datagram_notify_loss(conn, po); }

size_t fnr_datagram_open_count(const fnr_conn_t *conn)
{
    const Ledger *l = conn != nullptr ? find_ledger(conn) : nullptr;
    return l != nullptr ? l->open_count() : 0;
}

void fnr_datagram_conn_release(const fnr_conn_t *conn)
{
    if (conn == nullptr) {
        return;
    }
    delete static_cast<Ledger *>(conn->dgram_ledger);
    const_cast<fnr_conn_t *>(conn)->dgram_ledger = nullptr;
}

// ---- kept 0-RTT datagrams --------------------------------------------------------------------

int fnr_datagram_buff_0rtt(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t dgram_id, uint32_t qos)
{
    if (conn->zero_rtt_dgram_list.next == nullptr) {
        fnr_list_init(&conn->zero_rtt_dgram_list);
    }
    auto *node = static_cast<fnr_datagram_0rtt_buff_t *>(calloc(1, sizeof(fnr_datagram_0rtt_buff_t)));
    if (node == nullptr) {
        return FNR_ENOMEM;
    }
    node->data = static_cast<uint8_t *>(malloc(len != 0 ? len : 1));
    if (node->data == nullptr) {
        free(node);
        return FNR_ENOMEM;
    }
    if (len != 0) {
        memcpy(node->data, data, len);
    }
    node->data_len = len;
    node->dgram_id = dgram_id;
    node->qos = qos;
    fnr_list_add_tail(&node->link, &conn->zero_rtt_dgram_list);
    return FNR_OK;
}

void fnr_datagram_free_0rtt_list(fnr_conn_t *conn)
{
    fnr_list_head_t *head = &conn->zero_rtt_dgram_list;
    if (head->next == nullptr) {
        return;
    }
    while (!fnr_list_empty(head)) {
        fnr_list_head_t *n = head->next;
        fnr_list_del(n);
        auto *node = reinterpret_cast<fnr_datagram_0rtt_buff_t *>(n);
        free(node->data);
        free(node);
    }
}
