// The received-packet record and the received-packet driver.
#include "quic/transport/packet_in.h"

#include <cstdlib>
#include <cstring>

#include "quic/multipath/path.h"
#include "quic/tls/crypto.h"
#include "quic/tls/key_derivation.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"
#include "quic/transport/conn_close.h"
#include "quic/transport/conn_probe.h"
#include "quic/transport/conn_recv.h"
#include "quic/transport/conn_send.h"
#include "quic/transport/conn_tls.h"
#include "quic/transport/frame_process.h"
#include "quic/transport/packet_header.h"
#include "quic/transport/recv_record.h"

// Takes received QUIC packets one at a time from raw bytes to executed frames. The parse half
// classifies the first byte, runs the connection's header rules and fills the record. The decrypt
// half then opens the payload, looks the packet number up in the receive record and runs the frame
// loop. The two halves share the record's pos and last: they first bound the packet in the
// datagram, then the plaintext, and last must return to the datagram before the next packet is
// read. A packet that arrives ahead of its keys leaves through the queue, for which
// fnr_packet_in_clone makes an owning copy.
uint64_t fnr_packet_in_integrity_limit_override = 0;

// Takes no ownership of either buffer and leaves the other fields as they were. Here pos equals
// buf, and it must still do so when parsing starts: the parser measures header_len from pos, while
// decryption later applies it from buf.
void fnr_packet_in_init(fnr_packet_in_t *packet_in, uint8_t *data, uint64_t size, uint8_t *decrypt_buf,
                        uint64_t decrypt_capacity, uint64_t recv_time)
{
    packet_in->buf = data;
    packet_in->size = size;
    packet_in->decrypt_buf = decrypt_buf;
    packet_in->decrypt_buf_cap = decrypt_capacity;
    packet_in->pos = data;
    packet_in->last = data + size;
    packet_in->recv_time = recv_time;
}

// Frees nothing. On a heap copy it would wipe the buffer pointers and the flag that
// fnr_packet_in_destroy tests, so the copy's memory would be lost.
void fnr_packet_in_reset(fnr_packet_in_t *packet_in)
{
    std::memset(packet_in, 0, sizeof(*packet_in));
    // Zero is a usable path id, so all ones stands for not yet set.
    packet_in->path_id = UINT64_MAX;
}

// Expects a record whose header was already parsed, because last must be the end of this packet
// and not of the datagram. The source is only read and stays with its owner.
fnr_packet_in_t *fnr_packet_in_clone(const fnr_packet_in_t *packet_in)
{
    // If last lay before buf, the unsigned length below would wrap to a huge value.
    if (packet_in->buf == nullptr || packet_in->last < packet_in->buf) {
        return nullptr;
    }
    uint64_t len = (uint64_t)(packet_in->last - packet_in->buf);
    // The copy's decrypt buffer has this same size, so the bound also keeps room for the
    // plaintext, which is no longer than the packet that carried it.
    if (len > FNR_PACKET_IN_DECRYPT_BUF_LEN) {
        return nullptr;
    }
    auto *copy = static_cast<fnr_packet_in_t *>(std::calloc(1, sizeof(fnr_packet_in_t)));
    // malloc(0) may return null, which the check below would take for lack of memory, so at least
    // one byte is requested.
    auto *bytes = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    auto *dbuf = static_cast<uint8_t *>(std::malloc(FNR_PACKET_IN_DECRYPT_BUF_LEN));
    // free ignores null, so this one branch cleans up whichever of the three allocations
    // succeeded.
    if (copy == nullptr || bytes == nullptr || dbuf == nullptr) {
        std::free(copy);
        std::free(bytes);
        std::free(dbuf);
        return nullptr;
    }
    *copy = *packet_in;
    std::memcpy(bytes, packet_in->buf, len);
    // Keeps the cursor's offset, not its address. With pos 20 bytes and last 120 bytes past buf,
    // len is 120 and the copy gets bytes + 20 and bytes + 120; size becomes 120 even if the
    // datagram had 1200 bytes left.
    copy->pos = bytes + (packet_in->pos - packet_in->buf);
    copy->last = bytes + len;
    copy->buf = bytes;
    copy->size = len;
    copy->decrypt_buf = dbuf;
    copy->decrypt_buf_cap = FNR_PACKET_IN_DECRYPT_BUF_LEN;
    // No plaintext is carried over, so the new buffer starts out empty.
    copy->decrypt_len = 0;
    // The struct assignment also copied the source's list links; left in place they would point
    // into a list the copy is not part of.
    copy->list.prev = copy->list.next = nullptr;
    // Marks the copy as the owner of its three allocations; without the flag fnr_packet_in_destroy
    // would return early and leak them.
    copy->flags |= FNR_PACKET_IN_FLAG_HEAP_COPY;
    return copy;
}

void fnr_packet_in_destroy(fnr_packet_in_t *packet_in)
{
    if (packet_in == nullptr || !(packet_in->flags & FNR_PACKET_IN_FLAG_HEAP_COPY)) {
        return;
    }
    // The record goes last because its fields are still read for the two buffers.
    std::free(packet_in->buf);
    std::free(packet_in->decrypt_buf);
    std::free(packet_in);
}

// ---- packet-type tables ----------------------------------------------------------------------

namespace {

// The three tables are indexed by packet type and must keep the order of fnr_pkt_type_t: a new
// type needs an entry at the same position in each.
constexpr const char *pkt_type_names[FNR_PTYPE_NUM] = {
    "INIT", "0RTT", "HSK", "RETRY", "SHORT_HEADER", "VERSION_NEGOTIATION",
};
constexpr fnr_encrypt_level_t pkt_type_levels[FNR_PTYPE_NUM] = {
    FNR_ENC_LEV_INIT, FNR_ENC_LEV_0RTT, FNR_ENC_LEV_HSK, FNR_ENC_LEV_INIT, FNR_ENC_LEV_1RTT, FNR_ENC_LEV_INIT,
};
// Retry and Version Negotiation packets carry no packet number, hence FNR_PNS_N, which
// packet_recv_record rejects before it indexes an array.
constexpr fnr_pkt_num_space_t pkt_type_spaces[FNR_PTYPE_NUM] = {
    FNR_PNS_INIT, FNR_PNS_APP_DATA, FNR_PNS_HSK, FNR_PNS_N, FNR_PNS_APP_DATA, FNR_PNS_N,
};

}  // namespace

const char *fnr_pkt_type_to_str(uint32_t pkt_type)
{
    return pkt_type < FNR_PTYPE_NUM ? pkt_type_names[pkt_type] : "UNKNOWN";
}

fnr_encrypt_level_t fnr_pkt_type_to_encrypt_level(uint32_t pkt_type)
{
    // The bound check keeps an out-of-range type from reading past the table; such a type falls
    // back to the Initial level.
    return pkt_type < FNR_PTYPE_NUM ? pkt_type_levels[pkt_type] : FNR_ENC_LEV_INIT;
}

fnr_pkt_num_space_t fnr_pkt_type_to_pns(uint32_t pkt_type)
{
    return pkt_type < FNR_PTYPE_NUM ? pkt_type_spaces[pkt_type] : FNR_PNS_N;
}

fnr_pkt_type_t fnr_conn_state_to_pkt_type(const fnr_conn_t *conn)
{
    switch (conn->conn_state) {
    case FNR_CONN_STATE_S_HANDSHAKE_SENT:
    case FNR_CONN_STATE_S_HANDSHAKE_RECVD:
    case FNR_CONN_STATE_C_HANDSHAKE_RECVD:
    case FNR_CONN_STATE_C_HANDSHAKE_SENT:
        return FNR_PTYPE_HSK;
    default:
        break;
    }
    // Relies on the numeric order of the states: those from ESTABED upwards give a short header,
    // and earlier ones not listed above give Initial.
    return conn->conn_state >= FNR_CONN_STATE_ESTABED ? FNR_PTYPE_SHORT_HEADER : FNR_PTYPE_INIT;
}

bool fnr_packet_need_decrypt(uint32_t pkt_type)
{
    return pkt_type != FNR_PTYPE_RETRY && pkt_type != FNR_PTYPE_VERSION_NEGOTIATION;
}

// ---- header checks --------------------------------------------------------------------------

namespace {

constexpr uint64_t VERSION_NEGOTIATION_ERROR = 0x53;
constexpr size_t CID_STR_BUF = 2 * FNR_MAX_CID_LEN + 1;

// A level with no crypto object yet counts as not ready, which makes the parse half queue the
// packet.
bool key_ready(const fnr_conn_t *conn, fnr_encrypt_level_t level)
{
    const fnr_crypto_t *c = conn->pkt_crypto.crypto[level];
    return c != nullptr && fnr_crypto_is_key_ready(c, 0);
}

// Returns 0 while no 1-RTT crypto exists; fnr_packet_decrypt_single reads that as no integrity
// limit to apply yet.
uint32_t one_rtt_cipher_id(const fnr_conn_t *conn)
{
    const fnr_crypto_t *c = conn->pkt_crypto.crypto[FNR_ENC_LEV_1RTT];
    return c != nullptr ? c->cipher_id : 0;
}

// Marks a packet dropped because it failed before it was authenticated.
int unauth_drop(fnr_packet_in_t *packet_in, int result)
{
    packet_in->flags |= FNR_PACKET_IN_FLAG_UNAUTH_DROP;
    return result;
}

// The lengths are compared first, so a CID that is merely a prefix of the other never matches and
// memcmp stays within both lengths. Two empty CIDs are equal.
bool cid_equal(const fnr_cid_t &a, const fnr_cid_t &b)
{
    return a.cid_len == b.cid_len && std::memcmp(a.cid_buf, b.cid_buf, a.cid_len) == 0;
}

// The connection's rules run between the common header fields and the type-specific ones.
int conn_header_check(fnr_pkt_header_t *hdr, void *arg)
{
    auto *conn = static_cast<fnr_conn_t *>(arg);
    char a[CID_STR_BUF];

    if (hdr->pkt_type == FNR_PTYPE_SHORT_HEADER) {
        // A short header has no CID length and no source CID, so the destination CID is the only
        // link to this connection. It must be one from our own set, and fnr_conn_use_dcid_node
        // must accept its node as well.
        fnr_cid_node_t *node = conn->scid_set != nullptr ? fnr_cid_set_search_cid(conn->scid_set, &hdr->dcid) : nullptr;
        if (node == nullptr || fnr_conn_use_dcid_node(conn, node) != 0) {
            fnr_log(FNR_LOG_WARN, conn->log, "|parse short header|invalid destination cid, pkt dcid: %s, conn scid: %s|",
                    fnr_cid_str_write(&hdr->dcid, a, sizeof(a)),
                    conn->scid_set != nullptr ? conn->scid_set->user_cid_str : "");
            return FNR_ECID;
        }
        // The path comes from the matched CID's entry, since the header has no path field.
        // Decryption and the duplicate lookup both use this value later.
        hdr->path_id = node->cid.path_id;
        hdr->dcid.path_id = node->cid.path_id;
        return 0;
    }

    // Only servers send Version Negotiation, so a server has no use for one.
    if (hdr->pkt_type == FNR_PTYPE_VERSION_NEGOTIATION && conn->conn_type == FNR_CONN_TYPE_SERVER) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|server receive version negotiation packet|");
        return FNR_ECID;
    }

    // Once the peer's CID is settled, Handshake, Retry and VN packets must carry both CIDs.
    if ((conn->conn_flag & FNR_CONN_FLAG_DCID_OK) &&
        (hdr->pkt_type == FNR_PTYPE_HSK || hdr->pkt_type == FNR_PTYPE_RETRY ||
         hdr->pkt_type == FNR_PTYPE_VERSION_NEGOTIATION)) {
        // The destination must be a CID from our own set and the source one from the peer's set.
        // Both sets are tested for null before the searches.
        bool ok = conn->scid_set != nullptr && conn->dcid_set != nullptr &&
                  fnr_cid_set_search_cid(conn->scid_set, &hdr->dcid) != nullptr &&
                  fnr_cid_set_search_cid(conn->dcid_set, &hdr->scid) != nullptr;
        if (!ok) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|invalid dcid or scid|");
            return FNR_ECID;
        }
    }

    // A Version Negotiation packet has version 0 on the wire and would fail this check, so it is
    // exempt.
    if (hdr->pkt_type != FNR_PTYPE_VERSION_NEGOTIATION && fnr_conn_server_check_version(conn, hdr->version) != 0) {
        fnr_log(FNR_LOG_INFO, conn->log, "|version not supported|v:%ui|", (uint64_t)hdr->version);
        if (conn->conn_type == FNR_CONN_TYPE_SERVER) {
            conn->conn_flag |= FNR_CONN_FLAG_VERSION_NEGOTIATION;
        }
        // The one refusal that fnr_packet_parse_single passes on unchanged for a long header; the
        // others become FNR_ESKIPPED with the unauthenticated-drop flag.
        return FNR_EVERSION;
    }

    // A server discards a client Initial in a datagram under 1200 bytes (RFC 9000 section 14.1).
    if (hdr->pkt_type == FNR_PTYPE_INIT && conn->conn_type == FNR_CONN_TYPE_SERVER &&
        hdr->size < FNR_MIN_INITIAL_DATAGRAM) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|initial size too small|%z|", (size_t)hdr->size);
        return FNR_ESKIPPED;
    }
    return 0;
}

// A client's Retry: checked, then handed to the connection. Every refusal only drops it.
int process_retry(fnr_conn_t *conn, fnr_packet_in_t *packet_in, const fnr_pkt_header_t *hdr)
{
    char a[CID_STR_BUF];
    char b[CID_STR_BUF];
    if (conn->conn_type != FNR_CONN_TYPE_CLIENT) {
        fnr_log(FNR_LOG_WARN, conn->log, "|invalid conn_type|%d|", (int)conn->conn_type);
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    // A server must choose a new source CID in its Retry. One that repeats the client's original
    // destination CID is invalid and is discarded, as RFC 9000 requires.
    if (cid_equal(hdr->scid, conn->orig_dcid)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|discard|packet SCID error|odcid:%s|scid:%s|",
                fnr_cid_str_write(&conn->orig_dcid, a, sizeof(a)), fnr_cid_str_write(&hdr->scid, b, sizeof(b)));
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    // A client follows at most one Retry, and none once it has received an Initial from the
    // server.
    if (conn->conn_flag & (FNR_CONN_FLAG_INIT_RECVD | FNR_CONN_FLAG_RETRY_RECVD)) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|discard|init or retry pkt recvd|flag:%s|",
                fnr_conn_state_to_str(conn->conn_state));
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    // The return value and tag_ok say different things: ret reports that the tag could not be
    // computed, tag_ok whether it matched. The packet must pass both.
    bool tag_ok = false;
    int ret = fnr_packet_validate_retry(hdr, &conn->orig_dcid, conn->version, fnr_tls_cal_retry_integrity_tag,
                                        conn->log, &tag_ok);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|calculate retry integrity tag error|ret:%d|", -1);
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    if (!tag_ok) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|discard|retry integrity tag cannot be validated|");
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    // A Retry without a token is invalid, and the upper bound protects the copy into conn_token.
    // Nothing in the connection has been changed up to here, so each refusal above leaves it as it
    // was.
    if (hdr->token_len == 0 || hdr->token_len > FNR_CONN_TOKEN_MAX) {
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    std::memcpy(conn->conn_token, hdr->token, hdr->token_len);
    conn->conn_token_len = (uint32_t)hdr->token_len;
    fnr_log(FNR_LOG_DEBUG, conn->log, "|retry token|length:%d|", (int)hdr->token_len);
    fnr_log(FNR_LOG_DEBUG, conn->log, "|packet_parse_retry|success|");
    // The Retry's source CID is handed over because the client's next Initials must be addressed
    // to it.
    return fnr_conn_on_recv_retry(conn, &hdr->scid);
}

// A client's Version Negotiation packet.
int process_version_negotiation(fnr_conn_t *conn, fnr_packet_in_t *packet_in, const fnr_pkt_header_t *hdr)
{
    char a[CID_STR_BUF];
    char b[CID_STR_BUF];
    // A genuine Version Negotiation packet echoes the client's CIDs with the roles swapped: its
    // source is our original destination, and its destination is our initial source. The two
    // checks tie it to the Initial we sent.
    if (!cid_equal(hdr->scid, conn->orig_dcid)) {
        fnr_log(FNR_LOG_WARN, conn->log, "|version negotiation pkt SCID error|original_dcid:%s|scid:%s|",
                fnr_cid_str_write(&conn->orig_dcid, a, sizeof(a)), fnr_cid_str_write(&hdr->scid, b, sizeof(b)));
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    if (!cid_equal(hdr->dcid, conn->initial_scid)) {
        fnr_log(FNR_LOG_WARN, conn->log, "|version negotiation pkt DCID error|initial_scid:%s|dcid:%s|",
                fnr_cid_str_write(&conn->initial_scid, a, sizeof(a)), fnr_cid_str_write(&hdr->dcid, b, sizeof(b)));
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    // Only the first flight can be answered this way; in a later state the packet is stale.
    if (conn->conn_state != FNR_CONN_STATE_C_INITIAL_SENT) {
        fnr_log(FNR_LOG_WARN, conn->log, "|packet_parse_version_negotiation|invalid state|%d|", (int)conn->conn_state);
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    uint32_t versions[FNR_VN_MAX_VERSIONS];
    size_t n = fnr_packet_parse_vn_versions(hdr, versions, FNR_VN_MAX_VERSIONS, conn->log);
    // Finds the wire version this client offered: the explicitly offered one if set, otherwise the
    // table entry for the version index. The index is compared with 4 first to stay within the
    // table, and 0 results when neither applies.
    uint32_t own = conn->offered_version != 0 ? conn->offered_version
                   : conn->version < 4 ? fnr_proto_version_value[conn->version] : 0;
    uint32_t mutual = 0;
    for (size_t i = 0; i < n; i++) {
        // The whole list has to be scanned before acting. For a list of an unknown version, a
        // supported one and our own, the second entry sets mutual, but the third still discards
        // the packet with the connection untouched.
        if (versions[i] == own) {
            fnr_log(FNR_LOG_WARN, conn->log,
                    "|VN lists current version, discarding per RFC 9000 §6.2|version:%ud|wire:0x%xL|",
                    (uint32_t)conn->version, (uint64_t)own);
            return unauth_drop(packet_in, FNR_ESKIPPED);
        }
        // Keeps the first supported version in the peer's order. It is only logged; this attempt
        // ends in either case.
        if (mutual == 0 && fnr_packet_version_index(versions[i]) != FNR_VERSION_IDX_NONE) {
            mutual = versions[i];
        }
    }
    fnr_log(FNR_LOG_WARN, conn->log, "|version negotiation: aborting connection attempt|peer_versions:%ud|mutual:%ud|",
            (uint32_t)n, mutual);
    (void)fnr_conn_raise_error(conn, VERSION_NEGOTIATION_ERROR);
    conn->conn_state = FNR_CONN_STATE_CLOSED;
    return FNR_EVN;
}

// Copies a parsed header into the record.
void take_header(fnr_packet_in_t *packet_in, const fnr_pkt_header_t *hdr)
{
    packet_in->pkt_type = hdr->pkt_type;
    // Forces the no-space value for the two types without a packet number, whatever the parser
    // left in pns.
    packet_in->pns = hdr->pkt_type == FNR_PTYPE_RETRY || hdr->pkt_type == FNR_PTYPE_VERSION_NEGOTIATION
                         ? (uint32_t)FNR_PNS_N
                         : hdr->pns;
    packet_in->dcid = hdr->dcid;
    packet_in->scid = hdr->scid;
    packet_in->path_id = hdr->path_id;
    packet_in->header_len = hdr->header_len;
    packet_in->payload_len = hdr->payload_len;
    packet_in->pos = hdr->pos;
    // Narrows last from the end of the datagram to the end of this packet. Queueing depends on it,
    // because fnr_packet_in_clone copies the bytes from buf to last.
    packet_in->last = hdr->last;
}

// Queues a packet whose read key of `level` is missing; the result is -630 in every case.
int buffer_packet(fnr_conn_t *conn, fnr_packet_in_t *packet_in, fnr_encrypt_level_t level)
{
    int ret = fnr_conn_buff_undecrypt_packet_in(packet_in, conn, level);
    if (ret != 0) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|buff packet refused|ret:%d|", ret);
    }
    // A refused packet gives the same result as a queued one, so the caller treats it as deferred
    // and the connection carries on.
    return FNR_EBUFFERED;
}

// The receive record the packet's number belongs to, or NULL.
const fnr_recv_record_t *packet_recv_record(fnr_conn_t *conn, const fnr_packet_in_t *packet_in)
{
    // pns indexes recv_record below, so the no-space value has to be turned away first.
    if (packet_in->pns >= FNR_PNS_N) {
        return nullptr;
    }
    // With multipath each path numbers its packets separately, so the record must come from the
    // path the packet arrived on; otherwise the initial path holds the only one.
    fnr_path_t *path = conn->enable_multipath ? fnr_conn_find_path_by_path_id(conn, packet_in->path_id)
                                              : conn->conn_initial_path;
    if (path == nullptr || path->pn_ctl == nullptr) {
        return nullptr;
    }
    return &path->pn_ctl->recv_record[packet_in->pns];
}

}  // namespace

// Must be asked before the number is added to the receive record, or each new packet would look
// like a repeat.
bool fnr_packet_in_is_duplicate(fnr_conn_t *conn, const fnr_packet_in_t *packet_in)
{
    const fnr_recv_record_t *rr = packet_recv_record(conn, packet_in);
    if (rr == nullptr) {
        return false;
    }
    return fnr_recv_record_seen(rr, packet_in->pkt_num);
}

// ---- the driver ------------------------------------------------------------------------------

int fnr_packet_parse_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    // Guards the read of the first byte below.
    if (packet_in->pos >= packet_in->last) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_packet_parse_short_header error:%d|", -1);
        return FNR_ECID;
    }
    // Keys the TLS instance derived while an earlier packet of this datagram was processed
    // (a client's Handshake keys from the server's Initial) must be visible to the next one.
    fnr_conn_sync_tls_crypto(conn);
    const uint8_t b = packet_in->pos[0];
    const size_t left = (size_t)(packet_in->last - packet_in->pos);
    fnr_pkt_header_t hdr;
    fnr_packet_header_init(&hdr, packet_in->pos, left);

    // The top two bits tell the forms apart: 0x43 & 0xc0 is 0x40, a short header, while 0xc3 has
    // the top bit set and is a long one.
    if ((b & 0xc0) == 0x40) {
        // A short header doesn't state how long its CID is, so the parser is told the length of
        // the CIDs this endpoint uses.
        size_t cid_len = conn->scid_set != nullptr ? conn->scid_set->user_cid.cid_len : 0;
        int ret = fnr_packet_parse_short_header(&hdr, cid_len, conn_header_check, conn, conn->log);
        if (ret != 0) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_packet_parse_short_header error:%d|", ret);
            return unauth_drop(packet_in, FNR_ESKIPPED);
        }
        take_header(packet_in, &hdr);
        // The test is for a completed handshake, not for a present key: 1-RTT data must not be
        // processed before the handshake completes, even where the keys already exist.
        if (!fnr_conn_is_handshake_completed(conn)) {
            fnr_log(FNR_LOG_WARN, conn->log, "|delay|buff 1RTT packet before handshake completed|");
            return buffer_packet(conn, packet_in, FNR_ENC_LEV_1RTT);
        }
        return 0;
    }
    // With both top bits clear the packet has no known layout and so no known end, which is why
    // the rest of the datagram is given up.
    if (b < 0x40) {
        fnr_log(FNR_LOG_INFO, conn->log, "unknown packet type, first byte[%d], skip all buf, skip length: %d", (int)b,
                (int)left);
        return FNR_ESKIPPED;
    }

    // Long header. The queueing and dropping decisions need the header parsed first, so the
    // queued copy knows its own length and its DCID was checked.
    const uint32_t type_bits = b & 0x30;
    // Bits 0x30 hold the long-header type: 0xc3 gives 0x00, Initial, and 0xe3 gives 0x20,
    // Handshake. These two early exits set no drop flag, so the caller sees a plain skip.
    if (type_bits == 0x00 && conn->conn_state > FNR_CONN_STATE_C_INITIAL_RECVD) {
        fnr_log(FNR_LOG_INFO, conn->log, "|initial packet should be discarded|curr_stat:%d|", (int)conn->conn_state);
        return FNR_ESKIPPED;
    }
    if (type_bits == 0x20 && (conn->conn_flag & FNR_CONN_FLAG_HSK_CONFIRMED) != 0) {
        // The Handshake keys are gone once the handshake is confirmed (RFC 9001 4.9.2).
        fnr_log(FNR_LOG_INFO, conn->log, "|handshake packet after confirmation discarded|");
        return FNR_ESKIPPED;
    }
    int ret = fnr_packet_parse_long_header(&hdr, conn_header_check, conn, conn->log);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_packet_parse_long_header error:%d|", ret);
        if (ret == FNR_EVERSION) {
            return ret;             // ignorable; a server answers with Version Negotiation
        }
        return unauth_drop(packet_in, FNR_ESKIPPED);
    }
    take_header(packet_in, &hdr);

    switch (hdr.pkt_type) {
    case FNR_PTYPE_0RTT:
        // HAS_0RTT is set once the packet opens (fnr_packet_decrypt_single): a forged header
        // says nothing about the peer.
        if (!key_ready(conn, FNR_ENC_LEV_0RTT)) {
            fnr_log(FNR_LOG_INFO, conn->log, "|delay|buff 0RTT before 0rtt_key_ready|");
            return buffer_packet(conn, packet_in, FNR_ENC_LEV_0RTT);
        }
        break;
    case FNR_PTYPE_HSK:
        if (!key_ready(conn, FNR_ENC_LEV_HSK)) {
            fnr_log(FNR_LOG_INFO, conn->log, "|delay|buff HSK before hs_rx_key_ready|");
            return buffer_packet(conn, packet_in, FNR_ENC_LEV_HSK);
        }
        break;
    case FNR_PTYPE_INIT:
        if (conn->conn_type == FNR_CONN_TYPE_SERVER) {
            // Later Initials of an accepted connection don't replace the token. The length limit
            // protects the copy into conn_token.
            if (hdr.token_len <= FNR_CONN_TOKEN_MAX && !(conn->conn_flag & FNR_CONN_FLAG_SERVER_ACCEPT)) {
                if (hdr.token_len > 0) {
                    std::memcpy(conn->conn_token, hdr.token, hdr.token_len);
                }
                conn->conn_token_len = (uint32_t)hdr.token_len;
            }
            if (!(conn->conn_flag & FNR_CONN_FLAG_SERVER_ACCEPT)) {
                // Runs after the token has been stored, so the connection already holds it when
                // the accept begins. An error here is returned as it is and not turned into a
                // drop.
                ret = fnr_conn_server_accept(conn);
                if (ret != 0) {
                    return ret;
                }
            }
        }
        break;
    case FNR_PTYPE_RETRY:
        ret = process_retry(conn, packet_in, &hdr);
        // Moves the cursor past the packet whether it was accepted or dropped, since there is no
        // payload left to decrypt.
        packet_in->pos = packet_in->last;
        return ret;
    case FNR_PTYPE_VERSION_NEGOTIATION:
        ret = process_version_negotiation(conn, packet_in, &hdr);
        packet_in->pos = packet_in->last;
        return ret;
    default:
        break;
    }
    return 0;
}

// The record is updated only after a successful open, so a failed packet keeps its pos and last.
// Works equally on a queued copy, as it starts from buf and header_len and not from pos.
int fnr_packet_decrypt_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    // Decryption moves last to the end of the plaintext, so the packet's end in the datagram is
    // kept here for the loop to continue from.
    const uint8_t *saved_last = packet_in->last;

    fnr_packet_open_t op{};
    op.buf = packet_in->buf;
    op.header_len = packet_in->header_len;
    op.payload_len = packet_in->payload_len;
    op.pkt_type = packet_in->pkt_type;
    op.pns = packet_in->pns;
    // Long-header packets are opened as path 0; only 1-RTT packets are tied to a particular path.
    op.path_id = packet_in->pkt_type == FNR_PTYPE_SHORT_HEADER ? packet_in->path_id : 0;
    op.decrypt_buf = packet_in->decrypt_buf;
    op.decrypt_cap = packet_in->decrypt_buf_cap;

    int ret = fnr_packet_decrypt(&conn->pkt_crypto, &op);
    // Rejected early data is an expected outcome, not a forgery, so it neither raises the failure
    // count nor sets the drop flag.
    if (ret == FNR_TLS_EEARLY_REJECTED) {
        fnr_log(FNR_LOG_DEBUG, conn->log, "|decrypt early data reject, continue|");
        return FNR_ESKIPPED;
    }
    if (ret != 0) {
        // Failures at all encryption levels add to this one count, which is held against the limit
        // of the 1-RTT cipher.
        conn->decrypt_failed_count++;
        packet_in->flags |= FNR_PACKET_IN_FLAG_UNAUTH_DROP;
        uint32_t cipher = one_rtt_cipher_id(conn);
        if (cipher == 0) {
            return FNR_EDECRYPT;
        }
        uint64_t limit = fnr_packet_in_integrity_limit_override != 0 ? fnr_packet_in_integrity_limit_override
                                                                     : fnr_crypto_aead_integrity_limit(cipher);
        // The count already includes this packet. With a limit of 3, the first three failures
        // return FNR_EDECRYPT and the fourth raises the error, because 4 exceeds 3.
        if (conn->decrypt_failed_count <= limit) {
            return FNR_EDECRYPT;
        }
        fnr_log(FNR_LOG_ERROR, conn->log, "|AEAD integrity limit reached|dropped:%ui|limit:%ui|",
                conn->decrypt_failed_count, limit);
        (void)fnr_conn_raise_error(conn, FNR_TRANS_ERR_AEAD_LIMIT_REACHED);
        return FNR_EDECRYPT_LIMIT;
    }

    packet_in->pkt_num = op.pkt_num;
    packet_in->decrypt_len = op.decrypt_len;
    packet_in->pos = op.pos;
    packet_in->last = op.last;
    // Adds to the flags already present, so a queued copy keeps FNR_PACKET_IN_FLAG_HEAP_COPY and
    // can still be freed.
    packet_in->flags |= op.flags | FNR_PACKET_IN_FLAG_DECRYPTED;
    if (packet_in->pkt_type == FNR_PTYPE_0RTT) {
        conn->conn_flag |= FNR_CONN_FLAG_HAS_0RTT;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|pkt_type:%s|pkt_num:%ui|", fnr_pkt_type_to_str(packet_in->pkt_type),
            packet_in->pkt_num);

    // A number received before (or forgotten) is a duplicate or a replay: none of its frames
    // runs, and the bookkeeping still acknowledges it.
    if (fnr_packet_in_is_duplicate(conn, packet_in)) {
        fnr_log(FNR_LOG_INFO, conn->log, "|duplicate packet, frames skipped|pkt_type:%s|pkt_num:%ui|path:%ui|",
                fnr_pkt_type_to_str(packet_in->pkt_type), packet_in->pkt_num, packet_in->path_id);
        packet_in->flags |= FNR_PACKET_IN_FLAG_DUPLICATE;
        // Puts the cursor at the end of the plaintext to leave no frame unread, and only then
        // restores last; in the reverse order pos would end up at the end of the packet instead.
        packet_in->pos = packet_in->last;
        packet_in->last = saved_last;
        return 0;
    }

    // On an error last stays at the end of the plaintext, so the caller must not continue the
    // datagram from it.
    ret = fnr_process_frames(conn, packet_in);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_process_frames error|%d|", ret);
        return ret;
    }
    packet_in->last = saved_last;
    return 0;
}

int fnr_packet_process_single(fnr_conn_t *conn, fnr_packet_in_t *packet_in)
{
    int ret = fnr_packet_parse_single(conn, packet_in);
    if (ret != 0) {
        return ret;
    }
    // Reached by an accepted Retry, which the parse half has already handled in full.
    if (!fnr_packet_need_decrypt(packet_in->pkt_type)) {
        return 0;
    }
    return fnr_packet_decrypt_single(conn, packet_in);
}
