// Connection operations: description texts, parked 1-RTT packets, the packet filter, ping
// records and the per-stream counts of unacknowledged packets.
#include "quic/transport/conn_ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "quic/transport/frame.h"
#include "quic/transport/frame_writer.h"
#include "quic/transport/packet_out.h"
#include "tests/quic/transport/conn_fixture.h"
#include "tests/quic/transport/stream_fixture.h"

namespace {

// Exercises connection operations by writing state straight into a connection and reading back the
// text, lists, flags and counters that result. The ConnOpsTest cases work on the bare connection
// of ConnFixture; the StreamRefTest cases use a pair of endpoints and packets put together by
// hand, which are never sent or parsed. Those packets are run through the increase and decrease
// calls in different orders, and the stream's unacked_pkt and send_state show whether an original
// and its copy were counted as one.
sockaddr_in v4(const char *ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char *ip, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

// An ID of len equal bytes with the rest of the buffer zero. len must not exceed the size of
// cid_buf; the longest used here is 20.
fnr_cid_t cid_of(uint8_t fill, uint8_t len)
{
    fnr_cid_t c{};
    c.cid_len = len;
    memset(c.cid_buf, fill, len);
    return c;
}

class ConnOpsTest : public ConnFixture {
protected:
    void SetUp() override { SetUpConn(); }
    void TearDown() override { TearDownConn(); }

    // Stores both addresses of one family as raw bytes with their lengths. A is sockaddr_in or
    // sockaddr_in6, and its size becomes the address length.
    template <typename A>
    void set_addrs(const A &local, const A &peer)
    {
        memcpy(conn_->local_addr, &local, sizeof(A));
        conn_->local_addrlen = sizeof(A);
        memcpy(conn_->peer_addr, &peer, sizeof(A));
        conn_->peer_addrlen = sizeof(A);
        // Zero marks the cached description as absent. Without this, a text formatted earlier
        // would be returned for the new addresses.
        conn_->addr_str_len = 0;
    }
};

TEST_F(ConnOpsTest, DescriptionTextIsBoundedAndCachedOnlyWhenComplete)
{
    // Without a local address: the placeholder, not cached.
    sockaddr_in peer = v4("192.0.2.7", 4433);
    memcpy(conn_->peer_addr, &peer, sizeof(peer));
    conn_->peer_addrlen = sizeof(peer);
    EXPECT_STREQ(fnr_conn_addr_str(conn_), "addr or cid not avail");
    EXPECT_EQ(conn_->addr_str_len, 0u);

    set_addrs(v4("10.1.2.3", 5000), v4("192.0.2.7", 4433));
    // Each side reads address, port, then ID in hex, with l- for local and p- for peer. The 8-byte
    // IDs give 16 hex digits each.
    EXPECT_STREQ(fnr_conn_addr_str(conn_), "l-10.1.2.3-5000-5c5c5c5c5c5c5c5c p-192.0.2.7-4433-dcdcdcdcdcdcdcdc");
    EXPECT_NE(conn_->addr_str_len, 0u);
    // Cached: a later address change is not seen.
    conn_->local_addr[4] = 99;
    // Byte 4 of a sockaddr_in is the first byte of the IPv4 address, after two bytes each of
    // family and port. Formatting afresh would therefore start with l-99.1.2.3.
    EXPECT_STREQ(fnr_conn_addr_str(conn_), "l-10.1.2.3-5000-5c5c5c5c5c5c5c5c p-192.0.2.7-4433-dcdcdcdcdcdcdcdc");
}

// Uncut, one side takes 88 characters: 2 for the prefix, 39 for the address, 5 for the port, 40
// for the ID and 2 dashes. Both sides and the space between them make 177, more than the
// description may hold.
TEST_F(ConnOpsTest, TwoFullIpv6AddressesAndLongestIdsAreCutNotOverrun)
{
    sockaddr_in6 a = v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
    fnr_cid_t s = cid_of(0xab, 20);
    fnr_cid_t d = cid_of(0xcd, 20);
    // A canary after a buffer of exactly the cache size.
    struct {
        char text[FNR_CONN_ADDR_STR_LEN];
        char canary[16];
    } out;
    // Text and canary get the same fill, so a single byte written past the end of text changes the
    // canary, and a missing terminator would show in the strlen check below.
    memset(&out, 0x5a, sizeof(out));
    const size_t n = fnr_conn_format_addr_str(engine_, out.text, sizeof(out.text), reinterpret_cast<uint8_t *>(&a),
                                              sizeof(a), &s, reinterpret_cast<uint8_t *>(&a), sizeof(a), &d);
    EXPECT_EQ(n, static_cast<size_t>(FNR_CONN_DESC_MAX));
    EXPECT_EQ(strlen(out.text), static_cast<size_t>(FNR_CONN_DESC_MAX));
    for (char c : out.canary) {
        EXPECT_EQ(c, 0x5a);
    }
    // rfind with position 0 matches only at the start, so this checks a prefix: the cut takes the
    // end of the text and leaves the beginning whole.
    EXPECT_EQ(std::string(out.text).rfind("l-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff-65535-abab", 0), 0u);

    // A small destination is cut as well.
    char small[10];
    fnr_conn_format_addr_str(engine_, small, sizeof(small), reinterpret_cast<uint8_t *>(&a), sizeof(a), &s,
                             reinterpret_cast<uint8_t *>(&a), sizeof(a), &d);
    // Nine characters and the terminator fill the 10 bytes exactly.
    EXPECT_STREQ(small, "l-ffff:ff");

    // A full-length IPv6 peer address is written whole when the rest fits.
    fnr_cid_t shorts = cid_of(0x11, 4);
    sockaddr_in local = v4("127.0.0.1", 1);
    char text[FNR_CONN_ADDR_STR_LEN];
    sockaddr_in6 peer = v6("1111:2222:3333:4444:5555:6666:7777:8888", 443);
    fnr_conn_format_addr_str(engine_, text, sizeof(text), reinterpret_cast<uint8_t *>(&local), sizeof(local), &shorts,
                             reinterpret_cast<uint8_t *>(&peer), sizeof(peer), &shorts);
    // The two sides may differ in family, as each is formatted by its own address. This text has
    // 77 characters, so nothing is cut.
    EXPECT_STREQ(text, "l-127.0.0.1-1-11111111 p-1111:2222:3333:4444:5555:6666:7777:8888-443-11111111");
}

TEST_F(ConnOpsTest, AddressTextOfMissingOrUnknownAddressIsEmpty)
{
    sockaddr_in a = v4("198.51.100.1", 80);
    EXPECT_STREQ(fnr_peer_addr_str(engine_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), "198.51.100.1");
    EXPECT_STREQ(fnr_local_addr_str(engine_, nullptr, sizeof(a)), "");
    EXPECT_STREQ(fnr_local_addr_str(engine_, reinterpret_cast<sockaddr *>(&a), 0), "");
    EXPECT_STREQ(fnr_local_addr_str(engine_, reinterpret_cast<sockaddr *>(&a), 4), "");   // shorter than its family
    sockaddr_in other = a;
    // The length is still that of a full sockaddr_in, so here it is the family alone that leads to
    // the empty text.
    other.sin_family = AF_UNIX;
    EXPECT_STREQ(fnr_local_addr_str(engine_, reinterpret_cast<sockaddr *>(&other), sizeof(other)), "");
    fnr_cid_t c = cid_of(1, 8);
    fnr_cid_t empty{};
    char text[64];
    // One empty ID is enough for the placeholder, even with both addresses present. The return
    // value is then 0 although text was written, so it can't be taken as the length of the text in
    // this case.
    EXPECT_EQ(fnr_conn_format_addr_str(engine_, text, sizeof(text), reinterpret_cast<uint8_t *>(&a), sizeof(a), &c,
                                       reinterpret_cast<uint8_t *>(&a), sizeof(a), &empty),
              0u);
    EXPECT_STREQ(text, "addr or cid not avail");
}

// A short-header packet with one PING, written with the DCID current at that time.
fnr_packet_out_t *short_packet(fnr_conn_t *conn)
{
    fnr_packet_out_t *po = fnr_write_new_packet_short(conn);
    EXPECT_NE(po, nullptr);
    // The frame byte goes straight into the buffer and po_sz moves with it; nothing is recorded in
    // po_frame_types here.
    po->po_buf[po->po_sz++] = 0x01;
    return po;
}

TEST_F(ConnOpsTest, ParkedOneRttPacketsLeaveOnceAllowedWithTheCurrentDcid)
{
    // With both flags cleared the connection may not send 1-RTT packets yet, which is the state in
    // which they are parked.
    conn_->conn_flag &= ~(FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK);
    fnr_packet_out_t *a = short_packet(conn_);
    fnr_packet_out_t *b = short_packet(conn_);
    // Parked packets still count as used: parking moves them between lists, so this number must
    // not change.
    const uint64_t used = q_->sndq_packets_used;
    fnr_conn_buff_1rtt_packet(conn_, a);
    fnr_conn_buff_1rtt_packet(conn_, b);
    EXPECT_TRUE(fnr_list_empty(&q_->send_list));
    EXPECT_NE(a->po_flag & FNR_POF_DCID_NOT_DONE, 0u);
    EXPECT_EQ(q_->sndq_packets_used, used);

    // Not yet allowed: nothing moves.
    EXPECT_EQ(fnr_conn_write_buffed_1rtt_packets(conn_), 0);
    EXPECT_TRUE(fnr_list_empty(&q_->send_list));

    // The peer's ID changed meanwhile.
    fnr_cid_t nd = make_cid(0xee, 1);
    // Both packets were built with the old ID in their headers, so from here on their bytes are
    // out of date until they are written out of the parking list.
    fnr_cid_copy(&dcids_.user_cid, &nd);
    conn_->conn_flag |= FNR_CONN_FLAG_CAN_SEND_1RTT | FNR_CONN_FLAG_DCID_OK;
    EXPECT_EQ(fnr_conn_write_buffed_1rtt_packets(conn_), 0);
    EXPECT_TRUE(fnr_list_empty(&q_->buffered_1rtt_list));
    // Order kept: b was parked last at the head, so it leaves first.
    EXPECT_EQ(fnr_packet_out_from_link(q_->send_list.next), b);
    EXPECT_EQ(fnr_packet_out_from_link(q_->send_list.prev), a);
    // In a short header the DCID starts right after the first byte, hence po_buf + 1. The new ID
    // has to be in place before the flag is cleared, or the packet would leave addressed to the
    // old one.
    for (fnr_packet_out_t *po : {a, b}) {
        EXPECT_EQ(po->po_flag & FNR_POF_DCID_NOT_DONE, 0u);
        EXPECT_EQ(0, memcmp(po->po_buf + 1, nd.cid_buf, CID_LEN));
    }
    EXPECT_TRUE(logged("|total:2|"));
#ifndef NDEBUG
    char why[128];
    EXPECT_EQ(fnr_send_queue_check_invariants(q_, why, sizeof(why)), 0) << why;
#endif

    // Requeue takes short-header packets back.
    fnr_conn_requeue_1rtt_packets(conn_);
    EXPECT_TRUE(fnr_list_empty(&q_->send_list));
    // Unlike parking with fnr_conn_buff_1rtt_packet, requeueing leaves the flag clear: these
    // packets already carry the current ID.
    EXPECT_EQ(fnr_packet_out_from_link(q_->buffered_1rtt_list.next)->po_flag & FNR_POF_DCID_NOT_DONE, 0u);
}

// Never called in this test; only its address is compared.
ssize_t filter_cb(const uint8_t *, size_t, const struct sockaddr *, uint32_t, void *) { return 0; }

TEST_F(ConnOpsTest, PacketFilterAndPingRecordsAndSmallAccessors)
{
    int token = 0;
    fnr_conn_set_pkt_filter_callback(conn_, filter_cb, &token);
    EXPECT_EQ(conn_->pkt_filter_cb, &filter_cb);
    EXPECT_EQ(conn_->pkt_filter_cb_user_data, &token);
    fnr_conn_unset_pkt_filter_callback(conn_);
    EXPECT_EQ(conn_->pkt_filter_cb, nullptr);
    EXPECT_TRUE(logged("|conn unset pkt filter callback, willuse write_socket again"));
    // A null connection has to be accepted; getting past this call is the whole check.
    fnr_conn_unset_pkt_filter_callback(nullptr);

    // The list head has to point to itself before the first record is linked in.
    fnr_list_init(&conn_->ping_records);
    fnr_ping_record_t *first = fnr_conn_add_ping_record(conn_);
    fnr_ping_record_t *second = fnr_conn_add_ping_record(conn_);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(conn_->ping_records.next, &second->link);   // newest first
    EXPECT_EQ(first->ref_count, 0u);
    // Both records are released here, so first and second must not be used afterwards.
    fnr_conn_free_ping_records(conn_);                  // the sanitizer build checks nothing leaks
    EXPECT_TRUE(fnr_list_empty(&conn_->ping_records));

    EXPECT_TRUE(fnr_is_code_14(14));
    EXPECT_FALSE(fnr_is_code_14(15));
}

class StreamRefTest : public stream_fixture::StreamFixture {};

// A sent packet with one STREAM record of `stream`, FIN as given.
void stream_packet(fnr_packet_out_t *po, uint64_t stream_id, bool fin)
{
    // Four buffers are handed out in turn, and the fifth call gets the first one again. The tests
    // here hold at most three such packets at a time, so no two of them share bytes; a test with
    // more than four would need more buffers.
    static uint8_t bufs[4][FNR_PACKET_OUT_BUF_CAP];
    static int next = 0;
    // Clearing everything also clears FNR_POF_STREAM_REF and the origin, so the packet starts as
    // an uncounted original.
    memset(po, 0, sizeof(*po));
    po->po_buf = bufs[next++ % 4];
    po->po_buf_cap = FNR_PACKET_OUT_BUF_CAP;
    po->po_payload = po->po_pn_pos = po->po_buf;
    fnr_list_init(&po->po_link);
    po->po_frame_types = fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM);
    // No frame bytes are written: the frame type bit and this one record stand for the STREAM
    // frame.
    po->po_stream_frames_count = 1;
    po->po_stream_frames[0].ps_stream_id = stream_id;
    po->po_stream_frames[0].ps_has_data = 1;
    po->po_stream_frames[0].ps_is_fin = fin ? 1 : 0;
}

TEST_F(StreamRefTest, CountsRiseOnceDropOnceAndFinishTheStream)
{
    stream_fixture::Endpoint ep(FNR_CONN_TYPE_CLIENT, 100000, 100000);
    stream_fixture::Endpoint peer(FNR_CONN_TYPE_SERVER, 100000, 100000);
    ep.learn(peer);
    fnr_stream_t *s = fnr_stream_create_local(ep.conn, false, nullptr);
    ASSERT_NE(s, nullptr);
    fnr_packet_out_t p1, p2, copy;
    stream_packet(&p1, s->stream_id, false);
    stream_packet(&p2, s->stream_id, true);

    fnr_conn_increase_unacked_stream_ref(ep.conn, &p1);
    fnr_conn_increase_unacked_stream_ref(ep.conn, &p1);   // counted once
    EXPECT_EQ(s->unacked_pkt, 1u);
    // p1 has no FIN, so counting it leaves the stream sending; the FIN in p2 is what moves it to
    // DATA_SENT below.
    EXPECT_EQ(s->send_state, (uint32_t)FNR_SEND_STREAM_ST_SEND);
    fnr_conn_increase_unacked_stream_ref(ep.conn, &p2);
    EXPECT_EQ(s->unacked_pkt, 2u);
    EXPECT_EQ(s->send_state, (uint32_t)FNR_SEND_STREAM_ST_DATA_SENT);

    // A retransmitted copy is not counted again.
    stream_packet(&copy, s->stream_id, true);
    // Makes p2 the origin of the copy and takes a reference on it, which the last line of the test
    // gives back.
    fnr_packet_out_copy(&copy, &p2);
    fnr_conn_increase_unacked_stream_ref(ep.conn, &copy);
    EXPECT_EQ(s->unacked_pkt, 2u);

    // Acknowledged twice: one drop.
    fnr_conn_decrease_unacked_stream_ref(ep.conn, &p1);
    fnr_conn_decrease_unacked_stream_ref(ep.conn, &p1);
    // The count went 1, 2 and now back to 1. Had the second call dropped it again, it would have
    // reached 0 while p2, which carries the FIN, was still unacknowledged.
    EXPECT_EQ(s->unacked_pkt, 1u);
    EXPECT_EQ(s->send_state, (uint32_t)FNR_SEND_STREAM_ST_DATA_SENT);

    // The copy's acknowledgement stands for its origin: the last packet, FIN acknowledged.
    stream_fixture::g_now += 500;
    fnr_conn_decrease_unacked_stream_ref(ep.conn, &copy);
    EXPECT_EQ(s->unacked_pkt, 0u);
    // The clock was moved by 500 just before, so this time can only come from the acknowledgement
    // of the copy.
    EXPECT_EQ(s->first_fin_ack_time, stream_fixture::g_now);
    EXPECT_EQ(s->send_state, (uint32_t)FNR_SEND_STREAM_ST_DATA_RECVD);
    fnr_conn_decrease_unacked_stream_ref(ep.conn, &p2);   // its origin: already done
    EXPECT_EQ(s->unacked_pkt, 0u);
    (void)fnr_packet_out_drop_origin_ref(&copy);
}

// A packet declared lost (or handed back by a path going frozen or abandoned) gets a copy; the
// original is then acknowledged after all (a spurious loss), and later its copy too. The family
// holds one count: the stream must stay in DATA_SENT while its other packet is unacknowledged
// (reaching DATA_RECVD here would free it with data still missing). The same holds when the
// copy is acknowledged first, and when both are dropped.
TEST_F(StreamRefTest, OriginAndCopyReleaseTheFamilysCountOnceInEitherOrder)
{
    struct Case {
        const char *name;
        bool copy_first;
    };
    // Each order gets its own endpoints and stream, so counts and states of the first case can't
    // reach the second.
    for (const Case &c : {Case{"origin acknowledged first", false}, Case{"copy acknowledged first", true}}) {
        stream_fixture::Endpoint ep(FNR_CONN_TYPE_CLIENT, 100000, 100000);
        stream_fixture::Endpoint peer(FNR_CONN_TYPE_SERVER, 100000, 100000);
        ep.learn(peer);
        fnr_stream_t *s = fnr_stream_create_local(ep.conn, false, nullptr);
        ASSERT_NE(s, nullptr);
        fnr_packet_out_t origin, other, copy;
        stream_packet(&origin, s->stream_id, false);
        // The FIN travels in a packet outside the family, which keeps the stream in DATA_SENT
        // until this packet is acknowledged as well.
        stream_packet(&other, s->stream_id, true);
        fnr_conn_increase_unacked_stream_ref(ep.conn, &origin);
        fnr_conn_increase_unacked_stream_ref(ep.conn, &other);
        ASSERT_EQ(s->unacked_pkt, 2u);

        stream_packet(&copy, s->stream_id, false);
        fnr_packet_out_copy(&copy, &origin);
        EXPECT_EQ(copy.po_flag & FNR_POF_STREAM_REF, 0u) << "a copy holds no count of its own";
        fnr_conn_increase_unacked_stream_ref(ep.conn, &copy);   // the copy is sent

        fnr_packet_out_t *first = c.copy_first ? &copy : &origin;
        fnr_packet_out_t *second = c.copy_first ? &origin : &copy;
        fnr_conn_decrease_unacked_stream_ref(ep.conn, first);
        // From 2, the family's first release gives 1. This also shows that sending the copy added
        // nothing, as the count would otherwise have been 3 and now be 2.
        EXPECT_EQ(s->unacked_pkt, 1u) << c.name;
        fnr_conn_decrease_unacked_stream_ref(ep.conn, second);
        EXPECT_EQ(s->unacked_pkt, 1u) << c.name << ": the family was released twice";
        EXPECT_EQ(s->send_state, (uint32_t)FNR_SEND_STREAM_ST_DATA_SENT) << c.name;

        fnr_conn_decrease_unacked_stream_ref(ep.conn, &other);
        // Only now are both the data and the FIN acknowledged, so the last count goes and the
        // stream finishes.
        EXPECT_EQ(s->unacked_pkt, 0u) << c.name;
        EXPECT_EQ(s->send_state, (uint32_t)FNR_SEND_STREAM_ST_DATA_RECVD) << c.name;
        (void)fnr_packet_out_drop_origin_ref(&copy);
    }
}

TEST_F(StreamRefTest, SendStatisticsCountEachStreamOncePerPacket)
{
    stream_fixture::Endpoint ep(FNR_CONN_TYPE_CLIENT, 100000, 100000);
    stream_fixture::Endpoint peer(FNR_CONN_TYPE_SERVER, 100000, 100000);
    ep.learn(peer);
    fnr_stream_t *s = fnr_stream_create_local(ep.conn, false, nullptr);
    ASSERT_NE(s, nullptr);
    fnr_packet_out_t po;
    stream_packet(&po, s->stream_id, false);
    // Two records of the same stream in one packet: the counters below must go up by 1, not by 2.
    po.po_stream_frames_count = 2;
    po.po_stream_frames[1] = po.po_stream_frames[0];
    // Only the second record has the FIN, so its send time is found only if the records after a
    // stream's first one are looked at too.
    po.po_stream_frames[1].ps_is_fin = 1;
    po.po_cwnd_blocked_time = 700;
    // Marks the packet as a retransmission, which is why retrans_count rises together with
    // sent_pkt_count.
    po.po_flag = FNR_POF_RETRANS;
    fnr_conn_update_stream_stats_on_sent(ep.conn, nullptr, &po, 1000);
    EXPECT_EQ(s->sent_pkt_count, 1u);
    EXPECT_EQ(s->retrans_count, 1u);
    EXPECT_EQ(s->first_send_time, 1000u);
    EXPECT_EQ(s->first_fin_send_time, 1000u);
    EXPECT_EQ(s->cwnd_blocked_cnt, 1u);
    // Blocked since 700 and sent at 1000 gives 300. The scheduler's counterpart stays 0 because
    // stream_packet left its time at zero.
    EXPECT_EQ(s->cwnd_blocked_sum, 300u);
    EXPECT_EQ(s->sched_blocked_cnt, 0u);
    // The same packet sent again at 2000 moves only the last FIN time; the first one stays at
    // 1000.
    fnr_conn_update_stream_stats_on_sent(ep.conn, nullptr, &po, 2000);
    EXPECT_EQ(s->first_fin_send_time, 1000u);
    EXPECT_EQ(s->last_fin_send_time, 2000u);
}

}  // namespace
