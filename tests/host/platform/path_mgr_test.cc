// The path socket table: creation (family, wildcard bind, flags), the limit of eight, removal
// keeping order, the look-ups and closing everything.
#include "host/platform/path_mgr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "host/platform/dns.h"
#include "tests/host/platform/platform_fixture.h"

namespace {

using namespace halyx::test;

sockaddr_storage addr(const char *ip)
{
    sockaddr_storage ss;
    uint32_t len;
    EXPECT_EQ(0, dns_resolve_host(ip, &ss, &len));
    return ss;
}

// F_GETFD changes nothing and fails on a closed number, but a number that has been reused counts
// as open.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(PathMgr, CreateBindsWildcardOfTheServersFamily)
{
    path_mgr_t pm;
    path_mgr_init(&pm);
    const sockaddr_storage v4 = addr("192.0.2.1"), v6 = addr("2001:db8::1");
    StderrCapture log;
    ASSERT_EQ(0, path_mgr_create(&pm, nullptr, reinterpret_cast<const sockaddr *>(&v4)));
    ASSERT_EQ(1, path_mgr_create(&pm, "eth0-with-a-very-long-name", reinterpret_cast<const sockaddr *>(&v6)));
    log.restore();
    EXPECT_EQ(1u, log.count("path_mgr: path[0] created on (any) (fd=")) << log.text();
    EXPECT_STREQ("", pm.slots[0].iface);
    // The 26-character name is cut to 15 characters plus the terminator. This compares the first
    // 14, and the next line checks the length.
    EXPECT_STREQ("eth0-with-a-ve", std::string(pm.slots[1].iface).substr(0, 14).c_str());
    EXPECT_EQ(15u, std::strlen(pm.slots[1].iface));
    // The address length follows the family: 16 is the size of sockaddr_in on Linux, 28 that of
    // sockaddr_in6.
    EXPECT_EQ(16u, pm.slots[0].local_addr_len);
    EXPECT_EQ(28u, pm.slots[1].local_addr_len);
    for (int i = 0; i < 2; i++) {
        const path_mgr_slot_t &s = pm.slots[i];
        EXPECT_EQ(1u, s.open);
        EXPECT_EQ(0, s.handle);
        EXPECT_EQ(0u, s.registered);
        EXPECT_NE(0, fcntl(s.fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(FD_CLOEXEC, fcntl(s.fd, F_GETFD) & FD_CLOEXEC);
        sockaddr_storage bound{};
        socklen_t bl = sizeof bound;
        ASSERT_EQ(0, getsockname(s.fd, reinterpret_cast<sockaddr *>(&bound), &bl));
        EXPECT_EQ(i == 0 ? AF_INET : AF_INET6, bound.ss_family);
    }
    path_mgr_close_all(&pm);
}

TEST(PathMgr, LimitRemoveAndLookups)
{
    path_mgr_t pm;
    path_mgr_init(&pm);
    const sockaddr_storage v4 = addr("192.0.2.1");
    const auto *sa = reinterpret_cast<const sockaddr *>(&v4);
    // Descriptors are kept by creation order, since removal shifts the slots and they no longer
    // match these indexes.
    int fds[PATH_MGR_MAX];
    for (int i = 0; i < PATH_MGR_MAX; i++) {
        const std::string name = "p" + std::to_string(i);
        ASSERT_EQ(i, path_mgr_create(&pm, name.c_str(), sa));
        fds[i] = pm.slots[i].fd;
    }
    // The ninth fails before any socket is opened: the next descriptor number stays free.
    const int probe = dup(0);
    close(probe);
    StderrCapture log;
    EXPECT_EQ(-1, path_mgr_create(&pm, "p8", sa));
    log.restore();
    EXPECT_EQ(1u, log.count("path_mgr: max paths (8) reached"));
    // The capture's saved stderr took probe's number and restore() released it, while its
    // temporary file stays open on another one. Before the restore, this dup would get a different
    // number.
    const int after = dup(0);
    EXPECT_EQ(probe, after);
    close(after);

    EXPECT_EQ(-1, path_mgr_remove(&pm, PATH_MGR_MAX));
    EXPECT_EQ(-1, path_mgr_remove(&pm, -1));
    EXPECT_EQ(PATH_MGR_MAX, pm.count);

    // Slots 2 to 7 move down by one, so p2 lands in slot 1 and p7 in slot 6, and the vacated slot
    // 7 is reset.
    ASSERT_EQ(0, path_mgr_remove(&pm, 1));
    EXPECT_FALSE(fd_open(fds[1]));
    EXPECT_EQ(PATH_MGR_MAX - 1, pm.count);
    EXPECT_STREQ("p0", pm.slots[0].iface);
    EXPECT_STREQ("p2", pm.slots[1].iface);
    EXPECT_STREQ("p7", pm.slots[PATH_MGR_MAX - 2].iface);
    EXPECT_EQ(-1, pm.slots[PATH_MGR_MAX - 1].fd);
    EXPECT_STREQ("", pm.slots[PATH_MGR_MAX - 1].iface);

    EXPECT_EQ(&pm.slots[1], path_mgr_find_by_fd(&pm, fds[2]));
    EXPECT_EQ(nullptr, path_mgr_find_by_fd(&pm, fds[1]));
    // New slots have handle 0, so matching on the handle alone would wrongly return slot 0.
    EXPECT_EQ(nullptr, path_mgr_find_by_handle(&pm, 0)) << "unregistered slots are never found by handle";
    StderrCapture log2;
    EXPECT_EQ(fds[0], path_mgr_fd_for_path_id(&pm, 7));
    log2.restore();
    EXPECT_EQ(1u, log2.count("path_mgr: path_id=7 not found, falling back to path 0"));
    // Registration is set by hand. Slot 2 holds p3 since the removal, and path id 7 now matches
    // its handle instead of falling back.
    pm.slots[2].registered = 1;
    pm.slots[2].handle = 7;
    EXPECT_EQ(pm.slots[2].fd, path_mgr_fd_for_path_id(&pm, 7));
    EXPECT_EQ(&pm.slots[2], path_mgr_find_by_handle(&pm, 7));

    path_mgr_close_all(&pm);
    EXPECT_EQ(0, pm.count);
    for (int i = 0; i < PATH_MGR_MAX; i++) {
        // fds[1] was checked right after its removal, and its number has been free for reuse since
        // then.
        if (i != 1) {
            EXPECT_FALSE(fd_open(fds[i])) << i;
        }
    }
    // With no slots left there is no path 0 to fall back to.
    EXPECT_EQ(-1, path_mgr_fd_for_path_id(&pm, 7));
}

}  // namespace
