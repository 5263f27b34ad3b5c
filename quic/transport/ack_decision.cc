#include "quic/transport/ack_decision.h"

#include <algorithm>

#include "quic/transport/conn_recv.h"
#include "quic/tls/crypto.h"
#include "quic/tls/tls.h"
#include "quic/transport/timer.h"

namespace {

constexpr fnr_timer_type_t ack_timer_of(uint32_t pns) { return static_cast<fnr_timer_type_t>(FNR_TIMER_ACK_INIT + pns); }

bool hsk_tx_key_ready(const fnr_conn_t *conn)
{
    return conn->tls != nullptr && fnr_tls_is_key_ready(conn->tls, FNR_ENC_LEV_HSK, FNR_CRYPTO_TX);
}

uint32_t base_ack_frequency(const fnr_conn_t *conn)
{
    return conn->conn_settings.ack_frequency != 0 ? conn->conn_settings.ack_frequency
                                                  : FNR_CONN_DEFAULT_ACK_FREQUENCY;
}

uint32_t backoff_of(const fnr_ack_writer_path_t *path)
{
    if (path->adaptive_ack == nullptr) {
        return 0;
    }
    return std::min<uint32_t>(path->adaptive_ack->backoff, FNR_ADAPTIVE_ACK_MAX_BACKOFF);
}

// When the delayed-ACK timer of a packet received at recv_time starts: when this end could first
// have acknowledged it. A datagram that waited in its socket comes stamped with its arrival (the
// ACK delay reported for it stays true): from that stamp, a wait longer than max_ack_delay finds
// the timer expired at once, and a loop behind its socket would acknowledge every datagram it
// reads instead of every ack_frequency-th. A datagram stamped by the intake's own clock reading
// is being processed at its receive time.
uint64_t ack_delay_start(const fnr_conn_t *conn, uint64_t recv_time)
{
    if (conn->dgram_in_now != 0) {
        return std::max(recv_time, conn->dgram_in_now);
    }
    return std::max(recv_time, fnr_clock_now());
}

}  // namespace

uint32_t fnr_conn_get_ack_frequency(const fnr_conn_t *conn, const fnr_ack_writer_path_t *path)
{
    uint32_t freq = base_ack_frequency(conn);
    const uint64_t min_frames = uint64_t{FNR_ADAPTIVE_ACK_MIN_FRAMES} << backoff_of(path);
    if ((conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) && conn->conn_settings.adaptive_ack_frequency &&
        *path->ack_frames_sent > min_frames) {
        freq = std::max(freq, FNR_ADAPTIVE_ACK_FREQUENCY);
    }
    return freq;
}

void fnr_ack_timer_expired(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns)
{
    if (pns >= FNR_PNS_N) {
        return;
    }
    *path->status_flags |= fnr_path_ack_due_flag(pns);
    conn->ack_flag |= fnr_conn_ack_flag_bit(path->path_index, pns);
    const uint32_t base = base_ack_frequency(conn);
    const uint32_t n = path->ack_eliciting_pkt[pns];
    fnr_adaptive_ack_t *st = path->adaptive_ack;
    if (st != nullptr && pns == FNR_PNS_APP_DATA && n >= base && fnr_conn_get_ack_frequency(conn, path) > base) {
        // The setting would have acknowledged these at once: the sender waited for this timer.
        // Again and again: its window is smaller than the raised frequency.
        if (++st->held >= FNR_ADAPTIVE_ACK_HELD_EXPIRIES) {
            st->held = 0;
            *path->ack_frames_sent = 0;
            if (st->backoff < FNR_ADAPTIVE_ACK_MAX_BACKOFF) {
                st->backoff++;
            }
            fnr_log(FNR_LOG_DEBUG, conn->log,
                    "|path:%ui|adaptive ack frequency falls back|ack_eliciting_pkt:%ud|backoff:%ud|", path->path_id,
                    n, backoff_of(path));
        }
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|pns:%d|path:%ui|", static_cast<int>(pns), path->path_id);
}

void fnr_maybe_should_ack(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns, bool out_of_order,
                          uint64_t now)
{
    if (pns >= FNR_PNS_N) {
        return;
    }
    if (*path->status_flags & fnr_path_ack_due_flag(pns)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|already yes|");
        return;
    }
    if (fnr_conn_space_discarded(conn, pns)) {
        return;
    }
    if (pns == FNR_PNS_HSK && !hsk_tx_key_ready(conn)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|delay|handshake ack should send after tx key ready|");
        return;
    }
    if (pns == FNR_PNS_APP_DATA && !(conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|delay|01RTT ack should send after handshake complete|");
        return;
    }

    const uint32_t freq = fnr_conn_get_ack_frequency(conn, path);
    const uint32_t n = path->ack_eliciting_pkt[pns];
    if (n < freq) {
        if (pns != FNR_PNS_APP_DATA || out_of_order) {
            if (n == 0) {
                return;
            }
        } else {
            if (n > 0 && !fnr_timer_is_set(path->timers, FNR_TIMER_ACK_01RTT)) {
                const uint64_t delay = static_cast<uint64_t>(conn->conn_settings.max_ack_delay) * 1000;
                const uint64_t from = ack_delay_start(conn, now);
                fnr_timer_set(path->timers, FNR_TIMER_ACK_01RTT, from, delay);
                fnr_log(FNR_LOG_DEBUG, conn->log,
                        "|path:%ui|set ack timer|ack_eliciting_pkt:%ud|pns:%d|flag:%s|now:%ui|max_ack_delay:%ui|",
                        path->path_id, n, static_cast<int>(pns), fnr_conn_flags_to_str(conn, conn->conn_flag), from,
                        delay);
            }
            return;
        }
    }

    if (pns == FNR_PNS_APP_DATA && n >= freq && path->adaptive_ack != nullptr && freq > base_ack_frequency(conn)) {
        // The raised frequency was reached: the sender's window holds that many packets.
        *path->adaptive_ack = fnr_adaptive_ack_t{};
    }
    *path->status_flags |= fnr_path_ack_due_flag(pns);
    conn->ack_flag |= fnr_conn_ack_flag_bit(path->path_index, pns);
    fnr_timer_unset(path->timers, ack_timer_of(pns));
    fnr_log(FNR_LOG_DEBUG, conn->log,
            "|yes|path:%ui|out_of_order:%d|ack_eliciting_pkt:%ud|pns:%d|flag:%s|ack_freq:%ud|", path->path_id,
            static_cast<int>(out_of_order), n, static_cast<int>(pns), fnr_conn_flags_to_str(conn, conn->conn_flag),
            freq);
}
