// External tools (ip, iptables, ip6tables, resolvectl) run as child processes on the loop
// thread: fork, the caller's child step (which execs), then waitpid repeated while it fails with
// EINTR. A command succeeds when the child exited normally with status 0.
//
// The child gets its argument vector through exec (never a shell) and inherits no descriptor of
// ours beyond standard input, output and error: every descriptor the daemon opens is CLOEXEC, and
// the child closes everything above 2 before it execs as well.
//
// Tests that only check argument vectors replace the runner with cmd_set_runner; everything else
// runs the real tools.
#pragma once

#include <cstddef>

// The forked child's step: execs argv and never returns.
using cmd_child_fn = void (*)(const char *const *argv);

// A replacement runner (tests): gets the argument vector, the text for the tool's standard input
// (NULL when none, see cmd_run_input), for a captured command the output buffer (out non-NULL,
// cap > 0) and for cmd_run_input with err the buffer of the tool's standard error (err non-NULL,
// err_cap > 0), each to fill with a NUL-terminated text. Returns what cmd_run returns.
using cmd_runner_fn = int (*)(const char *const *argv, const char *input, char *out, size_t cap, char *err,
                              size_t err_cap, void *user);

enum : int {
    CMD_SIGNALLED = -1,   // the child died from a signal
    CMD_FAILED = -2,      // pipe, fork or wait failed
    CMD_TIMED_OUT = -3,   // no exit within the time bound; the child was killed
};

// The time a child may take before it is killed (the loop thread waits for it meanwhile).
#define CMD_TIMEOUT_MS 3000

// cmd_set_timeout_ms: replaces the bound (tests); 0 or less restores CMD_TIMEOUT_MS.
void cmd_set_timeout_ms(int ms);

// Flags of cmd_run.
enum : unsigned {
    // The step may fail by design (deleting what may already be gone, a probe): a failure is
    // not logged; the caller looks at the result.
    CMD_MAY_FAIL = 1,
};

// cmd_run: runs argv (NULL-terminated) with child as the child's step. With out non-NULL and
// cap > 0 the child's standard output goes into a pipe and the parent reads it into out until end
// of file or until cap - 1 bytes, then NUL-terminates it (out is "" when nothing was read).
// The child's standard error is kept, never passed through to ours: a non-zero exit or a signal
// is logged once as a warning naming the command and what the tool wrote there, unless `flags`
// holds CMD_MAY_FAIL.
// Returns the child's exit status (0..255), CMD_SIGNALLED, CMD_FAILED or CMD_TIMED_OUT (the child,
// killed after CMD_TIMEOUT_MS, with a warning).
[[nodiscard]] int cmd_run(const char *const *argv, cmd_child_fn child, char *out = nullptr, size_t cap = 0,
                          unsigned flags = 0);

// cmd_run_input: cmd_run for a tool that reads its commands from standard input (`ip -batch -`),
// so that many steps cost one child: `input` (NUL-terminated) is the child's standard input. With
// err non-NULL and err_cap > 0, what the tool wrote on its standard error goes into err as well
// (NUL-terminated, cut to err_cap - 1 bytes), for the caller to tell which command failed.
// Returns what cmd_run returns.
[[nodiscard]] int cmd_run_input(const char *const *argv, cmd_child_fn child, const char *input, char *err = nullptr,
                                size_t err_cap = 0, unsigned flags = 0);

// cmd_set_runner: replaces every cmd_run and cmd_run_input by fn (NULL restores the real one).
void cmd_set_runner(cmd_runner_fn fn, void *user);
