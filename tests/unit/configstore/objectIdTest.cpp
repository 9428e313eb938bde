/*
 * Checks how ConfigStoreObjectId turns its strings into a key and a name. ToKey joins the given
 * strings with slashes and keeps empty ones as empty segments. Name returns the first string.
 */
#include "platform/configstore/objectId.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using VarnConfigStore::ConfigStoreObjectId;
using VarnConfigStore::kEmptyString;

TEST(ConfigStoreObjectIdTest, KeyJoinsTheStrings) {
    EXPECT_EQ(ConfigStoreObjectId("tessary", "system", "varn").ToKey(), "tessary/system/varn");
    EXPECT_EQ(ConfigStoreObjectId("repositories", kEmptyString, kEmptyString, "").ToKey(),
              "repositories///");
}

// Keys are the database's primary key: two different identifiers must never share one.
TEST(ConfigStoreObjectIdTest, DistinctIdentifiersHaveDistinctKeys) {
    // Several rows would merge under a plain slash join, such as "a/b","c","d" against
    // "a","b/c","d", or a trailing "" against a trailing slash. Percent signs are mixed in as
    // well, and every key must still differ.
    const ConfigStoreObjectId ids[] = {
        {"a/b", "c", "d"},   {"a", "b/c", "d"},   {"a", "b", "c/d"}, {"a", "b", "c", "d"},
        {"a", "b", "c", ""}, {"a%2Fb", "c", "d"}, {"a", "b", "c"},   {"a", "b", "c/"},
        {"", "", ""},        {"", "", "", ""},    {"a%", "b", "c"},  {"a", "%b", "c"},
    };
    std::set<std::string> keys;
    // insert returns false on a repeat, and the message then names the key that was already taken.
    for (const auto& id : ids)
        EXPECT_TRUE(keys.insert(id.ToKey()).second) << id.ToKey();
}

TEST(ConfigStoreObjectIdTest, NameIsTheFirstString) {
    EXPECT_EQ(ConfigStoreObjectId("repositories", kEmptyString, kEmptyString, "").Name(),
              "repositories");
    EXPECT_EQ(ConfigStoreObjectId("tessary", "system", "varn").Name(), "tessary");
}

}  // namespace
