// Engine reuse across inputs for the intake fuzz targets: one engine serves input after input
// while it is empty at the end of each; a fresh one per input when libFuzzer replays files or with
// HALYX_FUZZ_FRESH_ENGINE=1.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/common/pq.h"
#include "quic/transport/engine.h"
#include "tests/fuzz/engine_harness.h"
#include "tests/fuzz/harness_coverage.h"

HALYX_HARNESS_CODE_BEGIN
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

// One endpoint whose engine serves input after input.
struct ReusedEngine {
    Endpoint ep;
    bool live = false;
    bool fresh = false;   // a fresh engine for every input

    // The endpoint with its engine, made anew (clock back at kStartTime) when none is live; its
    // connection IDs restart, so every input sees the same ones.
    Endpoint &take(fnr_engine_type_t type, uint8_t tag)
    {
        if (!live) {
            g_now = kStartTime;
            ep = Endpoint{};
            ep.wire.keep = false;
            if (make_engine(type, &ep, tag, [](fnr_engine_config_t &, fnr_conn_settings_t &) {}) == nullptr) {
                abort();
            }
            live = true;
        }
        ep.cids.next = 0;
        return ep;
    }

    // Runs the timers out (probes and ACK delay, then the idle timeout and the end of closing or
    // draining); the engine goes when a fresh one is wanted or it still holds a connection.
    void settle()
    {
        fnr_engine_main_logic(ep.engine);
        advance(1500000);
        fnr_engine_main_logic(ep.engine);
        advance(300000000);
        fnr_engine_main_logic(ep.engine);
        if (fresh || !engine_empty(ep.engine)) {
            fnr_engine_destroy(ep.engine);
            ep.engine = nullptr;
            live = false;
        }
    }
};

// The intake record format: a 2-byte big-endian header (bits 0..13 the length, cut to what is
// left; the bits above are the target's flags), then the datagram. Calls f(bytes, length, header)
// for at most 64 records, 1 ms apart.
inline constexpr size_t kLenMask = 0x3fff;

template <class F>
void for_each_record(const uint8_t *data, size_t size, F &&f)
{
    size_t pos = 0;
    for (int n = 0; n < 64 && size - pos >= 2; ++n) {
        const uint16_t h = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
        pos += 2;
        const size_t len = std::min<size_t>(h & kLenMask, size - pos);
        f(data + pos, len, h);
        pos += len;
        advance(1000);
    }
}

} // namespace fuzz_harness
HALYX_HARNESS_CODE_END
