// Fuzz target for the tunnel's capsule, address-entry and route-range codecs and the HTTP
// datagram framing.
//
// The input is read as a run of capsules, the way the tunnel walks its capsule buffer. For every
// capsule decoded it checks that the value lies inside the input, writes the capsule back,
// expects the written bytes to decode to the same type and value (decode -> encode -> decode) and
// a second write to reproduce the first byte for byte. Each capsule value (whatever its type) is
// then walked as address entries and as route ranges with the same round trip, and checked
// with the ROUTE_ADVERTISEMENT validator against an independent restatement of its rules. The
// whole input is also unframed as an HTTP datagram payload and framed again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quic/include/fnr_masque.h"
#include "quic/include/fnr_result.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool inside(const uint8_t *ptr, size_t len, const uint8_t *lo, const uint8_t *hi)
{
    return ptr != nullptr && ptr >= lo && ptr <= hi && len <= static_cast<size_t>(hi - ptr);
}

void check_addr_entries(const uint8_t *value, size_t len)
{
    size_t off = 0;
    while (off < len) {
        fnr_masque_addr_entry_t e{};
        size_t alen = 0, used = 0;
        int rc = fnr_masque_addr_entry_decode(value + off, len - off, &e.request_id, &e.ip_version, e.addr, &alen,
                                              &e.prefix_len, &used);
        if (rc != FNR_OK) {
            CHECK(rc == FNR_EPARAM && used == 0);
            return;
        }
        CHECK(used > 0 && used <= len - off);
        CHECK((e.ip_version == 4 && alen == 4) || (e.ip_version == 6 && alen == 16));
        CHECK(e.prefix_len <= alen * 8);
        for (size_t i = alen; i < 16; i++) {
            CHECK(e.addr[i] == 0);
        }
        // Every entry the decoder takes goes round unchanged, request ID 0 included.
        uint64_t id = e.request_id;
        uint8_t buf[32];
        size_t written = 0;
        CHECK(fnr_masque_addr_entry_encode(buf, sizeof(buf), &written, id, e.ip_version, e.addr, e.prefix_len) ==
              FNR_OK);
        fnr_masque_addr_entry_t back{};
        size_t alen2 = 0, used2 = 0;
        CHECK(fnr_masque_addr_entry_decode(buf, written, &back.request_id, &back.ip_version, back.addr, &alen2,
                                           &back.prefix_len, &used2) == FNR_OK);
        CHECK(used2 == written && back.request_id == id && back.ip_version == e.ip_version && alen2 == alen &&
              back.prefix_len == e.prefix_len && std::memcmp(back.addr, e.addr, 16) == 0);
        uint8_t again[32];
        size_t written2 = 0;
        CHECK(fnr_masque_addr_entry_encode(again, sizeof(again), &written2, back.request_id, back.ip_version,
                                           back.addr, back.prefix_len) == FNR_OK);
        CHECK(written2 == written && std::memcmp(again, buf, written) == 0);
        off += used;
    }
}

// Walks value as route ranges; returns whether the rules of a ROUTE_ADVERTISEMENT hold, stated
// here independently of the validator.
bool check_route_ranges(const uint8_t *value, size_t len)
{
    bool valid = true;
    bool have_prev = false;
    fnr_masque_route_range_t prev{};
    size_t off = 0;
    while (off < len) {
        fnr_masque_route_range_t r{};
        size_t alen = 0, used = 0;
        int rc = fnr_masque_route_range_decode(value + off, len - off, &r.ip_version, r.start, r.end, &alen,
                                               &r.ip_protocol, &used);
        if (rc != FNR_OK) {
            CHECK(rc == FNR_EPARAM && used == 0);
            return false;
        }
        CHECK(used == 2 * alen + 2 && used <= len - off);
        CHECK((r.ip_version == 4 && alen == 4) || (r.ip_version == 6 && alen == 16));
        int order = std::memcmp(r.start, r.end, alen);
        uint8_t buf[40];
        size_t written = 0;
        rc = fnr_masque_route_range_encode(buf, sizeof(buf), &written, r.ip_version, r.start, r.end, r.ip_protocol);
        if (order > 0) {
            CHECK(rc == FNR_EPARAM && written == 0);
            valid = false;
        } else {
            // A range has one encoding: it is written back as read.
            CHECK(rc == FNR_OK && written == used && std::memcmp(buf, value + off, used) == 0);
        }
        if (have_prev) {
            if (r.ip_version != prev.ip_version) {
                valid = valid && r.ip_version > prev.ip_version;
            } else if (r.ip_protocol != prev.ip_protocol) {
                valid = valid && r.ip_protocol > prev.ip_protocol;
            } else {
                valid = valid && std::memcmp(prev.end, r.start, alen) < 0;
            }
        }
        prev = r;
        have_prev = true;
        off += used;
    }
    return valid;
}

void check_datagram(const uint8_t *data, size_t size)
{
    uint64_t qsid = 0, ctx = 0;
    const uint8_t *payload = nullptr;
    size_t plen = 0;
    int rc = fnr_masque_unframe_datagram(data, size, &qsid, &ctx, &payload, &plen);
    if (rc != FNR_OK) {
        CHECK(rc == FNR_EPARAM);
        return;
    }
    CHECK(inside(payload, plen, data, data + size) && payload + plen == data + size);
    if (qsid >= (1ULL << 60)) {
        return; // no stream ID has this quarter
    }
    std::vector<uint8_t> buf(plen + 9);
    size_t written = 0;
    CHECK(fnr_masque_frame_datagram(buf.data(), buf.size(), &written, qsid * 4 + (size & 3), payload, plen) == FNR_OK);
    CHECK(fnr_masque_datagram_payload_room(written, qsid * 4) == plen);
    uint64_t qsid2 = 0, ctx2 = 1;
    const uint8_t *payload2 = nullptr;
    size_t plen2 = 0;
    CHECK(fnr_masque_unframe_datagram(buf.data(), written, &qsid2, &ctx2, &payload2, &plen2) == FNR_OK);
    CHECK(qsid2 == qsid && ctx2 == 0 && plen2 == plen && (plen == 0 || std::memcmp(payload2, payload, plen) == 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A private copy of exactly the input, so that any read past it is caught.
    std::vector<uint8_t> input(data, data + size);
    const uint8_t *lo = input.data();
    const uint8_t *hi = lo + size;

    size_t off = 0;
    while (off < size) {
        uint64_t type = 0;
        const uint8_t *value = nullptr;
        size_t vlen = 0, clen = 0;
        int rc = fnr_masque_capsule_decode(lo + off, size - off, &type, &value, &vlen, &clen);
        if (rc != FNR_OK) {
            // Incomplete: the header is cut short (nothing reported) or the value runs past the input.
            CHECK(rc == FNR_EPARAM && value == nullptr);
            CHECK(clen == 0 || clen > size - off);
            break;
        }
        CHECK(inside(value, vlen, lo + off, hi) && clen <= size - off && value + vlen == lo + off + clen);

        std::vector<uint8_t> buf(vlen + 16);
        size_t written = 0;
        CHECK(fnr_masque_capsule_encode(buf.data(), buf.size(), &written, type, value, vlen) == FNR_OK);
        CHECK(written <= clen); // shortest varints: never longer than what was read
        uint64_t type2 = 0;
        const uint8_t *value2 = nullptr;
        size_t vlen2 = 0, clen2 = 0;
        CHECK(fnr_masque_capsule_decode(buf.data(), written, &type2, &value2, &vlen2, &clen2) == FNR_OK);
        CHECK(type2 == type && vlen2 == vlen && clen2 == written && (vlen == 0 || std::memcmp(value2, value, vlen) == 0));
        std::vector<uint8_t> again(written);
        size_t written2 = 0;
        CHECK(fnr_masque_capsule_encode(again.data(), again.size(), &written2, type2, value2, vlen2) == FNR_OK);
        CHECK(written2 == written && std::memcmp(again.data(), buf.data(), written) == 0);

        check_addr_entries(value, vlen);
        bool ranges_valid = check_route_ranges(value, vlen);
        CHECK((fnr_masque_route_adv_validate(value, vlen) == FNR_OK) == ranges_valid);

        off += clen;
    }

    check_datagram(lo, size);
    int ip = fnr_masque_ip_packet_check(lo, size);
    CHECK(ip == FNR_OK || ip == FNR_EPARAM);
    return 0;
}
