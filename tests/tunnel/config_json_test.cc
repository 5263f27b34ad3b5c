// The JSON-text loader: key finding, value kinds, the legacy reinjection keys, users, and the
// loads that must fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tunnel/config.h"

namespace {

// Hands the record back to halyx_config_free when the unique_ptr goes out of scope, so a test that
// leaves early on a failed ASSERT still releases it.
struct ConfigDeleter {
    void operator()(halyx_config_t *c) const { halyx_config_free(c); }
};
using ConfigPtr = std::unique_ptr<halyx_config_t, ConfigDeleter>;

// Loads json into a fresh record and returns that record even when the load fails, so a caller can
// look at what a refused load left behind. The result is checked with EXPECT, which notes the
// failure with the JSON text and lets the test go on.
ConfigPtr load(const std::string &json, int want = HALYX_OK)
{
    ConfigPtr c(halyx_config_new());
    // gtest allows one stderr capture at a time, so it is closed right after the call; the
    // captured text is dropped.
    testing::internal::CaptureStderr();
    int rc = halyx_config_load_json(c.get(), json.c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, want) << json;
    return c;
}

TEST(ConfigJson, FillsFieldsOfEveryKind)
{
    // The raw string passes backslashes through untouched: auth_key arrives as k\"ey\\n and must
    // come out as k"ey\n, ending in a real backslash and the letter n.
    ConfigPtr c = load(R"({
        "server_host": "vpn.example", "server_port": 8443, "tls_server_name": "sni.example",
        "auth_key": "k\"ey\\n", "listen_addr": "::", "listen_port": "x", "subnet": "10.8.0.0/24",
        "subnet6": "fd00::/120", "tls_cert": "c.pem", "tls_key": "k.pem", "tls_ciphers": "TLS_AES_128_GCM_SHA256",
        "cipher": "TLS_CHACHA20_POLY1305_SHA256", "max_clients": 12, "insecure": true, "multipath": false,
        "scheduler": "dscp", "cc": "none", "reinjection": "deadline",
        "reinjection_srtt_factor_pct": 150, "reinjection_hard_deadline_ms": 400,
        "reinjection_deadline_lower_bound_ms": 30, "reconnect_enable": false,
        "fec": true, "fec_scheme": "packet_maskn", "reconnect_interval_sec": -2,
        "killswitch_hint": true, "init_max_path_id": 4294967295, "mtu": 1400, "tun_mtu": 0
    })");
    EXPECT_STREQ(c->server_host, "vpn.example");
    EXPECT_EQ(c->server_port, 8443);
    EXPECT_STREQ(c->tls_server_name, "sni.example");
    EXPECT_STREQ(c->auth_key, "k\"ey\\n") << "a backslash makes the next character literal";
    EXPECT_STREQ(c->listen_addr, "::");
    EXPECT_EQ(c->listen_port, 443) << "a lenient integer without digits leaves the field";
    EXPECT_STREQ(c->subnet, "10.8.0.0/24");
    EXPECT_STREQ(c->subnet6, "fd00::/120");
    EXPECT_STREQ(c->tls_key, "k.pem");
    EXPECT_STREQ(c->tls_ciphers, "TLS_CHACHA20_POLY1305_SHA256") << "the later cipher keys overwrite";
    EXPECT_EQ(c->max_clients, 12);
    EXPECT_EQ(c->insecure, 1);
    EXPECT_EQ(c->multipath, 0);
    EXPECT_EQ(c->scheduler, HALYX_SCHED_DSCP);
    EXPECT_EQ(c->cc, HALYX_CC_NONE);
    EXPECT_EQ(c->reinjection, HALYX_REINJ_DEADLINE);
    EXPECT_EQ(c->reinjection_srtt_factor_pct, 150u);
    EXPECT_EQ(c->reinjection_hard_deadline_ms, 400u);
    EXPECT_EQ(c->reinjection_deadline_lower_bound_ms, 30u);
    EXPECT_EQ(c->reconnect_enable, 0);
    EXPECT_EQ(c->fec_enable, 1);
    EXPECT_EQ(c->fec_scheme, HALYX_FEC_PACKET_MASK);
    // The loader keeps -2 as given, whereas halyx_config_set_reconnect turns 0 and -3 into 5.
    EXPECT_EQ(c->reconnect_interval_sec, -2);
    EXPECT_EQ(c->killswitch_hint, 1);
    EXPECT_EQ(c->init_max_path_id, 4294967295u);
    // The keys mtu and tun_mtu share one field, so the 1400 from mtu is replaced by 0.
    EXPECT_EQ(c->tun_mtu, 0u) << "tun_mtu is read after mtu";
    EXPECT_EQ(c->user_count, 0);
}

TEST(ConfigJson, KeyFinding)
{
    // A value that looks like a key is skipped whole; the first key followed by ':' wins, nested
    // or not; a quoted key without ':' is skipped.
    ConfigPtr c = load(R"({"note": "\"server_host\": \"decoy\"", "list": ["server_host"],
                          "inner": {"server_host": "first"}, "server_host": "second"})");
    // The decoy sits behind escaped quotes, so skipping a value has to honour backslashes or the
    // search would resume inside the text.
    EXPECT_STREQ(c->server_host, "first");
    // The closing quote is missing. The load still returns HALYX_OK and the host stays empty
    // instead of taking the partial text.
    ConfigPtr u = load(R"({"server_host": "unterminated)");
    EXPECT_STREQ(u->server_host, "");
}

TEST(ConfigJson, LegacyReinjectionKeys)
{
    // The rows fix the precedence: reinj_ctl beats reinjection_mode, an unknown mode falls back to
    // idle, reinjection_control false beats reinjection_enable true, and the newer reinjection key
    // makes the old ones irrelevant.
    struct {
        const char *json;
        uint32_t want;
    } cases[] = {
        {R"({"reinjection_enable": true})", HALYX_REINJ_IDLE},
        {R"({"reinjection_enable": true, "reinjection_mode": "dgram"})", HALYX_REINJ_DGRAM},
        {R"({"reinjection_control": true, "reinj_ctl": "deadline", "reinjection_mode": "dgram"})",
         HALYX_REINJ_DEADLINE},
        {R"({"reinjection_control": true, "reinjection_mode": "other"})", HALYX_REINJ_IDLE},
        {R"({"reinjection_enable": true, "reinjection_control": false})", HALYX_REINJ_OFF},
        {R"({"reinjection_enable": false, "reinjection_mode": "dgram"})", 99},
        {R"({"reinjection": "idle", "reinjection_control": false})", HALYX_REINJ_IDLE},
    };
    for (const auto &tc : cases) {
        ConfigPtr c(halyx_config_new());
        // 99 is no valid mode, so a load that leaves the field alone can be told from one that
        // writes HALYX_REINJ_OFF. Presetting it is why this loop does not use load().
        c->reinjection = 99;
        ASSERT_EQ(halyx_config_load_json(c.get(), tc.json), 0) << tc.json;
        EXPECT_EQ(c->reinjection, tc.want) << tc.json;
    }
}

TEST(ConfigJson, PathsImplyMultipathUnlessGiven)
{
    ConfigPtr c(halyx_config_new());
    // The default is 1, so it is cleared first; a 1 afterwards can only come from the two listed
    // paths. One path is not enough, and an explicit false wins over three.
    c->multipath = 0;
    ASSERT_EQ(halyx_config_load_json(c.get(), R"({"paths": ["eth0", "wlan0"]})"), 0);
    EXPECT_EQ(c->multipath, 1);
    c->multipath = 0;
    ASSERT_EQ(halyx_config_load_json(c.get(), R"({"paths": ["eth0"]})"), 0);
    EXPECT_EQ(c->multipath, 0);
    ASSERT_EQ(halyx_config_load_json(c.get(), R"({"multipath": false, "paths": ["a", "b", "c"]})"), 0);
    EXPECT_EQ(c->multipath, 0);
}

TEST(ConfigJson, Users)
{
    // The text form splits at the first colon, so the key may contain more of them. In the object
    // form the order of name and key does not matter.
    ConfigPtr c = load(R"({"users": ["alice:key:with:colons",
                                     {"name": "bob", "key": "kb", "fixed_ip": "10.0.0.9"},
                                     { "key": "kc", "name": "carol" }]})");
    ASSERT_EQ(c->user_count, 3);
    EXPECT_STREQ(c->users.name[0], "alice");
    EXPECT_STREQ(c->users.key[0], "key:with:colons");
    EXPECT_STREQ(c->users.fixed_ip[1], "10.0.0.9");
    EXPECT_STREQ(c->users.name[2], "carol");

    ConfigPtr e(halyx_config_new());
    ASSERT_EQ(halyx_config_add_user(e.get(), "old", "k"), 0);
    ASSERT_EQ(halyx_config_load_json(e.get(), R"({"users": []})"), 0);
    EXPECT_EQ(e->user_count, 0) << "a users list replaces the table";
}

TEST(ConfigJson, LoadsThatFail)
{
    const std::string long_key(256, 'k');
    // These integers are strict, unlike listen_port: a quoted "20", a trailing " ms" and an
    // overflowing number fail the load. The mtu key refuses 1279, although halyx_config_set_mtu
    // takes values down to 68.
    const char *cases[] = {
        R"({"scheduler": "fastest"})",
        R"({"scheduler": 3})",
        R"({"cc": "vegas"})",
        R"({"reinjection": "always"})",
        R"({"reinjection_srtt_factor_pct": 99})",
        R"({"reinjection_hard_deadline_ms": 60001})",
        R"({"reinjection_deadline_lower_bound_ms": "20"})",
        R"({"reinjection_hard_deadline_ms": 20 ms})",
        R"({"reinjection_hard_deadline_ms": 99999999999999999999999})",
        R"({"init_max_path_id": 4294967296})",
        R"({"init_max_path_id": -1})",
        R"({"mtu": 1279})",
        R"({"tun_mtu": 9001})",
        R"({"users": "alice:k"})",
        R"({"users": ["alice"]})",
        R"({"users": ["alice:k",]})",
        R"({"users": ["alice:k" "bob:k"]})",
        R"({"users": ["alice:k")",
        R"({"users": [{"name": "bob"}]})",
        R"({"users": [{"name": "bo\"b", "key": "k"}]})",
        R"({"users": [{"name": "bob", "key": "k", "fixed_ip": "10.0.0.10.0.0.10.0.0"}]})",
        R"({"users": [{"name": "bob", "key": "k"})",
        R"({"users": [42]})",
        // A cipher suite the TLS layer does not know is refused at load, not when the engine is made.
        R"({"tls_ciphers": "NOPE"})",
        R"({"ciphers": "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_SHA256"})",
        R"({"tls_ciphers": "TLS_AES_128_GCM_SHA256", "cipher": "ECDHE-RSA-AES128-GCM-SHA256"})",
    };
    for (const char *json : cases) {
        load(json, HALYX_ERR_INVALID_ARG);
    }
    // A key longer than its field fails the load instead of being cut.
    ConfigPtr k = load("{\"auth_key\": \"" + long_key + "\"}", HALYX_ERR_INVALID_ARG);
    EXPECT_STREQ(k->auth_key, "");
    load("{\"users\": [\"alice:" + long_key + "\"]}", HALYX_ERR_INVALID_ARG);
    load("{\"users\": [{\"name\": \"a\", \"key\": \"" + long_key + "\"}]}", HALYX_ERR_INVALID_ARG);

    // Fields before the failing key stay set.
    ConfigPtr c = load(R"({"server_host": "kept", "server_port": 9, "scheduler": "nope"})", HALYX_ERR_INVALID_ARG);
    // A failed load is not rolled back, so the caller is left with a partly filled record; the
    // scheduler itself keeps its default.
    EXPECT_STREQ(c->server_host, "kept");
    EXPECT_EQ(c->server_port, 9);
    EXPECT_EQ(c->scheduler, HALYX_SCHED_WLB);
}

}  // namespace
