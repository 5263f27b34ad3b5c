// Routes; see routes.h.
//
// Discovery asks the kernel how it reaches the server now: `ip route get S` names the gateway
// ("via") and interface ("dev") of the route in use. When that fails or the answer is a multipath
// route, `ip route get fibmatch S` prints the matching table entry with all its nexthops, and the
// nexthop on the first path interface (else the first one listed) is taken. When `get` names
// another interface than the first path's, a multipath entry's nexthop on the first path wins.
#include "host/platform/routes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/client_run_ctx.h"
#include "host/platform/cmd.h"
#include "host/platform/run_state.h"
#include "tunnel/include/halyx.h"

namespace {

void (*g_sleep)(unsigned) = [](unsigned s) { sleep(s); };

constexpr int kAttempts = 6;

int ip(std::initializer_list<const char *> args, char *out = nullptr, size_t cap = 0, unsigned flags = 0)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    return cmd_run(argv.data(), route_run_ip, out, cap, flags);
}

// A step that may fail by design: deleting a route the kernel may already have taken away with
// its link, or a probe whose failure the caller handles.
int ip_try(std::initializer_list<const char *> args, char *out = nullptr, size_t cap = 0)
{
    return ip(args, out, cap, CMD_MAY_FAIL);
}

std::vector<std::string> tokens(const char *text)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// One child for many route changes: `ip -batch -` reads the commands (each an `ip` command
// without the program's name and without a family option, which the addresses imply) from its
// standard input. Without force the batch stops at the first command that fails, as the steps
// one by one would; with force every command is tried. Returns 0 when every command succeeded,
// the number (from 1) of the first that failed, or -1 when the batch did not run or ended
// without saying where (a kill, a time-out), so that how far it got is unknown. A failed
// command's words from the tool go into *said when given.
int ip_batch(const std::vector<std::string> &lines, bool force, std::string *said = nullptr)
{
    if (lines.empty()) return 0;
    std::string input;
    for (const std::string &l : lines) input += l + "\n";
    const char *const plain[] = {"ip", "-batch", "-", nullptr};
    const char *const forced[] = {"ip", "-force", "-batch", "-", nullptr};
    char err[1024];
    const int rc = cmd_run_input(force ? forced : plain, route_run_ip, input.c_str(), err, sizeof err, CMD_MAY_FAIL);
    if (rc == 0) return 0;
    if (said != nullptr) {
        std::string words;
        for (const char *p = err; *p != '\0'; p++) words += *p == '\n' ? (p[1] != '\0' ? "; " : "") : std::string(1, *p);
        *said = words;
    }
    const char *at = std::strstr(err, "Command failed -:");
    const long n = at != nullptr ? std::strtol(at + 17, nullptr, 10) : 0;
    return rc > 0 && n >= 1 && n <= static_cast<long>(lines.size()) ? static_cast<int>(n) : -1;
}

void put(char *dst, size_t room, const std::string &s) { std::snprintf(dst, room, "%.*s", static_cast<int>(room - 1), s.c_str()); }

// Query A: the route in use. True with D (and G) filled.
bool query_get(client_run_ctx_t *ctx, const char *fam, const char *S)
{
    char out[1024];
    const int rc = ip({"ip", fam, "route", "get", S}, out, sizeof out);
    if (rc == CMD_FAILED) return false;
    if (rc != 0) return false;   // logged with the tool's words
    if (out[0] == '\0') {
        halyx_log(HALYX_LOG_WARN, "ip route get %s: no output", S);
        return false;
    }
    halyx_log(HALYX_LOG_DEBUG, "ip route get %s: %s", S, out);
    ctx->server_gw[0] = ctx->server_dev[0] = '\0';
    if (std::strstr(out, "nexthop") != nullptr) {
        halyx_log(HALYX_LOG_DEBUG, "ip route get %s: multipath route detected, deferring to show", S);
        return false;
    }
    const std::vector<std::string> t = tokens(out);
    for (size_t i = 0; i + 1 < t.size(); i++) {
        if (t[i] == "via") put(ctx->server_gw, 46, t[i + 1]);
        if (t[i] == "dev") put(ctx->server_dev, 16, t[i + 1]);
    }
    if (ctx->server_dev[0] == '\0') {
        halyx_log(HALYX_LOG_WARN, "ip route get %s: no 'dev' token in output: '%s'", S, out);
        return false;
    }
    return true;
}

// Query B: the table entry the server matches, with its nexthops. With path_only, only a nexthop
// on the first path interface is taken.
bool query_fibmatch(client_run_ctx_t *ctx, const char *fam, const char *S, const char *first_path, bool path_only = false)
{
    char out[2048];
    const int rc = ip_try({"ip", fam, "route", "get", "fibmatch", S}, out, sizeof out);
    if (rc != 0 || out[0] == '\0') return false;
    halyx_log(HALYX_LOG_DEBUG, "ip route get fibmatch %s: %s", S, out);
    std::string pend_via, pend_dev, first_via, first_dev, path_via, path_dev;
    bool have_first = false, have_path = false;
    auto commit = [&] {
        if (!pend_dev.empty()) {
            if (!have_first) {
                have_first = true;
                first_via = pend_via;
                first_dev = pend_dev;
            }
            if (!have_path && first_path != nullptr && pend_dev == first_path) {
                have_path = true;
                path_via = pend_via;
                path_dev = pend_dev;
            }
        }
        pend_via.clear();
        pend_dev.clear();
    };
    const std::vector<std::string> t = tokens(out);
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == "nexthop") {
            commit();
        } else if (t[i] == "via" && i + 1 < t.size()) {
            pend_via = t[++i].substr(0, 45);
        } else if (t[i] == "dev" && i + 1 < t.size()) {
            pend_dev = t[++i].substr(0, 15);
        }
    }
    commit();
    if (!have_path && (path_only || !have_first)) return false;
    put(ctx->server_gw, 46, have_path ? path_via : first_via);
    put(ctx->server_dev, 16, have_path ? path_dev : first_dev);
    if (first_path != nullptr && std::strcmp(ctx->server_dev, first_path) == 0) {
        halyx_log(HALYX_LOG_INFO, "route lookup fallback via first path %s: gw=%s", ctx->server_dev, ctx->server_gw);
    } else {
        halyx_log(HALYX_LOG_INFO, "route lookup fallback via first nexthop %s: gw=%s", ctx->server_dev, ctx->server_gw);
    }
    return true;
}

// The batch command for the server's pin: op "add" or "del".
std::string pin_line(const char *op, const char *Q, const char *G, const char *D)
{
    return std::string("route ") + op + " " + Q + (G[0] != '\0' ? std::string(" via ") + G : "") + " dev " + D +
           " proto " ROUTE_PROTO;
}

// The batch command for a catch-all half through the TUN T (via the peer P when given).
std::string half_line(const char *op, const char *half, const char *T, const char *P = nullptr)
{
    return std::string("route ") + op + " " + half + (P != nullptr ? std::string(" via ") + P : "") + " dev " + T +
           " proto " ROUTE_PROTO;
}

// Deletes of the IPv4 halves through T, then of the pin: what a failed setup and a teardown
// take away (each may be gone already).
void add_down_lines(std::vector<std::string> *lines, const client_run_ctx_t *ctx, const char *T)
{
    if (T != nullptr && T[0] != '\0') {
        for (const char *half : {"0.0.0.0/1", "128.0.0.0/1"}) lines->push_back(half_line("del", half, T));
    }
    if (ctx->route_pin[0] != '\0') {
        lines->push_back(pin_line("del", ctx->route_pin, ctx->route_pin_gw, ctx->route_pin_dev));
    }
}

// Runs the deletes in one child and forgets the pin.
void run_down(client_run_ctx_t *ctx, const std::vector<std::string> &lines)
{
    (void)ip_batch(lines, true);
    if (ctx->route_pin[0] != '\0') {
        ctx->route_pin[0] = '\0';
        run_state_note(ctx);
    }
}

}  // namespace

void route_set_sleep(void (*fn)(unsigned))
{
    g_sleep = fn != nullptr ? fn : [](unsigned s) { sleep(s); };
}

void route_run_ip(const char *const *argv)
{
    char *const *args = const_cast<char *const *>(argv);
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) execv(path, args);
    execvp("ip", args);
    _exit(127);
}

void route_sweep_stale(client_run_ctx_t *)
{
    // Only what dead runs recorded: a route of our protocol may belong to another client that is
    // running beside us.
    (void)run_state_sweep();
}

int route_setup(client_run_ctx_t *ctx)
{
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&ctx->server_addr);
    if (dns_sockaddr_ntop(sa, ctx->server_ip_text, sizeof ctx->server_ip_text) == nullptr) {
        halyx_log(HALYX_LOG_WARN, "route setup: the server address has no IP family");
        return -1;
    }
    const char *S = ctx->server_ip_text;
    const int N = dns_host_prefix_len(sa);
    const char *F = sa->sa_family == AF_INET6 ? "-6" : "-4";
    const char *first_path = ctx->paths.count > 0 && ctx->paths.slots[0].iface[0] != '\0' ? ctx->paths.slots[0].iface : nullptr;
    char Q[51];
    std::snprintf(Q, sizeof Q, "%s/%d", S, N);

    // A killed run's pin would answer the discovery below and make ours look present.
    route_sweep_stale(ctx);

    bool found = false;
    for (int i = 1; i <= kAttempts && !found; i++) {
        found = query_get(ctx, F, S);
        // `get` resolves a multipath route to one hashed nexthop; the first path's own nexthop
        // is the one its socket uses.
        if (found && first_path != nullptr && std::strcmp(ctx->server_dev, first_path) != 0) {
            query_fibmatch(ctx, F, S, first_path, true);
        }
        if (!found) found = query_fibmatch(ctx, F, S, first_path);
        if (!found && i < kAttempts) {
            halyx_log(HALYX_LOG_WARN, "route discovery attempt %d/%d failed for %s, retrying in %ds", i, kAttempts, S, 1);
            g_sleep(1);
        }
    }
    if (!found) {
        if (first_path == nullptr) {
            halyx_log(HALYX_LOG_WARN, "could not determine original iface for %s", S);
            return -1;
        }
        ctx->server_gw[0] = '\0';
        put(ctx->server_dev, 16, first_path);
        halyx_log(HALYX_LOG_WARN, "could not determine original route for %s; falling back to first path iface %s", S,
                  ctx->server_dev);
    }
    const char *G = ctx->server_gw;
    const char *D = ctx->server_dev;

    // The server's host route through the uplink, with or without a gateway (without it the
    // catch-all would send our own UDP to the server into the TUN), then the catch-all halves and
    // the IPv6 halves: one child, stopping at the first step that fails, in this order.
    ctx->route_pin[0] = '\0';
    if (G[0] != '\0') {
        halyx_log(HALYX_LOG_INFO, "split tunnel: server %s via %s dev %s", S, G, D);
    } else {
        halyx_log(HALYX_LOG_INFO, "split tunnel: server %s on-link dev %s", S, D);
    }
    const char *T = ctx->tun.name;
    const char *P = ctx->route_via_server ? ctx->peer_text : nullptr;
    std::vector<std::string> lines = {pin_line("add", Q, G, D)};
    for (const char *half : {"0.0.0.0/1", "128.0.0.0/1"}) lines.push_back(half_line("add", half, T, P));
    if (ctx->tunnel_has_ipv6) {
        for (const char *half : {"::/1", "8000::/1"}) lines.push_back(half_line("add", half, T));
    }
    // Which step failed, counted from 1 over `lines` (the pin is 1, the halves 2 and 3, the IPv6
    // halves 4 and 5); 0 when none did, -1 when the batch did not say.
    std::string said;
    int failed = ip_batch(lines, false, &said);
    if (failed == 1) {
        // A host route to the server that is not ours already keeps it out of the TUN; it stays
        // as it is (and is not deleted at teardown).
        char out[1024];
        const std::vector<std::string> t =
            ip_try({"ip", F, "route", "get", "fibmatch", S}, out, sizeof out) == 0 ? tokens(out) : std::vector<std::string>{};
        if (t.empty() || (t[0] != S && t[0] != Q)) {
            halyx_log(HALYX_LOG_WARN, "failed to pin server route");
            return -1;
        }
        halyx_log(HALYX_LOG_INFO, "split tunnel: host route to %s already present, left as it is", S);
        const int rest = ip_batch(std::vector<std::string>(lines.begin() + 1, lines.end()), false, &said);
        failed = rest > 0 ? rest + 1 : rest;
    } else if (failed != -1) {
        put(ctx->route_pin, sizeof ctx->route_pin, Q);
        put(ctx->route_pin_family, sizeof ctx->route_pin_family, F);
        put(ctx->route_pin_gw, sizeof ctx->route_pin_gw, G);
        put(ctx->route_pin_dev, sizeof ctx->route_pin_dev, D);
        run_state_note(ctx);
    }
    if (failed > 0) halyx_log(HALYX_LOG_WARN, "ip %s: %s", lines[static_cast<size_t>(failed) - 1].c_str(), said.c_str());
    if (failed == -1 || (failed >= 2 && failed <= 3)) {
        if (P != nullptr) {
            halyx_log(HALYX_LOG_WARN, "failed to set default route via %s on %s", P, T);
        } else {
            halyx_log(HALYX_LOG_WARN, "failed to set catch-all routes via %s", T);
        }
        // A batch that did not say how far it got may have left the pin and the halves.
        if (failed == -1) {
            put(ctx->route_pin, sizeof ctx->route_pin, Q);
            put(ctx->route_pin_gw, sizeof ctx->route_pin_gw, G);
            put(ctx->route_pin_dev, sizeof ctx->route_pin_dev, D);
        }
        std::vector<std::string> down;
        add_down_lines(&down, ctx, T);
        run_down(ctx, down);
        return -1;
    }
    ctx->routes_active = 1;
    put(ctx->route_tun, sizeof ctx->route_tun, T);

    if (ctx->tunnel_has_ipv6) {
        if (failed == 0) {
            ctx->routes6_active = 1;
            halyx_log(HALYX_LOG_INFO, "IPv6 catch-all routes set via %s", T);
        } else {
            if (failed == 5) (void)ip_batch({half_line("del", "::/1", T)}, true);
            halyx_log(HALYX_LOG_WARN, "failed to set IPv6 catch-all routes (continuing IPv4-only)");
        }
    }
    return 0;
}

int route_restore_tun(client_run_ctx_t *ctx)
{
    if (!ctx->routes_active) return 0;
    // The kernel took the routes through the TUN away with its link; the server's pin leaves
    // through the uplink and is still there. A half that is there already stays as it is.
    const char *T = ctx->route_tun;
    auto add = [](std::initializer_list<const char *> args) { return ip(args) == 0; };
    auto present = [](const char *fam, const char *prefix, const char *T) {
        char out[1024];
        return ip({"ip", fam, "route", "show", prefix, "dev", T, "proto", ROUTE_PROTO}, out, sizeof out) == 0 &&
               out[0] != '\0';
    };
    int missing = 0;
    for (const char *half : {"0.0.0.0/1", "128.0.0.0/1"}) {
        if (present("-4", half, T)) continue;
        missing++;
        const bool ok = ctx->route_via_server
                            ? add({"ip", "route", "add", half, "via", ctx->peer_text, "dev", T, "proto", ROUTE_PROTO})
                            : add({"ip", "route", "add", half, "dev", T, "proto", ROUTE_PROTO});
        if (!ok) {
            halyx_log(HALYX_LOG_WARN, "failed to put the catch-all route %s via %s back", half, T);
            return -1;
        }
    }
    if (ctx->routes6_active) {
        for (const char *half : {"::/1", "8000::/1"}) {
            if (present("-6", half, T)) continue;
            missing++;
            if (!add({"ip", "-6", "route", "add", half, "dev", T, "proto", ROUTE_PROTO})) {
                halyx_log(HALYX_LOG_WARN, "failed to put the IPv6 catch-all route %s via %s back", half, T);
            }
        }
    }
    if (missing > 0) halyx_log(HALYX_LOG_INFO, "split tunnel: %d catch-all route(s) via %s put back", missing, T);
    return 0;
}

void route_teardown(client_run_ctx_t *ctx)
{
    if (!ctx->routes_active) return;
    const char *T = ctx->route_tun;
    std::vector<std::string> down;
    if (ctx->routes6_active && T[0] != '\0') {
        for (const char *half : {"::/1", "8000::/1"}) down.push_back(half_line("del", half, T));
    }
    add_down_lines(&down, ctx, T);
    run_down(ctx, down);
    ctx->routes6_active = 0;
    ctx->route_tun[0] = '\0';
    ctx->routes_active = 0;
    halyx_log(HALYX_LOG_INFO, "split tunnel routes cleaned up");
}

void route_tun_gone(client_run_ctx_t *ctx)
{
    if (ctx->routes_active) ctx->route_tun[0] = '\0';
}
