#include "service/request/resourcePath.h"

#include <gtest/gtest.h>

namespace Tessary {
namespace {

// Every spelling of a path that the service would serve as the same resource has one form, the
// one its rules are matched against; a trailing slash, which names a directory's metadata file,
// is a resource of its own and stays.
TEST(ResourcePathTest, EachSpellingOfAServedPathHasOneForm) {
    struct Case {
        const char* path;
        const char* canonical;
    } cases[] = {
        {"/d/f", "/d/f"},     {"//d/f", "/d/f"},  {"/d//f", "/d/f"},
        {"///d///f", "/d/f"}, {"/d/f/", "/d/f/"}, {"/d/f//", "/d/f/"},
        {"//", "/"},          {"/", "/"},         {"/a.b/..c", "/a.b/..c"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(IsPathAllowed(c.path)) << c.path;
        EXPECT_EQ(CanonicalResourcePath(c.path), c.canonical) << c.path;
    }
}

TEST(ResourcePathTest, PathsThatClimbLoopOrHideANulAreNotAllowed) {
    using namespace std::string_view_literals;
    for (std::string_view path : {"d/f"sv, ""sv, "/./d/f"sv, "/d/./f"sv, "/d/../f"sv, "/d/f/."sv,
                                  "/d/.."sv, "/d/\0f"sv, "/d/.//f"sv}) {
        EXPECT_FALSE(IsPathAllowed(path)) << path;
    }
}

}  // namespace
}  // namespace Tessary
