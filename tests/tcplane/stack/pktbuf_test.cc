/*
 * Tests packet buffers against plain byte vectors: an operation runs on a buffer or chain, the
 * same edit is made on a vector, and the flattened buffer must match it. Two tables drive most of
 * this, one over a three-buffer chain and one that crosses five kinds of memory with every
 * operation in its list. Calls that shorten, flatten or drop data may replace the head, so they
 * take the pointer by reference or return a new one. After each test the pools must be full again,
 * which turns a missed or doubled release into a failure.
 */
#include "tcplane/stack/pktbuf.h"

#include <gtest/gtest.h>

#include <vector>

#include "tcplane/stack/ip.h"
#include "tests/tcplane/stack/stack_fixture.h"

namespace {

using vesk_test::bytes;
using vesk_test::flat;
using vesk_test::pattern;

class Pktbuf : public ::testing::Test {
protected:
    void SetUp() override { vesk_test::init_once(); }
    void TearDown() override { vesk_test::expect_pools_full(); }
};

TEST_F(Pktbuf, HeapHeaderRoom)
{
    pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_IP, 100, PKTBUF_HEAP);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nullptr, p->next);
    EXPECT_EQ(100, p->len);
    EXPECT_EQ(100, p->total_len);
    EXPECT_EQ(0x80, p->kind);
    EXPECT_EQ(1, p->ref);
    // Payloads start on 8-byte boundaries, which is why the 54 bytes asked for become 56 and the
    // two additions below both fit.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p->payload) % 8);
    EXPECT_EQ(0, pktbuf_add_header(p, 54));
    EXPECT_EQ(0, pktbuf_add_header(p, 2));
    EXPECT_EQ(1, pktbuf_add_header(p, 1)); // 54 raised to 56, no further
    // Forcing does not help here: a heap buffer knows where its block starts and refuses to go
    // before it.
    EXPECT_EQ(1, pktbuf_add_header_force(p, 1));
    EXPECT_EQ(156, p->len);
    EXPECT_EQ(0, pktbuf_add_header(p, 0));
    EXPECT_EQ(1, pktbuf_remove_header(p, 157)); // more than the buffer holds: unchanged
    EXPECT_EQ(156, p->len);
    EXPECT_EQ(0, pktbuf_remove_header(p, 56));
    // A negative amount strips bytes from the front and a positive one takes them back, so the
    // length ends at 100 again.
    EXPECT_EQ(0, pktbuf_header_adjust(p, -10));
    EXPECT_EQ(0, pktbuf_header_adjust(p, 10));
    EXPECT_EQ(100, p->total_len);
    EXPECT_EQ(1, pktbuf_add_header(nullptr, 1));
    // The result is the number of buffers actually released.
    EXPECT_EQ(1u, pktbuf_free(p));
}

TEST_F(Pktbuf, PoolChainLayout)
{
    pktbuf *p = pktbuf_alloc(PKTBUF_ROOM_LINK, 20000, PKTBUF_POOL);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(3, pktbuf_chain_count(p));
    // The link room takes 16 of the first buffer's 9000 bytes, leaving 8984; a full 9000 follows,
    // and the remaining 2016 go in the third. Each total counts its own buffer and those after it:
    // 2016 + 9000 = 11016.
    const uint16_t lens[] = {8984, 9000, 2016}, totals[] = {20000, 11016, 2016};
    int i = 0;
    for (pktbuf *q = p; q != nullptr; q = q->next, ++i) {
        EXPECT_EQ(lens[i], q->len);
        EXPECT_EQ(totals[i], q->total_len);
        EXPECT_EQ(0x82, q->kind);
    }
    // Only the head has room in front, exactly those 16 bytes.
    EXPECT_EQ(0, pktbuf_add_header(p, 16));
    EXPECT_EQ(1, pktbuf_add_header(p, 1));
    EXPECT_EQ(0, pktbuf_remove_header(p, 16));
    EXPECT_EQ(3u, pktbuf_free(p));
}

TEST_F(Pktbuf, PoolExhaustionLeavesNothingAndSetsMarker)
{
    vesk_pool_empty_marker = 0;
    // 64 buffers of 9000 bytes: seven 65000-byte chains need 8 each, the ninth cannot complete.
    std::vector<pktbuf *> held;
    // 65000 bytes need 8 buffers, as 7 hold only 63000, so eight chains use up all 64.
    for (int i = 0; i < 8; ++i) {
        pktbuf *p = pktbuf_alloc(0, 65000, PKTBUF_POOL);
        ASSERT_NE(nullptr, p);
        held.push_back(p);
    }
    EXPECT_EQ(0u, vesk_pool_available(VESK_POOL_PKTBUF));
    // Even a request for one buffer now fails, and the failure sets the marker.
    EXPECT_EQ(nullptr, pktbuf_alloc(0, 100, PKTBUF_POOL));
    EXPECT_EQ(1, vesk_pool_empty_marker);
    pktbuf_free(held.back());
    held.pop_back();
    pktbuf *again = pktbuf_alloc(0, 65000, PKTBUF_POOL); // 8 free, needs 8: fits
    EXPECT_NE(nullptr, again);
    pktbuf_free(again);
    for (pktbuf *p : held) pktbuf_free(p);
    // Static, so that the hook, a lambda without captures, can reach it.
    static int relieved = 0;
    static const vesk_tcp_hooks_t hooks{nullptr, nullptr, [] { ++relieved; }};
    vesk_tcp_set_hooks(&hooks);
    // Relieving clears the marker and calls the third hook once.
    pktbuf_relieve_pool();
    vesk_tcp_set_hooks(nullptr);
    EXPECT_EQ(0, vesk_pool_empty_marker);
    EXPECT_EQ(1, relieved);
}

TEST_F(Pktbuf, ReferenceKindsAndCustom)
{
    uint8_t mem[64] = {};
    // Wrapped 8 bytes into mem, so the forced move below has real memory to move into.
    pktbuf *r = pktbuf_wrap_memory(mem + 8, 16, PKTBUF_REF_STABLE);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0x01, r->kind);
    // A reference does not know what lies in front of its payload, so the plain call refuses. With
    // the forced one the caller must be sure that the bytes exist.
    EXPECT_EQ(1, pktbuf_add_header(r, 4));        // plain: refused for references
    EXPECT_EQ(0, pktbuf_add_header_force(r, 8)); // forced: moves without bound
    EXPECT_EQ(mem, r->payload);
    // Only the reference kinds can wrap outside memory, and an unknown kind gives no buffer at
    // all.
    EXPECT_EQ(nullptr, pktbuf_wrap_memory(mem, 4, PKTBUF_HEAP));
    EXPECT_EQ(nullptr, pktbuf_alloc(0, 4, 0x99));

    pktbuf *v = pktbuf_alloc(0, 4, PKTBUF_REF_VOLATILE);
    ASSERT_NE(nullptr, v);
    // Allocating a reference kind yields just the descriptor; the payload pointer is for the
    // caller to fill in.
    EXPECT_EQ(nullptr, v->payload);
    EXPECT_EQ(0x41, v->kind);

    static int released = 0;
    pktbuf_custom c{};
    uint8_t store[40];
    EXPECT_EQ(nullptr, pktbuf_init_custom(14, 30, PKTBUF_REF_VOLATILE, &c, store, sizeof store)); // 16 + 30 > 40
    // The offset 14 is rounded up to 16, and 16 + 24 = 40 fills store exactly.
    pktbuf *cp = pktbuf_init_custom(14, 24, PKTBUF_REF_VOLATILE, &c, store, sizeof store);
    ASSERT_NE(nullptr, cp);
    EXPECT_EQ(store + 16, cp->payload);
    EXPECT_EQ(PKTBUF_FLAG_CUSTOM, cp->flags);
    // Has to be set before the last reference goes, since that is when the buffer is handed back
    // through it.
    c.release = [](pktbuf *) { ++released; };
    EXPECT_EQ(1u, pktbuf_free(cp));
    EXPECT_EQ(1, released);
    pktbuf_free(r);
    pktbuf_free(v);
}

// Three heap buffers of 4, 5 and 6 bytes chained: 0..14.
pktbuf *chain456()
{
    const bytes all = pattern(15);
    pktbuf *a = vesk_test::heap_packet(bytes(all.begin(), all.begin() + 4));
    // Appending hands the tail's reference to the chain, so callers free only the head.
    pktbuf_append(a, vesk_test::heap_packet(bytes(all.begin() + 4, all.begin() + 9)));
    pktbuf_append(a, vesk_test::heap_packet(bytes(all.begin() + 9, all.end())));
    return a;
}

TEST_F(Pktbuf, FreeStopsAtAnotherHolder)
{
    pktbuf *a = pktbuf_alloc(0, 10, PKTBUF_HEAP);
    pktbuf *b = pktbuf_alloc(0, 10, PKTBUF_HEAP);
    pktbuf_append(a, b);
    EXPECT_EQ(20, a->total_len);
    // b now has two holders, the chain and this test. Freeing a releases a alone, lowers b to one
    // reference and stops there.
    pktbuf_ref(b);
    EXPECT_EQ(1u, pktbuf_free(a));
    EXPECT_EQ(1, b->ref);
    EXPECT_EQ(1u, pktbuf_free(b));
    EXPECT_EQ(0u, pktbuf_free(nullptr));
}

TEST_F(Pktbuf, ChainOperations)
{
    const bytes all = pattern(15);
    struct Case {
        const char *name;
        // p is a reference because some operations return a new head. expect starts as the bytes 0
        // to 14 and has to be edited to match.
        void (*op)(pktbuf *&p, bytes &expect);
    };
    const Case cases[] = {
        {"truncate inside the second buffer",
         [](pktbuf *&p, bytes &e) {
             // 6 bytes keep all 4 of the first buffer and 2 of the second; the third is released.
             pktbuf_truncate(p, 6);
             EXPECT_EQ(2, pktbuf_chain_count(p));
             EXPECT_EQ(2, p->next->len);
             EXPECT_EQ(2, p->next->total_len);
             e.resize(6);
         }},
        {"truncate at a buffer end",
         [](pktbuf *&p, bytes &e) {
             pktbuf_truncate(p, 9);
             // 9 is exactly 4 + 5, and no empty buffer may stay behind at the end.
             EXPECT_EQ(2, pktbuf_chain_count(p));
             e.resize(9);
         }},
        {"truncate never grows",
         [](pktbuf *&p, bytes &) {
             pktbuf_truncate(p, 100);
             EXPECT_EQ(15, p->total_len);
         }},
        {"drop front across a buffer",
         [](pktbuf *&p, bytes &e) {
             // The first buffer is used up and released, the second loses 2 of its 5 bytes and
             // becomes the head.
             p = pktbuf_drop_front(p, 6);
             EXPECT_EQ(2, pktbuf_chain_count(p));
             e.erase(e.begin(), e.begin() + 6);
         }},
        {"split rest held elsewhere",
         [](pktbuf *&p, bytes &e) {
             // The extra reference keeps the rest alive after the chain lets go of it. The 11
             // bytes returned are the buffers of 5 and 6.
             pktbuf_ref(p->next);
             pktbuf *rest = pktbuf_split_rest(p);
             ASSERT_NE(nullptr, rest);
             EXPECT_EQ(11, rest->total_len);
             EXPECT_EQ(4, p->total_len);
             pktbuf_free(rest);
             e.resize(4);
         }},
        {"split rest released",
         [](pktbuf *&p, bytes &e) {
             // Without another holder the rest is released during the split, so null comes back
             // and not a dangling pointer.
             EXPECT_EQ(nullptr, pktbuf_split_rest(p));
             e.resize(4);
         }},
        {"append ref keeps the caller's hold",
         [](pktbuf *&p, bytes &e) {
             pktbuf *t = vesk_test::heap_packet({0xaa});
             pktbuf_append_ref(p, t);
             // One reference belongs to the chain and one to the caller, who still has to free t.
             EXPECT_EQ(2, t->ref);
             pktbuf_free(t);
             e.push_back(0xaa);
         }},
        {"flatten to one buffer",
         [](pktbuf *&p, bytes &) {
             // The old chain is given up in exchange for a single new buffer, so p must be
             // replaced.
             p = pktbuf_flatten(p, PKTBUF_ROOM_LINK);
             EXPECT_EQ(1, pktbuf_chain_count(p));
         }},
        {"clone is a copy",
         [](pktbuf *&p, bytes &) {
             pktbuf *c = pktbuf_clone(0, PKTBUF_HEAP, p);
             ASSERT_NE(nullptr, c);
             EXPECT_EQ(flat(p), flat(c));
             // Changing one byte of the copy shows that the two share no memory.
             c->payload[0] ^= 1;
             EXPECT_NE(flat(p), flat(c));
             pktbuf_free(c);
         }},
        {"put byte",
         [](pktbuf *&p, bytes &e) {
             // Offset 10 is the second byte of the third buffer, which starts at 9.
             pktbuf_put_byte_at(p, 10, 0x5a);
             pktbuf_put_byte_at(p, 15, 0x5a); // past the end: nothing
             e[10] = 0x5a;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pktbuf *p = chain456();
        bytes expect = all;
        c.op(p, expect);
        EXPECT_EQ(expect, flat(p));
        // The chain invariant holds after every operation.
        for (pktbuf *q = p; q != nullptr; q = q->next) {
            // total_len is the buffer's own length plus the total of the next one. Code that walks
            // chains relies on it to find where a packet ends.
            EXPECT_EQ(q->total_len, q->len + (q->next != nullptr ? q->next->total_len : 0));
        }
        pktbuf_free(p);
    }
}

TEST_F(Pktbuf, CopiesAndLookups)
{
    pktbuf *p = chain456();
    const bytes all = pattern(15);
    uint8_t out[20] = {};
    // Crosses all three buffers: 1 byte from the first, 5 from the second and 4 from the third.
    EXPECT_EQ(10, pktbuf_copy_out(p, out, 10, 3));
    EXPECT_EQ(bytes(all.begin() + 3, all.begin() + 13), bytes(out, out + 10));
    EXPECT_EQ(5, pktbuf_copy_out(p, out, 20, 10)); // stops at the end
    EXPECT_EQ(0, pktbuf_copy_out(nullptr, out, 5, 0));
    EXPECT_EQ(0, pktbuf_copy_out(p, out, 0, 0));

    EXPECT_EQ(all[9], pktbuf_byte_at(p, 9));
    // Past the end this returns 0, which looks like a real zero byte; the try variant returns -1
    // to tell them apart.
    EXPECT_EQ(0, pktbuf_byte_at(p, 15));
    EXPECT_EQ(-1, pktbuf_try_byte_at(p, 15));
    EXPECT_EQ(0, pktbuf_compare_at(p, 2, all.data() + 2, 10));
    bytes other(all.begin() + 2, all.begin() + 12);
    other[6] ^= 0xff;
    // A mismatch is reported as its index plus one, here 6 + 1, so that 0 can mean equal.
    EXPECT_EQ(7, pktbuf_compare_at(p, 2, other.data(), 10));
    // 10 + 6 runs past the 15 bytes, which gives 0xffff. The search below uses the same value for
    // no match.
    EXPECT_EQ(0xffff, pktbuf_compare_at(p, 10, all.data(), 6));
    EXPECT_EQ(3, pktbuf_find(p, all.data() + 3, 4, 0));
    EXPECT_EQ(0xffff, pktbuf_find(p, all.data() + 3, 4, 4));

    uint16_t inner = 0;
    // An offset on a boundary belongs to the following buffer at position 0, not to the end of the
    // one before.
    EXPECT_EQ(p->next, pktbuf_locate(p, 4, &inner));
    EXPECT_EQ(0, inner);
    EXPECT_EQ(nullptr, pktbuf_locate(p, 15, &inner));

    uint8_t scratch[8];
    // Bytes 5 to 7 lie within the second buffer, so the result points straight into it. Bytes 2 to
    // 7 span two buffers and are gathered in scratch, which must hold all 6.
    EXPECT_EQ(p->next->payload + 1, pktbuf_contiguous_at(p, scratch, sizeof scratch, 3, 5));
    EXPECT_EQ(scratch, pktbuf_contiguous_at(p, scratch, sizeof scratch, 6, 2));
    EXPECT_EQ(bytes(all.begin() + 2, all.begin() + 8), bytes(scratch, scratch + 6));
    EXPECT_EQ(nullptr, pktbuf_contiguous_at(p, scratch, 4, 6, 2));

    // Copy in and across chains.
    const bytes fill = pattern(15, 99);
    EXPECT_EQ(VESK_OK, pktbuf_copy_in(p, fill.data(), 15));
    EXPECT_EQ(fill, flat(p));
    EXPECT_EQ(VESK_ERR_NOMEM, pktbuf_copy_in(p, fill.data(), 16));
    EXPECT_EQ(VESK_ERR_BADARG, pktbuf_copy_in(nullptr, fill.data(), 1));
    EXPECT_EQ(VESK_OK, pktbuf_copy_in(p, fill.data(), 0));
    // 11 + 5 = 16 is one byte more than the chain holds.
    EXPECT_EQ(VESK_ERR_NOMEM, pktbuf_copy_in_at(p, fill.data(), 5, 11));
    pktbuf *dst = pktbuf_alloc(0, 20, PKTBUF_POOL);
    // 15 bytes at offset 5 fill the 20-byte target exactly; at offset 6 they no longer fit.
    EXPECT_EQ(VESK_OK, pktbuf_copy_into(dst, p, 15, 5));
    const bytes got = flat(dst);
    EXPECT_EQ(fill, bytes(got.begin() + 5, got.end()));
    EXPECT_EQ(VESK_ERR_BADARG, pktbuf_copy_into(dst, p, 15, 6));
    EXPECT_EQ(VESK_ERR_BADARG, pktbuf_copy(dst, nullptr));

    // A queue of packets (a buffer whose length equals its total but has a successor) is refused.
    pktbuf *q1 = vesk_test::heap_packet({1, 2});
    // Linked by hand, because pktbuf_append would update the total and make this one packet.
    // Freeing q1 releases both.
    q1->next = vesk_test::heap_packet({3});
    EXPECT_EQ(VESK_ERR_BADVAL, pktbuf_copy_into(dst, q1, 1, 0));
    pktbuf_free(q1);
    pktbuf_free(dst);

    uint16_t sum = 0;
    pktbuf *flatb = pktbuf_alloc(0, 8, PKTBUF_HEAP);
    const uint8_t word[2] = {0x12, 0x34};
    EXPECT_EQ(VESK_OK, pktbuf_copy_in_checksum(flatb, 1, word, 2, &sum));
    // At an odd offset the first byte falls in the low half of a 16-bit checksum word, so the sum
    // comes back with its bytes exchanged, ready to be added to the rest.
    EXPECT_EQ(cksum_sum(word, 2), vesk_swap16(sum)); // odd offset: swapped
    EXPECT_EQ(VESK_ERR_BADARG, pktbuf_copy_in_checksum(flatb, 7, word, 2, &sum));
    pktbuf_free(flatb);
    pktbuf_free(p);
}

TEST_F(Pktbuf, SplitOversize)
{
    pktbuf *a = pktbuf_alloc(0, 40000, PKTBUF_HEAP);
    pktbuf *b = pktbuf_alloc(0, 20000, PKTBUF_HEAP);
    pktbuf *c = pktbuf_alloc(0, 5535, PKTBUF_HEAP);
    pktbuf *d = pktbuf_alloc(0, 100, PKTBUF_HEAP);
    // 65635 bytes in all: the 16-bit totals have wrapped, which is what the split repairs.
    a->next = b;
    b->next = c;
    c->next = d;
    c->total_len = 5635;
    b->total_len = 25635;
    // 65635 does not fit in 16 bits and is stored as 99.
    a->total_len = uint16_t(40000u + 25635u);
    a->flags |= PKTBUF_FLAG_FIN_OWED;
    pktbuf *rest = nullptr;
    pktbuf_split_oversize(a, &rest);
    // The first three buffers hold 40000 + 20000 + 5535 = 65535 bytes, the most a total can
    // express, so the cut falls just before d.
    ASSERT_EQ(d, rest);
    EXPECT_EQ(65535, a->total_len);
    EXPECT_EQ(nullptr, c->next);
    // A FIN follows the last byte, so the flag has to go with the part that holds the end of the
    // data.
    EXPECT_TRUE(rest->flags & PKTBUF_FLAG_FIN_OWED);
    pktbuf_free(a);
    pktbuf_free(rest);
}

} // namespace

namespace {

// Every operation on every kind of buffer: each kind holds the same 64 bytes, each operation
// runs on a fresh one and is checked against a flat model; reference counts and releases are
// checked by the pools' counts and, for heap memory, by the sanitizers.
struct Kind {
    const char *name;
    bool plain_header_room; // pktbuf_add_header may use the 16 bytes in front
};

// Each row has 16 bytes of room in front of the 64 data bytes and some to spare behind.
uint8_t g_ref_memory[5][96];
int g_custom_released = 0;
// Used in rotation. The table test frees one buffer before it makes the next, so a reused entry is
// no longer held.
pktbuf_custom g_custom_store[8];
int g_custom_next = 0;

// Makes a buffer of the kind numbered k, filled with the common 64 bytes. The numbers must keep
// the order of the kinds table in the test below.
pktbuf *make_kind(int k)
{
    const bytes data = pattern(64, 17);
    pktbuf *p = nullptr;
    switch (k) {
    case 0: p = pktbuf_alloc(16, 64, PKTBUF_HEAP); break;
    case 1: p = pktbuf_alloc(16, 64, PKTBUF_POOL); break;
    case 2:
    case 3:
        // The payload starts 16 bytes into the row, so a forced header of 16 stays inside it.
        p = pktbuf_wrap_memory(g_ref_memory[k] + 16, 64, k == 2 ? PKTBUF_REF_STABLE : PKTBUF_REF_VOLATILE);
        break;
    case 4: {
        pktbuf_custom *c = &g_custom_store[g_custom_next++ % 8];
        p = pktbuf_init_custom(16, 64, PKTBUF_REF_VOLATILE, c, g_ref_memory[4], sizeof g_ref_memory[4]);
        c->release = [](pktbuf *) { ++g_custom_released; };
        break;
    }
    }
    EXPECT_NE(nullptr, p);
    EXPECT_EQ(VESK_OK, pktbuf_copy_in(p, data.data(), 64));
    return p;
}

} // namespace

TEST_F(Pktbuf, EveryOperationOnEveryKind)
{
    // Position matters: make_kind switches on the index, and 4 is taken as the custom kind when
    // releases are counted.
    const Kind kinds[] = {
        {"heap", true}, {"pool", true}, {"stable reference", false}, {"volatile reference", false}, {"custom", false},
    };
    const bytes data = pattern(64, 17);
    struct Op {
        const char *name;
        // Runs on p (holding `data`), may replace it; returns the expected contents.
        bytes (*run)(pktbuf *&p, const Kind &k, const bytes &data);
    };
    const Op ops[] = {
        {"header room",
         [](pktbuf *&p, const Kind &k, const bytes &d) {
             // Heap and pool buffers accept the 16 bytes; the others refuse and need the forced
             // call. Either way 16 + 64 = 80 bytes result.
             EXPECT_EQ(k.plain_header_room ? 0 : 1, pktbuf_add_header(p, 16));
             if (!k.plain_header_room) {
                 EXPECT_EQ(0, pktbuf_add_header_force(p, 16));
             }
             EXPECT_EQ(80, p->len);
             EXPECT_EQ(0, pktbuf_header_adjust_force(p, -16));
             return d;
         }},
        {"room is bounded for one-block kinds",
         [](pktbuf *&p, const Kind &k, const bytes &d) {
             EXPECT_EQ(1, pktbuf_add_header(p, 17));
             if (k.plain_header_room) {
                 // Run only for the kinds that know their block. A reference would accept the move
                 // and end up before its row's payload room.
                 EXPECT_EQ(1, pktbuf_add_header_force(p, 17));
             }
             return d;
         }},
        {"remove header",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             EXPECT_EQ(0, pktbuf_remove_header(p, 20));
             // 44 bytes are left after the first removal, so taking 45 fails and changes nothing.
             EXPECT_EQ(1, pktbuf_remove_header(p, 45));
             return bytes(d.begin() + 20, d.end());
         }},
        {"truncate",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             pktbuf_truncate(p, 10);
             return bytes(d.begin(), d.begin() + 10);
         }},
        {"append a heap tail and free both",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             pktbuf_append(p, vesk_test::heap_packet({1, 2, 3}));
             EXPECT_EQ(67, p->total_len);
             bytes e = d;
             e.insert(e.end(), {1, 2, 3});
             return e;
         }},
        {"extra holder",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             pktbuf_ref(p);
             // Returns 0 because the other reference keeps the buffer alive.
             EXPECT_EQ(0u, pktbuf_free(p));
             EXPECT_EQ(1, p->ref);
             return d;
         }},
        {"copy out at an offset",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             uint8_t out[64];
             EXPECT_EQ(30, pktbuf_copy_out(p, out, 30, 34));
             EXPECT_EQ(bytes(d.begin() + 34, d.end()), bytes(out, out + 30));
             return d;
         }},
        {"copy in at an offset",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             const uint8_t four[4] = {9, 9, 9, 9};
             EXPECT_EQ(VESK_OK, pktbuf_copy_in_at(p, four, 4, 60));
             bytes e = d;
             std::fill(e.begin() + 60, e.end(), 9);
             return e;
         }},
        {"clone to heap and to pool",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             for (uint16_t kind : {PKTBUF_HEAP, PKTBUF_POOL}) {
                 pktbuf *c = pktbuf_clone(PKTBUF_ROOM_IP, kind, p);
                 EXPECT_EQ(d, flat(c));
                 // The room comes from the clone's own allocation, so 54 bytes fit whatever kind
                 // the source was.
                 EXPECT_EQ(0, pktbuf_add_header(c, 54));
                 pktbuf_free(c);
             }
             return d;
         }},
        {"flatten a chain built on it",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             pktbuf_append(p, vesk_test::heap_packet({7}));
             p = pktbuf_flatten(p, 0);
             EXPECT_EQ(1, pktbuf_chain_count(p));
             // The result is a heap buffer for every source kind, and a custom source is released
             // during this step, before the loop's own free.
             EXPECT_EQ(0x80, p->kind);
             bytes e = d;
             e.push_back(7);
             return e;
         }},
        {"split rest and drop front",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             pktbuf_append(p, vesk_test::heap_packet({5, 6}));
             // 4 of the 64 bytes stay, plus the tail of 2. Splitting then releases the tail, which
             // has no other holder.
             p = pktbuf_drop_front(p, 60);
             EXPECT_EQ(6, p->total_len);
             EXPECT_EQ(nullptr, pktbuf_split_rest(p));
             return bytes(d.begin() + 60, d.end());
         }},
        {"drop everything in front",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             pktbuf_append(p, vesk_test::heap_packet({5, 6}));
             // Uses up the first buffer exactly, so it is released and the heap tail becomes the
             // head.
             p = pktbuf_drop_front(p, 64);
             EXPECT_EQ(2, p->total_len);
             (void)d;
             return bytes{5, 6};
         }},
        {"lookups",
         [](pktbuf *&p, const Kind &, const bytes &d) {
             EXPECT_EQ(0, pktbuf_compare_at(p, 5, d.data() + 5, 20));
             EXPECT_EQ(5, pktbuf_find(p, d.data() + 5, 3, 0));
             EXPECT_EQ(d[63], pktbuf_byte_at(p, 63));
             EXPECT_EQ(-1, pktbuf_try_byte_at(p, 64));
             return d;
         }},
    };
    for (int k = 0; k < 5; ++k) {
        for (const auto &op : ops) {
            SCOPED_TRACE(testing::Message() << kinds[k].name << ": " << op.name);
            // Taken before the buffer is made, so the count covers a release inside the operation
            // as well as one by the final free. A custom buffer must be released exactly once in
            // either case.
            const int released_before = g_custom_released;
            pktbuf *p = make_kind(k);
            const bytes want = op.run(p, kinds[k], data);
            EXPECT_EQ(want, flat(p));
            for (pktbuf *q = p; q != nullptr; q = q->next) {
                EXPECT_EQ(q->total_len, q->len + (q->next != nullptr ? q->next->total_len : 0));
            }
            pktbuf_free(p);
            if (k == 4) {
                EXPECT_EQ(released_before + 1, g_custom_released);
            }
            // Checked after each pair, so a leak is reported under the kind and operation that
            // caused it.
            vesk_test::expect_pools_full();
        }
    }
}
