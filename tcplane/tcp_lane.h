// The client's hybrid TCP lane: the classifier the TUN input applies to every uplink packet, the
// flow table that remembers per TCP flow whether it rides the lane or bypasses it, and the relay
// between each lane connection terminated in the embedded stack (a tcp_pcb) and its connect-tcp
// request stream.
//
// A lane flow starts PENDING when its SYN is handed to the stack, becomes ACCEPTED when the stack
// completes the handshake (the connect-tcp request is then opened), STREAMING on the server's 2xx
// reply and CLOSED once both directions carried their FIN; the CLOSED entry stays a while to
// absorb late segments. A BYPASS entry only remembers that the flow is sent as datagrams.
//
// Flow control both ways: bytes from the connection are queued toward the stream and, once
// streaming (or above 256 KiB before the reply), their acknowledgement to the stack is held back
// until the stream takes them, so the local window closes; bytes from the stream are read only
// while the connection's send buffer can take them, at most one 8960-byte read is parked.
//
// Everything runs on the client's loop thread: stack callbacks arrive inside vesk_ctx_input and
// vesk_ctx_timers, stream events from the client's HTTP/3 request callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcplane/stack/vesk_types.h"
#include "tunnel/flow_key.h"
#include "tunnel/include/halyx.h"

struct tcp_pcb;
struct pktbuf;
struct fnr_h3_request_t;
struct tcp_lane_t;
struct tcp_lane_flow_t;

// Classifier verdicts.
enum tcp_lane_class_t : int {
    LANE_TCP = 0,   // a TCP packet that may ride the lane
    LANE_DGRAM = 1, // UDP
    LANE_RAW = 2,   // everything else
};

enum tcp_lane_flow_state_t : uint32_t {
    TCP_LANE_FLOW_BYPASS = 0,
    TCP_LANE_FLOW_PENDING = 1,
    TCP_LANE_FLOW_ACCEPTED = 2,
    TCP_LANE_FLOW_STREAMING = 3,
    TCP_LANE_FLOW_CLOSED = 4,
};

inline constexpr uint32_t TCP_LANE_MAX_FLOWS = 4096;   // lane flows, whatever is configured
inline constexpr uint32_t TCP_LANE_MAX_BYPASS = 4096;  // bypass entries
inline constexpr uint32_t TCP_LANE_MAX_CLOSED = 4096;  // closed entries (the oldest is evicted)
inline constexpr uint64_t TCP_LANE_CLOSED_LIFE_US = 120000000;
inline constexpr uint64_t TCP_LANE_TICK_US = 1000000;  // periodic work at most once a second
inline constexpr uint64_t TCP_LANE_PENDING_LIFE_US = 60000000; // a handshake's longest wait
inline constexpr uint16_t TCP_LANE_PIECE = 8960;       // stream reads and copied writes
inline constexpr uint32_t TCP_LANE_QUEUE_HOLD = 0x3ffff;

// Microseconds of the client's clock.
using tcp_lane_now_fn = uint64_t (*)(void *user);

// Stream operations of the lane. By default the client's connect-tcp helpers; tests give their
// own. open: 0 when the request was sent, else the result of tcp_lane_flow_fail_open (the open
// undoes the flow itself). send: bytes taken, -1 would block, -2 error. recv: bytes read (0 with
// *fin set at the end), -1 nothing available, -2 error.
struct tcp_lane_stream_ops_t {
    int (*open)(void *client, tcp_lane_flow_t *flow, const flow_key_t *key);
    int64_t (*send)(fnr_h3_request_t *req, const uint8_t *data, size_t size, int fin);
    int64_t (*recv)(fnr_h3_request_t *req, uint8_t *buf, size_t size, int *fin);
    int (*close)(fnr_h3_request_t *req);
};

// One queued buffer toward the stream, from `off` on.
struct tcp_lane_qnode_t {
    pktbuf *p;
    uint16_t off;
    tcp_lane_qnode_t *next;
};

struct tcp_lane_flow_t {
    flow_key_t key;
    tcp_lane_flow_state_t state;
    uint64_t last_activity_us;
    uint32_t bypass_isn;         // SYN sequence number that created a bypass entry
    tcp_pcb *pcb;
    vesk_addr_t local_ip;        // the destination the application asked for
    uint16_t local_port;
    fnr_h3_request_t *req;
    void *record;                // the client's request record
    tcp_lane_qnode_t *q_head;
    tcp_lane_qnode_t *q_tail;
    uint32_t q_bytes;            // unwritten bytes in the queue
    uint32_t held_wnd;           // received bytes not yet acknowledged to the stack
    uint8_t hold;
    uint8_t fin_to_stream;       // FIN sent on the stream
    uint8_t fin_to_pcb;          // FIN sent to the connection (its send side shut)
    uint8_t fin_from_pcb;        // FIN received from the connection
    uint8_t *pending;            // TCP_LANE_PIECE bytes, allocated on first use
    uint16_t pending_len;
    uint8_t has_pending;         // stream bytes the connection could not take yet
    uint32_t seen_tick;          // PENDING: the last tick that found its connection in the stack
    tcp_lane_t *lane;            // lane flows only
    tcp_lane_flow_t *next;       // bucket chain
};

struct tcp_lane_t {
    halyx_hybrid_config_t hybrid; // tcp_max_flows at most TCP_LANE_MAX_FLOWS
    uint64_t seed;
    void *client;
    tcp_lane_now_fn now;
    void *now_user;
    tcp_lane_flow_t **buckets;
    uint32_t bucket_count;
    uint32_t lane_flows;          // states PENDING to STREAMING
    uint32_t bypass_count;
    uint32_t closed_count;
    uint64_t last_tick_us;
    uint32_t tick_count;
    uint64_t created;
    uint64_t rejected;
    uint64_t insert_failures;
    uint64_t idle_aborts;
    tcp_lane_stream_ops_t ops;
};

struct tcp_lane_stats_t {
    uint64_t flows_active;        // lane flows, PENDING to STREAMING
    uint64_t flows_total;         // entries created, lane and bypass
    uint64_t flows_rejected;      // lane flows refused at the maximum
    uint64_t insert_failures;
    uint64_t idle_aborts;
    uint64_t raw_markers_active;  // bypass entries
};

// ---- classifier ------------------------------------------------------------------------------

// tcp_lane_classify: UDP is LANE_DGRAM; TCP is LANE_TCP only with hybrid enabled in a mode other
// than raw, for IPv6 only with the TCP header right after the fixed header and neither a
// multicast nor an IPv4-mapped address on either side nor an unspecified source, and never
// toward the client's own tunnel network; everything else (fragments, other protocols, short or
// malformed packets) is LANE_RAW. `key` (may be NULL) receives the uplink flow key.
[[nodiscard]] int tcp_lane_classify(const uint8_t *pkt, size_t len, const halyx_hybrid_config_t *hybrid,
                                    flow_key_t *key);

// ---- flow table ------------------------------------------------------------------------------

// tcp_lane_create: the table, or NULL when memory runs out. `client` is handed to the open
// operation (the client's halyx_client_t).
tcp_lane_t *tcp_lane_create(const halyx_hybrid_config_t *hybrid, uint64_t seed, void *client, tcp_lane_now_fn now,
                            void *now_user);
// tcp_lane_free: aborts every lane connection (RST) and frees everything. Streams are left
// alone: the HTTP/3 connection goes with the tunnel.
void tcp_lane_free(tcp_lane_t *lane);
// tcp_lane_set_stream_ops: replaces the stream operations (NULL restores the client's).
void tcp_lane_set_stream_ops(tcp_lane_t *lane, const tcp_lane_stream_ops_t *ops);

// tcp_lane_flow_query: 1 when an entry exists (*bypass: a bypass entry, *closed: a closed one),
// else 0, also for NULL arguments.
int tcp_lane_flow_query(const tcp_lane_t *lane, const flow_key_t *key, int *bypass, int *closed);
// tcp_lane_bypass_isn: the SYN sequence number of a bypass entry, else 0.
uint32_t tcp_lane_bypass_isn(const tcp_lane_t *lane, const flow_key_t *key);
// tcp_lane_flow_insert: a new lane (PENDING) or bypass entry; an existing bypass or closed entry
// is replaced. -1 for an open lane flow of the key, at the lane-flow or bypass maximum, or when
// memory runs out; else 0.
int tcp_lane_flow_insert(tcp_lane_t *lane, const flow_key_t *key, int as_lane, uint32_t isn);
// tcp_lane_flow_lookup: the entry of `key`, or NULL.
tcp_lane_flow_t *tcp_lane_flow_lookup(const tcp_lane_t *lane, const flow_key_t *key);

void tcp_lane_get_stats(const tcp_lane_t *lane, tcp_lane_stats_t *out);
// tcp_lane_get_max_flows: the effective lane-flow maximum (0 for NULL).
uint32_t tcp_lane_get_max_flows(const tcp_lane_t *lane);
// tcp_lane_pcb_pool_bound: the most lane flows the stack's pools carry (TCP_LANE_MAX_FLOWS).
uint32_t tcp_lane_pcb_pool_bound();
// tcp_lane_tick: at most once a second: closed entries expire after 120 s, idle lane flows are
// aborted, parked downlink bytes are retried. A PENDING entry goes when the stack no longer holds
// its handshake (reset, timed out, never created) or after TCP_LANE_PENDING_LIFE_US, whatever
// the idle timeout. Bypass entries never age.
void tcp_lane_tick(tcp_lane_t *lane, uint64_t now_us);

// ---- stack callbacks -------------------------------------------------------------------------

// tcp_lane_on_pcb_accept: a handshake completed. Binds the PENDING flow of the connection and
// opens its connect-tcp request. 0 accepted; VESK_ERR_ABORTED when the open failed (the
// connection is already aborted); another negative value refuses it (the stack aborts it).
int tcp_lane_on_pcb_accept(tcp_lane_t *lane, tcp_pcb *pcb, int result);
// Adapter for vesk_ctx_set_accept.
int tcp_lane_vesk_accept(void *lane, void *pcb);
int tcp_lane_on_pcb_recv(void *flow, tcp_pcb *pcb, pktbuf *p, int result);
int tcp_lane_on_pcb_sent(void *flow, tcp_pcb *pcb, uint16_t len);
// tcp_lane_on_pcb_err: the connection is gone (reset, aborted): the flow ends, its stream is
// reset. A connection that exchanged both FINs is no longer the flow's by then: the flow lets go
// of it at that moment and drains what it still owes the stream on its own.
void tcp_lane_on_pcb_err(void *flow, int result);

// ---- stream events (the record is the client's request record of the flow) -----------------

void tcp_lane_on_stream_established(tcp_lane_t *lane, void *record);
void tcp_lane_on_stream_failed(tcp_lane_t *lane, void *record);
// tcp_lane_on_stream_readable: 0, or -1 when the flow ended.
int tcp_lane_on_stream_readable(tcp_lane_t *lane, void *record);
void tcp_lane_on_stream_writable(tcp_lane_t *lane, void *record);
void tcp_lane_on_stream_closed(tcp_lane_t *lane, void *record);

// Used by the open operation: binds the opened request to the flow; undoes a flow whose request
// could not be opened (forgets the stream, aborts the connection, removes the entry): 1 when a
// connection was aborted, else 0.
void tcp_lane_flow_bind_stream(tcp_lane_flow_t *flow, fnr_h3_request_t *req, void *record);
int tcp_lane_flow_fail_open(tcp_lane_flow_t *flow);
