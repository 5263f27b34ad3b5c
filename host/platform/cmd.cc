// Child processes for the platform modules; see cmd.h.
#include "host/platform/cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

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

namespace {

// The command as one line: its words joined by blanks.
std::string command_text(const char *const *argv)
{
    std::string s;
    for (size_t i = 0; argv[i] != nullptr; i++) {
        if (i > 0) s += ' ';
        s += argv[i];
    }
    return s;
}

// What the tool wrote on its standard error, as one line (newlines become "; "), cut to 300
// characters.
std::string error_text(int fd)
{
    if (fd < 0) return "";
    char buf[301];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string s;
    for (ssize_t i = 0; i < n; i++) {
        const char c = buf[i];
        if (c == '\n') {
            if (!s.empty() && i + 1 < n) s += "; ";
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
            s += c;
        }
    }
    return s;
}

// After the child ended: a failure the caller did not expect is logged once, with the command
// and what the tool said; an expected one is silent.
int report(const char *const *argv, int rc, int err_fd, unsigned flags)
{
    if (rc != 0 && (flags & CMD_MAY_FAIL) == 0) {
        const std::string said = error_text(err_fd);
        if (rc == CMD_SIGNALLED) {
            halyx_log(HALYX_LOG_WARN, "%s: killed by a signal%s%s", command_text(argv).c_str(), said.empty() ? "" : ": ",
                      said.c_str());
        } else if (rc > 0) {
            halyx_log(HALYX_LOG_WARN, "%s: exit %d%s%s", command_text(argv).c_str(), rc, said.empty() ? "" : ": ",
                      said.c_str());
        }
    }
    if (err_fd >= 0) close(err_fd);
    return rc;
}

// The standard input of a child: a memory file holding `input`, read from its start. -1 when it
// cannot be made.
int input_fd(const char *input)
{
    const int fd = memfd_create("halyx-cmd-stdin", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const size_t len = std::strlen(input);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, input + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The text the tool wrote on its standard error, into err (cut to err_cap - 1 bytes).
void copy_error(int fd, char *err, size_t err_cap)
{
    size_t len = 0;
    while (fd >= 0 && len + 1 < err_cap) {
        const ssize_t n = pread(fd, err + len, err_cap - 1 - len, static_cast<off_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    err[len] = '\0';
}

int run(const char *const *argv, cmd_child_fn child, const char *input, char *out, size_t cap, char *err,
        size_t err_cap, unsigned flags)
{
    const bool capture = out != nullptr && cap > 0;
    const bool keep_err = err != nullptr && err_cap > 0;
    if (capture) out[0] = '\0';
    if (keep_err) err[0] = '\0';
    if (g_runner != nullptr) {
        return g_runner(argv, input, capture ? out : nullptr, capture ? cap : 0, keep_err ? err : nullptr,
                        keep_err ? err_cap : 0, g_runner_user);
    }

    const int ifd = input != nullptr ? input_fd(input) : -1;
    if (input != nullptr && ifd < 0) return CMD_FAILED;
    int pfd[2] = {-1, -1};
    if (capture && pipe2(pfd, O_CLOEXEC) != 0) {
        if (ifd >= 0) close(ifd);
        return CMD_FAILED;
    }
    // The tool's complaints are kept, not passed through: whether they matter is for the caller.
    const int efd = memfd_create("halyx-cmd-stderr", MFD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        if (capture) {
            close(pfd[0]);
            close(pfd[1]);
        }
        if (efd >= 0) close(efd);
        if (ifd >= 0) close(ifd);
        return CMD_FAILED;
    }
    if (pid == 0) {
        if (ifd >= 0 && dup2(ifd, STDIN_FILENO) < 0) _exit(127);
        if (capture && dup2(pfd[1], STDOUT_FILENO) < 0) _exit(127);
        if (efd >= 0 && dup2(efd, STDERR_FILENO) < 0) _exit(127);
        // Nothing of ours beyond 0, 1 and 2 reaches the tool, CLOEXEC or not.
        close_range(3, UINT_MAX, 0);
        child(argv);
        _exit(127);
    }
    if (ifd >= 0) close(ifd);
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
        if (r < 0) {
            if (efd >= 0) close(efd);
            return CMD_FAILED;
        }
        if (late || left_ms(deadline) == 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            halyx_log(HALYX_LOG_WARN, "%s: no answer within %d ms, stopped", command_text(argv).c_str(), g_timeout_ms);
            if (efd >= 0) close(efd);
            return CMD_TIMED_OUT;
        }
        const timespec nap{0, 1000000};
        nanosleep(&nap, nullptr);
    }
    if (keep_err) copy_error(efd, err, err_cap);
    return report(argv, WIFEXITED(status) ? WEXITSTATUS(status) : CMD_SIGNALLED, efd, flags);
}

}  // namespace

int cmd_run(const char *const *argv, cmd_child_fn child, char *out, size_t cap, unsigned flags)
{
    return run(argv, child, nullptr, out, cap, nullptr, 0, flags);
}

int cmd_run_input(const char *const *argv, cmd_child_fn child, const char *input, char *err, size_t err_cap,
                  unsigned flags)
{
    return run(argv, child, input != nullptr ? input : "", nullptr, 0, err, err_cap, flags);
}
