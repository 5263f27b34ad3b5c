/*
 * Encodes and decodes the multipath QUIC frames and ACK_EXT, the ACK that can carry packet receive
 * times. Generators validate their arguments before writing; those taking a version reject an
 * unknown one first, because code_for cannot. Frames made of varints alone go through
 * gen_code_values and parse_code_values, while ACK_MP and ACK_EXT share the ACK body helpers.
 * TimestampWriter and fnr_parse_timestamps_in_ack_ext mirror each other: both start at the largest
 * acknowledged packet and walk down in number and time. Parsers start at the type code and take no
 * multipath version, so matching the code to the negotiated version is up to the caller.
 */
#include "quic/transport/frame_mp.h"

#include <algorithm>
#include <cstring>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame_internal.h"

using frame_codec::encodable;
using frame_codec::gen_code_values;
using frame_codec::parse_code_values;
using frame_codec::Reader;
using frame_codec::TypeWidth;
using frame_codec::Writer;

namespace {

// Every version other than 10 gets the version 62 code, so callers must pass fnr_mp_version_known
// first.
uint64_t code_for(uint32_t version, uint64_t v10, uint64_t v62)
{
    return version == FNR_MULTIPATH_10 ? v10 : v62;
}

// The two ACK_MP forms differ in the type code alone; this tells the parser whether three ECN
// counts follow the ranges.
bool is_ack_mp_ecn_code(uint64_t code)
{
    return code == FNR_FRAME_CODE_ACK_MP_ECN_V10 || code == FNR_FRAME_CODE_ACK_MP_ECN_V62;
}

// Timestamp writer of ACK_EXT: writes ranges of deltas from the newest entry backwards, each
// range's delta count and the range count into bytes reserved for them.
struct TimestampWriter {
    // A reference to the caller's writer: what is written here moves the caller's position, from
    // which the frame length is later taken.
    Writer &w;
    const fnr_ack_ts_source_t &ts;
    uint8_t *range_count_pos = nullptr;
    // Null while no range is open, which makes close_range harmless before the first range and
    // when repeated.
    uint8_t *delta_count_pos = nullptr;
    uint32_t ranges = 0;
    uint32_t deltas = 0;     // deltas in the open range
    uint32_t written = 0;
    // Grows by 1 for the first entry and for each delta added to a range, and by 2 for an entry
    // that opens a later range, so it can exceed written.
    uint32_t count = 0;      // the count checked against max_count

    // Opens a range with gap and its first delta; false when it does not fit.
    bool open_range(uint64_t gap, uint64_t delta)
    {
        // Room for all three parts is checked before anything is written, so a failure leaves the
        // previous range intact for run to close.
        if (w.room() < fnr_varint_len(gap) + 1 + fnr_varint_len(delta)) {
            return false;
        }
        // Must come before deltas is reset, since it stores the finished range's total in that
        // range's own count byte.
        close_range();
        w.varint(gap);
        delta_count_pos = w.p;
        w.u8(0);
        w.varint(delta);
        ranges++;
        deltas = 1;
        written++;
        return true;
    }

    // Appends to the open range; the range's count byte is not updated until close_range.
    bool add_delta(uint64_t delta)
    {
        if (w.room() < fnr_varint_len(delta)) {
            return false;
        }
        w.varint(delta);
        deltas++;
        written++;
        return true;
    }

    // Fills in the count byte that open_range wrote as 0. Without this call the range would read
    // as having no deltas.
    void close_range()
    {
        if (delta_count_pos != nullptr) {
            *delta_count_pos = static_cast<uint8_t>(deltas); // at most 63: one byte
            delta_count_pos = nullptr;
        }
    }

    // Scales the difference down by 1000 and then by the exponent, dropping remainders. With
    // exponent 3, a difference of 9999 becomes 9, then 1, which the parser shifts back to 8. Needs
    // newer >= older, or the subtraction wraps.
    uint64_t delta_of(uint64_t newer, uint64_t older) const { return ((newer - older) / 1000) >> ts.exponent; }

    // Writes as many entries as fit and stops at the first that cannot be written, so the output
    // is a prefix of ts.entries. For largest 10 and packets 10, 9, 7 it writes range count 2, then
    // gap 0 with two deltas, then gap 2 with one delta; count ends at 4.
    void run(uint64_t largest)
    {
        range_count_pos = w.p;
        w.u8(0);
        const fnr_ack_ts_entry_t *prev = nullptr;
        for (uint32_t i = 0; i < ts.count; i++) {
            const fnr_ack_ts_entry_t &e = ts.entries[i];
            if (prev == nullptr) {
                // A newest entry above largest would make the gap wrap, so nothing is reported
                // then and the range count stays 0.
                if (count + 1 > ts.max_count || e.pkt_num > largest) {
                    break;
                }
                // The first delta is an offset from connection creation, not from another entry; a
                // receive time before creation is clamped to 0.
                uint64_t since = e.recv_time > ts.conn_create_time ? e.recv_time - ts.conn_create_time : 0;
                if (!open_range(largest - e.pkt_num, (since / 1000) >> ts.exponent)) {
                    break;
                }
                count = 1;
            } else {
                // Only strictly older entries can be expressed: packet numbers and times go
                // down from the newest.
                if (e.pkt_num >= prev->pkt_num || e.recv_time > prev->recv_time) {
                    break;
                }
                uint64_t delta = delta_of(prev->recv_time, e.recv_time);
                // A consecutive packet normally extends the open range. Once the range holds
                // FNR_ACK_TS_MAX_DELTAS deltas, the same packet opens a new range with gap 1
                // instead.
                if (e.pkt_num + 1 == prev->pkt_num && deltas < FNR_ACK_TS_MAX_DELTAS) {
                    if (count + 1 > ts.max_count || !add_delta(delta)) {
                        break;
                    }
                    count += 1;
                } else {
                    // The limits are tested before open_range because that call writes. With
                    // max_count 3 and count 2, a packet after a hole is left out, although another
                    // consecutive one would still be accepted.
                    if (ranges >= FNR_ACK_TS_MAX_RANGES || count + 2 > ts.max_count ||
                        !open_range(prev->pkt_num - e.pkt_num, delta)) {
                        break;
                    }
                    count += 2;
                }
            }
            prev = &e;
        }
        // The last range has no successor to close it, so its count is stored here, also after an
        // early break.
        close_range();
        *range_count_pos = static_cast<uint8_t>(ranges);
    }
};

} // namespace

// ---- generators --------------------------------------------------------------------------------

int fnr_gen_ack_mp_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t path_id, uint32_t pns,
                         const fnr_ack_range_t *ranges, size_t n_ranges, uint64_t ack_delay_field,
                         const fnr_ack_ecn_t *ecn, uint8_t *has_gap, uint64_t *largest_ack)
{
    if (!fnr_mp_version_known(version)) {
        return FNR_EMP_VERSION;
    }
    if (ranges == nullptr || n_ranges == 0) {
        return FNR_EEMPTY;
    }
    // Acknowledgements in these two spaces carry a zero delay. Clearing it before the checks means
    // a value too large to encode does not fail the call.
    if (pns == FNR_PNS_INIT || pns == FNR_PNS_HSK) {
        ack_delay_field = 0;
    }
    if (!frame_codec::ack_ranges_writable(ranges, n_ranges) || !encodable(ack_delay_field) || !encodable(path_id)) {
        return FNR_EPARAM;
    }
    if (ecn != nullptr && (!encodable(ecn->ect0) || !encodable(ecn->ect1) || !encodable(ecn->ecn_ce))) {
        return FNR_EPARAM;
    }
    uint64_t code = ecn != nullptr ? code_for(version, FNR_FRAME_CODE_ACK_MP_ECN_V10, FNR_FRAME_CODE_ACK_MP_ECN_V62)
                                   : code_for(version, FNR_FRAME_CODE_ACK_MP_V10, FNR_FRAME_CODE_ACK_MP_V62);
    Writer w{p, end};
    // Covers the parts up to First ACK Range. Further ranges and ECN counts are checked as they
    // are written, so a later FNR_ENOBUF can leave a partial frame at p.
    if (w.room() <
        fnr_varint_len(code) + fnr_varint_len(path_id) + frame_codec::ack_body_fixed_len(ranges, ack_delay_field)) {
        return FNR_ENOBUF;
    }
    w.varint(code);
    w.varint(path_id);
    return frame_codec::ack_write_rest(w, p, ranges, n_ranges, ack_delay_field, ecn, has_gap, largest_ack);
}

int fnr_gen_path_abandon_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t path_id,
                               uint64_t error_code)
{
    if (!fnr_mp_version_known(version)) {
        return FNR_EMP_VERSION;
    }
    // The version 62 form ends at the error code, while version 10 also has a reason length, sent
    // as 0. The parser makes the same distinction by code.
    if (version == FNR_MULTIPATH_62) {
        const uint64_t v[] = {path_id, error_code};
        return gen_code_values(p, end, FNR_FRAME_CODE_PATH_ABANDON_V62, v, 2);
    }
    const uint64_t v[] = {path_id, error_code, 0}; // no reason phrase
    return gen_code_values(p, end, FNR_FRAME_CODE_PATH_ABANDON_V10, v, 3);
}

int fnr_gen_path_status_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t path_id, uint64_t sequence,
                              uint32_t status)
{
    if (!fnr_mp_version_known(version)) {
        return FNR_EMP_VERSION;
    }
    uint64_t code;
    switch (status) {
    case FNR_PATH_STATUS_FRAME_STANDBY:
        code = code_for(version, FNR_FRAME_CODE_PATH_STANDBY_V10, FNR_FRAME_CODE_PATH_STANDBY_V62);
        break;
    case FNR_PATH_STATUS_FRAME_AVAILABLE:
        code = code_for(version, FNR_FRAME_CODE_PATH_AVAILABLE_V10, FNR_FRAME_CODE_PATH_AVAILABLE_V62);
        break;
    case FNR_PATH_STATUS_FRAME_FROZEN:
        // Frozen has a wire code in version 10 alone; under version 62 the request is refused like
        // an unknown status.
        if (version != FNR_MULTIPATH_10) {
            return FNR_EPATH_STATE;
        }
        code = FNR_FRAME_CODE_PATH_FROZEN_V10;
        break;
    default:
        return FNR_EPATH_STATE;
    }
    const uint64_t v[] = {path_id, sequence};
    return gen_code_values(p, end, code, v, 2);
}

int fnr_gen_mp_new_conn_id_frame(uint8_t *p, const uint8_t *end, uint32_t version, const fnr_cid_t *cid,
                                 uint64_t retire_prior_to, const uint8_t *reset_token, uint64_t path_id)
{
    if (!fnr_mp_version_known(version)) {
        return FNR_EMP_VERSION;
    }
    // The length limits match the parser's, so a CID that it would reject is never written.
    if (cid == nullptr || cid->cid_len == 0 || cid->cid_len > FNR_MAX_CID_LEN || !encodable(cid->cid_seq_num) ||
        !encodable(retire_prior_to) || !encodable(path_id)) {
        return FNR_EPARAM;
    }
    uint64_t code = code_for(version, FNR_FRAME_CODE_MP_NEW_CONN_ID_V10, FNR_FRAME_CODE_MP_NEW_CONN_ID_V62);
    size_t need = fnr_varint_len(code) + fnr_varint_len(path_id) + fnr_varint_len(cid->cid_seq_num) +
                  fnr_varint_len(retire_prior_to) + 1 + cid->cid_len + FNR_RESET_TOKEN_LEN;
    Writer w{p, end};
    if (w.room() < need) {
        return FNR_ENOBUF;
    }
    w.varint(code);
    w.varint(path_id);
    w.varint(cid->cid_seq_num);
    w.varint(retire_prior_to);
    w.u8(cid->cid_len);
    w.bytes(cid->cid_buf, cid->cid_len);
    // A token passed by the caller takes precedence over the one stored in cid; either must supply
    // FNR_RESET_TOKEN_LEN bytes.
    w.bytes(reset_token != nullptr ? reset_token : cid->sr_token, FNR_RESET_TOKEN_LEN);
    return static_cast<int>(need);
}

int fnr_gen_mp_retire_conn_id_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t sequence,
                                    uint64_t path_id)
{
    if (!fnr_mp_version_known(version)) {
        return FNR_EMP_VERSION;
    }
    // Path ID goes first on the wire, the reverse of the parameter order.
    const uint64_t v[] = {path_id, sequence};
    return gen_code_values(p, end,
                           code_for(version, FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V10, FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V62),
                           v, 2);
}

int fnr_gen_max_path_id_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t max_path_id)
{
    if (!fnr_mp_version_known(version)) {
        return FNR_EMP_VERSION;
    }
    return gen_code_values(p, end, code_for(version, FNR_FRAME_CODE_MAX_PATH_ID_V10, FNR_FRAME_CODE_MAX_PATH_ID_V62),
                           &max_path_id, 1);
}

// Takes no version because the frame exists in version 62 alone; the caller must know that version
// is in use.
int fnr_gen_paths_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t max_path_id)
{
    return gen_code_values(p, end, FNR_FRAME_CODE_PATHS_BLOCKED_V62, &max_path_id, 1);
}

int fnr_gen_path_cids_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t path_id, uint64_t next_sequence)
{
    const uint64_t v[] = {path_id, next_sequence};
    return gen_code_values(p, end, FNR_FRAME_CODE_PATH_CIDS_BLOCKED_V62, v, 2);
}

// Writes the ACK first and treats timestamps as optional: if they do not fit after the ranges, the
// frame still goes out without them. The out parameters are set on success and left alone on
// failure.
int fnr_gen_ack_ext_frame(uint8_t *p, const uint8_t *end, const fnr_ack_range_t *ranges, size_t n_ranges,
                          uint64_t ack_delay_field, const fnr_ack_ts_source_t *ts, uint8_t *has_gap,
                          uint64_t *largest_ack, fnr_ack_ts_result_t *result)
{
    if (ranges == nullptr || n_ranges == 0) {
        return FNR_EEMPTY;
    }
    if (ts == nullptr || (ts->entries == nullptr && ts->count != 0) || !encodable(ack_delay_field) ||
        !frame_codec::ack_ranges_writable(ranges, n_ranges)) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    size_t first_len = fnr_varint_len(ranges[0].high - ranges[0].low);
    size_t need = 4 + fnr_varint_len(ranges[0].high) + fnr_varint_len(ack_delay_field) + first_len +
                  ts->size_estimate;
    if (w.room() < need) {
        return FNR_ENOBUF;
    }
    w.varint(FNR_FRAME_CODE_ACK_EXT);
    frame_codec::AckBodyOut out{};
    int rc = frame_codec::ack_write_body(w, ranges, n_ranges, ack_delay_field, &out);
    if (rc < 0) {
        return rc;
    }
    // The features field needs a byte in either case, and this check also keeps the room() - 1
    // below from wrapping.
    if (w.room() < 1) {
        return FNR_ENOBUF;
    }
    fnr_ack_ts_result_t res{};
    // The Timestamp Range Count byte needs room too, also when the ring's estimate is 0.
    size_t ts_need = std::max<size_t>(ts->size_estimate, 1);
    // Additional ACK ranges may have used the room that the first check counted for timestamps. A
    // features value of 0 then ends the frame, and report_pending tells the caller that the times
    // were not sent.
    if (w.room() - 1 < ts_need) {
        w.u8(0);
        res.report_pending = 1;
    } else {
        w.u8(FNR_ACK_EXT_FEATURE_TIMESTAMPS);
        uint8_t *ts_start = w.p;
        TimestampWriter tw{w, *ts};
        // Uses the largest number the body writer reported, the same value from which the parser
        // starts subtracting gaps.
        tw.run(out.largest_ack);
        res.reported = 1;
        res.written = tw.written;
        res.range_count = tw.ranges;
        res.ts_info_len = static_cast<uint32_t>(w.p - ts_start);
    }
    if (has_gap != nullptr) {
        *has_gap = out.has_gap;
    }
    if (largest_ack != nullptr) {
        *largest_ack = out.largest_ack;
    }
    if (result != nullptr) {
        *result = res;
    }
    return static_cast<int>(w.p - p);
}

// ---- parsers -----------------------------------------------------------------------------------

int fnr_parse_ack_mp_frame(const uint8_t *p, const uint8_t *end, uint32_t pns, uint32_t peer_ack_delay_exponent,
                           fnr_frame_ack_t *ack)
{
    Reader r{p, end};
    uint64_t code, path_id;
    if (!r.varint(&code) || !r.varint(&path_id)) {
        return FNR_EMALFORMED;
    }
    int rc = frame_codec::ack_parse_body(r, peer_ack_delay_exponent, ack);
    if (rc < 0) {
        return rc;
    }
    ack->info.pns = pns;
    ack->info.path_id = path_id;
    ack->has_ecn = is_ack_mp_ecn_code(code) ? 1 : 0;
    // Cleared for the plain form too, so a reused record does not keep counts from an earlier
    // frame.
    ack->ect0 = ack->ect1 = ack->ecn_ce = 0;
    if (ack->has_ecn && (!r.varint(&ack->ect0) || !r.varint(&ack->ect1) || !r.varint(&ack->ecn_ce))) {
        return FNR_EMALFORMED;
    }
    return static_cast<int>(r.p - p);
}

int fnr_parse_ack_mp_ecn_frame(const uint8_t *p, const uint8_t *end, uint32_t pns, uint32_t peer_ack_delay_exponent,
                               fnr_frame_ack_t *ack)
{
    // The ECN decision rests on the code read from the wire, so this entry point shares the plain
    // parser and folds any failure into FNR_EMALFORMED.
    int rc = fnr_parse_ack_mp_frame(p, end, pns, peer_ack_delay_exponent, ack);
    return rc < 0 ? FNR_EMALFORMED : rc;
}

int fnr_parse_path_abandon_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_abandon_t *f)
{
    Reader r{p, end};
    uint64_t code, path_id, error_code, reason_len = 0;
    if (!r.varint(&code) || !r.varint(&path_id) || !r.varint(&error_code)) {
        return FNR_EMALFORMED;
    }
    const uint8_t *reason = nullptr;
    // Any code but version 62's is read as having a reason, so the caller must have dispatched on
    // the type already.
    bool has_reason = code != FNR_FRAME_CODE_PATH_ABANDON_V62;
    if (has_reason) {
        if (!r.varint(&reason_len)) {
            return FNR_EMALFORMED;
        }
        // reason points into the input buffer and is valid no longer than it; a zero length gives
        // null. A length running past end yields FNR_EFRAME, unlike a truncated varint.
        if (!r.bytes(reason_len, &reason)) {
            return FNR_EFRAME;
        }
    }
    *f = {path_id, error_code, static_cast<uint8_t>(has_reason), reason_len, reason};
    return static_cast<int>(r.p - p);
}

int fnr_parse_path_status_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_status_t *f)
{
    uint64_t v[2], code;
    int rc = parse_code_values(p, end, TypeWidth::kVarint, v, 2, &code);
    if (rc < 0) {
        return rc;
    }
    uint32_t status;
    switch (code) {
    case FNR_FRAME_CODE_PATH_STANDBY_V10:
    case FNR_FRAME_CODE_PATH_STANDBY_V62:
        status = FNR_PATH_STATUS_FRAME_STANDBY;
        break;
    case FNR_FRAME_CODE_PATH_AVAILABLE_V10:
    case FNR_FRAME_CODE_PATH_AVAILABLE_V62:
        status = FNR_PATH_STATUS_FRAME_AVAILABLE;
        break;
    case FNR_FRAME_CODE_PATH_FROZEN_V10:
        status = FNR_PATH_STATUS_FRAME_FROZEN;
        break;
    // parse_code_values accepts any type, so a code that is not a path status is caught here,
    // before f is written.
    default:
        return FNR_EFRAME;
    }
    *f = {v[0], v[1], status};
    return rc;
}

int fnr_parse_mp_new_conn_id_frame(const uint8_t *p, const uint8_t *end, fnr_frame_new_conn_id_t *f)
{
    Reader r{p, end};
    uint64_t code, path_id, seq, retire_prior_to;
    if (!r.varint(&code) || !r.varint(&path_id) || !r.varint(&seq) || !r.varint(&retire_prior_to)) {
        return FNR_EMALFORMED;
    }
    uint8_t len;
    const uint8_t *cid, *token;
    // A zero or oversized length and a truncated CID or token share one error. The upper bound
    // must hold before the memcpy into cid_buf below.
    if (!r.u8(&len) || len == 0 || len > FNR_MAX_CID_LEN || !r.bytes(len, &cid) ||
        !r.bytes(FNR_RESET_TOKEN_LEN, &token)) {
        return FNR_EPROTO;
    }
    *f = {};
    f->cid.cid_len = len;
    std::memcpy(f->cid.cid_buf, cid, len);
    f->cid.cid_seq_num = seq;
    std::memcpy(f->cid.sr_token, token, FNR_RESET_TOKEN_LEN);
    f->cid.path_id = path_id;
    f->retire_prior_to = retire_prior_to;
    return static_cast<int>(r.p - p);
}

int fnr_parse_mp_retire_conn_id_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_seq_t *f)
{
    uint64_t v[2];
    int rc = parse_code_values(p, end, TypeWidth::kVarint, v, 2, nullptr);
    // Success is at least one byte, so f is written on success alone and stays untouched on
    // failure.
    if (rc > 0) {
        *f = {v[0], v[1]};
    }
    return rc;
}

int fnr_parse_max_path_id_frame(const uint8_t *p, const uint8_t *end, uint64_t *value)
{
    return parse_code_values(p, end, TypeWidth::kVarint, value, 1, nullptr);
}

int fnr_parse_paths_blocked_frame(const uint8_t *p, const uint8_t *end, uint64_t *value)
{
    return parse_code_values(p, end, TypeWidth::kVarint, value, 1, nullptr);
}

int fnr_parse_path_cids_blocked_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_seq_t *f)
{
    // Both frames are a type, a Path ID and a sequence number, and the code is not examined, so
    // one parser serves both.
    return fnr_parse_mp_retire_conn_id_frame(p, end, f);
}

// Rebuilds absolute packet numbers and times from gaps and deltas, newest first. f is filled in as
// reading proceeds, so after an error it may hold part of the frame and must not be used.
int fnr_parse_timestamps_in_ack_ext(const uint8_t *p, const uint8_t *end, uint32_t pns,
                                    uint32_t peer_ack_delay_exponent, const fnr_ack_ts_params_t *params,
                                    fnr_frame_ack_ext_t *f)
{
    Reader r{p, end};
    uint64_t code;
    if (!r.varint(&code) || frame_codec::ack_parse_body(r, peer_ack_delay_exponent, &f->ack) < 0) {
        return FNR_EMALFORMED;
    }
    fnr_frame_ack_t &ack = f->ack;
    ack.info.pns = pns;
    ack.info.path_id = 0;
    ack.has_ecn = 0;
    ack.ect0 = ack.ect1 = ack.ecn_ce = 0;
    // Reset before features is read, so a frame without timestamps gives an empty list even when f
    // is reused.
    f->ts.count = 0;
    f->ts_range_count = 0;
    if (!r.varint(&f->features)) {
        return FNR_EMALFORMED;
    }
    if ((f->features & FNR_ACK_EXT_FEATURE_TIMESTAMPS) == 0) {
        return static_cast<int>(r.p - p);
    }
    uint64_t range_count;
    if (!r.varint(&range_count)) {
        return FNR_EMALFORMED;
    }
    if (range_count > FNR_ACK_TS_MAX_RANGES) {
        return FNR_ETIMESTAMPS;
    }
    f->ts_range_count = range_count;
    // The receiver's own max_count applies, but never beyond FNR_ACK_TS_REPORT_MAX, whatever
    // params says.
    const uint64_t limit = std::min<uint64_t>(params->max_count, FNR_ACK_TS_REPORT_MAX);
    fnr_ack_timestamps_t &ts = f->ts;
    uint64_t pn = ack.info.largest_ack;
    uint64_t time = 0;
    for (uint64_t i = 0; i < range_count; i++) {
        uint64_t gap, n;
        if (!r.varint(&gap) || !r.varint(&n)) {
            return FNR_EMALFORMED;
        }
        if (n > FNR_ACK_TS_MAX_DELTAS) {
            return FNR_ETIMESTAMPS;
        }
        if (n == 0) {
            return FNR_ESKIPPED;
        }
        for (uint64_t j = 0; j < n; j++) {
            uint64_t delta;
            if (!r.varint(&delta)) {
                return FNR_EMALFORMED;
            }
            // The gap applies to a range's first entry; the others are one packet lower each. With
            // largest 10, gap 0 and two deltas give 10 and 9, then gap 2 gives 7.
            uint64_t step = j == 0 ? gap : 1;
            uint64_t shifted = frame_codec::shift_saturating(delta, params->exponent);
            // A step below packet number 0 would wrap, and UINT64_MAX is how shift_saturating
            // signals overflow.
            if (pn < step || shifted == UINT64_MAX) {
                return FNR_EMALFORMED;
            }
            pn -= step;
            // The first entry of the whole frame counts up from the base, and later ones count
            // down from their predecessor, across ranges too. With base 100 and exponent 3, deltas
            // 5 and 1 give 140 and then 132.
            if (ts.count == 0) {
                if (shifted > UINT64_MAX - params->base_time_ms) {
                    return FNR_EMALFORMED;
                }
                time = shifted + params->base_time_ms;
            } else {
                if (time < shifted) {
                    return FNR_EMALFORMED;
                }
                time -= shifted;
            }
            // Checked before the store, so one entry over the limit fails the frame instead of
            // being dropped or written past the limit.
            if (ts.count >= limit) {
                return FNR_ETIMESTAMPS;
            }
            ts.pkt_nums[ts.count] = pn;
            ts.recv_times[ts.count] = time;
            ts.count++;
        }
    }
    return static_cast<int>(r.p - p);
}
