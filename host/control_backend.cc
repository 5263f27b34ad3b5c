// The control API's back ends: the tunnel library's calls for the server daemon, and the library
// plus the run loop's path calls for the client daemon.
#include <cstring>

#include "host/client_run_ctx.h"
#include "host/control_commands.h"
#include "host/run_client.h"

namespace {

// Fills a control_backend_t, a table of function pointers that lets the command handlers work
// without knowing which daemon they run in. Each entry takes the untyped user pointer first, casts
// it back with srv or cctx, and forwards to the tunnel library or, for the client's own paths, to
// the run loop. Both builders start from a zeroed table, and operations that one side lacks get a
// refusing stub or a call with a null server. The pointers stored in the table are borrowed, so
// the daemon's objects must outlive it.
halyx_server_t *srv(void *u)
{
    return static_cast<halyx_server_t *>(u);
}

// Valid just for tables made by control_backend_client, where user is the run context; the cast
// itself cannot detect a mix-up.
client_run_ctx_t *cctx(void *u)
{
    return static_cast<client_run_ctx_t *>(u);
}

// Ignores the user pointer, because the version belongs to the library and not to a running
// object.
const char *lib_version(void *)
{
    return halyx_version();
}

// Calls that have no meaning for the one side: refused like the library refuses a missing object.
int no_path(void *, const char *, int)
{
    // A negative result is what the path commands treat as failure.
    return -1;
}
int no_path1(void *, const char *)
{
    return -1;
}
int no_list(void *, char (*)[16], int)
{
    // Zero names, so a caller that loops up to the result touches nothing.
    return 0;
}
int no_weight(void *, const char *, uint32_t)
{
    return -1;
}
int no_mask(void *, const char *, uint64_t)
{
    return -1;
}

// The user and per-client path calls of the server, with the server or (client side) none.
int list_users(void *u, char *buf, int32_t n)
{
    // The buffer is flat: cmd_list_users reads the names back at steps of 64 bytes, with n
    // counting names rather than bytes.
    return halyx_server_list_users(srv(u), buf, n);
}
int add_user(void *u, const char *name, const char *key)
{
    return halyx_server_add_user(srv(u), name, key);
}
int remove_user(void *u, const char *name)
{
    return halyx_server_remove_user(srv(u), name);
}
int set_fixed_ip(void *u, const char *name, const char *addr)
{
    return halyx_server_set_user_fixed_ip(srv(u), name, addr);
}
int set_cp_weight(void *u, const char *name, uint64_t id, uint32_t w)
{
    // The result is passed on unchanged because apply_path_setting tells -1 (no such user) from
    // other nonzero values (no such path).
    return halyx_server_set_client_path_weight(srv(u), name, id, w);
}
int set_cp_mask(void *u, const char *name, uint64_t id, uint64_t m)
{
    return halyx_server_set_client_path_dscp_mask(srv(u), name, id, m);
}
int set_cl_weight(void *u, const char *name, const char *iface, uint32_t w)
{
    return halyx_server_set_client_label_weight(srv(u), name, iface, w);
}
int set_cl_mask(void *u, const char *name, const char *iface, uint64_t m)
{
    return halyx_server_set_client_label_dscp_mask(srv(u), name, iface, m);
}

}  // namespace

// Builds the table around one server handle. It does not check the handle; control_api_listen
// chooses this builder when its server is not null.
control_backend_t control_backend_server(halyx_server_t *server, const uint64_t *udp_rx_receives,
                                         const uint64_t *udp_rx_datagrams)
{
    control_backend_t be{};
    be.user = server;
    be.server_mode = true;
    // The addresses are stored, not the values, so each get_stats reads the current counts. Null
    // is allowed and is shown as 0.
    be.udp_rx_receives = udp_rx_receives;
    be.udp_rx_datagrams = udp_rx_datagrams;
    be.version = lib_version;
    // These lambdas capture nothing, which is what lets them convert to plain function pointers;
    // whatever they need has to come through u.
    be.get_stats = [](void *u, halyx_stats_t *out) { return halyx_server_get_stats(srv(u), out); };
    be.client_count = [](void *u) { return static_cast<int32_t>(halyx_server_client_count(srv(u))); };
    be.uptime_sec = [](void *u) { return halyx_server_uptime_sec(srv(u)); };
    be.scheduler_name = [](void *u) { return halyx_server_scheduler_name(srv(u)); };
    be.get_status = [](void *u, halyx_client_status_t *out, int32_t max, int32_t *count) {
        return halyx_server_get_status(srv(u), out, max, count);
    };
    be.get_path_reinject = [](void *u, halyx_path_reinject_list_t *out, int32_t max) {
        return halyx_server_get_path_reinject(srv(u), out, max);
    };
    be.get_reorder_stats = [](void *u, halyx_reorder_stats_t *out) { return halyx_server_get_reorder_stats(srv(u), out); };
    // A server has one socket for all: a path is told by the interface its client named it (its
    // path label) and the client's address on it.
    be.path_iface = [](void *u, int32_t index, uint64_t path_id, char *out, size_t size) {
        // Any positive result becomes 1 and everything else 0, so the handlers test a plain yes or
        // no.
        return halyx_server_path_iface(srv(u), index, path_id, out, size) > 0 ? 1 : 0;
    };
    be.path_peer = [](void *u, int32_t index, uint64_t path_id, char *out, size_t size) {
        return halyx_server_path_peer(srv(u), index, path_id, out, size) > 0 ? 1 : 0;
    };
    be.get_fec_stats = [](void *u, const char *name) {
        // The figures are dropped. The caller needs the return value alone, where 0 stands for an
        // unknown user.
        halyx_fec_stats_t fs{};
        return halyx_server_get_fec_stats(srv(u), name, &fs);
    };
    be.list_fec_stats = [](void *u) {
        // Room for a single entry, because the contents are not looked at.
        halyx_fec_stats_t fs[1]{};
        return halyx_server_list_fec_stats(srv(u), fs, 1);
    };
    be.list_users = list_users;
    be.add_user = add_user;
    be.remove_user = remove_user;
    be.set_user_fixed_ip = set_fixed_ip;
    be.set_client_path_weight = set_cp_weight;
    be.set_client_path_dscp_mask = set_cp_mask;
    be.set_client_label_weight = set_cl_weight;
    be.set_client_label_dscp_mask = set_cl_mask;
    // The path commands refuse server mode before they reach these five. The stubs keep the
    // pointers callable all the same.
    be.add_path = no_path;
    be.remove_path = no_path1;
    be.list_paths = no_list;
    be.set_path_weight = no_weight;
    be.set_path_dscp_mask = no_mask;
    return be;
}

// Builds the table around the run context rather than the library handle, as the path calls need
// the context itself.
control_backend_t control_backend_client(client_run_ctx_t *ctx, const uint64_t *udp_rx_receives,
                                         const uint64_t *udp_rx_datagrams)
{
    control_backend_t be{};
    be.user = ctx;
    be.server_mode = false;
    be.udp_rx_receives = udp_rx_receives;
    be.udp_rx_datagrams = udp_rx_datagrams;
    be.version = lib_version;
    // The handle is fetched from the context on each call, so the entry uses whichever client the
    // context holds at that moment.
    be.get_stats = [](void *u, halyx_stats_t *out) { return halyx_client_get_stats(cctx(u)->client, out); };
    be.client_count = [](void *u) {
        // A client has at most one tunnel, so the count is 1 while it is established and 0 in the
        // other states.
        return halyx_client_get_state(cctx(u)->client) == HALYX_STATE_ESTABLISHED ? 1 : 0;
    };
    be.uptime_sec = [](void *u) { return halyx_client_uptime_sec(cctx(u)->client); };
    be.scheduler_name = [](void *u) { return halyx_client_scheduler_name(cctx(u)->client); };
    be.get_status = [](void *u, halyx_client_status_t *out, int32_t max, int32_t *count) {
        *count = 0;
        // The count is already 0 here, so even a caller that ignores the -1 sees an empty list.
        if (max < 1) return -1;
        *count = halyx_client_get_status(cctx(u)->client, out) > 0 ? 1 : 0;
        // Having no status to show is not an error: the call succeeds with a count of 0.
        return 0;
    };
    be.get_path_reinject = [](void *u, halyx_path_reinject_list_t *out, int32_t max) {
        if (max < 1) return 0;
        // Emptied before the call, whose result is ignored, so the list reads as empty if the
        // library writes nothing.
        out[0].count = 0;
        (void)halyx_client_get_path_reinject(cctx(u)->client, out);
        return 1;
    };
    be.get_reorder_stats = [](void *u, halyx_reorder_stats_t *out) {
        return halyx_client_get_reorder_stats(cctx(u)->client, out);
    };
    // The client index is unused, since a client reports itself alone and the path id is enough.
    be.path_iface = [](void *u, int32_t, uint64_t path_id, char *out, size_t size) {
        return halyx_client_path_iface(cctx(u)->client, path_id, out, size) > 0 ? 1 : 0;
    };
    // The client answers for its own user only.
    be.get_fec_stats = [](void *u, const char *name) {
        halyx_client_status_t st{};
        // Without a status, or with a name other than the connected user's, the answer is 0, which
        // the command turns into "user not found". The comparison stops at the size of the user
        // field.
        if (halyx_client_get_status(cctx(u)->client, &st) <= 0 || std::strncmp(st.user, name, sizeof st.user) != 0) {
            return 0;
        }
        halyx_fec_stats_t fs{};
        return halyx_client_get_fec_stats(cctx(u)->client, &fs);
    };
    be.list_fec_stats = [](void *u) {
        halyx_fec_stats_t fs{};
        return halyx_client_get_fec_stats(cctx(u)->client, &fs);
    };
    // No server: the library refuses, as for any call without its object.
    be.list_users = [](void *, char *buf, int32_t n) { return halyx_server_list_users(nullptr, buf, n); };
    // The user commands do not test server_mode themselves, so on a client they do reach these
    // entries, and the refusal comes from here.
    be.add_user = [](void *, const char *name, const char *key) { return halyx_server_add_user(nullptr, name, key); };
    be.remove_user = [](void *, const char *name) { return halyx_server_remove_user(nullptr, name); };
    be.set_user_fixed_ip = [](void *, const char *name, const char *addr) {
        return halyx_server_set_user_fixed_ip(nullptr, name, addr);
    };
    be.set_client_path_weight = [](void *, const char *name, uint64_t id, uint32_t w) {
        // Reuses the server's adapter with a null user pointer; the cast in srv keeps it null.
        return set_cp_weight(nullptr, name, id, w);
    };
    be.set_client_path_dscp_mask = [](void *, const char *name, uint64_t id, uint64_t m) {
        return set_cp_mask(nullptr, name, id, m);
    };
    be.set_client_label_weight = [](void *, const char *name, const char *iface, uint32_t w) {
        return set_cl_weight(nullptr, name, iface, w);
    };
    be.set_client_label_dscp_mask = [](void *, const char *name, const char *iface, uint64_t m) {
        return set_cl_mask(nullptr, name, iface, m);
    };
    be.add_path = [](void *u, const char *iface, int backup) { return client_ctl_add_path(cctx(u), iface, backup); };
    be.remove_path = [](void *u, const char *iface) { return client_ctl_remove_path(cctx(u), iface); };
    // The array has fixed 16-byte names, and room counts names: cmd_list_paths passes 8.
    be.list_paths = [](void *u, char (*out)[16], int room) { return client_ctl_list_paths(cctx(u), out, room); };
    be.set_path_weight = [](void *u, const char *iface, uint32_t w) {
        return client_ctl_set_path_weight(cctx(u), iface, w);
    };
    be.set_path_dscp_mask = [](void *u, const char *iface, uint64_t m) {
        return client_ctl_set_path_dscp_mask(cctx(u), iface, m);
    };
    // path_peer is left null, so cmd_get_status leaves the "peer" member out of a client's reply.
    return be;
}
