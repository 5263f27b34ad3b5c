// Tests of the crypto streams. Reassembly is checked against a real TLS server instance (a
// ClientHello cut into pieces must still be understood); the handshake tables are checked on
// their own and by two endpoints that run a whole handshake through CRYPTO frames in small
// packets delivered in reverse order.
#include "quic/transport/crypto_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/tls/tls.h"
#include "quic/transport/frame.h"
#include "tests/support/capture_log.h"
#include "tests/support/test_certs.h"

namespace {

using halyx::test::TestCerts;

using LogCapture = halyx::test::CaptureLog;

// What the commit callback keeps of a packet: its type and the bytes of the frame, with the unused
// room cut off.
struct Packet {
    uint32_t pkt_type;
    std::vector<uint8_t> bytes;
};

// A connection as far as crypto streams see it: state, flags, outgoing lists, packets.
struct Conn {
    fnr_conn_t *rec = nullptr;  // the record the TLS instance sets its flag bits in
    // Heads of the outgoing queues by encryption level. Three of them are wired into set; 0-RTT
    // gets none, as it carries no CRYPTO frames.
    fnr_list_head_t lists[FNR_ENC_LEV_MAX];
    // Points back into this object and into rec, which is why copying is deleted below: a copy
    // would still drive the original's lists and state.
    fnr_crypto_streams_t set{};
    std::vector<Packet> sent;
    std::vector<uint8_t> pending_packet;  // room handed out by new_packet
    // Bytes a new packet offers. Tests lower it to force more splitting or to leave no room for
    // data.
    size_t packet_room = 120;
    int packets_left = 1 << 30;           // new_packet fails once this reaches 0
    int wakeups = 0;
    // Connection errors reported through the last callback, in order, so tests can check how often
    // one was raised as well as which.
    std::vector<uint64_t> raised;
    // History of the connection state. It begins with the initial state and grows when the check
    // callback finds a different one, so a state seen twice in a row appears once.
    std::vector<fnr_conn_state_t> states;
    // What the check callback returns; a nonzero value plays a failing completion check.
    int check_result = 0;

    Conn(bool is_server, fnr_log_t *log) {
        // Zeroed memory is enough here: flags start at 0, and the tests use the record for its
        // state, flags and user_data without building a real connection.
        rec = static_cast<fnr_conn_t *>(std::calloc(1, sizeof(fnr_conn_t)));
        // TLS callbacks receive rec, not this object, and find their way back through this
        // pointer.
        rec->user_data = this;
        rec->conn_state = is_server ? FNR_CONN_STATE_S_INIT : FNR_CONN_STATE_C_INIT;
        for (auto &l : lists) {
            fnr_list_init(&l);
        }
        set.conn = this;
        set.ops = &kOps;
        set.log = log;
        set.is_server = is_server ? 1 : 0;
        // State and flags are shared by address, so a bit that a TLS callback sets in rec is what
        // the crypto streams read, and a test can place the connection in a state by writing to
        // rec.
        set.conn_state = &rec->conn_state;
        set.conn_flag = &rec->conn_flag;
        set.send_lists[FNR_ENC_LEV_INIT] = &lists[FNR_ENC_LEV_INIT];
        set.send_lists[FNR_ENC_LEV_HSK] = &lists[FNR_ENC_LEV_HSK];
        set.send_lists[FNR_ENC_LEV_1RTT] = &lists[FNR_ENC_LEV_1RTT];
        states.push_back(rec->conn_state);
    }
    // Streams and queued blocks go before the TLS instance. The record goes last because TLS was
    // given it as its callback argument and set points at its fields. In tests that never attach
    // TLS, the destroy call gets null.
    ~Conn() {
        fnr_destroy_crypto_streams(&set);
        for (auto &l : lists) {
            fnr_hs_buffer_list_free(&l);
        }
        fnr_tls_destroy(set.tls);
        std::free(rec);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // Plays the TLS layer handing over outgoing data. Blocks join at the tail, so they are sent in
    // the order queued; those still there at the end are freed by the destructor.
    void Queue(fnr_encrypt_level_t level, const std::vector<uint8_t> &bytes) {
        fnr_hs_buffer_t *b = fnr_hs_buffer_create(bytes.data(), bytes.size());
        fnr_list_add_tail(&b->list, &lists[level]);
    }

    static Conn *of(void *c) { return static_cast<Conn *>(c); }
    // Entries are positional and must follow the order of the ops struct: new packet, commit,
    // recycle, completion check, wakeup, raise error. Each first argument is set.conn, which is
    // this object.
    static inline const fnr_crypto_conn_ops_t kOps = {
        [](void *c, uint32_t, uint8_t **buf, uint8_t **end) {
            Conn *k = of(c);
            // Tests the old value and then decrements. With 2 left, the calls see 2, 1 and 0, so
            // two succeed and the third fails. The counter then goes on below zero and keeps
            // failing until a test sets it again.
            if (k->packets_left-- <= 0) {
                return static_cast<int>(FNR_ENOPACKET);
            }
            // The sender writes straight into this vector, so the pointers handed out hold until
            // the vector is next changed by a commit, a recycle or another new packet.
            k->pending_packet.assign(k->packet_room, 0);
            *buf = k->pending_packet.data();
            *end = k->pending_packet.data() + k->pending_packet.size();
            return 0;
        },
        [](void *c, uint32_t pkt_type, size_t frame_len, uint64_t, size_t) {
            Conn *k = of(c);
            // Cuts the packet from its full room to the frame's length. Frames relies on this when
            // it demands that the parser consume the whole packet.
            k->pending_packet.resize(frame_len);
            k->sent.push_back({pkt_type, k->pending_packet});
        },
        [](void *c, uint32_t) { of(c)->pending_packet.clear(); },
        [](void *c) {
            Conn *k = of(c);
            // The constructor has pushed one state already, so back() has an element to look at.
            if (k->states.back() != k->rec->conn_state) {
                k->states.push_back(k->rec->conn_state);
            }
            return k->check_result;
        },
        [](void *c) { of(c)->wakeups++; },
        [](void *c, uint64_t err) { of(c)->raised.push_back(err); },
    };
};

// ---- sending -------------------------------------------------------------------------------

struct Frame {
    uint64_t offset;
    std::vector<uint8_t> data;
};

// Turns packets back into stream offsets and data. A packet that does not parse to its exact
// length fails the expectation; one with a parse error is also left out, so the caller's later
// comparisons fail instead of reading bad data.
std::vector<Frame> Frames(const std::vector<Packet> &packets) {
    std::vector<Frame> out;
    for (const Packet &p : packets) {
        fnr_frame_crypto_t f{};
        int n = fnr_parse_crypto_frame(p.bytes.data(), p.bytes.data() + p.bytes.size(), &f);
        EXPECT_EQ(n, static_cast<int>(p.bytes.size()));  // one frame per packet, nothing else
        if (n > 0) {
            // Copies the bytes, so the frames stay usable after the packets are gone.
            out.push_back({f.offset, std::vector<uint8_t>(f.data, f.data + f.length)});
        }
    }
    return out;
}

// A pattern that steps by 7 modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, a value comes back
// only after 256 bytes, so a chunk sent twice or shifted by less than that shows in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

TEST(CryptoStreamSend, OneFramePerPacketAtRunningOffsets) {
    LogCapture log;
    Conn k(false, &log.log);
    fnr_crypto_stream_t *s = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> a = Bytes(300, 1), b = Bytes(0, 0), c = Bytes(5, 9);
    k.Queue(FNR_ENC_LEV_INIT, a);
    k.Queue(FNR_ENC_LEV_INIT, b);  // an empty block is just freed
    k.Queue(FNR_ENC_LEV_INIT, c);
    ASSERT_EQ(fnr_crypto_stream_send(s, &k.lists[FNR_ENC_LEV_INIT], FNR_PTYPE_INIT), 0);
    EXPECT_TRUE(fnr_list_empty(&k.lists[FNR_ENC_LEV_INIT]));
    // 300 + 0 + 5: the empty block moves the offset by nothing.
    EXPECT_EQ(s->send_offset, 305u);

    std::vector<uint8_t> all;
    uint64_t expect_offset = 0;
    for (const Frame &f : Frames(k.sent)) {
        // Each frame must begin where the one before it ended, even across the border between two
        // blocks.
        EXPECT_EQ(f.offset, expect_offset);
        expect_offset += f.data.size();
        all.insert(all.end(), f.data.begin(), f.data.end());
    }
    std::vector<uint8_t> want = a;
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(all, want);
    // Type, offset and length take at least 3 of the 120 bytes, leaving at most 117 for data. The
    // first block therefore needs three packets, and the 5-byte block goes into a fourth.
    EXPECT_GT(k.sent.size(), 3u);  // 300 bytes do not fit one 120-byte packet
    for (const Packet &p : k.sent) {
        EXPECT_EQ(p.pkt_type, FNR_PTYPE_INIT);
    }
}

// Two packets go out before the supply ends in the middle of the 500-byte block. The second call
// has to resume at the first unsent byte with the running offset, not start the block over.
TEST(CryptoStreamSend, NoPacketKeepsTheUnsentRestForTheNextCall) {
    LogCapture log;
    Conn k(false, &log.log);
    fnr_crypto_stream_t *s = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_HSK, nullptr);
    std::vector<uint8_t> a = Bytes(500, 3);
    k.Queue(FNR_ENC_LEV_HSK, a);
    k.packets_left = 2;
    EXPECT_EQ(fnr_crypto_stream_send(s, &k.lists[FNR_ENC_LEV_HSK], FNR_PTYPE_HSK), FNR_ENOPACKET);
    EXPECT_EQ(k.sent.size(), 2u);
    // The counter stands below zero after the failed call, so it must be refilled before the
    // retry.
    k.packets_left = 1 << 30;
    ASSERT_EQ(fnr_crypto_stream_send(s, &k.lists[FNR_ENC_LEV_HSK], FNR_PTYPE_HSK), 0);
    // Nothing sent twice, nothing lost: the stream is exactly the block.
    std::vector<uint8_t> all;
    uint64_t expect_offset = 0;
    for (const Frame &f : Frames(k.sent)) {
        EXPECT_EQ(f.offset, expect_offset);
        expect_offset += f.data.size();
        all.insert(all.end(), f.data.begin(), f.data.end());
    }
    EXPECT_EQ(all, a);
}

TEST(CryptoStreamSend, PacketTooSmallForAFrameIsRecycled) {
    LogCapture log;
    Conn k(false, &log.log);
    fnr_crypto_stream_t *s = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    k.Queue(FNR_ENC_LEV_INIT, Bytes(10, 0));
    k.packet_room = 3;  // type, offset, length: no room for a data byte
    EXPECT_EQ(fnr_crypto_stream_send(s, &k.lists[FNR_ENC_LEV_INIT], FNR_PTYPE_INIT), FNR_ENOBUF);
    EXPECT_TRUE(k.sent.empty());
    // The recycle callback empties this vector. If the sender had merely dropped the packet, its 3
    // bytes would still be here.
    EXPECT_TRUE(k.pending_packet.empty());
    EXPECT_FALSE(fnr_list_empty(&k.lists[FNR_ENC_LEV_INIT]));
    // Block and offset are untouched, so a later call with a roomier packet could send the same
    // data from the start.
    EXPECT_EQ(s->send_offset, 0u);
}

// ---- receive limits ------------------------------------------------------------------------

TEST(CryptoStreamRecv, Limits) {
    LogCapture log;
    Conn k(true, &log.log);
    fnr_crypto_stream_t *s = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> ten = Bytes(10, 0);

    // How far ahead a frame may end.
    s->next_read_offset = 100;
    // The limit applies to where a frame ends, counted from next_read_offset. This one ends
    // exactly at 100 + FNR_CRYPTO_MAX_AHEAD and is taken; starting one byte later puts the end one
    // past the limit.
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 100 + FNR_CRYPTO_MAX_AHEAD - 10, ten.data(), 10), 0);
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 100 + FNR_CRYPTO_MAX_AHEAD - 9, ten.data(), 10), FNR_ELIMIT);
    // Bytes already delivered are dropped without counting.
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 90, ten.data(), 10), 0);
    EXPECT_EQ(s->recv_frames_count, 1u);
    EXPECT_EQ(s->recv_buffered_bytes, 10u);
    // A level that has a stream refuses a second one, so the old stream must go before a fresh one
    // with zeroed counters can be made.
    fnr_destroy_crypto_stream(s);

    // How many frames may wait.
    s = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    for (uint32_t i = 0; i < FNR_CRYPTO_MAX_FRAMES; ++i) {
        // Offsets 1, 3, 5 and so on leave a gap before each one-byte frame, and byte 0 is missing,
        // so no frame can be joined to another or delivered and they all keep waiting.
        ASSERT_EQ(fnr_crypto_stream_insert_frame(s, 1 + 2 * i, ten.data(), 1), 0) << i;
    }
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 5000, ten.data(), 1), FNR_ELIMIT);
    fnr_destroy_crypto_stream(s);

    // How many bytes may wait.
    s = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    std::vector<uint8_t> half(FNR_CRYPTO_MAX_BUFFERED / 2, 0x55);
    // Starts at 1 because the missing byte 0 keeps the data buffered. The two halves fill the
    // allowance exactly, so a single further byte is refused.
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 1, half.data(), half.size()), 0);
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 1 + half.size(), half.data(), half.size()), 0);
    EXPECT_EQ(s->recv_buffered_bytes, FNR_CRYPTO_MAX_BUFFERED);
    EXPECT_EQ(fnr_crypto_stream_insert_frame(s, 1 + 2 * half.size(), ten.data(), 1), FNR_ELIMIT);
    // The same error code serves the different limits; the log line tells that the byte limit was
    // the one hit.
    EXPECT_TRUE(log.has("|crypto buffer exceeded|"));
}

// ---- reassembly into TLS -------------------------------------------------------------------

class CryptoStreamTls : public ::testing::Test {
protected:
    // Certificates are made once and shared by the tests of the suite through a static pointer,
    // while the TLS contexts are created anew for each test.
    static void SetUpTestSuite() {
        certs_ = new TestCerts();
        ASSERT_TRUE(certs_->ok()) << certs_->error();
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        // Held in local strings because the config takes pointers to writable characters. They
        // must live until the contexts have been created at the end of this function.
        std::string cert = certs_->server_cert();
        std::string key = certs_->server_key();
        fnr_engine_ssl_config_t cfg{};
        cfg.cert_file = cert.data();
        cfg.private_key_file = key.data();
        // One set of callbacks serves both roles. Their user argument is the record passed to
        // fnr_tls_create, and its user_data leads to the right Conn.
        fnr_tls_callbacks_t cbs{};
        cbs.crypto_data_cb = [](fnr_encrypt_level_t level, const uint8_t *data, size_t len, void *ud) {
            Conn *k = Conn::of(static_cast<fnr_conn_t *>(ud)->user_data);
            // TLS output is just queued here; it leaves as CRYPTO frames when the level's stream
            // is next written.
            k->Queue(level, std::vector<uint8_t>(data, data + len));
            return 0;
        };
        cbs.handshake_completed_cb = [](void *ud) {
            // The crypto streams see this bit through set.conn_flag, and it lets a client in the
            // handshake state become established.
            static_cast<fnr_conn_t *>(ud)->conn_flag |= FNR_CONN_FLAG_TLS_HSK_CMPTD;
        };
        cbs.session_cb = [](const char *, size_t, void *ud) {
            // Adds a thousand where an ordinary wakeup adds one, so a single counter also tells
            // whether a session ticket arrived.
            Conn::of(static_cast<fnr_conn_t *>(ud)->user_data)->wakeups += 1000;  // seen below
        };
        sctx_ = fnr_tls_ctx_create(FNR_ENGINE_SERVER, &cfg, &cbs, &log_.log);
        cctx_ = fnr_tls_ctx_create(FNR_ENGINE_CLIENT, nullptr, &cbs, &log_.log);
        ASSERT_NE(sctx_, nullptr);
        ASSERT_NE(cctx_, nullptr);
        // Matches the protocol name that AttachTls gives to the connections.
        ASSERT_EQ(fnr_tls_ctx_register_alpn(sctx_, "h3", 2), 0);
    }
    void TearDown() override {
        // By now the Conn objects, which are locals of the test bodies, have been destroyed along
        // with their TLS instances, so no instance outlives its context.
        fnr_tls_ctx_destroy(sctx_);
        fnr_tls_ctx_destroy(cctx_);
    }

    void AttachTls(Conn &k) {
        // Static, so the pointer stored in the config stays valid after this helper returns.
        static const uint8_t kTp[] = {0x01, 0x02, 0x03};
        fnr_tls_config_t cfg{};
        cfg.alpn = "h3";
        cfg.trans_params = kTp;
        cfg.trans_params_len = sizeof(kTp);
        // The last argument comes back as ud in the callbacks, so it must be the record and not
        // the Conn itself.
        k.set.tls = fnr_tls_create(k.set.is_server ? sctx_ : cctx_, &cfg, &log_.log, k.rec);
        ASSERT_NE(k.set.tls, nullptr);
    }

    // A ClientHello as the client's TLS instance makes it.
    std::vector<uint8_t> ClientHello() {
        Conn client(false, &log_.log);
        AttachTls(client);
        fnr_cid_t dcid{};
        dcid.cid_len = 8;
        // Starting a client makes TLS write its first message, which the data callback puts on the
        // INIT list read below.
        EXPECT_EQ(fnr_tls_init(client.set.tls, 1, &dcid), 0);
        std::vector<uint8_t> hello;
        fnr_list_head_t *l = &client.lists[FNR_ENC_LEV_INIT];
        for (fnr_list_head_t *n = l->next; n != l; n = n->next) {
            // The cast from list node to buffer works because the link sits at the very start of
            // the buffer struct; moving that member would break it.
            auto *b = reinterpret_cast<fnr_hs_buffer_t *>(n);
            hello.insert(hello.end(), b->data, b->data + b->data_len);
        }
        // The bytes were copied out of the blocks, which are freed together with the temporary
        // client on return.
        return hello;
    }

    static inline TestCerts *certs_ = nullptr;
    LogCapture log_;
    fnr_tls_ctx_t *sctx_ = nullptr;
    fnr_tls_ctx_t *cctx_ = nullptr;
};

// A half-open range of the message: begin is included, end is not.
struct Piece {
    size_t begin, end;  // end 0 means the end of the message
};

struct ReassemblyCase {
    const char *name;
    std::vector<Piece> pieces;
    size_t delivered_after;  // index of the piece after which everything is in order
};

TEST_F(CryptoStreamTls, OutOfOrderAndOverlappingPiecesReassemble) {
    const std::vector<uint8_t> hello = ClientHello();
    // The cases cut at offsets up to 150, so the message has to be longer than that for a last
    // piece to hold data.
    ASSERT_GT(hello.size(), 160u);
    // In "overlapping", the first three pieces cover byte 20 to the end, so nothing can be
    // delivered. Piece 3 brings bytes 0 to 49, closes the gap and releases the whole message.
    // Piece 4 is then a late duplicate that must change nothing.
    const std::vector<ReassemblyCase> cases = {
        {"in_order", {{0, 50}, {50, 0}}, 1},
        {"reversed", {{150, 0}, {100, 150}, {50, 100}, {0, 50}}, 3},
        {"overlapping", {{30, 150}, {20, 40}, {120, 0}, {0, 50}, {0, 10}}, 3},
        {"inside_a_bigger_one", {{10, 20}, {30, 0}, {0, 40}}, 2},
        {"duplicate_start_then_rest", {{0, 50}, {0, 50}, {50, 0}}, 2},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Conn server(true, &log_.log);
        AttachTls(server);
        fnr_cid_t dcid{};
        dcid.cid_len = 8;
        ASSERT_EQ(fnr_tls_init(server.set.tls, 1, &dcid), 0);
        fnr_crypto_stream_t *s = fnr_create_crypto_stream(&server.set, FNR_ENC_LEV_INIT, nullptr);
        ASSERT_NE(s, nullptr);
        for (size_t i = 0; i < tc.pieces.size(); ++i) {
            size_t b = tc.pieces[i].begin;
            size_t e = tc.pieces[i].end == 0 ? hello.size() : tc.pieces[i].end;
            ASSERT_EQ(fnr_crypto_stream_insert_frame(s, b, hello.data() + b, e - b), 0);
            ASSERT_EQ(fnr_read_crypto_stream(s), 0);
            // Before the completing piece some data may already have been read: "in_order" stands
            // at offset 50 after its first piece. So the check is that the end is not reached and
            // that TLS has produced no answer yet.
            if (i < tc.delivered_after) {
                EXPECT_LT(s->next_read_offset, hello.size()) << i;
                EXPECT_TRUE(fnr_list_empty(&server.lists[FNR_ENC_LEV_INIT])) << i;
            }
        }
        EXPECT_EQ(s->next_read_offset, hello.size());
        // Both counters must return to zero, also for frames that were partly or wholly
        // duplicates; leftovers would use up the receive limits.
        EXPECT_EQ(s->recv_frames_count, 0u);
        EXPECT_EQ(s->recv_buffered_bytes, 0u);
        // The server understood the ClientHello: its ServerHello is queued.
        EXPECT_FALSE(fnr_list_empty(&server.lists[FNR_ENC_LEV_INIT]));
        // The bit that a server's INIT write waits for, set here by the TLS layer itself.
        EXPECT_NE(server.rec->conn_flag & FNR_CONN_FLAG_TLS_READ_ABOVE_INIT, 0u);
    }
}

TEST_F(CryptoStreamTls, BytesTheTlsLayerRefusesFailTheRead) {
    Conn server(true, &log_.log);
    AttachTls(server);
    fnr_cid_t dcid{};
    dcid.cid_len = 8;
    ASSERT_EQ(fnr_tls_init(server.set.tls, 1, &dcid), 0);
    fnr_crypto_stream_t *s = fnr_create_crypto_stream(&server.set, FNR_ENC_LEV_INIT, nullptr);
    const uint8_t junk[] = {0x01, 0x00, 0x00, 0x02, 0xff, 0xff};
    // Inserting looks at offsets and limits, not at content, so the bad message is accepted here
    // and fails when the read hands it to TLS. The caller gets FNR_EFRAME, while the TLS layer's
    // own code goes to the log.
    ASSERT_EQ(fnr_crypto_stream_insert_frame(s, 0, junk, sizeof(junk)), 0);
    EXPECT_EQ(fnr_read_crypto_stream(s), FNR_EFRAME);
    EXPECT_TRUE(log_.has("|fnr_tls_process_crypto_data error: -742|"));
}

// Two endpoints, each step: deliver the peer's packets (newest first, and only once the
// receiver has the level's read keys, as undecryptable packets wait), then the read walk, then
// the write walk.
TEST_F(CryptoStreamTls, HandshakeThroughCryptoFramesReachesEstablishedOnBothSides) {
    Conn client(false, &log_.log);
    Conn server(true, &log_.log);
    // Smaller packets split the handshake messages into more pieces, which gives the reversed
    // delivery more to reorder.
    client.packet_room = server.packet_room = 90;
    AttachTls(client);
    AttachTls(server);
    // The client speaks first, so its INIT stream has to exist before the first step. The server's
    // streams are created as packets arrive.
    ASSERT_NE(fnr_create_crypto_stream(&client.set, FNR_ENC_LEV_INIT, nullptr), nullptr);
    fnr_cid_t dcid{};
    dcid.cid_len = 8;
    // Both sides need the same connection ID because QUIC derives the Initial keys from it.
    ASSERT_EQ(fnr_tls_init(client.set.tls, 1, &dcid), 0);
    ASSERT_EQ(fnr_tls_init(server.set.tls, 1, &dcid), 0);

    auto level_of = [](uint32_t pkt_type) {
        return pkt_type == FNR_PTYPE_INIT ? FNR_ENC_LEV_INIT
               : pkt_type == FNR_PTYPE_HSK ? FNR_ENC_LEV_HSK
                                            : FNR_ENC_LEV_1RTT;
    };
    std::vector<Packet> in_flight[2];  // to client, to server
    auto deliver = [&](Conn &to, std::vector<Packet> &queue) {
        std::vector<Packet> waiting;
        // Newest first. Packets held back are reversed again at the end, so the queue keeps
        // sending order and later packets can be appended. From 1, 2, 3 the loop sees 3, 2, 1; if
        // 3 and 2 wait, they are stored as 2, 3.
        std::reverse(queue.begin(), queue.end());
        for (Packet &p : queue) {
            fnr_encrypt_level_t level = level_of(p.pkt_type);
            // The third argument asks for the receiving side's key. A packet set aside here is not
            // tried again until the next delivery, even if a later packet in this loop brings the
            // key.
            if (!fnr_tls_is_key_ready(to.set.tls, level, 0)) {
                waiting.push_back(std::move(p));
                continue;
            }
            fnr_crypto_stream_t *s = to.set.stream[level];
            if (s == nullptr) {
                s = fnr_create_crypto_stream(&to.set, level, nullptr);
            }
            for (const Frame &f : Frames({p})) {
                ASSERT_EQ(fnr_crypto_stream_insert_frame(s, f.offset, f.data.data(), f.data.size()), 0);
            }
            ASSERT_EQ(fnr_read_crypto_stream(s), 0);
            // The read above feeds TLS; this mark makes the read walk of the receiver's next step
            // visit the stream and move the connection state.
            fnr_crypto_stream_mark_readable(s);
            // The next level's stream exists once this level's data was taken in.
            if (level == FNR_ENC_LEV_INIT && to.set.stream[FNR_ENC_LEV_HSK] == nullptr) {
                (void)fnr_create_crypto_stream(&to.set, FNR_ENC_LEV_HSK, nullptr);
            } else if (level == FNR_ENC_LEV_HSK && to.set.stream[FNR_ENC_LEV_1RTT] == nullptr) {
                (void)fnr_create_crypto_stream(&to.set, FNR_ENC_LEV_1RTT, nullptr);
            }
        }
        std::reverse(waiting.begin(), waiting.end());
        queue = std::move(waiting);
    };
    auto step = [&](Conn &k, std::vector<Packet> &out) {
        // Reading goes first because its transitions name the level to write at, and the write
        // walk can then send the answer in the same step.
        fnr_process_crypto_read_streams(&k.set);
        fnr_process_crypto_write_streams(&k.set);
        out.insert(out.end(), k.sent.begin(), k.sent.end());
        k.sent.clear();
    };
    // Ten rounds are an upper bound, not an exact count. The empty queues checked at the end show
    // that nothing was still on its way or waiting for a key.
    for (int round = 0; round < 10; ++round) {
        step(client, in_flight[1]);
        deliver(server, in_flight[1]);
        step(server, in_flight[0]);
        deliver(client, in_flight[0]);
    }
    EXPECT_TRUE(client.raised.empty());
    EXPECT_TRUE(server.raised.empty());
    // The whole history is compared, so a skipped or additional state fails even if both sides end
    // up established.
    EXPECT_EQ(client.states, (std::vector<fnr_conn_state_t>{
                                 FNR_CONN_STATE_C_INIT, FNR_CONN_STATE_C_INITIAL_SENT, FNR_CONN_STATE_C_INITIAL_RECVD,
                                 FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_CONN_STATE_ESTABED}));
    EXPECT_EQ(server.states, (std::vector<fnr_conn_state_t>{
                                 FNR_CONN_STATE_S_INIT, FNR_CONN_STATE_S_INITIAL_RECVD, FNR_CONN_STATE_S_INITIAL_SENT,
                                 FNR_CONN_STATE_S_HANDSHAKE_SENT, FNR_CONN_STATE_ESTABED}));
    EXPECT_TRUE(fnr_tls_is_handshake_completed(client.set.tls));
    EXPECT_TRUE(fnr_tls_is_handshake_completed(server.set.tls));
    // The server's session ticket travelled in 1-RTT CRYPTO frames and reached the client.
    EXPECT_GE(client.wakeups, 1000);
    for (auto &q : in_flight) {
        EXPECT_TRUE(q.empty());
    }
}

// ---- state tables --------------------------------------------------------------------------

struct ReadRow {
    fnr_encrypt_level_t level;
    fnr_conn_state_t state;
    int result;
    fnr_conn_state_t next;  // == state when unchanged
    // Level at which writing should follow, or -1 for none.
    int write_level;
};

TEST(CryptoStreamTables, Read) {
    // Handshake data takes a server to established once it has sent its own flight, but merely to
    // S_HANDSHAKE_RECVD before that. 1-RTT data is legal in the established state and refused in
    // C_HANDSHAKE_RECVD, and the 0-RTT level is refused even when established.
    const ReadRow rows[] = {
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INIT, 0, FNR_CONN_STATE_S_INITIAL_RECVD, FNR_ENC_LEV_INIT},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_C_INITIAL_SENT, 0, FNR_CONN_STATE_C_INITIAL_RECVD, FNR_ENC_LEV_INIT},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_ESTABED, 0, FNR_CONN_STATE_ESTABED, -1},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_INITIAL_RECVD, 0, FNR_CONN_STATE_S_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_INITIAL_SENT, 0, FNR_CONN_STATE_S_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_HANDSHAKE_SENT, 0, FNR_CONN_STATE_ESTABED, FNR_ENC_LEV_1RTT},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_INITIAL_SENT, 0, FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_INITIAL_RECVD, 0, FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_HANDSHAKE_RECVD, 0, FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_ENC_LEV_HSK},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_ESTABED, 0, FNR_CONN_STATE_ESTABED, -1},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_ESTABED, 0, FNR_CONN_STATE_ESTABED, -1},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_C_HANDSHAKE_RECVD, FNR_ELEVEL, FNR_CONN_STATE_C_HANDSHAKE_RECVD, -1},
        {FNR_ENC_LEV_0RTT, FNR_CONN_STATE_ESTABED, FNR_ELEVEL, FNR_CONN_STATE_ESTABED, -1},
    };
    for (const ReadRow &r : rows) {
        SCOPED_TRACE(std::to_string(r.level) + "/" + fnr_conn_state_to_str(r.state));
        fnr_crypto_read_transition_t t = fnr_crypto_read_transition(r.level, r.state);
        EXPECT_EQ(t.result, r.result);
        // next_state counts only when changes is set; otherwise the state the row started from is
        // the one expected.
        EXPECT_EQ(t.changes ? t.next_state : r.state, r.next);
        EXPECT_EQ(t.write_level, r.write_level);
    }
}

struct WriteRow {
    fnr_encrypt_level_t level;
    fnr_conn_state_t state;
    // Inputs passed to the transition function next to level and state. The two S_INITIAL_RECVD
    // rows differ in bit27 alone: without it the write waits, with it the data goes out.
    bool server, bit27, hsk_done;
    int result;
    bool wait;
    fnr_conn_state_t next;
    // Numeric encryption level to send at: 0 for INIT, 2 for handshake, 3 for 1-RTT, and -1 when
    // nothing is to be sent.
    int send_level;
    // True in the row where a server sends its INIT data, since its handshake data has to follow.
    bool mark_hsk;
};

TEST(CryptoStreamTables, Write) {
    // The two C_HANDSHAKE_RECVD rows send at level 2 alike, but the client becomes established
    // only in the one where the handshake is done. A result of FNR_ELEVEL goes with no state
    // change and no send level.
    const WriteRow rows[] = {
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_C_INIT, false, false, false, 0, false, FNR_CONN_STATE_C_INITIAL_SENT, 0, false},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_C_INITIAL_RECVD, false, true, false, 0, false, FNR_CONN_STATE_C_INITIAL_RECVD, 0,
         false},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INITIAL_RECVD, true, false, false, 0, true, FNR_CONN_STATE_S_INITIAL_RECVD, -1,
         false},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INITIAL_RECVD, true, true, false, 0, false, FNR_CONN_STATE_S_INITIAL_SENT, 0,
         true},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_C_INITIAL_SENT, false, false, false, 0, false, FNR_CONN_STATE_C_INITIAL_SENT, -1,
         false},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_INITIAL_SENT, true, true, false, 0, false, FNR_CONN_STATE_S_HANDSHAKE_SENT, 2,
         false},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_HANDSHAKE_RECVD, false, true, false, 0, false, FNR_CONN_STATE_C_HANDSHAKE_RECVD,
         2, false},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_HANDSHAKE_RECVD, false, true, true, 0, false, FNR_CONN_STATE_ESTABED, 2, false},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_ESTABED, false, true, true, 0, false, FNR_CONN_STATE_ESTABED, -1, false},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_ESTABED, true, true, true, 0, false, FNR_CONN_STATE_ESTABED, 3, false},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_S_HANDSHAKE_SENT, true, true, true, FNR_ELEVEL, false,
         FNR_CONN_STATE_S_HANDSHAKE_SENT, -1, false},
        {FNR_ENC_LEV_0RTT, FNR_CONN_STATE_ESTABED, false, true, true, FNR_ELEVEL, false, FNR_CONN_STATE_ESTABED, -1,
         false},
    };
    for (const WriteRow &r : rows) {
        SCOPED_TRACE(std::to_string(r.level) + "/" + fnr_conn_state_to_str(r.state));
        fnr_crypto_write_transition_t t = fnr_crypto_write_transition(r.level, r.state, r.server, r.bit27, r.hsk_done);
        EXPECT_EQ(t.result, r.result);
        EXPECT_EQ(t.wait, r.wait);
        EXPECT_EQ(t.changes ? t.next_state : r.state, r.next);
        EXPECT_EQ(t.send_level, r.send_level);
        EXPECT_EQ(t.mark_hsk_writable, r.mark_hsk);
    }
}

// ---- callbacks and walks -------------------------------------------------------------------

TEST(CryptoStreamCallbacks, ServerInitWriteWaitsForTheTlsReadLevel) {
    LogCapture log;
    Conn k(true, &log.log);
    // The state is set directly because no TLS instance takes part in this test.
    k.rec->conn_state = FNR_CONN_STATE_S_INITIAL_RECVD;
    fnr_crypto_stream_t *init = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    fnr_crypto_stream_t *hsk = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_HSK, nullptr);
    EXPECT_EQ(init->stream_flag, 0u);  // a server's streams start idle
    fnr_crypto_stream_mark_writable(init);
    k.Queue(FNR_ENC_LEV_INIT, Bytes(20, 0));
    // Repeated to show that waiting does not use up the request: the stream stays marked, and no
    // packet goes out or state moves however often the walk runs.
    for (int i = 0; i < 3; ++i) {
        fnr_process_crypto_write_streams(&k.set);
        EXPECT_TRUE(k.sent.empty());
        EXPECT_NE(init->stream_flag & FNR_CRYPTO_STREAM_WANT_WRITE, 0u);  // asked again next step
        EXPECT_EQ(k.rec->conn_state, FNR_CONN_STATE_S_INITIAL_RECVD);
    }
    k.rec->conn_flag |= FNR_CONN_FLAG_TLS_READ_ABOVE_INIT;
    // Calls the callback directly instead of the walk, so its return value can be checked and the
    // mark it leaves on hsk is seen before a walk could act on it.
    ASSERT_EQ(fnr_crypto_stream_on_write(init), 0);
    EXPECT_EQ(k.sent.size(), 1u);
    EXPECT_EQ(init->stream_flag & FNR_CRYPTO_STREAM_WANT_WRITE, 0u);
    EXPECT_NE(hsk->stream_flag & FNR_CRYPTO_STREAM_WANT_WRITE, 0u);
    EXPECT_EQ(k.rec->conn_state, FNR_CONN_STATE_S_INITIAL_SENT);
}

TEST(CryptoStreamCallbacks, FailuresLeaveStateAndRaiseInternalError) {
    LogCapture log;
    Conn k(false, &log.log);
    fnr_crypto_stream_t *init = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr);
    EXPECT_NE(init->stream_flag & FNR_CRYPTO_STREAM_WANT_WRITE, 0u);  // a client's starts writable
    EXPECT_GT(k.wakeups, 0);
    k.Queue(FNR_ENC_LEV_INIT, Bytes(20, 0));

    // A send failure: state and flags unchanged.
    k.packets_left = 0;
    fnr_process_crypto_write_streams(&k.set);
    EXPECT_EQ(k.rec->conn_state, FNR_CONN_STATE_C_INIT);
    EXPECT_NE(init->stream_flag & FNR_CRYPTO_STREAM_WANT_WRITE, 0u);
    // The value 1 is QUIC's INTERNAL_ERROR. The queued data and the write mark remain, so the send
    // could be tried again.
    EXPECT_EQ(k.raised, std::vector<uint64_t>{1});
    EXPECT_TRUE(log.has("|fnr_crypto_stream_send error|"));
    EXPECT_TRUE(log.has("|stream_write_notify crypto err:-624|"));

    // A 1-RTT CRYPTO frame before the handshake is done (a session ticket, say).
    k.rec->conn_state = FNR_CONN_STATE_C_HANDSHAKE_RECVD;
    fnr_crypto_stream_t *app = fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_1RTT, nullptr);
    fnr_crypto_stream_mark_readable(app);
    // A client's streams start out wanting to write. That mark is removed here and on init, so the
    // error raised next can come only from reading app.
    app->stream_flag &= ~FNR_CRYPTO_STREAM_WANT_WRITE;
    init->stream_flag = 0;
    EXPECT_EQ(fnr_crypto_stream_on_read(app), FNR_ELEVEL);
    fnr_process_crypto_read_streams(&k.set);
    EXPECT_EQ(k.rec->conn_state, FNR_CONN_STATE_C_HANDSHAKE_RECVD);
    // Just one more error, although the read failed twice: the direct call returns its error to
    // the caller, and it is the walk that raises it on the connection.
    EXPECT_EQ(k.raised, (std::vector<uint64_t>{1, 1}));
    EXPECT_TRUE(log.has("|illegal encrypt_level:3|"));
    EXPECT_TRUE(log.has("|stream_read_notify crypto err:-605|"));

    // The completion check's error is passed on after the state moved.
    k.packets_left = 1 << 30;
    k.rec->conn_state = FNR_CONN_STATE_C_INIT;
    k.check_result = -614;
    // The block was sent and the state moved before the check ran, so its error is returned
    // without undoing either. The code -614 is simply the value planted above.
    EXPECT_EQ(fnr_crypto_stream_on_write(init), -614);
    EXPECT_EQ(k.rec->conn_state, FNR_CONN_STATE_C_INITIAL_SENT);

    // The 0-RTT level has no CRYPTO frames in QUIC, so creation is refused even though no stream
    // is there.
    EXPECT_EQ(fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_0RTT, nullptr), nullptr);
    EXPECT_EQ(fnr_create_crypto_stream(&k.set, FNR_ENC_LEV_INIT, nullptr), nullptr);  // already there
}

}  // namespace
