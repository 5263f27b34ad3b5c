// Socket writes that fail, on two engines over the simulated two-link network
// (tests/support/two_link_sim.h): the client sends a patterned stream over path 0 (link 0) and
// path 1 (link 1) while a sender's socket answers some of its writes with a failure. A refused
// datagram (FNR_WRITE_REFUSED) is lost and repaired like any datagram lost on the way, so the
// stream arrives whole and every path lives on; a path whose socket fails for good
// (FNR_WRITE_FAILED) ends, and the other path carries the stream to its end.
#include <string>

#include "quic/include/fnr_conn.h"
#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

class ConnSendFault : public TwoLinkSimTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        g_now = 1000000;
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.enable_multipath = 1;
        s.multipath_version = 10;
        client_ = start(s, FNR_APP_PATH_STATUS_AVAILABLE, kStream);
        ASSERT_NE(nullptr, client_);
    }

    // The faults of the client's (and with both_ends also the server's) writes on `link`.
    void fail_writes(int link, ssize_t fault, uint64_t every, bool both_ends)
    {
        for (int dir = 0; dir < (both_ends ? 2 : 1); dir++) {
            Pipe &p = sim_.pipes[link][dir];
            p.fault = fault;
            p.fault_every = every;
        }
    }

    uint64_t faults() const
    {
        uint64_t n = 0;
        for (const auto &link : sim_.pipes) n += link[0].faults + link[1].faults;
        return n;
    }

    uint32_t path_state(fnr_conn_t *c, uint64_t path_id)
    {
        fnr_path_t *p = c != nullptr ? fnr_conn_find_path_by_path_id(c, path_id) : nullptr;
        return p != nullptr ? p->state : UINT32_MAX;
    }

    bool stream_whole(uint64_t within_us)
    {
        return run(g_now + within_us, [&] { return sim_.server.fin_recv; }) && sim_.server.mismatch == 0 &&
               sim_.server.recv == kStream;
    }

    static constexpr uint64_t kStream = 2 << 20;
    fnr_conn_t *client_ = nullptr;
};

struct FaultCase {
    const char *name;
    int link;            // the link whose sender fails; -1: both links
    ssize_t fault;
    uint64_t every;      // every n-th write call fails
    bool both_ends;      // the server's writes fail as well
    bool path_lives;     // the failing link's path is still active at the end
};

TEST_F(ConnSendFault, StreamArrivesWholeWhileWritesFail)
{
    const FaultCase cases[] = {
        {"one write call in ten refused on both links at both ends", -1, FNR_WRITE_REFUSED, 10, true, true},
        {"one in three refused on link 1 at the client", 1, FNR_WRITE_REFUSED, 3, false, true},
        {"link 1 fails for good at the client", 1, FNR_WRITE_FAILED, 1, false, false},
        {"link 0 fails for good at the client", 0, FNR_WRITE_FAILED, 1, false, false},
    };
    for (const FaultCase &fc : cases) {
        SCOPED_TRACE(fc.name);
        if (&fc != &cases[0]) {
            TearDown();
            sim_ = Sim{};
            SetUp();
            if (HasFatalFailure()) return;
        }
        // The stream is under way on both paths before the faults begin.
        ASSERT_TRUE(run(g_now + 5000000, [&] { return sim_.server.recv >= kStream / 8; }));
        for (int link = 0; link < 2; link++) {
            if (fc.link < 0 || fc.link == link) fail_writes(link, fc.fault, fc.every, fc.both_ends);
        }
        EXPECT_TRUE(stream_whole(30000000)) << sim_.server.recv << " of " << kStream << " bytes, mismatch "
                                            << sim_.server.mismatch;
        EXPECT_GT(faults(), 0u);
        ASSERT_NE(nullptr, sim_.client.conn);
        EXPECT_EQ(client_, sim_.client.conn);
        EXPECT_NE(FNR_CONN_STATE_CLOSED, client_->conn_state);
        ASSERT_NE(nullptr, sim_.server.conn);
        EXPECT_NE(FNR_CONN_STATE_CLOSED, sim_.server.conn->conn_state);
        for (uint64_t pid : {0ull, 1ull}) {
            const bool failing = fc.link < 0 || static_cast<uint64_t>(fc.link) == pid;
            if (failing && !fc.path_lives) {
                EXPECT_GE(path_state(client_, pid), static_cast<uint32_t>(FNR_PATH_STATE_CLOSING)) << "path " << pid;
            } else {
                EXPECT_EQ(static_cast<uint32_t>(FNR_PATH_STATE_ACTIVE), path_state(client_, pid)) << "path " << pid;
            }
        }
        if (fc.fault == FNR_WRITE_REFUSED) {
            // Every refused datagram was counted, found lost and repaired.
            EXPECT_GE(client_->write_refused_count, sim_.pipes[0][0].faults + sim_.pipes[1][0].faults);
            fnr_cid_t id = client_->scid_set->user_cid;
            fnr_conn_stats_t st = fnr_conn_get_stats(sim_.client.engine, &id);
            EXPECT_GT(st.lost_count, 0u);
            EXPECT_EQ(st.write_refused_count, client_->write_refused_count);
            fnr_conn_stats_free(&st);
        }
    }
}

// Every write refused for two seconds, at both ends of both links (a firewall rule that drops
// the tunnel's UDP for a while): the engines back off as they do for a silent network, so the
// sockets see few attempts; once the rule goes, the stream goes on to its end on the same
// connection.
TEST_F(ConnSendFault, EveryWriteRefusedForAWhileThenTheStreamGoesOn)
{
    ASSERT_TRUE(run(g_now + 5000000, [&] { return sim_.server.recv >= kStream / 8; }));
    for (int link = 0; link < 2; link++) fail_writes(link, FNR_WRITE_REFUSED, 1, true);
    const uint64_t until = g_now + 2000000;
    (void)run(until, [] { return false; });
    g_now = until;
    const uint64_t refused = faults();
    EXPECT_GT(refused, 0u);
    // The probe timeouts double: a few tens of attempts in two seconds, not a retry per step.
    EXPECT_LT(refused, 400u);
    for (int link = 0; link < 2; link++) fail_writes(link, 0, 0, true);
    EXPECT_TRUE(stream_whole(60000000)) << sim_.server.recv << " of " << kStream << " bytes";
    EXPECT_EQ(client_, sim_.client.conn);
    EXPECT_NE(FNR_CONN_STATE_CLOSED, client_->conn_state);
    EXPECT_EQ(static_cast<uint32_t>(FNR_PATH_STATE_ACTIVE), path_state(client_, 0));
    EXPECT_EQ(static_cast<uint32_t>(FNR_PATH_STATE_ACTIVE), path_state(client_, 1));
}

}  // namespace
