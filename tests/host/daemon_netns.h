// Real halyx processes in network namespaces of the test's own: a client namespace and a server
// namespace (c_ and s_), veth links between them, a key, the test certificates, and daemons started
// through `ip netns exec` with their output in a log file each. A daemon may get a private mount
// namespace whose /run is a tmpfs and, optionally, whose /etc is an overlay over the machine's
// (upper layer: <dir_>/upper), so nothing it writes there reaches the machine's own files.
//
// Every daemon still running at TearDown is killed, and the test's directory removed.
//
// By hand, for a failure to look at: HALYX_TEST_DAEMON_ARGS is added to every daemon's arguments
// (e.g. "--log-level debug").
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/platform/platform_fixture.h"
#include "tests/support/test_certs.h"
#include "tests/support/text_files.h"

namespace halyx::test {

// The hex text of a digest.
inline std::string digest_hex(const uint8_t *d, size_t n)
{
    static const char *const digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// The result of one TCP transfer through the tunnel.
struct Transfer {
    bool ok = false;
    std::string error;
    std::string sent_sha;
    std::string recv_sha;
    uint64_t bytes = 0;
    uint64_t ms = 0;
    uint64_t longest_gap_ms = 0;   // the longest wait between two reads of the receiver
};

// halyx_bin: the daemon under test; the environment variable `env`, when set and not empty, names
// another build of it (an older one, or a release build for figures printed by hand).
inline std::string halyx_bin(const char *env)
{
    const char *e = env != nullptr ? getenv(env) : nullptr;
    return e != nullptr && e[0] != '\0' ? e : HALYX_BIN;
}

// One process of the test (a daemon or a probe).
struct Daemon {
    pid_t pid = -1;
    std::string log;
    int status = -1;   // exit status once reaped; -2 killed by a signal, -3 had to be killed

    std::string text() const { return read_file(log); }
    // exited: reaps the process when it ended (status set).
    bool exited()
    {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        pid = -1;
        return true;
    }
};

// What a daemon has of its own besides the network namespace.
enum class Mounts {
    shared,        // the machine's mounts
    run,           // a private mount namespace with a tmpfs /run
    etc_and_run,   // as run, and /etc an overlay whose upper layer is <dir_>/upper
};

class DaemonNetnsTest : public PlatformNetnsTest {
protected:
    // prefix: of the namespaces and links; tag: of the test's directory (/tmp/halyx-<tag>-*);
    // bin_env: the variable naming another halyx build; wait_ms: wait_log's default bound.
    DaemonNetnsTest(std::string prefix, std::string tag, const char *bin_env = nullptr, uint64_t wait_ms = 30000)
        : PlatformNetnsTest(std::move(prefix)), tag_(std::move(tag)), bin_(halyx_bin(bin_env)), wait_ms_(wait_ms)
    {
    }

    static void SetUpTestSuite()
    {
        certs_ = std::make_unique<TestCerts>();
        ASSERT_TRUE(certs_->ok()) << certs_->error();
    }
    static void TearDownTestSuite() { certs_.reset(); }

    void SetUp() override
    {
        PlatformNetnsTest::SetUp();
        if (HasFatalFailure()) return;
        std::string tmpl = "/tmp/halyx-" + tag_ + "-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
        c_ = ns("c");
        s_ = ns("s");
        // The overlay's layers, for daemons started with Mounts::etc_and_run.
        ASSERT_EQ(0, mkdir((dir_ + "/upper").c_str(), 0755));
        ASSERT_EQ(0, mkdir((dir_ + "/work").c_str(), 0755));
    }

    void TearDown() override
    {
        kill_all();
        leave();
        keep_logs_of_failure();
        // An overlay is gone with its daemon's mount namespace; only our files remain.
        if (!dir_.empty()) sh("rm -rf " + dir_);
        PlatformNetnsTest::TearDown();
    }

    // A failed test's daemon logs go to a directory of their own under HALYX_TEST_KEEP_LOGS (when
    // set), named after the test and the process, so that a failure seen once can be read later.
    void keep_logs_of_failure() const
    {
        const char *keep = getenv("HALYX_TEST_KEEP_LOGS");
        if (keep == nullptr || keep[0] == '\0' || dir_.empty() || !HasFailure()) return;
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string to = std::string(keep) + "/" + (t != nullptr ? t->name() : "test") + "-" +
                               std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
        if (sh("mkdir -p " + to + " && cp " + dir_ + "/*.log " + to + "/") == 0) {
            std::printf("daemon logs of the failure kept in %s\n", to.c_str());
        }
    }

    void kill_all()
    {
        for (Daemon &d : daemons_) {
            if (d.pid > 0) {
                kill(d.pid, SIGKILL);
                waitpid(d.pid, nullptr, 0);
                d.pid = -1;
            }
        }
        daemons_.clear();
    }

    // link: a veth pair, dc in the client namespace with <net>.2/24 and ds in the server
    // namespace with <net>.1/24 (net: "10.231.1"), both up.
    void link(const std::string &dc, const std::string &ds, const std::string &net)
    {
        ASSERT_EQ(0, sh("ip link add " + dc + " netns " + c_ + " type veth peer name " + ds + " netns " + s_));
        ASSERT_TRUE(run(c_, "ip addr add " + net + ".2/24 dev " + dc));
        ASSERT_TRUE(run(s_, "ip addr add " + net + ".1/24 dev " + ds));
        ASSERT_TRUE(run(c_, "ip link set " + dc + " up"));
        ASSERT_TRUE(run(s_, "ip link set " + ds + " up"));
    }

    // make_key: a fresh key from `halyx --genkey` in key_.
    void make_key()
    {
        key_ = sh_out(bin_ + " --genkey");
        while (!key_.empty() && (key_.back() == '\n' || key_.back() == '\r')) key_.pop_back();
        ASSERT_FALSE(key_.empty());
    }

    // Every process of the test; those still running are killed at TearDown.
    Daemon &make() { return daemons_.emplace_back(); }

    // spawn: argv with the log `name` as its output and the test CA trusted.
    void spawn(Daemon &d, const std::vector<std::string> &argv, const std::string &name)
    {
        d.log = dir_ + "/" + name + ".log";
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = fork();
        if (pid < 0) ADD_FAILURE() << "fork: " << strerror(errno);
        if (pid == 0) {
            const int fd = open(d.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            setenv("SSL_CERT_DIR", certs_->ca_dir().c_str(), 1);
            execvp(args[0], args.data());
            _exit(127);
        }
        d.pid = pid;
        d.status = -1;
    }

    // The shell command that lays the overlay over /etc.
    std::string etc_overlay() const
    {
        return "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_ + "/upper,workdir=" + dir_ + "/work /etc";
    }

    // launch: the shell command cmd in namespace n with the mounts m, its output in the log `name`.
    void launch(Daemon &d, const std::string &n, std::string cmd, Mounts m, const std::string &name)
    {
        if (m == Mounts::shared) {
            spawn(d, {"ip", "netns", "exec", n, "sh", "-c", cmd}, name);
            return;
        }
        cmd = "mount -t tmpfs tmpfs /run && " + cmd;
        if (m == Mounts::etc_and_run) cmd = etc_overlay() + " && " + cmd;
        spawn(d, {"ip", "netns", "exec", n, "unshare", "-m", "--propagation", "private", "sh", "-c", cmd}, name);
    }

    // start: halyx with args in namespace n.
    void start(Daemon &d, const std::string &n, const std::string &args, Mounts m, const std::string &name)
    {
        const char *extra = getenv("HALYX_TEST_DAEMON_ARGS");
        launch(d, n, "exec " + bin_ + " " + args + (extra != nullptr ? std::string(" ") + extra : std::string()), m,
               name);
    }
    Daemon &start(const std::string &n, const std::string &args, Mounts m, const std::string &name)
    {
        Daemon &d = make();
        start(d, n, args, m, name);
        return d;
    }

    // wait_exit: until the process ended, timeout_ms at most.
    bool wait_exit(Daemon &d, uint64_t timeout_ms)
    {
        const auto t0 = std::chrono::steady_clock::now();
        while (!d.exited()) {
            if (ms_since(t0) > timeout_ms) return false;
            usleep(20000);
        }
        return true;
    }

    // stop: sends sig and waits up to timeout_ms for the exit; the exit status (-2 after a
    // signal, -3 when it had to be killed).
    int stop(Daemon &d, int sig, uint64_t timeout_ms = 15000)
    {
        if (d.pid <= 0) return d.status;
        kill(d.pid, sig);
        if (wait_exit(d, timeout_ms)) return d.status;
        kill(d.pid, SIGKILL);
        waitpid(d.pid, nullptr, 0);
        d.pid = -1;
        d.status = -3;
        return d.status;
    }

    // wait_log: until the log holds `count` lines with needle (timeout_ms 0: the fixture's
    // bound); each, when given, runs between two looks.
    ::testing::AssertionResult wait_log(const Daemon &d, const std::string &needle, size_t count = 1,
                                        uint64_t timeout_ms = 0, const std::function<void()> &each = nullptr)
    {
        if (timeout_ms == 0) timeout_ms = wait_ms_;
        const auto t0 = std::chrono::steady_clock::now();
        while (ms_since(t0) < timeout_ms) {
            if (count_of(d.text(), needle) >= count) return ::testing::AssertionSuccess();
            if (each) each();
            usleep(each ? 1000 : 20000);
        }
        return ::testing::AssertionFailure() << "no " << count << "x '" << needle << "' in " << d.log << ":\n"
                                             << d.text();
    }

    // A TCP socket made in namespace n.
    int socket_in(const std::string &n)
    {
        if (!enter(n)) return -1;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        leave();
        return fd;
    }

    // transfer: `bytes` of pseudo-random data over TCP from namespace `from` to a listener in
    // `to` on addr; `midway` runs once when a quarter has arrived.
    Transfer transfer(const std::string &from, const std::string &to, const std::string &addr, uint64_t bytes,
                      const std::function<void()> &midway = nullptr)
    {
        Transfer t;
        const int lfd = socket_in(to);
        const int cfd = socket_in(from);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(20000 + next_port_++));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        const int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (lfd < 0 || cfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0) {
            t.error = std::string("listener: ") + strerror(errno);
            if (lfd >= 0) close(lfd);
            if (cfd >= 0) close(cfd);
            return t;
        }
        const timeval to_tv{30, 0};
        setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &to_tv, sizeof to_tv);
        std::atomic<bool> quarter{false};
        std::string rx_error;
        std::thread rx([&] {
            const int afd = accept(lfd, nullptr, nullptr);
            if (afd < 0) return;
            setsockopt(afd, SOL_SOCKET, SO_RCVTIMEO, &to_tv, sizeof to_tv);
            SHA256_CTX h;
            SHA256_Init(&h);
            std::vector<uint8_t> buf(65536);
            auto last = std::chrono::steady_clock::now();
            for (;;) {
                const ssize_t n = recv(afd, buf.data(), buf.size(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) rx_error = std::string("recv: ") + strerror(errno);
                if (n <= 0) break;
                const uint64_t gap = ms_since(last);
                last = std::chrono::steady_clock::now();
                if (t.bytes > 0 && gap > t.longest_gap_ms) t.longest_gap_ms = gap;
                SHA256_Update(&h, buf.data(), static_cast<size_t>(n));
                t.bytes += static_cast<uint64_t>(n);
                if (t.bytes >= bytes / 4) quarter = true;
            }
            uint8_t d[SHA256_DIGEST_LENGTH];
            SHA256_Final(d, &h);
            t.recv_sha = digest_hex(d, sizeof d);
            close(afd);
        });
        const auto t0 = std::chrono::steady_clock::now();
        if (connect(cfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            t.error = std::string("connect: ") + strerror(errno);
            shutdown(lfd, SHUT_RDWR);
        } else {
            SHA256_CTX h;
            SHA256_Init(&h);
            std::vector<uint8_t> buf(16384);
            uint64_t x = 0x9e3779b97f4a7c15ull, sent = 0;
            bool midway_done = midway == nullptr;
            while (sent < bytes && t.error.empty()) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
                for (size_t i = 0; i < n; i++) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    buf[i] = static_cast<uint8_t>(x);
                }
                SHA256_Update(&h, buf.data(), n);
                size_t off = 0;
                while (off < n) {
                    const ssize_t w = send(cfd, buf.data() + off, n - off, MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        t.error = std::string("send: ") + strerror(errno);
                        break;
                    }
                    off += static_cast<size_t>(w);
                }
                sent += off;
                if (!midway_done && quarter) {
                    midway();
                    midway_done = true;
                }
            }
            uint8_t d[SHA256_DIGEST_LENGTH];
            SHA256_Final(d, &h);
            t.sent_sha = digest_hex(d, sizeof d);
            shutdown(cfd, SHUT_WR);
        }
        rx.join();
        if (!rx_error.empty()) t.error += (t.error.empty() ? "" : "; ") + rx_error;
        t.ms = ms_since(t0);
        close(cfd);
        close(lfd);
        t.ok = t.error.empty() && t.bytes == bytes && t.sent_sha == t.recv_sha;
        if (t.error.empty() && !t.ok) t.error = "received " + std::to_string(t.bytes) + " of " + std::to_string(bytes);
        return t;
    }

    static inline std::unique_ptr<TestCerts> certs_;
    std::string tag_, bin_;
    uint64_t wait_ms_;
    std::string dir_, c_, s_, key_;
    std::deque<Daemon> daemons_;
    int next_port_ = 0;
};

}  // namespace halyx::test
