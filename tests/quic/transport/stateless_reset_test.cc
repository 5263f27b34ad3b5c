/*
 * Checks reset tokens and reset packets from both sides: building them from a connection ID and
 * key, and recognizing them in a received datagram. cid_of and token_of wrap the C calls for byte
 * vectors, and the token they yield is what later tests compare against, so the fixed HMAC values
 * carry the rest. Packet tests run in a fixture that swaps the random device for a file of known
 * bytes before it creates the generator, then undoes both. The parse tests need no generator and
 * use datagrams made by hand.
 */
#include "quic/transport/stateless_reset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/random.h"
#include "quic/include/fnr_result.h"
#include "tests/support/hex.h"

namespace {

using bytes = std::vector<uint8_t>;

using halyx::test::unhex;

// Precondition: b fits in cid_buf, since the copy takes its full length; the longest ID passed in
// these tests has 20 bytes.
fnr_cid_t cid_of(const bytes &b) {
    fnr_cid_t cid{};
    cid.cid_len = static_cast<uint8_t>(b.size());
    memcpy(cid.cid_buf, b.data(), b.size());
    return cid;
}

// An empty key is passed as a null pointer with length 0. The check is EXPECT because ASSERT
// cannot be used in a function that returns a value; after a failure the caller still gets 16
// bytes.
bytes token_of(const fnr_cid_t &cid, const bytes &key) {
    bytes out(16);
    EXPECT_EQ(fnr_packet_gen_stateless_reset_token(&cid, out.data(), out.size(),
                                                   key.empty() ? nullptr : key.data(), key.size()),
              0);
    return out;
}

struct RgDeleter {
    void operator()(fnr_random_generator_t *rg) const { fnr_random_generator_free(rg); }
};
using rg_ptr = std::unique_ptr<fnr_random_generator_t, RgDeleter>;

// The token is HMAC-MD5 of the connection ID's bytes under the reset key (reference values
// from RFC 2202 test case 1 and from an independent HMAC implementation).
TEST(StatelessResetToken, IsHmacMd5OfTheCidUnderTheKey) {
    struct Case {
        const char *name;
        bytes cid;
        bytes key;
        const char *token;
    };
    bytes key32(32);
    for (size_t i = 0; i < key32.size(); i++) {
        key32[i] = static_cast<uint8_t>(i);
    }
    const Case cases[] = {
        {"RFC 2202 case 1", bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}, bytes(16, 0x0b),
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"20-byte CID, 32-byte key", unhex("0102030405060708090a0b0c0d0e0f1011121314"), key32,
         "f38559d358417f93c8a0fa95a9c63afc"},
        {"empty key", unhex("8394c8f03e515708"), bytes(), "596973f244db415c8470137d852ce4ba"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(token_of(cid_of(tc.cid), tc.key), unhex(tc.token));
    }
}

TEST(StatelessResetToken, WritesAtMostSixteenBytes) {
    fnr_cid_t cid = cid_of(unhex("0102030405"));
    bytes key(16, 0x42);
    bytes full = token_of(cid, key);
    // An output shorter than the token receives its prefix, here the first 8 of 16 bytes.
    bytes shorter(8);
    ASSERT_EQ(fnr_packet_gen_stateless_reset_token(&cid, shorter.data(), shorter.size(), key.data(),
                                                   key.size()),
              0);
    EXPECT_EQ(shorter, bytes(full.begin(), full.begin() + 8));
    // The 0xee filler shows where writing stops: bytes 0 to 15 become the token and 16 to 31 must
    // keep the filler.
    bytes longer(32, 0xee);
    ASSERT_EQ(fnr_packet_gen_stateless_reset_token(&cid, longer.data(), longer.size(), key.data(),
                                                   key.size()),
              0);
    EXPECT_EQ(bytes(longer.begin(), longer.begin() + 16), full);
    EXPECT_EQ(bytes(longer.begin() + 16, longer.end()), bytes(16, 0xee));

    fnr_cid_t bad = cid;
    // One more than the 20-byte ID accepted above. The 16-byte output size is fine, so the length
    // alone causes the refusal.
    bad.cid_len = 21;
    EXPECT_EQ(fnr_packet_gen_stateless_reset_token(&bad, longer.data(), 16, key.data(), key.size()),
              FNR_EPARAM);
}

class StatelessResetPacket : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed random source, so the random part of a reset can be checked byte by byte.
        snprintf(path_, sizeof(path_), "/tmp/halyx_reset_random_%d", static_cast<int>(getpid()));
        FILE *f = fopen(path_, "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 2 * FNR_RANDOM_CACHE_SIZE; i++) {
            // The cast wraps modulo 256: byte 0 is 0xc3, byte 1 is 0xca, and byte 9 is 195 + 63 =
            // 258, stored as 0x02.
            uint8_t b = static_cast<uint8_t>(0xc3 + 7 * i);
            fwrite(&b, 1, 1, f);
        }
        fclose(f);
        // Set before the generator exists, so that it cannot draw from the default source first.
        fnr_random_set_device(path_);
        rg_.reset(fnr_random_generator_create(nullptr));
        ASSERT_NE(rg_, nullptr);
    }
    void TearDown() override {
        // The generator goes while its file is still there; the device override is then dropped so
        // that later tests in this process do not use a deleted path.
        rg_.reset();
        fnr_random_set_device(nullptr);
        remove(path_);
    }
    // Contains the process ID, so test processes running at the same time do not overwrite each
    // other's file; TearDown needs it again for the removal.
    char path_[64] = {};
    rg_ptr rg_;
};

TEST_F(StatelessResetPacket, BuildsRandomPrefixAndToken) {
    fnr_cid_t cid = cid_of(unhex("a1a2a3a4a5a6a7a8"));
    bytes key(32, 0x5a);
    // 43 bytes split into a 27-byte prefix and the 16-byte token.
    bytes pkt(43, 0);
    ASSERT_EQ(fnr_packet_gen_stateless_reset(&cid, pkt.data(), key.data(), key.size(), pkt.size(),
                                             rg_.get()),
              43);
    // 27 bytes from the random source; the first keeps only its low six bits under 0x40.
    EXPECT_EQ(pkt[0], 0x40 | (0xc3 & 0x3f));
    for (size_t i = 1; i < 27; i++) {
        EXPECT_EQ(pkt[i], static_cast<uint8_t>(0xc3 + 7 * i)) << i;
    }
    EXPECT_EQ(bytes(pkt.begin() + 27, pkt.end()), token_of(cid, key));

    const uint8_t *token = nullptr;
    ASSERT_EQ(fnr_packet_parse_stateless_reset(pkt.data(), pkt.size(), &token), 0);
    // The parser returns a pointer into the datagram, not a copy, so it is valid only as long as
    // pkt is.
    EXPECT_EQ(token, pkt.data() + 27);
    EXPECT_TRUE(fnr_packet_is_stateless_reset(pkt.data(), pkt.size(), token_of(cid, key).data()));
    // Another connection ID, or another engine's key, gives another token.
    EXPECT_FALSE(fnr_packet_is_stateless_reset(pkt.data(), pkt.size(),
                                               token_of(cid_of(unhex("a1a2a3a4a5a6a7a9")), key).data()));
    EXPECT_FALSE(fnr_packet_is_stateless_reset(pkt.data(), pkt.size(),
                                               token_of(cid, bytes(32, 0x5b)).data()));
}

TEST_F(StatelessResetPacket, FirstByteAlwaysReadsAsShortHeader) {
    fnr_cid_t cid = cid_of(unhex("0102030405060708"));
    for (int i = 0; i < 64; i++) {
        // 21 is the smallest size accepted: 5 prefix bytes plus the token.
        uint8_t pkt[21];
        ASSERT_EQ(fnr_packet_gen_stateless_reset(&cid, pkt, nullptr, 0, sizeof(pkt), rg_.get()), 21);
        // The top two bits must be 01: header form 0 for a short header, then the fixed bit set.
        EXPECT_EQ(pkt[0] & 0xc0, 0x40) << i;
    }
}

TEST_F(StatelessResetPacket, SizeBelowMinimumRefused) {
    fnr_cid_t cid = cid_of(unhex("0102030405060708"));
    // Larger than both requested sizes, so the refusal depends on the size argument and not on the
    // room available.
    uint8_t pkt[64];
    EXPECT_EQ(fnr_packet_gen_stateless_reset(&cid, pkt, nullptr, 0, 20, rg_.get()), FNR_EPARAM);
    EXPECT_EQ(fnr_packet_gen_stateless_reset(&cid, pkt, nullptr, 0, 16, rg_.get()), FNR_EPARAM);
}

TEST(StatelessResetParse, CandidateNeedsMoreThanTwentyBytes) {
    bytes dgram(21);
    for (size_t i = 0; i < dgram.size(); i++) {
        dgram[i] = static_cast<uint8_t>(0x40 + i);
    }
    const uint8_t *token = nullptr;
    ASSERT_EQ(fnr_packet_parse_stateless_reset(dgram.data(), 21, &token), 0);
    EXPECT_EQ(token, dgram.data() + 5);  // bytes 5 to 20
    token = nullptr;
    EXPECT_EQ(fnr_packet_parse_stateless_reset(dgram.data(), 20, &token), FNR_ECID);
    EXPECT_EQ(token, nullptr);
    // These bytes equal the end of the 20-byte datagram, so a comparison alone would match; only
    // the length rule makes the answer false.
    bytes tail(dgram.begin() + 4, dgram.end() - 1);  // the last 16 bytes of the first 20
    EXPECT_FALSE(fnr_packet_is_stateless_reset(dgram.data(), 20, tail.data()));
}

TEST(StatelessResetParse, OrdinaryPacketsAreNotResets) {
    fnr_cid_t cid = cid_of(unhex("0102030405060708"));
    bytes key(16, 0x01);
    bytes token = token_of(cid, key);
    // A short-header packet of random-looking bytes.
    bytes random_short(43);
    for (size_t i = 0; i < random_short.size(); i++) {
        random_short[i] = static_cast<uint8_t>(0x5d * (i + 1));
    }
    // 0x43 has the top bits 01, so the packet passes as a short header and is rejected for its
    // last 16 bytes.
    random_short[0] = 0x43;
    EXPECT_FALSE(fnr_packet_is_stateless_reset(random_short.data(), random_short.size(), token.data()));
    // A long header that happens to end in the token is not a reset either.
    bytes long_hdr = random_short;
    long_hdr[0] = 0xc3;
    memcpy(long_hdr.data() + long_hdr.size() - 16, token.data(), 16);
    EXPECT_FALSE(fnr_packet_is_stateless_reset(long_hdr.data(), long_hdr.size(), token.data()));
    // Only the top bit changes from 0xc3 to 0x43, which shows that the header form alone decided
    // the previous answer.
    long_hdr[0] = 0x43;
    EXPECT_TRUE(fnr_packet_is_stateless_reset(long_hdr.data(), long_hdr.size(), token.data()));
}

}  // namespace
