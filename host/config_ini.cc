// The INI form of the configuration file.
//
// Lines are split at line feeds and trimmed; '#' or ';' starts a comment line; "[Name]" opens a
// section; every other line is "Key = Value". Keys with their own list parsers (DNS, User, Path,
// BackupPath, the [ReorderRule] keys, EgressAllow and EgressDeny) are matched first, then the
// key table. Every problem is a warning naming the file and line; the load itself never fails.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "host/host_config.h"
#include "tunnel/config.h"

namespace {

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return, so
// trim also takes the '\r' off lines that end in CRLF. Plain comparisons keep the result
// independent of the locale and of whether char is signed.
bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns an owned copy, so callers may pass a temporary such as value.substr(...). For text that
// is all blanks the first loop runs b up to e, the second stops at once, and the result is empty.
std::string trim(std::string_view s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_blank(s[b])) {
        b++;
    }
    while (e > b && is_blank(s[e - 1])) {
        e--;
    }
    return std::string(s.substr(b, e - b));
}

// All digits, starting with a digit, at most `max`.
bool parse_unsigned(const char *s, uint64_t max, uint64_t *out)
{
    // This also refuses the empty string, whose first character is the terminator, and a leading
    // '+' or '-'. On any failure *out is left untouched.
    if (*s < '0' || *s > '9') {
        return false;
    }
    uint64_t v = 0;
    for (; *s != 0; s++) {
        if (*s < '0' || *s > '9') {
            return false;
        }
        unsigned d = static_cast<unsigned>(*s - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    if (v > max) {
        return false;
    }
    *out = v;
    return true;
}

// A whole base-10 integer with an optional sign that fits in 32 bits.
bool parse_int32(const char *s, int32_t *out)
{
    if (*s == '\0') {
        return false;
    }
    // strtoll sets errno on overflow but never clears it, so an old error would make a good number
    // look bad.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(s, &end, 10);
    // `end` must reach the terminator, so "12ms" is refused. The explicit range test is needed
    // because 2147483648 fits a long long without any error from strtoll.
    if (errno != 0 || end == s || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The index of the matching name is the value stored in rule->profile ("Cellular_Bond" gives 3),
// so the order of kNames is part of the meaning: moving or inserting a name changes what existing
// files select. The loop bound must follow the array's length.
bool parse_profile(const char *s, uint32_t *out)
{
    static constexpr const char *kNames[] = {"quic_bulk", "low_latency", "default_udp", "cellular_bond", "fiber_lte"};
    for (uint32_t i = 0; i < 5; i++) {
        if (strcasecmp(s, kNames[i]) == 0) {
            *out = i;
            return true;
        }
    }
    return false;
}

// Parser state for one load. config_load_ini sends each line to header, which changes `section`
// and `rule`, or to assignment, which stores a key under them. `rule` is set whenever `section` is
// CFG_SEC_REORDER_RULE; set_rule_key relies on that and does not test it. Nothing here is owned:
// results go straight into *cfg, and `path` serves only the warnings.
struct IniReader {
    host_config_t *cfg;
    const char *path;
    uint32_t section = CFG_SEC_NONE;
    halyx_reorder_rule_t *rule = nullptr;   // the newest [ReorderRule]

    void warn_control(int line, const char *key)
    {
        halyx_log(HALYX_LOG_WARN, "%s:%d: %s holds a control character; ignoring", path, line, key);
    }

    void set_dns(int line, const std::string &value)
    {
        cfg->dns_count = 0;
        memset(cfg->dns, 0, sizeof(cfg->dns));
        size_t i = 0;
        while (i < value.size() && cfg->dns_count < HOST_CFG_MAX_DNS) {
            // Skipping the comma is what moves the loop forward: the previous pass left i on it,
            // and find would otherwise return the same position for ever. It also lets doubled or
            // trailing commas pass without making an entry.
            while (i < value.size() && (is_blank(value[i]) || value[i] == ',')) {
                i++;
            }
            size_t end = value.find(',', i);
            if (end == std::string::npos) {
                end = value.size();
            }
            std::string item = trim(value.substr(i, end - i));
            // An entry that is too long is dropped whole and uses no slot, so the entries after it
            // still move up into the list.
            if (item.size() > HOST_CFG_DNS_LEN - 1) {
                halyx_log(HALYX_LOG_WARN, "%s:%d: DNS entry longer than %d characters; ignoring", path, line,
                          HOST_CFG_DNS_LEN - 1);
            } else if (!item.empty()) {
                config_copy_cut(cfg->dns[cfg->dns_count], HOST_CFG_DNS_LEN, item.c_str());
                cfg->dns_count++;
            }
            i = end;
        }
    }

    // Two forms share this key. A value without a colon is the run's own user name and goes to
    // auth_username, where a later one overwrites it; "name:key" or "name:key:address" goes to
    // config_add_user.
    void set_user(int line, const std::string &raw)
    {
        const std::string &value = raw;
        size_t colon = value.find(':');
        if (colon == std::string::npos) {
            std::string name = trim(value);
            if (name.empty()) {
                halyx_log(HALYX_LOG_WARN, "%s:%d: [Auth] User is empty", path, line);
                return;
            }
            // Refused rather than cut, because a shortened name would be a different user. The >=
            // leaves room for the terminator.
            if (name.size() >= sizeof(cfg->auth_username)) {
                halyx_log(HALYX_LOG_WARN, "%s:%d: [Auth] User is longer than %zu characters; ignoring", path, line,
                          sizeof(cfg->auth_username) - 1);
                return;
            }
            config_copy_cut(cfg->auth_username, sizeof(cfg->auth_username), name.c_str());
            return;
        }
        std::string name = trim(value.substr(0, colon));
        std::string rest = value.substr(colon + 1);
        std::string key;
        std::string fixed;
        // Only the first two colons split, so a key cannot contain one, while everything after the
        // second stays together and an address with colons of its own survives whole. "ann:k1:"
        // leaves `fixed` empty, which is passed on as nullptr.
        size_t colon2 = rest.find(':');
        if (colon2 != std::string::npos) {
            key = trim(rest.substr(0, colon2));
            fixed = trim(rest.substr(colon2 + 1));
        } else {
            key = trim(rest);
        }
        if (name.empty() || key.empty()) {
            // The text is left out of this warning because it may contain a user's key.
            halyx_log(HALYX_LOG_WARN, "%s:%d: invalid user entry", path, line);
            return;
        }
        config_add_user(cfg, name.c_str(), key.c_str(), fixed.empty() ? nullptr : fixed.c_str(), line, path);
    }

    // Each line appends one interface, unlike DNS, which takes a list. `list` and `count` refer to
    // the chosen pair inside *cfg, so count++ updates the configuration itself, and the two lists
    // fill up independently.
    void add_path(int line, const std::string &value, bool backup)
    {
        char(*list)[HOST_CFG_IFACE_LEN] = backup ? cfg->backup_paths : cfg->paths;
        int32_t &count = backup ? cfg->backup_path_count : cfg->path_count;
        if (count >= HOST_CFG_MAX_PATHS) {
            halyx_log(HALYX_LOG_WARN,
                      backup ? "%s:%d: max %d backup paths supported, ignoring '%s'"
                             : "%s:%d: max %d paths supported, ignoring '%s'",
                      path, line, HOST_CFG_MAX_PATHS, value.c_str());
            return;
        }
        // A cut name could match another interface, so a long one is refused before
        // config_copy_cut could shorten it.
        if (value.size() > HOST_CFG_IFNAME_MAX) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: %s '%s' is longer than %d characters; ignoring", path, line,
                      backup ? "BackupPath" : "Path", value.c_str(), HOST_CFG_IFNAME_MAX);
            return;
        }
        config_copy_cut(list[count], HOST_CFG_IFACE_LEN, value.c_str());
        count++;
    }

    void add_egress(int line, const std::string &key, const std::string &value, bool deny)
    {
        halyx_hybrid_config_t &h = cfg->hybrid;
        egress_rule_t *list = deny ? h.egress_deny : h.egress_allow;
        uint32_t &count = deny ? h.egress_deny_count : h.egress_allow_count;
        // Parsed into a local first, so an invalid entry leaves both the list and its count as
        // they were.
        egress_rule_t rule{};
        if (config_parse_egress_rule(value.c_str(), &rule) != 0) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: invalid [Hybrid] %s '%s'", path, line, key.c_str(), value.c_str());
            return;
        }
        if (count >= HALYX_EGRESS_MAX_RULES) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: max %d %s entries supported, ignoring '%s'", path, line,
                      HALYX_EGRESS_MAX_RULES, key.c_str(), value.c_str());
            return;
        }
        list[count++] = rule;
    }

    // A refused value only warns, and the field keeps what header or an earlier line gave it. Each
    // limit passed to parse_unsigned matches the width of its field, so the casts below lose
    // nothing.
    void set_rule_key(int line, const std::string &key, const std::string &value)
    {
        const char *v = value.c_str();
        uint64_t n = 0;
        if (strcasecmp(key.c_str(), "Proto") == 0) {
            // The only protocol accepted by name, and only in lower case; others are given by
            // number, such as 6 for TCP. 17 is the IP protocol number of UDP.
            if (strcmp(v, "udp") == 0) {
                rule->proto = 17;
            } else if (parse_unsigned(v, 255, &n)) {
                rule->proto = static_cast<uint8_t>(n);
            } else {
                halyx_log(HALYX_LOG_WARN, "%s:%d: invalid [ReorderRule] Proto '%s'", path, line, v);
            }
        } else if (strcasecmp(key.c_str(), "Port") == 0) {
            if (parse_unsigned(v, 65535, &n)) {
                rule->port = static_cast<uint16_t>(n);
            } else {
                halyx_log(HALYX_LOG_WARN, "%s:%d: invalid [ReorderRule] Port '%s'", path, line, v);
            }
        } else if (strcasecmp(key.c_str(), "Profile") == 0) {
            uint32_t p = 0;
            if (parse_profile(v, &p)) {
                rule->profile = p;
            } else {
                halyx_log(HALYX_LOG_WARN, "%s:%d: invalid [ReorderRule] Profile '%s'", path, line, v);
            }
        } else if (strcasecmp(key.c_str(), "MaxWaitMs") == 0) {
            if (!parse_unsigned(v, UINT32_MAX, &n)) {
                halyx_log(HALYX_LOG_WARN, "%s:%d: invalid [ReorderRule] MaxWaitMs '%s'", path, line, v);
            } else if (n == 0) {
                halyx_log(HALYX_LOG_WARN,
                          "%s:%d: [ReorderRule] MaxWaitMs=0 unsupported; use Profile=default_udp for pass-through; "
                          "ignoring",
                          path, line);
            } else {
                rule->max_wait_ms = static_cast<uint32_t>(n);
            }
        } else if (strcasecmp(key.c_str(), "CapPackets") == 0) {
            if (!parse_unsigned(v, UINT32_MAX, &n)) {
                // A power of two has a single bit set, so n & (n - 1) clears it to zero: 64 & 63
                // is 0, while 96 & 95 is 64 and is refused. Zero needs its own test because it
                // would pass the bit test.
                halyx_log(HALYX_LOG_WARN, "%s:%d: invalid [ReorderRule] CapPackets '%s'", path, line, v);
            } else if (n == 0 || (n & (n - 1)) != 0) {
                halyx_log(HALYX_LOG_WARN, "%s:%d: [ReorderRule] CapPackets '%s' must be a non-zero power of two; ignoring",
                          path, line, v);
            } else {
                rule->cap_packets = static_cast<uint32_t>(n);
            }
        } else {
            halyx_log(HALYX_LOG_WARN, "%s:%d: unknown key '%s' in [ReorderRule]", path, line, key.c_str());
        }
    }

    // Keys with their own parsers; true when `key` was one of them.
    bool set_list_key(int line, const std::string &key, const std::string &value)
    {
        const char *k = key.c_str();
        // Every key of this section ends here, known or not, so the key table is never searched
        // for it and set_rule_key gives the unknown-key warning itself.
        if (section == CFG_SEC_REORDER_RULE) {
            set_rule_key(line, key, value);
            return true;
        }
        // The section is part of the match: the same key name under another section returns false
        // and goes on to the key table.
        bool list_key = (section == CFG_SEC_INTERFACE && strcasecmp(k, "DNS") == 0) ||
                        (section == CFG_SEC_AUTH && strcasecmp(k, "User") == 0) ||
                        (section == CFG_SEC_MULTIPATH && (strcasecmp(k, "Path") == 0 || strcasecmp(k, "BackupPath") == 0)) ||
                        (section == CFG_SEC_HYBRID && (strcasecmp(k, "EgressAllow") == 0 || strcasecmp(k, "EgressDeny") == 0));
        if (!list_key) {
            return false;
        }
        // Checked before any list parser runs, so the texts they store or log hold no control
        // characters. Returning true marks the key as handled, which keeps it from the table and
        // from a second warning.
        if (config_has_control_char(value.c_str())) {
            warn_control(line, k);
            return true;
        }
        if (section == CFG_SEC_INTERFACE) {
            set_dns(line, value);
        } else if (section == CFG_SEC_AUTH) {
            set_user(line, value);
        } else if (section == CFG_SEC_MULTIPATH) {
            add_path(line, value, strcasecmp(k, "BackupPath") == 0);
        } else {
            add_egress(line, key, value, strcasecmp(k, "EgressDeny") == 0);
        }
        return true;
    }

    // The name runs from after '[' to the first ']' and whatever follows is ignored: in "[Auth]"
    // the bracket is at 5, so substr(1, 4) gives "Auth". Blanks inside the brackets are kept and
    // make the name unknown.
    void header(int line, const std::string &text)
    {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: malformed section header", path, line);
            return;
        }
        std::string name = text.substr(1, close - 1);
        // Reset before the lookup, so that keys below an unknown header are reported as outside
        // any section instead of landing in the previous one.
        section = CFG_SEC_NONE;
        rule = nullptr;
        for (uint32_t s = 1; s <= CFG_SECTION_COUNT; s++) {
            if (strcasecmp(name.c_str(), config_section_name(s)) == 0) {
                section = s;
            }
        }
        if (section == CFG_SEC_NONE) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: unknown section '%s'", path, line, name.c_str());
            return;
        }
        if (section == CFG_SEC_REORDER_RULE) {
            halyx_reorder_config_t &r = cfg->reorder;
            if (r.rule_count >= HALYX_REORDER_MAX_RULES) {
                halyx_log(HALYX_LOG_WARN, "%s:%d: max %d reorder rules supported, ignoring [ReorderRule]", path, line,
                          HALYX_REORDER_MAX_RULES);
                // Without this the section would be open with `rule` still null, and the next key
                // would make set_rule_key write through it.
                section = CFG_SEC_NONE;
                return;
            }
            // The slot is counted as soon as the header is read, so a [ReorderRule] without keys
            // is still a rule. It is cleared first, then set to UDP, which holds unless a Proto
            // line changes it.
            rule = &r.rules[r.rule_count++];
            *rule = halyx_reorder_rule_t{};
            rule->proto = 17;
        }
    }

    void assignment(int line, const std::string &text)
    {
        // Split at the first '=' only, so a value may contain more of them: "Key = ab==" keeps
        // "ab==", as base64 padding needs.
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: malformed line (no '=')", path, line);
            return;
        }
        std::string key = trim(std::string_view(text).substr(0, eq));
        std::string value = trim(std::string_view(text).substr(eq + 1));
        if (section == CFG_SEC_NONE) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: key '%s' outside any section", path, line, key.c_str());
            return;
        }
        if (set_list_key(line, key, value)) {
            return;
        }
        config_ini_set_key(cfg, section, key.c_str(), value.c_str(), line, path);
    }
};

}  // namespace

// Finds the table row for a section and key, converts the text by the row's type and leaves the
// storing to config_store_value. There is no result for the caller; a value that is not taken
// shows only as a warning.
void config_ini_set_key(host_config_t *cfg, uint32_t section, const char *key, const char *value, int line,
                        const char *path)
{
    const config_key_t *row = nullptr;
    for (size_t i = 0; i < config_key_count; i++) {
        const config_key_t &r = config_key_table[i];
        // Rows without an INI name have a null ini_key, which must be ruled out before strcasecmp
        // reads it.
        if (r.section == section && r.ini_key != nullptr && strcasecmp(r.ini_key, key) == 0) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        halyx_log(HALYX_LOG_WARN, "%s:%d: unknown key '%s' in [%s]", path, line, key, config_section_name(section));
        return;
    }
    if (const char *why = config_row_refused(row); why != nullptr) {
        halyx_log(HALYX_LOG_WARN, "%s:%d: [%s] %s is not supported (%s); ignoring", path, line,
                  config_section_name(section), row->ini_key, why);
        return;
    }
    // Starts as a failure, so a value that does not parse skips the store and still reaches the
    // shared warning after the switch.
    int rc = -1;
    uint64_t u = 0;
    int32_t i32 = 0;
    switch (row->type) {
    case CFG_BOOL:
        if (config_parse_bool(value, &i32) == 0) {
            rc = config_store_value(cfg, row, nullptr, i32, 0);
        }
        break;
    case CFG_INT:
        if (!parse_int32(value, &i32)) {
            // Unlike the unsigned types, bad text still goes to config_store_value, as a marker
            // value, so the row's own handling decides what happens to it.
            i32 = CFG_INT_NOT_A_NUMBER;
        }
        rc = config_store_value(cfg, row, nullptr, i32, 0);
        break;
    case CFG_U16:
    // Both widths are parsed with the 32-bit limit, so 70000 for a CFG_U16 row passes here and
    // reaches config_store_value in full.
    case CFG_U32:
        if (parse_unsigned(value, UINT32_MAX, &u)) {
            rc = config_store_value(cfg, row, nullptr, 0, u);
        }
        break;
    case CFG_U64:
        if (parse_unsigned(value, UINT64_MAX, &u)) {
            rc = config_store_value(cfg, row, nullptr, 0, u);
        }
        break;
    case CFG_STRING:
        if (config_has_control_char(value)) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: %s holds a control character; ignoring", path, line, row->ini_key);
            return;
        }
        // Refused instead of cut, with a warning that states the limit; returning here avoids the
        // general one below.
        if (strlen(value) > config_text_max(row)) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: %s is longer than %zu characters; ignoring", path, line, row->ini_key,
                      config_text_max(row));
            return;
        }
        rc = config_store_value(cfg, row, value, 0, 0);
        break;
    default:
        rc = config_store_value(cfg, row, value, 0, 0);
        break;
    }
    if (rc != 0) {
        halyx_log(HALYX_LOG_WARN, "%s:%d: invalid %s '%s'; %s", path, line, row->ini_key, value,
                  row->has_fallback != 0 ? "using default" : "ignoring");
    }
}

void config_load_ini(host_config_t *cfg, const char *text, const char *path)
{
    IniReader r{cfg, path};
    std::string_view t(text);
    int line = 0;
    size_t pos = 0;
    // The <= lets the last line through when it has no line feed: for "[Auth]\nUser = ann" (17
    // characters) the lines start at 0 and 7, then pos becomes 18 and the loop ends. Text that
    // ends in a line feed gets one more, empty pass.
    while (pos <= t.size()) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string_view::npos) {
            nl = t.size();
        }
        // Counted before blank and comment lines are skipped, so warnings give the line number an
        // editor shows, starting at 1.
        line++;
        std::string l = trim(t.substr(pos, nl - pos));
        pos = nl + 1;
        // Comments are recognised only at the start of a trimmed line. A '#' or ';' further along
        // belongs to the value, so "1400 # note" fails as a number.
        if (l.empty() || l[0] == '#' || l[0] == ';') {
            continue;
        }
        if (l[0] == '[') {
            r.header(line, l);
        } else {
            r.assignment(line, l);
        }
    }
}
