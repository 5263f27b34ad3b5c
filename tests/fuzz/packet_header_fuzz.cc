// Header parsing of one datagram. Input: one byte whose value modulo 21 is the connection-ID
// length of short headers, then the datagram. Beyond not crashing it checks that:
// - what the parsers report stays inside the datagram (positions, lengths, token, CIDs);
// - the routing parse agrees with the full parse on the first packet;
// - every header that the writers can express is written back to the same bytes (first-byte bits
//   the writers fix are masked), and a rewritten Retry validates;
// - Version Negotiation lists hold no 0, no repeat and at most 256 entries;
// - packet-number decoding keeps the truncated bits and lands within half a window.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/common/varint.h"
#include "quic/transport/packet_header.h"

namespace {

// Stays active when NDEBUG is defined, unlike assert, and abort makes the fuzzer report the input.
// The do/while form lets it stand as one statement after an if.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

// A stand-in Retry tag: a keyed checksum of the pseudo-packet (the real one is AES-128-GCM).
int fake_tag(fnr_log_t *, const uint8_t *pseudo, size_t len, uint8_t *out, size_t cap, size_t *written,
             uint32_t version_idx)
{
    // An unsupported version or a short buffer fails before anything is written.
    if ((version_idx != FNR_VERSION_IDX_V1 && version_idx != FNR_VERSION_IDX_DRAFT29) || cap < FNR_RETRY_TAG_LEN) {
        return -1;
    }
    // The version index enters the starting state, so the tag depends on the version as well as on
    // the bytes.
    uint64_t h = 0xcbf29ce484222325ull ^ version_idx;
    for (size_t i = 0; i < len; i++) {
        h = (h ^ pseudo[i]) * 0x100000001b3ull;
    }
    // Each round mixes in the index and emits the top byte, stretching the 64-bit state over the
    // whole tag.
    for (size_t i = 0; i < FNR_RETRY_TAG_LEN; i++) {
        h = (h ^ i) * 0x100000001b3ull;
        out[i] = static_cast<uint8_t>(h >> 56);
    }
    *written = FNR_RETRY_TAG_LEN;
    return 0;
}

// The length tests come first, so memcmp is never asked for more than FNR_MAX_CID_LEN bytes. Two
// empty IDs match.
bool cid_is(const fnr_cid_t &cid, const uint8_t *p, size_t len)
{
    return cid.cid_len == len && len <= FNR_MAX_CID_LEN && memcmp(cid.cid_buf, p, len) == 0;
}

// end is the end of the datagram, not of this packet: h was initialised with all the remaining
// bytes, while h.last marks where this packet stops.
void check_inside(const fnr_pkt_header_t &h, const uint8_t *end)
{
    CHECK(h.buf + h.size == end);
    CHECK(h.buf <= h.pos && h.pos <= h.last && h.last <= end);
    CHECK(h.dcid.cid_len <= FNR_MAX_CID_LEN && h.scid.cid_len <= FNR_MAX_CID_LEN);
    if (h.token != nullptr) {
        CHECK(h.token >= h.buf && h.token_len <= FNR_MAX_TOKEN_LEN && h.token + h.token_len <= h.last);
    }
    switch (h.pkt_type) {
    case FNR_PTYPE_INIT:
    case FNR_PTYPE_0RTT:
    case FNR_PTYPE_HSK:
    case FNR_PTYPE_SHORT_HEADER:
        // payload_len counts from the packet number onward, so header_len excludes the packet
        // number. The sum is checked against size before it is used in pointer arithmetic.
        CHECK(h.header_len + h.payload_len <= h.size);
        CHECK(h.pos == h.buf + h.header_len && h.last == h.pos + h.payload_len);
        break;
    case FNR_PTYPE_RETRY:
        // A Retry has no length field for its token: the token is whatever lies before the tag,
        // and the tag ends the datagram.
        CHECK(h.retry_tag != nullptr && h.retry_tag + FNR_RETRY_TAG_LEN == end && h.token + h.token_len == h.retry_tag);
        CHECK(h.token_len >= 1);
        break;
    case FNR_PTYPE_VERSION_NEGOTIATION:
        CHECK(h.last - h.pos >= 4);
        break;
    default:
        CHECK(false);
    }
}

// Regenerates the header from the parsed fields and compares bytes. Header protection is not
// removed: the low two bits of the first byte are taken as they stand, so 0xc1 means a 2-byte
// packet number.
void rewrite_long(const fnr_pkt_header_t &h)
{
    const uint8_t *b = h.buf;
    const uint32_t pn_len = (b[0] & 3) + 1;
    const uint32_t vidx = fnr_packet_version_index(h.version);
    // A payload shorter than the packet number has to be skipped, since the number is read from
    // h.pos below.
    if (vidx == FNR_VERSION_IDX_NONE || h.scid.cid_len < 3 || h.payload_len < pn_len) {
        return;
    }
    // The writers use a shortest token length and a 2-byte Length: compare only such headers.
    size_t off = 7 + h.dcid.cid_len + h.scid.cid_len;
    // off is now past the source CID: one first byte, four of version, two CID lengths and both
    // CIDs. In an Initial the token length follows, its top two bits giving a size of 1, 2, 4 or 8
    // bytes. A token length of 5 written as 0x40 0x05 takes two bytes where one would do, so it is
    // skipped.
    if (h.pkt_type == FNR_PTYPE_INIT) {
        const size_t tvlen = size_t(1) << (b[off] >> 6);
        if (tvlen != fnr_varint_len(h.token_len)) {
            return;
        }
        off += tvlen + h.token_len;
    }
    // What remains before the packet number is the Length field. With two 8-byte CIDs in a
    // Handshake packet, off is 23 and header_len must be 25.
    if (h.header_len - off != 2) {
        return;
    }
    uint8_t out[1500];
    fnr_pkt_out_header_t w{h.pkt_type, out, sizeof(out), 0, nullptr, nullptr};
    const int len = fnr_packet_gen_long_header(&w, h.dcid.cid_buf, h.dcid.cid_len, h.scid.cid_buf, h.scid.cid_len,
                                               h.token, h.token_len, vidx, b[0] & 3,
                                               fnr_packet_read_pn(h.pos, pn_len));
    CHECK(len == static_cast<int>(h.header_len + pn_len));
    // The payload is not copied; setting sz to the full packet size is enough for the Length field
    // to be filled in. This must precede the comparison, which covers that field.
    w.sz = h.header_len + h.payload_len;
    fnr_packet_update_long_header_length(&w);
    // The mask drops the two reserved bits, which the writer leaves clear: 0xcd comes back as
    // 0xc1.
    CHECK(out[0] == (b[0] & 0xf3));
    CHECK(memcmp(out + 1, b + 1, len - 1) == 0);
}

void rewrite_short(const fnr_pkt_header_t &h)
{
    const uint8_t *b = h.buf;
    const uint32_t pn_len = (b[0] & 3) + 1;
    if (h.payload_len < pn_len) {
        return;
    }
    uint8_t out[64];
    fnr_pkt_out_header_t w{0, out, sizeof(out), 0, nullptr, nullptr};
    // The largest short header is 1 + 20 + 4 = 25 bytes, well within out. Bit 2 of the first byte
    // is the key phase.
    const int len = fnr_packet_gen_short_header(&w, h.dcid.cid_buf, h.dcid.cid_len, b[0] & 3,
                                                fnr_packet_read_pn(h.pos, pn_len), (b[0] >> 2) & 1);
    CHECK(len == static_cast<int>(h.header_len + pn_len));
    CHECK(w.pkt_type == FNR_PTYPE_SHORT_HEADER);
    // The fixed bit, key phase and packet-number length survive; the reserved bits come back clear
    // and the spin bit set. For example, 0x5d becomes 0x65.
    CHECK(out[0] == ((b[0] & 0x47) | 0x20));
    CHECK(memcmp(out + 1, b + 1, len - 1) == 0);
}

void rewrite_retry(const fnr_pkt_header_t &h)
{
    // The original destination CID is not carried in a Retry, so generation and validation must
    // both be given this same value.
    static const uint8_t odcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    uint8_t out[FNR_RETRY_MAX_LEN];
    const int len = fnr_packet_gen_retry(out, sizeof(out), h.dcid.cid_buf, h.dcid.cid_len, h.scid.cid_buf,
                                         h.scid.cid_len, odcid, sizeof(odcid), h.token, h.token_len, h.version,
                                         fake_tag, nullptr);
    const uint32_t vidx = fnr_packet_version_index(h.version);
    // The writer must refuse a version it has no index for, so there is no output to compare.
    if (vidx == FNR_VERSION_IDX_NONE) {
        CHECK(len == -1);
        return;
    }
    CHECK(len == static_cast<int>(h.size));
    // The low four bits of the input's first byte are not compared, nor is the tag, which fake_tag
    // computes afresh.
    CHECK(out[0] == 0xf0 && memcmp(out + 1, h.buf + 1, h.size - 1 - FNR_RETRY_TAG_LEN) == 0);

    // Validation runs on the regenerated packet, since only that one carries a tag from fake_tag.
    fnr_pkt_header_t again;
    fnr_packet_header_init(&again, out, static_cast<size_t>(len));
    CHECK(fnr_packet_parse_long_header(&again, nullptr, nullptr, nullptr) == 0);
    fnr_cid_t o{};
    o.cid_len = sizeof(odcid);
    memcpy(o.cid_buf, odcid, sizeof(odcid));
    bool ok = false;
    const int ret = fnr_packet_validate_retry(&again, &o, vidx, fake_tag, nullptr, &ok);
    // A Retry whose source CID equals the original destination CID must be refused with FNR_ECID
    // even though its tag is right.
    CHECK(cid_is(again.scid, odcid, sizeof(odcid)) ? ret == FNR_ECID : (ret == 0 && ok));
}

void check_versions(const fnr_pkt_header_t &h)
{
    uint32_t versions[FNR_VN_MAX_VERSIONS];
    const size_t n = fnr_packet_parse_vn_versions(&h, versions, FNR_VN_MAX_VERSIONS, nullptr);
    // Each entry takes four bytes, so 12 bytes allow at most 3 entries, and fewer once zeros and
    // repeats are dropped.
    CHECK(n <= FNR_VN_MAX_VERSIONS && n <= static_cast<size_t>(h.last - h.pos) / 4);
    for (size_t i = 0; i < n; i++) {
        CHECK(versions[i] != 0);
        for (size_t j = 0; j < i; j++) {
            CHECK(versions[i] != versions[j]);
        }
    }
}

void check_decode_pn(const uint8_t *data, size_t size)
{
    // Uses 8 bytes for the largest number, 1 for the truncated width and 4 for the truncated
    // value.
    if (size < 13) {
        return;
    }
    uint64_t largest = 0;
    for (int i = 0; i < 8; i++) {
        largest = (largest << 8) | data[i];
    }
    // QUIC packet numbers stay below 2^62.
    largest &= (uint64_t(1) << 62) - 1;
    const uint32_t bits = 8 * ((data[8] & 3) + 1);
    const uint64_t truncated = fnr_packet_read_pn(data + 9, 4);
    const uint64_t window = uint64_t(1) << bits;
    const uint64_t r = fnr_packet_decode_pn(largest, truncated, bits);
    // Four bytes are read whatever the width, so truncated may have bits above it; both sides are
    // masked to the window.
    CHECK((r & (window - 1)) == (truncated & (window - 1)));
    const uint64_t expected = largest + 1;
    // Near 0 or 2^62 the decoder cannot shift by a whole window, so the half-window bound is
    // tested only away from both ends. With 8 bits, largest 999 and truncated 0x10, 784 is too far
    // from the expected 1000, so the result is 1040, inside 872 to 1128.
    if (expected >= window && expected + window < (uint64_t(1) << 62)) {
        CHECK(r > expected - window / 2 && r <= expected + window / 2);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Leaves at least one datagram byte, which the first-byte tests below rely on.
    if (size < 2) {
        return 0;
    }
    const size_t cid_len = data[0] % (FNR_MAX_CID_LEN + 1);
    check_decode_pn(data, size);

    // An exact copy, so that the sanitizer sees any read past the datagram.
    const size_t len = size - 1;
    uint8_t *dgram = static_cast<uint8_t *>(malloc(len));
    memcpy(dgram, data + 1, len);
    const uint8_t *end = dgram + len;

    fnr_cid_t route_dcid{}, route_scid{};
    // A short header does not carry its CID length, so the routing parse is told it, just as the
    // full parse is below.
    const int route = fnr_packet_parse_cid(&route_dcid, &route_scid, cid_len, dgram, len);
    if (route == 0) {
        const bool is_long = (dgram[0] & 0x80) != 0;
        CHECK(route_dcid.cid_len <= FNR_MAX_CID_LEN && route_scid.cid_len <= FNR_MAX_CID_LEN);
        // A long header has its destination CID length at byte 5 and the ID from byte 6; a short
        // header's ID follows the first byte.
        CHECK(is_long ? cid_is(route_dcid, dgram + 6, dgram[5]) : cid_is(route_dcid, dgram + 1, cid_len));
    }

    const uint8_t *pos = dgram;
    // One datagram may hold several packets, so each pass starts where the previous packet ended.
    // A first byte with neither of the top two bits set, or a failed parse, ends the walk without
    // being an error.
    for (bool first = true; pos < end; first = false) {
        fnr_pkt_header_t h;
        fnr_packet_header_init(&h, pos, static_cast<size_t>(end - pos));
        int ret;
        if (pos[0] & 0x80) {
            ret = fnr_packet_parse_long_header(&h, nullptr, nullptr, nullptr);
        } else if (pos[0] & 0x40) {
            ret = fnr_packet_parse_short_header(&h, cid_len, nullptr, nullptr, nullptr);
        } else {
            break;
        }
        if (ret != 0) {
            break;
        }
        check_inside(h, end);
        if (first) {
            // Whatever parses fully is routable, by the same CIDs.
            CHECK(route == 0 && cid_is(route_dcid, h.dcid.cid_buf, h.dcid.cid_len));
            // Short headers carry no source CID to compare.
            if (h.pkt_type != FNR_PTYPE_SHORT_HEADER) {
                CHECK(cid_is(route_scid, h.scid.cid_buf, h.scid.cid_len));
            }
        }
        switch (h.pkt_type) {
        case FNR_PTYPE_SHORT_HEADER:
            rewrite_short(h);
            break;
        case FNR_PTYPE_RETRY:
            rewrite_retry(h);
            break;
        case FNR_PTYPE_VERSION_NEGOTIATION:
            check_versions(h);
            break;
        default:
            rewrite_long(h);
            break;
        }
        // Each parsed packet must consume bytes, or the walk would not advance.
        CHECK(h.last > pos || h.last == end);
        if (h.last == pos) {
            break;
        }
        pos = h.last;
    }
    free(dgram);
    return 0;
}
