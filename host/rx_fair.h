// The server's receive queue: what its one UDP socket gave, held per sender and handed on in
// turns.
//
// Every client's datagrams reach the server through one socket, in arrival order. A server that
// keeps up never notices; one that does not would serve them in that order, and then each
// client's share of the server is its share of the arrivals: a client with more in flight gets
// more delivered, so its congestion controller measures more bandwidth and sends more still,
// while a client that once fell behind stays behind (16 equal flows ended at 13 to 1489 Mbit/s).
// The run loop therefore reads ahead into a small pool of receive buffers, keeps what it read per
// sender address (one receive with segmentation offload is up to 64 datagrams of one sender), and
// hands the library at most a quantum of one sender's datagrams before the next sender with
// datagrams waiting has its turn. A sender's share is then the server's rate over the senders
// with something waiting, whatever it has in flight.
//
// When the pool is full, the newest receive of the sender holding the most datagrams gives its
// buffer up (those datagrams are dropped, as a full socket buffer would drop them, but from the
// sender that is furthest ahead): a sender that sends past its share fills only its own part.
// The caller reads on into a full pool only while it holds more than one sender: one sender alone
// loses nothing to turns, and what it sent waits in the socket instead.
//
// No syscalls: the caller receives into the buffer rx_fair_buffer gives and commits what it got.
// One thread; the work per call is bounded by the pool's size, not by the number of clients.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Receive buffers of the pool and the size of each (one receive with segmentation offload). 64
// receives of clients sending a few datagrams at a time filled the pool (1.2 % of 16 clients'
// datagrams dropped); the free buffers are taken last-in first-out, so only as many as a backlog
// needs are ever touched.
constexpr uint32_t RX_FAIR_SLOTS = 256;
constexpr size_t RX_FAIR_BUF_SIZE = 65536;
// Datagrams of one sender handed on in a row while others wait: a whole run's budget, so that a
// client's ACKs and writes stay batched (turns of 16 cost the server twice the CPU per Gbit).
constexpr uint32_t RX_FAIR_QUANTUM = 64;

struct rx_fair_t;

// rx_fair_datagrams_of: the datagrams in one receive of len bytes cut at `seg` bytes (0: one datagram).
[[nodiscard]] uint32_t rx_fair_datagrams_of(size_t len, uint32_t seg);

// One datagram handed on: its bytes and its peer stay valid until the caller receives into a
// buffer of rx_fair_buffer again or commits.
struct rx_fair_dgram_t {
    const uint8_t *data;
    size_t len;
    const struct sockaddr *peer;
    uint32_t peer_len;
    uint64_t rx_wall;   // the receive's arrival stamp (wall clock, us; 0: none)
};

// rx_fair_create: an empty queue of `slots` receive buffers (at least 2) of `buf_size` bytes each
// and turns of `quantum` datagrams (at least 1). NULL when the memory cannot be had.
[[nodiscard]] rx_fair_t *rx_fair_create(uint32_t slots, size_t buf_size, uint32_t quantum);
// rx_fair_destroy: frees the queue and what it holds; NULL is accepted.
void rx_fair_destroy(rx_fair_t *q);

// rx_fair_buffer: a free buffer of *size bytes to receive into; there always is one.
uint8_t *rx_fair_buffer(rx_fair_t *q, size_t *size);
// rx_fair_commit: the receive that went into the rx_fair_buffer buffer: len bytes from peer,
// cut into datagrams of `segment` bytes (0: one datagram). A receive of 0 bytes, or a peer
// address longer than a sockaddr_storage, is not kept. When that took the last free buffer,
// the newest receive of the sender holding the most datagrams is dropped; the number of
// datagrams dropped is returned (0 when nothing was).
uint32_t rx_fair_commit(rx_fair_t *q, size_t len, uint32_t segment, const struct sockaddr *peer, uint32_t peer_len,
                        uint64_t rx_wall);
// rx_fair_next: the next datagram in turn into *out; false when nothing is held. A sender's turn
// ends after the quantum or when it has nothing left; a sender new to the queue comes after the
// ones already waiting.
bool rx_fair_next(rx_fair_t *q, rx_fair_dgram_t *out);
// rx_fair_run_budget: the datagrams one run of the caller hands on: a quantum for every sender
// with datagrams held, at most max_turns quanta and at least one. What a run costs beyond its
// datagrams is paid per sender served (its acknowledgements sent, its packets written to the
// TUN, the peers woken for them): a fixed budget of one client's batch shared by 16 clients
// served each a receive's worth a run, and the server spent 1.3-1.6 times the CPU per Gbit of one
// client alone.
uint32_t rx_fair_run_budget(const rx_fair_t *q, uint32_t max_turns);
// rx_fair_held: the datagrams held; rx_fair_senders: the senders they came from.
uint32_t rx_fair_held(const rx_fair_t *q);
uint32_t rx_fair_senders(const rx_fair_t *q);
// rx_fair_full: the next commit takes the last free buffer (and drops a receive).
bool rx_fair_full(const rx_fair_t *q);

// One receive from the socket: where it came from, its segment size (0: one datagram) and its
// arrival stamp (wall clock, us; 0: none).
struct rx_fair_rx_t {
    sockaddr_storage peer;
    uint32_t peer_len;
    uint32_t seg;
    uint64_t rx_wall;
};
// What a receive function gives for a datagram cut short by the buffer (it is dropped and the
// reading goes on).
constexpr int RX_FAIR_TRUNCATED = -5;
// The caller's receive: one receive of at most size bytes into buf, with *rx filled; the bytes
// received, RX_FAIR_TRUNCATED, or 0 or less when there is nothing more to read.
using rx_fair_recv_fn = int (*)(void *user, uint8_t *buf, size_t size, rx_fair_rx_t *rx);
struct rx_fair_fill_t {
    uint32_t receives;    // receives committed
    uint32_t truncated;   // datagrams cut short
    uint32_t dropped;     // datagrams the full pool dropped
};
// rx_fair_fill: reads ahead into the queue through recv, at most max_receives receives and twice
// the datagrams of a run of at most max_turns turns (rx_fair_run_budget) for the senders held,
// counting those that turn up in what it reads, so that a socket's backlog drains into the
// queue, where the senders take turns, while they send faster than the caller hands on. A full
// pool of one sender's receives is not read on: one sender alone loses nothing to turns, and
// the rest of its backlog waits in the socket.
void rx_fair_fill(rx_fair_t *q, uint32_t max_turns, uint32_t max_receives, rx_fair_recv_fn recv, void *user,
                  rx_fair_fill_t *out);

// The caller's intake of one datagram served: d as rx_fair_next gives it, age_us the time its
// receive waited since its arrival stamp (halyx_udp_rx_age_at; 0 without a stamp).
using rx_fair_deliver_fn = void (*)(void *user, const rx_fair_dgram_t *d, uint64_t age_us);
// The wall clock (us), the clock of the arrival stamps (halyx_udp_wall_now_us).
using rx_fair_clock_fn = uint64_t (*)(void *user);
// rx_fair_serve: hands on up to budget datagrams in turn (rx_fair_next) through deliver, each
// with its age against one reading of wall_now for the whole run (none when no datagram served
// carries a stamp); the number handed on.
uint32_t rx_fair_serve(rx_fair_t *q, int budget, rx_fair_clock_fn wall_now, rx_fair_deliver_fn deliver, void *user);
