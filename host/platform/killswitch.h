// The kill switch: while the tunnel is up (and while it reconnects), only the TUN, loopback and
// our own UDP to the server may leave the host, for IPv4 and IPv6 alike.
//
// The rules live in a chain of their own per daemon process, "halyx-ks-<pid>", for iptables and
// ip6tables, reached by one jump at the head of OUTPUT tagged with the comment "halyx-ks:<pid>";
// the chain holds the accepts (loopback, TUN, the server's address and UDP port) and a final
// DROP. Because the jump is the first rule of OUTPUT, no rule inserted before ours can let
// traffic past it. A daemon killed before its teardown leaves its chain behind;
// killswitch_sweep_stale, run at start-up, removes the chains of processes that are gone.
//
// IPv6 is blocked also when the server is reached over IPv4 and the tunnel carries no IPv6
// (otherwise IPv6 would leave in the clear); a failure to block it counts as a failure unless
// the host has no IPv6 at all.
#pragma once

struct client_run_ctx_t;

// killswitch_enable: 0 without doing anything unless killswitch_enabled; when already active it
// is killswitch_update. -1 after removing what was added when a rule cannot be added.
[[nodiscard]] int killswitch_enable(client_run_ctx_t *ctx);
// killswitch_update: when active, moves the TUN and server accepts to the context's current TUN
// name and server address (the new accept goes in before the old one goes). 0 / -1.
int killswitch_update(client_run_ctx_t *ctx);
// killswitch_disable: killswitch_remove_rules when active.
void killswitch_disable(client_run_ctx_t *ctx);
// killswitch_remove_rules: removes this process's jumps (every copy) and chains; clears active.
void killswitch_remove_rules(client_run_ctx_t *ctx);
// killswitch_sweep_stale: removes the chains and jumps of kill switches whose daemon is gone.
void killswitch_sweep_stale(client_run_ctx_t *ctx);
// killswitch_exec: the forked child's step (execvp through PATH); never returns.
void killswitch_exec(const char *const *argv);
