// Base of the test fixtures that run a server and a client engine over real sockets: one set of
// throwaway certificates per suite, whose CA the clients trust through SSL_CERT_FILE, and the
// engines' log tails on stderr when a test failed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_certs.h"

namespace halyx::test {

class LiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs_ = new TestCerts();
        if (certs_->ok()) setenv("SSL_CERT_FILE", certs_->ca_cert().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error(); }

    // dump_logs_on_failure: both log tails on stderr when the test has failed.
    void dump_logs_on_failure(const std::string &server_tail, const std::string &client_tail) const
    {
        if (HasFailure()) {
            fprintf(stderr, "---- server log tail ----\n%s---- client log tail ----\n%s", server_tail.c_str(),
                    client_tail.c_str());
        }
    }

    inline static TestCerts *certs_ = nullptr;
};

}  // namespace halyx::test
