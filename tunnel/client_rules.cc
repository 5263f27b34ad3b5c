/*
 * Answers the client's small decisions from the arguments alone: no function here allocates memory
 * or keeps state between calls. What does change belongs to the caller, namely the ICMP bucket,
 * the downlink packet, which is edited in place, and the output buffers. The functions can be
 * called in any order and are independent, except that the log decorator looks up its names
 * through client_error_code_name. Bad input mostly comes back as a value such as -1, false or
 * nullptr, but packet, address and bucket pointers are used unchecked.
 */
#include "tunnel/client_rules.h"

#include <cctype>
#include <cstring>

#include "tunnel/include/halyx.h"

bool client_state_move_allowed(uint32_t from, uint32_t to)
{
    // Rows: from; bits: to (IDLE bit 0 ... CLOSED bit 6).
    static const uint8_t allowed[7] = {
        0x02,               // IDLE -> CONNECTING
        0x04 | 0x20 | 0x40, // CONNECTING -> AUTHENTICATING, RECONNECTING, CLOSED
        0x08 | 0x20 | 0x40, // AUTHENTICATING -> TUNNEL_READY, RECONNECTING, CLOSED
        0x10 | 0x40,        // TUNNEL_READY -> ESTABLISHED, CLOSED
        0x20 | 0x40,        // ESTABLISHED -> RECONNECTING, CLOSED
        0x02 | 0x40,        // RECONNECTING -> CONNECTING, CLOSED
        0x00,               // CLOSED is final
    };
    // Both range tests must come first, since they guard the table index and the shift. CONNECTING
    // (1) to RECONNECTING (5) reads 0x64 >> 5 = 3, whose low bit is set, so the move is allowed.
    return from < 7 && to < 7 && (allowed[from] >> to & 1) != 0;
}

int client_reconnect_delay_s(int32_t interval_sec, int32_t attempts)
{
    int delay = interval_sec < 1 ? 5 : interval_sec;
    // Stopping at 60 also keeps the doubling from overflowing, however large attempts grows.
    // Interval 45 with one attempt gives 90, which the return cuts to 60.
    for (int i = 0; i < attempts && delay < 60; i++)
        delay *= 2;
    return delay > 60 ? 60 : delay;
}

int client_status_code(const char *value, size_t len)
{
    if (value == nullptr || len != 3)
        return -1;
    // Only the digits are checked, not the range, so "000" yields 0 and "999" yields 999.
    for (size_t i = 0; i < 3; i++)
        if (value[i] < '0' || value[i] > '9')
            return -1;
    return (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
}

int client_refused_code(int status)
{
    return status == 401 || status == 403 ? HALYX_ERR_AUTH : HALYX_ERR_PROTOCOL;
}

client_mtu_out_t client_tunnel_mtu(const client_mtu_in_t &in)
{
    client_mtu_out_t out{};
    int64_t mtu;
    if (in.at_ready) {
        mtu = in.mss == 0 || in.room < 68 ? 1280 : (int64_t)in.room;
    } else {
        // This early return leaves negotiated at 0 and both configuration flags false.
        if (in.room < 68) {
            out.mtu = -1;
            out.ipv6_usable = false;
            return out;
        }
        mtu = (int64_t)in.room;
    }
    if (mtu > 65535)
        mtu = 65535;
    out.negotiated = (int32_t)mtu;
    // A configured value equal to the negotiated one sets neither flag, and 0 can't reach the
    // second branch because mtu is at least 68 here.
    if (in.config_mtu > 0 && in.config_mtu < mtu) {
        mtu = in.config_mtu;
        out.capped = true;
    } else if (in.config_mtu > mtu) {
        out.config_too_big = true;
    }
    // The 8 bytes come off after the cap, so they also reduce a configured MTU: room 1400,
    // configured 1300 and reorder on give 1292, with negotiated still 1400.
    if (in.at_ready && in.reorder)
        mtu -= 8;
    out.mtu = (int32_t)mtu;
    // Tested on the final value: room 1285 with reorder leaves 1277, which is too small for IPv6.
    out.ipv6_usable = in.has_ipv6 && mtu >= 1280;
    return out;
}

bool client_icmp_allow(client_icmp_bucket_t *b, int64_t now_ms)
{
    // A clock reading earlier than the window start also opens a new window; otherwise an empty
    // bucket would refuse answers until the clock caught up.
    if (now_ms - b->window_ms >= 1000 || now_ms < b->window_ms) {
        b->window_ms = now_ms;
        // Nine, not ten, because the answer being allowed now takes the first token.
        b->tokens = 9;
        return true;
    }
    if (b->tokens <= 0)
        return false;
    b->tokens--;
    return true;
}

void client_icmp_source(const uint8_t *own, size_t n, uint8_t *out)
{
    memcpy(out, own, n);
    // Needs n of at least 1. An own address ending in 7 gives 1, and one ending in 1 gives 2.
    out[n - 1] = own[n - 1] == 1 ? 2 : 1;
}

int client_downlink_fix(uint8_t *pkt, size_t len, const uint8_t *own4, const uint8_t *own6)
{
    // Read before any length check, so the packet must hold at least one byte.
    int version = pkt[0] >> 4;
    if (version == 4 && len >= 20) {
        // The destination is compared before the TTL is looked at, so a packet for the client
        // itself with TTL 1 is still delivered.
        if (own4 != nullptr && memcmp(pkt + 16, own4, 4) == 0)
            return 0;
        if (pkt[8] < 2)
            return 1;
        pkt[8]--;
        // RFC 1624: the TTL is the high byte of its 16-bit word; lowering it by one raises the
        // checksum by 0x0100 with end-around carry.
        uint32_t sum = ((uint32_t)pkt[10] << 8 | pkt[11]) + 0x0100;
        // One fold is enough, as the sum is at most 0x100ff. A checksum of 0xff80 becomes 0x10080
        // and folds to 0x0081.
        sum = (sum & 0xffff) + (sum >> 16);
        pkt[10] = (uint8_t)(sum >> 8);
        pkt[11] = (uint8_t)sum;
        return 0;
    }
    if (version == 6 && len >= 40) {
        if (own6 != nullptr && memcmp(pkt + 24, own6, 16) == 0)
            return 0;
        if (pkt[7] < 2)
            return 1;
        // The IPv6 header has no checksum, so nothing else needs updating.
        pkt[7]--;
        return 0;
    }
    return 0;
}

const char *client_error_code_name(uint64_t code)
{
    static const char *const transport[] = {
        "NO_ERROR", "INTERNAL_ERROR", "CONNECTION_REFUSED", "FLOW_CONTROL_ERROR", "STREAM_LIMIT_ERROR",
        "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR", "FRAME_ENCODING_ERROR", "TRANSPORT_PARAMETER_ERROR",
        "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN", "APPLICATION_ERROR",
        "CRYPTO_BUFFER_EXCEEDED", "0RTT_TRANSPORT_PARAMS_ERROR",
    };
    static const char *const h3[] = {
        "H3_NO_ERROR", "H3_GENERAL_PROTOCOL_ERROR", "H3_INTERNAL_ERROR", "H3_STREAM_CREATION_ERROR",
        "H3_CLOSED_CRITICAL_STREAM", "H3_FRAME_UNEXPECTED", "H3_FRAME_ERROR", "H3_EXCESSIVE_LOAD",
        "H3_ID_ERROR", "H3_SETTINGS_ERROR", "H3_MISSING_SETTINGS", "H3_REQUEST_REJECTED",
        "H3_REQUEST_CANCELLED", "H3_REQUEST_INCOMPLETE", "H3_MESSAGE_ERROR", "H3_CONNECT_ERROR",
        "H3_VERSION_FALLBACK",
    };
    if (code <= 14)
        return transport[code];
    // The bounds must match the table's 17 entries; 268 picks index 12, H3_REQUEST_CANCELLED.
    if (code >= 256 && code <= 272)
        return h3[code - 256];
    switch (code) {
    case 30: return "AEAD_LIMIT_REACHED";
    case 51: return "H3_DATAGRAM_ERROR";
    case 62: return "MP_ABANDON_PATH";
    case 83: return "VERSION_NEGOTIATION_ERROR";
    case 376: return "NO_APPLICATION_PROTOCOL";
    case 512: return "QPACK_DECOMPRESSION_FAILED";
    case 513: return "QPACK_ENCODER_STREAM_ERROR";
    case 514: return "QPACK_DECODER_STREAM_ERROR";
    case 15989: return "MP_PATH_RESOURCE_LIMIT_REACHED";
    case 15990: return "MP_PATH_UNSTABLE_OR_POOR";
    case 15991: return "MP_NO_CID_AVAILABLE_FOR_PATH";
    default: return nullptr;
    }
}

int client_quic_level(uint32_t quic_level)
{
    // Lower numbers are more severe in the stack's scale, the reverse of the library's.
    if (quic_level <= 2)
        return HALYX_LOG_ERROR;
    if (quic_level == 3)
        return HALYX_LOG_WARN;
    if (quic_level <= 5)
        return HALYX_LOG_INFO;
    return HALYX_LOG_DEBUG;
}

size_t client_quic_log_line(const char *text, size_t len, char *out, size_t cap)
{
    static const char prefix[] = "[fenra] ";
    if (cap == 0)
        return 0;
    size_t o = 0;
    // Keeps one byte back for the terminating NUL, and the comparison avoids unsigned wraparound
    // when the buffer is full.
    auto room = [&] { return o + 1 < cap ? cap - 1 - o : 0; };
    for (size_t k = 0; prefix[k] != 0 && room() > 0; k++)
        out[o++] = prefix[k];
    const size_t body_start = o;
    // The 8-byte prefix, 591 body bytes and the NUL add up to 600. Inserted names count towards
    // the body.
    const size_t body_max = 591;
    auto body_room = [&] {
        size_t used = o - body_start;
        size_t r = room();
        return used >= body_max ? 0 : (body_max - used < r ? body_max - used : r);
    };
    size_t i = 0;
    while (i < len && body_room() > 0) {
        // Keeps "stderr:5" from matching, because the character before "err:" is a letter.
        bool word_start = i == 0 || !(isalnum((unsigned char)text[i - 1]) || text[i - 1] == '_');
        if (word_start && len - i >= 4 && memcmp(text + i, "err:", 4) == 0) {
            size_t j = i + 4;
            bool hex = len - j >= 2 && text[j] == '0' && (text[j + 1] == 'x' || text[j + 1] == 'X');
            if (hex)
                j += 2;
            size_t digits_at = j;
            uint64_t v = 0;
            // The text is bounded by len, not by a NUL. For "err:0x10c" the value builds up as 1,
            // 16, 268.
            while (j < len && (hex ? isxdigit((unsigned char)text[j]) : isdigit((unsigned char)text[j]))) {
                int d = isdigit((unsigned char)text[j]) ? text[j] - '0' : (tolower((unsigned char)text[j]) - 'a' + 10);
                v = v * (hex ? 16 : 10) + (uint64_t)d;
                j++;
            }
            for (size_t k = i; k < j && body_room() > 0; k++)
                out[o++] = text[k];
            // Without digits, as in "err:" or "err:0x", v is still 0 and would wrongly be labelled
            // NO_ERROR.
            if (j > digits_at) {
                const char *name = client_error_code_name(v);
                // The 2 covers the parentheses. A number cut short above leaves no room, so it
                // gets no name.
                if (name != nullptr && strlen(name) + 2 <= body_room()) {
                    out[o++] = '(';
                    for (const char *p = name; *p != 0; p++)
                        out[o++] = *p;
                    out[o++] = ')';
                }
            }
            i = j;
            continue;
        }
        out[o++] = text[i++];
    }
    out[o] = 0;
    return o;
}
