// What a client can reach through a request: files inside the repository and nothing else,
// whatever links the repository holds, and in the service's log only escaped text of its own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/tessadFixture.h"

namespace Tessary::IntegrationTest {
namespace {

constexpr uint32_t kFieldDenyRules = 104;
constexpr auto kNoAnswerYet = 300ms;

// A repository whose links lead inside it and out of it, next to a directory that no request may
// reach. Every link is written the way an operator might write it.
class BoundaryTest : public TessadTest {
  protected:
    void SetUp() override {
        host.AddFile("a/file", "content of a/file");
        host.AddFile("b/file", "content of b/file");
        std::filesystem::create_directories(host.Root() / "outside");
        std::ofstream(host.Root() / "outside/secret") << "host secret";

        const std::string repository = host.RepositoryDir().string();
        const std::string outside = (host.Root() / "outside").string();
        host.AddLink("a/relative", "file");
        host.AddLink("a/relative-up", "../b/file");
        host.AddLink("a/absolute-inside", repository + "/b/file");
        host.AddLink("a/nested-dir", "../b");
        host.AddLink("dir-relative", "b");
        host.AddLink("dir-absolute-inside", repository + "/b");

        host.AddLink("a/out-absolute", outside + "/secret");
        host.AddLink("a/out-relative", "../../outside/secret");
        host.AddLink("dir-out-absolute", outside);
        host.AddLink("dir-out-relative", "../outside");
        host.AddLink("a/chain-1", "chain-2");
        host.AddLink("a/chain-2", "../dir-out-relative/secret");
        ASSERT_TRUE(host.StartServing());
    }
};

TEST_F(BoundaryTest, LinksThatStayInsideTheRepositoryAreFollowed) {
    struct Case {
        const char* path;
        const char* content;
    } cases[] = {
        {"/a/relative", "content of a/file"},
        {"/a/relative-up", "content of b/file"},
        {"/a/absolute-inside", "content of b/file"},
        {"/a/nested-dir/file", "content of b/file"},
        {"/dir-relative/file", "content of b/file"},
        {"/dir-absolute-inside/file", "content of b/file"},
    };
    for (const Case& c : cases) {
        FetchReply reply = host.Fetch(c.path);
        EXPECT_EQ(reply.result.outcome, Client::FetchOutcome::Success)
            << c.path << ": " << reply.result.detail;
        EXPECT_EQ(reply.content, c.content) << c.path;
    }
}

// The answer itself comes only after the 60-300 s delay (the slow tests wait for one); here the
// requests are seen to take the road of a missing resource, with a warning, and to get nothing.
TEST_F(BoundaryTest, LinksThatLeadOutAreAnsweredAsMissingAndLogged) {
    const std::string repository = host.RepositoryDir().string();
    struct Case {
        std::string path;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"/a/out-absolute", "Path " + repository + "/a/out-absolute leads out of the repository"},
        {"/a/out-relative", "Path " + repository + "/a/out-relative leads out of the repository"},
        {"/a/chain-1", "Path " + repository + "/a/chain-1 leads out of the repository"},
        {"/dir-out-absolute/secret", "Resource directory " + repository +
                                         "/dir-out-absolute for /dir-out-absolute/secret leads "
                                         "out of the repository"},
        {"/dir-out-relative/secret", "Resource directory " + repository +
                                         "/dir-out-relative for /dir-out-relative/secret leads "
                                         "out of the repository"},
    };
    std::vector<Client::UnixStream> waiting;
    for (const Case& c : cases) {
        waiting.push_back(host.Connect());
        ASSERT_EQ(waiting.back().SendAll(FetchRequestMap(c.path).Encoded(), 1000).status,
                  Client::IoStatus::Ok);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_TRUE(host.WaitForLogInOrder(
            {cases[i].warning, "Slowing down response for resource " + cases[i].path + " by "}));
        RawReply early = ReadUntilClosed(waiting[i], kNoAnswerYet);
        EXPECT_FALSE(early.closed);
        EXPECT_EQ(Hex(early.bytes), "");
    }
}

TEST_F(BoundaryTest, ClientTextCannotForgeLogLinesNorPutANulIntoTheLog) {
    const std::string forged = "\n2026-01-01T00:00:00Z error [Dispatcher] forged";
    const std::string escaped = "\\n2026-01-01T00:00:00Z error [Dispatcher] forged";

    // Reaches the rules, the validator, the downloader and the delay, which all log the path;
    // the deny rule does not compile, so it is logged too.
    Client::UnixStream delayed = host.Connect();
    ASSERT_EQ(
        delayed
            .SendAll(
                FetchRequestMap("/a/x" + forged).String(kFieldDenyRules, "(" + forged).Encoded(),
                1000)
            .status,
        Client::IoStatus::Ok);
    // Refused by the dispatcher, which logs the path it refuses.
    using namespace std::string_literals;
    RawReply refused = host.SendRaw(FetchRequestMap("/a/y" + forged + "\0tail"s).Encoded());
    EXPECT_TRUE(refused.closed);

    EXPECT_TRUE(host.WaitForLog("Syntax error in deny rule (" + escaped));
    EXPECT_TRUE(host.WaitForLog("Slowing down response for resource /a/x" + escaped + " by "));
    EXPECT_TRUE(host.WaitForLog("Resource path \"/a/y" + escaped + "\\x00tail\" not allowed"));
    std::string log = host.Log();
    EXPECT_EQ(log.find("\n2026-01-01T00:00:00Z"), std::string::npos) << "a line was forged";
    EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL reached the log";
}

// A writer moves a resource directory out of the repository, changes its file while it is out
// there and puts it back as it was, over and over, while clients fetch the file: no answer
// carries a byte written outside, whether it was examined, opened or copied into the cache
// while the directory was away.
TEST_F(TessadTest, ADirectoryMovedOutAndBackServesNothingWrittenOutside) {
    constexpr size_t kSize = 4096;
    const std::string inside(kSize, 'i');
    const std::string outside(kSize, 'o');
    host.AddFile("r/d/file", inside);
    ASSERT_TRUE(host.StartServing());
    const std::filesystem::path there = host.RepositoryDir() / "r/d";
    const std::filesystem::path away = host.Root() / "away";

    std::atomic<bool> running{true};
    std::atomic<int> moves{0};
    std::thread writer([&] {
        auto rewrite = [](const std::filesystem::path& file, const std::string& content) {
            int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            EXPECT_EQ(::pwrite(descriptor, content.data(), content.size(), 0),
                      static_cast<ssize_t>(content.size()));
            ::close(descriptor);
        };
        while (running) {
            std::filesystem::rename(there, away);
            rewrite(away / "file", outside);
            std::this_thread::sleep_for(1ms);
            rewrite(away / "file", inside);
            std::filesystem::rename(away, there);
            ++moves;
            std::this_thread::sleep_for(2ms);
        }
    });
    std::atomic<int> served{0};
    std::atomic<int> tainted{0};
    std::vector<std::thread> clients;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < end) {
                // A request that found the directory away waits for the delay of a missing
                // resource: given up on, it counts for nothing.
                FetchReply reply = host.Fetch("/r/d/file", "", "", 200ms);
                if (reply.content.find('o') != std::string::npos)
                    ++tainted;
                if (reply.result.outcome == Client::FetchOutcome::Success)
                    ++served;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    running = false;
    writer.join();
    EXPECT_EQ(tainted, 0) << "of " << served << " answers served whole, while the directory "
                          << "moved " << moves << " times";
    EXPECT_GT(served, 100) << "too few answers to tell";
}

}  // namespace
}  // namespace Tessary::IntegrationTest
