// Costly access rules against the real service: each request's rules get a bounded share of
// CPU, answers come at once and fail closed, and the service keeps serving and still stops
// promptly on SIGTERM while such requests are in flight.
#include <signal.h>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

using namespace std::chrono_literals;

std::string Repeated(std::string_view text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i)
        result += text;
    return result;
}

// Rules that backtracked for a minute (deny) and for 21 s (grant) on one pool worker.
const std::string kOptionalGroups = "/a/" + Repeated("(a?)", 200) + std::string(200, 'a') + "b";
const std::string kNestedStars = Repeated("(a*)*", 150) + "b";
// Paths with a 'b' that the rules cannot reach: only backtracking can tell they do not match.
const std::string kOptionalGroupsPath = "/a/" + std::string(1500, 'a') + "b";
const std::string kNestedStarsPath = "/" + std::string(3000, 'a') + "cb";

struct CostlyRequest {
    const char* name;
    std::string path;
    std::string grantRules;
    std::string denyRules;
    std::string logged;  // shows how the rules were decided
};

std::vector<CostlyRequest> CostlyRequests() {
    return {
        // As they came: the engine rules both out without backtracking. The second deny rule
        // shows that the first was decided, not abandoned.
        {"DenyRuleDecidedAtOnce", "/a/" + std::string(1500, 'a'), "", kOptionalGroups + ";/a/.*",
         " matched deny rule /a/.*"},
        {"GrantRuleDecidedAtOnce", "/" + std::string(3000, 'a'), kNestedStars, ".*",
         " matched deny rule .*"},
        // With paths that only backtracking could rule out: abandoned, failing closed.
        {"DenyRuleAbandoned", kOptionalGroupsPath, "", kOptionalGroups,
         "Abandoned matching deny rule /a/(a?)"},
        {"GrantRuleAbandoned", kNestedStarsPath, "/" + kNestedStars, ".*",
         "Abandoned matching grant rule /(a*)*"},
    };
}

class CostlyRulesTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/x", "content of a/x");
        ASSERT_TRUE(host.StartServing());
    }

    void ExpectRefusedAtOnce(const CostlyRequest& request) {
        // The fetch gives up long before the minute the rules used to cost.
        FetchReply reply = host.Fetch(request.path, request.grantRules, request.denyRules, 10s);
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::ErrorResponse)
            << request.name << ": " << reply.result.detail;
        EXPECT_EQ(reply.result.header.errorCode, 1) << request.name;
        EXPECT_TRUE(reply.result.header.errorMessage.starts_with("Access check failed"))
            << request.name << ": " << reply.result.header.errorMessage;
    }
};

TEST_F(CostlyRulesTest, RefusedAtOnceWithBoundedServiceCpu) {
    std::chrono::milliseconds before = CpuTime(host.Service().Pid());
    for (const CostlyRequest& request : CostlyRequests()) {
        ExpectRefusedAtOnce(request);
        EXPECT_TRUE(host.WaitForLog(request.logged)) << request.name;
    }
    std::chrono::milliseconds used = CpuTime(host.Service().Pid()) - before;
    // A regression guard, not a measurement: unbounded matching costs 80 s for these.
    EXPECT_LT(used, 2s) << used.count() << " ms of service CPU";
    EXPECT_EQ(host.Log().find("Syntax error"), std::string::npos);

    FetchReply ordinary = host.Fetch("/a/x", "/a/.*", ".*");
    EXPECT_EQ(ordinary.result.outcome, Client::FetchOutcome::Success) << ordinary.result.detail;
    EXPECT_EQ(ordinary.content, "content of a/x");
}

// The signal is handled on the pool that runs the rules: with every worker stuck in a match,
// the service used to ignore SIGTERM for a minute.
TEST_F(CostlyRulesTest, SigtermEndsTheServiceWhileCostlyRequestsAreInFlight) {
    constexpr int kRequests = 6;
    std::string request = FetchRequestMap(kOptionalGroupsPath)
                              .String(Client::kFieldDenyRules, kOptionalGroups)
                              .Encoded();
    std::vector<Client::UnixStream> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.push_back(host.Connect());
        ASSERT_EQ(clients.back().SendAll(request, 1000).status, Client::IoStatus::Ok);
    }
    ASSERT_TRUE(host.WaitForLog("1 deny rules specified in the request"));

    host.Service().Signal(SIGTERM);
    std::optional<int> exitCode = host.Service().WaitForExit(10s);
    ASSERT_TRUE(exitCode.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*exitCode, 0);
    EXPECT_TRUE(host.WaitForLog("Received signal 15"));
}

// The service reads "//d/f" and "/d//f" as "/d/f"; a caller's rules written for "/d/f" meet every
// such spelling of it. A trailing slash names the directory's metadata file, a resource of its
// own, so rules written for it see it too. Paths that name no resource are still refused or
// answered as missing, never served; and a well-formed client that doubles a slash is served
// as before when no rule stands in its way.
TEST_F(TessadTest, RulesMeetEverySpellingOfThePathServed) {
    host.AddFile("d/f", "content of d/f");
    host.AddFile("d/metadata.json", "metadata of d");
    ASSERT_TRUE(host.StartServing());
    enum class Answer { kRefused, kNotAllowed, kMissing, kServed };
    struct Case {
        const char* path;
        const char* denyRules;
        Answer answer;
    } cases[] = {
        {"//d/f", "/d/f", Answer::kRefused},
        {"/d//f", "/d/f", Answer::kRefused},
        {"//d//f", "/d/.*", Answer::kRefused},
        {"///d///f", "/d/f", Answer::kRefused},
        {"/d//", "/d/", Answer::kRefused},
        {"//d/", "/d/", Answer::kRefused},
        {"/./d/f", "/d/f", Answer::kNotAllowed},
        {"/d/./f", "/d/f", Answer::kNotAllowed},
        {"/d/f/.", "/d/f", Answer::kNotAllowed},
        {"/d/f/", "/d/f", Answer::kMissing},  // the metadata of a directory /d/f, which is none
        {"//d//f", "", Answer::kServed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " against deny " + c.denyRules);
        FetchReply reply = host.Fetch(c.path, "", c.denyRules, 1s);
        switch (c.answer) {
            case Answer::kRefused:
                EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::ErrorResponse);
                EXPECT_EQ(reply.result.header.errorCode, 1);
                break;
            case Answer::kNotAllowed:
                EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::ClosedWithoutResponse);
                break;
            case Answer::kMissing:
                // Answered only after the delay for what a client asked amiss.
                EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::TimedOut);
                break;
            case Answer::kServed:
                ExpectContent(reply, "content of d/f");
                break;
        }
    }
}

}  // namespace
}  // namespace Tessary::IntegrationTest
