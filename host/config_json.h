// List readers of the JSON configuration form (config_json.cc); config_load_json itself is
// declared with the record in host_config.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_config.h"
#include "host/json_util.h"

// config_json_string_array: the strings of the array `value` into `rows` (of `row_size` bytes),
// at most `room` of them; the rest are counted and reported. A string with a control character,
// or longer than `max_len` (at most row_size - 1), is refused with a warning naming `what`. 0 with
// *out_count the number kept, or -1 when `value` is not an array of strings.
[[nodiscard]] int config_json_string_array(const nlohmann::json &value, char *rows, size_t row_size, size_t max_len,
                                           int room, int32_t *out_count, const char *what);

// config_json_egress_acl: the CIDR strings of `value` into `list` (at most HALYX_EGRESS_MAX_RULES),
// bad ones warned about and skipped; *count is replaced by the number kept. 0, or -1 when `value`
// is not an array of strings.
[[nodiscard]] int config_json_egress_acl(egress_rule_t *list, uint32_t *count, const nlohmann::json &value);

// config_json_reorder_rules: appends one reorder rule per object of `value`. 0, or -1 when
// `value` is not an array of objects.
[[nodiscard]] int config_json_reorder_rules(host_config_t *cfg, const nlohmann::json &value);

// config_json_user_entry: adds the user when name and key are non-empty, else warns.
void config_json_user_entry(host_config_t *cfg, const char *name, const char *key, const char *fixed_ip);
