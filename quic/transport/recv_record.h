// Receive-side bookkeeping of one path: the packet numbers received per number space (from
// which ACK frames are built), the record of our own ACK-carrying packets (which lets us forget
// numbers the peer has seen acknowledged), and the ring of receive times reported in ACK_EXT.
//
// A receive record keeps at most 64 disjoint ranges, highest first. Numbers below `del_from`
// were forgotten on purpose; when the record is full, the lowest ranges are dropped and their
// numbers are forgotten too. `fnr_recv_record_add` says truthfully which of these a packet number
// is, so the receive path can drop duplicates and forgotten numbers before their frames run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/ring_array.h"

#define FNR_RECV_RECORD_MAX_RANGES 64

struct fnr_pktno_range_t {
    uint64_t low;
    uint64_t high;
};

struct fnr_pktno_range_node_t {
    fnr_pktno_range_node_t *prev;
    fnr_pktno_range_node_t *next;
    fnr_pktno_range_t range;
};

// Ranges are linked from `ranges` (a circular list head) highest first.
struct fnr_recv_record_t {
    fnr_pktno_range_node_t ranges;
    uint64_t del_from;
    int32_t count;
};

enum fnr_recv_record_result_t : int {
    FNR_RECV_RECORD_NEW = 0,       // recorded
    FNR_RECV_RECORD_DUP = 1,       // already received
    FNR_RECV_RECORD_NOMEM = 2,     // could not be recorded; record unchanged
    FNR_RECV_RECORD_FORGOTTEN = 3, // below what the record still remembers: may be a duplicate
};

void fnr_recv_record_init(fnr_recv_record_t *rr);

// fnr_recv_record_add: records pn. Returns one of fnr_recv_record_result_t.
[[nodiscard]] int fnr_recv_record_add(fnr_recv_record_t *rr, uint64_t pn);

// fnr_recv_record_seen: whether fnr_recv_record_add(rr, pn) would refuse pn as not new: pn is
// recorded, below del_from, or below every range of a full record and not adjacent to the lowest
// (a number the record cannot hold is treated as already seen, so a replay of it never counts
// as new however often it comes).
[[nodiscard]] bool fnr_recv_record_seen(const fnr_recv_record_t *rr, uint64_t pn);

// fnr_recv_record_del: forgets every number below bound (when bound >= del_from).
void fnr_recv_record_del(fnr_recv_record_t *rr, uint64_t bound);

// fnr_recv_record_largest: the highest received number, 0 when empty.
inline uint64_t fnr_recv_record_largest(const fnr_recv_record_t *rr)
{
    return rr->ranges.next == &rr->ranges ? 0 : rr->ranges.next->range.high;
}

void fnr_recv_record_destroy(fnr_recv_record_t *rr);

// fnr_recv_record_move: dst takes src's ranges, del_from and count; src is left empty.
void fnr_recv_record_move(fnr_recv_record_t *dst, fnr_recv_record_t *src);

// fnr_recv_record_print: "#high-low#high-low#high-low#v0429" for the three highest ranges
// (0-0 for missing ones). Returns the text length (snprintf semantics).
int fnr_recv_record_print(const fnr_recv_record_t *rr, char *buf, size_t size);

// Walk helpers for the ACK writer: the first (highest) range and the next lower one, NULL at end.
const fnr_pktno_range_node_t *fnr_recv_record_first(const fnr_recv_record_t *rr);
const fnr_pktno_range_node_t *fnr_recv_record_next(const fnr_recv_record_t *rr,
                                                   const fnr_pktno_range_node_t *node);

// ---- sent-ACK record ------------------------------------------------------------------------

struct fnr_ack_sent_entry_t {
    uint64_t pkt_num; // a packet that carried an ACK
    uint64_t largest; // the largest number that ACK acknowledged
};

struct fnr_ack_sent_record_t {
    fnr_ring_array_t *ack_sent; // newest first, capacity 8, never grown
    uint64_t last_time;
};


[[nodiscard]] int fnr_ack_sent_record_init(fnr_ack_sent_record_t *record);
void fnr_ack_sent_record_destroy(fnr_ack_sent_record_t *record);
void fnr_ack_sent_record_reset(fnr_ack_sent_record_t *record);

// fnr_ack_sent_record_add: remembers {pkt_num, largest} unless the last entry is younger than
// interval. Returns 0, or -1 when no slot could be taken.
[[nodiscard]] int fnr_ack_sent_record_add(fnr_ack_sent_record_t *record, uint64_t pkt_num, uint64_t largest,
                                          uint64_t interval, uint64_t now);

// fnr_ack_sent_record_on_ack: given the ranges of a received ACK (highest first), returns the
// largest number acknowledged by the newest of our ACK-carrying packets that the peer
// acknowledged (dropping it and older entries), or 0.
uint64_t fnr_ack_sent_record_on_ack(fnr_ack_sent_record_t *record, const fnr_pktno_range_t *ranges,
                                    size_t range_count);

// ---- receive timestamps ---------------------------------------------------------------------

#define FNR_RECV_TS_SLOTS 64

struct fnr_recv_timestamps_t {
    uint32_t head;
    uint32_t tail;
    int32_t count;
    uint64_t next_pn;
    uint64_t times[FNR_RECV_TS_SLOTS];
    uint64_t pns[FNR_RECV_TS_SLOTS];
    uint64_t gaps;
    uint8_t first;
    uint8_t report_pending;
};

fnr_recv_timestamps_t *fnr_recv_timestamps_create();
void fnr_recv_timestamps_destroy(fnr_recv_timestamps_t *ring);
void fnr_recv_timestamps_add(fnr_recv_timestamps_t *ring, uint64_t pn, uint64_t recv_time);
int fnr_recv_timestamps_count(const fnr_recv_timestamps_t *ring);
// fnr_recv_timestamps_get: entry i after the oldest. Returns 1, or 0 beyond the entries held.
int fnr_recv_timestamps_get(const fnr_recv_timestamps_t *ring, int i, uint64_t *pn, uint64_t *recv_time);
int fnr_recv_timestamps_size_estimate(const fnr_recv_timestamps_t *ring);
void fnr_recv_timestamps_clear(fnr_recv_timestamps_t *ring);
void fnr_recv_timestamps_set_report_pending(fnr_recv_timestamps_t *ring, uint8_t value);
