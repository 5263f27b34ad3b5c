/*
 * Maps QUIC frame type codes to frame type bits and uses the bit to pick the routine that parses
 * or writes a frame, so a caller can handle any supported frame through one fnr_frame_t. Multipath
 * codes come from a table that ties each to one protocol version, and the rest from a switch.
 * Parsing reads the code, checks its encoding and version, clears the record, stores code and bit,
 * then hands the same start pointer to the specific parser. Writing goes the other way from the
 * stored bit and code. There is no shared mutable state; version, ACK and timestamp settings
 * arrive in the context argument.
 */
#include "quic/transport/frame_any.h"

#include <cstring>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame_internal.h"

using frame_codec::Writer;

namespace {

// Ties a wire code to the one multipath version that defines it and to the version-independent
// bit. Several codes may share a bit: the plain and ECN forms of ACK_MP do, in both versions.
struct MpCode {
    uint64_t code;
    uint32_t version;
    fnr_frame_type_bit_t bit;
};

// The lookup goes by code alone and stops at the first match, so a code must stand in only one
// row. Row order is otherwise free. The versions don't cover the same set: PATH_FROZEN is listed
// only for version 10, the two blocked frames only for version 62.
constexpr MpCode kMpCodes[] = {
    {FNR_FRAME_CODE_ACK_MP_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_ACK_MP},
    {FNR_FRAME_CODE_ACK_MP_ECN_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_ACK_MP},
    {FNR_FRAME_CODE_PATH_ABANDON_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_PATH_ABANDON},
    {FNR_FRAME_CODE_PATH_STANDBY_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_PATH_STANDBY},
    {FNR_FRAME_CODE_PATH_AVAILABLE_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_PATH_AVAILABLE},
    {FNR_FRAME_CODE_PATH_FROZEN_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_PATH_FROZEN},
    {FNR_FRAME_CODE_MP_NEW_CONN_ID_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_MP_NEW_CONN_ID},
    {FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_MP_RETIRE_CONN_ID},
    {FNR_FRAME_CODE_MAX_PATH_ID_V10, FNR_MULTIPATH_10, FNR_FRAME_TYPE_MAX_PATH_ID},
    {FNR_FRAME_CODE_ACK_MP_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_ACK_MP},
    {FNR_FRAME_CODE_ACK_MP_ECN_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_ACK_MP},
    {FNR_FRAME_CODE_PATH_ABANDON_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_PATH_ABANDON},
    {FNR_FRAME_CODE_PATH_STANDBY_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_PATH_STANDBY},
    {FNR_FRAME_CODE_PATH_AVAILABLE_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_PATH_AVAILABLE},
    {FNR_FRAME_CODE_MP_NEW_CONN_ID_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_MP_NEW_CONN_ID},
    {FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_MP_RETIRE_CONN_ID},
    {FNR_FRAME_CODE_MAX_PATH_ID_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_MAX_PATH_ID},
    {FNR_FRAME_CODE_PATHS_BLOCKED_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_PATHS_BLOCKED},
    {FNR_FRAME_CODE_PATH_CIDS_BLOCKED_V62, FNR_MULTIPATH_62, FNR_FRAME_TYPE_PATH_CIDS_BLOCKED},
};

// Runs at compile time over the whole table, so adding a row with a lower code moves the early
// exit in find_mp_code by itself. A hand-written bound could hide such a row from the lookup.
constexpr uint64_t smallest_mp_code()
{
    uint64_t m = UINT64_MAX;
    for (const MpCode &c : kMpCodes) {
        m = c.code < m ? c.code : m;
    }
    return m;
}
constexpr uint64_t kSmallestMpCode = smallest_mp_code();

// Every received frame is looked up here: the frames of the data path (STREAM, ACK, DATAGRAM and
// the rest of RFC 9000's codes up to 0x30) lie below the smallest multipath code and leave at once.
const MpCode *find_mp_code(uint64_t code)
{
    if (code < kSmallestMpCode) {
        return nullptr;
    }
    for (const MpCode &c : kMpCodes) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

// Bits of the RFC 9000 and RFC 9221 codes, -1 for none.
int standard_bit(uint64_t code)
{
    // STREAM takes a run of codes because RFC 9000 puts the OFF, LEN and FIN flags in the low bits
    // of the type. The range test has to cover them all, as the switch below has no STREAM case.
    if (code >= FNR_FRAME_CODE_STREAM && code <= FNR_FRAME_CODE_STREAM_MAX) {
        return FNR_FRAME_TYPE_STREAM;
    }
    switch (code) {
    case FNR_FRAME_CODE_PADDING: return FNR_FRAME_TYPE_PADDING;
    case FNR_FRAME_CODE_PING: return FNR_FRAME_TYPE_PING;
    case FNR_FRAME_CODE_ACK:
    case FNR_FRAME_CODE_ACK_ECN:
    // ACK_EXT shares the ACK bit, so the bit alone doesn't tell which record is filled. Both the
    // parser and the writer look at the type code again to choose between ack_ext and ack.
    case FNR_FRAME_CODE_ACK_EXT: return FNR_FRAME_TYPE_ACK;
    case FNR_FRAME_CODE_RESET_STREAM: return FNR_FRAME_TYPE_RESET_STREAM;
    case FNR_FRAME_CODE_STOP_SENDING: return FNR_FRAME_TYPE_STOP_SENDING;
    case FNR_FRAME_CODE_CRYPTO: return FNR_FRAME_TYPE_CRYPTO;
    case FNR_FRAME_CODE_NEW_TOKEN: return FNR_FRAME_TYPE_NEW_TOKEN;
    case FNR_FRAME_CODE_MAX_DATA: return FNR_FRAME_TYPE_MAX_DATA;
    case FNR_FRAME_CODE_MAX_STREAM_DATA: return FNR_FRAME_TYPE_MAX_STREAM_DATA;
    case FNR_FRAME_CODE_MAX_STREAMS_BIDI:
    case FNR_FRAME_CODE_MAX_STREAMS_UNI: return FNR_FRAME_TYPE_MAX_STREAMS;
    case FNR_FRAME_CODE_DATA_BLOCKED: return FNR_FRAME_TYPE_DATA_BLOCKED;
    case FNR_FRAME_CODE_STREAM_DATA_BLOCKED: return FNR_FRAME_TYPE_STREAM_DATA_BLOCKED;
    case FNR_FRAME_CODE_STREAMS_BLOCKED_BIDI:
    case FNR_FRAME_CODE_STREAMS_BLOCKED_UNI: return FNR_FRAME_TYPE_STREAMS_BLOCKED;
    case FNR_FRAME_CODE_NEW_CONNECTION_ID: return FNR_FRAME_TYPE_NEW_CONNECTION_ID;
    case FNR_FRAME_CODE_RETIRE_CONNECTION_ID: return FNR_FRAME_TYPE_RETIRE_CONNECTION_ID;
    case FNR_FRAME_CODE_PATH_CHALLENGE: return FNR_FRAME_TYPE_PATH_CHALLENGE;
    case FNR_FRAME_CODE_PATH_RESPONSE: return FNR_FRAME_TYPE_PATH_RESPONSE;
    case FNR_FRAME_CODE_CONNECTION_CLOSE:
    case FNR_FRAME_CODE_CONNECTION_CLOSE_APP: return FNR_FRAME_TYPE_CONNECTION_CLOSE;
    case FNR_FRAME_CODE_HANDSHAKE_DONE: return FNR_FRAME_TYPE_HANDSHAKE_DONE;
    case FNR_FRAME_CODE_DATAGRAM:
    case FNR_FRAME_CODE_DATAGRAM_LEN: return FNR_FRAME_TYPE_DATAGRAM;
    default: return -1;
    }
}

// ACK_EXT without timestamps: the writer emits features 0 only for lack of room, so the record
// is written here from the same parts.
int write_ack_ext_plain(uint8_t *p, const uint8_t *end, const fnr_frame_ack_t &ack)
{
    // Both tests come before the Writer is created, so bad ranges or a delay that can't be encoded
    // give FNR_EPARAM with the buffer untouched.
    if (!frame_codec::ack_ranges_writable(ack.info.ranges, ack.info.n_ranges) ||
        !frame_codec::encodable(ack.ack_delay_field)) {
        return FNR_EPARAM;
    }
    Writer w{p, end};
    // Two bytes are demanded before the type code goes out. A two-byte varint holds values up to
    // 16383, so a larger code would need a larger check here.
    if (w.room() < 2) {
        return FNR_ENOBUF;
    }
    w.varint(FNR_FRAME_CODE_ACK_EXT);
    frame_codec::AckBodyOut out{};
    int rc = frame_codec::ack_write_body(w, ack.info.ranges, ack.info.n_ranges, ack.ack_delay_field, &out);
    if (rc < 0) {
        return rc;
    }
    if (w.room() < 1) {
        return FNR_ENOBUF;
    }
    // The feature field closes the frame. As a varint, 0 is a single zero byte, hence the check
    // for one byte of room and the raw u8.
    w.u8(0);
    return static_cast<int>(w.p - p);
}

int write_ack_ext(uint8_t *p, const uint8_t *end, const fnr_frame_parse_ctx_t *ctx, const fnr_frame_ack_ext_t &a)
{
    if ((a.features & FNR_ACK_EXT_FEATURE_TIMESTAMPS) == 0) {
        return write_ack_ext_plain(p, end, a.ack);
    }
    // Times are scaled by 1000 below, from milliseconds to microseconds, and this keeps the
    // product within 64 bits. The largest value let through is 18446744073709551, which becomes
    // 18446744073709551000, still under UINT64_MAX; one more would wrap. The receive times get the
    // same test.
    if (ctx->ts.base_time_ms > UINT64_MAX / 1000) {
        return FNR_EPARAM;
    }
    fnr_ack_ts_entry_t entries[FNR_ACK_TS_REPORT_MAX];
    for (uint32_t i = 0; i < a.ts.count; i++) {
        if (a.ts.recv_times[i] > UINT64_MAX / 1000) {
            return FNR_EPARAM;
        }
        entries[i] = {a.ts.pkt_nums[i], a.ts.recv_times[i] * 1000};
    }
    fnr_ack_ts_source_t src{a.ts.count != 0 ? entries : nullptr, a.ts.count, 1, UINT32_MAX, ctx->ts.exponent,
                            ctx->ts.base_time_ms * 1000};
    fnr_ack_ts_result_t res{};
    int rc = fnr_gen_ack_ext_frame(p, end, a.ack.info.ranges, a.ack.info.n_ranges, a.ack.ack_delay_field, &src,
                                   nullptr, nullptr, &res);
    // Success from the generator isn't enough, since it may leave timestamps out when room is
    // short. The result counts only if the timestamp part was reported and every entry went in:
    // with 5 entries given and 3 written, the caller gets FNR_EPARAM, not a shortened frame.
    // Negative results pass through unchanged.
    if (rc >= 0 && (res.reported == 0 || res.written != a.ts.count)) {
        return FNR_EPARAM;
    }
    return rc;
}

} // namespace

// Returns the bit, or -1 if the code is unknown or belongs to another multipath version. A
// multipath code with the wrong version never falls through to the standard switch. For standard
// codes mp_version has no effect.
int fnr_frame_type_bit_of(uint64_t code, uint32_t mp_version)
{
    const MpCode *mp = find_mp_code(code);
    if (mp != nullptr) {
        return mp->version == mp_version ? static_cast<int>(mp->bit) : -1;
    }
    return standard_bit(code);
}

// Returns 0 for any code outside the multipath table, standard and unknown ones alike. Callers
// rely on 0 meaning "no version needed", so no version in the table may be 0.
uint32_t fnr_frame_code_mp_version(uint64_t code)
{
    const MpCode *mp = find_mp_code(code);
    return mp != nullptr ? mp->version : 0;
}

int fnr_frame_any_parse(const uint8_t *p, const uint8_t *end, const fnr_frame_parse_ctx_t *ctx, fnr_frame_t *f)
{
    uint64_t code;
    int n = fnr_varint_read(p, end, &code);
    // A frame type must use the shortest varint form, as RFC 9000 requires. The bytes 0x40 0x01
    // decode to 1, the PING code, but take two bytes where one would do, so n is 2, the expected
    // length 1, and the frame is malformed.
    if (n < 0 || static_cast<size_t>(n) != fnr_varint_len(code)) {
        return FNR_EMALFORMED;
    }
    uint32_t version = fnr_frame_code_mp_version(code);
    // A known multipath code of a version other than the negotiated one gets its own error,
    // distinct from the FNR_ESKIPPED given to codes in neither table. Past this point version is
    // either 0 or equal to ctx->mp_version, so the lookup below can fail only for an unknown code.
    if (version != 0 && version != ctx->mp_version) {
        return FNR_EMP_VERSION;
    }
    int bit = fnr_frame_type_bit_of(code, version);
    if (bit < 0) {
        return FNR_ESKIPPED;
    }
    // The record is cleared only after the code is accepted, so the early returns above leave *f
    // as it was. Later failures don't: type and bit are then already set, and the caller must go
    // by the return value.
    std::memset(static_cast<void *>(f), 0, sizeof(*f));
    f->type = code;
    f->bit = static_cast<uint32_t>(bit);

    int rc;
    switch (bit) {
    case FNR_FRAME_TYPE_PADDING:
        // The positive result doubles as the length of the padding run, which fnr_frame_any_write
        // needs to reproduce it. A result of 5 stores padding_len 5; an error stores 0 and is
        // still returned. Here as in the other cases, p still points at the type code.
        rc = fnr_parse_padding_frame(p, end);
        f->padding_len = rc > 0 ? static_cast<uint64_t>(rc) : 0;
        return rc;
    case FNR_FRAME_TYPE_PING: return fnr_parse_ping_frame(p, end);
    case FNR_FRAME_TYPE_ACK:
        if (code == FNR_FRAME_CODE_ACK_EXT) {
            return fnr_parse_timestamps_in_ack_ext(p, end, ctx->pns, ctx->peer_ack_delay_exponent, &ctx->ts,
                                                   &f->ack_ext);
        }
        return fnr_parse_ack_frame(p, end, ctx->pns, ctx->peer_ack_delay_exponent, &f->ack);
    case FNR_FRAME_TYPE_RESET_STREAM: return fnr_parse_reset_stream_frame(p, end, &f->reset_stream);
    case FNR_FRAME_TYPE_STOP_SENDING: return fnr_parse_stop_sending_frame(p, end, &f->stop_sending);
    case FNR_FRAME_TYPE_CRYPTO: return fnr_parse_crypto_frame(p, end, &f->crypto);
    case FNR_FRAME_TYPE_NEW_TOKEN: return fnr_parse_new_token_frame(p, end, &f->new_token);
    case FNR_FRAME_TYPE_STREAM: return fnr_parse_stream_frame(p, end, &f->stream);
    case FNR_FRAME_TYPE_MAX_DATA: return fnr_parse_max_data_frame(p, end, &f->value);
    case FNR_FRAME_TYPE_MAX_STREAM_DATA: return fnr_parse_max_stream_data_frame(p, end, &f->stream_value);
    case FNR_FRAME_TYPE_MAX_STREAMS: return fnr_parse_max_streams_frame(p, end, &f->streams);
    case FNR_FRAME_TYPE_DATA_BLOCKED: return fnr_parse_data_blocked_frame(p, end, &f->value);
    case FNR_FRAME_TYPE_STREAM_DATA_BLOCKED: return fnr_parse_stream_data_blocked_frame(p, end, &f->stream_value);
    case FNR_FRAME_TYPE_STREAMS_BLOCKED: return fnr_parse_streams_blocked_frame(p, end, &f->streams);
    case FNR_FRAME_TYPE_NEW_CONNECTION_ID: return fnr_parse_new_conn_id_frame(p, end, &f->new_conn_id);
    case FNR_FRAME_TYPE_RETIRE_CONNECTION_ID: return fnr_parse_retire_conn_id_frame(p, end, &f->value);
    case FNR_FRAME_TYPE_PATH_CHALLENGE: return fnr_parse_path_challenge_frame(p, end, &f->path_data);
    case FNR_FRAME_TYPE_PATH_RESPONSE: return fnr_parse_path_response_frame(p, end, &f->path_data);
    case FNR_FRAME_TYPE_CONNECTION_CLOSE: return fnr_parse_conn_close_frame(p, end, &f->conn_close);
    case FNR_FRAME_TYPE_HANDSHAKE_DONE: return fnr_parse_handshake_done_frame(p, end);
    case FNR_FRAME_TYPE_DATAGRAM:
        return fnr_parse_datagram_frame(p, end, ctx->max_datagram_frame_size, &f->datagram);
    case FNR_FRAME_TYPE_ACK_MP: return fnr_parse_ack_mp_frame(p, end, ctx->pns, ctx->peer_ack_delay_exponent, &f->ack);
    case FNR_FRAME_TYPE_PATH_ABANDON: return fnr_parse_path_abandon_frame(p, end, &f->path_abandon);
    // The three status frames fill the same path_status record; f->bit and f->type keep them
    // apart.
    case FNR_FRAME_TYPE_PATH_STANDBY:
    case FNR_FRAME_TYPE_PATH_AVAILABLE:
    case FNR_FRAME_TYPE_PATH_FROZEN: return fnr_parse_path_status_frame(p, end, &f->path_status);
    case FNR_FRAME_TYPE_MP_NEW_CONN_ID: return fnr_parse_mp_new_conn_id_frame(p, end, &f->new_conn_id);
    case FNR_FRAME_TYPE_MP_RETIRE_CONN_ID: return fnr_parse_mp_retire_conn_id_frame(p, end, &f->path_seq);
    case FNR_FRAME_TYPE_MAX_PATH_ID: return fnr_parse_max_path_id_frame(p, end, &f->value);
    case FNR_FRAME_TYPE_PATHS_BLOCKED: return fnr_parse_paths_blocked_frame(p, end, &f->value);
    case FNR_FRAME_TYPE_PATH_CIDS_BLOCKED: return fnr_parse_path_cids_blocked_frame(p, end, &f->path_seq);
    default: return FNR_ESKIPPED;
    }
}

// Dispatches on f->bit but also reads f->type, for the multipath version and to recognise ACK_EXT,
// so a record built by hand must set both consistently. Other variants come from fields: has_ecn,
// bidi, is_application and fin decide, not the type code. A parsed frame written back may
// therefore carry a different code. ctx is used only for ACK_EXT timestamps.
int fnr_frame_any_write(uint8_t *p, const uint8_t *end, const fnr_frame_parse_ctx_t *ctx, const fnr_frame_t *f)
{
    const uint32_t version = fnr_frame_code_mp_version(f->type);
    size_t written = 0;
    int rc;
    switch (f->bit) {
    case FNR_FRAME_TYPE_PADDING: {
        // The padding generator isn't given end, so the room is checked here. The p > end test
        // must come before the subtraction, because a negative difference cast to uint64_t would
        // look like huge room. Ten bytes of padding with four left give FNR_ENOBUF; a zero length
        // gives FNR_EPARAM.
        if (f->padding_len == 0 || p > end || f->padding_len > static_cast<uint64_t>(end - p)) {
            return f->padding_len == 0 ? FNR_EPARAM : FNR_ENOBUF;
        }
        return fnr_gen_padding_frame(p, 0, f->padding_len, f->padding_len);
    }
    case FNR_FRAME_TYPE_PING: return fnr_gen_ping_frame(p, end);
    case FNR_FRAME_TYPE_ACK: {
        if (f->type == FNR_FRAME_CODE_ACK_EXT) {
            return write_ack_ext(p, end, ctx, f->ack_ext);
        }
        const fnr_frame_ack_t &a = f->ack;
        fnr_ack_ecn_t ecn{a.ect0, a.ect1, a.ecn_ce};
        return fnr_gen_ack_frame(p, end, a.info.ranges, a.info.n_ranges, a.ack_delay_field,
                                 a.has_ecn ? &ecn : nullptr, nullptr, nullptr);
    }
    case FNR_FRAME_TYPE_RESET_STREAM:
        return fnr_gen_reset_stream_frame(p, end, f->reset_stream.stream_id, f->reset_stream.app_error_code,
                                          f->reset_stream.final_size);
    case FNR_FRAME_TYPE_STOP_SENDING:
        return fnr_gen_stop_sending_frame(p, end, f->stop_sending.stream_id, f->stop_sending.app_error_code);
    case FNR_FRAME_TYPE_CRYPTO:
        rc = fnr_gen_crypto_frame(p, end, f->crypto.offset, f->crypto.data, f->crypto.length, &written);
        // The generator may fit only part of the data and still succeed, reporting the amount in
        // written. Here a frame is written whole or not at all: 1000 bytes asked and 600 written
        // becomes FNR_ENOBUF, and what lies at p must be discarded.
        return rc >= 0 && written != f->crypto.length ? FNR_ENOBUF : rc;
    case FNR_FRAME_TYPE_NEW_TOKEN: return fnr_gen_new_token_frame(p, end, f->new_token.token, f->new_token.length);
    case FNR_FRAME_TYPE_STREAM: {
        const fnr_frame_stream_t &s = f->stream;
        // An over-long STREAM payload is refused before anything is written, with FNR_EPARAM, so
        // the caller can tell it from a buffer that is merely too small.
        if (s.length > FNR_STREAM_FRAME_MAX_2BYTE_LEN) {
            return FNR_EPARAM;
        }
        fnr_stream_frame_layout_t layout{};
        rc = fnr_gen_stream_frame(p, end, s.stream_id, s.offset, s.fin != 0, s.data, s.length, &written, &layout);
        // The length alone can't show that FIN was dropped: an empty frame sent only for its FIN
        // has length 0 and written 0 either way. Comparing the flag in the resulting layout
        // catches that case too.
        if (rc >= 0 && (written != s.length || layout.fin != s.fin)) {
            return FNR_ENOBUF;
        }
        return rc;
    }
    case FNR_FRAME_TYPE_MAX_DATA: return fnr_gen_max_data_frame(p, end, f->value);
    case FNR_FRAME_TYPE_MAX_STREAM_DATA:
        return fnr_gen_max_stream_data_frame(p, end, f->stream_value.stream_id, f->stream_value.value);
    case FNR_FRAME_TYPE_MAX_STREAMS: return fnr_gen_max_streams_frame(p, end, f->streams.value, f->streams.bidi != 0);
    case FNR_FRAME_TYPE_DATA_BLOCKED: return fnr_gen_data_blocked_frame(p, end, f->value);
    case FNR_FRAME_TYPE_STREAM_DATA_BLOCKED:
        return fnr_gen_stream_data_blocked_frame(p, end, f->stream_value.stream_id, f->stream_value.value);
    case FNR_FRAME_TYPE_STREAMS_BLOCKED:
        return fnr_gen_streams_blocked_frame(p, end, f->streams.value, f->streams.bidi != 0);
    case FNR_FRAME_TYPE_NEW_CONNECTION_ID:
        return fnr_gen_new_conn_id_frame(p, end, &f->new_conn_id.cid, f->new_conn_id.retire_prior_to, nullptr);
    case FNR_FRAME_TYPE_RETIRE_CONNECTION_ID: return fnr_gen_retire_conn_id_frame(p, end, f->value);
    case FNR_FRAME_TYPE_PATH_CHALLENGE: return fnr_gen_path_challenge_frame(p, end, f->path_data.data);
    case FNR_FRAME_TYPE_PATH_RESPONSE: return fnr_gen_path_response_frame(p, end, f->path_data.data);
    case FNR_FRAME_TYPE_CONNECTION_CLOSE:
        return fnr_gen_conn_close_frame(p, end, f->conn_close.error_code, f->conn_close.is_application != 0,
                                        f->conn_close.frame_type, f->conn_close.reason, f->conn_close.reason_len);
    case FNR_FRAME_TYPE_HANDSHAKE_DONE: return fnr_gen_handshake_done_frame(p, end);
    case FNR_FRAME_TYPE_DATAGRAM: return fnr_gen_datagram_frame(p, end, f->datagram.data, f->datagram.length);
    case FNR_FRAME_TYPE_ACK_MP: {
        const fnr_frame_ack_t &a = f->ack;
        fnr_ack_ecn_t ecn{a.ect0, a.ect1, a.ecn_ce};
        // The version derived from f->type goes along because each multipath version has its own
        // ACK_MP codes, while the ECN form is picked by passing counts or null.
        return fnr_gen_ack_mp_frame(p, end, version, a.info.path_id, a.info.pns, a.info.ranges, a.info.n_ranges,
                                    a.ack_delay_field, a.has_ecn ? &ecn : nullptr, nullptr, nullptr);
    }
    case FNR_FRAME_TYPE_PATH_ABANDON:
        return fnr_gen_path_abandon_frame(p, end, version, f->path_abandon.path_id, f->path_abandon.error_code);
    case FNR_FRAME_TYPE_PATH_STANDBY:
    case FNR_FRAME_TYPE_PATH_AVAILABLE:
    case FNR_FRAME_TYPE_PATH_FROZEN:
        // The kind of status frame is taken from path_status.status, not from f->type, which
        // supplies only the version. Changing the type of a record without its status doesn't
        // change what the generator is told.
        return fnr_gen_path_status_frame(p, end, version, f->path_status.path_id, f->path_status.sequence,
                                         f->path_status.status);
    case FNR_FRAME_TYPE_MP_NEW_CONN_ID:
        return fnr_gen_mp_new_conn_id_frame(p, end, version, &f->new_conn_id.cid, f->new_conn_id.retire_prior_to,
                                            nullptr, f->new_conn_id.cid.path_id);
    case FNR_FRAME_TYPE_MP_RETIRE_CONN_ID:
        // The sequence goes before the path id here, while the PATH_CIDS_BLOCKED call below takes
        // the path id first. Both read path_seq, so copying one call for the other would swap the
        // two numbers.
        return fnr_gen_mp_retire_conn_id_frame(p, end, version, f->path_seq.sequence, f->path_seq.path_id);
    case FNR_FRAME_TYPE_MAX_PATH_ID: return fnr_gen_max_path_id_frame(p, end, version, f->value);
    // This generator and the one for PATH_CIDS_BLOCKED take no version, since the code table lists
    // each of them for a single version only.
    case FNR_FRAME_TYPE_PATHS_BLOCKED: return fnr_gen_paths_blocked_frame(p, end, f->value);
    case FNR_FRAME_TYPE_PATH_CIDS_BLOCKED:
        return fnr_gen_path_cids_blocked_frame(p, end, f->path_seq.path_id, f->path_seq.sequence);
    default: return FNR_ESKIPPED;
    }
}
