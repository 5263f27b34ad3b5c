// Packet header codec: the byte-level form of QUIC long and short headers (version 1 and
// draft-29), Retry and Version Negotiation packets, packet-number coding, and the connection IDs
// a datagram is routed by.
//
// Design note
// - Every packet this stack writes carries a 4-byte packet number (length code 3) and, in short
//   headers, a spin bit of 1; the writers still accept any length code.
// - Parsers run before header protection is removed: they read the form bits, version,
//   connection IDs, token and Length, and stop at the packet-number bytes.
// - Whatever the bytes, a parser never reads outside [buf, buf + size): every length read from
//   the wire is checked against what is left of the datagram before it is used.
// - The codec knows nothing of connections. The writers work on the header part of a sent
//   packet (fnr_pkt_out_header_t), the parsers fill a parsed-header record (fnr_pkt_header_t)
//   that the received-packet driver copies into its received-packet record. The connection's own
//   rules (DCID one of its SCIDs, version check, Initial size on a server, who may take Retry and
//   Version Negotiation) run in a check callback between the common long-header fields and the
//   type-specific part, so they keep their place in the parse.
// - The Retry Integrity Tag is AES-128-GCM under per-version keys, which belongs to packet
//   protection; the codec builds the pseudo-packet and calls a tag function given by the caller
//   (fnr_retry_tag_calc_pt, which has the signature of the TLS layer's tag function).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_result.h"
#include "quic/include/fnr_types.h"

// Version indexes: a connection stores its version as one of these, never as the wire value.
enum : uint32_t {
    FNR_VERSION_IDX_NONE = 0,       // no version settled (wire 0xffffffff)
    FNR_VERSION_IDX_V1 = 1,         // QUIC version 1 (wire 0x00000001)
    FNR_VERSION_IDX_DRAFT29 = 2,    // draft-29 (wire 0xff00001d)
    FNR_VERSION_IDX_MAX = 3,        // end of table (wire 0)
};

// Wire values by version index, in host order (for comparisons).
extern const uint32_t fnr_proto_version_value[4];
// The same values as the four bytes written into headers (network order).
extern const uint8_t fnr_proto_version_field[4][4];

// The longest address-validation token accepted in an Initial or a Retry.
#define FNR_MAX_TOKEN_LEN 256
// Length of the Retry Integrity Tag.
#define FNR_RETRY_TAG_LEN 16
// Largest Retry packet fnr_packet_gen_retry writes: 20-byte CIDs and a 256-byte token.
#define FNR_RETRY_MAX_LEN (1 + 4 + 1 + FNR_MAX_CID_LEN + 1 + FNR_MAX_CID_LEN + FNR_MAX_TOKEN_LEN + FNR_RETRY_TAG_LEN)
// Longest original DCID plus Retry packet (without tag) the pseudo-packet is built from.
#define FNR_RETRY_PSEUDO_MAX 324
// Packet-number length code of every packet this stack sends (4 bytes).
#define FNR_PKTNO_LEN_CODE 3
// Smallest datagram a server accepts an Initial in (RFC 9000 section 14.1).
#define FNR_MIN_INITIAL_DATAGRAM 1200

// fnr_packet_version_index: the version index of a wire version: FNR_VERSION_IDX_V1 or
// FNR_VERSION_IDX_DRAFT29, FNR_VERSION_IDX_NONE for any other value.
uint32_t fnr_packet_version_index(uint32_t wire_version);

// ---- sizes and packet numbers ----------------------------------------------------------------

// fnr_packet_short_header_size: 1 + DCID length + (pn_code + 1).
size_t fnr_packet_short_header_size(size_t dcid_len, uint32_t pn_code);

// fnr_packet_long_header_size: first byte, version, both CIDs with their length bytes, the token
// length varint and token unless no_token is set, 2 bytes of Length and pn_code + 1 bytes of
// packet number.
size_t fnr_packet_long_header_size(size_t dcid_len, size_t scid_len, size_t token_len, uint32_t pn_code,
                                   bool no_token);

// fnr_packet_write_pn: writes the low pn_code + 1 bytes of pn (code 0 to 3), most significant
// first, at out. Returns pn_code + 1.
size_t fnr_packet_write_pn(uint8_t *out, uint64_t pn, uint32_t pn_code);

// fnr_packet_read_pn: reads a len-byte (1 to 4) packet number, most significant first.
uint64_t fnr_packet_read_pn(const uint8_t *p, size_t len);

// fnr_packet_decode_pn: the full packet number nearest to largest_pn + 1 whose low bits are
// truncated_pn (RFC 9000 appendix A.3); bits is 8, 16, 24 or 32.
uint64_t fnr_packet_decode_pn(uint64_t largest_pn, uint64_t truncated_pn, uint32_t bits);

// ---- writers ---------------------------------------------------------------------------------

// The header part of a packet being built: the fields of a sent-packet record that the header
// writers and fix-ups use. buf is where the packet starts (the record's buffer).
struct fnr_pkt_out_header_t {
    uint32_t pkt_type;      // fnr_pkt_type_t; the long-header writer reads it, the short one sets it
    uint8_t *buf;           // first byte of the packet
    size_t room;            // bytes the writers may use from buf
    size_t sz;              // bytes written so far, header and frames (for the Length fix-up)
    uint8_t *pn_pos;        // set by the writers: first packet-number byte
    uint8_t *payload;       // set by the writers: where the first frame goes
};

// fnr_packet_gen_short_header: writes a short header (fixed bit, spin bit 1, key phase, pn_code,
// the DCID without length, the packet number) at hdr->buf and marks the packet
// FNR_PTYPE_SHORT_HEADER. Returns the header length.
// -600 when hdr->room is smaller than the header.
[[nodiscard]] int fnr_packet_gen_short_header(fnr_pkt_out_header_t *hdr, const uint8_t *dcid, size_t dcid_len,
                                              uint32_t pn_code, uint64_t pn, uint32_t key_phase);

// fnr_packet_gen_long_header: writes the long header of hdr->pkt_type (Initial, 0-RTT or
// Handshake) at hdr->buf: reserved bits zero, the version of version_idx, both CIDs, the token
// (Initial only, with a shortest-form varint length), two bytes kept for Length and the packet
// number. Returns the header length.
// -611 hdr->pkt_type is not one of those three; -614 version_idx is not 1 or 2; -600 hdr->room is
// smaller than the header; -604 scid_len below 3.
[[nodiscard]] int fnr_packet_gen_long_header(fnr_pkt_out_header_t *hdr, const uint8_t *dcid, size_t dcid_len,
                                             const uint8_t *scid, size_t scid_len, const uint8_t *token,
                                             size_t token_len, uint32_t version_idx, uint32_t pn_code, uint64_t pn);

// fnr_packet_update_long_header_length: for Initial, 0-RTT and Handshake, writes the two bytes
// before pn_pos as the 2-byte varint of (buf + sz - pn_pos). Other types are left alone.
void fnr_packet_update_long_header_length(fnr_pkt_out_header_t *hdr);

// fnr_packet_update_key_phase: for short headers, sets bit 0x04 of the first byte to key_phase.
void fnr_packet_update_key_phase(fnr_pkt_out_header_t *hdr, uint32_t key_phase);

// fnr_packet_update_short_header_dcid: for short headers, copies cid's bytes over the DCID field.
// The header length does not change: cid must have the length the header was written with.
void fnr_packet_update_short_header_dcid(fnr_pkt_out_header_t *hdr, const fnr_cid_t *cid);

// fnr_packet_mark_reinjected_header: when the connection's reinj_header_mark setting is on and
// the packet is a reinjected copy, sets the reserved bits to 1 0 (short header 0x10, 0-RTT 0x08).
void fnr_packet_mark_reinjected_header(fnr_pkt_out_header_t *hdr, bool reinj_header_mark, bool reinjected_copy);

// fnr_packet_has_reinjected_mark: whether a first byte whose header protection is removed
// carries the reinjection mark (short header bits 0x18 read 1 0, 0-RTT bits 0x0c read 1 0).
bool fnr_packet_has_reinjected_mark(uint32_t pkt_type, uint8_t first_byte);

// ---- Retry -------------------------------------------------------------------------------------

// fnr_retry_tag_calc_pt: computes the Retry Integrity Tag of pseudo (the RFC 9001 section 5.8
// pseudo-packet) with the key and nonce of version_idx into out (capacity cap), storing its
// length in *written. Returns 0 or a negative code. The TLS layer's tag function has this form.
using fnr_retry_tag_calc_pt = int (*)(fnr_log_t *log, const uint8_t *pseudo, size_t pseudo_len, uint8_t *out,
                                      size_t cap, size_t *written, uint32_t version_idx);

// fnr_packet_gen_retry_integrity_tag: builds the pseudo-packet (ODCID length byte, ODCID, the
// Retry packet up to its tag) and computes its 16-byte tag into tag through calc.
// Returns 0, or -1 when odcid_len + retry_len exceeds 324, calc is null, fails or gives a tag
// that is not 16 bytes long.
[[nodiscard]] int fnr_packet_gen_retry_integrity_tag(fnr_log_t *log, uint32_t version_idx, const uint8_t *odcid,
                                                     size_t odcid_len, const uint8_t *retry, size_t retry_len,
                                                     uint8_t *tag, size_t *tag_len, fnr_retry_tag_calc_pt calc);

// fnr_packet_gen_retry: writes a whole Retry packet into out: first byte 0xF0, wire_version, the
// CIDs, the token and the tag over the original DCID. Returns the packet length.
// -600 out_cap is smaller than the packet; -611 a CID longer than 20 bytes or a token longer
// than 256; -1 the tag cannot be computed (also for a wire version the stack does not speak).
[[nodiscard]] int fnr_packet_gen_retry(uint8_t *out, size_t out_cap, const uint8_t *dcid, size_t dcid_len,
                                       const uint8_t *scid, size_t scid_len, const uint8_t *odcid, size_t odcid_len,
                                       const uint8_t *token, size_t token_len, uint32_t wire_version,
                                       fnr_retry_tag_calc_pt calc, fnr_log_t *log);

// ---- routing -----------------------------------------------------------------------------------

// fnr_packet_parse_cid: the connection IDs of the first packet of a datagram. A short header
// gives its DCID (cid_len bytes after the first byte) and leaves *scid untouched; a long header
// gives both. Returns 0.
// -611 empty datagram or cid_len above 20; -604 neither form nor fixed bit, or a CID length
// above 20 or running past the datagram.
[[nodiscard]] int fnr_packet_parse_cid(fnr_cid_t *dcid, fnr_cid_t *scid, size_t cid_len, const uint8_t *buf,
                                       size_t size);

// ---- parsers -----------------------------------------------------------------------------------

// The parsed header of one received packet, what the received-packet driver copies into its
// record. Lengths always stay inside [buf, buf + size).
struct fnr_pkt_header_t {
    uint32_t pkt_type;          // fnr_pkt_type_t
    uint32_t pns;               // fnr_pkt_num_space_t; left as initialised (0) for Retry and VN
    fnr_cid_t dcid;
    fnr_cid_t scid;             // long headers only
    uint64_t path_id;           // 0 for long headers; all ones until set for short headers
    uint32_t version;           // wire version in host order (long headers)
    const uint8_t *buf;         // the packet's first byte
    uint64_t size;              // bytes from buf to the end of the datagram
    uint64_t header_len;        // bytes from buf to the packet number
    uint64_t payload_len;       // bytes from the packet number to the packet's end
    const uint8_t *pos;         // read position: the packet number; Retry: the end; VN: the version list
    const uint8_t *last;        // end of this packet (the next coalesced packet starts there)
    const uint8_t *token;       // Initial or Retry token (token_len bytes), else NULL
    uint64_t token_len;
    const uint8_t *retry_tag;   // Retry: its last 16 bytes
};

// fnr_packet_header_init: zeroes hdr and points it at a packet of size bytes (to the end of the
// datagram) starting at data; path_id becomes all ones.
void fnr_packet_header_init(fnr_pkt_header_t *hdr, const uint8_t *data, size_t size);

// fnr_pkt_header_check_pt: the connection's checks, called once the fields common to the form
// are parsed (short header: the DCID; long header: version, type and both CIDs) and before the
// type-specific fields. It may set hdr->path_id. A negative result ends the parse with that
// result; a positive one ends it too and is returned as it is (the packet was consumed); 0 goes on.
using fnr_pkt_header_check_pt = int (*)(fnr_pkt_header_t *hdr, void *arg);

// fnr_packet_parse_short_header: parses a short header with a DCID of cid_len bytes: type
// SHORT_HEADER, space APP_DATA, header length 1 + cid_len, the rest of the datagram as payload.
// check may be null. Returns 0 or check's positive result.
// -604 fewer than 1 + cid_len bytes, cid_len above 20 or the fixed bit clear; check's result.
[[nodiscard]] int fnr_packet_parse_short_header(fnr_pkt_header_t *hdr, size_t cid_len,
                                                fnr_pkt_header_check_pt check, void *check_arg, fnr_log_t *log);

// fnr_packet_parse_long_header: parses a long header: version (0 is Version Negotiation),
// type, both CIDs, then runs check (may be null) and the parser of the type below.
// Returns 0 or check's positive result.
// -604 fewer than 7 bytes, fixed bit clear on a versioned packet, a CID length above 20 or running
// past the datagram, or the type parser's -604; check's result.
[[nodiscard]] int fnr_packet_parse_long_header(fnr_pkt_header_t *hdr, fnr_pkt_header_check_pt check,
                                               void *check_arg, fnr_log_t *log);

// Type parsers, each run at hdr->pos just after the SCID. All return 0 or -604.
// fnr_packet_parse_initial: token (at most 256 bytes), then the Length field.
[[nodiscard]] int fnr_packet_parse_initial(fnr_pkt_header_t *hdr, fnr_log_t *log);
// fnr_packet_parse_zero_rtt: the Length field.
[[nodiscard]] int fnr_packet_parse_zero_rtt(fnr_pkt_header_t *hdr, fnr_log_t *log);
// fnr_packet_parse_handshake: the Length field.
[[nodiscard]] int fnr_packet_parse_handshake(fnr_pkt_header_t *hdr, fnr_log_t *log);
// fnr_packet_parse_retry: the token (1 to 256 bytes) up to the 16-byte tag that ends the datagram.
[[nodiscard]] int fnr_packet_parse_retry(fnr_pkt_header_t *hdr, fnr_log_t *log);
// fnr_packet_parse_version_negotiation: at least 4 bytes of version list to the datagram's end.
[[nodiscard]] int fnr_packet_parse_version_negotiation(fnr_pkt_header_t *hdr, fnr_log_t *log);

// fnr_packet_validate_retry: a client's checks of a parsed Retry against its original DCID: a
// Retry whose SCID is the original DCID is refused; otherwise *tag_ok tells whether the tag
// matches the one computed with calc for version_idx (a mismatch is consumed silently: the
// caller changes nothing). Returns 0.
// -604 SCID equals the original DCID, or the tag cannot be computed.
[[nodiscard]] int fnr_packet_validate_retry(const fnr_pkt_header_t *hdr, const fnr_cid_t *orig_dcid,
                                            uint32_t version_idx, fnr_retry_tag_calc_pt calc, fnr_log_t *log,
                                            bool *tag_ok);

// Most versions a Version Negotiation packet is read for.
#define FNR_VN_MAX_VERSIONS 256

// fnr_packet_parse_vn_versions: reads the version list of a parsed Version Negotiation packet
// four bytes at a time, skipping 0 and repeats, into versions (host order), keeping at most cap
// (up to FNR_VN_MAX_VERSIONS). Returns the number kept.
size_t fnr_packet_parse_vn_versions(const fnr_pkt_header_t *hdr, uint32_t *versions, size_t cap, fnr_log_t *log);
