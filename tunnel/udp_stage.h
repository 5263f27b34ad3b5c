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
#include <sys/types.h>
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
// room for all of it); false when it may not, and the stage is unchanged.
[[nodiscard]] bool udp_stage_take(udp_stage_t *st, const void *owner, uint64_t path_id, const struct iovec *msgs,
                                  unsigned count, const struct sockaddr *peer, uint32_t peer_len);
// udp_stage_empty: whether nothing is held.
inline bool udp_stage_empty(const udp_stage_t *st) { return st->count == 0; }
// udp_stage_clear: forgets what is held.
void udp_stage_clear(udp_stage_t *st);

// The owner's batch send (what it does without a stage): datagrams sent, or <= 0 when refused.
using udp_stage_send_fn = ssize_t (*)(void *arg, const void *owner, uint64_t path_id, const struct iovec *msgs,
                                      unsigned count, const struct sockaddr *peer, uint32_t peer_len);

// A batch this large already fills a segmented send of its own (a sender's stream data, written
// as ACKs arrive): held, it would only be copied once more.
inline constexpr unsigned kUdpStageLargeBatch = kUdpStageDatagrams / 4;

// udp_stage_flush: sends what is held through send, in as many calls as it takes, and clears the
// stage. The engine took those datagrams as sent: one the socket refuses now is lost like any
// datagram on the way, and loss recovery answers for it. true when all of them left.
bool udp_stage_flush(udp_stage_t *st, udp_stage_send_fn send, void *arg);

// udp_stage_hold: true when the batch is held, joined to what is held or, when it cannot join,
// after that was sent. false for a large batch, for one that fits no stage, or when the socket
// refused part of what was held: what was held has then been sent (or lost), and the caller
// sends the batch itself, so the datagrams leave in the order the engine wrote them.
[[nodiscard]] bool udp_stage_hold(udp_stage_t *st, const void *owner, uint64_t path_id, const struct iovec *msgs,
                                  unsigned count, const struct sockaddr *peer, uint32_t peer_len,
                                  udp_stage_send_fn send, void *arg);

// udp_stage_write: a host's batch write through its stage (st may be NULL: no stage). With hold
// (a received batch is going in and the socket takes datagrams now) the batch is held when the
// stage takes it (*held, when given, says so) and count is the answer; otherwise what is held
// leaves first and the batch is sent through send, whose answer is returned, so the datagrams
// leave in the order the engine wrote them.
ssize_t udp_stage_write(udp_stage_t *st, bool hold, const void *owner, uint64_t path_id, const struct iovec *msgs,
                        unsigned count, const struct sockaddr *peer, uint32_t peer_len, udp_stage_send_fn send,
                        void *arg, bool *held = nullptr);
