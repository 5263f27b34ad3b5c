// impair_relay: the UDP impairment relay as a command for scripts and network-namespace tests.
//
//   impair_relay --listen 127.0.0.1:4433 --server 127.0.0.1:4434 --delay-ms 20 --jitter-ms 5
//                --loss 0.02 --dup 0.01 --reorder 0.01 --rate-mbit 20 --queue-kb 256 --seed 7
//                [--up-delay-ms 40 --down-loss 0 ...] [--duration-s 30]
//                [--rebind-after-kb K [--rebind-bind ADDR]]
//
// Impairment options without a prefix set both directions; --up-<option> (client to server) and
// --down-<option> (server to client) override one direction, whatever their place on the line.
// Without --seed a seed is chosen and printed, so a run can be repeated.
//
// On start it prints one line "impair_relay listen=<addr> server=<addr> seed=<n>" (the listen
// address with the port actually bound). SIGUSR1 toggles the blackhole of the up direction,
// SIGUSR2 that of the down direction (each change prints "blackhole <dir>=on|off"). On SIGINT,
// SIGTERM or at the end of --duration-s it prints "up: <counters>", "down: <counters>" and
// "clients=<n> seed=<n>" and exits 0. Usage errors exit 2, a relay that cannot start exits 1.
#include <signal.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/impair_relay.h"

using halyx::test::ImpairCounters;
using halyx::test::ImpairDir;
using halyx::test::ImpairDirConfig;
using halyx::test::ImpairRelay;
using halyx::test::ImpairRelayConfig;

namespace {

constexpr const char *kUsage =
    "usage: impair_relay --listen ADDR:PORT --server ADDR:PORT [options]\n"
    "  addresses are numeric: 127.0.0.1:4433 or [::1]:4433; listen port 0 picks one\n"
    "impairments (both directions; prefix --up- or --down- for one direction):\n"
    "  --delay-ms MS      fixed one-way delay\n"
    "  --jitter-ms MS     uniform jitter in [-MS, +MS] around the delay\n"
    "  --loss P           random loss probability, 0..1\n"
    "  --dup P            duplication probability, 0..1\n"
    "  --reorder P        probability of holding a datagram back, 0..1\n"
    "  --reorder-ms MS    how long a reordered datagram is held back (default 10)\n"
    "  --rate-mbit R      bottleneck rate in Mbit/s (0 = unlimited)\n"
    "  --queue-kb K       bottleneck queue in KiB, tail drop (0 = unbounded)\n"
    "  --blackhole        start blackholed\n"
    "other options:\n"
    "  --seed N           seed of every random choice (default: chosen and printed)\n"
    "  --upstream-bind A  local address of the upstream sockets (port ignored)\n"
    "  --max-clients N    distinct client addresses relayed (default 64)\n"
    "  --duration-s S     stop after S seconds (default: until SIGINT/SIGTERM)\n"
    "  --rebind-after-kb K  once K KiB went to the clients, move every upstream socket to a new\n"
    "                     port (a NAT rebinding), once; prints \"rebound\"\n"
    "  --rebind-bind A    the address the rebound sockets use (an address change; port ignored)\n"
    "signals: SIGUSR1 toggles the up blackhole, SIGUSR2 the down blackhole\n";

// Accepts only a complete, finite, non-negative number: errno catches a range error, end == text
// an empty string, *end trailing characters as in "20ms", and isfinite the "inf" and "nan" that
// strtod reads. *out is written only on success.
bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

bool parse_u64(const char *text, uint64_t *out) {
    // strtoull skips leading blanks and takes a sign, so "-1" would become UINT64_MAX. Requiring a
    // digit first rules that out, and it also rejects the empty string.
    if (*text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Applies one impairment option (name without prefix) to `dir`; false when it is not one or its
// value is bad.
bool apply(ImpairDirConfig *dir, const std::string &name, const char *value) {
    // The flag carries no value and arrives here with a null pointer, so it has to be handled
    // before the null check below.
    if (name == "blackhole") {
        dir->blackhole = true;
        return true;
    }
    double v = 0;
    if (value == nullptr || !parse_number(value, &v)) return false;
    // Milliseconds may be fractional, so 0.5 gives 500 microseconds. Rounding matters because a
    // product can land just under the whole number: 1.005 * 1000 is slightly below 1005 in a
    // double, and truncation would give 1004.
    auto us = [&] { return uint64_t(std::llround(v * 1000.0)); };
    // A probability above 1 matches its name but fails the v <= 1 test, so it falls through to the
    // final else and is refused like an unknown name. Units change on the way: 20 Mbit/s is stored
    // as 20000000 and a 256 KiB queue as 262144 bytes.
    if (name == "delay-ms") dir->delay_us = us();
    else if (name == "jitter-ms") dir->jitter_us = us();
    else if (name == "reorder-ms") dir->reorder_extra_us = us();
    else if (name == "loss" && v <= 1) dir->loss = v;
    else if (name == "dup" && v <= 1) dir->dup = v;
    else if (name == "reorder" && v <= 1) dir->reorder = v;
    else if (name == "rate-mbit") dir->rate_bps = uint64_t(std::llround(v * 1e6));
    else if (name == "queue-kb") dir->queue_bytes = uint64_t(std::llround(v * 1024.0));
    else return false;
    return true;
}

// Decides which options main defers and which may carry a direction prefix. The list has to match
// the names apply() handles: a name only here ends as a bad value, a name only there as an unknown
// option.
bool is_impairment(const std::string &name) {
    static const char *const kNames[] = {"delay-ms", "jitter-ms", "loss", "dup", "reorder",
                                         "reorder-ms", "rate-mbit", "queue-kb", "blackhole"};
    for (const char *n : kNames)
        if (name == n) return true;
    return false;
}

int usage_error(const std::string &what) {
    std::fprintf(stderr, "impair_relay: %s\n%s", what.c_str(), kUsage);
    return 2;
}

uint64_t chosen_seed() {
    uint64_t s = 0;
    // A failed or short read falls back to the wall clock, mixing seconds and nanoseconds so that
    // runs started within the same second still tend to differ.
    if (getrandom(&s, sizeof s, 0) != ssize_t(sizeof s)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        s = uint64_t(ts.tv_sec) * 1000000007ull ^ uint64_t(ts.tv_nsec);
    }
    return s;
}

void print_counters(const ImpairRelay &relay) {
    std::printf("up: %s\n", halyx::test::impair_counters_text(relay.counters(ImpairDir::up)).c_str());
    std::printf("down: %s\n", halyx::test::impair_counters_text(relay.counters(ImpairDir::down)).c_str());
    std::printf("clients=%u seed=%llu\n", relay.client_count(), (unsigned long long)relay.seed());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    ImpairRelayConfig cfg;
    std::string listen;
    std::string server;
    // Zero is a valid seed, so whether one was given needs its own flag.
    bool have_seed = false;
    double duration_s = 0;
    struct Override {
        int scope;  // 0 both, 1 up, 2 down
        std::string name;
        const char *value;
    };
    // Impairments are collected here and applied after the whole line is read, which makes their
    // position irrelevant. The value pointers refer to argv, which lives as long as main.
    std::vector<Override> overrides;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg.rfind("--", 0) != 0) return usage_error("unexpected argument " + arg);
        std::string name = arg.substr(2);
        int scope = 0;
        // The hyphen is part of the prefix, so "upstream-bind" does not match "up-" and keeps its
        // full name.
        if (name.rfind("up-", 0) == 0) {
            scope = 1;
            name = name.substr(3);
        } else if (name.rfind("down-", 0) == 0) {
            scope = 2;
            name = name.substr(5);
        }
        if (scope != 0 && !is_impairment(name)) return usage_error("unknown option " + arg);
        const bool flag = name == "blackhole";
        const char *value = nullptr;
        if (!flag) {
            if (i + 1 >= argc) return usage_error("missing value for " + arg);
            // The next argument is taken whatever it looks like, even when it starts with "--".
            value = argv[++i];
        }
        if (is_impairment(name)) {
            overrides.push_back({scope, name, value});
            continue;
        }
        uint64_t n = 0;
        if (name == "listen") {
            listen = value;
        } else if (name == "server") {
            server = value;
        } else if (name == "upstream-bind") {
            cfg.upstream_bind = value;
        } else if (name == "seed") {
            if (!parse_u64(value, &cfg.seed)) return usage_error("bad --seed " + std::string(value));
            have_seed = true;
        } else if (name == "max-clients") {
            // The upper bound also guarantees that the cast to uint32_t below loses nothing.
            if (!parse_u64(value, &n) || n == 0 || n > 100000) return usage_error("bad --max-clients");
            cfg.max_clients = uint32_t(n);
        } else if (name == "rebind-after-kb") {
            // Zero is refused because a rebind_after_bytes of 0 means no rebinding in the wait
            // loop. The upper limit keeps the shift by 10 from overflowing; 64 KiB becomes 65536
            // bytes.
            if (!parse_u64(value, &n) || n == 0 || n > (UINT64_MAX >> 10)) return usage_error("bad --rebind-after-kb");
            cfg.rebind_after_bytes = n << 10;
        } else if (name == "rebind-bind") {
            cfg.rebind_bind = value;
        } else if (name == "duration-s") {
            if (!parse_number(value, &duration_s)) return usage_error("bad --duration-s");
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    if (listen.empty() || server.empty()) return usage_error("--listen and --server are required");
    sockaddr_storage check{};
    socklen_t check_len = 0;
    // The parsed results are discarded. Checking here turns a malformed address into a usage error
    // with exit code 2 before the relay is started; the two optional bind addresses are skipped
    // when empty.
    for (const std::string *a : {&listen, &server, &cfg.upstream_bind, &cfg.rebind_bind})
        if (!a->empty() && !halyx::test::impair_parse_address(*a, &check, &check_len))
            return usage_error("bad address " + *a + " (numeric ADDR:PORT or [V6]:PORT)");
    // Options for both directions first, then the per-direction overrides.
    for (int scope = 0; scope < 3; scope++) {
        for (const auto &o : overrides) {
            if (o.scope != scope) continue;
            // Scope 0 calls apply() for both directions, scope 1 skips down and scope 2 skips up.
            // With "--down-loss 0 --loss 0.02", pass 0 sets both losses to 0.02 and pass 2 puts
            // down back to 0. Within one scope the later option wins.
            const bool ok = (scope == 2 || apply(&cfg.up, o.name, o.value)) &&
                            (scope == 1 || apply(&cfg.down, o.name, o.value));
            if (!ok) return usage_error("bad value for --" + o.name);
        }
    }
    if (!have_seed) cfg.seed = chosen_seed();

    // The relay thread inherits this mask, so the signals reach sigtimedwait below only.
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&sigs, s);
    // Blocking must come before the relay starts its thread. A blocked signal stays pending until
    // sigtimedwait collects it, whereas an unblocked SIGUSR1 would by default end the process.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    ImpairRelay relay;
    const int rc = relay.start(cfg, listen, server);
    if (rc != 0) {
        std::fprintf(stderr, "impair_relay: cannot start (%s -> %s): %s\n", listen.c_str(), server.c_str(),
                     rc == -EINVAL ? "bad address or setting" : std::strerror(-rc));
        return 1;
    }
    std::printf("impair_relay listen=%s server=%s seed=%llu\n", relay.listen_address().c_str(), server.c_str(),
                (unsigned long long)cfg.seed);
    // Output to a pipe is block-buffered, so without the flush a script waiting for this line to
    // learn the port would not see it yet.
    std::fflush(stdout);

    // Local copy of the switch states, seeded from the configuration so that the first signal
    // really toggles: after --up-blackhole, the first SIGUSR1 prints "off".
    bool blackhole[2] = {cfg.up.blackhole, cfg.down.blackhole};
    bool rebound_told = false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Waiting at most one second bounds how late a rebinding is noticed, since rebound() is
        // polled and nothing here wakes the loop for it.
        double wait_s = 1.0;
        if (duration_s > 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative and the sum corrects it: from 10.9 s to
            // 12.1 s is 2 - 0.8 = 1.2 s elapsed.
            const double left = duration_s - (double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9);
            if (left <= 0) break;
            wait_s = std::min(wait_s, left);
        }
        // Splits the wait into whole seconds and a remainder below one second, as timespec
        // requires: 0.25 becomes 0 s and 250000000 ns.
        const timespec ts{time_t(wait_s), long((wait_s - std::floor(wait_s)) * 1e9)};
        // On a timeout this returns -1, which matches none of the signal tests below, so the loop
        // simply goes round again.
        const int sig = sigtimedwait(&sigs, nullptr, &ts);
        // Tested before the exit signals, so a rebinding already visible when SIGINT arrives is
        // still reported. The flag limits the message to one.
        if (cfg.rebind_after_bytes != 0 && !rebound_told && relay.rebound()) {
            rebound_told = true;
            std::printf("rebound\n");
            std::fflush(stdout);
        }
        if (sig == SIGINT || sig == SIGTERM) break;
        if (sig == SIGUSR1 || sig == SIGUSR2) {
            const int d = sig == SIGUSR1 ? 0 : 1;
            blackhole[d] = !blackhole[d];
            relay.set_blackhole(d == 0 ? ImpairDir::up : ImpairDir::down, blackhole[d]);
            std::printf("blackhole %s=%s\n", d == 0 ? "up" : "down", blackhole[d] ? "on" : "off");
            std::fflush(stdout);
        }
    }
    relay.stop();
    print_counters(relay);
    return 0;
}
