// Server liveness: the client notices a server that has gone (killed, crashed, its host or every
// link dead) from the silence of every path, instead of at the idle timeout.
//
// A path "waits" while it has bytes in flight: ack-eliciting packets the server has not
// acknowledged. A server that lives acknowledges within a round trip and a few PTOs on at least
// one path; one that is gone sends nothing at all, while the PTO probes keep every path waiting.
// So the verdict is: no datagram received on any path since every usable path began waiting, for
// longer than the bound. One path going dark while another still brings datagrams is the path
// layer's business (failover), and an idle client has nothing in flight: its keep-alive PING puts
// something in flight, and the answer to it (or its absence) decides.
#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_path.h"
#include "tunnel/client.h"

namespace {

enum class Paths { none_usable, some_idle, all_waiting };

// The public path states (fnr_path_metrics_t.path_state): a path counts from its validation to
// its close; one not yet started sends nothing and cannot wait.
constexpr uint8_t kPathValidating = 1;
constexpr uint8_t kPathActive = 2;

// Whether every usable path of the connection waits for acknowledgements; *srtt the largest
// smoothed RTT among them, *refused the sends our own stack refused so far.
Paths paths_waiting(halyx_client_t *c, const client_tunnel_t *t, uint64_t *srtt, uint32_t *refused)
{
    fnr_conn_stats_t st = fnr_conn_get_stats(c->engine, &t->cid);
    uint32_t usable = 0, waiting = 0;
    *srtt = st.srtt;
    *refused = st.write_refused_count;
    for (uint32_t i = 0; st.paths_info != nullptr && i < st.paths_info_count; i++) {
        const fnr_path_metrics_t &p = st.paths_info[i];
        if (p.path_state != kPathValidating && p.path_state != kPathActive)
            continue;
        usable++;
        waiting += p.path_bytes_in_flight > 0 ? 1 : 0;
        if (p.path_srtt > *srtt)
            *srtt = p.path_srtt;
    }
    fnr_conn_stats_free(&st);
    if (usable == 0)
        return Paths::none_usable;
    return waiting == usable ? Paths::all_waiting : Paths::some_idle;
}

} // namespace

uint64_t client_silence_bound_us(uint64_t srtt_us)
{
    const uint64_t by_rtt = srtt_us * HALYX_CLIENT_SILENCE_SRTTS;
    return by_rtt > HALYX_CLIENT_SILENCE_MIN_US ? by_rtt : HALYX_CLIENT_SILENCE_MIN_US;
}

uint64_t client_liveness_deadline_us(const halyx_client_t *c)
{
    const client_tunnel_t *t = c->tunnel;
    if (t == nullptr || t->silent_since_us == 0)
        return 0;
    return t->silent_since_us + t->silence_bound_us;
}

void client_check_server_alive(halyx_client_t *c, uint64_t now)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || c->engine == nullptr || c->shutting_down || t->local_close)
        return;
    if (c->state != HALYX_STATE_TUNNEL_READY && c->state != HALYX_STATE_ESTABLISHED)
        return;
    if (t->rx_count != t->rx_seen || t->rx_seen_us == 0) {
        // The server spoke since the last look.
        t->rx_seen = t->rx_count;
        t->rx_seen_us = now;
        t->silent_since_us = 0;
        return;
    }
    if (now < t->rx_seen_us + HALYX_CLIENT_SILENCE_PROBE_US)
        return;
    uint64_t srtt = 0;
    uint32_t refused = 0;
    const Paths paths = paths_waiting(c, t, &srtt, &refused);
    // Sends that our own stack refuses (a firewall rule in our OUTPUT chain) never reached the
    // server: its silence says nothing then, and counts only from the last refusal on.
    const bool refusing = refused != t->refused_seen;
    t->refused_seen = refused;
    if (paths != Paths::all_waiting || refusing) {
        t->silent_since_us = 0;
        return;
    }
    if (t->silent_since_us == 0) {
        t->silent_since_us = now;
        t->silence_bound_us = client_silence_bound_us(srtt);
        return;
    }
    if (now - t->silent_since_us < t->silence_bound_us)
        return;
    client_log(c, HALYX_LOG_WARN,
               "server not answering: nothing received on any path for %llu ms while every path waits for "
               "acknowledgements; closing the connection to reconnect",
               (unsigned long long)((now - t->rx_seen_us) / 1000));
    client_report_tunnel_closed(t, HALYX_ERR_CLOSED);
    client_close_connection(c);
}
