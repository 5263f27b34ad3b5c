// Timers of the QUIC stack.
//
// A timer is a slot in a timer manager: an armed flag and an absolute expiry time in
// microseconds. Nothing here owns an operating-system timer; the connection polls its managers
// in every processing step (fnr_timer_manager_expire) and the engine asks the application for a
// single wake-up at the earliest armed expiry of all connections.
//
// Every manager has 17 typed slots indexed by fnr_timer_type_t. A path's send control arms the
// path types (0 to 7) in its own manager, the connection arms the connection types (8 to 16) in
// its manager, which also keeps a list of named general-purpose timers. The behaviour of each
// type lives with its owner: the owner hands a table of 17 handlers to fnr_timer_manager_init.
//
// A timer fires at most once per expiry: after its handler ran, a slot whose expiry is still at
// or before now is disarmed. A handler that re-arms its own slot for a later time keeps it.
// Arming and disarming are two stores; expiry is a linear scan of the 17 slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"

enum fnr_timer_type_t : uint32_t {
    // path timers, owned by a path's send control
    FNR_TIMER_ACK_INIT = 0,
    FNR_TIMER_ACK_HSK = 1,
    FNR_TIMER_ACK_01RTT = 2,
    FNR_TIMER_LOSS_DETECTION = 3,
    FNR_TIMER_PACING = 4,
    FNR_TIMER_NAT_REBINDING = 5,
    FNR_TIMER_PATH_IDLE = 6,
    FNR_TIMER_PATH_DRAINING = 7,
    // connection timers
    FNR_TIMER_CONN_IDLE = 8,
    FNR_TIMER_CONN_DRAINING = 9,
    FNR_TIMER_STREAM_CLOSE = 10,
    FNR_TIMER_PING = 11,
    FNR_TIMER_RETIRE_CID = 12,
    FNR_TIMER_LINGER_CLOSE = 13,
    FNR_TIMER_KEY_UPDATE = 14,
    FNR_TIMER_PMTUD_PROBING = 15,
    FNR_TIMER_CONN_QUEUE_FINISH = 16,
    FNR_TIMER_TYPE_N = 17,
};

// First connection timer type; types below it are path timers.
#define FNR_TIMER_FIRST_CONN_TYPE FNR_TIMER_CONN_IDLE

// A PING timer of a client with ping_on re-arms itself this long after it fired.
#define FNR_PING_TIMEOUT 15000000ULL

// Largest length of a general-purpose timer's name; longer names are cut.
#define FNR_GP_TIMER_NAME_MAX 1024

// fnr_timer_handler_pt: runs when the slot of `type` expired; `now` is the time of the expiry
// pass, `user_data` the owner given to fnr_timer_manager_init (the send control for a path's
// manager, the connection for the connection's manager). The handler may re-arm or unset any
// slot of the manager; it must not re-initialise or free the manager.
using fnr_timer_handler_pt = void (*)(fnr_timer_type_t type, uint64_t now, void *user_data);

// fnr_gp_timer_timeout_pt: runs when the general-purpose timer `id` expired. It may set, unset,
// register or unregister general-purpose timers of the same manager, itself included.
using fnr_gp_timer_timeout_pt = void (*)(int32_t id, uint64_t now, void *user_data);

struct fnr_timer_t {
    uint8_t armed;
    uint64_t expire_time;           // microseconds; 0 while disarmed
    fnr_timer_handler_pt handler;   // may be NULL: the expiry then only disarms the slot
    void *user_data;
};

struct fnr_gp_timer_t {
    fnr_gp_timer_t *prev;
    fnr_gp_timer_t *next;
    int32_t id;
    uint8_t armed;
    uint64_t expire_time;
    fnr_gp_timer_timeout_pt handler;
    void *user_data;
    char *name;                     // heap copy, at most FNR_GP_TIMER_NAME_MAX characters
};

struct fnr_timer_manager_t {
    fnr_timer_t timers[FNR_TIMER_TYPE_N];   // indexed by fnr_timer_type_t
    fnr_log_t *log;
    fnr_gp_timer_t *gp_timers;              // list head; new timers go to the front, so the list
                                            // runs in descending id order
    int32_t next_gp_id;                     // starts at 0
};

// fnr_timer_type_to_str: the name of a timer type without its prefix ("ACK_INIT" ... 
// "CONN_QUEUE_FINISH"), "UNKNOWN" for a value out of range.
const char *fnr_timer_type_to_str(uint32_t type);

// fnr_timer_manager_init: zeroes the 17 slots, stores the log, installs handlers[type] (NULL
// installs none) with `owner` as user data in every slot, empties the general-purpose list and
// sets next_gp_id to 0. A manager that still holds general-purpose timers must be cleared with
// fnr_timer_destroy_gp_timer_list first, or they leak.
void fnr_timer_manager_init(fnr_timer_manager_t *manager, fnr_log_t *log, void *owner,
                            const fnr_timer_handler_pt *handlers);

// fnr_timer_set: arms the slot of `type` to expire at now + interval.
void fnr_timer_set(fnr_timer_manager_t *manager, fnr_timer_type_t type, uint64_t now, uint64_t interval);

// fnr_timer_update: moves an armed slot to now + interval; arms a disarmed one like fnr_timer_set.
void fnr_timer_update(fnr_timer_manager_t *manager, fnr_timer_type_t type, uint64_t now, uint64_t interval);

// fnr_timer_set_at: arms the slot for max(now, expire_time) (callers that computed an absolute
// time). The logged interval is the difference, or 0.
void fnr_timer_set_at(fnr_timer_manager_t *manager, fnr_timer_type_t type, uint64_t now, uint64_t expire_time);

// fnr_timer_unset: disarms the slot (expiry 0).
void fnr_timer_unset(fnr_timer_manager_t *manager, fnr_timer_type_t type);

// fnr_timer_is_set: whether the slot is armed.
inline bool fnr_timer_is_set(const fnr_timer_manager_t *manager, fnr_timer_type_t type)
{
    return manager->timers[type].armed != 0;
}

// fnr_timer_get_expire_time: the slot's expiry (0 while disarmed).
uint64_t fnr_timer_get_expire_time(const fnr_timer_manager_t *manager, fnr_timer_type_t type);

// fnr_timer_manager_expire: one expiry pass over a manager: the 17 slots in type order, then the
// general-purpose timers in list order. Every armed timer whose expiry is at or before now runs
// its handler; afterwards, when its expiry is still at or before now, it is disarmed.
void fnr_timer_manager_expire(fnr_timer_manager_t *manager, uint64_t now);

// fnr_timer_manager_next_expire: the earliest expiry among the armed slots and, when
// with_gp_timers is set, the armed general-purpose timers; 0 when nothing is armed.
uint64_t fnr_timer_manager_next_expire(const fnr_timer_manager_t *manager, bool with_gp_timers);

// General-purpose timers -------------------------------------------------------------------

// fnr_timer_register_gp_timer: adds a disarmed timer named `name` (cut at 1024 characters) to the
// front of the list. Returns its id (>= 0); -611 when manager, name or callback is NULL; -1 when
// the ids are used up (next_gp_id reached the largest int32); -603 when out of memory.
[[nodiscard]] int32_t fnr_timer_register_gp_timer(fnr_timer_manager_t *manager, const char *name,
                                                  fnr_gp_timer_timeout_pt callback, void *user_data);

// fnr_timer_unregister_gp_timer: unlinks and frees the timer `id`. Returns 0; -611 when manager is
// NULL or the id was never issued (negative or not below next_gp_id); -1 when it is not in the
// list (already unregistered).
[[nodiscard]] int fnr_timer_unregister_gp_timer(fnr_timer_manager_t *manager, int32_t id);

// fnr_timer_gp_timer_set: arms the timer `id` to expire at expire_time (absolute). Returns 0;
// -611 for a NULL manager or an id never issued; -1 for an id not in the list.
[[nodiscard]] int fnr_timer_gp_timer_set(fnr_timer_manager_t *manager, int32_t id, uint64_t expire_time);

// fnr_timer_gp_timer_unset: disarms the timer `id` (expiry 0). Codes as fnr_timer_gp_timer_set.
[[nodiscard]] int fnr_timer_gp_timer_unset(fnr_timer_manager_t *manager, int32_t id);

// fnr_timer_gp_timer_get_info: reports whether timer `id` is armed and its expiry (either out
// pointer may be NULL). Codes as fnr_timer_gp_timer_set.
[[nodiscard]] int fnr_timer_gp_timer_get_info(fnr_timer_manager_t *manager, int32_t id, uint8_t *armed,
                                              uint64_t *expire_time);

// fnr_timer_gp_timer_free: unlinks one timer from its manager's list and frees it with its name.
void fnr_timer_gp_timer_free(fnr_timer_manager_t *manager, fnr_gp_timer_t *timer);

// fnr_timer_destroy_gp_timer_list: frees every general-purpose timer of the manager.
void fnr_timer_destroy_gp_timer_list(fnr_timer_manager_t *manager);
