// The QUIC key schedule (RFC 9001 sections 5.1, 5.2, 5.8 and 6): HKDF-Expand-Label, the
// keys of a traffic secret, the Initial secrets of a connection ID, the next 1-RTT key phase
// and the Retry integrity tag.
//
// Versions are the stack's version index: 0 none settled, 1 QUIC version 1, 2 draft-29.
#pragma once

#include <openssl/digest.h>

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_types.h"
#include "quic/tls/crypto.h"

#define FNR_INITIAL_SECRET_LEN 32
#define FNR_INITIAL_SALT_LEN 20
#define FNR_RETRY_INTEGRITY_TAG_LEN 16
#define FNR_RETRY_KEY_LEN 16
#define FNR_RETRY_NONCE_LEN 12
// Largest Retry packet (without its tag) fnr_retry_integrity_tag accepts.
#define FNR_RETRY_PACKET_MAX 1500

// Labels, used with the "tls13 " prefix and an empty context.
#define FNR_LABEL_KEY "quic key"
#define FNR_LABEL_IV "quic iv"
#define FNR_LABEL_HP "quic hp"
#define FNR_LABEL_KU "quic ku"
#define FNR_LABEL_CLIENT_IN "client in"
#define FNR_LABEL_SERVER_IN "server in"

// fnr_crypto_hkdf_expand_label: out = HKDF-Expand(secret, HkdfLabel, out_len) with the
// TLS 1.3 HkdfLabel (length, "tls13 " + label, empty context) under md. 0, or -741 for a
// label longer than 249 bytes, an output longer than 65535 bytes or an HKDF failure.
[[nodiscard]] int fnr_crypto_hkdf_expand_label(uint8_t *out, size_t out_len, const uint8_t *secret,
                                               size_t secret_len, const uint8_t *label,
                                               size_t label_len, const EVP_MD *md);

// fnr_crypto_hkdf_extract: out = HKDF-Extract(salt, secret) under md. *out_len holds the
// room at out on entry and the digest length on return. 0, or -741 (also for too little
// room).
[[nodiscard]] int fnr_crypto_hkdf_extract(uint8_t *out, size_t *out_len, const uint8_t *secret,
                                          size_t secret_len, const uint8_t *salt, size_t salt_len,
                                          const EVP_MD *md);

// fnr_crypto_hkdf_expand: out = HKDF-Expand(prk, info, out_len) under md. 0, or -741.
[[nodiscard]] int fnr_crypto_hkdf_expand(uint8_t *out, size_t out_len, const uint8_t *prk,
                                         size_t prk_len, const uint8_t *info, size_t info_len,
                                         const EVP_MD *md);

// fnr_crypto_derive_keys: derives the key ("quic key"), IV ("quic iv", max(8, nonce length))
// and header-protection key ("quic hp") of secret and installs them for direction
// (FNR_CRYPTO_RX or FNR_CRYPTO_TX) in the current key phase, with a fresh AEAD context and
// header-protection key schedule and a zero sealed-packet count. Nothing is replaced unless
// everything was derived. 0; -700 for a bad direction; -741 for a derivation or context
// failure.
[[nodiscard]] int fnr_crypto_derive_keys(fnr_crypto_t *crypto, const uint8_t *secret,
                                         size_t secret_len, uint32_t direction);

// fnr_crypto_save_application_traffic_secret_0: keeps a copy of the 1-RTT traffic secret in
// direction's slot of the current phase, the start of every later key update. 0; -700 for a
// bad direction or a secret longer than 64 bytes.
[[nodiscard]] int fnr_crypto_save_application_traffic_secret_0(fnr_crypto_t *crypto,
                                                               const uint8_t *secret,
                                                               size_t secret_len,
                                                               uint32_t direction);

// fnr_crypto_derive_initial_secret: the client and server Initial secrets of the connection
// ID under salt (HKDF-Extract with SHA-256, then "client in" / "server in"). 0, or -741.
[[nodiscard]] int fnr_crypto_derive_initial_secret(uint8_t *client_secret, size_t client_len,
                                                   uint8_t *server_secret, size_t server_len,
                                                   const uint8_t *cid, size_t cid_len,
                                                   const uint8_t *salt, size_t salt_len);

// fnr_crypto_initial_salt: the 20-byte Initial salt of a version index (index 0: 20 zero
// bytes), or none for an index without one.
[[nodiscard]] const uint8_t *fnr_crypto_initial_salt(uint32_t version_index);

// fnr_crypto_derive_and_install_initial_keys: installs the Initial keys of the version and
// connection ID in an AES-128-GCM object: a client sends with the client secret and receives
// with the server secret, a server the other way round. Replaces keys already there (a
// Retry). 0; -700 for an object of another cipher; -741 for an index without a salt or a
// derivation failure. The TLS instance's fnr_tls_derive_and_install_initial_keys runs this.
[[nodiscard]] int fnr_crypto_derive_and_install_initial_keys(fnr_crypto_t *crypto, bool is_server,
                                                             uint32_t version_index,
                                                             const uint8_t *dcid,
                                                             size_t dcid_len);

// fnr_crypto_derive_updated_keys: derives the next key phase of direction: secret' =
// HKDF-Expand-Label(secret, "quic ku"), and its key and IV, into the slot of the phase that
// is not current. Header-protection keys and the current phase stay. 0; -700 for a bad
// direction; -744 without a current secret or for a derivation failure.
[[nodiscard]] int fnr_crypto_derive_updated_keys(fnr_crypto_t *crypto, uint32_t direction);

// fnr_tls_cal_retry_integrity_tag: the Retry Integrity Tag of a pseudo-packet (ODCID length,
// ODCID, Retry packet without its tag): an AES-128-GCM seal of nothing under the version's
// Retry key and nonce with the pseudo-packet as associated data. Writes 16 bytes. 0; -700
// for a version index without a Retry key or less than 16 bytes of room; -730 when the
// temporary protection object cannot be made; the seal's code otherwise.
[[nodiscard]] int fnr_tls_cal_retry_integrity_tag(fnr_log_t *log, const uint8_t *pseudo_packet,
                                                  size_t pseudo_len, uint8_t *out,
                                                  size_t out_cap, size_t *written,
                                                  uint32_t version_index);

// fnr_retry_integrity_tag: builds the pseudo-packet of odcid and a Retry packet (from its
// first byte up to the tag, len bytes) and writes its 16-byte tag to out16. 0; -700 for a
// version index without a Retry key, an ODCID longer than 20 bytes or a Retry packet longer
// than FNR_RETRY_PACKET_MAX; the codes of fnr_tls_cal_retry_integrity_tag.
[[nodiscard]] int fnr_retry_integrity_tag(uint32_t version_index, const fnr_cid_t *odcid,
                                          const uint8_t *retry_packet_without_tag, size_t len,
                                          uint8_t out16[FNR_RETRY_INTEGRITY_TAG_LEN]);
