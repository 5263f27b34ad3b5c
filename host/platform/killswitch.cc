// Kill switch; see killswitch.h.
#include "host/platform/killswitch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/client_run_ctx.h"
#include "host/platform/cmd.h"
#include "host/platform/dns.h"
#include "host/platform/run_state.h"
#include "tunnel/include/halyx.h"

namespace {

const char *const kTools[2] = {"iptables", "ip6tables"};
// The chains that jump to ours: what the host sends, and what it forwards.
const char *const kHooks[2] = {"OUTPUT", "FORWARD"};

bool ipt(std::initializer_list<const char *> args, unsigned flags = 0)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    return cmd_run(argv.data(), killswitch_exec, nullptr, 0, flags) == 0;
}

// A step that may fail by design: making a chain that may exist, deleting a rule or chain that
// may already be gone.
bool ipt_try(std::initializer_list<const char *> args)
{
    return ipt(args, CMD_MAY_FAIL);
}

bool host_has_ipv6() { return access("/proc/net/if_inet6", F_OK) == 0; }

// The chain of one tool: loopback, TUN, the server (when it is of this tool's family), DROP, and
// the jumps to it. One `<tool>-restore --noflush` puts it all in place in one child and at once
// (nothing of it when a rule is refused); a chain of ours that is there already is emptied first.
bool build_chain(const char *tool, const client_run_ctx_t *ctx, bool with_server)
{
    const std::string ch = ctx->killswitch_chain;
    const std::string tag = std::string(" -m comment --comment ") + ctx->killswitch_comment + "\n";
    std::string rules = "*filter\n:" + ch + " - [0:0]\n";
    rules += "-A " + ch + " -o lo -j ACCEPT" + tag;
    rules += "-A " + ch + " -o " + ctx->killswitch_tun + " -j ACCEPT" + tag;
    // Forwarded traffic (containers, virtual machines) may come back out of the tunnel.
    rules += "-A " + ch + " -i " + ctx->killswitch_tun + " -j ACCEPT" + tag;
    // IPv6 neighbour discovery of the links (hop limit 255, so never a forwarded packet): ARP
    // is no IP and passes iptables, but without these the next hop towards an IPv6 server
    // cannot be resolved once its cache entry ages out, and the tunnel's packets stop there.
    if (std::strcmp(tool, "ip6tables") == 0) {
        for (const char *type : {"neighbour-solicitation", "neighbour-advertisement"}) {
            rules += "-A " + ch + " -p ipv6-icmp --icmpv6-type " + type + " -m hl --hl-eq 255 -j ACCEPT" + tag;
        }
    }
    if (with_server) {
        rules += "-A " + ch + " -p udp -d " + ctx->killswitch_server + " --dport " + ctx->killswitch_port +
                 " -j ACCEPT" + tag;
    }
    rules += "-A " + ch + " -j DROP" + tag;
    for (const char *hook : kHooks) rules += std::string("-I ") + hook + " 1 -j " + ch + tag;
    rules += "COMMIT\n";
    const std::string restore = std::string(tool) + "-restore";
    const char *const argv[] = {restore.c_str(), "--noflush", nullptr};
    return cmd_run_input(argv, killswitch_exec, rules.c_str()) == 0;
}

void remove_chain(const char *tool, const char *chain, const char *comment)
{
    // Every copy of the jumps goes (an earlier run with the same process id may have left one).
    for (const char *hook : kHooks) {
        for (int i = 0; i < 64 && ipt_try({tool, "-D", hook, "-j", chain, "-m", "comment", "--comment", comment}); i++) {}
    }
    (void)ipt_try({tool, "-F", chain});
    (void)ipt_try({tool, "-X", chain});
}

// The server's prefix and port as the rules name them; false for an address without IP family.
bool server_texts(client_run_ctx_t *ctx, char Q[51], char R[8], bool *v6)
{
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(&ctx->server_addr);
    if (dns_sockaddr_ntop(sa, ctx->server_ip_text, sizeof ctx->server_ip_text) == nullptr) return false;
    std::snprintf(Q, 51, "%s/%d", ctx->server_ip_text, dns_host_prefix_len(sa));
    std::snprintf(R, 8, "%d", ctx->server_port);
    *v6 = sa->sa_family == AF_INET6;
    return true;
}

std::string comm_of(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return "";
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
    return buf;
}

// Whether the kill switch of process pid may still be in use: the process exists and runs the
// same program as we do (a process id reused by something else does not keep it).
bool owner_alive(pid_t pid)
{
    // The run's own record answers exactly (its lock dies with the process); without one, the
    // process and its program name decide.
    const int live = run_state_live(static_cast<int>(pid));
    if (live >= 0) return live == 1;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    return comm_of(pid) == comm_of(getpid());
}

}  // namespace

void killswitch_exec(const char *const *argv)
{
    execvp(argv[0], const_cast<char *const *>(argv));
    _exit(127);
}

int killswitch_enable(client_run_ctx_t *ctx)
{
    if (!ctx->killswitch_enabled) return 0;
    if (ctx->killswitch_active) return killswitch_update(ctx);

    std::snprintf(ctx->killswitch_comment, sizeof ctx->killswitch_comment, "halyx-ks:%d", static_cast<int>(getpid()));
    std::snprintf(ctx->killswitch_chain, sizeof ctx->killswitch_chain, "halyx-ks-%d", static_cast<int>(getpid()));
    std::snprintf(ctx->killswitch_tun, sizeof ctx->killswitch_tun, "%s", ctx->tun.name);
    // Before the server's name is resolved the chain lets nothing through but loopback and the
    // TUN; killswitch_update adds the server once its address is known.
    bool v6 = false;
    const bool known = server_texts(ctx, ctx->killswitch_server, ctx->killswitch_port, &v6);
    if (!known) ctx->killswitch_server[0] = ctx->killswitch_port[0] = '\0';
    ctx->killswitch_server_v6 = v6 ? 1 : 0;

    ctx->killswitch_active = 1;   // from here on a failure removes what is there
    if (!build_chain("iptables", ctx, known && !v6)) {
        halyx_log(HALYX_LOG_WARN, "failed to set up iptables kill switch rules");
        killswitch_remove_rules(ctx);
        return -1;
    }
    if (build_chain("ip6tables", ctx, known && v6)) {
        ctx->killswitch_v6_active = 1;
    } else if (v6 || host_has_ipv6()) {
        halyx_log(HALYX_LOG_WARN, "failed to set up ip6tables kill switch rules");
        killswitch_remove_rules(ctx);
        return -1;
    } else {
        remove_chain("ip6tables", ctx->killswitch_chain, ctx->killswitch_comment);
    }
    halyx_log(HALYX_LOG_INFO, "kill switch enabled (comment=%s)", ctx->killswitch_comment);
    return 0;
}

int killswitch_update(client_run_ctx_t *ctx)
{
    if (!ctx->killswitch_active) return 0;
    const char *ch = ctx->killswitch_chain;
    const char *C = ctx->killswitch_comment;
    int rc = 0;
    if (std::strcmp(ctx->killswitch_tun, ctx->tun.name) != 0 && ctx->tun.name[0] != '\0') {
        for (int t = 0; t < 2; t++) {
            if (t == 1 && !ctx->killswitch_v6_active) continue;
            for (const char *dir : {"-o", "-i"}) {
                if (!ipt({kTools[t], "-I", ch, "1", dir, ctx->tun.name, "-j", "ACCEPT", "-m", "comment", "--comment", C})) {
                    rc = -1;
                    continue;
                }
                (void)ipt_try({kTools[t], "-D", ch, dir, ctx->killswitch_tun, "-j", "ACCEPT", "-m", "comment", "--comment", C});
            }
        }
        if (rc == 0) std::snprintf(ctx->killswitch_tun, sizeof ctx->killswitch_tun, "%s", ctx->tun.name);
    }
    char Q[51], R[8];
    bool v6 = false;
    if (server_texts(ctx, Q, R, &v6) &&
        (std::strcmp(Q, ctx->killswitch_server) != 0 || std::strcmp(R, ctx->killswitch_port) != 0)) {
        const char *tool = kTools[v6 ? 1 : 0];
        const char *old_tool = kTools[ctx->killswitch_server_v6 ? 1 : 0];
        if ((v6 && !ctx->killswitch_v6_active) ||
            !ipt({tool, "-I", ch, "1", "-p", "udp", "-d", Q, "--dport", R, "-j", "ACCEPT", "-m", "comment", "--comment", C})) {
            halyx_log(HALYX_LOG_WARN, "kill switch: could not let the new server address %s through", Q);
            return -1;
        }
        if (ctx->killswitch_server[0] != '\0') {
            (void)ipt_try({old_tool, "-D", ch, "-p", "udp", "-d", ctx->killswitch_server, "--dport", ctx->killswitch_port,
                       "-j", "ACCEPT", "-m", "comment", "--comment", C});
        }
        std::snprintf(ctx->killswitch_server, sizeof ctx->killswitch_server, "%s", Q);
        std::snprintf(ctx->killswitch_port, sizeof ctx->killswitch_port, "%s", R);
        ctx->killswitch_server_v6 = v6 ? 1 : 0;
        halyx_log(HALYX_LOG_INFO, "kill switch now lets %s port %s through", Q, R);
    }
    return rc;
}

namespace {

// The resolvers the host's resolver file names (at most 3, as the C library uses), and whether
// the lookup goes to a local stub (loopback, or no resolver named: the library then asks
// loopback), whose own queries leave from this host to resolvers we cannot know.
void read_resolvers(client_run_ctx_t *ctx)
{
    std::memset(ctx->resolver_allowed, 0, sizeof ctx->resolver_allowed);
    ctx->killswitch_resolver_any = 0;
    int n = 0;
    FILE *f = std::fopen(ctx->dns.resolv_path != nullptr ? ctx->dns.resolv_path : "/etc/resolv.conf", "re");
    char line[256];
    while (f != nullptr && n < 3 && std::fgets(line, sizeof line, f) != nullptr) {
        char addr[64] = {};
        if (std::sscanf(line, " nameserver %63s", addr) != 1) continue;
        uint8_t bin[16];
        const bool v4 = inet_pton(AF_INET, addr, bin) == 1;
        if (!v4 && inet_pton(AF_INET6, addr, bin) != 1) continue;
        if ((v4 && bin[0] == 127) || (!v4 && std::strcmp(addr, "::1") == 0)) {
            ctx->killswitch_resolver_any = 1;
            continue;
        }
        std::snprintf(ctx->resolver_allowed[n++], sizeof ctx->resolver_allowed[0], "%.45s", addr);
    }
    if (f != nullptr) std::fclose(f);
    if (n == 0) ctx->killswitch_resolver_any = 1;
}

// One accept per protocol for a resolver (nullptr: any destination) in the tool's chain.
bool resolver_rule(client_run_ctx_t *ctx, const char *tool, const char *op, const char *addr)
{
    bool ok = true;
    for (const char *proto : {"udp", "tcp"}) {
        std::vector<const char *> argv = {tool, op, ctx->killswitch_chain};
        if (op[1] == 'I') argv.push_back("1");
        for (const char *a : {"-p", proto}) argv.push_back(a);
        if (addr != nullptr) {
            argv.push_back("-d");
            argv.push_back(addr);
        }
        for (const char *a : {"--dport", "53", "-j", "ACCEPT", "-m", "comment", "--comment"}) argv.push_back(a);
        argv.push_back(ctx->killswitch_comment);
        argv.push_back(nullptr);
        // Taking a rule out that is gone already is no failure.
        ok = cmd_run(argv.data(), killswitch_exec, nullptr, 0, op[1] == 'D' ? unsigned{CMD_MAY_FAIL} : 0u) == 0 && ok;
    }
    return ok;
}

void resolver_rules(client_run_ctx_t *ctx, const char *op, bool *ok)
{
    for (int t = 0; t < 2; t++) {
        if (t == 1 && !ctx->killswitch_v6_active) continue;
        if (ctx->killswitch_resolver_any) *ok = resolver_rule(ctx, kTools[t], op, nullptr) && *ok;
    }
    for (const auto &addr : ctx->resolver_allowed) {
        if (addr[0] == '\0') continue;
        const bool v6 = std::strchr(addr, ':') != nullptr;
        if (v6 && !ctx->killswitch_v6_active) continue;
        *ok = resolver_rule(ctx, kTools[v6 ? 1 : 0], op, addr) && *ok;
    }
}

}  // namespace

int killswitch_allow_resolvers(client_run_ctx_t *ctx)
{
    if (!ctx->killswitch_active) return 0;
    read_resolvers(ctx);
    bool ok = true;
    resolver_rules(ctx, "-I", &ok);
    if (!ok) halyx_log(HALYX_LOG_WARN, "kill switch: could not let the resolvers through for the server's name");
    return ok ? 0 : -1;
}

void killswitch_close_resolvers(client_run_ctx_t *ctx)
{
    if (!ctx->killswitch_active) return;
    bool ok = true;
    resolver_rules(ctx, "-D", &ok);
    std::memset(ctx->resolver_allowed, 0, sizeof ctx->resolver_allowed);
    ctx->killswitch_resolver_any = 0;
}

void killswitch_disable(client_run_ctx_t *ctx)
{
    if (ctx->killswitch_active) killswitch_remove_rules(ctx);
}

void killswitch_remove_rules(client_run_ctx_t *ctx)
{
    for (const char *tool : kTools) remove_chain(tool, ctx->killswitch_chain, ctx->killswitch_comment);
    ctx->killswitch_active = 0;
    ctx->killswitch_v6_active = 0;
    halyx_log(HALYX_LOG_INFO, "kill switch rules removed");
}

void killswitch_sweep_stale(client_run_ctx_t *)
{
    std::vector<char> out(1 << 16);
    for (const char *tool : kTools) {
        const char *const argv[] = {tool, "-S", nullptr};
        if (cmd_run(argv, killswitch_exec, out.data(), out.size(), CMD_MAY_FAIL) != 0) continue;
        std::vector<int> stale;
        for (const char *p = out.data(); (p = std::strstr(p, "-N halyx-ks-")) != nullptr; p++) {
            if (p != out.data() && p[-1] != '\n') continue;
            char *end = nullptr;
            const long pid = std::strtol(p + 12, &end, 10);
            if (pid <= 0 || (*end != '\n' && *end != '\0')) continue;
            if (pid == getpid() || owner_alive(static_cast<pid_t>(pid))) continue;
            stale.push_back(static_cast<int>(pid));
        }
        for (int pid : stale) {
            char chain[29], comment[64];
            std::snprintf(chain, sizeof chain, "halyx-ks-%d", pid);
            std::snprintf(comment, sizeof comment, "halyx-ks:%d", pid);
            halyx_log(HALYX_LOG_WARN, "kill switch: removing %s rules left by halyx process %d", tool, pid);
            remove_chain(tool, chain, comment);
        }
    }
}
