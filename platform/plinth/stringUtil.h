#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Plinth::StringUtil {

inline bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

inline bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

// Whole-string decimal parse (optional sign, no surrounding junk). False on any defect.
bool ParseLong(std::string_view text, int64_t& value);

// Appends an integer's decimal digits (with its sign): no format string, no locale.
template <typename Integer>
void AppendDecimal(std::string& text, Integer value) {
    char digits[24];  // the longest 64-bit integer with its sign
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Lower-case hexadecimal of the bytes.
std::string HexEncode(const void* bytes, size_t length);

template <typename... Parts>
std::string StrCat(const Parts&... parts) {
    std::string result;
    result.reserve((std::string_view(parts).size() + ... + 0));
    (result.append(std::string_view(parts)), ...);
    return result;
}

// The operating system's descriptive text for an error number.
std::string GetDetailedMessageFromAsioErrorCode(int errorNumber);

}  // namespace Plinth::StringUtil
