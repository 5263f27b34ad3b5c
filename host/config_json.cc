// The JSON form of the configuration file.
//
// The document is parsed whole (json_parse); a malformed one fails the load with its line and
// column. Keys are looked up where they belong: the keys of the sections Interface, Server, TLS,
// Auth, Multipath and Control in the top-level object, those of Reorder, Hybrid and Advanced in
// the objects "reorder", "hybrid" and "advanced". Escapes in strings are decoded, so a decoded
// control character is refused like a raw one. Bad scalar values only warn; a malformed users,
// reorder-rules, path-policy or egress list fails the load.
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "host/config_json.h"
#include "tunnel/config.h"

namespace {

using nlohmann::json;

// Stands where a file name would in the "%s:%d" messages. The line part is 0, because a parsed
// JSON value carries no line number here, so such a message starts with "json:0:".
constexpr const char *kWhere = "json";

// The prefix ends in a space so that callers can print it and the key with "%s%s": a key of the
// object "reorder" shows as "reorder key", a top-level key shows bare.
const char *object_prefix(uint32_t section)
{
    switch (section) {
    case CFG_SEC_REORDER:
        return "reorder ";
    case CFG_SEC_HYBRID:
        return "hybrid ";
    case CFG_SEC_ADVANCED:
        return "advanced ";
    default:
        return "";
    }
}

// Shared range check for the unsigned table rows, the path policies and the reorder rules.
// Negative numbers, fractions, strings and booleans are all refused, and *out stays untouched on
// failure, so a caller's earlier value survives.
bool get_unsigned(const json &v, uint64_t max, uint64_t *out)
{
    // nlohmann::json marks a parsed integer literal without a minus sign as unsigned, while 1.0 is
    // a float, so 1 passes this test and both -1 and 1.0 fail.
    if (!v.is_number_unsigned()) {
        return false;
    }
    uint64_t n = v.get<uint64_t>();
    if (n > max) {
        return false;
    }
    *out = n;
    return true;
}

// One value of a table row; false when it is invalid (after a fallback store where the row has
// one). A control character or an over-long text is reported here, so *control tells the caller
// not to warn again.
bool store_row(host_config_t *cfg, const config_key_t &row, const json &v, bool *control)
{
    *control = false;
    // The row's type decides which JSON types are accepted. Booleans and numbers travel through
    // the int32 or uint64 argument of config_store_value, text through its string argument, and
    // the unused arguments are null or 0.
    switch (row.type) {
    case CFG_BOOL: {
        int32_t b = 0;
        if (v.is_boolean()) {
            b = v.get<bool>() ? 1 : 0;
        } else if (v.is_string()) {
            if (config_parse_bool(v.get_ref<const std::string &>().c_str(), &b) != 0) {
                // The numbers 0 and 1 are taken as booleans too; 2 or -1 falls through to the
                // refusal.
                return false;
            }
        } else if (v.is_number_unsigned() && v.get<uint64_t>() <= 1) {
            b = static_cast<int32_t>(v.get<uint64_t>());
        } else {
            return false;
        }
        return config_store_value(cfg, &row, nullptr, b, 0) == 0;
    }
    case CFG_INT: {
        // Anything that is not an integer within int32 goes on to config_store_value as this
        // marker instead of returning early, so the store call still sees the row and can apply
        // its fallback.
        int32_t n = CFG_INT_NOT_A_NUMBER;
        if (v.is_number_integer()) {
            // An unsigned value above INT32_MAX is replaced by INT64_MAX before the range test.
            // Converted straight to int64, 18446744073709551615 would turn into -1 and pass as a
            // valid setting.
            int64_t w = v.is_number_unsigned() ? (v.get<uint64_t>() > INT32_MAX ? INT64_MAX : v.get<int64_t>())
                                               : v.get<int64_t>();
            if (w >= INT32_MIN && w <= INT32_MAX) {
                n = static_cast<int32_t>(w);
            }
        }
        return config_store_value(cfg, &row, nullptr, n, 0) == 0;
    }
    case CFG_U16:
    case CFG_U32:
    case CFG_U64: {
        // The same path serves all three widths: only the sign and the number type are checked
        // here, and the row handed to config_store_value tells it which width applies.
        uint64_t n = 0;
        return get_unsigned(v, UINT64_MAX, &n) && config_store_value(cfg, &row, nullptr, 0, n) == 0;
    }
    // Every type not listed above is read as text, so a new numeric type in the key table needs
    // its own case or its numbers will be refused here.
    default: {
        if (!v.is_string()) {
            return false;
        }
        const std::string &s = v.get_ref<const std::string &>();
        // The NUL search has to cover the whole std::string, because config_has_control_char gets
        // a C string and would see nothing behind an embedded NUL. The result is true with
        // *control set: the value is dropped, the message is already out and the load goes on.
        if (s.find('\0') != std::string::npos || config_has_control_char(s.c_str())) {
            *control = true;
            halyx_log(HALYX_LOG_WARN, "JSON: %s%s holds a control character; ignoring", object_prefix(row.section),
                      row.json_key);
            return true;
        }
        // The length test applies to CFG_STRING rows; other text types go to config_store_value at
        // whatever length they have.
        if (row.type == CFG_STRING && s.size() > config_text_max(&row)) {
            *control = true;   // reported here
            halyx_log(HALYX_LOG_WARN, "JSON: %s%s is longer than %zu characters; ignoring", object_prefix(row.section),
                      row.json_key, config_text_max(&row));
            return false;
        }
        return config_store_value(cfg, &row, s.c_str(), 0, 0) == 0;
    }
    }
}

// A text member of `obj`, or "" when absent or not a string.
std::string text_of(const json &obj, const char *key)
{
    // A member of the wrong type looks the same as a missing one, so callers need a single
    // emptiness test for both.
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes the std::string rather than a C string so that a decoded NUL is found as well; text that
// passes can be handed on through c_str() without being cut short.
bool has_control(const std::string &s)
{
    return s.find('\0') != std::string::npos || config_has_control_char(s.c_str());
}

// Users: "name:key" strings or {"name", "key", "fixed_ip"} objects. -1 for a malformed list.
int load_users(host_config_t *cfg, const json &users)
{
    if (!users.is_array()) {
        halyx_log(HALYX_LOG_WARN, "JSON: 'users' must be an array");
        return -1;
    }
    // The list replaces users already in cfg, so an empty array leaves none. The reset comes after
    // the array test, so a value of the wrong type does not clear them; a malformed element
    // further on returns -1 with the earlier users already added.
    cfg->user_count = 0;
    for (const json &u : users) {
        std::string name;
        std::string key;
        std::string fixed;
        if (u.is_string()) {
            const std::string &s = u.get_ref<const std::string &>();
            // The split is at the first colon, so a key may contain colons but a name may not:
            // "bob:a:b" gives the name "bob" and the key "a:b". The string form has no place for a
            // fixed address.
            size_t colon = s.find(':');
            if (colon == std::string::npos) {
                halyx_log(HALYX_LOG_WARN, "JSON: user string without ':'");
                return -1;
            }
            name = s.substr(0, colon);
            key = s.substr(colon + 1);
        } else if (u.is_object()) {
            name = text_of(u, "name");
            key = text_of(u, "key");
            fixed = text_of(u, "fixed_ip");
        } else {
            halyx_log(HALYX_LOG_WARN, "JSON: a user must be a string or an object");
            return -1;
        }
        // A NUL would end the texts early; every other control character is refused below.
        if (name.find('\0') != std::string::npos || key.find('\0') != std::string::npos ||
            fixed.find('\0') != std::string::npos) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: user entry holds a control character; ignoring", kWhere, 0);
            continue;
        }
        // An object without "name" or "key" arrives here with empty text and is turned down by
        // config_json_user_entry with a warning, which does not fail the load. An absent fixed
        // address is passed as null rather than as an empty string.
        config_json_user_entry(cfg, name.c_str(), key.c_str(), fixed.empty() ? nullptr : fixed.c_str());
    }
    return 0;
}

// Appends to the policies already in cfg. A wrong JSON type for the list or an entry returns -1,
// while an entry with unusable contents is warned about and skipped.
int load_path_policy(host_config_t *cfg, const json &list)
{
    if (!list.is_array()) {
        halyx_log(HALYX_LOG_WARN, "JSON: 'path_policy' must be an array");
        return -1;
    }
    for (const json &p : list) {
        if (!p.is_object()) {
            halyx_log(HALYX_LOG_WARN, "JSON: a path_policy entry must be an object");
            return -1;
        }
        // Tested before the entry's contents, but after its type: once the table is full, a
        // further object is dropped with a warning, while a further non-object still fails the
        // load.
        if (cfg->path_policy_count >= HOST_CFG_MAX_PATH_POLICY) {
            halyx_log(HALYX_LOG_WARN, "JSON: path_policy capped at %d entries; dropping extra", HOST_CFG_MAX_PATH_POLICY);
            continue;
        }
        std::string user = text_of(p, "user");
        std::string iface = text_of(p, "iface");
        if (user.empty() || iface.empty()) {
            halyx_log(HALYX_LOG_WARN, "JSON: path_policy entry missing user/iface; skipping");
            continue;
        }
        if (has_control(user) || has_control(iface)) {
            halyx_log(HALYX_LOG_WARN, "JSON: path_policy entry holds a control character; skipping");
            continue;
        }
        // Value-initialised so that has_weight and has_dscp start at 0; they tell a weight of 0
        // that was given from one that was not.
        host_path_policy_t e{};
        // A name longer than its field is refused, as every other text is: a cut name would pin
        // another user's or interface's path.
        if (user.size() >= sizeof(e.user) || iface.size() >= sizeof(e.iface)) {
            halyx_log(HALYX_LOG_WARN, "JSON: path_policy %s is longer than %zu characters; skipping",
                      user.size() >= sizeof(e.user) ? "user" : "iface",
                      (user.size() >= sizeof(e.user) ? sizeof(e.user) : sizeof(e.iface)) - 1);
            continue;
        }
        // The copy includes the terminating NUL. It fits because the size test above has refused
        // any name that fills its field completely.
        memcpy(e.user, user.c_str(), user.size() + 1);
        memcpy(e.iface, iface.c_str(), iface.size() + 1);
        uint64_t n = 0;
        // An invalid weight leaves has_weight at 0 but does not discard the entry, since a valid
        // dscp_mask can still make it worth keeping.
        if (auto it = p.find("weight"); it != p.end()) {
            if (get_unsigned(*it, 65535, &n)) {
                e.has_weight = 1;
                e.weight = static_cast<int32_t>(n);
            } else {
                halyx_log(HALYX_LOG_WARN, "JSON: path_policy weight must be 0-65535; ignoring");
            }
        }
        if (auto it = p.find("dscp_mask"); it != p.end()) {
            if (get_unsigned(*it, UINT64_MAX, &n)) {
                e.has_dscp = 1;
                e.dscp_mask = n;
            } else {
                halyx_log(HALYX_LOG_WARN, "JSON: path_policy dscp_mask invalid; ignoring");
            }
        }
        // The entry takes a slot only if at least one of its two settings was valid; a bare user
        // and iface pair would select a path without saying anything about it.
        if (e.has_weight != 0 || e.has_dscp != 0) {
            cfg->path_policy[cfg->path_policy_count++] = e;
        }
    }
    return 0;
}

// A string list of the top level ("dns", "paths", "backup_paths"): replaced when well formed,
// ignored otherwise.
void load_string_list(const json &doc, const char *key, char *rows, size_t row_size, size_t max_len, int room,
                      int32_t *count)
{
    // An absent key leaves both the rows and the count as they were, unlike an empty array, which
    // sets the count to 0.
    auto it = doc.find(key);
    if (it == doc.end()) {
        return;
    }
    // The list is built in scratch space so that a value of the wrong type cannot leave cfg half
    // overwritten. The buffer is zeroed and as large as the whole destination, so the copy also
    // wipes old rows beyond the new count; `rows` must therefore span room * row_size bytes.
    std::string scratch(static_cast<size_t>(room) * row_size, '\0');
    int32_t n = 0;
    if (config_json_string_array(*it, scratch.data(), row_size, max_len, room, &n, key) == 0) {
        memcpy(rows, scratch.data(), scratch.size());
        *count = n;
    }
}

// A key the loader does not know is most likely a misspelt one (a "kill_swtich" would otherwise
// leave the kill switch off without a word): each is warned about, as the INI loader does.
void warn_unknown_keys(const json &doc, const json *reorder, const json *hybrid, const json *advanced)
{
    // Keys that config_load_json reads by hand and that the key table may not hold. A new
    // hand-read key has to be added here, or in kHybrid, or it will be reported as unknown
    // although it works.
    static const char *const kTopLevel[] = {"mode",  "dns",           "paths",       "backup_paths", "users",
                                            "reorder", "hybrid",      "advanced",    "reorder_rules", "path_policy"};
    static const char *const kHybrid[] = {"egress_allow", "egress_deny"};
    // Looks up each key of one object first in the key table, limited to rows of that scope, then
    // in the extra names. It only warns and changes nothing in cfg.
    auto check = [](const json &obj, uint32_t section, const char *prefix, const char *const *extra, size_t n_extra) {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const std::string &k = it.key();
            bool known = false;
            for (size_t i = 0; i < config_key_count && !known; i++) {
                const config_key_t &row = config_key_table[i];
                // A row counts as top-level when it belongs to none of the three nested sections.
                // A key that is valid inside "hybrid" is thus still reported when it stands at the
                // top level, where the loader would not read it.
                const bool in_scope = section == CFG_SEC_REORDER || section == CFG_SEC_HYBRID || section == CFG_SEC_ADVANCED
                                          ? row.section == section
                                          : row.section != CFG_SEC_REORDER && row.section != CFG_SEC_HYBRID &&
                                                row.section != CFG_SEC_ADVANCED;
                known = in_scope && row.json_key != nullptr && k == row.json_key;
            }
            for (size_t i = 0; i < n_extra && !known; i++) known = k == extra[i];
            if (!known) {
                std::string shown;
                // The key comes from the document, so it is cut to 64 bytes and its control
                // characters become '?', which keeps a decoded newline from breaking the log line.
                for (char c : k.substr(0, 64)) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
                halyx_log(HALYX_LOG_WARN, "JSON: unknown key '%s%s'", prefix, shown.c_str());
            }
        }
    };
    // Section 0 is passed as none of the nested sections, which selects the top-level rows.
    check(doc, 0, "", kTopLevel, sizeof kTopLevel / sizeof kTopLevel[0]);
    if (reorder != nullptr) check(*reorder, CFG_SEC_REORDER, "reorder.", nullptr, 0);
    if (hybrid != nullptr) check(*hybrid, CFG_SEC_HYBRID, "hybrid.", kHybrid, 2);
    if (advanced != nullptr) check(*advanced, CFG_SEC_ADVANCED, "advanced.", nullptr, 0);
}

}  // namespace

int config_json_string_array(const json &value, char *rows, size_t row_size, size_t max_len, int room,
                             int32_t *out_count, const char *what)
{
    if (!value.is_array()) {
        return -1;
    }
    // All element types are checked before anything is written, so -1 leaves `rows` and *out_count
    // unchanged.
    for (const json &s : value) {
        if (!s.is_string()) {
            return -1;
        }
    }
    int kept = 0;
    int dropped = 0;
    for (const json &s : value) {
        const std::string &t = s.get_ref<const std::string &>();
        if (has_control(t)) {
            halyx_log(HALYX_LOG_WARN, "JSON: %s entry holds a control character; ignoring", what);
            continue;
        }
        if (t.empty()) {
            halyx_log(HALYX_LOG_WARN, "JSON: empty %s entry; ignoring", what);
            continue;
        }
        // The second test keeps room for the terminator even if max_len is set too high: with
        // 16-byte rows, 15 characters fit and 16 are refused. Because of it config_copy_cut has
        // nothing to cut.
        if (t.size() > max_len || t.size() >= row_size) {
            halyx_log(HALYX_LOG_WARN, "JSON: %s entry longer than %zu characters; ignoring", what,
                      std::min(max_len, row_size - 1));
            continue;
        }
        // The cap comes after the other tests, so refused entries use up no room. With room for 2,
        // the list "", "a", "b", "c" keeps "a" and "b" and counts one dropped.
        if (kept >= room) {
            dropped++;
            continue;
        }
        config_copy_cut(rows + static_cast<size_t>(kept) * row_size, row_size, t.c_str());
        kept++;
    }
    if (dropped > 0) {
        halyx_log(HALYX_LOG_WARN, "JSON: array capped at %d items, dropped %d", room, dropped);
    }
    *out_count = kept;
    return 0;
}

int config_json_egress_acl(egress_rule_t *list, uint32_t *count, const json &value)
{
    if (!value.is_array()) {
        return -1;
    }
    // As with the string lists, a wrong element type is found before the first write, so on -1 the
    // old rules and their count stay in force.
    for (const json &s : value) {
        if (!s.is_string()) {
            return -1;
        }
    }
    uint32_t kept = 0;
    int dropped = 0;
    for (const json &s : value) {
        const std::string &t = s.get_ref<const std::string &>();
        egress_rule_t rule{};
        // Length and NUL are tested first because the parser gets a C string: text behind an
        // embedded NUL would otherwise be ignored and the front part accepted as a rule.
        if (t.size() > 53 || t.find('\0') != std::string::npos || config_parse_egress_rule(t.c_str(), &rule) != 0) {
            halyx_log(HALYX_LOG_WARN, "JSON: invalid hybrid egress CIDR '%s'; ignoring", json_brief(s).c_str());
            continue;
        }
        // Invalid rules were skipped above and do not count towards the cap. Rules keep the order
        // of the document, and the first HALYX_EGRESS_MAX_RULES valid ones are kept.
        if (kept >= HALYX_EGRESS_MAX_RULES) {
            dropped++;
            continue;
        }
        list[kept++] = rule;
    }
    if (dropped > 0) {
        halyx_log(HALYX_LOG_WARN, "JSON: egress ACL array capped at %d items, dropped %d", HALYX_EGRESS_MAX_RULES, dropped);
    }
    *count = kept;
    return 0;
}

int config_json_reorder_rules(host_config_t *cfg, const json &value)
{
    if (!value.is_array()) {
        return -1;
    }
    // Checked for the whole array first, so that -1 means no rule was appended.
    for (const json &o : value) {
        if (!o.is_object()) {
            return -1;
        }
    }
    static constexpr const char *kProfiles[] = {"quic_bulk", "low_latency", "default_udp", "cellular_bond", "fiber_lte"};
    halyx_reorder_config_t &r = cfg->reorder;
    for (const json &o : value) {
        // rule_count may be above 0 on entry, and rules already in cfg count towards the limit.
        if (r.rule_count >= HALYX_REORDER_MAX_RULES) {
            halyx_log(HALYX_LOG_WARN, "%s:%d: max %d reorder rules supported, ignoring [ReorderRule]", kWhere, 0,
                      HALYX_REORDER_MAX_RULES);
            continue;
        }
        // The slot is taken before the members are read. A bad member is warned about and keeps
        // its default, but the rule itself stays in the list.
        halyx_reorder_rule_t &rule = r.rules[r.rule_count++];
        rule = halyx_reorder_rule_t{};
        // Protocol 17 is UDP, the same number the name "udp" maps to below, so a rule without
        // "proto" applies to UDP.
        rule.proto = 17;
        uint64_t n = 0;
        if (auto it = o.find("proto"); it != o.end()) {
            // The protocol must be a JSON string: "17" and "udp" are accepted, the number 17 is
            // not. For any other type p stays empty and ok stays false.
            std::string p = it->is_string() ? it->get<std::string>() : std::string();
            bool ok = false;
            if (it->is_string() && p.size() <= 31) {
                if (p == "udp") {
                    n = 17;
                    // Digits only and at most three of them, so std::stoul can neither throw nor
                    // overflow. "255" is accepted; "256" parses but fails the range test that
                    // protects the cast to uint8_t.
                    ok = true;
                } else if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos && p.size() <= 3) {
                    n = std::stoul(p);
                    ok = n <= 255;
                }
            }
            if (ok) {
                rule.proto = static_cast<uint8_t>(n);
            } else {
                halyx_log(HALYX_LOG_WARN, "JSON: invalid reorder rule proto '%s'; keeping default", json_brief(*it).c_str());
            }
        }
        if (auto it = o.find("port"); it != o.end()) {
            if (get_unsigned(*it, 65535, &n)) {
                rule.port = static_cast<uint16_t>(n);
            } else {
                halyx_log(HALYX_LOG_WARN, "JSON: invalid reorder rule port; keeping default");
            }
        }
        if (auto it = o.find("profile"); it != o.end()) {
            bool ok = false;
            if (it->is_string()) {
                // The index is what gets stored, so the order of kProfiles is part of the
                // configuration's meaning, and the bound 5 must follow the array's length. The NUL
                // test is needed because strcasecmp stops at a NUL and would match on the front
                // part alone.
                for (uint32_t i = 0; i < 5; i++) {
                    if (strcasecmp(it->get_ref<const std::string &>().c_str(), kProfiles[i]) == 0 &&
                        it->get_ref<const std::string &>().find('\0') == std::string::npos) {
                        rule.profile = i;
                        ok = true;
                    }
                }
            }
            if (!ok) {
                halyx_log(HALYX_LOG_WARN, "JSON: invalid reorder rule profile '%s'; keeping default",
                          json_brief(*it).c_str());
            }
        }
        if (auto it = o.find("max_wait_ms"); it != o.end()) {
            if (!get_unsigned(*it, UINT32_MAX, &n)) {
                // Zero gets a message of its own, apart from wrong types and ranges, since it
                // points the user to the profile that does what a zero wait suggests.
                halyx_log(HALYX_LOG_WARN, "JSON: invalid reorder rule max_wait_ms; ignoring");
            } else if (n == 0) {
                halyx_log(HALYX_LOG_WARN,
                          "JSON: reorder rule max_wait_ms=0 unsupported; use profile=default_udp for pass-through; "
                          "ignoring");
            } else {
                rule.max_wait_ms = static_cast<uint32_t>(n);
            }
        }
        if (auto it = o.find("cap_packets"); it != o.end()) {
            if (!get_unsigned(*it, UINT32_MAX, &n)) {
                // n & (n - 1) clears the lowest set bit, so it is 0 just for powers of two: 64 &
                // 63 is 0, but 48 & 47 is 32 and is refused. Zero would pass that test and is
                // therefore checked separately.
                halyx_log(HALYX_LOG_WARN, "JSON: invalid reorder rule cap_packets; ignoring");
            } else if (n == 0 || (n & (n - 1)) != 0) {
                halyx_log(HALYX_LOG_WARN, "JSON: reorder rule cap_packets must be a non-zero power of two; ignoring");
            } else {
                rule.cap_packets = static_cast<uint32_t>(n);
            }
        }
    }
    return 0;
}

// Both forms of a user entry end here. The texts are C strings, so load_users turns away embedded
// NULs beforehand; fixed_ip may be null.
void config_json_user_entry(host_config_t *cfg, const char *name, const char *key, const char *fixed_ip)
{
    if (name[0] == '\0' || key[0] == '\0') {
        halyx_log(HALYX_LOG_WARN, "%s:%d: invalid user entry", kWhere, 0);
        return;
    }
    config_add_user(cfg, name, key, fixed_ip, 0, kWhere);
}

// Reads the mode, then the table rows, then the lists. Values go straight into cfg, so when a
// later list returns -1, the settings stored before it remain there.
int config_load_json(host_config_t *cfg, const char *text)
{
    if (cfg == nullptr || text == nullptr) {
        return -1;
    }
    json doc;
    std::string err;
    if (json_parse(text, &doc, &err) != 0) {
        halyx_log(HALYX_LOG_ERROR, "JSON: malformed configuration: %s", err.c_str());
        return -1;
    }
    if (!doc.is_object()) {
        halyx_log(HALYX_LOG_ERROR, "JSON: the configuration must be one object");
        return -1;
    }

    // "mode" is handled apart from the key table because its words map to a flag. Case does not
    // matter, and any other value leaves server_mode as it was.
    if (auto it = doc.find("mode"); it != doc.end() && it->is_string() && it->get_ref<const std::string &>().size() <= 31) {
        const std::string &m = it->get_ref<const std::string &>();
        if (strcasecmp(m.c_str(), "server") == 0) {
            cfg->server_mode = 1;
        } else if (strcasecmp(m.c_str(), "client") == 0) {
            cfg->server_mode = 0;
        }
    }

    // Returns a pointer into doc, which stays valid because doc is not modified after parsing. A
    // missing key and a value that is not an object both give null, and the code below skips that
    // scope.
    auto object = [&doc](const char *key) -> const json * {
        auto it = doc.find(key);
        return it != doc.end() && it->is_object() ? &*it : nullptr;
    };
    const json *reorder = object("reorder");
    const json *hybrid = object("hybrid");
    const json *advanced = object("advanced");

    // The table drives the loop, not the document, so values are stored in table order however the
    // file arranges its keys.
    for (size_t i = 0; i < config_key_count; i++) {
        const config_key_t &row = config_key_table[i];
        if (row.json_key == nullptr) {
            continue;
        }
        const json *scope = &doc;
        if (row.section == CFG_SEC_REORDER) {
            scope = reorder;
        } else if (row.section == CFG_SEC_HYBRID) {
            scope = hybrid;
        } else if (row.section == CFG_SEC_ADVANCED) {
            scope = advanced;
        }
        if (scope == nullptr) {
            continue;
        }
        auto it = scope->find(row.json_key);
        if (it == scope->end()) {
            continue;
        }
        // Asked only once the key has been found, so an unsupported setting that the file does not
        // mention causes no message.
        if (const char *why = config_row_refused(&row); why != nullptr) {
            halyx_log(HALYX_LOG_WARN, "JSON: %s%s is not supported (%s); ignoring", object_prefix(row.section),
                      row.json_key, why);
            continue;
        }
        bool control = false;
        // When control is set, store_row has already logged the reason, whether it returned true
        // or false, and a second warning is suppressed.
        if (!store_row(cfg, row, *it, &control) && !control) {
            halyx_log(HALYX_LOG_WARN, "JSON: invalid %s%s; %s", object_prefix(row.section), row.json_key,
                      row.has_fallback != 0 ? "using default" : "ignoring");
        }
    }

    // The two egress lists live in the "hybrid" object but are arrays, so they are read here and
    // not through the table. An absent list keeps the rules cfg already has.
    if (hybrid != nullptr) {
        halyx_hybrid_config_t &h = cfg->hybrid;
        if (auto it = hybrid->find("egress_allow");
            it != hybrid->end() && config_json_egress_acl(h.egress_allow, &h.egress_allow_count, *it) != 0) {
            halyx_log(HALYX_LOG_WARN, "JSON: 'egress_allow' must be an array of strings");
            return -1;
        }
        if (auto it = hybrid->find("egress_deny");
            it != hybrid->end() && config_json_egress_acl(h.egress_deny, &h.egress_deny_count, *it) != 0) {
            halyx_log(HALYX_LOG_WARN, "JSON: 'egress_deny' must be an array of strings");
            return -1;
        }
    }

    // Runs before the users, reorder rules and path policies, so misspelt keys are still reported
    // when one of those lists then fails the load.
    warn_unknown_keys(doc, reorder, hybrid, advanced);
    // These three lists cannot fail the load: a value of the wrong type leaves the list in cfg as
    // it was.
    load_string_list(doc, "dns", &cfg->dns[0][0], HOST_CFG_DNS_LEN, HOST_CFG_DNS_LEN - 1, HOST_CFG_MAX_DNS,
                     &cfg->dns_count);
    load_string_list(doc, "paths", &cfg->paths[0][0], HOST_CFG_IFACE_LEN, HOST_CFG_IFNAME_MAX, HOST_CFG_MAX_PATHS,
                     &cfg->path_count);
    load_string_list(doc, "backup_paths", &cfg->backup_paths[0][0], HOST_CFG_IFACE_LEN, HOST_CFG_IFNAME_MAX,
                     HOST_CFG_MAX_PATHS, &cfg->backup_path_count);

    if (auto it = doc.find("users"); it != doc.end() && load_users(cfg, *it) != 0) {
        return -1;
    }
    if (auto it = doc.find("reorder_rules"); it != doc.end() && config_json_reorder_rules(cfg, *it) != 0) {
        halyx_log(HALYX_LOG_WARN, "JSON: 'reorder_rules' must be an array of objects");
        return -1;
    }
    if (auto it = doc.find("path_policy"); it != doc.end() && load_path_policy(cfg, *it) != 0) {
        return -1;
    }
    return 0;
}
