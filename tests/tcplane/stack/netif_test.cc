/*
 * Checks the interface list, naming, flags and address slots by registering up to three interfaces
 * with trivial init callbacks and reading their fields directly. Address changes are observed
 * through a TCP hook that appends to g_changes, so a test can tell both that a change was reported
 * and that an unchanged setting stayed silent. The fixture removes whatever a test registered
 * through add and then requires the global list to be empty, which keeps tests independent.
 */
#include "tcplane/stack/netif.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/tcplane/stack/stack_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;

std::vector<std::pair<vesk_addr_t, bool>> g_changes; // (old address, new one present)

// Copies the old address, so the record stays readable after the interface changes. A null
// new_addr means the address went away without a replacement.
void record_change(const vesk_addr_t *old_addr, const vesk_addr_t *new_addr)
{
    g_changes.push_back({*old_addr, new_addr != nullptr});
}

int plain_init(netif *n)
{
    n->name[0] = 'e';
    n->name[1] = 't';
    return 0;
}
// A nonzero result from init makes netif_add refuse the interface.
int failing_init(netif *) { return 1; }

class Netif : public ::testing::Test {
protected:
    void SetUp() override
    {
        vesk_test::init_once();
        g_changes.clear();
        // Static, because the table has to outlive SetUp: changes are reported during the test
        // body and TearDown.
        static const vesk_tcp_hooks_t hooks{nullptr, record_change, nullptr};
        vesk_tcp_set_hooks(&hooks);
    }
    void TearDown() override
    {
        for (netif *n : added) netif_remove(n);
        vesk_tcp_set_hooks(nullptr);
        EXPECT_EQ(nullptr, netif_list);
    }
    // Registers storage owned by the test and notes it for TearDown. A test that removes an
    // interface itself must also take it out of added, or it would be removed twice.
    netif *add(netif *storage, const vesk_addr_t *ip = nullptr)
    {
        netif *n = netif_add(storage, ip, nullptr, nullptr, nullptr, plain_init, ip_input);
        if (n != nullptr) added.push_back(n);
        return n;
    }
    std::vector<netif *> added;
    netif a{}, b{}, c{};
};

TEST_F(Netif, NumberingAndNames)
{
    ASSERT_EQ(&a, add(&a));
    ASSERT_EQ(&b, add(&b));
    // Only differences are compared, as the counter runs on from earlier tests. The cast makes 255
    // + 1 wrap to 0 like the 8-bit field.
    EXPECT_EQ(b.num, uint8_t(a.num + 1));
    EXPECT_EQ(&b, netif_list); // newest first
    netif_remove(&a);
    added.erase(added.begin());
    ASSERT_EQ(&c, add(&c));
    EXPECT_EQ(c.num, uint8_t(b.num + 1)); // numbers are not given back

    EXPECT_EQ(&b, netif_by_index(netif_index(&b)));
    EXPECT_EQ(nullptr, netif_by_index(0));
    char buf[8];
    // Round trip: the name written to buf must lead back to the same interface and the same index.
    ASSERT_NE(nullptr, netif_index_name(netif_index(&c), buf));
    EXPECT_EQ(&c, netif_by_name(buf));
    EXPECT_EQ(netif_index(&c), netif_name_index(buf));
    EXPECT_EQ(nullptr, netif_index_name(200, buf));
    EXPECT_EQ(nullptr, netif_by_name("etx"));
    EXPECT_EQ(0, netif_name_index("zz1"));
}

TEST_F(Netif, NameWithNumberZero)
{
    // Find the interface numbered 0 (or make the counter wrap to it is impractical): build names
    // for whatever number we get and check the zero rule on the parser itself.
    ASSERT_EQ(&a, add(&a));
    const uint8_t saved = a.num;
    // Set by hand to reach the zero case, where text without digits could be mistaken for number
    // 0.
    a.num = 0;
    EXPECT_EQ(&a, netif_by_name("et0"));
    EXPECT_EQ(nullptr, netif_by_name("etx")); // reads as 0 without the digit zero
    // 256 cut to 8 bits would be 0 and match this interface, so the parser has to reject it by
    // range.
    EXPECT_EQ(nullptr, netif_by_name("et256"));
    EXPECT_EQ(nullptr, netif_by_name("et"));
    a.num = saved;
}

TEST_F(Netif, AddRefusedAndDefaults)
{
    // Refused in turn for a missing init callback, missing storage and a failing init; none may
    // leave an entry in the list.
    EXPECT_EQ(nullptr, netif_add(&a, nullptr, nullptr, nullptr, nullptr, nullptr, ip_input));
    EXPECT_EQ(nullptr, netif_add(nullptr, nullptr, nullptr, nullptr, nullptr, plain_init, ip_input));
    EXPECT_EQ(nullptr, netif_add(&a, nullptr, nullptr, nullptr, nullptr, failing_init, ip_input));
    EXPECT_EQ(nullptr, netif_list);

    ASSERT_EQ(&a, add(&a));
    pktbuf *p = pktbuf_alloc(0, 20, PKTBUF_HEAP);
    const vesk_addr_t d = a4(1, 2, 3, 4);
    // plain_init installs no output functions, so these are the defaults, which report an error
    // and leave p with the caller.
    EXPECT_EQ(VESK_ERR_NETIF, a.output_ip4(&a, p, &d));
    EXPECT_EQ(VESK_ERR_NETIF, a.output_ip6(&a, p, &d));
    pktbuf_free(p);
    EXPECT_EQ(VESK_ERR_BADVAL, ip_input(nullptr, &a));
    for (int i = 0; i < VESK_IP6_SLOTS; ++i) {
        EXPECT_EQ(VESK_IP6_INVALID, a.ip6_state[i]);
        EXPECT_EQ(VESK_ADDR_IP6, a.ip6_addr[i].type);
    }
}

TEST_F(Netif, FlagsDefaultAndRemoval)
{
    const vesk_addr_t ip = a4(169, 254, 0, 1);
    ASSERT_EQ(&a, add(&a, &ip));
    a.flags |= VESK_IF_ACCEPT_ANY;
    netif_set_up(&a);
    netif_set_up(&a);
    netif_set_link_up(&a);
    netif_set_default(&a);
    // Three bits for the three flags switched on; the repeated netif_set_up changes nothing.
    EXPECT_EQ(0x85, a.flags);
    EXPECT_EQ(&a, netif_default);
    a.mtu = 1400;
    a.mtu6 = 1300;
    netif_set_link_down(&a);
    // Losing the link puts the IPv6 MTU back from 1300 to the interface's 1400.
    EXPECT_EQ(1400, a.mtu6);
    netif_set_link_down(&a);
    // Drops the report made when the address was first set, so that only the removal is counted.
    g_changes.clear();
    netif_remove(&a);
    added.clear();
    EXPECT_EQ(nullptr, netif_default);
    EXPECT_FALSE(a.flags & VESK_IF_UP);
    ASSERT_EQ(1u, g_changes.size());
    EXPECT_EQ(0xa9fe0001u, vesk_addr4_u32(g_changes[0].first));
    EXPECT_FALSE(g_changes[0].second);
}

TEST_F(Netif, Ip4AddressChangesTellTcp)
{
    ASSERT_EQ(&a, add(&a));
    EXPECT_TRUE(g_changes.empty()); // 0.0.0.0 to 0.0.0.0
    const vesk_addr_t one = a4(10, 0, 0, 1), two = a4(10, 0, 0, 2), mask = a4(255, 0, 0, 0);
    netif_set_ip4(&a, &one, &mask, nullptr);
    netif_set_ip4(&a, &one, &mask, nullptr); // unchanged: no news
    netif_set_ip4(&a, &two, &mask, nullptr);
    netif_set_ip4(&a, nullptr, nullptr, nullptr);
    ASSERT_EQ(3u, g_changes.size());
    EXPECT_EQ(0u, vesk_addr4_u32(g_changes[0].first));
    EXPECT_EQ(0x0a000001u, vesk_addr4_u32(g_changes[1].first));
    EXPECT_EQ(0x0a000002u, vesk_addr4_u32(g_changes[2].first));
    EXPECT_TRUE(vesk_addr_is_zero(a.ip4_addr));
    EXPECT_TRUE(vesk_addr_is_zero(a.ip4_mask));
}

TEST_F(Netif, Ip6Slots)
{
    ASSERT_EQ(&a, add(&a));
    const vesk_addr_t g1 = a6({0x2001, 0xdb8}, {1}), g2 = a6({0x2001, 0xdb8}, {2}), g3 = a6({0x2001, 0xdb8}, {3});
    const vesk_addr_t ll = a6({0xfe80}, {1});
    uint8_t slot = 0;
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&a, &g1, &slot));
    EXPECT_EQ(1, slot); // slot 0 is kept for a link-local address
    EXPECT_EQ(VESK_IP6_TENTATIVE, a.ip6_state[1]);
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&a, &g1, &slot));
    EXPECT_EQ(1, slot);
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&a, &g2, &slot));
    EXPECT_EQ(2, slot);
    // Slots 1 and 2 are taken and slot 0 does not accept a global address, so a third one fails
    // and slot is set to 255. The link-local address below still fits.
    EXPECT_EQ(VESK_ERR_BADVAL, netif_ip6_slot_add(&a, &g3, &slot));
    EXPECT_EQ(255, slot);
    ASSERT_EQ(VESK_OK, netif_ip6_slot_add(&a, &ll, &slot));
    EXPECT_EQ(0, slot);
    EXPECT_EQ(netif_index(&a), a.ip6_addr[0].zone);
    EXPECT_EQ(0, a.ip6_addr[1].zone);

    EXPECT_EQ(2, netif_ip6_slot_of(&a, &g2));
    vesk_addr_t other_zone = ll;
    // The same 16 bytes in another zone are a different address.
    other_zone.zone = uint8_t(netif_index(&a) + 1);
    EXPECT_EQ(-1, netif_ip6_slot_of(&a, &other_zone));

    g_changes.clear();
    netif_ip6_slot_set_state(&a, 2, VESK_IP6_PREFERRED);
    netif_ip6_slot_set_state(&a, 2, VESK_IP6_DUPLICATED); // valid -> not valid: TCP hears of it
    // One report for two state changes: going from tentative to preferred is silent.
    ASSERT_EQ(1u, g_changes.size());
    EXPECT_TRUE(vesk_addr_bytes_eq(g2, g_changes[0].first));
    EXPECT_FALSE(g_changes[0].second);

    a.hwaddr_len = 6;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(a.hwaddr, mac, 6);
    netif_make_ip6_link_local(&a, 1);
    // The MAC is split around ff:fe and the 0x02 bit of its first byte is flipped, so 00:11:22
    // becomes 02:11:22. The new address replaces the one in slot 0 and starts as tentative.
    const uint8_t want[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
    EXPECT_EQ(0, memcmp(want, a.ip6_addr[0].addr, 16));
    EXPECT_EQ(VESK_IP6_TENTATIVE, a.ip6_state[0]);
}

} // namespace
