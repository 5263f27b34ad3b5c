// Connection statistics: the snapshot on a bare record (sums, text bounds, flags, hints,
// addresses) and on a live two-path connection, where the per-path figures must agree with what
// the sockets counted.
#include "quic/transport/conn_stats.h"

#include <arpa/inet.h>
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quic/multipath/path_api.h"
#include "tests/quic/multipath/mp_live_fixture.h"
#include "tests/quic/multipath/mp_test_fixture.h"

namespace {

using halyx::test::mp_settings;
using halyx::test::MpLink;
using halyx::test::MpLiveTest;

// Owns one snapshot. The record starts zeroed and the destructor frees it, so a test that leaves
// early through an ASSERT still releases the per-path array. Each snapshot in these tests gets a
// record of its own, because refilling one would overwrite the pointer that has to be freed.
struct Stats {
    fnr_conn_stats_t s{};
    ~Stats() { fnr_conn_stats_free(&s); }
};

TEST(ConnStats, SumsOverPathsAndReportsActiveOnes)
{
    mptest::MpConn m;
    fnr_path_t *p0 = m.add(0, {.srtt = 30000});
    fnr_path_t *p1 = m.add(1, {.srtt = 50000, .status = FNR_APP_PATH_STATUS_STANDBY});
    // Still validating, so it must add to the connection sums without getting a record of its own:
    // its single sent packet is what makes send_count 10 + 7 + 1 = 18 below.
    fnr_path_t *p2 = m.add(2, {.state = FNR_PATH_STATE_VALIDATING});
    m.conn->conn_initial_path = p0;
    p0->send_ctl->ctl_send_count = 10;
    p1->send_ctl->ctl_send_count = 7;
    p2->send_ctl->ctl_send_count = 1;
    p0->send_ctl->ctl_lost_count = 2;
    p1->send_ctl->ctl_lost_count = 3;
    p0->send_ctl->ctl_recv_count = 11;
    p1->send_ctl->ctl_recv_count = 4;
    // Application bytes are summed over both directions: 1000 + 500 + 20 = 1520 in total, of which
    // 500 + 20 = 520 belong to the standby path.
    p0->send_ctl->ctl_app_bytes_sent = 1000;
    p1->send_ctl->ctl_app_bytes_sent = 500;
    p1->send_ctl->ctl_app_bytes_recv = 20;
    p0->send_ctl->ctl_minrtt = 25000;
    // Bit 32 is set on top of the value 10, so a snapshot that kept the wrong bits could not
    // report 0x0a.
    m.conn->conn_err = 0x10000000aULL;
    m.conn->validated_path_count = 2;
    m.conn->create_path_count = 3;

    Stats st;
    fnr_conn_get_stats_internal(m.conn, &st.s);
    EXPECT_EQ(18u, st.s.send_count);
    EXPECT_EQ(5u, st.s.lost_count);
    EXPECT_EQ(15u, st.s.recv_count);
    // Both figures are p0's: it is the initial path, and its 30000 is also below p1's 50000.
    EXPECT_EQ(30000u, st.s.srtt);
    EXPECT_EQ(25000u, st.s.min_rtt);
    EXPECT_EQ(0x0000000au, st.s.conn_err) << "low 32 bits";
    EXPECT_STREQ("-1", st.s.alpn) << "no TLS instance";
    EXPECT_EQ(1u, st.s.mp_state);
    // The validating path gets no record; the others come in path-list order.
    ASSERT_EQ(2u, st.s.paths_info_count);
    EXPECT_EQ(0u, st.s.paths_info[0].path_id);
    EXPECT_EQ(1u, st.s.paths_info[1].path_id);
    EXPECT_EQ(7u, st.s.paths_info[1].path_pkt_send_count);
    EXPECT_EQ(FNR_APP_PATH_STATUS_STANDBY, st.s.paths_info[1].path_app_status);
    EXPECT_EQ(1000000u, st.s.paths_info[0].path_cwnd) << "the controller's window";
    EXPECT_EQ(1520u, st.s.total_app_bytes);
    EXPECT_EQ(520u, st.s.standby_app_bytes);
    // The comma before the closing brace is part of the expected text.
    EXPECT_STREQ("{\"common\": \"0,0,0,0,0\",}", st.s.common);

    // One path only: mp_state 0; fewer than two validated: 2.
    m.conn->create_path_count = 1;
    // The validated count is still 2 here, so the 0 comes from the created count alone. The next
    // case turns this round: three paths created but one validated gives 2.
    Stats one;
    fnr_conn_get_stats_internal(m.conn, &one.s);
    EXPECT_EQ(0u, one.s.mp_state);
    m.conn->create_path_count = 3;
    m.conn->validated_path_count = 1;
    Stats few;
    fnr_conn_get_stats_internal(m.conn, &few.s);
    EXPECT_EQ(2u, few.s.mp_state);
}

TEST(ConnStats, NoRttSampleReportsZero)
{
    mptest::MpConn m;
    fnr_path_t *p0 = m.add(0, {.srtt = 0});
    m.conn->conn_initial_path = p0;
    // Set by hand after the path was added with an srtt of 0. The snapshot must report 0 and not
    // this 250000, or a reader would take a guess for a measurement.
    p0->send_ctl->ctl_srtt = 250000;   // the initial estimate, not a sample
    Stats st;
    fnr_conn_get_stats_internal(m.conn, &st.s);
    EXPECT_EQ(0u, st.s.srtt);
    EXPECT_EQ(0u, st.s.min_rtt);
}

TEST(ConnStats, EarlyDataFlag)
{
    // The result is nonzero only when HAS_0RTT is set together with an outcome: accepted gives 1,
    // rejected gives 2. Early data with no outcome yet gives 0, and so does a reject bit on a
    // connection that had no early data.
    struct {
        uint64_t flags;
        uint32_t want;
    } cases[] = {
        {0, 0},
        {FNR_CONN_FLAG_HAS_0RTT, 0},
        {FNR_CONN_FLAG_HAS_0RTT | FNR_CONN_FLAG_0RTT_OK, 1},
        {FNR_CONN_FLAG_HAS_0RTT | FNR_CONN_FLAG_0RTT_REJECT, 2},
        {FNR_CONN_FLAG_0RTT_REJECT, 0},
    };
    for (const auto &c : cases) {
        mptest::MpConn m;
        m.conn->conn_flag = c.flags;
        Stats st;
        fnr_conn_get_stats_internal(m.conn, &st.s);
        EXPECT_EQ(c.want, st.s.early_data_flag) << std::hex << c.flags;
    }
}

TEST(ConnStats, InfoTextIsCutAndNeverEndsInComma)
{
    mptest::MpConn m;
    // Sixteen paths with nine-digit counters make the text longer than the field can hold, which
    // forces the cut.
    for (uint64_t id = 0; id < 16; id++) {
        fnr_path_t *p = m.add(id);
        p->send_ctl->ctl_send_count = 123456789;
        p->send_ctl->ctl_bytes_sent = 987654321;
    }
    Stats st;
    fnr_conn_get_stats_internal(m.conn, &st.s);
    const size_t n = strlen(st.s.conn_info);
    EXPECT_EQ(399u, n) << "cut at 399 characters";
    EXPECT_NE(',', st.s.conn_info[n - 1]);

    // A short text ends without its trailing comma too.
    mptest::MpConn small;
    Stats s2;
    fnr_conn_get_stats_internal(small.conn, &s2.s);
    const size_t n2 = strlen(s2.s.conn_info);
    // This must stop the test on an empty text: n2 is unsigned, so n2 - 1 would wrap and index far
    // outside the field.
    ASSERT_GT(n2, 0u);
    EXPECT_LT(n2, 399u);
    EXPECT_NE(',', s2.s.conn_info[n2 - 1]);
}

TEST(ConnStats, PathsInfoStrStaysInsideItsBuffer)
{
    mptest::MpConn m;
    for (uint64_t id = 0; id < 4; id++) {
        m.add(id);
    }
    // The buffer is 8 bytes longer than the length passed and is filled with 'Z'. With a length of
    // 40 the last byte that may be written is buf[39], which holds the terminator, and buf[40] has
    // to keep its fill.
    char buf[48];
    memset(buf, 'Z', sizeof(buf));
    fnr_conn_paths_info_str(m.conn, buf, 40);
    EXPECT_EQ('\0', buf[39]);
    EXPECT_EQ('Z', buf[40]) << "nothing past len";
    EXPECT_EQ('(', buf[0]);
    // Large enough for the whole text, so each of the four paths shows up as one opening
    // parenthesis and the final separator must be gone.
    char big[512];
    fnr_conn_paths_info_str(m.conn, big, sizeof(big));
    std::string s(big);
    EXPECT_EQ(4, std::count(s.begin(), s.end(), '('));
    EXPECT_NE(',', s.back());
}

TEST(ConnStats, HintsAndData)
{
    mptest::MpConn m;
    // A DSCP has six bits, so 0xff is reduced to 0x3f, while 46 fits and is stored unchanged. The
    // flow hash below uses its full 32 bits.
    fnr_conn_set_pkt_dscp(m.conn, 0xff);
    EXPECT_EQ(0x3f, m.conn->dgram_dscp);
    fnr_conn_set_pkt_dscp(m.conn, 46);
    EXPECT_EQ(46, m.conn->dgram_dscp);
    fnr_conn_set_pkt_flow_hash(m.conn, 0xffffffffu);
    EXPECT_EQ(0xffffffffu, m.conn->dgram_flow_hash);
    // Two distinct addresses, so that storing one pointer in the other's place would be noticed.
    int a = 0, b = 0;
    fnr_conn_set_user_data(m.conn, &a);
    fnr_conn_set_proto_data(m.conn, &b);
    EXPECT_EQ(&a, fnr_conn_get_user_data(m.conn));
    EXPECT_EQ(&b, m.conn->proto_data);
}

TEST(ConnStats, AddressCopiesNeedRoom)
{
    mptest::MpConn m;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(4433);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    memcpy(m.conn->peer_addr, &v6, sizeof(v6));
    m.conn->peer_addrlen = sizeof(v6);
    uint8_t buf[32];
    memset(buf, 0xaa, sizeof(buf));
    // A marker value: the refused call must leave the length alone as well as the buffer. An IPv6
    // socket address does not fit in the 16 bytes offered, so the call returns -600 instead of a
    // truncated address.
    uint32_t len = 7;
    EXPECT_EQ(-600, fnr_conn_get_peer_addr(m.conn, buf, 16, &len));
    EXPECT_EQ(7u, len);
    EXPECT_EQ(0xaa, buf[0]) << "nothing written";
    EXPECT_EQ(0, fnr_conn_get_peer_addr(m.conn, buf, sizeof(buf), &len));
    EXPECT_EQ(sizeof(v6), len);
    EXPECT_EQ(0, memcmp(buf, &v6, sizeof(v6)));
    // No local address was set on this record. That is a success with length 0, and len must be
    // overwritten, since it still holds the size from the call before.
    EXPECT_EQ(0, fnr_conn_get_local_addr(m.conn, buf, sizeof(buf), &len));
    EXPECT_EQ(0u, len);
}

// ---- live -------------------------------------------------------------------------------------------

TEST_F(MpLiveTest, StatsOfUnknownConnectionAreZero)
{
    start(mp_settings(62));
    fnr_cid_t unknown{};
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    fnr_cid_assign(&unknown, b, 8);
    fnr_conn_stats_t s = fnr_conn_get_stats(client_.engine(), &unknown);
    EXPECT_EQ('\0', s.alpn[0]) << "zeroed, not \"-1\"";
    EXPECT_EQ(nullptr, s.paths_info);
    EXPECT_EQ(0u, s.send_count);
    EXPECT_EQ(0u, fnr_conn_get_lastest_rtt(client_.engine(), &unknown));
    fnr_conn_qos_stats_t q = fnr_conn_get_qos_stats(client_.engine(), &unknown);
    // The three figures are unsigned, so one nonzero value among them shows up in the sum.
    EXPECT_EQ(0u, q.srtt + q.min_rtt + q.inflight_bytes);
}

TEST_F(MpLiveTest, PerPathFiguresAgreeWithTheSockets)
{
    start(mp_settings(62));
    fnr_conn_t *c = handshake(mp_settings(62));
    ASSERT_NE(nullptr, c);
    const uint64_t pid = new_path(c, 1);
    ASSERT_NE(UINT64_MAX, pid);
    const uint64_t sid = client_.open_stream(c, 300000);
    client_.send_datagrams(c, 200, 600);
    // The traffic is finished once the server has the end of the stream and each of the 200
    // datagrams is either acknowledged or declared lost. Counters compared earlier would still be
    // moving.
    ASSERT_TRUE(loop_.run_until(
        [&] {
            auto it = server_.streams().find(sid);
            return it != server_.streams().end() && it->second.fin_recv && client_.dgram_sent() == 200 &&
                   client_.dgram_acked + client_.dgram_lost == 200;
        },
        10000));
    loop_.run_for(300);   // let the last ACKs settle

    fnr_cid_t id = cid(c);
    Stats st;
    // The snapshot comes back by value, and st takes over its path array and frees it.
    st.s = fnr_conn_get_stats(client_.engine(), &id);
    EXPECT_STREQ("test", st.s.alpn);
    EXPECT_EQ(1u, st.s.enable_multipath);
    EXPECT_EQ(1u, st.s.mp_state);
    EXPECT_GT(st.s.srtt, 0u);
    EXPECT_EQ(st.s.srtt, fnr_conn_get_qos_stats(client_.engine(), &id).srtt);
    EXPECT_GT(fnr_conn_get_lastest_rtt(client_.engine(), &id), 0u);
    ASSERT_EQ(2u, st.s.paths_info_count);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < st.s.paths_info_count; i++) {
        sum += st.s.paths_info[i].path_pkt_send_count;
    }
    // The sum matches because both paths have records here. A path still validating would count in
    // send_count but be absent from the array.
    EXPECT_EQ(st.s.send_count, sum);
    // Path 1 carries only short-header packets, one per datagram: its datagram and byte counts
    // are the socket's. (Packets sent count only packets that occupy the window: ACK-only
    // datagrams are on the wire but not in that count.)
    const fnr_path_metrics_t &m1 = st.s.paths_info[1];
    const MpLink &l1 = client_.links()[1];
    EXPECT_EQ(pid, m1.path_id);
    EXPECT_EQ(l1.dgrams_in, m1.path_pkt_recv_count);
    // The exact number of ACK-only datagrams is not known, so the count is held between half of
    // what the socket sent and all of it.
    EXPECT_LE(m1.path_pkt_send_count, l1.dgrams_out);
    EXPECT_GT(m1.path_pkt_send_count, l1.dgrams_out / 2);
    fnr_path_t *cp = fnr_conn_find_path_by_path_id(c, pid);
    fnr_path_t *sp = server_path(pid);
    ASSERT_NE(nullptr, sp);
    EXPECT_EQ(l1.bytes_out, cp->send_ctl->ctl_bytes_sent);
    EXPECT_EQ(l1.bytes_in, cp->send_ctl->ctl_bytes_recv);
    // From here the two ends are checked against each other: what the client's second socket sent
    // is what the server's path received, and the reverse for the bytes coming back.
    EXPECT_EQ(l1.dgrams_out, sp->send_ctl->ctl_recv_count) << "no loss on loopback";
    EXPECT_EQ(l1.bytes_out, sp->send_ctl->ctl_bytes_recv);
    EXPECT_EQ(l1.bytes_in, sp->send_ctl->ctl_bytes_sent);
    // The server answers both paths from one socket, so its output equals the input of the two
    // client sockets together.
    EXPECT_EQ(client_.links()[0].dgrams_in + client_.links()[1].dgrams_in, server_.links()[0].dgrams_out);
    const std::string info = st.s.conn_info;
    EXPECT_FALSE(info.empty());
    EXPECT_NE(',', info.back());
    EXPECT_EQ(0u, st.s.conn_err);
}

}  // namespace
