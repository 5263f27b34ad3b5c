// The run loops' TUN reading (host/loop_events.h) over descriptors standing in for a TUN: packets
// go to the library's intake until none waits, and a read that fails for good is reported to the
// caller (which stops reading the device) and logged once, not once per wake-up.
#include "host/loop_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "tests/host/platform/platform_fixture.h"

namespace halyx::test {
namespace {

TEST(LoopTunReadBatch, PacketsUntilNoneWaitsThenAFailureForGood)
{
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
    tun_device_t tun{};
    tun.fd = p[0];
    uint8_t buf[2048];
    std::vector<size_t> got;
    auto intake = [&](const uint8_t *, size_t len) {
        got.push_back(len);
        return 0;
    };
    EXPECT_EQ(0, loop_tun_read_batch(&tun, nullptr, buf, sizeof buf, 64, intake));
    ASSERT_EQ(3, write(p[1], "abc", 3));
    EXPECT_EQ(0, loop_tun_read_batch(&tun, nullptr, buf, sizeof buf, 64, intake));
    EXPECT_EQ(std::vector<size_t>{3}, got);
    EXPECT_EQ(0, tun.read_errno);

    // A descriptor that cannot be read at all, as a TUN whose device was deleted.
    StderrCapture log;
    tun.fd = p[1];
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(EBADF, loop_tun_read_batch(&tun, nullptr, buf, sizeof buf, 64, intake));
    }
    EXPECT_EQ(std::vector<size_t>{3}, got);
    EXPECT_EQ(100u, tun.read_errors);
    EXPECT_EQ(1u, log.count("tun read: ")) << log.text();
    close(p[0]);
    close(p[1]);
}

}  // namespace
}  // namespace halyx::test
