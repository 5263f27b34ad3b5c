// IPv6 fragmentation and reassembly.
#include <gtest/gtest.h>

#include <algorithm>

#include "tcplane/stack/icmp.h"
#include "tcplane/stack/ip6.h"
#include "tests/tcplane/stack/ip_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;
using vesk_test::be16;
using vesk_test::be32;
using vesk_test::bytes;
using vesk_test::cat;
using vesk_test::frag_header;
using vesk_test::ip6_packet;
using vesk_test::opts_header;
using vesk_test::pattern;

using namespace vesk_test::ip6_addrs;

class Ip6Frag : public vesk_test::Ip6StackTest {
protected:
    void SetUp() override
    {
        Ip6StackTest::SetUp();
        capture_tcp();
    }

    // A fragment to kOwn carrying bytes [from, to) of the fragmentable part `data` (whose first
    // header is `inner_nh`), behind the unfragmentable extension headers `front` (first `nh`).
    bytes fragment(const bytes &data, uint32_t ident, size_t from, size_t to, bool more, uint8_t inner_nh = 6,
                   const bytes &front = {}, uint8_t nh = 44)
    {
        return ip6_packet(kPeer, kOwn, nh,
                          cat({front, frag_header(inner_nh, uint16_t(from), more, ident),
                               bytes(data.begin() + long(from), data.begin() + long(to))}));
    }
};

TEST_F(Ip6Frag, FifteenHundredBytesAtTheMinimumMtu)
{
    nif.mtu6 = 1280;
    pktbuf *p = vesk_test::heap_packet(pattern(1460, 5), PKTBUF_ROOM_IP);
    ASSERT_EQ(VESK_OK, ip6_output_netif(p, &kOwn, &kPeer, 64, 0, 6, &nif));
    ASSERT_EQ(2u, sent.size());
    const size_t data[] = {1232, 228};
    const bool more[] = {true, false};
    bytes joined;
    for (int i = 0; i < 2; ++i) {
        const bytes &f = sent[size_t(i)].data;
        ASSERT_EQ(48 + data[i], f.size());
        EXPECT_EQ(44, f[6]);
        EXPECT_EQ(8 + data[i], be16(f, 4));
        EXPECT_EQ(6, f[40]);
        EXPECT_EQ(i == 0 ? 0 : 1232, be16(f, 42) & 0xfff8);
        EXPECT_EQ(more[i], (f[43] & 1) != 0);
        EXPECT_EQ(be32(sent[0].data, 44), be32(f, 44));
        joined.insert(joined.end(), f.begin() + 48, f.end());
    }
    EXPECT_NE(0u, be32(sent[0].data, 44));
    EXPECT_EQ(pattern(1460, 5), joined);
    pktbuf_free(p);
}

TEST_F(Ip6Frag, CallerKeepsItsBufferAndMaySendItAgain)
{
    // A retransmission hands the same buffer down again: fragmenting must not consume it.
    const bytes seg = pattern(3000, 8);
    pktbuf *p = vesk_test::heap_packet(seg, PKTBUF_ROOM_TCP);
    const uint8_t *payload = p->payload;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(VESK_OK, ip6_output_netif(p, &kOwn, &kPeer, 64, 0, 6, &nif));
        EXPECT_EQ(payload, p->payload);
        EXPECT_EQ(3000, p->len);
        EXPECT_EQ(3000, p->total_len);
        EXPECT_EQ(1, p->ref);
        ASSERT_EQ(3u, sent.size());
        bytes joined;
        for (const auto &s : sent) joined.insert(joined.end(), s.data.begin() + 48, s.data.end());
        EXPECT_EQ(seg, joined);
        sent.clear();
    }
    pktbuf_free(p);
}

TEST_F(Ip6Frag, FragmentsReferenceAChain)
{
    pktbuf *p = vesk_test::heap_packet(pattern(1000, 1), PKTBUF_ROOM_IP);
    pktbuf_append(p, vesk_test::heap_packet(pattern(2000, 2)));
    ASSERT_EQ(VESK_OK, ip6_output_netif(p, &kOwn, &kPeer, 64, 0, 6, &nif));
    ASSERT_EQ(3u, sent.size());
    bytes joined;
    for (const auto &s : sent) joined.insert(joined.end(), s.data.begin() + 48, s.data.end());
    EXPECT_EQ(cat({pattern(1000, 1), pattern(2000, 2)}), joined);
    std::vector<void *> taken;
    while (void *e = vesk_pool_alloc(VESK_POOL_FRAGMENT_REF)) taken.push_back(e);
    EXPECT_EQ(VESK_ERR_NOMEM, ip6_output_netif(p, &kOwn, &kPeer, 64, 0, 6, &nif));
    for (void *e : taken) vesk_pool_free(VESK_POOL_FRAGMENT_REF, e);
    EXPECT_EQ(3000, p->total_len);
    pktbuf_free(p);
}

TEST_F(Ip6Frag, ReassemblyInEveryOrderRepairsTheHeaderChain)
{
    const bytes data = pattern(3000, 2);
    const size_t cuts[] = {0, 1448, 1456, 2904, 3000};
    const bytes hbh = opts_header(44, {});
    std::vector<int> order = {0, 1, 2, 3};
    uint32_t ident = 500;
    do {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2] << order[3]);
        ++ident;
        for (int i : order) feed(fragment(data, ident, cuts[i], cuts[i + 1], i != 3, 6, hbh, 0));
        ASSERT_EQ(1u, tcp.size());
        EXPECT_EQ(data, tcp[0].segment);
        // The Fragment header is gone, the hop-by-hop header now names TCP and the payload length
        // covers it and the data.
        const bytes &h = tcp[0].header;
        ASSERT_EQ(48u, h.size());
        EXPECT_EQ(0, h[6]);
        EXPECT_EQ(6, h[40]);
        EXPECT_EQ(3008, be16(h, 4));
        EXPECT_EQ(bytes(hbh.begin() + 1, hbh.end()), bytes(h.begin() + 41, h.end()));
        EXPECT_EQ(0u, ip6_reass_datagrams());
        EXPECT_EQ(0u, ip6_reass_buffers());
        tcp.clear();
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Ip6Frag, AnOverlapAbandonsTheWholeDatagramAnExactDuplicateOnlyItself)
{
    // Two fragments held, [0, 800) and [1600, 2400), then a third (with other bytes) arrives.
    // One that overlaps either abandons the datagram silently: every held fragment is freed, no
    // ICMPv6 error goes out, and the missing middle alone completes nothing. An exact repeat of
    // a held fragment is dropped by itself and the datagram still completes with the first bytes.
    struct Case {
        const char *name;
        size_t from, to;
        bool abandons;
    } const cases[] = {
        {"across both held fragments", 792, 1608, true},
        {"into the first", 400, 1200, true},
        {"into the last", 1200, 2000, true},
        {"same start as the first, longer", 0, 1200, true},
        {"inside the first", 8, 400, true},
        {"exact repeat of the first", 0, 800, false},
        {"exact repeat of the last", 1600, 2400, false},
    };
    const bytes data = pattern(2400, 4);
    uint32_t ident = 9;
    for (const Case &c : cases) {
        ++ident;
        tcp.clear();
        sent.clear();
        feed(fragment(data, ident, 0, 800, true));
        feed(fragment(data, ident, 1600, 2400, false));
        bytes junk = fragment(data, ident, c.from, c.to, c.to != 2400);
        for (size_t i = 48; i < junk.size(); ++i) junk[i] ^= 0x55;
        feed(junk);
        EXPECT_TRUE(tcp.empty()) << c.name;
        EXPECT_TRUE(sent.empty()) << c.name << ": nothing is sent for an overlap";
        EXPECT_EQ(c.abandons ? 0u : 1u, ip6_reass_datagrams()) << c.name;
        EXPECT_EQ(c.abandons ? 0u : 2u, ip6_reass_buffers()) << c.name;
        feed(fragment(data, ident, 800, 1600, true));
        if (c.abandons) {
            EXPECT_TRUE(tcp.empty()) << c.name;
            // The lone middle ages out (no first fragment held: no Time Exceeded either).
            for (int t = 0; t < 70; ++t) ip_reass_timer_tick();
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            ASSERT_EQ(1u, tcp.size()) << c.name;
            EXPECT_EQ(data, tcp[0].segment) << c.name;
        }
        EXPECT_EQ(0u, ip6_reass_datagrams()) << c.name;
        EXPECT_EQ(0u, ip6_reass_buffers()) << c.name;
    }

    // A fragment whose end passes 65535 is dropped, and leaves no record behind.
    feed(ip6_packet(kPeer, kOwn, 44, cat({frag_header(6, 65528, true, 10), pattern(16)})));
    EXPECT_EQ(0u, ip6_reass_datagrams());
}

TEST_F(Ip6Frag, FloodIsHeldToThePoolBounds)
{
    const bytes data = pattern(1600);
    for (uint32_t id = 0; id < 200; ++id) {
        feed(fragment(data, 1000 + id, 800, 1600, false));
        EXPECT_LE(ip6_reass_datagrams(), 5u);
        EXPECT_LE(ip6_reass_buffers(), 10u);
    }
    for (uint32_t id = 0; id < 50; ++id) {
        feed_split(fragment(data, 3000 + id, 0, 800, true), {48, 300, 600});
        EXPECT_LE(ip6_reass_buffers(), 10u);
    }
    feed(fragment(data, 5000, 0, 800, true));
    feed(fragment(data, 5000, 800, 1600, false));
    ASSERT_EQ(1u, tcp.size());
    EXPECT_EQ(data, tcp[0].segment);
}

TEST_F(Ip6Frag, IncompleteDatagramsAgeOutOnTheTimer)
{
    const bytes data = pattern(1600, 6);
    const bytes first = fragment(data, 42, 0, 800, true);
    feed(first);
    feed(fragment(data, 43, 800, 1600, false)); // first fragment never arrives
    for (int t = 0; t < 60; ++t) ip_reass_timer_tick();
    EXPECT_EQ(2u, ip6_reass_datagrams());
    EXPECT_TRUE(sent.empty());
    ip_reass_timer_tick();
    EXPECT_EQ(0u, ip6_reass_datagrams());
    EXPECT_EQ(0u, ip6_reass_buffers());
    // One Time Exceeded (code 1) from the datagram's destination, quoting the first fragment as
    // it arrived.
    ASSERT_EQ(1u, sent.size());
    const bytes &m = sent[0].data;
    EXPECT_EQ(bytes(kOwn.addr, kOwn.addr + 16), bytes(m.begin() + 8, m.begin() + 24));
    EXPECT_EQ(bytes(kPeer.addr, kPeer.addr + 16), bytes(m.begin() + 24, m.begin() + 40));
    EXPECT_EQ(ICMP6_TIME_EXCEEDED, m[40]);
    EXPECT_EQ(ICMP6_TE_FRAG, m[41]);
    EXPECT_EQ(first, bytes(m.begin() + 48, m.end()));
}

TEST_F(Ip6Frag, FullRecordPoolEvictsTheOldest)
{
    const bytes data = pattern(1600);
    for (uint32_t id = 1; id <= 5; ++id) {
        feed(fragment(data, id, 0, 800, true));
        ip6_reass_timer_tick();
    }
    sent.clear();
    feed(fragment(data, 6, 0, 800, true));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(ICMP6_TIME_EXCEEDED, sent[0].data[40]);
    EXPECT_EQ(1u, be32(sent[0].data, 48 + 44)); // the quoted Fragment header's identification
    EXPECT_EQ(5u, ip6_reass_datagrams());
}

} // namespace
