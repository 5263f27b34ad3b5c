// The client's routes while the tunnel is up, with the system's `ip` tool: a host route pinning
// the server to the interface (and gateway) that reached it before, and catch-all routes through
// the TUN. The host's own routes are never replaced or deleted: the catch-all is the two /1
// halves (more specific than any default route, so the host's default stays as it was), every
// route we add carries our own protocol tag (ROUTE_PROTO), and teardown deletes exactly what was
// added. A run killed before its teardown leaves at most its pinned host route (the TUN's routes
// go with the device); the pin is recorded as the run's own (run_state.h), and route_sweep_stale
// removes the pins of dead runs at the next start, never a route of a client still running.
#pragma once

struct client_run_ctx_t;

// The rtm_protocol of every route we add ("proto 161" in `ip route` output).
#define ROUTE_PROTO "161"

// route_setup: discovery, pin, catch-all, IPv6 halves. 0 / -1 (no interface found and no path
// interface configured; pin or catch-all failed, after undoing what was added).
[[nodiscard]] int route_setup(client_run_ctx_t *ctx);
// route_restore_tun: puts back the catch-all routes through the TUN that are missing (the kernel
// removes them when the TUN's link goes down); nothing unless routes_active. 0 / -1.
int route_restore_tun(client_run_ctx_t *ctx);
// route_teardown: removes what route_setup installed; nothing unless routes_active.
void route_teardown(client_run_ctx_t *ctx);
// route_tun_gone: the TUN the catch-all routes went through was destroyed, and the kernel took
// those routes with it; a later route_teardown removes only the server's pin.
void route_tun_gone(client_run_ctx_t *ctx);
// route_sweep_stale: removes the pinned routes recorded by runs that are gone.
void route_sweep_stale(client_run_ctx_t *ctx);
// route_run_ip: the forked child's step for `ip`; never returns.
void route_run_ip(const char *const *argv);
// route_set_sleep: replaces the one-second pause between discovery attempts (tests).
void route_set_sleep(void (*fn)(unsigned seconds));
