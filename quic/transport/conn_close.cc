// Connection close, draining, stateless reset and the closing notice.
#include "quic/transport/conn_close.h"

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/multipath/path.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/engine.h"
#include "quic/transport/engine_process.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"

namespace {

// Both ends are included. The bound also makes the later cast to int lossless, although the code
// has 64 bits.
bool is_stack_result_magnitude(uint64_t code) { return code >= 600 && code <= 799; }

// Removes conn's entry under key from table, when it has one (other connections' entries stay).
void remove_entry(fnr_str_hash_table_t *table, fnr_conn_t *conn, const uint8_t *key, size_t len)
{
    // A zero-length connection ID gives no key to look up, so it is skipped just like a missing
    // table.
    if (table == nullptr || len == 0) return;
    (void)fnr_remove_conns_hash(table, conn, key, len);
}

} // namespace

int fnr_conn_raise_error(fnr_conn_t *conn, uint64_t code)
{
    if (conn == nullptr) return FNR_EPARAM;
    // The first non-zero error wins: later calls change neither the code, the message nor the
    // flags, so the peer and the application are told the original cause. A message set earlier is
    // kept too.
    if (conn->conn_err == 0) {
        conn->conn_err = code;
        if (conn->conn_close_msg == nullptr) conn->conn_close_msg = FNR_CLOSE_MSG_LOCAL_ERROR;
        conn->conn_flag |= FNR_CONN_FLAG_ERROR;
        fnr_conn_set_closing_notify(conn);
        fnr_log(FNR_LOG_ERROR, conn->log, "|conn:%p|err:0x%xi|%s|", conn, code, fnr_conn_addr_str(conn));
    }
    // The result depends on the code passed in, not on the one stored. For example, 610 returns
    // -610, while 10 lies outside 600 to 799 and returns FNR_EPROTO.
    return is_stack_result_magnitude(code) ? -static_cast<int>(code) : FNR_EPROTO;
}

int fnr_conn_close_with_error(fnr_conn_t *conn, uint64_t err_code)
{
    // Only records the error and sets its flags; no CONNECTION_CLOSE is written in this call. The
    // negative result of the raise is dropped, so a caller sees 0 for every non-null connection.
    if (conn == nullptr) return FNR_EPARAM;
    (void)fnr_conn_raise_error(conn, err_code);
    return 0;
}

int fnr_conn_close(fnr_engine_t *engine, const fnr_cid_t *cid)
{
    if (engine == nullptr || cid == nullptr) return FNR_EPARAM;
    fnr_conn_t *conn = fnr_engine_find_conn_by_scid(engine, cid);
    if (conn == nullptr) {
        fnr_log(FNR_LOG_ERROR, engine->log, "|can not find connection|cid:%s", fnr_scid_str(engine, cid));
        return FNR_ENOCONN;
    }
    fnr_log(FNR_LOG_INFO, conn->log, "|conn:%p|state:%s|flag:%s|", conn, fnr_conn_state_to_str(conn->conn_state),
            fnr_conn_flags_to_str(conn, conn->conn_flag));
    // Fills in the local-close message only when no earlier cause, such as a raised error, has
    // left one.
    if (conn->conn_close_msg == nullptr) conn->conn_close_msg = FNR_CLOSE_MSG_LOCAL_CLOSE;

    // From DRAINING on there is nothing left to send or schedule, so the call just returns 0. A
    // connection in an earlier state closes at once, or lingers when linger_on is set and its send
    // queue still holds packets.
    if (conn->conn_state < FNR_CONN_STATE_DRAINING) {
        const uint64_t max_pto = fnr_conn_get_max_pto(conn);
        if (conn->conn_settings.linger_on == 0 || conn->conn_send_queue == nullptr ||
            fnr_send_queue_is_empty(conn->conn_send_queue)) {
            (void)fnr_conn_immediate_close(conn);
        } else {
            // A configured linger_timeout takes precedence; zero means the wait is derived from
            // the largest PTO, so it scales with the connection's round-trip times.
            const uint64_t linger = conn->conn_settings.linger_timeout != 0 ? conn->conn_settings.linger_timeout
                                                                            : FNR_CONN_CLOSE_PTO_FACTOR * max_pto;
            fnr_timer_set(conn->conn_timer_manager, FNR_TIMER_LINGER_CLOSE, fnr_clock_now(), linger);
            conn->conn_flag |= FNR_CONN_FLAG_LINGER_CLOSING;
        }
        // Taken off the wakeup queue and put on the active queue, so that the engine handles the
        // connection on its next run instead of at its old wakeup time. A failed push is only
        // logged, and the caller still gets 0.
        fnr_engine_remove_wakeup_queue(engine, conn);
        if (fnr_engine_add_active_queue(engine, conn) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conns_pq_push error|conn:%p|", conn);
        }
        fnr_engine_wakeup_now(engine);
    }
    return 0;
}

int fnr_conn_immediate_close(fnr_conn_t *conn)
{
    if (conn == nullptr) return FNR_EPARAM;
    if (conn->conn_state >= FNR_CONN_STATE_DRAINING) return 0;

    // With no Initial received, the server ends the connection directly in CLOSED: no closing
    // timers are set and no frame is written.
    if (conn->conn_type == FNR_CONN_TYPE_SERVER && (conn->conn_flag & FNR_CONN_FLAG_INIT_RECVD) == 0) {
        conn->conn_state = FNR_CONN_STATE_CLOSED;
        fnr_log(FNR_LOG_ERROR, conn->log, "|%s |server cannot send CONNECTION_CLOSE before initial pkt received|",
                fnr_conn_addr_str(conn));
        return 0;
    }

    // Runs on the first close only. A repeated call in CLOSING skips to the frame below, so it
    // neither restarts the timers nor recomputes ends_with_close.
    if (conn->conn_state != FNR_CONN_STATE_CLOSING) {
        // Nothing was established with the peer when a server connection the application refused
        // at its first Initial closes, or a client that has heard nothing from its server (its
        // attempt given up): the CONNECTION_CLOSE goes once, for a peer that may have kept our
        // Initial, and the connection ends with it, without a closing period (RFC 9000 10.2).
        // The client's application hears of the end then, not three PTOs later.
        conn->ends_with_close = (conn->conn_flag & FNR_CONN_FLAG_REFUSED) != 0 ||
                                (conn->conn_type == FNR_CONN_TYPE_CLIENT &&
                                 (conn->conn_state == FNR_CONN_STATE_C_INIT ||
                                  conn->conn_state == FNR_CONN_STATE_C_INITIAL_SENT));
        fnr_conn_set_closing_timers(conn);
        fnr_log(FNR_LOG_INFO, conn->log, "|state to closing|state:%s|flags:%s",
                fnr_conn_state_to_str(conn->conn_state), fnr_conn_flags_to_str(conn, conn->conn_flag));
        // Set last in this block, because ends_with_close tests for the client's initial states
        // and the log prints the old state; both would see CLOSING if this moved up.
        conn->conn_state = FNR_CONN_STATE_CLOSING;
    }

    // Each call may write one more CONNECTION_CLOSE until the maximum is reached. A failed write
    // also counts, so the number of attempts stays bounded, and the failure is logged without
    // changing the return value.
    if (conn->conn_close_count < FNR_CONN_MAX_CLOSE_COUNT) {
        // Codes above 255 are the application's (HTTP/3 and above), the rest transport codes;
        // a TLS alert (0x100 + alert) stays a transport code.
        const bool is_application = conn->conn_err > 255 && conn->conn_err_is_crypto == 0;
        // For example, TLS alert 40 is stored as 0x100 + 40 = 296, which is above 255, and only
        // conn_err_is_crypto keeps it from being sent as an application error.
        const int ret = fnr_write_conn_close_to_packet(conn, conn->conn_err, is_application);
        if (ret != 0) fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_write_conn_close_to_packet error|ret:%d|", ret);
        conn->conn_close_count++;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|gen_conn_close|state:%s|", fnr_conn_state_to_str(conn->conn_state));
    }
    return 0;
}

// Enters DRAINING without writing a CONNECTION_CLOSE. The reset code replaces any error stored
// before, while an earlier close message is kept.
void fnr_conn_enter_reset_draining(fnr_conn_t *conn)
{
    if (conn == nullptr) return;
    fnr_conn_set_closing_timers(conn);
    conn->conn_state = FNR_CONN_STATE_DRAINING;
    conn->conn_err = FNR_CONN_ERR_STATELESS_RESET;
    if (conn->conn_close_msg == nullptr) conn->conn_close_msg = FNR_CLOSE_MSG_STATELESS_RESET;
    fnr_conn_set_closing_notify(conn);
}

// Returns 0 when the packet has been dealt with, including the case of a connection already
// draining, and 1 when no peer ID carries this token, so the caller can treat the packet as
// something else.
int fnr_conn_handle_stateless_reset(fnr_conn_t *conn, const uint8_t *token)
{
    if (conn == nullptr || token == nullptr) return FNR_EPARAM;
    if (conn->conn_state >= FNR_CONN_STATE_DRAINING) {
        fnr_log(FNR_LOG_INFO, conn->log, "|conn closing, ignore pkt");
        return 0;
    }
    if (conn->dcid_set == nullptr) return 1;
    for (fnr_cid_inner_set_t *inner = conn->dcid_set->inner_set_head; inner != nullptr; inner = inner->next) {
        for (fnr_cid_node_t *node = inner->cid_head; node != nullptr; node = node->next) {
            uint8_t diff = 0;
            // The differences of all bytes are collected with OR before the test, so the loop does
            // not stop at the first mismatch and its length does not reveal how many bytes agreed.
            // One differing bit, as in 0x5a ^ 0x5b = 1, keeps diff non-zero.
            for (size_t i = 0; i < FNR_RESET_TOKEN_LEN; i++) diff |= node->cid.sr_token[i] ^ token[i];
            if (diff != 0) continue;
            // RFC 9000 10.3.1: only the tokens of IDs in use count; one of an ID never used or
            // already retired is consumed without effect. The token itself is never logged.
            fnr_log(FNR_LOG_INFO, conn->log, "|====>|receive stateless reset|cid:%s|cid_state:%d|",
                    fnr_dcid_str(conn->engine, &node->cid), static_cast<int>(node->state));
            // Both the path's set and the ID itself must be in use. The search ends at the first
            // matching token either way, so a later node with the same token is not looked at.
            if (inner->set_state < FNR_CID_SET_PATH_CLOSING && node->state == FNR_CID_USED) {
                fnr_conn_enter_reset_draining(conn);
            }
            return 0;
        }
    }
    return 1;
}

// Only marks the notice as pending; fnr_conn_notify_closing delivers it, which keeps the
// application callback out of the code that detects the error.
void fnr_conn_set_closing_notify(fnr_conn_t *conn)
{
    if (conn != nullptr) conn->conn_flag |= FNR_CONN_FLAG_CLOSING_NOTIFY;
}

void fnr_conn_notify_closing(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->transport_cbs.conn_closing_notify == nullptr ||
        (conn->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFY) == 0) {
        return;
    }
    // Two flags work together: CLOSING_NOTIFY is a request and is cleared here, CLOSING_NOTIFIED
    // stays set. An error followed by a stateless reset raises two requests but leads to one
    // callback. Both are updated before the callback, so a nested call returns early.
    conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CLOSING_NOTIFY);
    if (conn->conn_flag & FNR_CONN_FLAG_CLOSING_NOTIFIED) return;
    conn->conn_flag |= FNR_CONN_FLAG_CLOSING_NOTIFIED;
    // Without a set of own IDs there is no current SCID, so the initial one identifies the
    // connection to the application.
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &conn->initial_scid;
    (void)conn->transport_cbs.conn_closing_notify(conn, scid, conn->conn_err, conn->user_data);
}

// The tables must be cleaned before the sets are destroyed, because the nodes hold the keys: own
// IDs for conns_hash, peer IDs and reset tokens for the other two tables.
void fnr_conn_remove_from_conns_hash(fnr_conn_t *conn)
{
    if (conn == nullptr) return;
    fnr_engine_t *engine = conn->engine;
    if (engine != nullptr) {
        // The original DCID is removed separately, as is the Retry SCID when a Retry was sent,
        // since the walk over scid_set covers only IDs held in its nodes.
        remove_entry(engine->conns_hash, conn, conn->orig_dcid.cid_buf, conn->orig_dcid.cid_len);
        if (conn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) {
            remove_entry(engine->conns_hash, conn, conn->retry_scid.cid_buf, conn->retry_scid.cid_len);
        }
        if (conn->scid_set != nullptr) {
            for (fnr_cid_inner_set_t *in = conn->scid_set->inner_set_head; in != nullptr; in = in->next) {
                for (fnr_cid_node_t *n = in->cid_head; n != nullptr; n = n->next) {
                    remove_entry(engine->conns_hash, conn, n->cid.cid_buf, n->cid.cid_len);
                }
            }
        }
        if (conn->dcid_set != nullptr) {
            for (fnr_cid_inner_set_t *in = conn->dcid_set->inner_set_head; in != nullptr; in = in->next) {
                for (fnr_cid_node_t *n = in->cid_head; n != nullptr; n = n->next) {
                    remove_entry(engine->conns_hash_dcid, conn, n->cid.cid_buf, n->cid.cid_len);
                    remove_entry(engine->conns_hash_sr_token, conn, n->cid.sr_token, FNR_RESET_TOKEN_LEN);
                }
            }
        }
    }
    // Outside the engine check, so a connection that has no engine still releases its sets.
    if (conn->scid_set != nullptr) fnr_cid_set_destroy(conn->scid_set);
    if (conn->dcid_set != nullptr) fnr_cid_set_destroy(conn->dcid_set);
}
