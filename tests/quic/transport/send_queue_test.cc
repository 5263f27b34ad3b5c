#include "quic/transport/send_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame.h"

namespace {

constexpr uint64_t bit(fnr_frame_type_bit_t b) { return fnr_frame_type_mask(b); }

// Frames whose loss needs a repair: anything but PADDING, PING, ACK, ACK_MP, CONNECTION_CLOSE,
// DATAGRAM, FEC_SID and FEC_REPAIR.
constexpr uint64_t NO_REPAIR = bit(FNR_FRAME_TYPE_PADDING) | bit(FNR_FRAME_TYPE_PING) | bit(FNR_FRAME_TYPE_ACK) |
                               bit(FNR_FRAME_TYPE_ACK_MP) |
                               bit(FNR_FRAME_TYPE_CONNECTION_CLOSE) | bit(FNR_FRAME_TYPE_DATAGRAM) |
                               bit(FNR_FRAME_TYPE_FEC_SID) | bit(FNR_FRAME_TYPE_FEC_REPAIR);

bool needs_repair(const fnr_packet_out_t *po)
{
    return (po->po_frame_types & ~NO_REPAIR) != 0 || (po->po_flag & FNR_POF_NOTIFY) != 0;
}

// A stand-in for a path: four schedule lists and the reinjection list, scheduled bytes, and
// packet numbers per space.
struct FakePath {
    uint64_t id = 0;
    fnr_list_head_t lists[5];
    uint64_t scheduled_bytes = 0;
    uint64_t next_pn[FNR_PNS_N] = {0, 0, 0};

    explicit FakePath(uint64_t path_id) : id(path_id)
    {
        for (auto &l : lists) {
            fnr_list_init(&l);
        }
    }
};

const char *const PATH_LIST_NAMES[5] = {"path_send", "path_high_pri", "path_lost", "path_pto_probe", "path_reinj"};

// A stand-in for the connection: its paths, bytes in flight and ping list, wired into the
// queue's hooks.
struct FakeConn {
    std::vector<std::unique_ptr<FakePath>> paths;
    fnr_list_head_t pings;
    uint64_t inflight = 0;
    uint64_t unacked_dropped = 0;
    uint64_t stream_refs_dropped = 0;
    fnr_send_queue_t *q = nullptr;

    explicit FakeConn(size_t n_paths, uint64_t max_packets = 0)
    {
        fnr_list_init(&pings);
        for (size_t i = 0; i < n_paths; i++) {
            paths.push_back(std::make_unique<FakePath>(i));
        }
        q = fnr_send_queue_create(nullptr, nullptr, max_packets, 1200, 0);
        fnr_send_queue_hooks_t h{};
        h.ctx = this;
        h.path_list_remove = [](void *ctx, fnr_packet_out_t *po) {
            auto *c = static_cast<FakeConn *>(ctx);
            FakePath *p = c->find(po->po_path_id);
            ASSERT_NE(p, nullptr);
            fnr_list_del(&po->po_link);
            po->po_flag &= ~FNR_POF_IN_PATH_LIST;
            p->scheduled_bytes -= po->po_sched_bytes;
        };
        h.for_each_path_list = [](void *ctx, fnr_send_queue_path_list_fn fn, void *arg) {
            for (auto &p : static_cast<FakeConn *>(ctx)->paths) {
                for (uint32_t i = 0; i < 5; i++) {
                    fnr_send_queue_path_list_t l{&p->lists[i], PATH_LIST_NAMES[i], i};
                    fn(arg, &l);
                }
            }
        };
        h.unacked_dropped = [](void *ctx, fnr_packet_out_t *po, bool stream_refs) {
            auto *c = static_cast<FakeConn *>(ctx);
            c->leave_flight(po);
            c->unacked_dropped++;
            c->stream_refs_dropped += stream_refs ? 1 : 0;
        };
        fnr_send_queue_set_hooks(q, &h);
    }

    ~FakeConn()
    {
        fnr_send_queue_destroy(q);
        for (auto &p : paths) {
            for (auto &l : p->lists) {
                fnr_send_queue_free_packets(&l);
            }
        }
        while (!fnr_list_empty(&pings)) {
            fnr_list_head_t *n = pings.next;
            fnr_list_del(n);
            free(n);
        }
    }

    FakePath *find(uint64_t id)
    {
        return id < paths.size() ? paths[id].get() : nullptr;
    }

    void leave_flight(fnr_packet_out_t *po)
    {
        if ((po->po_flag & FNR_POF_IN_FLIGHT) != 0) {
            inflight -= po->po_sz;
            po->po_flag &= ~FNR_POF_IN_FLIGHT;
        }
    }

    // fnr_path_schedule_list_insert: onto the tail of a path list (packets leave in insertion
    // order).
    void schedule(fnr_packet_out_t *po, FakePath *p, uint32_t index)
    {
        fnr_send_queue_unlink(po, q);
        fnr_list_add_tail(&po->po_link, &p->lists[index]);
        po->po_path_id = p->id;
        po->po_flag |= FNR_POF_IN_PATH_LIST;
        po->po_sched_bytes = po->po_sz;
        p->scheduled_bytes += po->po_sz;
    }

    // The send path: the packet leaves its path list, gets its number and, when ack-eliciting,
    // goes in flight onto the unacked list of its space; otherwise it is given back at once.
    int send(fnr_packet_out_t *po, uint64_t now)
    {
        FakePath *p = find(po->po_path_id);
        fnr_send_queue_unlink(po, q);
        po->pkt_num = p->next_pn[po->pns]++;
        po->po_sent_time = now;
        if (!fnr_frame_types_ack_eliciting(po->po_frame_types)) {
            fnr_send_queue_insert_free(po, q);
            return 0;
        }
        po->po_flag |= FNR_POF_IN_FLIGHT;
        inflight += po->po_sz;
        return fnr_send_queue_insert_unacked(po, &q->unacked_list[po->pns], q);
    }

    // An acknowledgement of [lo, hi] on one path and space, walking the path's unacked list from
    // its head as acknowledgement processing does: the walk ends at the first packet above hi,
    // and a released saved-next sends it back to the head. Returns the packets newly
    // acknowledged.
    int ack(uint32_t pns, uint64_t path_id, uint64_t lo, uint64_t hi)
    {
        int n = 0;
        fnr_list_head_t *head = fnr_send_queue_path_unacked(q, path_id, pns);
        if (head == nullptr) {
            return 0;
        }
        for (fnr_list_head_t *node = head->next; node != head;) {
            fnr_list_head_t *next = node->next;
            fnr_packet_out_t *po = fnr_packet_out_from_path_link(node);
            EXPECT_EQ(po->po_path_id, path_id);
            if (po->pkt_num > hi) {
                break;
            }
            if (po->pkt_num >= lo) {
                fnr_packet_out_t *origin = fnr_packet_out_origin(po);
                if (!po->po_acked) {
                    n++;
                }
                po->po_acked = 1;
                if (origin != nullptr) {
                    origin->po_acked = 1;
                }
                leave_flight(po);
                (void)fnr_packet_out_release_with_origin(q, po);
                fnr_send_queue_fix_path_iterator(&next, head);
            }
            node = next;
        }
        return n;
    }

    fnr_ping_record_t *new_ping()
    {
        auto *rec = static_cast<fnr_ping_record_t *>(calloc(1, sizeof(fnr_ping_record_t)));
        link_head(&rec->link, &pings);
        return rec;
    }

    static void link_head(fnr_list_head_t *node, fnr_list_head_t *head)
    {
        node->next = head->next;
        node->prev = head;
        head->next->prev = node;
        head->next = node;
    }

    // The test's own sums: bytes in flight and scheduled bytes agree with the records' flags.
    std::string check_bytes()
    {
        uint64_t flight = 0;
        auto add = [&](fnr_list_head_t *l) {
            for (fnr_list_head_t *n = l->next; n != l; n = n->next) {
                const fnr_packet_out_t *po = fnr_packet_out_from_link(n);
                if ((po->po_flag & FNR_POF_IN_FLIGHT) != 0) {
                    flight += po->po_sz;
                }
            }
        };
        for (auto &l : q->unacked_list) {
            add(&l);
        }
        add(&q->send_list);
        add(&q->high_pri_list);
        add(&q->lost_list);
        add(&q->pto_probe_list);
        add(&q->buffered_1rtt_list);
        for (auto &p : paths) {
            uint64_t sched = 0;
            for (auto &l : p->lists) {
                add(&l);
                for (fnr_list_head_t *n = l.next; n != &l; n = n->next) {
                    sched += fnr_packet_out_from_link(n)->po_sched_bytes;
                }
            }
            if (sched != p->scheduled_bytes) {
                return "path " + std::to_string(p->id) + " scheduled bytes " + std::to_string(p->scheduled_bytes) +
                       " != " + std::to_string(sched);
            }
        }
        if (flight != inflight) {
            return "bytes in flight " + std::to_string(inflight) + " != " + std::to_string(flight);
        }
        return "";
    }

    std::string check()
    {
#ifndef NDEBUG
        char why[256] = "";
        if (fnr_send_queue_check_invariants(q, why, sizeof(why)) != 0) {
            return why;
        }
#endif
        return check_bytes();
    }
};

fnr_packet_out_t *head_of(fnr_list_head_t *l)
{
    return fnr_list_empty(l) ? nullptr : fnr_packet_out_from_link(l->next);
}

bool contains(fnr_list_head_t *l, const fnr_packet_out_t *po)
{
    for (fnr_list_head_t *n = l->next; n != l; n = n->next) {
        if (n == &po->po_link) {
            return true;
        }
    }
    return false;
}

// A packet with STREAM data of the given streams, in the send list.
fnr_packet_out_t *stream_packet(fnr_send_queue_t *q, std::initializer_list<uint64_t> streams,
                                uint64_t extra_frames = 0)
{
    fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    po->po_frame_types = bit(FNR_FRAME_TYPE_STREAM) | extra_frames;
    po->po_sz = 100;
    for (uint64_t id : streams) {
        fnr_po_stream_frame_t &f = po->po_stream_frames[po->po_stream_frames_count++];
        f.ps_stream_id = id;
        f.ps_has_data = 1;
    }
    return po;
}

TEST(SendQueue, LimitDefaultsTo18000)
{
    fnr_send_queue_t *q = fnr_send_queue_create(nullptr, nullptr, 0, 1200, 0);
    EXPECT_EQ(q->sndq_max_packets, 18000u);
    fnr_send_queue_destroy(q);
    q = fnr_send_queue_create(nullptr, nullptr, 16384, 1200, 0);
    EXPECT_EQ(q->sndq_max_packets, 16384u);
    EXPECT_TRUE(fnr_send_queue_is_empty(q));
    fnr_send_queue_destroy(q);
}

// After a peak the free records beyond the ones kept go back to the heap, least recently freed
// first, but only once nothing is in use (a copy may name a free record as its origin).
TEST(SendQueue, SurplusFreeRecordsGoOnceTheQueueIsQuiet)
{
    FakeConn c(1, 10000);
    std::vector<fnr_packet_out_t *> peak;
    for (int i = 0; i < 6000; i++) {
        fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(c.q, FNR_PTYPE_SHORT_HEADER);
        ASSERT_NE(po, nullptr);
        peak.push_back(po);
    }
    EXPECT_EQ(c.q->sndq_packets_total, 6000u);
    for (size_t i = 1; i < peak.size(); i++) {   // one record stays in use
        fnr_send_queue_remove_packet(peak[i]);
        fnr_send_queue_insert_free(peak[i], c.q);
    }
    EXPECT_EQ(fnr_send_queue_trim_free(c.q, 64), 0u);
    EXPECT_EQ(c.q->sndq_packets_free, 5999u);
    fnr_send_queue_remove_packet(peak[0]);
    fnr_send_queue_insert_free(peak[0], c.q);
    EXPECT_EQ(fnr_send_queue_trim_free(c.q, 64), 6000u - 64);
    EXPECT_EQ(c.q->sndq_packets_free, 64u);
    EXPECT_EQ(c.q->sndq_packets_total, 64u);
    // The warm ones stay: the most recently freed of the small slabs (the peak's records beyond
    // the first FNR_PO_LARGE_SLAB_AFTER were carved from large ones, which all go).
    EXPECT_TRUE(contains(&c.q->free_list, peak[0]));
    EXPECT_TRUE(contains(&c.q->free_list, peak[FNR_PO_LARGE_SLAB_AFTER - 1]));
    EXPECT_EQ(c.check(), "");
}

// Trimming goes by whole slabs: the most recently freed records spread over four slabs, and
// keeping 16 keeps the one slab of the most recent, so the memory of the other three goes.
TEST(SendQueue, TrimKeepsWholeSlabsOfTheMostRecentlyFreed)
{
    FakeConn c(1);
    std::vector<fnr_packet_out_t *> recs;
    for (uint32_t i = 0; i < 4 * FNR_PO_SLAB_RECORDS; i++) {
        recs.push_back(fnr_packet_out_get_and_insert_send(c.q, FNR_PTYPE_SHORT_HEADER));
    }
    // Freed round robin over the slabs: record 0 of each slab, then record 1 of each ...
    for (uint32_t k = 0; k < FNR_PO_SLAB_RECORDS; k++) {
        for (uint32_t slab = 0; slab < 4; slab++) {
            fnr_packet_out_t *po = recs[slab * FNR_PO_SLAB_RECORDS + k];
            fnr_send_queue_remove_packet(po);
            fnr_send_queue_insert_free(po, c.q);
        }
    }
    fnr_packet_out_t *newest = recs[3 * FNR_PO_SLAB_RECORDS + FNR_PO_SLAB_RECORDS - 1];
    EXPECT_EQ(fnr_send_queue_trim_free(c.q, FNR_PO_SLAB_RECORDS), 3u * FNR_PO_SLAB_RECORDS);
    EXPECT_EQ(c.q->sndq_packets_free, FNR_PO_SLAB_RECORDS);
    EXPECT_EQ(c.q->sndq_packets_total, FNR_PO_SLAB_RECORDS);
    for (fnr_list_head_t *n = c.q->free_list.next; n != &c.q->free_list; n = n->next) {
        EXPECT_EQ(fnr_packet_out_from_link(n)->po_slab, newest->po_slab);
    }
    EXPECT_EQ(c.check(), "");
    // The kept records are taken again, warm ones first.
    EXPECT_EQ(fnr_packet_out_get_and_insert_send(c.q, FNR_PTYPE_SHORT_HEADER), newest);
}

// A queue that grew into large slabs gives every one of them back when quiet, even when its most
// recently freed records are theirs: what is kept are small slabs.
TEST(SendQueue, TrimGivesBackLargeSlabs)
{
    FakeConn c(1);
    c.q->sndq_max_packets = 2 * FNR_PO_LARGE_SLAB_AFTER;
    std::vector<fnr_packet_out_t *> recs;
    for (uint32_t i = 0; i < FNR_PO_LARGE_SLAB_AFTER + 8; i++) {
        recs.push_back(fnr_packet_out_get_and_insert_send(c.q, FNR_PTYPE_SHORT_HEADER));
        ASSERT_NE(recs.back(), nullptr);
    }
    EXPECT_EQ(recs[FNR_PO_LARGE_SLAB_AFTER - 1]->po_slab->large, 0u);
    EXPECT_EQ(recs[FNR_PO_LARGE_SLAB_AFTER]->po_slab->large, 1u);
    for (fnr_packet_out_t *po : recs) {   // the large slab's records are freed last
        fnr_send_queue_remove_packet(po);
        fnr_send_queue_insert_free(po, c.q);
    }
    EXPECT_EQ(fnr_send_queue_trim_free(c.q, FNR_PO_SLAB_RECORDS), FNR_PO_LARGE_SLAB_AFTER + 8 - FNR_PO_SLAB_RECORDS);
    EXPECT_EQ(c.q->sndq_packets_total, FNR_PO_SLAB_RECORDS);
    for (fnr_list_head_t *n = c.q->free_list.next; n != &c.q->free_list; n = n->next) {
        EXPECT_EQ(fnr_packet_out_from_link(n)->po_slab->large, 0u);
    }
    EXPECT_EQ(c.check(), "");
    // Growing again carves small slabs.
    fnr_packet_out_t *po = nullptr;
    for (uint32_t i = 0; i <= FNR_PO_SLAB_RECORDS; i++) {
        po = fnr_packet_out_get_and_insert_send(c.q, FNR_PTYPE_SHORT_HEADER);
    }
    EXPECT_EQ(c.q->sndq_packets_total, FNR_PO_SLAB_RECORDS + 1);
    EXPECT_EQ(po->po_slab->large, 0u);
    EXPECT_EQ(c.check(), "");
}

// A path's index of parked losses keeps entries that went stale (their records were given
// back). Once the queue is quiet and trimmed, those records and their slabs are gone: a new
// loss on the same path must not read them (the sanitizer build reports the read).
TEST(SendQueue, ParkedLossesOfATrimmedQueueAreNeverReadAgain)
{
    FakeConn c(2);
    auto lose_and_park = [&c](uint64_t path, int n) {
        std::vector<fnr_packet_out_t *> parked;
        for (int i = 0; i < n; i++) {
            fnr_packet_out_t *po = stream_packet(c.q, {4});
            c.schedule(po, c.find(path), 0);
            EXPECT_EQ(c.send(po, 1000), 0);
            c.leave_flight(po);
            EXPECT_EQ(fnr_send_queue_copy_to_lost(po, c.q, true), 0);
            EXPECT_TRUE(fnr_send_queue_park_lost(c.q, po));
            parked.push_back(po);
        }
        return parked;
    };
    // Ten losses parked on path 1, their copies sent on path 0 and acknowledged there: each
    // acknowledgement finishes the family, the parked record goes back with its copy.
    std::vector<fnr_packet_out_t *> parked = lose_and_park(1, 10);
    for (fnr_list_head_t *n = c.q->lost_list.next; n != &c.q->lost_list;) {
        fnr_packet_out_t *copy = fnr_packet_out_from_link(n);
        n = n->next;
        c.schedule(copy, c.find(0), 0);
        ASSERT_EQ(c.send(copy, 2000), 0);
    }
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 0, 0, 100), 10);
    ASSERT_EQ(c.q->sndq_packets_used, 0u);
    EXPECT_EQ(c.check(), "");
    // Quiet: every record goes, small slabs and large alike.
    EXPECT_GT(fnr_send_queue_trim_free(c.q, 0), 0u);
    EXPECT_EQ(c.q->sndq_packets_total, 0u);

    // A new loss on path 1, and its acknowledgement walk over the index.
    std::vector<fnr_packet_out_t *> again = lose_and_park(1, 3);
    int found = 0;
    fnr_send_queue_lost_in_range(
        c.q, 1, FNR_PNS_APP_DATA, 0, 1000, [](void *arg, fnr_packet_out_t *) { ++*static_cast<int *>(arg); },
        &found);
    EXPECT_EQ(found, 3);
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, CanWriteStopsAtTheLimit)
{
    FakeConn c(1, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(fnr_send_queue_can_write(c.q));
        ASSERT_NE(fnr_packet_out_get_and_insert_send(c.q, FNR_PTYPE_SHORT_HEADER), nullptr);
    }
    EXPECT_FALSE(fnr_send_queue_can_write(c.q));
    EXPECT_EQ(fnr_packet_out_recycle_if_empty(c.q, head_of(&c.q->send_list)), 1);
    EXPECT_TRUE(fnr_send_queue_can_write(c.q));
    EXPECT_EQ(c.check(), "");
}

// Several paths share one unacked list per space. Kept oldest-first, a walk from the head that
// skips other paths and stops above the largest acknowledged finds every covered packet.
TEST(SendQueue, UnackedListIsOldestFirstAcrossInterleavedPaths)
{
    FakeConn c(3);
    const uint64_t order[] = {0, 1, 1, 2, 0, 2, 1, 0, 0, 2, 1, 2};
    uint64_t now = 1000;
    for (uint64_t path : order) {
        fnr_packet_out_t *po = stream_packet(c.q, {4});
        c.schedule(po, c.find(path), 0);
        ASSERT_EQ(c.send(po, now++), 0);
    }
    // Send order, oldest at the head; per path the numbers rise.
    uint64_t last_time = 0;
    uint64_t last_pn[3] = {0, 0, 0};
    bool first[3] = {true, true, true};
    fnr_list_head_t *l = &c.q->unacked_list[FNR_PNS_APP_DATA];
    for (fnr_list_head_t *n = l->next; n != l; n = n->next) {
        const fnr_packet_out_t *po = fnr_packet_out_from_link(n);
        EXPECT_GT(po->po_sent_time, last_time);
        last_time = po->po_sent_time;
        if (!first[po->po_path_id]) {
            EXPECT_GT(po->pkt_num, last_pn[po->po_path_id]);
        }
        first[po->po_path_id] = false;
        last_pn[po->po_path_id] = po->pkt_num;
    }
    EXPECT_EQ(c.check(), "");

    // Path 1 sent packets 0..3; acknowledging 0..2 finds three of them.
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 1, 0, 2), 3);
    EXPECT_EQ(c.q->sndq_packets_in_unacked_list, 9u);
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 0, 0, 3), 4);
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 2, 0, 3), 4);
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 1, 3, 3), 1);
    EXPECT_TRUE(fnr_list_empty(l));
    EXPECT_EQ(c.inflight, 0u);
    EXPECT_EQ(c.check(), "");
}

// The per-path index keeps one entry per path with packets in flight: a path whose packets
// are all finished gives its entry to the next new path, and each path's list holds its own
// packets only.
TEST(SendQueue, PathIndexReusesTheEntryOfAFinishedPath)
{
    FakeConn c(3);
    auto send_on = [&c](uint64_t path, int n) {
        for (int i = 0; i < n; i++) {
            fnr_packet_out_t *po = stream_packet(c.q, {4});
            c.schedule(po, c.find(path), 0);
            ASSERT_EQ(c.send(po, 1000), 0);
        }
    };
    auto on_list = [&c](uint64_t path) {
        size_t n = 0;
        fnr_list_head_t *head = fnr_send_queue_path_unacked(c.q, path, FNR_PNS_APP_DATA);
        for (fnr_list_head_t *l = head != nullptr ? head->next : nullptr; l != head; l = l->next) {
            EXPECT_EQ(fnr_packet_out_from_path_link(l)->po_path_id, path);
            n++;
        }
        return n;
    };
    send_on(0, 3);
    send_on(1, 2);
    EXPECT_EQ(c.q->sndq_path_unacked_n, 2u);
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 1, 0, 1), 2);
    EXPECT_EQ(on_list(1), 0u);
    send_on(2, 4);   // takes path 1's empty entry
    EXPECT_EQ(c.q->sndq_path_unacked_n, 2u);
    EXPECT_EQ(fnr_send_queue_path_unacked(c.q, 1, FNR_PNS_APP_DATA), nullptr);
    send_on(1, 1);   // no empty entry left: a new one
    EXPECT_EQ(c.q->sndq_path_unacked_n, 3u);
    EXPECT_EQ(on_list(0), 3u);
    EXPECT_EQ(on_list(1), 1u);
    EXPECT_EQ(on_list(2), 4u);
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, MoreThan100000UnackedPacketsIsALimitError)
{
    FakeConn c(1);
    // Pretend 99999 packets are already waiting.
    c.q->sndq_packets_in_unacked_list = 99999;
    fnr_packet_out_t *a = stream_packet(c.q, {0});
    fnr_packet_out_t *b = stream_packet(c.q, {0});
    a->pkt_num = 1;
    b->pkt_num = 2;
    fnr_send_queue_remove_packet(a);
    fnr_send_queue_remove_packet(b);
    EXPECT_EQ(fnr_send_queue_insert_unacked(a, &c.q->unacked_list[FNR_PNS_APP_DATA], c.q), 0);
    EXPECT_EQ(fnr_send_queue_insert_unacked(b, &c.q->unacked_list[FNR_PNS_APP_DATA], c.q), FNR_ELIMIT);
    EXPECT_EQ(c.q->sndq_packets_in_unacked_list, 100001u);
    EXPECT_NE(b->po_flag & FNR_POF_IN_UNACK_LIST, 0u);  // still tracked
    EXPECT_EQ(c.q->unacked_list[FNR_PNS_APP_DATA].prev, &b->po_link);
    // Inserting a packet that is already counted changes nothing.
    EXPECT_EQ(fnr_send_queue_insert_unacked(b, &c.q->unacked_list[FNR_PNS_APP_DATA], c.q), 0);
    EXPECT_EQ(c.q->sndq_packets_in_unacked_list, 100001u);
    c.q->sndq_packets_in_unacked_list -= 99999;
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, RemoveUnackedNeverDrivesTheCountNegative)
{
    FakeConn c(1);
    fnr_packet_out_t *po = stream_packet(c.q, {0});
    fnr_send_queue_remove_packet(po);
    ASSERT_EQ(fnr_send_queue_insert_unacked(po, &c.q->unacked_list[FNR_PNS_APP_DATA], c.q), 0);
    c.q->sndq_packets_in_unacked_list = 0;
    fnr_send_queue_remove_unacked(po, c.q);
    EXPECT_EQ(c.q->sndq_packets_in_unacked_list, 0u);
    EXPECT_NE(po->po_flag & FNR_POF_IN_UNACK_LIST, 0u);
    EXPECT_EQ(fnr_send_queue_get_unsent_packets_num(c.q), 1u);
    po->po_flag &= ~FNR_POF_IN_UNACK_LIST;
    fnr_send_queue_insert_free(po, c.q);
}

TEST(SendQueue, UnsentPacketsNumber)
{
    FakeConn c(1);
    fnr_packet_out_t *a = stream_packet(c.q, {0});
    stream_packet(c.q, {0});
    c.schedule(a, c.find(0), 0);
    ASSERT_EQ(c.send(a, 1), 0);
    EXPECT_EQ(fnr_send_queue_get_unsent_packets_num(c.q), 1u);
    c.q->sndq_packets_in_unacked_list = 5;
    EXPECT_EQ(fnr_send_queue_get_unsent_packets_num(c.q), 0u);
    c.q->sndq_packets_in_unacked_list = 1;
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, CopiesForLossAndProbe)
{
    FakeConn c(2);
    fnr_packet_out_t *po = stream_packet(c.q, {4}, bit(FNR_FRAME_TYPE_ACK));
    po->po_ack_start = 60;
    po->po_path_flags = FNR_PO_PATH_ACK;
    c.schedule(po, c.find(0), 0);
    ASSERT_EQ(c.send(po, 1), 0);
    po->po_flag |= FNR_POF_SPURIOUS_COUNTED;

    // A PTO probe: the source stays in flight, the copy is not in flight until it is sent.
    ASSERT_EQ(fnr_send_queue_copy_to_probe(po, c.q, 1), 0);
    fnr_packet_out_t *probe = head_of(&c.q->pto_probe_list);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->po_sz, 60u);
    EXPECT_EQ(probe->po_frame_types, bit(FNR_FRAME_TYPE_STREAM));
    EXPECT_EQ(probe->po_path_flags, FNR_PO_PATH_PTO_PROBE);
    EXPECT_EQ(probe->po_path_id, 1u);
    EXPECT_EQ(probe->po_flag & (FNR_POF_IN_FLIGHT | FNR_POF_RESEND_QUEUED | FNR_POF_SPURIOUS_COUNTED), 0u);
    EXPECT_NE(po->po_flag & FNR_POF_RESEND_QUEUED, 0u);
    EXPECT_NE(po->po_flag & FNR_POF_IN_FLIGHT, 0u);
    EXPECT_EQ(c.check(), "");

    // A probe copy that is lost again: its copy names the first packet and loses the probe
    // binding; without the mark the probe itself is left unmarked.
    c.schedule(probe, c.find(1), 3);
    ASSERT_EQ(c.send(probe, 2), 0);
    c.leave_flight(probe);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(probe, c.q, false), 0);
    fnr_packet_out_t *lost = head_of(&c.q->lost_list);
    EXPECT_EQ(lost->po_origin, po);
    EXPECT_EQ(po->po_origin_refs, 2u);
    EXPECT_EQ(lost->po_path_flags, 0u);
    EXPECT_EQ(probe->po_flag & FNR_POF_RESEND_QUEUED, 0u);
    EXPECT_EQ(c.q->sndq_packets_used, 3u);
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, FindingAPacketToWriteInto)
{
    FakeConn c(1);
    fnr_send_queue_t *q = c.q;
    fnr_packet_out_t *old_pkt = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    old_pkt->po_sz = 100;
    fnr_packet_out_t *full = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_SHORT_HEADER);
    full->po_sz = 1190;
    fnr_packet_out_t *hsk = fnr_packet_out_get_and_insert_send(q, FNR_PTYPE_HSK);
    hsk->po_sz = 10;
    // Newest first: the handshake packet has the wrong type and the full one no room.
    EXPECT_EQ(fnr_send_queue_get_packet_out(q, 50, FNR_PTYPE_SHORT_HEADER), old_pkt);
    EXPECT_EQ(fnr_send_queue_get_packet_out(q, 5, FNR_PTYPE_SHORT_HEADER), full);
    fnr_packet_out_t *fresh = fnr_send_queue_get_packet_out(q, 1200, FNR_PTYPE_SHORT_HEADER);
    EXPECT_NE(fresh, old_pkt);
    EXPECT_EQ(head_of(&q->send_list), fresh);
    EXPECT_EQ(q->sndq_packets_used, 4u);

    // Streams share the head packet only with themselves.
    uint32_t zero_rtt = 0;
    fnr_packet_out_t *s4 = fnr_send_queue_get_packet_out_for_stream(q, 50, FNR_PTYPE_0RTT, 4, false, &zero_rtt);
    EXPECT_EQ(zero_rtt, 1u);
    s4->po_sz = 100;
    s4->po_frame_types = bit(FNR_FRAME_TYPE_STREAM);
    s4->po_stream_frames[0] = {4, 0, 50, 20, 21, 1, 0, 0};
    s4->po_stream_frames_count = 1;
    EXPECT_EQ(fnr_send_queue_get_packet_out_for_stream(q, 50, FNR_PTYPE_0RTT, 4, false, &zero_rtt), s4);
    EXPECT_EQ(zero_rtt, 1u);
    fnr_packet_out_t *s8 = fnr_send_queue_get_packet_out_for_stream(q, 50, FNR_PTYPE_0RTT, 8, false, &zero_rtt);
    EXPECT_NE(s8, s4);
    EXPECT_EQ(zero_rtt, 2u);
    // Three records are the most: the stream does not get a third.
    s4->po_stream_frames[1] = s4->po_stream_frames[0];
    s4->po_stream_frames[2] = s4->po_stream_frames[0];
    s4->po_stream_frames_count = 3;
    fnr_send_queue_move_to_head(s4, &q->send_list);
    EXPECT_NE(fnr_send_queue_get_packet_out_for_stream(q, 50, FNR_PTYPE_0RTT, 4, false, nullptr), s4);

    // A high-priority stream gets its packet at the head of high_pri.
    fnr_packet_out_t *hp = fnr_send_queue_get_packet_out_for_stream(q, 50, FNR_PTYPE_SHORT_HEADER, 12, true, nullptr);
    EXPECT_EQ(head_of(&q->high_pri_list), hp);
    hp->po_frame_types = bit(FNR_FRAME_TYPE_STREAM) | bit(FNR_FRAME_TYPE_FEC_SID);
    hp->po_stream_frames[0] = {12, 0, 50, 20, 21, 1, 0, 0};
    hp->po_stream_frames_count = 1;
    EXPECT_NE(fnr_send_queue_get_packet_out_for_stream(q, 50, FNR_PTYPE_SHORT_HEADER, 12, true, nullptr), hp);
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, StreamDropTakesOnlyPacketsOfThatStreamAlone)
{
    FakeConn c(2);
    fnr_send_queue_t *q = c.q;
    fnr_packet_out_t *both = stream_packet(q, {4, 8});
    fnr_packet_out_t *with_ctl = stream_packet(q, {4}, bit(FNR_FRAME_TYPE_MAX_DATA));
    fnr_packet_out_t *only4_acked_mp = stream_packet(q, {4}, bit(FNR_FRAME_TYPE_ACK_MP));
    fnr_packet_out_t *only4_sent = stream_packet(q, {4, 4});
    c.schedule(only4_sent, c.find(1), 0);
    ASSERT_EQ(c.send(only4_sent, 5), 0);
    fnr_packet_out_t *only4_sched = stream_packet(q, {4});
    c.schedule(only4_sched, c.find(0), 0);
    fnr_packet_out_t *only4_hp = stream_packet(q, {4});
    c.schedule(only4_hp, c.find(0), 1);  // path high_pri lists are not searched

    EXPECT_FALSE(fnr_send_queue_packet_only_stream(both, 4));
    EXPECT_FALSE(fnr_send_queue_packet_only_stream(both, 8));
    EXPECT_EQ(fnr_send_queue_drop_stream_frame_packets(q, 8), 0);
    EXPECT_EQ(fnr_send_queue_drop_stream_frame_packets(q, 4), 3);
    EXPECT_EQ(c.unacked_dropped, 1u);
    EXPECT_EQ(c.inflight, 0u);
    EXPECT_EQ(c.find(0)->scheduled_bytes, 100u);
    // Left: the two-stream packet, the one with a control frame and the one on a path's
    // high_pri list; an ACK_MP beside the data does not keep a packet.
    EXPECT_EQ(q->sndq_packets_used, 3u);
    EXPECT_EQ(head_of(&q->send_list), with_ctl);
    EXPECT_EQ(q->send_list.next->next, &both->po_link);
    EXPECT_TRUE(contains(&q->free_list, only4_acked_mp));
    EXPECT_EQ(c.check(), "");
}

// A copy dropped alone gives up its origin reference, so the origin can still be finished.
TEST(SendQueue, DroppedCopyReleasesItsOrigin)
{
    FakeConn c(1);
    fnr_send_queue_t *q = c.q;
    // The origin ends in PADDING after its ACK: it does not qualify, its ACK-less copy does.
    fnr_packet_out_t *po = stream_packet(q, {4}, bit(FNR_FRAME_TYPE_ACK) | bit(FNR_FRAME_TYPE_PADDING));
    po->po_ack_start = 50;
    po->po_padding = po->po_buf + 70;
    c.schedule(po, c.find(0), 0);
    ASSERT_EQ(c.send(po, 1), 0);
    c.leave_flight(po);
    ASSERT_EQ(fnr_send_queue_copy_to_lost(po, q, true), 0);
    EXPECT_EQ(po->po_origin_refs, 1u);
    EXPECT_EQ(fnr_send_queue_drop_stream_frame_packets(q, 4), 1);
    EXPECT_EQ(po->po_origin_refs, 0u);
    EXPECT_EQ(c.check(), "");
    EXPECT_EQ(c.ack(FNR_PNS_APP_DATA, 0, 0, 0), 1);
    EXPECT_EQ(q->sndq_packets_used, 0u);
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, DroppingTheInitialSpace)
{
    FakeConn c(2);
    fnr_send_queue_t *q = c.q;
    auto make = [&](uint32_t type) {
        fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, type);
        po->po_frame_types = bit(FNR_FRAME_TYPE_CRYPTO);
        po->po_sz = 200;
        return po;
    };
    for (int i = 0; i < 3; i++) {
        fnr_packet_out_t *po = make(FNR_PTYPE_INIT);
        c.schedule(po, c.find(0), 0);
        ASSERT_EQ(c.send(po, 10 + i), 0);
    }
    // A packet of another type on the Initial unacked list goes as well.
    fnr_packet_out_t *odd = make(FNR_PTYPE_HSK);
    fnr_send_queue_remove_packet(odd);
    odd->pkt_num = 7;
    ASSERT_EQ(fnr_send_queue_insert_unacked(odd, &q->unacked_list[FNR_PNS_INIT], q), 0);
    make(FNR_PTYPE_INIT);                                    // send list
    fnr_send_queue_move_to_high_pri(make(FNR_PTYPE_INIT), q);
    fnr_packet_out_t *buffered = make(FNR_PTYPE_INIT);       // buffered_1rtt is not searched
    fnr_send_queue_move_to_head(buffered, &q->buffered_1rtt_list);
    c.schedule(make(FNR_PTYPE_INIT), c.find(1), 1);
    c.schedule(make(FNR_PTYPE_INIT), c.find(1), 3);
    fnr_packet_out_t *hsk = make(FNR_PTYPE_HSK);
    fnr_packet_out_t *app = make(FNR_PTYPE_SHORT_HEADER);
    c.schedule(app, c.find(1), 0);

    EXPECT_EQ(fnr_send_queue_drop_packets_with_type(q, FNR_PTYPE_INIT), 8);
    EXPECT_EQ(c.unacked_dropped, 4u);
    EXPECT_EQ(c.stream_refs_dropped, 4u);
    EXPECT_TRUE(fnr_list_empty(&q->unacked_list[FNR_PNS_INIT]));
    EXPECT_EQ(head_of(&q->send_list), hsk);
    EXPECT_EQ(head_of(&q->buffered_1rtt_list), buffered);
    EXPECT_EQ(head_of(&c.find(1)->lists[0]), app);
    EXPECT_EQ(c.find(1)->scheduled_bytes, 200u);
    EXPECT_EQ(q->sndq_packets_in_unacked_list, 0u);
    EXPECT_EQ(q->sndq_packets_used, 3u);
    EXPECT_EQ(c.inflight, 0u);
    EXPECT_EQ(c.check(), "");

    EXPECT_EQ(fnr_send_queue_drop_packets_with_type(q, FNR_PTYPE_RETRY), FNR_EPARAM);
}

TEST(SendQueue, DroppingRejectedZeroRtt)
{
    FakeConn c(1);
    fnr_send_queue_t *q = c.q;
    auto make = [&](uint32_t type) {
        fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(q, type);
        po->po_frame_types = bit(FNR_FRAME_TYPE_STREAM);
        po->po_sz = 100;
        return po;
    };
    fnr_packet_out_t *sent = make(FNR_PTYPE_0RTT);
    c.schedule(sent, c.find(0), 0);
    ASSERT_EQ(c.send(sent, 1), 0);
    ASSERT_EQ(fnr_send_queue_copy_to_probe(sent, q, 0), 0);
    fnr_packet_out_t *probe = head_of(&q->pto_probe_list);
    c.schedule(probe, c.find(0), 3);
    ASSERT_EQ(c.send(probe, 2), 0);  // a copy on the unacked list
    make(FNR_PTYPE_0RTT);
    fnr_send_queue_move_to_high_pri(make(FNR_PTYPE_0RTT), q);  // high_pri is not searched
    fnr_packet_out_t *one_rtt = make(FNR_PTYPE_SHORT_HEADER);

    EXPECT_EQ(fnr_send_queue_drop_0rtt_packets(q), 3);
    EXPECT_EQ(c.unacked_dropped, 2u);
    EXPECT_EQ(c.stream_refs_dropped, 1u);  // the copy is not counted in the streams
    EXPECT_EQ(head_of(&q->send_list), one_rtt);
    EXPECT_FALSE(fnr_list_empty(&q->high_pri_list));
    EXPECT_EQ(c.check(), "");
}

TEST(SendQueue, DropPacketsAtCloseEmptiesEverything)
{
    FakeConn c(2);
    fnr_send_queue_t *q = c.q;
    for (int i = 0; i < 6; i++) {
        fnr_packet_out_t *po = stream_packet(q, {0});
        if (i % 3 != 0) {
            c.schedule(po, c.find(i % 2), static_cast<uint32_t>(i % 4));
        }
        if (i == 4) {
            ASSERT_EQ(c.send(po, 1), 0);
        }
    }
    fnr_send_queue_move_to_head(stream_packet(q, {0}), &q->buffered_1rtt_list);
    fnr_send_queue_move_to_head(stream_packet(q, {0}), &q->lost_list);
    EXPECT_FALSE(fnr_send_queue_is_empty(q));
    fnr_send_queue_drop_packets(q);
    c.find(0)->scheduled_bytes = c.find(1)->scheduled_bytes = 0;  // the paths' own reset
    c.inflight = 0;
    EXPECT_TRUE(fnr_send_queue_is_empty(q));
    EXPECT_EQ(q->sndq_packets_used, 0u);
    EXPECT_EQ(q->sndq_packets_in_unacked_list, 0u);
    EXPECT_EQ(q->sndq_packets_free, 8u);
    EXPECT_EQ(q->sndq_packets_total, 8u);
#ifndef NDEBUG
    char why[256] = "";
    EXPECT_EQ(fnr_send_queue_check_invariants(q, why, sizeof(why)), 0) << why;
#endif
}

// ---- randomised sequences --------------------------------------------------------------------

struct Sim {
    std::mt19937_64 rng;
    FakeConn c{3};
    uint64_t now = 1;
    bool init_dropped = false;
    bool hsk_dropped = false;

    explicit Sim(uint64_t seed) : rng(seed) {}

    uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng() % n; }
    bool chance(uint64_t percent) { return pick(100) < percent; }

    // The k-th record of a list from the head, or NULL.
    static fnr_packet_out_t *nth(fnr_list_head_t *l, uint64_t k)
    {
        for (fnr_list_head_t *n = l->next; n != l; n = n->next) {
            if (k-- == 0) {
                return fnr_packet_out_from_link(n);
            }
        }
        return nullptr;
    }
    static uint64_t length(fnr_list_head_t *l)
    {
        uint64_t n = 0;
        for (fnr_list_head_t *x = l->next; x != l; x = x->next) {
            n++;
        }
        return n;
    }

    void write()
    {
        uint32_t type = FNR_PTYPE_SHORT_HEADER;
        uint64_t r = pick(10);
        if (r == 0 && !init_dropped) {
            type = FNR_PTYPE_INIT;
        } else if (r == 1 && !hsk_dropped) {
            type = FNR_PTYPE_HSK;
        }
        fnr_packet_out_t *po = chance(20) ? fnr_send_queue_get_packet_out(c.q, 200, type)
                                          : fnr_packet_out_get_and_insert_send(c.q, type);
        ASSERT_NE(po, nullptr);
        if (po->po_frame_types != 0) {
            // Shared with earlier frames: add a bit more data.
            po->po_sz += 50;
            return;
        }
        switch (pick(8)) {
        case 0:
            (void)fnr_packet_out_recycle_if_empty(c.q, po);  // the writer found nothing to write
            return;
        case 1:
            po->po_frame_types = bit(FNR_FRAME_TYPE_ACK);
            break;
        case 2: {
            po->po_frame_types = bit(FNR_FRAME_TYPE_PING);
            if (chance(50)) {
                fnr_ping_record_t *rec = c.new_ping();
                rec->ref_count = 1;
                po->po_ping_record = rec;
                po->po_flag |= FNR_POF_NOTIFY;
            }
            break;
        }
        case 3:
            po->po_frame_types = bit(FNR_FRAME_TYPE_MAX_DATA);
            fnr_send_queue_move_to_high_pri(po, c.q);
            break;
        default: {
            po->po_frame_types = bit(FNR_FRAME_TYPE_STREAM);
            uint32_t n = 1 + static_cast<uint32_t>(pick(2));
            for (uint32_t i = 0; i < n; i++) {
                po->po_stream_frames[i] = {4 * pick(3), 0, 10, 20, 21, 1, 0, 0};
            }
            po->po_stream_frames_count = n;
            if (chance(20)) {
                po->po_frame_types |= bit(FNR_FRAME_TYPE_ACK);
            }
        }
        }
        po->po_sz = 30 + static_cast<uint32_t>(pick(1100));
        po->po_pn_pos = po->po_buf + 1;
        po->po_payload = po->po_buf + 20;
        if ((po->po_frame_types & bit(FNR_FRAME_TYPE_ACK)) != 0) {
            po->po_ack_start = static_cast<uint32_t>(pick(po->po_sz - 20)) + 20;
            po->po_path_flags |= FNR_PO_PATH_ACK;
        }
        if (chance(10) && type == FNR_PTYPE_SHORT_HEADER) {
            fnr_send_queue_move_to_head(po, &c.q->buffered_1rtt_list);
        }
    }

    void unbuffer()
    {
        while (!fnr_list_empty(&c.q->buffered_1rtt_list)) {
            fnr_send_queue_move_to_tail(fnr_packet_out_from_link(c.q->buffered_1rtt_list.prev), &c.q->send_list);
        }
    }

    void schedule()
    {
        fnr_list_head_t *sources[4] = {&c.q->send_list, &c.q->high_pri_list, &c.q->lost_list, &c.q->pto_probe_list};
        uint32_t index = static_cast<uint32_t>(pick(4));
        fnr_list_head_t *src = sources[index];
        if (fnr_list_empty(src)) {
            return;
        }
        fnr_packet_out_t *po = fnr_packet_out_from_link(src->prev);  // the oldest
        FakePath *p = c.find(pick(c.paths.size()));
        if ((po->po_path_flags & (FNR_PO_PATH_PTO_PROBE | FNR_PO_PATH_ACK)) != 0) {
            p = c.find(po->po_path_id);
        }
        c.schedule(po, p, index);
    }

    void send()
    {
        FakePath *p = c.find(pick(c.paths.size()));
        uint32_t index = static_cast<uint32_t>(pick(4));
        if (fnr_list_empty(&p->lists[index])) {
            return;
        }
        ASSERT_EQ(c.send(fnr_packet_out_from_link(p->lists[index].next), now++), 0);
    }

    void ack()
    {
        uint32_t pns = static_cast<uint32_t>(pick(FNR_PNS_N));
        FakePath *p = c.find(pick(c.paths.size()));
        if (p->next_pn[pns] == 0) {
            return;
        }
        uint64_t hi = pick(p->next_pn[pns]);
        uint64_t lo = hi - pick(std::min<uint64_t>(hi + 1, 8));
        c.ack(pns, p->id, lo, hi);
    }

    // An unacknowledged packet that is neither acknowledged nor released.
    fnr_packet_out_t *live_unacked(uint32_t pns)
    {
        fnr_list_head_t *l = &c.q->unacked_list[pns];
        fnr_packet_out_t *po = nth(l, pick(length(l)));
        if (po == nullptr || po->po_acked || (po->po_flag & FNR_POF_RELEASED) != 0) {
            return nullptr;
        }
        fnr_packet_out_t *origin = fnr_packet_out_origin(po);
        if (origin != nullptr && origin->po_acked) {
            return nullptr;
        }
        return po;
    }

    void lose()
    {
        fnr_packet_out_t *po = live_unacked(static_cast<uint32_t>(pick(FNR_PNS_N)));
        if (po == nullptr || (po->po_flag & FNR_POF_IN_FLIGHT) == 0) {
            return;
        }
        c.leave_flight(po);
        if (needs_repair(po)) {
            ASSERT_EQ(fnr_send_queue_copy_to_lost(po, c.q, true), 0);
        } else {
            fnr_send_queue_remove_unacked(po, c.q);
            fnr_send_queue_insert_free(po, c.q);
        }
    }

    void probe()
    {
        fnr_packet_out_t *po = live_unacked(static_cast<uint32_t>(pick(FNR_PNS_N)));
        if (po != nullptr && needs_repair(po) && (po->po_flag & FNR_POF_IN_FLIGHT) != 0) {
            ASSERT_EQ(fnr_send_queue_copy_to_probe(po, c.q, po->po_path_id), 0);
        }
    }

    // A reinjected copy on another path's reinjection list, later appended to its send list.
    void reinject()
    {
        fnr_packet_out_t *po = live_unacked(FNR_PNS_APP_DATA);
        if (po == nullptr || po->po_origin != nullptr || !needs_repair(po) ||
            (po->po_flag & (FNR_POF_IN_FLIGHT | FNR_POF_REINJECTED_ORIGIN)) != FNR_POF_IN_FLIGHT) {
            return;
        }
        fnr_packet_out_t *copy = fnr_packet_out_get(c.q);
        ASSERT_NE(copy, nullptr);
        fnr_packet_out_copy(copy, po);
        fnr_packet_out_remove_ack_frame(copy);
        copy->po_flag &= ~FNR_POF_IN_FLIGHT;
        copy->po_flag |= FNR_POF_REINJECTED_REPLICA;
        copy->po_path_flags = FNR_PO_PATH_REINJECTED;
        po->po_flag |= FNR_POF_REINJECTED_ORIGIN;
        fnr_send_queue_insert_packet(copy, &c.q->send_list, c.q);
        c.schedule(copy, c.find((po->po_path_id + 1) % c.paths.size()), FNR_SNDQ_PATH_LIST_REINJ);
    }

    void splice_reinjected()
    {
        FakePath *p = c.find(pick(c.paths.size()));
        fnr_list_head_t *r = &p->lists[FNR_SNDQ_PATH_LIST_REINJ];
        while (!fnr_list_empty(r)) {
            fnr_packet_out_t *po = fnr_packet_out_from_link(r->next);
            fnr_list_del(&po->po_link);
            fnr_list_add_tail(&po->po_link, &p->lists[0]);
        }
    }

    void step()
    {
        uint64_t r = pick(100);
        if (r < 25) {
            write();
        } else if (r < 45) {
            schedule();
        } else if (r < 65) {
            send();
        } else if (r < 80) {
            ack();
        } else if (r < 87) {
            lose();
        } else if (r < 91) {
            probe();
        } else if (r < 94) {
            reinject();
        } else if (r < 96) {
            splice_reinjected();
        } else if (r < 98) {
            unbuffer();
        } else if (r < 99) {
            (void)fnr_send_queue_drop_stream_frame_packets(c.q, 4 * pick(3));
        } else if (!init_dropped) {
            init_dropped = true;
            ASSERT_GE(fnr_send_queue_drop_packets_with_type(c.q, FNR_PTYPE_INIT), 0);
        } else if (!hsk_dropped) {
            hsk_dropped = true;
            ASSERT_GE(fnr_send_queue_drop_packets_with_type(c.q, FNR_PTYPE_HSK), 0);
        }
    }
};

TEST(SendQueueRandom, SequencesKeepTheInvariants)
{
    for (uint64_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Sim s(seed);
        for (int i = 0; i < 2500; i++) {
            s.step();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
            std::string why = s.c.check();
            ASSERT_EQ(why, "") << "after step " << i;
        }
        // Everything is acknowledged in the end: nothing stays stuck on the unacked lists.
        s.unbuffer();
        for (int round = 0; round < 20; round++) {
            for (auto &p : s.c.paths) {
                for (uint32_t idx = 0; idx < 5; idx++) {
                    if (idx == FNR_SNDQ_PATH_LIST_REINJ) {
                        continue;
                    }
                    while (!fnr_list_empty(&p->lists[idx])) {
                        ASSERT_EQ(s.c.send(fnr_packet_out_from_link(p->lists[idx].next), s.now++), 0);
                    }
                }
                s.splice_reinjected();
            }
            fnr_list_head_t *sources[4] = {&s.c.q->send_list, &s.c.q->high_pri_list, &s.c.q->lost_list,
                                           &s.c.q->pto_probe_list};
            for (uint32_t idx = 0; idx < 4; idx++) {
                while (!fnr_list_empty(sources[idx])) {
                    fnr_packet_out_t *po = fnr_packet_out_from_link(sources[idx]->prev);
                    FakePath *p = s.c.find(po->po_path_id < s.c.paths.size() ? po->po_path_id : 0);
                    s.c.schedule(po, p, idx);
                }
            }
            for (auto &p : s.c.paths) {
                for (uint32_t pns = 0; pns < FNR_PNS_N; pns++) {
                    if (p->next_pn[pns] > 0) {
                        s.c.ack(pns, p->id, 0, p->next_pn[pns] - 1);
                    }
                }
            }
        }
        ASSERT_EQ(s.c.check(), "");
        EXPECT_TRUE(fnr_send_queue_is_empty(s.c.q));
        EXPECT_EQ(s.c.q->sndq_packets_used, 0u);
        EXPECT_EQ(s.c.q->sndq_packets_free, s.c.q->sndq_packets_total);
        EXPECT_EQ(s.c.inflight, 0u);
        EXPECT_TRUE(fnr_list_empty(&s.c.pings));  // every PING record went with its last packet
        // Records were reused, not piled up.
        EXPECT_LT(s.c.q->sndq_packets_total, 1000u);
    }
}

TEST(SendQueueRandom, CloseInTheMiddleRecyclesEverything)
{
    for (uint64_t seed = 100; seed < 106; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Sim s(seed);
        for (int i = 0; i < 800; i++) {
            s.step();
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
        fnr_send_queue_drop_packets(s.c.q);
        for (auto &p : s.c.paths) {
            p->scheduled_bytes = 0;
        }
        s.c.inflight = 0;
        ASSERT_EQ(s.c.check(), "");
        EXPECT_TRUE(fnr_send_queue_is_empty(s.c.q));
        EXPECT_EQ(s.c.q->sndq_packets_free, s.c.q->sndq_packets_total);
        EXPECT_TRUE(fnr_list_empty(&s.c.pings));
    }
}

} // namespace
