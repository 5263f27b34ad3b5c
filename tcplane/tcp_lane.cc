/*
 * Carries TCP connections of local applications over tunnel streams: the embedded stack terminates
 * a connection and its bytes are relayed to and from one stream. The classifier picks the packets;
 * an entry inserted as PENDING turns ACCEPTED when the stack accepts, STREAMING once the stream is
 * established and CLOSED after both FINs. Uplink bytes that the stream can't take wait in a packet
 * queue with the receive window held back, downlink bytes in one parking buffer. Stack callbacks,
 * stream events and the tick drive the same relay steps, which may free the flow. Nothing is
 * locked, as the stack is single-threaded.
 */
#include "tcplane/tcp_lane.h"

#include <cstdlib>
#include <cstring>

#include "tcplane/connect_tcp.h"
#include "tcplane/stack/pktbuf.h"
#include "tcplane/stack/tcp.h"
#include "tunnel/client.h"

namespace {

// Results of the relay steps: the flow goes on, was closed (both FINs), or its connection was
// aborted and the entry removed.
enum : int {
    RELAY_OK = 0,
    RELAY_CLOSED = 1,
    RELAY_ABORTED = 2,
};

int open_client(void *client, tcp_lane_flow_t *flow, const flow_key_t *key)
{
    return client_open_connect_tcp(static_cast<halyx_client_t *>(client), flow, key);
}

// The relay reads the results of send and recv as a byte count, -1 for "nothing possible now, try
// on a later event" and -2 for a failure that ends the flow. Replacement operations have to keep
// to this.
constexpr tcp_lane_stream_ops_t kClientOps = {open_client, client_lane_stream_send, client_lane_stream_recv,
                                              client_lane_stream_close};

uint64_t lane_now(const tcp_lane_t *lane) { return lane->now != nullptr ? lane->now(lane->now_user) : 0; }

// Relies on the enum order: PENDING, ACCEPTED and STREAMING are adjacent, with BYPASS and CLOSED
// outside the range.
bool is_lane_state(tcp_lane_flow_state_t s) { return s >= TCP_LANE_FLOW_PENDING && s <= TCP_LANE_FLOW_STREAMING; }

// a is older than `age` microseconds at `now` (a clock that went back never ages anything).
bool older_than(uint64_t a, uint64_t now, uint64_t age) { return now > a && now - a > age; }

// The mask works only for a power-of-two bucket_count (64 buckets give mask 63). Returns the
// address of the list head, so callers can relink it.
tcp_lane_flow_t **bucket_of(const tcp_lane_t *lane, const flow_key_t &key)
{
    return &lane->buckets[flow_key_hash(key, lane->seed) & (lane->bucket_count - 1)];
}

bool is_v4_mapped(const uint8_t *a)
{
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, kPrefix, 12) == 0;
}

bool is_zero16(const uint8_t *a)
{
    static const uint8_t kZero[16] = {};
    return memcmp(a, kZero, 16) == 0;
}

// Acknowledges n received bytes to the stack (the window field takes at most 0xffff a call).
void consume(tcp_pcb *pcb, uint32_t n)
{
    while (pcb != nullptr && n > 0) {
        // 100000 bytes go back as 65535 and then 34465. A flow whose connection was already
        // released passes a null pcb and skips the loop.
        const uint16_t step = uint16_t(n > 0xffff ? 0xffff : n);
        tcp_rx_consumed(pcb, step);
        n -= step;
    }
}

// Reopens the window by everything withheld so far. It has to run while f->pcb is still set,
// otherwise the amount is cleared without reaching the stack.
void release_held(tcp_lane_flow_t *f)
{
    f->hold = 0;
    consume(f->pcb, f->held_wnd);
    f->held_wnd = 0;
}

// The uplink flow key of a stack connection (the application is its remote end).
flow_key_t key_of_pcb(const tcp_pcb *pcb)
{
    flow_key_t key{};
    key.ip_version = pcb->local_ip.type == VESK_ADDR_IP6 ? 6 : 4;
    key.proto = 6;
    key.sport = pcb->remote_port;
    key.dport = pcb->local_port;
    memcpy(key.src, pcb->remote_ip.addr, key.ip_version == 6 ? 16 : 4);
    memcpy(key.dst, pcb->local_ip.addr, key.ip_version == 6 ? 16 : 4);
    return key;
}

void detach_pcb(tcp_pcb *pcb)
{
    tcp_set_arg(pcb, nullptr);
    tcp_set_recv_cb(pcb, nullptr);
    tcp_set_sent_cb(pcb, nullptr);
    tcp_set_err_cb(pcb, nullptr);
}

// Both FINs were exchanged with the application: the stack finishes the connection on its own
// (LAST_ACK, CLOSING, TIME_WAIT). The flow lets go of it at once, though it may still be draining
// its queue toward the stream: the stack frees a connection in TIME_WAIT silently and may hand
// its control block to a new connection. Every received byte is in the queue, so the window is
// reopened first (a close with bytes unacknowledged to the stack would be a reset).
void release_pcb(tcp_lane_flow_t *f)
{
    if (f->pcb == nullptr) return;
    release_held(f);
    tcp_pcb *pcb = f->pcb;
    f->pcb = nullptr;
    // Detached before the output and close calls, so that no later callback carries a pointer to
    // this flow, whose entry may be freed while the stack is still finishing the connection.
    detach_pcb(pcb);
    (void)tcp_output(pcb);
    (void)tcp_close(pcb);
}

// Forgets the flow's stream and returns it. The flow lets go before any close, since closing a
// request reports its close back to the lane at once.
fnr_h3_request_t *forget_stream(tcp_lane_flow_t *f)
{
    fnr_h3_request_t *req = f->req;
    f->req = nullptr;
    f->record = nullptr;
    return req;
}

void free_queue(tcp_lane_flow_t *f)
{
    for (tcp_lane_qnode_t *n = f->q_head; n != nullptr;) {
        tcp_lane_qnode_t *next = n->next;
        pktbuf_free(n->p);
        free(n);
        n = next;
    }
    f->q_head = f->q_tail = nullptr;
    f->q_bytes = 0;
}

void flow_remove(tcp_lane_t *lane, tcp_lane_flow_t *f)
{
    for (tcp_lane_flow_t **pp = bucket_of(lane, f->key); *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == f) {
            *pp = f->next;
            break;
        }
    }
    // The state selects the counter, so an entry must still have the state it was counted under.
    // PENDING, ACCEPTED and STREAMING all count as lane_flows; flow_close moves the count itself
    // when it changes the state.
    if (f->state == TCP_LANE_FLOW_BYPASS) {
        lane->bypass_count--;
    } else if (f->state == TCP_LANE_FLOW_CLOSED) {
        lane->closed_count--;
    } else {
        lane->lane_flows--;
    }
    free_queue(f);
    free(f->pending);
    free(f);
}

// Closes the stream when there is one, aborts the connection (RST) and removes the entry:
// RELAY_ABORTED when a connection was aborted, else RELAY_CLOSED.
int flow_abort(tcp_lane_flow_t *f)
{
    tcp_lane_t *lane = f->lane;
    if (fnr_h3_request_t *req = forget_stream(f); req != nullptr) (void)lane->ops.close(req);
    int r = RELAY_CLOSED;
    if (f->pcb != nullptr) {
        tcp_pcb *pcb = f->pcb;
        f->pcb = nullptr;
        detach_pcb(pcb);
        tcp_abort(pcb);
        r = RELAY_ABORTED;
    }
    flow_remove(lane, f);
    // The entry is freed on either result. Since RELAY_CLOSED can also come from here, callers
    // must not touch the flow after anything but RELAY_OK.
    return r;
}

void evict_oldest_closed(tcp_lane_t *lane)
{
    tcp_lane_flow_t *oldest = nullptr;
    for (uint32_t b = 0; b < lane->bucket_count; ++b) {
        for (tcp_lane_flow_t *f = lane->buckets[b]; f != nullptr; f = f->next) {
            if (f->state == TCP_LANE_FLOW_CLOSED && (oldest == nullptr || f->last_activity_us < oldest->last_activity_us))
                oldest = f;
        }
    }
    if (oldest != nullptr) flow_remove(lane, oldest);
}

// Both directions carried their FIN: the connection is handed to the stack to finish, the
// stream forgotten, and the entry stays CLOSED to absorb late segments.
void flow_close(tcp_lane_flow_t *f)
{
    tcp_lane_t *lane = f->lane;
    release_pcb(f);
    (void)forget_stream(f);
    // Evicting before the state changes means this flow can't be the one chosen, and the table
    // keeps at most TCP_LANE_MAX_CLOSED closed entries.
    if (lane->closed_count >= TCP_LANE_MAX_CLOSED) evict_oldest_closed(lane);
    lane->lane_flows--;
    lane->closed_count++;
    f->state = TCP_LANE_FLOW_CLOSED;
    f->last_activity_us = lane_now(lane);
    free_queue(f);
    free(f->pending);
    f->pending = nullptr;
    f->pending_len = 0;
    f->has_pending = 0;
}

// Writes the chain p from byte `off` on to the stream: the offset reached (the stream would block
// or took less), or -1 on an error.
int32_t write_chain(tcp_lane_flow_t *f, pktbuf *p, uint32_t off)
{
    uint8_t piece[TCP_LANE_PIECE];
    const uint32_t total = p->total_len;
    while (off < total) {
        const uint8_t *data;
        uint32_t n;
        // A single buffer is sent in place. A chain is copied piece by piece through the local
        // array, because send needs contiguous bytes.
        if (p->next == nullptr) {
            data = p->payload + off;
            n = total - off;
        } else {
            const uint32_t want = total - off < TCP_LANE_PIECE ? total - off : TCP_LANE_PIECE;
            n = pktbuf_copy_out(p, piece, uint16_t(want), uint16_t(off));
            // Without this exit a copy that yields nothing would loop forever.
            if (n == 0) return -1;
            data = piece;
        }
        const int64_t r = f->lane->ops.send(f->req, data, n, 0);
        if (r == -1) return int32_t(off);
        if (r < 0) return -1;
        off += uint32_t(r);
        if (uint64_t(r) < n) return int32_t(off);
    }
    return int32_t(off);
}

int drain_queue(tcp_lane_flow_t *f)
{
    if (f->state != TCP_LANE_FLOW_STREAMING || f->req == nullptr) return RELAY_OK;
    while (f->q_head != nullptr) {
        tcp_lane_qnode_t *n = f->q_head;
        const int32_t r = write_chain(f, n->p, n->off);
        if (r < 0) return flow_abort(f);
        // r is an offset from the start of the packet, not a count of bytes just sent: with off =
        // 200 and r = 700 the queue shrinks by 500, and a 1000-byte packet stays at the head to
        // resume at 700.
        f->q_bytes -= uint32_t(r) - n->off;
        n->off = uint16_t(r);
        if (uint32_t(r) < n->p->total_len) break;
        f->q_head = n->next;
        if (f->q_head == nullptr) f->q_tail = nullptr;
        pktbuf_free(n->p);
        free(n);
    }
    // The application's FIN may follow only after the last queued byte. If the stream would block,
    // fin_to_stream stays 0 and the next drain tries again.
    if (f->state == TCP_LANE_FLOW_STREAMING && f->req != nullptr && f->fin_from_pcb && !f->fin_to_stream &&
        f->q_head == nullptr) {
        const int64_t r = f->lane->ops.send(f->req, nullptr, 0, 1);
        if (r == -2) return flow_abort(f);
        if (r != -1) {
            f->fin_to_stream = 1;
            if (f->fin_to_pcb) {
                flow_close(f);
                return RELAY_CLOSED;
            }
        }
    }
    // The whole withheld window is returned at once when the backlog is down to 65535 bytes, not
    // packet by packet.
    if (f->hold && f->q_bytes <= 0xffff) release_held(f);
    return RELAY_OK;
}

int enqueue(tcp_lane_flow_t *f, pktbuf *p, uint16_t off)
{
    auto *n = static_cast<tcp_lane_qnode_t *>(calloc(1, sizeof(tcp_lane_qnode_t)));
    if (n == nullptr) {
        // The packet is owned here on failure as well, so the caller never frees it after this
        // call.
        pktbuf_free(p);
        return flow_abort(f);
    }
    const uint16_t a = p->total_len;
    n->p = p;
    n->off = off;
    if (f->q_tail != nullptr) {
        f->q_tail->next = n;
    } else {
        f->q_head = n;
    }
    f->q_tail = n;
    f->q_bytes += uint32_t(a - off);
    // Before the stream is established, bytes are acknowledged at once until the queue exceeds
    // TCP_LANE_QUEUE_HOLD. While streaming, a queue means the stream is congested, so the window
    // is withheld from the first packet. The flag stays set until release_held.
    if (f->state == TCP_LANE_FLOW_STREAMING || f->q_bytes > TCP_LANE_QUEUE_HOLD) f->hold = 1;
    if (f->hold) {
        // The full length is owed, not just the queued rest: for 1000 bytes of which 400 were
        // already written, q_bytes grows by 600 but held_wnd by 1000, as the 400 have not been
        // acknowledged either.
        f->held_wnd += a;
    } else {
        consume(f->pcb, a);
    }
    return RELAY_OK;
}

int relay_pcb_to_stream(tcp_lane_flow_t *f, pktbuf *p)
{
    const uint16_t a = p->total_len;
    // Writing directly is allowed only with an empty queue; otherwise this packet would overtake
    // older bytes. Whatever the stream doesn't take is queued from the offset reached.
    if (f->state == TCP_LANE_FLOW_STREAMING && f->q_head == nullptr && f->req != nullptr) {
        const int32_t r = write_chain(f, p, 0);
        if (r < 0) {
            pktbuf_free(p);
            return flow_abort(f);
        }
        if (uint32_t(r) == a) {
            pktbuf_free(p);
            consume(f->pcb, a);
            return RELAY_OK;
        }
        return enqueue(f, p, uint16_t(r));
    }
    if (a == 0) {
        pktbuf_free(p);
        return RELAY_OK;
    }
    return enqueue(f, p, 0);
}

// Keeps one piece of at most TCP_LANE_PIECE bytes, overwriting the buffer, so nothing may be
// parked when this is called. The buffer is allocated on first use and kept for later pieces.
int park(tcp_lane_flow_t *f, const uint8_t *data, uint32_t n)
{
    if (f->pending == nullptr) {
        f->pending = static_cast<uint8_t *>(malloc(TCP_LANE_PIECE));
        if (f->pending == nullptr) return flow_abort(f);
    }
    memcpy(f->pending, data, n);
    f->pending_len = uint16_t(n);
    f->has_pending = 1;
    return RELAY_OK;
}

int relay_stream_to_pcb(tcp_lane_flow_t *f)
{
    uint8_t buf[TCP_LANE_PIECE];
    bool wrote = false;
    int result = RELAY_OK;
    for (;;) {
        int fin = 0;
        const int64_t n = f->lane->ops.recv(f->req, buf, sizeof buf, &fin);
        if (n == -1) break;
        if (n < 0) return flow_abort(f);
        if (n > 0) {
            const uint32_t room = tcp_sndbuf(f->pcb) < 0xffff ? tcp_sndbuf(f->pcb) : 0xffff;
            // A piece is written whole or parked whole. Leaving the loop also stops reading, so
            // further bytes stay in the stream until the application makes room.
            if (uint64_t(n) > room) {
                result = park(f, buf, uint32_t(n));
                break;
            }
            const int e = tcp_write(f->pcb, buf, uint16_t(n), TCP_WRITE_FLAG_COPY);
            if (e == VESK_ERR_NOMEM) {
                result = park(f, buf, uint32_t(n));
                break;
            }
            if (e != VESK_OK) return flow_abort(f);
            wrote = true;
        }
        if (fin) {
            // The flag keeps a FIN that recv reports again from shutting the connection down
            // twice.
            if (!f->fin_to_pcb) {
                f->fin_to_pcb = 1;
                // Only the sending side is shut, so the application may go on sending until its
                // own FIN.
                if (tcp_shutdown(f->pcb, false, true) != VESK_OK) return flow_abort(f);
                if (f->fin_to_stream) {
                    flow_close(f);
                    return RELAY_CLOSED;
                }
                if (f->fin_from_pcb) release_pcb(f); // sends what was written
            }
            break;
        }
        if (n == 0) break;
    }
    if (result != RELAY_OK) return result;
    // The connection may have been released in the FIN branch, which already flushed it.
    if (wrote && f->pcb != nullptr) (void)tcp_output(f->pcb);
    return RELAY_OK;
}

// Retries parked downlink bytes; with nothing parked any longer a streaming flow reads on.
int pump_down(tcp_lane_flow_t *f)
{
    if (f->pcb == nullptr) return RELAY_OK;
    if (f->has_pending) {
        const uint32_t room = tcp_sndbuf(f->pcb);
        // With 1400 bytes parked, room for 1000 keeps waiting and room for 1400 writes. NOMEM
        // below also leaves the bytes parked for the next attempt.
        if (room <= 0xfffe && room < f->pending_len) return RELAY_OK;
        const int e = tcp_write(f->pcb, f->pending, f->pending_len, TCP_WRITE_FLAG_COPY);
        if (e == VESK_ERR_NOMEM) return RELAY_OK;
        if (e != VESK_OK) return flow_abort(f);
        (void)tcp_output(f->pcb);
        // Cleared before reading on, since relay_stream_to_pcb may park a new piece in the same
        // buffer.
        f->has_pending = 0;
        f->pending_len = 0;
    }
    if (f->state == TCP_LANE_FLOW_STREAMING && f->req != nullptr && f->pcb != nullptr) return relay_stream_to_pcb(f);
    return RELAY_OK;
}

tcp_lane_flow_t *flow_of_record(const tcp_lane_t *lane, const void *record)
{
    // A null record must not be searched for: entries without a stream hold null too and would
    // match. The table is keyed by flow, so finding a record means walking all buckets; with no
    // lane flows there is no record to find.
    if (lane == nullptr || record == nullptr || lane->lane_flows == 0) return nullptr;
    for (uint32_t b = 0; b < lane->bucket_count; ++b) {
        for (tcp_lane_flow_t *f = lane->buckets[b]; f != nullptr; f = f->next) {
            if (f->record == record) return f;
        }
    }
    return nullptr;
}

} // namespace

// ---- classifier ------------------------------------------------------------------------------

int tcp_lane_classify(const uint8_t *pkt, size_t len, const halyx_hybrid_config_t *hybrid, flow_key_t *key)
{
    flow_key_t scratch;
    flow_key_t *k = key != nullptr ? key : &scratch;
    if (pkt == nullptr || len == 0) {
        memset(k, 0, sizeof *k);
        return LANE_RAW;
    }
    if (flow_key_parse(pkt, len, k, nullptr) != 0) return LANE_RAW;
    // Decided before the hybrid settings are looked at, so UDP is LANE_DGRAM even when they are
    // null or disabled.
    if (k->proto == 17) return LANE_DGRAM;
    if (hybrid == nullptr || !hybrid->enabled || hybrid->tcp == HALYX_HYBRID_TCP_RAW) return LANE_RAW;
    if (k->ip_version == 6) {
        if (pkt[6] != 6) return LANE_RAW; // behind extension headers
        // Multicast addresses (first byte 0xff) stay raw, as do IPv4-mapped addresses and an
        // unspecified source below.
        if (k->src[0] == 0xff || k->dst[0] == 0xff) return LANE_RAW;
        if (is_v4_mapped(k->src) || is_v4_mapped(k->dst) || is_zero16(k->src)) return LANE_RAW;
    }
    // Another client of the tunnel network stays on the datagram road.
    const egress_rule_t &net = k->ip_version == 4 ? hybrid->tunnel_net4 : hybrid->tunnel_net6;
    return connect_tcp_rule_match(&net, k->ip_version, k->dst) ? LANE_RAW : LANE_TCP;
}

// ---- flow table ------------------------------------------------------------------------------

tcp_lane_t *tcp_lane_create(const halyx_hybrid_config_t *hybrid, uint64_t seed, void *client, tcp_lane_now_fn now,
                            void *now_user)
{
    auto *lane = static_cast<tcp_lane_t *>(calloc(1, sizeof(tcp_lane_t)));
    if (lane == nullptr) return nullptr;
    // Without a configuration the zeroed one applies: its flow limit is 0, so every insert as a
    // lane flow is refused.
    if (hybrid != nullptr) lane->hybrid = *hybrid;
    if (lane->hybrid.tcp_max_flows > TCP_LANE_MAX_FLOWS) lane->hybrid.tcp_max_flows = TCP_LANE_MAX_FLOWS;
    lane->seed = seed;
    lane->client = client;
    lane->now = now;
    lane->now_user = now_user;
    lane->ops = kClientOps;
    // Doubling from 32 keeps the power of two that bucket_of needs: a total of 100 entries gives
    // 128 buckets. The clamp above bounds the table size.
    uint32_t count = 32;
    while (count < lane->hybrid.tcp_max_flows + TCP_LANE_MAX_BYPASS) count <<= 1;
    lane->buckets = static_cast<tcp_lane_flow_t **>(calloc(count, sizeof(tcp_lane_flow_t *)));
    if (lane->buckets == nullptr) {
        free(lane);
        return nullptr;
    }
    lane->bucket_count = count;
    return lane;
}

void tcp_lane_free(tcp_lane_t *lane)
{
    if (lane == nullptr) return;
    for (uint32_t b = 0; b < lane->bucket_count; ++b) {
        for (tcp_lane_flow_t *f = lane->buckets[b]; f != nullptr;) {
            tcp_lane_flow_t *next = f->next;
            if (f->pcb != nullptr) {
                // Detached first, so that aborting can't call tcp_lane_on_pcb_err and free the
                // entry during this walk. The streams themselves are not closed here.
                detach_pcb(f->pcb);
                tcp_abort(f->pcb);
            }
            // The request record outlives the lane only until its close notice: make it point
            // nowhere rather than at a freed tunnel.
            if (f->record != nullptr && lane->ops.open == kClientOps.open)
                static_cast<client_request_t *>(f->record)->tunnel = nullptr;
            free_queue(f);
            free(f->pending);
            free(f);
            f = next;
        }
    }
    free(lane->buckets);
    free(lane);
}

void tcp_lane_set_stream_ops(tcp_lane_t *lane, const tcp_lane_stream_ops_t *ops)
{
    // Null restores the client's operations. They are looked up at each call, so a change also
    // affects flows already open, and tcp_lane_free compares the open pointer to decide whether a
    // record is a client_request_t.
    if (lane != nullptr) lane->ops = ops != nullptr ? *ops : kClientOps;
}

tcp_lane_flow_t *tcp_lane_flow_lookup(const tcp_lane_t *lane, const flow_key_t *key)
{
    if (lane == nullptr || key == nullptr) return nullptr;
    for (tcp_lane_flow_t *f = *bucket_of(lane, *key); f != nullptr; f = f->next) {
        if (flow_key_equal(f->key, *key)) return f;
    }
    return nullptr;
}

int tcp_lane_flow_query(const tcp_lane_t *lane, const flow_key_t *key, int *bypass, int *closed)
{
    const tcp_lane_flow_t *f = tcp_lane_flow_lookup(lane, key);
    // Both outputs are written even when there is no entry; they are then 0.
    if (bypass != nullptr) *bypass = f != nullptr && f->state == TCP_LANE_FLOW_BYPASS;
    if (closed != nullptr) *closed = f != nullptr && f->state == TCP_LANE_FLOW_CLOSED;
    return f != nullptr;
}

uint32_t tcp_lane_bypass_isn(const tcp_lane_t *lane, const flow_key_t *key)
{
    const tcp_lane_flow_t *f = tcp_lane_flow_lookup(lane, key);
    // 0 also stands for "no bypass entry"; tcp_lane_flow_query tells the cases apart.
    return f != nullptr && f->state == TCP_LANE_FLOW_BYPASS ? f->bypass_isn : 0;
}

int tcp_lane_flow_insert(tcp_lane_t *lane, const flow_key_t *key, int as_lane, uint32_t isn)
{
    if (lane == nullptr || key == nullptr) return -1;
    if (tcp_lane_flow_t *old = tcp_lane_flow_lookup(lane, key); old != nullptr) {
        // A flow still in a lane state is kept and the insert fails, so its connection and stream
        // are not orphaned.
        if (is_lane_state(old->state)) {
            lane->insert_failures++;
            return -1;
        }
        flow_remove(lane, old); // a new connection replaces a bypass or closed entry
    }
    if (as_lane) {
        // PENDING entries already count here, so unfinished handshakes use up the limit too.
        if (lane->lane_flows >= lane->hybrid.tcp_max_flows) {
            lane->rejected++;
            return -1;
        }
    } else if (lane->bypass_count >= TCP_LANE_MAX_BYPASS) {
        return -1;
    }
    auto *f = static_cast<tcp_lane_flow_t *>(calloc(1, sizeof(tcp_lane_flow_t)));
    if (f == nullptr) {
        lane->insert_failures++;
        return -1;
    }
    f->key = *key;
    f->state = as_lane ? TCP_LANE_FLOW_PENDING : TCP_LANE_FLOW_BYPASS;
    f->bypass_isn = isn;
    f->last_activity_us = lane_now(lane);
    tcp_lane_flow_t **head = bucket_of(lane, *key);
    f->next = *head;
    *head = f;
    if (as_lane) {
        f->lane = lane;
        lane->lane_flows++;
    } else {
        lane->bypass_count++;
    }
    lane->created++;
    return 0;
}

void tcp_lane_get_stats(const tcp_lane_t *lane, tcp_lane_stats_t *out)
{
    if (out == nullptr) return;
    *out = {};
    if (lane == nullptr) return;
    out->flows_active = lane->lane_flows;
    // Includes bypass entries, since each successful insert raises the same counter.
    out->flows_total = lane->created;
    out->flows_rejected = lane->rejected;
    out->insert_failures = lane->insert_failures;
    out->idle_aborts = lane->idle_aborts;
    out->raw_markers_active = lane->bypass_count;
}

uint32_t tcp_lane_get_max_flows(const tcp_lane_t *lane) { return lane != nullptr ? lane->hybrid.tcp_max_flows : 0; }

// The same ceiling that tcp_lane_create clamps to, so no configured flow limit exceeds it.
uint32_t tcp_lane_pcb_pool_bound() { return TCP_LANE_MAX_FLOWS; }

void tcp_lane_tick(tcp_lane_t *lane, uint64_t now_us)
{
    if (lane == nullptr || (lane->lane_flows == 0 && lane->closed_count == 0)) return;
    // Limits the table walk to one per TCP_LANE_TICK_US; a last_tick_us of 0 means that none has
    // run yet.
    if (lane->last_tick_us != 0 && now_us - lane->last_tick_us < TCP_LANE_TICK_US) return;
    lane->last_tick_us = now_us;
    // Widened before multiplying: 5000 seconds are 5000000000 microseconds, more than 32 bits
    // hold. A timeout of 0 turns idle aborts off.
    const uint64_t idle_us = uint64_t(lane->hybrid.tcp_idle_timeout_sec) * 1000000u;
    // Marks the PENDING entries whose handshake the stack still holds (one walk of the stack's
    // connections, one lookup each); the others are gone below.
    const uint32_t tick = ++lane->tick_count;
    for (tcp_pcb *pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->state != SYN_RCVD) continue;
        const flow_key_t k = key_of_pcb(pcb);
        if (tcp_lane_flow_t *f = tcp_lane_flow_lookup(lane, &k); f != nullptr && f->state == TCP_LANE_FLOW_PENDING)
            f->seen_tick = tick;
    }
    for (uint32_t b = 0; b < lane->bucket_count; ++b) {
    // Restarting ends, because each jump here follows a flow that was removed or became CLOSED,
    // and a CLOSED entry is no longer pumped.
    again:
        for (tcp_lane_flow_t *f = lane->buckets[b]; f != nullptr;) {
            tcp_lane_flow_t *next = f->next;
            if (f->state == TCP_LANE_FLOW_CLOSED) {
                if (older_than(f->last_activity_us, now_us, TCP_LANE_CLOSED_LIFE_US)) flow_remove(lane, f);
            } else if (f->state == TCP_LANE_FLOW_PENDING) {
                // Removing the entry is enough: a PENDING flow has neither connection nor stream
                // attached yet.
                if (f->seen_tick != tick || older_than(f->last_activity_us, now_us, TCP_LANE_PENDING_LIFE_US))
                    flow_remove(lane, f);
            } else if (is_lane_state(f->state)) {
                if (idle_us != 0 && older_than(f->last_activity_us, now_us, idle_us)) {
                    lane->idle_aborts++;
                    (void)flow_abort(f);
                    goto again;
                }
                // A retry may close this flow and evict another closed entry: walk the bucket
                // again from its head.
                if (f->has_pending && pump_down(f) != RELAY_OK) goto again;
            }
            f = next;
        }
    }
}

// ---- stack callbacks -------------------------------------------------------------------------

int tcp_lane_on_pcb_accept(tcp_lane_t *lane, tcp_pcb *pcb, int result)
{
    if (lane == nullptr || pcb == nullptr || result != VESK_OK) return -1;
    const flow_key_t key = key_of_pcb(pcb);
    tcp_lane_flow_t *f = tcp_lane_flow_lookup(lane, &key);
    if (f == nullptr || f->state != TCP_LANE_FLOW_PENDING) return VESK_ERR_BADVAL;
    // Compared with > rather than >= because this flow was counted at insertion: with a limit of
    // 10, the tenth flow passes.
    if (lane->lane_flows > lane->hybrid.tcp_max_flows) {
        lane->rejected++;
        flow_remove(lane, f);
        return -1;
    }
    f->state = TCP_LANE_FLOW_ACCEPTED;
    f->pcb = pcb;
    f->local_ip = pcb->local_ip;
    f->local_port = pcb->local_port;
    f->last_activity_us = lane_now(lane);
    f->lane = lane;
    // The flow is fully attached before open runs, as open receives it and may bind a stream to it
    // or fail it.
    tcp_set_arg(pcb, f);
    tcp_set_recv_cb(pcb, tcp_lane_on_pcb_recv);
    tcp_set_sent_cb(pcb, tcp_lane_on_pcb_sent);
    tcp_set_err_cb(pcb, tcp_lane_on_pcb_err);
    return lane->ops.open(lane->client, f, &key) == 0 ? VESK_OK : VESK_ERR_ABORTED;
}

int tcp_lane_vesk_accept(void *lane, void *pcb)
{
    return tcp_lane_on_pcb_accept(static_cast<tcp_lane_t *>(lane), static_cast<tcp_pcb *>(pcb), VESK_OK);
}

int tcp_lane_on_pcb_recv(void *arg, tcp_pcb *pcb, pktbuf *p, int)
{
    auto *f = static_cast<tcp_lane_flow_t *>(arg);
    if (f == nullptr) {
        // Not a lane connection (any more): take the data like the stack's default.
        if (p != nullptr) {
            tcp_rx_consumed(pcb, p->total_len);
            pktbuf_free(p);
        }
        return VESK_OK;
    }
    f->last_activity_us = lane_now(f->lane);
    int r = RELAY_OK;
    if (p == nullptr) {
        f->fin_from_pcb = 1;
        // With both FINs exchanged the connection is let go at once, while the queue may still
        // drain to the stream. If the stream is not established yet, drain_queue does nothing and
        // fin_from_pcb makes the FIN go out later.
        if (f->fin_to_pcb) release_pcb(f);
        r = drain_queue(f);
    } else if (f->state != TCP_LANE_FLOW_ACCEPTED && f->state != TCP_LANE_FLOW_STREAMING) {
        pktbuf_free(p);
    } else {
        r = relay_pcb_to_stream(f, p);
    }
    return r == RELAY_ABORTED ? VESK_ERR_ABORTED : VESK_OK;
}

int tcp_lane_on_pcb_sent(void *arg, tcp_pcb *, uint16_t)
{
    auto *f = static_cast<tcp_lane_flow_t *>(arg);
    if (f == nullptr) return VESK_OK;
    f->last_activity_us = lane_now(f->lane);
    // Parking is the only reason for downlink reading to wait on send room; otherwise the next
    // readable event continues it.
    if (!f->has_pending) return VESK_OK;
    return pump_down(f) == RELAY_ABORTED ? VESK_ERR_ABORTED : VESK_OK;
}

void tcp_lane_on_pcb_err(void *arg, int)
{
    auto *f = static_cast<tcp_lane_flow_t *>(arg);
    if (f == nullptr) return;
    // With the pointer cleared, flow_abort closes the stream and removes the entry but does not
    // abort the connection again.
    f->pcb = nullptr; // already freed by the stack
    (void)flow_abort(f);
}

// ---- stream events ---------------------------------------------------------------------------

void tcp_lane_on_stream_established(tcp_lane_t *lane, void *record)
{
    tcp_lane_flow_t *f = flow_of_record(lane, record);
    if (f == nullptr || f->state != TCP_LANE_FLOW_ACCEPTED) return;
    // Set before draining, because drain_queue ignores flows that are not STREAMING. The drain
    // also sends a FIN that came early and returns any withheld window.
    f->state = TCP_LANE_FLOW_STREAMING;
    f->last_activity_us = lane_now(lane);
    (void)drain_queue(f); // bytes that arrived before the reply go first
}

void tcp_lane_on_stream_failed(tcp_lane_t *lane, void *record)
{
    if (tcp_lane_flow_t *f = flow_of_record(lane, record); f != nullptr) (void)flow_abort(f);
}

int tcp_lane_on_stream_readable(tcp_lane_t *lane, void *record)
{
    tcp_lane_flow_t *f = flow_of_record(lane, record);
    if (f == nullptr || f->state == TCP_LANE_FLOW_CLOSED) return 0;
    // -1 means the flow was closed or aborted during this call. An ACCEPTED flow returns 0 without
    // reading its stream.
    return pump_down(f) == RELAY_OK ? 0 : -1;
}

void tcp_lane_on_stream_writable(tcp_lane_t *lane, void *record)
{
    if (tcp_lane_flow_t *f = flow_of_record(lane, record); f != nullptr) (void)drain_queue(f);
}

void tcp_lane_on_stream_closed(tcp_lane_t *lane, void *record)
{
    tcp_lane_flow_t *f = flow_of_record(lane, record);
    // After an orderly close the record is already forgotten, so the lookup fails and the CLOSED
    // entry stays. A flow found here ended early, and its connection, if still attached, is reset.
    if (f == nullptr) return;
    (void)forget_stream(f); // the request is going: not closed again
    (void)flow_abort(f);
}

void tcp_lane_flow_bind_stream(tcp_lane_flow_t *flow, fnr_h3_request_t *req, void *record)
{
    if (flow == nullptr) return;
    // The relay sends and receives on req, while stream events find the flow by record, so both
    // are set together.
    flow->req = req;
    flow->record = record;
}

int tcp_lane_flow_fail_open(tcp_lane_flow_t *flow)
{
    if (flow == nullptr) return 0;
    (void)forget_stream(flow);
    // The request is forgotten, not closed, and so remains the caller's. 1 reports that the
    // connection was aborted; in either case the flow is freed.
    return flow_abort(flow) == RELAY_ABORTED ? 1 : 0;
}
