// The TUN device's checksum and segmentation offloads, kept inside the TUN unit so the rest of
// the data path only ever sees plain IP packets of at most the TUN MTU.
//
// With IFF_VNET_HDR and TUNSETOFFLOAD (checksum, TSO4, TSO6) every read and write on the device
// carries a struct virtio_net_hdr (linux/virtio_net.h) in front of the IP packet:
// - reading, the kernel may hand us one TCP "super-packet" of up to 64 KiB (gso_type TCPV4 or
//   TCPV6, gso_size the MSS) and packets whose transport checksum it left to us (NEEDS_CSUM with
//   csum_start/csum_offset, the field seeded with the pseudo-header sum). tun_gso_* cuts the
//   former into MSS-sized segments, each with its own IPv4 id, lengths, TCP sequence number,
//   flags (FIN and PSH only on the last, CWR only on the first) and freshly computed IPv4 header
//   and TCP checksums, and completes the checksum of the latter.
// - writing, tun_coalesce_* gathers the packets of one wake-up and merges runs of in-order,
//   same-sized TCP segments of one flow into one GSO write, so the kernel's TCP receives one
//   large packet instead of dozens. The rules follow what the kernel's own GRO merges: IPv4
//   without options or fragmentation with consecutive ids, IPv6 with TCP as the next header,
//   identical IP and TCP headers apart from lengths, ids, checksums and sequence numbers, ACK
//   with at most PSH (PSH ends the run), every segment of the run the size of the first except
//   the last, which may be shorter and ends it. Each segment's IPv4 header and TCP checksums are
//   verified before it may join a run: the kernel trusts a merged packet's checksum, so a
//   segment damaged before it reached us must still reach the kernel on its own to be dropped
//   there. Everything else goes out unchanged behind an all-zero header, in the order given;
//   only segments of different flows may overtake one another.
//
// Both halves are free of I/O: the TUN unit reads and writes the device and feeds them.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// The header's control-queue part names a field `class`; it is renamed while the header is read
// so that C++ can include it. Nothing here uses that part.
#define class virtio_class
#include <linux/virtio_net.h>
#undef class

// The header the device prefixes to every packet (TUNSETVNETHDRSZ is set to this).
constexpr size_t kTunVnetHdrLen = sizeof(virtio_net_hdr);

// ---- read side: cutting ----------------------------------------------------------------------

// tun_gso_t: one packet read from the device, handed out as one or more plain IP packets.
// Segments are built where they lie: each one's headers are written just in front of its payload,
// over the tail of the segment handed out before it, so no payload byte is copied.
constexpr size_t kTunGsoMaxHeaders = 60 + 60;   // IPv4 with options + TCP with options

struct tun_gso_t {
    uint8_t *pkt;         // the packet behind the vnet header (NULL when nothing is left)
    size_t len;
    size_t l3_len;        // IP header length
    size_t l4_len;        // TCP header length (segmenting only)
    size_t mss;           // payload per segment; 0 = hand the packet out whole
    size_t next;          // payload offset of the next segment
    uint32_t index;       // segments handed out so far
    uint8_t v6;
    // Segmenting only: the super-packet's headers as read, and the sums of the parts of them
    // every segment shares (16-bit words in memory order, not folded).
    uint64_t ip_base;     // IPv4 header without total length, id and checksum
    uint64_t tcp_base;    // TCP header without sequence number, offset/flags and checksum, plus
                          // the pseudo-header's addresses and protocol
    uint8_t hdr[kTunGsoMaxHeaders];
};

// Why tun_gso_begin refused a packet.
enum tun_gso_error_t : int32_t {
    TUN_GSO_OK = 0,
    TUN_GSO_ERR_CSUM = -1,     // NEEDS_CSUM with csum_start/csum_offset outside the packet
    TUN_GSO_ERR_TYPE = -2,     // a GSO type we did not enable (UDP, USO, unknown)
    TUN_GSO_ERR_HEADER = -3,   // GSO packet whose IP/TCP headers do not parse or do not match it
    TUN_GSO_ERR_SIZE = -4,     // gso_size 0, or no room for payload under the MTU
};

// tun_gso_begin: takes one packet as read (`hdr` the vnet header, `pkt`/`len` what followed
// it). A packet without GSO has its transport checksum completed in place when NEEDS_CSUM is set
// and is handed out whole; a TCPV4/TCPV6 packet is prepared for cutting into segments of
// gso_size payload bytes, fewer when `mtu` (0: none) would not hold IP header + TCP header +
// gso_size. `pkt` must stay untouched by anyone else until tun_gso_next has handed out everything
// (the segments are built in it). TUN_GSO_OK,
// or a tun_gso_error_t (the packet is to be dropped; `g` then holds nothing).
[[nodiscard]] int32_t tun_gso_begin(tun_gso_t *g, const virtio_net_hdr *hdr, uint8_t *pkt, size_t len, size_t mtu);
// tun_gso_next_ref: the next plain packet where it lies in `pkt` (*out); its length, 0 when the
// packet is used up. It stays valid until the next call: the next segment's headers are written
// over its last bytes.
[[nodiscard]] ssize_t tun_gso_next_ref(tun_gso_t *g, const uint8_t **out);
// tun_gso_next: tun_gso_next_ref copied into `out`; its length, 0 when the packet is used up, -1
// when `cap` cannot hold it (the packet is then dropped whole).
[[nodiscard]] ssize_t tun_gso_next(tun_gso_t *g, uint8_t *out, size_t cap);
// tun_gso_pending: whether tun_gso_next has more to hand out.
inline bool tun_gso_pending(const tun_gso_t *g) { return g->pkt != nullptr; }

// tun_csum_complete: the NEEDS_CSUM step on its own: sums [start, len) (the checksum field
// holding the pseudo-header seed) and stores the complemented sum at start + offset, 0 sent as
// 0xffff (RFC 768 for UDP; the same value for TCP). false when the fields fall outside the packet.
bool tun_csum_complete(uint8_t *pkt, size_t len, size_t start, size_t offset);

// ---- write side: coalescing ------------------------------------------------------------------

struct tun_coalesce_t;

// tun_coalesce_emit_fn: writes one packet to the device: iov[0] the vnet header, then the
// packet's bytes in order over the remaining iovecs. Returns what writev would.
using tun_coalesce_emit_fn = ssize_t (*)(const iovec *iov, int iovcnt, void *user);

// tun_coalesce_create: an empty batch; NULL when out of memory.
tun_coalesce_t *tun_coalesce_create();
void tun_coalesce_destroy(tun_coalesce_t *c);
// tun_coalesce_add: copies one IP packet into the batch, merging it into an open run of its flow
// when it may. false when the batch has no room left (flush, then add again); a packet larger
// than 65535 bytes is refused the same way and must be written on its own.
[[nodiscard]] bool tun_coalesce_add(tun_coalesce_t *c, const uint8_t *pkt, size_t len);
// tun_coalesce_empty: whether nothing waits.
bool tun_coalesce_empty(const tun_coalesce_t *c);
// tun_coalesce_may_open_run: whether tun_coalesce_add could start a run with this packet: a TCP
// segment with payload and only ACK set, in IPv4 without options or fragmentation or in IPv6
// (its checksums are not looked at). Any other packet, added to an empty batch, is written
// alone whatever follows it.
bool tun_coalesce_may_open_run(const uint8_t *pkt, size_t len);
// tun_coalesce_flush: hands every waiting write to `emit` in order and empties the batch. The
// number of writes `emit` failed (returned < 0) for; the batch is emptied either way.
int32_t tun_coalesce_flush(tun_coalesce_t *c, tun_coalesce_emit_fn emit, void *user);
