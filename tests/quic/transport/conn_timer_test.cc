// Connection timers: the idle timeout in force, the timer handlers through an expiry pass,
// general-purpose timers, the defer_send kick guard, the largest PTO and path-MTU probing rounds.
#include "quic/transport/conn_timer.h"

#include <gtest/gtest.h>

#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/common/clock.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/timer.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/conn_lifecycle_fixture.h"

namespace lifecycle_test {
namespace {

// Each test gets a fresh client engine from SetUp and creates its connection through Make, so
// settings can be chosen before the connection exists. The tests then move g_now by hand and run
// expiry passes themselves, which makes each deadline exact.
class ConnTimer : public LifecycleFixture {
protected:
    void SetUp() override
    {
        LifecycleFixture::SetUp();
        engine_ = Client();
        ASSERT_NE(engine_, nullptr);
    }
    void TearDown() override
    {
        // The pointer is null when the test stopped before a connection was made, since TearDown
        // runs even after a failed SetUp. The connection is destroyed before the engine it was
        // created on.
        if (conn_ != nullptr) {
            conn_->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_TICKING);
            fnr_conn_destroy(conn_);
        }
        engine_.reset();
        LifecycleFixture::TearDown();
    }
    // Settings that must act from creation on, such as ping_on arming the PING timer, have to be
    // passed here. Tests copy the default set, change a field and hand it over; the others pass
    // null.
    void Make(const fnr_conn_settings_t *s = nullptr)
    {
        conn_ = ClientConn(engine_.get(), s);
        ASSERT_NE(conn_, nullptr);
    }
    EnginePtr engine_;
    fnr_conn_t *conn_ = nullptr;
};

TEST_F(ConnTimer, IdleTimeoutInForce)
{
    Make();
    // Values are in milliseconds. Before the handshake the peer's value is ignored: a server uses
    // init_idle or 10000 when that is 0, a client its own value or 120000. Afterwards the smaller
    // nonzero value of the two sides wins, so 30000 and 20000 give 20000, while 30000 and 0 give
    // 30000. With both 0 it is 120000 again.
    struct Case {
        const char *name;
        fnr_conn_type_t type;
        bool hsk_done;
        uint64_t init_idle, local, peer, want;
    } cases[] = {
        {"server before handshake, init 0", FNR_CONN_TYPE_SERVER, false, 0, 30000, 5000, 10000},
        {"server before handshake, init 7000", FNR_CONN_TYPE_SERVER, false, 7000, 30000, 5000, 7000},
        {"client before handshake", FNR_CONN_TYPE_CLIENT, false, 7000, 30000, 5000, 30000},
        {"client before handshake, local 0", FNR_CONN_TYPE_CLIENT, false, 7000, 0, 5000, 120000},
        {"local 30000, peer 0", FNR_CONN_TYPE_CLIENT, true, 0, 30000, 0, 30000},
        {"local 0, peer 40000", FNR_CONN_TYPE_SERVER, true, 0, 0, 40000, 40000},
        {"both set: smaller", FNR_CONN_TYPE_CLIENT, true, 0, 30000, 20000, 20000},
        {"both 0", FNR_CONN_TYPE_SERVER, true, 0, 0, 0, 120000},
    };
    for (const Case &k : cases) {
        conn_->conn_type = k.type;
        // The whole flag word is replaced, so no bit carries over from the row before.
        conn_->conn_flag = k.hsk_done ? static_cast<uint64_t>(FNR_CONN_FLAG_HSK_DONE) : 0;
        conn_->conn_settings.init_idle_time_out = k.init_idle;
        conn_->local_settings->max_idle_timeout = k.local;
        conn_->remote_settings->max_idle_timeout = k.peer;
        EXPECT_EQ(fnr_conn_get_idle_timeout(conn_), k.want) << k.name;
    }
    // The connection was created as a client and becomes one again before TearDown destroys it.
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
    conn_->conn_flag = 0;
}

TEST_F(ConnTimer, HandlersThroughTheExpiryPass)
{
    fnr_conn_settings_t s = *fnr_conn_default_settings();
    s.ping_on = 1;
    Make(&s);
    fnr_timer_manager_t *tm = conn_->conn_timer_manager;
    const uint64_t ping_at = fnr_timer_get_expire_time(tm, FNR_TIMER_PING);
    EXPECT_EQ(fnr_conn_next_wakeup_time(conn_), ping_at);   // PING (15 s) before CONN_IDLE (120 s)

    // PING on a client with ping_on re-arms itself 15 s later.
    g_now = ping_at;
    fnr_timer_expire(conn_, g_now);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_PING);
    EXPECT_EQ(fnr_timer_get_expire_time(tm, FNR_TIMER_PING), g_now + FNR_PING_TIMEOUT);

    // CONN_IDLE: TIME_OUT with the close text; a set text stays.
    g_now = fnr_timer_get_expire_time(tm, FNR_TIMER_CONN_IDLE);
    fnr_timer_expire(conn_, g_now);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_TIME_OUT);
    EXPECT_STREQ(conn_->conn_close_msg, "idle timeout");
    EXPECT_FALSE(fnr_timer_is_set(tm, FNR_TIMER_CONN_IDLE));

    // PMTUD_PROBING sets the flag; CONN_DRAINING sets TIME_OUT.
    conn_->conn_flag = 0;
    fnr_timer_set(tm, FNR_TIMER_PMTUD_PROBING, g_now, 1);
    fnr_timer_set(tm, FNR_TIMER_CONN_DRAINING, g_now, 1);
    g_now += 1;
    fnr_timer_expire(conn_, g_now);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_TIME_OUT);
}

TEST_F(ConnTimer, PathTimersFireThroughTheConnection)
{
    Make();
    fnr_path_t *p = conn_->conn_initial_path;
    ASSERT_NE(p, nullptr);
    // A path keeps its timers in its own manager, apart from the connection's. Both the wakeup
    // time and the expiry pass have to visit the two kinds.
    fnr_timer_manager_t *ptm = &p->send_ctl->ctl_timer_manager;
    fnr_timer_set(ptm, FNR_TIMER_ACK_01RTT, g_now, 25000);
    p->rebinding_addrlen = 16;
    fnr_timer_set(ptm, FNR_TIMER_NAT_REBINDING, g_now, 30000);
    EXPECT_EQ(fnr_conn_next_wakeup_time(conn_), g_now + 25000);   // path slots count
    // Moves past both deadlines, 25000 and 30000, so one pass has to fire both timers.
    g_now += 30000;
    fnr_timer_expire(conn_, g_now);
    EXPECT_TRUE(p->status_flags & fnr_path_ack_due_flag(FNR_PNS_APP_DATA));
    // The pass records the due ACK twice, on the path and as a bit in the connection's word.
    // Comparing the whole word also shows that no other path or packet number space was marked.
    EXPECT_EQ(conn_->ack_flag, fnr_conn_ack_flag_bit(0, FNR_PNS_APP_DATA));
    EXPECT_EQ(p->rebinding_addrlen, 0u);
    // A closed path's timers are neither fired nor counted.
    fnr_timer_set(ptm, FNR_TIMER_ACK_INIT, g_now, 1);
    const fnr_path_state_t old = p->state;
    // The state is written directly so that nothing but the state differs. The timer stays armed,
    // which shows that the pass skipped the path, and the old state is put back before the
    // connection is destroyed.
    p->state = FNR_PATH_STATE_CLOSED;
    EXPECT_NE(fnr_conn_next_wakeup_time(conn_), g_now + 1);
    fnr_timer_expire(conn_, g_now + 1);
    EXPECT_TRUE(fnr_timer_is_set(ptm, FNR_TIMER_ACK_INIT));
    p->state = old;
}

TEST_F(ConnTimer, PingOnAServerDoesNotRearm)
{
    Make();
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    // ping_on is set here as well, so the role alone decides that a server's PING does not come
    // back.
    conn_->conn_settings.ping_on = 1;
    fnr_timer_set(conn_->conn_timer_manager, FNR_TIMER_PING, g_now, 10);
    g_now += 10;
    fnr_timer_expire(conn_, g_now);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_PING);
    EXPECT_FALSE(fnr_timer_is_set(conn_->conn_timer_manager, FNR_TIMER_PING));
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
}

int g_gp_fired = 0;
// Sets its own timer again from inside the callback. The expiry pass must therefore leave a
// deadline set by the callback in place; clearing the slot after the call would lose it. The user
// data is the connection itself.
void gp_rearm(int32_t id, uint64_t now, void *conn)
{
    g_gp_fired++;
    (void)fnr_timer_gp_timer_set(static_cast<fnr_conn_t *>(conn), id, now + 100);
}
void gp_once(int32_t, uint64_t, void *) { g_gp_fired++; }

TEST_F(ConnTimer, GeneralPurposeTimers)
{
    Make();
    EXPECT_EQ(fnr_conn_register_gp_timer(conn_, nullptr, gp_once, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_conn_register_gp_timer(nullptr, "x", gp_once, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_conn_register_gp_timer(conn_, "x", nullptr, nullptr), FNR_EPARAM);
    const int32_t again = fnr_conn_register_gp_timer(conn_, "again", gp_rearm, conn_);
    const int32_t once = fnr_conn_register_gp_timer(conn_, "once", gp_once, nullptr);
    ASSERT_GE(again, 0);
    ASSERT_GE(once, 0);
    // The deadline is an absolute time, not a delay, which is why g_now is added.
    ASSERT_EQ(fnr_timer_gp_timer_set(conn_, again, g_now + 10), 0);
    ASSERT_EQ(fnr_timer_gp_timer_set(conn_, once, g_now + 5), 0);
    EXPECT_EQ(fnr_conn_next_wakeup_time(conn_), g_now + 5);   // general-purpose timers count
    EXPECT_TRUE(Logged("|gp_timer_set|id:"));

    g_gp_fired = 0;
    g_now += 10;
    fnr_timer_expire(conn_, g_now);
    // One call for each timer. The one that set itself again is now due at g_now + 100, so the
    // same pass must not run it a second time.
    EXPECT_EQ(g_gp_fired, 2);
    uint8_t armed = 0;
    uint64_t exp = 0;
    ASSERT_EQ(fnr_timer_gp_timer_get_info(conn_, again, &armed, &exp), 0);
    EXPECT_EQ(armed, 1);
    EXPECT_EQ(exp, g_now + 100);
    ASSERT_EQ(fnr_timer_gp_timer_get_info(conn_, once, &armed, &exp), 0);
    EXPECT_EQ(armed, 0);

    EXPECT_EQ(fnr_timer_gp_timer_unset(conn_, 12345), FNR_EPARAM);   // never issued
    // A released id is told apart from one that was never issued: the second unregister and the
    // unset below both return -1.
    EXPECT_EQ(fnr_conn_unregister_gp_timer(conn_, once), 0);
    EXPECT_EQ(fnr_conn_unregister_gp_timer(conn_, once), -1);
    EXPECT_EQ(fnr_timer_gp_timer_unset(conn_, once), -1);
}

TEST_F(ConnTimer, DeferredKickAsksForOneTimerPerStep)
{
    fnr_conn_settings_t s = *fnr_conn_default_settings();
    s.defer_send = 1;
    Make(&s);
    ASSERT_EQ(fnr_engine_add_active_queue(engine_.get(), conn_), 0);   // being ticked
    // Drops the requests made while the connection was being created, so that the sizes below
    // count kicks alone.
    rec_.timer_requests.clear();
    // With defer_send a kick asks the application for a timer. The first kick makes the request,
    // with a delay of 1, and the guard swallows the other four until it is reset.
    for (int i = 0; i < 5; i++) fnr_conn_kick(conn_);
    ASSERT_EQ(rec_.timer_requests.size(), 1u);
    EXPECT_EQ(rec_.timer_requests[0], 1u);
    // The next step of the connection may ask again.
    fnr_conn_kick_guard_reset(conn_);
    fnr_conn_kick(conn_);
    fnr_conn_kick(conn_);
    EXPECT_EQ(rec_.timer_requests.size(), 2u);
    // Taken off the active queue again before TearDown destroys the connection.
    fnr_engine_remove_active_queue(engine_.get(), conn_);
}

// The idle period is never shorter than three PTOs (a slow path keeps its probes), and after a
// receipt the first ack-eliciting packet sent starts it again; later sends, and packets that
// elicit no acknowledgement, leave it (RFC 9000 10.1).
TEST_F(ConnTimer, IdlePeriodCoversThreePtosAndRestartsOnTheFirstSendAfterAReceipt)
{
    Make();
    fnr_path_t *p = conn_->conn_initial_path;
    ASSERT_NE(p, nullptr);
    // The PTO is taken over active paths, so without this the three-PTO lower bound would be 0 and
    // the second case could not hold.
    fnr_path_set_state(p, FNR_PATH_STATE_ACTIVE);
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE;
    conn_->local_settings->max_idle_timeout = 1000;   // ms
    conn_->remote_settings->max_idle_timeout = 1000;
    conn_->remote_settings->max_ack_delay = 25;
    // One PTO is srtt + 4 x rttvar + max_ack_delay. The first row gives 10000 + 4000 + 25000 =
    // 39000, and three of them, 117000, stay below the 1000 ms timeout. The second gives 625000,
    // so the period becomes 1875000 microseconds.
    struct Case {
        uint64_t srtt, rttvar, want_us;
    } cases[] = {
        {10000, 1000, 1000000},                            // the idle timeout in force
        {400000, 50000, 3 * (400000 + 200000 + 25000)},    // three PTOs are longer
    };
    for (const Case &k : cases) {
        p->send_ctl->ctl_srtt = k.srtt;
        p->send_ctl->ctl_rttvar = k.rttvar;
        EXPECT_EQ(fnr_conn_idle_timeout_us(conn_), k.want_us) << k.srtt;
    }
    // Back to the short round trip, so that the period used below is the plain 1000000.
    p->send_ctl->ctl_srtt = 10000;
    p->send_ctl->ctl_rttvar = 1000;

    // Reports a made-up packet to send control as sent at the given time, then returns it to the
    // free list. Nothing reaches a socket; the frame mask decides whether the packet counts as
    // ack-eliciting.
    auto sent = [&](uint64_t when, fnr_frame_type_bit_t frame) {
        fnr_packet_out_t *po = fnr_packet_out_get(conn_->conn_send_queue);
        ASSERT_NE(po, nullptr);
        po->pns = FNR_PNS_APP_DATA;
        po->pkt_type = FNR_PTYPE_SHORT_HEADER;
        po->po_frame_types = fnr_frame_type_mask(frame);
        po->po_sent_time = when;
        fnr_send_ctl_on_packet_sent(p->send_ctl, p->pn_ctl, po, when);
        fnr_send_queue_insert_free(po, conn_->conn_send_queue);
    };
    auto idle_at = [&] { return fnr_timer_get_expire_time(conn_->conn_timer_manager, FNR_TIMER_CONN_IDLE); };
    const uint64_t t = fnr_clock_now();
    fnr_conn_restart_idle_timer(conn_, t);   // what a processed datagram does
    // Set by hand, as after a receipt. The ACK-only packet must leave it set, or the PING after it
    // could not restart the timer; that PING then clears it, which is why the one at t + 9000
    // changes nothing.
    conn_->idle_rearm_on_send = 1;
    EXPECT_EQ(idle_at(), t + 1000000);
    sent(t + 3000, FNR_FRAME_TYPE_ACK);       // elicits nothing: no restart
    EXPECT_EQ(idle_at(), t + 1000000);
    sent(t + 5000, FNR_FRAME_TYPE_PING);      // the first ack-eliciting one restarts it
    EXPECT_EQ(idle_at(), t + 5000 + 1000000);
    sent(t + 9000, FNR_FRAME_TYPE_PING);      // later ones do not
    EXPECT_EQ(idle_at(), t + 5000 + 1000000);
    EXPECT_EQ(conn_->idle_rearm_on_send, 0);
}

TEST_F(ConnTimer, MaxPtoOverActivePaths)
{
    Make();
    fnr_path_t *p = conn_->conn_initial_path;
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->send_ctl, nullptr);
    fnr_path_set_state(p, FNR_PATH_STATE_ACTIVE);
    p->send_ctl->ctl_srtt = 100000;
    p->send_ctl->ctl_rttvar = 100;   // 4 x rttvar below the 2 ms floor
    conn_->remote_settings->max_ack_delay = 25;
    // 4 x 100 = 400 microseconds is raised to the 2000 floor, giving 127000 in all. With an rttvar
    // of 10000 the term is 40000, above the floor, and the result is 165000.
    EXPECT_EQ(fnr_conn_get_max_pto(conn_), 100000u + 2000u + 25000u);
    p->send_ctl->ctl_rttvar = 10000;
    EXPECT_EQ(fnr_conn_get_max_pto(conn_), 100000u + 40000u + 25000u);
    EXPECT_EQ(fnr_conn_get_max_srtt(conn_), 100000u);
    EXPECT_EQ(fnr_conn_get_min_srtt(conn_, false), 100000u);
    // No active path is left. The maxima fall to 0 but the minimum becomes UINT64_MAX, so a caller
    // must not take it for a real round-trip time.
    fnr_path_set_state(p, FNR_PATH_STATE_CLOSING);
    EXPECT_EQ(fnr_conn_get_max_pto(conn_), 0u);
    EXPECT_EQ(fnr_conn_get_min_srtt(conn_, false), UINT64_MAX);
    EXPECT_EQ(fnr_conn_get_max_srtt(conn_), 0u);
    fnr_path_set_state(p, FNR_PATH_STATE_ACTIVE);
}

// Probing needs this side's bit only: a peer without the private parameter (another stack)
// acknowledges the probes all the same. The base a black hole falls back to is 1200 bytes, or
// the starting size when that is smaller.
TEST_F(ConnTimer, PmtudStartNeedsOnlyTheOwnBit)
{
    Make();
    // The local value is a bit mask read by role: bit 1 lets a client probe, bit 2 a server. Thus
    // 2 turns it on for a server but not for a client, and a peer value of 3 does not help a side
    // whose own value is 0.
    struct Case {
        uint64_t local, peer;
        fnr_conn_type_t type;
        bool on;
        uint64_t start, base;
    } cases[] = {
        {1, 1, FNR_CONN_TYPE_CLIENT, true, 1400, 1200}, {3, 3, FNR_CONN_TYPE_SERVER, true, 1200, 1200},
        {1, 0, FNR_CONN_TYPE_CLIENT, true, 1400, 1200}, {2, 0, FNR_CONN_TYPE_SERVER, true, 1250, 1200},
        {2, 2, FNR_CONN_TYPE_CLIENT, false, 1400, 0},   {1, 1, FNR_CONN_TYPE_SERVER, false, 1400, 0},
        {0, 3, FNR_CONN_TYPE_CLIENT, false, 1400, 0},   {1, 0, FNR_CONN_TYPE_CLIENT, true, 1100, 1100},
    };
    for (const Case &k : cases) {
        // All rows share one connection, so the results of the row before are wiped first.
        // Otherwise an old timer or base size could pass for the outcome of a row that should stay
        // off.
        conn_->pmtud_on = 0;
        conn_->pmtud_base_size = 0;
        conn_->pmtud_pkt_size = k.start;
        fnr_timer_unset(conn_->conn_timer_manager, FNR_TIMER_PMTUD_PROBING);
        conn_->conn_type = k.type;
        conn_->local_settings->enable_pmtud = k.local;
        conn_->remote_settings->enable_pmtud = k.peer;
        fnr_conn_pmtud_init(conn_);
        EXPECT_EQ(fnr_conn_pmtud_enabled(conn_), k.on);
        EXPECT_EQ(conn_->pmtud_base_size, k.base);
        EXPECT_EQ(fnr_timer_is_set(conn_->conn_timer_manager, FNR_TIMER_PMTUD_PROBING), k.on);
        if (k.on) {
            EXPECT_EQ(fnr_timer_get_expire_time(conn_->conn_timer_manager, FNR_TIMER_PMTUD_PROBING), g_now + 1);
        }
    }
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
}

TEST_F(ConnTimer, PmtudRoundsBackOffAndNarrow)
{
    fnr_conn_settings_t s = *fnr_conn_default_settings();
    s.pmtud_probing_interval = 500000;
    Make(&s);
    fnr_timer_manager_t *tm = conn_->conn_timer_manager;
    conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT;
    // The search state is set directly: 1200 is the size in use, 1400 the largest still possible,
    // and the first probe tries that upper end.
    conn_->pmtud_pkt_size = 1200;
    conn_->pmtud_upper_bound = 1400;
    conn_->pmtud_probe_size = 1400;

    // Three probes of the bound itself, 0.5 s, 1 s and 2 s apart.
    const uint64_t gaps[] = {500000, 1000000, 2000000};
    for (uint64_t gap : gaps) {
        // The PMTUD_PROBING timer's handler would set this flag. Setting it here runs the rounds
        // without moving the clock, so each deadline is g_now plus the gap, which doubles while
        // the same size goes unanswered.
        conn_->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
        fnr_conn_ptmud_probing(conn_);
        EXPECT_EQ(fnr_timer_get_expire_time(tm, FNR_TIMER_PMTUD_PROBING), g_now + gap);
        EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING);
        EXPECT_EQ(conn_->pmtud_probe_size, 1400u);
    }
    EXPECT_EQ(conn_->probing_cnt, 3u);
    // Unanswered: the bound drops below the probe and the next size is the middle.
    fnr_conn_ptmud_probing(conn_);
    // The fourth call gives up on 1400: the bound becomes 1399 and the next size (1200 + 1399) / 2
    // = 1299, rounded down. It also sends the first probe of that size, so the count is 1 and the
    // gap is back at 500000.
    EXPECT_EQ(conn_->pmtud_upper_bound, 1399u);
    EXPECT_EQ(conn_->pmtud_probe_size, 1299u);
    EXPECT_EQ(conn_->pmtud_probe_count, 1u);
    EXPECT_EQ(fnr_timer_get_expire_time(tm, FNR_TIMER_PMTUD_PROBING), g_now + 500000);

    // A gap of 9 bytes or less ends probing: no round; below the configured bound the timer
    // waits for the raise, at the bound there is none.
    fnr_timer_unset(tm, FNR_TIMER_PMTUD_PROBING);
    conn_->pmtud_probe_count = 0;
    // Leaves 1205 - 1200 = 5 bytes to search, too little for another probe, while the bound is
    // still below the configured size.
    conn_->pmtud_upper_bound = 1205;
    conn_->pmtud_probe_size = 1205;
    const uint32_t rounds = conn_->probing_cnt;
    conn_->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
    fnr_conn_ptmud_probing(conn_);
    EXPECT_EQ(conn_->probing_cnt, rounds);
    EXPECT_EQ(fnr_timer_get_expire_time(tm, FNR_TIMER_PMTUD_PROBING), g_now + FNR_PMTUD_RAISE_INTERVAL);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING);
    fnr_timer_unset(tm, FNR_TIMER_PMTUD_PROBING);
    // Cleared together with the timer, so that the pending raise from the case above does not
    // reach into the next one.
    conn_->pmtud_raise_time = 0;
    conn_->pmtud_pkt_size = conn_->conn_settings.probing_pkt_out_size;
    conn_->pmtud_upper_bound = conn_->pmtud_probe_size = conn_->pmtud_pkt_size;
    conn_->conn_flag |= FNR_CONN_FLAG_PMTUD_PROBING;
    fnr_conn_ptmud_probing(conn_);
    EXPECT_EQ(conn_->probing_cnt, rounds);
    EXPECT_FALSE(fnr_timer_is_set(tm, FNR_TIMER_PMTUD_PROBING));
    // Reopens the gap between 1200 and 1400, so that in the last case the missing 1-RTT keys, and
    // not a finished search, hold the round back.
    conn_->pmtud_pkt_size = 1200;

    // Without 1-RTT (and no early data) the round waits and keeps the flag.
    conn_->conn_flag = FNR_CONN_FLAG_PMTUD_PROBING;
    conn_->pmtud_upper_bound = 1400;
    fnr_conn_ptmud_probing(conn_);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_PMTUD_PROBING);
    EXPECT_EQ(conn_->probing_cnt, rounds);
}

} // namespace
} // namespace lifecycle_test
