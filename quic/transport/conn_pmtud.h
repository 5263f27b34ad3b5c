// Path-MTU black holes, and packets built larger than the path now carries.
//
// Discovery (the PMTUD round in conn_timer.cc, the size update in conn_probe.cc) only ever
// raises the connection's packet size. A path can shrink afterwards (a route change, another
// tunnel in between), or a probe can get through a path that drops most datagrams of its size;
// then every full-size packet vanishes, and since a lost packet is resent as the copy it was
// built as, so does every resend: the connection stalls until its idle timeout. RFC 9000 14.3
// and RFC 8899 4.3 ask the sender to notice and fall back. Two signs make a black hole suspected:
//
// - FNR_PMTUD_BLACK_HOLE_LOSSES lost packets larger than the base size, each sent after the newest
//   acknowledged packet of that kind, with no such packet acknowledged for a PTO period after the
//   first of them was declared lost. Congestion drops mostly do not count: whichever packet's
//   acknowledgement declares them lost was sent after them and, on a bulk flow, is full-size
//   itself, or one is acknowledged soon after (an acknowledged large packet clears the count);
// - FNR_PMTUD_BLACK_HOLE_PTOS consecutive PTOs on every active path while the packet size is
//   above the base (one dead path of several is the multipath code's to handle).
//
// Neither proves it: a peer that was not scheduled for a while, a burst of congestion drops or
// random loss on the link give the same signs, and falling back for them shrinks a healthy path
// for minutes (the datagram MSS and the TUN's MTU with it). So a suspicion is tested: on every
// active path a probe of the packet size goes out with a small PING right behind it. A probe
// lost while a packet at the base size or below, sent no earlier than it, was acknowledged is
// one failure; FNR_PMTUD_MAX_PROBES failures in a row are the black hole. Any packet larger than
// the base that was sent since the test began and is acknowledged (the probe itself, or data)
// clears the suspicion. A round with no verdict (the probe and the PING both lost, or nothing
// back within two PTO periods) sends the next pair; after FNR_PMTUD_CONFIRM_MAX_ROUNDS rounds
// the test is given up, since loss that hits every size says nothing of the size.
//
// Falling back puts the connection and every path at the base size (1200 bytes, the size every
// QUIC path carries, or the starting size when that is smaller), hands back what the paths had
// scheduled, and restarts probing after the probing interval, searching below the size whose
// probes were lost, so the size grows again as far as the path carries it now. A probe sent
// before the fall back no longer raises the size when its acknowledgement comes late.
//
// The search (RFC 8899 5.3) keeps the largest size acknowledged (the packet size) and an upper
// bound, the largest size not known to fail. Each probe aims at the middle between them (at the
// bound itself at the start); an acknowledged probe raises the size and the search goes on above
// it, FNR_PMTUD_MAX_PROBES lost probes of a size lower the bound below it. A probe of the latest
// round that loss detection declares lost lets the next round go at once instead of at its
// timer, and is no sign of congestion.
//
// Packets larger than the current size that were never sent (built ahead at the old size) or
// are copies of lost packets are re-framed when they are scheduled: their STREAM data is cut at
// the current size and the rest moves into new packets placed right behind them. A copy keeps
// its family (acknowledging it still acknowledges what its original carried, the control frames
// stay with it); the new packets are originals of their own and count for their streams when
// sent, so a stream is finished only when all of its pieces are acknowledged.
#pragma once

#include <cstdint>

#include "quic/transport/conn.h"
#include "quic/transport/packet_out.h"

// Lost large packets in a row, and PTOs in a row, that mean the path no longer carries the size.
#define FNR_PMTUD_BLACK_HOLE_LOSSES 3u
#define FNR_PMTUD_BLACK_HOLE_PTOS 2u
// Rounds of probe pairs a test of a suspected black hole sends at most.
#define FNR_PMTUD_CONFIRM_MAX_ROUNDS 8u
// Frames a re-framed packet may hold.
#define FNR_PMTUD_REFRAME_MAX_FRAMES 64u

// fnr_conn_pmtud_on_packet_acked / _lost: loss detection and ACK processing report every
// acknowledged or lost in-flight packet. Only packets larger than the base size of a
// connection that probes count; path-MTU probes never do.
void fnr_conn_pmtud_on_packet_acked(fnr_conn_t *conn, const fnr_packet_out_t *po);
void fnr_conn_pmtud_on_packet_lost(fnr_conn_t *conn, const fnr_packet_out_t *po);

// fnr_conn_pmtud_aim: the search goes on from the connection's packet size up to `upper` (raised
// to the packet size when below it): the next probe is their middle, rounded up, and its count
// starts at 0. A gap of FNR_PMTUD_MIN_GAP or less ends the search at the next round.
void fnr_conn_pmtud_aim(fnr_conn_t *conn, uint64_t upper);

// fnr_conn_pmtud_check_black_hole: while the packet size is above the base, starts the test of a
// suspected black hole when the signs above are there, sends its next pair of packets when one is
// due, and falls back (fnr_conn_pmtud_fall_back) once the test confirmed it. Returns whether it
// fell back. The send step calls it before scheduling.
bool fnr_conn_pmtud_check_black_hole(fnr_conn_t *conn);

// fnr_conn_pmtud_fall_back: packet size of the connection, its paths and the send queue to the
// base; unsent packets keep their frames but take no more; the paths' schedule lists go back to
// the connection's lists; the datagram MSS is recomputed; probing restarts after the probing
// interval, doubled for every earlier fall back (at most 64 times), searching below
// `failed_size` (the size whose packets were lost), or up to the configured bound when it is 0.
void fnr_conn_pmtud_fall_back(fnr_conn_t *conn, uint64_t failed_size);

// fnr_conn_pmtud_needs_reframe: po is larger than the connection's current packet size and may be
// cut (not a path-MTU probe, never sent as this record, discovery on).
bool fnr_conn_pmtud_needs_reframe(const fnr_conn_t *conn, const fnr_packet_out_t *po);

// fnr_conn_pmtud_reframe: cuts po, which sits on one of the connection's lists, to the current
// packet size: PADDING goes, the control frames stay, STREAM data fills po up to the size and
// continues in new packets linked right behind po in send order (the walks from the tail meet
// them next); an ACK stays last in po when it fits beside the control frames, else it goes (the
// next one is written fresh). Returns the new packets, 0
// when po already fits, -1 when po was left as it was (a frame that cannot be cut, a reset stream
// record, frames that do not parse), -603 when memory ran out after po was cut (the connection
// error is raised: data would be missing).
int fnr_conn_pmtud_reframe(fnr_conn_t *conn, fnr_packet_out_t *po);
