// Address-validation tokens: codec, generation and checks, and the server's token decisions.
#include "quic/transport/token.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/cipher.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "quic/common/clock.h"
#include "quic/common/log.h"
#include "quic/common/random.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"

namespace {

constexpr uint64_t kUsPerSecond = 1000000;

// The peer's IP address as a token holds it.
struct peer_ip_t {
    // Selects both the address family and the meaning of len: 4 bytes of addr are filled for IPv4
    // and all 16 for IPv6. The port is not kept, so a peer that changes only its port still
    // matches its token.
    bool ipv6;
    size_t len;        // 4 or 16
    uint8_t addr[16];
};

// Reads the address out of a socket address without dereferencing it as a structure (a stored
// address need not be aligned). false for a NULL or short address or another family.
bool peer_ip_of(const sockaddr *peer, uint32_t peer_len, peer_ip_t *out)
{
    // The length must reach past the family field before that field is read; the full structure
    // size is checked afterwards, once the family says which structure applies.
    if (peer == nullptr || peer_len < offsetof(sockaddr, sa_family) + sizeof(sa_family_t)) return false;
    const auto *bytes = reinterpret_cast<const uint8_t *>(peer);
    sa_family_t family;
    memcpy(&family, bytes + offsetof(sockaddr, sa_family), sizeof(family));
    if (family == AF_INET) {
        if (peer_len < sizeof(sockaddr_in)) return false;
        out->ipv6 = false;
        out->len = 4;
        memcpy(out->addr, bytes + offsetof(sockaddr_in, sin_addr), 4);
        return true;
    }
    if (family == AF_INET6) {
        if (peer_len < sizeof(sockaddr_in6)) return false;
        out->ipv6 = true;
        out->len = 16;
        memcpy(out->addr, bytes + offsetof(sockaddr_in6, sin6_addr), 16);
        return true;
    }
    return false;
}

// Lets seal and fnr_token_decrypt return early at any failing step without leaking the cipher
// context.
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// Reads the expiry in the byte order encode_record writes with htonl. Bytes 0, 0, 1, 44 give 256 +
// 44 = 300. Each byte is widened to unsigned 32 bits first, so the shift by 24 cannot reach a sign
// bit.
uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Whole seconds, rounded down: 5,900,000 microseconds become 5. Token expiries and the check
// against them both go through this conversion, so they share one unit and rounding.
uint32_t now_seconds(uint64_t now_us) { return static_cast<uint32_t>(now_us / kUsPerSecond); }

const sockaddr *conn_peer(const fnr_conn_t *conn) { return reinterpret_cast<const sockaddr *>(conn->peer_addr); }

// Takes keys, key index and random generator from the engine rather than the connection, so a
// token made on one connection can be opened on another connection of the same engine.
fnr_token_ctx_t conn_token_ctx(fnr_conn_t *conn) { return fnr_token_ctx_from_engine(conn->engine, conn->log); }

// Whether a decrypted record has the length its header promises: base bytes, and for a Retry
// token one more holding the ODCID's length (at most 20) followed by that many bytes.
bool record_len_ok(const uint8_t *rec, size_t rec_len, size_t base)
{
    // base is the record size without an ODCID. For an IPv4 Retry record base is 1 + 4 + 4 = 9, so
    // a length byte of 8 at offset 9 requires exactly 18 bytes. Testing rec_len > base first keeps
    // the read of that byte inside the record.
    if ((rec[0] & FNR_TOKEN_HDR_RETRY) == 0) return rec_len == base;
    return rec_len > base && rec[base] <= FNR_MAX_CID_LEN && rec_len == base + 1 + rec[base];
}

// The plaintext record of a token (header, address, expiry and, for a Retry token, the ODCID's
// length and bytes). odcid NULL: a NEW_TOKEN record.
int encode_record(uint8_t key_index, const sockaddr *peer, uint32_t peer_len, uint32_t expire, const fnr_cid_t *odcid,
                  uint8_t *out, size_t cap, size_t *len)
{
    peer_ip_t ip;
    if (!peer_ip_of(peer, peer_len, &ip) || out == nullptr || len == nullptr) return -1;
    if (odcid != nullptr && odcid->cid_len > FNR_MAX_CID_LEN) return -1;
    // Header, address and 4 expiry bytes, plus the length-prefixed ODCID for a Retry token. An
    // IPv4 NEW_TOKEN record needs 9 bytes; an IPv6 Retry record with a 20-byte ODCID needs 21 + 1
    // + 20 = 42.
    const size_t need = 1 + ip.len + 4 + (odcid != nullptr ? 1 + odcid->cid_len : 0);
    if (cap < need) return -1;
    // One byte carries the key index in its masked bits along with the address family and the
    // token type, so a reader can pick the key and the expected length before decrypting.
    out[0] = static_cast<uint8_t>((key_index & FNR_TOKEN_HDR_KEY_MASK) | (ip.ipv6 ? FNR_TOKEN_HDR_IPV6 : 0) |
                                  (odcid != nullptr ? FNR_TOKEN_HDR_RETRY : 0));
    memcpy(out + 1, ip.addr, ip.len);
    // Stored in network byte order and copied bytewise, since the offset after the address is not
    // aligned for a 32-bit store.
    const uint32_t be = htonl(expire);
    memcpy(out + 1 + ip.len, &be, 4);
    if (odcid != nullptr) {
        // The length byte lies directly after the expiry and the ID follows it: at offsets 9 and
        // 10 for IPv4, 21 and 22 for IPv6. fnr_token_check reads them back at the same offsets.
        out[1 + ip.len + 4] = odcid->cid_len;
        memcpy(out + 1 + ip.len + 5, odcid->cid_buf, odcid->cid_len);
    }
    *len = need;
    return 0;
}

// The token length for a peer, NEW_TOKEN (odcid NULL) or Retry; 0 when the peer has no token.
size_t token_len_for(const sockaddr *peer, uint32_t peer_len, const fnr_cid_t *odcid)
{
    // Zero doubles as the error value, which works because every real token has a positive length.
    // An ODCID longer than FNR_MAX_CID_LEN is reported the same way as an unusable address.
    const size_t base = fnr_token_len_for_peer(peer, peer_len);
    if (base == 0 || odcid == nullptr) return base;
    return odcid->cid_len <= FNR_MAX_CID_LEN ? base + 1 + odcid->cid_len : 0;
}

// Seals a NEW_TOKEN (odcid NULL) or Retry token. A Retry token's header byte is under the tag
// (as additional data), so its type and address family cannot be changed without failing.
int seal(const fnr_token_ctx_t *ctx, const uint8_t iv[FNR_TOKEN_IV_LEN], const sockaddr *peer, uint32_t peer_len,
         uint32_t expire, const fnr_cid_t *odcid, uint8_t *out, size_t *len)
{
    fnr_log_t *log = ctx->log;
    // generate makes the same checks, but fnr_token_seal and fnr_token_seal_retry come here
    // directly with an IV of their own, so they are needed here too. On entry *len is the capacity
    // of out; on success it becomes the token's length.
    const size_t token_len = token_len_for(peer, peer_len, odcid);
    if (token_len == 0) {
        fnr_log(FNR_LOG_ERROR, log, "|generate token addr invalid|");
        return -1;
    }
    if (out == nullptr || len == nullptr || *len < token_len) {
        fnr_log(FNR_LOG_ERROR, log, "|generate token length invalid|");
        return -1;
    }

    uint8_t data[FNR_TOKEN_DATA_MAX_LEN];
    size_t data_len = 0;
    // Masked once and used both for the header and to select the key, so the index a reader finds
    // in the token names the key that sealed it.
    const uint8_t key_index = ctx->key_index & FNR_TOKEN_HDR_KEY_MASK;
    if (encode_record(key_index, peer, peer_len, expire, odcid, data, sizeof(data), &data_len) != 0) return -1;
    // The header byte stays readable in front of the ciphertext, so only the rest of the record is
    // encrypted: 8 bytes for an IPv4 NEW_TOKEN record of 9.
    const size_t plain_len = data_len - 1;

    // The IV travels in clear at the start of the token, because decryption needs the same value.
    // A caller that supplies its own must not repeat one under the same key, as GCM loses its
    // protection then.
    memcpy(out, iv, FNR_TOKEN_IV_LEN);
    out[FNR_TOKEN_HDR_OFFSET] = data[0];

    cipher_ctx_ptr c(EVP_CIPHER_CTX_new());
    if (c == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|create evp_cipher_ctx error|");
        return -1;
    }
    if (EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, ctx->keys[key_index], iv) != 1) {
        fnr_log(FNR_LOG_ERROR, log, "|generate iv error|");
        return -1;
    }
    int n = 0;
    // A null output pointer makes OpenSSL treat the input as additional data: authenticated but
    // not encrypted. It has to come before the ciphertext, and fnr_token_decrypt must do the same
    // for Retry tokens or the tag will not match.
    if (odcid != nullptr && EVP_EncryptUpdate(c.get(), nullptr, &n, data, 1) != 1) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_EncryptUpdate error|");
        return -1;
    }
    uint8_t *cipher = out + FNR_TOKEN_CIPHER_OFFSET;
    // GCM is a stream mode, so the ciphertext is exactly as long as the plaintext; the finishing
    // call below therefore has to add no bytes.
    if (EVP_EncryptUpdate(c.get(), cipher, &n, data + 1, static_cast<int>(plain_len)) != 1 ||
        static_cast<size_t>(n) != plain_len) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_EncryptUpdate error|");
        return -1;
    }
    int fin = 0;
    if (EVP_EncryptFinal_ex(c.get(), cipher + n, &fin) != 1 || fin != 0) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_EncryptFinal_ex error|");
        return -1;
    }
    // The tag exists only after the finishing call, and it is written directly behind the
    // ciphertext. *len is updated after this step, so a failure leaves the caller's value as it
    // was.
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, FNR_TOKEN_TAG_LEN, cipher + plain_len) != 1) return -1;
    *len = token_len;
    return 0;
}

int generate(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len, uint32_t expire,
             const fnr_cid_t *odcid, uint8_t *out, size_t *len)
{
    // Checked before any random bytes are drawn, so a call with an unusable address or too small a
    // buffer costs no randomness.
    const size_t token_len = token_len_for(peer, peer_len, odcid);
    if (token_len == 0) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|generate token addr invalid|");
        return -1;
    }
    if (out == nullptr || len == nullptr || *len < token_len) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|generate token length invalid|");
        return -1;
    }
    uint8_t iv[FNR_TOKEN_IV_LEN];
    // A fresh random IV is made for every token, so two tokens for the same peer and expiry still
    // differ. If the generator is missing or fails, no token is made; there is no fallback IV.
    if (ctx->rand_generator == nullptr || fnr_get_random(ctx->rand_generator, iv, sizeof(iv)) != 0) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|generate iv error|");
        return -1;
    }
    return seal(ctx, iv, peer, peer_len, expire, odcid, out, len);
}

} // namespace

fnr_token_ctx_t fnr_token_ctx_from_engine(fnr_engine_t *engine, fnr_log_t *log)
{
    return fnr_token_ctx_t{engine->token_keys, engine->token_key_index, engine->rand_generator, log};
}

size_t fnr_token_len_for_peer(const sockaddr *peer, uint32_t peer_len)
{
    peer_ip_t ip;
    if (!peer_ip_of(peer, peer_len, &ip)) return 0;
    return ip.ipv6 ? FNR_TOKEN_IPV6_LEN : FNR_TOKEN_IPV4_LEN;
}

// The lifetime is added to the rounded-down current second: 5,900,000 microseconds with a lifetime
// of 10 seconds give an expiry of 15.
uint32_t fnr_token_expiry(uint64_t now_us, uint32_t lifetime_s) { return now_seconds(now_us) + lifetime_s; }

int fnr_token_encode_data(uint8_t key_index, const sockaddr *peer, uint32_t peer_len, uint32_t expire, uint8_t *out,
                          size_t cap, size_t *len)
{
    return encode_record(key_index, peer, peer_len, expire, nullptr, out, cap, len);
}

int fnr_token_seal(const fnr_token_ctx_t *ctx, const uint8_t iv[FNR_TOKEN_IV_LEN], const sockaddr *peer,
                   uint32_t peer_len, uint32_t expire, uint8_t *out, size_t *len)
{
    return seal(ctx, iv, peer, peer_len, expire, nullptr, out, len);
}

int fnr_token_seal_retry(const fnr_token_ctx_t *ctx, const uint8_t iv[FNR_TOKEN_IV_LEN], const sockaddr *peer,
                         uint32_t peer_len, uint32_t expire, const fnr_cid_t *odcid, uint8_t *out, size_t *len)
{
    // A missing ODCID is refused here, because seal would otherwise take the null as a request for
    // a NEW_TOKEN and return a token of the wrong type.
    if (odcid == nullptr) return -1;
    return seal(ctx, iv, peer, peer_len, expire, odcid, out, len);
}

int fnr_token_generate(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len, uint32_t expire,
                       uint8_t *out, size_t *len)
{
    return generate(ctx, peer, peer_len, expire, nullptr, out, len);
}

int fnr_token_generate_retry(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len, uint32_t expire,
                             const fnr_cid_t *odcid, uint8_t *out, size_t *len)
{
    if (odcid == nullptr) return -1;
    return generate(ctx, peer, peer_len, expire, odcid, out, len);
}

int fnr_token_decrypt(const fnr_token_ctx_t *ctx, const uint8_t *token, size_t token_len,
                      uint8_t out[FNR_TOKEN_DATA_MAX_LEN], size_t *out_len)
{
    fnr_log_t *log = ctx->log;
    // The minimum length must be established before the header byte is read and before the offsets
    // and tag length are subtracted further down.
    if (token == nullptr || token_len < FNR_TOKEN_MIN_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|token length too small|%uz|", static_cast<uint64_t>(token_len));
        return -1;
    }
    // The header is not under the tag, so it must agree with the length before it is trusted:
    // this also bounds what decryption writes to the 8 or 20 bytes the record has room for.
    // A Retry token adds the ODCID's length byte and at most 20 bytes to its family's length.
    const uint8_t hdr = token[FNR_TOKEN_HDR_OFFSET];
    const bool ipv6 = (hdr & FNR_TOKEN_HDR_IPV6) != 0;
    const bool retry = (hdr & FNR_TOKEN_HDR_RETRY) != 0;
    const size_t base = ipv6 ? FNR_TOKEN_IPV6_LEN : FNR_TOKEN_IPV4_LEN;
    // The first comparison protects the unsigned subtraction from wrapping. A Retry token of base
    // + 9 bytes leaves 8 for the ODCID and passes; base + 1 means an empty ODCID, and base + 22
    // leaves 21 and fails.
    const bool len_ok = retry ? token_len > base && token_len - base - 1 <= FNR_MAX_CID_LEN : token_len == base;
    if (!len_ok || (hdr & FNR_TOKEN_HDR_RESERVED) != 0) {
        fnr_log(FNR_LOG_ERROR, log, "|token length invalid|len:%uz|hdr:%ud|", static_cast<uint64_t>(token_len),
                static_cast<uint32_t>(hdr));
        return -1;
    }

    // The key is the one named in the token, not the engine's current index, so tokens sealed
    // under another index still open as long as that key remains in its place.
    const uint8_t *key = ctx->keys[hdr & FNR_TOKEN_HDR_KEY_MASK];
    const uint8_t *cipher = token + FNR_TOKEN_CIPHER_OFFSET;
    // What remains between the header and the trailing tag. The length check above has already
    // bounded it, so it fits in plain.
    const size_t cipher_len = token_len - FNR_TOKEN_CIPHER_OFFSET - FNR_TOKEN_TAG_LEN;
    const uint8_t *tag = token + token_len - FNR_TOKEN_TAG_LEN;

    cipher_ctx_ptr c(EVP_CIPHER_CTX_new());
    if (c == nullptr) {
        fnr_log(FNR_LOG_ERROR, log, "|decrypt token create cipher ctx error|");
        return -1;
    }
    // The token pointer is passed as the IV because the IV is the first field of the token.
    if (EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key, token) != 1) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_DecryptInit_ex failed|");
        return -1;
    }
    uint8_t plain[FNR_TOKEN_DATA_MAX_LEN - 1];
    int n = 0;
    if (retry && EVP_DecryptUpdate(c.get(), nullptr, &n, &hdr, 1) != 1) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_DecryptUpdate failed|");
        return -1;
    }
    if (EVP_DecryptUpdate(c.get(), plain, &n, cipher, static_cast<int>(cipher_len)) != 1 ||
        static_cast<size_t>(n) != cipher_len) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_DecryptUpdate failed|");
        return -1;
    }
    // The expected tag must be set before the finishing call, which does the comparison. OpenSSL
    // takes a non-const pointer for this request although it only reads the bytes, hence the cast.
    if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, FNR_TOKEN_TAG_LEN, const_cast<uint8_t *>(tag)) != 1) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_CIPHER_CTX_ctrl failed|");
        return -1;
    }
    int fin = 0;
    // This is where a changed token or a wrong key is detected. The plaintext is held in a local
    // buffer until then, so out receives nothing unless the tag matched.
    if (EVP_DecryptFinal_ex(c.get(), plain + n, &fin) != 1 || fin != 0) {
        fnr_log(FNR_LOG_ERROR, log, "|EVP_DecryptFinal_ex failed|");
        return -1;
    }
    // Puts the clear header back in front, so the result has the layout that encode_record
    // produced.
    out[0] = hdr;
    memcpy(out + 1, plain, cipher_len);
    *out_len = 1 + cipher_len;
    return 0;
}

int fnr_token_check(const fnr_token_ctx_t *ctx, const sockaddr *peer, uint32_t peer_len, uint64_t now_us,
                    const uint8_t *token, size_t token_len, fnr_token_status_t *status)
{
    fnr_log_t *log = ctx->log;
    // Cleared before the first check, so after a failure the caller sees default values rather
    // than those of an earlier token.
    if (status != nullptr) *status = fnr_token_status_t{};
    if (token_len > FNR_MAX_TOKEN_LEN) {
        fnr_log(FNR_LOG_ERROR, log, "|%uz exceed FNR_MAX_TOKEN_LEN|", static_cast<uint64_t>(token_len));
        return -1;
    }
    // An empty token is an ordinary case and is logged at info level, while one that cannot be
    // decrypted is logged as a warning. Both return -1.
    if (token == nullptr || token_len == 0) {
        fnr_log(FNR_LOG_INFO, log, "|token empty|");
        return -1;
    }
    uint8_t rec[FNR_TOKEN_DATA_MAX_LEN];
    size_t rec_len = 0;
    if (fnr_token_decrypt(ctx, token, token_len, rec, &rec_len) != 0) {
        fnr_log(FNR_LOG_WARN, log, "|token decrypt error|");
        return -1;
    }

    peer_ip_t ip{};
    // An unreadable peer address is not rejected at once; have_peer makes the address comparison
    // in either branch fail.
    const bool have_peer = peer_ip_of(peer, peer_len, &ip);
    char text[INET6_ADDRSTRLEN] = "";
    size_t addr_len;
    if ((rec[0] & FNR_TOKEN_HDR_IPV6) != 0) {
        addr_len = 16;
        // The decrypted length byte of the ODCID is compared with the real record length here,
        // something the token's outer length alone could not confirm.
        if (!record_len_ok(rec, rec_len, FNR_TOKEN_DATA_IPV6_LEN)) {
            fnr_log(FNR_LOG_WARN, log, "|token_len error|token_len:%ui|", static_cast<uint64_t>(rec_len));
            return -1;
        }
        if (!have_peer || !ip.ipv6 || memcmp(rec + 1, ip.addr, 16) != 0) {
            fnr_log(FNR_LOG_WARN, log, "|ipv6 not match|");
            return -1;
        }
    } else {
        addr_len = 4;
        if (!record_len_ok(rec, rec_len, FNR_TOKEN_DATA_IPV4_LEN)) {
            fnr_log(FNR_LOG_WARN, log, "|token_len error|token_len:%ui|", static_cast<uint64_t>(rec_len));
            return -1;
        }
        // The level is tested first so that the address is turned into text only when the line
        // will be logged. The text buffer has the IPv6 size because the peer may be of either
        // family here.
        if (have_peer && log != nullptr && log->log_level >= FNR_LOG_DEBUG) {
            inet_ntop(ip.ipv6 ? AF_INET6 : AF_INET, ip.addr, text, sizeof(text));
            fnr_log(FNR_LOG_DEBUG, log, "|peer_addr:%s|", text);
        }
        if (!have_peer || ip.ipv6 || memcmp(rec + 1, ip.addr, 4) != 0) {
            if (log != nullptr && log->log_level >= FNR_LOG_INFO) {
                inet_ntop(AF_INET, rec + 1, text, sizeof(text));
                fnr_log(FNR_LOG_INFO, log, "|ipv4 not match|token_addr:%s|", text);
            }
            return -1;
        }
    }

    // The expiry follows the address directly, at offset 5 for IPv4 and 17 for IPv6.
    const uint32_t expire = load_be32(rec + 1 + addr_len);
    const uint32_t now_s = now_seconds(now_us);
    // A token is still good during its expiry second: with expire 300 it passes at 300 and fails
    // at 301.
    if (expire < now_s) {
        fnr_log(FNR_LOG_INFO, log, "|token_expire|expire:%ud|now:%ui|", expire, static_cast<uint64_t>(now_s));
        return -1;
    }
    if (status != nullptr) {
        *status = fnr_token_status_t{};
        status->expire = expire;
        status->now_s = now_s;
        // The test above ensures expire is not below now_s, so the unsigned difference is the
        // number of seconds left. Exactly the threshold already asks for a renewal.
        status->renew = expire - now_s <= FNR_TOKEN_RENEW_THRESHOLD;
        if ((rec[0] & FNR_TOKEN_HDR_RETRY) != 0) {
            status->retry = true;
            status->odcid.cid_len = rec[1 + addr_len + 4];
            // record_len_ok has limited this length to FNR_MAX_CID_LEN and matched it to the
            // record size, so the copy stays within the decrypted bytes.
            memcpy(status->odcid.cid_buf, rec + 1 + addr_len + 5, status->odcid.cid_len);
        }
    }
    return 0;
}

// ---- on a connection -------------------------------------------------------------------------

int fnr_conn_generate_and_encrypt_token(fnr_conn_t *conn, uint8_t *out, uint32_t *len, uint32_t expire_be)
{
    const fnr_token_ctx_t ctx = conn_token_ctx(conn);
    // A null len becomes a capacity of 0, which generation rejects, so the store through len after
    // success is not reached with a null pointer.
    size_t n = len != nullptr ? *len : 0;
    // expire_be arrives in network byte order and is turned back here, since encode_record does
    // its own conversion. Passing a host-order value would store a byte-swapped expiry on
    // little-endian machines.
    if (fnr_token_generate(&ctx, conn_peer(conn), conn->peer_addrlen, ntohl(expire_be), out, &n) != 0) return -1;
    *len = static_cast<uint32_t>(n);
    return 0;
}

int fnr_conn_gen_token(fnr_conn_t *conn, uint8_t *out, uint32_t *len)
{
    const uint32_t expire = fnr_token_expiry(fnr_clock_now(), FNR_TOKEN_NEW_TOKEN_LIFETIME);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|expire:%ud|", expire);
    return fnr_conn_generate_and_encrypt_token(conn, out, len, htonl(expire));
}

int fnr_conn_gen_retry_token(fnr_conn_t *conn, uint8_t *out, uint32_t *len)
{
    const uint32_t expire = fnr_token_expiry(fnr_clock_now(), FNR_TOKEN_RETRY_LIFETIME);
    const fnr_token_ctx_t ctx = conn_token_ctx(conn);
    size_t n = len != nullptr ? *len : 0;
    // The client's original destination ID is sealed into the token, so that a later connection
    // can recover it through adopt_retry without this one keeping any state.
    if (fnr_token_generate_retry(&ctx, conn_peer(conn), conn->peer_addrlen, expire, &conn->orig_dcid, out, &n) != 0) {
        return -1;
    }
    *len = static_cast<uint32_t>(n);
    return 0;
}

int fnr_conn_decrypt_token(fnr_conn_t *conn, uint8_t out[FNR_TOKEN_DATA_MAX_LEN], uint32_t *out_len,
                           const uint8_t *token, uint32_t token_len)
{
    const fnr_token_ctx_t ctx = conn_token_ctx(conn);
    size_t n = 0;
    if (fnr_token_decrypt(&ctx, token, token_len, out, &n) != 0) return -1;
    *out_len = static_cast<uint32_t>(n);
    return 0;
}

namespace {

// Checks the token against the connection's current peer address and the clock. A token near its
// expiry still passes, but sets the flag that makes fnr_conn_server_needs_new_token ask for a
// replacement.
int check_token(fnr_conn_t *conn, const uint8_t *token, uint32_t token_len, fnr_token_status_t &st)
{
    const fnr_token_ctx_t ctx = conn_token_ctx(conn);
    if (fnr_token_check(&ctx, conn_peer(conn), conn->peer_addrlen, fnr_clock_now(), token, token_len, &st) != 0) {
        return -1;
    }
    if (st.renew) {
        conn->conn_flag |= FNR_CONN_FLAG_UPDATE_NEW_TOKEN;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|new token|expire:%ud|now:%ui|delta:%ud|", st.expire,
                static_cast<uint64_t>(st.now_s), FNR_TOKEN_RENEW_THRESHOLD);
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|pass|");
    return 0;
}

// A valid Retry token on a connection that sent no Retry itself: the Retry came from an earlier
// connection of this engine, destroyed when it was sent. The client's Initial now goes to the
// Retry's SCID; its first destination ID comes back in the token. Both feed the transport
// parameters (original_destination_connection_id, retry_source_connection_id), and the Retry's
// SCID keys the Initial secrets.
void adopt_retry(fnr_conn_t *conn, const fnr_cid_t &odcid)
{
    // If this connection already carries the flag, its IDs are left alone; running the swap again
    // would overwrite retry_scid with the client's original ID.
    if ((conn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) != 0) return;
    // The copy must come first: orig_dcid currently holds the ID the Initial was sent to, and the
    // next two lines replace it with the one from the token.
    fnr_cid_copy(&conn->retry_scid, &conn->orig_dcid);
    fnr_cid_init_zero(&conn->orig_dcid);
    fnr_cid_assign(&conn->orig_dcid, odcid.cid_buf, odcid.cid_len);
    // Marks the connection as if it had sent the Retry itself, which also keeps a second call from
    // repeating the swap.
    conn->conn_flag |= FNR_CONN_FLAG_RETRY_PACKET_SENT;
}

} // namespace

int fnr_conn_check_token(fnr_conn_t *conn, const uint8_t *token, uint32_t token_len)
{
    // The status is dropped, so a Retry token is reported as valid here without its ODCID being
    // adopted; fnr_conn_server_token_decide does that step.
    fnr_token_status_t st{};
    return check_token(conn, token, token_len, st);
}

fnr_token_action_t fnr_conn_server_token_decide(fnr_conn_t *conn, const fnr_cid_t *scid, const uint8_t *token,
                                                uint32_t token_len)
{
    // Once a token has been accepted, later calls pass without looking at the token they bring, so
    // validation and adoption happen once per connection.
    if ((conn->conn_flag & FNR_CONN_FLAG_TOKEN_OK) != 0) return FNR_TOKEN_ACTION_PASS;
    fnr_token_status_t st{};
    if (check_token(conn, token, token_len, st) == 0) {
        if (st.retry) adopt_retry(conn, st.odcid);
        conn->conn_flag |= FNR_CONN_FLAG_TOKEN_OK;
        return FNR_TOKEN_ACTION_PASS;
    }
    // Draft-29 connections skip Retry.
    if (conn->version != 1) return FNR_TOKEN_ACTION_CONTINUE;
    // Takes the smaller of the stored length and the distance to a terminator within the array, so
    // the log call gets a length that does not run past addr_str.
    const size_t text_len = std::min<size_t>(conn->addr_str_len, strnlen(conn->addr_str, sizeof(conn->addr_str)));
    fnr_log(FNR_LOG_INFO, conn->log, "|check_token fail|conn:%p|%*s|", static_cast<void *>(conn),
            static_cast<uint64_t>(text_len), conn->addr_str);
    // A connection that has already been through a Retry must present a valid token. Dropping
    // here, before the callback is asked, prevents a second Retry.
    if ((conn->conn_flag & FNR_CONN_FLAG_RETRY_PACKET_SENT) != 0) return FNR_TOKEN_ACTION_DROP;
    if (conn->retry_declined != 0) return FNR_TOKEN_ACTION_CONTINUE;   // asked before it was made
    // The application decides last, and only a return value of 1 leads to a Retry. Without a
    // callback, or with any other answer, the handshake goes on with the address unvalidated by a
    // token.
    fnr_retry_decide_pt decide = conn->transport_cbs.retry_decide;
    if (decide != nullptr && decide(conn->engine, conn, scid, conn->user_data) == 1) return FNR_TOKEN_ACTION_RETRY;
    return FNR_TOKEN_ACTION_CONTINUE;
}

bool fnr_conn_server_needs_new_token(const fnr_conn_t *conn)
{
    const uint64_t f = conn->conn_flag;
    // True when no token has been accepted on this connection, or when the accepted one was close
    // enough to its expiry for check_token to request a new one.
    return (f & FNR_CONN_FLAG_TOKEN_OK) == 0 || (f & FNR_CONN_FLAG_UPDATE_NEW_TOKEN) != 0;
}
