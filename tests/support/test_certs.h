// Throwaway certificates for TLS tests.
//
// TestCerts makes, in a fresh temporary directory, a CA, a server certificate for "localhost",
// "test.halyx", 127.0.0.1 and ::1 signed by it, and a key that matches neither, by running the openssl command
// line; the directory is removed when the object goes. Making them takes a few hundred
// milliseconds, so a test suite usually makes one set in SetUpTestSuite.
//
//   static std::unique_ptr<halyx::test::TestCerts> certs;
//   certs = std::make_unique<halyx::test::TestCerts>();
//   ASSERT_TRUE(certs->ok()) << certs->error();
//   cfg.cert_file = certs->server_cert().c_str();
#pragma once

#include <string>
#include <vector>

namespace halyx::test {

class TestCerts {
public:
    TestCerts();
    ~TestCerts();
    TestCerts(const TestCerts &) = delete;
    TestCerts &operator=(const TestCerts &) = delete;

    // False when a file could not be made; error() then says which step failed and why.
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    const std::string &dir() const { return dir_; }
    std::string ca_cert() const { return dir_ + "/ca.pem"; }       // self-signed CA, PEM
    std::string ca_key() const { return dir_ + "/ca.key"; }
    // A directory holding the CA under its subject-hash name ("<hash>.0"), as SSL_CERT_DIR wants.
    std::string ca_dir() const { return dir_ + "/cadir"; }
    std::string server_cert() const { return dir_ + "/server.pem"; }  // localhost, test.halyx, 127.0.0.1, ::1
    std::string server_key() const { return dir_ + "/server.key"; }
    std::string mismatched_key() const { return dir_ + "/other.key"; }  // matches no certificate

    // IssueServerCert: makes <base>.pem (signed by the CA, the first name the common name; an
    // address text becomes an IP SAN, any other name a DNS SAN) and <base>.key in dir(). Returns
    // false and sets error().
    bool IssueServerCert(const std::string &base, const std::vector<std::string> &names);
    std::string path(const std::string &file) const { return dir_ + "/" + file; }

private:
    bool Run(const std::vector<std::string> &args);
    bool MakeKey(const std::string &file);
    bool WriteFile(const std::string &file, const std::string &text);
    bool MakeCaDir();

    bool ok_ = false;
    std::string error_;
    std::string dir_;
};

}  // namespace halyx::test
