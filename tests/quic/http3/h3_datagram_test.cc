// HTTP/3 datagrams: the send gate and the notices without a network, then datagrams of a
// connect-ip request between two endpoints over UDP (quarter stream ID framing, association with
// the request, the peer's H3_DATAGRAM 0, the size limit).
#include "quic/http3/h3_datagram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quic/include/fnr_masque.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/conn.h"
#include "tests/quic/http3/h3_loopback.h"
#include "tests/quic/http3/h3_pair_fixture.h"

namespace {

using halyx::test::field;
using halyx::test::H3Loopback;
using halyx::test::HeaderList;

// ---- without a network -------------------------------------------------------------------------

TEST(H3DatagramGate, BothEndsMustEnableDatagrams)
{
    // Let through, a call reaches the missing QUIC connection (-611).
    struct Case {
        // The first three fields describe the state to set up: our own h3_datagram setting,
        // whether the peer's SETTINGS have arrived, and the value they carried. The peer value is
        // applied only when peer_settings is true, so in the third row its 0 means nothing.
        uint64_t local;
        bool peer_settings;
        uint64_t peer;
        int expect;
    };
    // The rows walk the gate in the order of its checks: the local setting, then the arrival of
    // the peer's SETTINGS, then the peer's value. Row one would give FNR_EAGAIN if the arrival
    // were checked first, and row four would give it if arrival were ignored.
    const Case cases[] = {
        {0, false, 0, FNR_EDGRAM_OFF},   // local 0: refused even before the handshake
        {0, true, 1, FNR_EDGRAM_OFF},
        {1, false, 0, FNR_EAGAIN},       // not before the peer's SETTINGS said H3_DATAGRAM 1
        {1, true, 0, FNR_EDGRAM_OFF},    // the peer's SETTINGS said 0
        {1, true, 1, FNR_EPARAM},
    };
    for (const Case &c : cases) {
        // Zero-initialised, so the connection has no QUIC connection behind it and the last row
        // has something definite to fail on.
        fnr_h3_conn_t h3c{};
        h3c.local_h3_conn_settings = fnr_h3_default_settings;
        h3c.local_h3_conn_settings.h3_datagram = c.local;
        fnr_h3_settings_init_peer(&h3c.peer_h3_conn_settings);
        if (c.peer_settings) {
            h3c.flags |= FNR_H3_CONN_FLAG_SETTINGS_RECVED;
            h3c.peer_h3_conn_settings.h3_datagram = c.peer;
        }
        const uint8_t d[4] = {0, 0, 1, 2};
        const struct iovec iov = {const_cast<uint8_t *>(d), sizeof(d)};
        // Both counters start at 9 so that the zero checks below prove the call writes them even
        // when it refuses to send.
        size_t sent = 9, bytes = 9;
        const int expect = c.expect;
        // The three ways of sending must agree on the refusal, hence one expected code for all of
        // them.
        EXPECT_EQ(fnr_h3_ext_datagram_send(&h3c, d, sizeof(d), nullptr, 0), expect) << c.local << c.peer;
        EXPECT_EQ(fnr_h3_ext_datagram_send_on_path(&h3c, d, sizeof(d), nullptr, 0, 0), expect);
        EXPECT_EQ(fnr_h3_ext_datagram_send_multiple(&h3c, &iov, nullptr, 1, &sent, &bytes, 0), expect);
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_EQ(fnr_h3_ext_datagram_send(nullptr, "x", 1, nullptr, 0), FNR_EPARAM);
}

// Records each notice as one string, in order of arrival. The callbacks are plain static
// functions, and their user data pointer is itself under test, so they find the recorder through
// cur, which must point to a live object before any notice is raised.
struct Notices {
    std::vector<std::string> seen;
    fnr_h3_conn_t *h3c = nullptr;
    void *ud = nullptr;
    static Notices *cur;
    static void read(fnr_h3_conn_t *h3c, const void *data, size_t len, void *ud, uint64_t delay)
    {
        // The length is passed explicitly because a datagram starts with binary framing bytes; a C
        // string would end at the first zero byte.
        cur->seen.push_back("read:" + std::string(static_cast<const char *>(data), len) + ":" + std::to_string(delay));
        cur->h3c = h3c;
        cur->ud = ud;
    }
    static void write(fnr_h3_conn_t *, void *ud)
    {
        cur->seen.push_back("write");
        cur->ud = ud;
    }
    static void acked(fnr_h3_conn_t *, uint64_t id, void *) { cur->seen.push_back("acked:" + std::to_string(id)); }
    static int lost(fnr_h3_conn_t *, uint64_t id, void *)
    {
        // Answers 1 because a notice that reaches no callback gives 0; the caller can thus tell a
        // passed-on answer from the default.
        cur->seen.push_back("lost:" + std::to_string(id));
        return 1;
    }
    static void mss(fnr_h3_conn_t *, size_t m, void *) { cur->seen.push_back("mss:" + std::to_string(m)); }
};
Notices *Notices::cur = nullptr;

TEST(H3DatagramNotices, ReachTheApplicationOnlyOnceItKnowsTheConnection)
{
    Notices n;
    Notices::cur = &n;
    // Zeroed memory leaves proto_data null, which is the first state tried below: a QUIC
    // connection with no HTTP/3 connection attached.
    auto *conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
    fnr_h3_conn_t h3c{};
    h3c.conn = conn;
    h3c.h3_ext_dgram_callbacks = {&Notices::read, &Notices::write, &Notices::acked, &Notices::lost, &Notices::mss};
    int token = 0;

    // (Received datagrams: H3DatagramReceive below.)
    auto all = [&] {
        // Raises the four notices in a fixed order, which the recorded list must match, and
        // returns the answer of the lost notice, the only one that has a result.
        fnr_h3_ext_datagram_write_notify(conn, &token);
        fnr_h3_ext_datagram_acked_notify(conn, 5, &token);
        int lost = fnr_h3_ext_datagram_lost_notify(conn, 6, &token);
        fnr_h3_ext_datagram_mss_updated_notify(conn, 1200, &token);
        return lost;
    };
    // No HTTP/3 connection on the QUIC connection, then one not yet announced: dropped.
    EXPECT_EQ(all(), 0);
    // Now the HTTP/3 connection can be found, but FNR_H3_CONN_FLAG_UPPER_CONN_EXIST is still
    // clear, and that alone must hold the notices back although all callbacks are set.
    conn->proto_data = &h3c;
    EXPECT_EQ(all(), 0);
    EXPECT_TRUE(n.seen.empty());

    h3c.flags |= FNR_H3_CONN_FLAG_UPPER_CONN_EXIST;
    EXPECT_EQ(all(), 1);   // the application's "send it again" passes through
    EXPECT_EQ(n.seen, (std::vector<std::string>{"write", "acked:5", "lost:6", "mss:1200"}));
    EXPECT_EQ(n.ud, &token);

    // A slot the application left empty is skipped; lost then answers 0.
    h3c.h3_ext_dgram_callbacks = {};
    // The count stays at the 4 entries of the previous round.
    EXPECT_EQ(all(), 0);
    EXPECT_EQ(n.seen.size(), 4u);
    free(conn);
}

// A received datagram reaches the application only when its quarter stream ID names a request
// stream the connection has open (others are dropped and counted), and only once the
// application knows the connection; a payload without a whole quarter stream ID, or with one
// above 2^60 - 1, closes the connection with H3_DATAGRAM_ERROR (RFC 9297 2.1).
TEST(H3DatagramReceive, QuarterStreamIdNamesAnOpenRequest)
{
    // The payload is the whole datagram as received, starting with the quarter stream ID. The last
    // two fields are the expected drop count and connection error; at most one of them is nonzero
    // in a row.
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        bool announced;
        bool delivered;
        uint64_t dropped;
        uint64_t conn_err;
    };
    // The top two bits of the first byte give the varint's width. 0xcf says 8 bytes and leaves
    // 2^60 - 1, which times 4 is stream 2^62 - 4: legal, but not open, so it is counted as
    // dropped. 0xd0 leaves 2^60, one too many. 0x40 promises 2 bytes and has only one. The
    // unannounced row names an open stream, yet is not counted as dropped.
    const Case cases[] = {
        {"open request stream 0", {0x00, 0x00, 'p', 'k', 't'}, true, true, 0, 0},
        {"not yet announced", {0x00, 0x00, 'p'}, false, false, 0, 0},
        {"stream 4 never opened", {0x01, 0x00, 'p'}, true, false, 1, 0},
        {"largest legal quarter stream ID", {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, false, 1, 0},
        {"quarter stream ID 2^60", {0xd0, 0, 0, 0, 0, 0, 0, 0}, true, false, 0, H3_DATAGRAM_ERROR},
        {"empty payload", {}, true, false, 0, H3_DATAGRAM_ERROR},
        {"quarter stream ID cut short", {0x40}, true, false, 0, H3_DATAGRAM_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own pair of endpoints, since some cases close the connection and the
        // drop counter would carry over.
        h3_fixture::Pair p;
        p.start();
        p.pump();
        fnr_h3_request_t *req = p.open_request();
        ASSERT_NE(req, nullptr);
        std::vector<fnr_http_header_t> fields = {h3_fixture::hdr(":method", "CONNECT")};
        fnr_http_headers_t list = h3_fixture::header_list(fields);
        // The last argument is 0, no FIN, so the request stays open while the datagram is handed
        // in.
        ASSERT_GT(fnr_h3_request_send_headers(req, &list, 0), 0);
        p.pump(); // the server has stream 0 now
        Notices n;
        Notices::cur = &n;
        fnr_h3_conn_t *h3c = p.srv.h3c;
        h3c->h3_ext_dgram_callbacks = {&Notices::read, &Notices::write, &Notices::acked, &Notices::lost, &Notices::mss};
        // The cast comes before the complement so that the mask is 64 bits wide and clears this
        // one flag only.
        if (!c.announced) h3c->flags &= ~static_cast<uint64_t>(FNR_H3_CONN_FLAG_UPPER_CONN_EXIST);
        int token = 0;
        // Hands the datagram straight to the server's receive notice without sending it. The 17 is
        // the delay, which must come out unchanged at the end of the recorded string.
        fnr_h3_ext_datagram_read_notify(p.srv.conn(), &token, c.payload.data(), c.payload.size(), 17);
        EXPECT_EQ(n.seen.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            // The application gets the datagram whole, with the quarter stream ID still in front.
            EXPECT_EQ(n.seen[0], "read:" + std::string(c.payload.begin(), c.payload.end()) + ":17");
            EXPECT_EQ(n.h3c, h3c);
            EXPECT_EQ(n.ud, &token);
        }
        EXPECT_EQ(fnr_h3_ext_datagram_get_dropped(h3c), c.dropped);
        EXPECT_EQ(p.srv.conn()->conn_err, c.conn_err);
        h3c->flags |= FNR_H3_CONN_FLAG_UPPER_CONN_EXIST;
        // The recorder ends with this iteration, so cur must not keep its address.
        Notices::cur = nullptr;
    }
}

// ---- over UDP --------------------------------------------------------------------------------

class H3DatagramLoopback : public ::testing::Test {
protected:
    // Opens a connect-ip request from the client; the server answers 200 and echoes the
    // datagrams of that request (context 0) and drops any other.
    void open_connect_ip()
    {
        // Both endpoints share this callback, and the server argument tells them apart. Reads
        // without the header flag are ignored, so only the header sections of request and response
        // count.
        lb.on_read = [this](fnr_h3_request_t *r, uint32_t flags, bool server) {
            if (!(flags & FNR_H3_READ_HEADER)) return 0;
            uint8_t fin = 0;
            fnr_http_headers_t *h = fnr_h3_request_recv_headers(r, &fin);
            if (server) {
                EXPECT_EQ(field(h, ":method"), "CONNECT");
                EXPECT_EQ(field(h, ":protocol"), "connect-ip");
                // Until this line runs server_stream is UINT64_MAX, which no quarter stream ID
                // times 4 can equal, so no datagram is echoed before the request is known.
                server_stream = fnr_h3_request_get_stream_id(r);
                HeaderList ok({{":status", "200"}, {"capsule-protocol", "?1"}});
                EXPECT_GT(fnr_h3_request_send_headers(r, &ok.list, 0), 0);
            } else {
                status = field(h, ":status");
            }
            return 0;
        };
        lb.on_dgram = [this](fnr_h3_conn_t *h3c, const uint8_t *d, size_t len, void *, bool server) {
            uint64_t qsid = 0, ctx = 0;
            const uint8_t *payload = nullptr;
            size_t plen = 0;
            ASSERT_EQ(fnr_masque_unframe_datagram(d, len, &qsid, &ctx, &payload, &plen), 0);
            if (server) {
                // A quarter stream ID is the stream ID divided by 4, so 1 stands for stream 4.
                if (ctx == 0 && qsid * 4 == server_stream) {
                    // The received bytes go back unchanged, framing included, so the client sees
                    // the same stream and context.
                    EXPECT_EQ(fnr_h3_ext_datagram_send(h3c, d, len, nullptr, 0), 0);
                }
            } else {
                echoed.insert(std::string(reinterpret_cast<const char *>(payload), plen));
                EXPECT_EQ(qsid * 4, fnr_h3_request_get_stream_id(req));
            }
        };
        std::string err = lb.start();
        ASSERT_TRUE(err.empty()) << err;
        req = fnr_h3_request_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
        ASSERT_NE(req, nullptr);
        HeaderList connect({{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"},
                            {":authority", "localhost:443"}, {":path", "/.well-known/masque/ip/*/*/"},
                            {"capsule-protocol", "?1"}});
        ASSERT_GT(fnr_h3_request_send_headers(req, &connect.list, 0), 0);
        // The client's read callback fills in status, and that ends the wait. A failed ASSERT here
        // returns only from this helper, which is why the tests check HasFatalFailure() after
        // calling it.
        ASSERT_TRUE(lb.run([this] { return !status.empty(); }, 3000)) << lb.logs();
        ASSERT_EQ(status, "200");
    }

    // Returns the framing error if the payload does not fit the buffer with its prefix, otherwise
    // the result of the send.
    int send_framed(uint64_t stream_id, const std::string &payload)
    {
        uint8_t buf[1500];
        size_t n = 0;
        int r = fnr_masque_frame_datagram(buf, sizeof(buf), &n, stream_id,
                                          reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
        if (r != 0) return r;
        return fnr_h3_ext_datagram_send(lb.client_h3c, buf, n, nullptr, 0);
    }

    H3Loopback lb;
    fnr_h3_request_t *req = nullptr;
    uint64_t server_stream = UINT64_MAX;
    std::string status;
    std::set<std::string> echoed;
};

TEST_F(H3DatagramLoopback, DatagramsOfTheRequestComeBackOthersDoNot)
{
    open_connect_ip();
    if (HasFatalFailure()) return;
    const uint64_t sid = fnr_h3_request_get_stream_id(req);
    EXPECT_EQ(sid, server_stream);
    // The payloads are numbered because echoed is a set: equal ones would collapse into one entry,
    // and reaching 20 would no longer show that every packet came back.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send_framed(sid, "packet-" + std::to_string(i)), 0);
    }
    // Framed for a stream that carries no connect-ip request: the server drops it.
    ASSERT_EQ(send_framed(sid + 4, "stray"), 0);
    ASSERT_TRUE(lb.run([this] { return echoed.size() >= 20; }, 3000)) << echoed.size() << "\n" << lb.logs();
    // The stray datagram was sent last, so an echo of it could still be under way when the
    // twentieth arrives. Running on gives it time to show up before its absence is checked.
    lb.run_for_ms(100);
    EXPECT_EQ(echoed.count("stray"), 0u);
    EXPECT_EQ(echoed.size(), 20u);
}

TEST_F(H3DatagramLoopback, SizeLimitIsTheTransportsMaximumPayload)
{
    open_connect_ip();
    if (HasFatalFailure()) return;
    size_t mss = fnr_h3_ext_datagram_get_mss(lb.client_h3c);
    ASSERT_GT(mss, 100u);
    // One buffer serves both sends: its first mss bytes must be accepted, and one byte more must
    // be refused.
    std::vector<uint8_t> d(mss + 1, 0x45);
    EXPECT_EQ(fnr_h3_ext_datagram_send(lb.client_h3c, d.data(), mss, nullptr, 0), 0);
    EXPECT_EQ(fnr_h3_ext_datagram_send(lb.client_h3c, d.data(), mss + 1, nullptr, 0), FNR_EDGRAM_SIZE);
}

TEST(H3DatagramPeerOff, PeerSettingsWithDatagramsOffRefuseEverySend)
{
    H3Loopback lb;
    // Set before start(), because the SETTINGS are exchanged once the connection comes up.
    lb.server_settings.h3_datagram = 0;
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(lb.settings_exchanged()) << lb.logs();
    EXPECT_EQ(lb.client_h3c->peer_h3_conn_settings.h3_datagram, 0u);
    // The same code has two causes here: the client is refused because of the peer's value, the
    // server because of its own.
    EXPECT_EQ(fnr_h3_ext_datagram_send(lb.client_h3c, "abcd", 4, nullptr, 0), FNR_EDGRAM_OFF);
    EXPECT_EQ(fnr_h3_ext_datagram_send(lb.server_h3c, "abcd", 4, nullptr, 0), FNR_EDGRAM_OFF);
}

TEST(H3DatagramUserData, CallbacksGetTheDatagramUserData)
{
    H3Loopback lb;
    // Two separate tokens, so that user data taken from the wrong end would show.
    int client_token = 0, server_token = 0;
    void *seen = nullptr;
    lb.on_dgram = [&](fnr_h3_conn_t *h3c, const uint8_t *, size_t, void *ud, bool server) {
        if (server) {
            seen = ud;
            EXPECT_EQ(h3c, lb.server_h3c);
        }
    };
    std::string err = lb.start();
    ASSERT_TRUE(err.empty()) << err;
    fnr_h3_ext_datagram_set_user_data(lb.client_h3c, &client_token);
    fnr_h3_ext_datagram_set_user_data(lb.server_h3c, &server_token);
    EXPECT_EQ(fnr_h3_ext_datagram_get_user_data(lb.client_h3c), &client_token);
    ASSERT_TRUE(lb.settings_exchanged()) << lb.logs();
    // The datagram belongs to a request the server has open (stream 0).
    int server_requests = 0;
    // Installed before the request is created, so the server's side of it cannot be missed.
    // Creation on the client adds 0.
    lb.on_request_create = [&](fnr_h3_request_t *, bool server) { server_requests += server ? 1 : 0; };
    fnr_h3_request_t *r = fnr_h3_request_create(lb.client.engine(), lb.client_cid, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    HeaderList connect({{":method", "CONNECT"}, {":protocol", "connect-ip"}});
    ASSERT_GT(fnr_h3_request_send_headers(r, &connect.list, 0), 0);
    // The wait is needed because a datagram may overtake the request's stream. It would then name
    // a stream the server does not have open and be dropped, and seen would stay null.
    ASSERT_TRUE(lb.run([&] { return server_requests == 1; }, 3000)) << lb.logs();
    // Quarter stream ID 0, context ID 0 and four bytes of payload. The length is given as 6
    // because the literal starts with zero bytes.
    ASSERT_EQ(fnr_h3_ext_datagram_send(lb.client_h3c, "\x00\x00ping", 6, nullptr, 0), 0);
    ASSERT_TRUE(lb.run([&] { return seen != nullptr; }, 3000)) << lb.logs();
    EXPECT_EQ(seen, &server_token);
}

}  // namespace
