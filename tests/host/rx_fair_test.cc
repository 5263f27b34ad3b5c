// The server's receive queue (host/rx_fair.cc): receives held per sender, handed on in turns of a
// quantum, and the newest receive of the sender holding the most dropped when the pool is full.
#include "host/rx_fair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in peer(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x0ae70102);
    return a;
}

class RxFair : public ::testing::Test {
protected:
    void make(uint32_t slots, uint32_t quantum)
    {
        q_ = rx_fair_create(slots, 4096, quantum);
        ASSERT_NE(nullptr, q_);
    }
    void TearDown() override { rx_fair_destroy(q_); }

    // One receive from port: n datagrams of seg bytes (0: one datagram of 10 bytes), each
    // starting with the sender's tag and its number; the datagrams dropped.
    uint32_t receive(uint16_t port, uint32_t n, uint32_t seg = 10)
    {
        size_t size = 0;
        uint8_t *buf = rx_fair_buffer(q_, &size);
        const uint32_t len = seg == 0 ? 10 : n * seg;
        EXPECT_LE(len, size);
        for (uint32_t i = 0; i < (seg == 0 ? 1 : n); i++) {
            buf[i * seg] = static_cast<uint8_t>(port);
            buf[i * seg + 1] = static_cast<uint8_t>(next_[port]++);
        }
        const sockaddr_in a = peer(port);
        return rx_fair_commit(q_, len, seg, reinterpret_cast<const sockaddr *>(&a), sizeof a, 1000u + port);
    }

    // The senders (ports) of the next n datagrams, as text: "1 1 2 1".
    std::string take(uint32_t n)
    {
        std::string out;
        rx_fair_dgram_t d{};
        for (uint32_t i = 0; i < n && rx_fair_next(q_, &d); i++) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(d.peer);
            EXPECT_EQ(sizeof(sockaddr_in), d.peer_len);
            EXPECT_EQ(static_cast<uint8_t>(ntohs(a->sin_port)), d.data[0]) << "bytes of another sender";
            EXPECT_EQ(1000u + ntohs(a->sin_port), d.rx_wall);
            EXPECT_EQ(d.data[1], static_cast<uint8_t>(taken_[ntohs(a->sin_port)]++)) << "out of order";
            out += (out.empty() ? "" : " ") + std::to_string(ntohs(a->sin_port));
        }
        return out;
    }

    rx_fair_t *q_ = nullptr;
    uint32_t next_[256] = {};
    uint32_t taken_[256] = {};
};

TEST_F(RxFair, SendersTakeTurnsOfAQuantumInTheOrderTheyCame)
{
    make(8, 2);
    receive(1, 5);
    receive(2, 1);
    receive(1, 3);
    receive(3, 4);
    EXPECT_EQ(13u, rx_fair_held(q_));
    EXPECT_EQ(3u, rx_fair_senders(q_));
    // A sender's receives are one queue; one with nothing left leaves the ring.
    EXPECT_EQ("1 1 2 3 3 1 1 3 3 1 1 1 1", take(100));
    EXPECT_EQ(0u, rx_fair_held(q_));
    EXPECT_EQ(0u, rx_fair_senders(q_));
    rx_fair_dgram_t d{};
    EXPECT_FALSE(rx_fair_next(q_, &d));
}

TEST_F(RxFair, ASenderNewToTheQueueWaitsForTheOnesAlreadyWaiting)
{
    make(8, 2);
    receive(1, 4);
    receive(2, 4);
    EXPECT_EQ("1", take(1));
    receive(3, 2);   // in the middle of 1's turn: after 2
    EXPECT_EQ("1 2 2 3 3 1 1 2 2", take(100));
}

TEST_F(RxFair, TurnsGoOnAcrossCallsAndNewReceives)
{
    make(8, 3);
    receive(1, 6);
    receive(2, 6);
    EXPECT_EQ("1 1", take(2));
    receive(1, 2);   // 1 keeps the rest of its turn
    EXPECT_EQ("1 2 2 2 1 1 1 2 2 2 1 1", take(100));
}

// A run hands on one whole turn to each sender waiting, up to the run's number of turns: many
// clients each get a batch as large as one client alone, not a share of one client's batch.
TEST_F(RxFair, ARunServesEachSenderWaitingAWholeTurn)
{
    make(16, 3);
    EXPECT_EQ(3u, rx_fair_run_budget(q_, 4));   // nothing held: one turn
    for (uint16_t port = 1; port <= 5; port++) receive(port, 4);
    auto run = [&] { return take(rx_fair_run_budget(q_, 4)); };
    EXPECT_EQ("1 1 1 2 2 2 3 3 3 4 4 4", run());
    // 5 is next; the others' last datagrams follow in the same run, then 5's last.
    EXPECT_EQ("5 5 5 1 2 3 4 5", run());
    // One sender alone: a run is one turn, however many turns a run may hold.
    receive(1, 8);
    EXPECT_EQ("1 1 1", run());
    EXPECT_EQ(1u, rx_fair_senders(q_));
}

TEST_F(RxFair, OneDatagramReceivesAndSegmentsWithAShortLast)
{
    make(4, 4);
    receive(1, 1, 0);
    size_t size = 0;
    uint8_t *buf = rx_fair_buffer(q_, &size);
    memset(buf, 0, 25);
    const sockaddr_in a = peer(2);
    ASSERT_EQ(0u, rx_fair_commit(q_, 25, 10, reinterpret_cast<const sockaddr *>(&a), sizeof a, 7));
    std::vector<size_t> lens;
    rx_fair_dgram_t d{};
    while (rx_fair_next(q_, &d)) lens.push_back(d.len);
    EXPECT_EQ((std::vector<size_t>{10, 10, 10, 5}), lens);
}

// The pool keeps one buffer free for the next receive: when a receive takes the last one, the
// sender holding the most loses its newest receive, and only that.
TEST_F(RxFair, AFullPoolDropsTheNewestReceiveOfTheSenderHoldingTheMost)
{
    make(4, 2);
    EXPECT_EQ(0u, receive(1, 5));
    EXPECT_EQ(0u, receive(1, 6));
    EXPECT_FALSE(rx_fair_full(q_));
    EXPECT_EQ(0u, receive(2, 1));
    EXPECT_EQ(12u, rx_fair_held(q_));
    EXPECT_TRUE(rx_fair_full(q_));
    EXPECT_EQ(6u, receive(3, 1));   // the last free buffer: 1's newest receive goes
    EXPECT_EQ(7u, rx_fair_held(q_));
    EXPECT_EQ(2u, receive(1, 2));   // 1 still holds the most: the receive just made goes
    EXPECT_EQ(7u, rx_fair_held(q_));
    EXPECT_EQ(5u, receive(2, 3));   // 1 (5) against 2 (4): 1 loses its only receive
    EXPECT_EQ(2u, rx_fair_senders(q_));
    EXPECT_EQ("2 2 3 2 2", take(100));
    EXPECT_EQ(0u, rx_fair_held(q_));
}

TEST_F(RxFair, TheSenderBeingServedMayLoseItsOnlyReceive)
{
    make(2, 4);
    EXPECT_EQ(0u, receive(1, 3));
    EXPECT_EQ("1", take(1));
    // A pool of two holds one receive: 1 holds more (2 against 1), and its receive, half handed
    // on, goes.
    EXPECT_EQ(2u, receive(2, 1));
    EXPECT_EQ(1u, rx_fair_senders(q_));
    EXPECT_EQ("2", take(100));
}

TEST_F(RxFair, EmptyReceivesAndOversizedAddressesAreNotKept)
{
    make(4, 2);
    size_t size = 0;
    (void)rx_fair_buffer(q_, &size);
    const sockaddr_in a = peer(1);
    EXPECT_EQ(0u, rx_fair_commit(q_, 0, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a, 0));
    EXPECT_EQ(0u, rx_fair_commit(q_, size + 1, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a, 0));
    EXPECT_EQ(0u, rx_fair_commit(q_, 10, 0, reinterpret_cast<const sockaddr *>(&a), sizeof(sockaddr_storage) + 1, 0));
    EXPECT_EQ(0u, rx_fair_held(q_));
    EXPECT_EQ(nullptr, rx_fair_create(1, 4096, 2));
    EXPECT_EQ(nullptr, rx_fair_create(4, 4096, 0));
    rx_fair_destroy(nullptr);
}

// A serving run reads the wall clock once, however many stamped datagrams it hands on: the
// datagrams of a run are served within a fraction of the loop latency the ages are measured
// against, and a reading per GRO segment was a clock read per datagram.
TEST_F(RxFair, ARunReadsTheClockOnceForAllItsDatagrams)
{
    struct serve_t {
        uint64_t now = 0;
        uint32_t clock_reads = 0;
        std::vector<uint64_t> ages;
    };
    const auto clock = [](void *u) {
        auto *s = static_cast<serve_t *>(u);
        s->clock_reads++;
        return s->now;
    };
    const auto deliver = [](void *u, const rx_fair_dgram_t *, uint64_t age) {
        static_cast<serve_t *>(u)->ages.push_back(age);
    };
    struct row_t {
        const char *name;
        uint32_t senders;    // each one receive of `segments` datagrams, stamped 1000 + port
        uint32_t segments;
        int budget;
        uint32_t served;
    };
    const row_t rows[] = {
        {"one sender's GRO receive", 1, 40, 64, 40},
        {"three senders, cut by the budget", 3, 20, 50, 50},
        {"a single datagram", 1, 1, 64, 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.name);
        make(8, 64);
        for (uint32_t p = 1; p <= r.senders; p++) receive(static_cast<uint16_t>(p), r.segments);
        serve_t s;
        s.now = 5000;
        EXPECT_EQ(r.served, rx_fair_serve(q_, r.budget, clock, deliver, &s));
        EXPECT_EQ(1u, s.clock_reads);
        ASSERT_EQ(r.served, s.ages.size());
        for (uint64_t age : s.ages) EXPECT_TRUE(age >= 5000 - 1000 - r.senders && age <= 5000 - 1001) << age;
        rx_fair_destroy(q_);
        q_ = nullptr;
    }
    // Datagrams without a stamp have no age, and the clock is not read for them.
    make(8, 64);
    size_t size = 0;
    uint8_t *buf = rx_fair_buffer(q_, &size);
    std::memset(buf, 0, 30);
    const sockaddr_in a = peer(9);
    ASSERT_EQ(0u, rx_fair_commit(q_, 30, 10, reinterpret_cast<const sockaddr *>(&a), sizeof a, 0));
    serve_t s;
    s.now = 5000;
    EXPECT_EQ(3u, rx_fair_serve(q_, 64, clock, deliver, &s));
    EXPECT_EQ(0u, s.clock_reads);
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0}), s.ages);
}

}  // namespace

// Reading ahead from a socket (rx_fair_fill) through a scripted backlog: receives of `seg`-byte
// datagrams from senders given by port, in arrival order.
struct Backlog {
    struct Rx {
        uint16_t port;
        uint32_t n;
    };
    std::vector<Rx> rx;
    size_t at = 0;
    static constexpr uint32_t kSeg = 10;

    static int recv(void *user, uint8_t *buf, size_t size, rx_fair_rx_t *out)
    {
        auto *b = static_cast<Backlog *>(user);
        if (b->at == b->rx.size()) return 0;
        const Rx r = b->rx[b->at++];
        const size_t len = static_cast<size_t>(r.n) * kSeg;
        if (len > size) return RX_FAIR_TRUNCATED;
        memset(buf, static_cast<int>(r.port), len);
        const sockaddr_in a = peer(r.port);
        memcpy(&out->peer, &a, sizeof a);
        out->peer_len = sizeof a;
        out->seg = kSeg;
        out->rx_wall = 0;
        return static_cast<int>(len);
    }
    size_t left() const { return rx.size() - at; }
};

// A server that cannot keep up with its clients holds a backlog in its socket, in arrival order.
// Passes that read ahead and serve one run each must move that backlog into the queue, where the
// clients take turns and the one furthest ahead loses what does not fit: a client sending eight
// times as much as each of three others must not get eight elevenths of what is served (the
// socket's order), nor may the others lose anything while it holds more.
TEST(RxFairFill, ABacklogOfManySendersIsServedInTurnsNotInArrivalOrder)
{
    rx_fair_t *q = rx_fair_create(256, 4096, 16);
    ASSERT_NE(nullptr, q);
    Backlog b;
    for (int i = 0; i < 60; i++) {
        for (int k = 0; k < 8; k++) b.rx.push_back({1, 8});
        for (uint16_t port = 2; port <= 4; port++) b.rx.push_back({port, 8});
    }
    uint32_t served[5] = {};
    uint32_t total = 0;
    uint32_t dropped = 0;
    for (int pass = 0; pass < 60; pass++) {
        rx_fair_fill_t fill{};
        rx_fair_fill(q, 8, 128, Backlog::recv, &b, &fill);
        dropped += fill.dropped;
        rx_fair_dgram_t d{};
        for (uint32_t budget = rx_fair_run_budget(q, 8); budget > 0 && rx_fair_next(q, &d); budget--) {
            served[d.data[0]]++;
            total++;
        }
    }
    // In arrival order each of the three gets 1/11 of what is served; read ahead at twice the
    // rate it is served, each gets 2/11 while the queue holds the backlog.
    for (int port = 2; port <= 4; port++) EXPECT_GE(served[port] * 11, total * 3 / 2) << "sender " << port;
    EXPECT_GT(dropped, 0u) << "the backlog stayed in the socket";
    // Every datagram read is served, held or dropped; only the sender furthest ahead lost any.
    uint32_t read[5] = {};
    for (size_t i = 0; i < b.at; i++) read[b.rx[i].port] += b.rx[i].n;
    rx_fair_dgram_t d{};
    while (rx_fair_next(q, &d)) served[d.data[0]]++;
    for (int port = 2; port <= 4; port++) EXPECT_EQ(read[port], served[port]) << "sender " << port;
    EXPECT_EQ(read[1] - served[1], dropped);
    rx_fair_destroy(q);
}

TEST(RxFairFill, OneSenderAloneIsReadAheadTwoTurnsAndLosesNothing)
{
    rx_fair_t *q = rx_fair_create(8, 4096, 16);
    ASSERT_NE(nullptr, q);
    Backlog b;
    for (int i = 0; i < 40; i++) b.rx.push_back({1, 8});
    rx_fair_fill_t fill{};
    rx_fair_fill(q, 8, 128, Backlog::recv, &b, &fill);
    EXPECT_EQ(4u, fill.receives);   // 32 datagrams: two turns of 16
    EXPECT_EQ(32u, rx_fair_held(q));
    // Served a turn a pass, the pool fills with its receives and the rest waits in the socket.
    uint32_t dropped = 0;
    for (int pass = 0; pass < 3; pass++) {
        rx_fair_dgram_t d{};
        for (uint32_t budget = rx_fair_run_budget(q, 8); budget > 0 && rx_fair_next(q, &d); budget--) {
        }
        rx_fair_fill(q, 8, 128, Backlog::recv, &b, &fill);
        dropped += fill.dropped;
    }
    EXPECT_EQ(0u, dropped);
    EXPECT_TRUE(rx_fair_full(q));
    EXPECT_GT(b.left(), 0u);
    rx_fair_destroy(q);
}

// A datagram cut short is counted and skipped; the reading goes on behind it.
TEST(RxFairFill, ATruncatedReceiveIsCountedAndSkipped)
{
    rx_fair_t *q = rx_fair_create(8, 64, 16);
    ASSERT_NE(nullptr, q);
    Backlog b;
    b.rx = {{1, 2}, {2, 100}, {3, 2}};
    rx_fair_fill_t fill{};
    rx_fair_fill(q, 8, 128, Backlog::recv, &b, &fill);
    EXPECT_EQ(2u, fill.receives);
    EXPECT_EQ(1u, fill.truncated);
    EXPECT_EQ(2u, rx_fair_senders(q));
    EXPECT_EQ(0u, b.left());
    rx_fair_destroy(q);
}
