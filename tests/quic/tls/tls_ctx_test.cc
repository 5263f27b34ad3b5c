// Tests of the engine's TLS context. Handshakes run as plain TLS 1.3 over an in-memory BIO pair
// between SSL objects made from a client and a server context: the context's callbacks see the
// same ClientHello, tickets and certificates as they would under QUIC.
#include "quic/tls/crypto.h"
#include "quic/tls/tls_ctx.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cipher.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"
#include "tests/support/capture_log.h"
#include "tests/support/test_certs.h"

namespace {

using halyx::test::TestCerts;

using LogCapture = halyx::test::CaptureLog;

struct CtxDeleter {
    // Contexts are held through this deleter so that they are released when an ASSERT leaves a
    // test early.
    void operator()(fnr_tls_ctx_t *c) const { fnr_tls_ctx_destroy(c); }
};
using CtxPtr = std::unique_ptr<fnr_tls_ctx_t, CtxDeleter>;

// ---- what the callbacks saw ----------------------------------------------------------------

struct Recorder {
    // The vectors are written by the callbacks and read by the tests after a handshake. The result
    // and select fields go the other way: a test sets them beforehand to decide what a callback
    // answers.
    std::vector<std::string> alpns;
    // Zero accepts the protocol the server picked; the tests use 1 to refuse it and so fail the
    // handshake.
    int alpn_result = 0;
    std::vector<std::string> sessions;
    std::vector<std::string> keylog;
    // Kind and type are pushed together, so equal indexes in the two vectors describe the same
    // message.
    std::vector<uint32_t> hello_kinds;
    std::vector<uint8_t> hello_types;
    std::vector<std::string> snis;
    int cert_select_result = 0;
    // Borrowed pointers: the test that sets them keeps ownership and must keep them alive until
    // the handshake has ended.
    X509 *select_cert = nullptr;
    EVP_PKEY *select_key = nullptr;
};

// The cast is valid only because Handshake attaches a Recorder to both SSL objects. An SSL with
// other user data must not reach these callbacks.
Recorder *rec(void *ud) { return static_cast<Recorder *>(ud); }

// The lambdas capture nothing, which lets them convert to plain C function pointers. Whatever they
// need to remember goes through the user data pointer, so one callback set can serve client and
// server with separate Recorders.
fnr_tls_callbacks_t RecordingCallbacks() {
    fnr_tls_callbacks_t cbs{};
    cbs.alpn_select_cb = [](const char *alpn, size_t len, void *ud) {
        // The name is taken with its length, as ALPN names in wire format carry no terminating
        // NUL.
        rec(ud)->alpns.emplace_back(alpn, len);
        return rec(ud)->alpn_result;
    };
    cbs.session_cb = [](const char *data, size_t len, void *ud) { rec(ud)->sessions.emplace_back(data, len); };
    cbs.keylog_cb = [](const char *line, void *ud) { rec(ud)->keylog.emplace_back(line); };
    cbs.cert_select_cb = [](const char *sni, void **, void **cert, void **key, void *ud) {
        // The name is read as a C string and must not be null. The certificate and key are handed
        // out before the result is returned, so a test can supply both and still report failure.
        rec(ud)->snis.emplace_back(sni);
        *cert = rec(ud)->select_cert;
        *key = rec(ud)->select_key;
        return rec(ud)->cert_select_result;
    };
    cbs.hello_cb = [](uint32_t kind, const uint8_t *msg, size_t, void *ud) {
        rec(ud)->hello_kinds.push_back(kind);
        // The first byte of a TLS handshake message is its type, for example 1 for ClientHello and
        // 2 for ServerHello, so the message must not be empty.
        rec(ud)->hello_types.push_back(msg[0]);
    };
    return cbs;
}

// ---- handshakes ----------------------------------------------------------------------------

struct SslDeleter {
    // Freeing the SSL also frees the BIO attached to it, so no test releases a BIO of the pair
    // itself.
    void operator()(SSL *s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct HandshakeOptions {
    // A null name leaves the server name extension out altogether, as a client does that connects
    // to an IP address.
    const char *sni = "localhost";
    std::string client_alpn;  // wire format, empty for none
    // Decides whether the server's tickets permit early data. The client's session callback
    // receives only sessions that do, so a test that wants to resume must turn this on.
    bool server_early_data = false;
    bool verify_host = false;  // client requires a valid chain for "localhost"
    // A session to resume, or null for a full handshake. The caller keeps its own reference.
    SSL_SESSION *session = nullptr;
};

// The resumed flag, ALPN and peer name are filled in only when both sides finish. The verification
// result is read in either case, because a failed handshake is where it matters.
struct HandshakeResult {
    bool ok = false;
    bool resumed = false;
    std::string alpn;
    std::string peer_cn;
    long verify_result = X509_V_OK;
};

std::string PeerCommonName(SSL *ssl) {
    // This call returns a new reference, which is why the certificate is freed below.
    X509 *peer = SSL_get_peer_certificate(ssl);
    if (peer == nullptr) {
        return "";
    }
    // Zero-filled, so a subject without a common name yields an empty string, the same as having
    // no certificate.
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
    X509_free(peer);
    return cn;
}

// Tells a handshake step that merely waits for the peer from one that failed. SSL_get_error also
// looks at the thread's error queue, so it has to follow the step directly, with the value that
// step returned.
bool Pending(SSL *ssl, int rc) {
    int err = SSL_get_error(ssl, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

// Runs one handshake on a single thread by stepping both ends in turn over connected memory
// buffers. Failure is reported in the result and is not itself a test failure, since several tests
// expect it.
HandshakeResult Handshake(fnr_tls_ctx_t *client_ctx, Recorder *client_rec, fnr_tls_ctx_t *server_ctx,
                          Recorder *server_rec, const HandshakeOptions &opt = {}) {
    HandshakeResult r;
    SslPtr client(SSL_new(fnr_tls_ctx_get_ssl_ctx(client_ctx)));
    SslPtr server(SSL_new(fnr_tls_ctx_get_ssl_ctx(server_ctx)));
    // The Recorders have to be attached before the first step, because the ClientHello already
    // triggers callbacks on the server.
    EXPECT_EQ(fnr_tls_ctx_set_ssl_user_data(client.get(), client_rec), 0);
    EXPECT_EQ(fnr_tls_ctx_set_ssl_user_data(server.get(), server_rec), 0);
    BIO *cb = nullptr;
    BIO *sb = nullptr;
    BIO_new_bio_pair(&cb, 0, &sb, 0);
    // Passing the same BIO for reading and writing hands over its single reference, so each SSL
    // becomes the owner of its end.
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    if (opt.sni != nullptr) {
        SSL_set_tlsext_host_name(client.get(), opt.sni);
    }
    if (!opt.client_alpn.empty()) {
        SSL_set_alpn_protos(client.get(), reinterpret_cast<const uint8_t *>(opt.client_alpn.data()),
                            static_cast<unsigned>(opt.client_alpn.size()));
    }
    if (opt.server_early_data) {
        SSL_set_early_data_enabled(server.get(), 1);
    }
    if (opt.verify_host) {
        // Trust anchors are not loaded when a context is created, so without this call even a
        // chain that leads to the configured CA would fail.
        fnr_tls_ctx_load_trust(client_ctx);  // as a verifying connection's set-up does
        // Chain validation alone would accept a certificate for some other host. Naming the host
        // adds that check, and SSL_VERIFY_PEER makes a failure end the handshake.
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(client.get()), "localhost", std::strlen("localhost"));
        SSL_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
    }
    if (opt.session != nullptr) {
        // The session must be set before the first step, since the ClientHello carries its ticket.
        // The SSL takes its own reference.
        SSL_set_session(client.get(), opt.session);
    }

    bool client_done = false;
    bool server_done = false;
    // The client goes first because the server has nothing to answer before the ClientHello. The
    // limit of 20 rounds keeps a handshake in which both ends wait from looping forever; it then
    // counts as failed.
    for (int i = 0; i < 20 && !(client_done && server_done); i++) {
        if (!client_done) {
            int rc = SSL_do_handshake(client.get());
            if (rc == 1) {
                client_done = true;
            } else if (!Pending(client.get(), rc)) {
                break;
            }
        }
        if (!server_done) {
            int rc = SSL_do_handshake(server.get());
            if (rc == 1) {
                server_done = true;
            } else if (!Pending(server.get(), rc)) {
                break;
            }
        }
    }
    // Read before success is evaluated, so a client that rejected the certificate still reports
    // why.
    r.verify_result = SSL_get_verify_result(client.get());
    r.ok = client_done && server_done;
    if (r.ok) {
        // Over plain TLS the server's tickets leave with its first record; the client then
        // reads them (and that record).
        uint8_t buf[16];
        EXPECT_EQ(SSL_write(server.get(), "x", 1), 1);
        // The tickets are processed inside this read, and the session callback runs there. By the
        // time the function returns, the client's Recorder holds any session that was handed out.
        EXPECT_EQ(SSL_read(client.get(), buf, sizeof(buf)), 1);
        r.resumed = SSL_session_reused(client.get()) == 1;
        const uint8_t *alpn = nullptr;
        unsigned alpn_len = 0;
        SSL_get0_alpn_selected(client.get(), &alpn, &alpn_len);
        r.alpn.assign(reinterpret_cast<const char *>(alpn), alpn_len);
        r.peer_cn = PeerCommonName(client.get());
    }
    // Expected failures leave entries in the thread's error queue. Left there, they would confuse
    // SSL_get_error in the next handshake and the empty-queue check in the creation test.
    ERR_clear_error();
    return r;
}

// The memory BIO reads directly from the string and does not copy it, so the string must live
// until parsing is done. The caller owns the returned session, which is null if the text does not
// parse.
SSL_SESSION *SessionFromPem(const std::string &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    SSL_SESSION *s = PEM_read_bio_SSL_SESSION(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return s;
}

// Builds the ALPN wire format, one length byte before each name: "h3" and "h3-29" become 2, h3, 5,
// h3-29, 9 bytes in all. A name may be at most 255 bytes long for its length to fit.
std::string Wire(const std::vector<std::string> &names) {
    std::string w;
    for (const auto &n : names) {
        w += static_cast<char>(n.size());
        w += n;
    }
    return w;
}

// A ticket key with recognisable bytes: byte i is (seed + i).
std::string TicketKey(size_t len, uint8_t seed) {
    // Length 0 gives an empty string, which the resumption test uses to mean that no key is
    // configured.
    std::string k(len, '\0');
    for (size_t i = 0; i < len; i++) {
        k[i] = static_cast<char>(seed + i);
    }
    return k;
}

// ---- fixture -------------------------------------------------------------------------------

class TlsCtxTest : public ::testing::Test {
protected:
    // One set of certificates serves the whole suite. A test may add further ones to the
    // directory, but must not change those the others rely on.
    static void SetUpTestSuite() { certs_ = new TestCerts(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so no test works with certificates
    // that could not be made.
    void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error(); }

    // A server configuration over the suite's certificate; the strings live in the test.
    fnr_engine_ssl_config_t ServerConfig() {
        // The configuration holds raw pointers into these two members. Another call assigns them
        // anew, so a configuration should be used before the next one is requested.
        key_ = certs_->server_key();
        cert_ = certs_->server_cert();
        fnr_engine_ssl_config_t cfg{};
        cfg.private_key_file = key_.data();
        cfg.cert_file = cert_.data();
        return cfg;
    }
    // Callers pass temporaries for both arguments, so the two addresses are good only during the
    // creation call. The log belongs to the fixture and outlives the contexts, which are locals of
    // the tests.
    CtxPtr Server(const fnr_engine_ssl_config_t &cfg, const fnr_tls_callbacks_t &cbs) {
        return CtxPtr(fnr_tls_ctx_create(FNR_ENGINE_SERVER, &cfg, &cbs, &server_log_.log));
    }
    CtxPtr Client(const fnr_tls_callbacks_t &cbs) {
        fnr_engine_ssl_config_t cfg{};
        return CtxPtr(fnr_tls_ctx_create(FNR_ENGINE_CLIENT, &cfg, &cbs, &client_log_.log));
    }

    static TestCerts *certs_;
    std::string key_;
    std::string cert_;
    // Each role writes to its own log, so a test can tell which side reported something.
    LogCapture server_log_;
    LogCapture client_log_;
};

TestCerts *TlsCtxTest::certs_ = nullptr;

// ---- creation ------------------------------------------------------------------------------

TEST_F(TlsCtxTest, ServerCreationChecksKeyCertificateAndTicketKey) {
    std::string missing = certs_->dir() + "/absent.pem";
    std::string other_key = certs_->mismatched_key();
    std::string key48 = TicketKey(48, 1);
    std::string key80 = TicketKey(80, 1);
    // Only 48 and 80 bytes are accepted ticket key sizes. A length between them shows that the
    // size is matched exactly and not just checked against a range.
    std::string key64 = TicketKey(64, 1);
    std::string bad_groups = "P-999";

    // The edit is a plain function pointer, so its lambda cannot capture the strings above. They
    // are passed in as a vector and picked by position, which means the order of that vector must
    // match the indexes in the table.
    struct Case {
        const char *name;
        void (*edit)(fnr_engine_ssl_config_t &, const std::vector<std::string *> &);
        bool ok;
        const char *log;
    };
    // Strings the edits point the configuration at, by index.
    std::vector<std::string *> s = {&missing, &other_key, &key48, &key80, &key64, &bad_groups};
    // A null log entry means that the messages are not checked for that case.
    const Case cases[] = {
        {"good, no ticket key", [](auto &, auto &) {}, true,
         "|no session ticket key configured, generated one for this run|"},
        {"no private key file", [](auto &c, auto &) { c.private_key_file = nullptr; }, false, "|no private key file|"},
        {"empty private key file", [](auto &c, auto &) { c.private_key_file = const_cast<char *>(""); }, false,
         "|no private key file|"},
        {"no cert file", [](auto &c, auto &) { c.cert_file = nullptr; }, false, "|no cert file|"},
        {"key file absent", [](auto &c, auto &v) { c.private_key_file = v[0]->data(); }, false,
         "|SSL_CTX_use_PrivateKey_file| error info:"},
        {"cert file absent", [](auto &c, auto &v) { c.cert_file = v[0]->data(); }, false,
         "|SSL_CTX_use_PrivateKey_file| error info:"},
        {"mismatched key", [](auto &c, auto &v) { c.private_key_file = v[1]->data(); }, false,
         "|SSL_CTX_check_private_key| error info:"},
        {"48-byte ticket key",
         [](auto &c, auto &v) {
             c.session_ticket_key_data = v[2]->data();
             c.session_ticket_key_len = 48;
         },
         true, nullptr},
        {"80-byte ticket key",
         [](auto &c, auto &v) {
             c.session_ticket_key_data = v[3]->data();
             c.session_ticket_key_len = 80;
         },
         true, nullptr},
        {"64-byte ticket key",
         [](auto &c, auto &v) {
             c.session_ticket_key_data = v[4]->data();
             c.session_ticket_key_len = 64;
         },
         false, "|read session ticket key error|"},
        {"ticket key length without data", [](auto &c, auto &) { c.session_ticket_key_len = 48; }, false,
         "|read session ticket key error|"},
        {"unknown group", [](auto &c, auto &v) { c.groups = v[5]->data(); }, false,
         "|SSL_CTX_set1_groups_list failed| error info:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, or a message from an earlier one could satisfy the check below.
        server_log_.lines.clear();
        // Every case starts from a configuration that works and changes one aspect of it, so a
        // refusal comes from that change.
        fnr_engine_ssl_config_t cfg = ServerConfig();
        c.edit(cfg, s);
        CtxPtr ctx = Server(cfg, {});
        EXPECT_EQ(ctx != nullptr, c.ok) << server_log_.all();
        if (c.log != nullptr) {
            EXPECT_TRUE(server_log_.has(c.log)) << server_log_.all();
        }
        if (ctx != nullptr) {
            EXPECT_EQ(fnr_tls_ctx_get_type(ctx.get()), FNR_ENGINE_SERVER);
            // Without a configured key the server makes an 80-byte one of its own.
            EXPECT_EQ(fnr_tls_ctx_get_ticket_key(ctx.get())->size,
                      cfg.session_ticket_key_len != 0 ? cfg.session_ticket_key_len : FNR_TLS_TICKET_KEY_LEN_80);
        }
        // A failed creation leaves nothing in BoringSSL's error queue for the next user.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(TlsCtxTest, ClientNeedsNoCertificateAndRecordsCipherList) {
    // With every other field zero there is no key or certificate file. The server refuses exactly
    // that, but a client has nothing to present.
    fnr_engine_ssl_config_t cfg{};
    std::string ciphers = "TLS_AES_256_GCM_SHA384";
    cfg.ciphers = ciphers.data();
    CtxPtr ctx(fnr_tls_ctx_create(FNR_ENGINE_CLIENT, &cfg, nullptr, &client_log_.log));
    ASSERT_NE(ctx, nullptr) << client_log_.all();
    EXPECT_EQ(fnr_tls_ctx_get_type(ctx.get()), FNR_ENGINE_CLIENT);
    EXPECT_TRUE(client_log_.has("|set cipher suites suc|ciphers:TLS_AES_256_GCM_SHA384"));
    // QUIC requires TLS 1.3, so the lower and upper limits are both set to it.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(fnr_tls_ctx_get_ssl_ctx(ctx.get())), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(fnr_tls_ctx_get_ssl_ctx(ctx.get())), TLS1_3_VERSION);

    // Without a configured list nothing is claimed; a NULL configuration reads as all zero.
    client_log_.lines.clear();
    // Both the configuration and the callbacks are null here, so creation must not read through
    // either.
    CtxPtr plain(fnr_tls_ctx_create(FNR_ENGINE_CLIENT, nullptr, nullptr, &client_log_.log));
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(client_log_.has("|set cipher suites suc|"));
}

// A cipher list names TLS 1.3 suites only; the context answers which suites a handshake may
// settle on. Anything else stops the context from being made.
TEST_F(TlsCtxTest, CipherListIsCheckedAndLimitsTheSuites) {
    struct Case {
        const char *list;
        bool valid;
        bool aes128 = false, aes256 = false, chacha = false;   // allowed suites of a valid list
    };
    // The third list shows that names match without regard to case and that several may be joined
    // by colons. A leading, trailing or doubled colon makes an empty name, which invalidates the
    // list, and so does a name one character too short or too long.
    const Case cases[] = {
        {FNR_TLS_DEFAULT_CIPHERS, true, true, true, true},
        {"TLS_AES_256_GCM_SHA384", true, false, true, false},
        {"tls_chacha20_poly1305_sha256:TLS_AES_128_GCM_SHA256", true, true, false, true},
        {"NOPE", false},
        {"TLS_AES_128_GCM_SHA256:", false},
        {":TLS_AES_128_GCM_SHA256", false},
        {"TLS_AES_128_GCM_SHA256::TLS_AES_256_GCM_SHA384", false},
        {"TLS_AES_128_GCM_SHA2", false},
        {"TLS_AES_128_GCM_SHA256X", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // The separate check and context creation must agree, so that a list which passes the
        // check does not fail later for its names.
        EXPECT_EQ(fnr_tls_cipher_list_check(c.list), c.valid ? FNR_OK : FNR_EPARAM);
        fnr_engine_ssl_config_t cfg{};
        // The configuration wants a mutable pointer, so the literal is copied into a string that
        // lives through creation.
        std::string list = c.list;
        cfg.ciphers = list.data();
        client_log_.lines.clear();
        CtxPtr ctx(fnr_tls_ctx_create(FNR_ENGINE_CLIENT, &cfg, nullptr, &client_log_.log));
        if (!c.valid) {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_TRUE(client_log_.has("|unknown cipher suite|")) << client_log_.all();
            continue;
        }
        ASSERT_NE(ctx, nullptr) << client_log_.all();
        EXPECT_EQ(fnr_tls_ctx_suite_allowed(ctx.get(), FNR_CIPHER_ID_AES_128_GCM), c.aes128);
        EXPECT_EQ(fnr_tls_ctx_suite_allowed(ctx.get(), FNR_CIPHER_ID_AES_256_GCM), c.aes256);
        EXPECT_EQ(fnr_tls_ctx_suite_allowed(ctx.get(), FNR_CIPHER_ID_CHACHA20_POLY1305), c.chacha);
        EXPECT_FALSE(fnr_tls_ctx_suite_allowed(ctx.get(), 0x0300C02F));   // a TLS 1.2 suite
    }
    // A null list is an error here, although a configuration without a cipher list is accepted by
    // the context.
    EXPECT_EQ(fnr_tls_cipher_list_check(nullptr), FNR_EPARAM);
}

TEST_F(TlsCtxTest, TicketKeyLayoutsSplitNameHmacAndAesKeys) {
    struct Case {
        size_t len;
        // Offsets and lengths within the configured key. The 16-byte name always comes first, but
        // the order of the other two parts differs between the layouts.
        size_t aes_off, aes_len, hmac_off, hmac_len;
    };
    // In the 48-byte layout the AES key is at 16 to 31 and the HMAC key at 32 to 47. In the
    // 80-byte one the HMAC key is at 16 to 47 and the AES key at 48 to 79. With seed 7, byte 16 is
    // 23 and byte 48 is 55, so reading a part from the wrong offset shows up as a mismatch.
    for (const Case c : {Case{48, 16, 16, 32, 16}, Case{80, 48, 32, 16, 32}}) {
        SCOPED_TRACE(c.len);
        std::string key = TicketKey(c.len, 7);
        fnr_engine_ssl_config_t cfg = ServerConfig();
        cfg.session_ticket_key_data = key.data();
        cfg.session_ticket_key_len = c.len;
        CtxPtr ctx = Server(cfg, {});
        ASSERT_NE(ctx, nullptr) << server_log_.all();
        const fnr_tls_ticket_key_t *k = fnr_tls_ctx_get_ticket_key(ctx.get());
        EXPECT_EQ(k->size, c.len);
        EXPECT_EQ(0, std::memcmp(k->name, key.data(), 16));
        EXPECT_EQ(0, std::memcmp(k->aes_key, key.data() + c.aes_off, c.aes_len));
        EXPECT_EQ(0, std::memcmp(k->hmac_key, key.data() + c.hmac_off, c.hmac_len));
    }
}

// ---- ALPN list -----------------------------------------------------------------------------

std::string AlpnList(fnr_tls_ctx_t *ctx) {
    // Returns a copy of the list as it stands now, so the result does not change with later
    // registrations.
    const uint8_t *p = nullptr;
    size_t len = 0;
    fnr_tls_ctx_get_alpn_list(ctx, &p, &len);
    return std::string(reinterpret_cast<const char *>(p), len);
}

TEST_F(TlsCtxTest, AlpnRegisterAndUnregisterKeepWireList) {
    CtxPtr ctx = Client({});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(AlpnList(ctx.get()), "");

    ASSERT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), "h3", 2), 0);
    EXPECT_TRUE(client_log_.has(std::string("|alpn registered|alpn:h3|alpn_list:") + Wire({"h3"})))
        << client_log_.all();
    ASSERT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), "h3-29", 5), 0);
    ASSERT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), "h3", 2), 0);
    ASSERT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), "halyx", 5), 0);
    // Registration appends and does not look for duplicates, so order and repetition are both
    // kept. The order matters, because the server prefers earlier entries.
    EXPECT_EQ(AlpnList(ctx.get()), Wire({"h3", "h3-29", "h3", "halyx"}));

    // A name registered twice loses only its first entry; the gap closes.
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "h3", 2), 0);
    EXPECT_EQ(AlpnList(ctx.get()), Wire({"h3-29", "h3", "halyx"}));
    // Matching is by exact length and bytes: a prefix or a longer name is not the entry.
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "h3-", 3), FNR_EALPN);
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "halyx2", 6), FNR_EALPN);
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "halyx", 5), 0);
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "h3-29", 5), 0);
    EXPECT_EQ(AlpnList(ctx.get()), Wire({"h3"}));
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "h3", 2), 0);
    EXPECT_EQ(AlpnList(ctx.get()), "");
    // Removing from an empty list is reported as an unknown name. Malformed arguments get the
    // other error code, tested below.
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "h3", 2), FNR_EALPN);

    // Bad arguments; a length byte cannot say more than 255.
    std::string long_name(256, 'a');
    EXPECT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), nullptr, 2), FNR_EPARAM);
    EXPECT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), "h3", 0), FNR_EPARAM);
    EXPECT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), long_name.data(), 256), FNR_EPARAM);
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), nullptr, 2), FNR_EPARAM);
    EXPECT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), "h3", 0), FNR_EPARAM);
    // None of the refused calls may have changed the list.
    EXPECT_EQ(AlpnList(ctx.get()), "");
}

TEST_F(TlsCtxTest, AlpnListGrowsOverManyEntries) {
    CtxPtr ctx = Client({});
    ASSERT_NE(ctx, nullptr);
    // Registration logs the whole list each time, and the list grows large here, so the level is
    // set to errors only.
    client_log_.log.log_level = FNR_LOG_ERROR;
    std::vector<std::string> names;
    for (size_t i = 0; i < 200; i++) {
        // Lengths run from 1 to 255: i = 0 gives 1, i = 1 gives 38 and i = 7 gives 1 + 259 % 255 =
        // 5. As 37 and 255 share no factor, no length repeats within 200 names. All names
        // therefore differ, and unregistering one cannot remove another by mistake.
        names.push_back(std::string(1 + (i * 37) % 255, static_cast<char>('a' + i % 26)));
        ASSERT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), names.back().data(), names.back().size()), 0);
    }
    EXPECT_EQ(AlpnList(ctx.get()), Wire(names));
    // Taking out every second entry closes gaps throughout the list, between neighbours of varying
    // length. The odd-numbered names must remain in their original order.
    for (size_t i = 0; i < names.size(); i += 2) {
        ASSERT_EQ(fnr_tls_ctx_unregister_alpn(ctx.get(), names[i].data(), names[i].size()), 0);
    }
    std::vector<std::string> left;
    for (size_t i = 1; i < names.size(); i += 2) {
        left.push_back(names[i]);
    }
    EXPECT_EQ(AlpnList(ctx.get()), Wire(left));
}

// ---- handshakes: ALPN, certificates, observers ---------------------------------------------

TEST_F(TlsCtxTest, ServerSelectsFirstRegisteredAlpnTheClientOffers) {
    fnr_tls_callbacks_t cbs = RecordingCallbacks();
    CtxPtr server = Server(ServerConfig(), cbs);
    CtxPtr client = Client(cbs);
    ASSERT_NE(server, nullptr) << server_log_.all();
    ASSERT_NE(client, nullptr) << client_log_.all();
    // The registration order is the server's preference: h3 wins whenever the client offers it,
    // even if the client lists h3-29 first.
    ASSERT_EQ(fnr_tls_ctx_register_alpn(server.get(), "h3", 2), 0);
    ASSERT_EQ(fnr_tls_ctx_register_alpn(server.get(), "h3-29", 5), 0);

    struct Case {
        const char *name;
        std::vector<std::string> offer;
        int cb_result;
        bool ok;
        const char *selected;
    };
    const Case cases[] = {
        {"client prefers h3-29", {"h3-29", "h3"}, 0, true, "h3"},
        {"only h3-29 in common", {"foo", "h3-29"}, 0, true, "h3-29"},
        {"callback refuses", {"h3"}, 1, false, nullptr},
        {"nothing in common", {"foo", "h2"}, 0, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder cr;
        Recorder sr;
        // Set only on the server's Recorder, since it is the server that selects the protocol and
        // asks the callback about it.
        sr.alpn_result = c.cb_result;
        server_log_.lines.clear();
        HandshakeOptions opt;
        opt.client_alpn = Wire(c.offer);
        HandshakeResult r = Handshake(client.get(), &cr, server.get(), &sr, opt);
        EXPECT_EQ(r.ok, c.ok);
        if (c.selected != nullptr) {
            // The client's view of the negotiated protocol and the server's callback must agree.
            // The one-element vector also shows that the callback ran once, with the chosen name
            // and not with the whole offer.
            EXPECT_EQ(r.alpn, c.selected);
            EXPECT_EQ(sr.alpns, std::vector<std::string>{c.selected});
        }
        // Two cases begin their offer with "foo", but one of them still succeeds through h3-29.
        // The second condition leaves only the case with nothing in common, where the callback has
        // no name to be asked about.
        if (c.offer[0] == "foo" && !c.ok) {
            EXPECT_TRUE(server_log_.has("|select proto error|in:" + Wire(c.offer))) << server_log_.all();
            EXPECT_TRUE(sr.alpns.empty());
        }
    }
}

TEST_F(TlsCtxTest, ServerWithoutRegisteredAlpnRefusesAlpnClients) {
    CtxPtr server = Server(ServerConfig(), {});
    CtxPtr client = Client({});
    ASSERT_NE(server, nullptr);
    Recorder cr;
    Recorder sr;
    HandshakeOptions opt;
    // The offer itself is what fails: the same kind of server completes a handshake with a client
    // that sends no ALPN, as the certificate tests below do.
    opt.client_alpn = Wire({"h3"});
    EXPECT_FALSE(Handshake(client.get(), &cr, server.get(), &sr, opt).ok);
    EXPECT_TRUE(server_log_.has("|select proto error|in:"));
}

TEST_F(TlsCtxTest, CertificateSelectionBySni) {
    // Creates a second certificate with its key in the suite's directory, under a name that
    // differs from the default "localhost". The peer's common name then tells which of the two was
    // served.
    ASSERT_TRUE(certs_->IssueServerCert("other", {"other.halyx"})) << certs_->error();
    BIO *cb = BIO_new_file(certs_->path("other.pem").c_str(), "r");
    BIO *kb = BIO_new_file(certs_->path("other.key").c_str(), "r");
    X509 *other_cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY *other_key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    ASSERT_NE(other_cert, nullptr);
    ASSERT_NE(other_key, nullptr);

    // Both servers have the same default certificate and differ only in whether a selection
    // callback is installed.
    CtxPtr with_cb = Server(ServerConfig(), RecordingCallbacks());
    CtxPtr without_cb = Server(ServerConfig(), {});
    CtxPtr client = Client({});
    ASSERT_NE(with_cb, nullptr);
    ASSERT_NE(without_cb, nullptr);

    struct Case {
        const char *name;
        fnr_tls_ctx_t *server;
        const char *sni;
        int cb_result;
        bool give_key;
        bool ok;
        const char *peer_cn;
        const char *log;
    };
    // The callback's certificate is used only when it returns 0 and supplies both certificate and
    // key. Otherwise the server falls back to its own certificate and the handshake still
    // completes. The client does not verify here, so a certificate for another name is no
    // obstacle.
    const Case cases[] = {
        {"callback picks a certificate", with_cb.get(), "other.halyx", 0, true, true, "other.halyx", nullptr},
        {"callback fails: context certificate", with_cb.get(), "other.halyx", -5, true, true, "localhost",
         "|cert cb error|sni:other.halyx|ret:-5"},
        {"no key: context certificate", with_cb.get(), "other.halyx", 0, false, true, "localhost",
         "|cert chain or key empty|sni:other.halyx"},
        {"no callback: context certificate", without_cb.get(), "test.halyx", 0, true, true, "localhost", nullptr},
        // A client that reached the server by IP address sends no server name.
        {"no SNI with a callback: context certificate", with_cb.get(), nullptr, 0, true, true, "localhost",
         "|hostname is NULL"},
        {"no SNI without a callback: context certificate", without_cb.get(), nullptr, 0, true, true, "localhost",
         "|hostname is NULL"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_log_.lines.clear();
        Recorder cr;
        Recorder sr;
        sr.cert_select_result = c.cb_result;
        // The certificate is supplied even in the case returning -5, so there the fallback is due
        // to the return value and not to a missing pointer.
        sr.select_cert = other_cert;
        sr.select_key = c.give_key ? other_key : nullptr;
        HandshakeOptions opt;
        opt.sni = c.sni;
        HandshakeResult r = Handshake(client.get(), &cr, c.server, &sr, opt);
        EXPECT_EQ(r.ok, c.ok) << server_log_.all();
        if (c.peer_cn != nullptr) {
            EXPECT_EQ(r.peer_cn, c.peer_cn);
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(server_log_.has(c.log)) << server_log_.all();
        }
        if (c.server == with_cb.get() && c.sni != nullptr) {
            // The callback is asked exactly once, including the cases whose answer is then not
            // used.
            EXPECT_EQ(sr.snis, std::vector<std::string>{c.sni});
        }
        if (c.sni == nullptr) {
            EXPECT_TRUE(sr.snis.empty());   // no name, no selection
        }
    }
    // The Recorders only borrowed these objects, so the test gives up its own references once the
    // last handshake is over.
    X509_free(other_cert);
    EVP_PKEY_free(other_key);
}

TEST_F(TlsCtxTest, HelloAndKeyLogObservers) {
    fnr_tls_callbacks_t cbs = RecordingCallbacks();
    CtxPtr server = Server(ServerConfig(), cbs);
    CtxPtr client = Client(cbs);
    ASSERT_NE(server, nullptr);
    Recorder cr;
    Recorder sr;
    ASSERT_TRUE(Handshake(client.get(), &cr, server.get(), &sr).ok);
    // The server reports the ClientHello it received, then the ServerHello it sent.
    EXPECT_EQ(sr.hello_kinds, (std::vector<uint32_t>{0, 1}));
    // In TLS the handshake type is 1 for ClientHello and 2 for ServerHello, matching the received
    // and sent kinds above.
    EXPECT_EQ(sr.hello_types, (std::vector<uint8_t>{1, 2}));
    // The client was made with the same callbacks, yet it reports no hello: only the server side
    // does.
    EXPECT_TRUE(cr.hello_kinds.empty());
    ASSERT_FALSE(cr.keylog.empty());
    bool found = false;
    for (const auto &l : cr.keylog) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The trailing space keeps a longer label from matching.
        found = found || l.rfind("CLIENT_HANDSHAKE_TRAFFIC_SECRET ", 0) == 0;
    }
    EXPECT_TRUE(found);

    // Without the two slots nothing is installed and nothing is reported.
    CtxPtr quiet = Server(ServerConfig(), {});
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(SSL_CTX_get_keylog_callback(fnr_tls_ctx_get_ssl_ctx(quiet.get())), nullptr);
}

// ---- trust anchors -------------------------------------------------------------------------

// Sets or clears one environment variable for the life of the object.
class EnvVar {
public:
    // The environment belongs to the whole process, so the change is visible beyond the test that
    // makes it until the object is destroyed. The name is kept as a pointer and must outlive the
    // object, as the literals used here do.
    EnvVar(const char *name, const std::optional<std::string> &value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            // Copied at once, because the text getenv points to may no longer be valid after
            // setenv or unsetenv.
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        // A variable that did not exist before is removed again and not left behind empty, since
        // an empty value and an absent one can mean different things to a reader.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST_F(TlsCtxTest, ClientTrustsCasNamedBySslCertFileOrDir) {
    CtxPtr server = Server(ServerConfig(), {});
    ASSERT_NE(server, nullptr);
    struct Case {
        const char *name;
        std::optional<std::string> file;
        std::optional<std::string> dir;
        bool ok;
    };
    // The suite's CA is not among the system's anchors, so the first case must fail. It shows that
    // the other two succeed because of the variable they set.
    const Case cases[] = {
        {"system anchors only", std::nullopt, std::nullopt, false},
        {"SSL_CERT_FILE", certs_->ca_cert(), std::nullopt, true},
        {"SSL_CERT_DIR", std::nullopt, certs_->ca_dir(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The variables have to stay in place through the handshake and not just through context
        // creation, because that is when the anchors are loaded.
        EnvVar file("SSL_CERT_FILE", c.file);
        EnvVar dir("SSL_CERT_DIR", c.dir);
        // A new client for each case: a context loads its anchors once, so a reused one would keep
        // those of the previous case.
        CtxPtr client = Client({});
        ASSERT_NE(client, nullptr) << client_log_.all();
        Recorder cr;
        Recorder sr;
        HandshakeOptions opt;
        opt.verify_host = true;
        HandshakeResult r = Handshake(client.get(), &cr, server.get(), &sr, opt);
        EXPECT_EQ(r.ok, c.ok);
        // The exact error matters: the chain must fail for want of a known issuer, not over the
        // host name or the dates.
        EXPECT_EQ(r.verify_result, c.ok ? X509_V_OK : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    }
}

// The CA bundle is parsed only once a connection verifies: a client that never verifies never
// pays for it, and a second verifying connection does not load it again; a server, which never
// verifies its peer, never loads it (fnr_tls_ctx_load_trust leaves it alone too).
TEST_F(TlsCtxTest, ClientLoadsTrustAnchorsOnlyForVerification) {
    // The file supplies one CA and the directory variable is removed, which is why the store is
    // expected to hold exactly one object after loading.
    EnvVar file("SSL_CERT_FILE", certs_->ca_cert());
    EnvVar dir("SSL_CERT_DIR", std::nullopt);
    CtxPtr server = Server(ServerConfig(), {});
    ASSERT_NE(server, nullptr);
    // The store belongs to the SSL_CTX and is only looked at here, so it is not released.
    X509_STORE *server_store = SSL_CTX_get_cert_store(fnr_tls_ctx_get_ssl_ctx(server.get()));
    EXPECT_EQ(0u, sk_X509_OBJECT_num(X509_STORE_get0_objects(server_store))) << "server: nothing at creation";
    fnr_tls_ctx_load_trust(server.get());
    EXPECT_EQ(0u, sk_X509_OBJECT_num(X509_STORE_get0_objects(server_store))) << "server: never";
    CtxPtr client = Client({});
    ASSERT_NE(client, nullptr) << client_log_.all();
    // Taken before anything is loaded and read again afterwards, so loading has to fill this same
    // store and not install another in its place.
    X509_STORE *store = SSL_CTX_get_cert_store(fnr_tls_ctx_get_ssl_ctx(client.get()));
    EXPECT_EQ(0u, sk_X509_OBJECT_num(X509_STORE_get0_objects(store))) << "nothing loaded at creation";
    fnr_tls_ctx_load_trust(client.get());
    EXPECT_EQ(1u, sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
    fnr_tls_ctx_load_trust(client.get());
    EXPECT_EQ(1u, sk_X509_OBJECT_num(X509_STORE_get0_objects(store))) << "loaded once";
}

// ---- session tickets -----------------------------------------------------------------------

TEST_F(TlsCtxTest, TicketKeyCallbackSetsUpCipherAndRefusesUnknownName) {
    for (size_t len : {48, 80}) {
        SCOPED_TRACE(len);
        std::string key = TicketKey(len, 3);
        fnr_engine_ssl_config_t cfg = ServerConfig();
        cfg.session_ticket_key_data = key.data();
        cfg.session_ticket_key_len = len;
        CtxPtr ctx = Server(cfg, {});
        ASSERT_NE(ctx, nullptr);
        // The callback finds the ticket key through the SSL's context, so it needs a real SSL even
        // though no handshake takes place.
        SslPtr ssl(SSL_new(fnr_tls_ctx_get_ssl_ctx(ctx.get())));

        uint8_t name[16] = {};
        uint8_t iv[16] = {};
        bssl::ScopedEVP_CIPHER_CTX cipher;
        bssl::ScopedHMAC_CTX hmac;
        // The last argument gives the direction. With 1 the callback fills in the key name and IV
        // that travel with the ticket, and prepares the cipher and HMAC for sealing. With 0 it
        // reads the name and IV it is given.
        ASSERT_EQ(fnr_ssl_session_ticket_key_cb(ssl.get(), name, iv, cipher.get(), hmac.get(), 1), 1);
        EXPECT_EQ(0, std::memcmp(name, key.data(), 16));
        // The cipher follows the AES part of the layout: 16 bytes in the 48-byte key and 32 in the
        // 80-byte one. The HMAC is 32 bytes long in both cases.
        EXPECT_EQ(EVP_CIPHER_CTX_cipher(cipher.get()), len == 48 ? EVP_aes_128_cbc() : EVP_aes_256_cbc());
        EXPECT_EQ(HMAC_size(hmac.get()), 32u);

        // Encrypt a block, then decrypt it through the callback's decrypt set-up.
        uint8_t plain[16] = "halyx ticket...";
        // CBC padding adds a whole block when the input already fills one, so 16 bytes of text
        // become 16 + 16 = 32.
        uint8_t sealed[32];
        int n = 0;
        int m = 0;
        ASSERT_EQ(EVP_EncryptUpdate(cipher.get(), sealed, &n, plain, sizeof(plain)), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(cipher.get(), sealed + n, &m), 1);
        bssl::ScopedEVP_CIPHER_CTX decipher;
        bssl::ScopedHMAC_CTX hmac2;
        // Uses the name and IV written by the sealing call, with fresh contexts, so only those two
        // values and the configured key link the two directions.
        ASSERT_EQ(fnr_ssl_session_ticket_key_cb(ssl.get(), name, iv, decipher.get(), hmac2.get(), 0), 1);
        // Decryption may need one block more than its input while it handles the padding: 32 + 16
        // = 48.
        uint8_t opened[48];
        int a = 0;
        int b = 0;
        ASSERT_EQ(EVP_DecryptUpdate(decipher.get(), opened, &a, sealed, n + m), 1);
        ASSERT_EQ(EVP_DecryptFinal_ex(decipher.get(), opened + a, &b), 1);
        ASSERT_EQ(a + b, 16);
        EXPECT_EQ(0, std::memcmp(opened, plain, 16));

        // A ticket under another key name: 0, "decrypt failed", which BoringSSL answers with a
        // full handshake (-1 would abort it).
        name[0] ^= 0xff;
        // Fresh contexts again, so that nothing set up by the successful call above carries over.
        bssl::ScopedEVP_CIPHER_CTX other;
        bssl::ScopedHMAC_CTX hmac3;
        EXPECT_EQ(fnr_ssl_session_ticket_key_cb(ssl.get(), name, iv, other.get(), hmac3.get(), 0), 0);
        EXPECT_TRUE(server_log_.has("|ssl session ticket decrypt, key name not match|"));
    }
}

TEST_F(TlsCtxTest, TicketsResumeUnderTheSameKeyAndFallBackUnderAnother) {
    // Length 0: no key configured, each server generates its own.
    for (size_t len : {0, 48, 80}) {
        SCOPED_TRACE(len);
        std::string key = TicketKey(len, 11);
        // The key name is the first 16 bytes: 11 to 26 for the first server and 99 to 114 for this
        // one. The second server therefore recognises the foreign ticket by its name and never
        // tries to decrypt it.
        std::string other_key = TicketKey(len, 99);  // another name too
        fnr_engine_ssl_config_t cfg = ServerConfig();
        cfg.session_ticket_key_data = key.data();
        // For length 0 the data pointer is set but the length is 0, which counts as no key
        // configured. The two servers then generate different keys, so the same expectations hold.
        cfg.session_ticket_key_len = len;
        CtxPtr server = Server(cfg, {});
        cfg.session_ticket_key_data = other_key.data();
        CtxPtr other_server = Server(cfg, {});
        CtxPtr client = Client(RecordingCallbacks());
        ASSERT_NE(server, nullptr);
        ASSERT_NE(other_server, nullptr);
        ASSERT_NE(client, nullptr);

        Recorder cr;
        Recorder sr;
        HandshakeOptions opt;
        // Without early data on the server the client's session callback would receive nothing,
        // and there would be no session to resume.
        opt.server_early_data = true;
        HandshakeResult first = Handshake(client.get(), &cr, server.get(), &sr, opt);
        ASSERT_TRUE(first.ok);
        EXPECT_FALSE(first.resumed);
        // The loop below reads the first session, so an empty list has to end the test here.
        ASSERT_FALSE(cr.sessions.empty());
        EXPECT_NE(cr.sessions[0].find("-----BEGIN SSL SESSION PARAMETERS-----"), std::string::npos);

        for (bool same_key : {true, false}) {
            SCOPED_TRACE(same_key ? "same key" : "other key");
            // Parsed from the PEM text for each attempt, as a client would do that stored the
            // session between runs. The pointer owns this copy until the iteration ends.
            bssl::UniquePtr<SSL_SESSION> session(SessionFromPem(cr.sessions[0]));
            ASSERT_NE(session, nullptr);
            Recorder cr2;
            Recorder sr2;
            server_log_.lines.clear();
            HandshakeOptions again;
            again.session = session.get();
            HandshakeResult r =
                Handshake(client.get(), &cr2, same_key ? server.get() : other_server.get(), &sr2, again);
            // Meeting a ticket it cannot open must not cost the server the connection: the
            // handshake succeeds in both cases, and only resumption is lost.
            EXPECT_TRUE(r.ok) << server_log_.all();
            EXPECT_EQ(r.resumed, same_key);
            EXPECT_EQ(server_log_.has("|ssl session ticket decrypt, key name not match|"), !same_key);
        }
    }
}

TEST_F(TlsCtxTest, SessionsWithoutEarlyDataAreNotHandedOut) {
    CtxPtr server = Server(ServerConfig(), {});
    CtxPtr client = Client(RecordingCallbacks());
    ASSERT_NE(server, nullptr);
    Recorder cr;
    Recorder sr;
    // The default options leave early data off on the server. The ticket still reaches the client,
    // whose context drops the session and logs why without calling the callback.
    ASSERT_TRUE(Handshake(client.get(), &cr, server.get(), &sr).ok);
    EXPECT_TRUE(cr.sessions.empty());
    EXPECT_TRUE(client_log_.has("|early data is not enabled|")) << client_log_.all();
}

TEST_F(TlsCtxTest, SslOutlivingItsContextFindsNoContext) {
    CtxPtr client = Client({});
    SslPtr ssl(SSL_new(fnr_tls_ctx_get_ssl_ctx(client.get())));
    // Only the address of this variable is used, to see that the same pointer comes back.
    int marker = 0;
    ASSERT_EQ(fnr_tls_ctx_set_ssl_user_data(ssl.get(), &marker), 0);
    EXPECT_EQ(fnr_tls_ctx_from_ssl(ssl.get()), client.get());
    EXPECT_EQ(fnr_tls_ctx_get_ssl_user_data(ssl.get()), &marker);
    // The SSL holds its own reference to the SSL_CTX and stays valid, while the engine's context
    // around it is gone. Looking that context up has to give null from here on and not the old
    // pointer.
    client.reset();
    EXPECT_EQ(fnr_tls_ctx_from_ssl(ssl.get()), nullptr);
    fnr_tls_keylog_cb(ssl.get(), "CLIENT_RANDOM x y");  // no context: nothing to call, no crash
}

}  // namespace
