/*
 * Tests the decision of when a received packet makes an ACK due: at once, after a number of
 * ack-eliciting packets, or when a delay timer runs out. The fixture owns the packet counts,
 * ACK-due flags, timers and adaptive state, and hands the code under test a path view that points
 * at them. A test usually feeds packets through receive(), reads the outcome with due() and the
 * timer queries, then calls ack_sent() to play the writer and start a new count. Later tests drive
 * the timer expiry directly to check how a raised ACK frequency falls back to the configured one.
 */
#include "quic/transport/ack_decision.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quic/common/clock.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/tls/tls.h"
#include "quic/transport/timer.h"

namespace {

// Calls the decision functions without an engine or real packets, so the tests themselves stand in
// for the send control, which raises n_, and for the ACK writer, which clears it.
class AckDecisionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroed memory matters here: conn_->tls stays null and ack_flag stays clear until a test
        // changes them. It comes from calloc, so TearDown releases it with free.
        conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn_->conn_settings = *fnr_conn_default_settings();
        conn_->conn_settings.ack_frequency = 2;
        conn_->conn_settings.max_ack_delay = 25;
        conn_->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT;
        fnr_timer_manager_init(&timers_, nullptr, this, nullptr);
        path_.path_id = 1;
        path_.path_index = 1;
        path_.can_send = 1;
        // The view holds pointers, not copies. What the decision writes shows up in the fixture's
        // members, and a test can change a count between calls without rebuilding path_.
        path_.status_flags = &status_;
        path_.timers = &timers_;
        path_.ack_eliciting_pkt = n_;
        path_.ack_frames_sent = &acks_sent_;
        path_.adaptive_ack = &adaptive_;
    }
    void TearDown() override
    {
        fnr_clock_set(nullptr);
        // Only tests that called give_handshake_send_key() have a key object. tls_ merely refers
        // to it, so it is destroyed once, here.
        if (hsk_crypto_ != nullptr) {
            fnr_crypto_destroy(hsk_crypto_);
        }
        free(conn_);
    }

    // Derives keys from a fixed connection ID with the Initial derivation, then files them under
    // the handshake level. The ASSERTs return from this helper only, not from the calling test.
    // Call it at most once per test, since TearDown destroys a single object.
    void give_handshake_send_key()
    {
        hsk_crypto_ = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        ASSERT_NE(hsk_crypto_, nullptr);
        const uint8_t id[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(hsk_crypto_, true, 1, id, sizeof(id)), 0);
        tls_.crypto[FNR_ENC_LEV_HSK] = hsk_crypto_;
        conn_->tls = &tls_;
    }

    // One ack-eliciting packet arrives (the send control counted it) and the decision runs, as
    // for a datagram the engine's intake stamped with its own clock reading when it was read.
    void receive(uint32_t pns, bool out_of_order, uint64_t now)
    {
        // The count must rise before the decision runs, because the decision reads it: with a
        // frequency of 2, the second packet has to be seen as count 2.
        n_[pns]++;
        conn_->dgram_in_now = now;
        fnr_maybe_should_ack(conn_, &path_, pns, out_of_order, now);
        conn_->dgram_in_now = 0;
    }
    // The writer sent an ACK of the space.
    void ack_sent(uint32_t pns)
    {
        // Clears only this space's count and path flag, but the connection's flags for all spaces.
        // The raised acks_sent_ is what later lets the adaptive frequency take effect.
        n_[pns] = 0;
        status_ &= ~fnr_path_ack_due_flag(pns);
        conn_->ack_flag = 0;
        acks_sent_++;
    }

    // The due state is kept twice, in the path's status and in the connection's ack_flag, and each
    // call also checks that the two agree. The 1 is the path number given in SetUp.
    bool due(uint32_t pns) const
    {
        bool path_due = (status_ & fnr_path_ack_due_flag(pns)) != 0;
        bool conn_due = (conn_->ack_flag & fnr_conn_ack_flag_bit(1, pns)) != 0;
        EXPECT_EQ(path_due, conn_due);
        return path_due;
    }

    fnr_conn_t *conn_ = nullptr;
    fnr_tls_t tls_{};
    fnr_crypto_t *hsk_crypto_ = nullptr;
    fnr_timer_manager_t timers_;
    uint32_t status_ = 0;
    uint32_t n_[FNR_PNS_N] = {0, 0, 0};
    uint64_t acks_sent_ = 0;
    fnr_adaptive_ack_t adaptive_{};
    fnr_ack_writer_path_t path_{};
};

TEST_F(AckDecisionTest, AckFrequencyDefaultAndAdaptive)
{
    struct Case {
        uint32_t setting;
        uint8_t adaptive;
        bool confirmed;
        uint64_t acks;
        uint32_t want;
    } cases[] = {
        {2, 1, true, 100, 10},   // adaptive after 100 ACK frames, confirmed
        {2, 1, true, 99, 2},     // not yet
        {2, 1, false, 100, 2},   // not confirmed
        {2, 0, true, 500, 2},    // not adaptive
        {20, 1, true, 100, 20},  // already above 10
        {0, 0, false, 0, 2},     // unset: 2
        {1, 0, false, 0, 1},
    };
    for (const auto &c : cases) {
        // Setting 2 with 100 ACK frames traces as 2100. The first and third rows share that label,
        // so tell them apart by the expected value.
        SCOPED_TRACE(c.setting * 1000 + c.acks);
        conn_->conn_settings.ack_frequency = c.setting;
        conn_->conn_settings.adaptive_ack_frequency = c.adaptive;
        // Replaces the whole flag word, so the 1-RTT send flag goes too; the frequency lookup
        // gives its answer without it.
        conn_->conn_flag = c.confirmed ? uint64_t{FNR_CONN_FLAG_HSK_CONFIRMED} : 0;
        acks_sent_ = c.acks;
        EXPECT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), c.want);
    }
}

TEST_F(AckDecisionTest, InOrderApplicationDataArmsTimerThenAcksAtFrequency)
{
    const uint64_t now = 5000000;
    // Count 1 is below the frequency of 2, so the packet only arms the timer. The delay of 25 is
    // in milliseconds and the clock in microseconds, hence now + 25000.
    receive(FNR_PNS_APP_DATA, false, now);
    EXPECT_FALSE(due(FNR_PNS_APP_DATA));
    ASSERT_TRUE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));
    EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_ACK_01RTT), now + 25000);

    // the timer, once armed, is not pushed back by later packets (frequency 3 here)
    conn_->conn_settings.ack_frequency = 3;
    receive(FNR_PNS_APP_DATA, false, now + 10000);
    EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_ACK_01RTT), now + 25000);
    EXPECT_FALSE(due(FNR_PNS_APP_DATA));

    // the frequency-th packet acknowledges at once and disarms the timer
    receive(FNR_PNS_APP_DATA, false, now + 11000);
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
    EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));

    // already due: nothing changes
    receive(FNR_PNS_APP_DATA, false, now + 12000);
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
    EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));
}

TEST_F(AckDecisionTest, DefaultFrequencyTwoAcksEverySecondPacket)
{
    conn_->conn_settings.max_ack_delay = 10;
    receive(FNR_PNS_APP_DATA, false, 100);
    EXPECT_FALSE(due(FNR_PNS_APP_DATA));
    EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_ACK_01RTT), 100u + 10000u);
    receive(FNR_PNS_APP_DATA, false, 200);
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
}

// The clock hook is a function without arguments, so its reading has to live outside the fixture.
uint64_t g_clock = 0;
uint64_t fake_clock() { return g_clock; }

TEST_F(AckDecisionTest, DelayedAckTimerRunsFromWhenThePacketIsProcessed)
{
    // A datagram that waited in its socket comes stamped with its arrival: the timer starts when
    // it is processed (the intake's clock reading, or the clock when the intake took none), so a
    // wait longer than max_ack_delay does not find it expired at once.
    struct Case {
        const char *name;
        uint64_t recv_time;
        uint64_t intake_now;   // conn->dgram_in_now; 0: the intake took no reading
        uint64_t clock;
        // The start is the intake's reading if there is one, else the later of clock and stamp,
        // plus 25000. Waiting 30 ms gives 5030000 + 25000 = 5055000; a clock behind the stamp
        // gives 5000000 + 25000.
        uint64_t want;
    } cases[] = {
        {"stamped by the intake", 5000000, 5000000, 9000000, 5025000},
        {"waited 1 ms", 5000000, 0, 5001000, 5026000},
        {"waited 30 ms", 5000000, 0, 5030000, 5055000},
        {"waited 1 s", 5000000, 0, 6000000, 6025000},
        {"clock behind the stamp", 5000000, 0, 4000000, 5025000},
    };
    fnr_clock_set(fake_clock);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An armed timer is not moved by later packets, so without this the second row would still
        // see the first row's 5025000.
        fnr_timer_unset(&timers_, FNR_TIMER_ACK_01RTT);
        // Sets the count by hand instead of using receive(), which would overwrite dgram_in_now
        // with the receive time.
        n_[FNR_PNS_APP_DATA] = 1;
        g_clock = c.clock;
        conn_->dgram_in_now = c.intake_now;
        fnr_maybe_should_ack(conn_, &path_, FNR_PNS_APP_DATA, false, c.recv_time);
        EXPECT_FALSE(due(FNR_PNS_APP_DATA));
        EXPECT_EQ(fnr_timer_get_expire_time(&timers_, FNR_TIMER_ACK_01RTT), c.want);
    }
    conn_->dgram_in_now = 0;
}

TEST_F(AckDecisionTest, ImmediateCases)
{
    struct Case {
        const char *name;
        uint32_t pns;
        bool out_of_order;
    } cases[] = {
        {"initial", FNR_PNS_INIT, false},
        {"handshake", FNR_PNS_HSK, false},
        {"reordered_app", FNR_PNS_APP_DATA, true},
        {"reordered_initial", FNR_PNS_INIT, true},
    };
    give_handshake_send_key();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        status_ = 0;
        conn_->ack_flag = 0;
        // Back to zero so that receive() makes the count 1, below the frequency of 2. The ACK is
        // then due because of the space or the reordering, not the count.
        n_[c.pns] = 0;
        receive(c.pns, c.out_of_order, 1000);
        EXPECT_TRUE(due(c.pns));
        EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));
    }
}

TEST_F(AckDecisionTest, NonElicitingPacketsNeverTriggerAnAck)
{
    // With the handshake key installed, a missing key cannot be what holds the ACK back; the zero
    // count is.
    give_handshake_send_key();
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        for (int ooo = 0; ooo < 2; ooo++) {
            fnr_maybe_should_ack(conn_, &path_, pns, ooo != 0, 1000);  // count stays 0
            EXPECT_FALSE(due(pns));
        }
    }
    EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));
}

TEST_F(AckDecisionTest, HandshakeAckWaitsForTheSendKey)
{
    // Without the key the packet sets neither flag nor timer, but it stays counted. The next
    // packet after the key arrives makes the ACK due.
    receive(FNR_PNS_HSK, false, 1000);
    EXPECT_FALSE(due(FNR_PNS_HSK));
    EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_HSK));
    give_handshake_send_key();
    receive(FNR_PNS_HSK, false, 2000);
    EXPECT_TRUE(due(FNR_PNS_HSK));
}

TEST_F(AckDecisionTest, ApplicationAckWaitsForOneRtt)
{
    conn_->conn_flag = 0;
    for (int i = 0; i < 4; i++) {
        // Four packets exceed the frequency of 2 and the last is also reordered, yet neither
        // reason counts before 1-RTT data can be sent.
        receive(FNR_PNS_APP_DATA, i == 3, 1000);
    }
    EXPECT_FALSE(due(FNR_PNS_APP_DATA));
    EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));
    conn_->conn_flag = FNR_CONN_FLAG_CAN_SEND_1RTT;
    receive(FNR_PNS_APP_DATA, false, 2000);
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
}

TEST_F(AckDecisionTest, AdaptiveFrequencyAfterHundredAcks)
{
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    conn_->conn_settings.adaptive_ack_frequency = 1;
    acks_sent_ = 100;
    for (int i = 1; i < 10; i++) {
        // 100 ACK frames raise the frequency from 2 to 10, so packets one to nine wait and the
        // tenth is acknowledged.
        receive(FNR_PNS_APP_DATA, false, 1000 + i);
        EXPECT_FALSE(due(FNR_PNS_APP_DATA)) << i;
    }
    receive(FNR_PNS_APP_DATA, false, 2000);
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
    ack_sent(FNR_PNS_APP_DATA);
    // a reordered packet still acknowledges at once
    receive(FNR_PNS_APP_DATA, true, 3000);
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
}

TEST_F(AckDecisionTest, ImmediateAckDisarmsThatSpacesTimer)
{
    give_handshake_send_key();
    fnr_timer_set(&timers_, FNR_TIMER_ACK_INIT, 0, 1000);
    fnr_timer_set(&timers_, FNR_TIMER_ACK_01RTT, 0, 1000);
    receive(FNR_PNS_INIT, false, 10);
    EXPECT_FALSE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_INIT));
    EXPECT_TRUE(fnr_timer_is_set(&timers_, FNR_TIMER_ACK_01RTT));
}

TEST_F(AckDecisionTest, DelayedAckTimerFallsBackFromAdaptiveFrequencyOnlyWhenItHeldTheSender)
{
    struct Case {
        const char *name;
        uint32_t setting;
        uint64_t acks;
        uint32_t pns;
        uint32_t pending;
        // True only when the raised frequency, not the setting, kept the packets waiting. With one
        // pending, a setting of 2 would have waited as well; with a setting of 20, nothing was
        // raised.
        bool falls_back;
    } cases[] = {
        {"adapted, four waiting", 2, 100, FNR_PNS_APP_DATA, 4, true},
        {"adapted, two waiting", 2, 100, FNR_PNS_APP_DATA, 2, true},
        {"adapted, one waiting (the setting waits too)", 2, 100, FNR_PNS_APP_DATA, 1, false},
        {"not adapted yet", 2, 99, FNR_PNS_APP_DATA, 1, false},
        {"setting above the adaptive frequency", 20, 500, FNR_PNS_APP_DATA, 15, false},
        {"handshake space", 2, 100, FNR_PNS_HSK, 3, false},
    };
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    conn_->conn_settings.adaptive_ack_frequency = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_->conn_settings.ack_frequency = c.setting;
        // Forgets the expiry and back-off recorded by the previous row, so the two expiries below
        // count from zero.
        adaptive_ = {};
        acks_sent_ = c.acks;
        // The first expiry may be a fast flow's tail: nothing falls back yet; the second does.
        for (int expiry = 1; expiry <= 2; expiry++) {
            SCOPED_TRACE(expiry);
            status_ = 0;
            conn_->ack_flag = 0;
            n_[c.pns] = c.pending;
            fnr_ack_timer_expired(conn_, &path_, c.pns);
            EXPECT_TRUE(due(c.pns));
            const bool fell = c.falls_back && expiry == 2;
            // ack_sent() is not called here, so a fall-back is the only thing that can change
            // acks_sent_.
            EXPECT_EQ(acks_sent_, fell ? 0u : c.acks);
            EXPECT_EQ(adaptive_.backoff, fell ? 1u : 0u);
            n_[c.pns] = 0;
        }
    }
}

TEST_F(AckDecisionTest, FallBacksInARowDoubleTheAckFramesUntilTheRaisedFrequencyIsReached)
{
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_CONFIRMED;
    conn_->conn_settings.adaptive_ack_frequency = 1;
    // Plays one delayed ACK: the pending count must be set before the expiry reads it, and
    // ack_sent() then clears it and adds one frame.
    auto held_by_timer = [&](uint32_t pending) {
        n_[FNR_PNS_APP_DATA] = pending;
        fnr_ack_timer_expired(conn_, &path_, FNR_PNS_APP_DATA);
        ack_sent(FNR_PNS_APP_DATA);
    };
    // Three fall-backs in a row: adaptive again after 99 << 3 ACK frames.
    for (uint64_t k = 0; k < 3; k++) {
        // One frame past the threshold for k earlier fall-backs: 100, then 199, then 397. The
        // second expiry resets the count to 0 and the ACK after it makes it 1, so the frequency is
        // 2 again.
        acks_sent_ = (FNR_ADAPTIVE_ACK_MIN_FRAMES << k) + 1;
        ASSERT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), FNR_ADAPTIVE_ACK_FREQUENCY) << k;
        held_by_timer(4);
        held_by_timer(4);
        EXPECT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), 2u) << k;
    }
    // 99 << 3 is 792, which is still not enough; the 793rd frame raises the frequency.
    acks_sent_ = FNR_ADAPTIVE_ACK_MIN_FRAMES << 3;
    EXPECT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), 2u);
    acks_sent_++;
    EXPECT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), FNR_ADAPTIVE_ACK_FREQUENCY);

    // A window that reaches the raised frequency between two expiries (a fast flow with pauses)
    // clears both counts: no fall-back, and the next one needs only 100 ACK frames again.
    held_by_timer(3);
    for (uint32_t i = 0; i < FNR_ADAPTIVE_ACK_FREQUENCY; i++) {
        receive(FNR_PNS_APP_DATA, false, 1000 + i);
    }
    EXPECT_TRUE(due(FNR_PNS_APP_DATA));
    ack_sent(FNR_PNS_APP_DATA);
    EXPECT_EQ(adaptive_.backoff, 0u);
    // This expiry counts as the first again, because reaching ten packets cleared the earlier one.
    // Only the next one falls back.
    held_by_timer(3);
    EXPECT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), FNR_ADAPTIVE_ACK_FREQUENCY);
    held_by_timer(3);
    EXPECT_EQ(adaptive_.backoff, 1u);
    acks_sent_ = 2 * FNR_ADAPTIVE_ACK_MIN_FRAMES + 1;
    EXPECT_EQ(fnr_conn_get_ack_frequency(conn_, &path_), FNR_ADAPTIVE_ACK_FREQUENCY);

    // The back-off stops growing at its bound.
    adaptive_ = {FNR_ADAPTIVE_ACK_MAX_BACKOFF, 0};
    // Widened before shifting so the shift is done in 64 bits. The extra frame puts the count just
    // past the largest threshold, so the raised frequency applies and the two expiries can trigger
    // a fall-back.
    acks_sent_ = (uint64_t{FNR_ADAPTIVE_ACK_MIN_FRAMES} << FNR_ADAPTIVE_ACK_MAX_BACKOFF) + 1;
    held_by_timer(3);
    held_by_timer(3);
    EXPECT_EQ(adaptive_.backoff, FNR_ADAPTIVE_ACK_MAX_BACKOFF);
    EXPECT_EQ(acks_sent_, 1u);   // reset by the fall-back, then the ACK that followed
}

}  // namespace
