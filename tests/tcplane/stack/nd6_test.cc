/*
 * Builds neighbour-discovery messages byte by byte, feeds them to an attached interface as
 * received packets, and judges the result from the frames collected in sent and from the stack's
 * query functions. The small builders return an ICMPv6 body with zero checksum bytes; nd_packet
 * completes it and puts the IPv6 header in front. Tests move time on with nd_timer_tick, so
 * expiry, probes and retries come at known points. Within a test the steps build on one another,
 * because caches, address states and the interface MTU carry over.
 */
#include "tcplane/stack/nd6.h"

#include <gtest/gtest.h>

#include "tcplane/stack/icmp.h"
#include "tests/tcplane/stack/ip_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;
using vesk_test::be16;
using vesk_test::be32;
using vesk_test::bytes;
using vesk_test::cat;
using vesk_test::ip6_packet;
using vesk_test::pattern;

using namespace vesk_test::ip6_addrs;
const vesk_addr_t kRouter = a6({0xfe80}, {1});
const bytes kPeerMac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

// Solicited-node group of an address: ff02::1:ff followed by its low 24 bits, so 2001:db8::2 gives
// ff02::1:ff00:2.
vesk_addr_t solicited(const vesk_addr_t &a)
{
    vesk_addr_t s = a6({0xff02, 0, 0, 0, 0, 1}, {});
    s.addr[12] = 0xff;
    memcpy(s.addr + 13, a.addr + 13, 3);
    return s;
}

// A neighbour-discovery message from src to dst, hop limit 255 unless said otherwise.
bytes nd_packet(const vesk_addr_t &src, const vesk_addr_t &dst, bytes msg, uint8_t hop_limit = 255)
{
    // The ICMPv6 checksum also covers both IP addresses, so it can be set only here, where src and
    // dst are known. msg is a copy, which leaves the caller's bytes alone.
    vesk_test::icmp6_fix(msg, src, dst);
    return ip6_packet(src, dst, 58, msg, hop_limit);
}

// The length byte counts units of 8 bytes: type, length and a 6-byte address make exactly 1. Type
// 1 carries the sender's link-layer address, type 2 the target's.
bytes ll_option(uint8_t type, const bytes &mac) { return cat({{type, 1}, mac}); }

bytes solicitation(const vesk_addr_t &target, const bytes &opts)
{
    return cat({{135, 0, 0, 0, 0, 0, 0, 0}, bytes(target.addr, target.addr + 16), opts});
}

// In flags, 0x40 means solicited and 0x20 override. The target fills bytes 8 to 23 and options
// start at 24.
bytes advertisement(uint8_t flags, const vesk_addr_t &target, const bytes &opts)
{
    return cat({{136, 0, 0, 0, flags, 0, 0, 0}, bytes(target.addr, target.addr + 16), opts});
}

// A lifetime of 0 says the sender is not a default router, though its options still count. The
// eight zero bytes after it leave the reachable and retransmit times unspecified.
bytes router_adv(const bytes &opts, uint16_t lifetime = 1800)
{
    return cat({{134, 0, 0, 0, 64, 0, uint8_t(lifetime >> 8), uint8_t(lifetime), 0, 0, 0, 0, 0, 0, 0, 0}, opts});
}

bytes mtu_option(uint32_t mtu)
{
    return {5, 1, 0, 0, uint8_t(mtu >> 24), uint8_t(mtu >> 16), uint8_t(mtu >> 8), uint8_t(mtu)};
}

class Nd6 : public vesk_test::StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        attach(a4(169, 254, 0, 1), a4(255, 255, 255, 255), 0, 1500);
        nif.hwaddr_len = 6;
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
        memcpy(nif.hwaddr, mac, 6);
    }
    // A link-local address is unique only on its link, so it carries the interface index as its
    // zone.
    vesk_addr_t own_ll() const
    {
        vesk_addr_t a = a6({0xfe80}, {0, 0, 0, 2});
        a.zone = netif_index(&nif);
        return a;
    }
};

TEST_F(Nd6, DestinationMtuWithAnEmptyCache)
{
    EXPECT_EQ(1500, nd_destination_mtu(&kPeer, &nif));
    EXPECT_EQ(1280, nd_destination_mtu(&kPeer, nullptr));
}

TEST_F(Nd6, RouterAdvertisementMtuOption)
{
    vesk_addr_t src = kRouter;
    // The cases share nif.mtu6, so their order matters: 1400 lowers it from 1500, 1279 is under
    // the IPv6 minimum, 9000 and 70000 are above the 1400 now in force, and 1280 is the lowest
    // value taken.
    struct Case {
        uint32_t mtu;
        uint16_t want;
    } cases[] = {{1400, 1400}, {1279, 1400}, {9000, 1400}, {70000, 1400}, {1280, 1280}}; // never above the current
    for (const auto &c : cases) {
        feed(nd_packet(src, kAllNodes, router_adv(mtu_option(c.mtu))));
        EXPECT_EQ(c.want, nif.mtu6) << c.mtu;
    }
    // Hop limit below 255: ignored.
    nif.mtu6 = 1500;
    // 1300 would be accepted at hop limit 255, so only the hop limit can explain the unchanged
    // 1500. Routers decrement it, hence 255 shows that the sender is on the link.
    feed(nd_packet(src, kAllNodes, router_adv(mtu_option(1300)), 254));
    EXPECT_EQ(1500, nif.mtu6);
}

TEST_F(Nd6, RouterAndPrefixGiveRoutes)
{
    const vesk_addr_t global = a6({0x2001, 0xdb8, 7}, {9});
    EXPECT_EQ(nullptr, nd_route_via(&global));
    // Prefix information option: 4 units of 8 bytes, prefix length 64, flags on-link and
    // autonomous (0xc0), both lifetimes 256 seconds, then 2001:db8:7::, which covers the address
    // in global.
    const bytes pio = cat({{3, 4, 64, 0xc0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 0, 0},
                           {0x20, 0x01, 0x0d, 0xb8, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    // With router lifetime 0 the route found next can come only from the prefix.
    feed(nd_packet(kRouter, kAllNodes, router_adv(pio, 0)));
    EXPECT_EQ(&nif, nd_route_via(&global)); // on-link prefix
    // The router with lifetime 0 still gives no route for other prefixes once its entry expires.
    const vesk_addr_t other = a6({0x2001, 0xdb9}, {1});
    for (int i = 0; i < 2; ++i) nd_timer_tick();
    EXPECT_EQ(nullptr, nd_route_via(&other));
    feed(nd_packet(kRouter, kAllNodes, router_adv({}, 1800)));
    EXPECT_EQ(&nif, nd_route_via(&other)); // a default router
    // Going down forgets it.
    netif_set_down(&nif);
    // Brought up again before asking, so that the null answer shows a forgotten router and not
    // merely an interface that is down.
    netif_set_up(&nif);
    EXPECT_EQ(nullptr, nd_route_via(&other));
}

TEST_F(Nd6, SolicitationsAnsweredOnlyForOwnAddresses)
{
    add_ip6(kOwn);
    // Hop limit 254, another target, a multicast target or no link-layer option: no answer.
    feed(nd_packet(kPeer, solicited(kOwn), solicitation(kOwn, ll_option(1, kPeerMac)), 254));
    // Still sent to the group of kOwn, so it is the target inside the message that rules it out,
    // not the IPv6 destination.
    feed(nd_packet(kPeer, solicited(kOwn), solicitation(a6({0x2001, 0xdb8}, {3}), ll_option(1, kPeerMac))));
    feed(nd_packet(kPeer, solicited(kOwn), solicitation(kAllNodes, ll_option(1, kPeerMac))));
    feed(nd_packet(kPeer, solicited(kOwn), solicitation(kOwn, {})));
    EXPECT_TRUE(sent.empty());

    feed(nd_packet(kPeer, solicited(kOwn), solicitation(kOwn, ll_option(1, kPeerMac))));
    ASSERT_EQ(1u, sent.size());
    // Offsets into the frame: hop limit at 7, source at 8, destination at 24, ICMPv6 from 40 with
    // flags at 44, target at 48 and the option at 64, whose address starts at 66.
    const bytes &na = sent[0].data;
    EXPECT_EQ(255, na[7]);
    EXPECT_EQ(bytes(kOwn.addr, kOwn.addr + 16), bytes(na.begin() + 8, na.begin() + 24));
    EXPECT_EQ(bytes(kPeer.addr, kPeer.addr + 16), bytes(na.begin() + 24, na.begin() + 40));
    EXPECT_EQ(136, na[40]);
    EXPECT_EQ(0x60, na[44]); // solicited, override
    EXPECT_EQ(bytes(kOwn.addr, kOwn.addr + 16), bytes(na.begin() + 48, na.begin() + 64));
    EXPECT_EQ(2, na[64]);
    EXPECT_EQ(bytes(nif.hwaddr, nif.hwaddr + 6), bytes(na.begin() + 66, na.begin() + 72));
    // Only the ICMPv6 part is wrapped, as the pseudo-header is supplied by the call. Summing a
    // message together with its correct checksum gives 0.
    pktbuf *b = vesk_test::heap_packet(bytes(na.begin() + 40, na.end()));
    EXPECT_EQ(0, cksum_pseudo_ip6(b, 58, b->total_len, &kOwn, &kPeer));
    pktbuf_free(b);
    // The solicitation taught us the peer's address, but nothing has confirmed the path to it yet,
    // so after the answer the entry is in DELAY and not REACHABLE.
    EXPECT_EQ(ND_STATE_DELAY, nd_neighbor_state(&kPeer));
}

TEST_F(Nd6, DuplicateAddressDetection)
{
    uint8_t slot = 0;
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&nif, &kOwn, &slot));
    // The timer sends one probe from :: to the solicited-node group, then the address is preferred.
    nd_timer_tick();
    ASSERT_EQ(1u, sent.size());
    const bytes &ns = sent[0].data;
    EXPECT_EQ(bytes(16, 0), bytes(ns.begin() + 8, ns.begin() + 24));
    const vesk_addr_t sn = solicited(kOwn);
    EXPECT_EQ(bytes(sn.addr, sn.addr + 16), bytes(ns.begin() + 24, ns.begin() + 40));
    // 40 bytes of IPv6 header, 8 of ICMPv6 and 16 of target. A probe sent from :: must not carry a
    // source link-layer option.
    EXPECT_EQ(64u, ns.size()); // no link-layer option
    nd_timer_tick();
    EXPECT_EQ(VESK_IP6_PREFERRED, nif.ip6_state[slot]);

    // An unsolicited advertisement for a tentative address marks it duplicated.
    const vesk_addr_t second = a6({0x2001, 0xdb8}, {5});
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&nif, &second, &slot));
    feed(nd_packet(kPeer, kAllNodes, advertisement(0x20, second, ll_option(2, kPeerMac))));
    EXPECT_EQ(VESK_IP6_DUPLICATED, nif.ip6_state[slot]);

    // Someone else probing for our tentative address: we defend with an advertisement to all
    // nodes and give the address up.
    netif_ip6_slot_set_state(&nif, slot, VESK_IP6_INVALID);
    // Adding an address the interface already holds returns its slot, so the slot was cleared
    // first to make the address start again as tentative.
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&nif, &second, &slot));
    sent.clear();
    feed(nd_packet(a6({}), solicited(second), solicitation(second, {})));
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(bytes(kAllNodes.addr, kAllNodes.addr + 16), bytes(sent[0].data.begin() + 24, sent[0].data.begin() + 40));
    // Override without the solicited bit, because this answer goes to a group and not to one
    // asking node.
    EXPECT_EQ(0x20, sent[0].data[44]);
    EXPECT_EQ(VESK_IP6_DUPLICATED, nif.ip6_state[slot]);
}

TEST_F(Nd6, PacketTooBigBelowTheMinimumIsTakenAs1280)
{
    add_ip6(kOwn);
    const vesk_addr_t far = a6({0x2001, 0xdb8, 9}, {9});
    ASSERT_TRUE(nd_cache_destination(&far, 1500));
    // The quoted packet tells the stack which destination the MTU belongs to; kPeer merely reports
    // it. Hop limit 60 is fine here, since such errors may come from distant routers.
    auto too_big = [&](uint32_t mtu) {
        const bytes quoted = ip6_packet(kOwn, far, 6, pattern(40));
        const bytes head = {2, 0, 0, 0, uint8_t(mtu >> 24), uint8_t(mtu >> 16), uint8_t(mtu >> 8), uint8_t(mtu)};
        bytes msg = cat({head, quoted});
        vesk_test::icmp6_fix(msg, kPeer, kOwn);
        feed(ip6_packet(kPeer, kOwn, 58, msg, 60));
    };
    // Small values are raised to 1280 and 100000 is capped at the 16-bit maximum. The last case
    // shows that a later report may also raise the entry.
    struct Case {
        uint32_t mtu;
        uint16_t want;
    } cases[] = {{1400, 1400}, {40, 1280}, {0, 1280}, {1279, 1280}, {100000, 65535}, {1500, 1500}};
    for (const auto &c : cases) {
        too_big(c.mtu);
        EXPECT_EQ(c.want, nd_destination_mtu(&far, &nif)) << c.mtu;
    }
    // After a tiny value, output still cuts fragments of 1232 bytes.
    too_big(48);
    // Taken literally, 48 would leave no room after 40 bytes of IPv6 header and 8 of fragment
    // header. With 1280 the first fragment carries 1232 bytes and the second the other 768; the
    // interface's own 1500 would give a first packet of 1496.
    pktbuf *p = vesk_test::heap_packet(pattern(2000), PKTBUF_ROOM_IP);
    sent.clear();
    ASSERT_EQ(VESK_OK, ip6_output_netif(p, &kOwn, &far, 64, 0, 6, &nif));
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(1280u, sent[0].data.size());
    pktbuf_free(p);
}

TEST_F(Nd6, ResolutionQueueAndAdvertisement)
{
    add_ip6(own_ll());
    vesk_addr_t peer_ll = a6({0xfe80}, {9});
    peer_ll.zone = netif_index(&nif);
    const uint8_t *ll = nullptr;
    // 25 packets for an unresolved neighbour: at most 20 wait, the oldest make room.
    for (int i = 0; i < 25; ++i) {
        // The payload is seeded with i, so the packets can be told apart when the queue is
        // released.
        const bytes pkt = ip6_packet(own_ll(), peer_ll, 59, pattern(4, uint8_t(i)));
        pktbuf *p = vesk_test::heap_packet(pkt);
        EXPECT_EQ(VESK_ERR_PENDING, nd_next_hop_or_queue(&nif, p, &peer_ll, &ll));
        pktbuf_free(p); // the queue holds its own reference
        EXPECT_LE(nd_queued_packets(), 20u);
    }
    EXPECT_EQ(20u, nd_queued_packets());
    EXPECT_EQ(ND_STATE_INCOMPLETE, nd_neighbor_state(&peer_ll));
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(135, sent[0].data[40]); // a multicast solicitation went out
    sent.clear();

    // A solicited advertisement resolves it and releases the queue in order.
    feed(nd_packet(peer_ll, own_ll(), advertisement(0x60, peer_ll, ll_option(2, kPeerMac))));
    EXPECT_EQ(ND_STATE_REACHABLE, nd_neighbor_state(&peer_ll));
    EXPECT_EQ(0u, nd_queued_packets());
    ASSERT_EQ(20u, sent.size());
    // Packets 0 to 4 were pushed out by 20 to 24, so the first one released is number 5.
    EXPECT_EQ(pattern(4, 5), bytes(sent[0].data.begin() + 40, sent[0].data.end()));
    pktbuf *p = vesk_test::heap_packet(ip6_packet(own_ll(), peer_ll, 59, {}));
    ASSERT_EQ(VESK_OK, nd_next_hop_or_queue(&nif, p, &peer_ll, &ll));
    EXPECT_EQ(kPeerMac, bytes(ll, ll + 6));
    pktbuf_free(p);

    // Reachable turns stale after the reachable time, and TCP progress makes it reachable again.
    for (int i = 0; i < 30; ++i) nd_timer_tick();
    EXPECT_EQ(ND_STATE_STALE, nd_neighbor_state(&peer_ll));
    nd_confirm_reachable(&peer_ll);
    EXPECT_EQ(ND_STATE_REACHABLE, nd_neighbor_state(&peer_ll));

    // The interface going down forgets the neighbour.
    netif_set_down(&nif);
    EXPECT_EQ(ND_STATE_NONE, nd_neighbor_state(&peer_ll));
    netif_set_up(&nif);
}

TEST_F(Nd6, UnresolvedNeighbourIsGivenUp)
{
    add_ip6(own_ll());
    vesk_addr_t peer_ll = a6({0xfe80}, {7});
    peer_ll.zone = netif_index(&nif);
    const uint8_t *ll = nullptr;
    pktbuf *p = vesk_test::heap_packet(ip6_packet(own_ll(), peer_ll, 59, {}));
    EXPECT_EQ(VESK_ERR_PENDING, nd_next_hop_or_queue(&nif, p, &peer_ll, &ll));
    pktbuf_free(p);
    for (int i = 0; i < 5; ++i) nd_timer_tick();
    EXPECT_EQ(ND_STATE_NONE, nd_neighbor_state(&peer_ll));
    // Giving up must also drop the queue's references, or the waiting packet would never be freed.
    EXPECT_EQ(0u, nd_queued_packets());
    EXPECT_EQ(3u, sent.size()); // three multicast solicitations in all
}

} // namespace
