// Texts of the library's result codes.
#include "tunnel/include/halyx.h"

namespace {

// Indexed by code + 13: -13 first, 0 last.
constexpr const char *kTexts[] = {
    "invalid state",          // -13
    "connection timeout",     // -12
    "ABI mismatch",           // -11
    "connection closed",      // -10
    "back-pressure",          // -9
    "max clients reached",    // -8
    "IP pool exhausted",      // -7
    "protocol error",         // -6
    "authentication failure", // -5
    "TLS error",              // -4
    "engine error",           // -3
    "out of memory",          // -2
    "invalid argument",       // -1
    "OK",                     // 0
};

}  // namespace

// The result is a string literal for every input, never null, so callers can keep the pointer and
// must not free it.
const char *halyx_error_string(int code)
{
    // Positive codes and codes below the lowest one would index outside the table.
    if (code > HALYX_OK || code < HALYX_ERR_INVALID_STATE) {
        return "unknown error";
    }
    // With the lowest code at -13, code -5 gives index 8, "authentication failure"; a new lowest
    // code needs its text put first in the table.
    return kTexts[code - HALYX_ERR_INVALID_STATE];
}
