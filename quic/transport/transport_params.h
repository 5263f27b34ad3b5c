// Transport parameters: the wire record and its codec, the checks on a peer's parameters, the
// connection's own form of them (fnr_trans_settings_t) with the conversions both ways, and the
// text in which a client remembers a server's parameters for 0-RTT.
//
// On the wire a block is a sequence of {id varint, length varint, value} (RFC 9000 section 18):
// integer parameters carry exactly one varint, flags an empty value, connection IDs their bytes.
// Besides the RFC 9000 set the codec knows max_datagram_frame_size (0x20), the multipath
// parameter (0x3e for multipath version 62, 0x0f739bbc1b666d09 for version 10) and private ids:
// 0x13 close_dgram_redundancy, 0x1000 no_crypto, 0x3128 connection options (written only),
// 0xff0a002..0xff0a004 receive timestamps and 0x0e08a234ff112300 path-MTU probing. Unknown ids
// are skipped.
//
// The decoder is strict about what it reads, since the block comes from the network: it never
// reads past its input, refuses a known parameter that occurs twice, a length that runs past the
// block and a value whose encoding does not fill its declared length exactly, and range-checks
// the values that later arithmetic relies on (max_ack_delay below 2^14 ms, max_udp_payload_size
// at least 1200, ack_delay_exponent at most 20, ...). Rules that need the connection (connection
// IDs, stream counts) are fnr_tp_check_peer.
//
// No peer can switch packet protection off on its own: a peer's no_crypto is honoured only when
// this endpoint announced no_crypto itself (fnr_tp_negotiate_no_crypto).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/common/log.h"
#include "quic/include/fnr_conn.h"
#include "quic/include/fnr_types.h"

struct fnr_conn_t;

// Message type of a parameter block: who sent it.
enum fnr_tp_type_t : uint32_t {
    FNR_TP_TYPE_CLIENT_HELLO = 0,          // sent by a client ("CH")
    FNR_TP_TYPE_ENCRYPTED_EXTENSIONS = 1,  // sent by a server ("EE")
};

// Parameter ids.
enum : uint64_t {
    FNR_TP_ID_ORIGINAL_DCID = 0x00,
    FNR_TP_ID_MAX_IDLE_TIMEOUT = 0x01,
    FNR_TP_ID_STATELESS_RESET_TOKEN = 0x02,
    FNR_TP_ID_MAX_UDP_PAYLOAD_SIZE = 0x03,
    FNR_TP_ID_INITIAL_MAX_DATA = 0x04,
    FNR_TP_ID_INITIAL_MAX_STREAM_DATA_BIDI_LOCAL = 0x05,
    FNR_TP_ID_INITIAL_MAX_STREAM_DATA_BIDI_REMOTE = 0x06,
    FNR_TP_ID_INITIAL_MAX_STREAM_DATA_UNI = 0x07,
    FNR_TP_ID_INITIAL_MAX_STREAMS_BIDI = 0x08,
    FNR_TP_ID_INITIAL_MAX_STREAMS_UNI = 0x09,
    FNR_TP_ID_ACK_DELAY_EXPONENT = 0x0a,
    FNR_TP_ID_MAX_ACK_DELAY = 0x0b,
    FNR_TP_ID_DISABLE_ACTIVE_MIGRATION = 0x0c,
    FNR_TP_ID_PREFERRED_ADDRESS = 0x0d,
    FNR_TP_ID_ACTIVE_CONNECTION_ID_LIMIT = 0x0e,
    FNR_TP_ID_INITIAL_SCID = 0x0f,
    FNR_TP_ID_RETRY_SCID = 0x10,
    FNR_TP_ID_CLOSE_DGRAM_REDUNDANCY = 0x13,
    FNR_TP_ID_MAX_DATAGRAM_FRAME_SIZE = 0x20,
    FNR_TP_ID_MULTIPATH_62 = 0x3e,
    FNR_TP_ID_NO_CRYPTO = 0x1000,
    FNR_TP_ID_CONN_OPTIONS = 0x3128,
    FNR_TP_ID_ACK_TIMESTAMP_MAX_COUNT = 0xff0a002,
    FNR_TP_ID_ACK_TIMESTAMP_EXPONENT = 0xff0a003,
    FNR_TP_ID_ACK_TIMESTAMP_FLAGS = 0xff0a004,
    FNR_TP_ID_ENABLE_PMTUD = 0x0e08a234ff112300ULL,
    FNR_TP_ID_MULTIPATH_10 = 0x0f739bbc1b666d09ULL,
};

// Defaults of RFC 9000 for parameters that are absent.
#define FNR_TP_DEFAULT_MAX_UDP_PAYLOAD_SIZE 65527ULL
#define FNR_TP_DEFAULT_ACK_DELAY_EXPONENT 3ULL
#define FNR_TP_DEFAULT_MAX_ACK_DELAY 25ULL
#define FNR_TP_DEFAULT_ACTIVE_CID_LIMIT 2ULL

// Value bounds of received parameters.
#define FNR_TP_MAX_ACK_DELAY_EXPONENT 20ULL
#define FNR_TP_MAX_ACK_DELAY_LIMIT (1ULL << 14)       // max_ack_delay must stay below this (ms)
#define FNR_TP_MIN_UDP_PAYLOAD_SIZE 1200ULL
#define FNR_TP_MAX_STREAMS_LIMIT (1ULL << 60)         // initial_max_streams_* at most this
#define FNR_TP_MULTIPATH_VALUE_LIMIT (1ULL << 32)     // the multipath value stays below this
#define FNR_TP_ACK_TIMESTAMP_COUNT_LIMIT 64ULL        // ack_timestamp_max_count stays below this
#define FNR_TP_MAX_ACK_TIMESTAMP_EXPONENT 20ULL

// Bits of the private parameters.
#define FNR_TP_ACK_TIMESTAMP_ON 0x2ULL                // ack_timestamp_flags: receive timestamps offered
#define FNR_TP_PMTUD_CLIENT 0x1ULL                    // enable_pmtud: the client may probe
#define FNR_TP_PMTUD_SERVER 0x2ULL                    // enable_pmtud: the server may probe

// preferred_address on the wire: 4 + 2 + 16 + 2 + 1 + CID + 16 bytes.
#define FNR_TP_PREFERRED_ADDR_FIXED_LEN 41
// Buffer a connection encodes its own parameters into.
#define FNR_TP_LOCAL_BUF_LEN 512
// Largest remembered-parameter text.
#define FNR_TP_TEXT_MAX 8192

// Transport error codes this module decides on (a caller records them on the connection).
#define FNR_TP_ERR_INTERNAL 0x01ULL
#define FNR_TP_ERR_TRANSPORT_PARAMETER 0x08ULL
#define FNR_TP_ERR_0RTT_TRANSPORT_PARAMS 0x0eULL

struct fnr_preferred_addr_t {
    uint8_t ipv4[4];                             // as on the wire
    uint16_t ipv4_port;                          // host order
    uint8_t ipv6[16];
    uint16_t ipv6_port;                          // host order
    fnr_cid_t cid;
    uint8_t stateless_reset_token[FNR_RESET_TOKEN_LEN];
    uint8_t present;
};

// Forward-error-correction negotiation values. This system never enables FEC: the codec neither
// writes nor reads them and nothing acts on them; they are carried so the records keep their shape.
struct fnr_tp_fec_t {
    uint64_t enable_encode_fec;
    uint64_t enable_decode_fec;
    uint64_t fec_max_symbol_num;
};

// The wire record. Zero it with fnr_tp_init_default before use.
struct fnr_transport_params_t {
    fnr_preferred_addr_t preferred_address;
    fnr_cid_t original_dest_connection_id;
    uint8_t original_dest_connection_id_present;
    uint64_t max_idle_timeout;                   // ms
    uint8_t stateless_reset_token[FNR_RESET_TOKEN_LEN];
    uint8_t stateless_reset_token_present;
    uint64_t max_udp_payload_size;               // default 65527
    uint64_t initial_max_data;
    uint64_t initial_max_stream_data_bidi_local;
    uint64_t initial_max_stream_data_bidi_remote;
    uint64_t initial_max_stream_data_uni;
    uint64_t initial_max_streams_bidi;
    uint64_t initial_max_streams_uni;
    uint64_t ack_delay_exponent;                 // default 3
    uint64_t max_ack_delay;                      // ms, default 25
    uint64_t disable_active_migration;           // 0 or 1
    uint64_t active_connection_id_limit;         // default 2
    fnr_cid_t initial_source_connection_id;
    uint8_t initial_source_connection_id_present;
    fnr_cid_t retry_source_connection_id;
    uint8_t retry_source_connection_id_present;
    uint64_t max_datagram_frame_size;
    uint64_t no_crypto;                          // 1 asks for the null cipher at 0-RTT and 1-RTT
    uint64_t enable_multipath;
    uint32_t multipath_version;                  // fnr_multipath_version_t: 10 or 62
    uint64_t init_max_path_id;                   // the multipath parameter's value
    uint32_t conn_options[FNR_CONN_MAX_OPTION_TAGS];  // four-character tags, first character on top
    uint8_t conn_option_num;
    fnr_tp_fec_t fec;
    uint32_t close_dgram_redundancy;             // 1 or 0
    uint64_t enable_pmtud;                       // FNR_TP_PMTUD_* bits
    uint64_t ack_timestamp_flags;                // FNR_TP_ACK_TIMESTAMP_ON offers receive timestamps
    uint64_t ack_timestamp_max_count;            // below 64
    uint64_t ack_timestamp_exponent;             // at most 20
};

// The connection's own form of transport parameters: local_settings (its own) and
// remote_settings (the peer's). Connection IDs are not kept here; they live in the connection's
// CID fields.
struct fnr_trans_settings_t {
    fnr_preferred_addr_t preferred_address;
    uint64_t max_idle_timeout;
    uint8_t stateless_reset_token[FNR_RESET_TOKEN_LEN];
    uint8_t stateless_reset_token_present;
    uint64_t max_udp_payload_size;
    uint64_t initial_max_data;
    uint64_t initial_max_stream_data_bidi_local;
    uint64_t initial_max_stream_data_bidi_remote;
    uint64_t initial_max_stream_data_uni;
    uint64_t initial_max_streams_bidi;
    uint64_t initial_max_streams_uni;
    uint64_t ack_delay_exponent;
    uint64_t max_ack_delay;
    uint64_t disable_active_migration;
    uint64_t active_connection_id_limit;
    uint64_t no_crypto;
    uint64_t enable_multipath;
    uint32_t multipath_version;
    uint16_t max_datagram_frame_size;            // a larger announced value is kept as 65535
    uint32_t conn_options[FNR_CONN_MAX_OPTION_TAGS];
    uint8_t conn_option_num;
    fnr_tp_fec_t fec;
    uint32_t close_dgram_redundancy;
    uint64_t init_max_path_id;
    uint64_t ack_timestamp_flags;
    uint64_t ack_timestamp_max_count;
    uint64_t ack_timestamp_exponent;
    uint64_t enable_pmtud;
};

// ---- the record and its codec ----------------------------------------------------------------

// fnr_tp_init_default: zeroes the record and sets the RFC 9000 defaults (max_udp_payload_size
// 65527, ack_delay_exponent 3, max_ack_delay 25, active_connection_id_limit 2).
void fnr_tp_init_default(fnr_transport_params_t *tp);

// fnr_trans_settings_init_default: the same for the connection's form (the peer's record before
// anything is known of it).
void fnr_trans_settings_init_default(fnr_trans_settings_t *ts);

// fnr_encode_transport_params: writes the record as a block sent in message type `type`, each
// parameter only under its condition (defaults and zero values are left out; the server-only
// stateless_reset_token and preferred_address only with type 1). Nothing is written unless all
// of it fits. Returns 0 with *out_len set; -702 when cap is smaller than the encoded size; -715
// for a record that cannot be encoded (a value above 2^62 - 1, a connection ID longer than 20
// bytes, more than 16 option tags, an unknown type).
[[nodiscard]] int fnr_encode_transport_params(const fnr_transport_params_t *tp, uint32_t type, uint8_t *out,
                                              size_t cap, size_t *out_len);

// fnr_decode_transport_params: resets the record to the defaults and reads the block of message
// type `type` (len bytes at data) into it. Unknown ids are skipped, 0x3128 among them. Returns 0,
// or -715 for: an id or length cut short, a length past the block, a known parameter given twice,
// a value that does not fill its declared length exactly, original_destination_connection_id,
// stateless_reset_token or preferred_address in a client's block, a connection ID longer than 20
// bytes, a value out of range (max_udp_payload_size below 1200, ack_delay_exponent above 20,
// max_ack_delay of 2^14 or more, a multipath value of 2^32 or more, ack_timestamp_max_count above
// 63, ack_timestamp_exponent above 20), or an unknown type. The record's content is unspecified
// after a failure.
[[nodiscard]] int fnr_decode_transport_params(fnr_transport_params_t *tp, uint32_t type, const uint8_t *data,
                                              size_t len);

// ---- conversions -----------------------------------------------------------------------------

// fnr_tp_from_trans_settings: every field the connection's form carries goes into the record
// (connection IDs are left as they are).
void fnr_tp_from_trans_settings(const fnr_trans_settings_t *ts, fnr_transport_params_t *tp);

// fnr_tp_to_trans_settings: the peer's record into the connection's form: every field except
// the connection IDs, no_crypto, the option tags and the FEC values. The stateless-reset token
// is cleared when the record has none; max_datagram_frame_size above 65535 is kept as 65535.
void fnr_tp_to_trans_settings(const fnr_transport_params_t *tp, fnr_trans_settings_t *ts);

// fnr_tp_negotiate_no_crypto: 1 when both this endpoint's own no_crypto and the peer's are 1,
// else 0. A peer alone never turns packet protection off.
[[nodiscard]] uint64_t fnr_tp_negotiate_no_crypto(const fnr_trans_settings_t *local,
                                                  const fnr_transport_params_t *peer);

// What the own parameters of a connection take from outside its local settings.
struct fnr_tp_local_ids_t {
    fnr_conn_type_t conn_type;
    const fnr_cid_t *original_dcid;    // server: the client's first DCID; present when not empty
    const uint8_t *sr_token;           // server: the reset token announced with it (16 bytes)
    const fnr_cid_t *initial_scid;     // always present
    const fnr_cid_t *retry_scid;       // server that sent a Retry: present when not empty; else NULL
};

// fnr_tp_make_local: the own parameters of a connection: every field of `local`, then on a
// server original_destination_connection_id and stateless_reset_token (when original_dcid is not
// empty and sr_token is given; logged at info level as "|generate sr_token[%s] for cid[%s]"),
// initial_source_connection_id, and on a server retry_source_connection_id (when retry_scid is
// given and not empty). `log` may be NULL.
void fnr_tp_make_local(const fnr_trans_settings_t *local, const fnr_tp_local_ids_t *ids, fnr_transport_params_t *tp,
                       fnr_log_t *log);

// ---- checks on the peer's parameters ---------------------------------------------------------

// The connection IDs a peer's parameters are checked against.
struct fnr_tp_check_ids_t {
    fnr_conn_type_t conn_type;         // the receiving connection's type
    const fnr_cid_t *dcid;             // the connection's current destination ID
    const fnr_cid_t *original_dcid;    // client: its first DCID
    const fnr_cid_t *retry_scid;       // client: the Retry's source ID, NULL when no Retry came
};

// fnr_tp_check_peer: the rules of received parameters that need the connection: stream counts
// at most 2^60 (stream data limits may take any varint value); a client must not send
// original_destination_connection_id, preferred_address, retry_source_connection_id or
// stateless_reset_token; initial_source_connection_id must be present and equal the
// destination ID ("|iscid mismatch|present:%d|expect:%s|got:%s|"); a server's
// original_destination_connection_id must be present and equal the client's first DCID
// ("|odcid mismatch|...") and its retry_source_connection_id must be present and equal a
// non-empty Retry source ID after a Retry, absent without one ("|rscid mismatch|..."). Returns 0
// or -727 on the first failed rule.
[[nodiscard]] int fnr_tp_check_peer(const fnr_transport_params_t *tp, const fnr_tp_check_ids_t *ids, fnr_log_t *log);

// fnr_conn_check_transport_params: fnr_tp_check_peer with the connection's IDs (current DCID,
// orig_dcid, and retry_scid when RETRY_RECVD is set). Returns 0 or -727.
[[nodiscard]] int fnr_conn_check_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp);

// ---- the connection's side -------------------------------------------------------------------

// fnr_conn_set_remote_transport_params: stores the peer's record (message type `type`) in the
// connection's remote_settings (fnr_tp_to_trans_settings). Type 0 is accepted only on a server
// connection, type 1 only on a client ("|wrong transport_param_type|CH|" / "|...|EE|", another
// type "|unknown transport_param_type|"). A server then lowers its packet size to
// max_udp_payload_size - 32 when that is smaller. Returns 0 or -611.
[[nodiscard]] int fnr_conn_set_remote_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp,
                                                       uint32_t type);

// fnr_conn_check_0rtt_reduced_params: compares the server's new limits with the remembered ones
// in remote_settings (initial_max_data, the three stream-data limits, the two stream counts,
// active_connection_id_limit); the first that shrank is logged as
// "|0rtt_param_reduced|<name>|remembered:%ui|new:%ui|". Returns 0 or -1.
[[nodiscard]] int fnr_conn_check_0rtt_reduced_params(fnr_conn_t *conn, const fnr_transport_params_t *tp);

// fnr_conn_apply_0rtt_transport_params: a client's remembered record into remote_settings
// (idle timeout, UDP payload size, the data and stream limits, preferred address, migration
// switch, connection-ID limit, multipath switch and value, PMTUD bits, datagram frame size; no
// reset token; ack_delay_exponent 3 and max_ack_delay 25), and the connection's send limits
// (fc_send_window, fc_remote_max_streams_bidi/uni) from it. Returns 0, or -704 on a server.
[[nodiscard]] int fnr_conn_apply_0rtt_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp);

// What receiving the peer's parameters asks of the connection beyond its records.
struct fnr_tp_peer_outcome_t {
    fnr_transport_params_t tp;         // the decoded peer parameters
    uint64_t conn_err;                 // transport error to record on failure (1, 8 or 14), else 0
    uint8_t tls_no_crypto;             // set the TLS instance's no-crypto flag
    uint8_t reencode_local;            // a server must encode and announce its parameters again
    uint8_t start_pmtud;               // both sides allow this side to probe the path MTU
};

// fnr_conn_process_peer_transport_params: the record part of receiving the peer's parameter
// bytes (len at data): decode (message type 1 on a client, 0 on a server) and check them; on a
// client that sent 0-RTT which the server accepted (early_data_accepted), refuse shrunk limits;
// refuse a max_datagram_frame_size below the remembered one
// ("|0rtt_param_reduced|max_datagram_frame_size|remembered:%ui|new:%ui|"); store them
// (fnr_conn_set_remote_transport_params, "|1RTT_transport_params|max_datagram_frame_size:%ud|");
// turn receive timestamps on in the connection settings when both sides offer them and the
// peer's count is not 0; settle no_crypto (fnr_tp_negotiate_no_crypto); on a server adopt the
// client's supported multipath version and the client's close_dgram_redundancy (reinjection and
// datagram redundancy off, "|stop sending datagram redundancy."), marking the own parameters for
// encoding again; a connection whose own close_dgram_redundancy is 1 turns reinjection off; and
// decide on path-MTU probing. Returns 0; -715 or -727 (out->conn_err 8), -1 (14) or -611 (1).
[[nodiscard]] int fnr_conn_process_peer_transport_params(fnr_conn_t *conn, const uint8_t *data, size_t len,
                                                         bool early_data_accepted, fnr_tp_peer_outcome_t *out);

// fnr_conn_save_transport_params: when the application set save_transport_params, hands it the
// peer's parameters as remembered-parameter text; "|write transport params error|" when the
// text cannot be written.
void fnr_conn_save_transport_params(fnr_conn_t *conn, const fnr_transport_params_t *tp);

// ---- remembered-parameter text ---------------------------------------------------------------

// fnr_write_transport_params_text: writes "name=value\n" lines (decimal values) for
// initial_max_streams_bidi, initial_max_streams_uni, initial_max_stream_data_bidi_local,
// initial_max_stream_data_bidi_remote, initial_max_stream_data_uni, initial_max_data,
// max_ack_delay, active_connection_id_limit and, when not 0, max_datagram_frame_size, followed
// by a NUL. Returns the text length (without the NUL), or -609 when it does not fit in size bytes.
[[nodiscard]] int fnr_write_transport_params_text(char *buf, size_t size, const fnr_transport_params_t *tp);

// fnr_read_transport_params_text: reads such lines (at most FNR_TP_TEXT_MAX bytes of text; the
// walk also stops at a NUL) into the record, which the caller has set with fnr_tp_init_default.
// One leading blank of a line is skipped; a line sets the field its key names when the rest of
// the line is a decimal number the parameter allows (a stream count at most 2^60, max_ack_delay
// below 2^14, anything else at most 2^62 - 1). Other lines, and a line cut off by the size
// limit, are ignored. Returns 0.
int fnr_read_transport_params_text(const char *text, size_t len, fnr_transport_params_t *tp);
