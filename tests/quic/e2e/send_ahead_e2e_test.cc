// A bulk sender builds packet records only as far ahead as its congestion windows can take them:
// a stream write of far more than the window stops at the room the paths' windows leave, and the
// rest follows as acknowledgements open the window, the stream arriving whole.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halyx::test
