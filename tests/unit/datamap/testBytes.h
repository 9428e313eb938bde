// Byte strings in tests: written as hex (spaces allowed for readability), and read back as
// big-endian words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

inline std::string FromHex(std::string_view hex) {
    std::string bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    if (digits.size() % 2 != 0) {
        throw std::invalid_argument("odd number of hex digits: " + digits);
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string ToHex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 4 == 0) {
            hex.push_back(' ');
        }
        auto byte = static_cast<uint8_t>(bytes[i]);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xf]);
    }
    return hex;
}

inline uint32_t WordAt(std::string_view bytes, size_t at) {
    auto byte = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The bytes preceded by their count as a big-endian word, as a serialized DataMap is framed.
inline std::string Framed(std::string_view bytes) {
    auto size = static_cast<uint32_t>(bytes.size());
    std::string framed{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
    framed.append(bytes);
    return framed;
}
