// Datagrams held back while the host feeds the engine one batch of received datagrams.
//
// A receiver owes an ACK every few packets (RFC 9000 13.2.2) and the engine writes it at once,
// in the middle of the batch the host read with one receive call (GRO hands up to 64 datagrams
// at a time). Sent there, every ACK costs a system call and wakes the peer once. Held here
// instead, the datagrams the engine writes during one batch leave together once the batch is in
// (as one segmented send when their lengths allow): the same ACKs, the same order, a few tens of
// microseconds later, for one system call and one wake-up of the peer.
//
// The stage copies what it holds (the engine's buffers are reused once a write returns), for one
// owner (a connection's send context) and one peer address at a time.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

inline constexpr unsigned kUdpStageDatagrams = 64;
inline constexpr size_t kUdpStageBytes = 65536;

struct udp_stage_t {
    const void *owner;        // whose datagrams are held (nullptr: none)
    uint64_t path_id;
    uint8_t peer[128];
    uint32_t peer_len;
    unsigned count;
    size_t used;
    struct iovec iov[kUdpStageDatagrams];
    uint8_t bytes[kUdpStageBytes];
};

// udp_stage_take: holds the batch when it may join what is held (same owner, path and peer, and
// room for all of it); false when it may not, and the stage is unchanged. The caller then
// sends what is held first (udp_stage_clear afterwards) and tries again, or sends the batch
// itself.
[[nodiscard]] bool udp_stage_take(udp_stage_t *st, const void *owner, uint64_t path_id, const struct iovec *msgs,
                                  unsigned count, const struct sockaddr *peer, uint32_t peer_len);
// udp_stage_empty: whether nothing is held.
inline bool udp_stage_empty(const udp_stage_t *st) { return st->count == 0; }
// udp_stage_clear: forgets what is held.
void udp_stage_clear(udp_stage_t *st);
