// The status client against the control API with a fake daemon behind it, and against peers that
// answer badly or not at all.
#include "host/status_client.h"

#include <gtest/gtest.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/control_api.h"
#include "tests/host/control_fake_backend.h"

namespace {

using halyx::test::fake_client;
using halyx::test::FakeDaemon;

// One run of status_report: its return code and what it wrote to each stream. The -1 start value
// matches neither the 0 nor the 1 the tests expect.
struct Captured {
    int rc = -1;
    std::string out, err;
};

// Runs status_report on its own thread while `pump` serves whatever answers on this one.
template <typename Pump>
Captured report(const std::string &path, Pump pump)
{
    // status_report blocks until it is answered, so it gets its own thread while the calling
    // thread plays the peer. `pump` has to return promptly each time, because `done` is looked at
    // only between calls. The loop ends when status_report returns; there is no timeout here.
    Captured c;
    char *ob = nullptr, *eb = nullptr;
    size_t ol = 0, el = 0;
    FILE *out = open_memstream(&ob, &ol);
    FILE *err = open_memstream(&eb, &el);
    // Atomic because both threads touch it. It is set after c.rc is stored, and c is read only
    // after the join.
    std::atomic<bool> done{false};
    std::thread t([&] {
        c.rc = status_report(path.c_str(), out, err);
        done = true;
    });
    while (!done) pump();
    t.join();
    // Closing the memory streams flushes them and settles the buffer pointers and sizes, so the
    // strings are copied after this. The buffers then belong to the caller and are released with
    // free.
    fclose(out);
    fclose(err);
    c.out.assign(ob, ol);
    c.err.assign(eb, el);
    free(ob);
    free(eb);
    return c;
}

// Gives each test a private directory with one socket path in it. `against` serves that path
// through the real control API, `against_raw` through a bare socket.
class StatusClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/halyx-status-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/control.sock";
    }
    void TearDown() override
    {
        // The socket file goes first because rmdir removes only an empty directory. If no file is
        // there, unlink just fails and the result is ignored.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    Captured against(FakeDaemon &d)
    {
        event_base *base = event_base_new();
        control_backend_t be = d.backend();
        control_api_t *api = control_api_open(base, path.c_str(), &be, nullptr);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning Captured cannot do.
        EXPECT_NE(api, nullptr);
        Captured c = report(path, [&] {
            // Handles the events that are ready and returns, so report can check `done` again. The
            // API is thus driven from the test's thread, and the short sleep keeps the loop from
            // spinning.
            event_base_loop(base, EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The API was opened on this event base, so it is released before the base is.
        control_api_free(api);
        event_base_free(base);
        return c;
    }
    // A peer that reads each request and answers with `reply` (nothing: closes at once).
    Captured against_raw(const std::string &reply)
    {
        // Non-blocking, so that accept returns -1 when nobody is waiting and the pump can give
        // control back to report. A blocking accept would hang the test once the client had
        // finished.
        int l = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path.c_str());
        EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        listen(l, 4);
        Captured c = report(path, [&] {
            int fd = accept(l, nullptr, nullptr);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            // The request is read first: a peer that closes before it arrived would make the
            // status client's write fail instead (EPIPE), which is not the case under test.
            char req[512];
            // Bounds the wait for a request to two seconds, since the accepted socket is a
            // blocking one.
            timeval tv{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)!recv(fd, req, sizeof req, 0);
            (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Closing marks the end of the reply. With an empty `reply` the send adds no bytes, so
            // the client sees end of stream straight away.
            close(fd);
        });
        // Closing the listener leaves its socket file behind; a caller that wants to bind the same
        // path again has to unlink it first.
        close(l);
        return c;
    }
    std::string dir, path;
};

TEST_F(StatusClient, SummaryOfAServerWithTwoClients)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Wall-clock time in microseconds, the unit of the connection time given to fake_client below.
    const uint64_t now = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
    FakeDaemon d;
    d.stats.pkts_lane_tcp = 5;
    d.stats.pkts_lane_dgram = 6;
    d.stats.pkts_lane_raw = 7;
    d.stats.pkts_lane_tcp_dropped = 1;
    d.stats.tcp_flows_active = 2;
    d.stats.tcp_flows_total = 3;
    d.stats.tcp_flows_rejected = 4;
    d.stats.raw_markers_active = 8;
    d.stats.udp_tx_sends = 4;
    d.stats.udp_tx_datagrams = 10;
    d.stats.dgram_sent = 12;
    // The report derives back-pressure drops from these two counters: 5 dropped in total less 3 by
    // sojourn leaves 2.
    d.stats.dgram_dropped = 5;
    d.stats.dgram_sojourn_dropped = 3;
    // The ratios are datagrams per call: 4 / 3 gives x1.33 here, and 10 / 4 gives x2.50 for
    // sending.
    d.rx_receives = 3;
    d.rx_datagrams = 4;
    // 90030 s is one day, one hour and 30 s. The spare 30 s keep the age clear of the 90000 s
    // boundary, and the text stays "1d 1h" for nearly an hour more, so a slow run does not matter.
    // The second client has no name, endpoint or connection time: the first two print as
    // (unknown), and a time of 0 prints as 0s rather than as an age since the epoch.
    d.status = {fake_client("alice", "10.1.0.2:4433", now - 90030ull * 1000000u, 2),
                fake_client("", "", 0, 1)};
    // A server knows a path by the interface its client named it and the client's address on it.
    d.path_ifaces = {{1, "wwan0"}};
    d.path_peers = {{1, "10.1.0.2:40001"}};
    Captured c = against(d);
    EXPECT_EQ(c.rc, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out,
              "server: lanes tcp/dgram/raw=5/6/7 (tcp_dropped=1) flows act/tot/rej=2/3/4 raw_markers=8\n"
              "server: udp tx=10/4 (x2.50) rx=4/3 (x1.33)\n"
              "dgram-tx: sent=12 dropped=5 (queue sojourn=3, back-pressure=2)\n"
              "halyx server  clients: 2\n"
              "\n"
              "client: alice\n"
              "  endpoint: 10.1.0.2:4433\n"
              "  connected: 1d 1h ago\n"
              "  transfer: 3.0 MiB received, 1.5 KiB sent\n"
              "  path 0: active srtt=11.0ms min_rtt=5.0ms cwnd=1M\n"
              "  path 1 wwan0: active srtt=21.0ms min_rtt=10.0ms cwnd=64K from 10.1.0.2:40001\n"
              "\n"
              "client: (unknown)\n"
              "  endpoint: (unknown)\n"
              "  connected: 0s ago\n"
              "  transfer: 3.0 MiB received, 1.5 KiB sent\n"
              "  path 0: active srtt=11.0ms min_rtt=5.0ms cwnd=1M\n");

    // With all counters at zero the ratios have a zero divisor and must print as x0.00.
    FakeDaemon idle;
    c = against(idle);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.out,
              "server: lanes tcp/dgram/raw=0/0/0 (tcp_dropped=0) flows act/tot/rej=0/0/0 raw_markers=0\n"
              "server: udp tx=0/0 (x0.00) rx=0/0 (x0.00)\n"
              "dgram-tx: sent=0 dropped=0 (queue sojourn=0, back-pressure=0)\n"
              "halyx server  clients: 0\n"
              "\n"
              "  (no connected clients)\n");
}

// A client daemon names itself and its server, not "server" and "clients"; its paths are listed
// by QUIC path ID and interface with the state the stack holds them in.
TEST_F(StatusClient, SummaryOfAClientFollowsItsPathsStates)
{
    FakeDaemon d;
    // Switches the prefix of the counter lines and the layout of the summary from server to
    // client.
    d.server = false;
    d.stats.pkts_lane_tcp = 3;
    halyx_client_status_t st = fake_client("alice", "10.60.0.1:4433", 0, 4);
    // From here the path IDs differ from the array indexes, which shows that names are looked up
    // by ID: eth1 is registered for 3 and appears on paths[2].
    st.paths[1].path_id = 2;   // the second link came back on a new path
    st.paths[1].app_status = 1;
    st.paths[2].path_id = 3;
    st.paths[2].dark = 1;
    st.paths[3].path_id = 4;
    st.paths[3].min_rtt_us = 4294967295ull;   // no sample yet
    // 360 us is rounded to 0.4ms, while the missing minimum above prints as 0.0ms. This path has
    // no interface entry, so its line carries the number alone.
    st.paths[3].srtt_us = 360;
    d.status = {st};
    d.path_ifaces = {{0, "wlan0"}, {2, "wwan0"}, {3, "eth1"}};
    Captured c = against(d);
    EXPECT_EQ(c.rc, 0) << c.err;
    EXPECT_EQ(c.out,
              "client: lanes tcp/dgram/raw=3/0/0 (tcp_dropped=0) flows act/tot/rej=0/0/0 raw_markers=0\n"
              "client: udp tx=0/0 (x0.00) rx=0/0 (x0.00)\n"
              "dgram-tx: sent=0 dropped=0 (queue sojourn=0, back-pressure=0)\n"
              "halyx client  tunnel: established\n"
              "\n"
              "server: 10.60.0.1:4433\n"
              "  user: alice\n"
              "  connected: 0s ago\n"
              "  transfer: 3.0 MiB received, 1.5 KiB sent\n"
              "  path 0 wlan0: active srtt=11.0ms min_rtt=5.0ms cwnd=1M\n"
              "  path 2 wwan0: standby srtt=21.0ms min_rtt=10.0ms cwnd=64K\n"
              "  path 3 eth1: dark srtt=31.0ms min_rtt=15.0ms cwnd=64K\n"
              "  path 4: active srtt=0.4ms min_rtt=0.0ms cwnd=64K\n");

    // A client daemon with no status entry is reported as having no tunnel, and the exit code is
    // still 0.
    FakeDaemon idle;
    idle.server = false;
    c = against(idle);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.out,
              "client: lanes tcp/dgram/raw=0/0/0 (tcp_dropped=0) flows act/tot/rej=0/0/0 raw_markers=0\n"
              "client: udp tx=0/0 (x0.00) rx=0/0 (x0.00)\n"
              "dgram-tx: sent=0 dropped=0 (queue sojourn=0, back-pressure=0)\n"
              "halyx client  tunnel: not established\n"
              "\n"
              "  (not connected)\n");
}

TEST_F(StatusClient, ErrorLines)
{
    struct Case {
        const char *what;
        std::string reply;
        std::string err;
    };
    // The last reply carries an escaped ESC character, which JSON decoding turns into a real
    // control byte. It must come out as '?', while the printable "[2Jb" after it stays as it is.
    const std::vector<Case> cases = {
        {"closed without a reply", "", "error: unknown error\n"},
        {"not JSON", "<html>\n", "error: unknown error\n"},
        {"an error reply", "{\"ok\":false,\"error\":\"too many connections\"}\n", "error: too many connections\n"},
        {"an error with control bytes", "{\"ok\":false,\"error\":\"a\\u001b[2Jb\"}\n", "error: a?[2Jb\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Captured r = against_raw(c.reply);
        // against_raw binds the same path for the next case, and bind fails while the old socket
        // file exists. After the last case this also leaves the path absent for the check below.
        unlink(path.c_str());
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << "a get_stats reply that is not ok prints nothing";
    }
    // No daemon at all.
    Captured r = report(path, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    // With the socket file gone, connect fails with ENOENT, and the message names the path that
    // was tried.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: connect to " + path + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// Checks the text helpers on both sides of the points where the unit changes.
TEST(StatusFormats, Boundaries)
{
    struct Case {
        std::string (*fn)(uint64_t);
        uint64_t v;
        const char *text;
    };
    // Ages show at most two units and drop the rest, so 86399 s loses its 59 seconds. Byte counts
    // pick the unit before rounding: 1048575 is still below 1 MiB and prints as 1024.0 KiB. Window
    // sizes are cut off instead, giving 1023K for the same number. GiB is the largest byte unit,
    // so 5 TiB prints as 5120.0 GiB.
    const Case cases[] = {
        {status_ago_text, 0, "0s ago"},         {status_ago_text, 45, "45s ago"},
        {status_ago_text, 59, "59s ago"},       {status_ago_text, 60, "1m 0s ago"},
        {status_ago_text, 3599, "59m 59s ago"}, {status_ago_text, 3600, "1h 0m ago"},
        {status_ago_text, 86399, "23h 59m ago"}, {status_ago_text, 90000, "1d 1h ago"},
        {status_bytes_text, 0, "0 B"},          {status_bytes_text, 1023, "1023 B"},
        {status_bytes_text, 1024, "1.0 KiB"},   {status_bytes_text, 1048575, "1024.0 KiB"},
        {status_bytes_text, 1048576, "1.0 MiB"}, {status_bytes_text, 1ull << 30, "1.0 GiB"},
        {status_bytes_text, 5ull << 40, "5120.0 GiB"},
        {status_cwnd_text, 1023, "1023"},       {status_cwnd_text, 1024, "1K"},
        {status_cwnd_text, 1048575, "1023K"},   {status_cwnd_text, 1048576, "1M"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.fn(c.v), c.text) << c.v;
}

}  // namespace
