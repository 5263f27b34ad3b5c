// Netlink path recovery against the kernel's own notifications, in a namespace of its own with
// three uplink veths (u0, u1 with two addresses, u2 without a route to the server); the tunnel
// library's path calls are played by a recording fake. Link down / carrier loss / up, address
// removal, the re-add failure budget, the retry timer's no-route warning, the re-scan after
// dropped notifications, and route_check against `ip route get fibmatch ... oif`.
#include "host/platform/netlink.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include "host/client_run_ctx.h"
#include "host/platform/path_mgr.h"
#include "tests/host/platform/platform_fixture.h"

namespace {

using namespace halyx::test;

// Holds the path table that the callbacks in kFakeApi read and change, and records what the module
// asked for. add_slot puts entries into the table directly, so a path present from the start
// leaves no trace in adds.
struct FakeClient {
    struct Path {
        uint32_t state;
        std::string iface;
    };
    // The defaulted comparison lets a test compare the whole drops vector at once, so an extra,
    // missing or reordered drop fails as well as a wrong reason.
    struct Drop {
        int64_t handle;
        std::string iface;
        int reason;
        bool operator==(const Drop &) const = default;
    };
    std::map<int64_t, Path> paths;
    std::vector<Drop> drops;
    std::vector<std::string> adds;   // interface of each add_path_fd
    std::deque<int32_t> add_status;  // scripted; 0 when empty
    int removes = 0;
    int reactivates = 0;
    int ticks = 0;
    int wakes = 0;   // reconnect wakes
    // Starts far above the handles add_slot gives out (slot index + 1), so a handle of 100 or more
    // proves that the path came through the add callback.
    int64_t next = 100;
};
// The callbacks are lambdas without captures, as plain function pointers require, so they reach
// the running test's fake through this pointer. SetUp sets it before the module can call, and
// TearDown clears it after the paths are closed.
FakeClient *g_fake = nullptr;

// The entries are matched to the struct's fields by position, so their order here has to follow
// the declaration of netlink_client_api_t.
const netlink_client_api_t kFakeApi = {
    [](halyx_client_t *, int64_t h, const halyx_path_drop_info_t *i) {
        // Recording a drop leaves the path's state alone; the next callback is the one that marks
        // it closed.
        g_fake->drops.push_back({h, i->iface, i->reason});
        return 0;
    },
    [](halyx_client_t *, int64_t h) {
        // The lookup comes first because operator[] would create an entry for an unknown handle. A
        // closed path stays in the table and is still listed, until the remove callback erases it.
        if (g_fake->paths.count(h)) g_fake->paths[h].state = HALYX_PATH_CLOSED;
        return 0;
    },
    [](halyx_client_t *, int, const halyx_path_desc_t *d, int32_t *status) -> int64_t {
        // Recorded before the scripted status is looked at, so refused attempts count in adds too.
        g_fake->adds.push_back(d->iface);
        *status = 0;
        if (!g_fake->add_status.empty()) {
            *status = g_fake->add_status.front();
            g_fake->add_status.pop_front();
        }
        // A refused add still gets a handle and a table entry, in state closed, which leaves the
        // module something to withdraw. With status 2 as the first add, handle 100 is stored as
        // closed; with status 0 it would be pending.
        const int64_t h = g_fake->next++;
        g_fake->paths[h] = {*status == 0 ? HALYX_PATH_PENDING : HALYX_PATH_CLOSED, d->iface};
        return h;
    },
    [](halyx_client_t *, int64_t h) {
        g_fake->removes++;
        g_fake->paths.erase(h);
        return 0;
    },
    [](halyx_client_t *, int64_t) {
        g_fake->reactivates++;
        return 0;
    },
    [](halyx_client_t *, halyx_path_info_t *out, int32_t cap, int32_t *count) {
        int n = 0;
        for (const auto &[h, p] : g_fake->paths) {
            // Stops before writing past the caller's array, so the count reported is the number of
            // entries written, not the size of the table.
            if (n == cap) break;
            out[n] = {};
            out[n].struct_size = sizeof(halyx_path_info_t);
            out[n].handle = static_cast<uint64_t>(h);
            out[n].state = p.state;
            // Linux interface names have at most 15 characters. strncpy adds no terminator when it
            // fills that length, so the zero byte after the name comes from clearing the entry
            // above.
            std::strncpy(out[n].iface, p.iface.c_str(), 15);
            n++;
        }
        *count = n;
        return 0;
    },
    [](halyx_client_t *) {
        g_fake->ticks++;
        return 0;
    },
    [](halyx_client_t *) {
        g_fake->wakes++;
        return 0;
    },
};

// Reads nothing: the tests look at whether a path socket has its event registered, not at data
// arriving on it.
void no_read(int, short, void *) {}

// Builds the uplinks in a fresh namespace, enters it, and gives the module a context with u0 in
// slot 0 (handle 1) and u1 in slot 1 (handle 2). Tests change the links with real commands, then
// run the event loop by hand through pump or settle, so the module reacts at points the test
// chooses.
class NetlinkE2e : public PlatformNetnsTest {
protected:
    NetlinkE2e() : PlatformNetnsTest("hpnl") {}
    void SetUp() override
    {
        PlatformNetnsTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure has
        // to be checked here before going on.
        if (HasFatalFailure()) return;
        ns_ = ns("n");
        // No duplicate address detection: the link-local addresses are ready as the links come
        // up, so their late notifications cannot land in the middle of a case ("u1 is back").
        for (const char *cmd : {
                 "sysctl -q -w net.ipv6.conf.all.accept_dad=0", "sysctl -q -w net.ipv6.conf.default.accept_dad=0",
                 "ip link add u0 type veth peer name u0p", "ip link add u1 type veth peer name u1p",
                 "ip link add u2 type veth peer name u2p", "ip link set u0p up", "ip link set u1p up",
                 "ip link set u2p up", "ip link set u0 up", "ip link set u1 up", "ip link set u2 up",
                 "ip addr add 10.64.0.2/24 dev u0", "ip addr add 10.66.0.2/24 dev u1", "ip addr add 10.67.0.2/24 dev u1",
                 "ip addr add 10.69.0.2/24 dev u2",
                 "ip route add default nexthop via 10.64.0.1 dev u0 nexthop via 10.66.0.1 dev u1",
                 "ip -6 addr add fd64::2/64 dev u0 nodad", "ip -6 route add default via fd64::1 dev u0"}) {
            ASSERT_TRUE(run(ns_, cmd));
        }
        // Must come before any socket is made: a socket belongs to the network namespace its
        // thread is in at creation, and a netlink socket opened earlier would report the links of
        // the wrong one.
        ASSERT_TRUE(enter(ns_));
        g_fake = &fake_;
        netlink_set_client_api(&kFakeApi);
        std::memset(&ctx_, 0, sizeof ctx_);
        ctx_.client = reinterpret_cast<halyx_client_t *>(&fake_);   // opaque to the module
        ctx_.base = event_base_new();
        ctx_.on_path_readable = no_read;
        path_mgr_init(&ctx_.paths);
        // The context was zeroed, and 0 could pass for a handle; -1 marks a slot that has none.
        for (int i = 0; i < PATH_MGR_MAX; i++) ctx_.path_handles[i] = -1;
        uint32_t len = 0;
        // This address is in none of the uplinks' own subnets, so it is reached through the
        // default route, which has next hops on u0 and u1 but none on u2.
        ASSERT_EQ(0, dns_resolve_host("10.68.0.1", &ctx_.server_addr, &len));
        ctx_.server_addr_len = static_cast<int32_t>(len);
        ctx_.server_port = 4433;
        for (const char *iface : {"u0", "u1"}) add_slot(iface);
        ASSERT_EQ(0, netlink_setup(&ctx_));
    }
    // Events are freed before the sockets they watch are closed and before the base they belong
    // to, the order libevent needs.
    void TearDown() override
    {
        if (ctx_.netlink_event != nullptr) event_free(ctx_.netlink_event);
        if (ctx_.netlink_fd >= 0) close(ctx_.netlink_fd);
        for (event *&e : ctx_.path_events) {
            if (e != nullptr) event_free(e);
            e = nullptr;
        }
        path_mgr_close_all(&ctx_.paths);
        if (ctx_.base != nullptr) event_base_free(ctx_.base);
        netlink_set_client_api(nullptr);
        g_fake = nullptr;
        PlatformNetnsTest::TearDown();
    }
    // Sets up a path as if it had been connected already: a socket bound to the interface, a
    // handle, and an active entry in the fake. It fills in no path_events entry, so a test that
    // later finds one knows the re-add registered it.
    void add_slot(const char *iface)
    {
        const int i = path_mgr_create(&ctx_.paths, iface, reinterpret_cast<const sockaddr *>(&ctx_.server_addr));
        ASSERT_GE(i, 0);
        ASSERT_EQ(0, path_mgr_bind_device(ctx_.paths.slots[i].fd, iface));
        const int64_t h = i + 1;
        ctx_.path_handles[i] = h;
        fake_.paths[h] = {HALYX_PATH_ACTIVE, iface};
    }
    // Runs the loop until done() or 5 s.
    bool pump(const std::function<bool()> &done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            pollfd p{ctx_.netlink_fd, POLLIN, 0};
            poll(&p, 1, 50);
            event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
        }
        return done();
    }
    // Runs the loop until the notifications have stopped for 300 ms.
    void settle()
    {
        int idle = 0;
        while (idle < 6) {
            pollfd p{ctx_.netlink_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                idle = 0;
                event_base_loop(ctx_.base, EVLOOP_NONBLOCK);
            } else {
                idle++;
            }
        }
    }

    std::string ns_;
    FakeClient fake_;
    client_run_ctx_t ctx_{};
};

// Setting u0 itself down is an administrative down (reason 3); setting its peer u0p down leaves u0
// up but without carrier (reason 2).
TEST_F(NetlinkE2e, LinkDownClosesWithReasonAndUpReaddsWithNewHandle)
{
    const struct Case {
        const char *down, *up;
        int reason;
        const char *word;
    } cases[] = {
        {"ip link set u0 down", "ip link set u0 up", 3, "admin down"},
        {"ip link set u0p down", "ip link set u0p up", 2, "carrier lost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.down);
        fake_.drops.clear();
        // Handle 1 in the first round. The re-add there hands out 100, which is the old handle of
        // the second round, and that one ends with 101.
        const int64_t old = ctx_.path_handles[0];
        const int old_fd1 = ctx_.paths.slots[1].fd;
        const int wakes = fake_.wakes;
        StderrCapture log;
        ASSERT_TRUE(run(ns_, c.down));
        ASSERT_TRUE(pump([&] { return ctx_.paths.slots[0].fd < 0; })) << "the path on u0 stayed open";
        // Lets later notifications of the same change be handled first, so that a second drop or a
        // stray wake would show in the checks below.
        settle();
        log.restore();
        EXPECT_EQ(wakes, fake_.wakes) << "a link going down wakes no reconnect";
        EXPECT_EQ((std::vector<FakeClient::Drop>{{old, "u0", c.reason}}), fake_.drops);
        EXPECT_EQ(1u, log.count(std::string("netlink: interface u0 ") + c.word + ", closing its path")) << log.text();
        EXPECT_EQ(0u, ctx_.paths.slots[0].open);
        EXPECT_EQ(old, ctx_.path_handles[0]) << "a closed slot keeps its handle";
        EXPECT_EQ(HALYX_PATH_CLOSED, fake_.paths[old].state);
        EXPECT_EQ(old_fd1, ctx_.paths.slots[1].fd) << "only the paths on that interface close";

        const size_t adds = fake_.adds.size();
        ASSERT_TRUE(run(ns_, c.up));
        ASSERT_TRUE(pump([&] { return ctx_.paths.slots[0].open == 1; })) << "u0 came back but its path did not";
        settle();
        EXPECT_EQ(adds + 1, fake_.adds.size());
        EXPECT_EQ("u0", fake_.adds.back());
        EXPECT_NE(old, ctx_.path_handles[0]);
        EXPECT_GE(ctx_.path_handles[0], 100);
        char bound[IFNAMSIZ] = {};
        socklen_t bl = sizeof bound;
        // The binding belongs to the socket, so the new one has to be bound again. Unbound, its
        // packets could leave by u1, the default route's other next hop.
        ASSERT_EQ(0, getsockopt(ctx_.paths.slots[0].fd, SOL_SOCKET, SO_BINDTODEVICE, bound, &bl));
        EXPECT_STREQ("u0", bound);
        EXPECT_EQ(FD_CLOEXEC, fcntl(ctx_.paths.slots[0].fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_NE(nullptr, ctx_.path_events[0]);
        EXPECT_EQ(0, ctx_.readd_failures[0]);
        // The path back also wakes a reconnect waiting for its back-off.
        EXPECT_GE(fake_.wakes, wakes + 1);
    }

    // The interface removed altogether.
    fake_.drops.clear();
    ASSERT_TRUE(run(ns_, "ip link del u0"));
    ASSERT_TRUE(pump([&] { return ctx_.paths.slots[0].fd < 0; }));
    settle();
    ASSERT_FALSE(fake_.drops.empty());
    // The kernel takes an interface down before it deletes it, so the path may close on the down
    // state (3) or on the removal (1), depending on which the module sees first.
    EXPECT_TRUE(fake_.drops[0].reason == 1 || fake_.drops[0].reason == 3) << fake_.drops[0].reason;
}

TEST_F(NetlinkE2e, AddressRemoval)
{
    ASSERT_TRUE(run(ns_, "ip addr del 10.67.0.2/24 dev u1"));
    settle();
    EXPECT_TRUE(fake_.drops.empty()) << "u1 still has another address";
    EXPECT_GE(ctx_.paths.slots[1].fd, 0);

    // u1 keeps its IPv6 link-local address after this, so the close also shows that such an
    // address does not hold the path open.
    ASSERT_TRUE(run(ns_, "ip addr del 10.66.0.2/24 dev u1"));
    ASSERT_TRUE(pump([&] { return ctx_.paths.slots[1].fd < 0; }));
    EXPECT_EQ((std::vector<FakeClient::Drop>{{2, "u1", 4}}), fake_.drops);
    EXPECT_GE(ctx_.paths.slots[0].fd, 0);
}

// Status 1 is a refusal that uses up one of the five tries; status 2 uses up the whole budget at
// once. Both cases must end with the same counter value and the slot closed.
TEST_F(NetlinkE2e, ReaddFailureBudget)
{
    const struct Case {
        std::vector<int32_t> statuses;
        std::vector<std::string> warnings;
    } cases[] = {
        {{1, 1, 1, 1, 1},
         {"re-add u0 not activated, will retry (1/5)", "re-add u0 not activated, will retry (2/5)",
          "re-add u0 not activated, will retry (3/5)", "re-add u0 not activated, will retry (4/5)",
          "path u0 recovery abandoned after 5 consecutive failures (will resume on reconnect)"}},
        {{2}, {"path u0 recovery abandoned (retry budget exhausted; reconnect required)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statuses.size());
        ctx_.readd_failures[0] = 0;
        // Closes the path while the link stays up. The loop is not run until the budget is spent,
        // so each attempt comes from the direct calls below.
        if (ctx_.paths.slots[0].fd >= 0) netlink_close_paths(&ctx_, "u0", 3);
        fake_.add_status.assign(c.statuses.begin(), c.statuses.end());
        const size_t adds = fake_.adds.size();
        const int removes = fake_.removes;
        StderrCapture log;
        for (size_t i = 0; i < c.statuses.size(); i++) EXPECT_EQ(0, netlink_readd_path(&ctx_, "u0"));
        log.restore();
        const std::vector<std::string> got = log.lines_with("[WRN] netlink:");
        ASSERT_EQ(c.warnings.size(), got.size()) << log.text();
        for (size_t i = 0; i < got.size(); i++) EXPECT_NE(std::string::npos, got[i].find(c.warnings[i])) << got[i];
        EXPECT_EQ(adds + c.statuses.size(), fake_.adds.size());
        EXPECT_EQ(removes + static_cast<int>(c.statuses.size()), fake_.removes) << "each refused re-add is withdrawn";
        EXPECT_EQ(NETLINK_READD_BUDGET, ctx_.readd_failures[0]);
        EXPECT_EQ(-1, ctx_.paths.slots[0].fd);

        // Given up: neither an event nor the timer tries again, and with no path back on u0 its
        // return wakes no reconnect either.
        fake_.add_status.assign({0});
        EXPECT_EQ(0, netlink_readd_path(&ctx_, "u0"));
        const int wakes = fake_.wakes;
        ASSERT_TRUE(run(ns_, "ip link set u0 down"));
        ASSERT_TRUE(run(ns_, "ip link set u0 up"));
        settle();
        netlink_on_retry_timer(-1, 0, &ctx_);
        EXPECT_EQ(adds + c.statuses.size(), fake_.adds.size());
        EXPECT_EQ(wakes, fake_.wakes);
    }
}

// The client's answer 3: the path waits for the new connection the client makes at once (this
// one has no path ID left). Its socket stays registered as for an activated path, and nothing
// counts as a failure.
TEST_F(NetlinkE2e, ReaddForTheClientsNewConnectionKeepsTheSocket)
{
    netlink_close_paths(&ctx_, "u0", 3);
    // Starts above zero so that the 0 expected below proves the counter was reset.
    ctx_.readd_failures[0] = 2;
    fake_.add_status.assign({3});
    const int removes = fake_.removes;
    StderrCapture log;
    EXPECT_EQ(1, netlink_readd_path(&ctx_, "u0"));
    log.restore();
    EXPECT_EQ(removes, fake_.removes) << "the path was withdrawn";
    EXPECT_GE(ctx_.paths.slots[0].fd, 0);
    EXPECT_EQ(1u, ctx_.paths.slots[0].open);
    EXPECT_NE(nullptr, ctx_.path_events[0]);
    EXPECT_EQ(0, ctx_.readd_failures[0]);
    EXPECT_TRUE(log.lines_with("[WRN] netlink:").empty()) << log.text();
    EXPECT_EQ(1u, log.count("netlink: path u0 re-added (handle=")) << log.text();
    EXPECT_EQ(1u, log.count("joins the client's new connection")) << log.text();
}

TEST_F(NetlinkE2e, RetryTimerWarnsAboutMissingRouteEveryTenthTick)
{
    add_slot("u2");   // an address, but the server is not routed through u2
    netlink_close_paths(&ctx_, "u2", 3);
    StderrCapture log;
    // With a warning on every tenth tick, two in eleven ticks means the first tick and the
    // eleventh: the warning comes at once and then repeats, while the counter goes on to 11.
    for (int i = 0; i < 11; i++) netlink_on_retry_timer(-1, 0, &ctx_);
    log.restore();
    EXPECT_EQ(2u, log.count("netlink: u2 has a usable address but no route to the server")) << log.text();
    EXPECT_EQ(11, ctx_.noroute_ticks[2]);
    EXPECT_TRUE(fake_.adds.empty());

    // Once a route appears, the timer re-adds.
    ASSERT_TRUE(run(ns_, "ip route add 10.68.0.1/32 via 10.69.0.1 dev u2"));
    netlink_on_retry_timer(-1, 0, &ctx_);
    EXPECT_EQ(0, ctx_.noroute_ticks[2]);
    EXPECT_EQ(std::vector<std::string>{"u2"}, fake_.adds);
    EXPECT_EQ(1u, ctx_.paths.slots[2].open);
}

// Notifications the kernel dropped (the queue overflowed): a re-scan finds the interface that
// went down meanwhile.
TEST_F(NetlinkE2e, DroppedNotificationsTriggerRescan)
{
    // The kernel raises this to its own small minimum. Nothing reads the socket while the batch
    // runs, so the messages for 60 new addresses overflow it.
    const int small = 1;
    ASSERT_EQ(0, setsockopt(ctx_.netlink_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
    std::string batch;
    for (int i = 1; i <= 60; i++) batch += "addr add 10.70.0." + std::to_string(i) + "/32 dev u2\n";
    const std::string file = "/tmp/halyx-nl-batch-" + std::to_string(getpid());
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs(batch.c_str(), f);
    fclose(f);
    ASSERT_TRUE(run(ns_, "ip -batch " + file));
    unlink(file.c_str());
    ASSERT_TRUE(run(ns_, "ip link set u0 down"));   // its notification finds the queue full
    StderrCapture log;
    settle();
    log.restore();
    EXPECT_EQ(1u, log.count("notifications were dropped (ENOBUFS), re-scanning")) << log.text();
    EXPECT_EQ(-1, ctx_.paths.slots[0].fd);
    // Handle 1 with reason 3, the same as for a notified link down: the re-scan works out the
    // reason from the interface's present state.
    EXPECT_EQ((std::vector<FakeClient::Drop>{{1, "u0", 3}}), fake_.drops);
    EXPECT_GE(ctx_.paths.slots[1].fd, 0);
}

TEST_F(NetlinkE2e, RouteCheckAnswersAsTheKernel)
{
    sockaddr_storage v6;
    uint32_t len;
    ASSERT_EQ(0, dns_resolve_host("fd68::1", &v6, &len));
    const struct {
        const char *iface;
        const sockaddr *server;
        const char *dst;
    } cases[] = {
        {"u0", reinterpret_cast<const sockaddr *>(&ctx_.server_addr), "10.68.0.1"},
        {"u1", reinterpret_cast<const sockaddr *>(&ctx_.server_addr), "10.68.0.1"},
        {"u2", reinterpret_cast<const sockaddr *>(&ctx_.server_addr), "10.68.0.1"},
        {"u0", reinterpret_cast<const sockaddr *>(&v6), "fd68::1"},
        {"u2", reinterpret_cast<const sockaddr *>(&v6), "fd68::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.iface) + " " + c.dst);
        // The command succeeds when a route matches, so exit status 0 becomes the 1 that
        // route_check gives for a usable route.
        const int kernel = sh(in(ns_, std::string("ip route get fibmatch ") + c.dst + " oif " + c.iface)) == 0 ? 1 : 0;
        EXPECT_EQ(kernel, route_check(c.iface, c.server));
    }
    // Fixed answers beside the comparison, so that the two sides cannot merely agree on a wrong
    // one. An interface that does not exist counts as having no route.
    EXPECT_EQ(1, route_check("u0", reinterpret_cast<const sockaddr *>(&ctx_.server_addr)));
    EXPECT_EQ(0, route_check("u2", reinterpret_cast<const sockaddr *>(&ctx_.server_addr)));
    EXPECT_EQ(0, route_check("nosuchif0", reinterpret_cast<const sockaddr *>(&ctx_.server_addr)));
}

TEST_F(NetlinkE2e, CountersFollowTheirSlotWhenTheTableIsCompacted)
{
    add_slot("u2");
    // Different values per slot, so a count left behind or moved to the wrong place shows.
    // Removing slot 1 drops the 5 and moves u2's 2, 7 and handle 3 from index 2 to index 1.
    ctx_.readd_failures[0] = 1;
    ctx_.readd_failures[1] = 5;
    ctx_.readd_failures[2] = 2;
    ctx_.noroute_ticks[2] = 7;
    ASSERT_EQ(0, netlink_remove_slot(&ctx_, 1));
    EXPECT_EQ(2, ctx_.paths.count);
    EXPECT_STREQ("u2", ctx_.paths.slots[1].iface);
    EXPECT_EQ(3, ctx_.path_handles[1]);
    EXPECT_EQ(2, ctx_.readd_failures[1]) << "u2's count moved with it";
    EXPECT_EQ(7, ctx_.noroute_ticks[1]);
    // The vacated last slot is cleared, so a path created there later does not inherit u2's
    // failures or handle.
    EXPECT_EQ(0, ctx_.readd_failures[2]);
    EXPECT_EQ(-1, ctx_.path_handles[2]);
    // Two slots remain, so index 2 is now just past the end and is refused.
    EXPECT_EQ(-1, netlink_remove_slot(&ctx_, 2));
}

}  // namespace
