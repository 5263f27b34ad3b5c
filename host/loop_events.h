// The one libevent timer and the TUN read event of a run loop, set from the library's interest.
#pragma once

#include <errno.h>
#include <event2/event.h>

#include "host/platform/tun.h"
#include "tunnel/include/halyx.h"

// loop_arm_events: (re)arms `timer` for the interest's timeout (at least 1 ms) and, while the
// TUN can be read (`tun_readable`), keeps `tun_event` pending exactly when the library wants TUN
// packets.
inline void loop_arm_events(event *timer, event *tun_event, bool tun_readable, const halyx_interest_t &in)
{
    const int ms = in.timeout_ms < 1 ? 1 : in.timeout_ms;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    event_add(timer, &tv);
    if (tun_readable && tun_event != nullptr) {
        const bool pending = event_pending(tun_event, EV_READ, nullptr) != 0;
        if (in.want_tun_read && !pending) {
            event_add(tun_event, nullptr);
        } else if (!in.want_tun_read && pending) {
            event_del(tun_event);
        }
    }
}

// loop_tun_continue: while the library wants TUN packets and the device still holds packets cut
// from an earlier read (the descriptor need not be readable for those), arms `more_timer` (a
// timer running the TUN read handler) to fire at once: on the next loop pass, after the other
// descriptors were polled, so that a busy TUN cannot starve the sockets.
inline void loop_tun_continue(event *more_timer, const tun_device_t *tun)
{
    if (more_timer == nullptr || !tun_read_pending(tun) || event_pending(more_timer, EV_TIMEOUT, nullptr) != 0) return;
    timeval now{0, 0};
    event_add(more_timer, &now);
}

// loop_tun_read_batch: up to `budget` packets from the TUN, each handed to `packet_in` (the
// library's TUN intake, returning its result code) in `buf` or where the device holds it
// (tun_read_ref: valid only during that call); a refusal for back-pressure
// stops the reading, and `tun_event` with it, until the library asks for TUN packets again.
// Returns 0, or the errno of a read that failed: the device is unusable (deleted under us), and
// the caller must stop reading it, since its descriptor stays readable with the same error.
template <typename PacketIn>
[[nodiscard]] inline int loop_tun_read_batch(tun_device_t *tun, event *tun_event, uint8_t *buf, size_t size,
                                             int budget, PacketIn &&packet_in)
{
    for (int i = 0; i < budget && tun->fd >= 0; i++) {
        const uint8_t *pkt = buf;
        const ssize_t n = tun_read_ref(tun, buf, size, &pkt);
        if (n < 0) return tun->read_errno != 0 ? tun->read_errno : EIO;
        if (n == 0) break;
        if (packet_in(pkt, static_cast<size_t>(n)) == HALYX_ERR_BACKPRESSURE) {
            if (tun_event != nullptr) event_del(tun_event);
            break;
        }
    }
    return 0;
}

// loop_tun_write_now: writes to the TUN what the handler of a received batch queued, at once,
// before the engine sends what the batch called for (its ACKs above all), so that a packet bound
// for the TUN does not wait behind those sends. True when the batch gave the TUN packets
// (tun_writes moved from `writes_before`) and the library wants TUN packets (`tun_event`
// pending): the kernel may have answered them already (an echo reply, a TCP ACK), and reading
// the TUN before the engine runs lets that answer leave in the same engine run.
inline bool loop_tun_write_now(tun_device_t *tun, event *tun_event, uint64_t writes_before)
{
    if (tun->fd < 0 || tun_writes(tun) == writes_before) return false;
    (void)tun_flush(tun);
    return tun_event != nullptr && event_pending(tun_event, EV_READ, nullptr) != 0;
}

// loop_tun_flush_soon: after a TUN write, makes `flush_event` write the queued packets once the
// handlers of this loop pass have run, so that one pass's packets go out together.
inline void loop_tun_flush_soon(event *flush_event, const tun_device_t *tun)
{
    if (flush_event != nullptr && tun_write_queued(tun)) event_active(flush_event, EV_TIMEOUT, 0);
}

// The TUN writes (TCP segments aside) between two yields of the loop's core (tun_set_yield): a
// third of what a receiver's socket of the default size holds of 1,200-byte datagrams (some 90).
inline constexpr uint32_t kTunWritesPerYield = 32;

// loop_tun_share_core: what a run loop writes to its TUN comes in bursts as large as the time it
// was kept off its core (the server's uploads, the client's downloads); a receiver on the same
// core reads its share only once the loop gives the core up, so the loop yields it every
// kTunWritesPerYield writes.
inline void loop_tun_share_core(tun_device_t *tun) { tun_set_yield(tun, kTunWritesPerYield); }

// loop_tun_log_writes: the exit line of the TUN's writes and the yields they made.
inline void loop_tun_log_writes(const tun_device_t *tun)
{
    halyx_log(HALYX_LOG_INFO, "tun-tx: writes=%lu core yields=%lu", static_cast<unsigned long>(tun->delivered),
              static_cast<unsigned long>(tun->yields));
}
