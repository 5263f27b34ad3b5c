#include "tunnel/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "quic/include/fnr_engine.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace {

// Errors of a segmented send that mean "this socket cannot segment" rather than "this send
// failed": no checksum offload on the route (EIO), a refused segment size (EINVAL), no support
// (EOPNOTSUPP), or a run the route cannot carry (EMSGSIZE).
bool gso_refused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == EMSGSIZE; }

// Whether fd was set to never fragment (halyx_udp_set_no_fragment).
bool forbids_fragmentation(int fd)
{
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &v, &len) == 0 && v != 0) return true;
    len = sizeof(v);
    return getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len) == 0 && (v == IP_PMTUDISC_PROBE || v == IP_PMTUDISC_DO);
}

int nothing_taken(int err)
{
    errno = err;
    return udp_send_error_kind(err) == udp_send_error_t::blocked ? kUdpSendBlocked : kUdpSendFailed;
}

void count_refused(udp_send_stats_t *stats, uint64_t datagrams, int err)
{
    if (stats == nullptr) return;
    stats->refused += datagrams;
    stats->refused_errno = err;
}

// The result of a batch that went to its end: kUdpSendRefused when not one datagram left.
int batch_done(unsigned taken, unsigned refused, int err)
{
    if (taken > 0 && refused == taken) {
        errno = err;
        return kUdpSendRefused;
    }
    return static_cast<int>(taken);
}

// run_at: the datagrams from `i` that leave in one segmented send: equal lengths, a shorter one
// ends the run as its last member; bounded by the kernel's segment and byte limits. A run of
// one is a plain send; so is a zero-length or over-long first datagram, which no segment size
// can describe.
unsigned run_at(const struct iovec *iov, unsigned count, unsigned i)
{
    const size_t seg = iov[i].iov_len;
    if (seg == 0 || seg > UINT16_MAX) return 1;
    size_t total = seg;
    unsigned k = 1;
    while (i + k < count && k < kGsoMaxSegments) {
        size_t len = iov[i + k].iov_len;
        if (len > seg || len == 0 || total + len > kGsoMaxBytes) break;
        total += len;
        ++k;
        if (len < seg) break;
    }
    return k;
}

void count_send(udp_send_stats_t *stats, uint64_t bytes, uint64_t datagrams)
{
    if (stats == nullptr) return;
    stats->bytes += bytes;
    stats->sends += 1;
    stats->datagrams += datagrams;
}

// send_run: one sendmsg of `k` datagrams, segmented when k > 1. Returns the bytes sent or -1
// with errno set.
ssize_t send_run(int fd, const struct iovec *iov, unsigned k, const struct sockaddr *peer, socklen_t peer_len)
{
    alignas(struct cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    struct msghdr h = {};
    h.msg_name = const_cast<struct sockaddr *>(peer);
    h.msg_namelen = peer_len;
    h.msg_iov = const_cast<struct iovec *>(iov);
    h.msg_iovlen = k;
    if (k > 1) {
        h.msg_control = ctrl;
        h.msg_controllen = sizeof(ctrl);
        struct cmsghdr *cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = static_cast<uint16_t>(iov[0].iov_len);
        memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    }
    ssize_t n;
    do {
        n = sendmsg(fd, &h, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

// send_all_mmsg: the datagrams through sendmmsg, at most 32 a call, until all are taken or the
// socket would block; a refused one is taken (lost) and the rest still go.
int send_all_mmsg(int fd, const struct iovec *iov, unsigned count, const struct sockaddr *peer, socklen_t peer_len,
                  udp_send_stats_t *stats)
{
    unsigned taken = 0, refused = 0;
    int last = 0;
    while (taken < count) {
        const int n = udp_send_mmsg(fd, iov + taken, count - taken, peer, peer_len, stats);
        if (n > 0) {
            taken += static_cast<unsigned>(n);
            continue;
        }
        const int err = n == 0 ? EIO : errno;
        if (n < 0 && udp_send_error_kind(err) == udp_send_error_t::refused) {
            count_refused(stats, 1, err);
            last = err;
            ++refused;
            ++taken;
            continue;
        }
        if (taken > 0) return static_cast<int>(taken);
        return nothing_taken(err);
    }
    return batch_done(taken, refused, last);
}

}  // namespace

int udp_send_mmsg(int fd, const struct iovec *iov, unsigned count, const struct sockaddr *peer, socklen_t peer_len,
                  udp_send_stats_t *stats)
{
    const unsigned m = count < kUdpMmsgMax ? count : kUdpMmsgMax;
    if (m == 0) return 0;
    struct mmsghdr hdrs[kUdpMmsgMax] = {};
    for (unsigned i = 0; i < m; ++i) {
        hdrs[i].msg_hdr.msg_name = const_cast<struct sockaddr *>(peer);
        hdrs[i].msg_hdr.msg_namelen = peer_len;
        hdrs[i].msg_hdr.msg_iov = const_cast<struct iovec *>(&iov[i]);
        hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
        n = sendmmsg(fd, hdrs, m, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        uint64_t bytes = 0;
        for (int i = 0; i < n; ++i) bytes += hdrs[i].msg_len;
        count_send(stats, bytes, static_cast<uint64_t>(n));
    }
    return n;
}

int udp_send_batch(int fd, const struct iovec *iov, unsigned count, const struct sockaddr *peer, socklen_t peer_len,
                   int gso_allowed, int *gso_failed, udp_send_stats_t *stats)
{
    if (count == 0) return 0;
    if (!gso_allowed || gso_failed == nullptr || *gso_failed != 0) {
        return send_all_mmsg(fd, iov, count, peer, peer_len, stats);
    }
    unsigned taken = 0, refused = 0;
    int last = 0;
    while (taken < count) {
        const unsigned k = run_at(iov, count, taken);
        ssize_t n = send_run(fd, iov + taken, k, peer, peer_len);
        if (n < 0) {
            const int err = errno;
            if (k > 1 && gso_refused(err)) {
                // A socket that forbids fragmentation refuses a segment larger than its route
                // whether segmented or not: then the first datagram alone is refused too, it is
                // lost like any refused datagram, and segmentation stays (the path-MTU logic
                // makes the packets smaller). Only a refusal of the run alone turns it off.
                if ((err == EMSGSIZE || err == EINVAL) && forbids_fragmentation(fd)) {
                    const ssize_t one = send_run(fd, iov + taken, 1, peer, peer_len);
                    if (one < 0 && errno == EMSGSIZE) {
                        count_refused(stats, 1, EMSGSIZE);
                        last = EMSGSIZE;
                        ++refused;
                        ++taken;
                        continue;
                    }
                    if (one >= 0) {
                        count_send(stats, static_cast<uint64_t>(one), 1);
                        ++taken;
                    }
                }
                *gso_failed = err;
                if (taken > 0) return static_cast<int>(taken);
                return send_all_mmsg(fd, iov, count, peer, peer_len, stats);
            }
            if (udp_send_error_kind(err) == udp_send_error_t::refused) {
                count_refused(stats, k, err);
                last = err;
                refused += k;
                taken += k;
                continue;
            }
            if (taken > 0) return static_cast<int>(taken);
            return nothing_taken(err);
        }
        count_send(stats, static_cast<uint64_t>(n), k);
        taken += k;
    }
    return batch_done(taken, refused, last);
}

udp_send_error_t udp_send_error_kind(int err)
{
    switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return udp_send_error_t::blocked;
    case ENODEV:
    case ENXIO:
    case ENETDOWN:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case EBADF:
    case ENOTSOCK:
    case EAFNOSUPPORT:
    case EDESTADDRREQ:
        return udp_send_error_t::fatal;
    default:
        return udp_send_error_t::refused;
    }
}

bool udp_refusal_note(udp_refusal_log_t *log, uint64_t now_us, uint64_t n, uint64_t *count)
{
    log->unreported += n;
    if (log->next_report_us != 0 && now_us < log->next_report_us) return false;
    *count = log->unreported;
    log->unreported = 0;
    log->next_report_us = now_us + kUdpRefusalReportUs;
    log->reported = 1;
    return true;
}

bool udp_refusal_clear(udp_refusal_log_t *log)
{
    if (log->reported == 0) return false;
    log->reported = 0;
    return true;
}

ssize_t udp_engine_write_result(int err)
{
    switch (udp_send_error_kind(err)) {
    case udp_send_error_t::blocked:
        return FNR_WRITE_BLOCKED;
    case udp_send_error_t::refused:
        return FNR_WRITE_REFUSED;
    case udp_send_error_t::fatal:
        break;
    }
    return FNR_WRITE_FAILED;
}

int udp_gso_probe()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int zero = 0;
    const int ok = setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
    close(fd);
    return ok ? 1 : 0;
}

unsigned udp_gso_run_length(const struct iovec *iov, unsigned count)
{
    if (iov == nullptr || count == 0) return 0;
    const size_t first = iov[0].iov_len;
    for (unsigned i = 1; i < count; ++i) {
        if (iov[i].iov_len != first) return iov[i].iov_len < first ? i + 1 : i;
    }
    return count;
}

int halyx_udp_enable_gro(int fd)
{
    int one = 1;
    return setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0 ? 0 : -1;
}

int halyx_udp_set_no_fragment(int fd, int family)
{
    // PROBE, not DO: DF is set and the kernel never fragments, but it does not shrink what the
    // socket may send from ICMP messages, which anyone on the path can forge; the connection
    // learns the path MTU itself from its acknowledged probes and its losses.
    int probe = IP_PMTUDISC_PROBE;
    if (family == AF_INET6) {
        int on = 1;
        int probe6 = IPV6_PMTUDISC_PROBE;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof(probe6)) != 0 ||
            setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof(on)) != 0) {
            return -1;
        }
        // A dual-stack socket sends IPv4 too; a v6-only one refuses this, which is fine.
        (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe));
        return 0;
    }
    return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof(probe)) == 0 ? 0 : -1;
}

void halyx_udp_size_buffers(int fd)
{
    const int size = HALYX_UDP_SOCK_BUF;
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The FORCE forms lift the system's ceiling when we run with CAP_NET_ADMIN; without it they
    // fail and the plain sizes above stand.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

int halyx_udp_enable_rx_timestamps(int fd)
{
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) == 0 ? 0 : -1;
}

int halyx_udp_recv_stamped(int fd, uint8_t *buf, size_t size, struct sockaddr *addr, socklen_t *addr_len,
                           uint32_t *segment_size, uint64_t *rx_wall_us)
{
    if (segment_size != nullptr) *segment_size = 0;
    if (rx_wall_us != nullptr) *rx_wall_us = 0;
    // Room for the GRO segment size, the receive time stamp and a few more control messages the
    // host may have asked for (packet info), so that they do not truncate the control data.
    alignas(struct cmsghdr) uint8_t ctrl[4 * CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct timespec))];
    struct iovec iov = {buf, size};
    struct msghdr h = {};
    h.msg_name = addr;
    h.msg_namelen = addr_len != nullptr ? *addr_len : 0;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof(ctrl);
    ssize_t n;
    do {
        n = recvmsg(fd, &h, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (addr_len != nullptr) *addr_len = h.msg_namelen;
    if (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -5;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len == CMSG_LEN(sizeof(int))) {
            int v = 0;
            memcpy(&v, CMSG_DATA(cm), sizeof(v));
            if (v > 0 && segment_size != nullptr) *segment_size = static_cast<uint32_t>(v);
        } else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_TIMESTAMPNS &&
                   cm->cmsg_len == CMSG_LEN(sizeof(struct timespec))) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(cm), sizeof(ts));
            if (rx_wall_us != nullptr && ts.tv_sec > 0) {
                *rx_wall_us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
            }
        }
    }
    return static_cast<int>(n);
}

int halyx_udp_recv(int fd, uint8_t *buf, size_t size, struct sockaddr *addr, socklen_t *addr_len,
                   uint32_t *segment_size)
{
    return halyx_udp_recv_stamped(fd, buf, size, addr, addr_len, segment_size, nullptr);
}

uint64_t halyx_udp_wall_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t halyx_udp_rx_age_at(uint64_t rx_wall_us, uint64_t wall_now_us)
{
    constexpr uint64_t kMaxAge = 1000000;
    if (rx_wall_us == 0 || rx_wall_us >= wall_now_us) return 0;
    const uint64_t age = wall_now_us - rx_wall_us;
    return age > kMaxAge ? kMaxAge : age;
}

uint64_t halyx_udp_rx_age_us(uint64_t rx_wall_us)
{
    if (rx_wall_us == 0) return 0;
    return halyx_udp_rx_age_at(rx_wall_us, halyx_udp_wall_now_us());
}

int udp_recv_mmsg(int fd, uint8_t *bufs, size_t buf_size, unsigned count, int gro, udp_datagram_fn fn, void *ctx,
                  uint64_t *gro_reads)
{
    if (count > kUdpMmsgMax) count = kUdpMmsgMax;
    if (count == 0) return 0;
    constexpr size_t kCtrl = 4 * CMSG_SPACE(sizeof(int));
    struct mmsghdr hdrs[kUdpMmsgMax];
    struct iovec iov[kUdpMmsgMax];
    struct sockaddr_storage from[kUdpMmsgMax];
    alignas(struct cmsghdr) uint8_t ctrl[kUdpMmsgMax][kCtrl];
    for (unsigned i = 0; i < count; ++i) {
        iov[i].iov_base = bufs + static_cast<size_t>(i) * buf_size;
        iov[i].iov_len = buf_size;
        memset(&hdrs[i], 0, sizeof(hdrs[i]));
        hdrs[i].msg_hdr.msg_name = &from[i];
        hdrs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        hdrs[i].msg_hdr.msg_iov = &iov[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
        if (gro != 0) {
            hdrs[i].msg_hdr.msg_control = ctrl[i];
            hdrs[i].msg_hdr.msg_controllen = kCtrl;
        }
    }
    int n;
    do {
        n = recvmmsg(fd, hdrs, count, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const struct msghdr &h = hdrs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;
        const size_t len = hdrs[i].msg_len;
        uint32_t seg = 0;
        if (gro != 0) {
            for (struct cmsghdr *cm = CMSG_FIRSTHDR(&h); cm != nullptr;
                 cm = CMSG_NXTHDR(const_cast<struct msghdr *>(&h), cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len == CMSG_LEN(sizeof(int))) {
                    int v = 0;
                    memcpy(&v, CMSG_DATA(cm), sizeof(v));
                    if (v > 0) seg = static_cast<uint32_t>(v);
                }
            }
            if (seg != 0 && seg < len && gro_reads != nullptr) ++*gro_reads;
        }
        const uint8_t *data = static_cast<const uint8_t *>(iov[i].iov_base);
        for (size_t off = 0, d; (d = halyx_udp_gro_segment_len(len, seg, off)) != 0; off += d) {
            fn(ctx, data + off, d, reinterpret_cast<const struct sockaddr *>(&from[i]), h.msg_namelen);
        }
    }
    return n;
}

size_t halyx_udp_gro_segment_len(size_t total, uint32_t segment, size_t offset)
{
    if (offset >= total) return 0;
    const size_t left = total - offset;
    return segment != 0 && segment < left ? segment : left;
}
