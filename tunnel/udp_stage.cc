// Datagrams held back during a batch of received ones; see udp_stage.h.
#include "tunnel/udp_stage.h"

#include <cstring>

bool udp_stage_take(udp_stage_t *st, const void *owner, uint64_t path_id, const struct iovec *msgs, unsigned count,
                    const struct sockaddr *peer, uint32_t peer_len)
{
    // An empty batch is turned away too. The subtraction cannot wrap, since count stays within the
    // limit: with 60 held, 5 more are refused (5 > 4).
    if (count == 0 || peer_len > sizeof st->peer || count > kUdpStageDatagrams - st->count) return false;
    if (st->count != 0 && (st->owner != owner || st->path_id != path_id || st->peer_len != peer_len ||
                           std::memcmp(st->peer, peer, peer_len) != 0))
        return false;
    // The total is checked before the first copy, so a refusal leaves the stage unchanged.
    size_t bytes = 0;
    for (unsigned i = 0; i < count; i++) bytes += msgs[i].iov_len;
    if (bytes > kUdpStageBytes - st->used) return false;
    if (st->count == 0) {
        st->owner = owner;
        st->path_id = path_id;
        std::memcpy(st->peer, peer, peer_len);
        st->peer_len = peer_len;
    }
    for (unsigned i = 0; i < count; i++) {
        // The stored iovec points into the stage's own buffer, so a stage holding datagrams must
        // not be copied or moved.
        uint8_t *at = st->bytes + st->used;
        std::memcpy(at, msgs[i].iov_base, msgs[i].iov_len);
        st->iov[st->count++] = {at, msgs[i].iov_len};
        st->used += msgs[i].iov_len;
    }
    return true;
}

void udp_stage_clear(udp_stage_t *st)
{
    st->owner = nullptr;
    st->path_id = 0;
    st->peer_len = 0;
    st->count = 0;
    st->used = 0;
}

bool udp_stage_flush(udp_stage_t *st, udp_stage_send_fn send, void *arg)
{
    const auto *peer = reinterpret_cast<const struct sockaddr *>(st->peer);
    unsigned sent = 0;
    while (sent < st->count) {
        const ssize_t n = send(arg, st->owner, st->path_id, st->iov + sent, st->count - sent, peer, st->peer_len);
        // A result of 0 ends the loop as well, or it would spin; the unsent rest is dropped by the
        // clear below.
        if (n <= 0)
            break;
        sent += static_cast<unsigned>(n);
    }
    // Compared before the clear, which zeroes count. An empty stage gives true without calling
    // send.
    const bool all = sent == st->count;
    udp_stage_clear(st);
    return all;
}

bool udp_stage_hold(udp_stage_t *st, const void *owner, uint64_t path_id, const struct iovec *msgs, unsigned count,
                    const struct sockaddr *peer, uint32_t peer_len, udp_stage_send_fn send, void *arg)
{
    if (count < kUdpStageLargeBatch && udp_stage_take(st, owner, path_id, msgs, count, peer, peer_len))
        return true;
    // What is held leaves first even for a large batch (16 or more), which keeps the write order.
    if (!udp_stage_flush(st, send, arg) || count >= kUdpStageLargeBatch)
        return false;
    // The stage is empty now, so only an empty batch, an oversized address or too many bytes can
    // fail here.
    return udp_stage_take(st, owner, path_id, msgs, count, peer, peer_len);
}

ssize_t udp_stage_write(udp_stage_t *st, bool hold, const void *owner, uint64_t path_id, const struct iovec *msgs,
                        unsigned count, const struct sockaddr *peer, uint32_t peer_len, udp_stage_send_fn send,
                        void *arg, bool *held)
{
    const bool took = st != nullptr && hold && udp_stage_hold(st, owner, path_id, msgs, count, peer, peer_len, send, arg);
    if (held != nullptr)
        *held = took;
    if (took)
        return static_cast<ssize_t>(count);
    // A failed hold has already flushed, so this sends something only when hold is false.
    if (st != nullptr)
        (void)udp_stage_flush(st, send, arg);
    return send(arg, owner, path_id, msgs, count, peer, peer_len);
}
