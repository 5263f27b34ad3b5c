#include "quic/transport/stream_flow_ctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"
#include "quic/tls/tls.h"
#include "quic/transport/engine.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/stream_fixture.h"

namespace {

using namespace stream_fixture;

class StreamFlowCtlTest : public StreamFixture {};

// Moves every queued frame of `from` to `to`; returns the first wire error at `to`.
uint64_t pump(Endpoint &from, Endpoint &to) { return to.deliver(from.drain()); }

uint64_t sum_stream_bytes(const std::vector<Frame> &frames)
{
    uint64_t n = 0;
    for (const Frame &f : frames) {
        if (f.f.bit == FNR_FRAME_TYPE_STREAM) {
            n += f.f.stream.length;
        }
    }
    return n;
}

// ---- send and receive credit -----------------------------------------------------------------

// A slow reader behind a 4000-byte window: the sender stops exactly at its credit, says so once,
// and resumes only when the reader's reads raise the limit; the data arrives intact.
TEST_F(StreamFlowCtlTest, SlowReaderBehindSmallWindow)
{
    Endpoint tx(FNR_CONN_TYPE_CLIENT, 1 << 20, 1 << 20);
    Endpoint rx(FNR_CONN_TYPE_SERVER, 4000, 1 << 20);
    tx.learn(rx);
    rx.learn(tx);
    std::vector<uint8_t> src = pattern(60000, 11);
    fnr_stream_t *s = fnr_stream_create_local(tx.conn, false, nullptr);
    ASSERT_NE(s, nullptr);
    size_t off = 0;
    auto send_more = [&]() {
        int64_t w = fnr_stream_send(s, src.data() + off, src.size() - off, 1);
        if (w > 0) {
            off += static_cast<size_t>(w);
        }
        return w;
    };
    EXPECT_EQ(send_more(), 4000);
    EXPECT_EQ(s->send_offset, s->send_max_data);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_DATA_BLOCKED);
    EXPECT_EQ(send_more(), FNR_EAGAIN);
    std::vector<Frame> frames = tx.drain();
    EXPECT_EQ(sum_stream_bytes(frames), 4000u);
    ASSERT_EQ(count_bit(frames, FNR_FRAME_TYPE_STREAM_DATA_BLOCKED), 1u) << "said once";
    EXPECT_EQ(rx.deliver(frames), 0u);

    fnr_stream_t *r = rx.find(s->stream_id);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> out;
    int fin = 0;
    for (int round = 0; round < 1000 && !fin; round++) {
        const uint64_t limit_before = r->recv_max_data;
        EXPECT_EQ(rx.deliver(tx.drain()), 0u);
        EXPECT_EQ(r->recv_max_data, limit_before) << "the window moves only with reading";
        EXPECT_LE(s->send_offset, s->send_max_data);
        g_now += 1000000;   // a slow reader: far more than two RTTs between reads
        uint8_t buf[1000];
        int64_t n = fnr_stream_recv(r, buf, sizeof(buf), &fin);
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        EXPECT_EQ(tx.deliver(rx.drain()), 0u);   // MAX_STREAM_DATA
        if (!(s->stream_flag & FNR_STREAM_FLAG_DATA_BLOCKED) && off < src.size()) {
            (void)send_more();
        }
    }
    EXPECT_EQ(fin, 1);
    EXPECT_TRUE(out == src);
    EXPECT_EQ(r->recv_window, 4000u) << "a slow reader does not widen the window";
}

// Less credit than a packet: the stream sends what the credit allows.
TEST_F(StreamFlowCtlTest, CreditBelowOnePacketSendsWhatItAllows)
{
    struct Case {
        const char *name;
        uint64_t conn_credit;
        uint64_t stream_credit;
        int64_t want;
        size_t data_blocked;
        size_t stream_data_blocked;
    } cases[] = {
        {"conn_1000", 1000, 1 << 20, 1000, 1, 0},
        {"stream_700", 1 << 20, 700, 700, 0, 1},
        {"both", 1000, 700, 700, 0, 1},
        {"conn_zero", 0, 1 << 20, FNR_EAGAIN, 1, 0},
    };
    std::vector<uint8_t> d = pattern(5000, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint tx(FNR_CONN_TYPE_CLIENT, 1 << 20, 1 << 20);
        Endpoint rx(FNR_CONN_TYPE_SERVER, c.stream_credit, c.conn_credit);
        tx.learn(rx);
        fnr_stream_t *s = fnr_stream_create_local(tx.conn, false, nullptr);
        EXPECT_EQ(fnr_stream_send(s, d.data(), d.size(), 0), c.want);
        std::vector<Frame> f = tx.drain();
        EXPECT_EQ(sum_stream_bytes(f), c.want > 0 ? static_cast<uint64_t>(c.want) : 0u);
        EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_DATA_BLOCKED), c.data_blocked);
        EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_STREAM_DATA_BLOCKED), c.stream_data_blocked);
        // A FIN needs no credit.
        EXPECT_EQ(fnr_stream_send(s, nullptr, 0, 1), 0);
        EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_FIN_WRITE);
    }
}

// The peer's initial stream-data limits are used as given, zeros included; the local ones give
// the receive limits with the two bidirectional values exchanged.
TEST_F(StreamFlowCtlTest, InitialLimitsFollowTheirOwners)
{
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 0, 1 << 20);
    cli.local.initial_max_stream_data_bidi_local = 111;
    cli.local.initial_max_stream_data_bidi_remote = 222;
    cli.local.initial_max_stream_data_uni = 333;
    Endpoint srv(FNR_CONN_TYPE_SERVER, 0, 1 << 20);
    srv.local.initial_max_stream_data_bidi_local = 0;      // its own streams' receive limit
    srv.local.initial_max_stream_data_bidi_remote = 5000;  // what the client may send on its streams
    srv.local.initial_max_stream_data_uni = 0;
    cli.learn(srv);
    struct Case {
        const char *name;
        fnr_stream_t *s;
        uint64_t send_max;
        uint64_t recv_max;
    } cases[] = {
        {"own_bidi", fnr_stream_create_local(cli.conn, false, nullptr), 5000, 111},
        {"own_uni", fnr_stream_create_local(cli.conn, true, nullptr), 0, 333},
        {"peer_bidi", fnr_passive_create_stream(cli.conn, 1, nullptr), 0, 222},
        {"peer_uni", fnr_passive_create_stream(cli.conn, 3, nullptr), 0, 333},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.s, nullptr);
        EXPECT_EQ(c.s->send_max_data, c.send_max);
        EXPECT_EQ(c.s->recv_max_data, c.recv_max);
        EXPECT_EQ(c.s->recv_window, c.recv_max);
    }
    // A limit of 0 waits for MAX_STREAM_DATA.
    fnr_stream_t *uni = cases[1].s;
    uint8_t b[10] = {};
    EXPECT_EQ(fnr_stream_send(uni, b, sizeof(b), 0), FNR_EAGAIN);
    EXPECT_EQ(count_bit(cli.drain(), FNR_FRAME_TYPE_STREAM_DATA_BLOCKED), 1u);
    uint64_t we = 0;
    EXPECT_EQ(fnr_stream_on_max_stream_data(uni, 4, &we), 0);
    EXPECT_FALSE(uni->stream_flag & FNR_STREAM_FLAG_DATA_BLOCKED);
    EXPECT_EQ(fnr_stream_send(uni, b, sizeof(b), 0), 4);
    // MAX_STREAM_DATA on a receive-only stream is the peer's error.
    EXPECT_EQ(fnr_stream_on_max_stream_data(cases[3].s, 100, &we), FNR_EPROTO);
    EXPECT_EQ(we, FNR_STREAM_ERR_STREAM_STATE);
}

// A reader that drains within two RTTs of the last update doubles the window each time, up to
// 16 MiB; the connection window keeps at least 1.5 times it, up to its own bound of 32 MiB, and
// always leaves the stream its whole window.
TEST_F(StreamFlowCtlTest, FastReaderDoublesTheWindowUpTo16MiB)
{
    Endpoint rx(FNR_CONN_TYPE_SERVER, 10000, 15000);
    fnr_stream_t *s = rx.find_or_open(0);
    std::vector<uint8_t> chunk(1 << 16, 0x5a);
    std::vector<uint8_t> buf(1 << 16);
    uint64_t expect = 10000;
    uint64_t updates = 0;
    while (updates < 20) {
        uint64_t we = 0;
        for (uint64_t off = s->recv_max_offset; off < s->recv_max_data;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), s->recv_max_data - off));
            ASSERT_EQ(fnr_stream_recv_frame(s, off, chunk.data(), n, false, &we), 0) << we;
            off += n;
        }
        g_now += 1000;   // well within two smoothed RTTs
        const uint64_t before = s->recv_window_update_time;
        int fin = 0;
        buf.resize(s->recv_max_data - s->next_read_offset);   // one read drains it all
        ASSERT_EQ(fnr_stream_recv(s, buf.data(), buf.size(), &fin), static_cast<int64_t>(buf.size()));
        ASSERT_NE(s->recv_window_update_time, before);
        if (updates > 0) {
            expect = std::min<uint64_t>(expect * 2, FNR_STREAM_MAX_FC_WINDOW);
        }
        EXPECT_EQ(s->recv_window, expect) << updates;
        EXPECT_EQ(s->recv_max_data, s->next_read_offset + s->recv_window);
        EXPECT_GE(rx.conn->fc_recv_window_size, s->recv_window + s->recv_window / 2);
        EXPECT_LE(rx.conn->fc_recv_window_size, FNR_CONN_MAX_FC_WINDOW);
        EXPECT_LE(rx.conn->fc_recv_window, rx.conn->fc_data_read + rx.conn->fc_recv_window_size);
        EXPECT_GE(rx.conn->fc_recv_window - rx.conn->fc_data_read, s->recv_window);
        updates++;
    }
    EXPECT_EQ(s->recv_window, FNR_STREAM_MAX_FC_WINDOW);
    std::vector<Frame> f = rx.drain();
    EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_MAX_STREAM_DATA), 20u);
    EXPECT_GE(count_bit(f, FNR_FRAME_TYPE_MAX_DATA), 1u);
}

// What a peer can park behind a gap that is never filled, with the default windows: bytes stop
// at the connection window (flow control counts the highest offset), and tiny pieces stop at the
// connection's piece bound, however many streams carry them. Giving a stream back gives its
// pieces back.
TEST_F(StreamFlowCtlTest, DataBehindAGapIsBoundedPerConnection)
{
    struct Case {
        const char *name;
        uint32_t piece;      // bytes of each frame
        uint32_t stride;     // offset step between frames on a stream (> piece leaves gaps)
        int want_err;        // the call that is refused
        uint64_t want_wire;  // its wire error (0: none)
    };
    const Case cases[] = {
        {"64 KiB frames after a one-byte gap", 65536, 65536, FNR_EPROTO, FNR_STREAM_ERR_FLOW_CONTROL},
        {"one-byte frames with gaps", 1, 2, FNR_ELIMIT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint rx(FNR_CONN_TYPE_SERVER, FNR_STREAM_MAX_FC_WINDOW, FNR_CONN_MAX_FC_WINDOW, 100);
        std::vector<uint8_t> data(c.piece, 0x42);
        std::vector<uint64_t> next(100, 1);   // byte 0 of every stream never comes
        uint64_t accepted = 0;
        int err = 0;
        uint64_t we = 0;
        for (uint64_t round = 0; err == 0 && round < 1000000; round++) {
            const uint64_t i = round % 100;
            fnr_stream_t *s = rx.find_or_open(i * 4);
            ASSERT_NE(s, nullptr);
            if (next[i] + c.piece > s->recv_max_data) {
                continue;
            }
            err = fnr_stream_recv_frame(s, next[i], data.data(), data.size(), false, &we);
            if (err == 0) {
                accepted += c.piece;
                next[i] += c.stride;
            }
        }
        EXPECT_EQ(err, c.want_err);
        EXPECT_EQ(we, c.want_wire);
        EXPECT_LE(accepted, FNR_CONN_MAX_FC_WINDOW);
        EXPECT_LE(rx.conn->recv_pieces, FNR_CONN_MAX_RECV_FRAMES);
        std::printf("[%s] %llu bytes in %llu pieces buffered when refused\n", c.name,
                    static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(rx.conn->recv_pieces));
        // A reset stream gives its pieces back.
        fnr_stream_t *s0 = rx.find_or_open(0);
        const uint64_t held = s0->recv_frames_count;
        const uint64_t before = rx.conn->recv_pieces;
        ASSERT_EQ(fnr_stream_on_reset_recvd(s0, 0, s0->recv_max_offset, &we), 0);
        EXPECT_EQ(rx.conn->recv_pieces, before - held);
    }
}

// Streams whose readers stopped, beside one that must go on: two streams each hold a full
// 1 MiB window unread, together the whole 2 MiB connection window. With their own budget the
// connection's credit came back as their bytes arrived in order, so a third stream still
// receives; sharing the connection's budget, the third stream's bytes exceed it. Bytes behind
// a gap earn nothing until the gap fills, and reading or a reset never credits a byte twice.
TEST_F(StreamFlowCtlTest, OwnBudgetStreamsLeaveTheConnectionWindowToOthers)
{
    constexpr uint64_t kWin = 1 << 20;
    struct Case {
        const char *name;
        bool own_budget;
        bool set_late;       // the budget is set after the bytes arrived
        int want_err;        // the third stream's frame
        uint64_t want_wire;
    } cases[] = {
        {"own budget", true, false, 0, 0},
        {"own budget set after the bytes arrived", true, true, 0, 0},
        {"shared budget", false, false, FNR_EPROTO, FNR_STREAM_ERR_FLOW_CONTROL},
    };
    std::vector<uint8_t> d(kWin, 0x5a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint rx(FNR_CONN_TYPE_SERVER, kWin, 2 * kWin);
        uint64_t we = 0;
        fnr_stream_t *stalled[2] = {rx.find_or_open(0), rx.find_or_open(4)};
        const bool at_arrival = c.own_budget && !c.set_late;
        uint64_t credited = 0;
        for (fnr_stream_t *s : stalled) {
            ASSERT_NE(s, nullptr);
            if (at_arrival) fnr_stream_set_own_budget(s);
            // All but byte 0 first: nothing is in order until it comes.
            ASSERT_EQ(fnr_stream_recv_frame(s, 1, d.data() + 1, kWin - 1, false, &we), 0);
            EXPECT_EQ(rx.conn->fc_data_read, credited) << "bytes behind a gap earn no credit";
            ASSERT_EQ(fnr_stream_recv_frame(s, 0, d.data(), 1, false, &we), 0);
            if (at_arrival) credited += kWin;
            EXPECT_EQ(rx.conn->fc_data_read, credited);
        }
        if (c.set_late) {
            for (fnr_stream_t *s : stalled) fnr_stream_set_own_budget(s);
            EXPECT_EQ(rx.conn->fc_data_read, 2 * kWin) << "what was in order is credited at once";
        }
        EXPECT_EQ(count_bit(rx.drain(), FNR_FRAME_TYPE_MAX_DATA), c.own_budget ? 1u : 0u) << "the peer hears of it";
        fnr_stream_t *fresh = rx.find_or_open(8);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fnr_stream_recv_frame(fresh, 0, d.data(), 65536, false, &we), c.want_err);
        EXPECT_EQ(we, c.want_wire);
        if (c.want_err != 0) continue;
        // Reading a credited stream, and resetting one, gives nothing back twice.
        uint8_t buf[4096];
        int fin = 0;
        ASSERT_EQ(fnr_stream_recv(stalled[0], buf, sizeof buf, &fin), int64_t(sizeof buf));
        EXPECT_EQ(rx.conn->fc_data_read, 2 * kWin) << "the read bytes were credited already";
        ASSERT_EQ(fnr_stream_on_reset_recvd(stalled[1], 0, kWin, &we), 0);
        EXPECT_EQ(rx.conn->fc_data_read, 2 * kWin) << "and so were the reset stream's";
        // A stream sharing the connection's budget is still credited as it is read.
        ASSERT_EQ(fnr_stream_recv(fresh, buf, sizeof buf, &fin), int64_t(sizeof buf));
        EXPECT_EQ(rx.conn->fc_data_read, 2 * kWin + sizeof buf);
    }
}

// Streams with a budget of their own count their outstanding credit in the engine. With an
// own-window budget a fast reader's window doubles only while the total stays within it; a
// stream that finds the budget taken keeps its initial window, so streams that stop reading
// hold at most the budget plus one initial window each; a destroyed stream gives its share
// back and the others grow again. Without a budget the windows grow as before.
TEST_F(StreamFlowCtlTest, OwnBudgetWindowsGrowWithinTheEngineBudget)
{
    constexpr uint64_t kInit = 64 << 10;
    constexpr uint64_t kBudget = 1 << 20;
    struct Case {
        const char *name;
        uint64_t budget;
        uint64_t first_window;    // the first fast reader's window after ten updates
        uint64_t second_window;   // the second's, with the first stalled at its window
    } cases[] = {
        {"budget", kBudget, kBudget, kInit},
        {"no budget", 0, FNR_STREAM_MAX_FC_WINDOW, FNR_STREAM_MAX_FC_WINDOW},
    };
    std::vector<uint8_t> chunk(1 << 16, 0x5a);
    std::vector<uint8_t> buf;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *eng = static_cast<fnr_engine_t *>(calloc(1, sizeof(fnr_engine_t)));
        fnr_engine_config_t cfg{};
        cfg.own_window_budget = c.budget;
        eng->config = &cfg;
        {
            Endpoint rx(FNR_CONN_TYPE_SERVER, kInit, FNR_CONN_MAX_FC_WINDOW, 100);
            rx.conn->engine = eng;
            uint64_t we = 0;
            // A reader that drains its window at once, each time well within two RTTs.
            auto fast_reader = [&](fnr_stream_t *s, int updates) {
                for (int i = 0; i < updates; i++) {
                    for (uint64_t off = s->recv_max_offset; off < s->recv_max_data;) {
                        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), s->recv_max_data - off));
                        ASSERT_EQ(fnr_stream_recv_frame(s, off, chunk.data(), n, false, &we), 0) << we;
                        off += n;
                    }
                    g_now += 1000;
                    int fin = 0;
                    buf.resize(s->recv_max_data - s->next_read_offset);
                    ASSERT_EQ(fnr_stream_recv(s, buf.data(), buf.size(), &fin), static_cast<int64_t>(buf.size()));
                }
            };
            auto outstanding = [](const fnr_stream_t *s) { return s->recv_max_data - s->next_read_offset; };
            fnr_stream_t *first = rx.find_or_open(0);
            fnr_stream_set_own_budget(first);
            EXPECT_EQ(eng->own_window_held, kInit);
            fast_reader(first, 10);
            if (HasFatalFailure()) return;
            EXPECT_EQ(first->recv_window, c.first_window);
            // It stops reading with its window granted; a second fast reader finds the rest.
            fnr_stream_t *second = rx.find_or_open(4);
            fnr_stream_set_own_budget(second);
            fast_reader(second, 10);
            if (HasFatalFailure()) return;
            EXPECT_EQ(second->recv_window, c.second_window);
            // Ten more that never read hold their initial windows.
            uint64_t total = outstanding(first) + outstanding(second);
            for (uint64_t i = 0; i < 10; i++) {
                fnr_stream_t *s = rx.find_or_open(8 + 4 * i);
                fnr_stream_set_own_budget(s);
                ASSERT_EQ(fnr_stream_recv_frame(s, 0, chunk.data(), kInit, false, &we), 0);
                total += outstanding(s);
            }
            EXPECT_EQ(eng->own_window_held, total);
            if (c.budget != 0) {
                EXPECT_LE(eng->own_window_held, c.budget + 11 * kInit);
            }
            // The first one gone, the second grows again.
            fnr_destroy_stream(first);
            EXPECT_EQ(eng->own_window_held, total - c.first_window);
            fast_reader(second, 10);
            if (HasFatalFailure()) return;
            EXPECT_EQ(second->recv_window, c.budget != 0 ? c.budget - 10 * kInit : FNR_STREAM_MAX_FC_WINDOW);
        }
        EXPECT_EQ(eng->own_window_held, 0u) << "every stream gave its share back";
        free(eng);
    }
}

TEST_F(StreamFlowCtlTest, RateWindows)
{
    struct Case {
        const char *name;
        uint64_t conn_rate;
        uint64_t stream_rate;
        uint64_t want_stream_window;   // after one update
        uint64_t want_conn_window;
    } cases[] = {
        // srtt falls back to the initial 250 ms: 100 kB/s x 0.25 s = 25000, below 63000
        {"small_rates", 100000, 100000, 63000, 63000},
        // 400 kB/s x 0.25 s = 100000
        {"stream_rate", 0, 400000, 100000, 150000},
        {"conn_rate", 400000, 0, 4000, 100000},
        {"huge_rates", 1ULL << 40, 1ULL << 40, FNR_STREAM_MAX_FC_WINDOW, FNR_STREAM_MAX_FC_WINDOW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint rx(FNR_CONN_TYPE_SERVER, 4000, 4000);
        rx.conn->conn_settings.recv_rate_limit = c.conn_rate;
        rx.conn->conn_settings.stream_rate_fc_on = 1;
        rx.conn->conn_settings.init_recv_window = 63000;
        fnr_stream_t *s = rx.find_or_open(0);
        s->recv_rate = c.stream_rate;
        std::vector<uint8_t> d(4000, 1);
        uint64_t we = 0;
        ASSERT_EQ(fnr_stream_recv_frame(s, 0, d.data(), d.size(), false, &we), 0);
        int fin = 0;
        uint8_t buf[4000];
        ASSERT_EQ(fnr_stream_recv(s, buf, sizeof(buf), &fin), 4000);
        EXPECT_EQ(s->recv_window, c.want_stream_window);
        EXPECT_EQ(rx.conn->fc_recv_window_size, c.want_conn_window);
    }
}

TEST_F(StreamFlowCtlTest, UpdateSettings)
{
    Endpoint rx(FNR_CONN_TYPE_CLIENT, 4000, 1 << 20);
    fnr_stream_t *s = rx.find_or_open(1);
    fnr_stream_settings_t zero{0}, rate{400000};
    EXPECT_EQ(fnr_stream_update_settings(nullptr, &rate), FNR_EPARAM);
    EXPECT_EQ(fnr_stream_update_settings(s, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_stream_update_settings(s, &zero), FNR_EPARAM);
    EXPECT_EQ(fnr_stream_update_settings(s, &rate), FNR_EPARAM) << "stream_rate_fc_on off";
    rx.conn->conn_settings.stream_rate_fc_on = 1;
    EXPECT_EQ(fnr_stream_update_settings(s, &rate), 0);
    EXPECT_EQ(s->recv_rate, 400000u);
    EXPECT_EQ(s->recv_window, 100000u);
    EXPECT_EQ(s->recv_max_data, 100000u);
    std::vector<Frame> f = rx.drain();
    ASSERT_EQ(count_bit(f, FNR_FRAME_TYPE_MAX_STREAM_DATA), 1u);
    EXPECT_EQ(f[0].f.stream_value.value, 100000u);
}

// ---- received final sizes and limits ---------------------------------------------------------

TEST_F(StreamFlowCtlTest, StreamFrameFinalSizeAndLimitErrors)
{
    struct Case {
        const char *name;
        uint64_t stream_id;        // on a server: 0 client bidi, 3 its own uni (send-only)
        bool known_fin_at_950;     // a FIN at 950 arrived earlier
        uint64_t offset;
        uint64_t len;
        bool fin;
        uint64_t want_err;
    } cases[] = {
        {"fin_below_received", 0, false, 100, 100, true, FNR_STREAM_ERR_FINAL_SIZE},
        {"fin_at_received_end", 0, false, 800, 100, true, 0},
        {"data_past_final_size", 0, true, 900, 100, false, FNR_STREAM_ERR_FINAL_SIZE},
        {"other_fin", 0, true, 900, 60, true, FNR_STREAM_ERR_FINAL_SIZE},
        {"same_fin", 0, true, 900, 50, true, 0},
        {"past_stream_limit", 0, false, 900, 101, false, FNR_STREAM_ERR_FLOW_CONTROL},
        {"at_stream_limit", 0, false, 900, 100, false, 0},
        {"past_conn_limit", 4, false, 0, 601, false, FNR_STREAM_ERR_FLOW_CONTROL},
        {"huge_offset", 0, false, (1ULL << 62) - 10, 5, false, FNR_STREAM_ERR_FLOW_CONTROL},
        {"send_only_stream", 3, false, 0, 10, false, FNR_STREAM_ERR_STREAM_STATE},
    };
    std::vector<uint8_t> d(1000, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint srv(FNR_CONN_TYPE_SERVER, 1000, 1500);
        Endpoint cli(FNR_CONN_TYPE_CLIENT, 1000, 1500);
        srv.learn(cli);
        fnr_stream_t *s0 = srv.find_or_open(0);
        uint64_t we = 0;
        ASSERT_EQ(fnr_stream_recv_frame(s0, 0, d.data(), 900, false, &we), 0);   // [0, 900)
        if (c.known_fin_at_950) {
            ASSERT_EQ(fnr_stream_recv_frame(s0, 950, nullptr, 0, true, &we), 0);
        }
        fnr_stream_t *s = c.stream_id == 3 ? fnr_stream_create_local(srv.conn, true, nullptr) : srv.find_or_open(c.stream_id);
        ASSERT_NE(s, nullptr);
        const uint64_t recved = srv.conn->fc_data_recved;
        const uint64_t buffered = fnr_stream_recv_buffered_bytes(s);
        int r = fnr_stream_recv_frame(s, c.offset, d.data(), c.len, c.fin, &we);
        EXPECT_EQ(we, c.want_err);
        if (c.want_err != 0) {
            EXPECT_EQ(r, FNR_EPROTO);
            EXPECT_EQ(srv.conn->fc_data_recved, recved) << "nothing counted";
            EXPECT_EQ(fnr_stream_recv_buffered_bytes(s), buffered) << "nothing stored";
        } else {
            EXPECT_TRUE(r == 0 || r == FNR_ESTREAM_DONE) << r;
        }
    }
}

// RESET_STREAM's final size is checked against what arrived and against both limits; counters
// never wrap.
TEST_F(StreamFlowCtlTest, ResetFinalSizeChecks)
{
    struct Case {
        const char *name;
        bool fin_at_950;
        uint64_t final_size;
        uint64_t want_err;
        uint64_t want_conn_recved;   // when accepted
    } cases[] = {
        {"below_received", false, 500, FNR_STREAM_ERR_FINAL_SIZE, 0},
        {"just_below_received", false, 899, FNR_STREAM_ERR_FINAL_SIZE, 0},
        {"at_received", false, 900, 0, 900 + 300},
        {"at_stream_limit", false, 1000, 0, 1000 + 300},
        {"past_stream_limit", false, 1001, FNR_STREAM_ERR_FLOW_CONTROL, 0},
        {"huge", false, (1ULL << 62) - 1, FNR_STREAM_ERR_FLOW_CONTROL, 0},
        {"known_final_size_kept", true, 950, 0, 950 + 300},
        {"known_final_size_changed", true, 960, FNR_STREAM_ERR_FINAL_SIZE, 0},
        {"past_conn_limit", false, 1000, FNR_STREAM_ERR_FLOW_CONTROL, 0},
    };
    std::vector<uint8_t> d(1000, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool tight = std::string(c.name) == "past_conn_limit";
        Endpoint srv(FNR_CONN_TYPE_SERVER, 1000, tight ? 1250 : 5000);
        fnr_stream_t *s = srv.find_or_open(0);
        fnr_stream_t *other = srv.find_or_open(4);
        uint64_t we = 0;
        ASSERT_EQ(fnr_stream_recv_frame(s, 0, d.data(), 600, false, &we), 0);
        ASSERT_EQ(fnr_stream_recv_frame(s, 800, d.data(), 100, false, &we), 0);   // recv_max_offset 900
        ASSERT_EQ(fnr_stream_recv_frame(other, 0, d.data(), 300, false, &we), 0);
        if (c.fin_at_950) {
            ASSERT_EQ(fnr_stream_recv_frame(s, 950, nullptr, 0, true, &we), 0);
        }
        const uint64_t recved = srv.conn->fc_data_recved;
        int r = fnr_stream_on_reset_recvd(s, 9, c.final_size, &we);
        EXPECT_EQ(we, c.want_err);
        if (c.want_err != 0) {
            EXPECT_EQ(r, FNR_EPROTO);
            EXPECT_EQ(srv.conn->fc_data_recved, recved);
            EXPECT_LT(s->recv_state, FNR_RECV_STREAM_ST_RESET_RECVD);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_RESET_RECVD);
            EXPECT_EQ(srv.conn->fc_data_recved, c.want_conn_recved);
            EXPECT_EQ(srv.conn->fc_data_read, c.final_size);
            EXPECT_EQ(s->recv_frames_count, 0u);
            EXPECT_EQ(s->err_code, 9u);
            // A repeated RESET_STREAM with the same size changes nothing.
            EXPECT_EQ(fnr_stream_on_reset_recvd(s, 9, c.final_size, &we), 0);
            EXPECT_EQ(srv.conn->fc_data_recved, c.want_conn_recved);
        }
    }
}

// ---- resets both ways ------------------------------------------------------------------------

// Every kind of stream reset by either side: each side sends only the frames of the directions
// it has, the other side takes them without STREAM_STATE_ERROR, and both streams end.
TEST_F(StreamFlowCtlTest, ResetsOfEveryStreamKindFromEitherSide)
{
    struct Case {
        const char *name;
        bool uni;
        bool opener_resets;   // else the other side resets
        size_t reset_frames;  // from the resetting side
        size_t stop_frames;
    } cases[] = {
        {"bidi_by_opener", false, true, 1, 1},
        {"bidi_by_peer", false, false, 1, 1},
        {"uni_by_opener", true, true, 1, 0},
        {"uni_by_peer", true, false, 0, 1},
    };
    for (const Case &c : cases) {
        for (bool client_opens : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (client_opens ? " client" : " server"));
            g_rec = Recorder{};
            Endpoint cli(FNR_CONN_TYPE_CLIENT, 10000, 100000);
            Endpoint srv(FNR_CONN_TYPE_SERVER, 10000, 100000);
            cli.learn(srv);
            srv.learn(cli);
            Endpoint &opener = client_opens ? cli : srv;
            Endpoint &other = client_opens ? srv : cli;
            fnr_stream_t *s = fnr_stream_create_local(opener.conn, c.uni, nullptr);
            ASSERT_NE(s, nullptr);
            uint8_t d[100] = {};
            ASSERT_EQ(fnr_stream_send(s, d, sizeof(d), 0), 100);
            ASSERT_EQ(pump(opener, other), 0u);
            fnr_stream_t *t = other.find(s->stream_id);
            ASSERT_NE(t, nullptr);

            Endpoint &resetter = c.opener_resets ? opener : other;
            Endpoint &peer = c.opener_resets ? other : opener;
            fnr_stream_t *rs = c.opener_resets ? s : t;
            EXPECT_EQ(fnr_stream_close_with_error(rs, 0x42), 0);
            std::vector<Frame> f = resetter.drain();
            EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_RESET_STREAM), c.reset_frames);
            EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_STOP_SENDING), c.stop_frames);
            for (const Frame &fr : f) {
                if (fr.f.bit == FNR_FRAME_TYPE_RESET_STREAM) {
                    EXPECT_EQ(fr.f.reset_stream.app_error_code, 0x42u);
                    EXPECT_EQ(fr.f.reset_stream.final_size, rs->send_offset);
                }
            }
            EXPECT_EQ(peer.deliver(f), 0u);
            for (int i = 0; i < 3; i++) {   // answers and answers to answers
                EXPECT_EQ(pump(peer, resetter), 0u);
                EXPECT_EQ(pump(resetter, peer), 0u);
            }
            // Both applications read what they can (the reset shows as -626) and the resets are
            // acknowledged; the streams close and go 3 PTO later.
            const uint64_t id = s->stream_id;
            for (Endpoint *ep : {&cli, &srv}) {
                fnr_stream_t *x = ep->find(id);
                ASSERT_NE(x, nullptr);
                if (fnr_stream_has_recv_side(x)) {
                    uint8_t buf[200];
                    int fin = 0;
                    EXPECT_EQ(fnr_stream_recv(x, buf, sizeof(buf), &fin), FNR_ESTREAM_RESET);
                }
                ep->ack_all();
                EXPECT_TRUE(x->stream_flag & FNR_STREAM_FLAG_CLOSING);
                fnr_stream_close_timeout(ep->conn, g_now + 100000000);
                EXPECT_EQ(ep->stream_count(), 0u);
                EXPECT_EQ(ep->conn->conn_err, 0u);
            }
            EXPECT_EQ(g_rec.closed.size(), 2u);
        }
    }
}

TEST_F(StreamFlowCtlTest, ResetAfterAllDataAcknowledgedOnlyStopsTheReceiveSide)
{
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 10000, 100000);
    Endpoint srv(FNR_CONN_TYPE_SERVER, 10000, 100000);
    cli.learn(srv);
    fnr_stream_t *s = fnr_stream_create_local(cli.conn, false, nullptr);
    uint8_t d[10] = {};
    ASSERT_EQ(fnr_stream_send(s, d, sizeof(d), 1), 10);
    (void)cli.drain();
    cli.ack_all();
    EXPECT_EQ(s->send_state, FNR_SEND_STREAM_ST_DATA_RECVD);
    EXPECT_EQ(fnr_stream_close_with_error(s, 1), 0);
    std::vector<Frame> f = cli.drain();
    EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_RESET_STREAM), 0u);
    EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_STOP_SENDING), 1u);
    // STOP_SENDING for a finished send side needs no answer; on the peer's receive-only stream it
    // is the peer's error.
    uint64_t we = 0;
    EXPECT_EQ(fnr_stream_on_stop_sending(s, &we), 0);
    EXPECT_EQ(cli.drain().size(), 0u);
    fnr_stream_t *in = fnr_passive_create_stream(cli.conn, 3, nullptr);
    EXPECT_EQ(fnr_stream_on_stop_sending(in, &we), FNR_EPROTO);
    EXPECT_EQ(we, FNR_STREAM_ERR_STREAM_STATE);
    fnr_stream_t *out = fnr_stream_create_local(cli.conn, true, nullptr);
    EXPECT_EQ(fnr_stream_on_reset_recvd(out, 0, 0, &we), FNR_EPROTO);
    EXPECT_EQ(we, FNR_STREAM_ERR_STREAM_STATE);
}

// ---- stream counts ---------------------------------------------------------------------------

TEST_F(StreamFlowCtlTest, StreamLimitsRefuseAndBlockedFramesDoNotRaiseThem)
{
    Endpoint srv(FNR_CONN_TYPE_SERVER, 1000, 100000, 4);
    for (uint64_t n = 0; n < 4; n++) {
        ASSERT_NE(fnr_passive_create_stream(srv.conn, 4 * n, nullptr), nullptr);
    }
    // The peer says it is blocked: nothing is granted while all four are open.
    EXPECT_EQ(fnr_stream_on_streams_blocked(srv.conn, 4, true), 0);
    EXPECT_EQ(srv.conn->fc_local_max_streams_bidi, 4u);
    EXPECT_EQ(srv.drain().size(), 0u);
    // Opening a fifth one is STREAM_LIMIT_ERROR.
    EXPECT_EQ(fnr_passive_create_stream(srv.conn, 16, nullptr), nullptr);
    EXPECT_EQ(srv.conn->conn_err, FNR_STREAM_ERR_STREAM_LIMIT);
    EXPECT_EQ(srv.stream_count(), 4u);

    // Locally: a client allowed one stream gets NULL and STREAMS_BLOCKED for the second.
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 1000, 100000);
    cli.conn->fc_remote_max_streams_bidi = 1;
    EXPECT_NE(fnr_stream_create_local(cli.conn, false, nullptr), nullptr);
    EXPECT_EQ(fnr_stream_create_local(cli.conn, false, nullptr), nullptr);
    std::vector<Frame> f = cli.drain();
    ASSERT_EQ(count_bit(f, FNR_FRAME_TYPE_STREAMS_BLOCKED), 1u);
    EXPECT_EQ(f[0].f.streams.value, 1u);
}

// A peer that keeps opening streams as fast as it may never holds more than the initial count;
// credit comes back as streams are destroyed.
TEST_F(StreamFlowCtlTest, PeerThatKeepsOpeningStreamsStaysBounded)
{
    constexpr uint64_t I = 8;
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 10000, 1 << 24, 100);
    Endpoint srv(FNR_CONN_TYPE_SERVER, 10000, 1 << 24, I);
    cli.learn(srv);
    srv.learn(cli);
    std::mt19937 rng(3);
    uint64_t opened = 0;
    size_t max_live = 0;
    for (int round = 0; round < 300; round++) {
        // The client opens whatever it is allowed, each with one request, and asks for more.
        while (fnr_stream_t *s = fnr_stream_create_local(cli.conn, false, nullptr)) {
            uint8_t b = 1;
            ASSERT_EQ(fnr_stream_send(s, &b, 1, 1), 1);
            opened++;
        }
        ASSERT_EQ(pump(cli, srv), 0u);
        max_live = std::max<size_t>(max_live, srv.stream_count());
        ASSERT_LE(srv.stream_count(), I);
        // The server answers some of them; answered streams close and later go.
        for (fnr_list_head_t *l = srv.conn->conn_all_streams.next; l != &srv.conn->conn_all_streams;) {
            fnr_stream_t *s = reinterpret_cast<fnr_stream_t *>(reinterpret_cast<char *>(l) - offsetof(fnr_stream_t, all_link));
            l = l->next;
            if (rng() % 2 == 0 || (s->stream_flag & FNR_STREAM_FLAG_FIN_WRITE)) {
                continue;
            }
            uint8_t buf[4];
            int fin = 0;
            (void)fnr_stream_recv(s, buf, sizeof(buf), &fin);
            ASSERT_EQ(fnr_stream_send(s, nullptr, 0, 1), 0);
        }
        srv.ack_all();
        g_now += 1000000;
        fnr_stream_close_timeout(srv.conn, g_now);
        ASSERT_EQ(pump(srv, cli), 0u);
        cli.ack_all();
        for (fnr_list_head_t *l = cli.conn->conn_all_streams.next; l != &cli.conn->conn_all_streams;) {
            fnr_stream_t *s = reinterpret_cast<fnr_stream_t *>(reinterpret_cast<char *>(l) - offsetof(fnr_stream_t, all_link));
            l = l->next;
            uint8_t buf[4];
            int fin = 0;
            (void)fnr_stream_recv(s, buf, sizeof(buf), &fin);
        }
        fnr_stream_close_timeout(cli.conn, g_now);
    }
    EXPECT_GT(opened, 200u);
    EXPECT_EQ(max_live, I);
    EXPECT_EQ(srv.conn->conn_err, 0u);
    EXPECT_EQ(cli.conn->conn_err, 0u);
}

// ---- closing delay ---------------------------------------------------------------------------

TEST_F(StreamFlowCtlTest, FinishedStreamGoesThreePtoLater)
{
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 10000, 100000);
    Endpoint srv(FNR_CONN_TYPE_SERVER, 10000, 100000);
    cli.learn(srv);
    srv.learn(cli);
    fnr_stream_t *s = fnr_stream_create_local(cli.conn, false, nullptr);
    uint8_t d[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(fnr_stream_send(s, d, sizeof(d), 1), 5);
    ASSERT_EQ(pump(cli, srv), 0u);
    fnr_stream_t *t = srv.find(0);
    uint8_t buf[10];
    int fin = 0;
    ASSERT_EQ(fnr_stream_recv(t, buf, sizeof(buf), &fin), 5);
    ASSERT_EQ(fnr_stream_send(t, nullptr, 0, 1), 0);
    ASSERT_EQ(pump(srv, cli), 0u);
    ASSERT_EQ(fnr_stream_recv(s, buf, sizeof(buf), &fin), 0);
    EXPECT_EQ(fin, 1);
    EXPECT_FALSE(s->stream_flag & FNR_STREAM_FLAG_CLOSING) << "its send side is not acknowledged yet";
    cli.ack_all();
    ASSERT_TRUE(s->stream_flag & FNR_STREAM_FLAG_CLOSING);
    const uint64_t pto = fnr_stream_conn_max_pto(cli.conn);
    EXPECT_EQ(s->close_time, g_now + 3 * pto);
    EXPECT_TRUE(fnr_timer_is_set(&cli.timers, FNR_TIMER_STREAM_CLOSE));
    EXPECT_EQ(fnr_timer_get_expire_time(&cli.timers, FNR_TIMER_STREAM_CLOSE), s->close_time);
    fnr_timer_manager_expire(&cli.timers, g_now + 3 * pto - 1);
    EXPECT_EQ(cli.stream_count(), 1u);
    // The slot's handler destroys it once the time has come.
    fnr_timer_handler_pt handlers[FNR_TIMER_TYPE_N] = {};
    handlers[FNR_TIMER_STREAM_CLOSE] = fnr_stream_close_timer_handler;
    const uint64_t at = s->close_time;
    fnr_timer_manager_init(&cli.timers, &cli.log, cli.conn, handlers);
    fnr_timer_set_at(&cli.timers, FNR_TIMER_STREAM_CLOSE, g_now, at);
    fnr_timer_manager_expire(&cli.timers, at);
    EXPECT_EQ(cli.stream_count(), 0u);
    EXPECT_EQ(cli.conn->finished_streams, 1u);
    EXPECT_EQ(g_rec.closed, std::vector<uint64_t>{0});
}

}  // namespace
