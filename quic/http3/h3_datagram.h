// HTTP/3 datagrams (RFC 9297): the application sends and receives HTTP datagrams through the
// HTTP/3 connection, and this layer passes them to and from QUIC DATAGRAM frames.
//
// Two things are added to the transport's datagram service. Sending is gated: the local
// H3_DATAGRAM setting must be on (else -680), the peer's SETTINGS must have arrived (else -610)
// and said H3_DATAGRAM 1 (else -680). And the
// transport's datagram notices are handed to the application's HTTP/3 datagram callbacks with the
// HTTP/3 connection in place of the QUIC connection, only once the application knows the HTTP/3
// connection (its create notice accepted it); earlier notices are dropped.
//
// Of a received payload only the quarter stream ID is looked at: it must name an open request
// stream (else the datagram is dropped and counted) and be a legal one (else H3_DATAGRAM_ERROR);
// the rest is the application's (quic/include/fnr_masque.h).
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
