// The QPACK encoder of one HTTP/3 connection: compresses the header lists the connection sends
// into encoded field sections, and writes the encoder-stream instructions that keep the peer
// decoder's dynamic table in step with its own.
//
// Policy:
// - a header is looked up in the static table first (a full static match is taken at once), then
//   in the dynamic table; the better match wins, the static one on a tie;
// - entries are inserted only when small against the capacity: a name up to 1/16 of it, a whole
//   entry up to 3/4, so one large header cannot flush the table;
// - the values of "authorization", of "cookie" shorter than 20 bytes and of fields flagged
//   never-index-value never enter the dynamic table and are sent with the N bit; they are never
//   sent as a full dynamic match either, so a guessed value planted by another field cannot be
//   confirmed through the section's size;
// - a stream may block only while the peer's blocked-streams limit allows it; otherwise the
//   section refers only to entries the peer has acknowledged and inserts nothing;
// - an entry about to be evicted (draining) is duplicated rather than referred to.
//
// Every field section that refers to the dynamic table stays unacknowledged until the peer's
// Section Acknowledgment or Stream Cancellation; the oldest entry any of them names (min_ref) is
// never evicted.
//
// A peer that never acknowledges must not make the encoder hold ever more: the streams that may
// block are capped locally (FNR_QPACK_ENC_MAX_BLOCKED_STREAMS, whatever the peer announced), and
// once FNR_QPACK_ENC_MAX_UNACK_SECTIONS sections are outstanding new sections use the static
// table and literals only, so they need no record. Every walk of the blocked list and the
// outstanding sections is therefore bounded by these constants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/byte_buf.h"
#include "quic/common/log.h"
#include "quic/http3/h3_headers.h"
#include "quic/http3/qpack/dynamic_table.h"

#define FNR_QPACK_ENC_MAX_BLOCKED_STREAMS 64   // streams that may block, at most
#define FNR_QPACK_ENC_MAX_UNACK_SECTIONS 1024  // outstanding sections that refer to the table, at most

// A field section still waiting for the peer's acknowledgment; the list runs newest first.
struct fnr_unack_section_t {
    uint64_t stream_id;
    uint64_t min_index;        // smallest absolute index it refers to, FNR_DTABLE_NO_REF for none
    uint64_t ric;              // its Required Insert Count
    fnr_unack_section_t *next; // older
    fnr_unack_section_t *prev; // newer
};

// A stream whose sections may refer to entries the peer has not acknowledged yet.
struct fnr_blocked_stream_t {
    uint64_t stream_id;
    uint64_t ric;
    fnr_blocked_stream_t *next;
};

// Insertion decisions.
enum : uint8_t {
    FNR_ENC_INSERT_NONE = 0,
    FNR_ENC_INSERT_NAME = 1,       // the name with an empty value
    FNR_ENC_INSERT_NAME_REF = 2,   // name and value, with a reference to the name
    FNR_ENC_INSERT_NAME_VALUE = 3, // name and value, both literal
};

// How the encoder will represent one header.
struct fnr_field_line_rep_t {
    fnr_http_header_t *header;
    uint8_t is_static;   // the reference is to the static table
    uint8_t never_index; // N of the line
    uint8_t ref;         // FNR_HTTP_HEADER_REF_*: none, name, name and value
    uint64_t index;      // static index or absolute dynamic index
    uint32_t token;      // name token
    uint8_t decision;    // FNR_ENC_INSERT_*
};

// Working record of one field section.
struct fnr_efs_info_t {
    uint64_t base;      // the table's insert count when encoding starts
    uint64_t ric;       // Required Insert Count
    uint64_t min_index; // smallest dynamic index referred, FNR_DTABLE_NO_REF for none
    size_t count;
    fnr_field_line_rep_t *reps;
};

struct fnr_encoder_t {
    fnr_dtable_t *dtable;
    uint64_t capacity;                 // table capacity in use
    uint64_t max_entries;              // the peer decoder's maximum capacity / 32; 0 until set
    fnr_unack_section_t *unack_head;   // newest
    fnr_unack_section_t *unack_tail;   // oldest
    uint64_t unack_count;              // sections on that list
    uint64_t min_ref;                  // FNR_DTABLE_NO_REF when no section refers to the table
    uint64_t krc;                      // Known Received Count
    uint64_t max_blocked_streams;      // the peer's limit capped at FNR_QPACK_ENC_MAX_BLOCKED_STREAMS; 0 until set
    uint64_t blocked_count;
    fnr_blocked_stream_t *blocked;
    double name_ratio;                 // 0.0625
    double name_value_ratio;           // 0.75
    uint64_t name_limit;               // capacity x name_ratio
    uint64_t name_value_limit;         // capacity x name_value_ratio
    fnr_log_t *log;
};

// fnr_encoder_create: an encoder with an empty indexed table of capacity 0. NULL when out of
// memory.
[[nodiscard]] fnr_encoder_t *fnr_encoder_create(fnr_log_t *log);
// fnr_encoder_destroy: frees the encoder, its table and lists; NULL is accepted.
void fnr_encoder_destroy(fnr_encoder_t *enc);

// fnr_encoder_enc_headers: appends one encoded field section for stream_id to out and its encoder
// instructions to ins. An empty list writes nothing. Returns 0; -603 (FNR_ENOMEM) when the
// working record or the unacknowledged-section record cannot be made, or a buffer cannot grow;
// -1 when the dynamic look-up cannot run; -911 when an entry cannot be pinned.
[[nodiscard]] int fnr_encoder_enc_headers(fnr_encoder_t *enc, uint64_t stream_id, fnr_http_headers_t *headers,
                                          fnr_byte_buf_t *out, fnr_byte_buf_t *ins);

// The steps of fnr_encoder_enc_headers, one header or section at a time.
// fnr_encoder_prepare: decides the representation of rep->header (look-up, insertion,
// duplication, pinning, report). no_block: the section must not block. Returns 0 or a failure
// that fails the section.
[[nodiscard]] int fnr_encoder_prepare(fnr_encoder_t *enc, fnr_efs_info_t *info, fnr_field_line_rep_t *rep,
                                      bool no_block, fnr_byte_buf_t *ins);
// fnr_encoder_lookup: the best static or dynamic match into rep. Returns 0; -1 when the dynamic
// look-up cannot run.
[[nodiscard]] int fnr_encoder_lookup(fnr_encoder_t *enc, fnr_field_line_rep_t *rep);
// fnr_encoder_check_insert: sets rep's insertion decision and N flag; drops references the peer
// may not have when no_block is set.
void fnr_encoder_check_insert(fnr_encoder_t *enc, fnr_field_line_rep_t *rep, bool no_block);
// fnr_encoder_insert: performs rep's decision. A table refusal cancels the decision (0 is
// returned); a failed instruction write is returned (-603).
[[nodiscard]] int fnr_encoder_insert(fnr_encoder_t *enc, fnr_field_line_rep_t *rep, fnr_byte_buf_t *ins);
// fnr_encoder_write_insertion: the insert instruction for rep's decision; icnt is the insert count
// before the insertion. Returns 0 or -603.
[[nodiscard]] int fnr_encoder_write_insertion(fnr_encoder_t *enc, const fnr_field_line_rep_t *rep, uint64_t icnt,
                                              fnr_byte_buf_t *ins);
// fnr_encoder_try_duplicate: duplicates the draining entry rep refers to and points rep at the
// copy. Returns 0; a negative code when the duplicate could not be made (rep then keeps the old
// entry; the caller only logs it).
[[nodiscard]] int fnr_encoder_try_duplicate(fnr_encoder_t *enc, fnr_field_line_rep_t *rep, fnr_byte_buf_t *ins);
// fnr_encoder_write_efs: the prefix and one representation per line. Returns 0 or -603.
[[nodiscard]] int fnr_encoder_write_efs(fnr_encoder_t *enc, const fnr_efs_info_t *info, fnr_byte_buf_t *out);
// fnr_encoder_add_blocked_stream: records that stream_id may block until ric is acknowledged (a
// listed stream keeps the larger count). Returns 0 or -603.
[[nodiscard]] int fnr_encoder_add_blocked_stream(fnr_encoder_t *enc, uint64_t stream_id, uint64_t ric);

// fnr_encoder_section_ack: the peer acknowledged the oldest outstanding section of stream_id.
// Returns 0; -1 when the stream has none; the table's -911 when the new min_ref cannot be set.
[[nodiscard]] int fnr_encoder_section_ack(fnr_encoder_t *enc, uint64_t stream_id);
// fnr_encoder_cancel_stream: drops every outstanding section of stream_id and its blocked entry.
// Returns 0 or the table's -911.
[[nodiscard]] int fnr_encoder_cancel_stream(fnr_encoder_t *enc, uint64_t stream_id);
// fnr_encoder_increase_known_rcvd_count: an Insert Count Increment of n. Returns 0; -514
// (FNR_QPACK_EICI) for n = 0 or a Known Received Count beyond the insert count.
[[nodiscard]] int fnr_encoder_increase_known_rcvd_count(fnr_encoder_t *enc, uint64_t n);
// fnr_encoder_set_dtable_cap: changes the table capacity and the insertion limits. Returns 0 or
// the table's failure (-913 when referred entries would not fit, -603).
[[nodiscard]] int fnr_encoder_set_dtable_cap(fnr_encoder_t *enc, uint64_t capacity);
// fnr_encoder_set_max_dtable_cap: the peer decoder's maximum capacity; sets max entries, once.
// Returns 0; -912 (FNR_QPACK_ESTATE) when already set.
[[nodiscard]] int fnr_encoder_set_max_dtable_cap(fnr_encoder_t *enc, uint64_t max_capacity);
// fnr_encoder_set_max_blocked_stream: the peer's SETTINGS_QPACK_BLOCKED_STREAMS, of which at most
// FNR_QPACK_ENC_MAX_BLOCKED_STREAMS are used. Returns 0.
[[nodiscard]] int fnr_encoder_set_max_blocked_stream(fnr_encoder_t *enc, uint64_t max_blocked);
// fnr_encoder_set_insert_limit: the two insertion ratios; the limits follow. Returns 0.
[[nodiscard]] int fnr_encoder_set_insert_limit(fnr_encoder_t *enc, double name_ratio, double name_value_ratio);
