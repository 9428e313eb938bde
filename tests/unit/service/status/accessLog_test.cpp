/*
 * Checks FormatLine, which renders one access-log Entry as a single line of space-separated fields
 * ending in a newline.
 */
#include "service/status/accessLog.h"

#include <gtest/gtest.h>

#include <string>

namespace Tessary::AccessLog {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T12:00:05.000042Z
const auto kEnd = std::chrono::system_clock::time_point(1772366405000042us);

TEST(AccessLogTest, OneLineWithThePathLastAndEscaped) {
    struct Case {
        std::string what;
        Entry entry;
        std::string line;
    };
    // Durations print as seconds with six decimals, 85us as 0.000085 and 2000001us as 2.000001. A
    // newline in the path becomes the two characters backslash and n, an empty path prints -, and
    // a missing Peer prints - for both pid and uid.
    const Case cases[] = {
        {"served",
         {kEnd, Peer{1234, 1000}, Statistics::Outcome::kServedFromCache, 19, 85us, "/a/x"},
         "2026-03-01T12:00:05.000042Z pid=1234 uid=1000 outcome=served_from_cache bytes=19 "
         "duration=0.000085 path=/a/x\n"},
        {"client text cannot start a line or hide a field",
         {kEnd, Peer{1, 0}, Statistics::Outcome::kRefused, 0, 2000001us,
          "/a/x\n2026 pid=9 outcome=served"},
         "2026-03-01T12:00:05.000042Z pid=1 uid=0 outcome=refused bytes=0 duration=2.000001 "
         "path=/a/x\\n2026 pid=9 outcome=served\n"},
        {"no path, no peer",
         {kEnd, std::nullopt, Statistics::Outcome::kMalformed, 0, 0us, ""},
         "2026-03-01T12:00:05.000042Z pid=- uid=- outcome=malformed bytes=0 duration=0.000000 "
         "path=-\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatLine(c.entry), c.line) << c.what;
}

}  // namespace
}  // namespace Tessary::AccessLog
