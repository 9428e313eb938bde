// key = "value" files: what parses, what is refused, and the bounded read.
#include "platform/util/keyValueFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

using Entries = std::map<std::string, std::string>;

// One parse input, whether Util_ParseKeyValues should accept it, and the map it should yield; the
// map is only compared on success.
struct ParseCase {
    const char* text;
    bool ok;
    Entries entries;
};

// Accepted cases show that blank lines, '#' comments, surrounding spaces and CRLF endings are
// skipped, a repeated key keeps its last value, and a value may hold '='; refused cases cover
// unquoted, unterminated, inner-quoted values, empty keys and keys with spaces.
TEST(KeyValueFileTest, ParsesWellFormedLinesAndRefusesTheRest) {
    const ParseCase cases[] = {
        {"", true, {}},
        {"a = \"1\"\n", true, {{"a", "1"}}},
        {"  a=\"x y\"  \r\n\n# comment\nb.c-d_e =  \"\"", true, {{"a", "x y"}, {"b.c-d_e", ""}}},
        {"a = \"1\"\na = \"2\"\n", true, {{"a", "2"}}},
        {"a = \"/path/with = sign\"", true, {{"a", "/path/with = sign"}}},
        {"a = 1\n", false, {}},
        {"a = \"unterminated\n", false, {}},
        {"a = \"x\"y\"\n", false, {}},
        {"= \"x\"\n", false, {}},
        {"a b = \"x\"\n", false, {}},
        {"just words\n", false, {}},
    };
    for (const ParseCase& c : cases) {
        Entries entries;
        std::string error;
        // A fresh map and error per case keep one case's leftovers from hiding another's failure;
        // every refusal must name a "line ".
        EXPECT_EQ(Util_ParseKeyValues(c.text, entries, error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(entries, c.entries) << c.text;
        else
            EXPECT_NE(error.find("line "), std::string::npos) << c.text;
    }
}

// Whatever Util_FormatKeyValues writes must parse back unchanged, so it refuses values holding a
// quote or newline and keys with a space.
TEST(KeyValueFileTest, FormattedTextParsesBackAndUnwritableValuesAreRefused) {
    Entries entries{{"name", "vm 1"}, {"socket", "/run/vm.sock"}};
    std::string text, error;
    ASSERT_TRUE(Util_FormatKeyValues(entries, text));
    Entries back;
    ASSERT_TRUE(Util_ParseKeyValues(text, back, error)) << error;
    EXPECT_EQ(back, entries);
    EXPECT_FALSE(Util_FormatKeyValues({{"k", "a\"b"}}, text));
    EXPECT_FALSE(Util_FormatKeyValues({{"k", "a\nb"}}, text));
    EXPECT_FALSE(Util_FormatKeyValues({{"bad key", "v"}}, text));
}

// Writing "abc" over "0123456789" must leave exactly "abc", and no ".tmp" file may remain
// afterwards.
TEST(KeyValueFileTest, ReplaceThenReadWithinTheBound) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why pattern then serves as the directory
    // path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::string path = pattern + "/file";
    ASSERT_EQ(Util_ReplaceFile(path, "0123456789"), 0);
    ASSERT_EQ(Util_ReplaceFile(path, "abc"), 0);
    std::string content;
    // A limit equal to the size (3) is accepted; a limit of 2 gives EFBIG.
    EXPECT_EQ(Util_ReadSmallFile(path, 3, content), 0);
    EXPECT_EQ(content, "abc");
    EXPECT_EQ(Util_ReadSmallFile(path, 2, content), EFBIG);
    EXPECT_EQ(Util_ReadSmallFile(pattern, 100, content), EINVAL) << "a directory";
    EXPECT_EQ(Util_ReadSmallFile(pattern + "/missing", 100, content), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::filesystem::remove_all(pattern);
}

}  // namespace
