// Client path slots and the path API: registration by socket or descriptor, socket buffers,
// activation of QUIC paths with PERMANENT and TRANSIENT failures, the path-label announcement,
// weight and DSCP mask per path, remove / drop / socket closed / reactivate, the path list, the
// tick's upkeep (validation check, watchdog warnings, retries, stability), and the socket choice
// of the engine's write callbacks.
//
// Send errors (udp_send_error_kind): a full socket buffer (EAGAIN) is "would block" for the
// engine, which keeps the packets and sends them again later. A datagram the local stack refuses
// (a firewall rule in our own OUTPUT chain, a full device queue) is "refused": it counts as sent
// and lost, loss recovery answers for it, and the next datagram tries the socket again, so a
// firewall that drops one datagram in twenty costs one datagram in twenty and nothing more.
// Refusals are logged at most once per kUdpRefusalReportUs per path. Only an error that says the
// socket can never send on its route again (its interface or address gone, no route left) is a
// failure, which ends the QUIC path (or, on the last path, the connection).
#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_masque.h"
#include "quic/include/fnr_path.h"
#include "tcplane/connect_tcp.h"
#include "tunnel/client.h"
#include "tunnel/path_label.h"
#include "tunnel/udp_batch.h"

namespace {

const char *result_name(uint32_t r)
{
    return r == PATH_RESULT_OK ? "OK" : r == PATH_RESULT_PERMANENT ? "PERMANENT" : "TRANSIENT";
}

// The connection has no path ID left for its life, so slot `i` cannot have a path on it: the
// client asks for a new connection at once (the tick closes this one; every path the new one
// allows comes back with it), unless it does not reconnect, when the path stays out.
void path_ids_used_up(halyx_client_t *c, int i)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || t->renew || c->shutting_down)
        return;
    if (!c->cfg.reconnect_enable) {
        client_log(c, HALYX_LOG_WARN,
                   "path[%d]: no path ID left on this connection and reconnect is off; the path stays out", i);
        return;
    }
    t->renew = 1;
    client_log(c, HALYX_LOG_INFO, "path[%d]: no path ID left on this connection; reconnecting at once to bring it back",
               i);
}

// The path machine's result of a QUIC path creation for slot `i`. Running out of path IDs for
// good is PERMANENT (the slot waits in CLOSED_RECOVERABLE for the next connection's reset) and
// asks for that connection; any other shortage is TRANSIENT.
uint32_t create_result(halyx_client_t *c, int i, int rc)
{
    if (rc == FNR_EPATH_ID_CAP)
        path_ids_used_up(c, i);
    if (rc == 0)
        return PATH_RESULT_OK;
    return rc == FNR_EPATH_CREATE || rc == FNR_EPATH_ID_CAP ? PATH_RESULT_PERMANENT : PATH_RESULT_TRANSIENT;
}

void hook_log(void *user, int level, const char *line)
{
    client_log(static_cast<halyx_client_t *>(user), level, "%s", line);
}

void hook_mark(void *user, path_slot_t *slot, int kind)
{
    auto *c = static_cast<halyx_client_t *>(user);
    if (c->engine == nullptr || c->tunnel == nullptr || !slot->has_quic_path)
        return;
    const fnr_cid_t *cid = &c->tunnel->cid;
    if (kind == PATH_MARK_STANDBY)
        (void)fnr_conn_mark_path_standby(c->engine, cid, slot->quic_path_id);
    else if (kind == PATH_MARK_AVAILABLE)
        (void)fnr_conn_mark_path_available(c->engine, cid, slot->quic_path_id);
    else if (kind == PATH_MARK_FROZEN)
        (void)fnr_conn_mark_path_frozen(c->engine, cid, slot->quic_path_id);
}

void hook_report(void *user, path_slot_t *slot)
{
    auto *c = static_cast<halyx_client_t *>(user);
    if (c->cbs.path_state_changed != nullptr)
        c->cbs.path_state_changed(slot->handle, (int32_t)slot->public_state, c->user);
}

const path_hooks_t kHooks{hook_log, hook_mark, hook_report};

int slot_index(const halyx_client_t *c, const path_slot_t *s)
{
    return (int)(s - c->paths);
}

void apply_weight_mask_label(halyx_client_t *c, path_slot_t *s)
{
    if (c->engine == nullptr || c->tunnel == nullptr || !s->has_quic_path)
        return;
    if (s->weight != 0)
        (void)fnr_conn_set_path_weight(c->engine, &c->tunnel->cid, s->quic_path_id, s->weight);
    if (s->dscp_mask != 0)
        (void)fnr_conn_set_path_dscp_mask(c->engine, &c->tunnel->cid, s->quic_path_id, s->dscp_mask);
    if (s->iface[0] != 0)
        client_announce_path_label(c, s->quic_path_id, s->iface, s->weight, s->dscp_mask);
}

// A backup path is made standby: it is held in reserve, carrying nothing while another path
// works (the scheduler's rule for standby paths), and the peer learns so from its PATH_STATUS.
bool standby_path(const halyx_client_t *c, const path_slot_t *s)
{
    return c->cfg.scheduler == HALYX_SCHED_BACKUP_FEC || s->is_backup != 0;
}

uint32_t initial_status(const halyx_client_t *c, const path_slot_t *s)
{
    return standby_path(c, s) ? 1 : 2;
}

// A QUIC path for slot s (its ID into *id): fnr_conn_create_path's result. The slot notes whether
// the engine had no path ID to give it yet.
int create_quic_path(halyx_client_t *c, path_slot_t *s, uint64_t *id)
{
    int rc = fnr_conn_create_path(c->engine, &c->tunnel->cid, id, initial_status(c, s));
    s->waits_for_path_id = rc == FNR_ENO_PATH_ID;
    return rc;
}

int64_t add_path_slot(halyx_client_t *c, int fd, const halyx_path_desc_t *desc, int32_t *status)
{
    if (status != nullptr)
        *status = 0;
    if (c == nullptr || fd < 0)
        return -1;
    int idx = -1;
    for (int i = 0; i < HALYX_MAX_PATHS; i++) {
        const path_slot_t *s = &c->paths[i];
        if (i == c->path_count ||
            (i < c->path_count && s->public_state == HALYX_PATH_CLOSED && !s->attached && !s->has_quic_path)) {
            idx = i;
            break;
        }
    }
    if (idx < 0)
        return -1;
    if (idx == c->path_count)
        c->path_count++;
    path_slot_t *s = &c->paths[idx];
    path_slot_init(s);
    c->send_refusals[idx] = udp_refusal_log_t{};
    s->handle = c->next_handle++;
    s->fd = fd;
    s->gso_failed = 0;
    halyx_udp_size_buffers(fd);
    if (desc != nullptr) {
        memcpy(s->iface, desc->iface, sizeof s->iface);
        s->iface[sizeof s->iface - 1] = 0;
        if (desc->local_addr_len >= 1 && desc->local_addr_len <= sizeof s->local_addr) {
            memcpy(s->local_addr, desc->local_addr, desc->local_addr_len);
            s->local_addr_len = desc->local_addr_len;
        }
        s->reserved = desc->reserved;
        s->is_backup = desc->is_backup;
        s->weight = desc->weight;
        s->dscp_mask = desc->dscp_mask;
    }
    path_event_ctx_t ctx{PATH_RESULT_OK, 0, 0, client_now_us(c)};
    path_on_event(c, s, PATH_EV_ADD_FD, &ctx);
    if (c->ready_for_paths && c->cfg.multipath && c->tunnel != nullptr) {
        client_activate_paths(c);
        if (status != nullptr) {
            const bool renewing = c->tunnel != nullptr && c->tunnel->renew;
            *status = s->state == PATH_CREATE_WAIT          ? 1
                      : s->state != PATH_CLOSED_RECOVERABLE ? 0
                      : renewing                            ? 3
                                                            : 2;
        }
    }
    return s->handle;
}

// The slot a path's datagrams leave on: the slot of the live QUIC path, else the primary, else the
// first attached slot.
path_slot_t *slot_for_path(halyx_client_t *c, uint64_t path_id, bool by_path)
{
    if (by_path) {
        for (int i = 0; i < c->path_count; i++)
            if (c->paths[i].attached && c->paths[i].has_quic_path && c->paths[i].quic_path_id == path_id)
                return &c->paths[i];
    }
    int p = c->primary < 0 ? 0 : c->primary;
    if (p < c->path_count && c->paths[p].attached)
        return &c->paths[p];
    for (int i = 0; i < c->path_count; i++)
        if (c->paths[i].attached)
            return &c->paths[i];
    return nullptr;
}

bool another_open_socket(const halyx_client_t *c)
{
    for (int i = 0; i < c->path_count; i++)
        if (c->paths[i].attached)
            return c->paths[i].fd >= 0;
    return false;
}

// `n` datagrams of slot `s` refused with `err`: they count as lost; reported once in a while.
void note_refused(halyx_client_t *c, path_slot_t *s, int err, uint64_t n)
{
    uint64_t count = 0;
    if (udp_refusal_note(&c->send_refusals[slot_index(c, s)], client_now_us(c), n, &count))
        client_log(c, HALYX_LOG_WARN,
                   "path[%lld %s] send failed (%s); %llu datagram(s) refused since the last report count as lost",
                   (long long)s->handle, s->iface, strerror(err), (unsigned long long)count);
}

void sent_ok(halyx_client_t *c, path_slot_t *s)
{
    if (udp_refusal_clear(&c->send_refusals[slot_index(c, s)]))
        client_log(c, HALYX_LOG_INFO, "path[%lld %s] sending again", (long long)s->handle, s->iface);
}

// Whether a send failed because the path's link or route is gone.
bool link_gone(int err)
{
    return err == ENETUNREACH || err == ENETDOWN || err == EHOSTUNREACH || err == ENODEV || err == EADDRNOTAVAIL;
}

// A send of slot `s` that failed with `err`: the engine's answer (udp_engine_write_result).
ssize_t send_failed(halyx_client_t *c, path_slot_t *s, int err, uint64_t datagrams)
{
    ssize_t r = udp_engine_write_result(err);
    if (r == FNR_WRITE_REFUSED)
        note_refused(c, s, err, datagrams);
    else if (r == FNR_WRITE_FAILED)
        // A link or route that went away ends its path, which multipath is there to survive: news.
        // Any other failure of a send is a fault.
        client_log(c, link_gone(err) ? HALYX_LOG_INFO : HALYX_LOG_ERROR, "path[%lld %s] cannot send (%s); the path ends",
                   (long long)s->handle, s->iface, strerror(err));
    return r;
}

halyx_client_t *client_of(void *user)
{
    auto *t = static_cast<client_tunnel_t *>(user);
    return t != nullptr ? t->client : nullptr;
}

ssize_t write_one(halyx_client_t *c, path_slot_t *s, const uint8_t *buf, size_t size, const struct sockaddr *peer,
                  uint32_t peer_len)
{
    ssize_t r;
    do {
        r = sendto(s->fd, buf, size, MSG_DONTWAIT, peer, peer_len);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return send_failed(c, s, errno, 1);
    sent_ok(c, s);
    c->bytes_tx += (uint64_t)r;
    s->bytes_tx += (uint64_t)r;
    c->udp_tx_sends++;
    c->udp_tx_datagrams++;
    return (ssize_t)size;
}

} // namespace

void path_on_event(halyx_client_t *c, path_slot_t *slot, uint32_t event, const path_event_ctx_t *ctx)
{
    path_machine_event(&kHooks, c, slot, event, ctx);
}

void path_transition(halyx_client_t *c, path_slot_t *slot, uint32_t to, uint32_t reason)
{
    path_machine_transition(&kHooks, c, slot, to, reason, client_now_us(c));
}

path_slot_t *client_slot_by_handle(halyx_client_t *c, int64_t handle)
{
    if (c == nullptr || handle < 1)
        return nullptr;
    for (int i = 0; i < c->path_count; i++)
        if (c->paths[i].handle == handle)
            return &c->paths[i];
    return nullptr;
}

void client_announce_path_label(halyx_client_t *c, uint64_t path_id, const char *iface, uint32_t weight,
                                uint64_t mask)
{
    client_tunnel_t *t = c->tunnel;
    if (!c->cfg.sync_path_labels || t == nullptr || t->request == nullptr)
        return;
    uint8_t value[36];
    int n = path_label_encode(value, sizeof value, path_id, iface, weight, mask);
    if (n < 0)
        return;
    uint8_t cap[52];
    size_t clen = 0;
    int r = fnr_masque_capsule_encode(cap, sizeof cap, &clen, FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT, value, (size_t)n);
    if (r != 0) {
        client_log(c, HALYX_LOG_WARN, "path_label capsule encode failed: %d", r);
        return;
    }
    int64_t s = fnr_h3_request_send_body(t->request, cap, clen, 0);
    if (s < 0)
        client_log(c, HALYX_LOG_WARN, "path_label capsule send failed: path_id=%lu iface=%s ret=%d",
                   (unsigned long)path_id, iface, (int)s);
    else
        client_log(c, HALYX_LOG_DEBUG, "announced path_label: path_id=%lu iface=%s", (unsigned long)path_id, iface);
}

void client_activate_paths(halyx_client_t *c)
{
    if (c->engine == nullptr || c->tunnel == nullptr)
        return;
    for (int i = 0; i < c->path_count; i++) {
        path_slot_t *s = &c->paths[i];
        if (!s->attached || s->state != PATH_PENDING || s->has_quic_path)
            continue;
        uint64_t id = 0;
        int rc = create_quic_path(c, s, &id);
        uint32_t res = create_result(c, i, rc);
        client_log(c, HALYX_LOG_INFO, "path[%d] activate: result=%s id=%llu", i, result_name(res),
                   (unsigned long long)id);
        path_event_ctx_t ctx{res, id, 0, client_now_us(c)};
        path_on_event(c, s, PATH_EV_ACTIVATE_REQUESTED, &ctx);
        if (res == PATH_RESULT_OK)
            apply_weight_mask_label(c, s);
        if (c->tunnel == nullptr)
            return;
    }
}

namespace {

// The engine can make a path again: a slot whose creation found no path ID it could use yet
// (TRANSIENT, waiting in CREATE_WAIT) is tried now rather than at its retry time. The engine
// tells when an ID comes (its CIDs or the peer's MAX_PATH_ID arrive a round trip after the
// first paths are made); waiting for the retry, the third of three paths opened at start came
// up 5 s late, its link idle for the first seconds of every connection. An attempt that still
// finds none leaves the slot as it was (no retry spent): the engine tells again. A slot waiting
// for another reason (its path failed validation) keeps its back-off.
void retry_waiting_paths(halyx_client_t *c)
{
    for (int i = 0; i < c->path_count && c->tunnel != nullptr; i++) {
        path_slot_t *s = &c->paths[i];
        if (!s->attached || s->state != PATH_CREATE_WAIT || s->has_quic_path || !s->waits_for_path_id)
            continue;
        uint64_t id = 0;
        if (create_quic_path(c, s, &id) != 0)
            return;
        client_log(c, HALYX_LOG_INFO, "path[%d] retry on a free path ID: result=OK id=%llu", i,
                   (unsigned long long)id);
        path_event_ctx_t ctx{PATH_RESULT_OK, id, 0, client_now_us(c)};
        path_on_event(c, s, PATH_EV_RETRY_TIMER, &ctx);
        apply_weight_mask_label(c, s);
    }
}

} // namespace

void cb_ready_to_create_path(const fnr_cid_t *, void *user)
{
    halyx_client_t *c = client_of(user);
    if (c == nullptr)
        return;
    c->ready_for_paths = 1;
    if (c->cfg.multipath) {
        client_activate_paths(c);
        if (c->engine != nullptr)
            retry_waiting_paths(c);
    }
}

void cb_path_removed(const fnr_cid_t *, uint64_t path_id, void *user)
{
    halyx_client_t *c = client_of(user);
    if (c == nullptr)
        return;
    for (int i = 0; i < c->path_count; i++) {
        path_slot_t *s = &c->paths[i];
        if (s->has_quic_path && s->quic_path_id == path_id) {
            client_log(c, HALYX_LOG_INFO, "QUIC path removed: path_id=%lu iface=%s state=%s", (unsigned long)path_id,
                       s->iface, path_state_name(s->state));
            path_event_ctx_t ctx{PATH_RESULT_OK, path_id, 0, client_now_us(c)};
            path_on_event(c, s, PATH_EV_FENRA_REMOVED, &ctx);
            return;
        }
    }
    client_log(c, HALYX_LOG_DEBUG, "cb_path_removed: no slot for path_id=%lu", (unsigned long)path_id);
}

void client_path_maintenance(halyx_client_t *c, uint64_t now)
{
    client_tunnel_t *t = c->tunnel;
    if (t == nullptr || c->engine == nullptr)
        return;
    bool validating = false;
    for (int i = 0; i < c->path_count; i++)
        validating |= c->paths[i].state == PATH_VALIDATING;
    if (c->ready_for_paths && validating) {
        fnr_conn_stats_t st = fnr_conn_get_stats(c->engine, &t->cid);
        for (int i = 0; i < c->path_count; i++) {
            path_slot_t *s = &c->paths[i];
            if (s->state != PATH_VALIDATING || !s->has_quic_path)
                continue;
            const uint32_t target = standby_path(c, s) ? PATH_STANDBY : PATH_ACTIVE;
            for (uint32_t k = 0; k < st.paths_info_count; k++) {
                if (st.paths_info[k].path_id == s->quic_path_id && st.paths_info[k].path_state == 2) {
                    path_event_ctx_t ctx{PATH_RESULT_OK, s->quic_path_id, target, now};
                    path_on_event(c, s, PATH_EV_VALIDATION_OK, &ctx);
                    client_log(c, HALYX_LOG_INFO, "path[%d] activated: path_id=%lu iface=%s state=%s", i,
                               (unsigned long)s->quic_path_id, s->iface, path_state_name(target));
                    break;
                }
            }
        }
        fnr_conn_stats_free(&st);
    }
    for (int i = 0; i < c->path_count && c->tunnel != nullptr; i++) {
        path_slot_t *s = &c->paths[i];
        if (path_watchdog_due(s, now)) {
            if (s->public_state == HALYX_PATH_PENDING)
                client_log(c, HALYX_LOG_WARN, "path[%lld %s] stuck in PENDING for %llu ms", (long long)s->handle,
                           s->iface, (unsigned long long)((now - s->entered_at_us) / 1000));
            else
                client_log(c, HALYX_LOG_WARN, "path[%lld %s] DEGRADED retry overdue by %llu ms", (long long)s->handle,
                           s->iface, (unsigned long long)((now - s->retry_at_us) / 1000));
            s->watchdog_at_us = now;
        }
        if ((s->state == PATH_CREATE_WAIT || s->state == PATH_DEGRADED) && s->retry_at_us != 0 &&
            now >= s->retry_at_us) {
            uint64_t id = 0;
            int rc = create_quic_path(c, s, &id);
            uint32_t res = create_result(c, i, rc);
            client_log(c, HALYX_LOG_INFO, "path[%d] retry: result=%s retries=%d/%d", i, result_name(res), s->retries,
                       PATH_RETRY_BUDGET + 1);
            path_event_ctx_t ctx{res, id, 0, now};
            path_on_event(c, s, PATH_EV_RETRY_TIMER, &ctx);
            if (res == PATH_RESULT_OK)
                apply_weight_mask_label(c, s);
        }
        path_machine_stable_check(&kHooks, c, s, now);
    }
}

int64_t halyx_client_add_path_fd(halyx_client_t *c, int fd, const halyx_path_desc_t *desc, int32_t *status)
{
    return add_path_slot(c, fd, desc, status);
}

int64_t halyx_client_add_path(halyx_client_t *c, int fd, const halyx_path_desc_t *desc)
{
    return add_path_slot(c, fd, desc, nullptr);
}

namespace {

int set_path_value(halyx_client_t *c, int64_t handle, bool weight, uint64_t v)
{
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s == nullptr)
        return HALYX_ERR_INVALID_ARG;
    if (weight)
        s->weight = (uint32_t)v;
    else
        s->dscp_mask = v;
    if (s->has_quic_path && c->engine != nullptr && c->tunnel != nullptr) {
        if (weight)
            (void)fnr_conn_set_path_weight(c->engine, &c->tunnel->cid, s->quic_path_id, s->weight);
        else
            (void)fnr_conn_set_path_dscp_mask(c->engine, &c->tunnel->cid, s->quic_path_id, s->dscp_mask);
        if (s->iface[0] != 0)
            client_announce_path_label(c, s->quic_path_id, s->iface, s->weight, s->dscp_mask);
    }
    return HALYX_OK;
}

bool reactivate_eligible(const path_slot_t *s)
{
    return s->attached && !s->has_quic_path &&
           (s->state == PATH_CREATE_WAIT || s->state == PATH_DEGRADED || s->state == PATH_CLOSED_RECOVERABLE);
}

} // namespace

int halyx_client_set_path_weight(halyx_client_t *c, int64_t handle, uint32_t weight)
{
    return set_path_value(c, handle, true, weight);
}

int halyx_client_set_path_dscp_mask(halyx_client_t *c, int64_t handle, uint64_t mask)
{
    return set_path_value(c, handle, false, mask);
}

int halyx_client_remove_path(halyx_client_t *c, int64_t handle)
{
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s == nullptr)
        return HALYX_ERR_INVALID_ARG;
    if (s->state == PATH_CLOSED_FREE)
        return HALYX_OK;
    if (s->has_quic_path && c->engine != nullptr && c->tunnel != nullptr) {
        if (s->quic_path_id == 0) {
            client_log(c, HALYX_LOG_INFO,
                       "removing initial path (path_id=0 iface=%s): closing connection for clean failover to secondary",
                       s->iface);
            client_close_connection(c);
        } else {
            int rc = fnr_conn_close_path(c->engine, &c->tunnel->cid, s->quic_path_id);
            if (rc != 0) {
                client_log(c, HALYX_LOG_WARN, "fnr_conn_close_path(path_id=%lu) rc=%d; closing connection to force clean failover",
                           (unsigned long)s->quic_path_id, rc);
                client_close_connection(c);
            }
        }
    }
    path_event_ctx_t ctx{PATH_RESULT_OK, 0, 0, client_now_us(c)};
    path_on_event(c, s, PATH_EV_REMOVE_API, &ctx);
    return HALYX_OK;
}

int halyx_client_platform_drop_path(halyx_client_t *c, int64_t handle, const halyx_path_drop_info_t *info)
{
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s == nullptr)
        return HALYX_ERR_INVALID_ARG;
    if (info != nullptr && info->iface[0] != 0) {
        char name[HALYX_IFACE_LEN];
        memcpy(name, info->iface, sizeof name);
        name[sizeof name - 1] = 0;
        client_log(c, HALYX_LOG_INFO, "platform path dropped: handle=%lld iface=%s reason=%d", (long long)handle, name,
                   info->reason);
    }
    if (s->has_quic_path && c->engine != nullptr && c->tunnel != nullptr)
        (void)fnr_conn_close_path(c->engine, &c->tunnel->cid, s->quic_path_id);
    path_event_ctx_t ctx{PATH_RESULT_OK, 0, 0, client_now_us(c)};
    path_on_event(c, s, PATH_EV_PLATFORM_DROP, &ctx);
    return HALYX_OK;
}

int halyx_client_drop_path(halyx_client_t *c, int64_t handle)
{
    return halyx_client_platform_drop_path(c, handle, nullptr);
}

int halyx_client_path_fd_closed(halyx_client_t *c, int64_t handle)
{
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s == nullptr)
        return HALYX_ERR_INVALID_ARG;
    path_event_ctx_t ctx{PATH_RESULT_OK, 0, 0, client_now_us(c)};
    path_on_event(c, s, PATH_EV_FD_CLOSED, &ctx);
    return HALYX_OK;
}

int reactivate_slot_eligible(halyx_client_t *c, int64_t handle)
{
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s == nullptr)
        return HALYX_ERR_INVALID_ARG;
    return reactivate_eligible(s) ? HALYX_OK : HALYX_ERR_INVALID_STATE;
}

int halyx_client_reactivate_path(halyx_client_t *c, int64_t handle)
{
    path_slot_t *s = client_slot_by_handle(c, handle);
    if (s == nullptr)
        return HALYX_ERR_INVALID_ARG;
    if (c->state != HALYX_STATE_ESTABLISHED || !c->ready_for_paths || c->tunnel == nullptr || !reactivate_eligible(s))
        return HALYX_ERR_INVALID_STATE;
    client_log(c, HALYX_LOG_INFO, "platform reactivating path: %s (state=%s)", s->iface, path_state_name(s->state));
    uint64_t id = 0;
    int rc = create_quic_path(c, s, &id);
    path_event_ctx_t ctx{create_result(c, slot_index(c, s), rc), id, 0, client_now_us(c)};
    path_on_event(c, s, PATH_EV_MANUAL_REACTIVATE, &ctx);
    return s->state == PATH_VALIDATING ? HALYX_OK : HALYX_ERR_ENGINE;
}

int halyx_client_get_paths(halyx_client_t *c, halyx_path_info_t *out, int32_t cap, int32_t *count)
{
    if (c == nullptr || out == nullptr || count == nullptr)
        return HALYX_ERR_INVALID_ARG;
    int n = cap < c->path_count ? cap : c->path_count;
    if (n < 0)
        n = 0;
    fnr_conn_stats_t st{};
    bool have = c->engine != nullptr && c->tunnel != nullptr;
    if (have)
        st = fnr_conn_get_stats(c->engine, &c->tunnel->cid);
    for (int i = 0; i < n; i++) {
        const path_slot_t *s = &c->paths[i];
        halyx_path_info_t &p = out[i];
        memset(&p, 0, sizeof p);
        p.struct_size = sizeof p;
        p.handle = (uint64_t)s->handle;
        p.state = s->public_state;
        memcpy(p.iface, s->iface, sizeof p.iface);
        p.is_backup = s->is_backup;
        p.bytes_tx = s->bytes_tx;
        p.bytes_rx = s->bytes_rx;
        if (have && s->has_quic_path)
            for (uint32_t k = 0; k < st.paths_info_count; k++)
                if (st.paths_info[k].path_id == s->quic_path_id)
                    p.srtt_ms = (uint32_t)(st.paths_info[k].path_srtt / 1000);
    }
    if (have)
        fnr_conn_stats_free(&st);
    *count = n;
    return HALYX_OK;
}

int halyx_client_path_iface(const halyx_client_t *c, uint64_t path_id, char *out, size_t size)
{
    if (c == nullptr || out == nullptr || size == 0)
        return HALYX_ERR_INVALID_ARG;
    out[0] = 0;
    for (int i = 0; i < c->path_count; i++) {
        const path_slot_t *s = &c->paths[i];
        if (s->has_quic_path && s->quic_path_id == path_id) {
            snprintf(out, size, "%.15s", s->iface);
            return 1;
        }
    }
    return 0;
}

// ---- write callbacks -------------------------------------------------------------------------

ssize_t cb_write_socket(const uint8_t *buf, size_t size, const struct sockaddr *peer, uint32_t peer_len, void *user)
{
    halyx_client_t *c = client_of(user);
    if (c == nullptr)
        return -1;
    client_stage_flush(c);   // no datagram overtakes those held before it
    path_slot_t *s = slot_for_path(c, 0, false);
    if (s == nullptr || s->fd < 0)
        return -1;
    return write_one(c, s, buf, size, peer, peer_len);
}

ssize_t cb_write_socket_ex(uint64_t path_id, const uint8_t *buf, size_t size, const struct sockaddr *peer,
                           uint32_t peer_len, void *user)
{
    halyx_client_t *c = client_of(user);
    if (c == nullptr)
        return -1;
    client_stage_flush(c);
    path_slot_t *s = slot_for_path(c, path_id, true);
    if (s == nullptr)
        return -1;
    if (s->fd < 0)
        return another_open_socket(c) ? -2 : -1;
    return write_one(c, s, buf, size, peer, peer_len);
}

namespace {

// send_batch: one batch of the engine's datagrams on the socket of path_id; the write callback's
// result.
ssize_t send_batch(halyx_client_t *c, uint64_t path_id, const struct iovec *msgs, unsigned count,
                   const struct sockaddr *peer, uint32_t peer_len)
{
    path_slot_t *s = slot_for_path(c, path_id, true);
    if (s == nullptr)
        return -1;
    if (s->fd < 0)
        return another_open_socket(c) ? -2 : -1;
    udp_send_stats_t st{};
    int before = s->gso_failed;
    int r = udp_send_batch(s->fd, msgs, count, peer, peer_len, c->gso_usable, &s->gso_failed, &st);
    const int err = errno;
    if (s->gso_failed != 0 && before == 0)
        client_log(c, HALYX_LOG_WARN, "udp-gso: runtime GSO failure (%s), sticky fallback to sendmmsg on path %lld",
                   strerror(s->gso_failed), (long long)s->handle);
    c->bytes_tx += st.bytes;
    s->bytes_tx += st.bytes;
    c->udp_tx_sends += st.sends;
    c->udp_tx_datagrams += st.datagrams;
    if (st.refused > 0)
        note_refused(c, s, st.refused_errno, st.refused);
    if (st.datagrams > 0)
        sent_ok(c, s);
    if (r >= 0)
        return r;
    if (r == kUdpSendRefused)
        return FNR_WRITE_REFUSED;
    if (r == kUdpSendBlocked)
        return FNR_WRITE_BLOCKED;
    return send_failed(c, s, err, count);
}

// The stage's send: the held datagrams of one path.
ssize_t stage_send(void *arg, const void *, uint64_t path_id, const struct iovec *msgs, unsigned count,
                   const struct sockaddr *peer, uint32_t peer_len)
{
    return send_batch(static_cast<halyx_client_t *>(arg), path_id, msgs, count, peer, peer_len);
}

} // namespace

ssize_t cb_write_mmsg(uint64_t path_id, const struct iovec *msgs, unsigned count, const struct sockaddr *peer,
                      uint32_t peer_len, void *user)
{
    halyx_client_t *c = client_of(user);
    if (c == nullptr)
        return -1;
    bool hold = false;
    if (c->in_packet != 0) {
        // Held only for a socket that takes datagrams now; anything else gets its answer at once.
        const path_slot_t *s = slot_for_path(c, path_id, true);
        hold = s != nullptr && s->fd >= 0;
    }
    return udp_stage_write(c->stage, hold, c, path_id, msgs, count, peer, peer_len, stage_send, c);
}

// Sends what the stage holds (see udp_stage_flush).
void client_stage_flush(halyx_client_t *c)
{
    if (c->stage != nullptr)
        (void)udp_stage_flush(c->stage, stage_send, c);
}

// ---- connect-tcp requests of the TCP lane ----------------------------------------------------
// The lane (behind kClientTcpLane) calls these for each of its flows.

int client_open_connect_tcp(halyx_client_t *c, tcp_lane_flow_t *flow, const flow_key_t *key)
{
    if constexpr (!kClientTcpLane) {
        (void)c;
        (void)flow;
        (void)key;
        return -1;
    } else {
        client_tunnel_t *t = c != nullptr ? c->tunnel : nullptr;
        if (t == nullptr || t->h3c == nullptr)
            return tcp_lane_flow_fail_open(flow);
        auto *rec = static_cast<client_request_t *>(calloc(1, sizeof(client_request_t)));
        if (rec == nullptr)
            return tcp_lane_flow_fail_open(flow);
        rec->tunnel = t;
        rec->kind = CLIENT_REQ_LANE;
        rec->req = fnr_h3_request_create(c->engine, &t->cid, nullptr, rec);
        if (rec->req == nullptr) {
            client_log(c, HALYX_LOG_ERROR, "connect-tcp: fnr_h3_request_create failed (stream credit?)");
            free(rec);
            return tcp_lane_flow_fail_open(flow);
        }
        // An application that stops reading holds at most this stream's window of its download,
        // never the connection's credit that the other flows and the tunnel need.
        (void)fnr_h3_request_set_own_budget(rec->req);
        char path[kConnectTcpPathMax];
        if (connect_tcp_format_path(path, sizeof path, key->ip_version, key->dst, key->dport) < 0) {
            client_log(c, HALYX_LOG_ERROR, "connect-tcp: could not format request path");
            (void)fnr_h3_request_close(rec->req);
            return tcp_lane_flow_fail_open(flow);
        }
        char authority[HALYX_CFG_HOST_LEN + 16];
        snprintf(authority, sizeof authority, "%s:%d", c->cfg.server_host, c->cfg.server_port);
        char bearer[HALYX_CFG_KEY_LEN + 8];
        fnr_http_header_t h[7];
        size_t n = 0;
        auto add = [&](const char *name, const char *value, uint8_t flags) {
            h[n++] = fnr_http_header_t{name, strlen(name), value, strlen(value), flags, 0, 0, nullptr};
        };
        add(":method", "CONNECT", 0);
        add(":protocol", "halyx-tcp", 0);
        add(":scheme", "https", 0);
        add(":authority", authority, 0);
        add(":path", path, 0);
        if (c->cfg.auth_key[0] != 0) {
            snprintf(bearer, sizeof bearer, "Bearer %s", c->cfg.auth_key);
            add("authorization", bearer, FNR_HTTP_HEADER_FLAG_NEVER_INDEX); // RFC 9204 section 7.1
        }
        if (c->cfg.auth_username[0] != 0)
            add("x-user", c->cfg.auth_username, 0);
        tcp_lane_flow_bind_stream(flow, rec->req, rec);
        fnr_http_headers_t list{h, n, n, 0};
        int64_t r = fnr_h3_request_send_headers(rec->req, &list, 0);
        memset(bearer, 0, sizeof bearer);
        if (r >= 0 || r == FNR_EAGAIN) {
            client_log(c, HALYX_LOG_DEBUG, "connect-tcp: stream %lu opened for %s",
                       (unsigned long)fnr_h3_request_get_stream_id(rec->req), path);
            return 0;
        }
        client_log(c, HALYX_LOG_ERROR, "connect-tcp: send headers failed (%zd)", (ssize_t)r);
        // The flow lets go of the request first: closing it reports the close to the lane, which
        // would otherwise end the flow under this call.
        fnr_h3_request_t *req = rec->req;
        int undone = tcp_lane_flow_fail_open(flow);
        (void)fnr_h3_request_close(req);
        return undone;
    }
}

int64_t client_lane_stream_send(fnr_h3_request_t *req, const uint8_t *data, size_t size, int fin)
{
    int64_t r = fnr_h3_request_send_body(req, data, size, fin ? 1 : 0);
    return r == FNR_EAGAIN ? -1 : r < 0 ? -2 : r;
}

int64_t client_lane_stream_recv(fnr_h3_request_t *req, uint8_t *buf, size_t size, int *fin)
{
    uint8_t f = 0;
    int64_t r = fnr_h3_request_recv_body(req, buf, size, &f);
    if (fin != nullptr)
        *fin = f ? 1 : 0;
    return r == FNR_EAGAIN ? -1 : r < 0 ? -2 : r;
}

int client_lane_stream_close(fnr_h3_request_t *req)
{
    return fnr_h3_request_close(req);
}
