// Black-hole detection, the fall back to the base size and the re-framing of packets built
// larger than the current size, over a bare connection with path 0 and fake socket callbacks.
#include "quic/transport/conn_pmtud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "quic/include/fnr_result.h"
#include "quic/recovery/ack_processing.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn_hooks.h"
#include "quic/transport/conn_timer.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/timer.h"
#include "tests/quic/transport/conn_send_fixture.h"

namespace {

constexpr uint64_t kBit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// One frame of a test packet.
struct FrameSpec {
    enum Kind { max_data, stream, datagram, ack } kind;
    uint64_t stream_id = 0;
    uint64_t offset = 0;
    uint32_t len = 0;
    bool fin = false;
};

uint8_t data_byte(uint64_t stream_id, uint64_t offset) { return static_cast<uint8_t>(stream_id * 7 + offset * 13); }

class ConnPmtudTest : public SendFixture {
protected:
    void SetUp() override
    {
        SendFixture::SetUp();
        conn_->pmtud_on = 1;
        conn_->pmtud_base_size = 1200;
        conn_->conn_settings.probing_pkt_out_size = 1420;
        conn_->conn_settings.pmtud_probing_interval = 500000;
    }

    void set_size(uint64_t size)
    {
        conn_->pmtud_pkt_size = size;
        path_->path_mtu = size;
        fnr_send_queue_set_packet_size(q_, static_cast<uint32_t>(size));
    }

    // A 1-RTT packet on the send list built at 1420 bytes with the given frames.
    fnr_packet_out_t *build(const std::vector<FrameSpec> &frames)
    {
        fnr_packet_out_t *po = fnr_write_new_packet(conn_, FNR_PTYPE_SHORT_HEADER);
        EXPECT_NE(po, nullptr);
        if (po == nullptr) {
            return nullptr;
        }
        po->po_buf_size = 1420;
        for (const FrameSpec &f : frames) {
            uint8_t *p = po->po_buf + po->po_sz;
            const uint8_t *end = po->po_buf + po->po_buf_size;
            int n = -1;
            switch (f.kind) {
            case FrameSpec::max_data:
                n = fnr_gen_max_data_frame(p, end, 1 << 20);
                po->po_frame_types |= kBit(FNR_FRAME_TYPE_MAX_DATA);
                break;
            case FrameSpec::stream: {
                std::vector<uint8_t> data(f.len);
                for (uint32_t i = 0; i < f.len; i++) {
                    data[i] = data_byte(f.stream_id, f.offset + i);
                }
                size_t w = 0;
                fnr_stream_frame_layout_t layout{};
                n = fnr_gen_stream_frame(p, end, f.stream_id, f.offset, f.fin, data.data(), data.size(), &w, &layout);
                EXPECT_EQ(w, f.len);
                fnr_po_stream_frame_t &sf = po->po_stream_frames[po->po_stream_frames_count++];
                sf = fnr_po_stream_frame_t{};
                sf.ps_stream_id = f.stream_id;
                sf.ps_offset = f.offset;
                sf.ps_length = f.len;
                sf.ps_has_data = f.len > 0;
                sf.ps_is_fin = f.fin;
                po->po_frame_types |= kBit(FNR_FRAME_TYPE_STREAM);
                break;
            }
            case FrameSpec::datagram: {
                std::vector<uint8_t> data(f.len, 0xd7);
                n = fnr_gen_datagram_frame(p, end, data.data(), data.size());
                po->po_frame_types |= kBit(FNR_FRAME_TYPE_DATAGRAM);
                break;
            }
            case FrameSpec::ack: {
                const uint8_t a[] = {0x02, 0x05, 0x00, 0x00, 0x05};
                po->po_ack_start = po->po_sz;
                memcpy(p, a, sizeof(a));
                n = sizeof(a);
                po->po_frame_types |= kBit(FNR_FRAME_TYPE_ACK);
                po->po_largest_ack = 5;
                break;
            }
            }
            EXPECT_GT(n, 0);
            po->po_sz += static_cast<uint32_t>(n);
        }
        return po;
    }

    // The packets of a list in the order the scheduler takes them (from the tail).
    static std::vector<fnr_packet_out_t *> in_send_order(fnr_list_head_t *l)
    {
        std::vector<fnr_packet_out_t *> v;
        for (fnr_list_head_t *p = l->prev; p != l; p = p->prev) {
            v.push_back(fnr_packet_out_from_link(p));
        }
        return v;
    }
};

// What a set of packets carries, read back from their bytes.
struct Carried {
    std::map<uint64_t, uint64_t> next_offset;   // per stream: end of the data seen so far
    std::map<uint64_t, int> fins;
    std::map<uint32_t, int> other;              // frame-type bit -> count, STREAM and PADDING aside
    bool ok = true;
};

// Reads po's frames, checking that its STREAM data continues each stream where the previous
// packet stopped, that the bytes are the stream's, and that the packet's stream records and frame
// types say what the bytes say.
void read_packet(const fnr_packet_out_t *po, Carried *c)
{
    fnr_frame_parse_ctx_t ctx{};
    ctx.pns = po->pns;
    ctx.peer_ack_delay_exponent = 3;
    ctx.max_datagram_frame_size = UINT64_MAX;
    const uint8_t *p = po->po_payload;
    const uint8_t *end = po->po_buf + po->po_sz;
    uint32_t rec = 0;
    bool stream_seen = false;
    while (p < end) {
        fnr_frame_t f{};
        int n = fnr_frame_any_parse(p, end, &ctx, &f);
        ASSERT_GT(n, 0);
        if (f.bit == FNR_FRAME_TYPE_STREAM) {
            stream_seen = true;
            EXPECT_EQ(f.stream.offset, c->next_offset[f.stream.stream_id]) << "stream " << f.stream.stream_id;
            for (uint64_t i = 0; i < f.stream.length; i++) {
                if (f.stream.data[i] != data_byte(f.stream.stream_id, f.stream.offset + i)) {
                    c->ok = false;
                }
            }
            c->next_offset[f.stream.stream_id] = f.stream.offset + f.stream.length;
            c->fins[f.stream.stream_id] += f.stream.fin;
            ASSERT_LT(rec, po->po_stream_frames_count);
            const fnr_po_stream_frame_t &sf = po->po_stream_frames[rec++];
            EXPECT_EQ(sf.ps_stream_id, f.stream.stream_id);
            EXPECT_EQ(sf.ps_offset, f.stream.offset);
            EXPECT_EQ(sf.ps_length, f.stream.length);
            EXPECT_EQ(sf.ps_is_fin, f.stream.fin);
        } else if (f.bit != FNR_FRAME_TYPE_PADDING) {
            c->other[f.bit]++;
            EXPECT_NE(po->po_frame_types & (1ULL << f.bit), 0u) << "frame bit " << f.bit;
        }
        p += n;
    }
    EXPECT_EQ(rec, po->po_stream_frames_count);
    EXPECT_EQ((po->po_frame_types & kBit(FNR_FRAME_TYPE_STREAM)) != 0, stream_seen);
}

struct ReframeCase {
    const char *name;
    std::vector<FrameSpec> frames;
    size_t packets;   // packets after re-framing at 1200 bytes
    int acks;         // ACK frames left (in the first packet, last)
};

class ReframeTest : public ConnPmtudTest, public ::testing::WithParamInterface<ReframeCase> {};

// A packet built at 1420 bytes and cut to 1200: every piece fits, the stream data arrives whole,
// in order and once, each FIN once at its end; control frames stay in the first packet, and so
// does an ACK, last, when there is room for it beside them.
TEST_P(ReframeTest, CutsStreamDataToTheCurrentSize)
{
    const ReframeCase &tc = GetParam();
    set_size(1420);
    fnr_packet_out_t *po = build(tc.frames);
    ASSERT_NE(po, nullptr);
    ASSERT_GT(po->po_sz, 1200u);
    std::map<uint64_t, uint64_t> ends;
    std::map<uint64_t, int> fins;
    int max_data = 0, datagrams = 0;
    for (const FrameSpec &f : tc.frames) {
        datagrams += f.kind == FrameSpec::datagram;
        if (f.kind == FrameSpec::stream) {
            ends[f.stream_id] = f.offset + f.len;
            fins[f.stream_id] += f.fin;
        }
        max_data += f.kind == FrameSpec::max_data;
    }
    set_size(1200);
    ASSERT_TRUE(fnr_conn_pmtud_needs_reframe(conn_, po));
    const uint64_t used = q_->sndq_packets_used;

    EXPECT_EQ(fnr_conn_pmtud_reframe(conn_, po), static_cast<int>(tc.packets) - 1);

    std::vector<fnr_packet_out_t *> out = in_send_order(&q_->send_list);
    ASSERT_EQ(out.size(), tc.packets);
    EXPECT_EQ(out[0], po);
    EXPECT_EQ(q_->sndq_packets_used, used + tc.packets - 1);
    Carried c;
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_LE(out[i]->po_sz, 1200u) << "packet " << i;
        EXPECT_EQ(out[i]->pkt_type, static_cast<uint32_t>(FNR_PTYPE_SHORT_HEADER));
        // The first stream offset of each stream starts where the test packet's did.
        for (const FrameSpec &f : tc.frames) {
            if (f.kind == FrameSpec::stream && c.next_offset.count(f.stream_id) == 0) {
                c.next_offset[f.stream_id] = f.offset;
            }
        }
        read_packet(out[i], &c);
        if (i == 0) {
            EXPECT_EQ(c.other[FNR_FRAME_TYPE_MAX_DATA], max_data);
            EXPECT_EQ(c.other[FNR_FRAME_TYPE_DATAGRAM], datagrams);
            EXPECT_EQ(c.other[FNR_FRAME_TYPE_ACK], tc.acks);
        }
        EXPECT_EQ(out[i]->po_origin, nullptr);
    }
    EXPECT_TRUE(c.ok) << "stream bytes changed";
    EXPECT_EQ(c.next_offset, ends);
    EXPECT_EQ(c.fins, fins);
    EXPECT_EQ(c.other[FNR_FRAME_TYPE_ACK], tc.acks);
    EXPECT_EQ(c.other[FNR_FRAME_TYPE_MAX_DATA], max_data);
    if (tc.acks != 0) {
        // Last, where dropping it from a resent copy cuts the packet.
        EXPECT_EQ(po->po_buf[po->po_ack_start], 0x02);
        EXPECT_EQ(po->po_ack_start + 5u, po->po_sz);
        EXPECT_EQ(po->po_largest_ack, 5u);
    } else {
        EXPECT_EQ(po->po_largest_ack, 0u);
        EXPECT_EQ(po->po_frame_types & kBit(FNR_FRAME_TYPE_ACK), 0u);
    }
    check_queue();
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ReframeTest,
    ::testing::Values(
        ReframeCase{"one_stream", {{FrameSpec::stream, 0, 5000, 1390, false}}, 2, 0},
        ReframeCase{"control_and_two_streams_fin",
                    {{FrameSpec::max_data}, {FrameSpec::stream, 0, 0, 600, false}, {FrameSpec::stream, 4, 100, 700, true}},
                    2, 0},
        ReframeCase{"three_streams",
                    {{FrameSpec::stream, 0, 0, 400}, {FrameSpec::stream, 4, 0, 400}, {FrameSpec::stream, 8, 9, 500, true}}, 2, 0},
        ReframeCase{"stream_then_ack", {{FrameSpec::stream, 8, 70000, 1300, true}, {FrameSpec::ack}}, 2, 1},
        ReframeCase{"ack_stays_last", {{FrameSpec::stream, 8, 0, 1180}, {FrameSpec::ack}}, 2, 1},
        ReframeCase{"ack_dropped_beside_a_datagram", {{FrameSpec::datagram, 0, 0, 1180}, {FrameSpec::ack}}, 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A frame that cannot be cut and does not fit the size alone leaves the packet as it was: it is
// sent and lost like any other, and its loss is reported the usual way.
TEST_F(ConnPmtudTest, DatagramTooLargeForTheSizeIsLeftAlone)
{
    set_size(1420);
    fnr_packet_out_t *po = build({{FrameSpec::datagram, 0, 0, 1300}});
    ASSERT_NE(po, nullptr);
    const std::vector<uint8_t> before(po->po_buf, po->po_buf + po->po_sz);
    set_size(1200);
    EXPECT_EQ(fnr_conn_pmtud_reframe(conn_, po), -1);
    EXPECT_EQ(std::vector<uint8_t>(po->po_buf, po->po_buf + po->po_sz), before);
    EXPECT_EQ(in_send_order(&q_->send_list).size(), 1u);
}

// A copy of a lost packet keeps its family (its acknowledgement is its original's); the data cut
// off goes into originals of their own, so their loss or acknowledgement is theirs alone.
TEST_F(ConnPmtudTest, CopyKeepsItsFamilyAndTheRestAreOriginals)
{
    set_size(1420);
    fnr_packet_out_t *origin = build({{FrameSpec::stream, 0, 0, 1390, true}});
    ASSERT_NE(origin, nullptr);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(origin, q_, true), 0);
    set_size(1200);
    std::vector<fnr_packet_out_t *> lost = in_send_order(&q_->lost_list);
    ASSERT_EQ(lost.size(), 1u);
    fnr_packet_out_t *copy = lost[0];
    ASSERT_TRUE(fnr_conn_pmtud_needs_reframe(conn_, copy));
    EXPECT_EQ(fnr_conn_pmtud_reframe(conn_, copy), 1);
    lost = in_send_order(&q_->lost_list);
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0], copy);
    EXPECT_EQ(fnr_packet_out_origin(copy), origin);
    EXPECT_EQ(origin->po_origin_refs, 1u);
    EXPECT_EQ(lost[1]->po_origin, nullptr);
    Carried c;
    read_packet(lost[0], &c);
    read_packet(lost[1], &c);
    EXPECT_EQ(c.next_offset[0], 1390u);
    EXPECT_EQ(c.fins[0], 1);
    EXPECT_TRUE(c.ok);
    check_queue();
}

// Which losses and PTOs make the path suspected of no longer carrying the packet size. A
// suspicion only starts a test (a probe of the size and a small PING on every active path); no
// sign falls back by itself.
struct Event {
    enum Kind { acked, lost, probe_lost } kind;
    uint64_t sent_time;
    uint32_t size;
};
struct BlackHoleCase {
    const char *name;
    std::vector<Event> events;
    uint32_t pto_count;
    bool suspects;
    uint64_t elapsed_us = 10000000;   // from the losses to the check
};

class BlackHoleTest : public ConnPmtudTest, public ::testing::WithParamInterface<BlackHoleCase> {};

TEST_P(BlackHoleTest, SuspectsOnlyLossesOfTheSizeOrSilence)
{
    const BlackHoleCase &tc = GetParam();
    set_size(1420);
    path_->path_mtu_probing = 1420;
    conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT;
    for (const Event &e : tc.events) {
        fnr_packet_out_t po{};
        po.po_sz = e.size;
        po.po_sent_time = e.sent_time;
        if (e.kind == Event::probe_lost) {
            po.po_flag = FNR_POF_PMTUD_PROBING;
        }
        if (e.kind == Event::acked) {
            fnr_conn_pmtud_on_packet_acked(conn_, &po);
        } else {
            fnr_conn_pmtud_on_packet_lost(conn_, &po);
        }
    }
    path_->send_ctl->ctl_pto_count = tc.pto_count;
    path_->send_ctl->ctl_bytes_in_flight = 1420;
    g_now += tc.elapsed_us;
    EXPECT_FALSE(fnr_conn_pmtud_check_black_hole(conn_));
    EXPECT_EQ(conn_->pmtud_pkt_size, 1420u);
    EXPECT_EQ(path_->path_mtu, 1420u);
    EXPECT_EQ(conn_->pmtud_fallback_count, 0u);
    EXPECT_EQ(conn_->pmtud_confirm_time != 0, tc.suspects);
    // The test's pair, probe first: a probe of the packet size, then a PING in a small packet.
    std::vector<fnr_packet_out_t *> pair = in_send_order(&q_->high_pri_list);
    ASSERT_EQ(pair.size(), tc.suspects ? 2u : 0u);
    if (tc.suspects) {
        EXPECT_NE(pair[0]->po_flag & FNR_POF_PMTUD_PROBING, 0u);
        EXPECT_EQ(pair[0]->po_buf_size, 1420u);
        EXPECT_EQ(pair[1]->po_flag & FNR_POF_PMTUD_PROBING, 0u);
        EXPECT_NE(pair[1]->po_frame_types & kBit(FNR_FRAME_TYPE_PING), 0u);
        EXPECT_LE(pair[1]->po_sz, 1200u);
        EXPECT_TRUE(logged("|PMTUD black hole suspected|"));
    }
    path_->send_ctl->ctl_pto_count = 0;
    path_->send_ctl->ctl_bytes_in_flight = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Signs, BlackHoleTest,
    ::testing::Values(
        BlackHoleCase{"three_large_lost_after_the_last_acked",
                      {{Event::acked, 100, 1400}, {Event::lost, 200, 1400}, {Event::lost, 210, 1400}, {Event::lost, 220, 1400}},
                      0, true},
        BlackHoleCase{"three_large_lost_within_a_pto",
                      {{Event::lost, 200, 1400}, {Event::lost, 210, 1400}, {Event::lost, 220, 1400}}, 0, false, 1000},
        BlackHoleCase{"congestion_drops_before_an_acked_large_packet",
                      {{Event::lost, 200, 1400}, {Event::lost, 210, 1400}, {Event::lost, 220, 1400}, {Event::acked, 300, 1400},
                       {Event::lost, 230, 1400}},
                      0, false},
        BlackHoleCase{"an_acked_large_packet_clears_the_count",
                      {{Event::lost, 200, 1400}, {Event::lost, 210, 1400}, {Event::acked, 250, 1400}, {Event::lost, 260, 1400}},
                      0, false},
        BlackHoleCase{"two_large_lost", {{Event::lost, 200, 1400}, {Event::lost, 210, 1400}}, 1, false},
        BlackHoleCase{"base_size_losses",
                      {{Event::lost, 200, 1200}, {Event::lost, 210, 1100}, {Event::lost, 220, 1200}, {Event::lost, 230, 1200}},
                      0, false},
        BlackHoleCase{"losses_above_the_current_size",
                      {{Event::lost, 200, 1440}, {Event::lost, 210, 1440}, {Event::lost, 220, 1440}},
                      0, false},
        BlackHoleCase{"lost_probes", {{Event::probe_lost, 200, 1420}, {Event::probe_lost, 210, 1420}, {Event::probe_lost, 220, 1420}}, 0, false},
        BlackHoleCase{"two_ptos_in_a_row", {}, 2, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The test of a suspected black hole, round by round, over one path: what becomes of each
// round's probe of the packet size and of the small PING behind it. Only probes lost while the
// small packets get through, FNR_PMTUD_MAX_PROBES in a row, fall back; a peer that was not
// scheduled for a while (nothing back, then everything), random or congestion loss of a probe,
// loss that takes every size, or data of the size acknowledged meanwhile do not. Before, the
// signs fell back at once: a starved peer (two PTOs) or a few large packets lost on a lossy link
// shrank the packets (and the TUN's MTU) of a healthy path.
struct Round {
    enum Fate { lost, acked, silent } probe, ping;
    bool data_acked = false;   // a full-size data packet sent during the round is acknowledged
};
struct ConfirmCase {
    const char *name;
    std::vector<Round> rounds;   // the last one repeats
    bool falls_back;
    uint32_t rounds_sent;        // pairs sent, the first included
};

class PmtudConfirmTest : public ConnPmtudTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(PmtudConfirmTest, FallsBackOnlyWhenProbesOfTheSizeFailWhileSmallPacketsGetThrough)
{
    const ConfirmCase &tc = GetParam();
    constexpr uint64_t kRtt = 20000;
    set_size(1420);
    conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT;
    path_->send_ctl->ctl_srtt = kRtt;
    path_->send_ctl->ctl_rttvar = kRtt / 4;
    // Suspected: two PTOs in a row, as a peer that is not scheduled for 100 ms gives.
    path_->send_ctl->ctl_pto_count = 2;
    path_->send_ctl->ctl_bytes_in_flight = 1420;
    bool fell = fnr_conn_pmtud_check_black_hole(conn_);
    path_->send_ctl->ctl_pto_count = 0;
    path_->send_ctl->ctl_bytes_in_flight = 0;
    uint32_t pairs = 0;
    for (size_t r = 0; !fell && r < 3 * FNR_PMTUD_CONFIRM_MAX_ROUNDS; r++) {
        const Round &rd = tc.rounds[std::min(r, tc.rounds.size() - 1)];
        std::vector<fnr_packet_out_t *> pair = in_send_order(&q_->high_pri_list);
        if (pair.empty()) {
            break;   // the test is over
        }
        ASSERT_EQ(pair.size(), 2u) << "round " << r;
        pairs++;
        for (fnr_packet_out_t *po : pair) {
            po->po_sent_time = g_now;
            fnr_send_queue_remove_packet(po);
        }
        g_now += kRtt;
        if (rd.data_acked) {
            fnr_packet_out_t data{};
            data.po_sz = 1404;
            data.po_sent_time = g_now - kRtt;
            fnr_conn_pmtud_on_packet_acked(conn_, &data);
        }
        // Acknowledgements are handled before the losses they declare.
        for (Round::Fate f : {Round::acked, Round::lost}) {
            if (rd.ping == f) {
                (f == Round::acked ? fnr_conn_pmtud_on_packet_acked : fnr_conn_pmtud_on_packet_lost)(conn_, pair[1]);
            }
            if (rd.probe == f) {
                (f == Round::acked ? fnr_conn_pmtud_on_packet_acked : fnr_conn_pmtud_on_packet_lost)(conn_, pair[0]);
            }
        }
        for (fnr_packet_out_t *po : pair) {
            fnr_send_queue_insert_free(po, q_);
        }
        if (rd.probe == Round::silent && rd.ping == Round::silent) {
            g_now += 2000000;   // past the round's deadline
        }
        fell = fnr_conn_pmtud_check_black_hole(conn_);
    }
    EXPECT_EQ(fell, tc.falls_back);
    EXPECT_EQ(pairs, tc.rounds_sent);
    EXPECT_EQ(conn_->pmtud_pkt_size, tc.falls_back ? 1200u : 1420u);
    EXPECT_EQ(path_->path_mtu, tc.falls_back ? 1200u : 1420u);
    EXPECT_EQ(q_->sndq_po_size, tc.falls_back ? 1200u : 1420u);
    EXPECT_EQ(conn_->pmtud_fallback_count, tc.falls_back ? 1u : 0u);
    EXPECT_EQ(logged("|PMTUD black hole|"), tc.falls_back);
    if (tc.falls_back) {
        // The probes of the size failed: the search goes on below it.
        EXPECT_EQ(conn_->pmtud_upper_bound, 1419u);
    }
    // Nothing is left under test, and no pair waits to go out.
    EXPECT_EQ(conn_->pmtud_confirm_time, 0u);
    EXPECT_TRUE(fnr_list_empty(&q_->high_pri_list));
    check_queue();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PmtudConfirmTest,
    ::testing::Values(
        ConfirmCase{"black_hole", {{Round::lost, Round::acked}}, true, 3},
        ConfirmCase{"starved_peer_answers_late", {{Round::silent, Round::silent}, {Round::acked, Round::acked}}, false, 2},
        ConfirmCase{"one_probe_lost_to_random_loss",
                    {{Round::lost, Round::acked}, {Round::acked, Round::acked}}, false, 2},
        ConfirmCase{"two_probes_lost_then_one_through",
                    {{Round::lost, Round::acked}, {Round::lost, Round::acked}, {Round::acked, Round::acked}}, false, 3},
        ConfirmCase{"everything_lost", {{Round::lost, Round::lost}}, false, FNR_PMTUD_CONFIRM_MAX_ROUNDS},
        ConfirmCase{"nothing_back_at_all", {{Round::silent, Round::silent}}, false, FNR_PMTUD_CONFIRM_MAX_ROUNDS},
        ConfirmCase{"data_of_the_size_acknowledged",
                    {{Round::lost, Round::acked}, {Round::lost, Round::acked, true}}, false, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// The search over a path that carries `carries` bytes of packet: probes up to it are
// acknowledged one RTT after they leave, larger ones declared lost then. From a starting size
// the path does not carry, the black hole comes first. The search ends at most FNR_PMTUD_MIN_GAP
// below what the path carries (or at the bound), never above it, and goes at the pace of the
// RTT: a lost probe lets the next round go at once, so only the restart after a fall back waits
// for the probing interval. Before, the search stopped at the first size acknowledged below the
// bound and, with a black hole, could never go below the size it started with.
struct SearchCase {
    const char *name;
    uint64_t start;
    uint64_t carries;
    uint64_t final_size;
};

// The search's own clock: the connection's timer manager and its handling of an acknowledged
// probe (the fixture's path has none), and a path that carries `carries` bytes of packet.
class SearchFixture : public ConnPmtudTest {
protected:
    static constexpr uint64_t kRtt = 10000;

    void SetUp() override
    {
        ConnPmtudTest::SetUp();
        fnr_timer_manager_init(&tm_, &log_, conn_, nullptr);
        conn_->conn_timer_manager = &tm_;
        fnr_send_ctl_hooks_t hooks = *fnr_conn_path_hooks()->send_ctl_hooks;
        hooks.ctx = conn_;
        path_->send_ctl->ctl_hooks = hooks;
        conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT;
    }
    void TearDown() override
    {
        conn_->conn_timer_manager = nullptr;
        ConnPmtudTest::TearDown();
    }

    // A connection at `start` that begins its search up to 1420; from a size the path does not
    // carry, three of its packets are lost first, the black hole is suspected, and its test
    // (probes of the size lost, the small PINGs behind them acknowledged) falls back.
    void begin(uint64_t start, uint64_t carries)
    {
        set_size(start);
        fnr_conn_pmtud_aim(conn_, 1420);
        conn_->pmtud_probe_size = 1420;   // the first probe tries the bound itself
        if (start > carries) {
            for (int i = 0; i < 3; i++) {
                fnr_packet_out_t po{};
                po.po_sz = static_cast<uint32_t>(start);
                po.po_sent_time = g_now;
                fnr_conn_pmtud_on_packet_lost(conn_, &po);
            }
            g_now += 2000000;
            ASSERT_FALSE(fnr_conn_pmtud_check_black_hole(conn_));
            bool fell = false;
            for (uint32_t r = 0; !fell && r < FNR_PMTUD_CONFIRM_MAX_ROUNDS; r++) {
                const std::vector<fnr_packet_out_t *> sent = in_send_order(&q_->high_pri_list);
                for (fnr_packet_out_t *po : sent) {
                    po->po_sent_time = g_now;
                    fnr_send_queue_remove_packet(po);
                }
                g_now += kRtt;
                for (bool probes : {false, true}) {
                    for (fnr_packet_out_t *po : sent) {
                        const bool probe = (po->po_flag & FNR_POF_PMTUD_PROBING) != 0;
                        if (probe == probes) {
                            (probe && po->po_buf_size > carries ? fnr_conn_pmtud_on_packet_lost
                                                                : fnr_conn_pmtud_on_packet_acked)(conn_, po);
                        }
                    }
                }
                for (fnr_packet_out_t *po : sent) {
                    fnr_send_queue_insert_free(po, q_);
                }
                fell = fnr_conn_pmtud_check_black_hole(conn_);
            }
            ASSERT_TRUE(fell);
            EXPECT_EQ(conn_->pmtud_pkt_size, 1200u);
        } else {
            conn_->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
        }
    }

    // Rounds until the timer is unset or waits for the raise: probes up to `carries` are
    // acknowledged one RTT after they leave, larger ones declared lost then. Returns the probes.
    uint32_t search(uint64_t carries)
    {
        uint32_t probes = 0;
        for (int round = 0; round < 64; round++) {
            if ((conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING) == 0) {
                if (!fnr_timer_is_set(&tm_, FNR_TIMER_PMTUD_PROBING) || waits_for_raise()) {
                    break;
                }
                fire();
            }
            fnr_conn_ptmud_probing(conn_);
            std::vector<fnr_packet_out_t *> sent;
            for (fnr_packet_out_t *po : in_send_order(&q_->high_pri_list)) {
                if ((po->po_flag & FNR_POF_PMTUD_PROBING) != 0) {
                    po->po_sent_time = g_now;
                    sent.push_back(po);
                }
            }
            probes += static_cast<uint32_t>(sent.size());
            g_now += kRtt;
            for (fnr_packet_out_t *po : sent) {
                if (po->po_buf_size <= carries) {
                    fnr_send_ctl_on_pmtud_ping_acked(path_->send_ctl, po);
                } else {
                    fnr_conn_pmtud_on_packet_lost(conn_, po);
                }
                fnr_send_queue_remove_packet(po);
                fnr_send_queue_insert_free(po, q_);
            }
        }
        return probes;
    }

    // The probing timer is further out than any round of a search waits.
    bool waits_for_raise()
    {
        return fnr_timer_is_set(&tm_, FNR_TIMER_PMTUD_PROBING) &&
               fnr_timer_get_expire_time(&tm_, FNR_TIMER_PMTUD_PROBING) > g_now + FNR_PMTUD_RAISE_INTERVAL / 2;
    }

    // The clock to the probing timer, which fires.
    void fire()
    {
        g_now = std::max(g_now, fnr_timer_get_expire_time(&tm_, FNR_TIMER_PMTUD_PROBING));
        fnr_timer_unset(&tm_, FNR_TIMER_PMTUD_PROBING);
        fnr_timer_pmtud_probing_timeout(FNR_TIMER_PMTUD_PROBING, g_now, conn_);
    }

    fnr_timer_manager_t tm_;
};

class PmtudSearchTest : public SearchFixture, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(PmtudSearchTest, EndsBelowWhatThePathCarriesAtTheRttsPace)
{
    const SearchCase &tc = GetParam();
    ASSERT_NO_FATAL_FAILURE(begin(tc.start, tc.carries));
    const uint64_t t0 = g_now;
    const uint32_t probes = search(tc.carries);
    // Below the bound the timer is left for the raise; at the bound nothing more is tried.
    EXPECT_EQ(waits_for_raise(), tc.final_size + FNR_PMTUD_MIN_GAP < 1420);
    if (tc.final_size == 1420) {
        EXPECT_FALSE(fnr_timer_is_set(&tm_, FNR_TIMER_PMTUD_PROBING));
    }
    EXPECT_EQ(conn_->pmtud_pkt_size, tc.final_size);
    EXPECT_LE(conn_->pmtud_pkt_size, tc.carries);
    EXPECT_GE(conn_->pmtud_pkt_size + FNR_PMTUD_MIN_GAP, std::min<uint64_t>(tc.carries, 1420));
    EXPECT_EQ(path_->path_mtu, conn_->pmtud_pkt_size);
    EXPECT_EQ(q_->sndq_po_size, conn_->pmtud_pkt_size);
    // The restart after a fall back waits one probing interval; every other round one RTT (the
    // last one, which finds the gap closed, included).
    const uint64_t restart = tc.start > tc.carries ? conn_->conn_settings.pmtud_probing_interval : 0;
    EXPECT_LE(g_now - t0, restart + (probes + 1) * kRtt) << probes << " probes";
    check_queue();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PmtudSearchTest,
    ::testing::Values(SearchCase{"carries_more_than_the_bound", 1400, 1500, 1420},
                      SearchCase{"starts_at_the_base_and_grows", 1200, 1300, 1295},
                      SearchCase{"link_mtu_1400_below_the_start", 1400, 1356, 1355},
                      SearchCase{"link_mtu_1300_below_the_start", 1400, 1256, 1254},
                      SearchCase{"barely_above_the_base", 1400, 1205, 1205}),
    [](const auto &info) { return std::string(info.param.name); });

// A search that ended below the bound, after a black hole, tries again up to the bound once the
// raise interval has passed since its end, and not before: a path that carries more by then
// gets the larger size back, one that does not ends where it was and waits for the next raise.
// Before, the size found after a fall back was kept for the rest of the connection.
struct RaiseCase {
    const char *name;
    uint64_t carries_later;
    uint64_t final_size;
};

class PmtudRaiseTest : public SearchFixture, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(PmtudRaiseTest, SearchesUpToTheBoundAgainAfterTheRaiseInterval)
{
    const RaiseCase &tc = GetParam();
    ASSERT_NO_FATAL_FAILURE(begin(1400, 1256));
    search(1256);
    ASSERT_EQ(conn_->pmtud_pkt_size, 1254u);
    ASSERT_TRUE(waits_for_raise()) << "no later probe after the search ended below the bound";
    const uint64_t ended = g_now;
    EXPECT_GE(fnr_timer_get_expire_time(&tm_, FNR_TIMER_PMTUD_PROBING), ended - kRtt + FNR_PMTUD_RAISE_INTERVAL);

    // A late loss of the last probe wakes a round before the raise is due: it probes nothing
    // and the wait for the raise stays.
    conn_->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
    const uint32_t rounds = conn_->probing_cnt;
    fnr_conn_ptmud_probing(conn_);
    EXPECT_EQ(conn_->probing_cnt, rounds);
    EXPECT_TRUE(waits_for_raise());

    fire();
    EXPECT_GE(g_now - ended + kRtt, FNR_PMTUD_RAISE_INTERVAL);
    search(tc.carries_later);
    EXPECT_GT(conn_->probing_cnt, rounds);
    EXPECT_TRUE(logged("|PMTUD raise|"));
    EXPECT_EQ(conn_->pmtud_pkt_size, tc.final_size);
    EXPECT_EQ(path_->path_mtu, tc.final_size);
    EXPECT_EQ(q_->sndq_po_size, tc.final_size);
    // Within the search's last gap of the bound there is nothing more to try.
    EXPECT_EQ(waits_for_raise(), tc.final_size + FNR_PMTUD_MIN_GAP < 1420);
    check_queue();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PmtudRaiseTest,
    ::testing::Values(RaiseCase{"path_grew_past_the_bound", 1500, 1415},
                      RaiseCase{"path_grew_a_little", 1356, 1351},
                      RaiseCase{"path_as_small_as_before", 1256, 1254}),
    [](const auto &info) { return std::string(info.param.name); });

// One dead path of two is no sign of a black hole of the size: the other still answers at it.
// Both silent starts the test, with a pair on each path.
TEST_F(ConnPmtudTest, PtosOnOnePathOfTwoRaiseNoSuspicion)
{
    fnr_path_t *p1 = second_path();
    ASSERT_NE(p1, nullptr);
    set_size(1420);
    p1->path_mtu = 1420;
    conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT;

    // What the new path queued for itself (its own PING) is not the test's.
    const std::vector<fnr_packet_out_t *> before = in_send_order(&q_->high_pri_list);
    p1->send_ctl->ctl_pto_count = 5;
    p1->send_ctl->ctl_bytes_in_flight = 1420;
    path_->send_ctl->ctl_bytes_in_flight = 1420;
    EXPECT_FALSE(fnr_conn_pmtud_check_black_hole(conn_));
    EXPECT_EQ(conn_->pmtud_confirm_time, 0u);
    EXPECT_EQ(in_send_order(&q_->high_pri_list), before);
    path_->send_ctl->ctl_pto_count = 2;
    EXPECT_FALSE(fnr_conn_pmtud_check_black_hole(conn_));
    EXPECT_NE(conn_->pmtud_confirm_time, 0u);
    EXPECT_EQ(conn_->pmtud_pkt_size, 1420u);
    std::map<uint64_t, int> probes, pings;
    for (fnr_packet_out_t *po : in_send_order(&q_->high_pri_list)) {
        if (std::find(before.begin(), before.end(), po) == before.end()) {
            ((po->po_flag & FNR_POF_PMTUD_PROBING) != 0 ? probes : pings)[po->po_path_id]++;
        }
    }
    EXPECT_EQ(probes, (std::map<uint64_t, int>{{0, 1}, {1, 1}}));
    EXPECT_EQ(pings, (std::map<uint64_t, int>{{0, 1}, {1, 1}}));
    path_->send_ctl->ctl_pto_count = 0;
    p1->send_ctl->ctl_pto_count = 0;
    p1->send_ctl->ctl_bytes_in_flight = 0;
    path_->send_ctl->ctl_bytes_in_flight = 0;
}

// Packets the path had scheduled at the old size come back at a fall back and leave cut to the
// base size: nothing larger reaches the socket.
TEST_F(ConnPmtudTest, FallBackResendsScheduledPacketsAtTheBaseSize)
{
    set_size(1420);
    ASSERT_NE(build({{FrameSpec::stream, 0, 0, 1390}}), nullptr);
    ASSERT_NE(build({{FrameSpec::stream, 0, 1390, 1390, true}}), nullptr);
    fnr_conn_schedule_all_packets(conn_);
    ASSERT_TRUE(fnr_list_empty(&q_->send_list));
    ASSERT_FALSE(fnr_list_empty(fnr_path_list(path_, FNR_PATH_LIST_SEND)));

    fnr_conn_pmtud_fall_back(conn_, 0);
    EXPECT_TRUE(fnr_list_empty(fnr_path_list(path_, FNR_PATH_LIST_SEND)));
    EXPECT_EQ(in_send_order(&q_->send_list).size(), 2u);
    step_plain();
    ASSERT_EQ(sock_.dgrams.size(), 4u);
    for (const auto &d : sock_.dgrams) {
        EXPECT_LE(d.size(), 1200u + 16u);
    }
    check_queue();
}

}  // namespace
