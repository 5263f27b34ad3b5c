// Packet protection of one encryption level (RFC 9001 sections 5.3, 5.4 and 6).
//
// An fnr_crypto_t binds a TLS 1.3 cipher suite to an AEAD, a header-protection cipher and a
// digest, and holds the keys of both directions for both 1-RTT key phases (the other levels
// use slot 0 only). The TLS instance owns one per encryption level; key derivation
// (quic/tls/key_derivation.h) writes keys into it; the packet code seals and opens through it.
//
// Besides the RFC framing this object keeps three things the connection needs to follow the
// RFC's rules on keys:
// - Nonces carry a path field: the path ID XORed into the 4 bytes before the packet number,
//   so that the per-path packet-number spaces of multipath never reuse a nonce. Path 0 gives
//   the plain RFC 9001 nonce.
// - A count of packets sealed under each send key. AES-GCM keys must not protect more than
//   2^23 packets (RFC 9001 section 6.6): fnr_crypto_confidentiality_limit_near() tells the
//   connection to start a key update well before that, and a seal at the limit is refused.
// - The receive-side key-phase decision (fnr_crypto_classify_rx_phase). A phase bit that
//   differs from the current phase means either a late packet of the previous phase or the
//   peer's next phase. Packet numbers can tell them apart only within one packet-number
//   space, and with multipath every path has its own, so the object remembers, per path, the
//   lowest packet number that opened in the current phase.
//
// Not thread-safe: one connection uses it from one thread.
#pragma once

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/digest.h>

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_types.h"

// TLS 1.3 cipher suite ids as BoringSSL reports them; 0 is the null cipher (no protection).
#define FNR_CIPHER_ID_NULL 0u
#define FNR_CIPHER_ID_AES_128_GCM 0x03001301u
#define FNR_CIPHER_ID_AES_256_GCM 0x03001302u
#define FNR_CIPHER_ID_CHACHA20_POLY1305 0x03001303u

#define FNR_CRYPTO_MAX_KEY_LEN 64      // every key, IV, header-protection key and secret
#define FNR_CRYPTO_HP_MASK_LEN 5
#define FNR_CRYPTO_HP_SAMPLE_LEN 16
#define FNR_CRYPTO_HP_SAMPLE_OFFSET 4  // the sample starts 4 bytes after the packet number
#define FNR_CRYPTO_HP_MIN_LEFT 20      // bytes needed from the packet number to the end
#define FNR_CRYPTO_NULL_TAG_LEN 16
#define FNR_CRYPTO_MP_MIN_NONCE_LEN 12

// Key directions.
#define FNR_CRYPTO_RX 0u
#define FNR_CRYPTO_TX 1u

// AES-GCM confidentiality limit in packets per key (RFC 9001 section 6.6).
#define FNR_CRYPTO_AES_GCM_CONFIDENTIALITY_LIMIT (uint64_t{1} << 23)

// Paths whose receive key-phase state is tracked at once; further paths fall back to the
// path-independent rule (see fnr_crypto_classify_rx_phase).
#define FNR_CRYPTO_PHASE_PATHS 32

struct fnr_crypto_t;

// AEAD seal/open slot: ctx is the key's AEAD context (none for the null cipher). Writes at
// most cap bytes to out and the count to *written. 0, or -736 (seal) / -737 (open) on an AEAD
// failure, -700 without a context, -732 when the null cipher's output is too small.
using fnr_aead_crypt_pt = int (*)(const EVP_AEAD_CTX *ctx, uint8_t *out, size_t *written,
                                  size_t cap, const uint8_t *nonce, size_t nonce_len,
                                  const uint8_t *in, size_t in_len, const uint8_t *ad,
                                  size_t ad_len);

// AEAD descriptor of a suite.
struct fnr_aead_t {
    const EVP_AEAD *aead;  // none for the null cipher
    size_t key_len;
    size_t nonce_len;
    size_t tag_len;
    fnr_aead_crypt_pt seal;
    fnr_aead_crypt_pt open;
};

// Header-protection key of one direction. aes holds the key schedule of the AES suites.
struct fnr_hp_key_t {
    uint8_t key[FNR_CRYPTO_MAX_KEY_LEN];
    size_t key_len;
    AES_KEY aes;
    bool aes_ready;
};

// Header-protection mask slot: encrypts 5 zero bytes under the sample with the key. Writes
// at most cap bytes of mask and the count to *written. 0, -700 for a missing key schedule or
// a bad ChaCha20 key or sample length, -732 when the null cipher's output is too small.
using fnr_hp_mask_pt = int (*)(const fnr_hp_key_t *key, const uint8_t *sample,
                               size_t sample_len, uint8_t *mask, size_t cap, size_t *written);

// Header-protection descriptor of a suite.
struct fnr_hp_cipher_t {
    unsigned aes_bits;  // 128 or 256 for the AES suites, 0 for ChaCha20 and the null cipher
    size_t key_len;
    size_t sample_len;
    fnr_hp_mask_pt mask;
};

// Packet-protection keys of one direction and one key phase.
struct fnr_crypto_key_t {
    uint8_t key[FNR_CRYPTO_MAX_KEY_LEN];
    size_t key_len;
    uint8_t iv[FNR_CRYPTO_MAX_KEY_LEN];
    size_t iv_len;
    EVP_AEAD_CTX *aead_ctx;
    uint8_t secret[FNR_CRYPTO_MAX_KEY_LEN];  // the 1-RTT traffic secret of this slot
    size_t secret_len;
    uint64_t sealed;  // packets sealed under this key (send keys only)
};

// The lowest packet number that opened on one path in the current receive key phase.
struct fnr_rx_phase_path_t {
    uint64_t path_id;
    uint64_t lowest_pn;
};

struct fnr_crypto_t {
    fnr_aead_t aead;
    fnr_hp_cipher_t hp_cipher;
    const EVP_MD *md;  // HKDF digest of the suite
    fnr_crypto_key_t rx_keys[2];  // indexed by key phase
    fnr_crypto_key_t tx_keys[2];
    fnr_hp_key_t rx_hp;  // header-protection keys do not change with key updates
    fnr_hp_key_t tx_hp;
    fnr_log_t *log;
    uint32_t key_phase;  // the current slot, 0 or 1
    uint32_t cipher_id;
    fnr_rx_phase_path_t rx_phase_paths[FNR_CRYPTO_PHASE_PATHS];
    size_t rx_phase_path_count;
};

// What a received 1-RTT packet's key phase bit means (fnr_crypto_classify_rx_phase).
enum fnr_rx_key_phase_t : uint32_t {
    FNR_RX_PHASE_CURRENT = 0,   // the current phase: open with the current keys
    FNR_RX_PHASE_PREVIOUS = 1,  // a late packet of the previous phase: open with the old keys
                                // (while they are kept) and change nothing
    FNR_RX_PHASE_NEXT = 2,      // the peer's next phase: derive the next receive keys unless
                                // an update is already under way, then open; a packet that
                                // opens completes the update
};

// fnr_crypto_create: makes the protection object of cipher_id (see FNR_CIPHER_ID_*) with both
// key phases empty and key phase 0; log may be null. Gives none for an unknown id ("|not
// supoort cipher_id|...|") or when memory runs out.
[[nodiscard]] fnr_crypto_t *fnr_crypto_create(uint32_t cipher_id, fnr_log_t *log);

// fnr_crypto_destroy: wipes and frees every key, IV, secret and context, then the object.
// Accepts none.
void fnr_crypto_destroy(fnr_crypto_t *crypto);

// fnr_crypto_is_key_ready: true when the current phase's key and IV of direction
// (FNR_CRYPTO_RX or FNR_CRYPTO_TX) and that direction's header-protection key are installed.
[[nodiscard]] bool fnr_crypto_is_key_ready(const fnr_crypto_t *crypto, uint32_t direction);

// fnr_crypto_aead_tag_len: the suite's tag length (16 for every suite, the null one included).
[[nodiscard]] size_t fnr_crypto_aead_tag_len(const fnr_crypto_t *crypto);

// fnr_crypto_make_nonce: writes iv_len bytes: the IV, its last 8 bytes XOR the packet number
// and the 4 bytes before them XOR path_id (both most significant byte first). An IV shorter
// than 12 bytes gets no path field. iv_len is at least 8.
void fnr_crypto_make_nonce(const uint8_t *iv, size_t iv_len, uint64_t pkt_num, uint32_t path_id,
                           uint8_t *nonce);

// fnr_crypto_check_hp_sample: 0 when at least 20 bytes lie from pktno to end (the packet
// number plus the 16-byte sample that starts 4 bytes after it); else -604.
[[nodiscard]] int fnr_crypto_check_hp_sample(const fnr_crypto_t *crypto, const uint8_t *pktno,
                                             const uint8_t *end);

// fnr_crypto_encrypt_header: applies header protection in place. first is the packet's first
// byte, pktno the start of its packet number, end the end of the sealed packet; the packet
// number length comes from the unprotected first byte. A short header (pkt_type
// FNR_PTYPE_SHORT_HEADER) masks the low 5 bits of the first byte, a long header the low 4.
// 0; -604 when the packet number or the sample runs past end; -621 without a send
// header-protection key or when the mask cannot be made.
[[nodiscard]] int fnr_crypto_encrypt_header(fnr_crypto_t *crypto, uint32_t pkt_type, uint8_t *first,
                                            uint8_t *pktno, uint8_t *end);

// fnr_crypto_decrypt_header: removes header protection in place (the same arguments); the
// packet number length comes from the unmasked first byte. 0; -604 when the sample runs past
// end; -737 without a receive header-protection key or when the mask cannot be made.
[[nodiscard]] int fnr_crypto_decrypt_header(fnr_crypto_t *crypto, uint32_t pkt_type, uint8_t *first,
                                            uint8_t *pktno, uint8_t *end);

// fnr_crypto_encrypt_payload: seals in (in_len bytes) under the send keys of key_phase (0 or
// 1; the 1-RTT phase bit, 0 at the other levels) with the nonce of pkt_num and path_id, and
// the header ad as associated data. Writes in_len + tag length bytes to out (out may equal
// in) and counts the packet against the key's confidentiality limit. 0, or -736 for missing
// keys, a key at its confidentiality limit, too little room or a seal failure.
[[nodiscard]] int fnr_crypto_encrypt_payload(fnr_crypto_t *crypto, uint64_t pkt_num,
                                             uint32_t key_phase, uint32_t path_id,
                                             const uint8_t *ad, size_t ad_len, const uint8_t *in,
                                             size_t in_len, uint8_t *out, size_t out_cap,
                                             size_t *written);

// fnr_crypto_decrypt_payload: opens in (ciphertext and tag) under the receive keys of
// key_phase; writes in_len - tag length bytes to out (out may equal in). 0, or -737 for
// missing keys or a packet that fails to open; on failure out's contents are undefined.
[[nodiscard]] int fnr_crypto_decrypt_payload(fnr_crypto_t *crypto, uint64_t pkt_num,
                                             uint32_t key_phase, uint32_t path_id,
                                             const uint8_t *ad, size_t ad_len, const uint8_t *in,
                                             size_t in_len, uint8_t *out, size_t out_cap,
                                             size_t *written);

// fnr_crypto_discard_old_keys: wipes both directions' keys, IVs, contexts and secrets of the
// phase that is not current. Header-protection keys stay.
void fnr_crypto_discard_old_keys(fnr_crypto_t *crypto);

// fnr_crypto_has_keys: true when direction has packet-protection keys in slot key_phase.
[[nodiscard]] inline bool fnr_crypto_has_keys(const fnr_crypto_t *crypto, uint32_t direction,
                                              uint32_t key_phase) {
    if (direction > FNR_CRYPTO_TX || key_phase > 1) {
        return false;
    }
    const fnr_crypto_key_t &k =
        direction == FNR_CRYPTO_TX ? crypto->tx_keys[key_phase] : crypto->rx_keys[key_phase];
    return k.key_len > 0 && k.iv_len > 0;
}

// fnr_crypto_set_key_phase: makes key_phase (0 or 1) current; called when a phase change is
// confirmed. A change of phase forgets the per-path receive phase state. 0, or -700 for a
// phase other than 0 or 1.
[[nodiscard]] int fnr_crypto_set_key_phase(fnr_crypto_t *crypto, uint32_t key_phase);

// fnr_crypto_aead_encrypt: one-shot seal with a key the caller gives (a temporary AEAD
// context of the suite is made and freed around it); used for the Retry integrity tag.
// 0; -700 when the context cannot be made; -736 (or -732 for the null cipher) on failure.
[[nodiscard]] int fnr_crypto_aead_encrypt(fnr_crypto_t *crypto, const uint8_t *plaintext,
                                          size_t plaintext_len, const uint8_t *key,
                                          size_t key_len, const uint8_t *nonce, size_t nonce_len,
                                          const uint8_t *ad, size_t ad_len, uint8_t *out,
                                          size_t out_cap, size_t *written);

// fnr_crypto_check_mp_nonce_len: -8 when check is requested and nonce_len is below 12 (the
// path field needs 4 bytes before the 8 packet-number bytes), else 0.
[[nodiscard]] int fnr_crypto_check_mp_nonce_len(bool check, size_t nonce_len);

// fnr_crypto_aead_integrity_limit: failed openings a connection tolerates under cipher_id:
// 2^52 for the AES-GCM suites, 2^36 for every other id.
[[nodiscard]] uint64_t fnr_crypto_aead_integrity_limit(uint32_t cipher_id);

// fnr_crypto_integrity_result: the result of a failed opening, given the connection's count
// of failed openings including this one: -622 while the count is at most the cipher's
// integrity limit, -623 beyond it (the connection must then close with AEAD_LIMIT_REACHED).
[[nodiscard]] int fnr_crypto_integrity_result(uint32_t cipher_id, uint64_t failed_opens);

// fnr_crypto_confidentiality_limit: packets one key of cipher_id may seal: 2^23 for the
// AES-GCM suites, unbounded (UINT64_MAX) for ChaCha20-Poly1305 and the null cipher.
[[nodiscard]] uint64_t fnr_crypto_confidentiality_limit(uint32_t cipher_id);

// fnr_crypto_sealed_packets: packets sealed under the current send key.
[[nodiscard]] uint64_t fnr_crypto_sealed_packets(const fnr_crypto_t *crypto);

// fnr_crypto_confidentiality_limit_near: true once the current send key has sealed three
// quarters of its confidentiality limit (2^23 - 2^21 packets under AES-GCM). The connection
// then starts a key update as soon as the RFC's conditions allow (a packet of the phase
// acknowledged, 3 PTO since the last update), whatever its configured packet threshold; the
// remaining quarter covers that wait. A key that reaches the limit seals nothing more.
[[nodiscard]] bool fnr_crypto_confidentiality_limit_near(const fnr_crypto_t *crypto);

// fnr_crypto_classify_rx_phase: decides, before opening, what the key phase bit of a
// 1-RTT packet on path_id (0 without multipath) with packet number pkt_num means, given
// whether the last key update is confirmed (both directions in the same phase).
// - bit equal to the current phase: CURRENT;
// - update not confirmed (next receive keys already derived): NEXT;
// - the path has opened a packet of the current phase: NEXT when pkt_num is above the lowest
//   such number, else PREVIOUS (within one path's number space the previous phase's packets
//   all lie below the current phase's, the next phase's above);
// - otherwise: PREVIOUS while the previous phase's receive keys are kept, else NEXT.
[[nodiscard]] fnr_rx_key_phase_t fnr_crypto_classify_rx_phase(const fnr_crypto_t *crypto,
                                                              uint64_t path_id, uint64_t pkt_num,
                                                              uint32_t phase_bit,
                                                              bool update_confirmed);

// fnr_crypto_record_rx_phase: notes a 1-RTT packet that opened; call it after any phase
// change the packet caused. A packet of the current phase lowers its path's lowest packet
// number; others are ignored.
void fnr_crypto_record_rx_phase(fnr_crypto_t *crypto, uint64_t path_id, uint64_t pkt_num,
                                uint32_t phase_bit);

// fnr_crypto_free_key: wipes one key slot and frees its context (used by key derivation).
void fnr_crypto_free_key(fnr_crypto_key_t *key);
