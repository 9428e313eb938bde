/*
 * Exercises CacheIndex, a list of names kept in order of use that can also find a name directly.
 * PushFront puts a name at the front, PushBack appends an entry built by Detach, MoveToFront and
 * Remove report whether the name was there, and Back is the least recently used end. The second
 * test runs 20000 names through growth, removal of every other one and Clear, then checks that the
 * index still works.
 */
#include "service/cache/cacheIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tessary {
namespace {

using Names = std::vector<std::string>;

TEST(CacheIndexTest, KeepsTheOrderOfUseAndFindsEachName) {
    CacheIndex index;
    index.PushFront("b");
    index.PushFront("a");
    // PushFront prepends and PushBack appends, which gives the order a, b, c.
    index.PushBack(CacheIndex::Detach("c"));
    EXPECT_EQ(index.Names(), (Names{"a", "b", "c"}));
    EXPECT_EQ(index.Back(), "c");

    EXPECT_TRUE(index.MoveToFront("c"));
    // A name that is not present returns false and leaves the order unchanged.
    EXPECT_FALSE(index.MoveToFront("d"));
    EXPECT_EQ(index.Names(), (Names{"c", "a", "b"}));
    EXPECT_EQ(index.Back(), "b");

    EXPECT_TRUE(index.Remove("a"));
    EXPECT_FALSE(index.Remove("a"));
    EXPECT_FALSE(index.Contains("a"));
    EXPECT_TRUE(index.Contains("c"));
    EXPECT_EQ(index.Names(), (Names{"c", "b"}));

    EXPECT_TRUE(index.Remove("b"));
    EXPECT_TRUE(index.Remove("c"));
    EXPECT_TRUE(index.Empty());
    EXPECT_TRUE(index.Names().empty());
    // With one name left, it is both the front and the back.
    index.PushFront("e");
    EXPECT_EQ(index.Back(), "e");
}

TEST(CacheIndexTest, ManyNamesThroughGrowthRemovalAndClear) {
    constexpr int kCount = 20000;
    CacheIndex index;
    for (int i = 0; i < kCount; ++i)
        index.PushFront(std::string(64, 'f') + "-" + std::to_string(i));
    ASSERT_EQ(index.Size(), static_cast<size_t>(kCount));
    // Removing the even numbers leaves the odd ones. The front is the last name pushed (19999,
    // which is odd) and the back is the oldest survivor, 1.
    for (int i = 0; i < kCount; i += 2)
        EXPECT_TRUE(index.Remove(std::string(64, 'f') + "-" + std::to_string(i)));
    EXPECT_EQ(index.Size(), static_cast<size_t>(kCount / 2));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(index.Contains(std::string(64, 'f') + "-" + std::to_string(i)), i % 2 == 1) << i;
    EXPECT_EQ(index.Back(), std::string(64, 'f') + "-1");
    EXPECT_EQ(index.Names().front(), std::string(64, 'f') + "-" + std::to_string(kCount - 1));

    index.Clear();
    EXPECT_TRUE(index.Empty());
    EXPECT_FALSE(index.Contains(std::string(64, 'f') + "-1"));
    index.PushBack(CacheIndex::Detach("again"));
    EXPECT_EQ(index.Names(), Names{"again"});
}

}  // namespace
}  // namespace Tessary
