/*
 * Drives a path slot through its states with one switch over the event, where the slot's current
 * state decides what happens. A case updates the retry and QUIC path fields first and then calls
 * path_machine_transition, which logs and marks from those fields, so that order matters. After
 * the switch the host is told if the state differs from the one before the event. The watchdog and
 * stability checks work from the timestamps these steps leave in the slot, which holds all the
 * state. Choosing the next path index is separate and uses only flags.
 */
#include "tunnel/path_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tunnel/include/halyx.h"

namespace {

// Indexed by path_state_t, so a new state needs its name at the same position. The fixed size
// rejects surplus names, but a forgotten one would be a null pointer.
const char *const kStateNames[PATH_STATE_COUNT] = {
    "PENDING", "CREATE_WAIT", "VALIDATING", "ACTIVE", "STANDBY",
    "DEGRADED", "CLOSED_RECOVERABLE", "CLOSED_DROPPED", "CLOSED_FREE",
};
const char *const kEventNames[PATH_EVENT_COUNT] = {
    "ACTIVATE_REQUESTED", "RETRY_TIMER", "VALIDATION_OK", "FENRA_REMOVED", "MANUAL_REACTIVATE",
    "PLATFORM_DROP", "REMOVE_API", "ADD_FD", "CONN_RESET", "FD_CLOSED",
};
const char *const kReasonNames[] = {
    "ADD_FD", "ACTIVATE_OK", "ACTIVATE_FAILED", "FENRA_REMOVED", "PLATFORM_DROPPED",
    "REMOVE_API", "REACTIVATE", "CONN_RESET", "RETRY_RESET", "FD_CLOSED",
};
// Indexed by the public state, whose order is not the internal one: here degraded comes before
// standby. The lookups compare against a literal 5, which must follow the length of both tables.
const char *const kPublicNames[] = {"pending", "active", "degraded", "standby", "closed"};
const char *const kPublicLabels[] = {"PENDING", "ACTIVE", "DEGRADED", "STANDBY", "CLOSED"};

// The attribute makes the compiler check the arguments against fmt, parameter 4. It sits on a
// separate declaration because GCC does not accept it in this position on a definition.
void logf(const path_hooks_t *hooks, void *user, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

void logf(const path_hooks_t *hooks, void *user, int level, const char *fmt, ...)
{
    if (hooks == nullptr || hooks->log == nullptr)
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The line lives in this stack frame, so a hook that keeps it must copy it. Text beyond 255
    // characters has been cut.
    hooks->log(user, level, line);
}

void forget_quic_path(path_slot_t *slot)
{
    slot->quic_path_id = 0;
    slot->has_quic_path = 0;
}

// The retry count is deliberately not touched: creating a path does not restore the budget, which
// takes a stable period or a connection reset.
void take_quic_path(path_slot_t *slot, const path_event_ctx_t *ctx)
{
    slot->quic_path_id = ctx->quic_path_id;
    slot->has_quic_path = 1;
    slot->retry_at_us = 0;
}

// A PERMANENT failure parks the slot without a retry.
void clear_for_park(path_slot_t *slot)
{
    forget_quic_path(slot);
    slot->retry_at_us = 0;
    slot->stable_since_us = 0;
}

// One failure against the retry budget. Returns true when the budget is spent (the slot is then
// to go to CLOSED_RECOVERABLE with no retry time).
bool retry_step(path_slot_t *slot, uint64_t now)
{
    slot->retries++;
    forget_quic_path(slot);
    slot->stable_since_us = 0;
    // Failures 1 to 5 schedule retries after 5, 10, 20, 40 and 60 s; the sixth finds the budget
    // spent.
    if (slot->retries > PATH_RETRY_BUDGET) {
        slot->retry_at_us = 0;
        return true;
    }
    slot->retry_at_us = now + path_retry_backoff_us(slot->retries);
    return false;
}

// Leaves fd and the QUIC path fields alone, because FENRA_REMOVED and FD_CLOSED test them to
// decide when the slot becomes free.
void detach(path_slot_t *slot)
{
    slot->attached = 0;
    slot->retry_at_us = 0;
    slot->stable_since_us = 0;
}

const char *result_name(uint32_t result)
{
    switch (result) {
    case PATH_RESULT_OK: return "OK";
    case PATH_RESULT_TRANSIENT: return "TRANSIENT";
    case PATH_RESULT_PERMANENT: return "PERMANENT";
    default: return "?";
    }
}

} // namespace

void path_slot_init(path_slot_t *slot)
{
    memset(slot, 0, sizeof *slot);
    slot->fd = -1;
    slot->public_state = HALYX_PATH_CLOSED;
    slot->state = PATH_CLOSED_FREE;
}

const char *halyx_path_state_name(uint32_t state)
{
    return state < 5 ? kPublicNames[state] : "unknown";
}

const char *halyx_path_state_label(uint32_t state)
{
    return state < 5 ? kPublicLabels[state] : "UNKNOWN";
}

const char *path_state_name(uint32_t state)
{
    return state < PATH_STATE_COUNT ? kStateNames[state] : "UNKNOWN";
}

const char *path_event_name(uint32_t event)
{
    return event < PATH_EVENT_COUNT ? kEventNames[event] : "?";
}

const char *path_reason_name(uint32_t reason)
{
    return reason < sizeof kReasonNames / sizeof kReasonNames[0] ? kReasonNames[reason] : "UNKNOWN";
}

uint32_t path_public_state(uint32_t state)
{
    switch (state) {
    case PATH_PENDING:
    case PATH_CREATE_WAIT:
    case PATH_VALIDATING: return HALYX_PATH_PENDING;
    case PATH_ACTIVE: return HALYX_PATH_ACTIVE;
    case PATH_STANDBY: return HALYX_PATH_STANDBY;
    case PATH_DEGRADED: return HALYX_PATH_DEGRADED;
    default: return HALYX_PATH_CLOSED;
    }
}

uint64_t path_retry_backoff_us(int retries)
{
    uint64_t s = 5;
    // For retries = 5 the delay doubles four times, 5 to 80, and is then capped at 60. Stopping at
    // 60 also keeps a large count from overflowing; a count of 0 or less gives 5 s.
    for (int i = 1; i < retries && s < 60; i++)
        s *= 2;
    if (s > 60)
        s = 60;
    return s * 1000000ull;
}

void path_machine_transition(const path_hooks_t *hooks, void *user, path_slot_t *slot, uint32_t to,
                             uint32_t reason, uint64_t now)
{
    uint32_t from = slot->state;
    // Staying in the same state keeps entered_at_us and the last warning time, so a retry that
    // fails in place does not restart the watchdog. A slot fresh from path_slot_init has
    // entered_at_us 0 and passes, to get its first timestamp.
    if (to == from && slot->entered_at_us != 0)
        return;
    slot->public_state = path_public_state(to);
    slot->state = to;
    slot->entered_at_us = now;
    slot->watchdog_at_us = 0;
    logf(hooks, user, HALYX_LOG_DEBUG,
         "path[handle=%lld name=%s] %s -> %s reason=%s retries=%d fd=%d fnr_path_id=%llu",
         (long long)slot->handle, slot->iface, path_state_name(from), path_state_name(to),
         path_reason_name(reason), slot->retries, slot->fd, (unsigned long long)slot->quic_path_id);
    if (!slot->has_quic_path || hooks == nullptr || hooks->mark == nullptr)
        return;
    int kind = PATH_MARK_NONE;
    if (from == PATH_ACTIVE && to == PATH_STANDBY)
        kind = PATH_MARK_STANDBY;
    else if (from == PATH_STANDBY && to == PATH_ACTIVE)
        kind = PATH_MARK_AVAILABLE;
    else if ((from == PATH_ACTIVE || from == PATH_STANDBY) && to == PATH_DEGRADED)
        kind = PATH_MARK_FROZEN;
    if (kind != PATH_MARK_NONE)
        hooks->mark(user, slot, kind);
}

void path_machine_event(const path_hooks_t *hooks, void *user, path_slot_t *slot, uint32_t event,
                        const path_event_ctx_t *ctx)
{
    if (slot == nullptr)
        return;
    if (ctx == nullptr) {
        logf(hooks, user, HALYX_LOG_ERROR, "path[%s] path_on_event: NULL ctx for event=%s", slot->iface,
             path_event_name(event));
        return;
    }
    if (event >= PATH_EVENT_COUNT)
        return;

    // Kept for the whole event: slot->state changes inside move, while the later tests and the
    // final report need the old value.
    const uint32_t before = slot->state;
    const uint64_t now = ctx->now;
    auto move = [&](uint32_t to, uint32_t reason) { path_machine_transition(hooks, user, slot, to, reason, now); };
    auto unexpected = [&](int level, const char *what) {
        logf(hooks, user, level, "path[%s] %s in unexpected state %s", slot->iface, what, path_state_name(before));
    };

    switch (event) {
    case PATH_EV_ACTIVATE_REQUESTED:
        if (before != PATH_PENDING) {
            unexpected(HALYX_LOG_WARN, "ACTIVATE_REQUESTED");
            break;
        }
        if (ctx->result == PATH_RESULT_OK) {
            take_quic_path(slot, ctx);
            move(PATH_VALIDATING, PATH_REASON_ACTIVATE_OK);
        } else if (ctx->result == PATH_RESULT_TRANSIENT) {
            // retry_step runs while the arguments are evaluated, before the transition, so the
            // debug line shows the new retry count and the cleared path ID.
            move(retry_step(slot, now) ? PATH_CLOSED_RECOVERABLE : PATH_CREATE_WAIT, PATH_REASON_ACTIVATE_FAILED);
        } else if (ctx->result == PATH_RESULT_PERMANENT) {
            clear_for_park(slot);
            move(PATH_CLOSED_RECOVERABLE, PATH_REASON_ACTIVATE_FAILED);
        }
        break;

    case PATH_EV_RETRY_TIMER:
        if (before != PATH_CREATE_WAIT && before != PATH_DEGRADED) {
            unexpected(HALYX_LOG_WARN, "RETRY_TIMER");
            break;
        }
        if (ctx->result == PATH_RESULT_OK) {
            take_quic_path(slot, ctx);
            move(PATH_VALIDATING, PATH_REASON_ACTIVATE_OK);
        } else if (ctx->result == PATH_RESULT_TRANSIENT) {
            // With budget left the slot stays in CREATE_WAIT or DEGRADED. The transition then
            // returns early, but the new retry time and count from retry_step remain.
            move(retry_step(slot, now) ? PATH_CLOSED_RECOVERABLE : before, PATH_REASON_ACTIVATE_FAILED);
        } else if (ctx->result == PATH_RESULT_PERMANENT) {
            clear_for_park(slot);
            move(PATH_CLOSED_RECOVERABLE, PATH_REASON_ACTIVATE_FAILED);
        }
        break;

    case PATH_EV_VALIDATION_OK:
        if (before != PATH_VALIDATING) {
            logf(hooks, user, HALYX_LOG_DEBUG, "path[%s] VALIDATION_OK (late) in state %s, ignoring", slot->iface,
                 path_state_name(before));
            break;
        }
        // Starts the stable period that path_machine_stable_check measures.
        slot->stable_since_us = now;
        move(ctx->target_state == PATH_STANDBY ? PATH_STANDBY : PATH_ACTIVE, PATH_REASON_ACTIVATE_OK);
        break;

    case PATH_EV_FENRA_REMOVED:
        if (before == PATH_ACTIVE || before == PATH_STANDBY) {
            // retry_step has already cleared has_quic_path when the transition looks at it, so no
            // FROZEN mark is sent for the removed path.
            move(retry_step(slot, now) ? PATH_CLOSED_RECOVERABLE : PATH_DEGRADED, PATH_REASON_FENRA_REMOVED);
        } else if (before == PATH_VALIDATING) {
            move(retry_step(slot, now) ? PATH_CLOSED_RECOVERABLE : PATH_CREATE_WAIT, PATH_REASON_FENRA_REMOVED);
        } else if (before == PATH_CLOSED_DROPPED) {
            forget_quic_path(slot);
            // With the socket still open the slot stays in CLOSED_DROPPED, and the later FD_CLOSED
            // frees it.
            move(slot->fd < 0 ? PATH_CLOSED_FREE : PATH_CLOSED_DROPPED, PATH_REASON_FENRA_REMOVED);
        } else {
            unexpected(HALYX_LOG_WARN, "FENRA_REMOVED");
        }
        break;

    case PATH_EV_MANUAL_REACTIVATE:
        if (before != PATH_CREATE_WAIT && before != PATH_DEGRADED && before != PATH_CLOSED_RECOVERABLE) {
            logf(hooks, user, HALYX_LOG_WARN,
                 "path[%s] MANUAL_REACTIVATE in unexpected state %s (API gate bug — reactivate_slot_eligible "
                 "should have rejected)",
                 slot->iface, path_state_name(before));
            break;
        }
        if (ctx->result == PATH_RESULT_OK) {
            take_quic_path(slot, ctx);
            move(PATH_VALIDATING, PATH_REASON_REACTIVATE);
        } else if (ctx->result == PATH_RESULT_TRANSIENT || ctx->result == PATH_RESULT_PERMANENT) {
            // A failed manual attempt costs nothing from the retry budget and leaves any scheduled
            // retry time in place.
            logf(hooks, user, HALYX_LOG_INFO, "path[%s] MANUAL_REACTIVATE fail (%s) from %s, no state change",
                 slot->iface, result_name(ctx->result), path_state_name(before));
        }
        break;

    case PATH_EV_PLATFORM_DROP:
    case PATH_EV_REMOVE_API:
        // A second drop or removal is ignored without a log line, so the first one determines the
        // logged reason.
        if (before == PATH_CLOSED_DROPPED || before == PATH_CLOSED_FREE)
            break;
        detach(slot);
        move(PATH_CLOSED_DROPPED, event == PATH_EV_PLATFORM_DROP ? PATH_REASON_PLATFORM_DROPPED
                                                                 : PATH_REASON_REMOVE_API);
        break;

    case PATH_EV_ADD_FD:
        if (before != PATH_CLOSED_FREE) {
            logf(hooks, user, HALYX_LOG_WARN, "path[%s] ADD_FD in unexpected state %s (expected CLOSED_FREE)",
                 slot->iface, path_state_name(before));
            break;
        }
        slot->attached = 1;
        move(PATH_PENDING, PATH_REASON_ADD_FD);
        return; // a new path is not reported to the host

    case PATH_EV_CONN_RESET: {
        forget_quic_path(slot);
        slot->retry_at_us = 0;
        slot->retries = 0;
        slot->stable_since_us = 0;
        // An attached slot starts again from PENDING with a full budget, whatever state it was in.
        // A dropped slot is freed only if its socket is already closed; otherwise FD_CLOSED does
        // it, now that the QUIC path is forgotten.
        if (slot->attached)
            move(PATH_PENDING, PATH_REASON_CONN_RESET);
        else if (before == PATH_CLOSED_DROPPED && slot->fd < 0)
            move(PATH_CLOSED_FREE, PATH_REASON_CONN_RESET);
        break;
    }

    case PATH_EV_FD_CLOSED:
        if (before != PATH_CLOSED_DROPPED) {
            logf(hooks, user, HALYX_LOG_DEBUG, "path[%s] FD_CLOSED (late) in state %s, ignoring", slot->iface,
                 path_state_name(before));
            break;
        }
        slot->fd = -1;
        // Counterpart of the FENRA_REMOVED case: if the QUIC path is still recorded, the slot
        // waits in CLOSED_DROPPED, and the removal event then finds fd at -1 and frees it.
        move(!slot->has_quic_path && slot->quic_path_id == 0 ? PATH_CLOSED_FREE : PATH_CLOSED_DROPPED,
             PATH_REASON_FD_CLOSED);
        break;
    }

    if (slot->state != before && hooks != nullptr && hooks->report != nullptr)
        hooks->report(user, slot);
}

bool path_watchdog_due(const path_slot_t *slot, uint64_t now)
{
    if (slot->entered_at_us == 0)
        return false;
    // Measuring from the last warning spaces repeated warnings by the same limit. This function
    // only reads watchdog_at_us; the caller has to set it after warning.
    uint64_t since = slot->watchdog_at_us != 0 ? slot->watchdog_at_us : slot->entered_at_us;
    uint64_t elapsed = now > since ? now - since : 0;
    switch (slot->public_state) {
    case HALYX_PATH_PENDING:
        return elapsed > PATH_WATCHDOG_PENDING_US;
    case HALYX_PATH_DEGRADED:
        // Both conditions must hold: with retry_at_us at 100 s, nothing is due until after 160 s,
        // and then only if the slot was entered or last warned about more than 60 s ago. A retry
        // time of 0 means no retry is scheduled.
        return slot->retry_at_us != 0 && now > slot->retry_at_us + PATH_WATCHDOG_DEGRADED_US &&
               elapsed > PATH_WATCHDOG_DEGRADED_US;
    default:
        return false;
    }
}

void path_machine_stable_check(const path_hooks_t *hooks, void *user, path_slot_t *slot, uint64_t now)
{
    // The test for now below stable_since_us must come before the subtraction, which would
    // otherwise wrap to a huge unsigned value and pass as stable.
    if ((slot->state != PATH_ACTIVE && slot->state != PATH_STANDBY) || slot->stable_since_us == 0 ||
        !slot->has_quic_path || now < slot->stable_since_us || now - slot->stable_since_us < PATH_STABLE_US)
        return;
    logf(hooks, user, HALYX_LOG_INFO, "path %s: stable for 30s, resetting retry budget", slot->iface);
    slot->retries = 0;
    // Restarting the period makes the reset recur every 30 s at most, rather than on every call.
    slot->stable_since_us = now;
}

int client_next_path_index(int current, const int32_t *flags, int count)
{
    if (flags == nullptr || count <= 1)
        return current;
    int usable = 0;
    int lone = -1;
    for (int i = 0; i < count; i++) {
        if (!(flags[i] & PATH_ROT_UNUSABLE)) {
            usable++;
            lone = i;
        }
    }
    // A current index outside the table starts the search at 0. From the last entry, start equals
    // count and the modulo below wraps it: current 2 of 3 gives 3 % 3 = 0.
    int start = current < 0 || current >= count ? 0 : current + 1;
    if (usable >= 2) {
        for (int k = 0; k < count; k++) {
            int i = (start + k) % count;
            if (!(flags[i] & PATH_ROT_UNUSABLE))
                return i;
        }
    }
    // Failover: a lone usable entry other than the current one first; from it (or with none) the
    // next attached backup path, so a dead primary is not retried for ever while a backup works.
    if (usable == 1 && lone != current)
        return lone;
    // Skips the current index, so a backup that has just been tried gives way to another one if
    // there is any; otherwise current is returned unchanged.
    for (int k = 0; k < count; k++) {
        int i = (start + k) % count;
        if (i != current && (flags[i] & PATH_ROT_BACKUP))
            return i;
    }
    return current;
}
