// Fixtures for the host platform tests: a test thread moved into a network namespace of its own
// (children it forks, the `ip` and `iptables` runs included, inherit it), and the process log
// (standard error) captured line by line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/tunnel/netns_fixture.h"

namespace halyx::test {

// StderrCapture: standard error goes into a temporary file until text() is read or the capture
// ends.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        char path[] = "/tmp/halyx-log-XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        if (file_ >= 0) close(file_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written so far (the capture goes on).
    std::string text() const
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(file_, buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }
    // The lines containing needle.
    std::vector<std::string> lines_with(const std::string &needle) const
    {
        std::vector<std::string> out;
        const std::string t = text();
        size_t pos = 0;
        while (pos < t.size()) {
            size_t end = t.find('\n', pos);
            if (end == std::string::npos) end = t.size();
            std::string line = t.substr(pos, end - pos);
            if (line.find(needle) != std::string::npos) out.push_back(line);
            pos = end + 1;
        }
        return out;
    }
    size_t count(const std::string &needle) const { return lines_with(needle).size(); }
    void restore()
    {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        // Keep file_ readable after the restore.
    }

private:
    int saved_ = -1;
    int file_ = -1;
};

// PlatformNetnsTest: NetnsTest whose thread can enter one of its namespaces (enter) and is moved
// back to the original one at TearDown.
class PlatformNetnsTest : public NetnsTest {
protected:
    explicit PlatformNetnsTest(std::string prefix) : NetnsTest(std::move(prefix)) {}

    void SetUp() override
    {
        NetnsTest::SetUp();
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home_, 0);
    }
    void TearDown() override
    {
        leave();
        if (home_ >= 0) close(home_);
        home_ = -1;
        NetnsTest::TearDown();
    }

    // enter: the calling thread (and what it forks) now lives in namespace n.
    ::testing::AssertionResult enter(const std::string &n)
    {
        const std::string path = "/var/run/netns/" + n;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return ::testing::AssertionFailure() << "open " << path;
        const int r = setns(fd, CLONE_NEWNET);
        close(fd);
        if (r != 0) return ::testing::AssertionFailure() << "setns " << n;
        return ::testing::AssertionSuccess();
    }
    void leave()
    {
        if (home_ >= 0) setns(home_, CLONE_NEWNET);
    }

    int home_ = -1;
};

}  // namespace halyx::test
