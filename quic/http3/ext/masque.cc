/*
 * Builds and parses the byte layouts for carrying IP packets over HTTP/3: datagrams, capsules, and
 * the address entries and route ranges found in capsule values. The functions keep no state and
 * allocate nothing. Encoders finish their checks before the first write, so a failed call leaves
 * the buffer untouched. Datagram payloads and capsule values come back as pointers into the
 * caller's input, which must outlive them, while addresses are copied out. A receiver decodes a
 * capsule first, then walks its value entry by entry, advancing by the consumed count each decoder
 * reports.
 */
#include "quic/include/fnr_masque.h"

#include <cstring>

#include "quic/common/varint.h"
#include "quic/include/fnr_result.h"

namespace {

// Address bytes of an IP version, 0 for anything but 4 and 6.
size_t addr_len_of(uint8_t ip_version)
{
    // The 0 result doubles as the "unknown version" signal: callers test for it before they use
    // the length in a copy or a size sum.
    switch (ip_version) {
    case 4:
        return FNR_MASQUE_IPV4_ADDR_LEN;
    case 6:
        return FNR_MASQUE_IPV6_ADDR_LEN;
    default:
        return 0;
    }
}

// Reads one varint from [p, end); the length read, or 0 when cut short.
size_t read_varint(const uint8_t *p, const uint8_t *end, uint64_t *value)
{
    // A varint takes at least one byte, so folding the negative result into 0 cannot hide a
    // successful read.
    int n = fnr_varint_read(p, end, value);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

} // namespace

int fnr_masque_frame_datagram(uint8_t *buf, size_t buf_size, size_t *written, uint64_t stream_id,
                              const uint8_t *payload, size_t payload_len)
{
    if (buf == nullptr || written == nullptr || (payload == nullptr && payload_len > 0)) {
        return FNR_EPARAM;
    }
    *written = 0;

    // Request streams have IDs that are multiples of 4, so the division loses nothing for them:
    // stream 8 gives 2. Another ID would be rounded down, 9 also giving 2.
    uint64_t quarter = stream_id / 4;
    size_t header = fnr_varint_len(quarter) + 1;
    // The first test keeps the subtraction from wrapping. Stream 256 has quarter 64, a two-byte
    // varint, so the header is 3 bytes and a 100-byte payload needs a buffer of at least 103.
    if (payload_len > buf_size || buf_size - payload_len < header) {
        return FNR_ENOBUF;
    }

    uint8_t *p = fnr_varint_write(buf, quarter); // below 2^62, never fails
    *p++ = 0x00;                                 // context ID 0: the IP packet itself
    if (payload_len > 0) {
        std::memcpy(p, payload, payload_len);
    }
    *written = header + payload_len;
    return FNR_OK;
}

// Peels two varints off the front and hands back the rest. The context ID is returned whatever its
// value, so the caller decides which ones it accepts. An empty payload is valid: the length is 0
// and the pointer is one past the input. If either varint is cut short, the outputs stay zero.
int fnr_masque_unframe_datagram(const uint8_t *data, size_t len, uint64_t *quarter_stream_id, uint64_t *context_id,
                                const uint8_t **payload, size_t *payload_len)
{
    if (data == nullptr || quarter_stream_id == nullptr || context_id == nullptr || payload == nullptr ||
        payload_len == nullptr) {
        return FNR_EPARAM;
    }
    *quarter_stream_id = 0;
    *context_id = 0;
    *payload = nullptr;
    *payload_len = 0;

    const uint8_t *end = data + len;
    uint64_t qsid = 0;
    uint64_t ctx = 0;
    size_t n1 = read_varint(data, end, &qsid);
    if (n1 == 0) {
        return FNR_EPARAM;
    }
    size_t n2 = read_varint(data + n1, end, &ctx);
    if (n2 == 0) {
        return FNR_EPARAM;
    }
    *quarter_stream_id = qsid;
    *context_id = ctx;
    *payload = data + n1 + n2;
    *payload_len = len - n1 - n2;
    return FNR_OK;
}

// Mirrors the header size computed by fnr_masque_frame_datagram, so a payload of this size fills
// the datagram exactly: 1200 bytes on stream 0 leave 1198. A result of 0 means that the header
// takes all the space or does not fit. The two functions must change together.
size_t fnr_masque_datagram_payload_room(size_t max_datagram_size, uint64_t stream_id)
{
    size_t header = fnr_varint_len(stream_id / 4) + 1;
    return header < max_datagram_size ? max_datagram_size - header : 0;
}

int fnr_masque_capsule_encode(uint8_t *buf, size_t buf_size, size_t *written, uint64_t type, const uint8_t *value,
                              size_t value_len)
{
    if (buf == nullptr || written == nullptr || (value == nullptr && value_len > 0)) {
        return FNR_EPARAM;
    }
    *written = 0;
    // Both numbers are written as varints, so they are checked against the varint limit before
    // their encoded lengths are computed.
    if (type > FNR_VARINT_MAX || static_cast<uint64_t>(value_len) > FNR_VARINT_MAX) {
        return FNR_EPARAM;
    }

    size_t header = fnr_varint_len(type) + fnr_varint_len(value_len);
    if (value_len > buf_size || buf_size - value_len < header) {
        return FNR_ENOBUF;
    }

    uint8_t *p = fnr_varint_write(buf, type);
    p = fnr_varint_write(p, value_len);
    if (value_len > 0) {
        std::memcpy(p, value, value_len);
    }
    *written = header + value_len;
    return FNR_OK;
}

// FNR_EPARAM covers two cases that *capsule_len tells apart. It is 0 when the type or length
// varint is itself cut short, and nonzero when the header was read but the value has not fully
// arrived. With a 2-byte header, a Length of 5 and 4 bytes of input, it is 7 and *value stays
// null.
int fnr_masque_capsule_decode(const uint8_t *data, size_t len, uint64_t *type, const uint8_t **value,
                              size_t *value_len, size_t *capsule_len)
{
    if (data == nullptr || type == nullptr || value == nullptr || value_len == nullptr || capsule_len == nullptr) {
        return FNR_EPARAM;
    }
    *type = 0;
    *value = nullptr;
    *value_len = 0;
    *capsule_len = 0;

    const uint8_t *end = data + len;
    uint64_t t = 0;
    uint64_t length = 0;
    size_t n1 = read_varint(data, end, &t);
    if (n1 == 0) {
        return FNR_EPARAM;
    }
    size_t n2 = read_varint(data + n1, end, &length);
    if (n2 == 0) {
        return FNR_EPARAM;
    }

    size_t header = n1 + n2;
    size_t available = len - header;
    *type = t;
    // Length is below 2^62, so header + Length fits a 64-bit size; saturate where size_t is
    // narrower, which still reads as "longer than the data".
    if (length > SIZE_MAX - header) {
        *value_len = SIZE_MAX - header;
        *capsule_len = SIZE_MAX;
        return FNR_EPARAM;
    }
    *value_len = static_cast<size_t>(length);
    *capsule_len = header + static_cast<size_t>(length);
    if (length > available) {
        return FNR_EPARAM; // incomplete: wait for *capsule_len bytes
    }
    *value = data + header;
    return FNR_OK;
}

namespace {
// RFC 9484 4.7.1: below the address's full length, the bits past the prefix are all zero.
bool host_bits_zero(const uint8_t *addr, size_t alen, uint8_t prefix_len)
{
    for (size_t bit = prefix_len; bit < alen * 8; bit++) {
        if ((addr[bit / 8] & (0x80u >> (bit % 8))) != 0) {
            return false;
        }
    }
    return true;
}
} // namespace

int fnr_masque_addr_entry_encode(uint8_t *buf, size_t buf_size, size_t *written, uint64_t request_id,
                                 uint8_t ip_version, const uint8_t *addr, uint8_t prefix_len)
{
    if (buf == nullptr || written == nullptr || addr == nullptr) {
        return FNR_EPARAM;
    }
    *written = 0;
    size_t alen = addr_len_of(ip_version);
    // The prefix bound needs its own test, because host_bits_zero would accept an oversized prefix
    // without looking at any bit.
    if (request_id > FNR_VARINT_MAX || alen == 0 || prefix_len > alen * 8 ||
        !host_bits_zero(addr, alen, prefix_len)) {
        return FNR_EPARAM;
    }

    // The extra 2 bytes are the IP version before the address and the prefix length after it; an
    // IPv4 entry with a one-byte request ID takes 7.
    size_t total = fnr_varint_len(request_id) + alen + 2;
    if (buf_size < total) {
        return FNR_ENOBUF;
    }
    uint8_t *p = fnr_varint_write(buf, request_id);
    *p++ = ip_version;
    std::memcpy(p, addr, alen);
    p += alen;
    *p = prefix_len;
    *written = total;
    return FNR_OK;
}

int fnr_masque_addr_entry_decode(const uint8_t *data, size_t len, uint64_t *request_id, uint8_t *ip_version,
                                 uint8_t addr[16], size_t *addr_len, uint8_t *prefix_len, size_t *consumed)
{
    if (data == nullptr || request_id == nullptr || ip_version == nullptr || addr == nullptr ||
        addr_len == nullptr || prefix_len == nullptr || consumed == nullptr) {
        return FNR_EPARAM;
    }
    *request_id = 0;
    *ip_version = 0;
    // Clears all 16 bytes, so an IPv4 result leaves the last 12 zero.
    std::memset(addr, 0, 16);
    *addr_len = 0;
    *prefix_len = 0;
    *consumed = 0;

    const uint8_t *end = data + len;
    uint64_t id = 0;
    size_t n = read_varint(data, end, &id);
    if (n == 0 || len - n < 1) {
        return FNR_EPARAM;
    }
    uint8_t version = data[n];
    size_t alen = addr_len_of(version);
    // The previous check guarantees the version byte, so the subtraction cannot wrap. The + 1 is
    // the prefix length byte that follows the address.
    if (alen == 0 || len - n - 1 < alen + 1) {
        return FNR_EPARAM;
    }
    uint8_t prefix = data[n + 1 + alen];
    if (prefix > alen * 8 || !host_bits_zero(data + n + 1, alen, prefix)) {
        return FNR_EPARAM;
    }

    *request_id = id;
    *ip_version = version;
    std::memcpy(addr, data + n + 1, alen);
    *addr_len = alen;
    *prefix_len = prefix;
    *consumed = n + 1 + alen + 1;
    return FNR_OK;
}

int fnr_masque_route_range_encode(uint8_t *buf, size_t buf_size, size_t *written, uint8_t ip_version,
                                  const uint8_t *start, const uint8_t *end, uint8_t ip_protocol)
{
    if (buf == nullptr || written == nullptr || start == nullptr || end == nullptr) {
        return FNR_EPARAM;
    }
    *written = 0;
    size_t alen = addr_len_of(ip_version);
    // With addresses in network byte order, memcmp gives their numeric order. Equal start and end
    // pass, describing a single address.
    if (alen == 0 || std::memcmp(start, end, alen) > 0) {
        return FNR_EPARAM;
    }
    size_t total = 2 * alen + 2;
    if (buf_size < total) {
        return FNR_ENOBUF;
    }
    buf[0] = ip_version;
    std::memcpy(buf + 1, start, alen);
    std::memcpy(buf + 1 + alen, end, alen);
    buf[1 + 2 * alen] = ip_protocol;
    *written = total;
    return FNR_OK;
}

// Checks only the version and the length; the order of start and end is left to
// fnr_masque_route_adv_validate. A range takes 10 bytes for IPv4 and 34 for IPv6.
int fnr_masque_route_range_decode(const uint8_t *data, size_t len, uint8_t *ip_version, uint8_t start[16],
                                  uint8_t end[16], size_t *addr_len, uint8_t *ip_protocol, size_t *consumed)
{
    if (data == nullptr || ip_version == nullptr || start == nullptr || end == nullptr || addr_len == nullptr ||
        ip_protocol == nullptr || consumed == nullptr) {
        return FNR_EPARAM;
    }
    *ip_version = 0;
    std::memset(start, 0, 16);
    std::memset(end, 0, 16);
    *addr_len = 0;
    *ip_protocol = 0;
    *consumed = 0;
    if (len == 0) {
        return FNR_EPARAM;
    }

    size_t alen = addr_len_of(data[0]);
    if (alen == 0 || len < 2 * alen + 2) {
        return FNR_EPARAM;
    }
    *ip_version = data[0];
    std::memcpy(start, data + 1, alen);
    std::memcpy(end, data + 1 + alen, alen);
    *addr_len = alen;
    *ip_protocol = data[1 + 2 * alen];
    *consumed = 2 * alen + 2;
    return FNR_OK;
}

int fnr_masque_route_adv_validate(const uint8_t *value, size_t len)
{
    // An empty list is valid, even with a null pointer, so this test comes before the null check.
    if (len == 0) {
        return FNR_OK;
    }
    if (value == nullptr) {
        return FNR_EPARAM;
    }

    fnr_masque_route_range_t prev{};
    bool have_prev = false;
    size_t off = 0;
    // Each decoded range consumes at least 10 bytes, so the loop ends. Leftover bytes too short
    // for a range make the decode fail, and with it the whole list.
    while (off < len) {
        fnr_masque_route_range_t cur{};
        size_t alen = 0;
        size_t used = 0;
        if (fnr_masque_route_range_decode(value + off, len - off, &cur.ip_version, cur.start, cur.end, &alen,
                                          &cur.ip_protocol, &used) != FNR_OK) {
            return FNR_EPARAM;
        }
        if (std::memcmp(cur.start, cur.end, alen) > 0) {
            return FNR_EPARAM;
        }
        if (have_prev) {
            // Ranges must be sorted by version, then by protocol. Comparing with the previous
            // range alone is enough, since the order carries along the list.
            if (cur.ip_version < prev.ip_version ||
                (cur.ip_version == prev.ip_version && cur.ip_protocol < prev.ip_protocol)) {
                return FNR_EPARAM;
            }
            if (cur.ip_version == prev.ip_version && cur.ip_protocol == prev.ip_protocol &&
                std::memcmp(cur.start, prev.end, alen) <= 0) {
                return FNR_EPARAM;
            }
        }
        prev = cur;
        have_prev = true;
        off += used;
    }
    return FNR_OK;
}

int fnr_masque_ip_packet_check(const uint8_t *data, size_t len)
{
    if (data == nullptr || len == 0) {
        return FNR_EPARAM;
    }
    // The top four bits of an IP packet hold its version: 0x45 gives 4. The lengths below are the
    // fixed header sizes, 20 bytes for IPv4 and 40 for IPv6.
    switch (data[0] >> 4) {
    case 4:
        return len >= 20 ? FNR_OK : FNR_EPARAM;
    case 6:
        return len >= 40 ? FNR_OK : FNR_EPARAM;
    default:
        return FNR_EPARAM;
    }
}

int fnr_masque_mtu_check(int64_t mtu)
{
    // The bound is inclusive: an MTU equal to the minimum is accepted.
    return mtu >= FNR_MASQUE_MIN_MTU ? FNR_OK : FNR_EPARAM;
}
