// Receive processing: queues of packets waiting for keys, the handshake state table, server
// address validation, the per-packet bookkeeping (duplicates, HANDSHAKE_DONE, NEED_RUN, CID
// confirmation) and the client's Retry handling, on a bare connection with one path.
#include "quic/transport/conn_recv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_out.h"
#include "quic/transport/recv_record.h"
#include "tests/quic/transport/conn_packet_fixture.h"
#include "tests/support/hex.h"
#include "tests/support/rfc9001_vectors.h"

namespace {

// Turns one frame type into its mask, so a case can OR several types into a single frame_types
// value.
constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// Drives the receive functions with hand-filled packet records instead of real protected bytes.
// parsed() gives a record as it looks before decryption, for the waiting queues; processed() gives
// one as it looks after its frames have run, for fnr_conn_on_pkt_processed. Both use the one
// buffer bytes_, and the tests read results back from the connection, its single path and the log.
class ConnRecvTest : public ConnFixture {
protected:
    // SetUpConn() has to run first, because the CID sets and the connection used below come from
    // it. The list heads are then initialised before anything is queued or walked; an
    // uninitialised head would not read as an empty list.
    void SetUp() override
    {
        SetUpConn();
        for (auto &h : conn_->undecrypt_packet_in) {
            fnr_list_init(&h);
        }
        fnr_list_init(&conn_->conn_paths_list);
        // The path gets copies of the current CIDs, so a test can later compare path_->dcid with
        // the connection's CID and see that both were switched.
        fnr_cid_t s = scids_.user_cid;
        fnr_cid_t d = dcids_.user_cid;
        path_ = fnr_path_create(conn_, &s, &d, 0);
        ASSERT_NE(path_, nullptr);
        ASSERT_EQ(fnr_path_init(path_, conn_), 0);
        conn_->conn_initial_path = path_;
    }

    // Takes things down in the reverse order of SetUp: queued packets, then the path, then the
    // base connection. The loop covers each level because a test may end with packets still
    // queued, by design or after a failed ASSERT, and the queue's copies hold their own memory.
    void TearDown() override
    {
        for (uint32_t l = 0; l < FNR_ENC_LEV_MAX; l++) {
            fnr_conn_free_undecrypt_packets(conn_, static_cast<fnr_encrypt_level_t>(l));
        }
        fnr_path_destroy(path_);
        TearDownConn();
    }

    // A parsed record over `len` bytes of `bytes_` (first byte `first`).
    fnr_packet_in_t parsed(size_t len, uint8_t first = 0x00)
    {
        // The record refers to bytes_ and does not own it, so the next parsed() or processed()
        // call rewrites what an earlier record points to. Queue or process a record before
        // building another one if its contents matter.
        bytes_.assign(len, 0xab);
        // An empty buffer has no first byte to write, so length 0 leaves the vector untouched.
        if (len > 0) {
            bytes_[0] = first;
        }
        fnr_packet_in_t pi;
        fnr_packet_in_reset(&pi);
        fnr_packet_in_init(&pi, bytes_.data(), len, nullptr, 0, g_now);
        return pi;
    }

    // A processed packet of `type` with number pn and frames, as the driver hands it over.
    fnr_packet_in_t processed(uint32_t type, uint64_t pn, uint64_t frames, uint32_t flags = FNR_PACKET_IN_FLAG_DECRYPTED)
    {
        // The zero bytes merely give the record a buffer. What the bookkeeping acts on are the
        // fields set below, so a test can claim any frame set without encoding the frames.
        bytes_.assign(64, 0);
        fnr_packet_in_t pi;
        fnr_packet_in_reset(&pi);
        fnr_packet_in_init(&pi, bytes_.data(), bytes_.size(), nullptr, 0, g_now);
        pi.pkt_type = type;
        // The packet number space is derived from the type, which keeps the two consistent: an
        // Initial and a short-header packet with the same number land in different receive
        // records.
        pi.pns = fnr_pkt_type_to_pns(type);
        pi.pkt_num = pn;
        pi.frame_types = frames;
        pi.flags = flags;
        pi.path_id = 0;
        // Seen from the receiver, the destination CID is ours and the source CID is the peer's.
        // Tests that let the peer choose a new CID overwrite scid afterwards.
        pi.dcid = scids_.user_cid;
        pi.scid = dcids_.user_cid;
        // A fixed payload length makes byte counters predictable: three counted packets add 3 x 40
        // = 120.
        pi.payload_len = 40;
        return pi;
    }

    // Fetches the ACK writer's view anew on each call, so the number is the one current at that
    // moment. It counts packets since the last reset of that counter in one number space, not
    // frames.
    uint32_t ack_eliciting_count(uint32_t pns)
    {
        fnr_ack_writer_path_t v;
        EXPECT_EQ(fnr_conn_ack_writer_path(conn_, path_, &v), 0);
        return v.ack_eliciting_pkt[pns];
    }

    fnr_path_t *path_ = nullptr;
    std::vector<uint8_t> bytes_;
};

// ---- undecryptable-packet queues -------------------------------------------------------------

TEST_F(ConnRecvTest, QueuesRefuseTheHundredAndFirstPacketAndOversizedOnes)
{
    // Fills the Handshake queue exactly to its limit: i runs from 0 to 99 and each of the 100
    // packets must be accepted, so the refusal that follows is due to the count and not to the
    // size of 100 bytes.
    for (uint32_t i = 0; i < FNR_CONN_UNDECRYPT_MAX_PER_LEVEL; i++) {
        fnr_packet_in_t pi = parsed(100);
        ASSERT_EQ(fnr_conn_buff_undecrypt_packet_in(&pi, conn_, FNR_ENC_LEV_HSK), 0) << i;
    }
    fnr_packet_in_t pi = parsed(100);
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&pi, conn_, FNR_ENC_LEV_HSK), FNR_ELIMIT);
    // The refused packet must not be counted, otherwise the counter would drift away from the
    // number of packets in the list.
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_HSK], 100u);
    EXPECT_TRUE(logged("|delay|FNR_ELIMIT|undecrypt_count:100|encrypt_level:2|buf_size:100|"));

    // The levels are counted apart; the size bound is 1500 bytes.
    fnr_packet_in_t fits = parsed(1500);
    // Accepted although the Handshake queue is full, and 1500 itself is still within the bound;
    // 1501 is the first size refused.
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&fits, conn_, FNR_ENC_LEV_1RTT), 0);
    fnr_packet_in_t big = parsed(1501);
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&big, conn_, FNR_ENC_LEV_1RTT), FNR_ELIMIT);
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_1RTT], 1u);
}

TEST_F(ConnRecvTest, ServerQueuesElevenEarlyPacketsBeforeTheClientCidIsConfirmed)
{
    // The early-data limit depends on two conditions, being a server and having no confirmed
    // client CID, so both are set up here. The rest of the test removes one condition at a time.
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->conn_flag &= ~FNR_CONN_FLAG_DCID_OK;
    for (int i = 0; i < 11; i++) {
        fnr_packet_in_t pi = parsed(60, 0xd0);
        ASSERT_EQ(fnr_conn_buff_undecrypt_packet_in(&pi, conn_, FNR_ENC_LEV_0RTT), 0);
    }
    // Eleven packets are queued and the twelfth is refused, far below the general limit of 100 for
    // a level.
    fnr_packet_in_t twelfth = parsed(60, 0xd0);
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&twelfth, conn_, FNR_ENC_LEV_0RTT), FNR_ELIMIT);
    EXPECT_TRUE(logged("|0RTT reach buffer limit before DCID confirmed|"));
    // Other levels are not bound by it, and once the CID is confirmed 0-RTT may go on to 100.
    fnr_packet_in_t hsk = parsed(60, 0xe0);
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&hsk, conn_, FNR_ENC_LEV_HSK), 0);
    conn_->conn_flag |= FNR_CONN_FLAG_DCID_OK;
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&twelfth, conn_, FNR_ENC_LEV_0RTT), 0);

    // A client is never bound by the early-data limit.
    conn_->conn_type = FNR_CONN_TYPE_CLIENT;
    // The flag is cleared again so that the connection type alone decides. Twelve 0-RTT packets
    // are queued by now, and a client may still add the thirteenth.
    conn_->conn_flag &= ~FNR_CONN_FLAG_DCID_OK;
    fnr_packet_in_t more = parsed(60, 0xd0);
    EXPECT_EQ(fnr_conn_buff_undecrypt_packet_in(&more, conn_, FNR_ENC_LEV_0RTT), 0);
}

TEST_F(ConnRecvTest, QueuedCopyOwnsItsBytesAndReplayEmptiesTheQueue)
{
    fnr_packet_in_t pi = parsed(80, 0x00);
    ASSERT_EQ(fnr_conn_buff_undecrypt_packet_in(&pi, conn_, FNR_ENC_LEV_HSK), 0);
    // Overwrites the buffer in place. Had the queue kept the caller's pointer, the first byte read
    // below would be 0xee instead of 0x00.
    bytes_.assign(bytes_.size(), 0xee);  // the caller's datagram goes away
    // The list node is embedded in the packet record, so the record's address is the node's
    // address minus the offset of its list member.
    fnr_packet_in_t *copy = reinterpret_cast<fnr_packet_in_t *>(
        reinterpret_cast<uint8_t *>(conn_->undecrypt_packet_in[FNR_ENC_LEV_HSK].next) - offsetof(fnr_packet_in_t, list));
    EXPECT_NE(copy->buf, bytes_.data());
    EXPECT_EQ(copy->buf[0], 0x00);
    EXPECT_EQ(copy->size, 80u);
    // The copy keeps the arrival time, so a replay that happens later still knows when the packet
    // came in.
    EXPECT_EQ(copy->recv_time, g_now);

    // A zero first byte is skipped by the driver (ignorable): the replay succeeds and frees it.
    EXPECT_EQ(fnr_conn_process_undecrypt_packet_in(conn_, FNR_ENC_LEV_HSK), 0);
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_HSK], 0u);
    EXPECT_TRUE(fnr_list_empty(&conn_->undecrypt_packet_in[FNR_ENC_LEV_HSK]));
    // FNR_ENC_LEV_MAX is one past the last level and would index beyond the queue array, so it is
    // rejected as a parameter error.
    EXPECT_EQ(fnr_conn_process_undecrypt_packet_in(conn_, FNR_ENC_LEV_MAX), FNR_EPARAM);
}

// ---- handshake state table -------------------------------------------------------------------

struct StateCase {
    // The level of the CRYPTO data being read or written. The 0-RTT rows expect FNR_ELEVEL in both
    // directions, and the 1-RTT rows accept it in ESTABED but not while the handshake is under
    // way.
    fnr_encrypt_level_t level;
    fnr_conn_state_t from;
    bool is_read;
    bool server;
    // Whether TLS already reads above the Initial level. It decides the server's Initial write:
    // from S_INITIAL_RECVD the state moves to S_INITIAL_SENT when this is true and stays put when
    // it is false.
    bool read_above_init;
    // Decides the client's last step: writing Handshake data in C_HANDSHAKE_RECVD leads to ESTABED
    // when the handshake is complete and changes nothing when it is not.
    bool hsk_completed;
    int result;
    // The state written to the output. In the rows that fail it equals the starting state, so the
    // output is set on failure too and a refused level does not move the connection.
    fnr_conn_state_t to;
};

// Checks the transition function on its own, without a connection, as every input it needs is an
// argument.
TEST(ConnRecvStateTable, MovesAsTheHandshakeReadsAndWritesCryptoData)
{
    using S = fnr_conn_state_t;
    // Read together, the rows chain into both handshakes. Server: S_INIT, S_INITIAL_RECVD on
    // reading Initial, S_INITIAL_SENT on writing it, S_HANDSHAKE_SENT on writing Handshake,
    // ESTABED on reading Handshake. Client: C_INIT, C_INITIAL_SENT, C_INITIAL_RECVD,
    // C_HANDSHAKE_RECVD, and ESTABED on writing Handshake once complete. Other rows cover data
    // that arrives out of that order, such as a client reading Handshake data straight from
    // C_INITIAL_SENT.
    const StateCase cases[] = {
        // reading
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INIT, true, true, false, false, 0, FNR_CONN_STATE_S_INITIAL_RECVD},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_C_INITIAL_SENT, true, false, false, false, 0, FNR_CONN_STATE_C_INITIAL_RECVD},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_ESTABED, true, true, false, false, 0, FNR_CONN_STATE_ESTABED},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_INITIAL_RECVD, true, true, false, false, 0, FNR_CONN_STATE_S_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_INITIAL_SENT, true, true, false, false, 0, FNR_CONN_STATE_S_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_INITIAL_SENT, true, false, false, false, 0, FNR_CONN_STATE_C_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_INITIAL_RECVD, true, false, false, false, 0, FNR_CONN_STATE_C_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_HANDSHAKE_RECVD, true, false, false, false, 0,
         FNR_CONN_STATE_C_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_HANDSHAKE_SENT, true, true, false, false, 0, FNR_CONN_STATE_ESTABED},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_ESTABED, true, false, false, false, 0, FNR_CONN_STATE_ESTABED},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_C_HANDSHAKE_RECVD, true, false, false, false, FNR_ELEVEL,
         FNR_CONN_STATE_C_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_0RTT, FNR_CONN_STATE_S_INIT, true, true, false, false, FNR_ELEVEL, FNR_CONN_STATE_S_INIT},
        // writing
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_C_INIT, false, false, false, false, 0, FNR_CONN_STATE_C_INITIAL_SENT},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INITIAL_RECVD, false, true, true, false, 0, FNR_CONN_STATE_S_INITIAL_SENT},
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INIT, false, true, true, false, 0, FNR_CONN_STATE_S_INITIAL_SENT},
        // a server waits for the TLS read level to pass Initial
        {FNR_ENC_LEV_INIT, FNR_CONN_STATE_S_INITIAL_RECVD, false, true, false, false, 0,
         FNR_CONN_STATE_S_INITIAL_RECVD},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_S_INITIAL_SENT, false, true, true, false, 0, FNR_CONN_STATE_S_HANDSHAKE_SENT},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_HANDSHAKE_RECVD, false, false, true, true, 0, FNR_CONN_STATE_ESTABED},
        {FNR_ENC_LEV_HSK, FNR_CONN_STATE_C_HANDSHAKE_RECVD, false, false, true, false, 0,
         FNR_CONN_STATE_C_HANDSHAKE_RECVD},
        {FNR_ENC_LEV_1RTT, FNR_CONN_STATE_S_HANDSHAKE_SENT, false, true, true, false, FNR_ELEVEL,
         FNR_CONN_STATE_S_HANDSHAKE_SENT},
        {FNR_ENC_LEV_0RTT, FNR_CONN_STATE_C_INITIAL_SENT, false, false, false, false, FNR_ELEVEL,
         FNR_CONN_STATE_C_INITIAL_SENT},
    };
    for (const auto &c : cases) {
        // Starts from a value that no row expects, so a call that leaves the output unwritten
        // fails the comparison below.
        S next = FNR_CONN_STATE_N;
        int ret = fnr_conn_hsk_state_next(c.level, c.from, c.is_read, c.server, c.read_above_init, c.hsk_completed,
                                          &next);
        EXPECT_EQ(ret, c.result) << "level " << c.level << " from " << c.from << " read " << c.is_read;
        EXPECT_EQ(next, c.to) << "level " << c.level << " from " << c.from << " read " << c.is_read;
    }
}

// ---- server address validation ---------------------------------------------------------------

TEST_F(ConnRecvTest, ServerInitialToAFreshCidOfEightBytesValidatesTheAddress)
{
    // The reasoning behind the rows: a client that sends to a CID the server chose must have
    // received the server's packet, which shows it can be reached at its address. That proves
    // something only if the CID is long enough not to be guessed and is not the one the client
    // picked itself.
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->orig_dcid = make_cid(0x0d, 0);  // the client's first DCID, not one of ours
    struct Case {
        uint8_t scid_len;
        bool odcid_is_ours;
        bool token_ok;
        uint32_t pkt_type;
        bool validated;
    } cases[] = {
        {8, false, false, FNR_PTYPE_INIT, true},
        {7, false, false, FNR_PTYPE_INIT, false},   // too short to be unguessable
        {8, true, false, FNR_PTYPE_INIT, false},    // the server kept the client's CID
        {7, false, true, FNR_PTYPE_INIT, true},     // a valid token
        {7, true, false, FNR_PTYPE_HSK, true},      // a Handshake packet always validates
        {7, true, false, FNR_PTYPE_SHORT_HEADER, false},
    };
    for (const auto &c : cases) {
        // Both flags are cleared for each row. The first row validates the address, and without
        // the reset the second row would appear validated as well.
        conn_->conn_flag &= ~(FNR_CONN_FLAG_ADDR_VALIDATED | FNR_CONN_FLAG_TOKEN_OK);
        if (c.token_ok) {
            conn_->conn_flag |= FNR_CONN_FLAG_TOKEN_OK;
        }
        // Shortens the server's own CID before processed() copies it into the packet's DCID, so
        // the record and the connection agree on the length. The rows with 8 and 7 sit on either
        // side of the bound.
        scids_.user_cid.cid_len = c.scid_len;
        fnr_cid_t odcid = conn_->orig_dcid;
        if (c.odcid_is_ours) {
            // Putting the client's first DCID into the server's own set stands for a server that
            // went on using it. It is deleted at the end of the row, so the next row starts with a
            // set that lacks it.
            ASSERT_EQ(fnr_cid_set_insert_cid(&scids_, &odcid, FNR_CID_USED, 16, 0), 0);
        }
        fnr_packet_in_t pi = processed(c.pkt_type, 1, bit(FNR_FRAME_TYPE_CRYPTO));
        fnr_conn_check_addr_validation(conn_, &pi);
        EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED) != 0, c.validated)
            << "scid_len " << int(c.scid_len) << " odcid_ours " << c.odcid_is_ours << " type " << c.pkt_type;
        if (c.odcid_is_ours) {
            ASSERT_EQ(fnr_cid_set_delete_cid(&scids_, &odcid, 0), 0);
        }
    }
}

TEST_F(ConnRecvTest, ClientValidatesOnInitialRetryOrVersionNegotiationOnly)
{
    conn_->conn_flag &= ~FNR_CONN_FLAG_ADDR_VALIDATED;
    // The same kind of packet validates the address on a server, as the table in the previous test
    // shows. On a client it must leave the flag alone.
    fnr_packet_in_t hsk = processed(FNR_PTYPE_HSK, 0, bit(FNR_FRAME_TYPE_CRYPTO));
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &hsk, g_now), 0);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED);
    // The flags are 0 because a Retry carries no encrypted payload and no packet number; it is
    // authenticated by an integrity tag instead of being decrypted.
    fnr_packet_in_t retry = processed(FNR_PTYPE_RETRY, 0, 0, 0);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &retry, g_now), 0);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED);
    EXPECT_TRUE(logged("|Address Validated|"));
}

// ---- per-packet bookkeeping ------------------------------------------------------------------

TEST_F(ConnRecvTest, NewPacketIsRecordedAndCountedDuplicateChangesNothing)
{
    // Two ack-eliciting frames in one packet, yet the count below is 1, since the counter goes by
    // packets.
    const uint64_t frames = bit(FNR_FRAME_TYPE_PING) | bit(FNR_FRAME_TYPE_MAX_DATA);
    fnr_packet_in_t first = processed(FNR_PTYPE_SHORT_HEADER, 7, frames);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &first, g_now), 0);
    EXPECT_EQ(fnr_recv_record_largest(&path_->pn_ctl->recv_record[FNR_PNS_APP_DATA]), 7u);
    EXPECT_EQ(ack_eliciting_count(FNR_PNS_APP_DATA), 1u);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_NEED_RUN);
    EXPECT_EQ(conn_->conn_last_recv_time, g_now);
    EXPECT_TRUE(fnr_conn_last_dgram_authenticated(conn_));

    // The driver saw the number in the record, skipped the frames and flagged the copy.
    conn_->conn_flag &= ~FNR_CONN_FLAG_NEED_RUN;
    conn_->conn_last_recv_time = 0;
    conn_->recv_dgram_authed = 0;
    fnr_packet_in_t dup = processed(FNR_PTYPE_SHORT_HEADER, 7, 0,
                                    FNR_PACKET_IN_FLAG_DECRYPTED | FNR_PACKET_IN_FLAG_DUPLICATE);
    // The later time g_now + 5 would show up in conn_last_recv_time if the duplicate were taken as
    // fresh traffic; the field has to stay 0.
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &dup, g_now + 5), 0);
    EXPECT_EQ(ack_eliciting_count(FNR_PNS_APP_DATA), 1u);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_NEED_RUN);
    EXPECT_EQ(conn_->conn_last_recv_time, 0u);
    EXPECT_FALSE(fnr_conn_last_dgram_authenticated(conn_));  // a replay keeps nothing alive
    EXPECT_TRUE(logged("|fnr_recv_record_add|status:1|pkt_num:7|"));

    // A number below the record's forget bound is not recorded again either.
    fnr_recv_record_del(&path_->pn_ctl->recv_record[FNR_PNS_APP_DATA], 7);
    fnr_packet_in_t old = processed(FNR_PTYPE_SHORT_HEADER, 3, 0,
                                    FNR_PACKET_IN_FLAG_DECRYPTED | FNR_PACKET_IN_FLAG_DUPLICATE);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &old, g_now), 0);
    EXPECT_TRUE(logged("|fnr_recv_record_add|status:3|pkt_num:3|"));
    EXPECT_EQ(ack_eliciting_count(FNR_PNS_APP_DATA), 1u);
}

// When a 1-RTT packet is acknowledged at once rather than after the delayed-ACK timer: the
// second ack-eliciting packet, a reordered one, and a new largest with a gap below it.
TEST_F(ConnRecvTest, AckAtOnceAfterAGapOrReorderingElseDelayed)
{
    struct Pkt {
        uint64_t pn;
        // Chooses between a STREAM frame, which asks for an acknowledgement, and a lone ACK frame,
        // which does not.
        bool eliciting;
    };
    struct Case {
        const char *name;
        std::vector<Pkt> pkts;
        // Whether the path's ACK-due flag is set once the last packet of the row has been
        // processed.
        bool due;
    };
    // Each row isolates one trigger. In {1, 3} number 2 is missing, so a single ack-eliciting
    // packet is enough; with 3 not ack-eliciting the same gap does not trigger an ACK. In {5, 3}
    // the packet lies below the largest. The lone packet 4 waits although 0 to 3 were not seen: a
    // first packet does not count as coming after a gap.
    const Case cases[] = {
        {"one packet waits", {{4, true}}, false},
        {"next in order waits", {{1, false}, {2, true}}, false},
        {"second ack-eliciting", {{1, true}, {2, true}}, true},
        {"gap below a new largest", {{1, false}, {3, true}}, true},
        {"reordered", {{5, false}, {3, true}}, true},
        {"gap, not ack-eliciting", {{1, false}, {3, false}}, false},
    };
    const uint64_t eliciting = bit(FNR_FRAME_TYPE_STREAM);
    const uint64_t plain = bit(FNR_FRAME_TYPE_ACK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The receive record, the counter and the due flag live on the path, so each row needs a
        // new one. The test framework has already run SetUp once and will run TearDown once more,
        // so tearing down first and then setting up keeps the calls paired.
        TearDown();
        SetUp();
        for (const Pkt &p : c.pkts) {
            fnr_packet_in_t pi = processed(FNR_PTYPE_SHORT_HEADER, p.pn, p.eliciting ? eliciting : plain);
            ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &pi, g_now), 0);
        }
        EXPECT_EQ((path_->status_flags & fnr_path_ack_due_flag(FNR_PNS_APP_DATA)) != 0, c.due);
    }
}

TEST_F(ConnRecvTest, DuplicateInitialConfirmsNoCidAndValidatesNothing)
{
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->conn_flag &= ~(FNR_CONN_FLAG_DCID_OK | FNR_CONN_FLAG_ADDR_VALIDATED);
    // A Handshake packet is chosen because a new one would validate the client's address on a
    // server and stamp conn_hsk_recv_time. As a duplicate it must do neither.
    fnr_packet_in_t dup = processed(FNR_PTYPE_HSK, 1, 0, FNR_PACKET_IN_FLAG_DECRYPTED | FNR_PACKET_IN_FLAG_DUPLICATE);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &dup, g_now), 0);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED);
    EXPECT_EQ(conn_->conn_hsk_recv_time, 0u);
    fnr_packet_in_t init = processed(FNR_PTYPE_INIT, 1, 0, FNR_PACKET_IN_FLAG_DECRYPTED | FNR_PACKET_IN_FLAG_DUPLICATE);
    // Offers a different client CID. A new Initial would be allowed to install it, so the old
    // first byte 0xdc below shows that the duplicate was not used for that.
    init.scid = make_cid(0x77, 0);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &init, g_now), 0);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_DCID_OK);
    EXPECT_EQ(dcids_.user_cid.cid_buf[0], 0xdc);
}

TEST_F(ConnRecvTest, HandshakeDoneConfirmsTheHandshakeOnce)
{
    conn_->conn_flag &= ~FNR_CONN_FLAG_HSK_CONFIRMED;
    // The two packets have different numbers, so the second is not dropped as a duplicate. It is
    // the already set confirmed flag that keeps the log line from appearing twice.
    for (uint64_t pn = 1; pn <= 2; pn++) {
        fnr_packet_in_t pi = processed(FNR_PTYPE_SHORT_HEADER, pn, bit(FNR_FRAME_TYPE_HANDSHAKE_DONE));
        ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &pi, g_now), 0);
    }
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED);
    EXPECT_EQ(count_logged("|handshake confirmed|"), 1u);
    EXPECT_TRUE(fnr_conn_peer_completed_addr_validation(conn_));
}

TEST_F(ConnRecvTest, OnlyControlFramesAskForARun)
{
    // STREAM, DATAGRAM and PADDING by themselves do not ask for a run of the connection. One other
    // frame beside them is enough, as the row with DATAGRAM and ACK shows.
    struct {
        uint64_t frames;
        bool need_run;
    } cases[] = {
        {bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_PADDING), false},
        {bit(FNR_FRAME_TYPE_DATAGRAM), false},
        {bit(FNR_FRAME_TYPE_DATAGRAM) | bit(FNR_FRAME_TYPE_ACK), true},
        {bit(FNR_FRAME_TYPE_PING), true},
    };
    uint64_t pn = 10;
    for (const auto &c : cases) {
        conn_->conn_flag &= ~FNR_CONN_FLAG_NEED_RUN;
        // Each row takes the next number, 10 to 13, because a repeated one would be handled as a
        // duplicate and leave NEED_RUN clear.
        fnr_packet_in_t pi = processed(FNR_PTYPE_SHORT_HEADER, pn++, c.frames);
        ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &pi, g_now), 0);
        EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_NEED_RUN) != 0, c.need_run) << c.frames;
    }
    // STREAM and DATAGRAM payloads count as application bytes received.
    EXPECT_EQ(path_->send_ctl->ctl_app_bytes_recv, 3u * 40u);
}

TEST_F(ConnRecvTest, ServerInitialSettlesTheClientCidOnce)
{
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    conn_->conn_flag &= ~FNR_CONN_FLAG_DCID_OK;
    uint8_t hkey[FNR_CONNS_HASH_KEY_LEN] = {9};
    // Settling the client's CID also enters it in the engine's table of peer CIDs, so the test
    // supplies such a table.
    engine_->conns_hash_dcid = fnr_engine_conns_hash_create(&cfg_, hkey, sizeof(hkey), &log_);
    ASSERT_NE(engine_->conns_hash_dcid, nullptr);

    fnr_packet_in_t pi = processed(FNR_PTYPE_INIT, 0, bit(FNR_FRAME_TYPE_CRYPTO));
    // The CID differs from the one the connection started with, so the switch really has to
    // happen. It must reach the CID set, the path and the table together: packets sent with a
    // stale copy would carry the wrong destination.
    pi.scid = make_cid(0x42, 0);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &pi, g_now), 0);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_DCID_OK);
    EXPECT_EQ(fnr_cid_cmp(&dcids_.user_cid, &pi.scid), 0);
    EXPECT_EQ(fnr_cid_cmp(&path_->dcid, &pi.scid), 0);
    EXPECT_TRUE(logged("|dcid change|"));
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, pi.scid.cid_buf, pi.scid.cid_len), conn_);

    // Later Initials change nothing.
    fnr_packet_in_t later = processed(FNR_PTYPE_INIT, 1, bit(FNR_FRAME_TYPE_CRYPTO));
    // Another CID in a packet with a new number, so it is the DCID_OK flag that makes the
    // connection ignore it, not duplicate detection.
    later.scid = make_cid(0x43, 0);
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &later, g_now), 0);
    EXPECT_EQ(fnr_cid_cmp(&dcids_.user_cid, &pi.scid), 0);

    // Removes one entry and looks again. If the second Initial or a repeated insertion had added
    // another entry for this CID, the lookup below would still find the connection.
    EXPECT_EQ(fnr_remove_conns_hash(engine_->conns_hash_dcid, conn_, pi.scid.cid_buf, pi.scid.cid_len), 0);
    // Exactly one entry was made.
    EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash_dcid, pi.scid.cid_buf, pi.scid.cid_len), nullptr);
    fnr_engine_conns_hash_destroy(engine_->conns_hash_dcid);
    // Clears the pointer so that the engine does not keep the address of the destroyed table.
    engine_->conns_hash_dcid = nullptr;
}

TEST_F(ConnRecvTest, ClientDropsAServerCidItCannotTake)
{
    conn_->conn_flag &= ~FNR_CONN_FLAG_DCID_OK;
    fnr_cid_t second = make_cid(0xdd, 1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &second, FNR_CID_USED, 8, 0), 0);  // the limit (2) is reached
    fnr_packet_in_t pi = processed(FNR_PTYPE_INIT, 0, bit(FNR_FRAME_TYPE_CRYPTO));
    pi.scid = make_cid(0x42, 0);
    // The return value 0 means that the client drops the packet and stays open. The old CID
    // remains in use and DCID_OK stays clear, so a later Initial can still settle the CID.
    EXPECT_EQ(fnr_conn_on_pkt_processed(conn_, &pi, g_now), 0);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_DCID_OK);
    EXPECT_EQ(dcids_.user_cid.cid_buf[0], 0xdc);
    EXPECT_TRUE(logged("|fnr_cid_set_insert_cid error|limit:2|"));
    // A server closes instead.
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    // The same record against the same full set: only the connection type has changed, and the
    // error now reaches the caller.
    EXPECT_EQ(fnr_conn_on_pkt_processed(conn_, &pi, g_now), FNR_ECID_LIMIT);
}

TEST_F(ConnRecvTest, DatagramIsChargedToItsPath)
{
    // Compared as a difference, so the test does not depend on what the counter held before.
    const uint64_t before = path_->send_ctl->ctl_bytes_recv;
    fnr_cid_t dcid = scids_.user_cid;
    fnr_conn_process_packet_recved_path(conn_, &dcid, 1200, g_now);
    EXPECT_EQ(path_->send_ctl->ctl_bytes_recv, before + 1200);
    // Receiving the datagram also restarts the path's idle timer. The timeout is in milliseconds
    // and the timers run in microseconds, hence the factor of 1000.
    EXPECT_EQ(fnr_timer_get_expire_time(&path_->send_ctl->ctl_timer_manager, FNR_TIMER_PATH_IDLE),
              g_now + fnr_path_get_idle_timeout(path_) * 1000);
    // With multipath an unknown CID belongs to no path.
    conn_->enable_multipath = 1;
    fnr_cid_t unknown = make_cid(0x31, 0);
    fnr_conn_process_packet_recved_path(conn_, &unknown, 1200, g_now);
    // The total still shows only the first 1200 bytes: the datagram with the unknown CID was not
    // charged to the initial path as a fallback.
    EXPECT_EQ(path_->send_ctl->ctl_bytes_recv, before + 1200);
    EXPECT_TRUE(logged("|ignore unknown path|"));
    conn_->enable_multipath = 0;
}

TEST_F(ConnRecvTest, ServerDiscardsTheInitialSpaceOnItsFirstHandshakePacket)
{
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    // Puts an Initial on the send list that has not gone out yet. The first Handshake packet
    // proves that the client has the Handshake keys, so Initial data is no longer needed and the
    // queued packet must disappear with its space.
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q_, FNR_PTYPE_INIT);
    ASSERT_NE(po, nullptr);
    po->po_frame_types = bit(FNR_FRAME_TYPE_CRYPTO);
    fnr_packet_in_t hsk = processed(FNR_PTYPE_HSK, 0, bit(FNR_FRAME_TYPE_CRYPTO));
    ASSERT_EQ(fnr_conn_on_pkt_processed(conn_, &hsk, g_now), 0);
    EXPECT_EQ(conn_->conn_hsk_recv_time, g_now);
    EXPECT_TRUE(fnr_list_empty(&q_->send_list));
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED);
}

// ---- Retry -----------------------------------------------------------------------------------

class ConnRetryTest : public ConnRecvTest {
protected:
    // A sent Initial in the unacknowledged list: header, `frames` bytes of frames, padding.
    fnr_packet_out_t *sent_initial(uint64_t pn, uint64_t frame_types, size_t frames)
    {
        // The header comes from the real packet writer, so its length and the payload pointer are
        // right for the rebuild to work from.
        fnr_packet_out_t *po = fnr_write_new_packet(conn_, FNR_PTYPE_INIT);
        EXPECT_NE(po, nullptr);
        for (size_t i = 0; i < frames; i++) {
            // A counting pattern starting at 0x06, the type byte of a CRYPTO frame, which lets a
            // test recognise the first frame byte after the copy. The cast makes it wrap past 255,
            // so byte 250 is 0.
            po->po_buf[po->po_sz++] = static_cast<uint8_t>(0x06 + i);
        }
        // Marks where the frames end. The rebuild copies up to this point, which is how the
        // padding is left behind.
        po->po_padding = po->po_buf + po->po_sz;
        while (po->po_sz < 1200) {
            po->po_buf[po->po_sz++] = 0;
        }
        po->po_frame_types = frame_types | bit(FNR_FRAME_TYPE_PADDING);
        po->pkt_num = pn;
        // The flag and both in-flight counters are set together, as sending would do. When the
        // packet is taken back its size is subtracted, and the total has to come out at 0.
        po->po_flag |= FNR_POF_IN_FLIGHT;
        path_->send_ctl->ctl_bytes_in_flight += po->po_sz;
        path_->send_ctl->ctl_bytes_in_flight_pns[FNR_PNS_INIT] += po->po_sz;
        // A packet has one list link, so it must leave the send list before it joins the
        // unacknowledged list; otherwise both lists would be damaged.
        fnr_send_queue_remove_packet(po);
        EXPECT_EQ(fnr_send_queue_insert_unacked(po, &q_->unacked_list[FNR_PNS_INIT], q_), 0);
        return po;
    }
};

TEST_F(ConnRetryTest, RetryRebuildsCryptoInitialsAndKeepsPacketNumbers)
{
    conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
    conn_->conn_flag &= ~(FNR_CONN_FLAG_DCID_OK | FNR_CONN_FLAG_CAN_SEND_1RTT);
    // Packets 0 and 1 are set up as sent, so the next free number is 2. A Retry must not restart
    // the numbering.
    path_->pn_ctl->next_pn[FNR_PNS_INIT] = 2;
    sent_initial(0, bit(FNR_FRAME_TYPE_CRYPTO), 300);
    sent_initial(1, bit(FNR_FRAME_TYPE_PING), 1);  // no CRYPTO: dropped, not rebuilt
    const uint8_t token[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The token is stored by hand because this test calls the Retry handler directly. With a real
    // datagram the receive path has stored it by then, as the last test of the file shows.
    memcpy(conn_->conn_token, token, sizeof(token));
    conn_->conn_token_len = sizeof(token);

    const fnr_cid_t retry_scid = make_cid(0x99, 0);
    ASSERT_EQ(fnr_conn_on_recv_retry(conn_, &retry_scid), 0);

    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_RETRY_RECVD);
    EXPECT_EQ(fnr_cid_cmp(&conn_->retry_scid, &retry_scid), 0);
    EXPECT_EQ(fnr_cid_cmp(&dcids_.user_cid, &retry_scid), 0);
    EXPECT_EQ(fnr_cid_cmp(&path_->dcid, &retry_scid), 0);
    // Packet numbers go on from where they were.
    EXPECT_EQ(path_->pn_ctl->next_pn[FNR_PNS_INIT], 2u);
    EXPECT_TRUE(fnr_list_empty(&q_->unacked_list[FNR_PNS_INIT]));
    EXPECT_EQ(path_->send_ctl->ctl_bytes_in_flight, 0u);

    // One rebuilt Initial waits to be sent: new header with the Retry's CID and the token, the
    // same 300 frame bytes, no old padding.
    std::vector<fnr_packet_out_t *> waiting;
    for (fnr_list_head_t *n = q_->send_list.next; n != &q_->send_list; n = n->next) {
        waiting.push_back(fnr_packet_out_from_link(n));
    }
    ASSERT_EQ(waiting.size(), 1u);
    fnr_packet_out_t *np = waiting[0];
    EXPECT_EQ(np->pkt_type, FNR_PTYPE_INIT);
    EXPECT_TRUE(np->po_flag & FNR_POF_RETRY_RESENT);
    EXPECT_TRUE(np->po_frame_types & bit(FNR_FRAME_TYPE_CRYPTO));
    EXPECT_FALSE(np->po_frame_types & bit(FNR_FRAME_TYPE_PADDING));
    // The header length is taken from the packet itself, since it changes with the token. A size
    // of exactly header + 300 shows that nothing of the padding up to 1200 was carried over.
    const uint32_t hdr = static_cast<uint32_t>(np->po_payload - np->po_buf);
    EXPECT_EQ(np->po_sz, hdr + 300);
    EXPECT_EQ(np->po_buf[hdr], 0x06);
    // Long header: byte 0, version (4), DCID length and DCID.
    EXPECT_EQ(np->po_buf[5], CID_LEN);
    EXPECT_EQ(memcmp(np->po_buf + 6, retry_scid.cid_buf, CID_LEN), 0);
    // The search must stop at the header's end. The frame pattern wraps, so its bytes 251 to 259
    // have the values 1 to 9, the same as the token, and a search over the whole packet would
    // succeed even if the token were missing from the header.
    EXPECT_NE(memmem(np->po_buf, hdr, token, sizeof(token)), nullptr);

    // A second Retry is refused; a server never takes one.
    EXPECT_EQ(fnr_conn_on_recv_retry(conn_, &retry_scid), FNR_EPARAM);
    // With the flag cleared, the refusal below comes from the connection being a server and not
    // from an earlier Retry.
    conn_->conn_flag &= ~FNR_CONN_FLAG_RETRY_RECVD;
    conn_->conn_type = FNR_CONN_TYPE_SERVER;
    EXPECT_EQ(fnr_conn_on_recv_retry(conn_, &retry_scid), FNR_EPARAM);
}

TEST_F(ConnRetryTest, RetryRebuildFailsWhenTheFramesNoLongerFit)
{
    conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
    conn_->conn_flag &= ~FNR_CONN_FLAG_DCID_OK;
    fnr_packet_out_t *po = sent_initial(0, bit(FNR_FRAME_TYPE_CRYPTO), 1100);
    // Without a padding mark the bytes up to 1200 count as frames. The new header also has to hold
    // the 200-byte token, so the rebuilt packet would need about 1400 bytes and cannot be made.
    po->po_padding = nullptr;  // frames up to the end
    memset(conn_->conn_token, 7, 200);
    conn_->conn_token_len = 200;
    const fnr_cid_t retry_scid = make_cid(0x99, 0);
    EXPECT_EQ(fnr_conn_on_recv_retry(conn_, &retry_scid), FNR_ENOPACKET);
    EXPECT_TRUE(logged("|fnr_conn_resend_packets error|ret:-624|"));
}

// ---- key update ------------------------------------------------------------------------------

TEST_F(ConnRecvTest, KeyUpdateConfirmationIsMirroredOnce)
{
    // This becomes key_phase_first_pn: the next number to be sent is the first one used in the new
    // key phase.
    path_->pn_ctl->next_pn[FNR_PNS_APP_DATA] = 55;
    EXPECT_EQ(fnr_conn_confirm_key_update(conn_), 0);  // nothing new
    EXPECT_EQ(conn_->key_update_cnt, 0u);

    // Sets the state on the packet-protection side as it stands after an update. The call notices
    // that the counter is ahead of the connection's own and copies the phases and the next update
    // time across.
    conn_->pkt_crypto.key_update.key_update_cnt = 1;
    conn_->pkt_crypto.key_update.send_key_phase = 1;
    conn_->pkt_crypto.key_update.recv_key_phase = 1;
    conn_->pkt_crypto.key_update.next_update_time = g_now + 900;
    EXPECT_EQ(fnr_conn_confirm_key_update(conn_), 0);
    EXPECT_EQ(conn_->key_update_cnt, 1u);
    EXPECT_EQ(conn_->key_phase_send, 1u);
    EXPECT_EQ(conn_->key_phase_recv, 1u);
    EXPECT_EQ(conn_->key_phase_first_pn, 55u);
    // The largest value stands for no packet received in this phase yet, so the first number that
    // arrives is lower and replaces it.
    EXPECT_EQ(conn_->key_phase_lowest_recv_pn, UINT64_MAX);
    EXPECT_EQ(conn_->next_key_update_time, g_now + 900);
}

// ---- protected packets through the whole receive path --------------------------------------

class ConnRecvPacketTest : public PacketFixture {};

TEST_F(ConnRecvPacketTest, InitialIsProcessedAndTheHandshakePacketBehindItQueued)
{
    // Installs the Handshake keys so that the test can seal a packet with them, then withholds
    // them from the connection, which therefore cannot open it yet.
    install_level(FNR_ENC_LEV_HSK);
    withhold(FNR_ENC_LEV_HSK);
    const Bytes d = datagram({seal(FNR_PTYPE_INIT, 0, cat({frame_ping(), frame_padding(40)})),
                              seal(FNR_PTYPE_HSK, 0, cat({frame_ping(), frame_padding(20)}))});
    ASSERT_EQ(feed(d), 0);
    // Asking the record about number 0 and getting the duplicate status means that the number is
    // already in it, so the packet was processed.
    EXPECT_EQ(record_status(FNR_PNS_INIT, 0), FNR_RECV_RECORD_DUP);
    EXPECT_TRUE(fnr_conn_last_dgram_authenticated(conn_));
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_DCID_OK);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED);
    EXPECT_TRUE(path_->status_flags & fnr_path_ack_due_flag(FNR_PNS_INIT));
    // The packet behind the Initial is kept for later and not dropped. Both packets are counted as
    // seen, including the one that is still waiting.
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_HSK], 1u);
    EXPECT_EQ(conn_->recent_pkt_count, 2u);

    // Once its keys exist the queued packet is replayed, recorded and freed.
    release(FNR_ENC_LEV_HSK);
    ASSERT_EQ(fnr_conn_process_undecrypt_packet_in(conn_, FNR_ENC_LEV_HSK), 0);
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_HSK], 0u);
    EXPECT_EQ(record_status(FNR_PNS_HSK, 0), FNR_RECV_RECORD_DUP);
    EXPECT_EQ(conn_->conn_hsk_recv_time, g_now);
}

TEST_F(ConnRecvPacketTest, SecondPacketFailingDecryptionLeavesTheFirstProcessed)
{
    Bytes bad = seal(FNR_PTYPE_INIT, 1, cat({frame_ping(), frame_padding(40)}));
    // The authentication tag is the last part of the packet, so one flipped bit there makes
    // decryption fail while the header still parses normally.
    bad[bad.size() - 1] ^= 0x01;  // tag broken
    const Bytes d = datagram({seal(FNR_PTYPE_INIT, 0, cat({frame_ping(), frame_padding(40)})), bad});
    ASSERT_EQ(feed(d), 0);
    // Largest number 0 means that packet 1 left no trace in the record. The failure is counted and
    // ignored, and NEED_RUN from the first packet's PING survives it.
    EXPECT_EQ(largest_recorded(FNR_PNS_INIT), 0u);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_NEED_RUN);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_ERROR);
    EXPECT_EQ(conn_->decrypt_failed_count, 1u);
    EXPECT_TRUE(logged("|ignore err|-622|"));
}

TEST_F(ConnRecvPacketTest, UnauthenticatedInputChangesNothing)
{
    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    // The connection is established with its keys in place, so the packet is really tried. Before
    // completion a 1-RTT packet would be put on the waiting queue and this test would not reach
    // decryption.
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE | FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;
    install_level(FNR_ENC_LEV_1RTT);
    // Garbage to our CID: header parses, payload does not open.
    Bytes junk(60, 0x5a);
    // 0x40 is a short header with the fixed bit set. With our CID copied in behind it, the packet
    // passes the header checks and fails at the payload.
    junk[0] = 0x40;
    memcpy(&junk[1], scids_.user_cid.cid_buf, CID_LEN);
    // A truncated long header.
    const Bytes short_long = {0xe0, 0x00, 0x00, 0x00, 0x01, 0x08};
    for (const Bytes &d : {junk, short_long}) {
        // Reset before each datagram, so a value other than 0 below could only come from the input
        // under test.
        conn_->conn_last_recv_time = 0;
        EXPECT_EQ(feed(d), 0);
        EXPECT_FALSE(fnr_conn_last_dgram_authenticated(conn_));
        EXPECT_FALSE(conn_->conn_flag & (FNR_CONN_FLAG_ERROR | FNR_CONN_FLAG_NEED_RUN));
        EXPECT_EQ(conn_->conn_last_recv_time, 0u);
        EXPECT_EQ(conn_->conn_err, 0u);
    }
}

TEST_F(ConnRecvPacketTest, ReplayedDatagramRunsNoFrameTwice)
{
    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE | FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;
    install_level(FNR_ENC_LEV_1RTT);
    const Bytes d = seal(FNR_PTYPE_SHORT_HEADER, 5, cat({frame_handshake_done(), frame_padding(30)}));
    ASSERT_EQ(feed(d), 0);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED);
    fnr_ack_writer_path_t v;
    ASSERT_EQ(fnr_conn_ack_writer_path(conn_, path_, &v), 0);
    EXPECT_EQ(v.ack_eliciting_pkt[FNR_PNS_APP_DATA], 1u);

    // Clears what the first delivery set. If HANDSHAKE_DONE ran again on the replay it would set
    // the confirmed flag and log a second confirmation, which the checks below would catch.
    conn_->conn_flag &= ~(FNR_CONN_FLAG_HSK_CONFIRMED | FNR_CONN_FLAG_NEED_RUN);
    ASSERT_EQ(feed(d), 0);
    EXPECT_TRUE(logged("|duplicate packet, frames skipped|"));
    EXPECT_FALSE(conn_->conn_flag & (FNR_CONN_FLAG_HSK_CONFIRMED | FNR_CONN_FLAG_NEED_RUN));
    EXPECT_EQ(v.ack_eliciting_pkt[FNR_PNS_APP_DATA], 1u);
    EXPECT_FALSE(fnr_conn_last_dgram_authenticated(conn_));
    EXPECT_EQ(count_logged("|handshake confirmed|"), 1u);
}

TEST_F(ConnRecvPacketTest, AuthenticatedProtocolViolationIsAnError)
{
    // A STREAM frame may not travel in an Initial packet.
    const Bytes stream = {0x08, 0x00, 0x61, 0x62, 0x63};
    // The packet is sealed with the proper keys, so its content counts as the peer's own. That
    // makes the difference to a broken tag: the violation is not ignorable and the connection
    // records an error.
    const Bytes d = seal(FNR_PTYPE_INIT, 0, cat({stream, frame_padding(40)}));
    const int ret = feed(d);
    EXPECT_LT(ret, 0);
    EXPECT_FALSE(fnr_conn_is_ignorable_error(ret));
    EXPECT_TRUE(logged("|process packets err|ret:"));
    EXPECT_EQ(conn_->conn_err, 0x0au);  // PROTOCOL_VIOLATION
}

TEST_F(ConnRecvPacketTest, EarlyOneRttPacketsWaitAndAreNotReplayedInALoop)
{
    // The 1-RTT keys are present but the handshake is not complete, so the packet waits all the
    // same; having the keys is not sufficient.
    install_level(FNR_ENC_LEV_1RTT);
    const Bytes d = seal(FNR_PTYPE_SHORT_HEADER, 0, cat({frame_ping(), frame_padding(30)}));
    ASSERT_EQ(feed(d), 0);
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_1RTT], 1u);
    // Still before completion: the replay queues it again once and returns.
    ASSERT_EQ(fnr_conn_process_undecrypt_packet_in(conn_, FNR_ENC_LEV_1RTT), 0);
    // The replay takes the packet out and processing puts it back on the same queue. A replay that
    // ran until the list was empty would not return here, so it must stop after the packets that
    // were there at the start.
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_1RTT], 1u);
    // After completion it is processed.
    conn_->conn_state = FNR_CONN_STATE_ESTABED;
    // Brings the connection into the completed state by hand; the same queued packet can now be
    // opened and recorded.
    conn_->conn_flag |= FNR_CONN_FLAG_HSK_DONE | FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;
    ASSERT_EQ(fnr_conn_process_undecrypt_packet_in(conn_, FNR_ENC_LEV_1RTT), 0);
    EXPECT_EQ(conn_->undecrypt_count[FNR_ENC_LEV_1RTT], 0u);
    EXPECT_EQ(record_status(FNR_PNS_APP_DATA, 0), FNR_RECV_RECORD_DUP);
}

TEST_F(ConnRecvPacketTest, TrailingZeroPaddingEndsTheDatagramCleanly)
{
    // The 30 zero bytes follow the sealed packet outside its protection. The driver takes the
    // first of them as the start of another packet, finds a zero first byte and gives up on the
    // rest without failing the datagram.
    const Bytes d = datagram({seal(FNR_PTYPE_INIT, 0, cat({frame_ping(), frame_padding(40)})), frame_padding(30)});
    EXPECT_EQ(feed(d), 0);
    EXPECT_EQ(largest_recorded(FNR_PNS_INIT), 0u);
    EXPECT_TRUE(logged("|ignore err|-631|"));
}

TEST_F(ConnRecvPacketTest, ClientTakesOneValidRetryAndDropsTheRest)
{
    namespace v = halyx::test::rfc9001;
    // The Retry integrity tag also covers the client's original DCID, so the connection must have
    // the one that belongs to the sample packet, or the valid Retry would fail its check.
    const Bytes odcid = halyx::test::unhex(v::kDcid);
    fnr_cid_assign(&conn_->orig_dcid, odcid.data(), odcid.size());
    path_->pn_ctl->next_pn[FNR_PNS_INIT] = 1;
    // The first Initial, sent and unacknowledged.
    fnr_packet_out_t *po = fnr_write_new_packet(conn_, FNR_PTYPE_INIT);
    ASSERT_NE(po, nullptr);
    po->po_buf[po->po_sz++] = 0x06;  // stands for its CRYPTO frame
    po->po_frame_types = bit(FNR_FRAME_TYPE_CRYPTO);
    fnr_send_queue_remove_packet(po);
    ASSERT_EQ(fnr_send_queue_insert_unacked(po, &q_->unacked_list[FNR_PNS_INIT], q_), 0);

    const Bytes retry = halyx::test::unhex(v::kRetryPacket);
    // The forged copy is fed before the valid one. After an accepted Retry it would be refused for
    // that reason alone, and its bad tag would not be tested.
    Bytes forged = retry;
    forged.back() ^= 0x01;
    ASSERT_EQ(feed(forged), 0);  // a bad tag is dropped, not fatal
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_RETRY_RECVD);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_ADDR_VALIDATED);

    ASSERT_EQ(feed(retry), 0);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_RETRY_RECVD);
    EXPECT_EQ(halyx::test::hex(Bytes(dcids_.user_cid.cid_buf, dcids_.user_cid.cid_buf + dcids_.user_cid.cid_len)),
              "f067a5502a4262b5");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(conn_->conn_token), conn_->conn_token_len), "token");
    // Still 1: the resent Initial takes a new number and does not use 0 again.
    EXPECT_EQ(path_->pn_ctl->next_pn[FNR_PNS_INIT], 1u);  // numbers go on
    EXPECT_TRUE(fnr_list_empty(&q_->unacked_list[FNR_PNS_INIT]));
    ASSERT_FALSE(fnr_list_empty(&q_->send_list));
    EXPECT_TRUE(fnr_packet_out_from_link(q_->send_list.next)->po_flag & FNR_POF_RETRY_RESENT);

    // A second Retry changes nothing and does not close.
    ASSERT_EQ(feed(retry), 0);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_ERROR);
}

}  // namespace
