// A silent blackhole without sockets (tests/support/two_link_sim.h): the client sends a stream
// over an available path on link 0 and a second path on link 1; link 0 goes dark at a different
// moment in each case (the live link loses packets once the failover fills its queue), and the
// stream must still arrive whole.
#include <string>

#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

class PathDarkFailover : public TwoLinkSimTest {};

struct DarkCase {
    uint32_t version;
    const char *sched;
};

// For each case, link 0 goes dark at 24 moments spread over the transfer; every run must
// deliver the whole stream within 20 simulated seconds of the link going dark. (Backup is the
// case where the standby path takes everything at once; the other schedulers run the same
// failover in the namespace test.)
TEST_F(PathDarkFailover, StreamArrivesWholeWheneverTheLinkGoesDark)
{
    ASSERT_TRUE(certs_->ok()) << certs_->error();
    const DarkCase cases[] = {{10, "backup"}, {62, "backup"}};
    for (const DarkCase &dc : cases) {
        int stalls = 0;
        std::string where;
        for (int k = 0; k < 24; k++) {
            SCOPED_TRACE(std::string(dc.sched) + " v" + std::to_string(dc.version) + " dark step " + std::to_string(k));
            TearDown();
            sim_ = Sim{};
            g_now = 1000000;
            fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
            s.enable_multipath = 1;
            s.multipath_version = dc.version;
            const fnr_scheduler_ops_t *ops = fnr_scheduler_find(dc.sched);
            ASSERT_NE(nullptr, ops);
            s.scheduler_callback = *ops;
            const bool backup = std::string(dc.sched) == "backup";
            fnr_conn_t *c =
                start(s, backup ? FNR_APP_PATH_STATUS_STANDBY : FNR_APP_PATH_STATUS_AVAILABLE, 4 << 20);
            ASSERT_NE(nullptr, c);
            // Dark once 1/32 .. 24/32 of the stream arrived (both directions of link 0).
            const uint64_t at_bytes = sim_.client.total * static_cast<uint64_t>(k + 1) / 32;
            ASSERT_TRUE(run(g_now + 20000000, [&] { return sim_.server.recv >= at_bytes; }));
            sim_.pipes[0][0].dark_from = sim_.pipes[0][1].dark_from = g_now;
            const bool whole = run(g_now + 20000000, [&] { return sim_.server.fin_recv; });
            EXPECT_EQ(0u, sim_.server.mismatch);
            if (!whole) {
                stalls++;
                where += " " + std::to_string(k) + "@" + std::to_string(sim_.server.recv);
            }
        }
        EXPECT_EQ(0, stalls) << dc.sched << " v" << dc.version << ": the stream stalled for good after the link went dark"
                             << " (dark step@bytes delivered):" << where;
    }
}

}  // namespace
