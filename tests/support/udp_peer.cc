/*
 * Drives one QUIC engine, client or server, over a UDP socket for tests, and records what happens.
 * EventLoop polls the sockets of its peers and calls on_readable, on_writable and on_timer, which
 * feed the engine. The engine answers through the PeerCallbacks trampolines, which update
 * per-connection and per-stream state and hand outgoing datagrams back to the peer for sending.
 * Payloads come from a pattern computable at both ends, so a receiver can check bytes without a
 * copy of the source. WireTap sees the datagrams in both directions and, once given key log lines,
 * decrypts short-header packets to count their frames.
 */
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/hkdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quic/common/clock.h"
#include "quic/tls/tls_ctx.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_connect.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/datagram.h"
#include "tunnel/udp_batch.h"
#include "quic/transport/engine.h"
#include "quic/transport/frame_any.h"
#include "quic/transport/stream.h"
#include "tests/support/impair_relay.h"
#include "tests/support/peer_engine.h"

namespace halyx::test {

// Microseconds of the monotonic clock, rounded down: 2 s and 5999 ns give 2000005. Timer deadlines
// and EventLoop timeouts are all compared on this scale, and changes to the wall clock do not move
// them.
uint64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {

// Every step can be undone (xor with a right shift, multiplication by an odd constant), so two
// different inputs never give the same output. The pattern generator leans on this to keep
// neighbouring words apart.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// ---- key log and packet protection of the tap ------------------------------------------------

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Needs an even number of digits. On a bad digit it returns false with the bytes decoded so far
// left in out, so callers must look at the result before using the vector.
bool from_hex(const std::string &s, std::vector<uint8_t> *out) {
    if (s.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_val(s[i]), lo = hex_val(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expand_label(const EVP_MD *md, const std::vector<uint8_t> &secret, const char *label, uint8_t *out,
                  size_t out_len) {
    // Layout: two bytes of output length, one byte of label length counting the "tls13 " prefix,
    // the prefixed label, then a zero context length. For "quic iv" with 12 output bytes this is
    // 00 0c, 0d, 13 label bytes and 00, which makes 17 bytes, the 10 + label_len passed below.
    uint8_t info[64];
    size_t label_len = strlen(label);
    if (label_len + 10 > sizeof(info)) return false;
    info[0] = static_cast<uint8_t>(out_len >> 8);
    info[1] = static_cast<uint8_t>(out_len);
    info[2] = static_cast<uint8_t>(6 + label_len);
    memcpy(info + 3, "tls13 ", 6);
    memcpy(info + 9, label, label_len);
    info[9 + label_len] = 0;  // empty context
    return HKDF_expand(out, out_len, md, secret.data(), secret.size(), info, 10 + label_len) == 1;
}

// Reads a QUIC varint; 0 bytes consumed when truncated.
size_t read_varint(const uint8_t *p, const uint8_t *end, uint64_t *v) {
    if (p >= end) return 0;
    // The top two bits of the first byte choose a length of 1, 2, 4 or 8 bytes and the other six
    // start the value. Bytes 41 05 give n = 2, then x = 1, then 1 * 256 + 5 = 261.
    size_t n = size_t{1} << (p[0] >> 6);
    if (static_cast<size_t>(end - p) < n) return 0;
    uint64_t x = p[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) x = (x << 8) | p[i];
    *v = x;
    return n;
}

// RFC 9000 A.3.
uint64_t decode_pn(uint64_t largest, uint64_t truncated, unsigned bits) {
    // Picks the number nearest to the expected one whose low bits match. With largest 1000 and the
    // 8-bit value 5, expected is 1001 and the candidate 773; 773 + 128 is not above 1001, so the
    // result is 1029. With largest 1030 and value 250, the candidate 1274 lies more than 128 above
    // 1031, so a late packet is read as 1018.
    uint64_t expected = largest + 1;
    uint64_t win = uint64_t{1} << bits;
    uint64_t hwin = win / 2;
    uint64_t mask = win - 1;
    uint64_t candidate = (expected & ~mask) | truncated;
    // The bound near 2^62 keeps the result inside the packet number space, and the check on the
    // next line keeps the subtraction from going below zero.
    if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
}

}  // namespace

// Each byte depends only on the stream ID and its absolute offset, so sender and receiver may cut
// the stream at different places and still agree. Offset 13, for example, is byte 5 of word 1 (13
// >> 3 = 1, 13 & 7 = 5), whichever call produces it.
void pattern_fill(uint64_t stream_id, uint64_t offset, uint8_t *out, size_t len) {
    uint64_t seed = splitmix64(stream_id * 0x100000001b3ULL + 7);
    size_t i = 0;
    while (i < len) {
        uint64_t pos = offset + i;
        uint64_t word = splitmix64(seed ^ (pos >> 3));
        // Only the first word can start in its middle; the following ones begin at byte 0 because
        // the inner loop runs up to a word boundary or to the end of the buffer.
        size_t in_word = pos & 7;
        while (in_word < 8 && i < len) {
            out[i++] = static_cast<uint8_t>(word >> (in_word * 8));
            ++in_word;
        }
    }
}

std::string sha256_hex(const uint8_t digest[SHA256_DIGEST_LENGTH]) {
    static const char *hx = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        s += hx[digest[i] >> 4];
        s += hx[digest[i] & 15];
    }
    return s;
}

// ---- WireTap ---------------------------------------------------------------------------------

struct WireTap::Keys {
    // One candidate set of packet keys for one direction. It owns an AEAD context that is cleaned
    // up exactly once, which is why WireTap holds these through shared pointers instead of copying
    // them.
    enum Kind { aes128, aes256, chacha } kind = aes128;
    uint8_t iv[12] = {};
    uint8_t hp[32] = {};
    EVP_AEAD_CTX aead{};
    // Set only after EVP_AEAD_CTX_init succeeds, so that the destructor does not clean up a
    // context that was not set up.
    bool aead_ok = false;
    AES_KEY hp_aes{};
    uint64_t largest = 0;
    // False until a packet number is known, by hint or by decryption. Until then open_short takes
    // the truncated number as the full one.
    bool any = false;
    ~Keys() {
        if (aead_ok) EVP_AEAD_CTX_cleanup(&aead);
    }
    // Derives the five header protection bytes from a 16-byte ciphertext sample. ChaCha20 reads
    // the first four bytes as a little-endian block counter and the other twelve as nonce, and
    // encrypts zeros to get the bare keystream; AES encrypts the sample as one block and keeps its
    // first five bytes.
    bool mask(const uint8_t *sample, uint8_t out[5]) const {
        if (kind == chacha) {
            uint32_t counter = static_cast<uint32_t>(sample[0]) | (static_cast<uint32_t>(sample[1]) << 8) |
                               (static_cast<uint32_t>(sample[2]) << 16) | (static_cast<uint32_t>(sample[3]) << 24);
            const uint8_t zeros[5] = {};
            CRYPTO_chacha_20(out, zeros, 5, hp, sample + 4, counter);
            return true;
        }
        uint8_t block[16];
        AES_encrypt(sample, block, &hp_aes);
        memcpy(out, block, 5);
        return true;
    }
};

// A key log line is a label, the client random and the secret in hex, separated by single spaces.
// Only the first application secrets of each side are used, so handshake and 0-RTT lines are
// ignored. Key sets are added, not replaced: those of several connections stay side by side and
// open_short tries them in turn.
void WireTap::keylog_line(const char *line) {
    std::string s(line);
    size_t a = s.find(' ');
    if (a == std::string::npos) return;
    size_t b = s.find(' ', a + 1);
    if (b == std::string::npos) return;
    std::string label = s.substr(0, a);
    bool client_secret;
    if (label == "CLIENT_TRAFFIC_SECRET_0") {
        client_secret = true;
    } else if (label == "SERVER_TRAFFIC_SECRET_0") {
        client_secret = false;
    } else {
        return;
    }
    std::vector<uint8_t> secret;
    if (!from_hex(s.substr(b + 1), &secret)) return;
    // Outgoing packets of a client use the client secret.
    Dir dir = (client_secret == is_client_) ? kOut : kIn;
    std::vector<Keys::Kind> kinds;
    if (secret.size() == 32) {
        // The line does not name the cipher. A 32-byte secret fits both AES-128-GCM and
        // ChaCha20-Poly1305, which use SHA-256, so both sets are derived and the one that
        // authenticates a packet proves itself. A 48-byte secret belongs to SHA-384 and leaves
        // only AES-256-GCM.
        kinds = {Keys::aes128, Keys::chacha};
    } else if (secret.size() == 48) {
        kinds = {Keys::aes256};
    } else {
        return;
    }
    for (Keys::Kind kind : kinds) {
        auto k = std::make_shared<Keys>();
        k->kind = kind;
        const EVP_MD *md = kind == Keys::aes256 ? EVP_sha384() : EVP_sha256();
        const EVP_AEAD *aead = kind == Keys::aes128   ? EVP_aead_aes_128_gcm()
                               : kind == Keys::aes256 ? EVP_aead_aes_256_gcm()
                                                      : EVP_aead_chacha20_poly1305();
        size_t key_len = EVP_AEAD_key_length(aead);
        uint8_t key[32];
        if (!expand_label(md, secret, "quic key", key, key_len) || !expand_label(md, secret, "quic iv", k->iv, 12) ||
            !expand_label(md, secret, "quic hp", k->hp, key_len)) {
            continue;
        }
        if (EVP_AEAD_CTX_init(&k->aead, aead, key, key_len, EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) != 1) continue;
        k->aead_ok = true;
        // The AES key schedule for header protection is built once here; mask() reads it for both
        // AES kinds. ChaCha20 uses the raw hp bytes instead.
        if (kind != Keys::chacha) AES_set_encrypt_key(k->hp, static_cast<unsigned>(key_len * 8), &k->hp_aes);
        keys_[dir].push_back(std::move(k));
    }
}

// Needed when the tap cannot follow the numbering from its start, since a truncated number is
// decoded relative to the largest one seen. It touches only key sets already present, so call it
// after the key log lines have arrived.
void WireTap::set_largest_hint(Dir dir, uint64_t pn) {
    for (auto &k : keys_[dir]) {
        k->largest = pn;
        k->any = true;
    }
}

// Asks by the folded type: all STREAM variants are stored under 0x08 and both ACK forms under
// 0x02, so asking for 0x0a or 0x03 gives 0.
uint64_t WireTap::frames(Dir dir, uint64_t type) const {
    auto it = dirs_[dir].frames.find(type);
    return it == dirs_[dir].frames.end() ? 0 : it->second;
}

uint64_t WireTap::frames_since_mark(Dir dir, uint64_t type) const {
    const auto &m = dir == kOut ? mark_ : mark_in_;
    auto it = m.find(type);
    // A type absent from the snapshot had not been seen at the mark, so its whole count is new.
    return frames(dir, type) - (it == m.end() ? 0 : it->second);
}

// Walks a decrypted payload frame by frame, using the length the parser returns to find the next
// frame. A frame that fails to parse ends the walk, since nothing tells where the next one starts;
// frames before it stay counted, but the packet is then left out of ack_only.
void WireTap::count_frames(Dir dir, const uint8_t *p, size_t len) {
    const uint8_t *end = p + len;
    fnr_frame_parse_ctx_t ctx{};
    ctx.pns = 2;  // application data
    ctx.peer_ack_delay_exponent = 3;
    ctx.max_datagram_frame_size = UINT64_MAX;
    bool acks = false, others = false;
    while (p < end) {
        fnr_frame_t f{};
        // A multipath frame is read under the version its code belongs to.
        uint64_t code = 0;
        ctx.mp_version = read_varint(p, end, &code) != 0 ? fnr_frame_code_mp_version(code) : 0;
        int n = fnr_frame_any_parse(p, end, &ctx, &f);
        if (n <= 0) {
            ++dirs_[dir].frames_unparsed;
            return;
        }
        if (f.bit == FNR_FRAME_TYPE_ACK || f.bit == FNR_FRAME_TYPE_ACK_MP) {
            // Padding counts as neither kind, so a padded packet that otherwise holds only
            // acknowledgements is still ack-only.
            acks = true;
        } else if (f.bit != FNR_FRAME_TYPE_PADDING) {
            others = true;
        }
        // STREAM types 0x08..0x0f count as 0x08, ACK 0x02/0x03 as 0x02.
        uint64_t type = f.type;
        if (type >= 0x08 && type <= 0x0f) {
            type = 0x08;
            // Highest end offset seen on the stream. With 1000 here, a frame at 800 counts as
            // behind (sent again or out of order), one at 1500 counts as a gap, and one at exactly
            // 1000 as neither. A frame of 100 bytes at 1500 moves the mark to 1600.
            uint64_t &high = dirs_[dir].stream_high[f.stream.stream_id];
            if (f.stream.offset < high) ++dirs_[dir].stream_frames_behind;
            if (f.stream.offset > high) ++dirs_[dir].stream_frames_gap;
            high = std::max(high, f.stream.offset + f.stream.length);
        }
        if (type == 0x03) type = 0x02;
        ++dirs_[dir].frames[type];
        p += n;
    }
    if (acks && !others) ++dirs_[dir].ack_only;
}

// Removes header protection and opens the packet with each key set until one authenticates.
// Returns false when no key set fits, which includes the time before any secret was logged.
bool WireTap::open_short(Dir dir, const uint8_t *data, size_t len) {
    size_t pn_off = 1 + cid_len_;
    // The sample is taken four bytes after the start of the packet number, whatever that number's
    // real length, and is 16 bytes long. With an 8-byte connection ID the packet number starts at
    // 9, so at least 29 bytes are needed. The same check leaves room for the 16-byte tag.
    if (len < pn_off + 4 + 16) return false;
    for (auto &k : keys_[dir]) {
        uint8_t mask[5];
        k->mask(data + pn_off + 4, mask);
        // In a short header only the low five bits are protected. The length of the packet number
        // is among them, so the first byte must be unmasked before the number can be read.
        uint8_t first = data[0] ^ (mask[0] & 0x1f);
        size_t pn_len = (first & 3u) + 1;
        uint64_t truncated = 0;
        // The AEAD authenticates the header in its unprotected form, so a copy is rebuilt here;
        // passing the bytes as received would make every open fail.
        std::vector<uint8_t> hdr(data, data + pn_off + pn_len);
        hdr[0] = first;
        for (size_t i = 0; i < pn_len; ++i) {
            hdr[pn_off + i] = data[pn_off + i] ^ mask[1 + i];
            truncated = (truncated << 8) | hdr[pn_off + i];
        }
        uint64_t pn = k->any ? decode_pn(k->largest, truncated, static_cast<unsigned>(pn_len * 8)) : truncated;
        uint8_t nonce[12];
        memcpy(nonce, k->iv, 12);
        // The packet number is xored into the last eight bytes of the IV, lowest byte at the end,
        // which gives each packet its own nonce.
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
        const uint8_t *ct = data + pn_off + pn_len;
        size_t ct_len = len - pn_off - pn_len;
        std::vector<uint8_t> out(ct_len);
        size_t out_len = 0;
        if (EVP_AEAD_CTX_open(&k->aead, out.data(), &out_len, out.size(), nonce, 12, ct, ct_len, hdr.data(),
                              hdr.size()) != 1) {
            // A failed attempt is normal while several key sets are tried. The error queue is per
            // thread and shared with the engine's TLS code, so leftovers could be mistaken for
            // errors of a later call.
            ERR_clear_error();
            continue;
        }
        // Updated only after authentication. A number decoded with the wrong key set is noise and
        // would spoil the decoding of later packets.
        if (!k->any || pn > k->largest) k->largest = pn;
        k->any = true;
        ++dirs_[dir].short_decrypted;
        count_frames(dir, out.data(), out_len);
        return true;
    }
    return false;
}

// Walks the packets coalesced in one datagram. Long-header packets carry a length and can be
// stepped over; a short-header packet has none and takes the rest. Every early return leaves the
// datagram and its bytes counted, so malformed input costs only the finer counts.
void WireTap::observe(Dir dir, const uint8_t *data, size_t len) {
    DirCounts &c = dirs_[dir];
    ++c.datagrams;
    c.bytes += len;
    const uint8_t *p = data;
    const uint8_t *end = data + len;
    bool first = true;
    while (p < end) {
        if ((p[0] & 0x80) == 0) {
            if (!open_short(dir, p, static_cast<size_t>(end - p))) ++c.short_undecrypted;
            return;
        }
        // Long header: version, IDs, then (Initial) token, then Length.
        if (end - p < 7) return;
        uint32_t version = (static_cast<uint32_t>(p[1]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
                           (static_cast<uint32_t>(p[3]) << 8) | p[4];
        // Long header and version are counted once per datagram, from its first packet, even if
        // more packets follow in it.
        if (first) {
            ++c.long_header;
            ++c.versions[version];
            first = false;
        }
        // Version 0 marks a Version Negotiation packet, which has a list of versions in place of a
        // length and is not followed by another packet.
        if (version == 0) return;
        unsigned type = (p[0] >> 4) & 3u;
        const uint8_t *q = p + 5;
        size_t dl = *q++;
        // The extra byte is the length of the source connection ID, which is read right after the
        // destination ID is skipped.
        if (static_cast<size_t>(end - q) < dl + 1) return;
        q += dl;
        size_t sl = *q++;
        if (static_cast<size_t>(end - q) < sl) return;
        q += sl;
        if (type == 3) return;  // Retry
        uint64_t v = 0;
        // Only Initial packets carry a token, with its own varint length, ahead of the packet
        // length.
        if (type == 0) {
            size_t n = read_varint(q, end, &v);
            if (n == 0 || static_cast<uint64_t>(end - q - n) < v) return;
            q += n + v;
        }
        size_t n = read_varint(q, end, &v);
        if (n == 0 || static_cast<uint64_t>(end - q - n) < v) return;
        p = q + n + v;
    }
}

// ---- callbacks -------------------------------------------------------------------------------

namespace {

// The TLS key log callback gets no user pointer, so the owning peer is found through its SSL_CTX.
// start() adds the entry and stop() removes it. The map has no lock, so all peers of a process
// have to run on one thread.
std::unordered_map<SSL_CTX *, UdpPeer *> &keylog_owners() {
    static std::unordered_map<SSL_CTX *, UdpPeer *> owners;
    return owners;
}

// Prefers the peer stored on the connection; the callback's own argument stands in while no user
// data is set there.
UdpPeer *peer_of_conn(fnr_conn_t *conn, void *fallback) {
    void *ud = fnr_conn_get_user_data(conn);
    return static_cast<UdpPeer *>(ud ? ud : fallback);
}

UdpPeer *peer_of_stream(fnr_stream_t *stream, void *fallback) {
    void *ud = fnr_stream_get_conn_user_data(stream);
    return static_cast<UdpPeer *>(ud ? ud : fallback);
}

}  // namespace

// Static trampolines with access to the peer's internals.
struct PeerCallbacks {
    static void set_event_timer(uint64_t wake_after, void *ud) {
        auto *p = static_cast<UdpPeer *>(ud);
        ++p->counters_.timer_sets;
        // The wait is relative, in microseconds, and turned into an absolute deadline on the
        // mono_us scale. Raising 0 to 1 puts the deadline after the present moment. A new call
        // replaces the earlier deadline.
        p->timer_at_ = mono_us() + std::max<uint64_t>(wake_after, 1);
    }
    static void log_write(uint32_t level, const void *buf, size_t size, void *ud) {
        static_cast<UdpPeer *>(ud)->log_line(level, buf, size);
    }
    static void keylog(const SSL *ssl, const char *line) {
        auto it = keylog_owners().find(SSL_get_SSL_CTX(ssl));
        if (it != keylog_owners().end()) it->second->write_keylog(line);
    }

    // transport
    static int server_accept(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *ud) {
        auto *p = static_cast<UdpPeer *>(ud);
        ++p->counters_.server_accept;
        return p->opt_.accept_result;
    }
    static void server_refuse(fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *ud) {
        ++static_cast<UdpPeer *>(ud)->counters_.server_refuse;
    }
    static ssize_t stateless_reset(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len,
                                   const sockaddr *, uint32_t, void *ud) {
        auto *p = static_cast<UdpPeer *>(ud);
        ++p->counters_.resets_sent;
        return p->send_one(buf, size, peer, peer_len);
    }
    static ssize_t write_socket(const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len, void *ud) {
        return static_cast<UdpPeer *>(ud)->send_one(buf, size, peer, peer_len);
    }
    static ssize_t write_mmsg(const struct iovec *msgs, unsigned count, const sockaddr *peer, uint32_t peer_len,
                              void *ud) {
        return static_cast<UdpPeer *>(ud)->write_many(0, msgs, count, peer, peer_len);
    }
    static ssize_t write_socket_ex(uint64_t, const uint8_t *buf, size_t size, const sockaddr *peer, uint32_t peer_len,
                                   void *ud) {
        return static_cast<UdpPeer *>(ud)->send_one(buf, size, peer, peer_len);
    }
    static ssize_t write_mmsg_ex(uint64_t path_id, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                                 uint32_t peer_len, void *ud) {
        return static_cast<UdpPeer *>(ud)->write_many(path_id, msgs, count, peer, peer_len);
    }
    static void save_session(const char *data, size_t len, void *ud) {
        static_cast<UdpPeer *>(ud)->saved_session.assign(data, len);
    }
    static void save_transport_params(const char *data, size_t len, void *ud) {
        static_cast<UdpPeer *>(ud)->saved_transport_params.assign(data, len);
    }
    static int conn_closing(fnr_conn_t *conn, const fnr_cid_t *, uint64_t err, void *ud) {
        UdpPeer *p = peer_of_conn(conn, ud);
        ++p->counters_.closing_notify;
        p->counters_.last_closing_err = err;
        // Looked up without creating an entry, so that a notice for a connection already moved to
        // closed_ does not bring it back into conns_.
        if (ConnState *cs = p->conn_state(conn)) {
            cs->closing_notified = true;
            cs->closing_err = err;
        }
        return 0;
    }

    // application protocol: connection
    static int conn_create(fnr_conn_t *conn, const fnr_cid_t *cid, void *ud, void *) {
        UdpPeer *p = peer_of_conn(conn, ud);
        // The entry may exist already, since send_datagrams also creates it; its queued datagram
        // counts are then kept and only the identity fields are filled in.
        ConnState &cs = p->conns_[conn];
        cs.conn = conn;
        if (cid) cs.scid = *cid;
        if (conn->alpn != nullptr) cs.alpn.assign(conn->alpn, conn->alpn_len);
        cs.created = true;
        ++p->counters_.conns_created;
        fnr_datagram_set_user_data(conn, p);
        if (p->on_conn_create) p->on_conn_create(*p, cs);
        return 0;
    }
    static int conn_close(fnr_conn_t *conn, const fnr_cid_t *, void *ud, void *) {
        UdpPeer *p = peer_of_conn(conn, ud);
        ++p->counters_.conns_closed;
        auto it = p->conns_.find(conn);
        if (it != p->conns_.end()) {
            it->second.closed = true;
            it->second.closed_us = mono_us();
            // The record outlives the connection handle in closed_. With conn null, pump_datagrams
            // on such a record does nothing, and the erase below makes later lookups by handle
            // fail.
            it->second.conn = nullptr;
            p->closed_.push_back(std::move(it->second));
            p->conns_.erase(it);
        }
        return 0;
    }
    static void handshake_finished(fnr_conn_t *conn, void *ud, void *) {
        UdpPeer *p = peer_of_conn(conn, ud);
        ++p->counters_.handshakes;
        ConnState &cs = p->conns_[conn];
        cs.conn = conn;
        cs.handshake_done = true;
        cs.handshake_us = mono_us();
        if (p->on_handshake) p->on_handshake(*p, cs);
        // Datagrams asked for before the handshake was done may still be waiting, so sending is
        // tried again here.
        if (cs.dgram_next < cs.dgram_to_send) p->pump_datagrams(cs);
    }
    static void ping_acked(fnr_conn_t *conn, const fnr_cid_t *, void *, void *ud, void *) {
        UdpPeer *p = peer_of_conn(conn, ud);
        ++p->counters_.ping_acked;
        if (ConnState *cs = p->conn_state(conn)) ++cs->ping_acked;
    }

    // streams
    static int stream_create(fnr_stream_t *stream, void *ud) {
        // Sets up the record of a stream and its two running hashes. Calling it again for the same
        // stream would restart the hashes and count the stream twice, so stream_read and
        // create_stream check for an entry first.
        UdpPeer *p = peer_of_stream(stream, ud);
        StreamState &ss = p->streams_[stream];
        ss.id = fnr_stream_get_stream_id(stream);
        ss.local = fnr_stream_is_local(stream->conn, ss.id);
        // UINT64_MAX means that no pattern total was set. pump_stream then sends only what is in
        // echo_pending; open_stream or send_on_stream replaces the value to start pattern data.
        ss.send_total = UINT64_MAX;
        SHA256_Init(&ss.recv_sha);
        SHA256_Init(&ss.send_sha);
        if (ss.local) {
            ++p->counters_.streams_local_opened;
        } else {
            ++p->counters_.streams_peer_opened;
        }
        return 0;
    }
    static int stream_read(fnr_stream_t *stream, void *ud) {
        UdpPeer *p = peer_of_stream(stream, ud);
        auto it = p->streams_.find(stream);
        if (it == p->streams_.end()) {
            stream_create(stream, ud);
            it = p->streams_.find(stream);
        }
        p->read_stream(stream, it->second);
        return 0;
    }
    static int stream_write(fnr_stream_t *stream, void *ud) {
        UdpPeer *p = peer_of_stream(stream, ud);
        auto it = p->streams_.find(stream);
        if (it == p->streams_.end()) return 0;
        ++p->counters_.stream_write_notices;
        // State before the pump, to tell notices that led to progress from those where neither a
        // byte nor the FIN could be sent.
        const uint64_t before = it->second.bytes_sent;
        const bool fin_before = it->second.fin_sent;
        p->pump_stream(stream, it->second);
        if (it->second.bytes_sent == before && it->second.fin_sent == fin_before) ++p->counters_.stream_write_notices_idle;
        return 0;
    }
    static int stream_close(fnr_stream_t *stream, void *ud) {
        peer_of_stream(stream, ud)->finish_stream(stream);
        return 0;
    }
    static void stream_closing(fnr_stream_t *stream, uint64_t err, void *ud) {
        UdpPeer *p = peer_of_stream(stream, ud);
        auto it = p->streams_.find(stream);
        if (it != p->streams_.end()) {
            it->second.reset_recv = true;
            it->second.reset_code = err;
        }
    }

    // datagrams
    static UdpPeer *dgram_peer(fnr_conn_t *conn, void *dd) { return peer_of_conn(conn, dd); }
    // Checks a datagram made by pump_datagrams: eight bytes of index in host byte order, then
    // pattern bytes derived from that index. Shorter or altered ones count as bad and are neither
    // marked as seen nor echoed.
    static void dgram_read(fnr_conn_t *conn, void *dd, const void *data, size_t len, uint64_t) {
        UdpPeer *p = dgram_peer(conn, dd);
        ++p->counters_.dgram_recv;
        ConnState &cs = p->conns_[conn];
        ++cs.dgram_recv;
        if (len < 8) {
            ++cs.dgram_recv_bad;
            return;
        }
        uint64_t index = 0;
        memcpy(&index, data, 8);
        std::vector<uint8_t> want(len - 8);
        // Setting the top bit keeps datagram patterns apart from stream patterns, as QUIC stream
        // IDs stay below 2^62.
        pattern_fill(index | (uint64_t{1} << 63), 0, want.data(), want.size());
        // The index sizes dgram_seen below, so the cap of 2^24 also bounds the memory one datagram
        // can make the peer use.
        if (memcmp(want.data(), static_cast<const uint8_t *>(data) + 8, want.size()) != 0 || index > (1u << 24)) {
            ++cs.dgram_recv_bad;
            return;
        }
        if (cs.dgram_seen.size() <= index) cs.dgram_seen.resize(index + 1);
        // Counts arrivals, so 2 means a duplicate. Stopping at 255 keeps the count from wrapping
        // to zero and looking like a datagram that did not arrive.
        if (cs.dgram_seen[index] < 255) ++cs.dgram_seen[index];
        if (p->opt_.echo_datagrams) {
            const auto *b = static_cast<const uint8_t *>(data);
            // Copied and queued, since data belongs to the caller. on_readable sends the queue
            // once the engine has taken in the received batches.
            p->echoes_.emplace_back(conn, std::vector<uint8_t>(b, b + len));
        }
    }
    static void dgram_write(fnr_conn_t *conn, void *dd) {
        UdpPeer *p = dgram_peer(conn, dd);
        ConnState *cs = p->conn_state(conn);
        if (!cs) return;
        ++cs->dgram_write_notify;
        p->pump_datagrams(*cs);
    }
    static void dgram_acked(fnr_conn_t *conn, uint64_t id, void *dd) {
        UdpPeer *p = dgram_peer(conn, dd);
        ++p->counters_.dgram_acked;
        ConnState &cs = p->conns_[conn];
        // Indexed by the ID that fnr_datagram_send returned, which is a different number from the
        // index in the payload.
        if (cs.dgram_acked.size() <= id) cs.dgram_acked.resize(id + 1);
        if (cs.dgram_acked[id] < 255) ++cs.dgram_acked[id];
    }
    static int dgram_lost(fnr_conn_t *conn, uint64_t id, void *dd) {
        UdpPeer *p = dgram_peer(conn, dd);
        ++p->counters_.dgram_lost;
        ConnState &cs = p->conns_[conn];
        if (cs.dgram_lost.size() <= id) cs.dgram_lost.resize(id + 1);
        if (cs.dgram_lost[id] < 255) ++cs.dgram_lost[id];
        return 0;
    }
    static void dgram_mss(fnr_conn_t *conn, size_t mss, void *dd) {
        UdpPeer *p = dgram_peer(conn, dd);
        ConnState &cs = p->conns_[conn];
        cs.dgram_mss = mss;
        // A changed size may allow datagrams that could not be sent before, so the rest of the
        // queue is tried again.
        if (cs.dgram_next < cs.dgram_to_send) p->pump_datagrams(cs);
    }
};

// ---- UdpPeer ---------------------------------------------------------------------------------

UdpPeer::UdpPeer() : log_ring_(400) {
    // Allocated with calloc, so StageFree must release it with free and not delete. If the
    // allocation fails, the pointer stays null and flush_held does nothing.
    stage_.reset(static_cast<udp_stage_t *>(calloc(1, sizeof(udp_stage_t))));
    if (stage_) udp_stage_clear(stage_.get());
}

void UdpPeer::StageFree::operator()(udp_stage_t *st) const { free(st); }

UdpPeer::~UdpPeer() { stop(); }

// Lines go to a ring whose tail is added to error texts by start() and connect(); the environment
// variable also prints them as they come.
void UdpPeer::log_line(uint32_t level, const void *buf, size_t size) {
    std::string line(static_cast<const char *>(buf), size);
    if (getenv("HALYX_E2E_LOG") != nullptr) {
        fprintf(stderr, "[%s %u] %s\n", opt_.type == FNR_ENGINE_SERVER ? "server" : "client", level, line.c_str());
    }
    log_ring_.add(std::move(line));
}

std::string UdpPeer::log_tail() const { return log_ring_.tail(); }

// Lines arrive without a line end, so one is added for the file. The tap gets the bare line.
void UdpPeer::write_keylog(const char *line) {
    if (opt_.keylog_to_tap) tap_.keylog_line(line);
    if (keylog_fd_ >= 0) {
        std::string l = std::string(line) + "\n";
        ssize_t w = write(keylog_fd_, l.data(), l.size());
        (void)w;
    }
}

// Opens the new socket before giving up the old one, so on failure the old socket and address stay
// in use. Serves both start() and rebind().
int UdpPeer::open_socket(const std::string &bind) {
    sockaddr_storage bound{};
    socklen_t blen = 0;
    int fd = udp_socket_open(bind, opt_.sock_buf, &bound, &blen, &error_);
    if (fd < 0) return fd;
    // What the engine wrote before the rebind leaves from the old socket, as it would have.
    flush_held();
    // Segmentation offload: the socket either takes the option or the peer sends plain datagrams.
    int zero = 0, one = 1;
    // A segment size of 0 changes nothing about sending and only shows whether the kernel knows
    // the option.
    gso_on_ = opt_.gso && setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
    gro_on_ = opt_.gro && setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    local_ = bound;
    local_len_ = blen;
    return 0;
}

std::string UdpPeer::local_address() const { return impair_format_address(local_); }

// Starts from a clean state and may be called again on a used peer. A nonzero result means
// failure, with the reason in error_. Saved session and transport parameters are kept, so a later
// start can resume from them.
int UdpPeer::start(const PeerOptions &opt) {
    stop();
    opt_ = opt;
    counters_ = PeerCounters{};
    tap_ = WireTap{};
    // Has to come after stop(), which moves the connections still open into closed_.
    closed_.clear();
    finished_.clear();
    int r = open_socket(opt.bind);
    if (r != 0) return r;
    // The engine does not exist yet, so 8 is assumed as the connection ID length; the second init
    // below uses the length the engine reports. A wrong length would make open_short look for the
    // packet number in the wrong place.
    tap_.init(opt.type == FNR_ENGINE_CLIENT, 8);

    fnr_engine_config_t cfg{};
    if (peer_engine_config(opt.type, opt.log_level, opt.batch_send, &cfg) != 0) {
        error_ = "default config";
        return -1;
    }
    if (opt.reset_key_len > 0) {
        memcpy(cfg.reset_token_key, opt.reset_key, opt.reset_key_len);
        cfg.reset_token_key_len = opt.reset_key_len;
    }
    if (!opt.versions.empty()) {
        cfg.version_count = static_cast<uint32_t>(opt.versions.size());
        for (size_t i = 0; i < opt.versions.size(); ++i) cfg.versions[i] = opt.versions[i];
    }

    std::string cert = opt.cert_file, key = opt.key_file;
    fnr_engine_ssl_config_t ssl = peer_engine_ssl(opt.type, cert, key);

    fnr_engine_callbacks_t ecb{};
    fnr_transport_callbacks_t tcb{};
    fnr_app_proto_callbacks_t ap{};
    fill_peer_callbacks<PeerCallbacks>(&ecb, &tcb, &ap);
    // Without the extended callbacks the engine is left with the plain write ones, whose batches
    // write_many files under path 0.
    if (!opt.set_ex_writes) {
        tcb.write_socket_ex = nullptr;
        tcb.write_mmsg_ex = nullptr;
    }
    if (opt.retry) {
        tcb.retry_decide = [](fnr_engine_t *, fnr_conn_t *, const fnr_cid_t *, void *) { return 1; };
    }

    engine_ = fnr_engine_create(opt.type, &cfg, &ssl, &ecb, &tcb, this);
    if (engine_ == nullptr) {
        error_ = "fnr_engine_create failed\n" + log_tail();
        return -1;
    }
    tap_.init(opt.type == FNR_ENGINE_CLIENT, fnr_engine_config_get_cid_len(engine_));

    if (!opt.keylog_file.empty()) {
        keylog_fd_ = ::open(opt.keylog_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (keylog_fd_ < 0) {
            error_ = "keylog file: " + std::string(strerror(errno));
            return -errno;
        }
    }
    if (opt.keylog_to_tap || keylog_fd_ >= 0) {
        SSL_CTX *ctx = fnr_tls_ctx_get_ssl_ctx(engine_->tls_ctx);
        if (ctx != nullptr) {
            // Registered before the callback is installed, so that the first key line already
            // finds its peer.
            keylog_owners()[ctx] = this;
            SSL_CTX_set_keylog_callback(ctx, &PeerCallbacks::keylog);
        }
    }

    for (const std::string &alpn : opt.alpns) {
        // The registry frees a registered context with the engine: none is given.
        r = fnr_engine_register_alpn(engine_, alpn.data(), alpn.size(), &ap, nullptr);
        if (r != 0) {
            error_ = "register alpn " + alpn + ": " + std::to_string(r);
            return r;
        }
    }

    if (opt.type == FNR_ENGINE_SERVER) {
        fnr_conn_settings_t s = opt.have_server_settings ? opt.server_settings : fnr_conn_get_settings_template(0);
        // The default size applies only when the test gave no settings; given ones are used as
        // they are, even if they leave datagrams off.
        if (!opt.have_server_settings) s.max_datagram_frame_size = 1400;
        fnr_server_set_conn_settings(engine_, &s);
    }
    return 0;
}

// Order matters: held datagrams leave first, the engine goes while the socket is still open so its
// last packets can be sent, and only then are the descriptors closed. Each part is guarded, so a
// second call does no harm.
void UdpPeer::stop() {
    flush_held();
    in_batch_ = false;
    if (engine_ != nullptr) {
        // Fetched before the engine is destroyed, because it is reached through the engine.
        // Afterwards the pointer serves only as a map key and is not dereferenced.
        SSL_CTX *ctx = fnr_tls_ctx_get_ssl_ctx(engine_->tls_ctx);
        fnr_engine_destroy(engine_);
        keylog_owners().erase(ctx);
        engine_ = nullptr;
    }
    // Connections whose close callback did not run during the destroy still get a record in
    // closed_, with closed left as it was, which tells them apart from those that closed properly.
    for (auto &[conn, cs] : conns_) {
        cs.conn = nullptr;
        closed_.push_back(cs);
    }
    conns_.clear();
    streams_.clear();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (keylog_fd_ >= 0) {
        ::close(keylog_fd_);
        keylog_fd_ = -1;
    }
    timer_at_ = 0;
}

// The engine is not told; it sees the new local address with the next packet received, while the
// other end sees packets from a new source address.
int UdpPeer::rebind(const std::string &bind) { return open_socket(bind); }

ssize_t UdpPeer::send_one(const uint8_t *buf, size_t size, const sockaddr *peer, socklen_t peer_len) {
    if (fd_ < 0) return -1;
    flush_held();   // in the order the engine wrote them
    ssize_t n = sendto(fd_, buf, size, 0, peer, peer_len);
    ++counters_.send_calls;
    if (n < 0) return udp_write_failed(&counters_.write_eagain, &counters_.write_errors, &blocked_);
    ++counters_.dgrams_written;
    counters_.bytes_written += static_cast<uint64_t>(n);
    // Only datagrams the socket accepted reach the tap, so its counts match what left the peer and
    // not what the engine tried to send.
    tap_.observe(WireTap::kOut, buf, size);
    return n;
}

// Sends a batch and returns how many datagrams were taken, which may be fewer than count. If 7 of
// 10 are accepted, those 7 are counted and tapped, and blocked_ is set so that the loop waits for
// the socket to become writable.
ssize_t UdpPeer::send_many(const struct iovec *msgs, unsigned count, const sockaddr *peer, socklen_t peer_len) {
    if (fd_ < 0) return -1;
    if (count == 0) return 0;
    // The tunnel's batch send: segmented runs while the socket takes them, else sendmmsg.
    udp_send_stats_t st{};
    int n = ::udp_send_batch(fd_, msgs, count, peer, peer_len, gso_on_ ? 1 : 0, &gso_failed_, &st);
    if (gso_failed_ != 0) gso_on_ = false;   // refused once: plain datagrams from now on
    counters_.send_calls += st.sends;
    if (n < 0) return udp_write_failed(&counters_.write_eagain, &counters_.write_errors, &blocked_);
    // More datagrams than system calls shows that some were joined. sends is already added to
    // send_calls above, so gso_sends is a subset of it.
    if (gso_on_ && st.datagrams > st.sends) counters_.gso_sends += st.sends;
    for (int i = 0; i < n; ++i) {
        ++counters_.dgrams_written;
        counters_.bytes_written += msgs[i].iov_len;
        tap_.observe(WireTap::kOut, static_cast<const uint8_t *>(msgs[i].iov_base), msgs[i].iov_len);
    }
    if (static_cast<unsigned>(n) < count) blocked_ = true;
    return n;
}

// Gives send_many the signature the stage expects. The stage's local details are dropped because
// the peer has a single socket.
ssize_t UdpPeer::stage_send(void *arg, const void *, uint64_t, const struct iovec *msgs, unsigned count,
                           const struct sockaddr *peer, uint32_t peer_len) {
    return static_cast<UdpPeer *>(arg)->send_many(msgs, count, peer, peer_len);
}

ssize_t UdpPeer::write_many(uint64_t path_id, const struct iovec *msgs, unsigned count, const sockaddr *peer,
                            socklen_t peer_len) {
    bool held = false;
    // Holding is allowed only while a received batch is being processed, the socket is open and it
    // is not blocked. Outside that window nothing would flush the stage soon, so the datagrams go
    // straight out.
    const ssize_t n = udp_stage_write(stage_.get(), in_batch_ && fd_ >= 0 && !blocked_, this, path_id, msgs, count,
                                      peer, peer_len, stage_send, this, &held);
    if (held) counters_.dgrams_held += count;
    return n;
}

// Called before each direct single send, at the end of each received batch, before a socket change
// and on stop. This keeps the order in which the engine wrote.
void UdpPeer::flush_held() {
    if (stage_) (void)udp_stage_flush(stage_.get(), stage_send, this);
}

// Reads in up to 16 rounds so that one busy socket cannot keep the loop from its other peers and
// timers. The engine's main logic then runs once for all that came in, not once per datagram.
void UdpPeer::on_readable(uint64_t) {
    constexpr unsigned kBatch = kUdpMmsgMax;
    // With GRO one read may carry up to 64 KiB of datagrams.
    const size_t kBuf = gro_on_ ? 65536 : 2048;
    // The size depends on GRO, which a rebind can switch, so it is compared on each call and the
    // buffer is rebuilt only on a change.
    if (rbufs_.size() != kBatch * kBuf) rbufs_.assign(kBatch * kBuf, 0);
    bool any = false;
    // A callback run during the batch may close the socket, hence the check of fd_ in each round
    // and of engine_ for each datagram.
    for (int round = 0; round < 16 && fd_ >= 0; ++round) {
        // One receive time serves the whole batch. It comes from the engine's clock, not from
        // mono_us, because it is handed to the engine.
        recv_time_ = fnr_clock_now();
        in_batch_ = true;
        int n = udp_recv_mmsg(
            fd_, rbufs_.data(), kBuf, kBatch, gro_on_ ? 1 : 0,
            [](void *ctx, const uint8_t *data, size_t len, const sockaddr *from, socklen_t from_len) {
                auto *self = static_cast<UdpPeer *>(ctx);
                ++self->counters_.dgrams_read;
                self->tap_.observe(WireTap::kIn, data, len);
                if (self->engine_ == nullptr) return;
                int r = fnr_engine_packet_process(self->engine_, data, len,
                                                  reinterpret_cast<const sockaddr *>(&self->local_), self->local_len_,
                                                  from, from_len, self->recv_time_, self);
                if (r < 0) {
                    ++self->counters_.process_errors;
                    ++self->counters_.process_results[r];
                }
            },
            this, &counters_.gro_reads);
        // What the engine wrote while this batch went in leaves now, together.
        in_batch_ = false;
        flush_held();
        if (n <= 0) break;
        any = true;
        // A batch that is not full means the socket was drained, which saves a read that would
        // find nothing.
        if (static_cast<unsigned>(n) < kBatch) break;
    }
    // The answers to what came in, after the engine took it all.
    std::vector<std::pair<fnr_conn_t *, std::vector<uint8_t>>> echoes;
    // Swapped out first, so that anything queued while sending goes to the next call and does not
    // disturb this loop.
    echoes.swap(echoes_);
    for (auto &[conn, bytes] : echoes) {
        // The connection may have closed since its datagram was queued, so the handle is used only
        // if it is still listed.
        if (conns_.count(conn) && fnr_datagram_send(conn, bytes.data(), bytes.size(), nullptr, 0) == 0) {
            ++counters_.dgram_echoed;
        }
    }
    if (any && engine_ != nullptr) {
        ++counters_.main_logic_runs;
        fnr_engine_main_logic(engine_);
    }
}

void UdpPeer::on_timer(uint64_t) {
    // Cleared before the engine runs, because main logic may set the next deadline through
    // set_event_timer; clearing it afterwards would lose that one.
    timer_at_ = 0;
    if (engine_ == nullptr) return;
    ++counters_.main_logic_runs;
    fnr_engine_main_logic(engine_);
}

void UdpPeer::on_writable() {
    // Cleared first, so that a send below that fills the socket again can set it anew.
    blocked_ = false;
    // Sending may close connections and change conns_, so the handles are copied and each is
    // looked up again before use.
    std::vector<fnr_conn_t *> live;
    for (auto &[conn, cs] : conns_) live.push_back(conn);
    for (fnr_conn_t *c : live) {
        if (conns_.count(c)) fnr_conn_continue_send_by_conn(c);
    }
}

ConnState *UdpPeer::conn_state(fnr_conn_t *conn) {
    auto it = conns_.find(conn);
    return it == conns_.end() ? nullptr : &it->second;
}

// Null when there is no connection and also when there are several.
ConnState *UdpPeer::only_conn() { return conns_.size() == 1 ? &conns_.begin()->second : nullptr; }

fnr_conn_t *UdpPeer::connect(const std::string &server, const std::string &alpn, const fnr_conn_settings_t *settings,
                             const char *sni, uint8_t cert_verify_flag) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (engine_ == nullptr || !impair_parse_address(server, &addr, &len)) {
        error_ = "connect: no engine or bad address " + server;
        return nullptr;
    }
    fnr_conn_settings_t s;
    if (settings != nullptr) {
        s = *settings;
    } else {
        s = fnr_conn_get_settings_template(0);
        s.max_datagram_frame_size = 1400;
    }
    fnr_conn_ssl_config_t ssl{};
    ssl.cert_verify_flag = cert_verify_flag;
    // The config below points into these copies, which live until the call has returned. Should
    // save_session run during the connect, it replaces the members and leaves the copies alone.
    std::string session = saved_session, params = saved_transport_params;
    if (resume && !session.empty()) {
        ssl.session_ticket_data = session.data();
        ssl.session_ticket_len = session.size();
        ssl.transport_parameter_data = params.data();
        ssl.transport_parameter_data_len = params.size();
    }
    fnr_conn_t *conn = fnr_client_connect(engine_, &s, nullptr, 0, sni, 0, &ssl, alpn.c_str(),
                                          reinterpret_cast<const sockaddr *>(&addr), len, this);
    if (conn == nullptr) error_ = "fnr_client_connect returned NULL\n" + log_tail();
    return conn;
}

// Returns the record of a new stream, or null with the handle null as well if creation failed.
// Whether or not the engine has already run the create callback, exactly one record exists
// afterwards.
StreamState *UdpPeer::create_stream(fnr_conn_t *conn, fnr_stream_t **stream) {
    if (conn == nullptr || engine_ == nullptr) return nullptr;
    *stream = fnr_stream_create(engine_, &conn->scid_set->user_cid, nullptr, this);
    if (*stream == nullptr) {
        ++counters_.stream_errors;
        return nullptr;
    }
    auto it = streams_.find(*stream);
    if (it == streams_.end()) {
        PeerCallbacks::stream_create(*stream, this);
        it = streams_.find(*stream);
    }
    return &it->second;
}

fnr_stream_t *UdpPeer::open_stream(fnr_conn_t *conn, uint64_t bytes) {
    fnr_stream_t *stream = nullptr;
    StreamState *ss = create_stream(conn, &stream);
    if (ss == nullptr) return nullptr;
    // The total turns the stream from echo mode to pattern mode. With 0 bytes, pump_stream sends
    // just an empty FIN.
    ss->send_total = bytes;
    pump_stream(stream, *ss);
    return stream;
}

fnr_stream_t *UdpPeer::open_request(fnr_conn_t *conn, const std::string &data) {
    fnr_stream_t *stream = nullptr;
    StreamState *ss = create_stream(conn, &stream);
    if (ss == nullptr) return nullptr;
    // send_total stays unset, so pump_stream takes its echo branch and sends this text as if it
    // had been received. fin_after_pending then ends the stream without waiting for the other
    // end's FIN; empty data gives a bare FIN.
    ss->echo_pending = data;
    ss->fin_after_pending = true;
    pump_stream(stream, *ss);
    return stream;
}

// Works once per stream, and does nothing if a total is set or the FIN is out. bytes is the total
// for the stream, including what was already echoed, so it must not be less than bytes_sent.
void UdpPeer::send_on_stream(fnr_stream_t *stream, uint64_t bytes) {
    auto it = streams_.find(stream);
    if (it == streams_.end() || it->second.send_total != UINT64_MAX || it->second.fin_sent) return;
    it->second.send_total = bytes;
    pump_stream(stream, it->second);
}

// Caches the first 64 KiB of one stream's pattern. The pointer holds only until a call with
// another stream ID, which refills the same buffer.
const uint8_t *UdpPeer::bulk_block(uint64_t stream_id) {
    if (block_id_ != stream_id || block_.empty()) {
        block_.resize(65536);
        pattern_fill(stream_id, 0, block_.data(), block_.size());
        block_id_ = stream_id;
    }
    return block_.data();
}

// Sends as much as the stream takes and returns; a later write notice calls it again and it goes
// on from bytes_sent. Result -610 is treated as "not now" and is not counted as an error, unlike
// other negative results.
void UdpPeer::pump_stream(fnr_stream_t *stream, StreamState &ss) {
    if (ss.send_total == UINT64_MAX) {
        // Echo mode: the bytes received and not yet taken, then the FIN after the peer's.
        while (!ss.echo_pending.empty()) {
            int64_t r = fnr_stream_send(stream, reinterpret_cast<const uint8_t *>(ss.echo_pending.data()),
                                        ss.echo_pending.size(), 0);
            if (r <= 0) {
                if (r < 0 && r != -610) ++counters_.stream_errors;
                return;
            }
            SHA256_Update(&ss.send_sha, ss.echo_pending.data(), static_cast<size_t>(r));
            ss.bytes_sent += static_cast<uint64_t>(r);
            counters_.stream_bytes_sent += static_cast<uint64_t>(r);
            // Only the accepted part is removed, so the rest stays first in line for the next
            // attempt.
            ss.echo_pending.erase(0, static_cast<size_t>(r));
        }
        if (((opt_.echo && ss.fin_recv) || ss.fin_after_pending) && ss.echo_pending.empty() && !ss.fin_sent) {
            int64_t r = fnr_stream_send(stream, nullptr, 0, 1);
            if (r == 0) {
                ss.fin_sent = true;
                // The digest is closed only once the FIN is accepted, and fin_sent keeps this from
                // happening twice.
                SHA256_Final(ss.send_digest, &ss.send_sha);
            } else if (r != -610) {
                ++counters_.stream_errors;
            }
        }
        return;
    }
    while (!ss.fin_sent) {
        uint64_t rest = ss.send_total - ss.bytes_sent;
        const uint8_t *src = nullptr;
        size_t len;
        if (opt_.bulk_data) {
            // Straight from the block: no copy, no hash.
            size_t off = static_cast<size_t>(ss.bytes_sent % 65536);
            src = bulk_block(ss.id) + off;
            len = static_cast<size_t>(std::min<uint64_t>(rest, 65536 - off));
        } else {
            src = ss.pattern.at(ss.id, ss.bytes_sent, rest, &len);
        }
        bool fin = len == rest;
        int64_t r = fnr_stream_send(stream, len ? src : nullptr, len, fin ? 1 : 0);
        if (r < 0) {
            if (r != -610) ++counters_.stream_errors;
            return;
        }
        if (!opt_.bulk_data) SHA256_Update(&ss.send_sha, src, static_cast<size_t>(r));
        ss.bytes_sent += static_cast<uint64_t>(r);
        counters_.stream_bytes_sent += static_cast<uint64_t>(r);
        // The FIN counts as sent only if the whole last piece was taken. After a partial send the
        // rest is offered again, with the FIN, on the next pump.
        if (fin && static_cast<size_t>(r) == len) {
            ss.fin_sent = true;
            SHA256_Final(ss.send_digest, &ss.send_sha);
            return;
        }
        if (static_cast<size_t>(r) < len || r == 0) return;
    }
}

// Takes pieces until the FIN, an empty result or an error. Plain mode hashes the bytes; bulk mode
// compares them with the block and leaves the receive hash without input, so bad_bytes is the
// check there.
void UdpPeer::read_stream(fnr_stream_t *stream, StreamState &ss) {
    bool fin_now = false;
    for (;;) {
        // The bytes are looked at where the stream holds them, not copied out first.
        int fin = 0;
        const uint8_t *data = nullptr;
        fnr_stream_frame_t *piece = nullptr;
        int64_t r = fnr_stream_recv_take(stream, UINT64_MAX, &data, &piece, &fin);
        // Gives the piece back on every way out of an iteration, returns included. data points
        // into the piece, so whatever is kept, such as head and echo_pending, must be copied
        // before the iteration ends.
        struct Release {
            fnr_stream_frame_t *p;
            ~Release() { fnr_stream_piece_release(p); }
        } release{piece};
        if (r == -610) return;
        // This result is recorded as a reset by the other end and not as a stream error.
        if (r == -626) {
            ss.reset_recv = true;
            return;
        }
        if (r < 0) {
            ++counters_.stream_errors;
            return;
        }
        if (r > 0 && ss.head.size() < kStreamHeadBytes) {
            ss.head.append(reinterpret_cast<const char *>(data),
                           std::min<size_t>(static_cast<size_t>(r), kStreamHeadBytes - ss.head.size()));
        }
        if (r > 0 && opt_.bulk_data) {
            // Compare with the pattern block, piece by piece across its wrap.
            const uint8_t *block = bulk_block(ss.id);
            size_t done = 0;
            while (done < static_cast<size_t>(r)) {
                // Offsets wrap as on the sending side. A piece of 1000 bytes arriving at offset
                // 65000 is compared as 536 bytes and then 464 from the start of the block.
                size_t off = static_cast<size_t>((ss.bytes_recv + done) % 65536);
                size_t n = std::min<size_t>(static_cast<size_t>(r) - done, 65536 - off);
                if (memcmp(block + off, data + done, n) != 0) {
                    // Bytes are compared singly only after memcmp found a difference, which keeps
                    // the normal case fast and still gives an exact count.
                    for (size_t k = 0; k < n; ++k) ss.bad_bytes += block[off + k] != data[done + k];
                }
                done += n;
            }
        } else if (r > 0) {
            SHA256_Update(&ss.recv_sha, data, static_cast<size_t>(r));
        }
        if (r > 0) {
            ss.bytes_recv += static_cast<uint64_t>(r);
            counters_.stream_bytes_recv += static_cast<uint64_t>(r);
            if (opt_.echo) ss.echo_pending.append(reinterpret_cast<const char *>(data), static_cast<size_t>(r));
        }
        // Guarded so that the digest is finished once and the test's callback runs once, even if a
        // later read reports the end again.
        if (fin && !ss.fin_recv) {
            ss.fin_recv = true;
            fin_now = true;
            ++counters_.streams_fin_recv;
            SHA256_Final(ss.recv_digest, &ss.recv_sha);
        }
        if (fin || r == 0) break;
    }
    if (opt_.echo) pump_stream(stream, ss);
    if (fin_now && on_stream_fin) on_stream_fin(*this, stream, ss);
}

void UdpPeer::finish_stream(fnr_stream_t *stream) {
    auto it = streams_.find(stream);
    ++counters_.streams_closed;
    if (it == streams_.end()) return;
    it->second.closed = true;
    // Kept by stream ID, since the handle is of no use after the close. A later stream with the
    // same ID, for instance on another connection, replaces the record.
    finished_[it->second.id] = it->second;
    streams_.erase(it);
}

// Adds to what is already queued. The size also applies to datagrams still waiting and is raised
// to 8 if smaller, as the index must fit.
void UdpPeer::send_datagrams(fnr_conn_t *conn, uint64_t count, size_t size) {
    ConnState &cs = conns_[conn];
    cs.conn = conn;
    cs.dgram_to_send += count;
    cs.dgram_size = std::max<size_t>(size, 8);
    pump_datagrams(cs);
}

void UdpPeer::pump_datagrams(ConnState &cs) {
    if (cs.conn == nullptr) return;
    std::vector<uint8_t> buf(cs.dgram_size);
    while (cs.dgram_next < cs.dgram_to_send) {
        // The index moves on only after a successful send, so a blocked datagram is built again
        // with the same index and none is skipped. dgram_write, dgram_mss or the end of the
        // handshake resumes the queue.
        uint64_t index = cs.dgram_next;
        memcpy(buf.data(), &index, 8);
        pattern_fill(index | (uint64_t{1} << 63), 0, buf.data() + 8, buf.size() - 8);
        uint64_t id = 0;
        int r = fnr_datagram_send(cs.conn, buf.data(), buf.size(), &id, 0);
        if (r == -610) return;
        if (r < 0) {
            cs.dgram_last_error = r;
            return;
        }
        ++cs.dgram_next;
        ++counters_.dgram_sent;
        // Makes room for this ID at once, so that one with neither an acknowledgement nor a loss
        // reads as 0.
        if (cs.dgram_acked.size() <= id) {
            cs.dgram_acked.resize(id + 1);
            cs.dgram_lost.resize(id + 1);
        }
    }
}

int UdpPeer::close(fnr_conn_t *conn) {
    if (conn == nullptr || engine_ == nullptr) return -611;
    // Copied, so that the call does not hold a pointer into the connection it is closing.
    fnr_cid_t cid = conn->scid_set->user_cid;
    return fnr_conn_close(engine_, &cid);
}

int UdpPeer::ping(fnr_conn_t *conn, void *ping_user_data) {
    if (conn == nullptr || engine_ == nullptr) return -611;
    fnr_cid_t cid = conn->scid_set->user_cid;
    return fnr_conn_send_ping(engine_, &cid, ping_user_data);
}

// ---- EventLoop -------------------------------------------------------------------------------

void EventLoop::remove(UdpPeer *peer) { peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end()); }

// Returns true as soon as done() holds and false once the time is up. done() is tested before the
// clock, so a condition already met succeeds even with a timeout of 0. Handlers must not add or
// remove peers while this runs, because the loops below walk peers_ and match it to fds by index.
bool EventLoop::run_until(const std::function<bool()> &done, uint64_t timeout_ms) {
    const uint64_t end = mono_us() + timeout_ms * 1000;
    std::vector<pollfd> fds;
    for (;;) {
        if (done()) return true;
        uint64_t now = mono_us();
        if (now >= end) return false;
        // Waits at most 5 ms per round, so done() is tested regularly even when no socket or timer
        // wakes the loop.
        uint64_t wake = std::min(end, now + 5000);
        for (UdpPeer *p : peers_) {
            if (p->timer_deadline() != 0) wake = std::min(wake, p->timer_deadline());
        }
        fds.clear();
        for (UdpPeer *p : peers_) {
            pollfd pfd{};
            pfd.fd = p->fd();
            pfd.events = static_cast<short>(POLLIN | (p->want_write() ? POLLOUT : 0));
            fds.push_back(pfd);
        }
        // Rounded up to whole milliseconds: 1500 us gives 2. Rounding down would turn the last
        // part of a wait into a busy loop of zero timeouts.
        int timeout = wake > now ? static_cast<int>((wake - now + 999) / 1000) : 0;
        int n = poll(fds.data(), fds.size(), timeout);
        now = mono_us();
        if (n > 0) {
            for (size_t i = 0; i < peers_.size(); ++i) {
                // A stopped peer has descriptor -1, which poll ignores. The entry is kept so that
                // the indexes of fds and peers_ still match.
                if (fds[i].fd < 0) continue;
                if (fds[i].revents & POLLIN) peers_[i]->on_readable(now);
                if (fds[i].revents & POLLOUT) peers_[i]->on_writable();
            }
        }
        // Read again because the handlers took time and may have set deadlines that have passed by
        // now.
        now = mono_us();
        for (UdpPeer *p : peers_) {
            if (p->timer_deadline() != 0 && p->timer_deadline() <= now) p->on_timer(now);
        }
    }
}

}  // namespace halyx::test
