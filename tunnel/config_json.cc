// JSON-text loader for the configuration record.
//
// A small key finder, not a JSON parser: a key is found wherever it first occurs in the text as
// a quoted string followed (after white space) by ':'; nesting is ignored. String values take a
// backslash as "next character literal" and translate no other escape. The keys are read in a
// fixed order and the load stops at the first bad value, keeping what it already stored.
//
// The text is outside input (a file), so every scan is bounded by the text's end and no value is
// cut: a string longer than its field fails the load like any other bad value.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tunnel/config.h"

namespace {

constexpr int kInvalid = HALYX_ERR_INVALID_ARG;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(std::string_view t, size_t i)
{
    while (i < t.size() && is_space(t[i])) {
        i++;
    }
    return i;
}

// The end of the quoted string that opens at t[i] (the index after its closing quote), or npos
// when it is unterminated.
size_t string_end(std::string_view t, size_t i)
{
    for (size_t j = i + 1; j < t.size(); j++) {
        if (t[j] == '\\') {
            j++;
        } else if (t[j] == '"') {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

// The index where the value of `key` starts (after the colon and white space), or npos.
size_t find_value(std::string_view t, std::string_view key)
{
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '"') {
            i++;
            continue;
        }
        size_t end = string_end(t, i);
        if (end == std::string_view::npos) {
            return std::string_view::npos;
        }
        std::string_view s = t.substr(i + 1, end - i - 2);
        size_t after = skip_space(t, end);
        if (s == key && after < t.size() && t[after] == ':') {
            return skip_space(t, after + 1);
        }
        i = end;
    }
    return std::string_view::npos;
}

enum class Str { kAbsent, kOk, kTooLong };

// Reads the string value at t[i] into out (at most cap - 1 characters). kAbsent when the value
// is not a string or is unterminated; kTooLong when it does not fit. *next gets the index after
// the closing quote.
Str read_string_at(std::string_view t, size_t i, char *out, size_t cap, size_t *next = nullptr)
{
    if (i >= t.size() || t[i] != '"') {
        return Str::kAbsent;
    }
    size_t end = string_end(t, i);
    if (end == std::string_view::npos) {
        return Str::kAbsent;
    }
    size_t n = 0;
    for (size_t j = i + 1; j < end - 1; j++) {
        if (t[j] == '\\') {
            j++;
        }
        if (n + 1 >= cap) {
            return Str::kTooLong;
        }
        out[n++] = t[j];
    }
    out[n] = '\0';
    if (next != nullptr) {
        *next = end;
    }
    return Str::kOk;
}

// The string value of `key` into out. kAbsent also for a missing key.
Str read_string(std::string_view t, std::string_view key, char *out, size_t cap)
{
    size_t v = find_value(t, key);
    if (v == std::string_view::npos) {
        return Str::kAbsent;
    }
    return read_string_at(t, v, out, cap);
}

// A string key into a fixed field: absent leaves the field, too long fails the load.
int load_text(std::string_view t, std::string_view key, char *field, size_t cap)
{
    std::string buf(cap, '\0');
    Str s = read_string(t, key, buf.data(), cap);
    if (s == Str::kTooLong) {
        return config_refuse_text(std::string(key).c_str(), cap);
    }
    if (s == Str::kOk) {
        memcpy(field, buf.data(), strlen(buf.data()) + 1);
    }
    return 0;
}

// A lenient integer: strtol, stored when at least one digit was read. Values beyond 32 bits are
// held at the nearest 32-bit bound rather than wrapped into a different number.
void load_lenient(std::string_view t, std::string_view key, int32_t *field)
{
    size_t v = find_value(t, key);
    if (v == std::string_view::npos) {
        return;
    }
    std::string rest(t.substr(v, 32));
    char *end = nullptr;
    errno = 0;
    long n = strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str()) {
        return;
    }
    if (n > INT32_MAX) {
        n = INT32_MAX;
    } else if (n < INT32_MIN) {
        n = INT32_MIN;
    }
    *field = static_cast<int32_t>(n);
}

enum class Int { kAbsent, kOk, kBad };

// A strict integer: optional leading white space, '-' or a digit first, no overflow, within
// [lo, hi] (which the caller keeps inside 32 bits), and only the end of the text, ',', ']' or
// '}' after it.
Int read_strict(std::string_view t, std::string_view key, long long lo, long long hi, long long *out)
{
    size_t v = find_value(t, key);
    if (v == std::string_view::npos) {
        return Int::kAbsent;
    }
    std::string rest(t.substr(v, 64));
    if (rest.empty() || (rest[0] != '-' && (rest[0] < '0' || rest[0] > '9'))) {
        return Int::kBad;
    }
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(rest.c_str(), &end, 10);
    if (errno == ERANGE || end == rest.c_str() || n < lo || n > hi) {
        return Int::kBad;
    }
    size_t after = skip_space(t, v + static_cast<size_t>(end - rest.c_str()));
    if (after < t.size() && t[after] != ',' && t[after] != ']' && t[after] != '}') {
        return Int::kBad;
    }
    *out = n;
    return Int::kOk;
}

// A boolean: "true..." 1, "false..." 0, anything else (or absent) leaves the field. Returns
// whether the key was present.
bool load_bool(std::string_view t, std::string_view key, int32_t *field)
{
    size_t v = find_value(t, key);
    if (v == std::string_view::npos) {
        return false;
    }
    std::string_view rest = t.substr(v);
    if (rest.starts_with("true")) {
        *field = 1;
    } else if (rest.starts_with("false")) {
        *field = 0;
    }
    return true;
}

// A name from a list: index into names, -1 when not in the list, -2 when absent. A value that is
// present but not a string is not in the list.
int load_name(std::string_view t, std::string_view key, const char *const *names, int count)
{
    size_t v = find_value(t, key);
    if (v == std::string_view::npos) {
        return -2;
    }
    char buf[32];
    if (read_string_at(t, v, buf, sizeof(buf)) != Str::kOk) {
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (strcmp(buf, names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

constexpr const char *kSchedulers[] = {"minrtt", "wlb", "backup", "backup_fec", "rap",
                                       "wlb_udp_pin", "wrtt", "wrr", "redundant", "dscp"};
constexpr const char *kCcs[] = {"bbr2", "bbr", "cubic", "new_reno", "copa", "unlimited", "none"};
constexpr const char *kReinjections[] = {"off", "deadline", "idle", "dgram"};

// The legacy reinjection keys, read only when "reinjection" is absent.
void load_legacy_reinjection(std::string_view t, halyx_config_t *cfg)
{
    int32_t enable = 0;
    load_bool(t, "reinjection_enable", &enable);
    int32_t control = -1;
    bool has_control = load_bool(t, "reinjection_control", &control);
    bool on = enable == 1 || control == 1;
    if (has_control && control == 0) {
        cfg->reinjection = HALYX_REINJ_OFF;
        return;
    }
    if (!on) {
        return;
    }
    char mode[32] = "";
    if (read_string(t, "reinj_ctl", mode, sizeof(mode)) != Str::kOk) {
        mode[0] = '\0';
        if (read_string(t, "reinjection_mode", mode, sizeof(mode)) != Str::kOk) {
            mode[0] = '\0';
        }
    }
    if (strcmp(mode, "deadline") == 0) {
        cfg->reinjection = HALYX_REINJ_DEADLINE;
    } else if (strcmp(mode, "dgram") == 0) {
        cfg->reinjection = HALYX_REINJ_DGRAM;
    } else {
        cfg->reinjection = HALYX_REINJ_IDLE;
    }
}

// The end of the object that opens at t[i] (the index after its closing brace), npos when it is
// not closed. Strings are skipped whole so that braces inside them do not count.
size_t object_end(std::string_view t, size_t i)
{
    int depth = 0;
    for (size_t j = i; j < t.size(); j++) {
        if (t[j] == '"') {
            size_t e = string_end(t, j);
            if (e == std::string_view::npos) {
                return e;
            }
            j = e - 1;
        } else if (t[j] == '{') {
            depth++;
        } else if (t[j] == '}' && --depth == 0) {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

// One element of "users" at t[*i]; advances *i past it.
int load_user(std::string_view t, size_t *i, halyx_config_t *cfg)
{
    if (t[*i] == '"') {
        char entry[360];
        size_t next = 0;
        Str s = read_string_at(t, *i, entry, sizeof(entry), &next);
        if (s == Str::kTooLong) {
            return config_refuse_text("users entry", sizeof(entry));
        }
        if (s != Str::kOk) {
            return kInvalid;
        }
        char *colon = strchr(entry, ':');
        if (colon == nullptr) {
            return kInvalid;
        }
        *colon = '\0';
        *i = next;
        return halyx_config_add_user(cfg, entry, colon + 1) == HALYX_OK ? 0 : kInvalid;
    }
    if (t[*i] != '{') {
        return kInvalid;
    }
    size_t end = object_end(t, *i);
    if (end == std::string_view::npos) {
        return kInvalid;
    }
    if (end - *i > 511) {
        return config_refuse_text("users object", 512);
    }
    std::string_view obj = t.substr(*i, end - *i);
    char name[HALYX_CFG_NAME_LEN];
    char key[HALYX_CFG_KEY_LEN];
    char fixed_ip[HALYX_CFG_FIXED_IP_LEN];
    Str sn = read_string(obj, "name", name, sizeof(name));
    Str sk = read_string(obj, "key", key, sizeof(key));
    Str sf = read_string(obj, "fixed_ip", fixed_ip, sizeof(fixed_ip));
    if (sn == Str::kTooLong) {
        return config_refuse_text("user name", sizeof(name));
    }
    if (sk == Str::kTooLong) {
        return config_refuse_text("user key", sizeof(key));
    }
    if (sf == Str::kTooLong) {
        return config_refuse_text("user fixed IP", sizeof(fixed_ip));
    }
    if (sn != Str::kOk || sk != Str::kOk) {
        return kInvalid;
    }
    if (halyx_config_add_user(cfg, name, key) != HALYX_OK) {
        return kInvalid;
    }
    if (sf == Str::kOk && halyx_config_set_user_fixed_ip(cfg, name, fixed_ip) != HALYX_OK) {
        return kInvalid;
    }
    *i = end;
    return 0;
}

int load_users(std::string_view t, halyx_config_t *cfg)
{
    size_t i = find_value(t, "users");
    if (i == std::string_view::npos) {
        return 0;
    }
    if (t[i] != '[') {
        return kInvalid;
    }
    cfg->user_count = 0;
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == ']') {
        return 0;
    }
    while (i < t.size()) {
        if (load_user(t, &i, cfg) != 0) {
            return kInvalid;
        }
        i = skip_space(t, i);
        if (i >= t.size()) {
            break;
        }
        if (t[i] == ']') {
            return 0;
        }
        if (t[i] != ',') {
            return kInvalid;
        }
        i = skip_space(t, i + 1);
    }
    return kInvalid;
}

// Counts the entries of "paths" (at most 8 are read; the names are not stored).
int count_paths(std::string_view t)
{
    size_t i = find_value(t, "paths");
    if (i == std::string_view::npos || t[i] != '[') {
        return 0;
    }
    int count = 0;
    i = skip_space(t, i + 1);
    while (count < 8 && i < t.size() && t[i] == '"') {
        size_t end = string_end(t, i);
        if (end == std::string_view::npos) {
            break;
        }
        count++;
        i = skip_space(t, end);
        if (i >= t.size() || t[i] != ',') {
            break;
        }
        i = skip_space(t, i + 1);
    }
    return count;
}

}  // namespace

int halyx_config_load_json(halyx_config_t *cfg, const char *json)
{
    if (cfg == nullptr || json == nullptr) {
        return kInvalid;
    }
    std::string_view t(json);

    // 1. Texts and lenient integers.
    if (load_text(t, "server_host", cfg->server_host, sizeof(cfg->server_host)) != 0) {
        return kInvalid;
    }
    load_lenient(t, "server_port", &cfg->server_port);
    struct {
        const char *key;
        char *field;
        size_t cap;
    } texts[] = {
        {"tls_server_name", cfg->tls_server_name, sizeof(cfg->tls_server_name)},
        {"auth_key", cfg->auth_key, sizeof(cfg->auth_key)},
        {"listen_addr", cfg->listen_addr, sizeof(cfg->listen_addr)},
    };
    for (const auto &tx : texts) {
        if (load_text(t, tx.key, tx.field, tx.cap) != 0) {
            return kInvalid;
        }
    }
    load_lenient(t, "listen_port", &cfg->listen_port);
    struct {
        const char *key;
        char *field;
        size_t cap;
    } more[] = {
        {"subnet", cfg->subnet, sizeof(cfg->subnet)},
        {"subnet6", cfg->subnet6, sizeof(cfg->subnet6)},
        {"tls_cert", cfg->tls_cert, sizeof(cfg->tls_cert)},
        {"tls_key", cfg->tls_key, sizeof(cfg->tls_key)},
    };
    for (const auto &tx : more) {
        if (load_text(t, tx.key, tx.field, tx.cap) != 0) {
            return kInvalid;
        }
    }
    // The cipher list is checked as the setter checks it: an unknown suite is refused here, not
    // when the engine is made from the configuration.
    for (const char *key : {"tls_ciphers", "ciphers", "cipher"}) {
        char list[sizeof(cfg->tls_ciphers)] = "";
        if (read_string(t, key, list, sizeof list) == Str::kAbsent) {
            continue;
        }
        if (load_text(t, key, list, sizeof list) != 0 || halyx_config_set_tls_ciphers(cfg, list) != HALYX_OK) {
            return kInvalid;
        }
    }
    load_lenient(t, "max_clients", &cfg->max_clients);
    load_lenient(t, "max_sessions_per_user", &cfg->max_sessions_per_user);
    load_bool(t, "insecure", &cfg->insecure);

    // 2. Multipath; whether it was given matters for "paths".
    bool multipath_given = load_bool(t, "multipath", &cfg->multipath);

    // 3. Names.
    int v = load_name(t, "scheduler", kSchedulers, 10);
    if (v == -1) {
        return kInvalid;
    }
    if (v >= 0) {
        cfg->scheduler = static_cast<uint32_t>(v);
    }
    v = load_name(t, "cc", kCcs, 7);
    if (v == -1) {
        return kInvalid;
    }
    if (v >= 0) {
        cfg->cc = static_cast<uint32_t>(v);
    }
    int reinj = load_name(t, "reinjection", kReinjections, 4);
    if (reinj == -1) {
        return kInvalid;
    }
    if (reinj >= 0) {
        cfg->reinjection = static_cast<uint32_t>(reinj);
    }

    // 4. Deadline parameters.
    struct {
        const char *key;
        long long lo;
        long long hi;
        uint32_t *field;
    } deadline[] = {
        {"reinjection_srtt_factor_pct", 100, 1000, &cfg->reinjection_srtt_factor_pct},
        {"reinjection_hard_deadline_ms", 1, 60000, &cfg->reinjection_hard_deadline_ms},
        {"reinjection_deadline_lower_bound_ms", 1, 60000, &cfg->reinjection_deadline_lower_bound_ms},
    };
    for (const auto &d : deadline) {
        long long n = 0;
        Int r = read_strict(t, d.key, d.lo, d.hi, &n);
        if (r == Int::kBad) {
            return kInvalid;
        }
        if (r == Int::kOk) {
            *d.field = static_cast<uint32_t>(n);
        }
    }

    // 5, 6. Reconnection, then the older reinjection keys.
    load_bool(t, "reconnect_enable", &cfg->reconnect_enable);
    if (reinj == -2) {
        load_legacy_reinjection(t, cfg);
    }

    // 7. Forward error correction (stored only).
    load_bool(t, "fec_enable", &cfg->fec_enable);
    load_bool(t, "fec", &cfg->fec_enable);
    char scheme[32];
    size_t sv = find_value(t, "fec_scheme");
    if (sv != std::string_view::npos) {
        Str s = read_string_at(t, sv, scheme, sizeof(scheme));
        if (s != Str::kAbsent) {
            if (s == Str::kOk && strcmp(scheme, "xor") == 0) {
                cfg->fec_scheme = HALYX_FEC_XOR;
            } else if (s == Str::kOk && (strcmp(scheme, "packet_mask") == 0 || strcmp(scheme, "packet_maskn") == 0)) {
                cfg->fec_scheme = HALYX_FEC_PACKET_MASK;
            } else if (s == Str::kOk && strcmp(scheme, "galois_calculation") == 0) {
                cfg->fec_scheme = HALYX_FEC_GALOIS_CALCULATION;
            } else {
                cfg->fec_scheme = HALYX_FEC_REED_SOLOMON;
            }
        }
    }

    // 8. Reconnect interval, kill-switch hint, path IDs and MTU.
    load_lenient(t, "reconnect_interval_sec", &cfg->reconnect_interval_sec);
    load_bool(t, "killswitch_hint", &cfg->killswitch_hint);
    long long n = 0;
    Int r = read_strict(t, "init_max_path_id", 0, 4294967295LL, &n);
    if (r == Int::kBad) {
        return kInvalid;
    }
    if (r == Int::kOk) {
        cfg->init_max_path_id = static_cast<uint64_t>(n);
    }
    for (const char *key : {"mtu", "tun_mtu"}) {
        r = read_strict(t, key, 0, 9000, &n);
        if (r == Int::kBad || (r == Int::kOk && n != 0 && n < 1280)) {
            return kInvalid;
        }
        if (r == Int::kOk) {
            cfg->tun_mtu = static_cast<uint32_t>(n);
        }
    }

    // 9. Two or more paths imply multipath unless it was given.
    if (count_paths(t) >= 2 && !multipath_given) {
        cfg->multipath = 1;
    }

    // 10. Users.
    return load_users(t, cfg);
}
