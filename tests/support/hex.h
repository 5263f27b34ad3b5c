// Hex text and bytes for tests: unhex("c0 00 01") is {0xc0, 0x00, 0x01} (spaces are skipped,
// a trailing odd digit is ignored); hex() writes lowercase digits with no separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halyx::test {

inline std::vector<uint8_t> unhex(std::string_view h)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : h) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t> &b)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 0xf];
    }
    return s;
}

}  // namespace halyx::test
