// UDP batch I/O: the socket writes and reads of the tunnel's hot path.
//
// The QUIC engine hands its batch-write callback whole bursts of datagrams for one peer. They
// leave with as few system calls as possible: a run of equal-sized datagrams (a shorter one may
// end it) goes out as one sendmsg with a UDP_SEGMENT control message, so the kernel segments it
// (generic segmentation offload); single datagrams go out as plain sendmsg; and a socket that
// refuses segmentation switches for good to sendmmsg of at most 32 messages per call. The receive
// side enables UDP_GRO, reads one buffer with the segment size the kernel reports, and walks it
// datagram by datagram.
//
// Everything here is a stateless wrapper over the socket calls, with MSG_DONTWAIT on every send
// and receive; the only state is the caller-owned sticky GSO failure flag (one per socket) and
// the caller-owned send statistics. Nothing is copied (the messages point at the caller's
// buffers) and nothing is allocated (message arrays live on the stack).
//
// A run is bounded by what every kernel accepts in one segmented send (kGsoMaxSegments
// segments, older kernels' limit; kGsoMaxBytes payload bytes, under the 64 KiB of one IP
// packet): a longer run would fail with EINVAL or EMSGSIZE, which would switch the socket off
// segmentation for good although nothing is wrong with it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "tunnel/include/halyx.h"

// Send statistics; caller-owned, only ever added to.
struct udp_send_stats_t {
    uint64_t bytes;       // payload bytes the kernel accepted
    uint64_t sends;       // successful send system calls
    uint64_t datagrams;   // datagrams sent
    uint64_t refused;     // datagrams the local stack refused (udp_send_error_kind: refused)
    int32_t refused_errno;   // the errno of the last refusal
};

// What a failed send says about its socket.
enum class udp_send_error_t {
    blocked,   // EAGAIN: the socket's buffer is full; the datagram may be offered again
    refused,   // this datagram was refused (a firewall rule, a full device queue, a route that
               // refuses it, too large for the route): a transient failure, the next may pass
    fatal,     // the socket can never send on this route again: its interface is gone (ENODEV,
               // ENXIO), down or left without a route to the peer (ENETDOWN, ENETUNREACH), its
               // address is gone (EADDRNOTAVAIL), or the socket or address is unusable (EBADF,
               // ENOTSOCK, EAFNOSUPPORT, EDESTADDRREQ)
};
[[nodiscard]] udp_send_error_t udp_send_error_kind(int err);

// The engine's answer for a single send that failed with `err` (FNR_WRITE_BLOCKED,
// FNR_WRITE_REFUSED or FNR_WRITE_FAILED, quic/include/fnr_engine.h).
[[nodiscard]] ssize_t udp_engine_write_result(int err);

// Refused sends of one socket (or one sender), reported in a log line at most once per
// kUdpRefusalReportUs: a firewall that drops one datagram in twenty must not fill the log.
// Caller-owned, zero-initialised.
inline constexpr uint64_t kUdpRefusalReportUs = 10000000;
struct udp_refusal_log_t {
    uint64_t next_report_us;   // no report before this time
    uint64_t unreported;       // refusals since the last report
    int32_t reported;          // a report was made and no send has succeeded since
};
// udp_refusal_note: `n` refusals at `now_us`. True when the caller logs one line now, reporting
// *count refusals (those since the last report, these included).
[[nodiscard]] bool udp_refusal_note(udp_refusal_log_t *log, uint64_t now_us, uint64_t n, uint64_t *count);
// udp_refusal_clear: a send succeeded. True when the caller logs that sending works again (once
// after each report).
[[nodiscard]] bool udp_refusal_clear(udp_refusal_log_t *log);

// udp_send_batch results besides the number of datagrams taken.
inline constexpr int kUdpSendBlocked = -3;   // nothing taken: the socket would block
inline constexpr int kUdpSendFailed = -4;    // nothing taken: a fatal error (errno set)
inline constexpr int kUdpSendRefused = -5;   // every datagram refused (errno set)

inline constexpr unsigned kUdpMmsgMax = 32;        // messages per sendmmsg call
inline constexpr unsigned kGsoMaxSegments = 64;    // segments per segmented send
inline constexpr size_t kGsoMaxBytes = 65000;      // payload bytes per segmented send

// udp_send_batch: sends `count` datagrams (`iov`, one iovec each) to `peer`. With `gso_allowed`
// and `*gso_failed` clear, runs of equal-sized datagrams go out as segmented sends and single
// datagrams as plain sends; otherwise (or once segmentation is refused) the batch goes through
// sendmmsg, at most 32 datagrams a call. A segmented send refused with EIO, EINVAL, EOPNOTSUPP or
// EMSGSIZE stores the errno in `*gso_failed` (the caller may log it once); `gso_failed` may be
// NULL when `gso_allowed` is 0. `stats` may be NULL.
// A send the local stack refuses (udp_send_error_kind: refused) takes its datagrams all the
// same: they are lost, counted in stats->refused, and the datagrams after them still go.
// Returns the number of datagrams taken (sent or refused), which may be fewer than `count` (the
// rest are the caller's to offer again: none of them left); 0 for an empty batch;
// kUdpSendBlocked when nothing was taken because the socket would block; kUdpSendRefused when
// every datagram was refused; kUdpSendFailed for a fatal failure with nothing taken.
[[nodiscard]] int udp_send_batch(int fd, const struct iovec *iov, unsigned count, const struct sockaddr *peer,
                                 socklen_t peer_len, int gso_allowed, int *gso_failed, udp_send_stats_t *stats);

// udp_send_mmsg: the first min(count, 32) datagrams in one sendmmsg (repeated on EINTR).
// Returns what sendmmsg returns: the number of messages sent, or -1 with errno set (a message
// after the first that fails ends the call early; its error comes with the next call).
[[nodiscard]] int udp_send_mmsg(int fd, const struct iovec *iov, unsigned count, const struct sockaddr *peer,
                                socklen_t peer_len, udp_send_stats_t *stats);

// How long a datagram may ordinarily wait in its socket for the loop (the loop's timers are
// millisecond-grained, and under load it serves one batch after another): that part of its wait
// stays in its receive time.
inline constexpr uint64_t kUdpRxLoopLatencyUs = 2000;

// udp_rx_stall_us: of a datagram's wait in the socket (`age_us`, halyx_udp_rx_age_us), the part
// taken off its receive time: what exceeds kUdpRxLoopLatencyUs. A loop stall thus does not
// inflate the RTT sample, while the ordinary latency of the loop stays in it: the window the
// congestion controller sizes from the RTT must also cover the time the ACKs wait for the
// loop, or the sender sits on a full window (at a sub-millisecond RTT that halved the rate).
constexpr uint64_t udp_rx_stall_us(uint64_t age_us)
{
    return age_us > kUdpRxLoopLatencyUs ? age_us - kUdpRxLoopLatencyUs : 0;
}

// udp_rx_recv_time: the receive time to give the engine for a datagram that waited `age_us` in
// its socket: `now()` less the stall, or 0 when there is no stall to take off (the engine's
// FNR_RECV_TIME_NOW: it reads the clock itself, once for all of the datagram's processing, and
// `now` is not called).
template <typename Now>
uint64_t udp_rx_recv_time(uint64_t age_us, Now &&now)
{
    const uint64_t stall = udp_rx_stall_us(age_us);
    if (stall == 0) {
        return 0;
    }
    const uint64_t t = now();
    return stall < t ? t - stall : t;
}

// udp_gso_probe: 1 when the kernel accepts UDP_SEGMENT on a scratch UDP socket (IPv4, else
// IPv6), else 0.
[[nodiscard]] int udp_gso_probe();

// udp_gso_run_length: the length of the leading run of `iov`: the datagrams equal in length to
// the first, plus the first different one when it is shorter; `count` when all are equal.
// Unlike the runs udp_send_batch sends, it applies no kernel bound.
[[nodiscard]] unsigned udp_gso_run_length(const struct iovec *iov, unsigned count);

// udp_datagram_fn: one received datagram of `len` bytes from `from`; `ctx` as given to
// udp_recv_mmsg. The data stays valid until the callback returns.
using udp_datagram_fn = void (*)(void *ctx, const uint8_t *data, size_t len, const struct sockaddr *from,
                                 socklen_t from_len);

// udp_recv_mmsg: one recvmmsg of up to min(count, 32) messages with MSG_DONTWAIT into `bufs`
// (`count` caller-owned buffers of `buf_size` bytes each, back to back), then `fn` for every
// datagram in them: with `gro` set a message may carry several datagrams, split at the segment
// size the kernel reports (`buf_size` should then be 64 KiB). A truncated message is dropped.
// `gro_reads` (may be NULL) counts the messages that carried more than one datagram.
// Returns the number of messages read; 0 when nothing waited; -1 on another error (errno set).
[[nodiscard]] int udp_recv_mmsg(int fd, uint8_t *bufs, size_t buf_size, unsigned count, int gro,
                                udp_datagram_fn fn, void *ctx, uint64_t *gro_reads);

// The receive side (halyx_udp_enable_gro, halyx_udp_recv, halyx_udp_gro_segment_len) is part of
// the public header.
