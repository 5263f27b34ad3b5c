// The configuration record: the key table row by row through both file forms, defaults, storing,
// users and the control endpoint.
#include "host/host_config.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/config_fixture.h"

namespace {

using halyx::test::ConfigRecord;
using halyx::test::joined;
using halyx::test::load_ini;
using halyx::test::load_json;

// kAny to kDeadline check ints; kIfname to kCiphers texts (kIfname: at most 15 characters; the
// names: those main maps, any case); kPow2 an unsigned value; kRefused a key refused whatever
// its value.
enum class Check { kAny, kPositive, kMtu, kSrtt, kDeadline, kIfname, kLogLevel, kScheduler, kCc, kFecScheme, kCiphers,
                   kPow2, kRefused };
enum class Hook { kNone, kListen, kWaitSet, kCapSet, kDeprecated, kCopyAuth };

struct Row {
    uint32_t section;
    const char *ini;
    const char *json;
    config_value_type_t type;
    size_t offset;
    size_t capacity;   // strings
    const char *def;   // default as text
    uint64_t max;      // unsigned types
    Check check;       // ints
    int fallback;      // ints: -1 none
    Hook hook;
};

#define OFF(f) offsetof(host_config_t, f)
constexpr uint64_t kU32 = 4294967295u;

// Every row as the configuration format defines it, in table order.
const Row kRows[] = {
    {CFG_SEC_INTERFACE, "TunName", "tun_name", CFG_STRING, OFF(tun_name), 32, "halyx0", 0, Check::kIfname, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "Listen", "listen", CFG_STRING, OFF(listen), 280, "0.0.0.0:443", 0, Check::kAny, -1, Hook::kListen},
    {CFG_SEC_INTERFACE, "Subnet", "subnet", CFG_STRING, OFF(subnet), 32, "10.0.0.0/24", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "Subnet6", "subnet6", CFG_STRING, OFF(subnet6), 64, "", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "LogLevel", "log_level", CFG_STRING, OFF(log_level), 16, "info", 0, Check::kLogLevel, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "KillSwitch", "kill_switch", CFG_BOOL, OFF(kill_switch), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "RouteViaServer", "route_via_server", CFG_BOOL, OFF(route_via_server), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "NoRoutes", "no_routes", CFG_BOOL, OFF(no_routes), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "Reconnect", "reconnect", CFG_BOOL, OFF(reconnect), 0, "1", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "ReconnectInterval", "reconnect_interval", CFG_INT, OFF(reconnect_interval), 0, "5", 0, Check::kPositive, -1, Hook::kNone},
    {CFG_SEC_INTERFACE, "MTU", "mtu", CFG_INT, OFF(mtu), 0, "0", 0, Check::kMtu, -1, Hook::kNone},
    {CFG_SEC_SERVER, "Address", "server_addr", CFG_STRING, OFF(server_addr), 280, "", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_SERVER, "ServerName", "tls_server_name", CFG_STRING, OFF(tls_server_name), 256, "", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_SERVER, "Insecure", "insecure", CFG_BOOL, OFF(insecure), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_TLS, "Cert", "cert_file", CFG_STRING, OFF(cert_file), 256, "server.crt", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_TLS, "Key", "key_file", CFG_STRING, OFF(key_file), 256, "server.key", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_TLS, nullptr, "tls_ciphers", CFG_STRING, OFF(ciphers), 256, "", 0, Check::kCiphers, -1, Hook::kNone},
    {CFG_SEC_TLS, "Cipher", "cipher", CFG_STRING, OFF(ciphers), 256, "", 0, Check::kCiphers, -1, Hook::kNone},
    {CFG_SEC_TLS, "Ciphers", "ciphers", CFG_STRING, OFF(ciphers), 256, "", 0, Check::kCiphers, -1, Hook::kNone},
    {CFG_SEC_AUTH, "Key", nullptr, CFG_STRING, OFF(auth_key), 256, "", 0, Check::kAny, -1, Hook::kCopyAuth},
    {CFG_SEC_AUTH, nullptr, "auth_key", CFG_STRING, OFF(auth_key), 256, "", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_AUTH, nullptr, "server_auth_key", CFG_STRING, OFF(server_auth_key), 256, "", 0, Check::kAny, -1, Hook::kDeprecated},
    {CFG_SEC_AUTH, "Username", "auth_username", CFG_STRING, OFF(auth_username), 64, "", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_AUTH, "MaxClients", "max_clients", CFG_INT, OFF(max_clients), 0, "64", 0, Check::kPositive, 64, Hook::kNone},
    {CFG_SEC_AUTH, "MaxSessionsPerUser", "max_sessions_per_user", CFG_INT, OFF(max_sessions_per_user), 0, "8", 0, Check::kPositive, 8, Hook::kNone},
    {CFG_SEC_AUTH, "AllowOpenServer", "allow_open_server", CFG_BOOL, OFF(allow_open_server), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_CONTROL, "Listen", "control_listen", CFG_STRING, OFF(control_listen), 280, "", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_CONTROL, "Port", "control_port", CFG_INT, OFF(control_port), 0, "0", 0, Check::kPositive, -1, Hook::kNone},
    {CFG_SEC_CONTROL, "ControlPort", nullptr, CFG_INT, OFF(control_port), 0, "0", 0, Check::kPositive, -1, Hook::kNone},
    {CFG_SEC_CONTROL, "Addr", "control_addr", CFG_STRING, OFF(control_addr), 64, "", 0, Check::kRefused, -1, Hook::kNone},
    {CFG_SEC_CONTROL, "ControlAddr", nullptr, CFG_STRING, OFF(control_addr), 64, "", 0, Check::kRefused, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "Scheduler", "scheduler", CFG_STRING, OFF(scheduler), 16, "wlb", 0, Check::kScheduler, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "Reinjection", "reinjection", CFG_STRING, OFF(reinjection), 16, "off", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "ReinjectionSrttFactorPct", "reinjection_srtt_factor_pct", CFG_INT, OFF(reinjection_srtt_factor_pct), 0, "110", 0, Check::kSrtt, 110, Hook::kNone},
    {CFG_SEC_MULTIPATH, "ReinjectionHardDeadlineMs", "reinjection_hard_deadline_ms", CFG_INT, OFF(reinjection_hard_deadline_ms), 0, "500", 0, Check::kDeadline, 500, Hook::kNone},
    {CFG_SEC_MULTIPATH, "ReinjectionDeadlineLowerBoundMs", "reinjection_deadline_lower_bound_ms", CFG_INT, OFF(reinjection_deadline_lower_bound_ms), 0, "20", 0, Check::kDeadline, 20, Hook::kNone},
    {CFG_SEC_MULTIPATH, "CC", "cc", CFG_STRING, OFF(cc), 16, "bbr2", 0, Check::kCc, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "CongestionControl", "congestion_control", CFG_STRING, OFF(cc), 16, "bbr2", 0, Check::kCc, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "InitMaxPathId", "init_max_path_id", CFG_U64, OFF(init_max_path_id), 0, "0", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "ReinjectionControl", "reinjection_control", CFG_BOOL, OFF(reinjection_control), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "ReinjectionMode", "reinjection_mode", CFG_STRING, OFF(reinjection_mode), 16, "default", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "ReinjCtl", "reinj_ctl", CFG_STRING, OFF(reinjection_mode), 16, "default", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "Fec", "fec", CFG_BOOL, OFF(fec), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "FecEnable", "fec_enable", CFG_BOOL, OFF(fec), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "FecScheme", "fec_scheme", CFG_STRING, OFF(fec_scheme), 32, "reed_solomon", 0, Check::kFecScheme, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "SyncPathLabels", "sync_path_labels", CFG_BOOL, OFF(sync_path_labels), 0, "1", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_MULTIPATH, "PushPathLabels", "push_path_labels", CFG_BOOL, OFF(push_path_labels), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "Enabled", "enabled", CFG_REORDER_ENABLED, OFF(reorder.enabled), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "MaxWaitMs", "max_wait_ms", CFG_U32, OFF(reorder.max_wait_ms), 0, "30", kU32, Check::kAny, -1, Hook::kWaitSet},
    {CFG_SEC_REORDER, "CapPackets", "cap_packets", CFG_U32, OFF(reorder.cap_packets), 0, "1024", kU32, Check::kPow2, -1, Hook::kCapSet},
    {CFG_SEC_REORDER, "MaxBytesPerFlow", "max_bytes_per_flow", CFG_U64, OFF(reorder.max_bytes_per_flow), 0, "1572864", UINT64_MAX, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "ClassifyWindow", "classify_window", CFG_U16, OFF(reorder.classify_window), 0, "64", 65535, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "AckDemoteMaxLarge", "ack_demote_max_large", CFG_U16, OFF(reorder.ack_demote_max_large), 0, "3", 65535, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "SmallPacketThreshold", "small_packet_threshold", CFG_U32, OFF(reorder.small_packet_threshold), 0, "200", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "ResetMarkPackets", "reset_mark_packets", CFG_U32, OFF(reorder.reset_mark_packets), 0, "8", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "ResetIdleGraceMs", "reset_idle_grace_ms", CFG_U32, OFF(reorder.reset_idle_grace_ms), 0, "10000", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "MaxFlows", "max_flows", CFG_U32, OFF(reorder.max_flows), 0, "65536", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "GlobalMaxBytes", "global_max_bytes", CFG_U64, OFF(reorder.global_max_bytes), 0, "67108864", UINT64_MAX, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "IngressIdleSec", "ingress_idle_sec", CFG_U32, OFF(reorder.ingress_idle_sec), 0, "30", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_REORDER, "EgressIdleSec", "egress_idle_sec", CFG_U32, OFF(reorder.egress_idle_sec), 0, "300", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_HYBRID, "Enabled", "enabled", CFG_BOOL, OFF(hybrid.enabled), 0, "0", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_HYBRID, "Tcp", "tcp", CFG_HYBRID_TCP, OFF(hybrid.tcp), 0, "2", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_HYBRID, "TcpMaxFlows", "tcp_max_flows", CFG_U32, OFF(hybrid.tcp_max_flows), 0, "256", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_HYBRID, "TcpIdleTimeoutSec", "tcp_idle_timeout_sec", CFG_U32, OFF(hybrid.tcp_idle_timeout_sec), 0, "300", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_HYBRID, "TcpConnectTimeoutSec", "tcp_connect_timeout_sec", CFG_U32, OFF(hybrid.tcp_connect_timeout_sec), 0, "10", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_HYBRID, "TcpMaxGlobalFlows", "tcp_max_global_flows", CFG_U32, OFF(hybrid.tcp_max_global_flows), 0, "4096", kU32, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_ADVANCED, "RecvRateLimit", "recv_rate_limit", CFG_U64, OFF(recv_rate_limit), 0, "0", 10000000000ull, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_ADVANCED, "UdpGso", "udp_gso", CFG_BOOL, OFF(udp_gso), 0, "1", 0, Check::kAny, -1, Hook::kNone},
    {CFG_SEC_ADVANCED, "UdpGro", "udp_gro", CFG_BOOL, OFF(udp_gro), 0, "1", 0, Check::kAny, -1, Hook::kNone},
};
#undef OFF

// The field of `row` in `cfg` as text.
std::string field_text(const host_config_t *cfg, const Row &row)
{
    const char *p = reinterpret_cast<const char *>(cfg) + row.offset;
    char buf[32];
    switch (row.type) {
    case CFG_STRING:
        return std::string(p, strnlen(p, row.capacity));
    case CFG_U16: {
        uint16_t v;
        memcpy(&v, p, sizeof(v));
        return std::to_string(v);
    }
    case CFG_U64: {
        uint64_t v;
        memcpy(&v, p, sizeof(v));
        snprintf(buf, sizeof(buf), "%" PRIu64, v);
        return buf;
    }
    case CFG_BOOL:
    case CFG_INT: {
        int32_t v;
        memcpy(&v, p, sizeof(v));
        return std::to_string(v);
    }
    default: {
        uint32_t v;
        memcpy(&v, p, sizeof(v));
        return std::to_string(v);
    }
    }
}

// One document of each form setting `row` to a value; `json_value` is a JSON literal.
std::string ini_doc(const Row &row, const std::string &value)
{
    return std::string("[") + config_section_name(row.section) + "]\n" + row.ini + " = " + value + "\n";
}

std::string json_doc(const Row &row, const std::string &json_value)
{
    std::string member = std::string("\"") + row.json + "\": " + json_value;
    switch (row.section) {
    case CFG_SEC_REORDER:
        return "{\"reorder\": {" + member + "}}";
    case CFG_SEC_HYBRID:
        return "{\"hybrid\": {" + member + "}}";
    case CFG_SEC_ADVANCED:
        return "{\"advanced\": {" + member + "}}";
    default:
        return "{" + member + "}";
    }
}

const char *json_prefix(const Row &row)
{
    switch (row.section) {
    case CFG_SEC_REORDER:
        return "reorder ";
    case CFG_SEC_HYBRID:
        return "hybrid ";
    case CFG_SEC_ADVANCED:
        return "advanced ";
    default:
        return "";
    }
}

struct Value {
    std::string ini;
    std::string json;
    std::string stored;   // the field afterwards
};

// The longest text a text row takes.
size_t text_max(const Row &row)
{
    return row.check == Check::kIfname ? 15 : row.capacity - 1;
}

// Accepted values of a row: each boundary, and something other than the default.
std::vector<Value> good_values(const Row &row)
{
    auto num = [](uint64_t v) { return Value{std::to_string(v), std::to_string(v), std::to_string(v)}; };
    switch (row.type) {
    case CFG_STRING: {
        auto text = [](const std::string &t) { return Value{t, "\"" + t + "\"", t}; };
        switch (row.check) {
        case Check::kLogLevel:
            return {text("debug"), text("WARN")};
        case Check::kScheduler:
            return {text("minrtt"), text("Redundant")};
        case Check::kCc:
            return {text("cubic"), text("BBR")};
        case Check::kFecScheme:
            return {text("xor"), text("Packet_Mask")};
        case Check::kCiphers:
            return {text("TLS_AES_256_GCM_SHA384"), text("tls_chacha20_poly1305_sha256:TLS_AES_128_GCM_SHA256")};
        case Check::kRefused:
            return {};
        default:
            // Up to the longest text the field takes, kept whole.
            return {text("v-1"), text(std::string(text_max(row), 'q'))};
        }
    }
    case CFG_BOOL:
        return {{"Yes", "true", "1"}, {"OFF", "false", "0"}, {"on", "\"on\"", "1"}, {"0", "0", "0"}, {"TRUE", "1", "1"},
                {"no", "\"No\"", "0"}};
    case CFG_INT:
        switch (row.check) {
        case Check::kPositive:
            return {num(1), num(INT32_MAX)};
        case Check::kMtu:
            return {num(1280), num(9000), num(0)};
        case Check::kSrtt:
            return {num(100), num(1000)};
        case Check::kDeadline:
            return {num(1), num(60000)};
        default:
            return {};
        }
    case CFG_U16:
    case CFG_U32:
    case CFG_U64:
        if (row.check == Check::kPow2) {
            return {num(1), num(2147483648u)};
        }
        return {num(0), num(row.max)};
    case CFG_REORDER_ENABLED:
        return {{"ON", "\"ON\"", "1"}, {"false", "\"false\"", "0"}, {"True", "\"True\"", "1"}, {"off", "\"off\"", "0"}};
    case CFG_HYBRID_TCP:
        return {{"Raw", "\"Raw\"", "1"}, {"stream", "\"stream\"", "0"}, {"AUTO", "\"AUTO\"", "2"}};
    }
    return {};
}

// Refused values of a row (stored = "" means the field keeps its value, else the fallback).
std::vector<Value> bad_values(const Row &row)
{
    std::string fb = row.fallback >= 0 ? std::to_string(row.fallback) : "";
    auto num = [&](long long v) { return Value{std::to_string(v), std::to_string(v), fb}; };
    switch (row.type) {
    case CFG_BOOL:
        return {{"maybe", "\"maybe\"", ""}, {"2", "2", ""}, {"", "null", ""}};
    case CFG_INT: {
        std::vector<Value> v{{"12abc", "\"12\"", fb}, {"99999999999", "1.5", fb}};
        switch (row.check) {
        case Check::kPositive:
            v.push_back(num(0));
            v.push_back(num(-5));
            break;
        case Check::kMtu:
            v.push_back(num(1279));
            v.push_back(num(9001));
            break;
        case Check::kSrtt:
            v.push_back(num(99));
            v.push_back(num(1001));
            break;
        case Check::kDeadline:
            v.push_back(num(0));
            v.push_back(num(60001));
            break;
        default:
            break;
        }
        return v;
    }
    case CFG_U16:
    case CFG_U32:
    case CFG_U64: {
        std::string over = row.max == UINT64_MAX ? "18446744073709551616" : std::to_string(row.max + 1);
        std::vector<Value> v{{over, over, ""}, {"-1", "-1", ""}, {"1x", "\"1\"", ""}};
        if (row.check == Check::kPow2) {
            v.push_back({"0", "0", ""});
            v.push_back({"1000", "1000", ""});
        }
        return v;
    }
    case CFG_REORDER_ENABLED:
        return {{"maybe", "\"maybe\"", ""}, {"1", "1", ""}};
    case CFG_HYBRID_TCP:
        return {{"tcp", "\"tcp\"", ""}, {"2", "2", ""}};
    case CFG_STRING: {
        auto text = [](const std::string &t) { return Value{t, "\"" + t + "\"", ""}; };
        switch (row.check) {
        case Check::kLogLevel:
            return {text("loud")};
        case Check::kScheduler:
            return {text("fastest"), text("backup_fec")};
        case Check::kCc:
            return {text("reno"), text("none")};
        case Check::kFecScheme:
            return {text("ldpc")};
        case Check::kCiphers:
            return {text("NOPE"), text("TLS_AES_128_GCM_SHA256:"), text("ECDHE-RSA-AES128-GCM-SHA256")};
        default:
            return {};
        }
    }
    default:
        return {};
    }
}

TEST(ConfigKeyTable, EveryRowThroughBothForms)
{
    ASSERT_EQ(config_key_count, std::size(kRows));
    for (size_t i = 0; i < config_key_count; i++) {
        const Row &row = kRows[i];
        const config_key_t &code = config_key_table[i];
        std::string name = std::string(row.ini != nullptr ? row.ini : "-") + "/" + (row.json != nullptr ? row.json : "-");
        SCOPED_TRACE("row " + std::to_string(i + 1) + " " + name);

        // The row as the code holds it.
        EXPECT_EQ(code.section, row.section);
        EXPECT_STREQ(code.ini_key != nullptr ? code.ini_key : "-", row.ini != nullptr ? row.ini : "-");
        EXPECT_STREQ(code.json_key != nullptr ? code.json_key : "-", row.json != nullptr ? row.json : "-");
        EXPECT_EQ(code.type, row.type);
        EXPECT_EQ(code.offset, row.offset);
        if (row.type == CFG_STRING) {
            EXPECT_EQ(code.capacity, row.capacity);
        }
        EXPECT_EQ(code.has_fallback != 0, row.fallback >= 0);
        if (row.fallback >= 0) {
            EXPECT_EQ(code.fallback, static_cast<uint32_t>(row.fallback));
        }

        // The default.
        ConfigRecord defaults;
        EXPECT_EQ(field_text(defaults.get(), row), row.def);

        // A key refused whatever its value: a warning saying why, and the field stays.
        if (row.check == Check::kRefused) {
            const std::string why = " is not supported (the control API is a local Unix socket with no address to "
                                    "bind); ignoring";
            if (row.ini != nullptr) {
                ConfigRecord r;
                EXPECT_EQ(load_ini(r, ini_doc(row, "127.0.0.1")),
                          std::vector<std::string>{"cfg.ini:2: [" + std::string(config_section_name(row.section)) +
                                                   "] " + row.ini + why});
                EXPECT_EQ(field_text(r.get(), row), row.def);
            }
            if (row.json != nullptr) {
                ConfigRecord r;
                int rc = -1;
                EXPECT_EQ(load_json(r, json_doc(row, "\"127.0.0.1\""), &rc),
                          std::vector<std::string>{"JSON: " + std::string(row.json) + why});
                EXPECT_EQ(field_text(r.get(), row), row.def);
            }
            continue;
        }

        // Accepted values: the same record from either form.
        for (const Value &v : good_values(row)) {
            SCOPED_TRACE("value " + v.ini);
            ConfigRecord by_ini;
            ConfigRecord by_json;
            std::vector<std::string> ini_log;
            std::vector<std::string> json_log;
            int rc = 0;
            if (row.ini != nullptr) {
                ini_log = load_ini(by_ini, ini_doc(row, v.ini));
                EXPECT_EQ(field_text(by_ini.get(), row), v.stored);
            }
            if (row.json != nullptr) {
                json_log = load_json(by_json, json_doc(row, v.json), &rc);
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(field_text(by_json.get(), row), v.stored);
            }
            if (row.ini != nullptr && row.json != nullptr) {
                EXPECT_TRUE(by_ini.same_as(by_json));
            }
            std::vector<std::string> hook_log;
            if (row.hook == Hook::kDeprecated) {
                hook_log = {"JSON: 'server_auth_key' is deprecated; use 'auth_key'"};
            }
            if (row.type == CFG_REORDER_ENABLED && v.ini == "ON") {
                EXPECT_TRUE(ini_log.empty()) << joined(ini_log);
            } else if (row.ini != nullptr) {
                EXPECT_TRUE(ini_log.empty()) << joined(ini_log);
            }
            if (row.json != nullptr) {
                EXPECT_EQ(json_log, hook_log);
            }
            ConfigRecord &set = row.ini != nullptr ? by_ini : by_json;
            switch (row.hook) {
            case Hook::kListen:
                EXPECT_EQ(set->server_mode, 1);
                break;
            case Hook::kWaitSet:
                EXPECT_EQ(set->reorder.max_wait_ms_set, 1);
                EXPECT_EQ(set->reorder.cap_packets_set, 0);
                break;
            case Hook::kCapSet:
                EXPECT_EQ(set->reorder.cap_packets_set, 1);
                EXPECT_EQ(set->reorder.max_wait_ms_set, 0);
                break;
            case Hook::kCopyAuth:
                EXPECT_STREQ(set->server_auth_key, set->auth_key);
                break;
            default:
                EXPECT_EQ(set->server_mode, 0);
                break;
            }
        }

        // Refused values: a warning naming the key, and the fallback or the old value.
        for (const Value &v : bad_values(row)) {
            SCOPED_TRACE("bad value " + v.ini + " / " + v.json);
            std::string tail = row.fallback >= 0 ? "using default" : "ignoring";
            std::string expect = v.stored.empty() ? row.def : v.stored;
            if (row.ini != nullptr) {
                ConfigRecord r;
                std::vector<std::string> log = load_ini(r, ini_doc(row, v.ini));
                EXPECT_EQ(log, std::vector<std::string>{"cfg.ini:2: invalid " + std::string(row.ini) + " '" + v.ini +
                                                        "'; " + tail});
                EXPECT_EQ(field_text(r.get(), row), expect);
            }
            if (row.json != nullptr) {
                ConfigRecord r;
                int rc = -1;
                std::vector<std::string> log = load_json(r, json_doc(row, v.json), &rc);
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(log, std::vector<std::string>{"JSON: invalid " + std::string(json_prefix(row)) + row.json +
                                                        "; " + tail});
                EXPECT_EQ(field_text(r.get(), row), expect);
            }
        }

        // A text with a raw control character, or longer than the field takes, is refused whole in
        // either form.
        if (row.type == CFG_STRING) {
            const std::string too_long(text_max(row) + 1, 'q');
            const std::string tail = " is longer than " + std::to_string(text_max(row)) + " characters; ignoring";
            if (row.ini != nullptr) {
                ConfigRecord r;
                EXPECT_EQ(load_ini(r, ini_doc(row, too_long)), std::vector<std::string>{"cfg.ini:2: " + std::string(row.ini) + tail});
                EXPECT_EQ(field_text(r.get(), row), row.def);
            }
            if (row.json != nullptr) {
                ConfigRecord r;
                int rc = -1;
                EXPECT_EQ(load_json(r, json_doc(row, "\"" + too_long + "\""), &rc),
                          std::vector<std::string>{"JSON: " + std::string(json_prefix(row)) + row.json + tail});
                EXPECT_EQ(field_text(r.get(), row), row.def);
            }
            if (row.ini != nullptr) {
                ConfigRecord r;
                EXPECT_EQ(load_ini(r, ini_doc(row, "a\x1b" "b")),
                          std::vector<std::string>{"cfg.ini:2: " + std::string(row.ini) +
                                                   " holds a control character; ignoring"});
                EXPECT_EQ(field_text(r.get(), row), row.def);
            }
            if (row.json != nullptr) {
                ConfigRecord r;
                int rc = -1;
                EXPECT_EQ(load_json(r, json_doc(row, "\"a\\nb\""), &rc),
                          std::vector<std::string>{"JSON: " + std::string(json_prefix(row)) + row.json +
                                                   " holds a control character; ignoring"});
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(field_text(r.get(), row), row.def);
            }
        }
    }
}

// One configuration written in both forms gives the same record, lists included.
TEST(ConfigKeyTable, IniAndJsonFormsOfOneConfigurationAgree)
{
    const std::string ini = R"([Interface]
TunName = vpn7
Listen = [::]:8443
Subnet = 10.9.0.0/24
Subnet6 = fd00:9::/112
LogLevel = debug
KillSwitch = yes
Reconnect = off
ReconnectInterval = 9
MTU = 1400
DNS = 1.1.1.1, 9.9.9.9
[Server]
Address = vpn.example:443
ServerName = vpn.example
Insecure = true
[TLS]
Cert = /etc/halyx/c.pem
Key = /etc/halyx/k.pem
Ciphers = TLS_AES_128_GCM_SHA256
[Auth]
Key = s3cret
Username = alice
MaxClients = 12
User = bob:bk
User = carol:ck:10.9.0.7
[Control]
Listen = 127.0.0.1:9090
Port = 9091
[Multipath]
Scheduler = minrtt
Reinjection = deadline
ReinjectionSrttFactorPct = 150
CC = cubic
InitMaxPathId = 4
Fec = 1
FecScheme = xor
SyncPathLabels = no
PushPathLabels = yes
Path = eth0
Path = wlan0
BackupPath = wwan0
[Reorder]
Enabled = on
MaxWaitMs = 40
CapPackets = 512
ClassifyWindow = 32
GlobalMaxBytes = 1000000
[ReorderRule]
Proto = udp
Port = 443
Profile = low_latency
MaxWaitMs = 15
[ReorderRule]
Proto = 6
CapPackets = 64
[Hybrid]
Enabled = true
Tcp = raw
TcpMaxFlows = 99
EgressAllow = 10.0.0.0/8
EgressDeny = 2001:db8::/32
[Advanced]
RecvRateLimit = 1000000
UdpGso = 0
UdpGro = false
)";
    const std::string json = R"({
  "tun_name": "vpn7", "listen": "[::]:8443", "subnet": "10.9.0.0/24", "subnet6": "fd00:9::/112",
  "log_level": "debug", "kill_switch": true, "reconnect": false, "reconnect_interval": 9, "mtu": 1400,
  "dns": ["1.1.1.1", "9.9.9.9"],
  "server_addr": "vpn.example:443", "tls_server_name": "vpn.example", "insecure": true,
  "cert_file": "/etc/halyx/c.pem", "key_file": "/etc/halyx/k.pem", "ciphers": "TLS_AES_128_GCM_SHA256",
  "auth_key": "s3cret", "server_auth_key": "s3cret", "auth_username": "alice", "max_clients": 12,
  "users": ["bob:bk", {"name": "carol", "key": "ck", "fixed_ip": "10.9.0.7"}],
  "control_listen": "127.0.0.1:9090", "control_port": 9091,
  "scheduler": "minrtt", "reinjection": "deadline", "reinjection_srtt_factor_pct": 150, "cc": "cubic",
  "init_max_path_id": 4, "fec": true, "fec_scheme": "xor", "sync_path_labels": false, "push_path_labels": true,
  "paths": ["eth0", "wlan0"], "backup_paths": ["wwan0"],
  "reorder": {"enabled": "on", "max_wait_ms": 40, "cap_packets": 512, "classify_window": 32,
              "global_max_bytes": 1000000},
  "reorder_rules": [{"proto": "udp", "port": 443, "profile": "low_latency", "max_wait_ms": 15},
                    {"proto": "6", "cap_packets": 64}],
  "hybrid": {"enabled": true, "tcp": "raw", "tcp_max_flows": 99, "egress_allow": ["10.0.0.0/8"],
             "egress_deny": ["2001:db8::/32"]},
  "advanced": {"recv_rate_limit": 1000000, "udp_gso": false, "udp_gro": false}
})";
    ConfigRecord a;
    ConfigRecord b;
    EXPECT_TRUE(load_ini(a, ini).empty());
    int rc = -1;
    EXPECT_EQ(load_json(b, json, &rc), std::vector<std::string>{"JSON: 'server_auth_key' is deprecated; use 'auth_key'"});
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(a.same_as(b));
    // Spot checks that the record is the intended one, not two equally wrong ones.
    EXPECT_STREQ(a->tun_name, "vpn7");
    EXPECT_EQ(a->server_mode, 1);
    EXPECT_EQ(a->dns_count, 2);
    EXPECT_EQ(a->user_count, 2);
    EXPECT_STREQ(a->users.fixed_ip[1], "10.9.0.7");
    EXPECT_EQ(a->reorder.rule_count, 2u);
    EXPECT_EQ(a->reorder.rules[0].port, 443);
    EXPECT_EQ(a->reorder.rules[1].proto, 6);
    EXPECT_EQ(a->reorder.rules[1].cap_packets, 64u);
    EXPECT_EQ(a->hybrid.egress_allow_count, 1u);
    EXPECT_EQ(a->hybrid.egress_deny[0].ip_version, 6);
    EXPECT_EQ(a->backup_path_count, 1);
}

TEST(ConfigStore, BoolWords)
{
    struct Case {
        const char *text;
        int rc;
        int32_t value;
    };
    const Case cases[] = {
        {"true", 0, 1}, {"YES", 0, 1}, {"On", 0, 1}, {"1", 0, 1},  {"false", 0, 0}, {"No", 0, 0},
        {"OFF", 0, 0},  {"0", 0, 0},   {"", -1, 7},  {"2", -1, 7}, {"yes ", -1, 7}, {"enable", -1, 7},
    };
    for (const Case &c : cases) {
        int32_t v = 7;
        EXPECT_EQ(config_parse_bool(c.text, &v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(ConfigUsers, AddReplaceRefuse)
{
    ConfigRecord r;
    std::vector<std::string> log = halyx::test::logged_by([&] {
        config_add_user(r.get(), "ann", "k1", "10.0.0.5", 3, "f");
        config_add_user(r.get(), "ann", "k2", nullptr, 4, "f");   // key replaced, fixed IP kept
        config_add_user(r.get(), "b\"x", "k", nullptr, 5, "f");
        config_add_user(r.get(), "b\\x", "k", nullptr, 6, "f");
        config_add_user(r.get(), "b\tx", "k", nullptr, 7, "f");
        config_add_user(r.get(), "caf\xc3\xa9", "k", nullptr, 8, "f");   // bytes above 0x7F are allowed
        config_add_user(r.get(), "dan", "k\nx", nullptr, 9, "f");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"f:5: username contains invalid character",
                                             "f:6: username contains invalid character",
                                             "f:7: username contains invalid character",
                                             "f:9: user entry holds a control character; ignoring"}));
    ASSERT_EQ(r->user_count, 2);
    EXPECT_STREQ(r->users.key[0], "k2");
    EXPECT_STREQ(r->users.fixed_ip[0], "10.0.0.5");
    config_add_user(r.get(), "ann", "k3", "10.0.0.6", 10, "f");
    EXPECT_STREQ(r->users.fixed_ip[0], "10.0.0.6");

    // A name, key or address longer than its field is refused, not cut: a cut name could be
    // another user's.
    ConfigRecord cut;
    config_add_user(cut.get(), std::string(63, 'n').c_str(), "k1", nullptr, 1, "f");
    log = halyx::test::logged_by([&] {
        config_add_user(cut.get(), std::string(64, 'n').c_str(), "k2", nullptr, 2, "f");
        config_add_user(cut.get(), "bob", std::string(256, 'k').c_str(), nullptr, 3, "f");
        config_add_user(cut.get(), "eve", "k", "10.0.0.100/32-padding", 4, "f");
    });
    const std::string refused = ": user entry longer than its fields (name 63, key 255, address 19 characters); ignoring";
    EXPECT_EQ(log, (std::vector<std::string>{"f:2" + refused, "f:3" + refused, "f:4" + refused}));
    ASSERT_EQ(cut->user_count, 1);
    EXPECT_STREQ(cut->users.key[0], "k1");

    ConfigRecord full;
    for (int i = 0; i < HOST_CFG_MAX_USERS; i++) {
        config_add_user(full.get(), ("u" + std::to_string(i)).c_str(), "k", nullptr, i, "f");
    }
    log = halyx::test::logged_by([&] {
        config_add_user(full.get(), "extra", "k", nullptr, 70, "f");
        config_add_user(full.get(), "u3", "new", nullptr, 71, "f");   // a known name still replaces
    });
    EXPECT_EQ(log, std::vector<std::string>{"f:70: max 64 users supported, ignoring 'extra'"});
    EXPECT_EQ(full->user_count, HOST_CFG_MAX_USERS);
    EXPECT_STREQ(full->users.key[3], "new");
}

TEST(ConfigControlEndpoint, ListenTextAndOverrides)
{
    struct Case {
        const char *listen;
        const char *addr;
        int32_t port;
        int port_set;
        int rc;
        const char *out_addr;   // nullptr = none
        int32_t out_port;
    };
    const Case cases[] = {
        {"127.0.0.1:9090", nullptr, 0, 0, 0, "127.0.0.1", 9090},
        {"[::1]:9090", nullptr, 0, 0, 0, "::1", 9090},
        {"::1:9090", nullptr, 0, 0, 0, "::1", 9090},   // split at the last colon
        {"", nullptr, 0, 0, 0, nullptr, 0},
        {"", "10.0.0.1", 0, 0, 0, "10.0.0.1", 0},
        {"", nullptr, 7000, 1, 0, nullptr, 7000},
        {"127.0.0.1:9090", "0.0.0.0", 0, 1, 0, "0.0.0.0", 0},   // a port override of 0 counts
        {"127.0.0.1:9090", nullptr, 0, 0, 0, "127.0.0.1", 9090},
        {"127.0.0.1", nullptr, 0, 0, -1, nullptr, 0},
        {":9090", nullptr, 0, 0, -1, nullptr, 0},
        {"[]:9090", nullptr, 0, 0, -1, nullptr, 0},
        {"[::1]9090", nullptr, 0, 0, -1, nullptr, 0},
        {"h:0", nullptr, 0, 0, -1, nullptr, 0},
        {"h:65536", nullptr, 0, 0, -1, nullptr, 0},
        {"h:80x", nullptr, 0, 0, -1, nullptr, 0},
        {"h:+80", nullptr, 0, 0, -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        char buf[280];
        const char *addr = "junk";
        int32_t port = -1;
        EXPECT_EQ(config_resolve_control_endpoint(c.listen, c.addr, c.port, c.port_set, buf, sizeof(buf), &addr, &port),
                  c.rc)
            << c.listen;
        if (c.rc == 0) {
            EXPECT_STREQ(addr != nullptr ? addr : "(none)", c.out_addr != nullptr ? c.out_addr : "(none)") << c.listen;
            EXPECT_EQ(port, c.out_port) << c.listen;
        } else {
            EXPECT_EQ(addr, nullptr);
            EXPECT_EQ(port, 0);
        }
    }
    const char *addr = nullptr;
    int32_t port = 0;
    EXPECT_EQ(config_resolve_control_endpoint("h:1", nullptr, 0, 0, nullptr, 0, &addr, &port), -1);
    char small[4];
    EXPECT_EQ(config_resolve_control_endpoint("host:1", nullptr, 0, 0, small, sizeof(small), &addr, &port), -1)
        << "a host that does not fit the buffer";
}

}  // namespace
