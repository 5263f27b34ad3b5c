/*
 * Keeps per-manager deadlines and runs their callbacks when a caller passes in the current time;
 * nothing here reads a clock. Typed slots live in a fixed array, while general-purpose timers are
 * heap nodes on a doubly linked list and are addressed by id. Setters store an absolute expiry and
 * an armed flag, the expiry pass compares them with now, runs the callback and disarms what is
 * still due, and the next-expiry query takes the minimum. A manager must be initialised before
 * use, and its list is freed separately.
 */
#include "quic/transport/timer.h"

#include <cstdlib>
#include <cstring>

#include "quic/include/fnr_result.h"

namespace {

// Indexed directly by the type value, so the order must follow fnr_timer_type_t. A new type needs
// its name at the same position, or later names shift and the last entries are left null.
constexpr const char *timer_names[FNR_TIMER_TYPE_N] = {
    "ACK_INIT",  "ACK_HSK",    "ACK_01RTT",    "LOSS_DETECTION", "PACING",     "NAT_REBINDING",
    "PATH_IDLE", "PATH_DRAINING", "CONN_IDLE", "CONN_DRAINING",  "STREAM_CLOSE", "PING",
    "RETIRE_CID", "LINGER_CLOSE", "KEY_UPDATE", "PMTUD_PROBING", "CONN_QUEUE_FINISH",
};

fnr_gp_timer_t *find_gp_timer(fnr_timer_manager_t *manager, int32_t id)
{
    // Ids come from a counter that only grows, so at most one node can match and the search can
    // stop at the first hit.
    for (fnr_gp_timer_t *t = manager->gp_timers; t != nullptr; t = t->next) {
        if (t->id == id) {
            return t;
        }
    }
    return nullptr;
}

// The list runs in descending id order (new timers go to the front), so the next timer in list
// order after the one with id `below` is the first with a smaller id. Looking it up again each
// time keeps the walk safe when a callback unregisters timers.
fnr_gp_timer_t *next_gp_timer_below(fnr_timer_manager_t *manager, int64_t below)
{
    // Because ids descend, the first match is also the largest id under the bound. With ids 5, 3
    // and 1 and a bound of 5, this returns 3, even if 5 has been freed meanwhile.
    for (fnr_gp_timer_t *t = manager->gp_timers; t != nullptr; t = t->next) {
        if (t->id < below) {
            return t;
        }
    }
    return nullptr;
}

// -611 for an id never issued, -1 for one not in the list, else 0 with *out set.
int lookup_gp_timer(fnr_timer_manager_t *manager, int32_t id, fnr_gp_timer_t **out)
{
    // The range test separates an id that was never handed out from one whose timer is already
    // gone. With next_gp_id at 3, id 3 gives the parameter error, while id 2 after its removal
    // gives -1.
    if (manager == nullptr || id < 0 || id >= manager->next_gp_id) {
        return FNR_EPARAM;
    }
    *out = find_gp_timer(manager, id);
    return *out == nullptr ? -1 : 0;
}

} // namespace

const char *fnr_timer_type_to_str(uint32_t type)
{
    return type < FNR_TIMER_TYPE_N ? timer_names[type] : "UNKNOWN";
}

void fnr_timer_manager_init(fnr_timer_manager_t *manager, fnr_log_t *log, void *owner,
                            const fnr_timer_handler_pt *handlers)
{
    memset(manager, 0, sizeof(*manager));
    manager->log = log;
    for (uint32_t type = 0; type < FNR_TIMER_TYPE_N; type++) {
        // A null table is accepted and leaves every slot without a handler; otherwise the table
        // must have an entry for each type.
        manager->timers[type].handler = handlers != nullptr ? handlers[type] : nullptr;
        manager->timers[type].user_data = owner;
    }
    manager->gp_timers = nullptr;
    manager->next_gp_id = 0;
}

void fnr_timer_set(fnr_timer_manager_t *manager, fnr_timer_type_t type, uint64_t now, uint64_t interval)
{
    fnr_timer_t *timer = &manager->timers[type];
    timer->armed = 1;
    timer->expire_time = now + interval;
    fnr_log(FNR_LOG_DEBUG, manager->log, "|type:%s|expire:%ui|now:%ui|interv:%ui|", fnr_timer_type_to_str(type),
            timer->expire_time, now, interval);
}

void fnr_timer_update(fnr_timer_manager_t *manager, fnr_timer_type_t type, uint64_t now, uint64_t interval)
{
    fnr_timer_t *timer = &manager->timers[type];
    if (!timer->armed) {
        fnr_timer_set(manager, type, now, interval);
        return;
    }
    timer->expire_time = now + interval;
    fnr_log(FNR_LOG_DEBUG, manager->log, "|type:%s|new_expire:%ui|now:%ui|", fnr_timer_type_to_str(type),
            timer->expire_time, now);
}

void fnr_timer_set_at(fnr_timer_manager_t *manager, fnr_timer_type_t type, uint64_t now, uint64_t expire_time)
{
    // The comparison prevents an unsigned wrap when the deadline has passed: now 100 and
    // expire_time 80 give interval 0, hence an expiry of 100, which is due in the next pass at 100
    // or later.
    fnr_timer_set(manager, type, now, expire_time > now ? expire_time - now : 0);
}

void fnr_timer_unset(fnr_timer_manager_t *manager, fnr_timer_type_t type)
{
    fnr_timer_t *timer = &manager->timers[type];
    timer->armed = 0;
    timer->expire_time = 0;
    fnr_log(FNR_LOG_DEBUG, manager->log, "|type:%s|", fnr_timer_type_to_str(type));
}

uint64_t fnr_timer_get_expire_time(const fnr_timer_manager_t *manager, fnr_timer_type_t type)
{
    return manager->timers[type].expire_time;
}

void fnr_timer_manager_expire(fnr_timer_manager_t *manager, uint64_t now)
{
    // Each slot is read when the scan reaches it. A handler that arms a higher type for now or
    // earlier makes it fire in this same pass, while a lower type waits for the next pass.
    for (uint32_t i = 0; i < FNR_TIMER_TYPE_N; i++) {
        auto type = static_cast<fnr_timer_type_t>(i);
        fnr_timer_t *timer = &manager->timers[i];
        if (!timer->armed || timer->expire_time > now) {
            continue;
        }
        if (type == FNR_TIMER_CONN_IDLE) {
            fnr_log(FNR_LOG_DEBUG, manager->log, "|conn:%p|timer expired|type:%s|expire_time:%ui|now:%ui|",
                    timer->user_data, fnr_timer_type_to_str(type), timer->expire_time, now);
        } else {
            fnr_log(FNR_LOG_DEBUG, manager->log, "|timer expired|type:%s|expire_time:%ui|now:%ui|",
                    fnr_timer_type_to_str(type), timer->expire_time, now);
        }
        if (timer->handler != nullptr) {
            timer->handler(type, now, timer->user_data);
        }
        // The expiry is read again because the handler may have changed it. At now 100, a handler
        // that re-arms its slot for 150 keeps it, but one that re-arms with interval 0 stores 100
        // and is disarmed here.
        if (timer->expire_time <= now) {
            fnr_log(FNR_LOG_DEBUG, manager->log, "|unset|type:%s|expire_time:%ui|now:%ui|",
                    fnr_timer_type_to_str(type), timer->expire_time, now);
            fnr_timer_unset(manager, type);
        }
    }

    // The bound is 64 bits wide so that its start value lies above every possible 32-bit id.
    // Timers registered by a callback get larger ids than the current one, so this pass does not
    // visit them.
    int64_t below = INT64_MAX;
    for (fnr_gp_timer_t *t = next_gp_timer_below(manager, below); t != nullptr;
         t = next_gp_timer_below(manager, below)) {
        // The id is copied before the callback runs, because the callback may free the node and t
        // must not be read afterwards.
        int32_t id = t->id;
        // The bound moves down before the armed test; otherwise the continue below would find the
        // same timer again and the loop would not end.
        below = id;
        if (!t->armed || t->expire_time > now) {
            continue;
        }
        fnr_log(FNR_LOG_DEBUG, manager->log, "|gp_timer_expire|id:%d|name:%s|expire_time:%ui|now:%ui|", id, t->name,
                t->expire_time, now);
        t->handler(id, now, t->user_data);
        // The callback may have moved, unset or unregistered the timer.
        t = find_gp_timer(manager, id);
        if (t != nullptr && t->expire_time <= now) {
            (void)fnr_timer_gp_timer_unset(manager, id);
        }
    }
}

uint64_t fnr_timer_manager_next_expire(const fnr_timer_manager_t *manager, bool with_gp_timers)
{
    uint64_t next = 0;
    auto consider = [&next](uint8_t armed, uint64_t expire) {
        // Zero stands for nothing found yet, so the first armed expiry is taken whatever its size.
        // Expiries 300, 120 and 200 leave 300, then 120, then 120.
        if (armed && (next == 0 || expire < next)) {
            next = expire;
        }
    };
    for (const fnr_timer_t &timer : manager->timers) {
        consider(timer.armed, timer.expire_time);
    }
    if (with_gp_timers) {
        for (const fnr_gp_timer_t *t = manager->gp_timers; t != nullptr; t = t->next) {
            consider(t->armed, t->expire_time);
        }
    }
    return next;
}

int32_t fnr_timer_register_gp_timer(fnr_timer_manager_t *manager, const char *name, fnr_gp_timer_timeout_pt callback,
                                    void *user_data)
{
    if (manager == nullptr || name == nullptr || callback == nullptr) {
        return FNR_EPARAM;
    }
    // Ids are not reused after a timer is removed, so the counter stops here instead of
    // overflowing into negative values, which callers would take for errors.
    if (manager->next_gp_id == INT32_MAX) {
        return -1;
    }
    auto *timer = static_cast<fnr_gp_timer_t *>(calloc(1, sizeof(fnr_gp_timer_t)));
    if (timer == nullptr) {
        return FNR_ENOMEM;
    }
    // The bounded scan looks at no more than the permitted length, so a longer name is cut and the
    // terminator is added by hand below.
    size_t len = strnlen(name, FNR_GP_TIMER_NAME_MAX);
    timer->name = static_cast<char *>(malloc(len + 1));
    if (timer->name == nullptr) {
        free(timer);
        return FNR_ENOMEM;
    }
    memcpy(timer->name, name, len);
    timer->name[len] = '\0';
    // The id is taken after both allocations have succeeded, so a failed registration uses up no
    // id and leaves the list untouched.
    timer->id = manager->next_gp_id++;
    timer->handler = callback;
    timer->user_data = user_data;
    timer->next = manager->gp_timers;
    if (manager->gp_timers != nullptr) {
        manager->gp_timers->prev = timer;
    }
    manager->gp_timers = timer;
    return timer->id;
}

int fnr_timer_unregister_gp_timer(fnr_timer_manager_t *manager, int32_t id)
{
    fnr_gp_timer_t *timer = nullptr;
    int ret = lookup_gp_timer(manager, id, &timer);
    if (ret != 0) {
        return ret;
    }
    fnr_timer_gp_timer_free(manager, timer);
    return 0;
}

int fnr_timer_gp_timer_set(fnr_timer_manager_t *manager, int32_t id, uint64_t expire_time)
{
    fnr_gp_timer_t *timer = nullptr;
    int ret = lookup_gp_timer(manager, id, &timer);
    if (ret != 0) {
        return ret;
    }
    timer->armed = 1;
    timer->expire_time = expire_time;
    fnr_log(FNR_LOG_DEBUG, manager->log, "|gp_timer_set|id:%d|name:%s|expire_time:%ui|", id, timer->name,
            expire_time);
    return 0;
}

int fnr_timer_gp_timer_unset(fnr_timer_manager_t *manager, int32_t id)
{
    fnr_gp_timer_t *timer = nullptr;
    int ret = lookup_gp_timer(manager, id, &timer);
    if (ret != 0) {
        return ret;
    }
    timer->armed = 0;
    timer->expire_time = 0;
    fnr_log(FNR_LOG_DEBUG, manager->log, "|gp_timer_unset|id:%d|name:%s|expire_time:%ui|", id, timer->name,
            timer->expire_time);
    return 0;
}

int fnr_timer_gp_timer_get_info(fnr_timer_manager_t *manager, int32_t id, uint8_t *armed, uint64_t *expire_time)
{
    fnr_gp_timer_t *timer = nullptr;
    int ret = lookup_gp_timer(manager, id, &timer);
    if (ret != 0) {
        return ret;
    }
    if (armed != nullptr) {
        *armed = timer->armed;
    }
    if (expire_time != nullptr) {
        *expire_time = timer->expire_time;
    }
    fnr_log(FNR_LOG_DEBUG, manager->log, "|gp_timer_get_info|id:%d|name:%s|is_set:%d|expire_time:%ui|", id,
            timer->name, (int)timer->armed, timer->expire_time);
    return 0;
}

void fnr_timer_gp_timer_free(fnr_timer_manager_t *manager, fnr_gp_timer_t *timer)
{
    // A node without a predecessor should be the head. The head moves only if it really is this
    // node, and calloc's zeroed prev makes the test valid for a new timer.
    if (timer->prev != nullptr) {
        timer->prev->next = timer->next;
    } else if (manager->gp_timers == timer) {
        manager->gp_timers = timer->next;
    }
    if (timer->next != nullptr) {
        timer->next->prev = timer->prev;
    }
    free(timer->name);
    free(timer);
}

void fnr_timer_destroy_gp_timer_list(fnr_timer_manager_t *manager)
{
    while (manager->gp_timers != nullptr) {
        // Freeing the head moves gp_timers to its successor, which is what ends the loop. No
        // callbacks run for the timers dropped here.
        fnr_timer_gp_timer_free(manager, manager->gp_timers);
    }
}
