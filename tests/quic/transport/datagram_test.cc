#include "quic/transport/datagram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/common/byte_buf.h"
#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/cid.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"

namespace {

uint64_t g_now = 1000000;
uint64_t fake_clock() { return g_now; }

constexpr uint64_t DGRAM_BIT = fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM);

// What the application heard, in order.
struct Event {
    char kind;        // 'a' acked, 'l' lost, 'w' write, 'm' mss
    uint64_t value;   // datagram id, or the MSS
};

struct AppRecorder {
    std::vector<Event> events;
    int lost_answer = 0;                  // what datagram_lost_notify returns
    std::map<uint64_t, int> answer_for;   // per-id override of lost_answer

    size_t count(char kind) const
    {
        size_t n = 0;
        for (const Event &e : events) {
            n += e.kind == kind ? 1 : 0;
        }
        return n;
    }
};

AppRecorder *rec(void *ud) { return static_cast<AppRecorder *>(ud); }

const fnr_datagram_callbacks_t kAppCbs = {
    nullptr,
    [](fnr_conn_t *, void *ud) { rec(ud)->events.push_back({'w', 0}); },
    [](fnr_conn_t *, uint64_t id, void *ud) { rec(ud)->events.push_back({'a', id}); },
    [](fnr_conn_t *, uint64_t id, void *ud) {
        rec(ud)->events.push_back({'l', id});
        auto it = rec(ud)->answer_for.find(id);
        return it != rec(ud)->answer_for.end() ? it->second : rec(ud)->lost_answer;
    },
    [](fnr_conn_t *, size_t mss, void *ud) { rec(ud)->events.push_back({'m', mss}); },
};

// Counters of the connection seams.
struct Seams {
    int kicks = 0;
    int app_limited = 0;
    bool early_data = false;
};
Seams g_seams;

const fnr_datagram_conn_hooks_t kHooks = {
    nullptr,
    [](fnr_conn_t *) { g_seams.kicks++; },
    [](fnr_conn_t *) { g_seams.app_limited++; },
    [](fnr_conn_t *) { return g_seams.early_data; },
    nullptr,
};

class DatagramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000000;
        g_seams = Seams{};
        fnr_clock_set(fake_clock);
        fnr_datagram_set_conn_hooks(&kHooks);
        ASSERT_EQ(fnr_engine_get_default_config(&cfg_, FNR_ENGINE_CLIENT), 0);

        log_cbs_.log_write_error = [](uint32_t, const void *buf, size_t size, void *ud) {
            static_cast<std::vector<std::string> *>(ud)->emplace_back(static_cast<const char *>(buf), size);
        };
        log_.log_level = FNR_LOG_DEBUG;
        log_.log_cbs = &log_cbs_;
        log_.user_data = &lines_;

        engine_ = static_cast<fnr_engine_t *>(calloc(1, sizeof(fnr_engine_t)));
        engine_->config = &cfg_;
        engine_->log = &log_;
        log_.engine = engine_;
        engine_->conns_active_pq = fnr_engine_conns_pq_create(&cfg_, FNR_CONNS_PQ_ACTIVE);
        engine_->conns_wakeup_pq = fnr_engine_conns_pq_create(&cfg_, FNR_CONNS_PQ_WAKEUP);
        ASSERT_NE(engine_->conns_active_pq, nullptr);

        conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn_->conn_settings = *fnr_conn_default_settings();
        conn_->engine = engine_;
        conn_->log = &log_;
        conn_->version = FNR_VERSION_IDX_V1;
        conn_->conn_type = FNR_CONN_TYPE_CLIENT;
        conn_->conn_state = FNR_CONN_STATE_ESTABED;
        conn_->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK | FNR_CONN_FLAG_UPPER_CONN_EXIST;
        conn_->conn_create_time = 500000;
        conn_->pmtud_pkt_size = 1368;
        conn_->dgram_probe_timer = -1;
        conn_->app_proto_cbs.dgram_cbs = kAppCbs;
        conn_->dgram_data = &app_;
        fnr_list_init(&conn_->conn_paths_list);

        fnr_cid_set_init(&scids_);
        fnr_cid_set_init(&dcids_);
        set_cid(&scids_.user_cid, 0x5c, 8);
        set_cid(&dcids_.user_cid, 0xdc, 8);
        conn_->scid_set = &scids_;
        conn_->dcid_set = &dcids_;

        fnr_trans_settings_init_default(&remote_);
        remote_.max_udp_payload_size = 1400;
        remote_.max_datagram_frame_size = 65535;
        conn_->remote_settings = &remote_;

        q_ = fnr_send_queue_create(conn_, &log_, 0, 1368, 0);
        ASSERT_NE(q_, nullptr);
        conn_->conn_send_queue = q_;
    }

    void TearDown() override
    {
        fnr_datagram_conn_release(conn_);
        fnr_datagram_free_0rtt_list(conn_);
        for (fnr_packet_out_t *po : loose_) {
            fnr_packet_out_destroy(po);
        }
        for (auto &p : paths_) {
            fnr_list_del(&p->link);
        }
        if (conn_->conn_timer_manager != nullptr) {
            fnr_timer_destroy_gp_timer_list(conn_->conn_timer_manager);
        }
        fnr_byte_buf_free(conn_->last_dgram);
        fnr_send_queue_destroy(q_);
        fnr_cid_set_destroy(&scids_);
        fnr_cid_set_destroy(&dcids_);
        fnr_engine_remove_active_queue(engine_, conn_);
        fnr_engine_conns_pq_destroy(engine_->conns_active_pq);
        fnr_engine_conns_pq_destroy(engine_->conns_wakeup_pq);
        free(conn_);
        free(engine_);
        fnr_datagram_set_conn_hooks(nullptr);
        fnr_clock_set(nullptr);
    }

    // MSS known and its notice consumed: only verdicts are heard afterwards.
    void open_for_datagrams()
    {
        fnr_datagram_record_mss(conn_);
        ASSERT_EQ(fnr_datagram_get_mss(conn_), 1352u);
        app_.events.clear();
    }

    static void set_cid(fnr_cid_t *cid, uint8_t fill, uint8_t len)
    {
        cid->cid_len = len;
        memset(cid->cid_buf, fill, len);
    }

    fnr_path_t *add_path(uint64_t id, fnr_path_state_t state, uint64_t mtu)
    {
        auto p = std::make_unique<fnr_path_t>();
        memset(p.get(), 0, sizeof(fnr_path_t));
        p->path_id = id;
        p->state = state;
        p->path_mtu = mtu;
        p->conn = conn_;
        fnr_list_add_tail(&p->link, &conn_->conn_paths_list);
        paths_.push_back(std::move(p));
        return paths_.back().get();
    }

    // The packet record that carries datagram `id` (the writer puts each in a packet of its own).
    fnr_packet_out_t *packet_of(uint64_t id)
    {
        for (fnr_list_head_t *n = q_->send_list.next; n != &q_->send_list; n = n->next) {
            fnr_packet_out_t *po = fnr_packet_out_from_link(n);
            if ((po->po_frame_types & DGRAM_BIT) != 0 && po->po_dgram_id == id) {
                return po;
            }
        }
        return nullptr;
    }

    // A copy of po (a PTO probe, reinjection or loss resend) sent at `sent`.
    fnr_packet_out_t *copy_of(fnr_packet_out_t *po, uint64_t sent)
    {
        fnr_packet_out_t *c = fnr_packet_out_create(FNR_PACKET_OUT_BUF_CAP);
        loose_.push_back(c);
        fnr_packet_out_copy(c, po);
        c->po_sent_time = sent;
        return c;
    }

    uint64_t send(size_t len, uint32_t qos = 0)
    {
        std::vector<uint8_t> d(len, 0xab);
        uint64_t id = UINT64_MAX;
        EXPECT_EQ(fnr_datagram_send(conn_, d.data(), d.size(), &id, qos), 0);
        return id;
    }

    // open_for_datagrams with the queue's sojourn bound set.
    void open_with_sojourn_bound(uint64_t limit, uint64_t interval)
    {
        open_for_datagrams();
        conn_->conn_settings.dgram_sojourn_limit = limit;
        conn_->conn_settings.dgram_sojourn_interval = interval;
    }

    // A send pass at `t` that leaves the queue as it is: from then on the paths hold what waits
    // (no pacer due, no packet received: the whole wait counts).
    void held_from(uint64_t t)
    {
        fnr_datagram_send_pass_begin(conn_, t);
        fnr_datagram_send_pass_end(conn_, t);
    }

    // A path whose pacer can be armed (a send control with its timers only).
    fnr_path_t *pacer_path()
    {
        fnr_path_t *p = add_path(0, FNR_PATH_STATE_ACTIVE, 1400);
        ctls_.push_back(std::make_unique<fnr_send_ctl_t>());
        fnr_send_ctl_t *ctl = ctls_.back().get();
        memset(static_cast<void *>(ctl), 0, sizeof(*ctl));
        fnr_timer_manager_init(&ctl->ctl_timer_manager, &log_, ctl, nullptr);
        p->send_ctl = ctl;
        return p;
    }

    size_t packets_queued() const
    {
        size_t n = 0;
        for (const fnr_list_head_t *p = q_->send_list.next; p != &q_->send_list; p = p->next) {
            n++;
        }
        return n;
    }

    bool logged(const std::string &part) const
    {
        for (const auto &l : lines_) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    fnr_engine_config_t cfg_{};
    fnr_log_callbacks_t log_cbs_{};
    fnr_log_t log_{};
    std::vector<std::string> lines_;
    fnr_engine_t *engine_ = nullptr;
    fnr_conn_t *conn_ = nullptr;
    fnr_cid_set_t scids_{};
    fnr_cid_set_t dcids_{};
    fnr_trans_settings_t remote_{};
    fnr_send_queue_t *q_ = nullptr;
    AppRecorder app_;
    std::vector<std::unique_ptr<fnr_path_t>> paths_;
    std::vector<std::unique_ptr<fnr_send_ctl_t>> ctls_;
    std::vector<fnr_packet_out_t *> loose_;
    fnr_timer_manager_t timers_{};
};

// ---- MSS ---------------------------------------------------------------------------------------

TEST_F(DatagramTest, MssFollowsPacketSizePeerLimitsHeaderAndReserve)
{
    struct Case {
        const char *name;
        uint64_t p, m;
        uint16_t f;
        uint8_t dcid, scid;
        bool one_rtt;
        fnr_conn_type_t type;
        uint32_t fec;
        size_t mss;
    };
    const Case cases[] = {
        // 1368 - (13 + 3) and 1400 - (13 + 35) both give 1352.
        {"short header, P and M bind", 1368, 1400, 65535, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 1352},
        {"peer frame limit binds", 1368, 1400, 503, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 500},
        {"peer UDP payload binds", 1368, 1200, 65535, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 1152},
        {"peer UDP payload below the overhead", 1368, 40, 65535, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 0},
        {"frame limit 2 takes nothing", 1368, 1400, 2, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 0},
        {"frame limit 3 leaves no payload", 1368, 1400, 3, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 0},
        {"peer offers no datagrams", 1368, 1400, 0, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 0},
        {"packet smaller than header + frame", 15, 1400, 65535, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 0},
        {"packet exactly header + frame", 16, 1400, 65535, 8, 8, true, FNR_CONN_TYPE_CLIENT, 0, 0},
        {"longer DCID", 1368, 1400, 65535, 20, 8, true, FNR_CONN_TYPE_CLIENT, 0, 1340},
        {"reserve of 12 tail bytes", 1368, 1400, 65535, 8, 8, true, FNR_CONN_TYPE_CLIENT, 1, 1340},
        // 0-RTT long header: 1 + 4 + 1 + 8 + 1 + 8 + 2 + 4 = 29.
        {"client before 1-RTT", 1368, 1500, 65535, 8, 8, false, FNR_CONN_TYPE_CLIENT, 0, 1336},
        {"server before 1-RTT", 1368, 1500, 65535, 8, 8, false, FNR_CONN_TYPE_SERVER, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conn_->dgram_mss = 0;
        conn_->pmtud_pkt_size = c.p;
        remote_.max_udp_payload_size = c.m;
        remote_.max_datagram_frame_size = c.f;
        set_cid(&dcids_.user_cid, 0xdc, c.dcid);
        set_cid(&scids_.user_cid, 0x5c, c.scid);
        conn_->conn_type = c.type;
        conn_->conn_settings.fec_params.fec_on = c.fec;
        conn_->conn_flag = c.one_rtt ? (conn_->conn_flag | FNR_CONN_FLAG_CAN_SEND_1RTT)
                                     : (conn_->conn_flag & ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT));
        fnr_datagram_record_mss(conn_);
        EXPECT_EQ(fnr_datagram_get_mss(conn_), c.mss);
    }
}

TEST_F(DatagramTest, DatagramOfExactlyTheMssFitsItsPacketAndOneByteMoreIsRefused)
{
    fnr_datagram_record_mss(conn_);
    ASSERT_EQ(fnr_datagram_get_mss(conn_), 1352u);
    uint64_t id = send(1352);
    fnr_packet_out_t *po = packet_of(id);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_sz, 1368u);   // 13-byte header, 3-byte frame head, 1352 bytes

    std::vector<uint8_t> big(1353, 1);
    uint64_t none = 77;
    EXPECT_EQ(fnr_datagram_send(conn_, big.data(), big.size(), &none, 0), FNR_EDGRAM_SIZE);
    EXPECT_EQ(none, 77u);
    EXPECT_EQ(packets_queued(), 1u);
    EXPECT_TRUE(logged("|datagram_is_too_large|data_len:1353|"));
}

TEST_F(DatagramTest, MssNoticesWhenPeerLimitArrivesAndWhenPacketSizeChanges)
{
    remote_.max_datagram_frame_size = 0;
    fnr_datagram_record_mss(conn_);
    EXPECT_EQ(fnr_datagram_get_mss(conn_), 0u);
    ASSERT_EQ(app_.count('m'), 1u);   // "no datagrams", once 1-RTT keys exist
    EXPECT_EQ(app_.events[0].value, 0u);

    remote_.max_datagram_frame_size = 1003;   // the peer's transport parameters
    fnr_datagram_record_mss(conn_);
    ASSERT_EQ(app_.count('m'), 2u);
    EXPECT_EQ(app_.events.back().value, 1000u);

    remote_.max_datagram_frame_size = 65535;
    fnr_datagram_record_mss(conn_);
    EXPECT_EQ(app_.events.back().value, 1352u);

    conn_->pmtud_pkt_size = 1420;   // path-MTU discovery raised the packet size
    remote_.max_udp_payload_size = 1500;
    fnr_datagram_record_mss(conn_);
    ASSERT_EQ(app_.count('m'), 4u);
    EXPECT_EQ(app_.events.back().value, 1404u);

    // Recomputing without change announces nothing; a smaller size (a path-MTU fall back) is
    // announced, or the application goes on with datagrams that are all refused.
    fnr_datagram_record_mss(conn_);
    EXPECT_EQ(app_.count('m'), 4u);
    conn_->pmtud_pkt_size = 1300;
    fnr_datagram_record_mss(conn_);
    EXPECT_EQ(fnr_datagram_get_mss(conn_), 1284u);
    ASSERT_EQ(app_.count('m'), 5u);
    EXPECT_EQ(app_.events.back().value, 1284u);
}

TEST_F(DatagramTest, MssZeroIsAnnouncedOnceAndAgainOnlyAfterRecovering)
{
    remote_.max_datagram_frame_size = 2;
    for (int i = 0; i < 3; i++) {
        fnr_datagram_record_mss(conn_);
    }
    ASSERT_EQ(app_.count('m'), 1u);
    EXPECT_EQ(app_.events[0].value, 0u);

    remote_.max_datagram_frame_size = 65535;
    fnr_datagram_record_mss(conn_);
    remote_.max_datagram_frame_size = 2;
    fnr_datagram_record_mss(conn_);
    fnr_datagram_record_mss(conn_);
    ASSERT_EQ(app_.count('m'), 3u);
    EXPECT_EQ(app_.events.back().value, 0u);
}

TEST_F(DatagramTest, MssNoticeWaitsForUserDataAndApplicationConnection)
{
    conn_->dgram_data = nullptr;
    fnr_datagram_record_mss(conn_);
    EXPECT_EQ(fnr_datagram_get_mss(conn_), 1352u);
    EXPECT_TRUE(app_.events.empty());
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_DGRAM_MSS_NOTIFY, 0u);

    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_UPPER_CONN_EXIST);
    fnr_datagram_set_user_data(conn_, &app_);
    EXPECT_TRUE(app_.events.empty());
    EXPECT_EQ(fnr_datagram_get_user_data(conn_), &app_);

    conn_->conn_flag |= FNR_CONN_FLAG_UPPER_CONN_EXIST;
    fnr_datagram_set_user_data(conn_, &app_);
    ASSERT_EQ(app_.count('m'), 1u);
    EXPECT_EQ(app_.events[0].value, 1352u);
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_DGRAM_MSS_NOTIFY, 0u);
    fnr_datagram_set_user_data(conn_, &app_);
    EXPECT_EQ(app_.count('m'), 1u);
}

// ---- sending -----------------------------------------------------------------------------------

TEST_F(DatagramTest, SendWritesOnePacketPerDatagramWithIdsHintsAndKick)
{
    fnr_datagram_record_mss(conn_);
    conn_->dgram_flow_hash = 0x1234abcd;
    conn_->dgram_dscp = 46;
    uint64_t a = send(100, 0);
    conn_->dgram_flow_hash = 0xffffffff;
    conn_->dgram_dscp = 10;
    uint64_t b = send(200, 5);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(conn_->next_dgram_id, 2u);
    EXPECT_EQ(conn_->dgram_sent_count, 2u);

    fnr_packet_out_t *pa = packet_of(a);
    fnr_packet_out_t *pb = packet_of(b);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pa->pkt_type, static_cast<uint32_t>(FNR_PTYPE_SHORT_HEADER));
    EXPECT_EQ(pa->po_flow_hash, 0x1234abcdu);
    EXPECT_EQ(pa->po_dscp, 46u);
    EXPECT_EQ(pb->po_flow_hash, 0xffffffffu);
    EXPECT_EQ(pb->po_dscp, 10u);
    EXPECT_EQ(pa->po_flag & FNR_POF_QOS_CLASS_HIGH, FNR_POF_QOS_CLASS_HIGH);
    EXPECT_EQ(pb->po_flag & FNR_POF_QOS_CLASS_OTHER, FNR_POF_QOS_CLASS_OTHER);
    EXPECT_EQ(pa->po_path_flags & FNR_PO_PATH_DATAGRAM, 0u);   // the scheduler picks the path

    EXPECT_EQ(g_seams.kicks, 2);
    EXPECT_EQ(g_seams.app_limited, 2);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_TICKING, 0u);   // in the engine's active queue
    EXPECT_EQ(fnr_datagram_open_count(conn_), 2u);
}

// A datagram gathered from pieces leaves as the bytes of its pieces joined, whether it is written
// straight into a 1-RTT packet, kept as a probe copy or sent and kept as 0-RTT; its refusals are
// those of the one-buffer send.
TEST_F(DatagramTest, GatheredDatagramIsItsPiecesJoinedOnEveryRoad)
{
    std::vector<uint8_t> payload(101);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    // Piece lengths, empty pieces included; each list covers the 101 bytes.
    const std::vector<std::vector<size_t>> splits = {{101}, {2, 99}, {0, 50, 51}, {1, 1, 99, 0}, {3, 8, 40, 50}};
    enum Road { k1Rtt, kProbe, k0Rtt };
    for (Road road : {k1Rtt, kProbe, k0Rtt}) {
        TearDown();
        SetUp();
        if (road == k0Rtt) {
            conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT);
            conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
            g_seams.early_data = true;
        }
        fnr_timer_manager_t &timers = timers_;
        if (road == kProbe) {
            fnr_timer_manager_init(&timers, &log_, conn_, nullptr);
            conn_->conn_timer_manager = &timers;
            conn_->conn_settings.dgram_probe_interval = 40000;
            conn_->dgram_probe_timer =
                fnr_timer_register_gp_timer(&timers, "dgram_probe", [](int32_t, uint64_t, void *) {}, nullptr);
            conn_->last_dgram = fnr_byte_buf_create(FNR_CONN_DGRAM_BUF_LEN);
        }
        fnr_datagram_record_mss(conn_);
        for (const auto &split : splits) {
            SCOPED_TRACE(testing::Message() << "road " << road << ", " << split.size() << " pieces");
            std::vector<iovec> parts;
            size_t off = 0;
            for (size_t n : split) {
                parts.push_back({n != 0 ? payload.data() + off : nullptr, n});
                off += n;
            }
            uint64_t id = UINT64_MAX;
            ASSERT_EQ(fnr_datagram_send_iov(conn_, parts.data(), parts.size(), &id, 3), 0);
            fnr_packet_out_t *po = packet_of(id);
            ASSERT_NE(po, nullptr);
            EXPECT_EQ(po->pkt_type, static_cast<uint32_t>(road == k0Rtt ? FNR_PTYPE_0RTT : FNR_PTYPE_SHORT_HEADER));
            ASSERT_EQ(po->po_payload[0], 0x31);
            EXPECT_EQ(std::vector<uint8_t>(po->po_payload + 3, po->po_payload + 3 + payload.size()), payload);
            if (road == kProbe) {
                ASSERT_EQ(conn_->last_dgram->len, payload.size());
                EXPECT_EQ(memcmp(conn_->last_dgram->buf, payload.data(), payload.size()), 0);
            }
        }
        if (road == k0Rtt) {
            size_t copies = 0;
            for (fnr_list_head_t *n = conn_->zero_rtt_dgram_list.next; n != &conn_->zero_rtt_dgram_list; n = n->next) {
                auto *b = reinterpret_cast<fnr_datagram_0rtt_buff_t *>(n);
                ASSERT_EQ(b->data_len, payload.size());
                EXPECT_EQ(memcmp(b->data, payload.data(), payload.size()), 0);
                copies++;
            }
            EXPECT_EQ(copies, splits.size());
        }
        EXPECT_EQ(conn_->next_dgram_id, splits.size());
    }

    // Refusals: too large in all, a missing piece, nothing at all.
    std::vector<uint8_t> big(1353, 1);
    const iovec too_large[] = {{big.data(), 1000}, {big.data() + 1000, 353}};
    uint64_t none = 77;
    EXPECT_EQ(fnr_datagram_send_iov(conn_, too_large, 2, &none, 0), FNR_EDGRAM_SIZE);
    EXPECT_EQ(none, 77u);
    EXPECT_TRUE(logged("|datagram_is_too_large|data_len:1353|"));
    const iovec missing[] = {{big.data(), 10}, {nullptr, 5}};
    EXPECT_EQ(fnr_datagram_send_iov(conn_, missing, 2, nullptr, 0), FNR_EPARAM);
    const iovec empty[] = {{nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(fnr_datagram_send_iov(conn_, empty, 2, nullptr, 0), FNR_EPARAM);
    EXPECT_EQ(fnr_datagram_send_iov(conn_, nullptr, 0, nullptr, 0), FNR_EPARAM);
}

TEST_F(DatagramTest, RefusalsLeaveTheConnectionOpenAndSayWhetherToWait)
{
    uint8_t d[16] = {1};
    struct Case {
        const char *name;
        void (*setup)(fnr_conn_t *, fnr_trans_settings_t *, fnr_send_queue_t *);
        const void *data;
        size_t len;
        int want;
        bool wait_flag;
    };
    const Case cases[] = {
        {"no data", [](fnr_conn_t *, fnr_trans_settings_t *, fnr_send_queue_t *) {}, nullptr, 16, FNR_EPARAM, false},
        {"zero length", [](fnr_conn_t *, fnr_trans_settings_t *, fnr_send_queue_t *) {}, d, 0, FNR_EPARAM, false},
        {"closing", [](fnr_conn_t *c, fnr_trans_settings_t *, fnr_send_queue_t *) { c->conn_state = FNR_CONN_STATE_CLOSING; },
         d, 16, FNR_ECLOSING, false},
        {"peer takes none", [](fnr_conn_t *, fnr_trans_settings_t *r, fnr_send_queue_t *) { r->max_datagram_frame_size = 0; },
         d, 16, FNR_EDGRAM_OFF, false},
        {"peer's limit not known before 1-RTT",
         [](fnr_conn_t *c, fnr_trans_settings_t *r, fnr_send_queue_t *) {
             r->max_datagram_frame_size = 0;
             c->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT);
         },
         d, 16, FNR_EAGAIN, true},
        {"queue at its cap", [](fnr_conn_t *, fnr_trans_settings_t *, fnr_send_queue_t *q) { q->sndq_max_packets = 0; }, d,
         16, FNR_EAGAIN, false},
        {"no 1-RTT and no early data",
         [](fnr_conn_t *c, fnr_trans_settings_t *, fnr_send_queue_t *) {
             c->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT);
         },
         d, 16, FNR_EAGAIN, true},
    };
    fnr_datagram_record_mss(conn_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conn_->conn_state = FNR_CONN_STATE_ESTABED;
        conn_->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_UPPER_CONN_EXIST;
        remote_.max_datagram_frame_size = 65535;
        q_->sndq_max_packets = FNR_SNDQ_DEFAULT_MAX_PACKETS;
        q_->sndq_full = 0;
        conn_->dgram_mss = 1352;
        c.setup(conn_, &remote_, q_);
        EXPECT_EQ(fnr_datagram_send(conn_, c.data, c.len, nullptr, 0), c.want);
        EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT) != 0, c.wait_flag);
        EXPECT_EQ(conn_->conn_err, 0u);
        EXPECT_EQ(packets_queued(), 0u);
    }
    EXPECT_EQ(q_->sndq_full, 0u);
    EXPECT_EQ(g_seams.kicks, 0);

    conn_->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_UPPER_CONN_EXIST;
    q_->sndq_max_packets = 0;
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), FNR_EAGAIN);
    EXPECT_EQ(q_->sndq_full, 1u);   // the near-cap mark the engine serves writers by
}

TEST_F(DatagramTest, WriterFailureClosesTheConnectionWithInternalError)
{
    fnr_datagram_record_mss(conn_);
    conn_->dgram_mss = 1400;   // larger than what the packet can hold
    std::vector<uint8_t> d(1390, 2);
    int ret = fnr_datagram_send(conn_, d.data(), d.size(), nullptr, 0);
    EXPECT_LT(ret, 0);
    EXPECT_NE(ret, FNR_EDGRAM_SIZE);
    EXPECT_EQ(conn_->conn_err, 0x01u);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_ERROR, 0u);
    EXPECT_STREQ(conn_->conn_close_msg, "local error");
    EXPECT_TRUE(logged("|write_datagram_frame_to_packet_error|"));
    EXPECT_EQ(g_seams.kicks, 0);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 0u);
}

TEST_F(DatagramTest, SendOnPathBindsThePacketAndChecksThePath)
{
    fnr_datagram_record_mss(conn_);
    add_path(0, FNR_PATH_STATE_ACTIVE, 1368);
    add_path(1, FNR_PATH_STATE_ACTIVE, 1368);
    add_path(2, FNR_PATH_STATE_ACTIVE, 1200);
    add_path(3, FNR_PATH_STATE_CLOSING, 1368);
    add_path(4, FNR_PATH_STATE_VALIDATING, 1368);
    std::vector<uint8_t> d(1300, 3);

    uint64_t id = UINT64_MAX;
    ASSERT_EQ(fnr_datagram_send_on_path(conn_, d.data(), d.size(), &id, 0, 1), 0);
    fnr_packet_out_t *po = packet_of(id);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_path_id, 1u);
    EXPECT_NE(po->po_path_flags & FNR_PO_PATH_DATAGRAM, 0u);
    EXPECT_EQ(g_seams.kicks, 1);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 100, nullptr, 0, 4), 0);

    // Path MSS: min(connection MSS, path MTU - 16).
    EXPECT_EQ(fnr_datagram_get_path_mss(conn_, 1), 1352u);
    EXPECT_EQ(fnr_datagram_get_path_mss(conn_, 2), 1184u);
    EXPECT_EQ(fnr_datagram_get_path_mss(conn_, 3), 0u);
    EXPECT_EQ(fnr_datagram_get_path_mss(conn_, 9), 0u);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 1185, nullptr, 0, 2), FNR_EDGRAM_SIZE);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 1184, nullptr, 0, 2), 0);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 10, nullptr, 0, 9), FNR_ENO_PATH);

    // A closing path is refused before the peer's support is even looked at.
    remote_.max_datagram_frame_size = 0;
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 10, nullptr, 0, 3), FNR_EPATH_STATE);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 10, nullptr, 0, 1), FNR_EDGRAM_OFF);
    EXPECT_EQ(packets_queued(), 3u);
}

// The peer may give a path connection IDs of another length than the connection's first one,
// and the writer puts the path's own ID into the header: a path's MSS is what fits under that
// header, and the connection's MSS fits on each of its live paths (13-byte header with the
// 8-byte ID, 25 bytes with a 20-byte one; 3-byte frame head).
TEST_F(DatagramTest, MssCountsEachPathsOwnConnectionIdLength)
{
    struct Case {
        const char *name;
        uint8_t path_cid_len;       // 0: the path has no ID of its own yet
        fnr_path_state_t state;
        size_t want_path_mss;
        size_t want_conn_mss;
    };
    const Case cases[] = {
        {"no ID of its own: the connection's", 0, FNR_PATH_STATE_ACTIVE, 1352, 1352},
        {"an ID as long as the connection's", 8, FNR_PATH_STATE_ACTIVE, 1352, 1352},
        {"a 20-byte ID", 20, FNR_PATH_STATE_ACTIVE, 1340, 1340},
        {"a 20-byte ID on a validating path", 20, FNR_PATH_STATE_VALIDATING, 1340, 1340},
        {"a shorter ID does not raise the connection's", 4, FNR_PATH_STATE_ACTIVE, 1352, 1352},
        {"a closing path no longer counts", 20, FNR_PATH_STATE_CLOSING, 0, 1352},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_list_init(&conn_->conn_paths_list);
        paths_.clear();
        add_path(0, FNR_PATH_STATE_ACTIVE, 1368);
        fnr_path_t *p = add_path(1, c.state, 1368);
        p->dcid.cid_len = c.path_cid_len;
        memset(p->dcid.cid_buf, 0xd2, c.path_cid_len);
        fnr_datagram_record_mss(conn_);
        EXPECT_EQ(fnr_datagram_get_path_mss(conn_, 1), c.want_path_mss);
        EXPECT_EQ(fnr_datagram_get_mss(conn_), c.want_conn_mss);
    }
}

TEST_F(DatagramTest, SendOnPathNeeds1Rtt)
{
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT);
    fnr_datagram_record_mss(conn_);   // 0-RTT size of a client: 1368 - (29 + 3)
    ASSERT_EQ(fnr_datagram_get_mss(conn_), 1336u);
    add_path(0, FNR_PATH_STATE_ACTIVE, 1368);
    std::vector<uint8_t> d(1337, 4);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 1336, nullptr, 0, 0), FNR_EAGAIN);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT, 0u);
    EXPECT_EQ(fnr_datagram_send_on_path(conn_, d.data(), 1337, nullptr, 0, 0), FNR_EDGRAM_SIZE);
    EXPECT_EQ(packets_queued(), 0u);
}

TEST_F(DatagramTest, BatchStopsAtTheFirstRefusalAndStillSendsWhatWentBefore)
{
    fnr_datagram_record_mss(conn_);
    std::vector<uint8_t> small(100, 5), big(1353, 6);
    struct iovec iov[5] = {{small.data(), 100}, {small.data(), 90}, {big.data(), big.size()}, {small.data(), 80},
                           {small.data(), 70}};
    uint64_t ids[5] = {9, 9, 9, 9, 9};
    size_t sent = 99, bytes = 99;
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, iov, ids, 5, &sent, &bytes, 0), FNR_EDGRAM_SIZE);
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(bytes, 190u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(ids[2], 9u);
    EXPECT_EQ(packets_queued(), 2u);
    EXPECT_EQ(g_seams.app_limited, 1);   // once per batch
    EXPECT_EQ(g_seams.kicks, 1);         // the two queued datagrams are not left waiting

    // A refusal before anything went: no kick.
    struct iovec first_big[2] = {{big.data(), big.size()}, {small.data(), 10}};
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, first_big, nullptr, 2, &sent, &bytes, 0), FNR_EDGRAM_SIZE);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(g_seams.kicks, 1);

    // An empty item after one went: -611 with the tail.
    struct iovec hole[2] = {{small.data(), 10}, {nullptr, 10}};
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, hole, nullptr, 2, &sent, &bytes, 0), FNR_EPARAM);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(g_seams.kicks, 2);

    // The queue cap stops the batch with -610 and the near-cap mark.
    q_->sndq_max_packets = q_->sndq_packets_used + 1;
    struct iovec two[2] = {{small.data(), 10}, {small.data(), 10}};
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, two, nullptr, 2, &sent, &bytes, 0), FNR_EAGAIN);
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(q_->sndq_full, 1u);
}

TEST_F(DatagramTest, BatchArgumentsAndSuppliedIds)
{
    fnr_datagram_record_mss(conn_);
    uint8_t d[10] = {7};
    struct iovec iov[2] = {{d, 10}, {d, 5}};
    size_t sent = 5, bytes = 5;
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, iov, nullptr, 2, &sent, nullptr, 0), FNR_EPARAM);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, iov, nullptr, 2, nullptr, &bytes, 0), FNR_EPARAM);
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, iov, nullptr, 0, &sent, &bytes, 0), FNR_EPARAM);
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, nullptr, nullptr, 2, &sent, &bytes, 0), FNR_EPARAM);
    EXPECT_EQ(fnr_datagram_send_multiple_internal(conn_, iov, nullptr, 2, &sent, &bytes, 0, true), FNR_EPARAM);

    uint64_t ids[2] = {40, 41};
    ASSERT_EQ(fnr_datagram_send_multiple_internal(conn_, iov, ids, 2, &sent, &bytes, 0, true), 0);
    EXPECT_EQ(sent, 2u);
    EXPECT_EQ(bytes, 15u);
    ASSERT_NE(packet_of(40), nullptr);
    ASSERT_NE(packet_of(41), nullptr);
    EXPECT_EQ(conn_->next_dgram_id, 0u);   // the counter is not used
    fnr_datagram_notify_ack(conn_, packet_of(41));
    ASSERT_EQ(app_.count('a'), 1u);
    EXPECT_EQ(app_.events.back().value, 41u);
}

TEST_F(DatagramTest, EarlyDataClientSendsThirty0RttDatagramsAndKeepsCopies)
{
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT);
    conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
    g_seams.early_data = true;
    fnr_datagram_record_mss(conn_);
    uint8_t d[50];
    for (uint8_t i = 0; i < 30; i++) {
        memset(d, i, sizeof(d));
        uint64_t id = UINT64_MAX;
        ASSERT_EQ(fnr_datagram_send(conn_, d, sizeof(d), &id, 3), 0) << int(i);
        EXPECT_EQ(id, i);
        EXPECT_EQ(packet_of(id)->pkt_type, static_cast<uint32_t>(FNR_PTYPE_0RTT));
    }
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_HAS_0RTT, 0u);
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT, 0u);
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 3), FNR_EAGAIN);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_DGRAM_WAIT_FOR_1RTT, 0u);
    EXPECT_TRUE(logged("|too many 0rtt packets|zero_rtt_count:30|"));

    // Copies in send order, each with its id, data and QoS, for a 1-RTT resend after a reject.
    uint64_t want = 0;
    for (fnr_list_head_t *n = conn_->zero_rtt_dgram_list.next; n != &conn_->zero_rtt_dgram_list; n = n->next) {
        auto *b = reinterpret_cast<fnr_datagram_0rtt_buff_t *>(n);
        EXPECT_EQ(b->dgram_id, want);
        EXPECT_EQ(b->data_len, sizeof(d));
        EXPECT_EQ(b->data[0], static_cast<uint8_t>(want));
        EXPECT_EQ(b->qos, 3u);
        want++;
    }
    EXPECT_EQ(want, 30u);

    // Not in C_INITIAL_SENT: no early data.
    conn_->zero_rtt_count = 0;
    conn_->conn_state = FNR_CONN_STATE_C_HANDSHAKE_RECVD;
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 3), FNR_EAGAIN);
    EXPECT_TRUE(logged("|does_not_support_0rtt_when_sending_datagram|"));
}

TEST_F(DatagramTest, ProbeKeepsTheLastLowQosDatagramAndArmsItsTimer)
{
    fnr_datagram_record_mss(conn_);
    fnr_timer_manager_t &timers = timers_;
    fnr_timer_manager_init(&timers, &log_, conn_, nullptr);
    conn_->conn_timer_manager = &timers;
    conn_->conn_settings.dgram_probe_interval = 40000;
    conn_->dgram_probe_timer = fnr_timer_register_gp_timer(&timers, "dgram_probe", [](int32_t, uint64_t, void *) {}, nullptr);
    ASSERT_GE(conn_->dgram_probe_timer, 0);
    conn_->last_dgram = fnr_byte_buf_create(FNR_CONN_DGRAM_BUF_LEN);

    uint8_t a[20], b[30];
    memset(a, 0xaa, sizeof(a));
    memset(b, 0xbb, sizeof(b));
    ASSERT_EQ(fnr_datagram_send(conn_, a, sizeof(a), nullptr, 4), 0);
    EXPECT_EQ(conn_->last_dgram->len, sizeof(a));
    EXPECT_EQ(memcmp(conn_->last_dgram->buf, a, sizeof(a)), 0);
    uint8_t armed = 0;
    uint64_t expire = 0;
    ASSERT_EQ(fnr_timer_gp_timer_get_info(&timers, conn_->dgram_probe_timer, &armed, &expire), 0);
    EXPECT_EQ(armed, 1u);
    EXPECT_EQ(expire, g_now + 40000);

    g_now += 1000;
    ASSERT_EQ(fnr_datagram_send(conn_, b, sizeof(b), nullptr, 7), 0);   // a probe itself is not kept
    EXPECT_EQ(conn_->last_dgram->len, sizeof(a));
    ASSERT_EQ(fnr_timer_gp_timer_get_info(&timers, conn_->dgram_probe_timer, &armed, &expire), 0);
    EXPECT_EQ(expire, g_now - 1000 + 40000);
}

TEST_F(DatagramTest, WriteNoticeNeedsPeerSupportAndApplication)
{
    fnr_datagram_notify_write(conn_);
    EXPECT_EQ(app_.count('w'), 1u);
    remote_.max_datagram_frame_size = 0;
    fnr_datagram_notify_write(conn_);
    remote_.max_datagram_frame_size = 100;
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_UPPER_CONN_EXIST);
    fnr_datagram_notify_write(conn_);
    EXPECT_EQ(app_.count('w'), 1u);
}

// ---- verdicts ----------------------------------------------------------------------------------

TEST_F(DatagramTest, AcknowledgedOnceWhicheverCopyArrivesAndLossAfterwardsIsSilent)
{
    open_for_datagrams();
    uint64_t id = send(100);
    fnr_packet_out_t *origin = packet_of(id);
    origin->po_sent_time = g_now;
    fnr_packet_out_t *reinjected = copy_of(origin, g_now + 10);
    fnr_packet_out_t *probe = copy_of(origin, g_now + 20);
    EXPECT_EQ(reinjected->po_dgram_id, id);

    fnr_datagram_notify_ack(conn_, reinjected);
    fnr_datagram_notify_ack(conn_, origin);
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, probe), 0);
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].kind, 'a');
    EXPECT_EQ(app_.events[0].value, id);
    EXPECT_EQ(conn_->dgram_acked_count, 1u);
    EXPECT_EQ(conn_->dgram_lost_count, 0u);
    EXPECT_TRUE(logged("|datagram already notified|dgram_id:0|"));
    EXPECT_EQ(fnr_datagram_open_count(conn_), 0u);
}

TEST_F(DatagramTest, LostOnceWhenEveryCopyIsLostAndAckAfterwardsIsSilent)
{
    open_for_datagrams();
    uint64_t id = send(100);
    fnr_packet_out_t *origin = packet_of(id);
    origin->po_sent_time = g_now;
    fnr_packet_out_t *reinjected = copy_of(origin, g_now + 10);
    fnr_packet_out_t *probe = copy_of(origin, g_now + 20);
    g_now += 100000;

    EXPECT_EQ(fnr_datagram_notify_loss(conn_, origin), 0);
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, reinjected), 0);
    fnr_datagram_notify_ack(conn_, probe);
    ASSERT_EQ(app_.events.size(), 1u);
    EXPECT_EQ(app_.events[0].kind, 'l');
    EXPECT_EQ(conn_->dgram_lost_count, 1u);
    EXPECT_EQ(conn_->dgram_acked_count, 0u);
}

TEST_F(DatagramTest, ResendAfterLossGetsItsOwnSingleVerdict)
{
    open_for_datagrams();
    uint64_t id = send(100);
    fnr_packet_out_t *origin = packet_of(id);
    origin->po_sent_time = g_now;
    fnr_packet_out_t *probe = copy_of(origin, g_now + 10);   // PTO probe of the first attempt

    app_.lost_answer = 1;
    g_now += 300000;
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, origin), 1);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 1u);   // waits for the resend's verdict
    fnr_packet_out_t *resend = copy_of(origin, g_now + 5);

    // The first attempt's probe is lost later: the resend is still on its way, nothing is said.
    g_now += 1000;
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, probe), 0);
    ASSERT_EQ(app_.events.size(), 1u);

    fnr_datagram_notify_ack(conn_, resend);
    fnr_datagram_notify_ack(conn_, resend);
    ASSERT_EQ(app_.events.size(), 2u);
    EXPECT_EQ(app_.events[0].kind, 'l');
    EXPECT_EQ(app_.events[1].kind, 'a');
    EXPECT_EQ(app_.events[1].value, id);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 0u);
}

TEST_F(DatagramTest, ResendLostAgainIsReportedAgainAndThenLetGo)
{
    open_for_datagrams();
    uint64_t id = send(100);
    fnr_packet_out_t *origin = packet_of(id);
    origin->po_sent_time = g_now;
    app_.lost_answer = 1;
    g_now += 300000;
    ASSERT_EQ(fnr_datagram_notify_loss(conn_, origin), 1);
    fnr_packet_out_t *resend = copy_of(origin, g_now + 5);
    app_.lost_answer = 0;
    g_now += 300000;
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, resend), 0);
    fnr_datagram_notify_ack(conn_, origin);   // a late acknowledgement of the first attempt
    ASSERT_EQ(app_.events.size(), 2u);
    EXPECT_EQ(app_.events[1].kind, 'l');
    EXPECT_EQ(fnr_datagram_open_count(conn_), 0u);
}

TEST_F(DatagramTest, AckOfAnEarlierAttemptStillProvesDelivery)
{
    open_for_datagrams();
    uint64_t id = send(100);
    fnr_packet_out_t *origin = packet_of(id);
    origin->po_sent_time = g_now;
    fnr_packet_out_t *reinjected = copy_of(origin, g_now + 10);
    app_.lost_answer = 1;
    g_now += 300000;
    ASSERT_EQ(fnr_datagram_notify_loss(conn_, origin), 1);
    fnr_packet_out_t *resend = copy_of(origin, g_now + 5);
    fnr_datagram_notify_ack(conn_, reinjected);   // the reinjected copy did arrive
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, resend), 0);
    ASSERT_EQ(app_.events.size(), 2u);
    EXPECT_EQ(app_.events[1].kind, 'a');
}

TEST_F(DatagramTest, LossPolicyResendsWithoutTheApplicationAsking)
{
    open_for_datagrams();
    conn_->conn_settings.dgram_loss_policy = 1;
    uint64_t id = send(100);
    fnr_packet_out_t *origin = packet_of(id);
    origin->po_sent_time = g_now;
    g_now += 300000;
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, origin), 0);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 1u);
    fnr_datagram_notify_ack(conn_, copy_of(origin, g_now + 1));
    ASSERT_EQ(app_.events.size(), 2u);
    EXPECT_EQ(app_.events[1].kind, 'a');
}

TEST_F(DatagramTest, VerdictsWithoutApplicationAreCountedButNotCalled)
{
    open_for_datagrams();
    uint64_t a = send(10);
    uint64_t b = send(10);
    conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_UPPER_CONN_EXIST);
    app_.lost_answer = 1;
    fnr_datagram_notify_ack(conn_, packet_of(a));
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, packet_of(b)), 0);
    EXPECT_TRUE(app_.events.empty());
    EXPECT_EQ(conn_->dgram_acked_count, 1u);
    EXPECT_EQ(conn_->dgram_lost_count, 1u);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 0u);
}

TEST_F(DatagramTest, PacketsWithoutDatagramOrUnknownIdsAreIgnored)
{
    open_for_datagrams();
    fnr_packet_out_t plain{};
    plain.po_frame_types = fnr_frame_type_mask(FNR_FRAME_TYPE_PING);
    fnr_datagram_notify_ack(conn_, &plain);
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, &plain), 0);
    fnr_packet_out_t stray{};
    stray.po_frame_types = DGRAM_BIT;
    stray.po_dgram_id = 12345;   // never written on this connection
    fnr_datagram_notify_ack(conn_, &stray);
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, &stray), 0);
    EXPECT_TRUE(app_.events.empty());
}

TEST_F(DatagramTest, SendFromInsideTheLostNoticeKeepsTheLedgerConsistent)
{
    open_for_datagrams();
    // The lost notice sends many new datagrams, growing the ledger while the verdict is made.
    static fnr_conn_t *s_conn;
    s_conn = conn_;
    conn_->app_proto_cbs.dgram_cbs.datagram_lost_notify = [](fnr_conn_t *, uint64_t id, void *ud) {
        rec(ud)->events.push_back({'l', id});
        uint8_t d[8] = {};
        for (int i = 0; i < 300; i++) {
            EXPECT_EQ(fnr_datagram_send(s_conn, d, sizeof(d), nullptr, 0), 0);
        }
        return 1;
    };
    q_->sndq_max_packets = 1000;
    uint64_t id = send(10);
    fnr_packet_out_t *po = packet_of(id);
    po->po_sent_time = g_now;
    g_now += 1000;
    EXPECT_EQ(fnr_datagram_notify_loss(conn_, po), 1);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 301u);
    fnr_datagram_notify_ack(conn_, copy_of(po, g_now + 1));
    EXPECT_EQ(app_.count('a'), 1u);
    EXPECT_EQ(fnr_datagram_open_count(conn_), 300u);
}

// Many datagrams, each in a family of copies and resends, acknowledged and lost in a random
// order: every datagram gets zero or more "lost, send again" verdicts, then exactly one final
// verdict, and nothing after it.
TEST_F(DatagramTest, RandomFamiliesGetExactlyOneFinalVerdictEach)
{
    open_for_datagrams();
    const uint32_t seed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    q_->sndq_max_packets = 5000;

    struct Member {
        fnr_packet_out_t po;
        bool done;
    };
    std::vector<std::unique_ptr<Member>> members;
    auto add_member = [&](uint64_t id, uint64_t sent) {
        auto m = std::make_unique<Member>();
        memset(&m->po, 0, sizeof(m->po));
        m->po.po_frame_types = DGRAM_BIT;
        m->po.po_dgram_id = id;
        m->po.po_sent_time = sent;
        m->done = false;
        members.push_back(std::move(m));
    };

    const int n = 400;
    for (int i = 0; i < n; i++) {
        uint64_t id = send(20);
        int copies = static_cast<int>(rng() % 3);
        for (int c = 0; c <= copies; c++) {
            add_member(id, g_now + c);
        }
        g_now += 10;
    }
    std::map<uint64_t, int> resends_asked;
    std::map<uint64_t, std::vector<Event>> per_id;
    conn_->app_proto_cbs.dgram_cbs.datagram_lost_notify = [](fnr_conn_t *, uint64_t id, void *ud) {
        rec(ud)->events.push_back({'l', id});
        return rec(ud)->lost_answer;
    };

    size_t remaining = members.size();
    while (remaining > 0) {
        g_now += 100;
        Member *m = nullptr;
        do {
            m = members[rng() % members.size()].get();
        } while (m->done);
        m->done = true;
        remaining--;
        size_t before = app_.events.size();
        if (rng() % 2 == 0) {
            fnr_datagram_notify_ack(conn_, &m->po);
        } else {
            app_.lost_answer = (rng() % 3 == 0 && resends_asked[m->po.po_dgram_id] < 2) ? 1 : 0;
            if (fnr_datagram_notify_loss(conn_, &m->po) == 1) {
                resends_asked[m->po.po_dgram_id]++;
                add_member(m->po.po_dgram_id, g_now + 1);   // the resend, sent after the verdict
                remaining++;
            }
        }
        ASSERT_LE(app_.events.size(), before + 1);
        if (app_.events.size() > before) {
            per_id[app_.events.back().value].push_back(app_.events.back());
        }
    }

    ASSERT_EQ(per_id.size(), static_cast<size_t>(n));
    for (const auto &[id, evs] : per_id) {
        SCOPED_TRACE("dgram " + std::to_string(id));
        ASSERT_EQ(evs.size(), static_cast<size_t>(1 + resends_asked[id]));
        for (size_t i = 0; i + 1 < evs.size(); i++) {
            EXPECT_EQ(evs[i].kind, 'l');   // every verdict before the final one asked for a resend
        }
    }
    EXPECT_EQ(fnr_datagram_open_count(conn_), 0u);
}

TEST(DatagramLedgerTest, ReleasedConnectionStartsAfresh)
{
    fnr_conn_t conn{};
    conn.conn_create_time = 1;
    fnr_packet_out_t po{};
    po.po_frame_types = DGRAM_BIT;
    EXPECT_EQ(fnr_datagram_open_count(&conn), 0u);
    fnr_datagram_conn_release(&conn);
    fnr_datagram_conn_release(nullptr);
    fnr_datagram_notify_ack(&conn, &po);   // nothing known, nothing happens
    EXPECT_EQ(conn.dgram_acked_count, 0u);
}

}  // namespace

// ---- sojourn bound -------------------------------------------------------------------------------

namespace {

constexpr uint64_t kLimit = 5000;
constexpr uint64_t kInterval = 20000;

}  // namespace

TEST_F(DatagramTest, WritesAreRefusedOnceEveryWaitStayedPastTheSojournBoundForTheInterval)
{
    open_with_sojourn_bound(kLimit, kInterval);
    const uint64_t t0 = g_now;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 6; i++) {
        ids.push_back(send(100));
    }
    held_from(t0);
    uint8_t d[16] = {1};

    // The first datagram leaves 4 ms after its write: under the bound.
    g_now = t0 + 4000;
    fnr_datagram_on_sent(conn_, packet_of(ids[0]), g_now);
    EXPECT_EQ(conn_->dgram_sojourn_last, 4000u);
    EXPECT_EQ(conn_->dgram_sojourn_above_since, 0u);

    // A copy (reinjection, probe) sent late says nothing about the queue's wait.
    g_now = t0 + 9000;
    fnr_packet_out_t *copy = copy_of(packet_of(ids[0]), g_now);
    fnr_datagram_on_sent(conn_, copy, g_now);
    EXPECT_EQ(conn_->dgram_sojourn_last, 4000u);
    EXPECT_EQ(conn_->dgram_sojourn_above_since, 0u);

    // The second leaves after 6 ms while more still wait: the long waits begin, but writes go on
    // until they have lasted the interval.
    g_now = t0 + 6000;
    fnr_datagram_on_sent(conn_, packet_of(ids[1]), g_now);
    EXPECT_EQ(conn_->dgram_sojourn_above_since, t0 + 6000);
    ids.push_back(send(100));
    g_now = t0 + 6000 + kInterval - 1;
    fnr_datagram_on_sent(conn_, packet_of(ids[2]), g_now);
    ids.push_back(send(100));
    EXPECT_EQ(conn_->dgram_sojourn_refused, 0u);

    // At the interval the queue stands: the next write is refused, counted and marked for the
    // write notice.
    g_now = t0 + 6000 + kInterval;
    const size_t queued = packets_queued();
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), FNR_EAGAIN);
    EXPECT_EQ(packets_queued(), queued);
    EXPECT_EQ(q_->sndq_full, 1u);
    EXPECT_EQ(conn_->dgram_sojourn_refused, 1u);
    EXPECT_TRUE(logged("|datagram sojourn over bound|sojourn:" + std::to_string(kInterval - 1 + 6000) + "|limit:5000|"));

    // A batch stops at once with nothing sent.
    struct iovec iov[2] = {{d, sizeof(d)}, {d, sizeof(d)}};
    size_t n = 9;
    size_t bytes = 9;
    EXPECT_EQ(fnr_datagram_send_multiple(conn_, iov, nullptr, 2, &n, &bytes, 0), FNR_EAGAIN);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(conn_->dgram_sojourn_refused, 2u);

    // Without a bound the same state lets writes in.
    conn_->conn_settings.dgram_sojourn_limit = 0;
    ids.push_back(send(100));
    conn_->conn_settings.dgram_sojourn_limit = kLimit;

    // Once every written datagram has left, the queue is empty: the next write goes in even
    // though the last sample was over the bound, and its own short wait ends the long ones.
    g_now = t0 + 60000;
    for (size_t i = 3; i < ids.size(); i++) {
        fnr_datagram_on_sent(conn_, packet_of(ids[i]), g_now);
    }
    EXPECT_EQ(conn_->dgram_sojourn_max, 60000u);
    EXPECT_EQ(conn_->dgram_sojourn_above_since, 0u);
    const uint64_t late = send(100);
    EXPECT_EQ(conn_->dgram_sojourn_refused, 2u);
    fnr_datagram_on_sent(conn_, packet_of(late), g_now + 100);
    EXPECT_EQ(conn_->dgram_sojourn_last, 100u);
    EXPECT_EQ(conn_->dgram_sojourn_max, 60000u);
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), 0);
}

TEST_F(DatagramTest, WhatEndsARunOfLongWaits)
{
    // Each case: a backlog written at t0, then sends (offset from t0, index into the backlog)
    // and writes between them; after the last send the clock moves past the interval and one
    // more datagram is written. The run of long waits survives only when no wait in it was short
    // and the queue never emptied.
    struct Step {
        uint64_t at;       // us after t0
        int send_index;    // -1: a write instead of a send
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"long waits only, datagrams still queued", {{6000, 0}, {7000, 1}, {8000, 2}}, true},
        {"one short wait in the run", {{6000, 0}, {7000, -1}, {7500, 4}, {8000, 1}}, false},
        {"the send that empties the queue", {{6000, 0}, {6000, 1}, {6000, 2}, {6000, 3}}, false},
        {"a write after the queue emptied, sent late", {{6000, 0}, {6000, 1}, {6000, 2}, {6000, 3}, {6100, -1},
                                                        {12000, 4}, {12000, -1}},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_with_sojourn_bound(kLimit, kInterval);
        const uint64_t t0 = g_now;
        std::vector<uint64_t> ids;
        for (int i = 0; i < 4; i++) {
            ids.push_back(send(100));
        }
        held_from(t0);
        for (const Step &st : c.steps) {
            g_now = t0 + st.at;
            if (st.send_index < 0) {
                ids.push_back(send(100));
            } else {
                fnr_datagram_on_sent(conn_, packet_of(ids[static_cast<size_t>(st.send_index)]), g_now);
            }
        }
        g_now = t0 + 40000;
        uint8_t d[16] = {1};
        EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), c.refused ? FNR_EAGAIN : 0);
    }
}

TEST_F(DatagramTest, DatagramsGivenUpUnsentEndTheSojournRefusal)
{
    // Datagrams still queued when their path was dropped are declared lost without ever being
    // sent; they left the queue, so the bound must not keep waiting for them to be sent.
    open_with_sojourn_bound(kLimit, kInterval);
    const uint64_t t0 = g_now;
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; i++) {
        ids.push_back(send(100));
    }
    held_from(t0);
    uint8_t d[16] = {1};
    g_now = t0 + 30000;
    fnr_datagram_on_sent(conn_, packet_of(ids[0]), g_now);
    g_now += kInterval;
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), FNR_EAGAIN);

    for (size_t i = 1; i < ids.size(); i++) {
        fnr_packet_out_t *po = packet_of(ids[i]);
        ASSERT_EQ(po->po_sent_time, 0u);
        (void)fnr_datagram_notify_loss(conn_, po);
    }
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), 0);
}

TEST_F(DatagramTest, TheIntervalDefaultsToTwentyTimesTheBound)
{
    open_with_sojourn_bound(kLimit, 0);
    const uint64_t t0 = g_now;
    const uint64_t a = send(100);
    (void)send(100);
    held_from(t0);
    g_now = t0 + 6000;
    fnr_datagram_on_sent(conn_, packet_of(a), g_now);
    uint8_t d[16] = {1};
    g_now = t0 + 6000 + 20 * kLimit - 1;
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), 0);
    g_now = t0 + 6000 + 20 * kLimit;
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), FNR_EAGAIN);
}

TEST_F(DatagramTest, OnlyTheWaitThePathsImposeCountsTowardsTheBound)
{
    // Twelve rounds, 20 ms apart (240 ms, over the interval): each round's send pass sends one
    // datagram and leaves the next one waiting, and one more is written, so every datagram waits
    // 20 ms. How the pass was held decides how much of that wait the paths imposed: a loop that
    // woke long after its pacer was due, or after the ACK that opened its window, was held by its
    // own core, and so was a peer whose ACK reports that it sat on it; the flow is not cut for
    // that. Nor when the late loop runs a pass for the new datagram before it reads the ACK that
    // came meanwhile: the ACK's arrival stamp still ends the hold.
    struct Ack {
        uint64_t at;      // us after the pass
        uint64_t delay;   // the ACK delay it reports
    };
    struct Case {
        const char *name;
        bool pacer;                 // the pacer is due 100 us after the pass
        std::vector<Ack> acks;
        bool refused;
        bool acks_read_late = false;   // taken in only after a pass run for the write 10 ms on
    };
    const Case cases[] = {
        {"a full window and no ACK received: the paths held it all along", false, {}, true},
        {"a full window opened by an ACK 300 us later", false, {{300, 0}}, false},
        {"an ACK 8 ms later that the peer held 7.7 ms", false, {{8000, 7700}}, false},
        {"an ACK 8 ms later that the peer held 1 ms", false, {{8000, 1000}}, true},
        {"the pacer due 100 us later", true, {}, false},
        {"the pacer due 100 us later, ACKs received before and after", true, {{50, 0}, {3000, 0}}, false},
        {"an ACK 300 us later, read after a pass for the next write", false, {{300, 0}}, false, true},
        {"no ACK, and a pass for the next write", false, {}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open_with_sojourn_bound(kLimit, 5 * kInterval);
        fnr_timer_manager_t *timers = &pacer_path()->send_ctl->ctl_timer_manager;
        std::vector<uint64_t> ids = {send(100), send(100)};
        size_t next = 0;
        int refused = 0;
        for (int round = 0; round < 12 && next < ids.size(); round++) {
            const uint64_t t = g_now;
            fnr_datagram_send_pass_begin(conn_, t);
            fnr_timer_unset(timers, FNR_TIMER_PACING);
            fnr_datagram_on_sent(conn_, packet_of(ids[next++]), t);
            if (c.pacer) {
                fnr_timer_set_at(timers, FNR_TIMER_PACING, t, t + 100);
            }
            fnr_datagram_send_pass_end(conn_, t);
            auto take_acks = [&] {
                for (const Ack &a : c.acks) {
                    fnr_datagram_on_ack_received(conn_, t + a.at, a.delay);
                }
            };
            if (!c.acks_read_late) {
                take_acks();
            }
            g_now = t + 10000;
            uint8_t d[100] = {1};
            uint64_t id = 0;
            if (fnr_datagram_send(conn_, d, sizeof(d), &id, 0) == 0) {
                ids.push_back(id);
            } else {
                refused++;
            }
            if (c.acks_read_late) {
                // The window is still full: the pass sends nothing.
                fnr_datagram_send_pass_begin(conn_, g_now);
                fnr_datagram_send_pass_end(conn_, g_now);
                take_acks();
            }
            g_now = t + 20000;
        }
        EXPECT_GE(conn_->dgram_sojourn_max, 20000u);
        EXPECT_EQ(refused > 0, c.refused) << refused << " writes refused";
    }
}

TEST_F(DatagramTest, AnExpeditedDatagramPassesTheQueueAndItsBound)
{
    // A ping behind a bulk flow: the bulk datagrams wait in the send list, the expedited one goes
    // to its front (the oldest end, scheduled first). Standing past the bound, the queue refuses
    // bulk writes but not the expedited one, whose send is no sample of the queue's wait.
    open_with_sojourn_bound(kLimit, kInterval);
    const uint64_t t0 = g_now;
    std::vector<uint64_t> bulk;
    for (int i = 0; i < 4; i++) {
        bulk.push_back(send(1200));
    }
    held_from(t0);
    // The packet the send list gives first (new packets join it at its head).
    auto first_in_line = [&]() { return fnr_packet_out_from_link(q_->send_list.prev); };
    const uint64_t e1 = send(84, FNR_DGRAM_QOS_EXPEDITE);
    ASSERT_NE(packet_of(e1), nullptr);
    EXPECT_EQ(first_in_line(), packet_of(e1));
    EXPECT_EQ(fnr_packet_out_from_link(q_->send_list.prev->prev), packet_of(bulk[0]));
    // Sent (here: taken off the list), the bulk follows in its order.
    fnr_packet_out_t *p1 = packet_of(e1);
    fnr_datagram_on_sent(conn_, p1, g_now);
    fnr_send_queue_unlink(p1, q_);
    fnr_send_queue_insert_free(p1, q_);
    EXPECT_EQ(first_in_line(), packet_of(bulk[0]));

    // The bulk queue stands past the bound for the interval.
    g_now = t0 + 6000;
    fnr_datagram_on_sent(conn_, packet_of(bulk[0]), g_now);
    bulk.push_back(send(1200));
    g_now = t0 + 6000 + kInterval;
    uint8_t d[1200] = {1};
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), FNR_EAGAIN);
    EXPECT_EQ(conn_->dgram_sojourn_refused, 1u);
    const uint64_t e2 = send(84, FNR_DGRAM_QOS_EXPEDITE);
    EXPECT_EQ(conn_->dgram_sojourn_refused, 1u);
    EXPECT_EQ(first_in_line(), packet_of(e2));

    // Its send, at once, neither ends the run of long waits nor counts as a wait.
    fnr_datagram_on_sent(conn_, packet_of(e2), g_now);
    EXPECT_EQ(conn_->dgram_sojourn_last, 6000u);
    EXPECT_EQ(conn_->dgram_sojourn_above_since, t0 + 6000);
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), FNR_EAGAIN);

    // Once the bulk datagrams have left the queue is empty, whatever expedited one was written
    // after them (e3 is not sent yet): the next bulk write goes in.
    const uint64_t e3 = send(84, FNR_DGRAM_QOS_EXPEDITE);
    g_now = t0 + 60000;
    for (size_t i = 1; i < bulk.size(); i++) {
        fnr_datagram_on_sent(conn_, packet_of(bulk[i]), g_now);
    }
    EXPECT_EQ(conn_->dgram_sojourn_above_since, 0u);
    ASSERT_NE(packet_of(e3), nullptr);
    g_now += kInterval;
    EXPECT_EQ(fnr_datagram_send(conn_, d, sizeof(d), nullptr, 0), 0);

    // The queue's packet limit holds it back like any other.
    q_->sndq_max_packets = q_->sndq_packets_used;
    EXPECT_EQ(fnr_datagram_send(conn_, d, 84, nullptr, FNR_DGRAM_QOS_EXPEDITE), FNR_EAGAIN);
}

// ---- the bound under a busy core ------------------------------------------------------------------

namespace {

// A fixed-rate flow through a sender that shares its core with a busy process. Packets arrive
// every `gap_us` and wait in the TUN until the sender runs; while it runs, each turn of its loop
// reads what arrived (at most 64 at a time), writes every packet as a datagram and then sends
// what the paths let out in that turn (`path_per_turn` datagrams, oldest first). The sender runs
// for `run_us`, then the busy process has the core for `off_min_us`..`off_max_us` (seeded
// draws); the last turn of a slice writes its read but sends only after the sender's next read,
// the late samples a busy core gives. Every `stall_every` slices the core is taken for
// `stall_us` instead.
struct BusyCoreFlow {
    const char *name;
    uint64_t gap_us;
    uint64_t path_per_turn;
    uint64_t run_us;
    uint64_t off_min_us;
    uint64_t off_max_us;
    uint32_t stall_every;
    uint64_t stall_us;
};

struct BusyCoreResult {
    uint64_t written = 0;
    uint64_t refused = 0;
    uint64_t max_wait = 0;   // the longest sojourn of a datagram written after the first second
};

constexpr uint64_t kTurnUs = 200;
constexpr size_t kReadBatch = 64;

}  // namespace

class DatagramBusyCoreTest : public DatagramTest {
protected:
    // Sends the oldest queued datagram (new packets join the send list at its head) at g_now and
    // lets it go, acknowledged at once.
    void send_oldest()
    {
        fnr_packet_out_t *po = fnr_packet_out_from_link(q_->send_list.prev);
        fnr_datagram_on_sent(conn_, po, g_now);
        fnr_send_queue_unlink(po, q_);
        fnr_datagram_notify_ack(conn_, po);
        fnr_send_queue_insert_free(po, q_);
    }

    BusyCoreResult run(const BusyCoreFlow &f, uint64_t duration_us)
    {
        open_with_sojourn_bound(5000, 100000);
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<uint64_t> off(f.off_min_us, f.off_max_us);
        const uint64_t t0 = g_now;
        uint64_t next_arrival = t0;
        uint64_t tun = 0;   // packets waiting in the TUN
        uint64_t slice = 0;
        BusyCoreResult r;
        std::vector<uint8_t> pkt(1200, 0x5a);
        std::vector<uint64_t> written_at;   // by datagram id
        auto arrive_until = [&](uint64_t t) {
            while (next_arrival <= t) {
                tun++;
                next_arrival += f.gap_us;
            }
        };
        // A turn's send pass: what the paths let out; the rest waits for their pacer, due at the
        // next turn.
        fnr_timer_manager_t *pacer = &pacer_path()->send_ctl->ctl_timer_manager;
        auto send_turn = [&] {
            fnr_datagram_send_pass_begin(conn_, g_now);
            fnr_timer_unset(pacer, FNR_TIMER_PACING);
            for (uint64_t i = 0; i < f.path_per_turn && !fnr_list_empty(&q_->send_list); i++) {
                const uint64_t id = fnr_packet_out_from_link(q_->send_list.prev)->po_dgram_id;
                if (written_at.at(id) >= t0 + 1000000) {
                    r.max_wait = std::max(r.max_wait, g_now - written_at[id]);
                }
                send_oldest();
            }
            if (!fnr_list_empty(&q_->send_list)) {
                fnr_timer_set_at(pacer, FNR_TIMER_PACING, g_now, g_now + kTurnUs);
            }
            fnr_datagram_send_pass_end(conn_, g_now);
        };
        while (g_now < t0 + duration_us) {
            // Back on the core, the sender reads the TUN first: whatever the last slice wrote but
            // did not send still waits while the first read is written.
            const uint64_t slice_end = g_now + f.run_us;
            while (g_now < slice_end) {
                arrive_until(g_now);
                const uint64_t n = std::min<uint64_t>(tun, kReadBatch);
                tun -= n;
                for (uint64_t i = 0; i < n; i++) {
                    uint64_t id = 0;
                    const int rc = fnr_datagram_send(conn_, pkt.data(), pkt.size(), &id, 0);
                    if (rc == 0) {
                        r.written++;
                        written_at.resize(id + 1);
                        written_at[id] = g_now;
                    } else {
                        EXPECT_EQ(rc, FNR_EAGAIN);
                        r.refused++;
                    }
                }
                if (g_now + kTurnUs >= slice_end) {
                    break;   // the core is taken between this turn's writes and its sends
                }
                send_turn();
                g_now += kTurnUs;
            }
            slice++;
            const bool stall = f.stall_every != 0 && slice % f.stall_every == 0;
            g_now = slice_end + (stall ? f.stall_us : off(rng));
        }
        return r;
    }
};

TEST_F(DatagramBusyCoreTest, AFlowFarBelowThePathsRateLosesNothingBesideABusyProcess)
{
    // 1200-byte packets every 60 us are 160 Mbit/s; a path that lets 64 out per 200 us turn
    // carries some 3 Gbit/s. However long the busy process holds the core, the paths drain what
    // the sender wrote within a turn or two of its return.
    const std::vector<BusyCoreFlow> flows = {
        {"the core shared in 3 ms slices, 6 ms for the busy process", 60, 64, 3000, 6000, 6000, 0, 0},
        {"slices of 1-4 ms, the busy process 2-9 ms", 60, 64, 2000, 2000, 9000, 0, 0},
        {"a 150 ms stall (longer than the interval) every 20 slices", 60, 64, 3000, 3000, 6000, 20, 150000},
        {"short slices, long waits for the core", 60, 64, 1000, 6000, 12000, 0, 0},
        {"paths some 1.6 times the flow's rate over the slices", 60, 16, 3000, 6000, 6000, 0, 0},
    };
    for (const BusyCoreFlow &f : flows) {
        SCOPED_TRACE(f.name);
        TearDown();
        SetUp();
        const BusyCoreResult r = run(f, 3000000);
        EXPECT_GT(r.written, 40000u);
        EXPECT_EQ(r.refused, 0u);
        EXPECT_EQ(conn_->dgram_sojourn_refused, 0u);
        EXPECT_GT(conn_->dgram_sojourn_max, 5000u) << "the busy process never delayed a send";
    }
}

TEST_F(DatagramBusyCoreTest, AQueueThePathsCannotDrainIsRefusedAndItsWaitStaysBounded)
{
    // The same flow through paths that let out only 2 datagrams per 200 us turn while the sender
    // runs (some 6 a millisecond against 16.7 written): the queue grows until the bound refuses
    // writes. The waits grow for the interval before that, so what was let in last waits longer
    // than the interval when the paths are this far behind, but not for as long as the flow runs.
    const BusyCoreFlow f{"half the flow's rate", 60, 2, 3000, 1000, 3000, 0, 0};
    const BusyCoreResult r = run(f, 3000000);
    EXPECT_GT(r.refused, r.written / 4);
    EXPECT_EQ(conn_->dgram_sojourn_refused, r.refused);
    EXPECT_GT(r.max_wait, 5000u);
    EXPECT_LT(r.max_wait, 3 * 100000u) << "without the bound the wait grows with the run, past 2 s here";
}
