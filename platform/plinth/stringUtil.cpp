/*
 * Small string helpers: strict parsing of a signed 64-bit decimal, lower-case hex encoding of
 * bytes, and the system message for an error number.
 */
#include "platform/plinth/stringUtil.h"

#include <boost/system/error_code.hpp>

#include <charconv>

namespace Plinth::StringUtil {

// Accepts one optional sign and then digits only, with nothing trailing; on any failure, overflow
// included, value is left unchanged. Example: "+42" gives 42, while "+-4" and "4x" fail.
bool ParseLong(std::string_view text, int64_t& value) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    // from_chars takes a minus sign of its own, which must not follow the plus sign.
    if (text.empty() || (plus && text.front() == '-'))
        return false;
    int64_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    value = parsed;
    return true;
}

// Each byte gives two digits, high nibble first: 0xA5 becomes "a5".
std::string HexEncode(const void* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* data = static_cast<const unsigned char*>(bytes);
    std::string hex(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[data[i] >> 4];
        hex[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return hex;
}

// The number is read as an error value of the system category.
std::string GetDetailedMessageFromAsioErrorCode(int errorNumber) {
    return boost::system::error_code(errorNumber, boost::system::system_category()).message();
}

}  // namespace Plinth::StringUtil
