// Sent-packet records ("packet_out").
//
// fnr_packet_out_t is one QUIC packet that the connection builds, sends and tracks until it is
// acknowledged, declared lost or dropped. Every record belongs to the connection's send queue
// (quic/transport/send_queue.h) and sits in exactly one list at a time: one of the queue's
// nine lists, one of a path's schedule lists or a path's reinjection list. Records are never
// freed while their connection lives: a finished record goes back to the queue's free list and
// is reused from there, with its buffer; the whole set is freed when the queue (and the paths'
// lists) are destroyed with the connection.
//
// Slabs. The queue makes its records FNR_PO_SLAB_RECORDS at a time: one heap block (a slab)
// holds that many records and, after them, their buffers, carved one by one as the queue needs
// a new record, so a growing connection makes one allocation per slab, not one per packet, and a
// record's buffer is never cleared. A slab counts its records still alive; destroying a record
// of a slab only lowers the count, and the slab goes back to the heap with its last record once
// the queue no longer carves from it (whichever goes last, the queue or a path's list).
// A queue that already holds FNR_PO_LARGE_SLAB_AFTER records (a bulk sender with a large window
// in flight) takes its next slabs large: FNR_PO_LARGE_SLAB_BYTES mapped on their own, aligned to
// that size and asked of the kernel as one huge page. A window of thousands of packets in flight
// is walked once per round trip by the acknowledgement and once by the sender reusing the
// records; on small pages each record and buffer of it also costs a page-table walk (in a guest,
// a nested one), which a few huge pages spare. When no large slab can be mapped, a small one
// is made instead.
//
// Families. A packet copied for retransmission, a PTO probe or reinjection becomes a copy of
// its origin, the first packet of the family: po_origin names the origin, never another copy,
// and the origin's po_origin_refs counts its live copies. An origin outlives its copies; it is
// given back only after the last copy went. Because records are reused, every record carries a
// generation number (po_gen) that changes each time it goes back to the free list, and a copy
// remembers its origin's generation: fnr_packet_out_origin() gives the origin only while it is
// still that packet, so a copy whose origin was dropped (a discarded number space, a reset
// stream) never touches the record that took its place. Code that follows po_origin should use
// fnr_packet_out_origin().
//
// PING records. An application PING is tracked by a fnr_ping_record_t that the connection
// allocates with calloc and keeps in its ping list. Each packet carrying the PING, and each copy
// of such a packet, holds one reference; giving a packet back drops its reference and frees the
// record (unlinking it from the connection's list) with the last one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_types.h"
#include "quic/transport/engine.h"

struct fnr_send_queue_t;

// Capacity of every record's buffer.
#define FNR_PACKET_OUT_BUF_CAP 1452
// Stream-related frames one packet records (the STREAM generator refuses a fourth).
#define FNR_PO_STREAM_FRAMES_MAX 3
// Extra room the ACK, ACK_MP and ACK_EXT generators may use beyond fnr_packet_out_remaining.
#define FNR_PO_ACK_EXTRA_ROOM 16
// Tail bytes kept free when forward error correction is on.
#define FNR_PO_FEC_RESERVED 12

// po_flag bits.
enum fnr_packet_out_flag_t : uint32_t {
    FNR_POF_IN_FLIGHT = 0x1,              // counted in bytes in flight (send control)
    FNR_POF_RETRANS = 0x2,                // sent from the lost list (counted, then cleared)
    FNR_POF_DCID_NOT_DONE = 0x4,          // written before DCID_OK; the header's DCID is rewritten
    FNR_POF_TLP = 0x10,                   // sent as a PTO probe (counted, then cleared)
    FNR_POF_STREAM_REF = 0x20,            // counted in its streams' unacknowledged-packet counts
    FNR_POF_RESEND_QUEUED = 0x40,         // a copy was queued on the lost or PTO-probe list
    FNR_POF_NOTIFY = 0x80,                // application PING whose acknowledgement is reported
    FNR_POF_RETRY_RESENT = 0x100,         // re-queued after a Retry
    FNR_POF_REINJECTED_ORIGIN = 0x200,    // origin of a reinjected copy
    FNR_POF_REINJECTED_REPLICA = 0x400,   // reinjected copy
    FNR_POF_IN_PATH_LIST = 0x800,         // waiting on a path schedule (or reinjection) list
    FNR_POF_IN_UNACK_LIST = 0x1000,       // counted in the send queue's unacknowledged count
    FNR_POF_QOS_OTHER_MARK = 0x4000,      // DATAGRAM of an "other" QoS level (with QOS_OTHER)
    FNR_POF_RELEASED = 0x8000,            // acknowledged or dropped; finished when met in a list
    FNR_POF_DIFF_PATH_ONLY = 0x10000,     // may be reinjected only on another path
    FNR_POF_PMTUD_PROBING = 0x20000,      // path-MTU probe
    FNR_POF_QOS_HIGH = 0x40000,           // DATAGRAM of QoS level below 3
    FNR_POF_QOS_PROBING = 0x80000,        // DATAGRAM of QoS level 7
    FNR_POF_SPURIOUS_COUNTED = 0x100000,  // already counted as a spurious loss
    FNR_POF_QOS_OTHER = 0x200000,         // DATAGRAM of any other QoS level
    FNR_POF_STREAM_FULL = 0x400000,       // last frame is a Length-less FIN-only STREAM frame
    FNR_POF_LOSS_COUNTED = 0x800000,      // origin: a copy sent on its path counted in the loss window
    FNR_POF_PAD_LIMITED = 0x1000000,      // padded to at most po_buf_size (an anti-amplification limit)
    FNR_POF_CWND_LIMITED = 0x2000000,     // sent with at least half the window in flight (send control)
    FNR_POF_LOST_PARKED = 0x4000000,      // on its path's lost list (send queue)
    FNR_POF_EXPEDITED = 0x8000000,        // DATAGRAM of QoS level FNR_DGRAM_QOS_EXPEDITE (high_pri)
};

// Records per (small) slab.
#define FNR_PO_SLAB_RECORDS 16u
// Records a queue holds before its new slabs are large ones, and a large slab's size (one huge
// page on x86-64 Linux).
#define FNR_PO_LARGE_SLAB_AFTER 512u
#define FNR_PO_LARGE_SLAB_BYTES (2u * 1024u * 1024u)

// Header of a slab; the records follow, FNR_PO_RECORD_STRIDE bytes apart, then their buffers,
// FNR_PO_BUF_STRIDE bytes apart.
struct fnr_po_slab_t {
    uint32_t live;      // records carved and not destroyed
    uint32_t carved;    // records carved so far (at most `records`)
    uint32_t open;      // the queue may still carve from it
    uint32_t marked;    // scratch mark of fnr_send_queue_trim_free
    uint32_t records;   // records it holds: FNR_PO_SLAB_RECORDS, or more in a large slab
    uint32_t large;     // mapped on its own (FNR_PO_LARGE_SLAB_BYTES) rather than from the heap
    uint8_t pad[40];    // the first record starts on a cache line
};

// The DATAGRAM writer's QoS classes (exactly one is set).
#define FNR_POF_QOS_CLASS_HIGH 0x40000u      // level below 3
#define FNR_POF_QOS_CLASS_PROBING 0x90000u   // level 7: QOS_PROBING | DIFF_PATH_ONLY
#define FNR_POF_QOS_CLASS_OTHER 0x204000u    // every other level

// po_path_flags bits: what binds a packet to po_path_id.
enum fnr_po_path_flag_t : uint16_t {
    FNR_PO_PATH_ACK = 0x1,          // carries an ACK of its path
    FNR_PO_PATH_VALIDATION = 0x2,   // PATH_CHALLENGE or PATH_RESPONSE for its path
    FNR_PO_PATH_PTO_PROBE = 0x4,    // PTO-probe copy for its path
    FNR_PO_PATH_REINJECTED = 0x8,
    FNR_PO_PATH_PMTUD = 0x10,
    FNR_PO_PATH_PING = 0x20,
    FNR_PO_PATH_DATAGRAM = 0x100,   // a DATAGRAM the application sent on a chosen path
};

// Bits that pin a packet to po_path_id (validation, reinjected, PMTUD).
#define FNR_PO_PATH_PIN_MASK 0x1au
// Bits a packet keeps when its bound path cannot carry it (drops ACK, PTO probe, reinjected,
// 0x80 and DATAGRAM).
#define FNR_PO_PATH_KEEP_MASK 0xfe72u

// A shared record of one application PING.
struct fnr_ping_record_t {
    fnr_list_head_t link;      // in the connection's ping list; self-linked when in none
    uint32_t ref_count;        // packets (and copies) that carry this PING
    uint32_t notified;         // the acknowledgement was reported to the application
};

// One stream-related frame of a packet. Positions count from the start of po_buf; they let
// the STREAM generator extend the last frame with contiguous data of the same stream.
struct fnr_po_stream_frame_t {
    uint64_t ps_stream_id;
    uint64_t ps_offset;
    uint32_t ps_length;
    uint32_t ps_type_offset;      // the frame's type byte
    uint32_t ps_length_offset;    // the frame's two-byte Length field
    uint8_t ps_has_data;
    uint8_t ps_is_fin;
    uint8_t ps_is_reset;
};

struct fnr_packet_out_t {
    uint64_t pkt_num;              // 0 until the send path assigns it
    uint32_t pns;                  // fnr_pkt_num_space_t of pkt_type (3 for none)
    uint32_t pkt_type;             // fnr_pkt_type_t
    fnr_list_head_t po_link;       // in whichever list holds the record; self-linked when in none
    uint8_t *po_buf;               // the record's own buffer (FNR_PACKET_OUT_BUF_CAP bytes)
    uint8_t *po_pn_pos;            // packet-number bytes in po_buf
    uint8_t *po_payload;           // first frame in po_buf
    fnr_packet_out_t *po_origin;   // first packet of the family when a copy; NULL in an origin
    uint64_t po_ping_user_data;    // application data of a PING (0 for the stack's own)
    uint8_t *po_padding;           // where PADDING begins; NULL when none
    uint64_t po_buf_cap;           // always FNR_PACKET_OUT_BUF_CAP
    uint32_t po_buf_size;          // usable size ("max_po_size"; a PMTUD probe's size)
    uint32_t po_sz;                // bytes written (header and frames)
    uint32_t po_enc_size;          // size after packet protection
    uint32_t po_ack_start;         // po_sz just before the ACK frame was written
    uint32_t po_flag;              // fnr_packet_out_flag_t
    uint64_t po_largest_ack;       // largest number the carried ACK acknowledges (0 when none)
    uint64_t po_sent_time;         // microseconds
    uint64_t po_frame_types;       // fnr_frame_type_bit_t set
    fnr_po_stream_frame_t po_stream_frames[FNR_PO_STREAM_FRAMES_MAX];
    uint32_t po_stream_frames_count;
    uint32_t po_origin_refs;       // live copies naming this record as origin
    uint32_t po_acked;             // this packet or one of its copies was acknowledged
    uint64_t delivered;            // delivery-rate snapshot at send time
    uint64_t delivered_time;
    uint64_t first_sent_time;
    uint8_t is_app_limited;
    uint64_t tx_in_flight;         // bytes in flight including this packet, at send time
    uint32_t lost;                 // the path's lost-packet count at send time
    uint64_t po_dgram_id;          // id of the DATAGRAM it carries
    uint32_t po_flow_hash;         // per-datagram flow hash (0 none, 0xffffffff never pin)
    uint8_t po_dscp;               // per-datagram DSCP hint
    uint16_t po_path_flags;        // fnr_po_path_flag_t
    uint64_t po_path_id;           // path it is bound to, or was scheduled and sent on
    uint32_t po_sched_bytes;       // size added to a path's scheduled bytes while on its list
    uint64_t po_stream_offset;     // stream send offset after the last STREAM data in it
    uint64_t po_stream_id;         // stream of the last STREAM data in it
    uint64_t po_probe_size;        // the connection's PMTUD probing size for this probe
    uint64_t po_reserved;          // tail bytes kept free (12 with FEC, else 0)
    fnr_ping_record_t *po_ping_record;  // shared record of an application PING, or NULL
    uint64_t po_sched_blocked_time;     // first time no path had congestion room (0 never)
    uint64_t po_cwnd_blocked_time;      // first time the congestion window held it back
    uint64_t po_pacing_blocked_time;    // first time pacing held it back
    uint64_t po_cid_seq;           // sequence of the CID a NEW_CONNECTION_ID/MP_NEW_CONN_ID announces, or
                                   // a RETIRE_CONNECTION_ID/MP_RETIRE_CONN_ID retires (each in its own packet)
    uint32_t po_cid_path_id;       // path id of that CID (0 for the frames without a path)
    uint64_t po_seq;               // sequence of the PATH_STATUS it carries
    uint64_t po_status_path_id;    // the path that PATH_STATUS is about (po_path_id: the one it left on)
    // Reuse bookkeeping, kept when the record is taken again.
    uint32_t po_gen;               // changes every time the record goes back to the free list
    uint32_t po_origin_gen;        // po_origin's po_gen when this copy was made
    // While on an unacknowledged list, also in its path's list of that space (the send queue's
    // per-path index); self-linked otherwise.
    fnr_list_head_t po_path_link;
    fnr_po_slab_t *po_slab;        // the slab holding the record; NULL for one of its own
};

// A slab's records lie side by side, each on its own cache lines, and their buffers side by
// side after them: walking records in flight does not step over their buffers.
#define FNR_PO_RECORD_STRIDE ((sizeof(fnr_packet_out_t) + 63u) & ~size_t{63})
#define FNR_PO_BUF_STRIDE ((FNR_PACKET_OUT_BUF_CAP + 63u) & ~size_t{63})

// The record that holds a list node.
inline fnr_packet_out_t *fnr_packet_out_from_link(fnr_list_head_t *node)
{
    return reinterpret_cast<fnr_packet_out_t *>(reinterpret_cast<uint8_t *>(node) -
                                                offsetof(fnr_packet_out_t, po_link));
}

// The record that holds a per-path unacknowledged-list node (po_path_link).
inline fnr_packet_out_t *fnr_packet_out_from_path_link(fnr_list_head_t *node)
{
    return reinterpret_cast<fnr_packet_out_t *>(reinterpret_cast<uint8_t *>(node) -
                                                offsetof(fnr_packet_out_t, po_path_link));
}

// fnr_packet_out_prefetch: starts loading every cache line of the record (not its buffer), for
// a walk that reads the record next: the records of a window in flight were last touched a
// round trip ago and lie wherever their slab put them, so each would otherwise stall the walk.
inline void fnr_packet_out_prefetch(const fnr_packet_out_t *po)
{
    const auto *rec = reinterpret_cast<const char *>(po);
    for (size_t off = 0; off < sizeof(fnr_packet_out_t); off += 64) {
        __builtin_prefetch(rec + off, 1, 3);
    }
    __builtin_prefetch(rec + sizeof(fnr_packet_out_t) - 1, 1, 3);
}

// fnr_packet_out_type_to_pns: INIT 0, HSK 1, 0RTT and SHORT_HEADER 2, any other type 3 (none).
uint32_t fnr_packet_out_type_to_pns(uint32_t pkt_type);

// fnr_packet_out_create: a zeroed record with its own FNR_PACKET_OUT_BUF_CAP-byte buffer,
// po_buf_cap set, po_buf_size = size, out of every list. NULL when memory is short. The send
// queue takes records through fnr_packet_out_get; this is its allocator.
fnr_packet_out_t *fnr_packet_out_create(uint32_t size);
// fnr_packet_out_destroy: frees the record with its buffer (NULL does nothing); a record of a
// slab leaves its slab, which goes with its last record once closed. Only the send queue and a
// path's list teardown call it, when the connection goes.
void fnr_packet_out_destroy(fnr_packet_out_t *po);

// fnr_packet_out_carve: a record like fnr_packet_out_create's, the next one of *slab; when
// *slab is NULL or fully carved, it is closed and a new slab takes its place: a large one when
// `held` (the records the caller already has) is at least FNR_PO_LARGE_SLAB_AFTER and one can be
// mapped, else a small one. NULL when memory is short.
fnr_packet_out_t *fnr_packet_out_carve(fnr_po_slab_t **slab, uint32_t size, uint64_t held = 0);
// fnr_packet_out_close_slab: nothing more is carved from slab (NULL does nothing); it goes back
// to the heap (or is unmapped) now when none of its records is alive, else with its last one.
void fnr_packet_out_close_slab(fnr_po_slab_t *slab);

// fnr_packet_out_get: a cleared record, in no list and not counted as used: the most recently
// freed record of the free list, warm in the cache (its buffer and capacity kept, every other field zero, the buffer's
// bytes left as they were), or a new one carved from the queue's slab when the free list is
// empty. po_buf_size is the queue's current packet size and po_reserved its reserved tail.
// NULL when memory is short.
fnr_packet_out_t *fnr_packet_out_get(fnr_send_queue_t *q);

// fnr_packet_out_get_and_insert_send: fnr_packet_out_get, then pkt_type = type, pns of the
// type, pkt_num 0, linked at the head of the send list and counted as used. NULL when memory
// is short.
fnr_packet_out_t *fnr_packet_out_get_and_insert_send(fnr_send_queue_t *q, uint32_t pkt_type);

// fnr_packet_out_copy: makes dst a copy of src: every field but dst's buffer pointer, src's
// first po_sz buffer bytes, the three buffer positions moved to the same offsets in dst's
// buffer. dst joins src's family (origin = src's origin, or src itself) and the origin's
// po_origin_refs rises; dst's own refs are 0. FNR_POF_IN_PATH_LIST, FNR_POF_IN_UNACK_LIST,
// FNR_POF_STREAM_REF (the family's stream count is the origin's) and FNR_POF_LOSS_COUNTED (the
// origin's own mark) are cleared in dst, the three
// blocked times zeroed, the PING record's count raised. dst's list links, generation and slab are its
// own; dst must be in no list.
void fnr_packet_out_copy(fnr_packet_out_t *dst, fnr_packet_out_t *src);

// fnr_packet_out_remove_ack_frame: when the packet carries ACK or ACK_MP, truncates it at
// po_ack_start (the ACK and anything written after it), clears both bits, FNR_PO_PATH_ACK and
// po_largest_ack.
void fnr_packet_out_remove_ack_frame(fnr_packet_out_t *po);

// fnr_packet_out_origin: the origin of a copy while it is still the packet the copy was made
// from; NULL for an origin and for a copy whose origin went back to the free list.
inline fnr_packet_out_t *fnr_packet_out_origin(const fnr_packet_out_t *po)
{
    fnr_packet_out_t *origin = po->po_origin;
    return origin != nullptr && origin->po_gen == po->po_origin_gen ? origin : nullptr;
}

// fnr_packet_out_drop_origin_ref: a copy gives up its place in its family: the origin's
// po_origin_refs drops by one (not below 0) and po_origin becomes NULL. Returns the origin
// when that was its last copy (the caller decides whether the origin can go), else NULL.
fnr_packet_out_t *fnr_packet_out_drop_origin_ref(fnr_packet_out_t *po);

// fnr_packet_out_can_use_path: false only when the packet is pinned (FNR_PO_PATH_PIN_MASK) to
// a path other than path_id.
bool fnr_packet_out_can_use_path(const fnr_packet_out_t *po, uint64_t path_id);

// What the scheduler does with a packet after fnr_packet_out_path_binding.
enum fnr_po_binding_t : uint32_t {
    FNR_PO_BINDING_FREE = 0,      // not bound (any more): the scheduler chooses a path
    FNR_PO_BINDING_PATH = 1,      // goes on its bound path's list
    FNR_PO_BINDING_WAIT = 2,      // stays where it is in this scheduling pass (path frozen)
    FNR_PO_BINDING_DROP = 3,      // path gone: the caller unlinks it and gives it back
};

// The facts about the bound path that the binding rule needs.
struct fnr_po_path_view_t {
    uint32_t exists;       // a path with id po_path_id exists
    uint32_t usable;       // its state is init, validating or active
    uint32_t frozen;       // its application status is frozen
};

// fnr_packet_out_path_binding: the binding rule applied to po (path flags adjusted in place):
// no path flags: FREE. Only FNR_PO_PATH_ACK on a packet with ACK_MP while `relaxed`: flags
// cleared, FREE. A usable, unfrozen path: PATH. A usable frozen path: flags reduced to
// FNR_PO_PATH_KEEP_MASK, WAIT when bits remain, else FREE. A missing or closing path: flags
// reduced the same way, DROP when bits remain, else FREE. Whenever FNR_PO_PATH_ACK is taken
// off, po_largest_ack becomes 0: the ACK it carries is of the path it was bound to, and the
// path that now sends it must not trim its own receive record by that number. The path code
// wraps this as fnr_packet_out_check_path_binding (connection, packet, out path).
fnr_po_binding_t fnr_packet_out_path_binding(fnr_packet_out_t *po, bool relaxed, const fnr_po_path_view_t *path);

// fnr_packet_out_can_append: whether frames of a packet of type pkt_type for the path
// (path_id, its status_flags word) may be added to po: false when the type differs, po carries
// ACK, ACK_MP or FEC_REPAIR, or the path's status_flags are nonzero and po belongs to another
// path; otherwise true exactly when FNR_POF_STREAM_FULL is clear.
bool fnr_packet_out_can_append(const fnr_packet_out_t *po, uint64_t path_id, uint32_t path_status_flags,
                               uint32_t pkt_type);

// fnr_packet_out_remaining: po_buf_size - po_sz - po_reserved (0 when that would be negative).
uint64_t fnr_packet_out_remaining(const fnr_packet_out_t *po);
// fnr_packet_out_remaining_for_ack: fnr_packet_out_remaining + 16.
uint64_t fnr_packet_out_remaining_for_ack(const fnr_packet_out_t *po);

// fnr_packet_out_recycle_if_empty: a packet without frames (po_frame_types 0) leaves its list
// and goes back to the free list; a packet with any frame is left alone. Returns 1 when it was
// given back, else 0.
int fnr_packet_out_recycle_if_empty(fnr_send_queue_t *q, fnr_packet_out_t *po);

// fnr_packet_out_release_with_origin: marks po FNR_POF_RELEASED and gives back what its family
// allows. A copy: the origin is marked too and loses one reference; when it has no copies left
// and is not in flight it leaves its list and goes back (an in-flight origin stays, marked, for
// the acknowledgement or loss walk, which takes it out of flight and finishes it); then the copy
// leaves its list and goes back: 1. An origin with live copies stays: 0. An origin without
// copies leaves its list and goes back: 1. "Its list" is whichever holds it (fnr_send_queue_unlink).
int fnr_packet_out_release_with_origin(fnr_send_queue_t *q, fnr_packet_out_t *po);

// fnr_packet_out_ping_unref: drops po's reference on its PING record: the record is unlinked
// and freed when the count is below 2, else the count drops; po's pointer is cleared.
void fnr_packet_out_ping_unref(fnr_packet_out_t *po);
