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

}  // namespace
