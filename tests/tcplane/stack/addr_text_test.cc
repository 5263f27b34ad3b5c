/*
 * Checks the conversion between IPv4 and IPv6 addresses and their text in both directions. Tables
 * of strings go through the parsers, with rejected spellings next to accepted ones, and the IPv6
 * table also writes the parsed address and parses that result again. The writers get exact and
 * too-short buffers to pin the room needed for the terminator. Zone parsing needs an interface, so
 * that test runs on the stack fixture and attaches one first.
 */
#include "tcplane/stack/addr_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/tcplane/stack/stack_fixture.h"

namespace {

using vesk_test::a4;
using vesk_test::a6;

TEST(AddrText, Ip4Parse)
{
    struct Case {
        const char *text;
        int ok;
        uint32_t value;
    } cases[] = {
        {"192.0.2.1", 1, 0xc0000201},  {"0xc0.0.2.1", 1, 0xc0000201}, {"0300.0.2.1", 1, 0xc0000201},
        {"3221225985", 1, 0xc0000201}, {"192.513", 1, 0xc0000201},    {"192.0.513", 1, 0xc0000201},
        {"1.2.3.4 tail", 1, 0x01020304}, {"1.2.3.4\n", 1, 0x01020304}, {"1.2.3.4.5", 0, 0},
        {"256.0.0.1", 0, 0},           {"1.2.3.256", 0, 0},           {"1.2.65536", 0, 0},
        {"1.16777216", 0, 0},          {"08.1.1.1", 0, 0},            {"1..2", 0, 0},
        {"", 0, 0},                    {"1.2.3.4x", 0, 0},            {"0x", 0, 0},
        {"4294967296", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vesk_addr_t a{};
        ASSERT_EQ(c.ok, ip4_addr_from_text(c.text, &a));
        if (c.ok) {
            EXPECT_EQ(c.value, vesk_addr4_u32(a));
            EXPECT_EQ(VESK_ADDR_IP4, a.type);
        }
    }
    EXPECT_EQ(0xffffffffu, ip4_addr_parse("nope"));
    EXPECT_EQ(0x04030201u, ip4_addr_parse("1.2.3.4")); // the bytes as stored in memory
}

TEST(AddrText, Ip4Write)
{
    const vesk_addr_t a = a4(192, 168, 100, 200);
    char buf[16];
    EXPECT_STREQ("192.168.100.200", ip4_addr_to_text_buf(&a, buf, sizeof buf));
    EXPECT_EQ(nullptr, ip4_addr_to_text_buf(&a, buf, 15)); // the terminator does not fit
    const vesk_addr_t z = a4(0, 0, 0, 0);
    EXPECT_STREQ("0.0.0.0", ip4_addr_to_text(&z));
    const vesk_addr_t m1 = a4(255, 255, 255, 0), m2 = a4(255, 0, 255, 0), m3 = a4(0, 0, 0, 0);
    EXPECT_EQ(1, ip4_mask_is_contiguous(&m1));
    EXPECT_EQ(0, ip4_mask_is_contiguous(&m2));
    EXPECT_EQ(1, ip4_mask_is_contiguous(&m3));
}

TEST(AddrText, Ip6RoundTrip)
{
    struct Case {
        const char *text;
        // Writing uses capitals, drops leading zeros and shortens the first run of two or more
        // zero groups, even if a later run is longer: 1:0:0:2:0:0:0:3 becomes 1::2:0:0:0:3. A lone
        // zero group stays as 0.
        const char *written; // nullptr: rejected
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:DB8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:DB8:0:1:1:1:1:1"},
        {"::ffff:192.0.2.1", "::FFFF:192.0.2.1"},
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::", "FE80::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"64:ff9b::192.0.2.33", "64:FF9B::C000:221"},
        {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1::2::3", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {":1:2", nullptr},
        {"1:", nullptr},
        {"g::", nullptr},
        {"::1.2.3", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vesk_addr_t a{};
        ASSERT_EQ(c.written != nullptr ? 1 : 0, ip6_addr_from_text(c.text, &a));
        if (c.written == nullptr) continue;
        EXPECT_EQ(VESK_ADDR_IP6, a.type);
        char buf[40];
        ASSERT_NE(nullptr, ip6_addr_to_text_buf(&a, buf, sizeof buf));
        EXPECT_STREQ(c.written, buf);
        char shorter[40];
        EXPECT_EQ(nullptr, ip6_addr_to_text_buf(&a, shorter, strlen(c.written))); // one short
        vesk_addr_t again{};
        ASSERT_EQ(1, ip6_addr_from_text(buf, &again));
        EXPECT_TRUE(vesk_addr_bytes_eq(a, again));
    }
    const vesk_addr_t v = a6({0x2001, 0xdb8}, {1});
    EXPECT_STREQ("2001:DB8::1", ip6_addr_to_text(&v));
}

TEST(AddrText, EitherFamily)
{
    vesk_addr_t a{};
    EXPECT_EQ(1, ipaddr_from_text("10.0.0.1", &a));
    EXPECT_EQ(VESK_ADDR_IP4, a.type);
    EXPECT_STREQ("10.0.0.1", ipaddr_to_text(&a));
    EXPECT_EQ(1, ipaddr_from_text("::ffff:10.0.0.1", &a));
    // A mapped address keeps the IPv6 type; it is not reduced to the IPv4 address inside it.
    EXPECT_EQ(VESK_ADDR_IP6, a.type);
    EXPECT_EQ(0, ipaddr_from_text(nullptr, &a));
    EXPECT_EQ(nullptr, ipaddr_to_text(nullptr));
}

class ZoneText : public vesk_test::StackTest {};

TEST_F(ZoneText, InterfaceNameSetsTheZone)
{
    attach(a4(10, 0, 0, 1), a4(255, 255, 255, 0), 0);
    // The name takes its number from nif instead of a fixed digit, so the lookup finds this
    // interface whatever number it holds.
    const std::string name = std::string("tn") + std::to_string(nif.num);
    vesk_addr_t a{};
    ASSERT_EQ(1, ip6_addr_from_text(("fe80::1%" + name).c_str(), &a));
    EXPECT_EQ(netif_index(&nif), a.zone);
    EXPECT_EQ(0, ip6_addr_from_text("fe80::1%xx0", &a));
}

} // namespace
