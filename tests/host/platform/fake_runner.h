// A replacement command runner: records every argument vector (joined with single spaces) and
// answers from a script of (command prefix -> exit status, output) rules, the first matching rule
// winning; a command no rule matches exits 0 with no output. A rule with `times` > 0 applies that
// many times and is then skipped.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "host/platform/cmd.h"

namespace halyx::test {

class FakeRunner {
public:
    struct Rule {
        std::string prefix;
        int rc;
        std::string out;
        int times;   // 0: always
    };
    FakeRunner() { cmd_set_runner(&FakeRunner::run, this); }
    ~FakeRunner() { cmd_set_runner(nullptr, nullptr); }
    FakeRunner(const FakeRunner &) = delete;
    FakeRunner &operator=(const FakeRunner &) = delete;

    void on(const std::string &prefix, int rc, const std::string &out = "", int times = 0)
    {
        rules.push_back({prefix, rc, out, times});
    }
    // The recorded commands starting with prefix.
    std::vector<std::string> matching(const std::string &prefix) const
    {
        std::vector<std::string> out;
        for (const std::string &c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    std::string all() const
    {
        std::string s;
        for (const std::string &c : calls) s += c + "\n";
        return s;
    }

    std::vector<Rule> rules;
    std::vector<std::string> calls;

private:
    static int run(const char *const *argv, char *out, size_t cap, void *user)
    {
        auto *self = static_cast<FakeRunner *>(user);
        std::string cmd;
        for (const char *const *a = argv; *a != nullptr; a++) cmd += (cmd.empty() ? "" : " ") + std::string(*a);
        self->calls.push_back(cmd);
        for (Rule &r : self->rules) {
            if (cmd.rfind(r.prefix, 0) != 0) continue;
            if (r.times < 0) continue;
            if (r.times > 0 && --r.times == 0) r.times = -1;
            if (out != nullptr) std::snprintf(out, cap, "%s", r.out.c_str());
            return r.rc;
        }
        return 0;
    }
};

}  // namespace halyx::test
