// Child processes for the platform modules; see cmd.h.
#include "host/platform/cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "tunnel/include/halyx.h"

namespace {

cmd_runner_fn g_runner = nullptr;
void *g_runner_user = nullptr;
int g_timeout_ms = CMD_TIMEOUT_MS;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int left_ms(int64_t deadline)
{
    const int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void cmd_set_timeout_ms(int ms)
{
    g_timeout_ms = ms > 0 ? ms : CMD_TIMEOUT_MS;
}

void cmd_set_runner(cmd_runner_fn fn, void *user)
{
    g_runner = fn;
    g_runner_user = user;
}

int cmd_run(const char *const *argv, cmd_child_fn child, char *out, size_t cap)
{
    const bool capture = out != nullptr && cap > 0;
    if (capture) out[0] = '\0';
    if (g_runner != nullptr) return g_runner(argv, capture ? out : nullptr, capture ? cap : 0, g_runner_user);

    int pfd[2] = {-1, -1};
    if (capture && pipe2(pfd, O_CLOEXEC) != 0) return CMD_FAILED;
    const pid_t pid = fork();
    if (pid < 0) {
        if (capture) {
            close(pfd[0]);
            close(pfd[1]);
        }
        return CMD_FAILED;
    }
    if (pid == 0) {
        if (capture && dup2(pfd[1], STDOUT_FILENO) < 0) _exit(127);
        // Nothing of ours beyond 0, 1 and 2 reaches the tool, CLOEXEC or not.
        close_range(3, UINT_MAX, 0);
        child(argv);
        _exit(127);
    }
    // The loop thread waits for the tool, so a tool that hangs must not hold it: past the
    // deadline the child is killed and the command fails.
    const int64_t deadline = now_ms() + g_timeout_ms;
    bool late = false;
    if (capture) {
        close(pfd[1]);
        size_t len = 0;
        char sink[512];
        for (;;) {
            pollfd p{pfd[0], POLLIN, 0};
            const int pr = poll(&p, 1, left_ms(deadline));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) {
                late = pr == 0;
                break;
            }
            // What does not fit is drained, so a chatty child never blocks on a full pipe.
            const bool room = len + 1 < cap;
            const ssize_t n = room ? read(pfd[0], out + len, cap - 1 - len) : read(pfd[0], sink, sizeof sink);
            if (n > 0) {
                if (room) len += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        out[len] = '\0';
        close(pfd[0]);
    }
    int status = 0;
    for (;;) {
        const pid_t r = late ? 0 : waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return CMD_FAILED;
        if (late || left_ms(deadline) == 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            halyx_log(HALYX_LOG_WARN, "%s: no answer within %d ms, stopped", argv[0], g_timeout_ms);
            return CMD_TIMED_OUT;
        }
        const timespec nap{0, 1000000};
        nanosleep(&nap, nullptr);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return CMD_SIGNALLED;
}
