// The UDP impairment relay: sockets, one ppoll loop on its own thread, and the per-direction link
// model (see impair_relay.h for what each setting does).
//
// Internally time is in nanoseconds of CLOCK_MONOTONIC. Every accepted datagram becomes a held
// entry in one min-heap ordered by departure time and then by arrival order, so datagrams with
// equal departure times leave in the order they came. The bottleneck is modelled, not slept:
// a datagram's serialisation ends at max(now, end of the previous one) + size * 8 / rate, and
// the FIFO holds the datagrams whose serialisation has not ended yet; its byte total is what
// queue_bytes bounds.
#include "tests/support/impair_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace halyx::test {

namespace {

constexpr uint64_t kNsPerUs = 1000;
// Bounds each sleep even when nothing is held, so run() rechecks the stop flag at least about
// every 100 ms while idle.
constexpr uint64_t kMaxWaitNs = 100 * 1000 * 1000;       // the longest single ppoll
// At the limit each value is 3.6e12 ns, so delay, jitter and reorder extra together stay near
// 1.1e13, far below what int64_t holds.
constexpr uint64_t kMaxDelayUs = 3600ull * 1000 * 1000;   // one hour; keeps the sums in range
// The bound lets run() get back to depart() between batches, so a flood on one socket cannot hold
// up datagrams that are due.
constexpr size_t kReadBatch = 64;                         // datagrams read per socket per wake
constexpr int kSocketBuffer = 4 * 1024 * 1024;            // asked for; the kernel may cap it

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// xoshiro256** seeded through splitmix64: fixed output for a seed on every platform.
class Rng {
public:
    // The four inputs to the mixing are distinct and the mixing is one-to-one, so at most one word
    // can be zero. An all-zero state would make next() return 0 forever.
    void seed(uint64_t s) {
        for (auto &w : s_) {
            s += 0x9e3779b97f4a7c15ull;
            uint64_t z = s;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            w = z ^ (z >> 31);
        }
    }
    // The result and t must be taken from s_[1] before the xors change it; another order gives a
    // different sequence for the same seed.
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Keeps the top 53 bits, which a double holds exactly. The result stays below 1, so "uniform()
    // < p" never holds for p = 0 and always holds for p = 1.
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)

private:
    // k must lie in 1..63, because a shift by 64 is undefined; the callers pass 7 and 45.
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4]{};
};

bool valid_probability(double p) { return p >= 0.0 && p <= 1.0; }  // false for NaN too

// Jitter larger than the delay is accepted, as arrive() clamps a negative sum to zero. The rate,
// queue and size limits are not checked here; 0 switches each of them off.
bool valid_dir(const ImpairDirConfig &c) {
    return valid_probability(c.loss) && valid_probability(c.dup) && valid_probability(c.reorder) &&
           c.delay_us <= kMaxDelayUs && c.jitter_us <= kMaxDelayUs && c.reorder_extra_us <= kMaxDelayUs;
}

socklen_t sockaddr_len(const sockaddr_storage &a) {
    return a.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

// The table key of a client address: family, port and address bytes.
std::string address_key(const sockaddr_storage &a) {
    // The key is built from single fields, not the whole sockaddr, so padding and the IPv6 flow
    // label cannot split one client in two. IPv4 keys have 7 bytes and IPv6 keys 23.
    std::string key(1, char(a.ss_family));
    if (a.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
        key.append(reinterpret_cast<const char *>(&v4->sin_port), sizeof v4->sin_port);
        key.append(reinterpret_cast<const char *>(&v4->sin_addr), sizeof v4->sin_addr);
    } else if (a.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        key.append(reinterpret_cast<const char *>(&v6->sin6_port), sizeof v6->sin6_port);
        key.append(reinterpret_cast<const char *>(&v6->sin6_addr), sizeof v6->sin6_addr);
        // The same link-local address may appear on two interfaces; the scope id keeps those
        // clients apart.
        key.append(reinterpret_cast<const char *>(&v6->sin6_scope_id), sizeof v6->sin6_scope_id);
    }
    return key;
}

// Failures are ignored on purpose: a smaller buffer leaves the socket usable.
void set_buffers(int fd) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// A client is known by its position in Impl::clients. Held entries and the poll slots both rely on
// that position, so entries are only appended, never removed or moved to another index.
struct Client {
    sockaddr_storage addr{};
    int fd = -1;  // upstream socket, connected to the server
};

// Owns a copy of the payload, since the receive buffer is overwritten by the next read. due_ns is
// an absolute CLOCK_MONOTONIC time.
struct Held {
    uint64_t due_ns;
    uint64_t order;
    ImpairDir dir;
    uint32_t client;
    std::vector<uint8_t> data;
};

// Min-heap on (due, order) through std::push_heap's max-heap: "a is below b" when a leaves later.
bool leaves_later(const Held &a, const Held &b) {
    // With entries (500, 3) and (500, 4), the second leaves later, so (500, 3) is at the top of
    // the heap.
    return a.due_ns != b.due_ns ? a.due_ns > b.due_ns : a.order > b.order;
}

// State of one direction, shared by all clients. queued_bytes is the sum of the sizes in fifo, and
// both are maintained only while a rate is set.
struct Pipe {
    ImpairDirConfig cfg;
    Rng rng;
    uint64_t busy_until_ns = 0;
    std::deque<std::pair<uint64_t, uint64_t>> fifo;  // (end of serialisation, size)
    uint64_t queued_bytes = 0;
};

}  // namespace

// State shared between the caller's threads and the relay thread. The plain settings are written
// by start() before the thread exists and only read afterwards; what changes later is atomic or
// guarded by one of the two mutexes.
struct ImpairRelay::Impl {
    int listen_fd = -1;
    int wake_fd = -1;
    sockaddr_storage server{};
    sockaddr_storage up_bind{};
    bool has_up_bind = false;
    uint32_t max_clients = 0;
    // Counts entries of both directions and all clients together, because there is a single heap.
    uint32_t max_held = 0;
    uint64_t rebind_after = 0;
    sockaddr_storage rebind_bind{};
    bool has_rebind_bind = false;
    std::atomic<bool> rebound{false};

    std::atomic<bool> stop{false};
    // Kept apart from the pipe settings so that a change takes effect at once, also for datagrams
    // already held, without waiting for the next arrival.
    std::array<std::atomic<bool>, 2> blackhole{};
    std::atomic<uint32_t> client_count{0};

    std::mutex cfg_mu;                      // guards pending and cfg_changed's meaning
    // arrive() copies both entries when either has changed, so both must hold the full current
    // settings at all times; start() fills them for that reason.
    std::array<ImpairDirConfig, 2> pending;
    std::atomic<bool> cfg_changed{false};

    mutable std::mutex ctr_mu;
    std::array<ImpairCounters, 2> ctr;

    // Relay thread only from here on.
    std::array<Pipe, 2> pipes;
    std::vector<Client> clients;
    std::map<std::string, uint32_t> client_index;
    std::vector<Held> heap;
    uint64_t next_order = 0;
    // Larger than the 16-bit UDP length can describe, so a read does not truncate a datagram.
    std::vector<uint8_t> buf = std::vector<uint8_t>(65536);

    // Also covers a start() that fails halfway, when some descriptors are open and no thread has
    // run.
    ~Impl() { close_all(); }

    // Call it only while the relay thread is not running, since that thread uses these descriptors
    // without a lock. Setting them to -1 makes a second call harmless.
    void close_all() {
        for (auto &c : clients) {
            if (c.fd >= 0) close(c.fd);
            c.fd = -1;
        }
        if (listen_fd >= 0) close(listen_fd);
        if (wake_fd >= 0) close(wake_fd);
        listen_fd = wake_fd = -1;
    }

    // Ends a ppoll early by adding to the eventfd counter. Several wakes before the next read
    // merge into one. After close_all() the descriptor is -1 and nothing is written.
    void wake() {
        const uint64_t one = 1;
        if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
    }

    // update runs with ctr_mu held, so it must not call count() or counters() itself. Changes made
    // in one call become visible to readers together.
    void count(ImpairDir dir, auto &&update) {
        std::lock_guard lock(ctr_mu);
        update(ctr[size_t(dir)]);
    }

    // An upstream socket connected to the server, bound to `bind_to` when given; -1 on failure.
    int upstream_socket(const sockaddr_storage *bind_to) const {
        const int fd = socket(server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        set_buffers(fd);
        // bind has to come before connect, which would otherwise choose the local address itself.
        // Being connected, the socket receives only from the server and reports ICMP errors for
        // earlier sends.
        if ((bind_to != nullptr && bind(fd, reinterpret_cast<const sockaddr *>(bind_to), sockaddr_len(*bind_to)) != 0) ||
            connect(fd, reinterpret_cast<const sockaddr *>(&server), sockaddr_len(server)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The rebinding: every client's upstream socket replaced by a new one (a client whose new
    // socket cannot be had keeps its old one).
    void rebind_clients() {
        // Set before the work, so the rebinding is attempted once, even if some clients keep their
        // old socket.
        rebound.store(true);
        const sockaddr_storage *to = has_rebind_bind ? &rebind_bind : (has_up_bind ? &up_bind : nullptr);
        for (auto &c : clients) {
            const int fd = upstream_socket(to);
            if (fd < 0) continue;
            // Replies still unread in the old socket are lost here. Held upstream datagrams are
            // not: depart() looks up the descriptor when it sends, so they leave from the new
            // socket.
            close(c.fd);
            c.fd = fd;
        }
    }

    // Returns the client's index, or -1 when the table is full or no socket could be opened.
    int64_t client_for(const sockaddr_storage &from) {
        const std::string key = address_key(from);
        if (auto it = client_index.find(key); it != client_index.end()) return it->second;
        // A full table turns away new addresses only; known clients were found above. The -1 makes
        // arrive() count the datagram under dropped_other.
        if (clients.size() >= max_clients) return -1;
        const int fd = upstream_socket(has_up_bind ? &up_bind : nullptr);
        if (fd < 0) return -1;
        Client c;
        c.addr = from;
        c.fd = fd;
        clients.push_back(c);
        const auto id = uint32_t(clients.size() - 1);
        client_index.emplace(key, id);
        // Other threads read this atomic copy because the vector itself belongs to the relay
        // thread.
        client_count.store(uint32_t(clients.size()));
        return id;
    }

    // A datagram arrived in `dir` at `now` for client `client` (-1: none could be had).
    void arrive(ImpairDir dir, int64_t client, const uint8_t *data, size_t len, uint64_t now) {
        // New settings are taken over at the next arrival in either direction. The flag is cleared
        // under the lock, so a set_direction() that follows raises it again. The fifo, busy time
        // and random state carry over.
        if (cfg_changed.load()) {
            std::lock_guard lock(cfg_mu);
            pipes[0].cfg = pending[0];
            pipes[1].cfg = pending[1];
            cfg_changed.store(false);
        }
        Pipe &p = pipes[size_t(dir)];
        const ImpairDirConfig &cfg = p.cfg;
        // Four draws for every arrival, whatever becomes of it.
        const double u_loss = p.rng.uniform();
        // The fixed number of draws ties the nth arrival of a direction to the same four values
        // for a given seed, whatever the settings or the fate of earlier datagrams.
        const double u_dup = p.rng.uniform();
        const double u_reorder = p.rng.uniform();
        const double u_jitter = p.rng.uniform();

        // The outcome is gathered here and added in one step by commit(), so after each commit
        // received + duplicated equals forwarded + held + the sum of all dropped counters.
        ImpairCounters d{};
        d.received = 1;
        d.bytes_received = len;
        auto commit = [&] {
            count(dir, [&](ImpairCounters &c) {
                c.received += d.received;
                c.bytes_received += d.bytes_received;
                c.dropped_loss += d.dropped_loss;
                c.dropped_queue += d.dropped_queue;
                c.dropped_blackhole += d.dropped_blackhole;
                c.dropped_other += d.dropped_other;
                c.dropped_size += d.dropped_size;
                c.duplicated += d.duplicated;
                c.reordered += d.reordered;
                c.held += d.held;
            });
        };
        // The checks from here on return at the first match, so a datagram is counted under one
        // cause only, and their order decides which.
        if (blackhole[size_t(dir)].load()) {
            d.dropped_blackhole = 1;
            return commit();
        }
        // A datagram of exactly max_size bytes passes.
        if (cfg.max_size != 0 && len > cfg.max_size) {
            d.dropped_size = 1;
            return commit();
        }
        if (client < 0) {
            d.dropped_other = 1;
            return commit();
        }
        if (u_loss < cfg.loss) {
            d.dropped_loss = 1;
            return commit();
        }
        // The copies share one propagation delay, but each passes the held limit and the
        // bottleneck on its own, so one copy can be dropped while the other is kept.
        const int copies = u_dup < cfg.dup ? 2 : 1;
        d.duplicated = uint64_t(copies - 1);

        // Jitter is spread evenly around the delay. With a delay of 10000 us, jitter of 2000 us
        // and a draw of 0.75, the shift is (1.5 - 1) * 2000 = +1000 us, giving 11000 us.
        int64_t prop_ns = int64_t(cfg.delay_us * kNsPerUs);
        if (cfg.jitter_us > 0)
            prop_ns += std::llround((2.0 * u_jitter - 1.0) * double(cfg.jitter_us * kNsPerUs));
        if (u_reorder < cfg.reorder) {
            // The extra delay applies after the bottleneck, so datagrams that arrive later can
            // overtake this one.
            prop_ns += int64_t(cfg.reorder_extra_us * kNsPerUs);
            d.reordered = 1;
        }
        prop_ns = std::max<int64_t>(prop_ns, 0);

        for (int k = 0; k < copies; k++) {
            if (heap.size() >= max_held) {
                d.dropped_queue++;
                continue;
            }
            uint64_t base = now;
            if (cfg.rate_bps > 0) {
                // The fifo is drained only here, on arrival; entries whose serialisation has ended
                // no longer count towards queue_bytes.
                while (!p.fifo.empty() && p.fifo.front().first <= now) {
                    p.queued_bytes -= p.fifo.front().second;
                    p.fifo.pop_front();
                }
                // The datagram being serialised counts too, so one larger than queue_bytes is
                // dropped even when the fifo is empty.
                if (cfg.queue_bytes > 0 && p.queued_bytes + len > cfg.queue_bytes) {
                    d.dropped_queue++;
                    continue;
                }
                const uint64_t start = std::max(now, p.busy_until_ns);
                // Rounded up to a whole nanosecond. 1200 bytes at 10000000 bit/s take 960000 ns;
                // arriving at 1000000 with the link busy until 1500000, the datagram ends at
                // 2460000.
                const uint64_t tx_ns = (uint64_t(len) * 8 * 1000000000ull + cfg.rate_bps - 1) / cfg.rate_bps;
                p.busy_until_ns = start + tx_ns;
                p.fifo.emplace_back(p.busy_until_ns, len);
                p.queued_bytes += len;
                base = p.busy_until_ns;
            }
            // Each copy takes its own order number, so two copies with equal due times still have
            // a defined sequence.
            heap.push_back(Held{base + uint64_t(prop_ns), next_order++, dir, uint32_t(client),
                                std::vector<uint8_t>(data, data + len)});
            std::push_heap(heap.begin(), heap.end(), leaves_later);
            d.held++;
        }
        commit();
    }

    // Sends every held datagram that is due; returns the next departure time (0: none held).
    uint64_t depart(uint64_t now) {
        while (!heap.empty() && heap.front().due_ns <= now) {
            // pop_heap moves the earliest entry to the back, from where it can be moved out
            // without copying the payload.
            std::pop_heap(heap.begin(), heap.end(), leaves_later);
            Held h = std::move(heap.back());
            heap.pop_back();
            const Client &c = clients[h.client];
            bool sent = false;
            // Checked again at departure, so a blackhole switched on meanwhile also swallows
            // datagrams accepted before it.
            const bool dark = blackhole[size_t(h.dir)].load();
            if (!dark) {
                ssize_t n;
                // Upstream goes through the client's own socket, so the server sees a separate
                // port per client. Downstream leaves from the listening socket, so the client sees
                // replies from the address it sent to.
                if (h.dir == ImpairDir::up)
                    n = send(c.fd, h.data.data(), h.data.size(), MSG_DONTWAIT);
                else
                    n = sendto(listen_fd, h.data.data(), h.data.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr *>(&c.addr), sockaddr_len(c.addr));
                // A send that fails or would block is not retried; the datagram counts as
                // dropped_other.
                sent = n == ssize_t(h.data.size());
            }
            count(h.dir, [&](ImpairCounters &k) {
                k.held--;
                if (dark) {
                    k.dropped_blackhole++;
                } else if (sent) {
                    k.forwarded++;
                    k.bytes_forwarded += h.data.size();
                } else {
                    k.dropped_other++;
                }
            });
        }
        return heap.empty() ? 0 : heap.front().due_ns;
    }

    void read_listen() {
        for (size_t i = 0; i < kReadBatch; i++) {
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(listen_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN, or an error the next wake shows again
            }
            // Taken per datagram, so the time spent on a long batch does not make later datagrams
            // look older.
            const uint64_t now = now_ns();
            arrive(ImpairDir::up, client_for(from), buf.data(), size_t(n), now);
        }
    }

    void read_upstream(uint32_t id) {
        for (size_t i = 0; i < kReadBatch; i++) {
            const ssize_t n = recv(clients[id].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) {
                // ECONNREFUSED reports an ICMP error for an earlier send (server not there yet).
                if (errno == EINTR || errno == ECONNREFUSED) continue;
                return;
            }
            // The socket a reply arrives on identifies its client; no address lookup is needed.
            arrive(ImpairDir::down, id, buf.data(), size_t(n), now_ns());
        }
    }

    // Each pass sends what is due, then checks for the rebinding, then sleeps until the next
    // departure, a readable socket or a wake.
    void run() {
        std::vector<pollfd> fds;
        while (!stop.load()) {
            const uint64_t now = now_ns();
            const uint64_t next = depart(now);
            if (rebind_after != 0 && !rebound.load()) {
                uint64_t down = 0;
                count(ImpairDir::down, [&](ImpairCounters &c) { down = c.bytes_forwarded; });
                // Done before the poll list is built, so ppoll gets the new descriptors and not
                // the closed ones.
                if (down >= rebind_after) rebind_clients();
            }
            uint64_t wait_ns = kMaxWaitNs;
            if (next != 0) wait_ns = std::min(wait_ns, next > now ? next - now : 0);

            // Slot 0 is the wake descriptor, slot 1 the listening socket, and slot i belongs to
            // client i - 2; the read loop below depends on this order.
            fds.clear();
            fds.push_back({wake_fd, POLLIN, 0});
            fds.push_back({listen_fd, POLLIN, 0});
            for (const auto &c : clients) fds.push_back({c.fd, POLLIN, 0});
            const timespec ts{time_t(wait_ns / 1000000000ull), long(wait_ns % 1000000000ull)};
            const int r = ppoll(fds.data(), fds.size(), &ts, nullptr);
            if (r <= 0) continue;  // timeout, EINTR
            // Reading resets the eventfd counter; left unread, it would make each following ppoll
            // return at once.
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                (void)!read(wake_fd, &v, sizeof v);
            }
            // POLLERR is handled by reading too, because the read collects the pending socket
            // error, which would otherwise end every ppoll immediately.
            if (fds[1].revents & (POLLIN | POLLERR)) read_listen();
            // Only the clients polled this round: read_listen may have added more.
            for (size_t i = 2; i < fds.size(); i++)
                if (fds[i].revents & (POLLIN | POLLERR)) read_upstream(uint32_t(i - 2));
        }
    }
};

ImpairRelay::ImpairRelay() = default;

// The thread holds a plain pointer to the Impl, so it must be joined before impl_ is destroyed.
ImpairRelay::~ImpairRelay() { stop(); }

// Returns 0 or a negative errno value. Everything is built in a local Impl and handed to the
// members only at the end, so a failure leaves the relay as it was and the Impl destructor closes
// what was opened.
int ImpairRelay::start(const ImpairRelayConfig &cfg, const std::string &listen, const std::string &server) {
    if (running() || !valid_dir(cfg.up) || !valid_dir(cfg.down) || cfg.max_clients == 0 || cfg.max_held == 0)
        return -EINVAL;
    auto impl = std::make_unique<Impl>();
    sockaddr_storage listen_addr{};
    socklen_t len = 0;
    if (!impair_parse_address(listen, &listen_addr, &len) || !impair_parse_address(server, &impl->server, &len))
        return -EINVAL;
    if (!cfg.upstream_bind.empty()) {
        // The address is bound on a socket of the server's family, so the two families must match;
        // the listening side may use the other one.
        if (!impair_parse_address(cfg.upstream_bind, &impl->up_bind, &len) ||
            impl->up_bind.ss_family != impl->server.ss_family)
            return -EINVAL;
        // Any port given is replaced by 0: every upstream socket needs a port of its own.
        if (impl->up_bind.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&impl->up_bind)->sin_port = 0;
        else
            reinterpret_cast<sockaddr_in6 *>(&impl->up_bind)->sin6_port = 0;
        impl->has_up_bind = true;
    }
    if (!cfg.rebind_bind.empty()) {
        if (!impair_parse_address(cfg.rebind_bind, &impl->rebind_bind, &len) ||
            impl->rebind_bind.ss_family != impl->server.ss_family)
            return -EINVAL;
        if (impl->rebind_bind.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&impl->rebind_bind)->sin_port = 0;
        else
            reinterpret_cast<sockaddr_in6 *>(&impl->rebind_bind)->sin6_port = 0;
        impl->has_rebind_bind = true;
    }
    impl->rebind_after = cfg.rebind_after_bytes;
    impl->max_clients = cfg.max_clients;
    impl->max_held = cfg.max_held;
    impl->pending = {cfg.up, cfg.down};
    for (size_t d = 0; d < 2; d++) {
        impl->pipes[d].cfg = d == 0 ? cfg.up : cfg.down;
        // Distinct streams per direction from the one seed.
        impl->pipes[d].rng.seed(cfg.seed ^ (d == 0 ? 0x7570000000000000ull : 0x646f776e00000000ull));
        impl->blackhole[d].store(impl->pipes[d].cfg.blackhole);
    }

    impl->listen_fd = socket(listen_addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The return value is computed before impl is destroyed, so the close calls in its destructor
    // cannot alter the reported errno.
    if (impl->listen_fd < 0) return -errno;
    set_buffers(impl->listen_fd);
    if (bind(impl->listen_fd, reinterpret_cast<const sockaddr *>(&listen_addr), sockaddr_len(listen_addr)) != 0)
        return -errno;
    // Reads back the actual address: with port 0 in the listen text, the kernel has chosen a port
    // that callers need to learn.
    socklen_t bound_len = sizeof listen_addr;
    if (getsockname(impl->listen_fd, reinterpret_cast<sockaddr *>(&listen_addr), &bound_len) != 0) return -errno;
    impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return -errno;

    listen_addr_ = listen_addr;
    listen_text_ = impair_format_address(listen_addr);
    seed_ = cfg.seed;
    impl_ = std::move(impl);
    // Started last: all that was written before the thread is created is visible to it without a
    // lock.
    thread_ = std::thread([p = impl_.get()] { p->run(); });
    return 0;
}

// Does nothing when the relay never started or is already stopped. impl_ is kept, so counters,
// client count and the rebound flag stay readable afterwards.
void ImpairRelay::stop() {
    if (!thread_.joinable()) return;
    // The flag goes up before the wake, so the loop finds it set when ppoll returns. Descriptors
    // are closed only after the join.
    impl_->stop.store(true);
    impl_->wake();
    thread_.join();
    impl_->close_all();
}

void ImpairRelay::set_blackhole(ImpairDir dir, bool on) {
    if (!impl_) return;
    impl_->blackhole[size_t(dir)].store(on);
    impl_->wake();
}

int ImpairRelay::set_direction(ImpairDir dir, const ImpairDirConfig &cfg) {
    if (!impl_ || !valid_dir(cfg)) return -EINVAL;
    {
        std::lock_guard lock(impl_->cfg_mu);
        impl_->pending[size_t(dir)] = cfg;
        impl_->cfg_changed.store(true);
    }
    // Takes effect at once, while the other settings wait for the next arrival. It also overrides
    // an earlier set_blackhole() for this direction.
    impl_->blackhole[size_t(dir)].store(cfg.blackhole);
    impl_->wake();
    return 0;
}

bool ImpairRelay::rebound() const { return impl_ && impl_->rebound.load(); }

// Returns a copy taken under the lock, so its fields belong together; before a start it is all
// zeros.
ImpairCounters ImpairRelay::counters(ImpairDir dir) const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->ctr_mu);
    return impl_->ctr[size_t(dir)];
}

uint32_t ImpairRelay::client_count() const { return impl_ ? impl_->client_count.load() : 0; }

bool impair_parse_address(const std::string &text, sockaddr_storage *out, socklen_t *len) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close_at = text.find(']');
        if (close_at == std::string::npos || close_at + 1 >= text.size() || text[close_at + 1] != ':') return false;
        host = text.substr(1, close_at - 1);
        port = text.substr(close_at + 2);
    } else {
        const size_t colon = text.rfind(':');
        // More than one colon without brackets is refused, since in "::1:443" the port could not
        // be told from the address.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Up to five digits and nothing else, so std::stoul below cannot throw. 99999 gets through
    // here and is caught by the range check; port 0 is allowed.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long p = std::stoul(port);
    if (p > 65535) return false;
    *out = {};
    if (text[0] != '[') {
        auto *v4 = reinterpret_cast<sockaddr_in *>(out);
        if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(p));
        *len = sizeof(sockaddr_in);
    } else {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
        if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(p));
        *len = sizeof(sockaddr_in6);
    }
    return true;
}

std::string impair_format_address(const sockaddr_storage &addr) {
    char host[INET6_ADDRSTRLEN] = {};
    // The 16 extra bytes cover the brackets, the colon and a five-digit port.
    char text[INET6_ADDRSTRLEN + 16];
    if (addr.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, unsigned(ntohs(v4->sin_port)));
        return text;
    }
    if (addr.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "[%s]:%u", host, unsigned(ntohs(v6->sin6_port)));
        return text;
    }
    // Stands for an address that is neither IPv4 nor IPv6, such as a zeroed one.
    return "?";
}

std::string impair_counters_text(const ImpairCounters &c) {
    // Twelve values of at most 20 digits plus about 160 characters of labels and spaces come to
    // some 400, so the line fits.
    char line[512];
    std::snprintf(line, sizeof line,
                  "received=%llu bytes_received=%llu forwarded=%llu bytes_forwarded=%llu dropped_loss=%llu "
                  "dropped_queue=%llu dropped_blackhole=%llu dropped_other=%llu dropped_size=%llu duplicated=%llu reordered=%llu "
                  "held=%llu",
                  (unsigned long long)c.received, (unsigned long long)c.bytes_received,
                  (unsigned long long)c.forwarded, (unsigned long long)c.bytes_forwarded,
                  (unsigned long long)c.dropped_loss, (unsigned long long)c.dropped_queue,
                  (unsigned long long)c.dropped_blackhole, (unsigned long long)c.dropped_other, (unsigned long long)c.dropped_size,
                  (unsigned long long)c.duplicated, (unsigned long long)c.reordered,
                  (unsigned long long)c.held);
    return line;
}

}  // namespace halyx::test
