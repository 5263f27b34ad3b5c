// The layer-3 TUN interface of a run loop: open, IPv4 address, point-to-point peer, netmask, MTU,
// up, IPv6 address over rtnetlink, single-packet reads and writes, destroy. No routing, no packet
// processing. Every failure is logged here; callers log only their own summary.
//
// The device is opened with the kernel's checksum and TCP segmentation offloads where it allows
// them (tun_offload.h): reads then still hand out one plain IP packet of at most the MTU at a
// time, cut from the kernel's larger TCP packets, and writes are gathered until tun_flush so that
// runs of TCP segments reach the kernel as one packet. Without offloads every read and write is
// one packet and tun_flush does nothing.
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
    int32_t offload;     // 1 when opened with the offloads
    struct tun_offload_io_t *io;   // their buffers (NULL without)
    int32_t read_errno;      // errno of the last failed tun_read, 0 while none
    uint64_t read_errors;    // failed reads since tun_open
    uint64_t write_errors;   // failed writes without offloads since tun_open
    uint64_t delivered;      // writes the kernel took since tun_open, with or without offloads
                             // (each one packet to its receiver, a merged run counting once)
    uint32_t yield_every;    // tun_set_yield: the writes (TCP aside) between two yields, 0 = none
    uint32_t unread_writes;  // the writes counted towards the next yield
    uint64_t yields;         // the yields so far
};

// Packets the kernel holds for the reader of the device (its transmit queue length; the kernel's
// default for a TUN is 500). What the host sends into the tunnel waits there while the run loop
// does not read (a busy core took it); past it the kernel drops (the device's tx_dropped). 500
// packets are 24 ms of a 200 Mbit/s flow of 1200-byte packets, less than a loaded machine keeps
// a process off its core; 2000 hold some 100 ms of it. A flow the tunnel carries as fast as it
// comes leaves the queue empty, so a longer one adds no wait to it.
inline constexpr int kTunTxQueueLen = 2000;

// tun_open: opens /dev/net/tun (close-on-exec, non-blocking) and attaches a TUN interface
// without packet-information header. An empty or NULL name lets the kernel choose; a longer name
// is cut to 15 characters. 0 / -1.
// With the offloads when the kernel grants them (IFF_VNET_HDR, TUNSETOFFLOAD with TUN_F_CSUM |
// TUN_F_TSO4 | TUN_F_TSO6); when it refuses, the plain device, logged once per process. The
// transmit queue is set to kTunTxQueueLen packets (a refusal is only a warning).
[[nodiscard]] int tun_open(tun_device_t *tun, const char *name);
// tun_open_offload: tun_open, asking for the offloads only when `offload`.
[[nodiscard]] int tun_open_offload(tun_device_t *tun, const char *name, bool offload);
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
// tun_read: one packet; its length, 0 when none waits, -1 on error (errno in read_errno). An
// error other than "no packet" does not clear by itself (the device was deleted under us: EBADFD;
// an I/O error): the caller stops reading this device. The first failure is logged, then every
// 1024th. With offloads a packet the kernel handed with an unusable offload header is dropped
// (logged) and the next one read.
[[nodiscard]] ssize_t tun_read(tun_device_t *tun, uint8_t *buf, size_t cap);
// tun_read_ref: tun_read without copying what the device already holds: *pkt is `buf` (read
// there) or points into the device's own read buffer, valid until the next read of this device
// (segments are cut where they lie). A packet longer than `cap` is dropped as tun_read drops it.
[[nodiscard]] ssize_t tun_read_ref(tun_device_t *tun, uint8_t *buf, size_t cap, const uint8_t **pkt);
// tun_read_pending: whether tun_read has packets cut from an earlier read still to hand out (the
// device's descriptor then need not be readable for tun_read to return one).
bool tun_read_pending(const tun_device_t *tun);
// tun_write: one packet; bytes written, -2 when the device would block, -1 on error (logged as
// tun_read logs its failures). With
// offloads the packet is queued for tun_flush and its length returned, unless nothing waits and
// it could not be merged with what follows (tun_coalesce_may_open_run): it is then written at once.
[[nodiscard]] ssize_t tun_write(tun_device_t *tun, const uint8_t *pkt, size_t len);
// tun_write_queued: whether tun_write queued packets that wait for tun_flush.
bool tun_write_queued(const tun_device_t *tun);
// tun_writes: the packets tun_write took with offloads since tun_open, written at once or queued
// (0 without offloads).
uint64_t tun_writes(const tun_device_t *tun);
// tun_set_yield: after every `writes` packets other than TCP segments the kernel took (0: never,
// the default), the writer yields its core (sched_yield) before it writes on, so that a receiver
// of those packets that waits for the same core may read them. A packet written to the TUN goes
// straight into its receiver's socket, which by default holds some 90 datagrams of 1,200 bytes:
// a writer that works off a backlog keeps its core until the scheduler takes it, and may write
// far more than that before a receiver woken by the first of them gets to run. A TCP receiver's
// window keeps its sender within its buffer, so TCP segments are not counted. With nothing else
// waiting for the core the yield returns at once.
void tun_set_yield(tun_device_t *tun, uint32_t writes);
// tun_flush: writes what tun_write queued; the number of writes that failed (a would-block write
// drops its packet like a full queue; other failures are logged).
int tun_flush(tun_device_t *tun);
// tun_offload_counts_t: what the offloads did since tun_open (all 0 without them).
struct tun_offload_counts_t {
    uint64_t cut_packets;      // GSO packets read and cut
    uint64_t cut_segments;     // the segments they gave
    uint64_t merged_writes;    // GSO writes of merged segments
    uint64_t merged_segments;  // the segments they carried
    uint64_t refused;          // packets read with an unusable offload header (dropped)
};
void tun_offload_counts(const tun_device_t *tun, tun_offload_counts_t *out);
// tun_destroy: flushes, logs the offload counts, closes the device; harmless when closed.
void tun_destroy(tun_device_t *tun);

// tun_addr4_usable / tun_addr6_usable: whether a tunnel-assigned address may be installed
// (network-order bytes).
bool tun_addr4_usable(const uint8_t a[4]);
bool tun_addr6_usable(const uint8_t a[16]);
