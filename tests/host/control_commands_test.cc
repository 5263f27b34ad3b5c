// Control API commands against a fake daemon: replies member by member, the refusals, and which
// back-end call each request makes with which arguments.
#include "host/control_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/time.h>

#include <string>
#include <vector>

#include "tests/host/control_fake_backend.h"

namespace {

using halyx::test::fake_client;
using halyx::test::FakeDaemon;
using nlohmann::json;

std::string ask(FakeDaemon &d, const std::string &req)
{
    control_backend_t be = d.backend();
    return control_handle(req, &be);
}

struct Case {
    const char *request;
    const char *reply;
    const char *call;   // the one back-end call expected, "" for none
};

void run_cases(bool server, int rc, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        FakeDaemon d;
        d.server = server;
        d.rc = rc;
        EXPECT_EQ(ask(d, c.request), c.reply) << c.request;
        if (c.call[0] == '\0') {
            EXPECT_TRUE(d.calls.empty()) << c.request << " called " << d.calls.front();
        } else {
            EXPECT_EQ(d.calls, std::vector<std::string>{c.call}) << c.request;
        }
    }
}

TEST(ControlCommands, RequestsThatNameNoCommand)
{
    run_cases(true, 0, {
        {"", R"({"ok":false,"error":"invalid JSON"})", ""},
        {"get_stats\n", R"({"ok":false,"error":"invalid JSON"})", ""},
        {R"({"cmd":"get_stats")", R"({"ok":false,"error":"invalid JSON"})", ""},
        {R"(["get_stats"])", R"({"ok":false,"error":"invalid JSON"})", ""},
        {R"({})", R"({"ok":false,"error":"missing cmd"})", ""},
        {R"({"cmd":7})", R"({"ok":false,"error":"missing cmd"})", ""},
        // A command inside another object is not the request's command.
        {R"({"x":{"cmd":"get_stats"}})", R"({"ok":false,"error":"missing cmd"})", ""},
        {R"({"args":{"cmd":"remove_user"},"name":"bob"})", R"({"ok":false,"error":"missing cmd"})", ""},
        {R"({"cmd":"reboot"})", R"({"ok":false,"error":"unknown cmd"})", ""},
        {R"({"cmd":"get_stats_and_then_some_more_text_xx"})", R"({"ok":false,"error":"unknown cmd"})", ""},
        {R"({"cmd":"GET_STATS"})", R"({"ok":false,"error":"unknown cmd"})", ""},
        // Nesting beyond the parser's bound is refused before a document is built.
        {(std::string(40, '[') + std::string(40, ']')).c_str(), R"({"ok":false,"error":"invalid JSON"})", ""},
    });
}

TEST(ControlCommands, ServerUserCommands)
{
    run_cases(true, 0, {
        {R"({"cmd":"add_user","name":"bob","key":"k1"})", R"({"ok":true})", "add_user(bob,k1)"},
        {R"({"cmd":"add_user","name":"bob"})", R"({"ok":false,"error":"name and key required"})", ""},
        {R"({"cmd":"add_user","key":"k"})", R"({"ok":false,"error":"name and key required"})", ""},
        {R"({"cmd":"add_user","name":5,"key":"k"})", R"({"ok":false,"error":"name and key required"})", ""},
        // A value longer than its field is refused, never cut to another name.
        {(R"({"cmd":"add_user","key":"k","name":")" + std::string(64, 'a') + "\"}").c_str(),
         R"({"ok":false,"error":"name too long"})", ""},
        {(R"({"cmd":"add_user","name":"n","key":")" + std::string(256, 'k') + "\"}").c_str(),
         R"({"ok":false,"error":"key too long"})", ""},
        {R"({"cmd":"add_user","name":"a\u0000b","key":"k"})", R"({"ok":false,"error":"name invalid"})", ""},
        // Escapes are decoded: the library sees the real name.
        {R"({"cmd":"add_user","name":"a\u0041","key":"k\"q"})", R"({"ok":true})", "add_user(aA,k\"q)"},
        {R"({"cmd":"set_user_fixed_ip","name":"bob","fixed_ip":"10.0.0.9"})", R"({"ok":true})",
         "set_user_fixed_ip(bob,10.0.0.9)"},
        {R"({"cmd":"set_user_fixed_ip","name":"bob"})", R"({"ok":true})", "set_user_fixed_ip(bob,)"},
        {R"({"cmd":"set_user_fixed_ip"})", R"({"ok":false,"error":"name required"})", ""},
        {R"({"cmd":"remove_user","name":"bob"})", R"({"ok":true})", "remove_user(bob)"},
        {R"({"cmd":"remove_user"})", R"({"ok":false,"error":"name required"})", ""},
    });
    run_cases(true, -8, {
        {R"({"cmd":"add_user","name":"bob","key":"k1"})", R"j({"ok":false,"error":"add_user failed (-8)"})j",
         "add_user(bob,k1)"},
        {R"({"cmd":"remove_user","name":"bob"})", R"({"ok":false,"error":"user not found"})", "remove_user(bob)"},
    });

    // A fixed address the pool refuses leaves the user added and says so.
    FakeDaemon d;
    d.fixed_ip_rc = -1;
    EXPECT_EQ(ask(d, R"({"cmd":"add_user","name":"bob","key":"k","fixed_ip":"1.2.3.4"})"),
              R"({"ok":false,"error":"fixed_ip invalid or unavailable"})");
    EXPECT_EQ(d.calls, (std::vector<std::string>{"add_user(bob,k)", "set_user_fixed_ip(bob,1.2.3.4)"}));
    EXPECT_EQ(ask(d, R"({"cmd":"set_user_fixed_ip","name":"bob","fixed_ip":"1.2.3.4"})"),
              R"j({"ok":false,"error":"set_user_fixed_ip failed (-1)"})j");
}

TEST(ControlCommands, ServerPathSettings)
{
    run_cases(true, 0, {
        {R"({"cmd":"set_path_weight","user":"bob","iface":"eth1","weight":7})", R"({"ok":true})",
         "label_weight(bob,eth1,7)"},
        {R"({"cmd":"set_path_weight","user":"bob","path_id":3,"weight":65535})", R"({"ok":true})",
         "path_weight(bob,3,65535)"},
        // An empty interface falls through to the path ID.
        {R"({"cmd":"set_path_weight","user":"bob","iface":"","path_id":0,"weight":0})", R"({"ok":true})",
         "path_weight(bob,0,0)"},
        {R"({"cmd":"set_path_weight","user":"bob","weight":1})", R"({"ok":false,"error":"iface or path_id required"})",
         ""},
        {R"({"cmd":"set_path_weight","user":"bob","path_id":"3","weight":1})",
         R"({"ok":false,"error":"iface or path_id required"})", ""},
        {R"({"cmd":"set_path_weight","user":"bob","path_id":-1,"weight":1})",
         R"({"ok":false,"error":"iface or path_id required"})", ""},
        {R"({"cmd":"set_path_weight","iface":"eth1","weight":1})", R"({"ok":false,"error":"user required"})", ""},
        {R"({"cmd":"set_path_weight","user":"","iface":"eth1","weight":1})", R"({"ok":false,"error":"user required"})",
         ""},
        {R"({"cmd":"set_path_weight","user":"bob","iface":"eth1"})", R"({"ok":false,"error":"weight required"})", ""},
        // The weight is checked before anything else is looked at.
        {R"({"cmd":"set_path_weight","weight":65536})", R"({"ok":false,"error":"weight must be 0-65535"})", ""},
        {R"({"cmd":"set_path_weight","weight":-1})", R"({"ok":false,"error":"weight must be 0-65535"})", ""},
        {R"({"cmd":"set_path_weight","weight":"5"})", R"({"ok":false,"error":"weight must be 0-65535"})", ""},
        {R"({"cmd":"set_path_weight","weight":1.5})", R"({"ok":false,"error":"weight must be 0-65535"})", ""},
        {R"({"cmd":"set_path_dscp_mask","user":"bob","iface":"eth1","dscp_mask":48})", R"({"ok":true})",
         "label_dscp(bob,eth1,48)"},
        {R"({"cmd":"set_path_dscp_mask","user":"bob","path_id":2,"dscp_mask":"0x30"})", R"({"ok":true})",
         "path_dscp(bob,2,48)"},
        {R"({"cmd":"set_path_dscp_mask","user":"bob","path_id":2,"dscp_mask":18446744073709551615})", R"({"ok":true})",
         "path_dscp(bob,2,18446744073709551615)"},
        {R"({"cmd":"set_path_dscp_mask","user":"bob","iface":"eth1"})", R"({"ok":false,"error":"dscp_mask required"})",
         ""},
        {R"({"cmd":"set_path_dscp_mask","dscp_mask":"0x3g"})", R"({"ok":false,"error":"dscp_mask must be a number"})",
         ""},
        {R"({"cmd":"set_path_dscp_mask","dscp_mask":-4})", R"({"ok":false,"error":"dscp_mask must be a number"})", ""},
        {R"({"cmd":"set_path_dscp_mask","dscp_mask":"-4"})", R"({"ok":false,"error":"dscp_mask must be a number"})",
         ""},
        {(R"({"cmd":"set_path_weight","weight":1,"user":"bob","iface":")" + std::string(16, 'e') + "\"}").c_str(),
         R"({"ok":false,"error":"iface too long"})", ""},
        // Path commands of the client are refused by a server.
        {R"({"cmd":"add_path","iface":"eth1"})", R"({"ok":false,"error":"not supported in server mode"})", ""},
        {R"({"cmd":"remove_path","iface":"eth1"})", R"({"ok":false,"error":"not supported in server mode"})", ""},
        {R"({"cmd":"list_paths"})", R"({"ok":false,"error":"not supported in server mode"})", ""},
    });
    run_cases(true, -1, {{R"({"cmd":"set_path_weight","user":"bob","iface":"eth1","weight":7})",
                          R"({"ok":false,"error":"user not found"})", "label_weight(bob,eth1,7)"}});
    run_cases(true, -3, {{R"({"cmd":"set_path_dscp_mask","user":"bob","path_id":9,"dscp_mask":1})",
                          R"({"ok":false,"error":"path not found"})", "path_dscp(bob,9,1)"}});
}

TEST(ControlCommands, ClientPathCommands)
{
    run_cases(false, 0, {
        {R"({"cmd":"add_path","iface":"eth1"})", R"({"ok":true})", "add_path(eth1,0)"},
        {R"({"cmd":"add_path","iface":"eth1","backup":true})", R"({"ok":true})", "add_path(eth1,1)"},
        {R"({"cmd":"add_path","iface":"eth1","backup":1})", R"({"ok":true})", "add_path(eth1,1)"},
        {R"({"cmd":"add_path","iface":""})", R"({"ok":false,"error":"iface required"})", ""},
        {R"({"cmd":"add_path"})", R"({"ok":false,"error":"iface required"})", ""},
        {R"({"cmd":"remove_path","iface":"eth1"})", R"({"ok":true})", "remove_path(eth1)"},
        {R"({"cmd":"remove_path"})", R"({"ok":false,"error":"iface required"})", ""},
        {R"({"cmd":"set_path_weight","iface":"eth1","weight":300})", R"({"ok":true})", "weight(eth1,300)"},
        {R"({"cmd":"set_path_weight","weight":300})", R"({"ok":false,"error":"iface required"})", ""},
        {R"({"cmd":"set_path_dscp_mask","iface":"eth1","dscp_mask":"0x30"})", R"({"ok":true})", "dscp(eth1,48)"},
        {R"({"cmd":"list_users"})", R"({"ok":true,"users":[]})", ""},
    });
    run_cases(false, -1, {
        {R"({"cmd":"add_path","iface":"eth1"})", R"({"ok":false,"error":"add_path failed"})", "add_path(eth1,0)"},
        {R"({"cmd":"remove_path","iface":"eth0"})", R"({"ok":false,"error":"path not found or last path"})",
         "remove_path(eth0)"},
        {R"({"cmd":"set_path_weight","iface":"x","weight":1})", R"({"ok":false,"error":"path not found"})",
         "weight(x,1)"},
        {R"({"cmd":"set_path_dscp_mask","iface":"x","dscp_mask":1})", R"({"ok":false,"error":"path not found"})",
         "dscp(x,1)"},
    });
    FakeDaemon d;
    d.server = false;
    d.paths = {"eth0", "wlan0"};
    EXPECT_EQ(ask(d, R"({"cmd":"list_paths"})"), R"({"ok":true,"paths":["eth0","wlan0"]})");
}

TEST(ControlCommands, ListUsersEscapesWhatItEchoes)
{
    FakeDaemon d;
    d.users = {"alice", "b\"ob\\", "tab\there"};
    json r = json::parse(ask(d, R"({"cmd":"list_users"})"));
    EXPECT_EQ(r, json::parse(R"({"ok":true,"users":["alice","b\"ob\\","tab\there"]})"));
}

TEST(ControlCommands, GetStatsMemberByMember)
{
    FakeDaemon d;
    uint64_t *f = &d.stats.bytes_tx;   // the record's u64 fields in order, 1, 2, 3, ...
    for (int i = 0; i < 20; i++) f[i] = static_cast<uint64_t>(i + 1);
    d.clients = 2;
    d.uptime = 77;
    d.rx_receives = 1000;
    d.rx_datagrams = 4000;
    const std::string reply = ask(d, R"({"cmd":"get_stats"})");
    EXPECT_EQ(reply,
              R"({"ok":true,"n_clients":2,"bytes_tx":1,"bytes_rx":2,"dgram_sent":3,"dgram_recv":4,"dgram_lost":5,)"
              R"("dgram_acked":6,"pkts_lane_tcp":8,"pkts_lane_dgram":9,"pkts_lane_raw":10,"pkts_lane_tcp_dropped":14,)"
              R"("tcp_flows_active":11,"tcp_flows_total":12,"tcp_flows_rejected":13,"raw_markers_active":15,)"
              R"("dgram_dropped":18,"dgram_sojourn_dropped":20,)"
              R"("udp_tx_sends":16,"udp_tx_datagrams":17,"udp_rx_receives":1000,"udp_rx_datagrams":4000,)"
              R"("uptime_sec":77,"role":"server"})");
    control_backend_t be = d.backend();
    be.udp_rx_receives = nullptr;
    be.udp_rx_datagrams = nullptr;
    json r = json::parse(control_handle(R"({"cmd":"get_stats"})", &be));
    EXPECT_EQ(r["udp_rx_receives"], 0);
    EXPECT_EQ(r["udp_rx_datagrams"], 0);
}

TEST(ControlCommands, GetStatusMemberByMember)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const uint64_t now = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    FakeDaemon d;
    d.status = {fake_client("alice", "10.1.0.2:4433", now - 3700u * 1000000u, 2),
                fake_client("bo\"b", "[::1]:1", 0, 1), fake_client("future", "x", now + 60u * 1000000u, 0)};
    halyx_path_reinject_list_t rl{};
    rl.count = 2;
    rl.entries[0] = {1, 555};   // path 1 of the first client
    rl.entries[1] = {7, 999};   // a path that is not listed
    d.reinject = {rl};
    json r = json::parse(ask(d, R"({"cmd":"get_status"})"));
    ASSERT_EQ(r["n_clients"], 3);
    ASSERT_EQ(r["clients"].size(), 3u);
    const json &a = r["clients"][0];
    EXPECT_EQ(a["user"], "alice");
    EXPECT_EQ(a["endpoint"], "10.1.0.2:4433");
    EXPECT_GE(a["connected_sec"].get<uint64_t>(), 3700u);
    EXPECT_LE(a["connected_sec"].get<uint64_t>(), 3760u);
    EXPECT_EQ(a["bytes_tx"], 1536);
    EXPECT_EQ(a["bytes_rx"], 3u << 20);
    EXPECT_EQ(a["n_paths"], 2);
    ASSERT_EQ(a["paths"].size(), 2u);
    EXPECT_EQ(a["paths"][1], json::parse(R"({"path_id":1,"srtt_ms":20,"min_rtt_ms":10,"cwnd":65536,"in_flight":100,
        "bytes_tx":1000,"bytes_rx":2000,"pkt_sent":10,"pkt_recv":20,"pkt_lost":1,"state":2,"state_label":"active",
        "reinject_tx_bytes":555,"iface":"","srtt_us":20999,"min_rtt_us":10000})"));
    EXPECT_EQ(a["paths"][0]["reinject_tx_bytes"], 0);
    EXPECT_EQ(a["paths"][0]["srtt_ms"], 10) << "integer division of the microseconds";
    // A quote in a name stays inside its string; no reinjection list means 0.
    EXPECT_EQ(r["clients"][1]["user"], "bo\"b");
    EXPECT_EQ(r["clients"][1]["connected_sec"], 0) << "not authenticated: no connected time";
    EXPECT_EQ(r["clients"][1]["paths"][0]["reinject_tx_bytes"], 0);
    EXPECT_EQ(r["clients"][2]["connected_sec"], 0) << "a connected time after now";
    EXPECT_EQ(r["clients"][2]["paths"], json::array());

    // Member order is the reply's documented order.
    const std::string text = ask(d, R"({"cmd":"get_status"})");
    EXPECT_EQ(text.rfind(R"({"ok":true,"n_clients":3,"clients":[{"user":"alice","endpoint":"10.1.0.2:4433","connected_sec":)", 0), 0u);

    FakeDaemon none;
    EXPECT_EQ(ask(none, R"({"cmd":"get_status"})"), R"({"ok":true,"n_clients":0,"clients":[],"role":"server"})");

    // A client daemon says so; its paths carry their interface and the state the stack holds
    // them in, and a minimum RTT without a sample reads as 0.
    FakeDaemon cli;
    cli.server = false;
    halyx_client_status_t st = fake_client("alice", "10.60.0.1:4433", 0, 3);
    st.paths[0].app_status = 1;
    st.paths[1].dark = 1;
    st.paths[2].min_rtt_us = 4294967295ull;
    cli.status = {st};
    cli.path_ifaces = {{0, "wlan0"}, {1, "wwan0"}};
    r = json::parse(ask(cli, R"({"cmd":"get_status"})"));
    EXPECT_EQ(r["role"], "client");
    ASSERT_EQ(r["clients"][0]["paths"].size(), 3u);
    const json &ps = r["clients"][0]["paths"];
    EXPECT_EQ(ps[0]["iface"], "wlan0");
    EXPECT_EQ(ps[0]["state_label"], "standby");
    EXPECT_EQ(ps[1]["iface"], "wwan0");
    EXPECT_EQ(ps[1]["state_label"], "dark");
    EXPECT_EQ(ps[2]["iface"], "");
    EXPECT_EQ(ps[2]["state_label"], "active");
    EXPECT_EQ(ps[2]["min_rtt_us"], 0);
    EXPECT_EQ(ps[2]["min_rtt_ms"], 0);
    EXPECT_EQ(json::parse(ask(cli, R"({"cmd":"get_stats"})"))["role"], "client");
}

TEST(ControlCommands, BuildFecAndReorder)
{
    FakeDaemon d;
    EXPECT_EQ(ask(d, R"({"cmd":"get_build_info"})"), R"({"ok":true,"version":"9.8.7","scheduler":"wlb","fec_enabled":0})");
    EXPECT_EQ(ask(d, R"({"cmd":"get_fec_stats"})"), R"({"ok":false,"error":"user required"})");
    EXPECT_EQ(ask(d, R"({"cmd":"get_fec_stats","user":"bob"})"), R"({"ok":false,"error":"fec not built"})");
    d.fec_user_rc = 0;
    EXPECT_EQ(ask(d, R"({"cmd":"get_fec_stats","user":"bob"})"), R"({"ok":false,"error":"user not found"})");
    EXPECT_EQ(ask(d, R"({"cmd":"get_all_fec_stats"})"), R"({"ok":false,"error":"fec not built"})");

    uint64_t *f = &d.reorder.delivered_count;
    for (int i = 0; i < 14; i++) f[i] = static_cast<uint64_t>(100 + i);
    d.reorder.added_latency_hist[0] = 50;   // half with no delay
    d.reorder.added_latency_hist[3] = 50;   // half up to 4 ms
    d.reorder.added_latency_max_us = 3456;
    json r = json::parse(ask(d, R"({"cmd":"get_reorder_stats"})"));
    EXPECT_EQ(r["ok"], true);
    const json &o = r["reorder"];
    EXPECT_EQ(o["delivered_count"], 100);
    EXPECT_EQ(o["too_late_drop_count"], 101);
    EXPECT_EQ(o["too_far_ahead_drop_count"], 102);
    EXPECT_EQ(o["duplicate_drop_count"], 103);
    EXPECT_EQ(o["per_flow_limit_drop_count"], 104);
    EXPECT_EQ(o["pool_drop_count"], 105);
    EXPECT_EQ(o["reset_discard_count"], 106);
    EXPECT_EQ(o["gap_count"], 107);
    EXPECT_EQ(o["gap_filled_count"], 108);
    EXPECT_EQ(o["gap_timeout_count"], 109);
    EXPECT_EQ(o["gap_overflow_count"], 110);
    EXPECT_EQ(o["gap_demote_count"], 111);
    EXPECT_EQ(o["gap_reset_count"], 112);
    EXPECT_EQ(o["ack_demote_count"], 113);
    EXPECT_DOUBLE_EQ(o["added_latency_max_ms"].get<double>(), 3.456);
    EXPECT_DOUBLE_EQ(o["added_latency_p99_ms"].get<double>(), 4.0);
    EXPECT_EQ(o.size(), 17u);
    d.reorder_rc = -1;
    EXPECT_EQ(ask(d, R"({"cmd":"get_reorder_stats"})"), R"({"ok":false,"error":"internal error"})");
}

TEST(ControlCommands, WhereARequestEnds)
{
    struct End {
        std::string text;
        size_t end;
    };
    const std::vector<End> cases = {
        {"", 0},
        {"   ", 0},
        {"{\"cmd\":\"x\"", 0},
        {"{\"cmd\":\"x\"}", 11},
        {"  {\"a\":{\"b\":1}}\n", 15},
        {"{\"a\":\"}\"", 0},            // a brace inside a string does not count
        {"{\"a\":\"\\\"}\"}", 11},      // nor does an escaped quote end the string
        {"{\"a\":\"x\"}}}", 9},
        {"get_stats", 0},
        {"get_stats\nmore", 10},
    };
    for (const End &c : cases) EXPECT_EQ(control_request_end(c.text.data(), c.text.size()), c.end) << c.text;
}

}  // namespace
