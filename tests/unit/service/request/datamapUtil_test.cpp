/*
 * Checks how DatamapUtil reads request fields from a DataMapHolder and writes response fields back
 * into it. Each test builds its own map with SetInt64 or SetString, then reads through the
 * utility, or the other way round, so the type a field is stored with decides whether a getter
 * succeeds.
 */
#include "service/request/datamapUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace Tessary {
namespace {

// Returns a heap copy made by strdup; the test hands it to SetString and never frees it itself.
char* Owned(const char* text) {
    return strdup(text);
}

TEST(DatamapUtilTest, CommandIsTheLow32Bits) {
    DataMapHolder map;
    // The command is stored as an int64 with 7 in the upper half and 1 in the lower half; only the
    // low 32 bits, 1, come back.
    ASSERT_EQ(map.SetInt64(kFieldCommand, (int64_t{7} << 32) | 1), DmSuccess);
    uint32_t command = 0;
    ASSERT_TRUE(DatamapUtil::GetCommand(map, command));
    EXPECT_EQ(command, 1u);
}

TEST(DatamapUtilTest, MissingOrMistypedFieldsFail) {
    DataMapHolder map;
    ASSERT_EQ(map.SetInt64(kFieldResource, 5), DmSuccess);
    ASSERT_EQ(map.SetInt64(kFieldGrantRules, 5), DmSuccess);
    uint32_t command = 0;
    std::string text;
    EXPECT_FALSE(DatamapUtil::GetCommand(map, command));
    EXPECT_FALSE(DatamapUtil::GetPath(map, text)) << "path held as int64";
    EXPECT_FALSE(DatamapUtil::GetGrantRules(map, text)) << "rules held as int64";
}

TEST(DatamapUtilTest, AbsentRulesReadAsEmpty) {
    DataMapHolder map;
    // Starts non-empty so the test shows that an absent field overwrites the output with an empty
    // string rather than leaving it as it was.
    std::string rules = "stale";
    ASSERT_TRUE(DatamapUtil::GetDenyRules(map, rules));
    EXPECT_EQ(rules, "");
    ASSERT_EQ(map.SetString(kFieldDenyRules, Owned("/a;/b"), -1), DmSuccess);
    ASSERT_TRUE(DatamapUtil::GetDenyRules(map, rules));
    EXPECT_EQ(rules, "/a;/b");
}

TEST(DatamapUtilTest, PathKeepsEveryByte) {
    DataMapHolder map;
    char* path = static_cast<char*>(std::malloc(4));
    std::memcpy(path, "/a\0b", 4);
    // The explicit length 4 keeps the byte after the embedded NUL, and the read must return all
    // four bytes.
    ASSERT_EQ(map.SetString(kFieldResource, path, 4), DmSuccess);
    std::string read;
    ASSERT_TRUE(DatamapUtil::GetPath(map, read));
    EXPECT_EQ(read, std::string("/a\0b", 4));
}

TEST(DatamapUtilTest, ResponseFieldsReplaceAndSignExtend) {
    DataMapHolder map;
    ASSERT_TRUE(DatamapUtil::SetErrorCode(map, 2));
    // The second call replaces the first, and -1 must read back as int64 -1.
    ASSERT_TRUE(DatamapUtil::SetErrorCode(map, -1));
    ASSERT_TRUE(DatamapUtil::SetErrorMessage(map, "first"));
    ASSERT_TRUE(DatamapUtil::SetErrorMessage(map, std::string("two\0parts", 9)));
    ASSERT_TRUE(DatamapUtil::SetContentSize(map, 536870912));
    int64_t value = 0;
    ASSERT_EQ(map.GetInt64(kFieldErrorCode, value), DmSuccess);
    EXPECT_EQ(value, -1);
    ASSERT_EQ(map.GetInt64(kFieldContentSize, value), DmSuccess);
    EXPECT_EQ(value, 536870912);
    const char* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(map.GetString(kFieldErrorMessage, bytes, length), DmSuccess);
    EXPECT_EQ(std::string(bytes, length), std::string("two\0parts", 9));
}

}  // namespace
}  // namespace Tessary
