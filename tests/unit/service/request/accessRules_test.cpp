#include "service/request/accessRules.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Tessary::AccessRules {
namespace {

using namespace std::chrono_literals;

const Plinth::Service::Logger& TestLogger() {
    static Plinth::Service::StaticLogger logger("AccessRulesTest");
    return *logger;
}

// What the rule check logs during one call: every line goes to one file for the whole test
// program, and a watch reads back only what was added after it was made.
class LogWatch {
  public:
    LogWatch() : start(CurrentSize()) {}

    std::string Text() const {
        Plinth::Service::FlushLogs();
        std::ifstream file(LogFile(), std::ios::binary);
        file.seekg(static_cast<std::streamoff>(start));
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // The first line holding `text`, or an empty string.
    std::string LineWith(std::string_view text) const {
        std::istringstream lines(Text());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(text) != std::string::npos)
                return line;
        }
        return "";
    }

  private:
    static const std::filesystem::path& LogFile() {
        static const std::filesystem::path file = [] {
            std::filesystem::path path = testing::TempDir() + "accessRules_test.log";
            std::ofstream(path, std::ios::trunc);
            Plinth::Service::ConfigureLogSinks(path.string());
            return path;
        }();
        return file;
    }

    static uintmax_t CurrentSize() {
        Plinth::Service::FlushLogs();
        return std::filesystem::file_size(LogFile());
    }

    uintmax_t start;
};

std::string Repeated(std::string_view text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

std::chrono::nanoseconds ProcessCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(SplitRulesTest, SeparatorsNeverYieldEmptyRules) {
    struct Case {
        const char* text;
        std::vector<std::string> rules;
    } cases[] = {
        {"", {}},           {";;;", {}},
        {"a", {"a"}},       {"a;;b;", {"a", "b"}},
        {";;/x;;", {"/x"}}, {" a ; b", {" a ", " b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitRules(c.text), c.rules) << '"' << c.text << '"';
}

TEST(IsAccessAllowedTest, RuleCombinations) {
    struct Case {
        const char* path;
        const char* grant;
        const char* deny;
        bool allowed;
    } cases[] = {
        {"/a/x", "", "", true},
        {"/a/x", "/a/.*", ".*", true},  // grant carves an exception out of deny
        {"/b/x", "/a/.*", ".*", false},
        {"/a/b.bin", ".*\\.txt", "", true},  // grant rules alone never refuse
        {"/a/b", "", "/a", true},            // rules match the whole path only
        {"/a/b", "", "/a/b", false},
        {"/a/b", "", "/a/(;.*", false},  // the invalid rule is skipped, the next refuses
        {"/A/b", "", "/a/.*", true},     // case-sensitive
        {"/x", "", ";;/x;;", false},
        {"/a/b", "/a/(", "", true},  // an invalid grant rule grants nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAccessAllowed(c.path, c.grant, c.deny, TestLogger()), c.allowed)
            << c.path << " grant=" << c.grant << " deny=" << c.deny;
    }
}

// A thread keeps the rules it compiled: answers and warnings must not depend on whether a rule
// was compiled for this request or an earlier one, nor on how many other rules came between.
TEST(IsAccessAllowedTest, RulesSeenBeforeGiveTheSameAnswersAndWarnings) {
    std::string manyOthers;
    for (int i = 0; i < 200; ++i)
        manyOthers += "/other" + std::to_string(i) + "/.*;";
    const std::string costly = "/(a*)\\1*\\1*\\1*b";
    const std::string costlyPath = "/" + std::string(3000, 'a') + "cb";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        LogWatch log;
        EXPECT_TRUE(IsAccessAllowed("/a/x", "/a/.*", ".*", TestLogger()));
        EXPECT_FALSE(IsAccessAllowed("/b/x", "/a/.*", ".*", TestLogger()));
        EXPECT_FALSE(IsAccessAllowed("/a/b", "", "/a/(;/a/b", TestLogger()));
        EXPECT_NE(log.LineWith("Syntax error in deny rule /a/(:"), "") << log.Text();
        // The match last, behind more rules than a thread keeps compiled.
        EXPECT_FALSE(IsAccessAllowed("/b/x", manyOthers + "/a/.*", ".*", TestLogger()));
        EXPECT_TRUE(IsAccessAllowed("/other199/x", manyOthers, ".*", TestLogger()));
        EXPECT_TRUE(IsAccessAllowed("/other0/x", manyOthers, ".*", TestLogger()));
        // A rule abandoned once is tried, and abandoned, again: it fails closed every time.
        LogWatch costlyLog;
        EXPECT_FALSE(IsAccessAllowed(costlyPath, "", costly, TestLogger()));
        EXPECT_NE(costlyLog.LineWith("Abandoned matching deny rule"), "") << costlyLog.Text();
    }
}

enum class Expected { kMatches, kNoMatch, kInvalid };

// Expectations as the ECMAScript grammar gives them, checked against the standard library's
// regex_match (the two lines marked otherwise excepted).
TEST(IsAccessAllowedTest, RulesKeepTheirEcmaScriptMeaning) {
    using enum Expected;
    struct Case {
        std::string rule;
        std::string path;
        Expected expected;
    } cases[] = {
        // prefixes and suffixes
        {"/a/.*", "/a/b/c", kMatches},
        {"/a/.*", "/b/a/", kNoMatch},
        {".*\\.txt", "/x/y.txt", kMatches},
        {".*\\.txt", "/x/y.txtz", kNoMatch},
        {"/a\\.b", "/axb", kNoMatch},
        // classes, counted repeats, lazy repeats
        {"/[a-z]+/[0-9]{2,3}", "/abc/123", kMatches},
        {"/[a-z]+/[0-9]{2,3}", "/abc/1234", kNoMatch},
        {"/a{2}", "/aa", kMatches},
        {"/a{2,}", "/aaaa", kMatches},
        {"/[^/]+", "/a/b", kNoMatch},
        {"/[\\]a\\-]+", "/]-a", kMatches},
        {"/[\\/]+", "///", kMatches},
        {"/a*?b", "/aab", kMatches},
        // alternation is tried until the whole path matches
        {"/(foo|bar)/x", "/bar/x", kMatches},
        {"/(foo|bar)/x", "/baz/x", kNoMatch},
        {"a|ab", "ab", kMatches},
        {"(a|ab)(c|bcd)", "abcd", kMatches},
        // class escapes and escaped delimiters
        {"/\\d+", "/123", kMatches},
        {"/\\d+", "/12a", kNoMatch},
        {"/\\w+", "/ab_9", kMatches},
        {"/\\w+", "/ab-9", kNoMatch},
        {"/\\D\\S\\W", "/a a", kNoMatch},
        {"/a\\sb", "/a\tb", kMatches},
        {"\\/a\\/b", "/a/b", kMatches},
        {"\\/\\.\\*", "/.*", kMatches},
        {"/\\$", "/$", kMatches},
        {"/\\x41\\u0042", "/AB", kMatches},
        {"/\\t\\f\\v", "/\t\f\v", kMatches},
        {"/[\\b]", "/\b", kMatches},
        // anchors, word boundaries, line ends
        {"^/a/b$", "/a/b", kMatches},
        {"^/a/b$", "/a/bc", kNoMatch},
        {"/a$", "/a\n", kNoMatch},
        {"/\\bfoo\\b.*", "/foo/x", kMatches},
        {"/.*\\Bfoo", "/xfoo", kMatches},
        {"/a.b", "/a\nb", kNoMatch},
        {"/a.b", "/a\rb", kNoMatch},
        {"/a.b", "/a\tb", kMatches},
        {"/[^x]b", "/\nb", kMatches},
        {"[]", "x", kNoMatch},
        {"[^]", "x", kMatches},
        // case sensitivity
        {"/a", "/A", kNoMatch},
        {"/[A-Z]+", "/abc", kNoMatch},
        // groups, lookahead, back-references
        {"(?:/a)+", "/a/a/a", kMatches},
        {"/(?:)", "/", kMatches},
        {"/(a|)+b", "/aab", kMatches},
        {"/a(?=/b)/b", "/a/b", kMatches},
        {"/a(?=/c)/b", "/a/b", kNoMatch},
        {"/a(?!x).*", "/ay", kMatches},
        {"/a(?!x).*", "/ax", kNoMatch},
        {"/(a+)/\\1", "/aa/aa", kMatches},
        {"/(a+)/\\1", "/aa/a", kNoMatch},
        {"/((a)|b)+\\2", "/abb", kNoMatch},
        // bytes, not characters
        {"/.", "/\xc3\xa9", kNoMatch},
        {"/..", "/\xc3\xa9", kMatches},
        // ECMAScript's meaning, which the standard library's engine does not follow here
        {"/(a)?\\1b", "/b", kMatches},  // a reference to a group that took no part matches ""
        {"/\\cJ", "/\n", kMatches},     // control escape
        // rules that do not compile are skipped
        {"/a/(", "/a/(", kInvalid},
        {"/a\\", "/a", kInvalid},
        {"/[\\d-z]+", "/1-z", kInvalid},
        {"/\\8", "/8", kInvalid},
    };
    for (const Case& c : cases) {
        LogWatch log;
        EXPECT_EQ(IsAccessAllowed(c.path, "", c.rule, TestLogger()), c.expected != kMatches)
            << "rule " << c.rule << " path " << c.path;
        std::string shownRule;
        Plinth::Service::Detail::AppendEscaped(shownRule, c.rule);
        std::string warning = log.LineWith("Syntax error in deny rule " + shownRule + ":");
        EXPECT_EQ(warning != "", c.expected == kInvalid) << c.rule << ": " << log.Text();
    }
}

// The CPU budget is sized for uninstrumented code. Under ThreadSanitizer the same matching takes
// ten times as long, so outcomes that rely on finishing well inside the budget are not checked.
#ifdef __SANITIZE_THREAD__
constexpr bool kBudgetFitsThisBuild = false;
#else
constexpr bool kBudgetFitsThisBuild = true;
#endif
constexpr const char* kSlowBuild = "ThreadSanitizer makes matching too slow for the CPU budget";

// Ordinary rules on the longest paths finish, and give the exact answer, well within the bound.
TEST(IsAccessAllowedTest, OrdinaryRulesOnLongPathsAreNotAbandoned) {
    if (!kBudgetFitsThisBuild)
        GTEST_SKIP() << kSlowBuild;
    const std::string components = Repeated("/ab", 1360);
    struct Case {
        std::string rule;
        std::string path;
        bool matches;
    } cases[] = {
        {"(/[a-z]+)+", components, true},
        {"(?:/[a-z]+)*/x", components, false},
        {"/(?:[^/]+/)*[^/]*", components, true},
        {"(/(a|b)+)+", components, true},
        {"(/(a|b)+)+/c", components, false},
        {".*/ab", components, true},
        {"(.*)/x/.*", components, false},
        {"/a/(.*)\\.txt", "/a/" + std::string(4000, 'b') + ".txt", true},
    };
    for (const Case& c : cases) {
        LogWatch log;
        EXPECT_EQ(IsAccessAllowed(c.path, "", c.rule, TestLogger()), !c.matches) << c.rule;
        EXPECT_EQ(log.LineWith("Abandoned"), "") << c.rule;
    }
}

struct CostlyCase {
    const char* name;
    std::string path;
    std::string grant;
    std::string deny;
    bool allowed;
    // Whose first rule is abandoned: "grant" or "deny"; none when the engine finds the answer.
    const char* abandonedKind;
    // The outcome relies on some rule finishing well inside the budget.
    bool needsUninstrumentedSpeed = false;
};

std::vector<CostlyCase> CostlyCases() {
    // Every case fits in one request: path and rules together within 4092 bytes.
    const std::string as = std::string(3000, 'a') + "cb";  // a 'b' that no rule can reach
    std::string alternatives = "a";
    for (size_t length = 2; length <= 40; ++length)
        alternatives += "|" + std::string(length, 'a');
    // Each rule alone finishes in milliseconds; a request full of them would take seconds.
    const std::string quadraticRules = Repeated("/a*a*b;", 440);
    const std::string optionalGroups = "/a/" + Repeated("(a?)", 200) + std::string(200, 'a') + "b";
    const std::string nestedStars = Repeated("(a*)*", 150) + "b";
    return {
        // Rules that backtracked for a minute: the engine rules them out at once.
        {"DenyOptionalGroups", "/a/" + std::string(1500, 'a'), "", optionalGroups, true, nullptr},
        {"GrantNestedStars", "/" + std::string(3000, 'a'), nestedStars, ".*", false, nullptr},
        // The same with a 'b' in the path, so that only backtracking can tell.
        {"DenyOptionalGroupsReachingB", "/a/" + std::string(1500, 'a') + "b", "", optionalGroups,
         false, "deny"},
        {"GrantNestedStarsReachingB", "/" + std::string(3000, 'a') + "cb", "/" + nestedStars, ".*",
         false, "grant"},
        {"AbandonedGrantAloneRefusesNothing", "/" + std::string(3000, 'a') + "cb",
         "/" + nestedStars, "", true, "grant"},
        {"NestedPlus", "/" + as, "", "/((a+)+)+b", false, "deny"},
        {"DuplicateAlternatives", "/" + as, "", "/(a|a)*b", false, "deny"},
        {"LongAlternation", "/" + as, "", "/(" + alternatives + ")*b", false, "deny"},
        {"RepeatedBackReferences", "/" + as, "", "/(a*)\\1*\\1*\\1*b", false, "deny"},
        {"BackReferencesAlongThePath", "/" + as, "", "/(.*)(.*)(.*)\\3\\2\\1b", false, "deny"},
        {"LookaheadWithNestedStars", "/" + as, "", "/(?=(a*)*b).*", false, "deny"},
        {"FiveHundredGroups", "/" + std::string(2000, 'a') + "cb", "",
         "/" + Repeated("(a?)", 500) + "b", false, "deny"},
        // Frames of 500 groups exhaust the match's memory long before the budget: only that
        // rule is abandoned, and the next one still grants.
        {"MemoryLimitAbandonsOnlyThatRule", "/" + std::string(80, 'a') + "cb",
         "/" + Repeated("(a?)", 500) + "b;/.*", ".*", true, "grant", true},
        {"RuleTooLargeForTheEngine", "/x", "", "/(?:abc){3000}", false, "deny"},
        {"DeeplyNestedGroups", "/" + as, "",
         "/" + Repeated("(", 200) + "a*" + Repeated(")*", 200) + "b", false, "deny"},
        {"ManyGrantRulesEachNearTheLimit", "/" + std::string(1000, 'a') + "cb", quadraticRules,
         ".*", false, "grant"},
        {"ManyDenyRulesEachNearTheLimit", "/" + std::string(1000, 'a') + "cb", "", quadraticRules,
         false, "deny"},
    };
}

// How the warning shows a rule: whole up to 80 characters, else cut with its full length.
std::string ShownRule(const std::string& rule) {
    std::string shown;
    Plinth::Service::Detail::AppendEscaped(shown, rule.substr(0, 80));
    return rule.size() <= 80 ? shown
                             : shown + "... (" + std::to_string(rule.size()) + " characters)";
}

void PrintTo(const CostlyCase& c, std::ostream* out) {
    *out << c.name;
}

class CostlyRulesTest : public testing::TestWithParam<CostlyCase> {};

TEST_P(CostlyRulesTest, FinishWithinTheBoundAndFailClosed) {
    const CostlyCase& c = GetParam();
    if (c.needsUninstrumentedSpeed && !kBudgetFitsThisBuild)
        GTEST_SKIP() << kSlowBuild;
    LogWatch log;
    std::chrono::nanoseconds before = ProcessCpuTime();
    bool allowed = IsAccessAllowed(c.path, c.grant, c.deny, TestLogger());
    std::chrono::nanoseconds cost = ProcessCpuTime() - before;

    EXPECT_EQ(allowed, c.allowed);
    // A regression guard, not a measurement: unbounded matching costs these 20 s and more.
    EXPECT_LT(cost, 1s) << std::chrono::duration<double>(cost).count() << " s";
    EXPECT_EQ(log.LineWith("Syntax error"), "") << "abandoning is not a syntax error";
    std::string warning = log.LineWith("Abandoned matching");
    if (c.abandonedKind == nullptr) {
        EXPECT_EQ(warning, "");
        return;
    }
    std::string kind = c.abandonedKind;
    std::string rule = SplitRules(kind == "grant" ? c.grant : c.deny).front();
    std::string counted = kind == "grant" ? "not matched" : "matched";
    EXPECT_NE(warning.find("Abandoned matching " + kind + " rule " + ShownRule(rule) +
                           ", counted as " + counted + ": "),
              std::string::npos)
        << warning;
}

INSTANTIATE_TEST_SUITE_P(WorstCases, CostlyRulesTest, testing::ValuesIn(CostlyCases()),
                         [](const testing::TestParamInfo<CostlyCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Tessary::AccessRules
