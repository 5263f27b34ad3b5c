// `--status`: a one-shot client of a running daemon's control API. It asks get_stats and
// get_status, each on its own connection, and prints a summary for people. Errors go to the
// error stream as one "error: ..." line each; nothing here uses the event loop or the logger.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// status_request: sends `request` to the control socket at `path` and returns the reply text in
// *reply (up to the longest reply the API sends). 0, or -1 after an error line on `err`.
[[nodiscard]] int status_request(const char *path, const std::string &request, std::string *reply, FILE *err);

// status_report: the summary for the daemon behind the control socket at `path`, printed on
// `out`. 0, or 1 after an error line on `err`.
[[nodiscard]] int status_report(const char *path, FILE *out, FILE *err);

// Human forms used by the summary.
std::string status_ago_text(uint64_t seconds);
std::string status_bytes_text(uint64_t bytes);
std::string status_cwnd_text(uint64_t cwnd);
