// Loss detection and the probe timeout of one path (RFC 9002, with this stack's constants).
//
// A packet of the path is lost once a later packet of its space was acknowledged and it was
// either sent more than the loss delay ago (max(srtt, latest RTT) x (1 + 2^-shift), at least
// 2 ms) or lies at least the packet threshold below the largest acknowledged number. The
// LOSS_DETECTION timer runs for the earliest pending loss time, else for the PTO deadline; a
// server blocked by anti-amplification and a path with nothing in flight whose peer completed
// address validation keep it disarmed.
//
// Departures from RFC 9002 worth knowing: persistent congestion is declared when the PTO count
// is above 1 and the largest lost packet is older than 3 x (srtt + max(4 x rttvar, 2 ms) + peer
// max_ack_delay) (it collapses the window and restarts min_rtt; srtt and rttvar are kept); the
// PTO multiplier is capped at 65536, and a backed-off period at a tenth of the connection's idle
// period (FNR_SEND_CTL_PTO_ROUNDS_PER_IDLE; never below the period without back-off); the
// application space's PTO adds the peer's max_ack_delay scaled by the multiplier.
#pragma once

#include <cstdint>

#include "quic/recovery/send_ctl.h"

// fnr_send_ctl_detect_lost: loss detection for space pns at `now`: finishes packets whose
// family was acknowledged, declares losses by the two thresholds, reinjects, repairs (copy to the
// lost list), notifies and releases lost packets, tells the controller and checks persistent
// congestion. Also sets the space's next loss time.
void fnr_send_ctl_detect_lost(fnr_send_ctl_t *send_ctl, fnr_send_queue_t *send_queue, uint32_t pns, uint64_t now);

// fnr_send_ctl_loss_episode_on_acked: a packet declared lost was acknowledged after all (a
// spurious loss); counted when it belongs to the open loss episode (fnr_send_ctl_loss_episode_t).
void fnr_send_ctl_loss_episode_on_acked(fnr_send_ctl_t *send_ctl, const fnr_packet_out_t *po);
// fnr_send_ctl_loss_episode_after_ack: after an ACK of space pns was credited: an open episode of
// that space all of whose packets proved spurious closes with the controller's on_spurious_loss;
// one that is still missing some closes as real once a packet sent after it opened was
// acknowledged.
void fnr_send_ctl_loss_episode_after_ack(fnr_send_ctl_t *send_ctl, uint32_t pns, uint64_t now);

// fnr_send_ctl_get_pto_time_and_space: the PTO deadline (all-ones when none) and its space.
uint64_t fnr_send_ctl_get_pto_time_and_space(fnr_send_ctl_t *send_ctl, uint64_t now, uint32_t *pns);
// fnr_send_ctl_get_pto_duration: the PTO length at the current back-off, bounded as above (no
// max_ack_delay term).
uint64_t fnr_send_ctl_get_pto_duration(const fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_get_earliest_loss_time: the earliest nonzero loss time (0 when none) and its
// space; ties go to the lower space.
uint64_t fnr_send_ctl_get_earliest_loss_time(const fnr_send_ctl_t *send_ctl, uint32_t *pns);
// fnr_send_ctl_get_lost_sent_pn: the packet-threshold bound of space pns (largest acknowledged
// - threshold), 0 when the threshold does not apply yet.
uint64_t fnr_send_ctl_get_lost_sent_pn(const fnr_send_ctl_t *send_ctl, uint32_t pns);
// fnr_send_ctl_get_loss_delay: max(srtt, latest RTT) + its >> shift, at least 2 ms.
uint64_t fnr_send_ctl_get_loss_delay(const fnr_send_ctl_t *send_ctl);

// fnr_send_ctl_set_loss_detection_timer: arms (or disarms) LOSS_DETECTION at the clock's now.
void fnr_send_ctl_set_loss_detection_timer(fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_set_loss_detection_timer_at: the same with the caller's now.
void fnr_send_ctl_set_loss_detection_timer_at(fnr_send_ctl_t *send_ctl, uint64_t now);
// fnr_send_ctl_ensure_loss_detection_timer: fnr_send_ctl_set_loss_detection_timer when the timer
// is not armed.
void fnr_send_ctl_ensure_loss_detection_timer(fnr_send_ctl_t *send_ctl);
// fnr_send_ctl_on_pns_discard: keys of space pns were dropped: its loss time and last
// ack-eliciting send time cleared, PTO count 0, timer re-armed.
void fnr_send_ctl_on_pns_discard(fnr_send_ctl_t *send_ctl, uint32_t pns);

// fnr_send_ctl_on_loss_detection_timeout: the LOSS_DETECTION timer expired at `now`: loss
// detection for the space with a due loss time; otherwise PTO probes through the
// send_pto_probes hook (none on a path whose peer completed address validation while nothing
// is in flight), a higher PTO count, and the timer re-armed. Installed as the default handler.
void fnr_send_ctl_on_loss_detection_timeout(fnr_send_ctl_t *send_ctl, uint64_t now);
