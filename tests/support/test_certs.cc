// Throwaway certificates made with the openssl command line. The command runs with an argument
// vector (no shell), so paths are never parsed as commands.
#include "tests/support/test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// Passed to posix_spawnp so that the openssl command gets this process's environment.
extern char **environ;

namespace halyx::test {

namespace {

// One configuration for both kinds of certificate; the sections are picked per command.
constexpr const char *kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = halyx test CA
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
)";

// A file that cannot be opened gives an empty string, so a failure message built from it merely
// lacks the command's output.
std::string read_all(const std::string &file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TestCerts::TestCerts() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halyx-certs-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself. dir_ is set only after it succeeds, so
    // after a failure the destructor finds dir_ empty and removes nothing.
    if (mkdtemp(tmpl.data()) == nullptr) {
        error_ = "mkdtemp failed for " + tmpl;
        return;
    }
    dir_ = tmpl;
    // The order matters: the configuration and ca.key go into the self-signed CA, which MakeCaDir
    // then copies and IssueServerCert signs with. The chain stops at the first failing step, so
    // error_ keeps that step's message and ok_ stays false.
    ok_ = WriteFile("openssl.cnf", kOpensslConfig) && MakeKey("ca.key") &&
          Run({"req", "-new", "-x509", "-config", path("openssl.cnf"), "-extensions", "v3_ca", "-key",
               ca_key(), "-days", "2", "-subj", "/CN=halyx test CA", "-out", ca_cert()}) &&
          MakeCaDir() && IssueServerCert("server", {"localhost", "test.halyx", "127.0.0.1", "::1"}) && MakeKey("other.key");
}

TestCerts::~TestCerts() {
    if (!dir_.empty()) {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Writes an extension file, makes a key, has a request made for it and signs that with the CA. It
// needs openssl.cnf, ca.key and ca.pem in place, so the constructor calls it only after making
// them.
bool TestCerts::IssueServerCert(const std::string &base, const std::vector<std::string> &names) {
    if (names.empty()) {
        error_ = "IssueServerCert needs a name";
        return false;
    }
    std::string san;
    for (const auto &n : names) {
        in6_addr a6{};
        // Only the return values count; a6 is scratch space, large enough for either address
        // family.
        const bool ip = inet_pton(AF_INET, n.c_str(), &a6) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
        san += std::string(san.empty() ? "" : ",") + (ip ? "IP:" : "DNS:") + n;
    }
    std::string ext = "basicConstraints = critical, CA:FALSE\n"
                      "keyUsage = critical, digitalSignature\n"
                      "extendedKeyUsage = serverAuth\n"
                      "subjectAltName = " + san + "\n";
    // The extensions are given when signing, through -extfile, because the request carries only
    // the subject and the key.
    return WriteFile(base + ".ext", ext) && MakeKey(base + ".key") &&
           Run({"req", "-new", "-config", path("openssl.cnf"), "-key", path(base + ".key"), "-subj",
                "/CN=" + names[0], "-out", path(base + ".csr")}) &&
           Run({"x509", "-req", "-in", path(base + ".csr"), "-CA", ca_cert(), "-CAkey", ca_key(),
                "-CAcreateserial", "-days", "2", "-extfile", path(base + ".ext"), "-out", path(base + ".pem")});
}

bool TestCerts::MakeKey(const std::string &file) {
    return Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(file)});
}

bool TestCerts::WriteFile(const std::string &file, const std::string &text) {
    std::ofstream out(path(file));
    out << text;
    if (!out) {
        error_ = "cannot write " + path(file);
        return false;
    }
    return true;
}

// OpenSSL looks up a CA in a directory by the hash of its subject name, so the certificate is read
// back to compute that file name.
bool TestCerts::MakeCaDir() {
    std::error_code ec;
    std::filesystem::create_directory(ca_dir(), ec);
    FILE *f = std::fopen(ca_cert().c_str(), "r");
    X509 *x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    // x is also null when the file did not open. X509_free accepts null, so one branch serves each
    // of these failures.
    if (ec || x == nullptr) {
        error_ = "cannot read " + ca_cert() + " or make " + ca_dir();
        X509_free(x);
        return false;
    }
    char name[16];
    // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. The suffix numbers
    // certificates that share a hash, and this directory holds just one.
    std::snprintf(name, sizeof(name), "%08lx.0", X509_NAME_hash(X509_get_subject_name(x)));
    X509_free(x);
    std::filesystem::copy_file(ca_cert(), ca_dir() + "/" + name, ec);
    if (ec) {
        error_ = "cannot copy the CA into " + ca_dir();
        return false;
    }
    return true;
}

// Runs openssl to its end and succeeds only on exit status 0. Otherwise error_ gets the command
// line, and for a command that ran and failed also its output.
bool TestCerts::Run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    std::string prog = "openssl";
    argv.push_back(prog.data());
    // argv needs writable strings, so it points into this copy, which must stay unchanged until
    // the spawn.
    std::vector<std::string> copy = args;
    for (auto &a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::string out_file = path("openssl.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Truncated on each run, so an error message quotes the output of the failed command alone.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order added, so stderr joins stdout after stdout already points at the
    // file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // The error comes back as the return value, which is why rc is tested below.
    int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    std::string cmd = "openssl";
    for (const auto &a : args) {
        cmd += " " + a;
    }
    if (rc != 0) {
        error_ = "cannot run: " + cmd;
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries and the child is still reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error_ = "waitpid failed for: " + cmd;
            return false;
        }
    }
    // WIFEXITED comes first because the exit status has meaning only for a normal exit; a child
    // killed by a signal counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error_ = "failed: " + cmd + "\n" + read_all(out_file);
        return false;
    }
    return true;
}

}  // namespace halyx::test
