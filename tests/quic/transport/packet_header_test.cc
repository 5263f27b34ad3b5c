/*
 * Exercises the QUIC packet header reader and writer with GoogleTest, comparing their results with
 * wire bytes written as hex strings, several of them from RFC 9001. The hex helpers turn a string
 * into bytes, the parse helpers run the init and parse calls on a private copy, and the tests then
 * compare header fields, return codes and rendered hex. In the other direction, headers are
 * generated into stack buffers, patched by the fix-up functions and parsed back. The order matters
 * throughout: a header is initialised over its datagram before parsing, and an outgoing packet's
 * total size is set before its Length field is filled in. The tests share constant tables and no
 * mutable state, so they can run in any order.
 */
#include "quic/transport/packet_header.h"
#include "tests/support/capture_log.h"

#include <gtest/gtest.h>
#include <openssl/aead.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes hex in two passes: spaces are dropped first, then the remaining digits are taken in
// pairs, so a space may stand anywhere, even inside a byte. An empty string gives an empty vector,
// which the tables use for absent connection IDs and tokens. A pair that does not start with a hex
// digit makes std::stoul throw.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    // The bound i + 1 keeps substr on whole pairs, so an odd last digit is dropped: "abc" yields
    // the single byte 0xab.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High nibble first, so 0x4a becomes "4a" and the text reads in wire order.
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 0xf]);
    }
    return s;
}

std::string to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}

// Renders cid_len bytes and not the whole buffer, so leftovers behind a shorter connection ID
// cannot affect a comparison.
std::string cid_hex(const fnr_cid_t &c)
{
    return to_hex(c.cid_buf, c.cid_len);
}

// Value-initialises the struct before the copy, so the bytes after the ID are zero. The decoded
// string must fit cid_buf, because the length is not checked here; the tests pass 2 or 8 bytes.
fnr_cid_t make_cid(const std::string &hex)
{
    fnr_cid_t c{};
    const Bytes b = from_hex(hex);
    c.cid_len = static_cast<uint8_t>(b.size());
    memcpy(c.cid_buf, b.data(), b.size());
    return c;
}

// Retry Integrity Tag with the RFC 9001 section 5.8 key and nonce of each version, through
// BoringSSL's AES-128-GCM: stands in for the TLS layer's tag function.
int test_retry_tag(fnr_log_t *, const uint8_t *pseudo, size_t pseudo_len, uint8_t *out, size_t cap, size_t *written,
                   uint32_t version_idx)
{
    // The key and nonce depend on the version index, so a tag made for one version does not
    // validate under the other. The tests rely on this when they check a version 1 Retry with the
    // draft-29 index.
    Bytes key;
    Bytes nonce;
    if (version_idx == FNR_VERSION_IDX_V1) {
        key = from_hex("be0c690b9f66575a1d766b54e368c84e");
        nonce = from_hex("461599d35d632bf2239825bb");
    } else if (version_idx == FNR_VERSION_IDX_DRAFT29) {
        key = from_hex("ccce187ed09a09d05728155a6cb96be1");
        nonce = from_hex("e54930f97f2136f0530a8c1c");
    } else {
        // An index other than these two fails the call. Tests pass FNR_VERSION_IDX_NONE, or an
        // unknown wire version, to reach the callers' handling of a failing tag function.
        return -1;
    }
    EVP_AEAD_CTX ctx;
    if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), key.data(), key.size(), 16, nullptr) != 1) {
        return -1;
    }
    // The plaintext is empty and the pseudo-packet goes in as associated data, so the sealed
    // output is nothing but the 16-byte tag. That is why cap needs to be at least 16 and why
    // *written comes back as 16.
    const int ok = EVP_AEAD_CTX_seal(&ctx, out, written, cap, nonce.data(), nonce.size(), nullptr, 0, pseudo,
                                     pseudo_len);
    // Runs before the result is examined, so the context is released on failure as well.
    // BoringSSL's 1-for-success is then mapped to the 0 or -1 that the tag callback returns.
    EVP_AEAD_CTX_cleanup(&ctx);
    return ok == 1 ? 0 : -1;
}

// Claims success but delivers 8 bytes in place of 16, so validation has to look at the written
// length and not just at the return code.
int short_tag(fnr_log_t *, const uint8_t *, size_t, uint8_t *out, size_t, size_t *written, uint32_t)
{
    memset(out, 0, 8);
    *written = 8;
    return 0;
}

// Parses a long header from an exact-size heap copy, so that any read past the datagram is
// caught by the address sanitizer.
struct Parsed {
    // Owns the bytes that hdr points into, so the two must stay together. Returning a Parsed by
    // value moves the vector or elides the move, and the heap block stays where it is; copying a
    // Parsed would leave the copy's hdr pointing at the source's bytes.
    Bytes data;
    fnr_pkt_header_t hdr{};
    int ret = 0;
};

// The optional check and its argument go straight to the parser, and the log is null. The parser's
// return code is stored and not asserted, so the same helper serves tests that expect a refusal.
Parsed parse_long(const Bytes &in, fnr_pkt_header_check_pt check = nullptr, void *arg = nullptr)
{
    Parsed p;
    // The header must be initialised over this copy and not over the argument, because callers
    // often pass a temporary that is gone by the time they read the header's pointers.
    p.data = in;
    fnr_packet_header_init(&p.hdr, p.data.data(), p.data.size());
    p.ret = fnr_packet_parse_long_header(&p.hdr, check, arg, nullptr);
    return p;
}

// Short header counterpart of parse_long. A short header does not carry the length of its
// connection ID, so the caller has to supply cid_len.
Parsed parse_short(const Bytes &in, size_t cid_len, fnr_pkt_header_check_pt check = nullptr, void *arg = nullptr)
{
    Parsed p;
    p.data = in;
    fnr_packet_header_init(&p.hdr, p.data.data(), p.data.size());
    p.ret = fnr_packet_parse_short_header(&p.hdr, cid_len, check, arg, nullptr);
    return p;
}

// Takes the first part by value, so a temporary is moved in and extended, while a named vector
// such as head stays unchanged and can be reused for the next case.
Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- round trips of every header form ------------------------------------------------------

struct HeaderCase {
    // Printed through SCOPED_TRACE, so a failure inside the shared loop names its row.
    const char *name;
    uint32_t type;
    uint32_t version_idx;   // long headers
    const char *dcid;
    const char *scid;       // long headers
    const char *token;      // Initial
    // One less than the number of packet number bytes, as in the low two bits of the first byte: 0
    // means one byte and 3 means four.
    uint32_t pn_code;
    // May be wider than the encoding. The row d29_handshake_pn1 has 0x1ff with one byte on the
    // wire, so ff is expected.
    uint64_t pn;
    uint32_t key_phase;     // short headers
    size_t frames_len;      // bytes after the packet number
    const char *want;       // the expected header, "" to check the round trip only
};

// In the expected long headers, Length counts the packet number plus frames_len and takes two
// bytes. With 60 frame bytes and a 4-byte number it is 64, or 0x40, written as 4040. In the first
// byte, c3 is an Initial with a 4-byte number; for short headers, 63 becomes 67 when the key phase
// is 1.
const HeaderCase kHeaderCases[] = {
    // RFC 9001 A.3: the server Initial, 2-byte packet number 1, Length 117.
    {"rfc9001_a3_server_initial", FNR_PTYPE_INIT, FNR_VERSION_IDX_V1, "", "f067a5502a4262b5", "", 1, 1, 0, 115,
     "c1000000010008f067a5502a4262b50040750001"},
    // RFC 9001 A.2 with a 3-byte SCID (the stack sends no long header with a shorter SCID).
    {"rfc9001_a2_client_initial_scid3", FNR_PTYPE_INIT, FNR_VERSION_IDX_V1, "8394c8f03e515708", "aabbcc", "", 3, 2, 0,
     1178, "c300000001088394c8f03e515708 03aabbcc 00 449e 00000002"},
    {"v1_initial_token", FNR_PTYPE_INIT, FNR_VERSION_IDX_V1, "0102030405060708", "a1a2a3a4", "746f6b656e", 3, 7, 0, 60,
     "c3 00000001 08 0102030405060708 04 a1a2a3a4 05 746f6b656e 4040 00000007"},
    {"d29_initial_token", FNR_PTYPE_INIT, FNR_VERSION_IDX_DRAFT29, "0102030405060708", "a1a2a3a4", "746f6b656e", 3, 7,
     0, 60, "c3 ff00001d 08 0102030405060708 04 a1a2a3a4 05 746f6b656e 4040 00000007"},
    {"v1_0rtt", FNR_PTYPE_0RTT, FNR_VERSION_IDX_V1, "0102030405060708", "a1a2a3", "", 3, 0x01020304, 0, 20,
     "d3 00000001 08 0102030405060708 03 a1a2a3 4018 01020304"},
    {"d29_0rtt", FNR_PTYPE_0RTT, FNR_VERSION_IDX_DRAFT29, "", "a1a2a3", "", 3, 9, 0, 1, "d3 ff00001d 00 03 a1a2a3 4005 00000009"},
    {"v1_handshake", FNR_PTYPE_HSK, FNR_VERSION_IDX_V1, "0102030405060708090a0b0c0d0e0f1011121314",
     "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4", "", 3, 300, 0, 1000, ""},
    {"d29_handshake_pn1", FNR_PTYPE_HSK, FNR_VERSION_IDX_DRAFT29, "01", "a1a2a3", "", 0, 0x1ff, 0, 3,
     "e0 ff00001d 01 01 03 a1a2a3 4004 ff"},
    {"short_kp0", FNR_PTYPE_SHORT_HEADER, 0, "0102030405060708", "", "", 3, 0xabcdef12, 0, 30,
     "63 0102030405060708 abcdef12"},
    {"short_kp1", FNR_PTYPE_SHORT_HEADER, 0, "0102030405060708", "", "", 3, 5, 1, 30, "67 0102030405060708 00000005"},
    {"short_empty_dcid_pn3", FNR_PTYPE_SHORT_HEADER, 0, "", "", "", 2, 0xbff4, 0, 1, "62 00bff4"},
    {"short_dcid20", FNR_PTYPE_SHORT_HEADER, 0, "0102030405060708090a0b0c0d0e0f1011121314", "", "", 3, 1, 1, 1, ""},
};

// Takes each row through generate, size check, payload, Length fix-up, byte comparison and parse.
// ASSERT stops at results that later steps depend on, such as the header length, while EXPECT lets
// the remaining fields be reported together.
TEST(PacketHeaderRoundTrip, EveryFormAndVersion)
{
    for (const HeaderCase &c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        const Bytes dcid = from_hex(c.dcid);
        const Bytes scid = from_hex(c.scid);
        const Bytes token = from_hex(c.token);
        uint8_t buf[1452];
        // A non-zero filler makes a header byte that the writer skipped show up as ee in the
        // comparison instead of passing for a zero.
        memset(buf, 0xee, sizeof(buf));
        fnr_pkt_out_header_t out{};
        out.pkt_type = c.type;
        out.buf = buf;
        out.room = sizeof(buf);
        int len;
        if (c.type == FNR_PTYPE_SHORT_HEADER) {
            len = fnr_packet_gen_short_header(&out, dcid.data(), dcid.size(), c.pn_code, c.pn, c.key_phase);
            // The size function and the writer must agree exactly, since one predicts the room
            // that the other uses.
            ASSERT_EQ(len, static_cast<int>(fnr_packet_short_header_size(dcid.size(), c.pn_code)));
        } else {
            len = fnr_packet_gen_long_header(&out, dcid.data(), dcid.size(), scid.data(), scid.size(), token.data(),
                                             token.size(), c.version_idx, c.pn_code, c.pn);
            // The last argument is true for types other than Initial, which have no token length
            // field. Passing false for a Handshake would count a byte that is not written.
            ASSERT_EQ(len, static_cast<int>(fnr_packet_long_header_size(dcid.size(), scid.size(), token.size(),
                                                                         c.pn_code, c.type != FNR_PTYPE_INIT)));
        }
        ASSERT_GT(len, 0);
        ASSERT_EQ(out.pkt_type, c.type);
        ASSERT_EQ(out.payload, buf + len);
        // The packet number is the last header field, so it starts pn_code + 1 bytes before the
        // payload. The Length fix-up and the header_len check below build on this position.
        ASSERT_EQ(out.pn_pos, out.payload - (c.pn_code + 1));
        // The frame bytes are zeroed over the filler, then sz is set to header plus frames. This
        // has to come before the fix-up, which derives Length from sz. The fix-up also runs for
        // short headers, whose expected bytes below show that it leaves them alone.
        memset(out.payload, 0, c.frames_len);
        out.sz = len + c.frames_len;
        fnr_packet_update_long_header_length(&out);
        if (c.want[0] != '\0') {
            EXPECT_EQ(to_hex(buf, len), to_hex(from_hex(c.want)));
        }

        const Bytes wire(buf, buf + out.sz);
        Parsed p = c.type == FNR_PTYPE_SHORT_HEADER ? parse_short(wire, dcid.size()) : parse_long(wire);
        ASSERT_EQ(p.ret, 0);
        const fnr_pkt_header_t &h = p.hdr;
        EXPECT_EQ(h.pkt_type, c.type);
        EXPECT_EQ(cid_hex(h.dcid), to_hex(dcid));
        // On the parsing side the header ends where the packet number begins, so payload_len
        // includes the packet number. In the first row header_len is 18 and payload_len is 2 + 115
        // = 117.
        EXPECT_EQ(h.header_len, static_cast<uint64_t>(out.pn_pos - buf));
        EXPECT_EQ(h.payload_len, out.sz - h.header_len);
        EXPECT_EQ(h.pos, p.data.data() + h.header_len);
        EXPECT_EQ(h.last, p.data.data() + p.data.size());
        // Only the low bytes travel, so the expected value is masked to the encoded width. For
        // pn_code 0 the mask is 0xff and 0x1ff is read back as 0xff; at pn_code 3 the shift is 32,
        // which is why the 1 has to be 64 bits wide.
        EXPECT_EQ(fnr_packet_read_pn(h.pos, c.pn_code + 1), c.pn & ((uint64_t(1) << (8 * (c.pn_code + 1))) - 1));
        if (c.type == FNR_PTYPE_SHORT_HEADER) {
            EXPECT_EQ(h.pns, FNR_PNS_APP_DATA);
            EXPECT_EQ(p.data[0] & 0x20, 0x20) << "spin bit always 1";
        } else {
            EXPECT_EQ(h.path_id, 0u);
            EXPECT_EQ(h.version, fnr_proto_version_value[c.version_idx]);
            EXPECT_EQ(cid_hex(h.scid), to_hex(scid));
            EXPECT_EQ(h.token_len, token.size());
            EXPECT_EQ(h.token == nullptr ? std::string() : to_hex(h.token, h.token_len), to_hex(token));
            // 0-RTT packets share the application data number space with short headers, while
            // Initial and Handshake have one each.
            EXPECT_EQ(h.pns, c.type == FNR_PTYPE_INIT ? FNR_PNS_INIT : c.type == FNR_PTYPE_HSK ? FNR_PNS_HSK
                                                                                               : FNR_PNS_APP_DATA);
        }
    }
}

// The unprotected client Initial header of RFC 9001 A.2 (empty SCID) parses, with the Length
// covering the 1182 bytes that follow; the writer refuses to send it with an SCID under 3 bytes.
TEST(PacketHeaderRoundTrip, Rfc9001ClientInitialParses)
{
    const Bytes header = from_hex("c300000001088394c8f03e5157080000449e00000002");
    // Length 449e is 1182 and already covers the 4 packet number bytes at the end of header, so
    // 1178 more bytes complete the datagram.
    const Bytes datagram = concat(header, Bytes(1182 - 4, 0));
    Parsed p = parse_long(datagram);
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.hdr.pkt_type, FNR_PTYPE_INIT);
    EXPECT_EQ(p.hdr.version, FNR_VERSION_V1);
    EXPECT_EQ(cid_hex(p.hdr.dcid), "8394c8f03e515708");
    EXPECT_EQ(p.hdr.scid.cid_len, 0);
    EXPECT_EQ(p.hdr.token_len, 0u);
    // 1 first byte, 4 version, 1 + 8 DCID, 1 empty SCID length, 1 empty token length and 2 for
    // Length add up to 18.
    EXPECT_EQ(p.hdr.header_len, 18u);
    EXPECT_EQ(p.hdr.payload_len, 1182u);
    // The packet number length comes from the low two bits of the first byte: 0xc3 & 3 is 3, so
    // four bytes are read.
    EXPECT_EQ(fnr_packet_read_pn(p.hdr.pos, (p.data[0] & 3) + 1), 2u);

    fnr_cid_t dcid{}, scid{};
    // The routing function must find the same DCID as the full parser, or a packet would be handed
    // to the wrong connection.
    ASSERT_EQ(fnr_packet_parse_cid(&dcid, &scid, 8, datagram.data(), datagram.size()), 0);
    EXPECT_EQ(cid_hex(dcid), "8394c8f03e515708");

    uint8_t buf[64];
    // 64 bytes are ample for this header, so the refusal that follows is due to the empty SCID and
    // not to lack of room.
    fnr_pkt_out_header_t out{FNR_PTYPE_INIT, buf, sizeof(buf), 0, nullptr, nullptr};
    EXPECT_EQ(fnr_packet_gen_long_header(&out, dcid.cid_buf, 8, nullptr, 0, nullptr, 0, FNR_VERSION_IDX_V1, 3, 2),
              FNR_ECID);
}

// Coalesced packets: each parse ends where the next packet starts.
TEST(PacketHeaderRoundTrip, CoalescedPacketsFollowLength)
{
    // The Length values decide where each packet stops: 4008 is a 4-byte number plus 4 bytes, and
    // 4006 in the next packet is 4 plus 2. The short header has no Length and takes the rest of
    // the datagram, so it has to come last.
    const Bytes initial = concat(from_hex("c3 00000001 04 01020304 03 a1a2a3 00 4008 00000001"), Bytes(4, 0));
    const Bytes handshake = concat(from_hex("e3 00000001 04 01020304 03 a1a2a3 4006 00000002"), Bytes(2, 0));
    const Bytes shorth = concat(from_hex("43 01020304 00000003"), Bytes(5, 0));
    const Bytes datagram = concat(concat(initial, handshake), shorth);
    const uint8_t *end = datagram.data() + datagram.size();
    const uint8_t *pos = datagram.data();
    const uint32_t want[] = {FNR_PTYPE_INIT, FNR_PTYPE_HSK, FNR_PTYPE_SHORT_HEADER};
    for (uint32_t type : want) {
        fnr_pkt_header_t h;
        // The remaining size runs to the end of the whole datagram, not of the packet. The parser
        // has to pull h.last back by itself using Length.
        fnr_packet_header_init(&h, pos, static_cast<size_t>(end - pos));
        // The top bit of the first byte tells the header forms apart. The 4 is the connection ID
        // length that the short packet was built with.
        const int ret = (pos[0] & 0x80) ? fnr_packet_parse_long_header(&h, nullptr, nullptr, nullptr)
                                        : fnr_packet_parse_short_header(&h, 4, nullptr, nullptr, nullptr);
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(h.pkt_type, type);
        pos = h.last;
    }
    // Landing exactly on end shows that no byte between the packets was skipped or counted twice.
    EXPECT_EQ(pos, end);
}

// ---- Retry ---------------------------------------------------------------------------------

const char *const kRfcRetry = "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba";

TEST(PacketHeaderRetry, Rfc9001RetryParsesAndItsTagValidates)
{
    // The Retry has no token length field. Its 36 bytes are 15 up to the end of the SCID, then the
    // token, then a 16-byte tag, so the token is whatever lies between: 36 - 15 - 16 = 5 bytes.
    Parsed p = parse_long(from_hex(kRfcRetry));
    ASSERT_EQ(p.ret, 0);
    const fnr_pkt_header_t &h = p.hdr;
    EXPECT_EQ(h.pkt_type, FNR_PTYPE_RETRY);
    EXPECT_EQ(h.dcid.cid_len, 0);
    EXPECT_EQ(cid_hex(h.scid), "f067a5502a4262b5");
    EXPECT_EQ(to_hex(h.token, h.token_len), "746f6b656e");
    EXPECT_EQ(to_hex(h.retry_tag, FNR_RETRY_TAG_LEN), "04a265ba2eff4d829058fb3f0f2496ba");
    EXPECT_EQ(h.last, p.data.data() + p.data.size());

    // The original DCID is not in the packet, although the tag covers it, so the receiver has to
    // supply the one it first sent to.
    const fnr_cid_t odcid = make_cid("8394c8f03e515708");
    bool ok = false;
    // Two results come back: the return value says whether the check could be carried out, and ok
    // says whether the tag matched. A mismatch therefore returns 0 with ok false, and callers have
    // to look at both.
    ASSERT_EQ(fnr_packet_validate_retry(&h, &odcid, FNR_VERSION_IDX_V1, test_retry_tag, nullptr, &ok), 0);
    EXPECT_TRUE(ok);

    // Another original DCID, another version's key or a flipped tag bit: consumed, not accepted.
    const fnr_cid_t other = make_cid("8394c8f03e515709");
    ASSERT_EQ(fnr_packet_validate_retry(&h, &other, FNR_VERSION_IDX_V1, test_retry_tag, nullptr, &ok), 0);
    EXPECT_FALSE(ok);
    ASSERT_EQ(fnr_packet_validate_retry(&h, &odcid, FNR_VERSION_IDX_DRAFT29, test_retry_tag, nullptr, &ok), 0);
    EXPECT_FALSE(ok);
    Parsed bad = parse_long(from_hex(kRfcRetry));
    // Changing the byte after parsing still reaches the validator, because the header's tag
    // pointer refers to bad.data and not to a copy.
    bad.data.back() ^= 1;
    ASSERT_EQ(bad.ret, 0);
    ASSERT_EQ(fnr_packet_validate_retry(&bad.hdr, &odcid, FNR_VERSION_IDX_V1, test_retry_tag, nullptr, &ok), 0);
    EXPECT_FALSE(ok);

    // A Retry whose SCID is the original DCID, or a tag function that fails: -604.
    const fnr_cid_t same = make_cid("f067a5502a4262b5");
    EXPECT_EQ(fnr_packet_validate_retry(&h, &same, FNR_VERSION_IDX_V1, test_retry_tag, nullptr, &ok), FNR_ECID);
    // This index makes test_retry_tag return -1. The next two calls cover a tag of the wrong
    // length and a null function, which end in the same error.
    EXPECT_EQ(fnr_packet_validate_retry(&h, &odcid, FNR_VERSION_IDX_NONE, test_retry_tag, nullptr, &ok), FNR_ECID);
    EXPECT_EQ(fnr_packet_validate_retry(&h, &odcid, FNR_VERSION_IDX_V1, short_tag, nullptr, &ok), FNR_ECID);
    EXPECT_EQ(fnr_packet_validate_retry(&h, &odcid, FNR_VERSION_IDX_V1, nullptr, nullptr, &ok), FNR_ECID);
    // ok was already false before these calls, so this shows that none of the error paths turns it
    // true.
    EXPECT_FALSE(ok);
}

TEST(PacketHeaderRetry, WriterRoundTripsBothVersions)
{
    const Bytes dcid = from_hex("");
    const Bytes scid = from_hex("f067a5502a4262b5");
    const Bytes odcid = from_hex("8394c8f03e515708");
    const Bytes token = from_hex("746f6b656e");
    // Loops over wire version numbers, not indexes. The writer takes the wire value, while
    // validation below takes the index that fnr_packet_version_index returns for it.
    for (uint32_t wire : {FNR_VERSION_V1, FNR_VERSION_DRAFT29}) {
        SCOPED_TRACE(wire);
        uint8_t buf[FNR_RETRY_MAX_LEN];
        const int len = fnr_packet_gen_retry(buf, sizeof(buf), dcid.data(), dcid.size(), scid.data(), scid.size(),
                                             odcid.data(), odcid.size(), token.data(), token.size(), wire,
                                             test_retry_tag, nullptr);
        // First byte, version, DCID length and empty DCID, SCID length and SCID, token, tag: 36
        // bytes in all.
        ASSERT_EQ(len, 1 + 4 + 1 + 0 + 1 + 8 + 5 + 16);
        EXPECT_EQ(buf[0], 0xf0);
        if (wire == FNR_VERSION_V1) {
            // Same fields as RFC 9001 A.4; only the unused low bits of the first byte differ, so
            // the tag does too.
            const Bytes rfc = from_hex(kRfcRetry);
            // Leaves out the first byte and the 16 tag bytes, which is where the 17 comes from;
            // the 19 bytes between them must match.
            EXPECT_EQ(to_hex(buf + 1, len - 17), to_hex(rfc.data() + 1, rfc.size() - 17));
        }
        Parsed p = parse_long(Bytes(buf, buf + len));
        ASSERT_EQ(p.ret, 0);
        EXPECT_EQ(p.hdr.version, wire);
        EXPECT_EQ(to_hex(p.hdr.token, p.hdr.token_len), to_hex(token));
        fnr_cid_t o = make_cid(to_hex(odcid));
        bool ok = false;
        ASSERT_EQ(fnr_packet_validate_retry(&p.hdr, &o, fnr_packet_version_index(wire), test_retry_tag, nullptr, &ok),
                  0);
        EXPECT_TRUE(ok);
    }
}

// Calls the tag routine directly with the RFC's own first byte, so here the published tag has to
// come out exactly, which the writer test cannot show.
TEST(PacketHeaderRetry, RfcTagReproducedFromThePseudoPacket)
{
    const Bytes rfc = from_hex(kRfcRetry);
    const Bytes odcid = from_hex("8394c8f03e515708");
    uint8_t tag[16];
    size_t tag_len = 0;
    // The Retry is passed without its last 16 bytes, because the tag cannot cover itself.
    ASSERT_EQ(fnr_packet_gen_retry_integrity_tag(nullptr, FNR_VERSION_IDX_V1, odcid.data(), odcid.size(), rfc.data(),
                                                 rfc.size() - 16, tag, &tag_len, test_retry_tag),
              0);
    EXPECT_EQ(tag_len, 16u);
    EXPECT_EQ(to_hex(tag, 16), "04a265ba2eff4d829058fb3f0f2496ba");

    // The pseudo-packet is bounded: ODCID + Retry at most 324 bytes.
    const Bytes big(325, 0);
    // 20 + 305 is 325, one over the bound, and is refused. The next call has 20 + 304 = 324 and
    // succeeds, so the limit itself is allowed.
    EXPECT_EQ(fnr_packet_gen_retry_integrity_tag(nullptr, FNR_VERSION_IDX_V1, big.data(), 20, big.data(), 305, tag,
                                                 &tag_len, test_retry_tag),
              -1);
    EXPECT_EQ(fnr_packet_gen_retry_integrity_tag(nullptr, FNR_VERSION_IDX_V1, big.data(), 20, big.data(), 304, tag,
                                                 &tag_len, test_retry_tag),
              0);
}

TEST(PacketHeaderRetry, WriterRefusals)
{
    uint8_t buf[FNR_RETRY_MAX_LEN];
    const Bytes cid = from_hex("0102030405060708");
    const Bytes token(257, 0x5a);
    // Largest packet fits the documented bound exactly.
    const Bytes cid20(20, 1);
    // 1 + 4 + 1 + 20 + 1 + 20 + 256 + 16 = 319 bytes with both connection IDs and the token at
    // their maximum. The buffer has no spare byte, so this also tests an exact fit.
    EXPECT_EQ(fnr_packet_gen_retry(buf, sizeof(buf), cid20.data(), 20, cid20.data(), 20, cid20.data(), 20, token.data(),
                                   256, FNR_VERSION_V1, test_retry_tag, nullptr),
              static_cast<int>(FNR_RETRY_MAX_LEN));
    EXPECT_EQ(fnr_packet_gen_retry(buf, sizeof(buf), cid.data(), 8, cid.data(), 8, cid.data(), 8, token.data(), 257,
                                   FNR_VERSION_V1, test_retry_tag, nullptr),
              FNR_EPARAM);
    // Claims 21 bytes for a vector that holds 20, so the length has to be refused before anything
    // is copied from it.
    EXPECT_EQ(fnr_packet_gen_retry(buf, sizeof(buf), cid20.data(), 21, cid.data(), 8, cid.data(), 8, token.data(), 4,
                                   FNR_VERSION_V1, test_retry_tag, nullptr),
              FNR_EPARAM);
    // This packet needs 1 + 4 + 1 + 8 + 1 + 8 + 4 + 16 = 43 bytes, three more than the stated
    // room. The real buffer is larger, so only the room argument can cause the refusal.
    EXPECT_EQ(fnr_packet_gen_retry(buf, 40, cid.data(), 8, cid.data(), 8, cid.data(), 8, token.data(), 4,
                                   FNR_VERSION_V1, test_retry_tag, nullptr),
              FNR_ENOBUF);
    // No tag: no function, a failing one, or a version the stack does not speak.
    EXPECT_EQ(fnr_packet_gen_retry(buf, sizeof(buf), cid.data(), 8, cid.data(), 8, cid.data(), 8, token.data(), 4,
                                   FNR_VERSION_V1, nullptr, nullptr),
              -1);
    EXPECT_EQ(fnr_packet_gen_retry(buf, sizeof(buf), cid.data(), 8, cid.data(), 8, cid.data(), 8, token.data(), 4,
                                   0x1a2a3a4a, test_retry_tag, nullptr),
              -1);
}

TEST(PacketHeaderRetry, TokenBounds)
{
    // Ends with the SCID, so everything appended to it counts as token plus tag.
    const Bytes head = from_hex("f0 00000001 00 03 a1a2a3");
    struct {
        size_t token_len;
        int want;
    } cases[] = {{0, FNR_ECID}, {1, 0}, {256, 0}, {257, FNR_ECID}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token_len);
        // The tag is plain filler and the packet still parses: parsing settles the layout, and the
        // tag is judged separately by fnr_packet_validate_retry.
        Parsed p = parse_long(concat(concat(head, Bytes(c.token_len, 0x77)), Bytes(16, 0x99)));
        EXPECT_EQ(p.ret, c.want);
        if (c.want == 0) {
            EXPECT_EQ(p.hdr.token_len, c.token_len);
        }
    }
    EXPECT_EQ(parse_long(concat(head, Bytes(10, 0))).ret, FNR_ECID);   // less than a tag
    EXPECT_EQ(parse_long(head).ret, FNR_ECID);                         // nothing after the SCID
}

// ---- Version Negotiation ---------------------------------------------------------------------

TEST(PacketHeaderVersionNegotiation, ListReadSkippingZeroAndRepeats)
{
    // Fixed bit clear is fine for Version Negotiation; two trailing bytes are ignored.
    const Bytes vn = from_hex("80 00000000 03 c1c2c3 04 d1d2d3d4 ff00001d 00000000 1a2a3a4a ff00001d 00000001 abcd");
    // Version 0 is what marks the packet as Version Negotiation, whatever the type bits of the
    // first byte say.
    Parsed p = parse_long(vn);
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.hdr.pkt_type, FNR_PTYPE_VERSION_NEGOTIATION);
    EXPECT_EQ(p.hdr.version, 0u);
    EXPECT_EQ(cid_hex(p.hdr.dcid), "c1c2c3");
    EXPECT_EQ(cid_hex(p.hdr.scid), "d1d2d3d4");
    uint32_t versions[FNR_VN_MAX_VERSIONS];
    // Parsing the header leaves the version list in place, and this second call extracts it. Of
    // the five entries the zero and the second ff00001d are dropped, and the other three keep
    // their order of first appearance.
    const size_t n = fnr_packet_parse_vn_versions(&p.hdr, versions, FNR_VN_MAX_VERSIONS, nullptr);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(versions[0], FNR_VERSION_DRAFT29);
    EXPECT_EQ(versions[1], 0x1a2a3a4au);
    EXPECT_EQ(versions[2], FNR_VERSION_V1);
}

TEST(PacketHeaderVersionNegotiation, SizeAndCap)
{
    const Bytes head = from_hex("c0 00000000 00 00");
    // Three bytes cannot hold one version, so a list without a complete entry is refused, while
    // one entry of four bytes is enough.
    EXPECT_EQ(parse_long(concat(head, Bytes(3, 1))).ret, FNR_ECID);
    EXPECT_EQ(parse_long(concat(head, Bytes(4, 1))).ret, 0);

    Bytes many = head;
    // Counts from 1 with distinct values, because a zero or a repeat would be skipped and spoil
    // the count below.
    for (uint32_t v = 1; v <= 300; v++) {
        many.insert(many.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    }
    Parsed p = parse_long(many);
    ASSERT_EQ(p.ret, 0);
    std::vector<uint32_t> versions(300);
    // Reading stops at 256 versions although the output has room for 300. Since the list starts at
    // 1, the last one kept, at index 255, is 256. A smaller output capacity wins, as the call with
    // 2 shows.
    EXPECT_EQ(fnr_packet_parse_vn_versions(&p.hdr, versions.data(), versions.size(), nullptr), 256u);
    EXPECT_EQ(versions[255], 256u);
    EXPECT_EQ(fnr_packet_parse_vn_versions(&p.hdr, versions.data(), 2, nullptr), 2u);
}

// ---- parse failures, and no read past the datagram --------------------------------------------

TEST(PacketHeaderParse, LongHeaderRefusals)
{
    // Each packet is meant to fail at the field in its name, so the fields before it are well
    // formed. 15 is a length of 21, one over the connection ID limit; 4101 is a token length of
    // 257; 4005 promises five bytes where four follow.
    struct {
        const char *name;
        const char *hex;
    } cases[] = {
        {"six_bytes", "c3 00000001 00"},
        {"fixed_bit_clear", "83 00000001 00 00 00 4001 00"},
        {"dcid_len_21", "c3 00000001 15 0102030405060708090a0b0c0d0e0f101112131415 00 00 4001 00"},
        {"scid_len_21", "c3 00000001 00 15 0102030405060708090a0b0c0d0e0f101112131415 00 4001 00"},
        {"dcid_past_end", "c3 00000001 08 01020304050607"},
        {"scid_len_byte_missing", "c3 00000001 01 aa"},
        {"scid_past_end", "c3 00000001 00 04 a1a2a3"},
        {"token_len_truncated", "c3 00000001 00 00 40"},
        {"token_past_end", "c3 00000001 00 00 05 01020304"},
        {"token_257", "c3 00000001 00 00 4101"},
        {"length_missing", "c3 00000001 00 00 00"},
        {"length_truncated", "e3 00000001 00 00 80 0000"},
        {"length_past_end", "d3 00000001 00 00 4005 01020304"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = from_hex(c.hex);
        // Supplies the full 257 bytes and two more, so that the token length limit is what refuses
        // the packet and not a missing byte.
        if (std::string(c.name) == "token_257") {
            in = concat(in, Bytes(257 + 2, 0));
        }
        EXPECT_EQ(parse_long(in).ret, FNR_ECID);
    }
    // A token of exactly 256 bytes is accepted in an Initial.
    Parsed ok = parse_long(concat(from_hex("c3 00000001 00 00 4100"), concat(Bytes(256, 1), from_hex("4001 00"))));
    ASSERT_EQ(ok.ret, 0);
    EXPECT_EQ(ok.hdr.token_len, 256u);
    // Length may use any varint length.
    Parsed wide = parse_long(from_hex("e3 00000001 00 00 c000000000000001 00"));
    // An eight-byte varint holding 1 is accepted although one byte would do. The wider field makes
    // header_len 1 + 4 + 1 + 1 + 8 = 15.
    ASSERT_EQ(wide.ret, 0);
    EXPECT_EQ(wide.hdr.payload_len, 1u);
    EXPECT_EQ(wide.hdr.header_len, 15u);
}

TEST(PacketHeaderParse, ShortHeaderRefusals)
{
    EXPECT_EQ(parse_short(from_hex("43 01020304"), 8).ret, FNR_ECID);           // shorter than the DCID
    EXPECT_EQ(parse_short(from_hex("03 0102030405060708 00"), 8).ret, FNR_ECID); // fixed bit clear
    // All 40 bytes are present and the fixed bit is set, so the length of 21 is the sole reason
    // for the refusal.
    EXPECT_EQ(parse_short(Bytes(40, 0x40), 21).ret, FNR_ECID);                 // CID length beyond 20
    Parsed p = parse_short(from_hex("40 0102030405060708"), 8);                 // DCID only: accepted here
    ASSERT_EQ(p.ret, 0);
    // The short parser does not require a packet number to be there. Code that goes on to read one
    // has to check payload_len first.
    EXPECT_EQ(p.hdr.payload_len, 0u);
}

// Every prefix of valid packets parses or fails cleanly, and a parse that succeeds stays inside
// the prefix (exact-size copies, so the sanitizer sees any stray read).
TEST(PacketHeaderParse, EveryTruncationStaysInside)
{
    // One packet for each way of finding the end: Length, the trailing Retry tag and the version
    // list, plus an Initial with a token so that cuts also fall inside it.
    const Bytes packets[] = {
        concat(from_hex("c300000001088394c8f03e5157080000449e00000002"), Bytes(1178, 0)),
        from_hex(kRfcRetry),
        from_hex("80 00000000 03 c1c2c3 04 d1d2d3d4 00000001"),
        concat(from_hex("c3 00000001 04 01020304 03 a1a2a3 05 746f6b656e 4008 00000001"), Bytes(4, 0)),
    };
    for (const Bytes &full : packets) {
        for (size_t n = 1; n <= full.size(); n++) {
            Parsed p = parse_long(Bytes(full.begin(), full.begin() + n));
            // Success on a cut packet is legitimate. A Retry cut to 32 bytes still has a one-byte
            // token and a tag, so only the bounds are asserted and not a failure.
            if (p.ret == 0) {
                EXPECT_LE(p.hdr.last, p.data.data() + n);
                EXPECT_LE(p.hdr.header_len + p.hdr.payload_len, n);
            }
            // The routing parser gets its own copy of the same prefix. Its result is ignored,
            // since the point here is where it reads.
            fnr_cid_t d{}, s{};
            const Bytes copy(full.begin(), full.begin() + n);
            (void)fnr_packet_parse_cid(&d, &s, 8, copy.data(), copy.size());
        }
    }
}

// ---- the connection's checks between the common fields and the type parser ------------------

struct CheckRecorder {
    // Controls and records one parser callback. The argument becomes the callback's return value:
    // 0 lets parsing go on, and a non-zero value, negative or positive, ends it and is returned by
    // the parser.
    explicit CheckRecorder(int r) : result(r) {}
    int result = 0;
    int calls = 0;
    uint32_t seen_type = 0;
    std::string seen_dcid;
    // Written to the header's path_id on each call, so a test can see whether the parser keeps a
    // path chosen by the callback.
    uint64_t set_path = 0;
};

// Check callback in the form the parsers expect; arg must point to a CheckRecorder that outlives
// the parse. It copies the type and DCID at the moment of the call, which proves they were already
// filled in.
int record_check(fnr_pkt_header_t *hdr, void *arg)
{
    auto *r = static_cast<CheckRecorder *>(arg);
    r->calls++;
    r->seen_type = hdr->pkt_type;
    r->seen_dcid = cid_hex(hdr->dcid);
    hdr->path_id = r->set_path;
    return r->result;
}

TEST(PacketHeaderParse, CheckRunsBeforeTheTypeParser)
{
    // An Initial whose token runs past the end: the check still sees it first.
    const Bytes initial = from_hex("c3 00000001 02 abcd 00 05 0102");
    // The packet is also malformed further on. Getting FNR_EVERSION and not FNR_ECID shows that
    // the refusal came before the token was looked at.
    CheckRecorder refuse(FNR_EVERSION);
    EXPECT_EQ(parse_long(initial, record_check, &refuse).ret, FNR_EVERSION);
    EXPECT_EQ(refuse.calls, 1);
    EXPECT_EQ(refuse.seen_type, FNR_PTYPE_INIT);
    EXPECT_EQ(refuse.seen_dcid, "abcd");

    CheckRecorder pass(0);
    // With 0 the parse continues and fails on the token, which claims five bytes where two are
    // left. The positive result that follows is passed through unchanged, without reaching that
    // token.
    EXPECT_EQ(parse_long(initial, record_check, &pass).ret, FNR_ECID);
    CheckRecorder consume(1);
    EXPECT_EQ(parse_long(initial, record_check, &consume).ret, 1);

    // Short header: the check chooses the path.
    CheckRecorder path(0);
    path.set_path = 3;
    Parsed s = parse_short(from_hex("43 0102030405060708 00000001"), 8, record_check, &path);
    ASSERT_EQ(s.ret, 0);
    EXPECT_EQ(s.hdr.path_id, 3u);
    EXPECT_EQ(path.seen_dcid, "0102030405060708");
    CheckRecorder not_mine(FNR_ECID);
    EXPECT_EQ(parse_short(from_hex("43 0102030405060708 00000001"), 8, record_check, &not_mine).ret, FNR_ECID);
}

// ---- routing ---------------------------------------------------------------------------------

TEST(PacketHeaderRouting, ParseCid)
{
    // Routing is looser than parsing. A long header passes with the fixed bit clear and its own
    // length bytes are used, not cid_len; a short header needs the fixed bit and takes exactly
    // cid_len bytes. The row "short_exact" ends right after the DCID and is still accepted.
    struct {
        const char *name;
        const char *hex;
        size_t cid_len;
        int want;
        const char *dcid;
        const char *scid;   // nullptr: left untouched
    } cases[] = {
        {"short", "40 0102030405060708 00", 8, 0, "0102030405060708", nullptr},
        {"short_exact", "7f 0102030405060708", 8, 0, "0102030405060708", nullptr},
        {"short_too_small", "40 01020304050607", 8, FNR_ECID, "", nullptr},
        {"neither_bit", "00 0102030405060708", 8, FNR_ECID, "", nullptr},
        {"long", "c3 00000001 04 01020304 03 a1a2a3 00", 8, 0, "01020304", "a1a2a3"},
        {"long_fixed_bit_clear", "80 00000000 01 aa 01 bb", 8, 0, "aa", "bb"},
        {"long_six_bytes", "c3 00000001 00", 8, FNR_ECID, "", nullptr},
        {"long_dcid_21", "c3 00000001 15 0102030405060708090a0b0c0d0e0f101112131415 00", 8, FNR_ECID, "", nullptr},
        {"long_scid_len_byte_missing", "c3 00000001 01 aa", 8, FNR_ECID, "", nullptr},
        {"long_scid_past_end", "c3 00000001 01 aa 02 bb", 8, FNR_ECID, "", nullptr},
        {"long_scid_21", "c3 00000001 00 15 0102030405060708090a0b0c0d0e0f101112131415", 8, FNR_ECID, "", nullptr},
        {"cid_len_21", "40 0102030405060708090a0b0c0d0e0f10111213141516", 21, FNR_EPARAM, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = from_hex(c.hex);
        // The SCID starts with a recognisable value, so the short rows can show that it is left as
        // it was and not merely emptied.
        fnr_cid_t dcid{}, scid = make_cid("5555");
        EXPECT_EQ(fnr_packet_parse_cid(&dcid, &scid, c.cid_len, in.data(), in.size()), c.want);
        if (c.want == 0) {
            EXPECT_EQ(cid_hex(dcid), c.dcid);
            EXPECT_EQ(cid_hex(scid), c.scid != nullptr ? c.scid : "5555");
        }
    }
    fnr_cid_t dcid{}, scid{};
    const uint8_t one = 0x40;
    // A size of zero is a parameter error even with a valid pointer. One byte is enough when the
    // connection ID length is 0, because then there is nothing after the first byte to read.
    EXPECT_EQ(fnr_packet_parse_cid(&dcid, &scid, 0, &one, 0), FNR_EPARAM);
    EXPECT_EQ(fnr_packet_parse_cid(&dcid, &scid, 0, &one, 1), 0);
}

// ---- writers and fix-ups ---------------------------------------------------------------------

TEST(PacketHeaderWrite, LongHeaderChecksInOrder)
{
    uint8_t buf[64];
    const Bytes cid = from_hex("0102030405060708");
    // Varies the four inputs that the checks look at and keeps an 8-byte DCID, an empty token and
    // a 4-byte packet number. Each call gets a fresh out header, so nothing carries over from the
    // one before.
    auto gen = [&](uint32_t type, size_t room, size_t scid_len, uint32_t vidx) {
        fnr_pkt_out_header_t out{type, buf, room, 0, nullptr, nullptr};
        return fnr_packet_gen_long_header(&out, cid.data(), 8, cid.data(), scid_len, nullptr, 0, vidx, 3, 0);
    };
    // Version, room and SCID length are all wrong here, and the version error wins. The calls
    // below repair one input at a time to show that room is tested next and the SCID length last.
    EXPECT_EQ(gen(FNR_PTYPE_HSK, 2, 2, FNR_VERSION_IDX_NONE), FNR_EPROTO);
    EXPECT_EQ(gen(FNR_PTYPE_HSK, 2, 2, FNR_VERSION_IDX_MAX), FNR_EPROTO);
    // The 10 is 1 first byte, 4 version, 2 connection ID lengths, 2 Length and 1 for the packet
    // number, whose further bytes are the 3 of pn_code. This call is one byte short of 23; the
    // next has exactly 23 and gets as far as the two-byte SCID.
    EXPECT_EQ(gen(FNR_PTYPE_HSK, 10 + 8 + 2 + 3 - 1, 2, FNR_VERSION_IDX_V1), FNR_ENOBUF);
    EXPECT_EQ(gen(FNR_PTYPE_HSK, 10 + 8 + 2 + 3, 2, FNR_VERSION_IDX_V1), FNR_ECID);
    EXPECT_EQ(gen(FNR_PTYPE_HSK, 10 + 8 + 3 + 3, 3, FNR_VERSION_IDX_V1), 24);
    EXPECT_EQ(gen(FNR_PTYPE_INIT, 10 + 8 + 3 + 3, 3, FNR_VERSION_IDX_V1), FNR_ENOBUF);   // token length byte
    EXPECT_EQ(gen(FNR_PTYPE_INIT, 10 + 8 + 3 + 3 + 1, 3, FNR_VERSION_IDX_DRAFT29), 25);
    EXPECT_EQ(gen(FNR_PTYPE_RETRY, 64, 3, FNR_VERSION_IDX_V1), FNR_EPARAM);
    EXPECT_EQ(gen(FNR_PTYPE_SHORT_HEADER, 64, 3, FNR_VERSION_IDX_V1), FNR_EPARAM);

    // A short header needs 1 + 8 + 4 = 13 bytes, so 12 is refused and 13 is an exact fit.
    fnr_pkt_out_header_t out{FNR_PTYPE_SHORT_HEADER, buf, 1 + 8 + 3, 0, nullptr, nullptr};
    EXPECT_EQ(fnr_packet_gen_short_header(&out, cid.data(), 8, 3, 1, 0), FNR_ENOBUF);
    out.room = 1 + 8 + 4;
    EXPECT_EQ(fnr_packet_gen_short_header(&out, cid.data(), 8, 3, 1, 0), 13);
}

TEST(PacketHeaderWrite, FixUps)
{
    uint8_t buf[64];
    const Bytes cid = from_hex("0102030405060708");
    fnr_pkt_out_header_t s{0, buf, sizeof(buf), 0, nullptr, nullptr};
    ASSERT_EQ(fnr_packet_gen_short_header(&s, cid.data(), 8, 3, 1, 0), 13);
    EXPECT_EQ(buf[0], 0x63);
    // Key phase is bit 0x04 of the first byte, so 63 turns into 67 and back while the other bits
    // stay.
    fnr_packet_update_key_phase(&s, 1);
    EXPECT_EQ(buf[0], 0x67);
    fnr_packet_update_key_phase(&s, 0);
    EXPECT_EQ(buf[0], 0x63);
    const fnr_cid_t next = make_cid("1112131415161718");
    // The new DCID is written over the old one in place. Both have 8 bytes, so the packet number
    // behind it stays where it was.
    fnr_packet_update_short_header_dcid(&s, &next);
    EXPECT_EQ(to_hex(buf, 13), "63111213141516171800000001");

    // The mark needs both flags; with one of them false the byte is unchanged. With both true a
    // short header gains bit 0x10, from 63 to 73.
    fnr_packet_mark_reinjected_header(&s, false, true);
    fnr_packet_mark_reinjected_header(&s, true, false);
    EXPECT_EQ(buf[0], 0x63);
    EXPECT_FALSE(fnr_packet_has_reinjected_mark(FNR_PTYPE_SHORT_HEADER, buf[0]));
    fnr_packet_mark_reinjected_header(&s, true, true);
    EXPECT_EQ(buf[0], 0x73);
    EXPECT_TRUE(fnr_packet_has_reinjected_mark(FNR_PTYPE_SHORT_HEADER, buf[0]));
    // 0x7b has both 0x10 and 0x08 set. The mark is one exact pattern of the two bits, so testing
    // 0x10 alone would wrongly accept this byte.
    EXPECT_FALSE(fnr_packet_has_reinjected_mark(FNR_PTYPE_SHORT_HEADER, 0x7b));   // reserved 1 1

    uint8_t lb[64];
    fnr_pkt_out_header_t l{FNR_PTYPE_0RTT, lb, sizeof(lb), 0, nullptr, nullptr};
    const int len = fnr_packet_gen_long_header(&l, cid.data(), 8, cid.data(), 3, nullptr, 0, FNR_VERSION_IDX_V1, 3, 0);
    ASSERT_GT(len, 0);
    EXPECT_EQ(lb[0], 0xd3);
    fnr_packet_update_key_phase(&l, 1);   // short headers only
    EXPECT_EQ(lb[0], 0xd3);
    // A long header keeps its mark in a different bit, 0x08, which turns d3 into db. The packet
    // type therefore has to be passed along when the byte is read back.
    fnr_packet_mark_reinjected_header(&l, true, true);
    EXPECT_EQ(lb[0], 0xdb);
    EXPECT_TRUE(fnr_packet_has_reinjected_mark(FNR_PTYPE_0RTT, lb[0]));
    // Makes Length 0x3fff, the largest value two varint bytes can hold: header plus 0x3fff less
    // the 4 packet number bytes already in len. With the two-byte prefix 0x4000 that becomes 7fff,
    // just before pn_pos. The size is far beyond lb, but the fix-up only uses it as a number.
    l.sz = len + 0x3fff - 4;
    fnr_packet_update_long_header_length(&l);
    EXPECT_EQ(to_hex(l.pn_pos - 2, 2), "7fff");

    // Turns the same buffer into a Handshake by hand. Among long headers the mark applies to
    // 0-RTT, so a Handshake byte stays as it is, and an Initial with bit 0x08 set does not count
    // as marked.
    l.pkt_type = FNR_PTYPE_HSK;
    l.buf[0] = 0xe3;
    fnr_packet_mark_reinjected_header(&l, true, true);
    EXPECT_EQ(lb[0], 0xe3);
    EXPECT_FALSE(fnr_packet_has_reinjected_mark(FNR_PTYPE_INIT, 0xcb));
}

// ---- packet numbers --------------------------------------------------------------------------

TEST(PacketHeaderPacketNumber, Decode)
{
    // Packet numbers must stay below 2^62, and the row built on this value checks that the decoder
    // does not step over it.
    const uint64_t top = uint64_t(1) << 62;
    // The decoder picks the number closest to largest + 1 that ends in the truncated bits. With
    // largest 0x1fe and byte 01, 0x1ff is expected; 0x101 is 0xfe below it and 0x201 is 2 above,
    // so 0x201 wins. With largest 0x100 and byte ff, 0x101 is expected, and 0xff is nearer than
    // 0x1ff.
    struct {
        uint64_t largest, truncated;
        uint32_t bits;
        uint64_t want;
    } cases[] = {
        {0xa82f30ea, 0x9b32, 16, 0xa82f9b32},   // RFC 9000 appendix A.3
        {0, 0, 8, 0},
        {0, 1, 8, 1},
        {0xff, 0x00, 8, 0x100},
        {0x1fe, 0x01, 8, 0x201},                // moves up a window
        {0x100, 0xff, 8, 0xff},                 // moves down a window
        {0x7f, 0xff, 8, 0xff},
        {0x10, 0xf0, 8, 0xf0},                  // cannot go below 0
        {top - 2, 0x00, 8, top - 256},          // would reach 2^62: not moved up
        {0xfffffffe, 0x0000, 32, 0x100000000ull},
        {0x1fffffff0ull, 0x00000001, 32, 0x200000001ull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.largest);
        EXPECT_EQ(fnr_packet_decode_pn(c.largest, c.truncated, c.bits), c.want);
    }
}

TEST(PacketHeaderPacketNumber, WriteAndRead)
{
    uint8_t buf[4];
    for (uint32_t code = 0; code < 4; code++) {
        memset(buf, 0, sizeof(buf));
        // The number has five bytes, so each of the four widths has to cut it: one byte keeps 0x55
        // and four keep 0x22334455. The return value is the count of bytes written.
        EXPECT_EQ(fnr_packet_write_pn(buf, 0x1122334455ull, code), code + 1);
        const uint64_t mask = (uint64_t(1) << (8 * (code + 1))) - 1;
        EXPECT_EQ(fnr_packet_read_pn(buf, code + 1), 0x1122334455ull & mask);
    }
    EXPECT_EQ(fnr_packet_short_header_size(8, 3), 13u);
    EXPECT_EQ(fnr_packet_long_header_size(8, 8, 0, 3, true), 29u);
    EXPECT_EQ(fnr_packet_long_header_size(8, 8, 0, 3, false), 30u);
    // A token of 100 bytes needs a two-byte length, since one varint byte reaches only 63. The 29
    // is the same header without any token field.
    EXPECT_EQ(fnr_packet_long_header_size(8, 8, 100, 3, false), 29u + 2 + 100);
}

TEST(PacketHeaderVersions, Tables)
{
    for (uint32_t i = 0; i < 4; i++) {
        // The version exists once as four wire bytes and once as a number, and both tables use the
        // same index. They have to agree in big-endian order, or an index would mean two different
        // versions.
        const uint8_t *f = fnr_proto_version_field[i];
        EXPECT_EQ((uint32_t(f[0]) << 24) | (uint32_t(f[1]) << 16) | (uint32_t(f[2]) << 8) | f[3],
                  fnr_proto_version_value[i]);
    }
    EXPECT_EQ(fnr_packet_version_index(FNR_VERSION_V1), FNR_VERSION_IDX_V1);
    EXPECT_EQ(fnr_packet_version_index(FNR_VERSION_DRAFT29), FNR_VERSION_IDX_DRAFT29);
    // 0 is the Version Negotiation marker and not a version that can be spoken, so it gets the
    // same index as an unknown value.
    EXPECT_EQ(fnr_packet_version_index(0), FNR_VERSION_IDX_NONE);
    EXPECT_EQ(fnr_packet_version_index(0xffffffffu), FNR_VERSION_IDX_NONE);
}

// ---- log lines -------------------------------------------------------------------------------

using LogCapture = halyx::test::CaptureLog;

TEST(PacketHeaderLog, LinesCarryTheirValues)
{
    LogCapture cap;
    // 0x15 is 21, one over the limit. The whole datagram is 1 + 4 + 1 + 21 + 1 + 1 + 2 + 1 = 32
    // bytes, which is the size the log line must show.
    const Bytes dcid21 = from_hex("c3 00000001 15 0102030405060708090a0b0c0d0e0f101112131415 00 00 4001 00");
    fnr_pkt_header_t h;
    fnr_packet_header_init(&h, dcid21.data(), dcid21.size());
    EXPECT_EQ(fnr_packet_parse_long_header(&h, nullptr, nullptr, &cap.log), FNR_ECID);
    EXPECT_TRUE(cap.has("|long header dcid len err|size:32|cid_len:21|"));

    const Bytes shorth = from_hex("63 0102030405060708 00000001");
    CheckRecorder path(0);
    path.set_path = 3;
    // The same header object is used for each packet in this test, so it has to be initialised
    // again before each parse.
    fnr_packet_header_init(&h, shorth.data(), shorth.size());
    EXPECT_EQ(fnr_packet_parse_short_header(&h, 8, record_check, &path, &cap.log), 0);
    // The path in the line is the one set by record_check, so the line has to be written after the
    // callback has run.
    EXPECT_TRUE(cap.has("|parse short header|path:3|pkt_dcid:0102030405060708|spin_bit:1|"));

    const Bytes initial = concat(from_hex("c3 00000001 00 03 a1a2a3 00 4005 00000001"), Bytes(1, 0));
    fnr_packet_header_init(&h, initial.data(), initial.size());
    EXPECT_EQ(fnr_packet_parse_long_header(&h, nullptr, nullptr, &cap.log), 0);
    EXPECT_TRUE(cap.has("|success|Length:5|"));

    const Bytes vn = from_hex("80 00000000 00 00 ff00001d ff00001d");
    fnr_packet_header_init(&h, vn.data(), vn.size());
    ASSERT_EQ(fnr_packet_parse_long_header(&h, nullptr, nullptr, &cap.log), 0);
    uint32_t versions[4];
    EXPECT_EQ(fnr_packet_parse_vn_versions(&h, versions, 4, &cap.log), 1u);
    // The version is logged in decimal: 4278190109 is 0xff00001d. The repeat is reported here but
    // not stored, which leaves one version.
    EXPECT_TRUE(cap.has("|packet_parse_version_negotiation|dup version|4278190109|"));

    Bytes retry = from_hex(kRfcRetry);
    retry.back() ^= 1;
    fnr_packet_header_init(&h, retry.data(), retry.size());
    ASSERT_EQ(fnr_packet_parse_long_header(&h, nullptr, nullptr, &cap.log), 0);
    const fnr_cid_t odcid = make_cid("8394c8f03e515708");
    bool ok = true;
    // A tag mismatch still returns 0, so the log line is checked as well as the return value. The
    // SCID error further down returns FNR_ECID and logs both connection IDs.
    ASSERT_EQ(fnr_packet_validate_retry(&h, &odcid, FNR_VERSION_IDX_V1, test_retry_tag, &cap.log, &ok), 0);
    EXPECT_TRUE(cap.has("|discard|retry integrity tag cannot be validated|"));
    const fnr_cid_t same = make_cid("f067a5502a4262b5");
    EXPECT_EQ(fnr_packet_validate_retry(&h, &same, FNR_VERSION_IDX_V1, test_retry_tag, &cap.log, &ok), FNR_ECID);
    EXPECT_TRUE(cap.has("|discard|packet SCID error|odcid:f067a5502a4262b5|scid:f067a5502a4262b5|"));
}

} // namespace
