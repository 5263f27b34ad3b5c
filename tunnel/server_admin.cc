// Server administration and statistics: counters, the live clients and their paths, users and
// their keys and pinned addresses, and per-client path weights and DSCP masks. Everything acts on
// the server's own copy of the configuration and its live sessions; nothing is persisted.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "quic/include/fnr_path.h"
#include "tunnel/keys.h"
#include "tunnel/path_status.h"
#include "tunnel/reorder.h"
#include "tunnel/server_internal.h"

namespace {

// Calls pick a client by user name or by index, and both ways walk the session slots upward from
// 1. An index is therefore a position among the sessions live at that moment, not a lasting
// handle: when a session ends, later ones move down. Setters check their arguments, look up the
// session, and pass its connection id to the engine. A pinned address lives in three places, the
// user's configuration row, the pin table and the address pool, which the pin and user removal
// calls must change together.
bool live(const server_session_t *ss)
{
    return ss != nullptr && ss->tunnel_up != 0;
}

// When a user has several live sessions, the one in the lowest slot is returned, so the setters
// built on this change that session and leave the others alone.
server_session_t *first_live_of(halyx_server_t *s, const char *user)
{
    for (uint32_t off = 1; off < kServerSlots; off++) {
        server_session_t *ss = s->sessions[off];
        if (live(ss) && strncmp(ss->user, user, HALYX_CFG_NAME_LEN) == 0) {
            return ss;
        }
    }
    return nullptr;
}

// Removes the user's pin; its address goes back to the pool unless a session holds it (that
// session gives it back when it closes, as any leased address).
void drop_pin(halyx_server_t *s, const char *user)
{
    const int pi = server_pin_index(s, user);
    if (pi < 0) {
        return;
    }
    // The offset is read before the shift below overwrites this row.
    const uint32_t off = s->pins[pi].offset;
    // Closes the gap while keeping the order: with four pins and pi = 1, rows 2 and 3 move to 1
    // and 2, and row 3 is then cleared.
    for (uint32_t i = static_cast<uint32_t>(pi); i + 1 < s->pin_count; i++) {
        s->pins[i] = s->pins[i + 1];
    }
    s->pin_count--;
    memset(&s->pins[s->pin_count], 0, sizeof(s->pins[0]));
    server_release_offset(s, off);
}

// Shared body of the two label setters. `weight` selects which setting is written, and the
// argument for the other one is ignored.
int label_set(halyx_server_t *s, const char *user, const char *iface, bool weight, uint32_t w, uint64_t mask)
{
    if (s == nullptr || user == nullptr || user[0] == '\0' || iface == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    const size_t il = strlen(iface);
    // With the terminator, a name takes at most 16 bytes in the label; the copy below relies on
    // this bound.
    if (il < 1 || il > 15) {
        return HALYX_ERR_INVALID_ARG;
    }
    server_session_t *ss = first_live_of(s, user);
    if (ss == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    server_path_label_t *lb = nullptr;
    for (uint32_t i = 0; i < ss->label_count; i++) {
        if (strcmp(ss->labels[i].iface, iface) == 0) {
            lb = &ss->labels[i];
        }
    }
    if (lb == nullptr) {
        // A full label table refuses only new names; a label already present can still be changed.
        if (ss->label_count >= kServerPathLabels) {
            return HALYX_ERR_ENGINE;
        }
        lb = &ss->labels[ss->label_count++];
        // Zeroing leaves a new label unbound and its other setting marked as not set.
        memset(lb, 0, sizeof(*lb));
        memcpy(lb->iface, iface, il + 1);
    }
    if (weight) {
        lb->weight = w;
        // Only this setting and its two flags change, so a label can carry a weight and a DSCP
        // mask set by separate calls.
        lb->has_weight = lb->weight_pinned = 1;
    } else {
        lb->dscp_mask = mask;
        lb->has_dscp = lb->dscp_pinned = 1;
    }
    // The label is stored and pushed whether or not a path is bound to it. If the engine call
    // below fails, neither step is undone.
    server_push_path_label(s, ss, lb);
    if (lb->bound != 0) {
        // The engine knows paths by id, so it is called only for a bound label. Each arm makes its
        // own call and compares the result with 0.
        if (weight ? fnr_conn_set_path_weight(s->engine, &ss->cid, lb->path_id, w) != 0
                   : fnr_conn_set_path_dscp_mask(s->engine, &ss->cid, lb->path_id, mask) != 0) {
            return HALYX_ERR_ENGINE;
        }
    }
    return HALYX_OK;
}

void fill_status(halyx_server_t *s, const server_session_t *ss, halyx_client_status_t *st)
{
    // Clearing first means no data from an earlier use of the caller's record remains.
    memset(st, 0, sizeof(*st));
    st->struct_size = sizeof(*st);
    snprintf(st->user, sizeof(st->user), "%s", ss->user);
    server_peer_addr_text(ss, st->endpoint, sizeof(st->endpoint));
    st->connected_us = ss->connected_us;
    status_fill_paths(s->engine, &ss->cid, st);
}

}  // namespace

int halyx_server_get_stats(const halyx_server_t *s, halyx_stats_t *out)
{
    if (s == nullptr || out == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    // Counters that are not assigned below read as zero.
    memset(out, 0, sizeof(*out));
    out->struct_size = sizeof(*out);
    out->bytes_tx = s->bytes_tx;
    // The received bytes and datagrams come from the tun counters.
    out->bytes_rx = s->tun_bytes;
    out->dgram_sent = s->dgram_sent;
    out->dgram_recv = s->tun_packets;
    out->dgram_lost = s->dgram_lost;
    out->dgram_acked = s->dgram_acked;
    out->tcp_flows_active = s->tcp_active;
    out->tcp_flows_total = s->tcp_created;
    out->tcp_flows_rejected = s->tcp_rejected;
    out->udp_tx_sends = s->udp_tx_sends;
    out->udp_tx_datagrams = s->udp_tx_datagrams;
    // The server's sending direction is the downlink: packets dropped because their client's
    // datagram queue was full.
    out->dgram_dropped = s->drops_backpressure;
    out->dgram_sojourn_dropped = s->drops_sojourn;
    out->dgram_misaddressed = s->dgram_misaddressed;
    return HALYX_OK;
}

uint64_t halyx_server_uptime_sec(const halyx_server_t *s)
{
    if (s == nullptr) {
        return 0;
    }
    const uint64_t now = server_now_us();
    // A clock reading before the creation time gives 0 instead of a huge unsigned difference. Part
    // seconds are cut: 1999999 microseconds reports 1.
    return now < s->created_us ? 0 : (now - s->created_us) / 1000000u;
}

uint32_t halyx_server_client_count(const halyx_server_t *s)
{
    // Returns the kept counter and does not walk the slots, unlike the status calls.
    return s == nullptr ? 0 : s->client_count;
}

const char *halyx_server_scheduler_name(const halyx_server_t *s)
{
    // The position in this table is the configured scheduler value, so the order must follow that
    // numbering. With ten names, values from 10 up give "unknown". The strings are static and must
    // not be freed.
    static const char *const names[] = {"minrtt",      "wlb",  "backup", "backup_fec", "rap",
                                        "wlb_udp_pin", "wrtt", "wrr",    "redundant",  "dscp"};
    if (s == nullptr || s->cfg.scheduler >= sizeof(names) / sizeof(names[0])) {
        return "unknown";
    }
    return names[s->cfg.scheduler];
}

const char *halyx_quic_path_state_name(uint32_t state)
{
    static const char *const names[] = {"init", "validating", "active", "closing", "closed"};
    // The literal 5 is the length of the table above; the two must change together.
    return state < 5 ? names[state] : "unknown";
}

// Writes one record per live session, up to `max`, and sets `*count` only on success. Clients
// beyond `max` are left out without an error, so a count equal to `max` may mean there are more.
int halyx_server_get_status(halyx_server_t *s, halyx_client_status_t *out, int32_t max, int32_t *count)
{
    if (s == nullptr || out == nullptr || count == nullptr || max <= 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    int32_t n = 0;
    for (uint32_t off = 1; off < kServerSlots && n < max; off++) {
        if (live(s->sessions[off])) {
            fill_status(s, s->sessions[off], &out[n++]);
        }
    }
    *count = n;
    return HALYX_OK;
}

namespace {

// The index-th live session, in the order of halyx_server_get_status.
const server_session_t *live_session(const halyx_server_t *s, int32_t index)
{
    int32_t n = 0;
    for (uint32_t off = 1; off < kServerSlots; off++) {
        // The counter advances only for live sessions, since `&&` skips it otherwise. With slots
        // 2, 5 and 9 live, index 1 gives slot 5. A negative or too large index matches nothing and
        // ends in null.
        if (live(s->sessions[off]) && n++ == index) {
            return s->sessions[off];
        }
    }
    return nullptr;
}

}  // namespace

// Returns 1 with the name written, 0 when the client, path or name is not found, or an error code
// for bad arguments.
int halyx_server_path_iface(const halyx_server_t *s, int32_t index, uint64_t path_id, char *out, size_t size)
{
    if (s == nullptr || out == nullptr || size == 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    // Emptied before the search, so a result of 0 leaves a valid empty string.
    out[0] = '\0';
    const server_session_t *ss = live_session(s, index);
    for (uint32_t i = 0; ss != nullptr && i < ss->label_count; i++) {
        const server_path_label_t &lb = ss->labels[i];
        // The bound check matters because a fresh label has path_id 0 and would otherwise match a
        // query for path 0.
        if (lb.bound != 0 && lb.path_id == path_id) {
            snprintf(out, size, "%.15s", lb.iface);
            // A one-byte buffer has room only for the terminator, so it yields 0 even when the
            // label was found.
            return out[0] != '\0' ? 1 : 0;
        }
    }
    return 0;
}

// Takes the same index as halyx_server_path_iface, but the answer comes from the engine's
// connection instead of the stored labels.
int halyx_server_path_peer(halyx_server_t *s, int32_t index, uint64_t path_id, char *out, size_t size)
{
    if (s == nullptr || out == nullptr || size == 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    out[0] = '\0';
    const server_session_t *ss = live_session(s, index);
    return ss != nullptr ? status_path_peer_text(s->engine, &ss->cid, path_id, out, size) : 0;
}

// Returns the number of records written, not a status code. Record i belongs to the same client as
// record i of halyx_server_get_status as long as the live sessions have not changed between the
// calls.
int halyx_server_get_path_reinject(halyx_server_t *s, halyx_path_reinject_list_t *out, int32_t max)
{
    if (s == nullptr || out == nullptr || max <= 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    int32_t n = 0;
    for (uint32_t off = 1; off < kServerSlots && n < max; off++) {
        server_session_t *ss = s->sessions[off];
        if (!live(ss)) {
            continue;
        }
        halyx_path_reinject_list_t &l = out[n++];
        // Must come before the inner loop, which uses the record's count as its write index.
        memset(&l, 0, sizeof(l));
        fnr_conn_stats_t cs = fnr_conn_get_stats(s->engine, &ss->cid);
        // Paths beyond the fixed size of the entry array are left out, and a null path array gives
        // an empty list.
        for (uint32_t i = 0; i < cs.paths_info_count && cs.paths_info != nullptr && l.count < HALYX_STATUS_MAX_PATHS;
             i++) {
            l.entries[l.count].path_id = cs.paths_info[i].path_id;
            l.entries[l.count].reinject_tx_bytes = cs.paths_info[i].path_send_reinject_bytes;
            l.count++;
        }
        // Each statistics result is released before the next session is queried.
        fnr_conn_stats_free(&cs);
    }
    return n;
}

int halyx_server_get_reorder_stats(const halyx_server_t *s, halyx_reorder_stats_t *out)
{
    if (s == nullptr || out == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    memset(out, 0, sizeof(*out));
    for (uint32_t off = 1; off < kServerSlots; off++) {
        const server_session_t *ss = s->sessions[off];
        // The test is for a reorder receiver, not for a live tunnel, so a session whose tunnel is
        // not up still counts if it has one.
        if (ss != nullptr && ss->reorder_rx != nullptr) {
            halyx_reorder_stats_t one{};
            reorder_rx_get_stats(ss->reorder_rx, &one);
            reorder_stats_add(out, &one);
        }
    }
    return HALYX_OK;
}

// The output is cleared even though the call reports an error, so a caller that ignores the result
// reads zeros.
int halyx_server_get_fec_stats(halyx_server_t *, const char *, halyx_fec_stats_t *out)
{
    // Forward error correction is not part of this system.
    if (out != nullptr) {
        memset(out, 0, sizeof(*out));
    }
    return HALYX_ERR_INVALID_ARG;
}

int halyx_server_list_fec_stats(halyx_server_t *, halyx_fec_stats_t *, int32_t)
{
    return HALYX_ERR_INVALID_ARG;
}

// `n` counts names, not bytes: the buffer must hold n times HALYX_CFG_NAME_LEN bytes. Bad
// arguments return 0, the same as an empty user list.
int halyx_server_list_users(const halyx_server_t *s, char *buf, int32_t n)
{
    if (s == nullptr || buf == nullptr || n <= 0) {
        return 0;
    }
    const int32_t k = n < s->cfg.user_count ? n : s->cfg.user_count;
    for (int32_t i = 0; i < k; i++) {
        // Copies the whole fixed-width field, so name i starts at i * HALYX_CFG_NAME_LEN.
        memcpy(buf + static_cast<size_t>(i) * HALYX_CFG_NAME_LEN, s->cfg.users.name[i], HALYX_CFG_NAME_LEN);
    }
    return k;
}

namespace {

// Whether `key` is the global key or the key of a user other than `name`: two holders of one key
// would be one identity.
bool key_held_by_another(const halyx_server_t *s, const char *name, const char *key)
{
    // A null is reported as not held, which leaves the decision to halyx_config_add_user.
    if (name == nullptr || key == nullptr) {
        return false;
    }
    const auto *k = reinterpret_cast<const uint8_t *>(key);
    const size_t kl = strnlen(key, HALYX_CFG_KEY_LEN);
    const char *g = s->cfg.auth_key;
    // key_equal returns 0 for a match. An empty global key counts as unset and matches nothing.
    bool held = g[0] != '\0' && key_equal(k, kl, reinterpret_cast<const uint8_t *>(g), strlen(g)) == 0;
    for (int i = 0; i < s->cfg.user_count; i++) {
        const char *u = s->cfg.users.key[i];
        // The user's own row is skipped, so adding an existing name with its current key is not
        // refused here. Rows with an empty key are skipped too.
        held = held || (strncmp(s->cfg.users.name[i], name, HALYX_CFG_NAME_LEN) != 0 && u[0] != '\0' &&
                        key_equal(k, kl, reinterpret_cast<const uint8_t *>(u), strnlen(u, HALYX_CFG_KEY_LEN)) == 0);
    }
    return held;
}

}  // namespace

int halyx_server_add_user(halyx_server_t *s, const char *name, const char *key)
{
    if (s == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    // The configuration's own rules: name characters, and a name or key longer than its field
    // refused rather than cut (a cut key would be another secret than the one given).
    if (key_held_by_another(s, name, key)) {
        server_log(s, HALYX_LOG_WARN, "add user: refused, the key is already the global key or another user's");
        return HALYX_ERR_INVALID_ARG;
    }
    const int rc = halyx_config_add_user(&s->cfg, name, key);
    // A full user table keeps its own error code; every other failure becomes an invalid argument.
    return rc == HALYX_ERR_MAX_CLIENTS ? HALYX_ERR_MAX_CLIENTS : (rc == 0 ? HALYX_OK : HALYX_ERR_INVALID_ARG);
}

int halyx_server_remove_user(halyx_server_t *s, const char *name)
{
    if (s == nullptr || name == nullptr || name[0] == '\0' || config_find_user(&s->cfg, name) < 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    // The local copy keeps the name usable in the steps below even if the caller's pointer leads
    // into the user table that the removal rewrites.
    char user[HALYX_CFG_NAME_LEN];
    snprintf(user, sizeof(user), "%s", name);
    if (halyx_config_remove_user(&s->cfg, user) != 0) {
        return HALYX_ERR_INVALID_ARG;
    }
    // The count has already dropped, so it indexes the row just vacated: going from three users to
    // two, row 2 is cleared. A user added there later does not find an old address.
    s->cfg.users.fixed_ip[s->cfg.user_count][0] = '\0';
    drop_pin(s, user);
    for (uint32_t off = 1; off < kServerSlots; off++) {
        server_session_t *ss = s->sessions[off];
        // Sessions whose tunnel is not up are closed too, and the loop goes on after a match
        // because a user may have several.
        if (ss != nullptr && strncmp(ss->user, user, HALYX_CFG_NAME_LEN) == 0) {
            server_log(s, HALYX_LOG_INFO, "disconnecting session for removed user '%s'", user);
            (void)fnr_h3_conn_close(s->engine, &ss->cid);
        }
    }
    return HALYX_OK;
}

int halyx_server_set_user_fixed_ip(halyx_server_t *s, const char *user, const char *addr)
{
    if (s == nullptr || user == nullptr || addr == nullptr || user[0] == '\0') {
        return HALYX_ERR_INVALID_ARG;
    }
    const int row = config_find_user(&s->cfg, user);
    // The length is checked here because the text is later copied into the row with its
    // terminator.
    if (row < 0 || strlen(addr) >= HALYX_CFG_FIXED_IP_LEN) {
        return HALYX_ERR_INVALID_ARG;
    }
    // An empty address means unpin, and it succeeds even when the user has no pin.
    if (addr[0] == '\0') {
        drop_pin(s, user);
        s->cfg.users.fixed_ip[row][0] = '\0';
        return HALYX_OK;
    }
    uint8_t a[4];
    if (inet_pton(AF_INET, addr, a) != 1) {
        return HALYX_ERR_INVALID_ARG;
    }
    const uint32_t off = server_addr_offset(s, a);
    // Offset 0 is refused, so the usable range is 1 to the pool's count, inclusive.
    if (off == 0 || off > s->pool.count) {
        return HALYX_ERR_INVALID_ARG;
    }
    // Dropping the old pin first keeps a user to one row and frees that row, so replacing a pin
    // works even when the table was full.
    drop_pin(s, user);
    uint8_t got[4];
    if (addr_pool_alloc_pinned(&s->pool, off, got) != 0) {
        return HALYX_ERR_POOL_EXHAUSTED;
    }
    if (s->pin_count >= kServerPins) {
        // The address was already taken from the pool above, so it must be given back before
        // failing.
        addr_pool_release(&s->pool, got);
        return HALYX_ERR_MAX_CLIENTS;
    }
    server_void_leases(s, off);
    server_pin_t &p = s->pins[s->pin_count++];
    snprintf(p.user, sizeof(p.user), "%s", user);
    p.offset = off;
    memcpy(p.addr, got, 4);
    memcpy(s->cfg.users.fixed_ip[row], addr, strlen(addr) + 1);
    server_log(s, HALYX_LOG_INFO, "pinned IP %s set for user '%s'", addr, user);
    return HALYX_OK;
}

// Addresses the path by engine id and goes straight to the engine. Nothing is stored in the
// session's labels, unlike the setting by interface name.
int halyx_server_set_client_path_weight(halyx_server_t *s, const char *user, uint64_t path_id, uint32_t weight)
{
    if (s == nullptr || user == nullptr || user[0] == '\0') {
        return HALYX_ERR_INVALID_ARG;
    }
    server_session_t *ss = first_live_of(s, user);
    if (ss == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    return fnr_conn_set_path_weight(s->engine, &ss->cid, path_id, weight) == 0 ? HALYX_OK : HALYX_ERR_ENGINE;
}

// As with the weight by path id, only the user's first live session is changed and no label
// records the mask.
int halyx_server_set_client_path_dscp_mask(halyx_server_t *s, const char *user, uint64_t path_id, uint64_t mask)
{
    if (s == nullptr || user == nullptr || user[0] == '\0') {
        return HALYX_ERR_INVALID_ARG;
    }
    server_session_t *ss = first_live_of(s, user);
    if (ss == nullptr) {
        return HALYX_ERR_INVALID_ARG;
    }
    return fnr_conn_set_path_dscp_mask(s->engine, &ss->cid, path_id, mask) == 0 ? HALYX_OK : HALYX_ERR_ENGINE;
}

// Works before a path is bound to the interface, because the label keeps the value; the user must
// have a live session.
int halyx_server_set_client_label_weight(halyx_server_t *s, const char *user, const char *iface, uint32_t weight)
{
    return label_set(s, user, iface, true, weight, 0);
}

// The weight argument is a placeholder that label_set does not read, so a weight set earlier on
// this label stays.
int halyx_server_set_client_label_dscp_mask(halyx_server_t *s, const char *user, const char *iface, uint64_t mask)
{
    return label_set(s, user, iface, false, 0, mask);
}
