// The control API's socket against peers on real Unix sockets, with a fake daemon behind it:
// one reply per connection, the refusals (another user, too long, incomplete, too many, silent,
// trickling), and the connection count back at 0 after each.
#include "host/control_api.h"

#include <gtest/gtest.h>
#include <event2/event.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/control_fake_backend.h"

namespace {

using halyx::test::fake_client;
using halyx::test::FakeDaemon;
using Clock = std::chrono::steady_clock;

constexpr int kIdleMs = 300;
constexpr int kDeadlineMs = 1200;

int64_t ms_since(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class ControlApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/halyx-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/control.sock";
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        start();
    }
    void TearDown() override
    {
        for (int fd : open_fds) close(fd);
        control_api_free(api);
        event_base_free(base);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void start()
    {
        control_backend_t be = daemon.backend();
        control_limits_t lim{8, kIdleMs, kDeadlineMs};
        api = control_api_open(base, path.c_str(), &be, &lim);
        ASSERT_NE(api, nullptr);
    }

    // Runs the loop until pred holds or timeout_ms pass; pred's last value.
    bool pump_until(const std::function<bool()> &pred, int timeout_ms = 5000)
    {
        auto t0 = Clock::now();
        while (!pred()) {
            if (ms_since(t0) > timeout_ms) return false;
            event_base_loop(base, EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void pump_for(int ms)
    {
        pump_until([] { return false; }, ms);
    }

    int peer()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        open_fds.push_back(fd);
        return fd;
    }
    void send_text(int fd, const std::string &s)
    {
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
    // Everything the daemon writes until it closes; "<open>" appended when it had not closed
    // within timeout_ms.
    std::string reply(int fd, int timeout_ms = 5000)
    {
        std::string out;
        bool closed = false;
        pump_until(
            [&] {
                char buf[65536];
                for (;;) {
                    ssize_t n = read(fd, buf, sizeof buf);
                    if (n > 0) {
                        out.append(buf, static_cast<size_t>(n));
                        continue;
                    }
                    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    return closed;
                }
            },
            timeout_ms);
        return closed ? out : out + "<open>";
    }
    std::string ask(const std::string &req)
    {
        int fd = peer();
        send_text(fd, req);
        return reply(fd);
    }
    bool count_back_to_zero()
    {
        return pump_until([&] { return control_api_conn_count(api) == 0; });
    }

    FakeDaemon daemon;
    std::string dir, path;
    event_base *base = nullptr;
    control_api_t *api = nullptr;
    std::vector<int> open_fds;
};

TEST_F(ControlApi, SocketIsTheAdministratorsOnly)
{
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A second daemon on the same socket is refused while the first serves it.
    control_backend_t be = daemon.backend();
    EXPECT_EQ(control_api_open(base, path.c_str(), &be, nullptr), nullptr);
    // The socket goes with the API; a socket a dead daemon left behind is taken over.
    control_api_free(api);
    api = nullptr;
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(stale);
    start();
    EXPECT_EQ(ask("{\"cmd\":\"get_build_info\"}"), "{\"ok\":true,\"version\":\"9.8.7\",\"scheduler\":\"wlb\",\"fec_enabled\":0}\n");

    // A directory others may write into is refused: they could have put anything there.
    std::string open_dir = dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    chmod(open_dir.c_str(), 0777);
    EXPECT_EQ(control_api_open(base, (open_dir + "/c.sock").c_str(), &be, nullptr), nullptr);
    rmdir(open_dir.c_str());
}

TEST_F(ControlApi, AnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // The child runs as nobody and reports what it saw through its exit status: 0 connect refused
    // by the file mode, then (mode opened up) 0 for the credentials refusal line.
    auto as_nobody = [&](const char *expect) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strcpy(sa.sun_path, path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) _exit(errno == EACCES ? 1 : 11);
            const char req[] = "{\"cmd\":\"list_users\"}";
            // The daemon may have refused and closed before the request is written: no SIGPIPE,
            // the refusal it wrote is still there to read.
            (void)!send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string got;
            char buf[256];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
            _exit(got == expect ? 2 : 12);
        }
        int status = -1;
        pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_nobody(""), 1) << "the socket's mode keeps other users out";
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(as_nobody(""), 1);
    chmod(path.c_str(), 0666);
    EXPECT_EQ(as_nobody("{\"ok\":false,\"error\":\"permission denied\"}\n"), 2)
        << "with the mode opened up, the peer's credentials still keep them out";
    EXPECT_TRUE(daemon.calls.empty());
    EXPECT_EQ(control_api_conn_count(api), 0);
}

TEST_F(ControlApi, Refusals)
{
    const std::string pad(5000, 'x');
    const std::string exact = [] {
        std::string s = "{\"cmd\":\"get_build_info\",\"pad\":\"";
        s += std::string(4096 - s.size() - 2, 'p');
        return s + "\"}";
    }();
    ASSERT_EQ(exact.size(), 4096u);
    struct Case {
        const char *what;
        std::string request;
        bool finish;   // shut our side down after the request
        std::string reply;
    };
    const std::string build = "{\"ok\":true,\"version\":\"9.8.7\",\"scheduler\":\"wlb\",\"fec_enabled\":0}\n";
    const std::vector<Case> cases = {
        {"plain", "{\"cmd\":\"get_build_info\"}", false, build},
        {"trailing bytes ignored", "{\"cmd\":\"get_build_info\"}{\"cmd\":\"add_user\"}\n", false, build},
        {"exactly the limit", exact, false, build},
        {"over the limit", "{\"cmd\":\"add_user\",\"name\":\"" + pad + "\"}", false,
         "{\"ok\":false,\"error\":\"request too large\"}\n"},
        {"no closing brace, then end of input", "{\"cmd\":\"get_build_info\"", true,
         "{\"ok\":false,\"error\":\"invalid JSON\"}\n"},
        {"no closing brace, kept open", "{\"cmd\":\"get_build_info\"", false, "<open-then-closed>"},
        {"not JSON, ended by a newline", "get_build_info\n", false, "{\"ok\":false,\"error\":\"invalid JSON\"}\n"},
        {"nested cmd", "{\"x\":{\"cmd\":\"add_user\",\"name\":\"a\",\"key\":\"b\"}}", false,
         "{\"ok\":false,\"error\":\"missing cmd\"}\n"},
        {"unknown cmd", "{\"cmd\":\"shutdown\"}", false, "{\"ok\":false,\"error\":\"unknown cmd\"}\n"},
        {"nothing at all, end of input", "", true, "{\"ok\":false,\"error\":\"invalid JSON\"}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = peer();
        if (!c.request.empty()) {
            // Written from here while the loop reads: a request over the socket buffer would
            // block us otherwise.
            size_t off = 0;
            pump_until([&] {
                ssize_t n = send(fd, c.request.data() + off, c.request.size() - off, MSG_NOSIGNAL);
                if (n > 0) off += static_cast<size_t>(n);
                return off == c.request.size() || (n < 0 && errno != EAGAIN);
            });
        }
        if (c.finish) shutdown(fd, SHUT_WR);
        if (c.reply == "<open-then-closed>") {
            EXPECT_EQ(reply(fd, kIdleMs / 2), "<open>");
            EXPECT_EQ(reply(fd), "") << "closed after the idle time without a reply";
        } else {
            EXPECT_EQ(reply(fd), c.reply);
        }
        EXPECT_TRUE(count_back_to_zero());
    }
    EXPECT_TRUE(daemon.calls.empty()) << daemon.calls.front();
}

TEST_F(ControlApi, SplitAcrossManySegments)
{
    const std::string req = "{\"cmd\":\"add_user\",\"name\":\"carol\",\"key\":\"k\\\"}\"}";
    int fd = peer();
    for (char ch : req) {
        EXPECT_EQ(reply(fd, 1), "<open>") << "no reply before the closing brace";
        send_text(fd, std::string(1, ch));
        pump_for(5);
    }
    EXPECT_EQ(reply(fd), "{\"ok\":true}\n");
    EXPECT_EQ(daemon.calls, std::vector<std::string>{"add_user(carol,k\"})"});
    EXPECT_TRUE(count_back_to_zero());
}

TEST_F(ControlApi, SilentAndTricklingPeersLoseTheirSlot)
{
    // Silent: closed once the idle time has passed, without a reply.
    auto t0 = Clock::now();
    int silent = peer();
    EXPECT_EQ(reply(silent), "");
    EXPECT_GE(ms_since(t0), kIdleMs - 20);
    EXPECT_LT(ms_since(t0), kDeadlineMs);
    EXPECT_TRUE(count_back_to_zero());

    // Trickling: a byte well within every idle time still ends at the deadline.
    t0 = Clock::now();
    int slow = peer();
    send_text(slow, "{\"cmd\":\"get_stats\",\"p\":\"");
    std::string got = "<open>";
    while (got == "<open>" && ms_since(t0) < kDeadlineMs + 3000) {
        if (send(slow, "x", 1, MSG_NOSIGNAL) != 1) break;
        got = reply(slow, kIdleMs / 3);
    }
    const int64_t took = ms_since(t0);
    EXPECT_EQ(got, "") << "closed at the deadline without a reply";
    EXPECT_GE(took, kDeadlineMs - 20);
    EXPECT_LT(took, kDeadlineMs + 2000);
    EXPECT_TRUE(count_back_to_zero());

    // A peer that goes away in the middle of a request.
    int gone = peer();
    send_text(gone, "{\"cmd\":");
    pump_for(20);
    EXPECT_EQ(control_api_conn_count(api), 1);
    linger lg{1, 0};
    setsockopt(gone, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(gone);
    open_fds.erase(std::find(open_fds.begin(), open_fds.end(), gone));
    EXPECT_TRUE(count_back_to_zero());
    EXPECT_TRUE(daemon.calls.empty());
}

TEST_F(ControlApi, NinthConnectionIsTurnedAway)
{
    std::vector<int> first;
    for (int i = 0; i < 8; i++) first.push_back(peer());
    ASSERT_TRUE(pump_until([&] { return control_api_conn_count(api) == 8; }));
    int ninth = peer();
    EXPECT_EQ(reply(ninth), "{\"ok\":false,\"error\":\"too many connections\"}\n");
    EXPECT_EQ(control_api_conn_count(api), 8);
    for (size_t i = 0; i < first.size(); i++) {
        daemon.users = {"u" + std::to_string(i)};
        send_text(first[i], "{\"cmd\":\"list_users\"}");
        EXPECT_EQ(reply(first[i]), "{\"ok\":true,\"users\":[\"u" + std::to_string(i) + "\"]}\n");
    }
    EXPECT_TRUE(count_back_to_zero());
    // The slots are free again.
    EXPECT_EQ(ask("{\"cmd\":\"list_users\"}"), "{\"ok\":true,\"users\":[\"u7\"]}\n");
}

TEST_F(ControlApi, LongRepliesArriveWhole)
{
    for (int i = 0; i < CONTROL_MAX_CLIENTS; i++) {
        daemon.status.push_back(fake_client(("user" + std::to_string(i)).c_str(), "192.168.100.200:65535", 1, 8));
    }
    int fd = peer();
    send_text(fd, "{\"cmd\":\"get_status\"}");
    // Not read for a while: the daemon must hold the rest of the reply, not drop it.
    pump_for(100);
    std::string r = reply(fd);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.back(), '\n');
    auto doc = nlohmann::json::parse(r);
    EXPECT_EQ(doc["n_clients"], CONTROL_MAX_CLIENTS);
    EXPECT_EQ(doc["clients"][63]["paths"].size(), 8u);
    EXPECT_GT(r.size(), 100000u);
    EXPECT_TRUE(count_back_to_zero());
}

}  // namespace
