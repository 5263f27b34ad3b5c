// HTTP/3 datagrams: the send gate and the notices from the transport to the application.
#include "quic/http3/h3_datagram.h"

#include "quic/common/log.h"
#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/conn.h"
#include "quic/transport/datagram.h"
#include "quic/transport/stream.h"

namespace {

// Both ends must have enabled HTTP/3 datagrams. RFC 9297 2.1.1: nothing goes before the peer's
// SETTINGS said H3_DATAGRAM 1, so until they arrive a send is refused as "not now" (-610).
int send_gate(const fnr_h3_conn_t *h3c)
{
    if (h3c == nullptr) {
        return FNR_EPARAM;
    }
    // The local setting is tested before the peer's: with it off here, no SETTINGS from the peer
    // can help, so the caller gets the lasting error at once instead of being told to try again.
    if (h3c->local_h3_conn_settings.h3_datagram == 0) {
        return FNR_EDGRAM_OFF;
    }
    if (!(h3c->flags & FNR_H3_CONN_FLAG_SETTINGS_RECVED)) {
        return FNR_EAGAIN;
    }
    // Only meaningful after the flag test above. fnr_h3_settings_init_peer starts this field at 0,
    // so before SETTINGS arrive a 0 would look like a refusal and turn a temporary -610 into -680.
    if (h3c->peer_h3_conn_settings.h3_datagram == 0) {
        return FNR_EDGRAM_OFF;
    }
    // The send functions use h3c->conn without a test of their own, so a result of 0 must also
    // mean that conn is set.
    return h3c->conn != nullptr ? 0 : FNR_EPARAM;
}

// The bound keeps qsid * 4 a legal stream ID: (2^60 - 1) * 4 = 2^62 - 4. An 8-byte varint can
// carry up to 2^62 - 1, so the encoding alone does not enforce it.
#define FNR_H3_MAX_QUARTER_STREAM_ID ((1ull << 60) - 1) // RFC 9297 2.1: stream IDs end at 2^62 - 1

// The quarter stream ID at the front of a received HTTP/3 datagram names an open request stream
// (a client-initiated bidirectional stream this connection still has). A payload without a
// whole quarter stream ID, or one above 2^60 - 1, is a connection error (RFC 9297 2.1).
bool datagram_acceptable(fnr_h3_conn_t *h3c, const void *data, size_t data_len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t qsid = 0;
    // Null data gives n = -1 and leaves qsid at 0, so it takes the same connection error path as a
    // payload too short for its varint.
    const int n = data != nullptr ? fnr_varint_read(p, p + data_len, &qsid) : -1;
    if (n <= 0 || qsid > FNR_H3_MAX_QUARTER_STREAM_ID) {
        fnr_log(FNR_LOG_ERROR, h3c->log, "|bad quarter stream id|len:%uz|qsid:%ui|", static_cast<uint64_t>(data_len),
                qsid);
        fnr_h3_conn_raise_error(h3c, H3_DATAGRAM_ERROR, FNR_EPARAM);
        return false;
    }
    fnr_conn_t *conn = h3c->conn;
    // Client-initiated bidirectional streams have the low two ID bits clear, so the ID is four
    // times the quarter ID: qsid 3 names stream 12. A connection without a stream table counts as
    // having no such stream.
    fnr_stream_t *stream = conn->streams_hash != nullptr ? fnr_find_stream_by_id(qsid * 4, conn->streams_hash) : nullptr;
    if (stream == nullptr) {
        // Not a connection error: datagrams are unordered with respect to streams, so one may
        // arrive before its request opens or after it has closed. The count is what
        // fnr_h3_ext_datagram_get_dropped returns.
        h3c->dgram_dropped++;
        fnr_log(FNR_LOG_DEBUG, h3c->log, "|datagram for no open request stream dropped|qsid:%ui|dropped:%ui|", qsid,
                h3c->dgram_dropped);
        return false;
    }
    return true;
}

// The HTTP/3 connection of a transport notice, when the application knows it.
fnr_h3_conn_t *announced(fnr_conn_t *conn)
{
    // The cast is unchecked, so these notices may be installed only on connections whose
    // proto_data is an fnr_h3_conn_t or null.
    auto *h3c = static_cast<fnr_h3_conn_t *>(conn != nullptr ? conn->proto_data : nullptr);
    if (h3c == nullptr || !(h3c->flags & FNR_H3_CONN_FLAG_UPPER_CONN_EXIST)) {
        return nullptr;
    }
    return h3c;
}

}  // namespace

// The transport's limit, passed on unchanged and without the send gate. The quarter stream ID has
// to fit in it too: at 1200, a datagram for stream 4 (quarter ID 1, one byte) leaves 1199 bytes.
// Returns 0 when there is no connection.
size_t fnr_h3_ext_datagram_get_mss(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr && h3c->conn != nullptr ? fnr_datagram_get_mss(h3c->conn) : 0;
}

void fnr_h3_ext_datagram_set_user_data(fnr_h3_conn_t *h3c, void *user_data)
{
    if (h3c != nullptr && h3c->conn != nullptr) {
        fnr_datagram_set_user_data(h3c->conn, user_data);
    }
}

uint64_t fnr_h3_ext_datagram_get_dropped(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr ? h3c->dgram_dropped : 0;
}

void *fnr_h3_ext_datagram_get_user_data(const fnr_h3_conn_t *h3c)
{
    return h3c != nullptr && h3c->conn != nullptr ? fnr_datagram_get_user_data(h3c->conn) : nullptr;
}

// Adds nothing to data: the caller must already have put the quarter stream ID in front, as
// datagram_acceptable expects on receipt. A refusal by the gate returns before the transport is
// called.
int fnr_h3_ext_datagram_send(fnr_h3_conn_t *h3c, const void *data, size_t data_len, uint64_t *dgram_id, uint32_t qos)
{
    int ret = send_gate(h3c);
    if (ret != 0) {
        return ret;
    }
    return fnr_datagram_send(h3c->conn, data, data_len, dgram_id, qos);
}

int fnr_h3_ext_datagram_send_iov(fnr_h3_conn_t *h3c, const struct iovec *parts, size_t count, uint64_t *dgram_id,
                                  uint32_t qos)
{
    int ret = send_gate(h3c);
    if (ret != 0) {
        return ret;
    }
    return fnr_datagram_send_iov(h3c->conn, parts, count, dgram_id, qos);
}

int fnr_h3_ext_datagram_send_multiple(fnr_h3_conn_t *h3c, const struct iovec *iov, uint64_t *dgram_ids, size_t count,
                                      size_t *sent_count, size_t *sent_bytes, uint32_t qos)
{
    // Cleared before the gate, so a refused batch reads as nothing sent instead of leaving old
    // values in the caller's counters.
    if (sent_count != nullptr) *sent_count = 0;
    if (sent_bytes != nullptr) *sent_bytes = 0;
    int ret = send_gate(h3c);
    if (ret != 0) {
        return ret;
    }
    return fnr_datagram_send_multiple(h3c->conn, iov, dgram_ids, count, sent_count, sent_bytes, qos);
}

int fnr_h3_ext_datagram_send_on_path(fnr_h3_conn_t *h3c, const void *data, size_t data_len, uint64_t *dgram_id,
                                     uint32_t qos, uint64_t path_id)
{
    int ret = send_gate(h3c);
    if (ret != 0) {
        return ret;
    }
    return fnr_datagram_send_on_path(h3c->conn, data, data_len, dgram_id, qos, path_id);
}

// ---- transport notices -----------------------------------------------------------------------

void fnr_h3_ext_datagram_read_notify(fnr_conn_t *conn, void *user_data, const void *data, size_t data_len,
                                     uint64_t recv_delay)
{
    fnr_h3_conn_t *h3c = announced(conn);
    // The order matters: the payload is checked before the callback is looked up, so a bad quarter
    // stream ID still raises the connection error, and a stray datagram is still counted, when the
    // application has no read callback. For a connection not yet announced neither happens.
    if (h3c == nullptr || !datagram_acceptable(h3c, data, data_len) ||
        h3c->h3_ext_dgram_callbacks.dgram_read_notify == nullptr) {
        return;
    }
    // h3c is used again for the log line after the callback returns, so the callback must not free
    // it. The same holds for the other notices below.
    h3c->h3_ext_dgram_callbacks.dgram_read_notify(h3c, data, data_len, user_data, recv_delay);
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|notify datagram read event to app|");
}

void fnr_h3_ext_datagram_write_notify(fnr_conn_t *conn, void *user_data)
{
    fnr_h3_conn_t *h3c = announced(conn);
    if (h3c == nullptr || h3c->h3_ext_dgram_callbacks.dgram_write_notify == nullptr) {
        return;
    }
    h3c->h3_ext_dgram_callbacks.dgram_write_notify(h3c, user_data);
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|notify datagram write event to app|");
}

void fnr_h3_ext_datagram_acked_notify(fnr_conn_t *conn, uint64_t dgram_id, void *user_data)
{
    fnr_h3_conn_t *h3c = announced(conn);
    if (h3c == nullptr || h3c->h3_ext_dgram_callbacks.dgram_acked_notify == nullptr) {
        return;
    }
    h3c->h3_ext_dgram_callbacks.dgram_acked_notify(h3c, dgram_id, user_data);
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|notify acked datagram to app|dgram_id:%ui|", dgram_id);
}

int fnr_h3_ext_datagram_lost_notify(fnr_conn_t *conn, uint64_t dgram_id, void *user_data)
{
    fnr_h3_conn_t *h3c = announced(conn);
    if (h3c == nullptr || h3c->h3_ext_dgram_callbacks.dgram_lost_notify == nullptr) {
        // With no application to ask, the transport gets 0; otherwise the callback's own result
        // goes back to it unchanged.
        return 0;
    }
    int ret = h3c->h3_ext_dgram_callbacks.dgram_lost_notify(h3c, dgram_id, user_data);
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|notify lost datagram to app|dgram_id:%ui|", dgram_id);
    return ret;
}

void fnr_h3_ext_datagram_mss_updated_notify(fnr_conn_t *conn, size_t mss, void *user_data)
{
    fnr_h3_conn_t *h3c = announced(conn);
    if (h3c == nullptr || h3c->h3_ext_dgram_callbacks.dgram_mss_updated_notify == nullptr) {
        return;
    }
    h3c->h3_ext_dgram_callbacks.dgram_mss_updated_notify(h3c, mss, user_data);
    fnr_log(FNR_LOG_DEBUG, h3c->log, "|notify datagram mss to app|mss:%z|", static_cast<int64_t>(mss));
}
