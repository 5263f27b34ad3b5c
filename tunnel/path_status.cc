// The status records' paths, from the connection's live-path list and its statistics.
#include "tunnel/path_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_path.h"

namespace {

// More than a status shows: a connection with more live paths lists the first of them.
constexpr uint32_t kLiveMax = 16;

void fill_one(const fnr_path_metrics_t &p, halyx_path_stats_t *o)
{
    *o = halyx_path_stats_t{};
    o->struct_size = sizeof *o;
    o->path_id = p.path_id;
    o->srtt_us = p.path_srtt;
    o->min_rtt_us = p.path_min_rtt;
    o->cwnd = p.path_cwnd;
    o->in_flight = p.path_bytes_in_flight;
    o->bytes_tx = p.path_send_bytes;
    o->bytes_rx = p.path_recv_bytes;
    o->pkt_sent = p.path_pkt_send_count;
    o->pkt_recv = p.path_pkt_recv_count;
    o->pkt_lost = p.path_lost_count;
    o->state = p.path_state;
    // Standby when either side set it so (a client's backup path reads standby on its server too).
    o->app_status = p.path_send_status != 0 ? p.path_send_status : p.path_app_status;
    o->dark = p.path_dark;
}

}  // namespace

void status_fill_paths(fnr_engine_t *engine, const fnr_cid_t *cid, halyx_client_status_t *out)
{
    out->bytes_tx = 0;
    out->bytes_rx = 0;
    out->n_paths = 0;
    if (engine == nullptr || cid == nullptr) {
        return;
    }
    // The totals over every path the connection had, those that closed included; each direction
    // on its own (the statistics' total_app_bytes counts both).
    fnr_conn_stats_t st = fnr_conn_get_stats(engine, cid);
    for (uint32_t i = 0; i < st.paths_info_count && st.paths_info != nullptr; i++) {
        out->bytes_tx += st.paths_info[i].path_send_bytes;
        out->bytes_rx += st.paths_info[i].path_recv_bytes;
    }
    fnr_conn_stats_free(&st);
    // The paths that live, from their creation: a closed one (a link that went and came back has
    // a new one) is no path of the connection any more.
    fnr_path_live_t live[kLiveMax];
    uint32_t count = 0;
    if (fnr_conn_get_live_paths(engine, cid, live, kLiveMax, &count) != 0) {
        return;
    }
    for (uint32_t i = 0; i < count && i < kLiveMax && out->n_paths < HALYX_STATUS_MAX_PATHS; i++) {
        fill_one(live[i].metrics, &out->paths[out->n_paths++]);
    }
}

int status_path_peer_text(fnr_engine_t *engine, const fnr_cid_t *cid, uint64_t path_id, char *out, size_t size)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    out[0] = '\0';
    fnr_path_live_t live[kLiveMax];
    uint32_t count = 0;
    if (engine == nullptr || cid == nullptr || fnr_conn_get_live_paths(engine, cid, live, kLiveMax, &count) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < count && i < kLiveMax; i++) {
        const fnr_path_live_t &e = live[i];
        if (e.metrics.path_id != path_id || e.peer_addr_len == 0) {
            continue;
        }
        char ip[INET6_ADDRSTRLEN] = "";
        sockaddr_storage ss{};
        memcpy(&ss, e.peer_addr, e.peer_addr_len < sizeof ss ? e.peer_addr_len : sizeof ss);
        if (ss.ss_family == AF_INET && e.peer_addr_len >= sizeof(sockaddr_in)) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
            inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
            snprintf(out, size, "%s:%u", ip, ntohs(a->sin_port));
            return 1;
        }
        if (ss.ss_family == AF_INET6 && e.peer_addr_len >= sizeof(sockaddr_in6)) {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
            if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
                inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
                snprintf(out, size, "%s:%u", ip, ntohs(a->sin6_port));
            } else {
                inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
                snprintf(out, size, "[%s]:%u", ip, ntohs(a->sin6_port));
            }
            return 1;
        }
    }
    return 0;
}
