// A test fixture whose suite shares one set of throwaway certificates, made before the suite's
// first test and removed after its last.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/test_certs.h"

namespace halyx::test {

class CertsSuiteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs_ = std::make_unique<TestCerts>();
        ASSERT_TRUE(certs_->ok()) << certs_->error();
    }
    static void TearDownTestSuite() { certs_.reset(); }
    static const TestCerts &certs() { return *certs_; }

private:
    inline static std::unique_ptr<TestCerts> certs_;
};

} // namespace halyx::test
