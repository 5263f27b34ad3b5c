#include "quic/transport/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/tls/tls.h"
#include "quic/transport/cid.h"
#include "quic/transport/engine.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/recv_piece_cache.h"
#include "quic/transport/send_queue.h"
#include "quic/transport/stream_flow_ctl.h"
#include "quic/transport/transport_params.h"
#include "tests/quic/transport/stream_fixture.h"

namespace {

using namespace stream_fixture;

class StreamTest : public StreamFixture {};

// ---- ID table --------------------------------------------------------------------------------

TEST_F(StreamTest, IdTableGrowsAndCountsRemovalsPerType)
{
    fnr_id_hash_table_t *t = fnr_id_hash_create(1);
    ASSERT_NE(t, nullptr);
    int v[1];
    for (uint64_t id = 0; id < 1000; id++) {
        ASSERT_EQ(fnr_id_hash_add(t, id, v), 0);
    }
    EXPECT_EQ(fnr_id_hash_add(t, 7, v), FNR_EDUP);
    EXPECT_GT(t->mask + 1, 16u);
    for (uint64_t id = 0; id < 1000; id++) {
        ASSERT_EQ(fnr_id_hash_find(t, id), v) << id;
    }
    EXPECT_EQ(fnr_id_hash_find(t, 1000), nullptr);
    EXPECT_EQ(fnr_id_hash_delete(t, 5, &t), FNR_ENOTFOUND);   // another value
    EXPECT_EQ(fnr_id_hash_delete(t, 5, v), 0);
    EXPECT_EQ(fnr_id_hash_delete(t, 6, nullptr), 0);
    EXPECT_EQ(fnr_id_hash_delete(t, 6, nullptr), FNR_ENOTFOUND);
    EXPECT_EQ(t->retired[1], 1u);
    EXPECT_EQ(t->retired[2], 1u);
    EXPECT_EQ(t->count, 998u);
    fnr_id_hash_destroy(t);
}

// ---- reassembly ------------------------------------------------------------------------------

// Random chunks of a known stream, with overlaps and repeats, in random order, read in random
// sizes: the reader gets every byte once, in order, and the buffer never holds more than the
// window.
TEST_F(StreamTest, ReassemblyDeliversInOrderUnderReorderingAndOverlap)
{
    for (uint32_t seed : {1u, 2u, 3u, 17u, 4242u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        constexpr size_t N = 150000;
        Endpoint rx(FNR_CONN_TYPE_SERVER, N, 4 * N);
        std::vector<uint8_t> src = pattern(N, seed);
        std::mt19937 rng(seed);
        struct Chunk {
            uint64_t off;
            uint64_t len;
        };
        std::vector<Chunk> chunks;
        for (uint64_t off = 0; off < N;) {
            uint64_t len = std::min<uint64_t>(1 + rng() % 3000, N - off);
            chunks.push_back({off, len});
            off += len;
        }
        for (int i = 0; i < 400; i++) {   // overlapping repeats of arbitrary ranges
            uint64_t a = rng() % N;
            chunks.push_back({a, std::min<uint64_t>(1 + rng() % 5000, N - a)});
        }
        std::shuffle(chunks.begin(), chunks.end(), rng);

        fnr_stream_t *s = rx.find_or_open(0);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> out;
        int fin = 0;
        for (const Chunk &c : chunks) {
            uint64_t we = 0;
            int r = fnr_stream_recv_frame(s, c.off, src.data() + c.off, c.len, c.off + c.len == N, &we);
            ASSERT_TRUE(r == 0 || r == FNR_ESTREAM_DONE) << r;
            ASSERT_EQ(we, 0u);
            ASSERT_LE(fnr_stream_recv_buffered_bytes(s), s->recv_max_data - s->next_read_offset);
            ASSERT_LE(s->recv_frames_count, FNR_STREAM_MAX_RECV_FRAMES);
            if (rng() % 3 == 0) {
                uint8_t buf[4096];
                int64_t n = fnr_stream_recv(s, buf, 1 + rng() % sizeof(buf), &fin);
                if (n > 0) {
                    out.insert(out.end(), buf, buf + n);
                }
            }
        }
        EXPECT_EQ(s->recv_contiguous, N);
        EXPECT_GE(s->recv_state, FNR_RECV_STREAM_ST_DATA_RECVD);
        uint8_t buf[8192];
        for (int64_t n; (n = fnr_stream_recv(s, buf, sizeof(buf), &fin)) > 0;) {
            out.insert(out.end(), buf, buf + n);
        }
        EXPECT_EQ(fin, 1);
        ASSERT_EQ(out.size(), N);
        EXPECT_TRUE(out == src);
        EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_DATA_READ);
        EXPECT_EQ(rx.conn->fc_data_recved, N);   // repeats are not counted twice
        EXPECT_EQ(rx.conn->fc_data_read, N);
        EXPECT_EQ(s->recv_frames_count, 0u);
    }
}

// One frame over many held pieces fills every gap between them (more gaps than are kept
// inline), and the bytes read back are the frame's.
TEST_F(StreamTest, FrameOverManyPiecesFillsEveryGap)
{
    Endpoint rx(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
    fnr_stream_t *s = rx.find_or_open(0);
    std::vector<uint8_t> src = pattern(200, 3);
    uint64_t we = 0;
    for (uint64_t off = 20; off < 180; off += 20) {   // 8 pieces of 10 bytes, 9 gaps around them
        ASSERT_EQ(fnr_stream_recv_frame(s, off, src.data() + off, 10, false, &we), 0);
    }
    EXPECT_EQ(s->recv_frames_count, 8u);
    ASSERT_EQ(fnr_stream_recv_frame(s, 0, src.data(), 200, true, &we), 0);
    EXPECT_EQ(rx.conn->fc_data_recved, 200u);
    std::vector<uint8_t> out(256);
    int fin = 0;
    ASSERT_EQ(fnr_stream_recv(s, out.data(), out.size(), &fin), 200);
    EXPECT_EQ(fin, 1);
    out.resize(200);
    EXPECT_TRUE(out == src);
}

TEST_F(StreamTest, InOrderDataSharesPiecesAndRepeatsAreDropped)
{
    Endpoint rx(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
    fnr_stream_t *s = rx.find_or_open(0);
    std::vector<uint8_t> src = pattern(200000, 9);
    uint64_t we = 0;
    for (size_t off = 0; off < src.size(); off += 1000) {
        ASSERT_EQ(fnr_stream_recv_frame(s, off, src.data() + off, 1000, false, &we), 0);
    }
    EXPECT_LE(s->recv_frames_count, (src.size() + FNR_STREAM_FRAME_MERGE_MAX - 1) / FNR_STREAM_FRAME_MERGE_MAX);
    EXPECT_EQ(fnr_stream_recv_frame(s, 500, src.data() + 500, 1000, false, &we), FNR_ESTREAM_DONE);
    EXPECT_EQ(rx.conn->fc_data_recved, src.size());
    // A bare FIN at the contiguous end fixes the final size and completes the stream.
    EXPECT_EQ(fnr_stream_recv_frame(s, src.size(), nullptr, 0, true, &we), 0);
    EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_DATA_RECVD);
    EXPECT_EQ(s->final_size, src.size());
    EXPECT_EQ(fnr_stream_recv_frame(s, src.size(), nullptr, 0, true, &we), FNR_ESTREAM_DONE);   // repeated FIN
}

// Reading by taking pieces: each take hands out the readable rest of the first piece (a piece
// partly read through a copy gives its rest), the bytes come in order with the FIN on the last
// one, a piece longer than the limit is left where it is, and a piece taken stays readable
// after the stream is gone.
TEST_F(StreamTest, TakenPiecesGiveTheBytesInOrderAndOutliveTheStream)
{
    Endpoint rx(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
    fnr_stream_t *s = rx.find_or_open(0);
    std::vector<uint8_t> src = pattern(3000, 5);
    uint64_t we = 0;
    ASSERT_EQ(fnr_stream_recv_frame(s, 0, src.data(), 1000, false, &we), 0);
    ASSERT_EQ(fnr_stream_recv_frame(s, 2000, src.data() + 2000, 1000, true, &we), 0);   // after a gap
    ASSERT_EQ(s->recv_frames_count, 2u);
    const uint64_t pieces = rx.conn->recv_pieces;

    std::vector<uint8_t> got(100);
    int fin = 0;
    ASSERT_EQ(fnr_stream_recv(s, got.data(), got.size(), &fin), 100);
    const uint8_t *data = nullptr;
    fnr_stream_frame_t *piece = nullptr;
    EXPECT_EQ(fnr_stream_recv_take(s, 899, &data, &piece, &fin), FNR_ELIMIT);   // 900 left in it
    EXPECT_EQ(piece, nullptr);
    EXPECT_EQ(s->next_read_offset, 100u);
    ASSERT_EQ(fnr_stream_recv_take(s, UINT64_MAX, &data, &piece, &fin), 900);
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(fin, 0);
    got.insert(got.end(), data, data + 900);
    fnr_stream_piece_release(piece);
    EXPECT_EQ(s->recv_frames_count, 1u);
    EXPECT_EQ(rx.conn->recv_pieces, pieces - 1);
    EXPECT_EQ(rx.conn->fc_data_read, 1000u);
    EXPECT_EQ(fnr_stream_recv_take(s, UINT64_MAX, &data, &piece, &fin), FNR_EAGAIN);   // the gap
    EXPECT_EQ(piece, nullptr);

    ASSERT_EQ(fnr_stream_recv_frame(s, 1000, src.data() + 1000, 1000, false, &we), 0);
    ASSERT_EQ(fnr_stream_recv_take(s, UINT64_MAX, &data, &piece, &fin), 1000);   // the filled gap
    EXPECT_EQ(fin, 0);
    got.insert(got.end(), data, data + 1000);
    fnr_stream_piece_release(piece);
    ASSERT_EQ(fnr_stream_recv_take(s, UINT64_MAX, &data, &piece, &fin), 1000);
    EXPECT_EQ(fin, 1);
    EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_DATA_READ);
    EXPECT_EQ(s->recv_frames_count, 0u);
    fnr_destroy_stream(s);
    got.insert(got.end(), data, data + 1000);
    fnr_stream_piece_release(piece);
    EXPECT_TRUE(got == src);
}

TEST_F(StreamTest, PieceLimitRefusesWithoutError)
{
    Endpoint rx(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
    fnr_stream_t *s = rx.find_or_open(0);
    uint8_t b = 1;
    uint64_t we = 0;
    for (uint64_t i = 0; i < FNR_STREAM_MAX_RECV_FRAMES; i++) {
        ASSERT_EQ(fnr_stream_recv_frame(s, 2 * i + 1, &b, 1, false, &we), 0);
    }
    EXPECT_EQ(fnr_stream_recv_frame(s, 2 * FNR_STREAM_MAX_RECV_FRAMES + 1, &b, 1, false, &we), FNR_ELIMIT);
    EXPECT_EQ(we, 0u);
    // A byte that fills a gap joins the piece before it.
    EXPECT_EQ(fnr_stream_recv_frame(s, 2, &b, 1, false, &we), 0);
    EXPECT_EQ(s->recv_frames_count, FNR_STREAM_MAX_RECV_FRAMES);
}

// Data behind a gap counts against the engine's out-of-order budget at what it costs (a buffer
// and a record per piece). Past the budget it is refused with nothing changed, unless its
// connection holds no more than its floor; data that extends the in-order part is always taken
// and frees what it reaches; a reset or a destroyed stream gives its share back.
TEST_F(StreamTest, DataBehindAGapIsHeldWithinTheEngineBudget)
{
    auto *eng = static_cast<fnr_engine_t *>(calloc(1, sizeof(fnr_engine_t)));
    fnr_engine_config_t cfg{};
    cfg.recv_ooo_budget = 2 * FNR_CONN_RECV_OOO_FLOOR;
    eng->config = &cfg;
    {
        Endpoint a(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
        Endpoint b(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
        a.conn->engine = eng;
        b.conn->engine = eng;
        const uint64_t cost = FNR_PIECE_CACHE_MIN_BUF + sizeof(fnr_stream_frame_t);   // a 1-byte piece
        uint8_t byte = 7;
        uint64_t we = 0;

        // a fills the budget with 1-byte pieces behind gaps.
        fnr_stream_t *sa = a.find_or_open(0);
        uint64_t n = 0;
        int r = 0;
        while ((r = fnr_stream_recv_frame(sa, 2 * n + 1, &byte, 1, false, &we)) == 0) {
            n++;
        }
        ASSERT_EQ(r, FNR_ERECV_REFUSED);
        EXPECT_EQ(we, 0u);
        EXPECT_EQ(n, cfg.recv_ooo_budget / cost);
        EXPECT_EQ(eng->recv_ooo_held, n * cost);
        EXPECT_EQ(a.conn->recv_ooo_held, n * cost);
        EXPECT_EQ(eng->recv_ooo_refused, 1u);
        // The refused frame left no trace: no piece, no credit used, no offset seen.
        EXPECT_EQ(sa->recv_frames_count, n);
        EXPECT_EQ(sa->recv_max_offset, 2 * n);
        EXPECT_EQ(a.conn->fc_data_recved, 2 * n);

        // In-order data is taken with the budget full, and the piece it reaches costs nothing more.
        ASSERT_EQ(fnr_stream_recv_frame(sa, 0, &byte, 1, false, &we), 0);
        EXPECT_EQ(sa->recv_contiguous, 2u);
        EXPECT_EQ(eng->recv_ooo_held, (n - 1) * cost);
        // A frame behind the gap that joins pieces and grows one's buffer pays for the growth.
        std::vector<uint8_t> run(5000, 9);
        ASSERT_EQ(fnr_stream_recv_frame(sa, 2 * n, run.data(), 1, false, &we), 0);   // joins the last piece
        EXPECT_EQ(eng->recv_ooo_held, (n - 1) * cost);                               // room in its buffer
        EXPECT_EQ(fnr_stream_recv_frame(sa, 2 * n + 1, run.data(), run.size(), false, &we), FNR_ERECV_REFUSED);

        // b holds nothing: it may still hold its floor behind gaps, no more.
        fnr_stream_t *sb = b.find_or_open(0);
        uint64_t m = 0;
        while ((r = fnr_stream_recv_frame(sb, 2 * m + 1, &byte, 1, false, &we)) == 0) {
            m++;
        }
        EXPECT_EQ(r, FNR_ERECV_REFUSED);
        EXPECT_EQ(m, FNR_CONN_RECV_OOO_FLOOR / cost);
        EXPECT_EQ(b.conn->recv_ooo_held, m * cost);
        EXPECT_EQ(eng->recv_ooo_held, (n - 1 + m) * cost);

        // A reset gives a's share back, a destroyed stream b's.
        EXPECT_EQ(fnr_stream_on_reset_recvd(sa, 0, 2 * n + 2, &we), 0);
        EXPECT_EQ(a.conn->recv_ooo_held, 0u);
        EXPECT_EQ(eng->recv_ooo_held, m * cost);
        fnr_destroy_stream(sb);
        EXPECT_EQ(b.conn->recv_ooo_held, 0u);
        EXPECT_EQ(eng->recv_ooo_held, 0u);

        // Without a budget nothing is refused (the per-stream piece limit still holds).
        cfg.recv_ooo_budget = 0;
        fnr_stream_t *sb2 = b.find_or_open(4);
        for (uint64_t i = 0; i < 2 * m; i++) {
            ASSERT_EQ(fnr_stream_recv_frame(sb2, 2 * i + 1, &byte, 1, false, &we), 0);
        }
        EXPECT_EQ(eng->recv_ooo_held, 2 * m * cost);
    }
    EXPECT_EQ(eng->recv_ooo_held, 0u);
    free(eng);
}

// The same over real packets: the sender's frames arrive shuffled, some twice.
TEST_F(StreamTest, PacketsArriveShuffledAndDuplicated)
{
    Endpoint tx(FNR_CONN_TYPE_CLIENT, 1 << 20, 1 << 20);
    Endpoint rx(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
    tx.learn(rx);
    rx.learn(tx);
    std::vector<uint8_t> src = pattern(300000, 5);
    fnr_stream_t *s = fnr_create_stream_with_conn(tx.conn, -1, FNR_STREAM_CLIENT_BIDI, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->stream_id, 0u);
    size_t off = 0;
    while (off < src.size()) {
        size_t n = std::min<size_t>(70000, src.size() - off);
        int64_t w = fnr_stream_send(s, src.data() + off, n, off + n == src.size());
        ASSERT_EQ(w, static_cast<int64_t>(n));
        off += n;
    }
    std::vector<Frame> frames = tx.drain();
    std::mt19937 rng(77);
    std::vector<Frame> dup(frames.begin(), frames.begin() + frames.size() / 3);
    frames.insert(frames.end(), dup.begin(), dup.end());
    std::shuffle(frames.begin(), frames.end(), rng);
    EXPECT_EQ(rx.deliver(frames), 0u);
    fnr_stream_t *r = rx.find(0);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> out(src.size() + 1);
    int fin = 0;
    EXPECT_EQ(fnr_stream_recv(r, out.data(), out.size(), &fin), static_cast<int64_t>(src.size()));
    out.resize(src.size());
    EXPECT_EQ(fin, 1);
    EXPECT_TRUE(out == src);
}

// ---- peer streams ----------------------------------------------------------------------------

TEST_F(StreamTest, PeerStreamsRegisterLowerNumbersAndIgnoreClosedOnes)
{
    Endpoint srv(FNR_CONN_TYPE_SERVER, 1000, 10000);
    fnr_stream_t *s8 = fnr_passive_create_stream(srv.conn, 8, nullptr);
    ASSERT_NE(s8, nullptr);
    EXPECT_NE(fnr_id_hash_find(srv.conn->passive_streams_hash, 0), nullptr);
    EXPECT_NE(fnr_id_hash_find(srv.conn->passive_streams_hash, 4), nullptr);
    EXPECT_EQ(srv.conn->cur_stream_id_bidi_remote, 2);
    fnr_stream_t *s4 = fnr_passive_create_stream(srv.conn, 4, nullptr);
    ASSERT_NE(s4, nullptr);
    EXPECT_EQ(srv.conn->cli_bidi_streams, 2u);
    fnr_destroy_stream(s4);
    EXPECT_EQ(g_rec.closed, std::vector<uint64_t>{4});
    EXPECT_EQ(fnr_passive_create_stream(srv.conn, 4, nullptr), nullptr);   // "already closed"
    EXPECT_EQ(srv.conn->conn_err, 0u);
    // Unidirectional numbers are their own sequence.
    EXPECT_NE(fnr_passive_create_stream(srv.conn, 2, nullptr), nullptr);
    EXPECT_EQ(srv.conn->cur_stream_id_uni_remote, 0);
}

TEST_F(StreamTest, LocalStreamsTakeTheRolesTypesAndStartWritable)
{
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 1000, 10000);
    Endpoint srv(FNR_CONN_TYPE_SERVER, 1000, 10000);
    cli.learn(srv);
    srv.learn(cli);
    struct Case {
        Endpoint *ep;
        bool uni;
        uint64_t ids[2];
    } cases[] = {{&cli, false, {0, 4}}, {&cli, true, {2, 6}}, {&srv, false, {1, 5}}, {&srv, true, {3, 7}}};
    for (const Case &c : cases) {
        for (uint64_t id : c.ids) {
            fnr_stream_t *s = fnr_stream_create_local(c.ep->conn, c.uni, nullptr);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->stream_id, id);
            EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);
            EXPECT_EQ(s->encrypt_level, FNR_ENC_LEV_1RTT);
        }
    }
    EXPECT_EQ(g_rec.created, 8);
    cli.conn->conn_state = FNR_CONN_STATE_CLOSING;
    EXPECT_EQ(fnr_stream_create_local(cli.conn, false, nullptr), nullptr);
}

TEST_F(StreamTest, RefusedStreamDiscardsDataButKeepsConnectionCreditMoving)
{
    Endpoint srv(FNR_CONN_TYPE_SERVER, 100000, 3000);
    g_rec.refuse_create = 1;
    fnr_stream_t *s = fnr_passive_create_stream(srv.conn, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_DISCARDED);
    std::vector<uint8_t> d = pattern(2000, 1);
    uint64_t we = 0;
    ASSERT_EQ(fnr_stream_recv_frame(s, 0, d.data(), d.size(), false, &we), 0);
    EXPECT_EQ(s->recv_frames_count, 0u);
    EXPECT_EQ(srv.conn->fc_data_read, 2000u);
    // Credit went back to the peer: the connection limit moved past the initial 3000.
    EXPECT_GT(srv.conn->fc_recv_window, 3000u);
    ASSERT_EQ(fnr_stream_recv_frame(s, 2000, d.data(), 500, true, &we), 0);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_CLOSING);
    g_now += 10000000;
    fnr_stream_close_timeout(srv.conn, g_now);
    EXPECT_EQ(srv.stream_count(), 0u);
    EXPECT_TRUE(g_rec.closed.empty());   // no close notice for a refused stream
}

// ---- sending ---------------------------------------------------------------------------------

TEST_F(StreamTest, SendResults)
{
    struct Case {
        const char *name;
        int setup;          // 0 none, 1 closing, 2 reset sent, 3 fin written, 4 no credit, 5 server before 1-RTT,
                            // 6 client without 0-RTT keys
        size_t len;
        int fin;
        int64_t want;
    } cases[] = {
        {"data", 0, 500, 0, 500},
        {"data_fin", 0, 500, 1, 500},
        {"bare_fin", 0, 0, 1, 0},
        {"closing", 1, 10, 0, FNR_ECLOSING},
        {"reset_sent", 2, 10, 0, FNR_ESTREAM_RESET},
        {"after_fin", 3, 10, 0, 0},
        {"no_credit", 4, 10, 0, FNR_EAGAIN},
        {"no_credit_bare_fin", 4, 0, 1, 0},
        {"server_before_1rtt", 5, 10, 0, FNR_EAGAIN},
        {"client_no_0rtt", 6, 10, 0, FNR_EAGAIN},
    };
    std::vector<uint8_t> d = pattern(500, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint ep(c.setup == 5 ? FNR_CONN_TYPE_SERVER : FNR_CONN_TYPE_CLIENT, 1000, 10000);
        Endpoint peer(FNR_CONN_TYPE_SERVER, c.setup == 4 ? 0 : 1000, 10000);
        ep.learn(peer);
        fnr_stream_t *s = fnr_stream_create_local(ep.conn, false, nullptr);
        ASSERT_NE(s, nullptr);
        switch (c.setup) {
        case 1: ep.conn->conn_state = FNR_CONN_STATE_CLOSING; break;
        case 2: s->send_state = FNR_SEND_STREAM_ST_RESET_SENT; break;
        case 3: ASSERT_EQ(fnr_stream_send(s, d.data(), 1, 1), 1); break;
        case 5:
        case 6: ep.conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT); break;
        default: break;
        }
        EXPECT_EQ(fnr_stream_send(s, d.data(), c.len, c.fin), c.want);
        if (c.want == static_cast<int64_t>(c.len) && c.len > 0) {
            std::vector<Frame> f = ep.drain();
            ASSERT_EQ(count_bit(f, FNR_FRAME_TYPE_STREAM), 1u);
            EXPECT_EQ(f[0].data, d);
            EXPECT_EQ(f[0].f.stream.fin, c.fin);
        }
        const bool done = c.want >= 0 && (c.fin || c.setup == 3);
        if (done || c.setup == 1 || c.setup == 2) {
            EXPECT_FALSE(s->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);
        }
        if (c.len > 0 && c.setup >= 4) {
            EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_WRITE_LIST) << "still wants to write";
        }
    }
}

// 0-RTT: a resumed client with 0-RTT keys writes 0-RTT packets (at most 30), keeps copies, stays
// within the remembered limits, and sends the copies again in 1-RTT after a rejection.
TEST_F(StreamTest, ZeroRttSendKeepsCopiesAndResendsAfterRejection)
{
    Endpoint cli(FNR_CONN_TYPE_CLIENT, 1 << 20, 1 << 20);
    Endpoint srv(FNR_CONN_TYPE_SERVER, 20000, 1 << 20);
    cli.learn(srv);   // remembered parameters
    cli.conn->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_CAN_SEND_1RTT);
    cli.conn->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
    cli.conn->version = FNR_VERSION_IDX_V1;
    fnr_cid_set_t scids, dcids;
    fnr_cid_set_init(&scids);
    fnr_cid_set_init(&dcids);
    ASSERT_EQ(fnr_cid_set_add_path(&scids, 0), 0);
    ASSERT_EQ(fnr_cid_set_add_path(&dcids, 0), 0);
    fnr_cid_t sc{}, dc{};
    sc.cid_len = dc.cid_len = 8;
    memset(sc.cid_buf, 0x5c, 8);
    memset(dc.cid_buf, 0xdc, 8);
    ASSERT_EQ(fnr_cid_set_insert_cid(&scids, &sc, FNR_CID_USED, 8, 0), 0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&dcids, &dc, FNR_CID_USED, 8, 0), 0);
    fnr_cid_copy(&scids.user_cid, &sc);
    fnr_cid_copy(&dcids.user_cid, &dc);
    cli.conn->scid_set = &scids;
    cli.conn->dcid_set = &dcids;
    struct CidGuard {
        fnr_cid_set_t *a, *b;
        ~CidGuard()
        {
            fnr_cid_set_destroy(a);
            fnr_cid_set_destroy(b);
        }
    } guard{&scids, &dcids};
    fnr_crypto_t *c = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
    ASSERT_NE(c, nullptr);
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(c, false, FNR_VERSION_IDX_V1, id, sizeof(id)), 0);
    cli.tls.crypto[FNR_ENC_LEV_0RTT] = c;
    cli.tls.resumed = 1;
    cli.conn->tls = &cli.tls;

    fnr_stream_t *s = fnr_stream_create_local(cli.conn, false, nullptr);
    std::vector<uint8_t> d = pattern(100000, 8);
    // The remembered stream limit (20000) bounds what goes out in 0-RTT.
    EXPECT_EQ(fnr_stream_send(s, d.data(), d.size(), 1), 20000);
    EXPECT_EQ(s->send_offset, 20000u);
    EXPECT_TRUE(cli.conn->conn_flag & FNR_CONN_FLAG_HAS_0RTT);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_HAS_0RTT);
    EXPECT_EQ(s->buffered_0rtt_bytes, 20000u);
    EXPECT_LE(cli.conn->zero_rtt_count, FNR_STREAM_MAX_0RTT_PACKETS);
    for (fnr_list_head_t *l = cli.q->send_list.next; l != &cli.q->send_list; l = l->next) {
        EXPECT_EQ(fnr_packet_out_from_link(l)->pkt_type, FNR_PTYPE_0RTT);
    }

    // The 0-RTT budget: with a larger limit, sending stops at 30 packets.
    s->send_max_data = 1 << 20;
    cli.conn->fc_send_window = 1 << 20;
    int64_t more = fnr_stream_send(s, d.data() + 20000, d.size() - 20000, 1);
    EXPECT_GT(more, 0);
    EXPECT_LT(more, static_cast<int64_t>(d.size() - 20000));
    EXPECT_EQ(cli.conn->zero_rtt_count, FNR_STREAM_MAX_0RTT_PACKETS);
    EXPECT_EQ(fnr_stream_send(s, d.data(), 1, 0), FNR_EAGAIN);
    const uint64_t sent_0rtt = s->send_offset;

    // Rejected: the connection drops the 0-RTT packets and resets the stream's send side.
    (void)cli.drain();
    cli.conn->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_0RTT_REJECT;
    cli.conn->conn_state = FNR_CONN_STATE_ESTABED;
    s->send_offset = 0;
    s->send_state = FNR_SEND_STREAM_ST_READY;
    cli.conn->fc_data_sent = 0;
    EXPECT_EQ(fnr_stream_write_buffed_data_to_packets(s), 0);
    EXPECT_TRUE(fnr_list_empty(&s->buffered_0rtt));
    EXPECT_EQ(s->send_offset, sent_0rtt);
    std::vector<Frame> frames = cli.drain();
    std::vector<uint8_t> got;
    for (const Frame &f : frames) {
        ASSERT_EQ(f.f.bit, FNR_FRAME_TYPE_STREAM);
        EXPECT_EQ(f.f.stream.offset, got.size());
        got.insert(got.end(), f.data.begin(), f.data.end());
    }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), d.begin()));
    EXPECT_EQ(got.size(), sent_0rtt);
}

// ---- reading ---------------------------------------------------------------------------------

TEST_F(StreamTest, ReadAfterResetGivesResetOnceStateAndCloses)
{
    Endpoint srv(FNR_CONN_TYPE_SERVER, 10000, 100000);
    fnr_stream_t *s = srv.find_or_open(2);   // the client's unidirectional stream
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> d = pattern(1000, 2);
    uint64_t we = 0;
    ASSERT_EQ(fnr_stream_recv_frame(s, 0, d.data(), 1000, false, &we), 0);
    ASSERT_EQ(fnr_stream_on_reset_recvd(s, 7, 1500, &we), 0);
    EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_RESET_RECVD);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_READ_LIST);
    EXPECT_EQ(srv.conn->fc_data_recved, 1500u);
    EXPECT_EQ(srv.conn->fc_data_read, 1500u);
    uint8_t buf[100];
    int fin = 0;
    EXPECT_EQ(fnr_stream_recv(s, buf, sizeof(buf), &fin), FNR_ESTREAM_RESET);
    EXPECT_EQ(s->recv_state, FNR_RECV_STREAM_ST_RESET_READ);
    EXPECT_FALSE(s->stream_flag & FNR_STREAM_FLAG_READ_LIST);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_CLOSING);
    EXPECT_EQ(srv.drain().size(), 0u);   // no answer on a receive-only stream
}

TEST_F(StreamTest, PartialReadStaysOnTheReadList)
{
    Endpoint srv(FNR_CONN_TYPE_SERVER, 10000, 100000);
    fnr_stream_t *s = srv.find_or_open(0);
    std::vector<uint8_t> d = pattern(1000, 2);
    uint64_t we = 0;
    ASSERT_EQ(fnr_stream_recv_frame(s, 0, d.data(), 1000, true, &we), 0);
    uint8_t buf[600];
    int fin = 0;
    EXPECT_EQ(fnr_stream_recv(s, buf, sizeof(buf), &fin), 600);
    EXPECT_EQ(fin, 0);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_READ_LIST);
    EXPECT_EQ(fnr_stream_recv(s, buf, sizeof(buf), &fin), 400);
    EXPECT_EQ(fin, 1);
    EXPECT_FALSE(s->stream_flag & FNR_STREAM_FLAG_READ_LIST);
    EXPECT_EQ(fnr_stream_recv(s, buf, sizeof(buf), &fin), 0);
    EXPECT_EQ(fin, 1);
    Endpoint other(FNR_CONN_TYPE_SERVER, 10000, 100000);
    fnr_stream_t *e = other.find_or_open(0);
    EXPECT_EQ(fnr_stream_recv(e, buf, sizeof(buf), &fin), FNR_EAGAIN);
}

// ---- walks -----------------------------------------------------------------------------------

TEST_F(StreamTest, WalksSurviveCallbacksThatDestroyStreams)
{
    Endpoint ep(FNR_CONN_TYPE_CLIENT, 1000, 10000);
    Endpoint peer(FNR_CONN_TYPE_SERVER, 1000, 10000);
    ep.learn(peer);
    fnr_stream_t *a = fnr_stream_create_local(ep.conn, false, nullptr);
    fnr_stream_t *b = fnr_stream_create_local(ep.conn, false, nullptr);
    fnr_stream_t *c = fnr_stream_create_local(ep.conn, false, nullptr);
    ASSERT_TRUE(a && b && c);
    g_rec.to_destroy = {b};   // a's notice destroys b, which is still waiting in the walk
    fnr_process_write_streams(ep.conn);
    EXPECT_EQ(g_rec.writes, 2);
    EXPECT_EQ(ep.conn->conn_err, 0u);

    // A blocked stream is skipped; a failing notice raises INTERNAL_ERROR and the walk goes on.
    a->stream_flag |= FNR_STREAM_FLAG_DATA_BLOCKED;
    g_rec.notify_result = -1;
    g_rec.writes = 0;
    fnr_process_write_streams(ep.conn);
    EXPECT_EQ(g_rec.writes, 1);
    EXPECT_EQ(ep.conn->conn_err, FNR_STREAM_ERR_INTERNAL);
    EXPECT_TRUE(ep.conn->conn_flag & FNR_CONN_FLAG_ERROR);

    // An empty slot ends the walk with INTERNAL_ERROR; nothing leaves the list.
    ep.conn->app_proto_cbs.stream_cbs.stream_write_notify = nullptr;
    fnr_process_write_streams(ep.conn);
    EXPECT_TRUE(a->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);
    EXPECT_TRUE(c->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);

    // Read walk.
    Endpoint srv(FNR_CONN_TYPE_SERVER, 1000, 10000);
    uint8_t byte = 1;
    uint64_t we = 0;
    fnr_stream_t *r1 = srv.find_or_open(0);
    fnr_stream_t *r2 = srv.find_or_open(4);
    ASSERT_EQ(fnr_stream_recv_frame(r1, 0, &byte, 1, false, &we), 0);
    ASSERT_EQ(fnr_stream_recv_frame(r2, 0, &byte, 1, false, &we), 0);
    g_rec = Recorder{};
    g_rec.to_destroy = {r2};
    fnr_process_read_streams(srv.conn);
    EXPECT_EQ(g_rec.reads, 1);
    EXPECT_EQ(srv.conn->conn_err, 0u);
}

// The writer builds packets only as far as the congestion windows' room (send_room): its last
// frame fills its packet, the rest of the data waits on the write list; a stream it held back
// is no application running dry (no app-limited check on its next send); with no room the write
// walk tells no stream to write.
uint64_t g_room = UINT64_MAX;
int g_app_limited_checks = 0;

struct RoomHooks {
    RoomHooks()
    {
        fnr_stream_conn_hooks_t h{};
        h.send_room = [](fnr_conn_t *) { return g_room; };
        h.check_paths_app_limited = [](fnr_conn_t *) { g_app_limited_checks++; };
        fnr_stream_set_conn_hooks(&h);
    }
    ~RoomHooks() { fnr_stream_set_conn_hooks(nullptr); }
};

TEST_F(StreamTest, WriterStopsAtTheWindowsRoom)
{
    RoomHooks hooks;
    Endpoint ep(FNR_CONN_TYPE_CLIENT, 1 << 20, 1 << 20);
    Endpoint peer(FNR_CONN_TYPE_SERVER, 1 << 20, 1 << 20);
    ep.learn(peer);
    fnr_stream_t *s = fnr_stream_create_local(ep.conn, false, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> d = pattern(20000, 5);

    g_room = 3000;
    g_app_limited_checks = 0;
    int64_t r = fnr_stream_send(s, d.data(), d.size(), 0);
    EXPECT_GT(r, 3000) << "the last frame was cut to the room";
    EXPECT_LT(r, 3000 + 1200);
    std::vector<Frame> f = ep.drain();
    EXPECT_EQ(count_bit(f, FNR_FRAME_TYPE_STREAM), 3u);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_HELD);
    EXPECT_EQ(g_app_limited_checks, 1);

    // The held data follows as the room opens: not application-limited.
    size_t off = static_cast<size_t>(r);
    r = fnr_stream_send(s, d.data() + off, d.size() - off, 0);
    ASSERT_GT(r, 0);
    off += static_cast<size_t>(r);
    EXPECT_EQ(g_app_limited_checks, 1);

    // With no room the send takes nothing and the walk tells no stream to write.
    g_room = 0;
    EXPECT_EQ(fnr_stream_send(s, d.data() + off, d.size() - off, 0), FNR_EAGAIN);
    fnr_stream_t *other = fnr_stream_create_local(ep.conn, false, nullptr);
    ASSERT_NE(other, nullptr);
    g_rec.writes = 0;
    fnr_process_write_streams(ep.conn);
    EXPECT_EQ(g_rec.writes, 0);
    EXPECT_TRUE(s->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);
    EXPECT_TRUE(other->stream_flag & FNR_STREAM_FLAG_WRITE_LIST);
    g_room = UINT64_MAX;
    fnr_process_write_streams(ep.conn);
    EXPECT_EQ(g_rec.writes, 2);

    // Everything taken: the next send after a pause is checked again.
    ASSERT_EQ(fnr_stream_send(s, d.data() + off, d.size() - off, 0), static_cast<int64_t>(d.size() - off));
    EXPECT_FALSE(s->stream_flag & FNR_STREAM_FLAG_HELD);
    ASSERT_EQ(fnr_stream_send(s, d.data(), 10, 0), 10);
    EXPECT_EQ(g_app_limited_checks, 2);
}

}  // namespace
