// A replacement command runner: records every argument vector (joined with single spaces) and
// answers from a script of (command prefix -> exit status, output) rules, the first matching rule
// winning; a command no rule matches exits 0 with no output. A rule with `times` > 0 applies that
// many times and is then skipped.
//
// A batch (`ip -batch -` with its commands on standard input) runs as `ip` would: each line is
// recorded and answered as the command "<tool> <line>"; the batch stops at the first line that
// fails, unless it has -force, and for each failed line the tool's standard error says
// "Command failed -:<line number>". A rule set for `<tool>-restore` is played the same way: a
// chain it declares (":name - [0:0]") as "<tool> -N name", each rule as "<tool> <rule>", and it
// stops at the first that fails. `children` counts the child processes, a batch as one.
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
    int children = 0;

private:
    static int run(const char *const *argv, const char *input, char *out, size_t cap, char *err, size_t err_cap,
                   void *user)
    {
        auto *self = static_cast<FakeRunner *>(user);
        self->children++;
        if (input != nullptr) return self->batch(argv, input, err, err_cap);
        std::string cmd;
        for (const char *const *a = argv; *a != nullptr; a++) cmd += (cmd.empty() ? "" : " ") + std::string(*a);
        return self->answer(cmd, out, cap);
    }

    int batch(const char *const *argv, const char *input, char *err, size_t err_cap)
    {
        const std::string tool = argv[0];
        const size_t restore = tool.rfind("-restore");
        if (restore != std::string::npos && restore + 8 == tool.size()) return rule_set(tool.substr(0, restore), input);
        bool force = false;
        for (const char *const *a = argv; *a != nullptr; a++) force = force || std::strcmp(*a, "-force") == 0;
        std::string said;
        int rc = 0, n = 0;
        const std::string text = input;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line.empty()) continue;
            n++;
            if (answer(std::string(argv[0]) + " " + line, nullptr, 0) != 0) {
                rc = 1;
                said += "Command failed -:" + std::to_string(n) + "\n";
                if (!force) break;
            }
        }
        if (err != nullptr) std::snprintf(err, err_cap, "%s", said.c_str());
        return rc;
    }

    int rule_set(const std::string &tool, const std::string &text)
    {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line.empty() || line[0] == '*' || line == "COMMIT") continue;
            if (line[0] == ':') line = "-N " + line.substr(1, line.find(' ') - 1);
            if (answer(tool + " " + line, nullptr, 0) != 0) return 1;
        }
        return 0;
    }

    int answer(const std::string &cmd, char *out, size_t cap)
    {
        calls.push_back(cmd);
        for (Rule &r : rules) {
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
