// The addresses the IP-layer tests share and the fixtures that set the interface up with them.
#pragma once

#include "tests/tcplane/stack/stack_fixture.h"

namespace vesk_test {

// IPv4: the interface's own address with a /32 mask, and a peer beyond it.
namespace ip4_addrs {
inline const vesk_addr_t kOwn = a4(169, 254, 0, 1);
inline const vesk_addr_t kHost32 = a4(255, 255, 255, 255);
inline const vesk_addr_t kPeer = a4(10, 7, 0, 2);
} // namespace ip4_addrs

// IPv6: a peer and the interface's own global address on 2001:db8::/64, and all-nodes.
namespace ip6_addrs {
inline const vesk_addr_t kPeer = a6({0x2001, 0xdb8}, {1});
inline const vesk_addr_t kOwn = a6({0x2001, 0xdb8}, {2});
inline const vesk_addr_t kAllNodes = a6({0xff02}, {1});
} // namespace ip6_addrs

// The interface attached as 169.254.0.1/32 accepting any destination (MTU 1500).
class Ip4StackTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        attach(ip4_addrs::kOwn, ip4_addrs::kHost32, VESK_IF_ACCEPT_ANY, 1500);
    }
};

// The same interface with 2001:db8::2 added as its IPv6 address.
class Ip6StackTest : public Ip4StackTest {
protected:
    void SetUp() override
    {
        Ip4StackTest::SetUp();
        add_ip6(ip6_addrs::kOwn);
    }
};

} // namespace vesk_test
