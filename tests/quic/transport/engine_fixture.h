// Real engines for transport tests: throwaway server certificates made once per test suite, the
// TLS configurations of a server (those certificates) and of a client (none), engine callbacks
// the test fills in, and engines owned by a unique_ptr.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "tests/support/test_certs.h"

namespace halyx::test {

struct EngineDeleter {
    void operator()(fnr_engine_t *e) const { fnr_engine_destroy(e); }
};
using EnginePtr = std::unique_ptr<fnr_engine_t, EngineDeleter>;

class EngineFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new TestCerts(); }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }

    // UseServerCerts: points server_ssl_ at the suite's certificates; false when they could not
    // be made (certs_->error() says why).
    bool UseServerCerts()
    {
        if (!certs_->ok()) return false;
        cert_ = certs_->server_cert();
        key_ = certs_->server_key();
        server_ssl_.cert_file = cert_.data();
        server_ssl_.private_key_file = key_.data();
        return true;
    }

    // NewEngine: an engine of `type` with that side's TLS configuration and eng_cbs_ (cfg NULL:
    // the defaults).
    EnginePtr NewEngine(fnr_engine_type_t type, const fnr_engine_config_t *cfg, const fnr_transport_callbacks_t *tcbs)
    {
        const fnr_engine_ssl_config_t *ssl = type == FNR_ENGINE_SERVER ? &server_ssl_ : &client_ssl_;
        return EnginePtr(fnr_engine_create(type, cfg, ssl, &eng_cbs_, tcbs, nullptr));
    }

    inline static TestCerts *certs_ = nullptr;
    std::string cert_, key_;
    fnr_engine_ssl_config_t server_ssl_{};
    fnr_engine_ssl_config_t client_ssl_{};
    fnr_engine_callbacks_t eng_cbs_{};
};

}  // namespace halyx::test
