// The engine's connection tables (lookup by own ID, peer ID and reset token) and its two queues
// with the flags that say which queue holds a connection.
#include "quic/transport/engine_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/common/pq.h"
#include "quic/common/str_hash_table.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"

namespace {

// Exercises the connection hash tables and the two heap queues of a real client engine by calling
// their functions directly on bare connection objects, so no packet or handshake takes part. The
// fixture owns both the engine and a pool of connections, and the engine's log callback feeds this
// global list, which tests search for expected lines. Some tests go through the engine's add and
// remove calls, which keep the flags, while others work on a heap beneath them. Connections have
// to leave the queues before either side is torn down.
std::vector<std::string> g_lines;
void record_line(uint32_t, const void *buf, size_t size, void *) { g_lines.emplace_back((const char *)buf, size); }

// Lets the fixture's unique_ptr release the engine through its C destroy function. The pointer
// skips the deleter when it is null, so a failed create needs no special handling.
struct EngineDeleter {
    void operator()(fnr_engine_t *e) const { fnr_engine_destroy(e); }
};

class TablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fnr_engine_callbacks_t cbs{};
        cbs.log_write_error = record_line;
        fnr_engine_ssl_config_t ssl{};
        engine_.reset(fnr_engine_create(FNR_ENGINE_CLIENT, nullptr, &ssl, &cbs, nullptr, nullptr));
        ASSERT_NE(engine_, nullptr);
        // Filled only after the engine check: if that check fails, TearDown still runs, and its
        // loop then finds no connections and never uses the null engine.
        conns_.resize(64);
        for (auto &c : conns_) {
            c = std::make_unique<fnr_conn_t>();
            c->engine = engine_.get();
        }
        // Creating the engine may log, and the list outlives each test, so it is emptied here to
        // leave a test with its own lines only.
        g_lines.clear();
    }

    // Every connection must be out of the queues before the engine goes, or it would free them.
    void TearDown() override
    {
        for (auto &c : conns_) {
            // Both removals are called without asking which queue holds the connection, because
            // removing from a queue that does not hold it does nothing. The pool is declared after
            // the engine and so is destroyed before it.
            fnr_engine_remove_active_queue(engine_.get(), c.get());
            fnr_engine_remove_wakeup_queue(engine_.get(), c.get());
        }
    }

    bool Logged(const std::string &text) const
    {
        return std::any_of(g_lines.begin(), g_lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

    std::unique_ptr<fnr_engine_t, EngineDeleter> engine_;
    std::vector<std::unique_ptr<fnr_conn_t>> conns_;
};

// The length comes from strlen, so a zero byte would end the ID early, and the text has to fit in
// cid_buf.
fnr_cid_t make_cid(const char *bytes)
{
    fnr_cid_t cid{};
    cid.cid_len = (uint8_t)strlen(bytes);
    memcpy(cid.cid_buf, bytes, cid.cid_len);
    return cid;
}

TEST_F(TablesTest, CreateChecksKeyLogAndBuckets)
{
    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_CLIENT));
    uint8_t key[16] = {1};
    fnr_str_hash_table_t *t = fnr_engine_conns_hash_create(&cfg, key, 16, engine_->log);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 1024u);
    EXPECT_EQ(t->conflict_thres, 50u);
    fnr_engine_conns_hash_destroy(t);

    cfg.hash_conflict_limit = 7;
    // A limit set in the config reaches the table unchanged: 7 here, where the default config gave
    // 50.
    t = fnr_engine_conns_hash_create(&cfg, key, 16, engine_->log);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->conflict_thres, 7u);
    fnr_engine_conns_hash_destroy(t);

    // Each refused call differs from the accepted one in a single argument, so only that argument
    // can be the cause. The bucket count is zeroed last because it stays in cfg and would make the
    // other calls fail too.
    EXPECT_EQ(fnr_engine_conns_hash_create(&cfg, key, 15, engine_->log), nullptr);
    EXPECT_EQ(fnr_engine_conns_hash_create(&cfg, key, 16, nullptr), nullptr);
    cfg.conns_hash_buckets = 0;
    EXPECT_EQ(fnr_engine_conns_hash_create(&cfg, key, 16, engine_->log), nullptr);

    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_CLIENT));
    cfg.active_queue_capacity = 0;
    EXPECT_EQ(fnr_engine_conns_pq_create(&cfg, FNR_CONNS_PQ_ACTIVE), nullptr);
    // The same config still yields a wake-up queue, which shows that the zero capacity affects the
    // active queue alone.
    fnr_pq_t *w = fnr_engine_conns_pq_create(&cfg, FNR_CONNS_PQ_WAKEUP);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->capacity, 128u);
    EXPECT_EQ(w->element_size, 16u);
    fnr_engine_conns_pq_destroy(w);
    EXPECT_EQ(fnr_engine_conns_pq_create(&cfg, 2), nullptr);
}

TEST_F(TablesTest, InsertFindRemove)
{
    fnr_str_hash_table_t *t = engine_->conns_hash;
    fnr_conn_t *a = conns_[0].get();
    ASSERT_EQ(0, fnr_insert_conns_hash(t, a, "abcdefgh", 8));
    EXPECT_EQ(fnr_find_conns_hash(t, "abcdefgh", 8), a);
    EXPECT_EQ(fnr_find_conns_hash(t, "abcdefg", 7), nullptr);   // length is part of the key
    EXPECT_EQ(FNR_EPARAM, fnr_insert_conns_hash(t, a, "x", 0));
    EXPECT_EQ(0, fnr_remove_conns_hash(t, a, "abcdefgh", 8));
    EXPECT_EQ(FNR_ENOCONN, fnr_remove_conns_hash(t, a, "abcdefgh", 8));
    EXPECT_EQ(fnr_find_conns_hash(t, "abcdefgh", 8), nullptr);
}

// The peer chooses the keys of the DCID table, so two connections may hold the same key.
// Removing one connection's entry must never remove the other's, in either order.
TEST_F(TablesTest, DuplicateKeysAreRemovedPerConnection)
{
    fnr_str_hash_table_t *t = engine_->conns_hash_dcid;
    fnr_conn_t *a = conns_[0].get();
    fnr_conn_t *b = conns_[1].get();
    // Each pass removes both entries, so the second pass starts again without this key in the
    // table.
    for (bool newer_first : {true, false}) {
        SCOPED_TRACE(newer_first ? "remove the newer entry first" : "remove the older entry first");
        ASSERT_EQ(0, fnr_insert_conns_hash(t, a, "peer-cid", 8));
        ASSERT_EQ(0, fnr_insert_conns_hash(t, b, "peer-cid", 8));
        EXPECT_EQ(fnr_find_conns_hash(t, "peer-cid", 8), b);   // the newer entry wins lookups
        fnr_conn_t *first = newer_first ? b : a;
        fnr_conn_t *second = newer_first ? a : b;
        ASSERT_EQ(0, fnr_remove_conns_hash(t, first, "peer-cid", 8));
        EXPECT_EQ(fnr_find_conns_hash(t, "peer-cid", 8), second);
        // The other connection still sits under the same key at this point, so the error shows
        // that removal matches the connection as well as the key bytes.
        EXPECT_EQ(FNR_ENOCONN, fnr_remove_conns_hash(t, first, "peer-cid", 8));
        ASSERT_EQ(0, fnr_remove_conns_hash(t, second, "peer-cid", 8));
        EXPECT_EQ(fnr_find_conns_hash(t, "peer-cid", 8), nullptr);
    }
}

TEST_F(TablesTest, EngineLookupByScidAndDcid)
{
    fnr_conn_t *a = conns_[0].get();
    const fnr_cid_t own = make_cid("own-id-1");
    const fnr_cid_t peer = make_cid("peer-id-1");
    ASSERT_EQ(0, fnr_insert_conns_hash(engine_->conns_hash, a, own.cid_buf, own.cid_len));
    ASSERT_EQ(0, fnr_insert_conns_hash(engine_->conns_hash_dcid, a, peer.cid_buf, peer.cid_len));

    // The letter picks the table: 's' searches conns_hash and 'd' searches conns_hash_dcid.
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_.get(), &own, 's'), a);
    EXPECT_EQ(fnr_engine_find_conn_by_scid(engine_.get(), &own), a);
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_.get(), &peer, 'd'), a);
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_.get(), &own, 'd'), nullptr);   // tables are separate

    const fnr_cid_t empty{};
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_.get(), &empty, 'd'), nullptr);
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_.get(), nullptr, 'd'), nullptr);

    // The failed 'd' lookups above may have logged, so the list is emptied before silence is
    // checked.
    g_lines.clear();
    // Unprintable bytes show that the log writes the ID in hex with leading zeros: 0a, 0b and ff
    // become 0a0bff.
    const fnr_cid_t unknown = make_cid("\x0a\x0b\xff");
    EXPECT_EQ(fnr_engine_find_conn_by_scid(engine_.get(), &unknown), nullptr);
    EXPECT_TRUE(g_lines.empty());   // an SCID miss is silent
    EXPECT_EQ(fnr_engine_conns_hash_find(engine_.get(), &unknown, 'd'), nullptr);
    EXPECT_TRUE(Logged("|fenra find dcid error|dcid:0a0bff|"));
}

TEST_F(TablesTest, MembershipKeepsFlagsAndIsIdempotent)
{
    fnr_engine_t *e = engine_.get();
    fnr_conn_t *a = conns_[0].get();
    // Two different times reveal which field supplies the key: the active queue's top shows 10,
    // the wake-up queue's top shows 20.
    a->last_ticked_time = 10;
    a->next_tick_time = 20;

    ASSERT_EQ(0, fnr_engine_add_active_queue(e, a));
    ASSERT_EQ(0, fnr_engine_add_active_queue(e, a));
    ASSERT_EQ(0, fnr_engine_add_wakeup_queue(e, a));   // in the active queue already: no-op
    EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq), 1u);
    EXPECT_EQ(fnr_conns_pq_count(e->conns_wakeup_pq), 0u);
    EXPECT_EQ(a->conn_flag & (FNR_CONN_FLAG_TICKING | FNR_CONN_FLAG_WAIT_WAKEUP), (uint64_t)FNR_CONN_FLAG_TICKING);
    EXPECT_EQ(fnr_conns_pq_top(e->conns_active_pq)->key, 10u);

    EXPECT_EQ(0, fnr_engine_remove_wakeup_queue(e, a));   // not there: nothing
    EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq), 1u);
    EXPECT_EQ(0, fnr_engine_remove_active_queue(e, a));
    EXPECT_EQ(fnr_conns_pq_count(e->conns_active_pq), 0u);
    EXPECT_EQ(a->conn_flag, 0u);

    ASSERT_EQ(0, fnr_engine_add_wakeup_queue(e, a));
    EXPECT_EQ(fnr_conns_pq_top(e->conns_wakeup_pq)->key, 20u);
    EXPECT_EQ(a->conn_flag, (uint64_t)FNR_CONN_FLAG_WAIT_WAKEUP);
    EXPECT_TRUE(fnr_engine_conns_pq_check(e->conns_wakeup_pq, FNR_CONN_FLAG_WAIT_WAKEUP));
}

// A connection whose pq_index points at another connection's element (it is not in that queue)
// must not take the other's element out.
TEST_F(TablesTest, RemoveIgnoresAConnectionThatTheQueueDoesNotHold)
{
    fnr_pq_t *pq = engine_->conns_active_pq;
    fnr_conn_t *a = conns_[0].get();
    fnr_conn_t *b = conns_[1].get();
    ASSERT_EQ(0, fnr_conns_pq_push(pq, a, 5));
    b->pq_index = a->pq_index;
    fnr_conns_pq_remove(pq, b);
    EXPECT_EQ(fnr_conns_pq_count(pq), 1u);
    // With one element in the queue, 77 lies past the elements in use, and the call must leave
    // that element alone.
    b->pq_index = 77;
    fnr_conns_pq_remove(pq, b);
    EXPECT_EQ(fnr_conns_pq_count(pq), 1u);
    EXPECT_EQ(fnr_conns_pq_pop(pq), a);
    EXPECT_EQ(fnr_conns_pq_pop(pq), nullptr);
    EXPECT_EQ(fnr_conns_pq_top(pq), nullptr);
}

TEST_F(TablesTest, QueueGrowsFrom128AndPopsInKeyOrder)
{
    fnr_engine_config_t cfg;
    ASSERT_EQ(0, fnr_engine_get_default_config(&cfg, FNR_ENGINE_CLIENT));
    // A separate queue keeps these connections, which live only in this test, out of the engine's
    // own queues.
    fnr_pq_t *pq = fnr_engine_conns_pq_create(&cfg, FNR_CONNS_PQ_ACTIVE);
    ASSERT_NE(pq, nullptr);
    ASSERT_EQ(pq->capacity, 128u);

    const uint32_t seed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<std::unique_ptr<fnr_conn_t>> many(1000);
    for (auto &c : many) {
        c = std::make_unique<fnr_conn_t>();
        // Keys range from 0 to 499, so 1000 pushes are certain to repeat some. That is why the pop
        // order is checked with "not less than" the last key.
        ASSERT_EQ(0, fnr_conns_pq_push(pq, c.get(), rng() % 500));   // many equal keys
    }
    // 1000 elements do not fit in 128, and doubling passes through 256 and 512 before 1024 is
    // enough.
    EXPECT_EQ(pq->capacity, 1024u);
    uint64_t last = 0;
    size_t popped = 0;
    while (fnr_conns_pq_top(pq) != nullptr) {
        const uint64_t key = fnr_conns_pq_top(pq)->key;
        EXPECT_GE(key, last);
        last = key;
        // This has to be an assert: if pop failed while top still returned an element, the loop
        // would never end.
        ASSERT_NE(fnr_conns_pq_pop(pq), nullptr);
        popped++;
    }
    EXPECT_EQ(popped, 1000u);
    fnr_engine_conns_pq_destroy(pq);
}

// Random interleavings of the membership operations keep both heaps ordered, every pq_index
// current, every flag matching the queue that holds the connection, and no connection in both.
TEST_F(TablesTest, RandomisedMembershipKeepsQueueInvariants)
{
    fnr_engine_t *e = engine_.get();
    // The queues are not emptied between seeds, so a later seed starts from the membership the
    // earlier one left. Repeating its failure means running the earlier seeds too.
    for (uint32_t seed : {1u, 7u, 1234567u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        for (int step = 0; step < 4000; step++) {
            fnr_conn_t *c = conns_[rng() % conns_.size()].get();
            switch (rng() % 6) {
            case 0:
                // The time may change while the connection is already queued. The heap element has
                // its own key, so the order must hold even when the two differ.
                c->last_ticked_time = rng() % 1000;
                ASSERT_EQ(0, fnr_engine_add_active_queue(e, c));
                break;
            case 1:
                c->next_tick_time = rng() % 1000;
                ASSERT_EQ(0, fnr_engine_add_wakeup_queue(e, c));
                break;
            case 2:
                fnr_engine_remove_active_queue(e, c);
                break;
            case 3:
                fnr_engine_remove_wakeup_queue(e, c);
                break;
            case 4: {   // the main logic's wake-up pass: move a due connection to the active queue
                fnr_pq_conn_elem_t *top = fnr_conns_pq_top(e->conns_wakeup_pq);
                if (top == nullptr) break;
                fnr_conn_t *due = top->conn;
                // A connection has a single pq_index, so it has to leave one queue before it can
                // enter the other.
                fnr_engine_remove_wakeup_queue(e, due);
                ASSERT_EQ(0, fnr_engine_add_active_queue(e, due));
                break;
            }
            default: {   // the active pass: pop, then park in the wake-up queue
                fnr_conn_t *run = fnr_conns_pq_pop(e->conns_active_pq);
                if (run == nullptr) break;
                // A direct pop leaves the flag to the caller. If it stayed set, the add below
                // would take the connection as still active and do nothing, and it would be
                // flagged but in no queue.
                run->conn_flag &= ~static_cast<uint64_t>(FNR_CONN_FLAG_TICKING);
                run->next_tick_time = rng() % 1000;
                ASSERT_EQ(0, fnr_engine_add_wakeup_queue(e, run));
                break;
            }
            }
            // Checking after every step stops the run at the first operation that breaks a queue,
            // and the seed and step number identify it.
            ASSERT_TRUE(fnr_engine_conns_pq_check(e->conns_active_pq, FNR_CONN_FLAG_TICKING)) << "step " << step;
            ASSERT_TRUE(fnr_engine_conns_pq_check(e->conns_wakeup_pq, FNR_CONN_FLAG_WAIT_WAKEUP)) << "step " << step;
#ifndef NDEBUG
            ASSERT_EQ(0, fnr_pq_check_invariants(e->conns_active_pq, nullptr, nullptr));
            ASSERT_EQ(0, fnr_pq_check_invariants(e->conns_wakeup_pq, nullptr, nullptr));
#endif
        }
        // Every flagged connection is in its queue: the counts match the flags.
        size_t ticking = 0, waiting = 0;
        for (auto &c : conns_) {
            ticking += (c->conn_flag & FNR_CONN_FLAG_TICKING) != 0;
            waiting += (c->conn_flag & FNR_CONN_FLAG_WAIT_WAKEUP) != 0;
        }
        // The check after each step sees only connections that are in a queue. Comparing counts
        // also catches one that kept its flag after leaving.
        EXPECT_EQ(ticking, fnr_conns_pq_count(e->conns_active_pq));
        EXPECT_EQ(waiting, fnr_conns_pq_count(e->conns_wakeup_pq));
    }
}

} // namespace
