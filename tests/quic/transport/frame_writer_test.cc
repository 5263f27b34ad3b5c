/*
 * Drives the frame writers against a real connection and send queue, then reads back the packets
 * they leave there. A test usually sets connection, stream or path state, calls one writer, finds
 * the newest packet at the head of a queue list, and checks its bookkeeping fields as well as the
 * frames parsed from its bytes. ACK tests add AckPath objects, whose views point the ACK writer at
 * receive records, flags, timers and counters owned by the test. Cases that share one fixture
 * recycle the queue between rounds, because the list lengths they expect assume an empty start.
 * Teardown takes packets off the path lists before the paths that own those lists are destroyed.
 */
#include "quic/transport/frame_writer.h"

#include <gtest/gtest.h>

#include "tests/quic/transport/conn_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/random.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/include/fnr_result.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/tls/tls.h"
#include "quic/transport/engine_tables.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/stateless_reset.h"

namespace {

// Turns a frame type's bit index into its mask, so that expected po_frame_types values can be
// built by OR-ing several frames together.
constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// Counts by walking the circular list from the element after the head until the head comes round
// again, so an empty list gives 0. The head must have been initialised: a zeroed one has a null
// next pointer and the walk would follow it.
size_t list_len(const fnr_list_head_t *l)
{
    size_t n = 0;
    for (const fnr_list_head_t *p = l->next; p != l; p = p->next) {
        n++;
    }
    return n;
}

// Returns the newest packet, because new packets enter a queue list at its head; the oldest is
// reached through prev. An empty list gives null, so a test that is not sure a packet was queued
// must check the result before using it.
fnr_packet_out_t *head_of(fnr_list_head_t *l) { return fnr_list_empty(l) ? nullptr : fnr_packet_out_from_link(l->next); }

// One path's receive side as the ACK writer sees it.
struct AckPath {
    fnr_recv_record_t rr[FNR_PNS_N];
    uint64_t largest_recv_time[FNR_PNS_N] = {0, 0, 0};
    // Stays null unless a test wants receive timestamps. Such a test must also store the pointer
    // in view.recv_ts, since the writer is handed the view and not this field; the destructor
    // releases the ring through this field.
    fnr_recv_timestamps_t *ts = nullptr;
    uint32_t status = 0;
    fnr_timer_manager_t timers;
    uint32_t ack_elic[FNR_PNS_N] = {0, 0, 0};
    uint64_t acks_sent = 0;
    // Head of the path's own send list. It lives inside this object, so packets linked here must
    // be moved elsewhere before the object goes away.
    fnr_list_head_t path_send;
    // What the ACK writer is given. It holds pointers to the fields above, so flags it clears and
    // counts it raises show up in status, ack_elic and acks_sent. Copying or moving an AckPath
    // would leave those pointers aimed at the old object.
    fnr_ack_writer_path_t view{};

    // Wires the view to this object's own storage. The id is the path's protocol number, while the
    // index is its position, which is what fnr_conn_ack_flag_bit takes in these tests; the two are
    // separate arguments and need not be equal. recv_ts is left null, so plain ACKs are the
    // default.
    AckPath(uint64_t id, uint32_t index)
    {
        for (auto &r : rr) {
            fnr_recv_record_init(&r);
        }
        fnr_timer_manager_init(&timers, nullptr, this, nullptr);
        fnr_list_init(&path_send);
        view.path_id = id;
        view.path_index = index;
        view.can_send = 1;
        for (uint32_t i = 0; i < FNR_PNS_N; i++) {
            view.recv_record[i] = &rr[i];
        }
        view.largest_recv_time = largest_recv_time;
        view.status_flags = &status;
        view.timers = &timers;
        view.ack_eliciting_pkt = ack_elic;
        view.ack_frames_sent = &acks_sent;
        view.path_send_list = &path_send;
    }
    ~AckPath()
    {
        for (auto &r : rr) {
            fnr_recv_record_destroy(&r);
        }
        fnr_recv_timestamps_destroy(ts);
    }
    // Records the packet numbers lo to hi, both ends included, so receive(pns, 1, 3) adds 1, 2 and
    // 3. Each number must be new to the record: a duplicate fails the assertion, which leaves this
    // helper but not the calling test.
    void receive(uint32_t pns, uint64_t lo, uint64_t hi)
    {
        for (uint64_t pn = lo; pn <= hi; pn++) {
            ASSERT_EQ(fnr_recv_record_add(&rr[pns], pn), FNR_RECV_RECORD_NEW);
        }
    }
    // Raises only the path's own due flag. The connection-wide conn_->ack_flag is separate, and a
    // test that wants to see it cleared has to set it as well.
    void due(uint32_t pns) { status |= fnr_path_ack_due_flag(pns); }
};

// Extends the connection fixture with ACK paths and a bare TLS object. Both are members of the
// fixture, so they outlive the test body and are still there while TearDown empties the queue.
class FrameWriterTest : public ConnFixture {
protected:
    void SetUp() override
    {
        SetUpConn();
        // A failed assertion inside SetUpConn would return here without ending the setup, so the
        // connection is tested before it is touched.
        if (conn_ != nullptr) {
            // A fixed creation time gives timestamp frames a known base: frames_of passes 500000 /
            // 1000 = 500 to the parser, and the timestamp tests place their receive times relative
            // to this value.
            conn_->conn_create_time = 500000;
        }
    }

    // The order matters. Packets on a path list go back to the send queue first, because the list
    // head is part of the AckPath that paths_.clear() destroys. The queue's invariants are checked
    // once it holds those packets again, and the connection is torn down last.
    void TearDown() override
    {
        for (auto &p : paths_) {
            // Takes the first packet until the list is empty; moving a packet unlinks it, so
            // path_send.next is a different one on each turn.
            while (!fnr_list_empty(&p->path_send)) {
                fnr_send_queue_move_to_head(fnr_packet_out_from_link(p->path_send.next), &q_->send_list);
            }
        }
        paths_.clear();
#ifndef NDEBUG
        char why[256] = "";
        EXPECT_EQ(fnr_send_queue_check_invariants(q_, why, sizeof(why)), 0) << why;
#endif
        // give_send_key stores crypto objects in tls_, which is a plain member with no cleanup of
        // its own, so the two levels the tests use are released here. A test that installs keys at
        // another level needs a matching release.
        if (tls_.crypto[FNR_ENC_LEV_HSK] != nullptr) {
            fnr_crypto_destroy(tls_.crypto[FNR_ENC_LEV_HSK]);
        }
        if (tls_.crypto[FNR_ENC_LEV_0RTT] != nullptr) {
            fnr_crypto_destroy(tls_.crypto[FNR_ENC_LEV_0RTT]);
        }
        TearDownConn();
    }

    // Installs send keys of a level in a bare TLS instance, so the key-ready checks pass.
    void give_send_key(fnr_encrypt_level_t level)
    {
        // The key material itself does not matter to these tests, which look at unencrypted
        // packets; deriving Initial keys from a fixed connection ID is simply a way to get a
        // complete set. Going through ASSERT means a failure returns before the slot is filled.
        fnr_crypto_t *c = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
        ASSERT_NE(c, nullptr);
        const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(fnr_crypto_derive_and_install_initial_keys(c, false, FNR_VERSION_IDX_V1, id, sizeof(id)), 0);
        // Overwrites the slot without releasing what was there, so call this at most once per
        // level in a test, or check the slot for null first as ConnectionCloseTypeAndForm does.
        tls_.crypto[level] = c;
        // Besides storing the key, this makes the connection see tls_ as its TLS instance. A test
        // that needs a connection without TLS has to reset conn_->tls afterwards.
        conn_->tls = &tls_;
    }

    // The index is the number of paths added so far, so the first path gets 0 and the next 1. The
    // vector holds pointers to the objects, so the returned address, and the addresses inside the
    // view, stay valid when later calls make the vector grow.
    AckPath *add_path(uint64_t id)
    {
        paths_.push_back(std::make_unique<AckPath>(id, static_cast<uint32_t>(paths_.size())));
        return paths_.back().get();
    }

    int write_acks()
    {
        // Collected afresh on each call, in the order the paths were added. That order shows in
        // the queue: with two paths due, the packet for the second one is written last and ends up
        // at the head.
        std::vector<fnr_ack_writer_path_t *> v;
        for (auto &p : paths_) {
            v.push_back(&p->view);
        }
        return fnr_write_ack_or_mp_ack_or_ext_ack_to_packets(conn_, v.data(), v.size());
    }

    // The packet type its header says (after filling in a long header's Length, as the send path
    // would).
    uint32_t header_type(fnr_packet_out_t *po)
    {
        fnr_pkt_out_header_t h{};
        h.pkt_type = po->pkt_type;
        h.buf = po->po_buf;
        h.sz = po->po_sz;
        h.pn_pos = po->po_pn_pos;
        // Must run before the parse, which reads the header from the same buffer: the writer
        // leaves a long header's Length to be completed later, and this call writes it into
        // po_buf.
        fnr_packet_update_long_header_length(&h);
        fnr_pkt_header_t hdr;
        fnr_packet_header_init(&hdr, po->po_buf, po->po_sz);
        // The top bit of the first byte tells a long header from a short one. A short header does
        // not say how long its connection ID is, so the parser has to be given CID_LEN.
        int ret = (po->po_buf[0] & 0x80) ? fnr_packet_parse_long_header(&hdr, nullptr, nullptr, nullptr)
                                         : fnr_packet_parse_short_header(&hdr, CID_LEN, nullptr, nullptr, nullptr);
        EXPECT_EQ(ret, 0);
        // The parser must stop exactly where the writer noted the packet number, so a header whose
        // fields disagree with po_pn_pos is caught even when its type is right.
        EXPECT_EQ(hdr.pos, po->po_pn_pos);
        return hdr.pkt_type;
    }

    // Every frame of the packet, parsed back with the codec; the frames fill the packet exactly.
    std::vector<fnr_frame_t> frames_of(fnr_packet_out_t *po)
    {
        // The context has to agree with how the packet was written: the multipath version chooses
        // the frame layouts, the packet's own number space decides what is allowed, and the
        // timestamp base is the connection's creation time divided by 1000.
        fnr_frame_parse_ctx_t ctx{};
        ctx.mp_version = conn_->conn_settings.multipath_version;
        ctx.pns = po->pns;
        ctx.peer_ack_delay_exponent = 3;
        ctx.max_datagram_frame_size = UINT64_MAX;
        ctx.ts = {0, 64, conn_->conn_create_time / 1000};
        std::vector<fnr_frame_t> out;
        const uint8_t *p = po->po_payload;
        const uint8_t *end = po->po_buf + po->po_sz;
        EXPECT_NE(p, nullptr);
        uint64_t bits = 0;
        while (p != nullptr && p < end) {
            fnr_frame_t f;
            int r = fnr_frame_any_parse(p, end, &ctx, &f);
            EXPECT_GT(r, 0);
            // EXPECT does not stop the function, so the loop must be left by hand. A zero result
            // would otherwise parse the same bytes forever, and a negative one would move the
            // pointer backwards.
            if (r <= 0) {
                break;
            }
            out.push_back(f);
            bits |= 1ULL << f.bit;
            p += r;
        }
        EXPECT_EQ(p, end);
        // ACK_EXT shares ACK's bit; PATH_STATUS frames carry their status bits.
        EXPECT_EQ(bits, po->po_frame_types);
        return out;
    }

    fnr_tls_t tls_{};
    std::vector<std::unique_ptr<AckPath>> paths_;

};

// ---- control frames: one packet each, the right type, bits and list, parsed back --------------

struct ControlCase {
    std::string name;
    std::function<int(fnr_conn_t *)> write;
    // The exact mask expected, not a minimum: one extra bit in the packet fails the case.
    uint64_t bits;
    // True when the packet is expected on high_pri_list, false for send_list. The other list must
    // then be empty.
    bool high_pri;
    // May be null when the frame has no fields worth checking, as for HANDSHAKE_DONE, so the loop
    // tests it before calling.
    std::function<void(const fnr_frame_t &, const fnr_packet_out_t *)> check;
};

// Each case writes one frame on an otherwise empty queue. The loop checks what is common to them,
// namely list, packet type, number space, type mask and a single parsed frame, and leaves frame
// fields and path binding to the case. The fixture's connection state makes a writer that chooses
// its packet type by state pick the short header.
TEST_F(FrameWriterTest, ControlWritersUseOwnShortPacketOnTheirList)
{
    static const uint8_t resp[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<ControlCase> cases = {
        {"ping", [](fnr_conn_t *c) { return fnr_write_ping_to_packet(c, nullptr, 42, false, nullptr); },
         bit(FNR_FRAME_TYPE_PING), true,
         [](const fnr_frame_t &, const fnr_packet_out_t *po) {
             EXPECT_EQ(po->po_ping_user_data, 42u);
             // A null path pointer leaves the PING unbound, so no path flag is set;
             // PingBindsToPathAndHoldsItsRecord covers the bound form.
             EXPECT_EQ(po->po_path_flags, 0);
         }},
        {"data_blocked", [](fnr_conn_t *c) { return fnr_write_data_blocked_to_packet(c, 7000); },
         bit(FNR_FRAME_TYPE_DATA_BLOCKED), true, [](const fnr_frame_t &f, const fnr_packet_out_t *) { EXPECT_EQ(f.value, 7000u); }},
        {"stream_data_blocked", [](fnr_conn_t *c) { return fnr_write_stream_data_blocked_to_packet(c, 4, 99); },
         bit(FNR_FRAME_TYPE_STREAM_DATA_BLOCKED), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *) {
             EXPECT_EQ(f.stream_value.stream_id, 4u);
             EXPECT_EQ(f.stream_value.value, 99u);
         }},
        {"streams_blocked", [](fnr_conn_t *c) { return fnr_write_streams_blocked_to_packet(c, 12, false); },
         bit(FNR_FRAME_TYPE_STREAMS_BLOCKED), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *) {
             EXPECT_EQ(f.streams.value, 12u);
             EXPECT_EQ(f.streams.bidi, 0);
         }},
        {"max_data", [](fnr_conn_t *c) { return fnr_write_max_data_to_packet(c, 1u << 20); },
         bit(FNR_FRAME_TYPE_MAX_DATA), true, [](const fnr_frame_t &f, const fnr_packet_out_t *) { EXPECT_EQ(f.value, 1u << 20); }},
        {"max_stream_data", [](fnr_conn_t *c) { return fnr_write_max_stream_data_to_packet(c, 8, 5000, FNR_PTYPE_BY_STATE); },
         bit(FNR_FRAME_TYPE_MAX_STREAM_DATA), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *) {
             EXPECT_EQ(f.stream_value.stream_id, 8u);
             EXPECT_EQ(f.stream_value.value, 5000u);
         }},
        {"max_streams", [](fnr_conn_t *c) { return fnr_write_max_streams_to_packet(c, 1ULL << 60, true); },
         bit(FNR_FRAME_TYPE_MAX_STREAMS), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *) {
             EXPECT_EQ(f.streams.value, 1ULL << 60);
             EXPECT_EQ(f.streams.bidi, 1);
         }},
        {"handshake_done", [](fnr_conn_t *c) { return fnr_write_handshake_done_frame_to_packet(c); },
         bit(FNR_FRAME_TYPE_HANDSHAKE_DONE), true, nullptr},
        {"path_response", [](fnr_conn_t *c) { return fnr_write_path_response_frame_to_packet(c, 3, resp); },
         bit(FNR_FRAME_TYPE_PATH_RESPONSE), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *po) {
             EXPECT_EQ(memcmp(f.path_data.data, resp, 8), 0);
             EXPECT_EQ(po->po_path_id, 3u);
             EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_VALIDATION);
             // A response has to leave on the path it validates. Bound to path 3 with the
             // validation flag, the packet must be refused for path 0.
             EXPECT_FALSE(fnr_packet_out_can_use_path(po, 0));
         }},
        {"path_abandon", [](fnr_conn_t *c) { return fnr_write_path_abandon_frame_to_packet(c, 2, 0x3e76, 1); },
         bit(FNR_FRAME_TYPE_PATH_ABANDON), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *po) {
             EXPECT_EQ(f.path_abandon.path_id, 2u);
             EXPECT_EQ(f.path_abandon.error_code, 0x3e76u);
             // sent on another path, never pinned
             EXPECT_EQ(po->po_path_id, 1u);
             EXPECT_EQ(po->po_path_flags, 0);
         }},
        {"max_path_id",
         [](fnr_conn_t *c) {
             c->local_max_path_id = 9;
             return fnr_write_max_path_id_to_packet(c);
         },
         bit(FNR_FRAME_TYPE_MAX_PATH_ID), true, [](const fnr_frame_t &f, const fnr_packet_out_t *) { EXPECT_EQ(f.value, 9u); }},
        {"paths_blocked", [](fnr_conn_t *c) { return fnr_write_paths_blocked_frame_to_packet(c, 5); },
         bit(FNR_FRAME_TYPE_PATHS_BLOCKED), true,
         [](const fnr_frame_t &f, const fnr_packet_out_t *po) {
             EXPECT_EQ(f.value, 5u);
             EXPECT_EQ(po->po_path_id, 0u);
         }},
        {"datagram",
         [](fnr_conn_t *c) {
             // Each connection field set here must turn up on the packet: the flow hash and DSCP
             // are copied, and the ID handed out is the value before the increment, so 17 is
             // returned and stored while the counter moves to 18.
             c->next_dgram_id = 17;
             c->dgram_flow_hash = 0xabc;
             c->dgram_dscp = 46;
             uint64_t id = 0;
             const uint8_t d[] = "tunnel packet";
             int r = fnr_write_datagram_frame_to_packet(c, FNR_PTYPE_SHORT_HEADER, d, sizeof(d), &id, false, 7, 2, true);
             EXPECT_EQ(id, 17u);
             EXPECT_EQ(c->next_dgram_id, 18u);
             return r;
         },
         bit(FNR_FRAME_TYPE_DATAGRAM), false,
         [](const fnr_frame_t &f, const fnr_packet_out_t *po) {
             // The array includes the string's terminating zero, and so does the expected length:
             // 13 characters plus 1 gives 14 bytes on both sides.
             EXPECT_EQ(f.datagram.length, sizeof("tunnel packet"));
             EXPECT_EQ(po->po_dgram_id, 17u);
             EXPECT_EQ(po->po_flag & FNR_POF_QOS_CLASS_PROBING, FNR_POF_QOS_CLASS_PROBING);
             EXPECT_EQ(po->po_path_id, 2u);
             EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_DATAGRAM);
             EXPECT_EQ(po->po_flow_hash, 0xabcu);
             EXPECT_EQ(po->po_dscp, 46);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.write(conn_), 0);
        fnr_list_head_t *list = c.high_pri ? &q_->high_pri_list : &q_->send_list;
        ASSERT_EQ(list_len(list), 1u);
        // Checking that the other list is empty catches a writer that queues a second packet or
        // chooses the wrong priority.
        EXPECT_EQ(list_len(c.high_pri ? &q_->send_list : &q_->high_pri_list), 0u);
        fnr_packet_out_t *po = head_of(list);
        EXPECT_EQ(po->pkt_type, FNR_PTYPE_SHORT_HEADER);
        EXPECT_EQ(po->pns, FNR_PNS_APP_DATA);
        EXPECT_EQ(header_type(po), FNR_PTYPE_SHORT_HEADER);
        EXPECT_EQ(po->po_frame_types, c.bits);
        auto frames = frames_of(po);
        ASSERT_EQ(frames.size(), 1u);
        if (c.check) {
            c.check(frames[0], po);
        }
        // Returns the packet to the queue, so the next case again finds exactly one. The frames
        // are not used after this point.
        fnr_send_queue_recycle_all(q_);
    }
}

// Writes a PING in each connection state and checks the packet type both in the packet's field and
// in its header bytes, so a field that disagrees with the encoded header fails. States that give
// an Initial packet are written a second time to look at the token.
TEST_F(FrameWriterTest, PacketTypeFollowsConnectionState)
{
    struct {
        fnr_conn_state_t state;
        uint32_t type;
    } cases[] = {
        {FNR_CONN_STATE_S_INIT, FNR_PTYPE_INIT},          {FNR_CONN_STATE_S_INITIAL_SENT, FNR_PTYPE_INIT},
        {FNR_CONN_STATE_C_INITIAL_SENT, FNR_PTYPE_INIT},  {FNR_CONN_STATE_C_INITIAL_RECVD, FNR_PTYPE_INIT},
        {FNR_CONN_STATE_S_HANDSHAKE_SENT, FNR_PTYPE_HSK}, {FNR_CONN_STATE_C_HANDSHAKE_SENT, FNR_PTYPE_HSK},
        {FNR_CONN_STATE_ESTABED, FNR_PTYPE_SHORT_HEADER}, {FNR_CONN_STATE_CLOSING, FNR_PTYPE_SHORT_HEADER},
    };
    const char token[] = "tok";
    memcpy(conn_->conn_token, token, 3);
    conn_->conn_token_len = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        conn_->conn_state = c.state;
        ASSERT_EQ(fnr_write_ping_to_packet(conn_, nullptr, 0, false, nullptr), 0);
        fnr_packet_out_t *po = head_of(&q_->high_pri_list);
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->pkt_type, c.type);
        EXPECT_EQ(header_type(po), c.type);
        EXPECT_EQ(frames_of(po).size(), 1u);
        if (c.type == FNR_PTYPE_INIT) {
            // The token goes only into a client's Initial; a server's carries an empty one.
            const bool server = c.state == FNR_CONN_STATE_S_INIT || c.state == FNR_CONN_STATE_S_INITIAL_SENT;
            // The role is set to match the state before the second PING, because the token rule
            // depends on who sends the packet. The token stored above stays in the connection for
            // both roles, so a server that copied it would be caught.
            conn_->conn_type = server ? FNR_CONN_TYPE_SERVER : FNR_CONN_TYPE_CLIENT;
            fnr_send_queue_recycle_all(q_);
            ASSERT_EQ(fnr_write_ping_to_packet(conn_, nullptr, 0, false, nullptr), 0);
            po = head_of(&q_->high_pri_list);
            ASSERT_NE(po, nullptr);
            // Walks the long header by hand: one type byte and a four-byte version put the DCID
            // length at offset 5. Each step skips a length byte and the ID behind it, so an 8-byte
            // DCID would put the SCID length at 5 + 1 + 8 = 14. The token length comes next, and
            // both 0 and 3 fit in a single byte.
            size_t off = 5;
            off += 1 + po->po_buf[off];   // DCID
            off += 1 + po->po_buf[off];   // SCID
            EXPECT_EQ(po->po_buf[off], server ? 0 : 3) << "token length";
            // The next case starts its first PING as a client again, whatever role this one
            // needed.
            conn_->conn_type = FNR_CONN_TYPE_CLIENT;
        }
        fnr_send_queue_recycle_all(q_);
    }
}

TEST_F(FrameWriterTest, PingBindsToPathAndHoldsItsRecord)
{
    fnr_ping_record_t rec{};
    fnr_list_init(&rec.link);
    // Starts at zero so that the single reference taken by the packet is visible as exactly 1.
    rec.ref_count = 0;
    // Set beforehand so the test can see that writing the PING clears the connection's request for
    // one.
    conn_->conn_flag |= FNR_CONN_FLAG_PING;
    uint64_t path = 2;
    ASSERT_EQ(fnr_write_ping_to_packet(conn_, &path, 5, true, &rec), 0);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_path_id, 2u);
    EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_PING);
    EXPECT_TRUE(po->po_flag & FNR_POF_NOTIFY);
    EXPECT_EQ(po->po_ping_record, &rec);
    EXPECT_EQ(rec.ref_count, 1u);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_PING);
    // TearDown runs after this function has returned, when rec is gone. Detaching it keeps the
    // release of the queued packet from reaching a dead record.
    po->po_ping_record = nullptr;  // the record lives on the stack
}

// Two choices are tested together. The packet type follows how far the handshake has got:
// confirmed, or done and acknowledged, gives a short header, otherwise Handshake when that key
// exists and Initial when it does not. The close form follows the app argument, but only in a
// short-header packet. For example, code 300 from the application in a Handshake packet leaves as
// a transport close with 0x0c.
TEST_F(FrameWriterTest, ConnectionCloseTypeAndForm)
{
    struct Case {
        const char *name;
        uint64_t flags;
        bool hsk_key;
        uint64_t code;
        bool app;
        uint32_t type;
        bool app_form;
        uint64_t wire_code;
    } cases[] = {
        // confirmed: short header, form by origin (a TLS alert above 255 stays a transport close)
        {"alert_confirmed", FNR_CONN_FLAG_HSK_CONFIRMED, false, 0x100 + 40, false, FNR_PTYPE_SHORT_HEADER, false, 0x128},
        {"app_confirmed", FNR_CONN_FLAG_HSK_CONFIRMED, false, 256, true, FNR_PTYPE_SHORT_HEADER, true, 256},
        {"app_255_confirmed", FNR_CONN_FLAG_HSK_CONFIRMED, false, 255, true, FNR_PTYPE_SHORT_HEADER, true, 255},
        {"done_and_acked", FNR_CONN_FLAG_HSK_DONE | FNR_CONN_FLAG_HSK_ACKED, false, 1, false, FNR_PTYPE_SHORT_HEADER, false, 1},
        // before confirmation an application close hides its code as APPLICATION_ERROR
        {"done_not_acked_initial", FNR_CONN_FLAG_HSK_DONE, false, 77, true, FNR_PTYPE_INIT, false, 0x0c},
        {"initial_transport", 0, false, 0x0a, false, FNR_PTYPE_INIT, false, 0x0a},
        {"handshake_key", 0, true, 300, true, FNR_PTYPE_HSK, false, 0x0c},
        {"handshake_alert", 0, true, 0x100 + 42, false, FNR_PTYPE_HSK, false, 0x12a},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn_->conn_flag = c.flags;
        // Both Handshake cases share one key: the first installs it and the second finds the slot
        // filled. Installing it twice would lose the first crypto object.
        if (c.hsk_key && tls_.crypto[FNR_ENC_LEV_HSK] == nullptr) {
            give_send_key(FNR_ENC_LEV_HSK);
        }
        // The key stays in tls_ once created, so whether the connection can see it is controlled
        // through this pointer. It also undoes the assignment give_send_key made, which keeps the
        // outcome independent of case order.
        conn_->tls = c.hsk_key ? &tls_ : nullptr;
        ASSERT_EQ(fnr_write_conn_close_to_packet(conn_, c.code, c.app), 0);
        fnr_packet_out_t *po = head_of(&q_->high_pri_list);
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->pkt_type, c.type);
        EXPECT_EQ(header_type(po), c.type);
        EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_CONNECTION_CLOSE));
        auto frames = frames_of(po);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].conn_close.is_application, c.app_form ? 1 : 0);
        EXPECT_EQ(frames[0].conn_close.error_code, c.wire_code);
        fnr_send_queue_recycle_all(q_);
    }
}

// ---- RESET_STREAM and STOP_SENDING before and after 1-RTT ------------------------------------

TEST_F(FrameWriterTest, ResetStreamMarksStreamAndPacket)
{
    fnr_frame_writer_stream_t st{};
    st.stream_id = 4;
    st.send_state = 1;
    ASSERT_EQ(fnr_write_reset_stream_to_packet(conn_, &st, 0x10c, 1234), 0);
    ASSERT_EQ(list_len(&q_->send_list), 1u);
    fnr_packet_out_t *po = head_of(&q_->send_list);
    EXPECT_EQ(po->pkt_type, FNR_PTYPE_SHORT_HEADER);
    EXPECT_EQ(po->po_stream_frames_count, 1u);
    EXPECT_EQ(po->po_stream_frames[0].ps_stream_id, 4u);
    EXPECT_EQ(po->po_stream_frames[0].ps_is_reset, 1);
    EXPECT_EQ(po->po_stream_frames[0].ps_has_data, 1);
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].reset_stream.app_error_code, 0x10cu);
    EXPECT_EQ(frames[0].reset_stream.final_size, 1234u);
    // The state moves from 1 to 4. The second half of the test starts from 5 and expects 5, so the
    // writer may only raise the state, not pull it back.
    EXPECT_EQ(st.send_state, 4u);
    EXPECT_EQ(st.err_code, 0x10cu);
    EXPECT_EQ(st.first_reset_time, g_now);
    // a later reset keeps the first time and a state beyond RESET_SENT
    st.send_state = 5;
    // Time moves on before the second reset, so a first_reset_time that was overwritten would show
    // up as g_now instead of g_now - 10.
    g_now += 10;
    ASSERT_EQ(fnr_write_reset_stream_to_packet(conn_, &st, 1, 1234), 0);
    EXPECT_EQ(st.send_state, 5u);
    EXPECT_EQ(st.first_reset_time, g_now - 10);
}

// Before 1-RTT, these two frames either leave at once in a 0-RTT packet or are built as
// short-header packets and parked on buffered_1rtt_list. 0-RTT needs a client in its initial-sent
// state with usable early keys; the later client state and the server show that keys alone are not
// enough.
TEST_F(FrameWriterTest, EarlyResetAndStopSendingGoToZeroRttOrWaitForOneRtt)
{
    struct Case {
        const char *name;
        fnr_conn_type_t type;
        fnr_conn_state_t state;
        bool early_keys;
        bool dcid_ok;
        uint32_t pkt_type;
        bool parked;
    } cases[] = {
        {"client_0rtt", FNR_CONN_TYPE_CLIENT, FNR_CONN_STATE_C_INITIAL_SENT, true, false, FNR_PTYPE_0RTT, false},
        {"client_no_keys", FNR_CONN_TYPE_CLIENT, FNR_CONN_STATE_C_INITIAL_SENT, false, false, FNR_PTYPE_SHORT_HEADER, true},
        {"client_later_state", FNR_CONN_TYPE_CLIENT, FNR_CONN_STATE_C_HANDSHAKE_RECVD, true, true, FNR_PTYPE_SHORT_HEADER,
         true},
        {"server", FNR_CONN_TYPE_SERVER, FNR_CONN_STATE_S_HANDSHAKE_SENT, true, true, FNR_PTYPE_SHORT_HEADER, true},
    };
    // The key is installed once for the whole table. What varies between cases is tls_.resumed, so
    // client_no_keys differs from client_0rtt by that field and not by an empty key slot.
    give_send_key(FNR_ENC_LEV_0RTT);
    for (const auto &c : cases) {
        for (int stop = 0; stop < 2; stop++) {
            SCOPED_TRACE(std::string(c.name) + (stop ? " stop_sending" : " reset_stream"));
            conn_->conn_type = c.type;
            conn_->conn_state = c.state;
            // Assigned rather than OR-ed, which also wipes the HAS_0RTT mark left by an earlier
            // round. Without that, the check of the mark would see the result of another case.
            conn_->conn_flag = c.dcid_ok ? uint64_t{FNR_CONN_FLAG_DCID_OK} : 0;
            tls_.resumed = c.early_keys ? 1 : 0;
            fnr_frame_writer_stream_t st{};
            st.stream_id = 0;
            ASSERT_EQ(stop ? fnr_write_stop_sending_to_packet(conn_, &st, 3)
                           : fnr_write_reset_stream_to_packet(conn_, &st, 3, 0),
                      0);
            fnr_list_head_t *list = c.parked ? &q_->buffered_1rtt_list : &q_->send_list;
            ASSERT_EQ(list_len(list), 1u);
            fnr_packet_out_t *po = head_of(list);
            EXPECT_EQ(po->pkt_type, c.pkt_type);
            EXPECT_EQ(header_type(po), c.pkt_type);
            // Only a parked packet written before the peer's connection ID is settled gets this
            // mark. Of the four cases that is client_no_keys alone; client_later_state and server
            // are parked too, but DCID_OK is set for them.
            EXPECT_EQ((po->po_flag & FNR_POF_DCID_NOT_DONE) != 0, c.parked && !c.dcid_ok);
            EXPECT_EQ(st.zero_rtt, c.pkt_type == FNR_PTYPE_0RTT ? 1 : 0);
            EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_HAS_0RTT) != 0, c.pkt_type == FNR_PTYPE_0RTT);
            EXPECT_EQ(po->po_frame_types, bit(stop ? FNR_FRAME_TYPE_STOP_SENDING : FNR_FRAME_TYPE_RESET_STREAM));
            EXPECT_EQ(frames_of(po).size(), 1u);
            fnr_send_queue_recycle_all(q_);
        }
    }
}

TEST_F(FrameWriterTest, StopSendingAfterAllDataReceivedSendsNothing)
{
    fnr_frame_writer_stream_t st{};
    st.stream_id = 8;
    for (uint32_t state = 2; state <= 5; state++) {
        st.recv_state = state;
        // Once the receive side is in one of the states 2 to 5, the call reports success and
        // writes nothing, so a caller cannot tell from the result whether a frame was queued.
        EXPECT_EQ(fnr_write_stop_sending_to_packet(conn_, &st, 0), 0);
    }
    EXPECT_TRUE(fnr_send_queue_is_empty(q_));
    // The empty lists alone would not show a packet that was taken and then dropped; the usage
    // counter does.
    EXPECT_EQ(q_->sndq_packets_used, 0u);
    EXPECT_TRUE(logged("|beyond DATA_RECVD|stream_state_recv:2|"));
    // State 1 is just below the range tried above, so this pins the boundary from the other side:
    // the same stream now does get its frame.
    st.recv_state = 1;
    ASSERT_EQ(fnr_write_stop_sending_to_packet(conn_, &st, 9), 0);
    auto frames = frames_of(head_of(&q_->send_list));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].stop_sending.stream_id, 8u);
    EXPECT_EQ(frames[0].stop_sending.app_error_code, 9u);
}

// ---- failures -----------------------------------------------------------------------------------

TEST_F(FrameWriterTest, RefusedFramesLeaveNoPacketBehind)
{
    // One above the largest stream count the frame may carry. The value 1 << 60 itself is
    // accepted, as the max_streams case earlier shows, and adding 1 gives the 1152921504606846977
    // seen in the log.
    EXPECT_EQ(fnr_write_max_streams_to_packet(conn_, (1ULL << 60) + 1, true), FNR_EPARAM);
    EXPECT_TRUE(logged("|fnr_write_max_streams_to_packet error|set max_stream:1152921504606846977"));
    // a datagram the frame cannot hold
    std::vector<uint8_t> big(20000, 1);
    EXPECT_EQ(fnr_write_datagram_frame_to_packet(conn_, FNR_PTYPE_SHORT_HEADER, big.data(), big.size(), nullptr, false, 0,
                                                 0, false),
              FNR_EPARAM);
    // a datagram that does not fit the packet
    EXPECT_EQ(fnr_write_datagram_frame_to_packet(conn_, FNR_PTYPE_SHORT_HEADER, big.data(), 1300, nullptr, false, 0, 0,
                                                 false),
              FNR_ENOBUF);
    // PMTUD probes beyond the buffer or below the header
    EXPECT_EQ(fnr_write_pmtud_ping_to_packet(conn_, 0, FNR_PACKET_OUT_BUF_CAP + 1, FNR_PTYPE_SHORT_HEADER), FNR_EPMTUD);
    EXPECT_EQ(fnr_write_pmtud_ping_to_packet(conn_, 0, 5, FNR_PTYPE_SHORT_HEADER), FNR_EPMTUD);
    EXPECT_TRUE(logged("|invalid PMTUD probing size|"));
    // a long header without a usable version
    conn_->version = 0;
    EXPECT_EQ(fnr_write_ping_to_packet(conn_, nullptr, 0, false, nullptr), 0);  // short header: fine
    conn_->conn_state = FNR_CONN_STATE_C_INITIAL_SENT;
    EXPECT_EQ(fnr_write_ping_to_packet(conn_, nullptr, 0, false, nullptr), FNR_ENOPACKET);
    EXPECT_TRUE(logged("|fnr_write_new_packet error|"));
    EXPECT_EQ(list_len(&q_->high_pri_list), 1u);
    EXPECT_EQ(list_len(&q_->send_list), 0u);
    // Exactly the one successful PING. A refused writer that kept its packet would raise this
    // count even if it left the lists alone.
    EXPECT_EQ(q_->sndq_packets_used, 1u);
}

// A probe tests whether a given size gets through a path, so it must be tied to that path and its
// packet must have the probe's size as its limit. Both po_buf_size and po_probe_size therefore
// have to equal the 1400 asked for.
TEST_F(FrameWriterTest, PmtudProbeIsBoundAndSized)
{
    conn_->pmtud_probe_size = 1400;
    ASSERT_EQ(fnr_write_pmtud_ping_to_packet(conn_, 1, 1400, FNR_PTYPE_SHORT_HEADER), 0);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_buf_size, 1400u);
    EXPECT_EQ(po->po_path_id, 1u);
    EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_PMTUD);
    EXPECT_TRUE(po->po_flag & FNR_POF_PMTUD_PROBING);
    EXPECT_EQ(po->po_probe_size, 1400u);
    EXPECT_EQ(frames_of(po).size(), 1u);
}

// ---- shared packets ------------------------------------------------------------------------------

TEST_F(FrameWriterTest, NewTokenSharesPacketWithRoomElseTakesNewOne)
{
    // Static, so the lambda can read it without a capture and the test can change the length
    // between calls.
    static size_t token_len = 100;
    auto gen = [](fnr_conn_t *, uint8_t *buf, size_t cap, size_t *len) {
        // The generator is offered 256 bytes. The second token below uses that whole space, so the
        // largest token the buffer allows is covered too.
        EXPECT_EQ(cap, 256u);
        memset(buf, 0x77, token_len);
        *len = token_len;
        return 0;
    };
    // a send-list packet with a DATAGRAM and room
    const uint8_t d[600] = {};
    ASSERT_EQ(fnr_write_datagram_frame_to_packet(conn_, FNR_PTYPE_SHORT_HEADER, d, sizeof(d), nullptr, false, 0, 0, false),
              0);
    ASSERT_EQ(fnr_write_new_token_to_packet(conn_, gen), 0);
    // The token joins the DATAGRAM's packet, and the packet as a whole changes lists: the send
    // list is left empty and the high-priority list holds both frames in one packet.
    ASSERT_EQ(list_len(&q_->send_list), 0u);
    ASSERT_EQ(list_len(&q_->high_pri_list), 1u);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_DATAGRAM) | bit(FNR_FRAME_TYPE_NEW_TOKEN));
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].new_token.length, 100u);

    // no room left in the newest send-list packet: a packet of its own
    ASSERT_EQ(fnr_write_datagram_frame_to_packet(conn_, FNR_PTYPE_SHORT_HEADER, d, sizeof(d), nullptr, false, 0, 0, false),
              0);
    token_len = 256;
    fnr_packet_out_t *dg = head_of(&q_->send_list);
    // Raising po_sz makes the packet look filled up to 200 bytes before its end, which is less
    // than the 256-byte token alone. The bytes in between are not valid frames, so this packet
    // must not be parsed afterwards.
    dg->po_sz = dg->po_buf_size - 200;
    ASSERT_EQ(fnr_write_new_token_to_packet(conn_, gen), 0);
    EXPECT_EQ(dg->po_frame_types, bit(FNR_FRAME_TYPE_DATAGRAM));
    EXPECT_EQ(list_len(&q_->high_pri_list), 2u);
    EXPECT_EQ(head_of(&q_->high_pri_list)->po_frame_types, bit(FNR_FRAME_TYPE_NEW_TOKEN));

    auto fail = [](fnr_conn_t *, uint8_t *, size_t, size_t *) { return -1; };
    // A generator failure reaches the caller as FNR_ENOPACKET; the log line is what tells it apart
    // from a failure to get a packet.
    EXPECT_EQ(fnr_write_new_token_to_packet(conn_, fail), FNR_ENOPACKET);
    EXPECT_TRUE(logged("|gen token failed|"));
}

// Follows one stream through two writes that merge, then shows that a second stream does not join
// its packet although there is plenty of room, and that a stream marked high_pri gets its packet
// on the other list.
TEST_F(FrameWriterTest, StreamWritesShareAPacketOnlyForTheSameStream)
{
    fnr_frame_writer_stream_t a{};
    a.stream_id = 0;
    fnr_frame_writer_stream_t b{};
    b.stream_id = 4;
    const uint8_t data[300] = {1};
    size_t w = 0;
    ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &a, FNR_PTYPE_BY_STATE, false, data, 100, &w), 0);
    EXPECT_EQ(w, 100u);
    // Starts at offset 100, right where the first write ended, so the existing frame can grow to
    // 150 bytes and take the FIN instead of a second frame being added.
    ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &a, FNR_PTYPE_BY_STATE, true, data, 50, &w), 0);
    EXPECT_EQ(w, 50u);
    ASSERT_EQ(list_len(&q_->send_list), 1u);
    fnr_packet_out_t *po = head_of(&q_->send_list);
    EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_STREAM));
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 1u);  // contiguous data extends the frame
    EXPECT_EQ(frames[0].stream.offset, 0u);
    EXPECT_EQ(frames[0].stream.length, 150u);
    EXPECT_EQ(frames[0].stream.fin, 1);
    EXPECT_EQ(a.send_offset, 150u);
    EXPECT_EQ(a.fin_written, 1);
    EXPECT_EQ(a.fin_write_time, g_now);
    EXPECT_EQ(a.first_write_time, g_now);
    EXPECT_EQ(po->po_stream_id, 0u);
    EXPECT_EQ(po->po_stream_offset, 150u);
    // Connection flow control counts the bytes of both writes, 100 + 50, and is not affected by
    // their ending up in one frame.
    EXPECT_EQ(conn_->fc_data_sent, 150u);

    ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &b, FNR_PTYPE_BY_STATE, false, data, 10, &w), 0);
    ASSERT_EQ(list_len(&q_->send_list), 2u);
    EXPECT_NE(head_of(&q_->send_list), po);
    EXPECT_EQ(frames_of(head_of(&q_->send_list))[0].stream.stream_id, 4u);

    // a high-priority stream's packet goes on high_pri
    fnr_frame_writer_stream_t h{};
    h.stream_id = 8;
    h.high_pri = 1;
    ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &h, FNR_PTYPE_BY_STATE, false, data, 10, &w), 0);
    EXPECT_EQ(list_len(&q_->high_pri_list), 1u);
}

// One call fills at most one packet and reports in w how much it took, so a caller must loop. A
// payload of 1300 bytes already fails to fit a packet in the refusal test, so two packets would
// hold under 2600 bytes and 3000 need a third.
TEST_F(FrameWriterTest, StreamDataBeyondOnePacketContinuesInANewOne)
{
    fnr_frame_writer_stream_t a{};
    a.stream_id = 0;
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); i++) {
        // A changing pattern makes the final comparison notice blocks that were swapped or
        // repeated; a constant fill would hide that.
        data[i] = static_cast<uint8_t>(i * 7);
    }
    size_t off = 0;
    int packets = 0;
    while (off < data.size()) {
        size_t w = 0;
        // The FIN is requested on each call because each call offers the whole remainder of the
        // stream, not just a slice of it.
        ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &a, FNR_PTYPE_SHORT_HEADER, true, data.data() + off,
                                                   data.size() - off, &w),
                  0);
        // Without progress the loop would not end, so a success that wrote nothing has to stop the
        // test.
        ASSERT_GT(w, 0u);
        off += w;
        packets++;
    }
    EXPECT_EQ(packets, 3);
    EXPECT_EQ(a.fin_written, 1);
    // reassemble from the packets, oldest (tail) first
    std::vector<uint8_t> got;
    for (fnr_list_head_t *p = q_->send_list.prev; p != &q_->send_list; p = p->prev) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(p);
        EXPECT_LE(po->po_sz, po->po_buf_size);
        for (const auto &f : frames_of(po)) {
            // Each frame must begin exactly where the bytes collected so far end, so a gap, an
            // overlap or a wrong order fails here, before the contents are compared.
            ASSERT_EQ(f.stream.offset, got.size());
            got.insert(got.end(), f.stream.data, f.stream.data + f.stream.length);
        }
    }
    EXPECT_EQ(got, data);
}

// The first write on a client's bidirectional stream sets the receive window from the measured
// rate and round-trip time, kept between the initial window and 16 MiB, and tells the peer with
// MAX_STREAM_DATA if the window grew. A second write on the same stream must leave it alone.
TEST_F(FrameWriterTest, FirstWriteOfClientBidiStreamWidensItsWindow)
{
    conn_->conn_settings.stream_rate_fc_on = 1;
    conn_->conn_settings.init_recv_window = 63000;
    struct {
        uint64_t rate, srtt, window;
    } cases[] = {
        {0, 0, 16777216},                 // no rate: 16 MiB
        {1000000, 100000, 100000},        // rate x srtt
        {1000, 1000, 63000},              // at least the initial window
        {1000000000, 1000000, 16777216},  // at most 16 MiB
    };
    const uint8_t data[10] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        fnr_frame_writer_stream_t st{};
        st.stream_id = 0;
        st.recv_rate = c.rate;
        st.max_srtt = c.srtt;
        // Starts equal to the initial window, so a limit that was raised is distinguishable from
        // one that was left as it was.
        st.recv_max_data = 63000;
        size_t w = 0;
        ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &st, FNR_PTYPE_SHORT_HEADER, false, data, 10, &w), 0);
        EXPECT_EQ(st.recv_window, c.window);
        if (c.window > 63000) {
            EXPECT_EQ(st.recv_max_data, c.window);
            fnr_packet_out_t *md = head_of(&q_->high_pri_list);
            ASSERT_NE(md, nullptr);
            EXPECT_EQ(frames_of(md)[0].stream_value.value, c.window);
        } else {
            EXPECT_TRUE(fnr_list_empty(&q_->high_pri_list));
        }
        // the second write does not tune again
        ASSERT_EQ(fnr_write_stream_frame_to_packet(conn_, &st, FNR_PTYPE_SHORT_HEADER, false, data, 10, &w), 0);
        // At most one covers both kinds of row: those that widened the window already have their
        // one MAX_STREAM_DATA packet, and the row at the minimum has none.
        EXPECT_LE(list_len(&q_->high_pri_list), 1u);
        fnr_send_queue_recycle_all(q_);
    }
}

// ---- connection IDs ------------------------------------------------------------------------------

TEST_F(FrameWriterTest, NewConnectionIdIsRegisteredAndAnnounced)
{
    for (uint64_t seq = 1; seq <= 2; seq++) {
        SCOPED_TRACE(seq);
        ASSERT_EQ(fnr_write_new_conn_id_frame_to_packet(conn_, 0, 3), 0);
        fnr_packet_out_t *po = head_of(&q_->high_pri_list);
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->po_cid_seq, seq);
        EXPECT_EQ(po->po_cid_path_id, 0u);
        auto frames = frames_of(po);
        ASSERT_EQ(frames.size(), 1u);
        const fnr_cid_t &cid = frames[0].new_conn_id.cid;
        EXPECT_EQ(cid.cid_seq_num, seq);
        EXPECT_EQ(cid.cid_len, CID_LEN);
        uint8_t token[16];
        // Derives the token again from the announced ID and the engine's key. A match shows that
        // the token in the frame can be recomputed later from the ID alone.
        ASSERT_EQ(fnr_packet_gen_stateless_reset_token(&cid, token, 16, cfg_.reset_token_key, cfg_.reset_token_key_len), 0);
        EXPECT_EQ(memcmp(token, cid.sr_token, 16), 0);
        EXPECT_EQ(fnr_find_conns_hash(engine_->conns_hash, cid.cid_buf, cid.cid_len), conn_);
        // The search takes a non-const ID, so it is given a copy and the parsed frame stays
        // untouched.
        fnr_cid_t found = cid;
        fnr_cid_node_t *node = fnr_cid_set_search_cid_in_path(&scids_, &found, 0);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state, FNR_CID_UNUSED);
        fnr_send_queue_recycle_all(q_);
    }
    EXPECT_FALSE(logged("sr_token"));  // reset tokens stay out of the log
    // the peer's limit is reached (3 active IDs)
    EXPECT_EQ(fnr_write_new_conn_id_frame_to_packet(conn_, 0, 3), FNR_ECID_LIMIT);
    EXPECT_TRUE(fnr_send_queue_is_empty(q_));
    // no set entry for the path
    EXPECT_EQ(fnr_write_mp_new_conn_id_frame_to_packet(conn_, 0, 9, 3), FNR_ECID_GEN);
}

// What a server writes once its handshake is confirmed shares packets: HANDSHAKE_DONE, NEW_TOKEN
// and one connection ID leave in one packet, the next ID (a packet records one ID for its
// acknowledgement) in another. Packets bound to something else take none of them.
TEST_F(FrameWriterTest, ControlFramesAfterTheHandshakeSharePackets)
{
    auto gen = [](fnr_conn_t *, uint8_t *buf, size_t, size_t *len) {
        memset(buf, 0x55, 40);
        *len = 40;
        return 0;
    };
    // a PING waiting on the high-priority list takes none of them
    ASSERT_EQ(fnr_write_ping_to_packet(conn_, nullptr, 1, false, nullptr), 0);
    fnr_packet_out_t *ping = head_of(&q_->high_pri_list);
    ASSERT_EQ(fnr_write_handshake_done_frame_to_packet(conn_), 0);
    ASSERT_EQ(fnr_write_new_token_to_packet(conn_, gen), 0);
    ASSERT_EQ(fnr_write_new_conn_id_frame_to_packet(conn_, 0, 8), 0);
    ASSERT_EQ(fnr_write_new_conn_id_frame_to_packet(conn_, 0, 8), 0);
    ASSERT_EQ(list_len(&q_->high_pri_list), 3u);
    EXPECT_EQ(ping->po_frame_types, bit(FNR_FRAME_TYPE_PING));
    // New packets enter at the head, so a packet's prev is the one written just after it. From the
    // head the list reads second, first, ping.
    fnr_packet_out_t *first = fnr_packet_out_from_link(ping->po_link.prev);
    fnr_packet_out_t *second = head_of(&q_->high_pri_list);
    EXPECT_EQ(first->po_frame_types, bit(FNR_FRAME_TYPE_HANDSHAKE_DONE) | bit(FNR_FRAME_TYPE_NEW_TOKEN) |
                                         bit(FNR_FRAME_TYPE_NEW_CONNECTION_ID));
    auto frames = frames_of(first);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].new_token.length, 40u);
    // The frames stand in the order they were written: index 0 is HANDSHAKE_DONE, 1 the token and
    // 2 the connection ID.
    EXPECT_EQ(frames[2].new_conn_id.cid.cid_seq_num, 1u);
    EXPECT_EQ(first->po_cid_seq, 1u);
    EXPECT_EQ(second->po_frame_types, bit(FNR_FRAME_TYPE_NEW_CONNECTION_ID));
    EXPECT_EQ(second->po_cid_seq, 2u);
    fnr_send_queue_recycle_all(q_);

    // a packet without room for the frame, or holding a RETIRE_CONNECTION_ID, takes none
    ASSERT_EQ(fnr_write_handshake_done_frame_to_packet(conn_), 0);
    fnr_packet_out_t *full = head_of(&q_->high_pri_list);
    // Marks the packet as full without writing any bytes, so it serves only to test the choice of
    // packet and must not be parsed.
    full->po_sz = full->po_buf_size;
    ASSERT_EQ(fnr_write_new_conn_id_frame_to_packet(conn_, 0, 8), 0);
    EXPECT_EQ(list_len(&q_->high_pri_list), 2u);
    fnr_packet_out_t *retire = head_of(&q_->high_pri_list);
    // Only the mask is changed; the packet really holds a NEW_CONNECTION_ID. That is enough
    // because the test expects the choice to be made from po_frame_types.
    retire->po_frame_types |= bit(FNR_FRAME_TYPE_RETIRE_CONNECTION_ID);
    ASSERT_EQ(fnr_write_new_token_to_packet(conn_, gen), 0);
    EXPECT_EQ(list_len(&q_->high_pri_list), 3u);
    EXPECT_EQ(head_of(&q_->high_pri_list)->po_frame_types, bit(FNR_FRAME_TYPE_NEW_TOKEN));
}

// A path that was just added has no ID yet, so its first one gets number 0 instead of moving on to
// 1. The queue is not recycled between writes; head_of picks out the newest packet each time.
TEST_F(FrameWriterTest, FirstConnectionIdOfANewPathKeepsTheCurrentNumber)
{
    ASSERT_EQ(fnr_cid_set_add_path(&scids_, 1), 0);
    fnr_frame_writer_cid_ctx_t ctx{conn_, 2};
    for (uint64_t seq = 0; seq <= 1; seq++) {
        ASSERT_EQ(fnr_frame_writer_write_new_cid(&ctx, 1, 0, 1), 0);
        fnr_packet_out_t *po = head_of(&q_->high_pri_list);
        EXPECT_EQ(po->po_cid_seq, seq);
        EXPECT_EQ(po->po_cid_path_id, 1u);
        EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_MP_NEW_CONN_ID));
        auto frames = frames_of(po);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].new_conn_id.cid.path_id, 1u);
        EXPECT_EQ(frames[0].new_conn_id.cid.cid_seq_num, seq);
    }
    // path 0 through the same seam, multipath form: 0 already holds ID 0, so the next is 1
    ASSERT_EQ(fnr_frame_writer_write_new_cid(&ctx, 0, 0, 1), 0);
    EXPECT_EQ(head_of(&q_->high_pri_list)->po_cid_seq, 1u);
}

// Retiring the ID in use has to replace it in two places, the caller's path copy and the
// connection's user_cid, so that later packets carry one the peer still accepts. Retiring any
// other number changes neither.
TEST_F(FrameWriterTest, RetiringTheDcidInUseSwitchesToAnUnusedOne)
{
    fnr_cid_t next = make_cid(0xd1, 1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &next, FNR_CID_UNUSED, 8, 0), 0);
    // A separate copy that plays the part of a path's own DCID, which shows that the writer
    // updates the caller's ID and not only the set.
    fnr_cid_t path_dcid = dcids_.user_cid;
    ASSERT_EQ(fnr_write_retire_conn_id_frame_to_packet(conn_, 0, &path_dcid), 0);
    EXPECT_EQ(path_dcid.cid_seq_num, 1u);
    EXPECT_EQ(path_dcid.cid_buf[0], 0xd1);
    EXPECT_EQ(dcids_.user_cid.cid_seq_num, 1u);
    EXPECT_EQ(dcids_.user_cid.cid_buf[0], 0xd1);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    // the packet was built before the switch, with the ID being retired; the frame names seq 0
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].value, 0u);
    // no unused ID left: refused, nothing queued
    fnr_send_queue_recycle_all(q_);
    // Number 1 became the current ID in the first step and no other was added, so there is nothing
    // to switch to. Refusing keeps the connection from giving up its last usable ID.
    EXPECT_EQ(fnr_write_retire_conn_id_frame_to_packet(conn_, 1, &path_dcid), FNR_ENO_UNUSED_CID);
    EXPECT_TRUE(logged("|conn have no available dcid|"));
    EXPECT_TRUE(fnr_send_queue_is_empty(q_));
    // an ID not in use: just the frame
    ASSERT_EQ(fnr_write_retire_conn_id_frame_to_packet(conn_, 7, &path_dcid), 0);
    EXPECT_EQ(path_dcid.cid_seq_num, 1u);
    EXPECT_EQ(frames_of(head_of(&q_->high_pri_list))[0].value, 7u);
}

// No path copy is passed, which is how a retirement for a path that no longer exists looks. The
// connection may still be using that path's ID as its current one, and then it must move to the
// path's unused ID.
TEST_F(FrameWriterTest, MpRetireOfAGonePathReplacesTheCurrentDcid)
{
    ASSERT_EQ(fnr_cid_set_add_path(&dcids_, 1), 0);
    fnr_cid_t on1 = make_cid(0xa1, 0);
    fnr_cid_t next1 = make_cid(0xa2, 1);
    ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &on1, FNR_CID_USED, 8, 1), 0);
    ASSERT_EQ(fnr_cid_set_insert_cid(&dcids_, &next1, FNR_CID_UNUSED, 8, 1), 0);
    // Makes the ID about to be retired the connection's current one; otherwise there would be
    // nothing to replace. The first byte, 0xa1 or 0xa2, shows afterwards which ID is in place.
    fnr_cid_copy(&dcids_.user_cid, &on1);
    ASSERT_EQ(fnr_write_mp_retire_conn_id_frame_to_packet(conn_, 0, 1, nullptr), 0);
    EXPECT_EQ(dcids_.user_cid.cid_buf[0], 0xa2);
    auto frames = frames_of(head_of(&q_->high_pri_list));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].path_seq.path_id, 1u);
    EXPECT_EQ(frames[0].path_seq.sequence, 0u);
}

// ---- path validation and status ------------------------------------------------------------------

TEST_F(FrameWriterTest, PathChallengeCarriesStatusWhenAsked)
{
    fnr_frame_writer_path_t path{};
    path.path_id = 2;
    path.status_seq = 4;
    path.app_status = FNR_PATH_STATUS_FRAME_STANDBY;
    memcpy(path.challenge_data, "abcdefgh", 8);
    ASSERT_EQ(fnr_write_path_challenge_frame_to_packet(conn_, &path, true), 0);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_path_id, 2u);
    EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_VALIDATION);
    EXPECT_EQ(po->po_seq, 5u);
    EXPECT_EQ(path.status_seq, 5u);
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(memcmp(frames[0].path_data.data, "abcdefgh", 8), 0);
    EXPECT_EQ(frames[1].path_status.path_id, 2u);
    EXPECT_EQ(frames[1].path_status.sequence, 5u);
    EXPECT_EQ(frames[1].path_status.status, (uint32_t)FNR_PATH_STATUS_FRAME_STANDBY);

    // a status the version cannot express: the challenge still goes alone
    fnr_send_queue_recycle_all(q_);
    path.app_status = FNR_PATH_STATUS_FRAME_FROZEN;
    ASSERT_EQ(fnr_write_path_challenge_frame_to_packet(conn_, &path, true), 0);
    // The call itself returned 0, so the failed status is visible only in the log and in the
    // missing second frame.
    EXPECT_TRUE(logged("|attach status error|-654|"));
    EXPECT_EQ(frames_of(head_of(&q_->high_pri_list)).size(), 1u);

    // PATH_STATUS alone raises the sequence first
    fnr_send_queue_recycle_all(q_);
    path.app_status = FNR_PATH_STATUS_FRAME_AVAILABLE;
    ASSERT_EQ(fnr_write_path_status_frame_to_packet(conn_, &path), 0);
    po = head_of(&q_->high_pri_list);
    // 7 and not 6: the failed attempt above used up a number as well. Gaps like this are harmless
    // to a receiver that only looks for a higher sequence.
    EXPECT_EQ(po->po_seq, 7u);
    EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_PATH_AVAILABLE));
    EXPECT_EQ(frames_of(po)[0].path_status.sequence, 7u);
}

// ---- ACKs ------------------------------------------------------------------------------------------

TEST_F(FrameWriterTest, AckGoesIntoNewHighPriorityPacketAndClearsTheMarks)
{
    AckPath *p = add_path(0);
    p->receive(FNR_PNS_APP_DATA, 1, 3);
    p->receive(FNR_PNS_APP_DATA, 5, 7);
    // The age of the largest packet becomes the ACK delay. The field is scaled by the exponent 3,
    // so 8000 is sent as 8000 >> 3 = 1000.
    p->largest_recv_time[FNR_PNS_APP_DATA] = g_now - 8000;
    p->ack_elic[FNR_PNS_APP_DATA] = 2;
    p->due(FNR_PNS_APP_DATA);
    // Set by hand, since due() touches only the path, so that the test can see the writer clear
    // both levels.
    conn_->ack_flag = fnr_conn_ack_flag_bit(0, FNR_PNS_APP_DATA);
    ASSERT_EQ(write_acks(), 0);
    ASSERT_EQ(list_len(&q_->high_pri_list), 1u);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    EXPECT_EQ(po->pkt_type, FNR_PTYPE_SHORT_HEADER);
    EXPECT_EQ(po->po_largest_ack, 7u);
    EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_ACK);
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 1u);
    const fnr_ack_info_t &info = frames[0].ack.info;
    // Packets 1 to 3 and 5 to 7 leave 4 missing, which gives two ranges, the highest first. The
    // same hole is why the connection is expected to be marked HAS_GAP.
    ASSERT_EQ(info.n_ranges, 2u);
    EXPECT_EQ(info.ranges[0].low, 5u);
    EXPECT_EQ(info.ranges[0].high, 7u);
    EXPECT_EQ(info.ranges[1].low, 1u);
    EXPECT_EQ(info.ranges[1].high, 3u);
    EXPECT_EQ(frames[0].ack.ack_delay_field, 8000u >> 3);
    // In a packet of its own the ACK is the first frame, so it starts at the payload. The tests
    // where an ACK joins another packet expect the packet's former end instead.
    EXPECT_EQ(po->po_ack_start, po->po_payload - po->po_buf);
    EXPECT_TRUE(conn_->conn_flag & FNR_CONN_FLAG_HAS_GAP);
    EXPECT_EQ(p->status, 0u);
    EXPECT_EQ(conn_->ack_flag, 0u);
    EXPECT_EQ(p->ack_elic[FNR_PNS_APP_DATA], 0u);
    EXPECT_EQ(p->acks_sent, 1u);
    // nothing due any more: nothing written
    ASSERT_EQ(write_acks(), 0);
    EXPECT_EQ(list_len(&q_->high_pri_list), 1u);
}

// Offers the ACK writer one waiting packet per case and checks whether the ACK joins it. The list
// matters as much as the contents: a STREAM packet qualifies on the send list and on the path's
// list but not on the high-priority list, where control frames and CRYPTO data are what an ACK may
// join.
TEST_F(FrameWriterTest, AckRidesInAQualifyingPacketOnly)
{
    enum List { kSend, kPath, kHigh };
    struct Case {
        const char *name;
        uint64_t frames;      // what the candidate carries
        uint32_t type;
        uint64_t path_id;
        uint32_t flag;
        uint16_t path_flags;
        List list;
        bool used;
    } cases[] = {
        {"send_list_stream", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kSend, true},
        {"path_list_stream", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kPath, true},
        {"carries_ack", bit(FNR_FRAME_TYPE_ACK), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kSend, false},
        {"carries_ack_mp", bit(FNR_FRAME_TYPE_ACK_MP), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kPath, false},
        {"fec_repair", bit(FNR_FRAME_TYPE_FEC_REPAIR), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kSend, false},
        {"other_type", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_0RTT, 0, 0, 0, kSend, false},
        {"other_path", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 1, 0, 0, kPath, false},
        {"stream_full", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 0, FNR_POF_STREAM_FULL, 0, kSend, false},
        // a waiting high-priority packet of the space: control frames, or the CRYPTO data of a
        // flight, unless it is bound to a purpose of its own
        {"high_pri_control", bit(FNR_FRAME_TYPE_HANDSHAKE_DONE), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kHigh, true},
        {"high_pri_carries_ack", bit(FNR_FRAME_TYPE_ACK), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kHigh, false},
        {"high_pri_stream", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, kHigh, false},
        {"high_pri_other_type", bit(FNR_FRAME_TYPE_CRYPTO), FNR_PTYPE_HSK, 0, 0, 0, kHigh, false},
        {"high_pri_notify_ping", bit(FNR_FRAME_TYPE_PING), FNR_PTYPE_SHORT_HEADER, 0, FNR_POF_NOTIFY, 0, kHigh, false},
        {"high_pri_pmtud", bit(FNR_FRAME_TYPE_PING), FNR_PTYPE_SHORT_HEADER, 0, FNR_POF_PMTUD_PROBING, 0, kHigh,
         false},
        {"high_pri_pad_limited", bit(FNR_FRAME_TYPE_PING), FNR_PTYPE_SHORT_HEADER, 0, FNR_POF_PAD_LIMITED, 0, kHigh,
         false},
        {"high_pri_validation", bit(FNR_FRAME_TYPE_PATH_CHALLENGE), FNR_PTYPE_SHORT_HEADER, 0, 0,
         FNR_PO_PATH_VALIDATION, kHigh, false},
    };
    AckPath *p = add_path(0);
    // One received packet is enough for the whole table. The record keeps it after an ACK is
    // written, so raising the due flag again in each case produces another ACK.
    p->receive(FNR_PNS_APP_DATA, 0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_packet_out_t *cand = fnr_write_new_packet(conn_, c.type);
        ASSERT_NE(cand, nullptr);
        // One real byte gives the packet some payload, while the mask set below claims the
        // contents under test. The bytes and the mask disagree on purpose, so these packets are
        // not parsed back.
        cand->po_payload[0] = 0x01;  // a PING stands in for whatever it carries
        cand->po_sz += 1;
        cand->po_frame_types = c.frames;
        cand->po_path_id = c.path_id;
        cand->po_flag |= c.flag;
        cand->po_path_flags = c.path_flags;
        if (c.list == kPath) {
            // A new packet starts out on the send list, so it has to be unlinked before it can
            // join the path's list.
            fnr_send_queue_remove_packet(cand);
            fnr_list_add_tail(&cand->po_link, &p->path_send);
        } else if (c.list == kHigh) {
            fnr_send_queue_move_to_high_pri(cand, q_);
        }
        uint32_t sz = cand->po_sz;
        p->due(FNR_PNS_APP_DATA);
        ASSERT_EQ(write_acks(), 0);
        // Growth is the sign that the ACK was added: the size must change in the cases marked used
        // and stay the same in the rest.
        EXPECT_EQ(cand->po_sz > sz, c.used);
        // an ACK that did not ride takes a new high-priority packet
        EXPECT_EQ(list_len(&q_->high_pri_list), (c.used ? 0u : 1u) + (c.list == kHigh ? 1u : 0u));
        if (c.used) {
            EXPECT_EQ(cand->po_ack_start, sz);
            EXPECT_EQ(cand->po_frame_types, c.frames | bit(FNR_FRAME_TYPE_ACK));
            EXPECT_EQ(cand->po_path_flags, FNR_PO_PATH_ACK);
        } else {
            EXPECT_EQ(cand->po_sz, sz);
        }
        if (c.list == kPath) {
            // Brings the packet back to one of the queue's own lists before the recycle, so that
            // the path's list is empty for the next case.
            fnr_send_queue_move_to_head(cand, &q_->send_list);
        }
        fnr_send_queue_recycle_all(q_);
    }
}

// An ACK not yet due rides in a 1-RTT packet with application data about to leave on its path,
// within the packet's own room, and then counts as sent: the marks, the count and the timer go.
TEST_F(FrameWriterTest, PendingAckRidesWithApplicationDataOnly)
{
    struct Case {
        const char *name;
        uint64_t frames;      // what the packet carries
        uint32_t type;
        uint64_t path_id;
        uint32_t flag;
        uint16_t path_flags;
        uint32_t unacked;     // ack-eliciting packets received since the last ACK
        bool due;
        uint32_t room;        // bytes left in the packet; 0: plenty
        bool mp;
        bool written;
    } cases[] = {
        {"datagram", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 1, false, 0, false, true},
        {"stream", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 3, false, 0, false, true},
        {"datagram_multipath", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 0, 0, FNR_PO_PATH_DATAGRAM, 1,
         false, 0, true, true},
        {"due_not_yet_written", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 0, true, 0, false, true},
        {"nothing_to_acknowledge", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 0, false, 0, false,
         false},
        {"control_frames_only", bit(FNR_FRAME_TYPE_MAX_DATA), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 1, false, 0, false,
         false},
        {"carries_ack", bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_ACK), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 1,
         false, 0, false, false},
        {"other_path", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 1, 0, 0, 1, false, 0, false, false},
        {"zero_rtt", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_0RTT, 0, 0, 0, 1, false, 0, false, false},
        {"stream_full", bit(FNR_FRAME_TYPE_STREAM), FNR_PTYPE_SHORT_HEADER, 0, FNR_POF_STREAM_FULL, 0, 1, false, 0,
         false, false},
        {"pmtud_probe", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 0, FNR_POF_PMTUD_PROBING, 0, 1, false, 0,
         false, false},
        {"validation", bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_PATH_CHALLENGE), FNR_PTYPE_SHORT_HEADER, 0, 0,
         FNR_PO_PATH_VALIDATION, 1, false, 0, false, false},
        // the 16 bytes past the room a due ACK may take are not this ACK's
        {"no_room", bit(FNR_FRAME_TYPE_DATAGRAM), FNR_PTYPE_SHORT_HEADER, 0, 0, 0, 1, false, 3, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, and not placed in paths_, so counters and timer start clean
        // and TearDown has nothing to do for it.
        AckPath p(0, 0);
        p.receive(FNR_PNS_APP_DATA, 4, 9);
        p.largest_recv_time[FNR_PNS_APP_DATA] = g_now - 800;
        p.ack_elic[FNR_PNS_APP_DATA] = c.unacked;
        if (c.due) {
            p.due(FNR_PNS_APP_DATA);
            conn_->ack_flag = fnr_conn_ack_flag_bit(0, FNR_PNS_APP_DATA);
        }
        // Armed in each case, so that a written ACK can be seen to cancel it and a skipped one to
        // leave it running.
        fnr_timer_set(&p.timers, FNR_TIMER_ACK_01RTT, g_now, 25000);
        conn_->enable_multipath = c.mp ? 1 : 0;
        fnr_packet_out_t *po = fnr_write_new_packet(conn_, c.type);
        ASSERT_NE(po, nullptr);
        // With a room given, the PING bytes fill everything but that many bytes: if 1200 were free
        // and the room is 3, then 1197 are written. Otherwise a single byte gives the packet some
        // payload and leaves plenty of space.
        const uint32_t fill = c.room != 0 ? static_cast<uint32_t>(fnr_packet_out_remaining(po)) - c.room : 1;
        memset(po->po_payload, 0x01, fill);  // PINGs stand in for what it carries
        po->po_sz += fill;
        po->po_frame_types = c.frames;
        po->po_path_id = c.path_id;
        po->po_flag |= c.flag;
        po->po_path_flags = c.path_flags;
        const uint32_t sz = po->po_sz;

        EXPECT_EQ(fnr_write_pending_ack_to_packet(conn_, &p.view, po, g_now), c.written ? 1 : 0);
        if (c.written) {
            EXPECT_GT(po->po_sz, sz);
            // The ACK must also leave the reserved bytes free, which is the difference from a due
            // ACK, allowed to go somewhat beyond the normal room.
            EXPECT_LE(po->po_sz + po->po_reserved, po->po_buf_size);
            EXPECT_EQ(po->po_ack_start, sz);
            const uint64_t ack = bit(c.mp ? FNR_FRAME_TYPE_ACK_MP : FNR_FRAME_TYPE_ACK);
            EXPECT_EQ(po->po_frame_types, c.frames | ack);
            // The ACK flag is added to what was there. In the multipath case the packet keeps its
            // DATAGRAM binding and gains the ACK flag next to it.
            EXPECT_EQ(po->po_path_flags, c.path_flags | FNR_PO_PATH_ACK);
            EXPECT_EQ(po->po_largest_ack, 9u);
            EXPECT_EQ(p.status, 0u);
            EXPECT_EQ(conn_->ack_flag, 0u);
            EXPECT_EQ(p.ack_elic[FNR_PNS_APP_DATA], 0u);
            EXPECT_EQ(p.acks_sent, 1u);
            EXPECT_FALSE(fnr_timer_is_set(&p.timers, FNR_TIMER_ACK_01RTT));
        } else {
            EXPECT_EQ(po->po_sz, sz);
            EXPECT_EQ(po->po_frame_types, c.frames);
            EXPECT_EQ(p.ack_elic[FNR_PNS_APP_DATA], c.unacked);
            EXPECT_EQ(p.acks_sent, 0u);
            EXPECT_TRUE(fnr_timer_is_set(&p.timers, FNR_TIMER_ACK_01RTT));
        }
        // The flag lives in the connection, which the cases share, so it is cleared here for the
        // next one.
        conn_->ack_flag = 0;
        fnr_send_queue_recycle_all(q_);
    }
    conn_->enable_multipath = 0;
}

// With receive timestamps negotiated, the ACK that rides with application data is an ACK_EXT
// carrying them, and the ring is emptied once they are reported; timestamps that did not fit in
// the last report wait for a packet of their own, so no ACK rides then.
TEST_F(FrameWriterTest, PendingAckTakesTheTimestampForm)
{
    conn_->conn_settings.ack_timestamp_flags = 2;
    conn_->conn_settings.ack_timestamp_max_count = 64;
    conn_->conn_settings.ack_timestamp_exponent = 0;
    AckPath p(0, 0);
    p.ts = fnr_recv_timestamps_create();
    p.view.recv_ts = p.ts;
    for (const bool report_pending : {false, true}) {
        SCOPED_TRACE(report_pending ? "report pending" : "fresh timestamps");
        // The two rounds share one receive record, so the second must use new numbers: 4 to 6
        // first, then 8 to 10. Repeating the first numbers would fail the check that each one is
        // new.
        const uint64_t first = report_pending ? 8 : 4;
        for (uint64_t pn = first; pn < first + 3; pn++) {
            // Receive times lie after the connection's creation time and grow with the packet
            // number, as in real traffic: packet 4 arrives 5000 after creation and packet 5
            // arrives 6000 after it.
            fnr_recv_timestamps_add(p.ts, pn, conn_->conn_create_time + 1000 * (pn + 1));
            ASSERT_EQ(fnr_recv_record_add(&p.rr[FNR_PNS_APP_DATA], pn), FNR_RECV_RECORD_NEW);
        }
        fnr_recv_timestamps_set_report_pending(p.ts, report_pending ? 1 : 0);
        p.largest_recv_time[FNR_PNS_APP_DATA] = g_now - 800;
        p.ack_elic[FNR_PNS_APP_DATA] = 2;
        fnr_timer_set(&p.timers, FNR_TIMER_ACK_01RTT, g_now, 25000);
        fnr_packet_out_t *po = fnr_write_new_packet(conn_, FNR_PTYPE_SHORT_HEADER);
        ASSERT_NE(po, nullptr);
        // Real frame bytes are needed here, unlike in the tables above, because the packet is
        // parsed back: type 0x31, length 2, then the two data bytes.
        const uint8_t dgram[] = {0x31, 0x02, 'h', 'x'};  // DATAGRAM with Length
        memcpy(po->po_payload, dgram, sizeof(dgram));
        po->po_sz += sizeof(dgram);
        po->po_frame_types = bit(FNR_FRAME_TYPE_DATAGRAM);
        const uint32_t sz = po->po_sz;

        const int written = fnr_write_pending_ack_to_packet(conn_, &p.view, po, g_now);
        auto frames = frames_of(po);
        if (report_pending) {
            EXPECT_EQ(written, 0);
            EXPECT_EQ(po->po_sz, sz);
            EXPECT_EQ(frames.size(), 1u);
            // A refused ACK must consume nothing: the three timestamps stay in the ring, and the
            // count and the timer stay too, so that a later packet can still report them.
            EXPECT_EQ(fnr_recv_timestamps_count(p.ts), 3);
            EXPECT_EQ(p.ack_elic[FNR_PNS_APP_DATA], 2u);
            EXPECT_TRUE(fnr_timer_is_set(&p.timers, FNR_TIMER_ACK_01RTT));
        } else {
            EXPECT_EQ(written, 1);
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[1].type, FNR_FRAME_CODE_ACK_EXT);
            EXPECT_EQ(frames[1].ack_ext.ts.count, 3u);
            EXPECT_EQ(frames[1].ack_ext.ts.pkt_nums[0], 6u);  // newest first
            EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_DATAGRAM) | bit(FNR_FRAME_TYPE_ACK));
            EXPECT_EQ(po->po_ack_start, sz);
            EXPECT_EQ(fnr_recv_timestamps_count(p.ts), 0);
            EXPECT_EQ(p.ack_elic[FNR_PNS_APP_DATA], 0u);
            EXPECT_FALSE(fnr_timer_is_set(&p.timers, FNR_TIMER_ACK_01RTT));
        }
        fnr_send_queue_recycle_all(q_);
    }
}

// A server's answer to a client's Initial: the ACK of the client's packet goes into the
// Initial packet that carries the server's CRYPTO data, older than the Handshake packet written
// after it, instead of into an Initial packet of its own.
TEST_F(FrameWriterTest, AckOfAFlightRidesTheAnswersCryptoPacket)
{
    // The path is added to paths_ because this test goes through the multi-path entry point, which
    // has to find the packet itself rather than being handed one.
    AckPath *p = add_path(0);
    p->receive(FNR_PNS_INIT, 0, 0);
    fnr_packet_out_t *packets[2] = {};
    const uint32_t types[2] = {FNR_PTYPE_INIT, FNR_PTYPE_HSK};
    // Written in this order, the Handshake packet is the newer one and sits at the head. A writer
    // that looked only at the newest high-priority packet would miss the Initial packet behind it.
    for (int i = 0; i < 2; i++) {
        packets[i] = fnr_write_new_packet(conn_, types[i]);
        ASSERT_NE(packets[i], nullptr);
        packets[i]->po_payload[0] = 0x01;
        packets[i]->po_sz += 1;
        packets[i]->po_frame_types = bit(FNR_FRAME_TYPE_CRYPTO);
        fnr_send_queue_move_to_high_pri(packets[i], q_);
    }
    p->due(FNR_PNS_INIT);
    ASSERT_EQ(write_acks(), 0);
    // Still two packets, so the ACK did not take one of its own. The Handshake packet's mask must
    // stay unchanged, since an ACK belongs in a packet of its own number space.
    EXPECT_EQ(list_len(&q_->high_pri_list), 2u);
    EXPECT_EQ(packets[0]->po_frame_types, bit(FNR_FRAME_TYPE_CRYPTO) | bit(FNR_FRAME_TYPE_ACK));
    EXPECT_EQ(packets[1]->po_frame_types, bit(FNR_FRAME_TYPE_CRYPTO));
}

TEST_F(FrameWriterTest, AckTakesANewPacketWhenTheCandidateIsFull)
{
    AckPath *p = add_path(0);
    p->receive(FNR_PNS_APP_DATA, 10, 10);
    // Two distant numbers keep the ACK from being tiny: type, largest, delay, range count, first
    // range, gap and last range take at least 9 bytes, because 1000 and the gap of 988 need two
    // bytes each. That is more than the 4 left below.
    p->receive(FNR_PNS_APP_DATA, 1000, 1000);
    p->due(FNR_PNS_APP_DATA);
    // a candidate whose room plus the 16 extra bytes would pass its buffer: the buffer ends first
    fnr_send_queue_set_packet_size(q_, FNR_PACKET_OUT_BUF_CAP);
    fnr_packet_out_t *cand = fnr_write_new_packet(conn_, FNR_PTYPE_SHORT_HEADER);
    ASSERT_NE(cand, nullptr);
    // Fills from the end of the header up to 4 bytes before the end of the buffer. The length is
    // computed from po_sz while it still covers only the header, so the size must be updated after
    // this call.
    memset(cand->po_payload, 0x01, FNR_PACKET_OUT_BUF_CAP - 4 - cand->po_sz);
    cand->po_sz = FNR_PACKET_OUT_BUF_CAP - 4;
    cand->po_frame_types = bit(FNR_FRAME_TYPE_PING);
    ASSERT_EQ(write_acks(), 0);
    EXPECT_EQ(cand->po_sz, FNR_PACKET_OUT_BUF_CAP - 4u);
    EXPECT_EQ(cand->po_frame_types, bit(FNR_FRAME_TYPE_PING));
    EXPECT_TRUE(logged("|fnr_write_ack_to_one_packet try new packet|"));
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    EXPECT_LE(po->po_sz, FNR_PACKET_OUT_BUF_CAP);
    EXPECT_EQ(frames_of(po)[0].ack.info.largest_ack, 1000u);
}

TEST_F(FrameWriterTest, AckSpacesGetPacketsOfTheirOwnType)
{
    AckPath *p = add_path(0);
    for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
        // Space number n receives packets 0 to n, so the largest number equals the space. That
        // lets the loop below check each ACK against po->pns without a table.
        p->receive(pns, 0, pns);
        p->due(pns);
    }
    // the Handshake record is empty: its flag alone writes nothing
    fnr_recv_record_destroy(&p->rr[FNR_PNS_HSK]);
    ASSERT_EQ(write_acks(), 0);
    ASSERT_EQ(list_len(&q_->high_pri_list), 2u);
    std::vector<uint32_t> types;
    // Walks from the tail, which is the oldest packet, so the types come out in the order they
    // were written: Initial first, then the short header.
    for (fnr_list_head_t *l = q_->high_pri_list.prev; l != &q_->high_pri_list; l = l->prev) {
        fnr_packet_out_t *po = fnr_packet_out_from_link(l);
        types.push_back(po->pkt_type);
        EXPECT_EQ(header_type(po), po->pkt_type);
        EXPECT_EQ(frames_of(po)[0].ack.info.largest_ack, po->pns);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{FNR_PTYPE_INIT, FNR_PTYPE_SHORT_HEADER}));
    EXPECT_EQ(p->status, fnr_path_ack_due_flag(FNR_PNS_HSK));
    // a path that cannot send is skipped
    p->view.can_send = 0;
    p->receive(FNR_PNS_INIT, 5, 5);
    p->due(FNR_PNS_INIT);
    ASSERT_EQ(write_acks(), 0);
    EXPECT_EQ(list_len(&q_->high_pri_list), 2u);
}

TEST_F(FrameWriterTest, MultipathAcksUseAckMpOnEachPath)
{
    conn_->enable_multipath = 1;
    AckPath *p0 = add_path(0);
    AckPath *p1 = add_path(1);
    p0->receive(FNR_PNS_APP_DATA, 0, 4);
    p1->receive(FNR_PNS_APP_DATA, 0, 9);
    p0->due(FNR_PNS_APP_DATA);
    p1->due(FNR_PNS_APP_DATA);
    // The connection's flag word has a separate bit for each path index and space. Both are set,
    // so the final check for 0 shows that the two paths were cleared individually.
    conn_->ack_flag = fnr_conn_ack_flag_bit(0, FNR_PNS_APP_DATA) | fnr_conn_ack_flag_bit(1, FNR_PNS_APP_DATA);
    // a send-list packet is no candidate for ACK_MP
    fnr_packet_out_t *other = fnr_write_new_packet(conn_, FNR_PTYPE_SHORT_HEADER);
    other->po_payload[0] = 0x01;
    other->po_sz++;
    other->po_frame_types = bit(FNR_FRAME_TYPE_PING);
    ASSERT_EQ(write_acks(), 0);
    EXPECT_EQ(other->po_frame_types, bit(FNR_FRAME_TYPE_PING));
    ASSERT_EQ(list_len(&q_->high_pri_list), 2u);
    // Path 1 is handled after path 0, so its packet is the newer one and sits at the head.
    fnr_packet_out_t *second = head_of(&q_->high_pri_list);
    EXPECT_EQ(second->po_path_id, 1u);
    EXPECT_EQ(second->po_frame_types, bit(FNR_FRAME_TYPE_ACK_MP));
    auto frames = frames_of(second);
    EXPECT_EQ(frames[0].ack.info.path_id, 1u);
    EXPECT_EQ(frames[0].ack.info.largest_ack, 9u);
    EXPECT_FALSE(conn_->conn_flag & FNR_CONN_FLAG_HAS_GAP);
    EXPECT_EQ(conn_->ack_flag, 0u);
}

TEST_F(FrameWriterTest, AckExtCarriesTimestampsAndWaitsForAFreshPacketWhenPending)
{
    conn_->conn_settings.ack_timestamp_flags = 2;
    conn_->conn_settings.ack_timestamp_max_count = 64;
    conn_->conn_settings.ack_timestamp_exponent = 0;
    AckPath *p = add_path(0);
    p->ts = fnr_recv_timestamps_create();
    // Without this assignment the writer would not know about the ring and would send a plain ACK;
    // ts alone only decides who releases it.
    p->view.recv_ts = p->ts;
    for (uint64_t pn = 0; pn < 5; pn++) {
        fnr_recv_timestamps_add(p->ts, pn, conn_->conn_create_time + 1000 * (pn + 1));
    }
    p->receive(FNR_PNS_APP_DATA, 0, 4);
    p->due(FNR_PNS_APP_DATA);
    ASSERT_EQ(write_acks(), 0);
    fnr_packet_out_t *po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    auto frames = frames_of(po);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, FNR_FRAME_CODE_ACK_EXT);
    EXPECT_EQ(frames[0].ack_ext.ts.count, 5u);
    EXPECT_EQ(frames[0].ack_ext.ts.pkt_nums[0], 4u);
    EXPECT_EQ(fnr_recv_timestamps_count(p->ts), 0);  // reported, so emptied
    fnr_send_queue_recycle_all(q_);

    // timestamps that did not fit last time: a qualifying candidate is passed over
    fnr_recv_timestamps_add(p->ts, 5, conn_->conn_create_time + 9000);
    fnr_recv_timestamps_set_report_pending(p->ts, 1);
    p->receive(FNR_PNS_APP_DATA, 5, 5);
    p->due(FNR_PNS_APP_DATA);
    // Set up to qualify in every other respect, so the pending report is the only reason for the
    // writer to pass it over.
    fnr_packet_out_t *cand = fnr_write_new_packet(conn_, FNR_PTYPE_SHORT_HEADER);
    cand->po_payload[0] = 0x01;
    cand->po_sz++;
    cand->po_frame_types = bit(FNR_FRAME_TYPE_PING);
    ASSERT_EQ(write_acks(), 0);
    EXPECT_EQ(cand->po_frame_types, bit(FNR_FRAME_TYPE_PING));
    po = head_of(&q_->high_pri_list);
    ASSERT_NE(po, nullptr);
    // The first report emptied the ring, so only packet 5 is left to report, although the ACK
    // ranges still cover the earlier packets.
    EXPECT_EQ(frames_of(po)[0].ack_ext.ts.count, 1u);
    EXPECT_EQ(p->ts->report_pending, 0);
}

// The first append has to set both ends, because the chain starts with two null pointers; the
// second may move only the last one. The packets live on the stack and are not linked into the
// send queue, so there is nothing to recycle.
TEST_F(FrameWriterTest, ChainAppendKeepsFirstAndLast)
{
    fnr_packet_out_t a{}, b{};
    fnr_packet_out_t *first = nullptr, *last = nullptr;
    uint32_t n = 0;
    fnr_packet_out_chain_append(&a, &first, &last, &n);
    fnr_packet_out_chain_append(&b, &first, &last, &n);
    EXPECT_EQ(first, &a);
    EXPECT_EQ(last, &b);
    EXPECT_EQ(n, 2u);
}

}  // namespace
