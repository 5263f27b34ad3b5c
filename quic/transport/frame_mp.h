// Frame codec, frames beyond RFC 9000: the multipath frames of multipath versions 10 and 62
// (two incompatible code sets) and ACK_EXT, an ACK with receive timestamps.
//
// Versioned generators take the connection's multipath version and choose the frame code from
// it; any version other than FNR_MULTIPATH_10 and FNR_MULTIPATH_62 gives -657. Parsers decode
// the type as a varint and take the frame's form from it; checking the code against the
// connection's version is the dispatcher's job. The conventions of frame.h hold: generators
// return the length or a negative code, parsers the bytes consumed or a negative code, and no
// parser reads at or past end.
//
// ACK_EXT's receive timestamps, newest first: the first timestamp of the first range belongs to
// Largest Acknowledged - Gap, each further one of a range to the packet one below the previous,
// the first of a later range to the previous packet - Gap. The first delta is (receive time -
// connection creation time) / 1000 >> exponent; each later delta is (previous receive time -
// this receive time) / 1000 >> exponent (receive times in microseconds, deltas in milliseconds
// before the shift).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/include/fnr_types.h"
#include "quic/transport/frame.h"

// ---- wire codes --------------------------------------------------------------------------------

inline constexpr uint64_t FNR_FRAME_CODE_ACK_MP_V10 = 0x15228c00;
inline constexpr uint64_t FNR_FRAME_CODE_ACK_MP_ECN_V10 = 0x15228c01;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_ABANDON_V10 = 0x15228c05;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_STANDBY_V10 = 0x15228c07;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_AVAILABLE_V10 = 0x15228c08;
inline constexpr uint64_t FNR_FRAME_CODE_MP_NEW_CONN_ID_V10 = 0x15228c09;
inline constexpr uint64_t FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V10 = 0x15228c0a;
inline constexpr uint64_t FNR_FRAME_CODE_MAX_PATH_ID_V10 = 0x15228c0c;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_FROZEN_V10 = 0x15228cff;

inline constexpr uint64_t FNR_FRAME_CODE_ACK_MP_V62 = 0x3e;
inline constexpr uint64_t FNR_FRAME_CODE_ACK_MP_ECN_V62 = 0x3f;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_ABANDON_V62 = 0x3e75;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_STANDBY_V62 = 0x3e76;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_AVAILABLE_V62 = 0x3e77;
inline constexpr uint64_t FNR_FRAME_CODE_MP_NEW_CONN_ID_V62 = 0x3e78;
inline constexpr uint64_t FNR_FRAME_CODE_MP_RETIRE_CONN_ID_V62 = 0x3e79;
inline constexpr uint64_t FNR_FRAME_CODE_MAX_PATH_ID_V62 = 0x3e7a;
inline constexpr uint64_t FNR_FRAME_CODE_PATHS_BLOCKED_V62 = 0x3e7b;
inline constexpr uint64_t FNR_FRAME_CODE_PATH_CIDS_BLOCKED_V62 = 0x3e7c;

inline constexpr uint64_t FNR_FRAME_CODE_ACK_EXT = 0xb1;

// Path statuses a PATH_STATUS frame carries (the path module's application status values).
#define FNR_PATH_STATUS_FRAME_STANDBY 1
#define FNR_PATH_STATUS_FRAME_AVAILABLE 2
#define FNR_PATH_STATUS_FRAME_FROZEN 3

// Extended ACK Features bit: receive timestamps follow.
#define FNR_ACK_EXT_FEATURE_TIMESTAMPS 0x02

// Most timestamp ranges, and most deltas in one range (one-byte varint counts).
#define FNR_ACK_TS_MAX_RANGES 63
#define FNR_ACK_TS_MAX_DELTAS 63
// Most timestamps a decoded report holds.
#define FNR_ACK_TS_REPORT_MAX 64

// ---- records -----------------------------------------------------------------------------------

struct fnr_frame_path_abandon_t {
    uint64_t path_id;
    uint64_t error_code;
    uint8_t has_reason;         // version 10 form (Reason Phrase Length present)
    uint64_t reason_len;
    const uint8_t *reason;      // into the input; skipped by the stack
};

struct fnr_frame_path_status_t {
    uint64_t path_id;
    uint64_t sequence;
    uint32_t status;            // FNR_PATH_STATUS_FRAME_*
};

// MP_RETIRE_CONN_ID and PATH_CIDS_BLOCKED.
struct fnr_frame_path_seq_t {
    uint64_t path_id;
    uint64_t sequence;          // Sequence Number, or Next Sequence Number
};

// The decoded receive-timestamp report of one ACK_EXT.
struct fnr_ack_timestamps_t {
    uint32_t count;
    uint64_t pkt_nums[FNR_ACK_TS_REPORT_MAX];
    uint64_t recv_times[FNR_ACK_TS_REPORT_MAX];  // milliseconds, on the reader's base
};

struct fnr_frame_ack_ext_t {
    fnr_frame_ack_t ack;
    uint64_t features;          // Extended ACK Features
    uint64_t ts_range_count;    // Timestamp Range Count (0 without timestamps)
    fnr_ack_timestamps_t ts;
};

// One (packet number, receive time in microseconds) entry of a receive-timestamp ring.
struct fnr_ack_ts_entry_t {
    uint64_t pkt_num;
    uint64_t recv_time;
};

// What fnr_gen_ack_ext_frame reports from: the ring's entries newest first, the ring's own size
// estimate (1 when empty, else entries + 2 x gaps noted + 6), and the connection's settings as
// they stand after the peer's transport parameters.
struct fnr_ack_ts_source_t {
    const fnr_ack_ts_entry_t *entries;  // newest first; NULL when count is 0
    uint32_t count;
    uint32_t size_estimate;
    uint32_t max_count;                 // ack_timestamp_max_count
    uint32_t exponent;                  // ack_timestamp_exponent
    uint64_t conn_create_time;          // microseconds
};

// What fnr_gen_ack_ext_frame did with the timestamps.
struct fnr_ack_ts_result_t {
    uint8_t report_pending;     // features 0 for lack of room: the ring keeps its entries
    uint8_t reported;           // features 2 were written: the ring is to be emptied
    uint32_t written;           // timestamps written
    uint32_t range_count;       // timestamp ranges written
    uint32_t ts_info_len;       // bytes from the Timestamp Range Count to the frame's end
};

// How fnr_parse_timestamps_in_ack_ext decodes timestamps: this endpoint's own announced
// exponent and maximum count, and the base that report times are counted from.
struct fnr_ack_ts_params_t {
    uint32_t exponent;
    uint32_t max_count;
    uint64_t base_time_ms;      // the connection's creation time in milliseconds
};

// ---- generators --------------------------------------------------------------------------------

// fnr_mp_version_known: whether version is one of the two multipath versions.
constexpr bool fnr_mp_version_known(uint32_t version)
{
    return version == FNR_MULTIPATH_10 || version == FNR_MULTIPATH_62;
}

// fnr_gen_ack_mp_frame: ACK_MP (0x15228c00 or 0x3e; the ECN form 0x15228c01 or 0x3f when ecn
// is not NULL, which the stack never asks for), Path Identifier, then the ACK body as in
// fnr_gen_ack_frame. The ACK Delay field is written as 0 when pns is Initial or Handshake.
// Returns the length; -657 unknown version; -602 no ranges; -611 bad ranges or values; -600
// when any part does not fit.
[[nodiscard]] int fnr_gen_ack_mp_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t path_id,
                                       uint32_t pns, const fnr_ack_range_t *ranges, size_t n_ranges,
                                       uint64_t ack_delay_field, const fnr_ack_ecn_t *ecn, uint8_t *has_gap,
                                       uint64_t *largest_ack);

// fnr_gen_path_abandon_frame: version 62: 0x3e75, Path Identifier, Error Code. Version 10:
// 0x15228c05, Path Identifier, Error Code, Reason Phrase Length 0. -657, -611, -600.
[[nodiscard]] int fnr_gen_path_abandon_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t path_id,
                                             uint64_t error_code);

// fnr_gen_path_status_frame: the code carries the status. Version 10: standby 0x15228c07,
// available 0x15228c08, frozen 0x15228cff; version 62: standby 0x3e76, available 0x3e77.
// Then Path Identifier and Path Status Sequence Number. -654 for a status the version cannot
// express (frozen on version 62 included), nothing written; -657, -611, -600.
[[nodiscard]] int fnr_gen_path_status_frame(uint8_t *p, const uint8_t *end, uint32_t version, uint64_t path_id,
                                            uint64_t sequence, uint32_t status);

// fnr_gen_mp_new_conn_id_frame: 0x15228c09 or 0x3e78, Path Identifier, the CID's sequence
// number, Retire Prior To, Length, CID, token (reset_token, or the CID's sr_token when NULL).
// -611 when the CID length is 0 or above 20; -657, -600.
[[nodiscard]] int fnr_gen_mp_new_conn_id_frame(uint8_t *p, const uint8_t *end, uint32_t version,
                                               const fnr_cid_t *cid, uint64_t retire_prior_to,
                                               const uint8_t *reset_token, uint64_t path_id);

// fnr_gen_mp_retire_conn_id_frame: 0x15228c0a or 0x3e79, Path Identifier, Sequence Number.
// -657, -611, -600.
[[nodiscard]] int fnr_gen_mp_retire_conn_id_frame(uint8_t *p, const uint8_t *end, uint32_t version,
                                                  uint64_t sequence, uint64_t path_id);

// fnr_gen_max_path_id_frame: 0x15228c0c or 0x3e7a, then the value. -657, -611, -600.
[[nodiscard]] int fnr_gen_max_path_id_frame(uint8_t *p, const uint8_t *end, uint32_t version,
                                            uint64_t max_path_id);

// fnr_gen_paths_blocked_frame: 0x3e7b and the value, whatever the version. -611, -600.
[[nodiscard]] int fnr_gen_paths_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t max_path_id);

// fnr_gen_path_cids_blocked_frame: 0x3e7c, Path Identifier, Next Sequence Number (the stack
// itself never sends it). -611, -600.
[[nodiscard]] int fnr_gen_path_cids_blocked_frame(uint8_t *p, const uint8_t *end, uint64_t path_id,
                                                  uint64_t next_sequence);

// fnr_gen_ack_ext_frame: ACK_EXT (0x40 0xb1), the ACK body as in fnr_gen_ack_frame, Extended
// ACK Features and, when they fit, the receive timestamps of ts, newest first:
// - the whole frame needs 4 + the varints of Largest Acknowledged, ACK Delay and First ACK Range
//   + ts->size_estimate bytes, else -600;
// - when the room left after the features byte is below ts->size_estimate, the features are 0
//   and result->report_pending is set (the ring keeps its entries for the next ACK_EXT);
// - otherwise the features are 2, result->reported is set, and timestamps are written until the
//   ring ends, the count checked against ts->max_count (1 per timestamp continuing a range, 2
//   per timestamp opening a range after the first) would pass it, the next range or delta does
//   not fit, 63 ranges are written, or the next entry is not strictly older in packet number and
//   receive time than the previous one (a range closes after 63 deltas).
// Returns the length; -602 no ranges; -611 bad ranges or values, or ts NULL; -600.
[[nodiscard]] int fnr_gen_ack_ext_frame(uint8_t *p, const uint8_t *end, const fnr_ack_range_t *ranges,
                                        size_t n_ranges, uint64_t ack_delay_field, const fnr_ack_ts_source_t *ts,
                                        uint8_t *has_gap, uint64_t *largest_ack, fnr_ack_ts_result_t *result);

// ---- parsers -----------------------------------------------------------------------------------

// fnr_parse_ack_mp_frame: ACK_MP of either version, with the ECN counts read when the type is
// an ECN form. info.path_id = the Path Identifier, info.pns = pns, ack delay shifted by the
// peer's exponent; ranges as in fnr_parse_ack_frame (-601 for truncation or a range below 0).
[[nodiscard]] int fnr_parse_ack_mp_frame(const uint8_t *p, const uint8_t *end, uint32_t pns,
                                         uint32_t peer_ack_delay_exponent, fnr_frame_ack_t *ack);

// fnr_parse_ack_mp_ecn_frame: the ECN forms (0x15228c01, 0x3f); the same parse. -601 for any
// failure.
[[nodiscard]] int fnr_parse_ack_mp_ecn_frame(const uint8_t *p, const uint8_t *end, uint32_t pns,
                                             uint32_t peer_ack_delay_exponent, fnr_frame_ack_t *ack);

// fnr_parse_path_abandon_frame: Path Identifier, Error Code; the version-10 code also carries
// Reason Phrase Length and the phrase (pointed at, not read; -636 when it runs past end).
[[nodiscard]] int fnr_parse_path_abandon_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_abandon_t *f);

// fnr_parse_path_status_frame: the code gives the status (standby, available, frozen); -636 for
// any other code (after the fields were read).
[[nodiscard]] int fnr_parse_path_status_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_status_t *f);

// fnr_parse_mp_new_conn_id_frame: Path Identifier (also into cid.path_id), Sequence Number,
// Retire Prior To, Length, CID, token. -614 for a Length of 0 or above 20, a missing Length
// byte, or a CID or token running past end (the caller raises FRAME_ENCODING_ERROR).
[[nodiscard]] int fnr_parse_mp_new_conn_id_frame(const uint8_t *p, const uint8_t *end, fnr_frame_new_conn_id_t *f);

// fnr_parse_mp_retire_conn_id_frame: Path Identifier, Sequence Number.
[[nodiscard]] int fnr_parse_mp_retire_conn_id_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_seq_t *f);

// fnr_parse_max_path_id_frame, fnr_parse_paths_blocked_frame: one value.
[[nodiscard]] int fnr_parse_max_path_id_frame(const uint8_t *p, const uint8_t *end, uint64_t *value);
[[nodiscard]] int fnr_parse_paths_blocked_frame(const uint8_t *p, const uint8_t *end, uint64_t *value);

// fnr_parse_path_cids_blocked_frame: Path Identifier, Next Sequence Number.
[[nodiscard]] int fnr_parse_path_cids_blocked_frame(const uint8_t *p, const uint8_t *end, fnr_frame_path_seq_t *f);

// fnr_parse_timestamps_in_ack_ext: ACK_EXT. The ACK part as in fnr_parse_ack_frame (any failure
// there gives -601), then Extended ACK Features; with bit 1 the timestamps, decoded into f->ts
// with params (times in milliseconds: the first (delta << exponent) + base, later ones the
// previous time - (delta << exponent)).
// -601 truncated field, or a packet number or time going below 0 or past 2^64; -690 a Timestamp
// Range Count or Timestamp Delta Count above 63, or more timestamps than min(params->max_count,
// 64); -631 a range with Timestamp Delta Count 0.
[[nodiscard]] int fnr_parse_timestamps_in_ack_ext(const uint8_t *p, const uint8_t *end, uint32_t pns,
                                                  uint32_t peer_ack_delay_exponent, const fnr_ack_ts_params_t *params,
                                                  fnr_frame_ack_ext_t *f);
