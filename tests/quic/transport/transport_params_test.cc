/*
 * Checks the QUIC transport parameter code from the wire bytes up to the connection record. Small
 * helpers build parameter blocks by hand or through the encoder, run them through the decoder and
 * compare the resulting records field by field, so a mismatch is reported by field name. The codec
 * tests come first, then the check of a decoded record against the connection IDs in use, then the
 * conversions between records and settings. The fixture tests put these steps together: a peer's
 * block is encoded, decoded, checked and stored into the settings of a zeroed connection record.
 * The last group covers the key=value text in which a client remembers limits for 0-RTT.
 */
#include "quic/transport/transport_params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "tests/support/capture_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The message type tells the codec who wrote the block: CH for one sent by a client, EE for one
// sent by a server. The same bytes can be valid under one and refused under the other.
constexpr uint32_t CH = FNR_TP_TYPE_CLIENT_HELLO;
constexpr uint32_t EE = FNR_TP_TYPE_ENCRYPTED_EXTENSIONS;
// 2^62-1, the largest value a QUIC varint can hold, since two bits of its first byte give the
// length. So kVarintMax + 1 fits a uint64_t but has no encoding.
constexpr uint64_t kVarintMax = FNR_VARINT_MAX;

using halyx::test::CaptureLog;

// Fills the first len bytes with tag and leaves the rest zero, so IDs with different tags differ
// in every used byte and are easy to spot in a log: make_cid(1) prints as 0101010101010101. There
// is no bound check on len; the tests pass at most 20 and write 21 straight into cid_len when they
// want an overlong ID.
fnr_cid_t make_cid(uint8_t tag, uint8_t len = 8)
{
    fnr_cid_t cid{};
    memset(cid.cid_buf, tag, len);
    cid.cid_len = len;
    return cid;
}

// Block builder for hand-made parameter blocks.
void put_varint(Bytes &b, uint64_t v)
{
    // Eight bytes is the longest varint, so any value that can be encoded fits. The writer gets no
    // size and returns the end of what it wrote, or null on refusal.
    uint8_t tmp[8];
    uint8_t *end = fnr_varint_write(tmp, v);
    // A fatal gtest assertion returns from the function it is in, which must be void; that is why
    // the helper appends to an argument instead of returning bytes. On failure nothing is appended
    // and the caller carries on with a short block, but the test is already marked failed.
    ASSERT_NE(end, nullptr);
    b.insert(b.end(), tmp, end);
}
// Writes one parameter as id, length and value, with the length taken from the bytes given and no
// look at whether they suit the id. raw(0x04, {0x05, 0x00}) gives 04 02 05 00, a block the encoder
// would not produce, and that freedom is what the refusal tests need.
Bytes raw(uint64_t id, const Bytes &value)
{
    Bytes b;
    put_varint(b, id);
    put_varint(b, value.size());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
Bytes vint(uint64_t v)
{
    Bytes b;
    put_varint(b, v);
    return b;
}
// For integer parameters, whose value is itself a varint: param(0x04, 7) gives 04 01 07. The
// length always matches the varint here; use raw() to make them disagree.
Bytes param(uint64_t id, uint64_t v) { return raw(id, vint(v)); }
// Joins the parts in the order given. Order matters to the tests on duplicates and to the one
// where the later of two multipath ids holds.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The base record for nearly every test. Starting from the defaults means that whatever shows up
// on the wire or in diff() comes from the fields a test has set itself.
fnr_transport_params_t defaults()
{
    fnr_transport_params_t tp;
    fnr_tp_init_default(&tp);
    return tp;
}

// For records that should encode. The function returns a value, so it can use only the non-fatal
// EXPECT; since len starts at 0, a refusal that leaves len alone yields an empty block next to the
// recorded failure. Tests of refusals call the encoder directly.
Bytes encode(const fnr_transport_params_t &tp, uint32_t type)
{
    uint8_t buf[1024];
    size_t len = 0;
    EXPECT_EQ(fnr_encode_transport_params(&tp, type, buf, sizeof(buf), &len), 0);
    return Bytes(buf, buf + len);
}

// Returns the decoder's code unchanged, so callers can expect success or a particular refusal. The
// block is freed before the caller looks at tp, so whatever is compared afterwards has to live in
// the record itself.
int decode(const Bytes &b, uint32_t type, fnr_transport_params_t *tp)
{
    // An exact heap copy, so that the sanitizer sees any read past the block.
    uint8_t *copy = static_cast<uint8_t *>(malloc(b.size() + 1));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    // The decoder then gets a null pointer with length 0, which it has to take as a block without
    // parameters.
    if (!b.empty()) memcpy(copy, b.data(), b.size());
    const int ret = fnr_decode_transport_params(tp, type, b.empty() ? nullptr : copy, b.size());
    free(copy);
    return ret;
}

// Compares lengths first and then only the bytes in use, so leftovers behind cid_len do not count.
// Two empty IDs are equal, which is why the present flags are compared on their own in diff().
bool same_cid(const fnr_cid_t &a, const fnr_cid_t &b)
{
    return a.cid_len == b.cid_len && memcmp(a.cid_buf, b.cid_buf, a.cid_len) == 0;
}

// Field-by-field comparison of what the codec carries (the option tags and FEC values are
// written only / never). Returns the name of the first field that differs, "" when none does.
std::string diff(const fnr_transport_params_t &a, const fnr_transport_params_t &b)
{
// Returns the field's own name from diff() at the first difference, so a failing
// EXPECT_EQ(diff(...), "") prints which field was wrong. A new integer or flag that the codec
// carries needs a CMP line here, or the round-trip tests will not notice its loss.
#define CMP(f)                                                                                                         \
    if (a.f != b.f) return #f
    const fnr_preferred_addr_t &pa = a.preferred_address, &pb = b.preferred_address;
    if (pa.present != pb.present) return "preferred_address.present";
    // The address is compared only when both records have one, so bytes left in an absent address
    // do not matter. The stateless reset token below is treated more strictly: its 16 bytes must
    // match even when both flags are 0.
    if (pa.present && (memcmp(pa.ipv4, pb.ipv4, 4) != 0 || pa.ipv4_port != pb.ipv4_port ||
                       memcmp(pa.ipv6, pb.ipv6, 16) != 0 || pa.ipv6_port != pb.ipv6_port ||
                       !same_cid(pa.cid, pb.cid) || memcmp(pa.stateless_reset_token, pb.stateless_reset_token, 16) != 0)) {
        return "preferred_address";
    }
    CMP(original_dest_connection_id_present);
    if (!same_cid(a.original_dest_connection_id, b.original_dest_connection_id)) return "odcid";
    CMP(max_idle_timeout);
    CMP(stateless_reset_token_present);
    if (memcmp(a.stateless_reset_token, b.stateless_reset_token, 16) != 0) return "stateless_reset_token";
    CMP(max_udp_payload_size);
    CMP(initial_max_data);
    CMP(initial_max_stream_data_bidi_local);
    CMP(initial_max_stream_data_bidi_remote);
    CMP(initial_max_stream_data_uni);
    CMP(initial_max_streams_bidi);
    CMP(initial_max_streams_uni);
    CMP(ack_delay_exponent);
    CMP(max_ack_delay);
    CMP(disable_active_migration);
    CMP(active_connection_id_limit);
    CMP(initial_source_connection_id_present);
    if (!same_cid(a.initial_source_connection_id, b.initial_source_connection_id)) return "iscid";
    CMP(retry_source_connection_id_present);
    if (!same_cid(a.retry_source_connection_id, b.retry_source_connection_id)) return "rscid";
    CMP(max_datagram_frame_size);
    CMP(no_crypto);
    CMP(enable_multipath);
    CMP(multipath_version);
    CMP(init_max_path_id);
    CMP(close_dgram_redundancy);
    CMP(enable_pmtud);
    CMP(ack_timestamp_flags);
    CMP(ack_timestamp_max_count);
    CMP(ack_timestamp_exponent);
#undef CMP
    return "";
}

// ---- round trips -----------------------------------------------------------------------------

TEST(TransportParamsCodecTest, DefaultsEncodeToNothing)
{
    // Both types are tried because the decoder applies different rules to them, while an empty
    // block is valid in either direction.
    for (uint32_t type : {CH, EE}) {
        fnr_transport_params_t tp = defaults();
        EXPECT_TRUE(encode(tp, type).empty());
        // Values equal to the defaults are left out too.
        tp.max_udp_payload_size = 65527;
        tp.ack_delay_exponent = 3;
        tp.max_ack_delay = 25;
        tp.active_connection_id_limit = 2;
        EXPECT_TRUE(encode(tp, type).empty());

        fnr_transport_params_t got;
        // Fills the record with a pattern first, to show that the decoder sets the whole record
        // and does not rely on the caller. A field it forgot would keep 0xee bytes and show up in
        // diff().
        memset(&got, 0xee, sizeof(got));
        EXPECT_EQ(decode({}, type, &got), 0);
        EXPECT_EQ(diff(got, defaults()), "");
        EXPECT_EQ(got.conn_option_num, 0);
    }
}

// One way of changing a default record. set touches just its own fields, so the cases can be
// applied one at a time or one after another to the same record.
struct RoundTripCase {
    const char *name;
    std::function<void(fnr_transport_params_t &)> set;
    bool server_only;     // refused (or left out) in a client's block
};

// Shared by the single and the combined round trip, and built once on first use. The values sit at
// the edges of what encoder and decoder accept, such as 65526, one below the default 65527 that
// would be left out, or 63 and 64, the last one-byte and the first two-byte varint. When adding a
// case, keep in mind that later cases overwrite earlier ones in the combined test.
const std::vector<RoundTripCase> &round_trip_cases()
{
    static const std::vector<RoundTripCase> cases = {
        {"max_idle_timeout 1", [](auto &t) { t.max_idle_timeout = 1; }, false},
        {"max_idle_timeout max", [](auto &t) { t.max_idle_timeout = kVarintMax; }, false},
        {"max_udp_payload_size 1200", [](auto &t) { t.max_udp_payload_size = 1200; }, false},
        {"max_udp_payload_size 65526", [](auto &t) { t.max_udp_payload_size = 65526; }, false},
        {"max_udp_payload_size max", [](auto &t) { t.max_udp_payload_size = kVarintMax; }, false},
        {"initial_max_data 63 and 64", [](auto &t) { t.initial_max_data = 63; t.initial_max_streams_uni = 64; }, false},
        {"limits max", [](auto &t) {
             t.initial_max_data = kVarintMax;
             t.initial_max_stream_data_bidi_local = kVarintMax;
             t.initial_max_stream_data_bidi_remote = kVarintMax;
             t.initial_max_stream_data_uni = kVarintMax;
             // Stream counts stop at 2^60 rather than the varint limit: a stream ID has 62 bits
             // and two of them hold the stream's type. The codec itself carries larger counts;
             // fnr_tp_check_peer() is what refuses them.
             t.initial_max_streams_bidi = 1ULL << 60;
             t.initial_max_streams_uni = 1ULL << 60;
         }, false},
        {"ack_delay_exponent 0", [](auto &t) { t.ack_delay_exponent = 0; }, false},
        {"ack_delay_exponent 20", [](auto &t) { t.ack_delay_exponent = 20; }, false},
        {"max_ack_delay 0", [](auto &t) { t.max_ack_delay = 0; }, false},
        {"max_ack_delay 16383", [](auto &t) { t.max_ack_delay = 16383; }, false},
        {"disable_active_migration", [](auto &t) { t.disable_active_migration = 1; }, false},
        {"active_connection_id_limit max", [](auto &t) { t.active_connection_id_limit = kVarintMax; }, false},
        {"initial_scid empty", [](auto &t) { t.initial_source_connection_id_present = 1; }, false},
        {"initial_scid 20", [](auto &t) {
             t.initial_source_connection_id = make_cid(0x11, 20);
             t.initial_source_connection_id_present = 1;
         }, false},
        {"retry_scid 1", [](auto &t) {
             t.retry_source_connection_id = make_cid(0x22, 1);
             t.retry_source_connection_id_present = 1;
         }, false},
        {"max_datagram_frame_size 65535", [](auto &t) { t.max_datagram_frame_size = 65535; }, false},
        {"max_datagram_frame_size max", [](auto &t) { t.max_datagram_frame_size = kVarintMax; }, false},
        {"no_crypto", [](auto &t) { t.no_crypto = 1; }, false},
        {"multipath 62, value 0", [](auto &t) {
             // The value stays 0 here, so the parameter must be written because multipath is
             // enabled and not because its value is non-zero.
             t.enable_multipath = 1;
             t.multipath_version = FNR_MULTIPATH_62;
         }, false},
        {"multipath 10, value 2^32-1", [](auto &t) {
             t.enable_multipath = 1;
             t.multipath_version = FNR_MULTIPATH_10;
             t.init_max_path_id = 0xffffffffULL;
         }, false},
        {"enable_pmtud", [](auto &t) { t.enable_pmtud = FNR_TP_PMTUD_CLIENT | FNR_TP_PMTUD_SERVER; }, false},
        {"close_dgram_redundancy", [](auto &t) { t.close_dgram_redundancy = 1; }, false},
        {"ack timestamps at their limits", [](auto &t) {
             // The flags have to be set along with the other two, because the encoder leaves count
             // and exponent out when the flags are absent. The decoder refuses a count of 64 and
             // an exponent of 21, one step beyond these values.
             t.ack_timestamp_flags = FNR_TP_ACK_TIMESTAMP_ON;
             t.ack_timestamp_max_count = 63;
             t.ack_timestamp_exponent = 20;
         }, false},
        {"ack timestamp flags alone", [](auto &t) { t.ack_timestamp_flags = kVarintMax; }, false},
        {"original_dcid 20", [](auto &t) {
             t.original_dest_connection_id = make_cid(0x33, 20);
             t.original_dest_connection_id_present = 1;
         }, true},
        {"original_dcid empty", [](auto &t) { t.original_dest_connection_id_present = 1; }, true},
        {"stateless_reset_token", [](auto &t) {
             memset(t.stateless_reset_token, 0xa5, 16);
             t.stateless_reset_token_present = 1;
         }, true},
        {"preferred_address cid 1", [](auto &t) {
             fnr_preferred_addr_t &pa = t.preferred_address;
             const uint8_t v4[4] = {192, 0, 2, 1};
             memcpy(pa.ipv4, v4, 4);
             // The two ports have unequal bytes, 0xfffe and 0x0001, so a byte swap on just one
             // side of the codec would change them.
             pa.ipv4_port = 0xfffe;
             memset(pa.ipv6, 0x20, 16);
             pa.ipv6_port = 1;
             pa.cid = make_cid(0x44, 1);
             memset(pa.stateless_reset_token, 0x5c, 16);
             pa.present = 1;
         }, true},
        {"preferred_address cid 20", [](auto &t) {
             t.preferred_address.cid = make_cid(0x55, 20);
             t.preferred_address.present = 1;
         }, true},
    };
    return cases;
}

TEST(TransportParamsCodecTest, EveryParameterRoundTripsAtItsBounds)
{
    for (const RoundTripCase &c : round_trip_cases()) {
        for (uint32_t type : {CH, EE}) {
            // A client's block cannot carry these: the encoder drops some of them and the decoder
            // refuses all of them, so there would be nothing to compare.
            if (c.server_only && type == CH) continue;
            SCOPED_TRACE(std::string(c.name) + (type == CH ? " CH" : " EE"));
            fnr_transport_params_t tp = defaults();
            c.set(tp);
            const Bytes wire = encode(tp, type);
            // Guards against a case that proves nothing. If set() picked a default value, the
            // block would be empty, and decoding it would give an equal record anyway.
            EXPECT_FALSE(wire.empty());
            fnr_transport_params_t got;
            ASSERT_EQ(decode(wire, type, &got), 0);
            EXPECT_EQ(diff(got, tp), "");
        }
    }
}

// Catches parameters that disturb each other when they share a block. Cases run in list order, so
// the last writer wins: multipath ends as version 10 with 0xffffffff, and the preferred address
// keeps its ports from the first case but takes the 20-byte ID from the second.
TEST(TransportParamsCodecTest, EverythingAtOnceRoundTrips)
{
    for (uint32_t type : {CH, EE}) {
        fnr_transport_params_t tp = defaults();
        for (const RoundTripCase &c : round_trip_cases()) {
            if (!(c.server_only && type == CH)) c.set(tp);
        }
        const Bytes wire = encode(tp, type);
        fnr_transport_params_t got;
        ASSERT_EQ(decode(wire, type, &got), 0);
        EXPECT_EQ(diff(got, tp), "");
        // Encoding the decoded record must give the same bytes again, which also catches a
        // difference in a field that diff() does not look at but the encoder writes.
        EXPECT_EQ(encode(got, type), wire);
    }
}

TEST(TransportParamsCodecTest, ServerOnlyParametersFromAClient)
{
    // The encoder leaves the token and the preferred address out of a client's block.
    fnr_transport_params_t tp = defaults();
    tp.stateless_reset_token_present = 1;
    tp.preferred_address.present = 1;
    tp.preferred_address.cid = make_cid(1, 4);
    EXPECT_TRUE(encode(tp, CH).empty());

    // A client's block carrying any of the three is refused by the decoder ...
    Bytes pa(41 + 4, 0);
    // The fixed part of a preferred address is 4 + 2 + 16 + 2 bytes of addresses and ports, 1 byte
    // of ID length and 16 bytes of token, 41 in all. The ID length therefore sits at offset 24,
    // and a 4-byte ID makes the value 45 bytes long.
    pa[24] = 4;
    for (const Bytes &b : {raw(FNR_TP_ID_ORIGINAL_DCID, Bytes(8, 1)), raw(FNR_TP_ID_STATELESS_RESET_TOKEN, Bytes(16, 2)),
                           raw(FNR_TP_ID_PREFERRED_ADDRESS, pa)}) {
        fnr_transport_params_t got;
        EXPECT_EQ(decode(b, CH, &got), FNR_TLS_ETP_CODE);
        // The same bytes pass as a server's block, which shows that the refusal above is about who
        // sent them and not about their form.
        EXPECT_EQ(decode(b, EE, &got), 0);
    }

    // ... and retry_source_connection_id by the check.
    fnr_transport_params_t got;
    const fnr_cid_t dcid = make_cid(9);
    // The initial source ID equals dcid, so the Retry ID is the single thing wrong with this
    // record. Clearing its flag below makes the check pass.
    Bytes b = cat({raw(FNR_TP_ID_INITIAL_SCID, Bytes(8, 9)), raw(FNR_TP_ID_RETRY_SCID, Bytes(8, 3))});
    ASSERT_EQ(decode(b, CH, &got), 0);
    const fnr_tp_check_ids_t server{FNR_CONN_TYPE_SERVER, &dcid, nullptr, nullptr};
    EXPECT_EQ(fnr_tp_check_peer(&got, &server, nullptr), FNR_TLS_ETP_CHECK);
    got.retry_source_connection_id_present = 0;
    EXPECT_EQ(fnr_tp_check_peer(&got, &server, nullptr), 0);
}

TEST(TransportParamsCodecTest, WireLayout)
{
    // Order of the written parameters, shortest varints, tags in network byte order.
    fnr_transport_params_t tp = defaults();
    tp.max_idle_timeout = 30000;
    tp.initial_source_connection_id = make_cid(0xab, 2);
    tp.initial_source_connection_id_present = 1;
    tp.conn_options[0] = 0x41424344;     // "ABCD"
    tp.conn_options[1] = 0x31323334;     // "1234"
    tp.conn_option_num = 2;
    tp.ack_timestamp_flags = 2;
    tp.ack_timestamp_max_count = 5;
    tp.ack_timestamp_exponent = 1;
    // Pins the exact bytes, which a round trip cannot do, since encoder and decoder could share a
    // mistake. 30000 is above 16383, so it takes a four-byte varint: 0x80000000 | 0x7530 gives 80
    // 00 75 30. The long ids work the same way, 0xff0a004 becoming 8f f0 a0 04. Note that the
    // flags go before count and exponent although their id is the highest of the three.
    const Bytes want = {
        0x01, 0x04, 0x80, 0x00, 0x75, 0x30,                        // max_idle_timeout 30000
        0x0f, 0x02, 0xab, 0xab,                                    // initial_source_connection_id
        0x40 | 0x31, 0x28, 0x08, 'A', 'B', 'C', 'D', '1', '2', '3', '4',     // 0x3128, 8 bytes
        0x8f, 0xf0, 0xa0, 0x04, 0x01, 0x02,                        // 0xff0a004 = 2
        0x8f, 0xf0, 0xa0, 0x02, 0x01, 0x05,                        // 0xff0a002 = 5
        0x8f, 0xf0, 0xa0, 0x03, 0x01, 0x01,                        // 0xff0a003 = 1
    };
    EXPECT_EQ(encode(tp, CH), want);

    // The option tags are never decoded; the rest is.
    fnr_transport_params_t got;
    ASSERT_EQ(decode(want, CH, &got), 0);
    EXPECT_EQ(got.conn_option_num, 0);
    EXPECT_EQ(got.max_idle_timeout, 30000u);
    EXPECT_EQ(got.ack_timestamp_max_count, 5u);

    // The receive-timestamp count and exponent go out only with the flags.
    tp = defaults();
    tp.ack_timestamp_max_count = 5;
    tp.ack_timestamp_exponent = 1;
    EXPECT_TRUE(encode(tp, CH).empty());
}

TEST(TransportParamsCodecTest, EncoderRefusals)
{
    fnr_transport_params_t tp = defaults();
    tp.initial_max_data = 1000;
    uint8_t buf[8];
    // Marks the buffer and sets len to an odd value, so that any write by the refused call can be
    // seen. 1000 needs a two-byte varint, hence 3 bytes are one too few and 4 are exactly enough.
    memset(buf, 0x77, sizeof(buf));
    size_t len = 99;
    // initial_max_data 1000: 1 + 1 + 2 bytes.
    EXPECT_EQ(fnr_encode_transport_params(&tp, CH, buf, 3, &len), FNR_TLS_ENOMEM);
    EXPECT_EQ(buf[0], 0x77);                  // nothing written
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(fnr_encode_transport_params(&tp, CH, buf, 4, &len), 0);
    EXPECT_EQ(len, 4u);

    // Each entry breaks one rule in an otherwise default record, and the 256-byte buffer leaves
    // room, so the code must be FNR_TLS_ETP_CODE and not the FNR_TLS_ENOMEM of a short buffer. EE
    // is used because the preferred address is not looked at in the same way for a client, whose
    // block leaves it out.
    const std::vector<std::pair<const char *, std::function<void(fnr_transport_params_t &)>>> bad = {
        {"value above 2^62-1", [](auto &t) { t.initial_max_data = kVarintMax + 1; }},
        {"iscid of 21", [](auto &t) {
             t.initial_source_connection_id_present = 1;
             t.initial_source_connection_id.cid_len = 21;
         }},
        {"17 option tags", [](auto &t) { t.conn_option_num = 17; }},
        {"preferred cid of 21", [](auto &t) {
             t.preferred_address.present = 1;
             t.preferred_address.cid.cid_len = 21;
         }},
    };
    for (const auto &[name, set] : bad) {
        SCOPED_TRACE(name);
        fnr_transport_params_t t = defaults();
        set(t);
        uint8_t out[256];
        EXPECT_EQ(fnr_encode_transport_params(&t, EE, out, sizeof(out), &len), FNR_TLS_ETP_CODE);
    }
    // The record and the buffer are the ones that have just encoded in 4 bytes, so the unknown
    // message type 2 is what gets refused.
    EXPECT_EQ(fnr_encode_transport_params(&tp, 2, buf, sizeof(buf), &len), FNR_TLS_ETP_CODE);
}

// ---- decoder refusals and what it lets through -----------------------------------------------

TEST(TransportParamsCodecTest, DecoderRefusals)
{
    // Values for the preferred address with the ID length byte at offset 24. The lengths 0 and 21
    // lie just outside the allowed 1 to 20 while the value's size still matches them; the other
    // two declare a 4-byte ID in a value one byte too long and one byte too short.
    Bytes pa_cid0(41, 0);
    Bytes pa_cid21(41 + 21, 0);
    pa_cid21[24] = 21;
    Bytes pa_long(41 + 4 + 1, 0);     // declares one byte more than CID length 4 needs
    pa_long[24] = 4;
    Bytes pa_short(41 + 4 - 1, 0);
    pa_short[24] = 4;
    struct Case {
        const char *name;
        Bytes block;
    };
    // In the cut-off cases the first byte of a varint promises more than follows: 0x40 starts a
    // two-byte one, 0x80 a four-byte one and 0xc0 an eight-byte one. Range cases sit one step
    // outside the limit, such as 1199 for a minimum of 1200. The duplicate initial_scid starts
    // with an empty ID, so repeats cannot be found by looking for a non-empty earlier value.
    const std::vector<Case> cases = {
        {"length past the block", cat({param(0x01, 5), Bytes{0x04, 0x05, 0x41}})},
        {"id cut short", Bytes{0x40}},
        {"length cut short", Bytes{0x04, 0x80, 0x00}},
        {"length passes a 1-byte block", Bytes{0x21}},
        {"duplicate max_idle_timeout", cat({param(0x01, 5), param(0x01, 5)})},
        {"duplicate multipath 62", cat({param(FNR_TP_ID_MULTIPATH_62, 1), param(FNR_TP_ID_MULTIPATH_62, 1)})},
        {"duplicate disable_active_migration", cat({raw(0x0c, {}), raw(0x0c, {})})},
        {"duplicate initial_scid", cat({raw(0x0f, {}), raw(0x0f, Bytes(4, 1))})},
        {"varint shorter than its length", raw(0x04, Bytes{0x05, 0x00})},
        {"varint longer than its length", raw(0x04, Bytes{0x40})},
        {"empty integer", raw(0x04, {})},
        {"disable_active_migration with a value", raw(0x0c, Bytes{0x01})},
        {"stateless_reset_token of 15", raw(0x02, Bytes(15, 1))},
        {"stateless_reset_token of 17", raw(0x02, Bytes(17, 1))},
        {"original_dcid of 21", raw(0x00, Bytes(21, 1))},
        {"initial_scid of 21", raw(0x0f, Bytes(21, 1))},
        {"retry_scid of 21", raw(0x10, Bytes(21, 1))},
        {"preferred_address cid 0", raw(0x0d, pa_cid0)},
        {"preferred_address cid 21", raw(0x0d, pa_cid21)},
        {"preferred_address longer than its cid", raw(0x0d, pa_long)},
        {"preferred_address shorter than its cid", raw(0x0d, pa_short)},
        {"ack_delay_exponent 21", param(0x0a, 21)},
        {"max_ack_delay 2^14", param(0x0b, 1 << 14)},
        {"max_ack_delay max", param(0x0b, kVarintMax)},
        {"max_udp_payload_size 1199", param(0x03, 1199)},
        {"max_udp_payload_size 0", param(0x03, 0)},
        {"active_connection_id_limit 1", param(0x0e, 1)},
        {"active_connection_id_limit 0", param(0x0e, 0)},
        {"multipath 62 of 2^32", param(FNR_TP_ID_MULTIPATH_62, 1ULL << 32)},
        {"multipath 10 of 2^32", param(FNR_TP_ID_MULTIPATH_10, 1ULL << 32)},
        {"ack_timestamp_max_count 64", param(FNR_TP_ID_ACK_TIMESTAMP_MAX_COUNT, 64)},
        {"ack_timestamp_exponent 21", param(FNR_TP_ID_ACK_TIMESTAMP_EXPONENT, 21)},
        {"close_dgram_redundancy empty", raw(FNR_TP_ID_CLOSE_DGRAM_REDUNDANCY, {})},
        {"no_crypto with trailing byte", raw(FNR_TP_ID_NO_CRYPTO, Bytes{0x01, 0x00})},
        {"good parameter then garbage", cat({param(0x04, 10), Bytes{0xc0}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_transport_params_t got;
        // Decoded as EE because a client's block would have the token, the preferred address and
        // the original ID refused for their sender, which would hide whether their form was looked
        // at.
        EXPECT_EQ(decode(c.block, EE, &got), FNR_TLS_ETP_CODE);
    }
    fnr_transport_params_t got;
    // The block is well formed; only the message type 7 is unknown.
    EXPECT_EQ(decode(param(0x01, 1), 7, &got), FNR_TLS_ETP_CODE);
}

TEST(TransportParamsCodecTest, DecoderAcceptsWhatIsWellFormed)
{
    fnr_transport_params_t got;
    // An unknown id is skipped by its length, 0x3128 among them; so is an unknown duplicate.
    ASSERT_EQ(decode(cat({raw(0x21, Bytes{1, 2, 3}), param(0x04, 7), raw(0x3128, Bytes{'A', 'B', 'C', 'D'}),
                          raw(0x21, {})}),
                     CH, &got),
              0);
    // The parameter between the unknown ones must still be read, which shows that each skip moves
    // on by exactly the declared length.
    EXPECT_EQ(got.initial_max_data, 7u);
    EXPECT_EQ(got.conn_option_num, 0);

    // A varint need not be in its shortest form when it fills its declared length.
    ASSERT_EQ(decode(raw(0x04, Bytes{0x80, 0x00, 0x00, 0x05}), CH, &got), 0);
    EXPECT_EQ(got.initial_max_data, 5u);

    // close_dgram_redundancy: 1 is 1, anything else 0.
    ASSERT_EQ(decode(param(FNR_TP_ID_CLOSE_DGRAM_REDUNDANCY, 2), CH, &got), 0);
    EXPECT_EQ(got.close_dgram_redundancy, 0u);

    // Both multipath ids: two distinct parameters, the later one holds.
    ASSERT_EQ(decode(cat({param(FNR_TP_ID_MULTIPATH_62, 4), param(FNR_TP_ID_MULTIPATH_10, 9)}), CH, &got), 0);
    // Version and path limit are both taken from the second parameter, so the 4 that came with the
    // first one must not survive.
    EXPECT_EQ(got.enable_multipath, 1u);
    EXPECT_EQ(got.multipath_version, FNR_MULTIPATH_10);
    EXPECT_EQ(got.init_max_path_id, 9u);

    // The receive-timestamp count and exponent are taken without the flags too.
    ASSERT_EQ(decode(param(FNR_TP_ID_ACK_TIMESTAMP_MAX_COUNT, 63), CH, &got), 0);
    EXPECT_EQ(got.ack_timestamp_max_count, 63u);
    EXPECT_EQ(got.ack_timestamp_flags, 0u);
}

// ---- checks ----------------------------------------------------------------------------------

TEST(TransportParamsCheckTest, StreamLimits)
{
    const fnr_cid_t dcid = make_cid(7);
    // The members are the connection's own type, the peer's ID in use, the original destination ID
    // and the Retry source ID. A null pointer stands for an ID that does not apply; a server has
    // neither of the last two to compare.
    const fnr_tp_check_ids_t server{FNR_CONN_TYPE_SERVER, &dcid, nullptr, nullptr};
    struct Case {
        const char *name;
        std::function<void(fnr_transport_params_t &)> set;
        int want;
    };
    const std::vector<Case> cases = {
        {"streams 2^60", [](auto &t) { t.initial_max_streams_bidi = t.initial_max_streams_uni = 1ULL << 60; }, 0},
        {"bidi streams 2^60+1", [](auto &t) { t.initial_max_streams_bidi = (1ULL << 60) + 1; }, FNR_TLS_ETP_CHECK},
        {"uni streams 2^60+1", [](auto &t) { t.initial_max_streams_uni = (1ULL << 60) + 1; }, FNR_TLS_ETP_CHECK},
        // Stream data limits are not stream counts: any varint value is allowed.
        {"stream data 2^62-1", [](auto &t) {
             t.initial_max_stream_data_bidi_local = kVarintMax;
             t.initial_max_stream_data_bidi_remote = kVarintMax;
             t.initial_max_stream_data_uni = kVarintMax;
             t.initial_max_data = kVarintMax;
         }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_transport_params_t tp = defaults();
        // The source ID is made to match so that the check gets past the IDs, and the stream
        // limits alone decide the result.
        tp.initial_source_connection_id = dcid;
        tp.initial_source_connection_id_present = 1;
        c.set(tp);
        // Through the wire, so that the decoder lets them pass too.
        fnr_transport_params_t got;
        ASSERT_EQ(decode(encode(tp, CH), CH, &got), 0);
        EXPECT_EQ(fnr_tp_check_peer(&got, &server, nullptr), c.want);
    }
}

TEST(TransportParamsCheckTest, ConnectionIds)
{
    const fnr_cid_t dcid = make_cid(1), odcid = make_cid(2), rscid = make_cid(3), other = make_cid(4);
    const fnr_cid_t empty{};
    // Builds a peer's record from up to three IDs; null leaves one absent. An empty ID passed by
    // pointer is marked present with length 0, which the check has to keep apart from an absent
    // one.
    auto with = [](const fnr_cid_t *iscid, const fnr_cid_t *od, const fnr_cid_t *rs) {
        fnr_transport_params_t tp = defaults();
        if (iscid) {
            tp.initial_source_connection_id = *iscid;
            tp.initial_source_connection_id_present = 1;
        }
        if (od) {
            tp.original_dest_connection_id = *od;
            tp.original_dest_connection_id_present = 1;
        }
        if (rs) {
            tp.retry_source_connection_id = *rs;
            tp.retry_source_connection_id_present = 1;
        }
        return tp;
    };
    // log is a piece of the line the check should write, or null where the text is not looked at.
    // ids holds pointers to the IDs above, so those must outlive the table.
    struct Case {
        const char *name;
        fnr_tp_check_ids_t ids;
        fnr_transport_params_t tp;
        int want;
        const char *log;
    };
    const fnr_tp_check_ids_t srv{FNR_CONN_TYPE_SERVER, &dcid, nullptr, nullptr};
    const fnr_tp_check_ids_t cli{FNR_CONN_TYPE_CLIENT, &dcid, &odcid, nullptr};
    const fnr_tp_check_ids_t cli_retry{FNR_CONN_TYPE_CLIENT, &dcid, &odcid, &rscid};
    // A Retry whose source ID was empty. The peer sends an equally empty ID in the last case and
    // is refused all the same, so a plain comparison of the two would not be enough.
    const fnr_tp_check_ids_t cli_empty_retry{FNR_CONN_TYPE_CLIENT, &dcid, &odcid, &empty};
    fnr_transport_params_t srv_token = with(&dcid, nullptr, nullptr);
    srv_token.stateless_reset_token_present = 1;
    fnr_transport_params_t srv_pa = with(&dcid, nullptr, nullptr);
    srv_pa.preferred_address.present = 1;
    const std::vector<Case> cases = {
        {"server ok", srv, with(&dcid, nullptr, nullptr), 0, nullptr},
        {"server, no iscid", srv, with(nullptr, nullptr, nullptr), FNR_TLS_ETP_CHECK,
         "|iscid mismatch|present:0|expect:0101010101010101|got:|"},
        {"server, wrong iscid", srv, with(&other, nullptr, nullptr), FNR_TLS_ETP_CHECK,
         "|iscid mismatch|present:1|expect:0101010101010101|got:0404040404040404|"},
        {"server, odcid from client", srv, with(&dcid, &odcid, nullptr), FNR_TLS_ETP_CHECK, nullptr},
        {"server, token from client", srv, srv_token, FNR_TLS_ETP_CHECK, nullptr},
        {"server, preferred address from client", srv, srv_pa, FNR_TLS_ETP_CHECK, nullptr},
        {"client ok", cli, with(&dcid, &odcid, nullptr), 0, nullptr},
        {"client, wrong iscid", cli, with(&other, &odcid, nullptr), FNR_TLS_ETP_CHECK, "|iscid mismatch|"},
        {"client, no odcid", cli, with(&dcid, nullptr, nullptr), FNR_TLS_ETP_CHECK,
         "|odcid mismatch|present:0|expect:0202020202020202|got:|"},
        {"client, wrong odcid", cli, with(&dcid, &other, nullptr), FNR_TLS_ETP_CHECK, "|odcid mismatch|present:1|"},
        {"client, rscid without Retry", cli, with(&dcid, &odcid, &rscid), FNR_TLS_ETP_CHECK, "|rscid mismatch|"},
        {"client after Retry ok", cli_retry, with(&dcid, &odcid, &rscid), 0, nullptr},
        {"client after Retry, no rscid", cli_retry, with(&dcid, &odcid, nullptr), FNR_TLS_ETP_CHECK,
         "|rscid mismatch|present:0|expect:0303030303030303|got:|"},
        {"client after Retry, wrong rscid", cli_retry, with(&dcid, &odcid, &other), FNR_TLS_ETP_CHECK,
         "|rscid mismatch|"},
        {"client after a Retry with an empty source", cli_empty_retry, with(&dcid, &odcid, &empty), FNR_TLS_ETP_CHECK,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case, as several expect the same words and a line from an earlier
        // case would otherwise satisfy a later one.
        CaptureLog log;
        EXPECT_EQ(fnr_tp_check_peer(&c.tp, &c.ids, &log.log), c.want);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log)) << (log.lines.empty() ? "" : log.lines[0]);
        }
    }
}

// ---- conversions -----------------------------------------------------------------------------

TEST(TransportParamsConvertTest, SettingsBothWays)
{
    fnr_trans_settings_t local;
    // Both settings start from the same defaults, because the memcmp at the end covers the whole
    // structure. Fields that the conversions do not touch have to be equal already.
    fnr_trans_settings_init_default(&local);
    local.max_idle_timeout = 30000;
    local.initial_max_data = 1 << 24;
    local.initial_max_streams_bidi = 1024;
    local.max_ack_delay = 20;
    local.active_connection_id_limit = 8;
    local.disable_active_migration = 1;
    local.enable_multipath = 1;
    local.multipath_version = FNR_MULTIPATH_10;
    local.init_max_path_id = 8;
    local.max_datagram_frame_size = 65535;
    local.conn_options[0] = 0x41424344;
    local.conn_option_num = 1;
    local.close_dgram_redundancy = 1;
    local.enable_pmtud = 3;
    local.ack_timestamp_flags = 2;
    local.ack_timestamp_max_count = 10;
    local.no_crypto = 1;
    fnr_transport_params_t tp = defaults();
    fnr_tp_from_trans_settings(&local, &tp);
    EXPECT_EQ(tp.max_datagram_frame_size, 65535u);
    EXPECT_EQ(tp.conn_option_num, 1);
    EXPECT_EQ(tp.no_crypto, 1u);

    // Back: everything but no_crypto and the option tags.
    fnr_trans_settings_t remote;
    fnr_trans_settings_init_default(&remote);
    fnr_tp_to_trans_settings(&tp, &remote);
    // Starts from the full local settings and takes out what is not carried back, so a setting
    // lost in either direction makes the comparison fail.
    fnr_trans_settings_t want = local;
    want.no_crypto = 0;
    want.conn_options[0] = 0;
    want.conn_option_num = 0;
    EXPECT_EQ(memcmp(&remote, &want, sizeof(want)), 0);
}

TEST(TransportParamsConvertTest, PeerRecordIntoSettings)
{
    fnr_trans_settings_t ts;
    fnr_trans_settings_init_default(&ts);
    // A token from an earlier connection. Flag and bytes must both go, otherwise the old token
    // could still be matched after the peer has announced none.
    memset(ts.stateless_reset_token, 0x99, 16);
    ts.stateless_reset_token_present = 1;
    fnr_transport_params_t tp = defaults();

    // A record without a token clears the remembered one.
    fnr_tp_to_trans_settings(&tp, &ts);
    EXPECT_EQ(ts.stateless_reset_token_present, 0);
    EXPECT_EQ(ts.stateless_reset_token[0], 0);

    // A frame-size limit above 16 bits is kept as 65535, not cut to its low bits (65536 would
    // otherwise read as "no datagrams").
    for (uint64_t v : {uint64_t{65535}, uint64_t{65536}, uint64_t{65537}, kVarintMax}) {
        tp.max_datagram_frame_size = v;
        fnr_tp_to_trans_settings(&tp, &ts);
        EXPECT_EQ(ts.max_datagram_frame_size, 65535u) << v;
    }
}

TEST(TransportParamsConvertTest, NoCryptoNeedsBothSides)
{
    struct Case {
        uint64_t local, peer, want;
    };
    // The result is 1 only when both sides say exactly 1. A peer value of 2 is not consent,
    // although it is non-zero.
    for (Case c : {Case{0, 0, 0}, Case{0, 1, 0}, Case{1, 0, 0}, Case{1, 1, 1}, Case{1, 2, 0}}) {
        fnr_trans_settings_t local;
        fnr_trans_settings_init_default(&local);
        local.no_crypto = c.local;
        fnr_transport_params_t peer = defaults();
        peer.no_crypto = c.peer;
        EXPECT_EQ(fnr_tp_negotiate_no_crypto(&local, &peer), c.want) << c.local << "/" << c.peer;
    }
}

TEST(TransportParamsConvertTest, OwnParameters)
{
    fnr_trans_settings_t local;
    fnr_trans_settings_init_default(&local);
    local.initial_max_data = 100;
    const fnr_cid_t odcid = make_cid(0x0d), iscid = make_cid(0x15), rscid = make_cid(0x1e);
    const fnr_cid_t empty{};
    uint8_t token[16];
    memset(token, 0xab, sizeof(token));

    CaptureLog log;
    fnr_transport_params_t tp = defaults();
    // The members are the type, the client's original destination ID, the token, the own initial
    // source ID and the Retry source ID.
    fnr_tp_local_ids_t srv{FNR_CONN_TYPE_SERVER, &odcid, token, &iscid, &rscid};
    fnr_tp_make_local(&local, &srv, &tp, &log.log);
    EXPECT_EQ(tp.initial_max_data, 100u);
    EXPECT_TRUE(tp.original_dest_connection_id_present && same_cid(tp.original_dest_connection_id, odcid));
    EXPECT_TRUE(tp.stateless_reset_token_present && tp.stateless_reset_token[0] == 0xab);
    EXPECT_TRUE(tp.initial_source_connection_id_present && same_cid(tp.initial_source_connection_id, iscid));
    EXPECT_TRUE(tp.retry_source_connection_id_present && same_cid(tp.retry_source_connection_id, rscid));
    // The line names the original destination ID, 8 bytes of 0x0d, as the one the token belongs
    // to. The next check makes sure that the token's value is not printed with it.
    EXPECT_TRUE(log.has("|generate sr_token for cid[0d0d0d0d0d0d0d0d]"));
    EXPECT_FALSE(log.has("abababababababababababababababab")) << "the token itself stays out of the log";

    // A server without the client's ID (or with an empty Retry ID) announces neither.
    fnr_tp_local_ids_t bare{FNR_CONN_TYPE_SERVER, &empty, token, &iscid, &empty};
    // The record from the full server case is used again on purpose: its three flags are still
    // set, so the call has to clear them and not merely skip setting them. The token is withheld
    // although a pointer to it is given, because the original ID is empty. A null log must be
    // accepted.
    fnr_tp_make_local(&local, &bare, &tp, nullptr);
    EXPECT_FALSE(tp.original_dest_connection_id_present || tp.stateless_reset_token_present ||
                 tp.retry_source_connection_id_present);
    EXPECT_TRUE(tp.initial_source_connection_id_present);

    // A client announces only its initial source ID.
    fnr_tp_local_ids_t cli{FNR_CONN_TYPE_CLIENT, &odcid, token, &iscid, &rscid};
    // The client gets the same IDs as the full server, so what is left out depends on the type
    // alone. The decode below confirms that the result is acceptable as a client's block.
    fnr_tp_make_local(&local, &cli, &tp, nullptr);
    EXPECT_FALSE(tp.original_dest_connection_id_present || tp.stateless_reset_token_present ||
                 tp.retry_source_connection_id_present);
    fnr_transport_params_t got;
    ASSERT_EQ(decode(encode(tp, CH), CH, &got), 0);
    EXPECT_TRUE(same_cid(got.initial_source_connection_id, iscid));
}

// ---- the connection's side -------------------------------------------------------------------

// A connection record with just what these functions read.
struct ConnFixture : ::testing::Test {
    void SetUp() override
    {
        // Zeroed, so every pointer and callback that SetUp does not fill in is null. The settings,
        // the ID set and the log belong to the fixture and are merely pointed to, so TearDown has
        // just the record to free. gtest makes a new fixture for each test, and nothing carries
        // over.
        conn = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        fnr_trans_settings_init_default(&local);
        fnr_trans_settings_init_default(&remote);
        conn->local_settings = &local;
        conn->remote_settings = &remote;
        conn->log = &log.log;
        dcid_set.user_cid = make_cid(0xdc);
        conn->dcid_set = &dcid_set;
        conn->orig_dcid = make_cid(0x0d);
        // Larger than what the tests' peer limits lead to, so that the server's lowering of the
        // packet size can be seen.
        conn->conn_settings.max_pkt_out_size = 1420;
        be(FNR_CONN_TYPE_CLIENT);
    }
    void TearDown() override { free(conn); }

    // Changes nothing but the type. Settings left by an earlier step stay, so tests that loop over
    // both types reset what they look at.
    void be(fnr_conn_type_t type) { conn->conn_type = type; }

    // A well-formed block from the peer of the connection's current type.
    fnr_transport_params_t peer_params() const
    {
        fnr_transport_params_t tp = defaults();
        // The check compares the peer's source ID with the one the connection sends to, and a
        // client also compares the original ID with its own first destination ID. Both are copied
        // from the record, so a block passes until a test spoils it. Call be() first, since the
        // type decides whether the original ID is included.
        tp.initial_source_connection_id = dcid_set.user_cid;
        tp.initial_source_connection_id_present = 1;
        if (conn->conn_type == FNR_CONN_TYPE_CLIENT) {
            tp.original_dest_connection_id = conn->orig_dcid;
            tp.original_dest_connection_id_present = 1;
        }
        return tp;
    }
    int receive(const fnr_transport_params_t &tp, bool early_accepted = false)
    {
        // The message type follows from the peer's role: a server receives the client's CH block,
        // a client the server's EE block. The result is stored in out, which the next call
        // overwrites.
        const uint32_t type = conn->conn_type == FNR_CONN_TYPE_SERVER ? CH : EE;
        const Bytes wire = encode(tp, type);
        return fnr_conn_process_peer_transport_params(conn, wire.data(), wire.size(), early_accepted, &out);
    }

    fnr_conn_t *conn = nullptr;
    fnr_trans_settings_t local{}, remote{};
    fnr_cid_set_t dcid_set{};
    CaptureLog log;
    fnr_tp_peer_outcome_t out{};
};

TEST_F(ConnFixture, SetRemoteChecksTheMessageType)
{
    fnr_transport_params_t tp = defaults();
    tp.initial_max_data = 5000;
    tp.max_udp_payload_size = 1300;
    struct Case {
        fnr_conn_type_t type;
        uint32_t msg;
        int want;
        const char *log;
    };
    for (Case c : {Case{FNR_CONN_TYPE_CLIENT, CH, FNR_EPARAM, "|wrong transport_param_type|CH|"},
                   Case{FNR_CONN_TYPE_SERVER, EE, FNR_EPARAM, "|wrong transport_param_type|EE|"},
                   Case{FNR_CONN_TYPE_SERVER, 5, FNR_EPARAM, "|unknown transport_param_type|"},
                   Case{FNR_CONN_TYPE_CLIENT, EE, 0, nullptr}, Case{FNR_CONN_TYPE_SERVER, CH, 0, nullptr}}) {
        be(c.type);
        // Reset each time, so that a refused call can be seen to have stored nothing; otherwise
        // 5000 from an accepted case could remain.
        remote.initial_max_data = 0;
        EXPECT_EQ(fnr_conn_set_remote_transport_params(conn, &tp, c.msg), c.want);
        EXPECT_EQ(remote.initial_max_data, c.want == 0 ? 5000u : 0u);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log)) << c.log;
        }
    }
    // Only the server lowered its packet size to the client's limit minus 32.
    EXPECT_EQ(conn->conn_settings.max_pkt_out_size, 1268u);
    tp.max_udp_payload_size = 65527;
    ASSERT_EQ(fnr_conn_set_remote_transport_params(conn, &tp, CH), 0);
    EXPECT_EQ(conn->conn_settings.max_pkt_out_size, 1268u);   // never raised
}

TEST_F(ConnFixture, ZeroRttReducedLimits)
{
    remote.initial_max_data = 100;
    remote.initial_max_stream_data_bidi_local = 10;
    remote.initial_max_stream_data_bidi_remote = 10;
    remote.initial_max_stream_data_uni = 10;
    remote.initial_max_streams_bidi = 4;
    remote.initial_max_streams_uni = 4;
    remote.active_connection_id_limit = 3;
    fnr_transport_params_t same = defaults();
    same.initial_max_data = 100;
    same.initial_max_stream_data_bidi_local = same.initial_max_stream_data_bidi_remote = 10;
    same.initial_max_stream_data_uni = 10;
    same.initial_max_streams_bidi = same.initial_max_streams_uni = 4;
    same.active_connection_id_limit = 3;
    // Equal limits are not a reduction. The settings in remote play the part of what was
    // remembered from the earlier connection, and each is compared with its new value.
    EXPECT_EQ(fnr_conn_check_0rtt_reduced_params(conn, &same), 0);

    const std::vector<std::pair<std::string, std::function<void(fnr_transport_params_t &)>>> shrink = {
        {"initial_max_data|remembered:100|new:99|", [](auto &t) { t.initial_max_data = 99; }},
        {"initial_max_stream_data_bidi_local|remembered:10|new:9|",
         [](auto &t) { t.initial_max_stream_data_bidi_local = 9; }},
        {"initial_max_stream_data_bidi_remote|", [](auto &t) { t.initial_max_stream_data_bidi_remote = 9; }},
        {"initial_max_stream_data_uni|", [](auto &t) { t.initial_max_stream_data_uni = 9; }},
        {"initial_max_streams_bidi|", [](auto &t) { t.initial_max_streams_bidi = 3; }},
        {"initial_max_streams_uni|", [](auto &t) { t.initial_max_streams_uni = 3; }},
        {"active_connection_id_limit|remembered:3|new:2|", [](auto &t) { t.active_connection_id_limit = 2; }},
    };
    // One limit is lowered by one in each case, so each comparison has to exist for itself. The
    // key is part of the expected log line, which keeps lines from earlier cases from matching
    // even though the log is shared.
    for (const auto &[line, set] : shrink) {
        fnr_transport_params_t tp = same;
        set(tp);
        EXPECT_EQ(fnr_conn_check_0rtt_reduced_params(conn, &tp), -1) << line;
        EXPECT_TRUE(log.has("|0rtt_param_reduced|" + line)) << line;
    }
}

TEST_F(ConnFixture, ApplyRememberedParameters)
{
    // The remembered text as a client gets it back at connect.
    const char text[] = "initial_max_streams_bidi=16\ninitial_max_streams_uni=8\n"
                        "initial_max_stream_data_bidi_local=1000\ninitial_max_stream_data_bidi_remote=2000\n"
                        "initial_max_stream_data_uni=3000\ninitial_max_data=50000\nmax_ack_delay=7\n"
                        "active_connection_id_limit=4\nmax_datagram_frame_size=1200\n";
    fnr_transport_params_t tp = defaults();
    // Read in the same way as in a real resumption: text into a record of defaults, then the
    // record into the settings. Token and exponent are set by hand because they must not be
    // applied even if the record holds them.
    ASSERT_EQ(fnr_read_transport_params_text(text, strlen(text), &tp), 0);
    tp.stateless_reset_token_present = 1;
    tp.ack_delay_exponent = 10;

    be(FNR_CONN_TYPE_SERVER);
    EXPECT_EQ(fnr_conn_apply_0rtt_transport_params(conn, &tp), FNR_TLS_ELEVEL);
    be(FNR_CONN_TYPE_CLIENT);
    remote.stateless_reset_token_present = 1;
    ASSERT_EQ(fnr_conn_apply_0rtt_transport_params(conn, &tp), 0);
    EXPECT_EQ(remote.initial_max_data, 50000u);
    EXPECT_EQ(remote.initial_max_stream_data_uni, 3000u);
    EXPECT_EQ(remote.active_connection_id_limit, 4u);
    EXPECT_EQ(remote.max_datagram_frame_size, 1200u);
    // The ack delay, the exponent and the token describe one particular connection and are not to
    // be reused for 0-RTT, so they stay at or return to their defaults until the server's new
    // block arrives.
    EXPECT_EQ(remote.max_ack_delay, 25u);         // not the remembered 7
    EXPECT_EQ(remote.ack_delay_exponent, 3u);
    EXPECT_EQ(remote.stateless_reset_token_present, 0);
    // The send window and the stream counts on the connection follow the remembered limits, as
    // 0-RTT data goes out before the server's own block has come in.
    EXPECT_EQ(conn->fc_send_window, 50000u);
    EXPECT_EQ(conn->fc_remote_max_streams_bidi, 16u);
    EXPECT_EQ(conn->fc_remote_max_streams_uni, 8u);
}

// early says whether the server accepted the early data. err is the code to close the connection
// with, 0 when the block is fine; it is separate from the return value, and two different return
// values can share one code.
TEST_F(ConnFixture, PeerParametersFailures)
{
    struct Case {
        const char *name;
        std::function<void(ConnFixture &, fnr_transport_params_t &)> set;
        bool early;
        int want;
        uint64_t err;
    };
    const std::vector<Case> cases = {
        {"check fails", [](auto &, auto &t) { t.original_dest_connection_id_present = 0; }, false,
         FNR_TLS_ETP_CHECK, FNR_TP_ERR_TRANSPORT_PARAMETER},
        {"stream count above 2^60", [](auto &, auto &t) { t.initial_max_streams_uni = (1ULL << 60) + 1; }, false,
         FNR_TLS_ETP_CHECK, FNR_TP_ERR_TRANSPORT_PARAMETER},
        {"0-RTT limits shrank", [](ConnFixture &f, auto &t) {
             // Three things are needed for this error: the flag for 0-RTT, its acceptance and a
             // limit below the remembered one. The next case differs in acceptance alone and must
             // pass, as the old limits were then never used.
             f.conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
             f.remote.initial_max_data = 1000;
             t.initial_max_data = 999;
         }, true, -1, FNR_TP_ERR_0RTT_TRANSPORT_PARAMS},
        {"0-RTT limits shrank, early data rejected", [](ConnFixture &f, auto &t) {
             f.conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
             f.remote.initial_max_data = 1000;
             t.initial_max_data = 999;
         }, false, 0, 0},
        // A smaller max_datagram_frame_size is an error only under accepted 0-RTT (RFC 9221 3).
        {"datagram frame size shrank, 0-RTT accepted", [](ConnFixture &f, auto &t) {
             f.conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
             f.remote.max_datagram_frame_size = 1200;
             t.max_datagram_frame_size = 1199;
         }, true, -1, FNR_TP_ERR_0RTT_TRANSPORT_PARAMS},
        {"datagram frame size shrank, early data rejected", [](ConnFixture &f, auto &t) {
             f.conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
             f.remote.max_datagram_frame_size = 1200;
             t.max_datagram_frame_size = 1199;
         }, false, 0, 0},
        {"datagram frame size shrank, no 0-RTT", [](ConnFixture &f, auto &t) {
             f.remote.max_datagram_frame_size = 1200;
             t.max_datagram_frame_size = 1199;
         }, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Success stores the peer's values in remote, and the cases set the 0-RTT flag, so both go
        // back to their start. out is not cleared: a success after a failure must set conn_err
        // back to 0 by itself.
        fnr_trans_settings_init_default(&remote);
        conn->conn_flag = 0;
        fnr_transport_params_t tp = peer_params();
        c.set(*this, tp);
        EXPECT_EQ(receive(tp, c.early), c.want);
        EXPECT_EQ(out.conn_err, c.err);
    }
    EXPECT_TRUE(log.has("|0rtt_param_reduced|max_datagram_frame_size|remembered:1200|new:1199|"));

    // Bytes that do not decode.
    const uint8_t junk[] = {0x01, 0x05};
    EXPECT_EQ(fnr_conn_process_peer_transport_params(conn, junk, sizeof(junk), false, &out), FNR_TLS_ETP_CODE);
    EXPECT_EQ(out.conn_err, FNR_TP_ERR_TRANSPORT_PARAMETER);
}

TEST_F(ConnFixture, PeerParametersStored)
{
    fnr_transport_params_t tp = peer_params();
    tp.initial_max_data = 77777;
    tp.max_datagram_frame_size = 1400;
    ASSERT_EQ(receive(tp), 0);
    EXPECT_EQ(out.conn_err, 0u);
    EXPECT_EQ(remote.initial_max_data, 77777u);
    EXPECT_EQ(remote.max_datagram_frame_size, 1400u);
    // A plain connection without 0-RTT flag, so values above the earlier defaults are stored and
    // the datagram limit is logged as negotiated.
    EXPECT_TRUE(log.has("|1RTT_transport_params|max_datagram_frame_size:1400|"));
}

TEST_F(ConnFixture, NoPeerTurnsEncryptionOffAlone)
{
    struct Case {
        fnr_conn_type_t type;
        uint64_t local_no_crypto, peer_no_crypto;
        uint8_t want;
    };
    for (Case c : {Case{FNR_CONN_TYPE_SERVER, 0, 1, 0}, Case{FNR_CONN_TYPE_CLIENT, 0, 1, 0},
                   Case{FNR_CONN_TYPE_CLIENT, 1, 0, 0}, Case{FNR_CONN_TYPE_SERVER, 1, 1, 1},
                   Case{FNR_CONN_TYPE_CLIENT, 1, 1, 1}}) {
        be(c.type);
        local.no_crypto = c.local_no_crypto;
        // The accepted value is stored in remote, and the last two cases both expect 1. Without
        // the reset, the second could pass on the first one's result.
        remote.no_crypto = 0;
        fnr_transport_params_t tp = peer_params();
        tp.no_crypto = c.peer_no_crypto;
        ASSERT_EQ(receive(tp), 0);
        EXPECT_EQ(out.tls_no_crypto, c.want) << c.type << c.local_no_crypto << c.peer_no_crypto;
        EXPECT_EQ(remote.no_crypto, c.want);
        EXPECT_EQ(local.no_crypto, c.local_no_crypto);    // never raised by the peer
    }
}

TEST_F(ConnFixture, ServerAdoptsClientChoices)
{
    be(FNR_CONN_TYPE_SERVER);
    // The server starts with the other multipath version and with datagram redundancy on, so that
    // each adopted choice shows as a change.
    local.enable_multipath = 1;
    local.multipath_version = FNR_MULTIPATH_62;
    conn->conn_settings.reinj_ctl_mode = FNR_REINJ_MODE_TICK;
    conn->conn_settings.datagram_redundancy = 2;

    fnr_transport_params_t tp = peer_params();
    tp.enable_multipath = 1;
    tp.multipath_version = FNR_MULTIPATH_10;
    tp.close_dgram_redundancy = 1;
    ASSERT_EQ(receive(tp), 0);
    EXPECT_EQ(local.multipath_version, FNR_MULTIPATH_10);
    EXPECT_EQ(local.close_dgram_redundancy, 1u);
    // The server's own block was made from local before the client's wishes were known. Once local
    // changes, that block is stale and must be built again, which this flag asks for.
    EXPECT_EQ(out.reencode_local, 1);
    EXPECT_EQ(conn->conn_settings.reinj_ctl_mode, 0u);
    EXPECT_EQ(conn->conn_settings.datagram_redundancy, 0);
    EXPECT_TRUE(log.has("|stop sending datagram redundancy."));

    // The re-encoded server block carries the adopted version.
    fnr_transport_params_t own = defaults();
    const fnr_tp_local_ids_t ids{FNR_CONN_TYPE_SERVER, nullptr, nullptr, &dcid_set.user_cid, nullptr};
    // Does what the flag asks for: builds the server's record again from the changed local
    // settings and sends it through the codec as the client would see it.
    fnr_tp_make_local(&local, &ids, &own, nullptr);
    fnr_transport_params_t seen;
    ASSERT_EQ(decode(encode(own, EE), EE, &seen), 0);
    EXPECT_EQ(seen.multipath_version, FNR_MULTIPATH_10);
    EXPECT_EQ(seen.close_dgram_redundancy, 1u);

    // The same choices again change nothing, so nothing is re-encoded.
    ASSERT_EQ(receive(tp), 0);
    EXPECT_EQ(out.reencode_local, 0);

    // A client without the multipath parameter leaves the version alone.
    tp = peer_params();
    ASSERT_EQ(receive(tp), 0);
    EXPECT_EQ(local.multipath_version, FNR_MULTIPATH_10);
    EXPECT_EQ(out.reencode_local, 0);

    // A client never adopts anything.
    be(FNR_CONN_TYPE_CLIENT);
    // The earlier steps changed these through the server role, so they are put back to values that
    // adoption would visibly alter.
    local.multipath_version = FNR_MULTIPATH_62;
    local.close_dgram_redundancy = 0;
    conn->conn_settings.datagram_redundancy = 2;
    tp = peer_params();
    tp.enable_multipath = 1;
    tp.multipath_version = FNR_MULTIPATH_10;
    tp.close_dgram_redundancy = 1;
    ASSERT_EQ(receive(tp), 0);
    EXPECT_EQ(local.multipath_version, FNR_MULTIPATH_62);
    EXPECT_EQ(conn->conn_settings.datagram_redundancy, 2);
    EXPECT_EQ(out.reencode_local, 0);
}

TEST_F(ConnFixture, TimestampsAndPathMtuNeedBothSides)
{
    struct Case {
        fnr_conn_type_t type;
        uint64_t local_ts, peer_ts, peer_count;
        uint64_t local_pmtud, peer_pmtud;
        bool ts_on;
        uint8_t pmtud;
    };
    // Timestamps need the flags on both sides and a non-zero count from the peer, so the second
    // case is off because of its 0. For path MTU, a side starts when both values hold its own bit,
    // 1 for a client and 2 for a server: 2 and 3 share bit 2 and start a server, while 3 and 1
    // share just bit 1 and do not.
    for (Case c : {Case{FNR_CONN_TYPE_CLIENT, 2, 2, 10, 1, 1, true, 1}, Case{FNR_CONN_TYPE_CLIENT, 2, 2, 0, 1, 2, false, 0},
                   Case{FNR_CONN_TYPE_CLIENT, 0, 2, 10, 2, 2, false, 0}, Case{FNR_CONN_TYPE_SERVER, 2, 0, 10, 2, 3, false, 1},
                   Case{FNR_CONN_TYPE_SERVER, 2, 3, 5, 3, 1, true, 0}}) {
        be(c.type);
        conn->conn_settings.ack_timestamp_flags = 0;
        conn->conn_settings.ack_timestamp_max_count = 0;
        local.ack_timestamp_flags = c.local_ts;
        local.enable_pmtud = c.local_pmtud;
        fnr_transport_params_t tp = peer_params();
        tp.ack_timestamp_flags = c.peer_ts;
        tp.ack_timestamp_max_count = c.peer_count;
        tp.ack_timestamp_exponent = 4;
        tp.enable_pmtud = c.peer_pmtud;
        ASSERT_EQ(receive(tp), 0);
        // The last case has the peer sending 3, yet 2 is expected, so the peer's value is not
        // simply copied. In the fourth case the peer's flags are 0 and the encoder leaves count
        // and exponent out, so the 10 never reaches the wire.
        EXPECT_EQ(conn->conn_settings.ack_timestamp_flags, c.ts_on ? 2u : 0u);
        EXPECT_EQ(conn->conn_settings.ack_timestamp_max_count, c.ts_on ? c.peer_count : 0u);
        EXPECT_EQ(out.start_pmtud, c.pmtud);
    }
}

// Receives what the callback is given. The count shows that one save makes one call, which the
// text alone would not reveal.
struct Saved {
    std::string text;
    int calls = 0;
};

TEST_F(ConnFixture, SaveTransportParams)
{
    fnr_transport_params_t tp = defaults();
    tp.initial_max_data = 12;
    fnr_conn_save_transport_params(conn, &tp);     // no callback: nothing happens

    Saved saved;
    // The callback is a plain function pointer, so the lambda cannot capture anything; it reaches
    // saved through the connection's user_data, which comes back as ud. The text is copied there
    // by its length.
    conn->user_data = &saved;
    conn->transport_cbs.save_transport_params = [](const char *data, size_t len, void *ud) {
        static_cast<Saved *>(ud)->text.assign(data, len);
        static_cast<Saved *>(ud)->calls++;
    };
    fnr_conn_save_transport_params(conn, &tp);
    EXPECT_EQ(saved.calls, 1);
    EXPECT_NE(saved.text.find("initial_max_data=12\n"), std::string::npos);
}

// ---- remembered-parameter text ---------------------------------------------------------------

TEST(TransportParamsTextTest, Writer)
{
    fnr_transport_params_t tp = defaults();
    tp.initial_max_streams_bidi = 1;
    tp.initial_max_streams_uni = 2;
    tp.initial_max_stream_data_bidi_local = 3;
    tp.initial_max_stream_data_bidi_remote = 4;
    tp.initial_max_stream_data_uni = 5;
    tp.initial_max_data = kVarintMax;
    char buf[FNR_TP_TEXT_MAX];
    // The keys come in a fixed order and each line ends in a newline. max_ack_delay and
    // active_connection_id_limit are written even at their defaults, unlike on the wire, whereas
    // the datagram line is missing while its value is 0.
    const std::string eight = "initial_max_streams_bidi=1\ninitial_max_streams_uni=2\n"
                              "initial_max_stream_data_bidi_local=3\ninitial_max_stream_data_bidi_remote=4\n"
                              "initial_max_stream_data_uni=5\ninitial_max_data=4611686018427387903\n"
                              "max_ack_delay=25\nactive_connection_id_limit=2\n";
    ASSERT_EQ(fnr_write_transport_params_text(buf, sizeof(buf), &tp), static_cast<int>(eight.size()));
    EXPECT_EQ(std::string(buf), eight);

    tp.max_datagram_frame_size = 65535;
    const std::string nine = eight + "max_datagram_frame_size=65535\n";
    ASSERT_EQ(fnr_write_transport_params_text(buf, sizeof(buf), &tp), static_cast<int>(nine.size()));
    EXPECT_EQ(std::string(buf), nine);

    // The text and its NUL must fit.
    EXPECT_EQ(fnr_write_transport_params_text(buf, nine.size() + 1, &tp), static_cast<int>(nine.size()));
    EXPECT_EQ(fnr_write_transport_params_text(buf, nine.size(), &tp), FNR_ENOTHING);
    EXPECT_EQ(fnr_write_transport_params_text(buf, 10, &tp), FNR_ENOTHING);
    EXPECT_EQ(fnr_write_transport_params_text(buf, 0, &tp), FNR_ENOTHING);
}

TEST(TransportParamsTextTest, RoundTrip)
{
    fnr_transport_params_t tp = defaults();
    tp.initial_max_streams_bidi = 1ULL << 60;
    tp.initial_max_streams_uni = 0;
    tp.initial_max_stream_data_bidi_local = kVarintMax;
    tp.initial_max_stream_data_bidi_remote = 1;
    tp.initial_max_stream_data_uni = 16777216;
    tp.initial_max_data = 1048576;
    tp.max_ack_delay = 16383;
    tp.active_connection_id_limit = 8;
    tp.max_datagram_frame_size = 65535;
    char buf[FNR_TP_TEXT_MAX];
    const int n = fnr_write_transport_params_text(buf, sizeof(buf), &tp);
    ASSERT_GT(n, 0);
    // The reader changes just the fields it finds, so the record has to start from defaults.
    // diff() then also shows that fields outside the text were left alone.
    fnr_transport_params_t got = defaults();
    ASSERT_EQ(fnr_read_transport_params_text(buf, static_cast<size_t>(n), &got), 0);
    EXPECT_EQ(diff(got, tp), "");
}

// The reader returns 0 for all of these texts: a line it cannot use is dropped and the field keeps
// its default, 0 for the data and stream limits and 25 for the ack delay. The expected numbers in
// each case therefore tell which lines counted.
TEST(TransportParamsTextTest, Reader)
{
    struct Case {
        const char *name;
        std::string text;
        uint64_t max_data, max_ack_delay, streams_bidi;
    };
    // Values out of range are one step past the limits: 2^62, 2^14 and 2^60 + 1, with the largest
    // allowed ones in the last case. The overflowing number does not even fit 64 bits, so it must
    // be dropped and not wrapped into some valid value.
    const std::vector<Case> cases = {
        {"blank, unknown key, no final newline", "initial_max_data=100\nunknown_key=5\n max_ack_delay=7", 100, 7, 0},
        {"only one blank is skipped", "  initial_max_data=100\n", 0, 25, 0},
        {"key needs its '='", "initial_max_data 100\ninitial_max_streams_bidi:3\n", 0, 25, 0},
        {"not a number", "initial_max_data=12a\ninitial_max_data=\ninitial_max_data=-1\n", 0, 25, 0},
        {"CRLF lines", "initial_max_data=9\r\nmax_ack_delay=8\r\n", 9, 8, 0},
        {"later line wins", "initial_max_data=1\ninitial_max_data=2\n", 2, 25, 0},
        {"NUL ends the text", std::string("initial_max_data=1\n") + '\0' + "max_ack_delay=3\n", 1, 25, 0},
        {"empty lines", "\n\n\ninitial_max_streams_bidi=3\n\n", 0, 25, 3},
        {"values out of range", "initial_max_data=4611686018427387904\nmax_ack_delay=16384\n"
                                "initial_max_streams_bidi=1152921504606846977\n", 0, 25, 0},
        {"overflowing number", "initial_max_data=99999999999999999999999\n", 0, 25, 0},
        {"largest values", "initial_max_data=4611686018427387903\nmax_ack_delay=16383\n"
                           "initial_max_streams_bidi=1152921504606846976\n",
         kVarintMax, 16383, 1ULL << 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fnr_transport_params_t tp = defaults();
        // An exact heap copy without a NUL after it.
        char *copy = static_cast<char *>(malloc(c.text.size() + 1));
        memcpy(copy, c.text.data(), c.text.size());
        EXPECT_EQ(fnr_read_transport_params_text(copy, c.text.size(), &tp), 0);
        free(copy);
        EXPECT_EQ(tp.initial_max_data, c.max_data);
        EXPECT_EQ(tp.max_ack_delay, c.max_ack_delay);
        EXPECT_EQ(tp.initial_max_streams_bidi, c.streams_bidi);
        // No text sets this key, so it shows that a line for initial_max_streams_bidi does not
        // spill into its neighbour.
        EXPECT_EQ(tp.initial_max_streams_uni, 0u);
    }
}

TEST(TransportParamsTextTest, SizeLimit)
{
    // Lines that start inside the first 8192 bytes and end there are read; a line cut by the
    // limit and everything after it are not.
    std::string text(FNR_TP_TEXT_MAX - 40, '\n');
    text += "initial_max_data=5\n";                               // inside
    // Pads up to 16 bytes before the limit. "max_ack_delay=" takes 14 of them, so two digits
    // remain inside; reading that stump would give 12, and the expected 25 shows that the cut line
    // is dropped whole.
    text += std::string(FNR_TP_TEXT_MAX - 16 - text.size(), '\n');
    text += "max_ack_delay=12345\n";                              // cut after "=12" by the limit
    text += "initial_max_streams_bidi=9\n";                       // beyond it
    fnr_transport_params_t tp = defaults();
    EXPECT_EQ(fnr_read_transport_params_text(text.data(), text.size(), &tp), 0);
    EXPECT_EQ(tp.initial_max_data, 5u);
    EXPECT_EQ(tp.max_ack_delay, 25u);
    EXPECT_EQ(tp.initial_max_streams_bidi, 0u);

    // A text of exactly the limit is read whole, its last line included.
    std::string exact(FNR_TP_TEXT_MAX - 17, '\n');
    exact += "max_ack_delay=123";
    ASSERT_EQ(exact.size(), static_cast<size_t>(FNR_TP_TEXT_MAX));
    tp = defaults();
    EXPECT_EQ(fnr_read_transport_params_text(exact.data(), exact.size(), &tp), 0);
    EXPECT_EQ(tp.max_ack_delay, 123u);
}

} // namespace
