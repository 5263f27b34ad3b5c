#include "quic/congestion_control/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "quic/transport/packet_out.h"

namespace {

constexpr uint64_t kT0 = 5'000'000;

// One path's sampler with the send control's part played by the fixture: packets are plain
// records, bytes in flight are counted here, ACKs walk their packets like ACK processing does.
class SamplerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sample.sampler = &sampler;
        sample.send_ctl = reinterpret_cast<fnr_send_ctl_t *>(this);  // any back reference
    }

    fnr_packet_out_t *send(uint64_t now, uint32_t size = 1000)
    {
        pkts.push_back(fnr_packet_out_t{});
        fnr_packet_out_t *po = &pkts.back();
        po->pkt_num = pkts.size() - 1;
        po->po_sz = size;
        po->po_sent_time = now;
        fnr_sample_on_packet_sent(&sampler, po, inflight, now);
        inflight += size;
        return po;
    }

    // One ACK of `acked` at `now`; returns fnr_generate_sample's result.
    int ack(uint64_t now, std::vector<fnr_packet_out_t *> acked, uint64_t min_rtt = 10000)
    {
        fnr_sample_reset(&sample);
        bool first = true;
        for (fnr_packet_out_t *po : acked) {
            if (first) {
                sampler.ctl_prior_delivered = sampler.ctl_delivered;
                sampler.ctl_prior_bytes_in_flight = static_cast<uint32_t>(inflight);
                first = false;
            }
            if (po->delivered_time != 0) {
                inflight -= po->po_sz;
            }
            fnr_update_sample(&sample, &sampler, po, confirmed, now, nullptr);
        }
        fnr_sampler_end_app_limited(&sampler);
        return fnr_generate_sample(&sample, &sampler, inflight, 30000, 31000, min_rtt, now, nullptr);
    }

    fnr_sampler_t sampler{};
    fnr_sample_t sample{};
    std::deque<fnr_packet_out_t> pkts;  // stable addresses
    uint64_t inflight = 0;
    bool confirmed = true;
};

TEST_F(SamplerTest, StampsFromDeliveryState)
{
    fnr_packet_out_t *a = send(kT0);  // empty pipe: intervals restart now
    EXPECT_EQ(sampler.ctl_delivered_time, kT0);
    EXPECT_EQ(sampler.ctl_first_sent_time, kT0);
    EXPECT_EQ(a->delivered_time, kT0);
    EXPECT_EQ(a->first_sent_time, kT0);
    EXPECT_EQ(a->delivered, 0u);
    EXPECT_EQ(a->tx_in_flight, 1000u);
    EXPECT_EQ(a->is_app_limited, 0);

    sampler.ctl_lost_total = 3;
    sampler.ctl_delivered = 7000;
    fnr_packet_out_t *b = send(kT0 + 500, 1200);  // pipe not empty: times kept
    EXPECT_EQ(b->delivered_time, kT0);
    EXPECT_EQ(b->first_sent_time, kT0);
    EXPECT_EQ(b->delivered, 7000u);
    EXPECT_EQ(b->lost, 3u);
    EXPECT_EQ(b->tx_in_flight, 2200u);
}

TEST_F(SamplerTest, SampleFromOneAck)
{
    std::vector<fnr_packet_out_t *> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(send(kT0 + i * 1000));
    }
    sampler.ctl_lost_total = 2;  // declared lost meanwhile
    ASSERT_EQ(ack(kT0 + 50000, {sent[0], sent[1]}), FNR_SAMPLE_VALID);
    EXPECT_EQ(sample.prior_delivered, 0u);
    EXPECT_EQ(sample.prior_time, kT0);
    EXPECT_EQ(sample.ack_elapse, 50000u);
    // Both stamps carry delivered 0: while prior_delivered is 0 each packet takes over, so the
    // later one defines the sample.
    EXPECT_EQ(sample.send_elapse, 1000u);
    EXPECT_EQ(sample.interval, 50000u);
    EXPECT_EQ(sample.delivered, 2000u);
    EXPECT_EQ(sample.acked, 2000u);
    EXPECT_EQ(sample.delivery_rate, 40000u);
    EXPECT_EQ(sample.bytes_inflight, 8000u);
    EXPECT_EQ(sample.prior_inflight, 10000u);
    EXPECT_EQ(sample.total_acked, 2000u);
    EXPECT_EQ(sample.lost_pkts, 2u);
    EXPECT_EQ(sample.total_lost_pkts, 2u);
    EXPECT_EQ(sample.rtt, 30000u);
    EXPECT_EQ(sample.srtt, 31000u);
    EXPECT_EQ(sample.now, kT0 + 50000);
    EXPECT_EQ(sample.po_sent_time, kT0 + 1000);  // last packet walked
    EXPECT_EQ(sample.tx_in_flight, 2000u);
    EXPECT_EQ(sampler.ctl_first_sent_time, kT0 + 1000);  // the defining packet's send time
    EXPECT_EQ(sent[0]->delivered_time, 0u);
    EXPECT_EQ(sent[1]->delivered_time, 0u);
}

// A loss found spurious (the packet was acknowledged after all) leaves the loss count of every
// later sample, also of packets already in flight; one declared before a packet left and
// found spurious after does not take its count below zero.
TEST_F(SamplerTest, SpuriousLossesLeaveTheLossCount)
{
    struct Case {
        const char *name;
        uint32_t lost_before_send;      // declared before the sampled packet left
        uint32_t spurious_before_send;  // of those, found spurious before it left
        uint32_t lost_in_flight;        // declared while it was in flight
        uint32_t spurious_in_flight;    // found spurious while it was in flight (of all so far)
        uint32_t want_lost_pkts;
    };
    const Case cases[] = {
        {"real losses count", 0, 0, 5, 0, 5},
        {"all in-flight losses spurious", 0, 0, 5, 5, 0},
        {"some spurious", 0, 0, 5, 2, 3},
        {"earlier losses found spurious before send", 4, 4, 3, 0, 3},
        {"earlier loss found spurious in flight", 4, 0, 0, 1, 0},
        {"earlier and in-flight ones found spurious", 4, 0, 2, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sampler = fnr_sampler_t{};
        sample = fnr_sample_t{};
        SetUp();
        pkts.clear();
        inflight = 0;
        sampler.ctl_lost_total = c.lost_before_send;
        for (uint32_t i = 0; i < c.spurious_before_send; ++i) {
            fnr_sampler_on_spurious_loss(&sampler);
        }
        fnr_packet_out_t *po = send(kT0);
        sampler.ctl_lost_total += c.lost_in_flight;
        for (uint32_t i = 0; i < c.spurious_in_flight; ++i) {
            fnr_sampler_on_spurious_loss(&sampler);
        }
        ASSERT_EQ(ack(kT0 + 20000, {po}), FNR_SAMPLE_VALID);
        EXPECT_EQ(sample.lost_pkts, c.want_lost_pkts);
        EXPECT_EQ(sample.total_lost_pkts, c.lost_before_send + c.lost_in_flight);  // every declaration
    }
}

// The packet with the larger stamped delivered defines the sample, in whatever order the ACK
// lists them; a packet met twice counts once.
TEST_F(SamplerTest, NewestDeliveredDefinesSampleAndDuplicatesCountOnce)
{
    fnr_packet_out_t *a = send(kT0);
    ASSERT_EQ(ack(kT0 + 20000, {a}), FNR_SAMPLE_VALID);
    fnr_packet_out_t *b = send(kT0 + 21000);
    fnr_packet_out_t *c = send(kT0 + 22000);
    ASSERT_EQ(b->delivered, 1000u);
    sampler.ctl_delivered += 500;  // make c's stamp newer than b's
    fnr_packet_out_t *d = send(kT0 + 23000);
    ASSERT_GT(d->delivered, c->delivered);

    for (auto order : {std::vector<fnr_packet_out_t *>{b, d, c}, std::vector<fnr_packet_out_t *>{d, c, b}}) {
        fnr_sampler_t saved = sampler;
        std::deque<fnr_packet_out_t> saved_pkts = pkts;
        uint64_t saved_inflight = inflight;
        ASSERT_EQ(ack(kT0 + 45000, order), FNR_SAMPLE_VALID);
        EXPECT_EQ(sample.prior_delivered, d->delivered);
        EXPECT_EQ(sample.send_elapse, 23000u - 21000u);  // d's send time - its first_sent_time
        EXPECT_EQ(sampler.ctl_first_sent_time, kT0 + 23000);
        EXPECT_EQ(sample.delivered, sampler.ctl_delivered - d->delivered);
        sampler = saved;
        pkts = saved_pkts;
        inflight = saved_inflight;
    }

    ASSERT_EQ(ack(kT0 + 45000, {b, c, d}), FNR_SAMPLE_VALID);
    uint64_t delivered = sampler.ctl_delivered;
    ASSERT_EQ(ack(kT0 + 46000, {c, d}), FNR_SAMPLE_NO_PRIOR_TIME);  // already sampled
    EXPECT_EQ(sampler.ctl_delivered, delivered);
    EXPECT_EQ(sample.interval, 0u);
}

TEST_F(SamplerTest, RejectsShortAndMissingIntervals)
{
    fnr_packet_out_t *a = send(kT0);
    fnr_packet_out_t *b = send(kT0 + 100);
    // 5 ms of interval on a path with a 10 ms minimum RTT: no trustworthy rate.
    EXPECT_EQ(ack(kT0 + 5000, {a}, 10000), FNR_SAMPLE_BELOW_MIN_RTT);
    EXPECT_EQ(sample.interval, 0u);
    EXPECT_EQ(sample.delivery_rate, 0u);
    // The same at a minimum RTT of 5 ms is valid.
    EXPECT_EQ(ack(kT0 + 5000, {b}, 5000), FNR_SAMPLE_VALID);
    EXPECT_EQ(sample.interval, 5000u);
    // An ACK that sampled nothing.
    EXPECT_EQ(ack(kT0 + 6000, {}), FNR_SAMPLE_NO_PRIOR_TIME);
}

TEST_F(SamplerTest, ResetKeepsBackReferences)
{
    fnr_send_ctl_t *ctl = sample.send_ctl;
    fnr_packet_out_t *a = send(kT0);
    ASSERT_EQ(ack(kT0 + 20000, {a}), FNR_SAMPLE_VALID);
    fnr_sample_reset(&sample);
    EXPECT_EQ(sample.send_ctl, ctl);
    EXPECT_EQ(sample.sampler, &sampler);
    EXPECT_EQ(sample.prior_time, 0u);
    EXPECT_EQ(sample.delivered, 0u);
    EXPECT_EQ(sample.interval, 0u);
    EXPECT_EQ(sample.delivery_rate, 0u);
}

TEST_F(SamplerTest, BeforeHandshakeConfirmationEverySampleIsAppLimited)
{
    confirmed = false;
    fnr_packet_out_t *a = send(kT0);
    ASSERT_EQ(a->is_app_limited, 0);
    ASSERT_EQ(ack(kT0 + 20000, {a}), FNR_SAMPLE_VALID);
    EXPECT_EQ(sample.is_app_limited, 1u);
    confirmed = true;
    fnr_packet_out_t *b = send(kT0 + 21000);
    ASSERT_EQ(ack(kT0 + 41000, {b}), FNR_SAMPLE_VALID);
    EXPECT_EQ(sample.is_app_limited, 0u);
}

TEST_F(SamplerTest, AppLimitedCheckConditions)
{
    struct Case {
        uint64_t cwnd, inflight;
        bool nothing_queued;
        int want;
    };
    // Room for one more packet of 1252 bytes means cwnd >= inflight + 1252 + 16.
    const Case cases[] = {
        {14360, 13092, true, 1},
        {14360, 13093, true, 0},
        {14360, 0, false, 0},
        {14360, 0, true, 1},
    };
    for (const Case &c : cases) {
        fnr_sampler_t s{};
        s.ctl_delivered = 5000;
        EXPECT_EQ(fnr_sample_check_app_limited(&s, c.cwnd, c.inflight, 1252, c.nothing_queued, 0, nullptr), c.want);
        EXPECT_EQ(s.ctl_app_limited, c.want ? 5000 + c.inflight : 0);
    }
    // Nothing delivered and nothing in flight: the mark is 1, not 0.
    fnr_sampler_t empty{};
    EXPECT_EQ(fnr_sample_check_app_limited(&empty, 14360, 0, 1252, true, 0, nullptr), 1);
    EXPECT_EQ(empty.ctl_app_limited, 1u);
}

// Packets sent inside an application-limited period give app-limited samples; the period ends
// once the delivered total passes its mark.
TEST_F(SamplerTest, AppLimitedPeriodMarksPacketsUntilPassed)
{
    fnr_packet_out_t *a = send(kT0);
    ASSERT_EQ(fnr_sample_check_app_limited(&sampler, 14360, inflight, 1252, true, 1, nullptr), 1);
    EXPECT_EQ(sampler.ctl_app_limited, 1000u);  // 0 delivered + 1000 in flight
    fnr_packet_out_t *b = send(kT0 + 1000);
    EXPECT_EQ(b->is_app_limited, 1);

    ASSERT_EQ(ack(kT0 + 20000, {a}), FNR_SAMPLE_VALID);
    EXPECT_EQ(sample.is_app_limited, 0u);
    EXPECT_EQ(sampler.ctl_app_limited, 1000u);  // delivered 1000 is not above the mark yet
    fnr_packet_out_t *c = send(kT0 + 21000);
    EXPECT_EQ(c->is_app_limited, 1);

    ASSERT_EQ(ack(kT0 + 22000, {b}), FNR_SAMPLE_VALID);
    EXPECT_EQ(sample.is_app_limited, 1u);
    EXPECT_EQ(sampler.ctl_app_limited, 0u);  // 2000 delivered: over
    fnr_packet_out_t *d = send(kT0 + 23000);
    EXPECT_EQ(d->is_app_limited, 0);
}

// A link simulation: packets of 1000 bytes sent at send_rate into a bottleneck of link_rate
// with 20 ms of propagation; ACKs may be held and released in batches every `aggregation` us.
// The sampler's interval is the longer of the send and ACK intervals, so its rate is the lower
// of the two: it follows the bottleneck when sending is faster, the send rate when the link is
// faster, and ACK batching never inflates it.
TEST(SamplerLink, RateIsLowerOfSendAndAckRates)
{
    struct Case {
        const char *name;
        uint64_t send_rate, link_rate, aggregation;
    };
    const Case cases[] = {
        {"link-limited", 2'000'000, 1'000'000, 0},
        {"send-limited", 500'000, 2'000'000, 0},
        {"ack-batched", 1'000'000, 4'000'000, 15000},
        {"link-limited-batched", 4'000'000, 1'000'000, 15000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t kSize = 1000, kProp = 20000, kPackets = 2000;
        fnr_sampler_t sampler{};
        fnr_sample_t sample{};
        sample.sampler = &sampler;
        std::vector<fnr_packet_out_t> pkts(kPackets);
        std::vector<uint64_t> ack_at(kPackets);
        uint64_t depart = 0;
        for (uint64_t i = 0; i < kPackets; ++i) {
            uint64_t sent = kT0 + i * kSize * 1000000 / c.send_rate;
            pkts[i].pkt_num = i;
            pkts[i].po_sz = kSize;
            pkts[i].po_sent_time = sent;
            depart = std::max(depart, sent) + kSize * 1000000 / c.link_rate;
            uint64_t at = depart + kProp;
            if (c.aggregation) {
                at = (at + c.aggregation - 1) / c.aggregation * c.aggregation;
            }
            ack_at[i] = at;
        }
        const double expected = static_cast<double>(std::min(c.send_rate, c.link_rate));
        uint64_t inflight = 0, next_send = 0, next_ack = 0, samples = 0;
        double max_rate = 0;
        while (next_ack < kPackets) {
            if (next_send < kPackets && pkts[next_send].po_sent_time < ack_at[next_ack]) {
                fnr_sample_on_packet_sent(&sampler, &pkts[next_send], inflight, pkts[next_send].po_sent_time);
                inflight += kSize;
                ++next_send;
                continue;
            }
            uint64_t now = ack_at[next_ack];
            fnr_sample_reset(&sample);
            sampler.ctl_prior_delivered = sampler.ctl_delivered;
            sampler.ctl_prior_bytes_in_flight = static_cast<uint32_t>(inflight);
            while (next_ack < kPackets && ack_at[next_ack] == now) {
                fnr_update_sample(&sample, &sampler, &pkts[next_ack], true, now, nullptr);
                inflight -= kSize;
                ++next_ack;
            }
            fnr_sampler_end_app_limited(&sampler);
            if (fnr_generate_sample(&sample, &sampler, inflight, kProp, kProp, kProp, now, nullptr) !=
                FNR_SAMPLE_VALID) {
                continue;
            }
            double rate = static_cast<double>(sample.delivery_rate);
            max_rate = std::max(max_rate, rate);
            if (next_ack > kPackets / 2) {  // past start-up
                EXPECT_NEAR(rate, expected, expected * 0.06) << "at ack " << next_ack;
                ++samples;
            }
        }
        EXPECT_GT(samples, 10u);
        EXPECT_LE(max_rate, expected * 1.06);
    }
}

}  // namespace
