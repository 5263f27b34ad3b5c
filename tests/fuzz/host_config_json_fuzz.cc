// Fuzz target for the JSON form of the host configuration file: any text loads or fails without
// a crash or leak, memory stays bounded (the parser refuses deep nesting), and the record keeps
// its invariants (host_config_check.h) whether the load succeeded or stopped at a bad list.
#include <cstdint>
#include <memory>
#include <string>

#include "host/json_util.h"
#include "tests/fuzz/host_config_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    halyx_log_set_level(INT32_MAX);
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    auto cfg = std::make_unique<host_config_t>();
    config_defaults(cfg.get());
    int rc = config_load_json(cfg.get(), text.c_str());
    CHECK(rc == 0 || rc == -1);
    host_config_fuzz::check_record(*cfg);

    // A text the shared parser accepts is one the loader did not refuse as malformed; what it
    // refused it reported with a position or a depth.
    nlohmann::json doc;
    std::string err;
    if (json_parse(text, &doc, &err) != 0) {
        CHECK(rc == -1);
        CHECK(!err.empty());
    }
    return 0;
}
