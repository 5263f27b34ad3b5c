// A UDP impairment relay for tests across real sockets (loopback or between network namespaces).
//
// The relay sits between clients and one server: clients send to its listen address, it forwards
// each datagram to the server from an upstream socket of its own, and forwards what the server
// sends back to that upstream socket to the client it belongs to. Every distinct client address
// (address and port) gets its own upstream socket, so several clients, and a client that rebinds
// to a new port, look to the server like distinct peers, as they would behind a NAT. Upstream
// sockets are connected to the server address, so only the server's datagrams come back in.
//
// Each direction (up: client to server, down: server to client) runs its own link model, in
// this order:
//   1. blackhole: while on, every arriving datagram is dropped (and so is every datagram of that
//      direction still held by the relay when its departure comes); then a datagram longer
//      than `max_size` is dropped, as a link of that MTU would;
//   2. random loss with probability `loss`;
//   3. duplication with probability `dup`: a copy follows the original through the rest;
//   4. a bottleneck of `rate_bps` (0 = unlimited) fed by a FIFO that holds at most `queue_bytes`
//      (0 = unbounded); a datagram that does not fit is dropped at the tail;
//   5. propagation delay `delay_us`, plus a uniform jitter in [-jitter_us, +jitter_us] (never
//      below zero; jitter alone may reorder), plus `reorder_extra_us` for a datagram drawn for
//      reordering with probability `reorder` (it is held back and later ones overtake it).
//
// Randomness is seeded: each direction has its own generator from `seed`, and every datagram
// that arrives in a direction consumes exactly four draws (loss, dup, reorder, jitter) whatever
// happens to it, so the i-th datagram of a direction meets the same fate for the same seed and
// settings: the same seed gives the same drop pattern. The seed is the caller's; print it when
// a test fails (ImpairRelay::seed()).
//
// Threading: start() opens the sockets in the caller's thread (so address errors are returned
// at once) and runs the relay on a thread of its own, which waits in ppoll with a deadline no
// later than the next departure and never longer than 100 ms. counters(), set_blackhole() and
// set_direction() may be called from any thread at any time; stop() and the destructor join the
// thread. Times come from CLOCK_MONOTONIC.
//
//   halyx::test::ImpairRelayConfig cfg;
//   cfg.seed = 42;
//   cfg.up.delay_us = 20000;
//   cfg.down.loss = 0.02;
//   halyx::test::ImpairRelay relay;
//   ASSERT_EQ(relay.start(cfg, "127.0.0.1:0", "127.0.0.1:4434"), 0);
//   ... send to relay.listen_address() ...
//   relay.set_blackhole(halyx::test::ImpairDir::up, true);
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace halyx::test {

enum class ImpairDir : uint8_t { up = 0, down = 1 };  // up: client to server

// Impairments of one direction. All zero: a plain relay.
struct ImpairDirConfig {
    uint64_t delay_us = 0;          // fixed one-way delay
    uint64_t jitter_us = 0;         // uniform in [-jitter_us, +jitter_us] around delay_us
    double loss = 0.0;              // 0..1, probability of dropping a datagram
    double dup = 0.0;               // 0..1, probability of sending a datagram twice
    double reorder = 0.0;           // 0..1, probability of holding a datagram back
    uint64_t reorder_extra_us = 10000;  // how long a reordered datagram is held back
    uint64_t rate_bps = 0;          // bottleneck rate in bits per second; 0 = unlimited
    uint64_t queue_bytes = 0;       // bottleneck queue limit (tail drop); 0 = unbounded
    bool blackhole = false;         // start blackholed
    uint32_t max_size = 0;          // datagrams longer than this are dropped (a link MTU); 0 = any
};

struct ImpairRelayConfig {
    ImpairDirConfig up;             // client to server
    ImpairDirConfig down;           // server to client
    uint64_t seed = 1;
    // Local address for upstream sockets ("" = any address of the server's family). Port 0 is
    // used whatever port it names.
    std::string upstream_bind;
    uint32_t max_clients = 64;      // datagrams from further client addresses are dropped
    // NAT rebinding: once `rebind_after_bytes` (nonzero) bytes went down to the clients, every
    // client's upstream socket is replaced, once, by a new one with a new port, bound to
    // `rebind_bind` when given (an address change; port ignored) else as before: to the server
    // every client then comes from a new address.
    uint64_t rebind_after_bytes = 0;
    std::string rebind_bind;
    uint32_t max_held = 100000;     // datagrams held at once over both directions
};

// Counters of one direction. Every datagram that arrives or is copied ends as exactly one of
// forwarded, dropped_* or is still held:
//   received + duplicated = forwarded + dropped_loss + dropped_queue + dropped_blackhole
//                           + dropped_other + dropped_size + held
struct ImpairCounters {
    uint64_t received = 0;
    uint64_t bytes_received = 0;
    uint64_t forwarded = 0;          // datagrams sent on, copies included
    uint64_t bytes_forwarded = 0;
    uint64_t dropped_loss = 0;
    uint64_t dropped_queue = 0;      // bottleneck tail drop, or max_held reached
    uint64_t dropped_blackhole = 0;
    uint64_t dropped_other = 0;      // no upstream socket could be had, or the send failed
    uint64_t dropped_size = 0;       // longer than max_size
    uint64_t duplicated = 0;         // copies made
    uint64_t reordered = 0;          // datagrams held back by reorder_extra_us
    uint64_t held = 0;               // in the relay now, waiting for their departure
};

class ImpairRelay {
public:
    ImpairRelay();
    ~ImpairRelay();  // stops the relay
    ImpairRelay(const ImpairRelay &) = delete;
    ImpairRelay &operator=(const ImpairRelay &) = delete;

    // start: binds the listen socket to `listen` ("a.b.c.d:port" or "[v6]:port"; port 0 picks
    // one, see listen_address()) and starts relaying to `server` on the relay's own thread.
    // Returns 0, or -EINVAL (bad address or setting, or already started), or the negated errno
    // of the socket call that failed.
    [[nodiscard]] int start(const ImpairRelayConfig &cfg, const std::string &listen,
                            const std::string &server);

    // stop: ends the relay thread and closes every socket; held datagrams are discarded (they
    // stay counted as held). Counters stay readable. Does nothing when not running.
    void stop();

    // set_blackhole: switches the blackhole of one direction on or off at once. set_blackhole,
    // set_direction and counters act on the current run, or the last one after stop(); before
    // the first start() there is nothing to act on (counters are zero, set_direction -EINVAL).
    void set_blackhole(ImpairDir dir, bool on);

    // set_direction: replaces the settings of one direction for datagrams arriving from now on
    // (the blackhole switch takes effect at once). Returns 0 or -EINVAL for a bad setting.
    [[nodiscard]] int set_direction(ImpairDir dir, const ImpairDirConfig &cfg);

    // counters: a snapshot of one direction's counters (each field read atomically).
    ImpairCounters counters(ImpairDir dir) const;

    // listen_address: the bound listen address as "a.b.c.d:port" / "[v6]:port" ("" before start).
    std::string listen_address() const { return listen_text_; }
    const sockaddr_storage &listen_sockaddr() const { return listen_addr_; }
    uint64_t seed() const { return seed_; }
    // rebound: whether the rebinding of rebind_after_bytes took place.
    bool rebound() const;
    // client_count: distinct client addresses seen so far (each has its own upstream socket).
    uint32_t client_count() const;
    bool running() const { return thread_.joinable(); }

private:
    struct Impl;  // the relay thread's state (impair_relay.cc)
    std::unique_ptr<Impl> impl_;  // of the current or last run; counters outlive stop()
    std::thread thread_;
    sockaddr_storage listen_addr_{};
    std::string listen_text_;
    uint64_t seed_ = 0;
};

// impair_parse_address: parses "a.b.c.d:port" or "[v6addr]:port" (numeric only) into `out`.
// Returns false for anything else, a port above 65535 included.
bool impair_parse_address(const std::string &text, sockaddr_storage *out, socklen_t *len);

// impair_format_address: the inverse of impair_parse_address ("?" for other families).
std::string impair_format_address(const sockaddr_storage &addr);

// impair_counters_text: one line "received=.. bytes_received=.. forwarded=.. ...", every field
// in the order of ImpairCounters, for logs and the command-line tool.
std::string impair_counters_text(const ImpairCounters &c);

}  // namespace halyx::test
