// How one engine shares its send step between connections (engine_process.cc), on the simulated
// link of tests/support/two_link_sim.h: two connections of one client engine send bulk streams to
// one server. After a stall of the engine's loop (a busy core), each connection's pacer holds
// up to 2 ms of its rate and the ACKs of the stall open its window at once; the connection that
// runs first must not send all of that while the other one waits with packets of its own. Each
// gets a turn of at most FNR_CONN_TURN_BUDGET window-bound packets, then the other: before,
// the one that ran second waited for the whole burst of the first (181 packets here).
#include <algorithm>
#include <string>
#include <vector>

#include "quic/include/fnr_ops.h"
#include "quic/transport/conn.h"
#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

// The client's writes in order: which connection's Peer wrote each datagram.
std::vector<const Peer *> g_writes;

struct TurnCallbacks : Callbacks {
    static void note(void *ud, size_t n)
    {
        const Peer *p = peer_of(ud);
        if (!p->server) g_writes.insert(g_writes.end(), n, p);
    }
    static ssize_t write_socket_ex(uint64_t path_id, const uint8_t *buf, size_t size, const sockaddr *a, uint32_t l,
                                   void *ud)
    {
        const ssize_t r = Callbacks::write_socket_ex(path_id, buf, size, a, l, ud);
        if (r > 0) note(ud, 1);
        return r;
    }
    static ssize_t write_socket(const uint8_t *buf, size_t size, const sockaddr *a, uint32_t l, void *ud)
    {
        return write_socket_ex(0, buf, size, a, l, ud);
    }
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *m, unsigned n, const sockaddr *a, uint32_t l,
                                 void *ud)
    {
        const ssize_t r = Callbacks::write_mmsg_ex(path_id, m, n, a, l, ud);
        if (r > 0) note(ud, static_cast<size_t>(r));
        return r;
    }
    static ssize_t write_mmsg(const struct iovec *m, unsigned n, const sockaddr *a, uint32_t l, void *ud)
    {
        return write_mmsg_ex(0, m, n, a, l, ud);
    }
};

class EngineTurnsSim : public TwoLinkSimTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        g_now = 1000000;
        g_writes.clear();
        for (Pipe &p : sim_.pipes[0]) {
            // Windows of a few hundred packets, a queue that drops nothing.
            p.rate_bps = 2000000000ull;
            p.delay_us = 1000;
            p.queue_bytes = 64 << 20;
        }
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        s.cong_ctrl_callback = fnr_cc_bbr2_ops;
        ASSERT_TRUE(make_engine(&sim_.server, FNR_ENGINE_SERVER, s));
        ASSERT_TRUE(make_engine(&sim_.client, FNR_ENGINE_CLIENT, s));
        second_.sim = &sim_;
        second_.engine = sim_.client.engine;
        for (Peer *p : {&sim_.client, &second_}) {
            fnr_conn_settings_t cs = s;
            const sockaddr_in srv = addr(0, true);
            fnr_conn_ssl_config_t ssl{};
            fnr_conn_t *c = fnr_client_connect(sim_.client.engine, &cs, nullptr, 0, "localhost", 0, &ssl, "sim",
                                               reinterpret_cast<const sockaddr *>(&srv), sizeof(srv), p);
            ASSERT_NE(nullptr, c);
            ASSERT_TRUE(run(g_now + 2000000, [&] { return p->handshake; })) << "no handshake";
            p->total = 1ull << 40;   // more than the test sends
            fnr_cid_t id = c->scid_set->user_cid;
            p->stream = fnr_stream_create(sim_.client.engine, &id, nullptr, p);
            ASSERT_NE(nullptr, p->stream);
        }
        for (Peer *p : {&sim_.client, &second_}) {
            pump(p);
            fnr_conn_continue_send_by_conn(p->conn);
        }
    }

    // As TwoLinkSimTest::make, with the write callbacks that note the order and batch sending
    // as the test parameter says.
    bool make_engine(Peer *p, fnr_engine_type_t type, const fnr_conn_settings_t &s)
    {
        return make_with<TurnCallbacks>(p, type, s, GetParam());
    }

    // How many client writes from g_writes[from] on came before the first one of p.
    size_t wait_of(const Peer *p, size_t from) const
    {
        return static_cast<size_t>(std::find(g_writes.begin() + static_cast<long>(from), g_writes.end(), p) -
                                   (g_writes.begin() + static_cast<long>(from)));
    }

    size_t count(const Peer *p, size_t from) const
    {
        return static_cast<size_t>(std::count(g_writes.begin() + static_cast<long>(from), g_writes.end(), p));
    }

    Peer second_;
};

TEST_P(EngineTurnsSim, AfterAStallNeitherConnectionWaitsForTheWholeBurstOfTheOther)
{
    // Both flows up to speed.
    (void)run(g_now + 40000, [] { return false; });
    ASSERT_GT(sim_.client.sent, 1u << 20);
    ASSERT_GT(second_.sent, 1u << 20);

    std::string trace;
    for (int stall = 0; stall < 5; stall++) {
        // The loop was busy for 5 ms: nothing ran, the ACKs of that time wait together. Then the
        // loop reads them and runs the engine, and for 2 ms after that.
        g_now += 5000;
        const size_t from = g_writes.size();
        (void)run(g_now + 2000, [] { return false; });
        const size_t wait = std::max(wait_of(&sim_.client, from), wait_of(&second_, from));
        trace += " " + std::to_string(wait) + "/" + std::to_string(count(&sim_.client, from)) + "+" +
                 std::to_string(count(&second_, from));
        // Both sent a burst's worth after the stall, and the one that came second waited for one
        // turn of the other, not for its whole burst (a burst of batch mode may end a turn a
        // little past the budget).
        EXPECT_GT(count(&sim_.client, from), 2 * FNR_CONN_TURN_BUDGET) << "wait/A+B per stall:" << trace;
        EXPECT_GT(count(&second_, from), 2 * FNR_CONN_TURN_BUDGET) << "wait/A+B per stall:" << trace;
        EXPECT_LE(wait, FNR_CONN_TURN_BUDGET + 8) << "wait/A+B per stall:" << trace;
    }
    EXPECT_EQ(0u, sim_.pipes[0][0].dropped);
}

INSTANTIATE_TEST_SUITE_P(SendModes, EngineTurnsSim, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Batch" : "Plain"; });

}  // namespace
