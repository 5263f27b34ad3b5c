// The send engine: sequence numbers and flow-start marks, what a packet that was not sent
// leaves behind, which flows the rules stamp, and the flow table limit.
#include <gtest/gtest.h>

#include "tests/tunnel/reorder_fixture.h"

namespace {

using namespace halyx::test;

class Sender {
public:
    explicit Sender(halyx_reorder_config_t cfg)
    {
        cfg.enabled = 1;
        tx = reorder_tx_create(&cfg, 3);
    }
    explicit Sender(const halyx_reorder_config_t &cfg, bool) { tx = reorder_tx_create(&cfg, 3); }
    ~Sender() { reorder_tx_free(tx); }

    int stamp(const std::vector<uint8_t> &pkt, size_t room = 1400) { return reorder_tx_stamp(tx, pkt.data(), pkt.size(), now_us, room, &last); }
    uint64_t seq() const
    {
        uint64_t s = 0;
        for (int i = 2; i < 8; ++i) s = s << 8 | last.header[i];
        return s;
    }
    bool flow_start() const { return (last.header[1] & kReorderFlagFlowStart) != 0; }
    void commit() { reorder_tx_commit(tx, &last, now_us); }

    reorder_tx_t *tx = nullptr;
    reorder_stamp_t last{};
    uint64_t now_us = 5000000;
};

TEST(ReorderTx, FirstPacketsOfAFlowCarryTheFlowStartMark)
{
    Sender s(reorder_defaults());   // reset_mark_packets 8
    const auto pkt = udp_packet(0);
    for (uint64_t i = 0; i < 10; ++i) {
        ASSERT_EQ(REORDER_STAMPED, s.stamp(pkt));
        EXPECT_EQ(kReorderType, s.last.header[0]);
        EXPECT_EQ(i, s.seq());
        EXPECT_EQ(i < 8, s.flow_start()) << i;
        EXPECT_EQ(i < 8 ? 8 - i : 0, reorder_tx_flow_marks_left(s.last.flow));
        s.commit();
    }
    // Another flow numbers from 0.
    ASSERT_EQ(REORDER_STAMPED, s.stamp(udp_packet(0, 4001)));
    EXPECT_EQ(0u, s.seq());
    EXPECT_TRUE(s.flow_start());
    EXPECT_EQ(2u, reorder_tx_counters(s.tx).flows_created);
}

TEST(ReorderTx, UnsentPacketsUseNoSequenceNumber)
{
    Sender s(reorder_defaults());
    const auto pkt = udp_packet(0, 4000, 100);   // 128 bytes
    ASSERT_EQ(REORDER_STAMPED, s.stamp(pkt));
    s.commit();
    EXPECT_EQ(REORDER_TOO_BIG, s.stamp(pkt, 135)) << "128 + 8 bytes exceed a room of 135";
    s.commit();   // nothing: not stamped for sending
    EXPECT_EQ(REORDER_STAMPED, s.stamp(pkt, 136));
    EXPECT_EQ(1u, s.seq());
    // Stamped but never committed (the datagram send failed): the next one reuses the number.
    EXPECT_EQ(REORDER_STAMPED, s.stamp(pkt));
    EXPECT_EQ(1u, s.seq());
}

TEST(ReorderTx, PacketsThatAreNeverStamped)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> pkt;
    };
    const std::vector<Case> cases = {
        {"TCP", Ip4{.proto = 6, .payload = 10}.build()},
        {"ICMP", Ip4{.proto = 1, .payload = 10}.build()},
        {"an IPv4 fragment", Ip4{.proto = 17, .payload = 10, .frag = 0x2000}.build()},
        {"IPv6 behind a fragment header", Ip6{.next = 17, .ext_types = {44}}.build()},
        {"a truncated UDP header", Ip4{.proto = 17, .truncate = 27}.build()},
        {"empty", {}},
    };
    Sender s(reorder_defaults());
    for (const Case &c : cases) EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(c.pkt)) << c.what;
    EXPECT_EQ(0u, reorder_tx_counters(s.tx).flows_created);
    Sender off(reorder_defaults(), false);   // enabled 0
    EXPECT_EQ(REORDER_NOT_STAMPED, off.stamp(udp_packet(0)));
    EXPECT_EQ(REORDER_STAMPED, s.stamp(Ip6{.next = 17, .payload = 20, .ext_types = {0, 60}}.build()))
        << "IPv6 UDP behind options";
}

TEST(ReorderTx, RulesDecideWhichFlowsAreStamped)
{
    auto cfg = reorder_defaults();
    const uint32_t profiles[] = {HALYX_REORDER_QUIC_BULK, HALYX_REORDER_LOW_LATENCY, HALYX_REORDER_DEFAULT_UDP,
                                 HALYX_REORDER_CELLULAR_BOND, HALYX_REORDER_FIBER_LTE};
    cfg.rule_count = 5;
    for (uint32_t i = 0; i < 5; ++i) {
        cfg.rules[i].proto = 17;
        cfg.rules[i].port = static_cast<uint16_t>(6000 + i);
        cfg.rules[i].profile = profiles[i];
    }
    Sender s(cfg);
    auto flow = [](uint16_t sport, uint16_t dport) { return Ip4{.proto = 17, .sport = sport, .dport = dport, .payload = 20}.build(); };
    EXPECT_EQ(REORDER_STAMPED, s.stamp(flow(1111, 6000))) << "quic_bulk by destination port";
    EXPECT_EQ(REORDER_STAMPED, s.stamp(flow(6000, 1111))) << "quic_bulk by source port";
    EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(flow(1111, 6001))) << "low_latency";
    EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(flow(1111, 6002))) << "default_udp";
    EXPECT_EQ(REORDER_STAMPED, s.stamp(flow(1111, 6003))) << "cellular_bond";
    EXPECT_EQ(REORDER_STAMPED, s.stamp(flow(1111, 6004))) << "fiber_lte";
    EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(flow(1111, 7000))) << "no rule matches";
    EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(flow(1111, 6001))) << "the decision stays with the flow";
}

TEST(ReorderTx, FullTableEvictsOnlyIdleFlows)
{
    auto cfg = reorder_defaults();   // egress_idle_sec 300
    cfg.max_flows = 1;
    Sender s(cfg);
    ASSERT_EQ(REORDER_STAMPED, s.stamp(udp_packet(0, 1)));
    s.commit();
    s.now_us += 299ull * 1000000;
    EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(udp_packet(0, 2))) << "the first flow was used 299 s ago";
    EXPECT_EQ(1u, reorder_tx_counters(s.tx).flows_refused);
    s.now_us += 1000001;
    EXPECT_EQ(REORDER_STAMPED, s.stamp(udp_packet(0, 2)));
    EXPECT_EQ(1u, reorder_tx_counters(s.tx).flows_evicted);
    s.commit();
    EXPECT_EQ(REORDER_NOT_STAMPED, s.stamp(udp_packet(0, 1))) << "now the second one holds the table";
}

TEST(ReorderTx, NullArguments)
{
    EXPECT_EQ(nullptr, reorder_tx_create(nullptr, 0));
    reorder_tx_free(nullptr);
    reorder_stamp_t st{};
    const auto pkt = udp_packet(0);
    EXPECT_EQ(REORDER_NOT_STAMPED, reorder_tx_stamp(nullptr, pkt.data(), pkt.size(), 0, 1400, &st));
    reorder_tx_commit(nullptr, &st, 0);
}

}  // namespace
