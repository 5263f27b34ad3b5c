// HTTP/3 datagrams (RFC 9297): the application sends and receives HTTP datagrams through the
// HTTP/3 connection, and this layer passes them to and from QUIC DATAGRAM frames.
//
// Two things are added to the transport's datagram service. Sending is gated: the local
// H3_DATAGRAM setting must be on, and once the peer's SETTINGS have arrived the peer's must be on
// too (before that only the local one is checked); otherwise -680 and nothing is sent. And the
// transport's datagram notices are handed to the application's HTTP/3 datagram callbacks with the
// HTTP/3 connection in place of the QUIC connection, only once the application knows the HTTP/3
// connection (its create notice accepted it); earlier notices are dropped.
//
// The payload (quarter stream ID, context ID) is not looked at here; see ext/masque.h.
//
// The user data of the datagram callbacks is the QUIC connection's datagram user data
// (fnr_h3_ext_datagram_set_user_data). The transport-side notices are declared in h3_conn.h
// (they fill the datagram table of every HTTP/3 ALPN) and defined in h3_datagram.cc.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "quic/http3/h3_conn.h"

// fnr_h3_ext_datagram_get_mss: the largest datagram payload that fits one packet now; 0 for NULL.
[[nodiscard]] size_t fnr_h3_ext_datagram_get_mss(const fnr_h3_conn_t *h3c);

// fnr_h3_ext_datagram_set_user_data / _get_user_data: the user data the datagram callbacks get
// (setting it also recomputes the maximum payload size, whose notice may run inside the call).
void fnr_h3_ext_datagram_set_user_data(fnr_h3_conn_t *h3c, void *user_data);
[[nodiscard]] void *fnr_h3_ext_datagram_get_user_data(const fnr_h3_conn_t *h3c);

// The sends. Each returns 0, -680 (FNR_EDGRAM_OFF) when HTTP/3 datagrams are off locally or the
// peer's SETTINGS turned them off, -611 for a NULL connection, or the transport's result
// unchanged: -681 larger than the maximum payload, -610 cannot send now (queue full, the peer's
// limits not known yet), -607 the connection is closing, and so on (quic/transport/datagram.h).

// fnr_h3_ext_datagram_send: one datagram; its ID into *dgram_id when given.
[[nodiscard]] int fnr_h3_ext_datagram_send(fnr_h3_conn_t *h3c, const void *data, size_t data_len,
                                           uint64_t *dgram_id, uint32_t qos);

// fnr_h3_ext_datagram_send_multiple: count datagrams in order, stopping at the first that cannot
// go; *sent_count and *sent_bytes tell how many went (both 0 when the gate refuses).
[[nodiscard]] int fnr_h3_ext_datagram_send_multiple(fnr_h3_conn_t *h3c, const struct iovec *iov,
                                                    uint64_t *dgram_ids, size_t count, size_t *sent_count,
                                                    size_t *sent_bytes, uint32_t qos);

// fnr_h3_ext_datagram_send_on_path: one datagram on one path (also -653 no such path, -654 path
// closing or closed).
[[nodiscard]] int fnr_h3_ext_datagram_send_on_path(fnr_h3_conn_t *h3c, const void *data, size_t data_len,
                                                   uint64_t *dgram_id, uint32_t qos, uint64_t path_id);
