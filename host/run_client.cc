// The client run loop: one libevent loop on one thread carrying the path sockets, the TUN, the
// signals and the one engine timer, and the host callbacks that turn the tunnel's events into
// TUN, route, kill-switch and DNS changes.
//
// Every handler does its I/O, then halyx_client_tick, then client_arm_timer, which re-arms the
// engine timer from the library's interest and adds or removes the TUN read event.
//
// While the client reconnects, the kill switch and the routes stay in place (our own UDP keeps
// its pinned route to the server, everything else stays inside the dead tunnel or is dropped);
// CLOSED lifts the routes, and the kill switch goes only when the run ends.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/cli.h"
#include "host/client_run_ctx.h"
#include "host/control_api.h"
#include "host/loop_events.h"
#include "host/loop_stall.h"
#include "host/platform/dns.h"
#include "host/platform/dns_lookup.h"
#include "host/platform/killswitch.h"
#include "host/platform/netlink.h"
#include "host/platform/path_mgr.h"
#include "host/platform/routes.h"
#include "host/platform/run_state.h"
#include "host/platform/tun.h"
#include "host/run.h"
#include "host/run_client.h"

namespace {

constexpr int kBudget = 64;
// Packets a TUN read handler run takes before the engine runs: twice the socket's budget, so
// that the segments of more than one TSO super-packet (some 48 each) leave in one engine run, in
// larger bursts, with fewer loop passes and send calls per packet.
constexpr int kTunBudget = 2 * kBudget;
constexpr size_t kBufSize = 65536;
constexpr int kStatusSec = 30;
constexpr int kRetrySec = 3;

// The longest handler of this run, reported at teardown.
uint64_t g_stall_max_us = 0;

const char *state_name(int32_t s)
{
    static const char *const names[] = {"IDLE",        "CONNECTING",   "AUTHENTICATING", "TUNNEL_READY",
                                        "ESTABLISHED", "RECONNECTING", "CLOSED"};
    return s >= 0 && s <= 6 ? names[s] : "?";
}

void copy_text(char *dst, size_t room, const char *src)
{
    std::snprintf(dst, room, "%.*s", static_cast<int>(room - 1), src != nullptr ? src : "");
}

void free_event(event **ev)
{
    if (*ev == nullptr) return;
    event_del(*ev);
    event_free(*ev);
    *ev = nullptr;
}

void add_timer(event *ev, int sec)
{
    timeval tv{sec, 0};
    event_add(ev, &tv);
}

void path_sock_options(int fd)
{
    halyx_udp_size_buffers(fd);
    // Arrival times from the kernel: a datagram that waited in the socket while the loop was busy
    // is still timed from its arrival, so the stall does not inflate the path's RTT.
    (void)halyx_udp_enable_rx_timestamps(fd);
}

void fill_desc(halyx_path_desc_t *d, const path_mgr_slot_t &slot, int backup)
{
    *d = halyx_path_desc_t{};
    d->struct_size = sizeof(halyx_path_desc_t);
    d->fd = slot.fd;
    copy_text(d->iface, sizeof d->iface, slot.iface);
    if (slot.local_addr_len >= 1 && slot.local_addr_len <= sizeof d->local_addr) {
        std::memcpy(d->local_addr, &slot.local_addr, slot.local_addr_len);
        d->local_addr_len = slot.local_addr_len;
    }
    d->is_backup = backup;
}

void client_on_path_readable(evutil_socket_t fd, short events, void *arg);

// client_arm_timer: the one engine timer from the library's interest, and the TUN read event
// added or removed as the library wants TUN input.
void client_arm_timer(client_run_ctx_t *ctx)
{
    halyx_interest_t in{};
    in.struct_size = sizeof in;
    halyx_client_get_interest(ctx->client, &in);
    if (in.timeout_ms <= 1) ctx->poll.short_arms++;
    loop_arm_events(ctx->timer_event, ctx->tun_event, ctx->tun_up && ctx->tun.fd >= 0, in);
    if (ctx->tun_up && in.want_tun_read) loop_tun_continue(ctx->tun_more_event, &ctx->tun);
}

void tick_and_arm(client_run_ctx_t *ctx)
{
    halyx_client_tick(ctx->client);
    client_arm_timer(ctx);
}

// client_recv_loop: up to kBudget datagrams from fd; with deliver, each (GRO) segment goes to
// the library on path handle.
void client_recv_loop(client_run_ctx_t *ctx, int fd, const char *name, bool deliver, int64_t handle)
{
    static uint8_t buf[kBufSize];
    int budget = kBudget;
    while (budget > 0) {
        sockaddr_storage peer{};
        uint32_t peer_len = sizeof peer;
        uint32_t seg = 0;
        uint64_t rx_wall = 0;
        const int n =
            halyx_udp_recv_stamped(fd, buf, sizeof buf, reinterpret_cast<sockaddr *>(&peer), &peer_len, &seg, &rx_wall);
        if (n == -5) {
            halyx_log(HALYX_LOG_DEBUG, "%s: truncated datagram dropped", name);
            budget--;
            continue;
        }
        if (n <= 0) break;
        if (!deliver) {
            budget--;
            continue;
        }
        ctx->udp_rx_receives++;
        const uint64_t age = halyx_udp_rx_age_us(rx_wall);
        size_t off = 0;
        for (;;) {
            const size_t len = halyx_udp_gro_segment_len(static_cast<size_t>(n), seg, off);
            if (len == 0) break;
            halyx_client_udp_packet_in_aged(ctx->client, handle, buf + off, len, reinterpret_cast<sockaddr *>(&peer),
                                            peer_len, age);
            ctx->udp_rx_datagrams++;
            budget--;
            off += len;
        }
    }
}

// client_tun_failed: the TUN failed for good (deleted under us): it is read no more and closed,
// and the tunnel is dropped, so that the connection made next brings a new TUN with its routes.
void client_tun_failed(client_run_ctx_t *ctx, int err)
{
    halyx_log(HALYX_LOG_ERROR, "TUN %s failed (%s); dropping the tunnel to reconnect with a new TUN", ctx->tun.name,
              strerror(err));
    free_event(&ctx->tun_event);
    ctx->tun_up = 0;
    if (ctx->tun.fd >= 0) tun_destroy(&ctx->tun);
    ctx->tun.fd = -1;
    (void)halyx_client_tun_lost(ctx->client);
}

// client_tun_read_batch: up to kTunBudget packets from the TUN into the library.
void client_tun_read_batch(client_run_ctx_t *ctx)
{
    static uint8_t buf[kBufSize];
    const int err = loop_tun_read_batch(&ctx->tun, ctx->tun_event, buf, sizeof buf, kTunBudget,
                                        [ctx](const uint8_t *pkt, size_t len) {
                                            return halyx_client_tun_packet_in(ctx->client, pkt, len);
                                        });
    if (err != 0) client_tun_failed(ctx, err);
}

void client_on_timer(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    ctx->poll.timer_runs++;
    LoopStallScope stall(&g_stall_max_us);
    tick_and_arm(ctx);
}

void client_on_path_readable(evutil_socket_t fd, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    loop_poll_note(&ctx->poll);
    LoopStallScope stall(&g_stall_max_us);
    int64_t handle = -1;
    for (int i = 0; i < ctx->paths.count; i++) {
        if (ctx->paths.slots[i].fd == fd) {
            handle = ctx->path_handles[i];
            break;
        }
    }
    if (handle >= 0) {
        const uint64_t writes = tun_writes(&ctx->tun);
        client_recv_loop(ctx, fd, "path rx", true, handle);
        if (ctx->tun_up && loop_tun_write_now(&ctx->tun, ctx->tun_event, writes)) client_tun_read_batch(ctx);
    } else {
        halyx_log(HALYX_LOG_DEBUG, "path rx: no handle for fd=%d, draining", static_cast<int>(fd));
        client_recv_loop(ctx, fd, "path rx", false, -1);
    }
    tick_and_arm(ctx);
}

void client_on_tun_readable(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    loop_poll_note(&ctx->poll);
    LoopStallScope stall(&g_stall_max_us);
    client_tun_read_batch(ctx);
    tick_and_arm(ctx);
}

// The rest of a large TCP packet the TUN read handler left behind.
void client_on_tun_more(evutil_socket_t fd, short events, void *arg)
{
    if (static_cast<client_run_ctx_t *>(arg)->tun_up) client_on_tun_readable(fd, events, arg);
}

void client_on_tun_flush(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    LoopStallScope stall(&g_stall_max_us);
    if (ctx->tun.fd >= 0) (void)tun_flush(&ctx->tun);
}

void client_on_signal(evutil_socket_t sig, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    LoopStallScope stall(&g_stall_max_us);
    halyx_log(HALYX_LOG_INFO, "received signal, shutting down...");
    (void)sig;
    ctx->stopping = 1;
    const uint32_t st = halyx_client_get_state(ctx->client);
    if (st == HALYX_STATE_IDLE || st == HALYX_STATE_CLOSED) {
        event_base_loopbreak(ctx->base);
        return;
    }
    halyx_client_shutdown(ctx->client);
    // The shutdown normally ends in CLOSED, whose state change breaks the loop; a client that
    // stays elsewhere must not keep the process alive.
    if (halyx_client_get_state(ctx->client) != HALYX_STATE_CLOSED) event_base_loopbreak(ctx->base);
}

void status_on_timer(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    LoopStallScope stall(&g_stall_max_us);
    if (ctx->client == nullptr || halyx_client_get_state(ctx->client) != HALYX_STATE_ESTABLISHED) return;
    halyx_stats_t st{};
    st.struct_size = sizeof st;
    if (halyx_client_get_stats(ctx->client, &st) != 0) return;
    halyx_path_info_t paths[PATH_MGR_MAX]{};
    int32_t n = 0;
    if (halyx_client_get_paths(ctx->client, paths, PATH_MGR_MAX, &n) != 0) n = 0;
    halyx_log(HALYX_LOG_INFO,
              "[STATUS] state=established paths=%d tx=%lu rx=%lu srtt=%dms dgram_lost=%lu dgram_dropped=%lu (sojourn=%lu) "
              "lanes tcp/dgram/raw=%lu/%lu/%lu tcp_dropped=%lu flows act/tot/rej=%lu/%lu/%lu raw_markers=%lu",
              n, st.bytes_tx, st.bytes_rx, static_cast<int>(st.srtt_ms), st.dgram_lost, st.dgram_dropped,
              st.dgram_sojourn_dropped, st.pkts_lane_tcp,
              st.pkts_lane_dgram, st.pkts_lane_raw, st.pkts_lane_tcp_dropped, st.tcp_flows_active, st.tcp_flows_total,
              st.tcp_flows_rejected, st.raw_markers_active);
    for (int i = 0; i < n; i++) {
        halyx_log(HALYX_LOG_INFO, "[STATUS]   path %s: srtt=%dms tx=%lu rx=%lu %s", paths[i].iface,
                  static_cast<int>(paths[i].srtt_ms), paths[i].bytes_tx, paths[i].bytes_rx,
                  halyx_path_state_name(paths[i].state));
    }
    add_timer(ctx->status_timer, kStatusSec);
}

// The netlink retry timer re-adds or reactivates paths whose interface came back.
void retry_on_timer(evutil_socket_t fd, short events, void *arg)
{
    LoopStallScope stall(&g_stall_max_us);
    netlink_on_retry_timer(fd, events, arg);
}

// ---- host callbacks ---------------------------------------------------------------------------

int client_on_tun_output(const uint8_t *packet, size_t len, void *user)
{
    auto *ctx = static_cast<client_run_ctx_t *>(user);
    if (!ctx->tun_up || ctx->tun.fd < 0) return -1;
    const auto n = static_cast<int>(tun_write(&ctx->tun, packet, len));
    loop_tun_flush_soon(ctx->tun_flush_event, &ctx->tun);
    return n;
}

// Drops the TUN device and its read event (the kernel removes the routes through it).
void tun_down(client_run_ctx_t *ctx)
{
    free_event(&ctx->tun_event);
    const bool was_up = ctx->tun_up != 0;
    if (ctx->tun.fd >= 0) tun_destroy(&ctx->tun);
    ctx->tun.fd = -1;
    ctx->tun_up = 0;
    if (was_up && ctx->client != nullptr) halyx_client_set_tun_active(ctx->client, 0, -1);
}

// Lifts every host change: kill switch (unless kept), routes, DNS override, TUN.
void host_changes_down(client_run_ctx_t *ctx, bool keep_killswitch = false)
{
    if (!keep_killswitch) killswitch_disable(ctx);
    if (ctx->manage_routes) route_teardown(ctx);
    dns_revert(&ctx->dns);
    tun_down(ctx);
}

// A tunnel that cannot be set up on this host would fail the same way on every retry: the run
// ends with an error (the CLOSED that follows breaks the loop).
int config_abort(client_run_ctx_t *ctx)
{
    host_changes_down(ctx, true);
    halyx_log(HALYX_LOG_ERROR, "tunnel setup failed; halyx exits");
    ctx->setup_failed = 1;
    halyx_client_shutdown(ctx->client);
    if (halyx_client_get_state(ctx->client) != HALYX_STATE_CLOSED) event_base_loopbreak(ctx->base);
    return -1;
}

int client_on_tunnel_config_ready(const halyx_tunnel_config_t *cfg, void *user)
{
    auto *ctx = static_cast<client_run_ctx_t *>(user);
    // A TUN of the previous connection goes; its routes go with it, the kill switch stays.
    free_event(&ctx->tun_event);
    if (ctx->tun.fd >= 0) {
        tun_destroy(&ctx->tun);
        route_tun_gone(ctx);
        ctx->tun.fd = -1;
        ctx->tun_up = 0;
    }
    if (tun_open(&ctx->tun, ctx->tun_name) != 0) {
        halyx_log(HALYX_LOG_ERROR, "TUN create failed");
        return config_abort(ctx);
    }
    loop_tun_share_core(&ctx->tun);
    char own[INET_ADDRSTRLEN];
    char peer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, cfg->addr, own, sizeof own);
    inet_ntop(AF_INET, cfg->peer, peer, sizeof peer);
    copy_text(ctx->peer_text, sizeof ctx->peer_text, peer);
    if (tun_set_addr(&ctx->tun, own, peer, 32) != 0 || tun_set_mtu(&ctx->tun, static_cast<int>(cfg->mtu)) != 0 ||
        tun_set_up(&ctx->tun) != 0) {
        return config_abort(ctx);
    }
    if (cfg->has_ipv6) {
        ctx->tunnel_has_ipv6 = 1;
        char own6[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, cfg->addr6, own6, sizeof own6);
        if (tun_set_addr6(&ctx->tun, own6, cfg->prefix6) != 0) {
            halyx_log(HALYX_LOG_WARN, "failed to set IPv6 address on TUN (continuing IPv4-only)");
        }
        copy_text(ctx->tun_addr6, sizeof ctx->tun_addr6, own6);
        ctx->tun_prefix6 = static_cast<int32_t>(cfg->prefix6);
    } else {
        ctx->tunnel_has_ipv6 = 0;
        ctx->tun_addr6[0] = '\0';
    }
    ctx->tun_link_down = 0;
    halyx_log(HALYX_LOG_INFO, "TUN %s configured: %s \xe2\x86\x92 %s (mtu=%d)", ctx->tun.name, own, peer,
              static_cast<int>(cfg->mtu));
    dns_set_ifname(&ctx->dns, ctx->tun.name);

    if (ctx->no_routes) {
        halyx_log(HALYX_LOG_INFO, "no_routes=true: host routing table left untouched");
    } else {
        // Routes kept through a reconnect lost their TUN halves with the old device; the set is
        // rebuilt whole for the new one.
        route_teardown(ctx);
        if (route_setup(ctx) != 0) {
            halyx_log(HALYX_LOG_ERROR, "route setup failed, aborting tunnel");
            return config_abort(ctx);
        }
    }
    if (killswitch_enable(ctx) != 0) {
        halyx_log(HALYX_LOG_ERROR, "killswitch setup failed, aborting tunnel");
        return config_abort(ctx);
    }
    if (ctx->dns.count > 0 && dns_apply(&ctx->dns) != 0) {
        halyx_log(HALYX_LOG_WARN, "DNS override failed (continuing without DNS override)");
    }
    ctx->tun_event = event_new(ctx->base, ctx->tun.fd, EV_READ | EV_PERSIST, client_on_tun_readable, ctx);
    if (ctx->tun_event == nullptr || event_add(ctx->tun_event, nullptr) != 0) {
        halyx_log(HALYX_LOG_ERROR, "failed to create TUN event");
        return config_abort(ctx);
    }
    ctx->tun_up = 1;
    halyx_client_set_tun_active(ctx->client, 1, ctx->tun.fd);
    if (ctx->status_timer == nullptr) ctx->status_timer = evtimer_new(ctx->base, status_on_timer, ctx);
    if (ctx->status_timer != nullptr) add_timer(ctx->status_timer, kStatusSec);
    if (ctx->retry_timer == nullptr) ctx->retry_timer = evtimer_new(ctx->base, retry_on_timer, ctx);
    if (ctx->retry_timer != nullptr) add_timer(ctx->retry_timer, kRetrySec);
    return 0;
}

void client_on_tunnel_closed(int32_t code, void *)
{
    halyx_log(HALYX_LOG_INFO, "tunnel closed: %s", halyx_error_string(code));
}

void client_on_tun_read_resume(void *) {}

void client_on_state_changed(int32_t old_state, int32_t new_state, void *user)
{
    auto *ctx = static_cast<client_run_ctx_t *>(user);
    halyx_log(HALYX_LOG_INFO, "state: %s \xe2\x86\x92 %s", state_name(old_state), state_name(new_state));
    if (new_state < 0 || new_state > static_cast<int32_t>(HALYX_STATE_CLOSED)) return;
    if (new_state == HALYX_STATE_RECONNECTING || new_state == HALYX_STATE_CLOSED) {
        for (int32_t &f : ctx->readd_failures) f = 0;
        if (ctx->status_timer != nullptr) event_del(ctx->status_timer);
        if (ctx->retry_timer != nullptr) event_del(ctx->retry_timer);
    }
    if (new_state == HALYX_STATE_ESTABLISHED) {
        // Paths whose socket netlink recovery closed come back with the tunnel.
        for (int i = 0; i < ctx->paths.count; i++) {
            if (ctx->paths.slots[i].fd == -1) {
                char name[16];
                copy_text(name, sizeof name, ctx->paths.slots[i].iface);
                (void)netlink_readd_path(ctx, name);
            }
        }
    } else if (new_state == HALYX_STATE_RECONNECTING) {
        // The kill switch, the routes and the TUN stay: the catch-all keeps every other packet
        // inside the dead tunnel (and the kill switch drops what would leave otherwise) while the
        // pinned server route keeps our own UDP out of it. The TUN is no longer read.
        dns_revert(&ctx->dns);
        free_event(&ctx->tun_event);
        if (ctx->tun_up) {
            ctx->tun_up = 0;
            halyx_client_set_tun_active(ctx->client, 0, -1);
        }
    } else if (new_state == HALYX_STATE_CLOSED) {
        if (ctx->stopping || ctx->setup_failed) {
            // The run ends: the teardown after the loop lifts every host change once, outside
            // any handler (its child processes take seconds on a busy host, and no timer or
            // socket should wait on them).
            event_base_loopbreak(ctx->base);
        } else {
            // The tunnel is gone for good but the daemon runs on: the kill switch holds until
            // it stops, as the user asked.
            host_changes_down(ctx, true);
            if (ctx->killswitch_active) {
                halyx_log(HALYX_LOG_WARN, "tunnel closed; the kill switch stays in place until halyx stops");
            }
        }
    }
}

void client_on_path_state_changed(int64_t handle, int32_t state, void *user)
{
    // A path is named by its interface, as --status and the library's own lines name it.
    const auto *ctx = static_cast<const client_run_ctx_t *>(user);
    const char *iface = nullptr;
    for (int i = 0; ctx != nullptr && i < ctx->paths.count; i++) {
        if (ctx->path_handles[i] == handle) iface = ctx->paths.slots[i].iface;
    }
    if (iface != nullptr && iface[0] != '\0') {
        halyx_log(HALYX_LOG_INFO, "path %s -> %s", iface, halyx_path_state_name(static_cast<uint32_t>(state)));
    } else {
        halyx_log(HALYX_LOG_INFO, "path (handle %lld) -> %s", static_cast<long long>(handle),
                  halyx_path_state_name(static_cast<uint32_t>(state)));
    }
}

void client_on_mtu_updated(int32_t mtu, void *user)
{
    auto *ctx = static_cast<client_run_ctx_t *>(user);
    if (ctx->tun_up) (void)tun_set_mtu(&ctx->tun, mtu);
    halyx_log(HALYX_LOG_INFO, "TUN MTU updated to %d", static_cast<int>(mtu));
}

void client_on_log(int32_t level, const char *line, void *)
{
    if (level < 0 || level > 3) return;
    halyx_log(level, "[lib] %s", line);
}

bool same_addr(const sockaddr_storage &a, const sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family) return false;
    char ta[INET6_ADDRSTRLEN + 8];
    char tb[INET6_ADDRSTRLEN + 8];
    const char *x = dns_sockaddr_ntop(reinterpret_cast<const sockaddr *>(&a), ta, sizeof ta);
    const char *y = dns_sockaddr_ntop(reinterpret_cast<const sockaddr *>(&b), tb, sizeof tb);
    return x != nullptr && y != nullptr && std::strcmp(x, y) == 0;
}

// The server's address from a re-resolution, for the next connect.
void apply_server_addr(client_run_ctx_t *ctx, sockaddr_storage addr, uint32_t len)
{
    dns_sockaddr_set_port(&addr, ctx->server_port);
    if (!same_addr(addr, ctx->server_addr)) {
        char now[INET6_ADDRSTRLEN];
        char was[INET6_ADDRSTRLEN];
        const char *n = dns_sockaddr_ntop(reinterpret_cast<sockaddr *>(&addr), now, sizeof now);
        const char *w = dns_sockaddr_ntop(reinterpret_cast<sockaddr *>(&ctx->server_addr), was, sizeof was);
        halyx_log(HALYX_LOG_INFO, "dns: '%s' resolved to %s (was %s)", ctx->server_host, n != nullptr ? n : "?",
                  w != nullptr ? w : "?");
        if (ctx->killswitch_active || ctx->routes_active) {
            halyx_log(HALYX_LOG_WARN,
                      "kill switch / split-tunnel routing still reference %s; restart halyx to fully apply the new address",
                      w != nullptr ? w : "?");
        }
    }
    ctx->server_addr = addr;
    ctx->server_addr_len = static_cast<int32_t>(len);
    halyx_client_set_server_addr(ctx->client, reinterpret_cast<sockaddr *>(&ctx->server_addr), len);
}

void lookup_drop(client_run_ctx_t *ctx)
{
    free_event(&ctx->lookup_event);
    if (ctx->lookup != nullptr) dns_lookup_free(ctx->lookup);
    ctx->lookup = nullptr;
}

void client_on_lookup_done(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<client_run_ctx_t *>(arg);
    LoopStallScope stall(&g_stall_max_us);
    sockaddr_storage addr{};
    uint32_t len = 0;
    const int rc = ctx->lookup != nullptr ? dns_lookup_result(ctx->lookup, &addr, &len) : -1;
    if (rc == -2) return;   // not there yet (the event is added again below)
    lookup_drop(ctx);
    if (rc != 0) {
        halyx_log(HALYX_LOG_WARN, "dns: could not re-resolve '%s', keeping previous server address", ctx->server_host);
    } else {
        apply_server_addr(ctx, addr, len);
    }
    tick_and_arm(ctx);
}

// A resolver that does not answer must not hold the loop: the name is looked up on a thread and
// the answer applies when it comes (for the connect after it). One lookup at a time; one that has
// waited longer than this is given up for a fresh one.
constexpr int64_t kLookupGiveUpMs = 30000;

void client_on_reconnect_scheduled(int32_t seconds, void *user)
{
    auto *ctx = static_cast<client_run_ctx_t *>(user);
    halyx_log(HALYX_LOG_INFO, "reconnect scheduled in %d seconds", static_cast<int>(seconds));
    sockaddr_storage addr{};
    uint32_t len = 0;
    if (dns_resolve_literal(ctx->server_host, &addr, &len) == 0) {
        apply_server_addr(ctx, addr, len);
        return;
    }
    if (ctx->lookup != nullptr) {
        if (dns_lookup_age_ms(ctx->lookup) < kLookupGiveUpMs) {
            halyx_log(HALYX_LOG_DEBUG, "dns: '%s' is still being looked up", ctx->server_host);
            return;
        }
        halyx_log(HALYX_LOG_WARN, "dns: no answer for '%s' in %d s, asking again", ctx->server_host,
                  static_cast<int>(kLookupGiveUpMs / 1000));
        lookup_drop(ctx);
    }
    ctx->lookup = dns_lookup_start(ctx->server_host);
    if (ctx->lookup != nullptr) {
        ctx->lookup_event = event_new(ctx->base, dns_lookup_fd(ctx->lookup), EV_READ | EV_PERSIST, client_on_lookup_done, ctx);
        if (ctx->lookup_event != nullptr && event_add(ctx->lookup_event, nullptr) == 0) return;
        lookup_drop(ctx);
    }
    halyx_log(HALYX_LOG_WARN, "dns: could not re-resolve '%s', keeping previous server address", ctx->server_host);
}

const halyx_client_callbacks_t kCallbacks = {
    HALYX_ABI_VERSION,
    sizeof(halyx_client_callbacks_t),
    client_on_tun_output,
    client_on_tunnel_config_ready,
    nullptr,
    client_on_tunnel_closed,
    client_on_tun_read_resume,
    client_on_state_changed,
    client_on_path_state_changed,
    client_on_mtu_updated,
    client_on_log,
    client_on_reconnect_scheduled,
};

// ---- start-up and teardown --------------------------------------------------------------------

halyx_config_t *build_config(const client_options_t *o)
{
    halyx_config_t *cfg = halyx_config_new();
    if (cfg == nullptr) return nullptr;
    (void)halyx_config_set_server(cfg, o->server_host, o->server_port);
    if (o->tls_server_name != nullptr) (void)halyx_config_set_tls_server_name(cfg, o->tls_server_name);
    if (o->auth_key != nullptr) (void)halyx_config_set_auth_key(cfg, o->auth_key);
    if (o->auth_username != nullptr && o->auth_username[0] != '\0') (void)halyx_config_set_auth_username(cfg, o->auth_username);
    if (o->ciphers != nullptr && o->ciphers[0] != '\0') (void)halyx_config_set_tls_ciphers(cfg, o->ciphers);
    (void)halyx_config_set_insecure(cfg, o->insecure);
    const bool multipath = o->path_count >= 2 || o->backup_path_count > 0 || o->control_port > 0;
    (void)halyx_config_set_multipath(cfg, multipath ? 1 : 0);
    (void)halyx_config_set_reconnect(cfg, o->reconnect, o->reconnect_interval < 1 ? 5 : o->reconnect_interval);
    (void)halyx_config_set_killswitch_hint(cfg, o->kill_switch);
    (void)halyx_config_set_log_level(cfg, static_cast<int32_t>(o->log_level));
    (void)halyx_config_set_scheduler(cfg, o->scheduler >= 1 && o->scheduler <= 9 ? static_cast<uint32_t>(o->scheduler) : 0u);
    (void)halyx_config_set_cc(cfg, o->cc);
    (void)halyx_config_set_reinjection(cfg, o->reinjection);
    (void)halyx_config_set_reinjection_deadline(cfg, static_cast<uint32_t>(o->reinjection_srtt_factor_pct),
                                                static_cast<uint32_t>(o->reinjection_hard_deadline_ms),
                                                static_cast<uint32_t>(o->reinjection_deadline_lower_bound_ms));
    (void)halyx_config_set_init_max_path_id(cfg, o->init_max_path_id);
    (void)halyx_config_set_tun_mtu(cfg, static_cast<uint32_t>(o->mtu));
    (void)halyx_config_set_fec_enable(cfg, o->fec_enable);
    (void)halyx_config_set_fec_scheme(cfg, static_cast<int32_t>(o->fec_scheme));
    halyx_config_set_reorder_config(cfg, &o->reorder);
    halyx_config_set_hybrid_config(cfg, &o->hybrid);
    if (o->recv_rate_limit != 0) (void)halyx_config_set_recv_rate_limit(cfg, o->recv_rate_limit);
    (void)halyx_config_set_udp_gso(cfg, o->udp_gso);
    (void)halyx_config_set_sync_path_labels(cfg, o->sync_path_labels);
    (void)halyx_config_set_push_path_labels(cfg, o->push_path_labels);
    return cfg;
}

bool add_read_event(client_run_ctx_t *ctx, int slot)
{
    event *ev = event_new(ctx->base, ctx->paths.slots[slot].fd, EV_READ | EV_PERSIST, client_on_path_readable, ctx);
    if (ev == nullptr) return false;
    if (event_add(ev, nullptr) != 0) {
        event_free(ev);
        return false;
    }
    ctx->path_events[slot] = ev;
    return true;
}

void teardown(client_run_ctx_t *ctx)
{
    control_api_free(ctx->control);
    ctx->control = nullptr;
    halyx_log(HALYX_LOG_INFO, "udp-rx: receives=%lu datagrams=%lu gro_config=%d", ctx->udp_rx_receives,
              ctx->udp_rx_datagrams, static_cast<int>(ctx->udp_gro));
    if (ctx->client != nullptr) {
        halyx_client_destroy(ctx->client);
        ctx->client = nullptr;
    }
    lookup_drop(ctx);
    killswitch_disable(ctx);
    if (ctx->manage_routes) route_teardown(ctx);
    dns_revert(&ctx->dns);
    run_state_close(&ctx->run_state);
    free_event(&ctx->tun_event);
    loop_tun_log_writes(&ctx->tun);
    if (ctx->tun.fd >= 0) tun_destroy(&ctx->tun);
    ctx->tun.fd = -1;
    ctx->tun_up = 0;
    for (event *&ev : ctx->path_events) free_event(&ev);
    free_event(&ctx->netlink_event);
    if (ctx->netlink_fd >= 0) close(ctx->netlink_fd);
    ctx->netlink_fd = -1;
    free_event(&ctx->tun_flush_event);
    free_event(&ctx->tun_more_event);
    free_event(&ctx->timer_event);
    free_event(&ctx->sigint_event);
    free_event(&ctx->sigterm_event);
    free_event(&ctx->sighup_event);
    free_event(&ctx->status_timer);
    free_event(&ctx->retry_timer);
    path_mgr_close_all(&ctx->paths);
    if (ctx->base != nullptr) event_base_free(ctx->base);
    ctx->base = nullptr;
    halyx_log(HALYX_LOG_INFO, "loop: longest stall %.1f ms", static_cast<double>(g_stall_max_us) / 1000.0);
}

void client_on_tun_link_up(client_run_ctx_t *ctx)
{
    LoopStallScope stall(&g_stall_max_us);
    if (ctx->tun.fd < 0) return;
    // The kernel drops the TUN's IPv6 address and every route through it when its link goes down.
    if (ctx->tun_addr6[0] != '\0' && netlink_has_usable_addr(ctx->tun.name, AF_INET6) == 0 &&
        tun_set_addr6(&ctx->tun, ctx->tun_addr6, ctx->tun_prefix6) != 0) {
        halyx_log(HALYX_LOG_WARN, "failed to put the IPv6 address back on TUN %s", ctx->tun.name);
    }
    if (ctx->manage_routes) (void)route_restore_tun(ctx);
}

// What the run does to the host before anything else, in this order. With the kill switch, its
// chains (loopback and the TUN, plus the server when it is given as an address): from here on
// nothing leaves in the clear, also not while a dead run's chain is swept or the server's name is
// looked up. Then the record of this run, and what dead runs left behind, whatever the options
// (their chains, pinned routes, resolver override): a dead run's DROP chain or its resolver file
// pointing into its tunnel would fail the lookup. Then the server's address: with the kill switch
// its resolvers are let through for that one lookup. False after the error line.
bool host_state_at_start(client_run_ctx_t *ctx)
{
    uint32_t len = 0;
    const bool literal = dns_resolve_literal(ctx->server_host, &ctx->server_addr, &len) == 0;
    if (literal) {
        ctx->server_addr_len = static_cast<int32_t>(len);
        dns_sockaddr_set_port(&ctx->server_addr, ctx->server_port);
    }
    if (killswitch_enable(ctx) != 0) {
        halyx_log(HALYX_LOG_ERROR, "killswitch setup failed");
        return false;
    }
    (void)run_state_open(&ctx->run_state);
    killswitch_sweep_stale(ctx);
    route_sweep_stale(ctx);
    dns_sweep_stale(&ctx->dns);
    if (literal) return true;

    (void)killswitch_allow_resolvers(ctx);
    const int rc = dns_resolve_host(ctx->server_host, &ctx->server_addr, &len);
    killswitch_close_resolvers(ctx);
    if (rc != 0) {
        halyx_log(HALYX_LOG_ERROR, "could not resolve server address: %s", ctx->server_host);
        return false;
    }
    ctx->server_addr_len = static_cast<int32_t>(len);
    dns_sockaddr_set_port(&ctx->server_addr, ctx->server_port);
    if (killswitch_update(ctx) != 0) {
        halyx_log(HALYX_LOG_ERROR, "killswitch setup failed");
        return false;
    }
    return true;
}

int fail(client_run_ctx_t *ctx, const char *msg)
{
    halyx_log(HALYX_LOG_ERROR, "%s", msg);
    teardown(ctx);
    return 1;
}

// The loop's one context; a process runs one client.
client_run_ctx_t g_ctx;

}  // namespace

int run_client(const client_options_t *o)
{
    client_run_ctx_t *ctx = &g_ctx;
    *ctx = client_run_ctx_t{};
    ctx->tun.fd = -1;
    ctx->netlink_fd = -1;
    for (int64_t &h : ctx->path_handles) h = -1;
    g_stall_max_us = 0;
    ctx->udp_gro = o->udp_gro != 0;
    ctx->route_via_server = o->route_via_server != 0;
    ctx->no_routes = o->no_routes != 0;
    ctx->manage_routes = !ctx->no_routes;
    ctx->server_port = o->server_port;
    ctx->killswitch_enabled = o->kill_switch != 0;
    ctx->on_path_readable = client_on_path_readable;
    ctx->arm_timer = client_arm_timer;
    ctx->on_tun_link_up = client_on_tun_link_up;
    // A peer that goes away must never end the daemon through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    const char *name = o->tun_name != nullptr && o->tun_name[0] != '\0' ? o->tun_name : "halyx0";
    copy_text(ctx->tun.name, sizeof ctx->tun.name, name);
    copy_text(ctx->tun_name, sizeof ctx->tun_name, name);

    dns_init(&ctx->dns);
    dns_set_ifname(&ctx->dns, ctx->tun_name);
    for (int i = 0; i < o->dns_count; i++) (void)dns_add_server(&ctx->dns, o->dns[i]);

    copy_text(ctx->server_host, sizeof ctx->server_host, o->server_host);
    if (!host_state_at_start(ctx)) {
        teardown(ctx);
        return 1;
    }
    const uint32_t alen = static_cast<uint32_t>(ctx->server_addr_len);

    halyx_config_t *cfg = build_config(o);
    if (cfg == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "failed to allocate config");
        return 1;
    }
    ctx->client = halyx_client_create(cfg, &kCallbacks, ctx);
    halyx_config_free(cfg);
    if (ctx->client == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "failed to create halyx client");
        return 1;
    }
    halyx_client_set_server_addr(ctx->client, reinterpret_cast<sockaddr *>(&ctx->server_addr), alen);
    ctx->base = event_base_new();
    if (ctx->base == nullptr) return fail(ctx, "event_base_new failed");

    path_mgr_init(&ctx->paths);
    const sockaddr *server = reinterpret_cast<const sockaddr *>(&ctx->server_addr);
    char msg[256];
    if (o->path_count > 0) {
        for (int i = 0; i < o->path_count; i++) {
            if (path_mgr_create(&ctx->paths, o->paths[i], server) < 0) {
                std::snprintf(msg, sizeof msg, "failed to create UDP socket for path[%d] '%s'", i, o->paths[i]);
                return fail(ctx, msg);
            }
        }
    } else if (path_mgr_create(&ctx->paths, nullptr, server) < 0) {
        return fail(ctx, "failed to create UDP socket");
    }
    const int started = ctx->paths.count;
    for (int i = 0; i < started; i++) {
        path_mgr_slot_t &slot = ctx->paths.slots[i];
        path_sock_options(slot.fd);
        if (slot.iface[0] != '\0' && path_mgr_bind_device(slot.fd, slot.iface) != 0) {
            std::snprintf(msg, sizeof msg,
                          "path[%d] iface pin failed for '%s'; --path values must be valid interface names (see `ip link`)",
                          i, slot.iface);
            return fail(ctx, msg);
        }
        if (ctx->udp_gro) {
            if (halyx_udp_enable_gro(slot.fd) == 0) {
                halyx_log(HALYX_LOG_INFO, "udp-gro: enabled on path[%d]", i);
            } else {
                halyx_log(HALYX_LOG_INFO, "udp-gro: unavailable on path[%d] (%s); receiving one datagram per syscall", i,
                          strerror(errno));
            }
        }
        halyx_path_desc_t d;
        fill_desc(&d, slot, 0);
        const int64_t h = halyx_client_add_path(ctx->client, slot.fd, &d);
        if (h < 0) {
            std::snprintf(msg, sizeof msg, "failed to register path %d with library", i);
            return fail(ctx, msg);
        }
        ctx->path_handles[i] = h;
        slot.handle = h;
        slot.registered = 1;
        if (!add_read_event(ctx, i)) return fail(ctx, "failed to create path read event");
    }
    for (int i = 0; i < o->backup_path_count; i++) {
        const char *iface = o->backup_paths[i];
        const int idx = path_mgr_create(&ctx->paths, iface, server);
        if (idx < 0) {
            std::snprintf(msg, sizeof msg, "failed to create UDP socket for backup path[%d] '%s'", i, iface);
            return fail(ctx, msg);
        }
        path_mgr_slot_t &slot = ctx->paths.slots[idx];
        path_sock_options(slot.fd);
        // Pinned like every other path: a backup socket that follows the default route would
        // share the primary's link and back nothing up. A name that pins nothing is a typo, and
        // stops the start as it does for --path.
        if (path_mgr_bind_device(slot.fd, iface) != 0) {
            std::snprintf(msg, sizeof msg,
                          "backup path[%d] iface pin failed for '%s'; --backup-path values must be valid interface "
                          "names (see `ip link`)",
                          i, iface);
            return fail(ctx, msg);
        }
        halyx_path_desc_t d;
        fill_desc(&d, slot, 1);
        const int64_t h = halyx_client_add_path(ctx->client, slot.fd, &d);
        if (h < 0 || !add_read_event(ctx, idx)) {
            halyx_log(HALYX_LOG_WARN, "backup path %s: library registration failed, skipping", iface);
            if (h >= 0) halyx_client_remove_path(ctx->client, h);
            (void)path_mgr_remove(&ctx->paths, idx);
            continue;
        }
        ctx->path_handles[idx] = h;
        slot.handle = h;
        slot.registered = 1;
        halyx_log(HALYX_LOG_INFO, "backup path registered: %s", iface);
    }

    (void)netlink_setup(ctx);

    ctx->sigint_event = evsignal_new(ctx->base, SIGINT, client_on_signal, ctx);
    ctx->sigterm_event = evsignal_new(ctx->base, SIGTERM, client_on_signal, ctx);
    ctx->sighup_event = evsignal_new(ctx->base, SIGHUP, client_on_signal, ctx);
    ctx->timer_event = evtimer_new(ctx->base, client_on_timer, ctx);
    ctx->tun_flush_event = event_new(ctx->base, -1, 0, client_on_tun_flush, ctx);
    ctx->tun_more_event = evtimer_new(ctx->base, client_on_tun_more, ctx);
    if (ctx->sigint_event == nullptr || ctx->sigterm_event == nullptr || ctx->sighup_event == nullptr ||
        ctx->timer_event == nullptr || ctx->tun_flush_event == nullptr || ctx->tun_more_event == nullptr ||
        event_add(ctx->sigint_event, nullptr) != 0 ||
        event_add(ctx->sigterm_event, nullptr) != 0 || event_add(ctx->sighup_event, nullptr) != 0) {
        return fail(ctx, "failed to create signal or timer events");
    }
    if (o->control_port > 0) {
        ctx->control = control_api_listen(ctx->base, o->control_addr, o->control_port, nullptr, ctx,
                                          &ctx->udp_rx_receives, &ctx->udp_rx_datagrams);
        if (ctx->control == nullptr) {
            halyx_log(HALYX_LOG_WARN, "client control API setup failed \xe2\x80\x94 continuing without it");
        } else {
            control_api_set_after(ctx->control, [](void *arg) { tick_and_arm(static_cast<client_run_ctx_t *>(arg)); }, ctx);
        }
    }
    {
        LoopStallScope stall(&g_stall_max_us);
        if (halyx_client_connect(ctx->client) != 0) return fail(ctx, "client connect failed");
        client_arm_timer(ctx);
    }
    halyx_log(HALYX_LOG_INFO, "entering event loop...");
    loop_dispatch(ctx->base, &ctx->poll);
    halyx_log(HALYX_LOG_INFO, "loop: handler runs=%lu polls=%lu timer runs=%lu 1ms arms=%lu",
              static_cast<unsigned long>(ctx->poll.activity), static_cast<unsigned long>(ctx->poll.polls),
              static_cast<unsigned long>(ctx->poll.timer_runs), static_cast<unsigned long>(ctx->poll.short_arms));
    const int rc = ctx->setup_failed ? 1 : 0;
    teardown(ctx);
    return rc;
}

int client_ctl_add_path(client_run_ctx_t *ctx, const char *iface, int backup)
{
    if (iface == nullptr || iface[0] == '\0' || ctx->paths.count >= PATH_MGR_MAX) return -1;
    const int idx = path_mgr_create(&ctx->paths, iface, reinterpret_cast<const sockaddr *>(&ctx->server_addr));
    if (idx < 0) return -1;
    path_mgr_slot_t &slot = ctx->paths.slots[idx];
    path_sock_options(slot.fd);
    // A socket that cannot be pinned would follow the default route: no path of its own.
    if (path_mgr_bind_device(slot.fd, iface) != 0) {
        (void)path_mgr_remove(&ctx->paths, idx);
        return -1;
    }
    halyx_path_desc_t d;
    fill_desc(&d, slot, backup != 0 ? 1 : 0);
    const int64_t h = halyx_client_add_path(ctx->client, slot.fd, &d);
    if (h >= 0 && add_read_event(ctx, idx)) {
        ctx->path_handles[idx] = h;
        slot.handle = h;
        slot.registered = 1;
        halyx_log(HALYX_LOG_INFO, "path added: %s", iface);
        return 0;
    }
    if (h >= 0) halyx_client_remove_path(ctx->client, h);
    (void)path_mgr_remove(&ctx->paths, idx);
    return -1;
}

int client_ctl_remove_path(client_run_ctx_t *ctx, const char *iface)
{
    if (iface == nullptr || ctx->paths.count <= 1) return -1;
    int idx = -1;
    for (int i = 0; i < ctx->paths.count; i++) {
        if (std::strcmp(ctx->paths.slots[i].iface, iface) == 0) {
            idx = i;
            break;
        }
    }
    if (idx < 0) return -1;
    free_event(&ctx->path_events[idx]);
    const int64_t h = ctx->path_handles[idx];
    if (h >= 0) halyx_client_remove_path(ctx->client, h);
    // Handles, events and the netlink counters move down with the compacted path table.
    (void)netlink_remove_slot(ctx, idx);
    if (h >= 0) halyx_client_path_fd_closed(ctx->client, h);
    halyx_log(HALYX_LOG_INFO, "path removed: %s", iface);
    return 0;
}

int client_ctl_list_paths(client_run_ctx_t *ctx, char (*out)[16], int room)
{
    if (out == nullptr || room <= 0) return 0;
    const int n = room < ctx->paths.count ? room : ctx->paths.count;
    for (int i = 0; i < n; i++) copy_text(out[i], 16, ctx->paths.slots[i].iface);
    return n;
}

namespace {

int64_t handle_of(client_run_ctx_t *ctx, const char *iface)
{
    if (iface == nullptr) return -1;
    for (int i = 0; i < ctx->paths.count; i++) {
        if (std::strcmp(ctx->paths.slots[i].iface, iface) == 0) return ctx->path_handles[i];
    }
    return -1;
}

}  // namespace

int client_ctl_set_path_weight(client_run_ctx_t *ctx, const char *iface, uint32_t weight)
{
    const int64_t h = handle_of(ctx, iface);
    return h >= 0 ? halyx_client_set_path_weight(ctx->client, h, weight) : -1;
}

int client_ctl_set_path_dscp_mask(client_run_ctx_t *ctx, const char *iface, uint64_t mask)
{
    const int64_t h = handle_of(ctx, iface);
    return h >= 0 ? halyx_client_set_path_dscp_mask(ctx->client, h, mask) : -1;
}
