// The kill switch: while the tunnel is up (and while it reconnects), only the TUN, loopback and
// our own UDP to the server may leave the host, for IPv4 and IPv6 alike.
//
// The rules live in a chain of their own per daemon process, "halyx-ks-<pid>", for iptables and
// ip6tables, reached by one jump at the head of OUTPUT and one at the head of FORWARD (what the
// host forwards for containers or virtual machines is covered too), tagged with the comment
// "halyx-ks:<pid>"; the chain holds the accepts (loopback, out of and into the TUN, the server's
// address and UDP port) and a final DROP. Because the jumps come first, no rule inserted before
// ours can let traffic past them. The run puts its chain in place as the very first thing it does, so nothing
// leaves in the clear while it starts, resolves the server or waits for it. A daemon killed
// before its teardown leaves its chain behind; killswitch_sweep_stale, run at start-up after our
// own chain is in place, removes the chains of runs that are gone.
//
// IPv6 is blocked also when the server is reached over IPv4 and the tunnel carries no IPv6
// (otherwise IPv6 would leave in the clear); a failure to block it counts as a failure unless
// the host has no IPv6 at all.
#pragma once

struct client_run_ctx_t;

// killswitch_enable: 0 without doing anything unless killswitch_enabled; when already active it
// is killswitch_update. Before the server's address is known (its family is not IP) the chains
// let only loopback and the TUN through. -1 after removing what was added when a rule cannot be added.
[[nodiscard]] int killswitch_enable(client_run_ctx_t *ctx);
// killswitch_update: when active, moves the TUN and server accepts to the context's current TUN
// name and server address (the new accept goes in before the old one goes). 0 / -1.
int killswitch_update(client_run_ctx_t *ctx);
// killswitch_allow_resolvers: while the server's name is looked up, lets DNS (UDP and TCP port
// 53) through to the resolvers the host's resolver file names, or to any resolver when that is a
// local stub; killswitch_close_resolvers takes those accepts out again. Both do nothing unless
// active. 0 / -1.
int killswitch_allow_resolvers(client_run_ctx_t *ctx);
void killswitch_close_resolvers(client_run_ctx_t *ctx);
// killswitch_disable: killswitch_remove_rules when active.
void killswitch_disable(client_run_ctx_t *ctx);
// killswitch_remove_rules: removes this process's jumps (every copy) and chains; clears active.
void killswitch_remove_rules(client_run_ctx_t *ctx);
// killswitch_sweep_stale: removes the chains and jumps of kill switches whose daemon is gone.
void killswitch_sweep_stale(client_run_ctx_t *ctx);
// killswitch_exec: the forked child's step (execvp through PATH); never returns.
void killswitch_exec(const char *const *argv);
