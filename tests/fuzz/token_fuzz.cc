// Fuzz target for address-validation tokens. The whole input is a token, opened and checked
// under four fixed keys at a fixed time against a fixed IPv4 and a fixed IPv6 peer.
//
// Nothing may be accepted unless it is exactly what a real generation makes: whenever the token
// decrypts, sealing its plaintext again with its own IV under the key its header names must
// reproduce the input byte for byte; whenever a check passes, the token must also be the one
// generated for that very peer with an expiry not before now. The seeds are real tokens under
// these keys (some valid for the peers, some expired or for other addresses), so the accepting
// paths are reached and mutations of them must all be refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "quic/transport/token.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr uint64_t kNowUs = 1700000000ULL * 1000000ULL;

struct Keys {
    uint8_t k[4][FNR_TOKEN_KEY_LEN];
    Keys()
    {
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < FNR_TOKEN_KEY_LEN; j++) k[i][j] = static_cast<uint8_t>(0x11 * (i + 1) + j);
        }
    }
};

const Keys &keys()
{
    static const Keys k;
    return k;
}

sockaddr_in6 v6_from(const uint8_t addr[16])
{
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(443);
    memcpy(&s.sin6_addr, addr, 16);
    return s;
}

sockaddr_in v4_from(const uint8_t addr[4])
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(443);
    memcpy(&s.sin_addr, addr, 4);
    return s;
}

// Seals the token's own plaintext again with its IV and key index for peer; true when that gives
// the input back.
bool reseals_to(const uint8_t *data, size_t size, const sockaddr *peer, uint32_t peer_len, uint32_t expire)
{
    const fnr_token_ctx_t ctx{keys().k, static_cast<uint8_t>(data[FNR_TOKEN_HDR_OFFSET] & FNR_TOKEN_HDR_KEY_MASK),
                              nullptr, nullptr};
    uint8_t out[FNR_MAX_TOKEN_LEN];
    size_t len = sizeof(out);
    if (fnr_token_seal(&ctx, data, peer, peer_len, expire, out, &len) != 0) return false;
    return len == size && memcmp(out, data, size) == 0;
}

uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fnr_token_ctx_t ctx{keys().k, 0, nullptr, nullptr};

    uint8_t rec[FNR_TOKEN_DATA_MAX_LEN];
    memset(rec, 0, sizeof(rec));
    size_t rec_len = 0;
    const bool opened = fnr_token_decrypt(&ctx, data, size, rec, &rec_len) == 0;
    uint32_t expire = 0;
    if (opened) {
        CHECK(size == FNR_TOKEN_IPV4_LEN || size == FNR_TOKEN_IPV6_LEN);
        CHECK(rec_len == size - FNR_TOKEN_IV_LEN - FNR_TOKEN_TAG_LEN);
        CHECK(rec[0] == data[FNR_TOKEN_HDR_OFFSET]);
        const bool ipv6 = (rec[0] & FNR_TOKEN_HDR_IPV6) != 0;
        CHECK(ipv6 == (rec_len == FNR_TOKEN_DATA_IPV6_LEN));
        expire = load_be32(rec + rec_len - 4);
        if (ipv6) {
            const sockaddr_in6 p = v6_from(rec + 1);
            CHECK(reseals_to(data, size, reinterpret_cast<const sockaddr *>(&p), sizeof(p), expire));
        } else {
            const sockaddr_in p = v4_from(rec + 1);
            CHECK(reseals_to(data, size, reinterpret_cast<const sockaddr *>(&p), sizeof(p), expire));
        }
    }

    static const uint8_t a4[4] = {192, 0, 2, 1};
    static const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const sockaddr_in p4 = v4_from(a4);
    const sockaddr_in6 p6 = v6_from(a6);
    const struct {
        const sockaddr *sa;
        uint32_t len;
    } peers[] = {{reinterpret_cast<const sockaddr *>(&p4), sizeof(p4)},
                 {reinterpret_cast<const sockaddr *>(&p6), sizeof(p6)}};
    for (const auto &peer : peers) {
        fnr_token_status_t st{};
        if (fnr_token_check(&ctx, peer.sa, peer.len, kNowUs, data, size, &st) != 0) {
            CHECK(st.expire == 0 && !st.renew);
            continue;
        }
        CHECK(opened);
        CHECK(st.expire == expire && uint64_t{st.expire} * 1000000ULL >= kNowUs - kNowUs % 1000000ULL);
        CHECK(st.renew == (st.expire - st.now_s <= FNR_TOKEN_RENEW_THRESHOLD));
        CHECK(reseals_to(data, size, peer.sa, peer.len, expire));
    }
    return 0;
}
