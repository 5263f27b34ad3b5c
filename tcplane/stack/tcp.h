// TCP of the embedded stack (vesk): control blocks, the callback API, timers, input and output.
//
// RFC 9293 with RFC 6298 retransmission timing in 500-ms slow ticks, RFC 5681 congestion control
// with byte counting (RFC 3465) and the RFC 3390 initial window, window scaling (RFC 7323), the
// receiver side of SACK (RFC 2018), the RST/SYN checks of RFC 5961 with rate-limited challenge
// ACKs, keep-alive and delayed ACK (RFC 1122). Initial sequence numbers follow RFC 6528: a keyed
// hash of the four-tuple with a random per-process secret plus a 4-microsecond clock.
//
// A pcb bound to port 0 on an interface with VESK_IF_ACCEPT_ANY becomes a wildcard listener: it
// accepts connections to every address and port arriving on that interface, and each accepted
// connection takes the segment's real destination address and port.
//
// Four lists hold the control blocks, searched in this order: listeners, bound, active (SYN_SENT
// to LAST_ACK) and TIME_WAIT. Everything runs on the loop thread; callbacks run inside tcp_input,
// tcp_timer_tick and the API calls, and may close or abort any pcb: a callback that aborted its
// own pcb returns VESK_ERR_ABORTED and the stack touches that pcb no more. All sequence-number
// comparisons are modular (the tcp_seq_* helpers).
#pragma once

#include <cstdint>

#include "tcplane/stack/vesk_types.h"

struct pktbuf;
struct netif;

enum tcp_state : uint32_t {
    CLOSED = 0,
    LISTEN = 1,
    SYN_SENT = 2,
    SYN_RCVD = 3,
    ESTABLISHED = 4,
    FIN_WAIT_1 = 5,
    FIN_WAIT_2 = 6,
    CLOSE_WAIT = 7,
    CLOSING = 8,
    LAST_ACK = 9,
    TIME_WAIT = 10,
};

// Modular sequence-number comparisons (RFC 9293 3.4): valid while the two are less than 2^31
// apart.
inline bool tcp_seq_lt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
inline bool tcp_seq_leq(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }
inline bool tcp_seq_gt(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
inline bool tcp_seq_geq(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }
// a in [b, c] modulo 2^32.
inline bool tcp_seq_between(uint32_t a, uint32_t b, uint32_t c) { return tcp_seq_geq(a, b) && tcp_seq_leq(a, c); }

// Header flags.
enum : uint8_t {
    TCP_FIN = 0x01,
    TCP_SYN = 0x02,
    TCP_RST = 0x04,
    TCP_PSH = 0x08,
    TCP_ACK = 0x10,
    TCP_URG = 0x20,
};

// Flag bits of tcp_pcb.
enum : uint16_t {
    TF_ACK_DELAY = 0x0001,
    TF_ACK_NOW = 0x0002,
    TF_INFR = 0x0004,
    TF_CLOSEPEND = 0x0008,
    TF_RXCLOSED = 0x0010,
    TF_FIN = 0x0020,
    TF_NODELAY = 0x0040,
    TF_NAGLEMEMERR = 0x0080,
    TF_WND_SCALE = 0x0100,
    TF_RTO = 0x0800,
    TF_SACK = 0x1000,
};

// Segment option flags.
enum : uint8_t {
    TF_SEG_OPTS_MSS = 0x01,
    TF_SEG_DATA_CHECKSUMMED = 0x04,
    TF_SEG_OPTS_WND_SCALE = 0x08,
    TF_SEG_OPTS_SACK_PERM = 0x10,
};

// Write flags of tcp_write.
enum : uint8_t {
    TCP_WRITE_FLAG_COPY = 0x01,
    TCP_WRITE_FLAG_MORE = 0x02,
};

inline constexpr uint8_t TCP_SOF_KEEPALIVE = 0x08;
inline constexpr uint16_t TCP_HLEN = 20;
inline constexpr uint16_t TCP_MSS_INITIAL = 536;
inline constexpr uint16_t TCP_MSS_MAX = 8960;
inline constexpr uint16_t TCP_MSS_FLOOR4 = 536;
inline constexpr uint16_t TCP_MSS_FLOOR6 = 1220;
inline constexpr uint32_t TCP_WND = 0xffff;
inline constexpr uint32_t TCP_WND_SCALED_MAX = 524280; // 0xffff << 3
inline constexpr uint8_t TCP_RCV_SCALE = 3;
inline constexpr uint32_t TCP_SND_BUF = 0x200000;
inline constexpr uint16_t TCP_SND_QUEUELEN = 937;
// Each connection's share of the segment-record pool: at most TCP_OOSEQ_MAX_SEGS records on its
// out-of-order queue; beyond TCP_SEG_SHARE_FLOOR records (both queues) it takes more only while
// the pool keeps TCP_SEG_POOL_RESERVE free, so that stalled connections never take the records
// others need to open, send and receive.
inline constexpr uint16_t TCP_OOSEQ_MAX_SEGS = 256;
inline constexpr uint16_t TCP_SEG_SHARE_FLOOR = 64;
inline constexpr uint16_t TCP_SEG_POOL_RESERVE = 1024;
inline constexpr uint32_t TCP_WND_UPDATE_THRESHOLD = 35840;
inline constexpr uint16_t TCP_CHALLENGE_ACKS_PER_SECOND = 100;

struct tcp_pcb;
struct tcp_listen_pcb;

// Callbacks. Each gets the callback argument first. A result of 0 goes on; VESK_ERR_ABORTED says
// the callback aborted its own pcb; another negative code refuses (a refused receive keeps the
// data and offers it again).
// tcp_sent_fn: `len` bytes of written data were acknowledged.
using tcp_sent_fn = int (*)(void *arg, tcp_pcb *pcb, uint16_t len);
// tcp_recv_fn: data arrived (`p`, the callee owns it when it returns 0) or the peer's FIN (NULL).
using tcp_recv_fn = int (*)(void *arg, tcp_pcb *pcb, pktbuf *p, int err);
// tcp_connected_fn: an active open completed.
using tcp_connected_fn = int (*)(void *arg, tcp_pcb *pcb, int err);
using tcp_poll_fn = int (*)(void *arg, tcp_pcb *pcb);
// tcp_err_fn: the pcb is gone (already freed): VESK_ERR_ABORTED (abort, timeout), VESK_ERR_RESET
// (the peer's RST) or VESK_ERR_CLOSED (the peer's close completed while the receive side was open,
// or a pcb in TIME_WAIT whose receive side the application never closed was freed).
using tcp_err_fn = void (*)(void *arg, int err);
// tcp_accept_fn: a handshake completed on a listener (`pcb` new and ESTABLISHED), or a SYN found
// no free pcb (NULL, VESK_ERR_NOMEM).
using tcp_accept_fn = int (*)(void *arg, tcp_pcb *pcb, int err);

// tcp_segment: one queued or out-of-order segment. `p` starts with the TCP header on the send
// queues, with the data on the out-of-order queue.
struct tcp_segment {
    tcp_segment *next;
    pktbuf *p;
    uint16_t len;
    uint16_t chksum;
    uint8_t chksum_swapped;
    uint8_t flags;
    uint8_t *tcphdr;
};

struct tcp_pcb {
    vesk_addr_t local_ip;
    vesk_addr_t remote_ip;
    uint8_t netif_idx;
    uint8_t so_options;
    uint8_t tos;
    uint8_t ttl;
    tcp_pcb *next;
    void *callback_arg;
    tcp_state state;
    uint8_t prio;
    uint8_t wildcard_if;
    uint16_t local_port;
    uint16_t remote_port;
    uint16_t flags;
    uint8_t polltmr;
    uint8_t pollinterval;
    uint8_t last_timer;
    uint32_t tmr;
    uint32_t rcv_nxt;
    uint32_t rcv_wnd;
    uint32_t rcv_ann_wnd;
    uint32_t rcv_ann_right_edge;
    uint32_t rcv_sacks[4][2];
    int16_t rtime;
    uint16_t mss;
    uint32_t rttest;
    uint32_t rtseq;
    int16_t sa;
    int16_t sv;
    int16_t rto;
    uint8_t nrtx;
    uint8_t dupacks;
    uint32_t lastack;
    uint32_t cwnd;
    uint32_t ssthresh;
    uint32_t rto_end;
    uint32_t snd_nxt;
    uint32_t snd_wl1;
    uint32_t snd_wl2;
    uint32_t snd_lbb;
    uint32_t snd_wnd;
    uint32_t snd_wnd_max;
    uint32_t snd_buf;
    uint16_t snd_queuelen;
    uint16_t unsent_oversize;
    uint32_t bytes_acked;
    tcp_segment *unsent;
    tcp_segment *unacked;
    tcp_segment *ooseq;
    pktbuf *refused_data;
    tcp_listen_pcb *listener;
    tcp_sent_fn sent;
    tcp_recv_fn recv;
    tcp_connected_fn connected;
    tcp_poll_fn poll;
    tcp_err_fn errf;
    uint32_t keep_idle;
    uint8_t persist_cnt;
    uint8_t persist_backoff;
    uint8_t persist_probe;
    uint8_t keep_cnt_sent;
    uint8_t snd_scale;
    uint8_t rcv_scale;
};

struct tcp_listen_pcb {
    vesk_addr_t local_ip;
    vesk_addr_t remote_ip;
    uint8_t netif_idx;
    uint8_t so_options;
    uint8_t tos;
    uint8_t ttl;
    tcp_listen_pcb *next;
    void *callback_arg;
    tcp_state state;
    uint8_t prio;
    uint8_t wildcard_if;
    uint16_t local_port;
    tcp_accept_fn accept;
};

// The four lists (new members at the front).
extern tcp_listen_pcb *tcp_listen_pcbs;
extern tcp_pcb *tcp_bound_pcbs;
extern tcp_pcb *tcp_active_pcbs;
extern tcp_pcb *tcp_tw_pcbs;
extern uint32_t tcp_ticks;

// tcp_init: registers TCP with the IP layer (input, address changes, pool relief).
void tcp_init();

// Creation, binding, listening.
tcp_pcb *tcp_new_ip_type(uint8_t type);
tcp_pcb *tcp_new_ipv4();
tcp_pcb *tcp_alloc(uint8_t prio);
void tcp_bind_interface(tcp_pcb *pcb, const netif *nif);
// tcp_bind: VESK_ERR_INUSE (a second wildcard on the interface, or a conflicting port),
// VESK_ERR_BADARG (NULL pcb), VESK_ERR_BADVAL (not CLOSED), VESK_ERR_BUF (no ephemeral port).
[[nodiscard]] int tcp_bind(tcp_pcb *pcb, const vesk_addr_t *addr, uint16_t port);
tcp_listen_pcb *tcp_listen(tcp_pcb *pcb, uint8_t backlog);
// tcp_listen_ex: the pcb becomes a listener (the pcb is freed). VESK_ERR_BADARG, VESK_ERR_CLOSED
// (not CLOSED), VESK_ERR_NOMEM (listen pool empty) through *err.
tcp_listen_pcb *tcp_listen_ex(tcp_pcb *pcb, uint8_t backlog, int *err);
// tcp_connect: active open. VESK_ERR_BADARG, VESK_ERR_CONNECTED, VESK_ERR_ROUTE, VESK_ERR_BUF.
[[nodiscard]] int tcp_connect(tcp_pcb *pcb, const vesk_addr_t *addr, uint16_t port, tcp_connected_fn connected);

void tcp_set_arg(tcp_pcb *pcb, void *arg);
void tcp_set_listen_arg(tcp_listen_pcb *lpcb, void *arg);
void tcp_set_recv_cb(tcp_pcb *pcb, tcp_recv_fn fn);
void tcp_set_sent_cb(tcp_pcb *pcb, tcp_sent_fn fn);
void tcp_set_err_cb(tcp_pcb *pcb, tcp_err_fn fn);
void tcp_set_accept_cb(tcp_listen_pcb *lpcb, tcp_accept_fn fn);
void tcp_set_poll_cb(tcp_pcb *pcb, tcp_poll_fn fn, uint8_t interval);
void tcp_set_prio(tcp_pcb *pcb, uint8_t prio);
const char *tcp_state_name(tcp_state s);
// tcp_get_endpoint: VESK_ERR_BADVAL for a NULL pcb.
int tcp_get_endpoint(const tcp_pcb *pcb, bool local, vesk_addr_t *addr, uint16_t *port);

// tcp_rx_consumed: the application has taken `len` received bytes; opens the window.
void tcp_rx_consumed(tcp_pcb *pcb, uint16_t len);

// tcp_write: queues `len` bytes (copied; the stack never refers to caller memory). VESK_ERR_BADARG,
// VESK_ERR_NOTCONN (wrong state), VESK_ERR_NOMEM (send buffer or queue full, memory; the
// memory-error flag is set). Data leave on tcp_output.
[[nodiscard]] int tcp_write(tcp_pcb *pcb, const void *data, uint16_t len, uint8_t flags);
// tcp_output: sends what the windows allow. 0, VESK_ERR_ROUTE or the IP layer's error.
int tcp_output(tcp_pcb *pcb);
// tcp_sndbuf: free send-buffer bytes.
inline uint32_t tcp_sndbuf(const tcp_pcb *pcb) { return pcb->snd_buf; }

// tcp_close: VESK_ERR_BADARG for NULL; after success the pcb is the stack's.
int tcp_close(tcp_pcb *pcb);
int tcp_close_listen(tcp_listen_pcb *lpcb);
// tcp_shutdown: VESK_ERR_BADARG, VESK_ERR_NOTCONN.
int tcp_shutdown(tcp_pcb *pcb, bool shut_rx, bool shut_tx);
void tcp_abort(tcp_pcb *pcb);
void tcp_discard(tcp_pcb *pcb, bool send_rst);

// tcp_timer_tick: every 250 ms (fast timer; every second call also the slow timer).
void tcp_timer_tick();
void tcp_fast_timer();
void tcp_slow_timer();
// tcp_netif_addr_changed: aborts the pcbs on a vanished local address; listeners follow a change.
void tcp_netif_addr_changed(const vesk_addr_t *old_addr, const vesk_addr_t *new_addr);
// tcp_netif_removed: the interface is going away. Every pcb tied to it (bound to its index or a
// wildcard on it, in any list) is freed silently, without callbacks: an interface added later may
// reuse the index and the address, and the owner of those callbacks may be gone.
void tcp_netif_removed(const netif *nif);

// Internal, shared by the TCP units.
void tcp_free(tcp_pcb *pcb);
void tcp_pcb_purge(tcp_pcb *pcb);
void tcp_pcb_remove(tcp_pcb **list, tcp_pcb *pcb);
void tcp_segment_free(tcp_segment *seg);
void tcp_segments_free(tcp_segment *seg);
tcp_segment *tcp_segment_copy(const tcp_segment *seg);
void tcp_out_of_order_free(tcp_pcb *pcb);
unsigned tcp_ooseq_count(const tcp_pcb *pcb);
// tcp_segment_share_ok: the pcb may take `more` segment records.
bool tcp_segment_share_ok(const tcp_pcb *pcb, unsigned more);
uint32_t tcp_next_isn(const vesk_addr_t *local, uint16_t lport, const vesk_addr_t *remote, uint16_t rport);
uint16_t tcp_effective_mss(uint16_t mss, const netif *nif, const vesk_addr_t *remote);
uint32_t tcp_update_announced_window(tcp_pcb *pcb);
int tcp_redeliver_refused(tcp_pcb *pcb);
int tcp_recv_default(void *arg, tcp_pcb *pcb, pktbuf *p, int err);
int tcp_accept_default(void *arg, tcp_pcb *pcb, int err);
netif *tcp_route(const tcp_pcb *pcb);
// tcp_challenge_ack_allowed: RFC 5961 section 7: at most TCP_CHALLENGE_ACKS_PER_SECOND challenge
// ACKs per second for the whole stack; counts the one it allows.
bool tcp_challenge_ack_allowed();
uint32_t tcp_challenge_acks_suppressed();

// For tests: replaces the ISN generator (NULL restores the keyed hash).
using tcp_isn_fn = uint32_t (*)(const vesk_addr_t *local, uint16_t lport, const vesk_addr_t *remote, uint16_t rport);
void tcp_set_isn_fn(tcp_isn_fn fn);

// Input.
void tcp_input(pktbuf *p, netif *inp);
void tcp_input_mark_closed();
extern tcp_pcb *tcp_input_pcb;

// Output.
int tcp_send_ack(tcp_pcb *pcb);
void tcp_send_rst(const tcp_pcb *pcb, uint32_t seqno, uint32_t ackno, const vesk_addr_t *local,
                  const vesk_addr_t *remote, uint16_t lport, uint16_t rport);
void tcp_send_rst_on_netif(netif *nif, uint32_t seqno, uint32_t ackno, const vesk_addr_t *local,
                           const vesk_addr_t *remote, uint16_t lport, uint16_t rport);
int tcp_queue_flags(tcp_pcb *pcb, uint8_t flags);
int tcp_queue_fin(tcp_pcb *pcb);
int tcp_rto_prepare(tcp_pcb *pcb);
int tcp_rto_commit(tcp_pcb *pcb);
int tcp_rto_retransmit(tcp_pcb *pcb);
int tcp_retransmit_first(tcp_pcb *pcb);
void tcp_fast_retransmit(tcp_pcb *pcb);
int tcp_split_pending_segment(tcp_pcb *pcb, uint16_t size);
int tcp_send_window_probe(tcp_pcb *pcb);
int tcp_send_keepalive(tcp_pcb *pcb);

// Segment helpers.
inline uint32_t tcp_seg_seqno(const tcp_segment *s) { return vesk_get32(s->tcphdr + 4); }
inline uint8_t tcp_seg_flags(const tcp_segment *s) { return uint8_t(s->tcphdr[13] & 0x3f); }
inline uint32_t tcp_seg_tcplen(const tcp_segment *s)
{
    return s->len + ((tcp_seg_flags(s) & (TCP_SYN | TCP_FIN)) ? 1u : 0u);
}
