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
#include "quic/include/fnr_h3.h"  // the sends, the user data and the maximum payload size
