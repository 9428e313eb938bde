// What the DataMap never exercises: key and value sizes that need padding, overwriting a key,
// and a cleared table being used again.
#include "lib/hashMap/hashMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr pass the table to HashMap_Destroy when a test ends or an ASSERT returns.
struct HashMapDeleter {
    void operator()(HashMap* map) const { HashMap_Destroy(map); }
};
using HashMapPtr = std::unique_ptr<HashMap, HashMapDeleter>;

// 3 bytes, which pads to 4 in a slot. Value's 5 bytes pad to 8.
struct Key {
    char bytes[3];
};
struct Value {
    char bytes[5];
};

// Iteration callback that records the first byte of each visited value in the vector passed as
// context.
void CollectValue(const void* /*key*/, void* value, void* context) {
    Value copy;
    std::memcpy(&copy, value, sizeof copy);
    static_cast<std::vector<char>*>(context)->push_back(copy.bytes[0]);
}

TEST(HashMapTest, PadsKeysAndValuesToWords) {
    // The first two arguments multiply to the slot count, 4 * 2 = 8. Each slot places the key at
    // offset 8 and the value at offset 12, giving 8 + 4 + 8 = 20 bytes.
    HashMapPtr map(HashMap_Alloc(4, 2, sizeof(Key), sizeof(Value)));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->capacity, 8u);
    EXPECT_EQ(map->keyOffset, 8u);
    EXPECT_EQ(map->valueOffset, 12u);
    EXPECT_EQ(map->slotSize, 20u);

    // Enough keys to grow the table three times; every value must survive the moves intact.
    for (char i = 0; i < 20; ++i) {
        Key key{{'k', i, 0}};
        Value value{{i, 1, 2, 3, 4}};
        ASSERT_TRUE(HashMap_Insert(map.get(), &key, &value));
    }
    EXPECT_EQ(map->count, 20u);
    // Three doublings take the capacity from 8 through 16 and 32 to 64.
    EXPECT_EQ(map->capacity, 64u);
    for (char i = 0; i < 20; ++i) {
        Key key{{'k', i, 0}};
        void* found = HashMap_Lookup(map.get(), &key);
        ASSERT_NE(found, nullptr);
        Value expected{{i, 1, 2, 3, 4}};
        EXPECT_EQ(std::memcmp(found, &expected, sizeof expected), 0);
    }
    // Differs from key 0 only in its last byte, so a lookup must compare every key byte.
    Key absent{{'k', 0, 1}};
    EXPECT_EQ(HashMap_Lookup(map.get(), &absent), nullptr);
}

TEST(HashMapTest, InsertingAPresentKeyOverwritesItsValue) {
    HashMapPtr map(HashMap_Alloc(2, 2, sizeof(Key), sizeof(Value)));
    Key key{{'a', 'b', 'c'}};
    Value first{{1}};
    Value second{{2}};
    ASSERT_TRUE(HashMap_Insert(map.get(), &key, &first));
    // The second insert replaces the stored value and leaves count at 1.
    ASSERT_TRUE(HashMap_Insert(map.get(), &key, &second));
    EXPECT_EQ(map->count, 1u);
    EXPECT_EQ(std::memcmp(HashMap_Lookup(map.get(), &key), &second, sizeof second), 0);
}

TEST(HashMapTest, ClearingIterationEmptiesTheTableForReuse) {
    HashMapPtr map(HashMap_Alloc(4, 2, sizeof(Key), sizeof(Value)));
    for (char i = 0; i < 5; ++i) {
        Key key{{i, i, i}};
        Value value{{i}};
        ASSERT_TRUE(HashMap_Insert(map.get(), &key, &value));
    }
    std::vector<char> visited;
    // true empties the table after visiting the entries, so count falls to 0.
    HashMap_Iterate(map.get(), CollectValue, true, &visited);
    EXPECT_EQ(visited.size(), 5u);
    EXPECT_EQ(map->count, 0u);

    visited.clear();
    // Nothing is left to visit, and the cleared table still accepts new keys.
    HashMap_Iterate(map.get(), CollectValue, false, &visited);
    EXPECT_TRUE(visited.empty());
    Key key{{1, 1, 1}};
    EXPECT_EQ(HashMap_Lookup(map.get(), &key), nullptr);
    Value value{{7}};
    ASSERT_TRUE(HashMap_Insert(map.get(), &key, &value));
    EXPECT_EQ(map->count, 1u);
}

TEST(HashMapTest, RefusesTablesWithoutSlots) {
    // A zero in either of the first two arguments gives no slots. 2^16 * 2^16 is 2^32 slots, which
    // is refused too.
    EXPECT_EQ(HashMap_Alloc(0, 2, 4, 8), nullptr);
    EXPECT_EQ(HashMap_Alloc(16, 0, 4, 8), nullptr);
    EXPECT_EQ(HashMap_Alloc(1u << 16, 1u << 16, 4, 8), nullptr);  // 2^32 slots
}

}  // namespace
