// The halyx tunnel library: the public interface the host daemon uses.
#pragma once

#define HALYX_VERSION_MAJOR 0
#define HALYX_VERSION_MINOR 1
#define HALYX_VERSION_PATCH 0

// halyx_version: "major.minor.patch" of this library; a static string.
const char *halyx_version();

// ---- tunnel client ---------------------------------------------------------------------------

#include <cstdint>

// A client path's public state, as the host sees it.
enum halyx_path_state_t : uint32_t {
    HALYX_PATH_PENDING = 0,
    HALYX_PATH_ACTIVE = 1,
    HALYX_PATH_DEGRADED = 2,
    HALYX_PATH_STANDBY = 3,
    HALYX_PATH_CLOSED = 4,
};

// halyx_path_state_name: "pending", "active", "degraded", "standby", "closed"; "unknown" for other
// values. halyx_path_state_label: the same in capitals ("UNKNOWN").
const char *halyx_path_state_name(uint32_t state);
const char *halyx_path_state_label(uint32_t state);
