// Reinjection: a second copy of an unacknowledged packet on another path, sent before (or
// instead of) waiting for loss recovery on the path it went out on.
//
// Design
// ------
// A connection carries at most one reinjection controller (fnr_reinj_ctl_ops_t), chosen in its
// settings together with mode bits saying when it is asked: 0x1 at the end of each scheduling
// pass, 0x2 before the send list is scheduled (also the mode for PTO probes and losses), 0x4 on
// each engine step. The controller only decides per packet (one file per controller,
// reinj_<name>.cc); this file makes the copy, asks the scheduler for a path other than the
// packet's own (get_path with reinject 1), links copy and origin into one family and parks the
// copy on the chosen path's reinjection list. fnr_conn_reinject_unack_packets then appends every
// path's reinjection list to the tail of its send list, so copies leave after what the path had
// already scheduled.
//
// Families. The copy names the root origin (the packet's own origin when the reinjected packet
// is itself a copy); the root counts its copies. FNR_POF_REINJECTED_ORIGIN marks the reinjected
// packet and the root, FNR_POF_REINJECTED_REPLICA the copy, FNR_PO_PATH_REINJECTED both.
// Whichever member is acknowledged first finishes the family in the send control; an origin is
// not given back while copies name it. The reinjectable test (exactly FNR_POF_IN_FLIGHT among
// in-flight, origin, replica and other-QoS marks) makes every packet reinjected at most once and
// never a copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_ops.h"
#include "quic/multipath/path.h"

// Frame-type bits of the stream class: RESET_STREAM, STOP_SENDING, STREAM, MAX_DATA,
// MAX_STREAM_DATA, MAX_STREAMS, DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED,
// CONNECTION_CLOSE.
#define FNR_REINJ_STREAM_FRAME_MASK 0x43f98ULL

// State every controller keeps (16 bytes on 64-bit builds), filled by init.
struct fnr_reinj_ctl_state_t {
    fnr_log_t *log;
    fnr_conn_t *conn;
};

// ---- shared tests -----------------------------------------------------------------------------

bool fnr_reinj_has_stream_frames(const fnr_packet_out_t *po);
// Exactly FNR_POF_IN_FLIGHT among IN_FLIGHT, REINJECTED_ORIGIN, REINJECTED_REPLICA, QOS_OTHER_MARK.
bool fnr_reinj_is_reinjectable(const fnr_packet_out_t *po);
// fnr_reinj_deadline: max(min(min_srtt x factor, hard), lower) in microseconds, from the
// connection settings (zero settings take 1.1, 500,000 and 20,000).
double fnr_reinj_deadline(const fnr_conn_t *conn, uint64_t min_srtt);
// fnr_reinj_ctl_init_state: the init slot every controller shares: stores conn and its log.
void fnr_reinj_ctl_init_state(void *state, fnr_conn_t *conn);
size_t fnr_reinj_ctl_state_size();

// ---- the connection's reinjection -------------------------------------------------------------

// fnr_conn_link_reinjected_packet: marks po and its root origin REINJECTED_ORIGIN with the
// path-binding bit; with a copy (made by fnr_packet_out_copy from po, so already in the family)
// marks it REINJECTED_REPLICA with the binding bit.
void fnr_conn_link_reinjected_packet(fnr_packet_out_t *po, fnr_packet_out_t *copy);

// fnr_conn_try_reinject_packet: a copy of po on the path the scheduler gives it (check_cwnd 1,
// reinject 1), parked on that path's reinjection list. Returns 0; -655 when no path qualifies
// (po unchanged); -603 when no packet record could be had (connection error 603 raised).
[[nodiscard]] int fnr_conn_try_reinject_packet(fnr_conn_t *conn, fnr_packet_out_t *po);

// fnr_conn_reinject_unack_packets: with a controller, offers every application-space
// unacknowledged packet (oldest first) to can_reinject(mode) and reinjects those it accepts;
// then, in every case, appends each path's reinjection list to the tail of its send list.
void fnr_conn_reinject_unack_packets(fnr_conn_t *conn, uint32_t mode);

// fnr_conn_reinject_lost_packet: the PTO-probe and loss moment: with multipath and a
// controller, can_reinject(mode & 0x2) then fnr_conn_try_reinject_packet. Returns 0 when a
// copy was scheduled, 1 when the controller declined (or there is none), else the negative
// code. Suits the send control's try_reinject hook (ctx = conn).
int fnr_conn_reinject_lost_packet(fnr_conn_t *conn, fnr_packet_out_t *po);

// ---- tables and registry ----------------------------------------------------------------------

// The controller tables are declared in quic/include/fnr_ops.h.

struct fnr_reinj_ctl_entry_t {
    const char *name;
    const fnr_reinj_ctl_ops_t *ops;
};
// fnr_reinj_ctl_registry: "default", "deadline", "datagram".
const fnr_reinj_ctl_entry_t *fnr_reinj_ctl_registry(size_t *count);
const fnr_reinj_ctl_ops_t *fnr_reinj_ctl_find(const char *name);
