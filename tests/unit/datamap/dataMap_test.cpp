/*
 * Tests the DataMap C functions on one map per test, created in SetUp and destroyed in TearDown.
 * The tests cover the replace flag, type checks on reads, explicit and measured string lengths,
 * argument checks and use after Destroy. A string buffer passes to the map only when a set
 * succeeds, and each refused buffer is freed by the test. A final test parses list fields and
 * shows that the scalar getters refuse them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/dataMap/dataMap.h"
#include "tests/unit/datamap/testBytes.h"

namespace {

// Keeps the terminator so that a length of -1 can be measured from it.
char* MallocCopy(const std::string& text) {
    char* bytes = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    return bytes;
}

// Ownership mistakes (a payload freed twice, or never) show up as ASan reports when these tests
// run in the sanitizer build.
class DataMapTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(DataMap_Create(&map), DmSuccess); }
    void TearDown() override { EXPECT_EQ(DataMap_Destroy(&map), DmSuccess); }

    // The result is built from the returned bytes and length, so embedded NULs are kept.
    std::string GetString(uint32_t id) {
        const char* bytes = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(DataMap_GetString(&map, id, &bytes, &length), DmSuccess);
        return std::string(bytes, length);
    }

    int64_t GetInt64(uint32_t id) {
        int64_t value = 0;
        EXPECT_EQ(DataMap_GetInt64(&map, id, &value), DmSuccess);
        return value;
    }

    DataMap map{};
};

TEST_F(DataMapTest, SetWithoutReplaceKeepsExistingField) {
    ASSERT_EQ(DataMap_SetInt64(&map, 1, 10, false), DmSuccess);
    // Without replace, a second set is refused and the first value stays.
    EXPECT_EQ(DataMap_SetInt64(&map, 1, 11, false), DmAlreadyExists);
    EXPECT_EQ(GetInt64(1), 10);

    ASSERT_EQ(DataMap_SetString(&map, 2, MallocCopy("kept"), -1, false), DmSuccess);
    char* refused = MallocCopy("refused");
    EXPECT_EQ(DataMap_SetString(&map, 2, refused, -1, false), DmAlreadyExists);
    std::free(refused);  // still the caller's
    // The refusal goes by id alone: an int64 set on a string id is refused too.
    EXPECT_EQ(DataMap_SetInt64(&map, 2, 1, false), DmAlreadyExists);
    EXPECT_EQ(GetString(2), "kept");
}

TEST_F(DataMapTest, ReplaceMayChangeTheType) {
    ASSERT_EQ(DataMap_SetString(&map, 1, MallocCopy("text"), -1, false), DmSuccess);
    // With replace, the old string is released and the field becomes an int64.
    ASSERT_EQ(DataMap_SetInt64(&map, 1, -5, true), DmSuccess);
    EXPECT_EQ(GetInt64(1), -5);

    ASSERT_EQ(DataMap_SetString(&map, 1, MallocCopy("again"), -1, true), DmSuccess);
    // Replacing a string with another string releases the earlier copy.
    ASSERT_EQ(DataMap_SetString(&map, 1, MallocCopy("last"), -1, true), DmSuccess);
    EXPECT_EQ(GetString(1), "last");
}

TEST_F(DataMapTest, GetReportsAbsenceAndTypeMismatch) {
    ASSERT_EQ(DataMap_SetInt64(&map, 1, 1, false), DmSuccess);
    ASSERT_EQ(DataMap_SetString(&map, 2, MallocCopy("s"), -1, false), DmSuccess);
    // Outputs are preset to 42, nullptr and 7, so the test can see that no failed read writes
    // them.
    int64_t value = 42;
    const char* bytes = nullptr;
    uint32_t length = 7;
    EXPECT_EQ(DataMap_GetInt64(&map, 3, &value), DmNotFound);
    EXPECT_EQ(DataMap_GetString(&map, 3, &bytes, &length), DmNotFound);
    EXPECT_EQ(DataMap_GetInt64(&map, 2, &value), DmTypeMismatch);
    EXPECT_EQ(DataMap_GetString(&map, 1, &bytes, &length), DmTypeMismatch);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 7u);
}

TEST_F(DataMapTest, StringLengthIsExplicitOrMeasured) {
    char* withNul = static_cast<char*>(std::malloc(3));
    std::memcpy(withNul, "a\0b", 3);
    // An explicit length of 3 keeps the embedded NUL and the byte after it.
    ASSERT_EQ(DataMap_SetString(&map, 1, withNul, 3, false), DmSuccess);
    EXPECT_EQ(GetString(1), std::string("a\0b", 3));

    ASSERT_EQ(DataMap_SetString(&map, 2, MallocCopy("measured"), -1, false), DmSuccess);
    EXPECT_EQ(GetString(2), "measured");
}

TEST_F(DataMapTest, InvalidArgumentsLeaveOwnershipWithCaller) {
    char* bytes = MallocCopy("x");
    // -1 asks the map to measure the string, but -2 is refused.
    EXPECT_EQ(DataMap_SetString(&map, 1, bytes, -2, false), DmInvalidArgument);
    EXPECT_EQ(DataMap_SetString(nullptr, 1, bytes, 1, false), DmInvalidArgument);
    EXPECT_EQ(DataMap_SetString(&map, 1, nullptr, 1, false), DmInvalidArgument);
    // bytes stays the caller's after each refusal, so it is freed here once.
    std::free(bytes);

    int64_t value;
    const char* text;
    uint32_t length;
    char* buffer;
    // Every null map or null output pointer is refused.
    EXPECT_EQ(DataMap_SetInt64(nullptr, 1, 1, false), DmInvalidArgument);
    EXPECT_EQ(DataMap_GetInt64(nullptr, 1, &value), DmInvalidArgument);
    EXPECT_EQ(DataMap_GetInt64(&map, 1, nullptr), DmInvalidArgument);
    EXPECT_EQ(DataMap_GetString(&map, 1, nullptr, &length), DmInvalidArgument);
    EXPECT_EQ(DataMap_GetString(&map, 1, &text, nullptr), DmInvalidArgument);
    EXPECT_EQ(DataMap_Serialize(&map, nullptr, &length), DmInvalidArgument);
    EXPECT_EQ(DataMap_Serialize(&map, &buffer, nullptr), DmInvalidArgument);
    EXPECT_EQ(DataMap_Create(nullptr), DmInvalidArgument);
    EXPECT_EQ(DataMap_Destroy(nullptr), DmInvalidArgument);
    EXPECT_EQ(DataMap_Deserialize("", 0, nullptr), DmInvalidArgument);
}

TEST_F(DataMapTest, DestroyedMapAnswersWithoutTable) {
    ASSERT_EQ(DataMap_SetInt64(&map, 1, 1, false), DmSuccess);
    // Destroy clears the table pointer, so a second Destroy and TearDown's call both succeed.
    ASSERT_EQ(DataMap_Destroy(&map), DmSuccess);
    EXPECT_EQ(map.table, nullptr);
    EXPECT_EQ(DataMap_Destroy(&map), DmSuccess);

    int64_t value;
    const char* text;
    uint32_t length = 5;
    char* buffer = nullptr;
    // Without a table, reads miss as if the map were empty, while writes and serialization are
    // refused. Serialize also resets buffer and length, here from 5 to 0.
    EXPECT_EQ(DataMap_GetInt64(&map, 1, &value), DmNotFound);
    EXPECT_EQ(DataMap_GetString(&map, 1, &text, &length), DmNotFound);
    EXPECT_EQ(DataMap_SetInt64(&map, 1, 1, true), DmInvalidArgument);
    char* bytes = MallocCopy("x");
    EXPECT_EQ(DataMap_SetString(&map, 1, bytes, -1, true), DmInvalidArgument);
    std::free(bytes);
    EXPECT_EQ(DataMap_Serialize(&map, &buffer, &length), DmInvalidArgument);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
}

// Lists are only ever parsed; they are opaque to the scalar getters and replaceable like any
// other field.
TEST(DataMapListTest, ListsAreNeitherInt64NorString) {
    // Field 1 is an int64 list holding one value, 5. Field 2 is a string list holding one string
    // of length 1.
    std::string fields = FromHex(
        "00000003 00000001 00000001 00000005 00000000 "
        "00000004 00000002 00000001 00000001 61");
    // Zero-initialized, so Deserialize fills a map that was never created.
    DataMap map{};
    ASSERT_EQ(DataMap_Deserialize(fields.data(), static_cast<uint32_t>(fields.size()), &map),
              DmSuccess);
    int64_t value;
    const char* text;
    uint32_t length;
    for (uint32_t id : {1u, 2u}) {
        EXPECT_EQ(DataMap_GetInt64(&map, id, &value), DmTypeMismatch);
        EXPECT_EQ(DataMap_GetString(&map, id, &text, &length), DmTypeMismatch);
        // Replacing drops the list, and the field then reads as a plain int64.
        EXPECT_EQ(DataMap_SetInt64(&map, id, 9, true), DmSuccess);
        EXPECT_EQ(DataMap_GetInt64(&map, id, &value), DmSuccess);
    }
    EXPECT_EQ(DataMap_Destroy(&map), DmSuccess);
}

}  // namespace
