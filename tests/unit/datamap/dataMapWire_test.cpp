/*
 * Pins the DataMap wire format byte for byte through the C functions. An encoding starts with a
 * 32-bit length word, written most significant byte first in the hex, that counts the bytes after
 * it. Each field follows as a type word, an id word and its payload. Type 1 holds an int64 as low
 * word then high word, type 2 a length word and raw bytes, type 3 a count and that many int64s,
 * and type 4 a count and that many length-prefixed strings. Fields are written in hash-slot order
 * rather than set order, so the tests trace slots, growth, round trips and every parse failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dataMap/dataMap.h"
#include "tests/unit/datamap/testBytes.h"

namespace {

// An owned DataMap for tests: created empty or parsed, destroyed at scope exit.
class TestMap {
  public:
    TestMap() { EXPECT_EQ(DataMap_Create(&map), DmSuccess); }
    // Parses instead of creating, and keeps the outcome in parseResult for each test to check.
    explicit TestMap(const std::string& fields) {
        parseResult =
            DataMap_Deserialize(fields.data(), static_cast<uint32_t>(fields.size()), &map);
    }
    // Destroy also succeeds when the table is null, as it is after a failed parse.
    ~TestMap() { DataMap_Destroy(&map); }
    TestMap(const TestMap&) = delete;
    TestMap& operator=(const TestMap&) = delete;

    DataMap* operator->() { return &map; }
    DataMap* get() { return &map; }

    void SetString(uint32_t id, const std::string& text) {
        // Copies the terminator but passes the length without it, so the NUL is never encoded. The
        // map owns the copy once the set succeeds.
        char* bytes = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(bytes, text.c_str(), text.size() + 1);
        ASSERT_EQ(DataMap_SetString(&map, id, bytes, static_cast<int32_t>(text.size()), false),
                  DmSuccess);
    }

    // The whole encoding, length word included, as grouped hex.
    std::string SerializedHex() {
        char* buffer = nullptr;
        uint32_t length = 0;
        // The buffer is released with free once its bytes are copied.
        EXPECT_EQ(DataMap_Serialize(&map, &buffer, &length), DmSuccess);
        std::string bytes(buffer, length);
        std::free(buffer);
        return ToHex(bytes);
    }

    // Field ids in encoding order, for maps that hold only int64 fields (16 bytes each).
    std::vector<uint32_t> SerializedInt64Ids() {
        // Goes through hex because SerializedHex frees the raw buffer. After the 4-byte length
        // word, each int64 field is 16 bytes: type, id, low word and high word. The id therefore
        // sits 4 bytes into each field.
        std::string bytes = FromHex(SerializedHex());
        std::vector<uint32_t> ids;
        for (size_t at = 4; at + 16 <= bytes.size(); at += 16) {
            ids.push_back(WordAt(bytes, at + 4));
        }
        return ids;
    }

    int32_t parseResult = DmSuccess;

  private:
    DataMap map{};
};

// Lets expected encodings use any grouping of hex digits while comparing in ToHex's form.
std::string Normalized(const char* hex) {
    return ToHex(FromHex(hex));
}

TEST(DataMapWireTest, EncodesFieldsAsLaidOut) {
    struct Case {
        const char* name;
        void (*fill)(TestMap&);
        const char* encoding;
    };
    // Worked lengths: "abc" gives 15 = 4 type + 4 id + 4 length + 3 bytes. The response case gives
    // 46 = 16 + 16 + 14, and the request case 56 = 16 + 14 + 13 + 13. 0x0000000100000002 splits
    // into low word 2 then high word 1, and -2 becomes fffffffe ffffffff.
    const Case cases[] = {
        {"empty map", [](TestMap&) {}, "00000000"},
        {"int64 id 1 value 1", [](TestMap& m) { DataMap_SetInt64(m.get(), 1, 1, false); },
         "00000010 00000001 00000001 00000001 00000000"},
        {"int64 low word first",
         [](TestMap& m) { DataMap_SetInt64(m.get(), 7, 0x0000000100000002, false); },
         "00000010 00000001 00000007 00000002 00000001"},
        {"negative int64", [](TestMap& m) { DataMap_SetInt64(m.get(), 7, -2, false); },
         "00000010 00000001 00000007 fffffffe ffffffff"},
        {"string without terminator or padding", [](TestMap& m) { m.SetString(2, "abc"); },
         "0000000f 00000002 00000002 00000003 616263"},
        {"empty string is still written", [](TestMap& m) { m.SetString(2, ""); },
         "0000000c 00000002 00000002 00000000"},
        {"response fields in slot order 1, 2, 105 whatever the set order",
         [](TestMap& m) {
             m.SetString(105, "no");
             DataMap_SetInt64(m.get(), 2, 10, false);
             DataMap_SetInt64(m.get(), 1, 0, false);
         },
         "0000002e 00000001 00000001 00000000 00000000 00000001 00000002 0000000a 00000000 "
         "00000002 00000069 00000002 6e6f"},
        {"request fields in slot order 1, 2, 103, 104",
         [](TestMap& m) {
             m.SetString(104, "d");
             m.SetString(103, "g");
             m.SetString(2, "/r");
             DataMap_SetInt64(m.get(), 1, 1, false);
         },
         "00000038 00000001 00000001 00000001 00000000 00000002 00000002 00000002 2f72 "
         "00000002 00000067 00000001 67 00000002 00000068 00000001 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMap map;
        c.fill(map);
        EXPECT_EQ(map.SerializedHex(), Normalized(c.encoding));
    }
}

// Ids below 256 land in slot (id + 5) mod 32 of the initial table, so 1 and 33 collide and
// 26 and 58 collide in the last slot; the second of each pair probes onward, wrapping to 0.
TEST(DataMapWireTest, FieldOrderFollowsProbedSlots) {
    // 33 takes slot 6 first, so 1 probes on to slot 7 and is written after it.
    TestMap collide;
    DataMap_SetInt64(collide.get(), 33, 0, false);
    DataMap_SetInt64(collide.get(), 1, 0, false);
    EXPECT_EQ(collide.SerializedInt64Ids(), (std::vector<uint32_t>{33, 1}));

    // 26 takes slot 31, the last one. 58 wraps to slot 0 and is therefore written first.
    TestMap wrap;
    DataMap_SetInt64(wrap.get(), 26, 0, false);
    DataMap_SetInt64(wrap.get(), 58, 0, false);
    EXPECT_EQ(wrap.SerializedInt64Ids(), (std::vector<uint32_t>{58, 26}));
}

// The table holds 16 ids in 32 slots; the 17th doubles it to 64, where id n sits in slot
// (n + 37) * 33 mod 64: the even ids come first, then the odd ones.
TEST(DataMapWireTest, GrowthOnSeventeenthIdReordersFields) {
    TestMap map;
    std::vector<uint32_t> sixteen;
    for (uint32_t id = 1; id <= 16; ++id) {
        ASSERT_EQ(DataMap_SetInt64(map.get(), id, id, false), DmSuccess);
        sixteen.push_back(id);
    }
    // Ids 1 to 16 fill slots 6 to 21 of the 32-slot table, which is already id order.
    EXPECT_EQ(map.SerializedInt64Ids(), sixteen);

    ASSERT_EQ(DataMap_SetInt64(map.get(), 17, 17, false), DmSuccess);
    // Trace: id 2 gives 39 * 33 = 1287, slot 7, and id 16 gives 53 * 33 = 1749, slot 21. Id 1
    // gives 38 * 33 = 1254, slot 38, and id 17 gives 54 * 33 = 1782, slot 54.
    EXPECT_EQ(map.SerializedInt64Ids(),
              (std::vector<uint32_t>{2, 4, 6, 8, 10, 12, 14, 16, 1, 3, 5, 7, 9, 11, 13, 15, 17}));
    // Every value survives the move into the larger table.
    for (uint32_t id = 1; id <= 17; ++id) {
        int64_t value = 0;
        EXPECT_EQ(DataMap_GetInt64(map.get(), id, &value), DmSuccess);
        EXPECT_EQ(value, id);
    }
}

// Parsing and serializing again reproduces every valid encoding given in slot order.
TEST(DataMapWireTest, ParseThenSerializeReproducesInput) {
    // Inputs lack the length word that serialization adds, so the expected output is the input
    // passed through Framed. Lists with a count of 0 are valid.
    const char* fields[] = {
        "",
        "00000001 00000001 00000001 00000000",
        "00000001 00000001 00000000 80000000",  // int64 minimum
        "00000002 00000002 00000001 00",        // a NUL byte is just a byte
        "00000003 00000007 00000002 00000001 00000000 ffffffff 7fffffff",
        "00000003 00000009 00000000",
        "00000004 00000008 00000002 00000001 61 00000003 626364",
        "00000004 0000000a 00000000",
        "00000001 00000001 00000001 00000000 00000002 00000002 0000000a 2f612f622f632e696d67 "
        "00000002 00000067 00000004 5e2f612f 00000002 00000068 00000003 5c2e78",
    };
    for (const char* hex : fields) {
        SCOPED_TRACE(hex);
        std::string bytes = FromHex(hex);
        TestMap map(bytes);
        ASSERT_EQ(map.parseResult, DmSuccess);
        EXPECT_EQ(map.SerializedHex(), ToHex(Framed(bytes)));
    }
}

TEST(DataMapWireTest, ParseAcceptsAnyFieldOrder) {
    TestMap map(
        FromHex("00000002 00000069 00000002 6e6f "
                "00000003 00000002 00000001 0000000a 00000000 "
                "00000001 00000001 00000002 00000000"));
    ASSERT_EQ(map.parseResult, DmSuccess);
    // The input order is 105, 2, 1. The output is in slot order with the length 50 = 14 + 20 + 16
    // in front.
    EXPECT_EQ(map.SerializedHex(), Normalized("00000032 00000001 00000001 00000002 00000000 "
                                              "00000003 00000002 00000001 0000000a 00000000 "
                                              "00000002 00000069 00000002 6e6f"));
}

TEST(DataMapWireTest, ParseFailuresReportFirstProblem) {
    struct Case {
        const char* name;
        const char* fields;
        int32_t result;
    };
    // Type 5 fails as soon as it is read, while type 0 and negative types are judged only after
    // the id, so a lone type 0 is truncated. Duplicate ids are checked between those two steps.
    // Counts are bounded by the bytes left: one int64 needs 8 bytes where 4 remain, and one string
    // needs at least 4 where 3 remain.
    const Case cases[] = {
        {"shorter than a type word", "000000", DmTruncated},
        {"type word only", "00000001", DmTruncated},
        {"unknown type before the id", "00000005", DmUnknownType},
        {"type 0 without id", "00000000", DmTruncated},
        {"type 0 after the id", "00000000 00000001", DmUnknownType},
        {"negative type after the id", "ffffffff 00000001", DmUnknownType},
        {"int64 without value", "00000001 00000001", DmTruncated},
        {"int64 without high word", "00000001 00000001 00000001", DmTruncated},
        {"string without length", "00000002 00000002", DmTruncated},
        {"string of length 0", "00000002 00000002 00000000", DmBadLength},
        {"string of negative length", "00000002 00000002 ffffffff", DmBadLength},
        {"string longer than the buffer", "00000002 00000002 00000002 41", DmTruncated},
        {"int64 list without count", "00000003 00000003", DmTruncated},
        {"int64 list of negative count", "00000003 00000003 ffffffff", DmBadLength},
        {"int64 list count above bytes / 8", "00000003 00000003 00000001 00000000", DmBadLength},
        {"string list without count", "00000004 00000004", DmTruncated},
        {"string list of negative count", "00000004 00000004 80000000", DmBadLength},
        {"string list count above bytes / 4", "00000004 00000004 00000001 000000", DmBadLength},
        {"string list with an empty string", "00000004 00000004 00000001 00000000", DmBadLength},
        {"string list cut in its second string", "00000004 00000004 00000002 00000001 61 00000005",
         DmTruncated},
        {"same id twice, other types",
         "00000001 00000001 00000001 00000000 00000002 00000001 00000001 78", DmDuplicateId},
        {"duplicate reported before type 0",
         "00000001 00000001 00000001 00000000 00000000 00000001", DmDuplicateId},
        {"unknown type reported before duplicate",
         "00000001 00000001 00000001 00000000 00000005 00000001", DmUnknownType},
        {"valid fields then a cut one", "00000002 00000002 00000001 61 00000001 00000001 00000000",
         DmTruncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMap map(FromHex(c.fields));
        EXPECT_EQ(map.parseResult, c.result);
        // Whatever failed, no table is left behind, so the valid fields parsed before the failure
        // are gone too.
        EXPECT_EQ(map->table, nullptr);
        int64_t value = 0;
        EXPECT_EQ(DataMap_GetInt64(map.get(), 1, &value), DmNotFound);
    }
}

TEST(DataMapWireTest, SerializeRefusesMapsThatCannotBeFramed) {
    // The lengths are claimed, never read: measuring fails before anything is copied.
    struct Case {
        const char* name;
        int32_t secondLength;
    };
    // Each string field measures 12 + length. Two INT32_MAX strings total 2 * (2^31 + 11) = 2^32 +
    // 22, which wraps. With INT32_MAX - 26 the total is (2^31 + 11) + (2^31 - 15) = 2^32 - 4, and
    // adding the length word reaches 2^32.
    const Case cases[] = {
        {"total wraps 32 bits", INT32_MAX},
        {"total + 4 would wrap", INT32_MAX - 26},  // total is exactly 2^32 - 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMap map;
        // Each one-byte buffer belongs to the map once set and is released when TestMap is
        // destroyed.
        ASSERT_EQ(
            DataMap_SetString(map.get(), 1, static_cast<char*>(std::malloc(1)), INT32_MAX, false),
            DmSuccess);
        ASSERT_EQ(DataMap_SetString(map.get(), 2, static_cast<char*>(std::malloc(1)),
                                    c.secondLength, false),
                  DmSuccess);
        // Non-null starting values show that a refusal resets both outputs.
        char* buffer = reinterpret_cast<char*>(1);
        uint32_t length = 1;
        EXPECT_EQ(DataMap_Serialize(map.get(), &buffer, &length), DmTooLarge);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0u);
    }
}

}  // namespace
