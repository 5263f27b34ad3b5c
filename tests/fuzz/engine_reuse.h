// Engine reuse across inputs for the intake fuzz targets: one engine serves input after input
// while it is empty at the end of each; a fresh one per input when libFuzzer replays files or with
// HALYX_FUZZ_FRESH_ENGINE=1.
#pragma once

#include <sys/stat.h>

#include <cstdlib>

#include "quic/common/pq.h"
#include "quic/transport/engine.h"

namespace fuzz_harness {

// True when argv names a file to run (libFuzzer's replay of a finding), not only directories.
inline bool runs_files(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (argv[i][0] != '-' && stat(argv[i], &st) == 0 && S_ISREG(st.st_mode)) {
            return true;
        }
    }
    return false;
}

// Whether every input gets a fresh engine (LLVMFuzzerInitialize's argc and argv, either may be null).
inline bool wants_fresh_engine(int *argc, char ***argv)
{
    const char *fresh = getenv("HALYX_FUZZ_FRESH_ENGINE");
    return (fresh != nullptr && *fresh == '1') || (argc != nullptr && argv != nullptr && runs_files(*argc, *argv));
}

// Whether the engine holds no connection (neither queue has one).
inline bool engine_empty(const fnr_engine_t *e)
{
    return e->conns_active_pq->count == 0 && e->conns_wakeup_pq->count == 0;
}

} // namespace fuzz_harness
