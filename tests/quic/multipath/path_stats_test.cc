// Per-path statistics: records filled from the send control, which paths are reported, the
// stream spread over standby and other paths, and the bounded stream text (canary).
#include "quic/multipath/path_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/quic/multipath/mp_test_fixture.h"

namespace {

// Owns one zeroed stream record: calloc starts path_metrics_count at 0, so the first entry() fills
// slot 0, and the destructor frees the record. Keep it a local and pass st.s to the calls, since a
// copy of the struct would free the same pointer twice.
struct StreamRec {
    fnr_stream_t *s = static_cast<fnr_stream_t *>(calloc(1, sizeof(fnr_stream_t)));
    ~StreamRec() { free(s); }
    // Appends one row to the stream's path table; the row index is the call order, not path_id.
    // Nothing here checks the table's capacity, and the tests add at most eight rows.
    void entry(uint64_t path_id, uint64_t sent, uint64_t recv)
    {
        fnr_stream_path_metrics_t &m = s->path_metrics[s->path_metrics_count++];
        m.path_id = path_id;
        m.send_bytes = sent;
        m.recv_bytes = recv;
        // Frame counts are derived at one per 1000 bytes, so 4000 bytes give 4 frames; for the
        // huge byte counts of the text test the cast keeps just the low 32 bits.
        m.send_frames = static_cast<uint32_t>(sent / 1000);
        m.recv_frames = static_cast<uint32_t>(recv / 1000);
    }
};

TEST(PathStats, RecordsComeFromThePathAndItsSendControl)
{
    mptest::MpConn m;
    // The connection's creation is pinned to the clock before it moves on by 1,500,000 us, and the
    // path is added after that, which gives the 1500 ms expected below. Adding the path before the
    // clock step would break that figure.
    m.conn->conn_create_time = mptest::g_now;
    mptest::g_now += 1500000;
    fnr_path_t *p = m.add(0, {.srtt = 40000, .status = FNR_APP_PATH_STATUS_STANDBY});
    fnr_send_ctl_t *c = p->send_ctl;
    // Each counter gets a different value, so a record field filled from the wrong counter fails
    // its own check.
    c->ctl_bytes_sent = 1111;
    c->ctl_bytes_recv = 2222;
    c->ctl_lost_count = 3;
    c->ctl_tlp_count = 4;
    c->ctl_send_count = 5;
    c->ctl_recv_count = 6;
    c->ctl_dgram_send_count = 7;
    c->ctl_dgram_recv_count = 8;
    c->ctl_app_bytes_sent = 900;
    c->ctl_reinj_bytes = 90;
    c->ctl_minrtt = 35000;
    p->standby_probe_count = 2;
    p->status_change_count = 1;

    fnr_path_stats_t s;
    fnr_path_get_stats(p, &s);
    EXPECT_EQ(FNR_PATH_STATE_ACTIVE, s.path_state);
    EXPECT_EQ(FNR_APP_PATH_STATUS_STANDBY, s.path_app_status);
    EXPECT_EQ(1111u, s.path_bytes_send);
    EXPECT_EQ(2222u, s.path_bytes_recv);
    EXPECT_EQ(1500u, s.path_create_time) << "ms after the connection's creation";
    EXPECT_EQ(0u, s.path_destroy_time);
    EXPECT_EQ(40000u, s.path_srtt);
    EXPECT_EQ(3u, s.path_lost_count);
    EXPECT_EQ(4u, s.path_tlp_count);
    EXPECT_EQ(5u, s.path_pkt_send_count);
    EXPECT_EQ(6u, s.path_pkt_recv_count);
    EXPECT_EQ(7u, s.path_dgram_send_count);
    EXPECT_EQ(8u, s.path_dgram_recv_count);
    EXPECT_EQ(2u, s.path_standby_probe_count);
    EXPECT_EQ(1u, s.path_status_change_count);

    fnr_path_metrics_t pm;
    fnr_path_get_metrics(p, &pm);
    EXPECT_EQ(900u, pm.path_send_bytes);
    EXPECT_EQ(90u, pm.path_send_reinject_bytes);
    EXPECT_EQ(35000u, pm.path_min_rtt);
    // The test sets no window itself; this value comes from what m.add gives a path by default.
    EXPECT_EQ(1000000u, pm.path_cwnd);
    EXPECT_GT(pm.path_bw_est, 0u);
    EXPECT_EQ(FNR_APP_PATH_STATUS_STANDBY, pm.path_app_status);
    EXPECT_EQ(0u, pm.path_dark);
    // A path that went dark says so, whether or not another path could carry the connection.
    p->status_flags |= FNR_PATH_STATUS_DARK;
    fnr_path_get_metrics(p, &pm);
    EXPECT_EQ(1u, pm.path_dark);

    fnr_path_stats_t none;
    // The 0x5a fill proves that the zeros are written by the call: with a null path the record
    // must still be overwritten, not left as it was.
    memset(&none, 0x5a, sizeof(none));
    fnr_path_get_stats(nullptr, &none);
    EXPECT_EQ(0u, none.path_id + none.path_bytes_send + none.path_pkt_send_count);
}

TEST(PathStats, OnlyPathsPastValidationAreReported)
{
    mptest::MpConn m;
    m.add(0);
    m.add(1, {.state = FNR_PATH_STATE_VALIDATING});
    // The counts are set by hand to match the two paths, because mp_state is expected to follow
    // from created against validated paths.
    m.conn->create_path_count = 2;
    m.conn->validated_path_count = 1;
    fnr_conn_path_metrics_out_t out;
    fnr_conn_path_metrics_print(m.conn, &out);
    EXPECT_EQ(1u, out.enable_multipath);
    EXPECT_EQ(2u, out.mp_state) << "two created, one validated";
    ASSERT_EQ(1u, out.paths_info_count);
    EXPECT_EQ(0u, out.paths_info[0].path_id);
    // The print call hands over the paths_info array, so it is freed here before the same `out` is
    // filled again for the second connection.
    free(out.paths_info);

    // Closing and closed paths still report (their figures are final).
    mptest::MpConn m2;
    m2.add(0);
    m2.add(1, {.state = FNR_PATH_STATE_CLOSED});
    fnr_conn_path_metrics_print(m2.conn, &out);
    EXPECT_EQ(2u, out.paths_info_count);
    free(out.paths_info);
}

TEST(PathStats, StreamSpreadOverStandbyAndOtherPaths)
{
    mptest::MpConn m;
    m.add(0, {.status = FNR_APP_PATH_STATUS_AVAILABLE});
    m.add(1, {.status = FNR_APP_PATH_STATUS_STANDBY});
    // Path 1 is the standby one. The state is 2 when only standby carried data, 1 when both did, 3
    // when only the other path did and 0 with no traffic. The share is standby bytes over the
    // total: 3000 / (1000 + 3000) = 0.75.
    struct {
        const char *name;
        uint64_t sent0, sent1;
        uint32_t want_state;
        float standby_send;
    } cases[] = {
        {"standby only", 0, 4000, 2, 1.0f},
        {"both", 1000, 3000, 1, 0.75f},
        {"available only", 5000, 0, 3, 0.0f},
        {"nothing", 0, 0, 0, 0.0f},
    };
    for (const auto &c : cases) {
        StreamRec st;
        st.entry(0, c.sent0, 0);
        st.entry(1, c.sent1, 0);
        fnr_stream_mp_info_t info;
        fnr_path_get_stream_mp_info(m.conn, st.s, &info);
        EXPECT_EQ(c.want_state, info.mp_state) << c.name;
        EXPECT_FLOAT_EQ(c.standby_send, info.standby_send_share) << c.name;
        EXPECT_FLOAT_EQ(0.0f, info.standby_recv_share) << c.name;
        // With no bytes received there is no ratio to take, so the standby share is 0 and the
        // other share takes the whole 1.
        EXPECT_FLOAT_EQ(1.0f, info.other_recv_share) << c.name << ": nothing received";
        ASSERT_EQ(2u, info.path_count);
        EXPECT_EQ(FNR_APP_PATH_STATUS_STANDBY, info.paths[1].app_status);
        EXPECT_EQ(20000u, info.paths[1].srtt);
    }
    // Fewer than two active paths: single-path state whatever the table says.
    mptest::MpConn one;
    one.add(0);
    StreamRec st;
    st.entry(0, 100, 100);
    fnr_stream_mp_info_t info;
    fnr_path_get_stream_mp_info(one.conn, st.s, &info);
    EXPECT_EQ(0u, info.mp_state);
}

// Each entry can run far past the 100-byte reserve; nothing may be written past the buffer.
TEST(PathStats, StreamTextNeverRunsPastItsBuffer)
{
    mptest::MpConn m;
    for (uint64_t id = 0; id < 8; id++) {
        // The 40-bit window and RTT (13 digits) and the byte counts below (19 digits) stretch the
        // numbers an entry may print.
        fnr_path_t *p = m.add(id, {.cwnd = 0xffffffffffULL});
        p->send_ctl->ctl_srtt = 0xffffffffffULL;
        p->send_ctl->ctl_send_count = 3;
        p->send_ctl->ctl_lost_count = 1;
    }
    StreamRec st;
    for (uint64_t id = 0; id < 8; id++) {
        st.entry(id, UINT64_MAX / 3, UINT64_MAX / 5);
    }
    constexpr size_t kCanary = 64;
    // The sizes sit below, at and just above the 100-byte reserve, then at points where some of
    // the eight entries fit and others may not.
    for (size_t size : {1u, 50u, 100u, 101u, 140u, 180u, 260u, 400u, 1000u}) {
        // The call is told `size`, while the allocation has 64 more bytes filled with 'C', so an
        // overrun of up to that length shows up as a changed byte.
        std::unique_ptr<char[]> buf(new char[size + kCanary]);
        memset(buf.get(), 'C', size + kCanary);
        const size_t n = fnr_path_stream_metrics_print(m.conn, st.s, buf.get(), size);
        for (size_t i = size; i < size + kCanary; i++) {
            ASSERT_EQ('C', buf[i]) << "size " << size << ": byte " << i << " written past the buffer";
        }
        // The result excludes the terminator, so it must stay below size; at size 1 only an empty
        // text passes. This is an ASSERT because buf[n] is read next.
        ASSERT_LT(n, size) << size;
        EXPECT_EQ('\0', buf[n]) << size;
        EXPECT_EQ(n, strlen(buf.get())) << size;
        // Whole entries only: the text is empty or ends with a complete entry's last counter.
        if (n > 0) {
            EXPECT_EQ('#', buf[0]);
            EXPECT_EQ('0', buf[n - 1]) << "the last counter of an entry is 0";
        }
    }
    // Room enough for all eight entries, counted by the '#' that opens each one.
    char big[4096];
    const size_t n = fnr_path_stream_metrics_print(m.conn, st.s, big, sizeof(big));
    EXPECT_EQ(8, std::count(big, big + n, '#'));

    m.conn->enable_multipath = 0;
    char off[128];
    fnr_path_stream_metrics_print(m.conn, st.s, off, sizeof(off));
    // The 39 characters compared are the fixed prefix, so the connection ID after it does not
    // matter.
    EXPECT_EQ(0, strncmp(off, "mp is not supported in connection scid:", 39)) << off;
}

}  // namespace
