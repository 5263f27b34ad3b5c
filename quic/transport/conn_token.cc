// The server's Retry send. See conn_token.h.
#include "quic/transport/conn_token.h"

#include <cstdint>

#include "quic/common/log.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/token.h"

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
