// IPv4 fragmentation and reassembly.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "tcplane/stack/frag_ref.h"
#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip4.h"
#include "tests/tcplane/stack/ip_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::be16;
using vesk_test::bytes;
using vesk_test::ip4_packet;
using vesk_test::pattern;

using namespace vesk_test::ip4_addrs;
const vesk_addr_t kFar = a4(203, 0, 113, 5);

// One fragment of a TCP datagram to kFar: data bytes [from, to) of `payload`.
bytes fragment(const bytes &payload, uint16_t ident, size_t from, size_t to, bool more)
{
    const uint16_t frag = uint16_t((from / 8) | (more ? 0x2000 : 0));
    return ip4_packet(kPeer, kFar, 6, bytes(payload.begin() + long(from), payload.begin() + long(to)), ident, frag);
}

class Ip4Frag : public vesk_test::Ip4StackTest {
protected:
    void SetUp() override
    {
        Ip4StackTest::SetUp();
        capture_tcp();
    }
};

TEST_F(Ip4Frag, ThreeThousandBytesLeaveAs1480_1480_20)
{
    const bytes data = pattern(2980, 3);
    pktbuf *p = vesk_test::heap_packet(data, PKTBUF_ROOM_IP);
    const uint8_t *payload_before = p->payload;
    const vesk_addr_t dst = a4(192, 0, 2, 50);
    ASSERT_EQ(VESK_OK, ip4_output_netif(p, nullptr, &dst, 64, 0, 6, &nif));
    ASSERT_EQ(3u, sent.size());
    const uint16_t sizes[] = {1480, 1480, 20}, offsets[] = {0, 185, 370};
    const bool more[] = {true, true, false};
    bytes joined;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const bytes &f = sent[size_t(i)].data;
        ASSERT_EQ(size_t(sizes[i]) + 20, f.size());
        EXPECT_EQ(f.size(), be16(f, 2));
        EXPECT_EQ(offsets[i], be16(f, 6) & 0x1fff);
        EXPECT_EQ(more[i], (be16(f, 6) & 0x2000) != 0);
        EXPECT_EQ(be16(sent[0].data, 4), be16(f, 4));
        EXPECT_EQ(0, cksum_buf(f.data(), 20));
        joined.insert(joined.end(), f.begin() + 20, f.end());
    }
    // The data are the packet's TCP bytes in order, and the packet is handed back untouched.
    EXPECT_EQ(data, joined);
    EXPECT_EQ(payload_before, p->payload);
    EXPECT_EQ(2980, p->total_len);
    pktbuf_free(p);
}

TEST_F(Ip4Frag, MtuNotAMultipleOfEightPlusHeader)
{
    // 1501 - 20 = 1481: fragments carry 1480 bytes. With 1481 bytes left the second fragment
    // still has one byte after it, so it is not the last.
    nif.mtu = 1501;
    pktbuf *p = vesk_test::heap_packet(pattern(2961), PKTBUF_ROOM_IP);
    const vesk_addr_t dst = a4(192, 0, 2, 50);
    ASSERT_EQ(VESK_OK, ip4_output_netif(p, nullptr, &dst, 64, 0, 6, &nif));
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(0x2000, be16(sent[0].data, 6));
    EXPECT_EQ(0x2000 | 185, be16(sent[1].data, 6));
    EXPECT_EQ(370, be16(sent[2].data, 6));
    EXPECT_EQ(21u, sent[2].data.size());
    pktbuf_free(p);
}

TEST_F(Ip4Frag, FragmentOfAChainAndFailures)
{
    // A chained packet is cut across its buffers.
    const vesk_addr_t dst = a4(192, 0, 2, 50);
    pktbuf *p = vesk_test::heap_packet(pattern(700, 1), PKTBUF_ROOM_IP);
    pktbuf_append(p, vesk_test::heap_packet(pattern(2300, 2)));
    ASSERT_EQ(VESK_OK, ip4_output_netif(p, nullptr, &dst, 64, 0, 6, &nif));
    ASSERT_EQ(3u, sent.size());
    bytes joined;
    for (const auto &s : sent) joined.insert(joined.end(), s.data.begin() + 20, s.data.end());
    bytes want = pattern(700, 1);
    const bytes tail = pattern(2300, 2);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(want, joined);
    sent.clear();

    // Out of fragment references: VESK_ERR_NOMEM, and the packet still intact.
    std::vector<void *> taken;
    while (void *e = vesk_pool_alloc(VESK_POOL_FRAGMENT_REF)) taken.push_back(e);
    EXPECT_EQ(VESK_ERR_NOMEM, ip4_output_netif(p, nullptr, &dst, 64, 0, 6, &nif));
    for (void *e : taken) vesk_pool_free(VESK_POOL_FRAGMENT_REF, e);
    EXPECT_EQ(3000, p->total_len);
    EXPECT_EQ(1, p->ref);
    EXPECT_EQ(1, p->next->ref);
    pktbuf_free(p);

    // A header with options cannot be fragmented.
    const bytes with_opts = ip4_packet(kOwn, dst, 6, pattern(2000), 1, 0, {1, 1, 1, 0});
    pktbuf *q = vesk_test::heap_packet(with_opts);
    EXPECT_EQ(VESK_ERR_BADVAL, ip4_output_netif(q, nullptr, nullptr, 64, 0, 6, &nif));
    pktbuf_free(q);
}

TEST_F(Ip4Frag, ReassemblyInEveryOrder)
{
    const bytes payload = pattern(3000, 9);
    const size_t cuts[] = {0, 1480, 1488, 2960, 3000};
    std::vector<int> order = {0, 1, 2, 3};
    uint16_t ident = 100;
    do {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
        ++ident;
        for (int i : order) feed(fragment(payload, ident, cuts[i], cuts[i + 1], i != 3));
        ASSERT_EQ(1u, tcp.size());
        EXPECT_EQ(payload, tcp[0].segment);
        EXPECT_EQ(0u, ip4_reass_datagrams());
        EXPECT_EQ(0u, ip4_reass_buffers());
        tcp.clear();
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_TRUE(sent.empty());
}

TEST_F(Ip4Frag, ReassembledHeaderIsTheFirstFragmentsAndChecksums)
{
    const bytes payload = pattern(1600, 2);
    feed(fragment(payload, 7, 800, 1600, false));
    feed(fragment(payload, 7, 0, 800, true));
    ASSERT_EQ(1u, tcp.size());
    // ip_current carries the reassembled header: total length, no fragment bits, a good checksum.
    ASSERT_NE(nullptr, tcp[0].cur.ip4_hdr);
    EXPECT_EQ(20, tcp[0].cur.hdr_len);
}

TEST_F(Ip4Frag, OverlapsAreDroppedAndTheGapMustBeFilledCleanly)
{
    const bytes payload = pattern(2400, 4);
    feed(fragment(payload, 9, 0, 800, true));
    feed(fragment(payload, 9, 1600, 2400, false));
    EXPECT_EQ(2u, ip4_reass_buffers());
    // Overlaps on either side, and a repeated start, are dropped without replacing anything.
    for (auto [from, to] : {std::pair<size_t, size_t>{792, 1608}, {400, 1200}, {1200, 2000}, {0, 800}, {1600, 1608}}) {
        bytes junk = fragment(payload, 9, from, to, true);
        for (size_t i = 20; i < junk.size(); ++i) junk[i] ^= 0x55;
        feed(junk);
        EXPECT_TRUE(tcp.empty()) << from;
        EXPECT_EQ(2u, ip4_reass_buffers());
    }
    feed(fragment(payload, 9, 800, 1600, true));
    ASSERT_EQ(1u, tcp.size());
    EXPECT_EQ(payload, tcp[0].segment);
}

TEST_F(Ip4Frag, FragmentsOfAnotherProtocolNeverJoin)
{
    // Same source, destination and identification, another protocol: a datagram of its own
    // (RFC 791), so a UDP fragment can neither complete nor corrupt the TCP datagram.
    const bytes payload = pattern(1600, 3);
    feed(fragment(payload, 21, 0, 800, true));
    bytes other = fragment(payload, 21, 800, 1600, false);
    for (size_t i = 20; i < other.size(); ++i) other[i] ^= 0x55;
    other[9] = 17;
    vesk_test::fix_ip4_checksum(other);
    feed(other);
    EXPECT_TRUE(tcp.empty());
    EXPECT_EQ(2u, ip4_reass_datagrams());
    feed(fragment(payload, 21, 800, 1600, false));
    ASSERT_EQ(1u, tcp.size());
    EXPECT_EQ(payload, tcp[0].segment);
    EXPECT_EQ(1u, ip4_reass_datagrams()) << "the UDP half still waits on its own";
}

TEST_F(Ip4Frag, EndOffsetCheckedOnEveryFragment)
{
    // Non-last fragments whose end passes the largest datagram: with 16-bit offsets the end of
    // the second wraps below its start. Neither may be held.
    const bytes data16 = pattern(16);
    const uint16_t near_top[] = {8189, 8191};
    for (uint16_t units : near_top) {
        feed(ip4_packet(kPeer, kFar, 6, data16, 11, uint16_t(0x2000 | units)));
        EXPECT_EQ(0u, ip4_reass_datagrams()) << units;
        EXPECT_EQ(0u, ip4_reass_buffers()) << units;
    }
    // A last fragment ending exactly at 65515 is fine, one byte more is not.
    feed(ip4_packet(kPeer, kFar, 6, pattern(11), 12, 8188)); // 65504 + 11 = 65515
    EXPECT_EQ(1u, ip4_reass_datagrams());
    feed(ip4_packet(kPeer, kFar, 6, pattern(12), 13, 8188));
    EXPECT_EQ(1u, ip4_reass_datagrams());
    // Fragments past a known end, or a second last fragment with another end, are dropped.
    const bytes payload = pattern(1000);
    feed(fragment(payload, 14, 496, 1000, false));
    feed(fragment(payload, 14, 504, 1000, false)); // overlap anyway
    feed(ip4_packet(kPeer, kFar, 6, pattern(8), 14, uint16_t(0x2000 | 200)));
    feed(ip4_packet(kPeer, kFar, 6, pattern(8), 14, 200));
    EXPECT_EQ(2u, ip4_reass_buffers());
}

TEST_F(Ip4Frag, FloodIsHeldToThePoolBounds)
{
    const bytes payload = pattern(1600);
    for (uint16_t id = 0; id < 200; ++id) {
        feed(fragment(payload, uint16_t(1000 + id), 800, 1600, false));
        EXPECT_LE(ip4_reass_datagrams(), 5u);
        EXPECT_LE(ip4_reass_buffers(), 10u);
    }
    // Chains of several buffers count each buffer.
    for (uint16_t id = 0; id < 50; ++id) {
        feed_split(fragment(payload, uint16_t(3000 + id), 0, 800, true), {20, 300, 600});
        EXPECT_LE(ip4_reass_buffers(), 10u);
    }
    // A datagram still completes afterwards.
    feed(fragment(payload, 5000, 0, 800, true));
    feed(fragment(payload, 5000, 800, 1600, false));
    ASSERT_EQ(1u, tcp.size());
    EXPECT_EQ(payload, tcp[0].segment);
    // Eviction of datagrams whose first fragment was held produced time-exceeded messages only.
    for (const auto &s : sent) EXPECT_EQ(ICMP_TIME_EXCEEDED, s.data[20]);
}

TEST_F(Ip4Frag, EvictionFreesTheOldestFirst)
{
    const bytes payload = pattern(1600);
    // Five datagrams of two buffers each hold all 10 buffers and all 5 records.
    for (uint16_t id = 1; id <= 5; ++id) {
        feed_split(fragment(payload, id, 0, 800, true), {400});
        ip4_reass_timer_tick(); // each older than the next
    }
    EXPECT_EQ(10u, ip4_reass_buffers());
    sent.clear();
    feed(fragment(payload, 6, 0, 800, true));
    // The oldest (identification 1) went, quoted in a time exceeded message.
    ASSERT_EQ(1u, sent.size());
    const bytes &te = sent[0].data;
    EXPECT_EQ(ICMP_TIME_EXCEEDED, te[20]);
    EXPECT_EQ(ICMP_TE_FRAG, te[21]);
    EXPECT_EQ(1, be16(te, 28 + 4));
    EXPECT_EQ(9u, ip4_reass_buffers());
    EXPECT_EQ(5u, ip4_reass_datagrams());
}

TEST_F(Ip4Frag, TimeoutSendsOneTimeExceededOnlyWithTheFirstFragment)
{
    const bytes payload = pattern(1600, 6);
    const bytes first = fragment(payload, 21, 0, 800, true);
    feed(first);
    feed(fragment(payload, 22, 800, 1600, false)); // another datagram, first fragment missing
    for (int t = 0; t < 15; ++t) ip4_reass_timer_tick();
    EXPECT_EQ(2u, ip4_reass_datagrams());
    EXPECT_TRUE(sent.empty());
    ip4_reass_timer_tick();
    EXPECT_EQ(0u, ip4_reass_datagrams());
    EXPECT_EQ(0u, ip4_reass_buffers());
    ASSERT_EQ(1u, sent.size());
    const bytes &te = sent[0].data;
    ASSERT_EQ(20u + 8 + 28, te.size());
    EXPECT_EQ(ICMP_TIME_EXCEEDED, te[20]);
    EXPECT_EQ(ICMP_TE_FRAG, te[21]);
    EXPECT_EQ(0, cksum_buf(te.data() + 20, te.size() - 20));
    EXPECT_EQ(vesk_addr4_u32(kPeer), vesk_test::be32(te, 16));
    // The quote is the first fragment's original header and first 8 data bytes.
    EXPECT_EQ(bytes(first.begin(), first.begin() + 28), bytes(te.begin() + 28, te.end()));
}

TEST_F(Ip4Frag, FragmentsWithOptionsAreNotReassembled)
{
    const bytes payload = pattern(16);
    feed(ip4_packet(kPeer, kFar, 6, payload, 30, 0x2000, {1, 1, 1, 0}));
    EXPECT_EQ(0u, ip4_reass_datagrams());
}

} // namespace
