// The server's Retry send. See conn_token.h.
#include "quic/transport/conn_token.h"

#include <cstdint>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/token.h"

// Answers a client's Initial with a Retry by two routes. When a connection exists, a token is made
// for it and handed to the connection-level sender. Before one exists, the datagram's header is
// judged alone, the engine's retry_decide callback is asked, and a token bound to the peer goes to
// the packet writer, which picks a new source ID, builds the packet on the stack and sends it. The
// second route hands no new ID back to its caller, so the token has to carry the client's first
// destination ID to the next Initial.
int fnr_conn_send_retry_packet(fnr_conn_t *conn)
{
    if (conn == nullptr) return -1;
    uint8_t token[FNR_MAX_TOKEN_LEN];
    uint32_t len = sizeof(token);
    if (fnr_conn_gen_retry_token(conn, token, &len) != 0) {
        fnr_log(FNR_LOG_WARN, conn->log, "|gen retry token failed|");
        return -1;
    }
    return fnr_conn_send_retry(conn, token, len) == 0 ? 0 : -1;
}

int fnr_send_retry(fnr_engine_t *engine, fnr_send_before_accept_pt send, const fnr_cid_t *client_scid, const fnr_cid_t *odcid, uint32_t wire_version,
                   const uint8_t *token, size_t token_len, const sockaddr *peer, uint32_t peer_len, void *user_data,
                   fnr_cid_t *retry_scid)
{
    fnr_log_t *elog = engine->log;
    if (send == nullptr) {
        fnr_log(FNR_LOG_ERROR, elog, "|fnr_conn_send_retry|send retry packet failed, conn_send_packet_before_accept is NULL|");
        return -1;
    }
    fnr_cid_t new_scid{};
    if (fnr_generate_cid(engine, nullptr, &new_scid, 0) != 0) {
        fnr_log(FNR_LOG_ERROR, elog, "|fnr_conn_send_retry|generate retry scid failed|");
        return -1;
    }
    uint8_t buf[FNR_RETRY_MAX_LEN];
    // The client's own source ID becomes the Retry's destination ID. odcid is not a field of the
    // packet: it only enters the integrity tag, which the client recomputes with the destination
    // ID it first chose.
    const int size = fnr_packet_gen_retry(buf, sizeof(buf), client_scid->cid_buf, client_scid->cid_len,
                                          new_scid.cid_buf, new_scid.cid_len, odcid->cid_buf, odcid->cid_len, token,
                                          token_len, wire_version, fnr_tls_cal_retry_integrity_tag, elog);
    if (size < 0) {
        fnr_log(FNR_LOG_ERROR, elog, "|fnr_conn_send_retry|generate retry packet failed|size:%d|", size);
        return -1;
    }
    const ssize_t sent = send(buf, static_cast<size_t>(size), peer, peer_len, user_data);
    // An error return and a short write both differ from size, so either one ends in -1.
    if (sent != size) {
        fnr_log(FNR_LOG_ERROR, elog, "|fnr_conn_send_retry|send retry packet failed|size:%d|send:%d|", size,
                static_cast<int>(sent));
        return -1;
    }
    // Filled only after the whole packet was accepted, so a failed call leaves the caller's ID
    // untouched.
    if (retry_scid != nullptr) fnr_cid_copy(retry_scid, &new_scid);
    fnr_log(FNR_LOG_INFO, elog, "|<==|fnr_conn_send_retry ok|size:%d|", size);
    return 0;
}

fnr_first_initial_t fnr_engine_retry_first_initial(fnr_engine_t *engine, const uint8_t *buf, size_t size,
                                                   const fnr_cid_t *dcid, const fnr_cid_t *scid, const sockaddr *peer,
                                                   uint32_t peer_len, void *user_data)
{
    fnr_retry_decide_pt decide = engine->transport_cbs.retry_decide;
    // The size test must come before the version read, which takes bytes 1 to 4 in network order:
    // 00 00 00 01 gives 1.
    if (decide == nullptr || size < 5 || fnr_packet_version_index(((uint32_t{buf[1]} << 24) | (uint32_t{buf[2]} << 16) |
                                                                   (uint32_t{buf[3]} << 8) | buf[4])) !=
                                             FNR_VERSION_IDX_V1) {
        return FNR_FIRST_INITIAL_OPEN;
    }
    // A client's first DCID has at least 8 bytes (RFC 9000 7.2); a shorter one is the
    // connection's to refuse.
    if (dcid->cid_len < 8) return FNR_FIRST_INITIAL_OPEN;
    fnr_pkt_header_t hdr;
    fnr_packet_header_init(&hdr, buf, size);
    if (fnr_packet_parse_long_header(&hdr, nullptr, nullptr, engine->log) != 0 || hdr.pkt_type != FNR_PTYPE_INIT) {
        return FNR_FIRST_INITIAL_OPEN;
    }
    const fnr_token_ctx_t ctx = fnr_token_ctx_from_engine(engine, engine->log);
    // A token that fails the check for this peer and time counts as no token, so the Retry
    // question is still asked.
    if (hdr.token_len != 0 && fnr_token_check(&ctx, peer, peer_len, fnr_clock_now(), hdr.token,
                                              static_cast<size_t>(hdr.token_len), nullptr) == 0) {
        return FNR_FIRST_INITIAL_OPEN;   // the connection checks it again and takes what it carries
    }
    // Asked last, so OPEN from the earlier exits tells the caller that the connection may still
    // ask.
    if (decide(engine, nullptr, dcid, user_data) != 1) return FNR_FIRST_INITIAL_DECLINED;

    uint8_t token[FNR_MAX_TOKEN_LEN];
    size_t token_len = sizeof(token);
    const uint32_t expire = fnr_token_expiry(fnr_clock_now(), FNR_TOKEN_RETRY_LIFETIME);
    if (fnr_token_generate_retry(&ctx, peer, peer_len, expire, dcid, token, &token_len) != 0) {
        fnr_log(FNR_LOG_WARN, engine->log, "|gen retry token failed|");
        return FNR_FIRST_INITIAL_RETRIED;
    }
    (void)fnr_send_retry(engine, engine->transport_cbs.conn_send_packet_before_accept, scid, dcid, fnr_proto_version_value[FNR_VERSION_IDX_V1], token, token_len, peer,
                         peer_len, user_data, nullptr);
    return FNR_FIRST_INITIAL_RETRIED;
}
