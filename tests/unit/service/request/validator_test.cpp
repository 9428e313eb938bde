/*
 * Checks GetResourceName, which keeps the directory part of a rooted path, and
 * GetResourceDirectory, which joins a root and a name.
 */
#include "service/request/validator.h"

#include <gtest/gtest.h>

namespace Tessary {
namespace {

// A single component is its own name: /a gives /a, while /a/b and /a/ both give /a; unrooted and
// empty paths give an empty name.
TEST(GetResourceNameTest, DirectoryPartOfThePath) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"", ""},       {"/", ""},         {"a/b", ""},        {"/a", "/a"}, {"/a/", "/a"},
        {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"/a/b/c", "/a/b"}, {"//", "/"},  {"/a/b.json", "/a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetResourceName(c.path), c.name) << c.path;
}

TEST(GetResourceDirectoryTest, JoinsWithoutDoubledSlash) {
    EXPECT_EQ(GetResourceDirectory("/r/", "/a"), "/r/a");
    EXPECT_EQ(GetResourceDirectory("/", "/a/b"), "/a/b");
    EXPECT_EQ(GetResourceDirectory("/r", "/a"), "/r/a");
}

}  // namespace
}  // namespace Tessary
