// A daemon stand-in behind the control API's back-end table: it records every call and answers
// with values the test sets.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/control_commands.h"

namespace halyx::test {

// Serves as the object behind a back-end table of function pointers: backend() fills the table
// with captureless lambdas, and each one that needs state gets this object back through its user
// pointer. Queries answer from the fields, while the setters, and get_fec_stats, append one line
// of text to calls before they return a result code. Most fields are read at call time, so a test
// can change them after building the table. The table holds this object's address and those of its
// two counters, so the object must outlive the table and stay where it is. fake_client builds
// records that fit the status list.
struct FakeDaemon {
    bool server = true;
    halyx_stats_t stats{};
    int32_t clients = 0;
    uint64_t uptime = 0;
    std::vector<halyx_client_status_t> status;
    std::vector<halyx_path_reinject_list_t> reinject;
    halyx_reorder_stats_t reorder{};
    int reorder_rc = 0;
    std::vector<std::string> users;
    std::vector<std::string> paths;
    // A call does not reset it: the value answers setter after setter until the test changes it.
    int rc = 0;                  // result of the next setter call
    // Kept apart from rc so that add_user can succeed while setting the address fails, or the
    // reverse.
    int fixed_ip_rc = 0;
    int fec_user_rc = -1;        // get_fec_stats: 0 = no such user
    uint64_t rx_receives = 0, rx_datagrams = 0;
    std::vector<std::pair<uint64_t, std::string>> path_ifaces;   // QUIC path ID -> interface
    std::vector<std::pair<uint64_t, std::string>> path_peers;    // QUIC path ID -> peer address
    std::vector<std::string> calls;   // "name(arg,arg...)"

    // The cast is valid only for the pointer that backend() stores in be.user.
    static FakeDaemon *me(void *u) { return static_cast<FakeDaemon *>(u); }
    void call(const std::string &c) { calls.push_back(c); }

    control_backend_t backend()
    {
        control_backend_t be{};
        be.user = this;
        // Copied here, unlike the fields read through the user pointer: set server before calling
        // backend(), as a later change does not reach a table already built.
        be.server_mode = server;
        // The counters are handed over by address, so new values show through without rebuilding
        // the table.
        be.udp_rx_receives = &rx_receives;
        be.udp_rx_datagrams = &rx_datagrams;
        be.version = [](void *) { return "9.8.7"; };
        be.get_stats = [](void *u, halyx_stats_t *out) {
            *out = me(u)->stats;
            return 0;
        };
        be.client_count = [](void *u) { return me(u)->clients; };
        be.uptime_sec = [](void *u) { return me(u)->uptime; };
        be.scheduler_name = [](void *) { return "wlb"; };
        be.get_status = [](void *u, halyx_client_status_t *out, int32_t max, int32_t *count) {
            auto &s = me(u)->status;
            *count = static_cast<int32_t>(std::min<size_t>(s.size(), static_cast<size_t>(max)));
            for (int32_t i = 0; i < *count; i++) out[i] = s[i];
            return 0;
        };
        be.get_path_reinject = [](void *u, halyx_path_reinject_list_t *out, int32_t max) {
            auto &r = me(u)->reinject;
            int n = static_cast<int>(std::min<size_t>(r.size(), static_cast<size_t>(max)));
            for (int i = 0; i < n; i++) out[i] = r[i];
            return n;
        };
        // Looks up by path ID alone and ignores the client argument; with duplicate IDs the first
        // entry wins. Without a match it returns 0 and leaves out untouched.
        be.path_iface = [](void *u, int32_t, uint64_t id, char *out, size_t size) {
            for (const auto &[pid, name] : me(u)->path_ifaces) {
                if (pid == id) {
                    // Cuts a long name to size - 1 characters and still returns 1.
                    std::snprintf(out, size, "%s", name.c_str());
                    return 1;
                }
            }
            return 0;
        };
        be.path_peer = [](void *u, int32_t, uint64_t id, char *out, size_t size) {
            for (const auto &[pid, peer] : me(u)->path_peers) {
                if (pid == id) {
                    std::snprintf(out, size, "%s", peer.c_str());
                    return 1;
                }
            }
            return 0;
        };
        be.get_reorder_stats = [](void *u, halyx_reorder_stats_t *out) {
            *out = me(u)->reorder;
            // The record has been copied by now, so out is filled even when the code reports a
            // failure.
            return me(u)->reorder_rc;
        };
        be.get_fec_stats = [](void *u, const char *name) {
            me(u)->call(std::string("get_fec_stats(") + name + ")");
            return me(u)->fec_user_rc;
        };
        be.list_fec_stats = [](void *) { return -1; };
        be.list_users = [](void *u, char *buf, int32_t n) {
            auto &us = me(u)->users;
            int k = static_cast<int>(std::min<size_t>(us.size(), static_cast<size_t>(n)));
            // n counts rows of 64 bytes, so user 2 starts at byte 128. The last byte of a row is
            // not written, so the caller must have zeroed it for names of 63 characters or more.
            for (int i = 0; i < k; i++) std::strncpy(buf + i * 64, us[i].c_str(), 63);
            return k;
        };
        be.add_user = [](void *u, const char *name, const char *key) {
            // For example "add_user(alice,k1)". Both strings are joined to a std::string and so
            // must not be null.
            me(u)->call(std::string("add_user(") + name + "," + key + ")");
            return me(u)->rc;
        };
        be.remove_user = [](void *u, const char *name) {
            me(u)->call(std::string("remove_user(") + name + ")");
            return me(u)->rc;
        };
        be.set_user_fixed_ip = [](void *u, const char *name, const char *addr) {
            // An empty address stays visible in the record, as in "set_user_fixed_ip(bob,)".
            me(u)->call(std::string("set_user_fixed_ip(") + name + "," + addr + ")");
            return me(u)->fixed_ip_rc;
        };
        be.set_client_path_weight = [](void *u, const char *name, uint64_t id, uint32_t w) {
            // The recorded word is shorter than the table entry's name, and tests must match this
            // text: "path_weight(alice,1,50)".
            me(u)->call("path_weight(" + std::string(name) + "," + std::to_string(id) + "," + std::to_string(w) + ")");
            return me(u)->rc;
        };
        be.set_client_path_dscp_mask = [](void *u, const char *name, uint64_t id, uint64_t m) {
            // The mask is recorded in decimal: 0xff appears as 255.
            me(u)->call("path_dscp(" + std::string(name) + "," + std::to_string(id) + "," + std::to_string(m) + ")");
            return me(u)->rc;
        };
        be.set_client_label_weight = [](void *u, const char *name, const char *iface, uint32_t w) {
            me(u)->call("label_weight(" + std::string(name) + "," + iface + "," + std::to_string(w) + ")");
            return me(u)->rc;
        };
        be.set_client_label_dscp_mask = [](void *u, const char *name, const char *iface, uint64_t m) {
            me(u)->call("label_dscp(" + std::string(name) + "," + iface + "," + std::to_string(m) + ")");
            return me(u)->rc;
        };
        be.add_path = [](void *u, const char *iface, int backup) {
            me(u)->call("add_path(" + std::string(iface) + "," + std::to_string(backup) + ")");
            return me(u)->rc;
        };
        be.remove_path = [](void *u, const char *iface) {
            me(u)->call("remove_path(" + std::string(iface) + ")");
            return me(u)->rc;
        };
        be.list_paths = [](void *u, char (*out)[16], int room) {
            auto &p = me(u)->paths;
            int k = static_cast<int>(std::min<size_t>(p.size(), static_cast<size_t>(room)));
            // Rows are 16 bytes here, with the last byte again left to the caller.
            for (int i = 0; i < k; i++) std::strncpy(out[i], p[i].c_str(), 15);
            return k;
        };
        be.set_path_weight = [](void *u, const char *iface, uint32_t w) {
            // No client name in this form, which tells it from the path_weight and label_weight
            // records.
            me(u)->call("weight(" + std::string(iface) + "," + std::to_string(w) + ")");
            return me(u)->rc;
        };
        be.set_path_dscp_mask = [](void *u, const char *iface, uint64_t m) {
            me(u)->call("dscp(" + std::string(iface) + "," + std::to_string(m) + ")");
            return me(u)->rc;
        };
        return be;
    }
};

// A status record of one client with `n` paths; path i has id i, srtt (i+1)*10 ms.
inline halyx_client_status_t fake_client(const char *user, const char *endpoint, uint64_t connected_us, int n)
{
    halyx_client_status_t s{};
    s.struct_size = sizeof s;
    // Copying one byte less than the field keeps the final zero from the initialisation above, so
    // a long name is cut but still terminated.
    std::strncpy(s.user, user, sizeof s.user - 1);
    std::strncpy(s.endpoint, endpoint, sizeof s.endpoint - 1);
    s.connected_us = connected_us;
    s.bytes_tx = 1536;
    // 3 MiB, that is 3145728 bytes.
    s.bytes_rx = 3u << 20;
    s.n_paths = n;
    // n is not checked against the size of s.paths, so the caller must keep within it.
    for (int i = 0; i < n; i++) {
        halyx_path_stats_t &p = s.paths[i];
        p.struct_size = sizeof p;
        p.path_id = static_cast<uint64_t>(i);
        // The extra 999 us tells truncation from rounding: path 0 has 10999 us, which is 10 ms
        // when truncated but 11 when rounded.
        p.srtt_us = static_cast<uint64_t>(i + 1) * 10000 + 999;
        p.min_rtt_us = static_cast<uint64_t>(i + 1) * 5000;
        p.cwnd = i == 0 ? 1048576 : 65536;
        p.in_flight = 100;
        // Path counters are the same on each path and do not add up to the client's totals: two
        // paths give 2000 bytes sent against 1536 above.
        p.bytes_tx = 1000;
        p.bytes_rx = 2000;
        p.pkt_sent = 10;
        p.pkt_recv = 20;
        p.pkt_lost = 1;
        p.state = 2;
    }
    return s;
}

}  // namespace halyx::test
