#include "lib/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/dataMap/dataMapHolder.h"

namespace Tessary::Protocol {
namespace {

struct WordCase {
    const char* name;
    std::string bytes;
    uint32_t value;
};

// The lengths around the request limit, and words that show the byte order and that a high bit
// in a (signed) char is not sign-extended into the higher bytes.
const WordCase kWordCases[] = {
    {"Zero", std::string("\x00\x00\x00\x00", 4), 0},
    {"One", std::string("\x00\x00\x00\x01", 4), 1},
    {"LargestRequest", std::string("\x00\x00\x0f\xfc", 4), 4092},
    {"OneOverTheLimit", std::string("\x00\x00\x0f\xfd", 4), 4093},
    {"MostSignificantFirst", std::string("\x01\x02\x03\x04", 4), 0x01020304},
    {"HighBitInEveryByte", std::string("\x80\x81\xfe\xff", 4), 0x8081feff},
    {"AllOnes", std::string("\xff\xff\xff\xff", 4), 0xffffffff},
};

TEST(ProtocolTest, BigEndianWordsReadAndWrite) {
    for (const WordCase& c : kWordCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadBigEndian32(c.bytes.data()), c.value);
        // Behind other bytes, so the word is not aligned.
        std::string buffer = "xyz" + std::string(kFrameLengthSize, '?') + "!";
        WriteBigEndian32(c.value, buffer.data() + 3);
        EXPECT_EQ(buffer, "xyz" + c.bytes + "!");
        EXPECT_EQ(ReadBigEndian32(buffer.data() + 3), c.value);
    }
}

TEST(ProtocolTest, RequestLengthLimits) {
    const std::pair<uint32_t, bool> cases[] = {
        {0, false}, {1, true}, {4091, true}, {4092, true}, {4093, false}, {0xffffffff, false},
    };
    for (auto [length, accepted] : cases) {
        EXPECT_EQ(IsAcceptedRequestLength(length), accepted) << "length " << length;
    }
}

// The length word that the DataMap library writes is the one the protocol reads: the size of
// the fields that follow it.
TEST(ProtocolTest, FrameLengthMatchesTheSerializedDataMap) {
    DataMapHolder map;
    std::string resource = "/" + std::string(300, 'r');
    ASSERT_EQ(map.SetInt64(kFieldCommand, kCommandFetch), DmSuccess);
    char* path = strdup(resource.c_str());
    ASSERT_EQ(map.SetString(kFieldResource, path, -1), DmSuccess);
    char* buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(map.Serialize(buffer, length), DmSuccess);
    uint32_t framed = ReadBigEndian32(buffer);
    std::free(buffer);
    // An int64 field is 16 bytes, a string field 12 plus its bytes.
    EXPECT_EQ(framed, 16 + 12 + resource.size());
    EXPECT_EQ(framed, length - kFrameLengthSize);
}

}  // namespace
}  // namespace Tessary::Protocol
