// Child processes for the platform modules; see cmd.h.
#include "host/platform/cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

namespace {

cmd_runner_fn g_runner = nullptr;
void *g_runner_user = nullptr;

}  // namespace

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
    if (capture) {
        close(pfd[1]);
        size_t len = 0;
        while (len + 1 < cap) {
            const ssize_t n = read(pfd[0], out + len, cap - 1 - len);
            if (n > 0) {
                len += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        out[len] = '\0';
        // Drain what did not fit, so a chatty child never blocks on a full pipe.
        char sink[512];
        for (;;) {
            const ssize_t n = read(pfd[0], sink, sizeof sink);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        close(pfd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return CMD_FAILED;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return CMD_SIGNALLED;
}
