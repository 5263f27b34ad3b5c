// Acknowledgement processing, packet release and packet-number skipping of one path.
//
// An ACK (ACK, ACK_EXT or ACK_MP) for one space of the path marks the packets it newly covers,
// takes an RTT sample when its largest number was newly acknowledged (only when the ACK came on
// the same path), feeds the rate sampler and the controller (Cubic per packet, the BBR family
// per sample), detects spurious losses and widens the reordering thresholds, lets the receive
// records forget what the peer saw acknowledged, then runs loss detection and re-arms the loss
// timer.
//
// Optimistic-ACK defence: now and then a few application-space packet numbers are skipped
// (1 to 7 at most once per 3 x the largest PTO); an ACK covering a skipped number within that
// window is a PROTOCOL_VIOLATION, and so is an ACK of a number never sent.
#pragma once

#include <cstdint>

#include "quic/recovery/send_ctl.h"
#include "quic/transport/engine.h"
#include "quic/transport/frame.h"

// fnr_send_ctl_on_ack_received: one decoded ACK for this path's space ack_info->pns, received at
// ack_recv_time, on the acknowledged path when same_path is 1. Returns 0, or -614 for an
// optimistic ACK or an ACK of a number never sent (the connection error PROTOCOL_VIOLATION is
// raised, nothing else changes).
[[nodiscard]] int fnr_send_ctl_on_ack_received(fnr_send_ctl_t *send_ctl, fnr_pn_ctl_t *pn_ctl,
                                               fnr_send_queue_t *send_queue, const fnr_ack_info_t *ack_info,
                                               uint64_t ack_recv_time, int same_path);

// fnr_send_ctl_on_packet_acked: the per-packet handler: handshake flags, stream refs, in-flight
// bytes, RESET_STREAM, application PING (reported once per PING record), path-MTU probe,
// connection IDs, the controller's on_ack when call_cc is 1; then po_acked on the packet and its
// origin.
void fnr_send_ctl_on_packet_acked(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet, uint64_t now, int call_cc);

// fnr_send_ctl_release_packet: gives a finished packet back to the free list: not an origin that
// copies still name, not a packet in neither a path list nor an unacknowledged list. A copy's
// origin loses a reference; an origin left without copies is taken out of flight and given back
// too. `path` is the path whose schedule list may hold the packet (the list is left through the
// send queue's hooks either way). send_ctl is any send control of the connection (in-flight
// accounting of the origin). Returns 1 when the packet was given back.
int fnr_send_ctl_release_packet(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet, fnr_send_queue_t *send_queue,
                                fnr_path_t *path);
// fnr_send_ctl_fix_next_packet_iterator: a walk's saved next node that left the unacknowledged
// list is replaced by the list's first node.
void fnr_send_ctl_fix_next_packet_iterator(fnr_list_head_t **saved_next, fnr_list_head_t *head);

// fnr_send_ctl_try_release_packet: finishes a queued packet early: acknowledged (itself or its
// origin) -> handler without the controller, released; a DATAGRAM packet whose family was
// released -> out of flight, released. Returns 1 when released, else 0 (also when its path is
// gone).
int fnr_send_ctl_try_release_packet(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet);
// fnr_send_ctl_packet_is_finished: whether the packet's data needs no sending any more
// (acknowledged itself or through its origin, or a DATAGRAM whose family was released), so
// that fnr_send_ctl_try_release_packet gives it back at once. An origin that copies still name
// is not finished here: it goes with its last copy.
bool fnr_send_ctl_packet_is_finished(const fnr_packet_out_t *packet);

// fnr_send_ctl_detect_optimistic_ack_attack: -614 when, with skipping on, an application-space
// ACK within the detection window covers the last skipped range; else 0.
[[nodiscard]] int fnr_send_ctl_detect_optimistic_ack_attack(fnr_send_ctl_t *send_ctl, const fnr_pn_ctl_t *pn_ctl,
                                                            const fnr_ack_info_t *ack_info, uint64_t now);

// fnr_send_ctl_on_spurious_loss_detected: with adaptive reordering on, raises the packet
// threshold to cover the observed reordering distance and lowers the time shift until the time
// threshold covers the observed delay.
void fnr_send_ctl_on_spurious_loss_detected(fnr_send_ctl_t *send_ctl, uint32_t pns, uint64_t now,
                                            uint64_t largest_newly_acked_pn, uint64_t first_spurious_pn,
                                            uint64_t first_spurious_sent_time);

// fnr_loss_replay_should_suppress: 1 when a lost packet must not be sent again: a PATH_STATUS of
// a gone path or older than the path's latest, or a MAX_PATH_ID below the current maximum.
int fnr_loss_replay_should_suppress(fnr_send_ctl_t *send_ctl, const fnr_packet_out_t *packet);

// fnr_send_ctl_set_next_pn_for_packet: gives the packet its number just before protection, now
// and then skipping 1 to 7 application-space numbers (unless the setting disable_pn_skip).
void fnr_send_ctl_set_next_pn_for_packet(fnr_send_ctl_t *send_ctl, fnr_pn_ctl_t *pn_ctl, fnr_packet_out_t *packet,
                                         uint64_t now);

// fnr_send_ctl_on_pmtud_ping_acked / fnr_send_ctl_update_stream_state_on_ack: the path-MTU and
// RESET_STREAM steps of the handler on their own.
void fnr_send_ctl_on_pmtud_ping_acked(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet);
void fnr_send_ctl_update_stream_state_on_ack(fnr_send_ctl_t *send_ctl, fnr_packet_out_t *packet);
