/*
 * Checks that a token sealed for one IP address opens again only for that address, up to its
 * expiry second, and under the key its header names. Many tests alter one part of a token and
 * match the log line that tells which step refused it. The first tests hand keys, random source,
 * log and time to the token functions directly. Later ones take the keys from a real engine, and
 * the last group runs on a bare connection with a fake clock, where results also show up as
 * connection flags.
 */
#include "quic/transport/token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/common/random.h"
#include "quic/include/fnr_engine.h"
#include "quic/include/fnr_engine_config.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/conn.h"
#include "quic/transport/engine.h"
#include "tests/support/capture_log.h"
#include "tests/support/test_certs.h"

namespace {

// Clock values are in microseconds, while lifetimes and the expiry stored in a token are in whole
// seconds. Multiplying by kSec converts the second kind to the first.
constexpr uint64_t kSec = 1000000;
// Falls exactly on a second, so an offset such as + kSec - 1 is the last microsecond of that
// second.
constexpr uint64_t kT0 = 1700000000ULL * kSec;   // a fixed "now"

using halyx::test::CaptureLog;

// A socket address as a connection stores it: raw bytes with a length.
struct Peer {
    sockaddr_storage ss{};
    uint32_t len = 0;
    // Points into this object. In a call such as f(ip(text).sa()) the temporary lives until the
    // end of the full expression, which is long enough; storing the pointer would leave it
    // dangling.
    const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
};

Peer ip(const char *text, uint16_t port = 4433)
{
    Peer p;
    if (strchr(text, ':') != nullptr) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&p.ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text, &s6->sin6_addr), 1) << text;
        p.len = sizeof(sockaddr_in6);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&p.ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text, &s4->sin_addr), 1) << text;
        p.len = sizeof(sockaddr_in);
    }
    return p;
}

using Token = std::vector<uint8_t>;

// Owns the four key slots, the random generator and the log that a context borrows. Make and Check
// build a new context on each call, so a test can edit keys_ in between and the next call sees the
// change. The index argument chooses the slot for sealing; a token being checked is opened with
// the slot its own header names.
class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 4; i++) {
            // Gives each slot a different key: slot 0 starts with 0x11, 0x12 and slot 1 with 0x22,
            // 0x23. The known-answer vectors depend on these bytes, so changing the formula breaks
            // them.
            for (int j = 0; j < FNR_TOKEN_KEY_LEN; j++) keys_[i][j] = static_cast<uint8_t>(0x11 * (i + 1) + j);
        }
        rg_ = fnr_random_generator_create(nullptr);
        ASSERT_NE(rg_, nullptr);
    }
    void TearDown() override { fnr_random_generator_free(rg_); }

    fnr_token_ctx_t Ctx(uint8_t index = 0) { return fnr_token_ctx_t{keys_, index, rg_, &log_.log}; }

    Token Make(const Peer &peer, uint32_t lifetime, uint64_t now = kT0, uint8_t index = 0)
    {
        const fnr_token_ctx_t ctx = Ctx(index);
        Token t(FNR_MAX_TOKEN_LEN);
        // Goes in as the buffer's capacity and comes back as the token's size, hence the resize
        // after the call.
        size_t len = t.size();
        EXPECT_EQ(fnr_token_generate(&ctx, peer.sa(), peer.len, fnr_token_expiry(now, lifetime), t.data(), &len), 0);
        t.resize(len);
        return t;
    }

    int Check(const Peer &peer, uint64_t now, const Token &t, fnr_token_status_t *st = nullptr, uint8_t index = 0)
    {
        const fnr_token_ctx_t ctx = Ctx(index);
        return fnr_token_check(&ctx, peer.sa(), peer.len, now, t.data(), t.size(), st);
    }

    uint8_t keys_[4][FNR_TOKEN_KEY_LEN]{};
    fnr_random_generator_t *rg_ = nullptr;
    CaptureLog log_;
};

// ---- Retry tokens --------------------------------------------------------------------------------

// A Retry token carries the client's original DCID and says it is one; what a forger or a
// damaged token may change (its type or family bit, its length, the ODCID bytes) makes it fail.
TEST_F(TokenTest, RetryTokensCarryTheOriginalDcidAndTheirType)
{
    // An IPv4 token has 12 IV bytes, 1 header byte, 4 address bytes, 4 expiry bytes and 16 tag
    // bytes, 37 in all; a Retry token adds one byte and the ODCID, giving 38 for an empty ODCID
    // and 58 for 20 bytes. IPv6 adds 12 more. So 58 bytes fits both IPv4 with a 20-byte ODCID and
    // IPv6 with an 8-byte one, and the total length alone cannot settle the family.
    struct Case {
        const char *addr;
        uint8_t odcid_len;
        size_t len;
    } cases[] = {
        {"192.0.2.1", 0, 38}, {"192.0.2.1", 8, 46}, {"192.0.2.1", 20, 58},
        {"2001:db8::1", 8, 58}, {"2001:db8::1", 20, 70},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " odcid " + std::to_string(c.odcid_len));
        const Peer peer = ip(c.addr);
        fnr_cid_t odcid{};
        odcid.cid_len = c.odcid_len;
        for (uint8_t i = 0; i < c.odcid_len; i++) odcid.cid_buf[i] = static_cast<uint8_t>(0xa0 + i);
        const fnr_token_ctx_t ctx = Ctx();
        Token t(FNR_MAX_TOKEN_LEN);
        size_t len = t.size();
        ASSERT_EQ(fnr_token_generate_retry(&ctx, peer.sa(), peer.len, fnr_token_expiry(kT0, FNR_TOKEN_RETRY_LIFETIME),
                                           &odcid, t.data(), &len),
                  0);
        t.resize(len);
        EXPECT_EQ(t.size(), c.len);
        fnr_token_status_t st{};
        ASSERT_EQ(Check(peer, kT0, t, &st), 0);
        EXPECT_TRUE(st.retry);
        EXPECT_EQ(st.odcid.cid_len, c.odcid_len);
        EXPECT_EQ(memcmp(st.odcid.cid_buf, odcid.cid_buf, c.odcid_len), 0);
        EXPECT_EQ(Check(peer, kT0 + 6 * kSec, t), -1);   // a Retry token lives 5 seconds

        // Tokens without the retry bit are 37 or 49 bytes long, and no size in the table is either
        // of these, so clearing that bit leaves a length that does not fit the header.
        for (uint8_t bit : {uint8_t{FNR_TOKEN_HDR_RETRY}, uint8_t{FNR_TOKEN_HDR_IPV6}}) {
            Token flipped = t;
            flipped[FNR_TOKEN_HDR_OFFSET] ^= bit;
            EXPECT_EQ(Check(peer, kT0, flipped), -1) << "header bit " << int{bit};
        }
        Token body = t;
        // The smallest ciphertext in the table has 9 bytes, 38 less the 29 for IV, header and tag,
        // so offset 5 is inside it in each case.
        body[FNR_TOKEN_CIPHER_OFFSET + 5] ^= 1;
        EXPECT_EQ(Check(peer, kT0, body), -1);
        Token longer = t;
        longer.push_back(0);
        EXPECT_EQ(Check(peer, kT0, longer), -1);
        EXPECT_EQ(Check(ip(strchr(c.addr, ':') ? "2001:db8::2" : "192.0.2.2"), kT0, t), -1);
    }
    // A NEW_TOKEN token is not a Retry token.
    fnr_token_status_t st{};
    ASSERT_EQ(Check(ip("192.0.2.1"), kT0, Make(ip("192.0.2.1"), FNR_TOKEN_NEW_TOKEN_LIFETIME), &st), 0);
    EXPECT_FALSE(st.retry);
    EXPECT_EQ(st.odcid.cid_len, 0);
    // An ODCID above 20 bytes has no token.
    fnr_cid_t big{};
    // Such a token would take 59 bytes and the buffer has room for that, so the refusal comes from
    // the ODCID length and not from the capacity.
    big.cid_len = 21;
    const fnr_token_ctx_t ctx = Ctx();
    Token t(FNR_MAX_TOKEN_LEN);
    size_t len = t.size();
    EXPECT_EQ(fnr_token_generate_retry(&ctx, ip("192.0.2.1").sa(), sizeof(sockaddr_in), 1, &big, t.data(), &len), -1);
}

// ---- round trips -----------------------------------------------------------------------------

TEST_F(TokenTest, RoundTripsForBothFamiliesAndLifetimes)
{
    // The size depends on the family alone: the lifetime changes the value of the expiry field,
    // not its width. The mapped address takes 49 bytes because it is sealed as a full IPv6
    // address.
    struct Case {
        const char *addr;
        uint32_t lifetime;
        size_t len;
    } cases[] = {
        {"192.0.2.1", FNR_TOKEN_NEW_TOKEN_LIFETIME, 37},
        {"192.0.2.1", FNR_TOKEN_RETRY_LIFETIME, 37},
        {"2001:db8::1", FNR_TOKEN_NEW_TOKEN_LIFETIME, 49},
        {"2001:db8::1", FNR_TOKEN_RETRY_LIFETIME, 49},
        {"::ffff:192.0.2.1", FNR_TOKEN_RETRY_LIFETIME, 49},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " lifetime " + std::to_string(c.lifetime));
        const Peer peer = ip(c.addr);
        const Token t = Make(peer, c.lifetime);
        ASSERT_EQ(t.size(), c.len);
        EXPECT_EQ(t[FNR_TOKEN_HDR_OFFSET], c.len == 49 ? 0x80 : 0x00);

        // The decrypted record is exactly what the plaintext encoder writes.
        const fnr_token_ctx_t ctx = Ctx();
        uint8_t rec[FNR_TOKEN_DATA_MAX_LEN];
        size_t rec_len = 0;
        // Opening the token and encoding the same address and expiry separately must give equal
        // bytes, so sealing adds nothing to the record and loses nothing from it.
        ASSERT_EQ(fnr_token_decrypt(&ctx, t.data(), t.size(), rec, &rec_len), 0);
        uint8_t want[FNR_TOKEN_DATA_MAX_LEN];
        size_t want_len = 0;
        const uint32_t expire = fnr_token_expiry(kT0, c.lifetime);
        ASSERT_EQ(fnr_token_encode_data(0, peer.sa(), peer.len, expire, want, sizeof(want), &want_len), 0);
        ASSERT_EQ(rec_len, want_len);
        EXPECT_EQ(memcmp(rec, want, rec_len), 0);

        // Valid from now up to and including the expiry second, for any port of the address.
        fnr_token_status_t st{};
        EXPECT_EQ(Check(peer, kT0, t, &st), 0) << log_.all();
        EXPECT_EQ(st.expire, expire);
        EXPECT_EQ(Check(ip(c.addr, 9999), kT0, t), 0);
        // The time is cut to whole seconds before it is compared. With a lifetime of 5, this is
        // 5.999999 s after kT0, which still counts as second 1700000005, the expiry itself. One
        // microsecond later the second is 1700000006 and the token is refused.
        EXPECT_EQ(Check(peer, kT0 + c.lifetime * kSec + kSec - 1, t), 0);
        log_.lines.clear();
        EXPECT_EQ(Check(peer, kT0 + (c.lifetime + 1) * kSec, t, &st), -1);
        EXPECT_TRUE(log_.has("|token_expire|expire:" + std::to_string(expire) + "|now:" +
                             std::to_string(expire + 1) + "|"))
            << log_.all();
        EXPECT_FALSE(st.renew);
    }
}

// Reads two digits per byte and stops at the end of the string; an odd last digit would be
// dropped.
Token from_hex(const char *hex)
{
    Token t;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        t.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return t;
}

// Fixed-IV tokens against vectors sealed by an independent AES-128-GCM implementation over the
// same layout (IV, header, ciphertext of address and big-endian expiry, tag; no AAD).
TEST_F(TokenTest, SealMatchesKnownAnswers)
{
    // The vectors pin the byte layout, which a round trip alone cannot do, since sealing and
    // opening could change together and still agree. In the first, 12 IV bytes are followed by
    // header 00, meaning IPv4 and key 0. In the second, the byte after the IV is 81, the IPv6 bit
    // 0x80 plus key index 1.
    struct Case {
        const char *addr;
        uint8_t index;
        uint32_t expire;
        uint8_t iv0;   // IV bytes iv0, iv0 + 1, ...
        const char *hex;
    } cases[] = {
        {"192.0.2.1", 0, 1700000005, 0x00,
         "000102030405060708090a0b00f5c690733c5e404bb4c129e70003d7bf797e742f51b716db"},
        {"2001:db8::1", 1, 1700604800, 0xa0,
         "a0a1a2a3a4a5a6a7a8a9aaab812e4845e25a54eb7761148ffb836cbd9d639ed88e9a1eb333857ae9ab898fed15ff6750b9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        uint8_t iv[FNR_TOKEN_IV_LEN];
        for (int i = 0; i < FNR_TOKEN_IV_LEN; i++) iv[i] = static_cast<uint8_t>(c.iv0 + i);
        const fnr_token_ctx_t ctx = Ctx(c.index);
        const Peer peer = ip(c.addr);
        Token t(FNR_MAX_TOKEN_LEN);
        size_t len = t.size();
        ASSERT_EQ(fnr_token_seal(&ctx, iv, peer.sa(), peer.len, c.expire, t.data(), &len), 0);
        t.resize(len);
        EXPECT_EQ(t, from_hex(c.hex));
        // Checks at the last valid second, with a context whose index is 0 for both rows. The
        // second token still opens because its header points to slot 1.
        EXPECT_EQ(Check(peer, uint64_t{c.expire} * kSec, from_hex(c.hex)), 0);
    }
}

// Peer, expiry and key are the same in both calls, so only the IV can make the tokens differ.
// AES-GCM depends on this: reusing an IV under one key breaks its protection.
TEST_F(TokenTest, TwoTokensForOnePeerDiffer)
{
    const Peer peer = ip("192.0.2.1");
    EXPECT_NE(Make(peer, 5), Make(peer, 5));   // fresh IV each time
}

// The expiry is the second of creation plus 5, with the fraction dropped. A token made at
// 1700000000.9 expires in second 1700000005, so 5 s later it is in its last valid second and 6 s
// later it is past it. Rounding the expiry up would let the second check pass.
TEST_F(TokenTest, RetryTokenRefusedSixSecondsLaterWhateverTheSubSecond)
{
    const Peer peer = ip("192.0.2.1");
    const uint64_t made = kT0 + 900000;   // 0.9 s into a second
    const Token t = Make(peer, FNR_TOKEN_RETRY_LIFETIME, made);
    EXPECT_EQ(Check(peer, made + 5 * kSec, t), 0);
    EXPECT_EQ(Check(peer, made + 6 * kSec, t), -1);
}

// Renewal is asked for once FNR_TOKEN_RENEW_THRESHOLD seconds have gone by, which leaves 302400
// seconds, or 3.5 days. One second earlier the answer is still no. At the last valid second the
// token passes and still asks for renewal.
TEST_F(TokenTest, RenewalFromThreeAndAHalfDaysLeft)
{
    const Peer peer = ip("2001:db8::7");
    const Token t = Make(peer, FNR_TOKEN_NEW_TOKEN_LIFETIME);
    fnr_token_status_t st{};
    ASSERT_EQ(Check(peer, kT0 + (FNR_TOKEN_RENEW_THRESHOLD - 1) * kSec, t, &st), 0);
    EXPECT_FALSE(st.renew);
    ASSERT_EQ(Check(peer, kT0 + FNR_TOKEN_RENEW_THRESHOLD * kSec, t, &st), 0);
    EXPECT_TRUE(st.renew);
    ASSERT_EQ(Check(peer, kT0 + FNR_TOKEN_NEW_TOKEN_LIFETIME * kSec, t, &st), 0);
    EXPECT_TRUE(st.renew);
}

// ---- generation limits -----------------------------------------------------------------------

TEST_F(TokenTest, GenerationNeedsRoomAndAnIpPeer)
{
    // An address of a family that tokens cannot carry. It is copied into the sockaddr_storage with
    // its true length, so the family is the only thing wrong with it.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    Peer unix_peer;
    memcpy(&unix_peer.ss, &un, sizeof(un));
    unix_peer.len = sizeof(un);
    Peer short_v6 = ip("2001:db8::1");
    short_v6.len = sizeof(sockaddr_in);   // claims IPv6 but too short to hold the address

    // The capacities sit on either side of the exact sizes, 37 for IPv4 and 49 for IPv6, so an
    // exact fit must succeed and one byte less must fail. The last two rows have ample room and
    // fail because of the address.
    struct Case {
        const char *name;
        Peer peer;
        size_t cap;
        int rc;
        const char *line;
    } cases[] = {
        {"v4 36", ip("192.0.2.1"), 36, -1, "|generate token length invalid|"},
        {"v4 37", ip("192.0.2.1"), 37, 0, nullptr},
        {"v6 48", ip("2001:db8::1"), 48, -1, "|generate token length invalid|"},
        {"v6 49", ip("2001:db8::1"), 49, 0, nullptr},
        {"unix", unix_peer, 256, -1, "|generate token addr invalid|"},
        {"short v6", short_v6, 256, -1, "|generate token addr invalid|"},
    };
    const fnr_token_ctx_t ctx = Ctx();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        // Allocates 8 bytes beyond the capacity that is reported and fills them with 0xee, so a
        // write past the limit shows up in the loop below.
        Token t(c.cap + 8, 0xee);
        size_t len = c.cap;
        EXPECT_EQ(fnr_token_generate(&ctx, c.peer.sa(), c.peer.len, 100, t.data(), &len), c.rc);
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.has(c.line)) << log_.all();
        }
        for (size_t i = c.cap; i < t.size(); i++) ASSERT_EQ(t[i], 0xee) << "wrote past capacity at " << i;
        // Such a peer also never passes a check.
        if (c.rc != 0 && c.cap == 256) {
            EXPECT_EQ(Check(c.peer, kT0, Make(ip("192.0.2.1"), 5)), -1);
            EXPECT_EQ(Check(c.peer, kT0, Make(ip("2001:db8::1"), 5)), -1);
        }
    }
}

// ---- refusals --------------------------------------------------------------------------------

TEST_F(TokenTest, TamperedForgedAndMisSizedTokensAreRefused)
{
    const Peer v4 = ip("192.0.2.1");
    const Peer v6 = ip("2001:db8::1");
    const Token t4 = Make(v4, FNR_TOKEN_NEW_TOKEN_LIFETIME);
    const Token t6 = Make(v6, FNR_TOKEN_NEW_TOKEN_LIFETIME);
    // Takes the token by value and flips bits in the copy, so t4 and t6 stay intact for the other
    // rows.
    auto with = [](Token t, size_t at, uint8_t x) {
        t[at] ^= x;
        return t;
    };
    // Cuts the token short or pads it with 0x5a, depending on n.
    auto resized = [](Token t, size_t n) {
        t.resize(n, 0x5a);
        return t;
    };
    // Has the right length and a header of 0, so it gets past the length checks and only the tag
    // can refuse it.
    Token forged(37);
    for (size_t i = 0; i < forged.size(); i++) forged[i] = static_cast<uint8_t>(i * 7);
    forged[FNR_TOKEN_HDR_OFFSET] = 0;

    // The expected line proves which step refused the token, not merely that one did. Size and
    // header are judged before decryption: 29 bytes is just IV, header and tag with no ciphertext
    // and counts as too small, while 36 is long enough but does not fit the header. A changed key
    // index gets as far as decryption and fails on the tag. The address is compared last, on
    // tokens that opened correctly.
    struct Case {
        const char *name;
        Peer peer;
        Token token;
        const char *line;
    } cases[] = {
        {"forged", v4, forged, "|EVP_DecryptFinal_ex failed|"},
        {"iv bit", v4, with(t4, 0, 1), "|EVP_DecryptFinal_ex failed|"},
        {"ciphertext bit", v6, with(t6, 20, 0x40), "|EVP_DecryptFinal_ex failed|"},
        {"tag bit", v4, with(t4, 36, 0x80), "|EVP_DecryptFinal_ex failed|"},
        {"key index 0 -> 1", v4, with(t4, FNR_TOKEN_HDR_OFFSET, 0x01), "|EVP_DecryptFinal_ex failed|"},
        {"key index 0 -> 3", v6, with(t6, FNR_TOKEN_HDR_OFFSET, 0x03), "|EVP_DecryptFinal_ex failed|"},
        {"v4 token claims v6", v4, with(t4, FNR_TOKEN_HDR_OFFSET, 0x80), "|token length invalid|len:37|hdr:128|"},
        {"v6 token claims v4", v6, with(t6, FNR_TOKEN_HDR_OFFSET, 0x80), "|token length invalid|len:49|hdr:0|"},
        {"reserved header bit", v4, with(t4, FNR_TOKEN_HDR_OFFSET, 0x04), "|token length invalid|len:37|hdr:4|"},
        {"truncated 36", v4, resized(t4, 36), "|token length invalid|len:36|"},
        {"truncated 48", v6, resized(t6, 48), "|token length invalid|len:48|"},
        {"truncated 29", v4, resized(t4, 29), "|token length too small|29|"},
        {"truncated 1", v4, resized(t4, 1), "|token length too small|1|"},
        {"empty", v4, Token{}, "|token empty|"},
        {"oversized 38", v4, resized(t4, 38), "|token length invalid|len:38|"},
        {"oversized 50", v6, resized(t6, 50), "|token length invalid|len:50|"},
        {"oversized 256", v6, resized(t6, 256), "|token length invalid|len:256|"},
        {"oversized 257", v6, resized(t6, 257), "|257 exceed FNR_MAX_TOKEN_LEN|"},
        {"oversized 4096", v6, resized(t6, 4096), "|4096 exceed FNR_MAX_TOKEN_LEN|"},
        {"other v4 address", ip("192.0.2.2"), t4, "|ipv4 not match|token_addr:192.0.2.1|"},
        {"other v6 address", ip("2001:db8::2"), t6, "|ipv6 not match|"},
        {"v4 token, v6 peer", ip("2001:db8::1"), t4, "|ipv4 not match|token_addr:192.0.2.1|"},
        {"v6 token, v4 peer", v4, t6, "|ipv6 not match|"},
        // A mapped IPv6 peer is an IPv6 peer: the same client seen as AF_INET does not match.
        {"v4 token, mapped peer", ip("::ffff:192.0.2.1"), t4, "|ipv4 not match|token_addr:192.0.2.1|"},
        {"mapped token, v4 peer", v4, Make(ip("::ffff:192.0.2.1"), 5), "|ipv6 not match|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        // Starts with nonzero values so that anything left over from before a refused check would
        // be noticed.
        fnr_token_status_t st{1, 1, true};
        EXPECT_EQ(Check(c.peer, kT0, c.token, &st), -1);
        EXPECT_TRUE(log_.has(c.line)) << log_.all();
        EXPECT_FALSE(st.renew);
        EXPECT_EQ(st.expire, 0u);
    }
}

// Byte 48 is the last of the tag. GCM produces plaintext before the tag is verified, so the
// function has to hold the record back until the tag has passed. The 0xcc filling and the length
// of 77 would reveal any early write to the outputs.
TEST_F(TokenTest, DecryptWritesNothingOnFailure)
{
    const Peer v6 = ip("2001:db8::1");
    Token t = Make(v6, 5);
    t[48] ^= 1;
    const fnr_token_ctx_t ctx = Ctx();
    uint8_t rec[FNR_TOKEN_DATA_MAX_LEN];
    memset(rec, 0xcc, sizeof(rec));
    size_t rec_len = 77;
    EXPECT_EQ(fnr_token_decrypt(&ctx, t.data(), t.size(), rec, &rec_len), -1);
    for (uint8_t b : rec) EXPECT_EQ(b, 0xcc);
    EXPECT_EQ(rec_len, 77u);
}

// ---- keys ------------------------------------------------------------------------------------

TEST_F(TokenTest, KeyIndexRotation)
{
    // The index only decides which slot seals new tokens. Moving it does not invalidate tokens
    // already handed out; replacing the key in their slot does.
    const Peer peer = ip("192.0.2.1");
    const Token old_token = Make(peer, FNR_TOKEN_NEW_TOKEN_LIFETIME, kT0, 0);
    const Token new_token = Make(peer, FNR_TOKEN_NEW_TOKEN_LIFETIME, kT0, 1);
    EXPECT_EQ(new_token[FNR_TOKEN_HDR_OFFSET], 0x01);
    // After moving the index to 1 both still pass: the token names its key.
    EXPECT_EQ(Check(peer, kT0, old_token, nullptr, 1), 0);
    EXPECT_EQ(Check(peer, kT0, new_token, nullptr, 1), 0);
    // Replacing slot 0 retires its tokens.
    keys_[0][0] ^= 0xff;
    // One changed key byte is enough to refuse the old token, while the new one is opened with
    // slot 1 and is not affected.
    EXPECT_EQ(Check(peer, kT0, old_token, nullptr, 1), -1);
    EXPECT_EQ(Check(peer, kT0, new_token, nullptr, 1), 0);
}

// Works only because both slots hold the same key. With different keys the same change to the
// header fails on the tag, as the rows that alter the key index show.
TEST_F(TokenTest, HeaderKeyIndexIsOnlyAKeySelector)
{
    // The header is not under the tag: with the same key in slots 0 and 1 a token whose index
    // was changed still opens, and it is exactly the token key index 1 would have produced.
    memcpy(keys_[1], keys_[0], FNR_TOKEN_KEY_LEN);
    const Peer peer = ip("192.0.2.1");
    Token t = Make(peer, 5);
    t[FNR_TOKEN_HDR_OFFSET] = 0x01;
    EXPECT_EQ(Check(peer, kT0, t), 0);
}

// Lets unique_ptr release an engine through the library's own destroy call instead of delete.
struct EngineDeleter {
    void operator()(fnr_engine_t *e) const { fnr_engine_destroy(e); }
};
using EnginePtr = std::unique_ptr<fnr_engine_t, EngineDeleter>;

// Two engines given the same key string accept each other's tokens, and engines with a different
// string or with the default configuration refuse them. This is what lets several servers share
// tokens.
TEST(TokenEngineTest, TokensAreSealedUnderTheEnginesConfiguredKeys)
{
    halyx::test::TestCerts certs;
    ASSERT_TRUE(certs.ok()) << certs.error();
    std::string cert = certs.server_cert();
    std::string key = certs.server_key();
    fnr_engine_ssl_config_t ssl{};
    // These point into the local strings cert and key, which therefore have to outlive the engine
    // creations below.
    ssl.cert_file = cert.data();
    ssl.private_key_file = key.data();
    auto server = [&](const char *key_str) {
        fnr_engine_config_t cfg{};
        EXPECT_EQ(fnr_engine_get_default_config(&cfg, FNR_ENGINE_SERVER), 0);
        if (key_str != nullptr) {
            // Fills all four slots with the same string, so the result does not depend on which
            // slot an engine seals with.
            for (int i = 0; i < 4; i++) {
                cfg.token_key_lens[i] = static_cast<uint16_t>(strlen(key_str));
                memcpy(cfg.token_key_strs[i], key_str, cfg.token_key_lens[i]);
            }
        }
        return EnginePtr(fnr_engine_create(FNR_ENGINE_SERVER, &cfg, &ssl, nullptr, nullptr, nullptr));
    };
    EnginePtr alpha = server("alpha key string");
    EnginePtr alpha2 = server("alpha key string");
    EnginePtr beta = server("beta key string");
    EnginePtr dflt = server(nullptr);
    // Creation can return null, and the pointers are used without further checks from here on.
    ASSERT_TRUE(alpha && alpha2 && beta && dflt);

    const Peer peer = ip("198.51.100.4");
    const fnr_token_ctx_t a = fnr_token_ctx_from_engine(alpha.get(), nullptr);
    uint8_t t[FNR_MAX_TOKEN_LEN];
    size_t len = sizeof(t);
    ASSERT_EQ(fnr_token_generate(&a, peer.sa(), peer.len, fnr_token_expiry(kT0, 5), t, &len), 0);
    for (auto [engine, want] : {std::pair{alpha2.get(), 0}, std::pair{beta.get(), -1}, std::pair{dflt.get(), -1}}) {
        const fnr_token_ctx_t c = fnr_token_ctx_from_engine(engine, nullptr);
        EXPECT_EQ(fnr_token_check(&c, peer.sa(), peer.len, kT0, t, len, nullptr), want);
    }
}

// ---- on a connection -------------------------------------------------------------------------

uint64_t g_now = kT0;
// Stands in for the real clock. A test moves time by assigning g_now, which is how it reaches an
// expiry days away without waiting.
uint64_t fake_clock() { return g_now; }

int g_decide_calls = 0;
int g_decide_answer = 0;
// Ignores its arguments and returns the answer set beforehand. The counter lets a test prove that
// the callback was not asked at all.
int decide(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *)
{
    g_decide_calls++;
    return g_decide_answer;
}

// Puts a connection on top of the same keys, generator and log, so tokens go through the
// connection's own functions and the installed clock. The connection is zeroed memory with only
// the needed fields filled in, not one built by the library, so code that reads another field sees
// zero.
class TokenConnTest : public TokenTest {
protected:
    void SetUp() override
    {
        // Must come first, because the engine below copies keys_ and takes rg_, and both are set
        // up here.
        TokenTest::SetUp();
        memcpy(engine_.token_keys, keys_, sizeof(keys_));
        engine_.token_key_index = 0;
        engine_.rand_generator = rg_;
        conn_ = static_cast<fnr_conn_t *>(calloc(1, sizeof(fnr_conn_t)));
        conn_->engine = &engine_;
        conn_->log = &log_.log;
        conn_->version = 1;
        SetPeer(ip("192.0.2.1"));
        g_now = kT0;
        g_decide_calls = 0;
        fnr_clock_set(fake_clock);
    }
    void TearDown() override
    {
        // The clock hook is not part of the fixture and would stay in place for later tests, so it
        // is cleared here.
        fnr_clock_set(nullptr);
        // Matches the calloc in SetUp. The generator is only lent to engine_, and the base class
        // frees it once.
        free(conn_);
        TokenTest::TearDown();
    }
    void SetPeer(const Peer &p)
    {
        memcpy(conn_->peer_addr, &p.ss, p.len);
        conn_->peer_addrlen = p.len;
    }
    Token Gen(bool retry)
    {
        Token t(FNR_MAX_TOKEN_LEN);
        // The connection functions take a 32-bit length, unlike the size_t of the functions used
        // by the base fixture.
        uint32_t len = static_cast<uint32_t>(t.size());
        EXPECT_EQ(retry ? fnr_conn_gen_retry_token(conn_, t.data(), &len) : fnr_conn_gen_token(conn_, t.data(), &len),
                  0);
        t.resize(len);
        return t;
    }
    // Hides the base class version, so tests on this fixture check against the connection's stored
    // peer and the fake clock and do not pass either in.
    int Check(const Token &t) { return fnr_conn_check_token(conn_, t.data(), static_cast<uint32_t>(t.size())); }

    fnr_engine_t engine_{};
    fnr_conn_t *conn_ = nullptr;
};

// Both tokens are made at kT0 and judged as the clock moves. At 5 s the Retry token passes in its
// last second and sets the renewal flag; at 6 s it is refused while the long-lived token passes
// without the flag. Once the threshold is reached, the long-lived token sets the flag too.
TEST_F(TokenConnTest, NewTokenAndRetryTokenLifetimesOnTheClock)
{
    const Token nt = Gen(false);
    const Token rt = Gen(true);
    ASSERT_EQ(nt.size(), 37u);
    EXPECT_TRUE(log_.has("|expire:" + std::to_string(kT0 / kSec + FNR_TOKEN_NEW_TOKEN_LIFETIME) + "|"));
    g_now = kT0 + 5 * kSec;
    EXPECT_EQ(Check(rt), 0);
    EXPECT_TRUE(log_.has("|pass|"));
    // A Retry token always has less than 3.5 days left: its connection still gets a NEW_TOKEN.
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_UPDATE_NEW_TOKEN, 0u);
    // The flag set by the earlier check has to be cleared by hand, or the check further down could
    // not tell that the new token left it alone.
    conn_->conn_flag = 0;
    g_now = kT0 + 6 * kSec;
    EXPECT_EQ(Check(rt), -1);
    EXPECT_EQ(Check(nt), 0);
    EXPECT_EQ(conn_->conn_flag & FNR_CONN_FLAG_UPDATE_NEW_TOKEN, 0u);

    g_now = kT0 + FNR_TOKEN_RENEW_THRESHOLD * kSec;
    log_.lines.clear();
    EXPECT_EQ(Check(nt), 0);
    EXPECT_NE(conn_->conn_flag & FNR_CONN_FLAG_UPDATE_NEW_TOKEN, 0u);
    const uint64_t exp = kT0 / kSec + FNR_TOKEN_NEW_TOKEN_LIFETIME;
    EXPECT_TRUE(log_.has("|new token|expire:" + std::to_string(exp) + "|now:" + std::to_string(g_now / kSec) +
                         "|delta:302400|"))
        << log_.all();

    // The same token from another address fails and leaves the flags alone.
    conn_->conn_flag = 0;
    SetPeer(ip("192.0.2.2"));
    EXPECT_EQ(Check(nt), -1);
    EXPECT_EQ(conn_->conn_flag, 0u);
}

// The caller supplies the expiry here, already in network byte order, and it is stored unchanged.
// The first attempt offers 48 bytes, one short of an IPv6 token.
TEST_F(TokenConnTest, IPv6PeerAndExplicitExpiry)
{
    SetPeer(ip("2001:db8::42"));
    uint8_t out[FNR_MAX_TOKEN_LEN];
    uint32_t len = 48;
    EXPECT_EQ(fnr_conn_generate_and_encrypt_token(conn_, out, &len, htonl(1234)), -1);
    EXPECT_TRUE(log_.has("|generate token length invalid|"));
    // The length is both input and output, so it is set again after the failed call.
    len = sizeof(out);
    ASSERT_EQ(fnr_conn_generate_and_encrypt_token(conn_, out, &len, htonl(kT0 / kSec + 10)), 0);
    ASSERT_EQ(len, 49u);
    uint8_t rec[FNR_TOKEN_DATA_MAX_LEN];
    uint32_t rec_len = 0;
    ASSERT_EQ(fnr_conn_decrypt_token(conn_, rec, &rec_len, out, len), 0);
    // One byte, then 16 address bytes, then 4 expiry bytes, which puts the expiry at offset 17.
    ASSERT_EQ(rec_len, 21u);
    const uint32_t be = htonl(kT0 / kSec + 10);
    EXPECT_EQ(memcmp(rec + 17, &be, 4), 0);
    EXPECT_EQ(fnr_conn_check_token(conn_, out, len), 0);
    g_now = kT0 + 11 * kSec;
    EXPECT_EQ(fnr_conn_check_token(conn_, out, len), -1);
}

// The rows fix the order in which things are decided. A connection already marked as validated
// passes without its token being looked at, as the first row's empty token shows. A valid token
// passes even after a Retry was sent, but a bad one is then dropped. Otherwise, the callback
// chooses between a Retry and carrying on; without a callback, or with version 2, the connection
// carries on.
TEST_F(TokenConnTest, ServerTokenDecision)
{
    enum Cb { NONE, YES, NO };
    struct Case {
        const char *name;
        uint32_t version;
        bool token_ok_before;
        bool valid_token;
        bool retry_sent;
        Cb cb;
        fnr_token_action_t action;
        bool token_ok_after;
        int decide_calls;
    } cases[] = {
        {"already TOKEN_OK", 1, true, false, false, YES, FNR_TOKEN_ACTION_PASS, true, 0},
        {"valid token", 1, false, true, false, YES, FNR_TOKEN_ACTION_PASS, true, 0},
        {"valid token, retry sent", 1, false, true, true, YES, FNR_TOKEN_ACTION_PASS, true, 0},
        {"bad, callback says 1", 1, false, false, false, YES, FNR_TOKEN_ACTION_RETRY, false, 1},
        {"bad, callback says 0", 1, false, false, false, NO, FNR_TOKEN_ACTION_CONTINUE, false, 1},
        {"bad, no callback", 1, false, false, false, NONE, FNR_TOKEN_ACTION_CONTINUE, false, 0},
        {"bad, retry already sent", 1, false, false, true, YES, FNR_TOKEN_ACTION_DROP, false, 0},
        {"draft-29 bad", 2, false, false, false, YES, FNR_TOKEN_ACTION_CONTINUE, false, 0},
        {"draft-29 valid", 2, false, true, false, YES, FNR_TOKEN_ACTION_PASS, true, 0},
    };
    // Made once and used for all rows, which works because the clock stays at kT0 throughout.
    const Token good = Gen(true);
    const Token bad = Token{};
    fnr_cid_t scid{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.lines.clear();
        g_decide_calls = 0;
        g_decide_answer = c.cb == YES ? 1 : 0;
        conn_->version = c.version;
        conn_->transport_cbs.retry_decide = c.cb == NONE ? nullptr : &decide;
        // Assigns the whole flag word, so nothing set by one row reaches the next.
        conn_->conn_flag = (c.token_ok_before ? uint64_t{FNR_CONN_FLAG_TOKEN_OK} : 0) |
                           (c.retry_sent ? uint64_t{FNR_CONN_FLAG_RETRY_PACKET_SENT} : 0);
        const Token &t = c.valid_token ? good : bad;
        EXPECT_EQ(fnr_conn_server_token_decide(conn_, &scid, t.data(), static_cast<uint32_t>(t.size())), c.action);
        EXPECT_EQ((conn_->conn_flag & FNR_CONN_FLAG_TOKEN_OK) != 0, c.token_ok_after);
        EXPECT_EQ(g_decide_calls, c.decide_calls);
        // The failure line is expected only for version 1, whichever action follows; the version 2
        // row with a bad token carries on without it.
        const bool failed_v1 = c.version == 1 && !c.token_ok_after;
        EXPECT_EQ(log_.has("|check_token fail|"), failed_v1);
    }
}

// A token is held back only if the client came with a valid one that is not yet due for renewal.
// Without FNR_CONN_FLAG_TOKEN_OK the answer is yes whether or not the renewal flag is set.
TEST_F(TokenConnTest, NewTokenAfterHandshakeUnlessTokenOkAndFresh)
{
    struct Case {
        uint64_t flags;
        bool send;
    } cases[] = {
        {0, true},
        {FNR_CONN_FLAG_UPDATE_NEW_TOKEN, true},
        {FNR_CONN_FLAG_TOKEN_OK, false},
        {FNR_CONN_FLAG_TOKEN_OK | FNR_CONN_FLAG_UPDATE_NEW_TOKEN, true},
    };
    for (const Case &c : cases) {
        conn_->conn_flag = c.flags;
        EXPECT_EQ(fnr_conn_server_needs_new_token(conn_), c.send) << c.flags;
    }
}

} // namespace
