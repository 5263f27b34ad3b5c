// Run records in a temporary directory: a dead run's record is undone (its pinned route deleted,
// exactly as recorded) and removed; a live run's and another network namespace's are left alone;
// run_state_live tells the three apart.
#include "host/platform/run_state.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/client_run_ctx.h"
#include "tests/host/platform/fake_runner.h"

namespace {

using namespace halyx::test;

// Other runs are real forked processes, so that their records have owners that are truly alive or
// dead. The route deletions of a sweep go to run_ and can be compared as text.
class RunStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/halyx-runstate-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        run_state_set_dir(dir_.c_str());
    }
    void TearDown() override
    {
        run_state_set_dir(nullptr);
        std::system(("rm -rf " + dir_).c_str());
    }
    // A process that records pin (with gw, "" for none) and then exits, or (live) waits until
    // the test is done with it; its pid.
    pid_t other_run(const char *pin, const char *gw, bool live)
    {
        // The child writes one byte once its record is on disk, and the parent waits for it, so no
        // test looks at the directory too early.
        int ready[2];
        EXPECT_EQ(0, pipe(ready));
        const pid_t pid = fork();
        if (pid == 0) {
            static client_run_ctx_t other;
            if (run_state_open(&other.run_state) != 0) _exit(1);
            std::strcpy(other.route_pin, pin);
            std::strcpy(other.route_pin_family, "-4");
            std::strcpy(other.route_pin_gw, gw);
            std::strcpy(other.route_pin_dev, "eth0");
            run_state_note(&other);
            (void)!write(ready[1], "x", 1);
            if (live) pause();
            // Ends without run_state_close, so the record stays behind as after a kill, and
            // without running the test program's own exit handlers in the child.
            _exit(0);
        }
        char c;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        close(ready[0]);
        close(ready[1]);
        // Returns only when the child has ended, so a run meant to be dead is dead before the test
        // goes on.
        if (!live) waitpid(pid, nullptr, 0);
        return pid;
    }
    std::string record(pid_t pid) const { return dir_ + "/client-" + std::to_string(pid); }
    static bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

    std::string dir_;
    FakeRunner run_;
};

TEST_F(RunStateTest, DeadRunsAreUndoneLiveAndForeignOnesStay)
{
    const pid_t dead_gw = other_run("192.0.2.10/32", "10.0.0.1", false);
    const pid_t dead_onlink = other_run("192.0.2.11/32", "", false);
    const pid_t live = other_run("192.0.2.12/32", "10.0.0.1", true);
    // A record of a dead run in another network namespace.
    const std::string foreign = dir_ + "/client-999999";
    // The "-" stands where a gateway would be, for a route without one.
    std::ofstream(foreign) << "netns 0:1\nroute -4 192.0.2.13/32 - eth0\n";

    EXPECT_EQ(0, run_state_live(dead_gw));
    EXPECT_EQ(1, run_state_live(live));
    // No record in the directory belongs to process 1, which is a different answer from a dead
    // run's 0.
    EXPECT_EQ(-1, run_state_live(1));

    EXPECT_EQ(2, run_state_sweep());
    std::vector<std::string> want = {"ip -4 route del 192.0.2.10/32 via 10.0.0.1 dev eth0 proto 161",
                                     "ip -4 route del 192.0.2.11/32 dev eth0 proto 161"};
    std::vector<std::string> got = run_.calls;
    // Sorted because the order in which the sweep visits the records does not matter here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
    EXPECT_FALSE(exists(record(dead_gw)));
    EXPECT_FALSE(exists(record(dead_onlink)));
    EXPECT_TRUE(exists(record(live)));
    EXPECT_TRUE(exists(foreign));

    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    run_.calls.clear();
    // Only the run just killed counts: the first two records went with the first sweep, and the
    // foreign one is passed over again.
    EXPECT_EQ(1, run_state_sweep());
    EXPECT_EQ(std::vector<std::string>{"ip -4 route del 192.0.2.12/32 via 10.0.0.1 dev eth0 proto 161"}, run_.calls);
}

TEST_F(RunStateTest, OwnRecordFollowsThePinAndGoesAtClose)
{
    client_run_ctx_t ctx{};
    ASSERT_EQ(0, run_state_open(&ctx.run_state));
    const std::string path = record(getpid());
    struct stat sb{};
    ASSERT_EQ(0, stat(path.c_str(), &sb));
    // Only the owner may read or write the record.
    EXPECT_EQ(0600u, sb.st_mode & 0777);
    std::strcpy(ctx.route_pin, "2001:db8::1/128");
    std::strcpy(ctx.route_pin_family, "-6");
    std::strcpy(ctx.route_pin_dev, "wlan0");
    run_state_note(&ctx);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    // The leading newline shows that the route is not the first line of the record. The gateway
    // was left empty, hence the "-".
    EXPECT_NE(std::string::npos, text.str().find("\nroute -6 2001:db8::1/128 - wlan0\n")) << text.str();
    // An emptied pin makes the next note rewrite the record without its route line, so a later
    // sweep would have no route to delete.
    ctx.route_pin[0] = '\0';
    run_state_note(&ctx);
    text.str("");
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(std::string::npos, text.str().find("route")) << text.str();
    EXPECT_EQ(0, run_state_sweep()) << "our own record is never swept";
    // Closing removes the file itself, so a run that ends in order leaves nothing to sweep.
    run_state_close(&ctx.run_state);
    EXPECT_FALSE(exists(path));
    run_state_note(&ctx);   // no record: nothing happens
    EXPECT_FALSE(exists(path));
}

}  // namespace
