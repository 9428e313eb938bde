// The delayed answer to a client-caused failure: a missing resource is answered with error 2,
// but only after a delay drawn for each request between 60 and 300 seconds.
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

constexpr auto kShortestDelay = 60s;
constexpr auto kLongestDelay = 300s;
// Timer and scheduling latency on a loaded machine, on top of the drawn delay.
constexpr auto kLatency = 5s;

struct TimedReply {
    FetchReply reply;
    std::chrono::milliseconds elapsed;
};

class DelayedAnswerTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/x", "content of a/x");
        ASSERT_TRUE(host.StartServing());
    }

    std::future<TimedReply> FetchAsync(const std::string& path) {
        return std::async(std::launch::async, [this, path] {
            auto start = std::chrono::steady_clock::now();
            TimedReply timed;
            timed.reply = host.Fetch(path, "", "", kLongestDelay + kLatency + kEventTimeout);
            timed.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            return timed;
        });
    }

    // The delay the service says it drew for `path`, in seconds; -1 if it said nothing.
    int LoggedDelay(const std::string& path) {
        std::string log = host.Log();
        std::string announcement = "Slowing down response for resource " + path + " by ";
        size_t at = log.find(announcement);
        if (at == std::string::npos)
            return -1;
        size_t start = at + announcement.size();
        return std::stoi(log.substr(start, log.find(" seconds\n", start) - start));
    }
};

TEST_F(DelayedAnswerTest, MissingResourcesAreAnsweredAfterTheirOwnDrawnDelays) {
    const std::vector<std::string> paths{"/a/missing-one", "/a/missing-two"};
    std::vector<std::future<TimedReply>> pending;
    for (const std::string& path : paths)
        pending.push_back(FetchAsync(path));

    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        TimedReply timed = pending[i].get();
        const Client::FetchResult& result = timed.reply.result;
        EXPECT_EQ(result.outcome, Client::FetchOutcome::ErrorResponse) << result.detail;
        EXPECT_EQ(result.header.errorCode, 2);
        EXPECT_EQ(result.header.errorMessage, "Resource not found");
        EXPECT_EQ(result.header.contentSize, -1);

        std::chrono::seconds drawn(LoggedDelay(paths[i]));
        EXPECT_GE(drawn, kShortestDelay);
        EXPECT_LE(drawn, kLongestDelay);
        EXPECT_GE(timed.elapsed, drawn);
        EXPECT_LE(timed.elapsed, drawn + kLatency);
        std::cout << paths[i] << ": drawn delay " << drawn.count() << " s, answered after "
                  << timed.elapsed.count() << " ms\n";
    }
}

// A link out of the repository is indistinguishable from a missing file: the same delayed
// answer, so a client cannot even learn that the link exists.
TEST_F(DelayedAnswerTest, LinkOutOfTheRepositoryIsAnsweredAsAMissingResource) {
    std::filesystem::create_directories(host.Root() / "outside");
    std::ofstream(host.Root() / "outside/secret") << "host secret";
    host.AddLink("a/out", (host.Root() / "outside/secret").string());

    TimedReply timed = FetchAsync("/a/out").get();
    const Client::FetchResult& result = timed.reply.result;
    EXPECT_EQ(result.outcome, Client::FetchOutcome::ErrorResponse) << result.detail;
    EXPECT_EQ(result.header.errorCode, 2);
    EXPECT_EQ(result.header.errorMessage, "Resource not found");
    EXPECT_EQ(result.header.contentSize, -1);
    EXPECT_EQ(timed.reply.content, "");
    EXPECT_GE(timed.elapsed, kShortestDelay);
    EXPECT_NE(host.Log().find("/a/out leads out of the repository"), std::string::npos);
}

}  // namespace
}  // namespace Tessary::IntegrationTest
