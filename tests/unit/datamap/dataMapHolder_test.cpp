/*
 * Tests DataMapHolder, whose constructor either creates an empty map or parses given field bytes,
 * and reports the outcome through InitResult. A map that is built and serialized is parsed back
 * from the bytes after its leading length word. A failed parse leaves a holder whose reads report
 * not found and whose writes and serialization are refused.
 */
#include "lib/dataMap/dataMapHolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/unit/datamap/testBytes.h"

namespace {

// Copies without a terminator, since every caller passes the length explicitly. The test frees
// only the copies whose set was refused.
char* MallocCopy(const std::string& text) {
    char* bytes = static_cast<char*>(std::malloc(text.size()));
    std::memcpy(bytes, text.data(), text.size());
    return bytes;
}

TEST(DataMapHolderTest, RoundTripsThroughItsEncoding) {
    DataMapHolder out;
    ASSERT_EQ(out.InitResult(), DmSuccess);
    ASSERT_EQ(out.SetInt64(1, 0), DmSuccess);
    ASSERT_EQ(out.SetInt64(2, 10000), DmSuccess);
    ASSERT_EQ(out.SetString(105, MallocCopy("replaced"), 8), DmSuccess);
    ASSERT_EQ(out.SetString(105, MallocCopy("message"), 7), DmSuccess);  // replaces by default
    char* refused = MallocCopy("refused");
    EXPECT_EQ(out.SetString(105, refused, 7, false), DmAlreadyExists);
    std::free(refused);

    char* buffer = nullptr;
    uint32_t length = 0;
    // owned releases the encoding with free, even when a later ASSERT returns early.
    ASSERT_EQ(out.Serialize(buffer, length), DmSuccess);
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    // The first word counts the bytes after it, so those 4 bytes are skipped before parsing.
    ASSERT_EQ(WordAt(std::string_view(buffer, length), 0), length - 4);

    DataMapHolder in(buffer + 4, length - 4);
    EXPECT_EQ(in.InitResult(), DmSuccess);
    int64_t value = -1;
    EXPECT_EQ(in.GetInt64(2, value), DmSuccess);
    EXPECT_EQ(value, 10000);
    const char* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(in.GetString(105, bytes, size), DmSuccess);
    EXPECT_EQ(std::string(bytes, size), "message");
    // Field 2 holds an int64, so a string read of it is a type mismatch.
    EXPECT_EQ(in.GetString(2, bytes, size), DmTypeMismatch);
}

TEST(DataMapHolderTest, UnparsableBytesLeaveAnEmptyMap) {
    // A valid string field followed by a duplicate of its id: the first field must be released.
    std::string fields =
        FromHex("00000002 00000002 00000001 61 00000001 00000002 00000000 00000000");
    DataMapHolder holder(fields.data(), static_cast<uint32_t>(fields.size()));
    EXPECT_EQ(holder.InitResult(), DmDuplicateId);

    int64_t value = 0;
    const char* bytes = nullptr;
    uint32_t length = 0;
    // After the failed parse every lookup misses, and every write and serialization is refused,
    // with buffer left null.
    EXPECT_EQ(holder.GetInt64(2, value), DmNotFound);
    EXPECT_EQ(holder.GetString(2, bytes, length), DmNotFound);
    char* rejected = MallocCopy("x");
    EXPECT_EQ(holder.SetString(1, rejected, 1), DmInvalidArgument);
    std::free(rejected);
    char* buffer = nullptr;
    EXPECT_EQ(holder.Serialize(buffer, length), DmInvalidArgument);
    EXPECT_EQ(buffer, nullptr);
}

}  // namespace
