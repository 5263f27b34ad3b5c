// The list of fragments held for one datagram during reassembly, shared by IPv4 and IPv6. Each
// held fragment carries its bookkeeping (link to the next fragment, start and end offsets, bytes
// in front of its data) in the first bytes of its own header; the list is kept in start order
// with no overlap.
#pragma once

#include <cstdint>
#include <cstring>

#include "tcplane/stack/pktbuf.h"

struct frag_note {
    pktbuf *next;
    uint16_t start;
    uint16_t end;
    uint16_t skip; // bytes from the held position to the fragment data
};
constexpr size_t kFragNoteBytes = 16;
static_assert(sizeof(frag_note) <= kFragNoteBytes, "bookkeeping must fit in the bytes it overwrites");

inline frag_note frag_note_of(const pktbuf *p)
{
    frag_note n;
    memcpy(&n, p->payload, sizeof n);
    return n;
}

inline void frag_set_note(pktbuf *p, const frag_note &n) { memcpy(p->payload, &n, sizeof n); }

// Where a fragment covering [start, end) goes in the list at *head: *prev_out is the fragment it
// follows (nullptr: it goes first) and *next_out the one it precedes. False when it overlaps a held
// fragment or repeats a held start.
inline bool frag_find_slot(pktbuf *head, uint32_t start, uint32_t end, pktbuf **prev_out, pktbuf **next_out)
{
    pktbuf *prev = nullptr;
    pktbuf *q = head;
    while (q != nullptr && frag_note_of(q).start < start) {
        prev = q;
        q = frag_note_of(q).next;
    }
    if (q != nullptr && (frag_note_of(q).start == start || frag_note_of(q).start < end)) return false;
    if (prev != nullptr && frag_note_of(prev).end > start) return false;
    *prev_out = prev;
    *next_out = q;
    return true;
}

// Writes n (whose next is the slot's next fragment) into p and links p after prev.
inline void frag_link(pktbuf **head, pktbuf *prev, pktbuf *p, const frag_note &n)
{
    frag_set_note(p, n);
    if (prev == nullptr) {
        *head = p;
        return;
    }
    frag_note pn = frag_note_of(prev);
    pn.next = p;
    frag_set_note(prev, pn);
}

// True when the held fragments run contiguously from 0 to dgram_len.
inline bool frag_complete(const pktbuf *head, uint16_t dgram_len)
{
    if (head == nullptr || frag_note_of(head).start != 0) return false;
    uint32_t reach = 0;
    for (const pktbuf *f = head; f != nullptr; f = frag_note_of(f).next) {
        if (frag_note_of(f).start != reach) return false;
        reach = frag_note_of(f).end;
    }
    return reach == dgram_len;
}

// Frees f and every fragment after it; returns the number of packet buffers released.
inline uint16_t frag_free_from(pktbuf *f)
{
    uint16_t released = 0;
    while (f != nullptr) {
        pktbuf *next = frag_note_of(f).next;
        released = uint16_t(released + pktbuf_free(f));
        f = next;
    }
    return released;
}

// The reassembly records of one IP version form a singly linked list through their `next`.

// Takes r out of the list at *head (nothing when it is not there).
template <class R>
void reass_unlink(R **head, R *r)
{
    for (R **pp = head; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == r) {
            *pp = r->next;
            return;
        }
    }
}

template <class R>
unsigned reass_count(const R *head)
{
    unsigned n = 0;
    for (const R *r = head; r != nullptr; r = r->next) ++n;
    return n;
}

// One reassembly tick: every record's timer runs down one step; a record whose timer had run out
// goes to expire(r), which may unlink and free it.
template <class R, class F>
void reass_tick(R *head, F &&expire)
{
    R *r = head;
    while (r != nullptr) {
        R *next = r->next;
        if (r->timer > 0) {
            --r->timer;
        } else {
            expire(r);
        }
        r = next;
    }
}
