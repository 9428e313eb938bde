// The delayed answer to a client-caused failure: a missing resource is answered with error 2,
// but only after a delay drawn for each request between 60 and 300 seconds.
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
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

// Clients that hold a connection by being slow on purpose: one dribbles its request a byte
// at a time, each byte well inside any time-out per read; two never read their answers, one
// sent from the datastore and one from the cache copy. Each loses its connection 60 s after it
// began. All run at once: each takes a minute.
class SlowClientTest : public TessadTest {
  protected:
    static constexpr auto kRequestDeadline = 60s;
    static constexpr auto kDribbleGap = 5s;

    void SetUp() override {
        host.AddFile("a/x", "content of a/x");
        // Far more than a socket's buffers hold; one is served from the datastore, the other
        // from its cache copy.
        host.AddSparseFile("a/big", 64 << 20);
        host.AddSparseFile("a/cached", 64 << 20);
        ASSERT_TRUE(host.StartServing());
        ZeroCounter content;
        ASSERT_EQ(host.Fetch({"/a/cached", "", ""}, content).outcome,
                  Client::FetchOutcome::Success);
        ASSERT_TRUE(host.WaitForLog("Committed "));
    }

    // How long after it connected the service closed a dribbling client's connection; nothing
    // if it took the whole request.
    std::optional<std::chrono::milliseconds> DribbleRequest() {
        std::string request = FetchRequestMap("/a/x").Encoded();
        // Started before connecting: the service may accept and start its own clock before this
        // thread runs again, and the time measured must not come out shorter than the service's.
        auto start = std::chrono::steady_clock::now();
        Client::UnixStream stream = host.Connect();
        for (size_t sent = 0; sent < request.size(); ++sent) {
            stream.SendAll(std::string_view(request).substr(sent, 1), 1000);
            // The pause between bytes doubles as the wait for the service to close.
            if (ReadUntilClosed(stream, kDribbleGap).closed) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
        }
        return std::nullopt;
    }
};

TEST_F(SlowClientTest, DribblingRequestAndUnreadAnswersLoseTheirConnectionAfterAMinute) {
    auto dribbled = std::async(std::launch::async, [this] { return DribbleRequest(); });

    std::vector<Client::UnixStream> nonReaders;
    for (const char* path : {"/a/big", "/a/cached"}) {
        nonReaders.push_back(host.Connect());
        ASSERT_EQ(nonReaders.back().SendAll(FetchRequestMap(path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
    }
    // The write time-out names itself and its length, not just a failure.
    EXPECT_TRUE(host.Service().WaitForOutput(": timed out after 60 s: sending content", 2,
                                             kRequestDeadline + kLatency + kEventTimeout));
    EXPECT_TRUE(host.WaitForLog("Write failed on stream[fd=", 2));
    EXPECT_TRUE(host.WaitForLog("Accessing /a/cached from cache"));

    std::optional<std::chrono::milliseconds> closedAfter = dribbled.get();
    ASSERT_TRUE(closedAfter) << "the whole dribbled request was taken";
    std::cout << "dribbling client closed after " << closedAfter->count() << " ms\n";
    EXPECT_GE(*closedAfter, kRequestDeadline);
    EXPECT_LE(*closedAfter, kRequestDeadline + kDribbleGap + kLatency);
    EXPECT_TRUE(host.WaitForLog("timed out after 60 s: Client never sent a request."));
}

}  // namespace
}  // namespace Tessary::IntegrationTest
