// The client's path state machine.
//
// Every path slot follows one machine that joins three sources of change: the QUIC connection
// (a path was created, validated or removed by the engine), the host platform (interface dropped,
// socket closed, socket added) and the operator (remove, reactivate). It keeps a retry budget of
// five with exponential backoff (5, 10, 20, 40, 60 s) for paths that fail to come up, maps its
// nine internal states onto the five public ones the host sees, and keeps the QUIC path's
// application status (available, standby, frozen) in step.
//
// The machine is one table (path_machine_event) over the slot's fields and the event context; it
// never fails: an event that does not fit the state is logged and ignored, and a row whose state
// stays the same still applies its field changes. Its three side effects go through a small hooks
// table so that the machine runs the same under the client and under a test:
//   - log: the transition line (debug) and the notes of ignored events;
//   - mark: the QUIC path status on ACTIVE <-> STANDBY and ACTIVE/STANDBY -> DEGRADED, only while
//     the slot has a live QUIC path (a path the engine removed is not frozen);
//   - report: the host's path_state_changed after every event but ADD_FD that changed the state.
//
// A dropped or removed slot keeps its QUIC path id until the engine reports the path removed, and
// becomes CLOSED_FREE (reusable) only when both the QUIC path is gone and the host has closed the
// socket, in either order.
//
// Single-threaded, like the whole client.
#pragma once

#include <cstdint>

#include "tunnel/include/halyx.h"
#include "tunnel/path_slot.h"

enum path_state_t : uint32_t {
    PATH_PENDING = 0,
    PATH_CREATE_WAIT = 1,
    PATH_VALIDATING = 2,
    PATH_ACTIVE = 3,
    PATH_STANDBY = 4,
    PATH_DEGRADED = 5,
    PATH_CLOSED_RECOVERABLE = 6,
    PATH_CLOSED_DROPPED = 7,
    PATH_CLOSED_FREE = 8,
};
#define PATH_STATE_COUNT 9

enum path_event_t : uint32_t {
    PATH_EV_ACTIVATE_REQUESTED = 0,
    PATH_EV_RETRY_TIMER = 1,
    PATH_EV_VALIDATION_OK = 2,
    PATH_EV_FENRA_REMOVED = 3,
    PATH_EV_MANUAL_REACTIVATE = 4,
    PATH_EV_PLATFORM_DROP = 5,
    PATH_EV_REMOVE_API = 6,
    PATH_EV_ADD_FD = 7,
    PATH_EV_CONN_RESET = 8,
    PATH_EV_FD_CLOSED = 9,
};
#define PATH_EVENT_COUNT 10

enum path_reason_t : uint32_t {
    PATH_REASON_ADD_FD = 0,
    PATH_REASON_ACTIVATE_OK = 1,
    PATH_REASON_ACTIVATE_FAILED = 2,
    PATH_REASON_FENRA_REMOVED = 3,
    PATH_REASON_PLATFORM_DROPPED = 4,
    PATH_REASON_REMOVE_API = 5,
    PATH_REASON_REACTIVATE = 6,
    PATH_REASON_CONN_RESET = 7,
    PATH_REASON_RETRY_RESET = 8,   // named, used by no transition
    PATH_REASON_FD_CLOSED = 9,
};

// Results of a QUIC path creation, as the events carry them.
enum : uint32_t {
    PATH_RESULT_OK = 0,
    PATH_RESULT_TRANSIENT = 1,
    PATH_RESULT_PERMANENT = 2,
};

// QUIC path status kinds of client_mark_quic_path.
enum : int {
    PATH_MARK_NONE = 0,
    PATH_MARK_STANDBY = 1,
    PATH_MARK_AVAILABLE = 2,
    PATH_MARK_FROZEN = 3,
};

#define PATH_RETRY_BUDGET 5
#define PATH_STABLE_US 30000000ull          // 30 s of ACTIVE/STANDBY resets the retry budget
#define PATH_WATCHDOG_PENDING_US 30000000ull
#define PATH_WATCHDOG_DEGRADED_US 60000000ull

// The argument of every event.
struct path_event_ctx_t {
    uint32_t result;        // PATH_RESULT_*
    uint64_t quic_path_id;
    uint32_t target_state;  // VALIDATION_OK: PATH_ACTIVE or PATH_STANDBY
    uint64_t now;           // microseconds of the client clock
};

// The side effects of the machine. Every slot may be NULL (skipped).
struct path_hooks_t {
    void (*log)(void *user, int level, const char *line);
    void (*mark)(void *user, path_slot_t *slot, int kind);    // PATH_MARK_STANDBY/AVAILABLE/FROZEN
    void (*report)(void *user, path_slot_t *slot);            // host's path_state_changed
};

// path_machine_event: applies one event to the slot (the table in path_state.cc). A NULL context
// logs an error and does nothing; events above 9 do nothing.
void path_machine_event(const path_hooks_t *hooks, void *user, path_slot_t *slot, uint32_t event,
                        const path_event_ctx_t *ctx);

// path_machine_transition: moves the slot to `to` with `reason` at time `now`: nothing when the
// state is already `to` and entered_at_us is set; else public state, state, entered_at_us and
// watchdog_at_us, the debug line, and the QUIC path mark. Does not report to the host.
void path_machine_transition(const path_hooks_t *hooks, void *user, path_slot_t *slot, uint32_t to,
                             uint32_t reason, uint64_t now);

// path_public_state: halyx_path_state_t of an internal state (closed for values out of range).
uint32_t path_public_state(uint32_t state);

// path_retry_backoff_us: the retry delay after `retries` failures: 5 s, 10, 20, 40, then 60 s.
uint64_t path_retry_backoff_us(int retries);

// path_watchdog_due: whether the tick should warn about the slot (stuck pending for 30 s, or
// degraded with its retry overdue by 60 s), measured from the last warning when there was one.
bool path_watchdog_due(const path_slot_t *slot, uint64_t now);

// path_machine_stable_check: a slot ACTIVE or STANDBY with a live QUIC path for 30 s gets its
// retry budget back (retries 0, stable_since_us = now, an info line).
void path_machine_stable_check(const path_hooks_t *hooks, void *user, path_slot_t *slot, uint64_t now);

// Names for logs: internal state, event, reason ("UNKNOWN", "?" and "UNKNOWN" out of range).
const char *path_state_name(uint32_t state);
const char *path_event_name(uint32_t event);
const char *path_reason_name(uint32_t reason);

// Rotation flags of client_next_path_index, one per slot.
enum : int32_t {
    PATH_ROT_UNUSABLE = 0x1, // backup or not attached: not a primary candidate
    PATH_ROT_BACKUP = 0x2,   // an attached backup path: the fallback when no other entry is usable
};

// client_next_path_index: the slot index the next connection attempt starts on. With two or more
// usable entries (PATH_ROT_UNUSABLE clear) it steps forward from current + 1, wrapping, to the first
// usable one. With fewer it takes the lone usable entry when that is not the current one, else the
// next attached backup entry after current (so a dead primary is not the only path ever tried);
// with neither, the current index. No flags or a count of 1 or less keep the current index.
int client_next_path_index(int current, const int32_t *flags, int count);
