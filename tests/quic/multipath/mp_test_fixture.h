// Test fixture for the multipath tests: a connection record with a send queue, CID sets for
// path IDs 0..15 and a fake congestion controller whose window each test sets, plus paths
// shaped by a small spec (RTT, loss, PTO count, window room, status, weight, DSCP mask).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/random.h"
#include "quic/multipath/path.h"
#include "quic/multipath/scheduler.h"
#include "quic/transport/cid.h"
#include "quic/transport/frame.h"
#include "quic/transport/memory_pool.h"
#include "quic/transport/send_queue.h"

namespace mptest {

// The window is the controller's whole state. No callback changes it after init, so it stays as
// shape or the test set it, whatever is sent or lost.
struct FakeCc {
    uint64_t cwnd;
};
inline size_t fake_cc_size() { return sizeof(FakeCc); }
inline void fake_cc_init(void *st, fnr_send_ctl_t *, const fnr_cc_params_t *) { static_cast<FakeCc *>(st)->cwnd = 1000000; }
inline uint64_t fake_cc_cwnd(void *st) { return static_cast<FakeCc *>(st)->cwnd; }
// Filled by position, so the entries must follow the field order of fnr_cc_ops_t.
inline const fnr_cc_ops_t kFakeCc = {fake_cc_size, fake_cc_init, nullptr, nullptr, fake_cc_cwnd, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr};

// A settable process clock.
inline uint64_t g_now = 1000000000;
// Time stands still until a test assigns g_now. MpConn does not reset it, so a test should work
// from the current value and not assume the initial one.
inline uint64_t test_clock() { return g_now; }

constexpr uint64_t kStream = 1ULL << FNR_FRAME_TYPE_STREAM;

// The defaults describe a healthy path: active, available, with an RTT sample and an open window.
// A test sets only what should differ.
struct PathSpec {
    uint64_t srtt = 20000;          // 0: no RTT sample yet
    double loss = 0;                // percent, in the current window of 1000 packets
    uint32_t pto = 0;
    uint64_t cwnd = 1000000;        // bytes
    bool blocked = false;           // window full: bytes in flight = cwnd
    uint32_t status = FNR_APP_PATH_STATUS_AVAILABLE;
    uint32_t weight = 0;
    uint64_t dscp_mask = 0;
    bool write_failed = false;
    uint32_t state = FNR_PATH_STATE_ACTIVE;
};

// A connection record assembled by hand, without a handshake or sockets; whatever the constructor
// does not set stays zero. It installs the process-wide clock and its destructor removes it, so
// two objects should not overlap in time.
class MpConn {
public:
    fnr_conn_t *conn;
    fnr_random_generator_t *rg = nullptr;
    fnr_engine_t *engine = nullptr;

    MpConn()
    {
        fnr_clock_set(test_clock);
        conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn->conn_pool = fnr_create_pool(4096);
        // Copied by value, so the changes below stay with this connection.
        conn->conn_settings = *fnr_conn_default_settings();
        // Has to be in place before a path is created, because shape casts each path's controller
        // state to FakeCc.
        conn->conn_settings.cong_ctrl_callback = kFakeCc;
        conn->conn_settings.idle_time_out = 120000;
        conn->conn_state = FNR_CONN_STATE_ESTABED;
        conn->enable_multipath = 1;
        conn->conn_settings.multipath_version = FNR_MULTIPATH_62;
        conn->local_max_path_id = 15;
        conn->conn_send_queue = fnr_send_queue_create(conn, nullptr, 0, 1200, 0);
        fnr_send_queue_hooks_t h = fnr_path_send_queue_hooks(conn);
        fnr_send_queue_set_hooks(conn->conn_send_queue, &h);
        conn->scid_set = static_cast<fnr_cid_set_t *>(calloc(1, sizeof(fnr_cid_set_t)));
        conn->dcid_set = static_cast<fnr_cid_set_t *>(calloc(1, sizeof(fnr_cid_set_t)));
        fnr_cid_set_init(conn->scid_set);
        fnr_cid_set_init(conn->dcid_set);
        // IDs 0 to 15, in step with local_max_path_id above.
        for (uint64_t id = 0; id < 16; id++) {
            add_cids(id);
        }
        fnr_cid_t c{};
        // The first byte, 0xd0, differs from the 0xdc of the per-path CIDs, so this one equals
        // none of them.
        uint8_t b[8] = {0xd0, 0, 0, 0, 0, 0, 0, 0};
        fnr_cid_assign(&c, b, 8);
        fnr_cid_copy(&conn->dcid_set->user_cid, &c);
        // An empty list head points to itself, so the zeroed one from calloc is not yet a valid
        // empty list.
        fnr_list_init(&conn->conn_paths_list);
        rg = fnr_random_generator_create(nullptr);
        engine = static_cast<fnr_engine_t *>(calloc(1, sizeof(fnr_engine_t)));
        engine->rand_generator = rg;
        conn->engine = engine;
    }

    // Gives a path ID two unused CIDs in each direction. The bytes encode direction, path ID and
    // sequence number, so none repeat: path 3, number 1 is 5c 03 01 locally and dc 03 01 for the
    // peer. Sequence numbers start at 0 again for each path.
    void add_cids(uint64_t id)
    {
        EXPECT_EQ(0, fnr_cid_set_add_path(conn->scid_set, id));
        EXPECT_EQ(0, fnr_cid_set_add_path(conn->dcid_set, id));
        for (uint8_t k = 0; k < 2; k++) {
            fnr_cid_t s{}, d{};
            uint8_t sb[8] = {0x5c, (uint8_t)id, k, 1, 2, 3, 4, 5};
            uint8_t db[8] = {0xdc, (uint8_t)id, k, 1, 2, 3, 4, 5};
            fnr_cid_assign(&s, sb, 8);
            fnr_cid_assign(&d, db, 8);
            s.cid_seq_num = d.cid_seq_num = k;
            EXPECT_EQ(0, fnr_cid_set_insert_cid(conn->scid_set, &s, FNR_CID_UNUSED, 100, id));
            EXPECT_EQ(0, fnr_cid_set_insert_cid(conn->dcid_set, &d, FNR_CID_UNUSED, 100, id));
        }
    }

    // Paths and queue go first, while the connection they refer to is still whole; the pool
    // follows them, and conn, which holds the pointers, is freed last.
    ~MpConn()
    {
        fnr_conn_destroy_paths_list(conn);
        fnr_send_queue_destroy(conn->conn_send_queue);
        fnr_cid_set_destroy(conn->scid_set);
        fnr_cid_set_destroy(conn->dcid_set);
        free(conn->scid_set);
        free(conn->dcid_set);
        fnr_random_generator_free(rg);
        free(engine);
        fnr_destroy_pool(conn->conn_pool);
        free(conn);
        fnr_clock_set(nullptr);
    }

    // A path in the given state (validation skipped) shaped by spec.
    fnr_path_t *add(uint64_t id, const PathSpec &spec = {})
    {
        fnr_path_t *p = fnr_path_create(conn, nullptr, nullptr, id);
        EXPECT_NE(nullptr, p);
        if (p == nullptr) {
            return nullptr;
        }
        fnr_path_set_state(p, static_cast<fnr_path_state_t>(spec.state));
        shape(p, spec);
        return p;
    }

    // Can be called again to reshape a path in mid-test. It does not apply spec.state, and
    // write_failed only sets the flag: a later spec with false leaves it set.
    static void shape(fnr_path_t *p, const PathSpec &spec)
    {
        fnr_send_ctl_t *c = p->send_ctl;
        c->ctl_srtt = spec.srtt;
        c->ctl_rttvar = spec.srtt / 2;
        c->ctl_first_rtt_sample_time = spec.srtt != 0 ? 1 : 0;
        c->ctl_pto_count = spec.pto;
        c->ctl_win_sent = 1000;
        // Percent to packets out of 1000, rounded: a loss of 2.5 gives 25.
        c->ctl_win_lost = static_cast<uint32_t>(spec.loss * 10 + 0.5);
        static_cast<FakeCc *>(c->ctl_cong_state)->cwnd = spec.cwnd;
        // The flight is overwritten, not added to, so reshaping after send discards what send had
        // counted. The field takes 32 bits, so a blocked path needs a cwnd that fits.
        c->ctl_bytes_in_flight = spec.blocked ? static_cast<uint32_t>(spec.cwnd) : 0;
        p->app_status = static_cast<fnr_app_path_status_t>(spec.status);
        p->weight = spec.weight;
        p->dscp_mask = spec.dscp_mask;
        if (spec.write_failed) {
            p->status_flags |= FNR_PATH_STATUS_WRITE_FAILED;
        }
    }

    // A 1000-byte STREAM packet on the send list.
    fnr_packet_out_t *packet(uint64_t own_path = 0, uint32_t flow_hash = 0, uint8_t dscp = 0)
    {
        // The packet is already on the send list when returned; the caller does not insert it.
        fnr_packet_out_t *po = fnr_packet_out_get_and_insert_send(conn->conn_send_queue, FNR_PTYPE_SHORT_HEADER);
        po->po_sz = 1000;
        po->po_frame_types = kStream;
        po->po_path_id = own_path;
        po->po_flow_hash = flow_hash;
        po->po_dscp = dscp;
        return po;
    }

    // Sends po on path p: in flight, in the application unacknowledged list.
    void send(fnr_packet_out_t *po, fnr_path_t *p, uint64_t pn)
    {
        // Moves the packet from the send list to the unacknowledged one and charges it to p. The
        // window is not checked, so a blocked path accepts it too. The sent time is g_now, so
        // moving the clock forward ages the packet.
        fnr_send_queue_unlink(po, conn->conn_send_queue);
        po->po_path_id = p->path_id;
        po->pkt_num = pn;
        po->po_sent_time = g_now;
        fnr_send_ctl_increase_inflight(p->send_ctl, po);
        EXPECT_EQ(0, fnr_send_queue_insert_unacked(po, &conn->conn_send_queue->unacked_list[FNR_PNS_APP_DATA],
                                                   conn->conn_send_queue));
    }

    // Empty when NDEBUG is defined, so a pass in such a build says nothing about the lists.
    void check_invariants()
    {
#ifndef NDEBUG
        char why[256] = {0};
        EXPECT_EQ(0, fnr_send_queue_check_invariants(conn->conn_send_queue, why, sizeof(why))) << why;
        fnr_path_t *p;
        fnr_conn_for_each_path(conn, p)
        {
            EXPECT_EQ(0, fnr_path_check_lists(p, why, sizeof(why))) << why;
        }
#endif
    }
};

// Scheduler state of a table, zero-filled and initialised.
class SchedState {
public:
    // Keeps the pointer to the table, which must outlive this object. A table without a size
    // callback still gets one byte, so that init receives real memory.
    explicit SchedState(const fnr_scheduler_ops_t *ops) : ops_(ops)
    {
        size_t n = ops->size != nullptr ? ops->size() : 0;
        mem_ = calloc(1, n > 0 ? n : 1);
        ops->init(mem_, nullptr, nullptr);
    }
    ~SchedState() { free(mem_); }
    // A copy would free the same memory twice.
    SchedState(const SchedState &) = delete;
    SchedState &operator=(const SchedState &) = delete;
    fnr_path_t *get(fnr_conn_t *conn, fnr_packet_out_t *po, int check_cwnd, int reinject, uint8_t *cc)
    {
        return ops_->get_path(mem_, conn, po, check_cwnd, reinject, cc);
    }
    void conn_event(fnr_conn_t *conn, int32_t event, void *arg)
    {
        if (ops_->handle_conn_event != nullptr) ops_->handle_conn_event(mem_, conn, event, arg);
    }
    void *state() { return mem_; }

private:
    const fnr_scheduler_ops_t *ops_;
    void *mem_;
};

// No path becomes -1, which stays distinct from path 0 in comparisons.
inline int64_t id_of(const fnr_path_t *p) { return p != nullptr ? static_cast<int64_t>(p->path_id) : -1; }

}  // namespace mptest
