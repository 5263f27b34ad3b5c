// Wire codecs of the IP tunnel over HTTP/3: the HTTP datagram payload (RFC 9297 section 2.1:
// quarter stream ID, context ID, payload), the capsule framing (RFC 9297 section 3.2: type,
// length, value) carried on the request stream, and the address and route entries of the
// CONNECT-IP capsules (RFC 9484 section 4.7).
//
// Everything here is a pure function: no state, no allocation. Writers fill the caller's buffer
// and report the length written; readers return pointers into the caller's bytes and never look
// at a byte outside [data, data + len), whatever those bytes hold.
//
// Capsules arrive on a stream in pieces. fnr_masque_capsule_decode is the resumable step: the
// caller keeps the bytes that did not yet make a whole capsule and decodes again once more have
// arrived. An incomplete capsule is reported as -611 with *capsule_len telling how many bytes the
// whole capsule needs (0 while even its type and length are incomplete). Length can claim up to
// 2^62 - 1 bytes, so callers bound what they buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// Capsule types the tunnel sends and reads.
enum fnr_masque_capsule_type_t : uint64_t {
    FNR_MASQUE_CAPSULE_ADDRESS_ASSIGN = 0x01,         // address entries
    FNR_MASQUE_CAPSULE_ADDRESS_REQUEST = 0x02,        // address entries
    FNR_MASQUE_CAPSULE_ROUTE_ADVERTISEMENT = 0x03,    // route ranges
    FNR_MASQUE_CAPSULE_PATH_LABEL_CLIENT = 0x4858504C, // "HXPL", client to server; 8-byte varint
    FNR_MASQUE_CAPSULE_PATH_LABEL_SERVER = 0x48585050, // "HXPP", server to client; 8-byte varint
};

#define FNR_MASQUE_IPV4_ADDR_LEN 4
#define FNR_MASQUE_IPV6_ADDR_LEN 16
#define FNR_MASQUE_ROUTE_RANGE_V4_LEN 10 // version, start, end, protocol
#define FNR_MASQUE_ROUTE_RANGE_V6_LEN 34
#define FNR_MASQUE_MIN_MTU 1280

// One entry of an ADDRESS_ASSIGN or ADDRESS_REQUEST value: Request ID (varint), IP Version
// (1 byte, 4 or 6), IP Address (4 or 16 bytes, network order), IP Prefix Length (1 byte).
struct fnr_masque_addr_entry_t {
    uint64_t request_id;
    uint8_t ip_version;
    uint8_t addr[16];  // an IPv4 address in the first 4 bytes, the rest zero
    uint8_t prefix_len;
};

// One range of a ROUTE_ADVERTISEMENT value: IP Version (1 byte), Start and End IP Address (4 or
// 16 bytes each, inclusive), IP Protocol (1 byte, 0 for all protocols).
struct fnr_masque_route_range_t {
    uint8_t ip_version;
    uint8_t start[16];
    uint8_t end[16];
    uint8_t ip_protocol;
};

// fnr_masque_frame_datagram: writes the HTTP datagram payload for the request stream stream_id
// into buf: stream_id / 4 as a varint, context ID 0 (one byte 0x00), then the payload. *written
// is set to 0 first and to the exact length on success.
// -611 (FNR_EPARAM): buf or written missing, or payload missing with a non-zero length.
// -600 (FNR_ENOBUF): buf_size below the exact length; nothing written.
[[nodiscard]] int fnr_masque_frame_datagram(uint8_t *buf, size_t buf_size, size_t *written, uint64_t stream_id,
                                            const uint8_t *payload, size_t payload_len);

// fnr_masque_unframe_datagram: reads the quarter stream ID and the context ID from an HTTP
// datagram payload; *payload and *payload_len describe the rest (possibly empty). Neither ID is
// checked; the caller compares them with its stream and contexts.
// -611 (FNR_EPARAM): a pointer missing, or either varint cut short.
[[nodiscard]] int fnr_masque_unframe_datagram(const uint8_t *data, size_t len, uint64_t *quarter_stream_id,
                                              uint64_t *context_id, const uint8_t **payload, size_t *payload_len);

// fnr_masque_datagram_payload_room: the largest payload fnr_masque_frame_datagram can put into a
// datagram of max_datagram_size bytes for stream_id; 0 when not even the two IDs fit.
[[nodiscard]] size_t fnr_masque_datagram_payload_room(size_t max_datagram_size, uint64_t stream_id);

// fnr_masque_capsule_encode: writes one capsule (type, length, value) into buf. *written is set
// to 0 first and to the exact length on success.
// -611 (FNR_EPARAM): buf or written missing, value missing with a non-zero length, or a type or
// length above 2^62 - 1.
// -600 (FNR_ENOBUF): buf_size below the exact length; nothing written.
[[nodiscard]] int fnr_masque_capsule_encode(uint8_t *buf, size_t buf_size, size_t *written, uint64_t type,
                                            const uint8_t *value, size_t value_len);

// fnr_masque_capsule_decode: reads the capsule at the start of data. On success *type, *value,
// *value_len and *capsule_len (type + length + value bytes; advance by it to reach the next
// capsule) are set.
// -611 (FNR_EPARAM): a pointer missing; the type or length cut short (all outputs 0); or the
// value runs past len: *type, *value_len and *capsule_len are then already filled in, so the
// caller knows how many bytes to wait for, and *value is NULL.
[[nodiscard]] int fnr_masque_capsule_decode(const uint8_t *data, size_t len, uint64_t *type, const uint8_t **value,
                                            size_t *value_len, size_t *capsule_len);

// fnr_masque_addr_entry_encode: writes one address entry into buf (addr holds 4 or 16 bytes for
// version 4 or 6). *written is set to 0 first and to the exact length on success.
// Request ID 0 is accepted: the server's unsolicited ADDRESS_ASSIGN carries it (RFC 9484 4.7.1);
// a request's own entries are numbered from 1 by the caller.
// -611 (FNR_EPARAM): buf, written or addr missing; a request ID above 2^62 - 1; a version other
// than 4 or 6; a prefix length above the address's bits (32 or 128); an address bit past the
// prefix length that is not zero.
// -600 (FNR_ENOBUF): buf_size below the exact length; nothing written.
[[nodiscard]] int fnr_masque_addr_entry_encode(uint8_t *buf, size_t buf_size, size_t *written, uint64_t request_id,
                                               uint8_t ip_version, const uint8_t *addr, uint8_t prefix_len);

// fnr_masque_addr_entry_decode: reads the address entry at the start of data. addr receives the
// address in its first *addr_len (4 or 16) bytes, the rest of its 16 bytes zeroed; *consumed is
// the entry's length. Request ID 0 is accepted (an unsolicited ADDRESS_ASSIGN carries it); a
// caller reading ADDRESS_REQUEST refuses it itself. Outputs are zeroed on failure.
// -611 (FNR_EPARAM): a pointer missing; the entry cut short; a version other than 4 or 6; a
// prefix length above the address's bits; an address bit past the prefix length that is not
// zero.
[[nodiscard]] int fnr_masque_addr_entry_decode(const uint8_t *data, size_t len, uint64_t *request_id,
                                               uint8_t *ip_version, uint8_t addr[16], size_t *addr_len,
                                               uint8_t *prefix_len, size_t *consumed);

// fnr_masque_route_range_encode: writes one route range into buf (start and end hold 4 or 16
// bytes for version 4 or 6). *written is set to 0 first and to 10 or 34 on success.
// -611 (FNR_EPARAM): buf, written, start or end missing; a version other than 4 or 6; start
// above end.
// -600 (FNR_ENOBUF): buf_size below the range's length; nothing written.
[[nodiscard]] int fnr_masque_route_range_encode(uint8_t *buf, size_t buf_size, size_t *written, uint8_t ip_version,
                                                const uint8_t *start, const uint8_t *end, uint8_t ip_protocol);

// fnr_masque_route_range_decode: reads the route range at the start of data. start and end
// receive *addr_len (4 or 16) bytes each, the rest of their 16 bytes zeroed; *consumed is 10 or
// 34. The order of start and end is checked by fnr_masque_route_adv_validate, not here. Outputs
// are zeroed on failure.
// -611 (FNR_EPARAM): a pointer missing, empty input, a version other than 4 or 6, the range cut
// short.
[[nodiscard]] int fnr_masque_route_range_decode(const uint8_t *data, size_t len, uint8_t *ip_version,
                                                uint8_t start[16], uint8_t end[16], size_t *addr_len,
                                                uint8_t *ip_protocol, size_t *consumed);

// fnr_masque_route_adv_validate: checks a whole ROUTE_ADVERTISEMENT value (RFC 9484 section
// 4.7.3): every range well formed with start <= end; ranges ordered by version, then protocol,
// and ranges of one version and protocol ascending without overlap; nothing left after the last
// range. An empty value is valid.
// -611 (FNR_EPARAM): value missing with a non-zero length, or the value breaks a rule above.
[[nodiscard]] int fnr_masque_route_adv_validate(const uint8_t *value, size_t len);

// fnr_masque_ip_packet_check: 0 when data starts like an IP packet: version 4 with at least 20
// bytes, or version 6 with at least 40.
// -611 (FNR_EPARAM): data missing or empty, any other version, too short.
[[nodiscard]] int fnr_masque_ip_packet_check(const uint8_t *data, size_t len);

// fnr_masque_mtu_check: 0 when mtu is at least 1280 (the IPv6 minimum link MTU).
// -611 (FNR_EPARAM): below 1280.
[[nodiscard]] int fnr_masque_mtu_check(int64_t mtu);
