/*
 * Writes and reads QUIC packet headers as raw bytes. On the way out, a generator checks the room,
 * lays down the header and records pn_pos and payload in fnr_pkt_out_header_t; the update
 * functions then patch those bytes in place once the packet size, key phase or DCID is settled. On
 * the way in, fnr_packet_header_init must run first, then the short or long parser moves hdr->pos
 * forward through the datagram, with the caller's check run before the type-specific fields. Retry
 * packets share one tag routine for writing and validation, so both sides hash the same
 * pseudo-packet layout.
 */
#include "quic/transport/packet_header.h"

#include <openssl/mem.h>

#include <algorithm>
#include <cstring>

#include "quic/common/varint.h"

const uint32_t fnr_proto_version_value[4] = {0xffffffffu, FNR_VERSION_V1, FNR_VERSION_DRAFT29, 0};

// Rows are picked by version index, so their order must match the FNR_VERSION_IDX_ values. The
// long-header writer copies a row as it stands, with no byte swapping.
const uint8_t fnr_proto_version_field[4][4] = {
    {0xff, 0xff, 0xff, 0xff},
    {0x00, 0x00, 0x00, 0x01},
    {0xff, 0x00, 0x00, 0x1d},
    {0x00, 0x00, 0x00, 0x00},
};

namespace {

constexpr uint8_t kFormBit = 0x80;
constexpr uint8_t kFixedBit = 0x40;
constexpr uint8_t kSpinBit = 0x20;
constexpr uint8_t kKeyPhaseBit = 0x04;
// Two hex digits per CID byte plus the terminating zero, which is 41 for 20-byte CIDs.
constexpr size_t kCidHexLen = 2 * FNR_MAX_CID_LEN + 1;

uint32_t read_u32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as a
    // plain int would not fit in it.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Tells the types whose header ends in Length and a packet number. The long-header writer refuses
// the other types, and the Length update skips them, since the two bytes before their pn_pos are
// not a Length field.
bool has_length_field(uint32_t type)
{
    return type == FNR_PTYPE_INIT || type == FNR_PTYPE_0RTT || type == FNR_PTYPE_HSK;
}

// Callers must have checked len against FNR_MAX_CID_LEN; there is no bound here. Bytes of cid_buf
// past len and the path_id keep their old values.
void copy_cid(fnr_cid_t *cid, const uint8_t *p, size_t len)
{
    cid->cid_len = static_cast<uint8_t>(len);
    if (len > 0) {
        memcpy(cid->cid_buf, p, len);
    }
}

bool cid_equal(const fnr_cid_t &a, const fnr_cid_t &b)
{
    // The length is bounded before memcmp runs, so a cid_len above the buffer size compares as
    // unequal instead of reading past the array. Two empty CIDs are equal.
    return a.cid_len == b.cid_len && a.cid_len <= FNR_MAX_CID_LEN && memcmp(a.cid_buf, b.cid_buf, a.cid_len) == 0;
}

// Lowercase hex of a CID for log lines.
const char *cid_hex(const fnr_cid_t &cid, char (&out)[kCidHexLen])
{
    // The array reference in the signature makes the compiler enforce the buffer size. The result
    // points into out, so a log line with two CIDs needs two buffers.
    static constexpr char digits[] = "0123456789abcdef";
    const size_t n = std::min<size_t>(cid.cid_len, FNR_MAX_CID_LEN);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[cid.cid_buf[i] >> 4];
        out[2 * i + 1] = digits[cid.cid_buf[i] & 0xf];
    }
    out[2 * n] = '\0';
    return out;
}

// Counts to the end of the datagram, not to hdr->last. Only types that fill the rest of the
// datagram, Retry and Version Negotiation, are measured with it.
size_t remaining(const fnr_pkt_header_t *hdr)
{
    return static_cast<size_t>(hdr->buf + hdr->size - hdr->pos);
}

// The Length field of Initial, 0-RTT and Handshake packets at hdr->pos. err_value tells whether
// the error line carries the value (the Handshake line does not).
int parse_length_field(fnr_pkt_header_t *hdr, fnr_log_t *log, bool err_value)
{
    const uint8_t *end = hdr->buf + hdr->size;
    uint64_t length = 0;
    const int vlen = fnr_varint_read(hdr->pos, end, &length);
    // The vlen test must come first, as pos + vlen only makes sense for a successful read. Length
    // is compared with the bytes left rather than added to the pointer, because a varint can hold
    // values near 2^62 and the sum could overflow.
    if (vlen < 0 || length > static_cast<uint64_t>(end - (hdr->pos + vlen))) {
        if (err_value) {
            fnr_log(FNR_LOG_ERROR, log, "|length err|%ui|", length);
        } else {
            fnr_log(FNR_LOG_ERROR, log, "|length err|");
        }
        return FNR_ECID;
    }
    // From here pos stands on the first packet-number byte, so header_len excludes the packet
    // number and payload_len includes it.
    hdr->pos += vlen;
    hdr->header_len = static_cast<uint64_t>(hdr->pos - hdr->buf);
    hdr->payload_len = length;
    // With 1200 bytes in the datagram, pos at offset 30 and a Length of 500, last lands at offset
    // 530 and the other 670 bytes belong to whatever is coalesced behind.
    hdr->last = hdr->pos + length;
    fnr_log(FNR_LOG_DEBUG, log, "|success|Length:%ui|", length);
    return FNR_OK;
}

} // namespace

uint32_t fnr_packet_version_index(uint32_t wire_version)
{
    if (wire_version == FNR_VERSION_V1) {
        return FNR_VERSION_IDX_V1;
    }
    if (wire_version == FNR_VERSION_DRAFT29) {
        return FNR_VERSION_IDX_DRAFT29;
    }
    return FNR_VERSION_IDX_NONE;
}

size_t fnr_packet_short_header_size(size_t dcid_len, uint32_t pn_code)
{
    // The code is one less than the byte count, hence the final 1: an 8-byte DCID with code 3
    // gives 1 + 8 + 3 + 1 = 13.
    return 1 + dcid_len + (pn_code & 3) + 1;
}

size_t fnr_packet_long_header_size(size_t dcid_len, size_t scid_len, size_t token_len, uint32_t pn_code,
                                   bool no_token)
{
    // An Initial with an empty token still carries a one-byte token length, so no_token is not the
    // same as token_len 0. With 8-byte CIDs and code 3 the sizes are 29 without the token field
    // and 30 with an empty token.
    return 1 + 4 + 1 + dcid_len + 1 + scid_len + (no_token ? 0 : fnr_varint_len(token_len) + token_len) + 2 +
           (pn_code & 3) + 1;
}

// Both run for every packet (written twice on the way out: with the header, then at sealing):
// spelled out per length instead of a loop over the bytes.
size_t fnr_packet_write_pn(uint8_t *out, uint64_t pn, uint32_t pn_code)
{
    // Only the low two bits of the code count, matching the size functions, so the bytes written
    // here agree with the room they computed.
    switch (pn_code & 3) {
    case 3:
        out[0] = static_cast<uint8_t>(pn >> 24);
        out[1] = static_cast<uint8_t>(pn >> 16);
        out[2] = static_cast<uint8_t>(pn >> 8);
        out[3] = static_cast<uint8_t>(pn);
        return 4;
    case 2:
        out[0] = static_cast<uint8_t>(pn >> 16);
        out[1] = static_cast<uint8_t>(pn >> 8);
        out[2] = static_cast<uint8_t>(pn);
        return 3;
    case 1:
        out[0] = static_cast<uint8_t>(pn >> 8);
        out[1] = static_cast<uint8_t>(pn);
        return 2;
    default:
        out[0] = static_cast<uint8_t>(pn);
        return 1;
    }
}

uint64_t fnr_packet_read_pn(const uint8_t *p, size_t len)
{
    // A len of 0 returns 0 without touching p; any len above 4 is read as 4.
    switch (len) {
    case 0:
        return 0;
    case 1:
        return p[0];
    case 2:
        return (uint64_t{p[0]} << 8) | p[1];
    case 3:
        return (uint64_t{p[0]} << 16) | (uint64_t{p[1]} << 8) | p[2];
    default:   // at most four bytes are read
        return (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
    }
}

// Takes the upper bits from the expected number and the lower bits from the wire, then shifts by
// one window if that lands more than half a window away. With 8 bits and largest_pn 0x1fe,
// expected is 0x1ff; a truncated 0x02 first gives 0x102, and as 0x102 + 0x80 is not above 0x1ff
// the result becomes 0x202.
uint64_t fnr_packet_decode_pn(uint64_t largest_pn, uint64_t truncated_pn, uint32_t bits)
{
    // Returning early keeps the shift below within range and avoids a zero-bit window.
    if (bits == 0 || bits > 32) {
        return truncated_pn;
    }
    const uint64_t expected = largest_pn + 1;
    const uint64_t window = uint64_t(1) << bits;
    const uint64_t half = window / 2;
    const uint64_t candidate = (expected & ~(window - 1)) | (truncated_pn & (window - 1));
    // The second condition keeps the result below 2^62, the limit of QUIC packet numbers.
    if (candidate + half <= expected && candidate < (uint64_t(1) << 62) - window) {
        return candidate + window;
    }
    // The opposite case, a late packet from the window before: largest_pn 0x200 and a truncated
    // 0xff give 0x2ff, which is above 0x201 + 0x80, so the result is 0x1ff. The candidate >=
    // window test stops the subtraction from wrapping below zero near the start of the number
    // space.
    if (candidate > expected + half && candidate >= window) {
        return candidate - window;
    }
    return candidate;
}

int fnr_packet_gen_short_header(fnr_pkt_out_header_t *hdr, const uint8_t *dcid, size_t dcid_len, uint32_t pn_code,
                                uint64_t pn, uint32_t key_phase)
{
    pn_code &= 3;
    const size_t len = fnr_packet_short_header_size(dcid_len, pn_code);
    // Checked before anything is written, so on FNR_ENOBUF the type, buffer and positions are
    // unchanged.
    if (hdr->room < len) {
        return FNR_ENOBUF;
    }
    hdr->pkt_type = FNR_PTYPE_SHORT_HEADER;
    // The first byte with key phase 1 and code 3 comes out as 0x40 + 0x20 + 0x04 + 0x03 = 0x67.
    // The reserved bits 0x18 stay zero, which the reinjection mark relies on.
    uint8_t *p = hdr->buf;
    *p++ = static_cast<uint8_t>(kFixedBit | kSpinBit | ((key_phase & 1) << 2) | pn_code);
    if (dcid_len > 0) {
        memcpy(p, dcid, dcid_len);
        p += dcid_len;
    }
    // Saved before the number is written, so later steps can find its first byte without knowing
    // the DCID length.
    hdr->pn_pos = p;
    p += fnr_packet_write_pn(p, pn, pn_code);
    hdr->payload = p;
    return static_cast<int>(len);
}

int fnr_packet_gen_long_header(fnr_pkt_out_header_t *hdr, const uint8_t *dcid, size_t dcid_len, const uint8_t *scid,
                               size_t scid_len, const uint8_t *token, size_t token_len, uint32_t version_idx,
                               uint32_t pn_code, uint64_t pn)
{
    // Unlike the short-header writer, this one takes the type from hdr, so the caller must set
    // pkt_type beforehand.
    const uint32_t type = hdr->pkt_type;
    if (!has_length_field(type) || dcid_len > FNR_MAX_CID_LEN || scid_len > FNR_MAX_CID_LEN) {
        return FNR_EPARAM;
    }
    if (version_idx != FNR_VERSION_IDX_V1 && version_idx != FNR_VERSION_IDX_DRAFT29) {
        return FNR_EPROTO;
    }
    pn_code &= 3;
    const bool with_token = type == FNR_PTYPE_INIT;
    // Bounding token_len by the room first keeps the sum below from wrapping round to a small
    // value that would pass the room test.
    if (with_token && token_len > hdr->room) {
        return FNR_ENOBUF;
    }
    // The 10 fixed bytes are the first byte, 4 of version, 2 CID length bytes, 2 of Length and the
    // first packet-number byte; pn_code adds the rest.
    const size_t need = 10 + dcid_len + scid_len + pn_code + (with_token ? fnr_varint_len(token_len) + token_len : 0);
    if (hdr->room < need) {
        return FNR_ENOBUF;
    }
    // Tested after the room, so a buffer that is too small is reported as FNR_ENOBUF even when the
    // SCID is too short as well.
    if (scid_len < 3) {
        return FNR_ECID;
    }

    // The type value goes straight into bits 4 and 5: a type of 2 with code 3 gives 0xe3. The
    // parser takes it back out with the opposite shift, so the FNR_PTYPE_ values of these types
    // must equal their wire codes.
    uint8_t *p = hdr->buf;
    *p++ = static_cast<uint8_t>(kFormBit | kFixedBit | (type << 4) | pn_code);
    memcpy(p, fnr_proto_version_field[version_idx], 4);
    p += 4;
    *p++ = static_cast<uint8_t>(dcid_len);
    if (dcid_len > 0) {
        memcpy(p, dcid, dcid_len);
        p += dcid_len;
    }
    *p++ = static_cast<uint8_t>(scid_len);
    memcpy(p, scid, scid_len);
    p += scid_len;
    if (with_token) {
        p = fnr_varint_write(p, token_len);
        if (token_len > 0) {
            memcpy(p, token, token_len);
            p += token_len;
        }
    }
    // These two bytes are skipped, not cleared. They hold whatever was in the buffer until
    // fnr_packet_update_long_header_length fills them.
    p += 2; // Length, fixed up once the frames are written
    hdr->pn_pos = p;
    p += fnr_packet_write_pn(p, pn, pn_code);
    hdr->payload = p;
    return static_cast<int>(p - hdr->buf);
}

void fnr_packet_update_long_header_length(fnr_pkt_out_header_t *hdr)
{
    // A null pn_pos means no header has been written yet, so there is no Length field to fill.
    if (!has_length_field(hdr->pkt_type) || hdr->pn_pos == nullptr) {
        return;
    }
    // hdr->sz must be up to date before this call. A 1200-byte packet whose number starts at
    // offset 26 has a Length of 1174, or 0x496, stored as 0x44 0x96.
    const size_t length = static_cast<size_t>(hdr->buf + hdr->sz - hdr->pn_pos);
    // The 0x40 prefix marks a two-byte varint. That form is used even for small values because the
    // space was fixed when the header was written; its 14 bits hold at most 16383.
    hdr->pn_pos[-2] = static_cast<uint8_t>(0x40 | ((length >> 8) & 0x3f));
    hdr->pn_pos[-1] = static_cast<uint8_t>(length);
}

void fnr_packet_update_key_phase(fnr_pkt_out_header_t *hdr, uint32_t key_phase)
{
    if (hdr->pkt_type != FNR_PTYPE_SHORT_HEADER) {
        return;
    }
    // Touches only this bit, so the packet-number length and any reinjection mark in the same byte
    // survive.
    if (key_phase != 0) {
        hdr->buf[0] |= kKeyPhaseBit;
    } else {
        hdr->buf[0] &= static_cast<uint8_t>(~kKeyPhaseBit);
    }
}

void fnr_packet_update_short_header_dcid(fnr_pkt_out_header_t *hdr, const fnr_cid_t *cid)
{
    if (hdr->pkt_type != FNR_PTYPE_SHORT_HEADER || cid->cid_len == 0 || cid->cid_len > FNR_MAX_CID_LEN) {
        return;
    }
    // A short header has no CID length byte, so the DCID starts right after the first byte. A cid
    // of another length would run into the packet number or leave old DCID bytes behind.
    memcpy(hdr->buf + 1, cid->cid_buf, cid->cid_len);
}

void fnr_packet_mark_reinjected_header(fnr_pkt_out_header_t *hdr, bool reinj_header_mark, bool reinjected_copy)
{
    if (!reinj_header_mark || !reinjected_copy) {
        return;
    }
    // Only the upper reserved bit is set, so the pair reads 1 0 provided the writer left both
    // zero. Short headers keep the pair at 0x18 and 0-RTT at 0x0c, hence the different values;
    // other types are never marked.
    if (hdr->pkt_type == FNR_PTYPE_SHORT_HEADER) {
        hdr->buf[0] |= 0x10;
    } else if (hdr->pkt_type == FNR_PTYPE_0RTT) {
        hdr->buf[0] |= 0x08;
    }
}

bool fnr_packet_has_reinjected_mark(uint32_t pkt_type, uint8_t first_byte)
{
    // Both bits are compared, so 1 1 is not taken as a mark: 0x77 masked with 0x18 gives 0x10 and
    // matches, while 0x7f gives 0x18 and does not. On a byte still under header protection the
    // answer means nothing.
    if (pkt_type == FNR_PTYPE_SHORT_HEADER) {
        return (first_byte & 0x18) == 0x10;
    }
    if (pkt_type == FNR_PTYPE_0RTT) {
        return (first_byte & 0x0c) == 0x08;
    }
    return false;
}

int fnr_packet_gen_retry_integrity_tag(fnr_log_t *log, uint32_t version_idx, const uint8_t *odcid, size_t odcid_len,
                                       const uint8_t *retry, size_t retry_len, uint8_t *tag, size_t *tag_len,
                                       fnr_retry_tag_calc_pt calc)
{
    // The second test subtracts instead of adding, so huge lengths cannot wrap; the first test
    // guarantees the subtraction stays at or above zero. The largest Retry without its tag is 303
    // bytes, and with a 20-byte ODCID that makes 323, within the limit.
    if (odcid_len > FNR_RETRY_PSEUDO_MAX || retry_len > FNR_RETRY_PSEUDO_MAX - odcid_len) {
        fnr_log(FNR_LOG_ERROR, log, "|fnr_tls_gen_retry_integrity_tag length invalid|retry_len:%d|odcid_len:%d|",
                static_cast<int>(std::min<size_t>(retry_len, INT32_MAX)),
                static_cast<int>(std::min<size_t>(odcid_len, INT32_MAX)));
        return -1;
    }
    uint8_t pseudo[1 + FNR_RETRY_PSEUDO_MAX];
    pseudo[0] = static_cast<uint8_t>(odcid_len);
    if (odcid_len > 0) {
        memcpy(pseudo + 1, odcid, odcid_len);
    }
    if (retry_len > 0) {
        memcpy(pseudo + 1 + odcid_len, retry, retry_len);
    }
    size_t written = 0;
    // A null calc is turned into -1 so that it takes the same error path as a failed calculation.
    const int ret =
        calc != nullptr ? calc(log, pseudo, 1 + odcid_len + retry_len, tag, FNR_RETRY_TAG_LEN, &written, version_idx)
                        : -1;
    // The length is tested as well as the result because callers handle exactly FNR_RETRY_TAG_LEN
    // bytes. *tag_len is set only on success, so it must not be read after an error.
    if (ret != 0 || written != FNR_RETRY_TAG_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|fnr_tls_cal_retry_integrity_tag error|ret:%d|tag_len:%d|", ret,
                static_cast<int>(std::min<size_t>(written, INT32_MAX)));
        return -1;
    }
    *tag_len = written;
    return FNR_OK;
}

int fnr_packet_gen_retry(uint8_t *out, size_t out_cap, const uint8_t *dcid, size_t dcid_len, const uint8_t *scid,
                         size_t scid_len, const uint8_t *odcid, size_t odcid_len, const uint8_t *token,
                         size_t token_len, uint32_t wire_version, fnr_retry_tag_calc_pt calc, fnr_log_t *log)
{
    if (dcid_len > FNR_MAX_CID_LEN || scid_len > FNR_MAX_CID_LEN || odcid_len > FNR_MAX_CID_LEN ||
        token_len > FNR_MAX_TOKEN_LEN) {
        return FNR_EPARAM;
    }
    // The original DCID does not count here: it goes into the tag calculation but is not sent.
    // With 8-byte CIDs and a 32-byte token the packet is 71 bytes.
    const size_t len = 1 + 4 + 1 + dcid_len + 1 + scid_len + token_len + FNR_RETRY_TAG_LEN;
    if (out_cap < len) {
        return FNR_ENOBUF;
    }
    // The first byte 0xf0 is form bit, fixed bit and type 3, with the low four bits zero. A Retry
    // has neither a Length nor a packet number, and its token has no length prefix.
    uint8_t *p = out;
    *p++ = 0xf0;
    *p++ = static_cast<uint8_t>(wire_version >> 24);
    *p++ = static_cast<uint8_t>(wire_version >> 16);
    *p++ = static_cast<uint8_t>(wire_version >> 8);
    *p++ = static_cast<uint8_t>(wire_version);
    *p++ = static_cast<uint8_t>(dcid_len);
    if (dcid_len > 0) {
        memcpy(p, dcid, dcid_len);
        p += dcid_len;
    }
    *p++ = static_cast<uint8_t>(scid_len);
    if (scid_len > 0) {
        memcpy(p, scid, scid_len);
        p += scid_len;
    }
    if (token_len > 0) {
        memcpy(p, token, token_len);
        p += token_len;
    }
    size_t tag_len = 0;
    // The tag covers everything written so far, out up to p, and is stored at p directly behind
    // it; len already includes its 16 bytes. On failure the packet bytes are already in out, so
    // the caller must go by the return value.
    if (fnr_packet_gen_retry_integrity_tag(log, fnr_packet_version_index(wire_version), odcid, odcid_len, out,
                                           static_cast<size_t>(p - out), p, &tag_len, calc) != 0) {
        return -1;
    }
    return static_cast<int>(len);
}

int fnr_packet_parse_cid(fnr_cid_t *dcid, fnr_cid_t *scid, size_t cid_len, const uint8_t *buf, size_t size)
{
    if (buf == nullptr || size == 0 || cid_len > FNR_MAX_CID_LEN) {
        return FNR_EPARAM;
    }
    const uint8_t b = buf[0];
    if ((b & kFormBit) == 0) {
        // A short header does not carry its DCID length, so cid_len has to be the length this
        // endpoint gives its own CIDs.
        if ((b & kFixedBit) == 0 || size < cid_len + 1) {
            return FNR_ECID;
        }
        copy_cid(dcid, buf + 1, cid_len);
        return FNR_OK;
    }
    // Long header: the SCID length byte must follow the DCID inside the datagram.
    if (size < 7) {
        return FNR_ECID;
    }
    const size_t dlen = buf[5];
    // The >= matters: the SCID length sits at index 6 + dlen, so that index must itself be inside
    // the datagram.
    if (dlen > FNR_MAX_CID_LEN || 6 + dlen >= size) {
        return FNR_ECID;
    }
    const size_t slen = buf[6 + dlen];
    if (slen > FNR_MAX_CID_LEN || 7 + dlen + slen > size) {
        return FNR_ECID;
    }
    // Both CIDs are copied only after both lengths pass, so a refused long header leaves the
    // outputs as they were.
    copy_cid(dcid, buf + 6, dlen);
    copy_cid(scid, buf + 7 + dlen, slen);
    return FNR_OK;
}

void fnr_packet_header_init(fnr_pkt_header_t *hdr, const uint8_t *data, size_t size)
{
    *hdr = fnr_pkt_header_t{};
    hdr->buf = data;
    hdr->size = size;
    hdr->pos = data;
    // Covers the whole datagram for now; the Length field later pulls it in to the end of this
    // packet.
    hdr->last = data + size;
    hdr->path_id = UINT64_MAX;
}

int fnr_packet_parse_short_header(fnr_pkt_header_t *hdr, size_t cid_len, fnr_pkt_header_check_pt check,
                                  void *check_arg, fnr_log_t *log)
{
    // The form bit is not looked at here or in the long-header parser: choosing between them is up
    // to the caller. The size test also guarantees that the first byte can be read.
    if (cid_len > FNR_MAX_CID_LEN || hdr->size < cid_len + 1) {
        fnr_log(FNR_LOG_ERROR, log, "|cid len error|cid_len:%d|size:%d", static_cast<int>(cid_len),
                static_cast<int>(std::min<uint64_t>(hdr->size, INT32_MAX)));
        return FNR_ECID;
    }
    const uint8_t b = hdr->buf[0];
    if ((b & kFixedBit) == 0) {
        fnr_log(FNR_LOG_ERROR, log, "|parse short header: fixed bit err|pos[0]:%d", static_cast<int>(b));
        return FNR_ECID;
    }
    hdr->pkt_type = FNR_PTYPE_SHORT_HEADER;
    hdr->pns = FNR_PNS_APP_DATA;
    copy_cid(&hdr->dcid, hdr->buf + 1, cid_len);
    hdr->header_len = 1 + cid_len;
    // Short headers have no Length field, so the packet takes all that is left and nothing can be
    // coalesced behind it.
    hdr->payload_len = hdr->size - hdr->header_len;
    hdr->pos = hdr->buf + hdr->header_len;
    hdr->last = hdr->buf + hdr->size;
    // Runs after the fields are filled so that check can look up the DCID, and before the log line
    // so that a path_id set by check is the one printed.
    if (check != nullptr) {
        const int ret = check(hdr, check_arg);
        if (ret != 0) {
            return ret;
        }
    }
    char hex[kCidHexLen];
    fnr_log(FNR_LOG_DEBUG, log, "|parse short header|path:%ui|pkt_dcid:%s|spin_bit:%ud|", hdr->path_id,
            cid_hex(hdr->dcid, hex), static_cast<unsigned>((b & kSpinBit) ? 1 : 0));
    return FNR_OK;
}

int fnr_packet_parse_long_header(fnr_pkt_header_t *hdr, fnr_pkt_header_check_pt check, void *check_arg,
                                 fnr_log_t *log)
{
    hdr->path_id = 0;
    if (hdr->size < 7) {
        return FNR_ECID;
    }
    const uint8_t *p = hdr->buf;
    const size_t size = hdr->size;
    hdr->version = read_u32(p + 1);
    // Version Negotiation is recognised by version 0 alone; its fixed bit and type bits are
    // ignored, so the type is set here rather than read from the first byte.
    if (hdr->version == 0) {
        hdr->pkt_type = FNR_PTYPE_VERSION_NEGOTIATION;
    } else {
        if ((p[0] & kFixedBit) == 0) {
            fnr_log(FNR_LOG_DEBUG, log, "|long header with 0-value fixed bit|");
            return FNR_ECID;
        }
        hdr->pkt_type = (p[0] >> 4) & 3;
    }

    const size_t dlen = p[5];
    // Same bounds as in fnr_packet_parse_cid, repeated because this packet may be a later one in
    // the datagram, which that function did not see.
    if (dlen > FNR_MAX_CID_LEN || 6 + dlen >= size) {
        fnr_log(FNR_LOG_ERROR, log, "|long header dcid len err|size:%d|cid_len:%d|",
                static_cast<int>(std::min<size_t>(size, INT32_MAX)), static_cast<int>(dlen));
        return FNR_ECID;
    }
    const size_t slen = p[6 + dlen];
    if (slen > FNR_MAX_CID_LEN || 7 + dlen + slen > size) {
        fnr_log(FNR_LOG_ERROR, log, "|long header scid len err|size:%d|cid_len:%d|",
                static_cast<int>(std::min<size_t>(size, INT32_MAX)), static_cast<int>(slen));
        return FNR_ECID;
    }
    copy_cid(&hdr->dcid, p + 6, dlen);
    hdr->dcid.path_id = 0;
    copy_cid(&hdr->scid, p + 7 + dlen, slen);
    hdr->scid.path_id = 0;
    // Must be set before check and the type parsers run, as the latter continue from pos.
    hdr->pos = p + 7 + dlen + slen;
    hdr->last = p + size;

    // A nonzero result of either sign stops before the type-specific fields, so token, header_len
    // and payload_len are still at their initial values then.
    if (check != nullptr) {
        const int ret = check(hdr, check_arg);
        if (ret != 0) {
            return ret;
        }
    }

    switch (hdr->pkt_type) {
    case FNR_PTYPE_INIT:
        return fnr_packet_parse_initial(hdr, log);
    case FNR_PTYPE_0RTT:
        return fnr_packet_parse_zero_rtt(hdr, log);
    case FNR_PTYPE_HSK:
        return fnr_packet_parse_handshake(hdr, log);
    case FNR_PTYPE_RETRY:
        return fnr_packet_parse_retry(hdr, log);
    // Types read from the first byte are 0 to 3, so this branch is reached through the type set
    // for version 0.
    default:
        return fnr_packet_parse_version_negotiation(hdr, log);
    }
}

int fnr_packet_parse_initial(fnr_pkt_header_t *hdr, fnr_log_t *log)
{
    hdr->pkt_type = FNR_PTYPE_INIT;
    hdr->pns = FNR_PNS_INIT;
    const uint8_t *end = hdr->buf + hdr->size;
    uint64_t token_len = 0;
    const int vlen = fnr_varint_read(hdr->pos, end, &token_len);
    // First the token must fit in the datagram, then it must respect the stack's own limit. As in
    // the Length field, the bytes left are compared so that a huge value cannot overflow a
    // pointer.
    if (vlen < 0 || token_len > static_cast<uint64_t>(end - (hdr->pos + vlen))) {
        fnr_log(FNR_LOG_ERROR, log, "|token length err|%ui|", token_len);
        return FNR_ECID;
    }
    if (token_len > FNR_MAX_TOKEN_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|token length exceed FNR_MAX_TOKEN_LEN|%ui|", token_len);
        return FNR_ECID;
    }
    hdr->pos += vlen;
    // Points into the received datagram without copying, so the token is valid only as long as
    // that buffer. An empty token is reported as null.
    hdr->token = token_len > 0 ? hdr->pos : nullptr;
    hdr->token_len = token_len;
    hdr->pos += token_len;
    return parse_length_field(hdr, log, true);
}

int fnr_packet_parse_zero_rtt(fnr_pkt_header_t *hdr, fnr_log_t *log)
{
    hdr->pkt_type = FNR_PTYPE_0RTT;
    // 0-RTT shares the packet-number space of short-header packets, so both must be recorded under
    // the same one.
    hdr->pns = FNR_PNS_APP_DATA;
    return parse_length_field(hdr, log, true);
}

int fnr_packet_parse_handshake(fnr_pkt_header_t *hdr, fnr_log_t *log)
{
    hdr->pkt_type = FNR_PTYPE_HSK;
    hdr->pns = FNR_PNS_HSK;
    return parse_length_field(hdr, log, false);
}

int fnr_packet_parse_retry(fnr_pkt_header_t *hdr, fnr_log_t *log)
{
    hdr->pkt_type = FNR_PTYPE_RETRY;
    const size_t left = remaining(hdr);
    // The <= also refuses a Retry whose token would be empty: 16 bytes left is only a tag.
    if (left <= FNR_RETRY_TAG_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|retry token length error|size:%d|", static_cast<int>(left));
        return FNR_ECID;
    }
    // A Retry token has no length on the wire; it is whatever precedes the final 16 bytes. With 48
    // bytes left the token is 32.
    const size_t token_len = left - FNR_RETRY_TAG_LEN;
    if (token_len > FNR_MAX_TOKEN_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|retry token length exceed FNR_MAX_TOKEN_LEN|%d|",
                static_cast<int>(std::min<size_t>(token_len, INT32_MAX)));
        return FNR_ECID;
    }
    hdr->token = hdr->pos;
    hdr->token_len = token_len;
    hdr->retry_tag = hdr->pos + token_len;
    // A Retry takes up the rest of the datagram, so nothing is parsed after it.
    hdr->pos = hdr->last = hdr->buf + hdr->size;
    return FNR_OK;
}

int fnr_packet_parse_version_negotiation(fnr_pkt_header_t *hdr, fnr_log_t *log)
{
    hdr->pkt_type = FNR_PTYPE_VERSION_NEGOTIATION;
    const size_t left = remaining(hdr);
    if (left < 4) {
        fnr_log(FNR_LOG_DEBUG, log, "|version negotiation size too small|%z|", left);
        return FNR_ECID;
    }
    // pos stays at the first version so that fnr_packet_parse_vn_versions can read the list from
    // there.
    hdr->last = hdr->buf + hdr->size;
    return FNR_OK;
}

int fnr_packet_validate_retry(const fnr_pkt_header_t *hdr, const fnr_cid_t *orig_dcid, uint32_t version_idx,
                              fnr_retry_tag_calc_pt calc, fnr_log_t *log, bool *tag_ok)
{
    *tag_ok = false;
    // retry_tag is set only by a successful fnr_packet_parse_retry, so this also refuses a record
    // whose parse failed.
    if (hdr->pkt_type != FNR_PTYPE_RETRY || hdr->retry_tag == nullptr) {
        return FNR_ECID;
    }
    if (cid_equal(hdr->scid, *orig_dcid)) {
        char odcid_hex[kCidHexLen];
        char scid_hex[kCidHexLen];
        fnr_log(FNR_LOG_DEBUG, log, "|discard|packet SCID error|odcid:%s|scid:%s|", cid_hex(*orig_dcid, odcid_hex),
                cid_hex(hdr->scid, scid_hex));
        return FNR_ECID;
    }
    uint8_t tag[FNR_RETRY_TAG_LEN];
    size_t tag_len = 0;
    // The pseudo-packet is built from the received bytes, from the first byte up to the tag, so
    // the datagram must still be in place and unchanged.
    const int ret = fnr_packet_gen_retry_integrity_tag(
        log, version_idx, orig_dcid->cid_buf, std::min<size_t>(orig_dcid->cid_len, FNR_MAX_CID_LEN), hdr->buf,
        static_cast<size_t>(hdr->retry_tag - hdr->buf), tag, &tag_len, calc);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, log, "|calculate retry integrity tag error|ret:%d|", ret);
        return FNR_ECID;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ. A mismatch still returns
    // FNR_OK, so callers must look at *tag_ok and not just the result.
    if (CRYPTO_memcmp(tag, hdr->retry_tag, FNR_RETRY_TAG_LEN) != 0) {
        fnr_log(FNR_LOG_DEBUG, log, "|discard|retry integrity tag cannot be validated|");
        return FNR_OK;
    }
    *tag_ok = true;
    return FNR_OK;
}

size_t fnr_packet_parse_vn_versions(const fnr_pkt_header_t *hdr, uint32_t *versions, size_t cap, fnr_log_t *log)
{
    if (hdr->pkt_type != FNR_PTYPE_VERSION_NEGOTIATION) {
        return 0;
    }
    // Capping the list also bounds the repeat search below, which scans every kept version for
    // each new one.
    cap = std::min<size_t>(cap, FNR_VN_MAX_VERSIONS);
    size_t n = 0;
    const uint8_t *end = hdr->last;
    // One to three trailing bytes that do not make a whole version are ignored. Zeros and repeats
    // do not use up cap, since only kept versions advance n.
    for (const uint8_t *p = hdr->pos; end - p >= 4 && n < cap; p += 4) {
        const uint32_t v = read_u32(p);
        if (v == 0) {
            continue;
        }
        if (std::find(versions, versions + n, v) != versions + n) {
            fnr_log(FNR_LOG_WARN, log, "|packet_parse_version_negotiation|dup version|%ud|", static_cast<unsigned>(v));
            continue;
        }
        versions[n++] = v;
    }
    return n;
}
