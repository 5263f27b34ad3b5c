// The server run loop: one UDP socket, the server TUN, the signals, the one engine timer and the
// connect-tcp egress sockets the library asks us to poll, on one libevent loop and one thread.
// Every handler does its I/O, then halyx_server_tick, then server_arm_timer.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/cli.h"
#include "host/control_api.h"
#include "host/loop_dispatch.h"
#include "host/loop_events.h"
#include "host/loop_stall.h"
#include "host/platform/tun.h"
#include "host/run.h"
#include "host/rx_fair.h"
#include "tunnel/include/halyx.h"

struct server_run_ctx_t;

struct egress_slot_t {
    int32_t fd;   // -1 = free
    struct event *event;
    uint64_t flow;
    server_run_ctx_t *owner;
};

struct server_run_ctx_t {
    halyx_server_t *server;
    event_base *base;
    event *timer_event;
    event *tun_event;
    event *tun_flush_event;   // writes the TUN's queued packets once per loop pass
    event *tun_more_event;    // reads on where a large TCP packet was cut short
    event *rx_more_event;     // serves what the receive queue still holds on the next loop pass
    event *socket_event;
    event *sigint_event;
    event *sigterm_event;
    tun_device_t tun;   // name: the configured name until the device is open
    uint32_t tun_up;
    uint32_t stopping;
    uint64_t udp_rx_receives;
    uint64_t udp_rx_datagrams;
    egress_slot_t *egress_fds;
    int32_t egress_fd_count;

    int32_t udp_fd;
    uint32_t udp_gro;
    event *sighup_event;   // SIGHUP ends the run like SIGINT and SIGTERM
    uint64_t stall_max_us;
    loop_poll_t poll;
    control_api_t *control;   // the control API, when a control port is set
    uint32_t tun_failed;      // the TUN failed for good: the run ends with an error
    // With receive offload: what the socket gave, served to the clients in turns (rx_fair.h).
    rx_fair_t *rx_queue;
    uint64_t udp_rx_queue_dropped;   // datagrams the full receive queue dropped
};

namespace {

constexpr int kBudget = 64;
// With receive offload a socket handler run serves a turn of RX_FAIR_QUANTUM datagrams to each
// client with datagrams waiting, up to kRunTurns clients (rx_fair_run_budget): one client alone
// is served kBudget datagrams a run as without the queue, and many clients each a batch as large
// as that one's, in a run that takes at most kRunTurns times as long.
constexpr uint32_t kRunTurns = 8;
// A socket handler run reads ahead into the receive queue twice what it serves for the clients
// waiting, counted as they turn up in what it reads (rx_fair_fill), so that the socket's backlog
// drains into the queue, where the clients take turns, even while they send faster than the
// server handles; one client alone is read ahead 128 datagrams a run, its backlog waiting in the
// socket. At most half the queue's
// receives a run, so that a run of single-datagram receives does not fill the queue by itself.
constexpr uint32_t kReadAheadReceives = RX_FAIR_SLOTS / 2;
constexpr size_t kBufSize = 65536;

void free_event(event **ev)
{
    if (*ev == nullptr) return;
    event_del(*ev);
    event_free(*ev);
    *ev = nullptr;
}

void server_arm_timer(server_run_ctx_t *ctx)
{
    halyx_interest_t in{};
    in.struct_size = sizeof in;
    (void)halyx_server_get_interest(ctx->server, &in);
    loop_arm_events(ctx->timer_event, ctx->tun_event, ctx->tun_up && ctx->tun.fd >= 0, in);
    if (ctx->tun_up && in.want_tun_read) loop_tun_continue(ctx->tun_more_event, &ctx->tun);
}

void tick_and_arm(server_run_ctx_t *ctx)
{
    halyx_server_tick(ctx->server);
    server_arm_timer(ctx);
}

// One receive from the socket: where it came from, its segment size and arrival stamp.
using server_rx_t = rx_fair_rx_t;

// server_recv: one receive into buf (see halyx_udp_recv_stamped); a truncated datagram is logged
// and gives -5.
int server_recv(int fd, uint8_t *buf, size_t size, server_rx_t *rx)
{
    *rx = server_rx_t{};
    rx->peer_len = sizeof rx->peer;
    const int n = halyx_udp_recv_stamped(fd, buf, size, reinterpret_cast<sockaddr *>(&rx->peer), &rx->peer_len,
                                         &rx->seg, &rx->rx_wall);
    if (n == -5) halyx_log(HALYX_LOG_DEBUG, "%s: truncated datagram dropped", "svr rx");
    return n;
}

// server_recv_into: server_recv for rx_fair_fill; user is the socket.
int server_recv_into(void *user, uint8_t *buf, size_t size, rx_fair_rx_t *rx)
{
    return server_recv(*static_cast<const int *>(user), buf, size, rx);
}

// server_deliver: a datagram the receive queue serves, into the library; user is the run's context.
void server_deliver(void *user, const rx_fair_dgram_t *d, uint64_t age_us)
{
    auto *ctx = static_cast<server_run_ctx_t *>(user);
    (void)halyx_server_udp_packet_in_aged(ctx->server, d->data, d->len, d->peer, d->peer_len, age_us);
}

uint64_t server_wall_now(void *) { return halyx_udp_wall_now_us(); }

// server_recv_fifo: without receive offload, up to kBudget datagrams in arrival order.
void server_recv_fifo(server_run_ctx_t *ctx, int fd)
{
    static uint8_t buf[kBufSize];
    int budget = kBudget;
    while (budget > 0) {
        server_rx_t rx;
        const int n = server_recv(fd, buf, sizeof buf, &rx);
        if (n == -5) {
            budget--;
            continue;
        }
        if (n <= 0) break;
        ctx->udp_rx_receives++;
        const uint64_t age = halyx_udp_rx_age_us(rx.rx_wall);
        size_t off = 0;
        for (;;) {
            const size_t len = halyx_udp_gro_segment_len(static_cast<size_t>(n), rx.seg, off);
            if (len == 0) break;
            (void)halyx_server_udp_packet_in_aged(ctx->server, buf + off, len, reinterpret_cast<sockaddr *>(&rx.peer),
                                                  rx.peer_len, age);
            ctx->udp_rx_datagrams++;
            budget--;
            off += len;
        }
    }
}

// server_recv_loop: what the socket holds (up to twice the run's turns) into the receive queue,
// then a turn for each client waiting, up to kRunTurns of them; what is left waits for the next
// loop pass, behind the TUN and the timers. A full queue drops from the client holding the most
// only while it holds more than one client's datagrams.
void server_recv_loop(server_run_ctx_t *ctx, int fd)
{
    rx_fair_t *q = ctx->rx_queue;
    if (q == nullptr) {
        server_recv_fifo(ctx, fd);
        return;
    }
    rx_fair_fill_t fill{};
    rx_fair_fill(q, kRunTurns, kReadAheadReceives, server_recv_into, &fd, &fill);
    ctx->udp_rx_receives += fill.receives;
    ctx->udp_rx_queue_dropped += fill.dropped;
    const int truncated = static_cast<int>(fill.truncated);
    int budget = static_cast<int>(rx_fair_run_budget(q, kRunTurns)) - truncated;
    ctx->udp_rx_datagrams += rx_fair_serve(q, budget, server_wall_now, server_deliver, ctx);
    if (rx_fair_held(q) != 0 && event_pending(ctx->rx_more_event, EV_TIMEOUT, nullptr) == 0) {
        timeval now{0, 0};
        event_add(ctx->rx_more_event, &now);
    }
}

// server_tun_failed: the TUN failed for good (deleted under us): no client could reach anything
// through this server any more, so the run ends with an error (whoever runs the server starts it
// again, with a new TUN).
void server_tun_failed(server_run_ctx_t *ctx, int err)
{
    halyx_log(HALYX_LOG_ERROR, "TUN %s failed (%s); stopping the server", ctx->tun.name, strerror(err));
    free_event(&ctx->tun_event);
    ctx->tun_up = 0;
    ctx->tun_failed = 1;
    event_base_loopbreak(ctx->base);
}

// server_tun_read_batch: up to kBudget packets from the TUN into the library.
void server_tun_read_batch(server_run_ctx_t *ctx)
{
    static uint8_t buf[kBufSize];
    const int err = loop_tun_read_batch(&ctx->tun, ctx->tun_event, buf, sizeof buf, kBudget,
                                        [ctx](const uint8_t *pkt, size_t len) {
                                            return halyx_server_tun_packet_in(ctx->server, pkt, len);
                                        });
    if (err != 0) server_tun_failed(ctx, err);
}

void server_on_socket_readable(evutil_socket_t fd, short, void *arg)
{
    auto *ctx = static_cast<server_run_ctx_t *>(arg);
    loop_poll_note(&ctx->poll);
    LoopStallScope stall(&ctx->stall_max_us);
    const uint64_t writes = tun_writes(&ctx->tun);
    if (ctx->rx_more_event != nullptr) event_del(ctx->rx_more_event);
    server_recv_loop(ctx, fd);
    if (ctx->tun_up && loop_tun_write_now(&ctx->tun, ctx->tun_event, writes)) server_tun_read_batch(ctx);
    tick_and_arm(ctx);
}

void server_on_tun_readable(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<server_run_ctx_t *>(arg);
    loop_poll_note(&ctx->poll);
    LoopStallScope stall(&ctx->stall_max_us);
    server_tun_read_batch(ctx);
    tick_and_arm(ctx);
}

void server_on_timer(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<server_run_ctx_t *>(arg);
    ctx->poll.timer_runs++;
    LoopStallScope stall(&ctx->stall_max_us);
    tick_and_arm(ctx);
}

void server_on_egress_fd_event(evutil_socket_t fd, short events, void *arg)
{
    auto *slot = static_cast<egress_slot_t *>(arg);
    server_run_ctx_t *ctx = slot->owner;
    LoopStallScope stall(&ctx->stall_max_us);
    halyx_server_egress_fd_event(ctx->server, fd, reinterpret_cast<void *>(static_cast<uintptr_t>(slot->flow)),
                                 (events & EV_READ) != 0 ? 1 : 0, (events & EV_WRITE) != 0 ? 1 : 0);
    tick_and_arm(ctx);
}

// What the receive queue still holds after a socket handler run.
void server_on_rx_more(evutil_socket_t, short events, void *arg)
{
    auto *ctx = static_cast<server_run_ctx_t *>(arg);
    server_on_socket_readable(ctx->udp_fd, events, arg);
}

// The rest of a large TCP packet the TUN read handler left behind.
void server_on_tun_more(evutil_socket_t fd, short events, void *arg)
{
    if (static_cast<server_run_ctx_t *>(arg)->tun_up) server_on_tun_readable(fd, events, arg);
}

void server_on_tun_flush(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<server_run_ctx_t *>(arg);
    LoopStallScope stall(&ctx->stall_max_us);
    if (ctx->tun.fd >= 0) (void)tun_flush(&ctx->tun);
}

void server_on_signal(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<server_run_ctx_t *>(arg);
    halyx_log(HALYX_LOG_INFO, "received signal, shutting down server...");
    ctx->stopping = 1;
    event_base_loopbreak(ctx->base);
}

// ---- host callbacks ---------------------------------------------------------------------------

int server_on_tun_output(const uint8_t *packet, size_t len, void *user)
{
    auto *ctx = static_cast<server_run_ctx_t *>(user);
    if (!ctx->tun_up || ctx->tun.fd < 0) return -1;
    const auto n = static_cast<int>(tun_write(&ctx->tun, packet, len));
    loop_tun_flush_soon(ctx->tun_flush_event, &ctx->tun);
    return n;
}

int server_on_tunnel_config_ready(const halyx_tunnel_config_t *cfg, void *user)
{
    auto *ctx = static_cast<server_run_ctx_t *>(user);
    char name[16];
    std::snprintf(name, sizeof name, "%s", ctx->tun.name[0] != '\0' ? ctx->tun.name : "halyx0");
    if (tun_open(&ctx->tun, name) != 0) {
        halyx_log(HALYX_LOG_ERROR, "TUN create failed");
        return -1;
    }
    char own[INET_ADDRSTRLEN];
    char peer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, cfg->addr, own, sizeof own);
    inet_ntop(AF_INET, cfg->peer, peer, sizeof peer);
    if (tun_set_addr(&ctx->tun, own, peer, cfg->prefix) != 0 || tun_set_mtu(&ctx->tun, static_cast<int>(cfg->mtu)) != 0 ||
        tun_set_up(&ctx->tun) != 0) {
        return -1;
    }
    if (cfg->has_ipv6) {
        char own6[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, cfg->addr6, own6, sizeof own6);
        if (tun_set_addr6(&ctx->tun, own6, cfg->prefix6) != 0) {
            halyx_log(HALYX_LOG_WARN, "failed to set IPv6 on TUN (continuing IPv4-only)");
        }
    }
    halyx_log(HALYX_LOG_INFO, "TUN %s configured: %s (mtu=%d)", ctx->tun.name, own, static_cast<int>(cfg->mtu));
    loop_tun_share_core(&ctx->tun);
    ctx->tun_event = event_new(ctx->base, ctx->tun.fd, EV_READ | EV_PERSIST, server_on_tun_readable, ctx);
    if (ctx->tun_event != nullptr && event_add(ctx->tun_event, nullptr) == 0) ctx->tun_up = 1;
    return 0;
}

void server_on_log(int32_t level, const char *line, void *)
{
    if (level < 0 || level > 3) return;
    halyx_log(level, "[svr] %s", line);
}

void release_slot(egress_slot_t *s)
{
    free_event(&s->event);
    s->fd = -1;
    s->flow = 0;
}

int server_on_egress_fd_register(int fd, int want_read, int want_write, void *flow, void *user)
{
    auto *ctx = static_cast<server_run_ctx_t *>(user);
    egress_slot_t *slot = nullptr;
    for (int i = 0; i < ctx->egress_fd_count && slot == nullptr; i++) {
        if (ctx->egress_fds[i].fd == fd) slot = &ctx->egress_fds[i];
    }
    for (int i = 0; i < ctx->egress_fd_count && slot == nullptr; i++) {
        if (ctx->egress_fds[i].fd == -1) slot = &ctx->egress_fds[i];
    }
    if (slot == nullptr) {
        halyx_log(HALYX_LOG_WARN, "egress fd registry full, fd=%d not polled", fd);
        return -1;
    }
    free_event(&slot->event);
    slot->flow = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(flow));
    slot->fd = fd;
    slot->owner = ctx;
    const short what = static_cast<short>(EV_PERSIST | (want_read ? EV_READ : 0) | (want_write ? EV_WRITE : 0));
    slot->event = event_new(ctx->base, fd, what, server_on_egress_fd_event, slot);
    if (slot->event == nullptr) {
        halyx_log(HALYX_LOG_WARN, "event_new failed for egress fd=%d", fd);
        release_slot(slot);
        return -1;
    }
    if (event_add(slot->event, nullptr) != 0) {
        halyx_log(HALYX_LOG_WARN, "event_add failed for egress fd=%d", fd);
        release_slot(slot);
        return -1;
    }
    return 0;
}

void server_on_egress_fd_unregister(int fd, void *user)
{
    auto *ctx = static_cast<server_run_ctx_t *>(user);
    for (int i = 0; i < ctx->egress_fd_count; i++) {
        if (ctx->egress_fds[i].fd == fd) {
            release_slot(&ctx->egress_fds[i]);
            return;
        }
    }
}

const halyx_server_callbacks_t kCallbacks = {
    HALYX_ABI_VERSION,
    sizeof(halyx_server_callbacks_t),
    server_on_tun_output,
    server_on_tunnel_config_ready,
    nullptr,
    server_on_log,
    nullptr,
    nullptr,
    server_on_egress_fd_register,
    server_on_egress_fd_unregister,
};

halyx_config_t *build_config(const server_options_t *o)
{
    halyx_config_t *cfg = halyx_config_new();
    if (cfg == nullptr) return nullptr;
    (void)halyx_config_set_listen(cfg, o->listen_host != nullptr ? o->listen_host : "", o->listen_port);
    (void)halyx_config_set_subnet(cfg, o->subnet);
    if (o->subnet6 != nullptr && o->subnet6[0] != '\0') (void)halyx_config_set_subnet6(cfg, o->subnet6);
    if (o->cert_file != nullptr && o->key_file != nullptr) (void)halyx_config_set_tls_cert(cfg, o->cert_file, o->key_file);
    if (o->ciphers != nullptr && o->ciphers[0] != '\0') (void)halyx_config_set_tls_ciphers(cfg, o->ciphers);
    if (o->auth_key != nullptr) (void)halyx_config_set_auth_key(cfg, o->auth_key);
    for (int i = 0; i < o->user_count; i++) {
        const server_user_t &u = o->users[i];
        if (u.name == nullptr || u.key == nullptr) continue;
        (void)halyx_config_add_user(cfg, u.name, u.key);
        if (u.fixed_ip != nullptr && u.fixed_ip[0] != '\0') (void)halyx_config_set_user_fixed_ip(cfg, u.name, u.fixed_ip);
    }
    for (int i = 0; i < o->path_policy_count; i++) {
        const host_path_policy_t &p = o->path_policy[i];
        (void)halyx_config_add_path_policy(cfg, p.user, p.iface, p.has_weight, p.weight, p.has_dscp, p.dscp_mask);
    }
    (void)halyx_config_set_max_clients(cfg, o->max_clients);
    if (o->max_sessions_per_user >= 1) {
        (void)halyx_config_set_max_sessions_per_user(cfg, o->max_sessions_per_user);
    }
    (void)halyx_config_set_allow_open_server(cfg, o->allow_open_server);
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
    (void)halyx_config_set_udp_gso(cfg, o->udp_gso);
    (void)halyx_config_set_sync_path_labels(cfg, o->sync_path_labels);
    (void)halyx_config_set_push_path_labels(cfg, o->push_path_labels);
    (void)halyx_config_set_log_level(cfg, static_cast<int32_t>(o->log_level));
    return cfg;
}

void teardown(server_run_ctx_t *ctx)
{
    halyx_log(HALYX_LOG_INFO, "udp-rx: receives=%lu datagrams=%lu gro_config=%d queue_dropped=%lu",
              ctx->udp_rx_receives, ctx->udp_rx_datagrams, static_cast<int>(ctx->udp_gro),
              static_cast<unsigned long>(ctx->udp_rx_queue_dropped));
    loop_tun_log_writes(&ctx->tun);
    halyx_log(HALYX_LOG_INFO, "server shutting down");
    control_api_free(ctx->control);
    ctx->control = nullptr;
    if (ctx->server != nullptr) halyx_server_destroy(ctx->server);
    ctx->server = nullptr;
    if (ctx->udp_fd >= 0) close(ctx->udp_fd);
    ctx->udp_fd = -1;
    free_event(&ctx->tun_event);
    if (ctx->tun.fd >= 0) tun_destroy(&ctx->tun);
    ctx->tun.fd = -1;
    ctx->tun_up = 0;
    free_event(&ctx->socket_event);
    free_event(&ctx->tun_flush_event);
    free_event(&ctx->tun_more_event);
    free_event(&ctx->rx_more_event);
    rx_fair_destroy(ctx->rx_queue);
    ctx->rx_queue = nullptr;
    free_event(&ctx->timer_event);
    free_event(&ctx->sigint_event);
    free_event(&ctx->sigterm_event);
    free_event(&ctx->sighup_event);
    if (ctx->egress_fds != nullptr) {
        for (int i = 0; i < ctx->egress_fd_count; i++) free_event(&ctx->egress_fds[i].event);
        free(ctx->egress_fds);
    }
    ctx->egress_fds = nullptr;
    ctx->egress_fd_count = 0;
    if (ctx->base != nullptr) event_base_free(ctx->base);
    ctx->base = nullptr;
    halyx_log(HALYX_LOG_INFO, "loop: longest stall %.1f ms", static_cast<double>(ctx->stall_max_us) / 1000.0);
}

int fail(server_run_ctx_t *ctx, const char *fmt, const char *arg)
{
    char line[512];
    std::snprintf(line, sizeof line, fmt, arg);
    halyx_log(HALYX_LOG_ERROR, "%s", line);
    teardown(ctx);
    return 1;
}

server_run_ctx_t g_ctx;

}  // namespace

int run_server(const server_options_t *o)
{
    server_run_ctx_t *ctx = &g_ctx;
    *ctx = server_run_ctx_t{};
    ctx->tun.fd = -1;
    ctx->udp_fd = -1;
    ctx->udp_gro = o->udp_gro != 0;
    std::snprintf(ctx->tun.name, sizeof ctx->tun.name, "%s", o->tun_name != nullptr ? o->tun_name : "");
    signal(SIGPIPE, SIG_IGN);

    halyx_config_t *cfg = build_config(o);
    if (cfg == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "failed to allocate config");
        return 1;
    }
    ctx->server = halyx_server_create(cfg, &kCallbacks, ctx);
    halyx_config_free(cfg);
    if (ctx->server == nullptr) {
        halyx_log(HALYX_LOG_ERROR, "failed to create halyx server");
        return 1;
    }
    const uint32_t n = halyx_server_max_egress_fds(ctx->server);
    if (n > 0) {
        ctx->egress_fds = static_cast<egress_slot_t *>(calloc(n, sizeof(egress_slot_t)));
        if (ctx->egress_fds == nullptr) return fail(ctx, "%s", "failed to allocate egress fd registry");
        ctx->egress_fd_count = static_cast<int32_t>(n);
        for (uint32_t i = 0; i < n; i++) ctx->egress_fds[i].fd = -1;
    }

    const char *host = o->listen_host != nullptr ? o->listen_host : "";
    sockaddr_storage addr{};
    socklen_t alen = 0;
    if (host[0] == '\0') {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(o->listen_port));
        alen = sizeof(sockaddr_in);
    } else if (auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr); inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(o->listen_port));
        alen = sizeof(sockaddr_in6);
    } else if (auto *a4 = reinterpret_cast<sockaddr_in *>(&addr); inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(o->listen_port));
        alen = sizeof(sockaddr_in);
    } else {
        return fail(ctx, "invalid listen address: %s", host);
    }

    ctx->udp_fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctx->udp_fd < 0) return fail(ctx, "socket: %s", strerror(errno));
    const int fl = fcntl(ctx->udp_fd, F_GETFL);
    if (fl < 0 || fcntl(ctx->udp_fd, F_SETFL, fl | O_NONBLOCK) < 0) return fail(ctx, "fcntl: %s", strerror(errno));
    const int one = 1;
    setsockopt(ctx->udp_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Sized as a client sizes its path sockets: this one socket takes every client's packets.
    halyx_udp_size_buffers(ctx->udp_fd);
    // Never fragmented on the way (RFC 9000 14): each connection finds the size its path carries.
    if (halyx_udp_set_no_fragment(ctx->udp_fd, addr.ss_family) != 0) {
        halyx_log(HALYX_LOG_WARN, "cannot forbid fragmentation on the UDP socket: %s", strerror(errno));
    }
    // Arrival times from the kernel, so that a busy loop does not inflate the clients' RTTs.
    (void)halyx_udp_enable_rx_timestamps(ctx->udp_fd);
    if (ctx->udp_gro) {
        if (halyx_udp_enable_gro(ctx->udp_fd) == 0) {
            halyx_log(HALYX_LOG_INFO, "udp-gro: enabled");
            // One receive is up to 64 datagrams of one client: the queue lets the others in.
            ctx->rx_queue = rx_fair_create(RX_FAIR_SLOTS, RX_FAIR_BUF_SIZE, RX_FAIR_QUANTUM);
            if (ctx->rx_queue == nullptr) return fail(ctx, "%s", "failed to allocate the receive queue");
        } else {
            halyx_log(HALYX_LOG_INFO, "udp-gro: unavailable (%s); receiving one datagram per syscall", strerror(errno));
        }
    }
    if (addr.ss_family == AF_INET6) setsockopt(ctx->udp_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(ctx->udp_fd, reinterpret_cast<sockaddr *>(&addr), alen) != 0) {
        const int e = errno;
        halyx_log(HALYX_LOG_ERROR, "bind %s:%d: %s", host, static_cast<int>(o->listen_port), strerror(e));
        teardown(ctx);
        return 1;
    }
    halyx_log(HALYX_LOG_INFO, "UDP socket bound to %s:%d", host[0] != '\0' ? host : "0.0.0.0",
              static_cast<int>(o->listen_port));
    if (halyx_server_set_socket(ctx->server, ctx->udp_fd, reinterpret_cast<sockaddr *>(&addr), alen) != 0) {
        return fail(ctx, "%s", "server socket refused");
    }
    ctx->base = event_base_new();
    if (ctx->base == nullptr) return fail(ctx, "%s", "event_base_new failed");
    if (halyx_server_start(ctx->server) != 0) return fail(ctx, "%s", "server start failed");
    // Without its TUN the server would accept clients and carry none of their traffic.
    if (!ctx->tun_up) return fail(ctx, "%s", "server start failed: no TUN device");

    ctx->socket_event = event_new(ctx->base, ctx->udp_fd, EV_READ | EV_PERSIST, server_on_socket_readable, ctx);
    ctx->sigint_event = evsignal_new(ctx->base, SIGINT, server_on_signal, ctx);
    ctx->sigterm_event = evsignal_new(ctx->base, SIGTERM, server_on_signal, ctx);
    ctx->sighup_event = evsignal_new(ctx->base, SIGHUP, server_on_signal, ctx);
    ctx->timer_event = evtimer_new(ctx->base, server_on_timer, ctx);
    ctx->tun_flush_event = event_new(ctx->base, -1, 0, server_on_tun_flush, ctx);
    ctx->tun_more_event = evtimer_new(ctx->base, server_on_tun_more, ctx);
    ctx->rx_more_event = evtimer_new(ctx->base, server_on_rx_more, ctx);
    if (ctx->socket_event == nullptr || ctx->tun_flush_event == nullptr || ctx->tun_more_event == nullptr ||
        ctx->rx_more_event == nullptr ||
        ctx->sigint_event == nullptr || ctx->sigterm_event == nullptr || ctx->sighup_event == nullptr ||
        ctx->timer_event == nullptr || event_add(ctx->socket_event, nullptr) != 0 ||
        event_add(ctx->sigint_event, nullptr) != 0 || event_add(ctx->sigterm_event, nullptr) != 0 ||
        event_add(ctx->sighup_event, nullptr) != 0) {
        return fail(ctx, "%s", "failed to create socket, signal or timer events");
    }
    server_arm_timer(ctx);
    if (o->control_port > 0) {
        ctx->control = control_api_listen(ctx->base, o->control_addr, o->control_port, ctx->server, nullptr,
                                          &ctx->udp_rx_receives, &ctx->udp_rx_datagrams);
        if (ctx->control == nullptr) {
            halyx_log(HALYX_LOG_WARN, "control API setup failed \xe2\x80\x94 continuing without it");
        } else {
            control_api_set_after(ctx->control, [](void *arg) { tick_and_arm(static_cast<server_run_ctx_t *>(arg)); }, ctx);
        }
    }
    halyx_log(HALYX_LOG_INFO, "halyx server ready \xe2\x80\x94 listening on %s:%d, subnet %s",
              host[0] != '\0' ? host : "0.0.0.0", static_cast<int>(o->listen_port), o->subnet != nullptr ? o->subnet : "");
    loop_dispatch(ctx->base, &ctx->poll);
    halyx_log(HALYX_LOG_INFO, "loop: handler runs=%lu polls=%lu timer runs=%lu",
              static_cast<unsigned long>(ctx->poll.activity), static_cast<unsigned long>(ctx->poll.polls),
              static_cast<unsigned long>(ctx->poll.timer_runs));
    const bool failed = ctx->tun_failed != 0;
    teardown(ctx);
    return failed ? 1 : 0;
}
