/*
 * Exercises StoreObject, a view over a parsed JSON document. GetValue fills an int64 or a string
 * only when the member has that JSON type, and otherwise leaves the output as it was. GetSubObject
 * descends through one or two member names to a nested object. GetSubObjectInstances returns the
 * object elements of an array member in array order. Any lookup that meets the wrong shape gives
 * false, a null pointer or an empty list, never an error.
 */
#include "platform/configstore/storeObject.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using VarnConfigStore::ConfigStoreObjectId;
using VarnConfigStore::FilterSpecObject;
using VarnConfigStore::kEmptyString;
using VarnConfigStore::StoreObject;
using VarnConfigStore::SubObjectId;

// Builds the filter that the instance lookup takes, with the array member as the identifier's
// first string, which Name returns.
std::shared_ptr<FilterSpecObject> Instances(const std::string& member) {
    return std::make_shared<FilterSpecObject>(
        ConfigStoreObjectId(member, kEmptyString, kEmptyString, ""));
}

TEST(StoreObjectTest, IntegerValues) {
    // max is INT64_MAX and tooBig is one past it, so the edge of a signed 64-bit read is tested
    // exactly. The other members cover each remaining JSON type.
    const StoreObject object(json::parse(R"({
        "small": 123, "negative": -5, "max": 9223372036854775807,
        "tooBig": 9223372036854775808, "fraction": 1.5, "text": "123",
        "flag": true, "nothing": null, "list": [1], "object": {"a": 1}})"));
    struct Case {
        const char* name;
        bool found;
        int64_t value;
    };
    const Case cases[] = {
        {"small", true, 123}, {"negative", true, -5}, {"max", true, INT64_MAX},
        {"tooBig", false, 0}, {"fraction", false, 0}, {"text", false, 0},
        {"flag", false, 0},   {"nothing", false, 0},  {"list", false, 0},
        {"object", false, 0}, {"absent", false, 0},
    };
    for (const Case& c : cases) {
        // 7 is a sentinel that must survive every failed read.
        int64_t value = 7;
        EXPECT_EQ(object.GetValue(c.name, value), c.found) << c.name;
        EXPECT_EQ(value, c.found ? c.value : 7) << c.name << ": a failed read leaves the value";
    }
}

TEST(StoreObjectTest, StringValues) {
    const StoreObject object(
        json::parse(R"({"url": "ds:///x", "empty": "", "number": 5, "list": ["a"]})"));
    std::string value = "unchanged";
    EXPECT_TRUE(object.GetValue("url", value));
    EXPECT_EQ(value, "ds:///x");
    EXPECT_TRUE(object.GetValue("empty", value));
    EXPECT_EQ(value, "");
    value = "unchanged";
    for (const char* name : {"number", "list", "absent"}) {
        EXPECT_FALSE(object.GetValue(name, value)) << name;
        EXPECT_EQ(value, "unchanged") << name;
    }
}

TEST(StoreObjectTest, SubObjects) {
    const StoreObject object(json::parse(
        R"({"service": {"cache_size": 1, "tier": {"level": 2}}, "list": [{}], "text": "x"})"));

    // An empty second string asks for the top-level member alone. A non-empty one descends one
    // more level inside it.
    auto service = object.GetSubObject(SubObjectId("service", ""));
    ASSERT_NE(service, nullptr);
    int64_t value = 0;
    EXPECT_TRUE(service->GetValue("cache_size", value));
    EXPECT_EQ(value, 1);

    auto tier = object.GetSubObject(SubObjectId("service", "tier"));
    ASSERT_NE(tier, nullptr);
    EXPECT_TRUE(tier->GetValue("level", value));
    EXPECT_EQ(value, 2);

    // Each of these misses yields null: an absent member, an array, a string, a number where an
    // object was expected, and an absent inner member.
    EXPECT_EQ(object.GetSubObject(SubObjectId("absent", "")), nullptr);
    EXPECT_EQ(object.GetSubObject(SubObjectId("list", "")), nullptr);
    EXPECT_EQ(object.GetSubObject(SubObjectId("text", "")), nullptr);
    EXPECT_EQ(object.GetSubObject(SubObjectId("service", "cache_size")), nullptr);
    EXPECT_EQ(object.GetSubObject(SubObjectId("service", "absent")), nullptr);
}

TEST(StoreObjectTest, InstancesAreTheObjectElementsInOrder) {
    const StoreObject object(json::parse(R"({"repositories": [
        {"url": "ds:///first", "type": "SHARED_DATASTORE"}, "stray", 5, {"url": "/second"}]})"));
    // The string and number elements are skipped, so only the two objects come back, in the order
    // they appear.
    auto instances = object.GetSubObjectInstances(Instances("repositories"));
    ASSERT_EQ(instances.size(), 2u);
    std::string url;
    std::string type;
    EXPECT_TRUE(instances[0]->GetValue("url", url));
    EXPECT_EQ(url, "ds:///first");
    EXPECT_TRUE(instances[0]->GetValue("type", type));
    EXPECT_EQ(type, "SHARED_DATASTORE");
    EXPECT_TRUE(instances[1]->GetValue("url", url));
    EXPECT_EQ(url, "/second");
    // Elements are read independently: the second has no type even though the first does.
    EXPECT_FALSE(instances[1]->GetValue("type", type));
}

TEST(StoreObjectTest, NoInstances) {
    const StoreObject object(
        json::parse(R"({"repositories": {"url": "ds:///x"}, "empty": [], "text": "x"})"));
    // An object member, an empty array, a string and an absent member all give no instances, and
    // so does a null filter.
    for (const char* member : {"repositories", "empty", "text", "absent"}) {
        EXPECT_TRUE(object.GetSubObjectInstances(Instances(member)).empty()) << member;
    }
    EXPECT_TRUE(object.GetSubObjectInstances(nullptr).empty());
}

TEST(StoreObjectTest, ANonObjectDocumentHasNoMembers) {
    // The root is an array, so the object inside it is never consulted for members.
    const StoreObject object(json::parse(R"(["service", {"service": {}}])"));
    int64_t value = 0;
    EXPECT_FALSE(object.GetValue("service", value));
    EXPECT_EQ(object.GetSubObject(SubObjectId("service", "")), nullptr);
    EXPECT_TRUE(object.GetSubObjectInstances(Instances("service")).empty());
}

}  // namespace
