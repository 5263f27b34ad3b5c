// A client Initial that a server can open: sealed under the Initial keys of its DCID, carrying
// a PING and PADDING up to the datagram size (1200 bytes by default), with an optional token.
// Enough for a server engine to authenticate the datagram and keep the connection, without a
// client engine or a TLS handshake.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/packet_in.h"

namespace halyx::test {

inline std::vector<uint8_t> sealed_client_initial(const fnr_cid_t &dcid, const fnr_cid_t &scid,
                                                  const std::vector<uint8_t> &token = {}, uint64_t pn = 0,
                                                  size_t size = 1200)
{
    fnr_crypto_t *crypto = fnr_crypto_create(FNR_CIPHER_ID_AES_128_GCM, nullptr);
    EXPECT_NE(crypto, nullptr);
    if (crypto == nullptr) {
        return {};
    }
    EXPECT_EQ(fnr_crypto_derive_and_install_initial_keys(crypto, false, FNR_VERSION_IDX_V1, dcid.cid_buf, dcid.cid_len),
              0);
    fnr_packet_crypto_ctx_t ctx{};
    fnr_packet_key_update_init(&ctx.key_update);
    ctx.crypto[FNR_ENC_LEV_INIT] = crypto;

    uint8_t buf[FNR_PACKET_IN_DECRYPT_BUF_LEN];
    fnr_pkt_out_header_t hdr{};
    hdr.pkt_type = FNR_PTYPE_INIT;
    hdr.buf = buf;
    hdr.room = sizeof(buf);
    const int n = fnr_packet_gen_long_header(&hdr, dcid.cid_buf, dcid.cid_len, scid.cid_buf, scid.cid_len,
                                             token.empty() ? nullptr : token.data(), token.size(), FNR_VERSION_IDX_V1,
                                             FNR_PKTNO_LEN_CODE, pn);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> out;
    if (n > 0 && static_cast<size_t>(n) + 16 < size) {
        const size_t payload = size - static_cast<size_t>(n) - 16;   // the AEAD tag fills the rest
        memset(hdr.payload, 0, payload);
        hdr.payload[0] = 0x01;   // PING: the packet is ack-eliciting
        hdr.sz = static_cast<size_t>(n) + payload;
        out.resize(size + 64);
        size_t len = 0;
        EXPECT_EQ(fnr_packet_encrypt_buf(&ctx, &hdr, pn, 0, out.data(), out.size(), &len), 0);
        out.resize(len);
    }
    fnr_crypto_destroy(crypto);
    return out;
}

}  // namespace halyx::test
