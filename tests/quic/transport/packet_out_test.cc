/*
 * Tests the life of an outgoing packet record. It is carved from a slab or taken from the free
 * list, put on the send list, moved to the unacked list, perhaps copied to the lost or probe list,
 * and given back. Copies refer to the first packet of their family and are counted there, which
 * decides when that packet may be reused. Tests on the Queue fixture share one send queue, whose
 * lists and counters must agree when the test ends; the others work on single records, slabs or a
 * queue of their own.
 */
#include "quic/transport/packet_out.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/transport/frame.h"
#include "quic/transport/send_queue.h"

namespace {

// Gives the mask bit of a frame type, so that sets of types can be written with | in the tables
// below.
constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// Creates a fresh queue with a packet size of 1200 for each test. In debug builds the queue's
// invariants are checked before it is destroyed, so a test must leave its records on the right
// lists even after its own checks are done.
struct Queue : ::testing::Test {
    fnr_send_queue_t *q = nullptr;

    void SetUp() override { q = fnr_send_queue_create(nullptr, nullptr, 0, 1200, 0); }
    void TearDown() override
    {
#ifndef NDEBUG
        char why[256] = "";
        EXPECT_EQ(fnr_send_queue_check_invariants(q, why, sizeof(why)), 0) << why;
#endif
        fnr_send_queue_destroy(q);
    }

    // A sent packet on the unacked list of its space.
    fnr_packet_out_t *sent(uint64_t pn, uint64_t frames, bool in_flight)
    {
        // The record comes from the send list, and no removal is called before it goes to the
        // unacked list, so the insert has to do the whole move.
        fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
        po->pkt_num = pn;
        po->po_frame_types = frames;
        po->po_sz = 100;
        if (in_flight) {
            // The flag decides how a family is released: an origin in flight is only marked, while
            // one out of flight goes back to the free list with its last copy.
            po->po_flag |= FNR_POF_IN_FLIGHT;
        }
        EXPECT_EQ(fnr_send_queue_insert_unacked(po, &q->unacked_list[FNR_PNS_APP_DATA], q), 0);
        return po;
    }

    bool on_free_list(const fnr_packet_out_t *po)
    {
        // The list is circular and its head is not a record, so the walk ends on returning to the
        // head. Records are compared by address, which says nothing about which packet the record
        // held.
        for (fnr_list_head_t *n = q->free_list.next; n != &q->free_list; n = n->next) {
            if (fnr_packet_out_from_link(n) == po) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(Queue, ReusedRecordIsClearedButKeepsItsBuffer)
{
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_HSK);
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->po_buf_cap, FNR_PACKET_OUT_BUF_CAP);
    EXPECT_EQ(po->po_buf_size, 1200u);
    EXPECT_EQ(po->pns, FNR_PNS_HSK);
    uint8_t *buf = po->po_buf;
    // The pattern fills the whole capacity and not just the 1200 bytes in use, so that the later
    // check can tell a kept buffer from a cleared or replaced one.
    memset(buf, 0xab, FNR_PACKET_OUT_BUF_CAP);
    // The fields get values other than 0, so that one the reuse forgets to clear makes the memcmp
    // below fail.
    po->pkt_num = 77;
    po->po_sz = 900;
    po->po_flag = FNR_POF_IN_FLIGHT | FNR_POF_NOTIFY | FNR_POF_STREAM_FULL;
    po->po_frame_types = bit(FNR_FRAME_TYPE_STREAM);
    po->po_stream_frames[2].ps_stream_id = 9;
    po->po_stream_frames_count = 3;
    po->po_path_id = 5;
    po->po_path_flags = FNR_PO_PATH_VALIDATION;
    po->po_padding = buf + 800;
    po->po_cid_seq = 3;
    po->po_seq = 4;
    po->po_pacing_blocked_time = 1000;
    // Giving a record back takes two steps: it is unlinked from the list it is on, then put on the
    // free list through the same link.
    fnr_send_queue_remove_packet(po);
    fnr_send_queue_insert_free(po, q);

    // The connection's packet size changed meanwhile.
    fnr_send_queue_set_packet_size(q, 1400);
    fnr_packet_out_t *again = fnr_packet_out_get(q);
    ASSERT_EQ(again, po);
    EXPECT_EQ(again->po_buf, buf);
    EXPECT_EQ(again->po_buf_cap, FNR_PACKET_OUT_BUF_CAP);
    // The size in use follows the queue's current setting when a record is taken again, so it is
    // 1400 here although the record was made for 1200. The capacity stays as it was.
    EXPECT_EQ(again->po_buf_size, 1400u);
    EXPECT_EQ(again->po_buf[10], 0xab);  // bytes are not cleared

    fnr_packet_out_t expect;
    // memset also clears the padding between the fields, which memcmp compares too; plain
    // initialization need not do that.
    memset(static_cast<void *>(&expect), 0, sizeof(expect));
    expect.po_buf = buf;
    expect.po_buf_cap = FNR_PACKET_OUT_BUF_CAP;
    expect.po_buf_size = 1400;
    // These fields are not reset to zero on reuse, so they are copied from the record itself. The
    // two links are checked on their own below: each must point to itself.
    expect.po_link = again->po_link;
    expect.po_path_link = again->po_path_link;
    expect.po_gen = again->po_gen;
    expect.po_slab = again->po_slab;
    EXPECT_EQ(memcmp(&expect, again, sizeof(expect)), 0);
    EXPECT_EQ(again->po_link.next, &again->po_link);  // in no list
    EXPECT_EQ(again->po_path_link.next, &again->po_path_link);
    // A record that has been taken but not yet inserted counts as neither used nor free.
    EXPECT_EQ(q->sndq_packets_used, 0u);
    EXPECT_EQ(q->sndq_packets_free, 0u);
    // The record is on no list at this point. Putting it on the send list gives it back to the
    // queue before TearDown checks and destroys everything.
    fnr_send_queue_insert_packet(again, &q->send_list, q);
}

TEST_F(Queue, MostRecentlyFreedRecordIsTakenFirst)
{
    fnr_packet_out_t *a = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    fnr_packet_out_t *b = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    // Recycling goes a, then b, so the next two requests return b, then a. The total stays at 2,
    // which shows that no new record was made.
    EXPECT_EQ(fnr_packet_out_recycle_if_empty(q, a), 1);
    EXPECT_EQ(fnr_packet_out_recycle_if_empty(q, b), 1);
    EXPECT_EQ(fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER), b);
    EXPECT_EQ(fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER), a);
    EXPECT_EQ(q->sndq_packets_total, 2u);
}

TEST_F(Queue, NumberSpaceOfEachType)
{
    const struct {
        uint32_t type;
        uint32_t pns;
    } cases[] = {
        {FNR_PTYPE_INIT, FNR_PNS_INIT},         {FNR_PTYPE_HSK, FNR_PNS_HSK},
        {FNR_PTYPE_0RTT, FNR_PNS_APP_DATA},     {FNR_PTYPE_SHORT_HEADER, FNR_PNS_APP_DATA},
        {FNR_PTYPE_RETRY, FNR_PNS_N},           {FNR_PTYPE_VERSION_NEGOTIATION, FNR_PNS_N},
    };
    for (const auto &c : cases) {
        fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, c.type);
        EXPECT_EQ(po->pkt_type, c.type);
        // 0-RTT and short header packets share one number space. Retry and Version Negotiation
        // have none, but their records are still counted as used below.
        EXPECT_EQ(po->pns, c.pns) << "type " << c.type;
        EXPECT_EQ(q->send_list.next, &po->po_link);  // at the head
    }
    EXPECT_EQ(q->sndq_packets_used, 6u);
}

TEST(PacketOut, RemainingKeepsReservedBytesAndAckGetsSixteenMore)
{
    // The last argument is 1 here, against 0 in the fixture, and makes the queue reserve bytes in
    // each packet. That is why this test builds its own queue.
    fnr_send_queue_t *q = fnr_send_queue_create(nullptr, nullptr, 0, 1200, 1);
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    EXPECT_EQ(po->po_reserved, 12u);
    po->po_sz = 1000;
    // 1200 - 1000 - 12 reserved = 188 bytes for ordinary frames, and 188 + 16 = 204 for an ACK.
    EXPECT_EQ(fnr_packet_out_remaining(po), 188u);
    EXPECT_EQ(fnr_packet_out_remaining_for_ack(po), 204u);
    po->po_sz = 1195;  // inside the reserved tail
    // 1200 - 1195 - 12 would be -7. The result must stop at 0, since an unsigned value would wrap
    // to a huge room. The 16 extra bytes for an ACK are added after that, giving 16 and not 9.
    EXPECT_EQ(fnr_packet_out_remaining(po), 0u);
    EXPECT_EQ(fnr_packet_out_remaining_for_ack(po), 16u);
    fnr_send_queue_destroy(q);
}

TEST_F(Queue, CopyOfACopyNamesTheFirstPacket)
{
    fnr_list_head_t pings;
    fnr_list_init(&pings);
    // The record is allocated on the heap because giving back the last packet that refers to it
    // also frees it.
    auto *rec = static_cast<fnr_ping_record_t *>(calloc(1, sizeof(fnr_ping_record_t)));
    fnr_list_add_tail(&rec->link, &pings);

    fnr_packet_out_t *origin = sent(1, bit(FNR_FRAME_TYPE_PING) | bit(FNR_FRAME_TYPE_PADDING), true);
    for (uint32_t i = 0; i < 200; i++) {
        origin->po_buf[i] = static_cast<uint8_t>(i);
    }
    origin->po_sz = 200;
    // Three pointers into the buffer, at offsets 1, 14 and 20. A copy must place them at the same
    // offsets in its own buffer, or it would write into the origin's bytes.
    origin->po_pn_pos = origin->po_buf + 1;
    origin->po_payload = origin->po_buf + 14;
    origin->po_padding = origin->po_buf + 20;
    origin->po_flag |= FNR_POF_NOTIFY;
    origin->po_ping_record = rec;
    origin->po_ping_user_data = 42;
    origin->po_cwnd_blocked_time = 5;
    // This stands for the origin's own reference. Each copy adds one, which makes 3 by the time
    // both copies exist.
    rec->ref_count = 1;

    fnr_packet_out_t *c1 = fnr_packet_out_get(q);
    fnr_packet_out_copy(c1, origin);
    fnr_send_queue_insert_packet(c1, &q->lost_list, q);
    fnr_packet_out_t *c2 = fnr_packet_out_get(q);
    fnr_packet_out_copy(c2, c1);
    fnr_send_queue_insert_packet(c2, &q->lost_list, q);

    EXPECT_EQ(c1->po_origin, origin);
    // c2 was made from c1 but names the first packet. The family stays flat: both references are
    // counted on the origin and none on c1, so c1 can be given back without regard to c2.
    EXPECT_EQ(c2->po_origin, origin);
    EXPECT_EQ(fnr_packet_out_origin(c2), origin);
    EXPECT_EQ(origin->po_origin_refs, 2u);
    EXPECT_EQ(c1->po_origin_refs, 0u);
    EXPECT_EQ(rec->ref_count, 3u);
    EXPECT_EQ(memcmp(c2->po_buf, origin->po_buf, 200), 0);
    EXPECT_EQ(c2->po_pn_pos, c2->po_buf + 1);
    EXPECT_EQ(c2->po_payload, c2->po_buf + 14);
    EXPECT_EQ(c2->po_padding, c2->po_buf + 20);
    // These flags tell which lists a record is on. The origin is on the unacked list but its
    // copies are not, and an inherited flag would make a later removal touch a list the copy was
    // never in.
    EXPECT_EQ(c2->po_flag & (FNR_POF_IN_UNACK_LIST | FNR_POF_IN_PATH_LIST), 0u);
    EXPECT_NE(c2->po_flag & FNR_POF_NOTIFY, 0u);
    EXPECT_EQ(c2->po_ping_user_data, 42u);
    // The time the origin spent blocked belongs to its own sending, so a copy starts from 0.
    EXPECT_EQ(c2->po_cwnd_blocked_time, 0u);

    // Giving back all three drops the PING record with the last reference.
    fnr_send_queue_remove_packet(c1);
    fnr_send_queue_insert_free(c1, q);
    fnr_send_queue_remove_packet(c2);
    fnr_send_queue_insert_free(c2, q);
    // Each copy given back drops one reference, 3 to 1, so the record lives on for the origin.
    EXPECT_EQ(rec->ref_count, 1u);
    // Giving copies straight to the free list goes around fnr_packet_out_release_with_origin,
    // which is what lowers this count. The test therefore clears it by hand before the origin
    // goes.
    origin->po_origin_refs = 0;
    fnr_send_queue_remove_unacked(origin, q);
    fnr_send_queue_insert_free(origin, q);
    EXPECT_TRUE(fnr_list_empty(&pings));  // unlinked and freed (ASan sees any leak)
}

TEST_F(Queue, ReleaseOfAFamily)
{
    // A copy released while its origin is in flight: the origin stays, marked.
    fnr_packet_out_t *origin = sent(1, bit(FNR_FRAME_TYPE_STREAM), true);
    ASSERT_EQ(fnr_send_queue_copy_to_probe(origin, q, 0), 0);
    fnr_packet_out_t *probe = fnr_packet_out_from_link(q->pto_probe_list.next);
    EXPECT_EQ(fnr_packet_out_release_with_origin(q, probe), 1);
    EXPECT_TRUE(on_free_list(probe));
    EXPECT_FALSE(on_free_list(origin));
    // The last reference is gone, but the origin still counts as in flight, so it has to stay on
    // its list. The mark records that its content needs no further sending.
    EXPECT_NE(origin->po_flag & FNR_POF_RELEASED, 0u);
    EXPECT_EQ(origin->po_origin_refs, 0u);
    // The ack walk later takes it out of flight and finishes it.
    origin->po_flag &= ~FNR_POF_IN_FLIGHT;
    EXPECT_EQ(fnr_packet_out_release_with_origin(q, origin), 1);
    EXPECT_TRUE(on_free_list(origin));

    // An origin with two live copies is kept when it is acknowledged itself; it goes with the
    // last copy, once it is out of flight.
    origin = sent(2, bit(FNR_FRAME_TYPE_STREAM), false);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(origin, q, true), 0);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(origin, q, true), 0);
    fnr_packet_out_t *c1 = fnr_packet_out_from_link(q->lost_list.next);
    fnr_packet_out_t *c2 = fnr_packet_out_from_link(q->lost_list.next->next);
    // 0 means the record was not given back: two copies still refer to it, and freeing it now
    // would leave them with an origin that may become another packet.
    EXPECT_EQ(fnr_packet_out_release_with_origin(q, origin), 0);
    EXPECT_FALSE(on_free_list(origin));
    EXPECT_EQ(fnr_packet_out_release_with_origin(q, c1), 1);
    EXPECT_FALSE(on_free_list(origin));
    // The first copy to go lowers the count from 2 to 1 and leaves the origin in place.
    EXPECT_EQ(origin->po_origin_refs, 1u);
    // The last copy takes the count to 0. The origin is not in flight, so one call frees both
    // records.
    EXPECT_EQ(fnr_packet_out_release_with_origin(q, c2), 1);
    EXPECT_TRUE(on_free_list(origin));
    EXPECT_TRUE(on_free_list(c2));
    // The origin must also have left the unacked list and its counter, not just have joined the
    // free list.
    EXPECT_EQ(q->sndq_packets_in_unacked_list, 0u);
    EXPECT_EQ(q->sndq_packets_used, 0u);
}

TEST_F(Queue, CopyNeverTouchesTheRecordThatReplacedItsOrigin)
{
    fnr_packet_out_t *origin = sent(1, bit(FNR_FRAME_TYPE_STREAM), false);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(origin, q, true), 0);
    fnr_packet_out_t *copy = fnr_packet_out_from_link(q->lost_list.next);
    // The origin is dropped on its own (as a discarded space or a reset stream may do) ...
    fnr_send_queue_remove_unacked(origin, q);
    fnr_send_queue_insert_free(origin, q);
    // ... and its record is reused for a packet with a copy of its own.
    fnr_packet_out_t *reused = sent(2, bit(FNR_FRAME_TYPE_STREAM), false);
    // The new packet sits at the same address as the old origin, so the copy's pointer looks valid
    // and cannot by itself tell the two apart.
    ASSERT_EQ(reused, origin);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(reused, q, true), 0);
    EXPECT_EQ(reused->po_origin_refs, 1u);

    // The copy's origin no longer exists as that packet, so the lookup has to return null and not
    // the record now at its address.
    EXPECT_EQ(fnr_packet_out_origin(copy), nullptr);
    EXPECT_EQ(fnr_packet_out_release_with_origin(q, copy), 1);
    // This reference belongs to the new packet's own copy. If releasing the old copy lowered it,
    // the new origin could be freed while its copy still needs it.
    EXPECT_EQ(reused->po_origin_refs, 1u);
    EXPECT_EQ(reused->po_flag & FNR_POF_RELEASED, 0u);
    EXPECT_FALSE(on_free_list(reused));
}

// Records are carved FNR_PO_SLAB_RECORDS to a slab; a slab outlives its closing while records
// of it live, and goes with the last of them, whatever the order (the sanitizer build reports
// a slab freed early or never).
TEST(PacketOut, SlabsCarveRecordsAndGoWithTheirLast)
{
    // The carver keeps the slab it is filling in this variable. Null makes the first call open
    // one, and a full slab is replaced by the next call.
    fnr_po_slab_t *slab = nullptr;
    std::vector<fnr_packet_out_t *> recs;
    for (uint32_t i = 0; i < FNR_PO_SLAB_RECORDS + 1; i++) {
        fnr_packet_out_t *po = fnr_packet_out_carve(&slab, 1200);
        ASSERT_NE(po, nullptr);
        // Neighbours are compared only inside the first slab; the last round opens another one at
        // an unrelated address.
        if (i > 0 && i < FNR_PO_SLAB_RECORDS) {
            // Records side by side, and their buffers side by side after all of them.
            EXPECT_EQ(reinterpret_cast<uint8_t *>(po), reinterpret_cast<uint8_t *>(recs[i - 1]) + FNR_PO_RECORD_STRIDE);
            EXPECT_EQ(po->po_buf, recs[i - 1]->po_buf + FNR_PO_BUF_STRIDE);
        }
        if (i == 0) {
            // The buffers start where the last record ends, so the first buffer lies a full set of
            // record strides after the first record.
            EXPECT_EQ(po->po_buf, reinterpret_cast<uint8_t *>(po) + FNR_PO_SLAB_RECORDS * FNR_PO_RECORD_STRIDE);
        }
        EXPECT_EQ(po->po_buf_cap, FNR_PACKET_OUT_BUF_CAP);
        EXPECT_EQ(po->po_buf_size, 1200u);
        EXPECT_EQ(po->po_link.next, &po->po_link);
        memset(po->po_buf, 0xee, FNR_PACKET_OUT_BUF_CAP);   // the whole buffer is the record's
        recs.push_back(po);
    }
    fnr_po_slab_t *first = recs[0]->po_slab;
    EXPECT_EQ(recs[FNR_PO_SLAB_RECORDS - 1]->po_slab, first);
    EXPECT_NE(recs[FNR_PO_SLAB_RECORDS]->po_slab, first);   // the 17th opened a second slab
    EXPECT_EQ(slab, recs[FNR_PO_SLAB_RECORDS]->po_slab);
    // A full slab is closed by the carver itself. From then on only its count of live records
    // keeps it in memory.
    EXPECT_EQ(first->open, 0u);
    EXPECT_EQ(first->live, FNR_PO_SLAB_RECORDS);

    // The first slab: destroyed out of order; still there while one record lives.
    for (uint32_t i = FNR_PO_SLAB_RECORDS - 1; i > 0; i--) {
        fnr_packet_out_destroy(recs[i]);
    }
    // The slab may still be read because one record is left. After that record is destroyed, first
    // must not be used again.
    EXPECT_EQ(first->live, 1u);
    recs[0]->pkt_num = 7;   // still usable
    fnr_packet_out_destroy(recs[0]);
    // The open slab: closed with a record alive, freed with it.
    fnr_packet_out_close_slab(slab);
    fnr_packet_out_destroy(recs[FNR_PO_SLAB_RECORDS]);
}

// A caller holding many records gets large slabs: one aligned mapping each, records on cache
// lines, every buffer whole inside it; below the threshold, and once a large slab is full, the
// carving goes on as before.
TEST(PacketOut, LargeSlabsOnceManyRecordsAreHeld)
{
    fnr_po_slab_t *slab = nullptr;
    // The last argument is the number of records the caller already holds. One below the threshold
    // still gives a small slab.
    fnr_packet_out_t *small = fnr_packet_out_carve(&slab, 1200, FNR_PO_LARGE_SLAB_AFTER - 1);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(slab->large, 0u);
    EXPECT_EQ(slab->records, FNR_PO_SLAB_RECORDS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
    fnr_packet_out_close_slab(slab);
    // With the variable cleared, the next call has to open a slab of its own and does not go on in
    // the small one, which now lives only as long as its one record.
    slab = nullptr;

    std::vector<fnr_packet_out_t *> recs;
    // The loop finds out how many records fit instead of assuming a number. It ends with one
    // record from the second slab, so recs has one entry more than the first slab holds.
    for (;;) {
        fnr_packet_out_t *po = fnr_packet_out_carve(&slab, 1400, FNR_PO_LARGE_SLAB_AFTER);
        ASSERT_NE(po, nullptr);
        recs.push_back(po);
        if (po->po_slab != recs[0]->po_slab) {
            break;   // the first large slab is full: the next record opened another
        }
    }
    fnr_po_slab_t *large = recs[0]->po_slab;
    ASSERT_EQ(large->large, 1u);
    // A large slab starts on a multiple of its own size.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % FNR_PO_LARGE_SLAB_BYTES, 0u);
    EXPECT_EQ(large->records, recs.size() - 1);
    EXPECT_GT(large->records, 1000u);
    EXPECT_EQ(large->live, large->records);
    EXPECT_EQ(large->open, 0u);
    const auto *end = reinterpret_cast<const uint8_t *>(large) + FNR_PO_LARGE_SLAB_BYTES;
    for (size_t i = 0; i + 1 < recs.size(); i++) {
        fnr_packet_out_t *po = recs[i];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(po) % 64, 0u);
        EXPECT_EQ(po->po_buf_size, 1400u);
        EXPECT_EQ(po->po_buf, recs[0]->po_buf + i * FNR_PO_BUF_STRIDE);
        ASSERT_LE(po->po_buf + FNR_PACKET_OUT_BUF_CAP, end);
        // large + 1 is the first byte after the slab header. All record strides come next, so no
        // buffer may begin before the end of the record area.
        EXPECT_GE(po->po_buf, reinterpret_cast<uint8_t *>(large + 1) + large->records * FNR_PO_RECORD_STRIDE);
    }
    // The last entry belongs to the second slab, so the final buffer of the first one is at size()
    // - 2.
    memset(recs[recs.size() - 2]->po_buf, 0xee, FNR_PACKET_OUT_BUF_CAP);   // the last buffer is whole
    EXPECT_EQ(recs.back()->po_slab->large, 1u);
    for (fnr_packet_out_t *po : recs) {
        fnr_packet_out_destroy(po);
    }
    // The second slab was never filled, so it is still open after its only record is gone. Closing
    // it here is what lets it be freed.
    fnr_packet_out_close_slab(slab);
    fnr_packet_out_destroy(small);
}

TEST(PacketOut, RemoveAckFrameTruncatesAtItsStart)
{
    fnr_packet_out_t *po = fnr_packet_out_create(1200);
    po->po_frame_types = bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_ACK_MP) | bit(FNR_FRAME_TYPE_PADDING);
    // The packet is laid out as stream data in bytes 0 to 299, the ACK from 300 and padding from
    // 340 to 1200. Everything from po_ack_start on is cut off, so an ACK must not be followed by
    // frames that have to be kept.
    po->po_ack_start = 300;
    po->po_sz = 1200;
    po->po_padding = po->po_buf + 340;
    po->po_path_flags = FNR_PO_PATH_ACK | FNR_PO_PATH_PING;
    po->po_largest_ack = 2903;
    fnr_packet_out_remove_ack_frame(po);
    EXPECT_EQ(po->po_sz, 300u);
    EXPECT_EQ(po->po_frame_types, bit(FNR_FRAME_TYPE_STREAM));  // the padding after it went too
    EXPECT_EQ(po->po_padding, nullptr);
    EXPECT_EQ(po->po_path_flags, FNR_PO_PATH_PING);
    // A copy without the ACK that then leaves on another path must not trim that path's
    // receive record by the number of the ACK it no longer carries.
    EXPECT_EQ(po->po_largest_ack, 0u);

    // Without an ACK nothing changes.
    po->po_sz = 500;
    // The size of 500 lies beyond the former ACK start of 300, so a second cut would show. With no
    // ACK among the frame types the call has to leave the packet alone.
    fnr_packet_out_remove_ack_frame(po);
    EXPECT_EQ(po->po_sz, 500u);
    fnr_packet_out_destroy(po);
}

TEST(PacketOut, PathBinding)
{
    // The views differ in one value at a time: closing lacks the second value of active, frozen
    // adds the third, and gone has none. A null pointer in the table stands for a path that cannot
    // be found at all.
    const fnr_po_path_view_t active{1, 1, 0}, frozen{1, 1, 1}, closing{1, 0, 0}, gone{0, 0, 0};
    // In these rows a FREE result leaves no path flags, so the packet may go out anywhere, while
    // PATH and WAIT keep them. DROP keeps the flags that caused it: an ACK and a PING on a gone
    // path lose the ACK flag, and the PING that remains makes the packet useless elsewhere.
    const struct {
        const char *name;
        uint16_t flags;
        uint64_t frames;
        bool relaxed;
        const fnr_po_path_view_t *path;
        fnr_po_binding_t result;
        uint16_t flags_after;
    } cases[] = {
        {"unbound", 0, bit(FNR_FRAME_TYPE_STREAM), false, &gone, FNR_PO_BINDING_FREE, 0},
        {"challenge on active path", FNR_PO_PATH_VALIDATION, bit(FNR_FRAME_TYPE_PATH_CHALLENGE), false, &active,
         FNR_PO_BINDING_PATH, FNR_PO_PATH_VALIDATION},
        {"challenge on closed path is dropped", FNR_PO_PATH_VALIDATION, bit(FNR_FRAME_TYPE_PATH_CHALLENGE), false,
         &closing, FNR_PO_BINDING_DROP, FNR_PO_PATH_VALIDATION},
        {"challenge, path gone", FNR_PO_PATH_VALIDATION, bit(FNR_FRAME_TYPE_PATH_CHALLENGE), false, nullptr,
         FNR_PO_BINDING_DROP, FNR_PO_PATH_VALIDATION},
        {"ACK on closed path goes anywhere", FNR_PO_PATH_ACK, bit(FNR_FRAME_TYPE_ACK), false, &closing,
         FNR_PO_BINDING_FREE, 0},
        {"ACK_MP relaxed", FNR_PO_PATH_ACK, bit(FNR_FRAME_TYPE_ACK_MP), true, &active, FNR_PO_BINDING_FREE, 0},
        {"ACK_MP strict", FNR_PO_PATH_ACK, bit(FNR_FRAME_TYPE_ACK_MP), false, &active, FNR_PO_BINDING_PATH,
         FNR_PO_PATH_ACK},
        {"plain ACK relaxed stays", FNR_PO_PATH_ACK, bit(FNR_FRAME_TYPE_ACK), true, &active, FNR_PO_BINDING_PATH,
         FNR_PO_PATH_ACK},
        {"PMTUD waits on frozen path", FNR_PO_PATH_PMTUD, bit(FNR_FRAME_TYPE_PING), false, &frozen,
         FNR_PO_BINDING_WAIT, FNR_PO_PATH_PMTUD},
        {"probe copy on frozen path is freed", FNR_PO_PATH_ACK | FNR_PO_PATH_PTO_PROBE, bit(FNR_FRAME_TYPE_STREAM),
         false, &frozen, FNR_PO_BINDING_FREE, 0},
        {"PING and ACK on gone path keep PING", FNR_PO_PATH_ACK | FNR_PO_PATH_PING, bit(FNR_FRAME_TYPE_PING), false,
         &gone, FNR_PO_BINDING_DROP, FNR_PO_PATH_PING},
        {"path DATAGRAM on gone path", FNR_PO_PATH_DATAGRAM | FNR_PO_PATH_REINJECTED,
         bit(FNR_FRAME_TYPE_DATAGRAM), false, &gone, FNR_PO_BINDING_FREE, 0},
    };
    for (const auto &c : cases) {
        // The call edits the flags and the ACK number in the record, so each case needs a fresh
        // one.
        fnr_packet_out_t po{};
        po.po_path_flags = c.flags;
        po.po_frame_types = c.frames;
        // Every case starts with 77, also those without an ACK, so the check below catches both a
        // number that should have been cleared and one cleared without reason.
        po.po_largest_ack = 77;
        EXPECT_EQ(fnr_packet_out_path_binding(&po, c.relaxed, c.path), c.result) << c.name;
        EXPECT_EQ(po.po_path_flags, c.flags_after) << c.name;
        // An ACK that lost its binding belongs to another path than the one that may send it.
        const bool unbound_ack = (c.flags & FNR_PO_PATH_ACK) != 0 && (c.flags_after & FNR_PO_PATH_ACK) == 0;
        EXPECT_EQ(po.po_largest_ack, unbound_ack ? 0u : 77u) << c.name;
    }
}

TEST(PacketOut, CanUsePathAndCanAppend)
{
    fnr_packet_out_t po{};
    po.po_path_id = 1;
    po.po_path_flags = FNR_PO_PATH_ACK | FNR_PO_PATH_PING;  // bound, not pinned
    EXPECT_TRUE(fnr_packet_out_can_use_path(&po, 2));
    // Unlike the ACK and PING flags above, each of these alone ties the packet to its own path:
    // path 1 is accepted and path 2 refused.
    for (uint16_t pin : {FNR_PO_PATH_VALIDATION, FNR_PO_PATH_REINJECTED, FNR_PO_PATH_PMTUD}) {
        po.po_path_flags = pin;
        EXPECT_TRUE(fnr_packet_out_can_use_path(&po, 1));
        EXPECT_FALSE(fnr_packet_out_can_use_path(&po, 2)) << pin;
    }

    // The packet is always a short header packet on path 1. It takes more frames only if the types
    // match, it holds no ACK, ACK_MP or FEC repair frame, and it is not marked full. Another path
    // alone is no obstacle, but with status flag 0x8 path 2 is refused while path 1 is still
    // accepted.
    const struct {
        uint32_t type;
        uint64_t frames;
        uint32_t flag;
        uint64_t path_id;
        uint32_t status_flags;
        bool ok;
    } cases[] = {
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_STREAM), 0, 1, 0, true},
        {FNR_PTYPE_HSK, bit(FNR_FRAME_TYPE_STREAM), 0, 1, 0, false},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_ACK), 0, 1, 0, false},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_ACK_MP), 0, 1, 0, false},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_FEC_REPAIR), 0, 1, 0, false},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_STREAM), FNR_POF_STREAM_FULL, 1, 0, false},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_STREAM), 0, 2, 0, true},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_STREAM), 0, 2, 0x8, false},
        {FNR_PTYPE_SHORT_HEADER, bit(FNR_FRAME_TYPE_STREAM), 0, 1, 0x8, true},
    };
    for (const auto &c : cases) {
        fnr_packet_out_t p{};
        p.pkt_type = FNR_PTYPE_SHORT_HEADER;
        p.po_frame_types = c.frames;
        p.po_flag = c.flag;
        p.po_path_id = 1;
        EXPECT_EQ(fnr_packet_out_can_append(&p, c.path_id, c.status_flags, c.type), c.ok)
            << c.type << " " << c.frames << " " << c.path_id;
    }
}

TEST_F(Queue, RecycleIfEmptyLeavesAPacketWithFrames)
{
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    po->po_frame_types = bit(FNR_FRAME_TYPE_PADDING);
    // Padding counts as a frame here: any bit in po_frame_types keeps the packet where it is, and
    // the result is 0.
    EXPECT_EQ(fnr_packet_out_recycle_if_empty(q, po), 0);
    EXPECT_EQ(q->send_list.next, &po->po_link);
    fnr_send_queue_move_to_high_pri(po, q);
    po->po_frame_types = 0;
    // Recycling must work from whichever list holds the packet, so it is tried from the high
    // priority list after the move.
    EXPECT_EQ(fnr_packet_out_recycle_if_empty(q, po), 1);
    EXPECT_TRUE(fnr_list_empty(&q->high_pri_list));
    EXPECT_EQ(q->sndq_packets_free, 1u);
    EXPECT_EQ(q->sndq_packets_used, 0u);
}

} // namespace
