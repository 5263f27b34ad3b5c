// Helpers for the configuration tests: a fresh record, the warnings a call logs (without their
// time and level prefix), and the loaders applied to a text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_config.h"

namespace halyx::test {

struct ConfigRecord {
    std::unique_ptr<host_config_t> cfg = std::make_unique<host_config_t>();
    ConfigRecord() { config_defaults(cfg.get()); }
    host_config_t *operator->() { return cfg.get(); }
    host_config_t *get() { return cfg.get(); }
    bool same_as(const ConfigRecord &o) const { return memcmp(cfg.get(), o.cfg.get(), sizeof(host_config_t)) == 0; }
};

// The lines `f` writes to standard error, each without the "HH:MM:SS.mmm [TAG] " of halyx_log.
inline std::vector<std::string> logged_by(const std::function<void()> &f)
{
    testing::internal::CaptureStderr();
    f();
    std::string all = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) {
            nl = all.size();
        }
        std::string l = all.substr(pos, nl - pos);
        pos = nl + 1;
        if (l.size() > 19 && l[2] == ':' && l[5] == ':' && l[8] == '.' && l[12] == ' ' && l[13] == '[') {
            l = l.substr(19);
        }
        lines.push_back(l);
    }
    return lines;
}

// The INI loader over `text` (path "cfg.ini"); the warnings it logged.
inline std::vector<std::string> load_ini(ConfigRecord &r, const std::string &text)
{
    return logged_by([&] { config_load_ini(r.get(), text.c_str(), "cfg.ini"); });
}

// The JSON loader over `text`; its result in *rc and the warnings it logged.
inline std::vector<std::string> load_json(ConfigRecord &r, const std::string &text, int *rc)
{
    return logged_by([&] { *rc = config_load_json(r.get(), text.c_str()); });
}

inline std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines) {
        s += l + "\n";
    }
    return s;
}

}  // namespace halyx::test
