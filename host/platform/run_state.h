// What a client run changed on the host outside its own process and its TUN (the pinned server
// route), recorded in a file of its own, <dir>/client-<pid> (dir "/run/halyx"), which the run
// holds locked (flock) for its whole life. The kernel drops the lock when the process dies, however
// it dies, so a record whose lock can be taken was left by a dead run: a later run undoes what it
// names and removes it. A record whose lock is held belongs to a live run and is never touched.
// Records made in another network namespace are left for a run in that namespace.
//
// The record is rewritten whole after every change (run_state_note), so it names what is in place
// now. The kill switch's chains carry the run's process id in their name; run_state_live tells
// whether that run is alive.
#pragma once

#include <cstdint>

struct client_run_ctx_t;

struct run_state_t {
    int32_t fd;       // the locked record; meaningful only when path is not empty
    char path[160];   // "" when no record is kept
};

// run_state_set_dir: the records' directory (tests); NULL restores "/run/halyx".
void run_state_set_dir(const char *dir);
// run_state_open: creates and locks this run's record. 0, or -1 after a warning (the run goes on
// without one: what it leaves behind after a crash is then not undone by the next run).
int run_state_open(run_state_t *st);
// run_state_note: rewrites this run's record from the context (the pinned route). No-op without
// a record.
void run_state_note(client_run_ctx_t *ctx);
// run_state_close: removes this run's record and drops its lock.
void run_state_close(run_state_t *st);
// run_state_sweep: undoes and removes the records of dead runs in this network namespace; the
// number of records undone.
int run_state_sweep();
// run_state_live: 1 when a live run holds the record of process pid, 0 when the record is there
// and its run is gone, -1 when there is no record of it.
int run_state_live(int pid);
