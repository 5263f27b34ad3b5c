// A bulk sender builds packet records only as far ahead as its congestion windows can take them:
// a stream write of far more than the window stops at the room the paths' windows leave, and the
// rest follows as acknowledgements open the window, the stream arriving whole.
#include <gtest/gtest.h>

#include <cstdio>

#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_ops.h"
#include "quic/transport/send_queue.h"
#include "tests/quic/e2e/e2e_fixture.h"

namespace halyx::test {
namespace {

class SendAheadE2eTest : public E2eTest {};

// Records built and not yet sent, and what the windows allowed when they were built.
struct Ahead {
    uint64_t built = 0;     // records taken and not on an unacknowledged list
    uint64_t allowed = 0;   // packets the windows' room holds, plus the spare ones
};

Ahead ahead_of(fnr_conn_t *conn)
{
    Ahead a;
    fnr_send_queue_t *q = conn->conn_send_queue;
    a.built = q->sndq_packets_used - std::min(q->sndq_packets_in_unacked_list, q->sndq_packets_used);
    uint64_t room = 0;
    fnr_path_t *path = nullptr;
    fnr_conn_for_each_path(conn, path)
    {
        if (path->state < FNR_PATH_STATE_CLOSING && path->send_ctl != nullptr) {
            room += fnr_send_ctl_get_cwnd(path->send_ctl);
        }
    }
    a.allowed = room / q->sndq_po_size + FNR_CONN_SEND_AHEAD_PACKETS;
    return a;
}

TEST_F(SendAheadE2eTest, StreamWriterStopsAtTheCongestionWindow) {
    // Far more than the initial window and within the default stream flow-control window, so
    // only the congestion window can hold the writer back.
    constexpr uint64_t kBytes = 6 * 1024 * 1024;
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);

    fnr_stream_t *s = client_.open_stream(conn, kBytes);
    ASSERT_NE(s, nullptr);
    const uint64_t id = fnr_stream_get_stream_id(s);

    // Sampled after every loop turn: the records waiting to be sent never exceed what the windows
    // allow (a few control packets aside), while the flow-control window would have let the whole
    // stream be built at once.
    uint64_t worst_built = 0, worst_allowed = 0;
    bool over = false;
    const bool done = loop_.run_until([&] {
        const Ahead a = ahead_of(conn);
        if (a.built > worst_built) {
            worst_built = a.built;
            worst_allowed = a.allowed;
        }
        // Twice the allowance: copies of lost packets are built beyond the room of a window that
        // the loss then shrank; eight packets for ACK, flow-control and ID frames besides.
        over = over || a.built > 2 * a.allowed + 8;
        return server_.counters().streams_fin_recv == 1;
    }, 60000);
    ASSERT_TRUE(done) << "server received " << server_.counters().stream_bytes_recv << " of " << kBytes;
    EXPECT_FALSE(over) << "built ahead " << worst_built << " records, windows allowed " << worst_allowed;
    EXPECT_TRUE(check_streams_whole(client_, server_, {id}, kBytes));
    EXPECT_EQ(client_.counters().stream_errors, 0u);
    close_and_wait(conn);
}

// Many streams share the windows: once they are full the write walk tells no stream to write (a
// notice then would only cost the application a send that takes nothing), and the writer fills
// every packet rather than cutting its last frame to the room the windows leave.
TEST_F(SendAheadE2eTest, StreamsAreToldToWriteOnlyWhenTheWindowsHaveRoom) {
    constexpr uint64_t kStreams = 32;
    constexpr uint64_t kPerStream = 256 * 1024;
    start();
    fnr_conn_t *conn = handshake();
    ASSERT_NE(conn, nullptr);
    const WireTap::DirCounts before = client_.tap().counts(WireTap::kOut);

    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < kStreams; ++i) {
        fnr_stream_t *s = client_.open_stream(conn, kPerStream);
        ASSERT_NE(s, nullptr);
        ids.push_back(fnr_stream_get_stream_id(s));
    }
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == kStreams; }, 60000))
        << "server received " << server_.counters().stream_bytes_recv << " of " << kStreams * kPerStream;
    EXPECT_TRUE(check_streams_whole(client_, server_, ids, kPerStream));

    const PeerCounters &c = client_.counters();
    std::fprintf(stderr, "[write notices] %llu, %llu of them took nothing\n",
                 static_cast<unsigned long long>(c.stream_write_notices),
                 static_cast<unsigned long long>(c.stream_write_notices_idle));
    ASSERT_GT(c.stream_write_notices, kStreams);
    EXPECT_LE(c.stream_write_notices_idle * 10, c.stream_write_notices);

    // Datagrams of new stream data (copies of lost frames and the few control packets aside)
    // against the fewest that could carry it.
    const WireTap::DirCounts &after = client_.tap().counts(WireTap::kOut);
    const uint64_t datagrams = after.datagrams - before.datagrams;
    const uint64_t copies = after.stream_frames_behind - before.stream_frames_behind;
    const uint64_t payload = conn->conn_send_queue->sndq_po_size - 64;   // headers, frame header, tag
    const uint64_t fewest = kStreams * kPerStream / payload;
    std::fprintf(stderr, "[packets] %llu datagrams, %llu copies, %llu at the fewest\n",
                 static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(copies),
                 static_cast<unsigned long long>(fewest));
    EXPECT_LE(datagrams - std::min(copies, datagrams), fewest + fewest / 20 + 64);
    close_and_wait(conn);
}

// A congestion controller whose window is whatever the test sets, without a pacer: only the
// window, the build chunk and flow control stop the writer.
uint64_t g_window = 0;
const fnr_cc_ops_t kSetWindowCc = [] {
    fnr_cc_ops_t ops{};
    ops.size = [] { return size_t{8}; };
    ops.init = [](void *, fnr_send_ctl_t *, const fnr_cc_params_t *) {};
    ops.get_cwnd = [](void *) { return g_window; };
    return ops;
}();

// A window opened wider than one build chunk leaves within the step that sees it open: the
// writer builds a chunk, it is sealed and sent, and the next one is built, rather than the rest
// waiting for the next datagram or timer.
TEST_F(SendAheadE2eTest, AWindowWiderThanABuildChunkLeavesInOneStep) {
    constexpr uint64_t kBytes = 512 * 1024;
    g_window = 16 * 1024;
    start();
    fnr_conn_settings_t settings = fnr_conn_get_settings_template(0);
    settings.cong_ctrl_callback = kSetWindowCc;
    fnr_conn_t *conn = handshake("", &settings);
    ASSERT_NE(conn, nullptr);
    const uint64_t po_size = conn->conn_send_queue->sndq_po_size;
    ASSERT_GT(kBytes / po_size, 2u * FNR_CONN_SEND_CHUNK_PACKETS);

    fnr_stream_t *s = client_.open_stream(conn, kBytes);   // stops at the small window
    ASSERT_NE(s, nullptr);
    g_window = 8 * 1024 * 1024;
    const uint64_t before = client_.counters().dgrams_written;
    fnr_conn_continue_send_by_conn(conn);   // one step, no datagram read
    const uint64_t sent = client_.counters().dgrams_written - before;
    EXPECT_GE(sent, kBytes / po_size - 64) << "datagrams sent by the step after the window opened";

    const uint64_t id = fnr_stream_get_stream_id(s);
    ASSERT_TRUE(loop_.run_until([&] { return server_.counters().streams_fin_recv == 1; }, 30000))
        << "server received " << server_.counters().stream_bytes_recv << " of " << kBytes;
    EXPECT_TRUE(check_streams_whole(client_, server_, {id}, kBytes));
    close_and_wait(conn);
}

}  // namespace
}  // namespace halyx::test
