// The impairment relay over real UDP sockets on loopback.
//
// Nothing here depends on tight timing: delays are checked from below exactly (the relay never
// sends early) and from above with generous bounds; counts are compared with the relay's own
// counters after the relay has settled (everything received and nothing held), so a slow
// machine only makes a test slower. Senders wait for the relay to have read each burst before
// the next, so the kernel never drops for want of buffer space. Every wait has a deadline, and
// every failure names the seed.
#include "tests/support/impair_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halyx::test {
namespace {

constexpr int64_t kWaitMs = 3000;  // the deadline of any single wait

// Reads the monotonic clock, so a change of the wall clock cannot stretch or shorten a measured
// delay or deadline. Nanoseconds are cut down to whole microseconds: 2 s and 1500999 ns give
// 2001500.
int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A UDP socket bound to an ephemeral port of a loopback address.
class Udp {
public:
    // A constructor cannot return an error, so each failure leaves ok_ false and the tests check
    // ok() before they use the socket.
    explicit Udp(const char *host = "127.0.0.1") {
        sockaddr_storage a{};
        socklen_t len = 0;
        // A host with a leading colon is wrapped in brackets, because the parser takes IPv6 as
        // "[::1]:0" and refuses "::1:80". Port 0 asks the kernel for a free port.
        if (!impair_parse_address(std::string(host[0] == ':' ? "[" : "") + host + (host[0] == ':' ? "]" : "") + ":0", &a, &len))
            return;
        fd_ = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for a whole burst that nobody reads until drain(). The result is ignored because
        // the size is a request that the kernel may cap.
        const int big = 4 * 1024 * 1024;
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        // If bind fails, fd_ stays set and the destructor closes it.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0) return;
        socklen_t got = sizeof addr_;
        // The bind asked for port 0, so the real port has to be read back; addr() and text() hand
        // it to the relay and to senders.
        ok_ = getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &got) == 0;
    }
    ~Udp() {
        if (fd_ >= 0) close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;

    bool ok() const { return ok_; }
    const sockaddr_storage &addr() const { return addr_; }
    std::string text() const { return impair_format_address(addr_); }

    bool send_to(const sockaddr_storage &to, const std::vector<uint8_t> &data) const {
        // sendto gets the exact length of the address family, not the size of the larger
        // sockaddr_storage.
        const socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to), len) ==
               ssize_t(data.size());
    }

    // recv: waits at most timeout_ms for one datagram.
    bool recv(std::vector<uint8_t> *out, sockaddr_storage *from, int timeout_ms) const {
        // A timeout (0) and a poll error (-1) both end as false, with *out and *from untouched.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut short. The
        // vector shrinks to the real length after a successful read.
        out->resize(65536);
        socklen_t len = sizeof *from;
        // MSG_DONTWAIT keeps timeout_ms the upper bound: a socket that poll reported readable may
        // still have nothing to give, and a plain recvfrom would then block.
        const ssize_t n = recvfrom(fd_, out->data(), out->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &len);
        if (n < 0) return false;
        out->resize(size_t(n));
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    sockaddr_storage addr_{};
};

// recv() fills data and from. at_us is set by the caller after recv() returns, in drain() and in
// the rate test, so elsewhere it holds no value.
struct Got {
    std::vector<uint8_t> data;
    sockaddr_storage from;
    int64_t at_us;
};

// A test datagram: sequence number, tag, then bytes that depend on both.
std::vector<uint8_t> payload(uint64_t seq, uint64_t tag, size_t size) {
    // The two header words need 16 bytes, so a smaller size still yields 16. Filler bytes wrap
    // modulo 256: seq 2, tag 3, i 16 give 262 + 112 + 3 = 377, stored as 121.
    std::vector<uint8_t> d(std::max<size_t>(size, 16));
    std::memcpy(d.data(), &seq, 8);
    std::memcpy(d.data() + 8, &tag, 8);
    for (size_t i = 16; i < d.size(); i++) d[i] = uint8_t(seq * 131 + i * 7 + tag);
    return d;
}
uint64_t seq_of(const std::vector<uint8_t> &d) {
    uint64_t s = 0;
    // A datagram too short for the field reads as 0, the same as a real sequence number 0;
    // intact() tells them apart by length.
    if (d.size() >= 8) std::memcpy(&s, d.data(), 8);
    return s;
}
uint64_t tag_of(const std::vector<uint8_t> &d) {
    uint64_t t = 0;
    if (d.size() >= 16) std::memcpy(&t, d.data() + 8, 8);
    return t;
}
// Rebuilds the datagram from its own header and compares length and content. This shows that the
// datagram is consistent in itself, not that it is the expected one, so callers check the sequence
// number or tag separately.
bool intact(const std::vector<uint8_t> &d, size_t size) { return d == payload(seq_of(d), tag_of(d), size); }

// Compares the printed form, because a sockaddr_storage has padding and unused bytes that may
// differ between equal addresses.
bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
    return impair_format_address(a) == impair_format_address(b);
}

// wait_for: polls `done` every millisecond until it holds or kWaitMs pass.
bool wait_for(const std::function<bool()> &done) {
    // The condition is tested before the clock, so one that already holds returns at once, and one
    // that comes true during the last sleep still counts.
    const int64_t deadline = now_us() + kWaitMs * 1000;
    while (!done()) {
        if (now_us() > deadline) return false;
        usleep(1000);
    }
    return true;
}

// The relay has read `received` datagrams in `dir` and holds none of them any longer.
bool settled(const ImpairRelay &relay, ImpairDir dir, uint64_t received) {
    // `received` is a total since the relay started, not the size of the last burst: a second
    // batch of 20 is awaited with 40. Testing held alone would not do, since it is also 0 before
    // the relay has read anything. A timeout comes back as false, so callers assert the result.
    return wait_for([&] {
        const ImpairCounters c = relay.counters(dir);
        return c.received >= received && c.held == 0;
    });
}

// Sends datagrams 0..n-1 from `from` to `to` in bursts, each after the relay has read the last.
void send_paced(const Udp &from, const sockaddr_storage &to, const ImpairRelay &relay, ImpairDir dir, uint64_t n,
                const std::function<std::vector<uint8_t>(uint64_t)> &make, uint64_t burst = 32) {
    // Counters run on across calls, so progress is measured from here: with base 20 and n 20 the
    // final wait is for 40. This counts on nobody else sending in `dir` meanwhile.
    const uint64_t base = relay.counters(dir).received;
    for (uint64_t i = 0; i < n; i++) {
        // A failed ASSERT leaves this helper but not the test that called it; the caller's
        // settled() check then stops the test.
        ASSERT_TRUE(from.send_to(to, make(i))) << "send " << i << ": " << std::strerror(errno);
        // The second condition covers a last burst that is not full. For n 300 and burst 32 the
        // waits come after datagrams 32, 64 and so on up to 288, then after 300.
        if ((i + 1) % burst == 0 || i + 1 == n) {
            ASSERT_TRUE(wait_for([&] { return relay.counters(dir).received >= base + i + 1; }))
                << "the relay did not read datagram " << i;
        }
    }
}

// Everything already queued at `sock` (after the relay has settled, delivery is complete).
std::vector<Got> drain(const Udp &sock) {
    std::vector<Got> got;
    Got g;
    // Ends after 20 ms without a datagram, so an empty socket costs 20 ms. Call settled() first,
    // or a datagram the relay still holds could arrive after the drain has given up.
    while (sock.recv(&g.data, &g.from, 20)) {
        // The time of reading, not of arrival: datagrams that were waiting in the socket get
        // stamps close together.
        g.at_us = now_us();
        got.push_back(g);
    }
    return got;
}

std::vector<uint64_t> seqs(const std::vector<Got> &got) {
    std::vector<uint64_t> s;
    for (const auto &g : got) s.push_back(seq_of(g.data));
    return s;
}

// Bound on how far a binomial count may sit from its mean: five standard deviations, plus one.
double binomial_slack(uint64_t n, double p) { return 5.0 * std::sqrt(double(n) * p * (1.0 - p)) + 1.0; }

// GoogleTest builds a new fixture for each test, so sockets, ports and counters do not carry over
// from one test to another. Within a test, start() may be called again after relay.stop(), and it
// refreshes relay_addr for the new port.
class ImpairRelayTest : public ::testing::Test {
protected:
    // start: relays 127.0.0.1 (a fresh port) to the server socket with `cfg`.
    void start(const ImpairRelayConfig &cfg) {
        // These asserts return from start() alone; a test that calls it goes on even after a
        // failure.
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(relay.start(cfg, "127.0.0.1:0", server.text()), 0);
        ASSERT_EQ(impair_parse_address(relay.listen_address(), &relay_addr, &relay_len), true);
    }
    std::string trace(const ImpairRelayConfig &cfg) const { return "impair relay seed=" + std::to_string(cfg.seed); }

    Udp server;
    // Declared after server, so it is destroyed first, and the server socket outlives the relay
    // that sends to it.
    ImpairRelay relay;
    sockaddr_storage relay_addr{};
    socklen_t relay_len = 0;
};

// Sizes run from 16 to 1415 bytes, except one large datagram of 60000. For seq 40 it is 16 + 1480
// % 1400 = 96. Staying at 16 or more matters, since payload() would round a smaller size up and
// the byte totals would no longer match.
size_t plain_size(uint64_t seq) { return seq == 7 ? 60000 : 16 + (seq * 37) % 1400; }

TEST_F(ImpairRelayTest, PlainRelayForwardsBothWaysIntactAndInOrder) {
    ImpairRelayConfig cfg;
    cfg.seed = 11;
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp client;
    ASSERT_TRUE(client.ok());
    constexpr uint64_t n = 300;

    // Upward traffic must come first: it creates the client's mapping in the relay and shows the
    // server the upstream address that the replies have to go to.
    send_paced(client, relay_addr, relay, ImpairDir::up, n, [](uint64_t i) { return payload(i, 1, plain_size(i)); });
    ASSERT_TRUE(settled(relay, ImpairDir::up, n));
    const std::vector<Got> up = drain(server);
    ASSERT_EQ(up.size(), n);
    for (uint64_t i = 0; i < n; i++) {
        EXPECT_EQ(seq_of(up[i].data), i);
        EXPECT_TRUE(intact(up[i].data, plain_size(i))) << "datagram " << i;
        EXPECT_TRUE(same_address(up[i].from, up[0].from));
    }
    // The server sees the relay's upstream socket, not the client.
    const sockaddr_storage upstream = up[0].from;
    EXPECT_FALSE(same_address(upstream, client.addr()));

    send_paced(server, upstream, relay, ImpairDir::down, n, [](uint64_t i) { return payload(i, 2, plain_size(i)); });
    ASSERT_TRUE(settled(relay, ImpairDir::down, n));
    const std::vector<Got> down = drain(client);
    ASSERT_EQ(down.size(), n);
    for (uint64_t i = 0; i < n; i++) {
        EXPECT_EQ(seq_of(down[i].data), i);
        EXPECT_TRUE(intact(down[i].data, plain_size(i))) << "datagram " << i;
        // The client must see replies come from the address it sent to, not from the server or the
        // upstream socket.
        EXPECT_TRUE(same_address(down[i].from, relay_addr)) << impair_format_address(down[i].from);
    }

    // Both directions use plain_size() for the same sequence numbers, so one total serves for
    // both.
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < n; i++) bytes += plain_size(i);
    for (ImpairDir dir : {ImpairDir::up, ImpairDir::down}) {
        const ImpairCounters c = relay.counters(dir);
        SCOPED_TRACE(impair_counters_text(c));
        EXPECT_EQ(c.received, n);
        EXPECT_EQ(c.forwarded, n);
        EXPECT_EQ(c.bytes_received, bytes);
        EXPECT_EQ(c.bytes_forwarded, bytes);
        // The counters are unsigned, so a sum of zero means that each of them is zero, short of a
        // wraparound.
        EXPECT_EQ(c.dropped_loss + c.dropped_queue + c.dropped_blackhole + c.dropped_other, 0u);
        EXPECT_EQ(c.duplicated + c.reordered + c.held, 0u);
    }
    EXPECT_EQ(relay.client_count(), 1u);
}

TEST(ImpairRelayIpv6Test, RelaysOverIpv6Loopback) {
    Udp server("::1");
    Udp client("::1");
    ASSERT_TRUE(server.ok() && client.ok()) << "needs an IPv6 loopback address (::1)";
    ImpairRelay relay;
    ASSERT_EQ(relay.start(ImpairRelayConfig{}, "[::1]:0", server.text()), 0);
    sockaddr_storage relay_addr{};
    socklen_t len = 0;
    ASSERT_TRUE(impair_parse_address(relay.listen_address(), &relay_addr, &len));
    ASSERT_TRUE(client.send_to(relay_addr, payload(1, 6, 100)));
    Got g;
    ASSERT_TRUE(server.recv(&g.data, &g.from, kWaitMs));
    EXPECT_TRUE(intact(g.data, 100));
    ASSERT_TRUE(server.send_to(g.from, payload(2, 6, 200)));
    ASSERT_TRUE(client.recv(&g.data, &g.from, kWaitMs));
    EXPECT_EQ(seq_of(g.data), 2u);
    EXPECT_TRUE(same_address(g.from, relay_addr));
}

struct DelayCase {
    const char *name;
    uint64_t up_delay_ms;
    uint64_t down_delay_ms;
    uint64_t jitter_ms;  // both directions
};

TEST_F(ImpairRelayTest, MeasuredDelayFollowsConfiguration) {
    const DelayCase cases[] = {
        {"symmetric", 25, 25, 0},
        {"up only, with jitter", 40, 0, 10},
        {"down only", 0, 30, 0},
    };
    Udp client;
    ASSERT_TRUE(client.ok());
    for (const DelayCase &tc : cases) {
        ImpairRelayConfig cfg;
        cfg.seed = 21;
        cfg.up.delay_us = tc.up_delay_ms * 1000;
        cfg.down.delay_us = tc.down_delay_ms * 1000;
        cfg.up.jitter_us = cfg.down.jitter_us = tc.jitter_ms * 1000;
        SCOPED_TRACE(std::string(tc.name) + ", " + trace(cfg));
        // start() refuses while the relay is running, so the relay of the previous case must stop
        // first. On the first pass nothing runs and the call has no effect.
        relay.stop();
        start(cfg);

        std::vector<int64_t> up_ms, down_ms;
        // One datagram is in flight at a time, so samples do not queue behind each other. t1
        // closes the upward sample and opens the downward one. The values stored in up_ms and
        // down_ms are microseconds.
        for (uint64_t i = 0; i < 8; i++) {
            const int64_t t0 = now_us();
            ASSERT_TRUE(client.send_to(relay_addr, payload(i, 3, 64)));
            Got g;
            ASSERT_TRUE(server.recv(&g.data, &g.from, kWaitMs));
            const int64_t t1 = now_us();
            ASSERT_TRUE(server.send_to(g.from, payload(i, 4, 64)));
            ASSERT_TRUE(client.recv(&g.data, &g.from, kWaitMs));
            const int64_t t2 = now_us();
            ASSERT_EQ(seq_of(g.data), i);
            up_ms.push_back(t1 - t0);
            down_ms.push_back(t2 - t1);
        }
        // Takes the vector by value because it sorts it. The lower bound applies to every sample,
        // since a slow machine can only add delay; the upper bound applies to the median, so a few
        // slow wakeups do not fail the test.
        auto check = [&](std::vector<int64_t> v, uint64_t delay_ms, const char *dir) {
            // For 40 ms with 10 ms of jitter the floor is 30000 us. For no delay with 10 ms of
            // jitter it is -10000 us, which any sample meets.
            const int64_t floor_us = int64_t(delay_ms * 1000) - int64_t(tc.jitter_ms * 1000);
            for (int64_t us : v) EXPECT_GE(us, floor_us) << dir << ": a datagram left early";
            std::sort(v.begin(), v.end());
            // With eight samples this is index 4, the upper of the two middle ones. For 40 ms with
            // 10 ms of jitter it may reach 110 ms.
            const int64_t median = v[v.size() / 2];
            EXPECT_LE(median, int64_t((delay_ms + tc.jitter_ms + 60) * 1000)) << dir << " median " << median << " us";
            if (tc.jitter_ms > 0 && delay_ms > 0) {
                // The samples must spread over at least half the jitter, 5 ms for 10 ms. A
                // direction without delay is left out: a datagram cannot leave before it came, so
                // its negative jitter would not show.
                EXPECT_GE(v.back() - v.front(), int64_t(tc.jitter_ms * 1000) / 2) << dir << ": no visible jitter";
            }
        };
        check(up_ms, tc.up_delay_ms, "up");
        check(down_ms, tc.down_delay_ms, "down");
    }
}

// Sends n small datagrams up through a relay with `loss` and returns the sequence numbers that
// reached the server, checking them against the relay's counters.
std::vector<uint64_t> run_loss(uint64_t seed, double loss, uint64_t n) {
    // Each call builds its own sockets and relay, so two runs with one seed both begin from a
    // fresh start and can be compared. The checks are EXPECT because ASSERT needs a function that
    // returns void.
    ImpairRelayConfig cfg;
    cfg.seed = seed;
    cfg.up.loss = loss;
    Udp server, client;
    EXPECT_TRUE(server.ok() && client.ok());
    ImpairRelay relay;
    EXPECT_EQ(relay.start(cfg, "127.0.0.1:0", server.text()), 0);
    sockaddr_storage relay_addr{};
    socklen_t len = 0;
    EXPECT_TRUE(impair_parse_address(relay.listen_address(), &relay_addr, &len));
    send_paced(client, relay_addr, relay, ImpairDir::up, n, [](uint64_t i) { return payload(i, 5, 32); }, 64);
    EXPECT_TRUE(settled(relay, ImpairDir::up, n));
    const std::vector<uint64_t> got = seqs(drain(server));
    const ImpairCounters c = relay.counters(ImpairDir::up);
    EXPECT_EQ(c.received, n) << impair_counters_text(c);
    // Ties the two views together: each datagram missing at the server must be counted as a loss,
    // so one dropped anywhere else makes the test fail.
    EXPECT_EQ(c.dropped_loss, n - got.size()) << impair_counters_text(c);
    EXPECT_EQ(c.forwarded, got.size());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    return got;
}

TEST(ImpairRelayLossTest, LossRateWithinBoundsAndSameSeedSamePattern) {
    constexpr uint64_t n = 1000;
    for (double loss : {0.0, 0.05, 0.3, 1.0}) {
        SCOPED_TRACE("loss " + std::to_string(loss) + ", impair relay seed=1234");
        const std::vector<uint64_t> got = run_loss(1234, loss, n);
        const double dropped = double(n - got.size());
        // For loss 0.05 the mean is 50 and the slack about 35.5, so 15 to 85 drops pass.
        EXPECT_LE(std::fabs(dropped - double(n) * loss), binomial_slack(n, loss)) << dropped << " dropped";
    }
    SCOPED_TRACE("impair relay seeds 77 and 78");
    const std::vector<uint64_t> first = run_loss(77, 0.2, n);
    // Compares which datagrams survived, not how many; equal counts with different gaps would
    // fail.
    EXPECT_EQ(run_loss(77, 0.2, n), first) << "the same seed gave another drop pattern";
    EXPECT_NE(run_loss(78, 0.2, n), first) << "another seed gave the same drop pattern";
}

TEST_F(ImpairRelayTest, DuplicatesFollowTheirOriginal) {
    ImpairRelayConfig cfg;
    cfg.seed = 31;
    cfg.up.dup = 0.25;
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp client;
    ASSERT_TRUE(client.ok());
    constexpr uint64_t n = 400;
    send_paced(client, relay_addr, relay, ImpairDir::up, n, [](uint64_t i) { return payload(i, 7, 200); });
    ASSERT_TRUE(settled(relay, ImpairDir::up, n));
    const std::vector<Got> got = drain(server);
    const ImpairCounters c = relay.counters(ImpairDir::up);
    SCOPED_TRACE(impair_counters_text(c));

    std::map<uint64_t, int> times;
    for (const auto &g : got) {
        EXPECT_TRUE(intact(g.data, 200));
        // The map starts a missing key at 0, so a datagram that did not arrive shows up below as
        // having come 0 times.
        times[seq_of(g.data)]++;
    }
    uint64_t twice = 0;
    for (uint64_t i = 0; i < n; i++) {
        EXPECT_TRUE(times[i] == 1 || times[i] == 2) << "datagram " << i << " came " << times[i] << " times";
        twice += times[i] == 2;
    }
    // The copies are extra arrivals: with 100 duplicates the server gets 500 datagrams, exactly
    // 100 numbers come twice, and forwarded counts originals and copies alike.
    EXPECT_EQ(got.size(), n + c.duplicated);
    EXPECT_EQ(twice, c.duplicated);
    EXPECT_EQ(c.forwarded, n + c.duplicated);
    EXPECT_LE(std::fabs(double(c.duplicated) - double(n) * 0.25), binomial_slack(n, 0.25));
    // Without delay or jitter a copy leaves right behind its original.
    const std::vector<uint64_t> order = seqs(got);
    // is_sorted accepts equal neighbours, so 3, 3, 4 passes while a copy that lags behind, as in
    // 3, 4, 3, fails.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(ImpairRelayTest, ReorderedDatagramsAreOvertaken) {
    ImpairRelayConfig cfg;
    cfg.seed = 41;
    cfg.down.reorder = 0.2;
    cfg.down.reorder_extra_us = 40000;
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp client;
    ASSERT_TRUE(client.ok());
    // One datagram up so that the relay knows the client and the server its upstream socket.
    ASSERT_TRUE(client.send_to(relay_addr, payload(0, 8, 20)));
    Got first;
    ASSERT_TRUE(server.recv(&first.data, &first.from, kWaitMs));

    constexpr uint64_t n = 300;
    const int64_t t0 = now_us();
    send_paced(server, first.from, relay, ImpairDir::down, n, [](uint64_t i) { return payload(i, 9, 100); }, 100);
    // Covers the sends and the waits for the relay to read them. It decides below whether an
    // overtaking can be demanded at all.
    const int64_t send_us = now_us() - t0;
    ASSERT_TRUE(settled(relay, ImpairDir::down, n));
    const std::vector<Got> got = drain(client);
    const ImpairCounters c = relay.counters(ImpairDir::down);
    SCOPED_TRACE(impair_counters_text(c));

    ASSERT_EQ(got.size(), n);
    std::set<uint64_t> unique;
    uint64_t late = 0;
    uint64_t highest = 0;
    for (const auto &g : got) {
        const uint64_t s = seq_of(g.data);
        EXPECT_TRUE(intact(g.data, 100));
        unique.insert(s);
        // A datagram is late if a higher number came before it. In the arrivals 0, 2, 3, 1 the
        // last one counts, since 1 is below the highest so far, 3.
        if (s < highest) late++;
        highest = std::max(highest, s);
    }
    EXPECT_EQ(unique.size(), n);
    EXPECT_LE(std::fabs(double(c.reordered) - double(n) * 0.2), binomial_slack(n, 0.2));
    // Each late arrival is a held-back datagram. All of them can only have escaped overtaking if
    // sending took longer than the hold.
    EXPECT_LE(late, c.reordered);
    if (send_us < 40000) {
        EXPECT_GE(late, 1u) << "nothing overtook a held-back datagram";
    }
    // Reordering was set for the downward direction; the upward one must not be affected by it.
    EXPECT_EQ(relay.counters(ImpairDir::up).reordered, 0u);
}

TEST_F(ImpairRelayTest, RateLimitBoundsThroughput) {
    ImpairRelayConfig cfg;
    cfg.seed = 51;
    cfg.up.rate_bps = 4000000;  // 1000 bytes take 2 ms
    // Larger than the whole load of 100 datagrams of 1000 bytes, so nothing may be dropped even if
    // all of it arrives before the first has left.
    cfg.up.queue_bytes = 256 * 1024;
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp client;
    ASSERT_TRUE(client.ok());
    constexpr uint64_t n = 100;
    constexpr uint64_t size = 1000;

    const int64_t t0 = now_us();
    send_paced(client, relay_addr, relay, ImpairDir::up, n, [](uint64_t i) { return payload(i, 10, size); }, 20);
    std::vector<Got> got;
    Got g;
    // Reads while the relay is still sending, because the time of the last arrival is what gets
    // measured. Waiting for settled() and then draining would stamp reading times instead.
    while (got.size() < n && server.recv(&g.data, &g.from, kWaitMs)) {
        g.at_us = now_us();
        got.push_back(g);
    }
    ASSERT_EQ(got.size(), n) << impair_counters_text(relay.counters(ImpairDir::up));
    const double elapsed_s = double(got.back().at_us - t0) / 1e6;
    // 100 datagrams of 1000 bytes are 800000 bits, so at the full rate they take 0.2 s. The lower
    // bound of a quarter of the rate allows 0.8 s.
    const double bps = double(n * size * 8) / elapsed_s;
    // The bottleneck never runs faster than its rate; how much slower depends on the machine.
    EXPECT_LE(bps, 4000000 * 1.01) << elapsed_s << " s";
    EXPECT_GE(bps, 4000000 * 0.25) << elapsed_s << " s";
    EXPECT_EQ(seqs(got), [] { std::vector<uint64_t> v(n); for (uint64_t i = 0; i < n; i++) v[i] = i; return v; }());
    EXPECT_EQ(relay.counters(ImpairDir::up).dropped_queue, 0u);
}

TEST_F(ImpairRelayTest, FullQueueDropsAtTheTail) {
    ImpairRelayConfig cfg;
    cfg.seed = 52;
    cfg.up.rate_bps = 80000;    // 1000 bytes take 100 ms
    cfg.up.queue_bytes = 5000;  // five of them
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp client;
    ASSERT_TRUE(client.ok());
    constexpr uint64_t n = 20;
    const int64_t t0 = now_us();
    // Sent without send_paced(), whose waits would give the queue time to drain; the point here is
    // to overfill it.
    for (uint64_t i = 0; i < n; i++) ASSERT_TRUE(client.send_to(relay_addr, payload(i, 11, 1000)));
    // Waits for received alone, not for settled(), which would also wait for the queue to empty at
    // 100 ms a datagram and inflate blast_us and with it the upper bound below.
    ASSERT_TRUE(wait_for([&] { return relay.counters(ImpairDir::up).received >= n; }));
    const int64_t blast_us = now_us() - t0;
    const ImpairCounters c = relay.counters(ImpairDir::up);
    SCOPED_TRACE(impair_counters_text(c) + ", blast took " + std::to_string(blast_us) + " us");
    const uint64_t accepted = n - c.dropped_queue;
    // The first five always fit; beyond them only what drained while the burst arrived.
    EXPECT_GE(accepted, 5u);
    // The division rounds down, so the extra one covers a datagram that was partly through. A
    // burst that took 250 ms may have 5 + 2 + 1 = 8 accepted.
    EXPECT_LE(accepted, 5u + uint64_t(blast_us / 100000) + 1);
    EXPECT_EQ(c.dropped_loss + c.dropped_blackhole + c.dropped_other, 0u);

    // The first one gets through intact.
    Got g;
    ASSERT_TRUE(server.recv(&g.data, &g.from, kWaitMs));
    EXPECT_EQ(seq_of(g.data), 0u);
    EXPECT_TRUE(intact(g.data, 1000));
}

TEST_F(ImpairRelayTest, BlackholeDropsEverythingUntilSwitchedOff) {
    ImpairRelayConfig cfg;
    cfg.seed = 61;
    cfg.up.blackhole = true;
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp client;
    ASSERT_TRUE(client.ok());
    auto make = [](uint64_t i) { return payload(i, 12, 300); };

    // Up, blackholed from the start.
    send_paced(client, relay_addr, relay, ImpairDir::up, 20, make);
    // Blackholed datagrams still count as received, which is why the paced send and this wait can
    // finish.
    ASSERT_TRUE(settled(relay, ImpairDir::up, 20));
    EXPECT_EQ(relay.counters(ImpairDir::up).dropped_blackhole, 20u);
    EXPECT_TRUE(drain(server).empty());
    relay.set_blackhole(ImpairDir::up, false);
    send_paced(client, relay_addr, relay, ImpairDir::up, 20, make);
    // 40, because changing the blackhole on a running relay keeps the counters: 20 swallowed and
    // 20 let through.
    ASSERT_TRUE(settled(relay, ImpairDir::up, 40));
    const std::vector<Got> up = drain(server);
    ASSERT_EQ(up.size(), 20u);
    const sockaddr_storage upstream = up[0].from;

    // Down, switched on and off at run time.
    relay.set_blackhole(ImpairDir::down, true);
    // The relay has no path down to a client it has not heard from, so this part needs the
    // upstream address learned in the part above.
    send_paced(server, upstream, relay, ImpairDir::down, 20, make);
    ASSERT_TRUE(settled(relay, ImpairDir::down, 20));
    EXPECT_TRUE(drain(client).empty());
    relay.set_blackhole(ImpairDir::down, false);
    send_paced(server, upstream, relay, ImpairDir::down, 20, make);
    ASSERT_TRUE(settled(relay, ImpairDir::down, 40));
    EXPECT_EQ(drain(client).size(), 20u);

    // Datagrams already on their way when the blackhole comes are lost as well.
    ImpairDirConfig slow;
    // Long enough that the ten datagrams are still held when the blackhole comes on. Replacing the
    // direction's settings leaves its counters running.
    slow.delay_us = 500000;
    ASSERT_EQ(relay.set_direction(ImpairDir::up, slow), 0);
    send_paced(client, relay_addr, relay, ImpairDir::up, 10, make);
    relay.set_blackhole(ImpairDir::up, true);
    // Switching the blackhole on does not empty the queue: the ten stay held and are dropped when
    // they come due, which the wait for held to reach 0 below covers.
    EXPECT_EQ(relay.counters(ImpairDir::up).held, 10u);
    ASSERT_TRUE(settled(relay, ImpairDir::up, 50));
    EXPECT_TRUE(drain(server).empty());

    const ImpairCounters c = relay.counters(ImpairDir::up);
    SCOPED_TRACE(impair_counters_text(c));
    // 20 from the first batch and the 10 caught on their way; the 20 sent in between are the ones
    // forwarded.
    EXPECT_EQ(c.dropped_blackhole, 30u);
    EXPECT_EQ(c.forwarded, 20u);
    EXPECT_EQ(relay.counters(ImpairDir::down).dropped_blackhole, 20u);
}

TEST_F(ImpairRelayTest, EachClientAddressHasItsOwnUpstreamSocket) {
    ImpairRelayConfig cfg;
    cfg.seed = 71;
    SCOPED_TRACE(trace(cfg));
    start(cfg);
    Udp a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    // Interleaved, tagged by client.
    for (uint64_t i = 0; i < 5; i++) {
        ASSERT_TRUE(a.send_to(relay_addr, payload(i, 'A', 50)));
        ASSERT_TRUE(b.send_to(relay_addr, payload(i, 'B', 50)));
    }
    ASSERT_TRUE(settled(relay, ImpairDir::up, 10));
    std::map<uint64_t, std::set<std::string>> sources;  // tag -> upstream addresses seen
    std::map<uint64_t, sockaddr_storage> upstream;
    for (const Got &g : drain(server)) {
        // Collecting addresses in a set makes a second source for one tag visible: a size of 1
        // means that all five datagrams of that client came through the same upstream socket.
        sources[tag_of(g.data)].insert(impair_format_address(g.from));
        upstream[tag_of(g.data)] = g.from;
    }
    ASSERT_EQ(sources['A'].size(), 1u);
    ASSERT_EQ(sources['B'].size(), 1u);
    EXPECT_NE(*sources['A'].begin(), *sources['B'].begin());
    EXPECT_EQ(relay.client_count(), 2u);

    // A client that rebinds to a new port is a new peer to the server; the old mapping stays.
    Udp a2;
    ASSERT_TRUE(a2.ok());
    ASSERT_TRUE(a2.send_to(relay_addr, payload(0, 'C', 50)));
    Got g;
    ASSERT_TRUE(server.recv(&g.data, &g.from, kWaitMs));
    EXPECT_EQ(tag_of(g.data), uint64_t('C'));
    upstream['C'] = g.from;
    EXPECT_FALSE(same_address(g.from, upstream['A']));
    EXPECT_FALSE(same_address(g.from, upstream['B']));
    EXPECT_EQ(relay.client_count(), 3u);

    // Replies to each upstream socket reach only its own client.
    for (uint64_t tag : {'A', 'B', 'C'}) ASSERT_TRUE(server.send_to(upstream[tag], payload(100, tag, 60)));
    ASSERT_TRUE(settled(relay, ImpairDir::down, 3));
    const std::pair<const Udp *, uint64_t> owners[] = {{&a, 'A'}, {&b, 'B'}, {&a2, 'C'}};
    for (const auto &[sock, tag] : owners) {
        const std::vector<Got> got = drain(*sock);
        // Exactly one datagram shows both that the client's own reply arrived and that no reply
        // meant for another client did.
        ASSERT_EQ(got.size(), 1u) << "client " << char(tag);
        EXPECT_EQ(tag_of(got[0].data), tag);
        EXPECT_TRUE(same_address(got[0].from, relay_addr));
    }
}

// Rebinding: after the configured bytes went down, the client's datagrams reach the server from
// a new upstream port (and the given address), once; the server's replies to the new address
// still reach the client.
TEST_F(ImpairRelayTest, RebindingMovesTheUpstreamSocketOnce) {
    for (const char *bind_to : {"", "127.0.0.2:0"}) {
        SCOPED_TRACE(bind_to);
        // Each case needs a fresh relay, since the rebinding happens once in a run.
        relay.stop();
        ImpairRelayConfig cfg;
        cfg.seed = 73;
        cfg.rebind_after_bytes = 100;
        cfg.rebind_bind = bind_to;
        start(cfg);
        Udp a;
        ASSERT_TRUE(a.ok());
        // Sends one datagram up and returns the address the server saw it come from, which makes a
        // move of the upstream socket visible.
        auto up_from = [&](uint64_t seq) {
            EXPECT_TRUE(a.send_to(relay_addr, payload(seq, 'A', 50)));
            Got g;
            EXPECT_TRUE(server.recv(&g.data, &g.from, kWaitMs));
            return g.from;
        };
        const sockaddr_storage first = up_from(0);
        EXPECT_TRUE(same_address(up_from(1), first));
        // Two datagrams of 50 bytes have gone up, 100 in all and equal to the threshold, yet
        // nothing has moved: upward bytes do not count.
        EXPECT_FALSE(relay.rebound());
        // 120 bytes down cross the threshold.
        ASSERT_TRUE(server.send_to(first, payload(100, 'A', 120)));
        ASSERT_TRUE(settled(relay, ImpairDir::down, 1));
        ASSERT_EQ(drain(a).size(), 1u);
        // Delivery of the reply does not prove that the move is complete, so the flag is awaited
        // before the next datagram goes up.
        ASSERT_TRUE(wait_for([&] { return relay.rebound(); }));
        const sockaddr_storage moved = up_from(2);
        EXPECT_FALSE(same_address(moved, first));
        const auto *in = reinterpret_cast<const sockaddr_in *>(&moved);
        EXPECT_EQ(ntohl(in->sin_addr.s_addr), *bind_to ? 0x7f000002u : 0x7f000001u);
        // Once only: more bytes down move nothing further.
        ASSERT_TRUE(server.send_to(moved, payload(101, 'A', 120)));
        ASSERT_TRUE(settled(relay, ImpairDir::down, 2));
        ASSERT_EQ(drain(a).size(), 1u);
        EXPECT_TRUE(same_address(up_from(3), moved));
        // Moving the socket keeps the client's entry and does not add another.
        EXPECT_EQ(relay.client_count(), 1u);
    }
}

TEST_F(ImpairRelayTest, StartRefusesBadSettingsAndBusyAddresses) {
    // spoil changes one field of an otherwise default configuration, so a refusal can be put down
    // to that field. NaN has its own case because every ordered comparison with it is false, and a
    // plain test for below 0 or above 1 would let it through.
    struct Bad {
        const char *name;
        std::function<void(ImpairRelayConfig &)> spoil;
    };
    const Bad bad[] = {
        {"loss above 1", [](ImpairRelayConfig &c) { c.up.loss = 1.5; }},
        {"negative dup", [](ImpairRelayConfig &c) { c.down.dup = -0.1; }},
        {"NaN reorder", [](ImpairRelayConfig &c) { c.up.reorder = std::nan(""); }},
        {"no clients", [](ImpairRelayConfig &c) { c.max_clients = 0; }},
        {"upstream bind of another family", [](ImpairRelayConfig &c) { c.upstream_bind = "[::1]:0"; }},
    };
    for (const Bad &b : bad) {
        ImpairRelayConfig cfg;
        b.spoil(cfg);
        EXPECT_EQ(relay.start(cfg, "127.0.0.1:0", server.text()), -EINVAL) << b.name;
        // A refused start must leave the relay stopped and usable: the same object is started for
        // real further down.
        EXPECT_FALSE(relay.running()) << b.name;
    }
    EXPECT_EQ(relay.start(ImpairRelayConfig{}, "127.0.0.1", server.text()), -EINVAL);
    // The server's own socket already holds this address, so listening on it must fail, and with
    // the system's error, not -EINVAL.
    EXPECT_EQ(relay.start(ImpairRelayConfig{}, server.text(), server.text()), -EADDRINUSE);
    EXPECT_EQ(relay.set_direction(ImpairDir::up, ImpairDirConfig{}), -EINVAL) << "nothing started yet";

    ImpairRelayConfig cfg;
    start(cfg);
    EXPECT_EQ(relay.start(cfg, "127.0.0.1:0", server.text()), -EINVAL) << "already running";
    ImpairDirConfig worse;
    worse.loss = 2;
    EXPECT_EQ(relay.set_direction(ImpairDir::down, worse), -EINVAL);
    relay.stop();
    EXPECT_FALSE(relay.running());
    relay.stop();  // twice is harmless
}

TEST(ImpairAddressTest, ParsesNumericAddressesOnly) {
    const struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"127.0.0.1:4433", true},  {"0.0.0.0:0", true},     {"[::1]:443", true},
        {"[fe80::1]:65535", true}, {"127.0.0.1", false},    {"127.0.0.1:65536", false},
        {"localhost:80", false},   {"[::1]443", false},     {":80", false},
        {"1.2.3.4:", false},       {"::1:80", false},       {"1.2.3.4:8x", false},
        {"[::1:80", false},        {"", false},             {"1.2.3.4:-1", false},
    };
    // Accepted texts must also come back unchanged from the formatter, so the table lists them in
    // the form it prints. 65536 is one above the highest port, and "::1:80" is refused because
    // without brackets the port cannot be told from the address.
    for (const auto &tc : cases) {
        sockaddr_storage a{};
        socklen_t len = 0;
        EXPECT_EQ(impair_parse_address(tc.text, &a, &len), tc.ok) << tc.text;
        if (tc.ok) {
            EXPECT_EQ(impair_format_address(a), tc.text);
        }
    }
}

}  // namespace
}  // namespace halyx::test
