// The hold buffer for datagrams written during a received batch: what joins what is held, what
// is refused (so the caller sends the held ones first), and that the bytes are its own copies.
#include "tunnel/udp_stage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

sockaddr_in addr4(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

const sockaddr *sa(const sockaddr_in &a) { return reinterpret_cast<const sockaddr *>(&a); }

class UdpStage : public ::testing::Test {
protected:
    void SetUp() override
    {
        st_ = std::make_unique<udp_stage_t>();
        udp_stage_clear(st_.get());
    }

    // One batch of `count` datagrams of `len` bytes, the i-th filled with fill + i.
    std::vector<iovec> batch(unsigned count, size_t len, uint8_t fill)
    {
        std::vector<iovec> iov;
        for (unsigned i = 0; i < count; i++) {
            bufs_.emplace_back(len, static_cast<uint8_t>(fill + i));
            iov.push_back({bufs_.back().data(), len});
        }
        return iov;
    }

    bool take(const void *owner, uint64_t path, const std::vector<iovec> &iov, const sockaddr_in &peer)
    {
        return udp_stage_take(st_.get(), owner, path, iov.data(), static_cast<unsigned>(iov.size()), sa(peer),
                              sizeof peer);
    }

    std::unique_ptr<udp_stage_t> st_;
    std::vector<std::vector<uint8_t>> bufs_;
    const int owner_a_ = 0, owner_b_ = 0;
    const sockaddr_in peer_ = addr4("192.0.2.1", 4433);
};

TEST_F(UdpStage, HoldsCopiesInOrderForOneOwnerPathAndPeer)
{
    EXPECT_TRUE(udp_stage_empty(st_.get()));
    ASSERT_TRUE(take(&owner_a_, 3, batch(2, 60, 0x10), peer_));
    ASSERT_TRUE(take(&owner_a_, 3, batch(1, 1200, 0x20), peer_));
    // The engine reuses its buffers once the write returns: what is held must not change.
    for (auto &b : bufs_) std::memset(b.data(), 0xee, b.size());
    ASSERT_EQ(3u, st_->count);
    const size_t lens[] = {60, 60, 1200};
    const uint8_t fills[] = {0x10, 0x11, 0x20};
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_EQ(lens[i], st_->iov[i].iov_len);
        const auto *p = static_cast<const uint8_t *>(st_->iov[i].iov_base);
        EXPECT_EQ(std::vector<uint8_t>(lens[i], fills[i]), std::vector<uint8_t>(p, p + lens[i])) << "datagram " << i;
    }
    EXPECT_EQ(&owner_a_, st_->owner);
    EXPECT_EQ(3u, st_->path_id);
    ASSERT_EQ(sizeof peer_, st_->peer_len);
    EXPECT_EQ(0, std::memcmp(st_->peer, &peer_, sizeof peer_));
    udp_stage_clear(st_.get());
    EXPECT_TRUE(udp_stage_empty(st_.get()));
    // Cleared, it takes another owner.
    EXPECT_TRUE(take(&owner_b_, 0, batch(1, 60, 0), addr4("192.0.2.9", 1)));
}

TEST_F(UdpStage, RefusesWhatCannotJoinAndStaysUnchanged)
{
    const sockaddr_in other_port = addr4("192.0.2.1", 4434);
    struct Case {
        const char *name;
        const void *owner;
        uint64_t path;
        unsigned count;
        size_t len;
        const sockaddr_in *peer;
    };
    const Case cases[] = {
        {"another owner", &owner_b_, 1, 1, 60, &peer_},
        {"another path", &owner_a_, 2, 1, 60, &peer_},
        {"another peer", &owner_a_, 1, 1, 60, &other_port},
        {"more datagrams than are left", &owner_a_, 1, kUdpStageDatagrams - 1, 16, &peer_},
        {"more bytes than are left", &owner_a_, 1, 1, kUdpStageBytes - 100 + 1, &peer_},
        {"an empty batch", &owner_a_, 1, 0, 60, &peer_},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(take(&owner_a_, 1, batch(2, 50, 1), peer_));
        EXPECT_FALSE(take(c.owner, c.path, batch(c.count, c.len, 7), *c.peer));
        EXPECT_EQ(2u, st_->count);
        EXPECT_EQ(100u, st_->used);
        EXPECT_EQ(&owner_a_, st_->owner);
    }
    // Exactly full, by count and by bytes, is still taken.
    SetUp();
    ASSERT_TRUE(take(&owner_a_, 1, batch(kUdpStageDatagrams - 1, 16, 0), peer_));
    EXPECT_TRUE(take(&owner_a_, 1, batch(1, kUdpStageBytes - (kUdpStageDatagrams - 1) * 16, 0), peer_));
    EXPECT_EQ(kUdpStageDatagrams, st_->count);
    EXPECT_EQ(kUdpStageBytes, st_->used);
    // A peer address larger than the stage keeps is never held.
    SetUp();
    sockaddr_storage big{};
    const std::vector<iovec> one = batch(1, 10, 0);
    EXPECT_FALSE(udp_stage_take(st_.get(), &owner_a_, 0, one.data(), 1, reinterpret_cast<const sockaddr *>(&big),
                                sizeof st_->peer + 1));
}

}  // namespace

// What udp_stage_hold sends through the owner's send, and in which order.
struct SendLog {
    std::vector<std::vector<size_t>> calls;   // datagram lengths of each call
    int refuse_after = -1;                    // calls taken before the socket refuses (-1: never)
    static ssize_t send(void *arg, const void *, uint64_t, const struct iovec *msgs, unsigned count,
                        const struct sockaddr *, uint32_t)
    {
        auto *log = static_cast<SendLog *>(arg);
        if (log->refuse_after >= 0 && static_cast<int>(log->calls.size()) >= log->refuse_after) return -2;
        std::vector<size_t> lens;
        for (unsigned i = 0; i < count; i++) lens.push_back(msgs[i].iov_len);
        log->calls.push_back(lens);
        return count;
    }
};

TEST_F(UdpStage, HoldSendsWhatIsHeldBeforeABatchItDoesNotKeep)
{
    SendLog log;
    auto hold = [&](const void *owner, const std::vector<iovec> &iov) {
        return udp_stage_hold(st_.get(), owner, 1, iov.data(), static_cast<unsigned>(iov.size()), sa(peer_),
                              sizeof peer_, SendLog::send, &log);
    };
    // Small batches of one owner join; another owner's sends the first ones, then is held.
    ASSERT_TRUE(hold(&owner_a_, batch(2, 60, 0)));
    ASSERT_TRUE(hold(&owner_a_, batch(1, 70, 0)));
    EXPECT_TRUE(log.calls.empty());
    ASSERT_TRUE(hold(&owner_b_, batch(1, 80, 0)));
    ASSERT_EQ(1u, log.calls.size());
    EXPECT_EQ((std::vector<size_t>{60, 60, 70}), log.calls[0]);
    EXPECT_EQ(1u, st_->count);
    // A large batch is never copied: what is held leaves first, the caller sends the batch.
    EXPECT_FALSE(hold(&owner_b_, batch(kUdpStageLargeBatch, 100, 0)));
    ASSERT_EQ(2u, log.calls.size());
    EXPECT_EQ((std::vector<size_t>{80}), log.calls[1]);
    EXPECT_TRUE(udp_stage_empty(st_.get()));
    // One just below the bound is held.
    EXPECT_TRUE(hold(&owner_b_, batch(kUdpStageLargeBatch - 1, 100, 0)));
    // When the socket refuses what was held, nothing more is held: the caller's own send then
    // reports the refusal to the engine.
    udp_stage_clear(st_.get());
    ASSERT_TRUE(hold(&owner_a_, batch(1, 60, 0)));
    log.refuse_after = static_cast<int>(log.calls.size());
    EXPECT_FALSE(hold(&owner_b_, batch(1, 60, 0)));
    EXPECT_TRUE(udp_stage_empty(st_.get()));
}
