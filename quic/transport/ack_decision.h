// The ACK decision: for every packet recorded as new, whether its space is acknowledged at once
// or the delayed-ACK timer is armed.
//
// Initial and Handshake packets, reordered packets and every ack_frequency-th ack-eliciting
// packet are acknowledged at once: the path's ACK-due flag of the space and the connection's
// pending-ACK mark are set and the next send step writes the ACK (frame_writer.h). Other
// application-data packets arm the path's ACK_01RTT timer once, max_ack_delay after the packet is
// processed (not after its receive time, which lies further back for a datagram that waited in
// its socket); its expiry marks the space the same way. A Handshake ACK waits until the
// Handshake send key exists and an application-data ACK until 1-RTT packets may be sent, so
// nothing is marked that cannot go out.
//
// ack_frequency is the setting (2 by default); once the handshake is confirmed and the path has
// written 100 ACK frames, adaptive ACK frequency raises it to at least 10.
//
// A sender whose window holds fewer packets than that frequency (a congestion controller at its
// minimum, an application-limited flow) waits for every ACK on our delayed-ACK timer and is held
// to one window per max_ack_delay. The receiver sees that as the timer expiring while adaptive
// frequency is in force with at least the setting's count of packets unacknowledged (packets the
// setting alone would have acknowledged at once), FNR_ADAPTIVE_ACK_HELD_EXPIRIES times in a row
// (the tail of a fast flow waits for the timer once): it falls back to the setting, and the path
// must write the ACK frames again, twice as many as the last time for every fall-back in a row
// (up to 2^FNR_ADAPTIVE_ACK_MAX_BACKOFF times). An ACK sent because the raised frequency was
// reached shows a window of at least that many packets: it clears both counts, so a fast flow
// keeps the raised frequency, and after a fall-back has it back after 100 ACK frames.
#pragma once

#include <cstdint>

#include "quic/transport/conn.h"
#include "quic/transport/frame_writer.h"

// The adaptive ACK frequency and the ACK frames a path must have written before it applies.
#define FNR_ADAPTIVE_ACK_FREQUENCY 10u
#define FNR_ADAPTIVE_ACK_MIN_FRAMES 99u
// Delayed-ACK timer expiries in a row that hold the sender before the frequency falls back,
// and the most fall-backs in a row that still double the ACK frames needed.
#define FNR_ADAPTIVE_ACK_HELD_EXPIRIES 2u
#define FNR_ADAPTIVE_ACK_MAX_BACKOFF 10u

// fnr_conn_get_ack_frequency: the ACK frequency that applies to the path: the setting (2 when
// unset), at least 10 when the handshake is confirmed, adaptive_ack_frequency is on and the path
// has written more than 99 ACK frames (99 << back-off after fall-backs, see above).
uint32_t fnr_conn_get_ack_frequency(const fnr_conn_t *conn, const fnr_ack_writer_path_t *path);

// fnr_maybe_should_ack: the decision for one new packet of space pns received on path at now
// (its receive time; the delayed-ACK timer starts at the later of it and the intake's clock
// reading, conn->dgram_in_now, or the clock when the intake took none);
// out_of_order when it is not the largest of its space, or is a new largest with packets missing
// below it (both are acknowledged at once, RFC 9000 13.2.1). Called after the path counted it when
// ack-eliciting. Marks the ACK due, arms the delayed-ACK timer, or does nothing (see above).
void fnr_maybe_should_ack(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns, bool out_of_order,
                          uint64_t now);

// fnr_ack_timer_expired: the path's delayed-ACK timer of space pns expired: the space's ACK is
// marked due for the next send, and the adaptive ACK frequency falls back when it held the
// sender on the timer (see above).
void fnr_ack_timer_expired(fnr_conn_t *conn, const fnr_ack_writer_path_t *path, uint32_t pns);
