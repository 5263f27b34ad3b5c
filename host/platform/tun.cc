// TUN device; see tun.h.
#include "host/platform/tun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/platform/tun_offload.h"
#include "tunnel/include/halyx.h"

// The offload state of one device: the buffer a read lands in (vnet header and up to 64 KiB of
// packet), the packet being cut from it, and the writes waiting for tun_flush.
struct tun_offload_io_t {
    // One read returns one packet and cuts off what does not fit, so the buffer has room for the
    // largest IP packet behind its header.
    uint8_t rbuf[kTunVnetHdrLen + 65536 + 64];
    tun_gso_t gso;
    tun_coalesce_t *batch;
    uint64_t writes;   // packets tun_write took
    uint64_t write_errors;
    tun_offload_counts_t counts;
};

namespace {

// Tells the kernel that we take packets with unfinished checksums and TCP packets larger than the
// MTU. The kernel accepts the two segmentation flags only together with TUN_F_CSUM.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
std::atomic<bool> g_offload_refusal_logged{false};

void offload_refused(const char *what, int err)
{
    // The exchange lets exactly one caller see false, even with several threads, so the warning
    // appears once per process and not once per device.
    if (g_offload_refusal_logged.exchange(true)) return;
    halyx_log(HALYX_LOG_WARN, "TUN offloads refused by the kernel (%s: %s); reading and writing one packet at a time",
              what, strerror(err));
}

const char *gso_error_text(int32_t rc)
{
    switch (rc) {
    case TUN_GSO_ERR_CSUM: return "checksum offsets outside the packet";
    case TUN_GSO_ERR_TYPE: return "segmentation type not enabled";
    case TUN_GSO_ERR_HEADER: return "headers do not match the segmentation type";
    case TUN_GSO_ERR_SIZE: return "unusable segment size";
    default: return "too short";
    }
}

// Whether the IP packet at `pkt` is a TCP segment (IPv4, or IPv6 with TCP as the next header).
bool is_tcp(const uint8_t *pkt, size_t len)
{
    // Protocol 6 is TCP, at byte 9 of an IPv4 header and byte 6 of an IPv6 one. IPv6 TCP behind an
    // extension header gives false and so counts towards the yield.
    if (len >= 20 && (pkt[0] >> 4) == 4) return pkt[9] == 6;
    return len >= 40 && (pkt[0] >> 4) == 6 && pkt[6] == 6;
}

// One write of `pkt` the kernel took: counted, and the core yielded when it is time
// (tun_set_yield). TCP segments do not count towards the yield: a TCP receiver's window keeps
// what its sender has in flight within the receiver's buffer, however late the receiver reads.
void delivered(tun_device_t *tun, const uint8_t *pkt, size_t len)
{
    tun->delivered++;
    if (tun->yield_every == 0 || is_tcp(pkt, len)) return;
    // With yield_every at 4, the fourth write that is not TCP yields the core and the count starts
    // again from zero.
    if (++tun->unread_writes < tun->yield_every) return;
    tun->unread_writes = 0;
    tun->yields++;
    (void)sched_yield();
}

// Writes one vnet header and packet; tun_coalesce_flush calls it back and tun_write calls it
// directly. iov[0] must be the header and iov[1] must begin with the IP header, which delivered
// reads. Returns the bytes written with the header included, -2 when the kernel would block, -1 on
// other errors.
ssize_t emit_writev(const iovec *iov, int iovcnt, void *user)
{
    auto *tun = static_cast<tun_device_t *>(user);
    virtio_net_hdr h{};
    std::memcpy(&h, iov[0].iov_base, sizeof h);
    if (h.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
        tun->io->counts.merged_writes++;
        // Each iovec after the header is one segment: a write with iovcnt 5 carries 4.
        tun->io->counts.merged_segments += static_cast<uint64_t>(iovcnt - 1);
    }
    const ssize_t n = writev(tun->fd, iov, iovcnt);
    if (n >= 0) {
        delivered(tun, static_cast<const uint8_t *>(iov[1].iov_base), iov[1].iov_len);
        return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    // Tested before the increment and printed after it, so the first failure logs "1 so far" and
    // the next line comes at 1025.
    if (tun->io->write_errors++ % 1024 == 0)
        halyx_log(HALYX_LOG_ERROR, "tun write: %s (%lu so far)", strerror(errno),
                  static_cast<unsigned long>(tun->io->write_errors));
    return -1;
}

// Returns the device to plain mode; a second call finds io null and does nothing. It does not
// flush, so queued packets must be written before it, as tun_destroy does.
void free_io(tun_device_t *tun)
{
    if (tun->io == nullptr) return;
    tun_coalesce_destroy(tun->io->batch);
    delete tun->io;
    tun->io = nullptr;
    tun->offload = 0;
}

// Fills all 16 bytes, at most 15 characters and zeros after them, so that callers can copy the
// whole array into ifr_name. A null source gives the empty name.
void copy_name(char dst[16], const char *src)
{
    std::memset(dst, 0, 16);
    if (src != nullptr) std::snprintf(dst, 16, "%.15s", src);
}

// The interface ioctls need some socket to be issued on; no traffic goes through this one. The
// caller closes it.
int ioctl_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Built in a real sockaddr_in and copied over, rather than written through a cast pointer. The
// four bytes are already in network order.
void set_sin(sockaddr *sa, const uint8_t a[4])
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, a, 4);
    std::memcpy(sa, &sin, sizeof sin);
}

// The interface's transmit queue length (the packets the kernel holds for our reads).
void set_tx_queue_len(const char *name, int len)
{
    // A failure here never stops the device from opening: without a socket it returns silently,
    // and a refused length only gives a warning.
    const int s = ioctl_socket();
    if (s < 0) return;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, 16);
    ifr.ifr_qlen = len;
    if (ioctl(s, SIOCSIFTXQLEN, &ifr) < 0)
        halyx_log(HALYX_LOG_WARN, "TUN %s: transmit queue length %d refused: %s", name, len, strerror(errno));
    close(s);
}

// Writes "0" into the interface's own disable_ipv6 switch; true when one byte was written.
bool enable_ipv6_on(const char *name)
{
    char path[128];
    std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/disable_ipv6", name);
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, "0", 1) == 1;
    close(fd);
    return ok;
}

}  // namespace

bool tun_addr4_usable(const uint8_t a[4])
{
    if (a[0] == 0 || a[0] == 127) return false;       // "this network", loopback
    // The top four bits 1110 cover first bytes 224 to 239: 239 & 0xf0 is 224 and is refused, 240 &
    // 0xf0 is 240 and passes.
    if ((a[0] & 0xf0) == 0xe0) return false;          // multicast 224/4
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
    return true;
}

bool tun_addr6_usable(const uint8_t a[16])
{
    static const uint8_t zero[16] = {};
    if (a[0] == 0xff) return false;                   // multicast
    // The first 15 bytes must be zero and the last 0 or 1, so an address that merely ends in 1 is
    // not refused.
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;   // ::, ::1
    return true;
}

int tun_open(tun_device_t *tun, const char *name) { return tun_open_offload(tun, name, true); }

namespace {

// Opens /dev/net/tun and attaches the interface; the descriptor, or -1 with errno and `what`
// naming the step that failed. `ifr` comes back with the kernel's name.
int attach(ifreq *ifr, const char *want, bool vnet, const char **what)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *what = "open /dev/net/tun";
        return -1;
    }
    // Cleared on each call, so the plain attempt after a refused one starts without the flags and
    // name the first left in it.
    std::memset(ifr, 0, sizeof *ifr);
    // IFF_NO_PI leaves out the kernel's packet information prefix, so a plain read begins with the
    // IP header. With vnet set, a virtio header comes first instead.
    ifr->ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::memcpy(ifr->ifr_name, want, 16);
    if (ioctl(fd, TUNSETIFF, ifr) < 0) {
        *what = "ioctl TUNSETIFF";
        // close may overwrite errno, and tun_open_offload decides by it whether to try again
        // without offloads.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int tun_open_offload(tun_device_t *tun, const char *name, bool offload)
{
    // Wipes the whole struct without releasing anything, so a device that is still open must go
    // through tun_destroy first. The descriptor becomes -1 because 0 would be a valid one.
    std::memset(tun, 0, sizeof *tun);
    tun->fd = -1;
    char want[16];
    // An empty name lets the kernel choose one; the result is read back from ifr below.
    copy_name(want, name);

    ifreq ifr{};
    const char *what = "";
    int fd = -1;
    if (offload) {
        fd = attach(&ifr, want, true, &what);
        if (fd >= 0) {
            // Fixes the header length for both directions: tun_read_ref finds the packet at rbuf +
            // kTunVnetHdrLen, and the writes put a header of that length in front.
            const int hdr_len = static_cast<int>(kTunVnetHdrLen);
            if (ioctl(fd, TUNSETVNETHDRSZ, &hdr_len) < 0) {
                what = "ioctl TUNSETVNETHDRSZ";
            } else if (ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(kOffloads)) < 0) {
                what = "ioctl TUNSETOFFLOAD";
            } else {
                tun->io = new (std::nothrow) tun_offload_io_t;
                if (tun->io != nullptr) {
                    tun->io->gso = tun_gso_t{};
                    tun->io->write_errors = 0;
                    tun->io->counts = tun_offload_counts_t{};
                    tun->io->batch = tun_coalesce_create();
                }
                // Running out of memory fails the open; only a refusal by the kernel leads to the
                // plain mode below.
                if (tun->io == nullptr || tun->io->batch == nullptr) {
                    free_io(tun);
                    halyx_log(HALYX_LOG_ERROR, "TUN offload buffers: out of memory");
                    close(fd);
                    return -1;
                }
                // Set only after both ioctls and the allocations have succeeded; still 0 below, it
                // means an ioctl was refused.
                tun->offload = 1;
            }
            if (tun->offload == 0) {
                // The interface goes with its last descriptor; it comes back plain below.
                offload_refused(what, errno);
                close(fd);
                fd = -1;
            }
        } else if (errno == EINVAL) {
            offload_refused(what, errno);
        } else {
            halyx_log(HALYX_LOG_ERROR, "%s: %s", what, strerror(errno));
            return -1;
        }
    }
    // Reached without a descriptor when offloads were not asked for or were refused.
    if (fd < 0) {
        fd = attach(&ifr, want, false, &what);
        if (fd < 0) {
            halyx_log(HALYX_LOG_ERROR, "%s: %s", what, strerror(errno));
            return -1;
        }
    }
    // The read and write paths rely on non-blocking mode: an empty queue must come back as EAGAIN,
    // which read_failed turns into 0, and a write that would block as -2.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        halyx_log(HALYX_LOG_ERROR, "fcntl O_NONBLOCK: %s", strerror(errno));
        free_io(tun);
        close(fd);
        return -1;
    }
    // Stored only now, so each failure above leaves the device with descriptor -1, which
    // tun_destroy accepts.
    tun->fd = fd;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    // The kernel's name, not the requested one: the two differ when the name was empty or held a
    // %d pattern. Later ioctls find the interface by it.
    copy_name(tun->name, ifr.ifr_name);
    halyx_log(HALYX_LOG_INFO, "TUN device %s created (fd=%d)", tun->name, fd);
    set_tx_queue_len(tun->name, kTunTxQueueLen);
    if (tun->offload) halyx_log(HALYX_LOG_INFO, "TUN %s: checksum and TCP segmentation offloads on", tun->name);
    return 0;
}

int tun_set_addr(tun_device_t *tun, const char *addr, const char *peer, int prefix)
{
    if (prefix < 0 || prefix > 32) {
        halyx_log(HALYX_LOG_ERROR, "invalid prefix length: %d", prefix);
        return -1;
    }
    // The server assigns both; nothing it sends may turn the TUN into a loopback, broadcast or
    // multicast interface.
    uint8_t a[4], p[4];
    const bool a_ok = addr != nullptr && inet_pton(AF_INET, addr, a) == 1;
    const bool p_ok = peer != nullptr && inet_pton(AF_INET, peer, p) == 1;
    // Judges only addresses that parsed; one that did not is reported at its own step below.
    if ((a_ok && !tun_addr4_usable(a)) || (p_ok && !tun_addr4_usable(p))) {
        halyx_log(HALYX_LOG_ERROR, "refusing tunnel address %s peer %s: not a unicast host address",
                  addr, peer != nullptr ? peer : "(none)");
        return -1;
    }

    const int s = ioctl_socket();
    if (s < 0) {
        halyx_log(HALYX_LOG_ERROR, "socket: %s", strerror(errno));
        return -1;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, tun->name, sizeof tun->name);
    int rc = -1;
    // Runs once; each break leads to the close below with rc still -1. The address goes first
    // because the peer and the mask modify an address the interface already has. A failure at a
    // later step does not take back the earlier ones.
    do {
        if (!a_ok) {
            halyx_log(HALYX_LOG_ERROR, "invalid address: %s", addr != nullptr ? addr : "(null)");
            break;
        }
        std::memcpy(tun->addr4, a, 4);
        set_sin(&ifr.ifr_addr, a);
        if (ioctl(s, SIOCSIFADDR, &ifr) < 0) {
            halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFADDR: %s", strerror(errno));
            break;
        }
        if (!p_ok) {
            halyx_log(HALYX_LOG_ERROR, "invalid peer address: %s", peer != nullptr ? peer : "(null)");
            break;
        }
        std::memcpy(tun->peer4, p, 4);
        // The address, peer and mask fields of ifreq share the same storage, so each is filled
        // just before its own ioctl.
        set_sin(&ifr.ifr_dstaddr, p);
        if (ioctl(s, SIOCSIFDSTADDR, &ifr) < 0) {
            halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFDSTADDR: %s", strerror(errno));
            break;
        }
        // For prefix 24 the shift is 8 and gives 0xffffff00. Prefix 0 is handled apart because
        // shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix));
        uint8_t m[4];
        std::memcpy(m, &mask, 4);
        set_sin(&ifr.ifr_netmask, m);
        if (ioctl(s, SIOCSIFNETMASK, &ifr) < 0) {
            halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFNETMASK: %s", strerror(errno));
            break;
        }
        rc = 0;
    } while (false);
    close(s);
    if (rc == 0) halyx_log(HALYX_LOG_INFO, "TUN %s: addr=%s peer=%s/%d", tun->name, addr, peer, prefix);
    return rc;
}

int tun_set_mtu(tun_device_t *tun, int mtu)
{
    const int s = ioctl_socket();
    if (s < 0) return -1;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, tun->name, sizeof tun->name);
    ifr.ifr_mtu = mtu;
    const int r = ioctl(s, SIOCSIFMTU, &ifr);
    // Saved before close, which may change errno.
    const int err = errno;
    close(s);
    if (r < 0) {
        halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFMTU: %s", strerror(err));
        return -1;
    }
    // Recorded only once the kernel has accepted it; tun_read_ref hands this value to
    // tun_gso_begin.
    tun->mtu = mtu;
    halyx_log(HALYX_LOG_INFO, "TUN %s: MTU=%d", tun->name, mtu);
    return 0;
}

int tun_set_up(tun_device_t *tun)
{
    const int s = ioctl_socket();
    if (s < 0) return -1;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, tun->name, sizeof tun->name);
    int rc = -1;
    // The present flags are read first and added to, since SIOCSIFFLAGS sets the whole set and
    // would otherwise clear the others.
    if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        halyx_log(HALYX_LOG_ERROR, "ioctl SIOCGIFFLAGS: %s", strerror(errno));
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
            halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFFLAGS: %s", strerror(errno));
        } else {
            rc = 0;
        }
    }
    close(s);
    if (rc == 0) halyx_log(HALYX_LOG_INFO, "TUN %s: interface UP", tun->name);
    return rc;
}

// Sends one RTM_NEWADDR request and waits for the kernel's answer. On failure errno holds the
// cause, so close is kept from overwriting it on each path; tun_set_addr6 retries on EACCES.
int tun_netlink_add_addr6(int ifindex, const uint8_t addr[16], int prefix)
{
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        halyx_log(HALYX_LOG_ERROR, "socket(NETLINK_ROUTE): %s", strerror(errno));
        return -1;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        const int e = errno;
        halyx_log(HALYX_LOG_ERROR, "bind(netlink): %s", strerror(e));
        close(s);
        errno = e;
        return -1;
    }
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
        rtattr local_hdr;
        uint8_t local[16];
        rtattr address_hdr;
        uint8_t address[16];
    } req{};
    // 16 bytes of nlmsghdr, 8 of ifaddrmsg and twice 4 + 16 for the attributes make 64. Padding
    // between the fields would break the attribute layout the kernel parses.
    static_assert(sizeof req == 64);
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = RTM_NEWADDR;
    // NLM_F_ACK makes the kernel answer on success too, without which the recv below would wait
    // forever. NLM_F_EXCL turns an address that is already there into EEXIST.
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
    req.nh.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET6;
    req.ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
    req.ifa.ifa_index = static_cast<uint32_t>(ifindex);
    // An attribute's length includes its own 4-byte header: 4 + 16.
    req.local_hdr.rta_len = 20;
    req.local_hdr.rta_type = IFA_LOCAL;
    std::memcpy(req.local, addr, 16);
    req.address_hdr.rta_len = 20;
    req.address_hdr.rta_type = IFA_ADDRESS;
    std::memcpy(req.address, addr, 16);
    if (send(s, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
        const int e = errno;
        halyx_log(HALYX_LOG_ERROR, "send(netlink RTM_NEWADDR): %s", strerror(e));
        close(s);
        errno = e;
        return -1;
    }
    alignas(nlmsghdr) uint8_t buf[4096];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    const int e = errno;
    close(s);
    if (n < 0) {
        halyx_log(HALYX_LOG_ERROR, "recv(netlink): %s", strerror(e));
        errno = e;
        return -1;
    }
    nlmsghdr h{};
    if (n >= static_cast<ssize_t>(sizeof h)) std::memcpy(&h, buf, sizeof h);
    // The header is copied out only if it arrived whole. The length checks then ensure that the
    // error code read below lies within the n bytes received.
    if (n < static_cast<ssize_t>(sizeof h) || h.nlmsg_len < sizeof h || h.nlmsg_len > static_cast<size_t>(n) ||
        h.nlmsg_type != NLMSG_ERROR || h.nlmsg_len < sizeof h + sizeof(int32_t)) {
        halyx_log(HALYX_LOG_ERROR, "netlink: unexpected response type %d", n >= 16 ? h.nlmsg_type : -1);
        errno = EPROTO;
        return -1;
    }
    // An acknowledgement is an NLMSG_ERROR message with code 0; a failure carries the negated
    // errno, so -13 becomes errno 13, EACCES.
    int32_t error = 0;
    std::memcpy(&error, buf + sizeof h, sizeof error);
    if (error == 0) return 0;
    errno = -error;
    return -1;
}

int tun_set_addr6(tun_device_t *tun, const char *addr6, int prefix)
{
    uint8_t a[16];
    if (addr6 == nullptr || inet_pton(AF_INET6, addr6, a) != 1 || prefix < 0 || prefix > 128) {
        halyx_log(HALYX_LOG_ERROR, "invalid IPv6 address: %s", addr6 != nullptr ? addr6 : "(null)");
        return -1;
    }
    if (!tun_addr6_usable(a)) {
        halyx_log(HALYX_LOG_ERROR, "refusing tunnel IPv6 address %s: not a unicast host address", addr6);
        return -1;
    }
    const int ifindex = static_cast<int>(if_nametoindex(tun->name));
    // if_nametoindex returns 0 for an unknown name.
    if (ifindex <= 0) {
        halyx_log(HALYX_LOG_ERROR, "cannot resolve ifindex for %s", tun->name);
        return -1;
    }
    // Only this interface's switch: the host-wide "all" and "default" ones would outlive the run.
    enable_ipv6_on(tun->name);
    int rc = tun_netlink_add_addr6(ifindex, a, prefix);
    // The kernel answers EACCES while IPv6 is disabled on the interface. The first attempt to
    // enable it went unchecked; this time a failure ends the call, and the address is tried once
    // more.
    if (rc != 0 && errno == EACCES) {
        halyx_log(HALYX_LOG_DEBUG, "RTM_NEWADDR got EACCES, retrying after enabling IPv6");
        if (!enable_ipv6_on(tun->name)) {
            halyx_log(HALYX_LOG_ERROR, "failed to enable IPv6 on %s via procfs", tun->name);
            return -1;
        }
        rc = tun_netlink_add_addr6(ifindex, a, prefix);
    }
    if (rc != 0) {
        halyx_log(HALYX_LOG_ERROR, "netlink RTM_NEWADDR %s/%d dev %s: %s", addr6, prefix, tun->name, strerror(errno));
        return -1;
    }
    // Stored only after the kernel has taken the address, so has_ipv6 is set only with an address
    // in place.
    std::memcpy(tun->addr6, a, 16);
    tun->has_ipv6 = 1;
    halyx_log(HALYX_LOG_INFO, "TUN %s: IPv6 addr=%s/%d", tun->name, addr6, prefix);
    return 0;
}

namespace {

// A failed read of the device: 0 for "no packet", else -1 with the failure recorded and logged
// (the first, then every 1024th).
ssize_t read_failed(tun_device_t *tun, int err)
{
    // An interrupted read counts as "no packet" as well; the caller simply reads again later.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    tun->read_errno = err;
    if (tun->read_errors++ % 1024 == 0)
        halyx_log(HALYX_LOG_ERROR, "tun read: %s (%lu so far)", strerror(err), static_cast<unsigned long>(tun->read_errors));
    return -1;
}

}  // namespace

// Returns a packet's length, 0 for none or -1. In plain mode the packet is in buf. With offloads
// buf stays untouched, cap only limits the length, and *pkt must be used before the next read,
// which may overwrite what it points to.
ssize_t tun_read_ref(tun_device_t *tun, uint8_t *buf, size_t cap, const uint8_t **pkt)
{
    tun_offload_io_t *io = tun->io;
    if (io == nullptr) {
        const ssize_t n = read(tun->fd, buf, cap);
        *pkt = buf;
        return n >= 0 ? n : read_failed(tun, errno);
    }
    // A bounded number of refused packets per call; the descriptor stays readable for the rest.
    for (int tries = 0; tries < 64; tries++) {
        // Segments still to be cut come first: a new read would overwrite rbuf, where their packet
        // lies.
        if (tun_gso_pending(&io->gso)) {
            // Taken before the call below, which moves the state on. An mss of 0 marks a packet
            // handed out whole, which does not count as cut.
            const bool cutting = io->gso.mss != 0;
            const ssize_t n = tun_gso_next_ref(&io->gso, pkt);
            if (n > 0 && static_cast<size_t>(n) <= cap) {
                if (cutting) io->counts.cut_segments++;
                return n;
            }
            if (n > 0) {
                // Gives up the whole packet, with the segments not yet cut from it.
                io->gso.pkt = nullptr;
                halyx_log(HALYX_LOG_WARN, "TUN %s: packet larger than the read buffer dropped", tun->name);
            }
            continue;
        }
        const ssize_t n = read(tun->fd, io->rbuf, sizeof io->rbuf);
        if (n < 0) return read_failed(tun, errno);
        // Stands for a read that holds no more than the header, so that it is counted as refused;
        // the log line tests the length again and prints "too short" for it.
        int32_t rc = TUN_GSO_ERR_HEADER;
        if (static_cast<size_t>(n) > kTunVnetHdrLen) {
            virtio_net_hdr h{};
            std::memcpy(&h, io->rbuf, sizeof h);
            rc = tun_gso_begin(&io->gso, &h, io->rbuf + kTunVnetHdrLen, static_cast<size_t>(n) - kTunVnetHdrLen,
                               tun->mtu > 0 ? static_cast<size_t>(tun->mtu) : 0);
        }
        // On success nothing is returned yet: the next turn of the loop finds the packet pending
        // and hands out its first segment.
        if (rc == TUN_GSO_OK && io->gso.mss != 0) io->counts.cut_packets++;
        // The counter sits behind the &&, so it grows only for refused packets, and for each of
        // them, logged or not.
        if (rc != TUN_GSO_OK && io->counts.refused++ % 1024 == 0) {
            halyx_log(HALYX_LOG_WARN, "TUN %s: dropped a packet with an unusable offload header (%s; %lu so far)",
                      tun->name, static_cast<size_t>(n) > kTunVnetHdrLen ? gso_error_text(rc) : "too short",
                      static_cast<unsigned long>(io->counts.refused));
        }
    }
    // The 64 turns are used up. A packet accepted on the last of them stays pending, which
    // tun_read_pending reports, and the next call returns it.
    return 0;
}

ssize_t tun_read(tun_device_t *tun, uint8_t *buf, size_t cap)
{
    const uint8_t *pkt = buf;
    const ssize_t n = tun_read_ref(tun, buf, cap, &pkt);
    // The length fits because tun_read_ref has already checked it against cap.
    if (n > 0 && pkt != buf) std::memcpy(buf, pkt, static_cast<size_t>(n));
    return n;
}

// Polling the descriptor does not show these segments, as they have already left the kernel. Ask
// here before waiting for it to become readable.
bool tun_read_pending(const tun_device_t *tun) { return tun->io != nullptr && tun_gso_pending(&tun->io->gso); }

// Returns len, -2 when the kernel would block, or -1. With offloads, len may mean only that the
// packet is queued; it reaches the kernel at a later tun_flush.
ssize_t tun_write(tun_device_t *tun, const uint8_t *pkt, size_t len)
{
    if (tun->io != nullptr) {
        tun->io->writes++;
        // A packet that cannot open a run, with nothing queued before it, is written at once:
        // nothing that follows could be merged with it, and queued it would only wait for the
        // end of the batch (an echo request or reply, a DNS answer, a lone ACK).
        if (tun_coalesce_empty(tun->io->batch) && !tun_coalesce_may_open_run(pkt, len)) {
            // All zeros tell the kernel that there is nothing to segment and no checksum to
            // finish.
            virtio_net_hdr vh{};
            const iovec iov[2] = {{&vh, kTunVnetHdrLen}, {const_cast<uint8_t *>(pkt), len}};
            const ssize_t n = emit_writev(iov, 2, tun);
            // The count from writev includes the vnet header, so the caller gets the packet's own
            // length instead.
            return n < 0 ? n : static_cast<ssize_t>(len);
        }
        // When the batch does not take the packet, the queued ones are written first, which keeps
        // the order, and the packet is offered again to the emptied batch.
        if (tun_coalesce_add(tun->io->batch, pkt, len)) return static_cast<ssize_t>(len);
        (void)tun_flush(tun);
        if (tun_coalesce_add(tun->io->batch, pkt, len)) return static_cast<ssize_t>(len);
        // Larger than any batch: alone, behind an all-zero header.
        virtio_net_hdr vh{};
        const iovec iov[2] = {{&vh, kTunVnetHdrLen}, {const_cast<uint8_t *>(pkt), len}};
        const ssize_t n = emit_writev(iov, 2, tun);
        return n < 0 ? n : static_cast<ssize_t>(len);
    }
    const ssize_t n = write(tun->fd, pkt, len);
    if (n >= 0) {
        delivered(tun, pkt, len);
        return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    if (tun->write_errors++ % 1024 == 0)
        halyx_log(HALYX_LOG_ERROR, "tun write: %s (%lu so far)", strerror(errno),
                  static_cast<unsigned long>(tun->write_errors));
    return -1;
}

// Counts the writes delivered treats as unread; 0 turns the yielding off.
void tun_set_yield(tun_device_t *tun, uint32_t writes) { tun->yield_every = writes; }

void tun_offload_counts(const tun_device_t *tun, tun_offload_counts_t *out)
{
    *out = tun->io != nullptr ? tun->io->counts : tun_offload_counts_t{};
}

// True means that packets are waiting in memory and go out only with a later tun_flush or
// tun_write, so flush before going idle.
bool tun_write_queued(const tun_device_t *tun) { return tun->io != nullptr && !tun_coalesce_empty(tun->io->batch); }

uint64_t tun_writes(const tun_device_t *tun) { return tun->io != nullptr ? tun->io->writes : 0; }

int tun_flush(tun_device_t *tun)
{
    if (tun->io == nullptr || tun->fd < 0 || tun_coalesce_empty(tun->io->batch)) return 0;
    // emit_writev gets the device back as its user pointer, so merged writes update the same
    // counters and yield count as direct ones.
    return tun_coalesce_flush(tun->io->batch, emit_writev, tun);
}

void tun_destroy(tun_device_t *tun)
{
    // Never opened successfully, or already destroyed: there is no descriptor to flush to or
    // close, so a second call is harmless.
    if (tun->fd < 0) {
        free_io(tun);
        return;
    }
    (void)tun_flush(tun);
    // Logged after the flush, so the last merged writes are included, and before free_io, which
    // deletes the counters.
    if (tun->io != nullptr) {
        const tun_offload_counts_t &k = tun->io->counts;
        halyx_log(HALYX_LOG_INFO,
                  "TUN %s: offloads cut %lu packets into %lu segments, merged %lu segments into %lu writes, refused %lu",
                  tun->name, static_cast<unsigned long>(k.cut_packets), static_cast<unsigned long>(k.cut_segments),
                  static_cast<unsigned long>(k.merged_segments), static_cast<unsigned long>(k.merged_writes),
                  static_cast<unsigned long>(k.refused));
    }
    free_io(tun);
    halyx_log(HALYX_LOG_INFO, "TUN %s: destroying", tun->name);
    close(tun->fd);
    tun->fd = -1;
}
