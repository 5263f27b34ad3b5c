// Control API commands: one JSON request object in, one JSON reply object out.
#include "host/control_commands.h"

#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "host/json_util.h"
#include "tunnel/reorder.h"

using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// Turns one JSON request into one JSON reply. control_request_end tells the socket code how many
// received bytes form a request; control_handle then parses them, looks the "cmd" text up in
// kCommands and runs its handler. Handlers check their members with get_string and get_u64, call
// the daemon through the back end's function pointers, and build the answer from ok_reply or
// control_error_reply. No state is kept between requests, and the reply has no trailing newline,
// which the socket code adds.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The -1 asks for compact output. Newlines inside strings are escaped, so a reply stays on one
// line and the newline added by the sender marks its end.
std::string dump(const ojson &reply)
{
    // Names may hold bytes that are not UTF-8 (the library allows 0x80 and above): replaced
    // instead of throwing.
    return reply.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The ordered JSON type keeps members in insertion order, so "ok" comes first in replies built on
// this.
ojson ok_reply()
{
    ojson r;
    r["ok"] = true;
    return r;
}

// A string member: absent (or not a string), present, or present but unusable (err set).
enum class member { absent, ok, bad };

// The limit counts bytes without the terminator. A member of another type counts as absent, so a
// numeric "iface" is answered with "iface required". out is written for member::ok alone.
member get_string(const json &doc, const char *name, size_t limit, std::string *out, std::string *err)
{
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return member::absent;
    const auto &s = it->get_ref<const std::string &>();
    if (s.size() > limit) {
        *err = std::string(name) + " too long";
        return member::bad;
    }
    // JSON can carry a zero byte as an escape. The back end takes C strings, so it would see just
    // the part before it and act on another name than the one sent.
    if (s.find('\0') != std::string::npos) {
        *err = std::string(name) + " invalid";
        return member::bad;
    }
    *out = s;
    return member::ok;
}

// An unsigned number member: a JSON integer, or a text holding one (strtoull base 0, so "0x30"
// works). False when absent or not such a value.
bool get_u64(const json &doc, const char *name, bool text_allowed, uint64_t *out)
{
    auto it = doc.find(name);
    if (it == doc.end()) return false;
    if (it->is_number_unsigned()) {
        *out = it->get<uint64_t>();
        return true;
    }
    // Reached for integers the parser stored as signed. A negative one is refused rather than
    // wrapped into a huge value.
    if (it->is_number_integer()) {
        int64_t v = it->get<int64_t>();
        if (v < 0) return false;
        *out = static_cast<uint64_t>(v);
        return true;
    }
    if (text_allowed && it->is_string()) {
        const auto &s = it->get_ref<const std::string &>();
        // strtoull would skip leading blanks and accept a sign, turning "-1" into the largest
        // value. Asking for a digit first rules both out.
        if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return false;
        // strtoull reports overflow through errno and does not clear it on success, so an old
        // error must be wiped first.
        errno = 0;
        char *end = nullptr;
        unsigned long long v = std::strtoull(s.c_str(), &end, 0);
        // The whole text must be used: "12ab" stops at the "a" and is refused. Base 0 also reads a
        // leading zero as octal, so "010" is 8.
        if (errno != 0 || end != s.c_str() + s.size()) return false;
        *out = v;
        return true;
    }
    // Fractions, booleans and the like end here, and so does text when the caller did not allow
    // it.
    return false;
}

// Accepts true and nonzero integers. Everything else, including the text "true" and a missing
// member, reads as false.
bool get_bool(const json &doc, const char *name)
{
    auto it = doc.find(name);
    if (it == doc.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<int64_t>() != 0;
    return false;
}

// What a handler gets to see. It refers to the document inside control_handle, so it must not be
// kept after the handler returns.
struct request_t {
    const json &doc;
    const control_backend_t *be;
};

using handler_fn = std::string (*)(const request_t &);

// ---- path commands -----------------------------------------------------------------------------

std::string cmd_add_path(const request_t &rq)
{
    // Tested before the members, so a server gives this answer whatever else the request holds.
    if (rq.be->server_mode) return control_error_reply("not supported in server mode");
    std::string iface, err;
    // 15 bytes plus the terminator fill the 16-byte names that the path calls use.
    member m = get_string(rq.doc, "iface", 15, &iface, &err);
    if (m == member::bad) return control_error_reply(err.c_str());
    // An empty name is treated like a missing one, so the back end is not asked about it.
    if (m == member::absent || iface.empty()) return control_error_reply("iface required");
    if (rq.be->add_path(rq.be->user, iface.c_str(), get_bool(rq.doc, "backup") ? 1 : 0) < 0) {
        return control_error_reply("add_path failed");
    }
    return dump(ok_reply());
}

std::string cmd_remove_path(const request_t &rq)
{
    if (rq.be->server_mode) return control_error_reply("not supported in server mode");
    std::string iface, err;
    member m = get_string(rq.doc, "iface", 15, &iface, &err);
    if (m == member::bad) return control_error_reply(err.c_str());
    if (m == member::absent || iface.empty()) return control_error_reply("iface required");
    // A negative result does not say which of the two reasons applied, so the text names both.
    if (rq.be->remove_path(rq.be->user, iface.c_str()) < 0) return control_error_reply("path not found or last path");
    return dump(ok_reply());
}

std::string cmd_list_paths(const request_t &rq)
{
    if (rq.be->server_mode) return control_error_reply("not supported in server mode");
    char names[8][16] = {};
    int n = rq.be->list_paths(rq.be->user, names, 8);
    ojson r = ok_reply();
    r["paths"] = ojson::array();
    // Bounded by the result and by the array, so a count above 8 cannot lead past the end; a
    // negative one gives an empty list.
    for (int i = 0; i < n && i < 8; i++) {
        // strnlen stops after 16 bytes, so a name that fills its slot needs no terminator.
        r["paths"].push_back(std::string(names[i], strnlen(names[i], sizeof names[i])));
    }
    return dump(r);
}

// The selector of set_path_weight and set_path_dscp_mask (an interface on the client; a user and
// then an interface label or a live QUIC path on the server), then the call with the value.
std::string apply_path_setting(const request_t &rq, bool is_weight, uint64_t value)
{
    const control_backend_t *be = rq.be;
    // Narrowing loses nothing for a weight, which cmd_set_path_weight has limited to 65535. For a
    // mask this variable goes unused, and the full 64-bit value is passed.
    const auto weight = static_cast<uint32_t>(value);
    std::string iface, err;
    // Read before the mode is known because both sides accept it; a name that is too long is
    // refused on either.
    member mi = get_string(rq.doc, "iface", 15, &iface, &err);
    if (mi == member::bad) return control_error_reply(err.c_str());
    if (!be->server_mode) {
        if (mi == member::absent || iface.empty()) return control_error_reply("iface required");
        int rc = is_weight ? be->set_path_weight(be->user, iface.c_str(), weight)
                           : be->set_path_dscp_mask(be->user, iface.c_str(), value);
        if (rc < 0) return control_error_reply("path not found");
        return dump(ok_reply());
    }
    std::string user;
    member mu = get_string(rq.doc, "user", 63, &user, &err);
    if (mu == member::bad) return control_error_reply(err.c_str());
    if (mu == member::absent || user.empty()) return control_error_reply("user required");
    int rc;
    uint64_t path_id = 0;
    // The label wins when both selectors are sent. An absent or empty iface falls through to
    // path_id, which must be a JSON number, not text.
    if (mi == member::ok && !iface.empty()) {
        rc = is_weight ? be->set_client_label_weight(be->user, user.c_str(), iface.c_str(), weight)
                       : be->set_client_label_dscp_mask(be->user, user.c_str(), iface.c_str(), value);
    } else if (get_u64(rq.doc, "path_id", false, &path_id)) {
        rc = is_weight ? be->set_client_path_weight(be->user, user.c_str(), path_id, weight)
                       : be->set_client_path_dscp_mask(be->user, user.c_str(), path_id, value);
    } else {
        return control_error_reply("iface or path_id required");
    }
    // -1 is taken to mean the user and other nonzero results the path, so an adapter must keep
    // these codes apart.
    if (rc == -1) return control_error_reply("user not found");
    if (rc != 0) return control_error_reply("path not found");
    return dump(ok_reply());
}

std::string cmd_set_path_weight(const request_t &rq)
{
    // Tested apart from the value, so a missing member and an unusable one get different messages.
    if (!rq.doc.contains("weight")) return control_error_reply("weight required");
    uint64_t w = 0;
    // 65535 is accepted and 65536 is not. Negative numbers, fractions and text already fail in
    // get_u64.
    if (!get_u64(rq.doc, "weight", false, &w) || w > 65535) return control_error_reply("weight must be 0-65535");
    return apply_path_setting(rq, true, w);
}

std::string cmd_set_path_dscp_mask(const request_t &rq)
{
    if (!rq.doc.contains("dscp_mask")) return control_error_reply("dscp_mask required");
    uint64_t mask = 0;
    // Text is allowed here, so a mask can be written in hexadecimal: "0x30" is 48, which sets bits
    // 4 and 5.
    if (!get_u64(rq.doc, "dscp_mask", true, &mask)) return control_error_reply("dscp_mask must be a number");
    return apply_path_setting(rq, false, mask);
}

// ---- users -------------------------------------------------------------------------------------

std::string cmd_add_user(const request_t &rq)
{
    std::string name, key, fixed_ip, err;
    member mn = get_string(rq.doc, "name", 63, &name, &err);
    if (mn == member::bad) return control_error_reply(err.c_str());
    member mk = get_string(rq.doc, "key", 255, &key, &err);
    if (mk == member::bad) return control_error_reply(err.c_str());
    if (mn == member::absent || mk == member::absent) return control_error_reply("name and key required");
    member mf = get_string(rq.doc, "fixed_ip", 19, &fixed_ip, &err);
    // The three members are all checked before the first back end call, so a malformed address is
    // refused while nothing has changed yet.
    if (mf == member::bad) return control_error_reply(err.c_str());
    int rc = rq.be->add_user(rq.be->user, name.c_str(), key.c_str());
    // The number in the message is the back end's own result code.
    if (rc != 0) return control_error_reply(("add_user failed (" + std::to_string(rc) + ")").c_str());
    // Skipped when the address is absent or empty; the user is then added without one.
    if (!fixed_ip.empty() && rq.be->set_user_fixed_ip(rq.be->user, name.c_str(), fixed_ip.c_str()) != 0) {
        return control_error_reply("fixed_ip invalid or unavailable");
    }
    return dump(ok_reply());
}

std::string cmd_set_user_fixed_ip(const request_t &rq)
{
    std::string name, fixed_ip, err;
    member mn = get_string(rq.doc, "name", 63, &name, &err);
    if (mn == member::bad) return control_error_reply(err.c_str());
    if (mn == member::absent) return control_error_reply("name required");
    // Unlike name, this member may be missing. The text then stays empty and goes to the back end
    // that way.
    if (get_string(rq.doc, "fixed_ip", 19, &fixed_ip, &err) == member::bad) return control_error_reply(err.c_str());
    int rc = rq.be->set_user_fixed_ip(rq.be->user, name.c_str(), fixed_ip.c_str());
    if (rc != 0) return control_error_reply(("set_user_fixed_ip failed (" + std::to_string(rc) + ")").c_str());
    return dump(ok_reply());
}

std::string cmd_remove_user(const request_t &rq)
{
    std::string name, err;
    member mn = get_string(rq.doc, "name", 63, &name, &err);
    if (mn == member::bad) return control_error_reply(err.c_str());
    if (mn == member::absent) return control_error_reply("name required");
    if (rq.be->remove_user(rq.be->user, name.c_str()) != 0) return control_error_reply("user not found");
    return dump(ok_reply());
}

std::string cmd_list_users(const request_t &rq)
{
    // One flat block with 64 bytes for each name, so the third name starts at byte 128. Zeroing it
    // makes unused slots read as empty text.
    std::vector<char> buf(CONTROL_MAX_CLIENTS * 64, 0);
    int n = rq.be->list_users(rq.be->user, buf.data(), CONTROL_MAX_CLIENTS);
    ojson r = ok_reply();
    r["users"] = ojson::array();
    // The result is checked against the buffer's capacity as well. A negative result skips the
    // loop and leaves an empty array in an otherwise successful reply.
    for (int i = 0; i < n && i < CONTROL_MAX_CLIENTS; i++) {
        const char *name = buf.data() + i * 64;
        r["users"].push_back(std::string(name, strnlen(name, 64)));
    }
    return dump(r);
}

// ---- statistics and status ---------------------------------------------------------------------

// Which daemon answers: the status client names itself after it.
const char *role_of(const request_t &rq)
{
    return rq.be->server_mode ? "server" : "client";
}

// The state of a path as the stack sees it: the QUIC state, and for an active path whether it is
// held dark (PTOs without an answer) or was set standby.
const char *path_state_label(const halyx_path_stats_t &p)
{
    // Dark is tested first, so a standby path that is also dark shows as "dark".
    if (p.state == 2 && p.dark != 0) return "dark";
    if (p.state == 2 && p.app_status == 1) return "standby";
    return halyx_quic_path_state_name(p.state);
}

// A minimum RTT the path has no sample of yet reads as 0.
uint64_t min_rtt_us(const halyx_path_stats_t &p)
{
    // 4294967295 is the largest 32-bit value. It and anything above read as 0, while a real sample
    // such as 12500 passes unchanged.
    return p.min_rtt_us >= 4294967295ull ? 0 : p.min_rtt_us;
}

std::string cmd_get_stats(const request_t &rq)
{
    halyx_stats_t st{};
    // Filled in after the zeroing and before the call, so the callee finds the size of this
    // build's struct.
    st.struct_size = sizeof st;
    if (rq.be->get_stats(rq.be->user, &st) < 0) return control_error_reply("internal error");
    ojson r = ok_reply();
    r["n_clients"] = rq.be->client_count(rq.be->user);
    r["bytes_tx"] = st.bytes_tx;
    r["bytes_rx"] = st.bytes_rx;
    r["dgram_sent"] = st.dgram_sent;
    r["dgram_recv"] = st.dgram_recv;
    r["dgram_lost"] = st.dgram_lost;
    r["dgram_acked"] = st.dgram_acked;
    r["pkts_lane_tcp"] = st.pkts_lane_tcp;
    r["pkts_lane_dgram"] = st.pkts_lane_dgram;
    r["pkts_lane_raw"] = st.pkts_lane_raw;
    r["pkts_lane_tcp_dropped"] = st.pkts_lane_tcp_dropped;
    r["tcp_flows_active"] = st.tcp_flows_active;
    r["tcp_flows_total"] = st.tcp_flows_total;
    r["tcp_flows_rejected"] = st.tcp_flows_rejected;
    r["raw_markers_active"] = st.raw_markers_active;
    r["dgram_dropped"] = st.dgram_dropped;
    r["dgram_sojourn_dropped"] = st.dgram_sojourn_dropped;
    r["udp_tx_sends"] = st.udp_tx_sends;
    r["udp_tx_datagrams"] = st.udp_tx_datagrams;
    // Read through the back end's pointer at this moment; without a counter the member is still
    // present, as 0.
    r["udp_rx_receives"] = rq.be->udp_rx_receives != nullptr ? *rq.be->udp_rx_receives : 0;
    r["udp_rx_datagrams"] = rq.be->udp_rx_datagrams != nullptr ? *rq.be->udp_rx_datagrams : 0;
    r["uptime_sec"] = rq.be->uptime_sec(rq.be->user);
    r["role"] = role_of(rq);
    return dump(r);
}

// Wall-clock time, to be compared with connected_us. It must not be mixed with the monotonic time
// that the socket code uses for deadlines.
uint64_t wall_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// Joins two lists from the back end: client status, and bytes reinjected on each path. Clients are
// matched by position and paths by id. Every count is clamped before it serves as an index.
std::string cmd_get_status(const request_t &rq)
{
    std::vector<halyx_client_status_t> st(CONTROL_MAX_CLIENTS);
    std::vector<halyx_path_reinject_list_t> rl(CONTROL_MAX_CLIENTS);
    int32_t n = 0;
    // A failed call is reported as no clients, not as an error.
    if (rq.be->get_status(rq.be->user, st.data(), CONTROL_MAX_CLIENTS, &n) < 0 || n < 0) n = 0;
    n = std::min<int32_t>(n, CONTROL_MAX_CLIENTS);
    int nr = rq.be->get_path_reinject(rq.be->user, rl.data(), CONTROL_MAX_CLIENTS);
    nr = std::clamp(nr, 0, CONTROL_MAX_CLIENTS);
    // Taken once, so the connection times in one reply are measured against the same moment.
    const uint64_t now = wall_us();

    ojson r = ok_reply();
    r["n_clients"] = n;
    r["clients"] = ojson::array();
    for (int32_t i = 0; i < n; i++) {
        const halyx_client_status_t &c = st[i];
        ojson o;
        o["user"] = std::string(c.user, strnlen(c.user, sizeof c.user));
        o["endpoint"] = std::string(c.endpoint, strnlen(c.endpoint, sizeof c.endpoint));
        // The subtraction is unsigned, so a start time at or after now would wrap; it gives 0, as
        // does an unset one. Otherwise 2500000 us gives 2 s.
        o["connected_sec"] = c.connected_us != 0 && c.connected_us < now ? (now - c.connected_us) / 1000000u : 0;
        o["bytes_tx"] = c.bytes_tx;
        o["bytes_rx"] = c.bytes_rx;
        // The same clamped number is shown and used for the loop, so n_paths agrees with the
        // length of the array.
        const int np = std::clamp<int32_t>(c.n_paths, 0, HALYX_STATUS_MAX_PATHS);
        o["n_paths"] = np;
        o["paths"] = ojson::array();
        for (int j = 0; j < np; j++) {
            const halyx_path_stats_t &p = c.paths[j];
            uint64_t reinject = 0;
            // A client without a reinject list keeps 0 for its paths.
            if (i < nr) {
                const int cnt = std::clamp<int32_t>(rl[i].count, 0, HALYX_STATUS_MAX_PATHS);
                for (int k = 0; k < cnt; k++) {
                    // The two lists need not hold their paths in the same order, so the id
                    // decides.
                    if (rl[i].entries[k].path_id == p.path_id) {
                        reinject = rl[i].entries[k].reinject_tx_bytes;
                        break;
                    }
                }
            }
            ojson po;
            char iface[16] = "";
            if (rq.be->path_iface == nullptr || rq.be->path_iface(rq.be->user, i, p.path_id, iface, sizeof iface) <= 0) {
                // Wipes what a failed call may have left in the buffer, so the member becomes
                // empty text.
                iface[0] = '\0';
            }
            po["path_id"] = p.path_id;
            po["srtt_ms"] = p.srtt_us / 1000;
            // Whole milliseconds, cut and not rounded: 12500 us shows as 12. The exact value
            // follows in min_rtt_us.
            po["min_rtt_ms"] = min_rtt_us(p) / 1000;
            po["cwnd"] = p.cwnd;
            po["in_flight"] = p.in_flight;
            po["bytes_tx"] = p.bytes_tx;
            po["bytes_rx"] = p.bytes_rx;
            po["pkt_sent"] = p.pkt_sent;
            po["pkt_recv"] = p.pkt_recv;
            po["pkt_lost"] = p.pkt_lost;
            po["state"] = static_cast<uint32_t>(p.state);
            po["state_label"] = path_state_label(p);
            po["reinject_tx_bytes"] = reinject;
            po["iface"] = std::string(iface, strnlen(iface, sizeof iface));
            po["srtt_us"] = p.srtt_us;
            po["min_rtt_us"] = min_rtt_us(p);
            // The peer's address on the path, where the daemon knows it (a server: its client's).
            char peer[64] = "";
            // Unlike "iface", which is present even when empty, "peer" is left out when it is
            // unknown.
            if (rq.be->path_peer != nullptr && rq.be->path_peer(rq.be->user, i, p.path_id, peer, sizeof peer) > 0) {
                po["peer"] = std::string(peer, strnlen(peer, sizeof peer));
            }
            o["paths"].push_back(std::move(po));
        }
        r["clients"].push_back(std::move(o));
    }
    r["role"] = role_of(rq);
    return dump(r);
}

std::string cmd_get_build_info(const request_t &rq)
{
    const char *v = rq.be->version(rq.be->user);
    ojson r = ok_reply();
    // Assigning a null C string to a JSON value would be undefined, so a missing name is replaced
    // first.
    r["version"] = v != nullptr ? v : "unknown";
    const char *s = rq.be->scheduler_name(rq.be->user);
    r["scheduler"] = s != nullptr ? s : "unknown";
    r["fec_enabled"] = 0;
    return dump(r);
}

std::string cmd_get_fec_stats(const request_t &rq)
{
    std::string name, err;
    member m = get_string(rq.doc, "user", 63, &name, &err);
    if (m == member::bad) return control_error_reply(err.c_str());
    if (m == member::absent) return control_error_reply("user required");
    // The lookup decides just which error is sent; a known user gets an error reply too.
    if (rq.be->get_fec_stats(rq.be->user, name.c_str()) == 0) return control_error_reply("user not found");
    return control_error_reply("fec not built");
}

// The back end is called but its result is dropped, so the answer is the same error each time.
std::string cmd_get_all_fec_stats(const request_t &rq)
{
    (void)rq.be->list_fec_stats(rq.be->user);
    return control_error_reply("fec not built");
}

// Three decimals, as the reply has always shown these figures.
double ms3(double v)
{
    // 1.23456 becomes 1234.56, is rounded to 1235 and ends as 1.235. JSON has no form for infinity
    // or NaN, so those become 0.
    return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : 0.0;
}

std::string cmd_get_reorder_stats(const request_t &rq)
{
    halyx_reorder_stats_t s{};
    if (rq.be->get_reorder_stats(rq.be->user, &s) < 0) return control_error_reply("internal error");
    ojson o;
    o["gap_count"] = s.gap_count;
    o["gap_filled_count"] = s.gap_filled_count;
    o["gap_timeout_count"] = s.gap_timeout_count;
    o["gap_overflow_count"] = s.gap_overflow_count;
    o["gap_demote_count"] = s.gap_demote_count;
    o["gap_reset_count"] = s.gap_reset_count;
    o["ack_demote_count"] = s.ack_demote_count;
    o["too_late_drop_count"] = s.too_late_drop_count;
    o["too_far_ahead_drop_count"] = s.too_far_ahead_drop_count;
    o["duplicate_drop_count"] = s.duplicate_drop_count;
    o["pool_drop_count"] = s.pool_drop_count;
    o["per_flow_limit_drop_count"] = s.per_flow_limit_drop_count;
    o["reset_discard_count"] = s.reset_discard_count;
    o["delivered_count"] = s.delivered_count;
    // 0.99 asks for the 99th percentile. The buffered figure below comes from a separate function
    // with the same argument.
    o["added_latency_p99_ms"] = ms3(reorder_stats_latency_ms(&s, 0.99));
    // Stored in microseconds: 1234 becomes 1.234 ms. The cast comes first, as an integer division
    // would lose the fraction.
    o["added_latency_max_ms"] = ms3(static_cast<double>(s.added_latency_max_us) / 1000.0);
    o["added_latency_buffered_p99_ms"] = ms3(reorder_stats_buffered_latency_ms(&s, 0.99));
    ojson r = ok_reply();
    r["reorder"] = std::move(o);
    return dump(r);
}

struct command_t {
    const char *name;
    handler_fn fn;
};

// A new command needs a handler above and a row here. Names are compared exactly, including case,
// and the first match wins.
const command_t kCommands[] = {
    {"add_path", cmd_add_path},
    {"set_path_weight", cmd_set_path_weight},
    {"set_path_dscp_mask", cmd_set_path_dscp_mask},
    {"remove_path", cmd_remove_path},
    {"list_paths", cmd_list_paths},
    {"add_user", cmd_add_user},
    {"set_user_fixed_ip", cmd_set_user_fixed_ip},
    {"remove_user", cmd_remove_user},
    {"list_users", cmd_list_users},
    {"get_stats", cmd_get_stats},
    {"get_status", cmd_get_status},
    {"get_build_info", cmd_get_build_info},
    {"get_fec_stats", cmd_get_fec_stats},
    {"get_all_fec_stats", cmd_get_all_fec_stats},
    {"get_reorder_stats", cmd_get_reorder_stats},
};

}  // namespace

// The text is copied and escaped into the reply, so callers may pass a pointer into a temporary
// string. The socket code uses this for its own refusals and adds the newline itself.
std::string control_error_reply(const char *text)
{
    ojson r;
    r["ok"] = false;
    r["error"] = text;
    return dump(r);
}

// Returns how many bytes the request takes from the start of the buffer, leading blanks included,
// or 0 while more input is needed. It keeps no state and scans from the beginning on each call.
size_t control_request_end(const char *text, size_t len)
{
    size_t i = 0;
    while (i < len && is_blank(text[i])) i++;
    if (i == len) return 0;
    // Anything but an object is taken up to its newline, so that the parser can reject it at once
    // instead of the peer waiting for the idle timeout.
    if (text[i] != '{') {
        const void *nl = std::memchr(text + i, '\n', len - i);
        return nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char *>(nl) - text) + 1;
    }
    size_t depth = 0;
    bool in_string = false;
    // Braces inside strings do not count: in {"a":"}"} the one at index 6 is skipped, and the one
    // at index 8 closes the object, giving 9.
    for (; i < len; i++) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Steps over the escaped character, so an escaped quote does not end the string.
                // If the backslash is the last byte so far, the loop ends and more input is
                // awaited.
                i++;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}') {
            // depth is at least 1 here, because the scan starts on an opening brace and returns as
            // soon as it is back at 0.
            if (--depth == 0) return i + 1;
        }
    }
    return 0;
}

std::string control_handle(std::string_view request, const control_backend_t *be)
{
    json doc;
    std::string err;
    // Valid JSON that is not an object, such as a number or an array, gets the same answer as
    // broken text.
    if (json_parse(request, &doc, &err) != 0 || !doc.is_object()) return control_error_reply("invalid JSON");
    auto it = doc.find("cmd");
    if (it == doc.end() || !it->is_string()) return control_error_reply("missing cmd");
    const auto &cmd = it->get_ref<const std::string &>();
    // Holds a reference to doc, which stays alive until the handler has returned its finished
    // string.
    const request_t rq{doc, be};
    for (const auto &c : kCommands) {
        if (cmd == c.name) return c.fn(rq);
    }
    return control_error_reply("unknown cmd");
}
