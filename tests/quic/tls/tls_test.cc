// Tests of the TLS instance. A client and a server instance, each made from its own context,
// run the QUIC handshake in memory: every byte one side's crypto_data_cb receives at a level is
// handed to the other side's fnr_tls_process_crypto_data at the same level. Keys are checked by
// sealing with one side's protection object and opening with the other's.
#include "quic/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"
#include "quic/transport/conn.h"
#include "tests/support/capture_log.h"
#include "tests/support/test_certs.h"

namespace {

using halyx::test::TestCerts;

// These are TLS alert descriptions as plain numbers. error_cb hands over the alert itself, so
// Endpoint::errors is compared with them directly, with no QUIC error offset added.
constexpr int kAlertBadCertificate = 42;
constexpr int kAlertUnknownCa = 48;
constexpr int kAlertMissingExtension = 109;
constexpr int kAlertNoApplicationProtocol = 120;

using LogCapture = halyx::test::CaptureLog;

// One side of a handshake: its connection record (the callbacks' user data), its TLS instance
// and what its callbacks saw.
struct Endpoint {
    // Owned here and allocated in the constructor. Only user_data is set; the rest starts as zero,
    // so the conn_flag bits a test finds later were set during the handshake.
    fnr_conn_t *conn = nullptr;
    // Null until MakeClient or MakeServer fills it, and still null when fnr_tls_create refuses the
    // configuration. Owned by the endpoint.
    fnr_tls_t *tls = nullptr;
    std::vector<uint8_t> out[FNR_ENC_LEV_MAX];  // handshake bytes not yet delivered
    // Returned by crypto_data_cb for each chunk. Any value but 0 makes the handshake step that
    // produced the bytes fail, although the bytes are still queued in `out`.
    int crypto_data_result = 0;
    // One entry per callback call rather than just the last value, so that a repeated report shows
    // up as a second element.
    std::vector<std::string> tps;
    std::vector<std::vector<bool>> levels_at_tp;  // which levels had an object at the report
    std::vector<int> errors;
    int completed = 0;
    std::vector<std::string> sessions;
    size_t keylog_lines = 0;
    std::vector<uint32_t> hellos;
    std::vector<std::string> alpns;
    int verify_calls = 0;
    size_t verify_chain_len = 0;
    int verify_result = 1;  // refuse unless a test accepts

    // The library knows only the connection record, so the record points back at the endpoint.
    // That pointer is fixed to this address, which is why an Endpoint must stay where it was
    // built.
    Endpoint() {
        conn = static_cast<fnr_conn_t *>(std::calloc(1, sizeof(fnr_conn_t)));
        conn->user_data = this;
    }
    // The instance goes first, because it was created with `conn` as its callback user data and
    // must not outlive it. This also runs with `tls` null, after a creation that was refused.
    ~Endpoint() {
        fnr_tls_destroy(tls);
        std::free(conn);
    }
    // A copy would free the same instance and record twice, and its callbacks would still write
    // into the original endpoint.
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;
    bool done() const { return tls != nullptr && fnr_tls_is_handshake_completed(tls); }
};

// Two hops: `ud` is the fnr_conn_t given to fnr_tls_create, and its user_data is the Endpoint.
// Passing anything else as the last argument of fnr_tls_create breaks each of the callbacks below.
Endpoint *ep(void *ud) { return static_cast<Endpoint *>(static_cast<fnr_conn_t *>(ud)->user_data); }

// Builds one table that suits both roles. The lambdas capture nothing, so they convert to plain
// function pointers, and everything they record goes through `ud`. Several endpoints can therefore
// share a context without mixing their results.
fnr_tls_callbacks_t Callbacks() {
    fnr_tls_callbacks_t cbs{};
    cbs.crypto_data_cb = [](fnr_encrypt_level_t level, const uint8_t *data, size_t len, void *ud) {
        Endpoint *e = ep(ud);
        // Appended, since one flight may arrive in several calls for the same level. Pump later
        // delivers the joined bytes in one piece.
        e->out[level].insert(e->out[level].end(), data, data + len);
        return e->crypto_data_result;
    };
    cbs.transport_params_cb = [](const uint8_t *tp, size_t len, void *ud) {
        Endpoint *e = ep(ud);
        e->tps.emplace_back(reinterpret_cast<const char *>(tp), len);
        std::vector<bool> levels;
        // Takes the snapshot inside the callback, because the levels that have keys change moments
        // later. It relies on e->tls being set already, which holds as the parameters arrive only
        // after fnr_tls_create has returned.
        for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; ++l) {
            levels.push_back(fnr_tls_get_crypto(e->tls, static_cast<fnr_encrypt_level_t>(l)) != nullptr);
        }
        e->levels_at_tp.push_back(levels);
    };
    cbs.alpn_select_cb = [](const char *alpn, size_t len, void *ud) {
        ep(ud)->alpns.emplace_back(alpn, len);
        return 0;
    };
    // Only the length of the chain is kept. The answer comes from the endpoint: 0 accepts the
    // certificate, 1 refuses it.
    cbs.cert_verify_cb = [](const unsigned char *[], const size_t[], size_t n, void *ud) {
        ep(ud)->verify_calls++;
        ep(ud)->verify_chain_len = n;
        return ep(ud)->verify_result;
    };
    // Copies the text, so the session outlives the callback and can be given to a later client.
    cbs.session_cb = [](const char *data, size_t len, void *ud) { ep(ud)->sessions.emplace_back(data, len); };
    cbs.keylog_cb = [](const char *, void *ud) { ep(ud)->keylog_lines++; };
    cbs.error_cb = [](int err, void *ud) { ep(ud)->errors.push_back(err); };
    cbs.handshake_completed_cb = [](void *ud) { ep(ud)->completed++; };
    cbs.hello_cb = [](uint32_t kind, const uint8_t *, size_t, void *ud) { ep(ud)->hellos.push_back(kind); };
    return cbs;
}

struct CtxDeleter {
    void operator()(fnr_tls_ctx_t *c) const { fnr_tls_ctx_destroy(c); }
};
using CtxPtr = std::unique_ptr<fnr_tls_ctx_t, CtxDeleter>;

// The two values differ in text and in length, 27 and 28 bytes, so a side that reports its own
// parameters instead of the peer's is noticed. Instances get pointers into these strings, which
// last for the whole run.
const std::string kClientTp = "client-transport-parameters";
const std::string kServerTp = "server-transport-parameters!";

// Makes an 8-byte connection ID of consecutive values: Cid(0x10) is 10 11 12 13 14 15 16 17 in
// hex. Different seeds give different Initial keys.
fnr_cid_t Cid(uint8_t seed) {
    fnr_cid_t cid{};
    cid.cid_len = 8;
    for (int i = 0; i < 8; ++i) {
        cid.cid_buf[i] = static_cast<uint8_t>(seed + i);
    }
    return cid;
}

// The defaults describe a client whose handshake with ServerCtx(certs_) succeeds, so a test sets
// only the field it is about. An empty `session` means no resumption is tried. The pointers are
// borrowed and must stay valid through MakeClient.
struct ClientOptions {
    const char *hostname = "localhost";
    const char *alpn = "h3";
    uint8_t verify = FNR_TLS_CERT_VERIFY;
    std::string session;
};

// Holds the certificates, context factories and byte pump that the suites share. The certificate
// pointers are static members of this base, so the derived suites use the same variables: each
// suite creates its own pair in SetUpTestSuite and must clear it again before the next one starts.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TestCerts();
        other_ = new TestCerts();  // a CA the client does not trust
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        ASSERT_TRUE(other_->ok()) << other_->error();
        // The client contexts made below trust the test CA only.
        setenv("SSL_CERT_FILE", certs_->ca_cert().c_str(), 1);
        // The last argument replaces a value already in the environment. File and directory are
        // both redirected, since leaving either alone would let the system's default store add
        // trusted CAs.
        setenv("SSL_CERT_DIR", certs_->ca_dir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // The environment belongs to the process, so the variables are removed before other suites
        // run. They would otherwise name files of a TestCerts that is about to be deleted.
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        delete certs_;
        delete other_;
        certs_ = other_ = nullptr;
    }

    // Makes a server context that offers only "h3". `ticket_key`, when given, must point at 48
    // bytes, because the length is fixed below and not measured. Two contexts made with the same
    // key can read each other's tickets; different keys are how a test makes a ticket unreadable.
    CtxPtr ServerCtx(const TestCerts *certs, const char *ticket_key = nullptr) {
        // The configuration wants mutable char pointers, so the paths are held in local strings
        // that live until the context has been created.
        std::string cert = certs->server_cert();
        std::string key = certs->server_key();
        fnr_engine_ssl_config_t cfg{};
        cfg.cert_file = cert.data();
        cfg.private_key_file = key.data();
        if (ticket_key != nullptr) {
            cfg.session_ticket_key_data = const_cast<char *>(ticket_key);
            cfg.session_ticket_key_len = FNR_TLS_TICKET_KEY_LEN_48;
        }
        fnr_tls_callbacks_t cbs = Callbacks();
        CtxPtr ctx(fnr_tls_ctx_create(FNR_ENGINE_SERVER, &cfg, &cbs, &log_.log));
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one. The null check after it keeps the ALPN
        // registration from running on a failed context.
        EXPECT_NE(ctx, nullptr);
        if (ctx != nullptr) {
            EXPECT_EQ(fnr_tls_ctx_register_alpn(ctx.get(), "h3", 2), 0);
        }
        return ctx;
    }
    // Passes no engine configuration: trust comes from the variables set in SetUpTestSuite, so
    // those must be in place before this is called.
    CtxPtr ClientCtx() {
        fnr_tls_callbacks_t cbs = Callbacks();
        CtxPtr ctx(fnr_tls_ctx_create(FNR_ENGINE_CLIENT, nullptr, &cbs, &log_.log));
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    // Creates the client instance without starting it; fnr_tls_init does that. A failed ASSERT
    // here leaves only this helper, and the calling test goes on with `c.tls` null.
    void MakeClient(Endpoint &c, fnr_tls_ctx_t *ctx, const ClientOptions &opt = {}) {
        fnr_tls_config_t cfg{};
        cfg.hostname = opt.hostname;
        cfg.alpn = opt.alpn;
        cfg.cert_verify_flag = opt.verify;
        cfg.trans_params = reinterpret_cast<const uint8_t *>(kClientTp.data());
        cfg.trans_params_len = kClientTp.size();
        // Session fields stay null and zero for an empty string, so a helper that returned "" by
        // mistake would quietly turn a resumption test into a full handshake. Callers assert that
        // the text is not empty first.
        if (!opt.session.empty()) {
            cfg.session_ticket_data = opt.session.data();
            cfg.session_ticket_len = opt.session.size();
        }
        c.tls = fnr_tls_create(ctx, &cfg, &log_.log, c.conn);
        ASSERT_NE(c.tls, nullptr);
    }
    // Sets no ALPN: the server's protocols are registered on its context, while a client names its
    // own in the instance configuration.
    void MakeServer(Endpoint &s, fnr_tls_ctx_t *ctx) {
        fnr_tls_config_t cfg{};
        cfg.trans_params = reinterpret_cast<const uint8_t *>(kServerTp.data());
        cfg.trans_params_len = kServerTp.size();
        s.tls = fnr_tls_create(ctx, &cfg, &log_.log, s.conn);
        ASSERT_NE(s.tls, nullptr);
    }

    // Starts both sides (client first) and moves bytes until nothing is left. The first
    // failing fnr_tls_process_crypto_data result is returned, else 0.
    int Run(Endpoint &c, Endpoint &s, uint32_t client_version = 1, uint32_t server_version = 1) {
        // Both sides must start from the same connection ID, the one the client first sends to,
        // because the Initial keys of both directions are derived from it.
        fnr_cid_t dcid = Cid(0x10);
        // Starting the client already queues its ClientHello in c.out. Starting the server only
        // prepares it to read, so the first bytes Pump moves come from the client.
        int ret = fnr_tls_init(c.tls, client_version, &dcid);
        if (ret < 0) {
            return ret;
        }
        ret = fnr_tls_init(s.tls, server_version, &dcid);
        if (ret < 0) {
            return ret;
        }
        return Pump(c, s);
    }
    // Delivers queued bytes in rounds, client to server and then server to client. In a plain
    // handshake round 1 carries the ClientHello and the server's answer, round 2 the client's
    // Finished, and the first round that moves nothing ends the loop with 0. Both instances must
    // have been started by fnr_tls_init.
    static int Pump(Endpoint &c, Endpoint &s) {
        for (int round = 0; round < 20; ++round) {
            bool moved = false;
            for (auto [from, to] : {std::pair{&c, &s}, std::pair{&s, &c}}) {
                // Levels go in ascending order, because a ServerHello at Initial has to be
                // processed before the Handshake bytes behind it. BoringSSL refuses data at a
                // level it is not yet reading.
                for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; ++l) {
                    if (from->out[l].empty()) {
                        continue;
                    }
                    std::vector<uint8_t> bytes;
                    // Takes the bytes and empties the queue in one step, so nothing is delivered
                    // twice.
                    bytes.swap(from->out[l]);
                    moved = true;
                    int ret = fnr_tls_process_crypto_data(to->tls, static_cast<fnr_encrypt_level_t>(l),
                                                          bytes.data(), bytes.size());
                    // Stops at the first failure and leaves other queues undelivered, so the
                    // result belongs to the side that refused the bytes and the peer sees nothing
                    // further.
                    if (ret != 0) {
                        return ret;
                    }
                }
            }
            if (!moved) {
                return 0;
            }
        }
        // Twenty rounds are far more than a handshake takes. Two sides that keep answering each
        // other end as a failed test instead of a hang.
        return -1;
    }

    static inline TestCerts *certs_ = nullptr;
    static inline TestCerts *other_ = nullptr;
    // Created anew for each test, so has() finds only lines of that test. As a fixture member it
    // also outlives the contexts and endpoints local to the test body, which log through it.
    LogCapture log_;
};

// ---- keys ----------------------------------------------------------------------------------

// Seals a packet at `level` with `from`'s keys (header protection included) and opens it with
// `to`'s. `phase` is the 1-RTT key phase bit. True when the payload comes back unchanged.
bool SealOpen(fnr_tls_t *from, fnr_tls_t *to, fnr_encrypt_level_t level, uint32_t phase = 0,
              uint64_t pn = 7) {
    // Only 1-RTT uses a short header. `phase` has no effect at the other levels.
    const bool short_header = level == FNR_ENC_LEV_1RTT;
    const uint32_t pkt_type = short_header             ? FNR_PTYPE_SHORT_HEADER
                              : level == FNR_ENC_LEV_INIT ? FNR_PTYPE_INIT
                              : level == FNR_ENC_LEV_0RTT ? FNR_PTYPE_0RTT
                                                          : FNR_PTYPE_HSK;
    // The same 13 bytes serve for long headers too, without the version and length fields of a
    // real packet. That is enough because the calls are told the header length and where the
    // number sits.
    constexpr size_t kHeaderLen = 13;  // first byte, 8 bytes of connection ID, 4-byte number
    constexpr size_t kPnOffset = 9;
    uint8_t pkt[128] = {};
    // The low two bits, 11, announce a 4-byte packet number. 0x43 is a short header in phase 0,
    // and phase 1 sets bit 0x04, giving 0x47. No seal or open call takes a phase argument, so this
    // bit is all that tells them the phase.
    pkt[0] = short_header ? static_cast<uint8_t>(0x43 | (phase ? 0x04 : 0)) : 0xc3;
    for (size_t i = 1; i < kPnOffset; ++i) {
        pkt[i] = static_cast<uint8_t>(i);
    }
    // Big-endian, low 32 bits only: 7 becomes 00 00 00 07. The seal and open calls get the full
    // 64-bit number separately.
    for (size_t i = 0; i < 4; ++i) {
        pkt[kPnOffset + i] = static_cast<uint8_t>(pn >> (8 * (3 - i)));
    }
    // Kept in clear to compare with after header protection has been applied and removed, as both
    // work on `pkt` in place.
    uint8_t header[kHeaderLen];
    std::memcpy(header, pkt, kHeaderLen);
    uint8_t payload[40];
    for (size_t i = 0; i < sizeof(payload); ++i) {
        payload[i] = static_cast<uint8_t>(0xa0 + i);
    }
    size_t written = 0;
    // The payload is sealed before the header is protected, since header protection takes its
    // sample from the ciphertext. The clear header is the associated data. With a 16-byte tag
    // `written` is 56, so the packet ends at byte 69 of 128.
    if (fnr_tls_encrypt_payload(from, level, pn, 0, pkt, kHeaderLen, payload, sizeof(payload), pkt + kHeaderLen,
                                sizeof(pkt) - kHeaderLen, &written) != 0) {
        return false;
    }
    uint8_t *end = pkt + kHeaderLen + written;
    if (fnr_tls_encrypt_header(from, level, pkt_type, pkt, pkt + kPnOffset, end) != 0) {
        return false;
    }
    // Receiving undoes the steps in reverse. The header must be back to its clear bytes before the
    // payload is opened, because it is authenticated with it. Header keys that differ between the
    // sides normally show up here, as a changed first byte or number.
    if (fnr_tls_decrypt_header(to, level, pkt_type, pkt, pkt + kPnOffset, end) != 0 ||
        std::memcmp(pkt, header, kHeaderLen) != 0) {
        return false;
    }
    uint8_t plain[128];
    size_t plain_len = 0;
    // Fails when `to` lacks the packet's AEAD key. After a one-sided key update this is the step
    // that refuses, since the header protection key stays the same across updates.
    if (fnr_tls_decrypt_payload(to, level, pn, 0, pkt, kHeaderLen, pkt + kHeaderLen, written, plain, sizeof(plain),
                                &plain_len) != 0) {
        return false;
    }
    return plain_len == sizeof(payload) && std::memcmp(plain, payload, plain_len) == 0;
}

// ---- handshakes ----------------------------------------------------------------------------

struct VersionCase {
    // Used as the suffix of the test's name, so gtest allows only letters, digits and underscores,
    // and it must be unique within the instantiation.
    const char *name;
    // The library's own version number, not the value on the wire: 1 is v1 and 2 is draft-29.
    uint32_t version;
    const char *hostname;
    const char *sni;   // what the server sees, NULL for none
};

class TlsHandshake : public TlsTest, public ::testing::WithParamInterface<VersionCase> {};

// Runs a full handshake per case and then checks what each side reported and which keys it holds.
// The ASSERTs on Run and done() guard the rest, which reads recorded entries and keys that exist
// only after success.
TEST_P(TlsHandshake, CompletesAndBothSidesShareEveryLevelsKeys) {
    const VersionCase &vc = GetParam();
    CtxPtr sctx = ServerCtx(certs_);
    CtxPtr cctx = ClientCtx();
    Endpoint c, s;
    ClientOptions opt;
    opt.hostname = vc.hostname;
    MakeClient(c, cctx.get(), opt);
    MakeServer(s, sctx.get());

    ASSERT_EQ(Run(c, s, vc.version, vc.version), 0);
    ASSERT_TRUE(c.done());
    ASSERT_TRUE(s.done());
    EXPECT_EQ(c.completed, 1);
    EXPECT_EQ(s.completed, 1);
    EXPECT_TRUE(c.errors.empty());
    EXPECT_TRUE(s.errors.empty());

    // Transport parameters, each side's once.
    EXPECT_EQ(c.tps, std::vector<std::string>{kServerTp});
    EXPECT_EQ(s.tps, std::vector<std::string>{kClientTp});
    // Reported at the first secret after they arrived, before that secret's object exists:
    // the server reads them in the ClientHello (next secrets: Handshake), the client in
    // EncryptedExtensions (next secrets: 1-RTT).
    EXPECT_EQ(s.levels_at_tp[0], (std::vector<bool>{true, false, false, false}));
    // Positions are level numbers: 0 is Initial, 1 is 0-RTT, 2 is Handshake and 3 is 1-RTT. The
    // client has Initial and Handshake objects at this point, but no 1-RTT object yet.
    EXPECT_EQ(c.levels_at_tp[0], (std::vector<bool>{true, false, true, false}));

    // ALPN and SNI.
    const char *alpn = nullptr;
    size_t alpn_len = 0;
    fnr_tls_get_selected_alpn(c.tls, &alpn, &alpn_len);
    EXPECT_EQ(std::string(alpn, alpn_len), "h3");
    fnr_tls_get_selected_alpn(s.tls, &alpn, &alpn_len);
    EXPECT_EQ(std::string(alpn, alpn_len), "h3");
    EXPECT_EQ(s.alpns, std::vector<std::string>{"h3"});
    const char *sni = SSL_get_servername(fnr_tls_get_ssl(s.tls), TLSEXT_NAMETYPE_host_name);
    if (vc.sni == nullptr) {
        EXPECT_EQ(sni, nullptr) << sni;
    } else {
        ASSERT_NE(sni, nullptr);
        EXPECT_STREQ(sni, vc.sni);
    }
    EXPECT_EQ(c.verify_calls, 0);  // a trusted chain for the right name needs no decision

    // Keys of every level, both ways.
    for (auto level : {FNR_ENC_LEV_INIT, FNR_ENC_LEV_HSK, FNR_ENC_LEV_1RTT}) {
        // Ready flags alone would not notice keys that differ between the sides. Sealing each way
        // shows that one side's send key is the other's receive key.
        SCOPED_TRACE(level);
        EXPECT_TRUE(fnr_tls_is_key_ready(c.tls, level, 0));
        EXPECT_TRUE(fnr_tls_is_key_ready(c.tls, level, 1));
        EXPECT_TRUE(SealOpen(c.tls, s.tls, level));
        EXPECT_TRUE(SealOpen(s.tls, c.tls, level));
    }
    EXPECT_FALSE(fnr_tls_is_key_ready(c.tls, FNR_ENC_LEV_0RTT, 1));
    // Checked against 0 first, because 0 is what an instance without a cipher returns and two
    // zeros would pass the comparison on the next line.
    EXPECT_NE(fnr_tls_get_cipher_id(c.tls), 0u);
    EXPECT_EQ(fnr_tls_get_cipher_id(c.tls), fnr_tls_get_cipher_id(s.tls));
    // The result has three values: 0 when early data was never offered, 1 when it was accepted and
    // -1 when it was rejected.
    EXPECT_EQ(fnr_tls_is_early_data_accepted(c.tls), 0);  // nothing was resumed

    // The connections learnt that the handshake passed Initial.
    EXPECT_NE(c.conn->conn_flag & FNR_CONN_FLAG_TLS_READ_ABOVE_INIT, 0u);
    EXPECT_NE(s.conn->conn_flag & FNR_CONN_FLAG_TLS_READ_ABOVE_INIT, 0u);

    // The context's key log and Hello observer reach the instance's connection.
    EXPECT_GT(c.keylog_lines, 0u);
    // A server reads the ClientHello before it writes its ServerHello, hence kind 0 before kind 1,
    // each once.
    EXPECT_EQ(s.hellos, (std::vector<uint32_t>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsHandshake,
                         ::testing::Values(VersionCase{"v1", 1, "localhost", "localhost"},
                                           VersionCase{"draft29", 2, "test.halyx", "test.halyx"},
                                           VersionCase{"no_hostname_means_localhost", 1, nullptr, "localhost"},
                                           VersionCase{"empty_hostname_means_localhost", 2, "", "localhost"},
                                           // An IP literal is sent as no server name and checked
                                           // against the certificate's IP SANs.
                                           VersionCase{"ipv4_literal", 1, "127.0.0.1", nullptr},
                                           VersionCase{"ipv6_literal", 1, "::1", nullptr},
                                           VersionCase{"bracketed_ipv6_literal", 1, "[::1]", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// Changes one input of the Initial keys at a time: first the version, with the connection ID
// unchanged, then the connection ID, with the version unchanged. SealOpen tells whether two sides
// still agree.
TEST_F(TlsTest, InitialKeysDependOnVersionAndRetryRekeys) {
    CtxPtr sctx = ServerCtx(certs_);
    CtxPtr cctx = ClientCtx();
    Endpoint c, s, s29;
    MakeClient(c, cctx.get());
    MakeServer(s, sctx.get());
    MakeServer(s29, sctx.get());
    fnr_cid_t dcid = Cid(1);
    // Without fnr_tls_init there is no Initial object to replace, so the reset is refused with the
    // level error.
    EXPECT_EQ(fnr_tls_reset_initial(s.tls, 1, &dcid), FNR_TLS_ELEVEL);  // not started
    ASSERT_EQ(fnr_tls_init(c.tls, 1, &dcid), 0);
    EXPECT_FALSE(c.out[FNR_ENC_LEV_INIT].empty());  // the ClientHello
    ASSERT_EQ(fnr_tls_init(s.tls, 1, &dcid), 0);
    ASSERT_EQ(fnr_tls_init(s29.tls, 2, &dcid), 0);
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_INIT));
    EXPECT_FALSE(SealOpen(c.tls, s29.tls, FNR_ENC_LEV_INIT));  // another salt

    // After a Retry both sides move to the Retry's connection ID.
    fnr_cid_t retry = Cid(0x40);
    ASSERT_EQ(fnr_tls_reset_initial(c.tls, 1, &retry), 0);
    // Only the client has moved so far. The failure shows that the reset really replaced its keys,
    // which the success after the server's reset could not show alone.
    EXPECT_FALSE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_INIT));
    ASSERT_EQ(fnr_tls_reset_initial(s.tls, 1, &retry), 0);
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_INIT));
    EXPECT_TRUE(SealOpen(s.tls, c.tls, FNR_ENC_LEV_INIT));
}

TEST_F(TlsTest, TransportParameterCodepointFollowsVersion) {
    // draft-29 speaks the legacy extension codepoint, v1 the RFC one: a server of the other
    // kind finds no transport parameters and refuses the ClientHello.
    for (auto [cv, sv] : {std::pair{1u, 2u}, std::pair{2u, 1u}}) {
        SCOPED_TRACE(cv);
        CtxPtr sctx = ServerCtx(certs_);
        CtxPtr cctx = ClientCtx();
        Endpoint c, s;
        MakeClient(c, cctx.get());
        MakeServer(s, sctx.get());
        // The server fails on the first bytes delivered, so Run returns its result before the
        // client has received anything.
        EXPECT_EQ(Run(c, s, cv, sv), FNR_TLS_EHANDSHAKE);
        EXPECT_EQ(s.errors, std::vector<int>{kAlertMissingExtension});
        EXPECT_FALSE(s.done());
        EXPECT_TRUE(s.tps.empty());
    }
}

// ---- certificate verification --------------------------------------------------------------

struct VerifyCase {
    const char *name;
    bool untrusted_server;  // the server's chain is from a CA the client does not trust
    const char *hostname;
    // A bit mask. FNR_TLS_CERT_VERIFY turns checking on, FNR_TLS_CERT_VERIFY_ALLOW_SELF also
    // passes a name mismatch to the application, and 0 checks nothing.
    uint8_t flags;
    // 0 accepts, 1 refuses. Rows that expect no call still set it, to the answer that would give
    // the opposite outcome if it were asked for.
    int app_result;         // what cert_verify_cb answers
    bool completes;
    int app_calls;
    int client_alert;       // the alert error_cb reports, 0 for none
};

class TlsVerify : public TlsTest, public ::testing::WithParamInterface<VerifyCase> {};

// Runs one row of the table. Both the result and the number of cert_verify_cb calls are checked,
// as a correct outcome could otherwise come from asking the application when the flags do not
// allow it.
TEST_P(TlsVerify, Outcome) {
    const VerifyCase &vc = GetParam();
    // Both TestCerts serve a certificate of their own CA, and the client trusts only that of
    // certs_. Choosing other_ therefore makes the issuer unknown without changing the client.
    CtxPtr sctx = ServerCtx(vc.untrusted_server ? other_ : certs_);
    CtxPtr cctx = ClientCtx();
    Endpoint c, s;
    c.verify_result = vc.app_result;
    ClientOptions opt;
    opt.hostname = vc.hostname;
    opt.verify = vc.flags;
    MakeClient(c, cctx.get(), opt);
    MakeServer(s, sctx.get());
    int ret = Run(c, s);
    EXPECT_EQ(c.done(), vc.completes);
    EXPECT_EQ(c.verify_calls, vc.app_calls);
    if (vc.app_calls > 0) {
        EXPECT_GE(c.verify_chain_len, 1u);
    }
    if (vc.completes) {
        EXPECT_EQ(ret, 0);
        EXPECT_TRUE(s.done());
        EXPECT_TRUE(c.errors.empty());
    } else {
        EXPECT_EQ(ret, FNR_TLS_EHANDSHAKE);
        // The connection closes with the alert it sent: the first (only) error is that alert.
        EXPECT_EQ(c.errors, std::vector<int>{vc.client_alert});
        // A refused certificate must leave the client without this 1-RTT key, so no application
        // data can be protected for an unverified peer.
        EXPECT_FALSE(fnr_tls_is_key_ready(c.tls, FNR_ENC_LEV_1RTT, 1));
    }
}

// Fields are positional, in the order of VerifyCase. In "wrong_host" the application would answer
// 0, yet it is never asked and alert 42 follows. With the ALLOW_SELF bit added the same answer is
// asked for once and the handshake completes; answer 1 brings back alert 42. The last row has an
// unknown issuer, a wrong name and a refusing application, and completes because its flags are 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerify,
    ::testing::Values(
        // name mismatch: refused outright unless flag bit 1 lets the application decide
        VerifyCase{"wrong_host", false, "wrong.example", FNR_TLS_CERT_VERIFY, 0, false, 0, kAlertBadCertificate},
        VerifyCase{"wrong_host_app_accepts", false, "wrong.example", FNR_TLS_CERT_VERIFY | FNR_TLS_CERT_VERIFY_ALLOW_SELF,
                   0, true, 1, 0},
        VerifyCase{"wrong_host_app_refuses", false, "wrong.example",
                   FNR_TLS_CERT_VERIFY | FNR_TLS_CERT_VERIFY_ALLOW_SELF, 1, false, 1, kAlertBadCertificate},
        // an address the certificate does not name as an IP SAN
        VerifyCase{"wrong_ip", false, "127.0.0.2", FNR_TLS_CERT_VERIFY, 0, false, 0, kAlertBadCertificate},
        VerifyCase{"wrong_ipv6", false, "::2", FNR_TLS_CERT_VERIFY, 0, false, 0, kAlertBadCertificate},
        // an untrusted issuer always goes to the application
        VerifyCase{"untrusted_app_refuses", true, "localhost", FNR_TLS_CERT_VERIFY, 1, false, 1, kAlertUnknownCa},
        // The application may accept the missing issuer (20), but BoringSSL then reports the
        // leaf signature it cannot check (21), which nobody may overrule.
        VerifyCase{"untrusted_app_accepts_issuer_but_leaf_fails", true, "localhost", FNR_TLS_CERT_VERIFY, 0, false, 1,
                   kAlertUnknownCa},
        // no verification at all
        VerifyCase{"flags_0_any_certificate", true, "wrong.example", 0, 1, true, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// With no callback there is nobody to ask about the unknown issuer, so the handshake ends with the
// same alert as when the application refuses.
TEST_F(TlsTest, UntrustedChainWithoutVerifyCallbackIsRefused) {
    fnr_tls_callbacks_t cbs = Callbacks();
    cbs.cert_verify_cb = nullptr;
    CtxPtr cctx(fnr_tls_ctx_create(FNR_ENGINE_CLIENT, nullptr, &cbs, &log_.log));
    CtxPtr sctx = ServerCtx(other_);
    Endpoint c, s;
    MakeClient(c, cctx.get());
    MakeServer(s, sctx.get());
    EXPECT_EQ(Run(c, s), FNR_TLS_EHANDSHAKE);
    EXPECT_EQ(c.errors, std::vector<int>{kAlertUnknownCa});
}

// ---- handshake failures --------------------------------------------------------------------

TEST_F(TlsTest, ClientNeedsAnAlpnOfAtMost127Bytes) {
    CtxPtr cctx = ClientCtx();
    // The two lengths sit on either side of the limit. It is the library's own: the length byte of
    // an ALPN name in TLS would allow 255. Both strings are named variables because the loop keeps
    // only their c_str pointers.
    std::string long_alpn(128, 'a');
    std::string max_alpn(127, 'a');
    for (auto [alpn, ok] : {std::pair<const char *, bool>{nullptr, false}, {"", false}, {long_alpn.c_str(), false},
                            {max_alpn.c_str(), true}}) {
        // A new endpoint per case, as each owns one instance. The three refused cases destroy an
        // endpoint whose `tls` is null.
        Endpoint c;
        fnr_tls_config_t cfg{};
        cfg.alpn = alpn;
        c.tls = fnr_tls_create(cctx.get(), &cfg, &log_.log, c.conn);
        EXPECT_EQ(c.tls != nullptr, ok);
    }
    EXPECT_TRUE(log_.has("|fnr_create_client_ssl|set alpn error|"));
}

TEST_F(TlsTest, AlpnNotOfferedByServerFailsWithAlert) {
    CtxPtr sctx = ServerCtx(certs_);
    CtxPtr cctx = ClientCtx();
    Endpoint c, s;
    ClientOptions opt;
    // ServerCtx registers "h3" alone, so client and server have no protocol in common and the
    // server must end the handshake instead of going on without one.
    opt.alpn = "hq-29";
    MakeClient(c, cctx.get(), opt);
    MakeServer(s, sctx.get());
    EXPECT_EQ(Run(c, s), FNR_TLS_EHANDSHAKE);
    EXPECT_EQ(s.errors, std::vector<int>{kAlertNoApplicationProtocol});
}

TEST_F(TlsTest, RefusedHandshakeBytesFailTheStep) {
    CtxPtr cctx = ClientCtx();
    Endpoint c;
    // Set before the start, because the ClientHello is handed to crypto_data_cb from within
    // fnr_tls_init. The callback's own value is not passed on: the caller gets FNR_TLS_ELIB.
    c.crypto_data_result = -616;
    MakeClient(c, cctx.get());
    fnr_cid_t dcid = Cid(3);
    EXPECT_EQ(fnr_tls_init(c.tls, 1, &dcid), FNR_TLS_ELIB);
    EXPECT_TRUE(log_.has("|crypto_data_cb error|"));
    EXPECT_TRUE(log_.has("|TLS handshake error:"));
}

// Covers bad bytes at three moments, each with its own result: during the handshake, at a level
// that is not being read, and after completion. The first server has its own block, so it is gone
// before the second pair is made.
TEST_F(TlsTest, GarbageInAndAfterTheHandshake) {
    CtxPtr sctx = ServerCtx(certs_);
    CtxPtr cctx = ClientCtx();
    {
        Endpoint s;
        MakeServer(s, sctx.get());
        fnr_cid_t dcid = Cid(5);
        ASSERT_EQ(fnr_tls_init(s.tls, 1, &dcid), 0);
        const uint8_t junk[] = {0x01, 0x00, 0x00, 0x04, 0xde, 0xad, 0xbe, 0xef};  // a ClientHello of 4 bad bytes
        EXPECT_EQ(fnr_tls_process_crypto_data(s.tls, FNR_ENC_LEV_INIT, junk, sizeof(junk)), FNR_TLS_EHANDSHAKE);
        EXPECT_EQ(s.errors.size(), 1u);
        // Data at a level BoringSSL is not reading is refused outright.
        EXPECT_EQ(fnr_tls_process_crypto_data(s.tls, FNR_ENC_LEV_1RTT, junk, sizeof(junk)), FNR_TLS_ELIB);
    }
    Endpoint c, s;
    MakeClient(c, cctx.get());
    MakeServer(s, sctx.get());
    ASSERT_EQ(Run(c, s), 0);
    ASSERT_TRUE(c.done());
    // Type 4 with a 2-byte body, while a NewSessionTicket begins with a 4-byte lifetime. The
    // handshake must be complete before this is sent: errors in later messages come back as
    // FNR_TLS_EHANDSHAKE_DATA, not FNR_TLS_EHANDSHAKE.
    const uint8_t bad_ticket[] = {0x04, 0x00, 0x00, 0x02, 0x00, 0x00};  // NewSessionTicket, truncated
    EXPECT_EQ(fnr_tls_process_crypto_data(c.tls, FNR_ENC_LEV_1RTT, bad_ticket, sizeof(bad_ticket)),
              FNR_TLS_EHANDSHAKE_DATA);
}

// ---- resumption and 0-RTT ------------------------------------------------------------------

class TlsResumption : public TlsTest {
protected:
    // 48 characters and the terminator, hence 49; ServerCtx passes only the 48. The two keys
    // differ in their first 32 bytes and share the last 16.
    static constexpr char kTicketKey[49] = "0123456789abcdef0123456789abcdefABCDEFGHIJKLMNOP";
    static constexpr char kOtherKey[49] = "fedcba9876543210fedcba9876543210ABCDEFGHIJKLMNOP";

    // A full handshake against `sctx` that leaves the client with a session.
    std::string FirstSession(fnr_tls_ctx_t *sctx, fnr_tls_ctx_t *cctx) {
        Endpoint c, s;
        MakeClient(c, cctx);
        MakeServer(s, sctx);
        // TLS 1.3 tickets come after the handshake proper. Run keeps going until no bytes are
        // left, not just until both sides are done, and so delivers them as well.
        EXPECT_EQ(Run(c, s), 0);
        EXPECT_TRUE(c.done());
        EXPECT_FALSE(c.sessions.empty());
        // A server may send several tickets, and the newest is used. The empty string stands for
        // no session, which callers must check before using it.
        return c.sessions.empty() ? std::string() : c.sessions.back();
    }
};

// Does the steps of Run by hand, so that the 0-RTT keys can be tested between the ClientHello and
// the rest of the handshake.
TEST_F(TlsResumption, TicketResumesWithAcceptedEarlyData) {
    CtxPtr sctx = ServerCtx(certs_, kTicketKey);
    CtxPtr cctx = ClientCtx();
    std::string session = FirstSession(sctx.get(), cctx.get());
    ASSERT_NE(session.find("BEGIN SSL SESSION PARAMETERS"), std::string::npos);

    Endpoint c, s;
    ClientOptions opt;
    opt.session = session;
    MakeClient(c, cctx.get(), opt);
    MakeServer(s, sctx.get());
    // Set when the instance is created, and says only that the client took up the stored session.
    // Whether the server agreed is known after the handshake, from SSL_session_reused.
    EXPECT_EQ(c.tls->resumed, 1);
    fnr_cid_t dcid = Cid(9);
    ASSERT_EQ(fnr_tls_init(c.tls, 1, &dcid), 0);
    EXPECT_TRUE(fnr_tls_is_ready_to_send_early_data(c.tls));
    ASSERT_EQ(fnr_tls_init(s.tls, 1, &dcid), 0);
    // The ClientHello alone gives the server its 0-RTT receive keys.
    std::vector<uint8_t> hello;
    // Swapped out so that the later Pump does not deliver the ClientHello a second time.
    hello.swap(c.out[FNR_ENC_LEV_INIT]);
    ASSERT_EQ(fnr_tls_process_crypto_data(s.tls, FNR_ENC_LEV_INIT, hello.data(), hello.size()), 0);
    // Tried in one direction only, because 0-RTT data flows from client to server alone.
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_0RTT));

    ASSERT_EQ(Pump(c, s), 0);
    ASSERT_TRUE(c.done());
    ASSERT_TRUE(s.done());
    EXPECT_TRUE(SSL_session_reused(fnr_tls_get_ssl(c.tls)));
    EXPECT_EQ(fnr_tls_is_early_data_accepted(c.tls), 1);
    EXPECT_EQ(fnr_tls_is_early_data_accepted(s.tls), 1);
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT));
    EXPECT_TRUE(SealOpen(s.tls, c.tls, FNR_ENC_LEV_1RTT));
}

TEST_F(TlsResumption, TicketUnderAnotherKeyGivesAFullHandshake) {
    CtxPtr sctx = ServerCtx(certs_, kTicketKey);
    CtxPtr other = ServerCtx(certs_, kOtherKey);
    CtxPtr cctx = ClientCtx();
    std::string session = FirstSession(sctx.get(), cctx.get());
    ASSERT_FALSE(session.empty());

    Endpoint c, s;
    ClientOptions opt;
    opt.session = session;
    MakeClient(c, cctx.get(), opt);
    // Same certificate but another ticket key, so the ticket is the only thing about the session
    // that this server cannot use.
    MakeServer(s, other.get());
    // Still 1: the client cannot know yet that its ticket will be turned down.
    EXPECT_EQ(c.tls->resumed, 1);
    ASSERT_EQ(Run(c, s), 0);
    // The rejection of early data is absorbed within the handshake step.
    ASSERT_TRUE(c.done());
    ASSERT_TRUE(s.done());
    EXPECT_TRUE(c.errors.empty());
    EXPECT_FALSE(SSL_session_reused(fnr_tls_get_ssl(c.tls)));
    // -1, not 0: early data was offered and rejected. Anything sent as 0-RTT was not accepted and
    // has to go out again under 1-RTT keys.
    EXPECT_EQ(fnr_tls_is_early_data_accepted(c.tls), -1);
    EXPECT_EQ(fnr_tls_is_early_data_accepted(s.tls), -1);
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT));
}

// Rewrites a stored session's creation time.
std::string WithTime(const std::string &pem, uint64_t time) {
    // The BIO reads straight from the buffer of `pem` without copying it. It is freed as soon as
    // the session has been parsed.
    BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    SSL_SESSION *sess = PEM_read_bio_SSL_SESSION(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    // Text that does not parse gives an empty string. The caller asserts against that, since an
    // empty session would look like a client that never had one.
    if (sess == nullptr) {
        return "";
    }
    SSL_SESSION_set_time(sess, time);
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_SSL_SESSION(out, sess);
    char *data = nullptr;
    // `data` points into the BIO's own memory and has no terminator, so the text is copied by
    // length before the BIO is freed.
    long len = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(out);
    SSL_SESSION_free(sess);
    return text;
}

TEST_F(TlsResumption, UnusableSessionIsDroppedSilently) {
    CtxPtr sctx = ServerCtx(certs_, kTicketKey);
    CtxPtr cctx = ClientCtx();
    std::string session = FirstSession(sctx.get(), cctx.get());
    ASSERT_FALSE(session.empty());
    // Microseconds are divided down to seconds, the unit of a session's creation time.
    const uint64_t now = fnr_now_us() / 1000000;
    // "expired" is 10 seconds older than the default lifetime, and "from_the_future" was created
    // an hour from now. Both parse correctly and differ from the usable session only in their
    // time.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"expired", WithTime(session, now - FNR_TLS_DEFAULT_SESSION_TIMEOUT - 10)},
        {"from_the_future", WithTime(session, now + 3600)},
        {"not_pem", "this is not a session"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_FALSE(tc.text.empty());
        Endpoint c, s;
        ClientOptions opt;
        opt.session = tc.text;
        MakeClient(c, cctx.get(), opt);
        MakeServer(s, sctx.get());
        // The instance is still created, as MakeClient has just asserted, but without the session.
        // The caller gets a full handshake and no error.
        EXPECT_EQ(c.tls->resumed, 0);
        ASSERT_EQ(Run(c, s), 0);
        EXPECT_TRUE(c.done());
        EXPECT_FALSE(fnr_tls_is_ready_to_send_early_data(c.tls));
        EXPECT_FALSE(SSL_session_reused(fnr_tls_get_ssl(c.tls)));
        // 0, not -1: with the session dropped early data was never offered, so there was nothing
        // to reject.
        EXPECT_EQ(fnr_tls_is_early_data_accepted(c.tls), 0);
    }
    // The log gathers lines from all three cases, so these checks show that each message appeared
    // at least once, not which case wrote it.
    EXPECT_TRUE(log_.has("|check session timeout failed|"));
    EXPECT_TRUE(log_.has("|read session ticket info error|"));
}

// ---- key update and protection queries -----------------------------------------------------

TEST_F(TlsTest, KeyUpdateMovesBothSidesToTheNextPhase) {
    CtxPtr sctx = ServerCtx(certs_);
    CtxPtr cctx = ClientCtx();
    Endpoint c, s;
    MakeClient(c, cctx.get());
    MakeServer(s, sctx.get());
    // Both calls are made before the handshake on purpose: with no 1-RTT keys there is nothing to
    // update and no nonce length to check.
    EXPECT_EQ(fnr_tls_update_1rtt_keys(c.tls, 1), FNR_TLS_EKEY_UPDATE);  // no 1-RTT keys yet
    EXPECT_EQ(fnr_tls_check_mp_aead_nonce_len(c.tls, true), FNR_TLS_ELIB);
    ASSERT_EQ(Run(c, s), 0);
    EXPECT_EQ(fnr_tls_check_mp_aead_nonce_len(c.tls, false), 0);
    EXPECT_EQ(fnr_tls_check_mp_aead_nonce_len(c.tls, true), 0);  // every TLS 1.3 AEAD has 12 bytes

    EXPECT_EQ(fnr_tls_is_key_update_confirmed(c.tls), 1);
    // The last argument selects which of the two directions to update. Updating 1 alone leaves the
    // update state confirmed; it turns unconfirmed once 0 is updated too.
    ASSERT_EQ(fnr_tls_update_1rtt_keys(c.tls, 1), 0);
    EXPECT_EQ(fnr_tls_is_key_update_confirmed(c.tls), 1);
    ASSERT_EQ(fnr_tls_update_1rtt_keys(c.tls, 0), 0);
    EXPECT_EQ(fnr_tls_is_key_update_confirmed(c.tls), 0);
    EXPECT_FALSE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT, 1));  // the server has not updated
    // The server updates the directions in the opposite order to the client, and the keys still
    // match.
    ASSERT_EQ(fnr_tls_update_1rtt_keys(s.tls, 0), 0);
    ASSERT_EQ(fnr_tls_update_1rtt_keys(s.tls, 1), 0);
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT, 1));
    EXPECT_TRUE(SealOpen(s.tls, c.tls, FNR_ENC_LEV_1RTT, 1));
    // After an update the keys of both generations are held, one per phase bit, so late packets of
    // the old phase can still be opened.
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT, 0));  // the old phase still opens

    ASSERT_EQ(fnr_tls_set_1rtt_key_phase(c.tls, 1), 0);
    ASSERT_EQ(fnr_tls_set_1rtt_key_phase(s.tls, 1), 0);
    // The phase is a single bit, so only 0 and 1 are accepted.
    EXPECT_EQ(fnr_tls_set_1rtt_key_phase(s.tls, 2), FNR_TLS_EINPUT);
    fnr_tls_discard_old_1rtt_keys(c.tls);
    fnr_tls_discard_old_1rtt_keys(s.tls);
    // Discarding ends the overlap: phase 0 no longer works while phase 1 is untouched.
    EXPECT_FALSE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT, 0));
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT, 1));
}

// An instance that was created but not started has no protection object at any level. Queries and
// packet calls must return FNR_TLS_ELEVEL instead of using a missing object.
TEST_F(TlsTest, LevelWithoutObjectIsNotInitialised) {
    CtxPtr cctx = ClientCtx();
    Endpoint c;
    MakeClient(c, cctx.get());
    // Laid out as in SealOpen, with the number at 9 and the payload at 13. 13 + 32 = 45 stays
    // within the 64 bytes, so only the missing level can cause the errors.
    uint8_t buf[64] = {0xc3};
    size_t written = 0;
    EXPECT_FALSE(fnr_tls_is_key_ready(c.tls, FNR_ENC_LEV_HSK, 0));
    EXPECT_EQ(fnr_tls_aead_tag_len(c.tls, FNR_ENC_LEV_HSK), FNR_TLS_ELEVEL);
    EXPECT_EQ(fnr_tls_decrypt_header(c.tls, FNR_ENC_LEV_HSK, FNR_PTYPE_HSK, buf, buf + 9, buf + 64), FNR_TLS_ELEVEL);
    EXPECT_EQ(fnr_tls_decrypt_payload(c.tls, FNR_ENC_LEV_HSK, 0, 0, buf, 13, buf + 13, 32, buf, 64, &written),
              FNR_TLS_ELEVEL);
    EXPECT_EQ(fnr_tls_encrypt_payload(c.tls, FNR_ENC_LEV_1RTT, 0, 0, buf, 13, buf + 13, 32, buf, 64, &written),
              FNR_TLS_ELEVEL);
    EXPECT_TRUE(log_.has("|crypto not initialized|level:2|"));
    EXPECT_EQ(fnr_tls_get_cipher_id(c.tls), 0u);
    EXPECT_EQ(fnr_tls_get_ssl(nullptr), nullptr);
    fnr_cid_t dcid = Cid(2);
    ASSERT_EQ(fnr_tls_init(c.tls, 1, &dcid), 0);
    // One int carries either the tag length or a negative error. Initial packets use AES-128-GCM,
    // whose tag is 16 bytes, and the object exists as soon as fnr_tls_init has returned.
    EXPECT_EQ(fnr_tls_aead_tag_len(c.tls, FNR_ENC_LEV_INIT), 16);
}

TEST_F(TlsTest, NoCryptoPutsOnlyZeroAndOneRttOnTheNullCipher) {
    CtxPtr sctx = ServerCtx(certs_);
    CtxPtr cctx = ClientCtx();
    Endpoint c, s;
    MakeClient(c, cctx.get());
    MakeServer(s, sctx.get());
    // Set on both sides and before the start, so that it is in force when the later keys are
    // installed. With only one side switched, sealed 1-RTT packets would not open at the other.
    fnr_tls_set_no_crypto(c.tls);
    fnr_tls_set_no_crypto(s.tls);
    ASSERT_EQ(Run(c, s), 0);
    EXPECT_EQ(fnr_tls_get_cipher_id(c.tls), FNR_CIPHER_ID_NULL);
    // The handshake itself stays encrypted: its object keeps a real cipher while 1-RTT uses the
    // null one.
    EXPECT_NE(fnr_tls_get_crypto(c.tls, FNR_ENC_LEV_HSK)->cipher_id, FNR_CIPHER_ID_NULL);
    EXPECT_TRUE(SealOpen(c.tls, s.tls, FNR_ENC_LEV_1RTT));
}

}  // namespace
