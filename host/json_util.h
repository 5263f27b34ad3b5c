// Shared JSON helpers of the host daemon (configuration file, control API).
//
// The documents come from outside (a file, a socket), so parsing is bounded: the nesting depth is
// checked before the document is built, and a malformed text is reported with its line and
// column instead of an exception. Nothing here throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Deepest nesting of arrays and objects accepted by json_parse.
#define HOST_JSON_MAX_DEPTH 32

// json_parse: parses `text` into *doc. 0, or -1 with *err set to "line L column C: what" for a
// malformed text, or to a short reason for one nested deeper than HOST_JSON_MAX_DEPTH.
[[nodiscard]] int json_parse(std::string_view text, nlohmann::json *doc, std::string *err);

// json_printable: `text` with every byte below 0x20 and 0x7F replaced by '?', so that an echoed
// value cannot break a log line.
std::string json_printable(std::string_view text);

// json_brief: a JSON value as compact text for a warning, cut to `max` characters and made
// printable.
std::string json_brief(const nlohmann::json &value, size_t max = 64);
