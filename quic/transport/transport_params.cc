// Transport parameters: codec, checks, conversions and the remembered-parameter text.
//
// The encoder walks the parameters once to add up their size and once to write them, through
// the same routine, so the two passes cannot disagree except on a value that has no varint form.
// The decoder dispatches known ids to one handler each (25 slots); the walk has already made sure
// that every value lies inside the block, and each handler checks that its value fills exactly
// the declared length.
#include "quic/transport/transport_params.h"

#include <cstring>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/cid.h"
#include "quic/transport/conn.h"

namespace {

// ---- encoding --------------------------------------------------------------------------------

// Counts (out == nullptr) or writes the parameters.
class Emitter {
public:
    // A null out turns the object into a byte counter; otherwise it writes from out onward. There
    // is no capacity check in here, so a writing Emitter may only be made once a counting pass has
    // shown that the buffer is large enough, as fnr_encode_transport_params does.
    explicit Emitter(uint8_t *out) : p_(out) {}

    size_t size() const { return n_; }
    bool ok() const { return ok_; }

    // Writes id, length and value, each as a varint. For example id 0x01 with the value 30000
    // becomes 01 04 80 00 75 30: one id byte, one length byte saying 4, then the four-byte form
    // that values from 16384 up need.
    void varint_param(uint64_t id, uint64_t value)
    {
        header(id, fnr_varint_len(value));
        varint(value);
    }
    void empty_param(uint64_t id) { header(id, 0); }
    void bytes_param(uint64_t id, const uint8_t *data, size_t len)
    {
        header(id, len);
        bytes(data, len);
    }
    // The length goes out before the value, so a caller that assembles a value from several pieces
    // has to know the total beforehand and then write exactly that many bytes. Nothing here
    // compares the two.
    void header(uint64_t id, uint64_t len)
    {
        varint(id);
        varint(len);
    }
    void varint(uint64_t v)
    {
        n_ += fnr_varint_len(v);
        // A value beyond the varint range has no encoding. The flag stays down from here on, so
        // one bad value fails the whole block, although the remaining parameters are still walked.
        if (v > FNR_VARINT_MAX) {
            ok_ = false;
            return;
        }
        if (p_ != nullptr) p_ = fnr_varint_write(p_, v);
    }
    void bytes(const uint8_t *data, size_t len)
    {
        n_ += len;
        // The length test keeps memcpy away from a possibly null data pointer when a value is
        // empty, and the null test on p_ is what makes the counting pass write nothing.
        if (p_ != nullptr && len != 0) {
            memcpy(p_, data, len);
            p_ += len;
        }
    }
    void u16(uint16_t v)
    {
        // Network byte order, written by hand so that it does not depend on the host: port 443
        // (0x01bb) gives 01 bb. dec_preferred_address puts the two bytes together the same way.
        const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        bytes(b, 4);
    }
    void fail() { ok_ = false; }

private:
    // Next byte to write. It stays null for the whole of a counting pass, while n_ advances in
    // both kinds of pass.
    uint8_t *p_;
    size_t n_ = 0;
    bool ok_ = true;
};

void emit_cid(Emitter &e, uint64_t id, const fnr_cid_t &cid)
{
    // The length is tested before the bytes are touched, because cid_len also says how much of
    // cid_buf would be read. A zero-length ID is legal here and yields a parameter with an empty
    // value.
    if (cid.cid_len > FNR_MAX_CID_LEN) {
        e.fail();
        return;
    }
    e.bytes_param(id, cid.cid_buf, cid.cid_len);
}

// Leaves out a parameter whose value equals its default. That loses nothing, because the decoder
// starts from fnr_tp_init_default and an absent parameter keeps the value set there. Both passes
// of the encoder run through this routine, so whatever it decides must depend on tp and type alone
// and not on whether e counts or writes.
void emit_all(const fnr_transport_params_t *tp, uint32_t type, Emitter &e)
{
    const bool server = type == FNR_TP_TYPE_ENCRYPTED_EXTENSIONS;

    // Neither this ID nor the Retry source ID is tied to the server type here; the presence flag
    // alone decides. fnr_tp_make_local clears both flags and sets them again only for a server.
    if (tp->original_dest_connection_id_present) emit_cid(e, FNR_TP_ID_ORIGINAL_DCID, tp->original_dest_connection_id);
    if (tp->max_idle_timeout != 0) e.varint_param(FNR_TP_ID_MAX_IDLE_TIMEOUT, tp->max_idle_timeout);
    if (server && tp->stateless_reset_token_present) {
        e.bytes_param(FNR_TP_ID_STATELESS_RESET_TOKEN, tp->stateless_reset_token, FNR_RESET_TOKEN_LEN);
    }
    if (tp->max_udp_payload_size != FNR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE) {
        e.varint_param(FNR_TP_ID_MAX_UDP_PAYLOAD_SIZE, tp->max_udp_payload_size);
    }
    // The order of this array is part of the wire format: entry i is sent under the id
    // FNR_TP_ID_INITIAL_MAX_DATA + i, so entry 0 goes out as 0x04 and entry 5, the unidirectional
    // stream count, as 0x09. Swapping two entries would swap their meaning for the peer.
    const uint64_t limits[] = {tp->initial_max_data,           tp->initial_max_stream_data_bidi_local,
                               tp->initial_max_stream_data_bidi_remote, tp->initial_max_stream_data_uni,
                               tp->initial_max_streams_bidi,   tp->initial_max_streams_uni};
    for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
        if (limits[i] != 0) e.varint_param(FNR_TP_ID_INITIAL_MAX_DATA + i, limits[i]);
    }
    if (tp->ack_delay_exponent != FNR_TP_DEFAULT_ACK_DELAY_EXPONENT) {
        e.varint_param(FNR_TP_ID_ACK_DELAY_EXPONENT, tp->ack_delay_exponent);
    }
    if (tp->max_ack_delay != FNR_TP_DEFAULT_MAX_ACK_DELAY) e.varint_param(FNR_TP_ID_MAX_ACK_DELAY, tp->max_ack_delay);
    // The presence of the id is the whole message, so the value is empty; dec_disable_migration
    // refuses any other length.
    if (tp->disable_active_migration != 0) e.empty_param(FNR_TP_ID_DISABLE_ACTIVE_MIGRATION);

    const fnr_preferred_addr_t &pa = tp->preferred_address;
    // An address without a connection ID is left out altogether, because the receiving side
    // refuses a preferred address whose ID length is below 1.
    if (server && pa.present && pa.cid.cid_len != 0) {
        if (pa.cid.cid_len > FNR_MAX_CID_LEN) {
            e.fail();
        } else {
            // The fixed part covers everything except the ID bytes: 4 + 2 for IPv4 and its port,
            // 16 + 2 for IPv6, 1 for the ID length and 16 for the reset token, 41 in all. With an
            // 8-byte ID the declared length is 49, and the seven writes below must add up to it.
            e.header(FNR_TP_ID_PREFERRED_ADDRESS, FNR_TP_PREFERRED_ADDR_FIXED_LEN + pa.cid.cid_len);
            e.bytes(pa.ipv4, sizeof(pa.ipv4));
            e.u16(pa.ipv4_port);
            e.bytes(pa.ipv6, sizeof(pa.ipv6));
            e.u16(pa.ipv6_port);
            e.bytes(&pa.cid.cid_len, 1);
            e.bytes(pa.cid.cid_buf, pa.cid.cid_len);
            e.bytes(pa.stateless_reset_token, FNR_RESET_TOKEN_LEN);
        }
    }
    if (tp->active_connection_id_limit != FNR_TP_DEFAULT_ACTIVE_CID_LIMIT) {
        e.varint_param(FNR_TP_ID_ACTIVE_CONNECTION_ID_LIMIT, tp->active_connection_id_limit);
    }
    if (tp->initial_source_connection_id_present) emit_cid(e, FNR_TP_ID_INITIAL_SCID, tp->initial_source_connection_id);
    if (tp->retry_source_connection_id_present) emit_cid(e, FNR_TP_ID_RETRY_SCID, tp->retry_source_connection_id);
    if (tp->max_datagram_frame_size != 0) e.varint_param(FNR_TP_ID_MAX_DATAGRAM_FRAME_SIZE, tp->max_datagram_frame_size);
    if (tp->no_crypto != 0) e.varint_param(FNR_TP_ID_NO_CRYPTO, tp->no_crypto);
    // Presence of the id announces multipath, so a largest path id of 0 is still sent. The version
    // picks which of the two ids carries it; with any other version nothing goes out, even though
    // multipath is enabled.
    if (tp->enable_multipath) {
        if (tp->multipath_version == FNR_MULTIPATH_62) {
            e.varint_param(FNR_TP_ID_MULTIPATH_62, tp->init_max_path_id);
        } else if (tp->multipath_version == FNR_MULTIPATH_10) {
            e.varint_param(FNR_TP_ID_MULTIPATH_10, tp->init_max_path_id);
        }
    }
    if (tp->enable_pmtud != 0) e.varint_param(FNR_TP_ID_ENABLE_PMTUD, tp->enable_pmtud);
    if (tp->close_dgram_redundancy == 1) e.varint_param(FNR_TP_ID_CLOSE_DGRAM_REDUNDANCY, 1);
    if (tp->conn_option_num != 0) {
        // The count is checked before the loop because it also bounds the reads from conn_options.
        // Each tag takes four bytes, so three tags declare a length of 12.
        if (tp->conn_option_num > FNR_CONN_MAX_OPTION_TAGS) {
            e.fail();
        } else {
            e.header(FNR_TP_ID_CONN_OPTIONS, 4ULL * tp->conn_option_num);
            for (uint8_t i = 0; i < tp->conn_option_num; i++) e.u32(tp->conn_options[i]);
        }
    }
    // The count and the exponent mean something only along with the flags, so they are sent under
    // this condition alone, and each is dropped when it is 0, the decoder's starting value.
    if (tp->ack_timestamp_flags != 0) {
        e.varint_param(FNR_TP_ID_ACK_TIMESTAMP_FLAGS, tp->ack_timestamp_flags);
        if (tp->ack_timestamp_max_count != 0) {
            e.varint_param(FNR_TP_ID_ACK_TIMESTAMP_MAX_COUNT, tp->ack_timestamp_max_count);
        }
        if (tp->ack_timestamp_exponent != 0) {
            e.varint_param(FNR_TP_ID_ACK_TIMESTAMP_EXPONENT, tp->ack_timestamp_exponent);
        }
    }
}

// ---- decoding --------------------------------------------------------------------------------

// Handler of one known parameter: record, message type, value start, end of the whole block,
// id, declared length (the value lies inside the block). 0 or -715.
using fnr_tp_decode_fn_t = int (*)(fnr_transport_params_t *tp, uint32_t type, const uint8_t *p,
                                   const uint8_t *end, uint64_t id, uint64_t len);

// One code for every refused block. It is negative, which the walk relies on when it tests a
// handler's result with < 0.
constexpr int kBad = FNR_TLS_ETP_CODE;

// The value is exactly one varint.
bool read_value(const uint8_t *p, uint64_t len, uint64_t *v)
{
    // The reader is bounded by the value's own end, not the block's, so a varint cannot run into
    // the next parameter. Requiring the whole length to be used up also refuses padding: a
    // declared length of 4 whose first byte is 05 reads as one byte, and 1 is not 4.
    return len != 0 && fnr_varint_read(p, p + len, v) == static_cast<int>(len);
}

int decode_cid(fnr_cid_t *cid, uint8_t *present, const uint8_t *p, uint64_t len)
{
    // Tested before the copy, since the destination holds at most FNR_MAX_CID_LEN bytes. Length 0
    // passes and still sets the presence flag, which is how an empty ID that was sent differs from
    // one that was not.
    if (len > FNR_MAX_CID_LEN) return kBad;
    fnr_cid_assign(cid, p, len);
    *present = 1;
    return 0;
}

int dec_original_dcid(fnr_transport_params_t *tp, uint32_t type, const uint8_t *p, const uint8_t *, uint64_t,
                      uint64_t len)
{
    // Servers alone may send this parameter, so one found in a ClientHello makes the whole block
    // invalid. The reset token and the preferred address are held to the same rule.
    if (type != FNR_TP_TYPE_ENCRYPTED_EXTENSIONS) return kBad;
    return decode_cid(&tp->original_dest_connection_id, &tp->original_dest_connection_id_present, p, len);
}

int dec_initial_scid(fnr_transport_params_t *tp, uint32_t, const uint8_t *p, const uint8_t *, uint64_t, uint64_t len)
{
    return decode_cid(&tp->initial_source_connection_id, &tp->initial_source_connection_id_present, p, len);
}

// Unlike the original destination ID, this one is accepted from either side while decoding. One
// sent by a client is refused later, in fnr_tp_check_peer.
int dec_retry_scid(fnr_transport_params_t *tp, uint32_t, const uint8_t *p, const uint8_t *, uint64_t, uint64_t len)
{
    return decode_cid(&tp->retry_source_connection_id, &tp->retry_source_connection_id_present, p, len);
}

int dec_sr_token(fnr_transport_params_t *tp, uint32_t type, const uint8_t *p, const uint8_t *end, uint64_t,
                 uint64_t len)
{
    // The token has no length of its own inside the value, so the declared length must match it
    // exactly.
    if (type != FNR_TP_TYPE_ENCRYPTED_EXTENSIONS || len != FNR_RESET_TOKEN_LEN || end - p < FNR_RESET_TOKEN_LEN) {
        return kBad;
    }
    memcpy(tp->stateless_reset_token, p, FNR_RESET_TOKEN_LEN);
    tp->stateless_reset_token_present = 1;
    return 0;
}

int dec_disable_migration(fnr_transport_params_t *tp, uint32_t, const uint8_t *, const uint8_t *, uint64_t,
                          uint64_t len)
{
    if (len != 0) return kBad;
    tp->disable_active_migration = 1;
    return 0;
}

// Layout of the value: IPv4 address at 0, its port at 4, IPv6 address at 6, its port at 22, ID
// length at 24, the ID from 25 and the reset token right after the ID. Nothing is stored until all
// lengths agree, so a refused value leaves the record's preferred address as it was.
int dec_preferred_address(fnr_transport_params_t *tp, uint32_t type, const uint8_t *p, const uint8_t *, uint64_t,
                          uint64_t len)
{
    // The minimum, fixed part plus one ID byte, is also what makes reading p[24] below valid.
    if (type != FNR_TP_TYPE_ENCRYPTED_EXTENSIONS || len < FNR_TP_PREFERRED_ADDR_FIXED_LEN + 1) return kBad;
    fnr_preferred_addr_t &pa = tp->preferred_address;
    const uint8_t cid_len = p[24];
    // The ID length comes from the peer and steers the two copies at the end, so it must fit the
    // ID buffer and account for the declared length to the byte: an ID length of 8 is accepted
    // only with a length of 49.
    if (cid_len < 1 || cid_len > FNR_MAX_CID_LEN || len != FNR_TP_PREFERRED_ADDR_FIXED_LEN + uint64_t(cid_len)) {
        return kBad;
    }
    memcpy(pa.ipv4, p, 4);
    pa.ipv4_port = static_cast<uint16_t>((p[4] << 8) | p[5]);
    memcpy(pa.ipv6, p + 6, 16);
    pa.ipv6_port = static_cast<uint16_t>((p[22] << 8) | p[23]);
    fnr_cid_assign(&pa.cid, p + 25, cid_len);
    memcpy(pa.stateless_reset_token, p + 25 + cid_len, FNR_RESET_TOKEN_LEN);
    pa.present = 1;
    return 0;
}

// Integer parameters: where the value goes and the largest value accepted.
struct IntParam {
    // dec_int stores eight bytes at this offset, so a field listed in kIntParams has to be a
    // uint64_t; a narrower one would have its neighbours overwritten.
    size_t offset;      // of the uint64_t field in the record
    // Smallest value accepted. A value outside min..max is not clamped: it fails the whole block.
    uint64_t min;
    uint64_t max;
};

#define TP_FIELD(f) offsetof(fnr_transport_params_t, f)

// Rows are found by position through int_index, so a row added, removed or moved here needs the
// matching change there.
constexpr IntParam kIntParams[] = {
    {TP_FIELD(max_idle_timeout), 0, FNR_VARINT_MAX},                              // 0x01
    {TP_FIELD(max_udp_payload_size), FNR_TP_MIN_UDP_PAYLOAD_SIZE, FNR_VARINT_MAX}, // 0x03
    {TP_FIELD(initial_max_data), 0, FNR_VARINT_MAX},                              // 0x04
    {TP_FIELD(initial_max_stream_data_bidi_local), 0, FNR_VARINT_MAX},
    {TP_FIELD(initial_max_stream_data_bidi_remote), 0, FNR_VARINT_MAX},
    {TP_FIELD(initial_max_stream_data_uni), 0, FNR_VARINT_MAX},
    {TP_FIELD(initial_max_streams_bidi), 0, FNR_VARINT_MAX},                      // capped by the check
    {TP_FIELD(initial_max_streams_uni), 0, FNR_VARINT_MAX},
    {TP_FIELD(ack_delay_exponent), 0, FNR_TP_MAX_ACK_DELAY_EXPONENT},             // 0x0a
    {TP_FIELD(max_ack_delay), 0, FNR_TP_MAX_ACK_DELAY_LIMIT - 1},                 // 0x0b
    {TP_FIELD(active_connection_id_limit), 2, FNR_VARINT_MAX},                    // 0x0e, at least 2
    {TP_FIELD(max_datagram_frame_size), 0, FNR_VARINT_MAX},                       // 0x20
    {TP_FIELD(ack_timestamp_flags), 0, FNR_VARINT_MAX},                           // 0xff0a004
    {TP_FIELD(ack_timestamp_max_count), 0, FNR_TP_ACK_TIMESTAMP_COUNT_LIMIT - 1}, // 0xff0a002
    {TP_FIELD(ack_timestamp_exponent), 0, FNR_TP_MAX_ACK_TIMESTAMP_EXPONENT},     // 0xff0a003
    {TP_FIELD(no_crypto), 0, FNR_VARINT_MAX},                                     // 0x1000
    {TP_FIELD(enable_pmtud), 0, FNR_VARINT_MAX},                                  // 0x0e08a234ff112300
};

#undef TP_FIELD

// Index into kIntParams of an integer parameter id.
constexpr size_t int_index(uint64_t id)
{
    // Called with the ids that kDecoders sends to dec_int, and correct for those alone: any other
    // id would fall into the default arm and give an index that belongs to another parameter or
    // lies beyond the table.
    switch (id) {
    case FNR_TP_ID_MAX_IDLE_TIMEOUT: return 0;
    case FNR_TP_ID_MAX_UDP_PAYLOAD_SIZE: return 1;
    case FNR_TP_ID_ACK_DELAY_EXPONENT: return 8;
    case FNR_TP_ID_MAX_ACK_DELAY: return 9;
    case FNR_TP_ID_ACTIVE_CONNECTION_ID_LIMIT: return 10;
    case FNR_TP_ID_MAX_DATAGRAM_FRAME_SIZE: return 11;
    case FNR_TP_ID_ACK_TIMESTAMP_FLAGS: return 12;
    case FNR_TP_ID_ACK_TIMESTAMP_MAX_COUNT: return 13;
    case FNR_TP_ID_ACK_TIMESTAMP_EXPONENT: return 14;
    case FNR_TP_ID_NO_CRYPTO: return 15;
    case FNR_TP_ID_ENABLE_PMTUD: return 16;
    // The six consecutive ids map onto rows 2 to 7. For example 0x06 gives 2 + (6 - 4) = 4, the
    // row of initial_max_stream_data_bidi_remote.
    default: return 2 + (id - FNR_TP_ID_INITIAL_MAX_DATA); // 0x04..0x09
    }
}

// Serves every plain integer parameter: the id selects a row, and the row supplies the limits and
// the destination, so a new integer parameter needs table entries but no handler of its own. The
// field is written after all tests pass, so a refused value does not reach the record.
int dec_int(fnr_transport_params_t *tp, uint32_t, const uint8_t *p, const uint8_t *, uint64_t id, uint64_t len)
{
    const IntParam &ip = kIntParams[int_index(id)];
    uint64_t v = 0;
    if (!read_value(p, len, &v) || v < ip.min || v > ip.max) return kBad;
    // The offset counts bytes from the start of the record, hence the step through uint8_t before
    // the pointer becomes one to the field.
    uint64_t *field = reinterpret_cast<uint64_t *>(reinterpret_cast<uint8_t *>(tp) + ip.offset);
    *field = v;
    return 0;
}

int dec_multipath(fnr_transport_params_t *tp, uint32_t, const uint8_t *p, const uint8_t *, uint64_t id, uint64_t len)
{
    uint64_t v = 0;
    if (!read_value(p, len, &v) || v >= FNR_TP_MULTIPATH_VALUE_LIMIT) return kBad;
    tp->enable_multipath = 1;
    // A peer may send both multipath ids, since each has its own bit in the seen-set. They share
    // these three fields, so the one that comes later in the block decides the version and the
    // largest path id.
    tp->multipath_version = id == FNR_TP_ID_MULTIPATH_62 ? FNR_MULTIPATH_62 : FNR_MULTIPATH_10;
    tp->init_max_path_id = v;
    return 0;
}

int dec_close_dgram_redundancy(fnr_transport_params_t *tp, uint32_t, const uint8_t *p, const uint8_t *, uint64_t,
                               uint64_t len)
{
    uint64_t v = 0;
    if (!read_value(p, len, &v)) return kBad;
    // Values other than 1 are not an error; they simply leave the feature off. A value of 2, for
    // instance, is stored as 0.
    tp->close_dgram_redundancy = v == 1 ? 1 : 0;
    return 0;
}

// Slots 0..16: ids 0x00..0x10; 17 both multipath ids; 18 0x20; 19 0x13; 20 0xff0a004;
// 21 0xff0a002; 22 0xff0a003; 23 0x1000; 24 0x0e08a234ff112300.
constexpr size_t kSlots = 25;
// Indexed by the result of slot_of, so order matters: slot 12 must be the empty migration flag and
// slot 13 the preferred address. A missing entry would still compile and leave a null pointer at
// the end for the walk to call, so kSlots, slot_of and this list have to change together.
constexpr fnr_tp_decode_fn_t kDecoders[kSlots] = {
    dec_original_dcid, dec_int, dec_sr_token, dec_int, dec_int, dec_int, dec_int, dec_int, dec_int, dec_int,
    dec_int, dec_int, dec_disable_migration, dec_preferred_address, dec_int, dec_initial_scid, dec_retry_scid,
    dec_multipath, dec_int, dec_close_dgram_redundancy, dec_int, dec_int, dec_int, dec_int, dec_int,
};

// Slot of a known id, or -1.
int slot_of(uint64_t id)
{
    // The ids from 0 up to this one are consecutive and all known, so the id is its own slot.
    // Unknown larger ids end in the default arm, and the walk then skips them.
    if (id <= FNR_TP_ID_RETRY_SCID) return static_cast<int>(id);
    switch (id) {
    case FNR_TP_ID_MULTIPATH_62:
    case FNR_TP_ID_MULTIPATH_10: return 17;
    case FNR_TP_ID_MAX_DATAGRAM_FRAME_SIZE: return 18;
    case FNR_TP_ID_CLOSE_DGRAM_REDUNDANCY: return 19;
    case FNR_TP_ID_ACK_TIMESTAMP_FLAGS: return 20;
    case FNR_TP_ID_ACK_TIMESTAMP_MAX_COUNT: return 21;
    case FNR_TP_ID_ACK_TIMESTAMP_EXPONENT: return 22;
    case FNR_TP_ID_NO_CRYPTO: return 23;
    case FNR_TP_ID_ENABLE_PMTUD: return 24;
    default: return -1;
    }
}

// Bit of a known id in the seen-set: its slot, and one more bit for the second multipath id.
uint32_t seen_bit(uint64_t id, int slot)
{
    // Without the extra bit the two multipath ids, which share slot 17, would look like one id
    // sent twice. Slots use bits 0 to 24 and this one bit 25, so the set fits in 32 bits with 6 to
    // spare. The slot must not be negative, which the caller tests first.
    return id == FNR_TP_ID_MULTIPATH_10 ? 1u << kSlots : 1u << slot;
}

// ---- remembered text -------------------------------------------------------------------------

enum TextField : uint32_t {
    T_STREAMS_BIDI,
    T_STREAMS_UNI,
    T_DATA_BIDI_LOCAL,
    T_DATA_BIDI_REMOTE,
    T_DATA_UNI,
    T_MAX_DATA,
    T_MAX_ACK_DELAY,
    T_DGRAM,
    T_CID_LIMIT,
};

// Ties a name in the remembered text to the field it sets. fnr_write_transport_params_text spells
// the same names out in its format strings, so renaming a key means changing both places.
struct TextKey {
    // Including the "=" makes a prefix comparison exact: a name that merely starts like a longer
    // one cannot match it, so the order of the table does not affect the result.
    const char *key;    // with its "="
    TextField field;
};

// In the order the reader tests them.
constexpr TextKey kTextKeys[] = {
    {"initial_max_streams_bidi=", T_STREAMS_BIDI},
    {"initial_max_streams_uni=", T_STREAMS_UNI},
    {"initial_max_stream_data_bidi_local=", T_DATA_BIDI_LOCAL},
    {"initial_max_stream_data_bidi_remote=", T_DATA_BIDI_REMOTE},
    {"initial_max_stream_data_uni=", T_DATA_UNI},
    {"initial_max_data=", T_MAX_DATA},
    {"max_ack_delay=", T_MAX_ACK_DELAY},
    {"max_datagram_frame_size=", T_DGRAM},
    {"active_connection_id_limit=", T_CID_LIMIT},
};

// Each enumerator has its own case, so the null at the end is not reached for a field from
// kTextKeys. read_text_line dereferences the result without a test, so a new enumerator needs a
// case here.
uint64_t *text_field(fnr_transport_params_t *tp, TextField f)
{
    switch (f) {
    case T_STREAMS_BIDI: return &tp->initial_max_streams_bidi;
    case T_STREAMS_UNI: return &tp->initial_max_streams_uni;
    case T_DATA_BIDI_LOCAL: return &tp->initial_max_stream_data_bidi_local;
    case T_DATA_BIDI_REMOTE: return &tp->initial_max_stream_data_bidi_remote;
    case T_DATA_UNI: return &tp->initial_max_stream_data_uni;
    case T_MAX_DATA: return &tp->initial_max_data;
    case T_MAX_ACK_DELAY: return &tp->max_ack_delay;
    case T_DGRAM: return &tp->max_datagram_frame_size;
    case T_CID_LIMIT: return &tp->active_connection_id_limit;
    }
    return nullptr;
}

// The upper limits are those that a peer's own block has to meet in the decoder and in
// fnr_tp_check_peer, so the text cannot bring in a larger value than a handshake could.
uint64_t text_field_max(TextField f)
{
    switch (f) {
    case T_STREAMS_BIDI:
    case T_STREAMS_UNI: return FNR_TP_MAX_STREAMS_LIMIT;
    case T_MAX_ACK_DELAY: return FNR_TP_MAX_ACK_DELAY_LIMIT - 1;
    default: return FNR_VARINT_MAX;
    }
}

// Decimal digits filling [p, end): false for anything else or a value above max.
bool parse_decimal(const char *p, const char *end, uint64_t max, uint64_t *out)
{
    // A key with nothing after its "=" is refused rather than read as 0.
    if (p == end) return false;
    uint64_t v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so v * 10 + d neither passes max nor overflows. With max 100
        // and the text 101, v is 10 at the last digit and (100 - 1) / 10 is 9, so it is refused;
        // for 100 the limit is 10 and the digit is taken. max must be at least 9, or max - d could
        // wrap around; the limits passed in are far above that.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Reads one line without its newline. An unknown key or an unusable number leaves the record
// untouched and reports nothing, so one bad line does not spoil the others. When a key occurs more
// than once, the last usable value stays.
void read_text_line(const char *p, const char *end, fnr_transport_params_t *tp)
{
    // One leading blank is skipped, not a run of them, so a line indented by two spaces matches no
    // key. One carriage return at the end is dropped as well, which lets text with CRLF line ends
    // through.
    if (p < end && (*p == ' ' || *p == '\t')) p++;
    if (end > p && end[-1] == '\r') end--;
    for (const TextKey &k : kTextKeys) {
        const size_t klen = strlen(k.key);
        // The length comparison comes first so that memcmp does not read beyond the end of a short
        // line.
        if (static_cast<size_t>(end - p) < klen || memcmp(p, k.key, klen) != 0) continue;
        uint64_t v;
        if (parse_decimal(p + klen, end, text_field_max(k.field), &v)) *text_field(tp, k.field) = v;
        // A key matches one entry at most, so the search ends here even when its value was
        // refused.
        return;
    }
}

// ---- the connection --------------------------------------------------------------------------

const fnr_cid_t *conn_dcid(const fnr_conn_t *conn)
{
    // Null when the connection has no destination ID set yet. cid_matches treats a null
    // expectation as a mismatch, so the check then fails instead of passing unseen.
    return conn->dcid_set != nullptr ? &conn->dcid_set->user_cid : nullptr;
}

} // namespace

// ---- the record and its codec ----------------------------------------------------------------

void fnr_tp_init_default(fnr_transport_params_t *tp)
{
    // Both halves of the codec depend on this state: the decoder begins with it and the encoder
    // leaves out values equal to it. A default changed here but not in emit_all would make the
    // peer see a value that was never meant.
    memset(tp, 0, sizeof(*tp));
    tp->max_udp_payload_size = FNR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE;
    tp->ack_delay_exponent = FNR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    tp->max_ack_delay = FNR_TP_DEFAULT_MAX_ACK_DELAY;
    tp->active_connection_id_limit = FNR_TP_DEFAULT_ACTIVE_CID_LIMIT;
}

void fnr_trans_settings_init_default(fnr_trans_settings_t *ts)
{
    // The same four defaults as in fnr_tp_init_default. Untouched settings therefore convert to a
    // record whose settings add no parameter to the encoded block.
    memset(ts, 0, sizeof(*ts));
    ts->max_udp_payload_size = FNR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE;
    ts->ack_delay_exponent = FNR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    ts->max_ack_delay = FNR_TP_DEFAULT_MAX_ACK_DELAY;
    ts->active_connection_id_limit = FNR_TP_DEFAULT_ACTIVE_CID_LIMIT;
}

// Returns 0 with the length in *out_len, and leaves *out_len alone on failure. The result tells
// the two kinds of failure apart: FNR_TLS_ENOMEM means that the buffer is too small or missing,
// FNR_TLS_ETP_CODE that the type is unknown or a value cannot be encoded. The record must not
// change during the call, because it is walked twice.
int fnr_encode_transport_params(const fnr_transport_params_t *tp, uint32_t type, uint8_t *out, size_t cap,
                                size_t *out_len)
{
    if (type != FNR_TP_TYPE_CLIENT_HELLO && type != FNR_TP_TYPE_ENCRYPTED_EXTENSIONS) return FNR_TLS_ETP_CODE;
    Emitter count(nullptr);
    emit_all(tp, type, count);
    if (!count.ok()) return FNR_TLS_ETP_CODE;
    // This is the one bounds check that protects the writing pass below. A null buffer is accepted
    // when there is nothing to write, as for a record holding just defaults.
    if (cap < count.size() || (out == nullptr && count.size() != 0)) return FNR_TLS_ENOMEM;

    Emitter write(out);
    emit_all(tp, type, write);
    if (!write.ok() || write.size() != count.size()) return FNR_TLS_ETP_CODE;
    *out_len = write.size();
    return 0;
}

// Resets the record and then fills it parameter by parameter, so after a failure it may hold a mix
// of defaults and values read before the bad one. Callers must not use it unless the result is 0.
int fnr_decode_transport_params(fnr_transport_params_t *tp, uint32_t type, const uint8_t *data, size_t len)
{
    fnr_tp_init_default(tp);
    if (type != FNR_TP_TYPE_CLIENT_HELLO && type != FNR_TP_TYPE_ENCRYPTED_EXTENSIONS) return kBad;
    // An empty block is valid and means that the peer keeps every default. It is tested before
    // data, so a null pointer is fine with length 0.
    if (len == 0) return 0;
    if (data == nullptr) return kBad;

    const uint8_t *p = data;
    const uint8_t *const end = data + len;
    uint32_t seen = 0;
    while (p < end) {
        uint64_t id, plen;
        int n = fnr_varint_read(p, end, &id);
        if (n < 0) return kBad;
        p += n;
        n = fnr_varint_read(p, end, &plen);
        if (n < 0) return kBad;
        p += n;
        // Compares with the bytes that remain instead of forming p + plen: a varint can announce a
        // length near 2^62, and such a pointer sum could overflow. This is also the guarantee that
        // lets handlers read up to len without looking at end.
        if (plen > static_cast<uint64_t>(end - p)) return kBad;

        const int slot = slot_of(id);
        // An unknown id is skipped by its declared length and not recorded as seen, so future or
        // private parameters do not break the handshake, not even when repeated.
        if (slot >= 0) {
            const uint32_t bit = seen_bit(id, slot);
            // A known parameter sent twice fails the block, even when both values are equal.
            if (seen & bit) return kBad;
            seen |= bit;
            if (kDecoders[slot](tp, type, p, end, id, plen) < 0) return kBad;
        }
        p += plen;
    }
    return 0;
}

// ---- conversions -----------------------------------------------------------------------------

void fnr_tp_from_trans_settings(const fnr_trans_settings_t *ts, fnr_transport_params_t *tp)
{
    // Fills the record from the settings but does not touch its three connection IDs or their
    // presence flags, which describe one connection and not a configuration. The record should
    // therefore be initialised beforehand, or those flags set afterwards as fnr_tp_make_local
    // does.
    tp->preferred_address = ts->preferred_address;
    tp->max_idle_timeout = ts->max_idle_timeout;
    memcpy(tp->stateless_reset_token, ts->stateless_reset_token, FNR_RESET_TOKEN_LEN);
    tp->stateless_reset_token_present = ts->stateless_reset_token_present;
    tp->max_udp_payload_size = ts->max_udp_payload_size;
    tp->initial_max_data = ts->initial_max_data;
    tp->initial_max_stream_data_bidi_local = ts->initial_max_stream_data_bidi_local;
    tp->initial_max_stream_data_bidi_remote = ts->initial_max_stream_data_bidi_remote;
    tp->initial_max_stream_data_uni = ts->initial_max_stream_data_uni;
    tp->initial_max_streams_bidi = ts->initial_max_streams_bidi;
    tp->initial_max_streams_uni = ts->initial_max_streams_uni;
    tp->ack_delay_exponent = ts->ack_delay_exponent;
    tp->max_ack_delay = ts->max_ack_delay;
    tp->disable_active_migration = ts->disable_active_migration;
    tp->active_connection_id_limit = ts->active_connection_id_limit;
    tp->max_datagram_frame_size = ts->max_datagram_frame_size;
    tp->no_crypto = ts->no_crypto;
    tp->enable_multipath = ts->enable_multipath;
    tp->multipath_version = ts->multipath_version;
    tp->init_max_path_id = ts->init_max_path_id;
    // The cap keeps the count within the array, so a count that is too large in the settings does
    // not make emit_all fail the whole block.
    const uint8_t n = ts->conn_option_num > FNR_CONN_MAX_OPTION_TAGS ? FNR_CONN_MAX_OPTION_TAGS : ts->conn_option_num;
    memcpy(tp->conn_options, ts->conn_options, sizeof(tp->conn_options));
    tp->conn_option_num = n;
    tp->fec = ts->fec;
    tp->close_dgram_redundancy = ts->close_dgram_redundancy;
    tp->enable_pmtud = ts->enable_pmtud;
    tp->ack_timestamp_flags = ts->ack_timestamp_flags;
    tp->ack_timestamp_max_count = ts->ack_timestamp_max_count;
    tp->ack_timestamp_exponent = ts->ack_timestamp_exponent;
}

// Takes over what the peer sent into settings form. no_crypto is not copied, because what counts
// is the agreement of both sides: fnr_conn_process_peer_transport_params stores the negotiated
// value after this call.
void fnr_tp_to_trans_settings(const fnr_transport_params_t *tp, fnr_trans_settings_t *ts)
{
    ts->preferred_address = tp->preferred_address;
    ts->max_idle_timeout = tp->max_idle_timeout;
    // Without a token the field is cleared, so one left over from earlier settings cannot be taken
    // for this peer's.
    if (tp->stateless_reset_token_present) {
        memcpy(ts->stateless_reset_token, tp->stateless_reset_token, FNR_RESET_TOKEN_LEN);
    } else {
        memset(ts->stateless_reset_token, 0, FNR_RESET_TOKEN_LEN);
    }
    ts->stateless_reset_token_present = tp->stateless_reset_token_present;
    ts->max_udp_payload_size = tp->max_udp_payload_size;
    ts->initial_max_data = tp->initial_max_data;
    ts->initial_max_stream_data_bidi_local = tp->initial_max_stream_data_bidi_local;
    ts->initial_max_stream_data_bidi_remote = tp->initial_max_stream_data_bidi_remote;
    ts->initial_max_stream_data_uni = tp->initial_max_stream_data_uni;
    ts->initial_max_streams_bidi = tp->initial_max_streams_bidi;
    ts->initial_max_streams_uni = tp->initial_max_streams_uni;
    ts->ack_delay_exponent = tp->ack_delay_exponent;
    ts->max_ack_delay = tp->max_ack_delay;
    ts->disable_active_migration = tp->disable_active_migration;
    ts->active_connection_id_limit = tp->active_connection_id_limit;
    ts->enable_multipath = tp->enable_multipath;
    ts->multipath_version = tp->multipath_version;
    // A UDP payload never holds more than 65535 bytes: a larger limit means the same.
    ts->max_datagram_frame_size =
        tp->max_datagram_frame_size > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(tp->max_datagram_frame_size);
    ts->close_dgram_redundancy = tp->close_dgram_redundancy;
    ts->init_max_path_id = tp->init_max_path_id;
    ts->ack_timestamp_flags = tp->ack_timestamp_flags;
    ts->ack_timestamp_max_count = tp->ack_timestamp_max_count;
    ts->ack_timestamp_exponent = tp->ack_timestamp_exponent;
    ts->enable_pmtud = tp->enable_pmtud;
}

// Both sides must have sent exactly 1. Any other value, 2 for instance, counts as a refusal, so
// neither endpoint can turn packet protection off alone.
uint64_t fnr_tp_negotiate_no_crypto(const fnr_trans_settings_t *local, const fnr_transport_params_t *peer)
{
    return local->no_crypto == 1 && peer->no_crypto == 1 ? 1 : 0;
}

// Builds what this endpoint announces: first the configuration, then the values of this connection
// laid over it. The order matters, because the conversion also copies a reset token and its flag
// from the settings, and these must not go out in place of the connection's own.
void fnr_tp_make_local(const fnr_trans_settings_t *local, const fnr_tp_local_ids_t *ids, fnr_transport_params_t *tp,
                       fnr_log_t *log)
{
    fnr_tp_from_trans_settings(local, tp);
    tp->original_dest_connection_id_present = 0;
    tp->stateless_reset_token_present = 0;
    tp->retry_source_connection_id_present = 0;
    const bool server = ids->conn_type == FNR_CONN_TYPE_SERVER;

    // A reset token is announced only together with the original destination ID, so without that
    // ID the one passed in sr_token is ignored. A client takes neither branch for server
    // parameters, which leaves all three flags cleared above at 0.
    if (server && ids->original_dcid != nullptr && ids->original_dcid->cid_len != 0) {
        fnr_cid_copy(&tp->original_dest_connection_id, ids->original_dcid);
        tp->original_dest_connection_id_present = 1;
        if (ids->sr_token != nullptr) {
            memcpy(tp->stateless_reset_token, ids->sr_token, FNR_RESET_TOKEN_LEN);
            tp->stateless_reset_token_present = 1;
            // The token itself is never logged: whoever reads it could end the connection.
            char cid[FNR_CID_STR_LEN];
            fnr_log(FNR_LOG_INFO, log, "|generate sr_token for cid[%s]",
                    fnr_cid_str_write(ids->original_dcid, cid, sizeof(cid)));
        }
    }
    // The source ID is marked present for both roles, since the peer's check insists on it. With a
    // null initial_scid the ID already in tp is the one announced, so the caller must have set or
    // cleared it.
    if (ids->initial_scid != nullptr) fnr_cid_copy(&tp->initial_source_connection_id, ids->initial_scid);
    tp->initial_source_connection_id_present = 1;
    // Sent only after a Retry; an empty or null ID stands for no Retry. The client treats a
    // missing value after a Retry, and a surplus one without it, as errors.
    if (server && ids->retry_scid != nullptr && ids->retry_scid->cid_len != 0) {
        fnr_cid_copy(&tp->retry_source_connection_id, ids->retry_scid);
        tp->retry_source_connection_id_present = 1;
    }
}

// ---- checks ----------------------------------------------------------------------------------

namespace {

// A peer's connection-ID parameter against the expected ID; logs the mismatch line `what`.
bool cid_matches(const char *what, uint8_t present, const fnr_cid_t &got, const fnr_cid_t *expect, fnr_log_t *log)
{
    // A match needs all three: the parameter was sent, there is an ID to compare with, and the two
    // are equal. Everything else falls through to the log line.
    if (present && expect != nullptr && fnr_cid_cmp(&got, expect) == 0) return true;
    // Both texts start out empty so that the log line can be printed when either ID is missing.
    char e[FNR_CID_STR_LEN] = "";
    char g[FNR_CID_STR_LEN] = "";
    if (expect != nullptr) fnr_cid_str_write(expect, e, sizeof(e));
    if (present) fnr_cid_str_write(&got, g, sizeof(g));
    fnr_log(FNR_LOG_ERROR, log, "|%s mismatch|present:%d|expect:%s|got:%s|", what, static_cast<int>(present), e, g);
    return false;
}

} // namespace

// Compares the IDs the peer announced inside the handshake with those seen in packet headers. This
// shows whether someone on the path replaced an ID or injected a Retry, since header fields of the
// first packets are not authenticated by themselves. What is expected depends on the local role: a
// server checks the client's source ID, a client also checks the original destination ID and the
// Retry source ID.
int fnr_tp_check_peer(const fnr_transport_params_t *tp, const fnr_tp_check_ids_t *ids, fnr_log_t *log)
{
    // The decoder lets any varint through for these two, so the stream limit is enforced here, for
    // both roles.
    if (tp->initial_max_streams_bidi > FNR_TP_MAX_STREAMS_LIMIT ||
        tp->initial_max_streams_uni > FNR_TP_MAX_STREAMS_LIMIT) {
        return FNR_TLS_ETP_CHECK;
    }
    if (ids->conn_type == FNR_CONN_TYPE_SERVER) {
        // A client must not send any of these. The decoder already refuses three of them in a
        // ClientHello; the Retry source ID gets through it and is caught here. Testing all four
        // keeps the check valid for a record that did not come from the decoder.
        if (tp->original_dest_connection_id_present || tp->preferred_address.present ||
            tp->retry_source_connection_id_present || tp->stateless_reset_token_present) {
            return FNR_TLS_ETP_CHECK;
        }
        if (!cid_matches("iscid", tp->initial_source_connection_id_present, tp->initial_source_connection_id,
                         ids->dcid, log)) {
            return FNR_TLS_ETP_CHECK;
        }
        return 0;
    }

    if (!cid_matches("iscid", tp->initial_source_connection_id_present, tp->initial_source_connection_id, ids->dcid,
                     log) ||
        !cid_matches("odcid", tp->original_dest_connection_id_present, tp->original_dest_connection_id,
                     ids->original_dcid, log)) {
        return FNR_TLS_ETP_CHECK;
    }
    // A non-null ID means that a Retry was received, and then the server has to name its source
    // ID. An empty expected ID is refused at once, without a mismatch line.
    if (ids->retry_scid != nullptr) {
        if (ids->retry_scid->cid_len == 0 ||
            !cid_matches("rscid", tp->retry_source_connection_id_present, tp->retry_source_connection_id,
                         ids->retry_scid, log)) {
            return FNR_TLS_ETP_CHECK;
        }
    } else if (tp->retry_source_connection_id_present) {
        // The server claims a Retry that this client never saw. The comparison with an empty ID is
        // made for its log line; its result is dropped because the presence of the parameter is
        // already the error.
        fnr_cid_t none{};
        (void)cid_matches("rscid", tp->retry_source_connection_id_present, tp->retry_source_connection_id, &none,
                          log);
        return FNR_TLS_ETP_CHECK;
    }
    return 0;
}

int fnr_conn_check_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp)
{
    // The Retry ID is handed over only when the flag says a Retry was received; the null otherwise
    // tells the check that the parameter must be absent. The fields point into the connection and
    // are used during this call alone.
    const fnr_tp_check_ids_t ids{
        conn->conn_type,
        conn_dcid(conn),
        &conn->orig_dcid,
        (conn->conn_flag & FNR_CONN_FLAG_RETRY_RECVD) ? &conn->retry_scid : nullptr,
    };
    return fnr_tp_check_peer(tp, &ids, conn->log);
}

// ---- the connection's side -------------------------------------------------------------------

int fnr_conn_set_remote_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp, uint32_t type)
{
    // The message type must fit the local role: a server receives the ClientHello block, a client
    // the one in EncryptedExtensions. The tests come before any change, so a wrong type leaves the
    // connection as it was.
    if (type == FNR_TP_TYPE_CLIENT_HELLO) {
        if (conn->conn_type != FNR_CONN_TYPE_SERVER) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|wrong transport_param_type|CH|");
            return FNR_EPARAM;
        }
    } else if (type == FNR_TP_TYPE_ENCRYPTED_EXTENSIONS) {
        if (conn->conn_type != FNR_CONN_TYPE_CLIENT) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|wrong transport_param_type|EE|");
            return FNR_EPARAM;
        }
    } else {
        fnr_log(FNR_LOG_ERROR, conn->log, "|unknown transport_param_type|");
        return FNR_EPARAM;
    }

    fnr_tp_to_trans_settings(tp, conn->remote_settings);
    // The lower bound keeps the subtraction below from wrapping around to a huge value when a
    // record holds a smaller size, such as 0.
    if (conn->conn_type == FNR_CONN_TYPE_SERVER && tp->max_udp_payload_size >= FNR_TP_MIN_UDP_PAYLOAD_SIZE) {
        const uint64_t peer_max = tp->max_udp_payload_size - 32;
        // The packet size can shrink here but not grow: a peer limit of 1300 gives 1268, which
        // replaces a configured 1400 but leaves 1200 alone.
        if (peer_max < conn->conn_settings.max_pkt_out_size) conn->conn_settings.max_pkt_out_size = peer_max;
    }
    return 0;
}

// Compares the new limits with those in remote_settings, so it has to run while these still hold
// the remembered values, before fnr_conn_set_remote_transport_params replaces them. Early data was
// sent under the remembered limits and may already exceed a smaller one.
int fnr_conn_check_0rtt_reduced_params(fnr_conn_t *conn, const fnr_transport_params_t *tp)
{
    const fnr_trans_settings_t *r = conn->remote_settings;
    const struct {
        const char *name;
        uint64_t remembered;
        uint64_t now;
    } limits[] = {
        {"initial_max_data", r->initial_max_data, tp->initial_max_data},
        {"initial_max_stream_data_bidi_local", r->initial_max_stream_data_bidi_local,
         tp->initial_max_stream_data_bidi_local},
        {"initial_max_stream_data_bidi_remote", r->initial_max_stream_data_bidi_remote,
         tp->initial_max_stream_data_bidi_remote},
        {"initial_max_stream_data_uni", r->initial_max_stream_data_uni, tp->initial_max_stream_data_uni},
        {"initial_max_streams_bidi", r->initial_max_streams_bidi, tp->initial_max_streams_bidi},
        {"initial_max_streams_uni", r->initial_max_streams_uni, tp->initial_max_streams_uni},
        {"active_connection_id_limit", r->active_connection_id_limit, tp->active_connection_id_limit},
    };
    for (const auto &l : limits) {
        // Equal or larger limits pass. With 100 remembered streams, 100 or 120 is fine and 99 ends
        // the check with -1; the first reduced limit is logged and the rest are not looked at.
        if (l.now < l.remembered) {
            fnr_log(FNR_LOG_ERROR, conn->log, "|0rtt_param_reduced|%s|remembered:%ui|new:%ui|", l.name, l.remembered,
                    l.now);
            return -1;
        }
    }
    return 0;
}

// Loads the parameters remembered from an earlier connection so that a client can send 0-RTT data
// before the server's new ones arrive. For a server it refuses with FNR_TLS_ELEVEL before changing
// anything.
int fnr_conn_apply_0rtt_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp)
{
    if (conn->conn_type == FNR_CONN_TYPE_SERVER) return FNR_TLS_ELEVEL;
    fnr_trans_settings_t *r = conn->remote_settings;
    r->max_idle_timeout = tp->max_idle_timeout;
    r->max_udp_payload_size = tp->max_udp_payload_size;
    r->initial_max_data = tp->initial_max_data;
    r->initial_max_stream_data_bidi_local = tp->initial_max_stream_data_bidi_local;
    r->initial_max_stream_data_bidi_remote = tp->initial_max_stream_data_bidi_remote;
    r->initial_max_stream_data_uni = tp->initial_max_stream_data_uni;
    r->initial_max_streams_bidi = tp->initial_max_streams_bidi;
    r->initial_max_streams_uni = tp->initial_max_streams_uni;
    r->preferred_address = tp->preferred_address;
    r->disable_active_migration = tp->disable_active_migration;
    r->active_connection_id_limit = tp->active_connection_id_limit;
    r->enable_multipath = tp->enable_multipath;
    r->init_max_path_id = tp->init_max_path_id;
    r->enable_pmtud = tp->enable_pmtud;
    r->max_datagram_frame_size =
        tp->max_datagram_frame_size > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(tp->max_datagram_frame_size);
    // These values belong to the earlier connection and must not be carried over: a reset token is
    // bound to a connection ID of that time, and the two acknowledgement values start from their
    // defaults until the new ones come.
    r->stateless_reset_token_present = 0;
    r->ack_delay_exponent = FNR_TP_DEFAULT_ACK_DELAY_EXPONENT;
    r->max_ack_delay = FNR_TP_DEFAULT_MAX_ACK_DELAY;

    // The send limits are kept in the connection itself too, so they are updated along with the
    // settings; otherwise early data would still be held to the old window and stream counts.
    conn->fc_send_window = r->initial_max_data;
    conn->fc_remote_max_streams_bidi = r->initial_max_streams_bidi;
    conn->fc_remote_max_streams_uni = r->initial_max_streams_uni;
    return 0;
}

// Handles the peer's block in a fixed order: decode, check, compare with the remembered 0-RTT
// limits, store, then settle what depends on both sides. The steps up to the comparison change
// nothing in the connection, so a refused block leaves it untouched. On failure out->conn_err
// holds the error to close the connection with, and the return value is not 0.
int fnr_conn_process_peer_transport_params(fnr_conn_t *conn, const uint8_t *data, size_t len,
                                           bool early_data_accepted, fnr_tp_peer_outcome_t *out)
{
    // Cleared first so that every early return leaves defined values in the outcome.
    out->conn_err = 0;
    out->tls_no_crypto = 0;
    out->reencode_local = 0;
    out->start_pmtud = 0;
    fnr_transport_params_t *tp = &out->tp;
    const bool server = conn->conn_type == FNR_CONN_TYPE_SERVER;
    const uint32_t type = server ? FNR_TP_TYPE_CLIENT_HELLO : FNR_TP_TYPE_ENCRYPTED_EXTENSIONS;
    fnr_trans_settings_t *local = conn->local_settings;
    fnr_trans_settings_t *remote = conn->remote_settings;

    int ret = fnr_decode_transport_params(tp, type, data, len);
    if (ret == 0) ret = fnr_conn_check_transport_params(conn, tp);
    if (ret != 0) {
        // A block that cannot be parsed and one that fails the check get the same connection
        // error; the return value still tells them apart.
        out->conn_err = FNR_TP_ERR_TRANSPORT_PARAMETER;
        return ret;
    }

    // Applies to a client whose early data the server accepted. After a rejection the data is sent
    // again under the new limits, so smaller ones do no harm.
    if (!server && (conn->conn_flag & FNR_CONN_FLAG_HAS_0RTT) && early_data_accepted &&
        fnr_conn_check_0rtt_reduced_params(conn, tp) != 0) {
        out->conn_err = FNR_TP_ERR_0RTT_TRANSPORT_PARAMS;
        return -1;
    }
    // A smaller max_datagram_frame_size breaks only DATAGRAM frames sent in accepted 0-RTT
    // (RFC 9221 3); after a rejection the new value simply replaces the remembered one.
    if (!server && (conn->conn_flag & FNR_CONN_FLAG_HAS_0RTT) && early_data_accepted &&
        tp->max_datagram_frame_size < remote->max_datagram_frame_size) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|0rtt_param_reduced|max_datagram_frame_size|remembered:%ui|new:%ui|",
                static_cast<uint64_t>(remote->max_datagram_frame_size), tp->max_datagram_frame_size);
        out->conn_err = FNR_TP_ERR_0RTT_TRANSPORT_PARAMS;
        return -1;
    }

    // Overwrites remote_settings, so all comparisons with remembered values must stay above this
    // line.
    ret = fnr_conn_set_remote_transport_params(conn, tp, type);
    if (ret != 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|fnr_conn_set_remote_transport_params failed|ret:%d|", ret);
        out->conn_err = FNR_TP_ERR_INTERNAL;
        return ret;
    }
    fnr_log(FNR_LOG_DEBUG, conn->log, "|1RTT_transport_params|max_datagram_frame_size:%ud|",
            static_cast<uint32_t>(remote->max_datagram_frame_size));

    // Timestamps are used when both sides have the bit set and the peer accepts at least one per
    // ACK. The count and exponent come from the peer, because it is the one that reads them. If a
    // condition fails, the connection's settings stay as they were.
    if ((local->ack_timestamp_flags & FNR_TP_ACK_TIMESTAMP_ON) && (tp->ack_timestamp_flags & FNR_TP_ACK_TIMESTAMP_ON) &&
        tp->ack_timestamp_max_count != 0) {
        conn->conn_settings.ack_timestamp_flags = FNR_TP_ACK_TIMESTAMP_ON;
        conn->conn_settings.ack_timestamp_max_count = tp->ack_timestamp_max_count;
        conn->conn_settings.ack_timestamp_exponent = tp->ack_timestamp_exponent;
    }

    // Packet protection goes only when this endpoint asked for it too.
    remote->no_crypto = fnr_tp_negotiate_no_crypto(local, tp);
    out->tls_no_crypto = static_cast<uint8_t>(remote->no_crypto);

    // The client's multipath version wins: a server configured for the other one switches to it. A
    // client does not switch.
    if (server && tp->enable_multipath && tp->multipath_version != local->multipath_version &&
        (tp->multipath_version == FNR_MULTIPATH_10 || tp->multipath_version == FNR_MULTIPATH_62)) {
        local->multipath_version = tp->multipath_version;
        // The local settings have just changed, so a block encoded from them earlier no longer
        // matches; the flag tells the caller to encode it again.
        out->reencode_local = 1;
    }

    // Each direction has its own bit, and this endpoint looks at the one for its role. Probing
    // starts only if that bit is set on both sides: a server whose peer offers just the client bit
    // does not start.
    const uint64_t pmtud_bit = server ? FNR_TP_PMTUD_SERVER : FNR_TP_PMTUD_CLIENT;
    out->start_pmtud = (local->enable_pmtud & pmtud_bit) && (tp->enable_pmtud & pmtud_bit) ? 1 : 0;

    if (server && tp->close_dgram_redundancy == 1) {
        conn->conn_settings.reinj_ctl_mode = 0;
        conn->conn_settings.datagram_redundancy = 0;
        // Encoding again is requested only when the local value really changes, so a server that
        // already had it set keeps its block.
        if (local->close_dgram_redundancy != 1) {
            local->close_dgram_redundancy = 1;
            out->reencode_local = 1;
        }
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stop sending datagram redundancy.");
    } else if (local->close_dgram_redundancy == 1) {
        // Reached when this endpoint asked for the stop itself: a client, or a server whose client
        // did not send the parameter as 1.
        conn->conn_settings.reinj_ctl_mode = 0;
        fnr_log(FNR_LOG_DEBUG, conn->log, "|stop sending datagram redundancy.");
    }
    return 0;
}

// Hands the parameters to the application as text for a later 0-RTT connection. Without a callback
// nothing is formatted, and a text that does not fit is logged and not delivered, so the
// application does not get a truncated one.
void fnr_conn_save_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp)
{
    if (conn->transport_cbs.save_transport_params == nullptr) return;
    char text[FNR_TP_TEXT_MAX];
    const int n = fnr_write_transport_params_text(text, sizeof(text), tp);
    if (n < 0) {
        fnr_log(FNR_LOG_ERROR, conn->log, "|write transport params error|");
        return;
    }
    // The text lives on this function's stack, so a callback that wants to keep it has to copy it
    // before returning. The length does not count the terminating NUL.
    conn->transport_cbs.save_transport_params(text, static_cast<size_t>(n), conn->user_data);
}

// ---- remembered-parameter text ---------------------------------------------------------------

int fnr_write_transport_params_text(char *buf, size_t size, const fnr_transport_params_t *tp)
{
    // A zero size is refused here because even an empty text needs room for its NUL.
    if (buf == nullptr || size == 0) return FNR_ENOTHING;
    char *p = buf;
    char *const end = buf + size;
    // Each value goes on a line of its own, ended by a newline. The reader depends on that, both
    // to separate lines and to recognise a last line that was cut.
    p = fnr_snprintf(p, end,
                     "initial_max_streams_bidi=%ui\ninitial_max_streams_uni=%ui\n"
                     "initial_max_stream_data_bidi_local=%ui\ninitial_max_stream_data_bidi_remote=%ui\n"
                     "initial_max_stream_data_uni=%ui\ninitial_max_data=%ui\nmax_ack_delay=%ui\n"
                     "active_connection_id_limit=%ui\n",
                     tp->initial_max_streams_bidi, tp->initial_max_streams_uni, tp->initial_max_stream_data_bidi_local,
                     tp->initial_max_stream_data_bidi_remote, tp->initial_max_stream_data_uni, tp->initial_max_data,
                     tp->max_ack_delay, tp->active_connection_id_limit);
    // Zero is left out. The reader does not touch fields without a line, so a record initialised
    // to the defaults ends up with 0 all the same.
    if (tp->max_datagram_frame_size != 0) {
        p = fnr_snprintf(p, end, "max_datagram_frame_size=%ui\n", tp->max_datagram_frame_size);
    }
    // The formatter stops at end: a text that reached it may have been cut, and the NUL needs room.
    if (p >= end) return FNR_ENOTHING;
    *p = '\0';
    return static_cast<int>(p - buf);
}

// Sets only the fields for which the text has a usable line and leaves the others alone, so the
// caller has to initialise tp first. The result is 0 in every case, including a null text, and
// tells nothing about how much was read.
int fnr_read_transport_params_text(const char *text, size_t len, fnr_transport_params_t *tp)
{
    if (text == nullptr) return 0;
    // Remembers that the input was longer than the limit, because len itself is reduced on the
    // next line and the last line has to be judged by it.
    const bool cut = len > FNR_TP_TEXT_MAX;
    if (cut) len = FNR_TP_TEXT_MAX;
    // The text ends at the first NUL or at len, whichever comes first. A NUL inside the limit also
    // means that the last line is complete, even if the input was too long: without this
    // distinction initial_max_data=12345 cut after the 2 would be read as 12.
    const void *nul = memchr(text, '\0', len);
    const char *const end = nul != nullptr ? static_cast<const char *>(nul) : text + len;

    for (const char *p = text; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
            // The last line: read it unless the size limit cut it off.
            if (!(cut && nul == nullptr)) read_text_line(p, end, tp);
            break;
        }
        read_text_line(p, nl, tp);
        p = nl + 1;
    }
    return 0;
}
