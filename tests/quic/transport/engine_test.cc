// Engine creation and destruction, callbacks and clocks, live configuration, the private pointer
// and the ALPN registry.
#include "quic/transport/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/pq.h"
#include "quic/common/str_hash_table.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine_tables.h"
#include "tests/quic/transport/engine_fixture.h"

namespace {

// Checks an engine by calling its public functions and then reading the engine struct itself: its
// config, callbacks, log, token keys, private pointer, ALPN list and lookup tables. Engines are
// held in an EnginePtr, so each one is destroyed when its scope ends. Two kinds of state outlive a
// single engine: the captured log lines in this vector and the process-wide clocks. SetUp clears
// the first and TearDown resets the second. Tests that need their own engine callbacks or TLS
// config call fnr_engine_create directly, because the Client and Server helpers take neither.
std::vector<std::string> g_lines;

// Builds the string from pointer and size, so the buffer needs no terminating zero. The user data
// is ignored, so the lines of all engines in a test land in the same vector.
void record_line(uint32_t, const void *buf, size_t size, void *) { g_lines.emplace_back((const char *)buf, size); }

// Only the address of this function matters: the tests fill the callback slot with it and compare
// it, and none of them sends a packet.
ssize_t fake_mmsg_ex(uint64_t, const struct iovec *, unsigned int, const struct sockaddr *, uint32_t, void *)
{
    return 0;
}

// Two constant clocks with different values, so one reading of fnr_clock_now tells which of them
// is installed.
uint64_t clock_a() { return 1111; }
uint64_t clock_b() { return 2222; }

using halyx::test::EnginePtr;

class EngineTest : public halyx::test::EngineFixture {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // the server certificates.
        ASSERT_TRUE(UseServerCerts()) << certs_->error();
        // Has to be set before a test creates its engine, since the engine takes its log writer
        // from these callbacks at creation.
        eng_cbs_.log_write_error = record_line;
        g_lines.clear();
    }

    // The clocks belong to the process, and an engine without a clock slot does not replace them.
    // Without this reset, a test that installed clock_a would leave later tests with time standing
    // still at 1111.
    void TearDown() override { fnr_clock_set(nullptr); fnr_alt_clock_set(nullptr); }

    EnginePtr Client(const fnr_engine_config_t *cfg = nullptr, const fnr_transport_callbacks_t *tcbs = nullptr)
    {
        return NewEngine(FNR_ENGINE_CLIENT, cfg, tcbs);
    }
    EnginePtr Server(const fnr_engine_config_t *cfg = nullptr, const fnr_transport_callbacks_t *tcbs = nullptr)
    {
        return NewEngine(FNR_ENGINE_SERVER, cfg, tcbs);
    }
};

// A connection record as far as the engine needs one, made before connection creation exists.
fnr_conn_t *fake_conn(fnr_engine_t *engine)
{
    // The test never frees the three allocations made here. Once the connection is in one of the
    // engine's queues, destroying the engine has to release all of them. The zeroed memory leaves
    // every field that is not set below at zero or null.
    auto *conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
    conn->engine = engine;
    conn->log = static_cast<fnr_log_t *>(calloc(1, sizeof(fnr_log_t)));
    conn->alpn = strdup("h3");
    conn->alpn_len = 2;
    return conn;
}

TEST_F(EngineTest, CreatesBothTypesWithDefaults)
{
    EnginePtr c = Client();
    EnginePtr s = Server();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(c->eng_type, FNR_ENGINE_CLIENT);
    EXPECT_EQ(s->eng_type, FNR_ENGINE_SERVER);
    // With no config passed, the defaults depend on the engine type: 1024 (2^10) buckets for a
    // client and 1048576 (2^20) for a server.
    EXPECT_EQ(c->config->conns_hash_buckets, 1024u);
    EXPECT_EQ(s->config->conns_hash_buckets, 1048576u);
    EXPECT_EQ(fnr_engine_config_get_cid_len(c.get()), 8);
    // Compares the raw bytes, padding included, so it relies on the settings being copied as a
    // whole struct.
    EXPECT_EQ(0, memcmp(&s->default_conn_settings, fnr_conn_default_settings(), sizeof(fnr_conn_settings_t)));
    EXPECT_EQ(s->log->log_level, s->config->log_level);
    EXPECT_EQ(s->log->log_cbs->log_write_error, &record_line);
    EXPECT_TRUE(fnr_list_empty(&s->alpn_reg_list));
}

TEST_F(EngineTest, EmptyResetKeyIsReplacedByARandomKeyAndAConfiguredKeyIsKept)
{
    EnginePtr a = Server();
    EnginePtr b = Server();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->config->reset_token_key_len, (uint64_t)FNR_DEFAULT_RESET_KEY_LEN);
    ASSERT_EQ(b->config->reset_token_key_len, (uint64_t)FNR_DEFAULT_RESET_KEY_LEN);
    const uint8_t zero[FNR_DEFAULT_RESET_KEY_LEN] = {};
    EXPECT_NE(0, memcmp(a->config->reset_token_key, zero, sizeof(zero)));
    // Two engines made from the same defaults must differ, which a fixed fallback key would not
    // satisfy.
    EXPECT_NE(0, memcmp(a->config->reset_token_key, b->config->reset_token_key, FNR_DEFAULT_RESET_KEY_LEN));

    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER));
    // Ten characters without the terminating zero. The key is bytes plus a length, so the engine
    // must report 10 and not pad it to the default length.
    memcpy(cfg.reset_token_key, "0123456789", 10);
    cfg.reset_token_key_len = 10;
    EnginePtr k = Server(&cfg);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->config->reset_token_key_len, 10u);
    EXPECT_EQ(0, memcmp(k->config->reset_token_key, "0123456789", 10));
}

TEST_F(EngineTest, CreationFailuresReturnNullAndLeakNothing)
{
    fnr_engine_config_t batch;
    ASSERT_EQ(0, fnr_engine_get_default_config(&batch, FNR_ENGINE_CLIENT));
    batch.batch_send_on = 1;
    // No batch callback comes in two forms, a struct with empty slots and a null pointer, and
    // creation must fail for both.
    fnr_transport_callbacks_t none{};
    EXPECT_EQ(Client(&batch, &none), nullptr);
    EXPECT_EQ(Client(&batch, nullptr), nullptr);
    fnr_transport_callbacks_t mmsg_ex{};
    mmsg_ex.write_mmsg_ex = fake_mmsg_ex;
    // The same config succeeds once this one slot is filled, so the two failures above come from
    // the missing callback and not from batch_send_on itself. The temporary engine is destroyed at
    // the end of the statement.
    EXPECT_NE(Client(&batch, &mmsg_ex), nullptr);

    fnr_engine_config_t bad;
    ASSERT_EQ(0, fnr_engine_get_default_config(&bad, FNR_ENGINE_CLIENT));
    // One more than the 20 bytes that QUIC version 1 allows for a connection ID.
    bad.cid_len = 21;
    EXPECT_EQ(Client(&bad), nullptr);

    // The null third argument is the TLS config, which creation requires for a client too.
    EXPECT_EQ(fnr_engine_create(FNR_ENGINE_CLIENT, nullptr, nullptr, &eng_cbs_, nullptr, nullptr), nullptr);

    // A server without certificate files fails in the TLS context and says so.
    fnr_engine_ssl_config_t empty{};
    // Drops what the earlier creations logged, so the search below sees only the lines of the next
    // call.
    g_lines.clear();
    EXPECT_EQ(fnr_engine_create(FNR_ENGINE_SERVER, nullptr, &empty, &eng_cbs_, nullptr, nullptr), nullptr);
    bool logged = false;
    // The line can arrive only if the engine's log is working before the TLS context is made, and
    // if it is written before the failed engine is torn down.
    for (auto &l : g_lines) logged |= l.find("|create tls context error") != std::string::npos;
    EXPECT_TRUE(logged);

}

TEST_F(EngineTest, BatchSendConfigCheck)
{
    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER));
    fnr_transport_callbacks_t none{}, ex{};
    ex.write_mmsg_ex = fake_mmsg_ex;
    // The callbacks count only while batch sending is on. The default config therefore passes
    // without any, and a null config is treated the same way.
    EXPECT_TRUE(fnr_engine_check_batch_send_config(&cfg, &none));
    EXPECT_TRUE(fnr_engine_check_batch_send_config(nullptr, &none));
    cfg.batch_send_on = 1;
    EXPECT_FALSE(fnr_engine_check_batch_send_config(&cfg, &none));
    EXPECT_FALSE(fnr_engine_check_batch_send_config(&cfg, nullptr));
    EXPECT_TRUE(fnr_engine_check_batch_send_config(&cfg, &ex));
}

TEST_F(EngineTest, BatchSendUsableFollowsConfigCallbacksSettingAndAccept)
{
    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER));
    cfg.batch_send_on = 1;
    fnr_transport_callbacks_t ex{};
    ex.write_mmsg_ex = fake_mmsg_ex;
    EnginePtr s = Server(&cfg, &ex);
    EnginePtr c = Client(&cfg, &ex);
    ASSERT_TRUE(s && c);

    // The first two rows differ only in the accept flag. The last two each change one thing in the
    // usable client row, so a wrong result points at a single condition.
    struct Case {
        const char *name;
        fnr_engine_t *engine;
        bool has_cb;
        uint8_t batch_off;
        bool accepted;
        bool want;
    } cases[] = {
        {"server accepted", s.get(), true, 0, true, true},
        {"server not accepted", s.get(), true, 0, false, false},
        {"client needs no accept", c.get(), true, 0, false, true},
        {"connection opts out", c.get(), true, 1, false, false},
        {"no batch callback in the connection", c.get(), false, 0, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fnr_conn_t conn{};
        // The check reads the connection's own callbacks. The client engine was created with a
        // batch callback, yet the last row must still be refused because its connection has none.
        if (k.has_cb) conn.transport_cbs.write_mmsg_ex = fake_mmsg_ex;
        conn.conn_settings.batch_send_off = k.batch_off;
        if (k.accepted) conn.conn_flag |= FNR_CONN_FLAG_SERVER_ACCEPT;
        EXPECT_EQ(fnr_engine_batch_send_usable(k.engine, &conn), k.want);
    }
    // Now the connection has the callback and has not opted out, so only the engine's own switch
    // can make the answer false.
    cfg.batch_send_on = 0;
    EnginePtr off = Client(&cfg, &ex);
    fnr_conn_t conn{};
    conn.transport_cbs.write_mmsg_ex = fake_mmsg_ex;
    EXPECT_FALSE(fnr_engine_batch_send_usable(off.get(), &conn));
}

TEST_F(EngineTest, ClocksAreProcessWideAndTheLastEngineWins)
{
    // Copies of the fixture's callbacks, so both engines still log through record_line.
    fnr_engine_callbacks_t a = eng_cbs_, b = eng_cbs_;
    a.clock = clock_a;
    b.clock = clock_b;
    b.alt_clock = clock_a;
    EnginePtr c(fnr_engine_create(FNR_ENGINE_CLIENT, nullptr, &client_ssl_, &a, nullptr, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fnr_clock_now(), 1111u);
    EnginePtr s(fnr_engine_create(FNR_ENGINE_SERVER, nullptr, &server_ssl_, &b, nullptr, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fnr_clock_now(), 2222u);
    // The second clock is a separate slot: it holds clock_a while the main clock is clock_b.
    EXPECT_EQ(fnr_alt_clock_get(), &clock_a);

    // An engine without a clock slot leaves the installed clock alone; replacing callbacks with
    // a clock installs it again.
    EnginePtr plain = Client();
    EXPECT_EQ(fnr_clock_now(), 2222u);
    // The older engine takes the clock back, so what counts is the last call that carries a clock,
    // not the order of creation.
    fnr_engine_set_callback(c.get(), &a, nullptr);
    EXPECT_EQ(fnr_clock_now(), 1111u);
}

TEST_F(EngineTest, SetCallbackReplacesBothCopiesAndTheLogWriters)
{
    EnginePtr c = Client();
    ASSERT_NE(c, nullptr);
    // Left empty on purpose of the check below: if the call merged callbacks instead of replacing
    // them, record_line would survive in the engine's copy or in the log's.
    fnr_engine_callbacks_t ecb{};
    fnr_transport_callbacks_t tcb{};
    tcb.write_mmsg_ex = fake_mmsg_ex;
    fnr_engine_set_callback(c.get(), &ecb, &tcb);
    EXPECT_EQ(c->transport_cbs.write_mmsg_ex, &fake_mmsg_ex);
    EXPECT_EQ(c->eng_callbacks.log_write_error, nullptr);
    EXPECT_EQ(c->log->log_cbs->log_write_error, nullptr);
}

TEST_F(EngineTest, ServerDerivesTokenKeysByMd5AndClientDerivesNone)
{
    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER));
    // Lengths of 5, 9, 1 and 17 bytes, on both sides of the 16-byte MD5 digest. Hashing turns each
    // of them into a key of the same size.
    const char *strs[4] = {"alpha", "bravo key", "c", "delta-delta-delta"};
    for (int i = 0; i < 4; i++) {
        memset(cfg.token_key_strs[i], 0, sizeof(cfg.token_key_strs[i]));
        memcpy(cfg.token_key_strs[i], strs[i], strlen(strs[i]));
        cfg.token_key_lens[i] = (uint16_t)strlen(strs[i]);
    }
    cfg.token_key_index = 2;
    EnginePtr s = Server(&cfg);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->token_key_index, 2);
    for (int i = 0; i < 4; i++) {
        uint8_t want[FNR_MD5_LEN];
        fnr_md5(strs[i], strlen(strs[i]), want);
        EXPECT_EQ(0, memcmp(s->token_keys[i], want, sizeof(want))) << "key " << i;
    }

    fnr_engine_config_t ccfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&ccfg, FNR_ENGINE_CLIENT));
    // The client gets the same strings and lengths as the server, so its untouched keys are due to
    // the engine type and not to an empty config.
    memcpy(ccfg.token_key_strs, cfg.token_key_strs, sizeof(cfg.token_key_strs));
    memcpy(ccfg.token_key_lens, cfg.token_key_lens, sizeof(cfg.token_key_lens));
    EnginePtr c = Client(&ccfg);
    ASSERT_NE(c, nullptr);
    const uint8_t zero[4][FNR_TOKEN_KEY_LEN] = {};
    EXPECT_EQ(0, memcmp(c->token_keys, zero, sizeof(zero)));
}

TEST_F(EngineTest, SetConfigValidatesFirstSoAFailedCallChangesNothing)
{
    EnginePtr s = Server();
    ASSERT_NE(s, nullptr);
    fnr_engine_config_t before = *s->config;

    fnr_engine_config_t bad;
    ASSERT_EQ(0, fnr_engine_get_default_config(&bad, FNR_ENGINE_SERVER));
    // The version fields are valid by themselves. A call that copied field by field until it met
    // the bad index would already have written them.
    bad.version_count = 1;
    bad.versions[0] = FNR_VERSION_V1;
    // The four token keys have indices 0 to 3, so 4 is the first value out of range.
    bad.token_key_index = 4;   // checked after versions in the copy order
    EXPECT_EQ(-1, fnr_engine_set_config(s.get(), &bad));
    EXPECT_EQ(0, memcmp(&before, s->config, sizeof(before)));
    // Made valid again, so that the ID length is the only reason for the second refusal.
    bad.token_key_index = 0;
    bad.cid_len = 21;
    EXPECT_EQ(-1, fnr_engine_set_config(s.get(), &bad));
    EXPECT_EQ(0, memcmp(&before, s->config, sizeof(before)));
    EXPECT_EQ(-1, fnr_engine_set_config(s.get(), nullptr));
}

TEST_F(EngineTest, SetConfigAppliesButKeepsIdLengthAndResetKey)
{
    EnginePtr s = Server();
    ASSERT_NE(s, nullptr);
    uint8_t key[FNR_DEFAULT_RESET_KEY_LEN];
    // The engine made this key at random, so it has to be saved before the call to be compared
    // afterwards.
    memcpy(key, s->config->reset_token_key, sizeof(key));

    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER));
    cfg.version_count = 1;
    cfg.versions[0] = FNR_VERSION_V1;
    // A valid length that differs from the engine's 8. The call succeeds, so the value is ignored,
    // not rejected.
    cfg.cid_len = 12;
    memcpy(cfg.token_key_strs[3], "fresh", 5);
    cfg.token_key_lens[3] = 5;
    cfg.token_key_index = 3;
    ASSERT_EQ(0, fnr_engine_set_config(s.get(), &cfg));
    EXPECT_EQ(s->config->version_count, 1u);
    EXPECT_EQ(s->config->cid_len, 8);           // creation value kept
    EXPECT_EQ(s->config->reset_token_key_len, (uint64_t)FNR_DEFAULT_RESET_KEY_LEN);
    EXPECT_EQ(0, memcmp(s->config->reset_token_key, key, sizeof(key)));
    EXPECT_EQ(s->token_key_index, 3);
    uint8_t want[FNR_MD5_LEN];
    // The new string must have been hashed again by the call; storing it in the config alone would
    // leave the old token key in use.
    fnr_md5("fresh", 5, want);
    EXPECT_EQ(0, memcmp(s->token_keys[3], want, sizeof(want)));

    // A configured reset key replaces the engine's.
    memcpy(cfg.reset_token_key, "abc", 3);
    cfg.reset_token_key_len = 3;
    ASSERT_EQ(0, fnr_engine_set_config(s.get(), &cfg));
    EXPECT_EQ(s->config->reset_token_key_len, 3u);
    EXPECT_EQ(0, memcmp(s->config->reset_token_key, "abc", 3));
}

TEST_F(EngineTest, SetLogLevelChangesOnlyTheEngineLog)
{
    EnginePtr c = Client();
    ASSERT_NE(c, nullptr);
    fnr_engine_set_log_level(c.get(), FNR_LOG_DEBUG);
    EXPECT_EQ(c->log->log_level, (uint32_t)FNR_LOG_DEBUG);
    fnr_engine_set_log_level(nullptr, FNR_LOG_DEBUG);   // tolerated
}

TEST_F(EngineTest, PrivatePointerIsSetOnce)
{
    EnginePtr c = Client();
    ASSERT_NE(c, nullptr);
    int a = 0, b = 0;
    EXPECT_EQ(fnr_engine_get_private_ptr(c.get()), nullptr);
    EXPECT_EQ(0, fnr_engine_set_private_ptr(c.get(), &a));
    EXPECT_EQ(FNR_EDUP, fnr_engine_set_private_ptr(c.get(), &b));
    // Setting the pointer it already holds is refused as well: the rule is that a pointer is set,
    // not that the new one differs.
    EXPECT_EQ(FNR_EDUP, fnr_engine_set_private_ptr(c.get(), &a));
    EXPECT_EQ(fnr_engine_get_private_ptr(c.get()), &a);
}

// The registry test only compares the addresses of these two; no connection is created there that
// would call them.
int conn_create_a(fnr_conn_t *, const fnr_cid_t *, void *, void *) { return 1; }
int conn_create_b(fnr_conn_t *, const fnr_cid_t *, void *, void *) { return 2; }

// Returns a copy of the list the TLS context holds, in wire form: each name follows one byte with
// its length.
std::string tls_alpn_list(fnr_engine_t *e)
{
    const uint8_t *p = nullptr;
    size_t n = 0;
    fnr_tls_ctx_get_alpn_list(e->tls_ctx, &p, &n);
    return std::string((const char *)p, n);
}

TEST_F(EngineTest, AlpnRegistrySemantics)
{
    EnginePtr s = Server();
    ASSERT_NE(s, nullptr);
    fnr_app_proto_callbacks_t cbs_a{}, cbs_b{}, out{};
    cbs_a.conn_cbs.conn_create_notify = conn_create_a;
    cbs_b.conn_cbs.conn_create_notify = conn_create_b;
    // Contexts come from malloc because the engine frees those still registered when it is
    // destroyed. Passing a stack address here would break that.
    void *ctx_a = malloc(8);
    void *ctx_b = malloc(8);

    ASSERT_EQ(0, fnr_engine_register_alpn(s.get(), "h3", 2, &cbs_a, ctx_a));
    ASSERT_EQ(0, fnr_engine_register_alpn(s.get(), "h3-29", 5, &cbs_a, nullptr));
    // Nine bytes: 2, "h3", 5, "h3-29". The hex escapes end at the letter h, which is not a hex
    // digit.
    EXPECT_EQ(tls_alpn_list(s.get()), std::string("\x02h3\x05h3-29"));

    // A second registration of "h3" replaces callbacks and context; the TLS list is unchanged.
    ASSERT_EQ(0, fnr_engine_register_alpn(s.get(), "h3", 2, &cbs_b, ctx_b));
    EXPECT_EQ(tls_alpn_list(s.get()), std::string("\x02h3\x05h3-29"));
    ASSERT_EQ(0, fnr_engine_get_alpn_callbacks(s.get(), "h3", 2, &out));
    EXPECT_EQ(out.conn_cbs.conn_create_notify, &conn_create_b);
    EXPECT_EQ(fnr_engine_get_alpn_ctx(s.get(), "h3", 2), ctx_b);
    free(ctx_a);   // replaced: the caller's again

    // Names compare with their lengths: "h3" is not a prefix match of "h3-29".
    EXPECT_EQ(fnr_engine_get_alpn_ctx(s.get(), "h3-2", 4), nullptr);
    EXPECT_EQ(FNR_EALPN_CBS, fnr_engine_get_alpn_callbacks(s.get(), "h3x", 3, &out));
    // A missing name is reported in three ways: FNR_EALPN here, FNR_EALPN_CBS from the callback
    // lookup and null from the context lookup.
    EXPECT_EQ(FNR_EALPN, fnr_engine_unregister_alpn(s.get(), "never", 5));
    EXPECT_EQ(fnr_engine_get_alpn_ctx(s.get(), "never", 5), nullptr);

    // Argument checks.
    std::string long_name(256, 'a');
    EXPECT_EQ(FNR_EPARAM, fnr_engine_register_alpn(s.get(), nullptr, 2, &cbs_a, nullptr));
    EXPECT_EQ(FNR_EPARAM, fnr_engine_register_alpn(s.get(), "h3", 0, &cbs_a, nullptr));
    // The length of a name must fit the single length byte of the TLS list, so 256 is refused and
    // 255 is the longest accepted.
    EXPECT_EQ(FNR_EPARAM, fnr_engine_register_alpn(s.get(), long_name.data(), 256, &cbs_a, nullptr));
    EXPECT_EQ(0, fnr_engine_register_alpn(s.get(), long_name.data(), 255, &cbs_a, nullptr));
    EXPECT_EQ(FNR_EPARAM, fnr_engine_get_alpn_callbacks(s.get(), nullptr, 2, &out));
    EXPECT_EQ(FNR_EPARAM, fnr_engine_get_alpn_callbacks(s.get(), "h3", 0, &out));

    // Unregistering removes the entry and the TLS name; the context stays the caller's.
    EXPECT_EQ(0, fnr_engine_unregister_alpn(s.get(), "h3-29", 5));
    EXPECT_EQ(FNR_EALPN_CBS, fnr_engine_get_alpn_callbacks(s.get(), "h3-29", 5, &out));
    // The 255-byte name is still registered and follows in the list, so only the first three bytes
    // are compared until it is removed too.
    EXPECT_EQ(tls_alpn_list(s.get()).substr(0, 3), std::string("\x02h3"));
    EXPECT_EQ(0, fnr_engine_unregister_alpn(s.get(), long_name.data(), 255));
    EXPECT_EQ(tls_alpn_list(s.get()), std::string("\x02h3"));

    // Registration order is kept; destruction frees the remaining context (ctx_b).
    ASSERT_EQ(0, fnr_engine_register_alpn(s.get(), "h3-ext", 6, &cbs_a, nullptr));
    // The cast from list link to entry is right only while link is the first member of
    // fnr_alpn_entry_t.
    auto *first = reinterpret_cast<fnr_alpn_entry_t *>(s->alpn_reg_list.next);
    auto *second = reinterpret_cast<fnr_alpn_entry_t *>(first->link.next);
    EXPECT_STREQ(first->alpn, "h3");
    EXPECT_STREQ(second->alpn, "h3-ext");
    bool logged = false;
    for (auto &l : g_lines) logged |= l.find("|alpn registered|alpn:h3-ext|") != std::string::npos;
    // Whether the line appears depends on the engine's log level, so the expectation follows that
    // level instead of assuming a default.
    EXPECT_EQ(logged, s->log->log_level >= FNR_LOG_INFO);
}

TEST_F(EngineTest, DestroyWithEmptyTablesAndWithQueuedConnections)
{
    {
        EnginePtr empty = Server();
        ASSERT_NE(empty, nullptr);
    }
    EnginePtr s = Server();
    ASSERT_NE(s, nullptr);
    std::vector<fnr_conn_t *> conns;
    for (int i = 0; i < 40; i++) {
        fnr_conn_t *c = fake_conn(s.get());
        // Times run in opposite directions, from 1000 and 5000 for the first connection to 961 and
        // 5039 for the last, so no two connections share either value.
        c->last_ticked_time = 1000 - i;
        c->next_tick_time = 5000 + i;
        // Each connection goes into exactly one queue, 20 into each, so destruction meets it once
        // while emptying the queues.
        if (i % 2 == 0) {
            ASSERT_EQ(0, fnr_engine_add_active_queue(s.get(), c));
        } else {
            ASSERT_EQ(0, fnr_engine_add_wakeup_queue(s.get(), c));
        }
        uint8_t scid[8], dcid[8], token[16];
        memset(scid, i, sizeof(scid));
        // With i at most 39 (0x27), these bytes run from 0x80 to 0xa7 and never match a source ID,
        // and each table gets 40 different keys.
        memset(dcid, 0x80 | i, sizeof(dcid));
        memset(token, i, sizeof(token));
        // The three tables all point at the same connection, so destruction has to free their
        // entries without freeing the connection again.
        ASSERT_EQ(0, fnr_insert_conns_hash(s->conns_hash, c, scid, sizeof(scid)));
        ASSERT_EQ(0, fnr_insert_conns_hash(s->conns_hash_dcid, c, dcid, sizeof(dcid)));
        ASSERT_EQ(0, fnr_insert_conns_hash(s->conns_hash_sr_token, c, token, sizeof(token)));
        conns.push_back(c);
    }
    EXPECT_EQ(fnr_conns_pq_count(s->conns_active_pq), 20u);
    EXPECT_EQ(fnr_conns_pq_count(s->conns_wakeup_pq), 20u);
    // Destruction frees every queued connection and every table entry (the sanitizer build
    // reports anything left behind).
    s.reset();
}

} // namespace
