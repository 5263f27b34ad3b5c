/*
 * Formats text into the space from buf to end with its own set of conversions, and returns the
 * position after the last byte written. Output that does not fit is cut off without an error, and
 * no terminating NUL is added unless the format asks for one with %Z. fnr_vsnprintf parses each
 * conversion and reads its argument, so the types passed must match what the conversion reads.
 * Numbers, including both halves of a double, end up in fnr_sprintf_num, which pads and writes the
 * digits.
 */
#include "quic/common/format.h"

#include <cmath>
#include <cstring>

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Digits of a uint64_t in decimal (20) or hex (16), plus room for any width we honour.
constexpr uint64_t kMaxWidth = 4096;

uint8_t *copy_bytes(uint8_t *buf, uint8_t *end, const void *src, size_t n)
{
    size_t room = static_cast<size_t>(end - buf);
    if (n > room) {
        n = room;
    }
    if (n > 0) {
        memcpy(buf, src, n);
    }
    return buf + n;
}

// Writes a signed or unsigned 64-bit value, "-" first for a negative signed one.
uint8_t *write_integer(uint8_t *buf, uint8_t *end, uint64_t bits, bool is_signed, uint8_t pad, uint32_t hex,
                       uint64_t width)
{
    // The minus sign goes ahead of the padding and is not counted in width, so -5 with width 3 and
    // pad '0' gives -005. Hex skips this and prints the raw two's complement bits.
    if (is_signed && hex == FNR_NUM_DEC && static_cast<int64_t>(bits) < 0) {
        if (buf < end) {
            *buf++ = '-';
        }
        // Unsigned negation also covers the smallest int64_t, whose magnitude 2^63 has no signed
        // form.
        bits = 0 - bits;
    }
    return fnr_sprintf_num(buf, end, bits, pad, hex, width);
}

uint8_t *write_double(uint8_t *buf, uint8_t *end, double f, uint64_t precision, uint8_t pad, uint64_t width)
{
    if (std::isnan(f)) {
        return copy_bytes(buf, end, "nan", 3);
    }
    if (f < 0) {
        if (buf < end) {
            *buf++ = '-';
        }
        f = -f;
    }
    // 10^19 is the largest power of ten a uint64_t holds.
    if (precision > 19) {
        precision = 19;
    }
    // Values beyond the integer range print as its maximum rather than overflow the conversion.
    constexpr double kTwo64 = 18446744073709551616.0;
    uint64_t integer = f >= kTwo64 ? UINT64_MAX : static_cast<uint64_t>(f);
    uint64_t frac = 0;
    if (precision > 0) {
        uint64_t scale = 1;
        for (uint64_t i = 0; i < precision; i++) {
            scale *= 10;
        }
        // Adding 0.5 before floor rounds the last digit: 3.14159 with precision 2 gives 14. For
        // 1.999 it gives 100, which equals scale, so the carry below turns the result into 2.00.
        // With precision 0 the fraction is dropped without rounding.
        double scaled = std::floor((f - static_cast<double>(integer)) * static_cast<double>(scale) + 0.5);
        frac = scaled >= static_cast<double>(scale) ? scale : static_cast<uint64_t>(scaled);
        if (frac >= scale) {
            integer++;
            frac = 0;
        }
    }
    buf = fnr_sprintf_num(buf, end, integer, pad, FNR_NUM_DEC, width);
    if (precision > 0) {
        if (buf < end) {
            *buf++ = '.';
        }
        // Zero padding keeps the fraction's leading zeros: a frac of 5 with precision 2 must print
        // as 05.
        buf = fnr_sprintf_num(buf, end, frac, '0', FNR_NUM_DEC, precision);
    }
    return buf;
}

} // namespace

uint8_t *fnr_sprintf_num(uint8_t *buf, uint8_t *end, uint64_t value, uint8_t pad, uint32_t hexadecimal,
                         uint64_t width)
{
    char digits[20];
    size_t n = 0;
    if (hexadecimal == FNR_NUM_DEC) {
        // Digits come out lowest first and are written back in reverse below; the do-while gives
        // the value 0 its one digit.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    } else {
        const char *table = hexadecimal == FNR_NUM_HEX_UPPER ? kHexUpper : kHexLower;
        do {
            digits[n++] = table[value & 0xf];
            value >>= 4;
        } while (value != 0);
    }
    if (width > kMaxWidth) {
        width = kMaxWidth;
    }
    // Width is a minimum: 255 in lower hex with width 4 and pad '0' gives 00ff, while a longer
    // number keeps its digits.
    for (uint64_t i = n; i < width && buf < end; i++) {
        *buf++ = pad;
    }
    while (n > 0 && buf < end) {
        *buf++ = static_cast<uint8_t>(digits[--n]);
    }
    return buf;
}

uint8_t *fnr_hex_dump(uint8_t *out, const uint8_t *data, size_t len)
{
    // There is no end pointer, so out must have room for 2 * len bytes; no NUL follows them.
    for (size_t i = 0; i < len; i++) {
        *out++ = static_cast<uint8_t>(kHexLower[data[i] >> 4]);
        *out++ = static_cast<uint8_t>(kHexLower[data[i] & 0xf]);
    }
    return out;
}

uint8_t *fnr_vsnprintf(uint8_t *buf, uint8_t *end, const char *fmt, va_list args)
{
    // This test also guarantees one free byte to the conversions that store a single character
    // without checking end.
    while (*fmt != '\0' && buf < end) {
        if (*fmt != '%') {
            *buf++ = static_cast<uint8_t>(*fmt++);
            continue;
        }
        fmt++;

        uint8_t pad = ' ';
        if (*fmt == '0') {
            pad = '0';
            fmt++;
        }
        uint64_t width = 0;
        while (*fmt >= '0' && *fmt <= '9') {
            width = width * 10 + static_cast<uint64_t>(*fmt++ - '0');
            // Clamping after each digit keeps a long run of digits from overflowing.
            if (width > kMaxWidth) {
                width = kMaxWidth;
            }
        }

        bool is_signed = true;
        uint32_t hex = FNR_NUM_DEC;
        bool max_width = false;
        bool has_len = false;
        size_t text_len = 0;
        uint64_t precision = 0;
        // Flags may come in any order; the first character that is none of them is taken as the
        // conversion.
        for (;;) {
            char c = *fmt;
            if (c == 'u') {
                is_signed = false;
            } else if (c == 'm') {
                max_width = true;
            } else if (c == 'X') {
                hex = FNR_NUM_HEX_UPPER;
                is_signed = false;
            } else if (c == 'x') {
                hex = FNR_NUM_HEX_LOWER;
                is_signed = false;
            } else if (c == '*') {
                // The length is read as size_t, not int as in printf, and comes before the text
                // pointer.
                text_len = va_arg(args, size_t);
                has_len = true;
            } else if (c == '.') {
                fmt++;
                while (*fmt >= '0' && *fmt <= '9') {
                    precision = precision * 10 + static_cast<uint64_t>(*fmt++ - '0');
                    if (precision > kMaxWidth) {
                        precision = kMaxWidth;
                    }
                }
                // fmt already stands past the digits, so the increment at the end of the loop must
                // be skipped.
                continue;
            } else {
                break;
            }
            fmt++;
        }

        char conv = *fmt;
        // A format that ends inside a conversion stops here, and the unfinished part prints
        // nothing.
        if (conv == '\0') {
            break;
        }
        fmt++;
        switch (conv) {
        case 'd':
        case 'D': {
            // A signed int is widened with its sign so that write_integer sees a negative 64-bit
            // value. The hex flags clear is_signed, so with a 32-bit int -1 prints as eight f
            // digits.
            uint64_t bits = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int)))
                                      : static_cast<uint64_t>(va_arg(args, unsigned int));
            buf = write_integer(buf, end, bits, is_signed, pad, hex, width);
            break;
        }
        case 'i':
            if (max_width) {
                // The largest uint64_t has 20 decimal digits; the m flag acts on %i alone and
                // overrides a width given in the format.
                width = 20;
            }
            [[fallthrough]];
        case 'l':
        case 'L':
        case 'z':
            buf = write_integer(buf, end, va_arg(args, uint64_t), is_signed, pad, hex, width);
            break;
        case 'O':
        case 'P':
        case 'T':
        case 'r':
            // These are read as signed even when the u flag was given.
            buf = write_integer(buf, end, va_arg(args, uint64_t), true, pad, hex, width);
            break;
        case 'p':
            buf = fnr_sprintf_num(buf, end, reinterpret_cast<uintptr_t>(va_arg(args, void *)), '0',
                                  FNR_NUM_HEX_UPPER, 16);
            break;
        case 'c':
            *buf++ = static_cast<uint8_t>(va_arg(args, int));
            break;
        case 's': {
            const char *s = va_arg(args, const char *);
            // An explicit length of 0 prints nothing, even for a null pointer.
            if (has_len && text_len == 0) {
                break;
            }
            if (s == nullptr) {
                buf = copy_bytes(buf, end, "(null)", 6);
            } else if (has_len) {
                buf = copy_bytes(buf, end, s, text_len);
            } else {
                while (*s != '\0' && buf < end) {
                    *buf++ = static_cast<uint8_t>(*s++);
                }
            }
            break;
        }
        case 'V': {
            const fnr_str_t *v = va_arg(args, const fnr_str_t *);
            if (v == nullptr || (v->data == nullptr && v->len > 0)) {
                buf = copy_bytes(buf, end, "(null)", 6);
            } else {
                buf = copy_bytes(buf, end, v->data, v->len);
            }
            break;
        }
        case 'f':
            buf = write_double(buf, end, va_arg(args, double), precision, pad, width);
            break;
        case 'N':
            *buf++ = '\n';
            break;
        case 'Z':
            *buf++ = '\0';
            break;
        default: // "%%" and characters without a meaning are written as themselves
            *buf++ = static_cast<uint8_t>(conv);
            break;
        }
    }
    return buf;
}

uint8_t *fnr_snprintf_raw(uint8_t *buf, uint8_t *end, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    uint8_t *p = fnr_vsnprintf(buf, end, fmt, args);
    va_end(args);
    return p;
}
