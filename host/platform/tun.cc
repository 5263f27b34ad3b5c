// TUN device; see tun.h.
#include "host/platform/tun.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tunnel/include/halyx.h"

namespace {

void copy_name(char dst[16], const char *src)
{
    std::memset(dst, 0, 16);
    if (src != nullptr) std::strncpy(dst, src, 15);
}

int ioctl_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

void set_sin(sockaddr *sa, const uint8_t a[4])
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, a, 4);
    std::memcpy(sa, &sin, sizeof sin);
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
    if ((a[0] & 0xf0) == 0xe0) return false;          // multicast 224/4
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
    return true;
}

bool tun_addr6_usable(const uint8_t a[16])
{
    static const uint8_t zero[16] = {};
    if (a[0] == 0xff) return false;                   // multicast
    if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;   // ::, ::1
    return true;
}

int tun_open(tun_device_t *tun, const char *name)
{
    std::memset(tun, 0, sizeof *tun);
    tun->fd = -1;
    char want[16];
    copy_name(want, name);

    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        halyx_log(HALYX_LOG_ERROR, "open /dev/net/tun: %s", strerror(errno));
        return -1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, want, sizeof want);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        halyx_log(HALYX_LOG_ERROR, "ioctl TUNSETIFF: %s", strerror(errno));
        close(fd);
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        halyx_log(HALYX_LOG_ERROR, "fcntl O_NONBLOCK: %s", strerror(errno));
        close(fd);
        return -1;
    }
    tun->fd = fd;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    copy_name(tun->name, ifr.ifr_name);
    halyx_log(HALYX_LOG_INFO, "TUN device %s created (fd=%d)", tun->name, fd);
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
        set_sin(&ifr.ifr_dstaddr, p);
        if (ioctl(s, SIOCSIFDSTADDR, &ifr) < 0) {
            halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFDSTADDR: %s", strerror(errno));
            break;
        }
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
    const int err = errno;
    close(s);
    if (r < 0) {
        halyx_log(HALYX_LOG_ERROR, "ioctl SIOCSIFMTU: %s", strerror(err));
        return -1;
    }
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
    static_assert(sizeof req == 64);
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = RTM_NEWADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
    req.nh.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET6;
    req.ifa.ifa_prefixlen = static_cast<uint8_t>(prefix);
    req.ifa.ifa_index = static_cast<uint32_t>(ifindex);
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
    if (n < static_cast<ssize_t>(sizeof h) || h.nlmsg_len < sizeof h || h.nlmsg_len > static_cast<size_t>(n) ||
        h.nlmsg_type != NLMSG_ERROR || h.nlmsg_len < sizeof h + sizeof(int32_t)) {
        halyx_log(HALYX_LOG_ERROR, "netlink: unexpected response type %d", n >= 16 ? h.nlmsg_type : -1);
        errno = EPROTO;
        return -1;
    }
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
    if (ifindex <= 0) {
        halyx_log(HALYX_LOG_ERROR, "cannot resolve ifindex for %s", tun->name);
        return -1;
    }
    // Only this interface's switch: the host-wide "all" and "default" ones would outlive the run.
    enable_ipv6_on(tun->name);
    int rc = tun_netlink_add_addr6(ifindex, a, prefix);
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
    std::memcpy(tun->addr6, a, 16);
    tun->has_ipv6 = 1;
    halyx_log(HALYX_LOG_INFO, "TUN %s: IPv6 addr=%s/%d", tun->name, addr6, prefix);
    return 0;
}

ssize_t tun_read(tun_device_t *tun, uint8_t *buf, size_t cap)
{
    const ssize_t n = read(tun->fd, buf, cap);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    halyx_log(HALYX_LOG_ERROR, "tun read: %s", strerror(errno));
    return -1;
}

ssize_t tun_write(tun_device_t *tun, const uint8_t *pkt, size_t len)
{
    const ssize_t n = write(tun->fd, pkt, len);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    halyx_log(HALYX_LOG_ERROR, "tun write: %s", strerror(errno));
    return -1;
}

void tun_destroy(tun_device_t *tun)
{
    if (tun->fd < 0) return;
    halyx_log(HALYX_LOG_INFO, "TUN %s: destroying", tun->name);
    close(tun->fd);
    tun->fd = -1;
}
