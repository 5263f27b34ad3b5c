// Two paths of unequal delay and rate, as a fibre link beside an LTE link: one impairment relay
// per path on loopback (50 Mbit/s with 10 ms each way, 20 Mbit/s with 60 ms each way, each with
// a queue of 50 ms at its rate), the tunnel's own connection settings (wlb, BBRv2), real UDP.
//
// Judged against the same connection's fast path alone in the same run, so the machine's load
// cancels out: a bulk stream over both paths must beat the fast path alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "quic/multipath/path.h"
#include "quic/multipath/path_api.h"
#include "quic/transport/conn.h"
#include "tests/quic/multipath/mp_live_fixture.h"
#include "tests/support/impair_relay.h"
#include "tunnel/conn_settings.h"

namespace {

using namespace halyx::test;

struct PathSpec {
    uint64_t rate_mbit;
    uint64_t delay_ms;   // each way
};
// Under the sanitizers an end and its relays do not reach 50 Mbit/s on a loaded machine (the fast
// path alone measured 22 Mbit/s there), so the rates are a quarter: what is judged is the slow
// path's share, not the machine's speed.
#ifdef NDEBUG
constexpr uint64_t kRateDiv = 1;
#else
constexpr uint64_t kRateDiv = 4;
#endif
constexpr PathSpec kFast{50 / kRateDiv, 10};
constexpr PathSpec kSlow{20 / kRateDiv, 60};

ImpairRelayConfig relay_config(const PathSpec &p, uint64_t seed)
{
    ImpairRelayConfig cfg;
    cfg.seed = seed;
    for (ImpairDirConfig *d : {&cfg.up, &cfg.down}) {
        d->delay_us = p.delay_ms * 1000;
        d->rate_bps = p.rate_mbit * 1000000;
        d->queue_bytes = p.rate_mbit * 1000000 / 8 / 20;   // 50 ms at the rate
    }
    return cfg;
}

// The connection settings the tunnel gives its connections (client and server side).
fnr_conn_settings_t tunnel_settings(bool server)
{
    conn_settings_input_t in{};
    in.is_server = server ? 1 : 0;
    in.multipath = 1;
    in.scheduler = HALYX_SCHED_WLB;
    in.cc = HALYX_CC_BBR2;
    fnr_conn_settings_t s{};
    conn_settings_build(&in, &s);
    s.max_datagram_frame_size = 1400;
    // The tunnel server starts every stream a client opens (each lane upload) at a small window,
    // which grows as the data is read (tunnel/server.cc).
    if (server) s.peer_stream_window = 64 << 10;
    return s;
}

class UnequalPaths : public MpLiveTest {
protected:
    void SetUp() override
    {
        MpLiveTest::SetUp();
        int r = server_.add_link("127.0.0.1:0");
        ASSERT_GE(r, 0) << server_.error();
        const std::string server_addr = impair_format_address(server_.links()[r].local);
        ASSERT_EQ(0, fast_.start(relay_config(kFast, 11), "127.0.0.1:0", server_addr));
        ASSERT_EQ(0, slow_.start(relay_config(kSlow, 12), "127.0.0.1:0", server_addr));
        ASSERT_GE(client_.add_link("127.0.0.1:0", "", fast_.listen_address()), 0) << client_.error();
        ASSERT_GE(client_.add_link("127.0.0.1:0", "", slow_.listen_address()), 0) << client_.error();
        MpPeerOptions so;
        so.type = FNR_ENGINE_SERVER;
        so.cert_file = certs_->server_cert();
        so.key_file = certs_->server_key();
        so.settings = tunnel_settings(true);
        so.have_settings = true;
        ASSERT_EQ(0, server_.start(so)) << server_.error();
        ASSERT_EQ(0, client_.start(MpPeerOptions{})) << client_.error();
        loop_.add(&server_);
        loop_.add(&client_);
        conn_ = handshake(tunnel_settings(false));
        ASSERT_NE(nullptr, conn_);
    }

    void TearDown() override
    {
        MpLiveTest::TearDown();
        fast_.stop();
        slow_.stop();
    }

    // A client stream of `bytes`; its goodput in Mbit/s, or 0 when it did not finish.
    double stream_mbit(uint64_t bytes)
    {
        const uint64_t sid = client_.open_stream(conn_, bytes);
        const uint64_t t0 = mono_us();
        const bool done = loop_.run_until(
            [&] { return server_.streams().count(sid) != 0 && server_.streams()[sid].fin_recv; }, 60000);
        EXPECT_TRUE(done) << "stream of " << bytes << " bytes not done in 60 s";
        if (!done) return 0;
        EXPECT_EQ(client_.streams()[sid].send_hex, server_.streams()[sid].recv_hex);
        return static_cast<double>(bytes) * 8 / (static_cast<double>(mono_us() - t0) / 1e6) / 1e6;
    }

    ImpairRelay fast_, slow_;
    fnr_conn_t *conn_ = nullptr;
};

#ifdef NDEBUG
constexpr uint64_t kStreamBytes = 24 << 20;
#else
constexpr uint64_t kStreamBytes = 8 << 20;
#endif

TEST_F(UnequalPaths, OneStreamOverBothPathsBeatsTheFastPathAlone)
{
    const double alone = stream_mbit(kStreamBytes);
    ASSERT_NE(UINT64_MAX, new_path(conn_, 1));
    loop_.run_for(300);   // the slow path's first RTT samples
    const double both = stream_mbit(kStreamBytes);
    printf("unequal paths: one stream %.1f Mbit/s on the %lu Mbit/s path alone, %.1f Mbit/s over both (%.2f)\n",
           alone, static_cast<unsigned long>(kFast.rate_mbit), both, both / alone);
    EXPECT_GT(both, alone * 1.1) << "the slow path adds nothing to one stream";
}

// Both directions of a flow take one path: the server pins a flow's answers to the path its
// packets came by, and the client sends a new flow's first packet on the path the flow is pinned
// to. The server already carries a flow of its own (a download's), so left to itself it would
// place the answers on the other path first. Before, each end placed its direction alone: an
// inner TCP handshake whose SYN and SYN-ACK took paths of 20 and 120 ms RTT measured 71 ms, and
// the flow sized its window by that on whichever path its data took.
TEST_F(UnequalPaths, AFlowsAnswersTakeThePathItsPacketsCameBy)
{
    ASSERT_NE(UINT64_MAX, new_path(conn_, 1));
    loop_.run_for(300);
    fnr_conn_t *sc = server_.conn();
    ASSERT_NE(nullptr, sc);
    constexpr uint32_t kOwn = 0x7000, kReply = 0x80000000u;
    server_.send_datagrams(sc, 4, 1000, [](uint64_t) { return kOwn; });
    ASSERT_TRUE(loop_.run_until([&] { return client_.dgrams_recv().size() >= 4; }, 5000));
    server_.reply_flow = [](uint32_t f) { return f | kReply; };
    constexpr uint64_t kFlows = 8, kEach = 4;
    auto flow_of = [](uint64_t i) { return static_cast<uint32_t>(0x1000 + i / kEach); };
    client_.send_datagrams(conn_, kFlows * kEach, 1000, flow_of);
    auto all_seen = [](std::vector<MpDgram> &v, size_t from, size_t n) {
        if (v.size() < from + n) return false;
        for (size_t i = from; i < from + n; ++i) {
            if (v[i].seen == 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(loop_.run_until([&] { return all_seen(server_.dgrams_recv(), 0, kFlows * kEach); }, 5000));
    const uint64_t base = server_.dgram_sent();
    server_.send_datagrams(sc, kFlows * kEach, 1000, [&](uint64_t i) { return flow_of(i - base) | kReply; });
    ASSERT_TRUE(loop_.run_until([&] { return all_seen(client_.dgrams_recv(), base, kFlows * kEach); }, 5000));

    std::map<uint32_t, std::set<uint64_t>> up, down;   // flow -> paths its datagrams arrived on
    for (size_t i = 0; i < kFlows * kEach; ++i) {
        const MpDgram &d = server_.dgrams_recv()[i];
        up[d.flow].insert(d.path_id);
        const MpDgram &r = client_.dgrams_recv()[base + i];
        down[r.flow & ~kReply].insert(r.path_id);
    }
    std::set<uint64_t> used;
    for (const auto &[flow, paths] : up) {
        SCOPED_TRACE(flow);
        ASSERT_EQ(1u, paths.size()) << "the flow's packets took both paths";
        EXPECT_EQ(paths, down[flow]) << "its answers took another path";
        used.insert(*paths.begin());
    }
    EXPECT_EQ(2u, used.size()) << "the flows all took one path: nothing was shown";
}

}  // namespace
