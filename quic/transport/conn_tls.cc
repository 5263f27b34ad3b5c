// Handshake progress and the connection's TLS callbacks. See conn_tls.h.
#include "quic/transport/conn_tls.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstring>

#include "quic/common/clock.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/tls.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_token.h"
#include "quic/transport/conn_trans_params.h"
#include "quic/transport/datagram.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream.h"
#include "quic/transport/token.h"

namespace {

// Used by fnr_conn_early_data_reject as the limit for both stream state fields: a stream whose
// send_state and recv_state are both 0 to 3 is started over, and a value of 4 or more in either
// one means its buffered 0-RTT data is freed instead.
constexpr uint32_t kSendStateResetSent = 4;  // send and receive states below this may restart
constexpr uint32_t kTlsSend = 1;

void raise(fnr_conn_t *conn, uint64_t code) { (void)fnr_conn_raise_error(conn, code); }

bool is_server(const fnr_conn_t *conn) { return conn->conn_type == FNR_CONN_TYPE_SERVER; }

fnr_conn_t *conn_of(void *user_data) { return static_cast<fnr_conn_t *>(user_data); }

// Maps a TLS level to the connection's list of outgoing handshake data. 0-RTT falls into the
// default branch, because QUIC carries no CRYPTO frames at that level, so callers must handle a
// null result.
fnr_list_head_t *hs_list(fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    switch (level) {
    case FNR_ENC_LEV_INIT:
        return &conn->initial_crypto_data_list;
    case FNR_ENC_LEV_HSK:
        return &conn->hsk_crypto_data_list;
    case FNR_ENC_LEV_1RTT:
        return &conn->application_crypto_data_list;
    default:
        return nullptr;
    }
}

// Steps back from the embedded all_link member to the stream that holds it. It must not be given
// the list head, which is not part of a stream.
fnr_stream_t *stream_of_all_link(fnr_list_head_t *link)
{
    return reinterpret_cast<fnr_stream_t *>(reinterpret_cast<char *>(link) - offsetof(fnr_stream_t, all_link));
}

// The next link is read before fn runs, so fn may unlink or free the stream it is given. It must
// not remove the following stream, whose link is already held in n.
template <typename Fn>
void for_each_stream(fnr_conn_t *conn, Fn &&fn)
{
    fnr_list_head_t *head = &conn->conn_all_streams;
    if (head->next == nullptr) return;  // stream lists never set up
    for (fnr_list_head_t *p = head->next, *n = p->next; p != head; p = n, n = p->next) fn(stream_of_all_link(p));
}

// Adapter between the size_t lengths of the frame writer and the 32-bit in/out length of
// fnr_conn_gen_token. A capacity above UINT32_MAX is clamped rather than truncated, since a cast
// of 2^32 + 10 would otherwise offer 10 bytes. On failure *len is left untouched.
int gen_new_token(fnr_conn_t *conn, uint8_t *buf, size_t cap, size_t *len)
{
    uint32_t n = cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap);
    if (fnr_conn_gen_token(conn, buf, &n) != FNR_OK) return -1;
    *len = n;
    return FNR_OK;
}

void drop_packets(fnr_conn_t *conn, uint32_t pkt_type)
{
    // The connection may have no send queue, in which case there is nothing to drop.
    if (conn->conn_send_queue != nullptr) (void)fnr_send_queue_drop_packets_with_type(conn->conn_send_queue, pkt_type);
}

// ---- the crypto streams' operations ----------------------------------------------------------

int ops_new_packet(void *c, uint32_t pkt_type, uint8_t **buf, uint8_t **end)
{
    // Opens a packet for a crypto stream and remembers it in crypto_po until ops_commit_packet or
    // ops_recycle_packet takes it back. One packet can be open at a time, so another call before
    // either of those would overwrite the pointer. The caller writes its frame between *buf and
    // *end, and the packet's own size does not change until the commit.
    fnr_conn_t *conn = conn_of(c);
    if (conn->conn_send_queue == nullptr) return FNR_ENOPACKET;
    fnr_packet_out_t *po = fnr_write_new_packet(conn, pkt_type);
    // Both a missing send queue and a failed packet allocation are reported as FNR_ENOPACKET, and
    // crypto_po is not changed in either case.
    if (po == nullptr) return FNR_ENOPACKET;
    conn->crypto_po = po;
    *buf = po->po_buf + po->po_sz;
    *end = po->po_buf + po->po_sz + fnr_packet_out_remaining(po);
    return FNR_OK;
}

void ops_commit_packet(void *c, uint32_t /*pkt_type*/, size_t frame_len, uint64_t /*offset*/, size_t /*data_len*/)
{
    fnr_conn_t *conn = conn_of(c);
    fnr_packet_out_t *po = conn->crypto_po;
    if (po == nullptr) return;
    // Cleared before the packet is handed on, so a later recycle cannot touch a packet that now
    // belongs to the send queue's high-priority list.
    conn->crypto_po = nullptr;
    // The frame was written directly behind the existing bytes, so growing the size is enough to
    // include it: a packet of 50 bytes with a 300-byte frame becomes 350.
    po->po_sz += static_cast<uint32_t>(frame_len);
    po->po_frame_types |= fnr_frame_type_mask(FNR_FRAME_TYPE_CRYPTO);
    po->po_sent_time = fnr_clock_now();
    // The long header's Length field depends on the payload size, so it is rewritten after po_sz
    // has grown. The temporary header only describes the packet's buffer; the update goes through
    // its pointers into the packet itself.
    if (po->po_pn_pos != nullptr) {
        fnr_pkt_out_header_t hdr{};
        hdr.pkt_type = po->pkt_type;
        hdr.buf = po->po_buf;
        hdr.room = po->po_buf_cap;
        hdr.sz = po->po_sz;
        hdr.pn_pos = po->po_pn_pos;
        hdr.payload = po->po_payload;
        fnr_packet_update_long_header_length(&hdr);
    }
    fnr_send_queue_move_to_high_pri(po, conn->conn_send_queue);
}

void ops_recycle_packet(void *c, uint32_t /*pkt_type*/)
{
    fnr_conn_t *conn = conn_of(c);
    // Undo for ops_new_packet when no frame was written. The packet goes back only if it is empty,
    // so one that already holds other frames stays queued; crypto_po is cleared in both cases.
    if (conn->crypto_po != nullptr) (void)fnr_packet_out_recycle_if_empty(conn->conn_send_queue, conn->crypto_po);
    conn->crypto_po = nullptr;
}

int ops_check_handshake_complete(void *c) { return fnr_conn_check_handshake_complete(conn_of(c)); }

void ops_wakeup(void *c)
{
    fnr_conn_t *conn = conn_of(c);
    fnr_engine_t *engine = conn->engine;
    if (engine == nullptr || engine->conns_active_pq == nullptr || engine->conns_wakeup_pq == nullptr) return;
    // While the connection is being ticked the engine is already working on it, so the queues are
    // left alone. Otherwise the connection is taken out of the wake-up queue before it is added to
    // the active one.
    if (conn->conn_flag & FNR_CONN_FLAG_TICKING) return;
    (void)fnr_engine_remove_wakeup_queue(engine, conn);
    if (fnr_engine_add_active_queue(engine, conn) != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|add active queue error|");
    }
}

void ops_raise_error(void *c, uint64_t err) { raise(conn_of(c), err); }

// Filled by position, so the order here must follow the fields of fnr_crypto_conn_ops_t.
constexpr fnr_crypto_conn_ops_t kCryptoOps{
    ops_new_packet, ops_commit_packet, ops_recycle_packet, ops_check_handshake_complete, ops_wakeup, ops_raise_error,
};

// Also positional: the entries must stay in the field order of fnr_tls_callbacks_t. The user_data
// handed to these functions is cast to the connection by conn_of.
constexpr fnr_tls_callbacks_t kTlsCallbacks{
    fnr_conn_tls_crypto_data_cb,
    fnr_conn_tls_transport_params_cb,
    fnr_conn_tls_alpn_select_cb,
    fnr_conn_tls_cert_verify_cb,
    fnr_conn_tls_session_cb,
    fnr_conn_tls_keylog_cb,
    fnr_conn_tls_error_cb,
    fnr_conn_tls_handshake_completed_cb,
    fnr_conn_tls_cert_select_cb,
    fnr_conn_tls_hello_cb,
};

} // namespace

// ---- the TLS callback table ------------------------------------------------------------------

const fnr_tls_callbacks_t *fnr_conn_tls_callbacks() { return &kTlsCallbacks; }

// Takes handshake bytes produced by TLS and queues them as an hs buffer at the tail of the level's
// list, which keeps them in the order TLS made them. The crypto streams read the same lists
// through the send_lists pointers set in fnr_conn_crypto_streams_init.
int fnr_conn_tls_crypto_data_cb(fnr_encrypt_level_t level, const uint8_t *data, size_t len, void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    if (conn == nullptr) return FNR_EQUEUE;
    fnr_list_head_t *list = hs_list(conn, level);
    if (list == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|impossible crypto data from encryption level|level:%d|",
                static_cast<int>(level));
        raise(conn, FNR_CONN_ERR_INTERNAL);
        return FNR_EQUEUE;
    }
    fnr_hs_buffer_t *buf = fnr_hs_buffer_create(data, len);
    // Running out of memory is only returned to TLS; unlike the other failures below the null
    // check, it records no connection error here.
    if (buf == nullptr) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_create_hs_buffer failed|");
        return FNR_ENOMEM;
    }
    // The total covers all levels together and is raised before the check, so reaching the limit
    // exactly is allowed and one byte more fails.
    conn->crypto_data_total_len += len;
    if (conn->crypto_data_total_len > FNR_CONN_MAX_CRYPTO_DATA_TOTAL) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|crypto_data_total_len exceed limit|total_len:%ui|",
                conn->crypto_data_total_len);
        // The buffer is not on a list yet, so nothing else would free it.
        fnr_hs_buffer_free(buf);
        raise(conn, FNR_CONN_ERR_CRYPTO_BUFFER_EXCEEDED);
        return FNR_EQUEUE;
    }
    fnr_list_add_tail(&buf->list, list);
    // TLS may have set up keys for a further level by now, so the connection's crypto pointers are
    // refreshed along with the new data.
    fnr_conn_sync_tls_crypto(conn);
    return FNR_OK;
}

int fnr_conn_tls_cert_verify_cb(const unsigned char *certs[], const size_t cert_len[], size_t certs_len,
                                void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    // Without an application callback the answer is -1, not 0, so a missing verifier is not
    // reported as a successful check.
    if (conn == nullptr || conn->transport_cbs.cert_verify == nullptr) return -1;
    return conn->transport_cbs.cert_verify(certs, cert_len, certs_len, conn->user_data);
}

void fnr_conn_tls_session_cb(const char *data, size_t len, void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    if (conn != nullptr && conn->transport_cbs.save_session != nullptr) {
        conn->transport_cbs.save_session(data, len, conn->user_data);
    }
}

void fnr_conn_tls_keylog_cb(const char * /*line*/, void * /*user_data*/) {}

void fnr_conn_tls_error_cb(int tls_err, void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    if (conn == nullptr) return;
    fnr_log(FNR_LOG_ERROR, conn->log, "|tls error|0x%xi|", static_cast<uint64_t>(static_cast<uint32_t>(tls_err)));
    // The cast to 32 bits comes first so that a negative int is not sign-extended: -1 adds
    // 0xFFFFFFFF to the base instead of wrapping around and giving base - 1.
    const uint64_t code = FNR_CONN_ERR_CRYPTO_BASE + static_cast<uint64_t>(static_cast<uint32_t>(tls_err));
    // Sampled before raise, because afterwards conn_err no longer tells whether an error was there
    // already. The crypto mark is set only if this call recorded the code; an earlier error keeps
    // its own classification.
    const bool first = conn->conn_err == 0;
    raise(conn, code);
    // A TLS alert is a transport error (CRYPTO_ERROR range), although its code is above 255.
    if (first && conn->conn_err == code) conn->conn_err_is_crypto = 1;
}

void fnr_conn_tls_handshake_completed_cb(void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    if (conn == nullptr) return;
    // Records only that TLS has finished. The QUIC side of completion runs later, from
    // fnr_conn_check_handshake_complete, once conn_state is FNR_CONN_STATE_ESTABED.
    conn->conn_flag |= FNR_CONN_FLAG_TLS_HSK_CMPTD;
    conn->handshake_complete_time = fnr_clock_now();
    fnr_conn_sync_tls_crypto(conn);
}

int fnr_conn_tls_cert_select_cb(const char *sni, void **chain, void **cert, void **key, void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    // Returning 0 without a callback leaves chain, cert and key as the caller set them.
    if (conn == nullptr || conn->transport_cbs.cert_select == nullptr) return 0;
    return conn->transport_cbs.cert_select(sni, chain, cert, key, conn->user_data);
}

void fnr_conn_tls_hello_cb(uint32_t kind, const uint8_t *msg, size_t len, void *user_data)
{
    fnr_conn_t *conn = conn_of(user_data);
    if (conn != nullptr && conn->transport_cbs.hello_notify != nullptr) {
        conn->transport_cbs.hello_notify(kind, msg, len, conn->user_data);
    }
}

// ---- server acceptance -----------------------------------------------------------------------

int fnr_conn_server_accept(fnr_conn_t *conn)
{
    // The ID in the connection's ID set is preferred; initial_scid serves while no set exists. The
    // same choice is passed to the token decision and to the server_accept callback.
    const fnr_cid_t *scid = conn->scid_set != nullptr ? &conn->scid_set->user_cid : &conn->initial_scid;
    // The token is judged before any TLS state is made, so a client that is sent a Retry or
    // dropped costs no TLS instance.
    switch (fnr_conn_server_token_decide(conn, scid, conn->conn_token, conn->conn_token_len)) {
    case FNR_TOKEN_ACTION_RETRY:
        if (fnr_conn_send_retry_packet(conn) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|send retry packet failed|");
            return FNR_ERETRY;
        }
        // A Retry that was sent and a dropped packet both end as FNR_ESKIPPED: this Initial is not
        // processed further, but it is not a failure either. Only a Retry that could not be sent
        // gives FNR_ERETRY.
        return FNR_ESKIPPED;
    case FNR_TOKEN_ACTION_DROP:
        return FNR_ESKIPPED;
    default:
        break;
    }

    // Without server_accept this runs for every Initial: the instance is made once.
    if (conn->tls == nullptr) {
        if (fnr_conn_create_server_tls(conn) != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|create server tls error|");
            return FNR_TLS_ENOT_STARTED;
        }
        // Initial keys derive from the Destination Connection ID of the client's Initial. After a
        // Retry the client uses the ID the server chose there, so retry_scid replaces orig_dcid;
        // with the wrong one the two sides would derive different keys.
        const fnr_cid_t *dcid =
            (conn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) ? &conn->retry_scid : &conn->orig_dcid;
        if (fnr_tls_init(conn->tls, conn->version, dcid) < 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|init tls error|");
            return FNR_TLS_ENOT_STARTED;
        }
        // Makes the new instance's crypto objects visible in pkt_crypto, which holds its own
        // copies of the pointers.
        fnr_conn_sync_tls_crypto(conn);
    }

    // Runs after TLS is initialized, so a refusal can be sent under Initial keys. Without a
    // callback the connection goes on, but FNR_CONN_FLAG_SERVER_ACCEPT stays clear.
    if (conn->transport_cbs.server_accept != nullptr) {
        if (conn->transport_cbs.server_accept(conn->engine, conn, scid, conn->user_data) != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|server_accept callback return error|");
            raise(conn, FNR_CONN_ERR_CONNECTION_REFUSED);
            // The client's Initial did arrive and its keys are known: the refusal goes back to
            // the client as CONNECTION_CLOSE (CONNECTION_REFUSED) in an Initial, so it does not
            // wait for its idle timeout.
            // Nothing was established, so the connection ends once that has left, without a
            // closing period (RFC 9000 10.2).
            conn->conn_flag |= FNR_CONN_FLAG_INIT_RECVD | FNR_CONN_FLAG_REFUSED;
            return FNR_ESERVER_CONN;
        }
        conn->conn_flag |= FNR_CONN_FLAG_SERVER_ACCEPT;
    }
    return FNR_OK;
}

// ---- completion ------------------------------------------------------------------------------

void fnr_conn_check_tx_key(fnr_conn_t *conn)
{
    // Acts once: after CAN_SEND_1RTT is set, later calls return here. Until the 1-RTT send key is
    // ready a call changes nothing, so it can be repeated as the handshake advances.
    if ((conn->conn_flag & FNR_CONN_FLAG_CAN_SEND_1RTT) || conn->tls == nullptr) return;
    if (!fnr_tls_is_key_ready(conn->tls, FNR_ENC_LEV_1RTT, kTlsSend)) return;
    fnr_log(FNR_LOG_INFO, conn->log, "|keys are ready, can send 1rtt now|");
    conn->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT;
    fnr_datagram_record_mss(conn);
}

int fnr_conn_check_handshake_complete(fnr_conn_t *conn)
{
    // Keys are refreshed on each call, even when the handshake is already done or not yet
    // established, because the early return comes after these two steps.
    fnr_conn_sync_tls_crypto(conn);
    fnr_conn_check_tx_key(conn);
    if ((conn->conn_flag & FNR_CONN_FLAG_HSK_DONE) || conn->conn_state != FNR_CONN_STATE_ESTABED) return FNR_OK;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|HANDSHAKE_COMPLETED|conn:%p|", static_cast<void *>(conn));
    // A failure in the completion suppresses the application callback but is not returned: the
    // function gives FNR_OK on all paths, and the failure shows in the connection's recorded error
    // if one was raised.
    const int ret = fnr_conn_handshake_complete(conn);
    // A connection with an error recorded (by the completion or earlier) is closing: the
    // application is not told the handshake finished.
    if (ret == FNR_OK && (conn->conn_flag & FNR_CONN_FLAG_ERROR) == 0 &&
        conn->app_proto_cbs.conn_cbs.conn_handshake_finished != nullptr) {
        conn->app_proto_cbs.conn_cbs.conn_handshake_finished(conn, conn->user_data, conn->proto_data);
    }
    return FNR_OK;
}

int fnr_conn_handshake_complete(fnr_conn_t *conn)
{
    // Set before any step that can fail, so fnr_conn_check_handshake_complete does not run the
    // completion a second time after an error.
    conn->conn_flag |= FNR_CONN_FLAG_HSK_DONE;

    if (conn->enable_multipath) {
        const int r = fnr_tls_check_mp_aead_nonce_len(conn->tls, true);
        // -8 is the one result blamed on the negotiated parameters, a nonce shorter than 12 bytes
        // with multipath; other nonzero results are raised as internal errors.
        if (r == -8) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|mp21|reject handshake: AEAD nonce <12B with multipath|");
            raise(conn, FNR_CONN_ERR_TRANSPORT_PARAMETER);
            return FNR_TLS_ELEVEL;
        }
        if (r != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|mp21|mp aead nonce-len check internal error|ret:%d|", r);
            raise(conn, FNR_CONN_ERR_INTERNAL);
            return r;
        }
    }

    if (is_server(conn)) {
        // For a server, completion is also confirmation (RFC 9001 4.1.2), so the two happen
        // together here. The client branch does not confirm.
        fnr_conn_handshake_confirmed(conn);
        int r = fnr_write_handshake_done_frame_to_packet(conn);
        if (r != FNR_OK) {
            fnr_log(FNR_LOG_WARN, conn->log, "|write_handshake_done err|");
            // Leaves before the NEW_TOKEN and the early-data decision below, and the application
            // is not told that the handshake finished.
            return r;
        }
        if (fnr_conn_server_needs_new_token(conn)) {
            r = fnr_write_new_token_to_packet(conn, gen_new_token);
            // A missing NEW_TOKEN only costs the client a later Retry or unvalidated start.
            if (r != FNR_OK) fnr_log(FNR_LOG_WARN, conn->log, "|write_new_token err|ret:%d|", r);
        }
    } else {
        const char *alpn = nullptr;
        size_t alpn_len = 0;
        if (conn->tls != nullptr) fnr_tls_get_selected_alpn(conn->tls, &alpn, &alpn_len);
        // QUIC requires an agreed application protocol, so a client whose TLS reports none, or has
        // no TLS instance, ends the connection with an error.
        if (alpn == nullptr || alpn_len == 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|handshake completed without ALPN|");
            raise(conn, FNR_CONN_ERR_NO_ALPN);
            return FNR_EPROTO;
        }
        // Initial packets still queued serve no purpose once the client's handshake is complete.
        drop_packets(conn, FNR_PTYPE_INIT);
    }

    // The decision is taken once, while neither result flag is set. A server asks TLS in any case,
    // a client only if it has 0-RTT to account for.
    if ((is_server(conn) || (conn->conn_flag & FNR_CONN_FLAG_HAS_0RTT)) &&
        (conn->conn_flag & (FNR_CONN_FLAG_0RTT_OK | FNR_CONN_FLAG_0RTT_REJECT)) == 0 && conn->tls != nullptr) {
        // -1 means rejected and 1 accepted; any other value leaves both flags clear and the 0-RTT
        // state untouched.
        const int e = fnr_tls_is_early_data_accepted(conn->tls);
        if (e == -1) {
            (void)fnr_conn_early_data_reject(conn);
        } else if (e == 1) {
            (void)fnr_conn_early_data_accept(conn);
        }
    }
    return FNR_OK;
}

void fnr_conn_handshake_confirmed(fnr_conn_t *conn)
{
    // Makes repeated calls harmless: the Handshake space is discarded on the first one only.
    if (conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) return;
    fnr_log(FNR_LOG_INFO, conn->log, "|handshake confirmed|conn:%p|", static_cast<void *>(conn));
    conn->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    // A server discards its Handshake space at confirmation (RFC 9001 4.9.2).
    fnr_conn_discard_space(conn, FNR_PNS_HSK);
}

// ---- 0-RTT -------------------------------------------------------------------------------------

int fnr_conn_early_data_accept(fnr_conn_t *conn)
{
    fnr_log(FNR_LOG_DEBUG, conn->log, "|accept|");
    conn->conn_flag |= FNR_CONN_FLAG_0RTT_OK;
    // The client kept copies of its 0-RTT stream data and datagrams in case of a rejection.
    // Acceptance makes them unnecessary, so they are freed; a server has no such copies to release
    // here.
    if (!is_server(conn)) {
        for_each_stream(conn, [](fnr_stream_t *s) { fnr_stream_free_buffed_data(&s->buffered_0rtt); });
        fnr_conn_free_0rtt_datagrams(conn);
    }
    return FNR_OK;
}

int fnr_conn_early_data_reject(fnr_conn_t *conn)
{
    fnr_log(FNR_LOG_DEBUG, conn->log, "|reject|");
    // The flag must be set as well as clearing early_data_accepted: fnr_conn_sync_tls_crypto
    // recomputes that field on each call and would put it back to 1 on a server that still has a
    // 0-RTT crypto object.
    conn->conn_flag |= FNR_CONN_FLAG_0RTT_REJECT;
    conn->pkt_crypto.early_data_accepted = 0;
    if (is_server(conn)) {
        // 0-RTT packets held back for decryption can never be read after a rejection.
        fnr_conn_free_undecrypt_packets(conn, FNR_ENC_LEV_0RTT);
        return FNR_OK;
    }
    // The old packets go first, so the same data is not sent both as 0-RTT and again as 1-RTT
    // below.
    if (conn->conn_send_queue != nullptr) (void)fnr_send_queue_drop_0rtt_packets(conn->conn_send_queue);
    fnr_conn_resend_0rtt_datagram(conn);
    // Data sent in rejected 0-RTT does not count against the server's limits. The reset comes
    // before the streams are written again from offset 0, so that data starts from a clean count.
    conn->fc_data_sent = 0;
    for_each_stream(conn, [](fnr_stream_t *s) {
        // Streams that sent nothing in 0-RTT keep their offsets and states.
        if ((s->stream_flag & FNR_STREAM_FLAG_HAS_0RTT) == 0) return;
        s->send_offset = 0;
        s->sent_pkt_count = 0;
        if (s->send_state < kSendStateResetSent && s->recv_state < kSendStateResetSent) {
            s->send_state = 0;
            s->recv_state = 0;
            // The earlier FIN was lost with the rejected packets, so the mark is removed to let it
            // be written again.
            s->stream_flag &= ~FNR_STREAM_FLAG_FIN_WRITE;
            // What does not fit the server's real limits now waits on the stream's list.
            const int r = fnr_stream_write_buffed_data_to_packets(s);
            if (r != FNR_OK && r != FNR_EAGAIN) {
                fnr_log(FNR_LOG_ERROR, s->conn->log, "|resend 0rtt stream data error|ret:%d|", r);
                raise(s->conn, FNR_CONN_ERR_INTERNAL);
            }
        } else {
            // A stream already in a reset or later state is not replayed; its copies are just
            // released.
            fnr_stream_free_buffed_data(&s->buffered_0rtt);
        }
    });
    return FNR_OK;
}

bool fnr_conn_is_ready_to_send_early_data(fnr_conn_t *conn)
{
    // Accepts a null connection and one without TLS; both answer false.
    return conn != nullptr && conn->tls != nullptr && fnr_tls_is_ready_to_send_early_data(conn->tls);
}

int fnr_conn_buff_0rtt_datagram(fnr_conn_t *conn, const uint8_t *data, size_t len, uint64_t dgram_id, uint32_t qos)
{
    return fnr_datagram_buff_0rtt(conn, data, len, dgram_id, qos);
}

void fnr_conn_free_0rtt_datagrams(fnr_conn_t *conn)
{
    // A null next pointer means the list head was never initialized, which differs from an empty
    // list, whose head points to itself.
    if (conn->zero_rtt_dgram_list.next == nullptr) return;  // never set up
    fnr_datagram_free_0rtt_list(conn);
}

void fnr_conn_resend_0rtt_datagram(fnr_conn_t *conn)
{
    fnr_list_head_t *head = &conn->zero_rtt_dgram_list;
    if (head->next == nullptr) return;
    // The iov entries point into the buffered nodes rather than at copies, so the nodes must stay
    // alive until each batch is sent. That is why the list is freed only after the loop.
    struct iovec iov[FNR_CONN_0RTT_RESEND_BATCH];
    uint64_t ids[FNR_CONN_0RTT_RESEND_BATCH];
    fnr_list_head_t *p = head->next;
    while (p != head) {
        size_t n = 0;
        uint32_t qos = 0;
        // Gathers up to one batch and leaves p at the first node not taken. With one datagram more
        // than the batch size, the first pass sends a full batch and the second sends a single
        // datagram.
        for (; p != head && n < FNR_CONN_0RTT_RESEND_BATCH; p = p->next, ++n) {
            auto *b = reinterpret_cast<fnr_datagram_0rtt_buff_t *>(reinterpret_cast<char *>(p) -
                                                                  offsetof(fnr_datagram_0rtt_buff_t, link));
            iov[n].iov_base = b->data;
            iov[n].iov_len = b->data_len;
            ids[n] = b->dgram_id;
            qos = b->qos;
        }
        size_t sent = 0;
        size_t bytes = 0;
        const int r = fnr_datagram_send_multiple_internal(conn, iov, ids, n, &sent, &bytes, qos, true);
        // A partly sent batch counts as a failure even when the call returns FNR_OK. The loop then
        // stops with an internal error, and the remaining copies are freed below all the same.
        if (r != FNR_OK || sent != n) {
            if (n == FNR_CONN_0RTT_RESEND_BATCH) {
                fnr_log(FNR_LOG_ERROR, conn->log, "|unable_to_resend_0rtt_pkts_in_1rtt_way|");
            } else {
                fnr_log(FNR_LOG_ERROR, conn->log, "|unbale_to_resend_0rtt_pkts_in_1rtt_way|");
            }
            raise(conn, FNR_CONN_ERR_INTERNAL);
            break;
        }
    }
    fnr_conn_free_0rtt_datagrams(conn);
}

// ---- crypto streams ----------------------------------------------------------------------------

const fnr_crypto_conn_ops_t *fnr_conn_crypto_ops() { return &kCryptoOps; }

void fnr_conn_sync_tls_crypto(fnr_conn_t *conn)
{
    if (conn == nullptr || conn->tls == nullptr) return;
    for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; ++l) {
        fnr_crypto_t *c = fnr_tls_get_crypto(conn->tls, static_cast<fnr_encrypt_level_t>(l));
        // A level for which TLS returns null keeps the pointer it had, so this function adds or
        // replaces crypto objects but does not clear them.
        if (c != nullptr) conn->pkt_crypto.crypto[l] = c;
    }
    // A server has 0-RTT read keys only when it accepts early data.
    conn->pkt_crypto.early_data_accepted = is_server(conn) && conn->pkt_crypto.crypto[FNR_ENC_LEV_0RTT] != nullptr &&
                                                   (conn->conn_flag & FNR_CONN_FLAG_0RTT_REJECT) == 0
                                               ? 1
                                               : 0;
}

void fnr_conn_crypto_streams_init(fnr_conn_t *conn, fnr_crypto_streams_t *set)
{
    // Wipes the whole set, so this belongs before its first use; calling it on a set in use would
    // lose the streams' progress.
    memset(set, 0, sizeof(*set));
    set->conn = conn;
    set->ops = &kCryptoOps;
    // Copied at this moment: if the connection has no TLS instance yet, the set holds null until
    // someone assigns it.
    set->tls = conn->tls;
    set->log = conn->log;
    set->is_server = is_server(conn) ? 1 : 0;
    // State and flags are shared by address, not copied, so the crypto streams and the connection
    // see each other's changes at once. The connection must therefore outlive the set.
    set->conn_state = &conn->conn_state;
    set->conn_flag = &conn->conn_flag;
    set->send_lists[FNR_ENC_LEV_INIT] = &conn->initial_crypto_data_list;
    set->send_lists[FNR_ENC_LEV_0RTT] = nullptr;
    set->send_lists[FNR_ENC_LEV_HSK] = &conn->hsk_crypto_data_list;
    set->send_lists[FNR_ENC_LEV_1RTT] = &conn->application_crypto_data_list;
    conn->crypto_streams = set;
}
