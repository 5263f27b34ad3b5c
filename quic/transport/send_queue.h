// The connection's send queue ("sndq").
//
// The queue owns every sent-packet record of its connection (quic/transport/packet_out.h) and
// keeps each in exactly one list: the queue's nine (send, high_pri, the three unacked lists,
// lost, free, buffered_1rtt, pto_probe), or one of a path's four schedule lists or its
// reinjection list. Records are never freed while the connection lives; they go back to
// free_list and are reused from its head (the most recently freed first, the warmest in the cache).
//
// List order. Every list is a ring through po_link. Inserting operations link at the head
// (right after the list head), except fnr_send_queue_move_to_tail and the unacknowledged
// lists: an unacknowledged list is kept in send order, OLDEST AT THE HEAD, NEWEST AT THE TAIL
// (fnr_send_queue_insert_unacked links at the tail). One list per number space holds the
// packets of every path interleaved; walked from the head, the packets of any one path come in
// rising packet-number order.
//
// Per-path index. Each record on an unacknowledged list is also linked, through po_path_link,
// into the list of its path (po_path_id when it joined) and number space, in the same order. The
// acknowledgement and loss walks of one path take that list
// (fnr_send_queue_path_unacked), start at its head and stop at the first packet above the
// largest acknowledged number: their cost does not grow with the packets other paths have in
// flight. A packet declared lost whose retransmission is queued (an origin with live copies)
// leaves that list for its path's lost list of the space (fnr_send_queue_park_lost), in the same
// order: it is no longer in flight and only its copies' acknowledgement (or its own, late) can
// finish it, so loss detection need not step over it again, and the acknowledgement walk looks
// there only for packets the ACK's ranges cover. It stays on the number space's list, flagged
// and counted, as before. The lists live in small per-path entries the queue allocates on a path's first tracked
// packet; an entry whose lists are empty is reused for the next new path, so there are never
// more entries than paths with packets in flight at one time (plus one).
//
// Counters: sndq_packets_free is the length of free_list, sndq_packets_used the records
// taken from it and not yet returned (every record in another list), sndq_packets_in_unacked_list
// the records flagged FNR_POF_IN_UNACK_LIST. fnr_send_queue_check_invariants (debug builds)
// checks all of it.
//
// The queue does not know the connection's other parts. What it needs of them (leaving a path
// list, the paths' lists, bytes in flight) comes through fnr_send_queue_hooks_t, which the
// connection sets; every hook is optional. Connection errors are the caller's: an operation that
// would raise one returns its code (-603, -613) and the caller raises the connection error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/transport/engine.h"
#include "quic/transport/packet_out.h"

struct fnr_conn_t;

// Limit on sndq_packets_used when the setting send_queue_max_packets is 0.
#define FNR_SNDQ_DEFAULT_MAX_PACKETS 18000
// More unacknowledged packets than this raise connection error 613.
#define FNR_SNDQ_MAX_UNACKED 100000

// A path list as the queue sees it.
struct fnr_send_queue_path_list_t {
    fnr_list_head_t *head;
    const char *name;     // "path_send", "path_high_pri", "path_lost", "path_pto_probe", "path_reinj"
    uint32_t index;       // schedule-list index 0 send, 1 high_pri, 2 lost, 3 pto_probe; 4 reinjection
};
#define FNR_SNDQ_PATH_LIST_REINJ 4

using fnr_send_queue_path_list_fn = void (*)(void *arg, const fnr_send_queue_path_list_t *list);

// What the queue asks of the rest of the connection. ctx is handed back to every hook.
struct fnr_send_queue_hooks_t {
    void *ctx;
    // po (FNR_POF_IN_PATH_LIST set) leaves the path list that holds it (the path po_path_id):
    // the path's scheduled bytes are corrected and the flag cleared.
    void (*path_list_remove)(void *ctx, fnr_packet_out_t *po);
    // Calls fn(arg, list) for each schedule list and the reinjection list of every path, in
    // path creation order. fn may unlink packets from the list it is given.
    void (*for_each_path_list)(void *ctx, fnr_send_queue_path_list_fn fn, void *arg);
    // A dropped unacknowledged packet leaves bytes in flight and, with stream_refs, its
    // streams' unacknowledged-packet counts.
    void (*unacked_dropped)(void *ctx, fnr_packet_out_t *po, bool stream_refs);
    // Bytes in flight and congestion window of the initial path, for the drop log lines.
    void (*ctl_numbers)(void *ctx, uint32_t *inflight, uint64_t *cwnd);
};

// A parked lost packet as the lost index holds it: the entry is stale once the record left the
// lost list (FNR_POF_LOST_PARKED cleared) or was given back (po_gen changed).
struct fnr_sndq_lost_ref_t {
    uint64_t pkt_num;
    fnr_packet_out_t *po;
    uint32_t gen;
};
// The parked packets of one path and space by packet number, refs[head..n) in rising order, so
// that an ACK range finds the ones it covers by binary search; stale entries are dropped from
// the front and compacted away when they are the majority.
struct fnr_sndq_lost_index_t {
    fnr_sndq_lost_ref_t *refs;
    uint32_t head;
    uint32_t n;
    uint32_t cap;
    uint32_t live;                        // records on the lost list
};

// One path's unacknowledged lists (records linked through po_path_link), oldest at the head.
struct fnr_sndq_path_unacked_t {
    uint64_t path_id;
    uint64_t count;                       // records on the lists (lost ones included)
    fnr_list_head_t lists[FNR_PNS_N];
    fnr_list_head_t lost[FNR_PNS_N];      // parked lost origins, rising packet numbers
    fnr_sndq_lost_index_t lost_idx[FNR_PNS_N];
};

struct fnr_send_queue_t {
    fnr_conn_t *conn;                          // owning connection (opaque here)
    fnr_list_head_t send_list;                 // "send": packets being built or waiting
    fnr_list_head_t high_pri_list;             // "high_pri": control frames, high-priority streams
    fnr_list_head_t unacked_list[FNR_PNS_N];   // per number space, oldest at the head
    fnr_list_head_t lost_list;                 // "lost": copies of lost packets
    fnr_list_head_t free_list;                 // records for reuse
    fnr_list_head_t buffered_1rtt_list;        // 1-RTT packets written before 1-RTT may be sent
    fnr_list_head_t pto_probe_list;            // "pto_probe": PTO-probe copies
    uint64_t sndq_packets_in_unacked_list;
    uint64_t sndq_packets_used;
    uint64_t sndq_packets_used_bytes;          // printed only; stays 0
    uint64_t sndq_packets_free;
    uint64_t sndq_max_packets;                 // limit on sndq_packets_used
    uint8_t sndq_full;                         // a stream or datagram write found the queue full
    // Set at creation and by the connection.
    fnr_log_t *log;
    fnr_send_queue_hooks_t hooks;
    uint32_t sndq_po_size;                     // the connection's current packet size
    uint32_t sndq_po_reserved;                 // tail bytes a new packet keeps free
    uint64_t sndq_packets_total;               // records allocated (used + free while quiet)
    // Per-path index of the unacknowledged lists: sndq_path_unacked_n entries, each allocated on
    // its own (list heads must not move), the last one found remembered.
    fnr_sndq_path_unacked_t **sndq_path_unacked;
    uint32_t sndq_path_unacked_n;
    uint32_t sndq_path_unacked_cap;
    fnr_sndq_path_unacked_t *sndq_path_unacked_last;
    fnr_po_slab_t *sndq_slab;                  // the slab new records are carved from
};

// fnr_send_queue_create: an empty queue: counters 0, sndq_full 0, every list empty,
// sndq_max_packets = max_packets or 18000 when 0, new packets of po_size usable bytes keeping
// 12 bytes free when fec_on is nonzero. NULL when memory is short.
fnr_send_queue_t *fnr_send_queue_create(fnr_conn_t *conn, fnr_log_t *log, uint64_t max_packets, uint32_t po_size,
                                        uint32_t fec_on);
// fnr_send_queue_destroy: frees every record of the nine lists (free list included) and the
// queue. Records still on paths' lists are the paths' to free (fnr_send_queue_free_packets).
void fnr_send_queue_destroy(fnr_send_queue_t *q);

// fnr_send_queue_set_hooks: installs the connection's hooks (copied).
void fnr_send_queue_set_hooks(fnr_send_queue_t *q, const fnr_send_queue_hooks_t *hooks);
// fnr_send_queue_set_packet_size: the usable size of packets taken from now on (the
// connection's "max_po_size"; call it whenever that changes).
void fnr_send_queue_set_packet_size(fnr_send_queue_t *q, uint32_t po_size);

// fnr_send_queue_trim_free: gives free records back beyond `keep`, least recently freed first,
// but only while the queue holds no record in use: then no copy can still name a free record as
// its origin, and nothing else keeps one. Records go by whole slabs, so that the memory goes
// too: the small slabs of the most recently freed records are kept until they hold `keep`
// records, every record of the other slabs (every large one among them) goes. A peak (a burst,
// a flood of control frames) so leaves at most `keep` + FNR_PO_SLAB_RECORDS - 1 records behind
// once the connection is quiet.
// Returns the records freed.
uint64_t fnr_send_queue_trim_free(fnr_send_queue_t *q, uint64_t keep);

// fnr_send_queue_free_packets: destroys every record of one list (a path's lists when the
// connection goes). The queue's counters are not touched.
void fnr_send_queue_free_packets(fnr_list_head_t *list);
// fnr_send_queue_recycle_list: moves every record of one list to the head of free_list
// (PING references dropped, list flags cleared, used - 1 each but not below 0, free + 1 each).
// Path lists: the path resets its scheduled bytes itself.
void fnr_send_queue_recycle_list(fnr_send_queue_t *q, fnr_list_head_t *list);
// fnr_send_queue_recycle_all: recycles the eight lists other than free_list; then
// sndq_packets_in_unacked_list, sndq_packets_used and sndq_packets_used_bytes are 0.
void fnr_send_queue_recycle_all(fnr_send_queue_t *q);
// fnr_send_queue_drop_packets: the close step's part of the queue: logs the counters, recycles
// all eight lists and then every path list (each record leaving through path_list_remove).
// Clearing the paths' bytes in flight is the paths' own step.
void fnr_send_queue_drop_packets(fnr_send_queue_t *q);

// fnr_send_queue_is_empty: send, high_pri, the three unacked, lost, buffered_1rtt and pto_probe
// lists and the four schedule lists of every path are empty.
bool fnr_send_queue_is_empty(fnr_send_queue_t *q);
// fnr_send_queue_can_write: sndq_packets_used below sndq_max_packets.
bool fnr_send_queue_can_write(const fnr_send_queue_t *q);
// fnr_send_queue_get_unsent_packets_num: used - unacked; 0 (with an error log line) when the
// unacknowledged count is the larger.
uint64_t fnr_send_queue_get_unsent_packets_num(fnr_send_queue_t *q);

// fnr_send_queue_get_packet_out: the newest send-list packet of pkt_type with at least `need`
// bytes remaining, else a new packet from fnr_packet_out_get_and_insert_send. NULL when memory
// is short.
fnr_packet_out_t *fnr_send_queue_get_packet_out(fnr_send_queue_t *q, uint64_t need, uint32_t pkt_type);
// fnr_send_queue_get_packet_out_for_stream: reuses the head packet of high_pri_list (high_pri)
// or send_list when it has pkt_type, `need` bytes, one or two stream records the last of which
// is stream_id, and no FEC frame; otherwise a new packet (moved to the head of high_pri_list for
// a high-priority stream). A new 0-RTT packet raises *zero_rtt_count (when given). NULL when
// memory is short.
fnr_packet_out_t *fnr_send_queue_get_packet_out_for_stream(fnr_send_queue_t *q, uint64_t need, uint32_t pkt_type,
                                                           uint64_t stream_id, bool high_pri,
                                                           uint32_t *zero_rtt_count);

// ---- list primitives (po_link stays self-linked while a record is in no list) ----------------

// fnr_send_queue_insert_packet: links po (in no list) at the head of list; used + 1.
void fnr_send_queue_insert_packet(fnr_packet_out_t *po, fnr_list_head_t *list, fnr_send_queue_t *q);
// fnr_send_queue_remove_packet: unlinks po from whatever list holds it; no counter changes.
void fnr_send_queue_remove_packet(fnr_packet_out_t *po);
// fnr_send_queue_add_packet: links po (in no list) at the head of list; no counter changes.
void fnr_send_queue_add_packet(fnr_packet_out_t *po, fnr_list_head_t *list);
// fnr_send_queue_remove_used: unlinks po; used - 1.
void fnr_send_queue_remove_used(fnr_packet_out_t *po, fnr_send_queue_t *q);
// fnr_send_queue_insert_free: drops po's PING reference and links it (in no list) at the head
// of free_list; used - 1 (not below 0), free + 1. The record's generation changes.
void fnr_send_queue_insert_free(fnr_packet_out_t *po, fnr_send_queue_t *q);
// fnr_send_queue_remove_free: unlinks po from free_list; free - 1.
void fnr_send_queue_remove_free(fnr_packet_out_t *po, fnr_send_queue_t *q);
// fnr_send_queue_move_to_head / _move_to_tail: unlinks po and links it at the head / tail of
// list; no counter changes.
void fnr_send_queue_move_to_head(fnr_packet_out_t *po, fnr_list_head_t *list);
void fnr_send_queue_move_to_tail(fnr_packet_out_t *po, fnr_list_head_t *list);
// fnr_send_queue_move_to_high_pri: unlinks po and links it at the head of high_pri_list.
void fnr_send_queue_move_to_high_pri(fnr_packet_out_t *po, fnr_send_queue_t *q);

// fnr_send_queue_insert_unacked: links a sent packet (out of every path list) at the TAIL of
// the unacknowledged list given (that of its number space), so the list stays oldest-first,
// and at the tail of its path's list of that space; unless it already had
// FNR_POF_IN_UNACK_LIST, sets the flag and counts it. Returns 0, or -613 when the count now
// exceeds 100000 (the packet stays tracked; the caller raises connection error 613), or -603
// when no entry for a new path could be allocated (the packet is on the number space's list
// only, and the caller raises connection error 603).
[[nodiscard]] int fnr_send_queue_insert_unacked(fnr_packet_out_t *po, fnr_list_head_t *list, fnr_send_queue_t *q);
// fnr_send_queue_path_unacked: the head of path_id's list of number space pns (records linked
// through po_path_link: fnr_packet_out_from_path_link), or NULL when no packet of that path is
// tracked. The head stays valid while its list is not empty and until a packet of a path
// without entry is next tracked.
fnr_list_head_t *fnr_send_queue_path_unacked(fnr_send_queue_t *q, uint64_t path_id, uint32_t pns);
// fnr_send_queue_path_lost: the head of path_id's lost list of number space pns (parked lost
// origins, rising packet numbers, linked through po_path_link), or NULL as above.
fnr_list_head_t *fnr_send_queue_path_lost(fnr_send_queue_t *q, uint64_t path_id, uint32_t pns);
// fnr_send_queue_lost_in_range: calls fn(arg, po) for each parked packet of path_id and pns
// numbered low..high, in rising order. fn must not give records back.
using fnr_send_queue_lost_fn = void (*)(void *arg, fnr_packet_out_t *po);
void fnr_send_queue_lost_in_range(fnr_send_queue_t *q, uint64_t path_id, uint32_t pns, uint64_t low, uint64_t high,
                                  fnr_send_queue_lost_fn fn, void *arg);
// fnr_send_queue_park_lost: po, declared lost and on its path's list of its number space, moves
// to that path's lost list, in packet-number order, when it is an origin with live copies (its
// retransmission is queued); anything else stays where it is. Returns true when moved.
bool fnr_send_queue_park_lost(fnr_send_queue_t *q, fnr_packet_out_t *po);
// fnr_send_queue_fix_path_iterator: a walk of a per-path list saved *next before giving a
// record back; when that record has left the unacknowledged lists meanwhile (it was the origin
// of the one given back), the walk goes on from the head.
void fnr_send_queue_fix_path_iterator(fnr_list_head_t **saved_next, fnr_list_head_t *head);
// fnr_send_queue_remove_unacked: unlinks po (from its path's list too); when flagged, clears the flag and uncounts it
// (a count already at 0 is left with the flag, and logged).
void fnr_send_queue_remove_unacked(fnr_packet_out_t *po, fnr_send_queue_t *q);
// fnr_send_queue_unlink: po leaves whichever list holds it: a path list through the
// path_list_remove hook, an unacknowledged list with fnr_send_queue_remove_unacked, any other
// plainly. No used/free counter changes.
void fnr_send_queue_unlink(fnr_packet_out_t *po, fnr_send_queue_t *q);

// ---- copies ----------------------------------------------------------------------------------

// fnr_send_queue_copy_to_lost: copies a lost packet into a fresh record for retransmission:
// without its ACK, without FNR_PO_PATH_PTO_PROBE, FNR_POF_RESEND_QUEUED,
// FNR_POF_SPURIOUS_COUNTED and FNR_POF_IN_FLIGHT (a copy is not in flight until sent); linked at the head of lost_list (used + 1). With `mark` the lost
// packet gets FNR_POF_RESEND_QUEUED. Returns 0, or -603 when no record could be had (nothing
// queued; the caller raises connection error 603).
[[nodiscard]] int fnr_send_queue_copy_to_lost(fnr_packet_out_t *po, fnr_send_queue_t *q, bool mark);
// fnr_send_queue_copy_to_probe: the same for a PTO probe: the copy gets FNR_PO_PATH_PTO_PROBE
// and po_path_id = path_id and goes to the head of pto_probe_list; the source always gets
// FNR_POF_RESEND_QUEUED. Returns 0 or -603 as above.
[[nodiscard]] int fnr_send_queue_copy_to_probe(fnr_packet_out_t *po, fnr_send_queue_t *q, uint64_t path_id);

// ---- drops -----------------------------------------------------------------------------------
// A dropped record goes to the free list. A dropped copy first gives up its origin reference
// (fnr_packet_out_drop_origin_ref), so an origin that survives the drop can still be finished.

// fnr_send_queue_drop_packets_with_type: drops every packet of the type's number space: all of
// that space's unacknowledged list (whatever their type; out of flight and streams' counts
// through unacked_dropped), then the packets of that type on high_pri, send, lost and pto_probe
// and on the four schedule lists of every path. buffered_1rtt_list is not searched. Returns the
// number dropped, or -611 (logged "|illegal packet type|") for a type without number space.
[[nodiscard]] int fnr_send_queue_drop_packets_with_type(fnr_send_queue_t *q, uint32_t pkt_type);
// fnr_send_queue_drop_packets_from_list_with_type: drops the packets of pkt_type on one list;
// `in_path_list` when the list is a path's (records leave it through path_list_remove). `name`
// goes into the log line. Returns the number dropped.
int fnr_send_queue_drop_packets_from_list_with_type(fnr_send_queue_t *q, uint32_t pkt_type, fnr_list_head_t *list,
                                                    const char *name, bool in_path_list);
// fnr_send_queue_drop_0rtt_packets: drops every 0-RTT packet of the application unacked list
// (out of flight; of the streams' counts only when not a copy), send, lost and pto_probe, and
// of every path's send, lost and pto_probe lists. Returns the number dropped.
int fnr_send_queue_drop_0rtt_packets(fnr_send_queue_t *q);
// fnr_send_queue_packet_only_stream: po carries nothing but ACK, STREAM, ACK_MP and FEC_SID,
// its first stream record has data and every record in use names stream_id.
bool fnr_send_queue_packet_only_stream(const fnr_packet_out_t *po, uint64_t stream_id);
// fnr_send_queue_drop_stream_frame_packets: drops the packets that carry only stream_id's data
// (fnr_send_queue_packet_only_stream) from the application unacked list (out of flight), send,
// lost and pto_probe, and every path's send, lost and pto_probe lists. Returns the number.
int fnr_send_queue_drop_stream_frame_packets(fnr_send_queue_t *q, uint64_t stream_id);

#ifndef NDEBUG
// fnr_send_queue_check_invariants: checks the queue and the paths' lists (through the hooks):
// every ring well linked; every record in exactly one list, their number equal to
// sndq_packets_total; free and used counts; FNR_POF_IN_UNACK_LIST exactly on the unacked lists
// and counted; FNR_POF_IN_PATH_LIST exactly on path lists; per path, rising packet numbers along
// each unacked list; buffer positions and sizes within the buffer; each live origin's
// po_origin_refs equal to its live copies; each PING record's count equal to the records naming
// it. Returns 0, or -611 with the first violation described in why (when given).
[[nodiscard]] int fnr_send_queue_check_invariants(fnr_send_queue_t *q, char *why, size_t why_len);
#endif
