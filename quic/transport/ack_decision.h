// The ACK decision: for every packet recorded as new, whether its space is acknowledged at once
// or the delayed-ACK timer is armed.
//
// Initial and Handshake packets, reordered packets and every ack_frequency-th ack-eliciting
// packet are acknowledged at once: the path's ACK-due flag of the space and the connection's
// pending-ACK mark are set and the next send step writes the ACK (frame_writer.h). Other
// application-data packets arm the path's ACK_01RTT timer at now + max_ack_delay once; its expiry
// marks the space the same way. A Handshake ACK waits until the Handshake send key exists and an
// application-data ACK until 1-RTT packets may be sent, so nothing is marked that cannot go out.
//
// ack_frequency is the setting (2 by default); once the handshake is confirmed and the path has
// written 100 ACK frames, adaptive ACK frequency raises it to at least 10.
#pragma once

#include <cstdint>

#include "quic/transport/conn.h"
#include "quic/transport/frame_writer.h"

// The adaptive ACK frequency and the ACK frames a path must have written before it applies.
#define FNR_ADAPTIVE_ACK_FREQUENCY 10u
#define FNR_ADAPTIVE_ACK_MIN_FRAMES 99u

// fnr_conn_get_ack_frequency: the ACK frequency that applies to the path: the setting (2 when
// unset), at least 10 when the handshake is confirmed, adaptive_ack_frequency is on and the path
// has written more than 99 ACK frames.
uint32_t fnr_conn_get_ack_frequency(const fnr_conn_t *conn, const fnr_ack_writer_path_t *path);

// fnr_maybe_should_ack: the decision for one new packet of space pns received on path at now;
// out_of_order when it is not the largest of its space, or is a new largest with packets missing
// below it (both are acknowledged at once, RFC 9000 13.2.1). Called after the path counted it when
// ack-eliciting. Marks the ACK due, arms the delayed-ACK timer, or does nothing (see above).
void fnr_maybe_should_ack(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns, bool out_of_order,
                          uint64_t now);
