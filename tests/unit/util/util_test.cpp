/*
 * Unit tests for the util helpers: SHA-256 digests checked as hex strings, host-path prefixing
 * driven by the TESSAD_ROOT environment variable, Str_Snprintf truncation, and the
 * process-stopping Panic and UTIL_VERIFY. ScopedRoot changes TESSAD_ROOT for a single block and
 * restores it on exit, so each block in the host-path test sees only its own setting.
 */
#include "platform/util/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "platform/plinth/stringUtil.h"

namespace {

// A failed hash returns "<failed>", so it shows up as a mismatch rather than a crash; 32 digest
// bytes become 64 hex characters.
std::string Sha256Hex(const std::string& text) {
    uint8_t digest[32];
    if (!CryptoHash_ComputeSHA256(text.data(), text.size(), digest))
        return "<failed>";
    return Plinth::StringUtil::HexEncode(digest, sizeof digest);
}

TEST(CryptoHashTest, Sha256MatchesTheStandardsVectors) {
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Sets or clears TESSAD_ROOT for one scope and puts back what was there.
class ScopedRoot {
  public:
    // The old value is saved before changing anything, so the destructor can restore it, or unset
    // the variable if it was never set.
    explicit ScopedRoot(const char* value) {
        if (const char* old = std::getenv("TESSAD_ROOT"))
            previous = old;
        if (value != nullptr) {
            ::setenv("TESSAD_ROOT", value, 1);
        } else {
            ::unsetenv("TESSAD_ROOT");
        }
    }
    ~ScopedRoot() {
        if (previous) {
            ::setenv("TESSAD_ROOT", previous->c_str(), 1);
        } else {
            ::unsetenv("TESSAD_ROOT");
        }
    }

  private:
    std::optional<std::string> previous;
};

TEST(HostPathTest, PrefixesTheRootOnlyWhenSet) {
    {
        ScopedRoot root(nullptr);
        EXPECT_EQ(Util_HostPath("/var/run/tessad.sock"), "/var/run/tessad.sock");
    }
    {
        ScopedRoot root("/tmp/instance-1");
        // The root goes straight in front of the absolute path, with no separator added.
        EXPECT_EQ(Util_HostPath("/var/run/tessad.sock"), "/tmp/instance-1/var/run/tessad.sock");
        EXPECT_EQ(Util_HostPath("/etc/corvane/tessad/config.xml"),
                  "/tmp/instance-1/etc/corvane/tessad/config.xml");
    }
}

// "abcdef-42" is 9 characters: a size of 10 fits it with its terminator, 9 keeps 8 characters, 6
// keeps 5, and 1 keeps only the terminator. The return value is 9 each time.
TEST(SnprintfTest, TruncatesTerminatesAndReportsTheFullLength) {
    struct Case {
        size_t size;
        const char* expected;
    };
    for (const Case& c : {Case{64, "abcdef-42"}, Case{10, "abcdef-42"}, Case{9, "abcdef-4"},
                          Case{6, "abcde"}, Case{1, ""}}) {
        char buffer[64];
        // Prefilling with 'z' makes a missing terminator show up as trailing z's.
        std::fill(std::begin(buffer), std::end(buffer), 'z');
        EXPECT_EQ(Str_Snprintf(buffer, c.size, "%s-%d", "abcdef", 42), 9) << c.size;
        EXPECT_STREQ(buffer, c.expected) << c.size;
    }
}

TEST(PanicDeathTest, StopsTheProcessWithTheVerifyMessage) {
    // The threadsafe style re-runs the test binary for each death check instead of relying on a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Panic("VERIFY %s:%d \n", "apps/tessad/service/Request", 42),
                 "VERIFY apps/tessad/service/Request:42 ");
    // UTIL_VERIFY supplies its own line number, so only digits are matched.
    EXPECT_DEATH(UTIL_VERIFY(1 + 1 == 3, "apps/tessad/service/Slowman"),
                 "VERIFY apps/tessad/service/Slowman:[0-9]+");
    UTIL_VERIFY(1 + 1 == 2, "apps/tessad/service/Slowman");  // a holding check does nothing
}

}  // namespace
