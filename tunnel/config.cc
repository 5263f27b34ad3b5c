// The tunnel configuration object: defaults, setters and their checks.
//
// Each setter either stores its value or changes nothing and returns HALYX_ERR_INVALID_ARG
// (HALYX_ERR_MAX_CLIENTS for a full user table). A text longer than its field is refused, never
// cut: a cut key would authenticate with a different secret than the one the operator wrote, and
// a cut host or path names something else.
#include "tunnel/config.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "quic/include/fnr_engine.h"

namespace {

// Creates the configuration record, fills in its defaults and changes it through setters that
// check first and write last. Where a call takes several texts, the lengths are tested before the
// first write that matters, which is what lets later plain memcpy calls fit. Users and path
// policies live in parallel arrays whose used rows are packed from 0 up to a count, so one row
// number must mean the same entry in every array. Single-value setters are generated by a macro,
// and the block setters for reordering and hybrid mode replace everything set in their block
// before, apart from one preserved field.
constexpr int kOk = HALYX_OK;
constexpr int kInvalid = HALYX_ERR_INVALID_ARG;

// Folds any non-zero value to 1, so -1 and 7 are both stored as 1 and readers may compare with 1.
int32_t as_flag(int32_t v)
{
    return v != 0 ? 1 : 0;
}

bool empty(const char *s)
{
    return s == nullptr || s[0] == '\0';
}

// A user name goes into log lines and the control API's JSON replies unescaped, so it may hold
// no control character, no double quote and no backslash. Bytes 0x80 and above are accepted.
bool valid_user_name(const char *name)
{
    // The bytes are read as unsigned. With a signed char, a UTF-8 byte such as 0xc3 would be
    // negative, pass the <= 0x1f test and be refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
        if (*p <= 0x1f || *p == '"' || *p == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The same rule for a name given by length, which need not end in a NUL. A NUL inside the length
// counts as a control character and is refused, while a length of 0 passes, so a caller that needs
// a non-empty name must check that itself.
bool config_valid_user_name(const char *name, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 0x1f || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

namespace {

// Reads at most cap bytes, even from an unterminated text. The comparison is strict to leave room
// for the NUL: a cap of 8 accepts 7 characters.
bool fits(const char *s, size_t cap)
{
    return strnlen(s, cap) < cap;
}

// Parses every text of one egress list; nothing is stored by the caller unless all parse.
int parse_egress_list(const char *const *texts, uint32_t count, egress_rule_t *out)
{
    // The count is tested before the loop because out has room for HALYX_EGRESS_MAX_RULES entries.
    // A null list is fine when the count is 0, which is how a caller passes an empty list.
    if (count > HALYX_EGRESS_MAX_RULES || (count > 0 && texts == nullptr)) {
        return kInvalid;
    }
    for (uint32_t i = 0; i < count; i++) {
        // A failure here can leave earlier entries of out already filled, so out must be scratch
        // memory and not the live configuration.
        if (config_parse_egress_rule(texts[i], &out[i]) != 0) {
            return kInvalid;
        }
    }
    return kOk;
}

}  // namespace

void config_defaults(halyx_config_t *cfg)
{
    // The memory may come straight from malloc, so this must run first. Each field not named below
    // starts as zero: empty texts, empty tables, no clock and cleared flags.
    memset(cfg, 0, sizeof(*cfg));
    cfg->server_port = 443;
    cfg->scheduler = HALYX_SCHED_WLB;
    cfg->cc = HALYX_CC_BBR2;
    cfg->reinjection = HALYX_REINJ_OFF;
    cfg->log_level = HALYX_LOG_INFO;
    cfg->multipath = 1;
    cfg->reconnect_enable = 1;
    cfg->reconnect_interval_sec = 5;
    cfg->listen_port = 443;
    cfg->max_clients = 64;
    cfg->max_sessions_per_user = 8;
    cfg->udp_gso = 1;
    cfg->sync_path_labels = 1;

    halyx_reorder_config_t &r = cfg->reorder;
    r.enabled = 0;
    r.max_wait_ms = 30;
    r.cap_packets = 1024;
    r.max_bytes_per_flow = 1572864;
    r.classify_window = 64;
    r.ack_demote_max_large = 3;
    r.small_packet_threshold = 200;
    r.reset_mark_packets = 8;
    r.reset_idle_grace_ms = 10000;
    r.max_flows = 65536;
    r.global_max_bytes = 67108864;
    r.ingress_idle_sec = 30;
    r.egress_idle_sec = 300;

    halyx_hybrid_config_t &h = cfg->hybrid;
    h.tcp = HALYX_HYBRID_TCP_AUTO;
    h.tcp_max_flows = 256;
    h.tcp_idle_timeout_sec = 300;
    h.tcp_connect_timeout_sec = 10;
    h.tcp_max_global_flows = 4096;
}

int config_refuse_text(const char *field, size_t cap)
{
    // Prints cap - 1 because the last byte of the field is kept for the NUL.
    halyx_log(HALYX_LOG_WARN, "config: %s longer than %zu characters refused", field, cap - 1);
    return kInvalid;
}

int config_copy_text(char *dst, size_t cap, const char *src, const char *field)
{
    // The bounded scan never reads past cap bytes of src. Once len is below cap, len + 1 bytes
    // including the NUL are sure to fit.
    size_t len = strnlen(src, cap);
    if (len >= cap) {
        return config_refuse_text(field, cap);
    }
    memcpy(dst, src, len + 1);
    return kOk;
}

int config_find_user(const halyx_config_t *cfg, const char *name)
{
    // Exact, case-sensitive match over the used rows only. Names stay unique because
    // halyx_config_add_user updates an existing row instead of appending a second one. The
    // returned row is valid only until a user is removed, since removal shifts later rows.
    for (int i = 0; i < cfg->user_count; i++) {
        if (strcmp(cfg->users.name[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

int config_parse_egress_rule(const char *text, egress_rule_t *rule)
{
    if (text == nullptr) {
        return -1;
    }
    // Scanning one byte past the longest accepted text tells a 53-character text from a longer
    // one. At 53 characters the copy below fills buf exactly, NUL included.
    size_t len = strnlen(text, 54);
    if (len < 1 || len > 53) {
        return -1;
    }
    char buf[54];
    memcpy(buf, text, len + 1);
    char *slash = strchr(buf, '/');
    if (slash == nullptr) {
        return -1;
    }
    *slash = '\0';
    const char *prefix = slash + 1;
    // A colon before the slash selects IPv6; everything else must parse as IPv4. The choice also
    // sets the prefix limit.
    bool v6 = strchr(buf, ':') != nullptr;
    unsigned max_prefix = v6 ? 128 : 32;
    // Catches an empty prefix, as in a text that ends with the slash; the digit loop below would
    // otherwise accept it as 0.
    if (prefix[0] < '0' || prefix[0] > '9') {
        return -1;
    }
    unsigned plen = 0;
    for (const char *p = prefix; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        plen = plen * 10 + static_cast<unsigned>(*p - '0');
        // Tested after every digit, so plen cannot overflow however many digits follow: it is at
        // most 128 before the next multiplication. A second slash fails the digit test above.
        if (plen > max_prefix) {
            return -1;
        }
    }
    // Built in a local and assigned at the end, so the caller's rule is untouched by a bad text.
    egress_rule_t r{};
    if (inet_pton(v6 ? AF_INET6 : AF_INET, buf, r.addr) != 1) {
        return -1;
    }
    r.ip_version = v6 ? 6 : 4;
    r.prefix_len = static_cast<uint8_t>(plen);
    size_t addr_bytes = v6 ? 16 : 4;
    // Clears the host bits so that rules hold only network bits. For IPv4 with prefix 20, whole is
    // 2 and 4 bits remain, so the mask is 0xf0: a third byte of 200 becomes 192, and the fourth
    // byte is zeroed by the loop. Prefix 32 changes nothing and prefix 0 clears all the bytes.
    size_t whole = plen / 8;
    if (plen % 8 != 0) {
        r.addr[whole] &= static_cast<uint8_t>(0xff << (8 - plen % 8));
        whole++;
    }
    for (size_t i = whole; i < addr_bytes; i++) {
        r.addr[i] = 0;
    }
    *rule = r;
    return 0;
}

// Returns null when memory runs out. The caller owns the record and releases it with
// halyx_config_free, which also accepts null.
halyx_config_t *halyx_config_new()
{
    auto *cfg = static_cast<halyx_config_t *>(malloc(sizeof(halyx_config_t)));
    if (cfg != nullptr) {
        config_defaults(cfg);
    }
    return cfg;
}

void halyx_config_free(halyx_config_t *cfg)
{
    free(cfg);
}

int halyx_config_set_server(halyx_config_t *cfg, const char *host, int32_t port)
{
    // The host copy is the only step that can fail after the null checks, so the port is written
    // after it and a refused host keeps the old port too.
    if (cfg == nullptr || host == nullptr || config_copy_text(cfg->server_host, sizeof(cfg->server_host), host,
                                                             "server host") != 0) {
        return kInvalid;
    }
    cfg->server_port = port;
    return kOk;
}

int halyx_config_set_tls_server_name(halyx_config_t *cfg, const char *name)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    // A null name is stored as an empty text, which undoes an earlier override and returns to
    // using the server host.
    return config_copy_text(cfg->tls_server_name, sizeof(cfg->tls_server_name), name != nullptr ? name : "",
                            "TLS server name");
}

int halyx_config_set_auth_key(halyx_config_t *cfg, const char *key)
{
    if (cfg == nullptr || key == nullptr) {
        return kInvalid;
    }
    return config_copy_text(cfg->auth_key, sizeof(cfg->auth_key), key, "auth key");
}

int halyx_config_set_auth_username(halyx_config_t *cfg, const char *name)
{
    if (cfg == nullptr || name == nullptr) {
        return kInvalid;
    }
    return config_copy_text(cfg->auth_username, sizeof(cfg->auth_username), name, "auth user name");
}

int halyx_config_add_user(halyx_config_t *cfg, const char *name, const char *key)
{
    if (cfg == nullptr || empty(name) || empty(key) || !valid_user_name(name)) {
        return kInvalid;
    }
    // The key length is settled before the table is touched. This keeps the append below from
    // stopping halfway and makes its memcpy of the key fit.
    if (!fits(key, HALYX_CFG_KEY_LEN)) {
        return config_refuse_text("user key", HALYX_CFG_KEY_LEN);
    }
    // Adding a known name only replaces its key. The pinned address stays, and this works even
    // when the table is full because the capacity test comes later.
    int row = config_find_user(cfg, name);
    if (row >= 0) {
        return config_copy_text(cfg->users.key[row], HALYX_CFG_KEY_LEN, key, "user key");
    }
    if (cfg->user_count >= HALYX_CFG_MAX_USERS) {
        return HALYX_ERR_MAX_CLIENTS;
    }
    // The new row lies just past the used ones and becomes visible only when user_count is raised
    // at the end. If the name is too long, the count is unchanged and no lookup sees the row.
    row = cfg->user_count;
    if (config_copy_text(cfg->users.name[row], HALYX_CFG_NAME_LEN, name, "user name") != 0) {
        return kInvalid;
    }
    memcpy(cfg->users.key[row], key, strlen(key) + 1);
    cfg->users.fixed_ip[row][0] = '\0';
    cfg->user_count++;
    return kOk;
}

int halyx_config_add_user_fixed_ip(halyx_config_t *cfg, const char *name, const char *key, const char *fixed_ip)
{
    // Checked first so that a refused fixed IP leaves no half-added user behind.
    if (fixed_ip != nullptr && !fits(fixed_ip, HALYX_CFG_FIXED_IP_LEN)) {
        return config_refuse_text("user fixed IP", HALYX_CFG_FIXED_IP_LEN);
    }
    if (halyx_config_add_user(cfg, name, key) != kOk) {
        return kInvalid;
    }
    // The row is looked up again because the add may have updated an existing user anywhere in the
    // table; after a successful add the name is always found. A null fixed_ip leaves an existing
    // user's pin alone, while an empty text removes it.
    if (fixed_ip != nullptr) {
        int row = config_find_user(cfg, name);
        memcpy(cfg->users.fixed_ip[row], fixed_ip, strlen(fixed_ip) + 1);
    }
    return kOk;
}

int halyx_config_remove_user(halyx_config_t *cfg, const char *name)
{
    if (cfg == nullptr || empty(name)) {
        return kInvalid;
    }
    int row = config_find_user(cfg, name);
    if (row < 0) {
        return kInvalid;
    }
    // Closes the gap by moving later rows down one, which keeps their order. Removing row 1 of 4
    // moves rows 2 and 3 to 1 and 2, wipes row 3 and leaves a count of 3. Name, key and pinned
    // address must move together, or a user would end up with another user's key.
    int last = cfg->user_count - 1;
    for (int i = row; i < last; i++) {
        memcpy(cfg->users.name[i], cfg->users.name[i + 1], HALYX_CFG_NAME_LEN);
        memcpy(cfg->users.key[i], cfg->users.key[i + 1], HALYX_CFG_KEY_LEN);
        memcpy(cfg->users.fixed_ip[i], cfg->users.fixed_ip[i + 1], HALYX_CFG_FIXED_IP_LEN);
    }
    // The freed row holds no stale key.
    memset(cfg->users.name[last], 0, HALYX_CFG_NAME_LEN);
    memset(cfg->users.key[last], 0, HALYX_CFG_KEY_LEN);
    memset(cfg->users.fixed_ip[last], 0, HALYX_CFG_FIXED_IP_LEN);
    cfg->user_count--;
    return kOk;
}

int halyx_config_set_user_fixed_ip(halyx_config_t *cfg, const char *name, const char *fixed_ip)
{
    if (cfg == nullptr || empty(name) || fixed_ip == nullptr) {
        return kInvalid;
    }
    int row = config_find_user(cfg, name);
    if (row < 0) {
        return kInvalid;
    }
    // An empty text is accepted and removes the pin. The address is not parsed here; only its
    // length is checked.
    return config_copy_text(cfg->users.fixed_ip[row], HALYX_CFG_FIXED_IP_LEN, fixed_ip, "user fixed IP");
}

int halyx_config_add_path_policy(halyx_config_t *cfg, const char *user, const char *iface, int32_t has_weight,
                                 int32_t weight, int32_t has_dscp, uint64_t dscp_mask)
{
    // A policy must set at least one of weight and DSCP; with neither flag it would say nothing.
    if (cfg == nullptr || empty(user) || empty(iface) || (has_weight == 0 && has_dscp == 0)) {
        return kInvalid;
    }
    // Both lengths are checked before the search, so the unbounded strlen copies into a new row
    // below are sure to fit.
    if (!fits(user, HALYX_CFG_NAME_LEN)) {
        return config_refuse_text("path policy user", HALYX_CFG_NAME_LEN);
    }
    if (!fits(iface, HALYX_CFG_IFACE_LEN)) {
        return config_refuse_text("path policy interface", HALYX_CFG_IFACE_LEN);
    }
    halyx_config_path_policy_t &pp = cfg->path_policy;
    int row = -1;
    // The user and interface pair is the key, so a repeated pair reuses its row. Only a new pair
    // can hit the capacity limit.
    for (int i = 0; i < cfg->path_policy_count; i++) {
        if (strcmp(pp.user[i], user) == 0 && strcmp(pp.iface[i], iface) == 0) {
            row = i;
            break;
        }
    }
    if (row < 0) {
        if (cfg->path_policy_count >= HALYX_CFG_MAX_PATH_POLICY) {
            return kInvalid;
        }
        row = cfg->path_policy_count++;
        memcpy(pp.user[row], user, strlen(user) + 1);
        memcpy(pp.iface[row], iface, strlen(iface) + 1);
    }
    // All four values are replaced, not merged. A second call for the same pair with only a weight
    // therefore clears the DSCP flag set by the first, and callers must pass both together to keep
    // both.
    pp.has_weight[row] = has_weight;
    pp.weight[row] = weight;
    pp.has_dscp[row] = has_dscp;
    pp.dscp_mask[row] = dscp_mask;
    return kOk;
}

// Generates one public setter per use. The check and value arguments are expressions over the
// parameter v, and the check runs before the store, so a refused value keeps the old one. Pass
// true as the check when every value of the type is acceptable.
#define HALYX_SETTER(name, type, field, check, value) \
    int halyx_config_set_##name(halyx_config_t *cfg, type v) \
    { \
        if (cfg == nullptr || !(check)) { \
            return kInvalid; \
        } \
        cfg->field = (value); \
        return kOk; \
    }

// Unsigned choices need only an upper bound, so a constant added after the current last one also
// needs its check widened. The mtu and tun_mtu setters write the same field with different ranges:
// 1000 passes the first and is refused by the second, 0 passes both, and the later successful call
// wins.
HALYX_SETTER(insecure, int32_t, insecure, true, v)
HALYX_SETTER(scheduler, uint32_t, scheduler, v <= HALYX_SCHED_DSCP, v)
HALYX_SETTER(cc, uint32_t, cc, v <= HALYX_CC_NONE, v)
HALYX_SETTER(reinjection, uint32_t, reinjection, v <= HALYX_REINJ_DGRAM, v)
HALYX_SETTER(fec_enable, int32_t, fec_enable, true, as_flag(v))
HALYX_SETTER(fec_scheme, int32_t, fec_scheme, true, static_cast<uint32_t>(v))
HALYX_SETTER(init_max_path_id, uint64_t, init_max_path_id, v <= 4294967295ull, v)
HALYX_SETTER(mtu, uint32_t, tun_mtu, v == 0 || (v >= 68 && v <= 65535), v)
HALYX_SETTER(log_level, int32_t, log_level, true, static_cast<uint32_t>(v))
HALYX_SETTER(multipath, int32_t, multipath, true, v)
HALYX_SETTER(killswitch_hint, int32_t, killswitch_hint, true, v)
HALYX_SETTER(max_clients, int32_t, max_clients, true, v)
HALYX_SETTER(max_sessions_per_user, int32_t, max_sessions_per_user, v >= 1, v)
HALYX_SETTER(tun_mtu, uint32_t, tun_mtu, v == 0 || (v >= 1280 && v <= 9000), v)
HALYX_SETTER(reorder_enabled, uint32_t, reorder.enabled, v <= 1, v)
HALYX_SETTER(hybrid_enabled, int32_t, hybrid.enabled, true, static_cast<uint32_t>(as_flag(v)))
HALYX_SETTER(hybrid_tcp, uint32_t, hybrid.tcp, v <= HALYX_HYBRID_TCP_AUTO, v)
HALYX_SETTER(hybrid_tcp_connect_timeout, uint32_t, hybrid.tcp_connect_timeout_sec, v != 0, v)
HALYX_SETTER(hybrid_tcp_max_global_flows, uint32_t, hybrid.tcp_max_global_flows, v != 0, v)
HALYX_SETTER(recv_rate_limit, uint64_t, recv_rate_limit, v <= 10000000000ull, v)
HALYX_SETTER(udp_gso, int32_t, udp_gso, true, as_flag(v))
HALYX_SETTER(sync_path_labels, int32_t, sync_path_labels, true, as_flag(v))
HALYX_SETTER(push_path_labels, int32_t, push_path_labels, true, as_flag(v))
HALYX_SETTER(allow_open_server, int32_t, allow_open_server, true, as_flag(v))

#undef HALYX_SETTER

int halyx_config_set_reinjection_deadline(halyx_config_t *cfg, uint32_t pct, uint32_t hard_ms, uint32_t lower_ms)
{
    // Every accepted value is above 0, so this call cannot restore the builder defaults that 0
    // stands for in the record.
    if (cfg == nullptr || pct < 100 || pct > 1000 || hard_ms < 1 || hard_ms > 60000 || lower_ms < 1 ||
        lower_ms > 60000) {
        return kInvalid;
    }
    cfg->reinjection_srtt_factor_pct = pct;
    cfg->reinjection_hard_deadline_ms = hard_ms;
    cfg->reinjection_deadline_lower_bound_ms = lower_ms;
    return kOk;
}

int halyx_config_set_reconnect(halyx_config_t *cfg, int32_t enable, int32_t interval_sec)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    cfg->reconnect_enable = enable;
    // Zero or a negative interval falls back to 5, the same value as in config_defaults, so the
    // stored interval is always positive.
    cfg->reconnect_interval_sec = interval_sec > 0 ? interval_sec : 5;
    return kOk;
}

int halyx_config_set_clock(halyx_config_t *cfg, halyx_clock_fn clock, void *user)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    // Only the pointers are stored. Every copy of the record shares them, so whatever user points
    // to must outlive all users of those copies.
    cfg->clock = clock;
    cfg->clock_user = user;
    return kOk;
}

int halyx_config_set_listen(halyx_config_t *cfg, const char *addr, int32_t port)
{
    if (cfg == nullptr || addr == nullptr ||
        config_copy_text(cfg->listen_addr, sizeof(cfg->listen_addr), addr, "listen address") != 0) {
        return kInvalid;
    }
    cfg->listen_port = port;
    return kOk;
}

int halyx_config_set_subnet(halyx_config_t *cfg, const char *cidr)
{
    if (cfg == nullptr || cidr == nullptr) {
        return kInvalid;
    }
    return config_copy_text(cfg->subnet, sizeof(cfg->subnet), cidr, "subnet");
}

int halyx_config_set_subnet6(halyx_config_t *cfg, const char *cidr)
{
    if (cfg == nullptr || cidr == nullptr) {
        return kInvalid;
    }
    return config_copy_text(cfg->subnet6, sizeof(cfg->subnet6), cidr, "subnet6");
}

int halyx_config_set_tls_cert(halyx_config_t *cfg, const char *cert_path, const char *key_path)
{
    if (cfg == nullptr || cert_path == nullptr || key_path == nullptr) {
        return kInvalid;
    }
    // The key path is checked before the certificate path is written. Otherwise a key path that is
    // too long would leave the new certificate paired with the old key.
    if (!fits(key_path, sizeof(cfg->tls_key))) {
        return config_refuse_text("TLS key path", sizeof(cfg->tls_key));
    }
    if (config_copy_text(cfg->tls_cert, sizeof(cfg->tls_cert), cert_path, "TLS certificate path") != 0) {
        return kInvalid;
    }
    memcpy(cfg->tls_key, key_path, strlen(key_path) + 1);
    return kOk;
}

int halyx_check_tls_ciphers(const char *ciphers)
{
    return ciphers != nullptr && fnr_tls_cipher_list_check(ciphers) == FNR_OK ? kOk : kInvalid;
}

int halyx_config_set_tls_ciphers(halyx_config_t *cfg, const char *ciphers)
{
    if (cfg == nullptr || ciphers == nullptr) {
        return kInvalid;
    }
    // An empty list skips the engine's check and selects the default suites. Any other list must
    // be accepted by the engine first, and can still be refused below for its length.
    if (ciphers[0] != '\0' && halyx_check_tls_ciphers(ciphers) != kOk) {
        halyx_log(HALYX_LOG_ERROR, "config: unknown TLS cipher suite in '%s' (TLS 1.3 suites: %s)", ciphers,
                  FNR_TLS_DEFAULT_CIPHERS);
        return kInvalid;
    }
    return config_copy_text(cfg->tls_ciphers, sizeof(cfg->tls_ciphers), ciphers, "TLS cipher list");
}

int halyx_config_set_reorder_max_wait_ms(halyx_config_t *cfg, uint32_t ms)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    cfg->reorder.max_wait_ms = ms;
    // Records that the wait was chosen explicitly, which the value alone cannot show: a caller may
    // pass 30, the same as the default.
    cfg->reorder.max_wait_ms_set = 1;
    return kOk;
}

int halyx_config_set_reorder_cap(halyx_config_t *cfg, uint32_t cap_packets, uint64_t max_bytes_per_flow)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    cfg->reorder.cap_packets = cap_packets;
    cfg->reorder.max_bytes_per_flow = max_bytes_per_flow;
    // The flag follows the packet cap; the byte limit set in the same call has no flag of its own
    // here.
    cfg->reorder.cap_packets_set = 1;
    return kOk;
}

int halyx_config_set_reorder_classify(halyx_config_t *cfg, uint16_t classify_window, uint16_t ack_demote_max_large,
                                      uint32_t small_packet_threshold)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    cfg->reorder.classify_window = classify_window;
    cfg->reorder.ack_demote_max_large = ack_demote_max_large;
    cfg->reorder.small_packet_threshold = small_packet_threshold;
    return kOk;
}

int halyx_config_set_reorder_reset(halyx_config_t *cfg, uint32_t reset_mark_packets, uint32_t reset_idle_grace_ms)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    cfg->reorder.reset_mark_packets = reset_mark_packets;
    cfg->reorder.reset_idle_grace_ms = reset_idle_grace_ms;
    return kOk;
}

int halyx_config_set_reorder_limits(halyx_config_t *cfg, uint32_t max_flows, uint64_t global_max_bytes,
                                    uint32_t ingress_idle_sec, uint32_t egress_idle_sec)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    cfg->reorder.max_flows = max_flows;
    cfg->reorder.global_max_bytes = global_max_bytes;
    cfg->reorder.ingress_idle_sec = ingress_idle_sec;
    cfg->reorder.egress_idle_sec = egress_idle_sec;
    return kOk;
}

int halyx_config_add_reorder_rule(halyx_config_t *cfg, uint8_t proto, uint16_t port, uint32_t profile)
{
    // The capacity test must come before the row is taken, since the count is raised in the same
    // statement that picks the row. Rules are appended without a search for duplicates, so adding
    // the same one twice uses two rows.
    if (cfg == nullptr || profile > HALYX_REORDER_FIBER_LTE || cfg->reorder.rule_count >= HALYX_REORDER_MAX_RULES) {
        return kInvalid;
    }
    halyx_reorder_rule_t &rule = cfg->reorder.rules[cfg->reorder.rule_count++];
    rule = halyx_reorder_rule_t{};
    rule.proto = proto;
    rule.port = port;
    rule.profile = profile;
    return kOk;
}

void halyx_config_set_reorder_config(halyx_config_t *cfg, const halyx_reorder_config_t *reorder)
{
    if (cfg == nullptr || reorder == nullptr) {
        return;
    }
    // The block assignment would overwrite ack_demote_disabled with the caller's value, so the
    // current one is carried across. Everything else is replaced, rules and explicit-choice flags
    // included, so individual reorder setters must be called after this one to take effect.
    uint32_t keep = cfg->reorder.ack_demote_disabled;
    cfg->reorder = *reorder;
    cfg->reorder.ack_demote_disabled = keep;
}

int halyx_config_set_hybrid_tcp_flows(halyx_config_t *cfg, uint32_t max_flows, uint32_t idle_timeout_sec)
{
    // Zero flows is refused, but an idle timeout of 0 is stored as given.
    if (cfg == nullptr || max_flows == 0) {
        return kInvalid;
    }
    cfg->hybrid.tcp_max_flows = max_flows;
    cfg->hybrid.tcp_idle_timeout_sec = idle_timeout_sec;
    return kOk;
}

int halyx_config_set_hybrid_egress(halyx_config_t *cfg, const char *const *allow, uint32_t allow_count,
                                   const char *const *deny, uint32_t deny_count)
{
    if (cfg == nullptr) {
        return kInvalid;
    }
    // Both lists are parsed into zeroed scratch arrays first, so one bad deny text also keeps the
    // old allow list. The full arrays are then copied, which overwrites old rules beyond the new
    // count with zeros; a count of 0 empties that list.
    egress_rule_t allow_rules[HALYX_EGRESS_MAX_RULES] = {};
    egress_rule_t deny_rules[HALYX_EGRESS_MAX_RULES] = {};
    if (parse_egress_list(allow, allow_count, allow_rules) != kOk ||
        parse_egress_list(deny, deny_count, deny_rules) != kOk) {
        return kInvalid;
    }
    memcpy(cfg->hybrid.egress_allow, allow_rules, sizeof(allow_rules));
    cfg->hybrid.egress_allow_count = allow_count;
    memcpy(cfg->hybrid.egress_deny, deny_rules, sizeof(deny_rules));
    cfg->hybrid.egress_deny_count = deny_count;
    return kOk;
}

void halyx_config_set_hybrid_config(halyx_config_t *cfg, const halyx_hybrid_config_t *hybrid)
{
    if (cfg == nullptr || hybrid == nullptr) {
        return;
    }
    // Replaces the whole block, egress lists and counts included. Hybrid settings made earlier are
    // lost, so call this before the single-value hybrid setters.
    cfg->hybrid = *hybrid;
}
