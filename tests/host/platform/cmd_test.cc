// The child-process runner: exit statuses, death by signal, a missing program, captured output
// (cut at the buffer without blocking a chatty child), and no descriptor of ours reaching the
// child even when it lacks close-on-exec.
#include "host/platform/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

void exec_child(const char *const *argv)
{
    execvp(argv[0], const_cast<char *const *>(argv));
    _exit(127);
}

TEST(Cmd, StatusesAndOutput)
{
    const struct Case {
        std::vector<const char *> argv;
        int result;
        std::string out;
    } cases[] = {
        {{"true"}, 0, ""},
        {{"false"}, 1, ""},
        {{"sh", "-c", "exit 7"}, 7, ""},
        {{"sh", "-c", "kill -9 $$"}, CMD_SIGNALLED, ""},
        {{"/nonexistent/tool"}, 127, ""},
        {{"echo", "a b", "$HOME;x"}, 0, "a b $HOME;x\n"},   // no shell between us and the tool
        {{"seq", "1", "200000"}, 0, "1\n2\n3\n4\n5\n6\n7\n8"},  // cut at 15 bytes, the rest drained
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        char out[16] = "junk";
        EXPECT_EQ(c.result, cmd_run(argv.data(), exec_child, out, sizeof out));
        EXPECT_EQ(c.out, out);
    }
}

TEST(Cmd, InputAndTheToolsWords)
{
    // What the tool reads is the input whole; what it says on standard error comes back cut to
    // the buffer.
    const char *const echo_back[] = {"sh", "-c", "cat >&2; exit 3", nullptr};
    char err[8] = "junk";
    EXPECT_EQ(3, cmd_run_input(echo_back, exec_child, "one\ntwo\n", err, sizeof err, CMD_MAY_FAIL));
    EXPECT_STREQ("one\ntwo", err);
    const char *const count[] = {"sh", "-c", "test \"$(wc -l)\" = 3", nullptr};
    EXPECT_EQ(0, cmd_run_input(count, exec_child, "a\nb\nc\n"));
    EXPECT_EQ(0, cmd_run_input(count, exec_child, std::string(3, '\n').c_str()));
    EXPECT_EQ(1, cmd_run_input(count, exec_child, "", nullptr, 0, CMD_MAY_FAIL)) << "empty input, not ours";
}

TEST(Cmd, ChildInheritsNoDescriptor)
{
    const int leaky = open("/dev/null", O_RDONLY);   // deliberately without close-on-exec
    ASSERT_GE(leaky, 3);
    const char *const argv[] = {"sh", "-c", "ls /proc/self/fd", nullptr};
    char out[256];
    ASSERT_EQ(0, cmd_run(argv, exec_child, out, sizeof out));
    // 0, 1, 2 and the descriptor ls itself opens to read the directory.
    int n = 0;
    for (const char *p = out; *p != '\0'; p++) n += *p == '\n';
    EXPECT_EQ(4, n) << "the descriptor without close-on-exec reached the child:\n" << out;
    close(leaky);
}

// What the daemon's own standard error receives while fn runs.
std::string own_stderr(const std::function<void()> &fn)
{
    char path[] = "/tmp/halyx-cmd-err-XXXXXX";
    const int fd = mkstemp(path);
    unlink(path);
    const int saved = dup(STDERR_FILENO);
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    for (ssize_t n, off = 0; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// A tool's complaints never pass through to the daemon's log as they are: a failure the caller
// did not expect is one warning naming the command and what the tool said; an expected one
// (deleting what may be gone) and a success are silent, whatever the tool wrote.
TEST(Cmd, FailuresAreLoggedOnceWithTheCommandUnlessExpected)
{
    const struct Case {
        std::vector<const char *> argv;
        unsigned flags;
        bool capture;
        int result;
        std::string out;
        std::string logged;   // "" = nothing at all
    } cases[] = {
        {{"sh", "-c", "echo 'RTNETLINK answers: No such process' >&2; exit 2"}, 0, false, 2, "",
         "[WRN] sh -c echo 'RTNETLINK answers: No such process' >&2; exit 2: exit 2: RTNETLINK answers: No such "
         "process\n"},
        {{"sh", "-c", "echo 'RTNETLINK answers: No such process' >&2; exit 2"}, CMD_MAY_FAIL, false, 2, "", ""},
        {{"sh", "-c", "echo one >&2; echo two >&2; exit 1"}, 0, false, 1, "", "exit 1: one; two\n"},
        {{"sh", "-c", "echo out; echo err >&2; exit 1"}, 0, true, 1, "out\n", "exit 1: err\n"},
        {{"sh", "-c", "echo out; echo err >&2; exit 1"}, CMD_MAY_FAIL, true, 1, "out\n", ""},
        {{"sh", "-c", "echo 'just chatter' >&2"}, 0, false, 0, "", ""},
        {{"false"}, 0, false, 1, "", "[WRN] false: exit 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back());
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        char out[64] = "junk";
        int rc = -100;
        const std::string err = own_stderr([&] {
            rc = cmd_run(argv.data(), exec_child, c.capture ? out : nullptr, c.capture ? sizeof out : 0, c.flags);
        });
        EXPECT_EQ(c.result, rc);
        if (c.capture) {
            EXPECT_EQ(c.out, out);
        }
        if (c.logged.empty()) {
            EXPECT_EQ("", err);
        } else {
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
            EXPECT_NE(std::string::npos, err.find(c.logged)) << err;
        }
    }
}

// A tool that never ends is stopped at the time bound, with or without captured output, so the
// loop thread that waits for it gets back to its timers.
TEST(Cmd, HangingChildIsStoppedAtTheBound)
{
    cmd_set_timeout_ms(200);
    const char *const argv[] = {"sleep", "30", nullptr};
    for (const bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "captured" : "not captured");
        char out[16] = "junk";
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(CMD_TIMED_OUT, cmd_run(argv, exec_child, capture ? out : nullptr, capture ? sizeof out : 0));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_GE(ms.count(), 150);
        EXPECT_LT(ms.count(), 5000);
    }
    // Within the bound nothing changes.
    const char *const quick[] = {"sh", "-c", "sleep 0.05; exit 3", nullptr};
    EXPECT_EQ(3, cmd_run(quick, exec_child));
    cmd_set_timeout_ms(0);
}

}  // namespace
