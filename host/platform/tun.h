// The layer-3 TUN interface of a run loop: open, IPv4 address, point-to-point peer, netmask, MTU,
// up, IPv6 address over rtnetlink, single-packet reads and writes, destroy. No routing, no packet
// processing. Every failure is logged here; callers log only their own summary.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct tun_device_t {
    int32_t fd;          // -1 when closed
    char name[16];       // the name the kernel assigned
    uint8_t addr4[4];    // network order, last given to tun_set_addr
    uint8_t peer4[4];
    uint8_t addr6[16];
    int32_t has_ipv6;
    int32_t mtu;         // last MTU set successfully
};

// tun_open: opens /dev/net/tun (close-on-exec, non-blocking) and attaches a TUN interface
// without packet-information header. An empty or NULL name lets the kernel choose; a longer name
// is cut to 15 characters. 0 / -1.
[[nodiscard]] int tun_open(tun_device_t *tun, const char *name);
// tun_set_addr: address, point-to-point peer and netmask (prefix 0..32) from dotted quads. An
// address or peer in 0/8, 127/8, the multicast range or the limited broadcast address is refused
// before anything is installed. 0 / -1.
[[nodiscard]] int tun_set_addr(tun_device_t *tun, const char *addr, const char *peer, int prefix);
[[nodiscard]] int tun_set_mtu(tun_device_t *tun, int mtu);
// tun_set_up: IFF_UP | IFF_RUNNING.
[[nodiscard]] int tun_set_up(tun_device_t *tun);
// tun_set_addr6: enables IPv6 on this interface only and adds the address over rtnetlink. The
// unspecified, loopback and multicast addresses are refused. 0 / -1.
[[nodiscard]] int tun_set_addr6(tun_device_t *tun, const char *addr6, int prefix);
// tun_netlink_add_addr6: one RTM_NEWADDR request and its acknowledgement. 0, or -1 with errno.
[[nodiscard]] int tun_netlink_add_addr6(int ifindex, const uint8_t addr[16], int prefix);
// tun_read: one packet; its length, 0 when none waits, -1 on error.
[[nodiscard]] ssize_t tun_read(tun_device_t *tun, uint8_t *buf, size_t cap);
// tun_write: one packet; bytes written, -2 when the device would block, -1 on error.
[[nodiscard]] ssize_t tun_write(tun_device_t *tun, const uint8_t *pkt, size_t len);
// tun_destroy: closes the device; harmless when closed.
void tun_destroy(tun_device_t *tun);

// tun_addr4_usable / tun_addr6_usable: whether a tunnel-assigned address may be installed
// (network-order bytes).
bool tun_addr4_usable(const uint8_t a[4]);
bool tun_addr6_usable(const uint8_t a[16]);
