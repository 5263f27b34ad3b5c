/*
 * Checks the writers and parsers of the multipath QUIC frames in versions 10 and 62, and of the
 * ACK_EXT frame that reports receive times. A table of cases built for one version pairs a writer
 * with a check of the parsed result; it is round-tripped under its own version and also offered to
 * the parser set to the other one, which must refuse it. Separate tests pin exact bytes, error
 * codes and the arithmetic on hand-made malformed input. The ACK_EXT tests fill a newest-first
 * list of arrivals, hand the writer a source that points into that list, and read the report back,
 * so both ends must be given matching exponents and creation times.
 */
#include "quic/transport/frame_mp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/include/fnr_result.h"
#include "quic/transport/frame_any.h"
#include "tests/quic/transport/frame_test_helpers.h"

namespace {

// The largest value a QUIC variable-length integer can hold, 2^62-1. Fields set to it take the
// full eight bytes, so truncation to a narrower type shows up in the comparison.
constexpr uint64_t kMax = FNR_VARINT_MAX;

// The token bytes are the fill XOR 0x5a, so they differ from the ID bytes: fill 0x31 gives a token
// of 0x6b. A parser that mixed up the two fields would therefore fail the comparison. len must fit
// cid_buf. The path ID stays 0 here because the frame writer takes it as a separate argument.
fnr_cid_t make_cid(uint8_t len, uint64_t seq, uint8_t fill)
{
    fnr_cid_t cid{};
    cid.cid_len = len;
    std::memset(cid.cid_buf, fill, len);
    cid.cid_seq_num = seq;
    std::memset(cid.sr_token, fill ^ 0x5a, sizeof(cid.sr_token));
    return cid;
}

// ---- round trip of every multipath frame of each version ---------------------------------------

class MpFrameRoundTrip : public ::testing::TestWithParam<uint32_t> {};

// Builds the cases for version v. Besides 0 and the maximum, the numbers sit at the edges of the
// integer encoding: 63 is the last one-byte value and 64 the first of two bytes, 16383 and 16384
// are the same edge between two and four bytes, and 2^30 is the first to need eight.
std::vector<FrameCase> mp_cases(uint32_t v)
{
    // These objects are static because the lambdas name them without capturing them and run after
    // this function has returned. With automatic storage the returned cases would use dead
    // objects.
    static std::vector<fnr_ack_range_t> r64 = frame_test_ranges(64, kMax, 1000);
    static std::vector<fnr_ack_range_t> r1 = {{0, 0}};
    static fnr_cid_t cid20 = make_cid(20, kMax, 0x31);
    static fnr_cid_t cid1 = make_cid(1, 0, 0x32);
    // The code without ECN counts. The form with ECN counts uses the next code up, 0x15228c01 or
    // 0x3f, which is why that case expects ack_code + 1.
    const uint64_t ack_code = v == FNR_MULTIPATH_10 ? 0x15228c00 : 0x3e;

    std::vector<FrameCase> c;
    c.push_back({"ACK_MP one range, path 0",
                 [v](uint8_t *p, const uint8_t *e) {
                     // The path ID follows the version, and the delay follows the range count.
                     // Version and code are captured by value, since the locals are gone when the
                     // case runs.
                     return fnr_gen_ack_mp_frame(p, e, v, 0, FNR_PNS_APP_DATA, r1.data(), 1, 0, nullptr, nullptr,
                                                 nullptr);
                 },
                 [ack_code](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, ack_code);
                     EXPECT_EQ(f.bit, FNR_FRAME_TYPE_ACK_MP);
                     EXPECT_EQ(f.ack.info.path_id, 0u);
                     EXPECT_EQ(f.ack.info.n_ranges, 1u);
                 }});
    c.push_back({"ACK_MP 64 ranges, max path and delay",
                 [v](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_ack_mp_frame(p, e, v, kMax, FNR_PNS_APP_DATA, r64.data(), r64.size(), kMax,
                                                 nullptr, nullptr, nullptr);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.ack.info.path_id, kMax);
                     EXPECT_EQ(f.ack.info.largest_ack, kMax);
                     EXPECT_EQ(f.ack.ack_delay_field, kMax);
                     // An assertion rather than an expectation, because the next line reads
                     // ranges[63], which is only meaningful if all 64 ranges were parsed.
                     ASSERT_EQ(f.ack.info.n_ranges, 64u);
                     EXPECT_EQ(f.ack.info.ranges[63].low, r64[63].low);
                     EXPECT_EQ(f.ack.has_ecn, 0);
                 }});
    c.push_back({"ACK_MP with ECN counts",
                 [v](uint8_t *p, const uint8_t *e) {
                     // The three counts are in the order ECT(0), ECT(1), CE, each of a different
                     // size on the wire, so swapped fields would be noticed.
                     fnr_ack_ecn_t ecn{1, kMax, 16384};
                     return fnr_gen_ack_mp_frame(p, e, v, 3, FNR_PNS_APP_DATA, r1.data(), 1, 5, &ecn, nullptr,
                                                 nullptr);
                 },
                 [ack_code](const fnr_frame_t &f) {
                     EXPECT_EQ(f.type, ack_code + 1);
                     EXPECT_EQ(f.ack.has_ecn, 1);
                     EXPECT_EQ(f.ack.ect1, kMax);
                     EXPECT_EQ(f.ack.ecn_ce, 16384u);
                 }});
    c.push_back({"PATH_ABANDON max",
                 [v](uint8_t *p, const uint8_t *e) { return fnr_gen_path_abandon_frame(p, e, v, kMax, kMax); },
                 [v](const fnr_frame_t &f) {
                     EXPECT_EQ(f.path_abandon.path_id, kMax);
                     EXPECT_EQ(f.path_abandon.error_code, kMax);
                     // Version 10 has a reason field even when it is empty, so has_reason is 1
                     // with length 0. In version 62 the field does not exist and the parser must
                     // report 0 for both.
                     EXPECT_EQ(f.path_abandon.has_reason, v == FNR_MULTIPATH_10 ? 1 : 0);
                     EXPECT_EQ(f.path_abandon.reason_len, 0u);
                 }});
    c.push_back({"PATH_ABANDON MP_NO_CID_AVAILABLE_FOR_PATH",
                 [v](uint8_t *p, const uint8_t *e) { return fnr_gen_path_abandon_frame(p, e, v, 1, 0x3e77); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.path_abandon.error_code, 0x3e77u); }});
    c.push_back({"PATH_STATUS standby",
                 [v](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_path_status_frame(p, e, v, 2, 63, FNR_PATH_STATUS_FRAME_STANDBY);
                 },
                 [](const fnr_frame_t &f) {
                     // One writer serves the different path states. The state argument selects the
                     // frame code, and the parser has to turn that code back into both the type
                     // bit and the status value.
                     EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATH_STANDBY);
                     EXPECT_EQ(f.path_status.status, uint32_t(FNR_PATH_STATUS_FRAME_STANDBY));
                     EXPECT_EQ(f.path_status.path_id, 2u);
                     EXPECT_EQ(f.path_status.sequence, 63u);
                 }});
    c.push_back({"PATH_STATUS available",
                 [v](uint8_t *p, const uint8_t *e) {
                     return fnr_gen_path_status_frame(p, e, v, kMax, kMax, FNR_PATH_STATUS_FRAME_AVAILABLE);
                 },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATH_AVAILABLE);
                     EXPECT_EQ(f.path_status.status, uint32_t(FNR_PATH_STATUS_FRAME_AVAILABLE));
                     EXPECT_EQ(f.path_status.sequence, kMax);
                 }});
    // Frozen can be written only for version 10; the version 62 writer rejects it with
    // FNR_EPATH_STATE, so adding this case for both would break the round trip.
    if (v == FNR_MULTIPATH_10) {
        c.push_back({"PATH_STATUS frozen",
                     [v](uint8_t *p, const uint8_t *e) {
                         return fnr_gen_path_status_frame(p, e, v, 1, 0, FNR_PATH_STATUS_FRAME_FROZEN);
                     },
                     [](const fnr_frame_t &f) {
                         EXPECT_EQ(f.type, 0x15228cffu);
                         EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATH_FROZEN);
                         EXPECT_EQ(f.path_status.status, uint32_t(FNR_PATH_STATUS_FRAME_FROZEN));
                     }});
    }
    c.push_back({"MP_NEW_CONN_ID 20 bytes, max values",
                 [v](uint8_t *p, const uint8_t *e) {
                     // The arguments after the connection ID are retire_prior_to, a null pointer
                     // and the path ID. The token read back has to be the one stored in cid20.
                     return fnr_gen_mp_new_conn_id_frame(p, e, v, &cid20, kMax, nullptr, kMax);
                 },
                 [](const fnr_frame_t &f) {
                     const fnr_cid_t &cid = f.new_conn_id.cid;
                     EXPECT_EQ(cid.cid_len, 20);
                     EXPECT_EQ(0, std::memcmp(cid.cid_buf, cid20.cid_buf, 20));
                     EXPECT_EQ(0, std::memcmp(cid.sr_token, cid20.sr_token, 16));
                     EXPECT_EQ(cid.cid_seq_num, kMax);
                     // cid20 itself has path ID 0, so this value can only have come from the
                     // writer's last argument.
                     EXPECT_EQ(cid.path_id, kMax);
                     EXPECT_EQ(f.new_conn_id.retire_prior_to, kMax);
                 }});
    c.push_back({"MP_NEW_CONN_ID 1 byte",
                 [v](uint8_t *p, const uint8_t *e) { return fnr_gen_mp_new_conn_id_frame(p, e, v, &cid1, 0, nullptr, 1); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.new_conn_id.cid.cid_len, 1);
                     EXPECT_EQ(f.new_conn_id.cid.path_id, 1u);
                 }});
    c.push_back({"MP_RETIRE_CONN_ID",
                 [v](uint8_t *p, const uint8_t *e) { return fnr_gen_mp_retire_conn_id_frame(p, e, v, kMax, 16383); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.bit, FNR_FRAME_TYPE_MP_RETIRE_CONN_ID);
                     EXPECT_EQ(f.path_seq.sequence, kMax);
                     EXPECT_EQ(f.path_seq.path_id, 16383u);
                 }});
    c.push_back({"MAX_PATH_ID 0", [v](uint8_t *p, const uint8_t *e) { return fnr_gen_max_path_id_frame(p, e, v, 0); },
                 [](const fnr_frame_t &f) {
                     EXPECT_EQ(f.bit, FNR_FRAME_TYPE_MAX_PATH_ID);
                     EXPECT_EQ(f.value, 0u);
                 }});
    c.push_back({"MAX_PATH_ID 2^62-1", [v](uint8_t *p, const uint8_t *e) { return fnr_gen_max_path_id_frame(p, e, v, kMax); },
                 [](const fnr_frame_t &f) { EXPECT_EQ(f.value, kMax); }});
    // The blocked frames belong to version 62 alone, and their writers take no version argument.
    // In the table for version 10 they would fail to parse.
    if (v == FNR_MULTIPATH_62) {
        c.push_back({"PATHS_BLOCKED", [](uint8_t *p, const uint8_t *e) { return fnr_gen_paths_blocked_frame(p, e, 1u << 30); },
                     [](const fnr_frame_t &f) {
                         EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATHS_BLOCKED);
                         EXPECT_EQ(f.value, 1u << 30);
                     }});
        c.push_back({"PATH_CIDS_BLOCKED",
                     [](uint8_t *p, const uint8_t *e) { return fnr_gen_path_cids_blocked_frame(p, e, kMax, 64); },
                     [](const fnr_frame_t &f) {
                         EXPECT_EQ(f.bit, FNR_FRAME_TYPE_PATH_CIDS_BLOCKED);
                         EXPECT_EQ(f.path_seq.path_id, kMax);
                         EXPECT_EQ(f.path_seq.sequence, 64u);
                     }});
    }
    return c;
}

TEST_P(MpFrameRoundTrip, EveryFrameKind)
{
    fnr_frame_parse_ctx_t ctx = frame_test_ctx(GetParam());
    for (const FrameCase &c : mp_cases(GetParam())) {
        frame_round_trip(c, ctx);
    }
}

// Writes each frame under one version and parses it with a context set to the other. The error
// must be FNR_EMP_VERSION, not a generic parse failure, so the parser has to recognise the foreign
// code before it judges the version.
TEST_P(MpFrameRoundTrip, CodesOfTheOtherVersionAreRefused)
{
    const uint32_t v = GetParam();
    const uint32_t other = v == FNR_MULTIPATH_10 ? FNR_MULTIPATH_62 : FNR_MULTIPATH_10;
    fnr_frame_parse_ctx_t ctx = frame_test_ctx(other);
    for (const FrameCase &c : mp_cases(v)) {
        SCOPED_TRACE(c.name);
        uint8_t buf[2048] = {};
        int len = c.gen(buf, buf + sizeof(buf));
        // Without a frame actually written, the refusal below would prove nothing.
        ASSERT_GT(len, 0);
        fnr_frame_t f;
        EXPECT_EQ(fnr_frame_any_parse(buf, buf + len, &ctx, &f), FNR_EMP_VERSION);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, MpFrameRoundTrip,
                         ::testing::Values(uint32_t(FNR_MULTIPATH_10), uint32_t(FNR_MULTIPATH_62)),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             // The suffix becomes part of the test name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return info.param == FNR_MULTIPATH_10 ? std::string("v10") : std::string("v62");
                         });

// ---- wire forms --------------------------------------------------------------------------------

TEST(MpFrameWire, CodesAndVersionForms)
{
    uint8_t buf[64] = {};
    fnr_ack_range_t r{0, 0};
    ASSERT_EQ(fnr_gen_ack_mp_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_10, 1, FNR_PNS_APP_DATA, &r, 1, 0, nullptr,
                                   nullptr, nullptr),
              9);
    // The top two bits of the first byte give the integer's length, so 0x15228c00 goes out in four
    // bytes starting with 0x95. Path 1 and four zero fields (largest, delay, range count, first
    // range) bring the frame to 9 bytes.
    EXPECT_EQ(frame_test_hex({0x95, 0x22, 0x8c, 0x00, 1, 0, 0, 0, 0}), std::vector<uint8_t>(buf, buf + 9));

    // Version 10 ends PATH_ABANDON with a zero Reason Phrase Length; version 62 has no reason.
    ASSERT_EQ(fnr_gen_path_abandon_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_10, 2, 0x3e75), 8);
    EXPECT_EQ(frame_test_hex({0x95, 0x22, 0x8c, 0x05, 2, 0x7e, 0x75, 0}), std::vector<uint8_t>(buf, buf + 8));
    ASSERT_EQ(fnr_gen_path_abandon_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_62, 2, 0x3e75), 5);
    // The code and the error code are both 0x3e75 here, and each is written as 0x7e 0x75 around
    // the path ID 2.
    EXPECT_EQ(frame_test_hex({0x7e, 0x75, 2, 0x7e, 0x75}), std::vector<uint8_t>(buf, buf + 5));

    ASSERT_EQ(fnr_gen_path_status_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_10, 1, 2, FNR_PATH_STATUS_FRAME_FROZEN),
              6);
    EXPECT_EQ(frame_test_hex({0x95, 0x22, 0x8c, 0xff, 1, 2}), std::vector<uint8_t>(buf, buf + 6));

    ASSERT_EQ(fnr_gen_paths_blocked_frame(buf, buf + sizeof(buf), 5), 3);
    EXPECT_EQ(frame_test_hex({0x7e, 0x7b, 5}), std::vector<uint8_t>(buf, buf + 3));
    // The frame needs 3 bytes, so an end pointer 2 bytes along must give an error rather than a
    // shortened frame.
    EXPECT_EQ(fnr_gen_paths_blocked_frame(buf, buf + 2, 5), FNR_ENOBUF);
}

TEST(MpFrameWire, FrozenOnVersion62AndUnknownVersions)
{
    uint8_t buf[64];
    // A known pattern in the buffer makes it visible whether the refused call touched its first
    // byte.
    std::memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(fnr_gen_path_status_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_62, 1, 2, FNR_PATH_STATUS_FRAME_FROZEN),
              FNR_EPATH_STATE);
    EXPECT_EQ(buf[0], 0xee); // nothing written
    // Values just outside the accepted states, 0 and 4, are refused even on the version that knows
    // the frozen state.
    EXPECT_EQ(fnr_gen_path_status_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_10, 1, 2, 0), FNR_EPATH_STATE);
    EXPECT_EQ(fnr_gen_path_status_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_10, 1, 2, 4), FNR_EPATH_STATE);

    fnr_ack_range_t r{0, 0};
    // The ID has an ordinary length of 8, so the unknown version is what the writer has to object
    // to.
    fnr_cid_t cid = make_cid(8, 1, 1);
    for (uint32_t v : {0u, 11u, 0x3du, 63u}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(fnr_gen_ack_mp_frame(buf, buf + sizeof(buf), v, 0, FNR_PNS_APP_DATA, &r, 1, 0, nullptr, nullptr,
                                       nullptr),
                  FNR_EMP_VERSION);
        EXPECT_EQ(fnr_gen_path_abandon_frame(buf, buf + sizeof(buf), v, 0, 0), FNR_EMP_VERSION);
        EXPECT_EQ(fnr_gen_path_status_frame(buf, buf + sizeof(buf), v, 0, 0, 1), FNR_EMP_VERSION);
        EXPECT_EQ(fnr_gen_mp_new_conn_id_frame(buf, buf + sizeof(buf), v, &cid, 0, nullptr, 0), FNR_EMP_VERSION);
        EXPECT_EQ(fnr_gen_mp_retire_conn_id_frame(buf, buf + sizeof(buf), v, 0, 0), FNR_EMP_VERSION);
        EXPECT_EQ(fnr_gen_max_path_id_frame(buf, buf + sizeof(buf), v, 0), FNR_EMP_VERSION);
    }
}

// The writer is given a delay of 500 for each packet number space, but only the application space
// may carry it; the other two must read back as 0. The frame length must stay consistent between
// writer and parser in all three.
TEST(MpFrameWire, AckMpDelayIsZeroOutsideTheApplicationSpace)
{
    uint8_t buf[64] = {};
    fnr_ack_range_t r{10, 20};
    for (uint32_t pns : {uint32_t(FNR_PNS_INIT), uint32_t(FNR_PNS_HSK), uint32_t(FNR_PNS_APP_DATA)}) {
        int len = fnr_gen_ack_mp_frame(buf, buf + sizeof(buf), FNR_MULTIPATH_62, 1, pns, &r, 1, 500, nullptr, nullptr,
                                       nullptr);
        ASSERT_GT(len, 0);
        fnr_frame_ack_t ack;
        ASSERT_EQ(fnr_parse_ack_mp_frame(buf, buf + len, pns, 0, &ack), len);
        EXPECT_EQ(ack.ack_delay_field, pns == FNR_PNS_APP_DATA ? 500u : 0u) << pns;
        EXPECT_EQ(ack.info.path_id, 1u);
        EXPECT_EQ(ack.info.pns, pns);
    }
    // The plain ACK and ACK_EXT carry the delay in the Handshake space too.
    int len = fnr_gen_ack_frame(buf, buf + sizeof(buf), &r, 1, 500, nullptr, nullptr, nullptr);
    fnr_frame_ack_t ack;
    ASSERT_EQ(fnr_parse_ack_frame(buf, buf + len, FNR_PNS_HSK, 0, &ack), len);
    EXPECT_EQ(ack.ack_delay_field, 500u);
}

// Checks that the parser stops right after the CE count. A wrong length would make the caller
// start the next frame at the wrong byte.
TEST(MpFrameParse, EcnFormsAreConsumedWhole)
{
    for (uint64_t code : {uint64_t(0x15228c01), uint64_t(0x3f)}) {
        std::vector<uint8_t> w;
        uint8_t tmp[8];
        w.insert(w.end(), tmp, fnr_varint_write(tmp, code));
        // In order: path 1, largest 9, delay 0, no further ranges, first range 2, then ECT(0) 2,
        // ECT(1) 16 as the two-byte 0x40 0x10, and CE 7.
        std::vector<uint8_t> rest = {1, 9, 0, 0, 2, 2, 0x40, 0x10, 7, 0xaa}; // then the next frame's byte
        w.insert(w.end(), rest.begin(), rest.end());
        fnr_frame_ack_t ack;
        int len = fnr_parse_ack_mp_ecn_frame(w.data(), w.data() + w.size(), FNR_PNS_APP_DATA, 0, &ack);
        ASSERT_EQ(len, int(w.size()) - 1) << std::hex << code;
        EXPECT_EQ(ack.ect0, 2u);
        EXPECT_EQ(ack.ect1, 0x10u);
        EXPECT_EQ(ack.ecn_ce, 7u);
        // Cutting two bytes removes the trailing 0xaa and the CE count, so the frame now ends
        // inside its ECN section.
        EXPECT_EQ(fnr_parse_ack_mp_ecn_frame(w.data(), w.data() + w.size() - 2, FNR_PNS_APP_DATA, 0, &ack),
                  FNR_EMALFORMED);
    }
}

TEST(MpFrameParse, MalformedFields)
{
    // For the ACK_MP rows, a further range starts at the previous lowest packet minus the gap
    // minus 2. With largest 5 and first range 0, gap 4 gives 5 - 4 - 2 = -1 and is refused. Gap 1
    // gives 2, from which length 3 would reach -1, while length 2 ends exactly at packet 0 and is
    // valid.
    struct {
        const char *name;
        // A lone 0x40 announces a two-byte integer and 0x80 one of four bytes, so the truncated
        // rows end inside a number. Connection ID lengths must be from 1 to 20, hence the rows
        // with 0 and 21.
        std::vector<uint8_t> w;
        // Either the expected error or, for valid input, the number of bytes consumed. The version
        // 62 PATH_ABANDON row consumes 4 of its 7 bytes, because that version has no reason to
        // read.
        int rc;
    } cases[] = {
        {"ACK_MP first range above largest", {0x3e, 1, 5, 0, 0, 6}, FNR_EMALFORMED},
        {"ACK_MP gap below zero", {0x3e, 1, 5, 0, 1, 0, 4, 0}, FNR_EMALFORMED},
        {"ACK_MP length below zero", {0x3e, 1, 5, 0, 1, 0, 1, 3}, FNR_EMALFORMED},
        {"ACK_MP length down to 0", {0x3e, 1, 5, 0, 1, 0, 1, 2}, 8},
        {"ACK_MP truncated path id", {0x3e, 0x40}, FNR_EMALFORMED},
        {"PATH_ABANDON v10 reason past end", {0x95, 0x22, 0x8c, 0x05, 1, 0, 4, 'a', 'b'}, FNR_EFRAME},
        {"PATH_ABANDON v10 reason", {0x95, 0x22, 0x8c, 0x05, 1, 0, 2, 'a', 'b'}, 9},
        {"PATH_ABANDON v62 ignores what follows", {0x7e, 0x75, 1, 0, 2, 'a', 'b'}, 4},
        {"PATH_STATUS with another code", {0x7e, 0x7a, 1, 2}, FNR_EFRAME},
        {"MP_NEW_CONN_ID length 21", {0x7e, 0x78, 1, 1, 0, 21}, FNR_EPROTO},
        {"MP_NEW_CONN_ID length 0", {0x7e, 0x78, 1, 1, 0, 0}, FNR_EPROTO},
        {"MP_NEW_CONN_ID no length", {0x7e, 0x78, 1, 1, 0}, FNR_EPROTO},
        {"MP_NEW_CONN_ID token short", {0x7e, 0x78, 1, 1, 0, 1, 0xaa, 1, 2, 3}, FNR_EPROTO},
        {"MAX_PATH_ID truncated", {0x7e, 0x7a, 0x80, 0}, FNR_EMALFORMED},
    };
    for (auto &c : cases) {
        // The version follows from the first byte: 0x95 begins the four-byte codes of version 10,
        // and the other rows use version 62 codes.
        fnr_frame_parse_ctx_t ctx = frame_test_ctx(c.w[0] == 0x95 ? FNR_MULTIPATH_10 : FNR_MULTIPATH_62);
        fnr_frame_t f;
        int rc;
        // This row calls its parser directly. Its bytes carry the MAX_PATH_ID code, so the general
        // parser would choose another function and the check inside the PATH_STATUS parser would
        // not run.
        if (std::string(c.name).rfind("PATH_STATUS", 0) == 0) {
            rc = fnr_parse_path_status_frame(c.w.data(), c.w.data() + c.w.size(), &f.path_status);
        } else {
            rc = fnr_frame_any_parse(c.w.data(), c.w.data() + c.w.size(), &ctx, &f);
        }
        EXPECT_EQ(rc, c.rc) << c.name;
    }
}

// ---- ACK_EXT -----------------------------------------------------------------------------------

struct TsRing {
    std::vector<fnr_ack_ts_entry_t> entries; // newest first
    uint32_t gaps = 0;

    // The third member is the size estimate the writer compares with the room left: ten entries
    // without a gap give 10 + 0 + 6 = 16, an empty list gives 1. The result points into entries,
    // so the list must outlive it and must not grow while it is in use.
    fnr_ack_ts_source_t source(uint32_t max_count, uint32_t exponent, uint64_t create) const
    {
        uint32_t n = uint32_t(entries.size());
        return {n ? entries.data() : nullptr, n, n ? n + 2 * gaps + 6 : 1, max_count, exponent, create};
    }
};

// The creation time is 0, so parsed receive times are plain milliseconds counted from zero.
fnr_ack_ts_params_t ts_params(uint32_t exponent, uint32_t max_count) { return {exponent, max_count, 0}; }

TEST(AckExtFrame, RingWithAGapEncodesTwoRanges)
{
    // Packets 10, 9, 8, 5, 4 newest first, 1 ms apart, the newest 50 ms after creation.
    const uint64_t create = 1000000;
    TsRing ring;
    uint64_t t = create + 50000;
    for (uint64_t pn : {10, 9, 8, 5, 4}) {
        ring.entries.push_back({pn, t});
        t -= 1000;
    }
    ring.gaps = 1;
    fnr_ack_range_t ranges[] = {{8, 12}, {4, 5}};
    uint8_t buf[128] = {};
    fnr_ack_ts_source_t src = ring.source(63, 0, create);
    fnr_ack_ts_result_t res{};
    uint8_t has_gap = 0;
    int len = fnr_gen_ack_ext_frame(buf, buf + sizeof(buf), ranges, 2, 3, &src, &has_gap, nullptr, &res);
    ASSERT_GT(len, 0);
    EXPECT_EQ(has_gap, 1);
    EXPECT_EQ(res.reported, 1);
    EXPECT_EQ(res.written, 5u);
    EXPECT_EQ(res.range_count, 2u);
    // 0x40 0xb1, Largest 12, Delay 3, count 1, first 4, gap 1, len 1, features 2, then:
    std::vector<uint8_t> expect = {0x40, 0xb1, 12, 3, 1, 4, 1, 1, 2,
                                   2,            // ranges
                                   2, 3, 50, 1, 1,  // Gap 2, three deltas (50 ms, 1, 1)
                                   3, 2, 1, 1};     // Gap 3 (8 - 5), two deltas (1 ms each)
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), expect);
    // The reported length leaves out the 9 bytes up to and including the features field. It covers
    // the range count and the ranges, 10 bytes here.
    EXPECT_EQ(res.ts_info_len, uint32_t(len - 9));

    fnr_frame_ack_ext_t f;
    // Must be the writer's creation time divided by 1000. The first delta is added to it, 1000 +
    // 50 = 1050, and each later delta is subtracted from the time before.
    fnr_ack_ts_params_t params{0, 63, 1000}; // the reader's creation time, in ms
    ASSERT_EQ(fnr_parse_timestamps_in_ack_ext(buf, buf + len, FNR_PNS_APP_DATA, 0, &params, &f), len);
    ASSERT_EQ(f.ts.count, 5u);
    const uint64_t pns[] = {10, 9, 8, 5, 4};
    const uint64_t times[] = {1050, 1049, 1048, 1047, 1046};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(f.ts.pkt_nums[i], pns[i]) << i;
        EXPECT_EQ(f.ts.recv_times[i], times[i]) << i;
    }
    EXPECT_EQ(f.ack.info.n_ranges, 2u);
    EXPECT_EQ(f.ack.info.ack_delay, 3u);
}

TEST(AckExtFrame, RoomLimitCountLimitAndEmptyRing)
{
    TsRing ring;
    for (uint64_t pn = 100; pn > 90; pn--) {
        ring.entries.push_back({pn, pn * 1000});
    }
    fnr_ack_range_t range{0, 100};
    uint8_t buf[128] = {};
    fnr_ack_ts_result_t res{};

    // Too little room for the ring's estimate after the ACK part: features 0, report pending.
    fnr_ack_range_t gappy[] = {{90, 100}, {50, 60}, {10, 20}};
    fnr_ack_ts_source_t src = ring.source(63, 0, 0);
    // 4 + 1 + 1 + 1 + estimate 16 = 23 bytes pass the first check; the two extra ranges use 4.
    int len = fnr_gen_ack_ext_frame(buf, buf + 24, gappy, 3, 0, &src, nullptr, nullptr, &res);
    ASSERT_GT(len, 0);
    EXPECT_EQ(res.report_pending, 1);
    EXPECT_EQ(res.reported, 0);
    EXPECT_EQ(buf[len - 1], 0); // features 0
    // One byte less than the 23 of the first check, so no frame is written at all. With 24 bytes
    // the ACK part still goes out and only the timestamps are postponed.
    EXPECT_EQ(fnr_gen_ack_ext_frame(buf, buf + 22, gappy, 3, 0, &src, nullptr, nullptr, &res), FNR_ENOBUF);
    fnr_frame_ack_ext_t f;
    fnr_ack_ts_params_t params = ts_params(0, 63);
    ASSERT_EQ(fnr_parse_timestamps_in_ack_ext(buf, buf + len, FNR_PNS_APP_DATA, 0, &params, &f), len);
    EXPECT_EQ(f.features, 0u);
    EXPECT_EQ(f.ts.count, 0u);

    // The limit counts 1 per continuing timestamp: 4 of the 10 go out.
    src = ring.source(4, 0, 0);
    len = fnr_gen_ack_ext_frame(buf, buf + sizeof(buf), &range, 1, 0, &src, nullptr, nullptr, &res);
    ASSERT_GT(len, 0);
    EXPECT_EQ(res.written, 4u);
    ASSERT_EQ(fnr_parse_timestamps_in_ack_ext(buf, buf + len, FNR_PNS_APP_DATA, 0, &params, &f), len);
    EXPECT_EQ(f.ts.count, 4u);

    // A limit of 0, or an empty ring: features 2 with no range.
    for (uint32_t limit : {0u, 63u}) {
        TsRing empty;
        // Limit 0 is paired with the full list and limit 63 with the empty one, so each cause of
        // an empty report is tested on its own.
        src = limit == 0 ? ring.source(0, 0, 0) : empty.source(limit, 0, 0);
        len = fnr_gen_ack_ext_frame(buf, buf + sizeof(buf), &range, 1, 0, &src, nullptr, nullptr, &res);
        ASSERT_EQ(len, 10); // Largest 100 and First ACK Range 100 take two bytes each
        EXPECT_EQ(res.reported, 1);
        // The features byte follows two bytes each for code and Largest, one each for delay and
        // range count, and two for the first range, which puts it at index 8.
        EXPECT_EQ(buf[8], 2);
        EXPECT_EQ(buf[9], 0);
    }
}

// A timestamp range holds at most 63 deltas, so 64 consecutive packets need two: 200 down to 138,
// then 137 alone. Under the limit of 100 the cost is 63 + 2 = 65, and everything fits.
TEST(AckExtFrame, RangesCloseAfter63DeltasAndLaterRangesCountTwo)
{
    TsRing ring;
    for (uint64_t pn = 200; pn > 136; pn--) { // 64 consecutive packets
        ring.entries.push_back({pn, pn * 1000});
    }
    fnr_ack_range_t range{0, 200};
    std::vector<uint8_t> buf(512);
    fnr_ack_ts_result_t res{};
    fnr_ack_ts_source_t src = ring.source(100, 0, 0);
    int len = fnr_gen_ack_ext_frame(buf.data(), buf.data() + buf.size(), &range, 1, 0, &src, nullptr, nullptr, &res);
    ASSERT_GT(len, 0);
    EXPECT_EQ(res.written, 64u);
    EXPECT_EQ(res.range_count, 2u);
    fnr_frame_ack_ext_t f;
    // The reader's maximum has to be raised to 64, or it would refuse this report for its count.
    fnr_ack_ts_params_t params = ts_params(0, 64);
    ASSERT_EQ(fnr_parse_timestamps_in_ack_ext(buf.data(), buf.data() + len, FNR_PNS_APP_DATA, 0, &params, &f), len);
    ASSERT_EQ(f.ts.count, 64u);
    EXPECT_EQ(f.ts.pkt_nums[63], 137u);

    // With a limit of 64, the 64th timestamp opens a range and would count 2: it stays out.
    src = ring.source(64, 0, 0);
    len = fnr_gen_ack_ext_frame(buf.data(), buf.data() + buf.size(), &range, 1, 0, &src, nullptr, nullptr, &res);
    EXPECT_EQ(res.written, 63u);
}

// Packet numbers must fall strictly and times must not rise from one entry to the next. The writer
// stops at the first entry that breaks this, so in the first row packet 6 is lost along with 9.
// Equal times are fine, as a delta of 0. The frame stays valid with whatever was written before
// the stop.
TEST(AckExtFrame, EntriesOutOfOrderStopTheReport)
{
    // A reordered arrival (7 received after 8) and a clock step back cannot be expressed.
    struct {
        std::vector<fnr_ack_ts_entry_t> entries;
        uint32_t written;
    } cases[] = {
        {{{8, 9000}, {9, 8000}, {6, 7000}}, 1},
        {{{8, 9000}, {7, 9500}}, 1},
        {{{8, 9000}, {8, 8000}}, 1},
        {{{13, 9000}}, 0},   // above Largest Acknowledged
        {{{8, 9000}, {7, 9000}, {3, 1000}}, 3},
    };
    fnr_ack_range_t range{0, 12};
    for (auto &c : cases) {
        uint8_t buf[128] = {};
        fnr_ack_ts_source_t src{c.entries.data(), uint32_t(c.entries.size()), 20, 63, 0, 0};
        fnr_ack_ts_result_t res{};
        int len = fnr_gen_ack_ext_frame(buf, buf + sizeof(buf), &range, 1, 0, &src, nullptr, nullptr, &res);
        ASSERT_GT(len, 0);
        EXPECT_EQ(res.written, c.written);
        fnr_frame_ack_ext_t f;
        fnr_ack_ts_params_t params = ts_params(0, 63);
        ASSERT_EQ(fnr_parse_timestamps_in_ack_ext(buf, buf + len, FNR_PNS_APP_DATA, 0, &params, &f), len);
        EXPECT_EQ(f.ts.count, c.written);
    }
}

TEST(AckExtFrame, ParseLimits)
{
    // ACK part: 0x40 0xb1, Largest 100, Delay 0, count 0, first 0; features 2.
    const std::vector<uint8_t> head = {0x40, 0xb1, 0x40, 100, 0, 0, 0, 2};
    auto frame = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> w = head;
        w.insert(w.end(), tail.begin(), tail.end());
        return w;
    };
    // One range of n deltas: the first 63 ms, then 1 ms steps back.
    auto range = [](uint8_t gap, uint8_t n) {
        std::vector<uint8_t> r = {gap, n, 63};
        r.insert(r.end(), size_t(n - 1), 1);
        return r;
    };
    std::vector<uint8_t> r63 = {1};
    auto a = range(0, 63);
    r63.insert(r63.end(), a.begin(), a.end());
    // Two ranges of 40 and 30 timestamps, each within the limit of 63 per range. The local maximum
    // is set to 100 for this row, so the refusal comes from the report's own capacity.
    std::vector<uint8_t> r70 = {2};
    a = range(0, 40);
    r70.insert(r70.end(), a.begin(), a.end());
    r70.push_back(1);
    r70.push_back(30);
    r70.insert(r70.end(), 30, 0); // received in the same millisecond

    // Packet numbers count down from 100, so a first gap of 101 would land at -1. Times count from
    // 0, so 1 ms followed by 2 ms back is also below zero. A range count of 63 is itself allowed,
    // and that row fails only because the data ends.
    struct {
        const char *name;
        std::vector<uint8_t> w;
        uint32_t max_count;
        int rc;
    } cases[] = {
        {"range count 64", frame({0x40, 64}), 63, FNR_ETIMESTAMPS},
        {"range count 63, truncated", frame({63}), 63, FNR_EMALFORMED},
        {"delta count 0", frame({1, 0, 0}), 63, FNR_ESKIPPED},
        {"delta count 64", frame({1, 0, 0x40, 64}), 63, FNR_ETIMESTAMPS},
        {"63 deltas", frame(r63), 63, int(head.size() + r63.size())},
        {"more than the local maximum", frame({1, 0, 3, 5, 1, 1}), 2, FNR_ETIMESTAMPS},
        {"exactly the local maximum", frame({1, 0, 2, 5, 1}), 2, 13},
        {"70 timestamps: more than a report holds", frame(r70), 100, FNR_ETIMESTAMPS},
        {"gap below packet 0", frame({1, 0x40, 101, 1, 1}), 63, FNR_EMALFORMED},
        {"time below 0", frame({1, 0, 2, 1, 2}), 63, FNR_EMALFORMED},
        {"no features", std::vector<uint8_t>(head.begin(), head.end() - 1), 63, FNR_EMALFORMED},
        {"ACK part malformed", {0x40, 0xb1, 5, 0, 0, 6, 0}, 63, FNR_EMALFORMED},
    };
    for (auto &c : cases) {
        fnr_frame_ack_ext_t f;
        fnr_ack_ts_params_t params = ts_params(0, c.max_count);
        EXPECT_EQ(fnr_parse_timestamps_in_ack_ext(c.w.data(), c.w.data() + c.w.size(), FNR_PNS_APP_DATA, 0, &params, &f),
                  c.rc)
            << c.name;
    }
}

// With exponent 2 the deltas are sent in units of 4 ms, so times come back inexact and the
// expected values must follow the writer's rounding.
TEST(AckExtFrame, RoundTripWithExponent)
{
    TsRing ring;
    const uint64_t create = 5000000;
    uint64_t times[] = {create + 900000, create + 899000, create + 870000, create + 100000};
    uint64_t pns[] = {60, 59, 40, 2};
    for (int i = 0; i < 4; i++) {
        ring.entries.push_back({pns[i], times[i]});
    }
    ring.gaps = 2;
    auto ranges = frame_test_ranges(3, 60, 5);
    fnr_ack_ts_source_t src = ring.source(63, 2, create);
    fnr_frame_parse_ctx_t ctx = frame_test_ctx(0);
    // The exponent must equal the one given to the source, and the creation time is converted to
    // milliseconds, 5000.
    ctx.ts = {2, 63, create / 1000};
    FrameCase c{"ACK_EXT",
                [&](uint8_t *p, const uint8_t *e) {
                    fnr_ack_ts_result_t res{};
                    return fnr_gen_ack_ext_frame(p, e, ranges.data(), ranges.size(), 77, &src, nullptr, nullptr,
                                                 &res);
                },
                [&](const fnr_frame_t &f) {
                    EXPECT_EQ(f.type, 0xb1u);
                    // ACK_EXT shares its type bit with the plain ACK; only the type value 0xb1
                    // tells them apart.
                    EXPECT_EQ(f.bit, FNR_FRAME_TYPE_ACK);
                    ASSERT_EQ(f.ack_ext.ts.count, 4u);
                    // Each delta loses its two low bits to the exponent, and later times are
                    // counted back from the earlier ones: 900/4, 1/4, 29/4, 770/4 ms.
                    const uint64_t want_ms[] = {5900, 5900, 5872, 5104};
                    for (int i = 0; i < 4; i++) {
                        EXPECT_EQ(f.ack_ext.ts.pkt_nums[i], pns[i]);
                        EXPECT_EQ(f.ack_ext.ts.recv_times[i], want_ms[i]) << i;
                    }
                }};
    frame_round_trip(c, ctx);
}

} // namespace
