// The unauthenticated connections by source: counts per source, the oldest connection of the
// source holding the most as connections come and go, and keys of the two lengths kept apart.
#include "tunnel/pending_sources.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct Conn {
    pending_node_t node{};
    int id = 0;
};

const uint8_t kA[4] = {10, 0, 0, 1};
const uint8_t kB[4] = {10, 0, 0, 2};
const uint8_t kA6[8] = {10, 0, 0, 1, 0, 0, 0, 0};   // the same first bytes as kA, an IPv6 /64

int oldest(const pending_sources_t &t)
{
    const void *o = t.oldest_of_largest();
    return o == nullptr ? -1 : static_cast<const Conn *>(o)->id;
}

TEST(PendingSources, TheOldestOfTheSourceHoldingTheMostFollowsAddsAndRemoves)
{
    pending_sources_t t(42);
    std::array<Conn, 6> c{};
    for (int i = 0; i < 6; ++i) c[static_cast<size_t>(i)].id = i;
    EXPECT_EQ(-1, oldest(t));
    // A: 0; B: 1, 2; A: 3, 4 — A holds three (0 its oldest), B two.
    ASSERT_TRUE(t.add(&c[0].node, &c[0], kA, 4));
    ASSERT_TRUE(t.add(&c[1].node, &c[1], kB, 4));
    ASSERT_TRUE(t.add(&c[2].node, &c[2], kB, 4));
    EXPECT_EQ(1, oldest(t));   // B holds the most
    ASSERT_TRUE(t.add(&c[3].node, &c[3], kA, 4));
    ASSERT_TRUE(t.add(&c[4].node, &c[4], kA, 4));
    EXPECT_EQ(3u, t.count(kA, 4));
    EXPECT_EQ(2u, t.count(kB, 4));
    EXPECT_EQ(3u, t.largest());
    EXPECT_EQ(0, oldest(t));
    // A's oldest goes: A and B hold two each; B came to two first.
    t.remove(&c[0].node);
    EXPECT_EQ(2u, t.largest());
    EXPECT_EQ(1, oldest(t));
    // A connection from the middle of B's: its other one is then B's oldest.
    t.remove(&c[1].node);
    EXPECT_EQ(3, oldest(t));
    t.remove(&c[3].node);
    t.remove(&c[4].node);
    EXPECT_EQ(0u, t.count(kA, 4));
    EXPECT_EQ(1u, t.sources());
    EXPECT_EQ(2, oldest(t));
    t.remove(&c[2].node);
    t.remove(&c[2].node);   // again: nothing
    EXPECT_EQ(0u, t.sources());
    EXPECT_EQ(0u, t.largest());
    EXPECT_EQ(-1, oldest(t));
    // A node can be entered again once it left.
    ASSERT_TRUE(t.add(&c[2].node, &c[2], kB, 4));
    EXPECT_EQ(2, oldest(t));
}

TEST(PendingSources, KeysOfEachLengthAreTheirOwnAndAnEmptyKeyIsRefused)
{
    pending_sources_t t(7);
    Conn a, a6, none;
    ASSERT_TRUE(t.add(&a.node, &a, kA, 4));
    ASSERT_TRUE(t.add(&a6.node, &a6, kA6, 8));
    EXPECT_EQ(1u, t.count(kA, 4));
    EXPECT_EQ(1u, t.count(kA6, 8));
    EXPECT_EQ(2u, t.sources());
    EXPECT_FALSE(t.add(&none.node, &none, kA, 0));
    EXPECT_FALSE(t.add(&a.node, &a, kA, 4)) << "a node already entered";
    EXPECT_EQ(1u, t.count(kA, 4));
}

}  // namespace
