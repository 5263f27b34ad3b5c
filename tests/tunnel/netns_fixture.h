// Network namespaces for the tunnel's end-to-end tests. Each test makes its own namespaces,
// named <prefix><pid>[suffix], and removes them in TearDown; namespaces of earlier runs whose
// process is gone are removed first. Nothing touches the machine's own namespace. Needs root and
// `ip netns`: a test without them fails with one line saying so.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace halyx::test {

// sh: runs a shell command quietly; its exit status, -1 when it did not exit.
inline int sh(const std::string &cmd)
{
    const std::string quiet = cmd + " >/dev/null 2>&1";
    int r = system(quiet.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// sh_out: a command's standard output.
inline std::string sh_out(const std::string &cmd)
{
    std::string out;
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

class NetnsTest : public ::testing::Test {
protected:
    // prefix: four letters naming the test file's namespaces. HALYX_TEST_NS_PREFIX, when set, goes
    // before it and before every device name, so that runs beside other users of the machine
    // create only names of their own (keep it short: device names hold 15 characters).
    explicit NetnsTest(std::string prefix) : prefix_(env_prefix() + std::move(prefix)) {}

    static std::string env_prefix()
    {
        const char *e = getenv("HALYX_TEST_NS_PREFIX");
        return e != nullptr ? e : "";
    }

    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "needs root (network namespaces)";
        ASSERT_EQ(0, sh("ip netns list")) << "needs `ip netns`";
        sweep_stale();
    }

    void TearDown() override
    {
        for (const std::string &n : made_) sh("ip netns del " + n);
        made_.clear();
    }

    // ns: a new namespace with its loopback up; its name.
    std::string ns(const std::string &suffix)
    {
        const std::string n = prefix_ + std::to_string(getpid()) + suffix;
        sh("ip netns del " + n);
        if (sh("ip netns add " + n) != 0) {
            ADD_FAILURE() << "ip netns add " << n;
            return n;
        }
        made_.push_back(n);
        sh(in(n, "ip link set lo up"));
        return n;
    }

    // A device name unique to this process (at most 15 characters).
    std::string dev(const std::string &tag) const { return env_prefix() + tag + std::to_string(getpid() % 100000); }

    static std::string in(const std::string &n, const std::string &cmd) { return "ip netns exec " + n + " " + cmd; }

    // run: a command inside `n` that must succeed.
    static ::testing::AssertionResult run(const std::string &n, const std::string &cmd)
    {
        if (sh(in(n, cmd)) == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "in " << n << ": " << cmd;
    }

private:
    void sweep_stale()
    {
        DIR *d = opendir("/var/run/netns");
        if (d == nullptr) return;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(prefix_, 0) != 0) continue;
            const long pid = strtol(n.c_str() + prefix_.size(), nullptr, 10);
            if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0) sh("ip netns del " + n);
        }
        closedir(d);
    }

    std::string prefix_;
    std::vector<std::string> made_;
};

}  // namespace halyx::test
