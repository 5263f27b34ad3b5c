// The tunnel client object: create and destroy, the connection attempt, the seven client states
// with their bookkeeping, reconnection with exponential backoff, the handshake-stall rotation to
// the next usable path, the tick and the interest computation.
#include "tunnel/client.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_engine_config.h"
#include "tunnel/conn_settings.h"
#include "tunnel/keys.h"
#include "tunnel/deadline_heap.h"
#include "tunnel/reorder.h"

namespace {

// The engine's clock callback takes no argument: the host clock is kept process-wide.
halyx_clock_fn g_clock = nullptr;
// Belongs to g_clock: create sets the two together, and destroy clears them together, if they are
// still the ones this client installed.
void *g_clock_user = nullptr;

uint64_t wall_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The seconds are widened before the multiplication, so the product cannot overflow a narrower
    // time_t. The value follows the system's wall clock and can jump when that is set.
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

uint64_t cb_engine_clock()
{
    // The pointer is looked up on each call, so an engine that was given this callback falls back
    // to wall time once destroy has cleared g_clock.
    return g_clock != nullptr ? g_clock(g_clock_user) : wall_us();
}

void cb_set_event_timer(uint64_t wake_after, void *user)
{
    // What is stored is a delay in microseconds, not a point in time: halyx_client_get_interest
    // divides it by 1000 and compares it with other delays.
    static_cast<halyx_client_t *>(user)->engine_wake_us = wake_after;
}

void cb_save_token(const uint8_t *, uint32_t, void *) {}
void cb_save_string(const char *, size_t, void *) {}

int cb_cert_verify(const unsigned char *[], const size_t[], size_t, void *user)
{
    // The connection's user data is the tunnel record.
    auto *t = static_cast<client_tunnel_t *>(user);
    // Returning 0 accepts the certificate, and that happens just for a client configured as
    // insecure. Every other call ends in -1, with a log line when there is a record to log
    // through.
    if (t != nullptr && t->client->cfg.insecure)
        return 0;
    if (t != nullptr)
        client_log(t->client, HALYX_LOG_ERROR, "TLS certificate verification failed");
    return -1;
}

// Declared ahead because h3_callbacks takes its address, while its body needs the reconnection
// helpers defined further down.
int cb_h3_conn_close(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *user);

fnr_h3_callbacks_t h3_callbacks()
{
    // Value-initialised, so a notify that is not assigned below stays null.
    fnr_h3_callbacks_t cbs{};
    cbs.h3c_cbs.h3_conn_create_notify = cb_h3_conn_create;
    cbs.h3c_cbs.h3_conn_close_notify = cb_h3_conn_close;
    cbs.h3c_cbs.h3_conn_handshake_finished = cb_h3_conn_handshake_finished;
    cbs.h3r_cbs.h3_request_close_notify = cb_h3_request_close;
    cbs.h3r_cbs.h3_request_read_notify = cb_h3_request_read;
    cbs.h3r_cbs.h3_request_write_notify = cb_h3_request_write;
    cbs.h3r_cbs.h3_request_closing_notify = cb_h3_request_closing;
    cbs.h3_ext_dgram_cbs.dgram_read_notify = cb_dgram_read;
    cbs.h3_ext_dgram_cbs.dgram_write_notify = cb_dgram_write;
    cbs.h3_ext_dgram_cbs.dgram_acked_notify = cb_dgram_acked;
    cbs.h3_ext_dgram_cbs.dgram_lost_notify = cb_dgram_lost;
    cbs.h3_ext_dgram_cbs.dgram_mss_updated_notify = cb_dgram_mss_updated;
    return cbs;
}

const char *primary_iface(const halyx_client_t *c)
{
    // A negative primary means none has been chosen yet and stands for slot 0, the same reading
    // client_connect uses.
    int i = c->primary < 0 ? 0 : c->primary;
    return i < c->path_count && c->paths[i].iface[0] != 0 ? c->paths[i].iface : "?";
}

// The engine calls back synchronously, and a close notice can free c->tunnel during the run.
// Callers must read c->tunnel again afterwards and not keep an older pointer.
void run_engine(halyx_client_t *c)
{
    if (c->engine != nullptr)
        fnr_engine_main_logic(c->engine);
}

// Schedules the next attempt after attempts so far; returns the delay in seconds (rounded up).
// After an attempt made at once (reconnect_now) the back-off runs from the end of the tunnel, as
// if that attempt had not been made: the first regular attempt comes one interval after the end,
// at once when the attempt took that long, then the doubling as before. A server that takes a few
// seconds to come back, too late for the attempt at once, is met by that first regular attempt.
int schedule_reconnect(halyx_client_t *c)
{
    const uint64_t now = client_now_us(c);
    // The delay is computed from the count before it is raised, so the first regular attempt is
    // asked for with 0 attempts so far.
    const int delay = client_reconnect_delay_s(c->cfg.reconnect_interval_sec, c->reconnect_attempts);
    c->reconnect_attempts++;
    // With a tunnel that ended at 100 s and a delay of 5 s, an immediate attempt that fails at 102
    // s gives 105 s, so 3 is returned. If it fails at 107 s, the 105 s is already past and the
    // next attempt is due at once.
    uint64_t at = (c->backoff_from_us != 0 ? c->backoff_from_us : now) + (uint64_t)delay * 1000000u;
    // Used for one schedule and then dropped, so later failures count their delay from the moment
    // they fail.
    c->backoff_from_us = 0;
    if (at < now)
        at = now;
    c->reconnect_at_us = at;
    // Rounding up keeps a wait of 2.3 s from being announced as 2; it is reported as 3, and 0
    // means due now.
    return (int)((at - now + 999999u) / 1000000u);
}

// A tunnel that had been up for a while and that the server ended (its CONNECTION_CLOSE when it
// stops, a stateless reset after its restart) is followed by an attempt at once: the server is
// back, or coming back, and the back-off is for attempts that fail. A server that ends every
// tunnel soon after it is up meets the back-off as before.
constexpr uint64_t kLiveTunnelUs = 2000000;

bool peer_ended_live_tunnel(const halyx_client_t *c, const client_tunnel_t *t)
{
    // up_since_us has to be tested for 0 first: a tunnel that never became ready would otherwise
    // seem to have been up since time 0 and pass the two-second test. One that was up for 1.5 s
    // goes to the back-off.
    return !t->local_close && t->up_since_us != 0 && client_now_us(c) - t->up_since_us >= kLiveTunnelUs;
}

// A connection closed because it ran out of path IDs is followed by an attempt at once too: the
// server is fine, and the new connection has every path ID again.
//
// The attempt after such an end: now, an extra one that takes no place in the back-off.
int reconnect_now(halyx_client_t *c)
{
    // Remembers the end of the tunnel for schedule_reconnect, in case this extra attempt fails.
    // reconnect_attempts is left alone, so the doubling does not advance. The attempt itself is
    // made by a tick that finds reconnect_at_us reached.
    c->backoff_from_us = client_now_us(c);
    c->reconnect_at_us = c->backoff_from_us;
    return 0;
}

// The one place where a running attempt ends: it reports the closure, frees the record and then
// either settles in CLOSED or arms the reconnect timer. The steps that want a new connection just
// ask for a close and leave the rest to this notice.
int cb_h3_conn_close(fnr_h3_conn_t *h3c, const fnr_cid_t *, void *user)
{
    auto *t = static_cast<client_tunnel_t *>(user);
    if (t == nullptr)
        return 0;
    halyx_client_t *c = t->client;
    // client_connect stores the record in c->tunnel after fnr_h3_connect has succeeded, so a
    // mismatch here marks a record that was never installed.
    if (c->tunnel != t) {
        // A connect call that failed after the HTTP/3 object was built: client_connect frees the
        // record and reports the failure itself.
        t->h3c = nullptr;
        return 0;
    }
    client_log(c, HALYX_LOG_INFO, "connection closed (errno=%d)", (int)fnr_h3_conn_get_error(h3c));
    client_report_tunnel_closed(t, HALYX_ERR_CLOSED);
    // So is a tunnel dropped for a local fault (halyx_client_tun_lost): the server did nothing;
    // and one that ran out of path IDs (renew).
    const bool at_once = peer_ended_live_tunnel(c, t) || c->tun_lost != 0 || t->renew;
    // The mark covers one closure. Left set, it would let a later, unrelated one skip the back-off
    // too.
    c->tun_lost = 0;
    client_tunnel_free(c);
    // shutting_down is set before the engine is run for the last time, so a close notice arriving
    // during shutdown or destroy ends here and arms no timer.
    if (c->shutting_down || !c->cfg.reconnect_enable) {
        client_set_state(c, HALYX_STATE_CLOSED);
        return 0;
    }
    int delay = at_once ? reconnect_now(c) : schedule_reconnect(c);
    client_log(c, HALYX_LOG_INFO, "reconnecting in %d seconds (attempt %d)...", delay, c->reconnect_attempts);
    client_set_state(c, HALYX_STATE_RECONNECTING);
    if (c->cbs.reconnect_scheduled != nullptr)
        c->cbs.reconnect_scheduled(delay, c->user);
    return 0;
}

// Runs from the tick once reconnect_at_us has passed. It resets every path slot, picks the next
// path as primary and starts one connection attempt on it.
void reconnect_attempt(halyx_client_t *c)
{
    // Disarms the timer. If the attempt cannot start, schedule_reconnect arms it anew; if it
    // starts, the close notice does so later.
    c->reconnect_at_us = 0;
    client_log(c, HALYX_LOG_INFO, "attempting reconnection (attempt %d)...", c->reconnect_attempts);
    // While this is 0, halyx_client_get_interest leaves the path retry and stability deadlines out
    // of the timeout.
    c->ready_for_paths = 0;
    path_event_ctx_t ctx{PATH_RESULT_OK, 0, 0, client_now_us(c)};
    int32_t flags[HALYX_MAX_PATHS] = {};
    for (int i = 0; i < c->path_count; i++) {
        path_slot_t *s = &c->paths[i];
        s->watchdog_at_us = 0;
        // The slots carry state of the connection that ended, so each is told of the reset before
        // one of them is chosen for the new connection.
        path_on_event(c, s, PATH_EV_CONN_RESET, &ctx);
        // A slot with no flag is an ordinary candidate. A detached slot is marked unusable, and an
        // attached backup carries a second bit as well, so the selection can tell it from a path
        // that is not there.
        if (!s->attached)
            flags[i] = PATH_ROT_UNUSABLE;
        else if (s->is_backup)
            flags[i] = PATH_ROT_UNUSABLE | PATH_ROT_BACKUP;
    }
    c->primary = client_next_path_index(c->primary, flags, c->path_count);
    client_log(c, HALYX_LOG_INFO, "reconnect: using path[%d] iface=%s", c->primary, primary_iface(c));
    // On failure the state stays RECONNECTING with a new time armed, so a later tick tries again
    // and rotates once more from the primary just chosen.
    if (client_connect(c) != 0) {
        int delay = schedule_reconnect(c);
        client_log(c, HALYX_LOG_INFO, "reconnect failed, retrying in %ds (attempt %d)", delay,
                   c->reconnect_attempts);
        if (c->cbs.reconnect_scheduled != nullptr)
            c->cbs.reconnect_scheduled(delay, c->user);
        return;
    }
    // The state moves before the engine runs, because the run can call back and change it, for
    // instance to RECONNECTING on a close. Set afterwards, CONNECTING would overwrite that.
    client_set_state(c, HALYX_STATE_CONNECTING);
    run_engine(c);
}

void settings_log(void *user, int32_t level, const char *line)
{
    // The line goes through "%s" so that a percent sign in it is not read as a format.
    client_log(static_cast<const halyx_client_t *>(user), level, "%s", line);
}

// Milliseconds from now to `at` (at least 1).
int64_t ms_until(uint64_t at, uint64_t now)
{
    // Also guards the unsigned subtraction below, which would wrap to a huge wait for a time
    // already past.
    if (at <= now)
        return 1;
    // Rounds down, so 1999 us gives 1 ms. A caller may wake slightly early and then simply be
    // given another short wait.
    int64_t ms = (int64_t)((at - now) / 1000);
    return ms < 1 ? 1 : ms;
}

} // namespace

uint64_t client_now_us(const halyx_client_t *c)
{
    if (c != nullptr && c->cfg.clock != nullptr)
        return c->cfg.clock(c->cfg.clock_user);
    return wall_us();
}

void client_set_state(halyx_client_t *c, uint32_t state)
{
    uint32_t old = c->state;
    if (old == state)
        return;
    // Leaving CONNECTING stops the handshake-stall timer, which both the tick and the interest
    // computation read from this field.
    if (old == HALYX_STATE_CONNECTING)
        c->handshake_start_us = 0;
    if (old == HALYX_STATE_ESTABLISHED)
        c->established_us = 0;
    c->state = state;
    if (state == HALYX_STATE_CONNECTING)
        c->handshake_start_us = client_now_us(c);
    if (state == HALYX_STATE_ESTABLISHED)
        c->established_us = client_now_us(c);
    // Called last, when the state and its timestamps are already in place, so a host that queries
    // the client from inside the callback sees the new state.
    if (c->cbs.state_changed != nullptr)
        c->cbs.state_changed((int32_t)old, (int32_t)state, c->user);
}

void client_report_tunnel_closed(client_tunnel_t *t, int code)
{
    if (t == nullptr || t->closed_reported)
        return;
    // Set before the callback, so that anything the host does inside it cannot lead to a second
    // report for the same attempt.
    t->closed_reported = 1;
    halyx_client_t *c = t->client;
    if (c->cbs.tunnel_closed != nullptr)
        c->cbs.tunnel_closed(code, c->user);
}

void client_tunnel_free(halyx_client_t *c)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr)
        return;
    // Detached from the client before anything is released, so c->tunnel never points at a partly
    // freed record.
    c->tunnel = nullptr;
    // The back-pressure pause belongs to this attempt: left set, the next attempt's uplink would
    // refuse every packet and, sending nothing, never get the write notice that clears it.
    c->tun_read_paused = 0;
    // The request record is not freed here and may outlive the tunnel; clearing its back pointer
    // keeps it from referring to freed memory.
    if (t->request_rec != nullptr)
        t->request_rec->tunnel = nullptr;
    t->h3c = nullptr;
    t->request = nullptr;
    t->request_rec = nullptr;
    t->got_200 = 0;
    reorder_tx_free(t->reorder_tx);
    reorder_rx_free(t->reorder_rx);
    if constexpr (kClientTcpLane) {
        tcp_lane_free(t->lane);
        vesk_ctx_free(t->vesk);
    }
    free(t);
}

void client_renew_if_asked(halyx_client_t *c)
{
    client_tunnel_t *t = c->tunnel;
    // local_close keeps the request from being repeated on each tick while the close notice is
    // still to come.
    if (t == nullptr || !t->renew || t->local_close || c->shutting_down)
        return;
    client_log(c, HALYX_LOG_INFO, "connection has no path ID left; closing it to reconnect at once");
    client_close_connection(c);
}

void client_close_connection(halyx_client_t *c)
{
    if (c->engine != nullptr && c->tunnel != nullptr) {
        // Set before the engine call, because the close notice may run inside it and free the
        // record. peer_ended_live_tunnel reads the mark, so a close asked for here meets the
        // back-off unless tun_lost or renew is set.
        c->tunnel->local_close = 1;
        (void)fnr_h3_conn_close(c->engine, &c->tunnel->cid);
    }
}

// Success means just that the attempt was started; how it turns out arrives through callbacks. The
// client state is left to the caller, and on failure nothing is installed in c->tunnel.
int client_connect(halyx_client_t *c)
{
    c->conn_seq++;
    // Taken before anything can fail, so even an attempt that never starts counts for the wake gap
    // in halyx_client_wake_reconnect.
    c->last_attempt_us = client_now_us(c);
    auto *t = static_cast<client_tunnel_t *>(calloc(1, sizeof(client_tunnel_t)));
    if (t == nullptr)
        return -1;
    t->client = c;
    int pi = c->primary < 0 ? 0 : c->primary;
    path_slot_t *p = pi < c->path_count ? &c->paths[pi] : nullptr;
    // The attempt needs an attached slot with an open socket. Without one it fails before the
    // engine is touched, and a reconnecting client then goes back to the back-off.
    if (p == nullptr || !p->attached || p->fd < 0) {
        client_log(c, HALYX_LOG_WARN, "primary path[%s] not ready (attached=%d fd=%d state=%s)",
                   p != nullptr ? p->iface : "?", p != nullptr ? p->attached : 0, p != nullptr ? p->fd : -1,
                   path_state_name(p != nullptr ? p->state : PATH_CLOSED_FREE));
        free(t);
        return -1;
    }
    // A new attempt starts with TUN reading allowed.
    c->tun_read_paused = 0;

    conn_settings_input_t in{};
    in.is_server = 0;
    in.multipath = c->cfg.multipath ? 1 : 0;
    in.scheduler = c->cfg.scheduler;
    in.cc = c->cfg.cc;
    in.init_max_path_id = c->cfg.init_max_path_id;
    in.recv_rate_limit = c->cfg.recv_rate_limit;
    in.reinjection = c->cfg.reinjection;
    in.reinj_srtt_factor_pct = (int32_t)c->cfg.reinjection_srtt_factor_pct;
    in.reinj_hard_deadline_ms = (int32_t)c->cfg.reinjection_hard_deadline_ms;
    in.reinj_deadline_lower_bound_ms = (int32_t)c->cfg.reinjection_deadline_lower_bound_ms;
    in.defer_send = c->gso_configured ? 1 : 0;
    fnr_conn_settings_t settings{};
    conn_settings_build(&in, &settings);

    conn_settings_report(&in, &settings, c->cfg.fec_enable, (int)c->cfg.hybrid.enabled, settings_log, c);

    fnr_conn_ssl_config_t tls{};
    tls.cert_verify_flag = c->cfg.insecure ? 2 : 1;
    // A configured TLS name takes precedence; otherwise the host name of the server is used.
    const char *name = c->cfg.tls_server_name[0] != 0 ? c->cfg.tls_server_name : c->cfg.server_host;
    // The record goes in as the connection's user data, so callbacks can receive it during this
    // very call, while c->tunnel does not yet point to it.
    const fnr_cid_t *cid = fnr_h3_connect(c->engine, &settings, nullptr, 0, name, 0, &tls,
                                          reinterpret_cast<const struct sockaddr *>(c->server_addr),
                                          c->server_addr_len, t);
    if (cid == nullptr) {
        client_log(c, HALYX_LOG_ERROR, "fnr_h3_connect failed");
        // Plain free is enough: the record is not installed and its reorder engines and lane do
        // not exist yet.
        free(t);
        return -1;
    }
    t->cid = *cid;
    // h3c is not assigned in this function; it is non-null here if a callback filled it in during
    // the connect call.
    if (t->h3c != nullptr)
        fnr_h3_ext_datagram_set_user_data(t->h3c, t);

    // The first path of a QUIC connection has ID 0, so the primary slot takes it without waiting
    // for a path to be created.
    p->quic_path_id = 0;
    p->has_quic_path = 1;
    path_transition(c, p, PATH_VALIDATING, PATH_REASON_ACTIVATE_OK);

    c->tunnel = t;
    if (c->cfg.reorder.enabled) {
        // The sequence number sits in the upper 32 bits, so two attempts that read the same clock
        // value still get different seeds. The receive side alters the seed once more to differ
        // from the send side.
        uint64_t seed = client_now_us(c) ^ ((uint64_t)c->conn_seq << 32);
        t->reorder_tx = reorder_tx_create(&c->cfg.reorder, seed);
        t->reorder_rx = reorder_rx_create(&c->cfg.reorder, seed ^ 0x9e3779b9u, client_reorder_deliver, t);
        // The two engines are kept or dropped as a pair. If either is missing both are freed and
        // nulled, and the connection goes on without reordering.
        if (t->reorder_tx == nullptr || t->reorder_rx == nullptr) {
            client_log(c, HALYX_LOG_WARN, "reorder engine alloc failed; falling back to RAW");
            reorder_tx_free(t->reorder_tx);
            reorder_rx_free(t->reorder_rx);
            t->reorder_tx = nullptr;
            t->reorder_rx = nullptr;
        }
    }
    client_log(c, HALYX_LOG_INFO, "connecting to %s:%d (multipath=%d, paths=%d)", c->cfg.server_host,
               c->cfg.server_port, c->cfg.multipath, c->path_count);
    return 0;
}

halyx_client_t *halyx_client_create(const halyx_config_t *cfg, const halyx_client_callbacks_t *cbs, void *user)
{
    if (cfg == nullptr || cbs == nullptr || cbs->abi_version != HALYX_ABI_VERSION || cbs->tun_output == nullptr ||
        cbs->tunnel_config_ready == nullptr)
        return nullptr;
    auto *c = static_cast<halyx_client_t *>(calloc(1, sizeof(halyx_client_t)));
    if (c == nullptr)
        return nullptr;
    memcpy(&c->cfg, cfg, sizeof c->cfg);
    // A host table smaller than ours is copied up to its stated size, and the entries beyond it
    // stay null from calloc. A size of 0, or one at least as large as ours, copies our full size.
    size_t n = cbs->struct_size >= 1 && cbs->struct_size < sizeof(halyx_client_callbacks_t) ? cbs->struct_size
                                                                                             : sizeof(halyx_client_callbacks_t);
    memcpy(&c->cbs, cbs, n);
    c->user = user;
    c->state = HALYX_STATE_IDLE;
    c->next_handle = 1;
    c->log_level = (int32_t)c->cfg.log_level;
    c->icmp_tokens = 10;
    for (int i = 0; i < HALYX_MAX_PATHS; i++)
        path_slot_init(&c->paths[i]);
    c->created_us = client_now_us(c);

    if (c->cfg.auth_key[0] != 0) {
        // Its length only: even a short digest of a key lets a reader of the log test guesses.
        client_log(c, HALYX_LOG_INFO, "auth: psk configured len=%zu user=%s", strlen(c->cfg.auth_key),
                   c->cfg.auth_username[0] != 0 ? c->cfg.auth_username : "(none)");
    } else {
        client_log(c, HALYX_LOG_WARN,
                   "auth: no psk configured — CONNECT-IP requests will carry no Authorization header (server will "
                   "log \"missing PSK\")");
    }
    if constexpr (kClientTcpLane) {
        // A configured value of 0 stands for 256 flows, and that figure is what the pool bound is
        // compared with.
        uint32_t want = c->cfg.hybrid.tcp_max_flows == 0 ? 256 : c->cfg.hybrid.tcp_max_flows;
        if (c->cfg.hybrid.enabled && c->cfg.hybrid.tcp != HALYX_HYBRID_TCP_RAW && tcp_lane_pcb_pool_bound() < want)
            client_log(c, HALYX_LOG_WARN,
                       "hybrid: configured tcp_max_flows %u exceeds vesk pcb pool bound %u and will be clamped at "
                       "tunnel setup",
                       want, tcp_lane_pcb_pool_bound());
    }

    fnr_engine_ssl_config_t tls{};
    tls.ciphers = c->cfg.tls_ciphers[0] != 0 ? c->cfg.tls_ciphers : const_cast<char *>(FNR_TLS_DEFAULT_CIPHERS);
    tls.groups = const_cast<char *>(FNR_TLS_DEFAULT_GROUPS);

    fnr_engine_callbacks_t ecb{};
    ecb.set_event_timer = cb_set_event_timer;
    ecb.log_write_error = cb_log_write;
    ecb.log_write_stats = cb_log_stats;
    // Without a host clock, ecb.clock stays null. With one, the process-wide pair is replaced, so
    // the clock installed last serves every engine that uses cb_engine_clock.
    if (c->cfg.clock != nullptr) {
        g_clock = c->cfg.clock;
        g_clock_user = c->cfg.clock_user;
        ecb.clock = cb_engine_clock;
    }
    fnr_transport_callbacks_t tcb{};
    tcb.write_socket = cb_write_socket;
    tcb.write_socket_ex = cb_write_socket_ex;
    tcb.save_token = cb_save_token;
    tcb.save_session = cb_save_string;
    tcb.save_transport_params = cb_save_string;
    tcb.cert_verify = cb_cert_verify;
    tcb.ready_to_create_path_notify = cb_ready_to_create_path;
    tcb.path_removed_notify = cb_path_removed;

    fnr_engine_config_t ec{};
    if (fnr_engine_get_default_config(&ec, FNR_ENGINE_CLIENT) < 0) {
        free(c);
        return nullptr;
    }
    ec.log_level = c->cfg.log_level == HALYX_LOG_DEBUG ? 6 : c->cfg.log_level == HALYX_LOG_ERROR ? 2 : 3;
    // Has to come before fnr_engine_create: it receives both the callback table and the engine
    // configuration, which are handed over there.
    if (gso_setup(c->cfg.udp_gso, cb_write_mmsg, &tcb, &ec, &c->gso_usable) == 1) {
        c->gso_configured = 1;
        client_log(c, HALYX_LOG_INFO, "%s", gso_report_line(c->gso_usable));
    }
    // The client is the engine's user data, which is why cb_set_event_timer casts to it, while
    // connection callbacks get the tunnel record.
    c->engine = fnr_engine_create(FNR_ENGINE_CLIENT, &ec, &tls, &ecb, &tcb, c);
    if (c->engine == nullptr) {
        free(c);
        return nullptr;
    }
    fnr_h3_callbacks_t h3 = h3_callbacks();
    if (fnr_h3_ctx_init(c->engine, &h3) != 0) {
        // The engine holds a pointer to the client, so it goes first and the client's memory after
        // it.
        fnr_engine_destroy(c->engine);
        free(c);
        return nullptr;
    }
    // Positional values: their order must match the field order of fnr_h3_conn_settings_t.
    fnr_h3_conn_settings_t hs{32768, 0, 16384, 16384, 64, 1, 1};
    fnr_h3_engine_set_local_settings(c->engine, &hs);
    c->stage = static_cast<udp_stage_t *>(calloc(1, sizeof(udp_stage_t)));
    return c;
}

void halyx_client_destroy(halyx_client_t *c)
{
    if (c == nullptr)
        return;
    client_stage_flush(c);
    // Set before the engine runs or is torn down, so that a close notice from either does not
    // schedule a reconnect on a client about to be freed.
    c->shutting_down = 1;
    // With GSO configured the connection was set up with defer_send, so one more run gives the
    // engine the chance to send what an established tunnel still has queued.
    if (c->gso_configured && c->engine != nullptr && c->tunnel != nullptr && c->tunnel->got_200)
        fnr_engine_main_logic(c->engine);
    client_log(c, HALYX_LOG_INFO, "udp-tx: sends=%lu datagrams=%lu gso_config=%d", (unsigned long)c->udp_tx_sends,
               (unsigned long)c->udp_tx_datagrams, c->cfg.udp_gso);
    // The sojourn drops are part of dgram_dropped, so the back-pressure share is the difference:
    // 10 dropped with 4 for sojourn is logged as 6.
    client_log(c, HALYX_LOG_INFO, "dgram-tx: sent=%lu dropped=%lu (queue sojourn=%lu, back-pressure=%lu)",
               (unsigned long)c->dgram_sent, (unsigned long)c->dgram_dropped, (unsigned long)c->dgram_sojourn_dropped,
               (unsigned long)(c->dgram_dropped - c->dgram_sojourn_dropped));
    // The engine goes before the tunnel record because its teardown can still call back with that
    // record. If a close notice has freed it by then, client_tunnel_free finds null and does
    // nothing.
    if (c->engine != nullptr) {
        (void)fnr_h3_ctx_destroy(c->engine);
        fnr_engine_destroy(c->engine);
        c->engine = nullptr;
    }
    client_tunnel_free(c);
    // Cleared just when the pair is still this client's, so a clock installed by another client
    // stays in force.
    if (g_clock == c->cfg.clock && g_clock_user == c->cfg.clock_user) {
        g_clock = nullptr;
        g_clock_user = nullptr;
    }
    free(c->stage);
    free(c);
}

int halyx_client_connect(halyx_client_t *c)
{
    if (c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    if (!client_state_move_allowed(c->state, HALYX_STATE_CONNECTING))
        return HALYX_ERR_INVALID_ARG;
    if (c->cfg.scheduler == HALYX_SCHED_BACKUP_FEC) {
        if (c->path_count < 2)
            client_log(c, HALYX_LOG_WARN,
                       "backup_fec scheduler is most effective with >=2 paths; currently %d path(s) configured",
                       c->path_count);
        client_log(c, HALYX_LOG_WARN,
                   "backup_fec scheduler requested but library built without FEC support "
                   "(FNR_ENABLE_FEC/FNR_ENABLE_XOR); downgrading to minrtt");
    }
    // A first attempt that cannot start is returned to the host as an error: the state does not
    // change and no retry is armed, unlike in reconnect_attempt.
    if (client_connect(c) != 0)
        return HALYX_ERR_ENGINE;
    // The engine is not run here; the host's next tick moves the handshake on.
    client_set_state(c, HALYX_STATE_CONNECTING);
    return HALYX_OK;
}

int halyx_client_shutdown(halyx_client_t *c)
{
    if (c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    // Makes a repeated call harmless: with nothing started, or everything already closed, it
    // reports success.
    if (c->state == HALYX_STATE_IDLE || c->state == HALYX_STATE_CLOSED)
        return HALYX_OK;
    client_stage_flush(c);
    c->shutting_down = 1;
    if (c->engine != nullptr && c->tunnel != nullptr) {
        if (c->gso_configured && c->tunnel->got_200)
            fnr_engine_main_logic(c->engine);
        // Checked again because the engine run above can deliver a close notice, which frees the
        // record and nulls the pointer.
        if (c->tunnel != nullptr)
            (void)fnr_conn_close(c->engine, &c->tunnel->cid);
        // This run lets the engine act on the close just requested. The memory stays until
        // halyx_client_destroy.
        fnr_engine_main_logic(c->engine);
    }
    // Has no effect if the close notice already brought the client to CLOSED, so the host sees
    // that change once.
    client_set_state(c, HALYX_STATE_CLOSED);
    return HALYX_OK;
}

int halyx_client_tun_lost(halyx_client_t *c)
{
    if (c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    // Cleared even when the call then returns an error, so the interest stops asking for reads
    // from a TUN that is gone.
    c->tun_active = 0;
    if (c->shutting_down || c->engine == nullptr || c->tunnel == nullptr)
        return HALYX_ERR_INVALID_STATE;
    client_log(c, HALYX_LOG_WARN, "TUN lost; dropping the tunnel to reconnect at once");
    // Must precede the close, since the close notice reads it to choose the immediate attempt and
    // may run within the next two calls.
    c->tun_lost = 1;
    client_close_connection(c);
    run_engine(c);
    return HALYX_OK;
}

// The host's periodic drive: it runs the engine, then the checks that may close the connection,
// then a due reconnect, and last the timers of whatever tunnel exists at that point. All of them
// share one clock reading.
int halyx_client_tick(halyx_client_t *c)
{
    if (c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    client_stage_flush(c);
    uint64_t now = client_now_us(c);
    if (c->shutting_down) {
        run_engine(c);
    } else if (c->state == HALYX_STATE_CONNECTING && c->handshake_start_us != 0 && c->handshake_start_us < now &&
               now - c->handshake_start_us > HALYX_CLIENT_HANDSHAKE_STALL_US - 1) {
        client_log(c, HALYX_LOG_WARN, "handshake stalled %dms on path[%d] (%s); aborting to rotate", 5000,
                   c->primary, primary_iface(c));
        // The state may stay CONNECTING until the close notice arrives, so the timer is cleared to
        // keep later ticks from declaring the same stall again.
        c->handshake_start_us = 0;
        if (c->engine != nullptr && c->tunnel != nullptr) {
            // The rotation itself happens later: the close notice arms the reconnect, and
            // reconnect_attempt then picks the next primary.
            client_close_connection(c);
            run_engine(c);
        } else {
            (void)schedule_reconnect(c);
            client_set_state(c, HALYX_STATE_RECONNECTING);
            run_engine(c);
        }
    } else {
        run_engine(c);
    }

    if (c->state == HALYX_STATE_AUTHENTICATING)
        client_check_setup_timeout(c, now);
    client_check_stream_end(c);
    client_check_server_alive(c, now);
    if (c->state == HALYX_STATE_ESTABLISHED && c->cfg.multipath && c->tunnel != nullptr)
        client_path_maintenance(c, now);
    client_renew_if_asked(c);
    // Compares with the time read at the start of the tick, so an attempt scheduled during this
    // tick's engine run usually waits for the next one; the interest then asks for a wake-up after
    // 1 ms.
    if (c->state == HALYX_STATE_RECONNECTING && c->reconnect_at_us != 0 && now >= c->reconnect_at_us)
        reconnect_attempt(c);
    // Read afresh, because the steps above may have freed the tunnel or started a new one.
    if (c->tunnel != nullptr) {
        if (c->tunnel->reorder_rx != nullptr)
            reorder_rx_tick(c->tunnel->reorder_rx, now);
        if constexpr (kClientTcpLane) {
            if (c->tunnel->vesk != nullptr)
                vesk_ctx_timers(c->tunnel->vesk);
            if (c->tunnel->lane != nullptr)
                tcp_lane_tick(c->tunnel->lane, now);
        }
    }
    return HALYX_OK;
}

int halyx_client_wake_reconnect(halyx_client_t *c)
{
    if (c == nullptr)
        return HALYX_ERR_INVALID_ARG;
    if (c->state != HALYX_STATE_RECONNECTING || c->reconnect_at_us == 0 || c->shutting_down)
        return HALYX_ERR_INVALID_STATE;
    uint64_t now = client_now_us(c);
    // With the last attempt at 10.0 s, now at 10.4 s and the retry set for 15.0 s, the new time is
    // 11.0 s: 600 ms instead of 4600 ms.
    uint64_t at = c->last_attempt_us != 0 ? c->last_attempt_us + HALYX_CLIENT_WAKE_GAP_US : now;
    if (at < now)
        at = now;
    // A wake can only bring the attempt forward; if it would not come sooner, the existing time
    // stands. The attempt count and thus the back-off are unaffected.
    if (at >= c->reconnect_at_us)
        return HALYX_ERR_INVALID_STATE;
    client_log(c, HALYX_LOG_INFO, "path back: reconnecting in %lu ms instead of %lu ms",
               (unsigned long)((at - now) / 1000), (unsigned long)((c->reconnect_at_us - now) / 1000));
    c->reconnect_at_us = at;
    return HALYX_OK;
}

int halyx_client_get_interest(halyx_client_t *c, halyx_interest_t *out)
{
    if (c == nullptr || out == nullptr)
        return HALYX_ERR_INVALID_ARG;
    uint64_t now = client_now_us(c);
    // The engine's wake-up in whole milliseconds, at least 1 once it asked for one: t < 1 stands
    // for "no engine timer" below, and a deadline under a millisecond away (a timer that fired a
    // little early, a run asked for at once) taken for none would wait for the next later one.
    int64_t t = c->engine_wake_us == 0 ? 0 : std::max<int64_t>(1, (int64_t)(c->engine_wake_us / 1000));
    // Keeps the earliest of the delays offered, treating a t below 1 as nothing recorded yet.
    auto lower = [&](int64_t v) {
        if (t < 1 || v < t)
            t = v;
    };
    if (c->state == HALYX_STATE_RECONNECTING && c->reconnect_at_us != 0)
        lower(ms_until(c->reconnect_at_us, now));
    // The same limit the tick tests, so the host wakes in time to abort a stalled handshake.
    if (c->state == HALYX_STATE_CONNECTING && c->handshake_start_us != 0)
        lower(ms_until(c->handshake_start_us + HALYX_CLIENT_HANDSHAKE_STALL_US, now));
    if (c->state == HALYX_STATE_AUTHENTICATING && c->tunnel != nullptr && c->tunnel->setup_deadline_us != 0)
        lower(ms_until(c->tunnel->setup_deadline_us, now));
    if (uint64_t verdict = client_liveness_deadline_us(c); verdict != 0)
        lower(ms_until(verdict, now));
    // These two are carried out by the tick and have no time of their own, so the shortest wait is
    // asked for. Once local_close is set the renewal is under way and needs no further hurry.
    if (c->tunnel != nullptr && (c->tunnel->stream_end != nullptr || (c->tunnel->renew && !c->tunnel->local_close)))
        lower(1);
    // A gap's hold deadline: the packets behind it must not wait for the next datagram.
    if (c->tunnel != nullptr && c->tunnel->reorder_rx != nullptr) {
        // UINT64_MAX means no gap is being held, so there is no deadline to add.
        if (uint64_t due = reorder_rx_next_due(c->tunnel->reorder_rx); due != UINT64_MAX)
            lower(deadline_ms_until(due, now));
    }
    if (c->state == HALYX_STATE_ESTABLISHED && c->ready_for_paths) {
        for (int i = 0; i < c->path_count; i++) {
            const path_slot_t *s = &c->paths[i];
            if (s->retry_at_us != 0)
                lower(ms_until(s->retry_at_us, now));
            if (s->has_quic_path && s->stable_since_us != 0)
                lower(ms_until(s->stable_since_us + PATH_STABLE_US, now));
        }
    }
    if constexpr (kClientTcpLane) {
        if (c->tunnel != nullptr && c->tunnel->vesk != nullptr) {
            int64_t v = vesk_ctx_next_timeout_ms(c->tunnel->vesk);
            // A negative value means no timer. A 0 is taken over as it is, which works because
            // this is the last source and the clamp below turns it into 1.
            if (v >= 0 && (t < 1 || v < t))
                t = v;
        }
    }
    out->struct_size = sizeof(halyx_interest_t);
    // The result always lies between 1 ms and the largest int32_t, and is 1 ms when no timer is
    // set at all.
    out->timeout_ms = (int32_t)(t < 1 ? 1 : t > 0x7fffffff ? 0x7fffffff : t);
    // Reading pauses when the uplink is under back-pressure, even though the TUN itself is active.
    out->want_tun_read = c->tun_active && !c->tun_read_paused;
    out->idle = c->state != HALYX_STATE_ESTABLISHED;
    return HALYX_OK;
}

uint32_t halyx_client_get_state(const halyx_client_t *c)
{
    return c == nullptr ? HALYX_STATE_CLOSED : c->state;
}

int halyx_client_set_server_addr(halyx_client_t *c, const struct sockaddr *addr, uint32_t len)
{
    // The length is bounded by the 128-byte buffer, so the copy below cannot run past it.
    if (c == nullptr || addr == nullptr || len == 0 || len > sizeof c->server_addr)
        return HALYX_ERR_INVALID_ARG;
    // Zeroed first, so a shorter address leaves no bytes of a longer earlier one behind. The new
    // address is used from the next client_connect on; a running connection is not touched.
    memset(c->server_addr, 0, sizeof c->server_addr);
    memcpy(c->server_addr, addr, len);
    c->server_addr_len = len;
    return HALYX_OK;
}
