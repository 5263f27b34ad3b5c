// Sealing a packet a fuzz target builds itself, for the targets that feed an engine packets of
// a connection they hold the keys of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quic/multipath/path.h"
#include "quic/recovery/send_ctl.h"
#include "quic/transport/conn.h"
#include "quic/transport/packet_crypto.h"
#include "quic/transport/packet_header.h"
#include "tests/fuzz/harness_coverage.h"

HALYX_HARNESS_CODE_BEGIN
namespace fuzz_harness {

// Puts payload after the header already written into h (which must have room for it and the
// tag) and seals the packet, number pn on path path_id, into out. 0 or a stack code.
inline int seal_after_header(fnr_conn_t *conn, fnr_pkt_out_header_t &h, uint64_t pn, uint64_t path_id,
                             const uint8_t *payload, size_t len, std::vector<uint8_t> &out)
{
    if (len > 0) {
        memcpy(h.payload, payload, len);
    }
    h.sz = static_cast<size_t>(h.payload - h.buf) + len;
    out.assign(h.sz + 64, 0);
    size_t out_len = 0;
    const int r = fnr_packet_encrypt_buf(&conn->pkt_crypto, &h, pn, path_id, out.data(), out.size(), &out_len);
    if (r != 0) {
        return r;
    }
    out.resize(out_len);
    return 0;
}

// Seals payload as one 1-RTT packet of conn on its initial path (with that path's next packet
// number and the current key phase) into out. 0 or a stack code.
inline int seal_short_header(fnr_conn_t *conn, const uint8_t *payload, size_t len, std::vector<uint8_t> &out)
{
    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr || path->pn_ctl == nullptr) {
        return -1;
    }
    const uint64_t pn = path->pn_ctl->next_pn[FNR_PNS_APP_DATA]++;
    std::vector<uint8_t> plain(64 + len);
    fnr_pkt_out_header_t h{};
    h.buf = plain.data();
    h.room = plain.size();
    const int hdr = fnr_packet_gen_short_header(&h, path->dcid.cid_buf, path->dcid.cid_len, FNR_PKTNO_LEN_CODE, pn,
                                                conn->pkt_crypto.key_update.send_key_phase);
    if (hdr < 0) {
        return hdr;
    }
    return seal_after_header(conn, h, pn, path->path_id, payload, len, out);
}

// Seals payload as one long-header packet of conn (type pkt_type, the next number of space pns
// on its initial path, its current connection IDs) into out; with pad_to, PADDING after the
// payload brings the sealed packet to pad_to bytes. 0 or a stack code.
inline int seal_long_header(fnr_conn_t *conn, uint32_t pkt_type, uint32_t pns, uint32_t version,
                            const uint8_t *payload, size_t len, std::vector<uint8_t> &out, size_t pad_to = 0)
{
    fnr_path_t *path = conn->conn_initial_path;
    if (path == nullptr || path->pn_ctl == nullptr || conn->dcid_set == nullptr || conn->scid_set == nullptr) {
        return -1;
    }
    const uint64_t pn = path->pn_ctl->next_pn[pns]++;
    std::vector<uint8_t> plain(128 + std::max(len, pad_to));
    fnr_pkt_out_header_t h{};
    h.pkt_type = pkt_type;
    h.buf = plain.data();
    h.room = plain.size();
    const fnr_cid_t &dcid = conn->dcid_set->user_cid;
    const fnr_cid_t &scid = conn->scid_set->user_cid;
    const int hdr = fnr_packet_gen_long_header(&h, dcid.cid_buf, dcid.cid_len, scid.cid_buf, scid.cid_len, nullptr, 0,
                                               version, FNR_PKTNO_LEN_CODE, pn);
    if (hdr < 0) {
        return hdr;
    }
    constexpr size_t kTag = 16;
    std::vector<uint8_t> padded(payload, payload + len);
    if (pad_to > static_cast<size_t>(hdr) + kTag + len) {
        padded.resize(pad_to - static_cast<size_t>(hdr) - kTag, 0);
    }
    return seal_after_header(conn, h, pn, 0, padded.data(), padded.size(), out);
}

} // namespace fuzz_harness
HALYX_HARNESS_CODE_END
