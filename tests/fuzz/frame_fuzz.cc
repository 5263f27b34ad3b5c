// Fuzz target for the frame parsers. The first two bytes choose the connection context
// (multipath version, peer ACK-delay exponent, timestamp exponent and limit); the rest is read
// as a run of frames, the way frame processing walks a decrypted payload.
//
// For every frame parsed it checks that the parser stayed inside its input and that the record
// holds the codec's invariants; then it writes the record back, expects the written bytes to
// parse to the same record (parse -> write -> parse), and expects a second write to reproduce
// the first byte for byte. Records the writer cannot express whole (more than 64 ACK ranges,
// STREAM or DATAGRAM data beyond a 2-byte Length, receive timestamps the ACK_EXT writer would
// stop at) are only checked for their invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame_any.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Compares len with the bytes left before hi instead of forming ptr + len, so a huge decoded
// length cannot overflow the pointer. With ptr three bytes before hi, len 3 passes and len 4
// fails.
bool inside(const uint8_t *ptr, uint64_t len, const uint8_t *lo, const uint8_t *hi)
{
    // An empty field passes whatever its pointer, null included, since no byte of it is read.
    if (len == 0) {
        return true;
    }
    return ptr != nullptr && ptr >= lo && len <= static_cast<uint64_t>(hi - ptr);
}

// One len serves both sides, so callers compare the two lengths first. The zero test keeps memcmp
// from being handed the null pointer an empty field may have.
bool same_bytes(const uint8_t *a, const uint8_t *b, uint64_t len)
{
    return len == 0 || std::memcmp(a, b, len) == 0;
}

// Holds an ACK's ranges to the order the stack relies on: highest first, each with low <= high,
// with no overlap and no two touching.
void check_ack(const fnr_frame_ack_t &a)
{
    const fnr_ack_info_t &info = a.info;
    CHECK(info.n_ranges >= 1 && info.n_ranges <= FNR_MAX_ACK_RANGE_CNT);
    CHECK(info.ranges[0].high == info.largest_ack);
    // range_count is the frame's own count, which leaves out the first range: a count of 3 gives 4
    // stored ranges. When the list was cut, the array must be full instead.
    CHECK(info.n_ranges == (a.ranges_truncated ? FNR_MAX_ACK_RANGE_CNT : a.range_count + 1));
    for (uint32_t i = 0; i < info.n_ranges; i++) {
        CHECK(info.ranges[i].low <= info.ranges[i].high);
        if (i > 0) {
            // Neighbouring ranges need at least one missing packet between them, or they would be
            // one range. After a range with low 10 the next high is at most 8, leaving 9
            // unacknowledged. Testing low >= 2 first keeps the subtraction from going below zero.
            CHECK(info.ranges[i - 1].low >= 2 && info.ranges[i].high <= info.ranges[i - 1].low - 2);
        }
    }
}

// Invariants of a record parsed from [lo, hi).
void check_invariants(const fnr_frame_t &f, const uint8_t *lo, const uint8_t *hi)
{
    // bit is the frame's kind and selects the case below, while type is its code. One kind can
    // cover several codes, as ACK and ACK_EXT do here.
    CHECK(f.bit < FNR_FRAME_TYPE_NUM);
    switch (f.bit) {
    case FNR_FRAME_TYPE_ACK:
        if (f.type == FNR_FRAME_CODE_ACK_EXT) {
            check_ack(f.ack_ext.ack);
            CHECK(f.ack_ext.ts.count <= FNR_ACK_TS_REPORT_MAX);
            // Numbers and times run from newest to oldest, with equal neighbours allowed. Starting
            // at 1 leaves reports of zero or one timestamp with nothing to compare.
            for (uint32_t i = 1; i < f.ack_ext.ts.count; i++) {
                CHECK(f.ack_ext.ts.pkt_nums[i] <= f.ack_ext.ts.pkt_nums[i - 1]);
                CHECK(f.ack_ext.ts.recv_times[i] <= f.ack_ext.ts.recv_times[i - 1]);
            }
            if (f.ack_ext.ts.count > 0) {
                // Since the numbers never rise along the list, bounding the first by the largest
                // acknowledged packet bounds the rest too.
                CHECK(f.ack_ext.ts.pkt_nums[0] <= f.ack_ext.ack.info.largest_ack);
            }
        } else {
            check_ack(f.ack);
        }
        break;
    case FNR_FRAME_TYPE_ACK_MP: check_ack(f.ack); break;
    case FNR_FRAME_TYPE_CRYPTO:
        CHECK(inside(f.crypto.data, f.crypto.length, lo, hi));
        // No byte of the stream may lie beyond the largest offset a QUIC varint can express.
        // Offset and length each come from a varint, so their 64-bit sum cannot wrap before the
        // comparison.
        CHECK(f.crypto.offset + f.crypto.length <= FNR_VARINT_MAX);
        break;
    case FNR_FRAME_TYPE_NEW_TOKEN:
        // inside accepts an empty field, so the length is tested separately: QUIC treats a
        // NEW_TOKEN frame with an empty token as an error.
        CHECK(f.new_token.length > 0 && inside(f.new_token.token, f.new_token.length, lo, hi));
        break;
    case FNR_FRAME_TYPE_STREAM:
        CHECK(inside(f.stream.data, f.stream.length, lo, hi));
        CHECK(f.stream.offset + f.stream.length <= FNR_VARINT_MAX);
        break;
    case FNR_FRAME_TYPE_NEW_CONNECTION_ID:
    case FNR_FRAME_TYPE_MP_NEW_CONN_ID:
        // The upper bound matters to same_cid, which later compares cid_len bytes of the record's
        // own buffer.
        CHECK(f.new_conn_id.cid.cid_len >= 1 && f.new_conn_id.cid.cid_len <= FNR_MAX_CID_LEN);
        break;
    case FNR_FRAME_TYPE_CONNECTION_CLOSE:
        CHECK(inside(f.conn_close.reason, f.conn_close.reason_len, lo, hi));
        break;
    case FNR_FRAME_TYPE_DATAGRAM: CHECK(inside(f.datagram.data, f.datagram.length, lo, hi)); break;
    case FNR_FRAME_TYPE_PATH_ABANDON:
        CHECK(inside(f.path_abandon.reason, f.path_abandon.reason_len, lo, hi));
        break;
    case FNR_FRAME_TYPE_PATH_STANDBY:
    case FNR_FRAME_TYPE_PATH_AVAILABLE:
    case FNR_FRAME_TYPE_PATH_FROZEN:
        CHECK(f.path_status.status >= FNR_PATH_STATUS_FRAME_STANDBY &&
              f.path_status.status <= FNR_PATH_STATUS_FRAME_FROZEN);
        break;
    default: break;
    }
}

// Whether the writer can express the record whole.
bool writable(const fnr_frame_t &f)
{
    // The answer decides how strict the round trip is: a writable record must be written and come
    // back equal, while for others the writer may fail or write only a part.
    switch (f.bit) {
    case FNR_FRAME_TYPE_ACK:
        if (f.type == FNR_FRAME_CODE_ACK_EXT) {
            if (f.ack_ext.ack.ranges_truncated) {
                return false;
            }
            // Timestamps of one packet number twice cannot be written again.
            for (uint32_t i = 1; i < f.ack_ext.ts.count; i++) {
                // Comparing neighbours finds every repeat, because check_invariants has already
                // held the numbers to a non-rising order.
                if (f.ack_ext.ts.pkt_nums[i] == f.ack_ext.ts.pkt_nums[i - 1]) {
                    return false;
                }
            }
            for (uint32_t i = 0; i < f.ack_ext.ts.count; i++) {
                // Above this bound a time multiplied by 1000 no longer fits in 64 bits.
                if (f.ack_ext.ts.recv_times[i] > UINT64_MAX / 1000) {
                    return false;
                }
            }
            return true;
        }
        return !f.ack.ranges_truncated;
    case FNR_FRAME_TYPE_ACK_MP: return !f.ack.ranges_truncated;
    case FNR_FRAME_TYPE_STREAM:
        // An empty STREAM record counts as writable only when it carries FIN. An empty DATAGRAM
        // has no such condition.
        return f.stream.length <= FNR_STREAM_FRAME_MAX_2BYTE_LEN && (f.stream.length > 0 || f.stream.fin);
    case FNR_FRAME_TYPE_DATAGRAM: return f.datagram.length <= FNR_STREAM_FRAME_MAX_2BYTE_LEN;
    default: return true;
    }
}

// Compares the decoded delay as well as the raw field, so both parses must use the same ACK-delay
// exponent. The equal n_ranges established first lets the loop index both range arrays.
bool same_ack(const fnr_frame_ack_t &a, const fnr_frame_ack_t &b)
{
    if (a.info.n_ranges != b.info.n_ranges || a.info.largest_ack != b.info.largest_ack ||
        a.info.ack_delay != b.info.ack_delay || a.info.path_id != b.info.path_id || a.info.pns != b.info.pns ||
        a.ack_delay_field != b.ack_delay_field || a.range_count != b.range_count || a.has_ecn != b.has_ecn ||
        a.ect0 != b.ect0 || a.ect1 != b.ect1 || a.ecn_ce != b.ecn_ce) {
        return false;
    }
    for (uint32_t i = 0; i < a.info.n_ranges; i++) {
        if (a.info.ranges[i].low != b.info.ranges[i].low || a.info.ranges[i].high != b.info.ranges[i].high) {
            return false;
        }
    }
    return true;
}

// Only the first cid_len bytes of the ID are compared, so whatever lies behind them in the buffer
// does not matter. The reset token has a fixed 16 bytes.
bool same_cid(const fnr_frame_new_conn_id_t &a, const fnr_frame_new_conn_id_t &b)
{
    return a.cid.cid_len == b.cid.cid_len && same_bytes(a.cid.cid_buf, b.cid.cid_buf, a.cid.cid_len) &&
           a.cid.cid_seq_num == b.cid.cid_seq_num && same_bytes(a.cid.sr_token, b.cid.sr_token, 16) &&
           a.cid.path_id == b.cid.path_id && a.retire_prior_to == b.retire_prior_to;
}

// The same frame, as the stack understands it.
bool same_frame(const fnr_frame_t &a, const fnr_frame_t &b)
{
    // The kind must match first, as a.bit alone chooses which member is read from both records.
    if (a.bit != b.bit) {
        return false;
    }
    switch (a.bit) {
    case FNR_FRAME_TYPE_PADDING: return a.padding_len == b.padding_len;
    case FNR_FRAME_TYPE_ACK:
        // Both forms of ACK share one kind, so this keeps an extended record from being compared
        // with a plain one.
        if ((a.type == FNR_FRAME_CODE_ACK_EXT) != (b.type == FNR_FRAME_CODE_ACK_EXT)) {
            return false;
        }
        if (a.type == FNR_FRAME_CODE_ACK_EXT) {
            const fnr_frame_ack_ext_t &x = a.ack_ext, &y = b.ack_ext;
            // Of the feature bits only the timestamps one must survive the round trip. ECN counts
            // are covered by same_ack through has_ecn and the three counters.
            if (!same_ack(x.ack, y.ack) ||
                (x.features & FNR_ACK_EXT_FEATURE_TIMESTAMPS) != (y.features & FNR_ACK_EXT_FEATURE_TIMESTAMPS) ||
                x.ts.count != y.ts.count) {
                return false;
            }
            for (uint32_t i = 0; i < x.ts.count; i++) {
                if (x.ts.pkt_nums[i] != y.ts.pkt_nums[i] || x.ts.recv_times[i] != y.ts.recv_times[i]) {
                    return false;
                }
            }
            return true;
        }
        return a.type == b.type && same_ack(a.ack, b.ack);
    case FNR_FRAME_TYPE_ACK_MP: return a.type == b.type && same_ack(a.ack, b.ack);
    case FNR_FRAME_TYPE_RESET_STREAM:
        return a.reset_stream.stream_id == b.reset_stream.stream_id &&
               a.reset_stream.app_error_code == b.reset_stream.app_error_code &&
               a.reset_stream.final_size == b.reset_stream.final_size;
    case FNR_FRAME_TYPE_STOP_SENDING:
        return a.stop_sending.stream_id == b.stop_sending.stream_id &&
               a.stop_sending.app_error_code == b.stop_sending.app_error_code;
    case FNR_FRAME_TYPE_CRYPTO:
        return a.crypto.offset == b.crypto.offset && a.crypto.length == b.crypto.length &&
               same_bytes(a.crypto.data, b.crypto.data, a.crypto.length);
    case FNR_FRAME_TYPE_NEW_TOKEN:
        return a.new_token.length == b.new_token.length &&
               same_bytes(a.new_token.token, b.new_token.token, a.new_token.length);
    // The type code is not compared: its low bits say whether Offset and Length fields are
    // present, which may change on rewriting without changing the frame's meaning. FIN, also one
    // of those bits, is compared as a field.
    case FNR_FRAME_TYPE_STREAM:
        return a.stream.stream_id == b.stream.stream_id && a.stream.offset == b.stream.offset &&
               a.stream.length == b.stream.length && a.stream.fin == b.stream.fin &&
               same_bytes(a.stream.data, b.stream.data, a.stream.length);
    case FNR_FRAME_TYPE_MAX_DATA:
    case FNR_FRAME_TYPE_DATA_BLOCKED:
    case FNR_FRAME_TYPE_RETIRE_CONNECTION_ID:
    case FNR_FRAME_TYPE_MAX_PATH_ID:
    case FNR_FRAME_TYPE_PATHS_BLOCKED: return a.type == b.type && a.value == b.value;
    case FNR_FRAME_TYPE_MAX_STREAM_DATA:
    case FNR_FRAME_TYPE_STREAM_DATA_BLOCKED:
        return a.stream_value.stream_id == b.stream_value.stream_id && a.stream_value.value == b.stream_value.value;
    case FNR_FRAME_TYPE_MAX_STREAMS:
    case FNR_FRAME_TYPE_STREAMS_BLOCKED:
        return a.type == b.type && a.streams.value == b.streams.value && a.streams.bidi == b.streams.bidi;
    case FNR_FRAME_TYPE_NEW_CONNECTION_ID:
    case FNR_FRAME_TYPE_MP_NEW_CONN_ID: return a.type == b.type && same_cid(a.new_conn_id, b.new_conn_id);
    case FNR_FRAME_TYPE_PATH_CHALLENGE:
    case FNR_FRAME_TYPE_PATH_RESPONSE: return same_bytes(a.path_data.data, b.path_data.data, 8);
    case FNR_FRAME_TYPE_CONNECTION_CLOSE:
        // The type separates a transport close from an application close, which share this kind.
        return a.type == b.type && a.conn_close.error_code == b.conn_close.error_code &&
               a.conn_close.frame_type == b.conn_close.frame_type &&
               a.conn_close.reason_len == b.conn_close.reason_len &&
               same_bytes(a.conn_close.reason, b.conn_close.reason, a.conn_close.reason_len);
    // The type is left out because it tells only whether a Length field is present, and the writer
    // may add one.
    case FNR_FRAME_TYPE_DATAGRAM:
        return a.datagram.length == b.datagram.length &&
               same_bytes(a.datagram.data, b.datagram.data, a.datagram.length);
    case FNR_FRAME_TYPE_PATH_ABANDON:
        // The stack writes no reason phrase.
        return a.type == b.type && a.path_abandon.path_id == b.path_abandon.path_id &&
               a.path_abandon.error_code == b.path_abandon.error_code;
    case FNR_FRAME_TYPE_PATH_STANDBY:
    case FNR_FRAME_TYPE_PATH_AVAILABLE:
    case FNR_FRAME_TYPE_PATH_FROZEN:
        return a.type == b.type && a.path_status.path_id == b.path_status.path_id &&
               a.path_status.sequence == b.path_status.sequence && a.path_status.status == b.path_status.status;
    case FNR_FRAME_TYPE_MP_RETIRE_CONN_ID:
    case FNR_FRAME_TYPE_PATH_CIDS_BLOCKED:
        return a.type == b.type && a.path_seq.path_id == b.path_seq.path_id &&
               a.path_seq.sequence == b.path_seq.sequence;
    default: return true; // PING, HANDSHAKE_DONE
    }
}

constexpr uint32_t kVersions[] = {0, FNR_MULTIPATH_10, FNR_MULTIPATH_62};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly two bytes are enough: they set the context, the payload is empty and the loop never
    // runs.
    if (size < 2) {
        return 0;
    }
    fnr_frame_parse_ctx_t ctx{};
    // The settings overlap in data[0]. For 0x65 (101), 101 % 3 = 2 picks FNR_MULTIPATH_62, 101 >>
    // 2 = 25 and 25 % 21 = 4 is the ACK-delay exponent, and the low two bits give 1000 for the
    // last field of ts.
    ctx.mp_version = kVersions[data[0] % 3];
    ctx.pns = FNR_PNS_APP_DATA;
    // The modulo keeps the exponent within 0 to 20, the range QUIC allows.
    ctx.peer_ack_delay_exponent = (data[0] >> 2) % 21;
    ctx.max_datagram_frame_size = (data[1] & 0x80) != 0 ? 1200 : UINT64_MAX;
    // The low four bits of data[1] give the exponent, 0 to 15, and the next three a limit from 1
    // to 64 in steps of 9. For 0xa5 these are 5 and 1 + 2 * 9 = 19, and the top bit selects the
    // 1200-byte datagram limit above.
    ctx.ts = {static_cast<uint32_t>(data[1] & 0x0f) % 21, 1u + ((data[1] >> 4) & 0x07) * 9u, (data[0] & 0x03) * 1000u};

    // The frames in a heap copy of exactly their size, so a read past the end is caught.
    std::vector<uint8_t> payload(data + 2, data + size);
    const uint8_t *p = payload.data();
    const uint8_t *end = p + payload.size();
    // Static, so the buffers are allocated once and not for each input. Bytes left from earlier
    // frames do no harm, as only the length just written is read back.
    static std::vector<uint8_t> out1(70000), out2(70000);

    while (p < end) {
        fnr_frame_t f;
        int n = fnr_frame_any_parse(p, end, &ctx, &f);
        // After a failed parse the start of the next frame is unknown, so the rest of the input is
        // dropped.
        if (n < 0) {
            break;
        }
        // n > 0 makes the loop advance, and the upper bound keeps p from passing end.
        CHECK(n > 0 && static_cast<size_t>(n) <= static_cast<size_t>(end - p));
        // The bounds are this frame's own bytes, not the whole payload, so a field that reaches
        // into the following frame fails.
        check_invariants(f, p, p + n);

        // Records that are not writable go through the writer too, so its refusals and partial
        // writes are exercised as well.
        int w1 = fnr_frame_any_write(out1.data(), out1.data() + out1.size(), &ctx, &f);
        if (writable(f)) {
            CHECK(w1 > 0);
        }
        if (w1 > 0) {
            // A copy of exactly w1 bytes, so reading past the written frame is caught. The data
            // pointers in g refer to it, so it must outlive the second write.
            std::vector<uint8_t> again(out1.begin(), out1.begin() + w1);
            // A DATAGRAM may grow by its Length field when written again: no size limit here.
            fnr_frame_parse_ctx_t relaxed = ctx;
            relaxed.max_datagram_frame_size = UINT64_MAX;
            fnr_frame_t g;
            int m = fnr_frame_any_parse(again.data(), again.data() + again.size(), &relaxed, &g);
            // The second parse must consume all that was written. w1 is not compared with n, since
            // the input may encode its integers in more bytes than the writer does.
            CHECK(m == w1);
            check_invariants(g, again.data(), again.data() + again.size());
            if (!writable(f)) {
                // Written only in part (an ACK of more than 64 ranges keeps its first 64): what
                // was written parses whole, but it is not the same record.
                p += n;
                // p is advanced just before this, because continue skips the step at the end of
                // the loop.
                continue;
            }
            CHECK(same_frame(f, g));
            int w2 = fnr_frame_any_write(out2.data(), out2.data() + out2.size(), &relaxed, &g);
            // g came from the writer's own output, so writing it again must change nothing.
            // Testing w2 == w1 first means memcmp covers exactly what both writes produced.
            CHECK(w2 == w1 && std::memcmp(out1.data(), out2.data(), static_cast<size_t>(w1)) == 0);
        }
        // Moves by the length of the frame as it stood in the input, not by the length rewritten.
        p += n;
    }
    return 0;
}
