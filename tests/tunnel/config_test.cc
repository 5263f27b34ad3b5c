// The configuration object: defaults, every setter's bounds and refusals, users, path policy,
// egress lists, text lengths and copy independence.
#include "tunnel/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ties the record's lifetime to the unique_ptr, which also covers the unnamed record built inside
// a call's argument list in the path policy test.
struct ConfigDeleter {
    void operator()(halyx_config_t *c) const { halyx_config_free(c); }
};
using ConfigPtr = std::unique_ptr<halyx_config_t, ConfigDeleter>;

// Gives a test its own record with default values. The null check is an EXPECT because gtest's
// ASSERT macros return without a value and so cannot be used in a function that returns one.
ConfigPtr make_config()
{
    ConfigPtr c(halyx_config_new());
    EXPECT_NE(c, nullptr);
    return c;
}

// Ignores its argument and returns a constant, so the "clock" row of the setter table can
// recognise that this very function was stored and called.
uint64_t fake_clock(void *)
{
    return 42;
}

// Pins the defaults that a caller gets without calling a single setter. The other tests lean on
// them: a setter test shows a change only when its value differs from the one listed here.
TEST(Config, NewRecordHoldsEveryDefault)
{
    ConfigPtr c = make_config();
    EXPECT_STREQ(c->server_host, "");
    EXPECT_STREQ(c->tls_server_name, "");
    EXPECT_EQ(c->server_port, 443);
    EXPECT_STREQ(c->auth_key, "");
    EXPECT_EQ(c->user_count, 0);
    EXPECT_EQ(c->insecure, 0);
    EXPECT_EQ(c->scheduler, HALYX_SCHED_WLB);
    EXPECT_EQ(c->cc, HALYX_CC_BBR2);
    EXPECT_EQ(c->fec_enable, 0);
    EXPECT_EQ(c->reinjection, HALYX_REINJ_OFF);
    EXPECT_EQ(c->reinjection_srtt_factor_pct, 0u);
    EXPECT_EQ(c->log_level, HALYX_LOG_INFO);
    EXPECT_EQ(c->multipath, 1);
    EXPECT_EQ(c->reconnect_enable, 1);
    EXPECT_EQ(c->reconnect_interval_sec, 5);
    EXPECT_EQ(c->killswitch_hint, 0);
    EXPECT_EQ(c->clock, nullptr);
    EXPECT_EQ(c->clock_user, nullptr);
    EXPECT_EQ(c->listen_port, 443);
    EXPECT_EQ(c->max_clients, 64);
    EXPECT_EQ(c->init_max_path_id, 0u);
    EXPECT_EQ(c->tun_mtu, 0u);
    EXPECT_EQ(c->recv_rate_limit, 0u);
    EXPECT_EQ(c->udp_gso, 1);
    EXPECT_EQ(c->sync_path_labels, 1);
    EXPECT_EQ(c->push_path_labels, 0);
    EXPECT_EQ(c->path_policy_count, 0);

    // The reordering block is filled with working limits although it starts disabled, so turning
    // it on needs no other setter. The two byte limits are 1.5 MiB per flow (1572864) and 64 MiB
    // overall (67108864).
    const halyx_reorder_config_t &r = c->reorder;
    EXPECT_EQ(r.enabled, 0u);
    EXPECT_EQ(r.max_wait_ms, 30u);
    EXPECT_EQ(r.cap_packets, 1024u);
    EXPECT_EQ(r.max_bytes_per_flow, 1572864u);
    EXPECT_EQ(r.classify_window, 64u);
    EXPECT_EQ(r.ack_demote_max_large, 3u);
    EXPECT_EQ(r.small_packet_threshold, 200u);
    EXPECT_EQ(r.reset_mark_packets, 8u);
    EXPECT_EQ(r.reset_idle_grace_ms, 10000u);
    EXPECT_EQ(r.max_flows, 65536u);
    EXPECT_EQ(r.global_max_bytes, 67108864u);
    EXPECT_EQ(r.ingress_idle_sec, 30u);
    EXPECT_EQ(r.egress_idle_sec, 300u);
    EXPECT_EQ(r.ack_demote_disabled, 0u);
    // The two _set marks start at 0 although max_wait_ms and cap_packets already hold values. That
    // is how a default is told from a value written by a setter, which raises the mark even if the
    // number is the same.
    EXPECT_EQ(r.max_wait_ms_set, 0u);
    EXPECT_EQ(r.cap_packets_set, 0u);
    EXPECT_EQ(r.rule_count, 0u);

    // Like the reordering block, this one is off but carries usable limits, and both egress lists
    // start empty.
    const halyx_hybrid_config_t &h = c->hybrid;
    EXPECT_EQ(h.enabled, 0u);
    EXPECT_EQ(h.tcp, HALYX_HYBRID_TCP_AUTO);
    EXPECT_EQ(h.tcp_max_flows, 256u);
    EXPECT_EQ(h.tcp_idle_timeout_sec, 300u);
    EXPECT_EQ(h.tcp_connect_timeout_sec, 10u);
    EXPECT_EQ(h.tcp_max_global_flows, 4096u);
    EXPECT_EQ(h.egress_allow_count, 0u);
    EXPECT_EQ(h.egress_deny_count, 0u);
}

// One setter call, its expected result, and (on success) the field it must have written.
struct SetterCase {
    // Shown through SCOPED_TRACE when the row fails, since the lambdas themselves cannot be
    // printed.
    const char *what;
    // Makes the one call under test on the record it is given, with its arguments fixed inside the
    // lambda.
    std::function<int(halyx_config_t *)> call;
    int want;
    // Reads back what the call wrote, as one number. A row that covers several fields packs them
    // into separate decimal places: the classify row stores 5, 6 and 7 and reads 5 * 100 + 6 * 10
    // + 7 = 567. Rows that expect a refusal leave this null, so it must not be called for them.
    std::function<uint64_t(const halyx_config_t &)> field;
    // Compared only when want is 0; the refusal rows fill it with 0 as padding.
    uint64_t want_value;
};

// Widens through int64_t before going unsigned, so a negative field and its expected value wrap
// alike: -7 becomes 2^64 - 7 on both sides of the comparison.
uint64_t u(int64_t v)
{
    return static_cast<uint64_t>(v);
}

// Runs every row on its own record and then takes one of two checks: an accepted call must have
// written the expected value, and a refused call must have left the record byte for byte as it
// was. Bounds are tested in pairs, the last accepted value and the first refused one, such as 9
// and 10 for the scheduler.
TEST(Config, SetterTable)
{
    using C = halyx_config_t;
    // Packed values worked out: cap gives (3 * 1000 + 99) * 10 + 1 = 30991, where the last digit
    // is the set mark. Limits give 1000 + 200 + 300 / 100 * 10 + 30 / 30 = 1231. The rule gives 1
    // * 1000000 + 443 * 10 + 4 = 1004434. The first reconnect row puts the enable flag above bit
    // 32, so a plain 5 also proves the flag is 0. The clock gives 42, plus 1 when the user pointer
    // came back unchanged, so 43.
    const std::vector<SetterCase> cases = {
        {"server port unchecked", [](C *c) { return halyx_config_set_server(c, "vpn.example", -7); }, 0,
         [](const C &c) { return u(c.server_port); }, u(-7)},
        {"server host NULL", [](C *c) { return halyx_config_set_server(c, nullptr, 443); }, -1, nullptr, 0},
        {"insecure stored unchanged", [](C *c) { return halyx_config_set_insecure(c, 7); }, 0,
         [](const C &c) { return u(c.insecure); }, 7},
        {"scheduler 9 (dscp)", [](C *c) { return halyx_config_set_scheduler(c, 9); }, 0,
         [](const C &c) { return u(c.scheduler); }, 9},
        {"scheduler 10", [](C *c) { return halyx_config_set_scheduler(c, 10); }, -1, nullptr, 0},
        {"cc 6 (none)", [](C *c) { return halyx_config_set_cc(c, 6); }, 0, [](const C &c) { return u(c.cc); }, 6},
        {"cc 7", [](C *c) { return halyx_config_set_cc(c, 7); }, -1, nullptr, 0},
        {"reinjection 3 (dgram)", [](C *c) { return halyx_config_set_reinjection(c, 3); }, 0,
         [](const C &c) { return u(c.reinjection); }, 3},
        {"reinjection 4", [](C *c) { return halyx_config_set_reinjection(c, 4); }, -1, nullptr, 0},
        {"fec enable as 0/1", [](C *c) { return halyx_config_set_fec_enable(c, 5); }, 0,
         [](const C &c) { return u(c.fec_enable); }, 1},
        {"fec scheme unchanged", [](C *c) { return halyx_config_set_fec_scheme(c, 17); }, 0,
         [](const C &c) { return u(c.fec_scheme); }, 17},
        {"deadline 100/1/1", [](C *c) { return halyx_config_set_reinjection_deadline(c, 100, 1, 1); }, 0,
         [](const C &c) { return u(c.reinjection_deadline_lower_bound_ms); }, 1},
        {"deadline 1000/60000/60000", [](C *c) { return halyx_config_set_reinjection_deadline(c, 1000, 60000, 60000); },
         0, [](const C &c) { return u(c.reinjection_srtt_factor_pct); }, 1000},
        {"deadline pct 99", [](C *c) { return halyx_config_set_reinjection_deadline(c, 99, 500, 20); }, -1, nullptr, 0},
        {"deadline pct 1001", [](C *c) { return halyx_config_set_reinjection_deadline(c, 1001, 500, 20); }, -1, nullptr,
         0},
        {"deadline hard 0", [](C *c) { return halyx_config_set_reinjection_deadline(c, 200, 0, 20); }, -1, nullptr, 0},
        {"deadline lower 60001", [](C *c) { return halyx_config_set_reinjection_deadline(c, 200, 500, 60001); }, -1,
         nullptr, 0},
        {"init max path id 2^32-1", [](C *c) { return halyx_config_set_init_max_path_id(c, 4294967295ull); }, 0,
         [](const C &c) { return c.init_max_path_id; }, 4294967295ull},
        {"init max path id 2^32", [](C *c) { return halyx_config_set_init_max_path_id(c, 4294967296ull); }, -1, nullptr,
         0},
        {"mtu 68", [](C *c) { return halyx_config_set_mtu(c, 68); }, 0, [](const C &c) { return u(c.tun_mtu); }, 68},
        {"mtu 65535", [](C *c) { return halyx_config_set_mtu(c, 65535); }, 0, [](const C &c) { return u(c.tun_mtu); },
         65535},
        {"mtu 67", [](C *c) { return halyx_config_set_mtu(c, 67); }, -1, nullptr, 0},
        {"mtu 65536", [](C *c) { return halyx_config_set_mtu(c, 65536); }, -1, nullptr, 0},
        {"tun mtu 0", [](C *c) { return halyx_config_set_tun_mtu(c, 0); }, 0, [](const C &c) { return u(c.tun_mtu); },
         0},
        {"tun mtu 1280", [](C *c) { return halyx_config_set_tun_mtu(c, 1280); }, 0,
         [](const C &c) { return u(c.tun_mtu); }, 1280},
        {"tun mtu 9000", [](C *c) { return halyx_config_set_tun_mtu(c, 9000); }, 0,
         [](const C &c) { return u(c.tun_mtu); }, 9000},
        {"tun mtu 1279", [](C *c) { return halyx_config_set_tun_mtu(c, 1279); }, -1, nullptr, 0},
        {"tun mtu 9001", [](C *c) { return halyx_config_set_tun_mtu(c, 9001); }, -1, nullptr, 0},
        {"log level unchanged", [](C *c) { return halyx_config_set_log_level(c, 9); }, 0,
         [](const C &c) { return u(c.log_level); }, 9},
        {"multipath unchanged", [](C *c) { return halyx_config_set_multipath(c, 0); }, 0,
         [](const C &c) { return u(c.multipath); }, 0},
        {"reconnect interval 0 -> 5", [](C *c) { return halyx_config_set_reconnect(c, 0, 0); }, 0,
         [](const C &c) { return u(c.reconnect_interval_sec) | u(c.reconnect_enable) << 32; }, 5},
        {"reconnect interval -3 -> 5", [](C *c) { return halyx_config_set_reconnect(c, 1, -3); }, 0,
         [](const C &c) { return u(c.reconnect_interval_sec); }, 5},
        {"reconnect interval 9", [](C *c) { return halyx_config_set_reconnect(c, 1, 9); }, 0,
         [](const C &c) { return u(c.reconnect_interval_sec); }, 9},
        {"killswitch hint unchanged", [](C *c) { return halyx_config_set_killswitch_hint(c, 3); }, 0,
         [](const C &c) { return u(c.killswitch_hint); }, 3},
        {"clock", [](C *c) { return halyx_config_set_clock(c, fake_clock, c); }, 0,
         [](const C &c) { return c.clock(c.clock_user) + (c.clock_user == &c ? 1 : 0); }, 43},
        {"listen port", [](C *c) { return halyx_config_set_listen(c, "0.0.0.0", 8443); }, 0,
         [](const C &c) { return u(c.listen_port); }, 8443},
        {"listen NULL", [](C *c) { return halyx_config_set_listen(c, nullptr, 1); }, -1, nullptr, 0},
        {"subnet NULL", [](C *c) { return halyx_config_set_subnet(c, nullptr); }, -1, nullptr, 0},
        {"subnet6 NULL", [](C *c) { return halyx_config_set_subnet6(c, nullptr); }, -1, nullptr, 0},
        {"tls cert NULL key", [](C *c) { return halyx_config_set_tls_cert(c, "c.pem", nullptr); }, -1, nullptr, 0},
        {"tls ciphers NULL", [](C *c) { return halyx_config_set_tls_ciphers(c, nullptr); }, -1, nullptr, 0},
        {"auth key NULL", [](C *c) { return halyx_config_set_auth_key(c, nullptr); }, -1, nullptr, 0},
        {"auth user NULL", [](C *c) { return halyx_config_set_auth_username(c, nullptr); }, -1, nullptr, 0},
        {"max clients unchanged", [](C *c) { return halyx_config_set_max_clients(c, -4); }, 0,
         [](const C &c) { return u(c.max_clients); }, u(-4)},
        {"reorder enabled 1", [](C *c) { return halyx_config_set_reorder_enabled(c, 1); }, 0,
         [](const C &c) { return u(c.reorder.enabled); }, 1},
        {"reorder enabled 2", [](C *c) { return halyx_config_set_reorder_enabled(c, 2); }, -1, nullptr, 0},
        {"reorder max wait marks set", [](C *c) { return halyx_config_set_reorder_max_wait_ms(c, 77); }, 0,
         [](const C &c) { return u(c.reorder.max_wait_ms) * 10 + c.reorder.max_wait_ms_set; }, 771},
        {"reorder cap marks set", [](C *c) { return halyx_config_set_reorder_cap(c, 3, 99); }, 0,
         [](const C &c) { return (u(c.reorder.cap_packets) * 1000 + c.reorder.max_bytes_per_flow) * 10 +
                                 c.reorder.cap_packets_set; },
         30991},
        {"reorder classify", [](C *c) { return halyx_config_set_reorder_classify(c, 5, 6, 7); }, 0,
         [](const C &c) { return u(c.reorder.classify_window) * 100 + c.reorder.ack_demote_max_large * 10 +
                                 c.reorder.small_packet_threshold; },
         567},
        {"reorder reset", [](C *c) { return halyx_config_set_reorder_reset(c, 2, 3); }, 0,
         [](const C &c) { return u(c.reorder.reset_mark_packets) * 10 + c.reorder.reset_idle_grace_ms; }, 23},
        {"reorder limits stored unchecked", [](C *c) { return halyx_config_set_reorder_limits(c, 1, 2, 300, 30); }, 0,
         [](const C &c) { return u(c.reorder.max_flows) * 1000 + c.reorder.global_max_bytes * 100 +
                                 c.reorder.ingress_idle_sec / 100 * 10 + c.reorder.egress_idle_sec / 30; },
         1231},
        {"reorder rule", [](C *c) { return halyx_config_add_reorder_rule(c, 17, 443, 4); }, 0,
         [](const C &c) { return u(c.reorder.rule_count) * 1000000 + c.reorder.rules[0].port * 10 +
                                 c.reorder.rules[0].profile; },
         1004434},
        {"reorder rule profile 5", [](C *c) { return halyx_config_add_reorder_rule(c, 17, 443, 5); }, -1, nullptr, 0},
        {"hybrid enabled as 0/1", [](C *c) { return halyx_config_set_hybrid_enabled(c, -2); }, 0,
         [](const C &c) { return u(c.hybrid.enabled); }, 1},
        {"hybrid tcp 0", [](C *c) { return halyx_config_set_hybrid_tcp(c, 0); }, 0,
         [](const C &c) { return u(c.hybrid.tcp); }, 0},
        {"hybrid tcp 3", [](C *c) { return halyx_config_set_hybrid_tcp(c, 3); }, -1, nullptr, 0},
        {"hybrid flows", [](C *c) { return halyx_config_set_hybrid_tcp_flows(c, 9, 0); }, 0,
         [](const C &c) { return u(c.hybrid.tcp_max_flows) * 10 + c.hybrid.tcp_idle_timeout_sec; }, 90},
        {"hybrid flows 0", [](C *c) { return halyx_config_set_hybrid_tcp_flows(c, 0, 5); }, -1, nullptr, 0},
        {"hybrid connect timeout 0", [](C *c) { return halyx_config_set_hybrid_tcp_connect_timeout(c, 0); }, -1, nullptr,
         0},
        {"hybrid connect timeout 3", [](C *c) { return halyx_config_set_hybrid_tcp_connect_timeout(c, 3); }, 0,
         [](const C &c) { return u(c.hybrid.tcp_connect_timeout_sec); }, 3},
        {"hybrid global flows 0", [](C *c) { return halyx_config_set_hybrid_tcp_max_global_flows(c, 0); }, -1, nullptr,
         0},
        {"hybrid global flows 8", [](C *c) { return halyx_config_set_hybrid_tcp_max_global_flows(c, 8); }, 0,
         [](const C &c) { return u(c.hybrid.tcp_max_global_flows); }, 8},
        {"recv rate 1e10", [](C *c) { return halyx_config_set_recv_rate_limit(c, 10000000000ull); }, 0,
         [](const C &c) { return c.recv_rate_limit; }, 10000000000ull},
        {"recv rate 1e10+1", [](C *c) { return halyx_config_set_recv_rate_limit(c, 10000000001ull); }, -1, nullptr, 0},
        {"udp gso as 0/1", [](C *c) { return halyx_config_set_udp_gso(c, 0); }, 0,
         [](const C &c) { return u(c.udp_gso); }, 0},
        {"sync labels as 0/1", [](C *c) { return halyx_config_set_sync_path_labels(c, 0); }, 0,
         [](const C &c) { return u(c.sync_path_labels); }, 0},
        {"push labels as 0/1", [](C *c) { return halyx_config_set_push_path_labels(c, 40); }, 0,
         [](const C &c) { return u(c.push_path_labels); }, 1},
    };
    for (const SetterCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        // A new record for every row keeps one row's writes out of the next row's comparison and
        // makes the order of rows irrelevant.
        ConfigPtr c = make_config();
        // Snapshot of the whole record, not just the field in question, so a setter with several
        // arguments that stores the first and then refuses the second is caught.
        halyx_config_t before = *c;
        // A wrong result ends the test here, because the checks below rely on the call having gone
        // the way the row says.
        ASSERT_EQ(tc.call(c.get()), tc.want);
        if (tc.want == 0) {
            // Reached only for rows that expect success; calling the empty std::function of a
            // refusal row would throw std::bad_function_call.
            EXPECT_EQ(tc.field(*c), tc.want_value);
        } else {
            EXPECT_EQ(memcmp(&before, c.get(), sizeof(before)), 0) << "a refused setter changed the record";
        }
    }
}

// Goes through the calls that take a record and return a code, and passes null for the record. The
// list is kept by hand, so a new setter is covered only once a row for it is added.
TEST(Config, EverySetterRefusesNullRecord)
{
    // Captured by reference by the egress row, which is fine because the calls run before this
    // function returns.
    const char *allow[] = {"10.0.0.0/8"};
    const std::vector<std::function<int()>> calls = {
        [] { return halyx_config_set_server(nullptr, "h", 1); },
        [] { return halyx_config_set_tls_server_name(nullptr, "n"); },
        [] { return halyx_config_set_auth_key(nullptr, "k"); },
        [] { return halyx_config_set_auth_username(nullptr, "u"); },
        [] { return halyx_config_add_user(nullptr, "u", "k"); },
        [] { return halyx_config_add_user_fixed_ip(nullptr, "u", "k", "10.0.0.9"); },
        [] { return halyx_config_remove_user(nullptr, "u"); },
        [] { return halyx_config_set_user_fixed_ip(nullptr, "u", "10.0.0.9"); },
        [] { return halyx_config_add_path_policy(nullptr, "u", "eth0", 1, 1, 0, 0); },
        [] { return halyx_config_set_insecure(nullptr, 1); },
        [] { return halyx_config_set_scheduler(nullptr, 0); },
        [] { return halyx_config_set_cc(nullptr, 0); },
        [] { return halyx_config_set_reinjection(nullptr, 0); },
        [] { return halyx_config_set_fec_enable(nullptr, 0); },
        [] { return halyx_config_set_fec_scheme(nullptr, 0); },
        [] { return halyx_config_set_reinjection_deadline(nullptr, 100, 1, 1); },
        [] { return halyx_config_set_init_max_path_id(nullptr, 0); },
        [] { return halyx_config_set_mtu(nullptr, 0); },
        [] { return halyx_config_set_log_level(nullptr, 0); },
        [] { return halyx_config_set_multipath(nullptr, 0); },
        [] { return halyx_config_set_reconnect(nullptr, 0, 0); },
        [] { return halyx_config_set_killswitch_hint(nullptr, 0); },
        [] { return halyx_config_set_clock(nullptr, nullptr, nullptr); },
        [] { return halyx_config_set_listen(nullptr, "a", 1); },
        [] { return halyx_config_set_subnet(nullptr, "10.0.0.0/24"); },
        [] { return halyx_config_set_subnet6(nullptr, "fd00::/120"); },
        [] { return halyx_config_set_tls_cert(nullptr, "c", "k"); },
        [] { return halyx_config_set_tls_ciphers(nullptr, "x"); },
        [] { return halyx_config_set_max_clients(nullptr, 1); },
        [] { return halyx_config_set_tun_mtu(nullptr, 0); },
        [] { return halyx_config_set_reorder_enabled(nullptr, 0); },
        [] { return halyx_config_set_reorder_max_wait_ms(nullptr, 1); },
        [] { return halyx_config_set_reorder_cap(nullptr, 1, 1); },
        [] { return halyx_config_set_reorder_classify(nullptr, 1, 1, 1); },
        [] { return halyx_config_set_reorder_reset(nullptr, 1, 1); },
        [] { return halyx_config_set_reorder_limits(nullptr, 1, 1, 1, 2); },
        [] { return halyx_config_add_reorder_rule(nullptr, 17, 1, 0); },
        [] { return halyx_config_set_hybrid_enabled(nullptr, 0); },
        [] { return halyx_config_set_hybrid_tcp(nullptr, 0); },
        [] { return halyx_config_set_hybrid_tcp_flows(nullptr, 1, 1); },
        [] { return halyx_config_set_hybrid_tcp_connect_timeout(nullptr, 1); },
        [] { return halyx_config_set_hybrid_tcp_max_global_flows(nullptr, 1); },
        [&allow] { return halyx_config_set_hybrid_egress(nullptr, allow, 1, nullptr, 0); },
        [] { return halyx_config_set_recv_rate_limit(nullptr, 0); },
        [] { return halyx_config_set_udp_gso(nullptr, 0); },
        [] { return halyx_config_set_sync_path_labels(nullptr, 0); },
        [] { return halyx_config_set_push_path_labels(nullptr, 0); },
        [] { return halyx_config_load_json(nullptr, "{}"); },
    };
    for (size_t i = 0; i < calls.size(); i++) {
        // The rows carry no names, so the message gives the position in the list, counted from 0.
        EXPECT_EQ(calls[i](), HALYX_ERR_INVALID_ARG) << "call " << i;
    }
    // No result is checked for these three; the test is that they return at all when handed null
    // instead of reading through it.
    halyx_config_set_reorder_config(nullptr, nullptr);
    halyx_config_set_hybrid_config(nullptr, nullptr);
    halyx_config_free(nullptr);
}

// A text of capacity - 1 characters fits; one more is refused whole and leaves the field as it
// was, for every text field: a cut key would authenticate with another secret.
TEST(Config, TextsLongerThanTheirFieldAreRefusedNotCut)
{
    using C = halyx_config_t;
    struct TextCase {
        // Names the field in the failure trace.
        const char *what;
        // Size of the field including the terminating zero, so the longest text that fits has cap
        // - 1 characters.
        size_t cap;
        // Passes the text under test as one argument and short fixed values for the others, so a
        // refusal can only be due to that text.
        std::function<int(C *, const char *)> set;
        // Returns a pointer into the record, so the text is read from the field itself and
        // compared with the string that was passed in.
        std::function<const char *(const C &)> field;
    };
    // Each row's setter runs twice, which matters for the user rows. "user key" meets the existing
    // alice the second time, so it shows that a refused new key keeps the old one. "user name"
    // would append a second user, so it shows that no row is added. "user fixed ip" meets the
    // existing bob, whose address has to stay.
    const std::vector<TextCase> cases = {
        {"server host", HALYX_CFG_HOST_LEN, [](C *c, const char *t) { return halyx_config_set_server(c, t, 1); },
         [](const C &c) { return c.server_host; }},
        {"tls server name", HALYX_CFG_HOST_LEN, [](C *c, const char *t) { return halyx_config_set_tls_server_name(c, t); },
         [](const C &c) { return c.tls_server_name; }},
        {"auth key", HALYX_CFG_KEY_LEN, [](C *c, const char *t) { return halyx_config_set_auth_key(c, t); },
         [](const C &c) { return c.auth_key; }},
        {"auth user", HALYX_CFG_NAME_LEN, [](C *c, const char *t) { return halyx_config_set_auth_username(c, t); },
         [](const C &c) { return c.auth_username; }},
        {"listen", HALYX_CFG_HOST_LEN, [](C *c, const char *t) { return halyx_config_set_listen(c, t, 1); },
         [](const C &c) { return c.listen_addr; }},
        {"subnet", HALYX_CFG_CIDR_LEN, [](C *c, const char *t) { return halyx_config_set_subnet(c, t); },
         [](const C &c) { return c.subnet; }},
        {"subnet6", HALYX_CFG_CIDR_LEN, [](C *c, const char *t) { return halyx_config_set_subnet6(c, t); },
         [](const C &c) { return c.subnet6; }},
        {"tls cert", HALYX_CFG_PATH_LEN, [](C *c, const char *t) { return halyx_config_set_tls_cert(c, t, "k"); },
         [](const C &c) { return c.tls_cert; }},
        {"tls key", HALYX_CFG_PATH_LEN, [](C *c, const char *t) { return halyx_config_set_tls_cert(c, "c", t); },
         [](const C &c) { return c.tls_key; }},
        {"user key", HALYX_CFG_KEY_LEN, [](C *c, const char *t) { return halyx_config_add_user(c, "alice", t); },
         [](const C &c) { return c.users.key[0]; }},
        {"user name", HALYX_CFG_NAME_LEN, [](C *c, const char *t) { return halyx_config_add_user(c, t, "k"); },
         [](const C &c) { return c.users.name[0]; }},
        {"user fixed ip", HALYX_CFG_FIXED_IP_LEN,
         [](C *c, const char *t) { return halyx_config_add_user_fixed_ip(c, "bob", "k", t); },
         [](const C &c) { return c.users.fixed_ip[0]; }},
    };
    for (const TextCase &tc : cases) {
        SCOPED_TRACE(tc.what);
        ConfigPtr c = make_config();
        // The two texts use different letters so that any copied part of the second shows. With a
        // field of 16 bytes, fit would be 15 times 'a' and over 16 times 'b'; a cut copy would put
        // 'b' into a field that must still hold 'a'.
        std::string fit(tc.cap - 1, 'a');
        std::string over(tc.cap, 'b');
        ASSERT_EQ(tc.set(c.get(), fit.c_str()), 0);
        EXPECT_EQ(tc.field(*c), fit);
        // Taken after the fitting text is stored, so the refusal has to preserve a filled field
        // rather than one that was empty anyway.
        halyx_config_t before = *c;
        // A refusal writes a message to stderr, and the checks below read it: it has to contain
        // the word "refused", but no run of four 'b' that would give away part of the text. For
        // the key fields that text is a secret.
        testing::internal::CaptureStderr();
        EXPECT_EQ(tc.set(c.get(), over.c_str()), HALYX_ERR_INVALID_ARG);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcmp(&before, c.get(), sizeof(before)), 0);
        EXPECT_NE(err.find("refused"), std::string::npos) << err;
        EXPECT_EQ(err.find("bbbb"), std::string::npos) << "the refused text must not be logged";
    }
    // A refused fixed IP leaves no user behind.
    ConfigPtr c = make_config();
    // Twenty characters do not fit the address field. The name and key are valid here, so a call
    // that added the user first and checked the address afterwards would leave carol in the table
    // without her address.
    testing::internal::CaptureStderr();
    EXPECT_EQ(halyx_config_add_user_fixed_ip(c.get(), "carol", "k", std::string(20, '1').c_str()),
              HALYX_ERR_INVALID_ARG);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->user_count, 0);
}

// A cipher list holds TLS 1.3 suite names only, any case; another name, or a list longer than
// the field, is refused and leaves the configuration as it was.
TEST(Config, TlsCipherListsAreChecked)
{
    ConfigPtr c = make_config();
    ASSERT_EQ(halyx_config_set_tls_ciphers(c.get(), "tls_aes_256_gcm_sha384:TLS_CHACHA20_POLY1305_SHA256"), 0);
    // Matching ignores case, but the text is stored as given and not converted to upper case.
    EXPECT_STREQ(c->tls_ciphers, "tls_aes_256_gcm_sha384:TLS_CHACHA20_POLY1305_SHA256");
    // The same check is available without a record, for a caller that wants to test a list before
    // storing it.
    EXPECT_EQ(halyx_check_tls_ciphers("TLS_AES_128_GCM_SHA256"), 0);
    // Grows by 23 characters a round, 22, 45, 68 and so on, until the list no longer fits its
    // field. It repeats a valid name, so the length is the only reason to refuse it.
    std::string long_list = "TLS_AES_128_GCM_SHA256";
    while (long_list.size() < HALYX_CFG_PATH_LEN) long_list += ":TLS_AES_128_GCM_SHA256";
    // The trailing colon leaves an empty last name, which is refused, and AES128-GCM-SHA256 is an
    // OpenSSL name for a TLS 1.2 suite, not a TLS 1.3 one.
    for (const std::string &bad : {std::string("NOPE"), std::string("TLS_AES_128_GCM_SHA256:"),
                                   std::string("AES128-GCM-SHA256"), long_list}) {
        SCOPED_TRACE(bad);
        // The record still holds the valid list from the start of the test, so a refusal that
        // cleared the field would show up in the comparison.
        halyx_config_t before = *c;
        testing::internal::CaptureStderr();
        EXPECT_EQ(halyx_config_set_tls_ciphers(c.get(), bad.c_str()), HALYX_ERR_INVALID_ARG);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(memcmp(&before, c.get(), sizeof(before)), 0);
    }
    EXPECT_EQ(halyx_check_tls_ciphers("NOPE"), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_check_tls_ciphers(nullptr), HALYX_ERR_INVALID_ARG);
    // An empty list is the default.
    EXPECT_EQ(halyx_config_set_tls_ciphers(c.get(), ""), 0);
    // Storing the empty text succeeds and wipes the earlier list, so this is the way to return to
    // the default.
    EXPECT_STREQ(c->tls_ciphers, "");
}

// Null means "no name" for this setter and clears the field, while null for the host, the keys or
// the subnets is refused. The name is set first because the field starts empty and the clearing
// could not be seen otherwise.
TEST(Config, TlsServerNameNullEmptiesIt)
{
    ConfigPtr c = make_config();
    ASSERT_EQ(halyx_config_set_tls_server_name(c.get(), "vpn.example"), 0);
    ASSERT_EQ(halyx_config_set_tls_server_name(c.get(), nullptr), 0);
    EXPECT_STREQ(c->tls_server_name, "");
}

// Covers the table's limit, the replacing of an existing user, and which names and keys are
// accepted.
TEST(Config, UserTableFillsReplacesAndRefuses)
{
    ConfigPtr c = make_config();
    // Distinct names take rows in the order of the calls, so user7 sits in row 7 and the table
    // ends exactly full.
    for (int i = 0; i < HALYX_CFG_MAX_USERS; i++) {
        ASSERT_EQ(halyx_config_add_user(c.get(), ("user" + std::to_string(i)).c_str(), "k"), 0);
    }
    // A full table has its own error code, so a caller can tell it from a bad argument.
    EXPECT_EQ(halyx_config_add_user(c.get(), "newcomer", "k"), HALYX_ERR_MAX_CLIENTS);
    // The table is full here as well, yet the null address decides the result: a bad argument is
    // reported ahead of the missing room.
    EXPECT_EQ(halyx_config_add_user_fixed_ip(c.get(), "newcomer", "k", nullptr), HALYX_ERR_INVALID_ARG);
    // A known name needs no new row, so its key can be changed even in a full table and the count
    // stays the same.
    EXPECT_EQ(halyx_config_add_user(c.get(), "user7", "rotated"), 0);
    EXPECT_STREQ(c->users.key[7], "rotated");
    EXPECT_EQ(c->user_count, HALYX_CFG_MAX_USERS);

    // Quotes, backslashes, control bytes below 0x20 and the empty name are refused; 0x1f is the
    // highest refused control byte. Bytes from 0x7f up pass, so the comparison has to be made
    // unsigned: as a signed char, 0x80 is negative and would look like a control byte. The last
    // name is not valid UTF-8, so the encoding is not checked.
    struct {
        const char *name;
        int want;
    } names[] = {
        {"quo\"te", -1}, {"back\\slash", -1}, {"tab\tname", -1}, {"\x1f", -1}, {"", -1},
        {"caf\xc3\xa9", 0}, {"\x7f\x80\xff", 0},
    };
    // The first record is full and would refuse new names for that reason, so the name rules are
    // tested on an empty one.
    ConfigPtr d = make_config();
    for (const auto &n : names) {
        EXPECT_EQ(halyx_config_add_user(d.get(), n.name, "k"), n.want) << n.name;
    }
    // A user without a key is refused whether the key is empty or null. The count of 2 below
    // stands for the two accepted names alone.
    EXPECT_EQ(halyx_config_add_user(d.get(), "dave", ""), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_config_add_user(d.get(), "dave", nullptr), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(d->user_count, 2);
}

// Users are stored as parallel arrays for name, key and address, with the row number as the only
// link between them. A removal has to shift the arrays together; if one stayed behind, a user
// would be matched with another user's key or address.
TEST(Config, RemovingAUserMovesTheLaterRowsUp)
{
    ConfigPtr c = make_config();
    ASSERT_EQ(halyx_config_add_user_fixed_ip(c.get(), "a", "ka", "10.0.0.5"), 0);
    ASSERT_EQ(halyx_config_add_user_fixed_ip(c.get(), "b", "kb", "10.0.0.6"), 0);
    ASSERT_EQ(halyx_config_add_user(c.get(), "c", "kc"), 0);
    // Carol's counterpart in this test, user c, gets the address by a separate call, so both ways
    // of filling the address array are moved by the removal.
    ASSERT_EQ(halyx_config_set_user_fixed_ip(c.get(), "c", "10.0.0.7"), 0);
    // An unknown or empty name is an error and not a silent success; the ASSERT on the count
    // further down shows that these calls removed nothing.
    EXPECT_EQ(halyx_config_remove_user(c.get(), "zed"), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_config_remove_user(c.get(), ""), HALYX_ERR_INVALID_ARG);
    // Takes out the first row, the case in which the remaining rows have to move: b goes from row
    // 1 to row 0 and c from row 2 to row 1.
    ASSERT_EQ(halyx_config_remove_user(c.get(), "a"), 0);
    ASSERT_EQ(c->user_count, 2);
    EXPECT_STREQ(c->users.name[0], "b");
    EXPECT_STREQ(c->users.key[0], "kb");
    EXPECT_STREQ(c->users.fixed_ip[0], "10.0.0.6");
    EXPECT_STREQ(c->users.name[1], "c");
    EXPECT_STREQ(c->users.key[1], "kc");
    EXPECT_STREQ(c->users.fixed_ip[1], "10.0.0.7");
    EXPECT_STREQ(c->users.key[2], "") << "the freed row keeps no key";
    // User a no longer exists, so setting an address does not create a user. A null address is
    // refused even for b, who does exist.
    EXPECT_EQ(halyx_config_set_user_fixed_ip(c.get(), "a", "10.0.0.9"), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_config_set_user_fixed_ip(c.get(), "b", nullptr), HALYX_ERR_INVALID_ARG);
}

// A row is identified by user and interface together. The four numbers after them are a weight
// flag, the weight, a DSCP flag and the DSCP mask.
TEST(Config, PathPolicyOverwritesMatchingRowAndKeepsTheLimit)
{
    ConfigPtr c = make_config();
    // Both flags are 0, so the row would say nothing and is refused, although a weight of 5 and a
    // mask of 1 are passed along.
    EXPECT_EQ(halyx_config_add_path_policy(c.get(), "u", "eth0", 0, 5, 0, 1), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_config_add_path_policy(c.get(), "", "eth0", 1, 5, 0, 0), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_config_add_path_policy(c.get(), "u", "", 1, 5, 0, 0), HALYX_ERR_INVALID_ARG);
    ASSERT_EQ(halyx_config_add_path_policy(c.get(), "u", "eth0", 1, 5, 0, 0), 0);
    // The same pair again, now with a mask and no weight. The row is replaced as a whole, not
    // merged: has_weight falls back to 0, and the count stays at 1.
    ASSERT_EQ(halyx_config_add_path_policy(c.get(), "u", "eth0", 0, 0, 1, 0x30), 0);
    ASSERT_EQ(c->path_policy_count, 1);
    EXPECT_EQ(c->path_policy.has_weight[0], 0);
    EXPECT_EQ(c->path_policy.has_dscp[0], 1);
    EXPECT_EQ(c->path_policy.dscp_mask[0], 0x30u);
    // Starts at 1 because eth0 already occupies row 0. The number in the name therefore equals the
    // row, wl5 being in row 5, and the loop ends with the table full.
    for (int i = 1; i < HALYX_CFG_MAX_PATH_POLICY; i++) {
        ASSERT_EQ(halyx_config_add_path_policy(c.get(), "u", ("wl" + std::to_string(i)).c_str(), 1, i, 0, 0), 0);
    }
    // The interface matches row 0 but the user does not, so this would need a new row and finds
    // none. Unlike the user table, this one reports HALYX_ERR_INVALID_ARG when full.
    EXPECT_EQ(halyx_config_add_path_policy(c.get(), "v", "eth0", 1, 1, 0, 0), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(halyx_config_add_path_policy(c.get(), "u", "wl5", 1, 99, 0, 0), 0) << "a full table still overwrites";
    EXPECT_EQ(c->path_policy.weight[5], 99);
    testing::internal::CaptureStderr();
    // The name has 16 characters, one too many with its terminator. An empty record is used so
    // that the full table cannot be the cause; the unnamed record lives until the whole statement
    // is done.
    EXPECT_EQ(halyx_config_add_path_policy(make_config().get(), "u", "sixteen-chars-if", 1, 1, 0, 0),
              HALYX_ERR_INVALID_ARG);
    testing::internal::GetCapturedStderr();
}

// Fills the rule list with ports 1000 to 1015 and checks that the seventeenth rule is refused
// without changing the count.
TEST(Config, ReorderRulesStopAtSixteen)
{
    ConfigPtr c = make_config();
    for (int i = 0; i < HALYX_REORDER_MAX_RULES; i++) {
        ASSERT_EQ(halyx_config_add_reorder_rule(c.get(), 17, static_cast<uint16_t>(1000 + i), 2), 0);
    }
    EXPECT_EQ(halyx_config_add_reorder_rule(c.get(), 17, 1, 2), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(c->reorder.rule_count, 16u);
    // The last rule, 1000 + 15, is still in place after the refused call, so nothing was written
    // over it.
    EXPECT_EQ(c->reorder.rules[15].port, 1015);
    // halyx_config_add_reorder_rule takes no wait time, and the rule's own max_wait_ms is left at
    // 0.
    EXPECT_EQ(c->reorder.rules[15].max_wait_ms, 0u);
}

// The block setters copy a caller's struct over the stored one. For the reordering block one field
// is held back, ack_demote_disabled, so this test gives it opposite values on the two sides.
TEST(Config, WholeBlocksCopyExceptTheDemoteSwitch)
{
    ConfigPtr c = make_config();
    c->reorder.ack_demote_disabled = 1;
    // Zero-initialised, so fields not set below are copied as 0. The setter replaces the block and
    // does not fill gaps with defaults.
    halyx_reorder_config_t r{};
    r.enabled = 1;
    r.cap_packets = 256;
    r.rule_count = 1;
    r.rules[0].port = 53;
    r.ack_demote_disabled = 0;
    halyx_config_set_reorder_config(c.get(), &r);
    EXPECT_EQ(c->reorder.enabled, 1u);
    EXPECT_EQ(c->reorder.cap_packets, 256u);
    EXPECT_EQ(c->reorder.rules[0].port, 53);
    // Still the 1 set on the record, not the 0 from r: a caller who replaces the block cannot
    // switch this back by accident.
    EXPECT_EQ(c->reorder.ack_demote_disabled, 1u);
    // A null block is ignored and the values from the previous call stay.
    halyx_config_set_reorder_config(c.get(), nullptr);
    EXPECT_EQ(c->reorder.cap_packets, 256u);

    halyx_hybrid_config_t h{};
    h.enabled = 1;
    h.tcp_max_flows = 3;
    h.egress_deny_count = 1;
    halyx_config_set_hybrid_config(c.get(), &h);
    // The hybrid block has no field that is held back, so the stored bytes have to equal the
    // source in full.
    EXPECT_EQ(memcmp(&c->hybrid, &h, sizeof(h)), 0);
}

// Checks the parser for one "address/prefix" text. Bits beyond the prefix are cleared on parsing,
// so two spellings of the same network give the same rule.
TEST(Config, EgressListsParseWithHostBitsCleared)
{
    struct {
        const char *text;
        // 1 when the text has to parse; for 0 the remaining columns are not looked at.
        int ok;
        uint8_t version;
        uint8_t prefix;
        std::vector<uint8_t> addr;
    } cases[] = {
        {"10.1.2.3/8", 1, 4, 8, {10, 0, 0, 0}},
        {"192.168.77.200/20", 1, 4, 20, {192, 168, 64, 0}},
        {"1.2.3.4/32", 1, 4, 32, {1, 2, 3, 4}},
        {"1.2.3.4/0", 1, 4, 0, {0, 0, 0, 0}},
        {"fd00::1/64", 1, 6, 64, {0xfd, 0}},
        {"2001:db8:ffff::/33", 1, 6, 33, {0x20, 0x01, 0x0d, 0xb8, 0x80}},
        {"fd00::1/129", 0, 0, 0, {}},
        {"10.0.0.0/33", 0, 0, 0, {}},
        {"10.0.0.0/", 0, 0, 0, {}},
        {"10.0.0.0/+8", 0, 0, 0, {}},
        {"10.0.0.0/8x", 0, 0, 0, {}},
        {"10.0.0.0", 0, 0, 0, {}},
        {"10.0.0/8", 0, 0, 0, {}},
        {"", 0, 0, 0, {}},
        {"1111:2222:3333:4444:5555:6666:7777:8888:9999/128", 0, 0, 0, {}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        egress_rule_t r{};
        // Compares only success against failure, so the exact error code of the parser is not
        // fixed by this test.
        ASSERT_EQ(config_parse_egress_rule(tc.text, &r) == 0, tc.ok == 1);
        if (tc.ok) {
            EXPECT_EQ(r.ip_version, tc.version);
            EXPECT_EQ(r.prefix_len, tc.prefix);
            // Pads the expected bytes to 16, the full size of the address field. An IPv4 rule thus
            // has to use the first 4 bytes and leave the other 12 at zero.
            std::vector<uint8_t> want(16, 0);
            std::copy(tc.addr.begin(), tc.addr.end(), want.begin());
            EXPECT_EQ(std::vector<uint8_t>(r.addr, r.addr + 16), want);
        }
    }
    // The output pointer is null, so this text of 54 digits has to be rejected before anything is
    // written through it.
    EXPECT_NE(config_parse_egress_rule(std::string(54, '1').c_str(), nullptr), 0);
}

// Both lists are checked completely before either is stored, so an error never leaves a new allow
// list next to an old deny list.
TEST(Config, EgressSetterReplacesBothListsOrNeither)
{
    ConfigPtr c = make_config();
    const char *allow[] = {"10.1.2.3/8", "fd00::/8"};
    const char *deny[] = {"10.9.0.0/16"};
    ASSERT_EQ(halyx_config_set_hybrid_egress(c.get(), allow, 2, deny, 1), 0);
    EXPECT_EQ(c->hybrid.egress_allow_count, 2u);
    EXPECT_EQ(c->hybrid.egress_allow[0].addr[0], 10);
    EXPECT_EQ(c->hybrid.egress_allow[0].addr[1], 0);
    EXPECT_EQ(c->hybrid.egress_deny_count, 1u);

    halyx_config_t before = *c;
    // The first entry is valid and the second has a prefix above 128, so the error turns up only
    // after the allow list and part of the deny list have been read.
    const char *bad[] = {"10.0.0.0/8", "fd00::1/129"};
    EXPECT_EQ(halyx_config_set_hybrid_egress(c.get(), allow, 1, bad, 2), HALYX_ERR_INVALID_ARG);
    // A null list is an error when its count is not 0.
    EXPECT_EQ(halyx_config_set_hybrid_egress(c.get(), nullptr, 1, deny, 1), HALYX_ERR_INVALID_ARG);
    // The array has just two elements, so a count of 33 has to be refused before the entries are
    // read.
    EXPECT_EQ(halyx_config_set_hybrid_egress(c.get(), allow, 33, deny, 1), HALYX_ERR_INVALID_ARG);
    EXPECT_EQ(memcmp(&before, c.get(), sizeof(before)), 0);

    // Null with a count of 0 is the way to empty a list, and it replaces the entries stored
    // before.
    ASSERT_EQ(halyx_config_set_hybrid_egress(c.get(), nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(c->hybrid.egress_allow_count, 0u);
    EXPECT_EQ(c->hybrid.egress_deny_count, 0u);
}

// The client and server take the record by a plain copy of its bytes; that copy must not share
// anything with the original.
TEST(Config, ByteCopyIsIndependentOfTheOriginal)
{
    // Puts something into several kinds of storage in the record: a plain text field, the user
    // table, an egress list and the rule list. The copy is checked for each of them.
    ConfigPtr c = make_config();
    ASSERT_EQ(halyx_config_set_auth_key(c.get(), "original-key"), 0);
    ASSERT_EQ(halyx_config_add_user(c.get(), "alice", "alice-key"), 0);
    const char *allow[] = {"10.0.0.0/8"};
    ASSERT_EQ(halyx_config_set_hybrid_egress(c.get(), allow, 1, nullptr, 0), 0);
    ASSERT_EQ(halyx_config_add_reorder_rule(c.get(), 17, 443, 0), 0);

    halyx_config_t copy;
    // A raw byte copy is enough only while the record keeps its contents inside itself. A field
    // that pointed to separately allocated memory would be shared by both records and would dangle
    // once the original is freed.
    memcpy(&copy, c.get(), sizeof(copy));
    // From here on only the original is changed, in the same places that were filled above, so a
    // shared part would show in the copy.
    ASSERT_EQ(halyx_config_set_auth_key(c.get(), "changed"), 0);
    ASSERT_EQ(halyx_config_add_user(c.get(), "alice", "other"), 0);
    ASSERT_EQ(halyx_config_remove_user(c.get(), "alice"), 0);
    ASSERT_EQ(halyx_config_set_hybrid_egress(c.get(), nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(halyx_config_add_reorder_rule(c.get(), 6, 80, 1), 0);
    c.reset();   // the original is freed, as the host does right after create

    EXPECT_STREQ(copy.auth_key, "original-key");
    // Stops the test if the row is missing, since the next line reads row 0.
    ASSERT_EQ(copy.user_count, 1);
    EXPECT_STREQ(copy.users.key[0], "alice-key");
    EXPECT_EQ(copy.hybrid.egress_allow_count, 1u);
    // The original went on to hold two rules before it was freed; the copy still counts one, and
    // that one is for port 443.
    EXPECT_EQ(copy.reorder.rule_count, 1u);
    EXPECT_EQ(copy.reorder.rules[0].port, 443);
}

}  // namespace
