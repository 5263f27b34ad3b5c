// The QUIC settings built for a client and a server configuration, field by field, and the
// congestion-controller, scheduler and reinjection choices with their fallbacks.
#include "tunnel/conn_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/congestion_control/bbr.h"
#include "quic/congestion_control/bbr2.h"
#include "quic/congestion_control/cubic.h"
#include "quic/multipath/reinjection.h"
#include "quic/multipath/scheduler.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "tests/support/test_certs.h"
#include "tunnel/config.h"
#include "tunnel/udp_batch.h"

namespace {

// Compares raw bytes, so it works on C structs of function pointers that have no operator==.
// Padding counts too, which is why the settings structs compared whole both start from a memset.
template <typename T>
bool same(const T &a, const T &b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// Frees the C handle when the test leaves scope, including the early return of a failed ASSERT.
struct ConfigDeleter {
    void operator()(halyx_config_t *c) const { halyx_config_free(c); }
};
using ConfigPtr = std::unique_ptr<halyx_config_t, ConfigDeleter>;

// Runs both production steps: the configuration is first reduced to a conn_settings_input_t, with
// the role and defer_send mixed in, and the settings are then built from that input alone. Tests
// that fill the input themselves skip the first step.
fnr_conn_settings_t build(const halyx_config_t *cfg, int is_server, int defer_send)
{
    conn_settings_input_t in;
    // The input goes in uninitialised, so this call has to set whatever conn_settings_build later
    // reads.
    conn_settings_input_from_config(cfg, is_server, defer_send, &in);
    fnr_conn_settings_t s;
    memset(&s, 0xa5, sizeof(s));   // the builder must clear every field it does not set
    conn_settings_build(&in, &s);
    return s;
}

// The fields every tunnel connection gets, whatever the role.
fnr_conn_settings_t common_expected()
{
    fnr_conn_settings_t e;
    // Cleared with memset rather than an initializer so that padding bytes are zero as well;
    // same() would see them.
    memset(&e, 0, sizeof(e));
    e.pacing_on = 1;
    e.proto_version = 1;
    e.init_idle_time_out = 10000;
    e.idle_time_out = 120000;
    e.max_pkt_out_size = 1400;
    e.enable_pmtud = 3;
    e.max_datagram_frame_size = 65535;
    e.send_queue_max_packets = 16384;
    e.dgram_sojourn_limit = 5000;
    e.dgram_sojourn_interval = 100000;
    e.adaptive_ack_frequency = 1;
    e.adaptive_reordering_on = 1;
    e.cc_params.bbr2_loss_thresh = 0.15f;
    e.cc_params.bbr2_loss_min_pkts = 2;
    return e;
}

// s carries the fields every tunnel connection gets, one by one (so a failure names the field).
void expect_common_fields(const fnr_conn_settings_t &s)
{
    // Only the role-independent fields are compared here. Multipath, keep-alive, scheduler and the
    // other choices stay with the calling test, so this also fits settings that a connection or an
    // engine has since completed with its own defaults.
    const fnr_conn_settings_t e = common_expected();
    EXPECT_EQ(s.pacing_on, e.pacing_on);
    EXPECT_EQ(s.proto_version, e.proto_version);
    EXPECT_EQ(s.init_idle_time_out, e.init_idle_time_out);
    EXPECT_EQ(s.idle_time_out, e.idle_time_out);
    EXPECT_EQ(s.max_pkt_out_size, e.max_pkt_out_size);
    EXPECT_EQ(s.enable_pmtud, e.enable_pmtud);
    EXPECT_EQ(s.max_datagram_frame_size, e.max_datagram_frame_size);
    EXPECT_EQ(s.send_queue_max_packets, e.send_queue_max_packets);
    EXPECT_EQ(s.dgram_sojourn_limit, e.dgram_sojourn_limit);
    EXPECT_EQ(s.dgram_sojourn_interval, e.dgram_sojourn_interval);
    // Compared without tolerance: the builder has to store exactly the value that 0.15f gives in
    // this field.
    EXPECT_EQ(s.cc_params.bbr2_loss_thresh, e.cc_params.bbr2_loss_thresh) << "random loss is not congestion";
    EXPECT_EQ(s.cc_params.bbr2_loss_min_pkts, e.cc_params.bbr2_loss_min_pkts);
    EXPECT_EQ(s.adaptive_ack_frequency, e.adaptive_ack_frequency);
    EXPECT_EQ(s.adaptive_reordering_on, e.adaptive_reordering_on);
}

// Checks twice. The named comparisons say which field is wrong, and the byte comparison at the end
// catches fields nobody listed.
TEST(ConnSettings, ClientFromDefaultConfigurationFieldByField)
{
    ConfigPtr cfg(halyx_config_new());
    // A nonzero limit is needed to show that the value is carried over; ClientWithoutMultipath
    // covers the unset case, which gives 0.
    ASSERT_EQ(halyx_config_set_recv_rate_limit(cfg.get(), 12500000), 0);
    fnr_conn_settings_t s = build(cfg.get(), 0, 1);

    expect_common_fields(s);
    EXPECT_EQ(s.defer_send, 1u);
    EXPECT_TRUE(same(s.cong_ctrl_callback, fnr_cc_bbr2_ops)) << "default cc is BBRv2";
    // The callback table alone does not identify the choice: CongestionControllerChoice shows the
    // same BBRv2 table with flags 0 and with flags 3.
    EXPECT_EQ(s.cc_params.bbr2_option_flags, 3u);
    EXPECT_EQ(s.enable_multipath, 1u);
    EXPECT_EQ(s.mp_ping_on, 1u);
    EXPECT_EQ(s.ping_on, 1u) << "a client keeps its connection alive";
    EXPECT_EQ(s.max_path_id_limit, 128u) << "the client follows the server's path-ID grants";
    EXPECT_EQ(s.recv_rate_limit, 12500000u);
    EXPECT_TRUE(same(s.scheduler_callback, fnr_wlb_scheduler_cb)) << "default scheduler is wlb";
    EXPECT_EQ(s.reinj_ctl_mode, 0u);
    EXPECT_EQ(s.reinj_ctl_callback.init, nullptr) << "reinjection is off by default";
    EXPECT_EQ(s.multipath_version, 0u) << "left to the connection (62)";
    EXPECT_EQ(s.init_max_path_id, 0u) << "left to the connection (8)";

    // Starts from the common fields and adds what a default client gets. A setting newly written
    // by the builder must be added here or in common_expected(), or the byte comparison fails.
    fnr_conn_settings_t e = common_expected();
    e.defer_send = 1;
    e.cong_ctrl_callback = fnr_cc_bbr2_ops;
    e.cc_params.bbr2_option_flags = 3;
    e.enable_multipath = 1;
    e.mp_ping_on = 1;
    e.ping_on = 1;
    e.max_path_id_limit = 128;
    e.recv_rate_limit = 12500000;
    e.scheduler_callback = fnr_wlb_scheduler_cb;
    // A field the builder forgot to clear would still hold the 0xa5 pattern from build() and
    // differ here.
    EXPECT_TRUE(same(s, e)) << "no other field may be set";
}

// Turning multipath off clears the flag, the path pings and the path-ID limit together. The
// connection keep-alive stays on, and the configured initial path ID of 3 is still copied, because
// it does not depend on the multipath switch.
TEST(ConnSettings, ClientWithoutMultipath)
{
    ConfigPtr cfg(halyx_config_new());
    ASSERT_EQ(halyx_config_set_multipath(cfg.get(), 0), 0);
    ASSERT_EQ(halyx_config_set_init_max_path_id(cfg.get(), 3), 0);
    fnr_conn_settings_t s = build(cfg.get(), 0, 0);
    EXPECT_EQ(s.enable_multipath, 0u);
    EXPECT_EQ(s.mp_ping_on, 0u);
    EXPECT_EQ(s.max_path_id_limit, 0u);
    EXPECT_EQ(s.ping_on, 1u);
    EXPECT_EQ(s.defer_send, 0u);
    EXPECT_EQ(s.recv_rate_limit, 0u);
    EXPECT_EQ(s.init_max_path_id, 3u);
}

// Gives the server values it has to ignore (multipath off, a receive limit) next to values it has
// to honour (scheduler, controller, reinjection, path ID), each chosen so that the outcome differs
// from the default client's.
TEST(ConnSettings, ServerFieldByField)
{
    ConfigPtr cfg(halyx_config_new());
    ASSERT_EQ(halyx_config_set_multipath(cfg.get(), 0), 0);                 // a client switch
    ASSERT_EQ(halyx_config_set_recv_rate_limit(cfg.get(), 1000000), 0);    // client only
    ASSERT_EQ(halyx_config_set_scheduler(cfg.get(), HALYX_SCHED_DSCP), 0);
    ASSERT_EQ(halyx_config_set_cc(cfg.get(), HALYX_CC_CUBIC), 0);
    ASSERT_EQ(halyx_config_set_reinjection(cfg.get(), HALYX_REINJ_DGRAM), 0);
    ASSERT_EQ(halyx_config_set_init_max_path_id(cfg.get(), 16), 0);
    fnr_conn_settings_t s = build(cfg.get(), 1, 1);

    EXPECT_EQ(s.enable_multipath, 1u) << "a server always offers multipath";
    EXPECT_EQ(s.mp_ping_on, 1u);
    EXPECT_EQ(s.ping_on, 0u);
    EXPECT_EQ(s.max_path_id_limit, 128u);
    EXPECT_EQ(s.recv_rate_limit, 0u) << "the server ignores the receive-rate limit";
    EXPECT_TRUE(same(s.cong_ctrl_callback, fnr_cc_cubic_ops));
    // The BBRv2 option flags go only with a BBRv2 choice; picking CUBIC must leave them at zero.
    EXPECT_EQ(s.cc_params.bbr2_option_flags, 0u);
    EXPECT_TRUE(same(s.scheduler_callback, fnr_dscp_scheduler_cb));
    EXPECT_TRUE(same(s.reinj_ctl_callback, fnr_reinj_ctl_datagram_cb));
    EXPECT_EQ(s.reinj_ctl_mode, 0x4u);
    EXPECT_EQ(s.init_max_path_id, 16u);

    // ping_on and recv_rate_limit are deliberately absent from the assignments below: they stay
    // zero, so the byte comparison also proves that the server left them unset.
    fnr_conn_settings_t e = common_expected();
    e.defer_send = 1;
    e.cong_ctrl_callback = fnr_cc_cubic_ops;
    e.enable_multipath = 1;
    e.mp_ping_on = 1;
    e.max_path_id_limit = 128;
    e.scheduler_callback = fnr_dscp_scheduler_cb;
    e.reinj_ctl_callback = fnr_reinj_ctl_datagram_cb;
    e.reinj_ctl_mode = 0x4;
    e.init_max_path_id = 16;
    EXPECT_TRUE(same(s, e)) << "no other field may be set";
}

// What a new client connection makes of the built settings: the zero fields take the
// connection's defaults (multipath version 62, initial maximum path ID 8), the rest stand.
TEST(ConnSettings, ClientSettingsAsANewConnectionTakesThem)
{
    ConfigPtr cfg(halyx_config_new());
    fnr_conn_settings_t s = build(cfg.get(), 0, 0);
    // Completes the settings in place, so it has to run after the builder. It replaces the zeros
    // that the first test describes as left to the connection.
    fnr_conn_settings_sanitize(fnr_conn_default_settings(), &s, FNR_CONN_TYPE_CLIENT);
    EXPECT_EQ(s.multipath_version, 62u);
    EXPECT_EQ(s.init_max_path_id, 8u);
    EXPECT_EQ(s.enable_multipath, 1u);
    // The common values must pass through unchanged: none of them may be clamped or replaced by a
    // library default.
    expect_common_fields(s);
    EXPECT_TRUE(same(s.scheduler_callback, fnr_wlb_scheduler_cb));
    EXPECT_TRUE(same(s.cong_ctrl_callback, fnr_cc_bbr2_ops));
}

// The server hands its built settings to a real server engine as the default of every accepted
// connection; this is what the engine keeps of them.
TEST(ConnSettings, ServerSettingsAsTheEngineKeepsThem)
{
    halyx::test::TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    // The SSL configuration takes raw pointers into these strings, so both are named locals that
    // outlive the engine's creation.
    std::string cert = certs.server_cert();
    std::string key = certs.server_key();
    fnr_engine_ssl_config_t ssl{};
    ssl.cert_file = cert.data();
    ssl.private_key_file = key.data();
    fnr_engine_t *engine = fnr_engine_create(FNR_ENGINE_SERVER, nullptr, &ssl, nullptr, nullptr, nullptr);
    ASSERT_NE(engine, nullptr);

    ConfigPtr cfg(halyx_config_new());
    ASSERT_EQ(halyx_config_set_reinjection(cfg.get(), HALYX_REINJ_DEADLINE), 0);
    // Defers sending and picks deadline reinjection, so that the engine's copy can be checked for
    // values that are not zero.
    fnr_conn_settings_t s = build(cfg.get(), 1, 1);
    fnr_server_set_conn_settings(engine, &s);
    // A reference into the engine, not a copy: every check through it has to come before
    // fnr_engine_destroy.
    const fnr_conn_settings_t &d = engine->default_conn_settings;
    EXPECT_EQ(d.multipath_version, 62u);
    EXPECT_EQ(d.init_max_path_id, 8u);
    EXPECT_EQ(d.enable_multipath, 1u);
    EXPECT_EQ(d.mp_ping_on, 1u);
    EXPECT_EQ(d.max_path_id_limit, 128u);
    EXPECT_EQ(d.defer_send, 1u);
    expect_common_fields(d);
    EXPECT_EQ(d.recv_rate_limit, 0u);
    EXPECT_TRUE(same(d.scheduler_callback, fnr_wlb_scheduler_cb));
    EXPECT_TRUE(same(d.cong_ctrl_callback, fnr_cc_bbr2_ops));
    EXPECT_EQ(d.cc_params.bbr2_option_flags, 3u);
    EXPECT_TRUE(same(d.reinj_ctl_callback, fnr_reinj_ctl_deadline_cb));
    EXPECT_EQ(d.reinj_ctl_mode, 0x6u);
    // No deadline was configured, so the defaults of 500 ms and 20 ms appear here in microseconds,
    // with a factor of 110 percent as 1.1.
    EXPECT_EQ(d.reinj_deadline_max, 500000u);
    EXPECT_EQ(d.reinj_deadline_min, 20000u);
    EXPECT_DOUBLE_EQ(d.reinj_deadline_srtt_factor, 1.1);
    fnr_engine_destroy(engine);
}

// Codes 1 and 2 select BBR and CUBIC. Codes 3 to 5 give BBRv2 without option flags, while 0, 6 and
// 9 give BBRv2 with flags 3, the same pair a default configuration ends up with.
TEST(ConnSettings, CongestionControllerChoice)
{
    struct {
        uint32_t cc;
        const fnr_cc_ops_t *ops;
        uint32_t flags;
    } cases[] = {
        {0, &fnr_cc_bbr2_ops, 3}, {1, &fnr_cc_bbr_ops, 0},  {2, &fnr_cc_cubic_ops, 0}, {3, &fnr_cc_bbr2_ops, 0},
        {4, &fnr_cc_bbr2_ops, 0}, {5, &fnr_cc_bbr2_ops, 0}, {6, &fnr_cc_bbr2_ops, 3}, {9, &fnr_cc_bbr2_ops, 3},
    };
    for (const auto &tc : cases) {
        conn_settings_input_t in{};
        in.cc = tc.cc;
        // Left uninitialised on purpose: the builder owes the caller a complete struct whatever
        // was in it before.
        fnr_conn_settings_t s;
        conn_settings_build(&in, &s);
        EXPECT_TRUE(same(s.cong_ctrl_callback, *tc.ops)) << tc.cc;
        EXPECT_EQ(s.cc_params.bbr2_option_flags, tc.flags) << tc.cc;
    }
}

// The array index is the scheduler code. Codes 3 and 10 to 12 have no scheduler of their own here
// and fall back to min-RTT. Code 0 is min-RTT too, so a zeroed input differs from a default
// configuration, which selects wlb.
TEST(ConnSettings, SchedulerChoice)
{
    const fnr_scheduler_ops_t *want[] = {
        &fnr_minrtt_scheduler_cb, &fnr_wlb_scheduler_cb, &fnr_backup_scheduler_cb, &fnr_minrtt_scheduler_cb,
        &fnr_rap_scheduler_cb,    &fnr_wlb_scheduler_cb, &fnr_wrtt_scheduler_cb,   &fnr_wrr_scheduler_cb,
        &fnr_redundant_scheduler_cb, &fnr_dscp_scheduler_cb, &fnr_minrtt_scheduler_cb, &fnr_minrtt_scheduler_cb,
        &fnr_minrtt_scheduler_cb,
    };
    for (uint32_t sched = 0; sched < std::size(want); sched++) {
        conn_settings_input_t in{};
        in.scheduler = sched;
        fnr_conn_settings_t s;
        conn_settings_build(&in, &s);
        EXPECT_TRUE(same(s.scheduler_callback, *want[sched])) << sched;
        // The scheduler can also be set on its own; both routes must map a code to the same
        // callback table.
        fnr_conn_settings_t alone{};
        conn_settings_scheduler(&alone, sched);
        EXPECT_TRUE(same(alone.scheduler_callback, *want[sched])) << sched;
    }
}

// Zero means "use the default": 110 percent, 500 ms and 20 ms. Given values are converted, so 250
// percent becomes 2.5 and 800 ms becomes 800000 us. The lower bound never exceeds the hard
// deadline: with 10 ms hard and the default 20 ms lower, both end at 10000 us, and 30 ms over 5 ms
// gives 5000 us twice.
TEST(ConnSettings, ReinjectionChoice)
{
    struct {
        // Names the row in failure messages through SCOPED_TRACE.
        const char *what;
        uint32_t mode;
        int32_t pct, hard, lower;
        const fnr_reinj_ctl_ops_t *ops;
        uint32_t bits;
        // The last three columns matter only in deadline mode. The "off" row passes 250, 800 and
        // 40 and still expects zeros, so stale tuning values must not leak into the settings.
        double factor;
        uint64_t max_us, min_us;
    } cases[] = {
        {"deadline defaults", 1, 0, 0, 0, &fnr_reinj_ctl_deadline_cb, 0x6, 1.1, 500000, 20000},
        {"deadline given", 1, 250, 800, 40, &fnr_reinj_ctl_deadline_cb, 0x6, 2.5, 800000, 40000},
        {"lower bound capped by hard deadline", 1, 0, 10, 0, &fnr_reinj_ctl_deadline_cb, 0x6, 1.1, 10000, 10000},
        {"lower above hard", 1, 100, 5, 30, &fnr_reinj_ctl_deadline_cb, 0x6, 1.0, 5000, 5000},
        {"idle", 2, 0, 0, 0, &fnr_reinj_ctl_default_cb, 0x1, 0, 0, 0},
        {"dgram", 3, 0, 0, 0, &fnr_reinj_ctl_datagram_cb, 0x4, 0, 0, 0},
        {"off", 0, 250, 800, 40, nullptr, 0, 0, 0, 0},
        {"unknown", 7, 0, 0, 0, nullptr, 0, 0, 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        conn_settings_input_t in{};
        in.reinjection = tc.mode;
        in.reinj_srtt_factor_pct = tc.pct;
        in.reinj_hard_deadline_ms = tc.hard;
        in.reinj_deadline_lower_bound_ms = tc.lower;
        fnr_conn_settings_t s;
        conn_settings_build(&in, &s);
        // For modes without a controller the whole callback table has to be zero, not just its
        // init pointer.
        fnr_reinj_ctl_ops_t none{};
        EXPECT_TRUE(same(s.reinj_ctl_callback, tc.ops != nullptr ? *tc.ops : none));
        EXPECT_EQ(s.reinj_ctl_mode, tc.bits);
        EXPECT_DOUBLE_EQ(s.reinj_deadline_srtt_factor, tc.factor);
        EXPECT_EQ(s.reinj_deadline_max, tc.max_us);
        EXPECT_EQ(s.reinj_deadline_min, tc.min_us);
    }
}

// Covers what ReinjectionChoice skips, the way from the configuration setter into the builder's
// input. The arguments are percent, hard deadline and lower bound, so 150, 300 and 25 become 1.5,
// 300000 us and 25000 us; swapped arguments would show.
TEST(ConnSettings, DeadlineValuesComeFromTheConfiguration)
{
    ConfigPtr cfg(halyx_config_new());
    ASSERT_EQ(halyx_config_set_reinjection(cfg.get(), HALYX_REINJ_DEADLINE), 0);
    ASSERT_EQ(halyx_config_set_reinjection_deadline(cfg.get(), 150, 300, 25), 0);
    fnr_conn_settings_t s = build(cfg.get(), 0, 0);
    EXPECT_DOUBLE_EQ(s.reinj_deadline_srtt_factor, 1.5);
    EXPECT_EQ(s.reinj_deadline_max, 300000u);
    EXPECT_EQ(s.reinj_deadline_min, 25000u);
}

// Only its address matters to the test; the signature has to match the transport's batch-write
// callback.
ssize_t fake_batch_write(uint64_t, const struct iovec *, unsigned int, const struct sockaddr *, uint32_t, void *)
{
    return 0;
}

TEST(ConnSettings, GsoSetupRegistersTheBatchWriterWheneverAllowed)
{
    fnr_transport_callbacks_t tcb{};
    fnr_engine_config_t ecfg{};
    // A marker value that reveals whether gso_setup wrote to it.
    int usable = -1;
    // The disabled call has to come first: the enabled one below fills the same structs, and their
    // zeros could no longer be checked.
    EXPECT_EQ(gso_setup(0, fake_batch_write, &tcb, &ecfg, &usable), 0);
    EXPECT_EQ(tcb.write_mmsg_ex, nullptr);
    EXPECT_EQ(ecfg.batch_send_on, 0u);
    EXPECT_EQ(usable, -1) << "switched off, nothing is probed or changed";

    // Whatever the kernel says about segmentation offload, batches are configured: the probe's
    // verdict only picks how the batch writer starts.
    EXPECT_EQ(gso_setup(1, fake_batch_write, &tcb, &ecfg, &usable), 1);
    EXPECT_EQ(tcb.write_mmsg_ex, &fake_batch_write);
    EXPECT_EQ(ecfg.batch_send_on, 1u);
    // Compared with a probe made here instead of a constant, so the test holds on kernels with and
    // without segmentation offload.
    EXPECT_EQ(usable, udp_gso_probe());
}

// Report sink that puts the level before the text, so one vector comparison covers level, wording
// and order.
void collect(void *user, int32_t level, const char *line)
{
    static_cast<std::vector<std::string> *>(user)->push_back(std::to_string(level) + " " + line);
}

// The report prints effective values, not the raw input: 0, 10 and 0 appear as 110, 10 and 10,
// after defaults and capping. Deadline mode adds a level 2 line when the hybrid lane is off, while
// idle mode in the same state does not.
TEST(ConnSettings, ReportLines)
{
    struct {
        uint32_t mode;
        int32_t pct, hard, lower;
        int fec, hybrid;
        std::vector<std::string> lines;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, {}},
        {0, 0, 0, 0, 1, 0, {"2 FEC enabled in config but not part of halyx: nothing is sent for it"}},
        {1, 0, 10, 0, 0, 1, {"1 reinjection enabled: mode=deadline factor_pct=110 hard_ms=10 lower_ms=10"}},
        {1, 125, 400, 30, 0, 0,
         {"1 reinjection enabled: mode=deadline factor_pct=125 hard_ms=400 lower_ms=30",
          "2 reinjection mode=deadline protects only stream traffic; hybrid lane is disabled, effect limited to "
          "control streams"}},
        {2, 0, 0, 0, 0, 0, {"1 reinjection enabled: mode=idle"}},
        {3, 0, 0, 0, 0, 1,
         {"1 reinjection enabled: mode=dgram",
          "2 reinjection mode=dgram duplicates every datagram: datagram-lane goodput is capped at one path's "
          "capacity"}},
    };
    for (const auto &tc : cases) {
        conn_settings_input_t in{};
        in.reinjection = tc.mode;
        in.reinj_srtt_factor_pct = tc.pct;
        in.reinj_hard_deadline_ms = tc.hard;
        in.reinj_deadline_lower_bound_ms = tc.lower;
        fnr_conn_settings_t s;
        // Has to come before the report, which is handed the built settings along with the input.
        conn_settings_build(&in, &s);
        std::vector<std::string> lines;
        conn_settings_report(&in, &s, tc.fec, tc.hybrid, collect, &lines);
        // Comparing the whole list also demands silence when nothing is enabled, as in the first
        // row.
        EXPECT_EQ(lines, tc.lines) << tc.mode;
    }
    EXPECT_STREQ(gso_report_line(1), "udp-gso: GSO enabled");
    EXPECT_STREQ(gso_report_line(0), "udp-gso: GSO unavailable, using sendmmsg");
}

}  // namespace

// Each client accounts for 64 IDs, rounded up to a power of two: 1000 clients need 64000, so 65536
// buckets. One client would need only 64 but gets the floor of 4096. The 1 << 30 row needs 2^36,
// more than 32 bits hold, so the arithmetic must not wrap before the cap applies.
TEST(ConnSettings, ServerTablesSizedForTheConfiguredClients)
{
    const std::pair<int32_t, uint64_t> cases[] = {
        {0, 4096},       // the configuration's default of 64 clients
        {-3, 4096},
        {1, 4096},
        {64, 4096},
        {65, 8192},      // 4160 IDs: the next power of two
        {1000, 65536},
        {16384, 1048576},
        {1 << 30, 1048576},   // never above the engine's default
    };
    for (const auto &[clients, buckets] : cases) {
        EXPECT_EQ(buckets, conn_hash_buckets(clients)) << clients;
    }
}
