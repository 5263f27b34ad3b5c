// The configuration record: defaults, the key table, storing, users, the control endpoint and
// reading the file.
#include "host/host_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "tunnel/config.h"

namespace {

// Indexed by section number minus one, so the order here must match the numbering of the CFG_SEC_
// values. A section added to the enum needs its name at the same place.
constexpr const char *kSectionNames[CFG_SECTION_COUNT] = {"Interface", "Server",      "TLS",    "Auth",
                                                          "Multipath", "Control",     "Reorder", "ReorderRule",
                                                          "Hybrid",    "Advanced"};

// Files above this size are refused rather than read into memory.
constexpr size_t kMaxFileSize = 16u << 20;

constexpr uint64_t kU32Max = 4294967295u;

}  // namespace

// Section numbers start at 1: 1 gives "Interface" and 5 gives "Multipath". Zero and numbers past
// the last section give an empty string rather than null, so the result can be printed or compared
// without a check.
const char *config_section_name(uint32_t section)
{
    return section >= 1 && section <= CFG_SECTION_COUNT ? kSectionNames[section - 1] : "";
}

// This and the three range checks below are used as row validators: config_store_value passes them
// the parsed number and treats a zero result as a refusal.
int config_check_positive(int32_t value)
{
    return value > 0;
}

// 0 is accepted beside the range because it is what config_defaults leaves in the field. 1280 is
// the smallest MTU IPv6 permits on a link; 1279 and 9001 are both refused.
int config_check_mtu(int32_t value)
{
    return value == 0 || (value >= 1280 && value <= 9000);
}

int config_check_srtt_factor_pct(int32_t value)
{
    return value >= 100 && value <= 1000;
}

int config_check_deadline_ms(int32_t value)
{
    return value >= 1 && value <= 60000;
}

namespace {

// One accepted spelling and the library constant it stands for. Several spellings may share a
// constant.
struct NameValue {
    const char *name;
    uint32_t value;
};

constexpr NameValue kLogLevels[] = {
    {"debug", HALYX_LOG_DEBUG}, {"info", HALYX_LOG_INFO}, {"warn", HALYX_LOG_WARN}, {"error", HALYX_LOG_ERROR}};

constexpr NameValue kSchedulers[] = {
    {"minrtt", HALYX_SCHED_MINRTT}, {"wlb", HALYX_SCHED_WLB},   {"backup", HALYX_SCHED_BACKUP},
    {"rap", HALYX_SCHED_RAP},       {"wlb_udp_pin", HALYX_SCHED_WLB_UDP_PIN}, {"wrtt", HALYX_SCHED_WRTT},
    {"wrr", HALYX_SCHED_WRR},       {"redundant", HALYX_SCHED_REDUNDANT},    {"dscp", HALYX_SCHED_DSCP},
};

constexpr NameValue kCcs[] = {
    {"bbr2", HALYX_CC_BBR2},         {"bbr", HALYX_CC_BBR},   {"cubic", HALYX_CC_CUBIC},
    {"new_reno", HALYX_CC_NEW_RENO}, {"copa", HALYX_CC_COPA}, {"unlimited", HALYX_CC_UNLIMITED},
};

// Two spellings, packet_mask and packet_maskn, map to the same constant, so the text stored in the
// record can differ while the scheme is the same.
constexpr NameValue kFecSchemes[] = {
    {"xor", HALYX_FEC_XOR},
    {"packet_mask", HALYX_FEC_PACKET_MASK},
    {"packet_maskn", HALYX_FEC_PACKET_MASK},
    {"galois_calculation", HALYX_FEC_GALOIS_CALCULATION},
    {"reed_solomon", HALYX_FEC_REED_SOLOMON},
};

constexpr NameValue kReinjections[] = {
    {"off", HALYX_REINJ_OFF},
    {"deadline", HALYX_REINJ_DEADLINE},
    {"idle", HALYX_REINJ_IDLE},
    {"dgram", HALYX_REINJ_DGRAM},
};

// The table size is deduced from the array, so the tables need no end marker. The comparison
// ignores case, and *out is written only on a match; after -1 it still holds what the caller put
// there.
template <size_t N>
int find_name(const NameValue (&table)[N], const char *text, uint32_t *out)
{
    for (const NameValue &nv : table) {
        if (strcasecmp(nv.name, text) == 0) {
            *out = nv.value;
            return 0;
        }
    }
    return -1;
}

}  // namespace

// Returns 0 when the text names an entry of the chosen table, and -1 for null text, an unknown
// name or an unknown kind. A null out is allowed, which lets the check functions below ask only
// whether a name exists.
int config_map_name(config_name_kind_t kind, const char *text, uint32_t *out)
{
    uint32_t scratch = 0;
    if (text == nullptr) {
        return -1;
    }
    // find_name writes through out without testing it, so a null pointer is redirected to a local
    // that is then dropped.
    if (out == nullptr) {
        out = &scratch;
    }
    switch (kind) {
    case CFG_NAMES_LOG_LEVEL:
        return find_name(kLogLevels, text, out);
    case CFG_NAMES_SCHEDULER:
        return find_name(kSchedulers, text, out);
    case CFG_NAMES_CC:
        return find_name(kCcs, text, out);
    case CFG_NAMES_FEC_SCHEME:
        return find_name(kFecSchemes, text, out);
    case CFG_NAMES_REINJECTION:
        return find_name(kReinjections, text, out);
    }
    return -1;
}

// The name checks turn config_map_name's 0 or -1 into the value_check convention, where nonzero
// accepts. The unused number is there because text rows and numeric rows share one function type.
int config_check_log_level(const char *text, uint64_t)
{
    return config_map_name(CFG_NAMES_LOG_LEVEL, text, nullptr) == 0;
}

int config_check_scheduler(const char *text, uint64_t)
{
    return config_map_name(CFG_NAMES_SCHEDULER, text, nullptr) == 0;
}

int config_check_cc(const char *text, uint64_t)
{
    return config_map_name(CFG_NAMES_CC, text, nullptr) == 0;
}

int config_check_fec_scheme(const char *text, uint64_t)
{
    return config_map_name(CFG_NAMES_FEC_SCHEME, text, nullptr) == 0;
}

// A power of two has a single bit set, so clearing its lowest set bit leaves nothing: 1024 & 1023
// is 0, while 1000 & 999 is 992. Zero would pass that test too and is excluded separately. The
// text argument is ignored, since numeric rows pass null for it.
int config_check_power_of_two(const char *, uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

// Gives the reason a key is not accepted, or null when the row may be used. The test is on the
// field's offset, not on the key's name, so each spelling that leads to control_addr is caught, in
// INI and in JSON.
const char *config_row_refused(const config_key_t *row)
{
    if (row != nullptr && row->offset == offsetof(host_config_t, control_addr)) {
        return "the control API is a local Unix socket with no address to bind";
    }
    return nullptr;
}

// An empty text passes without asking the library. The text must not be null; config_store_value
// rejects null before it calls this check.
int config_check_ciphers(const char *text, uint64_t)
{
    return text[0] == '\0' || halyx_check_tls_ciphers(text) == HALYX_OK;
}

// The longest text a row accepts, without the terminating NUL. An explicit max_len wins; otherwise
// it is the field size less one, so a 16-byte field takes 15 characters. Rows with no text
// capacity, the numeric ones, give 0.
size_t config_text_max(const config_key_t *row)
{
    if (row == nullptr || row->capacity == 0) {
        return 0;
    }
    return row->max_len != 0 ? row->max_len : row->capacity - 1;
}

// Checks a rule that spans two fields, which the per-key validators cannot see. It has to run
// after the whole file is read, because either key may come first and the other may be absent.
void config_check_record(host_config_t *cfg, const char *path)
{
    halyx_reorder_config_t &r = cfg->reorder;
    // Equal values break the rule as well: 30 and 30 is replaced just like 60 and 30.
    if (r.ingress_idle_sec >= r.egress_idle_sec) {
        static halyx_config_t lib;
        config_defaults(&lib);
        halyx_log(HALYX_LOG_WARN,
                  "%s: [Reorder] IngressIdleSec (%u) must be below EgressIdleSec (%u); using %u and %u", path,
                  r.ingress_idle_sec, r.egress_idle_sec, lib.reorder.ingress_idle_sec, lib.reorder.egress_idle_sec);
        // Both values are replaced together. Resetting one alone could leave a library default
        // paired with a configured value that still breaks the order.
        r.ingress_idle_sec = lib.reorder.ingress_idle_sec;
        r.egress_idle_sec = lib.reorder.egress_idle_sec;
    }
}

// Storing a Listen value is what turns the record into a server's. config_defaults also fills
// listen, but writes it directly and not through config_store_value, so this hook does not run and
// server_mode stays 0.
void config_hook_listen(host_config_t *cfg)
{
    cfg->server_mode = 1;
}

// Records that the value was given explicitly, which the number alone cannot show when it equals
// the default. The hook for cap_packets does the same.
void config_hook_reorder_max_wait_ms(host_config_t *cfg)
{
    cfg->reorder.max_wait_ms_set = 1;
}

void config_hook_reorder_cap_packets(host_config_t *cfg)
{
    cfg->reorder.cap_packets_set = 1;
}

void config_hook_server_auth_key(host_config_t *)
{
    halyx_log(HALYX_LOG_WARN, "JSON: 'server_auth_key' is deprecated; use 'auth_key'");
}

// Runs after the INI key has been stored in auth_key and mirrors it into server_auth_key. The copy
// takes the full size of the destination, so auth_key must be at least as large as
// server_auth_key.
void config_hook_auth_key(host_config_t *cfg)
{
    memcpy(cfg->server_auth_key, cfg->auth_key, sizeof(cfg->server_auth_key));
}

// The row macros fill config_key_t by position, so a change to the order of its members must be
// made in each of them. Offset and capacity come from the named field itself, which keeps them
// right when the record's layout changes.
#define OFF(field) offsetof(host_config_t, field)
#define STR(sec, ini, json, field, hook) \
    {sec, ini, json, CFG_STRING, OFF(field), sizeof(host_config_t::field), 0, nullptr, 0, 0, hook, nullptr, 0}
#define NAME(sec, ini, json, field, check) \
    {sec, ini, json, CFG_STRING, OFF(field), sizeof(host_config_t::field), 0, nullptr, 0, 0, nullptr, check, 0}
// Like STR, but with an explicit length limit that config_text_max prefers over the field's size.
#define IFNAME(sec, ini, json, field) \
    {sec, ini, json, CFG_STRING, OFF(field), sizeof(host_config_t::field), 0, nullptr, 0, 0, nullptr, nullptr, \
     HOST_CFG_IFNAME_MAX}
#define BOOL(sec, ini, json, field) {sec, ini, json, CFG_BOOL, OFF(field), 0, 0, nullptr, 0, 0, nullptr, nullptr, 0}
// has_fb and fb say what a refused number does: with 1 the field is set to fb, with 0 it keeps its
// earlier value.
#define INT(sec, ini, json, field, check, has_fb, fb) \
    {sec, ini, json, CFG_INT, OFF(field), 0, 0, check, has_fb, fb, nullptr, nullptr, 0}
// max is the largest accepted value and is tested for the CFG_U16, CFG_U32 and CFG_U64 types. The
// types parsed from words or as a boolean do not look at it, so their rows pass 0.
#define UNS(sec, ini, json, type, field, max, hook) \
    {sec, ini, json, type, OFF(field), 0, max, nullptr, 0, 0, hook, nullptr, 0}
#define UNS_CHECKED(sec, ini, json, type, field, max, hook, check) \
    {sec, ini, json, type, OFF(field), 0, max, nullptr, 0, 0, hook, check, 0}

// Each row ties a key's INI and JSON spellings to one field of host_config_t, with its type,
// limits, check and hook; config_store_value acts on a row without knowing the key. A null
// spelling means the row has no name in that format. Several rows may lead to one field, as the
// cipher and congestion control keys do, so their limits and checks should be changed together.
// Some spellings repeat across sections ("enabled", "Listen", "Key"), so a name identifies a row
// only together with its section.
const config_key_t config_key_table[] = {
    IFNAME(CFG_SEC_INTERFACE, "TunName", "tun_name", tun_name),
    STR(CFG_SEC_INTERFACE, "Listen", "listen", listen, config_hook_listen),
    STR(CFG_SEC_INTERFACE, "Subnet", "subnet", subnet, nullptr),
    STR(CFG_SEC_INTERFACE, "Subnet6", "subnet6", subnet6, nullptr),
    NAME(CFG_SEC_INTERFACE, "LogLevel", "log_level", log_level, config_check_log_level),
    BOOL(CFG_SEC_INTERFACE, "KillSwitch", "kill_switch", kill_switch),
    BOOL(CFG_SEC_INTERFACE, "RouteViaServer", "route_via_server", route_via_server),
    BOOL(CFG_SEC_INTERFACE, "NoRoutes", "no_routes", no_routes),
    BOOL(CFG_SEC_INTERFACE, "Reconnect", "reconnect", reconnect),
    INT(CFG_SEC_INTERFACE, "ReconnectInterval", "reconnect_interval", reconnect_interval, config_check_positive, 0, 0),
    INT(CFG_SEC_INTERFACE, "MTU", "mtu", mtu, config_check_mtu, 0, 0),
    STR(CFG_SEC_SERVER, "Address", "server_addr", server_addr, nullptr),
    STR(CFG_SEC_SERVER, "ServerName", "tls_server_name", tls_server_name, nullptr),
    BOOL(CFG_SEC_SERVER, "Insecure", "insecure", insecure),
    STR(CFG_SEC_TLS, "Cert", "cert_file", cert_file, nullptr),
    STR(CFG_SEC_TLS, "Key", "key_file", key_file, nullptr),
    NAME(CFG_SEC_TLS, nullptr, "tls_ciphers", ciphers, config_check_ciphers),
    NAME(CFG_SEC_TLS, "Cipher", "cipher", ciphers, config_check_ciphers),
    NAME(CFG_SEC_TLS, "Ciphers", "ciphers", ciphers, config_check_ciphers),
    STR(CFG_SEC_AUTH, "Key", nullptr, auth_key, config_hook_auth_key),
    STR(CFG_SEC_AUTH, nullptr, "auth_key", auth_key, nullptr),
    STR(CFG_SEC_AUTH, nullptr, "server_auth_key", server_auth_key, config_hook_server_auth_key),
    STR(CFG_SEC_AUTH, "Username", "auth_username", auth_username, nullptr),
    INT(CFG_SEC_AUTH, "MaxClients", "max_clients", max_clients, config_check_positive, 1, 64),
    INT(CFG_SEC_AUTH, "MaxSessionsPerUser", "max_sessions_per_user", max_sessions_per_user, config_check_positive, 1,
        8),
    BOOL(CFG_SEC_AUTH, "AllowOpenServer", "allow_open_server", allow_open_server),
    STR(CFG_SEC_CONTROL, "Listen", "control_listen", control_listen, nullptr),
    INT(CFG_SEC_CONTROL, "Port", "control_port", control_port, config_check_positive, 0, 0),
    INT(CFG_SEC_CONTROL, "ControlPort", nullptr, control_port, config_check_positive, 0, 0),
    STR(CFG_SEC_CONTROL, "Addr", "control_addr", control_addr, nullptr),
    STR(CFG_SEC_CONTROL, "ControlAddr", nullptr, control_addr, nullptr),
    NAME(CFG_SEC_MULTIPATH, "Scheduler", "scheduler", scheduler, config_check_scheduler),
    STR(CFG_SEC_MULTIPATH, "Reinjection", "reinjection", reinjection, nullptr),
    INT(CFG_SEC_MULTIPATH, "ReinjectionSrttFactorPct", "reinjection_srtt_factor_pct", reinjection_srtt_factor_pct,
        config_check_srtt_factor_pct, 1, 110),
    INT(CFG_SEC_MULTIPATH, "ReinjectionHardDeadlineMs", "reinjection_hard_deadline_ms", reinjection_hard_deadline_ms,
        config_check_deadline_ms, 1, 500),
    INT(CFG_SEC_MULTIPATH, "ReinjectionDeadlineLowerBoundMs", "reinjection_deadline_lower_bound_ms",
        reinjection_deadline_lower_bound_ms, config_check_deadline_ms, 1, 20),
    NAME(CFG_SEC_MULTIPATH, "CC", "cc", cc, config_check_cc),
    NAME(CFG_SEC_MULTIPATH, "CongestionControl", "congestion_control", cc, config_check_cc),
    UNS(CFG_SEC_MULTIPATH, "InitMaxPathId", "init_max_path_id", CFG_U64, init_max_path_id, kU32Max, nullptr),
    BOOL(CFG_SEC_MULTIPATH, "ReinjectionControl", "reinjection_control", reinjection_control),
    STR(CFG_SEC_MULTIPATH, "ReinjectionMode", "reinjection_mode", reinjection_mode, nullptr),
    STR(CFG_SEC_MULTIPATH, "ReinjCtl", "reinj_ctl", reinjection_mode, nullptr),
    BOOL(CFG_SEC_MULTIPATH, "Fec", "fec", fec),
    BOOL(CFG_SEC_MULTIPATH, "FecEnable", "fec_enable", fec),
    NAME(CFG_SEC_MULTIPATH, "FecScheme", "fec_scheme", fec_scheme, config_check_fec_scheme),
    BOOL(CFG_SEC_MULTIPATH, "SyncPathLabels", "sync_path_labels", sync_path_labels),
    BOOL(CFG_SEC_MULTIPATH, "PushPathLabels", "push_path_labels", push_path_labels),
    UNS(CFG_SEC_REORDER, "Enabled", "enabled", CFG_REORDER_ENABLED, reorder.enabled, 0, nullptr),
    UNS(CFG_SEC_REORDER, "MaxWaitMs", "max_wait_ms", CFG_U32, reorder.max_wait_ms, kU32Max,
        config_hook_reorder_max_wait_ms),
    UNS_CHECKED(CFG_SEC_REORDER, "CapPackets", "cap_packets", CFG_U32, reorder.cap_packets, kU32Max,
                config_hook_reorder_cap_packets, config_check_power_of_two),
    UNS(CFG_SEC_REORDER, "MaxBytesPerFlow", "max_bytes_per_flow", CFG_U64, reorder.max_bytes_per_flow, UINT64_MAX,
        nullptr),
    UNS(CFG_SEC_REORDER, "ClassifyWindow", "classify_window", CFG_U16, reorder.classify_window, 65535, nullptr),
    UNS(CFG_SEC_REORDER, "AckDemoteMaxLarge", "ack_demote_max_large", CFG_U16, reorder.ack_demote_max_large, 65535,
        nullptr),
    UNS(CFG_SEC_REORDER, "SmallPacketThreshold", "small_packet_threshold", CFG_U32, reorder.small_packet_threshold,
        kU32Max, nullptr),
    UNS(CFG_SEC_REORDER, "ResetMarkPackets", "reset_mark_packets", CFG_U32, reorder.reset_mark_packets, kU32Max,
        nullptr),
    UNS(CFG_SEC_REORDER, "ResetIdleGraceMs", "reset_idle_grace_ms", CFG_U32, reorder.reset_idle_grace_ms, kU32Max,
        nullptr),
    UNS(CFG_SEC_REORDER, "MaxFlows", "max_flows", CFG_U32, reorder.max_flows, kU32Max, nullptr),
    UNS(CFG_SEC_REORDER, "GlobalMaxBytes", "global_max_bytes", CFG_U64, reorder.global_max_bytes, UINT64_MAX,
        nullptr),
    UNS(CFG_SEC_REORDER, "IngressIdleSec", "ingress_idle_sec", CFG_U32, reorder.ingress_idle_sec, kU32Max, nullptr),
    UNS(CFG_SEC_REORDER, "EgressIdleSec", "egress_idle_sec", CFG_U32, reorder.egress_idle_sec, kU32Max, nullptr),
    UNS(CFG_SEC_HYBRID, "Enabled", "enabled", CFG_BOOL, hybrid.enabled, 0, nullptr),
    UNS(CFG_SEC_HYBRID, "Tcp", "tcp", CFG_HYBRID_TCP, hybrid.tcp, 0, nullptr),
    UNS(CFG_SEC_HYBRID, "TcpMaxFlows", "tcp_max_flows", CFG_U32, hybrid.tcp_max_flows, kU32Max, nullptr),
    UNS(CFG_SEC_HYBRID, "TcpIdleTimeoutSec", "tcp_idle_timeout_sec", CFG_U32, hybrid.tcp_idle_timeout_sec, kU32Max,
        nullptr),
    UNS(CFG_SEC_HYBRID, "TcpConnectTimeoutSec", "tcp_connect_timeout_sec", CFG_U32, hybrid.tcp_connect_timeout_sec,
        kU32Max, nullptr),
    UNS(CFG_SEC_HYBRID, "TcpMaxGlobalFlows", "tcp_max_global_flows", CFG_U32, hybrid.tcp_max_global_flows, kU32Max,
        nullptr),
    UNS(CFG_SEC_ADVANCED, "RecvRateLimit", "recv_rate_limit", CFG_U64, recv_rate_limit, 10000000000ull, nullptr),
    BOOL(CFG_SEC_ADVANCED, "UdpGso", "udp_gso", udp_gso),
    BOOL(CFG_SEC_ADVANCED, "UdpGro", "udp_gro", udp_gro),
};
const size_t config_key_count = sizeof(config_key_table) / sizeof(config_key_table[0]);

#undef OFF
#undef STR
#undef NAME
#undef IFNAME
#undef UNS_CHECKED
#undef BOOL
#undef INT
#undef UNS

// Copies at most cap - 1 bytes and always terminates the result when cap is not 0: with cap 16, a
// 20-character source gives its first 15 characters and a NUL. The cut is silent, so callers that
// must not shorten a value compare lengths first. The two buffers must not overlap.
void config_copy_cut(char *dst, size_t cap, const char *src)
{
    // With cap 0 there is no room even for the NUL, and cap - 1 would wrap to a huge length.
    if (cap == 0) {
        return;
    }
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool config_has_control_char(const char *text)
{
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass. As signed chars they
    // would be negative and count as below 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            return true;
        }
    }
    return false;
}

// Accepts four words for each value, ignoring case. The whole text must match, so surrounding
// blanks make it fail, and *out is left alone on -1.
int config_parse_bool(const char *text, int32_t *out)
{
    static constexpr const char *kTrue[] = {"true", "yes", "on", "1"};
    static constexpr const char *kFalse[] = {"false", "no", "off", "0"};
    for (const char *w : kTrue) {
        if (strcasecmp(text, w) == 0) {
            *out = 1;
            return 0;
        }
    }
    for (const char *w : kFalse) {
        if (strcasecmp(text, w) == 0) {
            *out = 0;
            return 0;
        }
    }
    return -1;
}

// Resets the whole record, users and "set" flags included, so it has to come before any file is
// loaded into it. Values are written directly, without the checks and hooks of config_store_value.
void config_defaults(host_config_t *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    config_copy_cut(cfg->tun_name, sizeof(cfg->tun_name), "halyx0");
    config_copy_cut(cfg->log_level, sizeof(cfg->log_level), "info");
    config_copy_cut(cfg->listen, sizeof(cfg->listen), "0.0.0.0:443");
    config_copy_cut(cfg->subnet, sizeof(cfg->subnet), "10.0.0.0/24");
    config_copy_cut(cfg->cert_file, sizeof(cfg->cert_file), "server.crt");
    config_copy_cut(cfg->key_file, sizeof(cfg->key_file), "server.key");
    config_copy_cut(cfg->scheduler, sizeof(cfg->scheduler), "wlb");
    config_copy_cut(cfg->reinjection_mode, sizeof(cfg->reinjection_mode), "default");
    config_copy_cut(cfg->fec_scheme, sizeof(cfg->fec_scheme), "reed_solomon");
    config_copy_cut(cfg->cc, sizeof(cfg->cc), "bbr2");
    config_copy_cut(cfg->reinjection, sizeof(cfg->reinjection), "off");
    // These limits and the three reinjection numbers below also appear as fallbacks in
    // config_key_table. The two places must agree, or a refused value would give a different
    // setting than an absent key.
    cfg->max_clients = 64;
    cfg->max_sessions_per_user = 8;
    cfg->sync_path_labels = 1;
    cfg->reinjection_srtt_factor_pct = 110;
    cfg->reinjection_hard_deadline_ms = 500;
    cfg->reinjection_deadline_lower_bound_ms = 20;
    cfg->reconnect = 1;
    cfg->reconnect_interval = 5;
    cfg->udp_gso = 1;
    cfg->udp_gro = 1;
    // The reorder and hybrid blocks start as the tunnel library's own defaults, from the one
    // place that defines them.
    static halyx_config_t lib;
    // This is the library's overload for halyx_config_t, chosen by the argument's type, and not a
    // recursive call.
    config_defaults(&lib);
    cfg->reorder = lib.reorder;
    cfg->hybrid = lib.hybrid;
}

// Stores one parsed value and returns 0, or -1 when it is refused. Which argument counts depends
// on the row's type: text for strings and word choices, v32 for booleans and signed integers, v64
// for unsigned ones. A refused value leaves the field as it was, except for integer rows with a
// fallback.
int config_store_value(host_config_t *cfg, const config_key_t *row, const char *text, int32_t v32, uint64_t v64)
{
    if (cfg == nullptr || row == nullptr) {
        return -1;
    }
    // The field is reached by its byte offset and written with memcpy, so the row's type must
    // match the field's real width: booleans, integers and word choices write four bytes, CFG_U16
    // two and CFG_U64 eight.
    char *field = reinterpret_cast<char *>(cfg) + row->offset;
    switch (row->type) {
    case CFG_STRING:
        // The order matters: null is ruled out before the text is read, and value_check sees only
        // text that fits the field. Overlong text is refused here, so the copy below does not
        // shorten it.
        if (text == nullptr || config_has_control_char(text) || strlen(text) > config_text_max(row) ||
            (row->value_check != nullptr && row->value_check(text, 0) == 0)) {
            return -1;
        }
        config_copy_cut(field, row->capacity, text);
        break;
    case CFG_BOOL:
    case CFG_INT:
        // The marker for text that was not a number is tested before the validator, which would
        // otherwise judge it as a value. ReinjectionSrttFactorPct = 50 is below 100, so the field
        // becomes 110; MTU = 1000 has no fallback and the field keeps its value.
        if (v32 == CFG_INT_NOT_A_NUMBER || (row->validator != nullptr && row->validator(v32) == 0)) {
            if (row->has_fallback != 0) {
                int32_t fb = static_cast<int32_t>(row->fallback);
                memcpy(field, &fb, sizeof(fb));
            }
            // A refusal is reported even when the fallback was written, so -1 does not mean that
            // the field is unchanged.
            return -1;
        }
        memcpy(field, &v32, sizeof(v32));
        break;
    case CFG_U16: {
        // The type's own limit is tested beside the row's, so a row with too large a max cannot
        // let the cast wrap: 65536 would become 0.
        if (v64 > row->max || v64 > UINT16_MAX || (row->value_check != nullptr && row->value_check(nullptr, v64) == 0)) {
            return -1;
        }
        uint16_t v = static_cast<uint16_t>(v64);
        memcpy(field, &v, sizeof(v));
        break;
    }
    case CFG_U32: {
        if (v64 > row->max || v64 > UINT32_MAX || (row->value_check != nullptr && row->value_check(nullptr, v64) == 0)) {
            return -1;
        }
        uint32_t v = static_cast<uint32_t>(v64);
        memcpy(field, &v, sizeof(v));
        break;
    }
    case CFG_U64:
        // The limit itself is allowed: RecvRateLimit accepts 10000000000 and refuses 10000000001.
        if (v64 > row->max || (row->value_check != nullptr && row->value_check(nullptr, v64) == 0)) {
            return -1;
        }
        memcpy(field, &v64, sizeof(v64));
        break;
    // Takes its own list of words, not that of config_parse_bool, so "yes" and "1" are refused
    // here. "auto" is stored as on, after a warning.
    case CFG_REORDER_ENABLED: {
        uint32_t v;
        if (text == nullptr) {
            return -1;
        }
        if (strcasecmp(text, "off") == 0 || strcasecmp(text, "false") == 0) {
            v = 0;
        } else if (strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0) {
            v = 1;
        } else if (strcasecmp(text, "auto") == 0) {
            halyx_log(HALYX_LOG_WARN, "[Reorder] Enabled=auto: adaptive is Phase 3; treating as ON");
            v = 1;
        } else {
            return -1;
        }
        memcpy(field, &v, sizeof(v));
        break;
    }
    case CFG_HYBRID_TCP: {
        uint32_t v;
        if (text == nullptr) {
            return -1;
        }
        if (strcasecmp(text, "stream") == 0) {
            v = HALYX_HYBRID_TCP_STREAM;
        } else if (strcasecmp(text, "raw") == 0) {
            v = HALYX_HYBRID_TCP_RAW;
        } else if (strcasecmp(text, "auto") == 0) {
            v = HALYX_HYBRID_TCP_AUTO;
        } else {
            return -1;
        }
        memcpy(field, &v, sizeof(v));
        break;
    }
    default:
        return -1;
    }
    // Reached only when a value was stored, since each refusal has returned by now. Hooks can
    // therefore read the new value from the record, as config_hook_auth_key does.
    if (row->post_hook != nullptr) {
        row->post_hook(cfg);
    }
    return 0;
}

// Adds a user, or updates the one with the same name, compared with case. An entry that is refused
// is logged with path and line and changes nothing; the caller gets no result. name and key must
// not be null, while fixed_ip may be.
void config_add_user(host_config_t *cfg, const char *name, const char *key, const char *fixed_ip, int line,
                     const char *path)
{
    // Names are held to a stricter rule than keys: double quotes and backslashes are refused along
    // with control characters.
    for (const char *p = name; *p != 0; p++) {
        if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: username contains invalid character", path, line);
            return;
        }
    }
    // The key and fixed IP reach the server's tables and its log; a control character in them
    // is refused like one in the name.
    if (config_has_control_char(key) || (fixed_ip != nullptr && config_has_control_char(fixed_ip))) {
        halyx_log(HALYX_LOG_WARN, "%s:%d: user entry holds a control character; ignoring", path, line);
        return;
    }
    host_config_users_t &u = cfg->users;
    // A cut name could match another user's, a cut key would not be the key: refused, not cut.
    if (strlen(name) >= sizeof(u.name[0]) || strlen(key) >= sizeof(u.key[0]) ||
        (fixed_ip != nullptr && strlen(fixed_ip) >= sizeof(u.fixed_ip[0]))) {
        halyx_log(HALYX_LOG_WARN, "%s:%d: user entry longer than its fields (name %zu, key %zu, address %zu characters); ignoring",
                  path, line, sizeof(u.name[0]) - 1, sizeof(u.key[0]) - 1, sizeof(u.fixed_ip[0]) - 1);
        return;
    }
    // Zero-filled and as large as a name slot, so the memcpy of the whole slot further down writes
    // defined bytes after the NUL.
    char stored[sizeof(u.name[0])]{};
    config_copy_cut(stored, sizeof(stored), name);
    int row = -1;
    for (int i = 0; i < cfg->user_count; i++) {
        if (strcmp(u.name[i], stored) == 0) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        // The limit applies to new names only; with a full table an existing user's key and
        // address can still be changed.
        if (cfg->user_count >= HOST_CFG_MAX_USERS) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: max %d users supported, ignoring '%s'", path, line, HOST_CFG_MAX_USERS,
                      name);
            return;
        }
        // The new user takes the index equal to the old count, which keeps rows 0 to user_count -
        // 1 in use without gaps.
        row = cfg->user_count++;
        memcpy(u.name[row], stored, sizeof(stored));
        u.fixed_ip[row][0] = '\0';
    }
    config_copy_cut(u.key[row], sizeof(u.key[row]), key);
    // For a known user, null keeps the address stored earlier, whereas an empty string clears it.
    if (fixed_ip != nullptr) {
        config_copy_cut(u.fixed_ip[row], sizeof(u.fixed_ip[row]), fixed_ip);
    }
}

namespace {

// A port text: starts with a digit, all digits, 1..65535.
bool parse_port(const char *s, int32_t *out)
{
    if (*s < '0' || *s > '9') {
        return false;
    }
    long v = 0;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9') {
            return false;
        }
        v = v * 10 + (*s - '0');
        // Testing after each digit bounds v: it is at most 65535 before the next step, so it never
        // exceeds 655359 and a long run of digits cannot overflow.
        if (v > 65535) {
            return false;
        }
    }
    // Catches "0" and "000". Leading zeros are otherwise harmless: "0443" gives 443.
    if (v < 1) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// Splits listen into host and port, then lets the overrides replace either part. Returns -1 for
// missing buffers or a malformed listen, even when both overrides are given. With an empty listen
// and no overrides it succeeds with a null address and port 0. *out_addr points into buf or at
// addr_override, so that storage must outlive its use.
int config_resolve_control_endpoint(const char *listen, const char *addr_override, int32_t port_override,
                                    int port_override_set, char *buf, size_t buf_size, const char **out_addr,
                                    int32_t *out_port)
{
    // The outputs are cleared before the arguments are judged, so a failed call leaves null and 0
    // in whichever output was supplied.
    if (out_addr != nullptr) {
        *out_addr = nullptr;
    }
    if (out_port != nullptr) {
        *out_port = 0;
    }
    if (buf == nullptr || buf_size == 0 || out_addr == nullptr || out_port == nullptr) {
        return -1;
    }
    buf[0] = '\0';
    if (listen != nullptr && listen[0] != '\0') {
        std::string_view t(listen);
        std::string_view host;
        std::string port;
        // Brackets keep the colons of an IPv6 address apart from the one before the port. In
        // "[::1]:9090" the closing bracket is at index 4, so the host is the three characters from
        // index 1 and the port starts at index 6.
        if (t[0] == '[') {
            size_t close = t.find(']');
            // The size test comes before t[close + 1] is read, so a text ending in the bracket is
            // refused without reading past its end.
            if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') {
                return -1;
            }
            host = t.substr(1, close - 1);
            port = std::string(t.substr(close + 2));
        } else {
            size_t colon = t.rfind(':');
            if (colon == std::string_view::npos) {
                return -1;
            }
            host = t.substr(0, colon);
            port = std::string(t.substr(colon + 1));
        }
        int32_t p = 0;
        // An empty host is refused, so ":9090" fails. A host as long as the buffer is refused too,
        // because the NUL needs one more byte.
        if (host.empty() || host.size() >= buf_size || !parse_port(port.c_str(), &p)) {
            return -1;
        }
        memcpy(buf, host.data(), host.size());
        buf[host.size()] = '\0';
        *out_addr = buf;
        *out_port = p;
    }
    if (addr_override != nullptr) {
        *out_addr = addr_override;
    }
    // A separate flag says whether the port is overridden, so no port number has to be reserved to
    // mean "not given".
    if (port_override_set != 0) {
        *out_port = port_override;
    }
    return 0;
}

// Reads the file into memory, picks the reader by its first non-blank character, then checks the
// finished record. It does not set defaults, so the caller fills cfg with config_defaults first.
// Returns -1 when the file cannot be read or is refused, otherwise the JSON reader's result, or 0
// for an INI file.
int config_load(host_config_t *cfg, const char *path)
{
    if (cfg == nullptr || path == nullptr) {
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        halyx_log(HALYX_LOG_ERROR, "config: cannot open '%s': %m", path);
        return -1;
    }
    struct stat st {};
    // The mode is taken from the open descriptor, so the permission warning at the end concerns
    // the very file that was read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        // Logged before close, which could change the errno that %m prints.
        halyx_log(HALYX_LOG_ERROR, "config: cannot read the size of '%s': %m", path);
        close(fd);
        return -1;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        // A read interrupted by a signal has lost nothing and is simply repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            halyx_log(HALYX_LOG_ERROR, "config: cannot read '%s': %m", path);
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        // The limit is applied to the bytes actually read, not to the size from fstat, so it also
        // holds for a file that grows or one that reports no size. Exactly 16777216 bytes are
        // still accepted.
        if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
            halyx_log(HALYX_LOG_ERROR, "config: '%s' is larger than %zu bytes", path, kMaxFileSize);
            close(fd);
            return -1;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);

    // A NUL inside the file would end the text early in the INI reader; refuse the file rather
    // than silently ignore what follows it.
    if (text.find('\0') != std::string::npos) {
        halyx_log(HALYX_LOG_ERROR, "config: '%s' holds a NUL byte", path);
        return -1;
    }
    size_t first = text.find_first_not_of(" \t\n\v\f\r");
    int rc = 0;
    // An empty or blank file has no first character and goes to the INI reader.
    if (first != std::string::npos && text[first] == '{') {
        rc = config_load_json(cfg, text.c_str() + first);
    } else {
        config_load_ini(cfg, text.c_str(), path);
    }

    // Runs even when the JSON reader has failed, so the idle times are in order whatever rc says.
    config_check_record(cfg, path);

    // Looks for at least one non-empty key, among the shared keys first and then the users, and
    // stops at the first.
    bool holds_keys = cfg->auth_key[0] != '\0' || cfg->server_auth_key[0] != '\0';
    for (int i = 0; i < cfg->user_count && !holds_keys; i++) {
        holds_keys = cfg->users.key[i][0] != '\0';
    }
    // Only a warning: the configuration is used all the same. Mode 0640 triggers it through the
    // group bit, 0600 does not.
    if (holds_keys && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        halyx_log(HALYX_LOG_WARN, "config: '%s' holds keys and is readable by group or others; make it private (chmod 600)",
                  path);
    }
    return rc;
}
