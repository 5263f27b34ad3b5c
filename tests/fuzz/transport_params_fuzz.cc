// Transport-parameter blocks. Input: one byte whose low bit is the message type (0 a client's
// block, 1 a server's), then the block. Beyond not crashing or reading past the block it checks:
// - whatever decodes encodes again, and that encoding decodes to the same record and encodes to
//   the same bytes (decode -> encode -> decode -> encode);
// - the re-encoded block is never longer than the input block;
// - the decoded values stay inside the bounds the decoder promises;
// - the remembered-parameter text of a decoded record reads back to the same values whenever
//   those are values the text reader accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"
#include "quic/transport/transport_params.h"

namespace {

// Drives the transport-parameter codec with arbitrary blocks and aborts at the first broken
// promise, which the fuzzer reports as a crash. LLVMFuzzerTestOneInput decodes the block; a
// refused block skips the round trip, while an accepted one passes check_bounds, is encoded,
// decoded and encoded again with same comparing the two records, and then goes through check_text.
// Whatever the decoder said, the same bytes are afterwards given to the text reader. The code here
// carries nothing from one input to the next.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

// Lengths are compared first, so memcmp only covers bytes that both IDs hold. Bytes past cid_len
// do not count, and two empty IDs are equal whatever their buffers contain.
bool same_cid(const fnr_cid_t &a, const fnr_cid_t &b)
{
    return a.cid_len == b.cid_len && memcmp(a.cid_buf, b.cid_buf, a.cid_len) == 0;
}

// What the codec carries both ways (the option tags are written only). The receive-timestamp
// count and exponent travel only with the flags.
bool same(const fnr_transport_params_t &a, const fnr_transport_params_t &b)
{
    const fnr_preferred_addr_t &pa = a.preferred_address, &pb = b.preferred_address;
    // Presence must agree before anything else is read; after this line pa.present speaks for both
    // records, and the fields of an absent address are ignored.
    if (pa.present != pb.present) return false;
    if (pa.present && (memcmp(pa.ipv4, pb.ipv4, 4) != 0 || pa.ipv4_port != pb.ipv4_port ||
                       memcmp(pa.ipv6, pb.ipv6, 16) != 0 || pa.ipv6_port != pb.ipv6_port ||
                       !same_cid(pa.cid, pb.cid) || memcmp(pa.stateless_reset_token, pb.stateless_reset_token, 16) != 0)) {
        return false;
    }
    // Testing only a's flags is enough: if a has 0 and b has 1, this block is skipped, but the
    // flag comparison that ends the return below still fails.
    if (a.ack_timestamp_flags != 0 &&
        (a.ack_timestamp_max_count != b.ack_timestamp_max_count || a.ack_timestamp_exponent != b.ack_timestamp_exponent)) {
        return false;
    }
    // Values are compared even where their present flag is off, including all 16 token bytes. Both
    // records start as raw stack memory, so this also fails when the decoder leaves an absent
    // field unwritten.
    return a.original_dest_connection_id_present == b.original_dest_connection_id_present &&
           same_cid(a.original_dest_connection_id, b.original_dest_connection_id) &&
           a.max_idle_timeout == b.max_idle_timeout &&
           a.stateless_reset_token_present == b.stateless_reset_token_present &&
           memcmp(a.stateless_reset_token, b.stateless_reset_token, 16) == 0 &&
           a.max_udp_payload_size == b.max_udp_payload_size && a.initial_max_data == b.initial_max_data &&
           a.initial_max_stream_data_bidi_local == b.initial_max_stream_data_bidi_local &&
           a.initial_max_stream_data_bidi_remote == b.initial_max_stream_data_bidi_remote &&
           a.initial_max_stream_data_uni == b.initial_max_stream_data_uni &&
           a.initial_max_streams_bidi == b.initial_max_streams_bidi &&
           a.initial_max_streams_uni == b.initial_max_streams_uni && a.ack_delay_exponent == b.ack_delay_exponent &&
           a.max_ack_delay == b.max_ack_delay && a.disable_active_migration == b.disable_active_migration &&
           a.active_connection_id_limit == b.active_connection_id_limit &&
           a.initial_source_connection_id_present == b.initial_source_connection_id_present &&
           same_cid(a.initial_source_connection_id, b.initial_source_connection_id) &&
           a.retry_source_connection_id_present == b.retry_source_connection_id_present &&
           same_cid(a.retry_source_connection_id, b.retry_source_connection_id) &&
           a.max_datagram_frame_size == b.max_datagram_frame_size && a.no_crypto == b.no_crypto &&
           a.enable_multipath == b.enable_multipath && a.multipath_version == b.multipath_version &&
           a.init_max_path_id == b.init_max_path_id && a.close_dgram_redundancy == b.close_dgram_redundancy &&
           a.enable_pmtud == b.enable_pmtud && a.ack_timestamp_flags == b.ack_timestamp_flags;
}

// Expects a record that a successful decode has just filled; type must be the one given to that
// decode, because some parameters are barred only in a client's block.
void check_bounds(const fnr_transport_params_t &tp, uint32_t type)
{
    CHECK(tp.max_udp_payload_size >= FNR_TP_MIN_UDP_PAYLOAD_SIZE);
    // The two exponents may equal their maximum, while max_ack_delay, the path ID and the
    // timestamp count must stay strictly below their limits.
    CHECK(tp.ack_delay_exponent <= FNR_TP_MAX_ACK_DELAY_EXPONENT);
    CHECK(tp.max_ack_delay < FNR_TP_MAX_ACK_DELAY_LIMIT);
    CHECK(tp.init_max_path_id < FNR_TP_MULTIPATH_VALUE_LIMIT);
    CHECK(tp.ack_timestamp_max_count < FNR_TP_ACK_TIMESTAMP_COUNT_LIMIT);
    CHECK(tp.ack_timestamp_exponent <= FNR_TP_MAX_ACK_TIMESTAMP_EXPONENT);
    CHECK(tp.disable_active_migration <= 1 && tp.close_dgram_redundancy <= 1);
    CHECK(tp.conn_option_num == 0);
    // same_cid later uses these lengths as memcmp sizes, so they are bounded before any
    // comparison. Zero passes here.
    CHECK(tp.original_dest_connection_id.cid_len <= FNR_MAX_CID_LEN);
    CHECK(tp.initial_source_connection_id.cid_len <= FNR_MAX_CID_LEN);
    CHECK(tp.retry_source_connection_id.cid_len <= FNR_MAX_CID_LEN);
    if (tp.preferred_address.present) {
        // Unlike the three IDs above, the one inside a preferred address may not be empty.
        CHECK(tp.preferred_address.cid.cid_len >= 1 && tp.preferred_address.cid.cid_len <= FNR_MAX_CID_LEN);
    }
    if (type == FNR_TP_TYPE_CLIENT_HELLO) {
        CHECK(!tp.original_dest_connection_id_present && !tp.stateless_reset_token_present &&
              !tp.preferred_address.present);
    }
    // The version is held to the two known values only when multipath is on; otherwise nothing is
    // required of it.
    if (tp.enable_multipath) {
        CHECK(tp.multipath_version == FNR_MULTIPATH_10 || tp.multipath_version == FNR_MULTIPATH_62);
    }
}

// Writes the record as text, reads that text into a fresh record and compares the values carried.
void check_text(const fnr_transport_params_t &tp)
{
    char text[FNR_TP_TEXT_MAX];
    const int n = fnr_write_transport_params_text(text, sizeof(text), &tp);
    // The writer returns the length without the terminator, so n must leave room for the zero byte
    // at text[n]; a return equal to the buffer size would mean cut text.
    CHECK(n > 0 && static_cast<size_t>(n) < sizeof(text) && text[n] == '\0');
    fnr_transport_params_t back;
    // Starting from defaults gives a known value to whatever the text does not set.
    fnr_tp_init_default(&back);
    CHECK(fnr_read_transport_params_text(text, static_cast<size_t>(n), &back) == 0);
    // The decoder may accept stream counts above this limit but the text reader never yields them,
    // so such a record cannot compare equal. The read above must still succeed for it.
    const bool readable = tp.initial_max_streams_bidi <= FNR_TP_MAX_STREAMS_LIMIT &&
                          tp.initial_max_streams_uni <= FNR_TP_MAX_STREAMS_LIMIT;
    if (!readable) return;
    CHECK(back.initial_max_streams_bidi == tp.initial_max_streams_bidi);
    CHECK(back.initial_max_streams_uni == tp.initial_max_streams_uni);
    CHECK(back.initial_max_stream_data_bidi_local == tp.initial_max_stream_data_bidi_local);
    CHECK(back.initial_max_stream_data_bidi_remote == tp.initial_max_stream_data_bidi_remote);
    CHECK(back.initial_max_stream_data_uni == tp.initial_max_stream_data_uni);
    CHECK(back.initial_max_data == tp.initial_max_data);
    CHECK(back.max_ack_delay == tp.max_ack_delay);
    CHECK(back.active_connection_id_limit == tp.active_connection_id_limit);
    CHECK(back.max_datagram_frame_size == tp.max_datagram_frame_size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Without a first byte there is no message type, and size - 1 below would wrap around.
    if (size < 1) {
        return 0;
    }
    // Only the low bit counts, so first bytes 0x00 and 0x02 both select a client's block.
    const uint32_t type = data[0] & 1;
    const size_t len = size - 1;
    // An exact copy, so that the sanitizer sees any read past the block.
    uint8_t *block = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
    // For an empty block the buffer is still one byte long, which keeps the pointer usable for the
    // text reader at the end.
    if (len != 0) memcpy(block, data + 1, len);

    fnr_transport_params_t first;
    // first is deliberately handed over unset, so the decoder has to fill it. An empty block goes
    // in as a null pointer with length 0.
    if (fnr_decode_transport_params(&first, type, len == 0 ? nullptr : block, len) == 0) {
        check_bounds(first, type);

        // One byte more than the input: for an 8-byte block a 9-byte encoding still fits and is
        // caught by the length check below, not by an encoder error. It also keeps both
        // allocations non-empty when len is 0.
        const size_t cap = len + 1;
        uint8_t *out1 = static_cast<uint8_t *>(malloc(cap));
        uint8_t *out2 = static_cast<uint8_t *>(malloc(cap));
        size_t n1 = 0, n2 = 0;
        CHECK(fnr_encode_transport_params(&first, type, out1, cap, &n1) == 0);
        CHECK(n1 <= len);

        fnr_transport_params_t second;
        CHECK(fnr_decode_transport_params(&second, type, n1 == 0 ? nullptr : out1, n1) == 0);
        CHECK(same(first, second));
        CHECK(fnr_encode_transport_params(&second, type, out2, cap, &n2) == 0);
        // The lengths are compared first, so memcmp stays within what both encodings wrote.
        CHECK(n1 == n2 && memcmp(out1, out2, n1) == 0);

        // One byte short of the encoding never fits.
        if (n1 != 0) {
            size_t n3 = 0;
            // out2 can be overwritten because its contents were compared just above. With a
            // one-byte encoding the capacity passed here is 0.
            CHECK(fnr_encode_transport_params(&first, type, out2, n1 - 1, &n3) == FNR_TLS_ENOMEM);
        }
        check_text(first);
        free(out1);
        free(out2);
    }

    // The text reader takes any bytes.
    fnr_transport_params_t from_text;
    fnr_tp_init_default(&from_text);
    // Malformed text is not an error to this reader: it must return 0 for any bytes, and the
    // checks after it show that what it stored is still in range.
    CHECK(fnr_read_transport_params_text(reinterpret_cast<const char *>(block), len, &from_text) == 0);
    CHECK(from_text.max_ack_delay < FNR_TP_MAX_ACK_DELAY_LIMIT);
    CHECK(from_text.initial_max_streams_bidi <= FNR_TP_MAX_STREAMS_LIMIT &&
          from_text.initial_max_streams_uni <= FNR_TP_MAX_STREAMS_LIMIT);
    // A larger value could not be written as a QUIC variable-length integer, which ends at 2^62 -
    // 1.
    CHECK(from_text.initial_max_data <= FNR_VARINT_MAX);

    free(block);
    return 0;
}
