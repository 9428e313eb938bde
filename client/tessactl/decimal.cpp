/*
 * Converts a string of unsigned decimal digits to a 64-bit integer with std::from_chars. The digit
 * check runs first because from_chars would accept a leading '-'. Empty text or overflow fails.
 */
#include "client/tessactl/decimal.h"

#include <algorithm>
#include <charconv>

bool ParseDecimal(std::string_view text, int64_t& value) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [parsed, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && parsed == end;
}
