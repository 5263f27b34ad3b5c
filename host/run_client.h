// The client run loop's control API back ends; they run on the loop thread with the run context.
#pragma once

#include <cstdint>

struct client_run_ctx_t;

// client_ctl_add_path: a new path socket pinned to iface and registered with the library. 0 / -1.
[[nodiscard]] int client_ctl_add_path(client_run_ctx_t *ctx, const char *iface, int backup);
// client_ctl_remove_path: refuses to remove the only path. 0 / -1.
[[nodiscard]] int client_ctl_remove_path(client_run_ctx_t *ctx, const char *iface);
// client_ctl_list_paths: the interface names of at most room paths; their count.
int client_ctl_list_paths(client_run_ctx_t *ctx, char (*out)[16], int room);
// client_ctl_set_path_weight / _dscp_mask: the library's result, -1 for an unknown interface.
int client_ctl_set_path_weight(client_run_ctx_t *ctx, const char *iface, uint32_t weight);
int client_ctl_set_path_dscp_mask(client_run_ctx_t *ctx, const char *iface, uint64_t mask);

// path_mgr_bind_device is in host/platform/path_mgr.h.
