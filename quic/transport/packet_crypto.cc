/*
 * Turns built packets into protected wire bytes and back, and runs the 1-RTT key-phase change that
 * both directions share. Sealing and opening each map the packet type to an encryption level, pick
 * that level's object from ctx->crypto and leave the cipher work to it. They meet in
 * ctx->key_update: sealing counts packets there and may start an update, opening follows the
 * peer's, and both finish through fnr_packet_confirm_key_update, which flips the phases. That
 * state must pass through fnr_packet_key_update_init before use, because an all-zero state reads
 * as an update still waiting for confirmation.
 */
#include "quic/transport/packet_crypto.h"

#include <cstring>

#include "quic/common/clock.h"
#include "quic/tls/key_derivation.h"

namespace {

uint32_t type_to_level(uint32_t pkt_type) {
    switch (pkt_type) {
    case FNR_PTYPE_0RTT:
        return FNR_ENC_LEV_0RTT;
    case FNR_PTYPE_HSK:
        return FNR_ENC_LEV_HSK;
    case FNR_PTYPE_SHORT_HEADER:
        return FNR_ENC_LEV_1RTT;
    // Any type not listed above, not just Initial, ends up at the Initial level.
    default:
        return FNR_ENC_LEV_INIT;
    }
}

// Names the long headers whose Length field sealing rewrites; other types leave the header bytes
// as built.
bool has_length_field(uint32_t pkt_type) {
    return pkt_type == FNR_PTYPE_INIT || pkt_type == FNR_PTYPE_0RTT || pkt_type == FNR_PTYPE_HSK;
}

const fnr_packet_crypto_callbacks_t kNoCallbacks{};

// Returns an empty table when none is set, so callers need to test only the slot they want to
// call.
const fnr_packet_crypto_callbacks_t &cbs(const fnr_packet_crypto_ctx_t *ctx) {
    return ctx->cbs != nullptr ? *ctx->cbs : kNoCallbacks;
}

void raise_internal_error(fnr_packet_crypto_ctx_t *ctx) {
    if (cbs(ctx).raise_error != nullptr) {
        cbs(ctx).raise_error(ctx->user_data, FNR_PACKET_CRYPTO_INTERNAL_ERROR);
    }
}

uint32_t nonce_path_field(const fnr_packet_crypto_ctx_t *ctx, uint64_t path_id) {
    return ctx->multipath ? static_cast<uint32_t>(path_id) : 0;
}

// Remembers the first packet sent on a path in the current phase.
void note_first_sent(fnr_key_update_t *ku, uint64_t path_id, uint64_t pkt_num) {
    // The first packet number of a path is kept for the whole phase. Replacing it with later ones
    // would keep moving the mark that phase_acked compares acknowledgements with.
    for (size_t i = 0; i < ku->first_sent_count; i++) {
        if (ku->first_sent[i].path_id == path_id) {
            return;
        }
    }
    // When the table is full, a further path is dropped silently; its acknowledgements then cannot
    // release an update.
    if (ku->first_sent_count < FNR_KEY_UPDATE_PATHS) {
        ku->first_sent[ku->first_sent_count++] = {path_id, pkt_num};
    }
}

// Whether some path has acknowledged a packet sent on it in the current phase.
bool phase_acked(const fnr_packet_crypto_ctx_t *ctx) {
    const fnr_key_update_t &ku = ctx->key_update;
    if (cbs(ctx).largest_acked_pn == nullptr) {
        return false;
    }
    for (size_t i = 0; i < ku.first_sent_count; i++) {
        uint64_t acked = 0;
        // If the first packet of the phase on a path was 120, a largest acknowledged number of 119
        // proves nothing about the current keys, while 120 does. One such path is enough.
        if (cbs(ctx).largest_acked_pn(ctx->user_data, ku.first_sent[i].path_id, &acked) &&
            acked >= ku.first_sent[i].first_pn) {
            return true;
        }
    }
    return false;
}

bool handshake_confirmed(const fnr_packet_crypto_ctx_t *ctx) {
    return cbs(ctx).handshake_confirmed == nullptr || cbs(ctx).handshake_confirmed(ctx->user_data);
}

bool update_wanted(const fnr_packet_crypto_ctx_t *ctx) {
    const fnr_crypto_t *c = ctx->crypto[FNR_ENC_LEV_1RTT];
    if (c == nullptr) {
        return false;
    }
    // The comparison is strict: with a threshold of 1000, the 1001st packet of the phase is the
    // first to ask for an update.
    return (ctx->keyupdate_pkt_threshold != 0 &&
            ctx->key_update.pkts_protected > ctx->keyupdate_pkt_threshold) ||
           fnr_crypto_confidentiality_limit_near(c);
}

// Seal-side key-update initiation after a 1-RTT packet: next receive keys, next send keys,
// then the phase change.
int maybe_initiate_key_update(fnr_packet_crypto_ctx_t *ctx, fnr_crypto_t *c, uint64_t path_id,
                              uint64_t pkt_num) {
    fnr_key_update_t &ku = ctx->key_update;
    // Counting and recording come before the gates, so packets sealed while an update is held back
    // still count towards it.
    ku.pkts_protected++;
    note_first_sent(&ku, path_id, pkt_num);
    // A closed gate is not an error: the packet is already sealed, and the next 1-RTT packet tries
    // again.
    if (!update_wanted(ctx) || !handshake_confirmed(ctx) || !phase_acked(ctx) ||
        fnr_clock_now() <= ku.next_update_time) {
        return FNR_OK;
    }
    // Deriving from the current secret is repeatable, so receive keys already derived for a
    // peer's update that never completed are simply derived again.
    int ret = fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_RX);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|fnr_tls_update_rx_keys error|");
        return ret;
    }
    // From here the receive keys are ahead of the send keys. If deriving the send keys fails, this
    // stays 0, and fnr_packet_decrypt reports a payload that does not open as
    // FNR_TLS_EOPEN_KEY_UPDATE.
    ku.confirmed = 0;
    ret = fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_TX);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|fnr_tls_update_tx_keys error|");
        return ret;
    }
    ku.confirmed = 1;
    // The phases flip only once both new key sets exist, so the next short header never announces
    // a phase without keys.
    ret = fnr_packet_confirm_key_update(ctx);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|fnr_conn_confirm_key_update error|");
        return ret;
    }
    return FNR_OK;
}

}  // namespace

void fnr_packet_key_update_init(fnr_key_update_t *ku) {
    *ku = fnr_key_update_t{};
    ku->confirmed = 1;
    // There are no older keys before the first update, so the first 1-RTT packet opened must not
    // arm the discard timer.
    ku->new_phase_opened = 1;
}

int fnr_packet_encrypt_buf(fnr_packet_crypto_ctx_t *ctx, const fnr_pkt_out_header_t *po,
                           uint64_t pkt_num, uint64_t path_id, uint8_t *out, size_t cap,
                           size_t *out_len) {
    // The packet number must take at least one byte. A payload starting exactly at the end of the
    // packet passes and gives payload_len 0.
    if (po == nullptr || po->buf == nullptr || po->pn_pos < po->buf || po->payload <= po->pn_pos ||
        po->payload > po->buf + po->sz || out == nullptr) {
        return FNR_EPARAM;
    }
    uint32_t level = type_to_level(po->pkt_type);
    fnr_crypto_t *c = ctx->crypto[level];
    if (c == nullptr || !fnr_crypto_is_key_ready(c, FNR_CRYPTO_TX)) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|crypto not initialized|level:%d|", (int)level);
        return FNR_TLS_ELEVEL;
    }
    // With the packet number at offset 20, the payload at 22 and sz 1000, hdr_len is 22, pn_off 20
    // and payload_len 978.
    const size_t hdr_len = static_cast<size_t>(po->payload - po->buf);
    const size_t pn_off = static_cast<size_t>(po->pn_pos - po->buf);
    const size_t payload_len = po->sz - hdr_len;
    const bool long_len = has_length_field(po->pkt_type);
    // The two bytes just before the packet number are overwritten below, so they must lie inside
    // the header.
    if (long_len && pn_off < 2) {
        return FNR_EPARAM;
    }

    if (cbs(ctx).path_exists != nullptr && !cbs(ctx).path_exists(ctx->user_data, path_id)) {
        raise_internal_error(ctx);
        fnr_log(FNR_LOG_ERROR, ctx->log, "|path:%ui|does not exist|", path_id);
        return FNR_ENO_PATH;
    }

    if (cap < hdr_len) {
        return FNR_ENOBUF;
    }
    // `out` may be po->buf itself, which memcpy does not allow.
    memmove(out, po->buf, hdr_len);
    if (long_len) {
        // The Length field counts the packet number, the frames and the tag.
        size_t length = po->sz - pn_off + fnr_crypto_aead_tag_len(c);
        // A two-byte variable-length integer holds at most 16383; the 0x40 prefix marks that form.
        // For sz 1000, pn_off 20 and a 16-byte tag, Length is 996 (0x3e4), written as 0x43 0xe4.
        if (length > 0x3fff) {
            return FNR_ENOBUF;
        }
        out[pn_off - 2] = static_cast<uint8_t>(0x40 | (length >> 8));
        out[pn_off - 1] = static_cast<uint8_t>(length);
    }

    uint32_t path_field = nonce_path_field(ctx, path_id);
    fnr_log(FNR_LOG_DEBUG, ctx->log, "|encryption nonce|path_id:%ui|pn:%ui|", (uint64_t)path_field,
            pkt_num);
    const bool short_header = po->pkt_type == FNR_PTYPE_SHORT_HEADER;
    // The phase bit has to be read now, because header protection later masks the first byte. Long
    // headers have no phase bit and pass 0.
    uint32_t key_phase = short_header ? (out[0] >> 2) & 1 : 0;
    size_t sealed = 0;
    // The copied header is the associated data, so Length must have its final value by this point.
    // The capacity left cannot wrap, since `cap` was checked against hdr_len.
    int ret = fnr_crypto_encrypt_payload(c, pkt_num, key_phase, path_field, out, hdr_len,
                                         po->payload, payload_len, out + hdr_len, cap - hdr_len,
                                         &sealed);
    if (ret != FNR_OK) {
        raise_internal_error(ctx);
        fnr_log(FNR_LOG_ERROR, ctx->log, "|packet protection error|pkt_type:%d|pkt_num:%ui",
                (int)po->pkt_type, pkt_num);
        return ret;
    }
    const size_t total = hdr_len + sealed;

    // This must follow payload sealing: the mask is computed from a sample of the ciphertext.
    ret = fnr_crypto_encrypt_header(c, po->pkt_type, out, out + pn_off, out + total);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|header protection error|pkt_type:%d|pkt_num:%ui",
                (int)po->pkt_type, pkt_num);
        return ret;
    }

    // Only 1-RTT keys are updated. If the update fails, its code is returned and *out_len is not
    // written.
    if (short_header) {
        ret = maybe_initiate_key_update(ctx, c, path_id, pkt_num);
        if (ret != FNR_OK) {
            return ret;
        }
    }
    *out_len = total;
    return FNR_OK;
}

int fnr_packet_encrypt(fnr_packet_crypto_ctx_t *ctx, const fnr_pkt_out_header_t *po,
                       uint64_t pkt_num, uint64_t path_id) {
    if (ctx->enc_pkt == nullptr) {
        return FNR_EPARAM;
    }
    // The length goes through a local, so a failed call leaves the previous ctx->enc_pkt_len in
    // place.
    size_t len = 0;
    int ret = fnr_packet_encrypt_buf(ctx, po, pkt_num, path_id, ctx->enc_pkt, ctx->enc_pkt_cap, &len);
    if (ret == FNR_OK) {
        ctx->enc_pkt_len = len;
    }
    return ret;
}

int fnr_packet_decrypt(fnr_packet_crypto_ctx_t *ctx, fnr_packet_open_t *pi) {
    uint32_t level = type_to_level(pi->pkt_type);
    // Tested before any byte is changed, so a refused 0-RTT packet keeps its header protection.
    if (level == FNR_ENC_LEV_0RTT && !ctx->early_data_accepted) {
        fnr_log(FNR_LOG_DEBUG, ctx->log, "|early data not decrypt|");
        return FNR_TLS_EEARLY_REJECTED;
    }
    fnr_crypto_t *c = ctx->crypto[level];
    if (c == nullptr) {
        fnr_log(FNR_LOG_ERROR, ctx->log, "|crypto not initialized|level:%d|", (int)level);
        return FNR_TLS_ELEVEL;
    }
    uint8_t *pn_pos = pi->buf + pi->header_len;
    uint8_t *end = pn_pos + pi->payload_len;
    // The first byte's low bits and the packet number are readable only after this call;
    // everything taken from them below depends on it.
    int ret = fnr_crypto_decrypt_header(c, pi->pkt_type, pi->buf, pn_pos, end);
    if (ret != FNR_OK) {
        fnr_log(FNR_LOG_INFO, ctx->log, "|remove header protection error|ret:%d|", ret);
        return ret;
    }
    pi->flags = 0;
    if (ctx->reinj_header_mark && fnr_packet_has_reinjected_mark(pi->pkt_type, pi->buf[0])) {
        pi->flags |= FNR_PACKET_IN_FLAG_REINJECTED;
    }

    // The sample check above guarantees 20 bytes after pn_pos, so the number fits.
    size_t pn_len = (pi->buf[0] & 0x03) + 1;
    uint64_t truncated = fnr_packet_read_pn(pn_pos, pn_len);
    uint64_t largest = 0;
    if (cbs(ctx).largest_recv_pn != nullptr &&
        cbs(ctx).largest_recv_pn(ctx->user_data, pi->path_id, pi->pns, &largest)) {
        // With largest 1000 and a one-byte number 0xea, the value nearest the expected 1001 is
        // 1002 (0x3ea).
        pi->pkt_num = fnr_packet_decode_pn(largest, truncated, static_cast<uint32_t>(pn_len * 8));
    } else {
        pi->pkt_num = truncated;
    }
    fnr_log(FNR_LOG_DEBUG, ctx->log, "|largest_pn:%ui|", largest);

    fnr_key_update_t &ku = ctx->key_update;
    const bool one_rtt = pi->pkt_type == FNR_PTYPE_SHORT_HEADER;
    uint32_t key_phase = 0;
    if (one_rtt) {
        key_phase = (pi->buf[0] >> 2) & 1;
        fnr_rx_key_phase_t phase = fnr_crypto_classify_rx_phase(c, pi->path_id, pi->pkt_num,
                                                                key_phase, ku.confirmed != 0);
        // While an update is unconfirmed this branch is skipped, so further packets of the new
        // phase use the receive keys already derived.
        if (phase == FNR_RX_PHASE_NEXT && ku.confirmed) {
            // The peer has started a key update.
            ret = fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_RX);
            if (ret != FNR_OK) {
                fnr_log(FNR_LOG_INFO, ctx->log, "|fnr_tls_update_rx_keys error|");
                return ret;
            }
            // The phases do not flip yet. Only a payload that opens proves the peer's new phase,
            // so until then this marks keys derived ahead of it.
            ku.confirmed = 0;
        }
    }

    uint32_t path_field = nonce_path_field(ctx, pi->path_id);
    fnr_log(FNR_LOG_DEBUG, ctx->log, "|decryption nonce|path_id:%ui|pn:%ui|", (uint64_t)path_field,
            pi->pkt_num);
    size_t written = 0;
    // The associated data runs through the packet number, matching hdr_len on the sealing side;
    // the number's bytes are therefore taken off the ciphertext length.
    ret = fnr_crypto_decrypt_payload(c, pi->pkt_num, key_phase, path_field, pi->buf,
                                     pi->header_len + pn_len, pn_pos + pn_len,
                                     pi->payload_len - pn_len, pi->decrypt_buf, pi->decrypt_cap,
                                     &written);
    if (ret != FNR_OK) {
        // This looks at the update state and not at the packet's phase bit, so a packet of the old
        // phase that fails to open gets this code too.
        if (one_rtt && !ku.confirmed) {
            fnr_log(FNR_LOG_WARN, ctx->log, "|fnr_tls_decrypt_payload error when keyupdate|");
            return FNR_TLS_EOPEN_KEY_UPDATE;
        }
        fnr_log(FNR_LOG_WARN, ctx->log, "|fnr_tls_decrypt_payload error|");
        return ret;
    }
    pi->decrypt_len = written;
    pi->pos = pi->decrypt_buf;
    pi->last = pi->decrypt_buf + written;

    if (one_rtt) {
        // Take recv_key_phase 0 and a packet with phase 1. The confirm call below flips
        // recv_key_phase to 1 and clears new_phase_opened, so the next test also holds and the
        // timer is armed in the same pass. After an update started by this side, confirmed is
        // already 1, and only the next test applies once the peer answers.
        if (key_phase != ku.recv_key_phase && !ku.confirmed) {
            // The first packet of the peer's new phase opened: answer with our send keys.
            ret = fnr_crypto_derive_updated_keys(c, FNR_CRYPTO_TX);
            if (ret != FNR_OK) {
                fnr_log(FNR_LOG_WARN, ctx->log, "|fnr_tls_update_tx_keys error|");
                return ret;
            }
            ku.confirmed = 1;
            ret = fnr_packet_confirm_key_update(ctx);
            if (ret != FNR_OK) {
                fnr_log(FNR_LOG_WARN, ctx->log, "|fnr_conn_confirm_key_update error|");
                return ret;
            }
        }
        if (key_phase == ku.recv_key_phase && !ku.new_phase_opened) {
            // The peer is seen in the new phase: the old keys may go 3 PTO from now.
            ku.new_phase_opened = 1;
            // A probe timeout of 100000 microseconds puts the discard 300 ms ahead; without the
            // callback the timer is due at once.
            uint64_t pto = cbs(ctx).max_pto != nullptr ? cbs(ctx).max_pto(ctx->user_data) : 0;
            if (cbs(ctx).set_key_update_timer != nullptr) {
                cbs(ctx).set_key_update_timer(ctx->user_data, fnr_clock_now() + 3 * pto);
            }
        }
        // A late packet of the previous phase changes nothing; this ignores it.
        fnr_crypto_record_rx_phase(c, pi->path_id, pi->pkt_num, key_phase);
    }
    return FNR_OK;
}

int fnr_packet_confirm_key_update(fnr_packet_crypto_ctx_t *ctx) {
    fnr_crypto_t *c = ctx->crypto[FNR_ENC_LEV_1RTT];
    if (c == nullptr) {
        return FNR_TLS_ELEVEL;
    }
    fnr_key_update_t &ku = ctx->key_update;
    // The protection object switches first. If it refuses, the counters and both phase bits stay
    // as they were.
    int ret = fnr_crypto_set_key_phase(c, ku.send_key_phase ^ 1);
    if (ret != FNR_OK) {
        return ret;
    }
    ku.key_update_cnt++;
    ku.send_key_phase ^= 1;
    ku.recv_key_phase ^= 1;
    ku.pkts_protected = 0;
    // Entries of the old phase must go, or an acknowledgement of an old packet would release the
    // next update too early.
    ku.first_sent_count = 0;
    fnr_log(FNR_LOG_DEBUG, ctx->log, "|key phase changed to %ui|", (uint64_t)ku.send_key_phase);

    // Until a packet of the new phase opens, this holds back fnr_packet_discard_old_1rtt_keys.
    ku.new_phase_opened = 0;
    uint64_t pto = cbs(ctx).max_pto != nullptr ? cbs(ctx).max_pto(ctx->user_data) : 0;
    // The gate is set for updates from either side, so a peer's update also delays the next one
    // started here.
    ku.next_update_time = fnr_clock_now() + 3 * pto;
    return FNR_OK;
}

bool fnr_packet_key_update_needed(const fnr_packet_crypto_ctx_t *ctx) {
    return update_wanted(ctx);
}

void fnr_packet_discard_old_1rtt_keys(fnr_packet_crypto_ctx_t *ctx) {
    fnr_crypto_t *c = ctx->crypto[FNR_ENC_LEV_1RTT];
    const fnr_key_update_t &ku = ctx->key_update;
    if (c == nullptr || !ku.new_phase_opened) {
        return;
    }
    if (!ku.confirmed) {
        // Key slots are indexed by phase bit: with key_phase 1 the old send keys are in slot 0.
        fnr_crypto_free_key(&c->tx_keys[c->key_phase ^ 1]);
        return;
    }
    fnr_crypto_discard_old_keys(c);
}
