// Fuzz target for ICMP and ICMPv6 input (echo, errors, neighbour discovery, Packet Too Big). Each
// record's bytes are an ICMP message; the first byte of the message picks the family and
// destination, and with flag 0x01 the target wraps it in a correct IP header with a correct
// ICMP checksum (hop limit 255), so messages get past the checksum to the type handling. See
// stack_harness.h for the input format and the invariants checked.
#include "tests/fuzz/stack_harness.h"

namespace {

void wrap(std::vector<uint8_t> &m)
{
    if (m.empty()) return;
    const uint8_t sel = m[0];
    m.erase(m.begin());
    const uint8_t peer4[4] = {10, 0, 0, 9}, own4[4] = {169, 254, 0, 1}, bcast[4] = {255, 255, 255, 255};
    if ((sel & 1) == 0) {
        if (m.size() >= 4) {
            m[2] = m[3] = 0;
            const uint16_t c = cksum_buf(m.data(), m.size());
            memcpy(&m[2], &c, 2);
        }
        std::vector<uint8_t> p(20);
        p[0] = 0x45;
        p[8] = 64;
        p[9] = 1;
        memcpy(&p[12], peer4, 4);
        memcpy(&p[16], (sel & 2) ? bcast : own4, 4);
        p.insert(p.end(), m.begin(), m.end());
        stack_fuzz::complete_ip4(p);
        m = p;
        return;
    }
    static const uint8_t peer6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t dsts[4][16] = {
        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
        {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
        {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 2},
    };
    const uint8_t *dst = dsts[(sel >> 1) & 3];
    vesk_addr_t s = vesk_addr6_from(peer6), d = vesk_addr6_from(dst);
    if (sel & 0x10) memset(s.addr, 0, 16); // from :: (duplicate address detection)
    if (m.size() >= 4 && m.size() <= 65495) {
        m[2] = m[3] = 0;
        pktbuf *b = pktbuf_alloc(0, uint16_t(m.size()), PKTBUF_HEAP);
        CHECK(b != nullptr && pktbuf_copy_in(b, m.data(), uint16_t(m.size())) == VESK_OK);
        const uint16_t c = cksum_pseudo_ip6(b, 58, uint16_t(m.size()), &s, &d);
        pktbuf_free(b);
        memcpy(&m[2], &c, 2);
    }
    std::vector<uint8_t> p(40);
    p[0] = 0x60;
    p[6] = 58;
    p[7] = (sel & 0x08) ? 64 : 255;
    memcpy(&p[8], s.addr, 16);
    memcpy(&p[24], dst, 16);
    p.insert(p.end(), m.begin(), m.end());
    stack_fuzz::complete_ip6(p);
    m = p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    stack_fuzz::run(data, size, wrap);
    return 0;
}
