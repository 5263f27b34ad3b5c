// Connection settings: built-in defaults, what a new connection fills in and clamps, the
// datagram-redundancy table swap, option tags, the server default setter, and the state and
// flag names of log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "quic/transport/conn.h"
#include "quic/transport/engine.h"

namespace {

// Clears the whole record with memset, so each field reads as "not set by the caller". Two steps
// are tested from this start: fnr_conn_settings_sanitize, which prepares the settings of one
// connection, and fnr_server_set_conn_settings, which updates the engine's default record. They
// treat zeros differently, so the expected values in one test can't be carried over to another.
fnr_conn_settings_t zero_settings()
{
    fnr_conn_settings_t s;
    memset(&s, 0, sizeof(s));
    return s;
}

TEST(ConnSettingsTest, TemplateHoldsTheBuiltInDefaultsAndVariantOne)
{
    const fnr_conn_settings_t d = fnr_conn_get_settings_template(0);
    // The byte comparison also covers the fields that are not listed below. The literal checks
    // that follow pin the values themselves: a changed default would still pass here, since both
    // sides would change together.
    EXPECT_EQ(0, memcmp(&d, fnr_conn_default_settings(), sizeof(d)));
    EXPECT_EQ(d.proto_version, 1u);
    EXPECT_EQ(d.init_idle_time_out, 10000u);
    EXPECT_EQ(d.idle_time_out, 120000u);
    EXPECT_EQ(d.anti_amplification_limit, 3u);
    EXPECT_EQ(d.max_pkt_out_size, 1200u);
    EXPECT_EQ(d.probing_pkt_out_size, 1420u);
    EXPECT_EQ(d.multipath_version, (uint32_t)FNR_MULTIPATH_62);
    EXPECT_EQ(d.init_max_path_id, 8u);
    EXPECT_DOUBLE_EQ(d.reinj_deadline_srtt_factor, 1.1);
    EXPECT_EQ(d.reinj_deadline_max, 500000u);
    EXPECT_EQ(d.reinj_deadline_min, 20000u);
    EXPECT_EQ(d.scheduler_params.good_srtt_limit, 2000000u);
    EXPECT_EQ(d.scheduler_params.degraded_srtt_cap, 500000u);
    EXPECT_EQ(d.scheduler_params.min_bandwidth, 375000u);
    EXPECT_DOUBLE_EQ(d.scheduler_params.bad_loss_rate, 30.0);
    EXPECT_DOUBLE_EQ(d.scheduler_params.degraded_loss_rate, 10.0);
    EXPECT_EQ(d.scheduler_params.max_pto_count, 2u);
    EXPECT_EQ(d.max_ack_delay, 25u);
    EXPECT_EQ(d.ack_frequency, 2u);
    EXPECT_EQ(d.loss_detection_pkt_thresh, 3u);
    EXPECT_DOUBLE_EQ(d.pto_backoff_factor, 2.0);
    EXPECT_EQ(d.pmtud_probing_interval, 500000u);
    EXPECT_EQ(d.max_udp_payload_size, 1500u);
    EXPECT_EQ(d.cong_ctrl_callback.init, nullptr);
    EXPECT_EQ(d.scheduler_callback.init, nullptr);
    EXPECT_EQ(d.reinj_ctl_callback.init, nullptr);
    EXPECT_EQ(d.fec_params.fec_on, 0u);

    // Variant 1 is checked on three fields: ack_frequency goes from 2 to 1, the loss threshold
    // from 3 to 2 and the backoff factor from 2.0 to 1.5.
    const fnr_conn_settings_t v1 = fnr_conn_get_settings_template(1);
    EXPECT_EQ(v1.ack_frequency, 1u);
    EXPECT_EQ(v1.loss_detection_pkt_thresh, 2u);
    EXPECT_DOUBLE_EQ(v1.pto_backoff_factor, 1.5);
    // An unknown variant number is not an error: 7 gives the same record as variant 0.
    const fnr_conn_settings_t v7 = fnr_conn_get_settings_template(7);
    EXPECT_EQ(0, memcmp(&v7, &d, sizeof(d)));
}

TEST(ConnSettingsTest, AllZeroSettingsTakeDefaultsAtCreation)
{
    fnr_conn_settings_t s = zero_settings();
    // The first argument supplies the fallback values, the second is rewritten in place, and the
    // connection type decides how the version is treated. Here the fallback record is the built-in
    // one, so this half can't tell an engine default from a built-in one; the second half does
    // that.
    fnr_conn_settings_sanitize(fnr_conn_default_settings(), &s, FNR_CONN_TYPE_CLIENT);
    EXPECT_EQ(s.proto_version, 1u);
    EXPECT_EQ(s.init_idle_time_out, 10000u);
    EXPECT_EQ(s.idle_time_out, 120000u);
    EXPECT_EQ(s.max_ack_delay, 25u);
    EXPECT_EQ(s.anti_amplification_limit, 3u);
    // Zero must be recognised as unset before the lower bound applies. A small nonzero window is
    // raised to 1420 (see CreationClamps), while zero becomes 63000; clamping first would turn
    // zero into 1420 and lose the default.
    EXPECT_EQ(s.init_recv_window, 63000u);
    EXPECT_EQ(s.initial_rtt, 250000u);
    EXPECT_EQ(s.init_max_streams_bidi, 1024u);
    EXPECT_EQ(s.init_max_streams_uni, 1024u);
    EXPECT_EQ(s.init_max_path_id, 8u);
    EXPECT_EQ(s.max_pkt_out_size, 1200u);
    EXPECT_EQ(s.probing_pkt_out_size, 1420u);
    EXPECT_EQ(s.ack_frequency, 2u);
    EXPECT_EQ(s.loss_detection_pkt_thresh, 3u);
    EXPECT_DOUBLE_EQ(s.pto_backoff_factor, 2.0);
    EXPECT_EQ(s.max_udp_payload_size, 1500u);
    EXPECT_EQ(s.multipath_version, (uint32_t)FNR_MULTIPATH_62);
    EXPECT_DOUBLE_EQ(s.reinj_deadline_srtt_factor, 1.1);
    EXPECT_EQ(s.reinj_deadline_max, 500000u);
    EXPECT_EQ(s.reinj_deadline_min, 0u);   // no fill-in for the lower bound
    EXPECT_EQ(s.pmtud_probing_interval, 500000u);
    EXPECT_EQ(s.scheduler_params.max_pto_count, 2u);
    EXPECT_EQ(s.scheduler_callback.init, nullptr);   // minrtt
    EXPECT_EQ(s.reinj_ctl_callback.init, nullptr);   // no reinjection
    // Zero stays zero for these two fields, although small nonzero values are raised to 500 and
    // 30000. The minimum therefore has to skip zero, or a caller who left the fields unset would
    // get a nonzero interval.
    EXPECT_EQ(s.standby_path_probe_timeout, 0u);
    EXPECT_EQ(s.dgram_probe_interval, 0u);

    // "Engine default" fields come from the engine's record, not the built-in one.
    fnr_conn_settings_t eng = *fnr_conn_default_settings();
    // Each value differs from its built-in counterpart (1300 against 1200, 5 against 2, 1.25
    // against 2.0, 1400 against 1500), so a fill-in from the wrong record fails the checks below.
    eng.max_pkt_out_size = 1300;
    eng.ack_frequency = 5;
    eng.pto_backoff_factor = 1.25;
    eng.max_udp_payload_size = 1400;
    fnr_conn_settings_t t = zero_settings();
    fnr_conn_settings_sanitize(&eng, &t, FNR_CONN_TYPE_SERVER);
    EXPECT_EQ(t.max_pkt_out_size, 1300u);
    EXPECT_EQ(t.ack_frequency, 5u);
    EXPECT_DOUBLE_EQ(t.pto_backoff_factor, 1.25);
    EXPECT_EQ(t.max_udp_payload_size, 1400u);
    EXPECT_EQ(t.proto_version, 0u);   // a server learns its version from the first Initial
}

// Each row changes the settings through set, runs the creation step and judges the result through
// want. Most limits come in pairs, one value past the bound and one inside it, so a row fails both
// when a clamp is missing and when it replaces values it should keep.
TEST(ConnSettingsTest, CreationClamps)
{
    struct Case {
        // Shown by SCOPED_TRACE on failure. It is needed because the check is a bare true or false
        // and prints no field values itself.
        const char *name;
        std::function<void(fnr_conn_settings_t &)> set;
        std::function<bool(const fnr_conn_settings_t &)> want;
    } cases[] = {
        {"max_ack_delay 40 -> 25", [](auto &s) { s.max_ack_delay = 40; }, [](auto &s) { return s.max_ack_delay == 25; }},
        {"max_ack_delay 10 kept", [](auto &s) { s.max_ack_delay = 10; }, [](auto &s) { return s.max_ack_delay == 10; }},
        {"init_recv_window 1000 -> 1420", [](auto &s) { s.init_recv_window = 1000; },
         [](auto &s) { return s.init_recv_window == 1420; }},
        {"init_recv_window 5000 kept", [](auto &s) { s.init_recv_window = 5000; },
         [](auto &s) { return s.init_recv_window == 5000; }},
        {"dgram_probe_interval 10000 -> 30000", [](auto &s) { s.dgram_probe_interval = 10000; },
         [](auto &s) { return s.dgram_probe_interval == 30000; }},
        {"dgram_probe_interval 40000 kept", [](auto &s) { s.dgram_probe_interval = 40000; },
         [](auto &s) { return s.dgram_probe_interval == 40000; }},
        {"max_pkt_out_size 1500 -> 1420", [](auto &s) { s.max_pkt_out_size = 1500; },
         [](auto &s) { return s.max_pkt_out_size == 1420; }},
        {"multipath_version 11 -> 62", [](auto &s) { s.multipath_version = 11; },
         [](auto &s) { return s.multipath_version == FNR_MULTIPATH_62; }},
        {"multipath_version 10 kept", [](auto &s) { s.multipath_version = 10; },
         [](auto &s) { return s.multipath_version == FNR_MULTIPATH_10; }},
        {"standby probe 100 -> 500", [](auto &s) { s.standby_path_probe_timeout = 100; },
         [](auto &s) { return s.standby_path_probe_timeout == 500; }},
        {"datagram_redundancy 7 -> 2", [](auto &s) { s.datagram_redundancy = 7; },
         [](auto &s) { return s.datagram_redundancy == 2; }},
        {"deadline mode adds tick", [](auto &s) { s.reinj_ctl_mode = FNR_REINJ_MODE_DEADLINE; },
         [](auto &s) { return s.reinj_ctl_mode == (FNR_REINJ_MODE_DEADLINE | FNR_REINJ_MODE_TICK); }},
        {"idle mode alone stays", [](auto &s) { s.reinj_ctl_mode = FNR_REINJ_MODE_IDLE; },
         [](auto &s) { return s.reinj_ctl_mode == FNR_REINJ_MODE_IDLE; }},
        {"client version 3 -> 1", [](auto &s) { s.proto_version = 3; }, [](auto &s) { return s.proto_version == 1; }},
        {"client version 2 kept", [](auto &s) { s.proto_version = 2; }, [](auto &s) { return s.proto_version == 2; }},
        {"zero scheduler member filled", [](auto &s) { s.scheduler_params.bad_loss_rate = 0; s.scheduler_params.max_pto_count = 9; },
         [](auto &s) { return s.scheduler_params.bad_loss_rate == 30.0 && s.scheduler_params.max_pto_count == 9; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the defaults for each row keeps one row's change out of the next, and
        // leaves only the row's own fields away from their defaults.
        fnr_conn_settings_t s = *fnr_conn_default_settings();
        c.set(s);
        // The version rows depend on the client type: 3 falls back to 1 and 2 is kept. On the
        // server side an unset version stays 0 at this step, as the previous test shows.
        fnr_conn_settings_sanitize(fnr_conn_default_settings(), &s, FNR_CONN_TYPE_CLIENT);
        EXPECT_TRUE(c.want(s));
    }
}

// The two get_path stubs do the same thing on purpose. The redundancy test compares their
// addresses to learn which table was copied into the settings, so they must remain two separate
// functions, and their return value plays no part in its checks.
fnr_path_t *rap_get_path(void *, fnr_conn_t *, fnr_packet_out_t *, int32_t, int32_t, uint8_t *) { return nullptr; }
fnr_path_t *minrtt_get_path(void *, fnr_conn_t *, fnr_packet_out_t *, int32_t, int32_t, uint8_t *) { return nullptr; }
// Gives the fake scheduler tables a non-null init. The default checks above read a null init as
// "no callback chosen", so a filled table should not look like an empty one.
void sched_init(void *, fnr_log_t *, const fnr_scheduler_params_t *) {}
bool dgram_can_reinject(void *, const fnr_packet_out_t *, uint32_t) { return true; }
void reinj_init(void *, fnr_conn_t *) {}

TEST(ConnSettingsTest, DatagramRedundancySwapsSchedulerAndReinjection)
{
    // The initialisers are positional and must follow the member order of the ops structs:
    // get_path is the third member of a scheduler table and can_reinject the fifth of a
    // reinjection table. Reordering those structs means changing these lines too.
    const fnr_scheduler_ops_t rap{nullptr, sched_init, rap_get_path, nullptr, nullptr};
    const fnr_scheduler_ops_t minrtt{nullptr, sched_init, minrtt_get_path, nullptr, nullptr};
    const fnr_reinj_ctl_ops_t dgram{nullptr, reinj_init, nullptr, nullptr, dgram_can_reinject};
    // Holds pointers to the three tables above, so they must live as long as this object is used.
    // The order matters as well: swapping the first two would exchange the results of modes 1 and
    // 2.
    const fnr_conn_redundancy_tables_t tables{&rap, &minrtt, &dgram};

    // Mode 7 is out of range and shows why sanitize runs before the swap: it is first cut to 2 and
    // then gets the same tables as mode 2. The explicit uint8_t casts give the list a single
    // element type that matches the field.
    for (uint8_t mode : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(7)}) {
        SCOPED_TRACE("datagram_redundancy " + std::to_string(mode));
        fnr_conn_settings_t s = *fnr_conn_default_settings();
        s.datagram_redundancy = mode;
        fnr_conn_settings_sanitize(fnr_conn_default_settings(), &s, FNR_CONN_TYPE_CLIENT);
        fnr_conn_settings_apply_redundancy(&s, &tables);
        // With redundancy off the tables must not be applied, so both callbacks stay null and no
        // reinjection mode bit is set. The remaining checks hold only for the other modes, hence
        // the continue.
        if (mode == 0) {
            EXPECT_EQ(s.scheduler_callback.get_path, nullptr);
            EXPECT_EQ(s.reinj_ctl_callback.can_reinject, nullptr);
            EXPECT_EQ(s.reinj_ctl_mode, 0u);
            continue;
        }
        // Mode 1 takes the first scheduler table; mode 2, and 7 after its clamp to 2, take the
        // second. The reinjection table is the same for all three.
        EXPECT_EQ(s.scheduler_callback.get_path, mode == 1 ? &rap_get_path : &minrtt_get_path);
        EXPECT_EQ(s.reinj_ctl_callback.can_reinject, &dgram_can_reinject);
        // Only the tick bit is tested, so other mode bits may be set without failing the check.
        EXPECT_EQ(s.reinj_ctl_mode & FNR_REINJ_MODE_TICK, (uint32_t)FNR_REINJ_MODE_TICK);
    }
}

TEST(ConnSettingsTest, OptionTags)
{
    // Packs four characters with the first in the highest byte: "ABCD" becomes 0x41424344 and
    // "1RTT" becomes 0x31525454. The casts come before the shifts, so the arithmetic is unsigned.
    auto tag = [](const char *t) {
        return (uint32_t)t[0] << 24 | (uint32_t)t[1] << 16 | (uint32_t)t[2] << 8 | (uint32_t)t[3];
    };
    // Parsing stops at the first malformed tag and keeps what came before it: "ABCD,EF,GHIJ" gives
    // one tag, because the short "EF" ends the scan before "GHIJ". A tag is four characters
    // followed by a comma or the end of the text, so "ABCDE" gives none, while a trailing comma
    // does no harm.
    struct Case {
        const char *text;
        std::vector<uint32_t> want;
    } cases[] = {
        {"", {}},
        {"ABCD", {tag("ABCD")}},
        {"ABCD,1RTT", {tag("ABCD"), tag("1RTT")}},
        {"ABCDE", {}},
        {"AB", {}},
        {"ABCD,EFG!", {tag("ABCD")}},
        {"ABCD,EF,GHIJ", {tag("ABCD")}},
        {"AB-D,EFGH", {}},
        {"ABCD,", {tag("ABCD")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        char buf[FNR_CONN_OPTION_STR_LEN] = {};
        // The buffer starts zeroed and at most its size less one is copied, so the last byte stays
        // NUL and the text is terminated.
        strncpy(buf, c.text, sizeof(buf) - 1);
        uint32_t tags[FNR_CONN_MAX_OPTION_TAGS] = {};
        const uint8_t n = fnr_conn_parse_option_tags(buf, tags);
        // An ASSERT, because the loop below indexes want with the parsed count and would read past
        // its end if the parser returned more tags than expected.
        ASSERT_EQ(n, c.want.size());
        for (size_t i = 0; i < n; i++) EXPECT_EQ(tags[i], c.want[i]) << i;
    }

    // Sixteen tags fill the field exactly (no terminator inside it); further text is never read.
    char full[FNR_CONN_OPTION_STR_LEN];
    // memcpy of exactly five bytes leaves out the literal's terminator. The last copy covers
    // offsets 75 to 79, so a string copy there would write its NUL at offset 80, one past a field
    // that sixteen tags fill.
    for (int i = 0; i < 16; i++) memcpy(full + 5 * i, "TAGS,", 5);
    uint32_t tags[FNR_CONN_MAX_OPTION_TAGS] = {};
    EXPECT_EQ(fnr_conn_parse_option_tags(full, tags), 16);
    EXPECT_EQ(tags[15], tag("TAGS"));
    // A tag that runs into the end of the field without "," or NUL is not stored.
    memset(full, 'A', sizeof(full));
    EXPECT_EQ(fnr_conn_parse_option_tags(full, tags), 0);
}

// Runs the server setter on an engine object that was not started: only default_conn_settings is
// filled in. Each test passes a record to the setter and reads the stored result back through d().
class ServerSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_ = std::make_unique<fnr_engine_t>();
        engine_->default_conn_settings = *fnr_conn_default_settings();
    }
    // Returns a reference to the engine's own record, not a snapshot, so a read after a second
    // setter call sees the new values.
    const fnr_conn_settings_t &d() const { return engine_->default_conn_settings; }
    std::unique_ptr<fnr_engine_t> engine_;
};

// An all-zero record splits the fields into two groups: those where zero means "leave the default
// alone", and those copied as given, where zero overwrites it. A new settings field has to be
// placed in one of them deliberately.
TEST_F(ServerSettingsTest, ZeroRecordKeepsNonzeroOnlyFieldsAndTakesAsGivenOnes)
{
    fnr_conn_settings_t in = zero_settings();
    fnr_server_set_conn_settings(engine_.get(), &in);
    const fnr_conn_settings_t &b = *fnr_conn_default_settings();
    // Only when nonzero / valid: the defaults stay.
    EXPECT_EQ(d().init_idle_time_out, b.init_idle_time_out);
    EXPECT_EQ(d().idle_time_out, b.idle_time_out);
    EXPECT_EQ(d().anti_amplification_limit, b.anti_amplification_limit);
    EXPECT_EQ(d().max_pkt_out_size, b.max_pkt_out_size);
    EXPECT_EQ(d().probing_pkt_out_size, b.probing_pkt_out_size);
    EXPECT_EQ(d().ack_frequency, b.ack_frequency);
    EXPECT_EQ(d().max_ack_delay, b.max_ack_delay);
    EXPECT_EQ(d().loss_detection_pkt_thresh, b.loss_detection_pkt_thresh);
    EXPECT_DOUBLE_EQ(d().pto_backoff_factor, b.pto_backoff_factor);
    EXPECT_DOUBLE_EQ(d().reinj_deadline_srtt_factor, b.reinj_deadline_srtt_factor);
    EXPECT_EQ(d().reinj_deadline_max, b.reinj_deadline_max);
    EXPECT_EQ(d().reinj_deadline_min, b.reinj_deadline_min);
    EXPECT_EQ(d().pmtud_probing_interval, b.pmtud_probing_interval);
    EXPECT_EQ(d().max_udp_payload_size, b.max_udp_payload_size);
    EXPECT_EQ(d().proto_version, b.proto_version);
    // Compared with a literal: an unsupported version is replaced by 62, and 62 is also the
    // built-in default, so the result is the same whether the zero is ignored or replaced.
    EXPECT_EQ(d().multipath_version, (uint32_t)FNR_MULTIPATH_62);
    // As given: zero replaces the default; max path ID and spare limits have fallbacks.
    EXPECT_EQ(d().init_max_path_id, 8u);
    EXPECT_EQ(d().spare_limit_a, 1048576u);
    EXPECT_EQ(d().spare_limit_b, 8388608u);
    // The zero stored here is not yet what a connection uses: sanitize turns an initial_rtt of
    // zero into 250000, as AllZeroSettingsTakeDefaultsAtCreation checks.
    EXPECT_EQ(d().initial_rtt, 0u);
    EXPECT_EQ(d().scheduler_params.good_srtt_limit, 2000000u);   // zero members take defaults
}

// Passes many fields through one setter call, so each rule is checked while the others are in
// effect. The second call, on the same engine, then shows which values survive and which are
// replaced; the two halves depend on that order.
TEST_F(ServerSettingsTest, FieldRules)
{
    fnr_conn_settings_t in = zero_settings();
    in.pacing_on = 1;
    in.ping_on = 1;
    in.max_cwnd = 99;
    in.send_queue_max_packets = 16384;
    in.max_datagram_frame_size = 65535;
    in.enable_multipath = 1;
    in.init_max_path_id = 3;
    in.reinj_ctl_mode = FNR_REINJ_MODE_DEADLINE;
    in.defer_send = 1;
    in.idle_time_out = 30000;
    in.max_pkt_out_size = 1500;            // nonzero, capped at 1420
    in.init_recv_window = 100;             // as given, raised to 1420
    in.standby_path_probe_timeout = 100;   // nonzero, raised to 500
    in.max_ack_delay = 60;                 // nonzero, capped at 25
    in.dgram_probe_interval = 5;           // nonzero, raised to 30000
    in.pto_backoff_factor = -1.0;          // not positive: ignored
    in.reinj_deadline_srtt_factor = 1.5;
    in.proto_version = 9;                  // invalid: ignored
    in.datagram_redundancy = 3;            // invalid: ignored
    in.multipath_version = 10;
    in.spare_limit_a = 5;
    in.init_max_streams_bidi = 16;
    in.ack_timestamp_flags = 2;            // ignored with multipath
    in.ack_timestamp_max_count = 10;
    strcpy(in.conn_option_str, "ABCD");    // never taken
    in.simple_pto = 1;                     // never taken
    in.disable_pn_skip = 1;                // never taken
    in.fixed_scid_on = 1;                  // never taken
    in.fec_params.fec_on = 1;              // never taken
    in.scheduler_params.max_pto_count = 5;
    fnr_server_set_conn_settings(engine_.get(), &in);

    EXPECT_EQ(d().pacing_on, 1u);
    EXPECT_EQ(d().ping_on, 1u);
    EXPECT_EQ(d().max_cwnd, 99u);
    EXPECT_EQ(d().send_queue_max_packets, 16384u);
    EXPECT_EQ(d().max_datagram_frame_size, 65535);
    EXPECT_EQ(d().enable_multipath, 1u);
    EXPECT_EQ(d().init_max_path_id, 3u);
    // Equality with the deadline bit alone proves that the setter stores the mode unchanged.
    // Adding the tick bit here too would fail this check.
    EXPECT_EQ(d().reinj_ctl_mode, (uint32_t)FNR_REINJ_MODE_DEADLINE);   // the tick bit is added per connection
    EXPECT_EQ(d().defer_send, 1);
    EXPECT_EQ(d().idle_time_out, 30000u);
    EXPECT_EQ(d().max_pkt_out_size, 1420u);
    EXPECT_EQ(d().init_recv_window, 1420u);
    EXPECT_EQ(d().standby_path_probe_timeout, 500u);
    EXPECT_EQ(d().max_ack_delay, 25u);
    EXPECT_EQ(d().dgram_probe_interval, 30000u);
    EXPECT_DOUBLE_EQ(d().pto_backoff_factor, 2.0);
    EXPECT_DOUBLE_EQ(d().reinj_deadline_srtt_factor, 1.5);
    EXPECT_EQ(d().proto_version, 1u);
    // The setter and the creation step handle a bad value differently: here 3 is dropped and the
    // stored 0 stays, while sanitize would cut an out-of-range value such as 7 down to 2.
    EXPECT_EQ(d().datagram_redundancy, 0);
    EXPECT_EQ(d().multipath_version, (uint32_t)FNR_MULTIPATH_10);
    EXPECT_EQ(d().spare_limit_a, 5u);
    EXPECT_EQ(d().init_max_streams_bidi, 16u);
    EXPECT_EQ(d().init_max_streams_uni, 0u);   // built-in 0 kept; creation makes it 1024
    EXPECT_EQ(d().ack_timestamp_flags, 0u);
    EXPECT_EQ(d().ack_timestamp_max_count, 0u);
    EXPECT_EQ(d().conn_option_str[0], '\0');
    EXPECT_EQ(d().simple_pto, 0);
    EXPECT_EQ(d().disable_pn_skip, 0);
    EXPECT_EQ(d().fixed_scid_on, 0);
    EXPECT_EQ(d().fec_params.fec_on, 0u);
    EXPECT_EQ(d().scheduler_params.max_pto_count, 5u);
    // Scheduler parameters are merged member by member: max_pto_count was given as 5 and is taken,
    // while min_bandwidth was left zero and gets its default. Giving one member does not require
    // filling the whole struct.
    EXPECT_EQ(d().scheduler_params.min_bandwidth, 375000u);

    // Receive timestamps are taken without multipath, with the flags set to 2.
    fnr_conn_settings_t ts = zero_settings();
    // This record starts from zero, so enable_multipath is off, which is what lets the timestamp
    // fields through this time. The flags given are 3 but stored as 2, so the stored value is not
    // a copy of the input.
    ts.ack_timestamp_flags = 3;
    ts.ack_timestamp_max_count = 10;
    ts.ack_timestamp_exponent = 2;
    ts.multipath_version = 77;   // unsupported: 62
    fnr_server_set_conn_settings(engine_.get(), &ts);
    EXPECT_EQ(d().ack_timestamp_flags, 2u);
    EXPECT_EQ(d().ack_timestamp_max_count, 10u);
    EXPECT_EQ(d().ack_timestamp_exponent, 2u);
    EXPECT_EQ(d().multipath_version, (uint32_t)FNR_MULTIPATH_62);
    // The previous nonzero-only values survive a record that leaves them zero.
    EXPECT_EQ(d().idle_time_out, 30000u);
    // The surviving value is the capped 1420 from the first call, not the 1500 that was passed in.
    EXPECT_EQ(d().max_pkt_out_size, 1420u);
}

TEST(ConnNamesTest, FlagAndStateNames)
{
    auto engine = std::make_unique<fnr_engine_t>();
    fnr_conn_t conn{};
    conn.engine = engine.get();
    // Each name is followed by a space, the last one included, so a non-empty result ends in a
    // space. Names come out in bit order, not in the order the flags are written in the call.
    EXPECT_STREQ(fnr_conn_flags_to_str(&conn, FNR_CONN_FLAG_HSK_DONE | FNR_CONN_FLAG_TICKING), "HSK_DONE TICKING ");
    EXPECT_STREQ(fnr_conn_flags_to_str(&conn, 0), "");
    EXPECT_STREQ(fnr_conn_flags_to_str(&conn, FNR_CONN_FLAG_TLS_READ_ABOVE_INIT), "");   // bit 27 has no name
    EXPECT_STREQ(fnr_conn_flags_to_str(&conn, FNR_CONN_FLAG_WAIT_WAKEUP | FNR_CONN_FLAG_RETRY_PACKET_SENT),
                 "WAIT_WAKEUP RETRY_PACKET_SENT ");
    EXPECT_STREQ(fnr_conn_flags_to_str(&conn, 1ULL << 50), "");   // beyond the table
    EXPECT_STREQ(fnr_conn_flags_to_str(nullptr, 1), "");

    // Every named bit appears once in the full word; the text stays inside the buffer.
    const std::string all = fnr_conn_flags_to_str(&conn, ~0ULL);
    // Strictly less, because the terminator needs a byte of the buffer as well. Adding a flag name
    // lengthens this text and may require a larger buffer.
    EXPECT_LT(all.size(), (size_t)FNR_CONN_FLAG_STR_BUF_LEN);
    for (uint32_t bit = 0; bit < FNR_CONN_FLAG_SHIFT_NUM; bit++) {
        // This bit lies inside the table's range but has no name, so there is nothing to search
        // for.
        if (bit == FNR_CONN_FLAG_TLS_READ_ABOVE_INIT_SHIFT) continue;
        EXPECT_NE(all.find(std::string(fnr_conn_flag_name(bit)) + " "), std::string::npos) << bit;
    }
    EXPECT_STREQ(fnr_conn_flag_name(13), "UPPER_CONN_EXIST");
    EXPECT_STREQ(fnr_conn_flag_name(41), "SERVER_ACCEPT");

    EXPECT_STREQ(fnr_conn_state_to_str(FNR_CONN_STATE_S_INIT), "S_INIT");
    EXPECT_STREQ(fnr_conn_state_to_str(FNR_CONN_STATE_C_INIT), "C_INIT");
    EXPECT_STREQ(fnr_conn_state_to_str(FNR_CONN_STATE_ESTABED), "ESTABED");
    EXPECT_STREQ(fnr_conn_state_to_str(FNR_CONN_STATE_CLOSED), "CLOSED");
    // A number without a state name gives an empty string, not null, so the result can be passed
    // straight to a string format.
    EXPECT_STREQ(fnr_conn_state_to_str(14), "");
}

TEST(ConnNamesTest, FlagMasksFollowTheirBitNumbers)
{
    EXPECT_EQ((uint64_t)FNR_CONN_FLAG_WAIT_WAKEUP, 1ULL << 0);
    EXPECT_EQ((uint64_t)FNR_CONN_FLAG_TICKING, 1ULL << 3);
    EXPECT_EQ((uint64_t)FNR_CONN_FLAG_UPPER_CONN_EXIST, 1ULL << 13);
    // Bits 31 and 32 sit on either side of the 32-bit boundary. A mask built as a signed 32-bit
    // value would widen to 0xffffffff80000000 for bit 31, and bit 32 would not fit at all, so this
    // pair catches a mask of the wrong width.
    EXPECT_EQ((uint64_t)FNR_CONN_FLAG_CLOSING_NOTIFY, 1ULL << 31);
    EXPECT_EQ((uint64_t)FNR_CONN_FLAG_CLOSING_NOTIFIED, 1ULL << 32);
    EXPECT_EQ((uint64_t)FNR_CONN_FLAG_RETRY_PACKET_SENT, 1ULL << 42);
}

TEST(ConnNamesTest, TypeAndUserData)
{
    fnr_conn_t conn{};
    int ud = 0;
    conn.conn_type = FNR_CONN_TYPE_SERVER;
    conn.user_data = &ud;
    EXPECT_EQ(fnr_conn_get_type(&conn), FNR_CONN_TYPE_SERVER);
    EXPECT_EQ(fnr_conn_get_user_data(&conn), &ud);
    // The user-data getter accepts a null connection and returns null. The type getter is checked
    // only with a real connection, so this test gives no promise about null there.
    EXPECT_EQ(fnr_conn_get_user_data(nullptr), nullptr);
}

} // namespace
