#include "host/rx_fair.h"

#include <cstdlib>
#include <cstring>

#include "tunnel/include/halyx.h"

namespace {

// A receive held in the pool: its datagrams from `off` on are still to be handed on.
struct rx_buf_t {
    uint8_t *data;
    size_t len;
    size_t off;
    uint32_t seg;
    uint32_t left;   // datagrams not yet handed on
    uint64_t rx_wall;
    int32_t next;    // the sender's next (newer) receive, or the next free buffer; -1: none
    int32_t prev;    // the sender's previous (older) receive; -1: none
};

// A sender with receives held, in the ring of senders taking turns.
struct rx_flow_t {
    sockaddr_storage peer;
    uint32_t peer_len;
    uint32_t live;
    int32_t head;    // oldest receive
    int32_t tail;    // newest receive
    uint32_t held;   // datagrams
    uint32_t used;   // datagrams handed on in its current turn
    int32_t ring_next;
    int32_t ring_prev;
};

}  // namespace

uint32_t rx_fair_datagrams_of(size_t len, uint32_t seg)
{
    return seg == 0 || seg >= len ? 1u : static_cast<uint32_t>((len + seg - 1) / seg);
}

struct rx_fair_t {
    uint32_t slots;
    size_t buf_size;
    uint32_t quantum;
    uint8_t *memory;
    rx_buf_t *bufs;
    rx_flow_t *flows;   // at most one per held buffer
    int32_t free_head;
    int32_t cur;        // the sender whose turn it is; -1: nothing held
    uint32_t held;
    uint32_t senders;
    uint32_t free_count;
};

namespace {

void free_buf(rx_fair_t *q, int32_t b)
{
    q->bufs[b].next = q->free_head;
    q->bufs[b].prev = -1;
    q->free_head = b;
    q->free_count++;
}

void ring_remove(rx_fair_t *q, int32_t f)
{
    rx_flow_t &fl = q->flows[f];
    if (fl.ring_next == f) {
        q->cur = -1;
    } else {
        q->flows[fl.ring_prev].ring_next = fl.ring_next;
        q->flows[fl.ring_next].ring_prev = fl.ring_prev;
        if (q->cur == f) q->cur = fl.ring_next;
    }
    fl.live = 0;
    q->senders--;
}

// A sender new to the queue joins the ring last: just before the one whose turn it is.
void ring_join(rx_fair_t *q, int32_t f)
{
    rx_flow_t &fl = q->flows[f];
    if (q->cur < 0) {
        fl.ring_next = fl.ring_prev = f;
        q->cur = f;
    } else {
        rx_flow_t &c = q->flows[q->cur];
        fl.ring_next = q->cur;
        fl.ring_prev = c.ring_prev;
        q->flows[c.ring_prev].ring_next = f;
        c.ring_prev = f;
    }
    q->senders++;
}

int32_t flow_of(rx_fair_t *q, const sockaddr *peer, uint32_t peer_len)
{
    int32_t spare = -1;
    for (uint32_t i = 0; i < q->slots; i++) {
        rx_flow_t &fl = q->flows[i];
        if (fl.live == 0) {
            if (spare < 0) spare = static_cast<int32_t>(i);
        } else if (fl.peer_len == peer_len && memcmp(&fl.peer, peer, peer_len) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    rx_flow_t &fl = q->flows[spare];   // there are more flow records than held buffers
    memset(&fl.peer, 0, sizeof fl.peer);
    memcpy(&fl.peer, peer, peer_len);
    fl.peer_len = peer_len;
    fl.live = 1;
    fl.head = fl.tail = -1;
    fl.held = 0;
    fl.used = 0;
    ring_join(q, spare);
    return spare;
}

// The newest receive of the sender holding the most datagrams gives its buffer back.
uint32_t drop_from_longest(rx_fair_t *q)
{
    int32_t longest = -1;
    for (uint32_t i = 0; i < q->slots; i++) {
        const rx_flow_t &fl = q->flows[i];
        if (fl.live != 0 && (longest < 0 || fl.held > q->flows[longest].held)) longest = static_cast<int32_t>(i);
    }
    if (longest < 0) return 0;
    rx_flow_t &fl = q->flows[longest];
    const int32_t b = fl.tail;
    const uint32_t dropped = q->bufs[b].left;
    fl.tail = q->bufs[b].prev;
    if (fl.tail >= 0) {
        q->bufs[fl.tail].next = -1;
    } else {
        fl.head = -1;
    }
    fl.held -= dropped;
    q->held -= dropped;
    free_buf(q, b);
    if (fl.held == 0) ring_remove(q, longest);
    return dropped;
}

}  // namespace

rx_fair_t *rx_fair_create(uint32_t slots, size_t buf_size, uint32_t quantum)
{
    if (slots < 2 || buf_size == 0 || quantum == 0) return nullptr;
    auto *q = static_cast<rx_fair_t *>(calloc(1, sizeof(rx_fair_t)));
    if (q == nullptr) return nullptr;
    q->slots = slots;
    q->buf_size = buf_size;
    q->quantum = quantum;
    q->memory = static_cast<uint8_t *>(malloc(static_cast<size_t>(slots) * buf_size));
    q->bufs = static_cast<rx_buf_t *>(calloc(slots, sizeof(rx_buf_t)));
    q->flows = static_cast<rx_flow_t *>(calloc(slots, sizeof(rx_flow_t)));
    if (q->memory == nullptr || q->bufs == nullptr || q->flows == nullptr) {
        rx_fair_destroy(q);
        return nullptr;
    }
    q->free_head = -1;
    q->cur = -1;
    for (uint32_t i = slots; i-- > 0;) {
        q->bufs[i].data = q->memory + static_cast<size_t>(i) * buf_size;
        free_buf(q, static_cast<int32_t>(i));
    }
    return q;
}

void rx_fair_destroy(rx_fair_t *q)
{
    if (q == nullptr) return;
    free(q->memory);
    free(q->bufs);
    free(q->flows);
    free(q);
}

uint8_t *rx_fair_buffer(rx_fair_t *q, size_t *size)
{
    *size = q->buf_size;
    return q->bufs[q->free_head].data;
}

uint32_t rx_fair_commit(rx_fair_t *q, size_t len, uint32_t segment, const sockaddr *peer, uint32_t peer_len,
                        uint64_t rx_wall)
{
    if (len == 0 || len > q->buf_size || peer == nullptr || peer_len > sizeof(sockaddr_storage)) return 0;
    const int32_t b = q->free_head;
    rx_buf_t &buf = q->bufs[b];
    q->free_head = buf.next;
    q->free_count--;
    buf.len = len;
    buf.off = 0;
    buf.seg = segment;
    buf.left = rx_fair_datagrams_of(len, segment);
    buf.rx_wall = rx_wall;
    buf.next = -1;
    const int32_t f = flow_of(q, peer, peer_len);
    rx_flow_t &fl = q->flows[f];
    buf.prev = fl.tail;
    if (fl.tail >= 0) {
        q->bufs[fl.tail].next = b;
    } else {
        fl.head = b;
    }
    fl.tail = b;
    fl.held += buf.left;
    q->held += buf.left;
    // One buffer stays free for the next receive.
    return q->free_head < 0 ? drop_from_longest(q) : 0;
}

bool rx_fair_next(rx_fair_t *q, rx_fair_dgram_t *out)
{
    if (q->cur < 0) return false;
    const int32_t f = q->cur;
    rx_flow_t &fl = q->flows[f];
    const int32_t b = fl.head;
    rx_buf_t &buf = q->bufs[b];
    const size_t len = halyx_udp_gro_segment_len(buf.len, buf.seg, buf.off);
    out->data = buf.data + buf.off;
    out->len = len;
    out->peer = reinterpret_cast<const sockaddr *>(&fl.peer);
    out->peer_len = fl.peer_len;
    out->rx_wall = buf.rx_wall;
    buf.off += len;
    buf.left--;
    fl.held--;
    q->held--;
    fl.used++;
    if (buf.left == 0) {
        fl.head = buf.next;
        if (fl.head >= 0) {
            q->bufs[fl.head].prev = -1;
        } else {
            fl.tail = -1;
        }
        free_buf(q, b);   // its bytes stay until the next receive goes into it
    }
    if (fl.held == 0) {
        ring_remove(q, f);
    } else if (fl.used >= q->quantum) {
        fl.used = 0;
        q->cur = fl.ring_next;
    }
    return true;
}

uint32_t rx_fair_run_budget(const rx_fair_t *q, uint32_t max_turns)
{
    uint32_t turns = q->senders < max_turns ? q->senders : max_turns;
    if (turns == 0) turns = 1;
    return turns * q->quantum;
}

uint32_t rx_fair_held(const rx_fair_t *q) { return q->held; }

uint32_t rx_fair_senders(const rx_fair_t *q) { return q->senders; }

bool rx_fair_full(const rx_fair_t *q) { return q->free_count <= 1; }

void rx_fair_fill(rx_fair_t *q, uint32_t max_turns, uint32_t max_receives, rx_fair_recv_fn recv, void *user,
                  rx_fair_fill_t *out)
{
    *out = rx_fair_fill_t{};
    uint32_t read = 0;
    // The bound follows the senders as they turn up in what is read: fixed by the queue as the
    // run found it, a run that found it empty read two turns and served them all, each run
    // again, and a backlog of many senders stayed in the socket in arrival order.
    for (uint32_t reads = 0; reads < max_receives && read < 2 * rx_fair_run_budget(q, max_turns); reads++) {
        if (rx_fair_full(q) && q->senders <= 1) break;
        size_t size = 0;
        uint8_t *buf = rx_fair_buffer(q, &size);
        rx_fair_rx_t rx{};
        const int n = recv(user, buf, size, &rx);
        if (n == RX_FAIR_TRUNCATED) {
            out->truncated++;
            continue;
        }
        if (n <= 0) break;
        out->receives++;
        read += rx_fair_datagrams_of(static_cast<size_t>(n), rx.seg);
        out->dropped += rx_fair_commit(q, static_cast<size_t>(n), rx.seg, reinterpret_cast<const sockaddr *>(&rx.peer),
                                       rx.peer_len, rx.rx_wall);
    }
}

uint32_t rx_fair_serve(rx_fair_t *q, int budget, rx_fair_clock_fn wall_now, rx_fair_deliver_fn deliver, void *user)
{
    uint32_t served = 0;
    // One reading of the clock for the run, taken at its first stamped datagram: a run lasts a
    // small part of the 2 ms of loop latency the library leaves in a receive time, and
    // a reading per datagram cost a clock read per GRO segment.
    uint64_t now = 0;
    rx_fair_dgram_t d{};
    while (budget > 0 && rx_fair_next(q, &d)) {
        if (d.rx_wall != 0 && now == 0) now = wall_now(user);
        deliver(user, &d, halyx_udp_rx_age_at(d.rx_wall, now));
        served++;
        budget--;
    }
    return served;
}
