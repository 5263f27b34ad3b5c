// The daemon's command line and main.
//
// Options are read in order and validated as they come (--version and --help act at once).
// Then: --genkey, the configuration file, the control endpoint, --status, the merge
// (defaults < file < command line, with lists given on the command line replacing the file's),
// the mode, the name maps, and the hand-over to run_client or run_server. Every refused input
// ends the process with status 1 after one "error: " line on standard error.
//
// --dump-config, not listed in the usage, stops right before the hand-over and prints the
// options record as "name=value" lines on standard output (keys only as fingerprints), so the
// merged result can be checked without starting a VPN.
#include "host/cli.h"

#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>

#include "host/run.h"
#include "tunnel/keys.h"

namespace {

// A colon after a letter means that the option takes a value. Y, Z and Q have neither a long name
// nor a case in read_options, so they end in refuse_unknown. A new letter needs an entry here, a
// row in kLongOptions and a case in the switch.
constexpr const char *kShortOptions = "C:m:s:l:n:6:t:c:k:y:ia:u:Gp:b:d:S:YZ:EeF:Q:M:L:X:x:wWRKTVh";

// Codes for options that have only a long name. They start at 256, above the range of a character,
// so they cannot clash with a short letter in the switch; refuse_unknown uses the same bound to
// tell the two kinds apart.
enum : int {
    OPT_CC = 256,
    OPT_INIT_MAX_PATH_ID,
    OPT_MTU,
    OPT_TLS_SERVER_NAME,
    OPT_NO_SYNC_PATH_LABELS,
    OPT_PUSH_PATH_LABELS,
    OPT_DUMP_CONFIG,
};

// With a null flag pointer in each row, getopt_long returns the last column, so aliases such as
// --routeviaserver simply share their letter. getopt_long also takes a shortened name while it is
// unambiguous, and an exact match wins: --subnet is not confused with --subnet6. The row of nulls
// ends the table and has to stay last.
const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'C'},
    {"mode", required_argument, nullptr, 'm'},
    {"server", required_argument, nullptr, 's'},
    {"listen", required_argument, nullptr, 'l'},
    {"subnet", required_argument, nullptr, 'n'},
    {"subnet6", required_argument, nullptr, '6'},
    {"tun-name", required_argument, nullptr, 't'},
    {"cert", required_argument, nullptr, 'c'},
    {"key", required_argument, nullptr, 'k'},
    {"cipher", required_argument, nullptr, 'y'},
    {"insecure", no_argument, nullptr, 'i'},
    {"auth-key", required_argument, nullptr, 'a'},
    {"user", required_argument, nullptr, 'u'},
    {"genkey", no_argument, nullptr, 'G'},
    {"path", required_argument, nullptr, 'p'},
    {"backup-path", required_argument, nullptr, 'b'},
    {"dns", required_argument, nullptr, 'd'},
    {"scheduler", required_argument, nullptr, 'S'},
    {"cc", required_argument, nullptr, OPT_CC},
    {"init-max-path-id", required_argument, nullptr, OPT_INIT_MAX_PATH_ID},
    {"mtu", required_argument, nullptr, OPT_MTU},
    {"fec-enable", no_argument, nullptr, 'E'},
    {"no-fec", no_argument, nullptr, 'e'},
    {"fec-scheme", required_argument, nullptr, 'F'},
    {"max-clients", required_argument, nullptr, 'M'},
    {"log-level", required_argument, nullptr, 'L'},
    {"no-reconnect", no_argument, nullptr, 'R'},
    {"kill-switch", no_argument, nullptr, 'K'},
    {"route-via-server", no_argument, nullptr, 'w'},
    {"routeviaserver", no_argument, nullptr, 'w'},
    {"routesviaserver", no_argument, nullptr, 'w'},
    {"no-routes", no_argument, nullptr, 'W'},
    {"noroutes", no_argument, nullptr, 'W'},
    {"tls-server-name", required_argument, nullptr, OPT_TLS_SERVER_NAME},
    {"no-sync-path-labels", no_argument, nullptr, OPT_NO_SYNC_PATH_LABELS},
    {"push-path-labels", no_argument, nullptr, OPT_PUSH_PATH_LABELS},
    {"control-port", required_argument, nullptr, 'X'},
    {"control-addr", required_argument, nullptr, 'x'},
    {"status", no_argument, nullptr, 'T'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {"dump-config", no_argument, nullptr, OPT_DUMP_CONFIG},
    {nullptr, 0, nullptr, 0},
};

// This text is a printf format. Its three %s are the program name, which cli_usage passes three
// times, so another usage line with %s needs another argument there, and a literal percent sign
// has to be doubled.
constexpr const char *kUsage =
    "Usage:\n"
    "  sudo %s --config <path>                  (mode from config)\n"
    "  sudo %s --mode client --server <host:port> [options]\n"
    "  sudo %s --mode server --listen <bind:port> [options]\n"
    "\n"
    "Options:\n"
    "  --config PATH             Configuration file (INI or JSON format)\n"
    "  --mode client|server      Operating mode (required if no config)\n"
    "  --server HOST:PORT        Server address (client mode, [IPv6]:PORT for IPv6)\n"
    "  --listen BIND:PORT        Listen address (server mode, default 0.0.0.0:443)\n"
    "  --subnet CIDR             Client IP pool (server mode, default 10.0.0.0/24)\n"
    "  --subnet6 CIDR            IPv6 client IP pool (server mode, e.g. fd00:abcd::/112)\n"
    "  --tun-name NAME           TUN device name (default halyx0)\n"
    "  --cert PATH               TLS certificate (server mode)\n"
    "  --key PATH                TLS private key (server mode)\n"
    "  --cipher LIST             TLS cipher suites list (colon-separated)\n"
    "  --tls-server-name NAME    TLS SNI / cert verify name (client mode)\n"
    "  --insecure                Accept untrusted certs (client mode, testing only)\n"
    "  --auth-key KEY            PSK for authentication\n"
    "  --user NAME:KEY           Add a server user credential (repeatable)\n"
    "  --genkey                  Generate a random PSK and exit\n"
    "  --path IFACE              Network interface for multipath (repeatable, client mode)\n"
    "  --backup-path IFACE       Network interface for a standby path (repeatable, client mode)\n"
    "  --dns ADDR                DNS server to use (repeatable, client mode, max 4)\n"
    "  --no-reconnect            Disable automatic reconnection (client mode)\n"
    "  --kill-switch             Block traffic outside the VPN tunnel (client mode)\n"
    "  --route-via-server        Catch-all routes name the tunnel peer as gateway\n"
    "                            (the server's host route is always pinned; client mode)\n"
    "  --routeviaserver          Alias for --route-via-server\n"
    "  --routesviaserver         Alias for --route-via-server\n"
    "  --no-routes               Skip all automatic route setup; manage routes\n"
    "                            manually (client mode)\n"
    "  --noroutes                Alias for --no-routes\n"
    "  --control-port N          Serve the JSON control API on the Unix socket\n"
    "                            /run/halyx/control-N.sock, root only (both modes;\n"
    "                            also [Control] Port or Listen in the file)\n"
    "  --status                  Print the status of the daemon serving that socket\n"
    "                            and exit (uses --control-port, or [Control] from --config)\n"
    "  --scheduler minrtt|wlb|backup|wlb_udp_pin|rap|wrtt|wrr|redundant|dscp\n"
    "                            Multipath scheduler (default wlb)\n"
    "  --init-max-path-id N      Initial maximum path ID granted to the peer, which\n"
    "                            bounds the paths it may open before it is granted\n"
    "                            more (default 8; 0 keeps the default)\n"
    "  --fec-enable              Ask for FEC (not in this build: warns, sends none)\n"
    "  --no-fec                  No FEC (the default)\n"
    "  --fec-scheme galois_calculation|packet_mask|reed_solomon|xor\n"
    "                            Accepted; no effect\n"
    "  --cc bbr2|bbr|cubic|new_reno|copa|unlimited  Congestion control (default bbr2)\n"
    "  --mtu N                   TUN MTU, 1280-9000 (client: cap on negotiated;\n"
    "                            server: sets TUN MTU; default: auto = ~1382)\n"
    "  --max-clients N           Max concurrent clients (server mode, default 64)\n"
    "  --no-sync-path-labels     Don't sync per-path weight/dscp_mask between\n"
    "                            client and server; configure them independently.\n"
    "                            Server: don't auto-adopt the client's own value\n"
    "                            for downlink scheduling. Client: don't announce\n"
    "                            its own value to the server. (default: sync\n"
    "                            enabled; either side alone is enough to disable it)\n"
    "  --push-path-labels        Push an operator-pinned per-path weight/dscp_mask\n"
    "                            from server to client (reverse of the above), so\n"
    "                            it also governs that client's own uplink, keyed by\n"
    "                            user. Server: send the push. Client: adopt one\n"
    "                            received. (default: off; BOTH sides must enable it)\n"
    "  --log-level debug|info|warn|error  (default info)\n"
    "  --version                 Show version and exit\n"
    "  --help                    Show this help\n"
    "\n"
    "CLI options override config file values.\n";

// Everything the command line gave, as it came.
struct CliArgs {
    // For these pointers null means "not given", which is how the merge in run knows to take the
    // file's value. They point at the argument strings themselves, so nothing is copied or freed.
    const char *config = nullptr;
    const char *mode = nullptr;
    const char *server = nullptr;
    const char *listen = nullptr;
    const char *subnet = nullptr;
    const char *subnet6 = nullptr;
    const char *tun_name = nullptr;
    const char *cert = nullptr;
    const char *key = nullptr;
    const char *cipher = nullptr;
    const char *auth_key = nullptr;
    const char *scheduler = nullptr;
    const char *cc = nullptr;
    const char *fec_scheme = nullptr;
    const char *log_level = nullptr;
    const char *tls_server_name = nullptr;
    // A switch can only be turned on here. When it stays false the file's value applies, so the
    // command line cannot undo, for instance, a kill switch set in the file.
    bool insecure = false;
    bool genkey = false;
    bool status = false;
    bool dump = false;
    bool no_reconnect = false;
    bool kill_switch = false;
    bool route_via_server = false;
    bool no_routes = false;
    bool no_sync_path_labels = false;
    bool push_path_labels = false;
    int fec = -1;   // -1 not given, else the last of --fec-enable / --no-fec
    // -1 stands for "not given". It cannot come from the user, because --max-clients accepts
    // nothing below 1.
    int32_t max_clients = -1;
    // 0 is a valid MTU, path ID limit and control port, so no value is left over to mean "not
    // given". A separate flag beside each of the three records that.
    bool mtu_set = false;
    int32_t mtu = 0;
    bool init_max_path_id_set = false;
    uint64_t init_max_path_id = 0;
    bool control_port_set = false;
    int32_t control_port = 0;
    bool users_given = false;
    // Unlike the other text options, NAME:KEY has to be split, so both halves are copied. The zero
    // fill supplies the ending zero of each copy, since at most 63 and 255 characters are written.
    char user_name[CLI_MAX_USERS][64]{};
    char user_key[CLI_MAX_USERS][256]{};
    int user_count = 0;
    const char *paths[CLI_MAX_PATHS]{};
    int path_count = 0;
    const char *backup_paths[CLI_MAX_PATHS]{};
    int backup_path_count = 0;
    const char *dns[CLI_MAX_DNS]{};
    int dns_count = 0;
};

// Prints one error line and returns 1, so a caller can write "return fail(...)" to end with that
// exit status. The format may hold at most one %s; without one, the argument is ignored.
int fail(const char *fmt, const char *arg = nullptr)
{
    std::fputs("error: ", stderr);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    return 1;
}

// Accepts 0 to 4294967295, the largest 32-bit value, and writes the result only on success.
bool parse_init_max_path_id(const char *s, uint64_t *out)
{
    // strtoull accepts a minus sign and wraps the number around: "-18446744073709551615" would
    // come out as 1 and pass the range check below. A leading minus is therefore refused first.
    if (s[0] == '\0' || s[0] == '-') {
        return false;
    }
    // strtoull reports overflow through errno and does not clear it on success, so an old error
    // left there would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(s, &end, 10);
    // end == s means that no digits were found, and a character left at end means trailing text,
    // so "8x" is refused instead of being read as 8.
    if (errno != 0 || end == s || *end != '\0' || v > 4294967295ull) {
        return false;
    }
    *out = v;
    return true;
}

// Accepts 0 or 1280 to 9000 and leaves the output alone on failure. 1279 is refused, 1280 is
// taken.
bool parse_mtu(const char *s, int32_t *out)
{
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    // 0 is let through as a case of its own; read_options then sets mtu_set, so that an explicit 0
    // still replaces a size given in the file.
    if (v != 0 && (v < 1280 || v > 9000)) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// A whole decimal number lo..hi: the client limit (1..65535) and the control port (0..65535,
// 0 = no control API).
bool parse_whole(const char *s, long lo, long hi, int32_t *out)
{
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    // Both bounds are inclusive, and a number too large for long is caught through errno. The
    // output is written only after every test has passed, so a refused --max-clients leaves the -1
    // in place.
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The result is a temporary. Callers use its c_str() inside the same statement, which is as long
// as that pointer stays valid.
std::string short_name(int letter)
{
    return std::string("-") + static_cast<char>(letter);
}

// An option getopt does not know (letter 0: a long one, named by the argument it came in).
int refuse_unknown(char **argv, int letter)
{
    // getopt has already stepped past a long option, so the text the user typed is at optind - 1.
    // Codes of 256 and up also take this branch, because they have no short spelling to print. A
    // short letter is named by itself, since it may sit in a group such as -iY.
    fail("unrecognized option '%s'", letter > 0 && letter < 256 ? short_name(letter).c_str() : argv[optind - 1]);
    cli_usage(argv[0]);
    return 1;
}

// The options, in order. -1 to go on, else the exit status.
int read_options(int argc, char **argv, CliArgs *a)
{
    std::string shorts = std::string(":") + kShortOptions;   // ':' first: a missing value is told apart
    // Stops getopt from printing its own messages; the ':' and '?' cases below print them in this
    // program's form instead.
    opterr = 0;
    optind = 1;
    for (;;) {
        int idx = -1;
        // GNU getopt_long moves arguments that are not options to the end of argv as it goes, so
        // options may follow them. Whatever is left over is found after the loop by comparing
        // optind with argc.
        int c = getopt_long(argc, argv, shorts.c_str(), kLongOptions, &idx);
        if (c == -1) {
            break;
        }
        // Options that only store their value can be repeated, and the last one wins: "--mode
        // client --mode server" gives server. Users, paths and DNS servers are collected instead,
        // each up to a limit, and one too many is refused.
        switch (c) {
        case 'C': a->config = optarg; break;
        case 'm': a->mode = optarg; break;
        case 's': a->server = optarg; break;
        case 'l': a->listen = optarg; break;
        case 'n': a->subnet = optarg; break;
        case '6': a->subnet6 = optarg; break;
        case 't':
            // The kernel takes at most 15 characters; a longer name is refused rather than cut.
            if (strlen(optarg) > HOST_CFG_IFNAME_MAX) {
                return fail("--tun-name must be at most 15 characters");
            }
            a->tun_name = optarg;
            break;
        case 'c': a->cert = optarg; break;
        case 'k': a->key = optarg; break;
        case 'y': a->cipher = optarg; break;
        case 'i': a->insecure = true; break;
        case 'a': a->auth_key = optarg; break;
        case 'u': {
            // The split is at the first colon, so a key may contain colons and a name may not. For
            // "ops:a:b", len is 7, name_len is 3 and key_len is 7 - 3 - 1 = 3, which gives the key
            // "a:b".
            const char *colon = strchr(optarg, ':');
            size_t len = strlen(optarg);
            size_t name_len = colon != nullptr ? static_cast<size_t>(colon - optarg) : 0;
            size_t key_len = colon != nullptr ? len - name_len - 1 : 0;
            if (len > 359 || colon == nullptr || name_len == 0 || key_len == 0 || name_len > 63 || key_len > 255) {
                // The message does not repeat the argument, which may hold a key, so the key does
                // not end up in a log of standard error.
                return fail("--user must be NAME:KEY");
            }
            // Has to come before the copies, since user_count is the index of the slot they write
            // to.
            if (a->user_count >= CLI_MAX_USERS) {
                std::fprintf(stderr, "error: max %d users supported\n", CLI_MAX_USERS);
                return 1;
            }
            // No ending zero is written. The slot is still all zeros, as each one is filled once,
            // and the length limits above leave at least one zero byte after the text.
            memcpy(a->user_name[a->user_count], optarg, name_len);
            memcpy(a->user_key[a->user_count], colon + 1, key_len);
            a->user_count++;
            // Makes run ignore the whole user list of the file, not just entries with the same
            // name.
            a->users_given = true;
            break;
        }
        case 'G': a->genkey = true; break;
        case 'p':
            if (a->path_count >= CLI_MAX_PATHS) {
                std::fprintf(stderr, "error: max %d paths supported\n", CLI_MAX_PATHS);
                return 1;
            }
            a->paths[a->path_count++] = optarg;
            break;
        case 'b':
            // Backup paths have a count of their own, so they do not use up room for the ordinary
            // ones.
            if (a->backup_path_count >= CLI_MAX_PATHS) {
                std::fprintf(stderr, "error: max %d backup paths supported\n", CLI_MAX_PATHS);
                return 1;
            }
            a->backup_paths[a->backup_path_count++] = optarg;
            break;
        case 'd':
            if (a->dns_count >= CLI_MAX_DNS) {
                // The number is spelled out in this message, so it has to be changed together with
                // CLI_MAX_DNS.
                return fail("max 4 DNS servers supported");
            }
            a->dns[a->dns_count++] = optarg;
            break;
        case 'S': a->scheduler = optarg; break;
        case OPT_CC: a->cc = optarg; break;
        case OPT_INIT_MAX_PATH_ID:
            if (!parse_init_max_path_id(optarg, &a->init_max_path_id)) {
                return fail("--init-max-path-id must be 0..4294967295");
            }
            a->init_max_path_id_set = true;
            break;
        case OPT_MTU:
            if (!parse_mtu(optarg, &a->mtu)) {
                return fail("--mtu must be 0 or 1280..9000");
            }
            a->mtu_set = true;
            break;
        // One field holds both switches, so the later of --fec-enable and --no-fec decides, and -1
        // remains as the sign that neither was given.
        case 'E': a->fec = 1; break;
        case 'e': a->fec = 0; break;
        case 'F': a->fec_scheme = optarg; break;
        case 'M':
            if (!parse_whole(optarg, 1, 65535, &a->max_clients)) {
                return fail("--max-clients must be a whole number from 1 to 65535");
            }
            break;
        case 'L': a->log_level = optarg; break;
        case 'R': a->no_reconnect = true; break;
        case 'K': a->kill_switch = true; break;
        case 'w': a->route_via_server = true; break;
        case 'W': a->no_routes = true; break;
        case OPT_TLS_SERVER_NAME: a->tls_server_name = optarg; break;
        case OPT_NO_SYNC_PATH_LABELS: a->no_sync_path_labels = true; break;
        case OPT_PUSH_PATH_LABELS: a->push_path_labels = true; break;
        case 'X':
            if (!parse_whole(optarg, 0, 65535, &a->control_port)) {
                return fail("--control-port must be 0..65535");
            }
            a->control_port_set = true;
            break;
        case 'x':
            // The control API is a Unix socket found by its port; there is no address to bind.
            return fail("--control-addr is not supported: the control API is a local Unix socket (use --control-port)");
        // Only noted here. The request runs later in run, because the control port may come from
        // the configuration file or from an option further along.
        case 'T': a->status = true; break;
        case OPT_DUMP_CONFIG: a->dump = true; break;
        // Returns in the middle of the scan, so options after it are not looked at: "--version
        // --mtu 5" prints the version, while "--mtu 5 --version" is refused for the MTU.
        case 'V':
            std::printf("halyx %s\n", halyx_version());
            return 0;
        case 'h':
            // The usage goes to standard error here as well; only the exit status of 0 sets a
            // request for help apart from a mistake.
            cli_usage(argv[0]);
            return 0;
        case ':':
            // Z and Q take a value in the option string but have no meaning: without one they are
            // as unknown as with one.
            if (optopt == 'Z' || optopt == 'Q') {
                return refuse_unknown(argv, optopt);
            }
            // A value can only be missing at the end of the line, so argv[optind - 1] is the
            // option itself. A long one is shown as typed. A short one is named by its letter, so
            // "-im" without a value reports "-m".
            fail("option '%s' needs a value",
                 strncmp(argv[optind - 1], "--", 2) == 0 ? argv[optind - 1] : short_name(optopt).c_str());
            cli_usage(argv[0]);
            return 1;
        case '?':
            // For an unknown long name optopt is 0, which makes refuse_unknown print the argument;
            // for an unknown short letter it is that letter.
            return refuse_unknown(argv, optopt);
        default:   // Y, Z and Q: reserved letters without a meaning
            return refuse_unknown(argv, c);
        }
    }
    // Catches words that belong to no option, such as a path given without --config, as well as
    // everything after a bare "--".
    if (optind < argc) {
        fail("unexpected argument '%s'", argv[optind]);
        cli_usage(argv[0]);
        return 1;
    }
    // -1 lies outside the exit statuses used here, so run can tell "go on" from the 0 that --help
    // and --version return.
    return -1;
}

// Works from the file alone, as there is no command line option for it. It does not refuse the
// start: an unknown name is replaced, not treated as an error.
halyx_reinjection_t map_reinjection(const host_config_t &cfg)
{
    uint32_t id = HALYX_REINJ_OFF;
    if (config_map_name(CFG_NAMES_REINJECTION, cfg.reinjection, &id) != 0) {
        std::fprintf(stderr,
                     "warning: [Multipath] Reinjection '%s' not recognized (expected 'off', 'deadline', 'idle', or "
                     "'dgram'); using 'off'\n",
                     cfg.reinjection);
        // Set again so that the result does not depend on what the failed lookup left in id. An
        // unknown name then counts as off and, like off, goes on to the older keys.
        id = HALYX_REINJ_OFF;
    }
    // The newer key wins whenever it names something other than off, whatever the older pair says.
    if (id != HALYX_REINJ_OFF) {
        return static_cast<halyx_reinjection_t>(id);
    }
    // "off" falls back to the older pair of keys, whose mode is deadline, dgram, or else idle.
    if (cfg.reinjection_control == 0) {
        return HALYX_REINJ_OFF;
    }
    // Only deadline and dgram are taken over from the older mode. With control on, a mode of
    // "off", or one that is not known, gives idle: switching it off is the job of
    // reinjection_control.
    uint32_t mode = HALYX_REINJ_IDLE;
    if (config_map_name(CFG_NAMES_REINJECTION, cfg.reinjection_mode, &mode) != 0 ||
        (mode != HALYX_REINJ_DEADLINE && mode != HALYX_REINJ_DGRAM)) {
        mode = HALYX_REINJ_IDLE;
    }
    return static_cast<halyx_reinjection_t>(mode);
}

// ---- --dump-config ---------------------------------------------------------------------------

void dump_text(const char *name, const char *v)
{
    // Null prints as "(none)" and an empty string as nothing after the equals sign, so the two can
    // be told apart. Passing null to %s would be undefined.
    std::printf("%s=%s\n", name, v != nullptr ? v : "(none)");
}

// Integers and enums of smaller sizes widen to long long, so one helper serves them; enums
// therefore show up as numbers, not names.
void dump_int(const char *name, long long v)
{
    std::printf("%s=%lld\n", name, v);
}

// Separate from dump_int because the upper half of the uint64_t range would print as negative
// numbers there.
void dump_u64(const char *name, uint64_t v)
{
    std::printf("%s=%" PRIu64 "\n", name, v);
}

// A key is never printed, only its fingerprint.
void dump_key(const char *name, const char *key)
{
    if (key == nullptr) {
        dump_text(name, nullptr);
        return;
    }
    char fp[16];
    // The fingerprint covers the text of the key without its ending zero.
    key_fingerprint(reinterpret_cast<const uint8_t *>(key), strlen(key), fp, sizeof(fp));
    std::printf("%s=fp:%s\n", name, fp);
}

// Joins the items with commas, so eth0 and wlan0 print as "paths=eth0,wlan0". An empty list still
// prints its name and the equals sign.
void dump_list(const char *name, const char *const *items, int count)
{
    std::printf("%s=", name);
    for (int i = 0; i < count; i++) {
        std::printf("%s%s", i > 0 ? "," : "", items[i]);
    }
    std::printf("\n");
}

// Both modes carry the same two blocks, so dump_client and dump_server share this and their lines
// match.
void dump_blocks(const halyx_reorder_config_t &r, const halyx_hybrid_config_t &h)
{
    dump_int("reorder.enabled", r.enabled);
    dump_int("reorder.max_wait_ms", r.max_wait_ms);
    dump_int("reorder.max_wait_ms_set", r.max_wait_ms_set);
    dump_int("reorder.cap_packets", r.cap_packets);
    dump_int("reorder.cap_packets_set", r.cap_packets_set);
    dump_u64("reorder.max_bytes_per_flow", r.max_bytes_per_flow);
    dump_int("reorder.classify_window", r.classify_window);
    dump_int("reorder.ack_demote_max_large", r.ack_demote_max_large);
    dump_int("reorder.small_packet_threshold", r.small_packet_threshold);
    dump_int("reorder.reset_mark_packets", r.reset_mark_packets);
    dump_int("reorder.reset_idle_grace_ms", r.reset_idle_grace_ms);
    dump_int("reorder.max_flows", r.max_flows);
    dump_u64("reorder.global_max_bytes", r.global_max_bytes);
    dump_int("reorder.ingress_idle_sec", r.ingress_idle_sec);
    dump_int("reorder.egress_idle_sec", r.egress_idle_sec);
    dump_int("reorder.rule_count", r.rule_count);
    // The second bound keeps the loop within the rule limit even if rule_count is larger; the
    // count printed above is the raw one.
    for (uint32_t i = 0; i < r.rule_count && i < HALYX_REORDER_MAX_RULES; i++) {
        const halyx_reorder_rule_t &x = r.rules[i];
        // The order is protocol, port, profile, wait and packet cap. A rule with 17, 443, 1, 30
        // and 64 prints as "reorder.rule[0]=17/443/1/30/64".
        std::printf("reorder.rule[%u]=%u/%u/%u/%u/%u\n", i, x.proto, x.port, x.profile, x.max_wait_ms, x.cap_packets);
    }
    dump_int("hybrid.enabled", h.enabled);
    dump_int("hybrid.tcp", h.tcp);
    dump_int("hybrid.tcp_max_flows", h.tcp_max_flows);
    dump_int("hybrid.tcp_idle_timeout_sec", h.tcp_idle_timeout_sec);
    dump_int("hybrid.tcp_connect_timeout_sec", h.tcp_connect_timeout_sec);
    dump_int("hybrid.tcp_max_global_flows", h.tcp_max_global_flows);
    // Only the sizes of the allow and deny lists are printed, so two configurations with different
    // entries but equal counts look the same here.
    dump_int("hybrid.egress_allow_count", h.egress_allow_count);
    dump_int("hybrid.egress_deny_count", h.egress_deny_count);
}

// Takes single values because the client and server records are different types. The last three
// parameters are all int32_t, so the compiler will not notice if a caller swaps them.
void dump_common(halyx_log_level_t log_level, halyx_scheduler_t scheduler, int32_t fec_enable,
                 halyx_fec_scheme_t fec_scheme, uint64_t init_max_path_id, int32_t mtu, halyx_cc_t cc,
                 halyx_reinjection_t reinjection, int32_t srtt, int32_t hard, int32_t lower)
{
    dump_int("log_level", log_level);
    dump_int("scheduler", scheduler);
    dump_int("fec_enable", fec_enable);
    dump_int("fec_scheme", fec_scheme);
    dump_u64("init_max_path_id", init_max_path_id);
    dump_int("mtu", mtu);
    dump_int("cc", cc);
    dump_int("reinjection", reinjection);
    dump_int("reinjection_srtt_factor_pct", srtt);
    dump_int("reinjection_hard_deadline_ms", hard);
    dump_int("reinjection_deadline_lower_bound_ms", lower);
}

// Shows the record as run filled it, in a fixed order. A field added to client_options_t appears
// in the dump only once it has a line here or in one of the shared helpers.
void dump_client(const client_options_t &o)
{
    dump_text("mode", "client");
    dump_text("server_host", o.server_host);
    dump_int("server_port", o.server_port);
    dump_text("tls_server_name", o.tls_server_name);
    dump_text("tun_name", o.tun_name);
    dump_text("ciphers", o.ciphers);
    dump_int("insecure", o.insecure);
    dump_list("paths", o.paths, o.path_count);
    dump_list("backup_paths", o.backup_paths, o.backup_path_count);
    dump_key("auth_key", o.auth_key);
    dump_text("auth_username", o.auth_username);
    dump_list("dns", o.dns, o.dns_count);
    dump_int("reconnect", o.reconnect);
    dump_int("reconnect_interval", o.reconnect_interval);
    dump_int("kill_switch", o.kill_switch);
    dump_int("route_via_server", o.route_via_server);
    dump_int("no_routes", o.no_routes);
    dump_int("control_port", o.control_port);
    dump_text("control_addr", o.control_addr);
    dump_common(o.log_level, o.scheduler, o.fec_enable, o.fec_scheme, o.init_max_path_id, o.mtu, o.cc, o.reinjection,
                o.reinjection_srtt_factor_pct, o.reinjection_hard_deadline_ms, o.reinjection_deadline_lower_bound_ms);
    dump_blocks(o.reorder, o.hybrid);
    dump_u64("recv_rate_limit", o.recv_rate_limit);
    dump_int("udp_gso", o.udp_gso);
    dump_int("udp_gro", o.udp_gro);
    dump_int("sync_path_labels", o.sync_path_labels);
    dump_int("push_path_labels", o.push_path_labels);
}

void dump_server(const server_options_t &o)
{
    dump_text("mode", "server");
    dump_text("listen_host", o.listen_host);
    dump_int("listen_port", o.listen_port);
    dump_text("subnet", o.subnet);
    dump_text("subnet6", o.subnet6);
    dump_text("tun_name", o.tun_name);
    dump_text("cert_file", o.cert_file);
    dump_text("key_file", o.key_file);
    dump_text("ciphers", o.ciphers);
    dump_key("auth_key", o.auth_key);
    dump_int("user_count", o.user_count);
    for (int i = 0; i < o.user_count; i++) {
        char fp[16];
        // Needs a key that is not null. run guarantees that by pointing each user at a key array
        // in the file record or the parsed arguments.
        key_fingerprint(reinterpret_cast<const uint8_t *>(o.users[i].key), strlen(o.users[i].key), fp, sizeof(fp));
        // The fields are name, fingerprint and fixed address. The address is null for users given
        // with --user, so those lines end in "(none)".
        std::printf("user[%d]=%s:fp:%s:%s\n", i, o.users[i].name, fp,
                    o.users[i].fixed_ip != nullptr ? o.users[i].fixed_ip : "(none)");
    }
    dump_int("max_clients", o.max_clients);
    dump_int("max_sessions_per_user", o.max_sessions_per_user);
    dump_int("allow_open_server", o.allow_open_server);
    dump_text("control_addr", o.control_addr);
    dump_int("control_port", o.control_port);
    dump_common(o.log_level, o.scheduler, o.fec_enable, o.fec_scheme, o.init_max_path_id, o.mtu, o.cc, o.reinjection,
                o.reinjection_srtt_factor_pct, o.reinjection_hard_deadline_ms, o.reinjection_deadline_lower_bound_ms);
    dump_blocks(o.reorder, o.hybrid);
    dump_int("udp_gso", o.udp_gso);
    dump_int("udp_gro", o.udp_gro);
    dump_int("sync_path_labels", o.sync_path_labels);
    dump_int("push_path_labels", o.push_path_labels);
    dump_int("path_policy_count", o.path_policy_count);
    for (int i = 0; i < o.path_policy_count; i++) {
        const host_path_policy_t &p = o.path_policy[i];
        // Each optional value is preceded by its flag: "ops/eth0/1:20/0:0" is a policy with a
        // weight of 20 and no DSCP mask. The flag tells a value of 0 from one that was not set.
        std::printf("path_policy[%d]=%s/%s/%d:%d/%d:%" PRIu64 "\n", i, p.user, p.iface, p.has_weight, p.weight,
                    p.has_dscp, p.dscp_mask);
    }
}

// A list given on the command line replaces the file's: copies whichever applies into out and
// returns its length.
template <size_t N, size_t L>
int pick_list(const char *const *given, int given_count, const char (&file)[N][L], int file_count,
              const char **out)
{
    // It is one list or the other, without mixing: one --path replaces three paths from the file.
    // The caller's array has to hold whichever count applies.
    if (given_count > 0) {
        for (int i = 0; i < given_count; i++) {
            out[i] = given[i];
        }
        return given_count;
    }
    for (int i = 0; i < file_count; i++) {
        // Stores pointers into the file record and not copies, so that record has to outlive the
        // result.
        out[i] = file[i];
    }
    return file_count;
}

// The file record keeps text in arrays, where "not set" is an empty string, while the options
// records use null for it. This converts the one to the other.
const char *or_none(const char *s)
{
    return s != nullptr && s[0] != '\0' ? s : nullptr;
}

// Everything main keeps for the whole run: the file record, the parsed command line and the
// buffers the options records point into.
struct MainState {
    // The options records keep pointers into cfg and args, so neither may change once client or
    // server has been filled.
    host_config_t cfg;
    CliArgs args;
    char control_buf[280];
    // 256 bytes, as cli_parse_host_port writes up to 255 characters and an ending zero. It holds
    // the listen host or the server host, since only one mode runs.
    char host_buf[256];
    // Only the record for the chosen mode is filled.
    client_options_t client;
    server_options_t server;
};

// Returns the exit status of the process. It can return from anywhere without cleaning up, because
// cli_main owns st. The order of steps matters: --genkey works without a readable configuration,
// and --status works without a mode.
int run(int argc, char **argv, MainState &st)
{
    CliArgs &a = st.args;
    host_config_t &cfg = st.cfg;
    // argv[0] is only there when argc is at least 1, so the usage text gets a fixed name
    // otherwise.
    const char *prog = argc > 0 ? argv[0] : "halyx";

    int rc = read_options(argc, argv, &a);
    // Tests for 0 as well, since --help and --version end the run with status 0.
    if (rc >= 0) {
        return rc;
    }
    if (a.auth_key != nullptr || a.users_given) {
        std::fprintf(stderr,
                     "warning: a key given with --auth-key or --user can be read by every local user from the process "
                     "list; put it in the configuration file ([Auth] Key or User) instead\n");
    }

    // 1. --genkey reads no configuration.
    if (a.genkey) {
        return halyx_genkey() == 0 ? 0 : 1;
    }

    // 2. The configuration file.
    config_defaults(&cfg);
    // The defaults are set first, so settings the file leaves out keep them, and a run without
    // --config merges the command line with the defaults alone.
    if (a.config != nullptr && config_load(&cfg, a.config) != 0) {
        return 1;
    }

    // 3. The control endpoint.
    const char *control_addr = nullptr;
    int32_t control_port = 0;
    if (config_resolve_control_endpoint(cfg.control_listen, nullptr, a.control_port, a.control_port_set ? 1 : 0,
                                        st.control_buf, sizeof(st.control_buf), &control_addr, &control_port) != 0) {
        return fail("invalid [Control] Listen = '%s'", cfg.control_listen);
    }
    // [Control] Port serves the API as well, below [Control] Listen and the command line.
    if (!a.control_port_set && control_port <= 0 && cfg.control_port > 0) {
        control_port = cfg.control_port;
    }

    // 4. --status.
    if (a.status) {
        if (control_port <= 0) {
            return fail("--status requires --control-port or [Control] Listen in config");
        }
        // Returns before the merge and the mode, so asking for the status needs neither --mode nor
        // valid names in the other options.
        return status_run(control_addr, control_port);
    }

    // 5. The merge, command line over file.
    const char *tun_name = a.tun_name != nullptr ? a.tun_name : cfg.tun_name;
    // The tests in this block are for null, not for empty text, so an empty value on the command
    // line counts as given and replaces the file's.
    const char *log_level = a.log_level != nullptr ? a.log_level : cfg.log_level;
    const char *scheduler = a.scheduler != nullptr ? a.scheduler : cfg.scheduler;
    const char *cc = a.cc != nullptr ? a.cc : cfg.cc;
    const char *fec_scheme = a.fec_scheme != nullptr ? a.fec_scheme : cfg.fec_scheme;
    const char *listen = a.listen != nullptr ? a.listen : cfg.listen;
    const char *subnet = a.subnet != nullptr ? a.subnet : cfg.subnet;
    const char *subnet6 = a.subnet6 != nullptr ? a.subnet6 : or_none(cfg.subnet6);
    const char *cert_file = a.cert != nullptr ? a.cert : cfg.cert_file;
    const char *key_file = a.key != nullptr ? a.key : cfg.key_file;
    const char *ciphers = a.cipher != nullptr ? a.cipher : cfg.ciphers;
    // Tests the flag and not the number, since 0 is a value the user may ask for.
    uint64_t init_max_path_id = a.init_max_path_id_set ? a.init_max_path_id : cfg.init_max_path_id;
    int32_t fec = a.fec >= 0 ? a.fec : cfg.fec;
    int32_t insecure = a.insecure ? 1 : cfg.insecure;
    int32_t max_clients = a.max_clients >= 0 ? a.max_clients : cfg.max_clients;
    int32_t mtu = a.mtu_set ? a.mtu : cfg.mtu;
    // The two label switches work in opposite directions: the command line can only turn syncing
    // off and only turn pushing on.
    int32_t sync_path_labels = a.no_sync_path_labels ? 0 : cfg.sync_path_labels;
    int32_t push_path_labels = a.push_path_labels ? 1 : cfg.push_path_labels;
    // The order is --auth-key, then the server key of the file if it is not empty, then its
    // general key. The mode is settled only further down, so the same choice serves client and
    // server.
    const char *auth_key = a.auth_key != nullptr ? a.auth_key
                           : cfg.server_auth_key[0] != '\0' ? cfg.server_auth_key
                                                            : cfg.auth_key;
    // Holds pointers only, with the text staying in args or cfg. The array can therefore end with
    // this function, as its entries are copied into the options record.
    server_user_t users[CLI_MAX_USERS]{};
    int user_count = 0;
    if (a.users_given) {
        for (int i = 0; i < a.user_count; i++) {
            // The address is null because NAME:KEY has no place for a fixed one; only the file can
            // set it.
            users[user_count++] = {a.user_name[i], a.user_key[i], nullptr};
        }
    } else {
        for (int i = 0; i < cfg.user_count && i < CLI_MAX_USERS; i++) {
            users[user_count++] = {cfg.users.name[i], cfg.users.key[i], or_none(cfg.users.fixed_ip[i])};
        }
    }

    // 6. The mode.
    const char *mode = a.mode;
    // Without --mode the file decides, and its server setting is looked at first: a file that has
    // both that and a server address runs as a server.
    if (mode == nullptr) {
        if (a.config == nullptr) {
            fail("--mode is required");
            cli_usage(prog);
            return 1;
        }
        if (cfg.server_mode != 0) {
            mode = "server";
        } else if (cfg.server_addr[0] != '\0') {
            mode = "client";
        } else {
            // Only the address in the file counts when the mode is inferred. With --config and
            // --server but no address in the file, --mode client is still needed.
            fail("config has no [Server] Address and no --mode specified");
            cli_usage(prog);
            return 1;
        }
    }
    const char *server_addr = a.server != nullptr ? a.server : cfg.server_addr;

    // 7. The log level. Every name below is taken in any case; a name from the file was checked
    // where it was read, so a refusal here is the command line's.
    uint32_t level_id = HALYX_LOG_INFO;
    if (config_map_name(CFG_NAMES_LOG_LEVEL, log_level, &level_id) != 0) {
        return fail("--log-level must be 'debug', 'info', 'warn' or 'error'");
    }
    auto level = static_cast<halyx_log_level_t>(level_id);
    // Done before the client branch below logs its warnings, so the chosen level is already set by
    // then.
    halyx_log_set_level(static_cast<int32_t>(level));

    // 8. to 11. The name maps.
    uint32_t sched = 0;
    // Tested before the name map so that the refusal gives the reason instead of the list of valid
    // names. The comparison ignores case, as the map does.
    if (strcasecmp(scheduler, "backup_fec") == 0) {
        // Named in old files and scripts; forward error correction is not part of halyx.
        return fail("--scheduler 'backup_fec' is not available: halyx has no forward error correction");
    }
    if (config_map_name(CFG_NAMES_SCHEDULER, scheduler, &sched) != 0) {
        return fail("--scheduler must be 'minrtt', 'wlb', 'backup', 'wlb_udp_pin', 'rap', 'wrtt', 'wrr', "
                    "'redundant' or 'dscp'");
    }
    uint32_t cc_id = 0;
    if (strcasecmp(cc, "none") == 0) {
        return fail("--cc 'none' is not available: sending without congestion control is not part of halyx");
    }
    if (config_map_name(CFG_NAMES_CC, cc, &cc_id) != 0) {
        return fail("--cc must be 'bbr2', 'bbr', 'cubic', 'new_reno', 'copa' or 'unlimited'");
    }
    halyx_reinjection_t reinjection = map_reinjection(cfg);
    uint32_t fec_id = 0;
    if (config_map_name(CFG_NAMES_FEC_SCHEME, fec_scheme, &fec_id) != 0) {
        return fail("--fec-scheme must be 'galois_calculation', 'packet_mask', 'reed_solomon' or 'xor'");
    }

    // A cipher list from the file was checked where it was read.
    if (a.cipher != nullptr && a.cipher[0] != '\0' && halyx_check_tls_ciphers(a.cipher) != HALYX_OK) {
        return fail("--cipher must be TLS 1.3 suites separated by ':' (TLS_AES_128_GCM_SHA256, "
                    "TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256), got '%s'",
                    a.cipher);
    }

    // 12. Lists given on the command line replace the file's.
    const char *paths[CLI_MAX_PATHS]{};
    const char *backup_paths[CLI_MAX_PATHS]{};
    const char *dns[CLI_MAX_DNS]{};
    // Worked out for both modes, but only the client record takes paths and DNS servers; a server
    // run leaves them unused.
    const int path_count = pick_list(a.paths, a.path_count, cfg.paths, cfg.path_count, paths);
    const int backup_path_count =
        pick_list(a.backup_paths, a.backup_path_count, cfg.backup_paths, cfg.backup_path_count, backup_paths);
    const int dns_count = pick_list(a.dns, a.dns_count, cfg.dns, cfg.dns_count, dns);

    // 13. The hand-over. Both records take the interface, log, transport and multipath choices alike.
    auto fill_shared = [&](auto &o) {
        // The lambda is generic because the two records are unrelated types that share these field
        // names. A field added here has to exist in both.
        o.tun_name = tun_name;
        // An empty --cipher skips the check above and turns into null here, so it replaces the
        // file's list with none.
        o.ciphers = or_none(ciphers);
        o.log_level = level;
        o.scheduler = static_cast<halyx_scheduler_t>(sched);
        o.fec_enable = fec;
        o.fec_scheme = static_cast<halyx_fec_scheme_t>(fec_id);
        o.init_max_path_id = init_max_path_id;
        o.mtu = mtu;
        o.cc = static_cast<halyx_cc_t>(cc_id);
        o.reinjection = reinjection;
        o.reinjection_srtt_factor_pct = cfg.reinjection_srtt_factor_pct;
        o.reinjection_hard_deadline_ms = cfg.reinjection_hard_deadline_ms;
        o.reinjection_deadline_lower_bound_ms = cfg.reinjection_deadline_lower_bound_ms;
        o.reorder = cfg.reorder;
        o.hybrid = cfg.hybrid;
        o.udp_gso = cfg.udp_gso;
        o.udp_gro = cfg.udp_gro;
        o.sync_path_labels = sync_path_labels;
        o.push_path_labels = push_path_labels;
    };
    if (strcmp(mode, "server") == 0) {
        // An empty key counts as no key. A server without a key and without users starts only if
        // the file sets allow_open_server.
        if ((auth_key == nullptr || auth_key[0] == '\0') && user_count == 0 && cfg.allow_open_server == 0) {
            std::fprintf(stderr, "error: auth is required for server mode (--auth-key or --user)\n"
                                 "       generate one with: halyx --genkey\n");
            return 1;
        }
        server_options_t &o = st.server;
        // Clears the record before anything is stored; placed after fill_shared it would wipe the
        // shared fields.
        o = server_options_t{};
        // The parser prints its own message, so only the status is returned here.
        if (cli_parse_host_port(listen, st.host_buf, &o.listen_port) != 0) {
            return 1;
        }
        // Points into st and not into a local buffer, because run_server uses the record for as
        // long as it runs.
        o.listen_host = st.host_buf;
        o.subnet = subnet;
        o.subnet6 = subnet6;
        fill_shared(o);
        o.cert_file = cert_file;
        o.key_file = key_file;
        o.auth_key = or_none(auth_key);
        for (int i = 0; i < user_count; i++) {
            o.users[i] = users[i];
        }
        o.user_count = user_count;
        o.max_clients = max_clients;
        o.max_sessions_per_user = cfg.max_sessions_per_user;
        o.allow_open_server = cfg.allow_open_server;
        o.control_addr = control_addr;
        o.control_port = control_port;
        o.path_policy = cfg.path_policy;
        o.path_policy_count = cfg.path_policy_count;
        // Comes after the checks and the parsing of the address, so a configuration that would be
        // refused at this stage also fails under --dump-config.
        if (a.dump) {
            dump_server(o);
            return 0;
        }
        return run_server(&o);
    }
    // The mode is compared exactly, so "Client" is refused, unlike the names looked up through
    // config_map_name. A wrong mode is reported only here, after the other options have been
    // checked.
    if (strcmp(mode, "client") != 0) {
        return fail("--mode must be 'client' or 'server'");
    }
    // Covers both an address missing from the file and an empty --server.
    if (server_addr[0] == '\0') {
        return fail("--server is required for client mode");
    }
    client_options_t &o = st.client;
    o = client_options_t{};
    if (cli_parse_host_port(server_addr, st.host_buf, &o.server_port) != 0) {
        return 1;
    }
    o.server_host = st.host_buf;
    if (insecure != 0) {
        halyx_log(HALYX_LOG_WARN, "--insecure: accepting untrusted certificates");
    }
    o.insecure = insecure;
    // --no-reconnect can only switch reconnection off. The interval comes from the file alone, or
    // from its defaults.
    o.reconnect = a.no_reconnect ? 0 : cfg.reconnect;
    o.reconnect_interval = cfg.reconnect_interval;
    o.kill_switch = a.kill_switch ? 1 : cfg.kill_switch;
    o.route_via_server = a.route_via_server ? 1 : cfg.route_via_server;
    o.no_routes = a.no_routes ? 1 : cfg.no_routes;
    o.auth_key = or_none(auth_key);
    o.auth_username = or_none(cfg.auth_username);
    // A client without a key of its own borrows the first user entry: "--user ops:k1" alone gives
    // the key k1 and the name ops. If a key is set, the user list is ignored, and a user name from
    // the file is kept either way.
    if (user_count > 0 && o.auth_key == nullptr) {
        o.auth_key = users[0].key;
        if (o.auth_username == nullptr) {
            o.auth_username = users[0].name;
        }
        // Inside the fallback on purpose: with a key already set no user entry is used, and the
        // message would not be true.
        if (user_count > 1) {
            halyx_log(HALYX_LOG_WARN, "client mode: only the first user credential is used");
        }
    }
    o.tls_server_name = a.tls_server_name != nullptr ? a.tls_server_name : or_none(cfg.tls_server_name);
    o.control_port = control_port;
    o.control_addr = control_addr;
    fill_shared(o);
    // Copies the pointers out of the local arrays; the names themselves stay in argv or in the
    // file record.
    for (int i = 0; i < path_count; i++) {
        o.paths[i] = paths[i];
    }
    o.path_count = path_count;
    for (int i = 0; i < backup_path_count; i++) {
        o.backup_paths[i] = backup_paths[i];
    }
    o.backup_path_count = backup_path_count;
    for (int i = 0; i < dns_count; i++) {
        o.dns[i] = dns[i];
    }
    o.dns_count = dns_count;
    o.recv_rate_limit = cfg.recv_rate_limit;
    if (a.dump) {
        dump_client(o);
        return 0;
    }
    return run_client(&o);
}

}  // namespace

const char *cli_option_name(size_t i, int *takes_value)
{
    // The closing row of nulls is left out, so a caller can count i up from 0 until it gets null.
    // takes_value may be null, and it is not written when the index is past the end.
    if (i + 1 >= std::size(kLongOptions)) return nullptr;
    if (takes_value != nullptr) *takes_value = kLongOptions[i].has_arg != no_argument ? 1 : 0;
    return kLongOptions[i].name;
}

// Writes to standard error, so the text stays out of the output of --dump-config and --version.
void cli_usage(const char *prog)
{
    std::fprintf(stderr, "halyx %s\n\n", halyx_version());
    std::fprintf(stderr, kUsage, prog, prog, prog);
}

// Splits HOST:PORT or [HOST]:PORT and returns 0, or prints an error and returns -1 with both
// outputs untouched. The host buffer needs 256 bytes. An empty host passes: ":443" gives "" and
// 443.
int cli_parse_host_port(const char *text, char *host, int32_t *port)
{
    std::string_view t(text);
    std::string_view h;
    const char *port_text = nullptr;
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        // The size test comes before the index, so text that ends at the bracket is refused
        // without reading past it.
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
            std::fprintf(stderr, "error: expected [HOST]:PORT, got '%s'\n", text);
            return -1;
        }
        // For "[fd00::1]:443" close is 8, so the host is the 7 characters from index 1, "fd00::1",
        // and the port text starts at index 10.
        h = t.substr(1, close - 1);
        port_text = text + close + 2;
    } else {
        // The last colon is taken, so an IPv6 address needs its brackets: a bare "fd00::1" would
        // split into the host "fd00:" and port 1.
        size_t colon = t.rfind(':');
        if (colon == std::string_view::npos) {
            std::fprintf(stderr, "error: expected HOST:PORT, got '%s'\n", text);
            return -1;
        }
        h = t.substr(0, colon);
        // Points into the original text and not into the view, because strtol needs a string that
        // ends in zero.
        port_text = text + colon + 1;
    }
    // The port is all digits: "443junk" is no port.
    errno = 0;
    char *end = nullptr;
    long p = strtol(port_text, &end, 10);
    // strtol would skip leading spaces and accept a sign, so " 443" and "+443" are refused by
    // looking at the first character. Port 0 is refused as well.
    if (errno != 0 || end == port_text || *end != '\0' || port_text[0] < '0' || port_text[0] > '9' || p < 1 ||
        p > 65535) {
        std::fprintf(stderr, "error: invalid port in '%s'\n", text);
        return -1;
    }
    // At most 255 characters are copied, which leaves the last of the 256 bytes for the ending
    // zero. A view has no zero of its own, so it is added after the copy.
    size_t n = std::min<size_t>(h.size(), 255);
    memcpy(host, h.data(), n);
    host[n] = '\0';
    *port = static_cast<int32_t>(p);
    return 0;
}

int cli_main(int argc, char **argv)
{
    // The file record and the users are large; they live on the heap for the whole run.
    auto *st = new (std::nothrow) MainState();
    // The nothrow form of new returns null instead of throwing, so running out of memory ends with
    // a message and status 1.
    if (st == nullptr) {
        std::fprintf(stderr, "error: out of memory\n");
        return 1;
    }
    int rc = run(argc, argv, *st);
    // Writes out what --dump-config or --version printed before control goes back to the caller.
    std::fflush(stdout);
    // Only possible once run has returned, because the client or server works on a record inside
    // st whose pointers lead back into it.
    delete st;
    return rc;
}
