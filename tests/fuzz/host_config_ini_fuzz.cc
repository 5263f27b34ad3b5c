// Fuzz target for the INI form of the host configuration file: any text loads without a crash
// or leak, and the record keeps its invariants (host_config_check.h). Loading the same text a
// second time over the result changes nothing but the lists that append (users, paths, rules,
// egress entries), so the second load is checked too.
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/host_config_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    halyx_log_set_level(INT32_MAX);   // no line is at or above this threshold
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();   // the loader takes NUL-terminated text
    auto cfg = std::make_unique<host_config_t>();
    config_defaults(cfg.get());
    config_load_ini(cfg.get(), text.c_str(), "fuzz.ini");
    host_config_fuzz::check_record(*cfg);
    config_load_ini(cfg.get(), text.c_str(), "fuzz.ini");
    host_config_fuzz::check_record(*cfg);
    return 0;
}
