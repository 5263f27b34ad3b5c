/*
 * Checks the QUIC frame codec at byte level: a generator writes one frame into a caller's buffer
 * and returns its size or an error code, and a parser reads it back and returns the bytes it
 * consumed. standard_cases() pairs a generator call with a check of the parsed fields, and the
 * first test sends each pair through frame_round_trip() under three multipath versions. The
 * remaining tests work on hand-written bytes or on buffers cut to an exact size, because a round
 * trip cannot show a mistake that both sides share. Several tests reuse one buffer and layout over
 * a series of calls, so the order of those calls matters: later checks read what the latest call
 * left behind.
 */
#include "quic/transport/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame_any.h"
#include "tests/quic/transport/frame_test_helpers.h"

namespace {

// Largest value a QUIC varint can carry, 2^62 - 1, encoded as eight 0xff bytes. Cases use it to
// reach the widest encoding and the upper limit of offsets and packet numbers; kMax + 1 is the
// first value that cannot be written.
constexpr uint64_t kMax = FNR_VARINT_MAX;

// Fills only the first len bytes of the ID and leaves the rest zero. The reset token gets the
// inverted fill byte, so 0x11 in the ID gives 0xee in the token, and a codec that mixed up the two
// fields would fail the comparison. len must not exceed the size of cid_buf, as it is not checked
// here.
fnr_cid_t make_cid(uint8_t len, uint64_t seq, uint8_t fill)
{
    fnr_cid_t cid{};
    cid.cid_len = len;
    std::memset(cid.cid_buf, fill, len);
    cid.cid_seq_num = seq;
    std::memset(cid.sr_token, fill ^ 0xff, sizeof(cid.sr_token));
    return cid;
}

// ---- round trip of every RFC 9000 / RFC 9221 frame ---------------------------------------------

std::vector<FrameCase> standard_cases()
{
    // These objects are static because the lambdas below capture nothing: a captureless lambda can
    // use a static local but not an automatic one, and the data must outlive this function, which
    // returns the lambdas to its caller. 16383 is the largest length that a two-byte varint can
    // hold.
    static std::vector<uint8_t> big(16383, 0xab);
    static std::vector<uint8_t> token(300, 0x5a);
    static const uint8_t pdata[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static const uint8_t reason[] = "bye";
    static std::vector<fnr_ack_range_t> r64 = frame_test_ranges(64, kMax, 3);
    static std::vector<fnr_ack_range_t> r1 = {{0, 0}};
    // The members of a range are low, then high, so this one spans the whole packet number space
    // in a single range.
    static std::vector<fnr_ack_range_t> rwide = {{0, kMax}};
    static fnr_cid_t cid20 = make_cid(20, kMax, 0x11);
    static fnr_cid_t cid1 = make_cid(1, 0, 0x22);

    // A case holds a name, a call that writes the frame between p and e, and a check on the parsed
    // result. The padding generator takes a start position, a target and a capacity instead of an
    // end pointer, which is why those lambdas leave the second parameter unnamed.
    std::vector<FrameCase> c;
    c.push_back({"PADDING 1", [](uint8_t *p, const uint8_t *) { return fnr_gen_padding_frame(p, 0, 1, 1); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.padding_len, 1u); }, true});
    c.push_back({"PADDING 1200", [](uint8_t *p, const uint8_t *) { return fnr_gen_padding_frame(p, 0, 1200, 1200); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PADDING); EXPECT_EQ(f.padding_len, 1200u); },
                 true});
    c.push_back({"PING", [](uint8_t *p, const uint8_t *e) { return fnr_gen_ping_frame(p, e); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PING); }});
    c.push_back({"ACK one range at 0",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_ack_frame(p, e, r1.data(), 1, 0, nullptr, nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x02u);
                     EXPECT_EQ(f.ack.info.n_ranges, 1u);
                     EXPECT_EQ(f.ack.info.ranges[0].high, 0u);
                     EXPECT_EQ(f.ack.info.ranges[0].low, 0u);
                 }});
    // The parse context applies a delay exponent of 3, so the largest field value would become
    // (2^62 - 1) * 8, about 2^65, which 64 bits cannot hold. The parsed delay must stop at
    // UINT64_MAX instead of wrapping to a small number, while ack_delay_field keeps the raw value.
    c.push_back({"ACK range 0..2^62-1, delay max",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_ack_frame(p, e, rwide.data(), 1, kMax, nullptr, nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.ack.info.largest_ack, kMax);
                     EXPECT_EQ(f.ack.info.ranges[0].low, 0u);
                     EXPECT_EQ(f.ack.ack_delay_field, kMax);
                     EXPECT_EQ(f.ack.info.ack_delay, UINT64_MAX); // saturated shift
                 }});
    // 64 ranges is the most that the codec writes or keeps, so nothing may be cut here. Passing
    // ECN counts turns the type into 0x03. The delay of 16383 comes back as 16383 * 8 = 131064.
    c.push_back({"ACK 64 ranges with ECN",
                 [](uint8_t *p, const uint8_t *e) {
                     fnr_ack_ecn_t ecn{kMax, 0, 64};
                     return fnr_gen_ack_frame(p, e, r64.data(), r64.size(), 16383, &ecn, nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x03u);
                     // Stops the case on a wrong count, since the loop below reads 64 entries and
                     // would otherwise compare entries the parser did not fill.
                     ASSERT_EQ(f.ack.info.n_ranges, 64u);
                     for (size_t i = 0; i < 64; i++) {
                         EXPECT_EQ(f.ack.info.ranges[i].high, r64[i].high) << i;
                         EXPECT_EQ(f.ack.info.ranges[i].low, r64[i].low) << i;
                     }
                     EXPECT_EQ(f.ack.ect0, kMax);
                     EXPECT_EQ(f.ack.ecn_ce, 64u);
                     EXPECT_EQ(f.ack.info.ack_delay, 16383u << 3);
                 }});
    c.push_back({"RESET_STREAM max",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_reset_stream_frame(p, e, kMax, kMax, kMax); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.reset_stream.stream_id, kMax);
                     EXPECT_EQ(f.reset_stream.app_error_code, kMax);
                     EXPECT_EQ(f.reset_stream.final_size, kMax);
                 }});
    // 63 is the last value that fits a one-byte varint and 64 the first that needs two, so the two
    // neighbouring fields have different widths.
    c.push_back({"STOP_SENDING 63/64",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_stop_sending_frame(p, e, 63, 64); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.stop_sending.stream_id, 63u);
                     EXPECT_EQ(f.stop_sending.app_error_code, 64u);
                 }});
    // An empty CRYPTO frame is valid: the generator takes a null pointer when the size is 0, and
    // the parser reports null data for a zero length. An empty STREAM frame without FIN is
    // refused, as a later test shows.
    c.push_back({"CRYPTO empty",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_crypto_frame(p, e, 0, nullptr, 0, nullptr); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.crypto.length, 0u);
                     EXPECT_EQ(f.crypto.data, nullptr);
                 }});
    // The offset is chosen so that offset + length is exactly 2^62 - 1, the highest end position
    // allowed. One more byte would go past the limit.
    c.push_back({"CRYPTO 16383 at high offset",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_crypto_frame(p, e, kMax - big.size(), big.data(), big.size(), nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.crypto.offset, kMax - big.size());
                     ASSERT_EQ(f.crypto.length, big.size());
                     EXPECT_EQ(0, std::memcmp(f.crypto.data, big.data(), big.size()));
                 }});
    c.push_back({"NEW_TOKEN 1", [](uint8_t *p, const uint8_t *e) { return fnr_gen_new_token_frame(p, e, token.data(), 1); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.new_token.length, 1u); }});
    c.push_back({"NEW_TOKEN 300",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_new_token_frame(p, e, token.data(), token.size()); },
                 [](const fnr_frame_t &f) {
                     ASSERT_EQ(f.new_token.length, 300u);
                     EXPECT_EQ(0, std::memcmp(f.new_token.token, token.data(), 300));
                 }});
    // The low bits of a STREAM type are flags: 0x01 FIN, 0x02 LEN, 0x04 OFF. At offset 0 the
    // Offset field is left out, so the type is 0x08 | LEN | FIN = 0x0b.
    c.push_back({"STREAM offset 0, FIN",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_stream_frame(p, e, 0, 0, true, big.data(), 10, nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x0bu);
                     EXPECT_EQ(f.stream.offset, 0u);
                     EXPECT_EQ(f.stream.length, 10u);
                     EXPECT_EQ(f.stream.fin, 1);
                 }});
    // A frame without data may sit at the very last offset because its end, kMax + 0, is still in
    // range. The non-zero offset adds OFF, giving 0x0f.
    c.push_back({"STREAM FIN only at max offset",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_stream_frame(p, e, kMax, kMax, true, nullptr, 0, nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x0fu);
                     EXPECT_EQ(f.stream.stream_id, kMax);
                     EXPECT_EQ(f.stream.offset, kMax);
                     EXPECT_EQ(f.stream.length, 0u);
                     EXPECT_EQ(f.stream.fin, 1);
                 }});
    // A non-zero offset and no FIN give 0x08 | OFF | LEN = 0x0e. 16383 is the most data one
    // generated STREAM frame carries, so this size must come through uncut.
    c.push_back({"STREAM 16383 bytes",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_stream_frame(p, e, 4, 1000, false, big.data(), big.size(), nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x0eu);
                     EXPECT_EQ(f.stream.offset, 1000u);
                     ASSERT_EQ(f.stream.length, big.size());
                     EXPECT_EQ(0, std::memcmp(f.stream.data, big.data(), big.size()));
                     EXPECT_EQ(f.stream.fin, 0);
                 }});
    c.push_back({"MAX_DATA max", [](uint8_t *p, const uint8_t *e) { return fnr_gen_max_data_frame(p, e, kMax); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.value, kMax); }});
    // 16384 is the first value that needs a four-byte varint and 2^30 - 1 the last one that fits
    // it, so both ends of that width are covered. DATA_BLOCKED below uses 2^30, the first value
    // that takes eight bytes.
    c.push_back({"MAX_STREAM_DATA",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_max_stream_data_frame(p, e, 16384, (1u << 30) - 1); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.stream_value.stream_id, 16384u);
                     EXPECT_EQ(f.stream_value.value, (1u << 30) - 1);
                 }});
    // 2^60 is the highest stream count RFC 9000 permits, since a stream ID spends two of its 62
    // bits on the stream's type. The direction is carried by the frame type alone: 0x12 for
    // bidirectional, 0x13 for unidirectional.
    c.push_back({"MAX_STREAMS bidi", [](uint8_t *p, const uint8_t *e) { return fnr_gen_max_streams_frame(p, e, 1ULL << 60, true); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x12u);
                     EXPECT_EQ(f.streams.value, 1ULL << 60);
                     EXPECT_EQ(f.streams.bidi, 1);
                 }});
    c.push_back({"MAX_STREAMS uni", [](uint8_t *p, const uint8_t *e) { return fnr_gen_max_streams_frame(p, e, 0, false); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x13u);
                     EXPECT_EQ(f.streams.bidi, 0);
                 }});
    c.push_back({"DATA_BLOCKED", [](uint8_t *p, const uint8_t *e) { return fnr_gen_data_blocked_frame(p, e, 1u << 30); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.value, 1u << 30); }});
    c.push_back({"STREAM_DATA_BLOCKED",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_stream_data_blocked_frame(p, e, kMax, 0); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.stream_value.stream_id, kMax);
                     EXPECT_EQ(f.stream_value.value, 0u);
                 }});
    c.push_back({"STREAMS_BLOCKED bidi", [](uint8_t *p, const uint8_t *e) { return fnr_gen_streams_blocked_frame(p, e, 7, true); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x16u);
                     EXPECT_EQ(f.streams.value, 7u);
                 }});
    // The codec passes a count above 2^60 through unchanged in this frame, so a limit on the value
    // has to be enforced by whoever uses the parsed frame.
    c.push_back({"STREAMS_BLOCKED uni", [](uint8_t *p, const uint8_t *e) { return fnr_gen_streams_blocked_frame(p, e, kMax, false); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x17u);
                     EXPECT_EQ(f.streams.value, kMax);
                 }});
    // With a null token argument the generator takes the reset token stored in the connection ID
    // itself, which the comparison with sr_token proves. Retire Prior To equals the sequence
    // number here, the highest value RFC 9000 allows for it.
    c.push_back({"NEW_CONNECTION_ID 20 bytes",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_new_conn_id_frame(p, e, &cid20, kMax, nullptr); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.new_conn_id.cid.cid_len, 20);
                     EXPECT_EQ(0, std::memcmp(f.new_conn_id.cid.cid_buf, cid20.cid_buf, 20));
                     EXPECT_EQ(0, std::memcmp(f.new_conn_id.cid.sr_token, cid20.sr_token, 16));
                     EXPECT_EQ(f.new_conn_id.cid.cid_seq_num, kMax);
                     EXPECT_EQ(f.new_conn_id.retire_prior_to, kMax);
                 }});
    c.push_back({"NEW_CONNECTION_ID 1 byte",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_new_conn_id_frame(p, e, &cid1, 0, nullptr); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.new_conn_id.cid.cid_len, 1); }});
    c.push_back({"RETIRE_CONNECTION_ID", [](uint8_t *p, const uint8_t *e) { return fnr_gen_retire_conn_id_frame(p, e, 16383); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.value, 16383u); }});
    c.push_back({"PATH_CHALLENGE", [](uint8_t *p, const uint8_t *e) { return fnr_gen_path_challenge_frame(p, e, pdata); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATH_CHALLENGE);
                     EXPECT_EQ(0, std::memcmp(f.path_data.data, pdata, 8));
                 }});
    c.push_back({"PATH_RESPONSE", [](uint8_t *p, const uint8_t *e) { return fnr_gen_path_response_frame(p, e, pdata); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATH_RESPONSE); }});
    // TLS alerts travel as 0x100 plus the alert number, so alert 40 becomes 0x128. The transport
    // form, 0x1c, also names the frame type that caused the close.
    c.push_back({"CONNECTION_CLOSE transport",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_conn_close_frame(p, e, 0x100 + 40, false, kMax, nullptr, 0);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x1cu);
                     EXPECT_EQ(f.conn_close.error_code, 0x128u);
                     EXPECT_EQ(f.conn_close.frame_type, kMax);
                     EXPECT_EQ(f.conn_close.reason_len, 0u);
                 }});
    // The application form, 0x1d, has no Frame Type field, so the 0 passed for it is not carried.
    // The length 3 leaves out the string's terminating zero, because the reason is delimited by
    // its length on the wire.
    c.push_back({"CONNECTION_CLOSE application with reason",
                 [](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_conn_close_frame(p, e, kMax, true, 0, reason, 3);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x1du);
                     EXPECT_EQ(f.conn_close.is_application, 1);
                     EXPECT_EQ(f.conn_close.error_code, kMax);
                     ASSERT_EQ(f.conn_close.reason_len, 3u);
                     EXPECT_EQ(0, std::memcmp(f.conn_close.reason, "bye", 3));
                 }});
    c.push_back({"HANDSHAKE_DONE", [](uint8_t *p, const uint8_t *e) { return fnr_gen_handshake_done_frame(p, e); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.bit, FNR_FRAME_TYPE_HANDSHAKE_DONE); }});
    // The generator writes the form with a Length, 0x31, even when there is no data, so another
    // frame can follow in the same packet.
    c.push_back({"DATAGRAM empty", [](uint8_t *p, const uint8_t *e) { return fnr_gen_datagram_frame(p, e, nullptr, 0); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, 0x31u);
                     EXPECT_EQ(f.datagram.length, 0u);
                 }});
    c.push_back({"DATAGRAM 16383",
                 [](uint8_t *p, const uint8_t *e) { return fnr_gen_datagram_frame(p, e, big.data(), big.size()); },
                 [](const fnr_frame_t &f) {
                     ASSERT_EQ(f.datagram.length, big.size());
                     EXPECT_EQ(0, std::memcmp(f.datagram.data, big.data(), big.size()));
                 }});
    return c;
}

// The standard frames must encode and parse the same way whichever multipath version the context
// carries, with 0 meaning no multipath. A multipath code that clashed with a standard one would
// show up in one of the three passes.
TEST(FrameCodec, RoundTripEveryStandardFrame)
{
    for (uint32_t version : {0u, uint32_t(FNR_MULTIPATH_10), uint32_t(FNR_MULTIPATH_62)}) {
        SCOPED_TRACE(version);
        fnr_frame_parse_ctx_t ctx = frame_test_ctx(version);
        for (const FrameCase &c : standard_cases()) {
            frame_round_trip(c, ctx);
        }
    }
}

// ---- frame-type bits ---------------------------------------------------------------------------

TEST(FrameTypeBits, AckElicitingIgnoresPaddingAckCloseAndAckMp)
{
    // A set is ack-eliciting as soon as it holds one type outside the four exempt ones, so ACK
    // plus DATAGRAM counts, while the empty set does not.
    struct {
        uint64_t set;
        bool eliciting;
    } cases[] = {
        {0, false},
        {fnr_frame_type_mask(FNR_FRAME_TYPE_PADDING) | fnr_frame_type_mask(FNR_FRAME_TYPE_ACK), false},
        {fnr_frame_type_mask(FNR_FRAME_TYPE_CONNECTION_CLOSE) | fnr_frame_type_mask(FNR_FRAME_TYPE_ACK_MP), false},
        {fnr_frame_type_mask(FNR_FRAME_TYPE_PING), true},
        {fnr_frame_type_mask(FNR_FRAME_TYPE_ACK) | fnr_frame_type_mask(FNR_FRAME_TYPE_DATAGRAM), true},
        {fnr_frame_type_mask(FNR_FRAME_TYPE_PATH_CIDS_BLOCKED), true},
        {fnr_frame_type_mask(FNR_FRAME_TYPE_PATH_ABANDON), true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fnr_frame_types_ack_eliciting(c.set), c.eliciting) << std::hex << c.set;
    }
    // Pins the mask itself: 0x140005 has bits 0, 2, 18 and 20 set, one for each exempt type.
    // Renumbering the frame-type bits would change it and break code that stores or compares such
    // masks.
    EXPECT_EQ(FNR_FRAME_TYPES_NOT_ACK_ELICITING, 0x140005ULL);
}

TEST(FrameTypeBits, NamesInBitOrderAndCutAtTheBuffer)
{
    // The set is built in a different order from its bits to show that the names follow the bit
    // number. Each name ends with a space, the last one included, and callers that compare the
    // text must expect it.
    char buf[128];
    uint64_t set = fnr_frame_type_mask(FNR_FRAME_TYPE_STREAM) | fnr_frame_type_mask(FNR_FRAME_TYPE_PADDING) |
                   fnr_frame_type_mask(FNR_FRAME_TYPE_PATH_CIDS_BLOCKED);
    EXPECT_STREQ(fnr_frame_type_to_str(buf, sizeof(buf), set), "PADDING STREAM PATH_CIDS_BLOCKED ");
    EXPECT_STREQ(fnr_frame_type_to_str(buf, sizeof(buf), 0), "");
    // An index below the number of types has a name, even if only a generic one, while the first
    // index past the end, 35, gives an empty string instead of reading beyond the table.
    EXPECT_STREQ(fnr_frame_type_bit_name(30), "Extension");
    EXPECT_STREQ(fnr_frame_type_bit_name(35), "");

    // All 35 names do not fit in 128 bytes: the last one that starts is cut short.
    const char *all = fnr_frame_type_to_str(buf, sizeof(buf), (1ULL << FNR_FRAME_TYPE_NUM) - 1);
    // 127 characters plus the terminator fill the 128 bytes exactly, so the text is cut but still
    // ends in a zero.
    EXPECT_EQ(std::strlen(all), 127u);
    EXPECT_EQ(std::string(all).rfind("PADDING PING ACK ", 0), 0u);

    // Ten bytes leave room for nine characters: "PADDING " takes eight and the first letter of
    // STREAM the ninth.
    char small[10];
    EXPECT_STREQ(fnr_frame_type_to_str(small, sizeof(small), set), "PADDING S");
}

// Several wire codes share one bit: the STREAM variants through their flags, 0xb1 with ACK, and
// both DATAGRAM forms. Multipath codes depend on the version passed second, so 0x3e is ACK_MP
// under version 62 but unknown, -1, under version 10 or without multipath.
TEST(FrameTypeBits, BitOfEveryCode)
{
    EXPECT_EQ(fnr_frame_type_bit_of(0x0f, 0), FNR_FRAME_TYPE_STREAM);
    EXPECT_EQ(fnr_frame_type_bit_of(0xb1, 0), FNR_FRAME_TYPE_ACK);
    EXPECT_EQ(fnr_frame_type_bit_of(0x30, 0), FNR_FRAME_TYPE_DATAGRAM);
    EXPECT_EQ(fnr_frame_type_bit_of(0x1f, 0), -1);
    EXPECT_EQ(fnr_frame_type_bit_of(0x3e, 0), -1);
    EXPECT_EQ(fnr_frame_type_bit_of(0x3e, FNR_MULTIPATH_62), FNR_FRAME_TYPE_ACK_MP);
    EXPECT_EQ(fnr_frame_type_bit_of(0x3e, FNR_MULTIPATH_10), -1);
    EXPECT_EQ(fnr_frame_type_bit_of(0x15228cff, FNR_MULTIPATH_10), FNR_FRAME_TYPE_PATH_FROZEN);
}

// ---- ACK ---------------------------------------------------------------------------------------

TEST(AckFrame, HundredRangesWriteSixtyFourAndOneRangeHasNoGap)
{
    uint8_t buf[2048] = {};
    auto many = frame_test_ranges(100, 100000, 1);
    // Starts at 9, neither 0 nor 1, so the checks prove that the generator really stored a result.
    uint8_t has_gap = 9;
    uint64_t largest = 0;
    int len = fnr_gen_ack_frame(buf, buf + sizeof(buf), many.data(), many.size(), 7, nullptr, &has_gap, &largest);
    ASSERT_GT(len, 0);
    EXPECT_EQ(has_gap, 1);
    EXPECT_EQ(largest, 100000u);
    // type, Largest (4 bytes), Delay (1), then the count byte.
    EXPECT_EQ(buf[0], 0x02);
    // 100000 is above 16383 and takes four bytes, which puts the count at index 1 + 4 + 1 = 6. The
    // field does not include the first range, so 64 ranges are written as 63.
    EXPECT_EQ(buf[6], 63);
    fnr_frame_ack_t ack;
    ASSERT_EQ(fnr_parse_ack_frame(buf, buf + len, FNR_PNS_APP_DATA, 0, &ack), len);
    EXPECT_EQ(ack.info.n_ranges, 64u);
    // The ranges run from the highest down, so cutting the list drops the oldest packet numbers
    // and keeps the newest.
    EXPECT_EQ(ack.info.ranges[63].high, many[63].high);

    // Packets 5 to 9: Largest is 9, the count of further ranges is 0 and the first range is 9 - 5
    // = 4. A single range leaves no hole between ranges, so has_gap goes back to 0.
    fnr_ack_range_t one{5, 9};
    len = fnr_gen_ack_frame(buf, buf + sizeof(buf), &one, 1, 0, nullptr, &has_gap, &largest);
    ASSERT_EQ(len, 5);
    EXPECT_EQ(has_gap, 0);
    EXPECT_EQ(0, std::memcmp(buf, "\x02\x09\x00\x00\x04", 5));
}

TEST(AckFrame, SeventyRangesParseToTheHighestSixtyFour)
{
    // The expected ranges for the comparison; the bytes below describe the same list, 70 single
    // packet numbers with one missing between neighbours.
    auto ranges = frame_test_ranges(70, 1000);
    // Written by hand: the generator stops at 64.
    std::vector<uint8_t> wire = {0x02};
    auto put = [&](uint64_t v) {
        // Eight bytes are enough for the longest varint. The writer returns the position after the
        // last byte, which gives the length to append.
        uint8_t tmp[8];
        uint8_t *e = fnr_varint_write(tmp, v);
        wire.insert(wire.end(), tmp, e);
    };
    put(1000);
    put(10);
    put(69);
    put(0);
    // The next high is the previous low - gap - 2, so a pair of zeros steps down by two: 1000, 998
    // and so on. The 64th range is then packet 1000 - 2 * 63 = 874, the last one kept.
    for (size_t i = 1; i < 70; i++) {
        put(0); // gap 0: one missing number
        put(0);
    }
    fnr_frame_ack_t ack;
    ASSERT_EQ(fnr_parse_ack_frame(wire.data(), wire.data() + wire.size(), FNR_PNS_HSK, 3, &ack), int(wire.size()));
    // Only 64 ranges are stored, yet the return value covers the whole frame. The parser has to
    // read past the dropped ranges, or the next frame in the packet would start in the middle of
    // this one. range_count keeps the number from the wire, which leaves out the first range.
    EXPECT_EQ(ack.info.n_ranges, 64u);
    EXPECT_EQ(ack.ranges_truncated, 1);
    EXPECT_EQ(ack.range_count, 69u);
    EXPECT_EQ(ack.info.ranges[63].low, ranges[63].low);
    EXPECT_EQ(ack.info.ack_delay, 80u); // 10 << 3
    EXPECT_EQ(ack.info.pns, uint32_t(FNR_PNS_HSK));
    EXPECT_EQ(ack.info.path_id, 0u);
}

TEST(AckFrame, RangesBelowZeroAreMalformed)
{
    // rc is the number of bytes consumed on success, otherwise the error. A range may end exactly
    // on packet 0, as with largest 5 and length 5, but not below it; the subtraction has to be
    // checked before it is done, because unsigned values would wrap to huge packet numbers.
    struct {
        const char *name;
        std::vector<uint8_t> wire;
        int rc;
    } cases[] = {
        {"first range above largest", {0x02, 5, 0, 0, 6}, FNR_EMALFORMED},
        {"first range equal to largest", {0x02, 5, 0, 0, 5}, 5},
        {"gap reaches below 0", {0x02, 5, 0, 1, 2, 2, 0}, FNR_EMALFORMED},      // low 3, 3 - 2 - 2 < 0
        {"gap lands on 0", {0x02, 5, 0, 1, 2, 1, 0}, 7},                        // next high 0
        {"length reaches below 0", {0x02, 5, 0, 1, 2, 0, 2}, FNR_EMALFORMED},   // high 1, length 2
        {"range count beyond the data", {0x02, 5, 0, 2, 0, 0, 0}, FNR_EMALFORMED},
        {"truncated largest", {0x02, 0x40}, FNR_EMALFORMED},
        {"ECN counts missing", {0x03, 5, 0, 0, 0, 0, 0}, FNR_EMALFORMED},
    };
    for (const auto &c : cases) {
        fnr_frame_ack_t ack;
        std::vector<uint8_t> w = c.wire;
        EXPECT_EQ(fnr_parse_ack_frame(w.data(), w.data() + w.size(), FNR_PNS_APP_DATA, 0, &ack), c.rc) << c.name;
    }

    // A bad pair beyond the 64 kept ranges still makes the frame malformed.
    std::vector<uint8_t> w = {0x02, 0x80, 0x00, 0x10, 0x00, 0, 0x40, 64, 0}; // 64 more ranges
    // The frame starts at packet 4096 and announces 64 further ranges. These 63 pairs fill the 64
    // kept places together with the first range and bring the low end down to 4096 - 2 * 63 =
    // 3970.
    for (int i = 0; i < 63; i++) {
        w.push_back(0);
        w.push_back(0);
    }
    // The 64th pair, which would be the 65th range, has the four-byte gap 65536. Subtracting it
    // from 3970 is impossible, so the parser must check even the ranges it does not store.
    w.push_back(0x80);
    w.push_back(0x01);
    w.push_back(0x00);
    w.push_back(0x00); // gap 65536: below zero
    w.push_back(0);
    fnr_frame_ack_t ack;
    EXPECT_EQ(fnr_parse_ack_frame(w.data(), w.data() + w.size(), FNR_PNS_APP_DATA, 0, &ack), FNR_EMALFORMED);
}

TEST(AckFrame, GeneratorRefusesBadRangesAndPartialFrames)
{
    uint8_t buf[256] = {};
    // Having nothing to acknowledge has its own error code, so a caller can tell it from ranges
    // that are wrong.
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + sizeof(buf), nullptr, 0, 0, nullptr, nullptr, nullptr), FNR_EEMPTY);

    // The gap field would be 10 - 9 - 2 = -1, which the wire format cannot express. Ranges must
    // therefore be merged before they reach the generator.
    fnr_ack_range_t adjacent[] = {{10, 12}, {8, 9}};     // 9 and 10 touch: should be one range
    fnr_ack_range_t inverted[] = {{12, 10}};
    // The highest range has to come first. Each later range is written as a distance downward from
    // the one before it, so a rising list has no encoding.
    fnr_ack_range_t rising[] = {{5, 6}, {8, 9}};
    fnr_ack_range_t too_big[] = {{0, kMax + 1}};
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + sizeof(buf), adjacent, 2, 0, nullptr, nullptr, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + sizeof(buf), inverted, 1, 0, nullptr, nullptr, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + sizeof(buf), rising, 2, 0, nullptr, nullptr, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + sizeof(buf), too_big, 1, 0, nullptr, nullptr, nullptr), FNR_EPARAM);

    // 3 ranges need 5 + 2 + 2 bytes; with ECN 3 more.
    auto r3 = frame_test_ranges(3, 30);
    // Too little room gives an error and not a shorter list of ranges: 4 bytes miss the fixed
    // part, 8 miss the last pair by one byte, and 9 fit exactly.
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + 4, r3.data(), 3, 0, nullptr, nullptr, nullptr), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + 8, r3.data(), 3, 0, nullptr, nullptr, nullptr), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + 9, r3.data(), 3, 0, nullptr, nullptr, nullptr), 9);
    // ECN counts are written because the pointer is not null, whatever their values, so three
    // zeros still cost three bytes. With 11 bytes the call fails and does not quietly leave the
    // counts out.
    fnr_ack_ecn_t zero{};
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + 11, r3.data(), 3, 0, &zero, nullptr, nullptr), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_ack_frame(buf, buf + 12, r3.data(), 3, 0, &zero, nullptr, nullptr), 12);
    EXPECT_EQ(0, std::memcmp(buf + 9, "\0\0\0", 3));
}

TEST(AckFrame, DelayField)
{
    // (1000 - 200) >> 3 = 100; with exponent 0 the 800 stays as it is. When the receive time lies
    // after the current time the result is 0, since an unsigned difference would wrap into an
    // enormous delay.
    EXPECT_EQ(fnr_ack_delay_field(1000, 200, 3), 100u);
    EXPECT_EQ(fnr_ack_delay_field(200, 1000, 3), 0u); // clock behind the receive time
    EXPECT_EQ(fnr_ack_delay_field(1000, 200, 0), 800u);
}

// ---- STREAM ------------------------------------------------------------------------------------

TEST(StreamFrame, DataThatDoesNotFitLeavesTwoBytesForLengthAndDropsFin)
{
    // Data that is cut short loses its FIN, because a FIN there would declare the stream finished
    // before its last byte. Sizes 25 and 26 would fit without a Length field, but the generator
    // keeps the two bytes for it and cuts the data to 24.
    uint8_t buf[64] = {};
    uint8_t data[100] = {};
    // header: type + stream id 4 (1) + offset 100 (2) = 4; room 30 -> avail 26 -> 24 data bytes.
    struct {
        size_t room, size;
        size_t written;
        bool fin_kept;
    } cases[] = {
        {30, 100, 24, false}, // does not fit
        {30, 25, 24, false},  // avail - 2 < size <= avail
        {30, 26, 24, false},
        {30, 24, 24, true},   // fits with its Length
        {7, 10, 1, false},    // one byte
    };
    for (const auto &c : cases) {
        size_t written = 0;
        fnr_stream_frame_layout_t lay{};
        int len = fnr_gen_stream_frame(buf, buf + c.room, 4, 100, true, data, c.size, &written, &lay);
        ASSERT_GT(len, 0) << c.room << "/" << c.size;
        EXPECT_EQ(written, c.written) << c.size;
        EXPECT_EQ(lay.fin != 0, c.fin_kept) << c.size;
        // The flag on the wire and the one in the layout must agree, since the sender learns from
        // the layout whether the FIN still has to be sent.
        EXPECT_EQ((buf[0] & FNR_STREAM_FRAME_FIN) != 0, c.fin_kept);
        EXPECT_EQ(buf[0] & 0x06, 0x06); // OFF and LEN
        // Position of the Length field: type 1, stream ID 1, offset 2. fnr_stream_frame_extend()
        // needs it to find the field again.
        EXPECT_EQ(lay.len_offset, 4u);
        // The top bits 01 mark a two-byte varint, used even when the length is 1. The fixed width
        // lets the frame grow later without moving the data behind the Length.
        EXPECT_EQ(buf[4] & 0xc0, 0x40); // 2-byte Length
    }
    size_t written;
    // Six bytes hold the four-byte header and the Length but no data, and a frame that carries
    // nothing would make no progress, so the call fails. A lone FIN needs the four header bytes
    // and gets only three.
    EXPECT_EQ(fnr_gen_stream_frame(buf, buf + 6, 4, 100, false, data, 10, &written, nullptr), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_stream_frame(buf, buf + 3, 4, 100, true, nullptr, 0, &written, nullptr), FNR_ENOBUF);
    // These are errors of the caller, not of space: a frame with neither data nor FIN says
    // nothing, and one byte at offset 2^62 - 1 would end beyond the limit.
    EXPECT_EQ(fnr_gen_stream_frame(buf, buf + 60, 4, 100, false, nullptr, 0, &written, nullptr), FNR_EPARAM);
    EXPECT_EQ(fnr_gen_stream_frame(buf, buf + 60, 4, kMax, false, data, 1, &written, nullptr), FNR_EPARAM);
}

TEST(StreamFrame, LargeRoomNeverOverflowsTheTwoByteLength)
{
    // The buffer could take all 20000 bytes, so the cut to 16383 comes from the two-byte Length
    // alone. The FIN is dropped with the remaining 3617 bytes and must go out in a later frame.
    std::vector<uint8_t> buf(40000), data(20000, 7);
    size_t written = 0;
    fnr_stream_frame_layout_t lay{};
    int len = fnr_gen_stream_frame(buf.data(), buf.data() + buf.size(), 0, 0, true, data.data(), data.size(), &written,
                                   &lay);
    EXPECT_EQ(written, 16383u);
    EXPECT_EQ(lay.fin, 0);
    fnr_frame_stream_t f;
    ASSERT_EQ(fnr_parse_stream_frame(buf.data(), buf.data() + len, &f), len);
    EXPECT_EQ(f.length, 16383u);
}

TEST(StreamFrame, FinOnlyFrames)
{
    uint8_t buf[16] = {};
    fnr_stream_frame_layout_t lay{};
    // Starts at 1 so that the 0 expected below proves the generator wrote it.
    size_t written = 1;
    // Room for the header and more: LEN with a one-byte Length of 0.
    ASSERT_EQ(fnr_gen_stream_frame(buf, buf + 10, 4, 0, true, nullptr, 0, &written, &lay), 3);
    // Three bytes: type, stream ID and a Length of 0. Offset 0 is omitted, so the OFF flag stays
    // clear.
    EXPECT_EQ(buf[0], 0x0b);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(lay.stream_full, 0);
    // Offset 9 adds the OFF flag and one byte, for four bytes in all.
    ASSERT_EQ(fnr_gen_stream_frame(buf, buf + 10, 4, 9, true, nullptr, 0, &written, &lay), 4);
    EXPECT_EQ(buf[0], 0x0f);
    // Exactly the header's room: no Length, the frame runs to the packet's end.
    ASSERT_EQ(fnr_gen_stream_frame(buf, buf + 3, 4, 9, true, nullptr, 0, &written, &lay), 3);
    // 0x08 | OFF | FIN, with no LEN. Any byte put after such a frame would be read as stream data,
    // so stream_full tells the caller that the packet must end here.
    EXPECT_EQ(buf[0], 0x0d);
    EXPECT_EQ(lay.stream_full, 1);
    EXPECT_EQ(lay.has_len, 0);
    fnr_frame_stream_t f;
    ASSERT_EQ(fnr_parse_stream_frame(buf, buf + 3, &f), 3);
    EXPECT_EQ(f.fin, 1);
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(f.offset, 9u);
}

TEST(StreamFrame, ExtendInPlace)
{
    uint8_t buf[64] = {};
    uint8_t data[40];
    // Counting bytes make each position distinct, so a chunk appended at the wrong place would
    // fail the final comparison.
    for (int i = 0; i < 40; i++) {
        data[i] = uint8_t(i);
    }
    fnr_stream_frame_layout_t lay{};
    size_t written;
    int len = fnr_gen_stream_frame(buf, buf + sizeof(buf), 8, 0, false, data, 10, &written, &lay);
    // Type, stream ID, two bytes of Length and 10 of data. There is no Offset field because the
    // stream starts at 0.
    ASSERT_EQ(len, 14);
    uint8_t fin_set = 9;
    // 20 more bytes, but only 15 of room: 15 appended, no FIN.
    int n = fnr_stream_frame_extend(buf, lay.len_offset, buf + len, buf + len + 15, true, data + 10, 20, &written,
                                    &fin_set);
    // The return value counts only data, since an extension writes no new header. The FIN is held
    // back because 5 of the 20 bytes did not fit.
    ASSERT_EQ(n, 15);
    EXPECT_EQ(fin_set, 0);
    len += n;
    // The last 5 fit: FIN set.
    n = fnr_stream_frame_extend(buf, lay.len_offset, buf + len, buf + sizeof(buf), true, data + 25, 5, &written,
                                &fin_set);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(fin_set, 1);
    len += n;
    fnr_frame_stream_t f;
    ASSERT_EQ(fnr_parse_stream_frame(buf, buf + len, &f), len);
    // 10 + 15 + 5 bytes now form one frame, which shows that the Length was rewritten on each
    // extension and that the FIN was added to the type byte already in the buffer.
    EXPECT_EQ(f.length, 30u);
    EXPECT_EQ(f.fin, 1);
    EXPECT_EQ(0, std::memcmp(f.data, data, 30));

    // A FIN alone on the previous frame.
    len = fnr_gen_stream_frame(buf, buf + sizeof(buf), 8, 0, false, data, 3, &written, &lay);
    // Adding only a FIN sets a bit in the existing type byte. It needs no room and returns 0,
    // which here means success with nothing appended, so a caller must not take 0 for a failure. A
    // single data byte with the same room is refused.
    ASSERT_EQ(fnr_stream_frame_extend(buf, lay.len_offset, buf + len, buf + len, true, nullptr, 0, &written, &fin_set),
              0);
    EXPECT_EQ(buf[0] & FNR_STREAM_FRAME_FIN, FNR_STREAM_FRAME_FIN);
    EXPECT_EQ(fnr_stream_frame_extend(buf, lay.len_offset, buf + len, buf + len, false, data, 1, &written, &fin_set),
              FNR_ENOBUF);

    // A one-byte Length field (the FIN-only form) cannot grow.
    len = fnr_gen_stream_frame(buf, buf + sizeof(buf), 8, 0, true, nullptr, 0, &written, &lay);
    // Going from a one-byte to a two-byte Length would shift what follows it, so the call is
    // refused although the buffer has space.
    EXPECT_EQ(fnr_stream_frame_extend(buf, lay.len_offset, buf + len, buf + sizeof(buf), false, data, 1, &written,
                                      &fin_set),
              FNR_EPARAM);
}

TEST(StreamFrame, ParseChecks)
{
    // The two errors separate the causes: a varint cut off by the end of the input is
    // FNR_EMALFORMED, while fields that can be read but claim too much data or too high an end
    // give FNR_EFRAME. Without LEN the data is whatever remains in the input.
    struct {
        const char *name;
        std::vector<uint8_t> wire;
        int rc;
        uint64_t length;
    } cases[] = {
        {"no LEN runs to the end", {0x08, 1, 'a', 'b', 'c'}, 5, 3},
        {"Length past the end", {0x0a, 1, 4, 'a', 'b', 'c'}, FNR_EFRAME, 0},
        {"Length exactly the rest", {0x0a, 1, 3, 'a', 'b', 'c'}, 6, 3},
        {"offset + length above 2^62-1",
         {0x0e, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 'a'}, FNR_EFRAME, 0},
        {"offset 2^62-1 with no data", {0x0c, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 10, 0},
        {"truncated offset", {0x0c, 1, 0x80, 0}, FNR_EMALFORMED, 0},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> w = c.wire;
        fnr_frame_stream_t f{};
        int rc = fnr_parse_stream_frame(w.data(), w.data() + w.size(), &f);
        EXPECT_EQ(rc, c.rc) << c.name;
        // On an error f holds no usable length, so it is compared only after success.
        if (rc > 0) {
            EXPECT_EQ(f.length, c.length) << c.name;
        }
    }
}

// ---- CRYPTO, NEW_TOKEN, DATAGRAM ---------------------------------------------------------------

TEST(CryptoFrame, PartialDataKeepsTheLengthWidthOfTheFullSize)
{
    uint8_t buf[64] = {};
    std::vector<uint8_t> data(100, 3);
    size_t written = 0;
    // offset 0 (1), Length width for 100 is 2: header 4, room 20 -> 16 data bytes in a 2-byte Length.
    int len = fnr_gen_crypto_frame(buf, buf + 20, 0, data.data(), data.size(), &written);
    ASSERT_EQ(len, 20);
    EXPECT_EQ(written, 16u);
    // 0x40 0x10 is 16 as a two-byte varint. One byte would do for 16, but the width was fixed from
    // the 100 bytes offered before the data was cut.
    EXPECT_EQ(buf[2], 0x40);
    EXPECT_EQ(buf[3], 16);
    fnr_frame_crypto_t f;
    ASSERT_EQ(fnr_parse_crypto_frame(buf, buf + len, &f), len);
    EXPECT_EQ(f.length, 16u);
    // Four bytes are used up by the header and leave no room for data; a fifth lets one byte
    // through.
    EXPECT_EQ(fnr_gen_crypto_frame(buf, buf + 4, 0, data.data(), data.size(), &written), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_crypto_frame(buf, buf + 5, 0, data.data(), data.size(), &written), 5);

    std::vector<uint8_t> past = {0x06, 0, 5, 1, 2};
    EXPECT_EQ(fnr_parse_crypto_frame(past.data(), past.data() + past.size(), &f), FNR_EFRAME);
}

TEST(NewTokenFrame, EmptyAndOversizedTokens)
{
    uint8_t buf[512] = {};
    std::vector<uint8_t> token(300, 1);
    std::vector<uint8_t> empty = {0x07, 0};
    fnr_frame_new_token_t f;
    // The parser refuses an empty token, and the generator below refuses to write one, so both
    // sides keep the same rule.
    EXPECT_EQ(fnr_parse_new_token_frame(empty.data(), empty.data() + empty.size(), &f), FNR_EPROTO);
    std::vector<uint8_t> past = {0x07, 3, 1, 2};
    EXPECT_EQ(fnr_parse_new_token_frame(past.data(), past.data() + past.size(), &f), FNR_EFRAME);
    // A token is written whole or not at all, unlike CRYPTO or STREAM data. 300 needs a two-byte
    // Length, so the frame takes 1 + 2 + 300 = 303 bytes and 302 is one too few.
    EXPECT_EQ(fnr_gen_new_token_frame(buf, buf + 256, token.data(), token.size()), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_new_token_frame(buf, buf + 303, token.data(), token.size()), 303);
    EXPECT_EQ(fnr_gen_new_token_frame(buf, buf + 302, token.data(), token.size()), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_new_token_frame(buf, buf + sizeof(buf), token.data(), 0), FNR_EPARAM);
}

TEST(DatagramFrame, RoomAndLocalLimit)
{
    std::vector<uint8_t> buf(1500), data(1200, 9);
    // A datagram cannot be split, so lack of room is an error. The frame needs 1 + 2 + 1200 = 1203
    // bytes; 1202 would hold the form without a Length, but the generator does not fall back to
    // it.
    EXPECT_EQ(fnr_gen_datagram_frame(buf.data(), buf.data() + 1180, data.data(), data.size()), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_datagram_frame(buf.data(), buf.data() + 1202, data.data(), data.size()), FNR_ENOBUF);
    ASSERT_EQ(fnr_gen_datagram_frame(buf.data(), buf.data() + 1203, data.data(), data.size()), 1203);
    EXPECT_EQ(buf[0], 0x31);
    EXPECT_EQ(buf[1], 0x44); // 0x4000 | 1200
    EXPECT_EQ(buf[2], 0xb0);
    EXPECT_EQ(fnr_gen_datagram_frame(nullptr, nullptr, data.data(), 1), FNR_EPARAM);

    fnr_frame_datagram_t f;
    // The third argument is the local limit on the size of the whole frame, type and Length
    // included, not only on its data. That is why 1202 is refused for 1200 bytes of payload. The
    // last call cuts the input itself and gets a different error.
    EXPECT_EQ(fnr_parse_datagram_frame(buf.data(), buf.data() + 1203, 1203, &f), 1203);
    EXPECT_EQ(f.data, buf.data() + 3); // not copied
    EXPECT_EQ(fnr_parse_datagram_frame(buf.data(), buf.data() + 1203, 1202, &f), FNR_EPROTO);
    EXPECT_EQ(fnr_parse_datagram_frame(buf.data(), buf.data() + 1202, 1203, &f), FNR_EFRAME);

    // 0x30 runs to the end of the packet.
    buf[0] = 0x30;
    // Only the type byte was changed, so the two old Length bytes now count as payload: 50 - 1 =
    // 49 bytes.
    ASSERT_EQ(fnr_parse_datagram_frame(buf.data(), buf.data() + 50, 1203, &f), 50);
    EXPECT_EQ(f.length, 49u);
    EXPECT_EQ(f.has_len, 0);
}

// ---- connection IDs, path data, close ----------------------------------------------------------

TEST(NewConnectionIdFrame, LengthChecks)
{
    // The stated length is separate from the number of bytes added, so a case can claim more than
    // it contains. Sequence number 1 and Retire Prior To 0 take one byte each.
    auto wire = [](int len, int cid_bytes, int token_bytes) {
        std::vector<uint8_t> w = {0x18, 1, 0, uint8_t(len)};
        w.insert(w.end(), size_t(cid_bytes), 0xcc);
        w.insert(w.end(), size_t(token_bytes), 0xdd);
        return w;
    };
    // Valid IDs are 1 to 20 bytes long; the full frame is 4 + 20 + 16 = 40 bytes. Anything wrong
    // from the length byte on gives FNR_EPROTO, while a cut sequence number fails earlier, as a
    // varint, with FNR_EMALFORMED.
    struct {
        const char *name;
        std::vector<uint8_t> w;
        int rc;
    } cases[] = {
        {"length 20", wire(20, 20, 16), 40},
        {"length 21", wire(21, 21, 16), FNR_EPROTO},
        {"length 0", wire(0, 0, 16), FNR_EPROTO},
        {"token short", wire(8, 8, 15), FNR_EPROTO},
        {"cid short", wire(8, 7, 0), FNR_EPROTO},
        {"no length byte", {0x18, 1, 0}, FNR_EPROTO},
        {"truncated sequence", {0x18, 0x40}, FNR_EMALFORMED},
    };
    for (auto &c : cases) {
        fnr_frame_new_conn_id_t f;
        EXPECT_EQ(fnr_parse_new_conn_id_frame(c.w.data(), c.w.data() + c.w.size(), &f), c.rc) << c.name;
    }

    uint8_t buf[64] = {};
    fnr_cid_t cid = make_cid(8, 3, 0x42);
    uint8_t token[16];
    std::memset(token, 0x77, sizeof(token));
    int len = fnr_gen_new_conn_id_frame(buf, buf + sizeof(buf), &cid, 1, token);
    ASSERT_EQ(len, 1 + 1 + 1 + 1 + 8 + 16);
    // A token passed in takes the place of the one stored in the connection ID, whose bytes would
    // be 0x42 ^ 0xff = 0xbd.
    EXPECT_EQ(0, std::memcmp(buf + len - 16, token, 16));
    EXPECT_EQ(fnr_gen_new_conn_id_frame(buf, buf + len - 1, &cid, 1, token), FNR_ENOBUF);
    // The generator holds to the same 1 to 20 range as the parser, so it cannot write an ID that
    // the parser would refuse for its length.
    cid.cid_len = 21;
    EXPECT_EQ(fnr_gen_new_conn_id_frame(buf, buf + sizeof(buf), &cid, 1, token), FNR_EPARAM);
    cid.cid_len = 0;
    EXPECT_EQ(fnr_gen_new_conn_id_frame(buf, buf + sizeof(buf), &cid, 1, token), FNR_EPARAM);
}

TEST(PathChallengeFrame, NeedsNineBytes)
{
    uint8_t buf[9] = {};
    const uint8_t data[8] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
    EXPECT_EQ(fnr_gen_path_challenge_frame(buf, buf + 8, data), FNR_ENOBUF);
    ASSERT_EQ(fnr_gen_path_challenge_frame(buf, buf + 9, data), 9);
    EXPECT_EQ(0, std::memcmp(buf + 1, data, 8)); // as stored, no byte-order change
    fnr_frame_path_data_t f;
    EXPECT_EQ(fnr_parse_path_challenge_frame(buf, buf + 8, &f), FNR_EMALFORMED);
    // The response parser accepts bytes written as a challenge: both frames have the same layout,
    // and telling them apart is left to the code that looks at the type before choosing a parser.
    EXPECT_EQ(fnr_parse_path_response_frame(buf, buf + 9, &f), 9);
}

TEST(ConnectionCloseFrame, FormFollowsOriginAndPacketType)
{
    // Initial and Handshake packets may not carry the application form, so an application close
    // there is sent as 0x1c with code 0x0c, which RFC 9000 calls APPLICATION_ERROR. The form
    // depends on origin and packet type and not on the code: application code 7 stays in the
    // application form in 1-RTT.
    struct {
        const char *name;
        bool is_app;
        fnr_pkt_type_t pkt;
        uint64_t code;
        bool app_form;
        uint64_t wire_code;
    } cases[] = {
        {"application in 1-RTT", true, FNR_PTYPE_SHORT_HEADER, 0x10c, true, 0x10c},
        {"application code below 256 in 1-RTT", true, FNR_PTYPE_SHORT_HEADER, 7, true, 7},
        {"application in 0-RTT", true, FNR_PTYPE_0RTT, 0x10c, true, 0x10c},
        {"application in Initial", true, FNR_PTYPE_INIT, 0x10c, false, 0x0c},
        {"application in Handshake", true, FNR_PTYPE_HSK, 0x10c, false, 0x0c},
        {"TLS alert in Initial", false, FNR_PTYPE_INIT, 0x100 + 42, false, 0x12a},
        {"TLS alert in 1-RTT", false, FNR_PTYPE_SHORT_HEADER, 0x100 + 42, false, 0x12a},
        {"internal code 641", false, FNR_PTYPE_SHORT_HEADER, 641, false, 641},
        {"PROTOCOL_VIOLATION", false, FNR_PTYPE_HSK, 0x0a, false, 0x0a},
    };
    for (const auto &c : cases) {
        uint64_t wire = 0;
        // The chosen form and code go straight into the generator below, as a sender would pass
        // them on, so the test covers the decision and the resulting type byte together.
        bool app = fnr_conn_close_frame_form(c.is_app, c.pkt, c.code, &wire);
        EXPECT_EQ(app, c.app_form) << c.name;
        EXPECT_EQ(wire, c.wire_code) << c.name;

        uint8_t buf[32] = {};
        int len = fnr_gen_conn_close_frame(buf, buf + sizeof(buf), wire, app, 0, nullptr, 0);
        ASSERT_GT(len, 0);
        fnr_frame_conn_close_t f;
        ASSERT_EQ(fnr_parse_conn_close_frame(buf, buf + len, &f), len);
        EXPECT_EQ(buf[0], app ? 0x1d : 0x1c) << c.name;
        EXPECT_EQ(f.error_code, c.wire_code) << c.name;
    }
}

TEST(ConnectionCloseFrame, ReasonPastTheEndAndRoom)
{
    std::vector<uint8_t> w = {0x1c, 0x0a, 0x00, 5, 'a', 'b'};
    fnr_frame_conn_close_t f;
    EXPECT_EQ(fnr_parse_conn_close_frame(w.data(), w.data() + w.size(), &f), FNR_EFRAME);
    // The third byte is already the reason length, because this form lacks the Frame Type field.
    // The parser then sets frame_type to 0 and does not leave it unset.
    w = {0x1d, 0x0a, 2, 'a', 'b'};
    ASSERT_EQ(fnr_parse_conn_close_frame(w.data(), w.data() + w.size(), &f), 5);
    EXPECT_EQ(f.frame_type, 0u);

    uint8_t buf[8] = {};
    // The transport form needs four bytes: type, code, frame type and reason length. A frame type
    // of 0 still takes its byte, so only the application form fits in three.
    EXPECT_EQ(fnr_gen_conn_close_frame(buf, buf + 3, 0x0a, false, 0, nullptr, 0), FNR_ENOBUF);
    EXPECT_EQ(fnr_gen_conn_close_frame(buf, buf + 4, 0x0a, false, 0, nullptr, 0), 4);
    EXPECT_EQ(fnr_gen_conn_close_frame(buf, buf + 3, 0x0a, true, 0, nullptr, 0), 3);
}

// ---- PADDING and one-byte frames ---------------------------------------------------------------

TEST(PaddingFrame, FillsToTheTarget)
{
    // The filler 0xee differs from padding, so the bytes on both sides of the written range show
    // that exactly 1000 to 1183 were cleared.
    std::vector<uint8_t> buf(1600, 0xee);
    EXPECT_EQ(fnr_padding_target(false, 1400), 1184u);
    EXPECT_EQ(fnr_padding_target(true, 1400), 1400u);
    ASSERT_EQ(fnr_gen_padding_frame(buf.data(), 1000, 1184, buf.size()), 184);
    EXPECT_EQ(buf[999], 0xee);
    EXPECT_EQ(buf[1000], 0);
    EXPECT_EQ(buf[1183], 0);
    EXPECT_EQ(buf[1184], 0xee);
    // Being at the target already is a success that writes nothing, while a target beyond the
    // buffer is an error.
    EXPECT_EQ(fnr_gen_padding_frame(buf.data(), 1184, 1184, buf.size()), 0);
    EXPECT_EQ(fnr_gen_padding_frame(buf.data(), 1000, 1700, buf.size()), FNR_ENOBUF);

    // This variant takes a length in place of a target: 100 + 50 just reaches the limit of 150,
    // and 51 is refused whole, not shortened. A length of 0 succeeds even in a full buffer.
    EXPECT_EQ(fnr_gen_padding_frame_with_len(buf.data(), 100, 50, 150), 50);
    EXPECT_EQ(fnr_gen_padding_frame_with_len(buf.data(), 100, 51, 150), FNR_EPADDING);
    EXPECT_EQ(fnr_gen_padding_frame_with_len(buf.data(), 150, 0, 150), 0);
    EXPECT_EQ(fnr_gen_padding_frame_with_len(buf.data(), 150, 10, 150), FNR_EPADDING);

    // The parser takes the run of zeros up to the first other byte.
    std::vector<uint8_t> w = {0, 0, 0, 1, 0};
    EXPECT_EQ(fnr_parse_padding_frame(w.data(), w.data() + w.size()), 3);
    // Empty input has no padding byte to consume. Returning 0 instead would let a frame loop stand
    // still.
    EXPECT_EQ(fnr_parse_padding_frame(w.data(), w.data()), FNR_EMALFORMED);
}

TEST(FrameParse, LongerTypeEncodingsAndUnknownTypesAreRefused)
{
    fnr_frame_parse_ctx_t ctx = frame_test_ctx(0);
    fnr_frame_t f;
    // The width of the type is judged along with its value. 0x40 0x40 is 64, which needs two
    // bytes, so it is merely unknown and gives FNR_ESKIPPED. 0x40 0x3f is 63, which fits in one
    // byte, so the longer form is malformed although the type is unknown too.
    struct {
        std::vector<uint8_t> w;
        int rc;
    } cases[] = {
        {{0x40, 0x01}, FNR_EMALFORMED},          // PING in two bytes
        {{0x40, 0x04, 0, 0, 0}, FNR_EMALFORMED}, // RESET_STREAM in two bytes
        {{0x1f}, FNR_ESKIPPED},
        {{0x40, 0x40}, FNR_ESKIPPED},            // an unknown type of two bytes
        {{0x40, 0x3f}, FNR_EMALFORMED},          // an unknown type in a longer form
        {{0x3e, 0, 0, 0, 0, 0}, FNR_EMP_VERSION},// ACK_MP without multipath
        {{}, FNR_EMALFORMED},
    };
    for (auto &c : cases) {
        EXPECT_EQ(fnr_frame_any_parse(c.w.data(), c.w.data() + c.w.size(), &ctx, &f), c.rc);
    }
    // The per-frame parsers refuse a type byte that is not a one-byte varint.
    std::vector<uint8_t> two = {0x40, 0x10, 5};
    // The bytes are MAX_DATA, 0x10, spelled as a two-byte varint. These parsers can be called
    // without frame_any in front of them, so each has to refuse the longer form itself.
    uint64_t v;
    EXPECT_EQ(fnr_parse_max_data_frame(two.data(), two.data() + two.size(), &v), FNR_EMALFORMED);
    EXPECT_EQ(fnr_parse_ping_frame(two.data(), two.data() + two.size()), FNR_EMALFORMED);
}

} // namespace
