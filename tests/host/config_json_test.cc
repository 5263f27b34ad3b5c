// The JSON form: objects, lists, the load failures and where real JSON differs from a key search.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/config_json.h"
#include "host/host_config.h"
#include "tests/host/config_fixture.h"

namespace {

using halyx::test::ConfigRecord;
using halyx::test::joined;
using halyx::test::load_json;

// Runs configuration texts through the JSON loader and compares the return code, the log and the
// filled record with what a table row expects. A JsonCase holds one such row, and the Fixtures
// loop loads its text into a new ConfigRecord, so rows share no state and can be reordered or
// added freely. The second test skips the loader and calls the string array reader directly, with
// small buffers whose row size, length limit and capacity it picks itself.
struct JsonCase {
    const char *name;
    std::string text;
    // 0 also covers loads that skipped bad values with a warning; -1 is a load that was given up.
    int rc;
    // The whole expected log in the order it is written, which is the loader's order and not
    // always that of the keys in the text.
    std::vector<std::string> warnings;
    // Must hold something callable, since the loop calls it without a test; rows with nothing to
    // look at pass kNoCheck.
    std::function<void(const host_config_t &)> check;
};

// Builds the inside of a JSON list without its brackets, for the rows that go past a cap:
// repeat("1", 3) gives "1,1,1", and an n of 0 gives an empty string.
std::string repeat(const std::string &item, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        // The comma goes before every item but the first, as JSON allows no trailing comma.
        s += (i > 0 ? "," : "") + item;
    }
    return s;
}

// An empty std::function would throw when called, so rows without a check need this one that does
// nothing.
const auto kNoCheck = [](const host_config_t &) {};

TEST(ConfigJson, Fixtures)
{
    const JsonCase cases[] = {
        {"max_wait_ms counts inside reorder only",
         R"({"max_wait_ms": 99, "reorder": {"max_wait_ms": 45}})", 0, {"JSON: unknown key 'max_wait_ms'"},
         [](const host_config_t &c) {
             EXPECT_EQ(c.reorder.max_wait_ms, 45u);
             EXPECT_EQ(c.reorder.max_wait_ms_set, 1);
         }},
        {"a top-level max_wait_ms alone is ignored, with a warning",
         R"({"max_wait_ms": 99})", 0, {"JSON: unknown key 'max_wait_ms'"},
         [](const host_config_t &c) {
             // 30 is the value without any setting, and the _set flag at 0 tells it apart from a
             // 30 that was configured.
             EXPECT_EQ(c.reorder.max_wait_ms, 30u);
             EXPECT_EQ(c.reorder.max_wait_ms_set, 0);
         }},
        {"enabled in reorder and in hybrid are different fields",
         R"({"reorder": {"enabled": "off"}, "hybrid": {"enabled": true}})", 0, {},
         [](const host_config_t &c) {
             EXPECT_EQ(c.reorder.enabled, 0u);
             EXPECT_EQ(c.hybrid.enabled, 1u);
         }},
        {"a nested key is not a top-level key (each unknown where it stands)",
         R"({"reorder": {"tun_name": "inner"}, "hybrid": {"mtu": 1400}, "x": {"listen": "1.2.3.4:5"}})", 0,
         {"JSON: unknown key 'x'", "JSON: unknown key 'reorder.tun_name'", "JSON: unknown key 'hybrid.mtu'"},
         [](const host_config_t &c) {
             // The three fields keep their defaults, so a nested listen does not switch on server
             // mode either. The unknown top-level key is logged before those inside the sections,
             // although it comes last in the text.
             EXPECT_STREQ(c.tun_name, "halyx0");
             EXPECT_EQ(c.mtu, 0);
             EXPECT_EQ(c.server_mode, 0);
         }},
        {"a section object that is not an object counts as absent",
         R"({"reorder": [1], "advanced": "x", "hybrid": {"tcp": "stream"}})", 0, {},
         [](const host_config_t &c) { EXPECT_EQ(c.hybrid.tcp, 0u); }},
        {"escapes are decoded",
         R"({"tun_name": "a\u0062\"c", "server_addr": "h\\x:1"})", 0, {},
         [](const host_config_t &c) {
             EXPECT_STREQ(c.tun_name, "ab\"c");
             EXPECT_STREQ(c.server_addr, "h\\x:1");
         }},
        {"a decoded control character is refused",
         R"({"tun_name": "a\nb", "dns": ["1.1.1.1\nnameserver 6.6.6.6", "9.9.9.9"], "paths": ["eth0\u0000x"]})", 0,
         {"JSON: tun_name holds a control character; ignoring", "JSON: dns entry holds a control character; ignoring",
          "JSON: paths entry holds a control character; ignoring"},
         [](const host_config_t &c) {
             EXPECT_STREQ(c.tun_name, "halyx0");
             ASSERT_EQ(c.dns_count, 1);
             EXPECT_STREQ(c.dns[0], "9.9.9.9");
             EXPECT_EQ(c.path_count, 0);
         }},
        {"a malformed document fails with its position",
         "{\n  \"tun_name\": \"a\",\n  \"mtu\": 14x0\n}", -1,
         {"JSON: malformed configuration: line 3 column 12: syntax error while parsing object - invalid literal"},
         kNoCheck},
        {"an unterminated document fails",
         R"({"tun_name": "a")", -1,
         {"JSON: malformed configuration: line 1 column 17: syntax error while parsing object - unexpected end of "
          "input; expected '}'"},
         kNoCheck},
        {"the top level must be an object", R"(["tun_name"])", -1,
         {"JSON: the configuration must be one object"}, kNoCheck},
        {"nesting is bounded", std::string(40, '[') + std::string(40, ']'), -1,
         {"JSON: malformed configuration: nested deeper than 32 levels"}, kNoCheck},
        {"mode, then a top-level listen selects server mode anyway",
         R"({"mode": "client", "listen": "0.0.0.0:4433"})", 0, {},
         [](const host_config_t &c) { EXPECT_EQ(c.server_mode, 1); }},
        {"mode in any case",
         R"({"mode": "SERVER"})", 0, {}, [](const host_config_t &c) { EXPECT_EQ(c.server_mode, 1); }},
        {"an unknown mode is ignored",
         R"({"mode": "relay"})", 0, {}, [](const host_config_t &c) { EXPECT_EQ(c.server_mode, 0); }},
        {"a quoted number is not an integer",
         R"({"mtu": "1400", "reconnect_interval": 1.5, "max_clients": 0})", 0,
         {"JSON: invalid reconnect_interval; ignoring", "JSON: invalid mtu; ignoring",
          "JSON: invalid max_clients; using default"},
         [](const host_config_t &c) {
             // Three ways to miss: 1400 in quotes is a string, 1.5 is not whole, and 0 is an
             // integer but not an accepted client count. All three fields stay at their defaults
             // and the load still returns 0.
             EXPECT_EQ(c.mtu, 0);
             EXPECT_EQ(c.reconnect_interval, 5);
             EXPECT_EQ(c.max_clients, 64);
         }},
        {"booleans: JSON true/false and the usual words",
         R"({"kill_switch": "Yes", "insecure": true, "reconnect": "off", "no_routes": "maybe"})", 0,
         {"JSON: invalid no_routes; ignoring"},
         [](const host_config_t &c) {
             // "Yes" shows that the words match in any case; "maybe" is no boolean word, so
             // no_routes stays 0 with a warning.
             EXPECT_EQ(c.kill_switch, 1);
             EXPECT_EQ(c.insecure, 1);
             EXPECT_EQ(c.reconnect, 0);
             EXPECT_EQ(c.no_routes, 0);
         }},
        {"advanced values carry their object in the warning",
         R"({"advanced": {"recv_rate_limit": 10000000001}, "hybrid": {"tcp": "tcp"}})", 0,
         {"JSON: invalid hybrid tcp; ignoring", "JSON: invalid advanced recv_rate_limit; ignoring"}, kNoCheck},
        {"dns of six keeps four",
         R"({"dns": ["a1","a2","a3","a4","a5","a6"]})", 0, {"JSON: array capped at 4 items, dropped 2"},
         [](const host_config_t &c) {
             // ASSERT rather than EXPECT, so that a short list ends the check before the index
             // below is read.
             ASSERT_EQ(c.dns_count, 4);
             EXPECT_STREQ(c.dns[3], "a4");
         }},
        {"a malformed dns or paths list is ignored",
         R"({"dns": ["a", 5], "paths": "eth0", "backup_paths": ["wl0"]})", 0, {},
         [](const host_config_t &c) {
             // One element of the wrong type discards the whole list, including the good "a"
             // before it, and without a warning. The lists are judged separately, so backup_paths
             // still loads.
             EXPECT_EQ(c.dns_count, 0);
             EXPECT_EQ(c.path_count, 0);
             ASSERT_EQ(c.backup_path_count, 1);
             EXPECT_STREQ(c.backup_paths[0], "wl0");
         }},
        {"an interface name longer than 15 characters is refused, not cut",
         R"({"paths": [")" + std::string(16, 'e') + R"(", "eth0"], "backup_paths": [")" + std::string(15, 'b') + R"("]})", 0,
         {"JSON: paths entry longer than 15 characters; ignoring"},
         [](const host_config_t &c) {
             // 16 characters are one too many and the entry is dropped, which moves eth0 to index
             // 0; the 15 character name is at the limit and must come through whole.
             ASSERT_EQ(c.path_count, 1);
             EXPECT_STREQ(c.paths[0], "eth0");
             EXPECT_EQ(std::string(c.backup_paths[0]), std::string(15, 'b'));
         }},
        {"users as a string fail the load",
         R"({"users": "a:b"})", -1, {"JSON: 'users' must be an array"}, kNoCheck},
        {"a user string without a colon fails the load",
         R"({"users": ["ab"]})", -1, {"JSON: user string without ':'"}, kNoCheck},
        {"a user that is neither string nor object fails the load",
         R"({"users": ["a:b", 7]})", -1, {"JSON: a user must be a string or an object"}, kNoCheck},
        {"a user object without a key is warned about, the others load",
         R"({"users": [{"name": "a"}, {"name": "b", "key": "kb", "fixed_ip": "10.0.0.3"}, "c:kc", ":kd"]})", 0,
         {"json:0: invalid user entry", "json:0: invalid user entry"},
         [](const host_config_t &c) {
             // Of four entries, the one without a key and ":kd" with its empty name are dropped.
             // The rest close up, so "c:kc" sits at index 1, and one index addresses the same user
             // in the name, key and fixed_ip arrays.
             ASSERT_EQ(c.user_count, 2);
             EXPECT_STREQ(c.users.name[0], "b");
             EXPECT_STREQ(c.users.fixed_ip[0], "10.0.0.3");
             EXPECT_STREQ(c.users.key[1], "kc");
         }},
        {"egress entries: a bad prefix is skipped, the others stay",
         R"({"hybrid": {"egress_allow": ["10.0.0.0/8", "10.0.0.0/33", "192.168.0.0/16"], "egress_deny": []}})", 0,
         {"JSON: invalid hybrid egress CIDR '10.0.0.0/33'; ignoring"},
         [](const host_config_t &c) {
             ASSERT_EQ(c.hybrid.egress_allow_count, 2u);
             EXPECT_EQ(c.hybrid.egress_allow[1].addr[0], 192);
             EXPECT_EQ(c.hybrid.egress_deny_count, 0u);
         }},
        {"egress entries beyond 32 are counted",
         R"({"hybrid": {"egress_deny": [)" + repeat("\"10.0.0.0/8\"", 35) + "]}}", 0,
         {"JSON: egress ACL array capped at 32 items, dropped 3"},
         [](const host_config_t &c) { EXPECT_EQ(c.hybrid.egress_deny_count, 32u); }},
        {"a malformed egress list fails the load",
         R"({"hybrid": {"egress_allow": ["10.0.0.0/8", 5]}})", -1,
         {"JSON: 'egress_allow' must be an array of strings"}, kNoCheck},
        {"reorder rules",
         R"({"reorder_rules": [{"proto": "udp", "port": 443, "profile": "Cellular_Bond", "max_wait_ms": 9,
             "cap_packets": 128},
            {"proto": "tcp", "port": 70000, "profile": "fast", "max_wait_ms": 0, "cap_packets": 3},
            {"proto": 6, "port": "1", "max_wait_ms": -1, "cap_packets": "x"}]})", 0,
         {"JSON: invalid reorder rule proto 'tcp'; keeping default", "JSON: invalid reorder rule port; keeping default",
          "JSON: invalid reorder rule profile 'fast'; keeping default",
          "JSON: reorder rule max_wait_ms=0 unsupported; use profile=default_udp for pass-through; ignoring",
          "JSON: reorder rule cap_packets must be a non-zero power of two; ignoring",
          "JSON: invalid reorder rule proto '6'; keeping default", "JSON: invalid reorder rule port; keeping default",
          "JSON: invalid reorder rule max_wait_ms; ignoring", "JSON: invalid reorder rule cap_packets; ignoring"},
         [](const host_config_t &c) {
             // A bad field costs a rule that field but not its place: the second rule has five bad
             // values and the third four, which makes the nine warnings, yet all three rules are
             // counted.
             ASSERT_EQ(c.reorder.rule_count, 3u);
             // "Cellular_Bond" is matched regardless of case and stored as the number 3.
             EXPECT_EQ(c.reorder.rules[0].profile, 3u);
             EXPECT_EQ(c.reorder.rules[0].cap_packets, 128u);
             // The refused "tcp" leaves the default 17, the IP protocol number of UDP; port 70000
             // is above 65535 and leaves 0.
             EXPECT_EQ(c.reorder.rules[1].proto, 17);
             EXPECT_EQ(c.reorder.rules[1].port, 0);
         }},
        {"a 17th reorder rule is skipped",
         R"({"reorder_rules": [)" + repeat("{\"port\": 1}", 17) + "]}", 0,
         {"json:0: max 16 reorder rules supported, ignoring [ReorderRule]"},
         [](const host_config_t &c) { EXPECT_EQ(c.reorder.rule_count, 16u); }},
        {"malformed reorder rules fail the load",
         R"({"reorder_rules": [{"port": 1}, 5]})", -1, {"JSON: 'reorder_rules' must be an array of objects"}, kNoCheck},
        {"path policy: a weight above 65535 without a mask is dropped",
         R"({"path_policy": [{"user": "u", "iface": "eth0", "weight": 70000},
             {"user": "u", "iface": "wl0", "weight": 5, "dscp_mask": "x"},
             {"user": "v", "iface": "eth1", "dscp_mask": 18446744073709551615},
             {"user": "", "iface": "eth2", "weight": 1}, {"iface": "eth3", "weight": 1}]})", 0,
         {"JSON: path_policy weight must be 0-65535; ignoring", "JSON: path_policy dscp_mask invalid; ignoring",
          "JSON: path_policy entry missing user/iface; skipping", "JSON: path_policy entry missing user/iface; skipping"},
         [](const host_config_t &c) {
             // Two of five entries remain. The first loses its weight of 70000 and has no mask, so
             // nothing is left to store; the last two lack a user. That puts wl0 at index 0, kept
             // for its valid weight although its mask was refused.
             ASSERT_EQ(c.path_policy_count, 2);
             EXPECT_STREQ(c.path_policy[0].iface, "wl0");
             EXPECT_EQ(c.path_policy[0].has_weight, 1);
             EXPECT_EQ(c.path_policy[0].has_dscp, 0);
             // 18446744073709551615 is 2^64 - 1, the largest value the field can hold, so it must
             // not pass through a signed or floating type on the way.
             EXPECT_EQ(c.path_policy[1].dscp_mask, UINT64_MAX);
             EXPECT_EQ(c.path_policy[1].has_weight, 0);
         }},
        {"path policy is capped at 128",
         R"({"path_policy": [)" + repeat(R"({"user": "u", "iface": "e", "weight": 1})", 130) + "]}", 0,
         {"JSON: path_policy capped at 128 entries; dropping extra", "JSON: path_policy capped at 128 entries; dropping extra"},
         [](const host_config_t &c) { EXPECT_EQ(c.path_policy_count, 128); }},
        {"a broken path policy list fails the load",
         R"({"path_policy": {"user": "u"}})", -1, {"JSON: 'path_policy' must be an array"}, kNoCheck},
        {"a failing list keeps what was stored before it",
         R"({"tun_name": "kept", "users": 5})", -1, {"JSON: 'users' must be an array"},
         [](const host_config_t &c) { EXPECT_STREQ(c.tun_name, "kept"); }},
    };
    for (const JsonCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        ConfigRecord r;
        // Neither 0 nor -1, so a return code that was never stored fails the comparison.
        int rc = 99;
        std::vector<std::string> log = load_json(r, tc.text, &rc);
        EXPECT_EQ(rc, tc.rc);
        // Compares full texts, parse positions included: column 12 in the malformed row is the x
        // of 14x0. A change of wording in the loader or in the parser's messages shows up here.
        EXPECT_EQ(log, tc.warnings) << joined(log);
        // Runs after a failed load too, which is how the last row sees that tun_name was stored
        // before the users list failed. An ASSERT inside a check leaves just that check, and the
        // loop goes on.
        tc.check(*r.get());
    }
}

TEST(ConfigJson, StringArrayReader)
{
    char rows[3][8]{};
    // Starts at a value no count can have, so the reader has to write it.
    int32_t n = -1;
    // An entry longer than the limit is refused, not cut; the rest fill the room.
    std::vector<std::string> log = halyx::test::logged_by([&] {
        // Rows are 8 bytes apart with a limit of 7 characters, which leaves room for the
        // terminator, and there are 3 rows. The refused ten character entry uses up none of them:
        // b, c and d are stored and only e is dropped by the cap.
        EXPECT_EQ(config_json_string_array(nlohmann::json::parse(R"(["abcdefghij", "b", "c", "d", "e"])"), &rows[0][0],
                                           8, 7, 3, &n, "x"),
                  0);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"JSON: x entry longer than 7 characters; ignoring",
                                             "JSON: array capped at 3 items, dropped 1"}));
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(rows[0], "b");
    EXPECT_STREQ(rows[2], "d");
    // The limit may be below the row's room (interface names in rows of 32).
    log = halyx::test::logged_by([&] {
        // With a limit of 4, "abcde" is refused even though an 8 byte row could hold it.
        EXPECT_EQ(config_json_string_array(nlohmann::json::parse(R"(["abcd", "abcde"])"), &rows[0][0], 8, 4, 3, &n, "x"),
                  0);
    });
    EXPECT_EQ(log, std::vector<std::string>{"JSON: x entry longer than 4 characters; ignoring"});
    // The count is set anew by the call, not added to the 3 left from the one before.
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(rows[0], "abcd");
    // An object in place of a list, and below it a list holding a number, give -1, unlike an entry
    // that is merely too long, which is skipped with a result of 0.
    EXPECT_EQ(config_json_string_array(nlohmann::json::parse("{}"), &rows[0][0], 8, 7, 3, &n, "x"), -1);
    EXPECT_EQ(config_json_string_array(nlohmann::json::parse("[1]"), &rows[0][0], 8, 7, 3, &n, "x"), -1);
}

}  // namespace
