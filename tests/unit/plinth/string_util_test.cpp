/*
 * Checks the string helpers against fixed inputs. ParseLong must accept only a whole, optionally
 * signed decimal that fits in int64_t. HexEncode must write two lower-case digits per byte. StrCat
 * must join literals, std::string and std::string_view alike. The error-text helper must give the
 * same text as strerror.
 */
#include "platform/plinth/stringUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace Plinth::StringUtil;

TEST(StringUtilTest, ParseLongAcceptsOnlyAWholeSignedDecimal) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-42", true, -42},
        {"+42", true, 42},
        {"007", true, 7},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", false, 0},   // one past the maximum
        {"-9223372036854775809", false, 0},  // one past the minimum
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"+-5", false, 0},
        {"--5", false, 0},
        {"++5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"5x", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"1e3", false, 0},
    };
    for (const Case& c : cases) {
        // The sentinel 12345 shows that a rejected text leaves the output untouched, while an
        // accepted one must replace it with the parsed value.
        int64_t value = 12345;
        EXPECT_EQ(ParseLong(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : 12345) << '"' << c.text << "\" value";
    }
}

TEST(StringUtilTest, HexEncodeGivesTwoLowerCaseDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(HexEncode(bytes, sizeof bytes), "00017f80abff");
    // A zero length must give an empty string, whatever the pointer points at.
    EXPECT_EQ(HexEncode(bytes, 0), "");
}

TEST(StringUtilTest, StrCatJoinsMixedStringKinds) {
    std::string owned = "b";
    EXPECT_EQ(StrCat("a", owned, std::string_view("c"), ""), "abc");
    EXPECT_EQ(StrCat(), "");
}

TEST(StringUtilTest, ErrorTextIsTheSystemsDescription) {
    // Plain errno numbers go in, and the text must equal strerror's for each of them.
    for (int error : {ENOENT, EACCES, EPIPE}) {
        EXPECT_EQ(GetDetailedMessageFromAsioErrorCode(error), std::strerror(error));
    }
}

}  // namespace
