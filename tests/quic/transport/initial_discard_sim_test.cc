// The client's Initial space ends with its first Handshake packet, on the simulated link of
// tests/support/two_link_sim.h (a fake clock, no sockets). The server's Handshake datagrams are
// held back for a while, so the client has Handshake keys (from the ServerHello in the server's
// Initial) long before any Handshake packet reaches it: its PTO then probes in the Handshake
// space, and from that probe on no Initial packet of the client may follow, neither an
// acknowledgement of a server Initial nor an Initial probe. Before, the client let go of its
// Initial space only on receiving a Handshake packet and went on sending Initials in between.
#include <string>
#include <vector>

#include "quic/include/fnr_ops.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_recv.h"
#include "tests/support/two_link_sim.h"

namespace {

using namespace halyx::test;
using namespace halyx::test::two_link;

// Packet types of the client's datagrams in write order (version 1 numbering of the long
// header: 0 Initial, 2 Handshake; -1 a short header), with their times.
struct Write {
    uint64_t at;
    int type;
};
std::vector<Write> g_client_writes;
uint64_t g_hold_until = 0;   // server Handshake datagrams written before this arrive only then
uint64_t g_held = 0;
uint64_t g_client_drop_until = 0;   // the client's datagrams after its first are lost before this

int first_type(const uint8_t *buf, size_t size)
{
    if (size == 0 || (buf[0] & 0x80) == 0) return -1;
    return (buf[0] >> 4) & 0x3;
}

struct HoldCallbacks : Callbacks {
    static void put(Peer *p, uint64_t path_id, const uint8_t *buf, size_t size)
    {
        if (!p->server) {
            g_client_writes.push_back({g_now, first_type(buf, size)});
            if (g_client_writes.size() > 1 && g_now < g_client_drop_until) return;
        } else if (first_type(buf, size) == 2 && g_now < g_hold_until) {
            g_held++;
            p->sim->wire.emplace(g_hold_until, Sim::Dgram{0, false, std::vector<uint8_t>(buf, buf + size)});
            return;
        }
        p->sim->put(p, path_id, buf, size);
    }
    static ssize_t write_socket_ex(uint64_t path_id, const uint8_t *buf, size_t size, const sockaddr *, uint32_t,
                                   void *ud)
    {
        put(peer_of(ud), path_id, buf, size);
        return static_cast<ssize_t>(size);
    }
    static ssize_t write_socket(const uint8_t *buf, size_t size, const sockaddr *a, uint32_t l, void *ud)
    {
        return write_socket_ex(0, buf, size, a, l, ud);
    }
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *m, unsigned n, const sockaddr *, uint32_t,
                                 void *ud)
    {
        for (unsigned i = 0; i < n; i++) {
            put(peer_of(ud), path_id, static_cast<const uint8_t *>(m[i].iov_base), m[i].iov_len);
        }
        return static_cast<ssize_t>(n);
    }
    static ssize_t write_mmsg(const struct iovec *m, unsigned n, const sockaddr *a, uint32_t l, void *ud)
    {
        return write_mmsg_ex(0, m, n, a, l, ud);
    }
};

// Parameter: batch sending (write_mmsg) or one write per datagram.
class InitialDiscardSim : public TwoLinkSimTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs_->ok()) << certs_->error();
        g_now = 1000000;
        g_client_writes.clear();
        g_held = 0;
        for (Pipe &p : sim_.pipes[0]) {
            p.delay_us = 1000;
            p.queue_bytes = 1 << 20;
        }
    }

    // As TwoLinkSimTest::make, with the holding write callbacks.
    bool make_engine(Peer *p, fnr_engine_type_t type, const fnr_conn_settings_t &s)
    {
        return make_with<HoldCallbacks>(p, type, s, GetParam());
    }

    static std::string writes_text()
    {
        std::string s;
        for (const Write &w : g_client_writes) s += std::to_string(w.at) + ":" + std::to_string(w.type) + " ";
        return s;
    }
};

// Hold times shorter and longer than a few of the client's PTO periods (the RTT is 2 ms).
TEST_P(InitialDiscardSim, NoClientInitialAfterItsFirstHandshakePacket)
{
    struct Case {
        uint64_t hold, client_loss;
    };
    // Held Handshake flights alone (the client probes in the Handshake space and has no Initial
    // left to send), and with the client's datagrams lost as well, so the server's Initial PTO
    // repeats its ServerHello after the client's Handshake probes: the client must not answer it.
    for (const Case &k : {Case{30000, 0}, Case{400000, 0}, Case{400000, 1500000}, Case{2000000, 1500000}}) {
        const uint64_t hold = k.hold;
        SCOPED_TRACE("hold " + std::to_string(hold) + " client loss " + std::to_string(k.client_loss));
        TearDown();
        sim_ = Sim{};
        SetUp();
        fnr_conn_settings_t s = fnr_conn_get_settings_template(0);
        ASSERT_TRUE(make_engine(&sim_.server, FNR_ENGINE_SERVER, s));
        ASSERT_TRUE(make_engine(&sim_.client, FNR_ENGINE_CLIENT, s));
        g_hold_until = g_now + hold;
        g_client_drop_until = k.client_loss != 0 ? g_now + k.client_loss : 0;
        const sockaddr_in srv = addr(0, true);
        fnr_conn_settings_t cs = s;
        fnr_conn_ssl_config_t ssl{};
        fnr_conn_t *c = fnr_client_connect(sim_.client.engine, &cs, nullptr, 0, "localhost", 0, &ssl, "sim",
                                           reinterpret_cast<const sockaddr *>(&srv), sizeof(srv), &sim_.client);
        ASSERT_NE(nullptr, c);
        ASSERT_TRUE(run(g_now + 3000000, [&] { return sim_.client.handshake && sim_.server.handshake; }))
            << writes_text();
        (void)run(g_now + 500000, [] { return false; });   // late probes and acknowledgements

        EXPECT_GT(g_held, 0u) << "the server's Handshake datagrams were never held";
        size_t first_hsk = g_client_writes.size();
        for (size_t i = 0; i < g_client_writes.size() && first_hsk == g_client_writes.size(); i++) {
            if (g_client_writes[i].type == 2) first_hsk = i;
        }
        ASSERT_LT(first_hsk, g_client_writes.size()) << writes_text();
        // The hold makes the client probe in the Handshake space before it ever receives a
        // Handshake packet: the case this test is about.
        EXPECT_LT(g_client_writes[first_hsk].at, g_hold_until) << writes_text();
        for (size_t i = first_hsk; i < g_client_writes.size(); i++) {
            EXPECT_NE(g_client_writes[i].type, 0) << "client Initial in write " << i << " after its first Handshake "
                                                  << "packet in write " << first_hsk << ": " << writes_text();
        }
        EXPECT_TRUE(fnr_conn_space_discarded(c, FNR_PNS_INIT));
    }
}

INSTANTIATE_TEST_SUITE_P(SendModes, InitialDiscardSim, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "batch" : "single"; });

}  // namespace
