// The stack's own printf-style formatter. It writes into [buf, end), never at or past end, never
// adds a terminating NUL, and returns the position just past the last byte written.
//
// A conversion is "%", an optional "0" (pad with zeros), an optional decimal width, any number
// of modifiers, then the conversion character:
//   modifiers  u unsigned, x lowercase hex, X uppercase hex (both unsigned), m width 20 for %i,
//              * the next argument (size_t) is the exact length for %s, .N precision for %f
//   %d %D      int                      %i         int64_t / uint64_t
//   %l %L %z   64-bit integer (signed unless u, x or X)
//   %O %P %T %r 64-bit integer, signed decimal or hex with x / X
//   %p         pointer, 16 uppercase hex digits    %c   int, one byte
//   %s         NUL-terminated text, or exactly the * length of bytes ("(null)" for NULL)
//   %V         const fnr_str_t *        %f         double
//   %N newline, %Z a NUL byte, %% "%"; any other character is written as itself.
// The width counts digits only: "%05d" with -42 writes "-00042". Hex has no "0x" prefix.
//
// The fnr_snprintf templates and the fnr_log macro check the arguments against the format at
// compile time (the format must be a literal): %d/%c take an integer of at most 32 bits, %i/%l/
// %z/%O... and the * length take a 64-bit integer, %f a floating value, %p any pointer, %s a
// char or void pointer, %V a fnr_str_t pointer. fnr_snprintf_raw and fnr_vsnprintf take formats
// known only at run time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The record that %V prints: len bytes at data.
struct fnr_str_t {
    uint64_t len;
    const uint8_t *data;
};

// Hex mode of fnr_sprintf_num.
enum : uint32_t {
    FNR_NUM_DEC = 0,
    FNR_NUM_HEX_LOWER = 1,
    FNR_NUM_HEX_UPPER = 2,
};

// fnr_vsnprintf: formats into [buf, end); returns the end of the written text.
uint8_t *fnr_vsnprintf(uint8_t *buf, uint8_t *end, const char *fmt, va_list args);

// fnr_snprintf_raw: the variadic form of fnr_vsnprintf, without compile-time checks.
uint8_t *fnr_snprintf_raw(uint8_t *buf, uint8_t *end, const char *fmt, ...);

// fnr_sprintf_num: writes value in decimal or hex (FNR_NUM_*), right-aligned in width digits
// with pad; returns the end of the written number (stops at end).
uint8_t *fnr_sprintf_num(uint8_t *buf, uint8_t *end, uint64_t value, uint8_t pad, uint32_t hexadecimal,
                         uint64_t width);

// fnr_hex_dump: writes two lowercase hex digits per byte of data, high nibble first, no
// terminator. The caller provides 2 x len bytes; returns out + 2 x len.
uint8_t *fnr_hex_dump(uint8_t *out, const uint8_t *data, size_t len);
inline char *fnr_hex_dump(char *out, const uint8_t *data, size_t len)
{
    return reinterpret_cast<char *>(fnr_hex_dump(reinterpret_cast<uint8_t *>(out), data, len));
}

// ---- compile-time format checking -------------------------------------------------------------

namespace fnr_fmt_detail {

enum class kind {
    int32,   // integers and enums of at most 4 bytes (promoted to int)
    int64,   // integers and enums of 8 bytes
    real,    // float, double
    text,    // pointer to a character type
    voidp,   // pointer to void
    str,     // pointer to fnr_str_t
    ptr,     // any other pointer, nullptr
    other,
};

template <typename T>
constexpr kind kind_of()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return sizeof(U) <= 4 ? kind::int32 : sizeof(U) == 8 ? kind::int64 : kind::other;
    } else if constexpr (std::is_floating_point_v<U>) {
        return sizeof(U) <= sizeof(double) ? kind::real : kind::other;
    } else if constexpr (std::is_null_pointer_v<U>) {
        return kind::ptr;
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (std::is_same_v<P, char> || std::is_same_v<P, signed char> || std::is_same_v<P, unsigned char>) {
            return kind::text;
        } else if constexpr (std::is_void_v<P>) {
            return kind::voidp;
        } else if constexpr (std::is_same_v<P, fnr_str_t>) {
            return kind::str;
        } else {
            return kind::ptr;
        }
    } else {
        return kind::other;
    }
}

// Reaching one of these during constant evaluation makes the call fail to compile; the name
// says what is wrong with the format or its arguments.
void format_argument_does_not_match_conversion();
void format_needs_more_arguments();
void format_has_unused_arguments();

constexpr bool accepts(char conv, kind k)
{
    switch (conv) {
    case 'd': case 'D': case 'c':
        return k == kind::int32;
    case 'i': case 'l': case 'L': case 'z': case 'O': case 'P': case 'T': case 'r':
        return k == kind::int64;
    case 'f':
        return k == kind::real;
    case 'p':
        return k == kind::ptr || k == kind::text || k == kind::voidp || k == kind::str;
    case 's':
        return k == kind::text || k == kind::voidp;
    case 'V':
        return k == kind::str;
    default:
        return false;
    }
}

constexpr bool takes_argument(char conv)
{
    switch (conv) {
    case 'd': case 'D': case 'c': case 'i': case 'l': case 'L': case 'z': case 'O': case 'P':
    case 'T': case 'r': case 'f': case 'p': case 's': case 'V':
        return true;
    default:
        return false;
    }
}

enum problem : int {
    ok = 0,
    mismatch = 1,   // an argument's type does not fit its conversion
    too_few = 2,    // the format consumes more arguments than given
    too_many = 3,   // arguments left over
};

// Walks fmt as the formatter does and checks each consumed argument's kind.
constexpr problem find_problem(const char *fmt, const kind *kinds, size_t count)
{
    size_t next = 0;
    const char *p = fmt;
    while (*p != '\0') {
        if (*p++ != '%') {
            continue;
        }
        if (*p == '0') {
            p++;
        }
        while (*p >= '0' && *p <= '9') {
            p++;
        }
        for (;;) {
            char c = *p;
            if (c == 'u' || c == 'x' || c == 'X' || c == 'm') {
                p++;
            } else if (c == '*') {
                if (next >= count) {
                    return too_few;
                }
                if (kinds[next++] != kind::int64) {
                    return mismatch;
                }
                p++;
            } else if (c == '.') {
                p++;
                while (*p >= '0' && *p <= '9') {
                    p++;
                }
            } else {
                break;
            }
        }
        if (*p == '\0') {
            break;
        }
        char conv = *p++;
        if (takes_argument(conv)) {
            if (next >= count) {
                return too_few;
            }
            if (!accepts(conv, kinds[next++])) {
                return mismatch;
            }
        }
    }
    return next == count ? ok : too_many;
}

// The problem of fmt with arguments of types Args (usable in static_assert).
template <typename... Args>
constexpr problem check_format(const char *fmt)
{
    constexpr kind kinds[sizeof...(Args) + 1] = {kind_of<std::decay_t<Args>>()..., kind::other};
    return find_problem(fmt, kinds, sizeof...(Args));
}

} // namespace fnr_fmt_detail

// A format literal checked against the argument types Args.
template <typename... Args>
struct fnr_fmt_string {
    const char *str;

    template <size_t N>
    consteval fnr_fmt_string(const char (&s)[N]) : str(s)
    {
        switch (fnr_fmt_detail::check_format<Args...>(s)) {
        case fnr_fmt_detail::ok:
            break;
        case fnr_fmt_detail::mismatch:
            fnr_fmt_detail::format_argument_does_not_match_conversion();
            break;
        case fnr_fmt_detail::too_few:
            fnr_fmt_detail::format_needs_more_arguments();
            break;
        case fnr_fmt_detail::too_many:
            fnr_fmt_detail::format_has_unused_arguments();
            break;
        }
    }
};

template <typename... Args>
using fnr_fmt_t = fnr_fmt_string<std::decay_t<std::type_identity_t<Args>>...>;

// fnr_snprintf: the variadic form of fnr_vsnprintf with the format checked at compile time.
template <typename... Args>
inline uint8_t *fnr_snprintf(uint8_t *buf, uint8_t *end, fnr_fmt_t<Args...> fmt, Args... args)
{
    return fnr_snprintf_raw(buf, end, fmt.str, args...);
}

template <typename... Args>
inline char *fnr_snprintf(char *buf, char *end, fnr_fmt_t<Args...> fmt, Args... args)
{
    return reinterpret_cast<char *>(
        fnr_snprintf_raw(reinterpret_cast<uint8_t *>(buf), reinterpret_cast<uint8_t *>(end), fmt.str, args...));
}
