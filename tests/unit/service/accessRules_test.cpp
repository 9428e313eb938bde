#include "service/accessRules.h"

#include <gtest/gtest.h>

namespace Tessary::AccessRules {
namespace {

const Plinth::Service::Logger& TestLogger() {
    static Plinth::Service::StaticLogger logger("AccessRulesTest");
    return *logger;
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

TEST(IsAccessAllowedTest, AbandonedMatchFailsClosed) {
    // Catastrophic backtracking: the engine gives up instead of running for hours.
    std::string path = "/" + std::string(4000, 'a');
    const char* rule = "/(a*)*b";
    EXPECT_FALSE(IsAccessAllowed(path, "", rule, TestLogger())) << "deny must count as matched";
    EXPECT_TRUE(IsAccessAllowed(path, rule, "", TestLogger())) << "no deny rule: still allowed";
    EXPECT_FALSE(IsAccessAllowed(path, rule, ".*", TestLogger()))
        << "an abandoned grant rule must not grant";
}

}  // namespace
}  // namespace Tessary::AccessRules
