/*
 * Turns a header list into one encoded field section plus the encoder-stream instructions it
 * depends on, and uses the peer's feedback to decide which table entries may go. Encoding takes
 * two passes: fnr_encoder_prepare settles each header in turn and gathers the smallest index and
 * the Required Insert Count in fnr_efs_info_t, then fnr_encoder_write_efs writes the prefix, which
 * needs those totals, and the lines. A section that refers to the dynamic table leaves a record on
 * the outstanding list and, when it runs ahead of the Known Received Count, an entry on the
 * blocked list. Acknowledgments, cancellations and increments shrink those lists and then
 * recompute the table's pin.
 */
#include "quic/http3/qpack/qpack_encoder.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quic/http3/qpack/qpack_instruction.h"
#include "quic/http3/qpack/qpack_result.h"
#include "quic/http3/qpack/static_table.h"
#include "quic/include/fnr_result.h"

namespace {

constexpr uint64_t kBucketCount = 128;
constexpr double kNameRatio = 0.0625;
constexpr double kNameValueRatio = 0.75;
constexpr size_t kCookieMinIndexed = 20;

const uint8_t *bytes(const char *p)
{
    return reinterpret_cast<const uint8_t *>(p);
}

// Compares exact bytes, so a name with upper-case letters does not match the lower-case literals
// used below.
bool name_is(const fnr_http_header_t *h, std::string_view s)
{
    return h->name_len == s.size() && std::memcmp(h->name, s.data(), s.size()) == 0;
}

// The reference kind is reported on the header that origin points to when there is one, otherwise
// on h itself.
fnr_http_header_t *report_target(fnr_http_header_t *h)
{
    return h->origin != nullptr ? h->origin : h;
}

// Must follow every change of capacity or ratio, because fnr_encoder_check_insert reads just these
// cached limits. The casts round down; a capacity of 4096 with the default ratios gives 256 for a
// name and 3072 for a whole entry.
void recompute_limits(fnr_encoder_t *enc)
{
    enc->name_limit = static_cast<uint64_t>(static_cast<double>(enc->capacity) * enc->name_ratio);
    enc->name_value_limit = static_cast<uint64_t>(static_cast<double>(enc->capacity) * enc->name_value_ratio);
}

bool is_blocked_stream(const fnr_encoder_t *enc, uint64_t stream_id)
{
    for (const fnr_blocked_stream_t *b = enc->blocked; b != nullptr; b = b->next) {
        if (b->stream_id == stream_id) {
            return true;
        }
    }
    return false;
}

// Drops the blocked entries that pred selects.
template <typename Pred>
void remove_blocked_if(fnr_encoder_t *enc, Pred pred)
{
    // link addresses the pointer that leads to the current entry, so removing the head needs no
    // special case. After a removal link stays where it is, since *link already names the
    // following entry.
    fnr_blocked_stream_t **link = &enc->blocked;
    while (*link != nullptr) {
        fnr_blocked_stream_t *b = *link;
        if (pred(b)) {
            *link = b->next;
            std::free(b);
            enc->blocked_count--;
        } else {
            link = &b->next;
        }
    }
}

// A Required Insert Count of 5 needs the insertions 0 to 4, so a Known Received Count of exactly 5
// is enough to release the stream.
void unblock_acknowledged(fnr_encoder_t *enc)
{
    remove_blocked_if(enc, [enc](const fnr_blocked_stream_t *b) { return b->ric <= enc->krc; });
}

// Frees s, so a caller must read its next pointer and count beforehand. min_ref is left stale;
// callers that go on using the table follow up with update_min_ref.
void unlink_section(fnr_encoder_t *enc, fnr_unack_section_t *s)
{
    if (s->prev != nullptr) {
        s->prev->next = s->next;
    } else {
        enc->unack_head = s->next;
    }
    if (s->next != nullptr) {
        s->next->prev = s->prev;
    } else {
        enc->unack_tail = s->prev;
    }
    enc->unack_count--;
    std::free(s);
}

// New sections may refer to the dynamic table (and so need an outstanding-section record).
bool table_usable(const fnr_encoder_t *enc)
{
    return enc->unack_count < FNR_QPACK_ENC_MAX_UNACK_SECTIONS;
}

// The oldest entry the table must keep: the oldest one an outstanding section refers to, and
// every entry whose insertion the peer has not acknowledged yet (at or above the Known Received
// Count). Keeping the latter is what bounds the insert count to Known Received Count + max
// entries, the range in which the peer can decode a Required Insert Count; without it a stream
// cancellation would let unacknowledged entries go and later prefixes be misread.
uint64_t table_pin(const fnr_encoder_t *enc)
{
    const uint64_t icnt = fnr_dtable_get_insert_cnt(enc->dtable);
    // With krc 3 and an insert count of 5, entries 3 and 4 are unacknowledged and the pin is at
    // most 3; when the two counts are equal, min_ref alone decides. Taking the smaller value
    // relies on FNR_DTABLE_NO_REF ranking above every real index.
    const uint64_t unacked = enc->krc < icnt ? enc->krc : FNR_DTABLE_NO_REF;
    return enc->min_ref < unacked ? enc->min_ref : unacked;
}

// Recomputes min_ref from the outstanding sections and gives the table its pin.
int update_min_ref(fnr_encoder_t *enc)
{
    uint64_t min_ref = FNR_DTABLE_NO_REF;
    for (const fnr_unack_section_t *s = enc->unack_head; s != nullptr; s = s->next) {
        if (s->min_index < min_ref) {
            min_ref = s->min_index;
        }
    }
    enc->min_ref = min_ref;
    return fnr_dtable_set_min_ref(enc->dtable, table_pin(enc));
}

// Room the insert instruction of rep's decision takes, reserved before the table changes so that
// the table and the encoder stream never disagree.
uint64_t insertion_room(const fnr_field_line_rep_t *rep)
{
    const fnr_http_header_t *h = rep->header;
    // Lengths are taken as raw bytes behind integers with 7-bit and 5-bit prefixes: a literal name
    // of 10 and a value of 20 need 1 + 10 + 1 + 20 = 32 bytes. For a name-only insertion the value
    // is counted although an empty one is written, so the figure is then an upper bound.
    const uint64_t value = fnr_prefixed_int_len(h->value_len, 7) + h->value_len;
    if (rep->decision == FNR_ENC_INSERT_NAME_REF) {
        return fnr_prefixed_int_len(rep->index, 6) + value;
    }
    return fnr_prefixed_int_len(h->name_len, 5) + h->name_len + value;
}

} // namespace

fnr_encoder_t *fnr_encoder_create(fnr_log_t *log)
{
    // Zeroed memory supplies the starting state: empty lists, capacity 0, Known Received Count 0,
    // and no maximum or blocked-stream limit set.
    auto *enc = static_cast<fnr_encoder_t *>(std::calloc(1, sizeof(fnr_encoder_t)));
    if (enc == nullptr) {
        return nullptr;
    }
    enc->dtable = fnr_dtable_create(kBucketCount, log, true);
    if (enc->dtable == nullptr) {
        std::free(enc);
        return nullptr;
    }
    // Cannot stay at the zero from calloc, which would mean that entry 0 is referred to.
    enc->min_ref = FNR_DTABLE_NO_REF;
    enc->name_ratio = kNameRatio;
    enc->name_value_ratio = kNameValueRatio;
    enc->log = log;
    recompute_limits(enc);
    return enc;
}

void fnr_encoder_destroy(fnr_encoder_t *enc)
{
    if (enc == nullptr) {
        return;
    }
    // unlink_section moves unack_head on to the next record, which is what ends this loop.
    while (enc->unack_head != nullptr) {
        unlink_section(enc, enc->unack_head);
    }
    remove_blocked_if(enc, [](const fnr_blocked_stream_t *) { return true; });
    fnr_dtable_free(enc->dtable);
    std::free(enc);
}

int fnr_encoder_lookup(fnr_encoder_t *enc, fnr_field_line_rep_t *rep)
{
    const fnr_http_header_t *h = rep->header;
    rep->ref = FNR_HTTP_HEADER_REF_LITERAL;
    rep->is_static = 0;
    rep->token = fnr_h3_header_name_token(h->name, h->name_len);
    int static_kind = 0;
    uint64_t static_index = 0;
    // Only names with a known token are tried in the static table; others go straight to the
    // dynamic look-up with static_kind still 0.
    if (rep->token < FNR_H3_HEADER_TOKEN_COUNT) {
        static_kind = fnr_stable_lookup(bytes(h->name), h->name_len, bytes(h->value), h->value_len, rep->token,
                                        &static_index);
        // A full static match ends the search: it adds nothing to the Required Insert Count,
        // cannot block, and needs no acknowledgment.
        if (static_kind == FNR_HTTP_HEADER_REF_FULL) {
            rep->ref = FNR_HTTP_HEADER_REF_FULL;
            rep->is_static = 1;
            rep->index = static_index;
            return FNR_OK;
        }
    }
    // With the outstanding list full, the dynamic table is not even searched. The section's
    // Required Insert Count then stays 0 and it needs no record, which is what keeps the list
    // within its cap.
    if (!table_usable(enc)) {
        if (static_kind > 0) {
            rep->ref = static_cast<uint8_t>(static_kind);
            rep->is_static = 1;
            rep->index = static_index;
        }
        return FNR_OK;
    }
    uint64_t dyn_index = 0;
    const int dyn_kind =
        fnr_dtable_lookup(enc->dtable, bytes(h->name), h->name_len, bytes(h->value), h->value_len, &dyn_index);
    if (dyn_kind < 0) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|lookup failed|");
        return -1;
    }
    // Match kinds are compared as numbers, so the constants must rank literal, name, full in
    // rising order. A dynamic full match beats a static name match, while two name matches go to
    // the static table because the comparison is strict.
    if (dyn_kind > static_kind) {
        rep->ref = static_cast<uint8_t>(dyn_kind);
        rep->index = dyn_index;
    } else if (static_kind > 0) {
        rep->ref = static_cast<uint8_t>(static_kind);
        rep->is_static = 1;
        rep->index = static_index;
    }
    return FNR_OK;
}

// Runs after fnr_encoder_lookup, whose ref, is_static and index it reads and may downgrade. It
// only decides; fnr_encoder_insert changes the table.
void fnr_encoder_check_insert(fnr_encoder_t *enc, fnr_field_line_rep_t *rep, bool no_block)
{
    const fnr_http_header_t *h = rep->header;
    const uint64_t size = h->name_len + h->value_len + FNR_DTABLE_ENTRY_OVERHEAD;
    const bool never_value = (h->flags & FNR_HTTP_HEADER_FLAG_NEVER_INDEX_VALUE) != 0 ||
                             (name_is(h, "cookie") && h->value_len < kCookieMinIndexed) ||
                             name_is(h, "authorization");
    // An insertion is followed by a reference to the new entry, which the peer cannot have
    // acknowledged yet, so a section that must not block may not insert.
    const bool may_insert = enc->max_entries != 0 && !no_block && table_usable(enc);
    rep->decision = FNR_ENC_INSERT_NONE;
    if (never_value) {
        rep->never_index = 1;
        // A full dynamic match would tell, through the section's size, that the value equals one
        // planted in the table by another field: refer to the name only.
        if (rep->ref == FNR_HTTP_HEADER_REF_FULL && !rep->is_static && h->value_len != 0) {
            // The index stays valid after the downgrade, because the entry that matched in full
            // also holds the name. The value then travels as a literal in the line.
            rep->ref = FNR_HTTP_HEADER_REF_NAME;
        }
        // Just the name enters the table, and only when no table offered it already; a name match
        // leaves nothing worth inserting.
        if (may_insert && rep->ref == FNR_HTTP_HEADER_REF_LITERAL && h->name_len <= enc->name_limit) {
            rep->decision = FNR_ENC_INSERT_NAME;
        }
    } else if (may_insert) {
        if (rep->ref == FNR_HTTP_HEADER_REF_NAME && size <= enc->name_value_limit) {
            rep->decision = FNR_ENC_INSERT_NAME_REF;
        } else if (rep->ref == FNR_HTTP_HEADER_REF_LITERAL && h->name_len <= enc->name_limit) {
            // Falls back to the name alone when the whole entry is too large. At capacity 4096, a
            // 12-byte name with a 4000-byte value makes 4044 with the overhead, above 3072, but
            // the name is within 256 and is still inserted.
            rep->decision = size <= enc->name_value_limit ? FNR_ENC_INSERT_NAME_VALUE : FNR_ENC_INSERT_NAME;
        }
    }
    // A Known Received Count of 5 covers indices 0 to 4, so index 5 is the first that could block
    // the section.
    if (no_block && rep->ref != FNR_HTTP_HEADER_REF_LITERAL && !rep->is_static && rep->index >= enc->krc) {
        rep->ref = FNR_HTTP_HEADER_REF_LITERAL; // the peer may not have the entry yet
    }
}

int fnr_encoder_write_insertion(fnr_encoder_t *, const fnr_field_line_rep_t *rep, uint64_t icnt, fnr_byte_buf_t *ins)
{
    const fnr_http_header_t *h = rep->header;
    switch (rep->decision) {
    case FNR_ENC_INSERT_NAME:
        return fnr_ins_write_insert_literal_name(ins, bytes(h->name), h->name_len, nullptr, 0);
    case FNR_ENC_INSERT_NAME_REF:
        // Static indices go out as they are. Dynamic ones count back from the newest entry before
        // this insertion: with icnt 10, index 9 is sent as 0 and index 7 as 2. An icnt read after
        // the insertion would point the peer at the wrong entry.
        return fnr_ins_write_insert_name_ref(ins, rep->is_static, rep->is_static ? rep->index : icnt - rep->index - 1,
                                             bytes(h->value), h->value_len);
    case FNR_ENC_INSERT_NAME_VALUE:
        return fnr_ins_write_insert_literal_name(ins, bytes(h->name), h->name_len, bytes(h->value), h->value_len);
    default:
        return FNR_OK;
    }
}

// Works in a fixed order: reserve buffer room, add to the table, write the instruction, then
// repoint rep at the new entry.
int fnr_encoder_insert(fnr_encoder_t *enc, fnr_field_line_rep_t *rep, fnr_byte_buf_t *ins)
{
    if (rep->decision == FNR_ENC_INSERT_NONE) {
        return FNR_OK;
    }
    const fnr_http_header_t *h = rep->header;
    int rc = fnr_byte_buf_reserve(ins, insertion_room(rep));
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|write insertion ins failed|ret:%d|", rc);
        return rc;
    }
    // Read before fnr_dtable_add, since the instruction's relative index is counted from the state
    // before the insertion.
    const uint64_t icnt = fnr_dtable_get_insert_cnt(enc->dtable);
    const bool name_only = rep->decision == FNR_ENC_INSERT_NAME;
    uint64_t index = 0;
    rc = fnr_dtable_add(enc->dtable, bytes(h->name), h->name_len, name_only ? nullptr : bytes(h->value),
                        name_only ? 0 : h->value_len, &index);
    // A refusal by the table does not fail the section: no instruction is written, and the line is
    // encoded with whatever reference the look-up left in rep.
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_INFO, enc->log, "|insertion failed|ret:%d|", rc);
        rep->decision = FNR_ENC_INSERT_NONE;
        return FNR_OK;
    }
    rc = fnr_encoder_write_insertion(enc, rep, icnt, ins);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|write insertion ins failed|ret:%d|", rc);
        return rc;
    }
    // The line now refers to the new entry, even where the name came from the static table. Its
    // index is at or above the section's base, so fnr_encoder_write_efs will use a post-base form.
    rep->is_static = 0;
    rep->index = index;
    rep->ref = name_only ? FNR_HTTP_HEADER_REF_NAME : FNR_HTTP_HEADER_REF_FULL;
    return FNR_OK;
}

int fnr_encoder_try_duplicate(fnr_encoder_t *enc, fnr_field_line_rep_t *rep, fnr_byte_buf_t *ins)
{
    const uint64_t icnt = fnr_dtable_get_insert_cnt(enc->dtable);
    // Needs a dynamic index below the insert count, or the subtraction wraps. It is computed
    // before the duplicate raises the count: with icnt 10, entry 2 is sent as 7.
    const uint64_t rel = icnt - rep->index - 1;
    int rc = fnr_byte_buf_reserve(ins, fnr_prefixed_int_len(rel, 5));
    if (rc != FNR_OK) {
        return rc;
    }
    uint64_t index = 0;
    rc = fnr_dtable_duplicate(enc->dtable, rep->index, &index);
    if (rc != FNR_OK) {
        return rc;
    }
    rc = fnr_ins_write_duplicate(ins, rel); // room is reserved: cannot fail
    if (rc != FNR_OK) {
        return rc;
    }
    // Moves the reference to the fresh copy, so this section does not pin the old entry that is
    // close to eviction.
    rep->index = index;
    return FNR_OK;
}

int fnr_encoder_prepare(fnr_encoder_t *enc, fnr_efs_info_t *info, fnr_field_line_rep_t *rep, bool no_block,
                        fnr_byte_buf_t *ins)
{
    fnr_http_header_t *h = rep->header;
    // Set first so that the early returns below leave the report at literal instead of a stale
    // kind.
    if (h->report_ref) {
        report_target(h)->ref_kind = FNR_HTTP_HEADER_REF_LITERAL;
    }
    // Returns before any look-up, so neither name nor value touches a table, and the line is
    // written as a full literal with N set.
    if (h->flags & FNR_HTTP_HEADER_FLAG_NEVER_INDEX) {
        rep->ref = FNR_HTTP_HEADER_REF_LITERAL;
        rep->never_index = 1;
        return FNR_OK;
    }
    int rc = fnr_encoder_lookup(enc, rep);
    if (rc != FNR_OK) {
        return rc;
    }
    fnr_encoder_check_insert(enc, rep, no_block);
    if (rep->decision != FNR_ENC_INSERT_NONE) {
        rc = fnr_encoder_insert(enc, rep, ins);
        if (rc != FNR_OK) {
            return rc;
        }
    } else if (!no_block && rep->ref != FNR_HTTP_HEADER_REF_LITERAL && !rep->is_static) {
        bool draining = false;
        if (fnr_dtable_is_entry_draining(enc->dtable, rep->index, &draining) == FNR_OK && draining) {
            // A failure here is only logged: rep still names the old entry, which remains usable
            // and is pinned just below.
            rc = fnr_encoder_try_duplicate(enc, rep, ins);
            if (rc != FNR_OK) {
                fnr_log(FNR_LOG_INFO, enc->log, "|try duplicate failed|");
            }
        }
    }
    if (rep->ref != FNR_HTTP_HEADER_REF_LITERAL && !rep->is_static) {
        if (rep->index < info->min_index) {
            info->min_index = rep->index;
            // The pin is lowered at once, before the section has a record, because inserting a
            // later header of this same section could otherwise evict the entry. The comparison
            // uses the table's own pin, which also covers unacknowledged entries; enc->min_ref
            // changes only when the section is recorded.
            if (rep->index < enc->dtable->min_ref) {
                rc = fnr_dtable_set_min_ref(enc->dtable, rep->index);
                if (rc != FNR_OK) {
                    fnr_log(FNR_LOG_ERROR, enc->log, "|set min ref error|");
                    return rc;
                }
            }
        }
        // The Required Insert Count is one more than the largest index used: references to entries
        // 3 and 7 give 8, with min_index 3.
        if (info->ric < rep->index + 1) {
            info->ric = rep->index + 1;
        }
    }
    // Reported last, so that it reflects any insertion or downgrade made above.
    if (h->report_ref) {
        report_target(h)->ref_kind = rep->ref;
    }
    return FNR_OK;
}

int fnr_encoder_write_efs(fnr_encoder_t *enc, const fnr_efs_info_t *info, fnr_byte_buf_t *out)
{
    // The prefix comes first on the wire but depends on every line's reference, so all headers
    // must have been prepared by now.
    int rc = fnr_efs_write_prefix(out, enc->max_entries, info->ric, info->base);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|write prefix error|ret:%d|", rc);
        return rc;
    }
    const uint64_t base = info->base;
    for (size_t i = 0; i < info->count; i++) {
        const fnr_field_line_rep_t *rep = &info->reps[i];
        const fnr_http_header_t *h = rep->header;
        // The indexed forms carry no N flag. A never-index value reaches them only through a
        // static full match or when it is empty, since fnr_encoder_check_insert turns its other
        // full matches into name references.
        const bool full = rep->ref == FNR_HTTP_HEADER_REF_FULL;
        // Entries inserted while this section was prepared lie at or above base and are counted
        // upward from it: with base 10, index 12 is written as post-base 2.
        const bool pb = rep->ref != FNR_HTTP_HEADER_REF_LITERAL && !rep->is_static && rep->index >= base;
        if (rep->ref == FNR_HTTP_HEADER_REF_LITERAL) {
            rc = fnr_efs_write_literal_name_value(out, rep->never_index, bytes(h->name), h->name_len, bytes(h->value),
                                                  h->value_len);
        } else if (rep->is_static) {
            rc = full ? fnr_efs_write_indexed(out, true, rep->index)
                      : fnr_efs_write_literal_with_name_ref(out, rep->never_index, true, rep->index, bytes(h->value),
                                                            h->value_len);
        } else if (pb) {
            rc = full ? fnr_efs_write_indexed_pb(out, rep->index - base)
                      : fnr_efs_write_literal_with_pb_name_ref(out, rep->never_index, rep->index - base,
                                                               bytes(h->value), h->value_len);
        } else {
            // Older entries are counted downward from base: with base 10, index 9 becomes 0 and
            // index 7 becomes 2. As base is fixed before the first insertion, these values do not
            // shift when later headers insert.
            const uint64_t rel = base - rep->index - 1;
            rc = full ? fnr_efs_write_indexed(out, false, rel)
                      : fnr_efs_write_literal_with_name_ref(out, rep->never_index, false, rel, bytes(h->value),
                                                            h->value_len);
        }
        if (rc != FNR_OK) {
            fnr_log(FNR_LOG_ERROR, enc->log, "|write field line error|ret:%d|ref:%d|pb:%d|", rc,
                    static_cast<int>(rep->ref), static_cast<int>(pb));
            return rc;
        }
    }
    return FNR_OK;
}

int fnr_encoder_add_blocked_stream(fnr_encoder_t *enc, uint64_t stream_id, uint64_t ric)
{
    for (fnr_blocked_stream_t *b = enc->blocked; b != nullptr; b = b->next) {
        if (b->stream_id == stream_id) {
            // The stream can stay blocked until its most demanding section is covered, so the
            // count may only rise.
            if (ric > b->ric) {
                b->ric = ric;
            }
            return FNR_OK;
        }
    }
    auto *b = static_cast<fnr_blocked_stream_t *>(std::calloc(1, sizeof(fnr_blocked_stream_t)));
    if (b == nullptr) {
        return FNR_ENOMEM;
    }
    b->stream_id = stream_id;
    b->ric = ric;
    b->next = enc->blocked;
    enc->blocked = b;
    // No limit is checked here; the no_block decision in fnr_encoder_enc_headers is what keeps new
    // streams within max_blocked_streams.
    enc->blocked_count++;
    return FNR_OK;
}

int fnr_encoder_enc_headers(fnr_encoder_t *enc, uint64_t stream_id, fnr_http_headers_t *headers, fnr_byte_buf_t *out,
                            fnr_byte_buf_t *ins)
{
    if (headers == nullptr || headers->count == 0) {
        fnr_log(FNR_LOG_WARN, enc->log, "|input empty headers|");
        return FNR_OK;
    }
    fnr_efs_info_t info{};
    // Zeroed records matter: fnr_encoder_prepare can return before a look-up sets is_static, and
    // never_index is only ever switched on.
    info.reps = static_cast<fnr_field_line_rep_t *>(std::calloc(headers->count, sizeof(fnr_field_line_rep_t)));
    if (info.reps == nullptr) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|create field section info error|");
        return FNR_ENOMEM;
    }
    info.count = headers->count;
    // Taken before any insertion, so entries added for this section are addressed as post-base.
    info.base = fnr_dtable_get_insert_cnt(enc->dtable);
    info.ric = 0;
    info.min_index = FNR_DTABLE_NO_REF;
    // Remembered so that a failed section can be cut off again without touching what the caller
    // already had in out.
    const uint64_t out_before = out->len;
    // A stream already listed may block again without using another slot. With a limit of 2 held
    // by streams 4 and 8, stream 8 may still take new references, while stream 12 must keep to
    // acknowledged entries.
    const bool no_block = !(is_blocked_stream(enc, stream_id) || enc->blocked_count < enc->max_blocked_streams);

    int rc = FNR_OK;
    for (size_t i = 0; i < info.count && rc == FNR_OK; i++) {
        info.reps[i].header = &headers->headers[i];
        // Order matters: each header sees the table as the previous ones left it, so a repeated
        // header can refer to the entry its first occurrence inserted.
        rc = fnr_encoder_prepare(enc, &info, &info.reps[i], no_block, ins);
    }
    if (rc == FNR_OK) {
        rc = fnr_encoder_write_efs(enc, &info, out);
    }
    fnr_unack_section_t *section = nullptr;
    // A count of 0 means no dynamic reference: the peer sends no Section Acknowledgment for such a
    // section, so a record would never be released by one.
    if (rc == FNR_OK && info.ric != 0) {
        section = static_cast<fnr_unack_section_t *>(std::calloc(1, sizeof(fnr_unack_section_t)));
        if (section == nullptr) {
            fnr_log(FNR_LOG_ERROR, enc->log, "|create unack section error|");
            rc = FNR_ENOMEM;
        } else if (enc->krc < info.ric) {
            // Not reached when no_block was set, because every dynamic index is then below krc and
            // the section's count cannot exceed it.
            rc = fnr_encoder_add_blocked_stream(enc, stream_id, info.ric);
            if (rc != FNR_OK) {
                fnr_log(FNR_LOG_ERROR, enc->log, "|add blocked stream error|ret:%d|", rc);
                std::free(section);
            }
        }
    }
    std::free(info.reps);
    if (rc != FNR_OK) {
        // The section is not sent: nothing may stay pinned for it. Its insertions stay in the table
        // and on the encoder stream, where the peer learns of them as usual.
        out->len = out_before;
        (void)fnr_dtable_set_min_ref(enc->dtable, table_pin(enc));
        return rc;
    }
    if (section != nullptr) {
        // Everything that can fail is done by now, so linking the record always completes.
        section->stream_id = stream_id;
        section->min_index = info.min_index;
        section->ric = info.ric;
        section->next = enc->unack_head;
        if (enc->unack_head != nullptr) {
            enc->unack_head->prev = section;
        } else {
            enc->unack_tail = section;
        }
        enc->unack_head = section;
        enc->unack_count++;
        // A new section can only lower the minimum, so no walk of the list is needed. The table
        // itself was already pinned in fnr_encoder_prepare.
        if (info.min_index < enc->min_ref) {
            enc->min_ref = info.min_index;
        }
    }
    return FNR_OK;
}

int fnr_encoder_section_ack(fnr_encoder_t *enc, uint64_t stream_id)
{
    // New sections are linked at the head, so searching from the tail finds the stream's oldest
    // one, the one an acknowledgment refers to.
    fnr_unack_section_t *s = enc->unack_tail;
    while (s != nullptr && s->stream_id != stream_id) {
        s = s->prev;
    }
    if (s == nullptr) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|section not found|stream_id:%ui|", stream_id);
        return -1;
    }
    // Decoding the section proves that the peer holds all its insertions. With krc 5 and a section
    // count of 8, krc becomes 8 and every stream waiting for 8 or fewer is released, not just this
    // one.
    if (s->ric > enc->krc) {
        enc->krc = s->ric;
        unblock_acknowledged(enc);
    }
    unlink_section(enc, s);
    // Has to come after both the new krc and the unlinking, since the pin is derived from the two
    // together.
    const int rc = update_min_ref(enc);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|increase min ref error|ret:%d|", rc);
    }
    return rc;
}

int fnr_encoder_cancel_stream(fnr_encoder_t *enc, uint64_t stream_id)
{
    fnr_unack_section_t *s = enc->unack_head;
    while (s != nullptr) {
        // Saved first, because unlink_section frees s.
        fnr_unack_section_t *next = s->next;
        if (s->stream_id == stream_id) {
            unlink_section(enc, s);
        }
        s = next;
    }
    // The Known Received Count is left alone: a cancellation does not show that any insertion
    // arrived.
    remove_blocked_if(enc, [stream_id](const fnr_blocked_stream_t *b) { return b->stream_id == stream_id; });
    const int rc = update_min_ref(enc);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|update min ref error|idx:%ui|stream:%ui|", enc->min_ref, stream_id);
    }
    return rc;
}

int fnr_encoder_increase_known_rcvd_count(fnr_encoder_t *enc, uint64_t n)
{
    if (n == 0) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|increment equal 0||");
        return FNR_QPACK_EICI;
    }
    const uint64_t icnt = fnr_dtable_get_insert_cnt(enc->dtable);
    // Compared by subtraction so that a huge n cannot overflow krc + n, and the first test keeps
    // icnt - n from wrapping. With icnt 10 and krc 7, an increment of 3 is accepted and 4 is
    // refused, leaving the state unchanged.
    if (n > icnt || enc->krc > icnt - n) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|krc larger than insert count|krc:%ui|increment:%ui|icnt:%ui|", enc->krc, n,
                icnt);
        return FNR_QPACK_EICI;
    }
    enc->krc += n;
    unblock_acknowledged(enc);
    // Newly acknowledged entries lose the protection given to unacknowledged ones, so the pin may
    // move up even though no section was released.
    const int rc = update_min_ref(enc);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|update min ref error|idx:%ui|krc:%ui|", enc->min_ref, enc->krc);
    }
    return rc;
}

int fnr_encoder_set_dtable_cap(fnr_encoder_t *enc, uint64_t capacity)
{
    // The capacity and the limits change only once the table has accepted the new size. No
    // instruction is written here, so announcing the capacity to the peer is left to the caller.
    const int rc = fnr_dtable_set_capacity(enc->dtable, capacity);
    if (rc != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|set dtable cap error|ret:%d|cap:%ui|", rc, capacity);
        return rc;
    }
    enc->capacity = capacity;
    recompute_limits(enc);
    return FNR_OK;
}

int fnr_encoder_set_max_dtable_cap(fnr_encoder_t *enc, uint64_t max_capacity)
{
    // max_entries doubles as the mark that the maximum was set. A maximum of 4096 gives 128
    // entries and blocks a second call; one below 32 gives 0, which still counts as unset and
    // keeps insertions off.
    if (enc->max_entries != 0) {
        fnr_log(FNR_LOG_ERROR, enc->log, "|max dtable cap shall be set only once|");
        return FNR_QPACK_ESTATE;
    }
    enc->max_entries = max_capacity / FNR_DTABLE_ENTRY_OVERHEAD;
    return FNR_OK;
}

int fnr_encoder_set_max_blocked_stream(fnr_encoder_t *enc, uint64_t max_blocked)
{
    // Streams already listed stay listed when the limit drops; it only bars further ones. With a
    // limit of 0 no stream may block, so no section inserts anything.
    enc->max_blocked_streams = max_blocked < FNR_QPACK_ENC_MAX_BLOCKED_STREAMS ? max_blocked
                                                                              : FNR_QPACK_ENC_MAX_BLOCKED_STREAMS;
    return FNR_OK;
}

int fnr_encoder_set_insert_limit(fnr_encoder_t *enc, double name_ratio, double name_value_ratio)
{
    enc->name_ratio = name_ratio;
    enc->name_value_ratio = name_value_ratio;
    // The new limits apply from the next header checked; entries already in the table are not
    // revisited.
    recompute_limits(enc);
    return FNR_OK;
}
